/*
 * Resolves a name to IPv4 addresses by sending one UDP query and judging each datagram that comes
 * back until one settles the matter or time runs out. dns_lookup takes an id, has the query built,
 * and passes replies from the asked server to dns_parse_answer, whose result is a count of
 * addresses, a negative error, or 0 to go on waiting. Names in replies are decoded by
 * dns_read_name, which follows compression pointers. The id counter is the one piece of shared
 * state and is guarded by a mutex.
 */
#include "platform/dns.h"

#include <arpa/inet.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "platform/net_frames.h"

namespace {

constexpr int kMaxName = 255;
constexpr int kMaxPointers = 32;
constexpr std::size_t kMsg = 512;

std::mutex g_id_mu;
std::uint16_t g_id = 1;

// A name as asked, without a trailing dot.
bool SameName(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// Outcome of one datagram: a result, or "keep waiting".
constexpr int kKeepWaiting = 0;

}  // namespace

int dns_parse_answer(const std::uint8_t* m, std::uint32_t len, std::uint16_t id, const char* asked,
                     DnsAnswer* answers, int max_answers) {
  // A datagram shorter than the 12-byte header, with another id, or without the response bit is
  // not our answer, so it must not end the wait.
  if (len < 12 || get_be16(m, 0) != id || !(get_be16(m, 2) & 0x8000)) return kKeepWaiting;
  const int rcode = get_be16(m, 2) & 0xF;
  const int qd = get_be16(m, 4), an = get_be16(m, 6);
  std::uint32_t pos = 12;
  char name[kMaxName + 1];
  int nl = 0;
  for (int i = 0; i < qd; ++i) {
    const int used = dns_read_name(m, len, m + pos, name, &nl);
    if (used < 0) return -5;
    // An error code counts only when the reply repeats the name asked for.
    if (rcode != 0 && SameName(name, asked)) return -6;
    pos += static_cast<std::uint32_t>(used);
    if (pos + 4 > len) return -5;
    pos += 4;
  }
  // The name whose address is wanted; an alias record replaces it. If a is an alias of b, the
  // record for b's address is then accepted. The walk is a single pass, so the alias has to come
  // before that address.
  char current[kMaxName + 1];
  std::strcpy(current, asked);
  int stored = 0;
  for (int i = 0; i < an && stored < max_answers; ++i) {
    const int used = dns_read_name(m, len, m + pos, name, &nl);
    if (used < 0) return -7;
    pos += static_cast<std::uint32_t>(used);
    // Type, class, lifetime and data length take 10 bytes.
    if (pos + 10 > len) return -7;
    const std::uint16_t type = get_be16(m, pos), cls = get_be16(m, pos + 2);
    const std::uint32_t ttl = get_be32(m, pos + 4);
    const std::uint16_t rdlen = get_be16(m, pos + 8);
    pos += 10;
    if (pos + rdlen > len) return -7;
    if (type == 1 && rdlen == 4 && SameName(name, current)) {
      answers[stored++] = {ttl, get_be32(m, pos)};
    } else if (type == 5 && cls == 1 && SameName(name, current)) {
      char target[kMaxName + 1];
      int tl = 0;
      // The target must lie inside its own record.
      const int tu = dns_read_name(m, pos + rdlen, m + pos, target, &tl);
      if (tu < 0) return -7;
      std::strcpy(current, target);
    }
    pos += rdlen;
  }
  return stored > 0 ? stored : kKeepWaiting;
}

std::uint16_t dns_next_id(std::uint16_t step) {
  std::lock_guard lock(g_id_mu);
  // Id 0 is not handed out: after 65535 with step 1 the counter wraps to 0, and the next call
  // turns that into 1.
  if (g_id == 0) g_id = 1;
  const std::uint16_t id = g_id;
  g_id = static_cast<std::uint16_t>(g_id + step);
  return id;
}

int dns_build_query(std::uint16_t id, std::uint8_t* buffer, int size, const char* name) {
  if (!name || !*name || size <= 0 || !buffer) return 0;
  std::size_t n = std::strlen(name);
  if (name[n - 1] == '.') --n;
  if (n == 0 || n > 253) return 0;
  // Header, name, then type and class. The encoded name is 2 longer than the text, for the first
  // length byte and the closing zero: "a.bc" becomes 1 a 2 b c 0, making 22 bytes in total.
  const std::size_t need = 12 + n + 2 + 4;
  if (need > static_cast<std::size_t>(size)) return 0;
  std::memset(buffer, 0, 12);
  put_be16(buffer, 0, id);
  put_be16(buffer, 2, 0x0100);
  put_be16(buffer, 4, 1);
  std::size_t pos = 12, start = 0;
  // Letting start equal n exposes an empty last label, so "a.." is refused after losing one dot,
  // just like "a..b".
  while (start <= n) {
    std::size_t end = start;
    while (end < n && name[end] != '.') ++end;
    const std::size_t label = end - start;
    if (label == 0 || label > 63) return 0;
    buffer[pos++] = static_cast<std::uint8_t>(label);
    std::memcpy(buffer + pos, name + start, label);
    pos += label;
    start = end + 1;
  }
  buffer[pos++] = 0;
  put_be16(buffer, pos, 1);
  put_be16(buffer, pos + 2, 1);
  return static_cast<int>(pos + 4);
}

// Returns the bytes the name occupies at position, or -1. out must have room for kMaxName + 1
// characters.
int dns_read_name(const std::uint8_t* message, std::uint32_t length, const std::uint8_t* position,
                  char* out, int* out_length) {
  if (!message || !position || position < message) return -1;
  std::uint32_t p = static_cast<std::uint32_t>(position - message);
  int used = -1, written = 0, jumps = 0;
  std::uint32_t limit = p;  // a pointer must go strictly backwards
  for (;;) {
    if (p >= length) return -1;
    const std::uint8_t b = message[p];
    if ((b & 0xC0) == 0xC0) {
      if (p + 1 >= length) return -1;
      const std::uint32_t to = (b & 0x3F) << 8 | message[p + 1];
      // The size is settled at the first pointer, since what follows lies elsewhere: 3 www and a
      // pointer use 6 bytes, however long the rest of the name is.
      if (used < 0) used = static_cast<int>(p + 2 - (position - message));
      // Each target must lie below the previous one, which rules out loops.
      if (++jumps > kMaxPointers || to >= limit) return -1;
      limit = to;
      p = to;
      continue;
    }
    if (b & 0xC0) return -1;
    if (b == 0) {
      if (used < 0) used = static_cast<int>(p + 1 - (position - message));
      break;
    }
    if (p + 1 + b > length) return -1;
    if (written + (written ? 1 : 0) + b > kMaxName) return -1;
    if (written) out[written++] = '.';
    std::memcpy(out + written, message + p + 1, b);
    written += b;
    p += 1 + b;
  }
  out[written] = 0;
  if (out_length) *out_length = written;
  return used;
}

int dns_lookup(std::uint32_t server, const char* name, int no_wait, std::uint32_t timeout_ms,
               DnsAnswer* answers, int max_answers) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return -1;
  sockaddr_in any;
  sockaddr_in_fill(&any, INADDR_ANY, 0);
  if (bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) < 0) {
    close(s);
    return -2;
  }
  const std::uint16_t id = dns_next_id(1);
  std::uint8_t buf[kMsg];
  const int qlen = dns_build_query(id, buf, sizeof buf, name);
  if (qlen <= 0) {
    close(s);
    return -3;
  }
  char asked[kMaxName + 1];
  std::strncpy(asked, name, kMaxName);
  asked[kMaxName] = 0;
  // Decoded names carry no trailing dot, so the asked name must lose its own to compare equal.
  if (const std::size_t n = std::strlen(asked); n && asked[n - 1] == '.') asked[n - 1] = 0;
  sockaddr_in srv;
  sockaddr_in_fill(&srv, htonl(server), htons(53));
  if (sendto(s, buf, qlen, 0, reinterpret_cast<sockaddr*>(&srv), sizeof srv) != qlen) {
    close(s);
    return -4;
  }
  if (no_wait) {
    sleep(1);
    close(s);
    return 0;
  }
  timeval start{}, now{};
  gettimeofday(&start, nullptr);
  int result = -100;
  for (int rounds = 0; rounds < 100000; ++rounds) {
    gettimeofday(&now, nullptr);
    const std::uint32_t spent = elapsed_ms(start, now);
    if (spent >= timeout_ms) break;
    pollfd p{s, POLLIN, 0};
    // Waiting just for the remaining time keeps ignored datagrams from extending the timeout.
    if (poll(&p, 1, static_cast<int>(timeout_ms - spent)) <= 0) continue;
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    // MSG_TRUNC reports the datagram's real length even if it did not fit, so a reply of 600 bytes
    // is recognised as oversize.
    const ssize_t n =
        recvfrom(s, buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) continue;
    // Oversize datagrams and other sources are not answers to us.
    if (n > static_cast<ssize_t>(sizeof buf)) continue;
    if (from.sin_addr.s_addr != srv.sin_addr.s_addr || from.sin_port != srv.sin_port) continue;
    const int r = dns_parse_answer(buf, static_cast<std::uint32_t>(n), id, asked, answers,
                        answers ? max_answers : 0);
    if (r != kKeepWaiting) {
      result = r;
      break;
    }
  }
  close(s);
  return result;
}
