// The DSP frame as the whole program builds and reads it: a GtlMessage
// whose body holds commands, each opening with a FifoHeader.
#pragma once

#include <cstddef>
#include <cstdint>

#include "board/board.h"

// flags
inline constexpr std::uint16_t GTL_FLAG_FIFO = 0x0001;
inline constexpr std::uint16_t GTL_FLAG_DSP = 0x0002;

struct GtlMessage {
  std::uint16_t flags;
  std::uint16_t buffer_size;
  std::uint16_t channel;  // 0xFFFF: the device's supervisor channel
  std::uint16_t reserved;
  std::uint32_t body_length;
  std::uint8_t* body;
};

inline constexpr std::uint16_t GTL_SUPERVISOR_CHANNEL = 0xFFFF;
inline constexpr std::size_t FIFO_HEADER_SIZE = 8;

// The first 8 bytes of a fifo-layout command.
struct FifoHeader {
  std::uint8_t length;  // 8 + 2 * parameter words, before padding
  std::uint8_t seq;
  std::uint8_t type;
  std::uint8_t cls;
  std::uint16_t fcode;
  std::uint16_t reserved;
};

// The header at p (8 bytes), and back.
FifoHeader FIFO_ReadHeader(const std::uint8_t* p);
void FIFO_WriteHeader(std::uint8_t* p, const FifoHeader& h);
// A command's length rounded up to a multiple of 4.
inline constexpr std::size_t FIFO_Padded(std::size_t length) { return (length + 3) & ~std::size_t{3}; }

// One command record and the socket address of the CSME service.
using CsmeCommand = board::CsmeRecord;
using CsmeAddress = board::CsmeSockAddr;
