// The KT protocol against a scripted centre on the simulated DSP: each flow
// and each repeat and error path as the records the port's channel gets at
// their SMS ticks and the report the call server gets at the end; the
// parameter lookup; and, for protocol 2 and KT, a start that cannot be made.
#include "trunk/sms_kt.h"

#include <chrono>
#include <thread>

#include "trunk/sms_delivery.h"
#include "trunk/sms_p2.h"
#include "trunk/sms_p2kt_test_rig.h"

namespace {

using namespace smsrig;

constexpr int kPort = 2;

// The centre's messages: byte 0 type | sequence << 4 | more << 7, byte 1 the
// length of the parameters [type][length][value].
Bytes Cam(int p) { return {0x00, 0x03, 0x02, 0x01, static_cast<std::uint8_t>(p)}; }
// A release carries its outcome in parameter 14 (0x0E): 1 is success, and the cases below send 0
// for a failure.
Bytes Rel(int p) { return {0x08, 0x03, 0x0E, 0x01, static_cast<std::uint8_t>(p)}; }
Bytes Msg(int seq, bool more, const std::string& text) {
  // Sequence 5 without a further part gives 0x52, sequence 1 with one gives 0x92. The sequence
  // must stay within 0 to 7, or it would spill into bit 7 and announce another part.
  Bytes b = {static_cast<std::uint8_t>(0x02 | seq << 4 | (more ? 0x80 : 0)), 0};
  const std::string stamp = "202612251030";  // bytes 4.. are the MMDDhhmm
  b.push_back(0x01);
  b.push_back(static_cast<std::uint8_t>(stamp.size()));
  b.insert(b.end(), stamp.begin(), stamp.end());
  // Parameter 4 is complete here, but parameter 5 gets only its type and length; the text that
  // follows supplies its value.
  b.insert(b.end(), {0x04, 0x02, '3', '4', 0x05, static_cast<std::uint8_t>(text.size())});
  b.insert(b.end(), text.begin(), text.end());
  // The length can be filled in only now, as it counts everything after the two header bytes: for
  // "hello" that is 14 + 4 + 2 + 5 = 25.
  b[1] = static_cast<std::uint8_t>(b.size() - 2);
  return b;
}
const Bytes kBadTime = FromHex("52 0D 01 0B 32 30 32 36 31 32 32 35 31 30 33");  // 11 bytes, not 12
const Bytes kRepeat = FromHex("06 03 0D 01 31");
// Type 3 is none of the message types the header lists, while the length and the parameter are
// well formed, so the type alone is at fault.
const Bytes kUndefined = FromHex("03 03 05 01 41");
const Bytes kTooShort = FromHex("02 01 00");

// Every tone burst and the message go after templates 32 and 27; the end's
// teardown is templates 32, 33, 34.
void Sent(std::vector<Rec>& v, int at, const std::string& what) {
  // All three records share one tick, but their order still counts, because the tests compare
  // whole record lists element by element.
  v.push_back({at, "T32"});
  v.push_back({at, "T27"});
  v.push_back({at, what});
}
void End(std::vector<Rec>& v, int at) {
  for (const char* t : {"T32", "T33", "T34"}) v.push_back({at, t});
}
std::string AckC(int value) {
  char b[80];
  // The first byte is the record's own size, 0x12 for 18 bytes. The reason is the value of
  // parameter 3, so a changed reason alters one byte and leaves the size alone.
  std::snprintf(b, sizeof b, "12 00 00 02 3B 80 00 00 11 03 01 %02X 11 04 31 31 30 31", value);
  return b;
}
std::string AckF(int seq) {
  char b[64];
  // The sequence number goes back as an ASCII digit: sequence 5 is expected as 0x35.
  std::snprintf(b, sizeof b, "0C 00 00 02 3B 80 00 00 11 0D 01 %02X", 0x30 + seq);
  return b;
}
// The centre's CAS tone at 30 and the end of the acknowledge tone at 60.
void Opening(std::vector<Rec>& v) {
  // The tone is due at 31, not 30, because the receiver only arms a timer and the sender runs on
  // the next tick. Templates 0 and 28 follow in the very tick in which the tone ends.
  v.push_back({31, "TONE"});
  v.push_back({60, "T0"});
  v.push_back({60, "T28"});
}
std::vector<In> WithOpening(std::vector<In> script) {
  // These events are appended behind later ones, so the order of a script's list is not its order
  // in time; the tick in each event decides.
  script.push_back(Cas(30));
  script.push_back(ToneDone(60));
  return script;
}

std::vector<Rec> After0(const std::vector<Rec>& r) {
  std::vector<Rec> out;
  for (const Rec& x : r)
    if (x.at > 0) out.push_back(x);
  return out;
}

class SmsKt : public Rig {
 protected:
  // Each call resets the rig first, so cases run in a loop do not inherit a state. The checks are
  // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
  std::vector<Rec> Receive(const std::vector<In>& script) {
    Reset();
    EXPECT_EQ(SMS_startRcvByCid(kPort, 1, "01549"), 0);
    EXPECT_EQ(smsStatus[kPort].load(), SMS_ST_ANSWERED);
    return Run(kPort, script);
  }
  // Brings a sending call up to the point where the centre asks for the message: dialling done at
  // 110, CAS tone at 150, acknowledge tone done at 160, CAM 3 at 200. A case's own events should
  // therefore lie after 200.
  std::vector<Rec> Send(std::vector<In> script) {
    Reset();
    SMS_sendMsg(kPort, 3, "5", "", "", "hi");
    EXPECT_EQ(smsStatus[kPort].load(), SMS_ST_DIALLING);
    script.push_back(ToneDone(110));
    script.push_back(Cas(150));
    script.push_back(ToneDone(160));
    script.push_back(Data(200, Cam(3)));
    return Run(kPort, script);
  }
};

TEST_F(SmsKt, StartAnswersAndWaitsFiveSecondsForTheCasTone) {
  Reset();
  ASSERT_EQ(SMS_startRcvByCid(kPort, 1, "01549"), 0);
  const auto start = Take(kPort);
  // Without this check the iterator two before the end could lie ahead of the beginning. Only the
  // last two records are compared; what answering the line sends before them is left open.
  ASSERT_GE(start.size(), 2u);
  EXPECT_THAT(std::vector<std::string>(start.end() - 2, start.end()), ::testing::ElementsAre("T3", "T28"));
  const SmsTimer t = smsTimerRunning(kPort);
  EXPECT_EQ(t.ticks, 500);
  EXPECT_EQ(t.reason, SMS_KT_NO_REPLY);
  // With SMS_done as the callback, the expiry ends the call directly with cause 96, with no
  // release sent to the centre first.
  EXPECT_EQ(t.callback, &SMS_done);
}

// The centre's CAS tone over the whole road: the DSP's tone report (tone
// 0x71) through the DSP event handler, the SMS queue and _smsEvtThread to
// the receiver, which answers with the acknowledge tone on the next tick.
TEST_F(SmsKt, CasToneFromTheDspThroughTheEventThread) {
  Reset();
  ASSERT_EQ(smsEvtThreadStart(), 0);
  ASSERT_TRUE(smsEvtWaitReady(2000));
  ASSERT_EQ(SMS_startRcvByCid(kPort, 1, "01549"), 0);
  // Empties the channel of the start's records, so that the checks below see only what the CAS
  // tone causes.
  Take(kPort);
  EXPECT_EQ(dsp().Control("detect 2 71"), "ok\n");
  // The event passes through a real thread, so the test polls for the new state, for at most 400
  // times 5 ms, about 2 seconds.
  for (int i = 0; i < 400 && smsStatus[kPort].load() != SMS_ST_CAS_ACK; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The event thread is stopped before the checks and the manual tick, so that it cannot act on
  // the port while the test looks at it.
  smsEvtShutdown();
  EXPECT_EQ(smsStatus[kPort].load(), SMS_ST_CAS_ACK);
  EXPECT_TRUE(Take(kPort).empty()) << "nothing before the next tick";
  smsTimerTick();
  EXPECT_THAT(Take(kPort), ::testing::ElementsAre("TONE"));
  const SmsTimer t = smsTimerRunning(kPort);
  EXPECT_EQ(t.ticks, 300);
  EXPECT_EQ(t.reason, SMS_KT_TONE_TIMEOUT);
}

TEST_F(SmsKt, Reception) {
  struct Case {
    const char* what;
    std::vector<In> script;
    // A lambda without captures converts to this plain function pointer, so each case can build
    // its expected records step by step beside its script.
    std::vector<Rec> (*want)();
    int status;
    int endAt;
    std::string text;
    // The length of the ACK-C tone in ticks. With 23 a tone begun at 101 stops at 124; the second
    // case sets 50 and expects the stop at 151.
    std::uint8_t ackC = 23;
  } cases[] = {
      {"CAS, CAM 1, a message with sequence 5: ACK-C 1, ACK-F 0x35, the end 1.6 s after its stop",
       WithOpening({Data(100, Cam(1)), Data(200, Msg(5, false, "hello"))}),
       [] {
         // Each answer leaves one tick after its message. The ACK-F tone of 201 is stopped 18
         // ticks later at 219, and the end follows 160 ticks after that, at 379.
         std::vector<Rec> v;
         Opening(v);
         v.push_back({100, "CIDOFF"});
         Sent(v, 101, AckC(1));
         v.push_back({124, "T22"});
         Sent(v, 201, AckF(5));
         v.push_back({219, "T22"});
         End(v, 379);
         return v;
       },
       0, 379, "hello"},
      {"CAM 6 gives ACK-C 3; the ACK-C tone lasts SMSACKC_STOP",
       WithOpening({Data(100, Cam(6)), Data(200, Msg(0, false, "x"))}),
       [] {
         std::vector<Rec> v;
         Opening(v);
         v.push_back({100, "CIDOFF"});
         Sent(v, 101, AckC(3));
         v.push_back({151, "T22"});
         Sent(v, 201, AckF(0));
         v.push_back({219, "T22"});
         End(v, 379);
         return v;
       },
       0, 379, "x", 50},
      {"an undefined CAM parameter: ACK-C 6, then cause 82 5 s after the stop",
       WithOpening({Data(100, Cam(9))}),
       [] {
         // The end counts from the stop of the tone and not from its start: 124 + 500 = 624.
         std::vector<Rec> v;
         Opening(v);
         v.push_back({100, "CIDOFF"});
         Sent(v, 101, AckC(6));
         v.push_back({124, "T22"});
         End(v, 624);
         return v;
       },
       SMS_KT_BAD_STATE, 624, ""},
      {"a message in two parts, the second within 300 ms: one text, ACK-F of the last sequence",
       WithOpening({Data(100, Cam(1)), Data(200, Msg(1, true, "hello ")), Data(220, Msg(2, false, "world"))}),
       [] {
         // The first part gets no answer of its own; it only opens a wait of 30 ticks, up to 230.
         // The second part arrives at 220, and its ACK-F at 221 covers both.
         std::vector<Rec> v;
         Opening(v);
         v.push_back({100, "CIDOFF"});
         Sent(v, 101, AckC(1));
         v.push_back({124, "T22"});
         Sent(v, 221, AckF(2));
         v.push_back({239, "T22"});
         End(v, 399);
         return v;
       },
       0, 399, "hello world"},
      {"a further part announced but not sent: cause 96 after 300 ms",
       WithOpening({Data(100, Cam(1)), Data(200, Msg(1, true, "hello"))}),
       [] {
         // The wait for the second part runs out at 200 + 30 = 230. The part already received is
         // neither acknowledged nor reported: the text in the report is empty.
         std::vector<Rec> v;
         Opening(v);
         v.push_back({100, "CIDOFF"});
         Sent(v, 101, AckC(1));
         v.push_back({124, "T22"});
         End(v, 230);
         return v;
       },
       SMS_KT_NO_REPLY, 230, ""},
      {"an unreadable date: ACK-C 6 and the reader's cause",
       WithOpening({Data(100, Cam(1)), Data(200, kBadTime)}),
       [] {
         // The message gets ACK-C 6 where a readable one would get ACK-F, and the end then waits
         // 500 ticks from the stop at 224.
         std::vector<Rec> v;
         Opening(v);
         v.push_back({100, "CIDOFF"});
         Sent(v, 101, AckC(1));
         v.push_back({124, "T22"});
         Sent(v, 201, AckC(6));
         v.push_back({224, "T22"});
         End(v, 724);
         return v;
       },
       0x85, 724, ""},
      {"four reception errors: ACK-C three times, then the end 200 ms later",
       WithOpening({Data(100, Cam(1), 1), Data(150, Cam(1), 1), Data(200, Cam(1), 1), Data(250, Cam(1), 1)}),
       [] {
         // No CIDOFF is expected, although the data is a valid CAM: a message with an error status
         // is not interpreted. The fourth error at 250 gets no tone, just the end 20 ticks later
         // at 270.
         std::vector<Rec> v;
         Opening(v);
         for (int at : {100, 150, 200}) {
           Sent(v, at + 1, AckC(6));
           v.push_back({at + 24, "T22"});
         }
         End(v, 270);
         return v;
       },
       SMS_KT_RX_ERROR, 270, ""},
      {"four undefined types: ACK-C three times, then the end",
       WithOpening({Data(100, kUndefined), Data(150, kUndefined), Data(200, kUndefined), Data(250, kUndefined)}),
       [] {
         // The timing equals that of the reception errors; only the reported cause differs, 3
         // instead of 1.
         std::vector<Rec> v;
         Opening(v);
         for (int at : {100, 150, 200}) {
           Sent(v, at + 1, AckC(6));
           v.push_back({at + 24, "T22"});
         }
         End(v, 270);
         return v;
       },
       SMS_KT_UNDEFINED, 270, ""},
      {"a repeat request with nothing sent: ACK-C 6, cause 82",
       WithOpening({Data(100, kRepeat)}),
       [] {
         std::vector<Rec> v;
         Opening(v);
         Sent(v, 101, AckC(6));
         v.push_back({124, "T22"});
         End(v, 624);
         return v;
       },
       SMS_KT_BAD_STATE, 624, ""},
      {"a release without success", WithOpening({Data(100, Cam(1)), Data(200, Rel(0))}),
       [] {
         // The release is not answered with a tone; the end comes 10 ticks after it, at 210.
         std::vector<Rec> v;
         Opening(v);
         v.push_back({100, "CIDOFF"});
         Sent(v, 101, AckC(1));
         v.push_back({124, "T22"});
         End(v, 210);
         return v;
       },
       SMS_KT_REL_FAIL, 210, ""},
      {"a release right after the answer, before the CAS tone: cause 86", {Data(50, Rel(1))},
       [] {
         std::vector<Rec> v;
         End(v, 60);
         return v;
       },
       SMS_KT_REL_NO_DATA, 60, ""},
      {"no CAS tone: cause 96 after 5 s; a message of 3 bytes changes nothing", {Data(100, kTooShort)},
       [] {
         // The end stays at 500, counted from the start. Had the short message restarted the wait,
         // it would come at 600.
         std::vector<Rec> v;
         End(v, 500);
         return v;
       },
       SMS_KT_NO_REPLY, 500, ""},
      {"the acknowledge tone does not end: cause 83 after 3 s", {Cas(30)},
       [] {
         // The wait runs from the tone at 31, not from the CAS tone at 30, so the end falls at 31
         // + 300 = 331.
         std::vector<Rec> v;
         v.push_back({31, "TONE"});
         End(v, 331);
         return v;
       },
       SMS_KT_TONE_TIMEOUT, 331, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set for every case, so that the 50 of the second case does not carry over into the third.
    g_ucSmsAckCStop = c.ackC;
    const auto recs = After0(Receive(c.script));
    EXPECT_EQ(recs, c.want());
    ExpectEnd(0xB9, c.status, c.endAt, c.text.c_str());
  }
}

// Ten parts fill a message; the eleventh is refused with ACK-C and 0xD0.
TEST_F(SmsKt, EleventhPartRefused) {
  std::vector<In> script = WithOpening({Data(100, Cam(1))});
  // The parts arrive 10 ticks apart, well inside the 30 ticks allowed between parts, so no wait
  // runs out. The mask keeps the number within its three bits: parts nine to eleven carry 0, 1 and
  // 2 again.
  for (int i = 0; i < 11; ++i) script.push_back(Data(200 + 10 * i, Msg(i & 7, true, "p")));
  const auto recs = After0(Receive(script));
  std::vector<Rec> want;
  Opening(want);
  want.push_back({100, "CIDOFF"});
  Sent(want, 101, AckC(1));
  want.push_back({124, "T22"});
  // The eleventh part arrives at 300, so this is the first tone since the CAM was answered. The
  // ten stored parts are not delivered either: the report has no text.
  Sent(want, 301, AckC(6));
  want.push_back({324, "T22"});
  End(want, 824);
  EXPECT_EQ(recs, want);
  ExpectEnd(0xB9, SMS_KT_NO_PART, 824, "");
}

TEST_F(SmsKt, Sending) {
  // The message "hi" to 5: the peer, the second number, the text with a
  // blank that makes the record even.
  const std::string msg = "14 00 00 02 3B 80 00 00 13 0C 01 35 04 01 35 05 03 68 69 20";
  struct Case {
    const char* what;
    std::vector<In> script;
    // What the channel gets between the first copy of the message and the teardown; only the
    // repeat request adds anything.
    std::vector<Rec> tail;
    int status;
  } cases[] = {
      {"CAM 3, the message 50 ms later, the centre's release with success", {Data(250, Rel(1))}, {}, 0},
      {"a release without success", {Data(250, Rel(0))}, {}, SMS_KT_REL_FAIL},
      {"a repeat request: the message again", {Data(250, kRepeat), Data(300, Rel(1))}, {{251, "T32"}, {251, "T27"},
                                                                                         {251, msg}}, 0},
      {"no release: cause 97 after 5 s", {}, {}, SMS_KT_DONE},
  };
  // A release ends the call 10 ticks after it arrives, so 250 gives 260 and 300 gives 310. Without
  // one, the 500 ticks run from the message: 205 + 500 = 705.
  const int endAt[] = {260, 260, 310, 705};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const auto recs = After0(Send(c.script));
    std::vector<Rec> want = {{100, "TONE"}, {110, "T3"}, {110, "T28"}, {151, "TONE"},
                             {160, "T0"},   {160, "T28"}, {200, "CIDOFF"}};
    Sent(want, 205, msg);
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    End(want, endAt[i]);
    EXPECT_EQ(recs, want);
    ExpectEnd(0xBA, c.status, endAt[i]);
  }
}

// A centre that never answers the dialling: protocol 2 and KT end the
// call with protocol 1's release and cause 99 (KT once its acknowledge tone
// has ended).
TEST_F(SmsKt, SilentCentreAfterTheDiallingReleasedAsInProtocol1) {
  struct Case {
    int protocol;
    std::vector<In> script;
    std::vector<Rec> want;
  } cases[] = {
      {2, {ToneDone(110)}, {{100, "TONE"}, {110, "T29"}, {110, "T1"}, {910, "T32"}, {910, "T25"}, {910, "T6"}}},
      {3,
       {ToneDone(110), Cas(150), ToneDone(160)},
       {{100, "TONE"}, {110, "T3"}, {110, "T28"}, {151, "TONE"}, {160, "T0"}, {160, "T28"}, {960, "T32"},
        {960, "T25"}, {960, "T6"}}},
  };
  // Not const, because End appends the teardown to the case's own list.
  for (Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    Reset();
    SMS_sendMsg(kPort, static_cast<std::uint8_t>(c.protocol), "5", "", "", "hi");
    // Must be read before End is called, while the last record is still the release. The silence
    // lasts 800 ticks from the last tone's end, 110 or 160, giving a release at 910 or 960 and the
    // end 30 ticks later.
    const int endAt = c.want.back().at + 30;
    End(c.want, endAt);
    EXPECT_EQ(After0(Run(kPort, c.script)), c.want);
    ExpectEnd(0xBA, 99, endAt);
  }
}

// The senders no step calls: their templates and their log lines.
TEST_F(SmsKt, SendersNoStepCalls) {
  struct Case {
    const char* what;
    // Senders that take a further argument are wrapped in lambdas to fit this type.
    int (*send)(int);
    std::vector<std::string> records;
    const char* log;
  } cases[] = {
      {"CAM", sndSmsCAM_KT, {"T34"}, "[SMS] sndSmsCAM: Port 2 OK(0)\n"},
      {"SDM", sndSmsSDM_KT, {"T33"}, "[SMS] sndSmsSDM_KT: Port 2 OK(0)\n"},
      {"EDM", sndSmsEDM_KT, {"T33"}, "[SMS] sndSmsEDM_KT: Port 2 OK(0)\n"},
      {"ESM", sndSmsESM_KT, {"T33"}, "[SMS] sndSmsESM: Port 2 OK(0)\n"},
      {"RM", sndSmsRM_KT, {"T33"}, "[SMS] sndSmsRM: Port 2 OK(0)\n"},
      {"FSM", sndSmsFSM_KT, {"T33"}, "[SMS] sndSmsFSM: Port 2 OK(0)\n"},
      {"DCM", sndSmsDCM_KT, {"T33"}, "[SMS] sndSmsDCM_KT: Port 2 OK(0)\n"},
      {"CAS detect, first set-up", [](int p) { return smsStartCasDetect_KT(p, 0); }, {"T37", "T39", "T43", "T42", "T40"},
       "[BT_CID] port 2, CAS detect scheme started\n"},
      {"CAS detect again", [](int p) { return smsStartCasDetect_KT(p, 1); }, {"T39", "T43", "T42"},
       "[BT_CID] port 2, CAS detect scheme started\n"},
      {"protocol 2 INFO_STA", [](int p) { return sndSmsInfoSta_P2(p); }, {"T33", "T26", "T11"},
       "[SMS_Tx] sndSmsInfoSta_P2 : Port 2 OK(0)\n"},
  };
  Reset();
  // No call is started in this test, so the channel that takes the records has to be created by
  // hand.
  ASSERT_EQ(Vapi_Create_Channel(kPort), 0);
  // The senders' log lines are printed only when the module's trace level is not above the line's
  // level.
  UT_TraceLevels[UT_MOD_APP] = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Take(kPort);
    gwtest::TakeConsole();
    EXPECT_EQ(c.send(kPort), 0);
    EXPECT_EQ(Take(kPort), c.records);
    // A substring is enough, since each log line begins with a time stamp that differs from run to
    // run.
    EXPECT_THAT(gwtest::TakeConsole(), ::testing::HasSubstr(c.log));
    EXPECT_EQ(smsTimerRunning(kPort).flag, 0) << "no timer";
  }
}

TEST(SmsKtParam, FirstValueOfTheType) {
  struct Case {
    const char* what;
    Bytes msg;
    std::uint8_t type;
    // 0xFF stands for nothing found. The two cases with a length too large must give it as well,
    // which shows that neither length byte is followed beyond the data.
    std::uint8_t want;
  } cases[] = {
      {"the CAM parameter", Cam(3), 2, 3},
      {"behind another parameter", FromHex("08 06 0D 01 31 0E 01 01"), 14, 1},
      {"the first of two", FromHex("08 06 0E 01 07 0E 01 01"), 14, 7},
      {"absent", Cam(3), 14, 0xFF},
      {"byte 1 below 3", FromHex("00 02 02 01 01"), 2, 0xFF},
      {"a length past the message", FromHex("00 03 02 05 01"), 2, 0xFF},
      {"a message length past the bytes received", FromHex("00 09 02 01"), 2, 0xFF},
  };
  for (const Case& c : cases) EXPECT_EQ(smsFindParam_KT(c.msg.data(), c.msg.size(), c.type), c.want) << c.what;
}

// A start that cannot answer the line, or finds the port's timer busy, ends
// the call: the report with cause 81, the slot freed, the line released on
// the main tick, the loop-lost event.
TEST_F(SmsKt, FailedStartEndsTheCall) {
  struct Case {
    const char* what;
    const char* centre;
    bool dspDown;
  } cases[] = {
      {"protocol 2, timer busy", "900716801", false},
      {"KT, timer busy", "01549", false},
      {"protocol 2, the line cannot be answered", "900716801", true},
      {"KT, the line cannot be answered", "01549", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    // Two ways to make the start fail: with the DSP closed the line cannot be answered, and with a
    // timer already running the port's only SMS timer is taken.
    if (c.dspDown) {
      VAPI_Close();
    } else {
      ASSERT_EQ(smsTimerStart("sms", kPort, 1000, 0, 0, SMS_done), 0);
    }
    const int cursor = smsAllocMsg();
    smsFreeMsg(cursor);
    SMS_startRcvByCid(kPort, 1, c.centre);
    TakeReports(0);
    ExpectEnd(0xB9, 81, 0, "");
    EXPECT_EQ(smsStatus[kPort].load(), 0);
    EXPECT_EQ(smsPortSlot(kPort), nullptr);
    EXPECT_EQ(g_smsMsgStore[cursor].occupied, 0) << "the slot is free again";
    // This holds in the busy cases too: the end of the call also clears the timer that stood in
    // the way of the start.
    EXPECT_EQ(smsTimerRunning(kPort).flag, 0);
    // The main tick takes the line off hook and releases it again.
    PSTN_RunLineActions();
    EXPECT_NE(pxHandset[kPort].oLineState, TALK_OUTGOING_STATE);
    EXPECT_EQ(PSTN_PendingLineActions(kPort), 0);
    // Later cases and tests need the DSP again. Its start-up output is captured and dropped to
    // keep the test log short.
    if (c.dspDown) {
      testing::internal::CaptureStdout();
      Vapi_Init_Dev();
      testing::internal::GetCapturedStdout();
    }
  }
}

}  // namespace

// The acknowledge tone forgets the port's dialling, so that its end (a
// tone-complete event) dials nothing left from an earlier call.
TEST_F(SmsKt, AcknowledgeToneForgetsLeftoverDigits) {
  Reset();
  ASSERT_EQ(Vapi_Create_Channel(kPort), 0);
  ASSERT_GE(SMSDTMFGen(kPort, 3, "01549", nullptr, nullptr, "x"), 0);
  ASSERT_EQ(smsDialCount(kPort), 5);
  // Dialling leaves a timer running; it has to go first, or the acknowledge tone would find the
  // port's timer busy.
  smsTimerStop("sms", kPort);
  sndSmsAck_KT(kPort);
  EXPECT_EQ(smsDialCount(kPort), 0);
  EXPECT_EQ(smsDialIndex(kPort), 0);
  smsTimerStop("sms", kPort);
  // No call end runs here, so the slot is released by hand. The exchange takes the index and marks
  // the port as having none in one step.
  smsFreeMsg(smsCurMsgId[kPort].exchange(-1));
  smsClearPortState(kPort);
}
