// LLDP: the policy encoding and its application, the load rules and the
// display texts on the simulated board; the frame the gateway builds for a
// fixed identity; the agent's validation, neighbours and timing on a veth
// whose far end sits in a namespace of the test's own; the service's one
// thread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "board/sim/sim_board.h"
#include "mgmt/lldp_agent.h"
#include "mgmt/lldp_info.h"
#include "mgmt/lldp_service.h"
#include "mgmt/mgmt_services.h"
#include "platform/board_info.h"
#include "platform/bootenv.h"
#include "platform/config_store.h"
#include "platform/eth0_driver.h"
#include "platform/runtime_params.h"
#include "tests/support/console_rig.h"
#include "tests/support/run_command.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// --- frames ---------------------------------------------------------------

Bytes Tlv(int type, const Bytes& value) {
  // The low bit of the first byte is the length's ninth bit. Type 127 with 8 bytes gives FE 08,
  // and with 260 bytes it would give FF 04.
  Bytes t = {static_cast<std::uint8_t>(type << 1 | value.size() >> 8), static_cast<std::uint8_t>(value.size())};
  t.insert(t.end(), value.begin(), value.end());
  return t;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kDst = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x0E};
// The same address MakeLink gives peer0, and the one inside kChassis.
const Bytes kPeerMac = {0x02, 0x99, 0x00, 0x00, 0x00, 0x01};
const Bytes kEthType = {0x88, 0xCC};
// Subtype 4 is a MAC address; in the port ID below, subtype 5 is an interface name.
const Bytes kChassis = Tlv(1, {4, 0x02, 0x99, 0x00, 0x00, 0x00, 0x01});
const Bytes kPortId = Tlv(2, {5, 'g', 'e', '1'});
Bytes Ttl(int s) { return Tlv(3, {static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(s)}); }
const Bytes kEnd = {0, 0};

// A network policy TLV (OUI 00-12-BB, subtype 2) for an application,
// VLAN, priority and DSCP, with the U and T flags.
Bytes Policy(int app, int vlan, int prio, int dscp, bool unknown = false, bool tagged = true) {
  // VLAN 200, priority 5 and DSCP 46, tagged, trace as follows. The first policy byte is 0x40 |
  // 200 >> 7 = 0x41. The second is (200 & 0x7F) << 1 = 0x90 with the priority's top bit, 0x91. The
  // third is the priority's low two bits, 0x40, with 46, so 0x6E.
  return Tlv(127, {0x00, 0x12, 0xBB, 2, static_cast<std::uint8_t>(app),
                   static_cast<std::uint8_t>((unknown ? 0x80 : 0) | (tagged ? 0x40 : 0) | (vlan >> 7 & 0x1F)),
                   static_cast<std::uint8_t>((vlan & 0x7F) << 1 | (prio >> 2 & 1)),
                   static_cast<std::uint8_t>((prio & 3) << 6 | (dscp & 0x3F))});
}

// Only the given TLVs follow the header: no End and no padding are added, so that a case can leave
// them out or spoil them.
Bytes Frame(std::initializer_list<Bytes> tlvs, const Bytes& src = kPeerMac) {
  Bytes f = Cat({kDst, src, kEthType});
  for (const Bytes& t : tlvs) f.insert(f.end(), t.begin(), t.end());
  return f;
}

// Each byte ends in a space, so searching one dump for another can match only on byte boundaries.
std::string Hex(const Bytes& b) {
  std::string s;
  char t[4];
  for (std::uint8_t v : b) {
    std::snprintf(t, sizeof t, "%02x ", v);
    s += t;
  }
  return s;
}

// --- the board and the store -----------------------------------------------

class Lldp : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration is written before the board is powered on. Its watchdog limit is an hour,
    // far beyond the few seconds the tests wait.
    board::sim::WriteFileAtomic(rig_.root().Path("/sim/board.conf"),
                                "mac = 02:00:00:00:00:05\nwatchdog_timeout_ms = 3600000\n");
    ASSERT_EQ(rig_.root().sim().PowerOn(), 0);
    bootenv_forget();
    ASSERT_EQ(GW_OpenBootEnv(), 0);
    ASSERT_EQ(ConfigParamInit(), 0);
    ConfigClearAll();
    // The source of the serial number text 020000000005 that later tests expect.
    std::memcpy(g_aucOwnMac, "\x02\x00\x00\x00\x00\x05", 6);
    std::snprintf(BoardInfo.szModel, sizeof BoardInfo.szModel, "TKRB8");
    std::snprintf(BoardInfo.szVersion, sizeof BoardInfo.szVersion, "TKRB8-6.0Be");
    g_oBoardIssue = 2;
    // These are process-wide, so each test sets them again instead of taking over what the last
    // one left. VLAN 100, priority 5 and DSCP 46 encode to 40 C9 6E, the policy bytes many cases
    // start from.
    g_usVlanId = 100;
    g_ucVlanPriority = 5;
    g_ucDscp = 46;
    g_usLldpVlanId = 100;
    g_bLldpMedEnabled = 1;
  }
  void TearDown() override { g_usVlanId = 0xFFFF; }

  std::string Key(const char* k) {
    char v[128] = "";
    return ConfigGetParam(k, v, sizeof v) == CONFIG_OK ? std::string(v) : std::string("<none>");
  }
  // The eth0 tag as priority/id, or "none".
  std::string Tag() {
    const auto tci = rig_.root().sim().vlan_tci("eth0");
    if (!tci) return "none";
    // The priority is the top three bits of the tag and the VLAN id the low twelve: 0xA0C8 reads
    // as 5/200. Bit 12 is in neither part.
    return std::to_string(*tci >> 13) + "/" + std::to_string(*tci & 0xFFF);
  }
  std::string Text(const char* name) {
    // The text is allocated for the caller, so it is copied and then freed here.
    char* t = LldpGetDisplayText(name);
    std::string s(t);
    delete[] t;
    return s;
  }

  tkrb::test::ConsoleRig rig_;
};

