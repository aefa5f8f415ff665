#include "transport/pt_timer.h"

#include <time.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "transport/pt_msgq.h"

namespace {

struct PtTimerRec {
  std::int32_t id;
  PtTimeVal start;
  PtTimeVal expiry;
  std::uint32_t value;
  void* object;
  PtMsgQHandle queue;
  PtTimerCallback callback;
  PtTimerRec* next;
  // Tells a record apart from a later use of the same memory.
  std::uint64_t serial;
};

std::mutex g_lock;  // the list, the pool, the id counter, the policy
PtTimerRec* g_head = nullptr;
std::array<PtTimerRec, PT_TIMER_POOL> g_pool;
PtTimerRec* g_free = nullptr;
std::int32_t g_id_counter = 0;
std::uint64_t g_serial = 0;
int g_overflow_mode = 0;
std::uint32_t g_overflow_limit = 0;
std::atomic<bool> g_initialised{false};
std::array<PtMsgQHandle, PT_MSGQ_OBJ_COUNT> g_notice;
std::atomic<PtTimerClock> g_clock{nullptr};

PtTimeVal RealNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int32_t>(ts.tv_nsec / 1000)};
}

PtTimeVal Now() {
  const PtTimerClock c = g_clock.load();
  return c ? c() : RealNow();
}

bool Later(const PtTimeVal& a, const PtTimeVal& b) { return a.sec > b.sec || (a.sec == b.sec && a.usec > b.usec); }

PtTimeVal Add(PtTimeVal t, std::uint32_t ms) {
  t.sec += ms / 1000;
  t.usec += static_cast<std::int32_t>(ms % 1000) * 1000;
  if (t.usec > 999999) {
    t.usec -= 1000000;
    t.sec += 1;
  }
  return t;
}

bool IdNormal(std::int32_t id) { return id < -256 || id >= 0; }

// --- records ---

void ptTimerPoolInit() {
  g_free = nullptr;
  for (auto it = g_pool.rbegin(); it != g_pool.rend(); ++it) {
    it->next = g_free;
    g_free = &*it;
  }
}

bool InPool(const PtTimerRec* r) { return r >= g_pool.data() && r < g_pool.data() + g_pool.size(); }

PtTimerRec* ptTimerRecAlloc() {
  PtTimerRec* r = g_free;
  if (r)
    g_free = r->next;
  else
    r = static_cast<PtTimerRec*>(ptMemAlloc(sizeof(PtTimerRec)));
  if (r) std::memset(r, 0, sizeof *r);
  return r;
}

void RecFree(PtTimerRec* r) {
  if (InPool(r)) {
    r->next = g_free;
    g_free = r;
  } else {
    ptMemFree(r);
  }
}

std::int32_t ptTimerNextId() {
  const std::uint32_t next = static_cast<std::uint32_t>(g_id_counter) + 1;
  g_id_counter = static_cast<std::int32_t>(next) == PT_TIMER_NONE ? 0 : static_cast<std::int32_t>(next);
  return g_id_counter;
}

void ptTimerCopyTimes(PtTimerRec* to, const PtTimerRec* from) {
  to->start = from->start;
  to->expiry = from->expiry;
}

// --- the chain of one destination ---

PtPktNode* PacketOf(const PtTimerRec* r) {
  if ((r->value & 0xFFFF0000u) != PT_TIMER_RETX || !r->object) return nullptr;
  if (reinterpret_cast<std::uintptr_t>(r->object) == ~std::uintptr_t{0}) return nullptr;
  return static_cast<PtPktNode*>(r->object);
}

bool SameDest(const PtTimerRec* c, const PtTimerRec* n) {
  const PtPktNode* a = PacketOf(c);
  const PtPktNode* b = PacketOf(n);
  return a && b && a->dwDestIp == b->dwDestIp;
}

