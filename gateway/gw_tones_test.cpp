// Tones, DTMF and the port timer pass, stepped tick by tick: what reaches
// the DSP layer (recorded with the tick it came in), the call server (the
// sender's queue) and the library's tone rows.
#include "gateway/gw_tones.h"

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gateway/gw_dsp.h"
#include "gateway/gw_dsp_events.h"
#include "gateway/gw_dsp_records.h"
#include "gateway/gw_handlers.h"
#include "gateway/gw_port_timer.h"
#include "gateway/ipkts_ident.h"
#include "gateway/ipkts_test_fixture.h"
#include "platform/clock.h"
#include "platform/runtime_params.h"
#include "vapi/dmgr.h"

namespace {

using gwtest::Bytes;

// One call into the DSP layer: the tick and what it was.
struct Call {
  // Ticks raises g_dwMainTick before it runs the pass, so from a count of 0 the first pass records
  // its calls under tick 1.
  std::uint32_t tick;
  std::string what;
  // Comparing whole vectors of Call pins the order, the tick and the text at once, so one extra or
  // late call fails the test.
  bool operator==(const Call&) const = default;
};
// GoogleTest finds this by argument-dependent lookup and prints a mismatch in the form "65: p2
// tone 67 dir 0" instead of raw bytes.
[[maybe_unused]] void PrintTo(const Call& c, std::ostream* os) { *os << c.tick << ": " << c.what; }
std::vector<Call> g_calls;

// Every caller goes through the same four integers. A format that uses fewer ignores the rest, and
// snprintf cuts a text longer than the buffer instead of overrunning it.
void Rec(const char* fmt, int a, int b = 0, int c = 0, int d = 0) {
  char t[96];
  std::snprintf(t, sizeof t, fmt, a, b, c, d);
  g_calls.push_back({g_dwMainTick.load(), t});
}
// A template command carries just a port and a number, so its content lies in globals at the
// moment of the call. The recorder reads them here, which shows whether the caller changed the
// option bits before it sent template 8, or stored parameter 0 before template 109.
std::int32_t RecCmd(std::uint8_t port, std::uint8_t type) {
  if (type == GW_TPL_VOICE_OPT)
    Rec("p%d tpl 8 tx_off=%d rx_off=%d plc=%d", port, (g_awVoiceOpt[port] & 8) != 0,
        (g_awVoiceOpt2[port] & VOICE_OPT_RX_DISABLE) != 0, g_awPlcOn[port]);
  else if (type == 109)
    Rec("p%d tpl 109 p0=%d", port, PassThruCmd_Param(109, 0));
  else
    Rec("p%d tpl %d", port, type);
  return 0;
}
std::int32_t RecDevice(std::uint8_t type) {
  Rec("dev tpl %d", type);
  return 0;
}
std::int32_t RecGain(std::uint8_t port, std::uint8_t index) {
  Rec("p%d gain %d", port, index);
  return 0;
}
std::int32_t RecCpt(std::uint8_t port) {
  Rec("p%d cpt arm", port);
  return 0;
}
void RecStart(std::uint8_t port, std::uint8_t tone, std::uint8_t dir) { Rec("p%d tone %d dir %d", port, tone, dir); }
void RecStop(std::uint8_t port) { Rec("p%d stop", port); }
// Unlike a plain recorder this one also stores a connection id, because code that runs later looks
// at g_aiConnId. Without it a second tone command would ask for a connection again, where
// ToneRingRepeatedToneAndSwitchOff expects a single create.
std::int32_t RecCreate(std::uint8_t port) {
  Rec("p%d create", port);
  g_aiConnId[port] = port;
  return port;
}
// Puts back -1, the value that ToneCommands also uses for a port without a connection.
std::uint8_t RecDestroy(std::uint8_t port) {
  Rec("p%d destroy", port);
  g_aiConnId[port] = -1;
  return port;
}
int RecFaxModem(std::uint8_t port, std::uint8_t on, std::uint8_t mode) {
  Rec("p%d faxmodem %d %d", port, on, mode);
  return 0;
}
int RecSsrc(std::uint8_t port, std::uint8_t stream) {
  Rec("p%d ssrc off stream %d", port, stream);
  return 0;
}
int RecLineMode(int port, int mode) {
  Rec("p%d line mode %d", port, mode);
  return 0;
}
// The initialisers are matched to the members of ToneServices by position. RecCmd and RecGain have
// the same signature, so swapping them would still compile and record the wrong text; keep this
// list in step with the struct.
constexpr ToneServices kRecorders{RecCmd, RecDevice, RecGain, RecCpt, RecStart, RecStop,
                                  RecCreate, RecDestroy, RecFaxModem, RecSsrc, RecLineMode};

// A report to the call server: code and its one byte.
struct Report {
  std::uint8_t code;
  std::uint8_t value;
  bool operator==(const Report&) const = default;
};

// Send puts these four bytes into its messages, and the fixture stores the same bytes as the call
// id of port 3. That is why the commands sent through the dispatcher show up as "p3" calls.
constexpr std::uint8_t kId3[4] = {0xC0, 0xA8, 0x00, 0x13};

// Fixture that swaps the DSP services for the recorders and gives each port known start values.
// Tests drive it by stepping the timer pass with Ticks, by delivering messages with Send or Board,
// or by setting the flags a DSP event would raise; they then read g_calls, Reports and the tone
// rows.
class Tones : public gwtest::CallControl {
 protected:
  // The two init calls come first and g_calls is cleared after the recorders are in place, so each
  // test starts with an empty list. The loop then sets per-port values the tests rely on, such as
  // gain index 0 and no fax mode.
  Tones() {
    GW_TonesInit();
    Dsp_EventsInit();
    Tone_Services() = kRecorders;
    g_calls.clear();
    for (int p = 0; p < GW_MAX_PORTS; ++p) {
      // Bit 8 is clear in 0x0011, so template 8 prints tx_off=0 until a digit is dialled. The
      // value for the second option word likewise has the receive-disable bit clear, which gives
      // rx_off=0.
      g_awVoiceOpt[p] = 0x0011;
      g_awVoiceOpt2[p] = 0x7C00;
      g_oFirstDialDigitToPx[p] = 0;
      g_abFaxMode[p] = 0;
      g_aucStream[p] = 0;
      g_aucGainIdx[p] = 0;
      g_aiDtmfGainAdj[p] = 0;
      g_aucCtr21SeizeCnt[p] = 0;
    }
    g_adwCallId[3] = 0x1300A8C0;  // kId3 in memory order
    g_bT38Enabled = 0;
    g_bVoiceDetect = 0;
  }
  // The service table and the SPI device are global and outlive the test. Some tests take the
  // device from this fixture's simulator, so the pointer must be dropped before that simulator
  // goes away.
  ~Tones() override {
    Tone_Services() = kToneRealServices;
    GW_SetSpiDevice(nullptr);
  }
  // n main ticks of the port timer pass, the tick count first.
  static void Ticks(int n) {
    for (int i = 0; i < n; ++i) {
      // The count goes up first, so calls made during the pass carry the new tick number.
      ++g_dwMainTick;
      Process_Voice_Tick();
    }
  }
  // Keeps the messages whose body is exactly one byte, which is the form of the 0x4A, 0xAA and
  // 0xAD reports; other lengths are skipped. It does not empty g_sent, so a test that looks twice
  // has to clear the list in between.
  static std::vector<Report> Reports() {
    std::vector<Report> out;
    for (const gwtest::Sent& s : gwtest::g_sent) {
      const Bytes b = s.Body();
      if (b.size() == 1) out.push_back({s.Code(), b[0]});
    }
    return out;
  }
  static int Send(std::uint8_t code, const Bytes& body) { return gwtest::Deliver(gwtest::Msg(kId3, code, body)); }
  // Uses the board's call id instead of a port's, as the cadence and frequency tables belong to no
  // single port.
  static int Board(std::uint8_t code, const Bytes& body) {
    return gwtest::Deliver(gwtest::Msg(IPKTS_CALLID_BOARD, code, body));
  }
  // Hands each digit straight to Dev_Dtmf_Cmd as its own three-byte element: id, length 1, value.
  // This bypasses the dispatcher, so it works for a port that has no call id set. A value d is
  // later dialled as tone 64 + d, so 1 gives tone 65.
  static void QueueDigits(std::uint8_t port, std::initializer_list<std::uint8_t> digits) {
    for (std::uint8_t d : digits) {
      const Bytes ie{IE_TONE_RING_TYPE, 1, d};
      Dev_Dtmf_Cmd(port, ie.data(), static_cast<std::uint16_t>(ie.size()));
    }
  }
  // Returns a reference into the live table, not a copy. A test that compares before and after has
  // to copy the row first.
  static const VapiToneRow& Row(int t) { return DMGR_CountryTable()[0].astTone[static_cast<std::size_t>(t)]; }
};

// ---------------------------------------------------------------------------
// The dialler and the timers around it, tick by tick.

TEST_F(Tones, DtmfDiallingPacedByCompletionAndCapWithTransmitAndPlcTimers) {
  const std::uint8_t p = 2;
  // The active flag matters for the expected plc=0: ReceivePathStaysOffUntilTheThirdDialledDigit
  // dials without setting it and expects plc=1.
  g_abPortActive[p] = 1;
  QueueDigits(p, {1, 2, 3});
  Ticks(4);
  // Clearing the step by hand after tick 4 lets the second digit go at tick 5. Digits 2 and 3 get
  // no such help, so digit 3 has to wait for the cap: 5 + 60 = 65.
  g_aucDtmfGenStep[p] = 0;  // the first tone's completion event
  Ticks(500);
  // The timers are loaded and counted down once in the same pass, so a load of N runs out N - 1
  // ticks later. Transmit comes back at 5 + 49 = 54 and at 65 + 49 = 114, and concealment at 65 +
  // 399 = 464. Tick 5 shows no template 8, because transmit and concealment are both still off
  // from the first digit.
  const std::vector<Call> want = {
      {1, "p2 tpl 8 tx_off=1 rx_off=0 plc=0"},  // transmit off with the first digit
      {1, "p2 tone 65 dir 0"},
      {5, "p2 tone 66 dir 0"},                  // after the completion event
      {54, "p2 tpl 8 tx_off=0 rx_off=0 plc=0"},  // 50 ticks without a digit: transmit on
      {65, "p2 tpl 8 tx_off=1 rx_off=0 plc=0"},  // no completion: freed 60 ticks later
      {65, "p2 tone 67 dir 0"},
      {114, "p2 tpl 8 tx_off=0 rx_off=0 plc=0"},  // transmit on 50 ticks after the last digit
      {464, "p2 tpl 8 tx_off=0 rx_off=0 plc=1"},  // PLC on 400 ticks after it
  };
  EXPECT_EQ(g_calls, want);
  EXPECT_EQ(g_aucDtmfQueueCnt[p], 0);
  EXPECT_EQ(g_aucDialDigitCnt[p], 3);
}

TEST_F(Tones, DtmfGuardCoversEachDialledDigitAndSixtyTicksAfterTheLast) {
  const std::uint8_t p = 1;
  QueueDigits(p, {5});
  Ticks(1);
  // The digit loads 60 and the same pass takes one off, which leaves 59. After 58 more ticks 1 is
  // left, and the next one ends the guard.
  EXPECT_EQ(g_awDtmfGuard[p], 59);
  Ticks(58);
  EXPECT_EQ(g_awDtmfGuard[p], 1);
  Ticks(1);
  EXPECT_EQ(g_awDtmfGuard[p], 0);
  // While the port waits for its first dial digits the guard is 80.
  g_oFirstDialDigitToPx[p] = 1;
  // Stands in for the completion event of the first digit, so that the second one can be dialled
  // in the next pass.
  g_aucDtmfGenStep[p] = 0;
  QueueDigits(p, {5});
  Ticks(1);
  // The load of 80 less the one tick already counted in the same pass.
  EXPECT_EQ(g_awDtmfGuard[p], 79);
}

TEST_F(Tones, ReceivePathStaysOffUntilTheThirdDialledDigit) {
  const std::uint8_t p = 4;
  // These three values set up by hand the state of a port whose receive path is held off for its
  // first digits, with the full delay still to run. The path must therefore come back through the
  // digit count and not through the timer.
  g_oFirstDialDigitToPx[p] = 1;
  g_awVoiceOpt2[p] |= VOICE_OPT_RX_DISABLE;
  g_oFirstDigitDelayCnt[p] = 400;
  QueueDigits(p, {1, 2, 3});
  // Each pass dials one digit and the cleared step frees the next, so the three digits go out at
  // ticks 1, 2 and 3. Tick 2 sends no template 8, since no option bit changes there.
  for (int i = 0; i < 3; ++i) {
    Ticks(1);
    g_aucDtmfGenStep[p] = 0;
  }
  const std::vector<Call> want = {
      {1, "p4 tpl 8 tx_off=1 rx_off=1 plc=1"}, {1, "p4 tone 65 dir 0"}, {2, "p4 tone 66 dir 0"},
      {3, "p4 tpl 8 tx_off=1 rx_off=0 plc=1"},  // the third digit: receive on, resent
      {3, "p4 tone 67 dir 0"},
  };
  EXPECT_EQ(g_calls, want);
  EXPECT_EQ(g_oFirstDialDigitToPx[p], 0);
  EXPECT_EQ(g_oFirstDigitDelayCnt[p], 0) << "the delay is over with the digit";
}

TEST_F(Tones, FirstDigitDelayAndCtr21SeizeCountdowns) {
  g_oFirstDialDigitToPx[5] = 1;
  g_awVoiceOpt2[5] |= VOICE_OPT_RX_DISABLE;
  g_oFirstDigitDelayCnt[5] = 3;
  // Port 6: a CTR21 seize, muted with the loop still open.
  g_aucLoopRelay[1] |= PSTN_EvenBit(6);
  // As the checks below read the bits, a set loop bit means the loop is open and a cleared mute
  // bit means the port is muted.
  g_aucMuteRelay[1] &= static_cast<std::uint8_t>(~PSTN_OddBit(6));
  // The count drives two steps. From 30 it reaches 20 after ten ticks, where the loop closes, and
  // 0 after thirty, where the mute is lifted.
  g_aucCtr21SeizeCnt[6] = 30;
  Ticks(9);
  EXPECT_NE(g_aucLoopRelay[1] & PSTN_EvenBit(6), 0) << "loop still open";
  Ticks(1);
  EXPECT_EQ(g_aucLoopRelay[1] & PSTN_EvenBit(6), 0) << "closed at 20";
  EXPECT_EQ(g_aucMuteRelay[1] & PSTN_OddBit(6), 0) << "still muted";
  Ticks(19);
  EXPECT_EQ(g_aucMuteRelay[1] & PSTN_OddBit(6), 0);
  Ticks(1);
  EXPECT_NE(g_aucMuteRelay[1] & PSTN_OddBit(6), 0) << "speech path at 0";
  // Five idle ticks past the end of both countdowns show that neither acts a second time.
  Ticks(5);
  // The delay of 3 was set before the first pass, so it loses its first tick at tick 1 and runs
  // out at tick 3. The line mode change belongs to the loop closing at tick 10.
  const std::vector<Call> want = {{3, "p5 tpl 8 tx_off=0 rx_off=0 plc=1"}, {10, "p6 line mode 3"}};
  EXPECT_EQ(g_calls, want);
  EXPECT_EQ(g_oFirstDialDigitToPx[5], 0);
}

TEST_F(Tones, DialQueueKeepsThirtyDigitsAndDropsTheOldest) {
  const std::uint8_t p = 3;
  // 31 digits: 1..13 cycling; the first is dropped, none is dialled twice.
  std::vector<int> queued;
  for (int i = 0; i < 31; ++i) {
    const auto d = static_cast<std::uint8_t>(1 + i % 13);
    QueueDigits(p, {d});
    // Stores the tone the digit should be dialled as, so the list can be compared directly with
    // the recorded tones. For i = 30 the digit is 1 + 30 % 13 = 5 and the tone 69.
    queued.push_back(64 + d);
  }
  EXPECT_EQ(g_aucDtmfQueueCnt[p], 30);
  std::vector<int> dialled;
  // Ten ticks more than the 30 queued digits, so a digit dialled again after the queue ran empty
  // would show up in the list.
  for (int i = 0; i < 40; ++i) {
    g_calls.clear();
    Ticks(1);
    g_aucDtmfGenStep[p] = 0;
    for (const Call& c : g_calls) {
      int port = 0, tone = 0, dir = 0;
      // All three numbers match just for a tone call. A text such as "p3 tpl 8" stops after the
      // port and gives 1, so the transmit switching is left out.
      if (std::sscanf(c.what.c_str(), "p%d tone %d dir %d", &port, &tone, &dir) == 3) dialled.push_back(tone);
    }
  }
  // The comparison starts at the second queued digit, because the 31st pushed the first one out.
  EXPECT_EQ(dialled, std::vector<int>(queued.begin() + 1, queued.end()));
}

TEST_F(Tones, FlashEmptiesTheQueueAndTheNextDigitsDialFromTheRightPlace) {
  const std::uint8_t p = 3;
  DialType = 0xFF;
  // 30 digits queued and a flash while none was dialled yet: the write
  // index has come round to the end of the queue.
  for (int i = 0; i < 30; ++i) QueueDigits(p, {4});
  ASSERT_EQ(Send(CMD_PSTN_FLASH, {}), 0);
  EXPECT_EQ(g_aucDtmfQueueCnt[p], 0);
  // This digit is stored after the flash has emptied a queue whose write index had reached its
  // end. If read and write index did not agree afterwards, the dialler would send an old 4, tone
  // 68, instead of 9, tone 73.
  ASSERT_EQ(Send(IPKTS_DIAL, {IE_TONE_RING_TYPE, 1, 9}), 0);
  Ticks(1);
  EXPECT_THAT(g_calls, ::testing::Contains(Call{1, "p3 tone 73 dir 0"}));
  // The read index is used to address the queue array, so it has to wrap before it reaches the
  // length.
  EXPECT_LT(g_aucDtmfQueueRd[p], GW_DTMF_QUEUE_LEN);
}

// ---------------------------------------------------------------------------
// The flags of the DSP events, one tick after they were raised.

struct FlagCase {
  const char* name;
  // A pointer to a lambda without captures. It runs inside the loop after the reset, so the flags
  // it sets are not wiped by the init calls.
  void (*raise)();
  std::vector<std::string> calls;
  std::vector<Report> reports;
  // Null where the calls and reports already say everything; the loop tests for it before calling.
  void (*check)();
};

// The tone argument is the value expected after the pass. Cases that act on an ended fax tone
// expect 0xFF here, and the ended flag must be down in each of them.
void CheckFaxState(std::uint8_t fax_mode, std::uint8_t tone) {
  EXPECT_EQ(g_abFaxMode[3], fax_mode);
  EXPECT_EQ(g_aucFaxTone[3], tone);
  EXPECT_EQ(g_abFaxToneEnded[3], 0);
}

TEST_F(Tones, EventFlagsBecomeReportsAndPathChanges) {
  const std::vector<FlagCase> cases = {
      {"busy confirmed: 0xAD 3 and the detectors re-armed",
       [] { g_aucCptKind[3] = 3, g_abCptPending[3] = 1; }, {"p3 cpt arm"}, {{IPKTS_CPT_EVENT, 3}}, nullptr},
      {"error confirmed", [] { g_aucCptKind[3] = 4, g_abCptPending[3] = 1; }, {"p3 cpt arm"},
       {{IPKTS_CPT_EVENT, 4}}, nullptr},
      {"ring-back: no re-arming", [] { g_aucCptKind[3] = 2, g_abCptPending[3] = 1; }, {}, {{IPKTS_CPT_EVENT, 2}},
       nullptr},
      {"CNG ended with T.38: automatic fax mode and 0x4A 1",
       [] { g_bT38Enabled = 1, g_aucStream[3] = 1, g_aucFaxTone[3] = 1, g_abFaxToneEnded[3] = 1; },
       {"p3 ssrc off stream 2", "p3 faxmodem 1 1", "p3 tpl 8 tx_off=0 rx_off=0 plc=1", "p3 gain 250"},
       {{IPKTS_FAX_TONE_RPT, 1}}, [] { CheckFaxState(1, 0xFF); }},
      {"CNG ended with the fax-tone-report mask: 0xAD 7 instead",
       [] {
         // The mask holds one bit per port, so 1 << 3 selects port 3. Its stream was reset to 0,
         // and the expected call names stream 1; the case above has stream 1 and expects 2, so the
         // number passed is the stored one plus 1.
         g_bT38Enabled = 1, g_ucFaxToneRptMask = 1 << 3, g_aucFaxTone[3] = 1, g_abFaxToneEnded[3] = 1;
       },
       {"p3 ssrc off stream 1", "p3 faxmodem 1 1", "p3 tpl 8 tx_off=0 rx_off=0 plc=1", "p3 gain 250"},
       {{IPKTS_CPT_EVENT, 7}}, [] {
         CheckFaxState(1, 0xFF);
         // The port's bit in the second mask records that the 0xAD 7 report went out.
         EXPECT_EQ(g_ucFaxToneRptdMask, 1 << 3);
       }},
      {"ANS ended without T.38: fax mode, no report", [] { g_aucFaxTone[3] = 4, g_abFaxToneEnded[3] = 1; },
       {"p3 faxmodem 1 1", "p3 tpl 8 tx_off=0 rx_off=0 plc=1", "p3 gain 250"}, {},
       [] { CheckFaxState(1, 0xFF); }},
      {"V.21 ended in fax mode: only the report",
       [] { g_bT38Enabled = 1, g_abFaxMode[3] = 1, g_aucFaxTone[3] = 16, g_abFaxToneEnded[3] = 1; }, {},
       {{IPKTS_FAX_TONE_RPT, 16}}, nullptr},
      {"CNG with the hardware test on: no fax mode",
       [] { g_bHwTestMode = 1, g_aucFaxTone[3] = 1, g_abFaxToneEnded[3] = 1; }, {}, {},
       [] { CheckFaxState(0, 0xFF); }},
      {"T.38 connection enabled: 0x4A 0xFD", [] { g_abFaxEnabled[3] = 1; }, {}, {{IPKTS_FAX_TONE_RPT, 0xFD}},
       [] { EXPECT_EQ(g_abFaxEnabled[3], 0); }},
      {"voice detected: back to voice, template 109 with 0",
       [] { g_abVoiceDetFax[3] = 1, g_abVoiceDetected[3] = 1; }, {"p3 faxmodem 1 0", "p3 tpl 109 p0=0"}, {},
       [] { EXPECT_EQ(g_abVoiceDetFax[3], 0); }},
      {"digit 7: 0xAA 7", [] { g_oDigitDetectedData[3] = 7, g_abDigitDetected[3] = 1; }, {},
       {{IPKTS_DIGIT_RPT, 7}}, nullptr},
      {"digit on an active port: PLC off for 400 ticks",
       [] { g_abPortActive[3] = 1, g_oDigitDetectedData[3] = 11, g_abDigitDetected[3] = 1; },
       {"p3 tpl 8 tx_off=0 rx_off=0 plc=0"}, {{IPKTS_DIGIT_RPT, 11}},
       [] { EXPECT_EQ(g_awPlcTimer[3], 400); }},
      {"digit B while detection is off and voice detection on: the modem switch",
       [] {
         // With detection off a digit is normally dropped, as the case with digit 5 shows. Voice
         // detection makes an exception for code 17: it is not reported as a digit, but switches
         // the port and sends template 109 with 4.
         g_abDtmfDetOff[3] = 1, g_bVoiceDetect = 1, g_oDigitDetectedData[3] = 17, g_abDigitDetected[3] = 1;
       },
       {"p3 faxmodem 0 0", "p3 tpl 109 p0=4"}, {}, [] { EXPECT_EQ(g_abVoiceDetFax[3], 1); }},
      {"digit B again after the switch: nothing",
       [] {
         // The same input with g_abVoiceDetFax already set. That flag keeps a repeated digit from
         // making the switch again until a voice detection clears it.
         g_abDtmfDetOff[3] = 1, g_bVoiceDetect = 1, g_abVoiceDetFax[3] = 1, g_oDigitDetectedData[3] = 17,
         g_abDigitDetected[3] = 1;
       },
       {}, {}, nullptr},
      {"digit while detection is off: dropped",
       [] { g_abDtmfDetOff[3] = 1, g_oDigitDetectedData[3] = 5, g_abDigitDetected[3] = 1; }, {}, {},
       [] { EXPECT_EQ(g_abDigitDetected[3], 0); }},
      {"dial tone before the third digit: receive off",
       [] { g_aucDialDigitCnt[3] = 1, g_abDialToneSeen[3] = 1; }, {"p3 tpl 8 tx_off=0 rx_off=1 plc=1"}, {},
       [] {
         // The count jumps from 1 to 3, and the next case shows that a dial tone is ignored from 3
         // on. So the receive path is not switched off a second time in the same call.
         EXPECT_EQ(g_aucDialDigitCnt[3], 3);
         EXPECT_EQ(g_oFirstDialDigitToPx[3], 1);
       }},
      {"dial tone after three digits: nothing", [] { g_aucDialDigitCnt[3] = 3, g_abDialToneSeen[3] = 1; }, {}, {},
       [] { EXPECT_EQ(g_oFirstDialDigitToPx[3], 0); }},
  };
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(c.name);
    GW_TonesInit();
    Dsp_EventsInit();
    // Earlier cases leave their marks in these globals: fax mode on, T.38 enabled, a stream
    // number, mask bits. They are put back one by one so that each case depends on its own raise
    // function alone.
    g_oFirstDialDigitToPx[3] = 0;
    g_abFaxMode[3] = 0;
    g_aucStream[3] = 0;
    g_abPortActive[3] = 0;
    g_abFaxEnabled[3] = 0;
    g_bT38Enabled = 0;
    g_bVoiceDetect = 0;
    g_ucFaxToneRptMask = g_ucFaxToneRptdMask = 0;
    g_calls.clear();
    gwtest::g_sent.clear();
    c.raise();
    Ticks(1);
    std::vector<std::string> calls;
    for (const Call& k : g_calls) calls.push_back(k.what);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(Reports(), c.reports);
    if (c.check) c.check();
    // Every flag is taken once.
    g_calls.clear();
    gwtest::g_sent.clear();
    // A second pass with nothing raised has to stay silent. A flag that was acted on but not
    // cleared would repeat its calls or its report here.
    Ticks(1);
    EXPECT_THAT(g_calls, ::testing::IsEmpty());
    EXPECT_THAT(Reports(), ::testing::IsEmpty());
  }
}

