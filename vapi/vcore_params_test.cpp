// The records' byte layouts and the library defaults.
#include "vapi/vcore_params.h"

#include <array>
#include <cstring>

#include <gtest/gtest.h>

namespace {

// The 16-bit fields prove the byte order: usH2 = 0x2233 must come out as 33 at byte 2 and 22 at
// byte 3.
TEST(ToneRow, BytesSitWhereTheGatewayWritesThem) {
  VapiToneRow row{};
  row.ucDirection = 1;
  row.ucH1 = 0x11;
  row.usH2 = 0x2233;
  row.ucH3 = 0x44;
  row.usH4 = 0x5566;
  row.ucH5 = 3;
  row.ucH6 = 1;
  row.ucH7 = 0xFF;
  row.ucSegCount = 4;
  // Each segment word holds the segment number in its high byte and the field's place, counted
  // from 1, in its low byte. Segment 2's second level is 0x204, so the loop below expects byte 46
  // (16 + 12 * 2 + 2 * 3) to be 4 and byte 47 to be 2.
  for (std::uint16_t k = 0; k < 4; ++k)
    row.astSeg[k] = {static_cast<std::uint16_t>(0x100 * k + 1), static_cast<std::uint16_t>(0x100 * k + 2),
                     static_cast<std::uint16_t>(0x100 * k + 3), static_cast<std::uint16_t>(0x100 * k + 4),
                     static_cast<std::uint16_t>(0x100 * k + 5), static_cast<std::uint16_t>(0x100 * k + 6)};
  std::array<std::uint8_t, TONE_ROW_SIZE> b{};
  VCORE_ToneRowToBytes(row, b);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[1], 0x11);
  EXPECT_EQ(b[2], 0x33);
  EXPECT_EQ(b[3], 0x22);
  EXPECT_EQ(b[4], 0x44);
  EXPECT_EQ(b[6], 0x66);
  EXPECT_EQ(b[7], 0x55);
  EXPECT_EQ(b[8], 3);
  EXPECT_EQ(b[9], 1);
  EXPECT_EQ(b[14], 0xFF);  // repeat
  EXPECT_EQ(b[15], 4);     // segment count
  for (std::size_t k = 0; k < 4; ++k) {
    const std::size_t s = 16 + 12 * k;
    for (std::size_t v = 0; v < 6; ++v) {
      EXPECT_EQ(b[s + 2 * v], v + 1) << "segment " << k << " value " << v;
      EXPECT_EQ(b[s + 2 * v + 1], k) << "segment " << k << " value " << v;
    }
  }
  // The two level words of the first segment, as the DTMF level rule
  // addresses them.
  EXPECT_EQ(b[18], 2);
  EXPECT_EQ(b[22], 4);

  // The in-memory record has the same byte image (the gateway writes rows
  // in place by offset).
  static_assert(std::endian::native == std::endian::little);
  // Comparing all 64 bytes also covers the reserved ones at 5 and 10 to 13, which no check above
  // reads and which row{} leaves zero.
  EXPECT_EQ(std::memcmp(&row, b.data(), TONE_ROW_SIZE), 0);

  // The way back must restore the whole row, reserved bytes included.
  const VapiToneRow back = VCORE_ToneRowFromBytes(b);
  EXPECT_EQ(std::memcmp(&back, &row, sizeof row), 0);
}

