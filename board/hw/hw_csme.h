// The kernel's CSME service on the board: its socket address, its
// registration option and its command records, encoded for the 32-bit ARM
// kernel field by field.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "board/board.h"

namespace board::hw {

using CsmeAddrBytes = std::array<std::uint8_t, kCsmeAddressSize>;
inline constexpr std::size_t kCsmeRegistrationSize = 16;
using CsmeRegistrationBytes = std::array<std::uint8_t, kCsmeRegistrationSize>;

CsmeAddrBytes EncodeCsmeAddr(const CsmeSockAddr& a);
CsmeSockAddr DecodeCsmeAddr(std::span<const std::uint8_t, kCsmeAddressSize> b);
CsmeRegistrationBytes EncodeCsmeRegistration(const CsmeRegistration& r);
// Writes the record into a kCsmeRecordSize buffer (zero beyond its words).
void EncodeCsmeRecord(const CsmeRecord& r, std::span<std::uint8_t, kCsmeRecordSize> out);
// Reads one record of avail bytes; the word count is cut to the words
// present in avail and to kCsmeMaxWords.
void DecodeCsmeRecord(std::span<const std::uint8_t> avail, CsmeRecord* r);

// The service's socket (family 27, raw, protocol 0x889B).
std::unique_ptr<CsmeService> OpenHwCsme();

}  // namespace board::hw
