/*
 * Drives the duplicate filter with a hand-set clock, so that the hold time is tested to the
 * millisecond without waiting. The fixture gives each test an empty filter and a full pool. A
 * table of packet sequences covers the answers of ptDupCheck, and separate tests cover the
 * buckets, the use of pool and heap, failing memory and ptDupSeen.
 */
#include "transport/pt_dup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "transport/pt_node.h"

namespace {

std::int64_t g_now_ms = 1'000'000;
// Splits milliseconds into the filter's two fields: 1002999 becomes 1002 s and 999000 us.
PtDupTime TestClock() { return {g_now_ms / 1000, static_cast<std::int32_t>((g_now_ms % 1000) * 1000)}; }

class DupFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now_ms = 1'000'000;
    ptDupSetClock(TestClock);
    ptDupInit();
  }
  void TearDown() override {
    // Allocation is restored and the filter emptied before the real clock returns, so a failed
    // test leaves nothing behind for the next one.
    ptMemFailAfter(-1);
    ptDupInit();
    ptDupSetClock(nullptr);
  }
};

// inet_addr gives network order, the form in which the filter expects addresses.
std::uint32_t Ip(const char* s) { return inet_addr(s); }

struct Step {
  const char* ip;
  std::uint16_t port, seq, checksum;
  int after_ms;  // clock advance before the packet
  int dup;
};

// One named run of packets against a filter that starts empty. The steps build on each other,
// since neither clock nor records are reset between them.
struct Case {
  const char* name;
  std::vector<Step> steps;
};

class DupCases : public DupFilter, public ::testing::WithParamInterface<Case> {};

TEST_P(DupCases, AnswersEachPacketAsTheTableSays) {
  int i = 0;
  for (const Step& s : GetParam().steps) {
    g_now_ms += s.after_ms;
    EXPECT_EQ(ptDupCheck(Ip(s.ip), htons(s.port), s.seq, s.checksum), s.dup) << "step " << i;
    ++i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, DupCases,
    ::testing::Values(
        Case{"repeat_within_hold", {{"10.0.0.2", 5588, 7, 0x1111, 0, 0}, {"10.0.0.2", 5588, 7, 0x1111, 2999, 1}}},
        Case{"repeat_at_hold_is_new", {{"10.0.0.2", 5588, 7, 0x1111, 0, 0}, {"10.0.0.2", 5588, 7, 0x1111, 3000, 0}}},
        // A duplicate refreshes the time: repeated every 2 s it stays one.
        Case{"repeat_refreshes",
             {{"10.0.0.2", 5588, 7, 1, 0, 0}, {"10.0.0.2", 5588, 7, 1, 2000, 1}, {"10.0.0.2", 5588, 7, 1, 2000, 1}}},
        Case{"a_b_a_all_new",
             {{"10.0.0.2", 5588, 7, 1, 0, 0}, {"10.0.0.2", 5588, 8, 2, 10, 0}, {"10.0.0.2", 5588, 7, 1, 10, 0}}},
        Case{"same_seq_other_checksum", {{"10.0.0.2", 5588, 7, 1, 0, 0}, {"10.0.0.2", 5588, 7, 2, 10, 0}}},
        Case{"other_port_is_other_source", {{"10.0.0.2", 5588, 7, 1, 0, 0}, {"10.0.0.2", 5589, 7, 1, 10, 0},
                                            {"10.0.0.2", 5588, 7, 1, 10, 1}}},
        // 10.0.0.2 and 10.0.0.4 share bucket 0 (even byte sums).
        Case{"shared_bucket_separate_records",
             {{"10.0.0.2", 1, 7, 1, 0, 0}, {"10.0.0.4", 1, 7, 1, 0, 0}, {"10.0.0.2", 1, 7, 1, 0, 1},
              {"10.0.0.4", 1, 7, 1, 0, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DupFilter, BucketsByByteSumParity) {
  ptDupCheck(Ip("10.0.0.2"), 1, 1, 1);  // sum 12: bucket 0
  ptDupCheck(Ip("10.0.0.3"), 1, 1, 1);  // sum 13: bucket 1
  ptDupCheck(Ip("10.0.0.5"), 1, 1, 1);  // sum 15: bucket 1
  const PtDupInfo info = ptDupGetInfo();
  EXPECT_EQ(info.records[0], 1);
  EXPECT_EQ(info.records[1], 2);
}

// The head and three pool records hold four sources, so the fifth needs the heap. The byte sums
// 12, 14, 16, 18 and 20 are even, which puts the five in bucket 0.
TEST_F(DupFilter, FifthLiveSourceOfABucketTakesTheHeapAndGivesItBack) {
  const char* ips[] = {"10.0.0.2", "10.0.0.4", "10.0.0.6", "10.0.0.8", "10.0.0.10"};
  for (int i = 0; i < 4; ++i) ptDupCheck(Ip(ips[i]), 1, 1, 1);
  PtDupInfo info = ptDupGetInfo();
  EXPECT_EQ(info.records[0], 4);
  EXPECT_EQ(info.pool_free, 0);
  EXPECT_EQ(info.heap_live, 0);
  ptDupCheck(Ip(ips[4]), 1, 1, 1);
  info = ptDupGetInfo();
  EXPECT_EQ(info.records[0], 5);
  EXPECT_EQ(info.heap_live, 1);
  // Once all have expired, the next lookups in that bucket free the chain.
  g_now_ms += 3000;
  // This is the sixth lookup, so the ageing turn falls on bucket 1, which is empty. The chain is
  // freed by the walk through bucket 0, and the expired head takes the new packet.
  ptDupCheck(Ip("10.0.0.2"), 1, 2, 2);
  info = ptDupGetInfo();
  EXPECT_EQ(info.records[0], 1);
  EXPECT_EQ(info.heap_live, 0);
  EXPECT_EQ(info.pool_free, 3);
}

TEST_F(DupFilter, HeapExhaustionCountsThePacketAsNew) {
  const char* ips[] = {"10.0.0.2", "10.0.0.4", "10.0.0.6", "10.0.0.8"};
  for (const char* ip : ips) ptDupCheck(Ip(ip), 1, 1, 1);
  // The pool is already used up here, so the next new source depends on the heap.
  ptMemFailAfter(0);
  EXPECT_EQ(ptDupCheck(Ip("10.0.0.10"), 1, 1, 1), 0);
  EXPECT_EQ(ptDupCheck(Ip("10.0.0.10"), 1, 1, 1), 0) << "no record was made";
  ptMemFailAfter(-1);
  EXPECT_EQ(ptDupCheck(Ip("10.0.0.2"), 1, 1, 1), 1) << "the others are kept";
}

TEST_F(DupFilter, SeenAnswersWithoutRecording) {
  EXPECT_EQ(ptDupSeen(Ip("10.0.0.2"), 1, 7, 1), 0);
  EXPECT_EQ(ptDupCheck(Ip("10.0.0.2"), 1, 7, 1), 0) << "Seen made no record";
  EXPECT_EQ(ptDupSeen(Ip("10.0.0.2"), 1, 7, 1), 1);
  g_now_ms += 3000;
  // At exactly 3000 ms the record has expired, the same limit that ptDupCheck applies.
  EXPECT_EQ(ptDupSeen(Ip("10.0.0.2"), 1, 7, 1), 0);
}

}  // namespace
