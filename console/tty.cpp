/*
 * Lets the console read, write and poll a line by number, whether it is a physical line or a
 * virtual one such as a TCP connection. Physical lines go through g_phys, virtual ones through a
 * record of function pointers that tty_register_virtual installs; the tcp_line_* functions fit
 * that record. tty_readline builds on these calls to edit and split one command line, timed by
 * tty_ticks. tty_open_serial has to run before virtual lines are registered, since it empties
 * their table. The sock_* functions wrap the system's socket calls.
 */
#include "console/tty.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <span>

#include "board/board.h"
#include "platform/arp.h"
#include "platform/raw_udp.h"

namespace {

constexpr int kPrintBuffer = 2048;
constexpr int kEthIf = 0;

// A physical line. Reads are a peek into the look-ahead followed by a take
// of it, both under the recursive lock, so two readers never take the same
// key. Writes are not locked beyond keeping one text whole.
struct TtyLine {
  // Recursive because PhysGetc holds it while Peek and Take lock it again.
  std::recursive_mutex mu;
  std::shared_ptr<board::SerialLine> serial;  // line 0 only; line 1 has none
  std::atomic<bool> disabled{false};
  bool has_lookahead = false;
  char lookahead = 0;
};

TtyLine g_phys[2];
// Separate from TtyLine::mu, so a slow write does not keep readers waiting.
std::mutex g_serial_write_mu;

// The virtual lines' records; the lock guards only the search for a free
// line (registration and release belong to the monitor thread).
std::atomic<TtyLineOps*> g_virtual[TTY_VIRTUAL_COUNT];
std::mutex g_virtual_mu;

// Lines whose last tty_readline ended on a CR: an LF or NUL right after it
// belongs to the same Enter.
std::atomic<bool> g_after_cr[TTY_LINE_COUNT];

// Null selects the monotonic clock.
std::atomic<TtyTicksFn> g_ticks_source{nullptr};

bool Physical(int line) { return line == TTY_LINE_SERIAL || line == TTY_LINE_SECOND; }

// Null for a number outside the virtual range as well as for a free line, so callers need only one
// check.
TtyLineOps* Virtual(int line) {
  if (line < TTY_LINE_VIRTUAL_FIRST || line > TTY_LINE_VIRTUAL_LAST) return nullptr;
  return g_virtual[line - TTY_LINE_VIRTUAL_FIRST].load();
}

// Hands out a shared reference, so a write under way keeps the device alive even if
// tty_close_serial drops it meanwhile.
std::shared_ptr<board::SerialLine> Serial(TtyLine& l) {
  std::lock_guard lk(l.mu);
  return l.serial;
}

// Peek: true when a key waits in the look-ahead (read into it now if not).
bool Peek(TtyLine& l) {
  std::lock_guard lk(l.mu);
  if (l.has_lookahead) return true;
  if (!l.serial) return false;
  char c = 0;
  // A read error and an empty line look the same from here on: no key.
  if (l.serial->ReadByte(&c) != 1) return false;
  l.lookahead = c;
  l.has_lookahead = true;
  return true;
}

// Take after a successful peek.
bool Take(TtyLine& l, char* out) {
  std::lock_guard lk(l.mu);
  if (!l.has_lookahead) return false;
  *out = l.lookahead;
  l.has_lookahead = false;
  return true;
}

// Holds the lock over both steps; otherwise another reader could take the key between the peek and
// the take.
int PhysGetc(TtyLine& l, char* out) {
  std::lock_guard lk(l.mu);
  if (!Peek(l)) return -1;
  return Take(l, out) ? 1 : -1;
}

// Write errors on a physical line are ignored.
void PhysWrite(TtyLine& l, const char* data, int n) {
  const auto s = Serial(l);
  if (!s || n <= 0) return;
  std::lock_guard lk(g_serial_write_mu);
  s->Write(std::span<const char>(data, static_cast<std::size_t>(n)));
}

// A TCP line's context starts with its descriptor as an int, so it must be registered with at
// least that size. Without a context the result is -1, which the socket calls reject.
int Ctx(void* context) {
  int fd = -1;
  if (context) std::memcpy(&fd, context, sizeof fd);
  return fd;
}

int MonotonicTicks() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Counts 10 ms units: 12 s and 340000000 ns give 1200 + 34 = 1234. The unsigned sum may wrap,
  // which tty_timed_out allows for.
  const std::uint32_t t = static_cast<std::uint32_t>(ts.tv_sec) * 100u + static_cast<std::uint32_t>(ts.tv_nsec / 10000000);
  return static_cast<int>(t);
}

