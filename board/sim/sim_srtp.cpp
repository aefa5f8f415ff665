/*
 * Implements SRTP protection and a one-shot CBC request on OpenSSL. SrtpDerive turns a master key
 * and salt into session keys, which an SrtpStream then holds for one SSRC. Protect and Unprotect
 * join the rollover counter and the sequence number into a packet index, which picks the key
 * stream, while the counter also goes into the tag. Both change the stream's state without a lock,
 * so calls on one stream must be serialised, and sender and receiver need separate objects.
 * SimCrypt shares none of this state.
 */
#include "board/sim/sim_srtp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace board::sim {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t Be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The packet IV: salt * 2^16 xor SSRC * 2^64 xor index * 2^16.
std::array<std::uint8_t, 16> PacketIv(const SrtpSessionKeys& k, std::uint32_t ssrc, std::uint64_t index) {
  // The salt fills bytes 0 to 13, and bytes 14 and 15 stay zero as the block counter, so
  // successive blocks of one packet count up there without touching the SSRC (bytes 4 to 7) or the
  // index (bytes 8 to 13).
  std::array<std::uint8_t, 16> iv{};
  std::memcpy(iv.data(), k.salt.data(), 14);
  for (int i = 0; i < 4; ++i) iv[4 + i] ^= static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
  for (int i = 0; i < 6; ++i) iv[8 + i] ^= static_cast<std::uint8_t>(index >> (40 - 8 * i));
  return iv;
}

// HMAC-SHA1 over the packet followed by the big-endian rollover counter, cut from 20 bytes to 10.
// The counter is not sent, so a receiver that assumes another value gets a different tag.
std::array<std::uint8_t, 10> Tag(const SrtpSessionKeys& k, std::span<const std::uint8_t> auth, std::uint32_t roc) {
  std::uint8_t md[20];
  unsigned len = 0;
  std::vector<std::uint8_t> m(auth.begin(), auth.end());
  for (int i = 0; i < 4; ++i) m.push_back(static_cast<std::uint8_t>(roc >> (24 - 8 * i)));
  HMAC(EVP_sha1(), k.auth.data(), static_cast<int>(k.auth.size()), m.data(), m.size(), md, &len);
  std::array<std::uint8_t, 10> t{};
  std::memcpy(t.data(), md, 10);
  return t;
}

// XOR undoes itself, so the same call enciphers in Protect and deciphers in Unprotect.
void XorStream(const SrtpSessionKeys& k, std::uint32_t ssrc, std::uint64_t index, std::uint8_t* p, std::size_t n) {
  const auto iv = PacketIv(k, ssrc, index);
  const auto ks = SrtpKeyStream(k.enc, iv, n);
  for (std::size_t i = 0; i < n; ++i) p[i] ^= ks[i];
}

}  // namespace

