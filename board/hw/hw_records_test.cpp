/*
 * Holds the encoders and decoders of the driver records to bytes written out by hand, then tries
 * the real kernel once. Hex turns a row's text into bytes and B turns a fixed-size record into the
 * same vector type, so that a comparison covers length as well as content. The tests of the
 * records and terminal settings are pure and run on any machine. The last test goes through
 * HwBoard, needs a network namespace of its own, and skips itself where the machine can't give it
 * what it needs.
 */
#include "board/hw/hw_records.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/hw/hw_board.h"
#include "board/sim/netns.h"

namespace board::hw {
namespace {

using Bytes = std::vector<std::uint8_t>;

// "14 0a 0a 0a ..." with "*N" repeating the byte before it N times in all.
Bytes Hex(const std::string& text) {
  Bytes out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    if (text[i] == '*') {
      // In "00*12" the 00 is already in out, so 11 more are added. A star therefore needs a byte
      // before it.
      const std::size_t j = text.find(' ', i);
      // At the end of the text j is npos and the length becomes huge, which substr cuts to what is
      // left; that is how a closing "00*247" parses.
      const int n = std::stoi(text.substr(i + 1, j - i - 1));
      out.insert(out.end(), static_cast<std::size_t>(n - 1), out.back());
      i = j == std::string::npos ? text.size() : j;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

template <std::size_t N>
Bytes B(const std::array<std::uint8_t, N>& a) {
  return {a.begin(), a.end()};
}

// Every record the board's kernel reads, against the bytes its layout
// gives by hand.
TEST(HwRecords, EncodingsAreTheBoardsBytes) {
  // The index stays at its default, which the expected record shows as ff ff ff ff, that is -1.
  // "bootcmd" is 7 bytes, so 249 zeros fill its 256-byte field and the value starts at 4 + 256 =
  // 260.
  BootEnvVar by_name;
  std::strcpy(by_name.name, "bootcmd");
  std::strcpy(by_name.value, "bootmsp i");
  BootEnvVar by_index;
  by_index.index = 3;
  // The array has 5 bytes with its NUL, but the row passes only 4, so the closing 00 it expects
  // must come from the encoder.
  const char main_name[] = "main";

  struct Case {
    const char* what;
    Bytes got;
    std::string want;
  } cases[] = {
      {"LocalNetInfo 10.10.10.20 gw 10.10.10.1 mask 255.255.255.0",
       B(EncodeLocalNetInfo({0x0A0A0A14, 0x0A0A0A01, 0xFFFFFF00})), "14 0a 0a 0a 01 0a 0a 0a 00 ff ff ff"},
      {"MAC record", B(EncodeMacRecord({0x02, 0x00, 0x00, 0x10, 0x10, 0x14})), "02 00 00 10 10 14 00 00"},
      {"address word 10.10.10.2", B(EncodeWord(0x0A0A0A02)), "02 0a 0a 0a"},
      {"BootEnvVar by name",
       B(EncodeBootEnvVar(by_name)),
       "ff ff ff ff 62 6f 6f 74 63 6d 64 00*249 62 6f 6f 74 6d 73 70 20 69 00*247"},
      {"BootEnvVar by index", B(EncodeBootEnvVar(by_index)), "03 00 00 00 00*512"},
      {"FlashSectorQuery", B(EncodeFlashSectorQuery(0x3F2000)), "00 20 3f 00 00 00 00 00"},
      {"FlashRequest", B(EncodeFlashRequest(0x80000, 0x10000, 0x12345678)), "00 00 08 00 00 00 01 00 78 56 34 12"},
      {"VLAN get on eth0, preset 2 0", B(EncodeVlanGet("eth0")), "65 74 68 30 00*12 02 00*15"},
      {"VLAN set 0x2234 on wan0", B(EncodeVlanSet("wan0", 0x2234)), "77 61 6e 30 00*12 34 22 00*14"},
      {"VLAN clear on eth0", B(EncodeVlanClear("eth0")), "65 74 68 30 00*28"},
      {"time offset -3600, big-endian", B(EncodeTimeOffset(-3600)), "65 74 68 30 00*12 ff ff f1 f0 00*12"},
      {"registry get block of 264 bytes at 0x00401000", B(EncodeDevPrivate(kRegistryGet, 0x00401000, 264)),
       "65 74 68 30 00*12 02 00 40 10 00 00 00 01 08 00*7"},
      {"memory area 1", B(EncodeDevPrivate(1, 0xBEEFF00D, 8)), "65 74 68 30 00*12 01 be ef f0 0d 00 00 00 08 00*7"},
      {"an interface name of 16 characters is cut to 15",
       B(EncodeIfreq("abcdefghijklmnop", {})), "61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 00 00*16"},
      {"registry entry: pid, thread, name, NUL",
       EncodeRegistryEntry(0x1234, 0xB6F01460, {main_name, 4}), "34 12 00 00 60 14 f0 b6 6d 61 69 6e 00"},
      {"registry entry of an empty name", EncodeRegistryEntry(7, 1, {}), "07 00 00 00 01 00 00 00 00"},
  };
  for (const auto& c : cases) {
    // A mismatch prints two bare byte lists; the trace tells which row they belong to.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, Hex(c.want));
  }
  EXPECT_EQ(kBootEnvVarSize, 516u);
  // 8 bytes of pid and thread plus 4 of text make 12, while the encoded entry for "main" above is
  // 13 bytes long.
  EXPECT_EQ(RegistryBlockLength(4), 12u) << "the NUL after the name is not counted";
  EXPECT_EQ(RegistryBlockLength(0), 8u);
}

TEST(HwRecords, AnswersAreReadFromTheBoardsBytes) {
  LocalNetInfoRecord net{};
  const Bytes n = Hex("14 0a 0a 0a 01 0a 0a 0a 00 ff ff ff");
  std::copy(n.begin(), n.end(), net.begin());
  const LocalNetInfo info = DecodeLocalNetInfo(net);
  EXPECT_EQ(info.ip, 0x0A0A0A14u);
  EXPECT_EQ(info.gateway, 0x0A0A0A01u);
  EXPECT_EQ(info.netmask, 0xFFFFFF00u);

  // AA and BB sit in the two padding bytes, so a decoder that reads past byte 5 or starts late is
  // caught.
  MacRecord mac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0xAA, 0xBB};
  EXPECT_EQ(DecodeMacRecord(mac), (MacAddress{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));

  // The address word (0x3F2000) and the size word (0x2000) differ, so reading the wrong one fails.
  FlashSectorQueryRecord q{0x00, 0x20, 0x3f, 0x00, 0x00, 0x20, 0x00, 0x00};
  EXPECT_EQ(DecodeFlashSectorSize(q), 0x2000u);
  FlashRequestRecord f{0, 0, 8, 0, 0x34, 0x12, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(DecodeFlashLength(f), 0x1234u);

  // A driver that fills every byte of a text field leaves no NUL: the text
  // ends at the field's last byte.
  BootEnvVarRecord var{};
  var[0] = 2;
  // Starting at 4 spares the index and fills both 256-byte fields. Without a cut at byte 255 the
  // name would run on into the value.
  std::fill(var.begin() + 4, var.end(), 'x');
  const BootEnvVar v = DecodeBootEnvVar(var);
  EXPECT_EQ(v.index, 2);
  EXPECT_EQ(std::strlen(v.name), 255u);
  EXPECT_EQ(std::strlen(v.value), 255u);

  // Priority 5, VLAN id 100, with the ignored bit 4 of byte 0 set.
  IfreqRecord tag = EncodeIfreq("eth0", {});
  // 0xB0 is 5 << 5 with bit 4 (0x10) added, and 0x64 is 100. The decoder hands back all 16 bits,
  // the ignored one included: 0xB064.
  tag[kIfNameSize] = 0xB0;
  tag[kIfNameSize + 1] = 0x64;
  EXPECT_EQ(DecodeVlanTci(tag), 0xB064);
  // The driver answers a block of 0x0102030c bytes, big-endian.
  IfreqRecord blk = EncodeDevPrivate(kRegistryGet, 0x1000, 264);
  const std::uint8_t answer[4] = {0x01, 0x02, 0x03, 0x0c};
  // Within the argument area the sub-command takes byte 0 and the block address bytes 1-4, so the
  // length starts at byte 5, which is byte 21 of the record.
  std::copy(answer, answer + 4, blk.begin() + kIfNameSize + 5);
  EXPECT_EQ(DecodeDevPrivateLength(blk), 0x0102030Cu);

  // These words are little-endian, unlike the block above: 00 00 F0 07 reads as 0x07F00000.
  const std::uint8_t area[8] = {0x00, 0x00, 0xF0, 0x07, 0x00, 0x08, 0x10, 0x00};
  std::uint32_t a = 0, len = 0;
  DecodeMemoryArea(area, &a, &len);
  EXPECT_EQ(a, 0x07F00000u);
  EXPECT_EQ(len, 0x00100800u);
}

TEST(HwRecords, OnlyAddressesOfThirtyTwoBitsGoIntoARecord) {
  std::uint32_t out = 0;
  EXPECT_TRUE(BoardAddress(reinterpret_cast<void*>(std::uintptr_t{0xFFFFF000u}), &out));
  EXPECT_EQ(out, 0xFFFFF000u);
  if constexpr (sizeof(void*) > 4) {
    // 7 is a marker: the address 0x100001000 must be refused with out left alone, not cut to
    // 0x1000.
    out = 7;
    EXPECT_FALSE(BoardAddress(reinterpret_cast<void*>(std::uintptr_t{1} << 32 | 0x1000), &out));
    EXPECT_EQ(out, 7u) << "a cut address would send the driver elsewhere";
  }
}

// The console's line settings as the board's kernel takes them: 115200
// baud, 8N1, RTS/CTS, IXOFF and ICRNL, OPOST and ONLCR, raw, VMIN 1.
TEST(HwRecords, SerialSettingsBecomeTheBoardsTerminalWords) {
  termios t{};
  t.c_cc[VINTR] = 3;
  ASSERT_TRUE(EncodeSerialSettings(SerialSettings{}, &t));
  // 0x80000000 is CRTSCTS, 0x1002 B115200, 0x800 CLOCAL, 0x80 CREAD and 0x30 CS8. The input word
  // below is IXOFF (0x1000) with ICRNL (0x100), the output word OPOST (1) with ONLCR (4).
  EXPECT_EQ(t.c_cflag, 0x800018B2u);
  EXPECT_EQ(t.c_iflag, 0x1100u);
  EXPECT_EQ(t.c_oflag, 5u);
  EXPECT_EQ(t.c_lflag, 0u);
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VTIME], 0);
  EXPECT_EQ(t.c_cc[VINTR], 3) << "other control characters stay";
  EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B115200));
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));

  SerialSettings other;
  other.baud = 9600;
  other.parity = 'E';
  other.stop_bits = 2;
  other.rtscts = false;
  other.raw = false;
  // t still holds the first settings, so the exact comparison also proves that the old speed and
  // CRTSCTS bits are cleared, not merely added to.
  ASSERT_TRUE(EncodeSerialSettings(other, &t));
  EXPECT_EQ(t.c_cflag, static_cast<tcflag_t>(B9600 | CS8 | CREAD | CLOCAL | CSTOPB | PARENB));
  EXPECT_NE(t.c_lflag & ICANON, 0u);

  // Each entry spoils one field of the defaults, which were accepted above, so the refusal can
  // come only from that field.
  for (auto bad : {SerialSettings{.baud = 1234}, SerialSettings{.data_bits = 9}, SerialSettings{.parity = 'X'},
                   SerialSettings{.stop_bits = 3}}) {
    termios u{};
    EXPECT_FALSE(EncodeSerialSettings(bad, &u));
  }
}

