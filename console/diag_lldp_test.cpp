// The "lldp" command on the simulated board: keywords, the switch rule
// and its stored keys, and the blocks from the local values set here.
#include "console/diag_lldp.h"

#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "board/sim/board_conf.h"
#include "mgmt/lldp_agent.h"
#include "mgmt/lldp_info.h"
#include "mgmt/lldp_state.h"
#include "platform/board_info.h"
#include "platform/bootenv.h"
#include "platform/config_store.h"
#include "platform/runtime_params.h"
#include "tests/support/console_rig.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Powers up a simulated board for each test and collects the console output. The LLDP flags, VLAN,
// priority and DSCP are globals shared with the command, so each test sets the flags it depends on
// before calling Run.
class DiagLldp : public ::testing::Test {
 protected:
  void SetUp() override {
    // The board file is in place before PowerOn, and the boot environment is opened before the
    // parameters are initialised. ConfigClearAll then leaves no stored keys for the tests to trip
    // over.
    board::sim::WriteFileAtomic(rig_.root().Path("/sim/board.conf"),
                                "mac = 02:00:00:00:00:05\nwatchdog_timeout_ms = 3600000\n");
    ASSERT_EQ(rig_.root().sim().PowerOn(), 0);
    bootenv_forget();
    ASSERT_EQ(GW_OpenBootEnv(), 0);
    ASSERT_EQ(ConfigParamInit(), 0);
    ConfigClearAll();
    // Filled before LldpLoadLocalInfo runs; BlocksShowTheLocalValues later expects this model name
    // in the inventory block.
    std::snprintf(BoardInfo.szModel, sizeof BoardInfo.szModel, "TKRB8");
    std::snprintf(BoardInfo.szVersion, sizeof BoardInfo.szVersion, "TKRB8-6.0Be");
    LldpLoadLocalInfo();
    g_ucVlanPriority = 5;
    g_ucDscp = 46;
    g_usLldpVlanId = 100;
    rig_.Echo();
  }
  void TearDown() override {
    // The flags outlive the fixture, so they go back to off for the next test.
    g_bLldpEnabled = 0;
    g_bLldpMedEnabled = 0;
  }
  std::string Run(const char* text) {
    mnt_DebugLldp(text, static_cast<int>(std::strlen(text)));
    return Drain();
  }
  std::string Drain() { return rig_.Drain(); }
  std::string Key(const char* k) {
    char v[16] = "";
    return ConfigGetParam(k, v, sizeof v) == CONFIG_OK ? std::string(v) : std::string("<none>");
  }
  tkrb::test::ConsoleRig rig_;
};

TEST_F(DiagLldp, SwitchesFollowTheRuleAndAreStored) {
  struct Case {
    const char* text;
    const char* said;
    const char* lldp_key;
    const char* med_key;
    int lldp, med;
  } cases[] = {
      {"set10", "LLDP : On, MED : Off \r\n", "1", "0", 1, 0},
      {"set11", "LLDP : On, MED : On \r\n", "1", "1", 1, 1},
      // MED counts only while LLDP is on.
      {"set01", "LLDP : Off, MED : Off \r\n", "0", "0", 0, 0},
  };
  for (const Case& c : cases) {
    ConfigClearAll();
    Drain();
    g_bLldpEnabled = 1;  // already on: no new start
    // MED starts opposite to the expected result, so the check fails if the command leaves the
    // flag alone: for "set10" it begins at 1 and must end at 0.
    g_bLldpMedEnabled = 1 - c.med;
    const std::string out = Run(c.text);
    EXPECT_EQ(out, c.said) << c.text;
    EXPECT_EQ(Key(LLDP_CTRL_KEY), c.lldp_key) << c.text;
    EXPECT_EQ(Key(LLDP_MEDCTRL_KEY), c.med_key) << c.text;
    EXPECT_EQ(g_bLldpEnabled.load(), c.lldp) << c.text;
    EXPECT_EQ(g_bLldpMedEnabled.load(), c.med) << c.text;
  }
  // Each text breaks the check in its own way: 2 is not a switch digit, "set1" has four
  // characters, "set111" has six, and "set 1" has five but a space where the first digit belongs.
  for (const char* bad : {"set21", "set1", "set111", "set 1"}) {
    ConfigClearAll();
    Drain();
    g_bLldpEnabled = 1;
    g_bLldpMedEnabled = 1;
    const std::string out = Run(bad);
    EXPECT_EQ(out, std::string("Unknown command '") + bad +
                       "' \r\nEx) lldp set 1 1 => LLDP On, MED On  \r\n    lldp set 1 0 => LLDP On, MED Off \r\n");
    // The store was cleared just before, so a missing key shows that the refusal came before the
    // write.
    EXPECT_EQ(Key(LLDP_CTRL_KEY), "<none>") << bad << ": nothing stored";
    EXPECT_EQ(g_bLldpEnabled.load(), 1);
    EXPECT_EQ(g_bLldpMedEnabled.load(), 1);
  }
}

