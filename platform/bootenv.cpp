/*
 * Passes boot environment requests to the board's driver and turns its answers into small integer
 * codes. Each request wrapper checks its pointer and text arguments, then fetches the shared
 * device through Device(), and only then calls the driver. The device is opened on first need and
 * published through an atomic pointer, so later calls take no lock.
 */
#include "platform/bootenv.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>

#include "board/board.h"

namespace {

// The kept device. The mutex only keeps two first calls from opening it
// twice; requests go through the published pointer without it.
std::mutex g_open_mu;
std::unique_ptr<board::BootEnvDevice> g_owner;
std::atomic<board::BootEnvDevice*> g_dev{nullptr};

// Double-checked opening: the acquire load pairs with the release store below, so a thread that
// sees the pointer also sees the finished device. A failed open leaves the pointer null, which is
// why the next call tries again.
board::BootEnvDevice* Device() {
  if (auto* d = g_dev.load(std::memory_order_acquire)) return d;
  std::lock_guard lk(g_open_mu);
  if (auto* d = g_dev.load(std::memory_order_relaxed)) return d;
  g_owner = board::Get().OpenBootEnv();
  g_dev.store(g_owner.get(), std::memory_order_release);
  return g_owner.get();
}

// A text that fits a record's field (255 characters and a NUL).
bool FitsField(const char* s) { return strnlen(s, board::kBootEnvTextSize) < board::kBootEnvTextSize; }

void CopyOut(char* dst, const char (&field)[board::kBootEnvTextSize]) {
  // The scan stops at 255 characters, so a field without a NUL still ends properly in dst, which
  // must hold 256 bytes.
  const std::size_t n = strnlen(field, board::kBootEnvTextSize - 1);
  std::memcpy(dst, field, n);
  dst[n] = '\0';
}

}  // namespace

int bootenv_open() { return Device() ? 0 : -1; }

void bootenv_forget() {
  std::lock_guard lk(g_open_mu);
  // The pointer is withdrawn before the device is destroyed. The lock holds back an opening, not a
  // request already running.
  g_dev.store(nullptr, std::memory_order_release);
  g_owner.reset();
}

int bootenv_get(char* name, char* value, int index) {
  if (!name || !value) return -1;
  // Only with index -1 is name an input; otherwise its old content does not matter.
  if (index == -1 && !FitsField(name)) return -1;
  board::BootEnvDevice* dev = Device();
  if (!dev) return -2;
  board::BootEnvVar var;
  var.index = index;
  if (index == -1) std::strcpy(var.name, name);
  value[0] = '\0';
  if (dev->GetVar(&var) != 0) return -3;
  CopyOut(value, var.value);
  if (index != -1) CopyOut(name, var.name);
  return 0;
}

int bootenv_set(const char* name, const char* value) {
  // An empty value passes these checks and goes to the driver; only the name must be non-empty.
  if (!name || !*name || !value || !FitsField(name) || !FitsField(value)) return -1;
  board::BootEnvDevice* dev = Device();
  if (!dev) return -2;
  board::BootEnvVar var;
  std::strcpy(var.name, name);
  std::strcpy(var.value, value);
  return dev->SetVar(var) == 0 ? 0 : -3;
}

int bootenv_flash_sector_size(std::uint32_t address) {
  board::BootEnvDevice* dev = Device();
  if (!dev) return -1;
  std::uint32_t size = 0;
  if (dev->FlashSectorSize(address, &size) != 0) return -2;
  return static_cast<int>(size);
}

int bootenv_get_env_addr() {
  board::BootEnvDevice* dev = Device();
  if (!dev) return -1;
  std::uint32_t address = 0;
  if (dev->EnvAddress(&address) != 0) return -2;
  return static_cast<int>(address);
}

int bootenv_flash_read(std::uint32_t address, std::uint32_t length, void* buffer) {
  if (!buffer) return -1;
  board::BootEnvDevice* dev = Device();
  if (!dev) return -1;
  std::uint32_t done = 0;
  if (dev->FlashRead(address, {static_cast<std::uint8_t*>(buffer), length}, &done) != 0) return -2;
  return static_cast<int>(done);
}

int bootenv_flash_write(std::uint32_t address, std::uint32_t length, const void* buffer) {
  if (!buffer) return -1;
  board::BootEnvDevice* dev = Device();
  if (!dev) return -1;
  std::uint32_t done = 0;
  const int r = dev->FlashWrite(address, {static_cast<const std::uint8_t*>(buffer), length}, &done);
  if (r < 0) return r;
  return static_cast<int>(done);
}

int bootenv_raw_request(void* record) {
  if (!record) return -1;
  board::BootEnvDevice* dev = Device();
  if (!dev) return -2;
  return dev->RawRequest(record) == 0 ? 0 : -3;
}
