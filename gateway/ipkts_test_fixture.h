// The call-control fixture of the gateway's tests: a simulated board with
// a fresh store, the sender's queue posts and the NAT probe replaced by
// recorders, the main-loop stop recorded instead of parking, every piece of
// call-control state at its start value.
#pragma once

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/gw_ports.h"
#include "gateway/ipkts.h"
#include "gateway/ipkts_reg.h"
#include "mgmt/mgmt_services.h"
#include "platform/board_info.h"
#include "platform/config_store.h"
#include "platform/console_channels.h"
#include "platform/runtime_params.h"
#include "platform/ut_trace.h"
#include "platform/watchdog.h"
#include "tests/support/sim_root.h"
#include "transport/pt_msg.h"
#include "trunk/pstn_services.h"

namespace gwtest {

using Bytes = std::vector<std::uint8_t>;

// One message the sender handed to the transport.
struct Sent {
  // True for entries from PostMulticast, which leave addr empty; PostAddrData records false and
  // keeps the address bytes it was given.
  bool multicast;
  std::uint8_t kind;
  std::uint32_t code;
  Bytes addr;
  Bytes msg;
  // Byte 6 follows the layout Msg builds: four id bytes, slot, a constant 2, then the code. A
  // message under seven bytes yields 0xFF, so a genuine code of 0xFF looks the same.
  std::uint8_t Code() const { return msg.size() > 6 ? msg[6] : 0xFF; }
  // The body is whatever follows the nine header bytes; the length field in bytes 7 and 8 is not
  // consulted.
  Bytes Body() const { return msg.size() > 9 ? Bytes(msg.begin() + 9, msg.end()) : Bytes{}; }
  // The value of an IE of the body, or nullopt-like empty with found=false.
  bool Ie(std::uint8_t tag, Bytes* value = nullptr) const {
    // The copy must stay alive in a local, because ie points into it.
    const Bytes b = Body();
    const std::uint8_t* ie = IPKTS_Find_IE(b.data(), tag, static_cast<std::uint16_t>(b.size()));
    if (!ie) return false;
    // An IE is tag, length, value: 24 02 AA BB gives AA BB. When the tag is missing, the return
    // above leaves *value untouched.
    if (value) *value = Bytes(ie + 2, ie + 2 + ie[1]);
    return true;
  }
};

inline std::vector<Sent> g_sent;
// Both recorders return this after storing the message, so a test that simulates a failed post
// still finds the attempt in g_sent.
inline int g_post_result = 0;
inline std::uint32_t g_stun_state = 1;
inline std::uint8_t g_stun_enabled = 0;
inline int g_stun_starts = 0;
inline std::uint32_t g_stun_ip = 0;
inline std::uint16_t g_stun_port = 0;

inline int PostAddrData(PtMsgQHandle, std::uint8_t, std::uint8_t kind, std::uint32_t code, const void* addr,
                        std::uint16_t alen, const void* data, std::uint16_t dlen) {
  const auto* a = static_cast<const std::uint8_t*>(addr);
  const auto* d = static_cast<const std::uint8_t*>(data);
  g_sent.push_back({false, kind, code, Bytes(a, a + alen), Bytes(d, d + dlen)});
  return g_post_result;
}
inline int PostMulticast(PtMsgQHandle, std::uint8_t, const void* data, std::uint16_t len) {
  const auto* d = static_cast<const std::uint8_t*>(data);
  // The multicast service receives no kind or code, so fixed values fill those fields.
  g_sent.push_back({true, 5, 3, {}, Bytes(d, d + len)});
  return g_post_result;
}
inline std::uint8_t StunEnabled() { return g_stun_enabled; }
// The state stays at running until a test changes g_stun_state itself; nothing here completes the
// probe.
inline int StunStart(std::uint8_t, std::uint32_t, std::uint16_t) {
  ++g_stun_starts;
  g_stun_state = PT_STUN_STATE_RUNNING;
  return 0;
}
// While the probe is disabled this reads 1 whatever g_stun_state holds, so a test must set
// g_stun_enabled as well.
inline std::uint32_t StunState() { return g_stun_enabled ? g_stun_state : 1; }
inline int StunMapped(std::uint32_t* ip, std::uint16_t* port) {
  *ip = g_stun_ip;
  *port = g_stun_port;
  return 0;
}
inline int NoSleep(int) { return 0; }
// Returning hands control back to the caller, so code after a main-loop stop still runs in a test.
inline void NoPark() {}

// A queue message of "/msg/appmain" carrying one call-server message.
inline Bytes QueueMsg(const Bytes& ipkts, std::uint8_t kind = IPKTS_KIND_SERVER) {
  // The buffer starts at full queue size for the builder to write into, and is cut to header plus
  // payload at the end. The header is set second because it needs the payload length.
  Bytes q(PT_MSGQ_MAX_MSG);
  const int plen = ptMsgBuildAddrData(q.data(), 2, nullptr, 0, ipkts.data(), static_cast<std::uint16_t>(ipkts.size()));
  ptMsgSetHeader(q.data(), 5, kind, static_cast<unsigned>(plen));
  q.resize(static_cast<std::size_t>(PT_MSG_HDR_SIZE + plen));
  return q;
}
inline Bytes Msg(const std::uint8_t (&id)[4], std::uint8_t code, const Bytes& body, std::uint8_t slot = 0) {
  // The body length is stored high byte first: 300 bytes become 01 2C.
  Bytes m{id[0], id[1], id[2], id[3], slot, 2, code, static_cast<std::uint8_t>(body.size() >> 8),
          static_cast<std::uint8_t>(body.size())};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}
inline int Deliver(const Bytes& ipkts, std::uint8_t kind = IPKTS_KIND_SERVER) {
  const Bytes q = QueueMsg(ipkts, kind);
  return Process_IPKTS_Msg(q.data());
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// Everything console channel 0 holds, in order.
inline std::string TakeConsole() {
  std::string all;
  static char buf[16384];
  // The bound ends the loop even if the channel keeps producing output.
  for (int i = 0; i < 10000; ++i) {
    const int n = chan_out_read(0, buf);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  return all;
}

inline constexpr std::uint8_t kOwnMac[6] = {0x02, 0x00, 0x00, 0x10, 0x10, 0x37};

class CallControl : public ::testing::Test {
 protected:
  CallControl() : root_(tkrb::test::QuietOptions()) {
    // EXPECT is used since gtest's ASSERT macros cannot return from a constructor; a failure is
    // recorded and setup continues.
    EXPECT_EQ(root_.sim().PowerOn(), 0);
    EXPECT_EQ(ConfigParamInit(), 0);
    chan_out_init();
    EXPECT_EQ(chan_out_open(0, 0, 65536, 0), 0);
    // Copying the real table first keeps every service other than the two posts real.
    IPKTS_Services() = kIpktsRealServices;
    IPKTS_Services().ptMsgPostAddrData = PostAddrData;
    IPKTS_Services().ptMsgPostMulticast = PostMulticast;
    REG_Services() = RegServices{StunEnabled, StunStart, StunState, StunMapped, NoSleep};
    GW_SetMainLoopPark(NoPark);
    g_sent.clear();
    g_post_result = 0;
    g_stun_enabled = 0;
    g_stun_state = PT_STUN_STATE_IDLE;
    g_stun_starts = 0;
    g_stun_ip = 0;
    g_stun_port = 0;
    // The assignments below must follow this call so that their values have the last word.
    GW_InitDefaults();
    UseBoard(8);
    std::memcpy(g_aucOwnMac, kOwnMac, 6);
    g_dwOwnIp = inet_addr("10.10.10.20");
    g_dwOwnGateway = inet_addr("10.10.10.1");
    g_bRemoteMode = 0;
    g_bDirectSending = 1;
    g_bDhcpMode = 0;
    IPKTS_SetServerAddr("10.10.10.2", "");
    g_dwMainTick = 0;
    g_bMsgTrace = 0;
    g_bLinkedStn = 0;
    g_bServerMacSent = 0;
    g_wRegTimer = 200;
    g_ucRegRetry = 0;
    g_bRegUnicast = 1;
    g_ucResetCause = 0;
    g_wGUSPPolling = 0;
    g_wEventPolling = 0;
    g_bServerPolled = 0;
    g_aucSoftRestartChan = 0;
    g_ucRingSetupCnt = 0;
    g_bDownloading = 0;
    g_dwMainLoopStops = 0;
    // All GW_MAX_PORTS entries are reset, not just the eight in use, so a test may call UseBoard
    // later.
    for (int p = 0; p < GW_MAX_PORTS; ++p) {
      g_adwCallId[p] = IPKTS_CALLID_REG;
      g_abPortActive[p] = 0;
      g_oBlkChannel[p] = 0;
      smsStatus[p] = 0;
      g_aiConnId[p] = -1;
      pxHandset[p] = {};
      CidDetFlags[p] = {};
      g_oFirstDialDigitToPx[p] = 1;
      g_awVoiceOpt2[p] = 0;
      g_aucDtmfQueueRd[p] = g_aucDtmfQueueWr[p] = g_aucDtmfQueueCnt[p] = 0;
      g_abPrArmed[p] = 1;
      g_aucLastLineCmd[p] = 0;
    }
    DialType = 0xFF;
    g_ucToneSwitch = g_ucLoopMonArm = 0;
    g_ucCptDetectMask = g_ucFaxToneRptMask = g_ucFaxToneRptdMask = 0;
    UT_TraceLevels[UT_MOD_APP] = 6;
  }
  // The service tables and park hook are global and outlive the fixture, so they are put back
  // here. root_ is destroyed only after this body has run.
  ~CallControl() override {
    IPKTS_Services() = kIpktsRealServices;
    REG_Services() = kRegRealServices;
    GW_SetMainLoopPark(nullptr);
    UT_TraceLevels[UT_MOD_APP] = 6;
    chan_out_init();
  }
  static void UseBoard(int ports) {
    BoardInfo.uiPortCount = static_cast<std::uint32_t>(ports);
    // Eight ports start at index 0; any other count starts at 4.
    g_ucFirstPort = ports == 8 ? 0 : 4;
  }
  static std::string Key(const char* name) {
    char v[100];
    // A failed lookup gives "<absent>", which keeps a missing key distinct from one stored empty.
    return ConfigGetParam(name, v, sizeof v) == 0 ? std::string(v) : std::string("<absent>");
  }

  tkrb::test::SimRoot root_;
};

}  // namespace gwtest
