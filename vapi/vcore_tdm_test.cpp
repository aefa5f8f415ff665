// The TDM bus set-up against the simulated DSP: the command order in its
// log, the bus count, a failing bus command and a refused record.
#include "vapi/vcore_tdm.h"

#include <gtest/gtest.h>

#include "vapi/vcore_hdl_testutil.h"

namespace {

using namespace vhand_test;

VapiTdmParams Tdm(std::uint8_t count) {
  VapiTdmParams t{};
  t.usBusMode = 4;
  t.ucBusCount = count;
  for (std::uint8_t i = 0; i < TDM_MAX_BUSES; ++i) {
    t.astBus[i].ucBusId = i;
    t.astBus[i].usW1 = static_cast<std::uint16_t>(32 + i);
  }
  return t;
}

TEST(Tdm, CommandOrderByBusCount) {
  struct Case {
    std::uint8_t count;
    std::vector<std::uint16_t> fcodes;
  };
  const Case cases[] = {
      {1, {0x0417, 0x0405, 0x0407}},
      {2, {0x0417, 0x0405, 0x0407, 0x0407}},
      {4, {0x0417, 0x0405, 0x0407, 0x0407, 0x0407, 0x0407}},
  };
  vcore_test::Library lib;
  ASSERT_TRUE(lib.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.count));
    const VapiTdmParams t = Tdm(c.count);
    LogMark mark(lib.dsp());
    EXPECT_EQ(RunReq(lib.supervisor(), VCORE_SetTDMParams, &t), 0);
    const auto sent = mark.Since();
    std::vector<std::uint16_t> f;
    for (const auto& s : sent) {
      f.push_back(s.fcode);
      EXPECT_EQ(s.ch, 0xFFFF);
      EXPECT_EQ(s.cls, 6);
    }
    EXPECT_EQ(f, c.fcodes);
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[1].words.at(0), c.count) << "the bus count command";
    // Each bus entry goes out once, in order: W1 (low byte of word 0) and
    // the bus id (word 3 from bit 2) tell which.
    for (std::size_t i = 2; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].words.at(0) & 0xFF, 32 + (i - 2));
      EXPECT_EQ(sent[i].words.at(3) >> 2, i - 2);
    }
  }
  EXPECT_TRUE(lib.dsp().Violations().empty());
}

TEST(Tdm, FailureOnTheSecondBusStopsThere) {
  vcore_test::Library lib;
  ASSERT_TRUE(lib.ok());
  lib.dsp().FailFcode(0x0407, 0x0021, 1);
  const VapiTdmParams t = Tdm(4);
  LogMark mark(lib.dsp());
  EXPECT_EQ(RunReq(lib.supervisor(), VCORE_SetTDMParams, &t), -0x21);
  EXPECT_EQ(mark.Fcodes(), (std::vector<std::uint16_t>{0x0417, 0x0405, 0x0407, 0x0407}));
}

TEST(Tdm, RefusedRecordsSendNothing) {
  vcore_test::Library lib;
  ASSERT_TRUE(lib.ok());
  VapiTdmParams mode3 = Tdm(1);
  mode3.usBusMode = 3;
  VapiTdmParams too_many = Tdm(3);
  too_many.usBusMode = 2;
  VapiTdmParams bad_w1 = Tdm(2);
  bad_w1.astBus[1].usW1 = 2;  // the second entry is checked too
  for (const VapiTdmParams* t : {&mode3, &too_many, &bad_w1}) {
    LogMark mark(lib.dsp());
    EXPECT_EQ(RunReq(lib.supervisor(), VCORE_SetTDMParams, t), VAPI_ERR_INVALID_PARAM);
    EXPECT_TRUE(mark.Since().empty());
  }
  LogMark mark(lib.dsp());
  EXPECT_EQ(RunNoParams(lib.supervisor(), VCORE_SetTDMParams), VAPI_ERR_INVALID_PARAM);
  EXPECT_TRUE(mark.Since().empty());
}

}  // namespace
