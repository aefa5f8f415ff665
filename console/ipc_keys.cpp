#include "console/console_services.h"

#include <cstdint>
#include <mutex>

namespace {

constexpr key_t kKeyBase = 0x33550000;

// Both counters share one lock so that every key and type is handed out once.
std::mutex g_ipc_mu;
std::uint32_t g_key_counter = 1;
int g_msgtype_counter = 1;

}  // namespace

key_t ipc_alloc_key() {
  std::lock_guard lk(g_ipc_mu);
  const std::uint32_t n = g_key_counter++;
  return kKeyBase + static_cast<key_t>(n & 0xFFFFu);
}

int ipc_alloc_msgtype() {
  std::lock_guard lk(g_ipc_mu);
  return g_msgtype_counter++;
}
