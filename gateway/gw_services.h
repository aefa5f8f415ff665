// Call control and voice ports: the state and operations that start-up,
// the main tick, the transport and the power-supply monitor use.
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
// Keep-alive state for the console's "board state" (gateway/ipkts_reg.h):
// the server-poll tick count, the polled flag and the two counters that
// ClearPollCounters clears.
extern std::atomic<std::uint16_t> g_wGUSPPolling;
extern std::atomic<std::uint8_t> g_bServerPolled;
extern std::atomic<std::uint32_t> g_dwNoPollCount;
extern std::atomic<std::uint32_t> g_dwKeepAliveCount;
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
// MII registers of the PHY at a 5-bit address behind the DSP, each one
// synchronous DSP command (up to 2000 ms): the value, 0x00FF when the DSP
// did not answer, 0xFFFF when the answer lacked it. The write: 0 done, -1
// no answer, -2 no memory, -3 not written, -4 the wait not stored.
std::uint16_t Vapi_Mii_Read(int phy, int reg);
int Vapi_Mii_Write(int phy, int reg, std::uint16_t value);

// Sends DSP command template `type` to the DSP device: 0, or -1.
std::int32_t Set_PassThru_Cmd_Device(std::uint8_t type);

// Dispatches one call-server message as taken from "/msg/appmain".
int Process_IPKTS_Msg(const void* message);

// The registration countdown, once per tick while unregistered.
int Register_IPKTS_Timer();

// The periodic voice-port duties and per-port timers, once per tick.
int Process_Voice_Tick();

// The call-server keep-alive supervision, once per tick.
int ProcessHXLV();

// Sends one power-supply report to the call server (code 0x01): 1 when
// sent, 0 while the cabinet check is off. The monitor thread.
int PsuMon_IPKTS_Msg(std::uint8_t length, const char* text);
// The last PSU_IPKTS_KEPT texts handed over, sent or not, are also kept,
// oldest first, for whoever needs to see them (tests).
inline constexpr std::size_t PSU_IPKTS_KEPT = 64;
std::vector<std::string> PsuMon_IPKTS_Given();
void PsuMon_IPKTS_ClearGiven();

// The milliseconds (0..999) of the time of day.
int Get_Msec();

// 1 with the call server's MAC copied into mac when the MAC was given to the
// transport and *remote_addr (host order, as the address block holds it) is
// the call server; 0 otherwise (mac untouched). The transport's send thread.
int IPKTS_GetServerMac(const std::uint32_t* remote_addr, std::uint8_t* mac);

// The DSP command templates (types 0..110, PassThruCmdTable). Their rows
// keep the last word written; start-up's run-time parameters write the echo
// canceller and jitter words in place before the rows are first sent.
inline constexpr int GW_PASSTHRU_CMD_ROWS = 111;
// Parameter word `param` of template `type` := word: 0, or -1 (nothing
// written) for a type above 110 or a parameter beyond the row's command.
int PassThruCmd_SetParam(std::uint8_t type, std::uint8_t param, std::uint16_t word);
// Parameter word `param` of template `type` as it stands; 0 outside a row.
std::uint16_t PassThruCmd_Param(std::uint8_t type, std::uint8_t param);

// Line events to the call server (0xA0 to 0xA8, 0xAD, 0xAE): the port, the
// event code and a body of length bytes (body may be null when length is
// 0), with the port's call id. The send status (0 when queued; a port
// blocked while idle sends nothing and answers 0). Any thread.
int PSTN_SendEventToGUSP(std::uint8_t port, std::uint8_t code, std::uint16_t length, const std::uint8_t* body);
// The caller-ID event 0xAE: IE 0x20 with the number and, when nameLength
// is not 0, IE 0x21 with the name (name may then be null).
int PSTN_SendCallerID(std::uint8_t port, const char* number, const char* name, std::uint8_t numberLength,
                      std::uint8_t nameLength);
// The last PSTN_EVENTS_KEPT events sent are also kept, oldest first, for
// whoever needs to see them (tests), each with the main tick count it came
// at.
struct PstnSentEvent {
  std::uint8_t port = 0;
  std::uint8_t code = 0;
  std::vector<std::uint8_t> body;
  std::uint32_t tick = 0;
  bool operator==(const PstnSentEvent&) const = default;
};
inline constexpr std::size_t PSTN_EVENTS_KEPT = 256;
std::vector<PstnSentEvent> PSTN_SentEvents();
void PSTN_ClearSentEvents();
// The DSP's version text as the console shows it: the first DSP version
// line, empty until the bring-up asked the DSP for its lines.
const char* GW_DspVersionText();
// Prints the DSP's Ethernet statistics set (0..5) on the console.
int Vapi_Show_EthStat(int set);
// The first element of that tag in an IE body, at its tag byte, or null.
// Tags from 0x80 stand alone; an element counts only when its tag, length
// and whole value lie in the body, and the walk stops at the first one that
// overruns. Also the transport's group-target check.
const std::uint8_t* IPKTS_Find_IE(const std::uint8_t* body, std::uint8_t tag, std::uint16_t length);

