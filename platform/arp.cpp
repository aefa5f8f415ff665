/*
 * Finds the MAC address behind an IPv4 address by sending its own ARP request on a raw packet
 * socket and waiting for the reply. Both public entry points lead to Resolve, which gets the
 * interface's socket and addresses from Record, builds the request in a shared buffer, sends it
 * and passes received frames to arp_reply_check. One mutex guards the records and the buffer and
 * stays locked during the wait, so a second caller waits for the first even on the other
 * interface.
 */
#include "platform/arp.h"

#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "platform/net_frames.h"

namespace {

struct ArpIfRecord {
  int sock = -1;
  int ifindex = 0;
  std::uint32_t own_ip = 0;
  std::uint8_t mac[6] = {};
};

struct ArpState {
  std::recursive_mutex mu;
  std::uint8_t buf[4096];
  ArpIfRecord recs[2];
};

// Allocated once and not deleted, so the mutex and sockets are still there for threads running
// during program exit.
ArpState* State() {
  static ArpState* st = new ArpState;
  return st;
}

ArpIfRecord* Record(ArpState& st, int ifindex) {
  ArpIfRecord& r = st.recs[ifindex];
  // An open socket marks the record as complete; the address and MAC read at that time are used
  // from then on.
  if (r.sock >= 0) return &r;
  if (net_if_lookup(net_if_name(ifindex), &r.ifindex, &r.own_ip, nullptr, r.mac) != 0)
    return nullptr;
  const int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ARP));
  if (s < 0) return nullptr;
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(ETH_P_ARP);
  ll.sll_ifindex = r.ifindex;
  if (bind(s, reinterpret_cast<sockaddr*>(&ll), sizeof ll) < 0) {
    close(s);
    return nullptr;
  }
  // Set only after bind has succeeded, so any failure above leaves -1 and the next call tries
  // again.
  r.sock = s;
  return &r;
}

int Resolve(int ifindex, const sockaddr_in* target, std::uint8_t mac[6], std::uint32_t flags,
            std::uint32_t timeout_ms, const sockaddr_in* sender) {
  if ((flags & 0xF) == 0) return -1;
  // kArpNoProxy waits even without kArpWait, while kArpAlways alone just sends.
  const bool wait = flags & (kArpWait | kArpNoProxy);
  if (wait && !mac) return -2;
  ArpState* st = State();
  if (!st) return -3;
  if (ifindex < 0 || ifindex > 1) return -4;
  std::lock_guard lock(st->mu);
  ArpIfRecord* rec = Record(*st, ifindex);
  if (!rec) return -5;
  if (!target) return -6;
  const std::uint32_t tip = target->sin_addr.s_addr;
  // Our own address is answered from the record without any traffic, unless kArpAlways asks for a
  // real request.
  if (wait && !(flags & kArpAlways) && tip == rec->own_ip) {
    std::memcpy(mac, rec->mac, 6);
    return 0;
  }
  std::uint8_t* f = st->buf;
  // An ARP request takes 42 bytes; the zeroed rest pads it to 60, the smallest Ethernet frame
  // without its checksum.
  std::memset(f, 0, 60);
  std::memset(f, 0xFF, 6);
  std::memcpy(f + 6, rec->mac, 6);
  put_be16(f, 12, ETH_P_ARP);
  put_be16(f, 14, 1);
  put_be16(f, 16, ETH_P_IP);
  f[18] = 6;
  f[19] = 4;
  put_be16(f, 20, 1);
  std::memcpy(f + 22, rec->mac, 6);
  const std::uint32_t sip = sender ? sender->sin_addr.s_addr : rec->own_ip;
  std::memcpy(f + 28, &sip, 4);
  std::memset(f + 32, 0xFF, 6);
  std::memcpy(f + 38, &tip, 4);
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(ETH_P_ARP);
  ll.sll_ifindex = rec->ifindex;
  ll.sll_halen = 6;
  std::memset(ll.sll_addr, 0xFF, 6);
  if (sendto(rec->sock, f, 60, 0, reinterpret_cast<sockaddr*>(&ll), sizeof ll) <= 0) return -6;
  if (!wait) return 0;

  // With 0 the first time check below would return -7 before a single poll.
  if (timeout_ms == 0) timeout_ms = 1;
  timeval start{}, now{};
  gettimeofday(&start, nullptr);
  // The round limit ends the loop even if the measured time does not advance.
  for (int round = 0; round < 100000; ++round) {
    gettimeofday(&now, nullptr);
    const std::uint32_t spent = elapsed_ms(start, now);
    if (spent >= timeout_ms) return -7;
    pollfd p{rec->sock, POLLIN, 0};
    // Waits only for what is left: 150 ms spent out of 200 leaves a poll of 50. Timeouts and
    // interrupted polls go back to the time check.
    if (poll(&p, 1, static_cast<int>(timeout_ms - spent)) <= 0) continue;
    // Drain what is queued; each frame is judged on its own length.
    for (int k = 0; k < 64; ++k) {
      sockaddr_ll from{};
      socklen_t fl = sizeof from;
      // MSG_TRUNC returns the real frame length, so a frame larger than the buffer is recognized
      // and skipped below.
      const ssize_t n = recvfrom(rec->sock, st->buf, sizeof st->buf, MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) break;
      if (n < 42 || n > static_cast<ssize_t>(sizeof st->buf)) continue;
      // Packet sockets can also deliver frames sent by this host; those are not replies.
      if (from.sll_pkttype == PACKET_OUTGOING) continue;
      if (arp_reply_check(st->buf, static_cast<std::size_t>(n), tip, rec->own_ip, flags, mac)) return 0;
    }
  }
  return -7;
}

}  // namespace

bool arp_reply_check(const std::uint8_t* r, std::size_t n, std::uint32_t target, std::uint32_t own_ip,
                     std::uint32_t flags, std::uint8_t mac[6]) {
  if (n < 42) return false;
  if (get_be16(r, 12) != ETH_P_ARP || get_be16(r, 14) != 1 || r[18] != 6 || r[19] != 4 || get_be16(r, 20) != 2)
    return false;
  std::uint32_t rs, rt;
  std::memcpy(&rs, r + 28, 4);
  std::memcpy(&rt, r + 38, 4);
  if (rs != target) return false;
  const bool same_src = std::memcmp(r + 22, r + 6, 6) == 0;
  // A reply naming our own address as sender means that another station answers for it. Its target
  // address is not compared, but its sender MAC must match the frame's source.
  if (rs == own_ip) {
    if (!same_src) return false;
  } else {
    if (rt != own_ip) return false;
    if ((flags & kArpNoProxy) && !same_src) return false;
  }
  // mac is written only for an accepted reply, so rejected frames leave it as it was.
  std::memcpy(mac, r + 22, 6);
  return true;
}

int arp_resolve(int ifindex, const sockaddr_in* target, std::uint8_t mac[6], std::uint32_t flags,
                std::uint32_t timeout_ms) {
  return Resolve(ifindex, target, mac, flags, timeout_ms, nullptr);
}

int arp_probe(int ifindex, const sockaddr_in* target, std::uint8_t mac[6], std::uint32_t flags,
              std::uint32_t timeout_ms, const sockaddr_in* sender) {
  return Resolve(ifindex, target, mac, flags, timeout_ms, sender);
}
