/*
 * Checks the shared counters behind the queue keys and message types. The counters belong to the
 * process and are never reset, so the first values are taken by static initializers and the tests
 * compare only relative values after that.
 */
#include "console/console_services.h"

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Taken while this program starts, before any test allocates.
const key_t kFirstKey = ipc_alloc_key();
const int kFirstType = ipc_alloc_msgtype();

TEST(IpcKeys, CountersStartAtOne) {
  EXPECT_EQ(kFirstKey, 0x33550001);
  EXPECT_EQ(kFirstType, 1);
}

TEST(IpcKeys, KeyCounterHasSixteenBits) {
  const key_t k = ipc_alloc_key();
  // k is the first of 65536 keys and this loop takes the other 65535, so the next call must return
  // k again.
  for (int i = 1; i < 0x10000; ++i) {
    const key_t n = ipc_alloc_key();
    ASSERT_EQ(static_cast<unsigned>(n) & 0xFFFF0000u, 0x33550000u);
  }
  EXPECT_EQ(ipc_alloc_key(), k) << "after 65536 keys the counter wraps";
}

TEST(IpcKeys, EveryThreadGetsItsOwnValues) {
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  std::vector<std::vector<key_t>> keys(kThreads);
  std::vector<std::vector<int>> types(kThreads);
  std::vector<std::thread> th;
  for (int t = 0; t < kThreads; ++t) {
    th.emplace_back([t, &keys, &types] {
      for (int i = 0; i < kEach; ++i) {
        keys[t].push_back(ipc_alloc_key());
        types[t].push_back(ipc_alloc_msgtype());
      }
    });
  }
  for (auto& x : th) x.join();
  std::set<key_t> all_keys;
  std::set<int> all_types;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(std::is_sorted(types[t].begin(), types[t].end()));
    all_keys.insert(keys[t].begin(), keys[t].end());
    all_types.insert(types[t].begin(), types[t].end());
  }
  // 8 * 2000 = 16000 keys stay below the 65536 of one round, so a repeated key can only come from
  // two threads getting the same count.
  EXPECT_EQ(all_keys.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(all_types.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
