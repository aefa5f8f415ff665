/*
 * Drives the AVL tree, the list and the sorted array through their public calls, then reads their
 * records directly to check that the structure still holds. TreeFault, Contents, Keys and RestFree
 * do that reading without the lock, so they run only while no other thread uses the container.
 * LockFree shows that calls which refuse or find nothing gave the lock back. The random tests
 * repeat their operations on a standard map or multimap and compare after every step. The threaded
 * tests give each thread its own keys or nodes, so the outcome can be predicted.
 */
#include "platform/ut_containers.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/console_channels.h"
#include "platform/ut_os.h"
#include "platform/ut_trace.h"

namespace {

using namespace std::chrono_literals;

// Turns a small number into a recognisable data pointer. The containers only hand it back, and
// nothing here dereferences it.
void* Ptr(std::uintptr_t v) { return reinterpret_cast<void*>(v); }

// The container's lock is free: it can be taken at once (and is given back).
bool LockFree(UtSem* lock) {
  // The 100 ms limit turns a lock left held into a failed check instead of a test that hangs.
  if (UT_SemWait(lock, 100) != 0) return false;
  UT_SemPost(lock);
  return true;
}

// Collects what the utility layer traces on console channel 0, with the UT
// module's level byte at the given value for the test's length.
class TraceCapture {
 public:
  // An assertion that returns can't be used in a constructor, so the result of opening the channel
  // is kept in ok_ and each test asserts it first.
  explicit TraceCapture(int ut_level) {
    chan_out_init();
    ok_ = chan_out_open(0, 0, 16384, 0) == 0;
    UT_TraceLevels[UT_MOD_UT] = static_cast<std::uint8_t>(ut_level);
  }
  // The level goes to 6 whatever it was before, so captures must not be nested: the inner one
  // would change the outer one's level.
  ~TraceCapture() {
    UT_TraceLevels[UT_MOD_UT] = 6;
    chan_out_init();
  }
  bool ok() const { return ok_; }
  // Reads until the channel has nothing more to give, so output longer than one read is joined up.
  // The static buffer limits this to one thread at a time.
  std::string Take() {
    std::string all;
    static char buf[16384];
    for (int n; (n = chan_out_read(0, buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    return all;
  }

 private:
  bool ok_;
};

// ---------------------------------------------------------------- AVL tree

// Empty when the tree is a sound AVL tree of `count` nodes: keys in order,
// every balance equal to the difference of the two heights and within -1..+1.
struct TreeWalk {
  // Holds the first fault found. Once it is set the walk stops descending and returns heights that
  // mean nothing, which is why the later checks test it first.
  std::string fault;
  std::size_t nodes = 0;

  // Returns the subtree's height while checking that its keys lie strictly between lo and hi. The
  // bounds narrow on the way down, so a key is checked against all its ancestors and not just its
  // parent: under root 10, a 12 placed as the larger child of 5 gets the bounds 5 and 10 and is
  // reported.
  int Height(const UtAvlNode* n, std::int64_t lo, std::int64_t hi) {
    if (!n || !fault.empty()) return 0;
    ++nodes;
    if (n->key <= lo || n->key >= hi) fault = "key " + std::to_string(n->key) + " out of order";
    const int hs = Height(n->smaller, lo, n->key);
    const int hl = Height(n->larger, n->key, hi);
    if (fault.empty() && n->balance != hl - hs) {
      fault = "key " + std::to_string(n->key) + " balance " + std::to_string(n->balance) + ", heights " +
              std::to_string(hs) + "/" + std::to_string(hl);
    }
    // A stored balance can agree with the heights and still break the AVL rule: heights 0 and 2
    // with a balance of 2 pass the check above and fail here.
    if (fault.empty() && (hl - hs < -1 || hl - hs > 1)) fault = "key " + std::to_string(n->key) + " unbalanced";
    return 1 + std::max(hs, hl);
  }
};

std::string TreeFault(const UtAvlTree* t, std::size_t count) {
  TreeWalk w;
  // The bounds are exclusive, so they start one outside the 32-bit range. That takes 64-bit
  // arithmetic, and it lets INT32_MIN and INT32_MAX pass as keys.
  w.Height(t->root, std::int64_t{INT32_MIN} - 1, std::int64_t{INT32_MAX} + 1);
  // Catches nodes that were lost or linked in twice while the rest stayed in order. After a fault
  // the walk is cut short, so its count would say nothing.
  if (w.fault.empty() && w.nodes != count) {
    w.fault = std::to_string(w.nodes) + " nodes, " + std::to_string(count) + " expected";
  }
  return w.fault;
}

// Gives each test its own empty tree. If creation fails, the assertion in SetUp skips the test
// body, but TearDown still runs and passes NULL to UT_FreeAVLTree.
class AvlTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(tree_ = UT_CreateAVLTree(), nullptr); }
  void TearDown() override { UT_FreeAVLTree(tree_); }
  UtAvlTree* tree_ = nullptr;
};

// The expected trace is exactly one line, so the successful insert and the search must print
// nothing at this level.
TEST_F(AvlTest, DuplicateKeyIsRefusedAndTheFirstDataKept) {
  TraceCapture trace(4);
  ASSERT_TRUE(trace.ok());
  EXPECT_EQ(UT_AVLInsert(tree_, 5, Ptr(1)), 0);
  EXPECT_EQ(UT_AVLInsert(tree_, 5, Ptr(2)), -1);
  EXPECT_EQ(UT_AVLSearch(tree_, 5), Ptr(1));
  EXPECT_EQ(TreeFault(tree_, 1), "");
  EXPECT_EQ(trace.Take(), "The key = 5 is already present in the AVL Tree\n");
  EXPECT_TRUE(LockFree(tree_->lock));
}

TEST_F(AvlTest, WarningsPrintOnlyWhileTheLevelAllows) {
  struct Case {
    int level;
    bool printed;
  };
  // Levels 4 and 5 pin the boundary: the warning appears up to 4 and is gone from 5 on. The tree
  // is empty throughout, so the same removal can be repeated for each level.
  for (const Case c : {Case{1, true}, Case{4, true}, Case{5, false}, Case{6, false}}) {
    SCOPED_TRACE(c.level);
    TraceCapture trace(c.level);
    ASSERT_TRUE(trace.ok());
    UT_AVLRemove(tree_, -7);
    EXPECT_EQ(trace.Take(), c.printed ? "The key =-7 is not present in the AVL Tree.\n" : "");
  }
}

TEST_F(AvlTest, AbsentKeysAndNullTrees) {
  EXPECT_EQ(UT_AVLSearch(tree_, 0), nullptr) << "empty tree";
  for (int k : {10, 5, 15}) ASSERT_EQ(UT_AVLInsert(tree_, k, Ptr(static_cast<std::uintptr_t>(k))), 0);
  UT_AVLRemove(tree_, 7);
  EXPECT_EQ(TreeFault(tree_, 3), "");
  // 10, 5, 15 goes in without a rotation, so 10 is the root from the start. Removing the absent 7
  // must not rebalance anything.
  EXPECT_EQ(tree_->root->key, 10);
  for (int k : {10, 5, 15}) EXPECT_EQ(UT_AVLSearch(tree_, k), Ptr(static_cast<std::uintptr_t>(k)));
  EXPECT_EQ(UT_AVLSearch(tree_, 7), nullptr);
  EXPECT_TRUE(LockFree(tree_->lock));

  EXPECT_EQ(UT_AVLInsert(nullptr, 1, Ptr(1)), -1);
  EXPECT_EQ(UT_AVLSearch(nullptr, 1), nullptr);
  UT_AVLRemove(nullptr, 1);
  UT_FreeAVLTree(nullptr);
}

// Each new key is the largest so far and lands at the far end of the larger side. Without
// rotations this would grow a chain 1000 nodes deep. Checking the whole tree after each step makes
// a failure name the key that caused it.
TEST_F(AvlTest, AscendingInsertsStayBalanced) {
  for (int k = 1; k <= 1000; ++k) {
    ASSERT_EQ(UT_AVLInsert(tree_, k, Ptr(static_cast<std::uintptr_t>(k))), 0);
    ASSERT_EQ(TreeFault(tree_, static_cast<std::size_t>(k)), "") << "after inserting " << k;
  }
  for (int k = 1; k <= 1000; ++k) ASSERT_EQ(UT_AVLSearch(tree_, k), Ptr(static_cast<std::uintptr_t>(k))) << k;
  // Removing in the same order keeps it balanced too.
  for (int k = 1; k <= 1000; ++k) {
    // The smallest key goes each time, so it is always the smaller side that shrinks and the
    // larger side that has to be rotated back.
    UT_AVLRemove(tree_, k);
    ASSERT_EQ(TreeFault(tree_, static_cast<std::size_t>(1000 - k)), "") << "after removing " << k;
  }
}

// Each case builds a tree, removes its root and checks which key takes the place. In the second
// case the inserts leave 20 at the root with a smaller side of height 3 and a larger side of
// height 2, so its balance is -1. The predecessor is the largest key below 20, found by going from
// 10 to 15 to 17, and 17 becomes the root.
TEST_F(AvlTest, RemovedNodeGivesWayByItsBalance) {
  struct Case {
    const char* name;
    std::vector<int> keys;
    int root_balance;
    int new_root;
  };
  const Case cases[] = {
      {"leaning to the smaller side: predecessor", {10, 5, 15, 3}, -1, 5},
      {"leaning to the smaller side, deeper", {20, 10, 30, 5, 15, 25, 3, 12, 17, 1}, -1, 17},
      {"balanced: successor", {10, 5, 15}, 0, 15},
      {"balanced, deeper: successor", {20, 10, 30, 5, 15, 25, 35}, 0, 25},
      {"leaning to the larger side: successor", {10, 5, 15, 20}, 1, 15},
      {"one child: the child", {10, 5}, -1, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UtAvlTree* t = UT_CreateAVLTree();
    ASSERT_NE(t, nullptr);
    for (int k : c.keys) ASSERT_EQ(UT_AVLInsert(t, k, Ptr(static_cast<std::uintptr_t>(k))), 0);
    ASSERT_EQ(TreeFault(t, c.keys.size()), "");
    // The shape follows from the insert order. If rebalancing ever produced another root balance,
    // the case would exercise a different branch than its name says, so it stops here.
    ASSERT_EQ(t->root->balance, c.root_balance) << "the case's premise";
    const int old_root = t->root->key;
    UT_AVLRemove(t, old_root);
    EXPECT_EQ(t->root->key, c.new_root);
    EXPECT_EQ(TreeFault(t, c.keys.size() - 1), "");
    EXPECT_EQ(UT_AVLSearch(t, old_root), nullptr);
    // The node that takes the root's place must keep its own key and data together, and no other
    // key may be lost on the way.
    for (int k : c.keys) {
      if (k != old_root) {
        EXPECT_EQ(UT_AVLSearch(t, k), Ptr(static_cast<std::uintptr_t>(k))) << k;
      }
    }
    UT_FreeAVLTree(t);
  }
}

TEST_F(AvlTest, RandomInsertsAndRemovesMatchAMap) {
  // Small keys collide often; the extremes are more than 2^31 apart.
  std::vector<std::int32_t> pool;
  for (int k = -150; k <= 150; ++k) pool.push_back(k);
  // A compare that subtracted these keys in 32 bits would get it wrong: INT32_MAX - INT32_MIN is
  // 2^32 - 1, which wraps to -1 and reverses the order.
  for (std::int32_t k : {INT32_MIN, INT32_MIN + 1, INT32_MAX - 1, INT32_MAX}) pool.push_back(k);
  std::map<std::int32_t, void*> model;
  std::uint32_t seed = 2024;
  auto next = [&seed] {
    // The fixed seed repeats the same sequence on every run, so the op number in a failure message
    // can be reproduced. The shift drops the low bits, which are the least random in such a
    // generator: the lowest one merely alternates.
    seed = seed * 1664525U + 1013904223U;
    return seed >> 8;
  };
  for (int op = 0; op < 20000; ++op) {
    const std::int32_t key = pool[next() % pool.size()];
    // Six draws in ten insert. The tree therefore stays well filled without holding the whole
    // pool, and both duplicate inserts and removals of absent keys keep occurring.
    if (next() % 10 < 6) {
      // op + 1 is never zero, so stored data can't be mistaken for the NULL of an absent key. It
      // also differs for each op, so a duplicate insert that replaced the first data would show.
      void* data = Ptr(static_cast<std::uintptr_t>(op + 1));
      const int expect = model.count(key) ? -1 : 0;
      ASSERT_EQ(UT_AVLInsert(tree_, key, data), expect) << "op " << op << " insert " << key;
      // emplace leaves an existing entry alone, the same rule as the tree's, so a refused insert
      // needs no branch here.
      model.emplace(key, data);
    } else {
      UT_AVLRemove(tree_, key);
      model.erase(key);
    }
    const auto it = model.find(key);
    ASSERT_EQ(UT_AVLSearch(tree_, key), it == model.end() ? nullptr : it->second) << "op " << op;
    ASSERT_EQ(TreeFault(tree_, model.size()), "") << "op " << op;
  }
  // Inside the loop only the key just used was looked up; this goes over every key that is left.
  for (const auto& [k, v] : model) ASSERT_EQ(UT_AVLSearch(tree_, k), v) << k;
}

// Thread w uses the keys from w * 1000 to w * 1000 + 299, so no two threads share one and each
// knows what its own calls must return. Faults are counted in an atomic and judged after the join.
TEST_F(AvlTest, ThreadsInsertSearchAndRemoveAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kKeys = 300;
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([this, w, &faults] {
      for (int i = 0; i < kKeys; ++i) {
        const int key = w * 1000 + i;
        if (UT_AVLInsert(tree_, key, Ptr(static_cast<std::uintptr_t>(key + 1))) != 0) ++faults;
        if (UT_AVLSearch(tree_, key) != Ptr(static_cast<std::uintptr_t>(key + 1))) ++faults;
        // The result depends on timing and is ignored. The call walks a part of the tree that
        // another thread may be changing, which only the lock keeps consistent.
        UT_AVLSearch(tree_, ((w + 1) % kThreads) * 1000 + i);  // another thread's key
        if (i % 2 == 0) UT_AVLRemove(tree_, key);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(faults, 0);
  // Each thread removes its even i, which leaves 150 of its 300 keys: 600 nodes in all.
  EXPECT_EQ(TreeFault(tree_, kThreads * kKeys / 2), "");
  for (int w = 0; w < kThreads; ++w) {
    for (int i = 0; i < kKeys; ++i) {
      const int key = w * 1000 + i;
      EXPECT_EQ(UT_AVLSearch(tree_, key), i % 2 ? Ptr(static_cast<std::uintptr_t>(key + 1)) : nullptr) << key;
    }
  }
}

// -------------------------------------------------------------------- list

struct Node {
  // Must stay the first member: the list treats the start of any node as its link.
  Node* next;
  int id;
};

// Stops at 100 ids, so a list whose links form a ring gives wrong contents instead of an endless
// loop.
std::vector<int> Contents(const UtList* l) {
  std::vector<int> ids;
  for (auto* n = static_cast<const Node*>(l->head); n && ids.size() < 100; n = n->next) ids.push_back(n->id);
  return ids;
}

// Replays short scripts and compares contents, head and tail with the table. The tail is the easy
// one to get wrong: in T0T1R1T2, removing node 1 must move the tail back to node 0, or node 2
// would be hung on the removed node and never be reached from the head.
TEST(UtList, HeadAndTailFollowEveryChange) {
  // Ops: 'T' add to tail, 'F' add to front, 'R' remove; on node ids 0..3.
  struct Case {
    const char* ops;
    std::vector<int> contents;
    int tail;  // -1: none
  };
  const Case cases[] = {
      {"T0", {0}, 0},
      {"T0R0", {}, -1},
      {"T0T1T2R1", {0, 2}, 2},
      {"T0T1R1", {0}, 0},
      {"T0T1R0", {1}, 1},
      {"T0R3", {0}, 0},
      {"R0", {}, -1},
      {"F0F1", {1, 0}, 0},
      {"T0F1T2", {1, 0, 2}, 2},
      {"T0R0T1", {1}, 1},
      {"T0T1R1T2", {0, 2}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ops);
    // Links start as garbage: adding to the tail must clear them.
    Node nodes[4];
    // The links form a ring, 0 to 1 to 2 to 3 and back to 0. If T0 left the link as it was,
    // Contents would run round the ring up to its limit instead of giving just 0.
    for (int i = 0; i < 4; ++i) nodes[i] = {&nodes[(i + 1) % 4], i};
    UtList* l = UT_CreateList();
    ASSERT_NE(l, nullptr);
    // An op is two characters, a letter and a digit, so a script must have an even length.
    for (const char* p = c.ops; *p; p += 2) {
      Node* n = &nodes[p[1] - '0'];
      if (p[0] == 'T') UT_AddToTail(l, n);
      if (p[0] == 'F') UT_AddToFront(l, n);
      if (p[0] == 'R') UT_RemoveNode(l, n);
    }
    EXPECT_EQ(Contents(l), c.contents);
    EXPECT_EQ(l->tail, c.tail < 0 ? nullptr : &nodes[c.tail]);
    if (c.tail >= 0) {
      EXPECT_EQ(nodes[c.tail].next, nullptr) << "the tail's link";
    }
    EXPECT_EQ(UT_IsListEmpty(l), c.contents.empty() ? 1 : 0);
    EXPECT_EQ(UT_GetFront(l), c.contents.empty() ? nullptr : &nodes[c.contents[0]]);
    EXPECT_EQ(Contents(l), c.contents) << "the front stays in place";
    EXPECT_TRUE(LockFree(l->lock));
    UT_FreeList(l);
  }
}

TEST(UtList, NullListAndNode) {
  EXPECT_EQ(UT_IsListEmpty(nullptr), 1);
  EXPECT_EQ(UT_GetFront(nullptr), nullptr);
  Node n{nullptr, 1};
  testing::internal::CaptureStdout();
  UT_AddToTail(nullptr, &n);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "UT_AddToTail: Adding to null list\n");
  UtList* l = UT_CreateList();
  ASSERT_NE(l, nullptr);
  UT_AddToTail(l, nullptr);
  UT_AddToFront(l, nullptr);
  UT_RemoveNode(l, nullptr);
  // A NULL node must neither become the head nor leave the lock held.
  EXPECT_EQ(UT_IsListEmpty(l), 1);
  EXPECT_TRUE(LockFree(l->lock));
  UT_FreeList(l);
  UT_FreeList(nullptr);
}

TEST(UtList, ProducersAndAConsumerAtOnce) {
  constexpr int kProducers = 3;
  constexpr int kEach = 500;
  // Sized once and never grown, since the list holds pointers to the elements and a reallocation
  // would leave them dangling.
  std::vector<Node> nodes(kProducers * kEach);
  for (std::size_t i = 0; i < nodes.size(); ++i) nodes[i] = {nullptr, static_cast<int>(i)};
  UtList* l = UT_CreateList();
  ASSERT_NE(l, nullptr);
  std::vector<int> taken;
  std::thread consumer([&] {
    // If a node gets lost, the consumer gives up after 20 s and the size check fails, instead of
    // the join waiting for ever.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (taken.size() < nodes.size() && std::chrono::steady_clock::now() < until) {
      auto* n = static_cast<Node*>(UT_GetFront(l));
      if (!n) {
        std::this_thread::yield();
        continue;
      }
      // Looking at the front and removing it are two separately locked steps. That works here
      // because there is a single consumer and the producers only append, so the front can't
      // change in between; two consumers could take the same node.
      UT_RemoveNode(l, n);
      taken.push_back(n->id);
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) UT_AddToTail(l, &nodes[static_cast<std::size_t>(p * kEach + i)]);
    });
  }
  for (auto& t : producers) t.join();
  consumer.join();
  ASSERT_EQ(taken.size(), nodes.size());
  // Each node once, and each producer's nodes in the order it added them.
  std::vector<int> last(kProducers, -1);
  std::vector<int> seen(nodes.size(), 0);
  for (int id : taken) {
    ++seen[static_cast<std::size_t>(id)];
    // id / kEach is the producer: id 1203 came from producer 2 and must exceed the last id seen
    // from 1000 to 1499. Starting at -1 lets id 0 pass.
    EXPECT_GT(id, last[id / kEach]);
    last[id / kEach] = id;
  }
  EXPECT_EQ(seen, std::vector<int>(nodes.size(), 1));
  EXPECT_EQ(UT_IsListEmpty(l), 1);
  EXPECT_EQ(l->tail, nullptr);
  UT_FreeList(l);
}

// ------------------------------------------------------------ sorted array

std::vector<std::uint32_t> Keys(const UtSortedArray* a) {
  std::vector<std::uint32_t> k;
  for (std::uint32_t i = 0; i < a->count; ++i) k.push_back(a->items[i].key);
  return k;
}

// A removal must wipe the slot it vacates, both key and data, and not just lower the count.
bool RestFree(const UtSortedArray* a) {
  for (std::uint32_t i = a->count; i < a->capacity; ++i) {
    if (a->items[i].key != UT_ARRAY_FREE_KEY || a->items[i].data) return false;
  }
  return true;
}

// Adding 3 after 7 has to shift 7 up, and removing 3 has to shift it down again with its data. Key
// 5 would belong between them, so its refusal also shows that nothing moved before the array was
// found full.
TEST(UtSortedArray, CapacityTwoTakesTwoItems) {
  UtSortedArray* a = UT_CreateSortedArray(2);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(RestFree(a));
  const UtArrayItem first{3, Ptr(3)}, second{7, Ptr(7)}, third{5, Ptr(5)};
  EXPECT_EQ(UT_AddElement(a, &second), 0);
  EXPECT_EQ(UT_AddElement(a, &first), 0);
  EXPECT_EQ(UT_AddElement(a, &third), -1);
  EXPECT_EQ(Keys(a), (std::vector<std::uint32_t>{3, 7}));
  EXPECT_EQ(UT_RemElement(a, &first), 0);
  ASSERT_EQ(a->count, 1U);
  EXPECT_EQ(a->items[0].key, 7U);
  EXPECT_EQ(a->items[0].data, Ptr(7));
  EXPECT_TRUE(RestFree(a));
  UT_FreeSortedArray(a);
}

TEST(UtSortedArray, KeysSortAsUnsigned) {
  UtSortedArray* a = UT_CreateSortedArray(4);
  ASSERT_NE(a, nullptr);
  // As a signed number 0x80000000 is the most negative value and would sort before 1.
  const UtArrayItem high{0x80000000U, Ptr(2)}, low{1, Ptr(1)};
  ASSERT_EQ(UT_AddElement(a, &high), 0);
  ASSERT_EQ(UT_AddElement(a, &low), 0);
  EXPECT_EQ(Keys(a), (std::vector<std::uint32_t>{1, 0x80000000U}));
  ASSERT_NE(UT_SearchElement(0x80000000U, a), nullptr);
  EXPECT_EQ(UT_SearchElement(0x80000000U, a)->data, Ptr(2));
  // The result points at the slot in the array, not at a copy.
  EXPECT_EQ(UT_SearchElement(1, a), &a->items[0]);
  EXPECT_EQ(UT_SearchElement(2, a), nullptr);
  UT_FreeSortedArray(a);
  EXPECT_EQ(UT_SearchElement(1, nullptr), nullptr);
}

TEST(UtSortedArray, RefusalsLeaveTheLockFree) {
  UtSortedArray* a = UT_CreateSortedArray(1);
  ASSERT_NE(a, nullptr);
  const UtArrayItem item{4, Ptr(4)}, absent{9, nullptr};
  EXPECT_EQ(UT_SearchElement(4, a), nullptr) << "empty array";
  ASSERT_EQ(UT_AddElement(a, &item), 0);
  struct Case {
    const char* name;
    int (*call)(UtSortedArray*, const UtArrayItem*);
    const UtArrayItem* item;
    const char* log;
  };
  const Case cases[] = {
      {"remove an absent key", UT_RemElement, &absent, "UT_RemElement: Element not found\n"},
      {"add to a full array", UT_AddElement, &absent, ""},
      {"add no item", UT_AddElement, nullptr, ""},
      {"remove no item", UT_RemElement, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.call(a, c.item), -1);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.log);
    EXPECT_TRUE(LockFree(a->lock));
    EXPECT_EQ(Keys(a), (std::vector<std::uint32_t>{4}));
  }
  EXPECT_EQ(UT_AddElement(nullptr, &item), -1);
  EXPECT_EQ(UT_RemElement(nullptr, &item), -1);
  EXPECT_EQ(UT_RemElement(a, &item), 0);
  EXPECT_EQ(UT_AddElement(a, &absent), 0) << "still usable";
  UT_FreeSortedArray(a);
  UT_FreeSortedArray(nullptr);
}

TEST(UtSortedArray, RandomAddsAndRemovesMatchAMultimap) {
  // The top keys include the free-item key itself.
  const std::uint32_t pool[] = {0, 1, 2, 5, 20, 0x7FFFFFFFU, 0x80000000U, 0xFFFFFFFDU, 0xFFFFFFFEU, 0xFFFFFFFFU};
  constexpr std::uint32_t kCapacity = 20;
  UtSortedArray* a = UT_CreateSortedArray(kCapacity);
  ASSERT_NE(a, nullptr);
  std::multimap<std::uint32_t, void*> model;
  std::uint32_t seed = 99;
  auto next = [&seed] {
    seed = seed * 1664525U + 1013904223U;
    return seed >> 8;
  };
  for (int op = 0; op < 5000; ++op) {
    const std::uint32_t key = pool[next() % std::size(pool)];
    const UtArrayItem item{key, Ptr(static_cast<std::uintptr_t>(op + 1))};
    if (next() % 2) {
      const int expect = model.size() < kCapacity ? 0 : -1;
      ASSERT_EQ(UT_AddElement(a, &item), expect) << "op " << op;
      // emplace puts an equal key behind those already there, so the position checks below also
      // fix the order of duplicates: the array must add a new one after the older ones.
      if (expect == 0) model.emplace(key, item.data);
    } else {
      const auto it = model.find(key);
      // Swallows the message that a removal prints when the key is absent.
      testing::internal::CaptureStdout();
      ASSERT_EQ(UT_RemElement(a, &item), it == model.end() ? -1 : 0) << "op " << op;
      testing::internal::GetCapturedStdout();
      if (it != model.end()) model.erase(it);
    }
    ASSERT_EQ(a->count, model.size()) << "op " << op;
    std::uint32_t i = 0;
    for (const auto& [k, v] : model) {
      ASSERT_EQ(a->items[i].key, k) << "op " << op << " position " << i;
      ASSERT_EQ(a->items[i].data, v) << "op " << op << " position " << i;
      ++i;
    }
    ASSERT_TRUE(RestFree(a)) << "op " << op;
    const UtArrayItem* found = UT_SearchElement(key, a);
    ASSERT_EQ(found != nullptr, model.count(key) > 0) << "op " << op;
    if (found) {
      ASSERT_EQ(found->key, key);
    }
  }
  UT_FreeSortedArray(a);
}

TEST(UtSortedArray, ThreadsAddSearchAndRemoveAtOnce) {
  constexpr int kThreads = 4;
  constexpr std::uint32_t kPer = 8;
  // Room for all four threads' eight keys at once, 32 in all, so no add may be refused however the
  // threads interleave.
  UtSortedArray* a = UT_CreateSortedArray(kThreads * kPer);
  ASSERT_NE(a, nullptr);
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([a, w, &faults] {
      for (int round = 0; round < 100; ++round) {
        for (std::uint32_t i = 0; i < kPer; ++i) {
          const UtArrayItem it{static_cast<std::uint32_t>(w) * 100 + i, Ptr(i + 1)};
          if (UT_AddElement(a, &it) != 0) ++faults;
        }
        for (std::uint32_t i = 0; i < kPer; ++i) {
          const std::uint32_t key = static_cast<std::uint32_t>(w) * 100 + i;
          // Only this thread adds or removes its keys, so the item stays put
          // until its own next change.
          const UtArrayItem* found = UT_SearchElement(key, a);
          // The pointer is only compared with NULL and not read through, since another thread's
          // add or remove may shift the items.
          if (!found) ++faults;
          // The data is left NULL because a removal matches by key alone.
          const UtArrayItem it{key, nullptr};
          if (UT_RemElement(a, &it) != 0) ++faults;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(faults, 0);
  EXPECT_EQ(a->count, 0U);
  EXPECT_TRUE(RestFree(a));
  UT_FreeSortedArray(a);
}

// -------------------------------------------------------------- byte order

TEST(UtByteOrder, WordsAreLeftInTheHostsOrderOnALittleEndianHost) {
  EXPECT_EQ(UT_IsLittleEndian(), std::endian::native == std::endian::little ? 1 : 0);
  const unsigned char wire[4] = {0x12, 0x34, 0x56, 0x78};
  std::uint32_t w;
  std::memcpy(&w, wire, sizeof w);
  VCORE_BigToLittleEndian(&w);
  unsigned char after[4];
  std::memcpy(after, &w, sizeof after);
  // Always little-endian in memory afterwards: the bytes are those of the
  // little-endian host untouched, or swapped on a big-endian one.
  const bool swapped = std::endian::native == std::endian::big;
  // On a little-endian host the word is 0x78563412 and stays so, which keeps 0x12 first in memory.
  // A big-endian host reads 0x12345678, and the swap puts 0x78 first.
  EXPECT_EQ(after[0], swapped ? 0x78 : 0x12);
  EXPECT_EQ(after[3], swapped ? 0x12 : 0x78);
  VCORE_BigToLittleEndian(nullptr);
}

}  // namespace
