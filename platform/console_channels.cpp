#include "platform/console_channels.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>
#include <vector>

#include "board/ipc.h"
#include "console/console_services.h"

namespace {

// Nothing outside this process reads or feeds the console queues.
constexpr int kQueuePerms = 0600;
constexpr int kHighestLine = 9;
// An input message is one key.
constexpr int kInKeyBytes = 1;
constexpr int kPrintBuffer = 2048;
// A message starts with its type (a long: 4 bytes on the board, 8 here).
constexpr std::size_t kTypeBytes = sizeof(long);

constexpr std::string_view kCutEnd = "~\n\r";
// A cut text keeps at least its ending; with less room it is dropped.
constexpr long kMinCutRoom = 3;
constexpr std::string_view kPutcError = "------- error\n\r";

// The pump reads the owner, the flags and the queue without the channel's
// lock, so everything it reads is atomic. The owner is stored last on open
// and first on close: a channel whose owner reads open is complete.
struct PendingText;

struct OutChannel {
  std::atomic<int> owner{CHAN_OUT_CLOSED};
  std::atomic<int> saved{CHAN_OUT_CLOSED};
  std::atomic<std::uint8_t> write_en{0};
  std::atomic<std::uint8_t> drain_en{0};
  std::atomic<std::uint8_t> blocking{0};
  std::atomic<int> limit{0};
  // The longest message the queue takes: the byte limit, or the kernel's
  // message size limit when that is smaller.
  std::atomic<int> max_text{0};
  std::atomic<int> qid{-1};
  std::atomic<long> mtype{0};
  // The queue's real capacity, and the bytes queued or being queued. A
  // writer claims its bytes here before it sends and a reader gives them
  // back after it took a text, so this never reads less than the kernel's
  // count and a send whose bytes were claimed always finds room. Writers
  // need no lock to decide whole, cut or dropped.
  std::atomic<long> capacity{0};
  std::atomic<long> claimed{0};
  // Held only while texts are queued (msgsnd), never while one is
  // formatted; the buffer belongs to its holder.
  std::recursive_mutex lock;
  std::unique_ptr<char[]> buf;
  // Texts claimed and waiting for whoever holds the lock to queue them,
  // newest first. A writer that finds the lock taken leaves its text here
  // instead of waiting: writers on one System V queue otherwise wait for
  // each other's msgsnd in the kernel.
  std::atomic<PendingText*> pending{nullptr};
};

struct InChannel {
  std::atomic<int> owner{CHAN_IN_CLOSED};
  std::atomic<int> saved{CHAN_IN_CLOSED};
  std::atomic<std::uint8_t> enabled{0};
  std::atomic<std::uint8_t> read_en{0};
  std::atomic<std::uint8_t> blocking{0};
  std::atomic<std::uint8_t> exclusive{0};
  std::atomic<int> limit{0};
  std::atomic<int> qid{-1};
  std::atomic<long> mtype{0};
};

// One key on the queue.
struct KeyMsg {
  long mtype;
  char key[4];
};

OutChannel g_out[CHAN_COUNT];
InChannel g_in[CHAN_COUNT];
// Opening, closing, line and flag changes of each table.
std::mutex g_out_table;
std::mutex g_in_table;

bool InRange(int ch) { return ch >= 0 && ch < CHAN_COUNT; }
bool LineOk(int line) { return line >= 0 && line <= kHighestLine; }
bool OutOpen(const OutChannel& c) { return c.owner.load() != CHAN_OUT_CLOSED; }
bool InOpen(const InChannel& c) { return c.owner.load() != CHAN_IN_CLOSED; }

// The kernel's limit on one message's size; 0 when it cannot be asked.
int KernelMsgMax() {
  msginfo info{};
  if (msgctl(0, IPC_INFO, reinterpret_cast<msqid_ds*>(&info)) < 0) return 0;
  return info.msgmax;
}

// A new queue of the given byte capacity, or -1. A capacity the kernel
// refuses (no right to raise it) leaves the queue's own; the room check
// uses the real capacity (in *capacity), so no message ever exceeds it.
int CreateQueue(int limit, long* capacity = nullptr) {
  const int id = board::MsgQueueCreate(ipc_alloc_key(), kQueuePerms);
  if (id < 0) return -1;
  msqid_ds ds{};
  if (msgctl(id, IPC_STAT, &ds) == 0) {
    ds.msg_qbytes = static_cast<msglen_t>(limit);
    msgctl(id, IPC_SET, &ds);
  }
  if (capacity) {
    msqid_ds now{};
    *capacity = msgctl(id, IPC_STAT, &now) == 0 ? static_cast<long>(now.msg_qbytes) : 0;
  }
  return id;
}

void PutType(char* buf, long type) { std::memcpy(buf, &type, kTypeBytes); }

// Both under the table lock (and, for output, the channel's lock).
void DrainLocked(OutChannel& c);

void OutCloseLocked(OutChannel& c) {
  c.owner.store(CHAN_OUT_CLOSED);
  // Texts still waiting go with the queue.
  DrainLocked(c);
  c.saved.store(CHAN_OUT_CLOSED);
  c.write_en.store(0);
  c.drain_en.store(0);
  c.blocking.store(0);
  const int id = c.qid.exchange(-1);
  if (id >= 0) board::MsgQueueRemove(id);
  c.buf.reset();
  c.limit.store(0);
  c.max_text.store(0);
  c.mtype.store(0);
  c.capacity.store(0);
  c.claimed.store(0);
}

void InCloseLocked(InChannel& c) {
  c.owner.store(CHAN_IN_CLOSED);
  c.saved.store(CHAN_IN_CLOSED);
  c.enabled.store(0);
  c.read_en.store(0);
  c.blocking.store(0);
  c.exclusive.store(0);
  const int id = c.qid.exchange(-1);
  if (id >= 0) board::MsgQueueRemove(id);
  c.limit.store(0);
  c.mtype.store(0);
}

int SetFlags(std::atomic<std::uint8_t>& a, std::atomic<std::uint8_t>& b, std::atomic<std::uint8_t>& d,
             unsigned char va, unsigned char vb, unsigned char vd, int op) {
  if (op == CHAN_FLAGS_OR) {
    a.fetch_or(va);
    b.fetch_or(vb);
    d.fetch_or(vd);
  } else if (op == CHAN_FLAGS_AND) {
    a.fetch_and(va);
    b.fetch_and(vb);
    d.fetch_and(vd);
  }
  return 0;
}

void OutSetFlagsLocked(OutChannel& c, unsigned char drain, unsigned char write, unsigned char blocking, int op) {
  if (OutOpen(c)) SetFlags(c.drain_en, c.write_en, c.blocking, drain, write, blocking, op);
}

// The receive buffer of whichever thread drains: never the writers'.
std::vector<char>& RxBuffer(std::size_t text) {
  thread_local std::vector<char> rx;
  if (rx.size() < kTypeBytes + text) rx.resize(kTypeBytes + text);
  return rx;
}

// Takes one text off a channel into the calling thread's receive buffer:
// its length (the text starts at kTypeBytes), 0 when none, -1 when closed.
long TakeText(OutChannel& c, std::vector<char>** rx_out) {
  if (!OutOpen(c)) return -1;
  if (!c.drain_en.load()) return 0;
  const int limit = c.limit.load();
  const int qid = c.qid.load();
  if (limit <= 0 || qid < 0) return 0;
  auto& rx = RxBuffer(static_cast<std::size_t>(limit));
  const ssize_t n = msgrcv(qid, rx.data(), static_cast<std::size_t>(limit), c.mtype.load(), IPC_NOWAIT | MSG_NOERROR);
  if (n <= 0) return 0;
  // Every message is within the limit, so n is all the queue gave back.
  c.claimed.fetch_sub(static_cast<long>(n));
  *rx_out = &rx;
  return static_cast<long>(n);
}

// Hook points on the way to the line; they hand their argument back.
const char* PumpTextHook(const char* text) { return text; }
int PumpChannelHook(int channel) { return channel; }

constexpr std::size_t kMaxPrefix = 16;

// Claims the bytes of a text of len on the channel: what may be queued
// (len, or less for a cut text), or 0 when it is dropped.
long ClaimRoom(OutChannel& c, long len) {
  const long max_text = c.max_text.load();
  const long capacity = c.capacity.load();
  long held = c.claimed.load();
  long n = 0;
  do {
    const long room = std::min(std::max(capacity - held, 0L), max_text);
    n = len;
    if (room < n) {
      if (room < kMinCutRoom) return 0;
      n = room;
    }
  } while (!c.claimed.compare_exchange_weak(held, held + n));
  return n;
}

// A text waiting to be queued: one of a writing thread's own. Its owner
// fills it and sets busy; whoever queues it clears busy.
constexpr std::size_t kPendingText = 256;
struct PendingText {
  PendingText* next = nullptr;
  long len = 0;
  int channel = 0;
  std::atomic<bool> busy{false};
  char msg[kTypeBytes + kPendingText];
};

// Queues one claimed message (type slot filled here); its claim is given
// back when the kernel refuses it.
bool SendClaimed(OutChannel& c, char* msg, long n) {
  PutType(msg, c.mtype.load());
  if (msgsnd(c.qid.load(), msg, static_cast<std::size_t>(n), IPC_NOWAIT) == 0) return true;
  c.claimed.fetch_sub(n);
  return false;
}

// Under the channel's lock: queues every pending text, oldest first, so
// each thread's texts keep their order. A closed channel's are dropped.
void DrainLocked(OutChannel& c) {
  while (PendingText* batch = c.pending.exchange(nullptr, std::memory_order_acquire)) {
    PendingText* fifo = nullptr;
    while (batch) {
      PendingText* next = batch->next;
      batch->next = fifo;
      fifo = batch;
      batch = next;
    }
    const bool open = OutOpen(c);
    while (fifo) {
      PendingText* next = fifo->next;
      if (open) SendClaimed(c, fifo->msg, fifo->len);
      fifo->busy.store(false, std::memory_order_release);
      fifo = next;
    }
  }
}

// After the lock was let go: texts left while it was held are queued by
// this thread unless another holds the lock now (and will do the same).
void HandOn(OutChannel& c) {
  while (c.pending.load(std::memory_order_acquire) && c.lock.try_lock()) {
    DrainLocked(c);
    c.lock.unlock();
  }
}

// A writing thread's pending texts, made as its bursts need them (up to
// kMax; beyond that it queues its texts itself under the lock) and kept for
// the next burst. Its last texts may still be pending when the thread ends:
// it queues them itself before they go away.
struct ThreadTexts {
  static constexpr std::size_t kMax = 64;
  std::vector<std::unique_ptr<PendingText>> texts;
  std::size_t next = 0;
  ~ThreadTexts() {
    for (auto& t : texts) {
      if (!t->busy.load(std::memory_order_acquire)) continue;
      OutChannel& c = g_out[t->channel];
      std::lock_guard g(c.lock);
      DrainLocked(c);
    }
  }
  PendingText* Free() {
    const std::size_t n = texts.size();
    for (std::size_t i = 0; i < n; ++i) {
      PendingText* t = texts[(next + i) % n].get();
      if (t->busy.load(std::memory_order_acquire)) continue;
      next = (next + i + 1) % n;
      return t;
    }
    if (n >= kMax) return nullptr;
    std::unique_ptr<PendingText> t(new (std::nothrow) PendingText);
    if (!t) return nullptr;
    try {
      texts.push_back(std::move(t));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    return texts.back().get();
  }
};

PendingText* FreePendingText() {
  thread_local ThreadTexts own;
  return own.Free();
}

// Copies the first n of len bytes behind a type slot; a cut text ends ~\n\r.
void FillText(char* msg, const char* text, long n, long len) {
  std::memcpy(msg + kTypeBytes, text, static_cast<std::size_t>(n));
  if (n < len) std::memcpy(msg + kTypeBytes + n - kCutEnd.size(), kCutEnd.data(), kCutEnd.size());
}

// Queues a text of len bytes, whole, cut or not at all, as one message:
// the bytes queued, or 0. The room is claimed before anything waits, so
// whole, cut or dropped is decided as if the text were queued at once.
int QueueText(int channel, const char* text, long len) {
  if (!InRange(channel) || !text || len <= 0) return 0;
  OutChannel& c = g_out[channel];
  if (!OutOpen(c) || !c.write_en.load()) return 0;
  const long n = ClaimRoom(c, len);
  if (n == 0) return 0;
  PendingText* p = n <= static_cast<long>(kPendingText) ? FreePendingText() : nullptr;
  if (p) {
    FillText(p->msg, text, n, len);
    p->len = n;
    p->channel = channel;
    p->busy.store(true, std::memory_order_relaxed);
    p->next = c.pending.load(std::memory_order_relaxed);
    while (!c.pending.compare_exchange_weak(p->next, p, std::memory_order_release, std::memory_order_relaxed)) {
    }
    HandOn(c);
    return static_cast<int>(n);
  }
  // A long text, or this thread's pending texts are all still waiting:
  // queued here after whatever waits, which keeps this thread's order.
  bool sent = false;
  {
    std::lock_guard g(c.lock);
    DrainLocked(c);
    if (OutOpen(c) && c.buf) {
      FillText(c.buf.get(), text, n, len);
      sent = SendClaimed(c, c.buf.get(), n);
    } else {
      c.claimed.fetch_sub(n);
    }
  }
  HandOn(c);
  return sent ? static_cast<int>(n) : 0;
}

// Formats behind a prefix into one message on an output channel.
int PrefixedPrint(int channel, std::string_view prefix, const char* format, va_list ap)
    __attribute__((format(printf, 3, 0)));
int PrefixedPrint(int channel, std::string_view prefix, const char* format, va_list ap) {
  // Formatted before any lock is taken.
  char buf[kMaxPrefix + kPrintBuffer];
  const std::size_t plen = std::min(prefix.size(), kMaxPrefix);
  if (plen) std::memcpy(buf, prefix.data(), plen);
  int n = std::vsnprintf(buf + plen, kPrintBuffer, format, ap);
  if (n < 0) return 0;
  n = std::min(n, kPrintBuffer - 1);
  return QueueText(channel, buf, static_cast<long>(plen) + n);
}

}  // namespace

// ---------------------------------------------------------------- output

int chan_out_init() {
  std::lock_guard tl(g_out_table);
  for (auto& c : g_out) {
    std::lock_guard cl(c.lock);
    OutCloseLocked(c);
  }
  return 0;
}

int chan_out_open(int channel, int line, int limit, unsigned char blocking) {
  if (!InRange(channel) || limit <= 0) return -1;
  std::lock_guard tl(g_out_table);
  OutChannel& c = g_out[channel];
  std::lock_guard cl(c.lock);
  if (OutOpen(c)) return -1;
  std::unique_ptr<char[]> buf(new (std::nothrow) char[kTypeBytes + static_cast<std::size_t>(limit)]);
  if (!buf) return -1;
  long capacity = 0;
  const int qid = CreateQueue(limit, &capacity);
  if (qid < 0) return -1;
  const long type = ipc_alloc_msgtype();
  PutType(buf.get(), type);
  const int msgmax = KernelMsgMax();
  c.buf = std::move(buf);
  c.qid.store(qid);
  c.mtype.store(type);
  c.limit.store(limit);
  c.max_text.store(msgmax > 0 ? std::min(limit, msgmax) : limit);
  c.capacity.store(capacity);
  c.claimed.store(0);
  c.saved.store(CHAN_OUT_CLOSED);
  c.write_en.store(1);
  c.drain_en.store(1);
  c.blocking.store(blocking);
  c.owner.store(line);
  return 0;
}

void chan_out_close(int channel) {
  if (!InRange(channel)) return;
  std::lock_guard tl(g_out_table);
  OutChannel& c = g_out[channel];
  std::lock_guard cl(c.lock);
  if (OutOpen(c)) OutCloseLocked(c);
}

int chan_out_get_line(int channel) {
  if (!InRange(channel)) return CHAN_OUT_CLOSED;
  return g_out[channel].owner.load();
}

int chan_out_set_line(int channel, int line) {
  if (!InRange(channel) || !LineOk(line)) return -1;
  std::lock_guard tl(g_out_table);
  OutChannel& c = g_out[channel];
  if (!OutOpen(c)) return -1;
  const int prev = c.owner.load();
  c.saved.store(prev);
  c.owner.store(line);
  return prev;
}

void chan_out_set_line_all(int line) {
  if (!LineOk(line)) return;
  std::lock_guard tl(g_out_table);
  for (auto& c : g_out) {
    if (!OutOpen(c)) continue;
    c.saved.store(c.owner.load());
    c.owner.store(line);
  }
}

int chan_out_restore_lines() {
  std::lock_guard tl(g_out_table);
  for (auto& c : g_out) {
    if (!OutOpen(c)) continue;
    const int saved = c.saved.exchange(CHAN_OUT_CLOSED);
    if (saved != CHAN_OUT_CLOSED) c.owner.store(saved);
  }
  return 0;
}

int chan_out_set_flags(int channel, unsigned char drain, unsigned char write, unsigned char blocking, int op) {
  if (!InRange(channel)) return -1;
  std::lock_guard tl(g_out_table);
  OutChannel& c = g_out[channel];
  if (!OutOpen(c)) return -1;
  OutSetFlagsLocked(c, drain, write, blocking, op);
  return 0;
}

void chan_out_mute_line(int line, int except) {
  std::lock_guard tl(g_out_table);
  for (int ch = 0; ch < CHAN_COUNT; ++ch) {
    if (ch == except || g_out[ch].owner.load() != line) continue;
    OutSetFlagsLocked(g_out[ch], 0, 1, 1, CHAN_FLAGS_AND);
  }
}

void chan_out_unmute_line(int line, int except) {
  std::lock_guard tl(g_out_table);
  for (int ch = 0; ch < CHAN_COUNT; ++ch) {
    if (ch == except || g_out[ch].owner.load() != line) continue;
    OutSetFlagsLocked(g_out[ch], 1, 0, 0, CHAN_FLAGS_OR);
  }
}

int chan_out_write(int channel, const void* data, int len) {
  // A text longer than one message may be is cut like one meeting a full
  // queue (in ClaimRoom), so that every queued message stays within the
  // limit.
  return QueueText(channel, static_cast<const char*>(data), len);
}

int chan_out_room(int channel) {
  if (!InRange(channel)) return -1;
  OutChannel& c = g_out[channel];
  if (!OutOpen(c)) return -1;
  // The room a write sees: texts claimed but still waiting to be queued
  // count as queued.
  return static_cast<int>(std::max(c.capacity.load() - c.claimed.load(), 0L));
}

int chan_out_putc(int channel, char ch) {
  if (!InRange(channel)) return -1;
  OutChannel& c = g_out[channel];
  if (!OutOpen(c)) return -1;
  if (!c.write_en.load()) return 0;
  // The byte's room is claimed like a text's, waiting for it on a blocking
  // channel (the pump gives room back), before the lock is taken.
  const bool blocking = c.blocking.load();
  bool claimed = ClaimRoom(c, 1) == 1;
  while (!claimed && blocking && OutOpen(c)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    claimed = ClaimRoom(c, 1) == 1;
  }
  bool sent = false;
  if (claimed) {
    {
      std::lock_guard cl(c.lock);
      // After the texts waiting, so that this thread's output keeps its order.
      DrainLocked(c);
      if (OutOpen(c) && c.buf) {
        c.buf[kTypeBytes] = ch;
        sent = SendClaimed(c, c.buf.get(), 1);
      } else {
        c.claimed.fetch_sub(1);
      }
    }
    HandOn(c);
  }
  if (!sent) {
    std::fwrite(kPutcError.data(), 1, kPutcError.size(), stdout);
    return 0;
  }
  return 1;
}

int chan_out_read(int channel, void* dst) {
  if (!InRange(channel)) return -1;
  std::vector<char>* rx = nullptr;
  const long n = TakeText(g_out[channel], &rx);
  if (n <= 0) return static_cast<int>(n);
  if (dst) std::memcpy(dst, rx->data() + kTypeBytes, static_cast<std::size_t>(n));
  return static_cast<int>(n);
}

int chan_out_pump() {
  int moved = 0;
  for (int ch = 0; ch < CHAN_COUNT; ++ch) {
    OutChannel& c = g_out[ch];
    if (!OutOpen(c)) continue;
    for (int i = 0; i < CHAN_OUT_PUMP_BATCH; ++i) {
      std::vector<char>* rx = nullptr;
      const long n = TakeText(c, &rx);
      if (n <= 0) break;
      // The line that owns the channel now gets the text.
      const char* text = PumpTextHook(rx->data() + kTypeBytes);
      const int line = g_out[PumpChannelHook(ch)].owner.load();
      tty_write(line, text, static_cast<int>(n));
      moved = 1;
    }
  }
  return moved;
}

// ----------------------------------------------------------------- input

int chan_in_init() {
  std::lock_guard tl(g_in_table);
  for (auto& c : g_in) InCloseLocked(c);
  return 0;
}

namespace {
// Another open and enabled input channel that owns line.
bool InLineTaken(int self, int line) {
  for (int ch = 0; ch < CHAN_COUNT; ++ch) {
    if (ch == self) continue;
    const InChannel& o = g_in[ch];
    if (InOpen(o) && o.enabled.load() && o.owner.load() == line) return true;
  }
  return false;
}
}  // namespace

int chan_in_open(int channel, int line, int limit, unsigned char blocking) {
  if (!InRange(channel) || limit <= 0) return -1;
  std::lock_guard tl(g_in_table);
  InChannel& c = g_in[channel];
  if (InOpen(c) || InLineTaken(channel, line)) return -1;
  const int qid = CreateQueue(limit);
  if (qid < 0) return -1;
  c.qid.store(qid);
  c.mtype.store(ipc_alloc_msgtype());
  c.limit.store(limit);
  c.saved.store(CHAN_IN_CLOSED);
  c.enabled.store(1);
  c.read_en.store(1);
  c.blocking.store(blocking);
  c.exclusive.store(0);
  c.owner.store(line);
  return 0;
}

void chan_in_close(int channel) {
  if (!InRange(channel)) return;
  std::lock_guard tl(g_in_table);
  if (InOpen(g_in[channel])) InCloseLocked(g_in[channel]);
}

int chan_in_get_line(int channel) {
  if (!InRange(channel)) return CHAN_IN_CLOSED;
  return g_in[channel].owner.load();
}

int chan_in_set_line(int channel, int line) {
  if (!InRange(channel)) return -2;
  std::lock_guard tl(g_in_table);
  InChannel& c = g_in[channel];
  if (!InOpen(c)) return -2;
  if (InLineTaken(channel, line)) return -1;
  const int prev = c.owner.load();
  c.saved.store(prev);
  c.owner.store(line);
  return prev;
}

int chan_in_set_flags(int channel, unsigned char read, unsigned char enable, unsigned char blocking, int op) {
  if (!InRange(channel)) return -1;
  std::lock_guard tl(g_in_table);
  InChannel& c = g_in[channel];
  if (!InOpen(c)) return -1;
  return SetFlags(c.read_en, c.enabled, c.blocking, read, enable, blocking, op);
}

int chan_in_lock(int channel) {
  if (!InRange(channel)) return -1;
  // The table lock makes the test and the set one step, so two channels of
  // one line cannot both win.
  std::lock_guard tl(g_in_table);
  InChannel& c = g_in[channel];
  if (!InOpen(c)) return -1;
  const int line = c.owner.load();
  for (int ch = 0; ch < CHAN_COUNT; ++ch) {
    if (ch == channel) continue;
    const InChannel& o = g_in[ch];
    if (InOpen(o) && o.owner.load() == line && o.exclusive.load()) return -1;
  }
  c.exclusive.store(1);
  return 0;
}

int chan_in_unlock(int channel) {
  if (!InRange(channel) || !InOpen(g_in[channel])) return -1;
  g_in[channel].exclusive.store(0);
  return 0;
}

int chan_in_is_locked(int channel) {
  if (!InRange(channel) || !InOpen(g_in[channel])) return -1;
  return g_in[channel].exclusive.load();
}

int chan_in_getc(int channel, char* out) {
  if (!InRange(channel)) return -1;
  InChannel& c = g_in[channel];
  if (!InOpen(c)) return -2;
  if (!c.read_en.load()) return -1;
  KeyMsg m{};
  const ssize_t n = msgrcv(c.qid.load(), &m, sizeof m.key, c.mtype.load(), IPC_NOWAIT | MSG_NOERROR);
  if (n != kInKeyBytes) return -1;
  if (out) *out = m.key[0];
  return 0;
}

int chan_in_flush(int channel) {
  if (!InRange(channel)) return -1;
  InChannel& c = g_in[channel];
  if (!InOpen(c)) return -2;
  KeyMsg m{};
  while (msgrcv(c.qid.load(), &m, sizeof m.key, c.mtype.load(), IPC_NOWAIT | MSG_NOERROR) >= 0) {
  }
  return 0;
}

int chan_in_pump_one(int channel) {
  if (!InRange(channel)) return 0;
  InChannel& c = g_in[channel];
  const int line = c.owner.load();
  if (line == CHAN_IN_CLOSED) return -2;
  char key = 0;
  if (tty_getc(line, &key) != 1) return 0;
  // A key read while the channel is disabled is gone.
  if (!c.enabled.load()) return 0;
  KeyMsg m{};
  m.mtype = c.mtype.load();
  m.key[0] = key;
  const int flags = c.blocking.load() ? 0 : IPC_NOWAIT;
  while (msgsnd(c.qid.load(), &m, kInKeyBytes, flags) != 0) {
    if (errno != EINTR) return 0;
  }
  return 1;
}

int chan_in_pump() {
  int moved = 0;
  for (int ch = 0; ch < CHAN_COUNT; ++ch) {
    if (!InOpen(g_in[ch])) continue;
    if (chan_in_pump_one(ch) == 1) moved = 1;
  }
  return moved;
}

// -------------------------------------------------------------- printers

int con_open_channels() {
  struct Opening {
    bool output;
    int channel;
    int limit;
  };
  static constexpr Opening kOpenings[] = {
      {true, 0, 16384}, {false, 0, 1024}, {true, 1, 32768}, {true, 2, 16384}, {true, 3, 32768},
  };
  int rc = 0;
  for (const auto& o : kOpenings) {
    const int r = o.output ? chan_out_open(o.channel, 0, o.limit, 1) : chan_in_open(o.channel, 0, o.limit, 1);
    if (r != 0) rc = -1;
  }
  return rc;
}

int con_vprintf(const char* format, va_list ap) { return PrefixedPrint(0, {}, format, ap); }

int con_printf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = con_vprintf(format, ap);
  va_end(ap);
  return n;
}

