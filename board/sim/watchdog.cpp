/*
 * Times a deadline that refreshes push back, and reports a bite when it passes while the watchdog
 * runs. Requests come from callers while an optional monitor thread polls the deadline, and one
 * mutex guards the state they share. The bite count is loaded at construction and, given a path,
 * written back after each bite.
 */
#include "board/sim/watchdog.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "board/board.h"
#include "board/sim/board_conf.h"

namespace board::sim {
namespace {

// A file that cannot be read, or text that does not start with a number, counts as 0 bites.
std::uint64_t LoadCount(const std::string& path) {
  if (path.empty()) return 0;
  const auto text = ReadFile(path);
  if (!text) return 0;
  return std::strtoull(text->c_str(), nullptr, 10);
}

}  // namespace

SimWatchdog::SimWatchdog(unsigned timeout_ms, std::string bites_path, Clock::time_point now)
    : timeout_ms_(timeout_ms), bites_path_(std::move(bites_path)), since_(now), bites_(LoadCount(bites_path_)) {}

SimWatchdog::~SimWatchdog() { StopMonitor(); }

void SimWatchdog::Request(unsigned long code, Clock::time_point now) {
  if (code < kGpioWatchdogRefreshA || code > kGpioWatchdogStart) return;
  std::lock_guard lk(mu_);
  log_.push_back(static_cast<unsigned>(code));
  if (log_.size() > kLogSize) log_.pop_front();
  last_ = static_cast<unsigned>(code);
  switch (code) {
    case kGpioWatchdogRefreshA:
    case kGpioWatchdogRefreshB:
      ++refreshes_;
      since_ = now;
      break;
    case kGpioWatchdogStop:
      running_ = false;
      break;
    case kGpioWatchdogStart:
      // A start while already running does not extend the time; only a refresh does.
      if (!running_) since_ = now;
      running_ = true;
      break;
  }
}

bool SimWatchdog::Check(Clock::time_point now) {
  std::uint64_t bites = 0;
  {
    std::lock_guard lk(mu_);
    // The limit is strict: with a timeout of 1000 ms, a gap of exactly 1000 ms does not bite.
    if (!running_ || now - since_ <= std::chrono::milliseconds(timeout_ms_)) return false;
    // Without this stop, each later poll would count the same expiry again.
    running_ = false;
    bites = ++bites_;
  }
  // Written after the lock is released so that file access does not hold up requests. If it fails,
  // the count in memory still stands.
  if (!bites_path_.empty() && WriteFileAtomic(bites_path_, std::to_string(bites) + "\n") != 0)
    std::fprintf(stderr, "sim: cannot write %s\n", bites_path_.c_str());
  return true;
}

SimWatchdog::State SimWatchdog::Get() const {
  std::lock_guard lk(mu_);
  State s;
  s.running = running_;
  s.refreshes = refreshes_;
  s.bites = bites_;
  s.last = last_;
  s.log.assign(log_.begin(), log_.end());
  s.timeout_ms = timeout_ms_;
  return s;
}

void SimWatchdog::StartMonitor(std::function<void()> on_bite) {
  std::lock_guard lk(mu_);
  if (thread_.joinable()) return;
  on_bite_ = std::move(on_bite);
  stop_ = false;
  thread_ = std::thread([this] { Monitor(); });
}

void SimWatchdog::StopMonitor() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (!thread_.joinable()) return;
  // A bite handler that stops the watchdog runs on the monitor itself.
  if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
  else thread_.join();
}

void SimWatchdog::Monitor() {
  // A tenth of the timeout keeps a bite within 10 % of it, but no busier
  // than every millisecond and no lazier than every 10 ms.
  const auto period = std::chrono::milliseconds(std::clamp(timeout_ms_ / 10, 1u, 10u));
  std::unique_lock lk(mu_);
  while (!stop_) {
    cv_.wait_for(lk, period, [this] { return stop_; });
    if (stop_) break;
    // Check locks mu_ itself and the handler may call back into the watchdog, so neither can run
    // under this lock.
    lk.unlock();
    if (Check(Clock::now()) && on_bite_) on_bite_();
    lk.lock();
  }
}

}  // namespace board::sim
