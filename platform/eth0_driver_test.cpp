// The VLAN, time offset and memory area wrappers on the simulated eth0
// driver.
#include <cerrno>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "board/board.h"
#include "board/sim/sim_board.h"
#include "board/sim/sim_eth0.h"
#include "platform/eth0_driver.h"
#include "tests/support/sim_root.h"

namespace {

using board::sim::SimBoard;
using ::testing::IsEmpty;

constexpr auto kEth0 = SimBoard::Driver::Eth0;

board::sim::Options Quiet() { return tkrb::test::QuietOptions(); }

class Eth0Wrappers : public ::testing::Test {
 protected:
  Eth0Wrappers() : root_(Quiet()) {}
  SimBoard& sim() { return root_.sim(); }
  tkrb::test::SimRoot root_;
};

// Walks one simulated driver through bad indexes, tagging and clearing. The steps build on each
// other: the tag set on wan0 must survive the clearing of eth0.
TEST_F(Eth0Wrappers, VlanTagOfEachInterface) {
  int prio = -1, id = -1;
  EXPECT_EQ(vlan_get_tag(2, &prio, &id), -1);
  EXPECT_EQ(vlan_set_tag(-1, 1, 1), -1);
  EXPECT_EQ(vlan_clear_tag(2), -1);
  EXPECT_EQ(sim().Opens(kEth0), 0u) << "a bad interface index opens nothing";
  // A call that fails must leave the caller's -1 in place.
  EXPECT_EQ(prio, -1);

  EXPECT_EQ(vlan_get_tag(0, &prio, &id), -3) << "untagged";
  ASSERT_EQ(vlan_set_tag(0, 9, 0x1234), 0);
  // 9 & 7 is 1, shifted to 0x2000; 0x1234 & 0xFFF is 0x234; together 0x2234.
  EXPECT_EQ(sim().vlan_tci("eth0"), 0x2234) << "priority and id masked to 3 and 12 bits";
  ASSERT_EQ(vlan_get_tag(0, &prio, &id), 0);
  EXPECT_EQ(prio, 1);
  EXPECT_EQ(id, 0x234);
  // Both outputs are optional, so a caller can merely ask whether a tag is set.
  EXPECT_EQ(vlan_get_tag(0, nullptr, nullptr), 0);

  ASSERT_EQ(vlan_set_tag(1, 5, 100), 0);
  EXPECT_EQ(sim().vlan_tci("wan0"), 5 << 13 | 100);
  ASSERT_EQ(vlan_get_tag(1, &prio, &id), 0);
  EXPECT_EQ(prio, 5);
  EXPECT_EQ(id, 100);
  ASSERT_EQ(vlan_clear_tag(0), 0);
  EXPECT_EQ(vlan_get_tag(0, &prio, &id), -3);
  EXPECT_EQ(vlan_get_tag(1, &prio, &id), 0) << "wan0 keeps its tag";
  EXPECT_EQ(sim().Command("vlan"), "ok eth0=none wan0=100/5\n");
}

TEST_F(Eth0Wrappers, TimeOffsetAndMemoryAreas) {
  ASSERT_EQ(eth_set_time_offset(-3600), 0);
  EXPECT_EQ(sim().time_offset(), -3600);

  std::uint32_t a = 0, n = 0;
  ASSERT_EQ(kmem_area0_get(&a, &n), 0);
  EXPECT_EQ(a, board::sim::kArea0Address);
  EXPECT_EQ(n, board::sim::kArea0Length);
  // Each output may be left out on its own; the other is still filled.
  ASSERT_EQ(kmem_area1_get(&a, nullptr), 0);
  EXPECT_EQ(a, board::sim::kArea1Address);
  EXPECT_EQ(kmem_area1_get(nullptr, &n), 0);
  EXPECT_EQ(n, board::sim::kArea1Length);
}

// Each wrapper's codes without a carrier and when the driver refuses.
TEST_F(Eth0Wrappers, FailureCodesOfEachWrapper) {
  int prio = 0, id = 0;
  std::uint32_t a = 0, n = 0;
  // refusal is what the simulated driver is told to answer, no_carrier and refused are what the
  // wrapper must then return. The memory areas map -1 to 1 and -7 to 7, while the other wrappers
  // give one fixed code whatever the refusal.
  struct Case {
    const char* what;
    unsigned request;
    int refusal;
    std::function<int()> call;
    int no_carrier;
    int refused;
  } cases[] = {
      {"vlan get", board::kEthVlanGet, -1, [&] { return vlan_get_tag(0, &prio, &id); }, -2, -3},
      {"vlan set", board::kEthVlanSet, -1, [] { return vlan_set_tag(1, 0, 10); }, -2, -3},
      {"vlan clear", board::kEthVlanClear, -1, [] { return vlan_clear_tag(0); }, -2, -3},
      {"time offset", board::kEthTimeOffset, -1, [] { return eth_set_time_offset(1); }, -1, -2},
      {"area 0, refused with -1", board::kEthMemoryArea, -1, [&] { return kmem_area0_get(&a, &n); }, -100, 1},
      {"area 1, refused with -7", board::kEthMemoryArea, -7, [&] { return kmem_area1_get(&a, &n); }, -100, 7},
  };
  ASSERT_EQ(vlan_set_tag(0, 3, 30), 0);  // so that only a refusal fails the get
  // Taken after the preparing set, so that its open is not counted below.
  const unsigned opens = sim().Opens(kEth0);
  sim().FailOpen(kEth0, EPERM);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.no_carrier);
  }
  // The driver opens again from here on, so the second round reaches the requests themselves.
  sim().FailOpen(kEth0, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim().FailRequest(kEth0, c.request, c.refusal);
    // Zeroed for each case, so that a nonzero value afterwards can only come from the refused
    // call.
    a = n = 0;
    EXPECT_EQ(c.call(), c.refused);
    EXPECT_EQ(a | n, 0u) << "a refused request leaves the outputs alone";
    // Takes the refusal back before the next case; both memory area cases use the same request
    // number, and the last check expects no failure to be left.
    sim().FailRequest(kEth0, c.request, 0);
  }
  // Six cases ran in each round, yet the difference is 6: the opens refused in the first round do
  // not count.
  EXPECT_EQ(sim().Opens(kEth0) - opens, 6u) << "one carrier per request";
  EXPECT_EQ(sim().Command("fail"), "ok count=0\n");
}

}  // namespace
