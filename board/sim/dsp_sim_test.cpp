// The simulated DSP: its datagrams, its answer rules, its failures on
// request, and its dsp commands on the board's control socket.
#include "board/sim/dsp_sim.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/sim_root.h"

namespace board::sim {
namespace {

using ::testing::HasSubstr;

// A fifo-layout command record with its reserved word and padding.
CsmeRecord Cmd(std::uint8_t seq, std::uint8_t cls, std::uint8_t type, std::vector<std::uint16_t> params = {}) {
  // A record is 8 header bytes plus two per parameter, and the word count covers bytes 6 up to the
  // next multiple of four. One parameter gives length 10, rounded to 12, so (12 - 6) / 2 = 3
  // words: the reserved word, the parameter and a padding word. No parameter gives length 8 and 1
  // word. The length is one byte, so up to 123 parameters fit; 124 would wrap it to 0, which
  // stands for the raw layout.
  CsmeRecord r;
  r.seq = seq;
  r.cls = cls;
  r.type = type;
  r.fcode = 0x0102;
  r.length = static_cast<std::uint8_t>(8 + 2 * params.size());
  r.word_count = static_cast<std::uint16_t>((((r.length + 3) & ~3) - 6) / 2);
  // Parameters start at word 1 because word 0 is the reserved word, which has to stay zero or the
  // DSP logs a violation.
  for (std::size_t i = 0; i < params.size(); ++i) r.words[i + 1] = params[i];
  return r;
}

CsmeSockAddr HostAddr(std::uint16_t channel = 3) {
  // The destination holds the same bytes as kSimDspMac and the source is the board's own link, so
  // an answer must come back with the two exchanged. Connection commands use a channel number;
  // device commands must pass 0xFFFF instead.
  CsmeSockAddr a;
  a.ifindex = kSimDspIfIndex;
  a.dst = {0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E};
  a.src = kSimDspIfMac;
  a.channel = channel;
  return a;
}

std::vector<std::uint8_t> Dgram(std::vector<CsmeRecord> recs, std::uint16_t channel = 3) {
  return EncodeDspDatagram(HostAddr(channel), recs);
}

// When a is null the address goes into a local and is dropped. The check is an EXPECT because
// ASSERT macros need a function returning void, so after a failed decode the caller still gets
// whatever records there are, with the reason printed.
std::vector<CsmeRecord> Decode(const std::vector<std::uint8_t>& d, CsmeSockAddr* a = nullptr) {
  CsmeSockAddr tmp;
  std::vector<CsmeRecord> r;
  std::string why;
  EXPECT_TRUE(DecodeDspDatagram(d, a ? a : &tmp, &r, &why)) << why;
  return r;
}

TEST(DspDatagram, RoundTripAndTrimmedRecords) {
  // The first record carries three words (reserved, 7, padding) and the second just the reserved
  // word, which gives the 14 and 10 bytes expected below.
  const auto d = Dgram({Cmd(9, 2, 0, {7}), Cmd(0, 6, 1)}, 0xFFFF);
  // 24 + 4, then 8 + 2 * 3 and 8 + 2 * 1 bytes: records are not padded to 1508.
  ASSERT_EQ(d.size(), 28u + 14u + 10u);
  // The record count is little-endian right behind the 24-byte address, so its low byte is byte
  // 24.
  EXPECT_EQ(d[24], 2);
  // HostAddr sets neither of these two bytes, so they check what the address carries without the
  // caller's help.
  EXPECT_EQ(d[2], 0x88);
  EXPECT_EQ(d[3], 0x9B);
  CsmeSockAddr a;
  const auto r = Decode(d, &a);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(a.channel, 0xFFFF);
  EXPECT_EQ(a.src, kSimDspIfMac);
  EXPECT_EQ(r[0].seq, 9);
  EXPECT_EQ(r[0].word_count, 3);
  EXPECT_EQ(r[0].words[1], 7);
  EXPECT_EQ(r[1].length, 8);
}

TEST(DspDatagram, MalformedAreRefused) {
  // The starting point is valid: 28 header bytes, 8 of record header and 3 words, 42 bytes in
  // total. Each case below damages one aspect of it, apart from the empty one, so a refusal can be
  // traced to that aspect.
  const auto good = Dgram({Cmd(1, 2, 0, {1, 2})});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  auto with = [&](std::size_t at, std::uint8_t v) {
    auto d = good;
    d[at] = v;
    return d;
  };
  auto cut = [&](std::size_t n) { return std::vector<std::uint8_t>(good.begin(), good.begin() + n); };
  auto longer = good;
  longer.push_back(0);
  // The record starts at byte 28 and its word count stands at bytes 6 and 7 of it, low byte first,
  // so 0xEF and 0x02 make 751. A full record of 1508 bytes holds (1508 - 8) / 2 = 750 words, so
  // this is one too many. Setting byte 27 to 1 turns the count into 16777217, which catches a
  // decoder that reads just the low byte.
  const Case cases[] = {
      {"empty", {}},
      {"address only", cut(24)},
      {"count 12", with(24, 12)},
      {"count high byte", with(27, 1)},
      {"count above records", with(24, 2)},
      {"record header cut", cut(28 + 5)},
      {"words cut", cut(good.size() - 1)},
      {"word count 751", [&] { auto d = with(28 + 6, 0xEF); d[28 + 7] = 0x02; return d; }()},
      {"bytes after the last record", longer},
  };
  for (const auto& c : cases) {
    CsmeSockAddr a;
    std::vector<CsmeRecord> r;
    std::string why;
    // A refusal must also give a reason, since the DSP reports a malformed datagram as a
    // violation.
    EXPECT_FALSE(DecodeDspDatagram(c.bytes, &a, &r, &why)) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
  }
}

TEST(DspSimAnswers, TypeRules) {
  struct Case {
    std::uint8_t cls, type;
    int answer_type;  // -1: no answer record
  };
  // Classes 2 and 6 answer type 0 with 2 and other types with 4, classes 1 and 5 give the
  // command's own type back, and class 4 and the redirect and trace commands answer 4. Type 5 gets
  // no answer record whatever the class here.
  const Case cases[] = {
      {2, 0, 2}, {6, 0, 2}, {2, 1, 4}, {6, 7, 4}, {2, 5, -1}, {6, 5, -1},
      {1, 0, 0}, {1, 1, 1}, {5, 0, 0}, {5, 9, 9}, {4, 0, 4}, {1, 5, -1},
      // The redirect and trace commands, on a connection and on the device.
      {0xC2, 0x74, 4}, {0xC2, 0x78, 4},
  };
  for (const auto& c : cases) {
    // A fresh DSP for each case keeps the violations of one case from showing up in the next.
    DspSim dsp;
    // Class 6 and the redirect type 0x78 go to the device, so they are sent on 0xFFFF; a device
    // command on a connection's channel would be logged as a violation and fail the last check.
    const auto out = dsp.Handle(Dgram({Cmd(42, c.cls, c.type)}, c.cls == 6 || c.type == 0x78 ? 0xFFFF : 3));
    const std::string what = "class " + std::to_string(c.cls) + " type " + std::to_string(c.type);
    if (c.answer_type < 0) {
      EXPECT_TRUE(out.empty()) << what;
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << what;
    const auto r = Decode(out[0].bytes);
    ASSERT_EQ(r.size(), 1u) << what;
    EXPECT_EQ(r[0].type, c.answer_type) << what;
    EXPECT_EQ(r[0].cls, c.cls) << what;
    EXPECT_EQ(r[0].seq, 42) << what;
    EXPECT_EQ(r[0].fcode, 0x0102) << what;
    // Eight header bytes and the status word.
    EXPECT_EQ(r[0].length, 10) << what;
    EXPECT_EQ(r[0].words[1], 0) << what << ": status";
    // The message may index the first violation because the streamed text is evaluated only when
    // the check fails, and then the list is not empty.
    EXPECT_TRUE(dsp.Violations().empty()) << what << ": " << dsp.Violations()[0];
  }
}

TEST(DspSimAnswers, RecordsInOrderTypeFiveSkippedAddressTurned) {
  DspSim dsp;
  // Just the first record of a datagram carries a sequence number; the later ones have 0, since a
  // non-zero one there is a violation. The answer has to keep this pattern, with 17 and then 0.
  CsmeRecord a = Cmd(17, 2, 0, {1});
  CsmeRecord b = Cmd(0, 2, 5);
  CsmeRecord c = Cmd(0, 1, 3, {1, 2, 3});
  c.fcode = 0x0777;
  const auto out = dsp.Handle(Dgram({a, b, c}));
  ASSERT_EQ(out.size(), 1u);
  CsmeSockAddr to;
  const auto r = Decode(out[0].bytes, &to);
  // Three commands give two answer records: b is type 5 and leaves no gap or placeholder, so c's
  // answer moves up to index 1.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].seq, 17);
  EXPECT_EQ(r[0].type, 2);
  EXPECT_EQ(r[1].seq, 0);
  EXPECT_EQ(r[1].type, 3);
  EXPECT_EQ(r[1].fcode, 0x0777);
  // The answer comes from the DSP's MAC to the host's.
  EXPECT_EQ(to.src, HostAddr().dst);
  EXPECT_EQ(to.dst, HostAddr().src);
  EXPECT_EQ(to.channel, 3);
  // The log counts received records, so the unanswered type 5 is in it too.
  EXPECT_EQ(dsp.Log().size(), 3u);

  // With nothing but type 5 records there is no answer datagram at all, not one with a count of 0.
  EXPECT_TRUE(dsp.Handle(Dgram({Cmd(3, 2, 5), Cmd(0, 6, 5)})).empty());
}

TEST(DspSimAnswers, RawLayoutAnsweredRaw) {
  DspSim dsp;
  CsmeRecord raw;
  raw.seq = 4;
  // Length 0 marks the raw layout, which has no reserved word or length rule to check. The answer
  // keeps length 0, so the word count alone tells its size.
  raw.length = 0;
  raw.cls = 4;
  raw.type = 0x1B;
  raw.word_count = 3;
  const auto out = dsp.Handle(Dgram({raw}));
  ASSERT_EQ(out.size(), 1u);
  const auto r = Decode(out[0].bytes);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].length, 0);
  EXPECT_EQ(r[0].word_count, 1);
  EXPECT_TRUE(dsp.Violations().empty());
}

TEST(DspSimValidation, ViolationsAreLogged) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* expect;
  };
  // Odd lengths are legitimate (a caller-ID text, a speech packet's last
  // byte); below the header is not.
  CsmeRecord odd = Cmd(1, 2, 0);
  odd.length = 6;
  // Length 10 asks for 3 words, so 2 contradicts it. The datagram is encoded with the 2 words it
  // declares and still decodes, which lets the fault reach the validation instead of being refused
  // as malformed.
  CsmeRecord wc = Cmd(1, 2, 0, {1});
  wc.word_count = 2;
  CsmeRecord reserved = Cmd(1, 2, 0);
  reserved.words[0] = 1;
  CsmeRecord cls = Cmd(1, 7, 0);
  auto kind = Dgram({Cmd(1, 2, 0)});
  // The kind is a byte of the encoded address, patched here because HostAddr has no parameter for
  // it.
  kind[20] = 2;
  // The first nine datagrams decode and break one rule each. The last has 10 bytes, less than the
  // 28 of the datagram header, so it is reported as malformed before its contents can be looked
  // at.
  const Case cases[] = {
      {"short length", Dgram({odd}), "length byte 6"},
      {"word count", Dgram({wc}), "word count 2 for length 10"},
      {"reserved", Dgram({reserved}), "reserved word"},
      {"class", Dgram({cls}), "class 7"},
      {"class c2 of another type", Dgram({Cmd(1, 0xC2, 0)}), "class c2 type 00"},
      {"class c2 of type 5", Dgram({Cmd(1, 0xC2, 5)}), "class c2 type 05"},
      {"later seq", Dgram({Cmd(1, 2, 0), Cmd(2, 2, 0)}), "later command"},
      {"device on a channel", Dgram({Cmd(1, 6, 0)}, 5), "device command on channel 5"},
      {"kind", kind, "kind 2"},
      {"malformed", std::vector<std::uint8_t>(10, 0), "malformed datagram"},
  };
  for (const auto& c : cases) {
    DspSim dsp;
    dsp.Handle(c.bytes);
    const auto v = dsp.Violations();
    // An ASSERT, because the next line reads the first entry.
    ASSERT_FALSE(v.empty()) << c.name;
    EXPECT_THAT(v[0], HasSubstr(c.expect)) << c.name;
  }
}

