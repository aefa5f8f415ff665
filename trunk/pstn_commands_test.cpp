// The line commands by state, and the pulse, flash, release and CTR21 seize
// timings as the QMX board sees them (the simulated board's timeline).
#include <gtest/gtest.h>

#include <vector>

#include "gateway/gw_services.h"
#include "platform/board_info.h"
#include "platform/watchdog.h"
#include "tests/support/sim_root.h"
#include "trunk/pstn_line.h"
#include "trunk/pstn_qmx.h"

namespace {

// Checks the line commands against a simulated board. Commands change state and output bytes at
// once, Tick() runs the scan that steps the states and writes the relays, and the tests then
// compare two records: the reported events and the loop and mute changes taken from the relay log.
// The connection calls are replaced by fakes, so no call control is needed and destroyed
// connections can be counted. Tests that loop over cases call SetUp() again for each one, which
// puts the tick count back to 0 so that expected ticks can be written as absolute numbers.
int g_destroyed = 0;
std::int32_t FakeCreate(std::uint8_t p) { return g_aiConnId[p] = p; }
// Clears the connection as well as counting, so code that tests g_aiConnId before destroying does
// not count the same one twice.
std::uint8_t FakeDestroy(std::uint8_t p) {
  g_aiConnId[p] = -1;
  ++g_destroyed;
  return p;
}
std::int32_t FakeCmd(std::uint8_t, std::uint8_t) { return 0; }
std::int32_t FakeGain(std::uint8_t, std::uint8_t, std::uint8_t) { return 0; }
int FakeCallerId(std::uint8_t, const char*, const char*, std::uint8_t, std::uint8_t) { return 0; }

// The defaulted comparison lets a whole vector of events be compared at once, so order, tick and
// any extra event all matter.
struct Event {
  int tick;
  std::uint8_t code;
  bool operator==(const Event&) const = default;
};
// GoogleTest finds this by argument lookup and uses it in failure messages. The cast to int makes
// the code print as a number and not as a character.
void PrintTo(const Event& e, std::ostream* os) { *os << "{" << e.tick << ", 0x" << std::hex << int(e.code) << std::dec << "}"; }

// A change of the port's line on the QMX board: the tick, loop open, muted.
struct LineChange {
  int tick;
  bool open, muted;
  bool operator==(const LineChange&) const = default;
};
void PrintTo(const LineChange& c, std::ostream* os) {
  *os << "{" << c.tick << (c.open ? " open" : " closed") << (c.muted ? " muted}" : "}");
}

// Port 5 lies in group 1, which is why tests that poke the per-group arrays directly use index 1.
constexpr int kPort = 5;

class CommandTest : public ::testing::Test {
 protected:
  // Also called inside the case loops, so whatever a case changes and a later one depends on has
  // to be put back here or set by the case itself.
  void SetUp() override {
    GW_SetSpiDevice(root_.sim().OpenSpi());
    GW_SetGpioDevice(root_.sim().OpenGpio());
    BoardInfo.uiPortCount = 8;
    g_ucFirstPort = 0;
    g_oBoardIssue = 0;
    trunk().PowerOn(0);
    PSTN_InitDefaults();
    PSTN_ClearSentEvents();
    g_bWatchdogEnable = 0;
    g_dwMainTick = 0;
    for (auto& c : g_aiConnId) c = -1;
    g_destroyed = 0;
    PSTN_LineOps() = {FakeCreate, FakeDestroy, FakeCmd, FakeGain, FakeCallerId};
  }
  // These globals outlive the fixture. The device pointers are cleared while root_ still exists,
  // since the simulator behind them goes away with it.
  void TearDown() override {
    PSTN_LineOps() = kPstnRealLineOps;
    GW_SetSpiDevice(nullptr);
    GW_SetGpioDevice(nullptr);
    NationCode = NATION_DEFAULT;
    for (auto& c : g_aiConnId) c = -1;
  }
  board::sim::TrunkSim& trunk() { return root_.sim().trunk(); }
  // One main tick: hook, scan, then the per-port timer pass's CTR21
  // countdown as call control runs it. Commands go before Tick(), as the
  // dispatcher runs before the scan.
  void Tick() {
    root_.sim().TickHook();
    PSTN_ScanLines();
    for (int p = 0; p < PSTN_PORTS; ++p) {
      // The countdown runs after the scan, so a relay bit changed here reaches the board only in
      // the next tick's scan.
      std::uint8_t& n = g_aucCtr21SeizeCnt[p];
      if (n == 0) continue;
      if (--n == PSTN_CTR21_LOOP_CLOSE) {
        g_aucLoopRelay[PSTN_Group(p)] &= static_cast<std::uint8_t>(~PSTN_EvenBit(p));
        SetSicofiLineMode(p, 3);
      } else if (n == 0) {
        g_aucMuteRelay[PSTN_Group(p)] |= PSTN_OddBit(p);
      }
    }
    // Advanced last, so an event reported by a command before Tick() carries the same tick number
    // as that tick's scan.
    g_dwMainTick.fetch_add(1);
  }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) Tick();
  }
  std::vector<Event> Events() {
    std::vector<Event> out;
    for (const auto& e : PSTN_SentEvents())
      if (e.port == kPort) out.push_back({static_cast<int>(e.tick), e.code});
    return out;
  }
  // From the timeline: the port's loop and mute at each change (the hook
  // counts a tick before its scan writes, so tick n is hook count n + 1).
  std::vector<LineChange> Line() {
    std::vector<LineChange> out;
    // The log is read from an open, unmuted line, so writes that leave the port in that state give
    // no entry.
    bool open = true, muted = false;
    for (const auto& e : trunk().relay_log()) {
      // The log numbers the chip selects from 1 while groups count from 0.
      if (e.cs != PSTN_Group(kPort) + 1) continue;
      // One relay byte carries both facts: a set even bit means the loop is open, a set odd bit
      // means not muted.
      const bool o = e.relay & PSTN_EvenBit(kPort), m = !(e.relay & PSTN_OddBit(kPort));
      // A write for another port in the group, or one that repeats the same bits, is no change for
      // this port.
      if (o == open && m == muted) continue;
      open = o;
      muted = m;
      out.push_back({static_cast<int>(e.tick) - 1, o, m});
    }
    return out;
  }
  void Dial(std::uint8_t code) {
    // An element is an identifier, a length and the value; PSTN_DialPulseCommand reads the value
    // only when the length is at least 1 and fits the body.
    const std::uint8_t body[3] = {0x1C, 1, code};
    PSTN_DialPulseCommand(kPort, body, sizeof body);
  }
  // Reads the output byte, not the board, so a command's effect shows before any scan has run.
  bool LoopOpen() const { return g_aucLoopRelay[PSTN_Group(kPort)] & PSTN_EvenBit(kPort); }
  bool Muted() const { return !(g_aucMuteRelay[PSTN_Group(kPort)] & PSTN_OddBit(kPort)); }

  tkrb::test::SimRoot root_{tkrb::test::QuietOptions()};
};

