// The console channels on a test's own terminal line, for in-process tests
// of the line reader, the editor and the session: keys typed go into
// console input channel 0, echo and console text come from output channel
// 0, and the console clock steps by a set amount at every reading.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/sim_root.h"

namespace tkrb::test {

class ConsoleRig {
 public:
  // The channels sit on virtual line 2, whose keys come from Type().
  static constexpr int kLine = 2;

  ConsoleRig();
  ~ConsoleRig();
  ConsoleRig(const ConsoleRig&) = delete;
  ConsoleRig& operator=(const ConsoleRig&) = delete;

  // Keys are moved into input channel 0 by a pump thread as the channel
  // takes them (it holds 1024).
  void Type(const std::string& keys);
  // Waits until every key typed is in the channel or taken from it.
  bool Typed(int timeout_ms = 5000);
  // The text on output channel 0 since the last call (a drain thread
  // takes it as it comes).
  std::string Echo();
  // Waits until the text so far holds what, then returns all of it (and
  // forgets it); what it had when the time ran out otherwise.
  std::string EchoUntil(const std::string& what, int timeout_ms = 5000);
  // All the text until none has come for quiet_ms.
  std::string Drain(int quiet_ms = 60);
  // Every reading of the console clock moves it on by step (10 ms units).
  void ClockStep(int step) { step_.store(step); }
  static int Now() { return now_.load(); }

  SimRoot& root() { return root_; }

 private:
  static int Tick();
  static int LineGetc(char* out, void* context);
  void Pump();
  static ConsoleRig* rig_;
  int in_flight_ = 0;

  SimRoot root_;
  std::mutex mu_;
  std::deque<char> keys_;
  std::string out_;
  std::atomic<bool> stop_{false};
  std::thread pump_;
  static std::atomic<int> now_;
  static std::atomic<int> step_;
};

}  // namespace tkrb::test
