// Protocol 1 against a scripted centre on stepped SMS ticks: one table of
// centre input with the data-link records the gateway sends (and the tick
// each goes out on) and the cause the call ends with, for both directions,
// the repeat and the error paths; the six senders byte for byte with their
// timers; the part slots of a concatenated message; a timer that outlived
// its call.
#include "trunk/sms_p1.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/console_channels.h"
#include "trunk/sms_dsp.h"
#include "trunk/sms_events.h"
#include "vapi/gtl_msg.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
// The log expectations further down spell this port out as "Port 2", so the two change together.
constexpr int kPort = 2;

// Tokens are split on whitespace, so an empty string gives no bytes. A token that is not hex makes
// std::stoul throw and fails the test.
Bytes Hex(const std::string& s) {
  Bytes b;
  std::istringstream in(s);
  std::string tok;
  while (in >> tok) b.push_back(static_cast<std::uint8_t>(std::stoul(tok, nullptr, 16)));
  return b;
}

std::string HexOf(const Bytes& b) {
  std::string s;
  // Room for a space, two digits and the terminating zero: the first byte is printed without the
  // space, the rest with it.
  char t[4];
  for (std::uint8_t v : b) {
    std::snprintf(t, sizeof t, s.empty() ? "%02X" : " %02X", v);
    s += t;
  }
  return s;
}

// What the senders handed to the DSP library, with the tick it went on.
struct Sent {
  int tick;
  std::uint32_t id;
  std::uint16_t size;
  // A copy of body_length bytes, so the record can be compared after the sender has returned.
  Bytes body;
};
// Guards g_sent and g_tick between Record, Reset and Run.
std::mutex g_lock;
std::vector<Sent> g_sent;
// Stays 0 until Run steps it, so a record sent before Run is logged at tick 0, as in "0 EST".
int g_tick = 0;

// Stands in for the pass-through call to the DSP. It returns 0, so the senders see success and go
// on to arm their timer.
int Record(std::uint32_t id, std::uint8_t, GtlMessage* m) {
  std::lock_guard lk(g_lock);
  g_sent.push_back({g_tick, id, m->buffer_size, Bytes(m->body, m->body + m->body_length)});
  return 0;
}

// A data-link record as the centre script reads it: its type name and,
// for the ones that carry it, the cause.
std::string Name(const Bytes& b) {
  // Bytes 4 and 5 are the function code 0x8801, low byte first. Templates 32 and 25 carry other
  // codes and give an empty name, which keeps them out of Run's output.
  if (b.size() < 10 || b[4] != 0x01 || b[5] != 0x88) return "";
  char t[24];
  // The cause sits at byte 10 in an error record but at byte 11 in a NACK, after a zero byte. One
  // byte is shown, so an error cause of 0x1FF would read ERR(FF).
  switch (b[9]) {
    case 0x91: return "DATA";
    case 0x92: std::snprintf(t, sizeof t, "ERR(%02X)", b[10]); return t;
    case 0x93: return "EST";
    case 0x94: return "REL";
    case 0x95: return "ACK";
    case 0x96: std::snprintf(t, sizeof t, "NACK(%02X)", b[11]); return t;
    default: std::snprintf(t, sizeof t, "?%02X", b[9]); return t;
  }
}

// The left operand is taken by value and extended, so the caller's vectors stay as they were.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// [type][length][content].
Bytes Dll(std::uint8_t type, const Bytes& content = {}) {
  // The length is one byte, so content must stay within 255 bytes. With no content the message is
  // two bytes: Dll(0x13) gives 13 00.
  Bytes m{type, static_cast<std::uint8_t>(content.size())};
  m.insert(m.end(), content.begin(), content.end());
  return m;
}

