// The SMS log line: a time-of-day stamp, then the caller's text, printed
// through the trace printer when the module's trace level allows it.
#pragma once

#include "platform/ut_trace.h"

// Every SMS line uses the application module; level 1 unless noted.
inline constexpr int SMS_LOG_MOD = UT_MOD_APP;

// 0 always. Prints "<SSSS.UUUUUU> " (seconds of the time of day modulo
// 10000, microseconds) before the text when UT_TraceLevels[module] <= level.
int smsLog(int module, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Whether an SMS line of this level would print (for dumps built in parts).
bool smsLogOn(int level);
