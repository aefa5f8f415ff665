/*
 * Maps the board's register window on first use and turns physical addresses into checked 32-bit
 * accesses. Once g_base is published, accesses take it without the lock; a caller that still finds
 * it null maps under g_mu. g_window owns the mapping and is not replaced once set.
 */
#include "platform/reg_window.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "board/board.h"

namespace {

std::mutex g_mu;  // the first mapping
std::unique_ptr<board::RegisterWindow> g_window;
std::atomic<volatile std::uint32_t*> g_base{nullptr};

// The register index of phys, or -1 when it is refused.
long Index(std::uint32_t phys) {
  // Testing the lower bound first keeps the unsigned subtraction from wrapping. 0x10000008 gives
  // index 2.
  if (phys % 4 != 0 || phys < REG_WINDOW_PHYS || phys - REG_WINDOW_PHYS >= REG_WINDOW_SIZE) return -1;
  return static_cast<long>((phys - REG_WINDOW_PHYS) / 4);
}

}  // namespace

volatile std::uint32_t* RegWindowOpen() {
  std::lock_guard lk(g_mu);
  if (!g_window) {
    auto w = board::Get().MapRegisters(REG_WINDOW_PHYS, REG_WINDOW_SIZE);
    // A failed attempt stores nothing, so the next call tries again.
    if (!w || !w->Base() || w->Size() < REG_WINDOW_SIZE) return nullptr;
    g_window = std::move(w);
    g_base.store(g_window->Base(), std::memory_order_release);
  }
  return g_window->Base();
}

volatile std::uint32_t* RegWindowBase() {
  volatile std::uint32_t* b = g_base.load(std::memory_order_acquire);
  return b ? b : RegWindowOpen();
}

std::uint32_t RegWindowRead(std::uint32_t phys) {
  const long i = Index(phys);
  if (i < 0) return 0;
  volatile std::uint32_t* b = RegWindowBase();
  return b ? b[i] : 0;
}

void RegWindowWrite(std::uint32_t phys, std::uint32_t value) {
  const long i = Index(phys);
  if (i < 0) return;
  volatile std::uint32_t* b = RegWindowBase();
  if (b) b[i] = value;
}