int ptTimerInsert(PtTimerRec* n, int kind) {
  int result;
  switch (kind) {
    case PT_TIMER_KIND_PLAIN: result = PT_TIMER_PLACED; break;
    case PT_TIMER_KIND_CHAIN: result = PT_TIMER_CHAIN_PLACED; break;
    case PT_TIMER_KIND_RESTART: result = PT_TIMER_RESTART_PLACED; break;
    default: return 0;
  }
  PtTimerRec* candidate = kind == PT_TIMER_KIND_RESTART && IdNormal(n->id) ? n : nullptr;
  if (!g_head) {
    n->next = nullptr;
    g_head = n;
    return result;
  }
  unsigned members = 0, marked = 0;
  PtTimerRec* last_member = nullptr;
  PtTimerRec* moved_first = nullptr;
  PtTimerRec* moved_last = nullptr;
  PtTimerRec** link = &g_head;
  while (*link && !Later((*link)->expiry, n->expiry)) {
    PtTimerRec* c = *link;
    if (kind != PT_TIMER_KIND_PLAIN && SameDest(c, n)) {
      ++members;
      if (!candidate) {
        if (IdNormal(c->id))
          candidate = c;
        else
          ++marked;
      }
      if (kind == PT_TIMER_KIND_CHAIN) {
        result = PT_TIMER_CHAINED;
        last_member = c;
      } else {
        result = PT_TIMER_RESTART_MOVED;
        *link = c->next;  // the walk goes on from c's old successor
        c->next = nullptr;
        ptTimerCopyTimes(c, n);
        if (moved_last)
          moved_last->next = c;
        else
          moved_first = c;
        moved_last = c;
        continue;
      }
    }
    link = &c->next;
  }
  if (result == PT_TIMER_CHAINED) {
    // Its first transmission will come from this timer: one more retry.
    ptTimerCopyTimes(n, last_member);
    ++static_cast<PtPktNode*>(n->object)->wRetries;
    n->next = last_member->next;
    last_member->next = n;
  } else {
    PtTimerRec* tail = moved_last ? moved_last : n;
    tail->next = *link;
    if (moved_first) n->next = moved_first;
    *link = n;
  }
  if (g_overflow_mode != 0 && candidate && members - marked > g_overflow_limit) {
    static constexpr std::int32_t kMarks[] = {0, PT_TIMER_MARK_DROP, PT_TIMER_MARK_LAST_SEND, PT_TIMER_MARK_NO_RETRY};
    candidate->id = kMarks[g_overflow_mode];
  }
  return result;
}

// Unlinks the first record matching pred; null when none.
template <typename Pred>
PtTimerRec* Unlink(Pred pred, PtTimerRec** prev_out = nullptr) {
  PtTimerRec* prev = nullptr;
  for (PtTimerRec** link = &g_head; *link; link = &(*link)->next) {
    PtTimerRec* r = *link;
    if (pred(r)) {
      *link = r->next;
      r->next = nullptr;
      if (prev_out) *prev_out = prev;
      return r;
    }
    prev = r;
  }
  return nullptr;
}

void ptTimerRemove(const PtTimerRec* rec, std::uint64_t serial) {
  PtTimerRec* r = Unlink([&](PtTimerRec* x) { return x == rec && x->serial == serial; });
  if (r) RecFree(r);
}

// Runs with the lock held; the callback runs without it.
void ptTimerFire(std::unique_lock<std::mutex>& lk, const PtTimerRec& copy) {
  if (copy.queue >= 0) ptMsgPostWords(copy.queue, PT_MSGQ_OBJ_PROT_TMR, 1, static_cast<std::uint32_t>(copy.id),
                                      copy.value, ptTimerObjRef(copy.object));
  if (copy.callback) {
    lk.unlock();
    copy.callback(copy.id, copy.value, copy.object);
    lk.lock();
  }
}

void ptTimerOpenQueues() {
  g_notice.fill(-1);
  for (int object : {PT_MSGQ_OBJ_PROT_RX, PT_MSGQ_OBJ_PROT_TX, PT_MSGQ_OBJ_APP_MAIN, PT_MSGQ_OBJ_APP_SUB1})
    g_notice[object] = ptMsgQOpen(object, PT_MSGQ_MODE_WRITE, 0);
}

void FreeAll() {
  while (g_head) {
    PtTimerRec* r = g_head;
    g_head = r->next;
    RecFree(r);
  }
}

// Notice object references.
constexpr std::size_t kRefs = 64;
std::mutex g_ref_lock;
std::array<std::pair<std::uint32_t, void*>, kRefs> g_refs{};
std::uint32_t g_ref_counter = 0;

}  // namespace

int ptTimerInit() {
  std::lock_guard lk(g_lock);
  if (g_initialised.load()) return 0;
  g_head = nullptr;
  ptTimerOpenQueues();
  ptTimerPoolInit();
  g_overflow_mode = 0;
  g_overflow_limit = 0;
  g_initialised.store(true);
  return 0;
}

void ptTimerDestroy() {
  if (!g_initialised.exchange(false)) return;
  std::lock_guard lk(g_lock);
  FreeAll();
}

std::int32_t ptTimerStart(std::uint32_t duration_ms, std::uint32_t value, void* object, int queue_index,
                          PtTimerCallback callback, int kind, int* insert_result) {
  if (insert_result) *insert_result = 0;
  if (!g_initialised.load()) return PT_TIMER_NONE;
  const PtMsgQHandle queue = queue_index >= 0 && queue_index < PT_MSGQ_OBJ_COUNT ? g_notice[queue_index] : -1;
  if (queue < 0 && !callback) return PT_TIMER_NONE;
  std::lock_guard lk(g_lock);
  PtTimerRec* r = ptTimerRecAlloc();
  if (!r) return PT_TIMER_NONE;
  r->value = value;
  r->object = object;
  r->queue = queue;
  r->callback = callback;
  r->serial = ++g_serial;
  r->start = Now();
  r->expiry = Add(r->start, duration_ms);
  r->id = ptTimerNextId();
  const int result = ptTimerInsert(r, kind);
  if (result == 0) {
    RecFree(r);
    return PT_TIMER_NONE;
  }
  if (insert_result) *insert_result = result;
  return r->id;
}

