/*
 * Passes thread registry requests to the eth0 driver. Each wrapper opens a driver object, fills a
 * block with process id, thread handle and text, sends it, and turns a negative answer into its
 * own error code. The driver object is released on return, so nothing is kept here between calls.
 */
#include "platform/thread_registry.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "board/board.h"

namespace {

// The room asked for in a get, and the text a log sends at most.
constexpr std::int32_t kNameRoom = 256;
constexpr std::size_t kLogText = 255;
// The thread handle of a get's entry: no thread.
constexpr std::uintptr_t kNoThread = 0xFFFFFFFFu;

std::uintptr_t Self() { return static_cast<std::uintptr_t>(pthread_self()); }

// Threads register first thing, also in programs that run without a board
// (tests of other parts): no board is no carrier.
std::unique_ptr<board::Eth0Driver> Carrier() {
  return board::Installed() ? board::Get().OpenEth0Driver() : nullptr;
}

}  // namespace

int thread_registry_add(const char* name) {
  const auto drv = Carrier();
  if (!drv) return -1;
  std::string text = name ? name : "";
  board::ThreadRegistryBlock b;
  b.pid = static_cast<std::uint32_t>(getpid());
  b.thread = Self();
  // The block takes a writable span, so it points at a local copy of the name that outlives the
  // request.
  b.text = std::span<char>(text.data(), text.size());
  return drv->ThreadRegistry(board::kRegistryAdd, &b) < 0 ? -2 : 0;
}

int thread_registry_remove(std::uintptr_t thread) {
  const auto drv = Carrier();
  if (!drv) return -1;
  board::ThreadRegistryBlock b;
  // A process id goes along only for the calling thread; a handle given by the caller is sent with
  // 0.
  b.pid = thread == 0 ? static_cast<std::uint32_t>(getpid()) : 0;
  b.thread = thread == 0 ? Self() : thread;
  return drv->ThreadRegistry(board::kRegistryRemove, &b) < 0 ? -2 : 0;
}

int thread_registry_get(std::int32_t* index_io, char* name, std::int32_t* length_io) {
  if (!index_io || !name || !length_io) return -1;
  const auto drv = Carrier();
  if (!drv) return -2;
  const std::int32_t room = *length_io;
  char area[kNameRoom];
  board::ThreadRegistryBlock b;
  b.pid = static_cast<std::uint32_t>(*index_io);
  b.thread = kNoThread;
  // A negative room asks for nothing and one above 256 for 256, the size of area.
  b.text = std::span<char>(area, static_cast<std::size_t>(std::clamp(room, 0, kNameRoom)));
  if (drv->ThreadRegistry(board::kRegistryGet, &b) < 0) return -3;
  // The answered length counts the block's fixed words too; an answer no longer than these gives 0
  // instead of wrapping round.
  const std::uint32_t answered = b.answer_length > board::kRegistryWordsSize ? b.answer_length - board::kRegistryWordsSize : 0;
  *index_io = static_cast<std::int32_t>(b.pid);
  *length_io = static_cast<std::int32_t>(answered);
  if (room > 0) {
    // Cut to leave the NUL its place: with a room of 4, "main" is stored as "mai" while *length_io
    // still says 4.
    const std::size_t n = std::min<std::size_t>({answered, b.text.size(), static_cast<std::size_t>(room) - 1});
    std::memcpy(name, area, n);
    name[n] = '\0';
  }
  return 0;
}

int thread_registry_log(const char* text) {
  const auto drv = Carrier();
  if (!drv) return -1;
  const char* t = text ? text : "";
  return drv->RegistryLog({t, strnlen(t, kLogText)}) < 0 ? -2 : 0;
}