// Each case is encoded, compared byte by byte and fed back as if received. For VLAN 300, priority
// 6, DSCP 0: 300 >> 7 = 2 gives 0x42; 300 & 0x7F = 44 is shifted to 0x58 and takes the priority's
// top bit, 0x59; the low two bits of 6 give 0x80.
TEST_F(Lldp, OwnPolicyEncodesItsFieldsAndAppliesBackUnchanged) {
  struct Case {
    std::uint16_t vlan;
    std::uint8_t prio, dscp;
    Bytes want;
  } cases[] = {
      {100, 5, 46, {0x40, 0xC9, 0x6E}},    {0xFFFF, 0, 0, {0x00, 0x00, 0x00}},
      {0xFFFF, 5, 46, {0x00, 0x01, 0x6E}},  // untagged keeps priority and DSCP
      {300, 6, 0, {0x42, 0x59, 0x80}},     {4095, 7, 63, {0x5F, 0xFF, 0xFF}},
      {0, 0, 0, {0x40, 0x00, 0x00}},  // priority-tagged: VLAN 0 is a tag
  };
  for (const Case& c : cases) {
    g_usLldpVlanId = c.vlan;
    g_ucVlanPriority = c.prio;
    g_ucDscp = c.dscp;
    std::uint8_t out[3];
    LldpEncodeNetworkPolicy(out);
    EXPECT_EQ(Bytes(out, out + 3), c.want) << c.vlan << "/" << int(c.prio) << "/" << int(c.dscp);
    // An untagged policy does not come back as it went: it is sent with VLAN 0, and receiving it
    // sets the copy to 0 instead of 0xFFFF.
    if (c.vlan == 0xFFFF) continue;
    // The leading 1 is the application type, Voice.
    const std::uint8_t body[4] = {1, out[0], out[1], out[2]};
    EXPECT_EQ(LldpApplyNetworkPolicy(body), 0) << "its own policy changes nothing";
  }
}