TEST_F(Tones, BusyCountStartsAgainOnceItsWindowPassed) {
  const auto now = static_cast<std::uint32_t>(GetMsClock());
  // The times come from the real millisecond clock, which Ticks does not move. Both stamps of port
  // 1 lie more than the 1000 ms window back, so its count is dropped; both of port 2 lie inside
  // it, with at least 500 ms to spare for a slow run.
  CptConfirmRec[1] = CptConfirm{3, 1, 2, 1000, now - 5000, now - 1500};  // one busy report, 1.5 s ago
  CptConfirmRec[2] = CptConfirm{4, 2, 3, 1000, now - 500, now - 200};    // two error reports, within
  Ticks(1);
  EXPECT_EQ(CptConfirmRec[1].ucCount, 0);
  EXPECT_EQ(CptConfirmRec[1].ucKind, 0);
  EXPECT_EQ(CptConfirmRec[2].ucCount, 2);
}

// ---------------------------------------------------------------------------
// The call server's tone commands through the dispatcher.

struct CommandCase {
  const char* name;
  std::uint8_t code;
  // A body is a row of elements, each an id, a length and that many bytes. In the first case
  // {IE_GAIN, 1, 30, IE_TONE_RING_TYPE, 2, 5, 1} means gain index 30, then tone 5 switched on.
  Bytes body;
  std::vector<std::string> calls;
  void (*check)();
};

