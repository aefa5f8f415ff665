// The DSP's Ethernet header, IP service and addresses, and a connection's
// IP/UDP header, against the simulated DSP.
#include "vapi/vcore_ip.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "platform/runtime_params.h"
#include "vapi/vcore_hdl_testutil.h"

namespace {

using namespace vhand_test;

VapiEthMacParams Macs() {
  return VapiEthMacParams{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, {0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E}, 0};
}

std::uint32_t Addr(const char* dotted) { return inet_addr(dotted); }  // network order in memory

// Each test gets a fresh library and simulated DSP, so the device flags start cleared; the refusal
// tests depend on that.
class Ip : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(lib_.ok()); }
  // Device Ethernet header, then the IP service with one address.
  void DeviceUp() {
    // The header must go first: without it VCORE_SetDeviceIPAddr returns VAPI_ERR_PRECONDITION.
    const VapiEthMacParams m = Macs();
    ASSERT_EQ(RunReq(lib_.supervisor(), VCORE_SetEthMac, &m), 0);
    VapiIpAddrInfo a{};
    a.ucNumOfSrcIpAddrs = 1;
    a.auSrcIpAddrs[0] = Addr("10.10.10.2");
    a.ucServiceFlag = 1;
    a.ucServiceMode = 2;
    ASSERT_EQ(RunReq(lib_.supervisor(), VCORE_SetDeviceIPAddr, &a), 0);
  }
  vcore_test::Library lib_;
};

TEST_F(Ip, DeviceAddressNeedsTheEthernetHeader) {
  VapiIpAddrInfo a{};
  a.ucNumOfSrcIpAddrs = 1;
  a.auSrcIpAddrs[0] = Addr("10.10.10.2");
  // One mark serves both halves: the refused request sends nothing, so the single command counted
  // later is the Ethernet header.
  LogMark mark(lib_.dsp());
  EXPECT_EQ(RunReq(lib_.supervisor(), VCORE_SetDeviceIPAddr, &a), VAPI_ERR_PRECONDITION);
  EXPECT_TRUE(mark.Since().empty());

  const VapiEthMacParams m = Macs();
  EXPECT_EQ(RunReq(lib_.supervisor(), VCORE_SetEthMac, &m), 0);
  const auto sent = mark.Since();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].fcode, 0x0100);
  EXPECT_EQ(sent[0].ch, 0xFFFF);
  EXPECT_EQ(lib_.device()->uiEthHdrSet, 1u);
  EXPECT_TRUE(lib_.dsp().Ip().eth_hdr);
}

