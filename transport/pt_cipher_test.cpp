/*
 * Checks the ciphers against published answers, against each other where triple DES must equal
 * single DES, and against the openssl command. Cases carry their encrypt and decrypt functions as
 * pointers, so one loop body serves both ciphers. Random inputs come from fixed seeds, so a
 * failure repeats with the same bytes.
 */
#include "transport/pt_cipher.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads two digits per byte, so "0aff" gives 0A FF; an odd last digit is dropped.
Bytes Hex(const std::string& s) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

// Leaves out the terminating NUL, which would break the whole-block length: the FIPS 81 text is
// exactly 24 bytes, three blocks.
Bytes Text(const char* s) { return Bytes(s, s + std::char_traits<char>::length(s)); }

std::string ToHex(const Bytes& b) {
  std::string s;
  // Two digits and the NUL that snprintf() adds.
  char buf[3];
  for (auto c : b) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    s += buf;
  }
  return s;
}

using Fn = int (*)(std::uint8_t*, std::uint16_t, const std::uint8_t*, const std::uint8_t*);

// plain must be a multiple of 8 bytes, because the test passes its size divided by 8 as the block
// count.
struct Vector {
  const char* name;
  Fn enc;
  Fn dec;
  Bytes key, iv, plain, cipher;
};

// Published answers: the CBC example of FIPS 81, the DES known-answer test
// of NIST SP 800-17 (a one-block CBC with IV 0 is ECB), and the TDEA example
// of NIST SP 800-67, block by block with IV 0.
std::vector<Vector> Published() {
  const Bytes zero_iv(8, 0);
  // Three different keys, so these vectors also catch K1, K2 and K3 being used in the wrong order,
  // which the equal-key vector cannot.
  const Bytes tdea_key = Hex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
  return {
      {"fips81 cbc", ptDesCbcEncrypt, ptDesCbcDecrypt, Hex("0123456789abcdef"), Hex("1234567890abcdef"),
       Text("Now is the time for all "), Hex("e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6")},
      {"sp800-17 kat", ptDesCbcEncrypt, ptDesCbcDecrypt, Hex("0101010101010101"), zero_iv, Hex("8000000000000000"),
       Hex("95F8A5E5DD31D900")},
      {"sp800-17 kat, 3des equal keys", ptDes3CbcEncrypt, ptDes3CbcDecrypt,
       Hex("010101010101010101010101010101010101010101010101"), zero_iv, Hex("8000000000000000"),
       Hex("95F8A5E5DD31D900")},
      {"sp800-67 block 1", ptDes3CbcEncrypt, ptDes3CbcDecrypt, tdea_key, zero_iv, Text("The qufc"),
       Hex("A826FD8CE53B855F")},
      {"sp800-67 block 2", ptDes3CbcEncrypt, ptDes3CbcDecrypt, tdea_key, zero_iv, Text("k brown "),
       Hex("CCE21C8112256FE6")},
      {"sp800-67 block 3", ptDes3CbcEncrypt, ptDes3CbcDecrypt, tdea_key, zero_iv, Text("fox jump"),
       Hex("68D5C05DD9B6B900")},
  };
}

TEST(Cipher, PublishedVectorsBothWaysAndIvUntouched) {
  for (const auto& v : Published()) {
    SCOPED_TRACE(v.name);
    // Working copies: the functions write in place, and the vector's own bytes are needed for the
    // comparisons.
    Bytes data = v.plain;
    Bytes iv = v.iv;
    const auto blocks = static_cast<std::uint16_t>(data.size() / 8);
    EXPECT_EQ(v.enc(data.data(), blocks, iv.data(), v.key.data()), 0);
    EXPECT_EQ(ToHex(data), ToHex(v.cipher));
    EXPECT_EQ(iv, v.iv);
    // Decrypts the buffer just encrypted, so this step tests the way back from the function's own
    // output.
    EXPECT_EQ(v.dec(data.data(), blocks, iv.data(), v.key.data()), 0);
    EXPECT_EQ(data, v.plain);
    EXPECT_EQ(iv, v.iv);
  }
}

// With K1 = K2 = K3 the middle decryption cancels the first encryption, leaving one DES
// encryption. The 37 blocks also compare the hand-written chaining with the library's.
TEST(Cipher, TripleWithEqualKeysIsSingleDesOverManyBlocks) {
  std::mt19937 rng(7);
  Bytes key(8), iv(8), data(8 * 37);
  for (auto& b : key) b = static_cast<std::uint8_t>(rng());
  for (auto& b : iv) b = static_cast<std::uint8_t>(rng());
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  Bytes key3;
  for (int i = 0; i < 3; ++i) key3.insert(key3.end(), key.begin(), key.end());
  Bytes a = data, b = data;
  ptDesCbcEncrypt(a.data(), 37, iv.data(), key.data());
  ptDes3CbcEncrypt(b.data(), 37, iv.data(), key3.data());
  EXPECT_EQ(a, b);
  // Without this, two functions that left the data alone would pass.
  EXPECT_NE(a, data);
}

