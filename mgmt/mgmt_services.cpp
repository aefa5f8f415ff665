// Placeholder: completed by mgmt/. Neither the web server nor LLDP exist
// yet, so neither is started.
#include "mgmt/mgmt_services.h"

std::atomic<std::uint8_t> g_bDownloading{0};

int HttpWebserverStart() { return 0; }

int GW_StartLldp() { return 0; }

// PLACEHOLDER, completed by mgmt/ with the web server.
void HttpAuthOff() {}
