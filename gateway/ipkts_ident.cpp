#include "gateway/ipkts_ident.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "gateway/gw_handlers.h"
#include "gateway/ipkts.h"
#include "gateway/ipkts_reg.h"
#include "mgmt/mgmt_services.h"
#include "platform/board_info.h"
#include "platform/bootenv.h"
#include "platform/config_store.h"
#include "platform/gw_trace.h"
#include "platform/netif.h"
#include "platform/runtime_params.h"
#include "platform/watchdog.h"
#include "trunk/pstn_services.h"

std::uint32_t g_dw1stPrivateIpAddr = 0;
std::uint32_t g_dw1stPrivateNetMask = 0;
std::uint32_t g_dw2ndPrivateIpAddr = 0;
std::uint32_t g_dw2ndPrivateNetMask = 0;
std::atomic<std::uint8_t> g_bT38Enabled{0};

namespace {

int StartRomdDownThread() {
  pthread_t t;
  if (pthread_create(&t, nullptr, _RomdDownFromGusp, nullptr) != 0) return -1;
  pthread_detach(t);
  return 0;
}

constexpr IdentServices kReal{add_if_route,     staticroutes,   checkroutes,        SelectSicofiCoeffByNation,
                              Status_IPKTS_Msg, FtpClientStart, StartRomdDownThread};
IdentServices g_ident = kReal;

constexpr int kEth0 = 0;
constexpr std::uint32_t kHostMask = 0xFFFFFFFF;

// One element of an order's body. These messages carry no stand-alone
// tags, so every element is tag, length and value.
struct Element {
  std::uint8_t tag;
  std::uint8_t len;
  const std::uint8_t* val;
};

// Calls fn for each element in order; an element whose value runs past the
// body ends the walk.
template <typename Fn>
void ForEachElement(const std::uint8_t* body, std::uint16_t length, Fn fn) {
  if (!body) return;
  for (int off = 0; off + 2 <= length;) {
    const std::uint8_t len = body[off + 1];
    if (off + 2 + len > length) return;
    fn(Element{body[off], len, body + off + 2});
    off += 2 + len;
  }
}

// An address or mask element: its first 4 bytes, network order; false for
// a shorter one, which names no address.
bool Addr(const Element& e, std::uint32_t* out) {
  if (e.len < 4) return false;
  std::memcpy(out, e.val, 4);
  return true;
}

void DottedText(std::uint32_t net, char (&out)[16]) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(&net);
  std::snprintf(out, sizeof out, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

void MacText12(const std::uint8_t* mac, char (&out)[13]) {
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

bool LocalDirectFixed() { return !g_bRemoteMode && g_bDirectSending && !g_bDhcpMode; }

// A new call-server MAC (12 hex digits) in memory and in the store; true
// when it differed from the stored one.
bool TakeServerMac(const std::uint8_t* mac) {
  char text[13];
  MacText12(mac, text);
  char stored[100];
  IPKTS_GetServerMacText(stored);
  if (strcasecmp(text, stored) == 0) return false;
  IPKTS_SetServerMac(text);
  ConfigSetParam("GUSPMACADDRESS", text);
  return true;
}

// The call server's address: text, key and value; the host route to it
// where the gateway sends directly.
void TakeServerIp(std::uint32_t ip, bool always, bool trace) {
  char text[16];
  DottedText(ip, text);
  std::uint32_t now = 0;
  IPKTS_GetServerAddr(nullptr, nullptr, &now);
  if (always || ip != now) {
    char mac[100];
    IPKTS_GetServerMacText(mac);
    IPKTS_SetServerAddr(text, mac);
    ConfigSetParam("GUSPIPADDRESS", text);
    if (trace) GW_TRACE(GW_LOG_INFO, "GUSPIPADDRESS : %s\r\n", text);
  }
  if (LocalDirectFixed() && ip != 0) g_ident.add_if_route(kEth0, ntohl(ip), kHostMask);
}

void TakeServerNetmask(std::uint32_t mask) {
  g_dwServerNetmask = mask;
  char text[16];
  DottedText(mask, text);
  ConfigSetParam("GUSPIPNETMASK", text);
}

// A network the call server reaches through the gateway's LAN: the route
// to it, unless the own network is that one or the route is there.
void RoutePrivateNet(std::uint32_t addr, std::uint32_t mask, const char* name) {
  if ((g_dwOwnIp & g_dwOwnNetmask) == (addr & mask)) return;
  const std::uint32_t net = ntohl(addr & mask);
  const std::uint32_t m = ntohl(mask);
  if (g_ident.checkroutes(net, m, 0)) {
    GW_TRACE(GW_LOG_INFO, "checkroutes() >>> %s was already set ++++++++++++++ <<<\r\n", name);
  } else {
    g_ident.staticroutes(1, net, m, 0, 0);
    GW_TRACE(GW_LOG_INFO, "staticroutes() >>> %s +++++++++++++++++++++++++++++ <<<\r\n", name);
  }
}

// A registration answer from a call server other than the one known (its
// MAC and address both new, and not the one announced last).
bool AnnouncesNewServer(const std::uint8_t* body, std::uint16_t length) {
  const std::uint8_t* mac_ie = IPKTS_Find_IE(body, IE_GUSP_MAC_ADDR, length);
  const std::uint8_t* ip_ie = IPKTS_Find_IE(body, IE_GUSP_IP_ADDR, length);
  if (!mac_ie || !ip_ie || IPKTS_IE_Len(mac_ie) < 6 || IPKTS_IE_Len(ip_ie) < 4) return false;
  std::uint8_t stored_mac[6];
  std::uint32_t stored_ip = 0;
  IPKTS_GetServerAddr(nullptr, stored_mac, &stored_ip);
  const std::uint8_t* mac = IPKTS_IE_Val(mac_ie);
  return std::memcmp(mac, stored_mac, 6) != 0 && std::memcmp(IPKTS_IE_Val(ip_ie), &stored_ip, 4) != 0 &&
         std::memcmp(mac, g_aucAnswerServerMac, 6) != 0;
}

// The restart with the new identity: the watchdog, no longer refreshed,
// restarts the board on what was committed.
void RestartOnNewIdentity() {
  ConfigCommit();
  GW_StopMainLoopForGood();
}

bool IsFileNameText(const std::uint8_t* v, int n) {
  for (int i = 0; i < n; ++i)
    if (v[i] < 0x20 || v[i] >= 0x7F) return false;
  return true;
}

}  // namespace

const IdentServices kIdentRealServices = kReal;
IdentServices& IDENT_Services() { return g_ident; }

int Parse_CallID_Set(std::uint8_t, const std::uint8_t* body, std::uint16_t length) {
  if (AnnouncesNewServer(body, length)) {
    std::memcpy(g_aucAnswerServerMac, IPKTS_IE_Val(IPKTS_Find_IE(body, IE_GUSP_MAC_ADDR, length)), 6);
    g_bSetCadence.store(0, std::memory_order_relaxed);
    g_bRegistered.store(0, std::memory_order_relaxed);
    g_wRegTimer = NEW_SERVER_REG_TICKS;
    return 0;
  }

  const bool fixed = LocalDirectFixed();
  const int first = static_cast<int>(g_ucFirstPort);
  bool changed = false;
  ForEachElement(body, length, [&](const Element& e) {
    std::uint32_t a = 0;
    char text[16];
    switch (e.tag) {
      case IE_IP_ADDR:
        if (fixed && Addr(e, &a) && a != g_dwOwnIp && a != 0) {
          DottedText(a, text);
          ConfigSetParam("IF0IPADDRESS", text);
          bootenv_set("ipaddr", text);
          GW_TRACE(GW_LOG_INFO, "IF0IPADDRESS : %s\r\n", text);
          g_dwOwnIp = a;
          changed = true;
        }
        break;
      case IE_CALL_ID:
        GW_TRACE(GW_LOG_INFO, "IPS_IE_CALL_ID Len= %d \r\n", e.len);
        // 5 bytes a port from the first port up: one unused, the 4 id bytes.
        for (int i = 0; 5 * i + 5 <= e.len && first + i < GW_MAX_PORTS; ++i) {
          std::uint32_t id = 0;
          std::memcpy(&id, e.val + 5 * i + 1, 4);
          g_adwCallId[first + i].store(id, std::memory_order_relaxed);
          GW_TRACE(GW_LOG_INFO, "IPS_IE_CALL_ID[%d]= %08x \r\n", first + i, id);
        }
        break;
      case IE_PRIVATE_NET_MASK:
        Addr(e, &g_dw1stPrivateNetMask);
        break;
      case IE_PRIVATE_NET_ADDR:
        Addr(e, &g_dw1stPrivateIpAddr);
        break;
      case IE_SUB_IP_ADDR:
        Addr(e, &g_dw2ndPrivateIpAddr);
        break;
      case IE_SUB_IP_NETMASK:
        Addr(e, &g_dw2ndPrivateNetMask);
        break;
      case IE_NATION_CODE:
        if (e.len < 2) break;
        NationCode = static_cast<std::uint16_t>(e.val[0] << 8 | e.val[1]);
        GW_TRACE(GW_LOG_INFO, "NATION_CODE >>> %04x, K[%04x] \r\n", NationCode, 0x82FF);
        // A port that keeps its call through a soft restart keeps its codec.
        if (g_aucSoftRestartChan.load(std::memory_order_relaxed) == 0) g_ident.SelectSicofiCoeffByNation();
        break;
      case IE_GUSP_MAC_ADDR:
        if (e.len >= 6 && TakeServerMac(e.val)) ConfigSetParam("RESETCOUNT", "0000");
        break;
      case IE_GUSP_IP_ADDR:
        if (Addr(e, &a)) TakeServerIp(a, true, true);
        break;
      case IE_GUSP_NET_MASK:
        if (Addr(e, &a)) TakeServerNetmask(a);
        break;
      case IE_MULTICAST_RESET_CNT:
        if (e.len >= 2) {
          char count[8];
          std::snprintf(count, sizeof count, "%02x%02x", e.val[0], e.val[1]);
          ConfigSetParam("RESETCOUNT", count);
        }
        break;
      case IE_DEV_ROUTER_IP_ADDR:
        if (fixed && Addr(e, &a) && a != g_dwOwnGateway) {
          DottedText(a, text);
          ConfigSetParam("IF0IPGATEWAY", text);
          bootenv_set("gatewayip", text);
          GW_TRACE(GW_LOG_INFO, "IF0IPGATEWAY : %s\r\n", text);
          g_dwOwnGateway = a;
          changed = true;
        }
        break;
      case IE_SUB_IE:
        ForEachElement(e.val, e.len, [](const Element& s) {
          if (s.tag != IPS_SUB_IE_T38 || s.len < 1) return;
          g_bT38Enabled.store(s.val[0] != 0 ? 1 : 0, std::memory_order_relaxed);
          GW_TRACE(GW_LOG_INFO, s.val[0] ? "Board Attribute : T38 Enable\r\n" : "Board Attribute : T38 Disable\r\n");
        });
        break;
      default:
        break;
    }
  });

  if (fixed) {
    // The first private network's mask when the own address lies in it,
    // else the call server's; a mask of 0 counts as none given, and with
    // neither the netmask stays.
    std::uint32_t mask = 0;
    if (g_dw1stPrivateNetMask != 0 &&
        (g_dwOwnIp & g_dw1stPrivateNetMask) == (g_dw1stPrivateIpAddr & g_dw1stPrivateNetMask))
      mask = g_dw1stPrivateNetMask;
    else
      mask = g_dwServerNetmask;
    if (mask != 0 && mask != g_dwOwnNetmask) {
      char text[16];
      DottedText(mask, text);
      ConfigSetParam("IF0IPNETMASK", text);
      bootenv_set("netmask", text);
      GW_TRACE(GW_LOG_INFO, "IF0IPNETMASK : %s\r\n", text);
      g_dwOwnNetmask = mask;
      changed = true;
    }
  }
  WATCHDOG_KICK(1);
  if (changed) {
    GW_TRACE(GW_LOG_INFO, "Parse_CallID_Set >>> Reset !!!\r\n");
    RestartOnNewIdentity();
    return 0;
  }
  if (IPKTS_Find_IE(body, IE_LINKEDSTN_START, length)) g_bLinkedStn.store(1, std::memory_order_relaxed);
  // A network never given (address and mask 0) gets no route: its route
  // would be a second, on-link default route.
  if (g_dw1stPrivateIpAddr != 0 && g_dw1stPrivateNetMask != 0)
    RoutePrivateNet(g_dw1stPrivateIpAddr, g_dw1stPrivateNetMask, "g_dw1stPrivateIpAddr");
  if (g_dw2ndPrivateIpAddr != 0 && g_dw2ndPrivateNetMask != 0)
    RoutePrivateNet(g_dw2ndPrivateIpAddr, g_dw2ndPrivateNetMask, "g_dw2ndPrivateIpAddr");
  ConfigCommit();
  g_ident.Status_IPKTS_Msg();
  return 0;
}

int SetMac_IPKTS_Msg(const std::uint8_t* body, std::uint16_t length) {
  const std::uint8_t* ie = IPKTS_Find_IE(body, IE_MAC_ADDR, length);
  if (!ie || IPKTS_IE_Len(ie) != 6) return 0;
  const std::uint8_t* mac = IPKTS_IE_Val(ie);
  static constexpr std::uint8_t kZeros[6] = {};
  static constexpr std::uint8_t kOnes[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // A group address (bit 0 of the first byte) is no board's address.
  if (std::memcmp(mac, kZeros, 6) == 0 || std::memcmp(mac, kOnes, 6) == 0 || (mac[0] & 1)) return 0;
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  WATCHDOG_KICK(1);
  SetLocalMacAddr(mac);
  ConfigSetParam("IF0MAC", text);
  WATCHDOG_KICK(1);
  ConfigCommit();
  WATCHDOG_KICK(1);
  GW_StopMainLoopForGood();
  return 0;
}

int ServerMac_IPKTS_Msg(std::uint8_t, const std::uint8_t* body, std::uint16_t length) {
  const std::uint8_t* ie = IPKTS_Find_IE(body, IE_MAC_ADDR, length);
  if (!ie || IPKTS_IE_Len(ie) < 6) return 0;
  if (TakeServerMac(IPKTS_IE_Val(ie))) ConfigCommit();
  return 0;
}

int ServerAddr_IPKTS_Msg(std::uint8_t, const std::uint8_t* body, std::uint16_t length) {
  ForEachElement(body, length, [](const Element& e) {
    std::uint32_t a = 0;
    if (e.tag == IE_GUSP_MAC_ADDR && e.len >= 6) TakeServerMac(e.val);
    else if (e.tag == IE_GUSP_IP_ADDR && Addr(e, &a)) TakeServerIp(a, false, false);
    else if (e.tag == IE_GUSP_NET_MASK && Addr(e, &a)) TakeServerNetmask(a);
  });
  return 0;
}

int Upgrade_IPKTS_Msg(const std::uint8_t* body, std::uint16_t length) {
  // The order's own small codes.
  enum : std::uint8_t { kServer = 1, kFileName = 2, kMode = 3, kMethod = 4 };
  const Element* server = nullptr;
  const Element* name = nullptr;
  const Element* mode = nullptr;
  const Element* method = nullptr;
  Element seen[4];
  ForEachElement(body, length, [&](const Element& e) {
    if (e.tag < kServer || e.tag > kMethod) return;
    const Element*& slot = e.tag == kServer ? server : e.tag == kFileName ? name : e.tag == kMode ? mode : method;
    if (slot) return;  // the first of each counts
    seen[e.tag - 1] = e;
    slot = &seen[e.tag - 1];
  });
  // The store keeps no longer name, and a download would fetch the old one:
  // such an order is refused before any key changes, as is a name that is
  // no plain text or a server that is no address.
  if ((name && (name->len > UPGRADE_NAME_MAX || !IsFileNameText(name->val, name->len))) ||
      (server && server->len != 4)) {
    GW_TRACE(GW_LOG_INFO, "Upgrade_IPKTS_Msg >>> refused: file name of %d bytes, server of %d bytes\r\n",
             name ? name->len : 0, server ? server->len : 0);
    return 0;
  }
  char text[128] = "";
  if (server) {
    std::uint32_t a = 0;
    std::memcpy(&a, server->val, 4);
    char dotted[16];
    DottedText(a, dotted);
    std::snprintf(text, sizeof text, "%s", dotted);
  }
  ConfigSetParam("UPGR_SERV", server ? text : "");
  text[0] = '\0';
  if (name) std::snprintf(text, sizeof text, "%.*s", static_cast<int>(name->len), reinterpret_cast<const char*>(name->val));
  ConfigSetParam("UPGR_FILENAME", text);
  const int how = method && method->len >= 1 ? method->val[0] : -1;
  if (how >= 0) ConfigSetParam("UPGR_METHOD", how == 1 ? "TFTP" : "FTP");
  const bool mode_on = mode && mode->len >= 1 && mode->val[0] == 1;
  if (how == 1) ConfigSetParam("UPGR_MODE", mode_on ? "FIXED" : "");
  else if (how == 2) ConfigSetParam("UPGR_MODE", mode_on ? "PASV" : "");

  ConfigSetParam("UPGRADE", "YES");
  ConfigSetParam("RESETCOUNT", "0000");
  WATCHDOG_KICK(1);
  ConfigCommit();
  WATCHDOG_KICK(1);
  // Own polls from here; the download may take longer than the watchdog
  // allows.
  g_wGUSPPolling.store(0, std::memory_order_relaxed);
  WATCHDOG_DISABLE();
  if (how == 2) g_ident.FtpClientStart();
  else g_ident.StartRomdDown();
  return 0;
}

void Set_DiffServParam(std::uint8_t dscp) {
  if (dscp == 255) {
    ConfigSetParam("IF0DIFFSERV", "DISABLED");
    ConfigSetParam("DIFFSERV_RTP", "DISABLED");
    ConfigCommit();
    return;
  }
  ConfigSetParam("IF0DIFFSERV", "ENABLED");
  ConfigSetParam("DIFFSERV_RTP", "ENABLED");
  dscp &= 0x3F;
  char bits[7];
  for (int i = 0; i < 6; ++i) bits[i] = (dscp >> (5 - i)) & 1 ? '1' : '0';
  bits[6] = '\0';
  const char* phb = "PHB_UD";
  switch (dscp) {
    case 0:
      phb = "PHB_DE";
      break;
    case 10: case 12: case 14: case 18: case 20: case 22:
    case 26: case 28: case 30: case 34: case 36: case 38:
      phb = "PHB_AF";
      ConfigSetParam("IF0PHBAF", bits);
      ConfigSetParam("PHBAF_RTP", bits);
      break;
    case 46:
      phb = "PHB_EF";
      break;
    default:
      ConfigSetParam("IF0DSCPUD", bits);
      ConfigSetParam("DSCPUD_RTP", bits);
      break;
  }
  ConfigSetParam("IF0PHBCLASS", phb);
  ConfigSetParam("PHBCLASS_RTP", phb);
  ConfigCommit();
}
