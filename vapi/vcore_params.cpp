/*
 * Builds the default parameter blocks and converts tone rows and TDM parameters between structures
 * and flat bytes. The default functions start from a cleared block, so a field they don't set is
 * zero. The converters move 16-bit values through put16 and get16, low byte first, which keeps the
 * layout independent of host byte order and structure padding. VCORE_CidExtFromToneRow goes
 * through the byte form to read the same bytes under another layout.
 */
#include "vapi/vcore_params.h"

#include <algorithm>
#include <cstring>

namespace {

// Low byte first: 0x1234 is stored as 34 12.
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

VapiIpHdrGroup DefaultIpHdr() {
  VapiIpHdrGroup g{};
  g.ucHeaderFlag = 1;
  g.ucHeaderByte = 0;
  g.ucIpVersion = 4;
  // Counted in 32-bit words: 5 * 4 = 20 bytes, an IPv4 header without options.
  g.ucHeaderLength = 5;
  g.ucTos = 0;
  g.usTotalLength = 0;
  g.usIdentification = 0;
  g.usFlagsFragment = 0x0040;
  g.ucProtocol = 17;
  g.ucTtl = 128;
  return g;
}

}  // namespace

VapiVoipParams VCORE_DefaultVoipParams() {
  VapiVoipParams p{};
  p.stVopena = {1, 2, 0, 0, 0, 0, 0x12345678, 0, 0};
  p.stJbopt.ausWord = {20, 200, 40, 10000, 0, 500};
  p.stDtmfOpt.aucByte = {1, 1, 0, 0, 0, 0};
  p.stDgain = {0, 0};
  p.stEchoCan.aucByte = {1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 7};
  p.stVceopt.aucByte = {20, 0, 1, 1, 1, 0, 1, 1, 0, 1, 1, 7, 0, 0, 0, 0, 0, 0, 0, 0};
  p.stVceopt.usWord20 = 4;
  static constexpr std::array<std::uint8_t, 32> kPt = {
      0,    19,   2,    0xFF, 4,    96,   97,   0xFF, 8,    98,   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 15,
      0xFF, 0xFF, 18,   0xFF, 0xFF, 0xFF, 13,   0xFF, 0xFF, 100,  0xFF, 3,    0xFF, 0xFF, 0xFF, 0xFF};
  // The position in kPt is the table index, so order matters: entry 22 gets payload type 13.
  for (std::size_t i = 0; i < kPt.size(); ++i) p.astPtTable[i].ucPayloadType = kPt[i];
  p.uCodecIndex = 0;
  p.auSpare0 = {0, 1};
  p.uSpare1 = 1;
  p.stMiscFlags = {1, 0, 1};
  p.stIpHdr = DefaultIpHdr();
  // The stored T.38 options start zeroed; VAPI_ConfigureT38Options fills them.
  return p;
}

VapiFoipParams VCORE_DefaultFoipParams() {
  VapiFoipParams p{};
  // Same bytes as in the VoIP defaults except positions 6 and 9, which are 0 here and 1 there.
  p.stVceopt.aucByte = {20, 0, 1, 1, 1, 0, 0, 1, 0, 0, 1, 7, 0, 0, 0, 0, 0, 0, 0, 0};
  p.stVceopt.usWord20 = 4;
  p.stFaxOptions.ucByte0 = 0;
  p.stFaxOptions.uWord1 = 1;
  p.stFaxOptions.aucByte = {0, 3, 0, 0, 0, 0, 0};
  p.stIpHdr = DefaultIpHdr();
  p.ucFaxLevel = 10;
  return p;
}

void VCORE_ToneRowToBytes(const VapiToneRow& row, std::span<std::uint8_t, TONE_ROW_SIZE> out) {
  std::uint8_t* b = out.data();
  // Bytes the assignments below don't reach stay 0 instead of keeping what out held before.
  std::memset(b, 0, TONE_ROW_SIZE);
  b[0] = row.ucDirection;
  b[1] = row.ucH1;
  put16(b + 2, row.usH2);
  b[4] = row.ucH3;
  b[5] = row.ucReserved5;
  put16(b + 6, row.usH4);
  b[8] = row.ucH5;
  b[9] = row.ucH6;
  std::copy(row.aucReserved10.begin(), row.aucReserved10.end(), b + 10);
  b[TONE_ROW_REPEAT] = row.ucH7;
  b[TONE_ROW_SEG_COUNT] = row.ucSegCount;
  // Segments are written whatever ucSegCount says, so unused ones survive a round trip too.
  for (std::size_t k = 0; k < row.astSeg.size(); ++k) {
    std::uint8_t* s = b + TONE_ROW_SEGMENTS + TONE_SEGMENT_SIZE * k;
    const VapiToneSegment& g = row.astSeg[k];
    put16(s + 0, g.usFreq1);
    put16(s + 2, g.usLevel1);
    put16(s + 4, g.usFreq2);
    put16(s + 6, g.usLevel2);
    put16(s + 8, g.usOnTime);
    put16(s + 10, g.usOffTime);
  }
}

