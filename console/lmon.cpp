/*
 * Runs the maintenance console over a TCP connection. A monitor thread accepts the connection,
 * gives it a virtual tty line and starts a login thread, which asks for a word and posts its
 * result to a message queue. The monitor reads the result in a later pass; on success it moves the
 * console channels to that line and starts a second login thread, the watcher, on the serial line,
 * where a halting word ends the remote session. While the monitor runs, it alone changes the
 * connection count, the listener and the watcher, so these have no lock. Login threads are told to
 * stop through an atomic flag in their slot and are joined before the slot is freed.
 */
#include "console/lmon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "board/ipc.h"
#include "console/maint.h"
#include "console/tty.h"
#include "platform/board_info.h"
#include "platform/console_channels.h"
#include "platform/secret.h"
#include "platform/thread_registry.h"

// "kzubfoy" and "tgavwexplomd", the remote words a board has before others
// are set.
const char* const kLmonTcpWordForms[2] = {
    "$pbkdf2-sha256$10000$bbdR/dQ9eJ5uThIPepdCdw$jQiJ3bfHC4nRELSEfHtMK7rLGp9obrCV53Ka+3uncNE",
    "$pbkdf2-sha256$10000$pIUUXK9LhJe9S+H7CFgEUQ$i2EBxG1UF6AJwwX6qt9xS9AtKUwatb3xvLsagcjvHpw",
};
// "xqvud" and "blimzarkfe", the halting words.
const char* const kLmonSvcWordForms[2] = {
    "$pbkdf2-sha256$10000$ig0FzX+fgozyJ1uXsNWbtA$56a81Xl8TDfrRU+E2AvRiWrlFeW/Fb5PCieDEDdyfsQ",
    "$pbkdf2-sha256$10000$NbZ0e8batRNmlbg8ZaDP2w$cxM6CWk8pch4FiITCSk2cA9CO3JEvUGZWC05OqJKue8",
};

LmonSession g_LmonSessions[LMON_SLOTS];

namespace {

constexpr std::size_t kMonitorStack = 0x8000;
// 0x4000 is 16 KiB; with a sanitizer, whose instrumented frames need more room, the factor makes
// it 128 KiB.
constexpr std::size_t kLineStack = 0x4000;
constexpr std::size_t kFallbackStack = 256 * 1024;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kStackFactor = 8;
#else
constexpr std::size_t kStackFactor = 1;
#endif
// Passes between two attempts to set up a listener that did not come up.
constexpr int kListenRetryPasses = 1000;

constexpr const char* kPortOverflow = "\n\r\a\a\aSorry! Port overflow error. Bye...";
constexpr const char* kLineAlloc = "\n\r\a\a\aSorry! Line allocation error. Bye...";
constexpr const char* kAccepted = "\n\r\a\a\aOK! You are accepted!\n\r";
constexpr const char* kNotPermitted = "\n\r\a\a\aSorry! You are not permitted. Bye...";
constexpr const char* kRemoteMode = "\n\r\a\a\a### The maintenance console was changed to remote tcp mode!\n\t";
constexpr const char* kInterrupt = "\n\r\a\a\aEnter password to interrupt the remote tcp maintenance...";
constexpr const char* kHalted = "\n\r\a\a\aOK! TCP maintenance has been halted!\n\r";
constexpr const char* kWarning = "\n\r\a\a\a!!! WARNNING !!!!\n\r       Supervisor console want to connect! Bye...";

// System V messages start with a long type, and the size passed to msgsnd and msgrcv counts only
// the text after it, here up to 4 bytes.
struct QueueMsg {
  long mtype;
  char text[4];
};

std::mutex g_lmon_mu;  // start and stop
bool g_running = false;
pthread_t g_thread;
std::atomic<bool> g_stop{false};
std::atomic<int> g_started{0};

int g_result_q = -1;
int g_second_q = -1;
long g_result_type = 1;
long g_second_type = 1;

int g_listener = -1;
// Connections accepted and not yet closed. LMON_Accept turns callers away while it is above 0, so
// a path that gives up a connection must count it down exactly once, or no further one gets in.
int g_count = 0;
// The slot of the serial line's login thread; null unless a connection has logged in. It takes up
// a place in g_LmonSessions, so loops over the slots have to leave it out.
LmonSession* g_watcher = nullptr;

struct Refused {
  std::uint32_t source;
  int since;  // console clock
  bool used;
};
Refused g_refused[LMON_REFUSED_SOURCES];
int g_refused_next = 0;

// Lines whose last line read ended on a CR.
std::atomic<bool> g_after_cr[TTY_LINE_COUNT];

// pthread_attr_setstacksize refuses sizes below PTHREAD_STACK_MIN, hence the max. pthread_create
// can still answer EINVAL when the stack is too small for what the C library puts on it,
// thread-local data for instance; a second try then uses at least 256 KiB.
int CreateThread(pthread_t* t, void* (*entry)(void*), void* arg, std::size_t stack) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::max<std::size_t>(stack * kStackFactor, PTHREAD_STACK_MIN));
  int r = pthread_create(t, &attr, entry, arg);
  if (r == EINVAL) {
    pthread_attr_setstacksize(&attr, std::max<std::size_t>(stack * kStackFactor, kFallbackStack));
    r = pthread_create(t, &attr, entry, arg);
  }
  pthread_attr_destroy(&attr);
  return r;
}

