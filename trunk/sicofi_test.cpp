/*
 * Checks the SICOFI codec driver by comparing the frames that reach a simulated trunk board, byte
 * for byte, with frames built here from the coefficient tables. The fixture sets the board
 * globals, powers the simulated board on and loads the defaults; a test then calls the driver and
 * reads the codec log or the register contents the simulated chips hold. The driver works on
 * global state (nation, codec law, first port, working coefficients), so a test sets what it
 * depends on before the call. The last test sends from two threads at once, because the frames are
 * shared.
 */
#include "trunk/sicofi.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gateway/gw_services.h"
#include "platform/board_info.h"
#include "platform/runtime_params.h"
#include "tests/support/sim_root.h"
#include "trunk/pstn_services.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Gain = std::array<std::uint8_t, 4>;

// The simulated trunk board as the kept SPI device, the codec state and the
// board identity at their start.
class SicofiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GW_SetSpiDevice(root_.sim().OpenSpi());
    Board(8, 0);
    SicofiLoadDefaults();
    PSTN_InitDefaults();
    // With the law at 1, a test that leaves it alone gets the mu-law types: nation 0x1FFF then
    // selects type 0, where law 0 would give type 2.
    g_ucTdmCodec = 1;
  }
  void TearDown() override {
    // The device comes from root_, which goes away with the fixture, so the global pointer is
    // dropped here. The board globals return to the 8-port values because they outlive the test.
    GW_SetSpiDevice(nullptr);
    Board(8, 0);
  }
  void Board(int ports, std::uint8_t issue) {
    BoardInfo.uiPortCount = static_cast<std::uint32_t>(ports);
    // The 4-port board carries ports 4 to 7, so its first port is 4 and its coefficient frames go
    // to chip 2 alone. The globals and the simulated board must change together, since the driver
    // reads the one and the test the other.
    g_ucFirstPort = ports == 8 ? 0 : 4;
    g_oBoardIssue = issue;
    // Powering on also starts a new codec log, which lets a test call Board() again between cases
    // and still compare the whole log.
    trunk().PowerOn(issue);
  }
  board::sim::TrunkSim& trunk() { return root_.sim().trunk(); }
  std::vector<Bytes> Log() {
    std::vector<Bytes> out;
    for (const auto& e : trunk().codec_log()) out.push_back(e.bytes);
    return out;
  }
  // The nine block frames a port gets from a set's variant.
  static std::vector<Bytes> Blocks(int port, const SicofiSet& set, int variant) {
    std::vector<Bytes> out;
    for (int f = 0; f < SICOFI_BLOCKS; ++f) {
      // The first byte is the chip, counted from 1, and the top two bits of the second are the
      // channel on it. Port 6 gives 6 / 4 + 1 = 2 and 6 % 4 = 2, so with frame code 0x09 the
      // header is 2, 0x89.
      Bytes b{static_cast<std::uint8_t>(port / 4 + 1), static_cast<std::uint8_t>((port % 4) << 6 | SicofiFrameCode(f))};
      // A set holds the blocks of its variants in one run of bytes; the offset depends on block
      // and variant, the length on the block only.
      const auto at = set.begin() + static_cast<long>(SicofiBlockOffset(f, variant));
      b.insert(b.end(), at, at + static_cast<long>(SicofiBlockLen(f)));
      out.push_back(b);
    }
    return out;
  }
  // Builds the eight-byte line-mode frame: the header, the port twice, then the two bytes that
  // vary. Port 3 gives chip 1 and 0xC0 | 0x15 = 0xD5. Without the two header bytes, sop0 is
  // line[2] and mode is line[3] of the simulated channel.
  static Bytes LineMode(int port, std::uint8_t sop0, std::uint8_t mode) {
    return {static_cast<std::uint8_t>(port / 4 + 1), static_cast<std::uint8_t>((port % 4) << 6 | 0x15),
            static_cast<std::uint8_t>(port), static_cast<std::uint8_t>(port), sop0, mode, 0x09, 0xFC};
  }

  tkrb::test::SimRoot root_{tkrb::test::QuietOptions()};
};

