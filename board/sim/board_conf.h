// <root>/sim/board.conf: the simulated board's hardware and the seed of its
// boot environment, as "key = value" lines with "#" comments.
//
// The hardware keys (straps, dsp_type, status, watchdog_timeout_ms,
// env_addr) are read at every power-on. The identity keys (ip, netmask,
// gateway, mac, server) and the env.NAME keys only seed the boot
// environment when its backing file does not exist yet; after that the
// boot environment is what the gateway reads and writes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace board::sim {

using Straps = std::array<std::uint8_t, 8>;
using Mac = std::array<std::uint8_t, 6>;

// An 8-port board of issue 0.
inline constexpr Straps kDefaultStraps{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x00};
inline constexpr unsigned kDefaultWatchdogTimeoutMs = 3000;
inline constexpr unsigned kDefaultTickUs = 5000;

// The network identity the boot environment holds. Addresses are in host
// byte order; an absent address is "not set" (no ip means DHCP).
struct Identity {
  std::optional<std::uint32_t> ip;
  std::optional<std::uint32_t> netmask;
  std::optional<std::uint32_t> gateway;
  std::optional<Mac> mac;
  std::optional<std::uint32_t> server;
  bool operator==(const Identity&) const = default;
};

// Where the boot loader keeps its environment in the boot flash.
inline constexpr std::uint32_t kDefaultEnvAddress = 0x3F2000;

struct BoardConf {
  Straps straps = kDefaultStraps;
  std::uint16_t dsp_type = 0;
  // The board status byte (GPIO request 96).
  std::uint8_t status = 0;
  unsigned watchdog_timeout_ms = kDefaultWatchdogTimeoutMs;
  // The main tick's period in microseconds (sim only).
  unsigned tick_us = kDefaultTickUs;
  // The flash address the boot environment driver reports (request 101).
  std::uint32_t env_address = kDefaultEnvAddress;
  // The free bytes every file system of the root reports; none: the real
  // figure.
  std::optional<std::uint64_t> free_bytes;
  Identity identity;
  // env.NAME keys in their order: the boot variables a new boot
  // environment starts with, over the defaults; an empty value leaves the
  // variable out.
  std::vector<std::pair<std::string, std::string>> env_seed;
};

// Value parsers: true with *out set, false (and *out untouched) otherwise.
// Hex takes an optional 0x prefix and at most max.
bool ParseHex(std::string_view s, std::uint32_t max, std::uint32_t* out);
bool ParseDecimal(std::string_view s, std::uint32_t min, std::uint32_t max, std::uint32_t* out);
// Eight hex bytes separated by blanks or commas.
bool ParseStraps(std::string_view s, Straps* out);
// aa:bb:cc:dd:ee:ff, two hex digits per byte.
bool ParseMac(std::string_view s, Mac* out);
// Dotted quad.
bool ParseIpv4(std::string_view s, std::uint32_t* out);

std::string FormatIpv4(std::uint32_t host_order);
std::string FormatMac(const Mac& mac);
// Two lower-case hex digits per byte, separated by sep.
std::string FormatStraps(const Straps& straps, char sep);

// Calls fn(line, key, value) for every "key = value" line of text, keys and
// values trimmed, comments removed; other non-blank lines become warnings.
using KeyValueFn = std::function<void(int line, std::string_view key, std::string_view value)>;
void ForEachKeyValue(std::string_view text, const KeyValueFn& fn, std::vector<std::string>* warnings);

// Takes an identity key into *id: true when key is one. A bad value is
// warned about and leaves the field as it was; an empty one unsets it.
bool TakeIdentityKey(int line, std::string_view key, std::string_view value, Identity* id,
                     std::vector<std::string>* warnings);
// The identity as key = value lines, set fields only.
std::string FormatIdentity(const Identity& id);

// Every key of board.conf; unknown keys and bad values are warned about and
// leave the defaults in place.
BoardConf ParseBoardConf(std::string_view text, std::vector<std::string>* warnings);

// Reads path; a missing file gives the defaults. Warnings go to stderr.
BoardConf LoadBoardConf(const std::string& path);

// The text with its straps line replaced (the last one, when there are
// several), or with one appended; every other line is kept as it was.
std::string ReplaceStrapsLine(std::string_view text, const Straps& straps);

// Small file helpers. ReadFile: nullopt when it cannot be read.
std::optional<std::string> ReadFile(const std::string& path);
// Writes a temporary file beside path and renames it over path: 0 or -1.
int WriteFileAtomic(const std::string& path, std::string_view text);

// The words of a command line, split at blanks and tabs; quotes are not
// part of what the board's scripts and the control socket use, so none are
// interpreted.
std::vector<std::string> SplitWords(std::string_view s);

}  // namespace board::sim
