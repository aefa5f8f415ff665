// The conference command builders as the handlers call them: the words and
// channel of each command, the send status passed back (the destroy
// builders included), and the refusals that send nothing.
#include "vapi/vcore_conf.h"

#include <vector>

#include <gtest/gtest.h>

#include "platform/ut_os.h"
#include "vapi/vapi_conn.h"

namespace {

// One command as the send hook saw it. The header bytes are decoded here, so the tests compare
// fields and never raw bytes.
struct Sent {
  std::uint16_t channel;
  std::uint8_t length, type, cls;
  std::uint16_t fcode;
  std::vector<std::uint16_t> words;  // parameter words, as the length counts them
};

// Builds a command channel by hand with a send hook in place of a transport, so the builders run
// without a library or a DSP.
class ConfBuilders : public ::testing::Test {
 protected:
  void SetUp() override {
    sem_ = UT_CreateSem(1);
    // Comes back to the send hook as self, which is how a lambda without captures reaches the
    // fixture.
    ch_.pvChnl = this;
    // Differs from 0xFFFF, so a command sent on the channel can be told from one sent on the
    // supervisor.
    ch_.usDspChannel = 21;
    ch_.pstSeqSem = sem_;
    ch_.pucSeq = &seq_;
    ch_.pfnSend = [](void* self, GtlMessage* m) -> std::int32_t {
      auto* t = static_cast<ConfBuilders*>(self);
      const std::uint8_t* b = m->body;
      Sent s{m->channel, b[0], b[2], b[3], static_cast<std::uint16_t>(b[4] | b[5] << 8), {}};
      // The length counts the 8 header bytes too: 14 gives i = 8, 10 and 12, so three words. Bytes
      // past the length, such as padding, are not taken.
      for (std::size_t i = 8; i + 1 < s.length; i += 2)
        s.words.push_back(static_cast<std::uint16_t>(b[i] | b[i + 1] << 8));
      t->sent_.push_back(s);
      return t->status_;
    };
  }
  void TearDown() override { UT_DeleteSem(sem_); }

