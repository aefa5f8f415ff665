// The public recording, playback and conversion calls: their checks in
// order, the start/stop pairing, and a playback and a recording end to end
// through a library brought up with VAPI_Init.
#include "vapi/vapi_rec.h"

#include <gtest/gtest.h>

#include "tests/support/sim_root.h"
#include "vapi/dmgr.h"
#include "vapi/vapi_conn.h"
#include "vapi/vapi_init.h"
#include "vapi/vcore_hdl_testutil.h"

namespace {

class PublicRec : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::internal::CaptureStdout();
    const std::int32_t st = VAPI_Init();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(st, 0);
    ASSERT_EQ(VAPI_OpenDevice(0, nullptr), 0);
    ASSERT_EQ(VAPI_CreateConnection(0, 21, VAPI_CONN_VOIP, 1, 1, nullptr, nullptr), 0);
  }
  void TearDown() override {
    if (VAPI_IsInitialized()) {
      EXPECT_EQ(VAPI_Close(), 0);
    }
    VCORE_RecPlayReleaseTimers();
    EXPECT_TRUE(dsp().Violations().empty());
  }
  board::sim::DspSim& dsp() { return root_.sim().dsp(); }
  tkrb::test::SimRoot root_{tkrb::test::QuietOptions()};
};

TEST_F(PublicRec, ChecksInOrder) {
  std::uint8_t buf[64];
  struct Case {
    const char* what;
    std::uint32_t conn;
    std::uint8_t host, scheme, source;
    std::uint8_t* buffer;
    std::int32_t status;
  };
  const Case cases[] = {
      {"no buffer and no handler", 99, 2, 40, 0, nullptr, VAPI_ERR_INVALID_PARAM},
      {"media host", 99, 2, 40, 0, buf, VAPI_ERR_INVALID_PARAM},
      {"source type 0", 99, 0, 40, 0, buf, VAPI_ERR_INVALID_PARAM},
      {"source type 4", 21, 0, 0, 4, buf, VAPI_ERR_INVALID_PARAM},
      {"connection", 99, 0, 40, 1, buf, VAPI_ERR_INVALID_CONNID},
      {"coding scheme above 31", 21, 0, 32, 1, buf, VAPI_ERR_INVALID_PARAM},
      {"scheme the device type does not support", 21, 0, 27, 1, buf, VAPI_ERR_INVALID_PARAM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(VAPI_StartRecording(c.conn, c.host, c.scheme, c.source, 1, c.buffer, sizeof buf, nullptr, nullptr),
              c.status);
  }
  EXPECT_EQ(VAPI_StartPlaying(21, 0, 0, 1, 1, nullptr, 0, nullptr), VAPI_ERR_INVALID_PARAM);
  EXPECT_EQ(VAPI_ConvertHostSpeechData(21, buf, 0, 1, nullptr, 10, 2, nullptr), VAPI_ERR_NULL_POINTER_PASSED);
  EXPECT_EQ(VAPI_ConvertHostSpeechData(99, buf, 0, 1, buf, 10, 2, nullptr), VAPI_ERR_INVALID_CONNID);
  VapiChannel* ch = DMGR_GetConnection(21);
  ASSERT_NE(ch, nullptr);
  for (std::uint32_t n : ch->auiRecPlayCount) EXPECT_EQ(n, 0u) << "a refused start counts nothing";
}

TEST_F(PublicRec, StopsPairWithStarts) {
  EXPECT_EQ(VAPI_StopRecording(21), VAPI_ERR_NO_RECORDING);
  EXPECT_EQ(VAPI_StopPlaying(21), VAPI_ERR_NO_PLAYING);
  EXPECT_EQ(VAPI_StopRecording(99), VAPI_ERR_INVALID_CONNID);
  VapiChannel* ch = DMGR_GetConnection(21);
  ch->auiRecPlayCount[VAPI_RP_REC_STARTS] = 1;
  EXPECT_EQ(VAPI_StopRecording(21), 0);
  EXPECT_EQ(VAPI_StopRecording(21), VAPI_ERR_NO_RECORDING);
  ch->auiRecPlayCount[VAPI_RP_REC_STARTS] = 0;
  ch->auiRecPlayCount[VAPI_RP_REC_STOPS] = 0;
}

TEST_F(PublicRec, PlaybackAndRecordingEndToEnd) {
  std::vector<std::uint8_t> frame(100, 0);
  frame[6] = 92;
  for (std::size_t i = 8; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(VAPI_StartPlaying(21, 0, 0, 2, 5, frame.data(), static_cast<std::uint32_t>(frame.size()), nullptr), 0);
  VapiChannel* ch = DMGR_GetConnection(21);
  ASSERT_NE(ch, nullptr);
  const auto played = dsp().Played(ch->usDspChannel);
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0], frame);
  EXPECT_EQ(ch->auiRecPlayCount[VAPI_RP_PLAY_STARTS], 0u) << "the start is paired off at the end";

  dsp().SetRecordFrames(100, 2);
  std::vector<std::uint8_t> buf(400, 0);
  // Ends by its duration (2 s, so at least 1 s after the frames).
  EXPECT_EQ(VAPI_StartRecording(21, 0, 0, 1, 2, buf.data(), static_cast<std::uint32_t>(buf.size()), nullptr, nullptr),
            0);
  EXPECT_EQ(buf[6], 92);
  EXPECT_EQ(buf[106], 92);
  EXPECT_EQ(buf[150], static_cast<std::uint8_t>(50 + 1));
  EXPECT_EQ(ch->auiRecPlayCount[VAPI_RP_REC_STARTS], 0u);
}

}  // namespace
