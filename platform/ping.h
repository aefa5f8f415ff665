// ICMP echo with its own next-hop resolution, and the gateway cache.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>
#include <sys/types.h>

#include <cstdint>

// 0 a reply came (rtt, when given, the round-trip time); -1 no mutex;
// -2 ifindex not 0 or 1; -3 no record or buffer; -4 next hop unresolved;
// -6 no reply within wait_ms (0 counts as 1).
int ping_echo(int ifindex, const sockaddr_in* target, std::uint32_t wait_ms, int no_proxy,
              timeval* rtt);

// Gateway cache: 0 eth0, 1 wan0, 2 eth1, 3 never a gateway. Host byte order.
std::uint32_t gw_cache_lookup(int ifindex);
void gw_cache_store(int ifindex, std::uint32_t gateway, const std::uint8_t* mac);
int gw_cache_get(int ifindex, std::uint32_t* gateway, std::uint8_t* mac);

// The process-wide sequence counter shared with the IGMP sender.
std::uint16_t net_next_sequence();

// Shared by the ping and IGMP engines: a packet socket on the IPv4
// ethertype bound to the interface, non-blocking. 0, or -1.
struct PingIfRecord {
  int sock = -1;
  int ifindex = 0;
  std::uint32_t own_ip = 0, netmask = 0;  // network byte order
  std::uint8_t mac[6] = {};
};
int ping_if_open(const char* name, PingIfRecord* rec);
// Whether the n bytes of frame f answer the echo request seq to target
// (network order) sent from rec through hop_mac.
bool ping_is_reply(const std::uint8_t* f, ssize_t n, const PingIfRecord& rec, const std::uint8_t* hop_mac,
                   bool no_proxy, std::uint32_t target, std::uint16_t seq);
void ping_if_close(PingIfRecord* rec);