enum Cmd { kSeize, kRelease, kAnswer, kFlash, kPulse };
// Indexed by Cmd, so both lists must keep the same order.
const char* const kCmdNames[] = {"seize", "release", "answer", "flash", "pulse 3"};

// Each case gives one command to a line placed in a state and runs no tick, so only the immediate
// effects are judged, not what the timed states do later.
TEST_F(CommandTest, EachCommandByLineState) {
  struct Case {
    Cmd cmd;
    std::uint8_t state;
    std::uint8_t after;
    std::vector<std::uint8_t> events;
    bool loop_closed, muted;
  };
  constexpr std::uint8_t I = IDLE_STATE, CHK = RING_CHECK_STATE, ST = RING_START_STATE, ON = RING_ACTIVEON_STATE,
                         OFF = RING_ACTIVEOFF_STATE, W = TALK_WAIT_STATE, T = TALK_OUTGOING_STATE,
                         BRK = PULSE_BREAK_STATE, REL = RELEASE_STATE, SEZ = RX_SEZ_ACK_STATE,
                         GS = GROUND_START_STATE, GA = GROUND_ACTIVE_STATE;
  const std::vector<Case> cases = {
      {kSeize, I, T, {EVT_PSTN_CONNECT}, true, false},
      {kSeize, T, T, {EVT_PSTN_CONNECT}, true, false},
      {kSeize, ST, W, {}, false, false},
      {kSeize, W, ST, {EVT_PSTN_RELEASE}, false, false},
      {kSeize, ON, ON, {EVT_PSTN_REJECT}, false, false},
      {kSeize, REL, REL, {EVT_PSTN_REJECT}, false, false},
      {kRelease, I, I, {EVT_PSTN_RELEASE}, false, false},
      {kRelease, ST, ST, {EVT_PSTN_RELEASE}, false, false},
      {kRelease, GS, GS, {EVT_PSTN_RELEASE}, false, false},
      {kRelease, ON, ST, {EVT_PSTN_RELEASE}, false, false},
      {kRelease, OFF, ST, {EVT_PSTN_RELEASE}, false, false},
      {kRelease, W, ST, {EVT_PSTN_RELEASE}, false, false},
      {kRelease, GA, GS, {EVT_PSTN_RELEASE}, false, false},
      {kRelease, CHK, REL, {}, false, true},
      {kRelease, T, REL, {}, false, true},
      {kRelease, BRK, REL, {}, false, true},
      {kRelease, SEZ, REL, {}, false, true},
      {kAnswer, ON, T, {EVT_PSTN_CONNECT}, true, false},
      {kAnswer, OFF, T, {EVT_PSTN_CONNECT}, true, false},
      {kAnswer, W, T, {EVT_PSTN_CONNECT}, true, false},
      {kAnswer, GA, T, {EVT_PSTN_CONNECT}, true, false},
      {kAnswer, I, I, {EVT_PSTN_REJECT}, false, false},
      {kAnswer, T, T, {EVT_PSTN_REJECT}, false, false},
      {kFlash, I, I, {EVT_PSTN_RELEASE}, false, false},
      {kFlash, ST, ST, {EVT_PSTN_RELEASE}, false, false},
      {kFlash, SEZ, SEZ, {EVT_PSTN_RELEASE}, false, false},
      {kFlash, GS, GS, {EVT_PSTN_RELEASE}, false, false},
      {kFlash, ON, ST, {EVT_PSTN_RELEASE}, false, false},
      {kFlash, GA, GS, {EVT_PSTN_RELEASE}, false, false},
      {kFlash, T, FLASH_MUTE_STATE, {}, false, true},
      {kPulse, I, I, {EVT_PSTN_RELEASE}, false, false},
      {kPulse, ST, ST, {EVT_PSTN_RELEASE}, false, false},
      {kPulse, OFF, ST, {EVT_PSTN_RELEASE}, false, false},
      {kPulse, W, ST, {EVT_PSTN_RELEASE}, false, false},
      {kPulse, T, T, {}, false, false},
      {kPulse, GA, GA, {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(kCmdNames[c.cmd]) + " in state " + std::to_string(c.state));
    SetUp();
    // The state is set directly and the relays do not follow. That is why a refused answer or a
    // queued digit on a talking line still expects an open loop.
    pxHandset[kPort].oLineState = c.state;
    g_aiConnId[kPort] = kPort;  // a connection, as a call has
    switch (c.cmd) {
      case kSeize: PSTN_SeizeCommand(kPort); break;
      case kRelease: PSTN_ReleaseCommand(kPort); break;
      case kAnswer: PSTN_AnswerCommand(kPort); break;
      case kFlash: PSTN_FlashCommand(kPort); break;
      case kPulse: Dial(3); break;
    }
    EXPECT_EQ(pxHandset[kPort].oLineState, c.after);
    std::vector<std::uint8_t> got;
    for (const auto& e : Events()) got.push_back(e.code);
    EXPECT_EQ(got, c.events);
    EXPECT_EQ(!LoopOpen(), c.loop_closed);
    EXPECT_EQ(Muted(), c.muted);
    // PSTN_ResetLine is what destroys the connection here; a release destroys it only after its
    // timed states, which this test does not run.
    EXPECT_EQ(g_destroyed, c.cmd == kSeize && c.state == T ? 1 : 0) << "a seize of a talking line resets it";
    // A pulse command that reports nothing has queued its digit; that is so for the talking line
    // and for GROUND_ACTIVE_STATE.
    const bool queued = c.cmd == kPulse && c.events.empty();
    EXPECT_EQ(g_aucPulseDialQueue[kPort], queued ? 3 : 0);
  }
}

// Builds the expected relay timeline from the rate's durations and compares it with the log. Rate
// 9 lies beyond the tables and must dial exactly like rate 0.
TEST_F(CommandTest, PulseDiallingByRateJudgedOnTheLine) {
  struct Rate {
    std::uint8_t rate;
    // Each duration is the table value plus one, because a countdown state also spends a tick
    // leaving: a break load of 11 holds for 12.
    int brk, make, idp;  // ticks on the line
  } rates[] = {{0, 12, 8, 160}, {1, 13, 7, 160}, {2, 6, 4, 76}, {3, 7, 3, 76}, {9, 12, 8, 160}};
  for (const Rate& r : rates) {
    SCOPED_TRACE("PulseRate " + std::to_string(r.rate));
    SetUp();
    PulseRate[kPort] = r.rate;
    PSTN_SeizeCommand(kPort);
    Tick();  // tick 0: seized
    // Digits 3 and 2 wait; a third is dropped.
    Dial(3);
    Dial(2);
    Dial(4);
    // The low nibble holds 3, dialled first, and the high one 2; the 4 found both taken.
    EXPECT_EQ(g_aucPulseDialQueue[kPort], 0x23);
    Ticks(800);
    // Expected line from tick 1 (the digits' tick): muted on tick 2, the
    // first break five ticks later, the second digit after the pause.
    std::vector<LineChange> want = {{0, false, false}};
    std::vector<Event> events = {{0, EVT_PSTN_CONNECT}};
    // For rate 0 the mute shows at tick 2 and the first break at 7. Three pulses of 20 ticks lead
    // to the unmute at 67, and the second digit mutes at 67 + 161 = 228.
    int t = 2;
    for (int pulses : {3, 2}) {
      want.push_back({t, false, true});
      t += 5;
      for (int i = 0; i < pulses; ++i) {
        want.push_back({t, true, true});
        t += r.brk;
        want.push_back({t, false, true});
        t += r.make;
      }
      // The event belongs to the scan that ends the last make; the unmute set in that scan reaches
      // the board one tick later.
      events.push_back({t - 1, EVT_PSTN_DIALDONE});
      want.push_back({t, false, false});
      // The pause state, then one talking tick that starts the next digit.
      t += r.idp + 1;
    }
    EXPECT_EQ(Line(), want);
    EXPECT_EQ(Events(), events);
    EXPECT_EQ(pxHandset[kPort].oLineState, TALK_OUTGOING_STATE);
  }
}

// Follows the codes that make no pulses; with the loop already closed, the line itself must not
// change after the seize.
TEST_F(CommandTest, DialCodesOtherThanPulses) {
  PSTN_SeizeCommand(kPort);
  Tick();
  // Code 11: the port dials by DTMF from now on, reported at once.
  Dial(11);
  EXPECT_EQ(g_ucToneSwitch, PSTN_PortBit(kPort));
  EXPECT_EQ(g_aucPulseDialQueue[kPort], 0);
  // 12 and 14: done at once when their turn comes; 0 and codes above 15,
  // and an element without its value, are dropped.
  Dial(0);
  Dial(16);
  // The length byte promises a value that the two-byte body does not hold.
  const std::uint8_t cut[2] = {0x1C, 1};
  PSTN_DialPulseCommand(kPort, cut, sizeof cut);
  // The 7 lies beyond an element of length 0 and must not be taken as a digit.
  const std::uint8_t empty[3] = {0x1C, 0, 7};
  PSTN_DialPulseCommand(kPort, empty, sizeof empty);
  EXPECT_EQ(g_aucPulseDialQueue[kPort], 0);
  // Both fit in the queue and one is taken per talking tick, so 12 reports at tick 1 and 14 at
  // tick 2. The other report at tick 1 is from code 11, given before that tick's scan.
  Dial(12);
  Dial(14);
  Tick();  // tick 1
  Tick();  // tick 2
  // 13: the pause of g_awPauseTime + 1 ticks, then the inter-digit pause.
  g_awPauseTime[kPort] = 20;
  // Taken up at tick 3, then 20 ticks of counting and one to leave give the report at 3 + 21.
  Dial(13);
  Ticks(400);
  EXPECT_EQ(Events(), (std::vector<Event>{{0, EVT_PSTN_CONNECT},
                                          {1, EVT_PSTN_DIALDONE},
                                          {1, EVT_PSTN_DIALDONE},
                                          {2, EVT_PSTN_DIALDONE},
                                          {3 + 21, EVT_PSTN_DIALDONE}}));
  EXPECT_EQ(Line(), (std::vector<LineChange>{{0, false, false}})) << "a pause leaves the line alone";
  // The ring-look resets of a pulse port's DTMF dialling come with the
  // line reset.
  PSTN_ResetLine(kPort);
  EXPECT_EQ(g_ucToneSwitch, 0);
}

// Runs a seize, then a flash or a release, and compares every line change. For flash 100 the
// command at tick 10 mutes, the loop is open from 14 to 114, exactly 100 ticks, and the unmute
// shows at 119, one tick after the FLASHDONE report.
TEST_F(CommandTest, FlashReleaseAndCtr21SeizeTimings) {
  struct Case {
    const char* what;
    std::uint16_t nation;
    std::uint16_t flash;
    std::uint8_t flash_type;
    bool release;
    std::vector<LineChange> line;  // from the command's tick 10
    std::vector<Event> events;
  };
  const std::vector<Case> cases = {
      {"flash 100", NATION_DEFAULT, 100, 0, false,
       {{0, false, false}, {10, false, true}, {14, true, true}, {114, false, true}, {119, false, false}},
       {{0, EVT_PSTN_CONNECT}, {118, EVT_PSTN_FLASHDONE}}},
      {"flash type 1 leaves the loop", NATION_DEFAULT, 100, 1, false,
       {{0, false, false}, {10, false, true}, {119, false, false}},
       {{0, EVT_PSTN_CONNECT}, {118, EVT_PSTN_FLASHDONE}}},
      {"flash 3 is taken as 6", NATION_DEFAULT, 3, 0, false,
       {{0, false, false}, {10, false, true}, {14, true, true}, {20, false, true}, {25, false, false}},
       {{0, EVT_PSTN_CONNECT}, {24, EVT_PSTN_FLASHDONE}}},
      {"flash 0 is taken as 6", NATION_DEFAULT, 0, 0, false,
       {{0, false, false}, {10, false, true}, {14, true, true}, {20, false, true}, {25, false, false}},
       {{0, EVT_PSTN_CONNECT}, {24, EVT_PSTN_FLASHDONE}}},
      {"release with its guard", NATION_DEFAULT, 100, 0, true,
       {{0, false, false}, {10, false, true}, {14, true, true}, {19, true, false}},
       {{0, EVT_PSTN_CONNECT}, {10 + 409, EVT_PSTN_RELEASE}}},
      {"CTR21 seize: muted, the loop 10 ticks later, then the speech path", 0x49FF, 100, 0, true,
       {{0, true, true}, {10, false, true}, {30, false, false}, {40, false, true}, {44, true, true},
        {49, true, false}},
       {{0, EVT_PSTN_CONNECT}, {40 + 409, EVT_PSTN_RELEASE}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // Set after SetUp() and before the seize, since SeizeLoop reads the nation at the moment it
    // runs.
    NationCode = c.nation;
    tmFlash[kPort] = c.flash;
    FlashType[kPort] = c.flash_type;
    g_aiConnId[kPort] = kPort;
    PSTN_SeizeCommand(kPort);
    // The CTR21 seize needs 30 ticks to close the loop and unmute, so its release waits until 40
    // to start from a settled line.
    const int at = c.nation == NATION_DEFAULT ? 10 : 40;
    Ticks(at);
    if (c.release) PSTN_ReleaseCommand(kPort);
    else PSTN_FlashCommand(kPort);
    // Long enough for the slowest case: the release report comes 409 ticks after the command, 9
    // for the release state and the rest for the guard.
    Ticks(500);
    EXPECT_EQ(Line(), c.line);
    EXPECT_EQ(Events(), c.events);
    EXPECT_EQ(pxHandset[kPort].oLineState, c.release ? IDLE_STATE : TALK_OUTGOING_STATE);
    if (c.release) {
      EXPECT_EQ(g_aiConnId[kPort], -1) << "the connection destroyed";
      // Both PSTN_ResetLine and pstn::DestroyIfAny run when the guard ends, yet the connection
      // must be destroyed only once.
      EXPECT_EQ(g_destroyed, 1);
    }
  }
}

// A seize during unconfirmed ringing is decided by what the line does next. From a count of 15,
// silence reaches 0 and connects at tick 30; continued ringing passes tmRingDetect at tick 35 and
// the seize is rejected.
TEST_F(CommandTest, SeizeWhileTheRingStartsConnectsOrLosesToTheRing) {
  struct Case {
    const char* what;
    int ring_after_seize;  // ring ticks after the seize, then silence
    std::vector<Event> want;
    std::uint8_t state;
  };
  // Ringing confirmed at tick 9 (wRingOnTimer 10); the seize comes before
  // the scan of tick 15 with 15 ring ticks counted.
  const std::vector<Case> cases = {
      {"the ring stops: connect after as many silent ticks", 0, {{15 + 15, EVT_PSTN_CONNECT}}, TALK_OUTGOING_STATE},
      {"the ring goes on past tmRingDetect: reject, then the ring", 30,
       {{15 + 20, EVT_PSTN_REJECT}, {15 + 20, EVT_PSTN_RING}}, RING_ACTIVEOFF_STATE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    trunk().SetRing(kPort, true);
    Ticks(15);
    ASSERT_EQ(pxHandset[kPort].oLineState, RING_START_STATE);
    PSTN_SeizeCommand(kPort);
    ASSERT_EQ(pxHandset[kPort].oLineState, TALK_WAIT_STATE);
    Ticks(c.ring_after_seize);
    // In the second case the ring stops only after it has been reported, so the 60 silent ticks
    // take the line on to RING_ACTIVEOFF_STATE and add no event.
    trunk().SetRing(kPort, false);
    Ticks(60);
    EXPECT_EQ(Events(), c.want);
    EXPECT_EQ(pxHandset[kPort].oLineState, c.state);
  }
}

// Covers two separate commands: the seize copies the group's detector byte and zeroes the port's
// old count, and the tone clear drops one port's bit and kind.
TEST_F(CommandTest, SeizeTakesTheMeteringBaselineAndClearToneDetectForgetsTheTone) {
  MeteringType[kPort] = 1;
  g_aucMeterDet[1] = 0x88;
  g_awMeterCount[kPort] = 9;
  PSTN_SeizeCommand(kPort);
  EXPECT_EQ(g_aucMeterBase[1], 0x88);
  EXPECT_EQ(g_awMeterCount[kPort], 0);
  g_ucCptDetectMask = 0xFF;
  g_aucCptKind[kPort] = 3;
  PSTN_ClearToneDetect(kPort);
  // The other seven bits must stay set, as they belong to other ports.
  EXPECT_EQ(g_ucCptDetectMask.load(), 0xFF & ~PSTN_PortBit(kPort));
  EXPECT_EQ(g_aucCptKind[kPort].load(), 0);
}

// The three fields start with nonzero or set values where the answer should clear them, so a
// skipped assignment would show.
TEST_F(CommandTest, SwedishAnswerPreparesTheReversalSupervision) {
  NationCode = NATION_SWEDEN;
  pxHandset[kPort].oLineState = RING_ACTIVEOFF_STATE;
  pxHandset[kPort].wPrRingTicks = 7;
  g_abPrArmed[kPort] = 1;
  // Sets the port's polarity bit in the look byte of group 1, which the answer must store as
  // reference 1.
  g_ucQmxPrLook[1] = PSTN_PolarityBit(kPort);
  PSTN_AnswerCommand(kPort);
  EXPECT_EQ(g_adwPrArmDelay[kPort], 200u);
  EXPECT_EQ(g_abPrArmed[kPort], 0);
  EXPECT_EQ(pxHandset[kPort].wPrRingTicks, 0);
  EXPECT_EQ(g_aucPrPolRef[kPort], 1);
}

}  // namespace
