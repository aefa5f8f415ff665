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

// Switches the web server's authentication off, as a cleared web password
// does; the console's clearpw calls it after emptying $PWVAL.
// PLACEHOLDER, completed by mgmt/ with the web server: there is no web
// authentication yet, so there is nothing to switch off.
void HttpAuthOff();
