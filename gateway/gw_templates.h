// The DSP command templates: ready-made DSP commands sent through the
// library's pass-through (111 command rows by template type, the three
// redirect headers, the gain and the echo-canceller gain template).
//
// The tables start as built-in data and are changed at run time: a word
// written into a row stays there and goes out with every later send of that
// row, for any port. PassThru_Patch is their only writer; it writes and
// copies a row in one step under one lock, so that no send carries a
// half-patched row.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "gateway/gw_services.h"
#include "vapi/gtl_msg.h"

inline constexpr std::size_t PASSTHRU_ROW_SIZE = 524;
inline constexpr std::size_t PASSTHRU_ROW_HEADER = 12;
inline constexpr std::size_t PASSTHRU_BODY_SIZE = PASSTHRU_ROW_SIZE - PASSTHRU_ROW_HEADER;
inline constexpr std::uint8_t PASSTHRU_REDIRECT_ROWS = 3;
inline constexpr std::uint16_t PASSTHRU_FLAGS = 0x000B;
inline constexpr std::uint16_t PASSTHRU_DEVICE_CHANNEL = 0xFFFF;

// One row. Bytes 0-1 flags, 2-3 size, 4-5 channel (0 connection, 0xFFFF
// device), 6-7 zero, 8-11 the body length sent, then the body: one DSP
// command (length, sequence, type, class, function code, reserved word,
// parameter words) and zeros. Every field little-endian.
struct PassThruTemplate {
  std::array<std::uint8_t, PASSTHRU_ROW_SIZE> bytes{};

  constexpr std::uint16_t U16(std::size_t at) const {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
  }
  constexpr std::uint16_t Flags() const { return U16(0); }
  constexpr std::uint16_t Size() const { return U16(2); }
  constexpr std::uint16_t Channel() const { return U16(4); }
  constexpr std::uint32_t BodyLength() const {
    return std::uint32_t{U16(8)} | std::uint32_t{U16(10)} << 16;
  }
  constexpr const std::uint8_t* Body() const { return bytes.data() + PASSTHRU_ROW_HEADER; }
  // The command inside the body.
  constexpr std::uint8_t Length() const { return bytes[PASSTHRU_ROW_HEADER]; }
  constexpr std::uint8_t Type() const { return bytes[PASSTHRU_ROW_HEADER + 2]; }
  constexpr std::uint8_t Class() const { return bytes[PASSTHRU_ROW_HEADER + 3]; }
  constexpr std::uint16_t Fcode() const { return U16(PASSTHRU_ROW_HEADER + 4); }
  // Parameter words the command's length byte holds.
  constexpr std::size_t ParamCount() const { return Length() > 8 ? (Length() - 8u) / 2 : 0; }
  constexpr std::uint16_t Param(std::size_t n) const { return U16(PASSTHRU_ROW_HEADER + 8 + 2 * n); }

  // The library's descriptor of this row: flags and size, channel, body
  // length, the body inside this copy.
  GtlMessage Message() {
    return GtlMessage{Flags(), Size(), Channel(), U16(6), BodyLength(), bytes.data() + PASSTHRU_ROW_HEADER};
  }

  constexpr bool operator==(const PassThruTemplate&) const = default;
};

enum class PassThruTable : std::uint8_t {
  Cmd,       // PassThruCmdTable, rows 0..110 by template type
  Redirect,  // PassThruRedirectTable, kinds 0..2
  Gain,      // PassThruGainTemplate, one row
  EcGain,    // PassThruEcGainTemplate, one row
};

// Rows of a table.
constexpr std::size_t PassThru_Rows(PassThruTable t) {
  switch (t) {
    case PassThruTable::Cmd: return GW_PASSTHRU_CMD_ROWS;
    case PassThruTable::Redirect: return PASSTHRU_REDIRECT_ROWS;
    default: return 1;
  }
}

struct PassThruWord {
  std::uint8_t param;  // parameter n: the n-th word after the command header
  std::uint16_t word;
};

// Writes the words into row `row` of the table, in order, and copies the row
// as it then stands into *copy (when not null), in one step under the
// templates' lock. 0; -1 for a row outside the table or a parameter beyond
// the row's command, and then nothing is written or copied.
int PassThru_Patch(PassThruTable table, std::size_t row, std::span<const PassThruWord> words,
                   PassThruTemplate* copy);

// A row as it stands (no write); an all-zero row outside the table.
PassThruTemplate PassThru_Row(PassThruTable table, std::size_t row);

// The redirect headers' source MAC (row bytes 28-33) as parameters 4 to 6,
// so that the MAC's bytes land in their order. Kind 2 carries no MAC: its
// command ends before those bytes, and a write there is refused.
inline constexpr std::uint8_t PASSTHRU_REDIRECT_SRC_MAC_PARAM = 4;
constexpr std::array<PassThruWord, 3> PassThru_MacWords(std::uint8_t first_param, const std::uint8_t mac[6]) {
  std::array<PassThruWord, 3> w{};
  for (std::uint8_t i = 0; i < 3; ++i)
    w[i] = PassThruWord{static_cast<std::uint8_t>(first_param + i),
                        static_cast<std::uint16_t>(mac[2 * i] | mac[2 * i + 1] << 8)};
  return w;
}

// The IPv4 addresses of the IP/UDP redirect header until the console's
// trace set-up writes the PC's: the DSP's side and a stand-in for the PC.
inline constexpr std::array<std::uint8_t, 4> PASSTHRU_REDIRECT_SRC_IP{16, 0, 0, 1};
inline constexpr std::array<std::uint8_t, 4> PASSTHRU_REDIRECT_DST_IP{192, 0, 2, 1};
