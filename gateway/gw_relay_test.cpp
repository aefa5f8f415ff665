// The relay layer against the simulated relay driver: the port plan, the
// bring-up's 64 sockets, leg life cycles with their requests, group
// sockets, SPI and SRTP contexts with injected failures, the key decrypt,
// and voice forwarded through the legs on loopback sockets.
#include "gateway/gw_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "board/sim/sim_srtp.h"
#include "gateway/gw_ports.h"
#include "platform/runtime_params.h"
#include "tests/support/sim_root.h"

namespace {

using ::testing::HasSubstr;
using board::sim::SimRelayDriver;

// Both addresses are in host order. Calls that take network order wrap them in htonl, while the
// SPI and SRTP set-ups take them as they stand. Two loopback addresses keep the gateway's sockets
// and the peer's apart on one machine.
constexpr std::uint32_t kLo = 0x7F000001, kPeer = 0x7F000002;

// The status reply's host RTP port table: 8002 + 4p and 8004 + 4p.
void FillHostPorts() {
  // The table holds network order, hence htons. Each port takes four numbers, with RTCP one above
  // its RTP: port 3 has 8014 and 8016 for RTP, which leaves 8015 and 8017 for RTCP.
  for (int p = 0; p < GW_MAX_PORTS; ++p) {
    g_awHostRtpPort[p][0] = htons(static_cast<std::uint16_t>(8002 + 4 * p));
    g_awHostRtpPort[p][1] = htons(static_cast<std::uint16_t>(8004 + 4 * p));
  }
}

// Runs each test against a freshly opened simulated driver with all ports initialised. The own
// address and the host port table are filled first, because va_relayInit binds its sockets to that
// address. The relay records are globals, so they are reset before the set-up and their leg and
// DSP sockets closed after it.
class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    g_dwOwnIp = htonl(kLo);
    const std::uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(g_aucOwnMac, mac, 6);
    g_ucRtpDSCPParam = 0xB8;
    FillHostPorts();
    va_relayReset();
    ASSERT_EQ(va_relayOpen(), 0);
    ASSERT_EQ(va_relayInit(GW_MAX_PORTS), 0);
    // Drops the bring-up's init and bind requests, so that a test's first Reqs() shows only what
    // the test itself caused.
    drv().ClearLog();
  }
  void TearDown() override {
    // The sockets are closed before the device is dropped, since va_relaySetDevice also clears the
    // records that hold their numbers. The host ports are fixed, so a socket left open would be in
    // the way of the next test's binds.
    for (auto& st : g_RelayPort) {
      for (auto& l : st.legs) if (l.iSock >= 0) ::close(l.iSock);
      for (auto& d : st.dsp) if (d.iSock >= 0) ::close(d.iSock);
    }
    va_relaySetDevice(nullptr);
    for (auto& row : g_awHostRtpPort) row[0] = row[1] = 0;
  }
  SimRelayDriver& drv() { return root_.sim().relay(); }
  // The requests since the log was last cleared, as "REQ RESULT".
  std::vector<std::string> Reqs() {
    std::vector<std::string> v;
    for (const auto& e : drv().Log()) v.push_back(std::to_string(e.request) + " " + std::to_string(e.result));
    // Reading empties the log, so of two calls in a row the second sees only what was sent in
    // between.
    drv().ClearLog();
    return v;
  }
  // A member, so it is built before SetUp and destroyed after TearDown; drv() is therefore valid
  // in both.
  tkrb::test::SimRoot root_{tkrb::test::QuietOptions()};
};

