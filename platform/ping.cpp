/*
 * Sends one ICMP echo request as a hand-built Ethernet frame and times the matching reply.
 * ping_echo opens a packet socket for the call, finds the next hop by subnet test, gateway cache
 * or ARP, builds and sends the frame, then hands received frames to ping_is_reply until one fits
 * or the time is up. The gateway cache has one entry per interface index and a mutex of its own. A
 * socket from ping_if_open has to be released with ping_if_close.
 */
#include "platform/ping.h"

#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/arp.h"
#include "platform/net_frames.h"
#include "platform/netif.h"
#include "platform/runtime_params.h"

namespace {

std::atomic<std::uint16_t> g_seq{0};

// The address can be known before the MAC: gw_cache_lookup is content with bit 1, gw_cache_get
// wants both bits.
struct GwEntry {
  std::uint32_t gateway = 0;
  std::uint8_t flags = 0;  // bit 1 address known, bit 0 MAC known
  std::uint8_t mac[6] = {};
};
GwEntry g_gw[4];
std::recursive_mutex g_gw_mu;

constexpr std::uint16_t kIcmpId = 0xF55A;
// 14 Ethernet + 20 IPv4 + 8 ICMP + 32 data bytes.
constexpr std::size_t kEchoFrame = 74;

// The gateway of the interface's first default route, host byte order;
// 0 when there is none.
std::uint32_t DefaultRoute(const char* ifname) {
  const int count = get_route(-1, nullptr);
  for (int i = 0; i < count && i < 4096; ++i) {
    char dev[16] = {};
    rtentry e{};
    e.rt_dev = dev;
    if (get_route(i, &e) != i) break;
    const auto addr = [](const sockaddr& sa) {
      return reinterpret_cast<const sockaddr_in&>(sa).sin_addr.s_addr;
    };
    if (std::strcmp(dev, ifname) == 0 && addr(e.rt_dst) == 0 && addr(e.rt_genmask) == 0 &&
        addr(e.rt_gateway) != 0)
      return ntohl(addr(e.rt_gateway));
  }
  return 0;
}

}  // namespace

bool ping_is_reply(const std::uint8_t* f, ssize_t n, const PingIfRecord& rec, const std::uint8_t* hop_mac,
                   bool no_proxy, std::uint32_t target, std::uint16_t seq) {
  // Each length test precedes the reads it covers: 34 bytes for the fixed headers, then the real
  // IP header length, so a 24-byte header needs 14 + 24 + 8 = 46.
  if (n < static_cast<ssize_t>(kEthHdr + kIpHdr)) return false;
  if (std::memcmp(f, rec.mac, 6) != 0) return false;
  if (no_proxy && std::memcmp(f + 6, hop_mac, 6) != 0) return false;
  if (get_be16(f, 12) != ETH_P_IP) return false;
  const std::uint8_t* ip = f + kEthHdr;
  if ((ip[0] >> 4) != 4) return false;
  const std::size_t ihl = (ip[0] & 0xF) * 4u;
  if (ihl < kIpHdr || n < static_cast<ssize_t>(kEthHdr + ihl + 8)) return false;
  if (ip[9] != 1) return false;
  std::uint32_t src;
  std::memcpy(&src, ip + 12, 4);
  if (src != target) return false;
  const std::uint8_t* icmp = ip + ihl;
  // Each request carries the same id, so the sequence number tells this request's answer from that
  // of an earlier one.
  return icmp[0] == 0 && get_be16(icmp, 4) == kIcmpId && get_be16(icmp, 6) == seq;
}

// The counter is raised before use: the first value is 1, and 65535 is followed by 0.
std::uint16_t net_next_sequence() { return static_cast<std::uint16_t>(++g_seq); }

int ping_if_open(const char* name, PingIfRecord* rec) {
  if (net_if_lookup(name, &rec->ifindex, &rec->own_ip, &rec->netmask, rec->mac) != 0) return -1;
  const int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_IP));
  if (s < 0) return -1;
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(ETH_P_IP);
  ll.sll_ifindex = rec->ifindex;
  if (bind(s, reinterpret_cast<sockaddr*>(&ll), sizeof ll) < 0) {
    close(s);
    return -1;
  }
  rec->sock = s;
  return 0;
}

void ping_if_close(PingIfRecord* rec) {
  if (rec->sock >= 0) close(rec->sock);
  rec->sock = -1;
}

std::uint32_t gw_cache_lookup(int ifindex) {
  if (ifindex < 0 || ifindex > 3) return 0;
  std::lock_guard lock(g_gw_mu);
  GwEntry& e = g_gw[ifindex];
  if (e.flags & 2) return e.gateway;
  if (ifindex == 3) return 0;
  // A route that is found is kept for later calls; 0 is not stored, so the next call searches
  // again.
  const std::uint32_t gw = DefaultRoute(net_if_name(ifindex));
  if (gw) {
    e.gateway = gw;
    e.flags |= 2;
  }
  return gw;
}

void gw_cache_store(int ifindex, std::uint32_t gateway, const std::uint8_t* mac) {
  if (ifindex < 0 || ifindex > 3) return;
  std::lock_guard lock(g_gw_mu);
  GwEntry& e = g_gw[ifindex];
  e.gateway = gateway;
  e.flags |= 2;
  if (mac && !(e.flags & 1)) {
    std::memcpy(e.mac, mac, 6);
    e.flags |= 1;
  }
}

int gw_cache_get(int ifindex, std::uint32_t* gateway, std::uint8_t* mac) {
  if (ifindex < 0 || ifindex > 3) return -1;
  std::lock_guard lock(g_gw_mu);
  const GwEntry& e = g_gw[ifindex];
  if ((e.flags & 3) != 3) return -1;
  if (gateway) *gateway = e.gateway;
  if (mac) std::memcpy(mac, e.mac, 6);
  return 0;
}

