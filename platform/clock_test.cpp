#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "platform/console_channels.h"
#include "platform/ut_trace.h"

namespace {

// Both clocks as the test sets them.
timespec g_real{};
timespec g_mono{};

int FakeGettime(clockid_t clock, timespec* ts) {
  *ts = clock == CLOCK_MONOTONIC ? g_mono : g_real;
  return 0;
}

void SetSystemSeconds(std::uint32_t s) { g_real = {static_cast<time_t>(s), 0}; }

// The fake clocks, the offset reset and the weekday reference back at
// 1990-01-01, a Monday.
class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClockSetGettime(FakeGettime);
    ResetReference();
  }
  static void ResetReference() {
    ClockResetOffset();
    const ClockDate epoch{1, 1, 0, 0};
    const ClockTime midnight{0, 0, 0};
    ClockSetDate(&epoch, &midnight);
    ClockResetOffset();
  }
  void TearDown() override { ClockSetGettime(nullptr); }

  struct Split {
    ClockDate d;
    ClockTime t;
  };
  static Split SplitAt(std::uint32_t seconds) {
    SetSystemSeconds(seconds);
    Split s{};
    ClockSplitDate(&s.d, &s.t);
    return s;
  }
};

std::string Text(const ClockDate& d, const ClockTime& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d-%02d-%02d wd%d %02d:%02d:%02d", 1990 + d.ucYear, d.ucMonth, d.ucDay,
                d.ucWeekday, t.ucHour, t.ucMinute, t.ucSecond);
  return buf;
}

