// The simulated relay's ciphers: the RFC 3711 key derivation and key
// stream against the RFC's own vectors, SRTP packets through a sender and a
// receiver, and the CRYPT request against OpenSSL's command-line results.
#include "board/sim/sim_srtp.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace board::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes two hex digits per byte; the i + 1 bound drops an odd last digit.
Bytes H(const std::string& hex) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return b;
}
// Turns a fixed array into Bytes, so that a session key can be compared with what H returns.
template <std::size_t N>
Bytes B(const std::array<std::uint8_t, N>& a) {
  return {a.begin(), a.end()};
}

// RFC 3711 B.3: master key and salt, and the session keys they give.
TEST(SimSrtp, KeyDerivationOfRfc3711B3) {
  const Bytes key = H("E1F97A0D3E018BE0D64FA32C06DE4139"), salt = H("0EC675AD498AFEEBB6960B3AABE6");
  // A vector has no compile-time length, so the fixed-size spans are built from pointer and count;
  // the hex strings must supply those 16 and 14 bytes.
  const SrtpSessionKeys k = SrtpDerive(std::span<const std::uint8_t, 16>(key.data(), 16),
                                       std::span<const std::uint8_t, 14>(salt.data(), 14));
  // The three comparisons cover the three labels, so a label put in the wrong IV byte would show
  // here.
  EXPECT_EQ(B(k.enc), H("C61E7A93744F39EE10734AFE3FF7A087"));
  EXPECT_EQ(B(k.salt), H("30CBBC08863D8C85D49DB34A9AE1"));
  EXPECT_EQ(B(k.auth), H("CEBE321F6FF7716B6FD4AB49AF256A156D38BAA4"));
}

// RFC 3711 B.2: the AES-CM key stream, counter blocks 0 and 2.
TEST(SimSrtp, KeyStreamOfRfc3711B2) {
  const Bytes key = H("2B7E151628AED2A6ABF7158809CF4F3C"), iv = H("F0F1F2F3F4F5F6F7F8F9FAFBFCFD0000");
  const Bytes ks = SrtpKeyStream(std::span<const std::uint8_t, 16>(key.data(), 16),
                                 std::span<const std::uint8_t, 16>(iv.data(), 16), 3 * 16);
  EXPECT_EQ(Bytes(ks.begin(), ks.begin() + 16), H("E03EAD0935C95E80E166B16DD92B4EB4"));
  // Bytes 32 to 47 are the third block, made with counter 2, which shows that the counter advances
  // from the IV.
  EXPECT_EQ(Bytes(ks.begin() + 32, ks.end()), H("41E95B3BB0A2E8DD477901E4FCA894C0"));
}

