/*
 * Drives whole console sessions from outside: keys are typed into a rig, and the echoed text, the
 * busy and active flags and the count of wrong passwords are checked. The SessionTest cases run
 * mnt_Session on a second thread, so the test can type, watch or time it while it waits for input.
 * The command editor and the wrong-password count are globals, so the fixture sets them afresh
 * around each case. The last test calls small helpers without a session.
 */
#include "console/maint.h"

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/console_channels.h"
#include "tests/support/console_rig.h"

namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// Ends a session that got past the login; one that ends at the password prompt lacks it. It
// matches only while the session reads exactly this time.
const std::string kLogout = "\t\t\a\a- 10:24:36, 18 Dec 2012\n\r";

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_CmdEditor = CmdEditor{};
    ASSERT_EQ(cmd_init(&g_CmdEditor, MNT_PROMPT, MNT_HISTORY, cmd_maint.data(), cmd_maint.data() + cmd_maint.size()),
              0);
    mnt_SetLoginFails(0);
  }
  void TearDown() override {
    // The editor's two heap buffers are released by hand; the blank editor then keeps no stale
    // pointers for the next test.
    std::free(g_CmdEditor.prompt);
    std::free(g_CmdEditor.hist);
    g_CmdEditor = CmdEditor{};
    mnt_SetLoginFails(0);
  }
  // Runs one session on a thread of its own: it ends within limit or the
  // test fails.
  std::string Session(std::chrono::milliseconds limit = 10s) {
    // EXPECT, not ASSERT, lets a late session reach wait(), so its thread is done before the echo
    // is read.
    auto done = std::async(std::launch::async, [] { mnt_Session(); });
    EXPECT_EQ(done.wait_for(limit), std::future_status::ready) << "the session did not end";
    done.wait();
    return rig_.Echo();
  }
  tkrb::test::ConsoleRig rig_;
};

TEST_F(SessionTest, LoginRunsTheLoopAndLeaves) {
  rig_.Type("VOMZT more words\rbd\rx\r");
  const std::string out = Session();
  EXPECT_THAT(out, HasSubstr("Enter Password: ***** **** *****\n\r"));
  EXPECT_THAT(out, HasSubstr("\r\n\n\rmain> bd\n\r Board Issue   : 0\r\n\n\rmain> x\n\r\n\r"));
  EXPECT_THAT(out, EndsWith(kLogout));
  EXPECT_EQ(mnt_IsConsoleBusy(), 0);
  EXPECT_EQ(mnt_IsTaskActive(), 0);
  EXPECT_EQ(chan_in_is_locked(0), 0) << "exclusive input released";
}

TEST_F(SessionTest, BusyAndActiveFlagsCoverTheirParts) {
  rig_.ClockStep(0);
  auto done = std::async(std::launch::async, [] { mnt_Session(); });
  rig_.EchoUntil("Enter Password: ");
  EXPECT_EQ(mnt_IsConsoleBusy(), 1);
  EXPECT_EQ(mnt_IsTaskActive(), 0);
  EXPECT_EQ(chan_in_is_locked(0), 1);
  // The call reports 1, yet the text is dropped, not queued: it is still absent after the session
  // ends.
  EXPECT_EQ(con_printf_idle("suppressed"), 1) << "idle printing waits for the session's end";
  rig_.Type("vomzt\r");
  rig_.EchoUntil(MNT_PROMPT);
  EXPECT_EQ(mnt_IsTaskActive(), 1);
  rig_.Type("exit\r");
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(mnt_IsConsoleBusy(), 0);
  EXPECT_THAT(rig_.Echo(), Not(HasSubstr("suppressed")));
}

TEST_F(SessionTest, WrongPasswordAndEmptyLine) {
  rig_.Type("vomztx\r\r");
  const std::string out = Session();
  EXPECT_THAT(out, HasSubstr("******\n\r\a\a\t Bad input!\n\r\r\n####"));
  EXPECT_THAT(out, EndsWith("Enter Password: \n\r\n\r")) << "an empty line ends it";
  // Only the wrong password counts; the empty line that ends the login leaves the count at 1.
  EXPECT_EQ(mnt_LoginFails(), 1);
}

