// The main tick's timing as the simulated board sees it through the tick
// hook: how late each tick starts against the tick timer's schedule, and
// the main thread's CPU time from one tick to the next. Off until a
// control-socket client starts a window, so it costs nothing otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace board {

class TickTiming {
 public:
  struct Summary {
    std::uint64_t ticks = 0;  // ticks seen in the window
    double late_p50_us = 0, late_p99_us = 0, late_max_us = 0;
    double cpu_p50_us = 0, cpu_p99_us = 0, cpu_max_us = 0, cpu_mean_us = 0;
    std::uint64_t back_to_back = 0;  // ticks that started a period or more late
  };

  // A new power-on: the next tick is the first, which runs as the timer is
  // armed; tick n after it is due first + 1 s + (n - 1) periods.
  void PowerOn(unsigned period_us);
  // From the tick hook, on the main thread: the tick's index since power-on
  // (0 for the first), its start on CLOCK_REALTIME (the tick timer's clock)
  // and the main thread's CPU time.
  void OnTick(std::uint64_t index, std::int64_t realtime_ns, std::int64_t thread_cpu_ns);
  // Every tick hook takes its index here (main thread only).
  std::uint64_t NextIndex() { return seen_.fetch_add(1, std::memory_order_relaxed); }
  // Whether OnTick wants the clocks read (the first tick, or a window open).
  bool Wanted(std::uint64_t index) const { return index == 0 || open_.load(std::memory_order_relaxed); }

  void Start();  // opens a new window, dropping the last one's samples
  void Stop();
  Summary Get() const;

 private:
  static constexpr std::size_t kMaxSamples = 1u << 20;
  std::atomic<bool> open_{false};
  std::atomic<std::uint64_t> seen_{0};
  mutable std::mutex mu_;
  unsigned period_us_ = 5000;
  bool have_first_ = false;
  std::int64_t first_ns_ = 0;
  bool have_last_cpu_ = false;
  std::int64_t last_cpu_ns_ = 0;
  std::vector<float> late_us_;
  std::vector<float> cpu_us_;
};

// The control socket's answer to `ticks timing`.
std::string FormatTickTiming(const TickTiming::Summary& s);

}  // namespace board
