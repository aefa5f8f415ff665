// The network identity and the run-time parameters on the simulated board:
// its boot environment holds the identity, its eth0 driver the VLAN tag, and
// the kernel of the test's own network namespace the default TTL and, in
// DHCP mode, eth0 itself.
#include "platform/runtime_params.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "board/sim/netns.h"
#include "board/sim/sim_board.h"
#include "gateway/gw_services.h"
#include "platform/board_info.h"
#include "platform/config_store.h"
#include "tests/support/sim_root.h"

namespace {

using board::sim::SimBoard;

// The board settings of a unit in fixed mode. Tests depend on two of the values: the last MAC byte
// 07 gives the registration timer 200 + 200 * (7 % 5) = 600, and the server line is what
// GUSPIPADDRESS defaults to when the store has no such key.
constexpr const char* kFixedConf =
    "ip = 10.10.10.20\n"
    "netmask = 255.255.255.0\n"
    "gateway = 10.10.10.1\n"
    "mac = 02:00:00:10:10:07\n"
    "server = 10.10.10.2\n";

// The template words the loader writes, put back as the table stores them.
void StoredTemplateWords() {
  // Word 2 of template 80 is 0x0028, the 40 that the "jitter absent" row expects to find
  // untouched. A failed ASSERT returns from this helper only; its caller goes on.
  ASSERT_EQ(PassThruCmd_SetParam(35, 0, 0x9007), 0);
  ASSERT_EQ(PassThruCmd_SetParam(88, 0, 0x900F), 0);
  ASSERT_EQ(PassThruCmd_SetParam(80, 2, 0x0028), 0);
}

board::sim::Options Quiet() {
  board::sim::Options o;
  o.configure_network = false;
  o.serial_in_fd = -1;
  o.serial_out_fd = -1;
  return o;
}

// Folds presence and value into one string, so a single comparison checks both. Any non-zero
// result of the lookup counts as absent.
std::string Val(const char* key) {
  char v[100];
  return ConfigGetParam(key, v, sizeof v) == 0 ? std::string(v) : std::string("<absent>");
}

// A file that cannot be opened reads as an empty string. Trailing newlines are cut so that a /proc
// value such as "128\n" compares equal to "128".
std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  std::string t = s.str();
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

// A powered simulated board with a fresh store, before start-up's loaders.
class Identity : public ::testing::Test {
 protected:
  // The order matters: board.conf must be on disk before power-on for the board to come up with
  // this identity, and the boot environment and the store must be open before a loader runs.
  // EXPECT is used because a fatal ASSERT needs a return, which a constructor does not allow.
  explicit Identity(const char* conf = kFixedConf) : root_(Quiet()) {
    EXPECT_EQ(board::sim::WriteFileAtomic(root_.Path("/sim/board.conf"), conf), 0);
    EXPECT_EQ(sim().PowerOn(), 0);
    EXPECT_EQ(GW_OpenBootEnv(), 0);
    EXPECT_EQ(ConfigParamInit(), 0);
    // The globals outlive a test, so whatever an earlier one left is put back here. The nation
    // matters because the dual filter word follows it: the DFDATTEN row expects 9207, the word for
    // nation 0.
    NationCode = 0;
    StoredTemplateWords();
    // AFailedDriverReadWritesNoIdentity later looks for exactly this address to show that a failed
    // start left the globals alone.
    g_dwOwnIp = GW_NetAddr(150, 150, 150, 50);
    g_dwOwnGateway = g_dwOwnNetmask = 0;
    GW_InitDefaults();
  }
  SimBoard& sim() { return root_.sim(); }
  // Sets keys, then runs the start-up loaders.
  int Start(const std::vector<std::pair<const char*, const char*>>& keys = {}) {
    // The keys are added to what the store already holds; a test that needs an empty store calls
    // ConfigClearAll first. The result is the loader's own, -1 when no identity could be learnt.
    for (const auto& [k, v] : keys) ConfigSetParam(k, v);
    return GW_InitLocalNet();
  }

