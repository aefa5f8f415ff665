// The voice connection handlers against the simulated DSP and relay
// driver: the echo and jitter mode switch as one table, a connect with SRTP
// from an encrypted key, its repeat, disconnects, the key selection paths,
// out-of-range streams, the codec change and the fax mode.
#include "gateway/gw_voice.h"

#include <arpa/inet.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gateway/gw_dsp.h"
#include "gateway/gw_dsp_cmd.h"
#include "gateway/gw_dsp_events.h"
#include "gateway/gw_dsp_records.h"
#include "gateway/gw_handlers.h"
#include "gateway/gw_ports.h"
#include "gateway/gw_relay.h"
#include "gateway/gw_templates.h"
#include "gateway/ipkts.h"
#include "gateway/ipkts_ident.h"
#include "platform/config_store.h"
#include "platform/runtime_params.h"
#include "tests/support/sim_root.h"
#include "vapi/vapi_init.h"
#include "vapi/vcore_hdl_testutil.h"

namespace {

using ::testing::HasSubstr;
using vhand_test::Sent;
using Bytes = std::vector<std::uint8_t>;

// Both addresses are in host byte order: Be32 turns them into wire bytes for a message body, while
// g_dwOwnIp takes htonl(kLo). The relay driver's contexts are compared with them unswapped.
constexpr std::uint32_t kLo = 0x7F000001, kPeer = 0x7F000002;
// The expected DSP traffic is written as row numbers of the command table and turned into function
// codes here, so the tests do not repeat the codes themselves.
std::uint16_t Fc(int row) { return PassThru_Row(PassThruTable::Cmd, row).Fcode(); }

// Taken just before a handler runs, this marks where its traffic begins. It is compared directly
// with the simulator's microsecond stamps, so both have to come from the same monotonic clock.
std::uint64_t NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}
// A line without a stamp gives 0, which is earlier than a mark from NowUs, so DspSince leaves it
// out. The 4 skips the length of " us=", and stoull stops at the first character after the digits.
std::uint64_t StampOf(const std::string& line) {
  const auto at = line.rfind(" us=");
  return at == std::string::npos ? 0 : std::stoull(line.substr(at + 4));
}

// An IE: tag, length, value.
Bytes Ie(std::uint8_t tag, Bytes v) {
  Bytes b;
  b.reserve(2 + v.size());
  b.push_back(tag);
  b.push_back(static_cast<std::uint8_t>(v.size()));
  for (const std::uint8_t x : v) b.push_back(x);  // (an insert trips GCC 12\'s array-bounds check on armhf)
  return b;
}
Bytes Be32(std::uint32_t v) { return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)}; }
Bytes Be16(std::uint16_t v) { return {std::uint8_t(v >> 8), std::uint8_t(v)}; }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}
// Takes two digits at a time and drops a last odd one; a pair that does not start with a
// hexadecimal digit makes stoi throw.
Bytes Hex(const std::string& h) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}
// IE 0x55 of the test call server: 32 bytes "0123456789abcdefFEDCBA9876543210"
// under triple DES-CBC with the default IpSecurityKey, IV its first 8 bytes
// (openssl enc -des-ede3-cbc -nopad).
const Bytes kKeyIe = Hex("79fa012a4ae14e176acb26fe2d45732fdcc203c16b39ff4655b08bd558d2d8a8");
// The key is bytes 0..15 and the salt bytes 8..21 of this text, so the two overlap by 8 bytes: the
// salt here is "89abcdefFEDCBA".
const std::string kPlainKey = "0123456789abcdefFEDCBA9876543210";

