// Protocol 2 against a scripted centre on the simulated DSP: each flow and
// each repeat and error path as the records the port's channel gets at
// their SMS ticks and the report the call server gets at the end; the
// joining of an INFO_MT the DSP delivers in two pieces; the ACK reader.
#include "trunk/sms_p2.h"

#include <chrono>
#include <thread>

#include "trunk/sms_p2kt_test_rig.h"

namespace {

using namespace smsrig;

constexpr int kPort = 3;

// The centre's messages: [type][length][16-bit parameter length][parameters].
const Bytes kMtHi = FromHex("11 0B 09 00 13 02 00 68 69 15 01 00 35");  // "hi" from 5
const Bytes kMtYo = FromHex("11 0B 09 00 13 02 00 79 6F 15 01 00 36");  // "yo" from 6
const Bytes kMtBadTime = FromHex("11 11 0F 00 13 02 00 68 69 14 07 00 31 32 32 35 31 30 33");
const Bytes kRel = FromHex("17 02 00 00");
const Bytes kNack = FromHex("13 02 00 00");
const Bytes kEnq = FromHex("16 02 00 00");
const Bytes kUndefined = FromHex("1A 02 00 00");
Bytes Ack(int value) { return {0x14, 0x06, 0x04, 0x00, 0x1F, 0x01, 0x00, static_cast<std::uint8_t>(value)}; }
const Bytes kAckShort = FromHex("14 02 00 00");
const Bytes kAckNoResponse = FromHex("14 06 04 00 1E 01 00 00");

// What the gateway sends: every sender's set-up (templates 33 and 26), then
// its record; the end's teardown (32, 33, 34).
void Sent(std::vector<Rec>& v, int at, const std::string& what) {
  v.push_back({at, "T33"});
  v.push_back({at, "T26"});
  v.push_back({at, what});
}
void End(std::vector<Rec>& v, int at) {
  for (const char* t : {"T32", "T33", "T34"}) v.push_back({at, t});
}
// ACK0 (even message count) or ACK1 with the Response Type; without it
// after the centre's release.
std::string AckRec(int parity, int cause) {
  char b[80];
  std::snprintf(b, sizeof b, "10 00 00 02 01 88 00 00 04 %02X 04 00 1F 01 00 %02X", 0x14 + parity, cause);
  return b;
}
std::string AckShortRec(int parity) { return parity ? "0A 00 00 02 01 88 00 00 04 15" : "0A 00 00 02 01 88 00 00 04 14"; }

std::vector<Rec> After0(const std::vector<Rec>& r) {
  std::vector<Rec> out;
  for (const Rec& x : r)
    if (x.at > 0) out.push_back(x);
  return out;
}

class SmsP2 : public Rig {
 protected:
  // A call from the protocol 2 centre, answered.
  std::vector<Rec> Receive(const std::vector<In>& script) {
    Reset();
    EXPECT_EQ(SMS_startRcvByCid(kPort, 1, "900716801"), 0);
    EXPECT_EQ(smsStatus[kPort].load(), SMS_ST_ANSWERED);
    return Run(kPort, script);
  }
  // A message sent to the centre on 5, dialled 1 s after the order; the
  // digit's tone ends at tick 110.
  std::vector<Rec> Send(std::vector<In> script) {
    Reset();
    SMS_sendMsg(kPort, 2, "5", "", "", "hi");
    EXPECT_EQ(smsStatus[kPort].load(), SMS_ST_DIALLING);
    script.push_back(ToneDone(110));
    return Run(kPort, script);
  }
};

TEST_F(SmsP2, StartAnswersAndSendsEstAfter200ms) {
  Reset();
  ASSERT_EQ(SMS_startRcvByCid(kPort, 1, "900716801"), 0);
  const auto start = Take(kPort);
  ASSERT_GE(start.size(), 2u);
  EXPECT_THAT(std::vector<std::string>(start.end() - 2, start.end()), ::testing::ElementsAre("T33", "T29"));
  const SmsTimer t = smsTimerRunning(kPort);
  EXPECT_EQ(t.ticks, 20);
  EXPECT_EQ(t.reason, SMS_P2_NO_REPLY_EST);
  EXPECT_EQ(smsPortStats(kPort).inEvtCnt, 1u);
}

TEST_F(SmsP2, Reception) {
  struct Case {
    const char* what;
    std::vector<In> script;
    std::vector<Rec> (*want)();
    int status;
    int endAt;
    const char* text;
  } cases[] = {
      {"INFO_MT, REL: ACK1 with Response Type 0, ACK0 without, the end 3.5 s later",
       {Data(50, kMtHi), Data(100, kRel)},
       [] {
         std::vector<Rec> v;
         Sent(v, 20, "T10");
         Sent(v, 70, AckRec(1, 0));
         Sent(v, 120, AckShortRec(0));
         End(v, 470);
         return v;
       },
       0, 470, "hi"},
      {"a silent centre after EST",
       {},
       [] {
         std::vector<Rec> v;
         Sent(v, 20, "T10");
         End(v, 780);
         return v;
       },
       SMS_P2_NO_REPLY_EST, 780, ""},
      {"REL right after EST: cause 86",
       {Data(50, kRel)},
       [] {
         std::vector<Rec> v;
         Sent(v, 20, "T10");
         Sent(v, 70, AckShortRec(1));
         End(v, 420);
         return v;
       },
       SMS_P2_REL_NO_DATA, 420, ""},
      {"two INFO_MT: ACK1 then ACK0, the second one's contents",
       {Data(50, kMtHi), Data(100, kMtYo), Data(150, kRel)},
       [] {
         std::vector<Rec> v;
         Sent(v, 20, "T10");
         Sent(v, 70, AckRec(1, 0));
         Sent(v, 120, AckRec(0, 0));
         Sent(v, 170, AckShortRec(1));
         End(v, 520);
         return v;
       },
       0, 520, "yo"},
      {"an unreadable Date and Time: its cause in the ACK and at the end",
       {Data(50, kMtBadTime), Data(100, kRel)},
       [] {
         std::vector<Rec> v;
         Sent(v, 20, "T10");
         Sent(v, 70, AckRec(1, 0x85));
         Sent(v, 120, AckShortRec(0));
         End(v, 470);
         return v;
       },
       0x85, 470, ""},
      {"four reception errors: NACK three times, then the end",
       {Data(50, kMtHi, 1), Data(100, kMtHi, 1), Data(150, kMtHi, 1), Data(200, kMtHi, 1)},
       [] {
         std::vector<Rec> v;
         Sent(v, 20, "T10");
         Sent(v, 70, "T12");
         Sent(v, 120, "T12");
         Sent(v, 170, "T12");
         End(v, 220);
         return v;
       },
       SMS_P2_RX_ERROR, 220, ""},
      {"four undefined types: NACK three times, then the end",
       {Data(50, kUndefined), Data(100, kUndefined), Data(150, kUndefined), Data(200, kUndefined)},
       [] {
         std::vector<Rec> v;
         Sent(v, 20, "T10");
         Sent(v, 70, "T12");
         Sent(v, 120, "T12");
         Sent(v, 170, "T12");
         End(v, 220);
         return v;
       },
       SMS_P2_UNDEFINED, 220, ""},
      {"NACK and ENQ repeat the ACK twice; the third ends the call with 82",
       {Data(50, kMtHi), Data(100, kNack), Data(150, kEnq), Data(200, kNack)},
       [] {
         std::vector<Rec> v;
         Sent(v, 20, "T10");
         Sent(v, 70, AckRec(1, 0));
         Sent(v, 110, AckRec(1, 0));
         Sent(v, 160, AckRec(1, 0));
         End(v, 360);
         return v;
       },
       SMS_P2_BAD_STATE, 360, ""},
      {"an ACK while receiving is refused with NACK and cause 82",
       {Data(50, kMtHi), Data(100, Ack(0))},
       [] {
         std::vector<Rec> v;
         Sent(v, 20, "T10");
         Sent(v, 70, AckRec(1, 0));
         Sent(v, 860, "T12");
         End(v, 1620);
         return v;
       },
       SMS_P2_BAD_STATE, 1620, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto recs = After0(Receive(c.script));
    EXPECT_EQ(recs, c.want());
    ExpectEnd(0xB9, c.status, c.endAt, c.text);
  }
}

// An INFO_MT in two pieces: joined when the second comes, the two counted
// as one message (ACK1); refused as a reception error when the second never
// comes or the two do not fit the port's joining buffer.
TEST_F(SmsP2, SplitInfoMt) {
  // 250 characters in one Display Information: 7 header bytes, 193 in the
  // first piece, 57 and then filler in the second.
  Bytes first = FromHex("11 FF FD 00 13 FA 00");
  first.resize(200, 'a');
  auto second = [](std::size_t tail) {
    Bytes b = {0x11, 0x00};
    b.resize(2 + std::min<std::size_t>(tail, 57), 'a');
    b.resize(2 + tail, 'z');
    return b;
  };
  struct Case {
    const char* what;
    std::vector<In> script;
    std::vector<Rec> (*want)();
    int status;
    int endAt;
    std::string text;
  } cases[] = {
      {"the second piece joined",
       {Data(50, Bytes(kMtHi.begin(), kMtHi.begin() + 9), 0x80), Data(60, FromHex("11 04 15 01 00 35")),
        Data(100, kRel)},
       [] {
         std::vector<Rec> v;
         Sent(v, 20, "T10");
         Sent(v, 80, AckRec(1, 0));
         Sent(v, 120, AckShortRec(0));
         End(v, 470);
         return v;
       },
       0, 470, "hi"},
      {"two pieces of 268 bytes together fit", {Data(50, first, 0x80), Data(60, second(68)), Data(100, kRel)},
       [] {
         std::vector<Rec> v;
         Sent(v, 20, "T10");
         Sent(v, 80, AckRec(1, 0));
         Sent(v, 120, AckShortRec(0));
         End(v, 470);
         return v;
       },
       0, 470, std::string(250, 'a')},
      {"two pieces of 269 bytes are a reception error", {Data(50, first, 0x80), Data(60, second(69))},
       [] {
         std::vector<Rec> v;
         Sent(v, 20, "T10");
         Sent(v, 80, "T12");
         End(v, 840);
         return v;
       },
       SMS_P2_RX_ERROR, 840, ""},
      {"the second piece never comes: a reception error after 760 ticks", {Data(50, first, 0x80)},
       [] {
         std::vector<Rec> v;
         Sent(v, 20, "T10");
         Sent(v, 830, "T12");
         End(v, 1590);
         return v;
       },
       SMS_P2_RX_ERROR, 1590, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto recs = After0(Receive(c.script));
    EXPECT_EQ(recs, c.want());
    ExpectEnd(0xB9, c.status, c.endAt, c.text.c_str());
    EXPECT_FALSE(smsJoinPending_P2(kPort));
  }
}

// Each port joins its own pieces: a first piece on another port neither
// completes nor spoils this port's message.
TEST_F(SmsP2, JoiningBufferPerPort) {
  Reset();
  ASSERT_EQ(SMS_startRcvByCid(kPort, 1, "900716801"), 0);
  ASSERT_EQ(SMS_startRcvByCid(kPort + 1, 1, "900716801"), 0);
  Post(kPort, Data(0, Bytes(kMtHi.begin(), kMtHi.begin() + 9), 0x80));
  Post(kPort + 1, Data(0, FromHex("11 0B 09 00 13 02 00 79 6F"), 0x80));
  std::size_t len = 0;
  EXPECT_TRUE(smsJoinPending_P2(kPort, &len));
  EXPECT_EQ(len, 9u);
  Post(kPort, Data(0, FromHex("11 04 15 01 00 35")));
  EXPECT_FALSE(smsJoinPending_P2(kPort));
  EXPECT_TRUE(smsJoinPending_P2(kPort + 1));
  const SmsMsgSlot* s = smsPortSlot(kPort);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->text, "hi");
  EXPECT_STREQ(s->peer, "5");
  EXPECT_EQ(smsStatus[kPort].load(), SMS_ST_RCV_LAST);
  EXPECT_EQ(smsStatus[kPort + 1].load(), SMS_ST_ANSWERED);
}

// The whole road from the line: the DSP's data indications (status in
// parameter word 1, the bytes from word 2 on, little-endian) through the
// DSP event handler, the SMS queue and _smsEvtThread to the receiver,
// which joins the two pieces and acknowledges them.
TEST_F(SmsP2, SplitInfoMtFromTheDspThroughTheEventThread) {
  Reset();
  ASSERT_EQ(smsEvtThreadStart(), 0);
  ASSERT_TRUE(smsEvtWaitReady(2000));
  ASSERT_EQ(SMS_startRcvByCid(kPort, 1, "900716801"), 0);
  auto waitFor = [&](auto done) {
    for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  };
  // "11 0E 0C 00 13 05 00 h e l l o" with bit 7 (six words: the record needs
  // no padding), then "11 04 15 01 00 35".
  EXPECT_EQ(dsp().Control("ind 3 8805 0 80 0E11 000C 0513 6800 6C65 6F6C"), "ok\n");
  EXPECT_TRUE(waitFor([] { return smsJoinPending_P2(kPort); })) << "the first piece waits";
  EXPECT_EQ(dsp().Control("ind 3 8805 0 0 0411 0115 3500"), "ok\n");
  EXPECT_TRUE(waitFor([] { return smsStatus[kPort].load() == SMS_ST_RCV_LAST; }));
  smsEvtShutdown();
  EXPECT_FALSE(smsJoinPending_P2(kPort));
  const SmsMsgSlot* s = smsPortSlot(kPort);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->text, "hello");
  EXPECT_STREQ(s->peer, "5");
  Take(kPort);
  for (int i = 0; i < 20; ++i) smsTimerTick();
  EXPECT_THAT(Take(kPort), ::testing::ElementsAre("T33", "T26", AckRec(1, 0)));
}

TEST_F(SmsP2, Sending) {
  // The INFO_MO of "hi" to 5: every parameter in order, 16-bit lengths.
  const std::string infoMo =
      "3A 00 00 02 01 88 00 00 04 10 2E 00 10 01 00 00 11 06 00 00 00 00 00 00 00 12 03 00 00 00 00 13 02 00 68 "
      "69 15 01 00 35 17 01 00 01 18 01 00 35 1B 01 00 01 1C 03 00 00 00 00";
  auto head = [&](std::vector<Rec>& v) {
    v.push_back({100, "TONE"});
    v.push_back({110, "T29"});
    v.push_back({110, "T1"});
    Sent(v, 170, infoMo);
  };
  struct Case {
    const char* what;
    std::vector<In> script;
    int status;
  } cases[] = {
      {"any first message is the EST; ACK before the ENQ; the centre's ACK of the REL",
       {Data(150, kRel), Data(200, Ack(0)), Data(250, Ack(0))},
       0},
      {"a Response Type without bit 7 is positive", {Data(150, kRel), Data(200, Ack(0x05)), Data(250, Ack(0))}, 0},
      {"a negative Response Type is the cause", {Data(150, kNack), Data(200, Ack(0x85))}, 0x85},
      {"an ACK without Response Type: cause 0x80", {Data(150, kNack), Data(200, kAckNoResponse)}, 0x80},
      {"the transmit-complete hands over to the saved timer: ENQ 1 s later; REL answered with REL",
       {Data(150, kRel), TxDone(180), Data(300, Ack(0)), Data(350, kRel)},
       0},
      {"no answer and no transmit-complete: ENQ after 2.2 s, then cause 100", {Data(150, kRel)}, SMS_P2_NO_REPLY},
      {"a short ACK asks again: ENQ after INFO_MO, INFO_MO after ENQ",
       {Data(150, kRel), Data(200, kAckShort), Data(250, kAckShort), Data(300, Ack(0)), Data(350, Ack(0))},
       0},
      {"NACK after INFO_MO: INFO_MO again", {Data(150, kRel), Data(200, kNack)}, SMS_P2_NO_REPLY},
      {"a transmit-complete after the ACK finds no saved timer: no ENQ",
       {Data(150, kRel), Data(200, Ack(0)), TxDone(230), Data(250, Ack(0))},
       0},
  };
  // What follows the INFO_MO in each case.
  std::vector<std::vector<Rec>> tails(std::size(cases));
  Sent(tails[0], 220, "T16");
  End(tails[0], 600);
  Sent(tails[1], 220, "T16");
  End(tails[1], 600);
  Sent(tails[2], 220, "T16");
  End(tails[2], 570);
  Sent(tails[3], 220, "T16");
  End(tails[3], 570);
  tails[4] = {{180, "T29"}, {180, "T1"}};
  Sent(tails[4], 280, "T15");
  Sent(tails[4], 320, "T16");
  Sent(tails[4], 370, AckShortRec(1));
  End(tails[4], 720);
  Sent(tails[5], 390, "T15");
  End(tails[5], 1150);
  Sent(tails[6], 220, "T15");
  Sent(tails[6], 270, infoMo);
  Sent(tails[6], 320, "T16");
  End(tails[6], 700);
  Sent(tails[7], 210, infoMo);
  Sent(tails[7], 430, "T15");
  End(tails[7], 1190);
  Sent(tails[8], 220, "T16");
  tails[8].push_back({230, "T29"});
  tails[8].push_back({230, "T1"});
  End(tails[8], 600);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const auto recs = After0(Send(c.script));
    std::vector<Rec> want;
    head(want);
    want.insert(want.end(), tails[i].begin(), tails[i].end());
    EXPECT_EQ(recs, want);
    const int endAt = tails[i].back().at;
    ExpectEnd(0xBA, c.status, endAt);
  }
}

TEST(SmsP2Ack, ResponseType) {
  struct Case {
    const char* what;
    Bytes msg;
    int cause;
  } cases[] = {
      {"positive", Ack(0), 0},
      {"bit 7 clear counts as positive", Ack(0x05), 0},
      {"the centre's cause", Ack(0x85), 0x85},
      {"too short", kAckShort, 1},
      {"no Response Type", kAckNoResponse, 0x80},
      {"found behind another parameter", FromHex("14 0A 08 00 1E 01 00 00 1F 01 00 90"), 0x90},
      {"a parameter length past the message", FromHex("14 06 04 00 1F 09 00 85"), 0x80},
      {"a parameter list longer than the bytes received", FromHex("14 0A 08 00 1E 01 00"), 0x80},
  };
  for (const Case& c : cases) EXPECT_EQ(smsParseAck_P2(c.msg.data(), c.msg.size()), c.cause) << c.what;
}

}  // namespace
