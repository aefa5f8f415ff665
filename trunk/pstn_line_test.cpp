// The trunk line state machine stepped tick by tick on the simulated trunk
// board: ring-look and polarity waveforms in, line events, DSP requests and
// the QMX timeline out.
#include "trunk/pstn_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "gateway/gw_services.h"
#include "platform/board_info.h"
#include "platform/runtime_params.h"
#include "platform/watchdog.h"
#include "tests/support/sim_root.h"
#include "trunk/pstn_qmx.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Event {
  int tick;
  std::uint8_t code;
  bool operator==(const Event&) const = default;
};
// GoogleTest finds this by argument-dependent lookup when an EXPECT_EQ on events fails. The cast
// to int matters: a std::uint8_t would be streamed as a character, not as a hex number. std::dec
// puts the stream back for the next tick.
void PrintTo(const Event& e, std::ostream* os) { *os << "{" << e.tick << ", 0x" << std::hex << int(e.code) << std::dec << "}"; }

// What the state machine asked of the DSP channel layer, with the tick.
struct DspCall {
  int tick;
  std::string what;  // "create", "destroy", "cmd N", "gain N"
  bool operator==(const DspCall&) const = default;
};
void PrintTo(const DspCall& c, std::ostream* os) { *os << "{" << c.tick << ", " << c.what << "}"; }

std::vector<DspCall> g_calls;
std::vector<std::pair<int, std::string>> g_callerIds;
int g_watchPort = 0;

int Now() { return static_cast<int>(g_dwMainTick.load()); }
// Only the watched port is noted. The other ports are scanned in the same ticks, and their idle
// connections would otherwise turn up in vectors that the tests compare exactly.
void Note(std::uint8_t port, std::string what) {
  if (port == g_watchPort) g_calls.push_back({Now(), std::move(what)});
}
// Digit codes the DSP reports on the watched port's connection while it is
// still being set up.
std::vector<std::uint8_t> g_digitsDuringCreate;
// The connection id is stored first, so the queued digits arrive on a connection that exists
// although its set-up has not returned yet. The queue is then emptied, so a later create on the
// port does not replay them.
std::int32_t FakeCreate(std::uint8_t p) {
  g_aiConnId[p] = p;
  if (p == g_watchPort) {
    for (std::uint8_t code : g_digitsDuringCreate) PSTN_AddCidDigit(p, code);
    g_digitsDuringCreate.clear();
  }
  Note(p, "create");
  return p;
}
// Besides dropping the id this clears the port's connection flags through PSTN_ClearConnFlags, so
// a test that makes a new connection afterwards does not start with flags of the old one.
std::uint8_t FakeDestroy(std::uint8_t p) {
  g_aiConnId[p] = -1;
  PSTN_ClearConnFlags(p);
  Note(p, "destroy");
  return p;
}
std::int32_t FakeCmd(std::uint8_t p, std::uint8_t t) {
  Note(p, "cmd " + std::to_string(t));
  return 0;
}
std::int32_t FakeGain(std::uint8_t p, std::uint8_t g, std::uint8_t) {
  Note(p, "gain " + std::to_string(g));
  return 0;
}
// The number is copied by its length n, not up to a terminator. Unlike Note() this records every
// port, so a caller ID that came out on the wrong port would show in g_callerIds.
int FakeCallerId(std::uint8_t p, const char* number, const char*, std::uint8_t n, std::uint8_t) {
  g_callerIds.emplace_back(p, std::string(number, n));
  return 0;
}

// A waveform: runs of ring (true) or silent (false) ticks.
struct Wave {
  bool ring;
  int ticks;
};
constexpr Wave R(int n) { return {true, n}; }
constexpr Wave S(int n) { return {false, n}; }