TEST_F(Tones, ToneCommands) {
  const std::vector<CommandCase> cases = {
      {"0x44 on without a connection: made, gain, tone", IPKTS_TONE_RING, {IE_GAIN, 1, 30, IE_TONE_RING_TYPE, 2, 5, 1},
       {"p3 create", "p3 gain 30", "p3 tone 5 dir 0"}, [] { EXPECT_EQ(g_aucCurTone[3], 5); }},
      {"0x44 without a gain IE: gain 0", IPKTS_TONE_RING, {IE_TONE_RING_TYPE, 2, 9, 1},
       {"p3 create", "p3 gain 0", "p3 tone 9 dir 0"}, nullptr},
      {"0x44 tone id 128: ignored", IPKTS_TONE_RING, {IE_TONE_RING_TYPE, 2, 128, 1}, {}, nullptr},
      {"0x44 with a one-byte tone element: ignored", IPKTS_TONE_RING, {IE_TONE_RING_TYPE, 1, 5}, {}, nullptr},
      {"0x44 off with no tone playing: nothing", IPKTS_TONE_RING, {IE_TONE_RING_TYPE, 2, 5, 0}, {}, nullptr},
      {"0x45 value 10: tone 74 toward the IP side, digits guarded", IPKTS_SEND_TONE, {IE_TONE_RING_TYPE, 1, 10},
       {"p3 tone 74 dir 1"}, [] { EXPECT_EQ(g_awDtmfGuard[3], 60); }},
      {"0x45 value 14: nothing", IPKTS_SEND_TONE, {IE_TONE_RING_TYPE, 1, 14}, {},
       [] { EXPECT_EQ(g_awDtmfGuard[3], 0); }},
      {"0x45 value 0: nothing", IPKTS_SEND_TONE, {IE_TONE_RING_TYPE, 1, 0}, {}, nullptr},
      {"0x47 value 13 on a DTMF port: queued as code 12", IPKTS_DIAL, {IE_TONE_RING_TYPE, 1, 13}, {},
       [] {
         EXPECT_EQ(g_aucDtmfQueueCnt[3], 1);
         // The queue holds the value less one, so 13 is stored as 12. Tone 65 plus 12 is 77, the
         // last tone this command can dial, as value 14 is refused.
         EXPECT_EQ(g_bDtmfDigitGen[3][0], 12);
       }},
      {"0x47 value 14: not queued", IPKTS_DIAL, {IE_TONE_RING_TYPE, 1, 14}, {},
       [] { EXPECT_EQ(g_aucDtmfQueueCnt[3], 0); }},
      {"0x47 without the element: not queued", IPKTS_DIAL, {0x19, 1, 3}, {},
       [] { EXPECT_EQ(g_aucDtmfQueueCnt[3], 0); }},
      {"0x48 on: templates 53 and 69", IPKTS_DETECT_DTMF, {IE_DETECT_DTMF, 1, 1}, {"p3 tpl 53", "p3 tpl 69"},
       [] { EXPECT_EQ(g_abDtmfDetOff[3], 0); }},
      {"0x48 off: templates 54 and 70", IPKTS_DETECT_DTMF, {IE_DETECT_DTMF, 1, 0}, {"p3 tpl 54", "p3 tpl 70"},
       [] { EXPECT_EQ(g_abDtmfDetOff[3], 1); }},
      {"0x48 without the element: nothing", IPKTS_DETECT_DTMF, {}, {}, nullptr},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    GW_TonesInit();
    // Without a connection the 0x44 cases have to make one first, which is why their lists begin
    // with a create.
    g_aiConnId[3] = -1;
    // The 0x47 cases leave a digit behind, and the counts checked in later cases must start from
    // 0.
    g_aucDtmfQueueCnt[3] = g_aucDtmfQueueRd[3] = g_aucDtmfQueueWr[3] = 0;
    g_calls.clear();
    // The ignored and malformed commands are expected to return 0 as well, so the return value
    // does not tell whether a command had an effect.
    ASSERT_EQ(Send(c.code, c.body), 0);
    std::vector<std::string> calls;
    for (const Call& k : g_calls) calls.push_back(k.what);
    EXPECT_EQ(calls, c.calls);
    if (c.check) c.check();
  }
}

