#include "platform/reset.h"

#include <time.h>

#include <atomic>
#include <cstdio>

#include "board/board.h"
#include "platform/config_store.h"
#include "platform/clock.h"
#include "platform/gw_trace.h"
#include "platform/watchdog.h"

namespace {

std::atomic<ResetSleepFn> g_sleep{nullptr};

void Sleep(int ms) {
  const ResetSleepFn fn = g_sleep.load(std::memory_order_acquire);
  (fn ? fn : SleepMs)(ms);
}

constexpr int kGraceSteps = 14;
constexpr int kStepMs = 100;

}  // namespace

void reset_gw(const char* reason) {
  if (!reason) reason = "";

  // ctime_r gives 24 characters and a line end (26 bytes with the NUL).
  char now[64];
  const time_t t = ::time(nullptr);
  if (!::ctime_r(&t, now)) std::snprintf(now, sizeof now, "%-24s\n", "?");
  char record[150];
  std::snprintf(record, sizeof record, "%.24s  %.*s", now, RESET_REASON_MAX, reason);
  std::printf("  Current Time : %-24s", now);

  char count[150];
  int slot = 0;
  if (ConfigGetParam("RESET_CNT", count, sizeof count) == CONFIG_OK) {
    std::printf("   Reset Count :  %s\r\n", count);
    slot = count[1] - '0';
  } else {
    std::puts("   Reset Count :  00 \r");
  }
  if (slot > 4) slot = 0;
  // A second character below '0' leaves the history as it is.
  if (slot >= 0) {
    char key[16];
    char next[8];
    std::snprintf(key, sizeof key, "RESET_%02d", slot + 1);
    std::snprintf(next, sizeof next, "%02d", (slot + 1) % 5);
    ConfigSetParam(key, record);
    ConfigSetParam("RESET_CNT", next);
  }
  // A commit that fails loses the record; the board restarts anyway.
  ConfigCommit();

  WATCHDOG_KICK(1);
  std::printf("reset_gw called[%s] ~~~~\n", reason);
  std::fflush(stdout);
  // The hardware watchdog keeps running: a reboot that never comes ends in
  // a bite.
  g_bWatchdogEnable.store(0, std::memory_order_relaxed);

  for (int i = 0; i < kGraceSteps; ++i) Sleep(kStepMs);
  GW_TRACE(GW_LOG_INFO, "RB_AUTOBOOT\r\n");
  for (;;) {
    board::Get().System().Reboot();
    Sleep(kStepMs);
  }
}

void ResetSetSleepHook(ResetSleepFn fn) { g_sleep.store(fn, std::memory_order_release); }
