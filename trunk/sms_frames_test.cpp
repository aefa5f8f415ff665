/*
 * Checks text conversion, septet packing, addresses, the record builders and the message readers
 * against byte vectors written out by hand. The conversion, address and coding tests are plain
 * calls on local buffers. The builder and reader tests share the global slot store and the port's
 * current slot, which the fixture clears before a test and a loop clears again between its cases
 * where it needs to. Builder tests fill the current slot and compare the record. Protocol 1 reader
 * tests parse a made-up message first and only then decode, because parsing leaves the user data
 * as received and decoding converts it in place.
 */
#include "trunk/sms_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "trunk/sms_store.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The port and slot numbers differ, so code that indexed the store by port instead of through
// smsCurMsgId would miss the slot the tests fill.
constexpr int kPort = 3;
constexpr int kFirst = 7;

// Port 3's current slot is slot 7, every slot cleared.
class SmsFrames : public ::testing::Test {
 protected:
  // Also called directly by the table loops below, so that fields left by one case cannot satisfy
  // or upset the next.
  void SetUp() override {
    // Clears the whole store and not just slot 7, since the continuation tests also read results
    // from slots 8 and 9.
    std::memset(g_smsMsgStore, 0, sizeof g_smsMsgStore);
    smsCurMsgId[kPort] = kFirst;
  }
  // -1 stands for a port without a current slot; the builders then return nullptr and smsParseTpdu
  // refuses the message.
  void TearDown() override { smsCurMsgId[kPort] = -1; }
  SmsMsgSlot& First() { return g_smsMsgStore[kFirst]; }
  // Cuts the value to size - 1 characters and terminates it, so an overlong value cannot run into
  // the next field.
  static void Set(char* field, int size, const std::string& v) {
    std::snprintf(field, static_cast<std::size_t>(size), "%s", v.c_str());
  }
  // Fills the fields the builders read. moreAddrCount goes back to 0 here, so a test that wants
  // further addresses has to set them after this call.
  void Outgoing(const std::string& peer, const std::string& second, const std::string& text) {
    SmsMsgSlot& s = First();
    Set(s.peer, SMS_NUM_SIZE, peer);
    s.peerLen = static_cast<std::uint8_t>(peer.size());
    Set(s.second, SMS_NUM_SIZE, second);
    s.secondLen = static_cast<std::uint8_t>(second.size());
    Set(s.text, SMS_TEXT_SIZE, text);
    // The cast keeps the low eight bits: 255 characters store 255, 256 store 0. The 256-character
    // KT case below is therefore refused only if the length comes from the text itself and not
    // from this field.
    s.textLen = static_cast<std::uint8_t>(text.size());
    s.moreAddrCount = 0;
  }
};

// A character gives at most two codes, so twice the text length is enough, and the extra byte
// keeps the buffer non-empty for an empty text. The result is then cut to text length plus escape
// pairs: "a[b" has 3 characters and 1 pair, so 4 codes.
Bytes Gsm(const std::string& text, int* pairs = nullptr) {
  Bytes out(2 * text.size() + 1);
  const int p = smsAsciiToGsm(text.c_str(), out.data());
  out.resize(text.size() + static_cast<std::size_t>(p));
  if (pairs) *pairs = p;
  return out;
}

// Packed octets never outnumber the codes, so one byte more than the codes is enough; the count
// returned by smsPack7bit trims the rest.
Bytes Pack(const Bytes& codes) {
  Bytes out(codes.size() + 1);
  out.resize(static_cast<std::size_t>(smsPack7bit(codes.data(), static_cast<int>(codes.size()), out.data())));
  return out;
}

// Runs each text to codes and back. Both directions must report the same number of pairs, because
// callers derive the output length from it: codes are text plus pairs, characters are codes minus
// pairs.
TEST(SmsText, ConversionBothWays) {
  struct Case {
    std::string text;
    Bytes codes;
    int pairs;
  } cases[] = {
      {"hello", {0x68, 0x65, 0x6C, 0x6C, 0x6F}, 0},
      {"a[b", {0x61, 0x1B, 0x3C, 0x62}, 1},
      {"@$_", {0x00, 0x02, 0x11}, 0},
      {"^{}\\[~]|", {0x1B, 0x14, 0x1B, 0x28, 0x1B, 0x29, 0x1B, 0x2F, 0x1B, 0x3C, 0x1B, 0x3D, 0x1B, 0x3E, 0x1B, 0x40},
       8},
      {"Az09 !?.,", {0x41, 0x7A, 0x30, 0x39, 0x20, 0x21, 0x3F, 0x2E, 0x2C}, 0},
      {"", {}, 0},
  };
  for (const auto& c : cases) {
    int pairs = -1;
    EXPECT_EQ(Gsm(c.text, &pairs), c.codes) << c.text;
    EXPECT_EQ(pairs, c.pairs) << c.text;
    // smsGsmToAscii writes no terminator, so the buffer is prefilled with a marker byte and only
    // the first codes minus pairs characters are compared.
    std::string back(c.codes.size() + 1, '\xEE');
    const int found = smsGsmToAscii(c.codes.data(), back.data(), static_cast<int>(c.codes.size()));
    EXPECT_EQ(found, c.pairs) << c.text;
    EXPECT_EQ(back.substr(0, c.codes.size() - static_cast<std::size_t>(found)), c.text);
  }
}

