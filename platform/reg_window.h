// The board register window: 2 MB of physical memory at 0x10000000, mapped
// read-write through /dev/mem, accessed one 32-bit register at a time.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t REG_WINDOW_PHYS = 0x10000000;
inline constexpr std::size_t REG_WINDOW_SIZE = 2 * 1024 * 1024;

// Maps the window (once): its base, nullptr when it cannot be mapped.
volatile std::uint32_t* RegWindowOpen();
// The window's base, mapping it first when needed.
volatile std::uint32_t* RegWindowBase();
// One register by physical address. An address that is not a multiple of 4
// or lies outside the window reads 0 and is not written.
std::uint32_t RegWindowRead(std::uint32_t phys);
void RegWindowWrite(std::uint32_t phys, std::uint32_t value);
