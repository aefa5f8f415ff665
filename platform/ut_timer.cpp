#include "platform/ut_timer.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include "platform/ut_os.h"
#include "platform/ut_trace.h"

struct UtTimer {
  UtTimerCallback callback = nullptr;
  void* arg = nullptr;
  std::uint32_t expiry = 0;
  // Bumped by every start, stop and delete, so that an expiry tagged with
  // an older value belongs to a request that is gone.
  std::uint32_t generation = 0;
};

namespace {

struct TimerEntry {
  std::uint32_t expiry;
  UtTimer* timer;
  std::uint32_t generation;
  TimerEntry* next;
};

// Pending expiries in ascending order.
struct TimerList {
  TimerEntry* head;
  TimerEntry* tail;
  std::uint32_t count;
};

struct Service {
  std::mutex mu;
  std::condition_variable wake;  // the thread's sleep, cut short by a stop
  std::condition_variable done;  // a callback has returned
  TimerList* list = nullptr;     // non-NULL while the service runs
  UtThread* thread = nullptr;
  bool manual = false;
  bool stop = false;
  std::uint32_t base = 0;
  UtTimerClock clock = nullptr;
  // The timer whose callback runs now, and on which thread.
  UtTimer* running = nullptr;
  pthread_t runner{};
  bool running_stale = false;
};

Service g_svc;

// Entries of stopped and fired timers, kept for the next start so that a
// request's response timer costs no allocation; past the limit they go
// back to the heap.
constexpr std::uint32_t kKeptEntries = 64;
TimerEntry* g_spare = nullptr;
std::uint32_t g_spare_count = 0;

TimerEntry* NewEntryLocked() {
  if (TimerEntry* e = g_spare) {
    g_spare = e->next;
    --g_spare_count;
    *e = TimerEntry{};
    return e;
  }
  return static_cast<TimerEntry*>(UT_Calloc(1, sizeof(TimerEntry)));
}

void FreeEntryLocked(TimerEntry* e) {
  if (g_spare_count < kKeptEntries) {
    e->next = g_spare;
    g_spare = e;
    ++g_spare_count;
    return;
  }
  std::free(e);
}

void FreeSpareLocked() {
  while (TimerEntry* e = g_spare) {
    g_spare = e->next;
    std::free(e);
  }
  g_spare_count = 0;
}

void TraceUt(int level, const char* text) {
  if (UT_TraceLevels[UT_MOD_UT] <= level) UT_Trace(UT_MOD_UT, level, "%s", text);
}

std::uint32_t MonotonicSeconds() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint32_t NowLocked() { return g_svc.clock ? g_svc.clock() : MonotonicSeconds(); }
std::uint32_t ElapsedLocked() { return NowLocked() - g_svc.base; }

// A head is due once its second has come; near the top of the count an
// expiry is also due when the count has already wrapped past zero.
bool Due(std::uint32_t expiry, std::uint32_t elapsed) {
  return expiry <= elapsed || (expiry > 0xFFFFFF9BU && elapsed < 100U);
}

bool IsRunner() { return g_svc.running && pthread_equal(g_svc.runner, pthread_self()); }

// A start, stop or delete from another thread while the timer's callback
// runs makes the expiry it runs for a stale one.
void MarkStaleLocked(UtTimer* t) {
  if (g_svc.running == t && !IsRunner()) g_svc.running_stale = true;
}

// Unlinks every entry of t; the number unlinked.
int UnlinkLocked(TimerList* l, UtTimer* t) {
  int n = 0;
  TimerEntry* prev = nullptr;
  TimerEntry* e = l->head;
  while (e) {
    TimerEntry* next = e->next;
    if (e->timer == t) {
      if (prev) {
        prev->next = next;
      } else {
        l->head = next;
      }
      if (l->tail == e) l->tail = prev;
      --l->count;
      FreeEntryLocked(e);
      ++n;
    } else {
      prev = e;
    }
    e = next;
  }
  return n;
}

// Equal expiries go in front at the head and behind at the tail.
void InsertLocked(TimerList* l, TimerEntry* e) {
  if (!l->head || e->expiry <= l->head->expiry) {
    e->next = l->head;
    l->head = e;
    if (!l->tail) l->tail = e;
  } else if (e->expiry >= l->tail->expiry) {
    l->tail->next = e;
    l->tail = e;
  } else {
    TimerEntry* prev = l->head;
    while (prev->next->expiry <= e->expiry) prev = prev->next;
    e->next = prev->next;
    prev->next = e;
  }
  ++l->count;
}

// Calls every due callback, the lock released around each call.
int RunDueLocked(std::unique_lock<std::mutex>& lk) {
  int fired = 0;
  while (g_svc.list && !g_svc.stop) {
    TimerList* l = g_svc.list;
    TimerEntry* h = l->head;
    if (!h || !Due(h->expiry, ElapsedLocked())) break;
    l->head = h->next;
    if (!l->head) l->tail = nullptr;
    --l->count;
    UtTimer* t = h->timer;
    const bool current = h->generation == t->generation;
    FreeEntryLocked(h);
    if (!current) continue;
    const UtTimerCallback cb = t->callback;
    void* const arg = t->arg;
    g_svc.running = t;
    g_svc.runner = pthread_self();
    g_svc.running_stale = false;
    lk.unlock();
    cb(arg);
    lk.lock();
    g_svc.running = nullptr;
    g_svc.done.notify_all();
    ++fired;
  }
  return fired;
}

int StartService(bool manual) {
  std::unique_lock lk(g_svc.mu);
  if (g_svc.list) return 0;
  auto* l = static_cast<TimerList*>(UT_Calloc(1, sizeof(TimerList)));
  if (!l) {
    lk.unlock();
    UT_ErrorLog(UT_MOD_UT, "Unable to initialize linklist for timer");
    return -1;
  }
  g_svc.list = l;
  g_svc.stop = false;
  g_svc.manual = manual;
  g_svc.base = NowLocked();
  if (!manual) {
    g_svc.thread = UT_CreateThread(UT_TimerThread, nullptr);
    if (!g_svc.thread) {
      g_svc.list = nullptr;
      std::free(l);
      return -1;
    }
  }
  return 0;
}

}  // namespace