// The codes the GSM alphabet swaps with ASCII, and escapes that are no
// extension: one character per pair, as the callers count.
TEST(SmsText, SwappedCodesAndStrayEscapes) {
  // In the case 1B 1B 3C the first escape is dropped because 1B is no extension code. The second
  // 1B then converts as a plain code and 3C stays '<' instead of becoming '[', which gives two
  // characters and one pair. The first text needs an explicit length because it starts with a NUL.
  struct Case {
    Bytes codes;
    std::string text;
    int pairs;
  } cases[] = {
      {{0x40, 0x24, 0x5F}, std::string("\x00\x02\x11", 3), 0},
      {{0x1B, 0x41, 0x42}, "AB", 1},  // escape before a plain code: the code
      {{0x43, 0x1B}, "C", 1},         // lone escape at the end: nothing
      {{0x1B, 0x1B, 0x3C}, "\x1B" "<", 1},
      {{0xC5}, "\xC5", 0},            // outside the table: unchanged
  };
  for (const auto& c : cases) {
    std::string out(c.codes.size(), '\xEE');
    const int pairs = smsGsmToAscii(c.codes.data(), out.data(), static_cast<int>(c.codes.size()));
    EXPECT_EQ(pairs, c.pairs);
    EXPECT_EQ(out.substr(0, c.codes.size() - static_cast<std::size_t>(pairs)), c.text);
  }
  // A byte above 0x7F must not spill into the next septet.
  EXPECT_EQ(Gsm("\xE9" "A"), (Bytes{0x3F, 0x41}));
}

TEST(SmsText, PackAndUnpack) {
  // In "hello" the first octet takes all of 0x68 and the lowest bit of 0x65 as its top bit, giving
  // 0xE8. Five codes are 35 bits and so need 5 octets, while eight codes fill 7 octets exactly,
  // with no bits left over.
  struct Case {
    Bytes codes;
    Bytes packed;
  } cases[] = {
      {Gsm("hello"), {0xE8, 0x32, 0x9B, 0xFD, 0x06}},
      {Gsm("hellohello"), {0xE8, 0x32, 0x9B, 0xFD, 0x46, 0x97, 0xD9, 0xEC, 0x37}},
      {Bytes(8, 0x7F), Bytes(7, 0xFF)},
      {{0x61, 0x1B, 0x3C, 0x62}, {0xE1, 0x0D, 0x4F, 0x0C}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Pack(c.codes), c.packed);
    Bytes back(c.codes.size() + 1, 0xEE);
    int n = -1;
    // The octets consumed must equal the packed size, which shows that a last octet holding only a
    // few bits still counts as used.
    const int used = smsUnpack7bit(c.packed.data(), static_cast<int>(c.codes.size()), back.data(), 0, c.packed.size(), &n);
    EXPECT_EQ(used, static_cast<int>(c.packed.size()));
    ASSERT_EQ(n, static_cast<int>(c.codes.size()));
    EXPECT_EQ(Bytes(back.begin(), back.begin() + n), c.codes);
  }
}

// A shift s starts the first septet at bit 8 - s; the octets given bound
// the septets; 160 at most.
TEST(SmsText, UnpackShiftAndBounds) {
  // "AB" after one fill bit (shift 7): 0x41 << 1, then 0x42 from bit 0 of
  // the second octet.
  const Bytes shifted = {0x82, 0x42};
  Bytes out(4, 0);
  int n = 0;
  EXPECT_EQ(smsUnpack7bit(shifted.data(), 2, out.data(), 7, shifted.size(), &n), 2);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(out[0], 0x41);
  EXPECT_EQ(out[1], 0x42);

  // The expected count is the smallest of the count asked for, 160, and the whole septets after
  // the fill bits. With shift 7 and 2 octets that is (16 - 1) / 7 = 2; 300 octets would hold 342
  // septets, so there the cap of 160 decides.
  struct Case {
    int count, shift;
    std::size_t size;
    int septets;
  } cases[] = {
      {10, 0, 7, 8},   // 7 octets hold 8 septets
      {10, 0, 6, 6},   // 48 bits: 6 whole septets
      {10, 7, 2, 2},   // 1 fill bit: 15 bits, 2 septets
      {10, 1, 1, 0},   // 7 fill bits: nothing left in one octet
      {0, 0, 10, 0},
      {300, 0, 300, 160},
  };
  // Only the septet counts matter here, so the octets are arbitrary; the sink is larger than the
  // largest count asked for.
  const Bytes big(300, 0x55);
  std::vector<std::uint8_t> sink(400, 0);
  for (const auto& c : cases) {
    smsUnpack7bit(big.data(), c.count, sink.data(), c.shift, c.size, &n);
    EXPECT_EQ(n, c.septets) << c.count << " " << c.shift << " " << c.size;
  }
}

