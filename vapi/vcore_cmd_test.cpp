// The command encoders: golden vectors against the gateway's DSP command
// templates, bounds at both edges, frame appending and the mirror of
// passed-through commands.
#include "vapi/vcore_cmd.h"

#include "platform/ut_os.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The command as it appears in a frame body: header and padded parameters.
Bytes Wire(const VcoreCmd& cmd, std::uint16_t channel = 5) {
  // The filler shows up any byte that VCORE_PlaceCmd fails to write. Expected bodies have zeros or
  // real values in those places, so padding left untouched would not compare equal.
  Bytes b(cmd.Padded(), 0xEE);
  GtlMessage m{};
  VCORE_PlaceCmd(cmd, channel, b.data(), &m);
  return b;
}

// A template row's body: header (length, sequence 0, type, class, function
// code, reserved), then the parameter words as the table prints them
// (little-endian 16-bit hex), padded with zeros to a multiple of 4.
Bytes Template(std::uint8_t len, std::uint8_t type, std::uint8_t cls, std::uint16_t fcode, const char* words) {
  // len counts the header and the parameters but not the padding, and it is given by hand so that
  // it checks the encoder's own sum. With the words "0101" it is 10, while the body grows to 12
  // bytes.
  Bytes b = {len, 0, type, cls, static_cast<std::uint8_t>(fcode), static_cast<std::uint8_t>(fcode >> 8), 0, 0};
  std::istringstream in(words);
  std::string w;
  while (in >> w) {
    const auto v = static_cast<std::uint16_t>(std::stoul(w, nullptr, 16));
    // Low byte first: the printed word 0080 becomes the bytes 80 00.
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  b.resize(FIFO_Padded(b.size()), 0);
  return b;
}

// Reads parameter word i, counted from behind the 8-byte header, low byte first. Parameter bytes
// 0x3B 0x14 give 0x143B.
std::uint16_t Word(const VcoreCmd& c, std::size_t i) {
  return static_cast<std::uint16_t>(c.aucParams[2 * i] | c.aucParams[2 * i + 1] << 8);
}

// Encodes the default groups and compares whole bodies, so a change to a default value, a bit
// position, a length or a function code shows up here. In VOPENA the word 0080 is the RTP byte
// 0x80, version 2 with CC 0, and 3412 7856 is SSRC 0x12345678 in wire order. The JBOPT words are
// 20, 200, 40, 10000, 0 and 500.
TEST(Golden, DefaultsReproduceTheGatewayTemplates) {
  const VapiVoipParams v = VCORE_DefaultVoipParams();
  const VapiFoipParams f = VCORE_DefaultFoipParams();
  struct Case {
    const char* name;
    std::function<std::int32_t(VcoreCmd*)> build;
    Bytes expected;
  };
  const std::vector<Case> cases = {
      {"template 6 VOPENA", [&](VcoreCmd* c) { return VCORE_EncVopena(v.stVopena, c); },
       Template(22, 0, 2, 0x8000, "0001 0080 0000 0000 0000 3412 7856")},
      {"template 12 0x8092", [&](VcoreCmd* c) { return VCORE_EncMiscOpt(v.stMiscFlags, c); },
       Template(10, 0, 2, 0x8092, "0101")},
      {"template 17 DTMFOPT", [&](VcoreCmd* c) { return VCORE_EncDtmfOpt(v.stDtmfOpt, c); },
       Template(10, 0, 2, 0x8002, "0030")},
      {"template 80 JBOPT", [&](VcoreCmd* c) { return VCORE_EncJbopt(v.stJbopt, c); },
       Template(20, 0, 2, 0x8090, "0014 00C8 0028 2710 0000 01F4")},
      {"template 87 caller-ID detection",
       [&](VcoreCmd* c) {
         // This encoder has no status to return, so the wrapper supplies the 0 that the common
         // loop expects.
         VCORE_EncCidDetOptions(VCORE_DefaultCidDetBlock(), c);
         return 0;
       },
       Template(42, 0, 2, 0x80AE, "0201 0000 0602 0002 0000 0000 0403 4000 1800 0204 1800 0605 140D 003C 0070 0206 0000")},
      {"template 98 fax level", [&](VcoreCmd* c) { return VCORE_EncFaxLevel(f.ucFaxLevel, c); },
       Template(10, 0, 2, 0x8026, "000A")},
      // Template 97 carries the same three words with a longer length byte.
      {"fax options", [&](VcoreCmd* c) { return VCORE_EncFaxOptions(f.stFaxOptions, c); },
       Template(14, 0, 2, 0x8003, "2300 00FF 0000")},
      {"VCEOPT VoIP", [&](VcoreCmd* c) { return VCORE_EncVceopt(v.stVceopt, c); },
       Template(14, 0, 2, 0x8001, "143B 7C00 0004")},
      {"VCEOPT FoIP", [&](VcoreCmd* c) { return VCORE_EncVceopt(f.stVceopt, c); },
       Template(14, 0, 2, 0x8001, "1439 3C00 0004")},
      {"ECHOCAN", [&](VcoreCmd* c) { return VCORE_EncEchoCancel(v.stEchoCan, c); },
       Template(10, 0, 2, 0x8006, "9087")},
      {"DGAIN", [&](VcoreCmd* c) { return VCORE_EncDgain(v.stDgain, c); }, Template(12, 0, 2, 0x8005, "0000 0000")},
  };
  for (const Case& c : cases) {
    VcoreCmd cmd;
    ASSERT_EQ(c.build(&cmd), 0) << c.name;
    EXPECT_EQ(Wire(cmd), c.expected) << c.name;
  }
}

// Checks the two header commands against literal words. Each word is the little-endian reading of
// two wire bytes, so the table shows wire data with its byte pairs swapped: EtherType 08 00
// appears as 0008.
TEST(Golden, NetworkHeadersOfTheGatewayTemplates) {
  // Template 25: a connection's Ethernet header, tagged with id 0 and
  // priority 0, towards a multicast group.
  const std::uint8_t dst[6] = {0x01, 0x00, 0x5E, 0x14, 0x13, 0x27};
  const std::uint8_t src[6] = {0x00, 0x40, 0x5A, 0x13, 0xDC, 0xFD};
  VcoreCmd cmd;
  // Id 0 still yields a tag, 81 00 00 00, so the length is 28: header 8, first word 2, addresses
  // 12, tag 4 and EtherType 2.
  VCORE_EncEthHdr(false, src, dst, 0, 0, &cmd);
  EXPECT_EQ(Wire(cmd), Template(28, 0, 2, 0x9010, "0001 0001 145E 2713 4000 135A FDDC 0081 0000 0008"));

  // Template 26: the IP/UDP header from the default IP header group,
  // 150.150.150.50 to 239.20.19.39, ports 33000.
  const std::uint8_t s_ip[4] = {150, 150, 150, 50}, d_ip[4] = {239, 20, 19, 39}, port[2] = {0x80, 0xE8};
  std::uint32_t s_addr, d_addr;
  std::uint16_t p;
  std::memcpy(&s_addr, s_ip, 4);
  std::memcpy(&d_addr, d_ip, 4);
  std::memcpy(&p, port, 2);
  VCORE_EncIpHdr(false, VCORE_DefaultVoipParams().stIpHdr, 0, s_addr, d_addr, p, p, &cmd);
  EXPECT_EQ(Wire(cmd), Template(38, 0, 2, 0x9000,
                                "0100 0045 0000 0000 0040 1180 0000 9696 3296 14EF 2713 E880 E880 0000 0000"));
}

TEST(Golden, DefaultCallerIdOptions) {
  VcoreCmd cmd;
  ASSERT_EQ(VCORE_EncCidGenOptions(VCORE_DefaultCidGenBlock(), &cmd), 0);
  ASSERT_EQ(cmd.ucLength, 50);
  // 42 parameter bytes make the length 50. The command is padded to 52, and the two padding bytes
  // are not part of this comparison.
  const Bytes params(cmd.aucParams.begin(), cmd.aucParams.begin() + 42);
  EXPECT_EQ(params, (Bytes{0x01, 0x08, 0xB6, 0x00, 0x01, 0x01, 0x2C, 0x00, 0x00, 0xB4, 0x02, 0x06, 0xD4, 0x00,
                           0x01, 0x00, 0x64, 0x00, 0x03, 0x0A, 0x08, 0x52, 0x0A, 0xBE, 0x50, 0x00, 0xD4, 0x00,
                           0xD4, 0x00, 0x04, 0x0A, 0x61, 0x64, 0x28, 0x00, 0xC8, 0x00, 0x01, 0x01, 0x2C, 0x00}));
}

// One 24-byte record is parsed once and feeds three commands: bus mode, bus count and the first
// bus entry. Encoding the mode also checks the record's bounds, so a refusal here would mean the
// parse had put a value in the wrong place.
TEST(Golden, TdmBusEntryOfTheGatewayRecord) {
  const Bytes rec = {0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
                     0x00, 0x00, 0x20, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  const VapiTdmParams t = VCORE_TdmParamsFromBytes(rec);
  VcoreCmd cmd;
  ASSERT_EQ(VCORE_EncTdmBusMode(t, &cmd), 0);
  EXPECT_EQ(Wire(cmd), Template(10, 0, 6, 0x0417, "0001"));
  VCORE_EncTdmBusCount(t.ucBusCount, &cmd);
  EXPECT_EQ(Wire(cmd), Template(10, 0, 6, 0x0405, "0001"));
  VCORE_EncTdmBusParams(t.astBus[0], &cmd);
  EXPECT_EQ(Wire(cmd), Template(16, 0, 6, 0x0407, "8220 0400 0000 0000"));
}

TEST(Header, InitMsgHeaderLeavesReservedAndParameters) {
  std::array<std::uint8_t, 16> body;
  // A recognisable filler, so bytes the function leaves alone can be told from bytes it sets to
  // zero.
  body.fill(0xAB);
  GtlMessage m{};
  m.body = body.data();
  // Length 14 is kept in the header byte while buffer_size and body_length become the padded 16.
  VCORE_InitMsgHeader(&m, 0x0123, 2, 0, 0x8001, 14);
  EXPECT_EQ(m.flags, 3);
  EXPECT_EQ(m.buffer_size, 16);
  EXPECT_EQ(m.body_length, 16u);
  EXPECT_EQ(m.channel, 0x0123);
  EXPECT_EQ(m.reserved, 0);
  // Six header bytes are written: length, sequence 0, type 0, class 2 and the function code low
  // byte first. The two reserved bytes and the parameters keep their old content, so the caller
  // has to fill or clear them.
  EXPECT_THAT(body, ::testing::ElementsAre(14, 0, 0, 2, 0x01, 0x80, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB,
                                           0xAB, 0xAB));
}

// ---------------------------------------------------------------------------
// Bounds: each row changes one field of a valid group and says whether the
// result must be built.

template <class G>
struct Bound {
  const char* what;
  // Changes one field in a copy of a valid group, so a refusal can be put down to that field.
  std::function<void(G&)> set;
  // True means the encoder must return 0, false that it must return VCORE_ERR_PARAM.
  bool ok;
};

template <class G>
void CheckBounds(const char* family, const G& base, std::int32_t (*enc)(const G&, VcoreCmd*),
                 const std::vector<Bound<G>>& rows) {
  for (const Bound<G>& r : rows) {
    // A fresh copy for each row, so changes do not add up. Data the group merely points to is not
    // copied and stays shared between rows.
    G g = base;
    r.set(g);
    VcoreCmd cmd;
    EXPECT_EQ(enc(g, &cmd), r.ok ? 0 : VCORE_ERR_PARAM) << family << ": " << r.what;
  }
}

// Limits are tried on the last accepted and the first refused value where a row pair exists; other
// rows try just the refused side. Rows marked unbounded fix the fact that the encoder accepts an
// out-of-pattern value there, so adding a check for such a byte would break them.
TEST(Bounds, VoiceOptions) {
  const VapiVoipParams v = VCORE_DefaultVoipParams();
  // Byte 0 has a lower limit as well, 5 to 200, so an all-zero group is refused. Byte 17 accepts
  // 255 because it goes into neither option word, as the bit-place table further down shows.
  CheckBounds<VapiVceopt>("VCEOPT", v.stVceopt, VCORE_EncVceopt,
                          {{"byte 0 = 4", [](auto& g) { g.aucByte[0] = 4; }, false},
                           {"byte 0 = 5", [](auto& g) { g.aucByte[0] = 5; }, true},
                           {"byte 0 = 200", [](auto& g) { g.aucByte[0] = 200; }, true},
                           {"byte 0 = 201", [](auto& g) { g.aucByte[0] = 201; }, false},
                           {"byte 1 = 3", [](auto& g) { g.aucByte[1] = 3; }, true},
                           {"byte 1 = 4", [](auto& g) { g.aucByte[1] = 4; }, false},
                           {"byte 7 = 2", [](auto& g) { g.aucByte[7] = 2; }, false},
                           {"byte 15 = 2", [](auto& g) { g.aucByte[15] = 2; }, false},
                           {"byte 11 = 7", [](auto& g) { g.aucByte[11] = 7; }, true},
                           {"byte 11 = 8", [](auto& g) { g.aucByte[11] = 8; }, false},
                           {"byte 19 = 3", [](auto& g) { g.aucByte[19] = 3; }, true},
                           {"byte 19 = 4", [](auto& g) { g.aucByte[19] = 4; }, false},
                           {"byte 17 unbounded", [](auto& g) { g.aucByte[17] = 255; }, true},
                           {"byte 13 unbounded", [](auto& g) { g.aucByte[13] = 255; }, true}});
  // Word 3 has a lower limit, 1000. The largest 16-bit value is accepted too: the mirror test at
  // the limits encodes 65535 there.
  CheckBounds<VapiJbopt>("JBOPT", v.stJbopt, VCORE_EncJbopt,
                         {{"word 0 = 200", [](auto& g) { g.ausWord[0] = 200; }, true},
                          {"word 0 = 201", [](auto& g) { g.ausWord[0] = 201; }, false},
                          {"word 2 = 201", [](auto& g) { g.ausWord[2] = 201; }, false},
                          {"word 3 = 999", [](auto& g) { g.ausWord[3] = 999; }, false},
                          {"word 3 = 1000", [](auto& g) { g.ausWord[3] = 1000; }, true},
                          {"word 4 = 2", [](auto& g) { g.ausWord[4] = 2; }, false},
                          {"word 5 = 500", [](auto& g) { g.ausWord[5] = 500; }, true},
                          {"word 5 = 501", [](auto& g) { g.ausWord[5] = 501; }, false}});
  // The range is -140 to 60. The low edge is tried on one gain and the high edge on the other.
  CheckBounds<VapiDgain>("DGAIN", v.stDgain, VCORE_EncDgain,
                         {{"-141", [](auto& g) { g.iGain0 = -141; }, false},
                          {"-140", [](auto& g) { g.iGain0 = -140; }, true},
                          {"60", [](auto& g) { g.iGain1 = 60; }, true},
                          {"61", [](auto& g) { g.iGain1 = 61; }, false}});
  // Byte 10 is not a plain range: 0 and 15 pass but 2 is refused. 16 would need a fifth bit, and
  // the field has four.
  CheckBounds<VapiEchoCan>("ECHOCAN", v.stEchoCan, VCORE_EncEchoCancel,
                           {{"byte 10 = 2", [](auto& g) { g.aucByte[10] = 2; }, false},
                            {"byte 10 = 15", [](auto& g) { g.aucByte[10] = 15; }, true},
                            {"byte 10 = 0", [](auto& g) { g.aucByte[10] = 0; }, true},
                            {"byte 10 = 16", [](auto& g) { g.aucByte[10] = 16; }, false},
                            {"byte 9 = 2", [](auto& g) { g.aucByte[9] = 2; }, false}});
  CheckBounds<VapiDtmfOpt>("DTMFOPT", v.stDtmfOpt, VCORE_EncDtmfOpt,
                           {{"byte 0 unbounded", [](auto& g) { g.aucByte[0] = 7; }, true},
                            {"byte 2 = 2", [](auto& g) { g.aucByte[2] = 2; }, false},
                            {"byte 5 = 2", [](auto& g) { g.aucByte[5] = 2; }, false}});
  CheckBounds<VapiMiscFlags>("0x8092", v.stMiscFlags, VCORE_EncMiscOpt,
                             {{"flag B = 1", [](auto& g) { g.ucFlagB = 1; }, true},
                              {"flag C = 2", [](auto& g) { g.uFlagC = 2; }, false}});
  // 63 is the largest value of six bits.
  CheckBounds<VapiRpph>("RPPH", VapiRpph{}, VCORE_EncRpph,
                        {{"word 0 = 63", [](auto& g) { g.ausWord[0] = 63; }, true},
                         {"word 0 = 64", [](auto& g) { g.ausWord[0] = 64; }, false}});
  CheckBounds<VapiFeatureFlags>("0x805B", VapiFeatureFlags{}, VCORE_EncFeatureFlags,
                                {{"flag 7 = 1", [](auto& g) { g.auFlag[7] = 1; }, true},
                                 {"flag 0 = 2", [](auto& g) { g.auFlag[0] = 2; }, false}});
}

TEST(Bounds, FaxOptions) {
  const VapiFoipParams f = VCORE_DefaultFoipParams();
  // The row names count bytes from the start of the group, where aucByte begins at byte 2:
  // aucByte[1] is "byte 3" and aucByte[5] is "byte 7". Byte 4 stops at 6 although its field could
  // hold 7.
  CheckBounds<VapiFaxOptions>("fax options", f.stFaxOptions, VCORE_EncFaxOptions,
                              {{"byte 0 = 3", [](auto& g) { g.ucByte0 = 3; }, true},
                               {"byte 0 = 4", [](auto& g) { g.ucByte0 = 4; }, false},
                               {"word 1 = 2", [](auto& g) { g.uWord1 = 2; }, false},
                               {"byte 3 = 7", [](auto& g) { g.aucByte[1] = 7; }, true},
                               {"byte 3 = 8", [](auto& g) { g.aucByte[1] = 8; }, false},
                               {"byte 4 = 6", [](auto& g) { g.aucByte[2] = 6; }, true},
                               {"byte 4 = 7", [](auto& g) { g.aucByte[2] = 7; }, false},
                               {"byte 6 = 2", [](auto& g) { g.aucByte[4] = 2; }, false},
                               {"byte 7 unbounded", [](auto& g) { g.aucByte[5] = 9; }, true}});
  VcoreCmd cmd;
  EXPECT_EQ(VCORE_EncFaxLevel(15, &cmd), 0);
  EXPECT_EQ(VCORE_EncFaxLevel(16, &cmd), VCORE_ERR_PARAM);
}

TEST(Bounds, DgainEdgesGoOutAsSigned16) {
  VcoreCmd cmd;
  // -140 must go out as a 16-bit two's complement number: 65536 - 140 = 65396 = 0xFF74. 60 is
  // 0x003C.
  ASSERT_EQ(VCORE_EncDgain({-140, 60}, &cmd), 0);
  EXPECT_EQ(Word(cmd, 0), 0xFF74);
  EXPECT_EQ(Word(cmd, 1), 0x003C);
}

// Sets a single byte at a time and compares the complete word, which proves both that the bit is
// in its place and that no other bit is set. Byte 10 stays 0 in the loop, one of its legal values,
// and is checked alone afterwards.
TEST(Bounds, EchoCanBitPlaces) {
  // Each byte alone, to its bit: byte 9 goes above byte 8, bits 13 and 5
  // stay free, byte 10 fills bits 3-0.
  const std::pair<std::size_t, std::uint16_t> places[] = {{0, 0x8000}, {1, 0x4000}, {2, 0x1000}, {3, 0x0800},
                                                          {4, 0x0400}, {5, 0x0200}, {6, 0x0100}, {7, 0x0080},
                                                          {8, 0x0010}, {9, 0x0040}};
  for (auto [byte, bit] : places) {
    VapiEchoCan e{};
    e.aucByte[byte] = 1;
    VcoreCmd cmd;
    ASSERT_EQ(VCORE_EncEchoCancel(e, &cmd), 0);
    EXPECT_EQ(Word(cmd, 0), bit) << "byte " << byte;
  }
  VapiEchoCan e{};
  e.aucByte[10] = 15;
  VcoreCmd cmd;
  ASSERT_EQ(VCORE_EncEchoCancel(e, &cmd), 0);
  EXPECT_EQ(Word(cmd, 0), 0x000F);
}

// Using the largest value shows the width of a field as well as its position: a field placed one
// bit off, or masked too narrowly, gives a different word.
TEST(BitPlaces, VceoptAndFaxOptions) {
  // One field at a time at its largest value, on an otherwise zero group
  // (VCEOPT byte 0 stays at its lowest legal value, 5).
  struct Vce {
    std::size_t byte;
    std::uint8_t value;
    std::uint16_t w0, w1;
  };
  // Each row gives the byte index, the value and the bits expected in the two words. Byte 11 with
  // value 7 starts at bit 10, and 7 << 10 is 0x1C00. Byte 17 is set to 3 but expects zeros,
  // because no word carries it.
  const Vce vce[] = {{1, 3, 0x00C0, 0},  {2, 1, 0x0020, 0},  {3, 1, 0x0010, 0},  {4, 1, 0x0008, 0},
                     {5, 1, 0x0004, 0},  {6, 1, 0x0002, 0},  {7, 1, 0x0001, 0},  {8, 1, 0, 0x8000},
                     {9, 1, 0, 0x4000},  {10, 1, 0, 0x2000}, {11, 7, 0, 0x1C00}, {12, 1, 0, 0x0200},
                     {13, 1, 0, 0x0100}, {14, 1, 0, 0x0080}, {15, 1, 0, 0x0040}, {16, 3, 0, 0x0030},
                     {17, 3, 0, 0},      {18, 3, 0, 0x000C}, {19, 3, 0, 0x0003}};
  for (const Vce& r : vce) {
    VapiVceopt g{};
    g.aucByte[0] = 5;
    g.aucByte[r.byte] = r.value;
    VcoreCmd cmd;
    ASSERT_EQ(VCORE_EncVceopt(g, &cmd), 0) << r.byte;
    // 0x0500 is byte 0's value 5 in the upper half of word 0, present in every row because the
    // encoder refuses a lower value.
    EXPECT_EQ(Word(cmd, 0), 0x0500 | r.w0) << "byte " << r.byte;
    EXPECT_EQ(Word(cmd, 1), r.w1) << "byte " << r.byte;
  }
  struct Fax {
    const char* field;
    std::function<void(VapiFaxOptions&)> set;
    std::uint16_t w0, w2;
  };
  // Word 0 is filled from the top: byte 0 is 3 << 14 = 0xC000, word 1 is bit 13 and byte 2 is 3 <<
  // 11 = 0x1800. Byte 4 at its limit gives 6 << 3 = 0x0030. The last two fields go to word 2.
  const Fax fax[] = {{"byte 0", [](auto& f) { f.ucByte0 = 3; }, 0xC000, 0},
                     {"word 1", [](auto& f) { f.uWord1 = 1; }, 0x2000, 0},
                     {"byte 2", [](auto& f) { f.aucByte[0] = 3; }, 0x1800, 0},
                     {"byte 3", [](auto& f) { f.aucByte[1] = 7; }, 0x0700, 0},
                     {"byte 4", [](auto& f) { f.aucByte[2] = 6; }, 0x0030, 0},
                     {"byte 5", [](auto& f) { f.aucByte[3] = 1; }, 0x0002, 0},
                     {"byte 6", [](auto& f) { f.aucByte[4] = 1; }, 0x0001, 0},
                     {"byte 7", [](auto& f) { f.aucByte[5] = 3; }, 0, 0x0018},
                     {"byte 8", [](auto& f) { f.aucByte[6] = 7; }, 0, 0x0007}};
  for (const Fax& r : fax) {
    VapiFaxOptions f{};
    r.set(f);
    VcoreCmd cmd;
    ASSERT_EQ(VCORE_EncFaxOptions(f, &cmd), 0) << r.field;
    EXPECT_EQ(Word(cmd, 0), r.w0) << r.field;
    // Word 1 does not depend on any field varied here; it must stay 0x00FF in all rows.
    EXPECT_EQ(Word(cmd, 1), 0x00FF) << r.field;
    EXPECT_EQ(Word(cmd, 2), r.w2) << r.field;
  }
}

// The voice operation decides how much is sent. Operation 1 carries the RTP header: 8 header
// bytes, 2 for the operation, 12 of RTP and 4 per CSRC, so 22, 26 or 30. The other accepted
// operations in the table send one word, length 10. Whether the RTP fields are checked is a
// separate matter: 2 and 10 ignore a bad one, while 3 refuses it.
TEST(Vopena, VoiceOperationsAndLengths) {
  struct Row {
    std::uint32_t op, cc;
    bool rtp_out_of_bounds;
    std::int32_t status;
    std::uint8_t length;
  };
  const Row rows[] = {
      {0, 0, false, 0, 10},  {1, 0, false, 0, 22},
      {1, 1, false, 0, 26},  {1, 2, false, 0, 30},
      {1, 3, false, VCORE_ERR_PARAM, 0},
      {2, 0, true, 0, 10},   {10, 0, true, 0, 10},   // RTP fields ignored
      {3, 0, false, 0, 10},  {9, 0, false, 0, 10},   // word 0 only ...
      {3, 0, true, VCORE_ERR_PARAM, 0},              // ... but still checked
      {11, 0, false, VCORE_ERR_PARAM, 0},
  };
  for (const Row& r : rows) {
    VapiVopena v = VCORE_DefaultVoipParams().stVopena;
    v.uVoiceOperation = r.op;
    v.uRtpHeaderCC = r.cc;
    v.uCSRC1 = 0x01020304;
    v.uCSRC2 = 0x05060708;
    // 128 is one past the seven-bit payload type. It is set after the valid defaults, so it is the
    // sole reason for a refusal.
    if (r.rtp_out_of_bounds) v.uRtpHeaderPT = 128;
    VcoreCmd cmd;
    const std::int32_t st = VCORE_EncVopena(v, &cmd);
    ASSERT_EQ(st, r.status) << "op " << r.op << " cc " << r.cc;
    // A refused row has no command whose length or words could be checked.
    if (st != 0) continue;
    EXPECT_EQ(cmd.ucLength, r.length) << "op " << r.op << " cc " << r.cc;
    EXPECT_EQ(Word(cmd, 0), r.op);
    if (r.op == 1 && r.cc >= 1) {
      // The first CSRC starts at parameter byte 14, behind the 2-byte operation and the 12-byte
      // RTP header, and goes out most significant byte first.
      EXPECT_EQ(Bytes(cmd.aucParams.begin() + 14, cmd.aucParams.begin() + 18), (Bytes{1, 2, 3, 4}));
      EXPECT_EQ(cmd.aucParams[2], 0x80 | r.cc);  // CC in the RTP header byte
    }
    if (r.op == 1 && r.cc == 2) {
      EXPECT_EQ(Bytes(cmd.aucParams.begin() + 18, cmd.aucParams.begin() + 22), (Bytes{5, 6, 7, 8}));
    }
  }
  // Bounds on each RTP field at both edges.
  struct Field {
    const char* name;
    // A pointer to member lets one loop set any of the fields by name.
    std::uint32_t VapiVopena::*f;
    std::uint32_t max;
  };
  const Field fields[] = {{"V", &VapiVopena::uRtpHeaderV, 3},
                          {"P", &VapiVopena::uRtpHeaderP, 1},
                          {"X", &VapiVopena::uRtpHeaderX, 1},
                          {"CC", &VapiVopena::uRtpHeaderCC, 2},
                          {"PT", &VapiVopena::uRtpHeaderPT, 127}};
  for (const Field& f : fields) {
    VapiVopena v = VCORE_DefaultVoipParams().stVopena;
    VcoreCmd cmd;
    // The default group has operation 1, under which the RTP fields are checked. With an operation
    // that ignores them, the second expectation would fail.
    v.*f.f = f.max;
    EXPECT_EQ(VCORE_EncVopena(v, &cmd), 0) << f.name;
    v.*f.f = f.max + 1;
    EXPECT_EQ(VCORE_EncVopena(v, &cmd), VCORE_ERR_PARAM) << f.name;
  }
}

TEST(Vceopt, Word3RidesInThePadding) {
  VapiVceopt g = VCORE_DefaultVoipParams().stVceopt;
  // The two bytes form one word with ucByte22 in its upper half, so the wire carries 0x34 first
  // and then 0x12.
  g.ucByte22 = 0x12;
  g.ucByte23 = 0x34;
  VcoreCmd cmd;
  ASSERT_EQ(VCORE_EncVceopt(g, &cmd), 0);
  const Bytes w = Wire(cmd);
  // The counted length stays 14, three words, while the body is 16 bytes. The fourth word sits in
  // the padding, so code that clears the padding after encoding would lose it.
  ASSERT_EQ(w.size(), 16u);
  EXPECT_EQ(w[0], 14);
  EXPECT_EQ(w[14], 0x34);
  EXPECT_EQ(w[15], 0x12);
}

// ---------------------------------------------------------------------------
// Frames.

struct FrameFixture {
  std::array<std::uint8_t, 512> body{};
  GtlMessage frame{};
  // frame.body points into this object's own array, so a copied fixture would still write to the
  // original's bytes. Use it in place.
  FrameFixture() { frame.body = body.data(); }
};

// Appends the six option commands of a new VoIP connection and checks where each begins. Commands
// are padded one by one, not once at the end, because a reader finds the next header at the padded
// length of the one before.
TEST(Frame, DefaultCreationFrameIs96Bytes) {
  const VapiVoipParams v = VCORE_DefaultVoipParams();
  FrameFixture fx;
  struct Step {
    std::function<std::int32_t(VcoreCmd*)> enc;
    std::uint8_t len;
    std::uint16_t fcode;
  };
  const Step steps[] = {{[&](VcoreCmd* c) { return VCORE_EncVceopt(v.stVceopt, c); }, 14, 0x8001},
                        {[&](VcoreCmd* c) { return VCORE_EncVopena(v.stVopena, c); }, 22, 0x8000},
                        {[&](VcoreCmd* c) { return VCORE_EncJbopt(v.stJbopt, c); }, 20, 0x8090},
                        {[&](VcoreCmd* c) { return VCORE_EncDgain(v.stDgain, c); }, 12, 0x8005},
                        {[&](VcoreCmd* c) { return VCORE_EncDtmfOpt(v.stDtmfOpt, c); }, 10, 0x8002},
                        {[&](VcoreCmd* c) { return VCORE_EncMiscOpt(v.stMiscFlags, c); }, 10, 0x8092}};
  std::vector<std::size_t> offsets;
  for (const Step& s : steps) {
    VcoreCmd cmd;
    ASSERT_EQ(s.enc(&cmd), 0);
    // The size before the append is the offset at which the next command lands.
    offsets.push_back(fx.frame.buffer_size);
    VCORE_AppendCmd(&fx.frame, cmd, 7);
  }
  EXPECT_EQ(fx.frame.buffer_size, 96);
  EXPECT_EQ(fx.frame.body_length, 96u);
  EXPECT_EQ(fx.frame.flags, 3);
  EXPECT_EQ(fx.frame.channel, 7);
  // Lengths 14, 22, 20, 12, 10 and 10 are padded to 16, 24, 20, 12, 12 and 12. Their running sums
  // give these offsets and the total of 96.
  EXPECT_EQ(offsets, (std::vector<std::size_t>{0, 16, 40, 60, 72, 84}));
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    const FifoHeader h = FIFO_ReadHeader(fx.body.data() + offsets[i]);
    EXPECT_EQ(h.length, steps[i].len) << i;
    EXPECT_EQ(h.fcode, steps[i].fcode) << i;
    EXPECT_EQ(h.cls, 2) << i;
  }
}

// Encoding and appending are two steps. The encoder checks the group and fills its own VcoreCmd,
// so a refusal comes before the frame is touched. A builder must keep that order: appending first
// would leave a partial command among the good ones.
TEST(Frame, RefusedCommandLeavesTheFrameAsItWas) {
  FrameFixture fx;
  const VapiVoipParams v = VCORE_DefaultVoipParams();
  VcoreCmd cmd;
  ASSERT_EQ(VCORE_EncVceopt(v.stVceopt, &cmd), 0);
  VCORE_AppendCmd(&fx.frame, cmd, 7);
  const auto body_before = fx.body;
  const GtlMessage frame_before = fx.frame;
  VapiJbopt bad = v.stJbopt;
  bad.ausWord[3] = 999;
  VcoreCmd refused;
  ASSERT_EQ(VCORE_EncJbopt(bad, &refused), VCORE_ERR_PARAM);
  EXPECT_EQ(fx.body, body_before);
  EXPECT_EQ(fx.frame.buffer_size, frame_before.buffer_size);
  EXPECT_EQ(fx.frame.body_length, frame_before.body_length);
}

// ---------------------------------------------------------------------------
// Channel, network, loopback, caller-ID, tone and TDM commands.

TEST(Device, ChannelAndSetupCommands) {
  struct Row {
    const char* name;
    std::function<void(VcoreCmd*)> enc;
    Bytes expected;
  };
  // Several rows pass values that do not go out unchanged. Device setup turns 7 into 1, and IP
  // service turns 3 and 6 into 0x0201. Detection sends 3 for on and 1 for off, not 1 and 0.
  // Loopback 5 and 6 add the channel as a second word, 4 and 11 send the type alone, and 8 and 10
  // go out as type 0.
  const Row rows[] = {
      {"device setup on", [](VcoreCmd* c) { VCORE_EncDeviceSetup(7, c); }, Template(10, 0, 6, 0x010A, "0001")},
      {"device setup off", [](VcoreCmd* c) { VCORE_EncDeviceSetup(0, c); }, Template(10, 0, 6, 0x010A, "0000")},
      {"SPU feature", [](VcoreCmd* c) { VCORE_EncSpuFeature(c); }, Template(10, 0, 6, 0x0013, "0004")},
      {"create FoIP", [](VcoreCmd* c) { VCORE_EncCreateChannel(7, 3, c); }, Template(12, 0, 6, 0x0010, "0007 0003")},
      {"destroy", [](VcoreCmd* c) { VCORE_EncDestroyChannel(0x0123, c); }, Template(10, 0, 6, 0x0011, "0123")},
      {"IP service", [](VcoreCmd* c) { VCORE_EncIpServiceConfig(3, 6, c); }, Template(10, 0, 6, 0x0302, "0201")},
      {"ARP", [](VcoreCmd* c) { VCORE_EncEnableArp(c); }, Template(10, 0, 6, 0x0105, "0001")},
      {"ICMP", [](VcoreCmd* c) { VCORE_EncEnableIcmp(c); }, Template(10, 0, 6, 0x0304, "FF01")},
      {"loopback 5", [](VcoreCmd* c) { VCORE_EncVoipLoopback(0x33, 5, c); }, Template(12, 0, 2, 0x8012, "0005 0033")},
      {"loopback 6", [](VcoreCmd* c) { VCORE_EncVoipLoopback(0x33, 6, c); }, Template(12, 0, 2, 0x8012, "0006 0033")},
      {"loopback 4", [](VcoreCmd* c) { VCORE_EncVoipLoopback(0x33, 4, c); }, Template(10, 0, 2, 0x8012, "0004")},
      {"loopback 8", [](VcoreCmd* c) { VCORE_EncVoipLoopback(0x33, 8, c); }, Template(10, 0, 2, 0x8012, "0000")},
      {"loopback 10", [](VcoreCmd* c) { VCORE_EncVoipLoopback(0x33, 10, c); }, Template(10, 0, 2, 0x8012, "0000")},
      {"loopback 11", [](VcoreCmd* c) { VCORE_EncVoipLoopback(0x33, 11, c); }, Template(10, 0, 2, 0x8012, "000B")},
      {"G.711 loop start", [](VcoreCmd* c) { VCORE_EncG711LoopStart(c); }, Template(8, 0, 2, 0x9201, "")},
      {"G.711 loop peer", [](VcoreCmd* c) { VCORE_EncG711LoopPeer(4, c); }, Template(10, 0, 2, 0x9200, "0004")},
      {"CID stop", [](VcoreCmd* c) { VCORE_EncCidGenStop(c); }, Template(8, 0, 2, 0x803C, "")},
      {"CID detect on", [](VcoreCmd* c) { VCORE_EncCidDetEnable(2, c); }, Template(10, 0, 2, 0x80B1, "0003")},
      {"CID detect off", [](VcoreCmd* c) { VCORE_EncCidDetEnable(0, c); }, Template(10, 0, 2, 0x80B1, "0001")},
      {"tone stop", [](VcoreCmd* c) { VCORE_EncToneGenStop(0, c); }, Template(10, 0, 2, 0x8014, "0000")},
  };
  for (const Row& r : rows) {
    VcoreCmd cmd;
    r.enc(&cmd);
    EXPECT_EQ(Wire(cmd), r.expected) << r.name;
  }
  VcoreCmd cmd;
  // 5 is the last accepted value, 6 the first refused.
  EXPECT_EQ(VCORE_EncDeviceByte(5, &cmd), 0);
  EXPECT_EQ(Wire(cmd), Template(10, 0, 6, 0x9319, "0005"));
  EXPECT_EQ(VCORE_EncDeviceByte(6, &cmd), VCORE_ERR_PARAM);
}

// Covers the supervisor form, class 6 with code 0x0100, and the connection form, class 2 with code
// 0x9010. The two carry the same parameters; the tag depends on the id alone.
TEST(Network, EthernetHeaderTagging) {
  const std::uint8_t src[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  const std::uint8_t dst[6] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
  struct Row {
    bool supervisor;
    std::uint16_t id;
    std::uint8_t prio;
    std::uint8_t cls;
    std::uint16_t fcode;
    Bytes tail;  // after the two MACs
  };
  // The tag word is the priority shifted left by 13 combined with the id: 5 and 100 give 0xA000 |
  // 0x64 = 0xA064, 7 and 4094 give 0xEFFE. Id 0x1064 keeps its bit 12, so a caller that wants a
  // plain 12-bit id has to pass one. 0xFFFF leaves the tag out, but 0 does not.
  const Row rows[] = {
      {true, 0xFFFF, 5, 6, 0x0100, {0x08, 0x00}},
      {false, 100, 5, 2, 0x9010, {0x81, 0x00, 0xA0, 0x64, 0x08, 0x00}},
      {true, 4094, 7, 6, 0x0100, {0x81, 0x00, 0xEF, 0xFE, 0x08, 0x00}},
      {false, 0x1064, 0, 2, 0x9010, {0x81, 0x00, 0x10, 0x64, 0x08, 0x00}},  // not masked
      {false, 0, 0, 2, 0x9010, {0x81, 0x00, 0x00, 0x00, 0x08, 0x00}},
  };
  for (const Row& r : rows) {
    VcoreCmd cmd;
    VCORE_EncEthHdr(r.supervisor, src, dst, r.id, r.prio, &cmd);
    const Bytes w = Wire(cmd);
    // 8 header bytes, the first word, 12 address bytes and the 2-byte EtherType make 24. A tag
    // adds 4.
    EXPECT_EQ(w[0], r.tail.size() == 2 ? 24 : 28) << r.id;
    EXPECT_EQ(w[3], r.cls);
    EXPECT_EQ(w[4] | w[5] << 8, r.fcode);
    EXPECT_EQ(w[8], 1);
    EXPECT_EQ(w[9], 0);
    // The encoder takes the source first, but an Ethernet header starts with the destination. The
    // addresses used here differ, so swapping them would be noticed.
    EXPECT_EQ(Bytes(w.begin() + 10, w.begin() + 16), Bytes(dst, dst + 6)) << "destination first";
    EXPECT_EQ(Bytes(w.begin() + 16, w.begin() + 22), Bytes(src, src + 6));
    EXPECT_EQ(Bytes(w.begin() + 22, w.begin() + 22 + static_cast<long>(r.tail.size())), r.tail) << r.id;
  }
}

TEST(Network, AddressCommandsCarryTheStoredBytes) {
  const std::uint8_t a[4] = {10, 10, 10, 7};
  std::uint32_t addr;
  // The address is kept as its bytes lie in memory, 10 10 10 7, and the command must send them in
  // that order. Converting the value on the way would reverse it on a little-endian host.
  std::memcpy(&addr, a, 4);
  VcoreCmd cmd;
  VCORE_EncSetIpAddr(addr, &cmd);
  Bytes w = Wire(cmd);
  EXPECT_EQ(w[0], 12);
  EXPECT_EQ(Bytes(w.begin() + 8, w.begin() + 12), (Bytes{10, 10, 10, 7}));

  // One entry more than the limit, so the refused call with 11 addresses still gets a list of real
  // entries.
  std::uint32_t list[VAPI_MAX_IP_ADDRS + 1];
  for (std::uint32_t i = 0; i <= VAPI_MAX_IP_ADDRS; ++i) {
    const std::uint8_t b[4] = {192, 168, 1, static_cast<std::uint8_t>(i)};
    std::memcpy(&list[i], b, 4);
  }
  ASSERT_EQ(VCORE_EncSetIpAddrList(list, 3, &cmd), 0);
  w = Wire(cmd);
  EXPECT_EQ(w[0], 20);
  EXPECT_EQ(Bytes(w.begin() + 8, w.begin() + 20), (Bytes{192, 168, 1, 0, 192, 168, 1, 1, 192, 168, 1, 2}));
  ASSERT_EQ(VCORE_EncSetIpAddrList(list, 10, &cmd), 0);
  // 8 + 4 * 10: ten addresses are the most one command takes.
  EXPECT_EQ(cmd.ucLength, 48);
  EXPECT_EQ(VCORE_EncSetIpAddrList(list, 11, &cmd), VCORE_ERR_PARAM);
}

TEST(CallerId, MessageCommands) {
  struct Row {
    std::uint8_t mode, country;
    const char* text;
    std::uint16_t fcode;
    std::uint8_t length;
  };
  // The mode picks the function code and the layout. Mode 0 sends the text straight behind the
  // header, so five characters give 8 + 5 = 13. Mode 1 puts the country byte in front of it,
  // giving 14.
  const Row rows[] = {{0, 1, "12345", 0x803B, 13}, {1, 1, "12345", 0x8039, 14}, {0, 0, "a", 0x803B, 9}};
  for (const Row& r : rows) {
    VapiCidGenBlock b = VCORE_DefaultCidGenBlock();
    b.ucMode = r.mode;
    b.ucCountry = r.country;
    b.ucTextLen = static_cast<std::uint8_t>(std::strlen(r.text));
    std::memcpy(b.acText.data(), r.text, b.ucTextLen);
    VcoreCmd cmd;
    ASSERT_EQ(VCORE_EncCidGenMessage(b, &cmd), 0);
    EXPECT_EQ(cmd.usFcode, r.fcode) << r.text;
    EXPECT_EQ(cmd.ucLength, r.length) << r.text;
    const Bytes w = Wire(cmd);
    const std::size_t start = r.mode != 0 ? 9 : 8;
    if (r.mode != 0) {
      EXPECT_EQ(w[8], r.country);
    }
    EXPECT_EQ(std::string(w.begin() + static_cast<long>(start), w.begin() + r.length), r.text);
    // An odd length leaves a zero in the last word's second byte.
    if (r.length % 2 != 0) {
      // This index is inside the body: an odd length is not a multiple of 4, so at least one
      // padding byte follows it.
      EXPECT_EQ(w[r.length], 0);
    }
  }
  // The longest text that fits the 8-bit length, one either side.
  VapiCidGenBlock b = VCORE_DefaultCidGenBlock();
  // Fills the whole array so that each length tried below covers defined text.
  b.acText.fill('7');
  VcoreCmd cmd;
  b.ucMode = 0;
  // The limit comes from the 8-bit length byte. In mode 0, 8 + 247 = 255 just fits. In mode 1 the
  // country byte takes one place, so the longest text is 246.
  b.ucTextLen = 247;
  EXPECT_EQ(VCORE_EncCidGenMessage(b, &cmd), 0);
  EXPECT_EQ(cmd.ucLength, 255);
  b.ucTextLen = 248;
  EXPECT_EQ(VCORE_EncCidGenMessage(b, &cmd), VCORE_ERR_PARAM);
  b.ucMode = 1;
  b.ucTextLen = 246;
  EXPECT_EQ(VCORE_EncCidGenMessage(b, &cmd), 0);
  b.ucTextLen = 247;
  EXPECT_EQ(VCORE_EncCidGenMessage(b, &cmd), VCORE_ERR_PARAM);
}

TEST(CallerId, OptionBounds) {
  // The rows below share this block through a captured reference, and CheckBounds copies only the
  // pointer to it. The order therefore matters: the plain extension row runs while the block is
  // still zero, and the rows after the S0 row reset it first, since the 2 left there would make
  // them fail for the wrong reason.
  VapiCidExtBlock ext{};
  VapiCidGenBlock base = VCORE_DefaultCidGenBlock();
  // The extension block is looked at only when the flag is set. The flag with no block is refused,
  // while a NULL block without the flag passes.
  CheckBounds<VapiCidGenBlock>(
      "caller-ID options", base, VCORE_EncCidGenOptions,
      {{"mode 1", [](auto& g) { g.ucMode = 1; }, true},
       {"mode 2", [](auto& g) { g.ucMode = 2; }, false},
       {"country 2", [](auto& g) { g.ucCountry = 2; }, false},
       {"text length 0", [](auto& g) { g.ucTextLen = 0; }, false},
       {"A2 2", [](auto& g) { g.ucA2 = 2; }, false},
       {"A3 2", [](auto& g) { g.ucA3 = 2; }, true},
       {"A3 3", [](auto& g) { g.ucA3 = 3; }, false},
       {"A5 2", [](auto& g) { g.ucA5 = 2; }, false},
       {"B2 2", [](auto& g) { g.ucB2 = 2; }, false},
       {"B3 3", [](auto& g) { g.ucB3 = 3; }, true},
       {"B3 4", [](auto& g) { g.ucB3 = 4; }, false},
       {"D3 40", [](auto& g) { g.ucD3 = 40; }, true},
       {"D3 41", [](auto& g) { g.ucD3 = 41; }, false},
       {"D4 4000", [](auto& g) { g.usD4 = 4000; }, true},
       {"D4 4001", [](auto& g) { g.usD4 = 4001; }, false},
       {"D6 2", [](auto& g) { g.ucD6 = 2; }, false},
       {"D7 630", [](auto& g) { g.usD7 = 630; }, true},
       {"D7 631", [](auto& g) { g.usD7 = 631; }, false},
       {"extension without block", [](auto& g) { g.uExtFlag = 1; }, false},
       {"extension", [&](auto& g) { g.uExtFlag = 1, g.pstExt = &ext; }, true},
       {"extension S0 2", [&](auto& g) { g.uExtFlag = 1, g.pstExt = &ext, ext.ucS0 = 2; }, false},
       {"extension S5 3", [&](auto& g) { g.uExtFlag = 1, g.pstExt = &ext, ext = {}, ext.ucS5 = 3; }, true},
       {"extension S5 4", [&](auto& g) { g.uExtFlag = 1, g.pstExt = &ext, ext = {}, ext.ucS5 = 4; }, false},
       {"extension S6 2", [&](auto& g) { g.uExtFlag = 1, g.pstExt = &ext, ext = {}, ext.ucS6 = 2; }, false},
       {"extension S8 4", [&](auto& g) { g.uExtFlag = 1, g.pstExt = &ext, ext = {}, ext.ucS8 = 4; }, true},
       {"extension S8 5", [&](auto& g) { g.uExtFlag = 1, g.pstExt = &ext, ext = {}, ext.ucS8 = 5; }, false},
       {"a NULL block is ignored without the flag", [](auto& g) { g.uExtFlag = 0, g.pstExt = nullptr; }, true}});
}

// Gives the extension fields distinct values so that a swapped pair would be seen, then reads the
// fifth item word by word.
TEST(CallerId, ExtensionItem) {
  VapiCidExtBlock ext{};
  ext.ucS0 = 1;
  ext.ucS5 = 3;
  ext.ucS6 = 1;
  ext.ucS7 = 0xAB;
  ext.ausS1_4 = {0x1111, 0x2222, 0x3333, 0x4444};
  ext.ausS9_14 = {9, 10, 11, 12, 13, 14};
  VapiCidGenBlock b = VCORE_DefaultCidGenBlock();
  b.uExtFlag = 1;
  b.pstExt = &ext;
  b.ucE0 = 40;
  VcoreCmd cmd;
  ASSERT_EQ(VCORE_EncCidGenOptions(b, &cmd), 0);
  // The default options have length 50. The extension adds 36: two bytes of item header and 34 of
  // content.
  ASSERT_EQ(cmd.ucLength, 86);
  const Bytes w = Wire(cmd);
  // The item follows the 8-byte header and the 42 bytes of the items before it.
  const std::size_t item5 = 8 + 42;
  EXPECT_EQ(w[item5], 5);
  // 0x22 is 34, the item's content in bytes: words 0 to 16, checked below.
  EXPECT_EQ(w[item5 + 1], 0x22);
  auto word = [&](std::size_t i) { return w[item5 + 2 + 2 * i] | w[item5 + 3 + 2 * i] << 8; };
  // Four fields share word 0: S0 in bit 0, S5 from bit 1, S6 in bit 3 and S7 in the upper byte.
  // The result is 1 + 6 + 8 + 0xAB00 = 0xAB0F.
  EXPECT_EQ(word(0), 1 | 3 << 1 | 1 << 3 | 0xAB << 8);
  EXPECT_EQ(word(1), 0x1111);
  EXPECT_EQ(word(4), 0x4444);
  // Combining the words with OR lets one comparison prove that all three are zero.
  EXPECT_EQ(word(5) | word(6) | word(7), 0);
  EXPECT_EQ(word(8), 9);
  EXPECT_EQ(word(13), 14);
  EXPECT_EQ(word(14) | word(15), 0);
  // The last word comes from ucE0 of the outer block, not from the extension block.
  EXPECT_EQ(word(16), 40);
}

TEST(Tone, RowLengthsAndBounds) {
  VapiToneRow row{};
  row.ucH7 = 0xFF;
  for (auto& s : row.astSeg) s = {350, 232, 440, 232, 1000, 0};
  for (std::uint8_t n = 0; n <= 4; ++n) {
    row.ucSegCount = n;
    VcoreCmd cmd;
    ASSERT_EQ(VCORE_EncToneGenStart(row, &cmd), 0) << int{n};
    // 8 header bytes, eight fixed words and eight words per segment: 24 with no segment, 88 with
    // four. No segments at all is accepted.
    EXPECT_EQ(cmd.ucLength, 24 + 16 * n);
  }
  row.ucSegCount = 1;
  row.ucDirection = 1;
  row.ucH5 = 2;
  row.ucH6 = 1;
  VcoreCmd cmd;
  ASSERT_EQ(VCORE_EncToneGenStart(row, &cmd), 0);
  // Word 0 holds H7 in its upper byte and packs direction, H5 and H6 into the lower one, 0x0D
  // here. Words 1 to 7 are zero. The segment follows: 0x015E is 350, 0x00E8 is 232, 0x01B8 is 440
  // and 0x03E8 is 1000.
  EXPECT_EQ(Wire(cmd), Template(40, 0, 2, 0x8009,
                                "FF0D 0000 0000 0000 0000 0000 0000 0000 015E 00E8 01B8 00E8 03E8 0000 0000 0000"));

  // Segments follow each other every eight words (six values, two zeros).
  row.ucSegCount = 3;
  row.astSeg[1] = {1, 2, 3, 4, 5, 6};
  row.astSeg[2] = {7, 8, 9, 10, 11, 12};
  ASSERT_EQ(VCORE_EncToneGenStart(row, &cmd), 0);
  for (std::size_t v = 0; v < 6; ++v) {
    // Segment 0 takes words 8 to 15, so segment 1 starts at word 16 and segment 2 at word 24.
    EXPECT_EQ(Word(cmd, 16 + v), v + 1);
    EXPECT_EQ(Word(cmd, 24 + v), v + 7);
  }
  EXPECT_EQ(Word(cmd, 22) | Word(cmd, 23) | Word(cmd, 30) | Word(cmd, 31), 0);

  VapiToneRow base{};
  // Two segments are in use, so limits can be tried on both, and index 2 is the first unused one.
  // Its bad frequency must pass, because values past the count are not checked.
  base.ucSegCount = 2;
  base.astSeg[0] = base.astSeg[1] = {480, 232, 620, 232, 500, 500};
  CheckBounds<VapiToneRow>("tone", base, VCORE_EncToneGenStart,
                           {{"direction 2", [](auto& r) { r.ucDirection = 2; }, false},
                            {"H5 3", [](auto& r) { r.ucH5 = 3; }, true},
                            {"H5 4", [](auto& r) { r.ucH5 = 4; }, false},
                            {"H6 2", [](auto& r) { r.ucH6 = 2; }, false},
                            {"segments 5", [](auto& r) { r.ucSegCount = 5; }, false},
                            {"freq 4000", [](auto& r) { r.astSeg[1].usFreq1 = 4000; }, true},
                            {"freq 4001", [](auto& r) { r.astSeg[1].usFreq1 = 4001; }, false},
                            {"second freq 4001", [](auto& r) { r.astSeg[0].usFreq2 = 4001; }, false},
                            {"level 692", [](auto& r) { r.astSeg[0].usLevel2 = 692; }, true},
                            {"level 693", [](auto& r) { r.astSeg[1].usLevel1 = 693; }, false},
                            {"unused segment not checked", [](auto& r) { r.astSeg[2].usFreq1 = 9999; }, true}});
}

TEST(Tdm, RecordBoundsAndPacking) {
  VapiTdmParams base{};
  base.usBusMode = 2;
  base.ucBusCount = 2;
  // W1 must be at least 3, so a zeroed entry is not valid. All entries are filled, not just the
  // two in use, so that the row raising the count is refused for the count and not for an empty
  // entry.
  for (auto& b : base.astBus) b.usW1 = 3;
  base.astBus[1].ucBusId = 1;
  // Mode and entries depend on each other: the bus count may not exceed the mode, and a bus id
  // must be below it, so id 2 is refused under mode 2. Mode 3 is refused although 2 and 4 pass. W1
  // runs from 3 to 1023, and W2 stops at 4095.
  CheckBounds<VapiTdmParams>("TDM", base, VCORE_EncTdmBusMode,
                             {{"mode 3", [](auto& t) { t.usBusMode = 3; }, false},
                              {"mode 4", [](auto& t) { t.usBusMode = 4; }, true},
                              {"count 3 under mode 2", [](auto& t) { t.ucBusCount = 3; }, false},
                              {"bus id = mode", [](auto& t) { t.astBus[1].ucBusId = 2; }, false},
                              {"W1 2", [](auto& t) { t.astBus[0].usW1 = 2; }, false},
                              {"W1 1023", [](auto& t) { t.astBus[0].usW1 = 1023; }, true},
                              {"W1 1024", [](auto& t) { t.astBus[1].usW1 = 1024; }, false},
                              {"W2 4095", [](auto& t) { t.astBus[0].usW2 = 4095; }, true},
                              {"W2 4096", [](auto& t) { t.astBus[0].usW2 = 4096; }, false},
                              {"W3 4096", [](auto& t) { t.astBus[1].usW3 = 4096; }, false},
                              {"F8 2", [](auto& t) { t.astBus[0].aucF1_8[7] = 2; }, false},
                              {"F10 2", [](auto& t) { t.astBus[1].ucF10 = 2; }, false},
                              {"entries past the count unchecked", [](auto& t) { t.astBus[2].usW1 = 0; }, true}});

  // Picks values whose parts can be told apart once they are split over the words.
  VapiTdmBus b{};
  b.ucBusId = 3;
  b.aucF1_8 = {0, 1, 0, 0, 0, 0, 0, 1};
  b.usW1 = 0x3AB;
  b.ucF9 = 1;
  b.usW2 = 0xC05;
  b.usW3 = 0xFFF;
  VcoreCmd cmd;
  VCORE_EncTdmBusParams(b, &cmd);
  // Flags 1 to 8 fill the upper byte from bit 15 down, so the second gives 0x4000 and the eighth
  // 0x0100. Below them is the low byte of W1, 0xAB.
  EXPECT_EQ(Word(cmd, 0), 0x4000 | 0x0100 | 0xAB);
  // W2 is split: 0xC05 puts its low byte 0x05 at the bottom and its top four bits, 0xC, at bits 15
  // to 12. F9 is the 0x0800 between them.
  EXPECT_EQ(Word(cmd, 1), 0x0800 | 0xC000 | 0x0005);
  EXPECT_EQ(Word(cmd, 2), 0x0FFF);
  // The last word collects what had no room earlier: the upper two bits of W1, 0x3AB >> 8 = 3, and
  // the bus id, also 3.
  EXPECT_EQ(Word(cmd, 3), 0x3 | 3 << 2);
}

// ---------------------------------------------------------------------------
// Mirror.

Bytes Cmd(std::uint16_t fcode, std::initializer_list<std::uint16_t> words) {
  // Builds a command as it would arrive from outside, without the encoders, so the mirror tests
  // can also use lengths and values that the encoders would not produce. The length byte counts
  // header and words, not padding.
  Bytes b = {static_cast<std::uint8_t>(8 + 2 * words.size()), 0, 0, 2, static_cast<std::uint8_t>(fcode),
             static_cast<std::uint8_t>(fcode >> 8), 0, 0};
  for (std::uint16_t w : words) {
    b.push_back(static_cast<std::uint8_t>(w));
    b.push_back(static_cast<std::uint8_t>(w >> 8));
  }
  // Padding lets the results be joined into one frame that can be walked from header to header.
  b.resize(FIFO_Padded(b.size()), 0);
  return b;
}

// Sends seven commands through the mirror in one frame. The unknown code 0x1234 stands before
// VOPENA on purpose: it must be passed over, not end the walk, or the VOPENA expectations below
// would fail.
TEST(Mirror, FrameOfOptionCommandsUpdatesTheCopy) {
  Bytes body;
  for (const Bytes& c : {Cmd(0x8005, {0xFFF6, 0x0005}), Cmd(0x8090, {40, 40, 40, 10000, 1, 300}),
                         Cmd(0x8002, {0x0031}), Cmd(0x8006, {0x9007}), Cmd(0x8001, {0x1433, 0xBC00, 4, 0, 1}),
                         Cmd(0x1234, {0xFFFF}),
                         Cmd(0x8000, {1, 0x0881, 0, 0, 0, 0xCDAB, 0x3412, 0x0201, 0x0403})})
    body.insert(body.end(), c.begin(), c.end());
  GtlMessage frame{};
  frame.body = body.data();
  frame.body_length = static_cast<std::uint32_t>(body.size());
  VapiVoipParams p = VCORE_DefaultVoipParams();
  std::uint8_t ip_set = 0;
  VCORE_MirrorFrame(&p, frame, &ip_set);
  // The word 0xFFF6 is read as a signed 16-bit number, -10, not as 65526.
  EXPECT_EQ(p.stDgain.iGain0, -10);
  EXPECT_EQ(p.stDgain.iGain1, 5);
  EXPECT_EQ(p.stJbopt.ausWord, (std::array<std::uint16_t, 6>{40, 40, 40, 10000, 1, 300}));
  EXPECT_EQ(p.stDtmfOpt.aucByte, (std::array<std::uint8_t, 6>{1, 1, 0, 0, 0, 1}));
  // 0x9007 has bits 15 and 12 set, which are bytes 0 and 2, and its low four bits are byte 10 = 7.
  EXPECT_EQ(p.stEchoCan.aucByte, (std::array<std::uint8_t, 11>{1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7}));
  // 0x1433 0xBC00: bytes 0..7 = 20,0,1,1,0,0,1,1; word 1: b8=1, b10=1, b11=7
  const auto& v = p.stVceopt.aucByte;
  EXPECT_EQ(Bytes(v.begin(), v.begin() + 12), (Bytes{20, 0, 1, 1, 0, 0, 1, 1, 1, 0, 1, 7}));
  EXPECT_EQ(p.stVopena.uVoiceOperation, 1u);
  EXPECT_EQ(p.stVopena.uRtpHeaderV, 2u);
  // The word 0x0881 is the bytes 81 08: version 2 with CC 1, then payload type 8.
  EXPECT_EQ(p.stVopena.uRtpHeaderCC, 1u);
  EXPECT_EQ(p.stVopena.uRtpHeaderPT, 8u);
  // The words 0xCDAB 0x3412 are the bytes AB CD 12 34, read most significant first.
  EXPECT_EQ(p.stVopena.uSSRC, 0xABCD1234u);
  EXPECT_EQ(p.stVopena.uCSRC1, 0x01020304u);
  // Stays 0 because no IP header command is in the frame; the test of that command expects 1.
  EXPECT_EQ(ip_set, 0);

  // The mirror is the builders' inverse: re-encoding gives the same words.
  VcoreCmd c;
  // This also shows that mirrored values pass the encoder's own bounds, so the copy can be used to
  // build the command again.
  ASSERT_EQ(VCORE_EncVceopt(p.stVceopt, &c), 0);
  EXPECT_EQ(Word(c, 0), 0x1433);
  EXPECT_EQ(Word(c, 1), 0xBC00);
  ASSERT_EQ(VCORE_EncEchoCancel(p.stEchoCan, &c), 0);
  EXPECT_EQ(Word(c, 0), 0x9007);
}

TEST(Mirror, InverseOfTheBuildersAtTheirLimits) {
  // Groups with every bounded field at its largest value (and an unbounded
  // byte of the VCEOPT group that no word carries) go through the builders
  // and back through the mirror into a default copy.
  VapiVceopt vce{};
  // Byte 17 is left at 0 because the encoder drops it; it gets a value of its own further down.
  vce.aucByte = {200, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 7, 1, 1, 1, 1, 3, 0, 3, 3};
  vce.usWord20 = 4;
  VapiEchoCan ec{};
  ec.aucByte = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 15};
  VapiDtmfOpt dt{};
  dt.aucByte = {2, 1, 1, 0, 1, 1};
  VapiVopena vo{1, 3, 1, 1, 2, 127, 0xFEDCBA98, 0x11223344, 0x55667788};
  // Words 0, 2, 4 and 5 are at their upper limits. Word 3 has just a lower limit, so the largest
  // 16-bit value is used.
  const VapiJbopt jb{{200, 0, 200, 65535, 1, 500}};
  const VapiDgain dg{-140, 60};
  GtlMessage frame{};
  std::array<std::uint8_t, 256> body{};
  frame.body = body.data();
  VcoreCmd c;
  ASSERT_EQ(VCORE_EncVceopt(vce, &c), 0);
  VCORE_AppendCmd(&frame, c, 1);
  ASSERT_EQ(VCORE_EncEchoCancel(ec, &c), 0);
  VCORE_AppendCmd(&frame, c, 1);
  ASSERT_EQ(VCORE_EncDtmfOpt(dt, &c), 0);
  VCORE_AppendCmd(&frame, c, 1);
  ASSERT_EQ(VCORE_EncVopena(vo, &c), 0);
  VCORE_AppendCmd(&frame, c, 1);
  ASSERT_EQ(VCORE_EncJbopt(jb, &c), 0);
  VCORE_AppendCmd(&frame, c, 1);
  ASSERT_EQ(VCORE_EncDgain(dg, &c), 0);
  VCORE_AppendCmd(&frame, c, 1);

  VapiVoipParams p = VCORE_DefaultVoipParams();
  p.stVceopt.aucByte[17] = 9;  // carried by no word: stays
  // A null pointer is accepted for the IP flag when the caller does not need it.
  VCORE_MirrorFrame(&p, frame, nullptr);
  // The expected group takes the 9 as well: the mirror must leave a byte it cannot learn from the
  // command as it was, and not reset it to zero.
  vce.aucByte[17] = 9;
  EXPECT_EQ(p.stVceopt.aucByte, vce.aucByte);
  EXPECT_EQ(p.stEchoCan.aucByte, ec.aucByte);
  EXPECT_EQ(p.stDtmfOpt.aucByte, dt.aucByte);
  // Compares the complete group, so a field the mirror misses or misplaces is found without naming
  // it.
  EXPECT_EQ(std::memcmp(&p.stVopena, &vo, sizeof vo), 0);
  EXPECT_EQ(p.stJbopt.ausWord, jb.ausWord);
  EXPECT_EQ(p.stDgain.iGain0, -140);
  EXPECT_EQ(p.stDgain.iGain1, 60);
}

TEST(Mirror, VoiceOperationsOtherThanOpenAndCloseChangeNothing) {
  VapiVoipParams p = VCORE_DefaultVoipParams();
  const VapiVopena before = p.stVopena;
  const Bytes c = Cmd(0x8000, {2});
  // Operation 2 carries no RTP header, and the stored group, operation included, must stay as it
  // was.
  VCORE_MirrorCmd(&p, c, nullptr);
  EXPECT_EQ(std::memcmp(&p.stVopena, &before, sizeof before), 0);
  // Operation 0 is recorded, but the stored RTP fields remain, so the copy still holds the SSRC of
  // the earlier open.
  VCORE_MirrorCmd(&p, Cmd(0x8000, {0}), nullptr);
  EXPECT_EQ(p.stVopena.uVoiceOperation, 0u);
  EXPECT_EQ(p.stVopena.uSSRC, before.uSSRC);
}

TEST(Mirror, ShortCommandsAreNotReadPastTheirLength) {
  VapiVoipParams p = VCORE_DefaultVoipParams();
  const VapiVoipParams before = p;
  // VOPENA open claiming CC 2 but carrying no CSRC words; JBOPT with 3 words.
  Bytes body = Cmd(0x8000, {1, 0x0282, 0, 0, 0, 0x1111, 0x2222});
  // Three words make length 14, while the full group of six needs 20. None of the three may be
  // stored, since a partly updated group would mix old and new values.
  const Bytes jb = Cmd(0x8090, {1, 2, 3});
  body.insert(body.end(), jb.begin(), jb.end());
  GtlMessage frame{};
  frame.body = body.data();
  frame.body_length = static_cast<std::uint32_t>(body.size());
  VCORE_MirrorFrame(&p, frame, nullptr);
  EXPECT_EQ(p.stVopena.uRtpHeaderCC, before.stVopena.uRtpHeaderCC);
  EXPECT_EQ(p.stVopena.uSSRC, before.stVopena.uSSRC);
  EXPECT_EQ(p.stJbopt.ausWord, before.stJbopt.ausWord);
  // A length byte beyond the frame stops the walk.
  Bytes bad = Cmd(0x8005, {1, 2});
  // The command fills 12 bytes, but its length byte now claims 40. The walk must stop there, so
  // the gain keeps its default 0 and does not become 1.
  bad[0] = 40;
  frame.body = bad.data();
  frame.body_length = static_cast<std::uint32_t>(bad.size());
  VCORE_MirrorFrame(&p, frame, nullptr);
  EXPECT_EQ(p.stDgain.iGain0, 0);
}

TEST(Mirror, IpHeaderCommand) {
  VapiVoipParams p = VCORE_DefaultVoipParams();
  std::uint8_t ip_set = 0;
  // The words carry wire bytes in swapped pairs. 0xB845 is 45 B8: version 4, header length 5, TOS
  // 0xB8. 0x1140 is 40 11: TTL 0x40, protocol 0x11.
  const Bytes c = Cmd(0x9000, {0x0100, 0xB845, 0x0014, 0x1234, 0x0040, 0x1140, 0xBEEF, 0, 0, 0, 0, 0, 0, 0x0800,
                               0x0009});
  // The mirror prints the TOS it finds, in hexadecimal, and that line is part of what is checked.
  // Capture has to start before the call and be collected after it.
  testing::internal::CaptureStdout();
  VCORE_MirrorCmd(&p, c, &ip_set);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "IP Tos : b8\n");
  const VapiIpHdrGroup& g = p.stIpHdr;
  EXPECT_EQ(g.ucHeaderFlag, 1);
  EXPECT_EQ(g.ucHeaderByte, 0);
  EXPECT_EQ(g.ucIpVersion, 4);
  EXPECT_EQ(g.ucHeaderLength, 5);
  EXPECT_EQ(g.ucTos, 0xB8);
  // 16-bit fields are stored as the command word carries them, without a byte swap, in the form
  // the encoder takes them back.
  EXPECT_EQ(g.usTotalLength, 0x0014);
  EXPECT_EQ(g.usIdentification, 0x1234);
  EXPECT_EQ(g.ucProtocol, 0x11);
  EXPECT_EQ(g.ucTtl, 0x40);
  EXPECT_EQ(g.usChecksum, 0xBEEF);
  EXPECT_EQ(g.usUdpWord0, 0x0800);
  EXPECT_EQ(g.usUdpWord1, 0x0009);
  EXPECT_EQ(ip_set, 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Placing commands for a channel.

namespace {

// A snapshot of one call to the send function. The message and its buffer belong to the emitter,
// so the test keeps copies and not pointers.
struct Sent {
  std::uint16_t flags, size, channel;
  std::uint32_t length;
  Bytes body;  // body_length bytes plus the 4 after them
};
std::vector<Sent> g_sent;
std::int32_t g_send_status = 0;

std::int32_t CaptureSend(void* chnl, GtlMessage* m) {
  EXPECT_EQ(chnl, &g_sent);
  // Reads four bytes past body_length on purpose: the send function appends a zero word there, so
  // the emitter must provide that room.
  g_sent.push_back({m->flags, m->buffer_size, m->channel, m->body_length,
                    Bytes(m->body, m->body + m->body_length + 4)});
  return g_send_status;
}

}  // namespace

class Emit : public ::testing::Test {
 protected:
  void SetUp() override {
    g_sent.clear();
    g_send_status = 0;
    sem_ = UT_CreateSem(1);
    // The emitter passes this pointer to the send function unchanged. CaptureSend compares it with
    // the address of g_sent to prove that.
    ch_.pvChnl = &g_sent;
    ch_.usDspChannel = 12;
    ch_.pstSeqSem = sem_;
    // The channel holds a pointer to the counter, so a test that changes seq_ between two calls
    // changes what the next one reads.
    ch_.pucSeq = &seq_;
    ch_.pfnSend = CaptureSend;
  }
  void TearDown() override { UT_DeleteSem(sem_); }
  UtSem* sem_ = nullptr;
  std::uint8_t seq_ = 0x5A;
  VcoreCmdChannel ch_;
};

TEST_F(Emit, AloneSendsOnePaddedCommandWithRoomForTheZeroWord) {
  // The buffer kind decides where the temporary body lives; what is sent must be the same for
  // both.
  for (VcoreBuf buf : {VcoreBuf::kHeap, VcoreBuf::kStack}) {
    g_sent.clear();
    VcoreCmd cmd;
    ASSERT_EQ(VCORE_EncDtmfOpt(VCORE_DefaultVoipParams().stDtmfOpt, &cmd), 0);
    // A failure value picked for the test, so that a status replaced by 0 or by another error on
    // the way back would be noticed.
    g_send_status = -66012;
    EXPECT_EQ(VCORE_EmitCmd(ch_, cmd, nullptr, buf), -66012) << "the send status comes back";
    ASSERT_EQ(g_sent.size(), 1u);
    const Sent& s = g_sent[0];
    EXPECT_EQ(s.flags, 3);
    EXPECT_EQ(s.size, 12);
    EXPECT_EQ(s.length, 12u);
    EXPECT_EQ(s.channel, 12);
    // Twelve padded bytes and the four spare ones, all zero behind the parameter. The sequence
    // byte is 0 although the channel's counter is 0x5A: for a command sent alone, the emitter
    // leaves the number to the send function.
    EXPECT_EQ(s.body, (Bytes{10, 0, 0, 2, 0x02, 0x80, 0, 0, 0x30, 0, 0, 0, 0, 0, 0, 0}));
  }
}

TEST_F(Emit, AppendStampsTheSequenceIntoTheFirstCommandOnly) {
  FrameFixture fx;
  const VapiVoipParams v = VCORE_DefaultVoipParams();
  VcoreCmd a, b;
  ASSERT_EQ(VCORE_EncVceopt(v.stVceopt, &a), 0);
  ASSERT_EQ(VCORE_EncVopena(v.stVopena, &b), 0);
  EXPECT_EQ(VCORE_EmitCmd(ch_, a, &fx.frame), 0);
  // Changed between the two appends to find out which call's value ends up in the frame.
  seq_ = 0x77;
  EXPECT_EQ(VCORE_EmitCmd(ch_, b, &fx.frame), 0);
  EXPECT_TRUE(g_sent.empty());
  EXPECT_EQ(fx.frame.buffer_size, 40);
  // The second append wrote the newer number into the start of the frame, replacing the one from
  // the first. A datagram has one sequence number, held by its first command, and it is the value
  // current at the last append.
  EXPECT_EQ(fx.body[1], 0x77);
  // The second command starts at offset 16, so its sequence byte is at 17 and stays 0.
  EXPECT_EQ(fx.body[16 + 1], 0);
  EXPECT_EQ(fx.frame.channel, 12);
  // The semaphore was released.
  EXPECT_EQ(UT_SemWait(sem_, 0), 0);
  UT_SemPost(sem_);
}
