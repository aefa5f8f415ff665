// Network management services: what start-up and the main tick use.
// Placeholder in part: firmware download and LLDP are completed by mgmt/.
#pragma once

#include <atomic>
#include <cstdint>

// 1 while a firmware download runs: the main tick then drops call-server
// messages and skips the trunk scan. Written by the download threads.
extern std::atomic<std::uint8_t> g_bDownloading;

// Starts the web server thread on TCP port 80 (once): 1.
int HttpWebserverStart();

// Starts the LLDP service. PLACEHOLDER, completed by mgmt/ with LLDP.
int GW_StartLldp();

// Switches the web server's authentication off, as a cleared web password
// does; the console's clearpw calls it when it empties $PWVAL. Any thread.
void HttpAuthOff();
