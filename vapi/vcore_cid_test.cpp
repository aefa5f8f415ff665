// Caller-ID generation and detection against the simulated DSP: command
// order, the wait for the caller-ID-complete indication and its bound.
#include "vapi/vcore_cid.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "vapi/dmgr.h"
#include "vapi/vcore_cmd.h"
#include "vapi/vcore_hdl_testutil.h"
#include "vapi/vcore_tone.h"

namespace {

using namespace vhand_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Takes the expected word from the encoder itself, low byte first: 1 for off and 3 for on.
std::uint16_t EnableWord(std::uint8_t on) {
  VcoreCmd c;
  VCORE_EncCidDetEnable(on, &c);
  return static_cast<std::uint16_t>(c.aucParams[0] | c.aucParams[1] << 8);
}

// Atomic because the callback counts on the receive thread while the test thread polls.
std::atomic<int> g_cid_events{0};
void OnEvent(VapiEventCode code, void*) {
  if (code == eVAPI_CALLER_ID_CMPLT_EVENT) ++g_cid_events;
}

// Each test gets its own library and channel; the event count is cleared before the callback is
// registered, so a test starts from 0.
class Cid : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lib_.ok());
    ch_ = Voip(lib_, 3);
    ASSERT_NE(ch_, nullptr);
    g_cid_events = 0;
    ASSERT_EQ(VCORE_RegisterCallback(3, 0, OnEvent), 0);
  }
  // The indication that completed a generation also gives event 8, on the
  // receive thread, after the caller has woken.
  void AwaitEvents(int n) {
    // Polls for up to 200 times 10 ms, about 2 s, then wants the exact number, so a surplus event
    // seen by then fails as well.
    for (int i = 0; i < 200 && g_cid_events.load() < n; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(g_cid_events.load(), n);
  }
  vcore_test::Library lib_;
  VapiChannel* ch_ = nullptr;
};

TEST_F(Cid, DetectionTypes) {
  struct Case {
    std::uint8_t type;
    std::vector<std::pair<std::uint16_t, int>> sent;  // fcode, enable word (-1: options)
    std::uint8_t stored_type;
  };
  // Types 0 and 1 need one enable and the options; type 2 needs off, on and the options. Type 5
  // must send the same as 2 and be stored as 2.
  const int off = EnableWord(0), on = EnableWord(1);
  const Case cases[] = {
      {0, {{0x80B1, off}, {0x80AE, -1}}, 0},
      {1, {{0x80B1, on}, {0x80AE, -1}}, 1},
      {2, {{0x80B1, off}, {0x80B1, on}, {0x80AE, -1}}, 2},
      {5, {{0x80B1, off}, {0x80B1, on}, {0x80AE, -1}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    VapiCidDetBlock b = VCORE_DefaultCidDetBlock();
    b.ucEnableType = c.type;
    VapiCidDetBlock after{};
    LogMark mark(lib_.dsp());
    EXPECT_EQ(RunReq(ch_, VCORE_EnableCIDDetection, &b, &after), 0);
    const auto sent = mark.Since();
    ASSERT_EQ(sent.size(), c.sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].ch, ch_->usDspChannel);
      EXPECT_EQ(sent[i].fcode, c.sent[i].first);
      // The options command is marked -1 and only its code and channel are compared.
      if (c.sent[i].second >= 0) {
        EXPECT_EQ(sent[i].words.at(0), c.sent[i].second);
      }
    }
    EXPECT_EQ(after.ucEnableType, c.stored_type);
  }
  EXPECT_EQ(RunNoParams(ch_, VCORE_EnableCIDDetection), VAPI_ERR_INVALID_PARAM);
}

// Off succeeds and on is answered with 0x0007, which comes back as -7. The log must then hold the
// two enables and no options command.
TEST_F(Cid, DetectionStopsAtAFailedAnswer) {
  lib_.dsp().FailFcode(0x80B1, 0x0007, 1);  // the second enable
  VapiCidDetBlock b = VCORE_DefaultCidDetBlock();
  b.ucEnableType = 2;
  LogMark mark(lib_.dsp());
  EXPECT_EQ(RunReq(ch_, VCORE_EnableCIDDetection, &b), -7);
  EXPECT_EQ(mark.Fcodes(), (std::vector<std::uint16_t>{0x80B1, 0x80B1}));
}

// Copies the text without its terminator; the length has to fit the one-byte ucTextLen and the
// acText array.
VapiCidGenBlock Gen(std::uint8_t mode, const char* text) {
  VapiCidGenBlock b = VCORE_DefaultCidGenBlock();
  b.ucMode = mode;
  b.ucTextLen = static_cast<std::uint8_t>(std::strlen(text));
  std::memcpy(b.acText.data(), text, b.ucTextLen);
  return b;
}