  UtSem* sem_ = nullptr;
  std::uint8_t seq_ = 7;
  std::int32_t status_ = 0;
  VcoreCmdChannel ch_;
  std::vector<Sent> sent_;
};

TEST_F(ConfBuilders, WordsAndChannels) {
  const VapiConfCreateParams create{1, 1};
  // The first value is wider than 16 bits on purpose, so that the cut to 0x2345 shows in the
  // words.
  VapiConfParams params{0x12345, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}};
  // Four different values, because the words go out in another order than the fields: 2, 40, 3, 41
  // becomes 40, 3, 2, 41.
  const VcoreHoldParams hold{2, 40, 3, 41};
  const VcoreMuteParams mute{40, 3, 1};
  const VapiParticipantOptions opts{1, 0, 2, 1, 16, 24, 120, 0xFFB0, 0, 7};
  ASSERT_EQ(VCORE_CreateConferenceCmd(ch_, &create), 0);
  ASSERT_EQ(VCORE_DestroyConferenceCmd(ch_, 5), 0);
  ASSERT_EQ(VCORE_CreateParticipantCmd(ch_, 1, 9, 5), 0);
  ASSERT_EQ(VCORE_MuteParticipant(ch_, &mute), 0);
  ASSERT_EQ(VCORE_HoldParticipant(ch_, &hold), 0);
  ASSERT_EQ(VCORE_ConferenceParamsCmd(ch_, 5, &params), 0);
  ASSERT_EQ(VCORE_ParticipantOptionsCmd(ch_, &opts), 0);
  struct Want {
    std::uint16_t channel;
    std::uint8_t cls;
    std::uint16_t fcode;
    std::vector<std::uint16_t> words;
  };
  // In the order of the calls above, since the two lists are compared by index. The first word of
  // the last entry is 1 + 8 + 16 = 0x19.
  const std::vector<Want> want = {
      {0xFFFF, 6, 0x9310, {3}},
      {0xFFFF, 6, 0x9311, {5}},
      {0xFFFF, 6, 0x9312, {1, 9, 5}},
      {0xFFFF, 6, 0x9314, {40, 3, 1}},
      {0xFFFF, 6, 0x9315, {40, 3, 2, 41}},
      // The low 16 bits of the send flag.
      {0xFFFF, 6, 0x9316, {5, 0x2345, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      // A in bit 0, B in bit 1, C in bits 2-3, D in bits 4-5.
      {21, 2, 0x80D1, {0x1 | 2 << 2 | 1 << 4, 16, 24, 120, 0xFFB0, 0, 7}},
  };
  // Must stop the test on a mismatch, or the loop would index past the end of sent_.
  ASSERT_EQ(sent_.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent_[i].channel, want[i].channel);
    EXPECT_EQ(sent_[i].cls, want[i].cls);
    EXPECT_EQ(sent_[i].type, 0);
    EXPECT_EQ(sent_[i].fcode, want[i].fcode);
    EXPECT_EQ(sent_[i].length, 8 + 2 * want[i].words.size());
    EXPECT_EQ(sent_[i].words, want[i].words);
  }
}

TEST_F(ConfBuilders, SendFailureComesBackFromEveryBuilder) {
  // The hook still records the command before it returns this status, which is why three sends are
  // counted below.
  status_ = -66005;
  const VapiConfCreateParams create{0, 0};
  EXPECT_EQ(VCORE_CreateConferenceCmd(ch_, &create), -66005);
  // Not 0: a destroy that never went out must not wait for a time-out.
  EXPECT_EQ(VCORE_DestroyConferenceCmd(ch_, 1), -66005);
  EXPECT_EQ(VCORE_CreateParticipantCmd(ch_, 0, 1, 1), -66005);
  EXPECT_EQ(sent_.size(), 3u);
}

TEST_F(ConfBuilders, OutOfRangeValuesSendNothing) {
  // Each range-checked field starts at a valid value, and each case spoils one field of a fresh
  // copy, so a refusal can only come from that field.
  const VapiParticipantOptions good{1, 1, 2, 2, 176, 176, 120, 0, 120, 0};
  struct Case {
    const char* what;
    void (*spoil)(VapiParticipantOptions*);
  };
  const Case cases[] = {
      {"A above 1", [](VapiParticipantOptions* o) { o->uiFlagA = 2; }},
      {"B above 1", [](VapiParticipantOptions* o) { o->uiFlagB = 2; }},
      {"C above 2", [](VapiParticipantOptions* o) { o->ucModeC = 3; }},
      {"D above 2", [](VapiParticipantOptions* o) { o->ucModeD = 3; }},
      {"E not a multiple of 8", [](VapiParticipantOptions* o) { o->usE = 12; }},
      {"F not a multiple of 8", [](VapiParticipantOptions* o) { o->usF = 1; }},
      {"G above 120", [](VapiParticipantOptions* o) { o->usG = 121; }},
      {"I above 120", [](VapiParticipantOptions* o) { o->usI = 121; }},
  };
  for (const Case& c : cases) {
    VapiParticipantOptions o = good;
    c.spoil(&o);
    EXPECT_EQ(VCORE_ParticipantOptionsCmd(ch_, &o), VAPI_ERR_INVALID_PARAM) << c.what;
  }
  EXPECT_EQ(VCORE_CreateParticipantCmd(ch_, 2, 0, 0), VAPI_ERR_INVALID_PARAM);
  // Has to come before the good call below, which adds the one send that is expected.
  EXPECT_TRUE(sent_.empty());
  // The bounds themselves pass.
  EXPECT_EQ(VCORE_ParticipantOptionsCmd(ch_, &good), 0);
  EXPECT_EQ(sent_.size(), 1u);
}

TEST(ConfBuildersDeath, HoldAndMuteNeedAChannel) {
  const VcoreHoldParams hold{0, 1, 1, 0};
  const VcoreMuteParams mute{1, 1, 0};
  // The cast picks the overload that takes a VapiChannel. Hold and mute end the process on a null
  // channel, so each runs in a death test's child process, while destroy returns an error.
  EXPECT_DEATH(VCORE_HoldParticipant(static_cast<VapiChannel*>(nullptr), &hold), "channel is required");
  EXPECT_DEATH(VCORE_MuteParticipant(static_cast<VapiChannel*>(nullptr), &mute), "channel is required");
  EXPECT_EQ(VCORE_DestroyConferenceCmd(static_cast<VapiChannel*>(nullptr), 1), VAPI_ERR_INVALID_PARAM);
}

}  // namespace