TEST(HwRecords, RelayThreadTextRecord) {
  const Bytes rec = EncodeRelayThreadText(5, kRelayThreadTextRoom);
  // The 8-byte head is followed by the whole room; 12288 is 0x3000, hence 00 30 00 00 in bytes
  // 4-7.
  ASSERT_EQ(rec.size(), 8u + 12288u);
  EXPECT_EQ(Bytes(rec.begin(), rec.begin() + 8), Hex("05 00 00 00 00 30 00 00"));
  EXPECT_EQ(EncodeRelayThreadText(-1, 4)[3], 0xFF);
  Bytes answer = rec;
  answer[4] = 0x34;
  answer[5] = 0x12;
  EXPECT_EQ(DecodeRelayThreadTextLength(answer), 0x1234u);
  EXPECT_EQ(DecodeRelayThreadTextLength(Bytes(7, 0xFF)), 0u) << "a short record answers nothing";
}

// The board backend against this machine's kernel, in the test's own
// network namespace, with an eth0 of a driver that has no private
// requests: the interface name reaches the kernel where the layout puts it,
// and the kernel's refusal comes back as the result.
TEST(HwBackend, PrivateRequestsReachTheKernelByInterfaceName) {
  // The test adds and deletes an eth0, which must not happen in the namespace the machine itself
  // uses.
  if (board::sim::JudgeNetns(board::sim::ProbeNetns()) != board::sim::NetnsVerdict::Own)
    GTEST_SKIP() << "not in a network namespace of the test's own";
  if (std::system("ip link add eth0 type dummy 2>/dev/null || ip link add eth0 type veth peer name eth0p 2>/dev/null") != 0)
    GTEST_SKIP() << "no eth0 can be made here";
  HwBoard hw;
  auto drv = hw.OpenEth0Driver();
  if (!drv) GTEST_SKIP() << "no packet socket: " << std::strerror(errno);
  std::uint16_t tci = 0;
  errno = 0;
  // No wan0 was made, so ENODEV shows that the request got as far as the kernel's lookup by name.
  // With another error the eth0 checks would prove nothing, and the test is skipped.
  ASSERT_LT(drv->GetVlanTag("wan0", &tci), 0);
  if (errno != ENODEV) GTEST_SKIP() << "the requests do not reach the kernel here: " << std::strerror(errno);
  // errno still holds ENODEV from the wan0 call; left there, it could be taken for the answer
  // about eth0.
  errno = 0;
  EXPECT_LT(drv->GetVlanTag("eth0", &tci), 0);
  EXPECT_NE(errno, ENODEV) << "eth0 was found by its name";
  EXPECT_LT(drv->SetVlanTag("eth0", 0x2234), 0);
  EXPECT_NE(errno, ENODEV);
  EXPECT_LT(drv->SetTimeOffset(5), 0);
  EXPECT_NE(errno, ENODEV);
  EXPECT_EQ(std::system("ip link del eth0 2>/dev/null"), 0);
}

}  // namespace
}  // namespace board::hw