// Brings up the DSP layer and the relay on a simulated board for each test. Tests call the
// handlers through Run and then judge the global port state, the DSP log and the relay driver's
// contexts, legs and log.
class Voice : public ::testing::Test {
 protected:
  void SetUp() override {
    Dsp_LayerInit();
    Dsp_EventsInit();
    // -1 means that the port has no DSP connection; TearDown destroys just the channels whose id
    // is 0 or more.
    for (int& c : g_aiConnId) c = -1;
    g_bT38Enabled = 0;
    g_dwOwnIp = htonl(kLo);
    const std::uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(g_aucOwnMac, mac, 6);
    // 25 bytes are the 24 characters of the key and the terminating null.
    std::memcpy(g_szVoiceIpSecKey, "QZ-HOLMBRAN-VEXITOP-WAD7", 25);
    std::memcpy(g_szVoiceSharedKey, "ZUP-MANTOVERG-PLOB-WIX93", 25);
    for (int p = 0; p < GW_MAX_PORTS; ++p) {
      // Each port takes two RTP ports, one per stream, in network byte order. Port 1 stream 1 gets
      // 8002 + 4 = 8006 and port 4 stream 1 gets 8002 + 16 = 8018, the numbers the leg listings
      // are checked for.
      g_awHostRtpPort[p][0] = htons(static_cast<std::uint16_t>(8002 + 4 * p));
      g_awHostRtpPort[p][1] = htons(static_cast<std::uint16_t>(8004 + 4 * p));
      g_abModemLine[p] = g_abFaxMode[p] = 0;
      g_abPortActive[p] = 0;
      // Only the top byte is set, to the port number plus one, so port 1 has 0x02000000. The SSRC
      // expected after a connect is worked out from this value.
      g_adwCallId[p] = 0x01000000u * static_cast<std::uint32_t>(p + 1);
      g_oFirstDialDigitToPx[p] = 0;
      CidDetFlags[p] = PstnCidDetFlags{};
    }
    Voice_Init();
    testing::internal::CaptureStdout();
    const std::int32_t st = VAPI_Init();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(st, 0);
    ASSERT_EQ(VAPI_OpenDevice(uiDevId, nullptr), 0);
    Dsp_InstallHooks();
    ASSERT_EQ(Dsp_CmdTreeCreate(), 0);
    Vapi_InitReqTracking();
    ASSERT_EQ(Vapi_CreateReqTree(), 0);
    va_relayReset();
    ASSERT_EQ(va_relayOpen(), 0);
    va_relayInit(GW_MAX_PORTS);
    // Opening and initialising the relay may log requests of its own. They are dropped so that a
    // test sees only what its handlers cause.
    drv().ClearLog();
  }
  void TearDown() override {
    // Channels go first, while VAPI and the relay device are still there for the teardown to use.
    for (std::uint8_t p = 0; p < GW_MAX_PORTS; ++p)
      if (g_aiConnId[p] >= 0) Vapi_Destroy_Channel(p);
    for (auto& st : g_RelayPort) {
      for (auto& l : st.legs) if (l.iSock >= 0) ::close(l.iSock);
      for (auto& d : st.dsp) if (d.iSock >= 0) ::close(d.iSock);
    }
    va_relaySetDevice(nullptr);
    // A failed ASSERT in SetUp skips the test body but TearDown still runs, so VAPI may not have
    // been initialised here.
    if (VAPI_IsInitialized()) VAPI_Close();
    Dsp_CmdReset();
    for (auto& row : g_awHostRtpPort) row[0] = row[1] = 0;
  }
  board::sim::DspSim& dsp() { return root_.sim().dsp(); }
  board::sim::SimRelayDriver& drv() { return root_.sim().relay(); }
  // DSP commands logged from t0 on.
  std::vector<Sent> DspSince(std::uint64_t t0) {
    // The DSP log is filtered by time instead of being cleared, so earlier commands stay in it and
    // the mark t0 has to be taken before the handler is run.
    std::vector<Sent> out;
    for (const auto& l : dsp().Log())
      if (StampOf(l) >= t0) out.push_back(vhand_test::ParseLine(l));
    return out;
  }
  std::vector<std::uint16_t> FcodesSince(std::uint64_t t0) {
    std::vector<std::uint16_t> v;
    for (const auto& s : DspSince(t0)) v.push_back(s.fcode);
    return v;
  }
  // A plain connect body: peer address, RTP port 41000, stream and direction, codec 0 and an SSRC.
  // Direction 1 is receive and 2 is transmit, each with its own SSRC so that a leg or context
  // shows which connect it came from. Key elements go in extra.
  Bytes Connect(std::uint8_t stream, std::uint8_t dir, Bytes extra = {}) {
    return Cat({Ie(0x02, Be32(kPeer)), Ie(0x17, Be16(41000)), Ie(0x1A, {stream, dir}), Ie(0x1B, {0}),
                Ie(0x52, Be32(dir == 1 ? 0x11223344 : 0x55667788)), extra});
  }
  // The handler's return value is not looked at; its printed output is captured and thrown away.
  void Run(int (*h)(std::uint8_t, const std::uint8_t*, std::uint16_t), std::uint8_t port, const Bytes& body) {
    testing::internal::CaptureStdout();
    h(port, body.data(), static_cast<std::uint16_t>(body.size()));
    testing::internal::GetCapturedStdout();
  }
  // As a member it is built before SetUp and destroyed after TearDown, so the simulated board
  // outlives the calls made in both.
  tkrb::test::SimRoot root_{tkrb::test::QuietOptions()};
};

