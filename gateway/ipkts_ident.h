// The identity and network parameters the call server assigns: the rest of
// an accepted registration answer (call ids, own address, gateway and
// netmask, private networks, the call server's address, MAC and netmask,
// nation code, T.38), and the orders 0x56 (own MAC), 0x70 (call-server
// MAC), 0x08 (upgrade), 0x0A (call-server address), and the DiffServ keys.
// Changes the running network cannot take are stored for the next start and
// end in a restart through the watchdog, without a reset cause.
// Main thread only.
#pragma once

#include <atomic>
#include <cstdint>

// Private networks to route, network order; 0 until an answer brings them,
// kept from answer to answer.
extern std::uint32_t g_dw1stPrivateIpAddr;
extern std::uint32_t g_dw1stPrivateNetMask;
extern std::uint32_t g_dw2ndPrivateIpAddr;
extern std::uint32_t g_dw2ndPrivateNetMask;
// 1: T.38 fax switch-over allowed (also set by the board attributes).
extern std::atomic<std::uint8_t> g_bT38Enabled;

// Ticks after which the gateway registers again with a new call server.
inline constexpr std::int32_t NEW_SERVER_REG_TICKS = 2000;
// The longest upgrade file name the store keeps (it refuses 100 characters).
inline constexpr int UPGRADE_NAME_MAX = 99;

// The rest of an accepted registration answer; sends the status reply
// unless a change restarts the board. The port is not used. 0.
int Parse_CallID_Set(std::uint8_t port, const std::uint8_t* body, std::uint16_t length);
// 0x56: a new own MAC, stored for the next start, then the restart. 0.
int SetMac_IPKTS_Msg(const std::uint8_t* body, std::uint16_t length);
// 0x70: the call server's MAC, committed when it is new. 0.
int ServerMac_IPKTS_Msg(std::uint8_t port, const std::uint8_t* body, std::uint16_t length);
// 0x08: the upgrade keys, then the download with the watchdog stopped. 0.
int Upgrade_IPKTS_Msg(const std::uint8_t* body, std::uint16_t length);
// 0x0A, and within 0x01 and 0x1E: the call server's MAC, address and
// netmask; the callers commit. 0.
int ServerAddr_IPKTS_Msg(std::uint8_t port, const std::uint8_t* body, std::uint16_t length);
// The DiffServ keys of a code point (255: DiffServ off), committed.
void Set_DiffServParam(std::uint8_t dscp);

// What these orders call beyond the store and the watchdog: the real
// operations unless a test or a benchmark replaced them. Route addresses
// in host order.
struct IdentServices {
  int (*add_if_route)(int ifindex, std::uint32_t net, std::uint32_t mask);
  int (*staticroutes)(int add, std::uint32_t net, std::uint32_t mask, std::uint32_t gateway, int on_wan0);
  int (*checkroutes)(std::uint32_t net, std::uint32_t mask, std::uint32_t gateway);
  int (*SelectSicofiCoeffByNation)();
  int (*Status_IPKTS_Msg)();
  int (*FtpClientStart)();
  // Starts the thread of the call server's download: 0, or -1.
  int (*StartRomdDown)();
};
extern const IdentServices kIdentRealServices;
IdentServices& IDENT_Services();
