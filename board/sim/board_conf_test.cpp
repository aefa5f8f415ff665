/*
 * Checks the value parsers, the whole-file parser, the straps rewrite and the file helpers against
 * literal texts. Most of the tests compare the warnings as well as the values, since a refused
 * line has to show up in one and leave the other at its default. The formatters are checked by
 * feeding their output back to the parsers. Only the last test touches the disk, in a temporary
 * directory of its own.
 */
#include "board/sim/board_conf.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace board::sim {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(BoardConfValues, HexTakesAnOptionalPrefixAndAMaximum) {
  // The value member counts only in rows with ok set; the others expect the sentinel below.
  struct Case {
    const char* text;
    std::uint32_t max;
    bool ok;
    std::uint32_t value;
  } cases[] = {
      {"0c", 0xFF, true, 0x0c}, {"0x0c", 0xFF, true, 0x0c}, {"0XFF", 0xFF, true, 0xFF},
      {"C", 0xFF, true, 0x0c},  {"100", 0xFF, false, 0},    {"0x", 0xFF, false, 0},
      {"", 0xFF, false, 0},     {"0g", 0xFF, false, 0},     {"-1", 0xFF, false, 0},
      {"31", 0xFFFF, true, 0x31}, {"ffff", 0xFFFF, true, 0xFFFF}, {"10000", 0xFFFF, false, 0},
      {"123456789", 0xFFFFFFFF, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // No accepted row yields 777, so an output left alone can be told from one that was
    // overwritten, even with 0.
    std::uint32_t v = 777;
    EXPECT_EQ(ParseHex(c.text, c.max, &v), c.ok);
    EXPECT_EQ(v, c.ok ? c.value : 777u) << "a refused value leaves the output alone";
  }
}

TEST(BoardConfValues, StrapsMacAndAddresses) {
  Straps s{};
  // The prefix is optional for each byte by itself, so plain and prefixed bytes may be mixed.
  EXPECT_TRUE(ParseStraps("01 02 03 04 05 06 0c 0xff", &s));
  EXPECT_EQ(s, (Straps{1, 2, 3, 4, 5, 6, 0x0c, 0xff}));
  EXPECT_TRUE(ParseStraps("00,00,00,00,00,00,0c,00", &s)) << "the control socket's own form";
  EXPECT_EQ(s, kDefaultStraps);
  // In turn: one byte short, one too many, a last byte above 0xFF, and no bytes.
  for (const char* bad : {"01 02 03 04 05 06 07", "01 02 03 04 05 06 07 08 09", "01 02 03 04 05 06 07 100", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseStraps(bad, &s));
  }

  Mac m{};
  EXPECT_TRUE(ParseMac("02:1A:bc:00:ff:09", &m));
  EXPECT_EQ(m, (Mac{0x02, 0x1a, 0xbc, 0x00, 0xff, 0x09}));
  // The input had an upper-case 1A; the formatter gives lower case.
  EXPECT_EQ(FormatMac(m), "02:1a:bc:00:ff:09");
  // In turn: five bytes, wrong separators, a one-digit first byte with a trailing colon that
  // brings the length back to 17, a last digit that is not hex, and no separators. The third shows
  // that the length test alone is not enough.
  for (const char* bad : {"02:1a:bc:00:ff", "02-1a-bc-00-ff-09", "2:1a:bc:00:ff:09:", "02:1a:bc:00:ff:0g", "021abc00ff09"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseMac(bad, &m));
  }

  std::uint32_t a = 0;
  EXPECT_TRUE(ParseIpv4("10.10.10.20", &a));
  // The first number lands in the top byte: 10, 10, 10 and 20 are 0A, 0A, 0A and 14.
  EXPECT_EQ(a, 0x0A0A0A14u) << "host byte order";
  EXPECT_EQ(FormatIpv4(a), "10.10.10.20");
  // The trailing blank is refused because ParseIpv4 does not trim; in a file, ForEachKeyValue has
  // done so before the value gets here.
  for (const char* bad : {"10.10.10", "10.10.10.256", "10.10.10.20 ", "host", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseIpv4(bad, &a));
  }
}