// One key for tty_readline, with the CR LF rule.
int ReadlineGetc(int line, char* out) {
  for (;;) {
    const int r = tty_getc(line, out);
    if (r != 1) return r;
    // The exchange clears the mark on whatever key comes next, so at most one byte is skipped: CR
    // LF is one Enter, CR LF LF is two.
    if (g_after_cr[line].exchange(false) && (*out == '\n' || *out == '\0')) continue;
    return r;
  }
}

}  // namespace

// ------------------------------------------------------------ serial line

int tty_open_serial() {
  // The device is opened and configured before the lock is taken; readers see it only when it is
  // ready.
  std::shared_ptr<board::SerialLine> s(board::Get().OpenSerial());
  if (s) s->Configure(board::SerialSettings{});
  {
    std::lock_guard lk(g_phys[0].mu);
    g_phys[0].serial = std::move(s);
    // A key peeked from the previous device must not show up as input from the new one.
    g_phys[0].has_lookahead = false;
  }
  g_phys[0].disabled.store(false);
  g_phys[1].disabled.store(false);
  {
    std::lock_guard lk(g_virtual_mu);
    for (auto& v : g_virtual) v.store(nullptr);
  }
  // Any line's CR from before the reopening no longer swallows a first LF.
  for (auto& f : g_after_cr) f.store(false);
  return Serial(g_phys[0]) ? 0 : -1;
}

// Later reads find no key and later writes are dropped, as both check for a missing device.
void tty_close_serial() {
  std::lock_guard lk(g_phys[0].mu);
  g_phys[0].serial.reset();
  g_phys[0].has_lookahead = false;
}

// Only sets a flag that the calls by line number test; the device stays open and a key in the
// look-ahead is kept. Virtual lines are ignored.
void tty_set_enabled(int line, int enable) {
  if (!Physical(line)) return;
  g_phys[line].disabled.store(enable == 0);
}

int tty_serial_getc(char* out) {
  if (!out) return -1;
  return PhysGetc(g_phys[0], out);
}

int tty_serial_putc(int byte) {
  const char c = static_cast<char>(byte);
  PhysWrite(g_phys[0], &c, 1);
  return 0;
}

// ------------------------------------------------------------ by line

int tty_getc(int line, char* out) {
  // A physical line gives 1 for a key and -1 for none. A TCP line tells the two failures apart: 0
  // for no key yet, -1 for an error.
  if (!out) return -1;
  if (Physical(line)) {
    if (g_phys[line].disabled.load()) return -1;
    return PhysGetc(g_phys[line], out);
  }
  TtyLineOps* v = Virtual(line);
  if (!v || !v->getc) return -1;
  return v->getc(out, v->context);
}

int tty_putc(int line, int byte) {
  if (Physical(line)) {
    // Output to a disabled line is dropped but still reported as done, so callers do not retry.
    if (!g_phys[line].disabled.load()) {
      const char c = static_cast<char>(byte);
      PhysWrite(g_phys[line], &c, 1);
    }
    return 0;
  }
  TtyLineOps* v = Virtual(line);
  if (!v || !v->putc) return TTY_REFUSED;
  return v->putc(byte, v->context);
}

