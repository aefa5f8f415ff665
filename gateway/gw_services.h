// Call control and voice ports: the state and operations that start-up,
// the main tick, the transport and the power-supply monitor use.
// The call-server messages, registration and keep-alive are built; the
// voice ports and DSP events are placeholders completed by gateway/ (DSP
// channel layer, voice connections, DSP events).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Every per-port table has this many entries, indexed by port 0..7.
inline constexpr int GW_MAX_PORTS = 8;

// The DSP type word of the MSP801 DSP, which makes the board a 4-port one.
inline constexpr std::uint16_t GW_DSP_TYPE_MSP801 = 49;

// 1 once a registration answer was accepted.
extern std::atomic<std::uint8_t> g_bRegistered;
// 1 once the ring cadence and frequency tables arrived.
extern std::atomic<std::uint8_t> g_bSetCadence;
// The DSP's Ethernet link as last reported (1 up, 0 down); starts at 1.
extern std::atomic<std::uint32_t> g_dwLinkStatus;
// The registration countdown in ticks (an accepted answer adds 24000).
extern std::int32_t g_wRegTimer;
// Registration attempts in local direct mode, and re-registrations after
// a lost keep-alive.
extern std::uint32_t g_ucRegRetry;
// The next registration request goes by unicast (1) or to the group (0).
extern std::uint8_t g_bRegUnicast;
// The call-server message trace (1 on); the console changes it at run time.
extern std::atomic<std::uint8_t> g_bMsgTrace;
// Each port's DSP connection id (its port index), -1 without one.
extern int g_aiConnId[GW_MAX_PORTS];
// The trunk country code (BCD, padded with 0xF nibbles).
extern std::uint16_t NationCode;

// Brings the DSP device up. The caller does not look at the result.
int Vapi_Init_Dev();

// The DSP's type word into *out: 0, or a negative library status (then *out
// holds what the answer held).
int Vapi_Get_DeviceType(std::uint16_t* out);

// The start values of the call-control state start-up clears: the slot,
// the NAT-mapped address, the call-server lists. Once, from GW_InitDefaults.
void IPKTS_InitDefaults();

// Dispatches one call-server message as taken from "/msg/appmain".
int Process_IPKTS_Msg(const void* message);

// The registration countdown, once per tick while unregistered.
int Register_IPKTS_Timer();

// The periodic voice-port duties and per-port timers, once per tick.
int Process_Voice_Tick();

// The call-server keep-alive supervision, once per tick.
int ProcessHXLV();

// Sends one power-supply report to the call server: 1 when sent, 0 when
// the call server did not ask for them.
int PsuMon_IPKTS_Msg(std::uint8_t length, const char* text);
// PLACEHOLDER, completed by gateway/: until call control sends the reports,
// the last PSU_IPKTS_KEPT texts handed over are kept, oldest first, for
// whoever needs to see them (tests).
inline constexpr std::size_t PSU_IPKTS_KEPT = 64;
std::vector<std::string> PsuMon_IPKTS_Given();
void PsuMon_IPKTS_ClearGiven();

// The milliseconds (0..999) of the time of day.
int Get_Msec();

// 1 with the call server's MAC copied into mac when the MAC was given to the
// transport and *remote_addr (host order, as the address block holds it) is
// the call server; 0 otherwise (mac untouched). The transport's send thread.
int IPKTS_GetServerMac(const std::uint32_t* remote_addr, std::uint8_t* mac);

// The first element of that tag in an IE body, at its tag byte, or null.
// Tags from 0x80 stand alone; an element counts only when its tag, length
// and whole value lie in the body, and the walk stops at the first one that
// overruns. Also the transport's group-target check.
const std::uint8_t* IPKTS_Find_IE(const std::uint8_t* body, std::uint8_t tag, std::uint16_t length);
