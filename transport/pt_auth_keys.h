// The built-in keys of the packet authentication code: four 16-bit masks
// and three fixed key addresses, the same on both ends of the link.
//
// They are settings of the configuration store (names and defaults in
// pt_auth_defaults.inc, which the test peer reads as well); a missing or
// unreadable setting takes its default. The values are never traced.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

struct PtAuthKeys {
  std::uint16_t wMaskA;  // OR-masks
  std::uint16_t wMaskB;
  std::uint16_t wMaskC;  // AND-masks
  std::uint16_t wMaskD;
  std::uint32_t adwKeyAddr[3];  // host order: a1.a2.a3.a4 is a1 << 24 | ...
};

inline constexpr int PT_AUTH_KEY_COUNT = 7;

// Store name and default text of setting i (0..6: masks A-D, addresses 1-3).
std::string_view ptAuthKeyName(int i);
std::string_view ptAuthKeyDefault(int i);

// The defaults of the data file.
const PtAuthKeys& ptAuthDefaultKeys();
// Reads the settings from the store again (start-up, and after a
// deployment changed them).
void ptAuthLoadKeys();
// The keys in force; the first call loads them.
PtAuthKeys ptAuthKeys();

// Texts of the settings: a 16-bit number (0x hex or decimal), a dotted
// IPv4 address.
constexpr std::optional<std::uint16_t> ptAuthParseMask(std::string_view s) {
  unsigned base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty() || s.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    if (d >= base) return std::nullopt;
    v = v * base + d;
    if (v > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

constexpr std::optional<std::uint32_t> ptAuthParseAddr(std::string_view s) {
  std::uint32_t v = 0;
  for (int part = 0; part < 4; ++part) {
    if (part) {
      if (s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    unsigned octet = 0;
    std::size_t digits = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') {
      octet = octet * 10 + static_cast<unsigned>(s[digits] - '0');
      if (++digits > 3 || octet > 255) return std::nullopt;
    }
    if (digits == 0) return std::nullopt;
    s.remove_prefix(digits);
    v = v << 8 | octet;
  }
  if (!s.empty()) return std::nullopt;
  return v;
}
