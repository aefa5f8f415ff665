/*
 * Drives the trunk scan against a simulated board and checks what the QMX code decodes, writes and
 * reports. A test sets simulated inputs such as ring, polarity, loop and meter, runs
 * PSTN_ScanLines through Scan(), then compares the group bytes, the relay and LED frames the board
 * received and the events sent. The gateway state lives in globals, so the fixture puts devices,
 * board shape and line defaults back before each test, and tests that loop over cases do part of
 * that again themselves. Expected event times are scan indices, because the tick count starts at 0
 * and advances once after each scan.
 */
#include "trunk/pstn_qmx.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "gateway/gw_services.h"
#include "platform/board_info.h"
#include "platform/watchdog.h"
#include "tests/support/sim_root.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// An SPI device that passes to the simulated board but fails the status
// reads of one chip select, and counts the status reads tried.
class FlakySpi final : public board::SpiDevice {
 public:
  // The chip select in failing_cs is compared with the first byte of the buffer; the status reads
  // go to chip selects 1 and 2, so 0 lets them all through.
  FlakySpi(std::unique_ptr<board::SpiDevice> inner, int failing_cs) : inner_(std::move(inner)), fail_(failing_cs) {}
  long Write(std::span<const std::uint8_t> f) override { return inner_->Write(f); }
  // The buffer goes in holding the chip select and the command, which is why both can be inspected
  // before the inner read fills it. The attempt is counted before the failure is returned, so
  // tried[] includes the reads that fail. The bound b[0] <= 2 keeps the index inside the array.
  long Read(std::span<std::uint8_t> b) override {
    if (b.size() >= 2 && b[1] == QMX_CMD_STATUS && b[0] <= 2) ++tried[b[0]];
    if (b.size() >= 1 && b[0] == fail_) return -1;
    return inner_->Read(b);
  }
  unsigned tried[3] = {};

 private:
  std::unique_ptr<board::SpiDevice> inner_;
  int fail_;
};

