// Network utilities over the kernel's standard interfaces: the own address,
// netmask and gateway of eth0, routes, kernel IP settings, the kernel ARP
// table and whole text files. Interface index: 0 eth0, 1 wan0, 2 eth1 (the
// ARP-table requests take only 0 and 1). Each request uses a socket of its
// own; nothing keeps state except the address text ring.
#pragma once

#include <net/route.h>

#include <cstdint>

// The own address, netmask and gateway of eth0 in network byte order: 1, or
// -1 after the debug trace "<name> : ioctl Error <result>". out may be null.
int get_my_ip_addr(std::uint32_t* ip);
int get_my_netmask_addr(std::uint32_t* mask);
// The gateway of eth0's default route in /proc/net/route (this kernel has no
// interface request for it): -1 when eth0 has none.
int get_my_gateway_addr(std::uint32_t* gateway);

// Kernel IP settings, written through procfs by the board layer.
// Default TTL := value & 0xFF: 0, or -2.
int sysctl_set_default_ttl(int ignored, std::uint32_t value);
// 0, or -2 after printing the error.
int sysctl_set_igmp_version(int ignored, int version);
// 0, or minus the sum of 1 (time), 2 (probes) and 4 (interval) failed.
int sysctl_set_tcp_keepalive(int idle_seconds, int interval_seconds, int probes);

// Routes of /proc/net/route, numbered from 0. i = -1: the count; i >= 0:
// fills entry (when given) from route i and returns i, or the count when
// there is no route i. The device name goes into the text entry->rt_dev
// points at (at most 15 characters; nothing when rt_dev is null).
int get_route(int i, struct rtentry* entry);
// Addresses in host byte order. gateway != 0: default route through it;
// else the network route net & mask. 0, or errno.
int route_add(int sock, const char* ifname, std::uint32_t net, std::uint32_t gateway, std::uint32_t mask);
// Deletes the first route with entry's destination, gateway and genmask:
// 0 (also when none matches), or errno.
int route_delete(int sock, struct rtentry* entry);
// Network route on interface ifindex: 0; -1 bad ifindex; -2 no socket.
int add_if_route(int ifindex, std::uint32_t net, std::uint32_t mask);
// "route add|del -net N netmask M [gw G] eth0|wan0" through the board's
// shell, then printed on the console: the print's result.
int staticroutes(int add, std::uint32_t net, std::uint32_t mask, std::uint32_t gateway, int on_wan0);
// 1 when a route has this destination, genmask and gateway (host order).
int checkroutes(std::uint32_t net, std::uint32_t mask, std::uint32_t gateway);
// Deletes the first gateway-less route net & mask / mask: the delete's
// result; -1 none or bad ifindex; -2 no socket.
int route_delete_net(int ifindex, std::uint32_t net, std::uint32_t mask);
// One print per route; the last print's result.
int route_print_all(int (*print)(const char* format, ...));

// "a.b.c.d" of a host-order address, in the next of 16 ring texts.
const char* ip_to_text(std::uint32_t address);
// 1 and the host-order address, or 0 for a bad text.
int ip_from_text(const char* text, std::uint32_t* address);
// ip & mask with every bit below mask's lowest set bit set.
std::uint32_t broadcast_of(std::uint32_t ip, std::uint32_t mask);

// Kernel ARP table, ip in host byte order.
// 0 or -errno; -1000 bad ifindex; -1001 no mac; -1002 no socket.
int arp_table_set(int ifindex, std::uint32_t ip, const std::uint8_t mac[6], int permanent);
// 0; -1 bad ifindex; -2 no mac buffer; -3 no socket; -4 request failed.
int arp_table_get(int ifindex, std::uint32_t ip, std::uint8_t mac[6]);
// 0 or -errno; -1000 bad ifindex; -1001 no socket.
int arp_table_delete(int ifindex, std::uint32_t ip);
// SIOCGARP on eth0, ip in network byte order, traced: the request's result.
int arp_table_getentry(std::uint32_t ip, std::uint8_t mac[6]);

// Reads the whole file, NUL-terminated. *buffer null: allocated (file size
// + 1024; the caller frees), or left null for an empty file. Bytes read, or
// -errno when the file does not open.
int read_text_file(char** buffer, const char* path);

// Interfaces, looked up in the kernel's list of interfaces with an IPv4
// address (SIOCGIFCONF, 10 entries). Addresses in host byte order.
// Configures an interface; the codes and steps are those of the board's
// interface set-up: -1 bad ifindex, -2 no socket or no list, -3 flags
// unreadable (ip all ones), -4 hardware address unreadable, -5 not listed
// and -6 flags unreadable (ip 0), -7 address and -8 netmask unreadable.
int if_configure(int ifindex, std::uint32_t ip, std::uint32_t mask, std::uint32_t gateway, const std::uint8_t* mac);
// The outputs given: 0; -1 bad ifindex, -2 no socket, -3 no list, -4 MAC,
// -5 address, -6 netmask unreadable.
int if_query(int ifindex, std::uint32_t* ip, std::uint32_t* mask, std::uint8_t* mac);
// 0; -1 a name missing, -2 no socket, -3 no list, -4 not listed or no
// hardware address, else minus the rename's errno.
int ifchangename(const char* old_name, const char* new_name);
// Prints the interface's MAC and address word: 0, or -1 without a socket.
int xxx_test(const char* ifname);