// Runs without the fixture, so the plan must come out right with no host port table filled. The
// DSP port is 50000 + 4 * port + 2 * stream index + rtcp: for port 7, RTCP, index 1 that is 50000
// + 28 + 2 + 1 = 50031. The host port is the same sum from 8002, here 8033.
TEST(RelayPlan, PortsOfEveryPortAndStream) {
  struct Case {
    int port, rtcp, s;
    std::uint16_t dsp, host;
  } cases[] = {{0, 0, 0, 50000, 8002}, {0, 1, 0, 50001, 8003}, {0, 0, 1, 50002, 8004},
               {3, 0, 1, 50014, 8016}, {7, 1, 1, 50031, 8033}};
  for (const auto& c : cases) {
    EXPECT_EQ(va_getDspPort(c.port, c.rtcp, c.s), c.dsp);
    EXPECT_EQ(va_getHostPort(c.port, c.rtcp, c.s), c.host);
  }
  std::uint8_t mac[6];
  EXPECT_EQ(va_getDspMac(mac), 6);
  EXPECT_EQ(mac[5], 1);
  EXPECT_EQ(va_getDspIp(), 0x10000001u);
  EXPECT_EQ(va_portToAltId(7), 15);
  EXPECT_EQ(va_portToAltId(8), -1);
}

TEST_F(Relay, InitBindsEveryHostSocketWhereThePlanSays) {
  for (int p = 0; p < GW_MAX_PORTS; ++p)
    for (int k = 0; k < 4; ++k) {
      // A failure trace of 13 means port 3, k = 1.
      SCOPED_TRACE(p * 4 + k);
      sockaddr_in a{};
      socklen_t l = sizeof a;
      ASSERT_EQ(getsockname(g_RelayPort[p].legs[k].iSock, reinterpret_cast<sockaddr*>(&a), &l), 0);
      EXPECT_EQ(ntohl(a.sin_addr.s_addr), kLo);
      // Undoes RelayIdx: k = 3 is RTCP (k >= 2) of stream index 1 (k % 2).
      EXPECT_EQ(ntohs(a.sin_port), va_getHostPort(p, k >= 2, k % 2));
      EXPECT_GE(g_RelayPort[p].dsp[k].iSock, 0);
      EXPECT_EQ(g_RelayPort[p].dsp[k].dwPort, static_cast<std::uint32_t>(p));
    }
  EXPECT_EQ(g_RelayPortSock[3].iSock, -1);
  // Init, then 64 binds in the Part's order: DSP side, then host side.
  va_relayReset();
  va_relayInit(2);
  const auto log = drv().Log();
  // One init, then 2 ports with 4 sockets on each of 2 sides. Entry 5 is already a host bind, so
  // port 0 is finished on both sides before port 1 starts. Binding goes RTP, RTCP, then the next
  // stream, unlike the record order, which has both RTP sockets first.
  ASSERT_EQ(log.size(), 1u + 16u);
  EXPECT_THAT(log[0].detail, HasSubstr("dsp=16.0.0.1:50000-50007 host=127.0.0.1:8002-8009"));
  EXPECT_THAT(log[1].detail, HasSubstr("16.0.0.1:50000"));
  EXPECT_THAT(log[2].detail, HasSubstr("16.0.0.1:50001"));
  EXPECT_THAT(log[3].detail, HasSubstr("16.0.0.1:50002"));
  EXPECT_THAT(log[5].detail, HasSubstr("127.0.0.1:8002"));
}

