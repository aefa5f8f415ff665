// The operator's session on the console: Maint_Task waits for a key on
// console input channel 0, asks for the console password and runs the
// "main> " loop over the command table cmd_maint; and the basic commands.
#pragma once

#include <array>
#include <cstdint>

#include "console/cmd.h"
#include "console/console_services.h"

// The console password setting: a salted form (platform/secret.h). Absent,
// or not in that form, means the default, held here only in that form.
inline constexpr const char* MNT_PASSWORD_KEY = "$CONPWVAL";
extern const char* const kMntDefaultPasswordForm;

// The console's one line editor, and its command table.
extern CmdEditor g_CmdEditor;
inline constexpr int MNT_ROWS = 17;
extern const std::array<CmdEntry, MNT_ROWS> cmd_maint;
inline constexpr const char* MNT_PROMPT = "\n\rmain> ";
inline constexpr int MNT_HISTORY = 10;
// Idle limit of the login and the loop, in 10 ms units.
inline constexpr int MNT_IDLE_UNITS = 6000;

// The login rate limit: from the fourth wrong password in a row on, the
// next prompt waits 2 s, doubling up to 30 s; keys typed meanwhile are
// discarded. A good password clears the count.
inline constexpr int MNT_FREE_TRIES = 3;
inline constexpr int MNT_HOLD_FIRST_MS = 2000;
inline constexpr int MNT_HOLD_MAX_MS = 30000;
// The hold after the given count of wrong passwords in a row, in ms.
int mnt_LoginHoldMs(int fails);
// Wrong passwords in a row so far; tests set it back.
int mnt_LoginFails();
void mnt_SetLoginFails(int n);

// One session, from the key that opened it to its end (Maint_Task's loop
// body; tests run it directly).
void mnt_Session();
// The "main> " loop: 3 when the operator leaves or the console moved to
// another terminal line; -4 the input channel closed; -5 60 s idle.
int mnt_MainLoop(CmdLine* line);

// 1 for "Maint_Task" (the flag set), else 0.
int mnt_SetTaskActive(const char* name, int flag);
int mnt_IsTaskActive();

// Prints a text of any length on the console in slices of 160 bytes, each
// after room for it appeared on output channel 0; a ^C stops it.
void mnt_PrintLong(const char* text, int length);
// 1 when a, b and mask are non-zero and a and b agree on mask's bits.
int mnt_SameSubnet(std::uint32_t a, std::uint32_t b, std::uint32_t mask);

// The basic commands.
int mnt_CmdVer(CmdLine* line);
int mnt_CmdBdissue(CmdLine* line);
int mnt_CmdTr(CmdLine* line);
int mnt_CmdLog(CmdLine* line);
int mnt_CmdReset(CmdLine* line);
int mnt_CmdTs(CmdLine* line);
int mnt_CmdClearpw(CmdLine* line);
int mnt_CmdSys(CmdLine* line);
int mnt_CmdHelp(CmdLine* line);
int mnt_CmdHistory(CmdLine* line);
int mnt_CmdExit(CmdLine* line);
int mnt_CmdPid(CmdLine* line);

// Offered; no command reaches them.
int mnt_MiniLoop();
int mnt_CmdModem(CmdLine* line);
void mnt_PrintOldHelp();
int mnt_CmdT1Trace(CmdLine* line);
const char* mnt_FindArgText(const CmdLine* line, int first, const char* pattern);
int mnt_PrefixLen3(const char* text);
int mnt_ParseMac(const char* text, std::uint8_t mac[6]);
std::uint64_t mnt_Join64(std::uint32_t low, std::uint32_t high);

// "nr" and "factory" (console/ipcfg.cpp).
int mnt_CmdNr(CmdLine* line);
int mnt_CmdFactory(CmdLine* line);

// The commands of the board, network, relay and register sets
// (console/diag_net.h, diag_relay.h, diag_mem.h) and the debug set
// (console/debug_cmd.h).
int mnt_CmdBoard(CmdLine* line);
int mnt_CmdIfconfig(CmdLine* line);
int mnt_CmdPing(CmdLine* line);
int mnt_ProcRelaySrtp(CmdLine* line);
int mnt_CmdArping(CmdLine* line);
int mnt_ProcRelayPorts(CmdLine* line);
int mnt_ProcRelayCrypt(CmdLine* line);
int mnt_ProcRelayStat(CmdLine* line);
int mnt_ProcRelayDump(CmdLine* line);
int mnt_CmdMemRead(CmdLine* line);
int mnt_CmdMemWrite(CmdLine* line);
int mnt_CmdPhy(CmdLine* line);
// A line no row or built-in word took, its words joined (at most 199
// characters): non-zero when a debug command took it.
int mnt_DebugCmd(const char* text, int length, CmdLine* line);
