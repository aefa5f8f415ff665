// The boot environment wrappers on the simulated board's driver.
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "board/board.h"
#include "board/sim/sim_board.h"
#include "platform/bootenv.h"
#include "tests/support/sim_root.h"

namespace {

using board::sim::SimBoard;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

constexpr auto kBootEnv = SimBoard::Driver::BootEnv;

board::sim::Options Quiet() { return tkrb::test::QuietOptions(); }

// Gives each test a freshly powered simulated board and no kept device. The wrappers keep their
// device in process-wide state, so without bootenv_forget a test could go on using the device an
// earlier test opened.
class BootEnvWrappers : public ::testing::Test {
 protected:
  BootEnvWrappers() : root_(Quiet()) {
    bootenv_forget();
    // Written before PowerOn, so that the board starts with this configuration; the listing in the
    // first test expects no bootdelay entry.
    EXPECT_EQ(board::sim::WriteFileAtomic(root_.Path("/sim/board.conf"), "env.bootdelay =\n"), 0);
    EXPECT_EQ(sim().PowerOn(), 0);
  }
  // The destructor body runs before root_ is destroyed, so the kept device is closed while the
  // simulated board still exists.
  ~BootEnvWrappers() override { bootenv_forget(); }
  SimBoard& sim() { return root_.sim(); }

  tkrb::test::SimRoot root_;
};

TEST_F(BootEnvWrappers, VariablesByNameAndInOrder) {
  char name[256] = "board_version";
  char value[256] = "junk";
  ASSERT_EQ(bootenv_get(name, value, -1), 0);
  EXPECT_STREQ(value, "1.00");

  std::strcpy(name, "nosuch");
  std::strcpy(value, "junk");
  EXPECT_EQ(bootenv_get(name, value, -1), -3);
  EXPECT_STREQ(value, "") << "the value is emptied before the request";
  EXPECT_STREQ(name, "nosuch");

  // ipaddr is set before bootcmd, yet the listing below expects bootcmd first and ipaddr last: the
  // index follows the driver's order, not the order of these calls.
  ASSERT_EQ(bootenv_set("ipaddr", "10.0.0.9"), 0);
  ASSERT_EQ(bootenv_set("bootcmd", "bootmsp i"), 0);
  EXPECT_EQ(bootenv_set("a=b", "x"), -3) << "the driver refuses it";

  std::vector<std::pair<std::string, std::string>> listed;
  int i = 0;
  int r = 0;
  // Each index n >= 0 overwrites both buffers. With the four variables expected below, indexes 0
  // to 3 succeed and index 4 ends the loop.
  while ((r = bootenv_get(name, value, i)) == 0) {
    listed.emplace_back(name, value);
    ++i;
  }
  EXPECT_EQ(r, -3) << "enumeration ends with a refusal";
  EXPECT_EQ(listed, sim().boot_vars());
  EXPECT_THAT(listed, ElementsAre(Pair("bootcmd", "bootmsp i"), Pair("baudrate", "115200"),
                                  Pair("board_version", "1.00"), Pair("ipaddr", "10.0.0.9")));
}

TEST_F(BootEnvWrappers, MissingArgumentsIssueNoRequest) {
  // 256 characters is the shortest name that is refused: a record field has 256 bytes and one of
  // them is needed for the NUL.
  const std::string long_name(256, 'n');
  char name[256] = "board_version";
  char value[256] = "kept";
  char lname[300];
  // bootenv_get takes a writable name, so the long text is copied; 300 bytes hold its 256
  // characters and the NUL.
  std::strcpy(lname, long_name.c_str());
  struct Case {
    const char* what;
    std::function<int()> call;
  } cases[] = {
      {"set: no name", [] { return bootenv_set(nullptr, "x"); }},
      {"set: empty name", [] { return bootenv_set("", "x"); }},
      {"set: no value", [] { return bootenv_set("bootcmd", nullptr); }},
      {"set: a name over 255 characters", [&] { return bootenv_set(long_name.c_str(), "x"); }},
      {"get: no name", [&] { return bootenv_get(nullptr, value, -1); }},
      {"get: no value", [&] { return bootenv_get(name, nullptr, -1); }},
      {"get: a name over 255 characters", [&] { return bootenv_get(lname, value, -1); }},
      {"flash read: no buffer", [] { return bootenv_flash_read(0, 4, nullptr); }},
      {"flash write: no buffer", [] { return bootenv_flash_write(0, 4, nullptr); }},
      {"raw: no record", [] { return bootenv_raw_request(nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), -1);
  }
  // The argument checks come before the wrapper empties value, so the calls refused for their name
  // leave the text alone.
  EXPECT_STREQ(value, "kept");
  EXPECT_THAT(sim().Requests(kBootEnv), IsEmpty());
}

// Each wrapper's codes when the device does not open and when the driver
// refuses (with -5, which only the flash write passes on).
TEST_F(BootEnvWrappers, FailureCodesOfEachWrapper) {
  char name[256] = "board_version";
  char value[256];
  std::uint8_t buf[4] = {};
  int rec = 0;
  struct Case {
    const char* what;
    unsigned long request;
    std::function<int()> call;
    int no_device;
    int refused;
  } cases[] = {
      {"get", board::kBootEnvGetVar, [&] { return bootenv_get(name, value, -1); }, -2, -3},
      {"set", board::kBootEnvSetVar, [] { return bootenv_set("bootcmd", "x"); }, -2, -3},
      {"sector size", board::kBootEnvSectorSize, [] { return bootenv_flash_sector_size(0); }, -1, -2},
      {"env address", board::kBootEnvEnvAddress, [] { return bootenv_get_env_addr(); }, -1, -2},
      {"flash read", board::kBootEnvFlashRead, [&] { return bootenv_flash_read(0, 4, buf); }, -1, -2},
      {"flash write", board::kBootEnvFlashWrite, [&] { return bootenv_flash_write(0, 4, buf); }, -1, -5},
      {"raw", board::kBootEnvRaw, [&] { return bootenv_raw_request(&rec); }, -2, -3},
  };
  // While opening fails, every case must try it again and report its own no-device code, since
  // Device() remembers no failure.
  sim().FailOpen(kBootEnv, ENOENT);
  EXPECT_EQ(bootenv_open(), -1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.no_device);
  }
  sim().FailOpen(kBootEnv, 0);
  // The first case opens the device and the others reuse it. Each case runs twice, once refused
  // and once accepted, so a refusal that left something behind would show in the second call.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim().FailRequest(kBootEnv, c.request, -5);
    EXPECT_EQ(c.call(), c.refused);
    sim().FailRequest(kBootEnv, c.request, 0);
    // Not compared with 0 because the results differ in kind: get, set and raw give 0, the others
    // a size, an address or a byte count.
    EXPECT_GE(c.call(), 0) << "each wrapper issues its request once and keeps no failure";
  }
  EXPECT_EQ(sim().Opens(kBootEnv), 1u) << "the first call after the device came back opened it, once";
  EXPECT_EQ(bootenv_open(), 0);
}