TEST_F(Tones, ToneRingRepeatedToneAndSwitchOff) {
  ASSERT_EQ(Send(IPKTS_TONE_RING, {IE_TONE_RING_TYPE, 2, 7, 1}), 0);
  ASSERT_EQ(Send(IPKTS_TONE_RING, {IE_TONE_RING_TYPE, 2, 7, 1}), 0);  // the same tone: gain only
  ASSERT_EQ(Send(IPKTS_TONE_RING, {IE_TONE_RING_TYPE, 2, 7, 0}), 0);
  ASSERT_EQ(Send(IPKTS_TONE_RING, {IE_TONE_RING_TYPE, 2, 7, 0}), 0);  // nothing plays any more
  std::vector<std::string> calls;
  for (const Call& k : g_calls) calls.push_back(k.what);
  // The second command finds tone 7 in g_aucCurTone and sends just the gain, so the tone is not
  // restarted. The third stops it and clears the entry, and the fourth then finds no tone to stop.
  // Neither of the two off commands sends a gain.
  EXPECT_EQ(calls, (std::vector<std::string>{"p3 create", "p3 gain 0", "p3 tone 7 dir 0", "p3 gain 0", "p3 stop"}));
  EXPECT_EQ(g_aucCurTone[3], 0);
}

TEST_F(Tones, DetectDtmfOffKeepsTheToneDetectorWhileVoiceDetectionRuns) {
  g_bVoiceDetect = 1;
  // ToneCommands expects templates 54 and 70 for this same command while voice detection is off.
  // With it on, 70 is left out.
  ASSERT_EQ(Send(IPKTS_DETECT_DTMF, {IE_DETECT_DTMF, 1, 0}), 0);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].what, "p3 tpl 54");
}