// An SMS-DELIVER from 1234 with a 7-bit "hello" (or the DCS given).
Bytes Deliver(std::uint8_t dcs = 0x00) {
  // 20 bytes in all: six ahead of the DCS, then the DCS, then 13. The sender's digits are swapped
  // within each byte (21 43 is 1234), and 05 counts septets.
  return Hex("04 04 91 21 43 00") + Bytes{dcs} + Hex("62 21 72 01 03 00 00 05 E8 32 9B FD 06");
}

// One piece of centre input: at tick `at`, an event of that status and bytes.
struct In {
  int at;
  Bytes data;
  // The scripts show 0 and 3 taken as good reception, and 1, 2, 7 and -1 as reception errors.
  std::int16_t status = 0;
};

// Calls smsDispatch directly on the test's thread, with no queue between, so the receiver's
// reaction is complete when Post returns.
void Post(const In& in) {
  SmsEvtMsg m{};
  m.type = SMS_EVT_CID_DETECTED;
  m.port = kPort;
  m.status = in.status;
  m.length = static_cast<std::uint16_t>(in.data.size());
  // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (!in.data.empty()) std::memcpy(m.data, in.data.data(), in.data.size());
  smsDispatch(m, static_cast<long>(8 + in.data.size()));
}

class SmsP1 : public ::testing::Test {
 protected:
  void SetUp() override {
    // The seam returns a reference to the function pointer: the current one is kept for TearDown
    // before Record replaces it.
    saved_ = smsPassThruSeam();
    smsPassThruSeam() = Record;
    Reset();
  }
  void TearDown() override {
    // Timers are stopped while Record is still installed; the previous function comes back only
    // after that.
    Reset();
    smsPassThruSeam() = saved_;
  }
  // Also run between the cases of a table, because a finished case leaves its last timer armed and
  // its slot filled.
  static void Reset() {
    for (int p = 0; p < PSTN_MAX_PORTS; ++p) {
      smsTimerStop("sms", p);
      smsClearPortState(p);
      smsCurMsgId[p] = -1;
    }
    std::memset(g_smsMsgStore, 0, sizeof g_smsMsgStore);
    std::lock_guard lk(g_lock);
    g_sent.clear();
    g_tick = 0;
  }
  // The port in a call of this direction and status on slot 0.
  static void Call(std::uint8_t direction, std::uint8_t status) {
    // Slot 0 is the call's message; smsCurMsgId below ties the port to it. A received call starts
    // with no text.
    SmsMsgSlot& s = g_smsMsgStore[0];
    s.occupied = 1;
    s.direction = direction;
    s.port = kPort;
    if (direction == SMS_DIR_SEND) {
      std::strcpy(s.peer, "12345");
      s.peerLen = 5;
      std::strcpy(s.text, "hello");
      s.textLen = s.rlen = 5;
      s.dcs = 0xF4;
    }
    smsCurMsgId[kPort] = 0;
    // Makes smsDispatch hand the port's events to the protocol 1 receiver.
    smsSelectProtocol(kPort, 1);
    smsStatus[kPort] = status;
  }
  // Runs the script on stepped ticks: the data-link records sent as
  // "TICK NAME" and the end as "TICK done CAUSE"; stops at the end or after
  // limit ticks.
  static std::vector<std::string> Run(const std::vector<In>& script, int limit = 2000) {
    std::vector<std::string> out;
    // next is the first input not yet posted, seen the first record not yet reported. Inputs are
    // matched on the exact tick, so a script must be in rising order: one whose tick has passed
    // would hold back all after it.
    std::size_t next = 0, seen = 0;
    auto collect = [&] {
      std::lock_guard lk(g_lock);
      for (; seen < g_sent.size(); ++seen)
        if (const std::string n = Name(g_sent[seen].body); !n.empty())
          out.push_back(std::to_string(g_sent[seen].tick) + " " + n);
    };
    // A timer of n ticks armed by an input at tick t fires at t + n. Data at 5 arms the 10-tick
    // reply, which reaches its last tick in the pass t = 14, and the record is logged as 15.
    for (int t = 0; t <= limit; ++t) {
      while (next < script.size() && script[next].at == t) Post(script[next++]);
      // Picks up what was sent before Run, or by Post itself, ahead of the return below.
      collect();
      const SmsTimer e = smsTimerRunning(kPort);
      {
        // Set before the timer step, so a record sent from a timer callback carries the number of
        // the tick that fired it.
        std::lock_guard lk(g_lock);
        g_tick = t + 1;
      }
      // The end is read from the timer one tick before it fires, and SMS_done itself is not run.
      // An EST at 0 arms 500 ticks, one is left in the pass t = 499, and the output is "500 done
      // 96".
      if (e.flag && e.ticks <= 1 && e.callback == SMS_done) {
        out.push_back(std::to_string(t + 1) + " done " + std::to_string(e.reason));
        return out;
      }
      smsTimerTick();
      collect();
    }
    // Reached when no end came within the limit; the output then has no "done" entry.
    return out;
  }
  SmsPassThruFn saved_ = nullptr;
};

