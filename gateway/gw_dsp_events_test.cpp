// DSP events and the gateway's own command path: one table of event records
// and the flags they leave, busy and error confirmation on a stepped clock,
// Dsp_SendCmdWait's time-out, a late answer and two threads at once against
// the simulated DSP, the answer decodes, the link hook and the alarm loop.
#include "gateway/gw_dsp_events.h"

#include <chrono>
#include <functional>
#include <memory>
#include <cstring>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gateway/gw_dsp.h"
#include "gateway/gw_dsp_cmd.h"
#include "gateway/gw_dsp_records.h"
#include "platform/clock.h"
#include "platform/watchdog.h"
#include "tests/support/sim_root.h"
#include "vapi/vapi_init.h"

namespace {

// Puts back the event state, then the inputs the events consult but other parts own: nation code,
// detection mask, DTMF guard, first-digit wait, modem line, SMS status and the caller-ID flags.
// One left set would change later cases; a guard of 3, for example, makes the port drop its
// digits.
void Clear() {
  Dsp_EventsInit();
  NationCode = 0;
  g_ucCptDetectMask = 0;
  for (int p = 0; p < GW_MAX_PORTS; ++p) {
    g_oFirstDialDigitToPx[p] = 0;
    g_awDtmfGuard[p] = 0;
    g_abModemLine[p] = 0;
    smsStatus[p] = 0;
    g_abCidDelivered[p] = 0;
    g_abUkAcLoad[p] = 0;
  }
}

// Lays the record at the start of a zeroed block of the library's full record size and sends it
// through the port's own callback. A port outside the table borrows slot 0's callback but stays in
// the record, so port 9 tests the check on the record's port and not the table index.
void Tone(std::uint32_t port, std::uint16_t tone, std::uint32_t stamp = 0) {
  alignas(8) std::uint8_t block[VAPI_EVENT_RECORD_SIZE] = {};
  const VapiEvtToneDetect e{port, tone, 0, stamp};
  std::memcpy(block, &e, sizeof e);
  g_apfnPortEventCB[port < GW_MAX_PORTS ? port : 0](eVAPI_TONE_DETECT_EVENT, block);
}

// The parameters start at ausWords[1]; word 0 stays zero and is included in usCount, so one
// parameter gives a count of 2.
void Ind(std::uint32_t port, std::uint16_t fcode, std::vector<std::uint16_t> params, std::uint8_t device = 0) {
  VapiEvtUndefined u{};
  u.ucDevice = device;
  u.uiId = port;
  u.usFcode = fcode;
  u.usCount = static_cast<std::uint16_t>(params.size() + 1);
  for (std::size_t i = 0; i < params.size(); ++i) u.ausWords[i + 1] = params[i];
  Vapi_Event_Callback(eVAPI_UNDEFINED_EVENT, &u);
}

// The record carries only a pointer to the data, hence the static array. The length n excludes two
// bytes that the kept block includes: n = 252 gives 254 bytes, the longest the table expects to be
// kept, and n = 253 gives 255 and is dropped. Each byte below 256 equals its index, which lets a
// case check the last one copied.
void Cid(std::uint32_t port, std::uint16_t status, std::uint8_t n) {
  static std::uint8_t data[300];
  for (int i = 0; i < 300; ++i) data[i] = static_cast<std::uint8_t>(i);
  alignas(8) std::uint8_t block[VAPI_EVENT_RECORD_SIZE] = {};
  const VapiEvtCidDetected e{port, status, n, data};
  std::memcpy(block, &e, sizeof e);
  Vapi_Event_Callback(eVAPI_CALLER_ID_DETECTED_EVENT, block);
}

TEST(DspEvents, RecordsAndTheFlagsTheyLeave) {
  struct Case {
    const char* what;
    std::function<void()> setup, event;
    std::function<bool()> holds;
  };
  auto none = [] {};
  // Digits 1 to 9 keep their number, 0 becomes 10, star and hash 11 and 12, and A to D (tones 12
  // to 15) 16 to 19. Tone 255 ends whichever tone the port saw last, so the fax cases send two
  // events: the kind comes from the first, the ended flag from the second.
  const Case cases[] = {
      {"digit 0 is code 10", none, [] { Tone(2, 0, 77); },
       [] { return g_abDigitDetected[2] == 1 && g_oDigitDetectedData[2] == 10 && g_aucLastTone[2] == 10 && g_adwToneStamp[2] == 77u; }},
      {"9", none, [] { Tone(2, 9); }, [] { return g_oDigitDetectedData[2] == 9; }},
      {"star 11", none, [] { Tone(2, 10); }, [] { return g_oDigitDetectedData[2] == 11; }},
      {"hash 12", none, [] { Tone(2, 11); }, [] { return g_oDigitDetectedData[2] == 12; }},
      {"A 16", none, [] { Tone(2, 12); }, [] { return g_oDigitDetectedData[2] == 16; }},
      {"D 19", none, [] { Tone(2, 15); }, [] { return g_oDigitDetectedData[2] == 19; }},
      {"dropped while the port dials", [] { g_awDtmfGuard[2] = 3; }, [] { Tone(2, 5); },
       [] { return g_abDigitDetected[2] == 0 && g_aucLastTone[2] == 0xFF; }},
      {"dropped while the first digit waits", [] { g_oFirstDialDigitToPx[2] = 1; }, [] { Tone(2, 5); },
       [] { return g_abDigitDetected[2] == 0 && g_aucLastTone[2] == 0xFF; }},
      {"end of CNG", none, [] { Tone(1, 32); Tone(1, 255); }, [] { return g_aucFaxTone[1] == 1 && g_abFaxToneEnded[1] == 1; }},
      {"end of V.21", none, [] { Tone(1, 34); Tone(1, 255); }, [] { return g_aucFaxTone[1] == 16 && g_abFaxToneEnded[1] == 1; }},
      {"end of ANS", none, [] { Tone(1, 16); Tone(1, 255); }, [] { return g_aucFaxTone[1] == 4 && g_abFaxToneEnded[1] == 1; }},
      {"end of ANS on a modem line", [] { g_abModemLine[1] = 1; }, [] { Tone(1, 16); Tone(1, 255); },
       [] { return g_abFaxToneEnded[1] == 0; }},
      {"end of a digit", none, [] { Tone(1, 3, 10); Tone(1, 255, 90); }, [] { return g_aucLastTone[1] == 0xFF; }},
      {"another tone is kept", none, [] { Tone(1, 48, 5); }, [] { return g_aucLastTone[1] == 48 && g_adwToneStamp[1] == 5u; }},
      {"an unknown tone changes nothing", none, [] { Tone(1, 200); }, [] { return g_aucLastTone[1] == 0xFF; }},
      {"a port beyond 7 is ignored", none, [] { Tone(9, 5); },
       [] {
         // All ports are searched, as a stray index could have marked a port other than the one
         // sent.
         for (int p = 0; p < GW_MAX_PORTS; ++p)
           if (g_abDigitDetected[p] != 0) return false;
         return true;
       }},
      {"an SMS port takes no digit", [] { smsStatus[2] = 1; }, [] { Tone(2, 5); }, [] { return g_abDigitDetected[2] == 0; }},
      {"caller ID of 254 bytes is kept", none, [] { Cid(4, 0, 252); },
       [] { return g_abCidReceived[4] == 1 && PortCidBuffer[4].usLength == 254 && PortCidBuffer[4].aucData[253] == 253 && g_abCidDelivered[4] == 1; }},
      {"caller ID of 255 bytes is dropped", none, [] { Cid(4, 0, 253); },
       [] { return g_abCidReceived[4] == 0 && g_abCidDelivered[4] == 1; }},
      {"caller ID with a status is only traced", none, [] { Cid(4, 1, 4); }, [] { return g_abCidReceived[4] == 0; }},
      {"caller ID on a UK trunk", [] { NationCode = 0x44FF; }, [] { Cid(4, 0, 4); }, [] { return g_abUkAcLoad[4] == 1; }},
      {"tone generation complete", [] { g_aucDtmfGenStep[3] = 2; },
       [] {
         // The step is set to 2 beforehand, so reading 0 afterwards shows that the completion
         // event cleared it.
         VapiEvtToneGenCmplt e{3, 0};
         Vapi_Event_Callback(eVAPI_TONE_GEN_CMPLT_EVENT, &e);
       },
       [] { return g_aucDtmfGenStep[3] == 0; }},
      {"dial tone, not in the mask", none, [] { Ind(5, 0x8017, {50}); },
       [] { return g_aucCptKind[5] == 1 && g_abDialToneSeen[5] == 1 && g_abCptPending[5] == 0; }},
      {"ring-back in the mask", [] { g_ucCptDetectMask = 1u << 5; }, [] { Ind(5, 0x8017, {97}); },
       [] { return g_aucCptKind[5] == 2 && g_abCptPending[5] == 1; }},
      {"voice", none, [] { Ind(5, 0x8017, {82}); }, [] { return g_abVoiceDetected[5] == 1; }},
      {"FFT busy", [] { g_ucCptDetectMask = 0xFF; }, [] { Ind(5, 0x8017, {98}); }, [] { return g_aucCptKind[5] == 3 && g_abCptPending[5] == 1; }},
      {"detector 2 on is busy", none, [] { Ind(5, 0x9118, {0x0201}); }, [] { return g_aucCptKind[5] == 3; }},
      {"detector 4 on is error", none, [] { Ind(5, 0x9118, {0x0401}); }, [] { return g_aucCptKind[5] == 4; }},
      {"detector 3 is ignored", none, [] { Ind(5, 0x9118, {0x0301}); }, [] { return g_aucCptKind[5] == 0; }},
      {"a detector off is ignored", none, [] { Ind(5, 0x9118, {0x0000}); }, [] { return g_aucCptKind[5] == 0; }},
      {"a device indication is ignored", none, [] { Ind(5, 0x8017, {50}, 1); }, [] { return g_aucCptKind[5] == 0; }},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since every row fails at the same EXPECT line.
    SCOPED_TRACE(c.what);
    Clear();
    c.setup();
    c.event();
    EXPECT_TRUE(c.holds());
  }
  Clear();
}

std::atomic<std::int64_t> g_now_ms{1000000};
// Ignores the clock asked for and splits the milliseconds: 1000300 becomes 1000 s and 300000000
// ns. Time moves only when a test adds to g_now_ms, so window checks don't depend on the machine's
// speed.
int SteppedClock(clockid_t, timespec* ts) {
  const std::int64_t ms = g_now_ms.load();
  ts->tv_sec = ms / 1000;
  ts->tv_nsec = (ms % 1000) * 1000000;
  return 0;
}

// Report 52 counts towards busy (kind 3) and 53 towards error (kind 4). The port's kind stays 0
// until enough reports of one kind have come within the window.
TEST(DspEvents, BusyNeedsTwoReportsErrorThreeOnAStepClock) {
  ClockSetGettime(SteppedClock);
  Clear();
  // On and off times are in 20 ms units: 25 + 25 units are 1000 ms.
  CptOnTable[3] = CptOffTable[3] = 25;  // a 1 s busy cadence: window 1600 ms
  Ind(6, 0x8017, {52});
  EXPECT_EQ(g_aucCptKind[6], 0);
  EXPECT_EQ(CptConfirmRec[6].dwWindow, 1600u);
  // 1000 ms is inside the 1600 ms window, so the second report adds to the first instead of
  // starting a new count.
  g_now_ms += 1000;
  Ind(6, 0x8017, {52});
  EXPECT_EQ(g_aucCptKind[6], 3) << "busy on the second report";
  EXPECT_EQ(CptConfirmRec[6].ucCount, 0);

  Clear();
  Ind(6, 0x8017, {53});
  Ind(6, 0x8017, {53});
  EXPECT_EQ(g_aucCptKind[6], 0);
  // A change of kind discards the count, here two error reports. Were they kept, the next error
  // report would already be the third and the check for 0 below would fail.
  Ind(6, 0x8017, {52});  // busy after error starts again
  EXPECT_EQ(CptConfirmRec[6].ucKind, 3);
  EXPECT_EQ(CptConfirmRec[6].ucCount, 1);
  Ind(6, 0x8017, {53});
  Ind(6, 0x8017, {53});
  EXPECT_EQ(g_aucCptKind[6], 0);
  g_now_ms += 300;
  Ind(6, 0x8017, {53});
  EXPECT_EQ(g_aucCptKind[6], 4) << "error on the third";
  EXPECT_EQ(CptConfirmRec[6].ucKind, 0) << "the record starts again";
  // Takes the stepped clock out again; it is process-wide and would otherwise stand still for the
  // tests that follow.
  ClockSetGettime(nullptr);
  Clear();
}

// ---------------------------------------------------------------------------
// The own command path on the simulated DSP.

class DspCmd : public ::testing::Test {
 protected:
  // The hooks go in after the device is open, and the command tree is made before any test sends a
  // command. Standard output is given back before the first ASSERT, which may return early and
  // would leave it captured.
  void SetUp() override {
    testing::internal::CaptureStdout();
    const std::int32_t st = VAPI_Init();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(st, 0);
    ASSERT_EQ(VAPI_OpenDevice(0, nullptr), 0);
    Dsp_InstallHooks();
    Dsp_CmdReset();
    ASSERT_EQ(Dsp_CmdTreeCreate(), 0);
  }
  void TearDown() override {
    // The library's close does not stop its receive thread, which may still
    // be handing the last answer on after GTL_CB woke the caller: one
    // blocking library request first, whose completion comes after it.
    dsp().Control("fail clear");
    // This request must itself be answered to serve as a barrier, which is why the injected
    // failures are cleared first: the time-out test ends with answers being dropped.
    std::uint16_t type = 0;
    Vapi_Get_DeviceType(&type);
    VAPI_Close();
    Dsp_CmdReset();
  }
  board::sim::DspSim& dsp() { return root_.sim().dsp(); }
  // As a member it is built before SetUp and destroyed after TearDown, so the simulated DSP
  // outlives VAPI_Close. Each test gets a new one.
  tkrb::test::SimRoot root_{tkrb::test::QuietOptions()};
};

TEST_F(DspCmd, OddParameterCountsAndTheDecodedAnswers) {
  const std::uint16_t p[3] = {1, 2, 3};
  // The log's size before sending is the index of the next entry, so at(mark) below is this
  // command and not one from SetUp.
  const std::size_t mark = dsp().Log().size();
  // Three parameters make a length of 8 + 6 = 14 (0x0e), which is padded to 16 bytes. The five
  // logged words are the zero word that ends the header, the three parameters and one word of
  // padding.
  EXPECT_EQ(Dsp_SendCmdWait(0, 2, 0, 0xFFFF, 0x8000, p, 3, 0, nullptr), 0) << "answered (class 2 on ffff is logged)";
  const std::string line = dsp().Log().at(mark);
  EXPECT_THAT(line, ::testing::HasSubstr("len=0e"));
  EXPECT_THAT(line, ::testing::HasSubstr("wc=5 words=0000,0001,0002,0003,0000")) << "a 16-byte body";

  char text[DSP_VERSION_TEXT_SIZE] = {};
  EXPECT_EQ(Vapi_Query_SpuVersion(text), 0);
  EXPECT_STREQ(text, board::sim::DspSim::kVersionText);
  struct Case {
    const char* text;
    bool passes;
  };
  // The prefix doesn't matter, but the numbers after it do: 1_0_3 fails on its zero and 1_2 for
  // want of a third number, while a fourth number does no harm.
  for (const Case& c : {Case{"MSP_1_2_3", true}, Case{"MSP_1_0_3", false}, Case{"MSP_1_2", false},
                        Case{"X_4_5_6_7", true}, Case{"", false}}) {
    dsp().SetVersionText(c.text);
    EXPECT_EQ(Vapi_Check_SpuVersion(nullptr) > 0, c.passes) << c.text;
  }
  EXPECT_EQ(Vapi_Mii_Read(1, 1), 0x782D);
  EXPECT_EQ(Vapi_Mii_Write(1, 4, 0x0021), 0);
  EXPECT_EQ(Vapi_Mii_Read(1, 4), 0x0021);
  std::uint32_t st[50] = {};
  EXPECT_EQ(Vapi_Get_DevStat(0, st, 50), 0);
  EXPECT_GT(st[2], 0u) << "commands received";
  std::uint32_t two[2] = {};
  EXPECT_EQ(Vapi_Get_DevStat(0, two, 2), 0) << "bounded by the caller's room";
  // Starts at 1 so that the 0 expected below must have been written by the call.
  std::uint16_t type = 1;
  EXPECT_EQ(Vapi_Get_DeviceType(&type), 0);
  EXPECT_EQ(type, 0);
  dsp().SetDeviceType(0x31);
  EXPECT_EQ(Vapi_Get_DeviceType(&type), 0);
  EXPECT_EQ(type, GW_DSP_TYPE_MSP801);
  EXPECT_EQ(Dsp_SendCmdWait(0, 6, 1, 0xFFFF, 0x0022, nullptr, 0, 0, nullptr), 0);
  EXPECT_THAT(dsp().Violations(), ::testing::IsEmpty());
}

TEST_F(DspCmd, SequenceWrapsFrom255To0) {
  // Run up to 255 and past it.
  while (Dsp_CmdNextSeq() != 255) Dsp_SendCmdWait(0, 6, 0, 0xFFFF, 0x9331, nullptr, 0, 0, nullptr);
  // This command takes sequence 255. Dsp_CmdNextSeq only shows the number to be used next, without
  // consuming it, so it must now read 0.
  EXPECT_EQ(Dsp_SendCmdWait(0, 6, 0, 0xFFFF, 0x9331, nullptr, 0, 0, nullptr), 0);
  EXPECT_EQ(Dsp_CmdNextSeq(), 0);
  // Zero has to work as an ordinary sequence number; treating it as "none" would leave this read
  // without its answer.
  EXPECT_EQ(Vapi_Mii_Read(2, 0), board::sim::DspPhy::kControl) << "sequence 0 answered";
}

TEST_F(DspCmd, TimeOutThenTheLateAnswerFindsNoWaiter) {
  // The delay is longer than the command's wait of about 2000 ms, so the caller gives up some 300
  // ms before the answer comes. The upper bound of 2300 ms below shows that it was the time-out
  // that ended the call.
  dsp().Control("fail delay 2300");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Vapi_Mii_Read(1, 0), 0x00FF) << "no answer";
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(1990));
  EXPECT_LT(took, std::chrono::milliseconds(2300));
  // The late answer arrives while the next command waits: that one is
  // answered, the late one dropped.
  EXPECT_EQ(Vapi_Mii_Read(1, 0), board::sim::DspPhy::kControl);
  // Carries the test past the late answer's due time even if the read above returned at once: 2000
  // + 400 is more than 2300 ms. The write then shows that the path still works.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(Vapi_Mii_Write(1, 4, 0x01E1), 0);

  dsp().Control("fail drop");
  // A write reports a missing answer as -1, whereas a read gives 0x00FF.
  EXPECT_EQ(Vapi_Mii_Write(1, 4, 0x01E1), -1);
}