// Each case starts from VLAN 100, priority 5, DSCP 46 and applies one body. In the priority-only
// case 3 has no top bit, so the second byte falls from C9 to C8, and its low two bits with DSCP 46
// make the third EE.
TEST_F(Lldp, ReceivedPolicyRetagsEth0AndSetsTheDscpButNeverTheConfiguredVlan) {
  struct Case {
    const char* what;
    Bytes body;  // application type and the three bytes
    int changed;
    std::uint8_t dscp;
    std::uint16_t vlan;
    std::uint8_t prio;
    const char* tag;  // eth0's tag after, from a start of 1/7
  } cases[] = {
      {"DSCP alone: no re-tag", {1, 0x40, 0xC9, (0x6E & 0xC0) | 40}, 1, 40, 100, 5, "1/7"},
      {"all equal", {1, 0x40, 0xC9, 0x6E}, 0, 46, 100, 5, "1/7"},
      {"VLAN 200 priority 5", {1, 0x41, 0x91, 0x6E}, 1, 46, 200, 5, "5/200"},
      {"voice signaling applies like voice", {2, 0x41, 0x91, 0x6E}, 1, 46, 200, 5, "5/200"},
      {"priority alone re-tags", {1, 0x40, 0xC8, 0xEE}, 1, 46, 100, 3, "3/100"},
      {"untagged: VLAN 0 with its priority", {1, 0x00, 0x01, 0x6E}, 1, 46, 0, 5, "5/0"},
      {"unknown policy: nothing", {1, 0xC1, 0x91, 0x00}, 0, 46, 100, 5, "1/7"},
  };
  for (const Case& c : cases) {
    g_usLldpVlanId = 100;
    g_ucVlanPriority = 5;
    g_ucDscp = 46;
    // eth0 gets a tag that no policy in the table would produce, so finding 1/7 afterwards proves
    // it was not re-tagged, even where the other values changed.
    ASSERT_EQ(vlan_set_tag(0, 1, 7), 0);
    EXPECT_EQ(LldpApplyNetworkPolicy(c.body.data()), c.changed) << c.what;
    EXPECT_EQ(g_ucDscp.load(), c.dscp) << c.what;
    EXPECT_EQ(g_usLldpVlanId.load(), c.vlan) << c.what;
    EXPECT_EQ(g_ucVlanPriority.load(), c.prio) << c.what;
    EXPECT_EQ(Tag(), c.tag) << c.what;
    EXPECT_EQ(g_usVlanId, 100) << c.what << ": the DSP's headers keep the configured id";
  }
  // The console shows each new value with the old one in brackets. Text is collected up to a line
  // that a VLAN-only change prints; by then the first case's DSCP change from 46 to 40 must be
  // there too.
  const std::string out = rig_.EchoUntil("(B) Layer 2 Priority    : 5 (5)");
  EXPECT_NE(out.find(" DSCP Value          : 40 (46)\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" (B) VLAN ID             : 200 (100)\r\n"), std::string::npos) << out;
}

// An absent LLDP switch becomes 1 and an absent MED switch 0, and both are stored. LLDP off forces
// MED off in the store as well, so "0"/"1" ends as "0"/"0". A value such as 2 is kept as it is,
// not turned into 1.
TEST_F(Lldp, LoadingFollowsTheStoredSwitchesAndRebuildsTheLocalValues) {
  struct Case {
    const char* lldp;  // nullptr: absent
    const char* med;
    int on, med_on;
    const char* stored_lldp;
    const char* stored_med;
  } cases[] = {
      {nullptr, nullptr, 1, 0, "1", "0"}, {nullptr, "1", 1, 1, "1", "1"}, {"0", "1", 0, 0, "0", "0"},
      {"1", nullptr, 1, 0, "1", "0"},     {"1", "1", 1, 1, "1", "1"},     {"2", "0", 2, 0, "2", "0"},
  };
  for (const Case& c : cases) {
    ConfigClearAll();
    if (c.lldp) ConfigSetParam(LLDP_CTRL_KEY, c.lldp);
    if (c.med) ConfigSetParam(LLDP_MEDCTRL_KEY, c.med);
    ConfigCommit();
    // No case expects 9, so a switch the load failed to write would show.
    g_bLldpEnabled = 9;
    g_bLldpMedEnabled = 9;
    LldpLoadLocalInfo();
    const std::string what = std::string(c.lldp ? c.lldp : "-") + "/" + (c.med ? c.med : "-");
    EXPECT_EQ(g_bLldpEnabled.load(), c.on) << what;
    EXPECT_EQ(g_bLldpMedEnabled.load(), c.med_on) << what;
    // Reading the store in again shows whether the defaults were committed and not merely set in
    // memory.
    ConfigParamInit();  // what was committed
    EXPECT_EQ(Key(LLDP_CTRL_KEY), c.stored_lldp) << what;
    EXPECT_EQ(Key(LLDP_MEDCTRL_KEY), c.stored_med) << what;
  }
  // Only the "0"/"1" case can print this line, since it alone ends with both switches off.
  EXPECT_NE(rig_.EchoUntil("LLDP : Off, MED : Off \r\n").find("LLDP : Off, MED : Off \r\n"), std::string::npos);

  // The values: a policy's VLAN goes back to the configured one.
  g_usLldpVlanId = 200;
  // Sixty characters go in, and the firmware text expected below holds just the first 51,
  // LLDP_FW_REV_MAX.
  bootenv_set("board_version", std::string(60, '7').c_str());
  LldpLoadLocalInfo();
  EXPECT_EQ(g_usLldpVlanId.load(), 100);
  struct Text {
    int (*get)(char*);
    const char* want;  // nullptr: empty, 0 answered
  } texts[] = {
      {LldpGetSysName, "TKRB8"},        {LldpGetSysDesc, "Kolvo TKRB8-6.0Be, 18 Dec 2012"},
      {LldpGetHwRevision, "2"},         {LldpGetFwRevision, "777777777777777777777777777777777777777777777777777"},
      {LldpGetSwRevision, "6.0Be"},     {LldpGetSerialNumber, "020000000005"},
      {LldpGetManufacturer, "Tandrel"}, {LldpGetModelName, "TKRB8"},
      {LldpGetAssetId, nullptr},
  };
  for (const Text& t : texts) {
    // The preset text shows that a getter with nothing to give answers 0 and leaves the
    // destination alone; the asset ID is the case here.
    char buf[LLDP_TEXT_BUF] = "untouched";
    EXPECT_EQ(t.get(buf), t.want ? 1 : 0);
    EXPECT_STREQ(buf, t.want ? t.want : "untouched");
  }
  EXPECT_EQ(LldpGetSysCapabilities(), 32);
  // An empty board_version is not an empty firmware text: the getter still answers 1, with
  // "Unknown", so the TLV is still sent.
  bootenv_set("board_version", "");
  LldpLoadLocalInfo();
  char fw[LLDP_TEXT_BUF];
  ASSERT_EQ(LldpGetFwRevision(fw), 1);
  EXPECT_STREQ(fw, "Unknown");
}

// The VLAN is shown in four digits, 300 as 0300, and untagged as 0000, the id its policy bytes
// carry. Names must match exactly: one letter more, or lower case, gives "Unknown". The 802 texts
// show the numbers the MAC/PHY TLV sends, 24 00 as 2400 and 00 10 as 16.
TEST_F(Lldp, DisplayTextsDescribeWhatTheGatewayAdvertises) {
  LldpLoadLocalInfo();
  ConfigSetParam("APPDB_LINKB_STATUS", "6");
  struct Case {
    std::uint16_t vlan;
    std::uint8_t prio;
    const char* name;
    const char* want;
  } cases[] = {
      {300, 6, "LLDP_MED_VLAN", "0300"},
      {300, 6, "LLDP_MED_L2_PRI", "6"},
      {300, 6, "LLDP_MED_TAGGED", "IEEE 802.1Q"},
      {300, 6, "LLDP_MED_DSCP", "46"},
      {0xFFFF, 0, "LLDP_MED_TAGGED", "untagged"},
      {0xFFFF, 0, "LLDP_MED_VLAN", "0000"},
      {100, 5, "LLDP_MED_UN_POL", "defined"},
      {100, 5, "LLDP_MED_APP_TYPE", "Voice"},
      {100, 5, "LLDP_MED_CAPA", "0x0023"},
      {100, 5, "LLDP_MED_CLASS_TYPE", "Endpoint Class II"},
      {100, 5, "LLDP_OP_CAPA", "Telephone"},
      {100, 5, "LLDP_802_SUPPORT", "Yes"},
      {100, 5, "LLDP_802_ADV", "2400"},
      {100, 5, "LLDP_802_MAU", "16 (100BaseTXFD)"},
      {100, 5, "LLDP_802_STATUS", "Not Enabled"},
      {100, 5, "LLDP_OP_SYS_NAME", "TKRB8"},
      {100, 5, "LLDP_OP_SYS_DESC", "Kolvo TKRB8-6.0Be, 18 Dec 2012"},
      {100, 5, "LLDP_MED_HW_REV", "2"},
      {100, 5, "LLDP_MED_FW_REV", "1.00"},
      {100, 5, "LLDP_MED_SW_REV", "6.0Be"},
      {100, 5, "LLDP_MED_SERIAL", "020000000005"},
      {100, 5, "LLDP_MED_MANUFACTURER", "Tandrel"},
      {100, 5, "LLDP_MED_MODEL", "TKRB8"},
      {100, 5, "LLDP_MED_ASSET", ""},
      {100, 5, "LLDP_MED_VLANX", "Unknown"},
      {100, 5, "lldp_med_vlan", "Unknown"},
  };
  for (const Case& c : cases) {
    g_usLldpVlanId = c.vlan;
    g_ucVlanPriority = c.prio;
    EXPECT_EQ(Text(c.name), c.want) << c.name << " at " << c.vlan;
  }
  // Only the stored value changes, from 6 to 7, so the text must be made from the store at each
  // call.
  ConfigSetParam("APPDB_LINKB_STATUS", "7");
  EXPECT_EQ(Text("LLDP_802_STATUS"), "Enabled");
}

// A line is printed only when the trace is on and its level is in the mask, so the third case
// prints nothing: its mask has RX alone and the level is TX.
TEST_F(Lldp, DebugPrintFollowsTheTraceSwitchAndTheLevelMask) {
  EXPECT_EQ(g_bLldpTrace.load(), 0) << "off at start";
  struct Case {
    bool trace;
    std::uint32_t mask, level;
    bool printed;
  } cases[] = {
      {false, LLDP_DBG_ALL, LLDP_DBG_INIT, false},
      {true, LLDP_DBG_ALL, LLDP_DBG_INIT, true},
      {true, LLDP_DBG_RX, LLDP_DBG_TX, false},
      {true, LLDP_DBG_RX | LLDP_DBG_TX, LLDP_DBG_TX, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    LldpSetTrace(c.trace);
    g_dwLldpDebugMask = c.mask;
    LldpDebugPrint(c.level, "lldp debug %d\n", n);
    // This one may itself be held back by the case's trace or mask; the one below, with both
    // opened up, always ends the wait.
    LldpDebugPrint(LLDP_DBG_NORMAL, "end %d\n", n);
    LldpSetTrace(true);
    g_dwLldpDebugMask = LLDP_DBG_NORMAL;
    LldpDebugPrint(LLDP_DBG_NORMAL, "end %d\n", n);
    // The end line is printed after the tested one, so once it is seen a missing line was held
    // back and is not merely late. The row number keeps an earlier case's output from matching.
    const std::string out = rig_.EchoUntil("end " + std::to_string(n) + "\n");
    EXPECT_EQ(out.find("lldp debug " + std::to_string(n) + "\n") != std::string::npos, c.printed) << n << out;
    ++n;
  }
  // The trace switch is process-wide, so it is put back to off for the tests that follow.
  LldpSetTrace(false);
}

// --- the wire: a veth whose far end is the peer's ---------------------------

int g_self_ns = -1, g_peer_ns = -1;
// Why the link could not be made, shown as the skip reason; empty means the link is up.
std::string g_why;

// Runs the ip command, in the peer's namespace when in_peer is set. The result is 0 on success.
int Ip(std::vector<std::string> args, bool in_peer = false) {
  args.insert(args.begin(), "/usr/sbin/ip");
  return tkrb::test::RunCommand(std::move(args), in_peer ? g_peer_ns : -1);
}

// eth0 (10.0.0.5, 02:00:00:00:00:05) -- peer0 in the peer namespace.
bool MakeLink() {
  // The link is made once for the whole process, and later calls repeat the first answer. After a
  // failure g_peer_ns is 0 instead of -1, so the attempt is not made again.
  if (g_peer_ns >= 0) return g_why.empty();
  g_self_ns = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  // unshare moves the calling thread into the new namespace. It is there only long enough to open
  // a descriptor for it, which keeps the namespace alive, and then goes back.
  if (g_self_ns < 0 || unshare(CLONE_NEWNET) != 0) {
    g_why = "no rights to make a network namespace";
    g_peer_ns = 0;
    return false;
  }
  g_peer_ns = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  // If the thread could not return, everything after this would run in the peer's namespace, so
  // the process stops.
  if (setns(g_self_ns, CLONE_NEWNET) != 0) std::abort();
  // The ip command is a process of its own, for which /proc/self would be the wrong one, so the
  // path names this process's pid and descriptor.
  const std::string peer_path = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(g_peer_ns);
  const bool ok = Ip({"link", "add", "eth0", "type", "veth", "peer", "name", "peer0"}) == 0 &&
                  Ip({"link", "set", "peer0", "netns", peer_path}) == 0 &&
                  Ip({"link", "set", "eth0", "address", "02:00:00:00:00:05"}) == 0 &&
                  Ip({"addr", "add", "10.0.0.5/24", "dev", "eth0"}) == 0 && Ip({"link", "set", "eth0", "up"}) == 0 &&
                  Ip({"link", "set", "peer0", "address", "02:99:00:00:00:01"}, true) == 0 &&
                  Ip({"link", "set", "peer0", "up"}, true) == 0;
  // Building the link and opening a packet socket need different rights, so the second is tried
  // here too; otherwise the tests would fail later instead of being skipped.
  const int probe = socket(AF_PACKET, SOCK_RAW, htons(LLDP_ETHERTYPE));
  if (!ok)
    g_why = "cannot build the veth pair";
  else if (probe < 0)
    g_why = "packet sockets need CAP_NET_RAW";
  if (probe >= 0) close(probe);
  return g_why.empty();
}

// A packet socket on peer0 for LLDP frames.
int PeerSocket() {
  int s = -1;
  // A socket belongs to the namespace it was made in, so the thread enters the peer's only to open
  // and bind it; afterwards the socket can be used from the gateway's side.
  if (setns(g_peer_ns, CLONE_NEWNET) != 0) return -1;
  s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(LLDP_ETHERTYPE));
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(LLDP_ETHERTYPE);
  // The index must be looked up before leaving, as peer0 does not exist in the other namespace.
  ll.sll_ifindex = static_cast<int>(if_nametoindex("peer0"));
  if (s >= 0) bind(s, reinterpret_cast<sockaddr*>(&ll), sizeof ll);
  if (setns(g_self_ns, CLONE_NEWNET) != 0) std::abort();
  return s;
}

// The frames that reach peer0 within wait_ms (each wait from the last one).
std::vector<Bytes> PeerFrames(int s, int wait_ms, std::size_t max = 16) {
  // Stops at the first quiet spell of wait_ms, at max frames or on an error. As the wait starts
  // anew after each frame, the whole call can last longer than wait_ms.
  std::vector<Bytes> out;
  while (out.size() < max) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) break;
    Bytes f(2048);
    sockaddr_ll from{};
    socklen_t fl = sizeof from;
    const ssize_t n = recvfrom(s, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n <= 0) break;
    // Frames marked outgoing were sent from peer0 itself and did not come from the gateway.
    if (from.sll_pkttype == PACKET_OUTGOING) continue;
    f.resize(static_cast<std::size_t>(n));
    out.push_back(std::move(f));
  }
  return out;
}

