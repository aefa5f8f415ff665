/*
 * Checks how the strap bytes read from the GPIO device become the board identity held in
 * BoardInfo, g_ucFirstPort and g_oBoardIssue. One group of tests hands a fake device with chosen
 * straps to TKRB_InitGPIODevice; the other writes a configuration for the simulated board, powers
 * it and goes through TKRB_InitGPIO. Both then compare the same globals, through ExpectIdentity or
 * directly. Since those globals and the kept GPIO device outlive a test, teardown drops the device
 * and closes the DSP library.
 */
#include "platform/board_info.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "board/sim/sim_board.h"
#include "tests/support/sim_root.h"
#include "vapi/vapi_init.h"

namespace {

using Straps = std::array<std::uint8_t, 8>;

// A GPIO device that hands out fixed strap bytes after request 80.
class StrapGpio final : public board::GpioDevice {
 public:
  explicit StrapGpio(Straps s, bool read_fails = false) : straps_(s), read_fails_(read_fails) {}
  int Request(unsigned long code) override {
    if (code == board::kGpioLatchStraps) latched_ = true;
    return 0;
  }
  int RequestArg(unsigned long /*code*/, unsigned long /*arg*/) override { return 0; }
  // A read before the latch request fails with EIO just as a broken device does, so initialisation
  // that skipped the latch step would end up with the all-clear identity and fail the strap table.
  long Read(std::span<std::uint8_t> dst) override {
    if (!latched_ || read_fails_) {
      errno = EIO;
      return -1;
    }
    std::memcpy(dst.data(), straps_.data(), std::min(dst.size(), straps_.size()));
    return 8;
  }

