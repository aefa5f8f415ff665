// ARP resolution with requests of our own on eth0 (0) or wan0 (1).
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t kArpSend = 0x1;      // send only
inline constexpr std::uint32_t kArpWait = 0x2;      // wait for the reply
inline constexpr std::uint32_t kArpNoProxy = 0x4;   // sender MAC must be the frame's source
inline constexpr std::uint32_t kArpAlways = 0x8;    // send even for the own address

// 0 done (mac filled when waiting); -1 no mode bit; -2 wait without mac;
// -3 no state; -4 ifindex not 0 or 1; -5 no interface record; -6 request
// not sent; -7 no acceptable reply within timeout_ms (0 counts as 1).
int arp_resolve(int ifindex, const sockaddr_in* target, std::uint8_t mac[6], std::uint32_t flags,
                std::uint32_t timeout_ms);
// Whether the n bytes of frame r are an acceptable reply to a request for
// target from own_ip (both network order) under flags; then its sender MAC
// is in mac.
bool arp_reply_check(const std::uint8_t* r, std::size_t n, std::uint32_t target, std::uint32_t own_ip,
                     std::uint32_t flags, std::uint8_t mac[6]);
// As arp_resolve, with sender's address as the request's sender address.
int arp_probe(int ifindex, const sockaddr_in* target, std::uint8_t mac[6], std::uint32_t flags,
              std::uint32_t timeout_ms, const sockaddr_in* sender);
