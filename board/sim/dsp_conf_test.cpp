// The simulated DSP's conference tables, driven through the DSP's command
// path: conference indexes, participant channels shared with the channel
// table, and the refusals a real DSP would answer.
#include "board/sim/dsp_conf.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/sim/dsp_sim.h"

namespace board::sim {
namespace {

// Builds a class/type 0 record in the fifo layout. Parameters start at words[1], since words[0] is
// reserved. One parameter gives length 10, padded to 12, so word_count is 3: reserved word,
// parameter, padding.
CsmeRecord Cmd(std::uint8_t cls, std::uint16_t fcode, std::vector<std::uint16_t> params) {
  CsmeRecord r;
  r.seq = 1;
  r.cls = cls;
  r.type = 0;
  r.fcode = fcode;
  r.length = static_cast<std::uint8_t>(8 + 2 * params.size());
  r.word_count = static_cast<std::uint16_t>((((r.length + 3) & ~3) - 6) / 2);
  for (std::size_t i = 0; i < params.size(); ++i) r.words[i + 1] = params[i];
  return r;
}

// The status word and parameter word 1 of the DSP's answer to one command.
struct Reply {
  // 0xDEAD stands for "no answer", so a silent DSP fails a comparison with status 0.
  std::uint16_t status = 0xDEAD;
  std::uint16_t p1 = 0xDEAD;
};

// Runs commands synchronously through Handle on a fresh DspSim per test; no socket or thread is
// started.
class DspConfTables : public ::testing::Test {
 protected:
  Reply Send(std::uint8_t cls, std::uint16_t fcode, std::vector<std::uint16_t> params, std::uint16_t channel = 0xFFFF) {
    CsmeSockAddr a;
    a.ifindex = kSimDspIfIndex;
    a.dst = kSimDspMac;
    a.src = kSimDspIfMac;
    // Class 6 commands go out on 0xFFFF whatever the argument says, because Handle records a
    // violation for any other channel.
    a.channel = cls == 6 ? 0xFFFF : channel;
    const CsmeRecord c = Cmd(cls, fcode, std::move(params));
    const auto out = dsp_.Handle(EncodeDspDatagram(a, std::span(&c, 1)));
    Reply r;
    if (out.empty()) return r;
    CsmeSockAddr from;
    std::vector<CsmeRecord> recs;
    std::string why;
    EXPECT_TRUE(DecodeDspDatagram(out[0].bytes, &from, &recs, &why)) << why;
    if (recs.empty()) return r;
    r.status = recs[0].words[1];
    // words[2] is the first word after the status. An answer without extra words still has
    // word_count 3, so p1 is then its padding word.
    r.p1 = recs[0].word_count > 2 ? recs[0].words[2] : 0xDEAD;
    return r;
  }
  // Flags word 1 is what the tests later look for in the table and in the listing.
  std::uint16_t NewConf() { return Send(6, 0x9310, {1}).p1; }
  std::uint16_t NewPart(std::uint16_t conf, std::uint16_t kind = 0, std::uint16_t ts = 3) {
    const Reply r = Send(6, 0x9312, {kind, ts, conf});
    EXPECT_EQ(r.status, 0);
    return r.p1;
  }

