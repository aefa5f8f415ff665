#include "platform/raw_udp.h"

#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "board/board.h"
#include "platform/eth0_driver.h"
#include "platform/net_frames.h"

namespace {

struct RawSendState {
  std::recursive_mutex mu;
  int sock = -1;
  RawIfRecord recs[3];
  RawSockEntry entries[3];
};

// Fills the record of an interface that exists; missing ones are retried.
RawIfRecord* Record(RawSendState& st, int ifindex) {
  RawIfRecord& r = st.recs[ifindex];
  if (r.valid) return &r;
  if (net_if_lookup(net_if_name(ifindex), &r.ifindex, &r.own_ip, nullptr, r.mac) != 0)
    return nullptr;
  r.ip_id = 1;
  st.entries[ifindex] = {st.sock, 0, 128, nullptr};
  r.entries = nullptr;
  raw_sock_list_append(&r.entries, &st.entries[ifindex]);
  r.valid = true;
  return &r;
}

RawSendState* State() {
  static RawSendState* st = [] {
    auto* s = new RawSendState;
    s->sock = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (s->sock < 0) {
      delete s;
      return static_cast<RawSendState*>(nullptr);
    }
    return s;
  }();
  return st;
}

bool Tagged(int ifindex) {
  if (ifindex == 2 || !board::Installed()) return false;
  return vlan_get_tag(ifindex, nullptr, nullptr) == 0;
}

bool SendFrame(RawSendState& st, const RawIfRecord& rec, FrameBuilder& b, int flags) {
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(ETH_P_IP);
  ll.sll_ifindex = rec.ifindex;
  ll.sll_halen = 6;
  std::memcpy(ll.sll_addr, b.data(), 6);
  const ssize_t n = sendto(st.sock, b.data(), b.total, flags, reinterpret_cast<sockaddr*>(&ll),
                           sizeof ll);
  return n == static_cast<ssize_t>(b.total);
}

// Builds and sends the frames of one datagram; single_fail is the code of
// an unsent whole datagram. Holds the state's mutex.
int SendDatagram(RawSendState& st, RawIfRecord& rec, int ifindex, const std::uint8_t* data,
                 std::uint32_t len, int flags, const sockaddr_in& src, const sockaddr_in& dst,
                 std::uint8_t tos, std::uint8_t ttl, bool checksum, const std::uint8_t mac[6],
                 int single_fail) {
  // The 16-bit IPv4 length and 13-bit offset fields bound one datagram.
  if (len > 65507) return single_fail;
  const bool tagged = Tagged(ifindex);
  const std::uint32_t whole = tagged ? 1468 : 1472;
  const std::uint32_t piece = tagged ? 1464 : 1472;
  const std::uint16_t id = rec.ip_id++;
  const auto udp_len = static_cast<std::uint16_t>(len + kUdpHdr);
  FrameBuilder b;
  if (len <= whole) {
    b.start(kEthHdr + kIpHdr + kUdpHdr, data, len);
    frame_put_udp(rec, b, dst, src, udp_len, data, len, checksum);
    frame_put_ipv4(rec, b, dst.sin_addr.s_addr, src.sin_addr.s_addr, ttl, 17, tos, 0, id);
    frame_put_eth(rec, b, mac, ETH_P_IP);
    return SendFrame(st, rec, b, flags) ? static_cast<int>(b.total) : single_fail;
  }
  std::uint32_t sent = 0;
  while (sent < len) {
    const std::uint32_t n = len - sent < piece ? len - sent : piece;
    const bool last = sent + n == len;
    const std::uint16_t more = last ? 0 : 0x2000;
    if (sent == 0) {
      b.start(kEthHdr + kIpHdr + kUdpHdr, data, n);
      frame_put_udp(rec, b, dst, src, udp_len, data, len, checksum);
      frame_put_ipv4(rec, b, dst.sin_addr.s_addr, src.sin_addr.s_addr, ttl, 17, tos, 0x2000, id);
    } else {
      b.start(kEthHdr + kIpHdr, data + sent, n);
      const auto off = static_cast<std::uint16_t>((kUdpHdr + sent) / 8);
      frame_put_ipv4(rec, b, dst.sin_addr.s_addr, src.sin_addr.s_addr, ttl, 17, tos,
                     static_cast<std::uint16_t>(more | off), id);
    }
    frame_put_eth(rec, b, mac, ETH_P_IP);
    if (!SendFrame(st, rec, b, flags)) return sent == 0 ? -10 : -11;
    sent += n;
  }
  return static_cast<int>(b.total);
}

}  // namespace