TEST(DspSimFailures, OnRequest) {
  // One DSP serves the whole test, so each failure must be used up or cleared before the next is
  // set. The extra Handle call after each one shows that the effect has ended.
  DspSim dsp;
  const auto cmd = Dgram({Cmd(5, 2, 0)});
  EXPECT_EQ(dsp.Control("fail drop"), "ok\n");
  EXPECT_TRUE(dsp.Handle(cmd).empty());
  EXPECT_EQ(dsp.Handle(cmd).size(), 1u) << "drop lasts for one answer";

  // The number is how many answers are affected, not how many copies are sent: two answers go out
  // twice each, and the third is single again.
  EXPECT_EQ(dsp.Control("fail dup 2"), "ok\n");
  EXPECT_EQ(dsp.Handle(cmd).size(), 2u);
  EXPECT_EQ(dsp.Handle(cmd).size(), 2u);
  EXPECT_EQ(dsp.Handle(cmd).size(), 1u);

  EXPECT_EQ(dsp.Control("fail seq"), "ok\n");
  // The failure answers with the command's sequence number plus one, 6 for 5, which a host should
  // not accept as its answer.
  EXPECT_EQ(Decode(dsp.Handle(cmd)[0].bytes)[0].seq, 6);
  EXPECT_EQ(Decode(dsp.Handle(cmd)[0].bytes)[0].seq, 5);

  EXPECT_EQ(dsp.Control("fail delay 250"), "ok\n");
  EXPECT_EQ(dsp.Handle(cmd)[0].delay_ms, 250u);
  EXPECT_EQ(dsp.Handle(cmd)[0].delay_ms, 0u);

  // The status is read as hexadecimal and replaces the first word after the reserved one.
  EXPECT_EQ(dsp.Control("fail status 8001"), "ok\n");
  EXPECT_EQ(Decode(dsp.Handle(cmd)[0].bytes)[0].words[1], 0x8001);
  EXPECT_EQ(Decode(dsp.Handle(cmd)[0].bytes)[0].words[1], 0);

  // Clearing drops what is left of the three, so the next command is answered at once.
  EXPECT_EQ(dsp.Control("fail drop 3"), "ok\n");
  EXPECT_EQ(dsp.Control("fail clear"), "ok\n");
  EXPECT_EQ(dsp.Handle(cmd).size(), 1u);

  // The delay 99999 is above kMaxDelayMs (10000), and delay and status need a value, while drop,
  // dup and seq default to one.
  for (const char* bad : {"fail delay", "fail delay 99999", "fail drop x", "fail nothing", "fail status", "bogus", ""})
    EXPECT_THAT(dsp.Control(bad), ::testing::StartsWith("error")) << bad;
}

