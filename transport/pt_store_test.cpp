#include "transport/pt_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace {

// A node whose packet carries a sequence key and a payload pattern.
void Fill(PtPktNode* n, std::uint16_t seq, int payload_len, std::uint8_t pattern) {
  std::uint8_t* p = ptPktNodePacket(n);
  std::memset(p, 0, 14);
  p[4] = static_cast<std::uint8_t>(payload_len >> 8);
  p[5] = static_cast<std::uint8_t>(payload_len);
  std::memcpy(p + 6, &seq, 2);
  std::memset(p + 14, pattern, static_cast<std::size_t>(payload_len));
  n->dwDestIp = 0x0A000000u + pattern;
}

bool Intact(const PtPktNode* n, int payload_len, std::uint8_t pattern) {
  const std::uint8_t* p = ptPktNodePacket(n) + 14;
  return std::all_of(p, p + payload_len, [&](std::uint8_t b) { return b == pattern; }) &&
         n->dwDestIp == 0x0A000000u + pattern;
}

int Off(const PtPktNode* n, const PtPktNode* base) {
  return static_cast<int>(reinterpret_cast<const std::uint8_t*>(n) - reinterpret_cast<const std::uint8_t*>(base));
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ptMemFailAfter(-1);
    ASSERT_EQ(ptPktStoreInit(), 0);
  }
  void TearDown() override {
    ptMemFailAfter(-1);
    ptPktStoreDestroy();
  }
  // Allocates, fills and keeps (as after a first transmission).
  PtPktNode* Kept(int payload_len, std::uint8_t pattern = 1) {
    PtPktNode* n = ptPktStoreAlloc(payload_len);
    EXPECT_NE(n, nullptr);
    if (!n) return nullptr;
    Fill(n, static_cast<std::uint16_t>(0x100 + pattern), payload_len, pattern);
    ptPktStoreKeep(n);
    return n;
  }
  PtPktStoreInfo Info() { return ptPktStoreGetInfo(); }
};

TEST_F(StoreTest, NodeSizes) {
  const struct {
    int payload;
    int size;
  } cases[] = {{0, 52}, {1, 56}, {3, 56}, {4, 56}, {5, 60}, {1023, 1076}, {1024, 1076}, {1025, 0}, {-1, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(ptPktNodeSize(c.payload), c.size) << c.payload;
    PtPktNode* n = ptPktStoreAlloc(c.payload);
    if (c.size == 0) {
      EXPECT_EQ(n, nullptr) << c.payload;
      continue;
    }
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->wSize, c.size);
    EXPECT_EQ(n->wMark, PT_NODE_NOT_WAITING);
    EXPECT_TRUE(ptPktStoreIsRingNode(n));
    ptPktStoreDiscard(n);
  }
  EXPECT_EQ(Info().tail, Info().head);
}

TEST_F(StoreTest, KeepMarksAndReleaseReclaimsOnlyFromTheTail) {
  PtPktNode* a = Kept(4, 1);
  PtPktNode* b = Kept(8, 2);
  PtPktNode* c = Kept(0, 3);
  EXPECT_EQ(a->wMark, 0x101);
  EXPECT_EQ(Info().ring_waiting, 3);
  EXPECT_EQ(Info().head, 56 + 60 + 52);

  ptPktStoreRelease(b);  // not at the tail: its space waits
  EXPECT_EQ(b->wMark, PT_NODE_NOT_WAITING);
  EXPECT_EQ(Info().tail, 0);
  EXPECT_EQ(Info().ring_waiting, 2);

  ptPktStoreRelease(a);  // the tail node only, though b is free
  EXPECT_EQ(Info().tail, Off(b, a));

  ptPktStoreRelease(b);  // a second release changes nothing
  EXPECT_EQ(Info().tail, Off(b, a));

  ptPktStoreRelease(c);  // reaches the tail: b and c both come back
  EXPECT_EQ(Info().tail, Info().head);
  EXPECT_EQ(Info().ring_waiting, 0);
}

TEST_F(StoreTest, DiscardOfAnUnsentNodeGivesItsSpaceBack) {
  PtPktNode* a = ptPktStoreAlloc(100);
  ASSERT_NE(a, nullptr);
  ptPktStoreDiscard(a);
  EXPECT_EQ(Info().tail, Info().head);
  // Releasing a node that never waited does nothing either.
  const int t = Info().tail;
  PtPktNode* w = Kept(10);
  PtPktNode* fresh = ptPktStoreAlloc(10);
  ptPktStoreRelease(fresh);
  EXPECT_EQ(Info().tail, t);
  ptPktStoreRelease(w);
  EXPECT_EQ(Info().tail, t + Off(fresh, w));
  ptPktStoreDiscard(fresh);
  EXPECT_EQ(Info().tail, Info().head);
}

