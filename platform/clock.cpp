/*
 * Keeps a software clock as an offset from the system's seconds and converts its count to and from
 * calendar dates starting in 1990. Setting a date turns it into seconds, from which ClockSetOffset
 * derives the offset; reading applies the offset again and splits the sum into date and time.
 * ClockResetOffset must run first, because ClockSetOffset does nothing until the clock is valid.
 * Interval timing uses the monotonic clock instead, so setting the time does not disturb it.
 */
#include "platform/clock.h"

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "gateway/gw_services.h"
#include "platform/ut_trace.h"

namespace {

// Written during start-up only; atomics because the DSP receive thread
// reads them too.
std::atomic<std::uint32_t> g_dwClockValid{0};
std::atomic<std::uint32_t> g_dwClockOffset{0};
std::atomic<std::uint32_t> g_dwClockSign{0};  // 1: system - offset
// Day number and weekday of the last date set; the weekday of any other day is counted from this
// pair.
std::atomic<std::uint32_t> g_dwClockRefDay{0};
std::atomic<std::uint8_t> g_ucClockRefWeekday{0};

std::atomic<ClockGettimeFn> g_gettime{nullptr};

constexpr std::uint32_t kDaySeconds = 86400;
constexpr std::array<int, 12> kMonthDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr std::array<const char*, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<const char*, 7> kWeekdayNames = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

timespec Now(clockid_t clock) {
  timespec ts{};
  const ClockGettimeFn fn = g_gettime.load(std::memory_order_acquire);
  (fn ? fn : ::clock_gettime)(clock, &ts);
  return ts;
}

std::uint32_t SystemSeconds() { return static_cast<std::uint32_t>(Now(CLOCK_REALTIME).tv_sec); }

int MonthLength(int index, bool leap) { return index == 1 && leap ? 29 : kMonthDays[static_cast<std::size_t>(index)]; }

// Seconds from 1990-01-01 00:00:00 to the date and time; *days gets the
// whole days of that count.
std::int64_t CountSeconds(const ClockDate& date, const ClockTime& time, std::int64_t* days) {
  // Whole years first, then the full months before ucMonth, then the days before ucDay. For 1
  // March 1990 that is 0 + 31 + 28 + 0 = 59 days.
  std::int64_t d = 0;
  for (int y = 0; y < date.ucYear; ++y) d += ClockIsLeapYear(y) ? 366 : 365;
  const bool leap = ClockIsLeapYear(date.ucYear) != 0;
  for (int m = 0; m + 1 < date.ucMonth && m < 12; ++m) d += MonthLength(m, leap);
  d += static_cast<std::int64_t>(date.ucDay) - 1;
  if (days) *days = d;
  return d * kDaySeconds + ClockDaySeconds(time.ucHour, time.ucMinute, time.ucSecond);
}

// Splits a count of seconds from 1990 into date (without the weekday) and
// time of day.
void Split(std::uint64_t s, ClockDate* date, ClockTime* time) {
  std::uint64_t days = s / kDaySeconds;
  const std::uint32_t day_seconds = static_cast<std::uint32_t>(s % kDaySeconds);

  // The day count 365 of a normal year is kept here and carried by the
  // month walk below.
  int years = 0;
  // Day index 365 exists in a leap year, as its 31 December, so the loop must not take it:
  // subtracting 366 from 365 would wrap the unsigned count.
  while (days > 365) {
    days -= ClockIsLeapYear(years) ? 366 : 365;
    ++years;
  }
  const bool leap = ClockIsLeapYear(years) != 0;
  int month = 0;
  while (month <= 11) {
    const int len = MonthLength(month, leap);
    if (days < static_cast<std::uint64_t>(len)) break;
    days -= static_cast<std::uint64_t>(len);
    ++month;
  }
  month += 1;
  // Reached when day index 365 remains in a normal year: the twelve months use up all 365 days,
  // leaving day 0 of month 13, which is 1 January of the next year.
  if (month == 13) {
    ++years;
    month = 1;
  }
  date->ucDay = static_cast<std::uint8_t>(days + 1);
  date->ucMonth = static_cast<std::uint8_t>(month);
  date->ucYear = static_cast<std::uint8_t>(years);
  time->ucHour = static_cast<std::uint8_t>(day_seconds / 3600);
  time->ucMinute = static_cast<std::uint8_t>(day_seconds % 3600 / 60);
  time->ucSecond = static_cast<std::uint8_t>(day_seconds % 60);
}

}  // namespace

int ClockResetOffset() {
  g_dwClockOffset.store(0, std::memory_order_relaxed);
  g_dwClockSign.store(0, std::memory_order_relaxed);
  g_dwClockValid.store(1, std::memory_order_relaxed);
  return 0;
}

std::uint32_t ClockGetSeconds() {
  const std::uint32_t sys = SystemSeconds();
  const std::uint32_t offset = g_dwClockOffset.load(std::memory_order_relaxed);
  return g_dwClockSign.load(std::memory_order_relaxed) ? sys - offset : sys + offset;
}

void ClockSetOffset(std::uint32_t seconds) {
  if (!g_dwClockValid.load(std::memory_order_relaxed)) return;
  const std::uint32_t sys = SystemSeconds();
  // The offset is kept unsigned with its direction apart. With the system at 1000, setting 400
  // stores 600 to subtract, so at system second 1010 the clock reads 410.
  if (seconds < sys) {
    g_dwClockOffset.store(sys - seconds, std::memory_order_relaxed);
    g_dwClockSign.store(1, std::memory_order_relaxed);
  } else {
    g_dwClockOffset.store(seconds - sys, std::memory_order_relaxed);
    g_dwClockSign.store(0, std::memory_order_relaxed);
  }
}

