// Run-time parameters and the network identity: the start values of the
// call-control state, the identity learnt from the boot environment and the
// parameters read from the configuration.
// Placeholder: completed by platform/ (run-time parameters and network
// identity). The globals carry their start values; the loaders learn
// nothing yet.
#pragma once

#include <atomic>
#include <bit>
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

// The start values of the start-up, registration and call-control state;
// among them the watchdog-enabled flag (1). Once, before the configuration
// is read.
void GW_InitDefaults();

// Learns the network identity and loads the run-time parameters: 0, or -1
// when the identity cannot be learnt.
int GW_InitLocalNet();
