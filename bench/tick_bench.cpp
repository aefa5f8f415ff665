// The main tick: the cost of one tick with idle duties, and how late the
// ticks start against their 5 ms schedule on the real tick timer over a
// bounded run (60 s; TKRB_BENCH_SECONDS shortens it). Prints name<TAB>value
// lines.
#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/board_info.h"
#include "spine/gw_main.h"
#include "platform/watchdog.h"
#include "tests/support/sim_root.h"

namespace {

using Clock = std::chrono::steady_clock;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

// Median over runs of the per-tick time of a batch of ticks.
double TickCost() {
  std::vector<double> samples;
  for (int r = 0; r < 101; ++r) {
    const auto t0 = Clock::now();
    for (int i = 0; i < 1000; ++i) GW_MainTick();
    samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / 1000);
  }
  return Percentile(std::move(samples), 0.5);
}

struct Lateness {
  std::vector<double> late_us;
  long back_to_back = 0;
};

// Runs the main loop on the real timer for the given seconds. Tick k after
// the first is due 1 s + (k - 1) * 5 ms after arming.
Lateness RunOnTimer(int seconds) {
  Lateness out;
  GW_InitTickSem();
  if (SetTimer_10MSec() != 0) return out;
  const auto armed = Clock::now();
  g_bMainExit = 0;
  sem_wait(GW_TickSem());  // the first tick runs at once
  GW_MainTick();
  const auto end = armed + std::chrono::seconds(seconds);
  for (long k = 1;; ++k) {
    int pending = 0;
    sem_getvalue(GW_TickSem(), &pending);
    if (pending > 0) ++out.back_to_back;
    while (sem_wait(GW_TickSem()) != 0) {
    }
    const auto now = Clock::now();
    const auto due = armed + std::chrono::seconds(GW_TICK_FIRST_S) + std::chrono::nanoseconds(GW_TICK_PERIOD_NS) * (k - 1);
    out.late_us.push_back(std::chrono::duration<double, std::micro>(now - due).count());
    GW_MainTick();
    std::fflush(stdout);
    if (now >= end) break;
  }
  g_bMainExit = 1;
  GW_StopTickTimer();
  return out;
}

}  // namespace

int main() {
  int seconds = 60;
  if (const char* s = std::getenv("TKRB_BENCH_SECONDS")) seconds = std::max(2, std::atoi(s));

  // Start-up's own lines would mix with the table: park them while it runs.
  std::fflush(stdout);
  const int table = dup(1);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (table < 0 || null < 0 || dup2(null, 1) < 0) return 1;
  close(null);

  tkrb::test::SimRoot root;
  TKRB_InitGPIO();
  g_bWatchdogEnable = 1;
  const double cost = TickCost();
  const Lateness l = RunOnTimer(seconds);

  std::fflush(stdout);
  dup2(table, 1);
  close(table);
  if (l.late_us.empty()) {
    std::fprintf(stderr, "tick_bench: the tick timer did not start\n");
    return 1;
  }
  std::printf("GW_MainTick (idle duties)\t%.0f\n", cost);
  std::printf("tick lateness p50 (us)\t%.1f\n", Percentile(l.late_us, 0.5));
  std::printf("tick lateness p99 (us)\t%.1f\n", Percentile(l.late_us, 0.99));
  std::printf("tick lateness max (us)\t%.1f\n", *std::max_element(l.late_us.begin(), l.late_us.end()));
  std::printf("ticks run (%d s)\t%zu\n", seconds, l.late_us.size() + 1);
  std::printf("ticks run back to back\t%ld\n", l.back_to_back);
  return 0;
}