TEST_F(SmsP1, CentreScriptsRecordsTicksAndCause) {
  using V = std::vector<std::string>;
  // 0x91 is the last or only part and 0x11 announces more. With silence after the ACK the first
  // ends with cause 97, the second with 96.
  const Bytes data = Dll(0x91, Deliver()), more = Dll(0x11, Deliver());
  // The centre's types are given here without bit 7, and the receiver takes 0x14 as a release just
  // as it does 0x94. 0x19 matches no defined type.
  const Bytes est = Dll(0x13), rel = Dll(0x14), ack = Dll(0x15), bad = Dll(0x19);
  struct Case {
    const char* what;
    std::uint8_t direction, status;
    std::vector<In> script;
    // Each tick is the input's tick plus a timer. For three reception errors, inputs at 5 and 40
    // give ERR 30 ticks later, at 35 and 70. The third, at 80, gives REL at 110, and the end
    // follows 30 ticks on, at 140. Undefined types wait 20 ticks, and only the fourth one
    // releases.
    V want;
  };
  // Reception starts with the EST that the answer's T10 sends (here at tick
  // 0); sending with the centre silent for 800 ticks after the dialling.
  const Case cases[] = {
      {"one part, released by the centre", SMS_DIR_RECEIVED, 2, {{5, data}, {40, rel}},
       V{"0 EST", "15 ACK", "41 done 0"}},
      {"released right after EST", SMS_DIR_RECEIVED, 2, {{5, rel}}, V{"0 EST", "6 done 86"}},
      {"silence after EST", SMS_DIR_RECEIVED, 2, {}, V{"0 EST", "500 done 96"}},
      {"no release after the last acknowledgement", SMS_DIR_RECEIVED, 2, {{5, data}},
       V{"0 EST", "15 ACK", "515 done 97"}},
      {"more announced, then silence", SMS_DIR_RECEIVED, 2, {{5, more}}, V{"0 EST", "15 ACK", "515 done 96"}},
      {"three reception errors", SMS_DIR_RECEIVED, 2, {{5, data, 1}, {40, data, 7}, {80, data, -1}},
       V{"0 EST", "35 ERR(01)", "70 ERR(01)", "110 REL", "140 done 1"}},
      {"status 3 is good data", SMS_DIR_RECEIVED, 2, {{5, data, 3}, {20, rel}}, V{"0 EST", "15 ACK", "21 done 0"}},
      {"undefined types: three errors, then the release", SMS_DIR_RECEIVED, 2,
       {{5, bad}, {30, bad}, {55, bad}, {80, bad}},
       V{"0 EST", "25 ERR(03)", "50 ERR(03)", "75 ERR(03)", "100 REL", "130 done 3"}},
      {"an empty message is of no defined type", SMS_DIR_RECEIVED, 2, {{5, {}}}, V{"0 EST", "25 ERR(03)", "525 REL", "555 done 3"}},
      {"ACK while receiving", SMS_DIR_RECEIVED, 2, {{5, data}, {20, ack}}, V{"0 EST", "15 ACK", "50 REL", "80 done 82"}},
      {"NACK while receiving, cause byte 0", SMS_DIR_RECEIVED, 2, {{5, data}, {20, Dll(0x16, Hex("00 00"))}},
       V{"0 EST", "15 ACK", "50 REL", "80 done 255"}},
      {"an error after EST repeats EST", SMS_DIR_RECEIVED, 2, {{5, Dll(0x12, Hex("00"))}},
       V{"0 EST", "35 EST", "535 done 96"}},
      {"two errors in a row release with the centre's cause", SMS_DIR_RECEIVED, 2,
       {{5, Dll(0x12, Hex("00"))}, {40, Dll(0x12, Hex("44"))}}, V{"0 EST", "35 EST", "70 REL", "100 done 68"}},
      {"an error after the last ACK repeats it, cause cleared", SMS_DIR_RECEIVED, 2,
       {{5, data}, {20, Dll(0x12, Hex("33"))}, {60, rel}}, V{"0 EST", "15 ACK", "50 ACK", "61 done 0"}},
      {"an error after the centre's release repeats the ACK", SMS_DIR_RECEIVED, 7, {{5, Dll(0x12, Hex("33"))}},
       V{"0 EST", "35 ACK", "535 done 98"}},
      {"compressed text refused by NACK", SMS_DIR_RECEIVED, 2, {{5, Dll(0x91, Deliver(0x24))}},
       V{"0 EST", "35 NACK(9F)", "535 done 159"}},
      {"a TPDU length past the bytes received", SMS_DIR_RECEIVED, 2, {{5, Hex("91 30") + Deliver()}},
       V{"0 EST", "35 NACK(FF)", "535 done 255"}},

      {"send: acknowledged and released", SMS_DIR_SEND, 0x81, {{5, est}, {30, ack}},
       V{"15 DATA", "40 REL", "70 done 0"}},
      {"send: the centre's release ends at once", SMS_DIR_SEND, 0x81, {{5, est}, {30, ack}, {45, rel}},
       V{"15 DATA", "40 REL", "46 done 0"}},
      {"send: silence after the dialling", SMS_DIR_SEND, 0x81, {}, V{"800 REL", "830 done 99"}},
      {"send: data not acknowledged", SMS_DIR_SEND, 0x81, {{5, est}}, V{"15 DATA", "445 REL", "475 done 100"}},
      {"send: refused with the centre's cause", SMS_DIR_SEND, 0x81, {{5, est}, {30, Dll(0x16, Hex("00 41"))}},
       V{"15 DATA", "60 REL", "90 done 65"}},
      {"send: an undefined type while dialling", SMS_DIR_SEND, 0x81, {{5, bad}}, V{"605 REL", "635 done 99"}},
      {"send: an error repeats the data", SMS_DIR_SEND, 0x81, {{5, est}, {30, Dll(0x12, Hex("05"))}, {70, ack}},
       V{"15 DATA", "60 DATA", "80 REL", "110 done 0"}},
      {"send: ACK after a reception error is out of turn", SMS_DIR_SEND, 0x81, {{5, est}, {20, data, 2}, {60, ack}},
       V{"15 DATA", "50 ERR(01)", "90 REL", "120 done 82"}},
  };
  // Causes are hex in a record but decimal after "done": NACK(9F) ends as 159. The centre's own
  // cause is the first content byte of an error (44 gives 68) and the second of a NACK (00 41
  // gives 65); a NACK cause of 0 ends as 255.
  for (const Case& c : cases) {
    // The previous case ended with its SMS_done timer still armed; a sender finding the timer busy
    // could not arm its own.
    Reset();
    Call(c.direction, c.status);
    if (c.direction == SMS_DIR_RECEIVED) {
      sndSmsEST_P1(kPort, 0);
    } else {
      // The timer's reason becomes sndSmsRel's cause and then that of SMS_done, so a silent centre
      // gives REL at 800 and "830 done 99".
      smsTimerStart("sms", kPort, 800, 0, SMS_P1_DIAL_TIMEOUT, sndSmsRel);
    }
    EXPECT_EQ(Run(c.script), c.want) << c.what;
  }
}

