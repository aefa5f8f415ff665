// Raw UDP sending: the datagram of a bound UDP socket written as whole
// Ethernet frames on a packet socket, fragmented here when it does not fit.
#pragma once

#include <netinet/in.h>

#include <cstdint>

// ifindex 0 eth0, 1 wan0, 2 eth1. Above 0: the last frame's length;
// -1 not a datagram socket; -2/-3/-4 SO_NO_CHECK/IP_TOS/IP_TTL unreadable;
// -5 getsockname; -6 no state; -7 bad ifindex; -8 no such interface;
// -9 single frame not sent; -10 first fragment; -11 a later fragment.
// A destination equal to the interface's own address goes through sendto.
int raw_udp_sendto(int sock, int ifindex, const void* data, std::uint32_t len, int flags,
                   const sockaddr_in* dest, int addrlen, const std::uint8_t dest_mac[6]);
// The same frames from explicit addresses and ports in host byte order.
// -1 no state; -2 bad ifindex; -3 no record; -4 not sent; -10/-11 as above.
int raw_udp_send_direct(int ifindex, const void* data, std::uint32_t len, std::uint32_t src_ip,
                        std::uint32_t dst_ip, std::uint16_t src_port, std::uint16_t dst_port,
                        int ignored, const std::uint8_t dest_mac[6]);
// 0; -1 no state; -2 bad ifindex; -3 the interface has no record.
int raw_if_get_addr(int ifindex, std::uint8_t mac[6], std::uint32_t* ip);