// Digits go in pairs with the first in the low nibble: "12345" becomes 21 43 F5, the F filling the
// odd place. '*' and '#' take the nibbles A and B, so "*#" packs to BA.
TEST(SmsAddr, PackDecodeAndLimit) {
  std::uint8_t a[16] = {};
  smsPackAddr(a, "12345", 5);
  EXPECT_EQ(Bytes(a, a + 5), (Bytes{0x05, 0x81, 0x21, 0x43, 0xF5}));
  smsPackAddr(a, "*#90", 4);
  EXPECT_EQ(Bytes(a, a + 4), (Bytes{0x04, 0x81, 0xBA, 0x09}));

  struct Case {
    int digits;
    int result;
    std::string peer;
  } cases[] = {{20, 10, "12345678901234567890"}, {21, -1, ""}, {3, 2, "123"}, {0, 0, ""}};
  for (const auto& c : cases) {
    SmsMsgSlot s{};
    // Old content in the peer shows that a refused or empty address clears the field and does not
    // leave the previous number standing.
    std::snprintf(s.peer, sizeof s.peer, "stale");
    std::string digits;
    for (int i = 0; i < c.digits; ++i) digits += static_cast<char>('0' + (i + 1) % 10);
    std::uint8_t addr[16] = {};
    // At most 20 digits are packed, and the digit count is then overwritten with the one under
    // test. The 21-digit case is thus refused for its count byte alone. The type byte becomes 0x91
    // to show that the decoded number is the bare digits for that type too.
    smsPackAddr(addr, digits.c_str(), std::min(c.digits, 20));
    addr[0] = static_cast<std::uint8_t>(c.digits);
    addr[1] = 0x91;
    EXPECT_EQ(smsDecodeAddr(&s, addr), c.result) << c.digits;
    EXPECT_EQ(std::string(s.peer), c.peer) << c.digits;
    EXPECT_EQ(s.peerLen, c.peer.size());
  }
}

// Only bytes 1 to 4 are kept, with their nibbles swapped: 21 72 50 41 reads 12, 27, 05, 14. The
// year, the seconds and the last byte are dropped.
TEST(SmsAddr, TimeStampKeepsMonthToMinute) {
  // 26-12-27 05:14:33, each byte low digit first.
  const std::uint8_t ts[7] = {0x62, 0x21, 0x72, 0x50, 0x41, 0x33, 0x00};
  SmsMsgSlot s{};
  smsDecodeTime(&s, ts);
  EXPECT_STREQ(s.stamp, "12270514");
}

