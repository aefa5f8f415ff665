// The SMS timers on their own thread: the lateness of timer callbacks
// after their due 10 ms tick, and the expiries merged, while one port's
// steps block for a DSP answer delay (a sleep of that length stands in for
// the DSP call). Every port re-arms a 3-tick timer from its callback.
// Prints name<TAB>value lines.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "trunk/sms_timer.h"

namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, the timers' clock

constexpr int kTicks = 3;
constexpr std::int64_t kTickNs = SMS_TICK_MS * 1000000LL;

std::mutex g_lock;
std::vector<double> g_lateUs;
Clock::time_point g_due[PSTN_MAX_PORTS];
std::atomic<int> g_blockMs{0};
std::atomic<bool> g_run{false};

std::int64_t Ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The tick a timer armed now with kTicks fires on: the next grid point of
// the 10 ms expiries (whole seconds on the monotonic clock), then two more.
Clock::time_point Due(Clock::time_point armed) {
  const std::int64_t next = (Ns(armed) / kTickNs + 1) * kTickNs;
  return Clock::time_point(std::chrono::nanoseconds(next + (kTicks - 1) * kTickNs));
}

int Step(int port, int /*reason*/) {
  const auto now = Clock::now();
  {
    std::lock_guard lk(g_lock);
    g_lateUs.push_back(static_cast<double>(Ns(now) - Ns(g_due[port])) / 1000.0);
  }
  if (port == 0 && g_blockMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_blockMs.load()));
  if (g_run) {
    const auto armed = Clock::now();
    g_due[port] = Due(armed);
    smsTimerStart("sms", port, kTicks, 0, 0, Step);
  }
  return 0;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

}  // namespace

int main() {
  smsTimerInit();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the first whole second
  for (const int block : {0, 5, 20, 50}) {
    g_blockMs = block;
    {
      std::lock_guard lk(g_lock);
      g_lateUs.clear();
    }
    const auto before = smsTimerStats();
    g_run = true;
    for (int p = 0; p < PSTN_MAX_PORTS; ++p) {
      g_due[p] = Due(Clock::now());
      smsTimerStart("sms", p, kTicks, 0, 0, Step);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    g_run = false;
    for (int p = 0; p < PSTN_MAX_PORTS; ++p) smsTimerStop("sms", p);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto after = smsTimerStats();
    std::vector<double> late;
    {
      std::lock_guard lk(g_lock);
      late = g_lateUs;
    }
    std::printf("sms_timer_late_p50_us block=%dms\t%.0f\n", block, Percentile(late, 0.5));
    std::printf("sms_timer_late_p99_us block=%dms\t%.0f\n", block, Percentile(late, 0.99));
    std::printf("sms_timer_callbacks block=%dms\t%zu\n", block, late.size());
    std::printf("sms_timer_merged_per_s block=%dms\t%.1f\n", block,
                static_cast<double>(after.merged - before.merged) / 1.6);
  }
  std::printf("sms_timer_worst_tick_late_us\t%lld\n", static_cast<long long>(smsTimerStats().worstLateUs));
  smsTimerShutdown();
  return 0;
}
