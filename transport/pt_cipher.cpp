/*
 * Runs CBC over the caller's buffer with OpenSSL's DES routines. Single DES uses the library's own
 * CBC call, while triple DES chains the blocks by hand around a one-block call. The chaining value
 * is a local copy, so a message split over several calls needs the last ciphertext block passed as
 * the next IV.
 */
#include "transport/pt_cipher.h"

#include <cstring>

// OpenSSL 3 marks the DES API deprecated; these wrappers are its one user.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/des.h>

namespace {

void Schedule(const std::uint8_t* key, DES_key_schedule* ks) {
  DES_cblock k;
  std::memcpy(k, key, sizeof k);
  // Gives the schedule defined contents even if DES_set_key() were to refuse the key without
  // writing it.
  std::memset(ks, 0, sizeof *ks);
  DES_set_key(&k, ks);  // a parity or weak-key refusal is ignored
}

void Xor8(std::uint8_t* dst, const std::uint8_t* src) {
  for (int i = 0; i < 8; ++i) dst[i] ^= src[i];
}

void Des3Cbc(std::uint8_t* data, std::uint16_t blocks, const std::uint8_t* iv, const std::uint8_t* key, int enc) {
  DES_key_schedule k1, k2, k3;
  Schedule(key, &k1);
  Schedule(key + 8, &k2);
  Schedule(key + 16, &k3);
  std::uint8_t chain[8];
  std::memcpy(chain, iv, 8);
  for (unsigned b = 0; b < blocks; ++b) {
    std::uint8_t* blk = data + 8 * b;
    DES_cblock io;
    if (enc) {
      // CBC mixes in the previous ciphertext block, or the IV for the first, before encrypting.
      Xor8(blk, chain);
      std::memcpy(io, blk, 8);
      DES_ecb3_encrypt(&io, &io, &k1, &k2, &k3, DES_ENCRYPT);
      std::memcpy(blk, io, 8);
      std::memcpy(chain, blk, 8);
    } else {
      // Decrypting in place overwrites the ciphertext that the next block must be mixed with, so
      // it is saved first.
      std::uint8_t kept[8];
      std::memcpy(kept, blk, 8);
      std::memcpy(io, blk, 8);
      DES_ecb3_encrypt(&io, &io, &k1, &k2, &k3, DES_DECRYPT);
      std::memcpy(blk, io, 8);
      Xor8(blk, chain);
      std::memcpy(chain, kept, 8);
    }
  }
}

void DesCbc(std::uint8_t* data, std::uint16_t blocks, const std::uint8_t* iv, const std::uint8_t* key, int enc) {
  if (blocks == 0) return;
  DES_key_schedule ks;
  Schedule(key, &ks);
  DES_cblock ivec;
  // The library takes a non-const IV, so it gets a copy.
  std::memcpy(ivec, iv, sizeof ivec);
  // The library counts bytes: 3 blocks are 24.
  DES_cbc_encrypt(data, data, static_cast<long>(blocks) * 8, &ks, &ivec, enc);
}

}  // namespace

#pragma GCC diagnostic pop

int ptDes3CbcEncrypt(std::uint8_t* data, std::uint16_t blocks, const std::uint8_t* iv, const std::uint8_t* key) {
  Des3Cbc(data, blocks, iv, key, 1);
  return 0;
}

int ptDes3CbcDecrypt(std::uint8_t* data, std::uint16_t blocks, const std::uint8_t* iv, const std::uint8_t* key) {
  Des3Cbc(data, blocks, iv, key, 0);
  return 0;
}

int ptDesCbcEncrypt(std::uint8_t* data, std::uint16_t blocks, const std::uint8_t* iv, const std::uint8_t* key) {
  DesCbc(data, blocks, iv, key, DES_ENCRYPT);
  return 0;
}

int ptDesCbcDecrypt(std::uint8_t* data, std::uint16_t blocks, const std::uint8_t* iv, const std::uint8_t* key) {
  DesCbc(data, blocks, iv, key, DES_DECRYPT);
  return 0;
}