// ---------------------------------------------------------------------------
// Levels and the ring tables.

TEST_F(Tones, DtmfLevelsOfTheToneRowWithTheirClamps) {
  struct LevelCase {
    const char* name;
    std::uint8_t dir;
    std::int16_t tone_level;
    std::uint8_t gain_index;  // the port's gain: adjustment 34 - index
    std::uint8_t rtp;
    std::uint16_t first, second;  // bytes 18-19 (L - 2) and 22-23 (L)
  };
  // Toward the line L is the tone level plus 34 minus the gain index; toward the IP side it is
  // RTP_HDTMF. L is held in 2 to 46, so that L - 2 cannot fall below index 0. For L 17 the words
  // are 402 - 150 = 252 and 402 - 170 = 232; for L 46 both indexes lie past 33 and give 62.
  const std::vector<LevelCase> cases = {
      {"line, gain 34, level 17: L 17", 0, 17, 34, 20, 252, 232},
      {"line, gain 0: 51 clamped to 46", 0, 17, 0, 20, 62, 62},
      {"line, gain 46, level 0: -12 clamped to 2", 0, 0, 46, 20, 402, 382},
      {"IP side: RTP_HDTMF 20", 1, 17, 0, 20, 222, 202},
      {"IP side: RTP_HDTMF 0 clamped to 2", 1, 17, 0, 0, 402, 382},
      {"IP side: RTP_HDTMF 200 clamped to 46", 1, 17, 0, 200, 62, 62},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The line-side inputs are set for the IP cases too. Level 17 with gain 0 would give 62 and
    // 62, so the expected 222 and 202 show that the IP side does not use them.
    g_sToneLevelTbl[70] = c.tone_level;
    g_aucGainIdx[2] = c.gain_index;
    g_aiDtmfGainAdj[2] = 34 - c.gain_index;
    RTP_HDTMF = c.rtp;
    DTMF_PCMConfigureLevel(2, 70, c.dir);
    EXPECT_EQ(Row(70).astSeg[0].usLevel1, c.first);
    EXPECT_EQ(Row(70).astSeg[0].usLevel2, c.second);
  }
  // Not a DTMF tone: its row is left alone.
  const VapiToneRow before = Row(10);
  DTMF_PCMConfigureLevel(2, 10, 0);
  EXPECT_EQ(std::memcmp(&before, &Row(10), sizeof before), 0);
}

