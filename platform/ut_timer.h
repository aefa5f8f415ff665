// The one-second timer service of the DSP voice library. Expiries are whole
// seconds counted from the service's start on a monotonic clock; one thread
// looks at the pending list once a second and calls each due callback
// without the service lock, so a callback may start or stop timers. A timer
// started for N seconds fires between N - 1 and N + 1 seconds later.
#pragma once

#include <cstdint>

struct UtTimer;

using UtTimerCallback = void (*)(void*);

// A new timer with no callback, or NULL. The owner reuses it for every start
// and frees it with UT_DeleteTimer.
UtTimer* Timer_create();

// Schedules callback(arg) about `seconds` ahead. A timer that is already
// pending is re-armed: its earlier expiry is dropped. NULL timer, callback
// or argument: logged, nothing scheduled.
void UT_StartTimer(UtTimer* timer, std::uint32_t seconds, UtTimerCallback callback, void* arg);

// Takes the timer's pending expiry out, if any. An expiry that the service
// has already taken still runs its callback, which UT_TimerIsStale tells.
void UT_StopTimer(UtTimer* timer);

// Stops and frees the timer. When its callback is running on another
// thread, waits for it to return first, so the callback never outlives the
// timer; from the timer's own callback it frees at once. Must not be called
// while holding a lock that the callback takes.
void UT_DeleteTimer(UtTimer* timer);

// From inside the timer's callback: 1 when the timer was stopped, restarted
// or deleted by another thread after the service took this expiry, so the
// expiry belongs to a request that is gone; 0 otherwise (and on any other
// thread). Test it under the lock the stopping thread holds to stop.
int UT_TimerIsStale(UtTimer* timer);

// The timer thread's entry: runs the service until it is stopped.
void* UT_TimerThread(void* arg);

// Starts the service and its thread: 0, or -1 when the list can't be
// allocated or the thread can't be started. A second start changes nothing.
int UT_TimerServiceStart();
// Stops the thread and drops every pending expiry; the timers stay their
// owners'. Not from a timer callback.
void UT_TimerServiceStop();

// ---- Test hooks.

// The seconds source of the service (NULL: the monotonic clock). Set it
// before the service starts.
using UtTimerClock = std::uint32_t (*)();
void UT_TimerSetClock(UtTimerClock clock);
// Starts the service without its thread; UT_TimerPoll then drives it.
int UT_TimerServiceStartManual();
// One pass of the timer thread's loop on the calling thread: calls every due
// callback. The number of callbacks called, -1 when the service isn't
// running or its own thread drives it.
int UT_TimerPoll();
// The number of pending expiries.
int UT_TimerPendingCount();