class LineTest : public ::testing::Test {
 protected:
  // Table-driven tests call this again for each row without a TearDown between, so state that a
  // row can leave behind has to be reset here. NationCode is not: a row that follows another must
  // set it itself. The tick restarts at 0, which is why expected ticks are absolute numbers.
  void SetUp() override {
    GW_SetSpiDevice(root_.sim().OpenSpi());
    GW_SetGpioDevice(root_.sim().OpenGpio());
    Board({0, 0});
    PSTN_InitDefaults();
    PSTN_ClearSentEvents();
    g_bWatchdogEnable = 0;
    g_dwMainTick = 0;
    // -1 marks a port without a connection, the same value FakeDestroy leaves.
    for (auto& c : g_aiConnId) c = -1;
    PSTN_LineOps() = {FakeCreate, FakeDestroy, FakeCmd, FakeGain, FakeCallerId};
    g_calls.clear();
    g_callerIds.clear();
    g_digitsDuringCreate.clear();
    g_watchPort = 2;
  }
  // Runs before root_ is destroyed, so the devices opened from the simulator are detached while it
  // still exists. The real line operations and the default nation go back for whatever test runs
  // next in the process.
  void TearDown() override {
    PSTN_LineOps() = kPstnRealLineOps;
    GW_SetSpiDevice(nullptr);
    GW_SetGpioDevice(nullptr);
    BoardInfo.aucQmx[0] = BoardInfo.aucQmx[1] = 0;
    NationCode = NATION_DEFAULT;
    for (auto& c : g_aiConnId) c = -1;
  }
  // Eight ports from port 0 make both port groups take part in the status reads. Board issue 0
  // means the relay byte goes out uninverted. The two qmx values decide PSTN_QmxInstalled: {1, 2}
  // is a board in both groups, {0, 0} none.
  void Board(std::array<std::uint8_t, 2> qmx) {
    BoardInfo.uiPortCount = 8;
    g_ucFirstPort = 0;
    g_oBoardIssue = 0;
    BoardInfo.aucQmx[0] = qmx[0];
    BoardInfo.aucQmx[1] = qmx[1];
    trunk().PowerOn(0);
  }
  board::sim::TrunkSim& trunk() { return root_.sim().trunk(); }
  // One main tick: the tick hook, the dispatcher's command (before), the
  // scan, then the per-port timer pass's CTR21 countdown as call control
  // runs it.
  void Tick() {
    root_.sim().TickHook();
    PSTN_ScanLines();
    for (int p = 0; p < PSTN_PORTS; ++p) {
      // A count of 0 means no seize is running and is skipped, since decrementing it would wrap to
      // 255. Otherwise the loop closes, by clearing the even bit, when the count comes down to
      // PSTN_CTR21_LOOP_CLOSE, and the odd bit that lifts the mute is set only at 0, so the loop
      // is closed before the port is unmuted.
      std::uint8_t& n = g_aucCtr21SeizeCnt[p];
      if (n == 0) continue;
      if (--n == PSTN_CTR21_LOOP_CLOSE) {
        g_aucLoopRelay[PSTN_Group(p)] &= static_cast<std::uint8_t>(~PSTN_EvenBit(p));
        SetSicofiLineMode(p, 3);
      } else if (n == 0) {
        g_aucMuteRelay[PSTN_Group(p)] |= PSTN_OddBit(p);
      }
    }
    // Advanced after the scan, so everything the first scan reports carries tick 0 and the n-th
    // scan carries tick n - 1.
    g_dwMainTick.fetch_add(1);
  }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) Tick();
  }
  // The ring input keeps the level of the last run, so ticks played afterwards continue that ring
  // or that silence.
  void Play(int port, const std::vector<Wave>& wave) {
    for (const Wave& r : wave) {
      trunk().SetRing(port, r.ring);
      Ticks(r.ticks);
    }
  }
  std::vector<Event> Events(int port) {
    std::vector<Event> out;
    for (const auto& e : PSTN_SentEvents())
      if (e.port == port) out.push_back({static_cast<int>(e.tick), e.code});
    return out;
  }
  std::vector<DspCall> Calls(const std::string& prefix) {
    std::vector<DspCall> out;
    // rfind with position 0 can match only at the start of the text, which makes this a prefix
    // test: "cmd 86" finds that command, "cmd" all commands.
    for (const auto& c : g_calls)
      if (c.what.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
  }
  // The port's loop and mute as the QMX board saw them, tick by tick from
  // the timeline: (tick, loop open, muted) at each change.
  struct LineChange {
    int tick;
    bool open, muted;
    bool operator==(const LineChange&) const = default;
  };
  std::vector<LineChange> Line(int port) {
    std::vector<LineChange> out;
    bool open = true, muted = false;
    for (const auto& e : trunk().relay_log()) {
      if (e.cs != PSTN_Group(port) + 1) continue;
      const bool o = e.relay & PSTN_EvenBit(port), m = !(e.relay & PSTN_OddBit(port));
      if (o == open && m == muted) continue;
      open = o;
      muted = m;
      // The hook counts the tick before its scan writes: tick n is hook n+1.
      out.push_back({static_cast<int>(e.tick) - 1, o, m});
    }
    return out;
  }

  tkrb::test::SimRoot root_{tkrb::test::QuietOptions()};
};