  // Built before the constructor body, which needs its paths and its board.
  tkrb::test::SimRoot root_;
};

TEST_F(Identity, FreshStoreGetsTheDefaultsAndTheBootIdentity) {
  ASSERT_EQ(Start(), 0);
  EXPECT_EQ(g_dwOwnIp, GW_NetAddr(10, 10, 10, 20));
  EXPECT_EQ(g_dwOwnNetmask, GW_NetAddr(255, 255, 255, 0));
  EXPECT_EQ(g_dwOwnGateway, GW_NetAddr(10, 10, 10, 1));
  EXPECT_EQ(g_aucOwnMac[5], 0x07);
  EXPECT_EQ(g_wRegTimer, 600) << "200 + 200 * (0x07 % 5)";
  EXPECT_EQ(g_dwServerIp, GW_NetAddr(10, 10, 10, 2));
  EXPECT_STREQ(g_szServerIp, "10.10.10.2");

  // Committed: what a reload of the files finds.
  ConfigLoad();
  // Both forms of each address key, with and without _A, must carry the boot identity, although no
  // key was set before the start.
  const std::vector<std::pair<const char*, const char*>> want = {
      {"IF0DHCP", "FIXED"},          {"IF0DHCP_A", "Static"},          {"IPMODE", "LOCAL"},
      {"SETDIRECTSENDING", "YES"},   {"GUSPIPADDRESS", "10.10.10.2"},  {"BTENABLE", "NO"},
      {"NETWORK_JITTER", "20"},      {"IF0ENABLED", "YES"},            {"IF0IPADDRESS", "10.10.10.20"},
      {"IF0IPADDRESS_A", "10.10.10.20"}, {"IF0IPGATEWAY", "10.10.10.1"}, {"IF0IPGATEWAY_A", "10.10.10.1"},
      {"IF0IPNETMASK", "255.255.255.0"}, {"IF0IPNETMASK_A", "255.255.255.0"}, {"IF0MAC", "02:00:00:10:10:07"},
  };
  for (const auto& [k, v] : want) EXPECT_EQ(Val(k), v) << k;
  // Unlike the keys above, a missing reset cause gets no default written back.
  EXPECT_EQ(Val("RESETCAUSE"), "<absent>");
}

TEST_F(Identity, FixedModeRewritesAStaleStoredAddress) {
  // In fixed mode the stored addresses only mirror the boot environment: they are overwritten at
  // the start and are not a source for the identity.
  ASSERT_EQ(Start({{"IF0IPADDRESS", "192.168.9.9"}, {"IF0IPGATEWAY", "192.168.9.1"}}), 0);
  EXPECT_EQ(Val("IF0IPADDRESS"), "10.10.10.20");
  EXPECT_EQ(Val("IF0IPGATEWAY"), "10.10.10.1");
  EXPECT_EQ(g_dwOwnIp, GW_NetAddr(10, 10, 10, 20)) << "the boot environment wins";
}

TEST_F(Identity, AFailedDriverReadWritesNoIdentity) {
  // The identity takes two requests, and either may fail. When only the MAC request fails the
  // addresses have already been read, yet they must reach neither the store nor g_dwOwnIp.
  for (unsigned long request : {board::kBootEnvGetNetInfo, board::kBootEnvGetMac}) {
    SCOPED_TRACE(request);
    ConfigClearAll();
    // A value seeded beforehand, to tell "nothing written" from "overwritten". It is why
    // IF0IPGATEWAY is missing from the list of absent keys below.
    ConfigSetParam("IF0IPGATEWAY", "10.10.10.254");
    sim().FailRequest(SimBoard::Driver::BootEnv, request, -5);
    EXPECT_EQ(Start(), -1);
    // Lifts the failure again, so that the next round fails through its own request alone.
    sim().FailRequest(SimBoard::Driver::BootEnv, request, 0);
    // Neither in memory nor in the files: the start values are no identity.
    for (int pass = 0; pass < 2; ++pass) {
      for (const char* k : {"IF0IPADDRESS", "IF0IPADDRESS_A", "IF0IPNETMASK", "IF0IPGATEWAY_A", "IF0MAC"})
        EXPECT_EQ(Val(k), "<absent>") << k << " pass " << pass;
      // Pass 0 has looked at the store in memory. Committing and reloading makes pass 1 look at
      // the files, where an identity written by the failed start would show up.
      ConfigCommit();
      ConfigLoad();
    }
    EXPECT_EQ(Val("IF0IPGATEWAY"), "10.10.10.254");
    EXPECT_EQ(g_dwOwnIp, GW_NetAddr(150, 150, 150, 50));
  }
}

TEST_F(Identity, KeysAndTheStateTheyGive) {
  // In want, the first string is either a short label for a global or template word, or a store
  // key; the second is the expected value as text.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> keys;
    // Expected afterwards; each check names what it reads.
    std::vector<std::pair<std::string, std::string>> want;
  };
  // Brings flags, bytes and atomics to decimal text, so that they compare with the strings of the
  // table.
  const auto num = [](long v) { return std::to_string(v); };
  // Some rows show how texts become numbers: D4 is -4 and U7 is 7; RESETCAUSE 33 gives 3, its
  // first digit; the SMS stop 300 keeps its low byte, 300 - 256 = 44; ECHOCANPARADF a1B2zz gives
  // the word a1b2, its four leading hexadecimal digits, to both templates. Rows whose text is
  // refused expect the default or the earlier value.
  const std::vector<Case> cases = {
      {"remote in lower case is local", {{"IPMODE", "remote"}}, {{"IPMODE", "LOCAL"}, {"remote", "0"}, {"direct", "1"}, {"reg", "600"}}},
      {"remote", {{"IPMODE", "REMOTE"}}, {{"IPMODE", "REMOTE"}, {"remote", "1"}, {"direct", "0"}, {"reg", "20"}}},
      {"local without direct sending", {{"IPMODE", "LOCAL"}, {"SETDIRECTSENDING", "NO"}}, {{"direct", "0"}, {"SETDIRECTSENDING", "NO"}}},
      {"local, direct sending absent", {{"IPMODE", "LOCAL"}}, {{"direct", "1"}, {"SETDIRECTSENDING", "YES"}}},
      {"reset cause reported once", {{"RESETCAUSE", "5"}}, {{"cause", "5"}, {"RESETCAUSE", "NO"}}},
      {"reset cause NO", {{"RESETCAUSE", "NO"}}, {{"cause", "0"}}},
      // A text that does not start with a digit is no cause and stays.
      {"reset cause without a digit", {{"RESETCAUSE", "X3"}}, {{"cause", "0"}, {"RESETCAUSE", "X3"}}},
      {"reset cause of two digits", {{"RESETCAUSE", "33"}}, {{"cause", "3"}, {"RESETCAUSE", "NO"}}},
      {"gain offsets", {{"GAINOFFSETRX3", "D4"}, {"GAINOFFSETTX3", "U7"}, {"GAINOFFSETRX4", "X4"}},
       {{"rx3", "-4"}, {"tx3", "7"}, {"rx4", "0"}}},
      // Only a digit counts: the offset indexes a gain table.
      {"gain offsets without a digit", {{"GAINOFFSETRX0", "U"}, {"GAINOFFSETRX1", "Uz"}, {"GAINOFFSETTX2", "D-"}},
       {{"rx0", "0"}, {"rx1", "0"}, {"tx2", "0"}}},
      {"jitter", {{"NETWORK_JITTER", "35"}}, {{"jitter", "35"}, {"tpl80", "35"}, {"NETWORK_JITTER", "35"}}},
      // The template keeps its own word (40), not the default of the key.
      {"jitter absent", {}, {{"jitter", "20"}, {"tpl80", "40"}, {"NETWORK_JITTER", "20"}}},
      {"DHCP mode selected but no interface", {{"IF0DHCP", "FIXEDX"}}, {{"IF0DHCP_A", "Static"}, {"dhcp", "0"}}},
      {"A-law", {{"TDMSIDECODEC", "ALAW"}}, {{"codec", "0"}}},
      {"mu-law", {{"TDMSIDECODEC", "ULAW"}}, {{"codec", "1"}}},
      {"hex trace", {{"BTENABLE", "YES"}}, {{"trace", "1"}, {"BTENABLE", "YES"}}},
      {"config trace", {{"SETCONFIGTRACE", "ON"}}, {{"trace", "1"}, {"BTENABLE", "NO"}}},
      {"bad server address keeps the default", {{"GUSPIPADDRESS", "10.10.10.x"}},
       {{"server", "10.10.10.2"}, {"GUSPIPADDRESS", "10.10.10.x"}}},
      {"server and its MAC", {{"GUSPIPADDRESS", "172.16.1.2"}, {"GUSPMACADDRESS", "0011AAbbCCdd"}, {"GUSPIPNETMASK", "255.255.0.0"}},
       {{"server", "172.16.1.2"}, {"servermac", "00:11:aa:bb:cc:dd"}, {"servermask", "255.255.0.0"}}},
      {"dual filter by nation", {{"DUALFILTER", "DFDATTEN"}}, {{"dual", "1"}, {"tpl88", "9207"}}},
      {"dual filter off", {{"DUALFILTER", "DISABLED"}}, {{"dual", "0"}, {"tpl35", "9007"}}},
      {"dual filter other", {{"DUALFILTER", "SOMETHING"}}, {{"dual", "1"}, {"tpl88", "9007"}}},
      {"echo canceller word", {{"ECHOCANPARADF", "a1B2zz"}}, {{"tpl88", "a1b2"}, {"tpl35", "a1b2"}}},
      {"tail then NLP", {{"ECHOCANTAIL", "TAIL96"}, {"ECHOCANNLP", "OPT1"}}, {{"tpl35", "908b"}}},
      {"NLP option 2 and long tail", {{"ECHOCANTAIL", "TAIL128"}, {"ECHOCANNLP", "OPT2"}}, {{"tpl35", "901f"}}},
      {"unknown tail changes nothing", {{"ECHOCANTAIL", "TAIL7"}}, {{"tpl35", "9007"}}},
      {"flags", {{"ECENABLED", "ON"}, {"SETVOISIDET", "ON"}, {"FAXECHOCAN", "DISABLED"}}, {{"ec", "1"}, {"vad", "1"}, {"fax", "0"}}},
      {"SMS stops need both", {{"SMSACKC_STOP", "300"}}, {{"smsc", "23"}, {"smsf", "18"}}},
      {"SMS stops low byte", {{"SMSACKC_STOP", "300"}, {"SMSACKF_STOP", "7"}}, {{"smsc", "44"}, {"smsf", "7"}}},
      {"SMS T10 minimum absent", {}, {{"t10", "7"}}},
      {"SMS T10 minimum", {{"SMSMINT10", "12"}}, {{"t10", "12"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from an empty store, start values and the stored template words; otherwise a
    // row could pass on what the row before it left behind.
    ConfigClearAll();
    GW_InitDefaults();
    StoredTemplateWords();
    // The row "SMS stops need both" expects these two values to survive a start that finds only
    // one of the keys.
    g_ucSmsAckCStop = 23;
    g_ucSmsAckFStop = 18;
    // Two rows in succession expect the trace to be on. Without this reset the second would pass
    // on the flag set by the first.
    g_bMsgTrace = 0;
    // Deliberately not the default: the row without SMSMINT10 expects 7, which then can only have
    // been written during the start.
    g_ucSmsMinT10 = 0;
    ASSERT_EQ(Start(c.keys), 0);
    char hex[8];
    // Carries an address to inet_ntoa, which answers in a static buffer; got copies the text at
    // once, before another call can overwrite it.
    in_addr a{};
    for (const auto& [what, v] : c.want) {
      std::string got;
      // Labels are tried first, and whatever matches none is looked up as a store key. A misspelt
      // label therefore reads as "<absent>" and fails its check. For rx and tx labels the third
      // character is the line index, so rx3 reads g_iGainOffsetRx[3].
      if (what == "remote") got = num(g_bRemoteMode);
      else if (what == "direct") got = num(g_bDirectSending);
      else if (what == "reg") got = num(g_wRegTimer);
      else if (what == "cause") got = num(g_ucResetCause);
      else if (what.starts_with("rx")) got = num(g_iGainOffsetRx[what[2] - '0']);
      else if (what.starts_with("tx")) got = num(g_iGainOffsetTx[what[2] - '0']);
      else if (what == "jitter") got = num(g_usNetworkJitter);
      else if (what == "tpl80") got = num(PassThruCmd_Param(80, 2));
      else if (what == "dhcp") got = num(g_bDhcpMode);
      else if (what == "codec") got = num(g_ucTdmCodec);
      else if (what == "trace") got = num(g_bMsgTrace);
      else if (what == "t10") got = num(g_ucSmsMinT10);
      else if (what == "server") got = (a.s_addr = g_dwServerIp, inet_ntoa(a));
      else if (what == "servermask") got = (a.s_addr = g_dwServerNetmask, inet_ntoa(a));
      else if (what == "servermac") {
        // Six pairs of digits and five colons make 17 characters, plus the terminator.
        char m[18];
        std::snprintf(m, sizeof m, "%02x:%02x:%02x:%02x:%02x:%02x", g_aucServerMac[0], g_aucServerMac[1],
                      g_aucServerMac[2], g_aucServerMac[3], g_aucServerMac[4], g_aucServerMac[5]);
        got = m;
      } else if (what == "dual") got = num(g_bDualFilter);
      else if (what == "tpl88") got = (std::snprintf(hex, sizeof hex, "%04x", PassThruCmd_Param(88, 0)), hex);
      else if (what == "tpl35") got = (std::snprintf(hex, sizeof hex, "%04x", PassThruCmd_Param(35, 0)), hex);
      else if (what == "ec") got = num(g_bEcEnabled);
      else if (what == "vad") got = num(g_bVoiceDetect);
      else if (what == "fax") got = num(g_bFaxEchoCan);
      else if (what == "smsc") got = num(g_ucSmsAckCStop);
      else if (what == "smsf") got = num(g_ucSmsAckFStop);
      else got = Val(what.c_str());
      EXPECT_EQ(got, v) << what;
    }
  }
}

TEST_F(Identity, ResetCauseIsReportedAtOneStartOnly) {
  // This start also replaces the stored digit with NO, which is why the next one finds nothing to
  // report.
  ASSERT_EQ(Start({{"RESETCAUSE", "5"}}), 0);
  EXPECT_EQ(g_ucResetCause, 5);
  GW_InitDefaults();
  ASSERT_EQ(Start(), 0);
  EXPECT_EQ(g_ucResetCause, 0);
}

TEST_F(Identity, DualFilterDefaultFollowsTheNation) {
  // The store is not cleared between rounds, so a start must follow the current nation even after
  // an earlier start ran with another one. The third round proves it, since its word differs from
  // that of the first two.
  for (const auto& [nation, word] : {std::pair{0xB61F, 0x8287}, {0x61FF, 0x8287}, {0x0049, 0x9207}}) {
    NationCode = static_cast<std::uint16_t>(nation);
    ASSERT_EQ(Start(), 0);
    EXPECT_EQ(PassThruCmd_Param(88, 0), word) << std::hex << nation;
    EXPECT_EQ(g_bDualFilter, 1);
  }
}

TEST_F(Identity, VlanTagOfEth0) {
  // A null tag or prio leaves the key unset. An empty tci means that eth0 must end up untagged.
  struct Case {
    const char* tag;
    const char* prio;
    std::uint16_t id;
    std::optional<std::uint16_t> tci;
  };
  // The tag control word holds the priority in its top three bits and the id in the low twelve:
  // priority 5 with id 100 is 5 * 8192 + 100 = 41060. Id 4095 is refused whole, whereas priority 9
  // is only dropped to 0 and id 7 still goes out.
  for (const Case& c : {
           Case{"100", "5", 100, std::uint16_t{5 << 13 | 100}},
           Case{nullptr, "5", 0xFFFF, std::nullopt},
           Case{"", nullptr, 0xFFFF, std::nullopt},
           Case{"4094", nullptr, 4094, std::uint16_t{4094}},
           // Beyond a 12-bit id, or a priority beyond 7: not put on the wire.
           Case{"4095", "1", 0xFFFF, std::nullopt},
           Case{"7", "9", 7, std::uint16_t{7}},
       }) {
    SCOPED_TRACE(c.tag ? c.tag : "absent");
    ConfigClearAll();
    if (c.tag) ConfigSetParam("IF0VLANTAG", c.tag);
    if (c.prio) ConfigSetParam("IF0PRIORITYTAG", c.prio);
    // A tag left from before: an absent key must remove it.
    ASSERT_EQ(board::Get().OpenEth0Driver()->SetVlanTag("eth0", 3u << 13 | 333), 0);
    ASSERT_EQ(Start(), 0);
    EXPECT_EQ(g_usVlanId, c.id);
    EXPECT_EQ(sim().vlan_tci("eth0"), c.tci);
    // With a tag the priority is read back from the word, 41060 >> 13 = 5. Without one the global
    // still keeps a valid configured priority: the row with no tag and priority 5 expects 5.
    EXPECT_EQ(g_ucVlanPriority.load(), c.tci ? *c.tci >> 13 : (c.prio && std::atoi(c.prio) <= 7 ? std::atoi(c.prio) : 0));
  }
}

TEST_F(Identity, VoiceKeysAreDeploymentSettingsNeverWrittenBack) {
  ASSERT_EQ(Start(), 0);
  EXPECT_STREQ(g_szVoiceIpSecKey, "QZ-HOLMBRAN-VEXITOP-WAD7");
  EXPECT_STREQ(g_szVoiceSharedKey, "ZUP-MANTOVERG-PLOB-WIX93");
  // Other defaults are written back at a start, but these two must leave no trace in the store.
  EXPECT_EQ(Val(GW_KEY_IPSEC), "<absent>");
  EXPECT_EQ(Val(GW_KEY_SHARED), "<absent>");

  // Each key is judged by itself: the first has 24 characters and is taken, the second has 9 and
  // falls back to its default without affecting the first.
  ASSERT_EQ(Start({{GW_KEY_IPSEC, "AB-CDEFGHIJ-KLMNOPQ-RST1"}, {GW_KEY_SHARED, "TOO-SHORT"}}), 0);
  EXPECT_STREQ(g_szVoiceIpSecKey, "AB-CDEFGHIJ-KLMNOPQ-RST1");
  EXPECT_STREQ(g_szVoiceSharedKey, "ZUP-MANTOVERG-PLOB-WIX93") << "not of the key's form: the default";

  // The store's files never hold the built-in keys.
  for (const char* f : {"/home/config1", "/home/config2"})
    EXPECT_EQ(ReadAll(root_.Path(f)).find("ZUP-MANTOVERG"), std::string::npos) << f;
}

TEST_F(Identity, DriverSettersFeedTheNextStart) {
  SetLocalIpInfo(GW_NetAddr(192, 168, 7, 20), GW_NetAddr(255, 255, 0, 0), GW_NetAddr(192, 168, 7, 1));
  const std::uint8_t mac[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
  SetLocalMacAddr(mac);
  EXPECT_EQ(SetLocalServerIP(GW_NetAddr(150, 150, 131, 139)), 0);
  const auto id = sim().boot_identity();
  EXPECT_EQ(id.ip, 0xC0A80714u);
  EXPECT_EQ(id.netmask, 0xFFFF0000u);
  EXPECT_EQ(id.gateway, 0xC0A80701u);
  EXPECT_EQ(id.server, 150u << 24 | 150u << 16 | 131u << 8 | 139u);
  ASSERT_TRUE(id.mac.has_value());
  EXPECT_EQ((*id.mac)[1], 0xAA);
  EXPECT_EQ(GetLocalServerIP(), 0);

  ASSERT_EQ(Start(), 0);
  EXPECT_EQ(g_dwOwnIp, GW_NetAddr(192, 168, 7, 20));
  EXPECT_EQ(Val("IF0MAC"), "02:aa:bb:cc:dd:ee");
  // 0xEE is 238 and 238 % 5 is 3, so the timer becomes 800.
  EXPECT_EQ(g_wRegTimer, 200 + 200 * (0xEE % 5));

  // (0, 0, 0) is DHCP for the boot environment.
  SetLocalIpInfo(0, 0, 0);
  EXPECT_FALSE(sim().boot_identity().ip.has_value());
}

TEST_F(Identity, CurrentTimeGivesTheDriverTheOffset) {
  // The date is taken as local time, so the zone is pinned to make the expected seconds hold on
  // any machine; tzset makes the change take effect.
  setenv("TZ", "UTC", 1);
  tzset();
  // 2026-03-04 05:06:07 and 1995-12-31 23:59:59 (a year byte of 90 or more).
  const ServerDate dates[] = {{4, 3, 26, 0, 5, 6, 7}, {31, 12, 95, 0, 23, 59, 59}};
  // Seconds since 1970 in UTC. Year byte 26 is below 90 and means 2026, while 95 means 1995.
  const std::time_t want[] = {1772600767, 820454399};
  for (int i = 0; i < 2; ++i) {
    // The clock may tick during the call. The driver's offset is the date minus some moment
    // between before and after, so it lies from want - after up to want - before.
    const std::time_t before = std::time(nullptr);
    EXPECT_EQ(SetCurrentTime(&dates[i]), 0);
    const std::time_t after = std::time(nullptr);
    const auto off = sim().time_offset();
    ASSERT_TRUE(off.has_value());
    EXPECT_LE(*off, want[i] - before);
    EXPECT_GE(*off, want[i] - after);
  }
}

TEST_F(Identity, RcServerAddressFromTheLastGuskComment) {
  // A marker value: with no /etc/rc the function still returns 0, and only the untouched bytes
  // show that nothing was found.
  std::uint8_t ip[4] = {9, 9, 9, 9};
  EXPECT_EQ(ReadRcServerIp(ip), 0) << "no /etc/rc";
  EXPECT_EQ(ip[0], 9);
  ASSERT_EQ(board::sim::WriteFileAtomic(root_.Path("/etc/rc"),
                                        "#!/bin/sh\n"
                                        "# gusk guskip=10.0.0.1\n"
                                        "echo gusk guskip=10.0.0.7\n"
                                        "  # gusk server guskip 172.16.2.3\n"
                                        "# guskip=10.0.0.9 without the word before\n"),
            0);
  EXPECT_EQ(ReadRcServerIp(ip), 0);
  EXPECT_EQ(ip[0], 172);
  EXPECT_EQ(ip[3], 3);
}

TEST(HexStrToMac, DigitsOfEitherCase) {
  struct Case {
    const char* text;
    std::uint8_t want[6];
  };
  for (const Case& c : {Case{"0011aaBBccDD", {0x00, 0x11, 0xAA, 0xBB, 0xCC, 0xDD}},
                        Case{"FFFFFFFFFFFF", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
                        Case{"0102", {0x01, 0x02, 0, 0, 0, 0}}}) {
    std::uint8_t mac[6];
    // Filled with a value no case expects, so that the zeros wanted after the short text "0102"
    // must have been written by the function.
    std::memset(mac, 0x77, sizeof mac);
    HexStrToMac(mac, c.text);
    EXPECT_EQ(std::memcmp(mac, c.want, 6), 0) << c.text;
  }
}

// The default TTL and DHCP mode act on the kernel: they run only in the
// namespace the launcher made for this test.
class IdentityKernel : public Identity {
 protected:
  // Without an ip line the boot environment holds no fixed address, only the MAC and the server.
  // The MAC ends in 09, which the DHCP test looks for.
  IdentityKernel() : Identity("mac = 02:00:00:10:10:09\nserver = 10.10.10.2\n") {}
  void SetUp() override {
    // Checked before SetUp changes any link. GTEST_SKIP returns from SetUp and keeps the test body
    // from running.
    if (board::sim::JudgeNetns(board::sim::ProbeNetns()) != board::sim::NetnsVerdict::Own)
      GTEST_SKIP() << "not in a network namespace of our own";
    ttl_ = ReadAll("/proc/sys/net/ipv4/ip_default_ttl");
    // An eth0 left from before would make the creation of the pair fail on the name. Deleting one
    // end of a veth pair removes the other too.
    std::system("ip link del eth0 2>/dev/null");
    if (std::system("ip link add eth0 type veth peer name eth0p 2>/dev/null") != 0)
      GTEST_SKIP() << "cannot make a veth pair here";
    // Both ends go up because a veth end has no carrier while its peer is down. No default route
    // is added, as the DHCP test needs to start without one.
    ASSERT_EQ(std::system("ip addr add 172.22.4.17/20 dev eth0 && ip link set eth0 up && ip link set eth0p up"), 0);
  }
  void TearDown() override {
    std::system("ip link del eth0 2>/dev/null");
    if (!ttl_.empty()) std::ofstream("/proc/sys/net/ipv4/ip_default_ttl") << ttl_;
  }
  // The kernel's default TTL as found. It stays empty when SetUp skips before reading it, and
  // TearDown then writes nothing back.
  std::string ttl_;
};

TEST_F(IdentityKernel, DiffServGivesTheDscpAndTheDefaultTtl) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> keys;
    // The type-of-service byte is the DSCP shifted left by two: 46 gives 184 = 0xB8, and 4 gives
    // 0x10.
    int enabled, dscp, tos;
  };
  // A bit string counts only with exactly six binary digits: 101110 is 46 and 001010 is 10, while
  // five digits, seven digits or a letter are refused. A refused string, a missing one or an
  // unknown class ends like DiffServ switched off, with flag 0 and DSCP 4.
  const std::vector<Case> cases = {
      {{}, 0, 4, 0x10},
      {{{"DIFFSERV_RTP", "DISABLED"}}, 0, 4, 0x10},
      {{{"DIFFSERV_RTP", "ENABLED"}, {"PHBCLASS_RTP", "PHB_AF"}, {"PHBAF_RTP", "101110"}}, 1, 46, 0xB8},
      {{{"DIFFSERV_RTP", "ENABLED"}, {"PHBCLASS_RTP", "PHB_AF"}, {"PHBAF_RTP", "10111"}}, 0, 4, 0x10},
      {{{"DIFFSERV_RTP", "ENABLED"}, {"PHBCLASS_RTP", "PHB_AF"}, {"PHBAF_RTP", "1011102"}}, 0, 4, 0x10},
      {{{"DIFFSERV_RTP", "ENABLED"}, {"PHBCLASS_RTP", "PHB_UD"}, {"DSCPUD_RTP", "001010"}}, 1, 10, 0x28},
      {{{"DIFFSERV_RTP", "ENABLED"}, {"PHBCLASS_RTP", "PHB_UD"}, {"DSCPUD_RTP", "00a010"}}, 0, 4, 0x10},
      {{{"DIFFSERV_RTP", "ENABLED"}, {"PHBCLASS_RTP", "PHB_UD"}}, 0, 4, 0x10},
      {{{"DIFFSERV_RTP", "ENABLED"}, {"PHBCLASS_RTP", "PHB_EF"}}, 1, 46, 0xB8},
      {{{"DIFFSERV_RTP", "ENABLED"}, {"PHBCLASS_RTP", "PHB_DE"}}, 1, 0, 0},
      {{{"DIFFSERV_RTP", "ENABLED"}, {"PHBCLASS_RTP", "PHB_XX"}}, 0, 4, 0x10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys.size() > 1 ? std::string(c.keys[1].second) + (c.keys.size() > 2 ? c.keys[2].second : "")
                                   : std::string("plain"));
    ConfigClearAll();
    for (const auto& [k, v] : c.keys) ConfigSetParam(k, v);
    // The 33 here and the 0x55 below are values no row expects, so finding 128 and the right
    // service byte proves that this call wrote them.
    std::ofstream("/proc/sys/net/ipv4/ip_default_ttl") << "33";
    g_ucRtpDSCPParam = 0x55;
    EXPECT_EQ(DiffServParam(), 0);
    EXPECT_EQ(g_bDiffServEnabled, c.enabled);
    EXPECT_EQ(g_ucDscp.load(), c.dscp);
    EXPECT_EQ(g_ucRtpDSCPParam, c.tos);
    EXPECT_EQ(ReadAll("/proc/sys/net/ipv4/ip_default_ttl"), "128");
  }
  // Enabled without a class: nothing more is done.
  ConfigClearAll();
  // The call stops after setting the flag and a DSCP of 0. The last row left 4 there, so the 0 is
  // new, whereas the service byte and the TTL keep their markers.
  ConfigSetParam("DIFFSERV_RTP", "ENABLED");
  std::ofstream("/proc/sys/net/ipv4/ip_default_ttl") << "33";
  g_ucRtpDSCPParam = 0x55;
  DiffServParam();
  EXPECT_EQ(g_bDiffServEnabled, 1);
  EXPECT_EQ(g_ucDscp.load(), 0);
  EXPECT_EQ(g_ucRtpDSCPParam, 0x55);
  EXPECT_EQ(ReadAll("/proc/sys/net/ipv4/ip_default_ttl"), "33");
}

TEST_F(IdentityKernel, DhcpModeTakesTheIdentityOfEth0) {
  ConfigSetParam("IF0DHCP", "DHCP");
  // No default route on eth0 yet: DHCP has not answered.
  EXPECT_EQ(Start(), -1);
  // Reloading drops what was only in memory, including the IF0DHCP set above, so the key has to be
  // set again before the second start.
  ConfigLoad();
  EXPECT_EQ(Val("IF0IPADDRESS_A"), "<absent>") << "a failed start commits nothing";
  ConfigSetParam("IF0DHCP", "DHCP");

  ASSERT_EQ(std::system("ip route add default via 172.22.0.1 dev eth0"), 0);
  ASSERT_EQ(Start(), 0);
  EXPECT_EQ(g_bDhcpMode, 1);
  EXPECT_EQ(g_dwOwnIp, GW_NetAddr(172, 22, 4, 17));
  // The prefix length 20 of eth0's address as a mask: 16 bits give 255.255, and the next four give
  // 240.
  EXPECT_EQ(g_dwOwnNetmask, GW_NetAddr(255, 255, 240, 0));
  EXPECT_EQ(g_dwOwnGateway, GW_NetAddr(172, 22, 0, 1));
  // Only the addresses come from eth0. The MAC is still the one in board.conf, not that of the
  // veth link.
  EXPECT_EQ(g_aucOwnMac[5], 0x09);
  ConfigLoad();
  EXPECT_EQ(Val("IF0DHCP_A"), "Dynamic");
  EXPECT_EQ(Val("IF0IPADDRESS_A"), "172.22.4.17");
  EXPECT_EQ(Val("IF0IPNETMASK_A"), "255.255.240.0");
  EXPECT_EQ(Val("IF0IPGATEWAY_A"), "172.22.0.1");
  EXPECT_EQ(Val("IF0MAC"), "02:00:00:10:10:09");

  // A MAC that cannot be read fails DHCP mode too.
  sim().FailRequest(SimBoard::Driver::BootEnv, board::kBootEnvGetMac, -5);
  EXPECT_EQ(Start(), -1);
}

}  // namespace