CsmeRecord Fc(CsmeRecord r, std::uint16_t fcode) {
  // The record is taken by value and returned changed, so that calls can be nested around Cmd,
  // which sets 0x0102 itself.
  r.fcode = fcode;
  return r;
}

TEST(DspSimState, ChannelsAreMadeAndDestroyed) {
  DspSim dsp;
  // Two creations: numbers start apart from connection ids and differ.
  const auto a = Decode(dsp.Handle(Dgram({Fc(Cmd(1, 6, 0, {2, 5}), 0x0010)}, 0xFFFF))[0].bytes);
  const auto b = Decode(dsp.Handle(Dgram({Fc(Cmd(2, 6, 0, {7, 6}), 0x0010)}, 0xFFFF))[0].bytes);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].words[1], 0) << "status";
  EXPECT_EQ(a[0].length, 12) << "status and the channel";
  const std::uint16_t ch_a = a[0].words[2], ch_b = b[0].words[2];
  EXPECT_EQ(ch_a, DspSim::kFirstChannel);
  EXPECT_NE(ch_a, ch_b);
  DspSim::Channel c;
  ASSERT_TRUE(dsp.GetChannel(ch_b, &c));
  EXPECT_EQ(c.conn_type, 7);
  EXPECT_EQ(c.timeslot, 6);

  // An option command on the channel is kept by function code.
  dsp.Handle(Dgram({Fc(Cmd(1, 2, 0, {1, 2, 3}), 0x8000)}, ch_a));
  ASSERT_TRUE(dsp.GetChannel(ch_a, &c));
  ASSERT_EQ(c.options.count(0x8000), 1u);
  EXPECT_EQ(c.options[0x8000][0], 1);
  EXPECT_EQ(c.options[0x8000][2], 3);

  // Destroy frees the number for reuse; an unknown channel fails.
  EXPECT_EQ(Decode(dsp.Handle(Dgram({Fc(Cmd(3, 6, 0, {ch_a}), 0x0011)}, 0xFFFF))[0].bytes)[0].words[1], 0);
  EXPECT_NE(Decode(dsp.Handle(Dgram({Fc(Cmd(4, 6, 0, {ch_a}), 0x0011)}, 0xFFFF))[0].bytes)[0].words[1], 0);
  EXPECT_EQ(dsp.Channels(), std::vector<std::uint16_t>{ch_b});
  // Numbers are printed in hexadecimal, so the second channel, 11, appears as 000b.
  EXPECT_THAT(dsp.Control("channels"), HasSubstr("ok count=1\nch=000b type=7 timeslot=6"));
  // The freed 10 is handed out again, although 11 is still taken and 12 would be free.
  EXPECT_EQ(Decode(dsp.Handle(Dgram({Fc(Cmd(5, 6, 0, {2, 1}), 0x0010)}, 0xFFFF))[0].bytes)[0].words[2], ch_a);
}