TEST_F(BootEnvWrappers, FlashHelpersReportWhatTheDriverDid) {
  const int env = bootenv_get_env_addr();
  ASSERT_EQ(env, 0x3F2000);
  EXPECT_EQ(bootenv_flash_sector_size(static_cast<std::uint32_t>(env)), 0x2000);
  // The address one byte below the environment lies in the neighbouring sector, which has the same
  // size; the sector at 0x80000 is larger. 0x400000 is the first address past the flash, so it is
  // refused.
  EXPECT_EQ(bootenv_flash_sector_size(static_cast<std::uint32_t>(env) - 1), 0x2000);
  EXPECT_EQ(bootenv_flash_sector_size(0x80000), 0x10000);
  EXPECT_EQ(bootenv_flash_sector_size(0x400000), -2);

  const char image[] = "ARMBOOT!";
  EXPECT_EQ(bootenv_flash_write(0, 8, image), 8);
  char back[8] = {};
  EXPECT_EQ(bootenv_flash_read(0, 8, back), 8);
  EXPECT_EQ(std::string(back, 8), "ARMBOOT!");
  // The driver stops at the end of the flash: its count comes back as it is.
  EXPECT_EQ(bootenv_flash_write(0x3FFFFA, 8, image), 6);
  // From 0x3FFFFA to the end at 0x400000 there are 6 bytes, so 6 of the 8 requested are counted
  // and only those are compared.
  EXPECT_EQ(bootenv_flash_read(0x3FFFFA, 8, back), 6);
  EXPECT_EQ(std::string(back, 6), "ARMBOO");
  // The same start address gives different codes: the write hands on the driver's negative result,
  // while the read replaces any refusal with -2.
  EXPECT_EQ(bootenv_flash_write(0x400000, 8, image), -1) << "the driver's own refusal";
  EXPECT_EQ(bootenv_flash_read(0x400000, 8, back), -2);
  int rec = 0;
  EXPECT_EQ(bootenv_raw_request(&rec), 0);
}

TEST_F(BootEnvWrappers, FirstCallsOfManyThreadsOpenOneDevice) {
  std::vector<std::thread> threads;
  // 99 is a result bootenv_get cannot return, so a slot that was never written fails the check.
  // Each thread writes only its own element, and the results are read after all joins, so no lock
  // is needed.
  std::vector<int> results(8, 99);
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&results, i] {
      char name[256] = "baudrate";
      char value[256];
      results[i] = bootenv_get(name, value, -1);
    });
  for (auto& t : threads) t.join();
  EXPECT_THAT(results, ::testing::Each(0));
  // Threads that found no device wait on the mutex and look again once they hold it; without that
  // second look, each of them would open the device anew.
  EXPECT_EQ(sim().Opens(kBootEnv), 1u);
}

}  // namespace