TEST(BoardConf, AFullFile) {
  // Mixes the allowed forms: comments on their own line and after a value, an empty line,
  // indentation, no blanks around '=', and hex with and without its prefix.
  const char* text =
      "# the board\n"
      "straps = 0x01 02 03 04 05 06 08 00   # issue 0\n"
      "\n"
      "  dsp_type=0x31\n"
      "status = 5a\n"
      "watchdog_timeout_ms = 250\n"
      "tick_us = 1000\n"
      "ip = 10.10.10.20\n"
      "netmask = 255.255.255.0\n"
      "gateway = 10.10.10.1\n"
      "mac = 02:00:00:00:00:01\n"
      "server = 10.10.10.2\n"
      "env_addr = 0x3F0000\n"
      "env.board_version = 2.31 beta\n"
      "env.bootdelay =\n";
  std::vector<std::string> warnings;
  const BoardConf c = ParseBoardConf(text, &warnings);
  EXPECT_THAT(warnings, IsEmpty());
  EXPECT_EQ(c.straps, (Straps{1, 2, 3, 4, 5, 6, 8, 0}));
  EXPECT_EQ(c.dsp_type, 0x31);
  // Written as 5a without a prefix: this key is read as hex, while the two time keys are read as
  // decimal.
  EXPECT_EQ(c.status, 0x5a);
  EXPECT_EQ(c.watchdog_timeout_ms, 250u);
  EXPECT_EQ(c.tick_us, 1000u);
  EXPECT_EQ(c.identity.ip, 0x0A0A0A14u);
  EXPECT_EQ(c.identity.netmask, 0xFFFFFF00u);
  EXPECT_EQ(c.identity.gateway, 0x0A0A0A01u);
  EXPECT_EQ(c.identity.server, 0x0A0A0A02u);
  EXPECT_EQ(c.identity.mac, (Mac{2, 0, 0, 0, 0, 1}));
  EXPECT_EQ(c.env_address, 0x3F0000u);
  // Only the ends of a value are trimmed, so the blank inside "2.31 beta" stays.
  EXPECT_THAT(c.env_seed, ElementsAre(std::pair<std::string, std::string>{"board_version", "2.31 beta"},
                                      std::pair<std::string, std::string>{"bootdelay", ""}))
      << "in order; an empty value is kept, to leave the variable out";
}

TEST(BoardConf, DefaultsWithoutKeys) {
  std::vector<std::string> warnings;
  const BoardConf c = ParseBoardConf("# nothing\n\n", &warnings);
  EXPECT_THAT(warnings, IsEmpty());
  EXPECT_EQ(c.straps, kDefaultStraps);
  EXPECT_EQ(FormatStraps(c.straps, ' '), "00 00 00 00 00 00 0c 00");
  EXPECT_EQ(c.dsp_type, 0);
  // The timeout and tick defaults are spelled out as numbers, so a changed constant in the header
  // fails here.
  EXPECT_EQ(c.watchdog_timeout_ms, 3000u);
  EXPECT_EQ(c.tick_us, 5000u);
  EXPECT_EQ(c.identity, Identity{}) << "no identity is DHCP";
}

TEST(BoardConf, BadLinesAreWarnedAboutWithTheirNumbersAndKeepTheDefaults) {
  // Each line is refused for one reason and gives one warning. Among them, 10000 is one above the
  // largest hex word, 0 is below the smallest timeout, 1ff does not fit a byte, and 3f20000000 has
  // ten digits where eight is the limit.
  const char* text =
      "straps = 01 02\n"            // 1
      "colour = blue\n"             // 2
      "just words\n"                // 3
      "dsp_type = 10000\n"          // 4
      "watchdog_timeout_ms = 0\n"   // 5
      "ip = 10.10.10.300\n"         // 6
      "mac = 02:00:00:00:00\n"      // 7
      "= 5\n"                       // 8
      "status = 1ff\n"              // 9
      "env.a b = x\n"               // 10
      "env_addr = 3f20000000\n"     // 11
      "env. = x\n";                 // 12
  std::vector<std::string> w;
  const BoardConf c = ParseBoardConf(text, &w);
  // Has to stop the test on a mismatch, because the loop below indexes expect by the size of w.
  ASSERT_EQ(w.size(), 12u);
  const char* expect[] = {"line 1: straps", "line 2: unknown key 'colour'", "line 3: not a key = value line",
                          "line 4: dsp_type", "line 5: watchdog_timeout_ms", "line 6: ip",
                          "line 7: mac", "line 8: no key", "line 9: status", "line 10: env: not a boot variable name",
                          "line 11: env_addr", "line 12: unknown key 'env.'"};
  // Line n gives warning n - 1. Only a part of each text is compared, so the rest of the wording
  // can change freely.
  for (std::size_t i = 0; i < w.size(); ++i) EXPECT_THAT(w[i], HasSubstr(expect[i]));
  EXPECT_EQ(c.straps, kDefaultStraps);
  EXPECT_EQ(c.dsp_type, 0);
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.watchdog_timeout_ms, 3000u);
  EXPECT_EQ(c.identity, Identity{});
  EXPECT_EQ(c.env_address, kDefaultEnvAddress);
  EXPECT_THAT(c.env_seed, IsEmpty());
}