// Takes both board sizes with two board issues, since the size decides which ports get
// coefficients and the issue decides the last byte of the extended frame: 0xFF for issue 0, 0x00
// for issue 2.
TEST_F(SicofiTest, StartUpResetsProgramsEveryPortAndPutsItOnHook) {
  for (const int ports : {8, 4}) {
    for (const std::uint8_t issue : {0, 2}) {
      SCOPED_TRACE(testing::Message() << ports << " ports, issue " << int(issue));
      Board(ports, issue);
      SicofiLoadDefaults();
      InitSicofi();
      // Chip address 3 is 1 | 2, so the reset and the extended frame are sent once for both chips
      // instead of once per chip.
      std::vector<Bytes> want{{3, 0x98}, {3, 0x1E, 1, 0x42, 0, 0, 0x55, 0xFF, static_cast<std::uint8_t>(issue ? 0x00 : 0xFF)}};
      for (int p = g_ucFirstPort; p < 8; ++p)
        for (auto& b : Blocks(p, SicofiLoadTimeSet(), 0)) want.push_back(b);
      // The line modes go to ports 0 to 7 on either board.
      for (int p = 0; p < 8; ++p) want.push_back(LineMode(p, 0x08, 0xA0));
      EXPECT_EQ(Log(), want);
      // Two common frames, nine blocks per fitted port and eight line modes: 2 + 8 * 9 + 8 = 82,
      // or 2 + 4 * 9 + 8 = 46 on the 4-port board.
      EXPECT_EQ(want.size(), ports == 8 ? 82u : 46u);
      EXPECT_EQ(trunk().chip(1).resets, 1u);
      // Port 7 is fitted on both board sizes, so its gains can be checked in all four rounds.
      EXPECT_EQ(trunk().channel(7).ax, (Gain{0xB1, 0x37, 0x42, 0x7A}));
      EXPECT_EQ(trunk().channel(7).ar, (Gain{0x92, 0x35, 0xDD, 0xCA}));
    }
  }
}

// One row of the nation table: the nation and law put in, the coefficient type they must select,
// and the gains and first line-mode byte the channels must then hold. The gains are written out
// here so that the check does not rest on the driver's table alone.
struct NationCase {
  std::uint16_t nation;
  std::uint8_t codec;  // 1 mu-law, 0 A-law
  int type;
  Gain ax, ar;
  std::uint8_t sop0;
};

class SicofiNationTest : public SicofiTest, public ::testing::WithParamInterface<NationCase> {};

// The order matters to the comparison: the line modes of all eight ports go out first, and only
// then the coefficient blocks, port by port, from variant 0 of the selected type.
TEST_P(SicofiNationTest, SelectsTheCountrysTypeAndReprogramsEveryPortOnHook) {
  const NationCase& c = GetParam();
  InitSicofi();
  // Mode 3 writes 0x00 as the mode byte, so finding 0xA0 on port 2 afterwards proves that the
  // selection wrote it again.
  SetSicofiLineMode(2, 3);  // a port in a call goes back on hook too
  trunk().ClearCodecLog();
  NationCode = c.nation;
  g_ucTdmCodec = c.codec;
  SelectSicofiCoeffByNation();

  const SicofiCoeffType* t = SicofiFindType(c.type);
  ASSERT_NE(t, nullptr);
  std::vector<Bytes> want;
  for (int p = 0; p < 8; ++p) want.push_back(LineMode(p, c.sop0, 0xA0));
  for (int p = 0; p < 8; ++p)
    for (auto& b : Blocks(p, *t->set, 0)) want.push_back(b);
  EXPECT_EQ(Log(), want);
  for (int p = 0; p < 8; ++p) {
    EXPECT_EQ(trunk().channel(p).ax, c.ax) << p;
    EXPECT_EQ(trunk().channel(p).ar, c.ar) << p;
    EXPECT_EQ(trunk().channel(p).line[2], c.sop0) << p;
    EXPECT_EQ(trunk().channel(p).line[3], 0xA0) << p;
  }
}

