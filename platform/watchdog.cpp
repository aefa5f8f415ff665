#include "platform/watchdog.h"

#include <unistd.h>

#include <cerrno>
#include <limits>

#include "board/board.h"
#include "platform/board_info.h"
#include "platform/gw_trace.h"

std::atomic<std::uint32_t> g_dwMainTick{0};
std::atomic<std::uint8_t> g_bMainExit{1};
std::atomic<std::uint8_t> g_bWatchdogEnable{0};
std::atomic<std::uint32_t> g_dwWatchdogCount{0};
std::atomic<std::uint32_t> g_dwMainLoopStops{0};

namespace {

// A board without /dev/devgpio refuses every request, as an ioctl on a
// descriptor that never opened does.
int GpioRequest(unsigned long code) {
  board::GpioDevice* gpio = GW_GpioDevice();
  if (!gpio) {
    errno = EBADF;
    return -1;
  }
  return gpio->Request(code);
}

}  // namespace

int WATCHDOG_KICK(std::uint8_t force) {
  const bool due = g_dwMainTick.load(std::memory_order_relaxed) % 5 == 0 &&
                   g_bWatchdogEnable.load(std::memory_order_relaxed) != 0;
  if (!due && !force) return 0;
  // The tick and the stall guard may refresh at once; each refresh takes
  // its own count, so the requests keep alternating.
  const std::uint32_t n = g_dwWatchdogCount.fetch_add(1, std::memory_order_relaxed) + 1;
  return GpioRequest(n % 2 ? board::kGpioWatchdogRefreshB : board::kGpioWatchdogRefreshA);
}

int WATCHDOG_DISABLE() {
  g_bWatchdogEnable.store(0, std::memory_order_relaxed);
  const int r = GpioRequest(board::kGpioWatchdogStop);
  GW_TRACE(GW_LOG_DEBUG, "WATCHDOG_DISABLE >>>>> \r\n");
  return r;
}

int WATCHDOG_ENABLE() {
  g_bWatchdogEnable.store(1, std::memory_order_relaxed);
  const int r = GpioRequest(board::kGpioWatchdogStart);
  GW_TRACE(GW_LOG_DEBUG, "WATCHDOG_ENABLE >>>>> \r\n");
  return r;
}

namespace {

// Nothing else runs on the thread: signals are taken by a thread of their
// own, so a stop still ends the process.
[[noreturn]] void ParkForever() {
  for (;;) pause();
}

std::atomic<GwParkFn> g_park{nullptr};

}  // namespace

void GW_StopMainLoopForGood() {
  g_bWatchdogEnable.store(0, std::memory_order_relaxed);
  g_dwMainLoopStops.fetch_add(1, std::memory_order_relaxed);
  const GwParkFn park = g_park.load();
  if (!park) ParkForever();
  park();
}

void GW_SetMainLoopPark(GwParkFn park) { g_park.store(park); }

bool StallGuard::Pass() {
  if (++passes_ < STALL_GUARD_PASSES_PER_CHECK) return false;
  passes_ = 0;
  const std::uint32_t now = g_dwMainTick.load(std::memory_order_relaxed);
  if (now != last_tick_) {
    last_tick_ = now;
    stalls_ = 0;
    return false;
  }
  if (stalls_ < std::numeric_limits<std::uint32_t>::max()) ++stalls_;
  // The stall count goes on while refreshes are off, so that turning them
  // on again does not give a stuck tick a fresh 4.9 s.
  if (stalls_ > STALL_GUARD_MAX_REFRESHES || !g_bWatchdogEnable.load(std::memory_order_relaxed)) return false;
  WATCHDOG_KICK(1);
  return true;
}
