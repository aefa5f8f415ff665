// The PHY procedures on the MII registers of the simulated DSP's PHYs, with
// the sleeps stepped: abilities and partner to the agreed mode, the forced
// modes, every register-31 indication, a reset bit that never clears, and
// the stored link settings.
#include "platform/phy.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "gateway/gw_dsp_cmd.h"
#include "gateway/gw_dsp_events.h"
#include "platform/config_store.h"
#include "tests/support/sim_root.h"
#include "vapi/vapi_init.h"

namespace {

int g_slept_ms = 0;
void StepSleep(int ms) { g_slept_ms += ms; }

// The simulated board in root_ is a member, so it exists before SetUp opens the device and goes
// only after TearDown has closed it and put the real sleep back.
class Phy : public ::testing::Test {
 protected:
  void SetUp() override {
    // The capture ends before the status is checked: a failing ASSERT returns at once and would
    // leave stdout captured.
    testing::internal::CaptureStdout();
    const std::int32_t st = VAPI_Init();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(st, 0);
    ASSERT_EQ(VAPI_OpenDevice(0, nullptr), 0);
    Dsp_InstallHooks();
    Dsp_CmdReset();
    ASSERT_EQ(Dsp_CmdTreeCreate(), 0);
    // StoredSettings relies on this: its first reads expect no stored link setting.
    ConfigClearAll();
    g_slept_ms = 0;
    phy_set_sleep(StepSleep);
  }
  void TearDown() override {
    phy_set_sleep(nullptr);
    VAPI_Close();
    Dsp_CmdReset();
  }
  // The simulated PHYs, each access under the DSP's lock.
  struct LockedPhy {
    board::sim::DspSim& d;
    std::uint16_t Read(unsigned a, unsigned r) { return d.WithPhy([&](board::sim::DspPhy& p) { return p.Read(a, r); }); }
    void Write(unsigned a, unsigned r, std::uint16_t v) { d.WithPhy([&](board::sim::DspPhy& p) { p.Write(a, r, v); }); }
    bool Set(unsigned a, unsigned r, std::uint16_t v) { return d.WithPhy([&](board::sim::DspPhy& p) { return p.Set(a, r, v); }); }
    bool SetLink(unsigned a, bool up) { return d.WithPhy([&](board::sim::DspPhy& p) { return p.SetLink(a, up); }); }
  };
  LockedPhy phy() { return LockedPhy{root_.sim().dsp()}; }
  std::string Stored(const char* key) {
    char v[100] = {};
    return ConfigGetParam(key, v, sizeof v) == 0 ? v : "absent";
  }
  tkrb::test::SimRoot root_{tkrb::test::QuietOptions()};
};

TEST_F(Phy, AbilitiesAndPartnerToTheAgreedMode) {
  struct Case {
    const char* what;
    std::uint16_t abilities, partner;
    bool link;
    int full_in, speed_in;
    int result, full, speed;
    std::uint16_t advert;
  };
  // Advertisement and partner bits meet to give the mode: "half asked" offers 0x00A1, the partner
  // 0x41E1; the common mode bits are 0x00A0, 100 half and 10 half, and the faster gives full 0,
  // speed 1. 0x7801 differs from 0x7809 only in bit 3, the ability to auto-negotiate.
  const Case cases[] = {
      {"all on both sides", 0x7809, 0x41E1, true, 1, 1, 0, 1, 1, 0x01E1},
      {"partner 10 full only", 0x7809, 0x4041, true, 1, 1, 0, 1, 0, 0x01E1},
      {"partner 100 half only", 0x7809, 0x4081, true, 1, 1, 0, 0, 1, 0x01E1},
      {"100 not allowed: no full duplex either", 0x7809, 0x41E1, true, 1, 0, 0, 0, 0, 0x0061},
      {"half asked", 0x7809, 0x41E1, true, 0, 1, 0, 0, 1, 0x00A1},
      {"no acknowledge", 0x7809, 0x01E1, true, 1, 1, 0, 0, 0, 0x01E1},
      {"10 only PHY", 0x1809, 0x41E1, true, 1, 1, 0, 1, 0, 0x0061},
      {"remote fault", 0x7809, 0x61E1, true, 1, 1, -3, 1, 1, 0x01E1},
      {"no auto-negotiation", 0x7801, 0x41E1, true, 1, 1, -2, 1, 1, 0x01E1},
      {"link down", 0x7809, 0x41E1, false, 1, 1, -1, 1, 1, 0x01E1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one PHY, so the state of the last one is cleared first: "half asked" leaves
    // 0x00A1 in register 4, where the next row expects 0x01E1.
    phy().Write(1, 0, 0x8000);
    phy().Set(1, 4, 0x01E1);
    phy().Set(1, 1, c.abilities);
    phy().Set(1, 5, c.partner);
    phy().SetLink(1, c.link);
    // Both go in as the allowed mode and come out as the agreed one; on the rows with a negative
    // result they are expected back unchanged.
    int full = c.full_in, speed = c.speed_in;
    EXPECT_EQ(phy_autonego(1, &full, &speed), c.result);
    EXPECT_EQ(full, c.full);
    EXPECT_EQ(speed, c.speed);
    EXPECT_EQ(phy().Read(1, 4), c.advert);
    const std::uint16_t ctrl = phy().Read(1, 0);
    EXPECT_NE(ctrl & 0x1000, 0) << "auto-negotiation on";
    // Speed (bit 13) and duplex (bit 8) are compared only after success; bit 12 is expected on the
    // failing rows too.
    if (c.result == 0) {
      EXPECT_EQ((ctrl & 0x2000) != 0, c.speed == 1);
      EXPECT_EQ((ctrl & 0x0100) != 0, c.full == 1);
    }
  }
  EXPECT_GE(g_slept_ms, 2000) << "the settling waits are stepped, not slept";
}

TEST_F(Phy, ForcedModesAndTheirResults) {
  struct Case {
    const char* what;
    std::uint16_t abilities, partner;
    int full, speed, result;
    std::uint16_t advert;
  };
  // A forced mode advertises a single ability beside selector bit 0: 100 full is 0x0100 + 1, 10
  // half 0x0020 + 1. Results 2 and 4 still expect the mode in the control register.
  const Case cases[] = {
      {"100 full", 0x7809, 0x41E1, 1, 1, 1, 0x0101}, {"100 half", 0x7809, 0x41E1, 0, 1, 1, 0x0081},
      {"10 full", 0x7809, 0x41E1, 1, 0, 1, 0x0041},  {"10 half", 0x7809, 0x41E1, 0, 0, 1, 0x0021},
      {"not able", 0x7801, 0x41E1, 1, 1, 2, 0x01E1}, {"remote fault", 0x7809, 0x61E1, 0, 1, 4, 0x0081},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    phy().Write(1, 0, 0x8000);
    phy().Set(1, 1, c.abilities);
    phy().Set(1, 5, c.partner);
    EXPECT_EQ(phy_set_mode(1, c.full, c.speed), c.result);
    const std::uint16_t ctrl = phy().Read(1, 0);
    EXPECT_EQ(ctrl & 0x1000, 0) << "auto-negotiation off at the end";
    EXPECT_EQ((ctrl & 0x2000) != 0, c.speed == 1);
    EXPECT_EQ((ctrl & 0x0100) != 0, c.full == 1);
    EXPECT_EQ(phy().Read(1, 4), c.advert);
    int f = -1, s = -1, l = -1;
    EXPECT_EQ(phy_get_mode(1, &f, &s, &l), 0);
    EXPECT_EQ(f, c.full);
    EXPECT_EQ(s, c.speed);
    EXPECT_EQ(l, 1);
  }
}

TEST_F(Phy, EveryVendorIndication) {
  struct Case {
    std::uint16_t ind;
    int result, full, speed;
  };
  // Control forces 10 Mbit/s full duplex: 0 and 7 fall back to it.
  const Case cases[] = {{0, 0, 1, 0}, {1, 0, 0, 0}, {2, 0, 0, 1}, {3, -3, 0, 0},
                        {4, -4, 0, 0}, {5, 0, 1, 0}, {6, 0, 1, 1}, {7, 0, 1, 0}};
  phy().Write(1, 0, 0x0100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ind);
    // The indication occupies bits 2 to 4: 6 is planted as 0x18 and must give 100 full. For 3 and
    // 4 the result is negative, yet both outputs must change from -1 to 0.
    phy().Set(1, 31, static_cast<std::uint16_t>(c.ind << 2));
    int f = -1, s = -1;
    EXPECT_EQ(phy_get_mode(1, &f, &s, nullptr), c.result);
    EXPECT_EQ(f, c.full);
    EXPECT_EQ(s, c.speed);
  }
  // With the link down the control bits count, whatever the indication.
  phy().Write(1, 0, 0x2000);
  // With the link up, indication 3 gives -3; the 0 expected below shows that it was passed over
  // for control 0x2000, 100 half.
  phy().Set(1, 31, 3 << 2);
  phy().SetLink(1, false);
  int f = -1, s = -1;
  EXPECT_EQ(phy_get_mode(1, &f, &s, nullptr), 0);
  EXPECT_EQ(f, 0);
  EXPECT_EQ(s, 1);
}

TEST_F(Phy, AResetBitThatNeverClearsEndsTheWait) {
  phy().Set(1, 0, 0x8000);
  EXPECT_EQ(phy_set_mode(1, 1, 1), -1);
  // An exact match: 100 x 10 = 1000 ms also shows that the 2000 ms settling pause was not reached.
  EXPECT_EQ(g_slept_ms, PHY_MAX_POLLS * PHY_RETRY_MS) << "100 polls, 10 ms apart";
  // A DSP that gives no value: every read retried, the value used as read.
  EXPECT_EQ(phy_read(3, 0), 0xFFFF);
}

TEST_F(Phy, StoredSettings) {
  int a = 0, f = 0, s = 0;
  EXPECT_EQ(GW_GetPHYConfig(1, &a, &f, &s), 1);
  EXPECT_EQ(a + f + s, 3) << "absent reads as 7";
  GW_SetPHYManual(1, -1, 1);
  EXPECT_EQ(Stored("APPDB_LINKB_STATUS"), "absent") << "an unparsed argument does nothing";
  GW_SetPHYManual(5, 0, 1);
  EXPECT_EQ(Stored("APPDB_LINKB_STATUS"), "4") << "lan 5 is LAN 1";
  EXPECT_EQ(phy().Read(1, 0) & 0x3100, 0x2000) << "100 half forced on PHY 1";
  // 15 is the three setting bits (7) plus bit 3 (8); saving full duplex alone turns 7 into 2, and
  // 8 + 2 = 10 remains.
  ASSERT_EQ(ConfigSetParam("APPDB_LINKA_STATUS", "15"), 0);
  GW_SavePHYConfig(0, 0, 1, 0);
  EXPECT_EQ(Stored("APPDB_LINKA_STATUS"), "10") << "other bits kept";
  GW_GetPHYConfig(0, &a, &f, &s);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(f, 1);
  EXPECT_EQ(s, 0);
}

}  // namespace
