/*
 * Reads and writes physical memory from the console through three shared windows. mnt_MapRegisters
 * fills the windows and has to run before the commands can reach memory through them. Both
 * commands parse a width and an address, find a window that holds the address, and turn it into an
 * offset from the window's base. The read command uses window 0 alone, the write command uses 0 or
 * 1, and window 2 is mapped read-only and reached through mnt_Window.
 */
#include "console/diag_mem.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console/console_services.h"
#include "console/diag_util.h"
#include "platform/console_channels.h"
#include "platform/eth0_driver.h"

namespace {

MntWindow g_windows[3];

// Rounds down to whole pages: with 4096-byte pages 0x12345 becomes 0x12000, and anything under a
// page becomes 0.
std::uint32_t PageDown(std::uint32_t n) {
  const auto page = static_cast<std::uint32_t>(sysconf(_SC_PAGESIZE));
  return n / page * page;
}

void Map(MntWindow& w, std::uint32_t phys, std::uint32_t len, bool writable) {
  auto m = board::Get().MapPhysical(phys, len, writable);
  // A failed mapping never counts as one.
  if (!m || !m->Base() || m->Size() < len) return;
  // Filled only after the mapping is checked, so a failure leaves the window as it was. The base
  // is taken before the move, since m is empty afterwards and the window owns the mapping.
  w.phys = phys;
  w.len = len;
  w.base = reinterpret_cast<volatile std::uint8_t*>(m->Base());
  w.map = std::move(m);
}

// Width from the command word: "mr"/"mw" 4, else its fourth character.
int Width(const char* word) {
  if (std::strlen(word) == 2) return 4;
  // "mr.2" has '2' at index 3. Any character but 1, 2 or 4 gives 0, which the callers report as an
  // error.
  const char c = word[3];
  return c == '1' ? 1 : c == '2' ? 2 : c == '4' ? 4 : 0;
}

// Hex with an optional 0x; false when it does not fit 32 bits.
bool ParseAddr(const char* s, std::uint64_t* out) {
  char* end = nullptr;
  // The value is passed back even when the result is false, so a caller can print it: "100000000"
  // gives 0x100000000, one above the 32-bit limit.
  const unsigned long long v = std::strtoull(s, &end, 16);
  *out = v;
  return v <= 0xFFFFFFFFull;
}

// Decimal, or hex after "0x"/"0X".
std::uint64_t ParseNumber(const char* s) {
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) return std::strtoull(s + 2, nullptr, 16);
  return std::strtoull(s, nullptr, 10);
}

// Makes one volatile access of exactly the requested width, so a register is not read in pieces.
// The offset must be a multiple of the width: the read command rounds down, the write command
// refuses.
std::uint32_t Load(volatile std::uint8_t* p, int width) {
  switch (width) {
    case 1: return *p;
    case 2: return *reinterpret_cast<volatile std::uint16_t*>(p);
    default: return *reinterpret_cast<volatile std::uint32_t*>(p);
  }
}

void Store(volatile std::uint8_t* p, int width, std::uint32_t v) {
  switch (width) {
    case 1: *p = static_cast<std::uint8_t>(v); break;
    case 2: *reinterpret_cast<volatile std::uint16_t*>(p) = static_cast<std::uint16_t>(v); break;
    default: *reinterpret_cast<volatile std::uint32_t*>(p) = v; break;
  }
}

bool PrintLine(const std::string& s) { return mnt_PrintfWait("\n\r %s", s.c_str()); }

// Waits for a key after a page of lines: true to go on.
bool Pause() {
  // Polls about once a millisecond, so the wait lasts roughly eight seconds. Silence ends the
  // dump, just as character code 3 does.
  for (int polls = 0; polls < 8001; ++polls) {
    char c = 0;
    if (con_getc(&c) == 0) {
      if (c == 3) return false;
      con_printf("\n\r");
      return true;
    }
    sleep_ms(1);
  }
  return false;
}

}  // namespace

MntWindow& mnt_Window(int which) { return g_windows[which]; }

void mnt_MapRegisters() {
  Map(g_windows[0], MNT_REG_PHYS, MNT_REG_LEN, true);
  std::uint32_t base = 0, len = 0;
  // Window 1 needs at least 0x100000 bytes; window 2 needs only one full page. Lengths are cut to
  // whole pages: with 4096-byte pages 0x180800 maps 0x180000.
  if (kmem_area0_get(&base, &len) >= 0 && base != 0 && len > 0xFFFFF && PageDown(len) > 0)
    Map(g_windows[1], base, PageDown(len), true);
  if (kmem_area1_get(&base, &len) >= 0 && base != 0 && len > 0 && PageDown(len) > 0)
    Map(g_windows[2], base, PageDown(len), false);
}