TEST(Cipher, ZeroBlocksLeaveTheBufferAlone) {
  // The buffer has room for two blocks, so a function that processed a block despite the zero
  // count would show up here.
  Bytes data(16, 0x5A);
  // 24 bytes serve both ciphers; single DES reads the first 8.
  const Bytes key(24, 0x13), iv(8, 0x77);
  for (Fn f : {ptDes3CbcEncrypt, ptDes3CbcDecrypt, ptDesCbcEncrypt, ptDesCbcDecrypt}) {
    EXPECT_EQ(f(data.data(), 0, iv.data(), key.data()), 0);
    EXPECT_EQ(data, Bytes(16, 0x5A));
  }
}

// The openssl command line, run on files; empty when it is not there or
// fails (the legacy provider may be missing).
Bytes OpensslEnc(const std::string& cipher_args, const Bytes& key, const Bytes& iv, const Bytes& in, bool decrypt) {
  char dir[] = "/tmp/tkrb-des-XXXXXX";
  if (!mkdtemp(dir)) return {};
  const std::string fin = std::string(dir) + "/in", fout = std::string(dir) + "/out";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // command reads it.
  std::ofstream(fin, std::ios::binary)
      .write(reinterpret_cast<const char*>(in.data()), static_cast<std::streamsize>(in.size()));
  // Without -nopad, openssl would add a padding block when encrypting, and 8 bytes would come back
  // as 16. -K and -iv take hex text.
  const std::string cmd = "openssl enc " + cipher_args + (decrypt ? " -d" : "") + " -nopad -K " + ToHex(key) + " -iv " +
                          ToHex(iv) + " -in " + fin + " -out " + fout + " 2>/dev/null";
  const int rc = std::system(cmd.c_str());
  Bytes out;
  // On failure out stays empty, which the caller notices by its size.
  if (rc == 0) {
    std::ifstream f(fout, std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(f), {});
  }
  // The files go first, since rmdir() removes only an empty directory.
  std::remove(fin.c_str());
  std::remove(fout.c_str());
  rmdir(dir);
  return out;
}

TEST(Cipher, AgreesWithTheOpensslCommand) {
  if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
  struct Case {
    const char* args;
    std::size_t key_len;
    Fn enc;
    Fn dec;
  };
  // OpenSSL 3 keeps single DES in the legacy provider. The default one is named too, because
  // loading a provider explicitly stops it from being loaded by itself.
  const Case cases[] = {
      {"-des-ede3-cbc", 24, ptDes3CbcEncrypt, ptDes3CbcDecrypt},
      {"-des-cbc -provider legacy -provider default", 8, ptDesCbcEncrypt, ptDesCbcDecrypt},
  };
  std::mt19937 rng(2024);
  for (const auto& c : cases) {
    // One block depends on the IV alone; 2 and 64 also exercise the chaining from block to block.
    for (std::size_t blocks : {1u, 2u, 64u}) {
      SCOPED_TRACE(std::string(c.args) + " blocks " + std::to_string(blocks));
      Bytes key(c.key_len), iv(8), plain(8 * blocks);
      for (auto& b : key) b = static_cast<std::uint8_t>(rng());
      for (auto& b : iv) b = static_cast<std::uint8_t>(rng());
      for (auto& b : plain) b = static_cast<std::uint8_t>(rng());
      const Bytes want = OpensslEnc(c.args, key, iv, plain, false);
      // Stops the test here, as an empty answer from the command would make the comparisons below
      // meaningless.
      ASSERT_EQ(want.size(), plain.size()) << "openssl enc " << c.args << " failed";
      Bytes data = plain;
      c.enc(data.data(), static_cast<std::uint16_t>(blocks), iv.data(), key.data());
      EXPECT_EQ(ToHex(data), ToHex(want));
      // The other direction: the command must recover the plain text from this code's ciphertext.
      EXPECT_EQ(OpensslEnc(c.args, key, iv, data, true), plain);
      c.dec(data.data(), static_cast<std::uint16_t>(blocks), iv.data(), key.data());
      EXPECT_EQ(data, plain);
    }
  }
}

}  // namespace
