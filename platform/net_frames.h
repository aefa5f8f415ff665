// Frame building for the engines that write whole Ethernet frames on packet
// sockets: big-endian field access, the Internet checksum, the Ethernet,
// IPv4 and UDP headers put in front of a payload, and interface lookup.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>

void put_be16(std::uint8_t* buf, std::size_t off, std::uint16_t v);
void put_be32(std::uint8_t* buf, std::size_t off, std::uint32_t v);
std::uint16_t get_be16(const std::uint8_t* buf, std::size_t off);
std::uint32_t get_be32(const std::uint8_t* buf, std::size_t off);

// RFC 1071 over `words` 16-bit big-endian words; ready for put_be16.
std::uint16_t inet_checksum(const std::uint8_t* buf, std::size_t words);
// Checksum of the sum of big-endian words over len bytes (odd byte padded).
std::uint32_t inet_sum(const std::uint8_t* buf, std::size_t len, std::uint32_t sum);
// UDP checksum with the pseudo header; addresses in network byte order,
// udp_header is the 8-byte header (its checksum field ignored). A result of
// 0 is sent as 0xFFFF.
std::uint16_t udp_checksum(std::uint32_t src, std::uint32_t dst, const std::uint8_t* udp_header,
                           const std::uint8_t* data, std::size_t len);

// One entry of an interface's socket list: defaults for a socket.
struct RawSockEntry {
  int fd;
  std::uint8_t tos;
  std::uint8_t ttl;
  RawSockEntry* next;
};
void raw_sock_list_append(RawSockEntry** head, RawSockEntry* e);
RawSockEntry* raw_sock_list_find(RawSockEntry* head, int fd);

struct RawIfRecord {
  bool valid = false;
  int ifindex = 0;         // the kernel's index
  std::uint32_t own_ip = 0;  // network byte order
  std::uint16_t ip_id = 1;
  std::uint8_t mac[6] = {};
  RawSockEntry* entries = nullptr;
};

constexpr std::size_t kEthHdr = 14, kIpHdr = 20, kUdpHdr = 8;
constexpr std::size_t kFrameBuf = 1540;

// One frame under construction: the payload goes in first at `pos`, then
// each header is put in front of it.
struct FrameBuilder {
  std::uint32_t total = 0;
  std::uint32_t pos = 0;
  std::uint8_t buf[kFrameBuf];
  // Copies len payload bytes so that `headers` bytes of headers fit before.
  void start(std::size_t headers, const void* data, std::size_t len);
  std::uint8_t* data() { return buf + pos; }
};

void frame_put_eth(const RawIfRecord& rec, FrameBuilder& b, const std::uint8_t dst_mac[6],
                   std::uint16_t ethertype);
// Addresses in network byte order; frag is the flags and offset word.
void frame_put_ipv4(const RawIfRecord& rec, FrameBuilder& b, std::uint32_t dst, std::uint32_t src,
                    std::uint8_t ttl, std::uint8_t proto, std::uint8_t tos, std::uint16_t frag,
                    std::uint16_t id);
// udp_len covers the whole datagram; the checksum, when wanted, is over the
// whole datagram's data (which the builder may hold only a piece of).
void frame_put_udp(const RawIfRecord& rec, FrameBuilder& b, const sockaddr_in& dst,
                   const sockaddr_in& src, std::uint16_t udp_len, const std::uint8_t* all_data,
                   std::size_t all_len, bool checksum);

// Milliseconds from start to now, borrowing a second when the microseconds
// run backwards; 0 when now is before start.
std::uint32_t elapsed_ms(const timeval& start, const timeval& now);
sockaddr_in* sockaddr_in_fill(sockaddr_in* sa, std::uint32_t addr, std::uint16_t port);

// The kernel's facts about one interface: 0, or -1 when it does not exist.
// Address and mask in network byte order, 0 when it has none.
int net_if_lookup(const char* name, int* index, std::uint32_t* ip, std::uint32_t* mask,
                  std::uint8_t mac[6]);
// eth0, wan0, eth1 for 0, 1, 2; null otherwise.
const char* net_if_name(int ifindex);