int mnt_CmdMemRead(CmdLine* line) {
  const MntWindow& reg = g_windows[0];
  const std::uint32_t last = reg.phys + (reg.len ? reg.len - 1 : 0);
  if (line->count < 2) {
    con_printf("\n\r Memory dump, need more input!");
    con_printf("\n\r [usage] mr[.1/2/4] hex-addr [n-byte-range]");
    con_printf("\n\r  valid hex-addr range");
    con_printf("\n\r  internal registers : 0x%08" PRIx32 "--0x%08" PRIx32, reg.phys, last);
    return 0;
  }
  const int width = Width(line->words[0]);
  if (width == 0) {
    con_printf("\n\r read align error! valid - 1, 2, or 4");
    return 0;
  }
  std::uint64_t addr = 0;
  const bool fits = ParseAddr(line->words[1], &addr);
  // Rounds down to the width before the range check: an address ending in 7 becomes one ending in
  // 4 for width 4.
  addr -= addr % static_cast<unsigned>(width);
  if (!fits || !reg.holds(addr)) {
    con_printf("\n\r invalid address range! addr=0x%" PRIx64, addr);
    return 0;
  }
  std::uint64_t range = 16;
  long pause = 0;
  if (line->count > 2) {
    if (std::strcmp(line->words[2], "-t") == 0) {
      range = 0x10000000;
      pause = 32;
    } else {
      range = ParseNumber(line->words[2]);
      if (line->count > 3 && line->words[3][0] == '-') pause = std::atol(line->words[3] + 1);
    }
  }
  // The range is in bytes: 256 at width 4 gives 64 values, and 3 gives 0, raised to 1.
  std::uint64_t values = std::max<std::uint64_t>(range / static_cast<unsigned>(width), 1);

  // A cell is two hex digits per byte plus a space. After the 9-character address field and the
  // cells comes one blank, so the ASCII column starts at 58, 50 or 46 for widths 1, 2 and 4.
  const int cell = width == 1 ? 3 : width == 2 ? 5 : 9;
  const int ascii_at = 9 + (16 / width) * cell + 1;
  std::string head(9, ' ');
  for (int off = 0; off < 16; off += width) {
    char b[12];
    std::snprintf(b, sizeof b, "%02X", off);
    std::string c = b;
    c.resize(static_cast<std::size_t>(cell), ' ');
    head += c;
  }
  PrintLine(head);
  PrintLine(std::string(9, ' ') + std::string(static_cast<std::size_t>(width == 1 ? 48 : width == 2 ? 40 : 36), '-'));

  std::string text;
  int in_line = 0;  // values in the line so far
  long lines = 0;
  auto start_line = [&](std::uint64_t a) {
    text.assign(static_cast<std::size_t>(ascii_at + 16), ' ');
    char b[12];
    std::snprintf(b, sizeof b, "%08" PRIX32 " ", static_cast<std::uint32_t>(a));
    text.replace(0, 9, b);
    text.replace(static_cast<std::size_t>(ascii_at), 16, 16, '.');
    in_line = 0;
  };
  // The partial line: values so far, the ASCII characters so far.
  auto print_partial = [&] {
    // Cuts off the dots of bytes not yet read: one value at width 4 keeps 46 + 4 characters.
    if (in_line > 0) PrintLine(text.substr(0, static_cast<std::size_t>(ascii_at + in_line * width)));
  };
  start_line(addr);
  for (;;) {
    // holds comes first so that the subtraction cannot wrap; the second test makes sure the whole
    // value fits.
    if (!reg.holds(addr) || reg.len - (addr - reg.phys) < static_cast<unsigned>(width)) {
      print_partial();  // the end of the window
      return 0;
    }
    const std::uint32_t v = Load(reg.base + (addr - reg.phys), width);
    char b[12];
    std::snprintf(b, sizeof b, width == 1 ? "%02x " : width == 2 ? "%04x " : "%08x ", v);
    text.replace(static_cast<std::size_t>(9 + in_line * cell), static_cast<std::size_t>(cell), b);
    for (int i = 0; i < width; ++i) {
      // Takes the top byte first, so the characters follow the printed digits whatever the
      // machine's byte order: 0x41424344 shows as "ABCD". Unprintable bytes keep their dot.
      const auto ch = static_cast<unsigned char>(v >> (8 * (width - 1 - i)));
      if (std::isprint(ch)) text[static_cast<std::size_t>(ascii_at + in_line * width + i)] = static_cast<char>(ch);
    }
    ++in_line;
    addr += static_cast<unsigned>(width);
    --values;
    if (in_line * width == 16) {
      if (!PrintLine(text)) return 0;
      ++lines;
      usleep(1);
      start_line(addr);
    }
    if (values == 0) {
      print_partial();
      return 0;
    }
    if (mnt_StopKey()) return 0;
    // Pauses only between full lines, when nothing partial is waiting to be printed.
    if (pause > 0 && lines >= pause && in_line == 0) {
      lines = 0;
      if (!Pause()) return 0;
    }
  }
}