// Builds a cadence element: id 0x13, a length, the part flag, then the ten-byte entries. The
// length is a single byte and counts the flag, so at most 25 entries fit (1 + 250 = 251).
Bytes CadenceIe(std::uint8_t flag, std::initializer_list<Bytes> entries) {
  Bytes v{flag};
  for (const Bytes& e : entries) v.insert(v.end(), e.begin(), e.end());
  Bytes ie{0x13, static_cast<std::uint8_t>(v.size())};
  ie.insert(ie.end(), v.begin(), v.end());
  return ie;
}

TEST_F(Tones, RingTablesLoadTheToneRowsOnceBothArrived) {
  g_sToneLevelTbl[1] = 60;  // out of the level table: clamped to 46
  GW_SetSpiDevice(root_.sim().OpenSpi());
  const unsigned frames = root_.sim().trunk().outputs(1).frames;
  // A first part with two tones, a last part with one; then frequencies.
  ASSERT_EQ(Board(0x05, CadenceIe(0x01, {{50, 255, 8, 4, 8, 40, 0, 0, 0, 0}, {100, 3, 10, 30, 0, 0, 0, 0, 0, 0}})), 0);
  // In the flag 0x01 marks a first part, 0x02 a further one, and the added 0x80 the last. An entry
  // starts with its time unit in ms and its repeat count, followed by on and off counts: unit 50
  // with 8 and 4 gives 400 ms on and 200 ms off.
  ASSERT_EQ(Board(0x05, CadenceIe(0x82, {{20, 1, 0, 0, 0, 0, 0, 0, 0, 0}})), 0);
  EXPECT_EQ(g_bSetCadence, 0) << "the cadence table alone";
  EXPECT_EQ(g_ucRingToneCnt, 3);
  // Three pairs of two-byte frequencies, high byte first: 0x01A9 is 425, 0x0190 and 0x01C2 are 400
  // and 450, 0x03E8 is 1000. The call-progress table, in contrast, sends the low byte first.
  ASSERT_EQ(Board(0x06, {0x16, 12, 0x01, 0xA9, 0x00, 0x00, 0x01, 0x90, 0x01, 0xC2, 0x03, 0xE8, 0x00, 0x00}), 0);
  EXPECT_EQ(g_bSetCadence, 1);
  EXPECT_EQ(g_ucRingSetupCnt, 0);
  // Configured: the board status frame (every relay released) to both chips.
  EXPECT_EQ(root_.sim().trunk().outputs(1).frames, frames + 1);
  EXPECT_EQ(root_.sim().trunk().outputs(2).led, 0x55);
  const VapiToneRow& r0 = Row(0);
  // The endless value 255 is passed on unchanged, whereas a finite repeat count is stored one
  // lower, as rows 1 and 2 show.
  EXPECT_EQ(r0.ucH7, 255);
  EXPECT_EQ(r0.ucSegCount, 2);
  EXPECT_EQ(r0.astSeg[0].usFreq1, 425);
  EXPECT_EQ(r0.astSeg[0].usLevel1, 232) << "level index 17";
  EXPECT_EQ(r0.astSeg[0].usFreq2, 0);
  EXPECT_EQ(r0.astSeg[0].usLevel2, 0) << "no second frequency, no level";
  EXPECT_EQ(r0.astSeg[0].usOnTime, 400);
  EXPECT_EQ(r0.astSeg[0].usOffTime, 200);
  EXPECT_EQ(r0.astSeg[1].usOffTime, 2000);
  const VapiToneRow& r1 = Row(1);
  EXPECT_EQ(r1.ucH7, 2) << "repeat r - 1";
  EXPECT_EQ(r1.ucSegCount, 1);
  EXPECT_EQ(r1.astSeg[0].usFreq1, 400);
  EXPECT_EQ(r1.astSeg[0].usFreq2, 450);
  EXPECT_EQ(r1.astSeg[0].usLevel1, 62) << "level 60 clamped to 46";
  EXPECT_EQ(r1.astSeg[0].usLevel2, 62);
  EXPECT_EQ(r1.astSeg[0].usOnTime, 1000);
  const VapiToneRow& r2 = Row(2);
  EXPECT_EQ(r2.ucH7, 0);
  EXPECT_EQ(r2.ucSegCount, 1) << "no pair: still one segment";
  EXPECT_EQ(r2.astSeg[0].usFreq1, 1000);
  EXPECT_EQ(r2.astSeg[0].usOnTime, 0);
}

