// Network management services: what start-up and the main tick use.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mgmt/lldp_state.h"

// The call-server address the boot environment gets when a fixed own
// address is saved (the web pages and the console's IP menu).
inline constexpr const char* GW_FIXED_SERVER_ADDR = "192.168.123.29";

// 1 while a firmware download runs: the main tick then drops call-server
// messages and skips the trunk scan. Written by the download threads.
extern std::atomic<std::uint8_t> g_bDownloading;

// Starts the web server thread on TCP port 80 (once): 1.
int HttpWebserverStart();

// Starts LLDP: sends the DSP its LLDP template, reloads the local
// information and both switches, and starts the agent thread when none runs
// (then waits 2 s): 0, or the thread creation's error.
int GW_StartLldp();

// What the console's "lldp" command shows and switches: the switches and
// their keys come with mgmt/lldp_state.h; the agent's trace and the values
// the gateway advertises (mgmt/lldp_info.h, mgmt/lldp_agent.h).
void LldpSetTrace(bool on);
std::string LldpShowChassisId();
std::string LldpShowPortId();
std::uint16_t LldpShowTxTtl();
std::string LldpShowPortDesc();
std::uint16_t LldpShowSysCapabilities();
// Subtype, auto-negotiation byte, PMD capability (2 bytes), MAU type (2).
int LldpShowMacPhyConfig(std::uint8_t out[6]);
// Capabilities (2 bytes), device class.
int LldpShowMedCapabilities(std::uint8_t out[3]);
// Application type, then the three policy bytes.
int LldpShowNetworkPolicy(std::uint8_t out[4]);
// Each copies its text into dst (128 bytes): 1, or 0 with nothing copied
// when it is empty.
int LldpGetSysName(char* dst);
int LldpGetSysDesc(char* dst);
int LldpGetHwRevision(char* dst);
int LldpGetFwRevision(char* dst);
int LldpGetSwRevision(char* dst);
int LldpGetSerialNumber(char* dst);
int LldpGetManufacturer(char* dst);
int LldpGetModelName(char* dst);
int LldpGetAssetId(char* dst);

// Switches the web server's authentication off, as a cleared web password
// does; the console's clearpw calls it when it empties $PWVAL. Any thread.
void HttpAuthOff();

// The firmware downloads the call server orders. They read the upgrade
// keys (UPGR_SERV, UPGR_FILENAME, UPGR_METHOD, UPGR_MODE) it wrote first.
// The FTP client: 0.
int FtpClientStart();
// The call server's download, the body of a thread of its own: null.
void* _RomdDownFromGusp(void* arg);
// Each download records that it was ordered ("ftp", "tftp"), the last
// MGMT_ORDERS_KEPT, oldest first, for whoever needs to see them (tests).
// The downloads themselves: mgmt/download.h, mgmt/ftp_client.h.
inline constexpr std::size_t MGMT_ORDERS_KEPT = 16;
std::vector<std::string> MgmtDownloadOrders();
void MgmtClearDownloadOrders();
void MgmtRecordDownloadOrder(const char* what);