// ---- incoming ringing ------------------------------------------------------

TEST_F(LineTest, RingWaveformsPerNationGiveTheirEventsAtTheirTicks) {
  // One waveform on port 2 with the events it must give, in order and complete: an empty want
  // asserts that nothing was reported. The state is the one left after the last tick of the wave.
  struct Case {
    const char* what;
    std::uint16_t nation;
    std::array<std::uint8_t, 2> qmx;
    std::vector<Wave> wave;  // port 2; polarity flips where pol_at says
    int pol_at;             // tick of a polarity change, -1 none
    std::vector<Event> want;
    std::uint8_t state;
  };
  // Ticks count from 0, so the 35th ring tick is tick 34, or 35 when one silent tick came between.
  // The 1200th silent tick after a 200-tick burst is 200 + 1199 = 1399. In the glitch row the
  // silences add up as 500 + 300 + 400, and the 5 and 9 ring ticks only push the stop back, to
  // 1413. In the UK rows the ring falls on the tenth silent tick after the second burst: 15 + 11 +
  // 20 + 9 = 55 and 20 + 11 + 20 + 9 = 60.
  const std::vector<Case> cases = {
      {"the ring is reported on the 35th ring tick", NATION_DEFAULT, {0, 0}, {R(40)}, -1,
       {{34, EVT_PSTN_RING}}, RING_ACTIVEON_STATE},
      {"34 ring ticks never reach the call server", NATION_DEFAULT, {0, 0}, {R(34), S(20)}, -1, {}, IDLE_STATE},
      {"9 ring ticks and a silent one: back to idle", NATION_DEFAULT, {0, 0}, {R(9), S(1), R(9), S(1)}, -1, {},
       IDLE_STATE},
      {"one silent tick in RING_START is tolerated", NATION_DEFAULT, {0, 0}, {R(20), S(1), R(20)}, -1,
       {{35, EVT_PSTN_RING}}, RING_ACTIVEON_STATE},
      {"two silent ticks in RING_START end it without a report", NATION_DEFAULT, {0, 0}, {R(20), S(2), R(14)}, -1,
       {}, RING_START_STATE},
      {"ringing stops 1200 silent ticks after the burst", NATION_DEFAULT, {0, 0}, {R(200), S(1300)}, -1,
       {{34, EVT_PSTN_RING}, {1399, EVT_PSTN_RINGSTOP}}, IDLE_STATE},
      {"one ring per call, however many bursts", NATION_DEFAULT, {0, 0},
       {R(200), S(800), R(200), S(800), R(200), S(1250)}, -1,
       {{34, EVT_PSTN_RING}, {2000 + 200 + 1199, EVT_PSTN_RINGSTOP}}, IDLE_STATE},
      {"glitches in the pause hold the stop count", NATION_DEFAULT, {0, 0},
       {R(200), S(500), R(5), S(300), R(9), S(500)}, -1,
       {{34, EVT_PSTN_RING}, {200 + 1200 + 5 + 9 - 1, EVT_PSTN_RINGSTOP}}, IDLE_STATE},
      {"after the ring stop the next ringing is reported again", NATION_DEFAULT, {0, 0},
       {R(100), S(1200), R(40)}, -1, {{34, EVT_PSTN_RING}, {1299, EVT_PSTN_RINGSTOP}, {1334, EVT_PSTN_RING}},
       RING_ACTIVEON_STATE},
      {"Sweden: 30 ring ticks, a silent one, and 31 more", NATION_SWEDEN, {0, 0}, {R(30), S(1), R(31)}, -1, {},
       RING_START_STATE},
      {"Sweden: the 35th ring tick after 31 straight to RING_START", NATION_SWEDEN, {0, 0}, {R(40)}, -1,
       {{34, EVT_PSTN_RING}}, RING_ACTIVEON_STATE},
      {"UK with the QMX board: the reversal, then the ring at the end of the 2nd burst", NATION_UK, {1, 2},
       {R(15), S(11), R(20), S(10), R(5)}, 15, {{55, EVT_PSTN_RING}}, RING_ACTIVEOFF_STATE},
      {"UK with the QMX board: no reversal, two silent ticks end it", NATION_UK, {1, 2}, {R(15), S(3)}, -1, {},
       IDLE_STATE},
      {"UK without the QMX board: a 20-tick pulse is a reversal", NATION_UK, {0, 0},
       {R(20), S(11), R(20), S(10)}, -1, {{60, EVT_PSTN_RING}}, RING_ACTIVEOFF_STATE},
      {"UK without the QMX board: a 12-tick pulse is not", NATION_UK, {0, 0}, {R(12), S(3)}, -1, {}, IDLE_STATE},
      {"UK: a long burst is reported on its 35th tick", NATION_UK, {0, 0}, {R(40)}, -1, {{34, EVT_PSTN_RING}},
       RING_ACTIVEON_STATE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts from a fresh line at tick 0. The board and the nation are set after it,
    // because SetUp puts in a board without QMX.
    SetUp();
    Board(c.qmx);
    NationCode = c.nation;
    int t = 0;
    for (const Wave& r : c.wave) {
      trunk().SetRing(2, r.ring);
      for (int i = 0; i < r.ticks; ++i, ++t) {
        // The polarity flips before the tick is run, so the scan of tick pol_at is the first to
        // see it.
        if (t == c.pol_at) trunk().SetPolarity(2, true);
        Tick();
        // The wave size picks out the unbroken Swedish burst. Tick 29 is the 30th ring tick, still
        // idle, and tick 30 the 31st, where the line moves to RING_START. This is also why the row
        // with 30 ring ticks, a gap and 31 more ends in RING_START only at its very last tick.
        if (c.nation == NATION_SWEDEN && t == 29 && c.wave.size() == 1) {
          EXPECT_EQ(pxHandset[2].oLineState, IDLE_STATE) << "30 Swedish ring ticks";
        }
        if (c.nation == NATION_SWEDEN && t == 30 && c.wave.size() == 1) {
          EXPECT_EQ(pxHandset[2].oLineState, RING_START_STATE) << "the 31st";
        }
      }
    }
    EXPECT_EQ(Events(2), c.want);
    EXPECT_EQ(pxHandset[2].oLineState, c.state);
    // The ports without a signal must stay idle, which catches a scan that mixes up the bits of
    // neighbouring ports or groups.
    for (int p = 0; p < PSTN_PORTS; ++p)
      if (p != 2) {
        EXPECT_EQ(pxHandset[p].oLineState, IDLE_STATE) << p;
      }
  }
}

TEST_F(LineTest, TheRingReportHandsThePortToTheVoicePathAndTheStopTakesItBack) {
  // Cleared first, so the 3 found after the report can only have been put there by the ring
  // handling.
  g_aucDialDigitCnt[2] = 0;
  // Exactly 35 ring ticks: the last one is tick 34, on which the ring is reported, so the checks
  // below see the state right after the report.
  Play(2, {R(35)});
  EXPECT_EQ(g_ucRingEvtSent, PSTN_PortBit(2));
  EXPECT_EQ(g_aucDialDigitCnt[2], 3);
  EXPECT_EQ(g_oFirstDialDigitToPx[2].load(), 0);
  EXPECT_EQ(Calls("create"), (std::vector<DspCall>{{9, "create"}})) << "at the ring's confirmation";
  Play(2, {S(1200)});
  EXPECT_EQ(g_ucRingEvtSent, 0);
  EXPECT_EQ(g_oFirstDialDigitToPx[2].load(), 1);
  EXPECT_EQ(g_aiConnId[2], -1);
  // The silence starts at tick 35 and its 1200th tick is 35 + 1199 = 1234. The connection made at
  // tick 9 lives until then, and there is one create and one destroy for the whole call.
  EXPECT_EQ(Calls("destroy"), (std::vector<DspCall>{{1234, "destroy"}}));
}

// ---- caller ID -------------------------------------------------------------

TEST_F(LineTest, TheCallerIdDetectorRunsOnlyInTheFirstTwoPauses) {
  struct Case {
    const char* what;
    std::uint16_t nation;
    bool fsk_in_first_pause;
    std::vector<DspCall> want;
  };
  // Bursts of 200 ticks every 1000: pauses start at 200, 1200, 2200; the
  // second silent tick switches the detector on, the tenth ring tick of
  // the next burst off.
  const std::vector<Case> cases = {
      {"no caller ID came", NATION_DEFAULT, false,
       {{201, "gain 38"}, {201, "cmd 86"}, {201, "cmd 87"}, {1009, "cmd 16"}, {1009, "gain 0"},
        {1201, "gain 38"}, {1201, "cmd 86"}, {1201, "cmd 87"}, {2009, "cmd 16"}, {2009, "gain 0"}}},
      {"an FSK block in the first pause: not again", NATION_DEFAULT, true,
       {{201, "gain 38"}, {201, "cmd 86"}, {201, "cmd 87"}, {1009, "cmd 16"}, {1009, "gain 0"}}},
      {"South Africa's gain", 0x27FF, true,
       {{201, "gain 40"}, {201, "cmd 86"}, {201, "cmd 87"}, {1009, "cmd 16"}, {1009, "gain 0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    NationCode = c.nation;
    // Three bursts are needed to show that the third pause, from 2200, leaves the detector off.
    // That pause is also the one that runs into the ring stop, at 2200 + 1199 = 3399.
    trunk().SetCadence(2, 200, 800, 3);
    // Tick 500 lies inside the first pause, 200 to 999, while the detector is running. Setting the
    // flag here does not stop it at once: it is still switched off at 1009, and only the second
    // pause goes without it.
    Ticks(500);
    if (c.fsk_in_first_pause) g_abCidDelivered[2] = 1;  // as the DSP event handler sets it
    Ticks(4000);
    // Commands and gains are gathered in one pass rather than by two Calls(), so their order
    // within a tick is compared too: gain before the commands when switching on, command before
    // gain when switching off.
    std::vector<DspCall> got;
    for (const auto& d : g_calls)
      if (d.what.rfind("cmd", 0) == 0 || d.what.rfind("gain", 0) == 0) got.push_back(d);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(PassThruCmd_Param(86, 0), 1) << "the enable word";
    EXPECT_EQ(Events(2), (std::vector<Event>{{34, EVT_PSTN_RING}, {3399, EVT_PSTN_RINGSTOP}}));
    // After the ring stop neither flag may stay set, whether or not a caller ID block arrived, or
    // the next call would start with the detector state of this one.
    EXPECT_EQ(CidDetFlags[2].bCidDetOn, 0);
    EXPECT_EQ(CidDetFlags[2].bCidDetUsed, 0);
  }
}

TEST_F(LineTest, DtmfCallerIdsOfDenmarkAndSwedenBeforeTheRing) {
  struct Case {
    const char* what;
    std::uint16_t nation;
    const char* digits;  // characters of "0123456789*#ABCD"
    std::vector<std::string> want;
  };
  // Denmark's numbers run from A to #, Sweden's from D or A to C. Digits before a start marker are
  // dropped, and a second D throws away what was collected, so "D12D3C" gives "3". The last row
  // sends 22 digits and only the first 20 go out.
  const std::vector<Case> cases = {
      {"Denmark", NATION_DENMARK, "A123#", {"123"}},
      {"Denmark without the start marker", NATION_DENMARK, "123#", {}},
      {"Sweden with D", NATION_SWEDEN, "D123C", {"123"}},
      {"Sweden with A, noise before the marker", NATION_SWEDEN, "59A45C", {"45"}},
      {"Sweden: a D restarts the number", NATION_SWEDEN, "D12D3C", {"3"}},
      {"Sweden without a start marker", NATION_SWEDEN, "123C", {}},
      {"Denmark: at most 20 digits go out", NATION_DENMARK, "A1234567890123456789012#", {"12345678901234567890"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    NationCode = c.nation;
    Tick();  // the idle tick makes the connection the digits come on
    ASSERT_EQ(Calls("create").size(), 1u);
    for (const char* d = c.digits; *d; ++d) {
      // The position in the string is the digit code: '0' to '9' give 0 to 9, '*' 10, '#' 11, and
      // 'A' to 'D' 12 to 15.
      PSTN_AddCidDigit(2, static_cast<std::uint8_t>(std::strchr("0123456789*#ABCD", *d) - "0123456789*#ABCD"));
      Ticks(3);
    }
    Ticks(60);
    std::vector<std::string> got;
    for (const auto& [port, number] : g_callerIds) got.push_back(number);
    EXPECT_EQ(got, c.want);
    // A Danish line leaves idle on the digits even when the start marker is missing and no number
    // is reported. A Swedish line leaves idle only with a marker, so there an empty want also
    // means that nothing started.
    const bool started = c.nation == NATION_DENMARK || !c.want.empty();
    EXPECT_EQ(pxHandset[2].oLineState, started ? RING_CHECK_STATE : IDLE_STATE);
    if (started) {
      EXPECT_EQ(g_abCidDelivered[2].load(), 1) << "closed as delivered, with or without its marker";
      EXPECT_EQ(CidDetFlags[2].bCidDetUsed, 1);
      // More than 200 ticks without a digit give the line up.
      Ticks(200 - 60 + 1);
      // The last digit was followed by 3 + 60 ticks above and now 141 more, 204 in all, which is
      // past the 200 the line waits.
      EXPECT_EQ(pxHandset[2].oLineState, IDLE_STATE);
      EXPECT_EQ(Events(2), std::vector<Event>{}) << "never a ring";
    }
  }
}

TEST_F(LineTest, ADanishCallerIdThenTheRingIsOneCall) {
  NationCode = NATION_DENMARK;
  Tick();
  // The codes are A, 1, 2, 3 and #, put in without a tick between them. The collector therefore
  // has to take several digits waiting at one scan, not just one per tick.
  for (std::uint8_t code : {12, 1, 2, 3, 11}) PSTN_AddCidDigit(2, code);
  Ticks(20);
  ASSERT_EQ(g_callerIds.size(), 1u);
  // 1 + 20 ticks have passed, so the burst starts at tick 21. Its 34th ring tick is 21 + 33 = 54,
  // and the stop is 21 + 200 + 1199 = 1420.
  trunk().SetCadence(2, 200, 800, 1);
  Ticks(1500);
  // Ringing from RING_CHECK, whose count started at 1 with the digits:
  // reported on its 34th ring tick, and the detector never runs once the
  // caller ID is known.
  EXPECT_EQ(Events(2), (std::vector<Event>{{21 + 33, EVT_PSTN_RING}, {21 + 200 + 1199, EVT_PSTN_RINGSTOP}}));
  EXPECT_TRUE(Calls("cmd 86").empty());
}

TEST_F(LineTest, ACallerIdStartingWhileTheIdleConnectionIsMadeIsKept) {
  struct Case {
    std::uint16_t nation;
    std::vector<std::uint8_t> during, after;  // digit codes
  };
  // The start marker comes on the new connection before its set-up ends.
  for (const Case& c : {Case{NATION_DENMARK, {12}, {1, 2, 3, 11}}, Case{NATION_SWEDEN, {15}, {1, 2, 3, 14}}}) {
    SCOPED_TRACE(c.nation);
    SetUp();
    NationCode = c.nation;
    // FakeCreate delivers these during the tick below, between storing the connection id and
    // returning. Code that empties the digit buffer after a create would lose the marker, and
    // without its marker neither nation reports a number.
    g_digitsDuringCreate = c.during;
    Tick();
    for (std::uint8_t code : c.after) {
      PSTN_AddCidDigit(2, code);
      Ticks(3);
    }
    Ticks(20);
    // The whole vector is compared, so the number must come exactly once and on port 2.
    EXPECT_EQ(g_callerIds, (std::vector<std::pair<int, std::string>>{{2, "123"}}));
  }
}

TEST_F(LineTest, CallerIdCollectorBoundsAndLineStates) {
  NationCode = NATION_DENMARK;
  // 300 digits with no scan between them, so nothing takes them out and the buffer has to stop at
  // its own limit.
  for (int i = 0; i < 300; ++i) PSTN_AddCidDigit(2, 5);
  EXPECT_EQ(PortCidBuffer[2].usLength, PSTN_CID_MAX_CHARS);
  EXPECT_EQ(PortCidBuffer[2].aucData[PSTN_CID_MAX_CHARS], 0) << "the terminator's place stays free";
  PSTN_AddCidDigit(3, 16);
  EXPECT_EQ(PortCidBuffer[3].usLength, 0) << "a code beyond the digits";
  // The state is forced directly and then needs a scan: digits are accepted or refused by the
  // state as the last scan published it, not by the field at the moment of the call.
  pxHandset[3].oLineState = RING_START_STATE;
  Tick();  // the DSP thread sees the state the scan leaves
  PSTN_AddCidDigit(3, 5);
  EXPECT_EQ(PortCidBuffer[3].usLength, 0) << "a ringing line collects nothing";
  PSTN_AddCidDigit(200, 5);  // no such port: nothing happens
}

TEST(CallerIdChecksum, IntactAndBrokenMessages) {
  // Type, length, body, checksum (two's complement of the sum).
  const auto make = [](Bytes body, std::uint8_t type) {
    Bytes m;
    m.reserve(body.size() + 3);
    m.push_back(type);
    m.push_back(static_cast<std::uint8_t>(body.size()));
    for (const std::uint8_t c : body) m.push_back(c);
    unsigned sum = 0;
    for (auto b : m) sum += b;
    // Chosen so that all bytes together, checksum included, sum to 0 modulo 256. For the SDMF
    // message below the type, length and body add up to 773, which is 5 modulo 256, so the
    // checksum is 251 and the total 1024.
    m.push_back(static_cast<std::uint8_t>(-sum));
    return m;
  };
  const Bytes sdmf = make({'0', '1', '0', '2', '1', '2', '3', '0', '5', '5', '5', '1', '2', '3', '4'}, 0x04);
  const Bytes mdmf = make({0x01, 8, '0', '1', '0', '2', '1', '2', '3', '0', 0x02, 3, '1', '2', '3'}, 0x80);
  struct Case {
    const char* what;
    Bytes stored;
    std::uint8_t length;
    bool intact;
  } cases[] = {
      {"SDMF", sdmf, static_cast<std::uint8_t>(sdmf[1]), true},
      {"MDMF", mdmf, static_cast<std::uint8_t>(mdmf[1]), true},
      {"a body byte changed", [&] { Bytes b = mdmf; b[5] ^= 0x10; return b; }(), mdmf[1], false},
      {"the checksum changed", [&] { Bytes b = sdmf; b.back() += 1; return b; }(), sdmf[1], false},
      {"a length past the stored bytes", Bytes(sdmf.begin(), sdmf.end() - 1), sdmf[1], false},
      {"an empty block with length 0", {}, 0, false},
      {"bytes after the message do not count", [&] { Bytes b = sdmf; b.push_back(0x77); return b; }(), sdmf[1],
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Zero means intact. The stored size is passed next to the length from the message because the
    // two can disagree: one row has the full body but lacks the checksum byte, and must fail
    // rather than be read past its end.
    const std::uint8_t r = CallerIdChecksum(c.stored.data(), c.stored.size(), c.length);
    EXPECT_EQ(r == 0, c.intact) << int(r);
    // The port's form reads the port's buffer, as far as it is filled.
    if (!c.stored.empty()) std::memcpy(PortCidBuffer[1].aucData, c.stored.data(), c.stored.size());
    // aucData still holds bytes of earlier rows behind the ones just copied. usLength is what ends
    // the message for the port's form, so a truncated or empty row must not be completed by those
    // leftovers.
    PortCidBuffer[1].usLength = static_cast<std::uint16_t>(c.stored.size());
    EXPECT_EQ(PSTN_CallerIdChecksum(1, c.length), r);
  }
}

// ---- the ground-start chain, the loop monitor start, the UK AC load ------

TEST_F(LineTest, GroundStartChainAndItsAcknowledgeStates) {
  struct Case {
    const char* what;
    std::uint8_t state;
    std::uint32_t timer;
    std::vector<Wave> wave;
    std::vector<Event> want;
    Bytes first_body;
    std::uint8_t after;
  };
  const std::vector<Case> cases = {
      // 21 ticks to GROUND_START (from 1), then past 180: the ring with
      // body 1 on tick 20 + 160.
      {"ground check to the ring report", GROUND_CHECK_STATE, 0, {S(200)}, {{180, EVT_PSTN_RING}}, {1},
       GROUND_ACTIVE_STATE},
      {"a ring tick on the reported ground start", GROUND_CHECK_STATE, 0, {S(200), R(1)}, {{180, EVT_PSTN_RING}},
       {1}, RING_START_STATE},
      {"seize acknowledge: connect with body 1 after 11 ticks", RX_SEZ_ACK_STATE, 0, {S(20)},
       {{10, EVT_PSTN_CONNECT}}, {1}, TALK_OUTGOING_STATE},
      {"release acknowledge at its timer", RX_RLS_ACK_STATE, 5, {S(20)}, {{5, EVT_PSTN_RELEASE}}, {}, IDLE_STATE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // The line is put straight into a state inside the chain, with its timer, so each row tests
    // that state and its successors without the signalling that leads there.
    pxHandset[2].oLineState = c.state;
    pxHandset[2].dwStateTimer = c.timer;
    Play(2, c.wave);
    EXPECT_EQ(Events(2), c.want);
    const auto sent = PSTN_SentEvents();
    ASSERT_FALSE(sent.empty());
    // Events() does not keep the body, so it is checked on the first event sent. An empty
    // first_body requires an event without any body, as the release has.
    EXPECT_EQ(sent[0].body, c.first_body);
    EXPECT_EQ(pxHandset[2].oLineState, c.after);
    if (c.state == RX_SEZ_ACK_STATE) {
      EXPECT_EQ(g_aucLoopRelay[0] & PSTN_EvenBit(2), 0) << "loop closed";
    }
  }
}

TEST_F(LineTest, LoopMonitorStartsOnThe50thScanAfterTheCommandRepeatedOrNot) {
  for (const bool repeated : {false, true}) {
    SCOPED_TRACE(repeated ? "repeated" : "once");
    SetUp();
    // The state has to be one in which PSTN_StartLoopMonitor arms the supervision. From IDLE or a
    // ringing state it reports a release instead.
    pxHandset[2].oLineState = TALK_OUTGOING_STATE;
    g_ucLoopMonArm |= PSTN_PortBit(2);  // line command 0xA5, before the scan
    Ticks(20);
    // Repeated after 20 scans. If this restarted the delay, the supervision would be armed at scan
    // 70 instead of 50 and the check after the next tick would fail.
    if (repeated) g_ucLoopMonArm |= PSTN_PortBit(2);
    Ticks(29);
    EXPECT_EQ(g_ucLoopSupArmed, 0) << "49 scans";
    Tick();
    EXPECT_EQ(g_ucLoopSupArmed, PSTN_PortBit(2)) << "the 50th";
    EXPECT_EQ(g_ucLoopMonArm, 0);
    // The delay is loaded again when it has run out, so the next command waits its full 50 scans
    // too.
    EXPECT_EQ(g_aucLoopMonDelay[2], 50);
  }
}

TEST_F(LineTest, UkAcLoadGoesOffTenSilentTicksAfterTheCallerIdBlock) {
  NationCode = NATION_UK;
  // The burst ends at tick 100, so tick 150 is 50 silent ticks into a pause of 1000, far from both
  // the next ring and the ring stop.
  trunk().SetCadence(2, 100, 1000, 1);
  Ticks(150);  // in the pause
  ASSERT_EQ(pxHandset[2].oLineState, RING_ACTIVEOFF_STATE);
  PSTN_AcLoadOn(2);
  // A cleared bit is a load that is on, as PSTN_AcLoadOn clears it and PSTN_AcLoadOff sets it.
  ASSERT_EQ(trunk().acload() & PSTN_PortBit(2), 0);
  g_abUkAcLoad[2] = 1;  // as the DSP event handler sets it with the block
  // The ten ticks are counted from the flag, not from the start of the silence, of which 50 have
  // already gone by.
  Ticks(10);
  EXPECT_EQ(trunk().acload() & PSTN_PortBit(2), 0) << "ten silent ticks";
  Tick();
  EXPECT_EQ(trunk().acload() & PSTN_PortBit(2), PSTN_PortBit(2)) << "off on the eleventh";
  EXPECT_EQ(g_abUkAcLoad[2].load(), 0);
}

TEST_F(LineTest, CallerIdDigitsFromTheDspThreadWhileTheLineTicks) {
  NationCode = NATION_DENMARK;
  Tick();
  // Digits come from a second thread every 2 ms while this one scans about every 200 microseconds,
  // so they fall between and into scans at no fixed place.
  std::thread dsp([] {
    for (std::uint8_t code : {12, 4, 5, 6, 11}) {
      PSTN_AddCidDigit(2, code);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // Bounded at 200 scans, so a number that never comes fails the assertion below instead of
  // hanging the test. With the sleeps that is at least 40 ms, against about 10 ms for the five
  // digits.
  for (int i = 0; i < 200 && g_callerIds.empty(); ++i) {
    Tick();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Joined before anything is asserted: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  dsp.join();
  Ticks(20);
  ASSERT_EQ(g_callerIds.size(), 1u);
  EXPECT_EQ(g_callerIds[0].second, "456");
}

}  // namespace