// Builds the smallest header: 0x80 is version 2 without CSRCs or extension, so the payload starts
// at byte 12. The sequence number is in bytes 2 and 3, the SSRC in bytes 8 to 11, and the
// timestamp stays zero.
Bytes Rtp(std::uint16_t seq, std::uint32_t ssrc, const Bytes& payload) {
  Bytes p = {0x80, 0x00, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(ssrc >> (24 - 8 * i)));
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

TEST(SimSrtp, SenderToReceiverAcrossTheRollover) {
  const Bytes key = H("E1F97A0D3E018BE0D64FA32C06DE4139"), salt = H("0EC675AD498AFEEBB6960B3AABE6");
  const SrtpSessionKeys k = SrtpDerive(std::span<const std::uint8_t, 16>(key.data(), 16),
                                       std::span<const std::uint8_t, 14>(salt.data(), 14));
  SrtpStream tx(k), rx(k);
  const Bytes payload = H("00112233445566778899");
  // Three packets before the wrap and two after it. At 0 the sender sees a fall of 65535 and
  // raises its counter, and the receiver must reach the same value from the sequence number alone.
  for (std::uint16_t seq : {65533, 65534, 65535, 0, 1}) {
    SCOPED_TRACE(seq);
    Bytes p = Rtp(seq, 0x12345678, payload);
    ASSERT_TRUE(tx.Protect(p));
    EXPECT_EQ(p.size(), 12 + payload.size() + 10) << "the 80-bit tag";
    // The 10 payload bytes occupy offsets 12 to 21; the tag begins at 22.
    EXPECT_NE(Bytes(p.begin() + 12, p.begin() + 22), payload) << "the payload is enciphered";
    // Unprotect works in place, so the receiver gets a copy and p remains as sent for the replay
    // below.
    Bytes q = p;
    ASSERT_TRUE(rx.Unprotect(q));
    EXPECT_EQ(q, Rtp(seq, 0x12345678, payload));
    // The index equals the highest one seen, so bit 0 of the mask is already set and the packet is
    // refused before its tag is computed.
    EXPECT_FALSE(rx.Unprotect(p)) << "a replay is refused";
  }
  EXPECT_EQ(tx.roc(), 1u);
  EXPECT_EQ(rx.roc(), 1u);

  // Sequence 2 has not reached rx yet, so the refusal of the changed copy comes from the tag and
  // not from the replay check.
  Bytes p = Rtp(2, 0x12345678, payload);
  tx.Protect(p);
  Bytes bad = p;
  // Offset 15 is the fourth payload byte, which the tag covers.
  bad[15] ^= 1;
  EXPECT_FALSE(rx.Unprotect(bad)) << "a changed byte fails the tag";
  EXPECT_EQ(bad.size(), p.size()) << "and the packet is left as it came";
  Bytes other_key = p;
  SrtpStream stranger(SrtpDerive(std::span<const std::uint8_t, 16>(salt.data(), 16),
                                 std::span<const std::uint8_t, 14>(key.data(), 14)));
  EXPECT_FALSE(stranger.Unprotect(other_key));
  // Four bytes cannot even hold the 10-byte tag, so Unprotect stops at its first check.
  Bytes short_one = {0x80, 0, 0, 1};
  EXPECT_FALSE(rx.Unprotect(short_one));
}

TEST(SimSrtp, CryptRequestMatchesOpenSslCbc) {
  // 24 bytes long, as the triple DES selector requires.
  const Bytes ipsec = Bytes{'Q', 'Z', '-', 'H', 'O', 'L', 'M', 'B', 'R', 'A', 'N', '-',
                            'V', 'E', 'X', 'I', 'T', 'O', 'P', '-', 'W', 'A', 'D', '7'};
  struct Case {
    const char* name;
    std::uint32_t selector;
    Bytes key, iv, plain, cipher;
  } cases[] = {
      // openssl enc -des-ede3-cbc -nopad -K <key> -iv <its first 8 bytes>
      {"triple DES", 0x10002, ipsec, Bytes(ipsec.begin(), ipsec.begin() + 8),
       Bytes{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f',
             'F', 'E', 'D', 'C', 'B', 'A', '9', '8', '7', '6', '5', '4', '3', '2', '1', '0'},
       H("79fa012a4ae14e176acb26fe2d45732fdcc203c16b39ff4655b08bd558d2d8a8")},
      // openssl enc -des-cbc -nopad -provider legacy
      {"DES", 0x8002, H("0123456789abcdef"), H("1122334455667788"),
       Bytes{'0', '1', '2', '3', '4', '5', '6', '7', 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'},
       H("cd87abda6098c219f464d83294bd49ed")},
      // AES: the 8-byte IV, then 8 zero bytes.
      {"AES-128", 0x100002, H("000102030405060708090a0b0c0d0e0f"), H("1122334455667788"),
       Bytes{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'},
       H("cfe7802ccd54a2c4a7c6f4b41e2fccf5")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out(c.plain.size());
    ASSERT_EQ(SimCrypt(0x11, c.selector, c.key, std::span<const std::uint8_t, 8>(c.iv.data(), 8), c.plain, out), 0);
    EXPECT_EQ(out, c.cipher);
    Bytes back(c.cipher.size());
    // Decrypts the expected ciphertext rather than out, so this direction is checked independently
    // of the encryption above.
    ASSERT_EQ(SimCrypt(0x12, c.selector, c.key, std::span<const std::uint8_t, 8>(c.iv.data(), 8), c.cipher, back), 0);
    EXPECT_EQ(back, c.plain);
  }
  // Larger than the inputs below, so a short output buffer cannot be the cause of EINVAL.
  Bytes out(32);
  const Bytes iv = H("0000000000000000");
  const auto iv8 = std::span<const std::uint8_t, 8>(iv.data(), 8);
  // 20 bytes leave 4 over after two 8-byte blocks.
  EXPECT_EQ(SimCrypt(0x12, 0x10002, ipsec, iv8, Bytes(20), out), EINVAL) << "no padding: whole blocks only";
  EXPECT_EQ(SimCrypt(0x12, 0x10002, Bytes(16), iv8, Bytes(16), out), EINVAL) << "the selector's key length";
  // Key and length are valid here, which leaves the op as the one cause.
  EXPECT_EQ(SimCrypt(0x13, 0x10002, ipsec, iv8, Bytes(16), out), EINVAL);
}

}  // namespace
}  // namespace board::sim
