// The builders on the request engine's channel records, from state
// handlers, against the simulated DSP: the creation frame of a VoIP
// connection goes out as one datagram with the channel's sequence number
// and every entry of its answer is checked; single commands complete on
// their answers; a refusal completes the request without sending.
#include <cstdlib>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "vapi/vcore_cmd_build.h"
#include "vapi/vcore_test_harness.h"

namespace {

using namespace vcore_test;

// The parameter block of the test handlers.
struct Step {
  // Builds into frame (or sends alone when frame is NULL): the status.
  std::function<std::int32_t(VapiChannel*, GtlMessage* frame)> build;
  bool multi = false;  // the commands go into one frame the request owns
  std::uint8_t cls = 2;
  std::uint16_t fcode = 0;
};

std::int32_t Complete(VapiChannel* ch, VapiRequest* r, std::int32_t st) {
  r->iStatus = st;
  VCORE_DoReqCompletion(ch, r, 1);
  return st;
}

// State 1 builds and sends; state 2 checks the answer and completes.
std::int32_t Handler(VapiChannel* ch, GtlMessage* msg) {
  VapiRequest* r = nullptr;
  if (const std::int32_t st = VCORE_BeginStep(ch, "Handler", &r); st != 0) return st;
  auto* s = static_cast<Step*>(r->pvParams);
  if (r->usState == 1) {
    if (!s->multi) {
      const std::int32_t st = s->build(ch, nullptr);
      return st == 0 ? 0 : Complete(ch, r, st);
    }
    auto* m = static_cast<GtlMessage*>(std::calloc(1, sizeof(GtlMessage)));
    m->body = static_cast<std::uint8_t*>(std::calloc(512, 1));
    r->pstMsg = m;
    if (const std::int32_t st = s->build(ch, m); st != 0) return Complete(ch, r, st);
    if (const std::int32_t st = VCORE_SendMsg(ch, m); st != 0) return Complete(ch, r, st);
    return 0;
  }
  const std::int32_t st = s->multi ? VCORE_CheckMultiResponse(ch, r->pstMsg, msg)
                                   : VCORE_CheckResponse(msg, ch->usDspChannel, s->cls, 2, s->fcode);
  return Complete(ch, r, st);
}

std::int32_t RunStep(VapiChannel* ch, Step step) {
  auto* r = static_cast<VapiRequest*>(std::calloc(1, sizeof(VapiRequest)));
  r->uiId = ch->uiConnId;
  r->pvParams = &step;
  r->pfnReqHdlr = Handler;
  std::int32_t st = VCORE_ProcessRequest(ch, r);
  if (st == 0) st = r->iStatus;
  std::free(r->pvRespData);
  std::free(r);
  return st;
}

class WithEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lib_.ok());
    // The channel owns its parameter copy and frees it.
    auto* p = static_cast<VapiVoipParams*>(std::malloc(sizeof(VapiVoipParams)));
    *p = VCORE_DefaultVoipParams();
    conn_ = lib_.Connect(5, VAPI_CONN_VOIP, p);
    ASSERT_NE(conn_, nullptr);
    params_ = p;
  }
  Library lib_;
  VapiVoipParams* params_ = nullptr;
  VapiChannel* conn_ = nullptr;
};

TEST_F(WithEngine, CreationFrameAndSingleCommands) {
  const VapiVoipParams& v = *params_;
  Step creation{[&](VapiChannel* ch, GtlMessage* f) {
                  std::int32_t st = VCORE_VoipVceopt(ch, &v.stVceopt, f);
                  if (st == 0) st = VCORE_VoipVopena(ch, &v.stVopena, f);
                  if (st == 0) st = VCORE_VoipJbopt(ch, &v.stJbopt, f);
                  if (st == 0) st = VCORE_VoipDgain(ch, &v.stDgain, f);
                  if (st == 0) st = VCORE_VoipDtmfOpt(ch, &v.stDtmfOpt, f);
                  if (st == 0) st = VCORE_VoipMiscOpt(ch, &v.stMiscFlags, f);
                  return st;
                },
                true};
  ASSERT_EQ(RunStep(conn_, creation), 0);
  board::sim::DspSim::Channel state;
  ASSERT_TRUE(lib_.dsp().GetChannel(conn_->usDspChannel, &state));
  ASSERT_GE(state.options[0x8090].size(), 6u);
  EXPECT_EQ(state.options[0x8090][3], 10000);
  ASSERT_FALSE(state.options[0x8092].empty());
  EXPECT_EQ(state.options[0x8092][0], 0x0101);

  VapiToneRow tone{};
  tone.ucSegCount = 1;
  tone.astSeg[0] = {480, 232, 620, 232, 500, 500};
  const std::uint8_t own[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  const std::uint8_t far[6] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
  const Step singles[] = {
      {[&](VapiChannel* ch, GtlMessage*) { return VCORE_ToneGenStart(ch, &tone); }, false, 2, 0x8009},
      {[&](VapiChannel* ch, GtlMessage*) { return VCORE_SendEthMacAddr(ch, own, far); }, false, 2, 0x9010},
      {[&](VapiChannel* ch, GtlMessage*) { return VCORE_VoipEchoCancel(ch, &v.stEchoCan, nullptr); }, false, 2,
       0x8006},
      {[&](VapiChannel* ch, GtlMessage*) { return VCORE_CidDetEnable(ch, 1); }, false, 2, 0x80B1},
  };
  for (const Step& s : singles) EXPECT_EQ(RunStep(conn_, s), 0) << std::hex << s.fcode;

  // Device commands on the supervisor channel.
  const Step device[] = {
      {[&](VapiChannel* ch, GtlMessage*) { return VCORE_SendEthMacAddr(ch, own, far); }, false, 6, 0x0100},
      {[&](VapiChannel* ch, GtlMessage*) { return VCORE_IpServiceConfig(ch, 1, 2); }, false, 6, 0x0302},
      {[&](VapiChannel* ch, GtlMessage*) { return VCORE_SetIpAddr(ch, 0x0701A8C0); }, false, 6, 0x0303},
  };
  for (const Step& s : device) EXPECT_EQ(RunStep(lib_.supervisor(), s), 0) << std::hex << s.fcode;
  EXPECT_TRUE(lib_.dsp().Violations().empty());
}

TEST_F(WithEngine, RefusalCompletesWithoutSending) {
  const auto before = lib_.dsp().Log().size();
  VapiJbopt bad = params_->stJbopt;
  bad.ausWord[3] = 999;
  Step refused{[&](VapiChannel* ch, GtlMessage* f) { return VCORE_VoipJbopt(ch, &bad, f); }, true};
  EXPECT_EQ(RunStep(conn_, refused), -68004);
  VapiTdmParams tdm{};
  tdm.usBusMode = 3;
  Step tdm_step{[&](VapiChannel* ch, GtlMessage*) { return VCORE_TdmBusMode(ch, &tdm); }, false, 6, 0x0417};
  EXPECT_EQ(RunStep(lib_.supervisor(), tdm_step), -68004);
  EXPECT_EQ(lib_.dsp().Log().size(), before);
  // The channels still work afterwards.
  Step stop{[](VapiChannel* ch, GtlMessage*) { return VCORE_ToneGenStop(ch, 0); }, false, 2, 0x8014};
  EXPECT_EQ(RunStep(conn_, stop), 0);
}

}  // namespace