UtTimer* Timer_create() {
  auto* t = new (std::nothrow) UtTimer;
  if (!t) UT_ErrorLog(UT_MOD_UT, "Timer_create:No Memory Avilable");
  return t;
}

void UT_StartTimer(UtTimer* timer, std::uint32_t seconds, UtTimerCallback callback, void* arg) {
  if (!timer || !callback || !arg) {
    UT_ErrorLog(UT_MOD_UT, "Timer Data passed is NULL");
    return;
  }
  std::unique_lock lk(g_svc.mu);
  TimerList* l = g_svc.list;
  if (!l) {
    lk.unlock();
    UT_ErrorLog(UT_MOD_UT, "UT_StartTimer: Error While starting Timer\n");
    return;
  }
  // A restart replaces the earlier expiry rather than adding a second one.
  UnlinkLocked(l, timer);
  ++timer->generation;
  MarkStaleLocked(timer);
  const std::uint32_t expiry = seconds + ElapsedLocked();
  TimerEntry* e = NewEntryLocked();
  if (!e) {
    const bool middle = l->head && expiry > l->head->expiry && expiry < l->tail->expiry;
    lk.unlock();
    UT_ErrorLog(UT_MOD_UT, "Not enough memory");
    if (middle) UT_ErrorLog(UT_MOD_UT, "UT_StartTimer: Error While starting Timer\n");
    return;
  }
  timer->callback = callback;
  timer->arg = arg;
  timer->expiry = expiry;
  e->expiry = expiry;
  e->timer = timer;
  e->generation = timer->generation;
  InsertLocked(l, e);
}

void UT_StopTimer(UtTimer* timer) {
  if (!timer) return;
  TraceUt(1, "UT_StopTimer: ENTRY\n");
  bool empty = false;
  {
    std::lock_guard lk(g_svc.mu);
    ++timer->generation;
    MarkStaleLocked(timer);
    if (TimerList* l = g_svc.list) {
      empty = !l->head;
      UnlinkLocked(l, timer);
    }
  }
  if (empty) TraceUt(4, "UT_delete_node: Link LIST EMPTY!!!\n");
  TraceUt(1, "UT_StopTimer: EXIT\n");
}

void UT_DeleteTimer(UtTimer* timer) {
  if (!timer) return;
  UT_StopTimer(timer);
  {
    std::unique_lock lk(g_svc.mu);
    if (g_svc.running == timer) {
      if (IsRunner()) {
        // From its own callback: nothing runs it after the return.
        g_svc.running = nullptr;
      } else {
        g_svc.done.wait(lk, [timer] { return g_svc.running != timer; });
      }
    }
    // The callback may have re-armed it while we waited.
    if (g_svc.list) UnlinkLocked(g_svc.list, timer);
  }
  delete timer;
}

int UT_TimerIsStale(UtTimer* timer) {
  std::lock_guard lk(g_svc.mu);
  return timer && g_svc.running == timer && IsRunner() && g_svc.running_stale ? 1 : 0;
}

void* UT_TimerThread(void* /*arg*/) {
  std::unique_lock lk(g_svc.mu);
  while (!g_svc.stop) {
    lk.unlock();
    std::fflush(stdout);
    lk.lock();
    RunDueLocked(lk);
    if (g_svc.stop) break;
    if (g_svc.clock) {
      g_svc.wake.wait_for(lk, std::chrono::seconds(1));
    } else {
      // Wake at the next whole second, when the next expiry can fall due.
      const std::chrono::steady_clock::time_point next{std::chrono::seconds(MonotonicSeconds() + 1ULL)};
      g_svc.wake.wait_until(lk, next);
    }
  }
  return nullptr;
}

int UT_TimerServiceStart() { return StartService(false); }
int UT_TimerServiceStartManual() { return StartService(true); }

void UT_TimerServiceStop() {
  std::unique_lock lk(g_svc.mu);
  if (!g_svc.list) return;
  if (IsRunner()) {
    lk.unlock();
    UT_ErrorLog(UT_MOD_UT, "UT_TimerServiceStop: called from a timer callback\n");
    return;
  }
  g_svc.stop = true;
  UtThread* th = g_svc.thread;
  g_svc.thread = nullptr;
  g_svc.wake.notify_all();
  lk.unlock();
  if (th) UT_JoinThread(th);
  lk.lock();
  // The timers belong to their owners, who delete them; only the entries go.
  TimerList* l = g_svc.list;
  for (TimerEntry* e = l->head; e;) {
    TimerEntry* next = e->next;
    std::free(e);
    e = next;
  }
  FreeSpareLocked();
  std::free(l);
  g_svc.list = nullptr;
  g_svc.manual = false;
}

void UT_TimerSetClock(UtTimerClock clock) {
  std::lock_guard lk(g_svc.mu);
  g_svc.clock = clock;
}

int UT_TimerPoll() {
  std::unique_lock lk(g_svc.mu);
  if (!g_svc.list || !g_svc.manual) return -1;
  return RunDueLocked(lk);
}

int UT_TimerPendingCount() {
  std::lock_guard lk(g_svc.mu);
  return g_svc.list ? static_cast<int>(g_svc.list->count) : 0;
}
