// The IP set-up menu ("nr set"), the network settings report ("nr") and
// the factory defaults ("factory"). The menu runs inside the console's
// command loop: while it is active the loop hands every line to
// IPCFG_ProcessLine, and cmd_readline passes every key through
// IPCFG_FilterKey. IPCFG_Reset is in the console's contract header.
#pragma once

#include "console/cmd.h"

// Menu states.
inline constexpr int IPCFG_STATE_MODE = 1;
inline constexpr int IPCFG_STATE_DHCP = 2;
inline constexpr int IPCFG_STATE_ADDR = 3;
inline constexpr int IPCFG_STATE_GATEWAY = 4;
inline constexpr int IPCFG_STATE_MASK = 5;
inline constexpr int IPCFG_STATE_SERVER = 6;
inline constexpr int IPCFG_STATE_VLAN = 7;
inline constexpr int IPCFG_STATE_PRIORITY = 8;
// The last question, answered by one key; Enter is ignored there.
inline constexpr int IPCFG_STATE_NO_ENTER = 9;

// The longest address an entry field keeps.
inline constexpr int IPCFG_ADDR_MAX = 31;

// Defaults: the own address the menu offers and the one "factory" writes
// (the call-server address of a fixed address is GW_FIXED_SERVER_ADDR).
inline constexpr const char* IPCFG_MENU_DEFAULT_IP = "10.10.10.248";
inline constexpr const char* IPCFG_FACTORY_IP = "10.10.10.249";

// The menu's state number; 0 while inactive.
int IPCFG_State();
// 1 while the menu runs.
int IPCFG_IsActive();
void IPCFG_Start();
// 1 keeps a key typed into the menu, anything else drops it.
int IPCFG_FilterKey(char key);
// One line typed into the menu.
int IPCFG_ProcessLine(CmdLine* line);
void IPCFG_ShowSummary();
// Writes the entries and restarts the board (returns only under a test's
// restart seam).
void IPCFG_SaveReset();

// 1 for a text inet_addr takes, else 0.
int IPCFG_IsValidAddr(const char* text);
// 1 "del" (any case), 2 a number in range (VLAN 0..4094, priority 0..7),
// 0 otherwise.
int IPCFG_CheckVlan(const char* text);
int IPCFG_CheckPriority(const char* text);

// The eight entry fields, for tests: 0 mode, 1 DHCP, 2 address,
// 3 gateway, 4 mask, 5 server, 6 VLAN, 7 priority.
const char* IPCFG_Field(int n);

void mnt_ShowNetResource();
// Writes the network defaults, shows them, clears the store and restarts.
void set_default_and_display();

// Test seam: what a save or "factory" runs in place of the restart (its
// reason); nullptr restores reset_gw.
using IpcfgResetFn = void (*)(const char* reason);
void IPCFG_SetResetHook(IpcfgResetFn fn);