TEST_F(DspCmd, TwoThreadsAtOnce) {
  std::atomic<int> bad{0};
  // Each thread uses its own PHY address and register value, so an answer handed to the wrong
  // caller shows up as a wrong value. Failures are counted in an atomic and checked after both
  // joins.
  auto run = [&](int addr, std::uint16_t reg4) {
    for (int i = 0; i < 40; ++i) {
      if (Vapi_Mii_Write(addr, 4, reg4) != 0) ++bad;
      if (Vapi_Mii_Read(addr, 4) != reg4) ++bad;
    }
  };
  std::thread a(run, 1, 0x0021), b(run, 2, 0x0181);
  a.join();
  b.join();
  EXPECT_EQ(bad.load(), 0) << "each answer reached its own caller";
}

// The answer hook walks the commands of a frame by their padded lengths;
// the last one's may reach past the body's end (lengths 9 to 11 pad to
// 12). The bodies are exactly as long as given, so that under
// AddressSanitizer a read past one fails the test.
TEST(DspAnswerHook, CommandsWalkedWithinTheBody) {
  // In turn: length 9 (padded to 12) in a 10-byte body; a whole command followed by one of length
  // 11 with only 9 bytes left; text lying beyond the 8 bytes its command's length covers; and
  // length 255 in an 8-byte body.
  const std::vector<std::vector<std::uint8_t>> bodies = {
      {9, 0, 2, 6, 0x31, 0x93, 0, 0, 1, 0},
      {8, 0, 4, 6, 0x10, 0, 0, 0, 11, 1, 2, 6, 0x31, 0x93, 0, 0, 7},
      {8, 0, 4, 6, 0x25, 0, 0, 0, 'a', '_', '1', '\r', 'b', '\r'},
      {0xFF, 0, 2, 6, 0x31, 0x93, 0, 0},
  };
  // The hook is called directly, without a DSP or a waiting command, so the tree is all it needs
  // from the command path.
  ASSERT_EQ(Dsp_CmdTreeCreate(), 0);
  for (const auto& b : bodies) {
    auto body = std::make_unique<std::uint8_t[]>(b.size());
    std::copy(b.begin(), b.end(), body.get());
    GtlMessage m{0x000B, static_cast<std::uint16_t>(b.size()), GTL_SUPERVISOR_CHANNEL, 0,
                 static_cast<std::uint32_t>(b.size()), body.get()};
    // The hook returns 0 even for a body whose lengths don't add up.
    EXPECT_EQ(GTL_CB(0, &m), 0);
  }
  Dsp_CmdReset();
}