int ClockIsLeapYear(int years) {
  const int y = 1990 + years;
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0 ? 1 : 0;
}

void ClockSplitDate(ClockDate* date, ClockTime* time) {
  const std::uint32_t s = ClockGetSeconds();
  Split(s, date, time);
  const std::int64_t epoch_days = s / kDaySeconds;
  std::int64_t wd = (epoch_days - g_dwClockRefDay.load(std::memory_order_relaxed) +
                     g_ucClockRefWeekday.load(std::memory_order_relaxed)) % 7;
  // The remainder is negative for days far enough before the reference. With reference day 10 on
  // weekday 2, day 5 gives -3, which becomes 4, a Friday.
  if (wd < 0) wd += 7;
  date->ucWeekday = static_cast<std::uint8_t>(wd);
}

void ClockSetDate(const ClockDate* date, const ClockTime* time) {
  std::int64_t days = 0;
  const std::int64_t seconds = CountSeconds(*date, *time, &days);
  // The reference day is stored even when the clock is not yet valid and ClockSetOffset changes
  // nothing.
  g_dwClockRefDay.store(static_cast<std::uint32_t>(days), std::memory_order_relaxed);
  ClockSetOffset(static_cast<std::uint32_t>(seconds));
  g_ucClockRefWeekday.store(date->ucWeekday, std::memory_order_relaxed);
}

int ClockAddSpan(ClockDate* date, ClockTime* time, std::uint8_t hours, std::uint8_t minutes, std::uint8_t seconds) {
  const std::int64_t s = CountSeconds(*date, *time, nullptr) + ClockDaySeconds(hours, minutes, seconds);
  const std::uint8_t weekday = date->ucWeekday;
  // Day 0 of January 1990 counts as -1 day, so the sum can be negative; cast to unsigned it would
  // become a huge count, hence the floor at 0.
  Split(static_cast<std::uint64_t>(s < 0 ? 0 : s), date, time);
  date->ucWeekday = weekday;
  return time->ucHour;
}

int ClockDaySeconds(std::uint8_t hour, std::uint8_t minute, std::uint8_t second) {
  return hour * 3600 + minute * 60 + second;
}

const char* ClockMonthName(int month) {
  return month >= 0 && month < 12 ? kMonthNames[static_cast<std::size_t>(month)] : "unknown";
}

const char* ClockWeekdayName(int weekday) {
  return weekday >= 0 && weekday < 7 ? kWeekdayNames[static_cast<std::size_t>(weekday)] : "unknown";
}

int TimeStampPrintf(const char* format, ...) {
  ClockDate date{};
  ClockTime time{};
  ClockSplitDate(&date, &time);
  const int ms = Get_Msec();

  // The 11-character prefix, then at most 1012 characters of text.
  char line[1024];
  const int prefix = std::snprintf(line, sizeof line, "%02d%02d%02d:%03d-", time.ucHour, time.ucMinute,
                                   time.ucSecond, ms);
  // The text starts at position 11 at the latest, so at least 1013 bytes remain for 1012
  // characters and the NUL.
  const std::size_t at = prefix > 0 && prefix < 12 ? static_cast<std::size_t>(prefix) : 11;
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(line + at, sizeof line - at, format, ap);
  va_end(ap);
  // n is the length of the text before any cut and without the prefix, so it can exceed what is
  // printed.
  if (n <= 0) return n;
  // The line goes in as an argument of "%s", so a percent sign in the finished text is not taken
  // as a format.
  if (UT_TraceLevels[UT_MOD_APP].load(std::memory_order_relaxed) <= 1) UT_Trace(UT_MOD_APP, 1, "%s", line);
  return n;
}

int GetMsClock() {
  const timespec ts = Now(CLOCK_MONOTONIC);
  // Unsigned, so that the wrap is defined.
  const std::uint32_t ms = static_cast<std::uint32_t>(ts.tv_sec) * 1000u + static_cast<std::uint32_t>(ts.tv_nsec / 1000000);
  return static_cast<int>(ms);
}

int IsTimeElapsed(std::uint32_t start, std::uint32_t duration, std::uint32_t now) {
  // The unsigned difference stays right across the wrap: from 0xFFFFFFF0 to 5 is 21, which exceeds
  // a duration of 20 but not 21.
  return duration != 0 && now - start > duration ? 1 : 0;
}

std::uint32_t PercentOrDefault(std::uint32_t value, std::uint8_t percent) {
  if (percent == 0) return 50;
  // Dividing first affects the result: 106 percent of 50 gives 52, because 1.06f lies just below
  // 1.06, where 50 * 106 / 100 would give 53.
  const float factor = static_cast<float>(percent) / 100.0f;
  const float product = static_cast<float>(value) * factor;
  // Past the 32-bit range the board's conversion saturates; so does this.
  if (product >= 4294967296.0f) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(product);
}

void ClockSetGettime(ClockGettimeFn fn) { g_gettime.store(fn, std::memory_order_release); }

int SleepMs(int ms) {
  if (ms <= 0) return 0;
  // nanosleep takes less than one second in its nanosecond field, so 1001 ms becomes 1 s and
  // 1,000,000 ns.
  const timespec ts{ms / 1000, (ms % 1000) * 1'000'000L};
  return nanosleep(&ts, nullptr);
}
