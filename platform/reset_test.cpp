#include "platform/reset.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "platform/board_info.h"
#include "platform/config_store.h"
#include "platform/watchdog.h"
#include "tests/support/sim_root.h"

namespace {

using board::sim::RestartCause;

// What the simulated board saw of one reset_gw run.
struct ResetRun {
  std::vector<RestartCause> causes;
  int slept_before_reboot = -1;  // ms of sleep before the first request
  int sleeps_before_reboot = -1;
  std::string out;  // standard output
};

std::mutex g_mu;
ResetRun g_run;
int g_slept = 0;
int g_sleeps = 0;

int FakeSleep(int ms) {
  std::lock_guard lk(g_mu);
  g_slept += ms;
  ++g_sleeps;
  return 0;
}

// The board restarts in place of the process: the first request returns,
// as a reboot that failed; the second ends the calling thread, as the
// board going down does.
void OnRestart(RestartCause cause) {
  bool last = false;
  {
    std::lock_guard lk(g_mu);
    g_run.causes.push_back(cause);
    if (g_run.causes.size() == 1) {
      g_run.slept_before_reboot = g_slept;
      g_run.sleeps_before_reboot = g_sleeps;
    }
    last = g_run.causes.size() >= 2;
  }
  if (last) pthread_exit(nullptr);
}

void* ResetThread(void* reason) { reset_gw(static_cast<const char*>(reason)); }

board::sim::Options Options() {
  board::sim::Options o;
  o.configure_network = false;
  o.restart_hook = OnRestart;
  return o;
}

class ResetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSetSleepHook(FakeSleep);
    GW_SetGpioDevice(board::Get().OpenGpio());
    g_dwMainTick = 1;  // a tick that refreshes nothing by itself
    g_dwWatchdogCount = 0;
    ASSERT_EQ(ConfigParamInit(), 0);
  }
  void TearDown() override {
    GW_SetGpioDevice(nullptr);
    ResetSetSleepHook(nullptr);
  }

  // reset_gw on a thread of its own, until the board "restarts".
  ResetRun Reset(const std::string& reason) {
    {
      std::lock_guard lk(g_mu);
      g_run = ResetRun{};
      g_slept = g_sleeps = 0;
    }
    g_bWatchdogEnable = 1;
    testing::internal::CaptureStdout();
    pthread_t t;
    EXPECT_EQ(pthread_create(&t, nullptr, ResetThread, const_cast<char*>(reason.c_str())), 0);
    pthread_join(t, nullptr);
    std::lock_guard lk(g_mu);
    g_run.out = testing::internal::GetCapturedStdout();
    return g_run;
  }

  static std::optional<std::string> Get(const char* key) {
    char buf[128];
    if (ConfigGetParam(key, buf, sizeof buf) != CONFIG_OK) return std::nullopt;
    return std::string(buf);
  }
  static std::vector<std::optional<std::string>> History() {
    std::vector<std::optional<std::string>> h;
    for (const char* k : {"RESET_01", "RESET_02", "RESET_03", "RESET_04", "RESET_05"}) h.push_back(Get(k));
    return h;
  }
  // The reason of a record, after checking its time: the ctime text (24
  // characters) of a moment in [t0, t1], then two blanks.
  static std::string ReasonOf(const std::optional<std::string>& record, time_t t0, time_t t1) {
    if (!record || record->size() < 26) {
      ADD_FAILURE() << "no record";
      return "";
    }
    tm parts{};
    const std::string stamp = record->substr(0, 24);
    const char* end = strptime(stamp.c_str(), "%a %b %d %H:%M:%S %Y", &parts);
    EXPECT_TRUE(end && *end == '\0') << stamp;
    parts.tm_isdst = -1;
    const time_t at = mktime(&parts);
    EXPECT_GE(at, t0);
    EXPECT_LE(at, t1);
    char again[32];
    EXPECT_EQ(stamp, std::string(ctime_r(&at, again), 24)) << "ctime layout";
    EXPECT_EQ(record->substr(24, 2), "  ");
    return record->substr(26);
  }

  tkrb::test::SimRoot root_{Options()};
};

