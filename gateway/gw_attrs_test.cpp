// The board and line attributes as the dispatcher hands them over: tables
// of elements with the lengths the handlers take and wrong ones, the walk's
// end, the cabinet check's monitor control, the start-time text and the
// LED blink switch.
#include "gateway/gw_attrs.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/gw_dsp.h"
#include "gateway/ipkts_test_fixture.h"
#include "platform/psu_monitor.h"

namespace {

using gwtest::Bytes;
using gwtest::Cat;

// The tests pass attribute and LED messages through gwtest::Deliver, then compare the globals the
// handlers wrote, and often the trace text, with expected values; the dump test calls
// Dump_pxHandset directly. Tables of cases share those globals, so the loops set them again before
// a case where the outcome depends on it. A body is a run of elements: tag, length, value bytes.
// These four bytes are the call ID that the fixture stores for port 2, so line messages carrying
// them act on index 2.
const std::uint8_t kPort2Id[4] = {0xC0, 0xA8, 0x00, 0x12};

// Sets the globals to known values and gives port 2 its call ID, so that Line() has a port to
// reach. Board() uses the board's call ID instead and addresses no port.
class Attributes : public gwtest::CallControl {
 protected:
  Attributes() {
    for (auto& t : g_sToneLevelTbl) t = 17;
    PCM_HDTMF = 0;
    RTP_HDTMF = 20;
    g_ucDefCodec = 0;
    g_ucPtimeCodec4 = 30;
    g_ucPtimeOther = 20;
    g_bT38Enabled = 0;
    g_ucCabinetCheck = 0;
    g_wCabinetNumber = 0;
    std::uint32_t id;
    // Copied as raw bytes, so the ID in memory equals the bytes in the message whatever the host's
    // byte order.
    std::memcpy(&id, kPort2Id, 4);
    g_adwCallId[2] = id;
    // Discards text printed during set-up, so that a later search sees only what the test caused.
    TakeConsole();
  }
  static void Board(const Bytes& body) { gwtest::Deliver(gwtest::Msg(IPKTS_CALLID_BOARD, IPKTS_BOARD_ATTR, body)); }
  static void Line(const Bytes& body) { gwtest::Deliver(gwtest::Msg(kPort2Id, IPKTS_LINE_ATTR, body)); }
  static std::string TakeConsole() { return gwtest::TakeConsole(); }
};

struct BoardCase {
  const char* name;
  Bytes body;
  std::function<void()> check;
  const char* trace;  // a line that must be traced, "" for none of the handler's
};

TEST_F(Attributes, BoardElementsWithTheirLengthsAndWrongOnes) {
  // Times are scaled: ring detect n gives 20n - 5 (2 gives 35, 10 gives 195), while ring stop and
  // release guard give 20n (30 gives 600, 5 gives 100). A zero or a wrong length yields the
  // default for the ring times, 35 and 1200, not the value held before.
  const std::vector<BoardCase> cases = {
      {"ring detect 2", {1, 1, 2}, [] { EXPECT_EQ(tmRingDetect, 35); }, "PSTN_SetBoardAttributes : tmRingDetect=35"},
      {"ring detect 10", {1, 1, 10}, [] { EXPECT_EQ(tmRingDetect, 195); }, "tmRingDetect=195"},
      {"ring detect of 2 bytes", {1, 2, 10, 0}, [] { EXPECT_EQ(tmRingDetect, 35); }, ""},
      {"ring detect 0", {1, 1, 0}, [] { EXPECT_EQ(tmRingDetect, 35); }, ""},
      {"ring stop 30", {2, 1, 30}, [] { EXPECT_EQ(tmRingStop, 600); }, "PSTN_SetBoardAttributes : tmRingStop=600"},
      {"ring stop 0", {2, 1, 0}, [] { EXPECT_EQ(tmRingStop, 1200); }, ""},
      {"ring stop empty", {2, 0}, [] { EXPECT_EQ(tmRingStop, 1200); }, ""},
      {"release guard 5",
       {3, 1, 5},
       [] {
         for (auto g : tmReleaseGuard) EXPECT_EQ(g, 100);
       },
       "tmReleaseGuard=100"},
      {"release guard of 2 bytes",
       {3, 2, 5, 5},
       [] {
         for (auto g : tmReleaseGuard) EXPECT_EQ(g, 400);
       },
       "tmReleaseGuard=400"},
      {"pulse rate 2",
       {4, 1, 2},
       [] {
         for (auto r : PulseRate) EXPECT_EQ(r, 2);
       },
       "PulseRate=2"},
      {"pulse rate empty",
       {4, 0},
       [] {
         for (auto r : PulseRate) EXPECT_EQ(r, 0);
       },
       "PulseRate=0"},
      {"dial type 0x0F", {0x0B, 2, 0x0F, 0}, [] { EXPECT_EQ(DialType, 0x0F); }, "DialType=0f"},
      {"dial type of 1 byte", {0x0B, 1, 0x0F}, [] { EXPECT_EQ(DialType, 3); }, "DialType=03"},
      {"gain of 8 bytes",
       {0x19, 8, 9, 1, 2, 3, 4, 5, 6, 7},
       [] {
         // Byte i of the value goes to entry i, for half as many entries as there are bytes. Eight
         // bytes cover entries 0 to 3, but entry 0 is skipped, so the 9 is dropped and entry 4
         // keeps 17.
         EXPECT_EQ(g_sToneLevelTbl[0], 17);
         EXPECT_EQ(g_sToneLevelTbl[1], 1);
         EXPECT_EQ(g_sToneLevelTbl[3], 3);
         EXPECT_EQ(g_sToneLevelTbl[4], 17);
       },
       ""},
      {"codec type", {0x1B, 1, 18}, [] { EXPECT_EQ(g_ucDefCodec, 18); }, ""},
      {"capability 4/0 and 8/40",
       {0x47, 4, 4, 0, 8, 40},
       [] {
         // The value is pairs of codec and packet time. Codec 4 has a time of its own and other
         // codecs share one; a time of 0 changes nothing, so 4/0 leaves 30 while 8/40 sets the
         // shared time.
         EXPECT_EQ(g_ucPtimeCodec4, 30);
         EXPECT_EQ(g_ucPtimeOther, 40);
       },
       ""},
      {"capability 0/0 and 4/60",
       {0x47, 4, 0, 0, 4, 60},
       [] {
         EXPECT_EQ(g_ucPtimeCodec4, 60);
         EXPECT_EQ(g_ucPtimeOther, 20);
       },
       ""},
      {"capability of 2 bytes",
       {0x47, 2, 4, 60},
       [] {
         EXPECT_EQ(g_ucPtimeCodec4, 30);
         EXPECT_EQ(g_ucPtimeOther, 20);
       },
       ""},
      {"DTMF gain",
       {0x2F, 2, 12, 22},
       [] {
         EXPECT_EQ(PCM_HDTMF, 12);
         EXPECT_EQ(RTP_HDTMF, 22);
         // The first byte, 12, is also the level of entries 49 to 60 and 65 to 76; the entries
         // around them must keep 17.
         for (int i = 0; i < GW_TONE_IDS; ++i)
           EXPECT_EQ(g_sToneLevelTbl[i], (i >= 49 && i <= 60) || (i >= 65 && i <= 76) ? 12 : 17) << i;
         // 34 equals the sum of the two gains, 12 + 22.
         for (auto g : g_aucGainIdx) EXPECT_EQ(g, 34);
       },
       "PCM_HDTMF=12, RTP_HDTMF=22"},
      {"DTMF gain of 1 byte", {0x2F, 1, 12}, [] { EXPECT_EQ(PCM_HDTMF, 0); }, ""},
      {"T.38 on in the container", {0x7F, 3, 1, 1, 1}, [] { EXPECT_EQ(g_bT38Enabled, 1); },
       "Board Attribute : T38 Enable"},
      {"unknown tags skipped", {0x33, 2, 1, 1, 0x55, 0, 1, 1, 7}, [] { EXPECT_EQ(tmRingDetect, 135); },
       "tmRingDetect=135"},
      {"the walk stops at an element that runs past the body",
       {1, 1, 3, 2, 5, 1},
       [] {
         // Ring detect 3 gives 3 * 20 - 5 = 55. The next element claims five bytes with one left,
         // so it is not applied at all: ring stop keeps the seeded 1234 and does not even fall
         // back to 1200.
         EXPECT_EQ(tmRingDetect, 55);
         EXPECT_EQ(tmRingStop, 1234);
       },
       "tmRingDetect=55"},
  };
  for (const BoardCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before the seeds below, which it would otherwise overwrite with defaults.
    PSTN_InitDefaults();
    tmRingStop = 1234;  // tells "untouched" from the default
    tmRingDetect = 999;
    DialType = 0xFF;
    for (auto& t : g_sToneLevelTbl) t = 17;
    for (auto& g : g_aucGainIdx) g = 0;
    g_ucPtimeCodec4 = 30;
    g_ucPtimeOther = 20;
    PCM_HDTMF = 0;
    RTP_HDTMF = 20;
    // With eight ports the dial type is stored unshifted, as the table expects.
    UseBoard(8);
    Board(c.body);
    c.check();
    const std::string out = TakeConsole();
    if (*c.trace) {
      EXPECT_NE(out.find(c.trace), std::string::npos) << out;
    } else {
      // An empty trace still demands something: no line with the board handler's prefix may
      // appear.
      EXPECT_EQ(out.find("PSTN_SetBoardAttributes"), std::string::npos) << out;
    }
  }
}

TEST_F(Attributes, DialTypeShiftsToTheFirstPortOfAFourPortBoard) {
  UseBoard(4);
  Board({0x0B, 2, 0x0F, 0});
  // On a four-port board the mask moves up four bits: 0x0F << 4 = 0xF0.
  EXPECT_EQ(DialType, 0xF0);
}

TEST_F(Attributes, GainElementsWriteNoFurtherThanTheLastToneLevel) {
  // 255 value bytes would reach entry 126.
  Bytes body{0x19, 255};
  for (int i = 0; i < 255; ++i) body.push_back(static_cast<std::uint8_t>(i));
  Board(body);
  // The bytes count up from 0, so entry i must hold i up to the table's last entry.
  for (int i = 1; i < GW_TONE_IDS; ++i) EXPECT_EQ(g_sToneLevelTbl[i], i) << i;
  EXPECT_EQ(g_sToneLevelTbl[0], 17);
}

TEST_F(Attributes, DiffServPretagSetsTheDscpAndTheKeysAnd255OnlyTheKeys) {
  g_ucDscp = 4;
  Board({0x59, 1, 0x2E});
  EXPECT_EQ(g_ucDscp, 0x2E);
  EXPECT_EQ(Key("IF0DIFFSERV"), "ENABLED");
  EXPECT_NE(TakeConsole().find("DIFF_SERV_PRETAG >>> DSCP = 2e"), std::string::npos);
  Board({0x59, 1, 0xFF});
  // 255 is a switch-off code, not a DSCP: the earlier 0x2E stays and only the key changes.
  EXPECT_EQ(g_ucDscp, 0x2E);
  EXPECT_EQ(Key("IF0DIFFSERV"), "DISABLED");
}

TEST_F(Attributes, TheCabinetCheckStartsAndStopsTheMonitor) {
  // The queues must be open before the first message, as the handler posts to them and the loop
  // reads them back.
  ASSERT_EQ(PsuMon_OpenQueues(), 0);
  struct Case {
    const char* name;
    Bytes body;
    Bytes ctrl;  // empty: none posted
  };
  // Container 0x7F holds elements of its own: 6 is the check, 8 the cabinet number, high byte
  // first. Any non-zero check is posted as 1, so 2 gives {1}. A number in the same message follows
  // as 0 and its two bytes; without a valid check nothing is posted.
  const std::vector<Case> cases = {
      {"check with a number", {0x7F, 7, 6, 1, 1, 8, 2, 0x01, 0x2C}, {1, 0, 0x01, 0x2C}},
      {"check alone", {0x7F, 3, 6, 1, 2}, {1}},
      {"check off", {0x7F, 3, 6, 1, 0}, {0}},
      {"number alone", {0x7F, 4, 8, 2, 0, 9}, {}},
      {"a check of no bytes", {0x7F, 2, 6, 0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board(c.body);
    std::uint8_t got[PSU_CTRL_MAX] = {};
    const int n = PsuMon_RecvCtrl(got);
    EXPECT_EQ(Bytes(got, got + n), c.ctrl);
  }
  // The fourth case's number, stored although it posted nothing; it replaced 0x012C from the
  // first.
  EXPECT_EQ(g_wCabinetNumber, 9);
  PsuMon_Stop();
}

// Unlike in BoardCase, the trace is required in every case, since a wrong length is traced too,
// with the default it led to.
struct LineCase {
  const char* name;
  Bytes body;
  std::function<void()> check;
  const char* trace;
};

TEST_F(Attributes, LineElementsWithTheirLengthsAndWrongOnes) {
  // Flash time is two bytes, high byte first, and doubled: 0x012C is 300, giving 600. Loop lost is
  // multiplied by 20, so 4 gives 80. Wrong lengths give defaults: 100 for flash time, 30 for loop
  // lost.
  const std::vector<LineCase> cases = {
      {"metering 3", {5, 1, 3}, [] { EXPECT_EQ(MeteringType[2], 3); }, "*** MeteringType[2]=3"},
      {"metering of 2 bytes", {5, 2, 3, 3}, [] { EXPECT_EQ(MeteringType[2], 0); }, "*** MeteringType[2]=0"},
      {"flash type 1", {6, 1, 1}, [] { EXPECT_EQ(FlashType[2], 1); }, "*** FlashType[2]=1"},
      {"trunk type 0/2", {7, 2, 0, 2}, [] { EXPECT_EQ(TrunkType[2], 2); }, "*** TrunkType[2]=2"},
      {"trunk type of 1 byte", {7, 1, 2}, [] { EXPECT_EQ(TrunkType[2], 1); }, "*** TrunkType[2]=1"},
      {"flash time 0x012C", {8, 2, 0x01, 0x2C}, [] { EXPECT_EQ(tmFlash[2], 600); }, "*** tmFlash[2]=600"},
      {"flash time of 1 byte", {8, 1, 50}, [] { EXPECT_EQ(tmFlash[2], 100); }, "*** tmFlash[2]=100"},
      {"loop lost 4", {9, 1, 4}, [] { EXPECT_EQ(tmLoopLost[2], 80); }, "*** tmLoopLost[2]=80"},
      {"loop lost empty", {9, 0}, [] { EXPECT_EQ(tmLoopLost[2], 30); }, "*** tmLoopLost[2]=30"},
      {"several, the last overrunning",
       {5, 1, 4, 9, 1, 2, 6, 3, 1},
       [] {
         EXPECT_EQ(MeteringType[2], 4);
         EXPECT_EQ(tmLoopLost[2], 40);
         // The last element claims three bytes with one left, so the seeded 7 survives while the
         // two elements before it take effect.
         EXPECT_EQ(FlashType[2], 7);
       },
       "*** tmLoopLost[2]=40"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    PSTN_InitDefaults();
    MeteringType[2] = FlashType[2] = 7;
    Line(c.body);
    c.check();
    // A line message may change its own port only; the other seven must still have the default
    // flash time.
    for (int p = 0; p < 8; ++p) {
      if (p != 2) {
        EXPECT_EQ(tmFlash[p], 100) << "port " << p;
      }
    }
    EXPECT_NE(TakeConsole().find(c.trace), std::string::npos);
  }
}

TEST_F(Attributes, StartTimeTextIsMadeOnceAndOnlyFromAValidDate) {
  struct Case {
    const char* name;
    Bytes date;  // day, month, year, weekday, hour, minute, second
    const char* text;
  };
  // Years below 90 belong to 20xx and the rest to 19xx, so 89 is 2089 and 90 is 1990. Weekday 0 is
  // Monday and 6 Sunday; a weekday of 7 or a month outside 1 to 12 leaves the text empty.
  const std::vector<Case> cases = {
      {"2012", {18, 12, 12, 1, 9, 5, 7}, "09:05:07, 18(Tue) Dec 2012"},
      {"year 89", {1, 1, 89, 6, 23, 59, 59}, "23:59:59, 1(Sun) Jan 2089"},
      {"year 90", {29, 2, 90, 0, 0, 0, 0}, "00:00:00, 29(Mon) Feb 1990"},
      {"weekday 7", {1, 1, 12, 7, 0, 0, 0}, ""},
      {"month 0", {1, 0, 12, 1, 0, 0, 0}, ""},
      {"month 13", {1, 13, 12, 1, 0, 0, 0}, ""},
  };
  char text[64];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the first case's text would stay for the whole table, because an existing text
    // is not replaced.
    GW_ClearStartTimeText();
    Board(Cat({{0x1D, 7}, c.date}));
    GW_StartTimeText(text, sizeof text);
    EXPECT_STREQ(text, c.text);
  }
  GW_ClearStartTimeText();
  Board({0x1D, 7, 18, 12, 12, 1, 9, 5, 7});
  Board({0x1D, 7, 19, 12, 12, 2, 9, 5, 7});
  GW_StartTimeText(text, sizeof text);
  EXPECT_STREQ(text, "09:05:07, 18(Tue) Dec 2012") << "made once";
  GW_ClearStartTimeText();
  Board({0x1D, 6, 18, 12, 12, 1, 9, 5});
  GW_StartTimeText(text, sizeof text);
  EXPECT_STREQ(text, "") << "6 bytes are not a date";
}

TEST_F(Attributes, LedBlinkIsOnlySwitchedOnWhileEveryLineIsIdle) {
  // The switch is the second body byte; any non-zero value is stored as 1.
  auto blink = [](std::uint8_t v) {
    gwtest::Deliver(gwtest::Msg(IPKTS_CALLID_BOARD, IPKTS_LED_BLINK, {0, v}));
    return g_ucLedBlink;
  };
  EXPECT_EQ(blink(1), 1);
  EXPECT_EQ(blink(0), 0);
  EXPECT_EQ(blink(5), 1);
  pxHandset[6].oLineState = RING_ACTIVEON_STATE;
  // The flag was 1 after the call with 5, so 0 here shows that a refused request also turns
  // blinking off.
  EXPECT_EQ(blink(1), 0) << "refused while a line rings";
  pxHandset[6].oLineState = IDLE_STATE;
}

TEST_F(Attributes, TheLineRecordDumpListsEveryFieldInOrder) {
  pxHandset[3].oLineState = RING_START_STATE;
  pxHandset[3].dwStateTimer = 1200;
  Dump_pxHandset(3);
  const std::string out = TakeConsole();
  // Only the line state and the state timer are checked with values; the other fields are checked
  // by name.
  const char* fields[] = {"oLineState 2",   "oSamplingCount", "oPulseCount",   "oLastPulseSample", "oCurrentPulseSample",
                          "oRingPatternCount", "oDtmfPressed", "oDtmfStatus",  "oPhoneState",      "oDtmfOutgoing",
                          "oStateIndex",    "bOffHook",       "bRinging",      "bFirstRing",       "oVMWIStatus",
                          "wRingOnTimer",   "wRingOffTimer",  "dwLastAudioTone", "dwStateTimer 1200", "dwRingTimer"};
  std::size_t at = out.find("* HandSet Value for port 3\n");
  ASSERT_NE(at, std::string::npos) << out;
  for (const char* f : fields) {
    // Each search starts at the previous hit, so a field printed out of order is not found and the
    // test fails.
    const std::size_t next = out.find(std::string("  - ") + f, at);
    ASSERT_NE(next, std::string::npos) << f << "\n" << out;
    at = next;
  }
}

}  // namespace