TEST_F(Ip, ServiceSingleAndList) {
  const VapiEthMacParams m = Macs();
  ASSERT_EQ(RunReq(lib_.supervisor(), VCORE_SetEthMac, &m), 0);
  // boot_state and service_configured are forced onto the device before the run; fcodes is the
  // exact command order expected. The two mode numbers run opposite ways: a list is 2 in the
  // simulator but 1 in uiIpAddrMode, a single address 1 and 2.
  struct Case {
    const char* what;
    std::uint32_t boot_state;
    std::uint32_t service_configured;
    std::uint32_t mode;
    std::vector<const char*> addrs;
    std::vector<std::uint16_t> fcodes;
    unsigned sim_mode;
    std::uint32_t dev_mode;
  };
  // 0x0302 configures the service and appears only where service_configured is 0. Then comes
  // 0x0303 for one address or 0x010F for a list, and a nonzero boot state adds ARP (0x0105) and
  // ICMP (0x0304). The rows without boot come first, so ARP is still off when they are checked.
  const Case cases[] = {
      {"single, not booted", 0, 0, 0, {"10.10.10.2"}, {0x0302, 0x0303}, 1, 2},
      {"again: the service stays", 0, 1, 0, {"10.10.10.3"}, {0x0303}, 1, 2},
      {"list, booted", 3, 0, 1, {"10.10.10.4", "10.10.11.4", "10.10.12.4"}, {0x0302, 0x010F, 0x0105, 0x0304}, 2, 1},
      {"single, booted", 3, 1, 0, {"10.10.10.5"}, {0x0303, 0x0105, 0x0304}, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lib_.device()->uiBootState = c.boot_state;
    lib_.device()->uiIpServiceCfg = c.service_configured;
    VapiIpAddrInfo a{};
    a.ucNumOfSrcIpAddrs = static_cast<std::uint8_t>(c.addrs.size());
    a.uMode = c.mode;
    for (std::size_t i = 0; i < c.addrs.size(); ++i) a.auSrcIpAddrs[i] = Addr(c.addrs[i]);
    a.ucServiceFlag = 1;
    a.ucServiceMode = 2;
    LogMark mark(lib_.dsp());
    EXPECT_EQ(RunReq(lib_.supervisor(), VCORE_SetDeviceIPAddr, &a), 0);
    EXPECT_EQ(mark.Fcodes(), c.fcodes);
    EXPECT_EQ(lib_.device()->uiIpServiceCfg, 1u);
    // For a list, the device keeps the first address as its own.
    EXPECT_EQ(lib_.device()->uiDevIpAddr, a.auSrcIpAddrs[0]);
    EXPECT_EQ(lib_.device()->uiIpAddrMode, c.dev_mode);
    const auto ip = lib_.dsp().Ip();
    EXPECT_EQ(ip.addr_mode, c.sim_mode);
    ASSERT_EQ(ip.addrs.size(), c.addrs.size());
    for (std::size_t i = 0; i < c.addrs.size(); ++i) EXPECT_EQ(ip.addrs[i], a.auSrcIpAddrs[i]);
    EXPECT_EQ(ip.arp, c.boot_state != 0);
  }
  lib_.device()->uiBootState = 0;
  EXPECT_TRUE(lib_.dsp().Violations().empty());
}

TEST_F(Ip, AFailedServiceLeavesItUnconfigured) {
  const VapiEthMacParams m = Macs();
  ASSERT_EQ(RunReq(lib_.supervisor(), VCORE_SetEthMac, &m), 0);
  // The DSP's error 0x0009 comes back negated, as status -9.
  lib_.dsp().FailFcode(0x0302, 0x0009);
  VapiIpAddrInfo a{};
  a.ucNumOfSrcIpAddrs = 1;
  a.auSrcIpAddrs[0] = Addr("10.10.10.2");
  LogMark mark(lib_.dsp());
  EXPECT_EQ(RunReq(lib_.supervisor(), VCORE_SetDeviceIPAddr, &a), -9);
  // The handler stops at the failed answer, so no address command (0x0303) follows.
  EXPECT_EQ(mark.Fcodes(), (std::vector<std::uint16_t>{0x0302}));
  EXPECT_EQ(lib_.device()->uiIpServiceCfg, 0u);
}

TEST_F(Ip, ConnectionHeader) {
  VapiChannel* voip = Voip(lib_, 6);
  ASSERT_NE(voip, nullptr);
  VapiConnIpParams p{};
  p.uSrcIpAddr = Addr("10.0.0.5");
  p.uDestIpAddr = Addr("10.20.30.40");
  // Ports are in network order: 5004 is 0x138C, bytes 13 8C, which the log shows as the
  // little-endian word 0x8C13.
  p.usSrcUdpPort = htons(5004);
  p.usDestUdpPort = htons(6000);
  {
    LogMark mark(lib_.dsp());
    EXPECT_EQ(RunReq(voip, VCORE_SetConnIPParams, &p), VAPI_ERR_PRECONDITION) << "before the IP service";
    EXPECT_TRUE(mark.Since().empty());
  }
  DeviceUp();
  // The DSCP is global to the process, so the old value is put back right after the request.
  const std::uint8_t dscp = g_ucDscp.load();
  g_ucDscp = 46;
  LogMark mark(lib_.dsp());
  EXPECT_EQ(RunReq(voip, VCORE_SetConnIPParams, &p), 0);
  g_ucDscp = dscp;
  const auto sent = mark.Since();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].fcode, 0x9000);
  EXPECT_EQ(sent[0].len, 38);
  EXPECT_EQ(sent[0].ch, voip->usDspChannel);
  const auto& w = sent[0].words;
  ASSERT_GE(w.size(), 13u);
  EXPECT_EQ(w[1] >> 8, 184) << "TOS = DSCP 46 << 2";
  EXPECT_EQ(static_cast<VapiVoipParams*>(voip->pvConnParams)->stIpHdr.ucTos, 184);
  // Addresses and ports byte for byte as held: source, destination, ports.
  EXPECT_EQ(w[7], 0x000A);
  // Low byte first again: the last two address bytes, 00 and 05, form 0x0500.
  EXPECT_EQ(w[8], 0x0500);
  EXPECT_EQ(w[9], 0x140A);
  EXPECT_EQ(w[10], 0x281E);
  EXPECT_EQ(w[11], 0x8C13);
  EXPECT_EQ(w[12], 0x7017);
  EXPECT_EQ(voip->uiIpHdrSet, 1u);
  EXPECT_EQ(voip->uiDestIpAddr, 0u) << "only sent, not stored";

  VapiChannel* foip = Foip(lib_, 7);
  ASSERT_NE(foip, nullptr);
  // Set by hand in the connection's own group: the fax branch must send this byte unchanged, with
  // no DSCP applied.
  static_cast<VapiFoipParams*>(foip->pvConnParams)->stIpHdr.ucTos = 0x28;
  LogMark fmark(lib_.dsp());
  EXPECT_EQ(RunReq(foip, VCORE_SetConnIPParams, &p), 0);
  ASSERT_EQ(fmark.Since().size(), 1u);
  EXPECT_EQ(fmark.Since()[0].words.at(1) >> 8, 0x28) << "a fax header keeps its own TOS";
}