TEST_F(Relay, LegLifeCycles) {
  const std::uint8_t mac[6] = {0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E}, zero[6] = {};
  // Receive with an SSRC filter: the check on both host sockets, then the legs.
  ASSERT_EQ(va_relayPathSetup(2, htonl(kPeer), htons(40000), mac, 1, 1, 1, 0xAABBCCDD), 0);
  // The same four requests run for the RTP leg and again for RTCP. Request 5 adds the leg, as the
  // transmit set-up below sends nothing else; 21 goes out only when an SSRC filter is given.
  EXPECT_THAT(Reqs(), ::testing::ElementsAre("7 0", "21 0", "8 0", "5 0", "7 0", "21 0", "8 0", "5 0"));
  // Transmit without a remote MAC.
  ASSERT_EQ(va_relayPathSetup(2, htonl(kPeer), htons(40000), zero, 1, 2, 1, RELAY_NO_SSRC), 0);
  EXPECT_THAT(Reqs(), ::testing::ElementsAre("5 0", "5 0"));
  const std::string legs = root_.sim().Command("relay legs");
  EXPECT_THAT(legs, HasSubstr("ok count=4\n"));
  // Port 2, stream 1 (index 0) gives host port 8002 + 8 = 8010 and DSP port 50000 + 8 = 50008. The
  // receive leg leads from the host port to the DSP, the transmit leg to the peer, with RTCP one
  // port up on both ends. The TOS of 184 is the fixture's 0xB8, and the zero MAC shows up as
  // maclen=0.
  EXPECT_THAT(legs, HasSubstr("port=2 stream=1 side=net proto=rtp local=127.0.0.1:8010 remote=16.0.0.1:50008 "
                              "maclen=6 tos=184 ssrc=aabbccdd"));
  EXPECT_THAT(legs, HasSubstr("port=2 stream=1 side=net proto=rtcp local=127.0.0.1:8011 remote=16.0.0.1:50009"));
  EXPECT_THAT(legs, HasSubstr("port=2 stream=1 side=dsp proto=rtp local=127.0.0.1:8010 remote=127.0.0.2:40000 "
                              "maclen=0 tos=184 ssrc=none"));
  EXPECT_THAT(legs, HasSubstr("side=dsp proto=rtcp local=127.0.0.1:8011 remote=127.0.0.2:40001"));
  EXPECT_EQ(g_RelayPort[2].legs[0].dwDirs, 3u);

  // A second receive set-up removes the old legs first (and their check).
  ASSERT_EQ(va_relayPathSetup(2, htonl(kPeer), htons(40000), mac, 1, 1, 1, RELAY_NO_SSRC), 0);
  // Two rounds of 6, 7, 8 take down the RTP and RTCP legs, then two 5s add them anew. No 21 this
  // time, as there is no filter, and the listing below shows the old one gone.
  EXPECT_THAT(Reqs(), ::testing::ElementsAre("6 0", "7 0", "8 0", "6 0", "7 0", "8 0", "5 0", "5 0"));
  EXPECT_THAT(root_.sim().Command("relay legs"), HasSubstr("side=net proto=rtp local=127.0.0.1:8010 remote=16.0.0.1:50008 "
                                                           "maclen=6 tos=184 ssrc=none"));
  // Tear-down of both directions.
  va_relayPathSetup(2, 0, 0, nullptr, 1, 1, 0, RELAY_NO_SSRC);
  va_relayPathSetup(2, 0, 0, nullptr, 1, 2, 0, RELAY_NO_SSRC);
  EXPECT_EQ(root_.sim().Command("relay legs"), "ok count=0\n");
  EXPECT_EQ(g_RelayPort[2].legs[0].dwDirs, 0u);

  // Out of range: nothing is sent.
  drv().ClearLog();
  // One bad value each: stream 3 (streams count from 1 here, not from 0), port 8, and no direction
  // bit.
  EXPECT_EQ(va_relayPathSetup(2, htonl(kPeer), htons(40000), mac, 3, 1, 1, RELAY_NO_SSRC), -1);
  EXPECT_EQ(va_relayPathSetup(8, htonl(kPeer), htons(40000), mac, 1, 1, 1, RELAY_NO_SSRC), -1);
  EXPECT_EQ(va_relayPathSetup(2, htonl(kPeer), htons(40000), mac, 1, 0, 1, RELAY_NO_SSRC), -1);
  EXPECT_TRUE(Reqs().empty());
}

TEST_F(Relay, NoHostPortBeforeTheStatusReplyNoReceiveLeg) {
  // Puts the table back to its state before the status reply. The path set-up takes its local port
  // from this table, not from va_getHostPort, which would have given a port all the same.
  for (auto& row : g_awHostRtpPort) row[0] = row[1] = 0;
  const std::uint8_t mac[6] = {};
  va_relayPathSetup(1, htonl(kPeer), htons(40000), mac, 1, 1, 1, RELAY_NO_SSRC);
  EXPECT_TRUE(Reqs().empty()) << "null address: no request";
  // A transmit leg carries local port 0 but is still added.
  va_relayPathSetup(1, htonl(kPeer), htons(40000), mac, 1, 2, 1, RELAY_NO_SSRC);
  EXPECT_THAT(root_.sim().Command("relay legs"), HasSubstr("local=127.0.0.1:0 remote=127.0.0.2:40000"));
}