TEST(DspSimState, DeviceTypeQuery) {
  DspSim dsp;
  // The answer puts the type word where other commands have their status, so a non-zero word 1
  // means no failure here. The control command reads and prints it in hexadecimal.
  const auto query = Dgram({Fc(Cmd(9, 6, 1), 0x0031)}, 0xFFFF);
  EXPECT_EQ(Decode(dsp.Handle(query)[0].bytes)[0].words[1], 0);
  EXPECT_EQ(dsp.Control("type 31"), "ok\n");
  const auto r = Decode(dsp.Handle(query)[0].bytes);
  EXPECT_EQ(r[0].type, kTypeOtherAnswer);
  EXPECT_EQ(r[0].words[1], 0x31);
  EXPECT_EQ(dsp.Control("type"), "ok type=0031\n");
  EXPECT_THAT(dsp.Control("type zz"), ::testing::StartsWith("error"));
}

TEST(DspSimFailures, OneEntryOfAMultiCommandAnswer) {
  DspSim dsp;
  const auto cmd = Dgram({Cmd(5, 2, 0), Cmd(0, 2, 0), Cmd(0, 2, 0)});
  // The index counts answer records from 0, so 2 is the third one, and the other two keep status
  // 0.
  EXPECT_EQ(dsp.Control("fail entry 2 0123"), "ok\n");
  const auto r = Decode(dsp.Handle(cmd)[0].bytes);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].words[1], 0);
  EXPECT_EQ(r[1].words[1], 0);
  EXPECT_EQ(r[2].words[1], 0x0123);
  EXPECT_EQ(Decode(dsp.Handle(cmd)[0].bytes)[2].words[1], 0) << "one answer only";
  for (const char* bad : {"fail entry", "fail entry 11 1", "fail entry 1 xyz"})
    EXPECT_THAT(dsp.Control(bad), ::testing::StartsWith("error")) << bad;
}

TEST(DspSimFailures, ByFunctionCodeWhereverTheCommandStands) {
  DspSim dsp;
  CsmeRecord a = Cmd(5, 2, 0), b = Cmd(0, 2, 0), c = Cmd(0, 2, 0);
  b.fcode = 0x8090;
  // The arguments are function code and status word in hexadecimal, then the number of records.
  // The count is of records, not datagrams, unlike the entry failure, which lasts for one answer.
  EXPECT_EQ(dsp.Control("fail fcode 8090 0042 2"), "ok\n");
  EXPECT_EQ(dsp.Control("fail").find("fcode=2 code=8090 word=0042") != std::string::npos, true);
  // Two records of the code in one datagram use up both.
  c.fcode = 0x8090;
  auto r = Decode(dsp.Handle(Dgram({a, b, c}))[0].bytes);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].words[1], 0);
  EXPECT_EQ(r[1].words[1], 0x0042);
  EXPECT_EQ(r[2].words[1], 0x0042);
  r = Decode(dsp.Handle(Dgram({a, b}))[0].bytes);
  EXPECT_EQ(r[1].words[1], 0) << "used up";
  for (const char* bad : {"fail fcode", "fail fcode 8090", "fail fcode xyz 1", "fail fcode 8090 1 x"})
    EXPECT_THAT(dsp.Control(bad), ::testing::StartsWith("error")) << bad;
}

// The DSP thread on a socket pair: answers, delays and indications arrive.
class DspThread : public ::testing::Test {
 protected:
  void SetUp() override {
    // A datagram socket pair keeps message boundaries, so one recv gives one whole datagram. The
    // DSP owns the second end from Start on. A failed ASSERT in SetUp keeps the test body from
    // running.
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    host_.Reset(sv[0]);
    ASSERT_EQ(dsp_.Start(UniqueFd(sv[1])), 0);
  }
  // The next datagram within ms, or empty.
  std::vector<std::uint8_t> Next(int ms) {
    pollfd p{host_.get(), POLLIN, 0};
    // A timeout and a poll error both give an empty vector, as does a failed recv. Tests use this
    // to show silence, and where a datagram is expected the empty one fails in Decode.
    if (::poll(&p, 1, ms) != 1) return {};
    // The buffer takes the largest datagram the channel allows, because recv would cut off a
    // longer one without an error.
    std::vector<std::uint8_t> b(kDspMaxDatagram);
    const long n = ::recv(host_.get(), b.data(), b.size(), 0);
    b.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return b;
  }
  void Send(const std::vector<std::uint8_t>& d) { ASSERT_EQ(::send(host_.get(), d.data(), d.size(), 0), long(d.size())); }
  // Members are destroyed in reverse order, so the DSP goes first while the host's end is still
  // open.
  UniqueFd host_;
  DspSim dsp_;
};

TEST_F(DspThread, DelayedAnswerAndIndication) {
  // The DSP learns the host's address from a command, so an indication raised before the first one
  // has nowhere to go.
  EXPECT_THAT(dsp_.Control("raise 3 2 3 10 1"), HasSubstr("no host"));
  ASSERT_EQ(dsp_.Control("fail delay 300"), "ok\n");
  // The clock is read before the send, so the measured time includes the whole delay. The lower
  // bound is 290 ms for a delay of 300, which leaves a little room for timer rounding.
  const auto t0 = std::chrono::steady_clock::now();
  Send(Dgram({Cmd(1, 2, 0)}));
  EXPECT_TRUE(Next(150).empty()) << "answered before the delay";
  const auto ans = Next(2000);
  ASSERT_FALSE(ans.empty());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(290));

  // The arguments are channel, class, type, function code and then parameters in hexadecimal. Two
  // parameters make the length 8 + 4 = 12.
  ASSERT_EQ(dsp_.Control("raise 7 2 3 0010 abcd 1"), "ok\n");
  CsmeSockAddr a;
  const auto ind = Decode(Next(2000), &a);
  ASSERT_EQ(ind.size(), 1u);
  EXPECT_EQ(a.channel, 7);
  EXPECT_EQ(a.src, HostAddr().dst);
  EXPECT_EQ(ind[0].type, 3);
  EXPECT_EQ(ind[0].fcode, 0x10);
  EXPECT_EQ(ind[0].length, 12);
  EXPECT_EQ(ind[0].words[1], 0xABCD);
  EXPECT_EQ(ind[0].words[2], 1);
}