int MakeQueue(long* type) {
  // Through the board layer: the key offset applies, and a board restart
  // removes the queue with the others.
  const int q = board::MsgQueueCreate(ipc_alloc_key(), 0600);
  *type = ipc_alloc_msgtype();
  if (q < 0) return -1;
  // IPC_SET writes the owner and the mode along with the byte limit, so the current values are
  // read first and only the limit is changed. If either call fails, the queue is used with the
  // limit it has.
  msqid_ds ds{};
  if (msgctl(q, IPC_STAT, &ds) == 0) {
    ds.msg_qbytes = LMON_QUEUE_BYTES;
    msgctl(q, IPC_SET, &ds);
  }
  return q;
}

void Write(int line, const char* text) { tty_write(line, text, static_cast<int>(std::strlen(text))); }

bool Post(std::uint32_t value, const std::atomic<bool>& stop) {
  QueueMsg m{g_result_type, {}};
  std::memcpy(m.text, &value, sizeof value);
  // The queue holds six results; a full one drains at the next pass.
  while (msgsnd(g_result_q, &m, sizeof m.text, IPC_NOWAIT) != 0) {
    if (errno != EAGAIN && errno != EINTR) return false;
    // Needed for shutdown: the monitor sets stop and then joins this thread, and while it waits it
    // cannot drain the queue. Without this test a full queue would leave both waiting for ever.
    if (stop.load()) return false;
    sleep_ms(1);
  }
  return true;
}

void WipeLine(CmdLine* line) {
  // The buffers have held typed words. OPENSSL_cleanse is used because a compiler may drop a plain
  // memset on memory that is not read again.
  OPENSSL_cleanse(line->line, sizeof line->line);
  OPENSSL_cleanse(line->copy, sizeof line->copy);
  line->count = 0;
  line->len = 0;
}

int SetUpListener() {
  const int fd = sock_open_tcp();
  if (fd < 0) return -1;
  const int on = 1;
  // Lets the port be bound again after a restart while old connections are still in TIME_WAIT. The
  // listener is made non-blocking below because the monitor polls it in each pass and must go on
  // to pump the channels.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (sock_bind(fd, SockAddrHost{AF_INET, LMON_PORT, INADDR_ANY}) < 0 || sock_listen(fd, LMON_BACKLOG) != 0 ||
      sock_fcntl(fd, F_SETFL, sock_fcntl(fd, F_GETFL, 0) | O_NONBLOCK) != 0) {
    sock_close(fd);
    return -1;
  }
  return fd;
}

// The watcher's slot is given up: its thread stopped and joined.
void DropWatcher(LmonSession** watcher) {
  if (!*watcher) return;
  // Stopped first and freed second: the thread reads the stop flag in its slot until it has been
  // joined.
  LMON_StopLineTask(*watcher);
  LMON_FreeSession(*watcher);
  *watcher = nullptr;
}

