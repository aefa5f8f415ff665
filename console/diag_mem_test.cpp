// mr and mw on a small register window of the test's own (the last 64
// bytes of the real window's range, so that its end shows), and the
// windows mnt_MapRegisters maps on the simulated board.
#include "console/diag_mem.h"

#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "console/console_services.h"
#include "tests/support/console_rig.h"

namespace {

using ::testing::HasSubstr;

// 0x10000000 + 0x200000 - 64 is 0x101FFFC0, so offset n of mem_ answers at 0x101FFFC0 + n and the
// last valid address is 0x101FFFFF.
constexpr std::uint32_t kPhys = MNT_REG_PHYS + MNT_REG_LEN - 64;

class DiagMem : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each byte holds its own offset, so a value in the output tells which address it came from.
    // The letters then overlay offsets 16 to 31, addresses 0x101FFFD0 to 0x101FFFDF, to give the
    // ASCII column something printable.
    for (int i = 0; i < 64; ++i) mem_[i] = static_cast<std::uint8_t>(i);
    std::memcpy(mem_ + 16, "ABCDEFGHIJKLMNOP", 16);
    MntWindow& w = mnt_Window(0);
    saved_ = {w.phys, w.len, w.base};
    w.phys = kPhys;
    w.len = 64;
    w.base = mem_;
    rig_.Echo();
  }
  void TearDown() override {
    MntWindow& w = mnt_Window(0);
    w.phys = saved_.phys;
    w.len = saved_.len;
    w.base = saved_.base;
  }
  // Runs the text through the real tokenizer, so width suffixes and number prefixes reach the
  // handler as they would from typed input. The handler's return value is ignored; only the
  // drained console text is judged.
  std::string Run(int (*cmd)(CmdLine*), const char* text) {
    CmdLine line{};
    std::snprintf(line.line, sizeof line.line, "%s", text);
    cmd_tokenize(&line);
    cmd(&line);
    return rig_.Drain();
  }
  struct Saved {
    std::uint32_t phys, len;
    volatile std::uint8_t* base;
  } saved_{};
  alignas(8) std::uint8_t mem_[64];
  tkrb::test::ConsoleRig rig_;
};