TEST_F(Relay, GroupSocketSharedByTwoPortsUntilTheLast) {
  const std::uint32_t group = htonl(0xEF010101);
  const std::uint8_t gmac[6] = {0x01, 0x00, 0x5E, 0x01, 0x01, 0x01};
  ASSERT_EQ(va_relayAddPort(1, group, htons(6000), gmac, 1, 0), 0);
  ASSERT_EQ(va_relayAddPort(4, group, htons(6000), gmac, 1, 0), 0);
  EXPECT_EQ(g_RelayPortSock[1].iSock, g_RelayPortSock[4].iSock);
  va_relayPathSetup(1, group, htons(6000), gmac, 1, 1, 1, RELAY_NO_SSRC);
  const std::string legs = root_.sim().Command("relay legs");
  EXPECT_THAT(legs, HasSubstr("ok count=1\n")) << "no RTCP leg through the group socket";
  EXPECT_THAT(legs, HasSubstr("group=1"));
  drv().ClearLog();
  // Port 1's own record is cleared at once, but the driver hears of the removal only when the last
  // port sharing the socket lets go.
  ASSERT_EQ(va_relayDelPort(1), 0);
  EXPECT_TRUE(Reqs().empty()) << "port 4 still holds it";
  EXPECT_EQ(g_RelayPortSock[1].iSock, -1);
  ASSERT_EQ(va_relayDelPort(4), 0);
  EXPECT_THAT(Reqs(), ::testing::ElementsAre("4 0"));
  // The stream index counts from 0 here, so 2 is out of range. The error is a positive EINVAL,
  // where the path set-up returns -1.
  EXPECT_EQ(va_relayAddPort(1, group, htons(6000), gmac, 1, 2), EINVAL);
}

TEST_F(Relay, SpiSavedOnlyWhenItsRtcpRequestWent) {
  std::uint8_t key[24];
  for (int i = 0; i < 24; ++i) key[i] = static_cast<std::uint8_t>(i);
  // The RTCP request of the pair fails: the SPI is not saved.
  drv().faults().FailRequest(board::kRelaySpi, -EIO);
  EXPECT_NE(va_relaySpiSetup(3, 0, 1, kLo, 8014, 2, 0x1234, key, 0x08), 0);
  EXPECT_EQ(g_RelaySpiRx[3][0].dwSpi, 0u);
  drv().faults().FailRequest(board::kRelaySpi, 0);
  // Direction bits 3 set up receive and transmit in one call, each with an RTP context at 8014 and
  // an RTCP one at 8015. That makes four, receive first.
  EXPECT_EQ(va_relaySpiSetup(3, 0, 3, kLo, 8014, 2, 0x1234, key, 0x08), 0);
  EXPECT_EQ(g_RelaySpiRx[3][0].dwSpi, 0x1234u);
  EXPECT_EQ(g_RelaySpiTx[3][0].dwSpi, 0x1234u);
  const auto spi = drv().SpiContexts();
  ASSERT_EQ(spi.size(), 4u);
  // The op is a sum: 0 for receive or 1 for transmit, 2 for flag bit 3, 4 for a missing address.
  // Receive with flag 0x08 gives 2, transmit 3, and the last context of this test, receive with
  // neither flag nor address, 0 + 4 = 4.
  EXPECT_EQ(spi[0].op, 2u) << "receive, plus 2 for flag bit 3";
  EXPECT_EQ(spi[0].port, 8014);
  EXPECT_EQ(spi[1].port, 8015);
  EXPECT_EQ(spi[2].op, 3u);
  EXPECT_EQ(spi[0].selector, 0x10002u);
  EXPECT_EQ(spi[0].key_len, 24u);
  EXPECT_THAT(root_.sim().Command("relay spi"), HasSubstr("dir=rx addr=127.0.0.1:8014 spi=00001234 selector=00010002 keylen=24"));
  // The key starts with the bytes 00 01 02, so this checks that the listing gives the key's length
  // but not the key.
  EXPECT_THAT(root_.sim().Command("relay spi"), ::testing::Not(HasSubstr("000102")));
  // Removal from the saved values.
  drv().ClearLog();
  // An SPI of 0 means remove. Address, port and SPI come from the saved entry, and only the
  // receive pair goes, which leaves the two transmit contexts.
  EXPECT_EQ(va_relaySpiSetup(3, 0, 1, 0, 0, 0, 0, nullptr, 0), 0);
  EXPECT_EQ(g_RelaySpiRx[3][0].dwSpi, 0u);
  EXPECT_EQ(drv().SpiContexts().size(), 2u);
  EXPECT_THAT(Reqs(), ::testing::ElementsAre("101 0", "101 0"));
  EXPECT_EQ(va_relaySpiSetup(3, 0, 1, 0, 0, 0, 0, nullptr, 0), 0);
  EXPECT_TRUE(Reqs().empty()) << "nothing saved, nothing to remove";
  // Another mode: the DES selector and 8 key bytes; no address: + 4.
  va_relaySpiSetup(5, 1, 1, 0, 8024, 1, 0x99, key, 0);
  EXPECT_EQ(drv().SpiContexts().back().selector, 0x8002u);
  EXPECT_EQ(drv().SpiContexts().back().key_len, 8u);
  EXPECT_EQ(drv().SpiContexts().back().op, 4u);
}