int con_printf_if_idle(const char* format, ...) {
  const int busy = mnt_IsConsoleBusy();
  if (busy) return busy;
  va_list ap;
  va_start(ap, format);
  const int n = con_vprintf(format, ap);
  va_end(ap);
  return n;
}

int con_printf_idle(const char* format, ...) {
  const int busy = mnt_IsConsoleBusy();
  if (busy) return busy;
  va_list ap;
  va_start(ap, format);
  const int n = con_vprintf(format, ap);
  va_end(ap);
  return n;
}

int con_write(const void* data, int len) { return chan_out_write(0, data, len); }
int con_putc(char c) { return chan_out_putc(0, c); }
int con_getc(char* out) { return chan_in_getc(0, out); }
int con_flush_input() { return chan_in_flush(0); }
int con_ready() { return 1; }

int con1_printf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = PrefixedPrint(1, {}, format, ap);
  va_end(ap);
  return n;
}

int con1_raw_printf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = PrefixedPrint(1, "RAW-", format, ap);
  va_end(ap);
  return n;
}

int con1_pfx_printf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = PrefixedPrint(1, "", format, ap);
  va_end(ap);
  return n;
}

int con2_http_printf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = PrefixedPrint(2, "[HTTP] ", format, ap);
  va_end(ap);
  return n;
}
