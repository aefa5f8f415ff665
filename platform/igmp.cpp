/*
 * Sends one IGMP membership query as a raw Ethernet frame: the message is built first, then the
 * IPv4 and Ethernet headers are put in front of it and the frame goes out on the record's packet
 * socket.
 */
#include "platform/igmp.h"

#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include "platform/net_frames.h"
#include "platform/ping.h"
#include "platform/runtime_params.h"

int igmp_send_query(int ifindex, int, std::uint32_t destination, std::uint32_t group) {
  static std::recursive_mutex* mu = new std::recursive_mutex;
  if (!mu) return -1;
  if (ifindex < 0 || ifindex > 1) return -2;
  std::lock_guard lock(*mu);
  PingIfRecord rec;
  if (ping_if_open(net_if_name(ifindex), &rec) != 0) return -3;
  const std::uint16_t seq = net_next_sequence();
  std::uint8_t igmp[8];
  igmp[0] = 0x11;
  igmp[1] = 100;
  put_be16(igmp, 2, 0);
  put_be32(igmp, 4, group);
  // The checksum field must be zero while the sum runs over the 4 words; for group 0 the result is
  // 0xEE9B.
  put_be16(igmp, 2, inet_checksum(igmp, 4));
  FrameBuilder b;
  b.start(kEthHdr + kIpHdr, igmp, sizeof igmp);
  RawIfRecord raw;
  std::memcpy(raw.mac, rec.mac, 6);
  // The DSCP takes the upper six bits of the TOS byte, so 46 becomes 184.
  frame_put_ipv4(raw, b, htonl(destination), rec.own_ip, 1, 2,
                 static_cast<std::uint8_t>(g_ucDscp.load() * 4), 0, seq);
  // The MAC carries the low 23 bits of the destination, so a second octet of 129 becomes 1.
  const std::uint8_t mac[6] = {0x01, 0x00, 0x5E, static_cast<std::uint8_t>(destination >> 16 & 0x7F),
                               static_cast<std::uint8_t>(destination >> 8),
                               static_cast<std::uint8_t>(destination)};
  frame_put_eth(raw, b, mac, ETH_P_IP);
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(ETH_P_IP);
  ll.sll_ifindex = rec.ifindex;
  ll.sll_halen = 6;
  std::memcpy(ll.sll_addr, mac, 6);
  const ssize_t n =
      sendto(rec.sock, b.data(), b.total, 0, reinterpret_cast<sockaddr*>(&ll), sizeof ll);
  ping_if_close(&rec);
  return n == static_cast<ssize_t>(b.total) ? 0 : -5;
}
