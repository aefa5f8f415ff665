/*
 * Connects a test to console channel 0 through one pump thread. Type() queues keys, the pump draws
 * them in through LineGetc() and appends channel output to out_, and Echo(), EchoUntil() and
 * Drain() take that text away. mu_ guards the key queue, the text and in_flight_. The tty hooks
 * are plain functions that find the rig through the static rig_, so a second live rig would take
 * over the first one's line.
 */
#include "tests/support/console_rig.h"

#include <chrono>
#include <vector>

#include "console/tty.h"
#include "platform/config_store.h"
#include "platform/console_channels.h"

namespace tkrb::test {

std::atomic<int> ConsoleRig::now_{1000};
std::atomic<int> ConsoleRig::step_{1};

ConsoleRig* ConsoleRig::rig_ = nullptr;

int ConsoleRig::LineGetc(char* out, void*) {
  ConsoleRig* r = rig_;
  if (!r) return 0;
  std::lock_guard lk(r->mu_);
  if (r->keys_.empty()) return 0;
  *out = r->keys_.front();
  r->keys_.pop_front();
  // The key has left keys_ but may not be in the channel yet; counting it keeps Typed() from
  // succeeding in that gap.
  ++r->in_flight_;
  return 1;
}

// Returns the time after the step: from 1000 with step 1, the first reading is 1001.
int ConsoleRig::Tick() { return now_.fetch_add(step_.load()) + step_.load(); }

ConsoleRig::ConsoleRig() : root_(QuietOptions()) {
  // Set before the line is registered and the pump starts, since LineGetc() yields no key while
  // rig_ is null.
  rig_ = this;
  ConfigParamInit();
  tty_open_serial();
  tty_set_ticks_source(&ConsoleRig::Tick);
  step_.store(1);
  chan_out_init();
  chan_in_init();
  // Keys reach the channel through the pump below, not through the line.
  tty_register_virtual(kLine, LineGetc, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
  chan_out_open(0, kLine, 16384, 1);
  chan_in_open(0, kLine, 1024, 1);
  pump_ = std::thread([this] { Pump(); });
}

ConsoleRig::~ConsoleRig() {
  // Raised before the channel is reset, so that a pump woken by the reset finds the flag and
  // leaves its loop.
  stop_.store(true);
  // A pump waiting for room in the input channel wakes when it goes.
  chan_in_init();
  pump_.join();
  chan_out_init();
  tty_unregister_virtual(kLine);
  tty_set_ticks_source(nullptr);
  tty_close_serial();
  rig_ = nullptr;
}

void ConsoleRig::Pump() {
  std::vector<char> buf(16384 + 16);
  while (!stop_.load()) {
    bool moved = false;
    const int n = chan_out_read(0, buf.data());
    if (n > 0) {
      std::lock_guard lk(mu_);
      out_.append(buf.data(), static_cast<std::size_t>(n));
      moved = true;
    }
    // The line pump's way: one key through the line, waiting for room.
    if (chan_in_pump_one(0) == 1) moved = true;
    {
      std::lock_guard lk(mu_);
      // Cleared after chan_in_pump_one() has returned, so Typed() cannot succeed while that call
      // still waits for room.
      in_flight_ = 0;
    }
    if (!moved) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void ConsoleRig::Type(const std::string& keys) {
  std::lock_guard lk(mu_);
  keys_.insert(keys_.end(), keys.begin(), keys.end());
}

bool ConsoleRig::Typed(int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (keys_.empty() && in_flight_ == 0) return true;
    }
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string ConsoleRig::Echo() {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::lock_guard lk(mu_);
  std::string s;
  s.swap(out_);
  return s;
}

std::string ConsoleRig::EchoUntil(const std::string& what, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    {
      std::lock_guard lk(mu_);
      // Search and swap share one lock, so the text handed back is exactly the text searched.
      if (out_.find(what) != std::string::npos || std::chrono::steady_clock::now() > end) {
        std::string s;
        s.swap(out_);
        return s;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string ConsoleRig::Drain(int quiet_ms) {
  // With quiet_ms 60, text arriving at 10 ms is returned at 60, and an empty wait up to 120 ends
  // the loop.
  std::string all, s;
  // "\x01" never comes: each wait ends when quiet_ms pass.
  while (!(s = EchoUntil("\x01", quiet_ms)).empty()) all += s;
  return all;
}

}  // namespace tkrb::test