TEST_F(SmsP1, DataTheRecordCannotCarryIsReleasedNotSent) {
  Call(SMS_DIR_SEND, SMS_ST_DIALLING);
  // 130 escaped characters: 260 septets, past the length byte.
  SmsMsgSlot& s = g_smsMsgStore[0];
  // Each '[' takes an escape septet and a character septet, so 130 of them make 260, over the 255
  // a byte can count.
  std::memset(s.text, '[', 130);
  s.text[130] = 0;
  s.textLen = s.rlen = 130;
  // The EST at 5 brings the data sender at 15. It sends REL in that same tick instead of DATA, and
  // the call ends 30 ticks later with cause 132.
  EXPECT_EQ(Run({{5, Dll(0x13)}}), (std::vector<std::string>{"15 REL", "45 done 132"}));
}

TEST_F(SmsP1, SendersRecordsAndTimers) {
  struct Case {
    const char* what;
    std::function<int()> send;
    const char* record;
    // What the sender must leave armed for the following step: its length, the reason handed on,
    // and the callback.
    int ticks, reason;
    SmsTimerCb next;
  };
  // The arguments show where a cause goes. EST ignores its 5 and arms reason 96; ACK keeps 97 for
  // the timer while its record carries zeros; ERROR writes the cause low byte first, so 0x1FF
  // becomes FF 01.
  const Case cases[] = {
      {"EST", [] { return sndSmsEST_P1(kPort, 5); }, "0A 00 00 02 01 88 00 00 03 93", 500, 96, SMS_done},
      {"ERROR", [] { return sndSmsError(kPort, 3); }, "0C 00 00 02 01 88 00 00 83 92 03 00", 500, 3, sndSmsRel},
      {"ERROR 16-bit", [] { return sndSmsError(kPort, 0x1FF); }, "0C 00 00 02 01 88 00 00 83 92 FF 01", 500, 0x1FF,
       sndSmsRel},
      {"REL", [] { return sndSmsRel(kPort, 99); }, "0A 00 00 02 01 88 00 00 03 94", 30, 99, SMS_done},
      {"ACK", [] { return sndSmsAck_P1(kPort, 97); }, "0C 00 00 02 01 88 00 00 03 95 00 00", 500, 97, SMS_done},
      {"NACK", [] { return sndSmsNack(kPort, 0xD0); }, "0E 00 00 02 01 88 00 00 83 96 00 D0 00 00", 500, 0xD0,
       SMS_done},
      {"NACK patched", [] { return sndSmsNack(kPort, 0x9F); }, "0E 00 00 02 01 88 00 00 83 96 00 9F 00 00", 500,
       0x9F, SMS_done},
      // peer 12345, "hello": an odd 25 bytes, so 0x83 and one pad byte.
      {"DATA", [] { return sndSmsData_P1(kPort, 0); },
       "1A 00 00 02 01 88 00 00 83 91 01 18 05 81 21 43 F5 00 F1 05 E8 32 9B FD 06 00", 430, 100, sndSmsRel},
  };
  const Bytes t32 = Hex("0A 00 00 02 04 88 00 00 06 00");
  const Bytes t25 = Hex(
      "3C 00 00 02 3A 80 00 00 01 08 B6 00 01 01 2C 00 00 B4 02 06 D4 00 01 00 64 00 03 0A 08 52 0A BE 50 00 D4 "
      "00 D4 00 04 0A 61 64 28 00 C8 00 01 01 2C 00 09 08 03 00 00 00 01 2C 00 50");
  for (const Case& c : cases) {
    // Without it the timer armed by the case before would make this sender's timer start return
    // -1.
    Reset();
    Call(SMS_DIR_SEND, SMS_ST_EST_RCVD);
    EXPECT_EQ(c.send(), 0) << c.what;
    // Fatal on a mismatch, because the three entries are indexed below.
    ASSERT_EQ(g_sent.size(), 3u) << c.what;
    // Byte 0 of a message is its own length, so this cuts off any padding behind it.
    auto head = [](const Sent& s) { return Bytes(s.body.begin(), s.body.begin() + s.body[0]); };
    EXPECT_EQ(head(g_sent[0]), t32) << c.what;
    EXPECT_EQ(head(g_sent[1]), t25) << c.what;
    EXPECT_EQ(HexOf(head(g_sent[2])), c.record) << c.what;
    // Sent in whole 32-bit words, the padding zero.
    EXPECT_EQ(g_sent[2].size, (g_sent[2].body[0] + 3) & 0xFC) << c.what;
    // Starts where the record's own length ends, so it covers just what body_length holds beyond
    // that.
    for (std::size_t i = g_sent[2].body[0]; i < g_sent[2].body.size(); ++i) EXPECT_EQ(g_sent[2].body[i], 0) << c.what;
    for (const Sent& s : g_sent) EXPECT_EQ(s.id, static_cast<std::uint32_t>(kPort)) << c.what;
    const SmsTimer t = smsTimerRunning(kPort);
    EXPECT_EQ(t.flag, 1) << c.what;
    EXPECT_EQ(t.ticks, c.ticks) << c.what;
    EXPECT_EQ(t.reason, c.reason) << c.what;
    EXPECT_EQ(t.callback, c.next) << c.what;
  }
  // Reset and Call run for each case, so this sees the status left by the last one. DATA must stay
  // last in the table: it moves the port on from SMS_ST_EST_RCVD.
  EXPECT_EQ(smsStatus[kPort].load(), SMS_ST_DATA_SENT);
}