TEST_F(Relay, SrtpContextsAndTheirSavedCopies) {
  SrtpSetupRecord rec;
  rec.ucPort = 2;
  rec.dwIp = kPeer;
  rec.wPort = 40000;
  rec.dwSsrc = RELAY_NO_SSRC;
  for (int i = 0; i < 16; ++i) rec.aucKey[i] = static_cast<std::uint8_t>(0xA0 + i);
  for (int i = 0; i < 14; ++i) rec.aucSalt[i] = static_cast<std::uint8_t>(0xC0 + i);
  ASSERT_EQ(vm_CallSrtpSetup(&rec, 1, 2, 1), 0);
  auto ctx = drv().SrtpContexts();
  ASSERT_EQ(ctx.size(), 1u);
  EXPECT_EQ(ctx[0].op, 4u) << "transmit, SSRC 0xFFFFFFFF: bit 1 clear";
  EXPECT_EQ(ctx[0].policy_a, 0x5038200Bu);
  EXPECT_EQ(ctx[0].policy_b, 0x0DC0u);
  EXPECT_EQ(ctx[0].key[0], 0xA0);
  EXPECT_EQ(ctx[0].salt[13], 0xCD);
  EXPECT_EQ(ctx[0].word120, 0x0080);
  // Streams count from 1 in the call and from 0 in the saved table, so stream 1 is entry [2][0].
  // Direction 2 sets bit 1 of the flag.
  EXPECT_EQ(SavedSrtp[2][0].UseFlag, 2u);
  EXPECT_THAT(root_.sim().Command("relay srtp"), ::testing::Not(HasSubstr("a0a1a2")));
  // The same record again: unchanged; another SSRC: changed.
  EXPECT_EQ(vm_SrtpChanged(1, 2, &rec), 0);
  SrtpSetupRecord other = rec;
  other.dwSsrc = 5;
  EXPECT_EQ(vm_SrtpChanged(1, 2, &other), 1);
  // The comparison wants a single direction. Asked for both, it answers unchanged, although this
  // record does differ from the saved transmit one.
  EXPECT_EQ(vm_SrtpChanged(1, 3, &other), 0);
  // Delete with SSRC 0xFFFFFFFF sets bit 1, with 0 it stays clear.
  ASSERT_EQ(vm_CallSrtpSetup(&rec, 1, 2, 0), -2) << "no context of that SSRC";
  rec.dwSsrc = 0;
  ASSERT_EQ(vm_CallSrtpSetup(&rec, 1, 2, 0), 0);
  EXPECT_TRUE(drv().SrtpContexts().empty());
  EXPECT_EQ(SavedSrtp[2][0].UseFlag, 0u);
  // A failed add is still recorded in use, so that the teardown deletes it.
  drv().faults().FailRequest(board::kRelaySrtp, -EIO);
  EXPECT_EQ(vm_CallSrtpSetup(&rec, 2, 1, 1), -2);
  EXPECT_EQ(SavedSrtp[2][1].UseFlag, 1u);
  drv().faults().FailRequest(board::kRelaySrtp, 0);
  // Bounds.
  EXPECT_EQ(vm_CallSrtpSetup(&rec, 3, 1, 1), -99);
  EXPECT_EQ(vm_CallSrtpSetup(&rec, 1, 3, 1), -99);
  rec.ucPort = 8;
  EXPECT_EQ(vm_CallSrtpSetup(&rec, 1, 1, 1), -99);
  EXPECT_EQ(vm_ConfSrtpSetup(&rec, 1, 1, 1), -99);
}

