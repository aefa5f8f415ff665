// The two LAN PHYs, reached through the MII registers behind the DSP: the
// register access with its retries, auto-negotiation and forced modes, the
// stored link setting of each LAN port and the status print.
//
// LAN 0 is the PHY at MDIO address 2 (setting APPDB_LINKA_STATUS), any
// other LAN the PHY at address 1 (APPDB_LINKB_STATUS). A setting is a
// decimal number: bit 0 auto-negotiation, bit 1 full duplex, bit 2 100
// Mbit/s; 7 when absent. Callers: start-up, the web server and the console
// threads; a procedure holds its caller for at least 2 s.
#pragma once

#include <cstdint>

// Every wait on the PHY (reset bit, status after a restart) stops after
// this many polls, 10 ms apart.
inline constexpr int PHY_MAX_POLLS = 100;
inline constexpr int PHY_RETRIES = 10;
inline constexpr int PHY_RETRY_MS = 10;
inline constexpr int PHY_SETTLE_MS = 2000;

// Test seam: every pause of this code (nullptr: the real sleep).
using PhySleepFn = void (*)(int ms);
void phy_set_sleep(PhySleepFn fn);

int phy_address(int lan);

// Register access, retried while the DSP gives no value (read 0xFFFF) or
// no answer (write -1), at most 10 more times, 10 ms apart.
std::uint16_t phy_read(int phy, int reg);
int phy_write(int phy, int reg, std::uint16_t value);
std::uint16_t phy_lan_read(int lan, int reg);
int phy_lan_write(int lan, int reg, std::uint16_t value);

int phy_link_up(int lan);
void phy_power_down(int lan);
void phy_power_up(int lan);
int phy_is_powered(int lan);

// Auto-negotiation allowing *full and *speed100; what was agreed in them.
// 0 done; -1 link down (control written once); -2 not able; -3 remote
// fault; -4 the PHY did not settle within its polls.
int phy_autonego(int lan, int* full, int* speed100);
// Forces speed and duplex: 1 done; 2 not able to auto-negotiate, 4 remote
// fault (the mode forced all the same); -1 the PHY did not settle.
int phy_set_mode(int lan, int full, int speed100);
// The mode in force: 0, -3 default operation, -4 unknown.
int phy_get_mode(int lan, int* full, int* speed100, int* link);

// The stored link setting (1 or 0 each; any output may be null). Always 1.
int GW_GetPHYConfig(int lan, int* auto_nego, int* full, int* speed100);
// Stores the three bits (other bits kept), committed only when changed.
void GW_SavePHYConfig(int lan, int auto_nego, int full, int speed100);
void GW_SetPHYAutoNego(int lan);
// Stores and forces a manual speed and duplex; nothing when full or
// speed100 is -1.
void GW_SetPHYManual(int lan, int full, int speed100);
void GW_SetPHYMode(int lan, int auto_nego, int full, int speed100);
void GW_ShowPHYStatus(int lan);
void GW_InitLanLink();