TEST_F(SmsP1, SenderLogsItsTimerStartAndKeepsABusyTimer) {
  chan_out_init();
  ASSERT_EQ(chan_out_open(0, 0, 65536, 0), 0);
  // The module's trace level is shared by the whole program, so it is saved here and put back once
  // both senders have logged.
  const std::uint8_t level = UT_TraceLevels[UT_MOD_APP].load();
  UT_TraceLevels[UT_MOD_APP].store(1);
  Call(SMS_DIR_RECEIVED, SMS_ST_RCV_LAST);
  EXPECT_EQ(sndSmsAck_P1(kPort, 97), 0);
  // The next step's timer was armed by someone else.
  EXPECT_EQ(sndSmsRel(kPort, 5), -1);
  UT_TraceLevels[UT_MOD_APP].store(level);
  std::string log;
  // Static, to keep 64 KB off the stack.
  static char buf[65536];
  for (int n; (n = chan_out_read(0, buf)) > 0;) log.append(buf, static_cast<std::size_t>(n));
  chan_out_init();
  EXPECT_THAT(log, ::testing::HasSubstr("[SMS_Tx] sndSmsAck_P1: Port 2 OK(0)\n"));
  EXPECT_THAT(log, ::testing::HasSubstr("[SMS_Tx] sndSmsRel: Port 2 Fail(-1)\n"));
  // Still the ACK's timer: 500 ticks and cause 97, not the release's 30 and 5.
  const SmsTimer t = smsTimerRunning(kPort);
  EXPECT_EQ(t.ticks, 500);
  EXPECT_EQ(t.reason, 97);
  // Two senders with three messages each: the two templates and the record. The failed timer start
  // comes after the sending, so it holds nothing back.
  EXPECT_EQ(g_sent.size(), 6u) << "the records still went";
}