TEST_F(Voice, EchoAndJitterModeAsOneTable) {
  struct Case {
    const char* name;
    // mode is the echo mode before the call, on and fax are the arguments, and the others are
    // loaded into the globals the switch reads.
    std::uint8_t mode, on, fax, modem, df, ec, vd, faxmode;
    std::uint16_t nation;
    // Expected command table rows in sending order. An empty list means that the wanted mode is
    // already set and nothing may be sent.
    std::vector<int> templates;
  } cases[] = {
      {"off, already off", 0, 0, 0, 0, 0, 0, 0, 0, 0x44FF, {}},
      {"off from voice", 1, 0, 0, 0, 0, 0, 0, 0, 0x44FF, {7, 36, 6}},
      {"off, fax mode, dual filter", 2, 0, 0, 0, 1, 0, 0, 1, 0x44FF, {7, 92, 89, 6}},
      {"off, modem line, voice detection", 1, 0, 1, 1, 0, 0, 1, 0, 0x44FF, {93, 36}},
      {"fax", 1, 1, 1, 0, 0, 0, 0, 0, 0x44FF, {7, 92, 91, 6}},
      {"fax, dual filter", 0, 1, 1, 0, 1, 0, 0, 0, 0x44FF, {7, 92, 90, 6}},
      {"fax, already fax", 2, 1, 1, 0, 0, 0, 0, 0, 0x44FF, {}},
      {"fax on a modem line", 1, 1, 1, 1, 0, 0, 0, 0, 0x44FF, {7, 93, 36, 6}},
      {"fax on a modem line, already off", 0, 1, 1, 1, 0, 0, 0, 0, 0x44FF, {}},
      {"voice", 0, 1, 0, 0, 0, 0, 0, 0, 0x44FF, {7, 80, 35, 6}},
      {"voice, echo canceller", 2, 1, 0, 0, 0, 1, 0, 0, 0x44FF, {7, 80, 48, 35, 6}},
      {"voice, dual filter", 0xFF, 1, 0, 0, 1, 0, 0, 0, 0x44FF, {7, 80, 88, 6}},
      {"voice, dual filter, Australia", 0, 1, 0, 0, 1, 0, 0, 0, 0x61FF, {7, 80, 104, 104, 88, 6}},
      {"voice, already voice", 1, 1, 0, 0, 1, 0, 0, 0, 0x61FF, {}},
  };
  // Set_FaxModem_PassThru is called directly here, without a connect that would make the DSP
  // connection, so the channel is created by hand.
  ASSERT_EQ(Vapi_Create_Channel(3), 0);
  // SetUp does not set NationCode, so the value is kept and put back for the tests that follow.
  const std::uint16_t nation = NationCode;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_aucEchoMode[3] = c.mode;
    g_abModemLine[3] = c.modem;
    g_bDualFilter = c.df;
    g_bEcEnabled = c.ec;
    g_bVoiceDetect = c.vd;
    g_abFaxMode[3] = c.faxmode;
    NationCode = c.nation;
    const std::uint64_t t0 = NowUs();
    Set_FaxModem_PassThru(3, c.on, c.fax);
    std::vector<std::uint16_t> want;
    for (int t : c.templates) want.push_back(Fc(t));
    EXPECT_EQ(FcodesSince(t0), want);
    // With nothing sent the mode stays as it was. Otherwise off gives 0, and so does fax on a
    // modem line, then fax gives 2 and voice 1. For "fax on a modem line" on, fax and modem are
    // all 1, so the result is 0 and not 2.
    const std::uint8_t m = c.templates.empty() ? c.mode : (c.on == 0 || (c.modem && c.fax)) ? 0 : c.fax ? 2 : 1;
    EXPECT_EQ(g_aucEchoMode[3], m);
    // Row 104 is sent twice with different parameters, which the function codes alone cannot show.
    // In the list 7, 80, 104, 104, 88, 6 these are commands 2 and 3.
    if (c.nation == 0x61FF && !c.templates.empty()) {
      const auto s = DspSince(t0);
      EXPECT_EQ(s[2].words[1], 6);
      EXPECT_EQ(s[2].words[2], 0x5AA7);
      EXPECT_EQ(s[3].words[1], 7);
      EXPECT_EQ(s[3].words[2], 0);
    }
  }
  NationCode = nation;
  g_bDualFilter = g_bEcEnabled = g_bVoiceDetect = 0;
}

