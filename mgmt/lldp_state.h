// The LLDP switches: LLDP on or off, and LLDP-MED on or off. They mirror
// the settings LLDP_CTRL_LAN1 and LLDP_MEDCTRL_LAN1; the web form, the
// console and LLDP start-up write them, the LLDP agent and the pages read
// them, each on its own thread.
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<std::uint8_t> g_bLldpEnabled;
extern std::atomic<std::uint8_t> g_bLldpMedEnabled;

inline constexpr const char* LLDP_CTRL_KEY = "LLDP_CTRL_LAN1";
inline constexpr const char* LLDP_MEDCTRL_KEY = "LLDP_MEDCTRL_LAN1";

// A newly allocated 128-byte display text of one LLDP page variable; the
// caller frees it with delete[] (mgmt/lldp_info.cpp).
char* LldpGetDisplayText(const char* name);
