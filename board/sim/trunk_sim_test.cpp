/*
 * Checks the simulated trunk board at two levels: direct calls on a TrunkSim, and device handles
 * and text commands on a whole simulated board. The direct tests power the board on, write raw
 * frames or set inputs, then compare decoded state, status bytes and logs with literal values. The
 * order of calls matters, since status reads advance cadences and counters and the logs keep what
 * came before.
 */
#include "board/sim/trunk_sim.h"

#include <gtest/gtest.h>

#include <tuple>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/support/sim_root.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using board::sim::TrunkSim;

// Takes a vector by value so that a test can pass the frame as a braced list.
long Write(TrunkSim& t, Bytes f) { return t.Write(f); }

Bytes Read(TrunkSim& t, std::uint8_t cs, std::uint8_t cmd, std::size_t n, long* r = nullptr) {
  // n must be at least 2, as both header bytes are stored without a check. The whole buffer comes
  // back even when the read fails, so failure shows only in r.
  Bytes b(n, 0);
  b[0] = cs;
  b[1] = cmd;
  const long got = t.Read(b);
  if (r) *r = got;
  return b;
}

TEST(TrunkSimCodec, FramesLandPerChipAndChannelAndReadBackInTheirLayout) {
  TrunkSim t;
  t.PowerOn(0);
  // TH2 to chip 2 channel 3 (port 7); AX to both chips' channel 1.
  ASSERT_EQ(Write(t, {2, 0xC1, 1, 2, 3, 4, 5, 6, 7, 8}), 10);
  // The command's top two bits pick the channel, and chip 2 adds 4 to the port: 0xC1 on chip 2 is
  // channel 3, filter 1, hence port 7. 0x48 is channel 1 with code 0x08, hence ports 1 and 5 under
  // chip select 3.
  ASSERT_EQ(Write(t, {3, 0x48, 0xB1, 0x37, 0x42, 0x7A}), 6);
  ASSERT_EQ(Write(t, {1, 0x55, 1, 1, 8, 0xA0, 9, 0xFC}), 8);
  ASSERT_EQ(Write(t, {3, 0x1E, 1, 0x42, 0, 0, 0x55, 0xFF, 0xFF}), 9);

  EXPECT_EQ(t.channel(7).filters[1], (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(t.channel(3).filters[1], (std::array<std::uint8_t, 8>{}));
  EXPECT_EQ(t.channel(1).ax, (std::array<std::uint8_t, 4>{0xB1, 0x37, 0x42, 0x7A}));
  EXPECT_EQ(t.channel(5).ax, t.channel(1).ax);
  EXPECT_EQ(t.channel(1).line, (std::array<std::uint8_t, 6>{1, 1, 8, 0xA0, 9, 0xFC}));
  EXPECT_EQ(t.channel(5).line_frames, 0u);

  // A read command is the write command plus 0x20, so 0xC1 becomes 0xE1; the data follows the two
  // header bytes.
  EXPECT_EQ(Read(t, 2, 0xE1, 10), (Bytes{2, 0xE1, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(Read(t, 1, 0x75, 8), (Bytes{1, 0x75, 1, 1, 8, 0xA0, 9, 0xFC}));
  EXPECT_EQ(Read(t, 2, 0x3E, 9), (Bytes{2, 0x3E, 1, 0x42, 0, 0, 0x55, 0xFF, 0xFF}));

  // The reset clears the chips' registers and counts.
  ASSERT_EQ(Write(t, {3, 0x98}), 2);
  EXPECT_EQ(t.chip(1).resets, 1u);
  EXPECT_EQ(t.chip(2).resets, 1u);
  EXPECT_EQ(t.channel(1).ax, (std::array<std::uint8_t, 4>{}));
  // Every codec frame is logged, reads with their answer.
  const auto log = t.codec_log();
  // Four writes, three reads and the reset make eight, so the reset must leave the log alone.
  // Index 4 is the first read.
  ASSERT_EQ(log.size(), 8u);
  EXPECT_TRUE(log[4].read);
  EXPECT_EQ(log[7].bytes, (Bytes{3, 0x98}));
}

TEST(TrunkSimCodec, FramesTheChipsDoNotTakeAreRefused) {
  struct Case {
    const char* what;
    Bytes frame;
  } cases[] = {
      {"no chip selected", {0, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"filter block short", {1, 0x00, 1, 2, 3}},
      {"gain block long", {1, 0x08, 1, 2, 3, 4, 5}},
      {"unknown code", {1, 0x03, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"read bit on a write", {1, 0x20, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"XOP with channel bits", {1, 0x5E, 1, 0x42, 0, 0, 0x55, 0xFF, 0xFF}},
      {"relay frame short", {1, 0x1A, 0x55, 0x55}},
  };
  TrunkSim t;
  t.PowerOn(0);
  for (const auto& c : cases) {
    // Cleared for each case so that an EINVAL left by the one before cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(t.Write(c.frame), -1) << c.what;
    EXPECT_EQ(errno, EINVAL) << c.what;
  }
  EXPECT_TRUE(t.codec_log().empty());
  long r = 0;
  Read(t, 3, 0x20, 10, &r);
  EXPECT_EQ(r, -1) << "a read names one chip";
  Read(t, 1, 0x3B, 5, &r);
  EXPECT_EQ(r, -1) << "a status read is 6 bytes";
}

TEST(TrunkSimQmx, StatusBytesFollowEachPortsInputs) {
  TrunkSim t;
  t.PowerOn(0);
  // Nothing set: no ring (odd bits set), loop current, no polarity, no meter.
  EXPECT_EQ(Read(t, 1, 0x3B, 6), (Bytes{1, 0x3B, 0x00, 0, 0x00, 0xAA}));
  t.SetRing(1, true);
  t.SetNoLoop(2, true);
  t.SetPolarity(3, true);
  t.SetMeter(0, true);
  t.SetPolarity(4, true);  // chip 2's, not chip 1's
  // The last byte has two bits per channel, lost loop below and silence above: ring on port 1
  // clears 0x08 and lost loop on port 2 sets 0x10, turning 0xAA into 0xB2. Polarity fills the
  // upper half of the third byte, so port 3 gives 0x80, and port 4, channel 0 of chip 2, gives
  // 0x10.
  EXPECT_EQ(Read(t, 1, 0x3B, 6), (Bytes{1, 0x3B, 0x80, 0, 0x02, 0xB2}));
  EXPECT_EQ(Read(t, 2, 0x3B, 6), (Bytes{2, 0x3B, 0x10, 0, 0x00, 0xAA}));
  EXPECT_EQ(t.status_reads(1), 2u);
  EXPECT_EQ(t.status_reads(2), 1u);
}

TEST(TrunkSimQmx, CadenceCountsStatusReadsOfThePortsChipAndEndsAfterItsBursts) {
  TrunkSim t;
  t.PowerOn(0);
  t.SetCadence(5, 3, 2, 2);
  std::string seen;
  for (int i = 0; i < 14; ++i) {
    Read(t, 1, 0x3B, 6);  // the other chip's reads do not move the cadence
    const Bytes b = Read(t, 2, 0x3B, 6);
    // Port 5 is channel 1 of chip 2, whose ring bit 0x08 is low while it rings.
    seen += (b[5] & 0x08) ? '.' : 'R';
  }
  // Three ringing reads, two silent, three ringing; then both bursts are used up and the last six
  // of the 14 reads stay silent.
  EXPECT_EQ(seen, "RRR..RRR......");
  EXPECT_EQ(t.inputs(5).on_reads, 0u);
}

TEST(TrunkSimQmx, RelayFramesAreDecodedWithTheIssueInversionAndCountedPerChip) {
  for (const std::uint8_t issue : {0, 1}) {
    TrunkSim t;
    t.PowerOn(issue);
    const std::uint8_t meant = 0x5D;  // a byte that differs from its inversion
    const std::uint8_t sent = issue ? static_cast<std::uint8_t>(~meant) : meant;
    ASSERT_EQ(Write(t, {1, 0x1A, 0x55, 0x54, sent}), 5);
    EXPECT_EQ(t.outputs(1).relay, meant) << int(issue);
    EXPECT_EQ(t.outputs(1).led, 0x54);
    EXPECT_EQ(t.outputs(1).frames, 1u);
    EXPECT_EQ(t.outputs(2).frames, 0u);
    // The board status frame goes to both chips.
    const std::uint8_t released = issue ? 0x00 : 0xFF;
    ASSERT_EQ(Write(t, {3, 0x1A, 0x55, 0xAA, released}), 5);
    EXPECT_EQ(t.outputs(1).relay, 0xFF);
    EXPECT_EQ(t.outputs(2).relay, 0xFF);
    EXPECT_EQ(t.outputs(2).frames, 1u);
    EXPECT_TRUE(t.codec_log().empty()) << "relay frames are not codec frames";
    // The timeline: each chip select's frames when they change, the bytes
    // as written, at the main tick.
    t.Tick();
    // The comparison is with the last frame of chip select 1, not with the chip's present outputs:
    // the board status frame has released the relays since, yet this repeat adds no entry.
    ASSERT_EQ(Write(t, {1, 0x1A, 0x55, 0x54, sent}), 5);  // unchanged: not logged
    ASSERT_EQ(Write(t, {2, 0x1A, 0x55, 0x54, sent}), 5);  // cs 2's first frame
    t.Tick();
    ASSERT_EQ(Write(t, {3, 0x1A, 0x55, 0xAA, released}), 5);  // unchanged cs 3
    ASSERT_EQ(Write(t, {1, 0x1A, 0x55, 0x55, sent}), 5);
    const auto log = t.relay_log();
    ASSERT_EQ(log.size(), 4u);
    // Six frames were written and the two repeats drop out, leaving four.
    const std::vector<std::tuple<std::uint64_t, int, int, int>> want = {
        {0, 1, 0x54, sent}, {0, 3, 0xAA, released}, {1, 2, 0x54, sent}, {2, 1, 0x55, sent}};
    for (std::size_t i = 0; i < log.size(); ++i)
      EXPECT_EQ(std::make_tuple(log[i].tick, log[i].cs, int(log[i].led), int(log[i].relay)), want[i]) << i;
    EXPECT_LE(log[0].us, log[3].us);
    const std::string text = t.Control({"relays", "log"});
    EXPECT_EQ(text.substr(0, 11), "ok count=4\n");
    EXPECT_NE(text.find("tick=2 us="), std::string::npos);
    EXPECT_NE(text.find(" cs=3 led=aa relay=" + std::string(issue ? "00" : "ff") + "\n"), std::string::npos);
    EXPECT_EQ(t.Control({"relays", "log", "clear"}), "ok\n");
    EXPECT_TRUE(t.relay_log().empty());
  }
}

TEST(TrunkSimFailures, InjectedResultsAndNothingChanges) {
  TrunkSim t;
  t.PowerOn(0);
  t.FailRead(-5);
  t.FailWrite(-7);
  long r = 0;
  Read(t, 1, 0x3B, 6, &r);
  EXPECT_EQ(r, -5);
  // An injected failure takes effect before anything is counted or decoded, so the counters stay
  // at 0.
  EXPECT_EQ(t.status_reads(1), 0u);
  EXPECT_EQ(Write(t, {1, 0x1A, 0x55, 0x55, 0x55}), -7);
  EXPECT_EQ(t.outputs(1).frames, 0u);
  t.FailRead(0);
  t.FailWrite(0);
  Read(t, 1, 0x3B, 6, &r);
  EXPECT_EQ(r, 6);
}

// The control socket's forms, on the board's own instance behind the
// devices it hands out.
TEST(TrunkSimControl, AnswersOnTheBoardsSocketForms) {
  tkrb::test::SimRoot root(tkrb::test::QuietOptions());
  auto& sim = root.sim();
  auto gpio = sim.OpenGpio();
  auto spi = sim.OpenSpi();
  EXPECT_EQ(sim.Command("acload"), "ok acload=00 writes=0\n");
  ASSERT_EQ(gpio->RequestArg(board::kGpioAcLoad, 0xFE), 0);
  // A value wider than one byte is refused and not counted, so the next answer still shows fe and
  // one write.
  EXPECT_EQ(gpio->RequestArg(board::kGpioAcLoad, 0x100), -1);
  EXPECT_EQ(sim.Command("acload"), "ok acload=fe writes=1\n");

  // Relay bits act when low, two per channel with loop at the even bit and mute at the odd: 0xDE
  // clears bit 0 for port 4's loop and bit 5 for port 6's mute. LED bits act when high, and 0x41
  // sets bit 0 for port 4.
  const Bytes relay{2, 0x1A, 0x55, 0x41, 0xDE};  // port 4 loop closed, port 6 muted
  ASSERT_EQ(spi->Write(relay), 5);
  EXPECT_EQ(sim.Command("relays"), "ok relay=ff,de led=00,41 frames=0,1\n");
  const std::string ports = sim.Command("relays ports");
  EXPECT_NE(ports.find("port=4 loop=closed muted=0 led=on\n"), std::string::npos) << ports;
  EXPECT_NE(ports.find("port=5 loop=open muted=0 led=off\n"), std::string::npos) << ports;
  EXPECT_NE(ports.find("port=6 loop=open muted=1 led=off\n"), std::string::npos) << ports;

  // Without a burst count the cadence has no end, which reads back as the 0 in 3/2/0.
  EXPECT_EQ(sim.Command("ring 2 cadence 3 2"), "ok\n");
  EXPECT_EQ(sim.Command("loop 1 1"), "ok\n");
  EXPECT_EQ(sim.Command("polarity 9 1").rfind("error usage", 0), 0u);
  const std::string inputs = sim.Command("inputs");
  EXPECT_EQ(inputs.rfind("ok count=8\n", 0), 0u);
  EXPECT_NE(inputs.find("port=1 ring=0 polarity=0 loop=1 metering=0 cadence=none reads=0\n"), std::string::npos);
  EXPECT_NE(inputs.find("port=2 ring=0 polarity=0 loop=0 metering=0 cadence=3/2/0 reads=0\n"), std::string::npos);

  // 0x88 is channel 2 with the AX code 0x08, so on chip 2 it lands in port 6.
  ASSERT_EQ(spi->Write(Bytes{2, 0x88, 0x24, 0xB4, 0x4C, 0xAE}), 6);
  EXPECT_EQ(sim.Command("codec 6"),
            "ok th1=00,00,00,00,00,00,00,00 th2=00,00,00,00,00,00,00,00 th3=00,00,00,00,00,00,00,00 "
            "im1=00,00,00,00,00,00,00,00 im2=00,00,00,00,00,00,00,00 frx=00,00,00,00,00,00,00,00 "
            "frr=00,00,00,00,00,00,00,00 ax=24,b4,4c,ae ar=00,00,00,00 sop=00,00,00,00 line=00,00,00,00,00,00\n");
  EXPECT_EQ(sim.Command("codec chip 2"), "ok resets=0 xop=00,00,00,00,00,00,00\n");
  EXPECT_EQ(sim.Command("codec log"), "ok count=1\nn=1 op=write bytes=02,88,24,b4,4c,ae\n");

  EXPECT_EQ(sim.Command("fail spi read -5"), "ok\n");
  EXPECT_EQ(sim.Command("fail"), "ok count=1\nspi read -5\n");
  Bytes status{1, 0x3B, 0, 0, 0, 0};
  EXPECT_EQ(spi->Read(status), -5);
}

}  // namespace
