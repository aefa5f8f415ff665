#include "trunk/sms_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/console_channels.h"
#include "trunk/sms_service.h"

namespace {

class SmsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    chan_out_init();
    ASSERT_EQ(chan_out_open(0, 0, 65536, 0), 0);
    saved_ = UT_TraceLevels[UT_MOD_APP].load();
    smsInitStore();
  }
  void TearDown() override {
    smsInitStore();
    UT_TraceLevels[UT_MOD_APP].store(saved_);
    chan_out_init();
  }
  static std::string Take() {
    std::string all;
    static char buf[16384];
    for (int n; (n = chan_out_read(0, buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    return all;
  }
  static void Alloc(int n) {
    for (int i = 0; i < n; ++i) ASSERT_GE(smsAllocMsg(), 0);
  }
  std::uint8_t saved_ = 6;
};

TEST_F(SmsStore, AllocationGoesRoundFromTheCursor) {
  // A slot just freed is taken again last.
  EXPECT_EQ(smsAllocMsg(), 0);
  EXPECT_EQ(smsFreeMsg(0), 0);
  EXPECT_EQ(smsAllocMsg(), 1);
  EXPECT_EQ(smsStoreCursor(), 2);

  // Full: -1, and the cursor stays; a freed slot is found wherever it is.
  Alloc(30);
  EXPECT_EQ(smsStoreCursor(), 0);
  EXPECT_EQ(smsAllocMsg(), 0) << "the last free slot";
  EXPECT_EQ(smsAllocMsg(), -1);
  EXPECT_EQ(smsStoreCursor(), 1);
  EXPECT_EQ(smsFreeMsg(5), 0);
  EXPECT_EQ(smsAllocMsg(), 5);

  // Cursor at 30 with 30 and 31 taken: the search goes on at 0.
  smsInitStore();
  Alloc(32);
  for (int s = 0; s < 30; ++s) smsFreeMsg(s);
  Alloc(30);
  ASSERT_EQ(smsStoreCursor(), 30);
  smsFreeMsg(3);
  EXPECT_EQ(smsAllocMsg(), 3);
  EXPECT_EQ(smsStoreCursor(), 4);
}

TEST_F(SmsStore, FreeTakesTheListedPartsWithTheSlot) {
  struct Case {
    const char* what;
    std::uint8_t partCount;
    std::vector<std::uint8_t> parts;
    std::vector<int> freed;  // besides slot 0
    int logged;              // "{SMS_FREE}" lines
  } cases[] = {
      {"one part: the slot alone", 1, {7, 9}, {}, 0},
      {"no part count: the slot alone", 0, {7, 9}, {}, 0},
      {"three parts: the two listed first", 3, {7, 9, 11}, {7, 9}, 2},
      {"a listed number past 31 is skipped", 3, {40, 9}, {9}, 1},
      {"a count past ten stops at the list's end", 200, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    smsInitStore();
    Alloc(12);
    g_smsMsgStore[0].partCount = c.partCount;
    g_smsMsgStore[0].moreAddrCount = 3;
    std::memcpy(g_smsMsgStore[0].parts, c.parts.data(), c.parts.size());
    for (int s = 1; s < 12; ++s) g_smsMsgStore[s].moreAddrCount = 2;
    UT_TraceLevels[UT_MOD_APP].store(1);
    Take();
    ASSERT_EQ(smsFreeMsg(0), 0);
    const std::string log = Take();
    EXPECT_EQ(g_smsMsgStore[0].occupied, 0);
    EXPECT_EQ(g_smsMsgStore[0].moreAddrCount, 0);
    for (int s = 1; s < 12; ++s) {
      const bool freed = std::find(c.freed.begin(), c.freed.end(), s) != c.freed.end();
      EXPECT_EQ(g_smsMsgStore[s].occupied, freed ? 0 : 1) << s;
      EXPECT_EQ(g_smsMsgStore[s].moreAddrCount, freed ? 0 : 2) << s;
    }
    int lines = 0;
    for (std::size_t at = 0; (at = log.find("{SMS_FREE} ", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, c.logged) << log;
    if (c.logged) {
      const std::string second = "{SMS_FREE} 1. msgId 0, moreid " + std::to_string(c.parts[1]) + "\n";
      EXPECT_NE(log.find(second), std::string::npos) << log;
    }
  }
  for (const int bad : {-1, 32, 255}) EXPECT_EQ(smsFreeMsg(bad), 1) << bad;
}

// A slot taken again carries nothing of its last message into the next one.
TEST_F(SmsStore, ATakenSlotStartsEmpty) {
  Alloc(32);
  SmsMsgSlot& s = g_smsMsgStore[4];
  s.direction = 1;
  s.cause = 9;
  s.partCount = 3;
  s.parts[0] = 20;
  s.parts[1] = 21;
  s.rlen = s.textLen = 5;
  std::strcpy(s.peer, "12345");
  std::strcpy(s.stamp, "12312359");
  s.udhi = 1;
  smsFreeMsg(4);
  EXPECT_EQ(g_smsMsgStore[20].occupied, 0);
  EXPECT_EQ(g_smsMsgStore[21].occupied, 0);
  ASSERT_EQ(smsAllocMsg(), 4);
  EXPECT_EQ(s.occupied, 1);
  SmsMsgSlot empty{};
  empty.occupied = 1;
  EXPECT_EQ(std::memcmp(&s, &empty, sizeof s), 0);
}

// Two threads taking and giving back slots never hold the same one.
TEST_F(SmsStore, TwoThreadsNeverShareASlot) {
  std::atomic<int> owner[SMS_MAX_SLOTS];
  for (auto& o : owner) o = 0;
  std::atomic<int> clashes{0}, ready{0};
  auto worker = [&](int me) {
    std::vector<int> held;
    // Both start together, so that they take slots at the same time.
    ++ready;
    while (ready.load() < 2) std::this_thread::yield();
    for (int round = 0; round < 20000; ++round) {
      const int s = smsAllocMsg();
      if (s >= 0) {
        int none = 0;
        if (!owner[s].compare_exchange_strong(none, me)) ++clashes;
        held.push_back(s);
      }
      // Keep up to 20 each, so that the two fill the store between them.
      if (held.size() > 20 || (s < 0 && !held.empty())) {
        const int give = held.front();
        held.erase(held.begin());
        owner[give] = 0;
        smsFreeMsg(give);
      }
    }
    for (const int s : held) {
      owner[s] = 0;
      smsFreeMsg(s);
    }
  };
  std::thread a(worker, 1), b(worker, 2);
  a.join();
  b.join();
  EXPECT_EQ(clashes.load(), 0);
  for (int s = 0; s < SMS_MAX_SLOTS; ++s) EXPECT_EQ(g_smsMsgStore[s].occupied, 0) << s;
}

TEST_F(SmsStore, CountersByPortPrintedAndClearedByTheInit) {
  smsCount(7, SmsStat::RcvOk);
  smsCount(7, SmsStat::RcvOk);
  smsCount(7, SmsStat::RcvInvalid);
  smsCount(2, SmsStat::In);
  smsCount(8, SmsStat::In);  // no such port
  smsCount(-1, SmsStat::In);
  smsDupCnt[7] = 3;
  EXPECT_EQ(smsPortStats(7).rcvOkCnt, 2u);
  EXPECT_EQ(smsPortStats(2).inEvtCnt, 1u);
  EXPECT_EQ(smsPortStats(2).rcvOkCnt, 0u);
  Take();
  smsShowStatistics(9);  // counts as 7
  const std::string out = Take();
  for (const char* line : {"[STATISTICS port 7]\n", " inEvtCnt   0\n", " rcvOkCnt   2\n", " rcvNOkCnt  0\n",
                           " rcvInvalidCnt 1\n", "*smsDupCnt  3\n", "---------------------------------------------\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << out;

  smsInitStore();
  EXPECT_EQ(smsPortStats(7).rcvOkCnt, 0u);
  EXPECT_EQ(smsPortStats(2).inEvtCnt, 0u);
  EXPECT_EQ(smsDupCnt[7].load(), 0);
}

TEST_F(SmsStore, BufferStatusListsTheSlotsAtDebugLevel) {
  Alloc(3);
  g_smsMsgStore[1].cause = 7;
  g_smsMsgStore[1].textLen = 12;
  for (const int level : {6, 1}) {
    UT_TraceLevels[UT_MOD_APP].store(static_cast<std::uint8_t>(level));
    Take();
    SMS_showBufStatus();
    const std::string out = Take();
    EXPECT_NE(out.find("[SMS] Buffer status, Current Pointer 3\n"), std::string::npos) << out;
    const bool listed = out.find("[01] occupy 1, cause 7, no_of_msg 0, len 12, rlen 0\n") != std::string::npos;
    EXPECT_EQ(listed, level == 1) << out;
  }
}

// What the 0xB9 report takes of a port's current slot.
TEST_F(SmsStore, CurrentSlotInfo) {
  std::snprintf(g_smsMsgStore[31].stamp, SMS_STAMP_SIZE, "12270514");
  std::snprintf(g_smsMsgStore[31].centre, SMS_NUM_SIZE, "0421200");
  struct Case {
    int slot;
    std::size_t size;
    int result;
    std::string stamp, centre;
  } cases[] = {
      {31, 32, 0, "12270514", "0421200"},
      {31, 5, 0, "12270514", "0421"},  // cut to the room given
      {-1, 32, -1, "xxxxxxxx", "kept"},
      {32, 32, -1, "xxxxxxxx", "kept"},  // never a slot outside 0..31
  };
  for (const auto& c : cases) {
    smsCurMsgId[6] = c.slot;
    char stamp[8];
    std::memset(stamp, 'x', sizeof stamp);
    char centre[32] = "kept";
    EXPECT_EQ(SMS_CurrentSlotInfo(6, stamp, centre, c.size), c.result) << c.slot;
    EXPECT_EQ(std::string(stamp, 8), c.stamp);
    EXPECT_EQ(std::string(centre), c.centre);
  }
  EXPECT_EQ(SMS_CurrentSlotInfo(8, nullptr, nullptr, 0), -1);
  smsCurMsgId[6] = -1;
}

}  // namespace