TEST_F(ResetTest, SixResetsFillTheRingOfFiveAndOverwriteTheOldest) {
  std::vector<std::string> reasons;
  for (int i = 1; i <= 6; ++i) {
    SCOPED_TRACE(i);
    const std::uint64_t refreshes = root_.sim().watchdog().refreshes;
    const std::string reason = "reason " + std::to_string(i);
    const time_t t0 = time(nullptr);
    const ResetRun run = Reset(reason);
    const time_t t1 = time(nullptr);

    // The board restarted, and was asked again when the first request
    // came back; 14 x 100 ms of grace came first.
    EXPECT_EQ(run.causes, (std::vector<RestartCause>{RestartCause::Reboot, RestartCause::Reboot}));
    EXPECT_EQ(run.slept_before_reboot, 1400);
    EXPECT_EQ(run.sleeps_before_reboot, 14);
    // One refresh, then none: the flag is cleared, the watchdog not stopped.
    const auto wd = root_.sim().watchdog();
    EXPECT_EQ(wd.refreshes, refreshes + 1);
    EXPECT_TRUE(wd.running);
    EXPECT_EQ(std::count(wd.log.begin(), wd.log.end(), board::kGpioWatchdogStop), 0);
    EXPECT_EQ(g_bWatchdogEnable.load(), 0);

    // What was committed, read back from the files.
    ConfigLoad();
    char cnt[8];
    std::snprintf(cnt, sizeof cnt, "%02d", i % 5);
    EXPECT_EQ(Get("RESET_CNT"), cnt);
    reasons.push_back(reason);
    const auto h = History();
    for (int slot = 0; slot < 5; ++slot) {
      // Slot s holds the newest of resets s + 1 and s + 6.
      const int newest = slot + 1 + (i >= slot + 6 ? 5 : 0);
      if (newest > i) {
        EXPECT_FALSE(h[static_cast<std::size_t>(slot)]) << "slot " << slot;
      } else if (newest == i) {
        EXPECT_EQ(ReasonOf(h[static_cast<std::size_t>(slot)], t0, t1), reason);
      } else {
        ASSERT_TRUE(h[static_cast<std::size_t>(slot)]);
        EXPECT_EQ(h[static_cast<std::size_t>(slot)]->substr(26), reasons[static_cast<std::size_t>(newest - 1)]);
      }
    }
  }
  EXPECT_EQ(History()[0]->substr(26), "reason 6");
  EXPECT_EQ(History()[1]->substr(26), "reason 2");
}

TEST_F(ResetTest, CountDecidesTheSlotAndTheNextCount) {
  const struct {
    const char* count;  // before; nullptr: absent
    int slot;           // written, 0..4; -1 none
    const char* next;
    const char* printed;
  } cases[] = {
      {nullptr, 0, "01", "   Reset Count :  00 \r\n"},
      {"03", 3, "04", "   Reset Count :  03\r\n"},
      {"04", 4, "00", "   Reset Count :  04\r\n"},
      {"07", 0, "01", "   Reset Count :  07\r\n"},  // above 4: slot 0
      {"0:", 0, "01", "   Reset Count :  0:\r\n"},
      {"0/", -1, "0/", "   Reset Count :  0/\r\n"},  // below '0': nothing
      {"3", -1, "3", "   Reset Count :  3\r\n"},    // no second character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count ? c.count : "absent");
    ConfigClearAll();
    if (c.count) {
      ConfigSetParam("RESET_CNT", c.count);
      ASSERT_EQ(ConfigCommit(), 0);
    }
    const time_t t0 = time(nullptr);
    const ResetRun run = Reset("why");
    const time_t t1 = time(nullptr);
    EXPECT_EQ(run.causes.size(), 2u) << "the board restarts in every case";
    EXPECT_NE(run.out.find(c.printed), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("reset_gw called[why] ~~~~\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("  Current Time : "), 0u) << run.out;

    ConfigLoad();
    EXPECT_EQ(Get("RESET_CNT"), c.next);
    const auto h = History();
    for (int slot = 0; slot < 5; ++slot) {
      if (slot == c.slot)
        EXPECT_EQ(ReasonOf(h[static_cast<std::size_t>(slot)], t0, t1), "why");
      else
        EXPECT_FALSE(h[static_cast<std::size_t>(slot)]) << "slot " << slot;
    }
  }
}

TEST_F(ResetTest, RecordIsTheTimeTwoBlanksAndTheReasonCutToTheStoreLimit) {
  Reset("0123456789");
  EXPECT_EQ(Get("RESET_01")->size(), 36u);

  // The store keeps values below 100 characters: the reason is cut so that
  // the record still fits.
  const std::string longer(200, 'x');
  Reset(longer);
  const auto rec = Get("RESET_02");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->size(), 99u);
  EXPECT_EQ(rec->substr(26), std::string(RESET_REASON_MAX, 'x'));
}

TEST_F(ResetTest, BoardRestartsEvenWhenTheCommitFails) {
  // Store files that cannot be written any more.
  for (const char* f : {"/home/config1", "/home/config2"}) {
    std::filesystem::remove(root_.Path(f));
    std::filesystem::create_directory(root_.Path(f));
  }
  ConfigSetParam("PROBE", "1");
  ASSERT_EQ(ConfigCommit(), CONFIG_COMMIT_FAILED);
  const ResetRun run = Reset("lost");
  EXPECT_EQ(run.causes.size(), 2u);
  EXPECT_EQ(g_bWatchdogEnable.load(), 0);
}

}  // namespace
