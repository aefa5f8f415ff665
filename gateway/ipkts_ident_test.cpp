// The server-assigned identity: registration answers and the orders of the
// call server, through the dispatcher, on the simulated board.
#include "gateway/ipkts_ident.h"

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "gateway/ipkts_ident_test_fuzz.h"
#include "gateway/ipkts_test_fixture.h"
#include "mgmt/download_clock.h"
#include "platform/bootenv.h"

namespace {

using namespace gwtest;
using ::testing::ElementsAre;
using ::testing::Pair;

// A route as the fakes record it, in host order like the arguments of the services table. The
// memberwise comparison lets CheckRoutes search by value and lets whole vectors be compared, so
// the order in which routes were added counts too.
struct Route {
  std::uint32_t net, mask, gateway;
  bool operator==(const Route&) const = default;
};
std::vector<Route> g_host_routes;    // add_if_route on eth0
std::vector<Route> g_static_routes;  // staticroutes add on eth0
std::vector<Route> g_present;        // what checkroutes finds
// Calls counted by the fakes below. They add up across the answers of one test, so a test with
// several cases either expects the sum or clears them itself.
int g_sicofi = 0;
int g_status = 0;
int g_ftp = 0;
int g_romd = 0;

// The service has no gateway argument, so 0 is recorded and each expected host route ends in 0.
int AddIfRoute(int ifindex, std::uint32_t net, std::uint32_t mask) {
  EXPECT_EQ(ifindex, 0);
  g_host_routes.push_back({net, mask, 0});
  return 0;
}
// Recording a route does not make it present: CheckRoutes looks only in g_present, so a test that
// wants a network found there has to fill that list itself.
int StaticRoutes(int add, std::uint32_t net, std::uint32_t mask, std::uint32_t gw, int wan0) {
  EXPECT_EQ(add, 1);
  EXPECT_EQ(wan0, 0);
  g_static_routes.push_back({net, mask, gw});
  return 0;
}
// Address, mask and gateway must all match. A 1 makes RoutePrivateNet trace and skip staticroutes;
// a 0 makes it add the route.
int CheckRoutes(std::uint32_t net, std::uint32_t mask, std::uint32_t gw) {
  for (const Route& r : g_present)
    if (r == Route{net, mask, gw}) return 1;
  return 0;
}
// The comma expression counts the call and then yields 0, whatever the count has reached.
int Sicofi() { return ++g_sicofi, 0; }
int Status() { return ++g_status, 0; }
int Ftp() { return ++g_ftp, 0; }
int Romd() { return ++g_romd, 0; }

// A dotted address in host order: H(10, 10, 10, 2) is 0x0A0A0A02. The widening before the shift
// matters for a first byte of 128 or more, such as 192, which would not fit a signed int once
// shifted by 24. Use it for routes; the g_dw globals are in network order and take inet_addr.
constexpr std::uint32_t H(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return std::uint32_t{a} << 24 | std::uint32_t{b} << 16 | std::uint32_t{c} << 8 | d;
}

// One element in wire form: Ie(0x12, {0x61, 0xFF}) gives 12 02 61 FF. The length is a single byte,
// so a value of more than 255 bytes would get a wrong length.
Bytes Ie(std::uint8_t tag, const Bytes& v) {
  Bytes b{tag, static_cast<std::uint8_t>(v.size())};
  b.insert(b.end(), v.begin(), v.end());
  return b;
}

// Fixture that puts the counting fakes into the process-wide services table and drives the parsers
// through delivered messages. The identity globals outlive a test, so the constructor returns each
// one it needs to a known start value; a test that sends several answers must repeat the part of
// this that its cases depend on.
class Identity : public CallControl {
 protected:
  Identity() {
    IDENT_Services() = {AddIfRoute, StaticRoutes, CheckRoutes, Sicofi, Status, Ftp, Romd};
    g_host_routes.clear();
    g_static_routes.clear();
    g_present.clear();
    g_sicofi = g_status = g_ftp = g_romd = 0;
    // Network order, as the parser compares it with the masks in an answer. With the server mask
    // and the private networks at 0, no mask counts as given and an answer without mask elements
    // leaves this one alone.
    g_dwOwnNetmask = inet_addr("255.255.255.0");
    g_dwServerNetmask = 0;
    g_dw1stPrivateIpAddr = g_dw1stPrivateNetMask = g_dw2ndPrivateIpAddr = g_dw2ndPrivateNetMask = 0;
    g_bT38Enabled = 0;
    NationCode = 0;
    // The MAC announced last decides whether a new call server is put off or accepted. Left over
    // from an earlier test, it would let the first announcement of the same server be applied at
    // once.
    std::memset(g_aucAnswerServerMac, 0, sizeof g_aucAnswerServerMac);
    g_bWatchdogEnable = 1;
    EXPECT_EQ(GW_OpenBootEnv(), 0);
  }
  // The table is shared by the whole program, so without this the fakes would stay in place after
  // the test.
  ~Identity() override { IDENT_Services() = kIdentRealServices; }