int tty_write(int line, const char* data, int len) {
  if (Physical(line)) {
    if (!data || len <= 0) return 0;
    if (!g_phys[line].disabled.load()) PhysWrite(g_phys[line], data, len);
    // The full length is returned even when the line is disabled or has no device.
    return len;
  }
  TtyLineOps* v = Virtual(line);
  if (!v || !v->write || !data || len <= 0) return 0;
  return v->write(data, len, v->context, v);
}

int tty_poll(int line) {
  if (Physical(line)) {
    if (g_phys[line].disabled.load()) return 0;
    // The key stays in the look-ahead for the next read. A disabled line answers 0, an enabled one
    // without a key -1.
    return Peek(g_phys[line]) ? 1 : -1;
  }
  TtyLineOps* v = Virtual(line);
  if (!v || !v->poll) return -1;
  return v->poll(v->context, v);
}

int tty_read(int line, char* buffer, int n) {
  if (!buffer || n <= 0) return 0;
  if (Physical(line)) {
    TtyLine& l = g_phys[line];
    if (l.disabled.load()) return 0;
    // Stops at the first moment without a key, so it does not wait for n bytes; the buffer gets no
    // closing NUL.
    int k = 0;
    while (k < n && PhysGetc(l, &buffer[k]) == 1) ++k;
    return k;
  }
  TtyLineOps* v = Virtual(line);
  if (!v || !v->read) return 0;
  return v->read(buffer, n, v->context);
}

int tty_getc_echo(int line, char* out, int crlf) {
  if (!out) return -1;
  const int r = tty_getc(line, out);
  if (r != 1) return r;
  tty_putc(line, static_cast<unsigned char>(*out));
  // Only the echo gains the LF; the caller still receives the CR alone.
  if (crlf && *out == '\r') tty_putc(line, '\n');
  return r;
}

int tty_printf(int line, const char* format, ...) {
  char buf[kPrintBuffer];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n <= 0) return 0;
  // vsnprintf returns the length the whole text would have had: for 3000 characters, 2047 are in
  // the buffer and only those may be sent.
  n = std::min(n, kPrintBuffer - 1);
  if (Physical(line)) {
    if (g_phys[line].disabled.load()) return 0;
    PhysWrite(g_phys[line], buf, n);
    return n;
  }
  TtyLineOps* v = Virtual(line);
  if (!v) return 0;
  if (v->write) return v->write(buf, n, v->context, v);
  if (!v->putc) return 0;
  // Without a write function the text goes out byte by byte; refusals are not counted, so n comes
  // back regardless.
  for (int i = 0; i < n; ++i) v->putc(static_cast<unsigned char>(buf[i]), v->context);
  return n;
}

// Reads until a call gives no key, so bytes that keep arriving are discarded too.
int tty_flush_input(int line) {
  char c = 0;
  if (Physical(line)) {
    if (g_phys[line].disabled.load()) return 0;
    while (PhysGetc(g_phys[line], &c) == 1) {
    }
    return 0;
  }
  TtyLineOps* v = Virtual(line);
  if (v && v->getc)
    while (v->getc(&c, v->context) == 1) {
    }
  return 0;
}

namespace {
// Physical lines accept a setting without applying it, since the value is not passed on; virtual
// lines have no such settings and refuse.
int LineControl(int line) { return Physical(line) ? 0 : TTY_REFUSED; }
}  // namespace

int tty_set_speed(int line, int) { return LineControl(line); }
int tty_set_flow(int line, int) { return LineControl(line); }
int tty_set_parity(int line, int) { return LineControl(line); }
int tty_set_stop_bits(int line, int) { return LineControl(line); }
int tty_set_data_bits(int line, int) { return LineControl(line); }
int tty_drain(int) { return 0; }

// ------------------------------------------------------------ virtual lines

int tty_alloc_virtual() {
  // Finds a free number but does not reserve it: until tty_register_virtual fills the slot, a
  // second call returns the same line. With no slot free the result is -3.
  std::lock_guard lk(g_virtual_mu);
  for (int i = 0; i < TTY_VIRTUAL_COUNT; ++i)
    if (!g_virtual[i].load()) return TTY_LINE_VIRTUAL_FIRST + i;
  return -3;
}