TEST_F(Relay, KeyDecryptThroughTheDriver) {
  const char* ipsec = "QZ-HOLMBRAN-VEXITOP-WAD7";
  const auto* key = reinterpret_cast<const std::uint8_t*>(ipsec);
  // openssl enc -des-ede3-cbc -nopad -K <IpSecurityKey> -iv <its first 8 bytes>
  std::uint8_t buf[32];
  const char* hex = "79fa012a4ae14e176acb26fe2d45732fdcc203c16b39ff4655b08bd558d2d8a8";
  for (int i = 0; i < 32; ++i) buf[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  // Decrypts in place, with one buffer as input and output. Type 2 takes a 24-byte key, and the
  // key pointer doubles as the IV, of which one 8-byte block is used. Without padding the 32 bytes
  // in are 32 bytes out.
  ASSERT_EQ(va_relayCrypt(buf, buf, 32, key, 24, key, 2, 0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 32), "0123456789abcdefFEDCBA9876543210");
  drv().ClearLog();
  EXPECT_EQ(va_relayCrypt(buf, buf, 32, key, 24, key, 0, 0), -1);
  EXPECT_EQ(va_relayCrypt(buf, buf, 32, key, 24, key, 6, 0), -1);
  EXPECT_EQ(va_relayCrypt(buf, buf, 32, key, 24, key, 5, 0), -1) << "AES-256 needs 32 key bytes";
  EXPECT_TRUE(Reqs().empty());
  std::uint8_t keep[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(va_relayCrypt(keep, keep, 7, key, 24, key, 2, 0), EINVAL) << "not whole blocks";
  EXPECT_EQ(keep[0], 1) << "a failed request leaves the output";
}

// A UDP socket on the peer's address.
int PeerSocket(std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(kPeer);
  a.sin_port = htons(port);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so cannot
  // be used in a function returning int.
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const int on = 1;
  // Makes the kernel deliver the TOS byte of incoming packets as a control message, which the
  // voice test reads.
  setsockopt(s, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
  return s;
}

std::vector<std::uint8_t> Rtp(std::uint16_t seq, std::uint32_t ssrc, std::vector<std::uint8_t> payload) {
  // The fixed 12-byte RTP header: version 2, payload type 0, then sequence number, a zero
  // timestamp and the SSRC, high byte first. Sequence 7 becomes 00 07.
  std::vector<std::uint8_t> p = {0x80, 0, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(ssrc >> (24 - 8 * i)));
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

TEST_F(Relay, VoiceThroughTheLegsWithSrtpAndTheSsrcCheck) {
  const std::uint8_t mac[6] = {0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
  const int peer = PeerSocket(41000);
  va_relayPathSetup(0, htonl(kPeer), htons(41000), mac, 2, 1, 1, 0x01020304);
  va_relayPathSetup(0, htonl(kPeer), htons(41000), mac, 2, 2, 1, RELAY_NO_SSRC);
  SrtpSetupRecord rx;
  // Each context goes by the packet's destination: the receive one by the gateway's own 8004 (port
  // 0, stream 2), the transmit one by the peer's address and port.
  rx.ucPort = 0;
  rx.dwIp = kLo;
  rx.wPort = 8004;
  rx.dwSsrc = 0x01020304;
  for (int i = 0; i < 16; ++i) rx.aucKey[i] = static_cast<std::uint8_t>(i + 1);
  for (int i = 0; i < 14; ++i) rx.aucSalt[i] = static_cast<std::uint8_t>(0x20 + i);
  SrtpSetupRecord tx = rx;
  tx.dwIp = kPeer;
  tx.wPort = 41000;
  tx.dwSsrc = 0x0A0B0C0D;
  ASSERT_EQ(vm_CallSrtpSetup(&rx, 2, 1, 1), 0);
  ASSERT_EQ(vm_CallSrtpSetup(&tx, 2, 2, 1), 0);
  // Plays the far end. It derives its session keys from the receive context's master key and salt,
  // so the driver can undo what it protects.
  board::sim::SrtpStream sender(board::sim::SrtpDerive(std::span<const std::uint8_t, 16>(rx.aucKey, 16),
                                                       std::span<const std::uint8_t, 14>(rx.aucSalt, 14)));
  sockaddr_in host{};
  host.sin_family = AF_INET;
  host.sin_addr.s_addr = htonl(kLo);
  host.sin_port = htons(8004);
  auto send = [&](std::vector<std::uint8_t> p) {
    sendto(peer, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&host), sizeof host);
  };
  auto media_count = [&] { return drv().MediaOf(0, 1).count; };
  auto wait_for = [&](auto pred) {
    // Polls every 5 ms for up to a second, as packets arrive in their own time. The final pred()
    // call decides, so a packet landing in the last sleep still counts.
    for (int i = 0; i < 200 && !pred(); ++i) usleep(5000);
    return pred();
  };
  auto p = Rtp(7, 0x01020304, {0xDE, 0xAD, 0xBE, 0xEF});
  sender.Protect(p);
  send(p);
  ASSERT_TRUE(wait_for([&] { return media_count() == 1; }));
  // The bare four bytes show that the packet was decrypted and its authentication tag removed.
  EXPECT_EQ(drv().MediaOf(0, 1).payload, (std::vector<std::uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(drv().MediaOf(0, 1).seq, 7);
  // Another SSRC fails the check; clearing the check lets it in (no SRTP
  // context for it: it passes as it came).
  send(Rtp(8, 0x55555555, {1}));
  // Wait for the drop before clearing the check; otherwise packet 8 might still be on its way and
  // be let in.
  ASSERT_TRUE(wait_for([&] { return drv().stats().drop_ssrc == 1; }));
  va_updateRealyClearSSRC(0, 2);
  send(Rtp(9, 0x55555555, {2}));
  ASSERT_TRUE(wait_for([&] { return media_count() == 2; }));
  // The DSP end plays: the peer gets SRTP with the leg's TOS.
  EXPECT_THAT(root_.sim().Command("relay play 0 2 0a0b0c0d 100 cafe"), "ok\n");
  pollfd pf{peer, POLLIN, 0};
  ASSERT_EQ(poll(&pf, 1, 2000), 1);
  std::uint8_t buf[256], cbuf[64];
  iovec iov{buf, sizeof buf};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = cbuf;
  mh.msg_controllen = sizeof cbuf;
  const ssize_t n = recvmsg(peer, &mh, 0);
  // 12 header bytes, 2 of payload and the 10-byte SRTP authentication tag.
  ASSERT_EQ(n, 12 + 2 + 10);
  int tos = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c))
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) tos = *CMSG_DATA(c);
  EXPECT_EQ(tos, 0xB8);
  std::vector<std::uint8_t> got(buf, buf + n);
  board::sim::SrtpStream receiver(board::sim::SrtpDerive(std::span<const std::uint8_t, 16>(tx.aucKey, 16),
                                                         std::span<const std::uint8_t, 14>(tx.aucSalt, 14)));
  // Checks the tag and decrypts in place. The bytes compared next are the sequence number (2 and
  // 3) and everything from the SSRC on; the timestamp in bytes 4 to 7 is left out.
  ASSERT_TRUE(receiver.Unprotect(got));
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin() + 2, got.begin() + 4), (std::vector<std::uint8_t>{0, 100}));
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin() + 8, got.end()),
            (std::vector<std::uint8_t>{0x0A, 0x0B, 0x0C, 0x0D, 0xCA, 0xFE}));
  EXPECT_THAT(root_.sim().Command("relay stat"), HasSubstr("tx=1"));
  ::close(peer);
}

}  // namespace
