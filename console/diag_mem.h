// The register commands: mr and mw over the physical-memory windows that
// mnt_MapRegisters maps once at start-up, on the console thread.
#pragma once

#include <cstdint>
#include <memory>

#include "board/board.h"
#include "console/cmd.h"

inline constexpr std::uint32_t MNT_REG_PHYS = 0x10000000;
inline constexpr std::uint32_t MNT_REG_LEN = 0x200000;

// One window: its physical base and length and its mapping.
struct MntWindow {
  std::uint32_t phys = 0;
  std::uint32_t len = 0;
  volatile std::uint8_t* base = nullptr;
  std::unique_ptr<board::RegisterWindow> map;
  bool usable() const { return base != nullptr && len > 0; }
  // addr lies in the window.
  bool holds(std::uint64_t addr) const { return usable() && addr >= phys && addr - phys < len; }
};
// 0 the internal registers, 1 the DSP memory area, 2 the second area
// (read-only, no command). Tests may point them at memory of their own.
MntWindow& mnt_Window(int which);

int mnt_CmdMemRead(CmdLine* line);
int mnt_CmdMemWrite(CmdLine* line);
