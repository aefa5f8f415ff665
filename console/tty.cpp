#include "console/tty.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <span>

#include "board/board.h"

namespace {

// Line 0 is swapped only by tty_open_serial; users take a reference under
// the lock and do the (non-blocking) I/O without it.
std::mutex g_serial_mu;
std::shared_ptr<board::SerialLine> g_serial;
// Keeps a text whole against single bytes of the power-supply monitor.
std::mutex g_serial_write_mu;

std::atomic<bool> g_disabled[2] = {false, false};

std::shared_ptr<board::SerialLine> Serial() {
  std::lock_guard lk(g_serial_mu);
  return g_serial;
}

int SerialGetc(char* out) {
  const auto s = Serial();
  if (!s) return -1;
  return s->ReadByte(out) == 1 ? 1 : -1;
}

long SerialWrite(const char* data, int len) {
  const auto s = Serial();
  if (!s) return -1;
  std::lock_guard lk(g_serial_write_mu);
  return s->Write(std::span<const char>(data, static_cast<std::size_t>(len)));
}

bool ValidLine(int line) { return line >= 0 && line < TTY_LINE_COUNT; }

}  // namespace

int tty_open_serial() {
  std::shared_ptr<board::SerialLine> s(board::Get().OpenSerial());
  {
    std::lock_guard lk(g_serial_mu);
    g_serial = std::move(s);
  }
  g_disabled[0].store(false);
  g_disabled[1].store(false);
  return Serial() ? 0 : -1;
}

void tty_close_serial() {
  std::lock_guard lk(g_serial_mu);
  g_serial.reset();
}

void tty_set_enabled(int line, int enable) {
  if (line != 0 && line != 1) return;
  g_disabled[line].store(enable == 0);
}

int tty_getc(int line, char* out) {
  if (!ValidLine(line) || !out) return -1;
  if (line == TTY_LINE_SERIAL) {
    if (g_disabled[0].load()) return -1;
    return SerialGetc(out);
  }
  // PLACEHOLDER, completed in console/: the second physical line and the
  // virtual (TCP) lines are not carried yet; they yield no keys.
  return -1;
}

int tty_write(int line, const char* data, int len) {
  if (!ValidLine(line)) return 0;
  if (!data || len <= 0) return 0;
  if (line == TTY_LINE_SERIAL) {
    if (g_disabled[0].load()) return len;
    const long n = SerialWrite(data, len);
    return n < 0 ? -1 : static_cast<int>(n);
  }
  // PLACEHOLDER, completed in console/: the second physical line and the
  // virtual (TCP) lines are not carried yet; they swallow the text.
  return len;
}

int tty_serial_getc(char* out) {
  if (!out) return -1;
  return SerialGetc(out);
}

int tty_serial_putc(int byte) {
  const char c = static_cast<char>(byte);
  SerialWrite(&c, 1);
  return 0;
}

int sleep_ms(int ms) {
  if (ms <= 0) return 0;
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
  return 0;
}
