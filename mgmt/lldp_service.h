// The gateway's LLDP service: its start (GW_StartLldp, in
// mgmt/mgmt_services.h), the agent thread, the content of every LLDPDU it
// sends and the hook that hands a received LLDP-MED network policy on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mgmt/lldp_agent.h"

// The interface LLDP runs on, and the never-served registration socket
// (under the board root).
inline constexpr const char* LLDP_IFNAME = "eth0";
inline constexpr const char* LLDP_REG_SOCKET = "/var/run/lldpd.sock";
// The text buffers of the TLV builders.
inline constexpr std::size_t LLDP_TLV_TEXT_BUF = 512;

// Clears the TLV text buffers and starts _lldpEvtThread (detached), then
// waits 2 s: 0, or the thread creation's error.
int LldpServiceStart();
// The agent thread: runs the agent once a second while g_bLldpEnabled is set.
void* _lldpEvtThread(void* arg);
// 1 while the agent thread runs.
int LldpServiceRunning();
// Agent threads started since the process began (tests, benchmarks).
int LldpServiceThreadsStarted();

// Builds the LLDPDU into the port's frame buffer and sets its length.
void LldpBuildInfoFrame(LldpPort* port);

// TLV builders: true and the TLV filled, or false (nothing to send) when
// the text is empty.
bool LldpTlvSysName(LldpTlv* tlv);
bool LldpTlvSysDesc(LldpTlv* tlv);
bool LldpTlvSysCapabilities(LldpTlv* tlv);
bool LldpTlvNetworkPolicy(LldpTlv* tlv);
bool LldpTlvHwRevision(LldpTlv* tlv);
bool LldpTlvFwRevision(LldpTlv* tlv);
bool LldpTlvSwRevision(LldpTlv* tlv);
bool LldpTlvSerialNumber(LldpTlv* tlv);
bool LldpTlvManufacturer(LldpTlv* tlv);
bool LldpTlvModelName(LldpTlv* tlv);
bool LldpTlvAssetId(LldpTlv* tlv);
