/*
 * Checks the two start gates and a complete Init_Task start. The gates are shared by the process,
 * so the fixture closes them before each gate test. Waiters block on threads of their own, and a
 * test polls the waiter counts until all have arrived before it lets Init_RunGates open the gates.
 * The last test runs the whole start on a simulated board and compares the console output and the
 * recorded commands.
 */
#include "spine/init_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <type_traits>
#include <string>
#include <vector>

#include "board/ipc.h"
#include "console/lmon.h"
#include "console/tty.h"
#include "tests/support/sim_root.h"

namespace {

using namespace std::chrono_literals;

// Runs f on a detached thread: a gate that never opens fails the test
// instead of hanging it.
template <typename F>
auto Detached(F f) -> std::future<decltype(f())> {
  // f must not refer to locals of the test, because the thread may outlive a test that gave up
  // waiting.
  std::promise<decltype(f())> p;
  // Taken before p moves into the thread. The future of a promise does not wait in its destructor,
  // as one from std::async would, so a stuck thread cannot hold up the test.
  auto fut = p.get_future();
  std::thread([f = std::move(f), p = std::move(p)]() mutable {
    // A void promise takes no value, so f has to run in a statement of its own before the signal.
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      p.set_value();
    } else {
      p.set_value(f());
    }
  }).detach();
  return fut;
}

// A waiter on gate 1 or 2.
std::future<int> Waiter(int gate) {
  return Detached([gate] { return gate == 1 ? Init_WaitStart1() : Init_WaitStart2(); });
}

// Polls every millisecond for up to 5 s and wants the exact count, so a surplus waiter that stays
// fails it too.
bool WaitersBecome(int gate, int n) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (Init_GateWaiters(gate) != n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class GatesTest : public ::testing::Test {
 protected:
  void SetUp() override { Init_CloseGates(); }
};

TEST_F(GatesTest, ClosedGateHoldsItsWaitersAndCountsThem) {
  auto a = Waiter(1);
  auto b = Waiter(1);
  auto c = Waiter(2);
  ASSERT_TRUE(WaitersBecome(1, 2));
  ASSERT_TRUE(WaitersBecome(2, 1));
  // The count alone does not show that a waiter is held; this checks that it has not returned.
  EXPECT_EQ(a.wait_for(50ms), std::future_status::timeout);

  auto gates = Detached([] { Init_RunGates(0, 1); });
  for (auto* f : {&a, &b, &c}) {
    ASSERT_EQ(f->wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f->get(), 0);
  }
  ASSERT_EQ(gates.wait_for(5s), std::future_status::ready) << "ends once nobody waits";
  EXPECT_EQ(Init_GateWaiters(1), 0);
  EXPECT_EQ(Init_GateWaiters(2), 0);
  EXPECT_EQ(Init_GateWaiters(3), -1);
}

TEST_F(GatesTest, OpeningLetsTwoFirstAndFourSecondGateWaitersThroughAtOnce) {
  std::vector<std::future<int>> w;
  for (int i = 0; i < 2; ++i) w.push_back(Waiter(1));
  for (int i = 0; i < 4; ++i) w.push_back(Waiter(2));
  ASSERT_TRUE(WaitersBecome(1, 2));
  ASSERT_TRUE(WaitersBecome(2, 4));
  // The large first argument puts the first poll after the 1 s waits below, so the opening posts
  // alone must release all six waiters.
  auto gates = Detached([] { Init_RunGates(2000, 1); });
  for (auto& f : w) ASSERT_EQ(f.wait_for(1s), std::future_status::ready) << "before the first poll";
  ASSERT_EQ(gates.wait_for(10s), std::future_status::ready);
}

TEST_F(GatesTest, MoreWaitersThanFirstPostsAreLetThroughByThePolls) {
  std::vector<std::future<int>> w;
  for (int i = 0; i < 5; ++i) w.push_back(Waiter(1));  // posted twice at first
  for (int i = 0; i < 7; ++i) w.push_back(Waiter(2));  // posted four times at first
  ASSERT_TRUE(WaitersBecome(1, 5));
  ASSERT_TRUE(WaitersBecome(2, 7));
  // The opening posts leave three waiters at each gate (5 - 2 and 7 - 4), and these depend on the
  // polls.
  auto gates = Detached([] { Init_RunGates(20, 2); });
  for (auto& f : w) ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(gates.wait_for(5s), std::future_status::ready);
}

TEST_F(GatesTest, LateWaiterPassesAtOnceOnceTheGatesAreDone) {
  // Nobody waits during this run, so each waiter below arrives after the gates have finished.
  ASSERT_EQ(Detached([] { Init_RunGates(0, 1); }).wait_for(5s), std::future_status::ready);
  // More late waiters than there were posts.
  for (int gate : {1, 2}) {
    SCOPED_TRACE(gate);
    for (int i = 0; i < 6; ++i) ASSERT_EQ(Waiter(gate).wait_for(2s), std::future_status::ready);
  }
}

// --- Init_Task, started in the foreground -------------------------------------------

board::sim::Options QuietBoard() {
  board::sim::Options o;
  o.configure_network = false;
  o.serial_in_fd = -1;
  o.serial_out_fd = -1;
  return o;
}

TEST(InitTask, ForegroundStartReturnsWhenInitTaskEnds) {
  // Declared first, so the simulated board is destroyed last, after the clean-up calls at the end
  // of the test.
  tkrb::test::SimRoot root(QuietBoard());
  Init_CloseGates();
  testing::internal::CaptureStdout();
  auto run = Detached([] { return Init_StartAndWait(); });
  const auto status = run.wait_for(20s);
  // The capture ends before the status is asserted, so a timeout does not leave standard output
  // redirected.
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(status, std::future_status::ready);
  EXPECT_EQ(run.get(), 0);

  // Each banner line is 76 characters wide; the blank one is 3 + 70 + 3.
  const std::string edge(76, '#');
  const std::string blank = "###" + std::string(70, ' ') + "###";
  const std::string banner = edge + "\n" + blank + "\n" +
                             "### ==================== Kolvo, PNWD8 Board  ========================== ###\n" + blank +
                             "\n" + edge + "\n";
  EXPECT_EQ(out, banner + "**** Canceling terminated init_task... ****\n");

  const auto cmds = root.sim().RecordedCommands();
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "shell: echo 32 > /proc/sys/kernel/msgmni"), cmds.end());
  // Nobody is left at the gates, and they stay open.
  EXPECT_EQ(Init_GateWaiters(1), 0);
  EXPECT_EQ(Init_GateWaiters(2), 0);
  auto late = Waiter(2);
  EXPECT_EQ(late.wait_for(2s), std::future_status::ready);

  LMON_Stop();
  tty_close_serial();
  board::MsgQueueRemoveAll();
}

}  // namespace