TEST_F(Voice, ConnectWithSrtpFromTheEncryptedKeyThenDisconnect) {
  // 0x10 in IE 0x56 asks for SRTP, and IE 0x55 brings the key in encrypted form.
  const Bytes srtp = Cat({Ie(0x56, {0x10}), Ie(0x53, Be32(0x1234)), Ie(0x55, kKeyIe)});
  Run(Dev_Connect_Voice, 1, Connect(1, 1, srtp));
  EXPECT_EQ(g_aiConnId[1], 1);
  EXPECT_EQ(g_aucStreamDirs[1][0], 1);
  EXPECT_EQ(g_abPortActive[1], 1);
  EXPECT_EQ(g_abIpParamsSet[1], 1);
  auto ctx = drv().SrtpContexts();
  ASSERT_EQ(ctx.size(), 1u);
  EXPECT_EQ(ctx[0].op, 2u) << "receive, with the SSRC";
  // The receive context is tied to the local address and port 8006; the transmit context added
  // later is tied to the peer and port 41000.
  EXPECT_EQ(ctx[0].ip, kLo);
  EXPECT_EQ(ctx[0].port, 8006);
  EXPECT_EQ(ctx[0].ssrc, 0x11223344u);
  EXPECT_EQ(std::string(ctx[0].key.begin(), ctx[0].key.begin() + 16), kPlainKey.substr(0, 16));
  EXPECT_EQ(std::string(ctx[0].salt.begin(), ctx[0].salt.begin() + 14), kPlainKey.substr(8, 14));
  // The receive path's SSRC: the call id's bytes 00 00 00 02 read
  // little-endian, + 1, and its bytes lowest first: 01 00 00 02 on the wire.
  EXPECT_EQ(g_adwRtpSsrc[1], 0x01000002u);
  std::string legs = root_.sim().Command("relay legs");
  EXPECT_THAT(legs, HasSubstr("port=1 stream=1 side=net proto=rtp local=127.0.0.1:8006 remote=16.0.0.1:50004"));
  EXPECT_THAT(legs, HasSubstr("ssrc=11223344"));
  // Template 83 holds the chosen key and salt.
  EXPECT_EQ(PassThruCmd_Param(83, 12), static_cast<std::uint16_t>('0' | '1' << 8));
  // Each parameter holds two bytes, the first one low: '8' (0x38) and '9' (0x39) give 0x3938. The
  // 16 key bytes take eight parameters from 12 on, so the salt starts at 20.
  EXPECT_EQ(PassThruCmd_Param(83, 20), static_cast<std::uint16_t>('8' | '9' << 8));

  // Transmit: the rollover reset goes to the DSP before the context is added.
  const std::uint64_t t1 = NowUs();
  Run(Dev_Connect_Voice, 1, Connect(1, 2, srtp));
  // 0 stands for not found. Both must be checked before the comparison, because a missing reset
  // would leave roc at 0 and still compare as earlier.
  std::uint64_t roc = 0, add = 0;
  for (const auto& l : dsp().Log())
    if (l.find("fcode=80e8") != std::string::npos && StampOf(l) >= t1) roc = StampOf(l);
  for (const auto& e : drv().Log())
    if (e.request == board::kRelaySrtp && e.us >= t1) add = e.us;
  ASSERT_NE(roc, 0u);
  ASSERT_NE(add, 0u);
  EXPECT_LT(roc, add);
  EXPECT_EQ(drv().SrtpContexts().size(), 2u);
  EXPECT_EQ(drv().SrtpContexts()[1].op, 6u);
  EXPECT_EQ(drv().SrtpContexts()[1].ip, kPeer);
  EXPECT_EQ(drv().SrtpContexts()[1].port, 41000);
  // The directions are bits: receive 1 and transmit 2 make 3, and the transmit disconnect below
  // brings it back to 1.
  EXPECT_EQ(g_aucStreamDirs[1][0], 3);

  // The same connect again stops before the gains: nothing to the DSP or
  // the driver.
  const std::uint64_t t2 = NowUs();
  drv().ClearLog();
  Run(Dev_Connect_Voice, 1, Connect(1, 2, srtp));
  EXPECT_TRUE(DspSince(t2).empty());
  // Decrypt requests are allowed because the key in IE 0x55 is decrypted again before the connect
  // is found to be a repeat.
  for (const auto& e : drv().Log()) EXPECT_EQ(e.request, board::kRelayCrypt) << e.detail;

  // Disconnect transmit: its legs go, SRTP stays while receive is up.
  Run(Dev_Disconnect_Voice, 1, Ie(0x1A, {1, 2}));
  EXPECT_EQ(g_aucStreamDirs[1][0], 1);
  EXPECT_TRUE(g_awVoiceOpt[1] & 0x0008) << "transmit disabled";
  EXPECT_EQ(drv().SrtpContexts().size(), 2u);
  // The two remaining legs belong to the receive direction; its own disconnect brings the count to
  // 0.
  EXPECT_THAT(root_.sim().Command("relay legs"), HasSubstr("ok count=2\n"));
  Run(Dev_Disconnect_Voice, 1, Ie(0x1A, {1, 1}));
  EXPECT_TRUE(g_awVoiceOpt2[1] & 0x8000) << "receive disabled";
  EXPECT_TRUE(drv().SrtpContexts().empty()) << "the last direction takes the stream's SRTP";
  EXPECT_EQ(root_.sim().Command("relay legs"), "ok count=0\n");
  EXPECT_EQ(SavedSrtp[1][0].UseFlag, 0u);
  EXPECT_EQ(g_aiConnId[1], 1) << "the connection stays for the line release";
}