int raw_udp_sendto(int sock, int ifindex, const void* data, std::uint32_t len, int flags,
                   const sockaddr_in* dest, int addrlen, const std::uint8_t dest_mac[6]) {
  int type = 0, nocheck = 0, tos = 0, ttl = 0;
  socklen_t sl = sizeof type;
  if (getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &sl) < 0 || type != SOCK_DGRAM) return -1;
  sl = sizeof nocheck;
  if (getsockopt(sock, SOL_SOCKET, SO_NO_CHECK, &nocheck, &sl) < 0) return -2;
  sl = sizeof tos;
  if (getsockopt(sock, IPPROTO_IP, IP_TOS, &tos, &sl) < 0) return -3;
  sl = sizeof ttl;
  if (getsockopt(sock, IPPROTO_IP, IP_TTL, &ttl, &sl) < 0) return -4;
  sockaddr_in own{};
  sl = sizeof own;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&own), &sl) < 0 || own.sin_family != AF_INET)
    return -5;
  RawSendState* st = State();
  if (!st) return -6;
  if (ifindex < 0 || ifindex > 2) return -7;
  std::unique_lock lock(st->mu);
  RawIfRecord* rec = Record(*st, ifindex);
  if (!rec) return -8;
  if (!dest || addrlen < static_cast<int>(sizeof(sockaddr_in)) || !dest_mac || (len && !data))
    return -9;
  if (dest->sin_addr.s_addr == rec->own_ip) {
    lock.unlock();
    return static_cast<int>(
        sendto(sock, data, len, flags, reinterpret_cast<const sockaddr*>(dest), addrlen));
  }
  if (own.sin_addr.s_addr == INADDR_ANY) own.sin_addr.s_addr = rec->own_ip;
  const RawSockEntry* e = raw_sock_list_find(rec->entries, st->sock);
  const auto use_tos = static_cast<std::uint8_t>(tos ? tos : (e ? e->tos : 0));
  const auto use_ttl = static_cast<std::uint8_t>(ttl ? ttl : (e ? e->ttl : 128));
  // The option's sense is inverted on purpose: sockets that never set it
  // (the signalling transport's) send checksum 0, which peers rely on.
  return SendDatagram(*st, *rec, ifindex, static_cast<const std::uint8_t*>(data), len, flags, own,
                      *dest, use_tos, use_ttl, nocheck != 0, dest_mac, -9);
}

int raw_udp_send_direct(int ifindex, const void* data, std::uint32_t len, std::uint32_t src_ip,
                        std::uint32_t dst_ip, std::uint16_t src_port, std::uint16_t dst_port, int,
                        const std::uint8_t dest_mac[6]) {
  RawSendState* st = State();
  if (!st) return -1;
  if (ifindex < 0 || ifindex > 2) return -2;
  std::lock_guard lock(st->mu);
  RawIfRecord* rec = Record(*st, ifindex);
  if (!rec) return -3;
  if (!dest_mac || (len && !data)) return -4;
  sockaddr_in src, dst;
  sockaddr_in_fill(&src, htonl(src_ip), htons(src_port));
  sockaddr_in_fill(&dst, htonl(dst_ip), htons(dst_port));
  return SendDatagram(*st, *rec, ifindex, static_cast<const std::uint8_t*>(data), len, 0, src, dst,
                      0, 128, true, dest_mac, -4);
}

int raw_if_get_addr(int ifindex, std::uint8_t mac[6], std::uint32_t* ip) {
  RawSendState* st = State();
  if (!st) return -1;
  if (ifindex < 0 || ifindex > 2) return -2;
  std::lock_guard lock(st->mu);
  const RawIfRecord* rec = Record(*st, ifindex);
  if (!rec) return -3;
  if (mac) std::memcpy(mac, rec->mac, 6);
  if (ip) *ip = ntohl(rec->own_ip);
  return 0;
}
