#include "vapi/vapi_pool.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vapi/vapi_types.h"

namespace {

bool AllZero(const void* p, std::size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  return std::all_of(b, b + n, [](unsigned char c) { return c == 0; });
}

// More blocks than the pools hold: the heap serves the rest, every block is
// distinct and zero-filled, and the pools serve again once blocks return,
// cleared of what their last user wrote.
TEST(RequestPool, PastItsLimitTheHeapServesAndReturnedBlocksAreReused) {
  struct Case {
    const char* what;
    std::size_t size;
  };
  for (const Case c : {Case{"request record", sizeof(VapiRequest)}, Case{"frame body", 1364}}) {
    SCOPED_TRACE(c.what);
    std::vector<void*> got;
    std::set<void*> distinct;
    std::size_t pooled = 0;
    for (int i = 0; i < 300; ++i) {
      void* p = VAPI_PoolCalloc(c.size);
      ASSERT_NE(p, nullptr);
      EXPECT_TRUE(AllZero(p, c.size));
      std::memset(p, 0xA5, c.size);
      if (VAPI_PoolOwns(p)) ++pooled;
      got.push_back(p);
      distinct.insert(p);
    }
    EXPECT_EQ(distinct.size(), got.size());
    EXPECT_GT(pooled, 0u);
    EXPECT_LT(pooled, got.size()) << "past the limit the heap serves";
    for (void* p : got) VAPI_PoolFree(p);

    void* again = VAPI_PoolCalloc(c.size);
    EXPECT_TRUE(VAPI_PoolOwns(again));
    EXPECT_TRUE(AllZero(again, c.size));
    VAPI_PoolFree(again);
  }
}

TEST(RequestPool, LargeBlocksAndForeignBlocksGoToTheHeap) {
  void* big = VAPI_PoolCalloc(8000);
  ASSERT_NE(big, nullptr);
  EXPECT_FALSE(VAPI_PoolOwns(big));
  EXPECT_TRUE(AllZero(big, 8000));
  VAPI_PoolFree(big);
  // A block from calloc may be handed back the same way, and NULL is ignored.
  VAPI_PoolFree(std::calloc(1, 40));
  VAPI_PoolFree(nullptr);
}

// Several threads taking and returning blocks at once: no block is handed
// to two owners (each thread's pattern stays intact while it holds it).
TEST(RequestPool, ThreadsNeverShareABlock) {
  constexpr int kThreads = 8;
  std::vector<std::thread> ts;
  std::vector<int> bad(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([t, &bad] {
      const auto mark = static_cast<unsigned char>(t + 1);
      std::vector<std::pair<unsigned char*, std::size_t>> held;
      for (int i = 0; i < 3000; ++i) {
        const std::size_t size = (i % 3 == 0) ? 1000 : 100;
        auto* p = static_cast<unsigned char*>(VAPI_PoolCalloc(size));
        if (p == nullptr || !AllZero(p, size)) ++bad[t];
        std::memset(p, mark, size);
        held.emplace_back(p, size);
        if (held.size() > 12 || i % 5 == 0) {
          for (auto [q, n] : held) {
            if (!std::all_of(q, q + n, [mark](unsigned char c) { return c == mark; })) ++bad[t];
            VAPI_PoolFree(q);
          }
          held.clear();
        }
      }
      for (auto [q, n] : held) VAPI_PoolFree(q);
    });
  }
  for (auto& th : ts) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

#if defined(__SANITIZE_ADDRESS__)
// A pooled block used after its release is still reported.
TEST(RequestPoolDeathTest, UseAfterReleaseIsReported) {
  EXPECT_DEATH(
      {
        auto* p = static_cast<volatile unsigned char*>(VAPI_PoolCalloc(sizeof(VapiRequest)));
        VAPI_PoolFree(const_cast<unsigned char*>(p));
        p[40] = 1;
      },
      "use-after-poison");
}
#endif

}  // namespace
