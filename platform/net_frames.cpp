/*
 * Builds IPv4 frames from the payload outward and offers the checksum, byte order, timing and
 * interface helpers around that. FrameBuilder::start leaves room in front of the payload; each
 * header function then moves pos back and raises total by its header, so the order must be UDP if
 * used, IPv4, Ethernet. IP addresses are handled in network order, while the put and get helpers
 * work on host values.
 */
#include "platform/net_frames.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

void put_be16(std::uint8_t* buf, std::size_t off, std::uint16_t v) {
  buf[off] = static_cast<std::uint8_t>(v >> 8);
  buf[off + 1] = static_cast<std::uint8_t>(v);
}
void put_be32(std::uint8_t* buf, std::size_t off, std::uint32_t v) {
  put_be16(buf, off, static_cast<std::uint16_t>(v >> 16));
  put_be16(buf, off + 2, static_cast<std::uint16_t>(v));
}
std::uint16_t get_be16(const std::uint8_t* buf, std::size_t off) {
  return static_cast<std::uint16_t>(buf[off] << 8 | buf[off + 1]);
}
std::uint32_t get_be32(const std::uint8_t* buf, std::size_t off) {
  return std::uint32_t{get_be16(buf, off)} << 16 | get_be16(buf, off + 2);
}

// A sum can be carried across calls, provided that the pieces before the last have even length. An
// odd last byte counts as the high half of a word: 01 02 03 gives 0x0102 + 0x0300 = 0x0402.
std::uint32_t inet_sum(const std::uint8_t* buf, std::size_t len, std::uint32_t sum) {
  std::size_t i = 0;
  for (; i + 1 < len; i += 2) sum += get_be16(buf, i);
  if (i < len) sum += std::uint32_t{buf[i]} << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

std::uint16_t inet_checksum(const std::uint8_t* buf, std::size_t words) {
  return static_cast<std::uint16_t>(~inet_sum(buf, words * 2, 0));
}

std::uint16_t udp_checksum(std::uint32_t src, std::uint32_t dst, const std::uint8_t* udp_header,
                           const std::uint8_t* data, std::size_t len) {
  std::uint8_t pseudo[12];
  std::memcpy(pseudo, &src, 4);
  std::memcpy(pseudo + 4, &dst, 4);
  pseudo[8] = 0;
  pseudo[9] = 17;
  put_be16(pseudo, 10, static_cast<std::uint16_t>(len + kUdpHdr));
  std::uint32_t sum = inet_sum(pseudo, sizeof pseudo, 0);
  sum = inet_sum(udp_header, 6, sum);  // the checksum field counts as 0
  sum = inet_sum(data, len, sum);
  const auto c = static_cast<std::uint16_t>(~sum);
  // In UDP over IPv4 a zero field means that no checksum was made, so a computed zero is sent as
  // 0xFFFF.
  return c == 0 ? 0xFFFF : c;
}

void raw_sock_list_append(RawSockEntry** head, RawSockEntry* e) {
  e->next = nullptr;
  while (*head) head = &(*head)->next;
  *head = e;
}
RawSockEntry* raw_sock_list_find(RawSockEntry* head, int fd) {
  for (; head; head = head->next)
    if (head->fd == fd) return head;
  return nullptr;
}

void FrameBuilder::start(std::size_t headers, const void* data, std::size_t len) {
  // The caller must make sure that headers plus data fit buf.
  pos = static_cast<std::uint32_t>(headers);
  total = static_cast<std::uint32_t>(len);
  if (len) std::memcpy(buf + pos, data, len);
}

void frame_put_eth(const RawIfRecord& rec, FrameBuilder& b, const std::uint8_t dst_mac[6],
                   std::uint16_t ethertype) {
  b.pos -= kEthHdr;
  b.total += kEthHdr;
  std::uint8_t* p = b.data();
  std::memcpy(p, dst_mac, 6);
  std::memcpy(p + 6, rec.mac, 6);
  put_be16(p, 12, ethertype);
}

void frame_put_ipv4(const RawIfRecord&, FrameBuilder& b, std::uint32_t dst, std::uint32_t src,
                    std::uint8_t ttl, std::uint8_t proto, std::uint8_t tos, std::uint16_t frag,
                    std::uint16_t id) {
  // With 8 bytes of data started at 34, this moves pos to 14 and total to 28; the Ethernet step
  // then ends at 0 and 42.
  b.pos -= kIpHdr;
  b.total += kIpHdr;
  std::uint8_t* p = b.data();
  p[0] = 0x45;
  p[1] = tos;
  // The length field takes total as it is now, so the Ethernet header has to come later.
  put_be16(p, 2, static_cast<std::uint16_t>(b.total));
  put_be16(p, 4, id);
  put_be16(p, 6, frag);
  p[8] = ttl;
  p[9] = proto;
  put_be16(p, 10, 0);
  std::memcpy(p + 12, &src, 4);
  std::memcpy(p + 16, &dst, 4);
  put_be16(p, 10, inet_checksum(p, kIpHdr / 2));
}

// The checksum covers all_data, which is passed apart from the frame along with udp_len, so the
// first frame of a split datagram can carry the checksum of the whole.
void frame_put_udp(const RawIfRecord&, FrameBuilder& b, const sockaddr_in& dst,
                   const sockaddr_in& src, std::uint16_t udp_len, const std::uint8_t* all_data,
                   std::size_t all_len, bool checksum) {
  b.pos -= kUdpHdr;
  b.total += kUdpHdr;
  std::uint8_t* p = b.data();
  put_be16(p, 0, ntohs(src.sin_port));
  put_be16(p, 2, ntohs(dst.sin_port));
  put_be16(p, 4, udp_len);
  put_be16(p, 6, 0);
  if (checksum)
    put_be16(p, 6, udp_checksum(src.sin_addr.s_addr, dst.sin_addr.s_addr, p, all_data, all_len));
}

std::uint32_t elapsed_ms(const timeval& start, const timeval& now) {
  long sec = now.tv_sec - start.tv_sec;
  long usec = now.tv_usec - start.tv_usec;
  // Borrows a second: from 1.9 s to 3.1 s gives 2 s and -800000 us, then 1 s and 200000 us, so
  // 1200 ms. A clock that went back a second or more gives 0.
  if (usec < 0) {
    --sec;
    usec += 1000000;
  }
  if (sec < 0) return 0;
  return static_cast<std::uint32_t>(sec * 1000 + usec / 1000);
}

sockaddr_in* sockaddr_in_fill(sockaddr_in* sa, std::uint32_t addr, std::uint16_t port) {
  std::memset(sa, 0, sizeof *sa);
  sa->sin_family = AF_INET;
  sa->sin_addr.s_addr = addr;
  sa->sin_port = port;
  return sa;
}

// Fails only if no socket can be had or the name has no index; a missing address, mask or MAC
// leaves zeros and still returns 0. Null outputs are skipped.
int net_if_lookup(const char* name, int* index, std::uint32_t* ip, std::uint32_t* mask,
                  std::uint8_t mac[6]) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0) {
    close(fd);
    return -1;
  }
  // The result fields of ifreq share storage, so the index is copied out before the next request
  // overwrites it.
  if (index) *index = ifr.ifr_ifindex;
  if (ip) {
    *ip = 0;
    if (ioctl(fd, SIOCGIFADDR, &ifr) == 0)
      *ip = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr)->sin_addr.s_addr;
  }
  if (mask) {
    *mask = 0;
    if (ioctl(fd, SIOCGIFNETMASK, &ifr) == 0)
      *mask = reinterpret_cast<sockaddr_in*>(&ifr.ifr_netmask)->sin_addr.s_addr;
  }
  if (mac) {
    std::memset(mac, 0, 6);
    if (ioctl(fd, SIOCGIFHWADDR, &ifr) == 0) std::memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
  }
  close(fd);
  return 0;
}

const char* net_if_name(int ifindex) {
  switch (ifindex) {
    case 0: return "eth0";
    case 1: return "wan0";
    case 2: return "eth1";
    default: return nullptr;
  }
}
