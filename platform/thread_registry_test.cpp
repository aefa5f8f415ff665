// The thread registry wrappers on the simulated eth0 driver.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "board/board.h"
#include "board/sim/sim_board.h"
#include "platform/eth0_driver.h"
#include "platform/thread_registry.h"
#include "tests/support/sim_root.h"

namespace {

using board::sim::DriverRequest;
using board::sim::RegistryEntry;
using board::sim::SimBoard;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr auto kEth0 = SimBoard::Driver::Eth0;

board::sim::Options Quiet() { return tkrb::test::QuietOptions(); }

std::uint32_t Pid() { return static_cast<std::uint32_t>(getpid()); }
std::uintptr_t Self() { return static_cast<std::uintptr_t>(pthread_self()); }

// Each test gets a simulated root of its own, so registry entries and logged requests do not carry
// over.
class Registry : public ::testing::Test {
 protected:
  Registry() : root_(Quiet()) {}
  SimBoard& sim() { return root_.sim(); }
  DriverRequest Last() {
    const auto log = sim().Requests(kEth0);
    // With nothing logged yet a default request is returned, as back() on an empty log would be
    // undefined.
    return log.empty() ? DriverRequest{} : log.back();
  }
  tkrb::test::SimRoot root_;
};

TEST_F(Registry, ThreadsRegisterThemselvesAndAreListedByPosition) {
  ASSERT_EQ(thread_registry_add("main"), 0);
  // The first promise hands the worker's handle to the test. The second keeps the worker alive
  // until the end, so its handle stays valid while it is listed and removed.
  std::promise<std::uintptr_t> registered;
  std::promise<void> done;
  // No assertion may leave before the worker is joined.
  std::thread worker([&] {
    thread_registry_add("ptPktRxThread");
    registered.set_value(Self());
    done.get_future().wait();
  });
  // Waiting here also means the worker has registered before the list is read, and so stands
  // second after "main".
  const std::uintptr_t worker_id = registered.get_future().get();
  EXPECT_THAT(sim().thread_registry(),
              ElementsAre(RegistryEntry{Pid(), Self(), "main"}, RegistryEntry{Pid(), worker_id, "ptPktRxThread"}));

  // As the console's thread list asks: positions 0, 1 ... until a refusal.
  std::vector<std::string> listed;
  for (std::int32_t i = 0;; ++i) {
    // Position 0 is asked for as -1 and position 1 as -2. Index and length are set anew in each
    // round because the call overwrites both.
    std::int32_t index = ~i;
    std::int32_t length = 256;
    char name[256];
    const int r = thread_registry_get(&index, name, &length);
    if (r != 0) {
      // -3 is the normal end of the list; another code would mean that the request itself went
      // wrong.
      EXPECT_EQ(r, -3);
      break;
    }
    EXPECT_EQ(index, static_cast<std::int32_t>(Pid()));
    EXPECT_EQ(length, static_cast<std::int32_t>(std::strlen(name)));
    listed.emplace_back(name);
  }
  EXPECT_THAT(listed, ElementsAre("main", "ptPktRxThread"));

  // The console removes a session thread by its handle; a thread that ends
  // removes itself with 0.
  EXPECT_EQ(thread_registry_remove(worker_id), 0);
  EXPECT_THAT(sim().thread_registry(), ElementsAre(RegistryEntry{Pid(), Self(), "main"}));
  EXPECT_EQ(thread_registry_remove(worker_id), -2) << "no longer listed";
  EXPECT_EQ(thread_registry_remove(0), 0);
  EXPECT_THAT(sim().thread_registry(), IsEmpty());
  // The worker leaves its wait only now, and must be joined before its std::thread is destroyed,
  // which would otherwise end the program.
  done.set_value();
  worker.join();
}

TEST_F(Registry, BlocksTheDriverIsGiven) {
  ASSERT_EQ(thread_registry_add(""), 0);
  // An empty name sends the 8 bytes of fixed words alone; "main" below adds its 4 characters and
  // makes 12.
  EXPECT_EQ(Last(), (DriverRequest{board::kEthThreadRegistry, board::kRegistryAdd, 8}));
  ASSERT_EQ(thread_registry_add("main"), 0);
  EXPECT_EQ(Last(), (DriverRequest{board::kEthThreadRegistry, board::kRegistryAdd, 12}));

  // ~1 is the second entry, "main"; the first one has the empty name.
  std::int32_t index = ~1;
  std::int32_t length = 1000;
  char name[1000];
  ASSERT_EQ(thread_registry_get(&index, name, &length), 0);
  // 256 characters and the 8 bytes of words make 264, although the caller offers room for 1000.
  EXPECT_EQ(Last(), (DriverRequest{board::kEthThreadRegistry, board::kRegistryGet, 264})) << "at most 256 asked for";
  EXPECT_STREQ(name, "main");
  EXPECT_EQ(length, 4);

  // A room of 4 is asked for as such; the name is cut to leave its NUL.
  index = ~1;
  // The index has to be set again before each get, since the last one left the process id in it.
  length = 4;
  ASSERT_EQ(thread_registry_get(&index, name, &length), 0);
  EXPECT_EQ(Last().length, 12u);
  EXPECT_STREQ(name, "mai");
  EXPECT_EQ(length, 4);
  index = ~1;
  length = 0;
  // A marker text, to show that not even a NUL is written when the room is 0.
  std::strcpy(name, "kept");
  ASSERT_EQ(thread_registry_get(&index, name, &length), 0);
  EXPECT_STREQ(name, "kept") << "no room: nothing written";
  EXPECT_EQ(length, 0);

  ASSERT_EQ(thread_registry_remove(0), 0);
  EXPECT_EQ(Last(), (DriverRequest{board::kEthThreadRegistry, board::kRegistryRemove, 8}));

  const std::string long_text(300, 'x');
  ASSERT_EQ(thread_registry_log(long_text.c_str()), 0);
  // Of the 300 characters 255 are sent, and the request length holds no fixed words, unlike the
  // thread blocks above.
  EXPECT_EQ(Last(), (DriverRequest{board::kEthThreadRegistry, board::kRegistryLog, 255}));
  ASSERT_EQ(thread_registry_log("hello"), 0);
  EXPECT_EQ(Last().length, 5u) << "the text alone, without its NUL";
  EXPECT_THAT(sim().registry_log(), ElementsAre(std::string(255, 'x'), "hello"));
}

TEST_F(Registry, FailureCodesOfEachWrapper) {
  std::int32_t index = ~0;
  std::int32_t length = 256;
  char name[256];
  EXPECT_EQ(thread_registry_get(nullptr, name, &length), -1);
  EXPECT_EQ(thread_registry_get(&index, nullptr, &length), -1);
  EXPECT_EQ(thread_registry_get(&index, name, nullptr), -1);
  // Arguments are checked before the driver is opened, so the refused calls leave no request
  // behind.
  EXPECT_THAT(sim().Requests(kEth0), IsEmpty());

  // Get has its own column values because -1 already stands for a missing argument there, which
  // moves its other codes down by one.
  struct Case {
    const char* what;
    std::function<int()> call;
    int no_carrier;
    int refused;
  } cases[] = {
      {"add", [] { return thread_registry_add("main"); }, -1, -2},
      {"remove", [] { return thread_registry_remove(0); }, -1, -2},
      {"get", [&] { return thread_registry_get(&index, name, &length); }, -2, -3},
      {"log", [] { return thread_registry_log("x"); }, -1, -2},
  };
  // The open itself fails first, so each wrapper must report that it has no carrier.
  sim().FailOpen(kEth0, EMFILE);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.no_carrier);
  }
  // Opening works again and only the request fails, which leads the same calls to their second
  // code.
  sim().FailOpen(kEth0, 0);
  sim().FailRequest(kEth0, board::kEthThreadRegistry, -1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.refused);
  }
  EXPECT_EQ(index, ~0) << "a refused get leaves the index";
}

}  // namespace
