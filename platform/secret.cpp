/*
 * Turns words into salted PBKDF2 text forms and checks words against them. Making a form derives a
 * hash from word, salt and iterations, then prints iterations, salt and hash as fields split by
 * '$'. Checking runs the other way: Parse takes salt and iterations out of the form, Derive
 * repeats the work on the offered word, and the two hashes are compared. The calls share no state;
 * the settings check only chooses which form is used.
 */
#include "platform/secret.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/config_store.h"

namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Characters for n bytes without padding, rounded up: 16 bytes give 66 / 3 = 22, 32 bytes give 130
// / 3 = 43.
std::size_t Base64Len(std::size_t n) { return (n * 4 + 2) / 3; }

void Base64(const unsigned char* p, std::size_t n, char* out) {
  std::size_t o = 0;
  for (std::size_t i = 0; i < n; i += 3) {
    const unsigned v = p[i] << 16 | (i + 1 < n ? p[i + 1] << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
    // A last group of one byte gives two characters, one of two bytes three; the absent bytes
    // count as zero bits, which Unbase64 insists on.
    const std::size_t chars = i + 2 < n ? 4 : i + 1 < n ? 3 : 2;
    for (std::size_t k = 0; k < chars; ++k) out[o++] = kAlphabet[(v >> (18 - 6 * k)) & 63];
  }
  out[o] = '\0';
}

int Value(char c) {
  const char* p = std::strchr(kAlphabet, c);
  // strchr also finds the terminating NUL, so a zero character is ruled out here; it would
  // otherwise pass as value 64.
  return c && p ? static_cast<int>(p - kAlphabet) : -1;
}

// Exactly n bytes from text (no padding, no stray bits): true.
bool Unbase64(std::string_view text, unsigned char* out, std::size_t n) {
  if (text.size() != Base64Len(n)) return false;
  std::size_t o = 0;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = Value(c);
    if (v < 0) return false;
    acc = acc << 6 | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (o < n) out[o++] = static_cast<unsigned char>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  // Left-over bits must be zero, so a byte string has just one spelling: 22 characters carry 132
  // bits, 4 more than 16 bytes need.
  return o == n && acc == 0;
}

struct Form {
  unsigned iterations = 0;
  std::array<unsigned char, kSaltBytes> salt{};
  std::array<unsigned char, kHashBytes> hash{};
};

// A refused text may leave f partly filled, as the salt is decoded before the hash; callers use f
// only after true.
bool Parse(const char* text, Form* f) {
  if (!text) return false;
  std::string_view s(text);
  const std::string_view prefix(SECRET_FORM_PREFIX);
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  const std::size_t d1 = s.find('$');
  // Seven digits are enough for the maximum of 1000000 and keep the sum below from overflowing.
  if (d1 == std::string_view::npos || d1 == 0 || d1 > 7) return false;
  unsigned long it = 0;
  for (char c : s.substr(0, d1)) {
    if (c < '0' || c > '9') return false;
    it = it * 10 + static_cast<unsigned>(c - '0');
  }
  if (it < SECRET_ITERATIONS_MIN || it > SECRET_ITERATIONS_MAX) return false;
  s.remove_prefix(d1 + 1);
  const std::size_t d2 = s.find('$');
  if (d2 == std::string_view::npos) return false;
  if (!Unbase64(s.substr(0, d2), f->salt.data(), kSaltBytes)) return false;
  if (!Unbase64(s.substr(d2 + 1), f->hash.data(), kHashBytes)) return false;
  f->iterations = static_cast<unsigned>(it);
  return true;
}

bool Derive(const char* word, const unsigned char* salt, unsigned iterations, unsigned char* hash) {
  return PKCS5_PBKDF2_HMAC(word, static_cast<int>(std::strlen(word)), salt, static_cast<int>(kSaltBytes),
                           static_cast<int>(iterations), EVP_sha256(), static_cast<int>(kHashBytes), hash) == 1;
}

}  // namespace

int secret_make_salted(const char* word, const unsigned char* salt, char* out, std::size_t size,
                       unsigned iterations) {
  if (!word || !salt || !out || iterations < SECRET_ITERATIONS_MIN || iterations > SECRET_ITERATIONS_MAX) return -1;
  unsigned char hash[kHashBytes];
  if (!Derive(word, salt, iterations, hash)) return -1;
  char salt64[32], hash64[48];
  Base64(salt, kSaltBytes, salt64);
  Base64(hash, kHashBytes, hash64);
  OPENSSL_cleanse(hash, sizeof hash);
  // Measured first, so that an out that is too small is left untouched rather than cut; n leaves
  // out the NUL, hence >= size.
  const int n = std::snprintf(nullptr, 0, "%s%u$%s$%s", SECRET_FORM_PREFIX, iterations, salt64, hash64);
  if (n < 0 || static_cast<std::size_t>(n) >= size) return -1;
  std::snprintf(out, size, "%s%u$%s$%s", SECRET_FORM_PREFIX, iterations, salt64, hash64);
  return n;
}

int secret_make(const char* word, char* out, std::size_t size, unsigned iterations) {
  unsigned char salt[kSaltBytes];
  if (RAND_bytes(salt, sizeof salt) != 1) return -1;
  return secret_make_salted(word, salt, out, size, iterations);
}

int secret_is_form(const char* text) {
  Form f;
  return Parse(text, &f) ? 1 : 0;
}

int secret_check(const char* word, const char* form) {
  Form f;
  if (!word || !Parse(form, &f)) return 0;
  unsigned char hash[kHashBytes];
  if (!Derive(word, f.salt.data(), f.iterations, hash)) return 0;
  const bool same = CRYPTO_memcmp(hash, f.hash.data(), kHashBytes) == 0;
  OPENSSL_cleanse(hash, sizeof hash);
  return same ? 1 : 0;
}

int secret_check_setting(const char* key, const char* default_form, const char* word) {
  char stored[SECRET_FORM_SIZE + 1] = {};
  // A stored form decides alone: a word that fails it is not tried against the default.
  if (key && ConfigGetParam(key, stored, sizeof stored) == CONFIG_OK && secret_is_form(stored))
    return secret_check(word, stored);
  return secret_check(word, default_form);
}