TEST_F(Tones, FrequenciesBeforeTheCadencesLeaveSilentSegments) {
  // No record has a segment yet, so the 425 Hz of this pair has nowhere to go. It is not kept for
  // later, and the row loaded below has frequency 0 and therefore level 0.
  ASSERT_EQ(Board(0x06, {0x16, 4, 0x01, 0xA9, 0x00, 0x00}), 0);
  EXPECT_EQ(g_bSetCadence, 0) << "the frequency table alone";
  g_aucSoftRestartChan = 0x04;  // a port under soft restart: no board status frame
  GW_SetSpiDevice(root_.sim().OpenSpi());
  const unsigned frames = root_.sim().trunk().outputs(1).frames;
  // Flag 0x81 makes this the first and the last part in one, which completes the second table and
  // starts the loading. The on time is 5 units of 10 ms.
  ASSERT_EQ(Board(0x05, CadenceIe(0x81, {{10, 255, 5, 5, 0, 0, 0, 0, 0, 0}})), 0);
  EXPECT_EQ(g_bSetCadence, 1);
  EXPECT_EQ(Row(0).ucSegCount, 1);
  EXPECT_EQ(Row(0).astSeg[0].usFreq1, 0);
  EXPECT_EQ(Row(0).astSeg[0].usLevel1, 0);
  EXPECT_EQ(Row(0).astSeg[0].usOnTime, 50);
  EXPECT_EQ(root_.sim().trunk().outputs(1).frames, frames);
}

TEST_F(Tones, CadencePartsStopAtTheLastRecordAndTheCountNeverWraps) {
  // 25 entries a part: a first part and nine further parts (250 entries).
  auto part = [](std::uint8_t flag, std::uint8_t unit) {
    Bytes v{flag};
    for (int i = 0; i < 25; ++i) {
      // One on count and one off count, so the on time in ms equals the unit. Giving each part its
      // own unit makes a record show which part wrote it.
      const Bytes e{unit, 255, 1, 1, 0, 0, 0, 0, 0, 0};
      v.insert(v.end(), e.begin(), e.end());
    }
    Bytes ie{0x13, static_cast<std::uint8_t>(v.size())};
    ie.insert(ie.end(), v.begin(), v.end());
    return ie;
  };
  ASSERT_EQ(Board(0x05, part(0x01, 1)), 0);
  for (int i = 0; i < 9; ++i) {
    // The units run from 2 to 10. Three parts fill records 0 to 74, the fourth (unit 4) has room
    // for seven more up to record 81, and the remaining entries must be dropped without writing
    // past the array.
    ASSERT_EQ(Board(0x05, part(0x02, static_cast<std::uint8_t>(i + 2))), 0);
    EXPECT_LE(g_ucRingToneCnt, GW_RING_RECORDS);
  }
  EXPECT_EQ(g_ucRingToneCnt, GW_RING_RECORDS);
  EXPECT_EQ(RingToneRec[81].astSeg[0].usOnTime, 4) << "record 81 from the fourth part";
  // The frequencies (at most 63 in one element) fill the records that
  // have segments; a last part then takes the count to 82, so the ring
  // records from 65 on replace the DTMF rows.
  Bytes freq{0x16, 0};
  // Each pair is 0x0320 = 800 Hz with no second frequency. Sixty-three pairs take 252 bytes; one
  // more would make 256, which the length byte cannot hold.
  for (int i = 0; i < 63; ++i) freq.insert(freq.end(), {0x03, 0x20, 0x00, 0x00});
  freq[1] = static_cast<std::uint8_t>(freq.size() - 2);
  ASSERT_EQ(Board(0x06, freq), 0);
  EXPECT_EQ(g_bSetCadence, 0);
  ASSERT_EQ(Board(0x05, part(0x82, 7)), 0);
  EXPECT_EQ(g_bSetCadence, 1);
  EXPECT_EQ(Row(10).astSeg[0].usFreq1, 800);
  // The 63 pairs cover records 0 to 62, so record 66 has no frequency. Row 66 is also the row of a
  // DTMF tone, which the ring table replaces here.
  EXPECT_EQ(Row(66).astSeg[0].usFreq1, 0) << "ring record 66 over the DTMF row";
  EXPECT_EQ(Row(66).astSeg[0].usOnTime, 7);
}

