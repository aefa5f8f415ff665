// LLDP local information and network policy: the values every LLDP frame
// the gateway sends carries, its own voice policy, the received policy
// applied to eth0 and the signalling sockets, and the texts the pages and
// the console show for each LLDP value.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "mgmt/lldp_state.h"
#include "mgmt/mgmt_services.h"

// Every text holds at most this many characters.
inline constexpr int LLDP_TEXT_MAX = 127;
// The getters' destinations hold this many bytes.
inline constexpr int LLDP_TEXT_BUF = 128;
// The firmware revision keeps at most this much of board_version.
inline constexpr int LLDP_FW_REV_MAX = 51;
// System and enabled capabilities: Telephone.
inline constexpr std::uint16_t LLDP_CAP_TELEPHONE = 32;
inline constexpr std::uint16_t LLDP_VLAN_UNTAGGED = 0xFFFF;

// The texts are rewritten at every LLDP start while the agent thread reads
// them, so they are reached only through the getters (under a lock).
struct LldpLocalInfoRec {
  char szSysName[LLDP_TEXT_BUF];
  char szSysDesc[LLDP_TEXT_BUF];
  char szHwRevision[LLDP_TEXT_BUF];
  char szFwRevision[LLDP_TEXT_BUF];
  char szSwRevision[LLDP_TEXT_BUF];
  char szSerialNumber[LLDP_TEXT_BUF];
  char szManufacturer[LLDP_TEXT_BUF];
  char szModelName[LLDP_TEXT_BUF];
  char szAssetId[LLDP_TEXT_BUF];
  std::uint16_t usCapabilities;
};

// The LLDP service's own copy of eth0's VLAN id (0xFFFF untagged): set to
// the configured id at every LLDP start, changed by a received policy. The
// platform's configured id (g_usVlanId), which the DSP's Ethernet headers
// use, is never written here.
extern std::atomic<std::uint16_t> g_usLldpVlanId;

// Fills the local information from the board identity, the boot
// environment and the store, and loads both switches (an empty store gives
// LLDP on and LLDP-MED off, both stored).
void LldpLoadLocalInfo();

// The text getters (LldpGetSysName ... LldpGetAssetId) are the console's
// too: mgmt_services.h declares them.
std::uint16_t LldpGetSysCapabilities();

// The gateway's own policy bytes (flags and VLAN id, VLAN id and priority,
// priority and DSCP) from the LLDP VLAN copy, g_ucVlanPriority and g_ucDscp.
void LldpEncodeNetworkPolicy(std::uint8_t out[3]);

// Applies a received network policy body (application type, then the three
// policy bytes): a new DSCP goes to the signalling sockets, a new VLAN id or
// priority re-tags eth0. A policy marked unknown (U flag) changes nothing.
// 1 when anything changed, else 0.
int LldpApplyNetworkPolicy(const std::uint8_t policy[4]);

// What the gateway advertises, for the console and the display texts. The
// port values come from the agent's first port; empty (0) without one.
std::string LldpShowChassisId();
std::string LldpShowPortId();
std::uint16_t LldpShowTxTtl();
std::string LldpShowPortDesc();
std::uint16_t LldpShowSysCapabilities();
// "IPv4 a.b.c.d, If number : N " and 1; "NULL" and 0 without a port.
int LldpShowMgmtAddr(std::string* out);
int LldpShowMacPhyConfig(std::uint8_t out[6]);
int LldpShowMedCapabilities(std::uint8_t out[3]);
int LldpShowNetworkPolicy(std::uint8_t out[4]);