void PeerSend(int s, const Bytes& f) { ASSERT_GE(send(s, f.data(), f.size(), 0), 0) << std::strerror(errno); }

class LldpWire : public Lldp {
 protected:
  void SetUp() override {
    // Asked before the base set-up, so that without the rights the test is skipped before the
    // simulated board is powered on.
    if (!MakeLink()) GTEST_SKIP() << g_why;
    Lldp::SetUp();
  }
};

// The expected bytes are written out by hand from the fixed identity and compared as hex dumps, so
// a TLV that is missing, added, moved or altered shows up.
TEST_F(LldpWire, FrameForAFixedIdentityHoldsThePartsTlvsInOrder) {
  LldpLoadLocalInfo();
  ASSERT_EQ(LldpAgentInitPorts("eth0"), 1);
  LldpPort* port = LldpAgentPort(0);
  ASSERT_NE(port, nullptr);
  // The management address TLV below is given this index in its last byte with zeros above, so the
  // comparison holds for an index under 256.
  const int ifindex = static_cast<int>(if_nametoindex("eth0"));
  const Bytes mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x05};
  const Bytes head = Cat({kDst, mac, kEthType});
  const Bytes basic = Cat({
      Tlv(1, {5, 1, 10, 0, 0, 5}),
      Tlv(2, Cat({{3}, mac})),
      Tlv(3, {0, 120}),
      Tlv(4, {'e', 't', 'h', '0'}),
      Tlv(5, {'T', 'K', 'R', 'B', '8'}),
      Tlv(6, Bytes(std::begin("Kolvo TKRB8-6.0Be, 18 Dec 2012"), std::end("Kolvo TKRB8-6.0Be, 18 Dec 2012") - 1)),
      Tlv(7, {0x00, 0x20, 0x00, 0x20}),
      Tlv(8, {5, 1, 10, 0, 0, 5, 3, 0, 0, 0, static_cast<std::uint8_t>(ifindex), 0}),
  });
  // An inventory TLV: the MED OUI, the subtype, then the text without a terminator. There is none
  // for subtype 11 below, because the asset ID is empty and its builder gives nothing.
  auto inv = [](int sub, const std::string& s) {
    return Tlv(127, Cat({{0x00, 0x12, 0xBB, static_cast<std::uint8_t>(sub)}, Bytes(s.begin(), s.end())}));
  };
  const Bytes med = Cat({
      Tlv(127, {0x00, 0x12, 0x0F, 1, 3, 0x24, 0x00, 0x00, 0x10}),
      Tlv(127, {0x00, 0x12, 0xBB, 1, 0x00, 0x23, 2}),
      Tlv(127, {0x00, 0x12, 0xBB, 2, 1, 0x40, 0xC9, 0x6E}),
      inv(5, "2"),
      inv(6, "1.00"),
      inv(7, "6.0Be"),
      inv(8, "020000000005"),
      inv(9, "Tandrel"),
      inv(10, "TKRB8"),
  });
  // With MED off the frame ends after the eight basic TLVs; the 802.3 MAC/PHY TLV goes away along
  // with the MED ones.
  g_bLldpMedEnabled = 0;
  LldpBuildInfoFrame(port);
  Bytes want = Cat({head, basic, kEnd});
  // The header's 14 bytes, 86 of TLVs and 2 of End make 102 here, so the padding matters only for
  // a much shorter identity.
  if (want.size() < 64) want.resize(64, 0);
  EXPECT_EQ(Hex(Bytes(port->frame, port->frame + port->frame_len)), Hex(want)) << "LLDP-MED off";
  g_bLldpMedEnabled = 1;
  // The same buffer is filled again with a longer frame, so the length must be set anew as well.
  LldpBuildInfoFrame(port);
  want = Cat({head, basic, med, kEnd});
  EXPECT_EQ(Hex(Bytes(port->frame, port->frame + port->frame_len)), Hex(want)) << "LLDP-MED on";
  // The chassis ID text is the IP address's bytes in decimal with colons between them, not a MAC
  // address.
  EXPECT_EQ(LldpShowChassisId(), "10:0:0:5");
  EXPECT_EQ(LldpShowPortId(), "02:00:00:00:00:05");
  EXPECT_EQ(LldpShowPortDesc(), "eth0");
  EXPECT_EQ(LldpShowTxTtl(), 120);
  std::string mgmt;
  EXPECT_EQ(LldpShowMgmtAddr(&mgmt), 1);
  EXPECT_EQ(mgmt, "IPv4 10.0.0.5, If number : " + std::to_string(ifindex) + " ");
  LldpAgentShutdownPorts();
}