// Before a connection's socket closes: what was sent goes out before the
// FIN, and keys left unread (the LF of a CR LF) are taken, since a close
// with unread input resets the connection and the peer may lose the last
// text ("Sorry!", the warning).
void Finish(const LmonSession* s) {
  if (s->socket < 0 || s->line < TTY_LINE_VIRTUAL_FIRST) return;
  ::shutdown(s->socket, SHUT_WR);
  char buf[256];
  // At most 64 x 256 = 16384 bytes are taken, so a peer that keeps sending cannot hold up the
  // monitor.
  for (int i = 0; i < 64 && ::recv(s->socket, buf, sizeof buf, MSG_DONTWAIT) > 0; ++i) {
  }
}

// Releases a connection's line after its login thread ended on its own.
void ReleaseLine(LmonSession* s) {
  // The join comes first because the login thread may still be using the line that is closed
  // below.
  LMON_StopLineTask(s);
  Finish(s);
  if (s->line >= TTY_LINE_VIRTUAL_FIRST) LMON_CloseTcpLine(s->line);
  s->line = -1;
  // It must be -2 and not -1: LMON_CheckSessions skips -1, which marks a slot without a
  // connection, and would then neither free this slot nor lower the count.
  s->socket = -2;  // gone; the next pass closes the slot
  if (s->out_channel >= 0) chan_out_set_line(s->out_channel, TTY_LINE_SERIAL);
  if (s->in_channel >= 0) chan_in_set_line(s->in_channel, TTY_LINE_SERIAL);
}

void Accepted(LmonSession* s, LmonSession** watcher) {
  // The serial session's other channels were muted for it; the console
  // now goes to the connection's line, which ends a session bound to the
  // serial line (the remote operator meets the console login).
  chan_out_unmute_line(TTY_LINE_SERIAL, 0);
  s->out_channel = 0;
  chan_out_set_line_all(s->line);
  s->in_channel = 0;
  chan_in_set_line(0, s->line);
  // The LF of a CR LF that ended the password belongs to that Enter.
  if (g_after_cr[s->line].load()) cmd_note_cr(0);
  DropWatcher(watcher);
  LmonSession* w = LMON_AllocSession();
  // Without a free slot or a thread the remote session still goes on, but nothing on the serial
  // line can halt it.
  if (!w) return;
  // The -1 does two things: TcpLine_Task takes its serial branch, and LMON_CheckSessions does not
  // mistake the slot for a lost connection.
  w->socket = -1;
  w->line = TTY_LINE_SERIAL;
  if (LMON_StartLineTask(w) != 0) {
    LMON_FreeSession(w);
    return;
  }
  *watcher = w;
}

void Halted(int* count, LmonSession** watcher) {
  LmonSession* conn = nullptr;
  // The halting result carries no connection's socket, so the session to end is the one whose line
  // now has output channel 0. If that is the serial line, only the watcher goes.
  const int line = chan_out_get_line(0);
  for (auto& s : g_LmonSessions)
    if (s.state >= 0 && &s != *watcher && s.line == line && line >= TTY_LINE_VIRTUAL_FIRST) conn = &s;
  // Written while the line is still open; LMON_CloseSession then lets the text go out before the
  // socket closes.
  if (conn) Write(conn->line, kWarning);
  DropWatcher(watcher);
  if (conn) {
    LMON_CloseSession(conn);
    --*count;
  }
}

void Pass() {
  std::uint32_t source = 0;
  const int fd = g_listener >= 0 ? LMON_Accept(g_listener, &g_count, &source) : -1;
  if (fd >= 0) {
    LmonSession* s = LMON_AllocSession();
    if (!s) {
      // No tty line exists yet, so the text goes straight to the socket. LMON_Accept has already
      // counted this connection, so each failure below takes it off again.
      sock_send(fd, kPortOverflow, static_cast<int>(std::strlen(kPortOverflow)), 0);
      sock_close(fd);
      --g_count;
    } else {
      const int line = LMON_OpenTcpLine(fd);
      if (line < 0) {
        sock_send(fd, kLineAlloc, static_cast<int>(std::strlen(kLineAlloc)), 0);
        sock_close(fd);
        LMON_FreeSession(s);
        --g_count;
      } else {
        s->socket = fd;
        s->line = line;
        s->source = source;
        if (LMON_StartLineTask(s) != 0) {
          LMON_CloseTcpLine(line);
          LMON_FreeSession(s);
          --g_count;
        }
      }
    }
  }
  LMON_CheckSessions(&g_count, &g_watcher);
}

