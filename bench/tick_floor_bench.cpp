// The floor under the main tick's lateness: the tick's own mechanism (a
// CLOCK_REALTIME interval timer with thread notification posting a
// semaphore that one thread waits on, first expiry 1 s after arming, then
// every 5 ms) with nothing done in the tick. What the gateway's tick shows
// above this is the gateway's; the rest is the kernel's and the C
// library's wake-up on this machine. Bounded run: TKRB_BENCH_SECONDS (10 by
// default). Prints name<TAB>value lines; bench/tick_full.py runs it beside
// the gateway's timing window to compare both in one run.
#include <semaphore.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::system_clock;  // the timer's clock
constexpr long kPeriodNs = 5'000'000;

sem_t g_sem;
std::atomic<bool> g_stop{false};

void OnExpiry(union sigval /*value*/) {
  if (!g_stop.load(std::memory_order_relaxed)) sem_post(&g_sem);
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

}  // namespace

int main() {
  int seconds = 10;
  if (const char* s = std::getenv("TKRB_BENCH_SECONDS")) seconds = std::max(2, std::atoi(s));
  sem_init(&g_sem, 0, 1);
  sigevent ev{};
  ev.sigev_notify = SIGEV_THREAD;
  ev.sigev_notify_function = OnExpiry;
  timer_t timer{};
  if (timer_create(CLOCK_REALTIME, &ev, &timer) != 0) {
    std::perror("timer_create");
    return 1;
  }
  itimerspec its{};
  its.it_value.tv_sec = 1;
  its.it_interval.tv_nsec = kPeriodNs;
  if (timer_settime(timer, 0, &its, nullptr) != 0) {
    std::perror("timer_settime");
    return 1;
  }
  const auto armed = Clock::now();
  sem_wait(&g_sem);  // the first tick runs at once
  std::vector<double> late_us;
  const auto end = armed + std::chrono::seconds(seconds);
  for (long k = 1;; ++k) {
    while (sem_wait(&g_sem) != 0) {
    }
    const auto now = Clock::now();
    const auto due = armed + std::chrono::seconds(1) + std::chrono::nanoseconds(kPeriodNs) * (k - 1);
    late_us.push_back(std::chrono::duration<double, std::micro>(now - due).count());
    if (now >= end) break;
  }
  g_stop.store(true);
  timer_delete(timer);
  std::printf("tick floor lateness p50 (us)\t%.1f\n", Percentile(late_us, 0.5));
  std::printf("tick floor lateness p99 (us)\t%.1f\n", Percentile(late_us, 0.99));
  std::printf("tick floor lateness max (us)\t%.1f\n", *std::max_element(late_us.begin(), late_us.end()));
  std::printf("tick floor ticks (%d s)\t%zu\n", seconds, late_us.size() + 1);
  return 0;
}
