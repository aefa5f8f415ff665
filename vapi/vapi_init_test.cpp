// The library's front door against the simulated DSP: init and close,
// devices, callbacks, and the refusals before init.
#include "vapi/vapi_init.h"

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/run_command.h"
#include "tests/support/sim_root.h"
#include "vapi/dmgr.h"
#include "vapi/vapi_conn.h"
#include "vapi/vcore_req.h"

namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Counts the process's threads through /proc/self/task, where Linux keeps one directory per
// thread. Names that start with a dot are skipped, so "." and ".." do not count. Gives 0 when the
// directory cannot be opened.
int Threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// Two callbacks with different addresses, so that a test can tell which entry was set or picked by
// comparing pointers.
void OnEvent(VapiEventCode, void*) {}
void OnEvent2(VapiEventCode, void*) {}

// Runs before any test has brought the library up (gtest keeps file order).
TEST(VapiNotInitialised, EveryEntryRefusesAndNamesItself) {
  ASSERT_FALSE(VAPI_IsInitialized());
  GtlMessage m{3, 8, 0, 0, 12, nullptr};
  std::uint32_t len = 0;
  // Each row pairs the name expected in the refusal with the call. The arguments may be NULL or
  // name things that do not exist, because the initialised test comes before any look at them.
  // VAPI_Close prints its name twice, so its row expects "VAPI_Close: VAPI_Close: VAPI library not
  // initialized."
  const std::vector<std::pair<std::string, std::function<std::int32_t()>>> entries = {
      {"VAPI_Close: VAPI_Close", [] { return VAPI_Close(); }},
      {"VAPI_OpenDevice", [] { return VAPI_OpenDevice(0, nullptr); }},
      {"VAPI_CloseDevice", [] { return VAPI_CloseDevice(0, 0); }},
      {"VAPI_RegisterEventCallback", [] { return VAPI_RegisterEventCallback(0, 2, OnEvent); }},
      {"VAPI_SetDebugLevel", [] { return VAPI_SetDebugLevel(1, 1); }},
      {"VAPI_CreateConnection", [] { return VAPI_CreateConnection(0, 1, 2, 1, 0, nullptr, nullptr); }},
      {"VAPI_DestroyConnection", [] { return VAPI_DestroyConnection(1, nullptr); }},
      {"VAPI_EnableConnection", [] { return VAPI_EnableConnection(1, nullptr); }},
      {"VAPI_DisableConnection", [] { return VAPI_DisableConnection(1, nullptr); }},
      {"VAPI_Loopback", [] { return VAPI_Loopback(1, 2, 5, nullptr); }},
      {"VAPI_PassThru", [&] { return VAPI_PassThru(0, 1, &m, nullptr, nullptr, &len); }},
  };
  for (const auto& [name, call] : entries) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(call(), VAPI_ERR_LIB_NOT_INITIALIZED) << name;
    // The whole output is compared, so a refused call may print nothing besides this one line.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), name + ": VAPI library not initialized.\n");
  }
  // Nothing was brought up by any of them.
  EXPECT_EQ(DMGR_GetDevice(0), nullptr);
  EXPECT_EQ(VCORE_GetGlobalCallback(), nullptr);
}

TEST(VapiStatusText, EveryLibraryCodeHasOneAndNoOtherValue) {
  // Codes within the library's range that have no text. The loop covers 43 codes, -68043 to
  // -68001, so 39 must give a text and these four must give NULL.
  const std::vector<std::int32_t> unused = {-68021, -68028, -68030, -68031};
  for (std::int32_t c = -68043; c <= -68001; ++c) {
    const bool listed = std::find(unused.begin(), unused.end(), c) == unused.end();
    EXPECT_EQ(VAPI_StatusText(c) != nullptr, listed) << c;
  }
  EXPECT_STREQ(VAPI_StatusText(0), "success");
  // -68044 and -68000 lie just outside the two ends of the range and would show a bound that is
  // off by one.
  for (std::int32_t c : {-1, -66011, -69001, -68044, -68000, std::int32_t{0xEEEE}})
    EXPECT_EQ(VAPI_StatusText(c), nullptr) << c;
}

// Brings the library up on a simulated DSP for each test and takes it down afterwards. Closing in
// TearDown also removes devices and connections a test left open, so tests need not close what
// they opened.
class VapiUp : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::internal::CaptureStdout();
    const std::int32_t st = VAPI_Init();
    // The capture ends before the status is asserted, since a failing ASSERT_EQ leaves SetUp at
    // once and stdout would stay captured. The text is kept for the banner test.
    out_ = testing::internal::GetCapturedStdout();
    ASSERT_EQ(st, 0);
  }
  void TearDown() override {
    // A test may have closed the library itself; a second close would be refused and fail the
    // expectation.
    if (VAPI_IsInitialized()) {
      EXPECT_EQ(VAPI_Close(), 0);
    }
  }
  // As a member it is built before SetUp and destroyed after TearDown, so the simulated DSP
  // outlives the library that talks to it.
  tkrb::test::SimRoot root_{tkrb::test::QuietOptions()};
  std::string out_;
};