// Results: 0 for an accepted frame, 1 for a neighbour's shutdown, and -1 to -9 for the check that
// failed. A rejected frame must leave VLAN 100 even when a good policy stands ahead of the bad
// part, as with a missing End or a second TTL. The TLV that runs past the frame claims 32 bytes in
// FE 20 and has three.
TEST_F(LldpWire, ReceivedFramesAreValidatedWholeBeforeAnyPolicyIsApplied) {
  // A port of the test's own, with just a name: the frames are handed straight to rxProcessFrame,
  // with no socket or link in between.
  LldpPort port{};
  std::snprintf(port.if_name, sizeof port.if_name, "test0");
  const Bytes good = Policy(1, 200, 5, 46);
  struct Case {
    const char* what;
    Bytes frame;
    int result;
    std::uint16_t vlan;  // LLDP's VLAN copy after, from 100
  } cases[] = {
      {"valid", Frame({kChassis, kPortId, Ttl(120), good, kEnd}), 0, 200},
      {"valid with padding after End", Cat({Frame({kChassis, kPortId, Ttl(120), good, kEnd}), Bytes(10, 0)}), 0, 200},
      {"three policies: the last wins",
       Frame({kChassis, kPortId, Ttl(120), Policy(1, 401, 5, 46), Policy(2, 402, 5, 46), Policy(1, 403, 5, 46), kEnd}),
       0, 403},
      {"policy under 8 bytes",
       Frame({kChassis, kPortId, Ttl(120), Tlv(127, {0x00, 0x12, 0xBB, 2, 1, 0x41, 0x91}), kEnd}), 0, 100},
      {"another OUI", Frame({kChassis, kPortId, Ttl(120), Tlv(127, {0x00, 0x12, 0x0F, 2, 1, 0x41, 0x91, 0x6E}), kEnd}),
       0, 100},
      {"inventory subtype",
       Frame({kChassis, kPortId, Ttl(120), Tlv(127, {0x00, 0x12, 0xBB, 5, 1, 0x41, 0x91, 0x6E}), kEnd}), 0, 100},
      {"location subtype",
       Frame({kChassis, kPortId, Ttl(120), Tlv(127, {0x00, 0x12, 0xBB, 3, 2, 0x41, 0x91, 0x6E}), kEnd}), 0, 100},
      {"short org TLV is skipped", Frame({kChassis, kPortId, Ttl(120), Tlv(127, {0x00, 0x12}), good, kEnd}), 0, 200},
      {"shutdown: TTL 0", Frame({kChassis, kPortId, Ttl(0), good, kEnd}), 1, 100},
      {"short frame", Bytes(kDst.begin(), kDst.end()), -1, 100},
      {"other destination",
       Cat({{0x01, 0x80, 0xC2, 0, 0, 0x03}, kPeerMac, kEthType, kChassis, kPortId, Ttl(120), good, kEnd}), -2, 100},
      {"other ethertype", Cat({kDst, kPeerMac, {0x08, 0x00}, kChassis, kPortId, Ttl(120), good, kEnd}), -3, 100},
      {"port ID first", Frame({kPortId, kChassis, Ttl(120), good, kEnd}), -4, 100},
      {"chassis ID of one byte", Frame({Tlv(1, {4}), kPortId, Ttl(120), good, kEnd}), -4, 100},
      {"TTL before port ID", Frame({kChassis, Ttl(120), kPortId, good, kEnd}), -5, 100},
      {"TTL of one byte", Frame({kChassis, kPortId, Tlv(3, {120}), good, kEnd}), -6, 100},
      {"no End", Frame({kChassis, kPortId, Ttl(120), good}), -7, 100},
      {"TLV past the frame", Frame({kChassis, kPortId, Ttl(120), good, {0xFE, 0x20, 0x00, 0x12, 0xBB}}), -7, 100},
      {"header cut in two", Frame({kChassis, kPortId, Ttl(120), good, {0x00}}), -7, 100},
      {"End with a length", Frame({kChassis, kPortId, Ttl(120), good, {0x00, 0x01, 0x00}}), -8, 100},
      {"second chassis ID", Frame({kChassis, kPortId, Ttl(120), good, kChassis, kEnd}), -9, 100},
      {"second TTL", Frame({kChassis, kPortId, Ttl(120), good, Ttl(60), kEnd}), -9, 100},
  };
  for (const Case& c : cases) {
    // An accepted policy changes the copy, so it is put back to 100 before each case.
    g_usLldpVlanId = 100;
    g_bLldpMedEnabled = 1;
    EXPECT_EQ(rxProcessFrame(&port, c.frame.data(), c.frame.size()), c.result) << c.what;
    EXPECT_EQ(g_usLldpVlanId.load(), c.vlan) << c.what;
  }
  // With LLDP-MED off a valid policy changes nothing.
  g_usLldpVlanId = 100;
  g_bLldpMedEnabled = 0;
  const Bytes f = Frame({kChassis, kPortId, Ttl(120), good, kEnd});
  EXPECT_EQ(rxProcessFrame(&port, f.data(), f.size()), 0);
  EXPECT_EQ(g_usLldpVlanId.load(), 100);
  // Thirteen cases in the table have a negative result. Accepted frames and the TTL 0 one are not
  // counted as discarded.
  EXPECT_EQ(port.frames_discarded, 13u);
}