// Fills the ring from begin so that exactly `left` bytes remain before its
// end; returns the nodes, all kept.
std::vector<PtPktNode*> FillTo(StoreTest* t, int left, PtPktNode** first) {
  std::vector<PtPktNode*> v;
  int used = 0;
  while (PT_STORE_RING_BYTES - used - left >= 1076 + 52) {
    v.push_back(ptPktStoreAlloc(1024));
    used += 1076;
  }
  const int rest = PT_STORE_RING_BYTES - used - left;  // 52..1127, a multiple of 4
  if (rest > 1076) {
    v.push_back(ptPktStoreAlloc(rest - 52 - 52));
    v.push_back(ptPktStoreAlloc(0));
  } else if (rest > 0) {
    v.push_back(ptPktStoreAlloc(rest - 52));
  }
  for (std::size_t i = 0; i < v.size(); ++i) {
    Fill(v[i], static_cast<std::uint16_t>(i), v[i]->wSize - 52, static_cast<std::uint8_t>(i + 1));
    ptPktStoreKeep(v[i]);
  }
  *first = v.front();
  (void)t;
  return v;
}

TEST_F(StoreTest, ExactFitAtTheEndGoesToBeginAndLeavesAWrapMark) {
  PtPktNode* base = nullptr;
  auto nodes = FillTo(this, 200, &base);
  ASSERT_EQ(Info().head, PT_STORE_RING_BYTES - 200);
  ptPktStoreRelease(nodes[0]);
  ptPktStoreRelease(nodes[1]);  // the tail is now 2152 bytes in
  std::uint8_t* old_head = reinterpret_cast<std::uint8_t*>(base) + PT_STORE_RING_BYTES - 200;
  std::memset(old_head, 0xAB, 200);

  PtPktNode* n = ptPktStoreAlloc(200 - 52);  // exactly the 200 bytes left: no room
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n, base);
  EXPECT_EQ(Info().head, 200);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(old_head[i], 0) << i;
  EXPECT_EQ(old_head[16], 0xAB);
  Fill(n, 0x777, 148, 0x77);
  ptPktStoreKeep(n);

  // Releasing everything before the mark brings the tail to begin.
  for (std::size_t i = 2; i < nodes.size(); ++i) ptPktStoreRelease(nodes[i]);
  EXPECT_EQ(Info().tail, 0);
  ptPktStoreRelease(n);
  EXPECT_EQ(Info().tail, Info().head);
}

TEST_F(StoreTest, TailSkipsAShortEndWithoutAMark) {
  PtPktNode* base = nullptr;
  auto nodes = FillTo(this, 48, &base);  // fewer than 52 bytes left
  ptPktStoreRelease(nodes[0]);
  PtPktNode* n = ptPktStoreAlloc(0);
  ASSERT_EQ(n, base);
  Fill(n, 5, 0, 9);
  ptPktStoreKeep(n);
  for (std::size_t i = 1; i < nodes.size(); ++i) ptPktStoreRelease(nodes[i]);
  EXPECT_EQ(Info().tail, 0);
  ptPktStoreRelease(n);
  EXPECT_EQ(Info().tail, Info().head);
}

TEST_F(StoreTest, FullRingOverflowsToTheHeapAndRequeueFollowsTheRoom) {
  std::vector<PtPktNode*> ring;
  PtPktNode* n;
  while ((n = ptPktStoreAlloc(48)) && ptPktStoreIsRingNode(n)) {
    Fill(n, static_cast<std::uint16_t>(ring.size()), 48, static_cast<std::uint8_t>(ring.size()));
    ptPktStoreKeep(n);
    ring.push_back(n);
  }
  // 20480 / 100 = 204.8: the room must exceed the node, so 204 fit.
  EXPECT_EQ(ring.size(), 204u);
  ASSERT_NE(n, nullptr);  // the first one that did not fit, from the heap
  ptPktStoreDiscard(n);

  PtPktNode* h = Kept(48, 0xEE);
  ASSERT_FALSE(ptPktStoreIsRingNode(h));
  EXPECT_EQ(Info().heap_waiting, 1);

  // No ring room: the copy comes from the heap, content and mark kept.
  PtPktNode* c1 = ptPktStoreRequeue(ring[5]);
  ASSERT_NE(c1, nullptr);
  EXPECT_FALSE(ptPktStoreIsRingNode(c1));
  EXPECT_TRUE(Intact(c1, 48, 5));
  EXPECT_EQ(c1->wMark, ring[5]->wMark);
  EXPECT_EQ(Info().heap_waiting, 2);

  // Heap exhausted as well: nothing.
  ptMemFailAfter(0);
  EXPECT_EQ(ptPktStoreAlloc(48), nullptr);
  EXPECT_EQ(ptPktStoreRequeue(ring[6]), nullptr);
  ptMemFailAfter(-1);

  // Room at the tail again: the copy goes to the ring's head.
  ptPktStoreRelease(ring[0]);
  ptPktStoreRelease(ring[1]);
  PtPktNode* const first = ring[0];
  ring.erase(ring.begin(), ring.begin() + 2);
  PtPktNode* c2 = ptPktStoreRequeue(ring[5]);
  ASSERT_NE(c2, nullptr);
  EXPECT_TRUE(ptPktStoreIsRingNode(c2));
  EXPECT_EQ(c2, first);
  EXPECT_TRUE(Intact(c2, 48, 7));
  EXPECT_TRUE(Intact(ring[5], 48, 7));
  EXPECT_EQ(Info().ring_waiting, 204 - 2 + 1);

  ptPktStoreRelease(h);
  ptPktStoreRelease(c1);
  ptPktStoreRelease(h);  // freed once only
  EXPECT_EQ(Info().heap_waiting, 0);
  for (PtPktNode* r : ring) ptPktStoreRelease(r);
  EXPECT_EQ(Info().tail, 0);  // past the wrap mark, at the copy
  ptPktStoreRelease(c2);
  EXPECT_EQ(Info().tail, Info().head);
}

