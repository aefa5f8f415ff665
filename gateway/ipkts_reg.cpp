/*
 * Keeps the board registered with its call server and decides what to do when the link goes quiet.
 * Register_IPKTS_Timer counts g_wRegTimer down and sends the registration, and
 * RegisterAck_IPKTS_Msg takes the answer and passes its body on to Parse_CallID_Set. From then on
 * ProcessHXLV counts ticks without a sign of life in one of two counters, which
 * KeepAliveRecv_IPKTS_Msg resets; a full counter leads to a new registration or a board restart.
 * ServerInfo_IPKTS_Msg and GUSP_Restart check who sent an order, then store new addresses and
 * restart, or rearm the timer. The state is in globals shared by these handlers.
 */
#include "gateway/ipkts_reg.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "gateway/gw_handlers.h"
#include "gateway/gw_ports.h"
#include "mgmt/mgmt_services.h"
#include "platform/board_info.h"
#include "platform/bootenv.h"
#include "platform/clock.h"
#include "platform/config_store.h"
#include "platform/runtime_params.h"
#include "platform/ut_trace.h"
#include "platform/watchdog.h"
#include "transport/pt_kts_prot.h"
#include "transport/pt_msg.h"
#include "transport/pt_stun.h"
#include "trunk/pstn_services.h"

// Calls of Register_IPKTS_Timer left until the next registration. It starts at 0, so the first
// call already finds it run out.
std::int32_t g_wRegTimer = 0;
// Shared by two users: the timer steps it to choose between unicast and multicast, and
// LossHandling counts its new registrations in it.
std::uint32_t g_ucRegRetry = 0;
std::uint8_t g_bRegUnicast = 1;
// Ticks since the server's last poll. Zero has a meaning of its own: the server does not poll and
// the board must do so, which is why this counter is reset to 1 and not to 0 while the server
// polls.
std::atomic<std::uint16_t> g_wGUSPPolling{0};
// Ticks since the last 0xAA keep-alive came in; it advances only while g_wGUSPPolling is 0.
std::atomic<std::uint16_t> g_wEventPolling{0};
std::atomic<std::uint8_t> g_bServerPolled{0};
std::atomic<std::uint32_t> g_dwNoPollCount{0};
std::atomic<std::uint32_t> g_dwKeepAliveCount{0};
// Bit p set means that port p is to keep its call through the new registration.
std::atomic<std::uint8_t> g_aucSoftRestartChan{0};
// Dotted texts; an empty text marks a free entry. Entry i belongs with entry i of
// g_aszCcmServerMac.
char g_aszCcmServerIp[CCM_SERVER_MAX][16] = {};
char g_aszCcmServerMac[CCM_SERVER_MAX][13] = {};
char g_szCcmAltIp[16] = {};
char g_szCcmAltMac[13] = {};
// Host order, unlike g_dwOwnIp; 0 means that no mapped address is known.
std::uint32_t g_dwNaptSignalIp = 0;
std::uint16_t g_wNaptSignalPort = 0;
std::uint8_t g_bFirewallDetect = 0;
std::uint8_t g_aucAnswerServerMac[6] = {};