TtyLineOps* tty_register_virtual(int line, TtyGetcFn getc, TtyPutcFn putc, TtyReadFn read, TtyWriteFn write,
                                 TtyPollFn poll, TtyCloseFn close, const void* context, int size) {
  if (line < TTY_LINE_VIRTUAL_FIRST || line > TTY_LINE_VIRTUAL_LAST || size < 0) return nullptr;
  auto* ops = new (std::nothrow) TtyLineOps{getc, putc, read, write, poll, close, nullptr};
  if (!ops) return nullptr;
  // The record owns a private copy of the context, so the caller's may go away. At least one byte
  // is asked for, because malloc(0) may return null and would pass for a failure.
  ops->context = std::malloc(static_cast<std::size_t>(size > 0 ? size : 1));
  if (!ops->context) {
    delete ops;
    return nullptr;
  }
  if (context && size > 0) std::memcpy(ops->context, context, static_cast<std::size_t>(size));
  // Stored last: other threads can use the record from this moment, so it must be complete.
  g_virtual[line - TTY_LINE_VIRTUAL_FIRST].store(ops);
  g_after_cr[line].store(false);
  return ops;
}

void tty_unregister_virtual(int line) {
  if (line < TTY_LINE_VIRTUAL_FIRST || line > TTY_LINE_VIRTUAL_LAST) return;
  // The slot is emptied first, so new lookups no longer find the line. close then runs while the
  // context still exists, as tcp_line_close reads the descriptor from it.
  TtyLineOps* ops = g_virtual[line - TTY_LINE_VIRTUAL_FIRST].exchange(nullptr);
  if (!ops) return;
  if (ops->close) ops->close(ops->context, ops);
  std::free(ops->context);
  delete ops;
}

int tty_clear_virtual(int line) {
  if (line < TTY_LINE_VIRTUAL_FIRST || line > TTY_LINE_VIRTUAL_LAST) return 0;
  // Only empties the slot: unlike tty_unregister_virtual it neither calls close nor frees the
  // record.
  g_virtual[line - TTY_LINE_VIRTUAL_FIRST].store(nullptr);
  return 1;
}

// ------------------------------------------------------------ TCP lines

int tcp_line_getc(char* out, void* context) {
  const ssize_t n = ::recv(Ctx(context), out, 1, MSG_DONTWAIT);
  if (n == 1) return 1;
  // A peer that closed reads as nothing waiting; sock_alive tells it.
  if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  return -1;
}

int tcp_line_putc(int byte, void* context) {
  const char c = static_cast<char>(byte);
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
  // could end the process.
  return static_cast<int>(::send(Ctx(context), &c, 1, MSG_DONTWAIT | MSG_NOSIGNAL));
}

int tcp_line_read(char* buffer, int n, void* context) {
  return sock_recv(Ctx(context), buffer, n, MSG_DONTWAIT);
}

int tcp_line_write(const char* data, int n, void* context, TtyLineOps*) {
  return sock_send(Ctx(context), data, n, 0);
}

int tcp_line_poll(void* context, TtyLineOps*) {
  const int fd = Ctx(context);
  // FD_SET is only defined below FD_SETSIZE; a larger descriptor would write outside the set.
  if (fd < 0 || fd >= FD_SETSIZE) return 0;
  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(fd, &rd);
  timeval tv{0, 0};
  // The zero timeout makes this a pure check. A closed peer also counts as readable, so 1 can be
  // followed by a tcp_line_getc that returns 0.
  return ::select(fd + 1, &rd, nullptr, nullptr, &tv) > 0 ? 1 : 0;
}

void tcp_line_close(void* context, TtyLineOps*) {
  const int fd = Ctx(context);
  if (fd >= 0) ::close(fd);
}

// ------------------------------------------------------------ line reader