TEST_F(StoreTest, RequeueRefusesAHeaderThatOutgrowsItsNode) {
  PtPktNode* n = Kept(8, 3);
  ptPktNodePacket(n)[5] = 200;  // claims more payload than the node holds
  EXPECT_EQ(ptPktStoreRequeue(n), nullptr);
  ptPktStoreRelease(n);
}

TEST_F(StoreTest, AckTakesTheSendLockAndIgnoresNull) {
  ptPktSendLockInit();
  PtPktNode* n = Kept(20);
  ptPktStoreAck(nullptr);
  ptPktStoreAck(n);
  EXPECT_EQ(Info().ring_waiting, 0);
  EXPECT_EQ(Info().tail, Info().head);
  ptPktSendLockDestroy();
}

// Random traffic against invariants rather than a copy of the algorithm:
// live nodes never overlap, their content survives, and once every node is
// released the ring is empty again.
TEST_F(StoreTest, RandomTrafficKeepsLiveNodesApartAndIntact) {
  struct Live {
    PtPktNode* n;
    int len;
    std::uint8_t pat;
  };
  std::mt19937 rng(99);
  std::vector<Live> live;
  std::uint8_t next_pat = 1;
  int heap_seen = 0;
  for (int step = 0; step < 8000; ++step) {
    const unsigned op = rng() % 10;
    if (op < 5 || live.empty()) {
      const int len = static_cast<int>(rng() % (rng() % 8 == 0 ? 1025 : 120));
      PtPktNode* n = ptPktStoreAlloc(len);
      ASSERT_NE(n, nullptr);
      const std::uint8_t pat = next_pat++;
      if (next_pat == 0) next_pat = 1;
      Fill(n, static_cast<std::uint16_t>(step & 0x7FFF), len, pat);
      if (rng() % 16 == 0) {
        ptPktStoreDiscard(n);
        continue;
      }
      ptPktStoreKeep(n);
      live.push_back({n, len, pat});
    } else if (op < 8) {
      // Release one, mostly old ones, as ACKs tend to come.
      const std::size_t i = (rng() % 4 == 0) ? rng() % live.size() : rng() % std::min<std::size_t>(live.size(), 3);
      ASSERT_TRUE(Intact(live[i].n, live[i].len, live[i].pat)) << "step " << step;
      ptPktStoreRelease(live[i].n);
      live.erase(live.begin() + static_cast<long>(i));
    } else {
      // A retransmission: copy, then release the original.
      const std::size_t i = rng() % live.size();
      PtPktNode* c = ptPktStoreRequeue(live[i].n);
      ASSERT_NE(c, nullptr);
      ASSERT_TRUE(Intact(c, live[i].len, live[i].pat));
      ptPktStoreRelease(live[i].n);
      live[i].n = c;
    }
    // No two live ring nodes share a byte.
    std::vector<std::pair<const std::uint8_t*, const std::uint8_t*>> spans;
    for (const auto& l : live) {
      if (!ptPktStoreIsRingNode(l.n)) {
        ++heap_seen;
        continue;
      }
      const auto* b = reinterpret_cast<const std::uint8_t*>(l.n);
      spans.push_back({b, b + l.n->wSize});
    }
    std::sort(spans.begin(), spans.end());
    for (std::size_t k = 1; k < spans.size(); ++k) ASSERT_LE(spans[k - 1].second, spans[k].first) << "step " << step;
    const auto info = Info();
    ASSERT_EQ(info.ring_waiting + info.heap_waiting, static_cast<int>(live.size()));
  }
  EXPECT_GT(heap_seen, 0);  // the traffic did reach the overflow
  for (const auto& l : live) {
    ASSERT_TRUE(Intact(l.n, l.len, l.pat));
    ptPktStoreRelease(l.n);
  }
  EXPECT_EQ(Info().heap_waiting, 0);
  // Nodes released behind a waiting one keep their space until a later
  // release reaches the tail; then nothing of the ring is lost.
  PtPktNode* last = Kept(0);
  ptPktStoreRelease(last);
  EXPECT_EQ(Info().tail, Info().head);
}

}  // namespace