TEST_F(Voice, KeySelectionPaths) {
  ASSERT_EQ(ConfigSetParam("SRTPKEY8", "00112233445566778899AABBCCDDEEFF"), 0);
  ASSERT_EQ(ConfigSetParam("SRTPKEY9", "not a key"), 0);
  std::uint8_t def9[16];
  ConfigSetParam("SRTPKEY9", "");
  // def9 keeps what entry 9 gives before the malformed text is put back. The table case expects
  // the malformed setting to fall back to these same bytes.
  Voice_SrtpTableEntry(9, def9);
  ConfigSetParam("SRTPKEY9", "not a key");
  // The peer address also picks the table entry: 0x7F000001 + 0x7F000002 is 4261412867, and mod 10
  // that is 7. The key comes from entry 7 + 1 and the salt from 7 + 2, so the largest index, 9,
  // reaches entry 11, the last one.
  const Bytes base = Cat({Ie(0x02, Be32(kPeer)), Ie(0x53, Be32(7))});
  struct Case {
    const char* name;
    Bytes extra;
    // 0 means no SRTP, and key and salt are then not compared. A key from IE 0x55 or the shared
    // key reports 1, a table key its entry number.
    int key_no;
    std::string key, salt;
  } cases[] = {
      {"IE 0x55 decrypted", Cat({Ie(0x56, {0x10}), Ie(0x55, kKeyIe)}), 1, kPlainKey.substr(0, 16), kPlainKey.substr(8, 14)},
      {"IE 0x55 empty: the shared key", Cat({Ie(0x56, {0x10}), Ie(0x55, {})}), 1, "ZUP-MANTOVERG-PL", "OVERG-PLOB-WIX"},
      // i = (127.0.0.1 + 127.0.0.2) mod 10 = 7: entry 8 (set), salt of 9
      // (malformed: the default).
      {"no IE 0x55: the table", Ie(0x56, {0x10}), 8, std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB\xCC\xDD\xEE\xFF", 16),
       std::string(reinterpret_cast<char*>(def9), 14)},
      {"IE 0x55 of 21 bytes", Cat({Ie(0x56, {0x10}), Ie(0x55, Bytes(21, 1))}), 0, "", ""},
      {"IE 0x55 of 57 bytes", Cat({Ie(0x56, {0x10}), Ie(0x55, Bytes(57, 1))}), 0, "", ""},
      {"IE 0x55 not whole blocks", Cat({Ie(0x56, {0x10}), Ie(0x55, Bytes(30, 1))}), 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes body = Cat({base, c.extra});
    VoiceKeys k;
    // The result tells only that IE 0x56 is present. A rejected key still returns true and shows
    // as key number 0; the rejected lengths 21, 57 and 30 are not multiples of the 8-byte triple
    // DES block.
    ASSERT_TRUE(Voice_SelectKeys(0, body.data(), static_cast<std::uint16_t>(body.size()), &k));
    EXPECT_EQ(k.srtp_key_no, c.key_no);
    if (c.key_no == 0) continue;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(k.key), 16), c.key);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(k.salt), 14), c.salt);
  }
  // A failing decrypt gives no SRTP.
  drv().faults().FailRequest(board::kRelayCrypt, -EIO);
  const Bytes body = Cat({base, Ie(0x56, {0x10}), Ie(0x55, kKeyIe)});
  VoiceKeys k;
  Voice_SelectKeys(0, body.data(), static_cast<std::uint16_t>(body.size()), &k);
  EXPECT_EQ(k.srtp_key_no, 0);
  // Error 0 ends the injected failure, so the later selections run with a working driver.
  drv().faults().FailRequest(board::kRelayCrypt, 0);
  // The packet cipher: bits 0-1 = 1 and mode 2 with the shared key.
  const Bytes spi = Cat({base, Ie(0x56, {0x01}), Ie(0x54, {2})});
  Voice_SelectKeys(0, spi.data(), static_cast<std::uint16_t>(spi.size()), &k);
  EXPECT_TRUE(k.spi);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(k.key), 24), "ZUP-MANTOVERG-PLOB-WIX93");
  const Bytes aes256 = Cat({base, Ie(0x56, {0x01}), Ie(0x54, {5}), Ie(0x55, Bytes(32, 1))});
  Voice_SelectKeys(0, aes256.data(), static_cast<std::uint16_t>(aes256.size()), &k);
  // k still has spi set from the call before, so false here also shows that the selection clears
  // an old result.
  EXPECT_FALSE(k.spi) << "mode 5 needs a 32-byte key the 24-byte setting lacks";
}

