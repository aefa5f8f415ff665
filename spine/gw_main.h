// The spine of the gateway process: the start-up sequence in its fixed
// order, the main loop and its 5 ms tick, the tick timer, and the start-up
// steps that belong to no other service.
#pragma once

#include <semaphore.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "platform/runtime_params.h"
#include "platform/watchdog.h"
#include "transport/pt_msgq.h"
#include "platform/gw_trace.h"

// The tick period and the delay of the first expiry after arming.
inline constexpr long GW_TICK_PERIOD_NS = 5'000'000;
inline constexpr long GW_TICK_FIRST_S = 1;

// Set when the tick timer is armed, cleared by its first expiry.
extern std::atomic<std::uint8_t> g_bFirstTimer;
// Expiries of the tick timer.
extern std::atomic<std::uint32_t> g_dwTimerTick;
// The tick's message buffer: one call-server message per tick.
extern std::uint8_t g_aucMainMsgBuf[PT_MSGQ_MAX_MSG];

// The process after the board is installed: start-up, then the main loop.
// Returns 0 once the main-exit flag is found set after a tick.
int GW_Main();

// One tick (main thread only).
void GW_MainTick();
// Waits for the next tick and runs it: 1 when the main-exit flag was set
// after it, else 0.
int GW_MainLoopOnce();

// Logs the time of day with the timer and tick counts.
int PrintTickTiming();

// The tick semaphore, process-private with the initial value 1 (so that the
// first tick runs at once): the sem_init result.
int GW_InitTickSem();
sem_t* GW_TickSem();
// Creates and arms the tick timer (first expiry after 1 s, then every 5 ms),
// with the watchdog stopped until that first expiry. A timer that cannot be
// created or armed is tried once more; then the board is restarted, as a
// board without its tick would otherwise stand with its watchdog stopped.
// 0 when armed.
int SetTimer_10MSec();
// The tick timer's expiry (on the timer's notification thread).
void Timer_1_HISR(union sigval value);
// Arms the tick timer again as SetTimer_10MSec does: 0, or 1 on failure.
int changetimer_HISR();
// Deletes the tick timer (benchmarks and tests).
void GW_StopTickTimer();

// Start-up steps.
int GW_SetPriority();
int GW_InitProtocol();
void GW_CheckPHY();
void Err_InitVal();

// The services start-up and the tick call that live elsewhere: the real ones
// unless a test replaced them.
struct GwServices {
  // The tick's duties.
  int (*ptMsgQReceive)(PtMsgQHandle handle, void* buffer, int size);
  int (*Process_IPKTS_Msg)(const void* message);
  int (*Register_IPKTS_Timer)();
  int (*PSTN_ScanLines)();
  int (*Process_Voice_Tick)();
  int (*ProcessHXLV)();
  // The transport start.
  int (*ptKTSProtInitialize)(std::uint32_t flags);
  PtMsgQHandle (*ptMsgQOpen)(int object, int mode, std::uint8_t read_write);
  int (*ptSockSetTos)(std::uint8_t tos);
  std::uint8_t (*ptStunIsEnabled)();
  int (*ptStunStart)(std::uint8_t mode, std::uint32_t server_ip, std::uint16_t server_port);
  int (*bootenv_set)(const char* name, const char* value);
  // The tick timer, and what follows when it cannot be had.
  int (*timer_create)(clockid_t clock, sigevent* event, timer_t* timer);
  int (*timer_settime)(timer_t timer, int flags, const itimerspec* value, itimerspec* old);
  int (*timer_delete)(timer_t timer);
  void (*reset_gw)(const char* reason);
};
extern const GwServices kGwRealServices;
GwServices& GW_Services();