TEST_F(SmsP1, ATimerThatOutlivedItsCallSendsNothing) {
  Call(SMS_DIR_RECEIVED, SMS_ST_ANSWERED);
  ASSERT_EQ(smsTimerStart("sms", kPort, 1, 0, SMS_P1_NO_REPLY, sndSmsEST_P1), 0);
  // The port's connection went away: its state is cleared, its timer not.
  SMS_clearPortSession(kPort);
  // The one-tick timer fires here. The sender finds no call, sends nothing and arms nothing, which
  // leaves the port's timer free.
  smsTimerTick();
  EXPECT_TRUE(g_sent.empty());
  EXPECT_EQ(smsTimerRunning(kPort).flag, 0);
  // The unary plus turns each lambda into a plain function pointer; without it the three have
  // different types and cannot share one braced list.
  for (SmsTimerCb s : {+[](int p, int c) { return sndSmsRel(p, c); }, +[](int p, int c) { return sndSmsData_P1(p, c); },
                       +[](int p, int c) { return sndSmsNack(p, c); }})
    EXPECT_EQ(s(kPort, 1), -1);
  EXPECT_TRUE(g_sent.empty());
}

TEST_F(SmsP1, ReceiverWithoutACallAnswers82AndTouchesNothing) {
  // A timer already running shows whether the receiver stops or re-arms it before it notices that
  // there is no call.
  ASSERT_EQ(smsTimerStart("sms", kPort, 50, 0, 1, SMS_done), 0);
  SmsEvtMsg m{};
  m.port = kPort;
  m.length = 2;
  // An EST, a defined type, so the refusal comes from the missing call and not from the message.
  m.data[0] = 0x93;
  EXPECT_EQ(smsRcvEvtData_P1(kPort, &m), SMS_P1_BAD_STATE);
  EXPECT_EQ(smsTimerRunning(kPort).ticks, 50);
  EXPECT_EQ(smsStatus[kPort].load(), 0);
  // A port number outside the range or a null message gets the same answer, and nothing is sent.
  EXPECT_EQ(smsRcvEvtData_P1(8, &m), SMS_P1_BAD_STATE);
  EXPECT_EQ(smsRcvEvtData_P1(-1, &m), SMS_P1_BAD_STATE);
  EXPECT_EQ(smsRcvEvtData_P1(kPort, nullptr), SMS_P1_BAD_STATE);
  EXPECT_TRUE(g_sent.empty());
}