TEST_F(LldpWire, NeighboursAgeOutByTheirTtlAndLeaveAtTtlZero) {
  ASSERT_EQ(LldpAgentInitPorts("eth0"), 1);
  LldpPort* port = LldpAgentPort(0);
  const Bytes other = Tlv(1, {4, 0x02, 0x99, 0x00, 0x00, 0x00, 0x02});
  // Two neighbours on the same port ID, told apart by the last byte of the chassis ID; only the
  // first is short-lived.
  const Bytes a = Frame({kChassis, kPortId, Ttl(1), kEnd}), b = Frame({other, kPortId, Ttl(120), kEnd});
  ASSERT_EQ(rxProcessFrame(port, a.data(), a.size()), 0);
  ASSERT_EQ(rxProcessFrame(port, b.data(), b.size()), 0);
  ASSERT_EQ(rxProcessFrame(port, a.data(), a.size()), 0) << "the same neighbour again";
  ASSERT_EQ(LldpAgentNeighbours(0).size(), 2u);
  // The repeated frame was counted on the existing entry and did not add a third.
  EXPECT_EQ(LldpAgentNeighbours(0)[0].frames, 2u);
  // Just longer than the TTL of 1 s. The other neighbour, with 120 s, must stay.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // Ageing is run here by hand: the tick is set around one call of the receive machine, as the
  // service's loop does each second.
  port->tick = true;
  LldpRxStateMachine(port);
  port->tick = false;
  auto left = LldpAgentNeighbours(0);
  ASSERT_EQ(left.size(), 1u) << "the TTL 1 neighbour aged out";
  // Byte 0 of the chassis ID is its subtype, so index 6 is the last byte of the MAC.
  EXPECT_EQ(left[0].chassis[6], 0x02);
  // TTL 0 removes the neighbour at once, with no tick.
  const Bytes bye = Frame({other, kPortId, Ttl(0), kEnd});
  EXPECT_EQ(rxProcessFrame(port, bye.data(), bye.size()), 1);
  EXPECT_TRUE(LldpAgentNeighbours(0).empty());
  // A full table takes no more.
  for (int i = 0; i < LLDP_MAX_NEIGHBOURS + 1; ++i) {
    // Each round uses a new one-letter chassis ID. The last is one too many: it gets 2, meaning
    // valid but not kept, and pushes no earlier neighbour out.
    const Bytes f = Frame({Tlv(1, {7, static_cast<std::uint8_t>('a' + i)}), kPortId, Ttl(120), kEnd});
    EXPECT_EQ(rxProcessFrame(port, f.data(), f.size()), i < LLDP_MAX_NEIGHBOURS ? 0 : 2);
  }
  EXPECT_EQ(LldpAgentNeighbours(0).size(), static_cast<std::size_t>(LLDP_MAX_NEIGHBOURS));
  LldpAgentShutdownPorts();
  EXPECT_TRUE(LldpAgentNeighbours(0).empty());
}