  DspSim dsp_;
};

// With 64 conferences made, freeing 17 leaves one gap, so the next create must return 17 and the
// table is full again.
TEST_F(DspConfTables, SixtyFourConferencesThenNoRoomAndIndexesComeBack) {
  for (std::uint16_t i = 0; i < DspConf::kConferences; ++i) ASSERT_EQ(NewConf(), i);
  EXPECT_EQ(Send(6, 0x9310, {0}).status, DspConf::kNoRoom);
  EXPECT_EQ(Send(6, 0x9311, {17}).status, 0);
  EXPECT_EQ(NewConf(), 17);  // the lowest free index
  EXPECT_EQ(dsp_.Conferences().size(), DspConf::kConferences);
  EXPECT_EQ(dsp_.Conferences().at(3).flags, 1);
  EXPECT_TRUE(dsp_.Violations().empty());
}

TEST_F(DspConfTables, ParticipantsShareTheChannelTable) {
  // A channel made by the channel-create command is not handed out again.
  ASSERT_EQ(Send(6, 0x0010, {2, 1}).p1, DspSim::kFirstChannel);
  // The channel made above holds kFirstChannel, so the participants get the two numbers after it.
  const std::uint16_t c = NewConf();
  const std::uint16_t a = NewPart(c, 0, 5);
  const std::uint16_t b = NewPart(c, 1, 0);
  EXPECT_EQ(a, DspSim::kFirstChannel + 1);
  EXPECT_EQ(b, DspSim::kFirstChannel + 2);
  // The participant's option commands are kept like any channel's.
  EXPECT_EQ(Send(2, 0x80D1, {1, 16}, a).status, 0);
  DspSim::Channel ch;
  // GetChannel copies the entry. Timeslot 5 shows that the participant create filled in the shared
  // channel table.
  ASSERT_TRUE(dsp_.GetChannel(a, &ch));
  EXPECT_EQ(ch.timeslot, 5);
  EXPECT_EQ(ch.options.count(0x80D1), 1u);
  EXPECT_EQ(dsp_.Conferences().at(c).participants.at(b).kind, 1);

  // A conference with participants stays; each participant goes by its
  // channel, the answer naming it.
  EXPECT_EQ(Send(6, 0x9311, {c}).status, DspConf::kBusy);
  const Reply gone = Send(6, 0x9313, {a, c});
  EXPECT_EQ(gone.status, 0);
  EXPECT_EQ(gone.p1, a);
  EXPECT_FALSE(dsp_.GetChannel(a, &ch));
  // 0xFFFF: the host no longer knows the conference.
  EXPECT_EQ(Send(6, 0x9313, {b, 0xFFFF}).status, 0);
  EXPECT_EQ(Send(6, 0x9311, {c}).status, 0);
  EXPECT_TRUE(dsp_.Conferences().empty());
  // The channel made by command 0x0010 outlives the participants and their conference.
  EXPECT_EQ(dsp_.Channels(), std::vector<std::uint16_t>{DspSim::kFirstChannel});
}

TEST_F(DspConfTables, Refusals) {
  // Two conferences are set up so that x is a real participant and still wrong for c: the refusals
  // must check membership, not just existence.
  const std::uint16_t c = NewConf();
  const std::uint16_t other = NewConf();
  const std::uint16_t a = NewPart(c);
  const std::uint16_t b = NewPart(c);
  const std::uint16_t x = NewPart(other);
  struct Case {
    const char* what;
    std::uint16_t fcode;
    std::vector<std::uint16_t> params;
    std::uint16_t status;
  };
  const std::vector<Case> cases = {
      {"participant kind 2", 0x9312, {2, 0, c}, DspConf::kBadValue},
      {"participant in no conference", 0x9312, {0, 0, 40}, DspConf::kUnknown},
      {"destroy of an unknown conference", 0x9311, {40}, DspConf::kUnknown},
      {"destroy of a participant under another index", 0x9313, {a, other}, DspConf::kUnknown},
      {"destroy of a channel that is no participant", 0x9313, {99, c}, DspConf::kUnknown},
      {"mute in another conference", 0x9314, {x, c, 1}, DspConf::kUnknown},
      {"hold state 3", 0x9315, {a, c, 3, 0}, DspConf::kBadValue},
      {"hold on itself", 0x9315, {a, c, 2, a}, DspConf::kBadValue},
      {"hold on a source in another conference", 0x9315, {a, c, 2, x}, DspConf::kBadValue},
      {"parameters of an unknown conference", 0x9316, {40, 1}, DspConf::kUnknown},
  };
  for (const Case& k : cases) EXPECT_EQ(Send(6, k.fcode, k.params).status, k.status) << k.what;
  // Nothing changed by any of them.
  EXPECT_EQ(dsp_.Conferences().at(c).participants.size(), 2u);
  // The refused hold commands all named a, so its state must still be 0.
  EXPECT_EQ(dsp_.Conferences().at(c).participants.at(a).hold, 0);

  // b shares the conference with a, so it is accepted as the source where x was refused.
  EXPECT_EQ(Send(6, 0x9315, {a, c, 2, b}).status, 0);
  EXPECT_EQ(Send(6, 0x9314, {b, c, 1}).status, 0);
  // Twelve parameters: the conference, one word, then the ten values, so 60 lands in values[0] and
  // 10 in values[9].
  EXPECT_EQ(Send(6, 0x9316, {c, 1, 60, 2, 3, 4, 5, 6, 7, 8, 9, 10}).status, 0);
  const DspConf::Conference conf = dsp_.Conferences().at(c);
  EXPECT_EQ(conf.participants.at(a).hold, 2);
  EXPECT_EQ(conf.participants.at(a).hold_source, b);
  EXPECT_EQ(conf.participants.at(b).mute, 1);
  EXPECT_TRUE(conf.params_set);
  EXPECT_EQ(conf.values[0], 60);
  EXPECT_EQ(conf.values[9], 10);
}

// The injected status is set before the command is applied, and Apply leaves at once on a nonzero
// status, so the participant stays.
TEST_F(DspConfTables, InjectedFailureChangesNothingAndControlLists) {
  const std::uint16_t c = NewConf();
  const std::uint16_t a = NewPart(c);
  dsp_.FailFcode(0x9313, 0x0009);
  EXPECT_EQ(Send(6, 0x9313, {a, c}).status, 0x0009);
  EXPECT_EQ(dsp_.Conferences().at(c).participants.count(a), 1u);
  const std::string listing = dsp_.Control("conferences");
  EXPECT_EQ(listing, "ok count=1\nconf=0 flags=1 params=0 participants=000a:0:m0:h0\n");
}

}  // namespace
}  // namespace board::sim