constexpr Gain kIt1aAx{0x24, 0xB4, 0x4C, 0xAE}, kIt1aAr{0xC9, 0xA5, 0xDD, 0xCA};
constexpr Gain kCtrAx{0xD3, 0x50, 0x9A, 0x3A}, kCtrAr{0x6B, 0x25, 0xDD, 0xCA};
constexpr Gain kAusAx{0x1C, 0xA0, 0xA2, 0xC3}, kAusAr{0x49, 0x4D, 0xEB, 0x2A};
constexpr Gain kNzAx{0x64, 0xB4, 0x2C, 0xAC}, kNzAr{0x4C, 0x75, 0xDD, 0xCA};
constexpr Gain kSafAx{0x7D, 0x34, 0x32, 0xB2}, kSafAr{0xBC, 0xCD, 0xDA, 0xB2};

// The law picks between two types of a country and leaves the gains alone: 0x64FF gives type 12
// with law 1 and type 13 with law 0, both with the same AX and AR. Codes can share a type group,
// as 0x27FF and 0xB27F do with 17 and 16. Only the group of types 8 and 9 has 0x00 in the first
// line-mode byte.
INSTANTIATE_TEST_SUITE_P(
    Nations, SicofiNationTest,
    ::testing::Values(NationCase{0x1FFF, 1, 0, kIt1aAx, kIt1aAr, 0x08}, NationCase{0x1FFF, 0, 2, kIt1aAx, kIt1aAr, 0x08},
                      NationCase{0x82FF, 1, 0, kIt1aAx, kIt1aAr, 0x08}, NationCase{0x44FF, 1, 3, kCtrAx, kCtrAr, 0x08},
                      NationCase{0x46FF, 0, 1, kCtrAx, kCtrAr, 0x08}, NationCase{0x90FF, 1, 3, kCtrAx, kCtrAr, 0x08},
                      NationCase{0x61FF, 1, 8, kAusAx, kAusAr, 0x00}, NationCase{0xB61F, 0, 9, kAusAx, kAusAr, 0x00},
                      NationCase{0x64FF, 1, 12, kNzAx, kNzAr, 0x08}, NationCase{0x64FF, 0, 13, kNzAx, kNzAr, 0x08},
                      NationCase{0x27FF, 0, 17, kSafAx, kSafAr, 0x08}, NationCase{0xB27F, 1, 16, kSafAx, kSafAr, 0x08}));

// Parameter n selects variant n - 1, so 5 reads variant 4. The call must touch a single port,
// hence the check on port 4, which holds the gains that the nation's selection gave it.
TEST_F(SicofiTest, ParameterChangeWritesOnePortsNineBlocksOfThatVariant) {
  struct Case {
    int para;
    Gain ax, ar;
    int variant;
  } cases[] = {
      {1, kIt1aAx, kIt1aAr, 0},
      {2, {0x42, 0x37, 0x3A, 0xBF}, {0xBA, 0xC5, 0xDD, 0xCA}, 1},
      {3, {0x52, 0xA4, 0x34, 0xA3}, {0xAF, 0x25, 0xDD, 0xCA}, 2},
      {4, {0xE4, 0xC1, 0xB5, 0xA2}, {0xFB, 0x25, 0xDD, 0xCA}, 3},
      {5, {0xBD, 0xB1, 0xCA, 0xD2}, {0xE6, 0x70, 0x97, 0x23}, 4},
      {0, kIt1aAx, kIt1aAr, 0},  // outside 1 to 5: PARA1
      {6, kIt1aAx, kIt1aAr, 0},
  };
  NationCode = 0x1FFF;
  // Nation 0x1FFF with law 1 loads type 0 into all ports, which is the set the expected blocks are
  // cut from.
  SelectSicofiCoeffByNation();
  const SicofiSet& set = *SicofiFindType(SICOFI_COEFF_TYPE_U_IT1A)->set;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.para);
    trunk().ClearCodecLog();
    ChangeSicofiPara(5, c.para);
    EXPECT_EQ(Log(), Blocks(5, set, c.variant));
    EXPECT_EQ(trunk().channel(5).ax, c.ax);
    EXPECT_EQ(trunk().channel(5).ar, c.ar);
    EXPECT_EQ(trunk().channel(4).ax, kIt1aAx) << "the neighbour keeps its set";
  }
  trunk().ClearCodecLog();
  // Ports end at 7. A refused port must return -1 and leave the log empty, not just report the
  // failure after sending.
  EXPECT_EQ(ChangeSicofiPara(8, 2), -1);
  EXPECT_TRUE(Log().empty());
}