TEST_F(VapiUp, BannerSecondInitAndCyclesBackToBaseline) {
  // The row of stars brings its own newline on both sides, so the expected banner has one empty
  // line between the title and the second row.
  const std::string stars = "\n" + std::string(61, '*') + "\n";
  EXPECT_THAT(out_, HasSubstr(stars + "DSP Voice Library Release 2.3.2, API Version 3.1\n" + stars));
  testing::internal::CaptureStdout();
  EXPECT_EQ(VAPI_Init(), VAPI_ERR_UNDEFINED);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "VAPI_Init: VAPI library already initialized.\n");
  EXPECT_TRUE(VAPI_IsInitialized());

  // The library goes down first, so that the baseline counts only threads that do not belong to
  // it.
  ASSERT_EQ(VAPI_Close(), 0);
  const int baseline = Threads();
  for (int cycle = 0; cycle < 3; ++cycle) {
    testing::internal::CaptureStdout();
    ASSERT_EQ(VAPI_Init(), 0) << cycle;
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(VAPI_OpenDevice(0, nullptr), 0) << cycle;
    ASSERT_EQ(VAPI_CreateConnection(0, 3, VAPI_CONN_VOIP, 3, 0, nullptr, nullptr), 0) << cycle;
    ASSERT_EQ(VAPI_RegisterEventCallback(0, 2, OnEvent), 0);
    // Close takes the device and its connection down, and the callback.
    ASSERT_EQ(VAPI_Close(), 0) << cycle;
    EXPECT_FALSE(VAPI_IsInitialized());
    EXPECT_EQ(VCORE_GetGlobalCallback(), nullptr);
    // A finished thread can stay listed for a moment, so the count is polled for up to 100 times
    // 20 ms, about 2 seconds, before it is compared.
    for (int i = 0; i < 100 && Threads() > baseline; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(Threads(), baseline) << cycle;
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(VAPI_OpenDevice(0, nullptr), VAPI_ERR_LIB_NOT_INITIALIZED);
  testing::internal::GetCapturedStdout();
}

TEST_F(VapiUp, OpenDevices) {
  ASSERT_EQ(VAPI_OpenDevice(0, OnEvent), 0);
  // Device 0 comes up with the open itself, and its callback goes both to the device and to its
  // supervisor channel.
  VapiDevice* d = DMGR_GetDevice(0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->uiState, VAPI_DEV_UP);
  EXPECT_EQ(d->uiItfType, 0u);
  EXPECT_EQ(d->uiMaxFrameSize, 1360u);
  EXPECT_EQ(d->usChannelCount, 400);
  EXPECT_EQ(d->stSupvChnl.usDspChannel, GTL_SUPERVISOR_CHANNEL);
  EXPECT_EQ(d->stSupvChnl.pstDev, d);
  EXPECT_EQ(d->stSupvChnl.pfnEventCallback, OnEvent);
  EXPECT_EQ(d->pfnEventCallback, OnEvent);
  EXPECT_EQ(d->ucSpuFeature, 0);
  EXPECT_EQ(d->ucSetupDone, 0);
  EXPECT_EQ(d->auiDevWords[0], DMGR_GetDeviceTypeDefaults(d->ucDevType)->auiDevWords[0]);

  // Refused by the device table before the transport is asked.
  testing::internal::CaptureStdout();
  EXPECT_EQ(VAPI_OpenDevice(0, nullptr), VAPI_ERR_DEVICE_ALREADY_OPEN);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("Device is already Open"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("GTL Open device Failed")));

  // A device with a boot to come stays down: connection work is refused.
  // Device 1 sits on eth0, which this test's own namespace gets (a dummy,
  // or one end of a veth pair where dummies are not to be had).
  ASSERT_TRUE(tkrb::test::RunCommand({"/usr/sbin/ip", "link", "add", "eth0", "type", "dummy"}) == 0 ||
              tkrb::test::RunCommand({"/usr/sbin/ip", "link", "add", "eth0", "type", "veth", "peer", "name", "eth0p"}) ==
                  0);
  ASSERT_EQ(VAPI_OpenDevice(1, nullptr), 0);
  EXPECT_EQ(DMGR_GetDevice(1)->uiState, VAPI_DEV_NOT_UP);
  EXPECT_EQ(VAPI_CreateConnection(1, 40, VAPI_CONN_VOIP, 1, 0, nullptr, nullptr), VAPI_ERR_CONN_DEVICE_NOT_UP);
  // A device that never came up can still be closed, while id 7, which was never opened, is
  // refused as invalid.
  EXPECT_EQ(VAPI_CloseDevice(1, 0), 0);
  EXPECT_EQ(VAPI_CloseDevice(7, 0), VAPI_ERR_INVALID_DEVID);
  EXPECT_EQ(VAPI_CloseDevice(0, 0), 0);
  EXPECT_EQ(DMGR_GetDevice(0), nullptr);
  // The transport's device was closed too: the id opens again.
  EXPECT_EQ(VAPI_OpenDevice(0, nullptr), 0);
}

