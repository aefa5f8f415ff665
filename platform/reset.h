// Ordered restart of the board with a recorded reason: the time and the
// reason go into a ring of five history records in the configuration store
// before the board restarts.
//
// RESET_CNT holds two digits "00".."04"; its second digit is the slot the
// next reset writes (absent counts as "00"). RESET_01..RESET_05 each hold
// one record: the ctime text of the reset time (24 characters), two blanks,
// the reason.
#pragma once

// The longest reason a record keeps whole: a record must stay below the
// store's 100-character value limit.
inline constexpr int RESET_REASON_MAX = 73;

// Records the reason, commits, refreshes the watchdog once, stops the
// refreshes, waits 1.4 s and reboots through the board layer, again and
// again until the board goes (the hardware watchdog ends it at the latest).
// Never returns. Any thread.
[[noreturn]] void reset_gw(const char* reason);

// Test seam: the sleep of the grace time and between reboot requests;
// nullptr restores SleepMs.
using ResetSleepFn = int (*)(int ms);
void ResetSetSleepHook(ResetSleepFn fn);