TEST_F(SicofiTest, LineModesGoToPortsZeroToSevenAlsoOnTheFourPortBoard) {
  Board(4, 0);
  // Port 0xFF stands for all eight ports. Mode 3 gives the mode byte 0x00, while modes 2 and 1
  // both give 0xA0.
  SetSicofiLineMode(0xFF, 3);
  SetSicofiLineMode(5, 2);
  SetSicofiLineMode(6, 1);
  // Mode 4 and port 8 are out of range; the log comparison below also shows that neither sent a
  // frame.
  EXPECT_EQ(SetSicofiLineMode(6, 4), -1);
  EXPECT_EQ(SetSicofiLineMode(8, 1), -1);
  std::vector<Bytes> want;
  for (int p = 0; p < 8; ++p) want.push_back(LineMode(p, 0x08, 0x00));
  want.push_back(LineMode(5, 0x08, 0xA0));
  want.push_back(LineMode(6, 0x08, 0xA0));
  EXPECT_EQ(Log(), want);
}

TEST_F(SicofiTest, UnknownTypeLeavesTheWorkingBufferAndEveryTypeIsItsOwn) {
  // This must be a copy taken before the call, since the load writes into the working buffer
  // itself. Type 4 is not in the table.
  const auto before = SicofiCoeffWork;
  EXPECT_EQ(LoadSicofiCoeffType(4), -1);
  EXPECT_EQ(SicofiCoeffWork, before);
  // Every type's and variant's filter blocks differ from every other's
  // and from the load-time set, so a set on the chips names itself.
  std::set<std::vector<std::uint8_t>> seen;
  int n = 0;
  for (int type : {0, 1, 2, 3, 8, 9, 12, 13, 16, 17, 20}) {
    const SicofiSet& s = *SicofiFindType(type)->set;
    // Only the first filter block, eight bytes, goes into the set. Eleven types with five variants
    // make 55 entries, and the load-time set makes 56; two equal blocks would merge and leave the
    // count short.
    for (int v = 0; v < SICOFI_VARIANTS; ++v, ++n)
      seen.insert({s.begin() + static_cast<long>(SicofiBlockOffset(0, v)),
                   s.begin() + static_cast<long>(SicofiBlockOffset(0, v) + 8)});
  }
  const SicofiSet& load = SicofiLoadTimeSet();
  seen.insert({load.begin(), load.begin() + 8});
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(n + 1));
  EXPECT_EQ(std::vector<std::uint8_t>(load.begin() + SicofiBlockOffset(0, 0), load.begin() + 8),
            std::vector<std::uint8_t>(load.begin() + SicofiBlockOffset(0, 4), load.begin() + SicofiBlockOffset(0, 4) + 8))
      << "the load-time set is one set in all five variants";
}

// The codes outside the group include 0x354F and 0x43FF, which lie between members, so a plain
// range test in IsCtr21Nation would fail here.
TEST_F(SicofiTest, Ctr21GroupIsTheTwentyThreeCodes) {
  const std::uint16_t in[] = {0x30FF, 0x31FF, 0x32FF, 0x33FF, 0x34FF, 0x351F, 0x352F, 0x353F,
                              0x356F, 0x357F, 0x358F, 0x377F, 0x39FF, 0x40FF, 0x41FF, 0x42FF,
                              0x44FF, 0x45FF, 0x46FF, 0x47FF, 0x48FF, 0x49FF, 0x90FF};
  for (auto c : in) EXPECT_TRUE(IsCtr21Nation(c)) << std::hex << c;
  for (std::uint16_t c : {0x1FFF, 0x354F, 0x43FF, 0x61FF, 0x27FF, 0x64FF, 0x82FF, 0x0000})
    EXPECT_FALSE(IsCtr21Nation(c)) << std::hex << c;
}