TEST(DspControlSocket, BoardCommands) {
  tkrb::test::SimRoot root(tkrb::test::QuietOptions());
  ASSERT_EQ(root.sim().PowerOn(), 0);
  EXPECT_THAT(root.sim().Command("help"), HasSubstr("dsp raise"));
  EXPECT_EQ(root.sim().Command("dsp log"), "ok count=0\n");
  // The command goes straight to Handle and not through a socket, so it has been logged when the
  // call returns and the next line can read it without waiting.
  root.sim().dsp().Handle(Dgram({Cmd(1, 2, 0, {0x33})}));
  EXPECT_THAT(root.sim().Command("dsp log"),
              HasSubstr("dst=00:1a:1b:1c:1d:1e ch=0003 seq=01 len=0a class=02 type=00 fcode=0102 wc=3 words=0000,0033,0000"));
  // A long command is logged with every word.
  std::vector<std::uint16_t> many(46);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::uint16_t>(0xA000 + i);
  root.sim().dsp().Handle(Dgram({Cmd(2, 2, 0, many)}));
  EXPECT_THAT(root.sim().dsp().Log().back(), ::testing::MatchesRegex(".* us=[0-9]+"));
  EXPECT_THAT(root.sim().dsp().Log().back(), ::testing::HasSubstr("wc=47 words=0000,a000,a001,a002,a003,a004,a005,a006,"
                                                                 "a007,a008,a009,a00a,a00b,a00c,a00d,a00e,a00f,a010,a011,"
                                                                 "a012,a013,a014,a015,a016,a017,a018,a019,a01a,a01b,a01c,"
                                                                 "a01d,a01e,a01f,a020,a021,a022,a023,a024,a025,a026,a027,"
                                                                 "a028,a029,a02a,a02b,a02c,a02d n=2 us="));
  EXPECT_EQ(root.sim().Command("dsp fail dup"), "ok\n");
  // Without arguments the command shows what is still due, here one duplicate, and does not use it
  // up.
  EXPECT_THAT(root.sim().Command("dsp fail"), HasSubstr("dup=1"));
  EXPECT_EQ(root.sim().Command("dsp violations"), "ok count=0\n");
}

// What follows an answer: the indications a command brings, in order
// behind its answer, and the controls that shape them.
TEST(DspSimFollow, IndicationsBehindTheAnswer) {
  struct Case {
    const char* what;
    const char* setup;
    std::uint16_t fcode;
    std::vector<std::uint16_t> params;
    std::vector<std::uint16_t> follow;  // function codes after the answer
    int delay_ms = -1;                   // of the indications, when given
  };
  // A null setup leaves the defaults, and a delay of -1 is not checked. The tone's repeat byte is
  // the high byte of its first parameter, so 0x0200 ends and 0xFF00 does not. A 300-byte frame is
  // more than the 255 a record's length byte can state, so it arrives as a 0x9402 piece and a
  // closing 0x9403, twice for two frames. A refused send has a non-zero status and brings no
  // indication.
  const Case cases[] = {
      {"caller-ID message", nullptr, 0x803B, {1, 2}, {0x803D}, 200},
      {"caller-ID message, indication off", "cid off", 0x8039, {1, 2}, {}},
      {"finite tone", nullptr, 0x8009, {0x0200}, {0x8010}, 0},
      {"finite tone, late end", "tone on 40", 0x8009, {0x0200}, {0x8010}, 40},
      {"finite tone, end withheld", "tone off", 0x8009, {0x0200}, {}},
      {"endless tone", nullptr, 0x8009, {0xFF00}, {}},
      {"data-link send", nullptr, 0x8801, {0x9303}, {0x8802}, 100},
      {"data-link send, later end", "sms on 250", 0x8801, {0x9603, 0xD000}, {0x8802}, 250},
      {"data-link send, end withheld", "sms off", 0x8801, {0x9303}, {}},
      {"data-link send refused", "fail fcode 8801 0001", 0x8801, {0x9303}, {}},
      {"data-link receive set-up is no send", nullptr, 0x8804, {0x0007}, {}},
      {"recording start: two frames of 300", "record 300 2", 0x9400, {1, 0}, {0x9402, 0x9403, 0x9402, 0x9403}},
      {"recording start with nothing set up", nullptr, 0x9400, {1, 0}, {}},
  };
  for (const auto& c : cases) {
    DspSim dsp;
    if (c.setup != nullptr) {
      ASSERT_EQ(dsp.Control(c.setup), "ok\n") << c.what;
    }
    const auto out = dsp.Handle(Dgram({Fc(Cmd(1, 2, 0, c.params), c.fcode)}));
    // Handle returns the answer first and the indications after it, so indication i is at index 1
    // + i. The ASSERT guards that indexing.
    ASSERT_EQ(out.size(), 1 + c.follow.size()) << c.what;
    EXPECT_EQ(Decode(out[0].bytes)[0].type, 2) << c.what;
    for (std::size_t i = 0; i < c.follow.size(); ++i) {
      CsmeSockAddr a;
      const auto r = Decode(out[1 + i].bytes, &a);
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0].fcode, c.follow[i]) << c.what;
      EXPECT_EQ(r[0].type, 3) << c.what;
      EXPECT_EQ(a.channel, 3) << c.what << ": on the command's channel";
      // An indication due earlier than the answer would overtake it on the wire, and the host
      // would see the end of something not yet confirmed.
      EXPECT_GE(out[1 + i].delay_ms, out[0].delay_ms) << c.what;
      if (c.delay_ms >= 0) {
        EXPECT_EQ(out[1 + i].delay_ms, unsigned(c.delay_ms)) << c.what;
      }
    }
    EXPECT_TRUE(dsp.Violations().empty()) << c.what;
  }
}

