// Recording, playback and conversion against the simulated DSP: how frames
// are cut into packets, how recorded frames are stored or handed on, the
// bound on what the DSP sends, and the end by the duration timer.
#include "vapi/vcore_rec.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/ut_os.h"
#include "platform/ut_timer.h"
#include "vapi/vcore_hdl_testutil.h"

namespace {

using namespace vhand_test;

// A frame of n bytes (a multiple of 4): header word 6 = n - 8, then a pattern.
std::vector<std::uint8_t> Frame(std::size_t n, std::uint8_t seed) {
  // The length word is little-endian: for n = 300 it is 292 = 0x0124, so byte 6 is 0x24 and byte 7
  // is 0x01. n must be at least 8, or the subtraction wraps. Header bytes 0 to 5 stay 0.
  std::vector<std::uint8_t> f(n, 0);
  f[6] = static_cast<std::uint8_t>(n - 8);
  f[7] = static_cast<std::uint8_t>((n - 8) >> 8);
  for (std::size_t i = 8; i < n; ++i) f[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return f;
}

// Heap memory, because a playback or conversion takes over its input and releases it at
// completion; the tests never free it themselves.
std::uint8_t* Copy(const std::vector<std::uint8_t>& v) {
  auto* p = static_cast<std::uint8_t*>(std::malloc(v.size()));
  std::memcpy(p, v.data(), v.size());
  return p;
}

// Drives the request handlers directly on one VoIP channel, with parameter blocks filled in by
// each test. Every test gets its own library and simulated DSP.
class Rec : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lib_.ok());
    ch_ = Voip(lib_, 12);
    ASSERT_NE(ch_, nullptr);
  }
  // Runs before lib_ is destroyed, so the duration timers retired by finished recordings go while
  // the channel they point at still exists.
  void TearDown() override { VCORE_RecPlayReleaseTimers(); }
  // Keeps only this channel's messages since the mark, in their order. Acknowledgements (type 5)
  // are among them, so recording tests must sort them out.
  std::vector<Sent> Speech(const LogMark& m) const {
    std::vector<Sent> out;
    for (const Sent& s : m.Since())
      if (s.ch == ch_->usDspChannel) out.push_back(s);
    return out;
  }
  vcore_test::Library lib_;
  VapiChannel* ch_ = nullptr;
};