TEST_F(LldpWire, ServiceSendsAtOnceNeverTakesItsOwnFramesAndEndsWithinASecond) {
  // The LLDP switch itself is left absent, so the load's default turns it on.
  ConfigSetParam(LLDP_MEDCTRL_KEY, "1");
  // Opened before the start, so that the first frame waits in this socket while GW_StartLldp takes
  // its 2 s.
  const int peer = PeerSocket();
  ASSERT_GE(peer, 0);
  // The counter runs for the whole process, so the test compares with its value here.
  const int started = LldpServiceThreadsStarted();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(GW_StartLldp(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1900)) << "the start waits 2 s";
  // Repeated starts while it runs reload only.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(GW_StartLldp(), 0);
  EXPECT_EQ(LldpServiceThreadsStarted(), started + 1);
  EXPECT_EQ(LldpAgentPortCount(), 1);
  auto frames = PeerFrames(peer, 500);
  ASSERT_FALSE(frames.empty()) << "a frame when the port starts";
  // The header takes 14 bytes, the chassis TLV 8, the port ID TLV 9 and the TTL's own header 2, so
  // the TTL is at bytes 33 and 34.
  EXPECT_EQ(frames[0][14 + 2 + 6 + 2 + 7 + 2], 0);
  EXPECT_EQ(frames[0][14 + 2 + 6 + 2 + 7 + 3], 120) << "TTL";
  EXPECT_EQ(frames.size(), 1u) << "nothing more before msgTxInterval";

  // The peer's policy (and a copy of the gateway's own frame, from its MAC)
  // in; the gateway's next frame, after the tx delay, advertises it.
  PeerSend(peer, frames[0]);
  PeerSend(peer, Frame({kChassis, kPortId, Ttl(120), Policy(1, 200, 6, 34), kEnd}));
  // One frame is enough, so the call returns as soon as it arrives; 3500 ms is the most it waits.
  auto next = PeerFrames(peer, 3500, 1);
  ASSERT_EQ(next.size(), 1u);
  // VLAN 200, priority 6, DSCP 34: 41, then 0x90 with the priority's top bit, 91, then its low two
  // bits 0x80 with 0x22, A2.
  const Bytes pol = {0x00, 0x12, 0xBB, 2, 1, 0x41, 0x91, 0xA2};
  EXPECT_NE(Hex(next[0]).find(Hex(pol)), std::string::npos) << Hex(next[0]);
  EXPECT_EQ(g_usLldpVlanId.load(), 200);
  EXPECT_EQ(Tag(), "6/200");
  ASSERT_EQ(LldpAgentNeighbours(0).size(), 1u) << "its own frame is no neighbour";

  const auto off = std::chrono::steady_clock::now();
  g_bLldpEnabled = 0;
  const std::string out = rig_.EchoUntil("Destroy _lldpEvtThread \r\n", 3000);
  EXPECT_NE(out.find("Destroy _lldpEvtThread \r\n"), std::string::npos) << out;
  // The line is printed just before the flag is cleared, so the flag may lag behind it; this polls
  // for up to about 1.5 s.
  for (int i = 0; i < 300 && LldpServiceRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(LldpServiceRunning(), 0);
  // The loop sees the switch after at most its one-second select, which leaves half a second for
  // the shutdown.
  EXPECT_LT(std::chrono::steady_clock::now() - off, std::chrono::milliseconds(1500));
  auto bye = PeerFrames(peer, 200);
  ASSERT_EQ(bye.size(), 1u) << "the shutdown frame";
  EXPECT_EQ(bye[0][14 + 2 + 6 + 2 + 7 + 3], 0) << "TTL 0";
  // A shutdown frame is short, so it is filled up to the minimum of 64 bytes.
  EXPECT_EQ(bye[0].size(), 64u);
  struct stat st {};
  EXPECT_NE(stat(rig_.root().Path(LLDP_REG_SOCKET).c_str(), &st), 0) << "the registration socket went with it";

  // Off in the store: the thread starts, sees the switch and ends; the port
  // is set up again in place and says nothing.
  ConfigSetParam(LLDP_CTRL_KEY, "0");
  ASSERT_EQ(GW_StartLldp(), 0);
  EXPECT_EQ(LldpServiceThreadsStarted(), started + 2);
  // No polling is needed: the start's own 2 s wait is far longer than the thread takes to see the
  // switch and end.
  EXPECT_EQ(LldpServiceRunning(), 0);
  EXPECT_EQ(LldpAgentPortCount(), 1);
  EXPECT_TRUE(PeerFrames(peer, 300).empty());
  close(peer);
}

TEST_F(LldpWire, RegistrationSocketIsMadeUnderTheRootForRootAlone) {
  ConfigSetParam(LLDP_CTRL_KEY, "1");
  ASSERT_EQ(GW_StartLldp(), 0);
  struct stat st {};
  // The thread makes the socket, and by the time GW_StartLldp returns it has had 2 s to do so.
  ASSERT_EQ(stat(rig_.root().Path(LLDP_REG_SOCKET).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  g_bLldpEnabled = 0;
  // The thread must be gone before the test ends, or the next start would only reload and not
  // create one.
  for (int i = 0; i < 300 && LldpServiceRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(LldpServiceRunning(), 0);
}

// Drops CAP_NET_RAW from the calling thread's effective set (threads it
// starts inherit that), or gives it back: false when that cannot be done.
bool NetRaw(bool on) {
  // Pid 0 means the calling thread, so the rest of the test process keeps its rights.
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &hdr, data) != 0) return false;
  // Only a capability still in the permitted set can be made effective again, so without it there
  // nothing is dropped. CAP_NET_RAW is below 32 and so lies in data[0].
  if (!(data[0].permitted & (1u << CAP_NET_RAW))) return false;
  if (on) data[0].effective |= 1u << CAP_NET_RAW;
  else data[0].effective &= ~(1u << CAP_NET_RAW);
  return syscall(SYS_capset, &hdr, data) == 0;
}

TEST_F(LldpWire, WithoutTheRightsTheThreadSaysSoAndEndsAndTheProcessGoesOn) {
  ConfigSetParam(LLDP_CTRL_KEY, "1");
  if (!NetRaw(false)) GTEST_SKIP() << "cannot drop CAP_NET_RAW";
  const int rc = GW_StartLldp();
  // Given back before anything else is checked, so that a failed check does not leave the later
  // tests without the right.
  ASSERT_TRUE(NetRaw(true));
  // The start reports only whether the thread could be created; the missing right is found later,
  // on that thread.
  EXPECT_EQ(rc, 0);
  const std::string out = rig_.EchoUntil("Destroy _lldpEvtThread \r\n", 3000);
  EXPECT_NE(out.find("You must be running as root to run "), std::string::npos) << out;
  EXPECT_NE(out.find("Destroy _lldpEvtThread \r\n"), std::string::npos) << out;
  for (int i = 0; i < 300 && LldpServiceRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(LldpServiceRunning(), 0);
  EXPECT_EQ(g_bLldpEnabled.load(), 1) << "the switch keeps its value";
  // The thread left the switch on, and it is process-wide, so it is cleared here.
  g_bLldpEnabled = 0;
}

}  // namespace