// The console's port number is added to the first port: 1 on the 4-port board is 4 + 1 = 5, so
// chip 2, channel 1, header 0x48. A number equal to the port count means all ports, and one above
// it sends nothing. The hex text may have spaces or none, but must supply the whole block, eight
// bytes for a filter and four for a gain.
TEST_F(SicofiTest, ConsoleCommandsCountPortsFromTheFirstPort) {
  struct Case {
    const char* what;
    int ports;
    std::function<int()> call;
    std::vector<Bytes> want;
  } cases[] = {
      {"cop ax on console port 1 of the 4-port board is port 5", 4, [] { return WriteSicofiCop(1, "ax11 22 33 44"); },
       {{2, 0x48, 0x11, 0x22, 0x33, 0x44}}},
      {"cop th3 on every port of the 4-port board", 4, [] { return WriteSicofiCop(4, "th3 0102030405060708"); },
       {{2, 0x02, 1, 2, 3, 4, 5, 6, 7, 8}, {2, 0x42, 1, 2, 3, 4, 5, 6, 7, 8},
        {2, 0x82, 1, 2, 3, 4, 5, 6, 7, 8}, {2, 0xC2, 1, 2, 3, 4, 5, 6, 7, 8}}},
      {"past the last port", 4, [] { return WriteSicofiCop(5, "ax11223344"); }, {}},
      {"an unknown block", 8, [] { return WriteSicofiCop(0, "xx11223344"); }, {}},
      {"too few bytes for a filter", 8, [] { return WriteSicofiCop(0, "frr 11223344"); }, {}},
      {"sop on port 6", 8, [] { return WriteSicofiSop(6, "aa bb cc dd"); }, {{2, 0x93, 0xAA, 0xBB, 0xCC, 0xDD}}},
      {"sop too short", 8, [] { return WriteSicofiSop(6, "aa bb"); }, {}},
      {"xop to chip 1 of the 4-port board goes to chip 2", 4, [] { return WriteSicofiXop(1); },
       {{2, 0x1E, 1, 0x42, 0, 0, 0x55, 0xFF, 0xFF}}},
      {"xop to chip 15", 8, [] { return WriteSicofiXop(15); }, {{15, 0x1E, 1, 0x42, 0, 0, 0x55, 0xFF, 0xFF}}},
      {"xop to chip 4", 8, [] { return WriteSicofiXop(4); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Powers the board on for each case, so the log compared below holds that case's frames alone.
    Board(c.ports, 0);
    c.call();
    EXPECT_EQ(Log(), c.want);
  }
}

// Three reads make twelve frames: nine coefficient blocks, one line-mode frame, and one extended
// frame for each of the two chips.
TEST_F(SicofiTest, ConsoleReadsAskTheChipsForWhatTheyHold) {
  InitSicofi();
  trunk().ClearCodecLog();
  ReadSicofiCop(3);
  ReadSicofiSop(3);
  ReadSicofiXop(3);
  const auto log = trunk().codec_log();
  ASSERT_EQ(log.size(), 12u);
  const auto blocks = Blocks(3, SicofiLoadTimeSet(), 0);
  for (int f = 0; f < SICOFI_BLOCKS; ++f) {
    Bytes want = blocks[f];
    // Bit 0x20 of the second byte turns a write into a read; the same bit makes 0xD5 into 0xF5 and
    // 0x1E into 0x3E further down. The bytes after it are the chip's answer.
    want[1] |= 0x20;
    EXPECT_TRUE(log[f].read);
    EXPECT_EQ(log[f].bytes, want) << f;
  }
  EXPECT_EQ(log[9].bytes, (Bytes{1, 0xF5, 3, 3, 0x08, 0xA0, 0x09, 0xFC}));
  EXPECT_EQ(log[10].bytes[0], 1);
  EXPECT_EQ(log[11].bytes, (Bytes{2, 0x3E, 1, 0x42, 0, 0, 0x55, 0xFF, 0xFF}));

  Board(4, 0);
  ReadSicofiXop(3);
  ASSERT_EQ(trunk().codec_log().size(), 1u);
  EXPECT_EQ(trunk().codec_log()[0].bytes[0], 2) << "the 4-port board reads chip 2 only";
}

TEST_F(SicofiTest, DebugTextWritesTheMaskedPortsAndReadsThemBack) {
  // The last header byte is a port mask: 04 has bit 2 set, so port 2. Then come 68 data bytes, 64
  // for the nine blocks and four for the line-mode data. Byte i has the value i, so a value found
  // in a register tells its place in the text: AR holds 60 to 63.
  std::string text = "cc0000" "04";  // port 2
  for (int i = 0; i < 68; ++i) {
    // Two hex digits and the terminating zero.
    char h[3];
    std::snprintf(h, sizeof h, "%02x", i);
    text += h;
  }
  ASSERT_EQ(ProcessSicofiData(text.c_str(), static_cast<int>(text.size())), 0);
  const auto ch = trunk().channel(2);
  EXPECT_EQ(ch.filters[0], (std::array<std::uint8_t, 8>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(ch.ar, (Gain{60, 61, 62, 63}));
  EXPECT_EQ(ch.sop, (Gain{64, 65, 66, 67}));
  // Ten frames written, then nine blocks and the line-mode data read back.
  const auto log = trunk().codec_log();
  ASSERT_EQ(log.size(), 20u);
  EXPECT_EQ(log[9].bytes, (Bytes{1, 0x93, 64, 65, 66, 67}));
  EXPECT_TRUE(log[10].read);
  EXPECT_EQ(ProcessSicofiData("cc000004", 8), -1) << "no data: nothing written";
  EXPECT_EQ(ProcessSicofiData("R06", 3), 0);
  // Port 6 is channel 2 of chip 2, so 0x80, with the read bit 0x20 and AR's frame code 0x09.
  EXPECT_EQ(trunk().codec_log().back().bytes[1], 0x80 | 0x20 | 0x09) << "port 6's AR read last";
}

// The console thread and the main thread send the shared frames at once:
// every frame still goes to the chip and channel it was patched for.
TEST_F(SicofiTest, ConcurrentConsoleWritesDoNotRedirectAPortsBlocks) {
  std::thread console([] {
    for (int i = 0; i < 10; ++i) WriteSicofiCop(0, "th1 f1f2f3f4f5f6f7f8");
  });
  for (int i = 0; i < 10; ++i) WriteSicofiPara(0xFF, 0);
  console.join();
  const auto log = Log();
  // Each of the ten rounds sends nine blocks to eight ports, 72 frames, and the console adds ten
  // of its own: 730 in all.
  ASSERT_EQ(log.size(), 10u * 72 + 10);
  std::size_t i = 0;
  while (i < log.size()) {
    // The console's data starts with 0xF1, which tells its frames from a port's blocks. They may
    // fall between two ports but not inside a port's run of nine, so the lock has to cover a whole
    // port and not a single frame.
    if (log[i][2] == 0xF1) {  // the console's block
      EXPECT_EQ(log[i][0], 1);
      EXPECT_EQ(log[i][1], 0x00);
      ++i;
      continue;
    }
    // A run of a port's nine blocks, one header throughout.
    ASSERT_LE(i + 9, log.size());
    for (int f = 0; f < SICOFI_BLOCKS; ++f) {
      EXPECT_EQ(log[i + f][0], log[i][0]) << i;
      EXPECT_EQ(log[i + f][1] & 0xC0, log[i][1] & 0xC0) << i;
      EXPECT_EQ(log[i + f][1] & 0x1F, SicofiFrameCode(f)) << i;
    }
    i += 9;
  }
}

}  // namespace
