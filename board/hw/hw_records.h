// The records of the board's driver requests, byte for byte as the 32-bit
// ARM kernel reads and writes them. Pure functions, so that the layouts can
// be pinned on any machine; hw_board.cpp hands the bytes to the kernel.
//
// Fields are little-endian (the board's byte order) unless a record says
// otherwise; buffer addresses are 32-bit words, as pointers are on the
// board.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <termios.h>

#include "board/board.h"

namespace board::hw {

// /dev/bootenv records.
inline constexpr std::size_t kLocalNetInfoSize = 12;
inline constexpr std::size_t kMacRecordSize = 8;
inline constexpr std::size_t kAddressWordSize = 4;
inline constexpr std::size_t kBootEnvVarSize = 516;
inline constexpr std::size_t kFlashSectorQuerySize = 8;
inline constexpr std::size_t kFlashRequestSize = 12;

using LocalNetInfoRecord = std::array<std::uint8_t, kLocalNetInfoSize>;
using MacRecord = std::array<std::uint8_t, kMacRecordSize>;
using WordRecord = std::array<std::uint8_t, kAddressWordSize>;
using BootEnvVarRecord = std::array<std::uint8_t, kBootEnvVarSize>;
using FlashSectorQueryRecord = std::array<std::uint8_t, kFlashSectorQuerySize>;
using FlashRequestRecord = std::array<std::uint8_t, kFlashRequestSize>;

LocalNetInfoRecord EncodeLocalNetInfo(const LocalNetInfo& info);
LocalNetInfo DecodeLocalNetInfo(const LocalNetInfoRecord& rec);
// The MAC in bytes 0-5, bytes 6 and 7 zero (all zero before request 2).
MacRecord EncodeMacRecord(const MacAddress& mac);
MacAddress DecodeMacRecord(const MacRecord& rec);
WordRecord EncodeWord(std::uint32_t word);
std::uint32_t DecodeWord(const WordRecord& rec);
// s32 index at 0, name at 4, value at 260; each text field whole.
BootEnvVarRecord EncodeBootEnvVar(const BootEnvVar& var);
// The texts are cut at their last byte should the driver leave no NUL.
BootEnvVar DecodeBootEnvVar(const BootEnvVarRecord& rec);
// The address at 0, the size at 4 preset to 0.
FlashSectorQueryRecord EncodeFlashSectorQuery(std::uint32_t address);
std::uint32_t DecodeFlashSectorSize(const FlashSectorQueryRecord& rec);
// Flash address, length, buffer address.
FlashRequestRecord EncodeFlashRequest(std::uint32_t address, std::uint32_t length, std::uint32_t buffer_address);
std::uint32_t DecodeFlashLength(const FlashRequestRecord& rec);

// The interface request record of the eth0 driver's private requests: 16
// bytes of interface name, NUL-padded, then a 16-byte argument area.
inline constexpr std::size_t kIfNameSize = 16;
inline constexpr std::size_t kIfArgSize = 16;
inline constexpr std::size_t kIfreqSize = kIfNameSize + kIfArgSize;
inline constexpr std::size_t kDevPrivateBlockSize = 9;
inline constexpr std::size_t kMemoryAreaAnswerSize = 8;
using IfreqRecord = std::array<std::uint8_t, kIfreqSize>;

// A name of 16 characters or more is cut to 15 and a NUL.
IfreqRecord EncodeIfreq(std::string_view ifname, std::span<const std::uint8_t> arg);
// +0: bytes 0 and 1 of the area preset to 2 and 0.
IfreqRecord EncodeVlanGet(std::string_view ifname);
// The tag control information from bytes 0-1 of the area (network order).
std::uint16_t DecodeVlanTci(const IfreqRecord& rec);
// +1: the word in bytes 0-3, little-endian; +2: bytes 0-3 zero.
IfreqRecord EncodeVlanSet(std::string_view ifname, std::uint32_t word);
IfreqRecord EncodeVlanClear(std::string_view ifname);
// +9 on eth0: the offset in bytes 0-3, big-endian.
IfreqRecord EncodeTimeOffset(std::int32_t seconds);
// +10 and +11 on eth0: the DevPrivateBlock {sub-command, block address
// (big-endian), block length (big-endian)}.
IfreqRecord EncodeDevPrivate(std::uint8_t sub, std::uint32_t block_address, std::uint32_t block_length);
std::uint32_t DecodeDevPrivateLength(const IfreqRecord& rec);

// A thread registry data block: pid, thread (processor byte order), the
// text, and a NUL that follows it but is not part of the block length.
std::vector<std::uint8_t> EncodeRegistryEntry(std::uint32_t pid, std::uint32_t thread, std::span<const char> text);
// The block length the request announces for a data block of text_size.
constexpr std::uint32_t RegistryBlockLength(std::size_t text_size) {
  return kRegistryWordsSize + static_cast<std::uint32_t>(text_size);
}
// The memory-area answer: physical address, length.
void DecodeMemoryArea(std::span<const std::uint8_t, kMemoryAreaAnswerSize> rec, std::uint32_t* address,
                      std::uint32_t* length);

// The serial line's terminal attributes for settings, over what tcgetattr
// gave (c_cc other than VMIN and VTIME is kept). false when a setting has
// no terminal form (a baud rate the kernel lacks, 5 to 8 data bits, 1 or 2
// stop bits, parity N, E or O).
bool EncodeSerialSettings(const SerialSettings& settings, termios* t);

// Request 17's record: the number n, the room (the text's size), then the
// room's bytes for the driver's text; the driver answers the text's length
// in the room field.
inline constexpr std::size_t kRelayThreadTextHead = 8;
std::vector<std::uint8_t> EncodeRelayThreadText(std::int32_t n, std::uint32_t room);
std::uint32_t DecodeRelayThreadTextLength(std::span<const std::uint8_t> rec);

// The relay driver's records (requests 0 to 211 but 17). Bytes the
// gateway does not set are 0. Request 7 answers the mode at 20.
inline constexpr std::size_t kRelayInitSize = 28;
inline constexpr std::size_t kRelayBindSize = 24;
inline constexpr std::size_t kRelayPortSockSize = 40;
inline constexpr std::size_t kRelayPortSockShortSize = 24;
inline constexpr std::size_t kRelayLegSize = 48;
inline constexpr std::size_t kRelayLegDelSize = 16;
inline constexpr std::size_t kRelayModeReadSize = 24;
inline constexpr std::size_t kRelayModeWriteSize = 8;
inline constexpr std::size_t kRelayPairSize = 8;  // requests 12, 21, 103
inline constexpr std::size_t kRelayCryptSize = 4412;
inline constexpr std::size_t kRelaySpiSize = 164;
inline constexpr std::size_t kRelaySrtpSize = 124;
inline constexpr std::size_t kRelaySrtpReleaseSize = 16;
std::vector<std::uint8_t> EncodeRelayInit(const RelayInitReq& r);
std::vector<std::uint8_t> EncodeRelayBind(const RelayBindReq& r);
std::vector<std::uint8_t> EncodeRelayAddPortSock(const RelayPortSockReq& r);
std::vector<std::uint8_t> EncodeRelayDelPortSock(const RelayPortSockReq& r);
std::vector<std::uint8_t> EncodeRelayLeg(const RelayLegReq& r);
std::vector<std::uint8_t> EncodeRelayLegDel(const RelayLegDelReq& r);
std::vector<std::uint8_t> EncodeRelayModeRead(std::int32_t sock);
void DecodeRelayModeRead(std::span<const std::uint8_t> rec, std::uint32_t* mode, std::int32_t* sock);
std::vector<std::uint8_t> EncodeRelayModeWrite(std::int32_t sock, std::uint32_t mode);
std::vector<std::uint8_t> EncodeRelayPair(std::uint32_t a, std::uint32_t b);
std::vector<std::uint8_t> EncodeRelayCrypt(const RelayCryptReq& r);
// The output field, length bytes of it (at most the field).
void DecodeRelayCryptOut(std::span<const std::uint8_t> rec, RelayCryptReq* r);
std::vector<std::uint8_t> EncodeRelaySpi(const RelaySpiReq& r);
std::vector<std::uint8_t> EncodeRelaySrtp(const RelaySrtpReq& r);
std::vector<std::uint8_t> EncodeRelaySrtpRelease(std::uint32_t dir_word);

// A buffer address as the board's 32-bit field: false when it does not fit
// (a 64-bit process), and the request must not be made.
bool BoardAddress(const void* p, std::uint32_t* out);

}  // namespace board::hw