TEST_F(Rec, PlaybackCutsFramesIntoPackets) {
  struct Case {
    const char* what;
    std::vector<std::size_t> frames;
    std::vector<std::pair<std::uint16_t, int>> packets;  // fcode, length byte
  };
  // 500 bytes go as 240 + 244 + 16. The length byte adds 8 bytes of header, plus 4 more in a first
  // packet: 240 + 12 = 252, 244 + 8 = 252, 16 + 8 = 24. At exactly 240 the single packet is both
  // first and last, hence SYNCEOF. In the last case 488 leaves 4 bytes after two full packets,
  // giving 12.
  const Case cases[] = {
      {"500 bytes", {500}, {{0x9402, 252}, {0x9402, 252}, {0x9403, 24}}},
      {"100 bytes", {100}, {{0x9403, 112}}},
      {"exactly one first packet", {240}, {{0x9403, 252}}},
      {"two frames", {100, 488}, {{0x9403, 112}, {0x9402, 252}, {0x9402, 252}, {0x9403, 12}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> data;
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      frames.push_back(Frame(c.frames[i], static_cast<std::uint8_t>(i)));
      data.insert(data.end(), frames.back().begin(), frames.back().end());
    }
    // The cases share one channel and the DSP's list of played frames keeps growing, so each case
    // checks only what was added after this count.
    const std::size_t played_before = lib_.dsp().Played(ch_->usDspChannel).size();
    VapiPlayParams p{};
    p.ucScheme = 4;
    p.ucSourceType = 2;
    p.ucCoding = 9;
    p.pucData = Copy(data);
    p.uDataLen = static_cast<std::uint32_t>(data.size());
    LogMark mark(lib_.dsp());
    EXPECT_EQ(RunReq(ch_, VCORE_StartPlaying, &p), 0);
    const auto sent = Speech(mark);
    // Two more than the speech packets: the play command before them and the stop after them.
    ASSERT_EQ(sent.size(), c.packets.size() + 2);
    EXPECT_EQ(sent.front().fcode, 0x9400);
    // The shifts bind tighter than the or: word 0 is 0x0402, and word 1 below is 0x0920.
    EXPECT_EQ(sent.front().words.at(0), 2 | 4 << 8) << "play, scheme";
    EXPECT_EQ(sent.front().words.at(1), (2 << 4) | 9 << 8) << "source type, coding";
    for (std::size_t i = 0; i < c.packets.size(); ++i) {
      EXPECT_EQ(sent[i + 1].fcode, c.packets[i].first) << i;
      EXPECT_EQ(sent[i + 1].len, c.packets[i].second) << i;
    }
    EXPECT_EQ(sent.back().fcode, 0x9400);
    EXPECT_EQ(sent.back().words.at(0) & 0xFF, 0) << "stopped when the data ran out";
    const auto played = lib_.dsp().Played(ch_->usDspChannel);
    ASSERT_EQ(played.size(), played_before + frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(played[played_before + i], frames[i]);
    EXPECT_EQ(ch_->uiRecPlayState, VAPI_RP_IDLE);
  }
  EXPECT_TRUE(lib_.dsp().Violations().empty());
}

TEST_F(Rec, RecordingIntoABufferStopsStoringWhenFull) {
  // Four frames of 300 bytes against a 1000-byte buffer: three fill 900 bytes, and the fourth must
  // not be stored even in part. The fill value 0xAA shows whether the last 100 bytes were touched.
  lib_.dsp().SetRecordFrames(300, 4);
  std::vector<std::uint8_t> buf(1000, 0xAA);
  VapiRecordParams p{};
  p.ucCoding = 9;
  p.ucSourceType = 1;
  p.ucScheme = 4;
  p.pstTimer = Timer_create();
  p.uDuration = 2;
  p.pucBuffer = buf.data();
  p.uBufferSize = static_cast<std::uint32_t>(buf.size());
  // Set by hand as a pending start; the recording must have taken it back to 0 when it ends.
  ch_->auiRecPlayCount[VAPI_RP_REC_STARTS] = 1;
  LogMark mark(lib_.dsp());
  // Ends by the duration timer: the DSP sends its frames and then nothing.
  EXPECT_EQ(RunReq(ch_, VCORE_StartRecording, &p), 0);
  for (std::size_t f = 0; f < 3; ++f) {
    SCOPED_TRACE(f);
    EXPECT_EQ(buf[300 * f + 6] | buf[300 * f + 7] << 8, 292);
    // The DSP's pattern is offset plus frame number, so frames stored twice or in the wrong order
    // would show.
    for (std::size_t i = 8; i < 300; ++i) ASSERT_EQ(buf[300 * f + i], static_cast<std::uint8_t>(i + f)) << i;
  }
  for (std::size_t i = 900; i < 1000; ++i) ASSERT_EQ(buf[i], 0xAA) << "the fourth frame is dropped";
  const auto sent = Speech(mark);
  std::vector<std::uint16_t> f;
  // Counted apart from the commands, whose order is checked exactly: enable, start, stop. Packets
  // of the dropped fourth frame are acknowledged too, hence 4 * 2 = 8.
  int acks = 0;
  for (const Sent& s : sent) {
    if (s.type == 5) ++acks;
    else f.push_back(s.fcode);
  }
  EXPECT_EQ(f, (std::vector<std::uint16_t>{0x9404, 0x9400, 0x9400}));
  EXPECT_EQ(acks, 8) << "two packets a frame, each acknowledged";
  EXPECT_EQ(ch_->auiRecPlayCount[VAPI_RP_REC_STARTS], 0u);
  EXPECT_EQ(ch_->uiRecPlayState, VAPI_RP_IDLE);
}

std::mutex g_mu;
std::vector<std::vector<std::uint8_t>> g_frames;
// Copies the bytes, since the frame is released on return. The handler has no context argument, so
// the result goes to a global, under a lock because it may run on another thread.
void Keep(std::uint32_t, std::uint8_t, std::int32_t, void* frame, std::uint32_t len, std::uint32_t) {
  const auto* b = static_cast<const std::uint8_t*>(frame);
  std::lock_guard lk(g_mu);
  g_frames.emplace_back(b, b + len);
}

TEST_F(Rec, FrameHandlerGetsEachFrameBoundedByItsLength) {
  struct Case {
    const char* what;
    unsigned len, count, declared;
    std::size_t got_len;
  };
  // In the second case the DSP sends 600 bytes but declares 100; the collector's buffer is sized
  // by the declaration, so the handler sees 100.
  const Case cases[] = {
      {"one call a frame", 500, 2, 0, 500},
      {"a DSP sending more than it declares", 600, 1, 100, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The lock must be released before the recording runs: Keep takes the same mutex, and
      // holding it across RunReq would block the handler.
      std::lock_guard lk(g_mu);
      g_frames.clear();
    }
    lib_.dsp().SetRecordFrames(c.len, c.count, c.declared);
    VapiRecordParams p{};
    p.ucSourceType = 3;
    p.pstTimer = Timer_create();
    p.uDuration = 2;
    p.pfnFrameHandler = Keep;
    EXPECT_EQ(RunReq(ch_, VCORE_StartRecording, &p), 0);
    std::lock_guard lk(g_mu);
    ASSERT_EQ(g_frames.size(), c.count);
    for (std::size_t f = 0; f < g_frames.size(); ++f) {
      ASSERT_EQ(g_frames[f].size(), c.got_len);
      for (std::size_t i = 8; i < c.got_len; ++i) ASSERT_EQ(g_frames[f][i], static_cast<std::uint8_t>(i + f));
    }
  }
}

// With a start and a stop both counted beforehand, the recording completes with status 0, sends
// nothing to the DSP and takes both counts back. It never gets as far as needing a timer.
TEST_F(Rec, AStopRequestedBeforeTheStartEndsIt) {
  ch_->auiRecPlayCount[VAPI_RP_REC_STARTS] = 1;
  ch_->auiRecPlayCount[VAPI_RP_REC_STOPS] = 1;
  std::uint8_t buf[64];
  VapiRecordParams p{};
  p.ucSourceType = 1;
  p.pucBuffer = buf;
  p.uBufferSize = sizeof buf;
  LogMark mark(lib_.dsp());
  EXPECT_EQ(RunReq(ch_, VCORE_StartRecording, &p), 0);
  EXPECT_TRUE(Speech(mark).empty());
  EXPECT_EQ(ch_->auiRecPlayCount[VAPI_RP_REC_STARTS], 0u);
  EXPECT_EQ(ch_->auiRecPlayCount[VAPI_RP_REC_STOPS], 0u);
  // Both counts are 0 again, so this run cannot end early as a cancelled start and reaches the
  // check for a destination.
  p.pucBuffer = nullptr;
  EXPECT_EQ(RunReq(ch_, VCORE_StartRecording, &p), VAPI_ERR_NULL_POINTER_PASSED) << "nowhere to put frames";
}

VapiChannel* g_stop_ch = nullptr;
std::atomic<int> g_stop_frames{0};
// Asks for the stop from inside the first frame, as VAPI_StopRecording would.
void StopAfterFirst(std::uint32_t, std::uint8_t, std::int32_t, void*, std::uint32_t, std::uint32_t) {
  // Every call is counted but only the first asks for the stop, so a frame delivered afterwards
  // would raise the count to 2.
  if (++g_stop_frames != 1) return;
  // The semaphore guards the channel's record/play counters against the handler threads.
  UT_SemWait(g_stop_ch->pstRecPlaySem, UT_WAIT_FOREVER);
  ++g_stop_ch->auiRecPlayCount[VAPI_RP_REC_STOPS];
  UT_SemPost(g_stop_ch->pstRecPlaySem);
}

TEST_F(Rec, AStopDuringTheRecordingEndsItAtTheNextMessage) {
  struct Case {
    const char* what;
    unsigned frames;
    std::uint32_t duration;
  };
  // With three frames, a later packet brings the stop into effect long before the 30 seconds are
  // up. With one frame no packet follows, so only the timer's marker after 2 seconds can do it.
  // The 5-second bound below separates both from a recording that runs its full 30 seconds.
  const Case cases[] = {
      {"the next packet", 3, 30},
      {"the duration's end marker", 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lib_.dsp().SetRecordFrames(300, c.frames);
    g_stop_ch = ch_;
    g_stop_frames = 0;
    ch_->auiRecPlayCount[VAPI_RP_REC_STARTS] = 1;
    VapiRecordParams p{};
    p.ucSourceType = 1;
    // A new timer for each recording, since the library retires the one it was given.
    p.pstTimer = Timer_create();
    p.uDuration = c.duration;
    p.pfnFrameHandler = StopAfterFirst;
    LogMark mark(lib_.dsp());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(RunReq(ch_, VCORE_StartRecording, &p), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(g_stop_frames.load(), 1) << "no frame after the stop";
    const auto sent = Speech(mark);
    // Enable, start and stop at least; the number of acknowledgements between them is left open.
    // The stop must still come last.
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent.back().fcode, 0x9400);
    EXPECT_EQ(sent.back().words.at(0) & 0xFF, 0);
    EXPECT_EQ(ch_->auiRecPlayCount[VAPI_RP_REC_STARTS], 0u);
    EXPECT_EQ(ch_->auiRecPlayCount[VAPI_RP_REC_STOPS], 0u);
    EXPECT_EQ(ch_->uiRecPlayState, VAPI_RP_IDLE);
  }
}

TEST_F(Rec, ConversionCollectsWhatComesBack) {
  const auto a = Frame(100, 1), b = Frame(300, 2);
  std::vector<std::uint8_t> in(a);
  in.insert(in.end(), b.begin(), b.end());
  std::vector<std::uint8_t> out(1000, 0);
  VapiConvertParams p{};
  p.ucOne = 1;
  p.ucInCoding = 4;
  p.ucOutCoding = 9;
  p.pucIn = Copy(in);
  p.uInLen = static_cast<std::uint32_t>(in.size());
  p.pucOut = out.data();
  p.uOutSize = static_cast<std::uint32_t>(out.size());
  LogMark mark(lib_.dsp());
  EXPECT_EQ(RunReq(ch_, VCORE_ConvertHostSpeechData, &p), 0);
  const auto sent = Speech(mark);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().words.at(0), 2 | 4 << 8);
  // Playback puts its source type in the upper half of the low byte (0x0920 above); here that byte
  // is 0, giving 0x0900.
  EXPECT_EQ(sent.front().words.at(1), 9 << 8) << "no source type: a conversion";
  EXPECT_EQ(sent.back().fcode, 0x9400);
  EXPECT_EQ(sent.back().words.at(0) & 0xFF, 0) << "a stop ends the collecting";
  // Both lengths are multiples of 4, so the frames lie without a gap: bytes 0 to 99, then 100 to
  // 399.
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 100), a);
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 100, out.begin() + 400), b);

  // The first run has released the input block, so the copy must not carry its address into a
  // second request.
  VapiConvertParams bad = p;
  bad.pucIn = nullptr;
  bad.uInLen = 0;
  bad.pucOut = nullptr;
  EXPECT_EQ(RunReq(ch_, VCORE_ConvertHostSpeechData, &bad), VAPI_ERR_NULL_POINTER_PASSED);
}

}  // namespace
