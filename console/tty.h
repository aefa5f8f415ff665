// Terminal lines: one set of byte operations over numbered lines (declared
// in part in the console's contract header):
//   0      the serial line, through the board layer
//   1      a second physical line, bound to nothing: no keys, text swallowed
//   2..6   virtual lines, each a record of callbacks registered at run time
//          (a remote maintenance TCP connection)
// Also the line reader, the console clock, and thin socket wrappers.
#pragma once

#include <sys/select.h>
#include <sys/socket.h>

#include <cstdint>

#include "console/cmd.h"
#include "console/console_services.h"

// Result of tty_putc for a refused line, and of the line-control calls.
inline constexpr int TTY_REFUSED = -51;
inline constexpr int TTY_VIRTUAL_COUNT = 5;

struct TtyLineOps;
using TtyGetcFn = int (*)(char* out, void* context);
using TtyPutcFn = int (*)(int byte, void* context);
using TtyReadFn = int (*)(char* buffer, int n, void* context);
using TtyWriteFn = int (*)(const char* data, int n, void* context, TtyLineOps* self);
using TtyPollFn = int (*)(void* context, TtyLineOps* self);
using TtyCloseFn = void (*)(void* context, TtyLineOps* self);

// One registered virtual line. A missing callback makes its operation
// behave as on an unregistered line.
struct TtyLineOps {
  TtyGetcFn getc;    // 1 a key in out, 0 none waiting, negative line lost
  TtyPutcFn putc;
  TtyReadFn read;    // bytes read
  TtyWriteFn write;  // bytes written or negative
  TtyPollFn poll;    // 1 input waiting, 0 none
  TtyCloseFn close;
  void* context;     // a private copy of the bytes given at registration
};

// Lets line 0 go (clean shutdown, tests): it is silent until opened again.
void tty_close_serial();

// By line number; see the console's contract header for getc and write.
// Writes the byte unless the line is disabled: 0; a virtual line: the
// callback's result; TTY_REFUSED for a refused or unregistered line.
int tty_putc(int line, int byte);
// Physical: 0 disabled, 1 a key waiting, -1 none; virtual: the callback's
// result; -1 refused.
int tty_poll(int line);
// The keys waiting, at most n: their count (0 when disabled or refused).
int tty_read(int line, char* buffer, int n);
// tty_getc, and a key read is written back to the line (CR followed by LF
// when crlf is set).
int tty_getc_echo(int line, char* out, int crlf);
// Formats into 2048 bytes (2047 characters kept) and writes the text: its
// length, 0 when nothing was written.
int tty_printf(int line, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Discards the keys waiting: 0.
int tty_flush_input(int line);

// Line control without behaviour on this board: 0 for lines 0 and 1,
// TTY_REFUSED for any other; tty_drain is 0 for every line.
int tty_set_speed(int line, int baud);
int tty_set_flow(int line, int on);
int tty_set_parity(int line, int parity);
int tty_set_stop_bits(int line, int bits);
int tty_set_data_bits(int line, int bits);
int tty_drain(int line);

// Virtual lines.
// The lowest free line 2..6, or -3 when all five are registered. It does
// not reserve the line.
int tty_alloc_virtual();
// Registers callbacks and a private copy of size bytes of context on line
// (2..6), over any record there: the record; nullptr for a refused line or
// no memory (nothing kept, the slot untouched).
TtyLineOps* tty_register_virtual(int line, TtyGetcFn getc, TtyPutcFn putc, TtyReadFn read, TtyWriteFn write,
                                 TtyPollFn poll, TtyCloseFn close, const void* context, int size);
// Calls the line's close callback, frees the record and clears the slot.
void tty_unregister_virtual(int line);
// Clears the slot without closing or freeing: 1 for a line 2..6, else 0.
int tty_clear_virtual(int line);

// The TCP callbacks; the context is the socket descriptor (an int).
int tcp_line_getc(char* out, void* context);
int tcp_line_putc(int byte, void* context);
int tcp_line_read(char* buffer, int n, void* context);
int tcp_line_write(const char* data, int n, void* context, TtyLineOps* self);
int tcp_line_poll(void* context, TtyLineOps* self);
void tcp_line_close(void* context, TtyLineOps* self);

// Results of tty_readline.
inline constexpr int TTY_READ_NO_WORD = -1;
inline constexpr int TTY_READ_LOST = -4;
inline constexpr int TTY_READ_IDLE = -5;
// Idle limit of tty_readline on a virtual line, in 10 ms units.
inline constexpr int TTY_READ_IDLE_UNITS = 6000;
// Reads one line straight from a terminal line into out, echoing ("*" for
// each non-blank key with mask), lower-casing with lower, and splits it:
// 0 a line was read; -1 1600 characters without a word; -4 the line was
// lost; -5 60 s without a key (not on line 0, which only ends with Enter).
// An LF or NUL right after the CR that ended the line before is dropped, so
// that CR LF ends one line.
int tty_readline(int line, int mask, int lower, CmdLine* out);

// The console clock: 10 ms units of a monotonic clock, 32-bit, wrapping.
int tty_ticks();
// True once more than limit units have passed since start (mod 2^32).
bool tty_timed_out(int start, int limit);
// Test seam: the clock's source; nullptr restores the monotonic clock.
using TtyTicksFn = int (*)();
void tty_set_ticks_source(TtyTicksFn fn);

// Joins two 32-bit words into one 64-bit value.
std::uint64_t tty_join64(std::uint32_t low, std::uint32_t high);

// Refuses what a Telnet client offers: every "IAC WILL x" read within polls
// quiet 1 ms polls is answered "IAC DONT x"; stray bytes are dropped.
void tty_refuse_telnet(int line, int polls);

// Socket wrappers; the system call's result unless said otherwise.
struct SockAddrHost {
  std::uint16_t family;
  std::uint16_t port;      // host order
  std::uint32_t address;   // host order
};
int sock_open_tcp();
// The descriptor, or -1.
int sock_bind(int fd, const SockAddrHost& addr);
int sock_listen(int fd, int backlog);
int sock_fcntl(int fd, int command, long argument);
int sock_accept(int fd, sockaddr* address, socklen_t* length);
int sock_close(int fd);
// select with a time-out of units x 10 ms.
int sock_select(int n, fd_set* rd, fd_set* wr, fd_set* er, int units);
// recv; -1 with EAGAIN becomes 0.
int sock_recv(int fd, void* buffer, int n, int flags);
// send; never raises a signal for a gone peer.
int sock_send(int fd, const void* data, int n, int flags);
// True while the socket has a peer that has not closed its side.
bool sock_alive(int fd);
int sock_recvfrom(int fd, void* buffer, int n, int flags);
int sock_sendto(int fd, const void* data, int n, int flags, const sockaddr* to);
int sock_getpeername(int fd, sockaddr* address, socklen_t* length);
// One datagram through the own-frame UDP sender on eth0.
int sock_sendto_raw(int fd, const void* data, int n, int flags, const sockaddr* to);
// Copies a 16-byte socket address: 16.
int sock_copy_addr(void* dst, const void* src);
int sock_set_keepalive(int fd, int on);
