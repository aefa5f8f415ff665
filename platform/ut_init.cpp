#include "platform/ut_init.h"

#include <atomic>

#include "platform/ut_os.h"
#include "platform/ut_timer.h"

namespace {

// Read without a lock by whoever changes the trace levels.
std::atomic<UtSem*> g_log_sem{nullptr};

}  // namespace

int UT_Init() {
  if (UT_TimerServiceStart() != 0) return -1;
  if (!g_log_sem.load()) {
    UtSem* s = UT_CreateSem(1);
    UtSem* expected = nullptr;
    if (!g_log_sem.compare_exchange_strong(expected, s)) UT_DeleteSem(s);
  }
  return 0;
}

int UT_Close() {
  UT_TimerServiceStop();
  if (UtSem* s = g_log_sem.exchange(nullptr)) {
    // Let a level change that holds it finish first.
    UT_SemWait(s, UT_WAIT_FOREVER);
    UT_DeleteSem(s);
  }
  return 0;
}

UtSem* UT_LogSem() { return g_log_sem.load(); }