TEST_F(Voice, StreamOrDirectionOutOfRangeChangesNothing) {
  // Streams and directions both run from 1 to 2. Direction 3 is refused in a command although
  // g_aucStreamDirs uses 3 for both directions being up.
  for (Bytes bad : {Bytes{3, 1}, Bytes{0, 1}, Bytes{1, 3}, Bytes{1, 0}}) {
    const std::uint64_t t0 = NowUs();
    drv().ClearLog();
    Run(Dev_Connect_Voice, 2, Cat({Ie(0x02, Be32(kPeer)), Ie(0x17, Be16(41000)), Ie(0x1A, bad)}));
    Run(Dev_Disconnect_Voice, 2, Ie(0x1A, bad));
    Run(Dev_Set_Codec, 2, Cat({Ie(0x1A, bad), Ie(0x1B, {8})}));
    EXPECT_TRUE(DspSince(t0).empty());
    EXPECT_TRUE(drv().Log().empty());
    // The connect body carried a good address and port, so zeros here show that the range check
    // comes before anything is recorded.
    EXPECT_EQ(g_adwConnRemoteIp[2], 0u);
    EXPECT_EQ(g_aucConnStream[2], 0);
  }
  // A short IP address element is no address.
  Run(Dev_Connect_Voice, 2, Cat({Ie(0x02, {127, 0, 0}), Ie(0x1A, {1, 1})}));
  EXPECT_EQ(g_aiConnId[2], -1);
}