TEST(SmsDcs, ClassesAndLengths) {
  // For the 7-bit codings the wanted length counts septets: 8 need 7 octets, 9 need 8, 160 need
  // 140. For 0xF6, 0x04 and 0x08 it counts octets. With more set a short length passes, as the
  // rest is still to come, but an unsupported coding such as 0x0C is refused all the same.
  struct Case {
    std::uint8_t dcs;
    int want, got, more, result;
  } cases[] = {
      {0x00, 8, 7, 0, 0},      {0x00, 8, 6, 0, 0xFF},  {0xF1, 160, 140, 0, 0}, {0xF0, 9, 7, 0, 0xFF},
      {0xF6, 10, 10, 0, 0},    {0xF6, 10, 9, 0, 0xFF}, {0x04, 3, 3, 0, 0},     {0x08, 4, 4, 0, 0},
      {0x08, 4, 3, 0, 0xFF},   {0x00, 160, 0, 1, 0},   {0x0C, 1, 1, 0, 0x9F},  {0x0C, 1, 1, 1, 0x9F},
      {0xC0, 1, 1, 0, 0x9F},   {0xF4, 0, 0, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(smsCheckDcs(c.dcs, c.want, c.got, c.more), c.result) << std::hex << int(c.dcs) << std::dec << " " << c.want;
}

// ---- builders ------------------------------------------------------------------

TEST_F(SmsFrames, P1FrameOddAndEven) {
  Outgoing("0123", "999", "a[b");
  std::uint8_t out[SMS_TL_BUF_SIZE];
  ASSERT_EQ(smsBuildTl_P1(out, kPort), out);
  const Bytes want = {24, 0x00, 0x00, 0x02, 0x01, 0x88, 0x00, 0x00, 0x83, 0x91, 0x01, 0x18,
                      0x04, 0x81, 0x10, 0x32, 0x00, 0xF1, 0x04, 0xE1, 0x0D, 0x4F, 0x0C, 0x00};
  EXPECT_EQ(Bytes(out, out + 24), want);

  // 5 digits (3 BCD bytes) and "hello": 17 + 3 + 5 = 25, odd; "hell": 24.
  Outgoing("12345", "", "hell");
  ASSERT_TRUE(smsBuildTl_P1(out, kPort));
  EXPECT_EQ(out[0], 24);
  EXPECT_EQ(out[8], 0x03);
  EXPECT_EQ(Bytes(out + 12, out + 17), (Bytes{0x05, 0x81, 0x21, 0x43, 0xF5}));
  EXPECT_EQ(out[19], 4);
}

// Display text goes one GSM code per byte, unpacked, so "A]" takes three bytes. Dropping one digit
// from the second number leaves 49 parameter bytes and a 61-byte record. The pad then brings byte
// 0 to 62 and sets 0x80 in byte 8, while the parameter length stays 49 because the pad is not part
// of it.
TEST_F(SmsFrames, P2Frame) {
  Outgoing("12", "345", "A]");
  std::uint8_t out[SMS_TL_BUF_SIZE];
  ASSERT_TRUE(smsBuildTl_P2(out, kPort));
  // 42 + 3 GSM codes + 3 + 2 = 50 parameter bytes, 62 in the record.
  const Bytes want = {62,   0x00, 0x00, 0x02, 0x01, 0x88, 0x00, 0x00, 0x04, 0x10, 50,   0,
                      0x10, 1,    0,    0,                                                  // media
                      0x11, 6,    0,    0,    0,    0,    0,    0,    0,                    // firmware
                      0x12, 3,    0,    0,    0,    0,                                      // provider
                      0x13, 3,    0,    0x41, 0x1B, 0x3E,                                   // display
                      0x15, 3,    0,    '3',  '4',  '5',                                    // calling
                      0x17, 1,    0,    1,                                                  // terminal
                      0x18, 2,    0,    '1',  '2',                                          // called
                      0x1B, 1,    0,    1,    0x1C, 3,    0,    0,    0,    0};
  EXPECT_EQ(Bytes(out, out + want.size()), want);
  Outgoing("12", "34", "A]");
  ASSERT_TRUE(smsBuildTl_P2(out, kPort));
  EXPECT_EQ(out[0], 62);
  EXPECT_EQ(out[8], 0x84);
  EXPECT_EQ(out[10], 49);
}

TEST_F(SmsFrames, KtFrameBlankAndFurtherAddresses) {
  std::uint8_t out[SMS_TL_BUF_SIZE];
  // 9 + 2+2 + 2+1 + 2+2 = 20 bytes: even, no blank.
  Outgoing("12", "7", "hi");
  ASSERT_TRUE(smsBuildTl_KT(out, kPort));
  EXPECT_EQ(Bytes(out, out + 20), (Bytes{20, 0, 0, 2, 0x3B, 0x80, 0, 0, 0x13, 0x0C, 2, '1', '2', 0x04, 1, '7', 0x05, 2,
                                         'h', 'i'}));
  // Odd: a blank joins the text.
  Outgoing("12", "7", "he");
  // The further address adds 5 bytes, 2 + 3 digits, and turns the 20 bytes of the previous frame
  // into 25, which calls for the blank. It is placed between the peer and the second number. The
  // blank is also stored in the slot, so building this frame changes the text and textLen.
  First().moreAddrCount = 1;
  Set(First().moreAddr[0], SMS_NUM_SIZE, "555");
  ASSERT_TRUE(smsBuildTl_KT(out, kPort));
  EXPECT_EQ(out[0], 26);
  EXPECT_EQ(Bytes(out + 13, out + 18), (Bytes{0x0C, 3, '5', '5', '5'}));
  EXPECT_EQ(Bytes(out + 21, out + 26), (Bytes{0x05, 3, 'h', 'e', ' '}));
  EXPECT_STREQ(First().text, "he ");
  EXPECT_EQ(First().textLen, 3);
  // 80 characters and odd: never a blank, a pad byte instead.
  Outgoing("12", "7", std::string(80, 'x') + "");
  // Two digits make the frame 9 + 4 + 4 + 82 = 99 bytes, odd as the case needs. The pad makes it
  // 100 but is left out of the text length, which stays 80. secondLen is still 1 from Outgoing, so
  // the expected size counts the digits in the string.
  Set(First().second, SMS_NUM_SIZE, "78");
  ASSERT_TRUE(smsBuildTl_KT(out, kPort));
  EXPECT_EQ(First().textLen, 80);
  EXPECT_EQ(out[0], 9 + 4 + 4 + 82 + 1);
  EXPECT_EQ(out[9 + 4 + 4 + 1], 80);
}

// Records that would pass 252 bytes or a length byte are refused before a
// byte is written.
TEST_F(SmsFrames, OversizedFramesRefused) {
  // The pairs of cases sit on either side of a limit. In protocol 1, 127 brackets and one letter
  // are 255 codes and fit the length byte, while 128 brackets are 256. With 31 digits, 250
  // characters give 17 + 16 + 219 = 252, just allowed. In KT, 222 characters make 251 bytes and
  // the evening byte brings them to 252; 224 make 253.
  struct Case {
    std::string peer, text;
    int protocol;
    bool fits;
  } cases[] = {
      // Protocol 1: the user-data length byte, then 252 bytes with a long number.
      {"0421200", std::string(255, 'a'), 1, true},
      {"0421200", std::string(127, '[') + "a", 1, true},
      {"0421200", std::string(128, '['), 1, false},
      {std::string(31, '1'), std::string(250, 'a'), 1, true},
      {std::string(31, '1'), std::string(255, 'a'), 1, false},
      // Protocol 2: 68 bytes with 7-digit numbers, then the GSM codes.
      {"0421200", std::string(184, 'a'), 2, true},
      {"0421200", std::string(185, 'a'), 2, false},
      {"0421200", std::string(92, '['), 2, true},
      {"0421200", std::string(93, '['), 2, false},
      // KT: 29 bytes, the text and any blank.
      {"0421200", std::string(222, 'a'), 3, true},
      {"0421200", std::string(223, 'a'), 3, true},
      {"0421200", std::string(224, 'a'), 3, false},
      {"0421200", std::string(256, 'a'), 3, false},
  };
  for (const auto& c : cases) {
    Outgoing(c.peer, "0421200", c.text);
    // The length is asked before building, on the slot as Outgoing left it, since the KT builder
    // may add a blank to the text. Both calls must agree on whether the frame fits.
    EXPECT_EQ(smsTlRecordLength(First(), c.protocol) > 0, c.fits) << c.protocol << " " << c.peer << " " << c.text;
    // A marker in the first byte, which holds the record length, reveals a builder that writes
    // before it has decided to refuse.
    std::uint8_t out[SMS_TL_BUF_SIZE] = {0xAB};
    auto* r = c.protocol == 1 ? smsBuildTl_P1(out, kPort) : c.protocol == 2 ? smsBuildTl_P2(out, kPort) : smsBuildTl_KT(out, kPort);
    EXPECT_EQ(r != nullptr, c.fits);
    if (!c.fits) {
      EXPECT_EQ(out[0], 0xAB);
    } else if (r) {
      EXPECT_LE(out[0], SMS_TL_MAX_RECORD);
    }
  }
  smsCurMsgId[kPort] = -1;
  std::uint8_t out[SMS_TL_BUF_SIZE];
  EXPECT_EQ(smsBuildTl_P1(out, kPort), nullptr);
}

// ---- protocol 1 reader ---------------------------------------------------------

// An SMS-DELIVER data-link message: type, length, TPDU.
Bytes Deliver(std::uint8_t fo, const std::string& oa, std::uint8_t dcs, std::uint8_t udl, const Bytes& ud) {
  Bytes t = {fo, static_cast<std::uint8_t>(oa.size()), 0x91};
  std::uint8_t a[32] = {};
  smsPackAddr(a, oa.c_str(), static_cast<int>(oa.size()));
  t.insert(t.end(), a + 2, a + 2 + (oa.size() + 1) / 2);
  t.insert(t.end(), {0x00, dcs, 0x62, 0x21, 0x72, 0x50, 0x41, 0x33, 0x00, udl});
  t.insert(t.end(), ud.begin(), ud.end());
  Bytes m = {0x11, static_cast<std::uint8_t>(t.size())};
  m.insert(m.end(), t.begin(), t.end());
  return m;
}

int Parse(const Bytes& m, int more = 0, int part = 0, int target = kFirst) {
  return smsParseTpdu(kPort, target, m.data(), m.size(), more, part);
}

TEST_F(SmsFrames, TpduPlainTextDecodes) {
  // Twelve characters with two brackets make 14 septets, the length given below, and pack into 13
  // octets. rlen counts those octets after parsing, while textLen is 12 only once smsDecodeUdh has
  // turned the escape pairs into single characters.
  const Bytes packed = Pack(Gsm("Hi @home [x]"));
  ASSERT_EQ(Parse(Deliver(0x04, "0421200", 0x00, 14, packed)), 0);
  EXPECT_STREQ(First().peer, "0421200");
  EXPECT_STREQ(First().stamp, "12270514");
  EXPECT_EQ(First().rlen, packed.size());
  smsDecodeUdh(kFirst, -1);
  EXPECT_STREQ(First().text, "Hi @home [x]");
  EXPECT_EQ(First().textLen, 12);
}

// UDHL 5: the header and one fill bit take 7 septets; the text starts at
// bit 1 of the byte after the header.
TEST_F(SmsFrames, TpduHeaderShiftsTheText) {
  const Bytes codes = Gsm("Part one");
  Bytes withFill = {0x00};
  withFill.insert(withFill.end(), codes.begin(), codes.end());
  // Septets packed after one zero bit: pack as 8-bit-aligned stream of
  // (0 bit + codes).
  Bytes ud = {0x05, 0x00, 0x03, 0x2A, 0x02, 0x01};
  {
    // The codes are gathered above one zero bit, so the first code fills bits 1 to 7 of the first
    // octet. Eight codes and the fill bit are 57 bits: seven octets leave the loop and the last
    // bit is flushed after it.
    std::uint32_t acc = 0;
    int bits = 1;  // the fill bit
    for (auto c : codes) {
      acc |= static_cast<std::uint32_t>(c) << bits;
      bits += 7;
      while (bits >= 8) {
        ud.push_back(static_cast<std::uint8_t>(acc));
        acc >>= 8;
        bits -= 8;
      }
    }
    if (bits) ud.push_back(static_cast<std::uint8_t>(acc));
  }
  // 0x44 has the header bit 0x40 set. The length counts septets from the start of the header: 6
  // bytes and the fill bit are 49 bits or 7 septets, plus 8 for the text, so 15. textLen keeps
  // that total until decoding.
  ASSERT_EQ(Parse(Deliver(0x44, "123", 0x00, static_cast<std::uint8_t>(7 + codes.size()), ud)), 0);
  EXPECT_EQ(First().udhi, 1);
  EXPECT_EQ(First().textLen, 7 + codes.size());
  smsDecodeUdh(kFirst, -1);
  EXPECT_STREQ(First().text, "Part one");
}

TEST_F(SmsFrames, TpduOctetAndUcs2) {
  ASSERT_EQ(Parse(Deliver(0x04, "1", 0x08, 4, {0x00, 0x41, 0x00, 0x42})), 0);
  smsDecodeUdh(kFirst, -1);
  EXPECT_STREQ(First().text, "AB");
  EXPECT_EQ(First().textLen, 2);

  // In 8-bit coding the length counts octets, header included: 3 header bytes and 3 of text. There
  // are no fill bits, so the text starts right after the header and decoding leaves just "xyz".
  ASSERT_EQ(Parse(Deliver(0x44, "1", 0xF6, 6, {0x02, 0x70, 0x00, 'x', 'y', 'z'})), 0);
  smsDecodeUdh(kFirst, -1);
  EXPECT_STREQ(First().text, "xyz");
  EXPECT_EQ(First().textLen, 3);
}

// Every malformed SMS-DELIVER is refused with its cause, never read past
// the bytes received (the test runs under ASan with exact-size buffers).
TEST_F(SmsFrames, TpduMalformedRefused) {
  const Bytes good = Deliver(0x04, "12345", 0x00, 5, Pack(Gsm("hello")));
  // The two cut cases also correct byte 1, so the message length agrees with the bytes and only
  // the check of the inner field can refuse them. The cases with a user-data length shorter than
  // the header carry enough bytes, so there the contradiction lies in the length alone: a 6-byte
  // header takes 7 septets, but 6 are announced.
  struct Case {
    const char* what;
    Bytes msg;
    int more, cause;
  } cases[] = {
      {"no length byte", {0x11}, 0, 0xFF},
      {"length past the bytes", [&] { Bytes m = good; m[1] += 1; return m; }(), 0, 0xFF},
      {"cut in the address", [&] { Bytes m(good.begin(), good.begin() + 5); m[1] = 3; return m; }(), 0, 0xFF},
      {"cut in the fixed fields", [&] { Bytes m(good.begin(), good.begin() + 12); m[1] = 10; return m; }(), 0, 0xFF},
      {"21 address digits", Deliver(0x04, std::string(21, '7'), 0x00, 1, {0x41}), 0, 0xFF},
      {"compressed", Deliver(0x04, "1", 0x24, 1, {0x41}), 0, 0x9F},
      {"reserved coding", Deliver(0x04, "1", 0x0C, 1, {0x41}), 0, 0x9F},
      {"7-bit too short", Deliver(0x04, "1", 0x00, 9, Pack(Gsm("hello"))), 0, 0xFF},
      {"UCS2 too short", Deliver(0x04, "1", 0x08, 4, {0, 0x41, 0}), 0, 0xFF},
      {"header past the data", Deliver(0x44, "1", 0xF6, 9, {0x08, 1, 2}), 0, 0xFF},
      {"header without a byte", Deliver(0x44, "1", 0xF6, 0, {}), 0, 0xFF},
      {"UDL shorter than the header", Deliver(0x44, "1", 0x00, 6, {0x05, 0, 3, 1, 2, 1, 0}), 0, 0xFF},
      {"8-bit UDL shorter than the header", Deliver(0x44, "1", 0xF6, 3, {0x05, 0, 3, 1, 2, 1, 0}), 0, 0xFF},
  };
  for (const auto& c : cases) {
    SetUp();
    const std::vector<std::uint8_t> exact(c.msg);  // no slack after the last byte
    EXPECT_EQ(Parse(exact, c.more), c.cause) << c.what;
  }
  SetUp();
  EXPECT_EQ(Parse(Deliver(0x04, std::string(20, '7'), 0x00, 1, {0x41})), 0);
  EXPECT_EQ(First().peerLen, 20);
  SetUp();
  // The refused 21-digit address must leave the peer empty, not cut to 20 digits.
  Parse(Deliver(0x04, std::string(21, '7'), 0x00, 1, {0x41}));
  EXPECT_EQ(First().peer[0], 0);
  // No current slot, or a target out of range.
  smsCurMsgId[kPort] = -1;
  EXPECT_EQ(Parse(good), 0xFF);
  smsCurMsgId[kPort] = kFirst;
  EXPECT_EQ(Parse(good, 0, 0, 32), 0xFF);
}

// A long TPDU over three data-link messages: the first announces more,
// the continuations carry their bytes from message byte 3 on; each part
// decodes the septets its own bytes hold.
TEST_F(SmsFrames, TpduContinuationParts) {
  // The cuts at 14 and 28 octets are multiples of 7, so no septet is split between messages and
  // each part unpacks from bit 0. The parts hold 16, 16 and 8 septets.
  const std::string text(40, 'x');  // 35 octets packed
  const Bytes packed = Pack(Gsm(text));
  const Bytes head(packed.begin(), packed.begin() + 14), mid(packed.begin() + 14, packed.begin() + 28),
      tail(packed.begin() + 28, packed.end());
  // The first message announces 40 septets but carries 14 octets; it passes only because more is
  // set, which puts off the length check.
  ASSERT_EQ(Parse(Deliver(0x04, "0421200", 0x00, 40, head), 1), 0);
  EXPECT_EQ(First().more, 1);
  First().partCount = 1;
  // Byte 1 counts the zero byte as well as the data, hence the added 1.
  auto part = [](const Bytes& b) {
    Bytes m = {0x11, static_cast<std::uint8_t>(b.size() + 1), 0x00};
    m.insert(m.end(), b.begin(), b.end());
    return m;
  };
  // The test does the caller's part here: the slot of a continuation is entered in parts, and
  // partCount, which includes the first slot, is raised before the message is parsed.
  First().parts[0] = 8;
  First().partCount = 2;
  ASSERT_EQ(Parse(part(mid), 1, 1, 8), 0);
  EXPECT_EQ(g_smsMsgStore[8].rlen, 14);
  EXPECT_EQ(g_smsMsgStore[8].textLen, 40);
  First().parts[1] = 9;
  First().partCount = 3;
  // The last part short by one octet: the sum does not hold 40 septets.
  const Bytes shortTail(tail.begin(), tail.end() - 1);
  // 14 + 14 + 6 octets hold 38 whole septets, short of the 40 announced. The refusal does not
  // spoil the set: the full last part is accepted into the same slot next.
  EXPECT_EQ(Parse(part(shortTail), 0, 2, 9), 0xFF);
  ASSERT_EQ(Parse(part(tail), 0, 2, 9), 0);
  EXPECT_EQ(First().more, 0);
  // 14 octets hold 16 septets: no part decodes past its own bytes.
  smsDecodeUdh(kFirst, -1);
  EXPECT_EQ(std::string(First().text), std::string(16, 'x'));
  // The second argument is the slot number of the part. The coding still comes from the first
  // slot, and 7 octets give 8 characters.
  smsDecodeUdh(kFirst, 9);
  EXPECT_EQ(g_smsMsgStore[9].textLen, 8);
  // An empty continuation is malformed.
  First().more = 1;
  EXPECT_EQ(Parse({0x11, 0x00}, 0, 1, 8), 0xFF);
}

// ---- protocol 2 and KT readers -----------------------------------------------

Bytes Param16(std::uint8_t type, const Bytes& v) {
  Bytes b = {type, static_cast<std::uint8_t>(v.size()), static_cast<std::uint8_t>(v.size() >> 8)};
  b.insert(b.end(), v.begin(), v.end());
  return b;
}

// INFO_MT: type, length, two bytes before the parameters.
Bytes Contents(const std::vector<Bytes>& params) {
  Bytes body;
  for (const auto& p : params) body.insert(body.end(), p.begin(), p.end());
  Bytes m = {0x10, static_cast<std::uint8_t>(body.size() + 2), 0x00, 0x00};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST_F(SmsFrames, P2ContentsFieldsAndCauses) {
  // Types 0x10 and 0x40 set nothing that is checked here, and 0x40 must be stepped over by its
  // length without a cause. The display text arrives as 8 GSM codes and is stored as 6 characters,
  // which is what both textLen and rlen count. dcs becomes 4, a coding whose length counts octets,
  // so no septets are left to unpack.
  const Bytes m = Contents({Param16(0x10, {0}), Param16(0x14, Str("12270514")), Param16(0x15, Str("0421200")),
                            Param16(0x13, Gsm("Ok [1]")), Param16(0x40, {1, 2, 3})});
  ASSERT_EQ(smsParseContents(kPort, kFirst, m.data(), m.size(), 0, 0), 0);
  EXPECT_STREQ(First().text, "Ok [1]");
  EXPECT_EQ(First().textLen, 6);
  EXPECT_EQ(First().rlen, 6);
  EXPECT_EQ(First().dcs, 4);
  EXPECT_STREQ(First().stamp, "12270514");
  EXPECT_STREQ(First().peer, "0421200");

  // The edited messages break one length at a time. For "abc", byte 5 is the low length byte of
  // the parameter, and 4 there runs one byte past the contents. The cut header has two of its
  // three bytes. In the last case both parameters are bad, and 0x85 shows that reading ends at the
  // first one.
  struct Case {
    const char* what;
    Bytes msg;
    int cause;
  } cases[] = {
      {"time of 7", Contents({Param16(0x14, Str("1227051"))}), 0x85},
      {"CLI of 21", Contents({Param16(0x15, Bytes(21, '1'))}), 0x84},
      {"CLI of 20", Contents({Param16(0x15, Bytes(20, '1'))}), 0},
      {"display over 264", Contents({Param16(0x13, Bytes(265, 'a'))}), 0x84},
      {"display over 255 characters", Contents({Param16(0x13, Bytes(260, 'a'))}), 0x84},
      {"parameter past the contents", [] { Bytes m = Contents({Param16(0x13, Str("abc"))}); m[5] = 4; return m; }(), 0x84},
      {"cut parameter header", [] { Bytes m = Contents({}); m.push_back(0x13); m.push_back(1); m[1] = 4; return m; }(), 0x84},
      {"length past the bytes", [] { Bytes m = Contents({Param16(0x13, Str("abc"))}); m[1] += 3; return m; }(), 0x84},
      {"length under 2", {0x10, 0x01, 0x00}, 0x84},
      {"no length", {0x10}, 0x84},
      {"stops at the first cause", Contents({Param16(0x14, Str("1")), Param16(0x15, Bytes(30, '1'))}), 0x85},
  };
  for (const auto& c : cases) {
    SetUp();
    EXPECT_EQ(smsParseContents(kPort, kFirst, c.msg.data(), c.msg.size(), 0, 0), c.cause) << c.what;
  }
  // Length 264 overflows the length byte of the 0xB9 record: found above;
  // a continuation starts at byte 2 with the whole byte-1 length.
  SetUp();
  First().more = 1;
  Bytes cont = {0x10, 0};
  const Bytes p = Param16(0x13, Gsm("more"));
  cont.insert(cont.end(), p.begin(), p.end());
  // In a continuation byte 1 is the size of the parameters alone, here 3 + 4 = 7, without the 2
  // that Contents adds.
  cont[1] = static_cast<std::uint8_t>(p.size());
  // The text goes to target slot 8, while the more flag is kept in the port's current slot and
  // cleared by this last message.
  ASSERT_EQ(smsParseContents(kPort, 8, cont.data(), cont.size(), 0, 1), 0);
  EXPECT_STREQ(g_smsMsgStore[8].text, "more");
  EXPECT_EQ(First().more, 0);
}

Bytes Param8(std::uint8_t type, const Bytes& v) {
  Bytes b = {type, static_cast<std::uint8_t>(v.size())};
  b.insert(b.end(), v.begin(), v.end());
  return b;
}

// Unlike Contents, the parameters follow byte 1 directly and the length counts nothing else.
Bytes KtMsg(const std::vector<Bytes>& params) {
  Bytes body;
  for (const auto& p : params) body.insert(body.end(), p.begin(), p.end());
  Bytes m = {0x13, static_cast<std::uint8_t>(body.size())};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

TEST_F(SmsFrames, KtParamsFieldsAndCauses) {
  // The 12-digit time loses its year and century, leaving the same 8 digits as the other
  // protocols. The text is taken as it stands: the brackets arrive as plain characters, so 13
  // bytes give 13 characters.
  const Bytes m = KtMsg({Param8(1, Str("202612270514")), Param8(4, Str("01549")), Param8(5, Str("plain [ascii]")),
                         Param8(9, {7})});
  ASSERT_EQ(smsParseMsgParam_KT(kPort, kFirst, m.data(), m.size(), 1, 1, 3), 0);
  EXPECT_STREQ(First().stamp, "12270514");
  EXPECT_STREQ(First().peer, "01549");
  EXPECT_STREQ(First().text, "plain [ascii]");
  EXPECT_EQ(First().textLen, 13);
  EXPECT_EQ(First().dcs, 4);
  EXPECT_EQ(First().seqDigit, 3);
  EXPECT_EQ(First().more, 1);

  // A time parameter is refused with 0x85 on its size, whether one digit short or far too small.
  // The structural cases mirror those of protocol 2, except that a parameter header here is two
  // bytes, so a lone type byte is already a cut one.
  struct Case {
    const char* what;
    Bytes msg;
    int cause;
  } cases[] = {
      {"time of 11", KtMsg({Param8(1, Bytes(11, '1'))}), 0x85},
      {"time of 2", KtMsg({Param8(1, Bytes(2, '1'))}), 0x85},
      {"caller id of 21", KtMsg({Param8(4, Bytes(21, '1'))}), 0x84},
      {"text of 255", KtMsg({Param8(5, Bytes(250, 'a'))}), 0},
      {"parameter past the message", [] { Bytes m = KtMsg({Param8(5, Str("ab"))}); m[3] = 3; return m; }(), 0x84},
      {"cut parameter header", {0x13, 1, 5}, 0x84},
      {"length past the bytes", [] { Bytes m = KtMsg({Param8(5, Str("ab"))}); m[1] += 1; return m; }(), 0x84},
      {"no length", {0x13}, 0x84},
  };
  for (const auto& c : cases) {
    SetUp();
    EXPECT_EQ(smsParseMsgParam_KT(kPort, kFirst, c.msg.data(), c.msg.size(), 0, 1, 0), c.cause) << c.what;
  }
}

}  // namespace