// The width sets the grouping, the column heads and the value order. An address is first aligned
// down to the width: mr.2 at 101fffd1 starts at 101FFFD0, and its 4 bytes 41 42 43 44 show as 4241
// 4443 because values are read little-endian.
TEST_F(DiagMem, ReadLayoutsPerWidth) {
  struct Case {
    const char* cmd;
    const char* want;
  } cases[] = {
      {"mr.1 101fffd0",
       "\n\r          00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F "
       "\n\r          ------------------------------------------------"
       "\n\r 101FFFD0 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP"},
      // Values most significant byte first, and the ASCII column likewise.
      {"mr.2 101fffd1 4",
       "\n\r          00   02   04   06   08   0A   0C   0E   "
       "\n\r          ----------------------------------------"
       "\n\r 101FFFD0 4241 4443                                BADC"},
      {"mr 0x101fffd0 8",
       "\n\r          00       04       08       0C       "
       "\n\r          ------------------------------------"
       "\n\r 101FFFD0 44434241 48474645                    DCBAHGFE"},
      // The window's last 8 bytes: a half line at its end.
      {"mr 101ffff8",
       "\n\r          00       04       08       0C       "
       "\n\r          ------------------------------------"
       "\n\r 101FFFF8 3b3a3938 3f3e3d3c                    ;:98?>=<"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(mnt_CmdMemRead, c.cmd), c.want) << c.cmd;
  // 0x20 bytes make two rows. The first holds the unprintable values 00 to 0f, shown as dots, and
  // the second must follow it with no blank line between.
  const std::string two = Run(mnt_CmdMemRead, "mr.1 101fffc0 0x20");
  EXPECT_THAT(two, HasSubstr("\n\r 101FFFC0 00 01 02"));
  EXPECT_THAT(two, HasSubstr("0f  ................\n\r 101FFFD0 41"));
}

// The usage text takes its range from the window in force, here the 64-byte one. The address
// 101fffbf is aligned down to 101fffbc before it is refused, so the message shows the aligned
// value.
TEST_F(DiagMem, ReadRefusals) {
  EXPECT_EQ(Run(mnt_CmdMemRead, "mr"),
            "\n\r Memory dump, need more input!\n\r [usage] mr[.1/2/4] hex-addr [n-byte-range]"
            "\n\r  valid hex-addr range\n\r  internal registers : 0x101fffc0--0x101fffff");
  EXPECT_EQ(Run(mnt_CmdMemRead, "mr.3 101fffc0"), "\n\r read align error! valid - 1, 2, or 4");
  EXPECT_EQ(Run(mnt_CmdMemRead, "mr.4 101fffbf"), "\n\r invalid address range! addr=0x101fffbc");
  EXPECT_EQ(Run(mnt_CmdMemRead, "mr 1101fffc0"), "\n\r invalid address range! addr=0x1101fffc0")
      << "an address above 32 bits is outside, never cut down to one inside";
}

TEST_F(DiagMem, WriteValuesRangesAndRefusals) {
  struct Case {
    const char* cmd;
    const char* said;
    // Offset into mem_ where the comparison starts. The expected bytes often run one past the
    // written range, such as the 4 after a four-byte write at offset 0, to show that the neighbour
    // kept its value.
    int at;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      // Decimal unless prefixed: "ff" is 0.
      {"mw 101fffc0 ff", "\n\r  Addr(0x101FFFC0) : old(0x03020100) ==> new(0x00000000)", 0, {0, 0, 0, 0, 4}},
      {"mw 101fffc0 0xff", "\n\r  Addr(0x101FFFC0) : old(0x03020100) ==> new(0x000000FF)", 0, {0xff, 0, 0, 0, 4}},
      {"mw.2 101fffc2 0x12345", "\n\r  Addr(0x101FFFC2) : old(0x0302) ==> new(0x2345)", 2, {0x45, 0x23, 4}},
      {"mw.1 101fffc1 0x55 4", "", 1, {0x55, 0x55, 0x55, 0x55, 5}},
      // Stops at the window's end.
      {"mw.4 101ffff8 7 64", "", 56, {7, 0, 0, 0, 7, 0, 0, 0}},
      {"mw.2 101fffc1 5", "\n\r addresse alignment error!", 0, {0, 1, 2}},
      {"mw 10000000 5", "\n\r invalid address input!", 0, {0}},
      {"mw.8 101fffc0 5", "\n\r write align error! valid - 1, 2, or 4", 0, {0}},
  };
  for (const Case& c : cases) {
    SetUp();
    EXPECT_EQ(Run(mnt_CmdMemWrite, c.cmd), c.said) << c.cmd;
    // Memory is compared for refused commands as well, since an error text alone would not show
    // that nothing was written.
    EXPECT_EQ(std::vector<std::uint8_t>(mem_ + c.at, mem_ + c.at + c.bytes.size()), c.bytes) << c.cmd;
  }
  EXPECT_THAT(Run(mnt_CmdMemWrite, "mw 101fffc0"), HasSubstr("\n\r Memory write, need more input!"));
}

// Checks the mapping in both directions: a word set by a simulator command is read through the
// window, and a word stored through the window is read back by a simulator command. Either half
// alone would also pass on a one-way copy.
TEST(DiagMemMap, WindowsShareThePhysicalMemoryOfTheSimulatedBoard) {
  tkrb::test::ConsoleRig rig;
  // The board is powered on before mnt_MapRegisters runs, and the ASSERT ends the test here if
  // that fails, so no window pointer is used without it.
  ASSERT_EQ(rig.root().sim().PowerOn(), 0);
  mnt_MapRegisters();
  const MntWindow& reg = mnt_Window(0);
  ASSERT_TRUE(reg.usable());
  EXPECT_EQ(reg.phys, MNT_REG_PHYS);
  EXPECT_EQ(reg.len, MNT_REG_LEN);
  ASSERT_TRUE(mnt_Window(1).usable()) << "the DSP memory area";
  EXPECT_EQ(mnt_Window(1).len % 4096, 0u) << "cut down to whole pages";
  ASSERT_TRUE(mnt_Window(2).usable());
  EXPECT_EQ(rig.root().sim().Command("mem set 10000010 cafef00d"), "ok\n");
  EXPECT_EQ(*reinterpret_cast<volatile std::uint32_t*>(reg.base + 0x10), 0xcafef00du);
  *reinterpret_cast<volatile std::uint32_t*>(reg.base + 0x14) = 0x01020304;
  EXPECT_EQ(rig.root().sim().Command("mem 10000010 2"), "ok words=cafef00d,01020304\n");
}

}  // namespace