  static Bytes MacIe() { return Ie(0x01, Bytes(kOwnMac, kOwnMac + 6)); }
  // A registration answer (not yet registered: accepted from anyone).
  static void Answer(const Bytes& ies, std::uint8_t slot = 1) {
    // Tests that send a second answer set g_bRegistered back to 0 first, so that it is again taken
    // as an answer to an open registration.
    Deliver(Msg({0, 0, 0, 0}, IPKTS_REGISTER, Cat({MacIe(), ies}), slot));
  }
  std::uint32_t CallId(int port) const { return g_adwCallId[port]; }
  std::string BootVar(const std::string& name) {
    for (const auto& [n, v] : root_.sim().boot_vars())
      if (n == name) return v;
    // A marker instead of an empty string, so that a variable never written is told apart from one
    // written empty.
    return "<absent>";
  }
  // The key as the configuration files hold it (a fresh read of the store).
  static std::string Committed(const char* name) {
    // The reload replaces the values in memory, so changes not yet committed are gone afterwards.
    // Check those with Key before the first call of this.
    ConfigLoad();
    char v[128];
    return ConfigGetParam(name, v, sizeof v) == 0 ? std::string(v) : std::string("<absent>");
  }
};

// The four bytes in memory order, copied just as the parser copies a call id, so the comparison
// holds on either byte order. This differs from H: on a little-endian machine Id(1, 2, 3, 4) is
// 0x04030201.
std::uint32_t Id(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint8_t raw[4] = {a, b, c, d};
  std::uint32_t v;
  std::memcpy(&v, raw, 4);
  return v;
}

TEST_F(Identity, CallIdsFromTheFirstPortInWholeEntries) {
  struct Case {
    const char* name;
    int ports;
    Bytes value;
    std::vector<std::pair<int, std::uint32_t>> want;  // port, id; others keep FE FE FE FE
  };
  // Eight entries of 5 bytes: the unused byte, then 11 22 33 and the entry's index, so each port
  // shows which entry it received. On the 4-port board the first port is 4, and the parser stops
  // after the fourth entry because the port table ends.
  Bytes forty;
  for (int i = 0; i < 8; ++i) forty.insert(forty.end(), {0x00, 0x11, 0x22, 0x33, static_cast<std::uint8_t>(i)});
  // In the last case the value has 9 bytes. The second entry would need bytes 5 to 9, that is 10
  // in all, so only the first port gets an id.
  const std::vector<Case> cases = {
      {"40 bytes on the 4-port board: ports 4 to 7 from the first four", 4, forty,
       {{4, Id(0x11, 0x22, 0x33, 0)}, {5, Id(0x11, 0x22, 0x33, 1)}, {6, Id(0x11, 0x22, 0x33, 2)},
        {7, Id(0x11, 0x22, 0x33, 3)}}},
      {"8-port board: the unused byte is skipped", 8, {0xEE, 1, 2, 3, 4, 0xEE, 5, 6, 7, 8},
       {{0, Id(1, 2, 3, 4)}, {1, Id(5, 6, 7, 8)}}},
      {"a torn last entry is not taken", 8, {0, 1, 2, 3, 4, 0, 9, 9, 9}, {{0, Id(1, 2, 3, 4)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseBoard(c.ports);
    // Each port starts from the marker id, so that a port the answer should not reach is seen to
    // be untouched and ids of the previous case cannot pass for new ones.
    for (auto& id : g_adwCallId) id = IPKTS_CALLID_REG;
    g_bRegistered = 0;
    Answer(Ie(0x03, c.value));
    for (int p = 0; p < GW_MAX_PORTS; ++p) {
      std::uint32_t want = IPKTS_CALLID_REG;
      for (const auto& [port, id] : c.want)
        if (port == p) want = id;
      EXPECT_EQ(CallId(p), want) << "port " << p;
    }
  }
  EXPECT_EQ(g_status, 3) << "each answer is followed by the status reply";
  EXPECT_EQ(g_dwMainLoopStops, 0u);
}

TEST_F(Identity, CallIdTracesAtInformationLevel) {
  // Discards what was printed before the answer, so that the search below covers only its traces.
  TakeConsole();
  Answer(Ie(0x03, {0, 0xC0, 0xA8, 0x00, 0x10}));
  const std::string out = TakeConsole();
  EXPECT_NE(out.find("IPS_IE_CALL_ID Len= 5 \r\n"), std::string::npos) << out;
  char line[64];
  // The parser prints the id as a native integer, so the digits depend on the byte order: 1000a8c0
  // on a little-endian machine. Building the expected line with Id keeps the test independent of
  // that.
  std::snprintf(line, sizeof line, "IPS_IE_CALL_ID[0]= %08x \r\n", Id(0xC0, 0xA8, 0x00, 0x10));
  EXPECT_NE(out.find(line), std::string::npos) << out;
}

TEST_F(Identity, ANewCallServerIsAskedAgainAfter2000TicksAndItsNextAnswerApplied) {
  // The known server has to differ from the announced one in both MAC and address; with either one
  // equal, the answer would be applied at once.
  IPKTS_SetServerAddr("10.10.10.2", "020000000002");
  const Bytes new_server = Cat({Ie(0x23, {0x02, 0, 0, 0, 0, 0x09}), Ie(0x24, {10, 10, 10, 9})});
  const Bytes ids = Ie(0x03, {0, 1, 2, 3, 4});
  // The parser remembers the announced MAC, sets the registration timer and returns before it
  // walks the elements, so the call id in the same answer is dropped as well.
  Answer(Cat({new_server, ids}));
  EXPECT_EQ(g_bRegistered, 0);
  EXPECT_EQ(g_bSetCadence, 0);
  EXPECT_EQ(CallId(0), IPKTS_CALLID_REG) << "nothing of the answer is applied";
  EXPECT_STREQ(g_szServerIp, "10.10.10.2");
  EXPECT_EQ(g_status, 0);

  int sent_at = 0;
  // The sent list is emptied before each tick, which ties a registration to the tick that sent it.
  // The bound lies a little past 2000, so a late or absent registration ends the loop and fails
  // the comparison instead of hanging.
  for (int t = 1; t <= 2100 && !sent_at; ++t) {
    g_sent.clear();
    Register_IPKTS_Timer();
    for (const Sent& s : g_sent)
      if (s.Code() == IPKTS_REGISTER) sent_at = t;
  }
  EXPECT_EQ(sent_at, 2000);

  // The same bytes are now accepted, because the MAC equals the one remembered from the first
  // announcement.
  Answer(Cat({new_server, ids}));
  EXPECT_EQ(g_bRegistered, 1);
  EXPECT_EQ(CallId(0), Id(1, 2, 3, 4));
  EXPECT_STREQ(g_szServerIp, "10.10.10.9");
  EXPECT_EQ(Key("GUSPMACADDRESS"), "020000000009");
  EXPECT_EQ(Key("RESETCOUNT"), "0000") << "a new call-server MAC starts its restart count afresh";
  EXPECT_EQ(g_status, 1);

  // Only one of the two new is the same call server.
  g_bRegistered = 0;
  Answer(Cat({Ie(0x23, {0x02, 0, 0, 0, 0, 0x07}), Ie(0x24, {10, 10, 10, 9}), Ie(0x03, {0, 5, 5, 5, 5})}));
  EXPECT_EQ(CallId(0), Id(5, 5, 5, 5));
}

TEST_F(Identity, OrderedAddressGatewayAndNetmaskAreStoredForTheNextStartWithoutACause) {
  // A known value is committed first, so that a reset cause written on the way to the restart
  // would show.
  ConfigSetParam("RESETCAUSE", "NO");
  ConfigCommit();
  Answer(Cat({Ie(0x02, {10, 10, 20, 30}), Ie(0x38, {10, 10, 20, 1}), Ie(0x26, {255, 255, 0, 0}),
              Ie(0x03, {0, 1, 2, 3, 4})}));
  EXPECT_EQ(g_dwMainLoopStops, 1u);
  EXPECT_EQ(g_bWatchdogEnable, 0);
  EXPECT_EQ(Committed("IF0IPADDRESS"), "10.10.20.30");
  EXPECT_EQ(Committed("IF0IPGATEWAY"), "10.10.20.1");
  EXPECT_EQ(Committed("IF0IPNETMASK"), "255.255.0.0");
  EXPECT_EQ(Committed("RESETCAUSE"), "NO") << "the next start registers with cause 0";
  EXPECT_EQ(BootVar("ipaddr"), "10.10.20.30");
  EXPECT_EQ(BootVar("gatewayip"), "10.10.20.1");
  EXPECT_EQ(BootVar("netmask"), "255.255.0.0");
  board::LocalNetInfo info{};
  // Reads the boot environment the way a start does, so it covers the format of the stored text
  // and not just its presence. The address comes back in host order.
  ASSERT_EQ(root_.sim().OpenBootEnv()->GetNetInfo(&info), 0);
  EXPECT_EQ(info.ip, H(10, 10, 20, 30)) << "the identity the next start reads";
  EXPECT_EQ(g_status, 0) << "no answer to the call server";
  EXPECT_TRUE(g_static_routes.empty());
}

TEST_F(Identity, AddressOrdersCountOnlyInLocalDirectFixedMode) {
  struct Mode {
    const char* name;
    std::uint8_t remote, direct, dhcp;
  };
  // Address orders need remote mode off, direct sending on and DHCP off. The second row fails on
  // direct sending alone and the third on DHCP alone; the first has remote mode on and direct
  // sending off.
  for (const Mode& m : {Mode{"remote", 1, 0, 0}, Mode{"no direct sending", 0, 0, 0}, Mode{"DHCP", 0, 1, 1}}) {
    SCOPED_TRACE(m.name);
    g_bRemoteMode = m.remote;
    g_bDirectSending = m.direct;
    g_bDhcpMode = m.dhcp;
    g_bRegistered = 0;
    // The call server's address is still taken in these modes; only the host route to it is
    // withheld. The own address, gateway and netmask are skipped, so nothing can mark a change and
    // no restart follows.
    Answer(Cat({Ie(0x02, {10, 10, 20, 30}), Ie(0x38, {10, 10, 20, 1}), Ie(0x26, {255, 255, 0, 0}),
                Ie(0x24, {10, 10, 10, 2})}));
    EXPECT_EQ(g_dwMainLoopStops, 0u);
    EXPECT_EQ(Key("IF0IPADDRESS"), "<absent>");
    EXPECT_TRUE(g_host_routes.empty()) << "no host route to the call server";
  }
}

TEST_F(Identity, TheNetmaskComesOnlyFromAMaskGiven) {
  struct Case {
    const char* name;
    Bytes ies;
    const char* want;  // the stored netmask, or null: unchanged, no restart
  };
  const std::vector<Case> cases = {
      {"no mask IEs: the netmask stays", Ie(0x03, {0, 1, 2, 3, 4}), nullptr},
      {"the first private network without a mask, no server mask", Ie(0x05, {10, 10, 0, 0}), nullptr},
      {"the server's mask", Ie(0x26, {255, 255, 254, 0}), "255.255.254.0"},
      {"the server's mask, equal to the own", Ie(0x26, {255, 255, 255, 0}), nullptr},
      {"the own address in the first private network: its mask",
       Cat({Ie(0x05, {10, 10, 0, 0}), Ie(0x04, {255, 255, 0, 0}), Ie(0x26, {255, 0, 0, 0})}), "255.255.0.0"},
      {"the own address outside it: the server's mask",
       Cat({Ie(0x05, {10, 20, 0, 0}), Ie(0x04, {255, 255, 0, 0}), Ie(0x26, {255, 0, 0, 0})}), "255.0.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Masks and networks are kept from answer to answer, so each case must clear them or it would
    // decide on the masks of the one before.
    g_dwOwnNetmask = inet_addr("255.255.255.0");
    g_dwServerNetmask = 0;
    g_dw1stPrivateIpAddr = g_dw1stPrivateNetMask = 0;
    g_dwMainLoopStops = 0;
    g_bRegistered = 0;
    // Gives the unchanged cases a value to compare with, as the parser writes this key only when
    // the netmask changes.
    ConfigSetParam("IF0IPNETMASK", "255.255.255.0");
    Answer(c.ies);
    EXPECT_EQ(Key("IF0IPNETMASK"), c.want ? c.want : "255.255.255.0");
    EXPECT_EQ(g_dwMainLoopStops, c.want ? 1u : 0u);
  }
}

TEST_F(Identity, RoutesToThePrivateNetworksAndTheCallServer) {
  struct Case {
    const char* name;
    Bytes ies;
    std::vector<Route> present;
    std::vector<Route> want;
  };
  const std::vector<Case> cases = {
      {"no private network given: no route (not an on-link default)", Ie(0x24, {10, 10, 10, 2}), {}, {}},
      {"the first network", Cat({Ie(0x05, {172, 16, 5, 9}), Ie(0x04, {255, 255, 0, 0})}), {},
       {{H(172, 16, 0, 0), H(255, 255, 0, 0), 0}}},
      {"both networks", Cat({Ie(0x05, {172, 16, 0, 0}), Ie(0x04, {255, 255, 0, 0}), Ie(0x63, {192, 168, 7, 0}),
                             Ie(0x64, {255, 255, 255, 0})}), {},
       {{H(172, 16, 0, 0), H(255, 255, 0, 0), 0}, {H(192, 168, 7, 0), H(255, 255, 255, 0), 0}}},
      {"the second without its mask", Cat({Ie(0x63, {192, 168, 7, 0})}), {}, {}},
      {"already routed", Cat({Ie(0x05, {172, 16, 0, 0}), Ie(0x04, {255, 255, 0, 0})}),
       {{H(172, 16, 0, 0), H(255, 255, 0, 0), 0}}, {}},
      {"the own network", Cat({Ie(0x05, {10, 10, 10, 0}), Ie(0x04, {255, 255, 255, 0})}), {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A network stays known after the answer that brought it, so without this a later case would
    // route the networks of an earlier one again.
    g_dw1stPrivateIpAddr = g_dw1stPrivateNetMask = g_dw2ndPrivateIpAddr = g_dw2ndPrivateNetMask = 0;
    g_static_routes.clear();
    g_present = c.present;
    g_bRegistered = 0;
    g_dwMainLoopStops = 0;
    Answer(c.ies);
    EXPECT_EQ(g_dwMainLoopStops, 0u);
    EXPECT_EQ(g_static_routes, c.want);
  }
  // This list is not cleared between the cases, and only the first one carries the server's
  // address, so exactly one entry is right for the whole run.
  EXPECT_EQ(g_host_routes, (std::vector<Route>{{H(10, 10, 10, 2), 0xFFFFFFFF, 0}}))
      << "the host route to the call server";
}

TEST_F(Identity, NationCodeT38AndResetCount) {
  // The nation code is read high byte first, giving 0x61FF. In the nested element the walk steps
  // over sub-element 0x31 with its 4 bytes and reaches the T.38 one at offset 6, which shows that
  // unknown sub-elements are skipped by their length.
  Answer(Cat({Ie(0x12, {0x61, 0xFF}), Ie(0x2B, {0x01, 0xA0}), Ie(0x7F, {0x31, 4, 10, 10, 10, 5, 0x01, 1, 1})}));
  EXPECT_EQ(NationCode, 0x61FF);
  EXPECT_EQ(g_sicofi, 1);
  EXPECT_EQ(g_bT38Enabled, 1);
  EXPECT_EQ(Committed("RESETCOUNT"), "01a0");

  // Any bit set here holds back the codec selection, while the nation code itself is still
  // updated; the count therefore stays at 1 below.
  g_aucSoftRestartChan = 0x01;
  g_bRegistered = 0;
  TakeConsole();
  Answer(Cat({Ie(0x12, {0x46, 0xFF}), Ie(0x7F, {0x01, 1, 0})}));
  EXPECT_EQ(NationCode, 0x46FF);
  EXPECT_EQ(g_sicofi, 1) << "a port under soft restart keeps its codec";
  EXPECT_EQ(g_bT38Enabled, 0);
  const std::string out = TakeConsole();
  EXPECT_NE(out.find("NATION_CODE >>> 46ff, K[82ff] \r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Board Attribute : T38 Disable\r\n"), std::string::npos) << out;
}

TEST_F(Identity, LinkedStationTrailerFollowsTheAnswer) {
  // Only the presence of this element sets the flag; its four bytes are not read by the parser.
  // The flag is set after the restart check, so an answer that changes the identity would not
  // reach it.
  Answer(Ie(0x60, {0, 0, 0, 0}));
  EXPECT_EQ(g_bLinkedStn, 1);
}

TEST_F(Identity, NewOwnMac) {
  struct Case {
    const char* name;
    Bytes ie;
    bool taken;
  };
  // The accepted address must stay last: the stop counter is not cleared between cases, so a
  // refused one after it would read 1. The group address is refused because 0x03 has bit 0 set,
  // and five bytes because the order wants exactly 6.
  const std::vector<Case> cases = {
      {"all zeros", Ie(0x01, {0, 0, 0, 0, 0, 0}), false},
      {"all ones", Ie(0x01, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), false},
      {"a group address", Ie(0x01, {0x03, 0, 0, 0, 0, 0x20}), false},
      {"five bytes", Ie(0x01, {0x02, 0, 0, 0, 0}), false},
      {"another IE", Ie(0x23, {0x02, 0, 0, 0, 0, 0x20}), false},
      {"a board's address", Ie(0x01, {0x02, 0xAB, 0, 0, 0, 0x20}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Deliver(Msg(IPKTS_CALLID_BOARD, IPKTS_SET_MAC, c.ie));
    EXPECT_EQ(g_dwMainLoopStops, c.taken ? 1u : 0u);
  }
  EXPECT_EQ(Committed("IF0MAC"), "02:ab:00:00:00:20");
  // The order also sets the MAC on the board itself, beside the configuration key, so both places
  // are checked.
  EXPECT_EQ(root_.sim().boot_identity().mac, (board::sim::Mac{0x02, 0xAB, 0, 0, 0, 0x20}));
  EXPECT_EQ(g_bWatchdogEnable, 0);
}

TEST_F(Identity, CallServerMacAndAddressOrders) {
  // A committed address to fall back on: the later check that the address order does not commit
  // needs an older value in the store.
  ConfigSetParam("GUSPIPADDRESS", "10.10.10.2");
  ConfigCommit();
  // This order commits by itself when the MAC is new, unlike the address order further down, so
  // the new value is already found in the store here.
  Deliver(Msg(IPKTS_CALLID_BOARD, IPKTS_SERVER_MAC, Ie(0x01, {0x02, 0, 0, 0, 0, 0x0B})));
  EXPECT_EQ(Committed("GUSPMACADDRESS"), "02000000000b");
  std::uint8_t mac[6];
  IPKTS_GetServerAddr(nullptr, mac, nullptr);
  EXPECT_EQ(Bytes(mac, mac + 6), (Bytes{0x02, 0, 0, 0, 0, 0x0B}));

  ConfigSetParam("RESETCOUNT", "0042");
  Deliver(Msg(IPKTS_CALLID_BOARD, IPKTS_SERVER_ADDR,
              Cat({Ie(0x23, {0x02, 0, 0, 0, 0, 0x0C}), Ie(0x24, {10, 10, 10, 7}), Ie(0x26, {255, 255, 0, 0})})));
  EXPECT_STREQ(g_szServerIp, "10.10.10.7");
  EXPECT_EQ(Key("GUSPIPADDRESS"), "10.10.10.7");
  EXPECT_EQ(Key("GUSPMACADDRESS"), "02000000000c");
  EXPECT_EQ(Key("GUSPIPNETMASK"), "255.255.0.0");
  EXPECT_EQ(Key("RESETCOUNT"), "0042") << "the address order leaves the restart count";
  // This must come after the Key checks, because it reloads the store and so drops the uncommitted
  // values they look at.
  EXPECT_EQ(Committed("GUSPIPADDRESS"), "10.10.10.2") << "the callers commit";
  EXPECT_EQ(g_host_routes, (std::vector<Route>{{H(10, 10, 10, 7), 0xFFFFFFFF, 0}}));
}

TEST_F(Identity, DiffServKeys) {
  struct Case {
    std::uint8_t dscp;
    const char* enabled;
    const char* phb;       // null: not written
    const char* af;        // IF0PHBAF, PHBAF_RTP
    const char* ud;        // IF0DSCPUD, DSCPUD_RTP
  };
  // Only the low 6 bits count once 255 is ruled out: 110 & 0x3F is 46, so it gives the same class
  // as 46. The bit text is written highest bit first, 26 as 011010, and only for the AF class and
  // the user-defined one.
  const std::vector<Case> cases = {
      {255, "DISABLED", nullptr, nullptr, nullptr}, {0, "ENABLED", "PHB_DE", nullptr, nullptr},
      {26, "ENABLED", "PHB_AF", "011010", nullptr}, {46, "ENABLED", "PHB_EF", nullptr, nullptr},
      {110, "ENABLED", "PHB_EF", nullptr, nullptr}, {1, "ENABLED", "PHB_UD", nullptr, "000001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.dscp));
    // Set_DiffServParam writes the keys of the new class but does not remove those of another, so
    // the AF bits of 26 would still be found in the case of 46.
    ConfigClearAll();
    ConfigCommit();
    Set_DiffServParam(c.dscp);
    const auto want = [](const char* v) { return std::string(v ? v : "<absent>"); };
    for (const char* k : {"IF0DIFFSERV", "DIFFSERV_RTP"}) EXPECT_EQ(Committed(k), c.enabled) << k;
    for (const char* k : {"IF0PHBCLASS", "PHBCLASS_RTP"}) EXPECT_EQ(Committed(k), want(c.phb)) << k;
    for (const char* k : {"IF0PHBAF", "PHBAF_RTP"}) EXPECT_EQ(Committed(k), want(c.af)) << k;
    for (const char* k : {"IF0DSCPUD", "DSCPUD_RTP"}) EXPECT_EQ(Committed(k), want(c.ud)) << k;
  }
}

TEST_F(Identity, UpgradeOrders) {
  const Bytes server = Ie(1, {10, 10, 10, 3});
  const Bytes name = Ie(2, {'g', 'w', '.', 'i', 'm', 'g'});
  struct Case {
    const char* name;
    Bytes body;
    const char* serv;
    const char* method;
    const char* mode;
    int ftp, romd;
  };
  // Method 3 writes FTP but leaves the mode alone, so the preset PASV remains and the non-FTP
  // download starts. Without a method both presets remain. A missing server and a mode that is off
  // are written as empty values, which read back as absent.
  const std::vector<Case> cases = {
      {"TFTP, fixed", Cat({server, name, Ie(4, {1}), Ie(3, {1})}), "10.10.10.3", "TFTP", "FIXED", 0, 1},
      {"FTP, not passive", Cat({server, name, Ie(4, {2}), Ie(3, {0})}), "10.10.10.3", "FTP", "<absent>", 1, 0},
      {"method 3: FTP written, the call server's download runs", Cat({server, name, Ie(4, {3}), Ie(3, {1})}),
       "10.10.10.3", "FTP", "PASV", 0, 1},
      {"no server, no method", Cat({name, Ie(3, {1})}), "<absent>", "TFTP", "PASV", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Presets that differ from what most orders write, so that a key left alone is told apart from
    // one that was overwritten or emptied.
    ConfigSetParam("UPGR_SERV", "10.9.9.9");
    ConfigSetParam("UPGR_METHOD", "TFTP");
    ConfigSetParam("UPGR_MODE", "PASV");
    ConfigSetParam("RESETCOUNT", "0042");
    g_wGUSPPolling = 77;
    g_bWatchdogEnable = 1;
    g_ftp = g_romd = 0;
    Deliver(Msg(IPKTS_CALLID_BOARD, IPKTS_UPGRADE, c.body));
    EXPECT_EQ(Committed("UPGR_SERV"), c.serv);
    EXPECT_EQ(Committed("UPGR_FILENAME"), "gw.img");
    EXPECT_EQ(Committed("UPGR_METHOD"), c.method);
    EXPECT_EQ(Committed("UPGR_MODE"), c.mode);
    EXPECT_EQ(Committed("UPGRADE"), "YES");
    EXPECT_EQ(Committed("RESETCOUNT"), "0000");
    EXPECT_EQ(g_wGUSPPolling, 0) << "own-poll mode";
    EXPECT_EQ(g_bWatchdogEnable, 0);
    EXPECT_EQ(g_ftp, c.ftp);
    EXPECT_EQ(g_romd, c.romd);
  }
}

TEST_F(Identity, UpgradeOrdersTheStoreCannotHoldAreRefusedBeforeAnyKey) {
  struct Case {
    const char* name;
    Bytes body;
  };
  // Each order breaks one rule: 100 characters exceed the limit of 99, a line break lies below
  // 0x20, and a server must have exactly 4 bytes. The method is valid each time, so it is not the
  // cause of the refusal.
  const std::vector<Case> cases = {
      {"a name of 100 characters", Cat({Ie(1, {10, 10, 10, 3}), Ie(2, Bytes(100, 'a')), Ie(4, {1})})},
      {"a name with a line break", Cat({Ie(2, {'a', '\n', 'b'}), Ie(4, {1})})},
      {"a server of 3 bytes", Cat({Ie(1, {10, 10, 10}), Ie(2, {'a'}), Ie(4, {1})})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigSetParam("UPGR_FILENAME", "old.img");
    ConfigCommit();
    g_bWatchdogEnable = 1;
    TakeConsole();
    Deliver(Msg(IPKTS_CALLID_BOARD, IPKTS_UPGRADE, c.body));
    // The old name in the store, the absent upgrade key and the watchdog still on together show
    // that the refusal came before the first change.
    EXPECT_EQ(Committed("UPGR_FILENAME"), "old.img");
    EXPECT_EQ(Key("UPGRADE"), "<absent>");
    EXPECT_EQ(g_bWatchdogEnable, 1);
    EXPECT_EQ(g_ftp + g_romd, 0);
    EXPECT_NE(TakeConsole().find("Upgrade_IPKTS_Msg >>> refused"), std::string::npos);
  }
  // 99 characters fit.
  Deliver(Msg(IPKTS_CALLID_BOARD, IPKTS_UPGRADE, Cat({Ie(2, Bytes(99, 'b')), Ie(4, {1})})));
  EXPECT_EQ(Committed("UPGR_FILENAME"), std::string(99, 'b'));
  EXPECT_EQ(g_romd, 1);
}

// The parsers on arbitrary bytes, what a fuzz program drives: a bounded
// pseudo-random run under the sanitizers, from mutations of a full answer.
TEST_F(Identity, ArbitraryBytesAreParsedWithinTheirBounds) {
  // Holds the elements of a registration answer and also the small tags of an upgrade order, so
  // mutations of it stay close to valid input for both kinds of parser. It is 124 bytes long, so
  // one random byte is enough to choose any cut from nothing to the whole.
  const Bytes answer = Cat({Ie(0x02, {10, 10, 10, 21}), Ie(0x03, Bytes(40, 7)), Ie(0x05, {172, 16, 0, 0}),
                            Ie(0x04, {255, 255, 0, 0}), Ie(0x12, {0x61, 0xFF}), Ie(0x23, {2, 0, 0, 0, 0, 9}),
                            Ie(0x24, {10, 10, 10, 9}), Ie(0x26, {255, 255, 255, 0}), Ie(0x2B, {0, 1}),
                            Ie(0x38, {10, 10, 10, 1}), Ie(0x63, {192, 168, 1, 0}), Ie(0x64, {255, 255, 255, 0}),
                            Ie(0x7F, {0x01, 1, 1}), Ie(1, {10, 10, 10, 3}), Ie(2, {'a', 'b'}), Ie(4, {2})});
  // A fixed start value gives the same 3000 inputs in each run, so a failure can be repeated.
  std::uint32_t x = 4242;
  const auto next = [&x] {
    // Unsigned arithmetic wraps by definition. The result is taken from bit 16 up because the
    // lowest bits of such a generator repeat after very few steps; bit 0 merely alternates.
    x = x * 1103515245u + 12345u;
    return static_cast<std::uint8_t>(x >> 16);
  };
  for (int round = 0; round < 3000; ++round) {
    Bytes b{next()};
    if (next() % 2) {
      b.insert(b.end(), answer.begin(), answer.begin() + next() % (answer.size() + 1));
      // Up to three bytes are overwritten, from index 1 on, so the leading byte keeps its value.
      // The size test also prevents a remainder by zero when the cut left only that byte.
      for (int k = next() % 4; k > 0 && b.size() > 1; --k) b[1 + next() % (b.size() - 1)] = next();
    } else {
      for (int k = next() % 48; k > 0; --k) b.push_back(next());
    }
    // Nothing is expected of the result: a round fails by crashing or by a sanitizer report.
    IDENT_FuzzOne(b.data(), b.size());
  }
}

// Atomic, because the download thread sets it while the test thread polls it.
std::atomic<bool> g_download_parked{false};

// The download thread's first pause between attempts: it stays there, so
// that it reads no setting while the test program ends.
void ParkDownload(int) {
  g_download_parked = true;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

TEST(IdentityThread, TheCallServersDownloadRunsOnAThreadOfItsOwn) {
  MgmtClearDownloadOrders();
  // Another download holds the flag: the thread's attempts open nothing.
  g_bDownloading = 1;
  // The pause has to be replaced before the thread starts, or its first wait could still be the
  // ordinary one.
  DlSetClock(nullptr, ParkDownload);
  // Taken from the constant table rather than the replaceable one, so the real thread start runs
  // whatever the fixture's tests installed.
  ASSERT_EQ(kIdentRealServices.StartRomdDown(), 0);
  // Polls for at most about a second, 200 times 5 ms, and leaves as soon as the order appears; if
  // the time runs out, the next check fails.
  for (int i = 0; i < 200 && MgmtDownloadOrders().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_THAT(MgmtDownloadOrders(), ElementsAre("tftp"));
  for (int i = 0; i < 400 && !g_download_parked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(g_download_parked) << "the thread reached its pause between attempts";
}

}  // namespace
