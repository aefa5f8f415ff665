// The simulated relay driver's ciphers, on libcrypto: SRTP as
// AES-CM-128 with HMAC-SHA1-80 and the RFC 3711 key derivation (key
// derivation rate 0), and the CRYPT request's block ciphers in CBC without
// padding. The driver's policy words are read as that one profile.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace board::sim {

struct SrtpSessionKeys {
  std::array<std::uint8_t, 16> enc{};
  std::array<std::uint8_t, 14> salt{};
  std::array<std::uint8_t, 20> auth{};
};

// The session keys of the RTP labels 0 (cipher), 1 (auth) and 2 (salt).
SrtpSessionKeys SrtpDerive(std::span<const std::uint8_t, 16> master_key,
                           std::span<const std::uint8_t, 14> master_salt);
// n bytes of the AES-CM key stream of key and IV (the counter starts at IV).
std::vector<std::uint8_t> SrtpKeyStream(std::span<const std::uint8_t, 16> key,
                                        std::span<const std::uint8_t, 16> iv, std::size_t n);

// One SSRC's sending or receiving state: the rollover counter and the
// highest sequence number seen.
class SrtpStream {
 public:
  explicit SrtpStream(const SrtpSessionKeys& k) : k_(k) {}
  // RTP into SRTP in place (the tag appended): false for a packet too short
  // to be RTP.
  bool Protect(std::vector<std::uint8_t>& pkt);
  // SRTP into RTP in place: false (pkt untouched) when it is too short, the
  // tag does not match, or the packet index was seen already.
  bool Unprotect(std::vector<std::uint8_t>& pkt);
  std::uint32_t roc() const { return roc_; }

 private:
  SrtpSessionKeys k_;
  std::uint32_t roc_ = 0;
  std::uint16_t s_l_ = 0;
  bool have_ = false;
  std::uint64_t replay_top_ = 0;
  std::uint64_t replay_mask_ = 0;  // bit i: index replay_top_ - i seen
};

// The RTP header length (fixed part, CSRCs, extension) of pkt; 0 when pkt
// is no RTP packet.
std::size_t RtpHeaderLength(std::span<const std::uint8_t> pkt);

// The CRYPT request: op 0x12 decrypts, 0x11 encrypts; selector 0x8002 DES
// (8-byte key), 0x10002 triple DES (24), 0x100002 AES with a 16-, 24- or
// 32-byte key and the 8-byte IV followed by 8 zero bytes. CBC, no
// padding: the length must be whole blocks. 0, or an errno.
int SimCrypt(std::uint32_t op, std::uint32_t selector, std::span<const std::uint8_t> key,
             std::span<const std::uint8_t, 8> iv, std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

}  // namespace board::sim
