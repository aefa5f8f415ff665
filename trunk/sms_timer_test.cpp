#include "trunk/sms_timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "trunk/sms_state.h"

namespace {

struct Fire {
  int tick, port, reason;
  bool operator==(const Fire&) const = default;
};

std::mutex g_firesLock;
std::vector<Fire> g_fires;
int g_tick = 0;

int Record(int port, int reason) {
  std::lock_guard lk(g_firesLock);
  g_fires.push_back({g_tick, port, reason});
  return 0;
}

// Fires, then arms its port again for 2 ticks with reason + 1 (once).
int Rearm(int port, int reason) {
  Record(port, reason);
  if (reason < 100) {
    EXPECT_EQ(smsTimerStart("sms", port, 2, 0, reason + 100, Rearm), 0);
  }
  return 0;
}

class SmsTimerRules : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int p = 0; p < PSTN_MAX_PORTS; ++p) smsTimerStop("sms", p);
    g_fires.clear();
    g_tick = 0;
  }
  void TearDown() override { SetUp(); }
  static void Ticks(int n) {
    for (int i = 0; i < n; ++i) {
      ++g_tick;
      smsTimerTick();
    }
  }
};

TEST_F(SmsTimerRules, Table) {
  using Ops = std::vector<std::pair<int, std::function<void()>>>;  // before which tick, what
  auto start = [](int port, int ticks, int reason, int result = 0) {
    return [=] { EXPECT_EQ(smsTimerStart("sms", port, ticks, 0, reason, Record), result); };
  };
  auto save = [](int port, int ticks, int reason, int result = 0) {
    return [=] { EXPECT_EQ(smsTimerSave("sms", port, ticks, 0, reason, Record), result); };
  };
  auto stop = [](int port) { return [=] { smsTimerStop("sms", port); }; };
  auto restart = [](int port) { return [=] { smsTimerRestart(port); }; };
  struct Case {
    const char* what;
    Ops ops;
    int ticks;
    std::vector<Fire> want;
  } cases[] = {
      {"1 tick fires on the next", {{1, start(2, 1, 5)}}, 3, {{1, 2, 5}}},
      {"0 ticks fire on the next", {{1, start(2, 0, 5)}}, 3, {{1, 2, 5}}},
      {"N ticks fire on the N-th", {{1, start(4, 3, 9)}}, 5, {{3, 4, 9}}},
      {"a busy start is refused, the entry stays", {{1, start(1, 5, 1)}, {2, start(1, 2, 2, -1)}}, 6, {{5, 1, 1}}},
      {"a stopped timer never fires", {{1, start(1, 2, 1)}, {2, stop(1)}}, 4, {}},
      {"stop clears the saved entry too", {{1, save(1, 2, 7)}, {1, stop(1)}, {1, restart(1)}}, 4, {}},
      {"restart runs the saved entry, once",
       {{1, start(1, 5, 1)}, {1, save(1, 2, 9)}, {1, restart(1)}, {4, restart(1)}},
       8,
       {{2, 1, 9}}},
      {"restart without a saved entry leaves the running one", {{1, start(1, 2, 3)}, {1, restart(1)}}, 3, {{2, 1, 3}}},
      {"a busy saved entry is refused", {{1, save(1, 2, 1)}, {1, save(1, 3, 2, -1)}, {2, restart(1)}}, 5, {{3, 1, 1}}},
      {"one tick: ports 7 down to 0", {{1, start(0, 1, 0)}, {1, start(7, 1, 7)}, {1, start(3, 1, 3)}}, 1,
       {{1, 7, 7}, {1, 3, 3}, {1, 0, 0}}},
      {"ports out of range are refused", {{1, start(-1, 1, 0, -1)}, {1, start(8, 1, 0, -1)}, {1, save(8, 1, 0, -1)}}, 2,
       {}},
  };
  for (const auto& c : cases) {
    SetUp();
    for (int t = 1; t <= c.ticks; ++t) {
      for (const auto& [before, act] : c.ops)
        if (before == t) act();
      Ticks(1);
    }
    EXPECT_EQ(g_fires, c.want) << c.what;
  }
}