void* MonitorTask(void*) {
  thread_registry_add("LMON_Task");
  pthread_setname_np(pthread_self(), "LMON_Task");
  g_listener = SetUpListener();
  // Says that the thread is up, not that the port is open: it is set even if the listener failed,
  // and the loop keeps trying.
  g_started.store(1);
  int retry = 0;
  while (!g_stop.load(std::memory_order_relaxed)) {
    // With 5 ms sleeps, 1000 passes come to about 5 s between attempts; with 1 ms sleeps, to about
    // 1 s.
    if (g_listener < 0 && ++retry >= kListenRetryPasses) {
      retry = 0;
      g_listener = SetUpListener();
    }
    Pass();
    const int moved = chan_out_pump();
    chan_in_pump();
    // Console traffic and a logged-in session are served quickly; an idle
    // console costs little.
    sleep_ms(moved || mnt_IsTaskActive() ? 1 : 5);
  }
  // Shutdown: every login thread ends and the console returns home.
  DropWatcher(&g_watcher);
  for (auto& s : g_LmonSessions)
    if (s.state >= 0) LMON_CloseSession(&s);
  g_count = 0;
  if (g_listener >= 0) sock_close(g_listener);
  g_listener = -1;
  g_started.store(0);
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- start

int LMON_Init() {
  std::lock_guard lk(g_lmon_mu);
  // A second call while the monitor runs changes nothing and reports success.
  if (g_running) return 0;
  // The queues are kept when the monitor stops, so a later start uses the same ones and only makes
  // one that is not there.
  if (g_result_q < 0) g_result_q = MakeQueue(&g_result_type);
  if (g_second_q < 0) g_second_q = MakeQueue(&g_second_type);
  // Slots are handed out only at state -1, so all are set to it here, before the thread that works
  // on them without a lock exists.
  for (auto& s : g_LmonSessions) LMON_FreeSession(&s);
  g_watcher = nullptr;
  g_count = 0;
  g_stop.store(false);
  if (CreateThread(&g_thread, MonitorTask, nullptr, kMonitorStack) != 0) return -1;
  g_running = true;
  return 0;
}

void LMON_Stop() {
  std::lock_guard lk(g_lmon_mu);
  if (!g_running) return;
  g_stop.store(true);
  // Joining under the lock cannot deadlock, as the monitor does not take g_lmon_mu. The monitor
  // itself closes the sessions and the listener before it ends.
  pthread_join(g_thread, nullptr);
  g_running = false;
}

int LMON_IsStarted() { return g_started.load(); }

int LMON_PostSecond(char byte) {
  // Gives -1 before the queue exists. A full queue also gives -1 at once, as IPC_NOWAIT does not
  // wait for room.
  if (g_second_q < 0) return -1;
  QueueMsg m{g_second_type, {byte}};
  return msgsnd(g_second_q, &m, 1, IPC_NOWAIT);
}

// ---------------------------------------------------------------- slots

LmonSession* LMON_AllocSession() {
  // A slot's state is -1 when free, 0 when taken without a thread, and 1 when its thread has been
  // started and not yet joined.
  for (auto& s : g_LmonSessions) {
    if (s.state != -1) continue;
    s.state = 0;
    s.socket = -1;
    s.line = -1;
    s.out_channel = -1;
    s.in_channel = -1;
    s.source = 0;
    s.stop.store(false);
    return &s;
  }
  return nullptr;
}

void LMON_FreeSession(LmonSession* s) {
  // Only marks the slot as free. The caller must already have joined its thread and closed its
  // line.
  if (s) s->state = -1;
}

int LMON_StartLineTask(LmonSession* s) {
  if (!s) return -1;
  s->stop.store(false);
  if (CreateThread(&s->thread, TcpLine_Task, s, kLineStack) != 0) return -1;
  // State 1 stands for a thread that must be joined, so it is set only after the thread was
  // created.
  s->state = 1;
  return 0;
}

void LMON_StopLineTask(LmonSession* s) {
  // This makes a second stop do nothing: ReleaseLine stops the thread, and LMON_CloseSession calls
  // here again for the same slot in a later pass.
  if (!s || s->state != 1) return;
  // The thread ends at its next 1 ms sleep; one that already posted its
  // result has ended or is about to.
  s->stop.store(true);
  // Removed before the join, since afterwards the same thread id may be given to a new thread.
  thread_registry_remove(static_cast<std::uintptr_t>(s->thread));
  const int r = pthread_join(s->thread, nullptr);
  if (r != 0)
    std::printf("Thread pthread_join failed, err=%d, thread=%08x\n\r", r,
                static_cast<unsigned>(static_cast<std::uintptr_t>(s->thread)));
  s->state = 0;
}

void LMON_CloseSession(LmonSession* s) {
  if (!s) return;
  // Also works on a slot that ReleaseLine has emptied: its state is 0, its line -1 and its socket
  // -2, so only the channels and the slot itself are left to give back.
  LMON_StopLineTask(s);
  Finish(s);
  if (s->line >= TTY_LINE_VIRTUAL_FIRST) LMON_CloseTcpLine(s->line);
  // Giving the input channel back to the serial line ends a console
  // session bound to the connection's line.
  chan_out_restore_lines();
  if (s->in_channel >= 0) {
    chan_in_set_line(s->in_channel, TTY_LINE_SERIAL);
    if (s->in_channel == 0) chan_in_set_flags(0, 1, 1, 0, CHAN_FLAGS_OR);
  }
  LMON_FreeSession(s);
}

LmonSession* LMON_FindSocket(int socket) {
  // Searching for -1 finds a taken slot without a connection, which may be the watcher's.
  for (auto& s : g_LmonSessions)
    if (s.state >= 0 && s.socket == socket) return &s;
  return nullptr;
}

LmonSession* LMON_FindLine(int line) {
  for (auto& s : g_LmonSessions)
    if (s.state >= 0 && s.line == line) return &s;
  return nullptr;
}

// ---------------------------------------------------------------- sources

void LMON_NoteRefused(std::uint32_t source) {
  for (auto& r : g_refused)
    if (r.used && r.source == source) {
      // A source already in the table only has its time restarted, so it does not take a second
      // place and push out another.
      r.since = tty_ticks();
      return;
    }
  // The table is a ring: once it is full, a new source replaces the one that was entered longest
  // ago.
  g_refused[g_refused_next] = Refused{source, tty_ticks(), true};
  g_refused_next = (g_refused_next + 1) % LMON_REFUSED_SOURCES;
}

int LMON_IsRefused(std::uint32_t source) {
  for (auto& r : g_refused)
    if (r.used && r.source == source) return tty_timed_out(r.since, LMON_REFUSE_UNITS) ? 0 : 1;
  return 0;
}

void LMON_ClearRefused() {
  for (auto& r : g_refused) r = Refused{};
  g_refused_next = 0;
}

// ---------------------------------------------------------------- lines

int LMON_Accept(int listener, int* count, std::uint32_t* source) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  const int fd = sock_accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
  if (fd < 0) return -1;
  // Host byte order, the same form that goes into the slot and from there into the refused table;
  // the two must agree for a source to be found.
  const std::uint32_t from = ntohl(peer.sin_addr.s_addr);
  // One connection at a time. A second caller, or a source refused a short while ago, is closed
  // without any text and not counted.
  if (*count > 0 || LMON_IsRefused(from)) {
    sock_close(fd);
    return -1;
  }
  // On Linux an accepted socket does not inherit O_NONBLOCK from its listener, so it is set again
  // here.
  sock_fcntl(fd, F_SETFL, sock_fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
  ++*count;
  if (source) *source = from;
  return fd;
}

int LMON_OpenTcpLine(int socket) {
  const int line = tty_alloc_virtual();
  if (line < 0) return -3;
  if (!tty_register_virtual(line, tcp_line_getc, tcp_line_putc, tcp_line_read, tcp_line_write, tcp_line_poll,
                            tcp_line_close, &socket, sizeof socket))
    return -3;
  // Line numbers are used again. A note left by the previous connection would swallow an LF sent
  // as the first key of this one.
  g_after_cr[line].store(false);
  return line;
}

void LMON_CloseTcpLine(int line) { tty_unregister_virtual(line); }

void LMON_CheckSessions(int* count, LmonSession** watcher) {
  for (auto& s : g_LmonSessions) {
    // Passes over free slots, the watcher and taken slots without a connection. The -2 left by
    // ReleaseLine gets through and counts as gone.
    if (s.state < 0 || &s == *watcher || s.socket == -1) continue;
    const bool gone = s.socket < 0 || s.line < 0;
    // After a successful login no login thread reads this line any more, so this test is what
    // notices that the peer has left.
    if (gone || !sock_alive(s.socket) || tty_poll(s.line) < 0) {
      DropWatcher(watcher);
      LMON_CloseSession(&s);
      --*count;
    }
  }
  if (g_result_q < 0) return;
  for (;;) {
    QueueMsg m{};
    if (msgrcv(g_result_q, &m, sizeof m.text, g_result_type, IPC_NOWAIT) != static_cast<ssize_t>(sizeof m.text))
      return;
    std::uint32_t value = 0;
    std::memcpy(&value, m.text, sizeof value);
    // The upper half is the socket and the lower half the code: 0x00090002 is socket 9 with code
    // 2.
    const std::uint32_t sock = value >> 16;
    const int code = static_cast<int>(value & 0xFFFF);
    LmonSession* s = nullptr;
    if (sock != LMON_SERIAL_SOCKET) {
      for (auto& e : g_LmonSessions)
        if (e.state >= 0 && &e != *watcher && e.socket == static_cast<int>(sock)) s = &e;
      // A result whose connection has been closed in the meantime is dropped; messages behind it
      // wait for the next pass.
      if (!s) return;
    }
    // LMON_LOST has no case of its own: a lost connection is left to the test at the top of this
    // function in a later pass.
    switch (code) {
      case LMON_REFUSED:
        if (s) {
          LMON_NoteRefused(s->source);
          ReleaseLine(s);
        }
        break;
      case LMON_IDLE:
        if (s) ReleaseLine(s);
        break;
      case LMON_ACCEPTED:
        if (s) Accepted(s, watcher);
        break;
      case LMON_HALTED:
        Halted(count, watcher);
        break;
      default:
        break;
    }
  }
}

// ---------------------------------------------------------------- login

int LMON_CheckWord(const char* const keys[2], const char* const forms[2], const char* word) {
  if (!word) return 0;
  // Both words are checked whatever the first gives.
  const int a = secret_check_setting(keys[0], forms[0], word);
  const int b = secret_check_setting(keys[1], forms[1], word);
  // One match is enough. Comparing with exactly 1 also refuses a negative result: -1 | 1 is -1,
  // not 1.
  return (a | b) == 1 ? 1 : 0;
}

int LMON_ReadLine(int line, int mask, int lower, CmdLine* out, const std::atomic<bool>* stop) {
  if (!out || line < 0 || line >= TTY_LINE_COUNT) return TTY_READ_NO_WORD;
  // The pointers from the line before must not be taken for words if this read ends early.
  for (auto& w : out->words) w = nullptr;
  out->count = 0;
  out->copy[0] = '\0';
  out->len = 0;
  int pos = 0;
  int idle = tty_ticks();
  const auto finish = [&] {
    out->line[pos] = '\0';
    return cmd_tokenize(out);
  };
  for (;;) {
    char c = 0;
    const int r = tty_getc(line, &c);
    if (r == 1) {
      idle = tty_ticks();
      // An LF or NUL right after the CR that ended the line before belongs
      // to the same Enter.
      if (g_after_cr[line].exchange(false) && (c == '\n' || c == '\0')) continue;
      if (c == '\r' || c == '\n') {
        // The word count is ignored here: a bare Enter returns 0 with count 0, so callers have to
        // look at count before they use words[0].
        finish();
        g_after_cr[line].store(c == '\r');
        tty_putc(line, '\n');
        tty_putc(line, '\r');
        return 0;
      }
      if (c == '\b' || c == 0x7F) {
        if (pos > 0) {
          out->line[--pos] = '\0';
          tty_write(line, "\b \b", 3);
        }
        continue;
      }
      // The echo comes before the change to lower case, so unmasked text appears as it was typed.
      // Spaces are shown even when masked.
      tty_putc(line, mask && c != ' ' ? '*' : static_cast<unsigned char>(c));
      if (lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out->line[pos++] = c;
      // A full line ends without Enter. finish then writes its terminator at index CMD_LINE_MAX,
      // so the buffer needs one byte more than that.
      if (pos >= CMD_LINE_MAX) return finish() > 0 ? 0 : TTY_READ_NO_WORD;
      continue;
    }
    // The serial line has no idle limit and no loss here, so the watcher's prompt stays until a
    // line is entered or stop is set.
    if (line != TTY_LINE_SERIAL) {
      if (r < 0) return TTY_READ_LOST;
      if (tty_timed_out(idle, TTY_READ_IDLE_UNITS)) return TTY_READ_IDLE;
    }
    // Looked at only when no key is waiting, so input that has already arrived is handled first.
    if (stop && stop->load()) return LMON_READ_STOPPED;
    sleep_ms(1);
  }
}

void* TcpLine_Task(void* arg) {
  thread_registry_add("TcpLine_Task");
  auto* s = static_cast<LmonSession*>(arg);
  const int line = s->line;
  CmdLine text{};
  std::uint32_t value = 0;
  bool post = false;
  // A slot with a socket is a remote login; -1 makes this thread the watcher on the serial line.
  if (s->socket >= 0) {
    char lfs[27];
    std::memset(lfs, '\n', 25);
    lfs[25] = '\r';
    lfs[26] = '\0';
    Write(line, lfs);
    tty_printf(line, "- Welcome to %s, remote maintenance\n\r", BoardInfo.szModel);
    int tries = 0;
    for (;;) {
      Write(line, "\n\rTCP_PASS : ");
      const int r = LMON_ReadLine(line, 1, 1, &text, &s->stop);
      if (r == LMON_READ_STOPPED) break;
      if (r == TTY_READ_NO_WORD) continue;
      int code = 0;
      if (r == TTY_READ_IDLE) {
        code = LMON_IDLE;
      } else if (r == TTY_READ_LOST) {
        code = LMON_LOST;
      } else if (text.count > 0 && LMON_CheckWord(LMON_TCP_WORD_KEYS, kLmonTcpWordForms, text.words[0]) == 1) {
        Write(line, kAccepted);
        code = LMON_ACCEPTED;
      } else if (++tries >= LMON_TRIES) {
        Write(line, kNotPermitted);
        code = LMON_REFUSED;
      }
      WipeLine(&text);
      if (code != 0) {
        // The socket has to fit in 16 bits to come back whole, and it must differ from
        // LMON_SERIAL_SOCKET, which marks the watcher's result.
        value = static_cast<std::uint32_t>(s->socket) << 16 | static_cast<std::uint32_t>(code);
        post = true;
        break;
      }
    }
  } else {
    Write(TTY_LINE_SERIAL, kRemoteMode);
    char c = 0;
    // Takes the keys typed before the prompt, so that they do not become part of the first answer.
    while (tty_getc(TTY_LINE_SERIAL, &c) == 1) {
    }
    Write(TTY_LINE_SERIAL, kInterrupt);
    for (;;) {
      Write(TTY_LINE_SERIAL, "\n\rSVC_PASS : ");
      const int r = LMON_ReadLine(TTY_LINE_SERIAL, 1, 1, &text, &s->stop);
      if (r == LMON_READ_STOPPED) break;
      const bool good =
          r == 0 && text.count > 0 && LMON_CheckWord(LMON_SVC_WORD_KEYS, kLmonSvcWordForms, text.words[0]) == 1;
      WipeLine(&text);
      if (good) {
        Write(TTY_LINE_SERIAL, kHalted);
        value = LMON_SERIAL_SOCKET << 16 | LMON_HALTED;
        post = true;
        break;
      }
    }
  }
  WipeLine(&text);
  // Posting comes after the wipe and near the end, because the monitor may set stop and join this
  // thread as soon as it has read the result.
  if (post) Post(value, s->stop);
  thread_registry_remove(0);
  return nullptr;
}
