// The simulated board's physical memory: every mapping of one physical
// range shares that range's bytes (a memory file per range), so what one
// mapping writes the others and the control socket's "mem" see. Nothing
// opens /dev/mem.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"

namespace board::sim {

class SimPhysMem {
 public:
  SimPhysMem();
  ~SimPhysMem();
  SimPhysMem(const SimPhysMem&) = delete;
  SimPhysMem& operator=(const SimPhysMem&) = delete;

  // A mapping of [phys, phys + len): nullptr with errno set when the range
  // crosses a known range's end, or phys is not on a page of its range.
  std::unique_ptr<RegisterWindow> Map(std::uint32_t phys, std::size_t len, bool writable);
  // 32-bit words at a 4-aligned address inside a known range: false when
  // any of them lies outside.
  bool Read(std::uint32_t phys, std::size_t count, std::vector<std::uint32_t>* out);
  bool Write(std::uint32_t phys, const std::vector<std::uint32_t>& words);
  // "mem ADDR [COUNT]" and "mem set ADDR WORD..." (hex).
  std::string Control(const std::vector<std::string>& words);

 private:
  struct Range {
    std::uint32_t base;
    std::size_t len;
    int fd;
  };
  Range* Find(std::uint32_t phys, std::size_t len);
  std::mutex mu_;
  std::vector<Range> ranges_;
};

}  // namespace board::sim