TEST(DspSimFollow, PlayedFramesAndIpState) {
  DspSim dsp;
  // A 20-byte frame played as one SYNCEOF: 4 bytes before it, odd length
  // byte allowed.
  std::vector<std::uint16_t> words = {0, 0, 0x0201, 0x0403, 0x0605, 0x0c07, 0x0a09, 0x0c0b, 0x0e0d, 0x000f};
  CsmeRecord eof = Fc(Cmd(1, 2, 0, words), 0x9403);
  // The length is 27: 8 of header, the 4 bytes before the frame, and 15 of sound. Cmd had set 28,
  // and both round up to 28, so its word count of 11 still fits. The bytes are low byte first, and
  // the high byte of the last word lies beyond the length and is left out.
  eof.length = static_cast<std::uint8_t>(8 + 4 + 15);
  dsp.Handle(Dgram({eof}, 12));
  const auto played = dsp.Played(12);
  ASSERT_EQ(played.size(), 1u);
  ASSERT_EQ(played[0].size(), 15u);
  EXPECT_EQ(played[0][0], 1);
  EXPECT_EQ(played[0][14], 15);
  EXPECT_TRUE(dsp.Violations().empty());

  EXPECT_EQ(dsp.Control("ip"), "ok eth_hdr=0 ip_service=0 mode=0 addrs= arp=0 icmp=0\n");
  dsp.Handle(Dgram({Fc(Cmd(1, 6, 0), 0x0100)}, 0xFFFF));
  dsp.Handle(Dgram({Fc(Cmd(2, 6, 0, {0x0201}), 0x0302)}, 0xFFFF));
  // An address takes two words, low word first, so 0x0A0A and 0x020A make 020a0a0a in the output.
  dsp.Handle(Dgram({Fc(Cmd(3, 6, 0, {0x0A0A, 0x020A, 0x0A0A, 0x030A}), 0x010F)}, 0xFFFF));
  EXPECT_EQ(dsp.Control("ip"), "ok eth_hdr=1 ip_service=1 mode=2 addrs=020a0a0a,030a0a0a arp=0 icmp=0\n");
  // The frame length must be a multiple of 4, and 10 is not.
  EXPECT_THAT(dsp.Control("record 10 1"), HasSubstr("error usage"));
  // This works without a running thread because the Handle calls above have already told the DSP
  // its host.
  EXPECT_EQ(dsp.Control("fax 000a cng"), "ok\n");
  EXPECT_THAT(dsp.Control("fax 000a tone"), HasSubstr("error")) << "unknown kind";
  EXPECT_THAT(DspSim().Control("fax 000a cng"), HasSubstr("error")) << "no host yet";
}

}  // namespace
}  // namespace board::sim

namespace board::sim {
namespace {

// A device command of class 6 with its parameters, on the supervisor channel.
std::vector<std::uint8_t> DevCmd(std::uint8_t seq, std::uint8_t type, std::uint16_t fcode,
                                 std::vector<std::uint16_t> params = {}, std::uint8_t cls = 6) {
  // Going through Cmd keeps length and padding consistent, so that a test checking for violations
  // sees just those it causes itself. The class can be changed because the statistics query is
  // class 5.
  CsmeRecord r = Cmd(seq, cls, type, std::move(params));
  r.fcode = fcode;
  return Dgram({r}, 0xFFFF);
}

// The parameter words of an answer as text (two characters a word).
std::string AnswerText(const CsmeRecord& r) {
  std::string t;
  // The text starts at word 1, where other answers carry a status, with the low byte of each word
  // as the first character. It ends at a zero byte or, for a text that fills its words, at the
  // word count.
  for (std::size_t k = 1; k < r.word_count; ++k)
    for (int b = 0; b < 2; ++b) {
      const char c = static_cast<char>(r.words[k] >> (8 * b));
      if (c == '\0') return t;
      t.push_back(c);
    }
  return t;
}

TEST(DspSimQueries, SequenceZeroVersionTextsAndStatistics) {
  DspSim dsp;
  const auto v = Decode(dsp.Handle(DevCmd(0, 1, 0x0022))[0].bytes);
  EXPECT_THAT(dsp.Violations(), ::testing::IsEmpty()) << "sequence 0 is valid";
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].seq, 0);
  EXPECT_EQ(v[0].type, kTypeOtherAnswer);
  EXPECT_EQ(AnswerText(v[0]), DspSim::kVersionText);

  // The rest of the line is the text, spaces included. It then appears as the second line of the
  // line query's answer.
  EXPECT_EQ(dsp.Control("version X_7_8_9 build"), "ok\n");
  EXPECT_EQ(dsp.Control("version"), "ok version=X_7_8_9 build\n");
  const auto l = Decode(dsp.Handle(DevCmd(1, 1, 0x0025))[0].bytes);
  EXPECT_EQ(AnswerText(l[0]), "DSP\rX_7_8_9 build\rSIMULATED MSP\rTKRB BOARD\r");

  // Class 5 answers its own type with the counters, 32 bits each, low word first.
  const auto s = Decode(dsp.Handle(DevCmd(2, 0, 0x0000, {}, 5))[0].bytes);
  ASSERT_EQ(s[0].type, 0);
  ASSERT_EQ(s[0].length, 8 + 4 * DspSim::kStatWords);
  // Counter k takes words 1 + 2k and 2 + 2k, so words 3 and 4 are counter 1 and words 5 and 6
  // counter 2. The query counts itself as received but not yet as answered, which makes 3 received
  // and 2 sent. Control commands do not count.
  EXPECT_EQ(s[0].words[3] | s[0].words[4] << 16, 2) << "answers sent before this one";
  EXPECT_EQ(s[0].words[5] | s[0].words[6] << 16, 3) << "commands received";
}

// MII read: {0, address, register, 0}, the value as P4.
std::uint16_t MiiRead(DspSim& dsp, unsigned addr, unsigned reg) {
  const auto a = Decode(dsp.Handle(DevCmd(1, 0, 0x9331, {0, static_cast<std::uint16_t>(addr),
                                                        static_cast<std::uint16_t>(reg), 0}))[0].bytes);
  // Five answer words behind the 8-byte header: the four sent and the value, which is P4 and so
  // word 5.
  EXPECT_EQ(a[0].length, 18);
  return a[0].words[5];
}
void MiiWrite(DspSim& dsp, unsigned addr, unsigned reg, std::uint16_t v) {
  // The value goes into P3, the place the read leaves at 0. The answer is not looked at, so
  // callers check a write by reading back.
  dsp.Handle(DevCmd(1, 0, 0x9330, {0, static_cast<std::uint16_t>(addr), static_cast<std::uint16_t>(reg), v, 0}));
}

