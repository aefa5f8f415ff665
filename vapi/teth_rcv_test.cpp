// The adapter's rebuilding of received records into frames: the bytes the
// callback sees, frame after frame on one thread.
#include "vapi/teth.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/sim_root.h"

namespace {

std::vector<std::vector<std::uint8_t>> g_frames;
std::vector<std::uint16_t> g_flags;

void Capture(std::int32_t device_id, GtlMessage* msg) {
  EXPECT_EQ(device_id, 4);
  g_frames.emplace_back(msg->body, msg->body + msg->body_length);
  g_flags.push_back(msg->flags);
}

CsmeCommand Rec(std::uint8_t length, std::uint16_t fcode, std::uint16_t words, std::uint16_t fill) {
  CsmeCommand r;
  r.seq = 7;
  r.length = length;
  r.cls = 2;
  r.type = 2;
  r.fcode = fcode;
  r.word_count = words;
  for (std::uint16_t i = 0; i < words; ++i) r.words[i] = fill;
  return r;
}

class TethReceive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(TETH_Init(Capture, &ops_, nullptr, 0), 0);
    ASSERT_EQ(add_eth_deviceId(kDsp, 4), 0);
    g_frames.clear();
    g_flags.clear();
  }
  void TearDown() override { TETH_Shutdown(); }

  static constexpr std::uint8_t kDsp[6] = {0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E};
  tkrb::test::SimRoot root_{tkrb::test::QuietOptions()};
  GtlAdapterOps ops_{};
};

// A long frame full of 0xFFFF words, then short ones with fewer words than
// their records have room for: the bytes no record fills (a record's unused
// room, the closing word of a multi-command frame) are 0 in every frame,
// never what an earlier frame left.
TEST_F(TethReceive, FramesAfterALongerOneCarryOnlyTheirOwnBytes) {
  CsmeAddress from;
  std::copy_n(kDsp, 6, from.src.begin());
  from.channel = 0x21;
  std::vector<CsmeCommand> full(11, Rec(254, 0x8000, 124, 0xFFFF));
  TETH_RcvRecords(from, full);
  std::vector<CsmeCommand> two = {Rec(14, 0x8001, 1, 0x1234), Rec(10, 0x8002, 0, 0)};
  TETH_RcvRecords(from, two);
  std::vector<CsmeCommand> one = {Rec(12, 0x8003, 2, 0xBEEF)};
  TETH_RcvRecords(from, one);

  ASSERT_EQ(g_frames.size(), 3u);
  EXPECT_EQ(g_frames[0].size(), 11u * 256 + 4);
  const std::vector<std::uint8_t> want_two = {
      14, 7, 2, 2, 0x01, 0x80, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0,  // P0, then unused room
      10, 7, 2, 2, 0x02, 0x80, 0, 0, 0, 0, 0, 0,                    // no words
      0, 0, 0, 0};                                                  // the closing word
  EXPECT_EQ(g_frames[1], want_two);
  const std::vector<std::uint8_t> want_one = {12, 7, 2, 2, 0x03, 0x80, 0xEF, 0xBE, 0xEF, 0xBE, 0, 0};
  EXPECT_EQ(g_frames[2], want_one);
  for (std::uint16_t f : g_flags) EXPECT_EQ(f, GTL_FLAG_DSP | GTL_FLAG_FIFO);
}

}  // namespace