 private:
  Straps straps_;
  bool read_fails_;
  bool latched_ = false;
};

struct Identity {
  std::string model;
  std::uint32_t ports;
  std::uint32_t first_port;
  int issue;
  int qmx0, qmx1;
};

Identity Current() {
  return {BoardInfo.szModel, BoardInfo.uiPortCount, g_ucFirstPort, g_oBoardIssue, BoardInfo.aucQmx[0],
          BoardInfo.aucQmx[1]};
}

void ExpectIdentity(const Identity& want) {
  const Identity got = Current();
  EXPECT_EQ(got.model, want.model);
  EXPECT_EQ(got.ports, want.ports);
  EXPECT_EQ(got.first_port, want.first_port);
  EXPECT_EQ(got.issue, want.issue);
  EXPECT_EQ(got.qmx0, want.qmx0);
  EXPECT_EQ(got.qmx1, want.qmx1);
  EXPECT_EQ(std::string(BoardInfo.szVersion), want.model + "-6.0Be");
}

// Holds the three strap bytes that decide the identity. With b6 = 0x04 the issue field is not
// valid, so the issue is 4 and b4 = 0x24 gives QMX 1 from bits 2-3 and 2 from bits 4-5. With b6 =
// 0x0C the issue comes from b5 and bits 4-5 serve both QMX values, so b4 = 0x30 gives 3 and 3.
struct StrapCase {
  const char* name;
  std::uint8_t b4, b5, b6;
  Identity want;
};

// b6: 0x04 8-port, 0x08 issue field valid; b5 bits 0-2 the issue; b4 bits
// 2-3 and 4-5 the QMX values.
const StrapCase kStrapCases[] = {
    {"8-port with issue 1", 0x30, 0x01, 0x0C, {"TKRB8", 8, 0, 1, 3, 3}},
    {"low valid issue forces 8-port", 0x00, 0x01, 0x08, {"TKRB8", 8, 0, 1, 0, 0}},
    {"issue 2 forces 8-port", 0x00, 0x02, 0x08, {"TKRB8", 8, 0, 2, 0, 0}},
    {"issue 3 stays 4-port", 0x00, 0x03, 0x08, {"TKRB4", 4, 4, 3, 0, 0}},
    {"issue above 3 reads as 3", 0x10, 0x05, 0x08, {"TKRB4", 4, 4, 3, 1, 1}},
    {"issue 7 on 8-port", 0x00, 0x07, 0x0C, {"TKRB8", 8, 0, 3, 0, 0}},
    {"issue bits above bit 2 ignored", 0x00, 0xF8, 0x0C, {"TKRB8", 8, 0, 0, 0, 0}},
    {"issued board takes one QMX value from bits 4-5", 0x0C, 0x00, 0x0C, {"TKRB8", 8, 0, 0, 0, 0}},
    {"no issue field: issue 4, QMX from both fields", 0x24, 0x02, 0x04, {"TKRB8", 8, 0, 4, 1, 2}},
    {"all clear: 4-port issue 4", 0x00, 0x00, 0x00, {"TKRB4", 4, 4, 4, 0, 0}},
    {"unused bits of b6 mean nothing", 0x00, 0x00, 0xF3, {"TKRB4", 4, 4, 4, 0, 0}},
};

class BoardIdentityTest : public ::testing::Test {
 protected:
  void TearDown() override {
    GW_SetGpioDevice(nullptr);
    DspDown();
  }
  // The type check asks the DSP through the library.
  void DspUp() {
    testing::internal::CaptureStdout();
    const std::int32_t st = VAPI_Init();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(st, 0);
    ASSERT_EQ(VAPI_OpenDevice(0, nullptr), 0);
  }
  void DspDown() {
    // Teardown also runs after tests that did not open the library, hence the check.
    if (VAPI_IsInitialized()) VAPI_Close();
  }
  tkrb::test::SimRoot root_;
};

TEST_F(BoardIdentityTest, StrapTable) {
  for (const auto& c : kStrapCases) {
    SCOPED_TRACE(c.name);
    // The bytes outside the three under test are set to ones, so a decoder that looked at the
    // wrong byte would show up in the table.
    Straps s{0xFF, 0xFF, 0xFF, 0xFF, c.b4, c.b5, c.b6, 0xFF};
    testing::internal::CaptureStdout();
    TKRB_InitGPIODevice(std::make_unique<StrapGpio>(s));
    const std::string out = testing::internal::GetCapturedStdout();
    ExpectIdentity(c.want);
    char lines[96];
    std::snprintf(lines, sizeof lines, "Baord Issue = %d\r\nQMX Installed = %d, %d\r\n", c.want.issue, c.want.qmx0,
                  c.want.qmx1);
    EXPECT_EQ(out, lines);
  }
}

TEST_F(BoardIdentityTest, WithoutTheDeviceTheStartValuesStay) {
  // Starting from a 4-port identity gives the later checks their force: each start value differs
  // from what this device left behind.
  TKRB_InitGPIODevice(std::make_unique<StrapGpio>(Straps{0, 0, 0, 0, 0, 0x03, 0x08, 0}));  // 4-port, issue 3
  ASSERT_EQ(std::string(BoardInfo.szModel), "TKRB4");
  testing::internal::CaptureStdout();
  TKRB_InitGPIODevice(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(std::string(BoardInfo.szModel), "TKRB8");
  EXPECT_EQ(BoardInfo.uiPortCount, 8u);
  EXPECT_EQ(g_ucFirstPort, 0u);
  EXPECT_EQ(g_oBoardIssue, 0);
  EXPECT_EQ(GW_GpioDevice(), nullptr);
}

TEST_F(BoardIdentityTest, UnreadableStrapsReadAsAllClear) {
  testing::internal::CaptureStdout();
  // If these bytes were used the result would be TKRB8 issue 1; the expected TKRB4 issue 4 is the
  // identity of zeroed straps.
  TKRB_InitGPIODevice(std::make_unique<StrapGpio>(Straps{0, 0, 0, 0, 0, 0x01, 0x0C, 0}, true));
  testing::internal::GetCapturedStdout();
  ExpectIdentity({"TKRB4", 4, 4, 4, 0, 0});
}

// --- on the powered simulated board -------------------------------------------

board::sim::Options QuietBoard() {
  board::sim::Options o;
  o.configure_network = false;
  o.serial_in_fd = -1;
  o.serial_out_fd = -1;
  o.restart_hook = [](board::sim::RestartCause) {};
  return o;
}

class PoweredBoardTest : public ::testing::Test {
 protected:
  PoweredBoardTest() : root_(QuietBoard()) {}
  void PowerOn(const std::string& conf) {
    // The temporary stream closes at the end of this statement, so the file is written out before
    // the board is powered.
    std::ofstream(root_.Path("/sim/board.conf")) << conf;
    ASSERT_EQ(root_.sim().PowerOn(), 0);
    testing::internal::CaptureStdout();
    TKRB_InitGPIO();
    testing::internal::GetCapturedStdout();
  }
  void TearDown() override {
    GW_SetGpioDevice(nullptr);
    DspDown();
  }
  // The type check asks the DSP through the library.
  void DspUp() {
    testing::internal::CaptureStdout();
    const std::int32_t st = VAPI_Init();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(st, 0);
    ASSERT_EQ(VAPI_OpenDevice(0, nullptr), 0);
  }
  void DspDown() {
    if (VAPI_IsInitialized()) VAPI_Close();
  }
  tkrb::test::SimRoot root_;
};

TEST_F(PoweredBoardTest, Msp801DspMakesAnEightPortStrapTheFourPortBoard) {
  PowerOn("straps = 00 00 00 00 20 01 0c 00\ndsp_type = 0x31\n");
  ExpectIdentity({"TKRB8", 8, 0, 1, 2, 2});
  DspUp();
  GW_CheckCpuType();
  // The type check changes model, port count and first port; issue and QMX values stay as the
  // straps gave them.
  ExpectIdentity({"TKRB4", 4, 4, 1, 2, 2});
}

TEST_F(PoweredBoardTest, OtherDspTypesChangeNothing) {
  // 0x131 has the same low byte as the 0x31 that switches the board, so a comparison of that byte
  // alone would be caught.
  for (const char* type : {"0x30", "0x131", "0"}) {
    SCOPED_TRACE(type);
    PowerOn(std::string("straps = 00 00 00 00 00 01 0c 00\ndsp_type = ") + type + "\n");
    DspUp();
    GW_CheckCpuType();
    ExpectIdentity({"TKRB8", 8, 0, 1, 0, 0});
    // Library and board go down inside the loop because the next round powers the same board again
    // with a new configuration.
    DspDown();
    root_.sim().PowerOff();
  }
}

TEST_F(PoweredBoardTest, StatusByteAndBoardLine) {
  PowerOn("status = a5\n");
  EXPECT_EQ(GW_GetGpioStatus(), 0xA5);
  EXPECT_EQ(GW_SetGpioLine(1), 0);
  EXPECT_EQ(root_.sim().Command("line"), "ok line=1\n");
  GW_SetGpioLine(2);  // only 1 means on
  EXPECT_EQ(root_.sim().Command("line"), "ok line=0\n");
  GW_SetGpioDevice(nullptr);
  EXPECT_EQ(GW_GetGpioStatus(), 0);
  EXPECT_EQ(GW_SetGpioLine(1), -1);
}

}  // namespace