TEST_F(SessionTest, IdleEndsTheLoginAndTheLoop) {
  rig_.ClockStep(100);
  EXPECT_THAT(Session(), EndsWith("Enter Password: \n\r"));
  rig_.Type("vomzt\r");
  EXPECT_THAT(Session(), EndsWith(kLogout)) << "60 s without a key in the loop";
}

TEST_F(SessionTest, HoldAfterTheThirdWrongPassword) {
  // Doubling from 2000 would give 32000 at 8, so the cap of 30000 applies; 40 checks that a long
  // run of failures does not overflow.
  const std::pair<int, int> holds[] = {{1, 0}, {3, 0}, {4, 2000}, {5, 4000}, {6, 8000},
                                       {7, 16000}, {8, 30000}, {40, 30000}};
  for (const auto& [fails, ms] : holds) EXPECT_EQ(mnt_LoginHoldMs(fails), ms) << fails;

  // Typed ahead during the fourth one's hold: discarded, so no login.
  rig_.Type("a\rb\rc\rd\rvomzt\r");
  // The keys must be in before the session starts: a good password arriving after the hold would
  // log in.
  ASSERT_TRUE(rig_.Typed());
  rig_.ClockStep(10);
  const int before = tkrb::test::ConsoleRig::Now();
  const std::string out = Session();
  EXPECT_THAT(out, Not(HasSubstr(MNT_PROMPT)));
  EXPECT_EQ(mnt_LoginFails(), 4);
  // The clock counts 10 ms units, so 200 is 2 s.
  EXPECT_GT(tkrb::test::ConsoleRig::Now() - before, 200) << "held 2 s";
  // The count outlives the session; a good password clears it.
  rig_.ClockStep(1);
  rig_.Type("vomzt\rx\r");
  EXPECT_THAT(Session(), EndsWith(kLogout));
  EXPECT_EQ(mnt_LoginFails(), 0);
}

TEST_F(SessionTest, ConsoleMovedToAnotherLineEndsTheLoop) {
  auto done = std::async(std::launch::async, [] { mnt_Session(); });
  rig_.Type("vomzt\r");
  rig_.EchoUntil(MNT_PROMPT);
  ASSERT_GE(chan_in_set_line(0, 3), 0);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_THAT(rig_.Echo(), EndsWith(kLogout));
}

TEST(MaintHelpers, SubnetMacAndWords) {
  EXPECT_EQ(mnt_SameSubnet(0x0A0A0A14, 0x0A0A0A02, 0xFFFFFF00), 1);
  EXPECT_EQ(mnt_SameSubnet(0x0A0A0B14, 0x0A0A0A02, 0xFFFFFF00), 0);
  // Equal addresses still give 0 when they, or the mask, are zero.
  EXPECT_EQ(mnt_SameSubnet(0, 0, 0xFFFFFF00), 0);
  EXPECT_EQ(mnt_SameSubnet(1, 1, 0), 0);
  std::uint8_t mac[6] = {};
  EXPECT_EQ(mnt_ParseMac("02000010aBcD", mac), 1);
  EXPECT_EQ(mac[5], 0xCD);
  // In turn 11 digits, 13 digits, a non-hex letter and an empty text: exactly 12 hex digits pass.
  for (const char* bad : {"02000010abc", "02000010abcde", "0200001gabcd", ""}) EXPECT_EQ(mnt_ParseMac(bad, mac), 0);
  EXPECT_EQ(mnt_PrefixLen3("mr.w"), 2);
  EXPECT_EQ(mnt_PrefixLen3("abcdef"), 3);
  EXPECT_EQ(mnt_PrefixLen3("a b"), 1);
  CmdLine l{};
  std::snprintf(l.line, sizeof l.line, "ping ip=1.2.3.4 n=3");
  cmd_tokenize(&l);
  EXPECT_STREQ(mnt_FindArgText(&l, 1, "n="), "3");
  EXPECT_STREQ(mnt_FindArgText(&l, 0, "ip="), "1.2.3.4");
  // Word 1 holds "ip=", so a search that starts at word 2 misses it.
  EXPECT_EQ(mnt_FindArgText(&l, 2, "ip="), nullptr);
  EXPECT_EQ(mnt_Join64(1, 2), 0x200000001ull);
}

}  // namespace
