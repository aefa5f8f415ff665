/*
 * Gathers tick lateness and CPU time while a window is open and reduces them to percentiles.
 * PowerOn clears the state, tick 0 fixes the origin of the schedule, and Start opens a window
 * whose samples OnTick adds. Stop closes it but keeps the samples for Get, which copies them under
 * the lock and sorts the copies after releasing it, so the tick thread does not wait for the
 * sorting.
 */
#include "board/sim/tick_timing.h"

#include <algorithm>
#include <cstdio>

namespace board {

namespace {

constexpr std::int64_t kFirstExpiryNs = 1'000'000'000;

// Takes a copy because it sorts. The rank is rounded to the nearest sample: with six samples and p
// 0.5, 0.5 * 5 + 0.5 = 3, the fourth smallest.
double Percentile(std::vector<float> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

}  // namespace

void TickTiming::PowerOn(unsigned period_us) {
  std::lock_guard lk(mu_);
  period_us_ = period_us;
  have_first_ = false;
  have_last_cpu_ = false;
  late_us_.clear();
  cpu_us_.clear();
  seen_.store(0, std::memory_order_relaxed);
  open_.store(false, std::memory_order_relaxed);
}

void TickTiming::OnTick(std::uint64_t index, std::int64_t realtime_ns, std::int64_t thread_cpu_ns) {
  std::lock_guard lk(mu_);
  // Kept even with the window closed, since a later window needs this origin.
  if (index == 0) {
    have_first_ = true;
    first_ns_ = realtime_ns;
  }
  if (!open_.load(std::memory_order_relaxed)) return;
  if (have_last_cpu_ && cpu_us_.size() < kMaxSamples)
    cpu_us_.push_back(static_cast<float>(thread_cpu_ns - last_cpu_ns_) / 1000.0f);
  last_cpu_ns_ = thread_cpu_ns;
  have_last_cpu_ = true;
  // Without the first tick (a window opened before power-on ended) there is
  // no schedule to judge against.
  if (!have_first_ || index == 0 || late_us_.size() >= kMaxSamples) return;
  // With a 5000 us period, tick 3 is due 1 s + 2 * 5 ms = 1.010 s after the first.
  const std::int64_t due = first_ns_ + kFirstExpiryNs + static_cast<std::int64_t>(index - 1) * period_us_ * 1000;
  // Negative when the tick starts early.
  late_us_.push_back(static_cast<float>(realtime_ns - due) / 1000.0f);
}

void TickTiming::Start() {
  std::lock_guard lk(mu_);
  late_us_.clear();
  cpu_us_.clear();
  // Otherwise the first CPU sample would span the time before this window.
  have_last_cpu_ = false;
  open_.store(true, std::memory_order_relaxed);
}

void TickTiming::Stop() { open_.store(false, std::memory_order_relaxed); }

TickTiming::Summary TickTiming::Get() const {
  std::vector<float> late, cpu;
  unsigned period_us = 0;
  {
    std::lock_guard lk(mu_);
    late = late_us_;
    cpu = cpu_us_;
    period_us = period_us_;
  }
  Summary s;
  s.ticks = late.size();
  s.late_p50_us = Percentile(late, 0.5);
  s.late_p99_us = Percentile(late, 0.99);
  if (!late.empty()) s.late_max_us = *std::max_element(late.begin(), late.end());
  for (float l : late)
    if (l >= static_cast<float>(period_us)) ++s.back_to_back;
  s.cpu_p50_us = Percentile(cpu, 0.5);
  s.cpu_p99_us = Percentile(cpu, 0.99);
  if (!cpu.empty()) {
    s.cpu_max_us = *std::max_element(cpu.begin(), cpu.end());
    double sum = 0;
    for (float c : cpu) sum += c;
    s.cpu_mean_us = sum / static_cast<double>(cpu.size());
  }
  return s;
}

std::string FormatTickTiming(const TickTiming::Summary& s) {
  char buf[320];
  std::snprintf(buf, sizeof buf,
                "ticks=%llu late_p50_us=%.1f late_p99_us=%.1f late_max_us=%.1f late_ticks=%llu cpu_p50_us=%.2f "
                "cpu_p99_us=%.2f cpu_max_us=%.2f cpu_mean_us=%.2f",
                static_cast<unsigned long long>(s.ticks), s.late_p50_us, s.late_p99_us, s.late_max_us,
                static_cast<unsigned long long>(s.back_to_back), s.cpu_p50_us, s.cpu_p99_us, s.cpu_max_us,
                s.cpu_mean_us);
  return buf;
}

}  // namespace board