// --- reports and attributes that the trunk, SMS, web and console use ---
// The received SMS (0xB9: status, text of length bytes) and the SMS send
// result (0xBA) of a port. Any thread.
int SmsData_IPKTS_Msg(std::uint8_t port, std::uint8_t status, const char* text, std::uint16_t length);
int SmsResult_IPKTS_Msg(std::uint8_t port, std::uint8_t status);
// Caller IDs start SMS reception directly (the console's SMS test mode).
extern std::atomic<std::uint8_t> g_bSmsTestMode;
// The number of the port's last caller-ID event into out (at most 32
// bytes with the terminating zero); empty when none came.
void PSTN_LastCidNumber(std::uint8_t port, char* out, std::size_t size);
// The board's start time, made once from the first time of day the call
// server sent (day, month, two-digit year, weekday 0..6, hour, minute,
// second); the text into out, empty until then.
void SetStartTimeText(const std::uint8_t* date);
void GW_StartTimeText(char* out, std::size_t size);
// The console's line record dump of a port (application trace).
void Dump_pxHandset(std::uint8_t port);

// --- what the trunk line state machine uses of call control ---------------
// The port's DSP connection made and taken down; DSP command templates
// (16 caller-ID detection off, 86 on, 87 its set-up) and the port's
// transmit gain.
std::int32_t Vapi_Create_Channel(std::uint8_t port);
std::uint8_t Vapi_Destroy_Channel(std::uint8_t port);
std::int32_t Set_PassThru_Cmd(std::uint8_t port, std::uint8_t type);
std::int32_t Set_PassThru_TxGain(std::uint8_t port, std::uint8_t index, std::uint8_t store);
// 1: the voice receive path waits for the first dial digit.
extern std::atomic<std::uint8_t> g_oFirstDialDigitToPx[GW_MAX_PORTS];
// Digits dialled on the port (the ring report sets 3).
extern std::uint8_t g_aucDialDigitCnt[GW_MAX_PORTS];
// Call-progress tone detection: the board mask (bit 1 << port) and each
// port's last detected tone (1 dial, 2 ring-back, 3 busy, 4 error).
extern std::atomic<std::uint8_t> g_ucCptDetectMask;
extern std::atomic<std::uint8_t> g_aucCptKind[GW_MAX_PORTS];
// The call-progress tone tables, index 0..6 (1 dial tone, 2 ring-back,
// 3 busy, 4 error, 5 a fifth tone): frequencies in Hz, on and off times in
// 20 ms units. The trunk line defaults load them.
inline constexpr int GW_CPT_TONES = 7;
extern std::uint16_t g_awCptFreq1[GW_CPT_TONES];
extern std::uint16_t g_awCptFreq2[GW_CPT_TONES];
extern std::uint16_t CptOnTable[GW_CPT_TONES];
extern std::uint16_t CptOffTable[GW_CPT_TONES];

// --- what the console's debug commands reach of call control --------------
// The trace of UD trace (the DSP's stream copy to a PC): per-port flags,
// any port on, the header kind (0 IP/UDP, 1 Ethernet), the SPU options.
extern std::atomic<std::uint8_t> g_abUdTrace[GW_MAX_PORTS];
extern std::atomic<std::uint8_t> g_bUdTraceAny;
extern std::atomic<std::uint8_t> g_ucUdTraceDest;
extern std::atomic<std::uint8_t> g_aucUdSpuOpt[GW_MAX_PORTS];
// The voice options each connection's template 8 carries: bit 3 of the
// first word transmit disabled, bit 15 of the second receive disabled.
extern std::atomic<std::uint16_t> g_awVoiceOpt[GW_MAX_PORTS];
extern std::atomic<std::uint16_t> g_awVoiceOpt2[GW_MAX_PORTS];
// The DSP gain word of a gain step (0..46); 0 outside.
inline constexpr int GW_DSP_GAIN_STEPS = 47;
std::int16_t GW_DspGainStep(int index);
// A tone (id below 85) started on the port toward the line (0) or the
// network (1).
void Vapi_Start_Tone(std::uint8_t port, std::uint8_t tone, std::uint8_t direction);
std::int32_t Set_PassThru_Gain(std::uint8_t port, std::uint8_t index);
std::int32_t Set_PassThru_ECGain(std::uint8_t port, std::uint8_t index);
std::int32_t Set_FFTCPTTone(std::uint8_t port);
// Every DSP channel destroyed.
void GW_Chan_Init();
// The hardware-test switch (no fax and modem tone detection) and the
// digit trace switch.
extern std::atomic<std::uint8_t> g_bHwTestMode;
extern std::atomic<std::uint8_t> g_bDigitTrace;
// The name of an IE code 0x00..0x7F (0x80 the closing one); null above.
const char* GW_IeName(unsigned code);
// Registration request (1 unicast, 0 the group) and the own poll.
int Register_IPKTS_Msg(std::uint8_t unicast, std::uint8_t reset_cause);
int KeepAlive_IPKTS_Msg();
// Network management: the statistics queries of a connection (the reply's
// length, 0 without one), the counters' dump and an alert for a test.
int queryVoiceStat(int conn_id, std::uint8_t* reply, std::size_t size);
int queryFaxStat(int conn_id, std::uint8_t* reply, std::size_t size);
void alertGenerationTest(std::uint16_t value);
void dumpNmsStat();
// DSP version line n (0..2) as the line query answered it; empty before.
const char* GW_DspVersionLine(int n);
// The UD trace redirect header of kind 0 (IP/UDP) or 1 (Ethernet): its
// destination and source MAC, and for kind 0 the IPv4 source and
// destination (network order) and both UDP ports. 0, or -1 for another
// kind (nothing written).
int GW_SetRedirectHeader(std::uint8_t kind, const std::uint8_t dst_mac[6], const std::uint8_t src_mac[6],
                         std::uint32_t src_ip, std::uint32_t dst_ip, std::uint16_t udp_port);
// Sends the redirect header of that kind to the DSP device.
std::int32_t Set_PassThru_Redirect(std::uint8_t kind);
