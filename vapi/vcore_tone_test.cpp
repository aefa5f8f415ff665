// Tone start and stop against the simulated DSP, and the tone-complete
// event a finite tone brings.
#include "vapi/vcore_tone.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "vapi/dmgr.h"
#include "vapi/vcore_cmd.h"
#include "vapi/vcore_hdl_testutil.h"

namespace {

using namespace vhand_test;
using namespace std::chrono_literals;

// Counts tone-complete events. It is atomic because the callback runs while the test thread sleeps
// and polls.
std::atomic<int> g_done{0};
void Events(VapiEventCode code, void*) {
  if (code == eVAPI_TONE_GEN_CMPLT_EVENT) ++g_done;
}

TEST(Tone, StartSendsTheRowAndAFiniteToneCompletes) {
  vcore_test::Library lib;
  ASSERT_TRUE(lib.ok());
  VapiChannel* ch = Voip(lib, 4);
  ASSERT_NE(ch, nullptr);
  ASSERT_EQ(VCORE_RegisterCallback(4, 0, Events), 0);
  struct Case {
    std::uint16_t tone;
    bool finite;
  };
  for (const Case c : {Case{1, false}, Case{4, true}}) {
    SCOPED_TRACE(c.tone);
    // Both cases share the counter, so a completion from one must not count for the next.
    g_done = 0;
    VapiToneRow row = DMGR_GetCountry(0)->astTone[c.tone];
    row.ucDirection = 1;
    // The expected bytes come from the encoder itself, so the test shows that the handler sends
    // the row as encoded, not that the encoding is right.
    VcoreCmd want;
    ASSERT_EQ(VCORE_EncToneGenStart(row, &want), 0);
    LogMark mark(lib.dsp());
    EXPECT_EQ(RunReq(ch, VCORE_StartTone, &row), 0);
    const auto sent = mark.Since();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].fcode, 0x8009);
    EXPECT_EQ(sent[0].len, want.ucLength);
    // Parameters are stored low byte first: words[1] is compared with bytes 2 and 3.
    for (std::size_t i = 0; i < sent[0].words.size(); ++i)
      EXPECT_EQ(sent[0].words[i], want.aucParams[2 * i] | want.aucParams[2 * i + 1] << 8) << i;
    // Waits up to 100 times 10 ms, about a second, and stops early once the event is in.
    for (int i = 0; i < 100 && c.finite && g_done.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    // An endless tone never completes; give it the same time to be wrong.
    if (!c.finite) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(g_done.load(), c.finite ? 1 : 0);
  }
}

TEST(Tone, StopAndRefusals) {
  vcore_test::Library lib;
  ASSERT_TRUE(lib.ok());
  VapiChannel* ch = Voip(lib, 4);
  ASSERT_NE(ch, nullptr);
  LogMark mark(lib.dsp());
  const std::uint16_t stop = 0x0102;
  EXPECT_EQ(RunReq(ch, VCORE_StopTone, &stop), 0);
  EXPECT_EQ(RunNoParams(ch, VCORE_StartTone), VAPI_ERR_INVALID_PARAM);
  VapiToneRow bad = DMGR_GetCountry(0)->astTone[1];
  // The rest of the row is valid, so the segment count alone causes the refusal.
  bad.ucSegCount = 5;
  EXPECT_EQ(RunReq(ch, VCORE_StartTone, &bad), VAPI_ERR_INVALID_PARAM);
  // Three requests leave one log entry, the stop: both refused starts ended before sending.
  const auto sent = mark.Since();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].fcode, 0x8014);
  EXPECT_EQ(sent[0].words.at(0), 0x0102);
  // The DSP's error 3 comes back negated as the request's status.
  lib.dsp().FailFcode(0x8009, 0x0003);
  VapiToneRow row = DMGR_GetCountry(0)->astTone[1];
  EXPECT_EQ(RunReq(ch, VCORE_StartTone, &row), -3);
}

}  // namespace
