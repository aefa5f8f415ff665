// The CSME service's records as the board's kernel takes them.
#include "board/hw/hw_csme.h"

#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace board::hw {
namespace {

using ::testing::ElementsAreArray;

// Fixes the address layout in both directions. Family and protocol are not set here, so the
// struct's defaults must supply 27 and 0x889B.
TEST(HwCsme, SocketAddressBytes) {
  CsmeSockAddr a;
  a.ifindex = 0x04030201;
  a.dst = {0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E};
  a.src = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  a.kind = 1;
  a.channel = 0xFFFE;
  const std::vector<std::uint8_t> want = {
      27,   0,    0x88, 0x9B,                          // family, protocol (most significant first)
      0x01, 0x02, 0x03, 0x04,                          // interface index
      0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E,              // destination
      0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5,              // source
      0x01, 0x00,                                      // kind
      0xFE, 0xFF};                                     // channel
  EXPECT_THAT(EncodeCsmeAddr(a), ElementsAreArray(want));
  // Decodes the expected bytes rather than the encoder's output, so matching mistakes in the two
  // functions cannot cancel out.
  const CsmeSockAddr back = DecodeCsmeAddr(std::span<const std::uint8_t, kCsmeAddressSize>(want.data(), 24));
  EXPECT_EQ(back.family, 27);
  EXPECT_EQ(back.protocol, 0x889B);
  EXPECT_EQ(back.ifindex, 0x04030201u);
  EXPECT_EQ(back.dst, a.dst);
  EXPECT_EQ(back.src, a.src);
  EXPECT_EQ(back.kind, 1);
  EXPECT_EQ(back.channel, 0xFFFE);
}

// Each byte of the index differs, so a wrong byte order shows. The zeros at 6, 7 and 13 to 15 pin
// down the padding.
TEST(HwCsme, RegistrationBytes) {
  struct Case {
    bool no_ack;
    std::uint8_t flag_byte;
  };
  for (const Case c : {Case{false, 0}, Case{true, 1}}) {
    CsmeRegistration r;
    r.dsp_mac = {0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E};
    r.ifindex = 0x0A0B0C0D;
    r.no_ack = c.no_ack;
    EXPECT_THAT(EncodeCsmeRegistration(r),
                ElementsAreArray(std::vector<std::uint8_t>{0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0, 0, 0x0D, 0x0C, 0x0B, 0x0A,
                                                           c.flag_byte, 0, 0, 0}))
        << "no_ack " << c.no_ack;
  }
}

TEST(HwCsme, RecordBytesAndBoundedDecode) {
  CsmeRecord r;
  r.seq = 7;
  r.length = 12;
  r.cls = 2;
  r.type = 0;
  r.fcode = 0x1234;
  r.word_count = 3;
  r.words[0] = 0;
  r.words[1] = 0xBEEF;
  r.words[2] = 0x0001;
  r.words[3] = 0x5555;  // beyond the count: not sent
  std::array<std::uint8_t, kCsmeRecordSize> out;
  // Filling the buffer with a nonzero value proves that the encoder clears it: bytes 14 and 15 and
  // the last one must come back as 0.
  out.fill(0xCC);
  EncodeCsmeRecord(r, out);
  EXPECT_THAT(std::vector<std::uint8_t>(out.begin(), out.begin() + 16),
              ElementsAreArray(std::vector<std::uint8_t>{7, 12, 2, 0, 0x34, 0x12, 3, 0, 0, 0, 0xEF, 0xBE, 0x01, 0x00, 0, 0}));
  EXPECT_EQ(out.back(), 0);

  struct Case {
    std::size_t avail;
    std::uint16_t claimed;
    std::uint16_t want;
  };
  // A count beyond the bytes or the record is cut, never read past.
  for (const Case c : {Case{16, 3, 3}, Case{12, 3, 2}, Case{8, 3, 0}, Case{kCsmeRecordSize, 0xFFFF, kCsmeMaxWords}}) {
    // The filler stands in for the words, and bytes 6 and 7 hold the claimed count. With 12 bytes
    // available only (12 - 8) / 2 = 2 of the 3 claimed words are present; with 8 there is only the
    // header and the count drops to 0.
    std::vector<std::uint8_t> in(c.avail, 0x11);
    in[6] = static_cast<std::uint8_t>(c.claimed);
    in[7] = static_cast<std::uint8_t>(c.claimed >> 8);
    CsmeRecord d;
    DecodeCsmeRecord(in, &d);
    EXPECT_EQ(d.word_count, c.want) << "avail " << c.avail << " claimed " << c.claimed;
  }
  CsmeRecord d;
  // Five bytes are less than a header, so seq must keep its default 0 instead of taking the 1 from
  // the input.
  DecodeCsmeRecord(std::vector<std::uint8_t>(5, 1), &d);
  EXPECT_EQ(d.seq, 0);
}

}  // namespace
}  // namespace board::hw