TEST(DspSimPhy, RegistersResetRestartAndVendorStatus) {
  DspSim dsp;
  // An absent PHY or register reads as all ones instead of failing the command, while the phy
  // control command below refuses both.
  EXPECT_EQ(MiiRead(dsp, 3, 0), 0xFFFF) << "no PHY at 3";
  EXPECT_EQ(MiiRead(dsp, 1, 2), 0xFFFF) << "no register 2";
  EXPECT_EQ(MiiRead(dsp, 1, 1), 0x782D) << "abilities, link, completion";
  EXPECT_EQ(MiiRead(dsp, 1, 31), 6 << 2) << "100 full agreed";

  MiiWrite(dsp, 2, 0, 0x2100 | 0x0200);  // forced 100 full, restart
  EXPECT_EQ(MiiRead(dsp, 2, 0), 0x2100) << "restart clears itself";
  // Reading register 1 has a side effect here: it counts down the zero reads that follow a
  // restart. An extra read of it on PHY 2 before this loop would shift the count and break the
  // checks.
  for (unsigned i = 0; i < DspPhy::kRestartZeroReads; ++i) EXPECT_EQ(MiiRead(dsp, 2, 1), 0);
  EXPECT_NE(MiiRead(dsp, 2, 1), 0);
  MiiWrite(dsp, 2, 0, 0x0000);  // forced 10 half
  EXPECT_EQ(MiiRead(dsp, 2, 31), 1 << 2);
  EXPECT_EQ(dsp.Control("phy 2 link down"), "ok\n");
  EXPECT_EQ(MiiRead(dsp, 2, 31), 0);
  EXPECT_EQ(MiiRead(dsp, 2, 1) & 0x0004, 0);
  EXPECT_EQ(MiiRead(dsp, 2, 5), 0) << "no partner without a link";

  // The control command stores the value as it is, while the same 0x8000 written by the host
  // further down performs a reset. This lets a test show the host a reset that does not finish.
  EXPECT_EQ(dsp.Control("phy 1 0 8000"), "ok\n");
  EXPECT_EQ(MiiRead(dsp, 1, 0), 0x8000) << "a reset bit set from the back door stays";
  EXPECT_EQ(dsp.Control("phy 1 31 000c"), "ok\n");
  // Register 1 is 780d and not 782d as at the start: the bit 0x0020 is missing while register 0
  // holds 8000.
  EXPECT_EQ(dsp.Control("phy 1"), "ok reg0=8000 reg1=780d reg4=01e1 reg5=45e1 reg31=000c\n");
  MiiWrite(dsp, 1, 0, 0x8000);
  EXPECT_EQ(MiiRead(dsp, 1, 0), DspPhy::kControl) << "a host reset brings the defaults and clears itself";
  EXPECT_THAT(dsp.Control("phy 3"), HasSubstr("error"));
  EXPECT_THAT(dsp.Control("phy 1 2 0"), HasSubstr("error"));
}

TEST_F(DspThread, PortIndicationsLinkAndCallerIdWaitingForTheDetector) {
  // A channel on timeslot 5.
  CsmeRecord create = Cmd(1, 6, 0, {2, 5});
  create.fcode = 0x0010;
  Send(Dgram({create}, 0xFFFF));
  const auto made = Decode(Next(2000));
  const std::uint16_t ch = made[0].words[2];
  EXPECT_THAT(dsp_.Control("detect 6 1"), HasSubstr("no channel on timeslot 6"));

  // This reports code 0x0B and, 50 ms later, the end as 0xFF. Both carry a time stamp in words 2
  // and 3, low word first.
  ASSERT_EQ(dsp_.Control("detect 5 b 50"), "ok\n");
  CsmeSockAddr a;
  const auto start = Decode(Next(2000), &a);
  EXPECT_EQ(a.channel, ch);
  EXPECT_EQ(start[0].fcode, 0x800D);
  EXPECT_EQ(start[0].words[1], 0x0B);
  const auto end = Decode(Next(2000));
  EXPECT_EQ(end[0].words[1], 0xFF);
  const std::uint32_t t0 = start[0].words[2] | start[0].words[3] << 16, t1 = end[0].words[2] | end[0].words[3] << 16;
  // The difference must be exactly 50, so the end's stamp has to follow from the duration asked
  // for and not from when the thread gets to send it.
  EXPECT_EQ(t1 - t0, 50u);

  ASSERT_EQ(dsp_.Control("link down"), "ok\n");
  const auto link = Decode(Next(2000), &a);
  EXPECT_EQ(a.channel, 0xFFFF);
  EXPECT_EQ(link[0].fcode, 0x9333);
  EXPECT_EQ(link[0].words[1], 0);

  ASSERT_EQ(dsp_.Control("ind 5 8017 34"), "ok\n");
  EXPECT_EQ(Decode(Next(2000))[0].words[1], 0x34);

  // Three bytes with status 2, held back because no 0x80B1 command has switched the channel's
  // detector on.
  ASSERT_EQ(dsp_.Control("cidrx 5 80 01 41 status=2"), "ok\n");
  EXPECT_TRUE(Next(100).empty()) << "the detector is off";
  // Bit 0 of the parameter 3 switches the detector on. The held block must come behind the answer
  // to this command, so the order of the two reads below matters.
  CsmeRecord on = Cmd(2, 2, 0, {3});
  on.fcode = 0x80B1;
  Send(Dgram({on}, ch));
  EXPECT_EQ(Decode(Next(2000))[0].type, kTypeAnswer);
  const auto cid = Decode(Next(2000));
  ASSERT_EQ(cid[0].fcode, 0x80AD);
  // The 4 bytes are status and P1, followed by the 3 caller-ID bytes, an odd length of 15. P1 has
  // the length 3 in its high byte, and the bytes 80 01 are packed low byte first as 0x0180.
  EXPECT_EQ(cid[0].length, 8 + 4 + 3);
  EXPECT_EQ(cid[0].words[1], 2) << "status";
  EXPECT_EQ(cid[0].words[2], 0x0300) << "the length in P1's high byte";
  EXPECT_EQ(cid[0].words[3], 0x0180);
  ASSERT_EQ(dsp_.Control("cidrx 5 7f now"), "ok\n");
  EXPECT_EQ(Decode(Next(2000))[0].words[2], 0x0100);
  ASSERT_EQ(dsp_.Control("cidrx 5 02 01 39 type=80 now"), "ok\n");
  EXPECT_EQ(Decode(Next(2000))[0].words[2], 0x0380) << "the message type in P1's low byte";
}

