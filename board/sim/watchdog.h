// The board's hardware watchdog as the GPIO driver runs it: it runs from
// power-on, is refreshed by requests 81 and 82, stopped by 83 and started by
// 84, and bites (restarts the board) when it runs and no refresh came for
// longer than its timeout.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace board::sim {

class SimWatchdog {
 public:
  using Clock = std::chrono::steady_clock;
  // Requests kept in the log, oldest dropped first.
  static constexpr std::size_t kLogSize = 16;

  struct State {
    bool running = false;
    std::uint64_t refreshes = 0;
    // Every bite since the board root was made.
    std::uint64_t bites = 0;
    unsigned last = 0;  // last request, 0 before the first
    std::vector<unsigned> log;  // oldest first
    unsigned timeout_ms = 0;
  };

  // Powers on: running, its time counted from now. bites_path keeps the
  // bite count across restarts ("" keeps it in memory only).
  SimWatchdog(unsigned timeout_ms, std::string bites_path, Clock::time_point now = Clock::now());
  ~SimWatchdog();
  SimWatchdog(const SimWatchdog&) = delete;
  SimWatchdog& operator=(const SimWatchdog&) = delete;

  // GPIO requests 81 to 84 (others are ignored).
  void Request(unsigned long code, Clock::time_point now = Clock::now());

  // True when it bit at now: it ran and the last refresh (or start) is more
  // than the timeout ago. A bite counts, and the watchdog stops, as the
  // board it restarts has not started it yet.
  bool Check(Clock::time_point now);

  State Get() const;

  // Starts the thread that checks it every few milliseconds and calls
  // on_bite (on that thread) after each bite. Once only.
  void StartMonitor(std::function<void()> on_bite);
  void StopMonitor();

 private:
  void Monitor();

  const unsigned timeout_ms_;
  const std::string bites_path_;
  mutable std::mutex mu_;
  bool running_ = true;
  Clock::time_point since_;
  std::uint64_t refreshes_ = 0;
  std::uint64_t bites_ = 0;
  std::deque<unsigned> log_;
  unsigned last_ = 0;

  std::function<void()> on_bite_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace board::sim
