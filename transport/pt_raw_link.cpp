/*
 * Counts a datagram, tries the raw sender and falls back to the socket for two of its error codes.
 */
#include "transport/pt_raw_link.h"

#include <netinet/in.h>

#include <atomic>

#include "platform/raw_udp.h"

namespace {
std::atomic<std::uint64_t> g_sends{0};
constexpr int kRawNoState = -6;
constexpr int kRawNoInterface = -8;
}  // namespace

int ptRawUdpSendto(int sock, int ifindex, const void* buf, std::size_t len, int flags, const sockaddr* to,
                   socklen_t tolen, const std::uint8_t* mac) {
  // Counted before the outcome is known, so failed sends and fallbacks are included.
  g_sends.fetch_add(1, std::memory_order_relaxed);
  const int r = raw_udp_sendto(sock, ifindex, buf, static_cast<std::uint32_t>(len), flags,
                               reinterpret_cast<const sockaddr_in*>(to), static_cast<int>(tolen), mac);
  // Other errors go back to the caller without a second attempt.
  if (r == kRawNoState || r == kRawNoInterface)
    return static_cast<int>(::sendto(sock, buf, len, flags, to, tolen));
  return r;
}

std::uint64_t ptRawUdpSends() { return g_sends.load(std::memory_order_relaxed); }
