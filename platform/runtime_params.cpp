// Placeholder: completed by platform/ (run-time parameters and network
// identity). GW_InitDefaults sets the start values that start-up and the
// tick rely on; GW_InitLocalNet learns nothing and keeps the start values,
// which is what a board with a fixed address it cannot read yet would run.
#include "platform/runtime_params.h"

#include <cstring>

#include "gateway/gw_services.h"
#include "mgmt/mgmt_services.h"
#include "platform/watchdog.h"

std::uint32_t g_dwOwnIp = GW_NetAddr(150, 150, 150, 50);
std::uint32_t g_dwOwnGateway = 0;
std::uint32_t g_dwOwnNetmask = 0;
std::uint8_t g_aucOwnMac[7] = {};
std::uint8_t g_bDhcpMode = 0;
std::uint8_t g_bRemoteMode = 0;
std::uint8_t g_bDirectSending = 1;
std::uint32_t g_dwServerIp = 0;
char g_szServerIp[100] = {};
char g_szServerMac[100] = {};
std::uint8_t g_aucServerMac[7] = {};
std::uint32_t g_dwServerNetmask = 0;
std::uint16_t g_usVlanId = 0xFFFF;
std::atomic<std::uint8_t> g_ucVlanPriority{0};
std::uint8_t g_bDiffServEnabled = 0;
std::uint8_t g_ucRtpDSCPParam = 0;
std::atomic<std::uint8_t> g_ucDscp{0};

void GW_InitDefaults() {
  g_bDirectSending = 1;
  g_bWatchdogEnable.store(1, std::memory_order_relaxed);
  g_bRegUnicastTry = 1;
  g_bDownloading.store(0, std::memory_order_relaxed);
  g_bRegistered.store(0, std::memory_order_relaxed);
  g_bSetCadence.store(0, std::memory_order_relaxed);
  g_ucRegRetry = 0;
  g_bRemoteMode = 0;
  g_bDhcpMode = 0;
  for (int& id : g_aiConnId) id = -1;
  std::memset(g_aucOwnMac, 0, sizeof g_aucOwnMac);
}

int GW_InitLocalNet() { return 0; }