int tty_readline(int line, int mask, int lower, CmdLine* out) {
  if (!out) return TTY_READ_NO_WORD;
  for (auto& w : out->words) w = nullptr;
  out->count = 0;
  out->copy[0] = '\0';
  out->len = 0;
  int pos = 0;
  // Restarted by each key, so the limit is on silence between keys and not on the time for the
  // whole line.
  int idle = tty_ticks();
  const auto finish = [&] {
    out->line[pos] = '\0';
    return cmd_tokenize(out);
  };
  for (;;) {
    char c = 0;
    const int r = ReadlineGetc(line, &c);
    if (r == 1) {
      idle = tty_ticks();
      if (c == '\r' || c == '\n') {
        // The word count is ignored here: an empty line is a valid result and also returns 0.
        finish();
        g_after_cr[line].store(c == '\r');
        tty_putc(line, '\n');
        tty_putc(line, '\r');
        return 0;
      }
      if (c == '\b') {
        if (pos > 0) {
          // Moves back, blanks the character and moves back again; at the start of the line
          // nothing is sent, so the prompt stays intact.
          out->line[--pos] = '\0';
          tty_write(line, "\b \b", 3);
        }
        continue;
      }
      // Echoed before lowering, so the operator sees the case typed while the buffer gets lower
      // case. Spaces stay visible under the mask.
      tty_putc(line, mask && c != ' ' ? '*' : static_cast<unsigned char>(c));
      if (lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out->line[pos++] = c;
      // A full buffer ends the line without an Enter and without echoing a line break; if it
      // splits into no words the result is TTY_READ_NO_WORD.
      if (pos >= CMD_LINE_MAX) return finish() > 0 ? 0 : TTY_READ_NO_WORD;
      continue;
    }
    // On the serial line -1 merely means no key, so it waits without limit. Elsewhere a negative
    // result is taken as a lost line.
    if (line != TTY_LINE_SERIAL) {
      if (r < 0) return TTY_READ_LOST;
      if (tty_timed_out(idle, TTY_READ_IDLE_UNITS)) return TTY_READ_IDLE;
    }
    sleep_ms(1);
  }
}

// ------------------------------------------------------------ clock

int tty_ticks() {
  const TtyTicksFn fn = g_ticks_source.load(std::memory_order_acquire);
  return fn ? fn() : MonotonicTicks();
}

bool tty_timed_out(int start, int limit) {
  // Unsigned subtraction survives a wrap of the counter: from 0xFFFFFFFA to 4 is 10 units. The
  // limit itself has not yet timed out: 6000 needs 6001.
  const std::uint32_t gone = static_cast<std::uint32_t>(tty_ticks()) - static_cast<std::uint32_t>(start);
  return gone > static_cast<std::uint32_t>(limit);
}

void tty_set_ticks_source(TtyTicksFn fn) { g_ticks_source.store(fn, std::memory_order_release); }

std::uint64_t tty_join64(std::uint32_t low, std::uint32_t high) {
  return static_cast<std::uint64_t>(high) << 32 | low;
}

int sleep_ms(int ms) {
  if (ms <= 0) return 0;
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  // A signal cuts nanosleep short and leaves the remaining time in ts, so the loop sleeps only the
  // rest.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
  return 0;
}

// ------------------------------------------------------------ Telnet

void tty_refuse_telnet(int line, int polls) {
  constexpr unsigned char kIac = 255, kWill = 251, kDont = 254;
  sleep_ms(30);
  int countdown = polls;
  unsigned char seq[3];
  int have = 0;
  while (countdown > 0) {
    sleep_ms(1);
    --countdown;
    char c = 0;
    if (tty_getc(line, &c) != 1) continue;
    const auto b = static_cast<unsigned char>(c);
    // Bytes outside a sequence are consumed and lost, and do not restart the countdown.
    if (have == 0 && b != kIac) continue;  // a stray byte
    countdown = polls;
    seq[have++] = b;
    if (have == 3) {
      // Answers an offer with a refusal of the same option: 255 251 1 is sent back as 255 254 1.
      // Other three-byte commands are swallowed unanswered.
      if (seq[1] == kWill) {
        seq[1] = kDont;
        tty_write(line, reinterpret_cast<const char*>(seq), 3);
        sleep_ms(5);
      }
      have = 0;
    }
  }
}

// ------------------------------------------------------------ sockets

int sock_open_tcp() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// Takes address and port in host byte order. Success returns the descriptor itself, not 0.
int sock_bind(int fd, const SockAddrHost& a) {
  sockaddr_in in{};
  in.sin_family = a.family;
  in.sin_port = htons(a.port);
  in.sin_addr.s_addr = htonl(a.address);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&in), sizeof in) == 0 ? fd : -1;
}