TEST_F(Cid, GenerationCompletesOnlyAfterTheIndication) {
  struct Case {
    std::uint8_t mode;
    std::uint16_t message;
  };
  for (const Case c : {Case{0, 0x803B}, Case{1, 0x8039}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    lib_.dsp().SetCidComplete(true, 400);
    // Odd text lengths give odd command lengths: the DSP must take them.
    const VapiCidGenBlock b = Gen(c.mode, "12345");
    LogMark mark(lib_.dsp());
    const auto t0 = Clock::now();
    EXPECT_EQ(RunReq(ch_, VCORE_StartCallerId, &b), 0);
    // The bound lies a little under the 400 set for the indication, which leaves room for timer
    // jitter while still ruling out completion at the message answer.
    EXPECT_GE(Clock::now() - t0, 350ms) << "completed before the indication";
    EXPECT_EQ(mark.Fcodes(), (std::vector<std::uint16_t>{0x803A, c.message}));
    // The count runs on across both cases: mode 0 expects a total of 1, mode 1 a total of 2.
    AwaitEvents(c.mode + 1);
  }
  EXPECT_TRUE(lib_.dsp().Violations().empty());
}

std::atomic<std::int64_t> g_tone_done_ns{0};
// Starts at 1, which the test reads as no completion yet; the expected result is 0.
std::atomic<std::int32_t> g_tone_status{1};
void ToneDone(std::uint32_t, std::uint8_t, std::int32_t st, void*, std::uint32_t, std::uint32_t) {
  g_tone_status = st;
  g_tone_done_ns = Clock::now().time_since_epoch().count();
}

TEST_F(Cid, ARequestQueuedBehindWaitsForTheIndication) {
  lib_.dsp().SetCidComplete(true, 400);
  const VapiCidGenBlock b = Gen(0, "a");
  VapiRequest* cid = MakeReq(3, VCORE_StartCallerId, &b);
  std::thread caller([&] {
    EXPECT_EQ(VCORE_ProcessRequest(ch_, cid), 0);
    EXPECT_EQ(cid->iStatus, 0);
  });
  // Gives the other thread time to start the generation, so that the tone request is queued behind
  // it.
  std::this_thread::sleep_for(50ms);
  const std::uint16_t stop = 1;
  VapiRequest* tone = MakeReq(3, VCORE_StopTone, &stop);
  tone->pfnCompCallback = ToneDone;
  g_tone_status = 1;
  const auto t0 = Clock::now();
  // The request carries a callback, so the call reports pending and the result arrives through
  // ToneDone.
  EXPECT_EQ(VCORE_ProcessRequest(ch_, tone), VAPI_ERR_PENDING);
  caller.join();
  const auto cid_done = Clock::now();
  for (int i = 0; i < 200 && g_tone_status.load() == 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(g_tone_status.load(), 0);
  // About 50 of the 400 ms are gone when t0 is taken, so roughly 350 remain and 300 is a bound
  // with some slack.
  EXPECT_GE(Clock::time_point(Clock::duration(g_tone_done_ns.load())) - t0, 300ms);
  EXPECT_LE(cid_done - t0, 5s);
  AwaitEvents(1);
  // Freed only after the join, because the other thread still reads iStatus.
  std::free(cid->pvParams);
  std::free(cid);
}

TEST_F(Cid, ALostIndicationTimesOutAndFreesTheChannel) {
  // Shortens the wait so the time-out falls well inside the 5 s bound; the last line puts the
  // default back for later tests.
  DMGR_GetDefaults()->uiResponseTime = 2;
  lib_.dsp().SetCidComplete(false);
  const VapiCidGenBlock b = Gen(0, "lost");
  const auto t0 = Clock::now();
  EXPECT_EQ(RunReq(ch_, VCORE_StartCallerId, &b), VAPI_ERR_TIMEOUT);
  EXPECT_LT(Clock::now() - t0, 5s);
  // The channel takes the next request.
  const std::uint16_t stop = 0;
  EXPECT_EQ(RunReq(ch_, VCORE_StopTone, &stop), 0);
  DMGR_GetDefaults()->uiResponseTime = VAPI_RESPONSE_TIME_S;
}

// The log may hold only the stop command, which shows that a start without a block ends before
// anything is sent.
TEST_F(Cid, StopAndMissingBlock) {
  LogMark mark(lib_.dsp());
  EXPECT_EQ(RunNoParams(ch_, VCORE_StopCallerId), 0);
  EXPECT_EQ(RunNoParams(ch_, VCORE_StartCallerId), VAPI_ERR_INVALID_PARAM);
  EXPECT_EQ(mark.Fcodes(), (std::vector<std::uint16_t>{0x803C}));
}

}  // namespace
