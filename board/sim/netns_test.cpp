/*
 * Checks the verdict logic on a table of made-up facts, then the real probe in the namespace the
 * test program runs in. The table needs no privileges, as JudgeNetns reads nothing itself; the
 * second test depends on how the program was launched.
 */
#include "board/sim/netns.h"

#include <gtest/gtest.h>

namespace board::sim {
namespace {

TEST(Netns, Verdicts) {
  // Like real namespace links, the ids share a device and differ by inode. In the table, {} stands
  // for a fact that could not be read.
  const NsId host{4, 100}, mine{4, 200}, init_user{4, 300}, my_user{4, 400};
  struct Case {
    const char* name;
    NetnsFacts facts;
    NetnsVerdict verdict;
  } cases[] = {
      {"PID 1 shares it", {mine, mine, host, init_user, init_user, true}, NetnsVerdict::Host},
      {"PID 1 elsewhere", {mine, host, mine, init_user, init_user, true}, NetnsVerdict::Own},
      {"PID 1 closed, kthreadd shares it", {mine, {}, mine, init_user, init_user, true}, NetnsVerdict::Host},
      {"PID 1 closed, kthreadd elsewhere", {mine, {}, host, init_user, init_user, true}, NetnsVerdict::Own},
      {"both closed, owned by a user namespace of our own", {mine, {}, {}, my_user, my_user, false},
       NetnsVerdict::Own},
      {"both closed, owned by another user namespace", {mine, {}, {}, init_user, my_user, false},
       NetnsVerdict::Unknown},
      {"both closed, initial user namespace owns everything", {mine, {}, {}, init_user, init_user, true},
       NetnsVerdict::Unknown},
      {"both closed, owner unknown", {mine, {}, {}, {}, my_user, false}, NetnsVerdict::Unknown},
      {"own namespace unreadable", {{}, host, host, init_user, init_user, true}, NetnsVerdict::Unknown},
  };
  for (const auto& c : cases) {
    // Names the failing row, since every row fails at the same line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JudgeNetns(c.facts), c.verdict);
  }
}

// Test programs run in a network namespace of their own (tests/launcher).
TEST(Netns, TheLaunchersNamespaceIsOurOwn) {
  const NetnsFacts f = ProbeNetns();
  // Without this id the verdict could only be Unknown, so its absence is reported on its own.
  ASSERT_TRUE(f.self_net.has_value());
  ASSERT_TRUE(f.self_user.has_value());
  EXPECT_EQ(JudgeNetns(f), NetnsVerdict::Own);
}

}  // namespace
}  // namespace board::sim
