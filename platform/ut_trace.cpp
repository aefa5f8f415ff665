#include "platform/ut_trace.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/console_channels.h"
#include "platform/ut_init.h"
#include "platform/ut_os.h"

std::atomic<std::uint8_t> UT_TraceLevels[UT_MOD_COUNT] = {6, 6, 6, 6, 6, 6};

namespace {

// Two bytes beyond the longest text that prints: the terminator, and one
// character to tell a 150-character text from a longer one.
constexpr std::size_t kTraceBuffer = 152;

// Formats into buf: the text's length, or -1 when it is too long to print.
int FormatTrace(char (&buf)[kTraceBuffer], const char* format, va_list ap) __attribute__((format(printf, 2, 0)));
int FormatTrace(char (&buf)[kTraceBuffer], const char* format, va_list ap) {
  const int n = std::vsnprintf(buf, sizeof buf, format, ap);
  return n >= 0 && n <= UT_TRACE_MAX_TEXT ? n : -1;
}

constexpr int kKeep = -1;  // the byte is left as it is
constexpr int kLevel = -2;  // the byte takes the level argument

struct Preset {
  std::array<int, UT_MOD_COUNT> bytes;
};

constexpr std::array<Preset, 7> kPresets = {{
    {{6, 6, 6, 6, kLevel, kKeep}},
    {{1, 6, 6, 6, kLevel, kKeep}},
    {{6, 3, 6, 6, kLevel, kKeep}},
    {{1, 1, 6, 6, kLevel, kKeep}},
    {{1, 1, 1, 6, kLevel, kKeep}},
    {{1, 6, 6, 1, kLevel, kKeep}},
    {{1, 1, 1, 1, kLevel, kKeep}},
}};
constexpr std::uint8_t kAppPreset = 7;

}  // namespace

int UT_Trace(int /*module*/, int /*level*/, const char* format, ...) {
  char buf[kTraceBuffer];
  va_list ap;
  va_start(ap, format);
  const int n = FormatTrace(buf, format, ap);
  va_end(ap);
  if (n < 0) return 0;
  // What con_printf("%s", buf) would queue (up to a NUL a %c put in),
  // without formatting the text a second time.
  return con_write(buf, static_cast<int>(std::strlen(buf)));
}

int UT_ErrorLog(int /*module*/, const char* format, ...) {
  char buf[kTraceBuffer];
  va_list ap;
  va_start(ap, format);
  const int n = FormatTrace(buf, format, ap);
  va_end(ap);
  if (n < 0) return 0;
  return std::printf("%s", buf);
}

namespace {
void ApplyPreset(std::uint8_t preset, std::uint8_t level) {
  if (preset == kAppPreset) {
    if (level == 1 || level == 6) UT_TraceLevels[UT_MOD_APP].store(level);
    return;
  }
  if (preset >= kPresets.size()) return;
  const auto& p = kPresets[preset];
  for (int m = 0; m < UT_MOD_COUNT; ++m) {
    const int v = p.bytes[static_cast<std::size_t>(m)];
    if (v == kKeep) continue;
    UT_TraceLevels[m].store(v == kLevel ? level : static_cast<std::uint8_t>(v));
  }
}
}  // namespace

void UT_SetDebugLevel(std::uint8_t preset, std::uint8_t level) {
  // Before UT_Init there is no log semaphore: the wait and the post log
  // their NULL-semaphore lines and the bytes are written anyway.
  UtSem* sem = UT_LogSem();
  UT_SemWait(sem, UT_WAIT_FOREVER);
  ApplyPreset(preset, level);
  UT_SemPost(sem);
}
