// Network management services: what start-up and the main tick use.
// Placeholder: completed by mgmt/ (web server, firmware download, LLDP).
#pragma once

#include <atomic>
#include <cstdint>

// 1 while a firmware download runs: the main tick then drops call-server
// messages and skips the trunk scan. Written by the download threads.
extern std::atomic<std::uint8_t> g_bDownloading;

// Starts the web server thread: 1 when it runs.
int HttpWebserverStart();

// Starts the LLDP service.
int GW_StartLldp();
