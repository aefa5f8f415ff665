// The hardware watchdog as the gateway drives it: refreshed from the main
// tick every fifth tick, forced by start-up and by the stall guard, stopped
// and started around long operations.
#pragma once

#include <atomic>
#include <cstdint>

// The main tick count: 5 ms units, +1 at the end of every tick; the time
// base of the tick-counted duties. Written by the main thread only.
extern std::atomic<std::uint32_t> g_dwMainTick;
// The main loop's stop flag: 1 during start-up and once the loop is to end
// after the current tick (the console's "mexit"); the tick timer posts only
// while it is 0.
extern std::atomic<std::uint8_t> g_bMainExit;
// 1 while the tick (and the stall guard) refresh the hardware watchdog.
extern std::atomic<std::uint8_t> g_bWatchdogEnable;
// Refreshes so far: an odd count sends request 82, an even one 81.
extern std::atomic<std::uint32_t> g_dwWatchdogCount;

// Refreshes when the tick count is a multiple of 5 and the watchdog is
// enabled, or whenever force is non-zero: the GPIO request's result, 0 when
// nothing was refreshed. Any thread.
int WATCHDOG_KICK(std::uint8_t force);
// Clear (set) the enabled flag and stop (start) the hardware watchdog: the
// GPIO request's result. Any thread.
int WATCHDOG_DISABLE();
int WATCHDOG_ENABLE();

// Stops the main loop for good so that the hardware watchdog restarts the
// board: clears the enabled flag (the watchdog itself keeps running) and
// parks the calling thread, which must be the main thread. Returns only
// when a test replaced the park.
void GW_StopMainLoopForGood();
// The park; nullptr restores the real one, an endless sleep. Tests only.
using GwParkFn = void (*)();
void GW_SetMainLoopPark(GwParkFn park);
// How often the main loop was stopped (tests).
extern std::atomic<std::uint32_t> g_dwMainLoopStops;

// The stall guard: every 100 ms it looks whether the tick count moved; while
// it stands still the guard keeps the board alive for at most 49 checks,
// after which the hardware watchdog restarts the board.
inline constexpr int STALL_GUARD_PASS_MS = 20;
inline constexpr unsigned STALL_GUARD_PASSES_PER_CHECK = 5;
inline constexpr std::uint32_t STALL_GUARD_MAX_REFRESHES = 49;

class StallGuard {
 public:
  // One 20 ms pass (the caller sleeps between passes): true when it
  // refreshed the watchdog.
  bool Pass();
  // Checks in a row that found the tick count unchanged.
  std::uint32_t stalls() const { return stalls_; }

 private:
  unsigned passes_ = 0;
  std::uint32_t last_tick_ = 0;
  std::uint32_t stalls_ = 0;
};
