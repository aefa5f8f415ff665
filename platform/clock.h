// The software clock and time helpers: the system seconds plus or minus an
// offset, a calendar counted from 1990-01-01 (a Monday, weekday 0), the
// time-stamped debug print, a millisecond interval clock with its elapsed
// test, and the percentage rule of the tone detectors.
//
// The clock state is written during start-up only; the main thread and the
// DSP receive thread read it without a lock.
#pragma once

#include <time.h>

#include <cstdint>

// A calendar date: day of month 1..31, month 1..12, years since 1990,
// weekday 0 (Monday) .. 6 (Sunday).
struct ClockDate {
  std::uint8_t ucDay;
  std::uint8_t ucMonth;
  std::uint8_t ucYear;
  std::uint8_t ucWeekday;
};

// A time of day: hour 0..23, minute 0..59, second 0..59.
struct ClockTime {
  std::uint8_t ucHour;
  std::uint8_t ucMinute;
  std::uint8_t ucSecond;
};

// Offset 0, added; the clock becomes valid. Always 0; callers ignore it.
int ClockResetOffset();

// The software time in seconds: the system seconds (time of day) plus or
// minus the offset, modulo 2^32.
std::uint32_t ClockGetSeconds();

// Once the clock is valid, makes ClockGetSeconds give seconds now and count
// on from it; before that it does nothing.
void ClockSetOffset(std::uint32_t seconds);

// 1 when the year 1990 + years is a leap year (Gregorian rule), else 0.
int ClockIsLeapYear(int years);

// ClockGetSeconds as a date and a time of day, counting the seconds from
// 1990-01-01 00:00:00; the weekday counts from the reference of the last
// ClockSetDate (1990-01-01 a Monday before any).
void ClockSplitDate(ClockDate* date, ClockTime* time);

// Sets the software clock to that date and time (when the clock is valid)
// and keeps its day number and weekday as the weekday reference.
void ClockSetDate(const ClockDate* date, const ClockTime* time);

// Adds the span to date and time, carrying into the date (the weekday field
// is left as it was): the new hour.
int ClockAddSpan(ClockDate* date, ClockTime* time, std::uint8_t hours, std::uint8_t minutes, std::uint8_t seconds);

// hour * 3600 + minute * 60 + second.
int ClockDaySeconds(std::uint8_t hour, std::uint8_t minute, std::uint8_t second);

// "Jan".."Dec" for 0..11 and "Mon".."Sun" for 0..6; "unknown" otherwise.
const char* ClockMonthName(int month);
const char* ClockWeekdayName(int weekday);

// Longest formatted text of one time-stamped line (the prefix comes first).
inline constexpr int CLOCK_STAMP_MAX_TEXT = 1012;

// One debug line "HHMMSS:mmm-" + the formatted text (cut to 1012
// characters), printed through UT_Trace only while the application's trace
// level is debug. The formatting result; an empty text or a failed
// formatting prints nothing.
int TimeStampPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A wrapping 32-bit millisecond count for intervals (seconds * 1000 +
// microseconds / 1000 of a monotonic clock): compare two readings with
// IsTimeElapsed, never with the time of day.
int GetMsClock();

// 1 when duration is not 0 and now - start (modulo 2^32) exceeds it.
int IsTimeElapsed(std::uint32_t start, std::uint32_t duration, std::uint32_t now);

// value * (percent / 100) in single precision, truncated toward zero; 50
// whatever the value when percent is 0.
std::uint32_t PercentOrDefault(std::uint32_t value, std::uint8_t percent);

// Test seam: the source of both clocks (CLOCK_REALTIME for the software
// clock, CLOCK_MONOTONIC for GetMsClock); nullptr restores clock_gettime.
using ClockGettimeFn = int (*)(clockid_t clock, timespec* ts);
void ClockSetGettime(ClockGettimeFn fn);

// Sleeps ms milliseconds; 0 or less returns at once. The nanosleep result.
int SleepMs(int ms);
