// Placeholder: completed by platform/ (reset with a recorded reason). The
// reason is printed but not yet kept in the reset history; the board is
// restarted as the finished operation does.
#include "platform/reset.h"

#include <cstdio>

#include "board/board.h"
#include "platform/gw_main.h"
#include "platform/watchdog.h"

void reset_gw(const char* reason) {
  WATCHDOG_KICK(1);
  std::printf("reset_gw called[%s] ~~~~\n", reason ? reason : "");
  std::fflush(stdout);
  // Nothing refreshes the watchdog from here on: a reboot that does not
  // happen ends in a bite.
  g_bWatchdogEnable.store(0, std::memory_order_relaxed);
  for (;;) {
    board::Get().System().Reboot();
    SleepMs(100);
  }
}