TEST_F(Tones, CallProgressTablesWithTheirElementRules) {
  // Cadences D, R, B, E, 2; frequencies low byte first, seven pairs of
  // which the seventh is ignored.
  Bytes freq{IE_CPT_FREQUENCY, 28};
  for (int i = 0; i < 7; ++i) {
    // Pair i goes to entry i + 1, as entry 0 is not sent. So entry 6 gets 405, the 1400 of pair 4
    // ends up in entry 5, and 406 must appear nowhere.
    const int f1 = 400 + i, f2 = i == 4 ? 1400 : 0;
    freq.insert(freq.end(), {static_cast<std::uint8_t>(f1), static_cast<std::uint8_t>(f1 >> 8),
                             static_cast<std::uint8_t>(f2), static_cast<std::uint8_t>(f2 >> 8)});
  }
  // Five pairs of on and off counts for entries 1 to 5, stored as sent in 20 ms units: entry 2
  // gets 50 and 200, which is 1 s on and 4 s off.
  ASSERT_EQ(Board(0x05, {IE_CPT_CANDENCE, 10, 0, 0, 50, 200, 25, 25, 12, 12, 10, 10}), 0);
  ASSERT_EQ(Board(0x06, freq), 0);
  EXPECT_EQ(CptOnTable[2], 50);
  EXPECT_EQ(CptOffTable[2], 200);
  EXPECT_EQ(CptOnTable[5], 10);
  EXPECT_EQ(g_awCptFreq1[1], 400);
  EXPECT_EQ(g_awCptFreq1[6], 405);
  EXPECT_EQ(g_awCptFreq2[5], 1400);
  EXPECT_EQ(g_awCptFreq1[0], 0) << "entry 0 untouched";
  EXPECT_EQ(g_bSetCadence, 0) << "call-progress tables do not configure";
  // A short cadence element is ignored whole.
  ASSERT_EQ(Board(0x05, {IE_CPT_CANDENCE, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}), 0);
  // Had the nine bytes been taken as far as they went, entry 1 would now read 9.
  EXPECT_EQ(CptOnTable[1], 0);
  EXPECT_EQ(CptOnTable[2], 50);
}

// ---------------------------------------------------------------------------
// Paging groups and the channel clear.

TEST_F(Tones, PagingGroupsFillTheirSlotsAndTheTwentyFifthTakesSlotZero) {
  ASSERT_EQ(SUPVSR_SET_MULTICAST_PAGING(GW_NetAddr(224, 0, 0, 1)), 0);
  // Parameters 1 to 3 hold the multicast MAC two bytes at a time, the first byte in the low half:
  // 0x0001 is 01 00, 0x005E is 5E 00 and 0x0100 is 00 01.
  EXPECT_EQ(PassThruCmd_Param(23, 1), 0x0001);
  EXPECT_EQ(PassThruCmd_Param(23, 2), 0x005E);
  EXPECT_EQ(PassThruCmd_Param(23, 3), 0x0100);
  // 239.129.2.3: the MAC keeps the low 23 bits, 01:00:5E:01:02:03.
  SUPVSR_SET_MULTICAST_PAGING(GW_NetAddr(239, 129, 2, 3));
  // The second byte of the group is 129, or 0x81. Its top bit does not fit into the 23 bits and is
  // lost, which leaves 01 behind the 5E.
  EXPECT_EQ(PassThruCmd_Param(23, 2), 0x015E);
  EXPECT_EQ(PassThruCmd_Param(23, 3), 0x0302);
  g_calls.clear();
  SUPVSR_SET_MULTICAST_PAGING(GW_NetAddr(224, 0, 0, 1));
  EXPECT_THAT(g_calls, ::testing::IsEmpty()) << "a group already there is not sent again";
  for (std::uint8_t i = 0; i < 22; ++i) SUPVSR_SET_MULTICAST_PAGING(GW_NetAddr(239, 1, 1, i));
  // The 0 returned for a full table is also the number of the first slot. The next new group is
  // therefore written over slot 0, and the group that was there is no longer found.
  EXPECT_EQ(Paging_FreeSlot(), 0) << "all 24 in use";
  g_calls.clear();
  SUPVSR_SET_MULTICAST_PAGING(GW_NetAddr(239, 2, 2, 2));
  EXPECT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_adwPagingGroup[0], GW_NetAddr(239, 2, 2, 2));
  EXPECT_EQ(Paging_GroupExists(GW_NetAddr(224, 0, 0, 1)), 0);
}

TEST_F(Tones, ChanInitDestroysOnlyThePortsWithAConnection) {
  g_aiConnId[1] = 1;
  g_aiConnId[6] = 6;
  g_abPortActive[6] = 1;
  GW_Chan_Init();
  std::vector<std::string> calls;
  for (const Call& k : g_calls) calls.push_back(k.what);
  EXPECT_EQ(calls, (std::vector<std::string>{"p1 destroy", "p6 destroy"}));
  // RecDestroy does not touch the active flag, so it is GW_Chan_Init that has cleared it.
  EXPECT_EQ(g_abPortActive[6], 0);
}

}  // namespace