int sock_listen(int fd, int backlog) { return ::listen(fd, backlog); }
int sock_fcntl(int fd, int command, long argument) { return ::fcntl(fd, command, argument); }
int sock_accept(int fd, sockaddr* address, socklen_t* length) { return ::accept4(fd, address, length, SOCK_CLOEXEC); }
int sock_close(int fd) { return ::close(fd); }

int sock_select(int n, fd_set* rd, fd_set* wr, fd_set* er, int units) {
  // Units are 10 ms: 150 gives 1500000 us, split into 1 s and 500000 us because the microsecond
  // field must stay below one second.
  const long us = static_cast<long>(units) * 10000L;
  timeval tv{us / 1000000L, us % 1000000L};
  return ::select(n, rd, wr, er, &tv);
}

int sock_recv(int fd, void* buffer, int n, int flags) {
  const ssize_t r = ::recv(fd, buffer, static_cast<std::size_t>(n > 0 ? n : 0), flags);
  // Nothing waiting becomes 0, the same value as a closed peer; sock_alive can tell them apart.
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  return static_cast<int>(r);
}

int sock_send(int fd, const void* data, int n, int flags) {
  return static_cast<int>(::send(fd, data, static_cast<std::size_t>(n > 0 ? n : 0), flags | MSG_NOSIGNAL));
}

bool sock_alive(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  // The board's kernel answers a status query for a closed peer; here a
  // peek tells: end of stream with nothing left to read.
  char c;
  // The peek leaves the byte for the next read. Unread data counts as alive even if the peer has
  // closed; only an empty, ended stream gives 0.
  const ssize_t r = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (r == 0) return false;
  if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
  return true;
}

int sock_recvfrom(int fd, void* buffer, int n, int flags) {
  return static_cast<int>(::recvfrom(fd, buffer, static_cast<std::size_t>(n > 0 ? n : 0), flags, nullptr, nullptr));
}

// The address length is fixed, so the caller must pass an IPv4 sockaddr_in.
int sock_sendto(int fd, const void* data, int n, int flags, const sockaddr* to) {
  return static_cast<int>(
      ::sendto(fd, data, static_cast<std::size_t>(n > 0 ? n : 0), flags | MSG_NOSIGNAL, to, sizeof(sockaddr_in)));
}

int sock_getpeername(int fd, sockaddr* address, socklen_t* length) { return ::getpeername(fd, address, length); }

int sock_sendto_raw(int fd, const void* data, int n, int flags, const sockaddr* to) {
  if (!to || n < 0) return -1;
  sockaddr_in dest{};
  std::memcpy(&dest, to, sizeof dest);
  std::uint8_t mac[6];
  // The frame needs the destination's hardware address first; if that cannot be resolved, nothing
  // is sent.
  if (arp_resolve(kEthIf, &dest, mac, kArpSend | kArpWait, 1000) != 0) return -1;
  return raw_udp_sendto(fd, kEthIf, data, static_cast<std::uint32_t>(n), flags, &dest, sizeof dest, mac);
}

int sock_copy_addr(void* dst, const void* src) {
  // Both sides must have 16 bytes, the size of a sockaddr_in.
  std::memcpy(dst, src, 16);
  return 16;
}

int sock_set_keepalive(int fd, int on) {
  const int v = on ? 1 : 0;
  return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v);
}
