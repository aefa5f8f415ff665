// The web server's start and the authentication switch live with the
// server (mgmt/http_server.cpp). Placeholder in part: LLDP is completed by
// mgmt/ and is not started yet.
#include "mgmt/mgmt_services.h"

std::atomic<std::uint8_t> g_bDownloading{0};

// PLACEHOLDER, completed by mgmt/ with LLDP.
int GW_StartLldp() { return 0; }