TEST_F(VapiUp, UnsupportedCloseModeLeavesTheDeviceClosing) {
  ASSERT_EQ(VAPI_OpenDevice(0, nullptr), 0);
  ASSERT_EQ(VAPI_CreateConnection(0, 2, VAPI_CONN_VOIP, 2, 0, nullptr, nullptr), 0);
  EXPECT_EQ(VAPI_CloseDevice(0, 1), VAPI_ERR_INVALID_OPERATION);
  // The refusal comes after the state has changed: the device stays in the table but is no longer
  // up, so both the existing connection and a new one are refused below.
  EXPECT_EQ(DMGR_GetDevice(0)->uiState, VAPI_DEV_CLOSING);
  EXPECT_EQ(VAPI_EnableConnection(2, nullptr), VAPI_ERR_CONN_DEVICE_NOT_UP);
  EXPECT_EQ(VAPI_CreateConnection(0, 3, VAPI_CONN_VOIP, 3, 0, nullptr, nullptr), VAPI_ERR_CONN_DEVICE_NOT_UP);
  // VAPI_Close (TearDown) still takes it down.
}

TEST_F(VapiUp, EventCallbackLevels) {
  ASSERT_EQ(VAPI_OpenDevice(0, nullptr), 0);
  ASSERT_EQ(VAPI_CreateConnection(0, 5, VAPI_CONN_VOIP, 5, 0, nullptr, nullptr), 0);
  VapiDevice* d = DMGR_GetDevice(0);
  VapiChannel* c = DMGR_GetConnection(5);
  ASSERT_NE(c, nullptr);
  struct Case {
    std::uint32_t id;
    std::uint8_t level;
    VapiEventCallback cb;
    std::int32_t status;
  };
  // The rows run in order against the same device and connection. Id 99 is accepted at level 2
  // because the id is ignored there; connection 6 and device 3 do not exist.
  for (const Case& k : {Case{5, 0, OnEvent, 0}, Case{0, 1, OnEvent2, 0}, Case{99, 2, OnEvent, 0},
                        Case{6, 0, OnEvent2, VAPI_ERR_INVALID_CONNID}, Case{3, 1, OnEvent2, VAPI_ERR_INVALID_DEVID},
                        Case{5, 3, OnEvent2, 0}})
    EXPECT_EQ(VAPI_RegisterEventCallback(k.id, k.level, k.cb), k.status) << k.id << "/" << int{k.level};
  // Level 3 and the refusals changed nothing.
  EXPECT_EQ(c->pfnEventCallback, OnEvent);
  EXPECT_EQ(d->pfnEventCallback, OnEvent2);
  EXPECT_EQ(d->stSupvChnl.pfnEventCallback, OnEvent2);
  EXPECT_EQ(VCORE_GetGlobalCallback(), OnEvent);
  // A NULL callback clears the entry.
  EXPECT_EQ(VAPI_RegisterEventCallback(5, 0, nullptr), 0);
  EXPECT_EQ(c->pfnEventCallback, nullptr);
  // With the connection's entry empty, the device's callback is picked ahead of the global one,
  // which is still OnEvent.
  EXPECT_EQ(VCORE_PickCallback(c), OnEvent2);
}

TEST_F(VapiUp, CloseWakesARequestStillWaitingForTheDsp) {
  ASSERT_EQ(VAPI_OpenDevice(0, nullptr), 0);
  ASSERT_EQ(VAPI_CreateConnection(0, 4, VAPI_CONN_VOIP, 4, 0, nullptr, nullptr), 0);
  EXPECT_EQ(root_.sim().dsp().Control("fail drop 5"), "ok\n");
  // Taken before the caller starts, so that any growth of the log shows the disable has arrived.
  const std::size_t sent = root_.sim().dsp().Log().size();
  // Starts at a value that is neither success nor the expected status, so an unset result cannot
  // pass.
  std::int32_t got = 1;
  std::thread caller([&] { got = VAPI_DisableConnection(4, nullptr); });
  // The disable's command has reached the DSP and stays unanswered.
  for (int i = 0; i < 500 && root_.sim().dsp().Log().size() == sent; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(root_.sim().dsp().Log().size(), sent);
  EXPECT_EQ(VAPI_CloseDevice(0, 0), 0);
  // The join must come before got is read, as the other thread writes it.
  caller.join();
  EXPECT_EQ(got, VAPI_ERR_CONN_BEING_DESTROYED);
  EXPECT_EQ(DMGR_GetConnection(4), nullptr);
}

}  // namespace
