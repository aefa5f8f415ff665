/*
 * Holds waiting threads at two gates until the start-up side lets them through. Init_RunGates
 * posts a few tokens up front, then feeds both gates by their waiter counts, and at last leaves
 * them open. Each gate guards its tokens and open flag with its mutex; the waiter count is an
 * atomic, read without it.
 */
#include "platform/start_gates.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/clock.h"

namespace {

// A counting gate that can also be left open for good.
class StartGate {
 public:
  void Post() {
    {
      std::lock_guard lk(mu_);
      ++tokens_;
    }
    cv_.notify_one();
  }
  void OpenForGood() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard lk(mu_);
    tokens_ = 0;
    open_ = false;
  }
  void Wait() {
    // Counted before blocking, so that the polling in Init_RunGates sees this thread and posts for
    // it.
    waiters_.fetch_add(1, std::memory_order_relaxed);
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return open_ || tokens_ > 0; });
      // An open gate uses up no token; otherwise each post lets one waiter pass.
      if (!open_) --tokens_;
    }
    waiters_.fetch_sub(1, std::memory_order_relaxed);
  }
  int waiters() const { return waiters_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int tokens_ = 0;
  bool open_ = false;
  std::atomic<int> waiters_{0};
};

// Never destroyed: a thread may still wait at a gate when the process ends.
StartGate& g_gate1 = *new StartGate;
StartGate& g_gate2 = *new StartGate;

}  // namespace

int Init_WaitStart1() {
  g_gate1.Wait();
  return 0;
}

int Init_WaitStart2() {
  g_gate2.Wait();
  return 0;
}

int Init_GateWaiters(int gate) {
  if (gate == 1) return g_gate1.waiters();
  if (gate == 2) return g_gate2.waiters();
  return -1;
}

void Init_CloseGates() {
  g_gate1.Close();
  g_gate2.Close();
}

void Init_RunGates(int settle_ms, int poll_ms) {
  for (int i = 0; i < 2; ++i) g_gate1.Post();
  for (int i = 0; i < 4; ++i) g_gate2.Post();
  SleepMs(settle_ms);
  for (;;) {
    const int w1 = g_gate1.waiters();
    const int w2 = g_gate2.waiters();
    if (w1 > 0) g_gate1.Post();
    if (w2 > 0) g_gate2.Post();
    // Both counts must be zero in the same round; a single waiter at either gate brings another
    // pause and round.
    if (w1 == 0 && w2 == 0) break;
    SleepMs(poll_ms);
  }
  g_gate1.OpenForGood();
  g_gate2.OpenForGood();
}