VapiToneRow VCORE_ToneRowFromBytes(std::span<const std::uint8_t, TONE_ROW_SIZE> in) {
  const std::uint8_t* b = in.data();
  VapiToneRow row{};
  row.ucDirection = b[0];
  row.ucH1 = b[1];
  row.usH2 = get16(b + 2);
  row.ucH3 = b[4];
  row.ucReserved5 = b[5];
  row.usH4 = get16(b + 6);
  row.ucH5 = b[8];
  row.ucH6 = b[9];
  std::copy(b + 10, b + 14, row.aucReserved10.begin());
  row.ucH7 = b[TONE_ROW_REPEAT];
  row.ucSegCount = b[TONE_ROW_SEG_COUNT];
  for (std::size_t k = 0; k < row.astSeg.size(); ++k) {
    const std::uint8_t* s = b + TONE_ROW_SEGMENTS + TONE_SEGMENT_SIZE * k;
    // The values fill the segment in declaration order, which has to match the offsets written by
    // VCORE_ToneRowToBytes.
    row.astSeg[k] = {get16(s), get16(s + 2), get16(s + 4), get16(s + 6), get16(s + 8), get16(s + 10)};
  }
  return row;
}

VapiCidExtBlock VCORE_CidExtFromToneRow(const VapiToneRow& row) {
  std::array<std::uint8_t, TONE_ROW_SIZE> b{};
  VCORE_ToneRowToBytes(row, b);
  VapiCidExtBlock e{};
  e.ucS0 = b[0];
  e.ucReserved1 = b[1];
  // These words cover bytes 2 to 9 and join byte fields of the row: ucH5 = 1 and ucH6 = 2 sit at 8
  // and 9 and give ausS1_4[3] = 0x0201.
  for (std::size_t i = 0; i < 4; ++i) e.ausS1_4[i] = get16(&b[2 + 2 * i]);
  e.ucS5 = b[10];
  e.ucS6 = b[11];
  e.ucS7 = b[12];
  e.ucS8 = b[13];
  // Six words from offset 14 end at byte 25, so the remainder starts at 26.
  for (std::size_t i = 0; i < 6; ++i) e.ausS9_14[i] = get16(&b[14 + 2 * i]);
  std::copy(b.begin() + 26, b.end(), e.aucReserved26.begin());
  return e;
}

VapiCidGenBlock VCORE_DefaultCidGenBlock() {
  VapiCidGenBlock g{};
  g.ucMode = 0;
  g.ucCountry = 1;
  // Counts the characters in acText, here the single 'a'.
  g.ucTextLen = 1;
  g.acText[0] = 'a';
  g.ucA1 = 182;
  g.ucA2 = 0;
  g.ucA3 = 1;
  g.usA4 = 300;
  g.ucA5 = 0;
  g.usA6 = 180;
  g.ucB1 = 212;
  g.ucB2 = 0;
  g.ucB3 = 1;
  g.usB4 = 100;
  g.usC1 = 2130;
  g.usC2 = 2750;
  g.ucC3 = 80;
  g.usC4 = 212;
  g.usC5 = 212;
  g.ucD1 = 97;
  g.ucD2 = 100;
  g.ucD3 = 40;
  g.usD4 = 200;
  g.ucD5 = 0;
  g.ucD6 = 1;
  g.usD7 = 300;
  g.uExtFlag = 0;
  g.ucE0 = 40;
  g.pstExt = nullptr;
  return g;
}

VapiCidDetBlock VCORE_DefaultCidDetBlock() {
  VapiCidDetBlock d{};
  d.ucT1 = 0;
  d.ucT2 = 0;
  d.ucT3 = 2;
  d.usT4 = 0;
  d.usT5 = 0;
  d.usT6 = 64;
  d.usT7 = 24;
  d.usT8 = 24;
  d.ucT9 = 13;
  d.ucT10 = 20;
  d.ucT11 = 60;
  d.usT12 = 112;
  d.ucT13 = 0;
  d.ucEnableType = 0;
  return d;
}

VapiTdmParams VCORE_TdmParamsFromBytes(std::span<const std::uint8_t> in) {
  std::array<std::uint8_t, sizeof(VapiTdmParams)> b{};
  // Short input leaves the missing tail zero, and input beyond the structure's size is ignored.
  std::copy_n(in.begin(), std::min(in.size(), b.size()), b.begin());
  VapiTdmParams t{};
  t.usBusMode = get16(&b[0]);
  t.ucBusCount = b[2];
  t.ucReserved3 = b[3];
  // Bus records are 20 bytes after a 4-byte head, so bus 1 starts at 24. TDM_MAX_BUSES records are
  // read whatever ucBusCount says, so b must hold 4 + 20 * TDM_MAX_BUSES bytes.
  for (std::size_t k = 0; k < TDM_MAX_BUSES; ++k) {
    const std::uint8_t* e = &b[4 + 20 * k];
    VapiTdmBus& bus = t.astBus[k];
    bus.ucBusId = e[0];
    std::copy(e + 1, e + 9, bus.aucF1_8.begin());
    bus.ucReserved9 = e[9];
    bus.usW1 = get16(e + 10);
    bus.ucF9 = e[12];
    bus.ucF10 = e[13];
    bus.usW2 = get16(e + 14);
    bus.usW3 = get16(e + 16);
    bus.usReserved18 = get16(e + 18);
  }
  return t;
}