// A sent event reduced to the values the tests compare. The defaulted comparison lets EXPECT_EQ
// match whole vectors, so a surplus event, a missing one or a wrong order fails as well as a wrong
// field.
struct Event {
  int tick;
  std::uint8_t port, code;
  Bytes body;
  bool operator==(const Event&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages. The body is
// shown by its size alone, so two events that differ just in body bytes print the same.
void PrintTo(const Event& e, std::ostream* os) {
  *os << "{tick " << e.tick << " port " << int(e.port) << " code " << std::hex << int(e.code) << std::dec
      << " body " << e.body.size() << "}";
}

class QmxTest : public ::testing::Test {
 protected:
  // The devices are attached before anything scans, and the board shape is set before the line
  // defaults. Events are cleared and the tick zeroed last, so that a test's first scan is tick 0.
  void SetUp() override {
    GW_SetSpiDevice(root_.sim().OpenSpi());
    GW_SetGpioDevice(root_.sim().OpenGpio());
    Board(8, 0, {0, 0});
    PSTN_InitDefaults();
    PSTN_ClearSentEvents();
    g_bWatchdogEnable = 0;  // only forced refreshes
    g_dwMainTick = 0;
  }
  // The globals outlive the test, so the devices are detached while root_ still exists and the
  // 8-port board and default nation are put back for the next test.
  void TearDown() override {
    GW_SetSpiDevice(nullptr);
    GW_SetGpioDevice(nullptr);
    Board(8, 0, {0, 0});
    NationCode = NATION_DEFAULT;
  }
  // Sets the gateway's view of the board and power-cycles the simulated one to the same issue.
  // With 8 ports the first port is 0; another count makes it 4, so a 4-port board uses group 1 and
  // chip select 2. Tests that scan after changing the board call PSTN_InitDefaults in between, so
  // relay patterns and inputs start from their defaults again.
  void Board(int ports, std::uint8_t issue, std::array<std::uint8_t, 2> qmx) {
    BoardInfo.uiPortCount = static_cast<std::uint32_t>(ports);
    g_ucFirstPort = ports == 8 ? 0 : 4;
    g_oBoardIssue = issue;
    BoardInfo.aucQmx[0] = qmx[0];
    BoardInfo.aucQmx[1] = qmx[1];
    trunk().PowerOn(issue);
  }
  board::sim::TrunkSim& trunk() { return root_.sim().trunk(); }
  // One scan per tick, stamped with the tick count.
  void Scan(int n = 1) {
    for (int i = 0; i < n; ++i) {
      // The tick moves on after the scan, so from a zero count the n-th scan stamps its events n -
      // 1: a loss seen on the 30th scan carries tick 29.
      PSTN_ScanLines();
      g_dwMainTick.fetch_add(1);
    }
  }
  std::vector<Event> Events() {
    std::vector<Event> out;
    for (const auto& e : PSTN_SentEvents()) out.push_back({static_cast<int>(e.tick), e.port, e.code, e.body});
    return out;
  }
  // A running total, so a test that loops over cases takes the difference from a value read
  // beforehand.
  std::uint64_t Refreshes() { return root_.sim().watchdog().refreshes; }

  tkrb::test::SimRoot root_{tkrb::test::QuietOptions()};
};

// Works through the bit layout with one port per input. Port 2 owns odd bit 5, and ringing clears
// it: 0xAA becomes 0x8A. Port 6 has polarity bit 4 + 2, hence 0x40, and port 4 is the first of
// group 1, so its lost loop is bit 0. The LED byte drops port 2's even bit 4, from 0x55 to 0x45.
TEST_F(QmxTest, StatusDecodesIntoTheGroupBytesAndTheRelayFramesFollow) {
  trunk().SetPolarity(1, true);
  trunk().SetPolarity(6, true);
  trunk().SetRing(2, true);
  trunk().SetNoLoop(4, true);
  trunk().SetMeter(7, true);
  Scan();
  EXPECT_EQ(g_ucQmxPrLook[0], 0x20);
  EXPECT_EQ(g_ucQmxPrLook[1], 0x40);
  EXPECT_EQ(g_aucRingLook[0], 0x8A);
  EXPECT_EQ(g_aucRingLook[1], 0xAA);
  EXPECT_EQ(g_aucLoopLook[1], 0x01);
  EXPECT_EQ(g_aucMeterDet[1], 0x80);
  // The ringing port's LED goes off in the tick its ring is read.
  EXPECT_EQ(trunk().outputs(1).led, 0x45);
  EXPECT_EQ(trunk().outputs(2).led, 0x55);
  EXPECT_EQ(trunk().outputs(1).relay, 0xFF) << "every relay released";
  // The first port's metering type 4 or 5 puts the polarity nibble in the
  // detector bytes.
  MeteringType[0] = 4;
  // Port 0's type decides for both groups: group 1's byte changes from the detector value 0x80 to
  // port 6's polarity bit 0x40, although no type was set in that group.
  Scan();
  EXPECT_EQ(g_aucMeterDet[0], 0x20);
  EXPECT_EQ(g_aucMeterDet[1], 0x40);
}

TEST_F(QmxTest, LedsFollowRingAndLoopAndTheRelayByteIsInvertedOnLaterIssues) {
  for (const std::uint8_t issue : {0, 1, 3}) {
    SCOPED_TRACE(int(issue));
    Board(8, issue, {0, 0});
    PSTN_InitDefaults();
    // Port 5 seized: loop closed; port 3 muted.
    g_aucLoopRelay[1] &= static_cast<std::uint8_t>(~PSTN_EvenBit(5));
    // Port 5 is the second port of group 1, so its even bit is 0x04: the relay byte goes from 0xFF
    // to 0xFB and the LED byte from 0x55 to 0x51. Port 3's odd bit is 0x80, which gives 0x7F on
    // chip select 1.
    g_aucMuteRelay[0] &= static_cast<std::uint8_t>(~PSTN_OddBit(3));
    Scan();
    // The simulated board undoes the inversion it expects: equal bytes mean
    // the gateway inverted exactly when the issue asks for it.
    EXPECT_EQ(trunk().outputs(1).relay, 0x7F);
    EXPECT_EQ(trunk().outputs(2).relay, 0xFB);
    EXPECT_EQ(trunk().outputs(2).led, 0x51);
    EXPECT_EQ(trunk().outputs(1).frames, 1u);
    EXPECT_EQ(trunk().outputs(2).frames, 1u);
  }
}

// One blink cycle is 200 scans: 100 dark, 99 lit and one that rests. Idle lines also give 0x55, so
// the resting scan looks like the lit ones here. After 301 scans the count stands at 101, one full
// cycle having been taken off.
TEST_F(QmxTest, BlinkClearsTheLedsForOneHundredTicksSetsThemForNinetyNineThenRests) {
  g_ucLedBlink = 1;
  struct Step {
    int from, to;
    std::uint8_t led;
  } steps[] = {{1, 100, 0x00}, {101, 199, 0x55}, {200, 200, 0x55}, {201, 300, 0x00}, {301, 301, 0x55}};
  int tick = 0;
  for (const auto& s : steps) {
    for (; tick < s.to; ++tick) {
      Scan();
      ASSERT_EQ(trunk().outputs(1).led, s.led) << "tick " << tick + 1;
      ASSERT_EQ(trunk().outputs(2).led, s.led) << "tick " << tick + 1;
    }
  }
  // Off again, the LEDs show the lines at once; the count stays.
  g_ucLedBlink = 0;
  trunk().SetRing(0, true);
  Scan();
  EXPECT_EQ(trunk().outputs(1).led, 0x54);
  EXPECT_EQ(g_ucLedBlinkCnt, 101);
}

// A failed status read ends that scan's board work: no relay frame goes to either chip, and the
// watchdog is refreshed once per failed scan, hence 3 for 3 scans. Chip select 1 is read first, so
// its failure also keeps chip select 2 from being tried.
TEST_F(QmxTest, FailedReadForcesARefreshAndWritesNothingThatTick) {
  struct Case {
    const char* what;
    int ports;
    int failing_cs;
    unsigned tried1, tried2;
    unsigned frames1, frames2;
    std::uint64_t refreshes;
  } cases[] = {
      {"8 ports, chip 1 fails: chip 2 not tried", 8, 1, 3, 0, 0, 0, 3},
      {"8 ports, chip 2 fails", 8, 2, 3, 3, 0, 0, 3},
      {"4 ports, chip 2 fails", 4, 2, 0, 3, 0, 0, 3},
      {"4 ports never read chip 1", 4, 1, 0, 3, 0, 3, 0},
      {"nothing fails", 8, 0, 3, 3, 3, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Board(c.ports, 0, {0, 0});
    PSTN_InitDefaults();
    auto flaky = std::make_unique<FlakySpi>(root_.sim().OpenSpi(), c.failing_cs);
    // The raw pointer stays usable after the move because the device remains installed until the
    // next GW_SetSpiDevice call, which comes after the checks of this case.
    FlakySpi* f = flaky.get();
    GW_SetSpiDevice(std::move(flaky));
    // Ring on every port from power-on: a failing read must not show it.
    for (int p = 0; p < 8; ++p) trunk().SetRing(p, true);
    const std::uint64_t before = Refreshes();
    Scan(3);
    EXPECT_EQ(f->tried[1], c.tried1);
    EXPECT_EQ(f->tried[2], c.tried2);
    EXPECT_EQ(trunk().outputs(1).frames, c.frames1);
    EXPECT_EQ(trunk().outputs(2).frames, c.frames2);
    EXPECT_EQ(Refreshes() - before, c.refreshes);
    // The inputs of a read that failed keep their no-ring start.
    if (c.refreshes) {
      EXPECT_EQ(g_aucRingLook[1], 0xAA);
    }
    // Group 0 is read through chip select 1. It keeps its starting value when that read fails, and
    // also on a 4-port board, where the chip is not read at all.
    if (c.failing_cs == 1 || c.ports == 4) {
      EXPECT_EQ(g_aucRingLook[0], 0xAA);
    }
  }
}

// Having no device is treated differently from a failed read: the inputs stay as they were, but no
// watchdog refresh is forced.
TEST_F(QmxTest, ScanWithoutTheSpiDeviceLeavesTheInputsAndForcesNothing) {
  GW_SetSpiDevice(nullptr);
  Scan(5);
  EXPECT_EQ(Refreshes(), 0u);
  EXPECT_EQ(g_aucRingLook[0], 0xAA);
}

// Metering: one waveform character per tick ('1' detector input set, for
// types 4 and 5 the polarity input) on a talking port 0.
struct MeterCase {
  // The expected ticks are indices into wave. In "110000000111" the detector is low at indices 2
  // to 8, which is 7 ticks, and type 2 reports when it returns at index 9. Type 4 reports on the
  // 7th changed tick itself, index 8 in its case, and type 5 on the second tick back at the
  // reference.
  const char* what;
  int type;
  const char* wave;
  std::vector<Event> want;
};

class MeteringTest : public QmxTest, public ::testing::WithParamInterface<MeterCase> {};

TEST_P(MeteringTest, ReportsOncePerPulse) {
  const MeterCase& c = GetParam();
  MeteringType[0] = static_cast<std::uint8_t>(c.type);
  const bool polarity = c.type >= 4;
  const auto set = [&](char v) {
    if (polarity) trunk().SetPolarity(0, v == '1');
    else trunk().SetMeter(0, v == '1');
  };
  // The seize takes the reference from the line as it stands.
  set(c.wave[0]);
  // This extra scan runs while the line is still idle, so no detector sees it; it brings the first
  // level into g_aucMeterDet, from which the reference is copied. The tick is zeroed afterwards so
  // that wave index and event tick agree.
  Scan();
  g_aucMeterBase[0] = g_aucMeterDet[0];
  g_awMeterCount[0] = 0;
  pxHandset[0].oLineState = TALK_OUTGOING_STATE;
  g_dwMainTick = 0;
  for (const char* w = c.wave; *w; ++w) {
    set(*w);
    Scan();
  }
  EXPECT_EQ(Events(), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Types, MeteringTest,
    ::testing::Values(
        MeterCase{"type 2: low 6 ticks", 2, "11000000111", {}},
        MeterCase{"type 2: low 7 ticks", 2, "110000000111", {{9, 0, EVT_PSTN_METERING, {}}}},
        MeterCase{"type 3: low 7 ticks twice", 3, "1100000001100000001",
                  {{9, 0, EVT_PSTN_METERING, {}}, {18, 0, EVT_PSTN_METERING, {}}}},
        MeterCase{"type 4: reversed 6 ticks", 4, "00111111000000", {}},
        MeterCase{"type 4: reversed 7 ticks, then back 7", 4, "001111111000000000",
                  {{8, 0, EVT_PSTN_METERING, {7}}, {15, 0, EVT_PSTN_METERING, {7}}}},
        MeterCase{"type 5: reversed 6 ticks", 5, "0011111100000", {}},
        MeterCase{"type 5: reversed 7 ticks", 5, "00111111100000", {{10, 0, EVT_PSTN_METERING, {}}}},
        MeterCase{"type 5: one normal tick inside the reversal", 5, "0011110111000000",
                  {{11, 0, EVT_PSTN_METERING, {}}}},
        // Type 1 counts an edge 2 ticks after the last; 4 quiet ticks end
        // the train, which reports from two counted edges on.
        MeterCase{"type 1: one counted edge", 1, "0010000", {}},
        MeterCase{"type 1: two counted edges", 1, "00110000", {{7, 0, EVT_PSTN_METERING, {}}}},
        MeterCase{"type 1: edges 3 ticks apart are not counted", 1, "0001110001110000000", {}}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in parameter names, and they must
      // be unique within the suite. Descriptions that differ only in punctuation would therefore
      // collide.
      std::string n = info.param.what;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST_F(QmxTest, MeteringRunsOnlyOnTalkingAndReleasingLines) {
  MeteringType[2] = 2;
  for (const std::uint8_t state : {IDLE_STATE, RING_ACTIVEON_STATE, RELEASE_STATE, RELEASE_GUARD_STATE}) {
    PSTN_ClearSentEvents();
    pxHandset[2].oLineState = state;
    trunk().SetMeter(2, false);
    // Seven low ticks followed by a high one is the shortest pulse type 2 reports, so the event
    // count shows whether the detector ran in that state.
    Scan(7);
    trunk().SetMeter(2, true);
    Scan();
    EXPECT_EQ(Events().size(), state == RELEASE_STATE || state == RELEASE_GUARD_STATE ? 1u : 0u) << int(state);
  }
}

// The supervision time is the default tmLoopLost of 30 ticks, so the 30th lost scan, tick 29,
// reports. Both forms of the report leave oDtmfOutgoing at 1.
TEST_F(QmxTest, LoopLossAfterTheSupervisionTimeReleasesTheLine) {
  struct Case {
    const char* what;
    std::uint8_t dialled;
    int lost_ticks;
    std::vector<Event> want;
  } cases[] = {
      {"no digits dialled: cause byte", 0, 30, {{29, 3, EVT_PSTN_LOOPLOST, {0x0C}}}},
      {"digits dialled: no body", 1, 30, {{29, 3, EVT_PSTN_LOOPLOST, {}}}},
      {"29 ticks is not a loss", 0, 29, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PSTN_InitDefaults();
    PSTN_ClearSentEvents();
    trunk().SetNoLoop(3, false);
    pxHandset[3].oLineState = TALK_OUTGOING_STATE;
    pxHandset[3].oDtmfOutgoing = c.dialled;
    PSTN_StartLoopMonitor(3);
    g_dwMainTick = 0;
    trunk().SetNoLoop(3, true);
    Scan(c.lost_ticks);
    // The release the loss starts, as the scan that saw the loss left it.
    const PstnHandset h = pxHandset[3];
    const std::uint8_t mute = g_aucMuteRelay[0] & PSTN_OddBit(3);
    trunk().SetNoLoop(3, false);
    Scan(40);
    EXPECT_EQ(Events(), c.want);
    if (c.want.empty()) {
      EXPECT_EQ(pxHandset[3].oLineState, TALK_OUTGOING_STATE);
      EXPECT_EQ(g_awLoopLostLeft[3], 30) << "the loop's return starts the count again";
      continue;
    }
    EXPECT_EQ(h.oLineState, RELEASE_STATE);
    EXPECT_EQ(h.dwStateTimer, 8u);
    EXPECT_EQ(pxHandset[3].oDtmfOutgoing, 1);
    EXPECT_EQ(g_ucLoopSupArmed, 0);
    EXPECT_EQ(mute, 0) << "muted";
    EXPECT_EQ(pxHandset[3].oLineState, RELEASE_GUARD_STATE) << "the release then runs";
  }
}

// No scan runs here, so the state, the event and the armed mask are the work of
// PSTN_StartLoopMonitor alone. Ringing and waiting lines fall back to RING_START_STATE, while
// talking and pulsing ones keep their state and get their bit, 0x40 for port 6, in
// g_ucLoopSupArmed.
TEST_F(QmxTest, LoopMonitorOnALineThatIsNotTalkingReportsTheRelease) {
  struct Case {
    std::uint8_t state, after;
    bool released;
  } cases[] = {
      {IDLE_STATE, IDLE_STATE, true},
      {RING_START_STATE, RING_START_STATE, true},
      {RING_ACTIVEON_STATE, RING_START_STATE, true},
      {RING_ACTIVEOFF_STATE, RING_START_STATE, true},
      {TALK_WAIT_STATE, RING_START_STATE, true},
      {TALK_OUTGOING_STATE, TALK_OUTGOING_STATE, false},
      {PULSE_BREAK_STATE, PULSE_BREAK_STATE, false},
  };
  for (const auto& c : cases) {
    PSTN_InitDefaults();
    PSTN_ClearSentEvents();
    pxHandset[6].oLineState = c.state;
    trunk().SetNoLoop(6, true);
    PSTN_StartLoopMonitor(6);
    EXPECT_EQ(pxHandset[6].oLineState, c.after) << int(c.state);
    EXPECT_EQ(Events().size(), c.released ? 1u : 0u) << int(c.state);
    if (c.released) {
      EXPECT_EQ(Events()[0].code, EVT_PSTN_RELEASE);
    }
    EXPECT_EQ(g_ucLoopSupArmed, c.released ? 0 : PSTN_PortBit(6)) << int(c.state);
  }
}

// Sweden: the polarity and ring-look inputs of a talking port 1 per tick,
// 'p' reversed polarity, 'r' ring-look active, '.' neither.
struct SwedenCase {
  // No scan precedes the wave, so event ticks are again indices into it. armed_after is the
  // expected g_abPrArmed once the whole wave has run.
  const char* what;
  bool qmx;
  std::uint8_t last_cmd;
  std::uint32_t arm_delay;
  std::string wave;
  std::vector<Event> want;
  std::uint8_t armed_after;
};

class SwedenTest : public QmxTest, public ::testing::WithParamInterface<SwedenCase> {};

std::string Repeat(char c, int n) { return std::string(static_cast<std::size_t>(n), c); }

TEST_P(SwedenTest, ReversalsArmAndThenLoseTheLoop) {
  const SwedenCase& c = GetParam();
  Board(8, 0, c.qmx ? std::array<std::uint8_t, 2>{1, 2} : std::array<std::uint8_t, 2>{0, 0});
  PSTN_InitDefaults();
  NationCode = NATION_SWEDEN;
  pxHandset[1].oLineState = TALK_OUTGOING_STATE;
  g_aucLastLineCmd[1] = c.last_cmd;
  g_adwPrArmDelay[1] = c.arm_delay;
  PSTN_StartLoopMonitor(1);
  for (const char w : c.wave) {
    trunk().SetPolarity(1, w == 'p');
    trunk().SetRing(1, w == 'r');
    Scan();
  }
  EXPECT_EQ(Events(), c.want);
  EXPECT_EQ(g_abPrArmed[1], c.armed_after);
}

// Reversed from index 200 to 229, so the 30th reversed tick is 229.
const std::string kArmThenReverse = Repeat('.', 200) + Repeat('p', 30) + "..";
// The first reversal fills indices 50 to 79 and arms the supervision with the reversed polarity as
// reference. The return to normal starts at 80 and reaches its 30th tick at 109.
const std::string kEarlyTwoReversals = Repeat('.', 50) + Repeat('p', 30) + Repeat('.', 30) + "..";
// Bursts of 12 ticks at indices 1 to 12 and of 9 at 16 to 24. A burst is judged when it ends, so
// the first one arms and the second loses the loop at index 25.
const std::string kRingTwice = "." + Repeat('r', 12) + "..." + Repeat('r', 9) + "..";
// One tick above the accepted length and one below it, so neither burst counts and the port stays
// unarmed.
const std::string kRingTooLong = "." + Repeat('r', 21) + "..." + Repeat('r', 8) + "..";

INSTANTIATE_TEST_SUITE_P(
    Supervision, SwedenTest,
    ::testing::Values(
        // Armed 200 ticks after the answer; then 30 reversed ticks lose it.
        SwedenCase{"arm delay then reversal", true, CMD_PSTN_ANSWER, 200, kArmThenReverse,
                   {{229, 1, EVT_PSTN_LOOPLOST, {0x0C}}}, 1},
        SwedenCase{"29 reversed ticks after arming", true, CMD_PSTN_ANSWER, 200,
                   (Repeat('.', 200) + Repeat('p', 29) + "...."), {}, 1},
        // Before the delay runs out the first reversal is the far end's
        // answer and becomes the reference; reversing back loses the loop.
        SwedenCase{"early reversal answers, the next loses", true, CMD_PSTN_ANSWER, 200, kEarlyTwoReversals,
                   {{109, 1, EVT_PSTN_LOOPLOST, {0x0C}}}, 1},
        // Without the QMX board a ring-look burst of 9 to 20 ticks is a
        // reversal.
        SwedenCase{"no QMX: two short ring bursts", false, CMD_PSTN_ANSWER, 200, kRingTwice,
                   {{25, 1, EVT_PSTN_LOOPLOST, {0x0C}}}, 1},
        SwedenCase{"no QMX: bursts of 21 and 8 ticks", false, CMD_PSTN_ANSWER, 200, kRingTooLong, {}, 0},
        SwedenCase{"QMX: ring bursts are not reversals", true, CMD_PSTN_ANSWER, 200, kRingTwice, {}, 0},
        SwedenCase{"after a seize a reversal does nothing", true, CMD_PSTN_SEIZE, 0,
                   (Repeat('p', 40) + Repeat('.', 5) + Repeat('p', 40)), {}, 0}));

// The 16-bit countdown starts at 30, reaches 0 on the 30th reversed scan and wraps to 65535 on the
// 31st. After a seize, passing zero reports nothing.
TEST_F(QmxTest, SwedishCountdownAfterASeizeRunsOnFromItsWrap) {
  NationCode = NATION_SWEDEN;
  pxHandset[1].oLineState = TALK_OUTGOING_STATE;
  g_aucLastLineCmd[1] = CMD_PSTN_SEIZE;
  PSTN_StartLoopMonitor(1);
  trunk().SetPolarity(1, true);
  Scan(31);
  EXPECT_EQ(g_awPrTimeLeft[1], 65535);
  EXPECT_TRUE(Events().empty());
}

// A set bit means released, so applying ports 2 and 7 takes 0xFF to 0xFB and then 0x7B. The write
// count shows that releasing a port already released sends nothing, and port 8 is refused with -1.
TEST_F(QmxTest, AcLoadsWriteTheWholeByteAndReleaseOnlyWhatIsApplied) {
  EXPECT_EQ(PSTN_AcLoadAllOff(), 0);
  EXPECT_EQ(root_.sim().Command("acload"), "ok acload=ff writes=1\n");
  PSTN_AcLoadOn(2);
  PSTN_AcLoadOn(7);
  EXPECT_EQ(root_.sim().Command("acload"), "ok acload=7b writes=3\n");
  PSTN_AcLoadOff(2);
  PSTN_AcLoadOff(2);  // already released: no write
  EXPECT_EQ(root_.sim().Command("acload"), "ok acload=7f writes=4\n");
  EXPECT_EQ(PSTN_AcLoadOn(8), -1);
  // The console thread and the main thread at once lose no change.
  std::thread console([] {
    for (int i = 0; i < 200; ++i) {
      PSTN_AcLoadOn(0);
      PSTN_AcLoadOff(0);
    }
    // Each thread ends by applying its own port, so the final byte is the same whatever the
    // interleaving: ports 0, 5 and the still applied 7 cleared from 0xFF leave 0x5E. The board's
    // byte is checked as well as the variable, because a change and its write that were not one
    // step could leave an older byte on the board.
    PSTN_AcLoadOn(0);
  });
  for (int i = 0; i < 200; ++i) {
    PSTN_AcLoadOn(5);
    PSTN_AcLoadOff(5);
  }
  PSTN_AcLoadOn(5);
  console.join();
  EXPECT_EQ(g_ucAcLoad.load(), 0x5E);
  EXPECT_EQ(trunk().acload(), 0x5E) << "the last write carries the last change";
}

// One call sends one frame to each chip select, so two calls give 2 frames on chip 1. The relay
// byte must read 0xFF for both issues after the simulated board has undone the inversion it
// expects.
TEST_F(QmxTest, BoardStatusFrameReleasesEveryRelayOnBothChips) {
  for (const std::uint8_t issue : {0, 2}) {
    Board(8, issue, {0, 0});
    WriteSpiBoardStatus(1);
    EXPECT_EQ(trunk().outputs(1).relay, 0xFF);
    EXPECT_EQ(trunk().outputs(2).relay, 0xFF);
    EXPECT_EQ(trunk().outputs(2).led, 0xAA);
    WriteSpiBoardStatus(0);
    EXPECT_EQ(trunk().outputs(1).led, 0x55);
    EXPECT_EQ(trunk().outputs(1).frames, 2u);
  }
}

}  // namespace
