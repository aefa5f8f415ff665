// DES and triple-DES (EDE3) in CBC mode, in place over whole 8-byte blocks.
// The caller's IV is never changed. Key schedules are built for every call;
// parity and weak-key refusals are ignored. Nothing in the gateway uses
// these for its packets: those are protected by the checksum and the
// authentication code only.
#pragma once

#include <cstdint>

// data: blocks * 8 bytes; iv: 8 bytes; key: 24 bytes (K1|K2|K3) for triple
// DES, 8 for DES. Always 0.
int ptDes3CbcEncrypt(std::uint8_t* data, std::uint16_t blocks, const std::uint8_t* iv, const std::uint8_t* key);
int ptDes3CbcDecrypt(std::uint8_t* data, std::uint16_t blocks, const std::uint8_t* iv, const std::uint8_t* key);
int ptDesCbcEncrypt(std::uint8_t* data, std::uint16_t blocks, const std::uint8_t* iv, const std::uint8_t* key);
int ptDesCbcDecrypt(std::uint8_t* data, std::uint16_t blocks, const std::uint8_t* iv, const std::uint8_t* key);
