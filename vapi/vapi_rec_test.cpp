// The public recording, playback and conversion calls: their checks in
// order, the start/stop pairing, and a playback and a recording end to end
// through a library brought up with VAPI_Init.
#include "vapi/vapi_rec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/sim_root.h"
#include "vapi/dmgr.h"
#include "vapi/vapi_conn.h"
#include "vapi/vapi_init.h"
#include "vapi/vcore_hdl_testutil.h"
#include "vapi/vcore_req.h"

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

// Closing the device while a recording or a playback runs: the request
// ends with the channel (-68027, one callback), its duration timer goes
// with it, and nothing of the channel is touched after its expiry would
// have come (ASan holds the use-after-free and the leaks).
board::sim::DspSim* g_dsp = nullptr;
std::atomic<int> g_done{0};
std::atomic<std::int32_t> g_status{0};

// Holds the playback in flight: the answer to its first speech packet is
// never sent, once the control command that starts it was answered.
int DropFirstPacketAnswer(std::uint32_t, GtlMessage* m) {
  if (m->body_length >= 6 && m->body[2] == 2 && (m->body[4] | m->body[5] << 8) == FC_RECPLAY_CONTROL)
    g_dsp->Control("fail drop 1");
  return 0;
}

TEST_F(PublicRec, ClosingTheDeviceEndsARunningRecordingOrPlayback) {
  struct Case {
    const char* what;
    bool play, async;
    int close;  // 0 VAPI_CloseDevice, 1 VAPI_Close
  };
  const Case cases[] = {
      {"recording, callback, device closed", false, true, 0},
      {"recording, blocking, device closed", false, false, 0},
      {"recording, callback, library closed", false, true, 1},
      {"playback, callback, device closed", true, true, 0},
      {"playback, blocking, device closed", true, false, 0},
  };
  g_dsp = &dsp();
  std::vector<std::uint8_t> frame(100, 0);
  frame[6] = 92;
  std::vector<std::uint8_t> buf(400, 0);
  constexpr std::uint32_t kDurationS = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!VAPI_IsInitialized()) {
      testing::internal::CaptureStdout();
      ASSERT_EQ(VAPI_Init(), 0);
      testing::internal::GetCapturedStdout();
    }
    if (DMGR_GetDevice(0) == nullptr) {
      ASSERT_EQ(VAPI_OpenDevice(0, nullptr), 0);
      ASSERT_EQ(VAPI_CreateConnection(0, 21, VAPI_CONN_VOIP, 1, 1, nullptr, nullptr), 0);
    }
    VapiChannel* ch = DMGR_GetConnection(21);
    ASSERT_NE(ch, nullptr);
    dsp().SetRecordFrames(100, 0);  // a recording that streams nothing
    VCORE_SetGtlHook(c.play ? DropFirstPacketAnswer : nullptr);
    g_done = 0;
    g_status = 0;
    VapiRequestInfo info{7, [](std::uint32_t, std::uint8_t, std::int32_t st, void*, std::uint32_t, std::uint32_t) {
                           g_status = st;
                           ++g_done;
                         }};
    auto start = [&] {
      VapiRequestInfo* i = c.async ? &info : nullptr;
      return c.play ? VAPI_StartPlaying(21, 0, 0, 2, kDurationS, frame.data(), static_cast<std::uint32_t>(frame.size()), i)
                    : VAPI_StartRecording(21, 0, 0, 1, kDurationS, buf.data(), static_cast<std::uint32_t>(buf.size()),
                                          nullptr, i);
    };
    std::thread caller;
    if (c.async) {
      ASSERT_EQ(start(), VAPI_ERR_PENDING);
    } else {
      caller = std::thread([&] {
        g_status = start();
        ++g_done;
      });
    }
    // Running: the DSP answered the control command and the duration timer is armed.
    const std::uint32_t running = c.play ? VAPI_RP_PLAYING : VAPI_RP_RECORDING;
    for (int i = 0; i < 200 && std::atomic_ref(ch->uiRecPlayState).load() != running; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(std::atomic_ref(ch->uiRecPlayState).load(), running);
    if (c.close == 0) {
      EXPECT_EQ(VAPI_CloseDevice(0, 0), 0);
    } else {
      EXPECT_EQ(VAPI_Close(), 0);
    }
    if (caller.joinable()) caller.join();
    EXPECT_EQ(g_done.load(), 1);
    EXPECT_EQ(g_status.load(), VAPI_ERR_CONN_BEING_DESTROYED);
    // Past the duration: an expiry left armed would run on the freed channel.
    std::this_thread::sleep_for(std::chrono::seconds(kDurationS + 2));
    EXPECT_EQ(g_done.load(), 1);
    VCORE_SetGtlHook(nullptr);
    dsp().Control("fail clear");
  }
}

}  // namespace