int ptTimerStop(std::int32_t id) {
  if (!g_initialised.load()) return -1;
  std::lock_guard lk(g_lock);
  PtTimerRec* r = Unlink([&](PtTimerRec* x) { return x->id == id; });
  if (!r) return -1;
  RecFree(r);
  return 0;
}

int ptTimerStopAll() {
  if (!g_initialised.load()) return -1;
  std::lock_guard lk(g_lock);
  FreeAll();
  return 0;
}

void ptTimerRun() {
  if (!g_initialised.load()) return;
  std::unique_lock lk(g_lock);
  if (!g_head) return;
  const PtTimeVal now = Now();
  while (g_head && !Later(g_head->expiry, now)) {
    PtTimerRec* rec = g_head;
    const PtTimerRec copy = *rec;
    // While its callback runs the record stays listed, but belongs to no
    // destination: the callback may release its packet.
    rec->object = nullptr;
    ptTimerFire(lk, copy);
    ptTimerRemove(rec, copy.serial);
  }
}

int ptTimerAckSeq(std::uint16_t seq, std::uint32_t /*peer*/, int release, PtPktNode** packet) {
  if (packet) *packet = nullptr;
  if (!g_initialised.load()) return -1;
  std::lock_guard lk(g_lock);
  const std::uint32_t key = PT_TIMER_RETX | seq;
  PtTimerRec* prev = nullptr;
  const bool was_head = g_head && g_head->value == key;
  PtTimerRec* r = Unlink([&](PtTimerRec* x) { return x->value == key; }, &prev);
  if (!r) return -1;
  if (packet) *packet = PacketOf(r);
  if (release == 1) {
    const PtTimeVal now = Now();
    if (was_head && g_head && SameDest(g_head, r)) {
      g_head->expiry = now;
    } else {
      // The run of the destination's timers at the removed one's place
      // goes to the head, due now.
      PtTimerRec** at = prev ? &prev->next : &g_head;
      PtTimerRec* first = *at;
      PtTimerRec* last = nullptr;
      for (PtTimerRec* x = first; x && SameDest(x, r); x = x->next) {
        x->expiry = now;
        last = x;
      }
      if (last && at != &g_head) {
        *at = last->next;
        last->next = g_head;
        g_head = first;
      }
    }
  }
  RecFree(r);
  return 0;
}

int ptTimerNakSeq(std::uint16_t seq, std::uint32_t /*peer*/) {
  if (!g_initialised.load()) return -1;
  std::lock_guard lk(g_lock);
  const std::uint32_t key = PT_TIMER_RETX | seq;
  PtTimerRec* r = Unlink([&](PtTimerRec* x) { return x->value == key; });
  if (!r) return -1;
  r->expiry = Now();
  r->next = g_head;
  g_head = r;
  if (r->next && Later(r->expiry, r->next->expiry)) r->expiry = r->next->expiry;
  return 0;
}

int ptTimerSetOverflow(int mode, std::uint32_t limit) {
  if (mode < 0 || mode > 3) return -1;
  std::lock_guard lk(g_lock);
  g_overflow_mode = mode;
  g_overflow_limit = limit;
  return 0;
}

void ptSleepMs(std::uint32_t ms) {
  const timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

std::uint32_t ptTimerObjRef(void* object) {
  if (!object) return 0;
  std::lock_guard lk(g_ref_lock);
  if (++g_ref_counter == 0) ++g_ref_counter;
  g_refs[g_ref_counter % kRefs] = {g_ref_counter, object};
  return g_ref_counter;
}

void* ptTimerObjOf(std::uint32_t ref) {
  if (ref == 0) return nullptr;
  std::lock_guard lk(g_ref_lock);
  const auto& e = g_refs[ref % kRefs];
  return e.first == ref ? e.second : nullptr;
}

void ptTimerSetClock(PtTimerClock clock) { g_clock.store(clock); }

void ptTimerSetIdCounter(std::int32_t counter) {
  std::lock_guard lk(g_lock);
  g_id_counter = counter;
}

int ptTimerSnapshot(PtTimerInfo* out, int max) {
  std::lock_guard lk(g_lock);
  int n = 0;
  for (PtTimerRec* r = g_head; r; r = r->next, ++n)
    if (out && n < max) out[n] = {r->id, r->value, r->object, r->start, r->expiry};
  return n;
}
