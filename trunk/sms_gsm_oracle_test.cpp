// The GSM 7-bit text, the septet packing and the SMS-DELIVER reader
// checked against libosmocore's GSM 03.38 and 03.40 code, where the host
// has it (a test-only oracle, never linked into the program). Texts compare
// over the characters both alphabets map alike; packing over any codes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "trunk/sms_frames.h"
#include "trunk/sms_store.h"

#ifdef TKRB_HAVE_OSMOCORE
extern "C" {
#include <osmocom/gsm/gsm_utils.h>
#include <osmocom/gsm/protocol/gsm_04_11.h>  // its enum, before the next
#include <osmocom/gsm/gsm0411_utils.h>
}
#endif

namespace {

using Bytes = std::vector<std::uint8_t>;

#ifdef TKRB_HAVE_OSMOCORE

// Letters, digits, space, common punctuation, @ $ _ and the eight
// extension characters.
const std::string kShared =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 !\"#%&'()*+,-./:;<=>?@$_^{}\\[~]|";

// Draws n characters from kShared. The caller's engine moves on with each call, so a fixed seed
// gives a repeatable series of differing texts. An extension character takes two septets, which is
// why the callers size their code buffers at twice the text.
std::string RandomText(std::mt19937& rng, int n) {
  std::uniform_int_distribution<std::size_t> pick(0, kShared.size() - 1);
  std::string s;
  for (int i = 0; i < n; ++i) s += kShared[pick(rng)];
  return s;
}

// Packs codes behind fill bits, as a user-data header leaves them.
Bytes PackAfter(int fill, const Bytes& codes) {
  // acc holds the bits not yet written, lowest first, and bits counts them. Starting bits at fill
  // leaves that many zero bits at the bottom of the first octet. With fill 3 and one code, 10 bits
  // are pending: one octet goes out in the loop and the last 2 bits go out after it.
  Bytes out;
  std::uint32_t acc = 0;
  int bits = fill;
  for (auto c : codes) {
    acc |= static_cast<std::uint32_t>(c & 0x7F) << bits;
    bits += 7;
    while (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>(acc));
      acc >>= 8;
      bits -= 8;
    }
  }
  // A partly filled octet goes out with zero bits on top. Eight codes without fill make exactly 56
  // bits, so nothing is left here and the result is 7 octets.
  if (bits > 0) out.push_back(static_cast<std::uint8_t>(acc));
  return out;
}

// Lengths run one by one up to 20 and then in steps of 7 up to 160. As 7 and 8 share no factor,
// the long lengths also meet every remainder modulo 8, and so every count of spare bits in the
// last octet.
TEST(SmsGsmOracle, PackingOverAnyCodes) {
  std::mt19937 rng(33);
  std::uniform_int_distribution<int> code(0, 0x7F);
  for (int n = 0; n <= 160; n += (n < 20 ? 1 : 7)) {
    Bytes codes(static_cast<std::size_t>(n));
    for (auto& c : codes) c = static_cast<std::uint8_t>(code(rng));
    // Packed data never needs more octets than septets. The extra element keeps data() pointing at
    // real storage when n is 0.
    Bytes ours(static_cast<std::size_t>(n) + 1), theirs(static_cast<std::size_t>(n) + 1);
    const int a = smsPack7bit(codes.data(), n, ours.data());
    const int b = gsm_septet_pack(theirs.data(), codes.data(), static_cast<std::size_t>(n), 0);
    ASSERT_EQ(a, b) << n;
    ASSERT_EQ(Bytes(ours.begin(), ours.begin() + a), Bytes(theirs.begin(), theirs.begin() + b)) << n;
    Bytes back(static_cast<std::size_t>(n) + 1);
    int got = 0;
    // Unpacks the library's octets, not our own, so an error made the same way in our packer and
    // unpacker cannot cancel out.
    smsUnpack7bit(theirs.data(), n, back.data(), 0, static_cast<std::size_t>(b), &got);
    ASSERT_EQ(got, n);
    ASSERT_EQ(Bytes(back.begin(), back.begin() + n), codes);
  }
}

TEST(SmsGsmOracle, TextEncodeAndDecode) {
  std::mt19937 rng(5121);
  for (int round = 0; round < 200; ++round) {
    const std::string text = RandomText(rng, 1 + round % 70);
    Bytes codes(2 * text.size() + 1);
    // The return value is the number of codes added beyond one per character: "a{b" gives 3 + 1 =
    // 4 septets.
    const int septets = static_cast<int>(text.size()) + smsAsciiToGsm(text.c_str(), codes.data());
    Bytes ours(static_cast<std::size_t>(septets) + 1);
    const int octets = smsPack7bit(codes.data(), septets, ours.data());

    Bytes theirs(256);
    int theirOctets = 0;
    const int theirSeptets = gsm_7bit_encode_n(theirs.data(), theirs.size(), text.c_str(), &theirOctets);
    ASSERT_EQ(septets, theirSeptets) << text;
    ASSERT_EQ(Bytes(ours.begin(), ours.begin() + octets), Bytes(theirs.begin(), theirs.begin() + theirOctets)) << text;

    Bytes unpacked(256);
    int n = 0;
    smsUnpack7bit(theirs.data(), theirSeptets, unpacked.data(), 0, static_cast<std::size_t>(theirOctets), &n);
    std::string decoded(static_cast<std::size_t>(n), '\0');
    // Here the return value is the number of codes that vanish when escape pairs join: the 4 codes
    // of "a{b" shrink to 3 characters.
    decoded.resize(static_cast<std::size_t>(n - smsGsmToAscii(unpacked.data(), decoded.data(), n)));
    char ref[512];
    gsm_7bit_decode_n(ref, sizeof ref, theirs.data(), static_cast<std::uint8_t>(theirSeptets));
    ASSERT_EQ(decoded, std::string(ref)) << text;
    ASSERT_EQ(decoded, text);
  }
}