TEST(DspDecode, BoundedByAnswerAndRoom) {
  // A text answer longer than the room, a short MII answer, statistics of
  // type 16 with its swapped words.
  std::uint8_t a[64] = {40, 0, 4, 6, 0x22, 0, 0, 0};
  for (int i = 8; i < 40; ++i) a[i] = 'a';
  char t[8];
  Dsp_DecodeAnswer(0x0022, a, sizeof a, t, sizeof t);
  EXPECT_STREQ(t, "aaaaaaa");
  // Length 12 leaves two parameters, 0 and 1, low byte first. The MII value would be the fourth,
  // so the decode gives -1. Dsp_ReplyParam counts from 0: index 1 is the last one present and
  // index 2 fails.
  std::uint8_t mii[12] = {12, 0, 2, 6, 0x31, 0x93, 0, 0, 0, 0, 1, 0};
  std::int32_t v = 0;
  Dsp_DecodeAnswer(0x9331, mii, sizeof mii, &v, sizeof v);
  EXPECT_EQ(v, -1) << "no P4";
  std::uint8_t s16[8 + 16] = {24, 0, 16, 5, 0, 0, 0, 0};
  // Statistics word 5 lies at bytes 10 and 11 after the header, high byte first here, so 0x12,
  // 0x34 must come out as 0x1234.
  s16[8 + 10] = 0x12;
  s16[8 + 11] = 0x34;
  std::uint16_t w[8] = {};
  Dsp_DecodeAnswer(0x0000, s16, sizeof s16, w, sizeof w);
  EXPECT_EQ(w[5], 0x1234);
  std::uint16_t out = 0;
  EXPECT_EQ(Dsp_ReplyParam(mii, 1, &out), 0);
  EXPECT_EQ(out, 1);
  EXPECT_EQ(Dsp_ReplyParam(mii, 2, &out), -1);
  char f[8];
  // Field 0 is the text after the first separator, not the "a" before it. The result is the
  // field's length, 0 when there is no such field.
  EXPECT_EQ(Str_Field("a_12_3", '_', 0, f, sizeof f), 2);
  EXPECT_STREQ(f, "12");
  EXPECT_EQ(Str_Field("a_12_3", '_', 2, f, sizeof f), 0);
}