TEST_F(SmsP1, ElevenParts) {
  // The first part's slot already lists ten parts.
  Call(SMS_DIR_RECEIVED, SMS_ST_RCV_MORE);
  // The list is set full by hand, so the next continuation has no place in it although slots are
  // free.
  g_smsMsgStore[0].partCount = SMS_MAX_PARTS;
  Post({0, Dll(0x11, Hex("00 41 42"))});
  // The cause is stored in the first part's slot and the count stays at the limit. No tick has run
  // yet, so the NACK is still only armed, 30 ticks ahead.
  EXPECT_EQ(g_smsMsgStore[0].cause, SMS_P1_NO_PART);
  EXPECT_EQ(g_smsMsgStore[0].partCount, SMS_MAX_PARTS);
  const SmsTimer t = smsTimerRunning(kPort);
  EXPECT_EQ(t.callback, sndSmsNack);
  EXPECT_EQ(t.reason, SMS_P1_NO_PART);
  EXPECT_EQ(t.ticks, 30);
}

TEST_F(SmsP1, NoSlotForAFurtherPart) {
  Call(SMS_DIR_RECEIVED, SMS_ST_RCV_MORE);
  g_smsMsgStore[0].partCount = 1;
  // The part list has room this time, but every slot is taken, so none can be claimed for the new
  // part.
  for (SmsMsgSlot& s : g_smsMsgStore) s.occupied = 1;
  // Refused at tick 0: the NACK goes out after 30 ticks and the call ends 500 later, with 0xD0 as
  // decimal 208.
  EXPECT_EQ(Run({{0, Dll(0x91, Hex("00 41 42"))}}), (std::vector<std::string>{"30 NACK(D0)", "530 done 208"}));
  // A part that got no slot must not be counted.
  EXPECT_EQ(g_smsMsgStore[0].partCount, 1);
}

}  // namespace