// SMS-DELIVER TPDUs with and without a user-data header of every length,
// their address and time stamp from libosmocore: the reader and the
// decoding give what libosmocore decodes.
TEST(SmsGsmOracle, DeliverWithHeaders) {
  // Pins local time to UTC, so that the expected stamp from gmtime_r agrees with the time stamp
  // octets even where those are made from local time.
  setenv("TZ", "UTC", 1);
  tzset();
  constexpr int kPort = 2, kSlot = 4;
  std::mt19937 rng(340);
  const time_t when = 1798345000;  // 2026-12-27 05:36:40 UTC
  std::tm tm{};
  gmtime_r(&when, &tm);
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%02d%02d%02d%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
  // -1 stands for no header at all, 0 for a header of just its length octet. Lengths 0 to 12 go
  // through all seven possible fill-bit counts.
  for (int udhl = -1; udhl <= 12; ++udhl) {
    std::memset(g_smsMsgStore, 0, sizeof g_smsMsgStore);
    smsCurMsgId[kPort] = kSlot;
    const std::string text = RandomText(rng, 30 + udhl);
    Bytes codes(2 * text.size() + 1);
    const int septets = static_cast<int>(text.size()) + smsAsciiToGsm(text.c_str(), codes.data());
    codes.resize(static_cast<std::size_t>(septets));
    Bytes ud;
    int udl = septets;
    if (udhl >= 0) {
      ud.push_back(static_cast<std::uint8_t>(udhl));
      for (int i = 0; i < udhl; ++i) ud.push_back(static_cast<std::uint8_t>(0xA0 + i));
      // The header's size in septets, rounded up, since the text starts on a septet boundary. For
      // udhl 5 the header is 6 octets or 48 bits, h is 7, and 49 - 48 = 1 fill bit follows.
      const int h = (8 * (udhl + 1) + 6) / 7;
      const Bytes packed = PackAfter(7 * h - 8 * (udhl + 1), codes);
      ud.insert(ud.end(), packed.begin(), packed.end());
      udl += h;
    } else {
      ud = PackAfter(0, codes);
    }
    // 0x04 is an SMS-DELIVER with no more messages waiting; 0x40 on top of it announces the
    // user-data header.
    Bytes tpdu = {static_cast<std::uint8_t>(udhl >= 0 ? 0x44 : 0x04)};
    std::uint8_t oa[16];
    const int oaLen = gsm340_gen_oa(oa, sizeof oa, 0x1, 0x1, "00421200987");
    ASSERT_GT(oaLen, 2);
    tpdu.insert(tpdu.end(), oa, oa + oaLen);
    tpdu.push_back(0x00);
    // A data coding scheme of 0 selects the 7-bit default alphabet, which makes the length octet
    // below count septets, header included.
    tpdu.push_back(0x00);
    std::uint8_t scts[7];
    gsm340_gen_scts(scts, when);
    tpdu.insert(tpdu.end(), scts, scts + 7);
    tpdu.push_back(static_cast<std::uint8_t>(udl));
    tpdu.insert(tpdu.end(), ud.begin(), ud.end());
    Bytes msg = {0x11, static_cast<std::uint8_t>(tpdu.size())};
    msg.insert(msg.end(), tpdu.begin(), tpdu.end());

    ASSERT_EQ(smsParseTpdu(kPort, kSlot, msg.data(), msg.size(), 0, 0), 0) << udhl;
    SmsMsgSlot& s = g_smsMsgStore[kSlot];
    EXPECT_STREQ(s.peer, "00421200987");
    EXPECT_STREQ(s.stamp, stamp);
    // The text is compared only after this call, while the peer and the stamp are ready after
    // parsing.
    smsDecodeUdh(kSlot, -1);

    char ref[512];
    gsm_7bit_decode_n_hdr(ref, sizeof ref, ud.data(), static_cast<std::uint8_t>(udl), udhl >= 0);
    EXPECT_EQ(std::string(s.text), std::string(ref)) << udhl;
    EXPECT_EQ(std::string(s.text), text) << udhl;
    EXPECT_EQ(s.textLen, text.size());
  }
  // Unbinds the port, so a later test in the same process does not find it tied to kSlot.
  smsCurMsgId[kPort] = -1;
}

#else

TEST(SmsGsmOracle, NeedsLibosmocore) { GTEST_SKIP() << "libosmocore-dev is not installed"; }

#endif

}  // namespace
