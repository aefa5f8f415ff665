// Registration with the call server and keep-alive supervision: the
// registration countdown and request, the answer checks, own polls and the
// server's polls, the handling of a lost call server, the server's notices
// (0x01) and restarts (0x1E). Main thread, except that the console sends
// requests and polls too. All counts are 5 ms ticks.
#pragma once

#include <atomic>
#include <cstdint>

#include "gateway/ipkts.h"

// Ticks of the keep-alive cycle.
inline constexpr std::int32_t REG_ANSWER_EXTENSION = 24000;
inline constexpr std::uint16_t KEEPALIVE_POLL_TICKS = 4000;
inline constexpr std::uint16_t KEEPALIVE_LOST_TICKS = 28000;
inline constexpr std::uint32_t KEEPALIVE_MAX_REREG = 10;

// Reset causes sent in the request.
inline constexpr std::uint8_t RESET_CAUSE_NOTICE = 1;
inline constexpr std::uint8_t RESET_CAUSE_RESTART = 2;
inline constexpr std::uint8_t RESET_CAUSE_LOST = 3;
inline constexpr std::uint8_t RESET_CAUSE_ANSWERED = 99;

// 0 in own-poll mode; in server-poll mode ticks since the server's last
// poll, from 1.
extern std::atomic<std::uint16_t> g_wGUSPPolling;
// Own-poll mode: ticks since the last answer to an own poll.
extern std::atomic<std::uint16_t> g_wEventPolling;
// A keep-alive arrived since the last registration attempt.
extern std::atomic<std::uint8_t> g_bServerPolled;
// The console's "noPoll" and "keepAlive" counters.
extern std::atomic<std::uint32_t> g_dwNoPollCount;
extern std::atomic<std::uint32_t> g_dwKeepAliveCount;
// Ports that keep their calls through a soft restart, bit 1 << port.
extern std::atomic<std::uint8_t> g_aucSoftRestartChan;

// The call-server lists: dotted addresses and MACs as 12 hex digits.
inline constexpr int CCM_SERVER_MAX = 8;
extern char g_aszCcmServerIp[CCM_SERVER_MAX][16];
extern char g_aszCcmServerMac[CCM_SERVER_MAX][13];
extern char g_szCcmAltIp[16];
extern char g_szCcmAltMac[13];

// NAT probe results: mapped address (host order) and port, 0 when none;
// the probe found the gateway behind a NAT.
extern std::uint32_t g_dwNaptSignalIp;
extern std::uint16_t g_wNaptSignalPort;
extern std::uint8_t g_bFirewallDetect;

// The server MAC of the last answer that announced a new call server.
extern std::uint8_t g_aucAnswerServerMac[6];

// Builds and sends the registration request: the sender's status.
int Register_IPKTS_Msg(std::uint8_t unicast, std::uint8_t reset_cause);
// Renews a group membership on the own address (group in network order;
// 0 is the discovery group on the transport's group socket).
void Join_IPKTS_Multicast(std::uint32_t group);
int RegisterAck_IPKTS_Msg(std::uint8_t port, std::uint8_t slot, const std::uint8_t* body, std::uint16_t length);
int KeepAliveRecv_IPKTS_Msg(std::uint8_t port, const std::uint8_t* body, std::uint16_t length);
int KeepAliveReply_IPKTS_Msg(std::uint8_t port);
int KeepAlive_IPKTS_Msg();
int KeepAliveAA_IPKTS_Msg();
int ServerInfo_IPKTS_Msg(std::uint8_t port, const std::uint8_t* body, std::uint16_t length);
int GUSP_Restart(std::uint8_t port, const std::uint8_t* body, std::uint16_t length);
void ClearPollCounters();

// The ring cadence (0x05) and frequency (0x06) tables, counted toward the
// gateway becoming configured; message from its code byte on, the body at
// message + 3.
int Cadence_IPKTS_Msg(std::uint16_t length, const std::uint8_t* message);
int Frequency_IPKTS_Msg(std::uint16_t length, const std::uint8_t* message);

// What registration calls of the transport and the clock: the real ones
// unless a test replaced them.
struct RegServices {
  std::uint8_t (*ptStunIsEnabled)();
  int (*ptStunStart)(std::uint8_t mode, std::uint32_t server_ip, std::uint16_t server_port);
  std::uint32_t (*ptStunGetState)();
  int (*ptStunGetMappedAddr)(std::uint32_t* ip, std::uint16_t* port);
  int (*SleepMs)(int ms);
};
extern const RegServices kRegRealServices;
RegServices& REG_Services();

// NAT probe states.
inline constexpr std::uint32_t PT_STUN_STATE_IDLE = 2;
inline constexpr std::uint32_t PT_STUN_STATE_RUNNING = 8;
inline constexpr std::uint32_t PT_STUN_STATE_DONE = 16;
inline constexpr std::uint32_t PT_STUN_STATE_FAILED = 32;