int mnt_CmdMemWrite(CmdLine* line) {
  const MntWindow& reg = g_windows[0];
  const MntWindow& msp = g_windows[1];
  if (line->count < 3) {
    con_printf("\n\r Memory write, need more input!");
    con_printf("\n\r [usage] mw[.1/2/4] hex-addr hex-value");
    con_printf("\n\r  valid hex-addr range");
    con_printf("\n\r  internal registers : 0x%08" PRIx32 "--0x%08" PRIx32, reg.phys, reg.phys + reg.len - 1);
    if (msp.usable())
      con_printf("\n\r            msp area : 0x%08" PRIx32 "--0x%08" PRIx32, msp.phys, msp.phys + msp.len - 1);
    return 0;
  }
  const int width = Width(line->words[0]);
  if (width == 0) {
    con_printf("\n\r write align error! valid - 1, 2, or 4");
    return 0;
  }
  std::uint64_t addr = 0;
  const bool fits = ParseAddr(line->words[1], &addr);
  if (addr % static_cast<unsigned>(width) != 0) {
    con_printf("\n\r addresse alignment error!");
    return 0;
  }
  // The register window is tried first, then window 1. Window 2 is never a target.
  const MntWindow* w = !fits ? nullptr : reg.holds(addr) ? &reg : msp.holds(addr) ? &msp : nullptr;
  if (!w) {
    con_printf("\n\r invalid address input!");
    return 0;
  }
  const auto value = static_cast<std::uint32_t>(ParseNumber(line->words[2]));
  // The optional fourth word counts bytes: 64 at width 4 makes 16 writes of the same value, and 2
  // still makes one.
  const std::uint64_t writes =
      line->count > 3 ? std::max<std::uint64_t>(ParseNumber(line->words[3]) / static_cast<unsigned>(width), 1) : 1;
  const long page = sysconf(_SC_PAGESIZE);
  std::uint32_t old = 0, written = 0;
  const std::uint64_t first = addr;
  for (std::uint64_t i = 0; i < writes; ++i) {
    const std::uint64_t off = addr - w->phys;
    if (off + static_cast<unsigned>(width) > w->len) break;  // the end of the window
    // Each write is preceded by a read of the same place, so the command also reads every register
    // it changes.
    old = Load(w->base + off, width);
    written = width == 1 ? (value & 0xFF) : width == 2 ? (value & 0xFFFF) : value;
    Store(w->base + off, width, written);
    addr += static_cast<unsigned>(width);
    const std::uint64_t next = addr - w->phys;
    if (next % static_cast<unsigned long>(page) == 0 && next < w->len)
      msync(const_cast<std::uint8_t*>(w->base + next), static_cast<std::size_t>(page), MS_SYNC);
  }
  if (writes == 1) {
    char b[64];
    if (width == 1) std::snprintf(b, sizeof b, "0x%02X) ==> new(0x%02X)", old, written);
    else if (width == 2) std::snprintf(b, sizeof b, "0x%04X) ==> new(0x%04X)", old, written);
    else std::snprintf(b, sizeof b, "0x%08X) ==> new(0x%08X)", old, written);
    char addr_text[40];
    // Uses first, because addr has already moved past the written value.
    std::snprintf(addr_text, sizeof addr_text, " Addr(0x%08" PRIX32 ") : old(", static_cast<std::uint32_t>(first));
    con_printf("\n\r %s%s", addr_text, b);
  }
  return 0;
}