TEST_F(DiagLldp, KeywordsMatchTheirFirstLetters) {
  EXPECT_THAT(Run(""), HasSubstr("lldp main command \r\n"));
  // For '?' the first character alone decides, and the rest is ignored.
  EXPECT_THAT(Run("?x"), HasSubstr("lldp set x x : LLDP & MED Enable/Disable (1:On, 0:Off) \r\n"));
  const std::string all = Run("showx");
  EXPECT_THAT(all, HasSubstr("== LLDP Information == \r\n\r\n== LLDP Enabled/Disabled == \r\n"));
  EXPECT_THAT(all, HasSubstr("== LLDP Optional Information"));
  EXPECT_THAT(all, HasSubstr("== LLDP IEEE 802.3 MAC/PHY"));
  EXPECT_THAT(all, HasSubstr("== LLDP-MED Information \r\n"));
  const std::string basic = Run("basic");
  EXPECT_THAT(basic, HasSubstr("== LLDP Optional Information"));
  EXPECT_THAT(basic, Not(HasSubstr("802.3")));
  const std::string med = Run("med");
  EXPECT_THAT(med, HasSubstr("== LLDP IEEE 802.3 MAC/PHY Information == \r\n"));
  // The help ends with an empty line and the MED block opens with another, which gives three line
  // ends in a row.
  EXPECT_THAT(med, HasSubstr("lldp med show    : display TIA MED items \r\n\r\n\r\n== LLDP-MED Information \r\n"));
  const std::string foo = Run("medfoo");
  EXPECT_THAT(foo, HasSubstr("802.3"));
  EXPECT_THAT(foo, HasSubstr("Unknown command 'foo' \r\n"));
  EXPECT_THAT(foo, Not(HasSubstr("LLDP-MED Information")));
  // "stop" shares two letters with "start", too few for a match.
  EXPECT_EQ(Run("stop"), "Unknown command 'stop' \r\n");
  Run("traceon");
  EXPECT_EQ(g_bLldpTrace.load(), 1);
  Run("traceoff");
  EXPECT_EQ(g_bLldpTrace.load(), 0);
  // The text is a valid keyword, so the length alone must stop it.
  mnt_DebugLldp("show", -1);
  EXPECT_EQ(Drain(), "") << "a negative length does nothing";
}

TEST_F(DiagLldp, BlocksShowTheLocalValues) {
  g_bLldpEnabled = 1;
  g_bLldpMedEnabled = 0;
  const std::string all = Run("show");
  EXPECT_THAT(all, HasSubstr("LLDP                     : Enabled \r\nLLDP-MED                 : Disabled \r\n"));
  EXPECT_THAT(all, HasSubstr("System Capabilities      : 0020 (Telephone)\r\n"));
  EXPECT_THAT(all, HasSubstr("Auto-negotiation support : supported \r\n"));
  // The high byte 0x24 holds both 0x20 and 0x04, so both mode lines are expected.
  EXPECT_THAT(all, HasSubstr("Physical Media Dependent : 2400 \r\n"
                             "                  - 0x20 : 10Base-T (Full duplex mode) \r\n"
                             "                  - 0x04 : 100Base-Tx (Full duplex mode) \r\n"
                             "Medium Attachment Unit   : 16  (100BaseTXFD)"));
  EXPECT_THAT(all, HasSubstr("Capabilities             : 0x0023 \r\n"
                             "                - 0x0001 : LLDP-MED Capabilties (supported) \r\n"
                             "                - 0x0002 : Network Policy (supported) \r\n"
                             "                - 0x0004 : Location Identification (not supported) \r\n"));
  EXPECT_THAT(all, HasSubstr("Class Type               : 02 (Endpoint Class II) \r\n "));
  // These are the VLAN, priority and DSCP values from SetUp, so they must survive being packed
  // into four bytes and unpacked again.
  EXPECT_THAT(all, HasSubstr("Application Type         : 01 (Voice) \r\n"
                             "Unknown Policy           : defined \r\n"
                             "Tagged Flag              : IEEE 802.1Q \r\n"
                             "VLAN ID                  : 100 \r\n"
                             "Layer 2 Priority         : 5 \r\n"
                             "DSCP Value               : 46 \r\n"));
  EXPECT_THAT(all, HasSubstr("Model Name               : TKRB8\r\n"));
  // LldpLoadLocalInfo is not called again, so the policy block has to pick up the new setting when
  // it is displayed, with the tag bit clear and VLAN ID 0.
  g_usLldpVlanId = LLDP_VLAN_UNTAGGED;
  const std::string untagged = Run("medshow");
  EXPECT_THAT(untagged, HasSubstr("Tagged Flag              : untagged \r\nVLAN ID                  : 0 \r\n"));
}

}  // namespace