std::vector<std::uint8_t> SrtpKeyStream(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 16> iv,
                                        std::size_t n) {
  // Enciphering zeros in counter mode yields the key stream itself.
  std::vector<std::uint8_t> zero(n, 0), out(n + 16, 0);
  Ctx c(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_128_ctr(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_EncryptUpdate(c.get(), out.data(), &len, zero.data(), static_cast<int>(n)) != 1)
    return std::vector<std::uint8_t>(n, 0);
  out.resize(n);
  return out;
}

SrtpSessionKeys SrtpDerive(std::span<const std::uint8_t, 16> master_key, std::span<const std::uint8_t, 14> master_salt) {
  // The label changes the starting counter, so one master key gives separate streams for the three
  // session keys.
  auto derive = [&](std::uint8_t label, std::size_t n) {
    std::array<std::uint8_t, 16> iv{};
    std::memcpy(iv.data(), master_salt.data(), 14);
    iv[7] ^= label;  // key_id = label || 0 (rate 0), aligned to the salt's right
    return SrtpKeyStream(master_key, iv, n);
  };
  SrtpSessionKeys k;
  const auto e = derive(0, 16), a = derive(1, 20), s = derive(2, 14);
  std::memcpy(k.enc.data(), e.data(), 16);
  std::memcpy(k.auth.data(), a.data(), 20);
  std::memcpy(k.salt.data(), s.data(), 14);
  return k;
}

std::size_t RtpHeaderLength(std::span<const std::uint8_t> pkt) {
  if (pkt.size() < 12 || (pkt[0] >> 6) != 2) return 0;
  // The low four bits count 4-byte CSRCs: a first byte of 0x82 gives 12 + 8 = 20.
  std::size_t h = 12 + 4u * (pkt[0] & 0x0F);
  if (pkt[0] & 0x10) {
    // The extension's own 4-byte header must be present before its length, counted in 32-bit
    // words, is read from it.
    if (pkt.size() < h + 4) return 0;
    h += 4 + 4u * Be16(&pkt[h + 2]);
  }
  return h <= pkt.size() ? h : 0;
}

bool SrtpStream::Protect(std::vector<std::uint8_t>& pkt) {
  const std::size_t h = RtpHeaderLength(pkt);
  if (h == 0) return false;
  const std::uint16_t seq = Be16(&pkt[2]);
  // A fall of more than 0x8000 is a wrap: 65535 to 0 raises the counter, 10 to 9 does not.
  if (have_ && seq < s_l_ && s_l_ - seq > 0x8000) ++roc_;
  s_l_ = seq;
  have_ = true;
  const std::uint64_t index = std::uint64_t{roc_} << 16 | seq;
  XorStream(k_, Be32(&pkt[8]), index, pkt.data() + h, pkt.size() - h);
  // The tag is made after enciphering, so it covers the clear header and the ciphertext.
  const auto t = Tag(k_, pkt, roc_);
  pkt.insert(pkt.end(), t.begin(), t.end());
  return true;
}

bool SrtpStream::Unprotect(std::vector<std::uint8_t>& pkt) {
  if (pkt.size() < 10) return false;
  const std::span<const std::uint8_t> body(pkt.data(), pkt.size() - 10);
  const std::size_t h = RtpHeaderLength(body);
  if (h == 0) return false;
  const std::uint16_t seq = Be16(&pkt[2]);
  // v is the estimate of the sender's counter. With s_l_ 65535, sequence 0 belongs to roc_ + 1;
  // with s_l_ 1, sequence 65535 belongs to roc_ - 1. It stays local until the tag proves it.
  std::uint32_t v = roc_;
  if (have_) {
    if (s_l_ < 0x8000) {
      if (seq > s_l_ && seq - s_l_ > 0x8000) v = roc_ - 1;
    } else if (s_l_ - 0x8000 > seq) {
      v = roc_ + 1;
    }
  }
  const std::uint64_t index = std::uint64_t{v} << 16 | seq;
  if (have_ && index <= replay_top_) {
    const std::uint64_t back = replay_top_ - index;
    // With 100 as the highest index, 37 is 63 back and is looked up in the mask, while 36 is 64
    // back and is refused as too old.
    if (back >= 64 || (replay_mask_ >> back & 1)) return false;
  }
  const auto t = Tag(k_, body, v);
  if (std::memcmp(t.data(), pkt.data() + body.size(), 10) != 0) return false;
  pkt.resize(body.size());
  XorStream(k_, Be32(&pkt[8]), index, pkt.data() + h, pkt.size() - h);
  if (!have_ || index > replay_top_) {
    // A first packet takes the shift of 64, which starts the mask at 1. The test for 64 also
    // avoids an undefined shift of a 64-bit value.
    const std::uint64_t shift = have_ ? index - replay_top_ : 64;
    replay_mask_ = shift >= 64 ? 1 : (replay_mask_ << shift | 1);
    replay_top_ = index;
    roc_ = v;
    s_l_ = seq;
  } else {
    // A late packet marks its own bit and leaves roc_ and s_l_ alone, so later estimates still
    // start from the highest index.
    replay_mask_ |= std::uint64_t{1} << (replay_top_ - index);
  }
  have_ = true;
  return true;
}

int SimCrypt(std::uint32_t op, std::uint32_t selector, std::span<const std::uint8_t> key,
             std::span<const std::uint8_t, 8> iv, std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  // Single DES lives in OpenSSL's legacy provider; the default one stays.
  struct Providers {
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    // Loading a provider explicitly stops OpenSSL from loading the default one by itself, and AES
    // and triple DES need it.
    OSSL_PROVIDER* dflt = OSSL_PROVIDER_load(nullptr, "default");
    ~Providers() {
      if (legacy) OSSL_PROVIDER_unload(legacy);
      if (dflt) OSSL_PROVIDER_unload(dflt);
    }
  };
  static const Providers providers;
  const char* name = nullptr;
  std::size_t block = 8;
  if (selector == 0x8002 && key.size() == 8) name = "DES-CBC";
  else if (selector == 0x10002 && key.size() == 24) name = "DES-EDE3-CBC";
  else if (selector == 0x100002 && key.size() == 16) name = "AES-128-CBC";
  else if (selector == 0x100002 && key.size() == 24) name = "AES-192-CBC";
  else if (selector == 0x100002 && key.size() == 32) name = "AES-256-CBC";
  if (name == nullptr || (op != 0x11 && op != 0x12)) return EINVAL;
  if (selector == 0x100002) block = 16;
  if (in.size() % block != 0 || out.size() < in.size()) return EINVAL;
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (cipher == nullptr) return ENOSYS;
  std::uint8_t ivb[16] = {};
  std::memcpy(ivb, iv.data(), 8);
  Ctx c(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  // The result is built here, so out stays unchanged when a step fails.
  std::vector<std::uint8_t> buf(in.size() + 32);
  const bool ok = c && EVP_CipherInit_ex(c.get(), cipher, nullptr, key.data(), ivb, op == 0x11 ? 1 : 0) == 1 &&
                  EVP_CIPHER_CTX_set_padding(c.get(), 0) == 1 &&
                  EVP_CipherUpdate(c.get(), buf.data(), &len, in.data(), static_cast<int>(in.size())) == 1 &&
                  EVP_CipherFinal_ex(c.get(), buf.data() + len, &fin) == 1;
  EVP_CIPHER_free(cipher);
  if (!ok) return EIO;
  std::memcpy(out.data(), buf.data(), in.size());
  return 0;
}

}  // namespace board::sim