int ping_echo(int ifindex, const sockaddr_in* target, std::uint32_t wait_ms, int no_proxy,
              timeval* rtt) {
  // Never deleted, so it stays usable during process exit; held for the whole call, it makes pings
  // run one after the other.
  static std::recursive_mutex* mu = new std::recursive_mutex;
  if (!mu) return -1;
  if (ifindex < 0 || ifindex > 1) return -2;
  std::lock_guard lock(*mu);
  PingIfRecord rec;
  if (!target || ping_if_open(net_if_name(ifindex), &rec) != 0) return -3;
  const std::uint32_t arp_flags = no_proxy ? 0x6 : 0x2;
  const std::uint32_t tgt = target->sin_addr.s_addr;
  std::uint32_t hop = tgt;
  std::uint8_t hop_mac[6] = {};
  bool have_mac = false;
  // Both sides are in network order, so the masked values compare directly; a zero target, own
  // address or mask counts as outside.
  const bool in_subnet =
      tgt && rec.own_ip && rec.netmask && (tgt & rec.netmask) == (rec.own_ip & rec.netmask);
  if (!in_subnet) {
    std::uint32_t gw = 0;
    if (gw_cache_get(ifindex, &gw, hop_mac) == 0) {
      hop = htonl(gw);
      have_mac = true;
    } else if ((gw = gw_cache_lookup(ifindex)) != 0) {
      sockaddr_in g;
      sockaddr_in_fill(&g, htonl(gw), 0);
      if (arp_resolve(ifindex, &g, hop_mac, arp_flags, 300) == 0) {
        gw_cache_store(ifindex, gw, hop_mac);
        hop = htonl(gw);
        have_mac = true;
      }
    }
  }
  // Reached for a target on the subnet, and also for an outside one without a usable gateway: then
  // ARP is asked for the target itself.
  if (!have_mac) {
    sockaddr_in t;
    sockaddr_in_fill(&t, tgt, 0);
    if (arp_resolve(ifindex, &t, hop_mac, arp_flags, 300) != 0) {
      ping_if_close(&rec);
      return -4;
    }
  }
  (void)arp_table_set(ifindex, ntohl(hop), hop_mac, 0);

  const std::uint16_t seq = net_next_sequence();
  static const char kData[] = "abcdefghijklmnopqrstuvwabcdefghi";
  FrameBuilder b;
  b.start(kEthHdr + kIpHdr + 8, kData, 32);
  b.pos -= 8;
  b.total += 8;
  std::uint8_t* icmp = b.data();
  icmp[0] = 8;
  icmp[1] = 0;
  // The checksum field must be zero while the sum over it is taken.
  put_be16(icmp, 2, 0);
  put_be16(icmp, 4, kIcmpId);
  put_be16(icmp, 6, seq);
  put_be16(icmp, 2, inet_checksum(icmp, 20));
  RawIfRecord raw;
  raw.ifindex = rec.ifindex;
  std::memcpy(raw.mac, rec.mac, 6);
  frame_put_ipv4(raw, b, tgt, rec.own_ip, 128, 1, static_cast<std::uint8_t>(g_ucDscp.load() * 4),
                 0, seq);
  frame_put_eth(raw, b, hop_mac, ETH_P_IP);
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(ETH_P_IP);
  ll.sll_ifindex = rec.ifindex;
  ll.sll_halen = 6;
  std::memcpy(ll.sll_addr, hop_mac, 6);
  timeval sent{}, got{};
  const ssize_t n =
      sendto(rec.sock, b.data(), kEchoFrame, 0, reinterpret_cast<sockaddr*>(&ll), sizeof ll);
  gettimeofday(&sent, nullptr);
  // A provisional value: when no reply follows, *rtt keeps the send time, so it is a duration only
  // with result 0.
  if (rtt && n > 0) *rtt = sent;

  // With 0 the loop would end before its first poll, as spent >= wait_ms holds at once.
  if (wait_ms == 0) wait_ms = 1;
  timeval start = sent, now{};
  int result = -6;
  std::uint8_t buf[kFrameBuf];
  for (int round = 0; round < 100000 && n > 0 && result != 0; ++round) {
    gettimeofday(&now, nullptr);
    const std::uint32_t spent = elapsed_ms(start, now);
    if (spent >= wait_ms) break;
    pollfd p{rec.sock, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the clock test, and the next wait is only for
    // the time left.
    if (poll(&p, 1, static_cast<int>(wait_ms - spent)) <= 0) continue;
    // At most 64 frames are taken per wake-up, so steady traffic cannot keep the time limit from
    // being tested.
    for (int k = 0; k < 64 && result != 0; ++k) {
      sockaddr_ll from{};
      socklen_t fl = sizeof from;
      const ssize_t r = recvfrom(rec.sock, buf, sizeof buf, MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &fl);
      if (r < 0) break;
      gettimeofday(&got, nullptr);
      // MSG_TRUNC makes r the frame's real length, so one larger than buf shows here and is
      // dropped instead of being parsed cut short.
      if (r > static_cast<ssize_t>(sizeof buf) || from.sll_pkttype == PACKET_OUTGOING) continue;
      if (ping_is_reply(buf, r, rec, hop_mac, no_proxy != 0, tgt, seq)) result = 0;
    }
  }
  if (result == 0 && rtt) {
    // The true round trip; a field-wise halving would be meaningless.
    timersub(&got, &sent, rtt);
  }
  ping_if_close(&rec);
  return result;
}