// Expected values from Python: datetime(1990, 1, 1) + timedelta(seconds=s),
// with weekday() (Monday 0). tests/system/test_clock.py checks many more.
TEST_F(ClockTest, SplitDateAtTheCalendarEdges) {
  const struct {
    std::uint32_t seconds;
    const char* expect;
  } cases[] = {
      {0, "1990-01-01 wd0 00:00:00"},
      {86399, "1990-01-01 wd0 23:59:59"},
      // Day 365 of a normal year runs through December to month 13.
      {365u * 86400, "1991-01-01 wd1 00:00:00"},
      {365u * 86400 - 1, "1990-12-31 wd0 23:59:59"},
      // Day index 59: 1 March in 1990, 29 February in the leap year 1992.
      {59u * 86400, "1990-03-01 wd3 00:00:00"},
      {(365u + 365 + 59) * 86400, "1992-02-29 wd5 00:00:00"},
      // 31 December of a leap year and the day after.
      {(365u + 365 + 366) * 86400 - 1, "1992-12-31 wd3 23:59:59"},
      {(365u + 365 + 366) * 86400, "1993-01-01 wd4 00:00:00"},
      // 2000 is a leap year (divisible by 400), 2100 is not.
      {3711u * 86400 + 43200, "2000-02-29 wd1 12:00:00"},
      {40236u * 86400, "2100-03-01 wd0 00:00:00"},
      {0xFFFFFFFFu, "2126-02-07 wd3 06:28:15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    const Split s = SplitAt(c.seconds);
    EXPECT_EQ(Text(s.d, s.t), c.expect);
  }
}

TEST_F(ClockTest, LeapYearsFollowTheGregorianRule) {
  for (const auto& [years, leap] : {std::pair{0, 0}, {2, 1}, {10, 1}, {110, 0}, {410, 1}, {510, 0}, {3, 0}}) {
    SCOPED_TRACE(1990 + years);
    EXPECT_EQ(ClockIsLeapYear(years), leap);
  }
}

TEST_F(ClockTest, OffsetMakesTheSoftwareClockCountOnFromTheValueSet) {
  SetSystemSeconds(1000);
  EXPECT_EQ(ClockGetSeconds(), 1000u);
  ClockSetOffset(400);  // below the system seconds
  EXPECT_EQ(ClockGetSeconds(), 400u);
  SetSystemSeconds(1010);
  EXPECT_EQ(ClockGetSeconds(), 410u);
  ClockSetOffset(5000);  // above
  SetSystemSeconds(1020);
  EXPECT_EQ(ClockGetSeconds(), 5010u);
  ClockSetOffset(0xFFFFFFF0u);
  SetSystemSeconds(1040);
  EXPECT_EQ(ClockGetSeconds(), 0x00000004u) << "wraps modulo 2^32";
  ClockResetOffset();
  EXPECT_EQ(ClockGetSeconds(), 1040u);
}

TEST_F(ClockTest, SetDateSetsTheClockAndTheWeekdayReference) {
  SetSystemSeconds(123456789);
  // 2024-02-29 is a Thursday; the reference is taken as given, even wrong.
  const ClockDate date{29, 2, 34, 6};
  const ClockTime time{23, 59, 50};
  ClockSetDate(&date, &time);
  ClockDate d{};
  ClockTime t{};
  ClockSplitDate(&d, &t);
  EXPECT_EQ(Text(d, t), "2024-02-29 wd6 23:59:50");
  SetSystemSeconds(123456789 + 10);
  ClockSplitDate(&d, &t);
  EXPECT_EQ(Text(d, t), "2024-03-01 wd0 00:00:00") << "the weekday wraps after Sunday";
}

TEST_F(ClockTest, AddSpanCarriesIntoTheDateAndKeepsTheWeekdayField) {
  ClockDate d{31, 12, 2, 5};
  ClockTime t{22, 30, 0};
  EXPECT_EQ(ClockAddSpan(&d, &t, 1, 45, 30), 0);
  EXPECT_EQ(Text(d, t), "1993-01-01 wd5 00:15:30");
  ClockDate f{28, 2, 10, 2};
  ClockTime u{23, 0, 0};
  EXPECT_EQ(ClockAddSpan(&f, &u, 1, 0, 0), 0);
  EXPECT_EQ(Text(f, u), "2000-02-29 wd2 00:00:00");
}

TEST(ClockNames, MonthsAndWeekdaysWithUnknownOutside) {
  const struct {
    int n;
    const char* month;
    const char* weekday;
  } cases[] = {{-1, "unknown", "unknown"}, {0, "Jan", "Mon"}, {6, "Jul", "Sun"},
               {7, "Aug", "unknown"},    {11, "Dec", "unknown"}, {12, "unknown", "unknown"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_STREQ(ClockMonthName(c.n), c.month);
    EXPECT_STREQ(ClockWeekdayName(c.n), c.weekday);
  }
}

TEST_F(ClockTest, MsClockRunsOnTheMonotonicClockAndWraps) {
  g_mono = {4294967, 295'000'000};  // 2^32 - 1 ms
  SetSystemSeconds(50);
  const std::uint32_t before = static_cast<std::uint32_t>(GetMsClock());
  EXPECT_EQ(before, 0xFFFFFFFFu);
  SetSystemSeconds(5000);  // the time of day jumps: no effect
  EXPECT_EQ(static_cast<std::uint32_t>(GetMsClock()), before);
  g_mono = {4294967, 297'000'000};
  const std::uint32_t after = static_cast<std::uint32_t>(GetMsClock());
  EXPECT_EQ(after, 1u);
  EXPECT_EQ(IsTimeElapsed(before, 1, after), 1);
  EXPECT_EQ(IsTimeElapsed(before, 2, after), 0);
}

TEST(IsTimeElapsed, ModuloTwoToThe32AndZeroNeverElapses) {
  const struct {
    std::uint32_t start, duration, now;
    int expect;
  } cases[] = {
      {0xFFFFFFF0u, 20, 5, 1},  // 21 units across the wrap
      {0xFFFFFFF0u, 21, 5, 0},  // exactly the duration is not past it
      {0xFFFFFFF0u, 0, 5, 0},   {100, 0, 0xFFFFFFFFu, 0},
      {100, 20, 120, 0},        {100, 20, 121, 1},
      {100, 20, 99, 1},  // a now before start counts as nearly 2^32 later
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << " " << c.duration << " " << c.now);
    EXPECT_EQ(IsTimeElapsed(c.start, c.duration, c.now), c.expect);
  }
}

// Single precision: percent / 100 first, then the product, truncated.
TEST(PercentOrDefault, SinglePrecisionTruncatedAndFiftyForZeroPercent) {
  const struct {
    std::uint32_t value;
    std::uint8_t percent;
    std::uint32_t expect;
  } cases[] = {
      {1000, 10, 100}, {1000, 0, 50}, {0, 0, 50}, {7, 50, 3},
      {50, 106, 52},               // 1.06f is just below 1.06
      {16777217, 100, 16777216},   // above 2^24 the value itself rounds
      {0xFFFFFFFFu, 255, 0xFFFFFFFFu},  // past 32 bits: saturates
      {250, 60, 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " " << int(c.percent));
    EXPECT_EQ(PercentOrDefault(c.value, c.percent), c.expect);
  }
}

class TimeStampTest : public ClockTest {
 protected:
  void SetUp() override {
    ClockTest::SetUp();
    chan_out_init();
    ASSERT_EQ(chan_out_open(0, 0, 16384, 0), 0);
    saved_ = UT_TraceLevels[UT_MOD_APP].load();
  }
  void TearDown() override {
    UT_TraceLevels[UT_MOD_APP].store(saved_);
    chan_out_init();
    ClockTest::TearDown();
  }
  static std::string Take() {
    static char buf[16384];
    const int n = chan_out_read(0, buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  std::uint8_t saved_ = 6;
};

TEST_F(TimeStampTest, PrefixIsTheSoftwareTimeOfDayAndPrintsOnlyAtDebugLevel) {
  SetSystemSeconds(12345u * 86400 + 13 * 3600 + 5 * 60 + 7);
  UT_TraceLevels[UT_MOD_APP].store(1);
  EXPECT_EQ(TimeStampPrintf("evt %d\r\n", 42), 8);
  // The milliseconds come from the time of day of the moment.
  EXPECT_TRUE(std::regex_match(Take(), std::regex("130507:[0-9]{3}-evt 42\r\n"))) << "prefix";

  EXPECT_EQ(TimeStampPrintf("%s", ""), 0) << "an empty text prints nothing";
  EXPECT_EQ(Take(), "");

  UT_TraceLevels[UT_MOD_APP].store(6);
  EXPECT_EQ(TimeStampPrintf("evt\r\n"), 5);
  EXPECT_EQ(Take(), "") << "information level prints nothing";
}

// Computes the rows of a case file for tests/system/test_clock.py, which
// checks them against Python's datetime. Skipped unless both variables are
// set. Lines in: "split S", "add D M Y W h m s dh dm ds", "set D M Y W h m
// s", "leap Y", "pct V P"; each line out is the line in, " ->", results.
TEST_F(ClockTest, CaseFileForTheDateOracle) {
  const char* in_path = std::getenv("TKRB_CLOCK_CASES");
  const char* out_path = std::getenv("TKRB_CLOCK_RESULTS");
  if (!in_path || !out_path) GTEST_SKIP() << "TKRB_CLOCK_CASES and TKRB_CLOCK_RESULTS not set";
  std::ifstream in(in_path);
  std::ofstream out(out_path);
  ASSERT_TRUE(in && out);
  auto put = [&](const std::string& line, const ClockDate& d, const ClockTime& t) {
    out << line << " -> " << int(d.ucDay) << ' ' << int(d.ucMonth) << ' ' << int(d.ucYear) << ' '
        << int(d.ucWeekday) << ' ' << int(t.ucHour) << ' ' << int(t.ucMinute) << ' ' << int(t.ucSecond);
  };
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string op;
    w >> op;
    unsigned long a[10] = {};
    for (auto& x : a) w >> x;
    auto u8 = [&](int i) { return static_cast<std::uint8_t>(a[i]); };
    if (op == "split") {
      const Split s = SplitAt(static_cast<std::uint32_t>(a[0]));
      put(line, s.d, s.t);
    } else if (op == "add") {
      ClockDate d{u8(0), u8(1), u8(2), u8(3)};
      ClockTime t{u8(4), u8(5), u8(6)};
      const int hour = ClockAddSpan(&d, &t, u8(7), u8(8), u8(9));
      put(line, d, t);
      out << ' ' << hour;
    } else if (op == "set") {
      SetSystemSeconds(0x40000000u);
      const ClockDate d{u8(0), u8(1), u8(2), u8(3)};
      const ClockTime t{u8(4), u8(5), u8(6)};
      ClockSetDate(&d, &t);
      // The clock reads the seconds set; a day and a second later the
      // split shows the next day with the reference weekday + 1.
      const std::uint32_t s = ClockGetSeconds();
      SetSystemSeconds(0x40000000u + 86401);
      ClockDate d2{};
      ClockTime t2{};
      ClockSplitDate(&d2, &t2);
      put(line, d2, t2);
      out << ' ' << s;
      ResetReference();
    } else if (op == "leap") {
      out << line << " -> " << ClockIsLeapYear(static_cast<int>(a[0]));
    } else if (op == "pct") {
      out << line << " -> " << PercentOrDefault(static_cast<std::uint32_t>(a[0]), u8(1));
    } else {
      ADD_FAILURE() << "unknown case: " << line;
      continue;
    }
    out << '\n';
    ++rows;
  }
  EXPECT_GT(rows, 0);
}

// --- SleepMs --------------------------------------------------------------------

TEST(SleepMs, SleepsTheDelayAndNothingForZero) {
  using Clock = std::chrono::steady_clock;
  auto t0 = Clock::now();
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(SleepMs(0), 0);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(100)) << "1000 zero sleeps";
  for (int ms : {30, 1001}) {
    SCOPED_TRACE(ms);
    t0 = Clock::now();
    EXPECT_EQ(SleepMs(ms), 0);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(ms));
  }
}

}  // namespace
