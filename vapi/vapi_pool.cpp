#include "vapi/vapi_pool.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "vapi/vapi_types.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

// A block back in its pool is poisoned past its free-list link, so that the
// address sanitizer still reports a use after release on the request path.
void Poison([[maybe_unused]] void* p, [[maybe_unused]] std::size_t n) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_POISON_MEMORY_REGION(static_cast<unsigned char*>(p) + sizeof(void*), n - sizeof(void*));
#endif
}
void Unpoison([[maybe_unused]] void* p, [[maybe_unused]] std::size_t n) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#endif
}

// A fixed number of blocks of one size, handed out from a free list.
template <std::size_t kSize, std::size_t kCount>
class Pool {
 public:
  static constexpr std::size_t size = kSize;

  void* Take() {
    std::lock_guard lk(mu_);
    if (!linked_) Link();
    Free* f = free_;
    if (f != nullptr) {
      free_ = f->next;
      Unpoison(f, kSize);
    }
    return f;
  }
  bool Owns(const void* p) const {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    const auto lo = reinterpret_cast<std::uintptr_t>(&blocks_[0]);
    return a >= lo && a < lo + sizeof blocks_;
  }
  void Give(void* p) {
    auto* f = static_cast<Free*>(p);
    std::lock_guard lk(mu_);
    f->next = free_;
    free_ = f;
    Poison(f, kSize);
  }

 private:
  struct Free {
    Free* next;
  };
  struct alignas(std::max_align_t) Block {
    unsigned char bytes[kSize];
  };
  // Lazily, so that the pools need no start-up code of their own.
  void Link() {
    for (std::size_t i = kCount; i-- > 0;) {
      auto* f = reinterpret_cast<Free*>(&blocks_[i]);
      f->next = free_;
      free_ = f;
      Poison(f, kSize);
    }
    linked_ = true;
  }

  std::mutex mu_;
  Free* free_ = nullptr;
  bool linked_ = false;
  Block blocks_[kCount];
};

// Small blocks: request records, parameter blocks, frame descriptors. Large
// ones: a frame body or an answer copy up to the device's largest frame.
// The counts cover the requests of every port in flight at once, with their
// copies; more than that is rare and goes to the heap.
constexpr std::size_t kLargeSize = 1536;
static_assert(sizeof(VapiRequest) <= 256 && sizeof(GtlMessage) <= 256);
static_assert(kLargeSize >= 1360 + 16, "a body of the largest DSP frame and its closing word");

Pool<256, 64> g_small;
Pool<kLargeSize, 16> g_large;

}  // namespace

void* VAPI_PoolCalloc(std::size_t size) {
  void* p = nullptr;
  if (size <= g_small.size) p = g_small.Take();
  if (p == nullptr && size <= g_large.size) p = g_large.Take();
  if (p == nullptr) return std::calloc(1, size == 0 ? 1 : size);
  std::memset(p, 0, size == 0 ? 1 : size);
  return p;
}

void VAPI_PoolFree(void* block) {
  if (block == nullptr) return;
  if (g_small.Owns(block)) {
    g_small.Give(block);
  } else if (g_large.Owns(block)) {
    g_large.Give(block);
  } else {
    std::free(block);
  }
}

bool VAPI_PoolOwns(const void* block) { return g_small.Owns(block) || g_large.Owns(block); }