namespace {

constexpr RegServices kReal{ptStunIsEnabled, ptStunStart, ptStunGetState, ptStunGetMappedAddr, SleepMs};
// The probe and sleep calls go through this table, so a caller of REG_Services can replace them
// and put kRegRealServices back afterwards.
RegServices g_reg = kReal;

// The discovery group in network order.
const std::uint32_t kDiscoveryGroup = htonl(PT_MCAST_GROUP);
constexpr char kDefaultOwnIp[] = "10.10.10.249";

// A message passes when its level is at or above the module's threshold: with threshold 3, level 6
// is printed and level 1 is not.
bool TraceOn(int level) { return UT_TraceLevels[UT_MOD_APP].load(std::memory_order_relaxed) <= level; }
#define REG_TRACE(level, ...)                                  \
  do {                                                         \
    if (TraceOn(level)) UT_Trace(UT_MOD_APP, (level), __VA_ARGS__); \
  } while (0)

std::uint8_t FirstPort() { return static_cast<std::uint8_t>(g_ucFirstPort); }

// The element of that tag with exactly n value bytes (at least n when
// at_least), its value; null otherwise.
const std::uint8_t* Value(const std::uint8_t* body, std::uint16_t len, std::uint8_t tag, int n, bool at_least = false) {
  const std::uint8_t* ie = IPKTS_Find_IE(body, tag, len);
  // Tags from 0x80 up are turned away before a length is read from the element.
  if (!ie || tag >= 0x80) return nullptr;
  const int l = IPKTS_IE_Len(ie);
  if (at_least ? l < n : l != n) return nullptr;
  return IPKTS_IE_Val(ie);
}

// Takes the bytes in wire order; 16 characters just hold four three-digit numbers, three dots and
// the terminator.
void Dotted(const std::uint8_t* net4, char (&out)[16]) {
  std::snprintf(out, sizeof out, "%u.%u.%u.%u", net4[0], net4[1], net4[2], net4[3]);
}

void MacHex(const std::uint8_t* mac, char (&out)[13]) {
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

// An IE_MAC_ADDR naming another board.
bool OtherMac(const std::uint8_t* body, std::uint16_t len) {
  const std::uint8_t* ie = IPKTS_Find_IE(body, IE_MAC_ADDR, len);
  // A message without the element is meant for this board too. One with fewer than 6 bytes counts
  // as another board's.
  if (!ie) return false;
  return IPKTS_IE_Len(ie) < 6 || std::memcmp(IPKTS_IE_Val(ie), g_aucOwnMac, 6) != 0;
}

// The server may change the stored own address only in this mode: local, sending directly, and
// with an address not leased by DHCP.
bool LocalDirectFixed() { return !g_bRemoteMode && g_bDirectSending && !g_bDhcpMode; }

bool AnyPort(bool (*test)(int port), int from) {
  for (int p = from; p < GW_MAX_PORTS; ++p)
    if (test(p)) return true;
  return false;
}
bool Blocked(int p) { return g_oBlkChannel[p].load(std::memory_order_relaxed) != 0; }
bool VoiceUp(int p) { return g_abPortActive[p].load(std::memory_order_relaxed) != 0; }
bool HasConnection(int p) { return g_aiConnId[p] != -1; }

std::uint32_t ServerHostOrder() {
  // The server address is kept in network order, while the probe wants it in host order.
  std::uint32_t ip = 0;
  IPKTS_GetServerAddr(nullptr, nullptr, &ip);
  return ntohl(ip);
}

void StartProbeIfIdle() {
  // A running probe is left alone; its result is picked up later by Register_IPKTS_Timer or
  // LossHandling.
  if (g_reg.ptStunIsEnabled() && g_reg.ptStunGetState() != PT_STUN_STATE_RUNNING)
    g_reg.ptStunStart(0, ServerHostOrder(), IPKTS_SERVER_PORT);
}

void TakeProbeResult(std::uint32_t state) {
  // An idle or running probe changes nothing here, so the last known mapping stays in use.
  if (state == PT_STUN_STATE_DONE) {
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    g_reg.ptStunGetMappedAddr(&ip, &port);
    g_dwNaptSignalIp = ip;
    g_wNaptSignalPort = port;
    // Behind a NAT when the server saw the probe come from another address
    // than the own one and the transport's port. (The transport's
    // peer-natted answer is about the server's side, not ours.)
    g_bFirewallDetect = ip != 0 && (ip != ntohl(g_dwOwnIp) || port != IPKTS_SERVER_PORT) ? 1 : 0;
  } else if (state == PT_STUN_STATE_FAILED) {
    // With the address at 0, Register_IPKTS_Msg leaves out all three NAPT and firewall elements.
    g_dwNaptSignalIp = 0;
    g_wNaptSignalPort = 0;
  }
}

void SetKeyCommitted(const char* key, const char* value) {
  ConfigSetParam(key, value);
  ConfigCommit();
}

// Stores the reason for the next start, and lets the watchdog restart the
// board.
void RestartWithCause(const char* cause) {
  ConfigSetParam("RESETCAUSE", cause);
  ConfigCommit();
  GW_StopMainLoopForGood();
}

// An ordered change of the own address: stored, then the restart.
void RestartWithAddress(const char* cause) {
  // Expects the caller to have set the new address or gateway already; the commit below covers
  // those keys as well. The watchdog is kicked on both sides of the store writes so that their
  // time does not count against it.
  WATCHDOG_KICK(1);
  ConfigSetParam("DIRECTSEND", "YES");
  ConfigSetParam("RESETCAUSE", cause);
  ConfigCommit();
  WATCHDOG_KICK(1);
  GW_StopMainLoopForGood();
}

void StoreOwnIp(const char* text) {
  ConfigSetParam("IF0IPADDRESS", text);
  bootenv_set("ipaddr", text);
}

// An IE_DEV_ROUTER_IP_ADDR other than the own gateway is stored: true then.
bool StoreGatewayIfNew(const std::uint8_t* body, std::uint16_t len) {
  // Both sides of the comparison are in network order. A missing element or one of another length
  // counts as no change.
  const std::uint8_t* gw = Value(body, len, IE_DEV_ROUTER_IP_ADDR, 4);
  if (!gw || std::memcmp(gw, &g_dwOwnGateway, 4) == 0) return false;
  char text[16];
  Dotted(gw, text);
  ConfigSetParam("IF0IPGATEWAY", text);
  bootenv_set("gatewayip", text);
  return true;
}

void StoreServerList(const std::uint8_t* ie) {
  const int len = IPKTS_IE_Len(ie);
  // Bytes left over after the last whole address are ignored: 10 bytes give 2 entries. A list
  // longer than CCM_SERVER_MAX is dropped whole, and a shorter one leaves the entries behind it as
  // they were.
  const int n = len / 4;
  REG_TRACE(1, "[ INIT] IPS_SUB_IE_CCM_SERVER_IP number  = %d(length:%d)\r", n, len);
  if (n > CCM_SERVER_MAX) {
    REG_TRACE(1, "[ ERR ] IPS_SUB_IE_CCM_SERVER_IP is too big(ccm number = %d)\r", n);
    return;
  }
  for (int i = 0; i < n; ++i) {
    Dotted(IPKTS_IE_Val(ie) + 4 * i, g_aszCcmServerIp[i]);
    REG_TRACE(1, "IPS_SUB_IE_CCM_SERVER_IP = %s(CCM #%d)\r", g_aszCcmServerIp[i], i);
  }
}

void StoreMacList(const std::uint8_t* ie) {
  // Same rules as for the address list, with 6 bytes an entry. The order must match that list,
  // because UseServer is given both texts by one index.
  const int n = IPKTS_IE_Len(ie) / 6;
  if (n > CCM_SERVER_MAX) {
    REG_TRACE(1, "[ ERR ] IPS_SUB_IE_CCM_SERVER_MAC_ADDR is too big(ccm number = %d)\r", n);
    return;
  }
  for (int i = 0; i < n; ++i) {
    MacHex(IPKTS_IE_Val(ie) + 6 * i, g_aszCcmServerMac[i]);
    REG_TRACE(1, "IPS_SUB_IE_CCM_SERVER_MAC_ADDR = %s(CCM #%d)\r", g_aszCcmServerMac[i], i);
  }
}

// A sub-IE of IE_SUB_IE with at least n value bytes.
const std::uint8_t* SubIE(const std::uint8_t* body, std::uint16_t len, std::uint8_t sub, int n) {
  // Returns the element and not its value, because the list callers still need its length.
  const std::uint8_t* ie = IPKTS_Find_SubIE(body, IE_SUB_IE, sub, len);
  return ie && IPKTS_IE_Len(ie) >= n ? ie : nullptr;
}

// Makes the address and MAC texts the call server's, in memory and in the
// store.
void UseServer(const char* ip, const char* mac) {
  // The store is written only after the address has been accepted in memory, so the two do not
  // drift apart when it is refused.
  if (!IPKTS_SetServerAddr(ip, mac)) return;
  ConfigSetParam("GUSPIPADDRESS", ip);
  ConfigSetParam("GUSPMACADDRESS", mac);
  ConfigCommit();
}

bool IsServerText(const char* text) {
  char server[100];
  IPKTS_GetServerAddr(server, nullptr, nullptr);
  return std::strcmp(text, server) == 0;
}

void RegisterAgainAfterRestart() {
  g_adwCallId[0].store(IPKTS_CALLID_REG, std::memory_order_relaxed);
  // The last MAC byte spreads boards that got the same order over 200 to 1000 ticks: 0x17 is 23,
  // 23 % 5 is 3, so the wait is 800.
  g_wRegTimer = (g_aucOwnMac[5] % 5) * 200 + 200;
  g_ucResetCause = RESET_CAUSE_RESTART;
  g_ucRegRetry = 0;
  g_bRegistered.store(0, std::memory_order_relaxed);
  g_bSetCadence.store(0, std::memory_order_relaxed);
  std::memset(g_aucAnswerServerMac, 0, sizeof g_aucAnswerServerMac);
  StartProbeIfIdle();
}

// Loss of the keep-alive; counter is the mode's counter.
void LossHandling(bool server_poll) {
  const std::uint8_t first = FirstPort();
  // A blocked port puts off both the new registration and the restart. The count begins again at 1
  // in server-poll mode, so the question comes up again after a full period.
  if (AnyPort(Blocked, first)) {
    g_ucRegRetry = 0;
    g_wGUSPPolling.store(1, std::memory_order_relaxed);
    return;
  }
  if (AnyPort(VoiceUp, first)) {
    if (g_reg.ptStunIsEnabled()) {
      const std::uint16_t counter =
          server_poll ? g_wGUSPPolling.load(std::memory_order_relaxed) : g_wEventPolling.load(std::memory_order_relaxed);
      std::uint32_t state = g_reg.ptStunGetState();
      // The probe is started at the tick where the counter reaches the limit. Later calls find the
      // counter above it and only wait for the result, so one loss does not start a second probe.
      if (counter == KEEPALIVE_LOST_TICKS && state != PT_STUN_STATE_RUNNING) {
        g_reg.ptStunStart(0, ServerHostOrder(), IPKTS_SERVER_PORT);
        state = g_reg.ptStunGetState();
      }
      if (state == PT_STUN_STATE_RUNNING) return;
      TakeProbeResult(state);
    }
    g_bServerMacSent.store(0, std::memory_order_relaxed);
    g_bServerPolled.store(0, std::memory_order_relaxed);
    // Each mode gets its own starting value, so the next loss is counted from the beginning
    // without a change of mode.
    if (server_poll)
      g_wGUSPPolling.store(1, std::memory_order_relaxed);
    else
      g_wEventPolling.store(0, std::memory_order_relaxed);
    g_ucResetCause = RESET_CAUSE_LOST;
    // With voice up, registering again is tried first, to spare the calls a restart. Once the
    // count passes KEEPALIVE_MAX_REREG, or if no port has voice, control falls through to the
    // restart below.
    if (++g_ucRegRetry <= KEEPALIVE_MAX_REREG) {
      Register_IPKTS_Msg(1, RESET_CAUSE_LOST);
      return;
    }
  }
  RestartWithCause("33");
}

}  // namespace

const RegServices kRegRealServices = kReal;
RegServices& REG_Services() { return g_reg; }

void IPKTS_InitDefaults() {
  g_ucGwSlot.store(0, std::memory_order_relaxed);
  g_wGwSlotId.store(0, std::memory_order_relaxed);
  g_dwNaptSignalIp = 0;
  g_wNaptSignalPort = 0;
  g_bFirewallDetect = 0;
  std::memset(g_aszCcmServerIp, 0, sizeof g_aszCcmServerIp);
  std::memset(g_aszCcmServerMac, 0, sizeof g_aszCcmServerMac);
  std::memset(g_szCcmAltIp, 0, sizeof g_szCcmAltIp);
  std::memset(g_szCcmAltMac, 0, sizeof g_szCcmAltMac);
}

void Join_IPKTS_Multicast(std::uint32_t group) {
  // Group 0 stands for the discovery group on the transport's own socket; any other group, in
  // network order, uses g_siMCSocket.
  const int sock = group == 0 ? ptPktMcastSocket() : g_siMCSocket;
  ip_mreq m{};
  m.imr_multiaddr.s_addr = group == 0 ? kDiscoveryGroup : group;
  m.imr_interface.s_addr = g_dwOwnIp;
  // Adding a group that is already joined would fail and announce nothing, so it is left first and
  // then joined anew. Results are ignored, since the leave also fails when there was no
  // membership. The two sleeps block the caller for 30 ms in total, even without a socket.
  if (sock >= 0) setsockopt(sock, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m);
  g_reg.SleepMs(20);
  if (sock >= 0) setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
  g_reg.SleepMs(10);
}

int Register_IPKTS_Msg(std::uint8_t unicast, std::uint8_t reset_cause) {
  // Nothing checks the bounds while elements are added. With every option present the elements
  // before the port list come to 73 bytes, which leaves 23 for that list and its two header bytes;
  // count again before adding an element.
  std::uint8_t b[96];
  int n = 0;
  const auto ie = [&](std::uint8_t tag, std::initializer_list<std::uint8_t> v) {
    b[n++] = tag;
    b[n++] = static_cast<std::uint8_t>(v.size());
    for (std::uint8_t x : v) b[n++] = x;
  };
  const auto ie_raw = [&](std::uint8_t tag, const void* v, int len) {
    b[n++] = tag;
    b[n++] = static_cast<std::uint8_t>(len);
    std::memcpy(b + n, v, static_cast<std::size_t>(len));
    n += len;
  };
  std::uint32_t server_ip = 0;
  char server[100];
  IPKTS_GetServerAddr(server, nullptr, &server_ip);

  ie_raw(IE_MAC_ADDR, g_aucOwnMac, 6);
  ie_raw(IE_IP_ADDR, &g_dwOwnIp, 4);
  ie(IE_DEV_ID, {0x72});
  ie(IE_IPKTS_PORT, {0x15, 0xD4});
  ie(IE_NO_OF_PORT, {static_cast<std::uint8_t>(BoardInfo.uiPortCount)});
  ie(IE_RTP_CODEC_TYPE, {0});
  ie(IE_PACKETIZATION, {1, 20, 2, 20});
  ie(IE_GW_RESET_CAUSE, {reset_cause});
  ie(IE_CPU_TYPE, {8});
  if (!g_bRemoteMode) {
    // Bit 0 says that sending is not direct, bit 1 that DHCP is on: DHCP without direct sending
    // gives 3, a fixed address with direct sending gives 0.
    const std::uint8_t flags = static_cast<std::uint8_t>((g_bDirectSending ? 0 : 1) | (g_bDhcpMode ? 2 : 0));
    ie(IE_IP_MODE, {0, 0, 0, flags});
  } else {
    ie(IE_SUB_DEV_ID, {2});
  }
  // The mapped address is reported only in the modes that do not send directly on the local
  // network, and only once a probe has found one.
  if (g_reg.ptStunIsEnabled() && g_dwNaptSignalIp != 0 && (g_bRemoteMode || !g_bDirectSending)) {
    const std::uint32_t ip = g_dwNaptSignalIp;
    ie(IE_NAPT_SIGNAL_IP, {static_cast<std::uint8_t>(ip >> 24), static_cast<std::uint8_t>(ip >> 16),
                           static_cast<std::uint8_t>(ip >> 8), static_cast<std::uint8_t>(ip)});
    ie(IE_NAPT_SIGNAL_PORT, {static_cast<std::uint8_t>(g_wNaptSignalPort >> 8),
                             static_cast<std::uint8_t>(g_wNaptSignalPort)});
    ie(IE_FIREWALL_DETECT, {static_cast<std::uint8_t>(g_bFirewallDetect ? 1 : 0)});
  }
  ie(IE_IPSEC_PARA, {0x19});
  ie_raw(IE_GUSP_IP_ADDR, &server_ip, 4);
  ie_raw(IE_DEV_ROUTER_IP_ADDR, &g_dwOwnGateway, 4);
  // The mask only decides whether the list is sent. The bytes themselves tell which ports have
  // voice at this moment, one for each port from the first on.
  if (g_aucSoftRestartChan.load(std::memory_order_relaxed) != 0) {
    b[n++] = IE_VORL_SOFT_RESTART;
    b[n++] = static_cast<std::uint8_t>(GW_MAX_PORTS - FirstPort());
    for (int p = FirstPort(); p < GW_MAX_PORTS; ++p) b[n++] = VoiceUp(p) ? 1 : 0;
  }
  Join_IPKTS_Multicast(0);
  return Send_IPKTS_Msg(FirstPort(), IPKTS_CALLID_REG, IPKTS_REGISTER, static_cast<std::uint16_t>(n), b,
                        unicast ? server : nullptr);
}

int Register_IPKTS_Timer() {
  const bool probe = g_reg.ptStunIsEnabled() != 0;
  // Starts the probe 20 ticks early so that its result can be ready when the countdown ends.
  if (g_wRegTimer == 20 && probe) g_reg.ptStunStart(0, ServerHostOrder(), IPKTS_SERVER_PORT);
  if (--g_wRegTimer > 0) return 0;
  g_wGwSlotId.store(0, std::memory_order_relaxed);
  g_ucGwSlot.store(0, std::memory_order_relaxed);
  g_bRegUnicast = 1;
  // A short value for the early returns below: while the probe is idle or running, this is tried
  // again every 5 ticks. The paths that send replace it.
  g_wRegTimer = 5;
  if (probe) {
    const std::uint32_t state = g_reg.ptStunGetState();
    if (state == PT_STUN_STATE_IDLE) {
      g_reg.ptStunStart(0, ServerHostOrder(), IPKTS_SERVER_PORT);
      return 0;
    }
    if (state == PT_STUN_STATE_RUNNING) return 0;
    TakeProbeResult(state);
    // The registration still goes out now, without a mapping; the new probe serves the next one.
    if (state == PT_STUN_STATE_FAILED) g_reg.ptStunStart(0, ServerHostOrder(), IPKTS_SERVER_PORT);
  }
  if (g_bRemoteMode || !g_bDirectSending) {
    g_wRegTimer = 1000;
  } else {
    // Attempts go round in threes: the first is unicast and waits 14000 ticks, the second and
    // third go to the group and wait 16000 and 18000, then the count returns to 0. The cap at 3
    // also holds when LossHandling has left a higher count.
    const std::uint32_t n = ++g_ucRegRetry;
    g_wRegTimer = static_cast<std::int32_t>(12000 + 2000 * (n < 3 ? n : 3));
    if (n >= 2) {
      g_bRegUnicast = 0;
      if (n >= 3) g_ucRegRetry = 0;
      // No lease by the second attempt: registering without an address is pointless, so the board
      // restarts to ask for one again.
      if (g_bDhcpMode && g_dwOwnIp == 0) {
        REG_TRACE(6, "DHCP >>> Restart!!!\r\n");
        GW_StopMainLoopForGood();
        return 0;
      }
    }
  }
  g_bServerPolled.store(0, std::memory_order_relaxed);
  g_bServerMacSent.store(0, std::memory_order_relaxed);
  Register_IPKTS_Msg(g_bRegUnicast, g_ucResetCause);
  // Opens the way for the answer: while this is 0, RegisterAck_IPKTS_Msg does not compare the
  // server address in it.
  g_bRegistered.store(0, std::memory_order_relaxed);
  g_bSetCadence.store(0, std::memory_order_relaxed);
  return 0;
}

int RegisterAck_IPKTS_Msg(std::uint8_t port, std::uint8_t slot, const std::uint8_t* body, std::uint16_t length) {
  if (OtherMac(body, length)) return 0;
  std::uint16_t slot_id = 0;
  // Copied as it arrived, without a change of byte order; stays 0 if the element is missing.
  if (const std::uint8_t* v = Value(body, length, IE_GW_SLOTID, 2)) std::memcpy(&slot_id, v, 2);
  if (const std::uint8_t* ie = SubIE(body, length, IPS_SUB_IE_CCM_SERVER_IP, 0)) StoreServerList(ie);
  if (const std::uint8_t* ie = SubIE(body, length, IPS_SUB_IE_ALT_SERVER_IP, 4))
    Dotted(IPKTS_IE_Val(ie), g_szCcmAltIp);
  g_ucResetCause = RESET_CAUSE_ANSWERED;

  // An answer that comes while already registered must name the current server, the alternative
  // one or one from the list. Otherwise it is dropped before it can change the slot or the timer.
  if (g_bRegistered.load(std::memory_order_relaxed)) {
    const std::uint8_t* v = Value(body, length, IE_GUSP_IP_ADDR, 4);
    if (!v) return 0;
    char from[16];
    Dotted(v, from);
    bool known = IsServerText(from) || (g_szCcmAltIp[0] && std::strcmp(from, g_szCcmAltIp) == 0);
    for (int i = 0; !known && i < CCM_SERVER_MAX; ++i) {
      if (g_aszCcmServerIp[i][0] && std::strcmp(from, g_aszCcmServerIp[i]) == 0) {
        REG_TRACE(1, "IPS_IE_GUSP_IP_ADDR = %s(region:%d)\r", from, i);
        known = true;
      }
    }
    if (!known) return 0;
  }
  g_wGwSlotId.store(slot_id, std::memory_order_relaxed);
  // Added to what is left and not set, so every accepted answer pushes the next registration
  // further out.
  g_wRegTimer += REG_ANSWER_EXTENSION;
  g_bRegistered.store(1, std::memory_order_relaxed);
  g_ucGwSlot.store(slot, std::memory_order_relaxed);
  return Parse_CallID_Set(port, body, length);
}

int KeepAliveRecv_IPKTS_Msg(std::uint8_t port, const std::uint8_t* body, std::uint16_t length) {
  g_bServerPolled.store(1, std::memory_order_relaxed);
  g_dwNoPollCount.store(0, std::memory_order_relaxed);
  // A body starting with 0xAA clears the board's own poll counter and gets no reply. Anything
  // else, an empty body included, is a poll by the server: it is answered, and the counter set to
  // 1 makes ProcessHXLV stop sending polls of its own.
  if (length >= 1 && body[0] == 0xAA) {
    g_wEventPolling.store(0, std::memory_order_relaxed);
    return 0;
  }
  const int r = KeepAliveReply_IPKTS_Msg(port);
  g_wGUSPPolling.store(1, std::memory_order_relaxed);
  return r;
}

int KeepAliveReply_IPKTS_Msg(std::uint8_t port) {
  char server[100];
  IPKTS_GetServerAddr(server, nullptr, nullptr);
  // A port out of range falls back to the first one, which also keeps the index into g_adwCallId
  // valid.
  const std::uint8_t p = port < GW_MAX_PORTS ? port : FirstPort();
  return Send_IPKTS_Msg(p, g_adwCallId[p].load(std::memory_order_relaxed), IPKTS_KEEPALIVE, 0, nullptr, server);
}

int KeepAlive_IPKTS_Msg() {
  static constexpr std::uint8_t kBody[] = {0xAA, 0x01, 0x01};
  char server[100];
  IPKTS_GetServerAddr(server, nullptr, nullptr);
  return Send_IPKTS_Msg(FirstPort(), g_adwCallId[FirstPort()].load(std::memory_order_relaxed), IPKTS_KEEPALIVE,
                        sizeof kBody, kBody, server);
}

int KeepAliveAA_IPKTS_Msg() {
  static constexpr std::uint8_t kBody[] = {0xAA};
  char server[100];
  IPKTS_GetServerAddr(server, nullptr, nullptr);
  return Send_IPKTS_Msg(FirstPort(), g_adwCallId[FirstPort()].load(std::memory_order_relaxed), IPKTS_KEEPALIVE,
                        sizeof kBody, kBody, server);
}

void ClearPollCounters() {
  g_dwNoPollCount.store(0, std::memory_order_relaxed);
  g_dwKeepAliveCount.store(0, std::memory_order_relaxed);
}

int ProcessHXLV() {
  // Both counters stand still during a download, so a busy board is not taken for a lost link.
  if (g_bDownloading.load(std::memory_order_relaxed)) return 0;
  const std::uint16_t server = g_wGUSPPolling.load(std::memory_order_relaxed);
  if (server != 0) {
    const std::uint16_t n = static_cast<std::uint16_t>(server + 1);
    g_wGUSPPolling.store(n, std::memory_order_relaxed);
    // At or above the limit, so LossHandling is called again on each tick while it waits for a
    // probe.
    if (n >= KEEPALIVE_LOST_TICKS) {
      REG_TRACE(1, "ProcessHXLV : g_wGUSPPolling=%d\r\n", n);
      LossHandling(true);
    }
    return 0;
  }
  if (!g_bSetCadence.load(std::memory_order_relaxed)) return 0;
  const std::uint16_t n = static_cast<std::uint16_t>(g_wEventPolling.load(std::memory_order_relaxed) + 1);
  g_wEventPolling.store(n, std::memory_order_relaxed);
  // Polls go out, and the loss is judged, only at multiples of KEEPALIVE_POLL_TICKS.
  if (n % KEEPALIVE_POLL_TICKS != 0) return 0;
  if (n < KEEPALIVE_LOST_TICKS) {
    KeepAlive_IPKTS_Msg();
  } else {
    REG_TRACE(1, "ProcessHXLV  : g_wEventPolling=%d\r\n", n);
    LossHandling(false);
  }
  return 0;
}

int ServerInfo_IPKTS_Msg(std::uint8_t port, const std::uint8_t* body, std::uint16_t length) {
  if (OtherMac(body, length)) return 0;
  const std::uint8_t* ident = Value(body, length, IE_IDENTIFICATION, 1);
  // Identification 2 means the sender is recognised by its IP address; in all other cases its MAC
  // must match the stored one. Nothing below this branch runs for a sender that fails its test.
  if (ident && ident[0] == 2) {
    const std::uint8_t* v = Value(body, length, IE_GUSP_IP_ADDR, 4);
    if (!v) return 0;
    char announced[16];
    Dotted(v, announced);
    if (const std::uint8_t* ie = SubIE(body, length, IPS_SUB_IE_CCM_SERVER_IP, 4)) {
      char first[16];
      Dotted(IPKTS_IE_Val(ie), first);
      REG_TRACE(1, "====> IPS_SUB_IE_CCM_SERVER_IP = %s \r\n", first);
      StoreServerList(ie);
    }
    if (const std::uint8_t* ie = SubIE(body, length, IPS_SUB_IE_ALT_SERVER_IP, 4))
      Dotted(IPKTS_IE_Val(ie), g_szCcmAltIp);
    if (const std::uint8_t* ie = SubIE(body, length, IPS_SUB_IE_CCM_SERVER_MAC_ADDR, 6)) StoreMacList(ie);
    if (const std::uint8_t* ie = SubIE(body, length, IPS_SUB_IE_ALT_SERVER_MAC, 6))
      MacHex(IPKTS_IE_Val(ie), g_szCcmAltMac);
    if (const std::uint8_t* ie = SubIE(body, length, IPS_SUB_IE_RESET_REASON, 1)) {
      const std::uint8_t reason = IPKTS_IE_Val(ie)[0];
      // Reason 1 moves to the listed server whose address was announced, with the MAC at the same
      // index; reason 2 moves to the alternative server. This comes before the test below, which
      // then compares with the new server.
      if (reason == 1) {
        for (int i = 0; i < CCM_SERVER_MAX; ++i) {
          if (g_aszCcmServerIp[i][0] && std::strcmp(announced, g_aszCcmServerIp[i]) == 0) {
            UseServer(g_aszCcmServerIp[i], g_aszCcmServerMac[i]);
            REG_TRACE(1, "IPS_SUB_IE_RESET_REASON from %s = %s(region:%d)\r", "CCM", announced, i);
            break;
          }
        }
      } else if (reason == 2 && g_szCcmAltIp[0]) {
        UseServer(g_szCcmAltIp, g_szCcmAltMac);
      }
    }
    if (!IsServerText(announced) && std::strcmp(announced, g_szCcmAltIp) != 0) return 0;
  } else {
    const std::uint8_t* mac = Value(body, length, IE_GUSP_MAC_ADDR, 6);
    if (!mac) return 0;
    char text[13];
    MacHex(mac, text);
    char stored[100];
    IPKTS_GetServerMacText(stored);
    // Case is ignored because MacHex writes small letters and the stored text may have capitals.
    if (strcasecmp(text, stored) != 0) return 0;
  }

  // Cleared first, so that a notice without the element keeps no port.
  g_aucSoftRestartChan.store(0, std::memory_order_relaxed);
  if (const std::uint8_t* ie = IPKTS_Find_IE(body, IE_VORL_SOFT_RESTART, length)) {
    // Back to the board's own polling until the server polls again.
    g_wGUSPPolling.store(0, std::memory_order_relaxed);
    std::uint8_t keep = 0;
    for (int i = 0; i < IPKTS_IE_Len(ie); ++i) {
      const int p = FirstPort() + i;
      if (p >= GW_MAX_PORTS) break;
      // Entry i is for port first + i, and 0 releases that port's call. With first port 0, the
      // bytes 0, 1, 1 reset port 0 if it has a connection and leave the mask at 0x06.
      if (IPKTS_IE_Val(ie)[i] == 0) {
        if (HasConnection(p)) {
          PSTN_ResetLine(static_cast<std::uint8_t>(p));
          pxHandset[p].oLineState = IDLE_STATE;
          SetSicofiLineMode(static_cast<std::uint8_t>(p), 1);
        }
      } else {
        keep = static_cast<std::uint8_t>(keep | 1u << p);
      }
    }
    g_aucSoftRestartChan.store(keep, std::memory_order_relaxed);
    REG_TRACE(1, "IPS_IE_VORL_SOFT_RESTART : g_aucSoftRestartChan[0]=%02x\r\n", keep);
  }

  ServerAddr_IPKTS_Msg(port, body, length);

  if (LocalDirectFixed()) {
    bool changed = false;
    const std::uint8_t* ip = Value(body, length, IE_IP_ADDR, 4);
    static constexpr std::uint8_t kZero[4] = {};
    // An address of all zeros is taken as no address given.
    if (ip && std::memcmp(ip, &g_dwOwnIp, 4) != 0 && std::memcmp(ip, kZero, 4) != 0) {
      char text[16];
      Dotted(ip, text);
      StoreOwnIp(text);
      changed = true;
    }
    // Address and gateway are both stored before the one restart, so a notice changing both does
    // not need two.
    if (StoreGatewayIfNew(body, length)) changed = true;
    if (changed) {
      RestartWithAddress("11");
      return 0;
    }
  }

  // Connections exist but none was named to be kept: the restart clears them all. Otherwise it is
  // enough to register again.
  if (g_aucSoftRestartChan.load(std::memory_order_relaxed) == 0 && g_bSetCadence.load(std::memory_order_relaxed) &&
      AnyPort(HasConnection, 0)) {
    RestartWithCause("11");
    return 0;
  }

  g_ucResetCause = RESET_CAUSE_NOTICE;
  g_ucRegRetry = 0;
  // The next timer call registers. Since this jumps past the early start at 20 ticks, the probe is
  // started here, and the timer waits for it in steps of 5.
  g_wRegTimer = 1;
  g_bRegistered.store(0, std::memory_order_relaxed);
  g_bSetCadence.store(0, std::memory_order_relaxed);
  std::memset(g_aucAnswerServerMac, 0, sizeof g_aucAnswerServerMac);
  StartProbeIfIdle();
  return 0;
}

int GUSP_Restart(std::uint8_t port, const std::uint8_t* body, std::uint16_t length) {
  // Limits the order to boards whose last MAC byte is in the range, both ends included: for 0x00
  // to 0x3F a board ending in 0x40 ignores it. Without the element every board goes on.
  if (const std::uint8_t* range = Value(body, length, IE_EVEN_RESTART, 2)) {
    const std::uint8_t last = g_aucOwnMac[5];
    if (last < range[0] || last > range[1]) return 0;
  }
  const std::uint8_t* ident = Value(body, length, IE_IDENTIFICATION, 1);
  if (ident && ident[0] == 2) {
    const std::uint8_t* v = Value(body, length, IE_GUSP_IP_ADDR, 4);
    if (!v) return 0;
    std::uint32_t server_ip = 0;
    IPKTS_GetServerAddr(nullptr, nullptr, &server_ip);
    // The address is compared only if a server is already known.
    if (server_ip != 0 && std::memcmp(v, &server_ip, 4) != 0) return 0;
    ServerAddr_IPKTS_Msg(port, body, length);
    if (LocalDirectFixed()) {
      bool changed = false;
      const std::uint8_t* def = Value(body, length, IE_CHANGE_IP_TO_DEFAULT, 1);
      if (def && def[0] == 1) {
        StoreOwnIp(kDefaultOwnIp);
        changed = true;
      }
      if (StoreGatewayIfNew(body, length)) changed = true;
      if (changed) {
        RestartWithAddress("22");
        return 0;
      }
    }
    RegisterAgainAfterRestart();
    REG_TRACE(1, "GUSP_Restart[1e] >>> IP\r\n");
    return 0;
  }

  const std::uint8_t* mac = Value(body, length, IE_GUSP_MAC_ADDR, 6);
  if (!mac) return 0;
  char stored[100];
  IPKTS_GetServerMacText(stored);
  char text[13];
  MacHex(mac, text);
  if (stored[0] != '\0' && strcasecmp(text, stored) != 0) return 0;
  // Stands before the count is looked at, so an order to return to the default address works
  // without one.
  if (LocalDirectFixed()) {
    const std::uint8_t* def = Value(body, length, IE_CHANGE_IP_TO_DEFAULT, 1);
    if (def && def[0] == 1) {
      StoreOwnIp(kDefaultOwnIp);
      RestartWithAddress("22");
      return 0;
    }
  }
  // Tells repeats of one multicast order apart from a new order. The two bytes become four hex
  // digits, 0x01 0x2C giving 012c.
  const std::uint8_t* cnt = Value(body, length, IE_MULTICAST_RESET_CNT, 2);
  if (!cnt) return 0;
  char count[8];
  std::snprintf(count, sizeof count, "%02x%02x", cnt[0], cnt[1]);
  char last[100];
  if (ConfigGetParam("RESETCOUNT", last, sizeof last) != 0) return 0;
  // A known count is ignored only while the cadence is set; before that the same order is carried
  // out again.
  if (g_bSetCadence.load(std::memory_order_relaxed) && std::strcmp(count, last) == 0) return 0;
  ServerAddr_IPKTS_Msg(port, body, length);
  // Stored before registering again, so that further copies of this order are recognised, even
  // after a restart.
  SetKeyCommitted("RESETCOUNT", count);
  RegisterAgainAfterRestart();
  REG_TRACE(1, "GUSP_Restart[1e] >>> MAC\r\n");
  return 0;
}