TEST(DspSimLog, AllKeepsEveryRecordWithItsTime) {
  DspSim dsp;
  // 300 records are more than the short log's 256 but fewer than the 4096 of the long one, so the
  // first drops its oldest and the second keeps the lot. Record i gets number i + 1, so the last,
  // i = 299 or 012b, is n=300.
  for (std::uint16_t i = 0; i < 300; ++i) dsp.Handle(Dgram({Cmd(0, 2, 0, {i, 0xBEEF})}));
  EXPECT_EQ(dsp.Log().size(), DspSim::kLogSize);
  const std::string all = dsp.Control("log all");
  ASSERT_THAT(all, ::testing::StartsWith("ok count=300\n"));
  // The first record, every word, and times that never go back.
  EXPECT_THAT(all, HasSubstr("words=0000,0000,beef n=1 us="));
  EXPECT_THAT(dsp.Log().back(), HasSubstr("words=0000,012b,beef n=300 us="));
  long long last = 0;
  std::size_t at = 0, lines = 0;
  while ((at = all.find(" us=", at)) != std::string::npos) {
    // Skips the four characters of the marker; stoll stops at the line's end. Equal times are
    // accepted, as two records can fall in the same microsecond.
    const long long us = std::stoll(all.substr(at + 4));
    EXPECT_GE(us, last);
    last = us;
    ++lines;
    at += 4;
  }
  EXPECT_EQ(lines, 300u);
  // A reader goes on from the record after the last one it saw.
  const std::string tail = dsp.Control("log all from 299");
  ASSERT_THAT(tail, ::testing::StartsWith("ok count=2\n"));
  EXPECT_THAT(tail, ::testing::ContainsRegex("words=0000,012a,beef n=299 us=[0-9]+\n.*words=0000,012b,beef n=300 us="));
  EXPECT_EQ(dsp.Control("log all from 301"), "ok count=0\n");
  EXPECT_THAT(dsp.Control("log all from 0"), ::testing::StartsWith("ok count=300\n"));
  EXPECT_EQ(dsp.Control("log all clear"), "ok\n");
  EXPECT_EQ(dsp.Control("log all"), "ok count=0\n");
  // The numbers run on over a clear: an old mark finds only newer records.
  dsp.Handle(Dgram({Cmd(0, 2, 0, {7})}));
  EXPECT_THAT(dsp.Control("log all from 299"), ::testing::AllOf(::testing::StartsWith("ok count=1\n"), HasSubstr(" n=301 us=")));
  for (const char* bad : {"log all now", "log all from", "log all from x", "log all from -1", "log all from 1 2"})
    EXPECT_THAT(dsp.Control(bad), ::testing::StartsWith("error")) << bad;
}

}  // namespace

namespace {

// Network management: the statistics queries answer the words set per
// channel; the alert-generation command is followed by the alert.
TEST(DspSimNms, StatisticsRepliesAndTheGeneratedAlert) {
  DspSim dsp;
  // The offset counts from the start of the record, and each value takes 4 bytes from there on in
  // decimal, so the two land at 56 and 60. The largest 32-bit value is accepted, and one more is
  // refused below.
  EXPECT_EQ(dsp.Control("stats 3 voice 56 7 4294967295"), "ok\n");
  // Bytes 88 to 91 are the last four of the 92-byte fax reply, so this is the highest offset that
  // fits.
  EXPECT_EQ(dsp.Control("stats 3 fax 88 1"), "ok\n");
  // Offset 4 lies in the header, before the first settable byte 8; 197 + 4 and 90 + 4 run past 200
  // and 92. The others have an unknown kind, no value, or a value one above 32 bits.
  for (const char* bad : {"stats 3 voice 4 1", "stats 3 voice 197 1", "stats 3 fax 90 1", "stats 3 tone 56 1",
                          "stats 3 voice 56", "stats 3 voice 56 4294967296"})
    EXPECT_THAT(dsp.Control(bad), ::testing::StartsWith("error")) << bad;
  for (const auto& [type, size] : {std::pair{0x0E, 200}, std::pair{0x0F, 92}}) {
    CsmeRecord q = Cmd(4, 1, static_cast<std::uint8_t>(type));
    // The statistics are function code 0, while Cmd sets 0x0102.
    q.fcode = 0;
    const auto out = dsp.Handle(Dgram({q}, 3));
    ASSERT_EQ(out.size(), 1u);
    const auto r = Decode(out[0].bytes);
    ASSERT_EQ(r.size(), 1u);
    // The reply size includes the 8 header bytes and stands in the length byte as it is.
    EXPECT_EQ(r[0].length, size);
    EXPECT_EQ(r[0].type, type);
    // Word k of the record stands at byte 6 + 2k.
    const auto at32 = [&](int off) { return std::uint32_t{r[0].words[(off - 6) / 2]} | r[0].words[(off - 4) / 2] << 16; };
    if (type == 0x0E) {
      EXPECT_EQ(at32(56), 7u);
      EXPECT_EQ(at32(60), 0xFFFFFFFFu);
    } else {
      EXPECT_EQ(at32(88), 1u);
    }
  }
  // Another channel's words are its own.
  CsmeRecord q = Cmd(5, 1, 0x0E);
  q.fcode = 0;
  const auto other = Decode(dsp.Handle(Dgram({q}, 9))[0].bytes);
  // Word 25 is where channel 3 has its 7, and channel 9 has had nothing set.
  EXPECT_EQ(other[0].words[25], 0);
  // The alert is a datagram of its own behind the answer and carries the command's parameter back,
  // so a test can tell which command caused it.
  const auto out = dsp.Handle(DevCmd(6, 0, 0x0409, {0x1234}));
  ASSERT_EQ(out.size(), 2u);
  const auto alert = Decode(out[1].bytes);
  ASSERT_EQ(alert.size(), 1u);
  EXPECT_EQ(alert[0].type, 0x75);
  EXPECT_EQ(alert[0].words[1], 0x1234);
  EXPECT_TRUE(dsp.Violations().empty());
}

}  // namespace
}  // namespace board::sim