TEST_F(DspCmd, LinkReportsReachTheHook) {
  g_bLinkEvent = 0;
  // The DSP knows the host once it has had a command.
  Vapi_Mii_Read(1, 0);
  ASSERT_EQ(dsp().Control("link down"), "ok\n");
  // The report arrives on the receive thread, so the test polls for up to 200 x 5 ms, about a
  // second. The status is read only after the flag, which is written last.
  for (int i = 0; i < 200 && g_bLinkEvent == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(g_bLinkEvent.load(), 1);
  EXPECT_EQ(g_dwLinkStatus.load(), 0u);
  // Cleared by hand, as the main tick would do, so that the second wait can't end on the first
  // report.
  g_bLinkEvent = 0;
  ASSERT_EQ(dsp().Control("link up"), "ok\n");
  for (int i = 0; i < 200 && g_bLinkEvent == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(g_dwLinkStatus.load(), 1u);
}

int g_slept = 0;
int g_rounds = 0;
void AlarmSleep(int ms) { g_slept += ms; }
// True for rounds 0 to 3 and false on the fifth call, giving four sleeps of 500 ms, 2000 ms in
// all.
bool AlarmGoOn() { return g_rounds++ < 4; }

TEST(DspAlarm, WatchdogOffThenBlinksUntilTheSeamEndsIt) {
  tkrb::test::SimRoot root{tkrb::test::QuietOptions()};
  // Set to 1 first, so that the 0 checked below proves the alarm switched it off. Without the
  // seam, Dsp_Down_Alarm would not return.
  g_bWatchdogEnable.store(1);
  Dsp_SetAlarmSeam(AlarmSleep, AlarmGoOn);
  Dsp_Down_Alarm();
  Dsp_SetAlarmSeam(nullptr, nullptr);
  EXPECT_EQ(g_bWatchdogEnable.load(), 0);
  EXPECT_EQ(g_slept, 4 * 500);
}

}  // namespace