TEST(BoardConf, EmptyIdentityValueMeansNotSetAndTheLastLineWins) {
  std::vector<std::string> w;
  // The empty ip undoes the address set one line earlier, and the second gateway replaces the
  // first. Neither repeat causes a warning.
  const BoardConf c = ParseBoardConf("ip = 10.0.0.1\nip =\ngateway = 10.0.0.1\ngateway = 10.0.0.9\n", &w);
  EXPECT_THAT(w, IsEmpty());
  EXPECT_FALSE(c.identity.ip.has_value());
  EXPECT_EQ(c.identity.gateway, 0x0A000009u);
}

TEST(BoardConf, IdentityRoundTrip) {
  Identity id;
  // C0, A8, 05 and 14 are 192, 168, 5 and 20. The netmask and gateway stay unset, so the text must
  // not mention them.
  id.ip = 0xC0A80514;
  id.mac = Mac{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  id.server = 0x0A0A0A02;
  const std::string text = FormatIdentity(id);
  EXPECT_EQ(text, "ip = 192.168.5.20\nmac = aa:bb:cc:dd:ee:ff\nserver = 10.10.10.2\n");
  std::vector<std::string> w;
  EXPECT_EQ(ParseBoardConf(text, &w).identity, id);
  EXPECT_THAT(w, IsEmpty());
}

TEST(BoardConf, ReplaceStrapsLineKeepsEverythingElse) {
  const Straps s{0xa0, 1, 2, 3, 4, 5, 6, 7};
  // The case with two lines also shows that a missing final newline stays missing on replacement,
  // whereas an appended line brings its own and first ends the line before it.
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  } cases[] = {
      {"replaced in place", "# top\nstraps = 00 00 00 00 00 00 0c 00 # old\nip = 10.0.0.1\n",
       "# top\nstraps = a0 01 02 03 04 05 06 07\nip = 10.0.0.1\n"},
      {"the last of two, which is the one in force", "straps = 01 01 01 01 01 01 01 01\nstraps = 02 02 02 02 02 02 02 02",
       "straps = 01 01 01 01 01 01 01 01\nstraps = a0 01 02 03 04 05 06 07"},
      {"appended", "ip = 10.0.0.1", "ip = 10.0.0.1\nstraps = a0 01 02 03 04 05 06 07\n"},
      {"a commented one is no straps line", "#straps = 01 01 01 01 01 01 01 01\n",
       "#straps = 01 01 01 01 01 01 01 01\nstraps = a0 01 02 03 04 05 06 07\n"},
      {"new file", "", "straps = a0 01 02 03 04 05 06 07\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = ReplaceStrapsLine(c.in, s);
    EXPECT_EQ(out, c.out);
    // The reader must also take the new bytes from the result. Had the first of two lines been
    // replaced, the 02 bytes would still be in force.
    EXPECT_EQ(ParseBoardConf(out, nullptr).straps, s);
  }
}

TEST(BoardConfFiles, MissingFileGivesDefaultsAndAtomicWriteReplaces) {
  // A writable array, because mkdtemp puts the real name over the X characters.
  char tmpl[] = "/tmp/tkrb-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/board.conf";
  // The file does not exist yet, so this is the path that returns the defaults.
  EXPECT_EQ(LoadBoardConf(path).straps, kDefaultStraps);
  EXPECT_FALSE(ReadFile(path).has_value());
  ASSERT_EQ(WriteFileAtomic(path, "dsp_type = 31\n"), 0);
  EXPECT_EQ(LoadBoardConf(path).dsp_type, 0x31);
  // The second write goes over an existing file, which the rename has to replace.
  ASSERT_EQ(WriteFileAtomic(path, "dsp_type = 2\n"), 0);
  EXPECT_EQ(ReadFile(path), "dsp_type = 2\n");
  EXPECT_THAT(std::vector<std::string>(1, std::filesystem::directory_iterator(dir)->path().filename()),
              ElementsAre("board.conf"))
      << "no temporary file left beside it";
  // The parent directory does not exist, so opening the temporary file already fails.
  EXPECT_EQ(WriteFileAtomic(dir + "/no/such/dir", "x"), -1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace board::sim