TEST_F(Ip, ConnectionEthernetHeader) {
  // disabled goes into the VCEOPT_DISABLED byte, status is the expected result, and voice_after is
  // the stored voice operation once the request ends.
  struct Case {
    const char* what;
    std::uint16_t type;
    std::uint32_t voice_op;
    std::uint8_t disabled;
    bool fail_header;
    std::int32_t status;
    std::vector<std::uint16_t> fcodes;
    std::uint32_t voice_after;
  };
  // 0x8000 is the voice path command and 0x9010 the connection's Ethernet header. The disabled row
  // stores operation 1, yet VoicePathOpen is false, so nothing is closed and the 1 stays. In the
  // failed row error 5 becomes -5 and the handler ends before reopening, which leaves 0.
  const Case cases[] = {
      {"open voice path: closed and reopened", VAPI_CONN_VOIP, 1, 0, false, 0, {0x8000, 0x9010, 0x8000}, 1},
      {"closed voice path", VAPI_CONN_VOIP, 0, 0, false, 0, {0x9010}, 0},
      {"disabled connection", VAPI_CONN_VOIP, 1, 1, false, 0, {0x9010}, 1},
      {"failed header: the path stays closed", VAPI_CONN_VOIP, 1, 0, true, -5, {0x8000, 0x9010}, 0},
      {"fax connection", VAPI_CONN_FOIP, 0, 0, false, VAPI_ERR_INVALID_OPERATION, {}, 0},
  };
  std::uint32_t id = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VapiChannel* ch = c.type == VAPI_CONN_VOIP ? Voip(lib_, id++, c.voice_op) : Foip(lib_, id++);
    ASSERT_NE(ch, nullptr);
    if (c.type == VAPI_CONN_VOIP)
      static_cast<VapiVoipParams*>(ch->pvConnParams)->stVceopt.aucByte[VCEOPT_DISABLED] = c.disabled;
    // The failing row is followed just by the fax row, which sends no command, so a failure that
    // persisted could not disturb it.
    if (c.fail_header) lib_.dsp().FailFcode(0x9010, 5);
    const VapiEthMacParams m = Macs();
    LogMark mark(lib_.dsp());
    EXPECT_EQ(RunReq(ch, VCORE_SetEthMac, &m), c.status);
    EXPECT_EQ(mark.Fcodes(), c.fcodes);
    if (c.type == VAPI_CONN_VOIP) {
      EXPECT_EQ(static_cast<VapiVoipParams*>(ch->pvConnParams)->stVopena.uVoiceOperation, c.voice_after);
    }
    EXPECT_EQ(lib_.device()->uiEthHdrSet, 0u) << "a connection header is not the device's";
  }
}

}  // namespace
