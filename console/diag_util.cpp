/*
 * Prints, searches and converts for the diagnostic console commands. Output is cut into slices,
 * and each slice waits until channel 0 has room, so a long listing comes out whole as long as
 * someone drains it. The formatted print builds its full text first and then takes the same path.
 * The conversions share no state except the ring of address buffers.
 */
#include "console/diag_util.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "console/console_services.h"
#include "platform/console_channels.h"

namespace {
constexpr std::size_t kSlice = 160;
constexpr int kStallMs = 5000;
}  // namespace

bool mnt_PrintWait(std::string_view text) {
  for (std::size_t off = 0; off < text.size(); off += kSlice) {
    const std::size_t n = std::min(kSlice, text.size() - off);
    // The count restarts for each slice, so a slow reader that keeps draining never runs into the
    // limit.
    for (int stalled = 0;; ++stalled) {
      const int room = chan_out_room(0);
      if (room < 0) return false;
      // Strictly greater: a full slice of 160 needs room for at least 161.
      if (static_cast<std::size_t>(room) > n) break;
      if (stalled > kStallMs) return false;
      sleep_ms(1);
    }
    con_printf("%.*s", static_cast<int>(n), text.data() + off);
  }
  return true;
}

bool mnt_PrintfWait(const char* format, ...) {
  va_list ap, copy;
  va_start(ap, format);
  // The first pass only measures and uses up its argument list, so the second needs its own.
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string s(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(s.data(), s.size() + 1, format, ap);
  va_end(ap);
  return mnt_PrintWait(s);
}

int mnt_StopKey() {
  char c = 0;
  return con_getc(&c) == 0 && c == 3 ? 1 : 0;
}

const char* mnt_FindArg(const CmdLine* line, const char* pattern) {
  if (!line || !pattern) return nullptr;
  for (int i = 1; i < line->count; ++i)
    if (const char* p = line->words[i] ? std::strstr(line->words[i], pattern) : nullptr) return p;
  return nullptr;
}

int mnt_HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

namespace {
std::uint32_t HexN(const char* p, int digits) {
  std::uint32_t v = 0;
  // The first digit ends up highest: "1f" gives 1 * 16 + 15 = 31.
  for (int i = 0; i < digits; ++i) v = v << 4 | static_cast<std::uint32_t>(mnt_HexDigit(p[i]));
  return v;
}
}  // namespace

std::uint32_t mnt_Hex8(const char* p) { return HexN(p, 2); }
std::uint32_t mnt_Hex16(const char* p) { return HexN(p, 4); }
std::uint32_t mnt_Hex24(const char* p) { return HexN(p, 6); }
std::uint32_t mnt_Hex32(const char* p) { return HexN(p, 8); }

const char* mnt_IpText(std::uint32_t ip) {
  static char ring[16][16];
  static std::atomic<unsigned> next{0};
  // A returned text holds until 16 more calls have been made, so one print can use several.
  char* b = ring[next.fetch_add(1) % 16];
  std::snprintf(b, 16, "%u.%u.%u.%u", ip >> 24, ip >> 16 & 0xFF, ip >> 8 & 0xFF, ip & 0xFF);
  return b;
}

int mnt_ParseIp(const char* text, std::uint32_t* out) {
  in_addr a{};
  if (!text || inet_aton(text, &a) == 0) return 0;
  *out = ntohl(a.s_addr);
  return 1;
}