TEST(TdmParams, TheGatewaysSixWordsReadAsOneBus) {
  // The bring-up record: six little-endian 32-bit words.
  const std::array<std::uint8_t, 24> bytes = {0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00,
                                              0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x20, 0x00,
                                              0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  // A 4-byte head and one 20-byte entry fill the 24 bytes, so entry offset n is byte 4 + n: usW1
  // at offset 10 is read from bytes 14 and 15 (20 00, giving 0x20), and ucF10 at offset 13 from
  // byte 17.
  const VapiTdmParams t = VCORE_TdmParamsFromBytes(bytes);
  EXPECT_EQ(t.usBusMode, 1);
  EXPECT_EQ(t.ucBusCount, 1);
  const VapiTdmBus& b = t.astBus[0];
  EXPECT_EQ(b.ucBusId, 0);
  EXPECT_EQ(b.aucF1_8, (std::array<std::uint8_t, 8>{1, 0, 0, 0, 0, 0, 1, 0}));
  EXPECT_EQ(b.usW1, 0x20);
  EXPECT_EQ(b.ucF9, 0);
  EXPECT_EQ(b.ucF10, 1);
  EXPECT_EQ(b.usW2, 0);
  EXPECT_EQ(b.usW3, 0);
  // Memory image matches too: the record can be filled by copying.
  EXPECT_EQ(std::memcmp(&t, bytes.data(), bytes.size()), 0);
  // Entries the bytes do not hold are zero.
  EXPECT_EQ(t.astBus[1].usW1, 0);
}

TEST(CidExtBlock, ReadFromAToneRowsBytes) {
  std::array<std::uint8_t, TONE_ROW_SIZE> b{};
  // Byte i holds i + 1, so an expected value tells its own offset: the word at offset 2 is bytes
  // 03 04, read as 0x0403, and the one at offset 24 is 19 1A, read as 0x1A19. Some values exceed
  // the documented limits (ucS5 becomes 11, its limit is 3), so this also shows that the
  // conversion neither clamps nor rejects.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i + 1);
  const VapiCidExtBlock e = VCORE_CidExtFromToneRow(VCORE_ToneRowFromBytes(b));
  EXPECT_EQ(e.ucS0, 1);
  EXPECT_EQ(e.ausS1_4[0], 0x0403);
  EXPECT_EQ(e.ausS1_4[3], 0x0A09);
  EXPECT_EQ(e.ucS5, 11);
  EXPECT_EQ(e.ucS6, 12);
  EXPECT_EQ(e.ucS7, 13);
  EXPECT_EQ(e.ucS8, 14);
  EXPECT_EQ(e.ausS9_14[0], 0x100F);
  EXPECT_EQ(e.ausS9_14[5], 0x1A19);
  // The reserved tail from byte 26 on has to be carried across as well.
  EXPECT_EQ(std::memcmp(&e, b.data(), b.size()), 0);
}

TEST(Defaults, VoipCopy) {
  const VapiVoipParams p = VCORE_DefaultVoipParams();
  EXPECT_EQ(p.stVopena.uVoiceOperation, 1u);
  EXPECT_EQ(p.stVopena.uRtpHeaderV, 2u);
  EXPECT_EQ(p.stVopena.uSSRC, 0x12345678u);
  EXPECT_EQ(p.stJbopt.ausWord, (std::array<std::uint16_t, 6>{20, 200, 40, 10000, 0, 500}));
  EXPECT_EQ(p.stDtmfOpt.aucByte, (std::array<std::uint8_t, 6>{1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(p.stEchoCan.aucByte[10], 7);
  EXPECT_EQ(p.stVceopt.aucByte[0], 20);
  EXPECT_EQ(p.stVceopt.aucByte[VCEOPT_AU_LAW], 1);
  EXPECT_EQ(p.stVceopt.usWord20, 4);
  // payload types: a spot check across the table
  const std::array<std::pair<int, int>, 6> pt = {{{0, 0}, {1, 19}, {3, 0xFF}, {9, 98}, {25, 100}, {27, 3}}};
  for (auto [codec, type] : pt) EXPECT_EQ(p.astPtTable[codec].ucPayloadType, type) << "codec " << codec;
  EXPECT_EQ(p.auSpare0[1], 1u);
  EXPECT_EQ(p.uSpare1, 1u);
  EXPECT_EQ(p.stMiscFlags.uFlagA, 1u);
  EXPECT_EQ(p.stMiscFlags.ucFlagB, 0);
  EXPECT_EQ(p.stMiscFlags.uFlagC, 1u);
  EXPECT_EQ(p.stIpHdr.ucIpVersion, 4);
  // The header length counts 32-bit words, so 5 is the 20-byte IPv4 header without options;
  // protocol 17 below is UDP.
  EXPECT_EQ(p.stIpHdr.ucHeaderLength, 5);
  EXPECT_EQ(p.stIpHdr.usFlagsFragment, 0x0040);
  EXPECT_EQ(p.stIpHdr.ucProtocol, 17);
  EXPECT_EQ(p.stIpHdr.ucTtl, 128);
}

TEST(Defaults, FoipCopy) {
  const VapiFoipParams p = VCORE_DefaultFoipParams();
  EXPECT_EQ(p.stVopena.uVoiceOperation, 0u);
  EXPECT_EQ(p.stVceopt.aucByte[6], 0);
  EXPECT_EQ(p.stVceopt.aucByte[9], 0);
  EXPECT_EQ(p.stFaxOptions.uWord1, 1u);
  EXPECT_EQ(p.stFaxOptions.aucByte[1], 3);  // byte 3
  EXPECT_EQ(p.ucFaxLevel, 10);
  EXPECT_EQ(p.stIpHdr.ucTtl, 128);
}

TEST(Defaults, CallerIdBlocks) {
  const VapiCidGenBlock g = VCORE_DefaultCidGenBlock();
  EXPECT_EQ(g.ucCountry, 1);
  EXPECT_EQ(g.ucTextLen, 1);
  EXPECT_EQ(g.acText[0], 'a');
  EXPECT_EQ(g.usC2, 2750);
  EXPECT_EQ(g.usD7, 300);
  EXPECT_EQ(g.ucE0, 40);
  // The default block carries no extension, so code that sets uExtFlag has to supply the sub-block
  // too.
  EXPECT_EQ(g.pstExt, nullptr);
  const VapiCidDetBlock d = VCORE_DefaultCidDetBlock();
  EXPECT_EQ(d.ucT3, 2);
  EXPECT_EQ(d.usT6, 64);
  EXPECT_EQ(d.usT12, 112);
  // The detection type is the block's last byte.
  VapiCidDetBlock t{};
  // The check goes through a byte pointer because it is the offset, 35, that matters here, not the
  // field name.
  t.ucEnableType = 2;
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(&t)[35], 2);
}

}  // namespace
