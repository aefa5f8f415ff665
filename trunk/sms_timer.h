// The SMS timers: one running and one saved timer per port, counted in
// 10 ms ticks, and the thread that ticks them on its own expiries of the
// monotonic clock. A port's steps (its events and its timer callbacks)
// never overlap: each runs under the port's step lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "trunk/pstn_services.h"

// What a timer runs when it expires: (port, reason).
using SmsTimerCb = int (*)(int port, int reason);

struct SmsTimer {
  std::int32_t flag;    // 1 = in use
  const char* name;     // always "sms"
  SmsTimerCb callback;
  std::int32_t ticks;   // remaining 10 ms ticks
  std::int32_t port;
  std::int32_t reason;  // handed to the callback
};

inline constexpr int SMS_TICK_MS = 10;

// 0, or -1 when the port's running (saved) entry is in use or the port is
// out of range; the entry in use stays. spare is not used.
int smsTimerStart(const char* name, int port, int ticks, int spare, int reason, SmsTimerCb callback);
int smsTimerSave(const char* name, int port, int ticks, int spare, int reason, SmsTimerCb callback);
// Clears both entries of the port. 0.
int smsTimerStop(const char* name, int port);
// Starts the running timer from the saved entry, when it is in use (and
// clears it). 0.
int smsTimerRestart(int port);
// Clears both tables and starts _timerThread (once). 0, -1 when the thread
// cannot be made.
int smsTimerInit();

// One 10 ms step: each port 7 down to 0 whose running entry is in use
// counts one tick; an entry at 0 or below is taken (its flag cleared) and
// its callback runs under the port's step lock, unless the timer was
// stopped or started again while the tick waited for that lock. The timer
// thread calls it on each expiry; tests call it themselves.
void smsTimerTick();

// A port's step lock: held by every step of the port's SMS call (an event
// of _smsEvtThread, a timer callback). Recursive: a step may call what
// takes it again.
std::unique_lock<std::recursive_mutex> smsLockPortStep(int port);

// Copies of a port's entries, for the console and tests.
SmsTimer smsTimerRunning(int port);
SmsTimer smsTimerSaved(int port);

// The timer thread's counts: its expiries, the expiries merged into a later
// tick because the ticks ran late, and the worst lateness of a tick.
struct SmsTimerStats {
  std::uint64_t expiries;
  std::uint64_t merged;
  std::int64_t worstLateUs;
};
SmsTimerStats smsTimerStats();

// Test and benchmark tooling: stops _timerThread and waits for it (the
// gateway never stops it).
void smsTimerShutdown();
