// What the diagnostic commands share: the waiting print, the stop key, the
// argument search and the hex and address conversions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "console/cmd.h"

// Prints text on the console once output channel 0 has room for it, in
// slices of 160 bytes, so that a long listing is never cut. Reads no keys.
// false when the output is closed or nobody drained it for 5 s.
bool mnt_PrintWait(std::string_view text);
// printf into mnt_PrintWait (any length).
bool mnt_PrintfWait(const char* format, ...) __attribute__((format(printf, 1, 2)));
// 1 when a ^C (key 3) waits on console input channel 0 (taken), else 0;
// another key waiting is taken and dropped.
int mnt_StopKey();

// The first word from 1 on containing pattern, as its text position of
// the pattern, or nullptr.
const char* mnt_FindArg(const CmdLine* line, const char* pattern);
// Text position of byte index in a hex text.
inline std::size_t mnt_HexAt(std::size_t index) { return index * 2; }
int mnt_HexDigit(char c);
// The value of 2, 4, 6 or 8 hex digits at p (non-digits count 0).
std::uint32_t mnt_Hex8(const char* p);
std::uint32_t mnt_Hex16(const char* p);
std::uint32_t mnt_Hex24(const char* p);
std::uint32_t mnt_Hex32(const char* p);
// "%d.%d.%d.%d" of a host-order address, from a ring of 16 buffers.
const char* mnt_IpText(std::uint32_t ip);
// 1 and *out (host order) for a dotted address (inet_aton), else 0.
int mnt_ParseIp(const char* text, std::uint32_t* out);
