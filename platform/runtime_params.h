// Run-time parameters and the network identity: the start values of the
// call-control state, the identity learnt from the boot environment (fixed
// mode) or from eth0 (DHCP mode), the parameters read from the
// configuration store with the defaults it lacked written back, and the
// DSCP of the gateway's traffic.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

// An address a.b.c.d in network byte order, as the identity globals hold it.
constexpr std::uint32_t GW_NetAddr(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  if constexpr (std::endian::native == std::endian::big)
    return std::uint32_t{a} << 24 | std::uint32_t{b} << 16 | std::uint32_t{c} << 8 | d;
  return std::uint32_t{d} << 24 | std::uint32_t{c} << 16 | std::uint32_t{b} << 8 | a;
}

// Network identity and mode; addresses in network byte order.
extern std::uint32_t g_dwOwnIp;  // starts at 150.150.150.50
extern std::uint32_t g_dwOwnGateway;
extern std::uint32_t g_dwOwnNetmask;
extern std::uint8_t g_aucOwnMac[7];
extern std::uint8_t g_bDhcpMode;
extern std::uint8_t g_bRemoteMode;
extern std::uint8_t g_bDirectSending;  // starts at 1
extern std::uint32_t g_dwServerIp;
extern char g_szServerIp[100];
extern char g_szServerMac[100];
extern std::uint8_t g_aucServerMac[7];
extern std::uint32_t g_dwServerNetmask;
extern std::uint16_t g_usVlanId;  // 0xFFFF: untagged
extern std::atomic<std::uint8_t> g_ucVlanPriority;  // also written by LLDP
extern std::uint8_t g_bDiffServEnabled;
extern std::uint8_t g_ucRtpDSCPParam;  // IP type of service: DSCP << 2
extern std::atomic<std::uint8_t> g_ucDscp;  // also written by LLDP

// Run-time parameters kept for call control and the trunk lines.
extern std::uint8_t g_bDualFilter;   // 1: echo canceller template 88, 0: 35
extern std::uint8_t g_bEcEnabled;
extern std::uint8_t g_bVoiceDetect;
extern std::uint8_t g_bFaxEchoCan;
extern std::uint8_t g_ucSmsAckCStop;  // 23
extern std::uint8_t g_ucSmsAckFStop;  // 18
extern std::uint8_t g_ucSmsMinT10;    // 7, in 100 ms units
extern std::atomic<int> g_iGainOffsetRx[8];
extern std::atomic<int> g_iGainOffsetTx[8];
extern std::uint16_t g_usNetworkJitter;  // 20
// The reset cause the registration requests carry (0, a stored digit, or
// what registration sets).
extern std::uint8_t g_ucResetCause;
extern std::uint8_t g_ucTdmCodec;  // 0 A-law, 1 mu-law

// The paging multicast socket, a UDP socket start-up opens for the
// application's group memberships; -1 unset.
extern int g_siMCSocket;

// The voice security keys: the IP-security key and the shared key of the
// voice connection set-up. Deployment settings: the store keys below hold
// them, the built-in defaults serve when a key is absent or not 24
// characters long. Secrets: never logged, traced or written back.
inline constexpr std::size_t GW_VOICE_KEY_LEN = 24;
inline constexpr const char* GW_KEY_IPSEC = "IPSECKEY";
inline constexpr const char* GW_KEY_SHARED = "SHAREDKEY";
extern char g_szVoiceIpSecKey[GW_VOICE_KEY_LEN + 1];
extern char g_szVoiceSharedKey[GW_VOICE_KEY_LEN + 1];

// The start values of the start-up, registration and call-control state;
// among them the watchdog-enabled flag (1). Once, before the configuration
// is read.
void GW_InitDefaults();

// Learns the network identity and loads the run-time parameters: 0, or -1
// when the identity cannot be learnt.
int GW_InitLocalNet();

// Reads own address, gateway, netmask (requests 0) and MAC (request 2) from
// the boot environment into the globals: 0, or -1 (logged) when either
// request fails.
int GetLocalNetInfo();
// Loads the run-time parameters and writes back the defaults assumed
// (nothing is committed). Always 0.
int IPKTS_SetParam();
// The DSCP and type-of-service byte from the DiffServ keys, and the default
// TTL 128. Always 0.
int DiffServParam();

// The boot environment's identity for the next start (addresses in network
// byte order). (0, 0, 0) selects DHCP.
void SetLocalIpInfo(std::uint32_t ip, std::uint32_t netmask, std::uint32_t gateway);
void SetLocalMacAddr(const std::uint8_t mac[6]);
// The request's result.
int SetLocalServerIP(std::uint32_t server);
int GetLocalServerIP();

// The call server's date: day, month 1..12, two-digit year (below 90:
// 2000 onwards), unused, hour, minute, second.
struct ServerDate {
  std::uint8_t day, month, year, unused, hour, minute, second;
};
// Gives the eth0 driver the offset between the date (local time) and now.
// Always 0.
int SetCurrentTime(const ServerDate* date);

// 12 hexadecimal digits, no separators, into 6 bytes; not validated.
void HexStrToMac(std::uint8_t mac[6], const char* text);
// The application's trace level: debug (1) when on, else information (6).
void SetTraceLevel(std::uint8_t on);

// The call-server address of the last "# ... gusk ... guskip=A.B.C.D"
// comment line of /etc/rc, in network byte order into out (untouched when
// there is none). Always 0.
int ReadRcServerIp(std::uint8_t out[4]);

// A caller-id message (type byte, length byte, length bytes, checksum byte)
// at the start of a block of stored bytes: the sum modulo 256 of its
// length + 3 bytes, 0 when intact. A message that runs past the stored
// bytes is summed over what is there and never counts as intact (1 when
// that sum is 0).
std::uint8_t CallerIdChecksum(const std::uint8_t* message, std::size_t stored, std::uint8_t length);
