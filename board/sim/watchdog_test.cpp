/*
 * Drives a simulated watchdog through its public calls: requests go in, Check tells whether a bite
 * is due, and Get returns a snapshot of the state. All but the monitor test pass explicit times
 * counted from t0, so their timing does not depend on how fast the machine runs. Within a test the
 * calls build on each other, because a request or a bite changes what the next Check has to
 * return.
 */
#include "board/sim/watchdog.h"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "board/board.h"
#include "board/sim/board_conf.h"

namespace board::sim {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using T = SimWatchdog::Clock::time_point;

const T t0{};

TEST(Watchdog, BitesOnlyAfterTheTimeoutWithoutRefresh) {
  SimWatchdog wd(100, "", t0);
  EXPECT_TRUE(wd.Get().running) << "runs from power-on";
  EXPECT_FALSE(wd.Check(t0 + 100ms)) << "exactly the timeout is still in time";
  // A refresh at 90 ms moves the deadline from 100 to 190 ms, so 191 is the first late
  // millisecond.
  wd.Request(kGpioWatchdogRefreshB, t0 + 90ms);
  EXPECT_FALSE(wd.Check(t0 + 150ms)) << "the refresh restarted its count";
  EXPECT_FALSE(wd.Check(t0 + 190ms));
  EXPECT_TRUE(wd.Check(t0 + 191ms));
  const auto s = wd.Get();
  EXPECT_EQ(s.bites, 1u);
  EXPECT_FALSE(s.running) << "the restarted board has not started it yet";
  EXPECT_FALSE(wd.Check(t0 + 10s)) << "a stopped watchdog never bites";
}

TEST(Watchdog, StopAndStart) {
  SimWatchdog wd(100, "", t0);
  wd.Request(kGpioWatchdogStop, t0 + 50ms);
  EXPECT_FALSE(wd.Check(t0 + 5s));
  wd.Request(kGpioWatchdogStart, t0 + 5s);
  EXPECT_TRUE(wd.Get().running);
  EXPECT_FALSE(wd.Check(t0 + 5s + 100ms)) << "counts from the start, not from the last refresh";
  EXPECT_TRUE(wd.Check(t0 + 5s + 101ms));
  // A start while it runs does not refresh it.
  wd.Request(kGpioWatchdogStart, t0 + 6s);
  // If this start did refresh, the deadline would move from 6100 to 6190 ms and the check at 6101
  // ms would not bite.
  wd.Request(kGpioWatchdogStart, t0 + 6s + 90ms);
  EXPECT_TRUE(wd.Check(t0 + 6s + 101ms));
  EXPECT_EQ(wd.Get().bites, 2u);
}

TEST(Watchdog, CountsRefreshesAndLogsTheLastSixteenRequests) {
  SimWatchdog wd(3000, "", t0);
  EXPECT_EQ(wd.Get().last, 0u);
  EXPECT_THAT(wd.Get().log, ElementsAre());
  wd.Request(kGpioWatchdogStop, t0);
  wd.Request(kGpioWatchdogStart, t0);
  for (int i = 0; i < 20; ++i) wd.Request(i % 2 ? kGpioWatchdogRefreshA : kGpioWatchdogRefreshB, t0);
  // Not watchdog requests: neither counted nor logged.
  wd.Request(kGpioStatus, t0);
  wd.Request(kGpioLatchStraps, t0);
  const auto s = wd.Get();
  EXPECT_EQ(s.refreshes, 20u);
  EXPECT_EQ(s.last, 81u);
  std::vector<unsigned> expect;
  // Stop, start and 20 refreshes make 22 requests; a log of 16 loses the first six, which are
  // stop, start and refreshes 0 to 3.
  for (int i = 4; i < 20; ++i) expect.push_back(i % 2 ? 81 : 82);
  EXPECT_THAT(s.log, ElementsAreArray(expect)) << "the 16 newest, oldest first";
  EXPECT_EQ(s.timeout_ms, 3000u);
}

TEST(Watchdog, BitesAreKeptInTheRootAcrossPowerOns) {
  char tmpl[] = "/tmp/tkrb-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/watchdog_bites";
  {
    SimWatchdog wd(10, path, t0);
    EXPECT_EQ(wd.Get().bites, 0u);
    EXPECT_TRUE(wd.Check(t0 + 11ms));
  }
  {
    // The first watchdog is gone by now, so its bite can reach this one only through the file.
    SimWatchdog wd(10, path, t0);
    EXPECT_EQ(wd.Get().bites, 1u);
    EXPECT_TRUE(wd.Get().running);
    EXPECT_TRUE(wd.Check(t0 + 1s));
  }
  EXPECT_EQ(SimWatchdog(10, path, t0).Get().bites, 2u);
  EXPECT_EQ(ReadFile(path), "2\n");
  std::filesystem::remove_all(tmpl);
}

// The monitor thread against the real clock.
TEST(WatchdogMonitor, BitesSoonAfterRefreshesStopAndNotWhileTheyCome) {
  constexpr unsigned kTimeout = 60;
  SimWatchdog wd(kTimeout, "");
  std::atomic<int> bites{0};
  std::atomic<std::int64_t> bite_at{0};
  const auto start = SimWatchdog::Clock::now();
  wd.StartMonitor([&] {
    // The time is stored before the count goes up, so whoever sees the bite also sees its time.
    bite_at.store(std::chrono::duration_cast<std::chrono::milliseconds>(SimWatchdog::Clock::now() - start).count());
    bites.fetch_add(1);
  });
  // Refreshed every 10 ms for 300 ms (five timeouts): no bite.
  while (SimWatchdog::Clock::now() - start < 300ms) {
    wd.Request(kGpioWatchdogRefreshB);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(bites.load(), 0);
  const auto last = std::chrono::duration_cast<std::chrono::milliseconds>(SimWatchdog::Clock::now() - start).count();
  for (int i = 0; i < 200 && bites.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(bites.load(), 1);
  // The last refresh can lie one 10 ms sleep before last was taken, so the bite may come that much
  // earlier when measured from there.
  EXPECT_GE(bite_at.load() - last, static_cast<std::int64_t>(kTimeout) - 10);
  EXPECT_LT(bite_at.load() - last, 1000) << "a bite comes within a short time after the timeout";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(bites.load(), 1) << "one bite, then it waits to be started again";
  // The callback refers to bites and bite_at, which are destroyed before wd, so the monitor has to
  // stop while they still exist.
  wd.StopMonitor();
}

}  // namespace
}  // namespace board::sim
