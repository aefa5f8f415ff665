/*
 * Checks when the watchdog is refreshed, using the request log of the simulated board: in it 82
 * and 81 are the alternating refreshes, 83 the disable and 84 the enable request. Refreshes come
 * from the main tick, from direct kicks and from StallGuard, and the tests steer them through the
 * global tick counter, enable flag and GPIO device. SetUp puts these back to a known start, and
 * several tests then write the tick directly to choose a case.
 */
#include "platform/watchdog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "board/board.h"
#include "platform/board_info.h"
#include "spine/gw_main.h"
#include "tests/support/sim_root.h"

namespace {

using Requests = std::vector<unsigned>;

// The simulated board's GPIO as the kept device, with the tick and the
// watchdog state back at their start.
class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GW_SetGpioDevice(board::Get().OpenGpio());
    g_dwMainTick = 0;
    g_dwWatchdogCount = 0;
    g_bWatchdogEnable = 1;
  }
  void TearDown() override { GW_SetGpioDevice(nullptr); }

  Requests Log() { return root_.sim().watchdog().log; }
  std::uint64_t Refreshes() { return root_.sim().watchdog().refreshes; }
  static void Ticks(int n) {
    for (int i = 0; i < n; ++i) GW_MainTick();
  }

  tkrb::test::SimRoot root_;
};

TEST_F(WatchdogTest, TickRefreshesEveryFifthTickAlternatingAndForcedRefreshesKeepTheTurn) {
  Ticks(16);  // ticks 0, 5, 10 and 15 refresh
  EXPECT_EQ(Log(), (Requests{82, 81, 82, 81}));
  EXPECT_EQ(g_dwMainTick.load(), 16u);

  // A forced refresh between two tick refreshes takes the next turn.
  EXPECT_EQ(WATCHDOG_KICK(1), 0);
  // These calls see ticks 16 to 20, so one of them is due; it sends 81 because the forced kick
  // used up 82.
  Ticks(5);  // tick 20
  EXPECT_EQ(Log(), (Requests{82, 81, 82, 81, 82, 81}));
  EXPECT_EQ(Refreshes(), 6u);
}

TEST_F(WatchdogTest, ForcedRefreshAtStartIsTheFirstOfTheAlternation) {
  WATCHDOG_KICK(1);
  WATCHDOG_KICK(1);
  Ticks(1);
  EXPECT_EQ(Log(), (Requests{82, 81, 82}));
}

TEST_F(WatchdogTest, UnforcedKickRefreshesOnlyOnAMultipleOfFiveWhileEnabled) {
  // 7 is not a multiple of five, and 10 is one but meets a cleared flag; both kicks send nothing
  // and still return 0.
  g_dwMainTick = 7;
  EXPECT_EQ(WATCHDOG_KICK(0), 0);
  g_dwMainTick = 10;
  g_bWatchdogEnable = 0;
  EXPECT_EQ(WATCHDOG_KICK(0), 0);
  EXPECT_EQ(Log(), Requests{});
  g_bWatchdogEnable = 1;
  WATCHDOG_KICK(0);
  EXPECT_EQ(Log(), Requests{82});
}

TEST_F(WatchdogTest, DisableStopsTickRefreshesAndTheWatchdogEnableStartsBoth) {
  WATCHDOG_DISABLE();
  EXPECT_EQ(g_bWatchdogEnable.load(), 0);
  Ticks(11);
  EXPECT_EQ(Log(), Requests{83});
  WATCHDOG_KICK(1);  // forced refreshes go on regardless
  WATCHDOG_ENABLE();
  EXPECT_EQ(g_bWatchdogEnable.load(), 1);
  EXPECT_TRUE(root_.sim().watchdog().running);
  // Ticks 11 to 15 pass here. The refresh at 15 is 81, following the forced 82: disable and enable
  // requests do not take a turn.
  Ticks(5);  // tick 15
  EXPECT_EQ(Log(), (Requests{83, 82, 84, 81}));
}

TEST_F(WatchdogTest, WithoutTheGpioDeviceRequestsFailQuietly) {
  GW_SetGpioDevice(nullptr);
  EXPECT_EQ(WATCHDOG_KICK(1), -1);
  EXPECT_EQ(WATCHDOG_DISABLE(), -1);
  // The flag follows the call even though the request itself failed.
  EXPECT_EQ(g_bWatchdogEnable.load(), 0);
  EXPECT_EQ(WATCHDOG_ENABLE(), -1);
  EXPECT_EQ(g_bWatchdogEnable.load(), 1);
  Ticks(6);
  EXPECT_EQ(Log(), Requests{});
}

// --- the stall guard ---------------------------------------------------------

// Runs checks of the guard (five passes each, as 100 ms of its thread);
// the passes that refreshed, counted from 1.
std::vector<int> RunChecks(StallGuard& g, int checks, int* pass_counter) {
  std::vector<int> refreshed;
  for (int i = 0; i < checks * static_cast<int>(STALL_GUARD_PASSES_PER_CHECK); ++i) {
    // The caller keeps the counter, so pass numbers run on over several calls with the same guard.
    ++*pass_counter;
    if (g.Pass()) refreshed.push_back(*pass_counter);
  }
  return refreshed;
}

TEST_F(WatchdogTest, StuckTickGetsFortyNineForcedRefreshesAtEachCheckThenNone) {
  StallGuard g;
  int pass = 0;
  g_dwMainTick = 1234;  // the first check sees the tick moved
  // Check 1 sees a new tick value, checks 2 to 50 refresh on passes 10, 15 and so on to 250, and
  // checks 51 to 150 only count. That makes 49 refreshes and 149 stalls.
  const auto refreshed = RunChecks(g, 150, &pass);
  ASSERT_EQ(refreshed.size(), 49u);
  for (std::size_t i = 0; i < refreshed.size(); ++i)
    EXPECT_EQ(refreshed[i], static_cast<int>(10 + 5 * i)) << "one refresh per check, from the second check";
  EXPECT_EQ(Refreshes(), 49u);
  EXPECT_EQ(g_dwWatchdogCount.load(), 49u);
  EXPECT_EQ(g.stalls(), 149u);
}

TEST_F(WatchdogTest, MovingTickResetsTheStallCount) {
  StallGuard g;
  int pass = 0;
  RunChecks(g, 30, &pass);
  g_dwMainTick += 1;
  EXPECT_EQ(RunChecks(g, 1, &pass).size(), 0u) << "the check that sees the tick move refreshes nothing";
  EXPECT_EQ(g.stalls(), 0u);
  EXPECT_EQ(RunChecks(g, 100, &pass).size(), 49u) << "a new stall is covered in full again";
}

TEST_F(WatchdogTest, StallWhileRefreshesAreOffStillCountsAgainstTheCover) {
  StallGuard g;
  int pass = 0;
  g_dwMainTick = 1;
  RunChecks(g, 1, &pass);  // sees the tick moved: no stall yet
  g_bWatchdogEnable = 0;
  // These 20 stalled checks send nothing but use up 20 of the 49 covered ones, leaving 29 for the
  // run below.
  EXPECT_EQ(RunChecks(g, 20, &pass).size(), 0u);
  EXPECT_EQ(Log(), Requests{});
  g_bWatchdogEnable = 1;
  EXPECT_EQ(RunChecks(g, 100, &pass).size(), 29u) << "stalled checks 21 to 49";
}

}  // namespace