TEST_F(SmsTimerRules, CallbackRearmsItsPortAtOnce) {
  ASSERT_EQ(smsTimerStart("sms", 6, 1, 0, 4, Rearm), 0);
  Ticks(4);
  EXPECT_EQ(g_fires, (std::vector<Fire>{{1, 6, 4}, {3, 6, 104}}));
  EXPECT_EQ(smsTimerRunning(6).flag, 0);
}

// While the port's step runs elsewhere, the tick takes the expired entry
// and waits; a step that stops or re-arms the timer meanwhile keeps the
// old callback from running.
TEST_F(SmsTimerRules, StoppedOrRearmedWhileWaitingForThePortDoesNotRun) {
  for (const bool rearm : {false, true}) {
    SetUp();
    ASSERT_EQ(smsTimerStart("sms", 2, 1, 0, 1, Record), 0);
    std::thread tick;
    {
      auto step = smsLockPortStep(2);
      tick = std::thread([] { smsTimerTick(); });
      // The entry is taken before the tick waits for the port.
      for (int i = 0; i < 2000 && smsTimerRunning(2).flag; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_EQ(smsTimerRunning(2).flag, 0);
      if (rearm)
        ASSERT_EQ(smsTimerStart("sms", 2, 2, 0, 2, Record), 0);
      else
        smsTimerStop("sms", 2);
    }
    tick.join();
    EXPECT_TRUE(g_fires.empty()) << rearm;
    Ticks(2);
    const std::vector<Fire> want = rearm ? std::vector<Fire>{{2, 2, 2}} : std::vector<Fire>{};
    EXPECT_EQ(g_fires, want) << rearm;
  }
}

// The thread's own expiries: a timer fires within its ticks after the
// first whole second, and a callback that blocks 60 ms merges the expiries
// it covers instead of running them later one by one.
int g_slowRuns = 0;
int Slow(int port, int reason) {
  ++g_slowRuns;
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  return Record(port, reason);
}

TEST(SmsTimerThread, TicksOnItsOwnAndMergesMissedExpiries) {
  for (int p = 0; p < PSTN_MAX_PORTS; ++p) smsTimerStop("sms", p);
  g_fires.clear();
  ASSERT_EQ(smsTimerInit(), 0);
  const auto before = smsTimerStats();
  ASSERT_EQ(smsTimerStart("sms", 5, 3, 0, 11, Slow), 0);
  ASSERT_EQ(smsTimerStart("sms", 4, 5, 0, 12, Record), 0);
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard lk(g_firesLock);
      if (g_fires.size() >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  smsTimerShutdown();
  const auto after = smsTimerStats();
  std::lock_guard lk(g_firesLock);
  ASSERT_EQ(g_fires.size(), 2u);
  EXPECT_EQ(g_fires[0].reason, 11);
  EXPECT_EQ(g_fires[1].reason, 12);
  EXPECT_EQ(g_slowRuns, 1);
  EXPECT_GE(after.merged - before.merged, 4u);
  EXPECT_GE(after.expiries - before.expiries, 4u);
}

TEST(SmsState, ClearPortState) {
  smsStatus[3] = 0x84;
  smsDupCnt[3] = 2;
  smsRxDataCnt[3] = 3;
  smsRxMsgCnt[3] = 4;
  smsStatus[4] = 2;
  smsClearPortState(3);
  smsClearPortState(9);
  EXPECT_EQ(smsStatus[3], 0);
  EXPECT_EQ(smsDupCnt[3] + smsRxDataCnt[3] + smsRxMsgCnt[3], 0);
  EXPECT_EQ(smsStatus[4], 2);
  smsStatus[4] = 0;
}

}  // namespace