TEST_F(Voice, CodecChangeAndFaxModes) {
  Run(Dev_Connect_Voice, 4, Connect(1, 2));
  EXPECT_EQ(g_aucConnCodec[4], 0);
  std::uint64_t t0 = NowUs();
  Run(Dev_Set_Codec, 4, Cat({Ie(0x1A, {1, 2}), Ie(0x1B, {4})}));
  // A new codec puts rows 7 and 6 around the options in row 8, while the same codec again sends
  // row 8 alone.
  EXPECT_EQ(FcodesSince(t0), (std::vector<std::uint16_t>{Fc(7), Fc(8), Fc(6)}));
  EXPECT_EQ(g_aucConnCodec[4], 4);
  EXPECT_EQ(g_awVoiceOpt[4] >> 8, 30) << "codec 4 without IE 0x2C: g_ucPtimeCodec4";
  // The high byte is codec 4 and the low byte 0x80, the first byte of a plain RTP version 2
  // header.
  EXPECT_EQ(g_awRtpHdrWord[4], 0x0480);
  t0 = NowUs();
  Run(Dev_Set_Codec, 4, Cat({Ie(0x1A, {1, 2}), Ie(0x1B, {4}), Ie(0x2C, {40})}));
  EXPECT_EQ(FcodesSince(t0), (std::vector<std::uint16_t>{Fc(8)})) << "the same codec: only the options";
  EXPECT_EQ(g_awVoiceOpt[4] >> 8, 40);

  // Fax mode 1 with value 0: fax; T.38 allowed: the SSRC check goes.
  g_bT38Enabled = 1;
  g_bFaxEchoCan = 1;
  // Brings up receive with an SSRC check, so that there is one for the fax mode to take away.
  Run(Dev_Connect_Voice, 4, Connect(1, 1));
  EXPECT_THAT(root_.sim().Command("relay legs"), HasSubstr("ssrc=11223344"));
  // The second byte works in reverse: 0 switches fax on and 1 goes back to voice.
  Run(Dev_Fax_Mode, 4, {1, 0});
  EXPECT_EQ(g_abFaxMode[4], 1);
  EXPECT_EQ(g_aucEchoMode[4], 2);
  EXPECT_THAT(root_.sim().Command("relay legs"),
              HasSubstr("side=net proto=rtp local=127.0.0.1:8018 remote=16.0.0.1:50016 maclen=6 tos=0 ssrc=none"))
      << "the RTP host socket's check is off";
  // Back to voice.
  Run(Dev_Fax_Mode, 4, {1, 1});
  EXPECT_EQ(g_abFaxMode[4], 0);
  EXPECT_EQ(g_aucEchoMode[4], 1);
  // Mode 3: a modem line.
  t0 = NowUs();
  Run(Dev_Fax_Mode, 4, {3, 0});
  EXPECT_EQ(g_abModemLine[4], 1);
  // Only the first command is checked: row 71 has to come before those of the echo mode switch,
  // which ends at 0 on a modem line.
  EXPECT_EQ(FcodesSince(t0).front(), Fc(71));
  EXPECT_EQ(g_aucEchoMode[4], 0);
  g_bT38Enabled = 0;
}

TEST_F(Voice, TeardownTakesLegsSrtpAndState) {
  Run(Dev_Connect_Voice, 6, Connect(2, 1, Cat({Ie(0x56, {0x10}), Ie(0x53, Be32(1)), Ie(0x55, {})})));
  Run(Dev_Connect_Voice, 6, Connect(2, 2, Cat({Ie(0x56, {0x10}), Ie(0x53, Be32(1)), Ie(0x55, {})})));
  const auto ctx = drv().SrtpContexts();
  ASSERT_EQ(ctx.size(), 2u);
  EXPECT_EQ(std::string(ctx[0].key.begin(), ctx[0].key.begin() + 16), "ZUP-MANTOVERG-PL")
      << "the chosen key goes into the record on the shared-key path";
  testing::internal::CaptureStdout();
  // Unlike a disconnect, which leaves the DSP connection in place, this destroys the channel with
  // both directions still up, so the teardown itself has to clear the legs, contexts and port
  // state.
  Vapi_Destroy_Channel(6);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(drv().SrtpContexts().empty());
  EXPECT_EQ(root_.sim().Command("relay legs"), "ok count=0\n");
  EXPECT_EQ(g_aucStreamDirs[6][1], 0);
  EXPECT_EQ(g_adwConnRemoteIp[6], 0u);
  EXPECT_EQ(g_aucConnCodec[6], 0xFF);
  EXPECT_EQ(g_abPortActive[6], 0);
  // A connect to another remote port rebuilds the connection first.
  Run(Dev_Connect_Voice, 6, Connect(1, 1));
  const std::uint64_t t0 = NowUs();
  // The address is unchanged and the remote port goes from 41000 to 42000.
  Run(Dev_Connect_Voice, 6, Cat({Ie(0x02, Be32(kPeer)), Ie(0x17, Be16(42000)), Ie(0x1A, {1, 2})}));
  const auto f = FcodesSince(t0);
  const auto destroy = std::find(f.begin(), f.end(), 0x0011), create = std::find(f.begin(), f.end(), 0x0010);
  // find gives the end when a code is absent, and a missing create would then still compare as
  // later than the destroy.
  ASSERT_NE(destroy, f.end());
  ASSERT_NE(create, f.end());
  EXPECT_LT(destroy, create) << "the old connection destroyed, then a new one made";
  // The port is kept as received, in network byte order, hence htons.
  EXPECT_EQ(g_adwConnRtpPort[6], htons(42000));
}

}  // namespace
