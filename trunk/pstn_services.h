// Trunk lines and SMS: what start-up, the main tick, call control and the
// console use of them. The line record, the line states, the group bytes,
// the board masks and the per-port settings live here because call control
// and the console read and write them too.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "vapi/vapi_types.h"

// Ports 0..7; a port belongs to group port / 4 and owns, in every group
// byte, the even bit 2 * (port % 4) and the odd bit 2 * (port % 4) + 1. A
// board mask has the bit 1 << port.
inline constexpr int PSTN_PORTS = 8;
inline constexpr int PSTN_GROUPS = 2;

constexpr int PSTN_Group(int port) { return port / 4; }
constexpr std::uint8_t PSTN_EvenBit(int port) { return static_cast<std::uint8_t>(1u << (2 * (port % 4))); }
constexpr std::uint8_t PSTN_OddBit(int port) { return static_cast<std::uint8_t>(1u << (2 * (port % 4) + 1)); }
constexpr std::uint8_t PSTN_PolarityBit(int port) { return static_cast<std::uint8_t>(1u << (4 + port % 4)); }
constexpr std::uint8_t PSTN_PortBit(int port) { return static_cast<std::uint8_t>(1u << port); }

// Line states (oLineState).
inline constexpr std::uint8_t IDLE_STATE = 0;
inline constexpr std::uint8_t RING_CHECK_STATE = 1;
inline constexpr std::uint8_t RING_START_STATE = 2;
inline constexpr std::uint8_t RING_ACTIVEON_STATE = 3;
inline constexpr std::uint8_t RING_ACTIVEOFF_STATE = 4;
inline constexpr std::uint8_t TALK_WAIT_STATE = 5;
inline constexpr std::uint8_t TALK_OUTGOING_STATE = 7;
inline constexpr std::uint8_t MUTE_BREAK_STATE = 8;
inline constexpr std::uint8_t PULSE_BREAK_STATE = 9;
inline constexpr std::uint8_t PULSE_MAKE_STATE = 10;
inline constexpr std::uint8_t PULSE_IDP_STATE = 11;
inline constexpr std::uint8_t PAUSE_STATE = 13;
inline constexpr std::uint8_t FLASH_STATE = 14;
inline constexpr std::uint8_t FLASH_MUTE_STATE = 15;
inline constexpr std::uint8_t RELEASE_GUARD_STATE = 16;
inline constexpr std::uint8_t RELEASE_STATE = 17;
inline constexpr std::uint8_t RX_SEZ_ACK_STATE = 20;
inline constexpr std::uint8_t RX_RLS_ACK_STATE = 21;
inline constexpr std::uint8_t GROUND_CHECK_STATE = 25;
inline constexpr std::uint8_t GROUND_START_STATE = 26;
inline constexpr std::uint8_t GROUND_ACTIVE_STATE = 27;

// Line events.
inline constexpr std::uint8_t EVT_PSTN_RING = 0xA0;
inline constexpr std::uint8_t EVT_PSTN_RINGSTOP = 0xA1;
inline constexpr std::uint8_t EVT_PSTN_METERING = 0xA2;
inline constexpr std::uint8_t EVT_PSTN_LOOPLOST = 0xA3;
inline constexpr std::uint8_t EVT_PSTN_DIALDONE = 0xA4;
inline constexpr std::uint8_t EVT_PSTN_CONNECT = 0xA5;
inline constexpr std::uint8_t EVT_PSTN_REJECT = 0xA6;
inline constexpr std::uint8_t EVT_PSTN_RELEASE = 0xA7;
inline constexpr std::uint8_t EVT_PSTN_FLASHDONE = 0xA8;

// The call server's line commands (message codes); the Swedish reversal
// supervision tells the seize and the answer apart (g_aucLastLineCmd).
inline constexpr std::uint8_t CMD_PSTN_SEIZE = 0xA0;
inline constexpr std::uint8_t CMD_PSTN_RELEASE = 0xA1;
inline constexpr std::uint8_t CMD_PSTN_ANSWER = 0xA2;
inline constexpr std::uint8_t CMD_PSTN_FLASH = 0xA3;
inline constexpr std::uint8_t CMD_PSTN_MONITOR_LOOP = 0xA5;
inline constexpr std::uint8_t CMD_PSTN_TONE_DETECT = 0xA6;
inline constexpr std::uint8_t CMD_PSTN_CLEAR_TONE_DETECT = 0xA9;

// Trunk countries that change behaviour.
inline constexpr std::uint16_t NATION_UK = 0x44FF;
inline constexpr std::uint16_t NATION_DENMARK = 0x45FF;
inline constexpr std::uint16_t NATION_SWEDEN = 0x46FF;
inline constexpr std::uint16_t NATION_DEFAULT = 0x1FFF;

// One port's line record. The fields marked "printed" are shown by the
// line record dump and stay 0.
struct PstnHandset {
  std::uint8_t oSamplingCount;       // printed
  std::uint8_t oPulseCount;          // printed
  std::uint8_t oLastPulseSample;     // printed
  std::uint8_t oCurrentPulseSample;  // printed
  std::uint8_t oRingPatternCount;    // printed
  std::uint8_t oDtmfPressed;         // printed
  std::uint8_t oDtmfStatus;          // printed
  std::uint8_t oPhoneState;          // printed
  // 1 once digits were dialled on this call (or after a loop-lost report);
  // picks the form of the loop-lost event.
  std::uint8_t oDtmfOutgoing;
  std::uint8_t oLineState;
  std::uint8_t oStateIndex;  // printed
  std::uint8_t bOffHook;     // printed
  std::uint8_t bRinging;     // printed
  std::uint8_t bFirstRing;   // printed
  std::uint8_t oVMWIStatus;  // printed
  // Ring-look ticks of a talking Swedish port without the QMX board.
  std::uint16_t wPrRingTicks;
  std::uint16_t wRingOnTimer;
  std::uint16_t wRingOffTimer;
  std::uint32_t dwLastAudioTone;  // printed
  // Countdown of the timed states, in ticks.
  std::uint32_t dwStateTimer;
  std::uint32_t dwRingTimer;  // printed
};
extern PstnHandset pxHandset[PSTN_PORTS];

// Group bytes (index port / 4).
// Inputs from the QMX status read: the odd bit set = no ring voltage.
extern std::uint8_t g_aucRingLook[PSTN_GROUPS];
// Bit 4 + port % 4: the line polarity.
extern std::uint8_t g_ucQmxPrLook[PSTN_GROUPS];
// The even bit set: the loop current is lost.
extern std::uint8_t g_aucLoopLook[PSTN_GROUPS];
// The odd bit: the metering detector (the polarity nibble instead when the
// first port's metering type is 4 or 5).
extern std::uint8_t g_aucMeterDet[PSTN_GROUPS];
// The metering reference bits, taken by the seize of an idle line.
extern std::uint8_t g_aucMeterBase[PSTN_GROUPS];
// Outputs: the even bit 1 = loop open; the odd bit 1 = speech path normal,
// 0 = muted; the even bit of the LED byte 1 = the port is idle.
extern std::uint8_t g_aucLoopRelay[PSTN_GROUPS];
extern std::uint8_t g_aucMuteRelay[PSTN_GROUPS];
extern std::uint8_t g_aucLedByte[PSTN_GROUPS];

// Board masks (bit 1 << port).
extern std::uint8_t g_ucRingEvtSent;  // the ring was reported for this call
extern std::uint8_t g_ucToneSwitch;   // a pulse port dials by DTMF for the rest of the call
extern std::uint8_t g_ucLoopMonArm;   // loop monitor start pending (line command 0xA5)
extern std::uint8_t g_ucLoopSupArmed;  // loop supervision armed
extern std::uint8_t g_aucLoopMonDelay[PSTN_PORTS];  // scans until the monitor starts (50)

// Settings: the board and line attributes change them, in ticks.
extern std::uint16_t tmRingDetect;  // 35
extern std::uint16_t tmRingStop;    // 1200
extern std::uint8_t DialType;       // 0xFF: bit set = the port dials by DTMF
extern std::uint16_t tmReleaseGuard[PSTN_PORTS];  // 400
extern std::uint8_t PulseRate[PSTN_PORTS];        // 0
extern std::uint16_t tmFlash[PSTN_PORTS];         // 100
extern std::uint8_t FlashType[PSTN_PORTS];        // 0
extern std::uint16_t tmLoopLost[PSTN_PORTS];      // 30
extern std::uint8_t MeteringType[PSTN_PORTS];     // 0 none, 1..5 the detector
extern std::uint8_t TrunkType[PSTN_PORTS];        // 1, stored only
extern std::uint16_t g_awMeterThreshold[PSTN_PORTS];  // 200
extern std::uint16_t g_awPauseTime[PSTN_PORTS];       // 400
extern std::uint8_t g_aucPulseDialQueue[PSTN_PORTS];

// Metering and supervision state that call control sets.
extern std::uint16_t g_awMeterCount[PSTN_PORTS];  // cleared by the seize and the line reset
// The last seize or answer command (CMD_PSTN_SEIZE, CMD_PSTN_ANSWER).
extern std::uint8_t g_aucLastLineCmd[PSTN_PORTS];
// Swedish reversal supervision armed; cleared by the dispatcher after a
// seize.
extern std::uint8_t g_abPrArmed[PSTN_PORTS];
// Ticks until the Swedish reference polarity is taken after an answer.
extern std::uint32_t g_adwPrArmDelay[PSTN_PORTS];

// The LED blink cadence (the board blink request sets it only while every
// port is idle).
extern std::uint8_t g_ucLedBlink;

// The trunk-line defaults: timers, relay patterns, settings, every line
// idle and every input "no ring". Once at start-up, before the straps.
void PSTN_InitDefaults();

// Resets and programs the codec chips over the SPI device. The result is
// not used.
int InitSicofi();

// Switches every AC load relay off (the byte 0xFF).
int PSTN_AcLoadAllOff();
// The console's "loadon" and "loadof": apply or release one port's AC load.
int PSTN_AcLoadOn(int port);
int PSTN_AcLoadOff(int port);

// The per-tick trunk scan.
int PSTN_ScanLines();

// Codec programming asked for by call control and the console.
// The coefficient set of NationCode and the companding byte, written to
// every port with line mode 1 (the registration answer's nation code).
int SelectSicofiCoeffByNation();
// One port's codec parameter set, PARA 1 to 5 (line attribute 35).
int ChangeSicofiPara(int port, int para);
// Line mode 1 on hook, 2 caller-ID reception, 3 off hook; port 0xFF: ports
// 0 to 7.
int SetSicofiLineMode(int port, int mode);
// The 23 countries whose trunks are seized in two steps.
bool IsCtr21Nation(std::uint16_t nation);

// The console's codec register commands. A console port number counts
// from the board's first port; number + first port at most 8, and 8 means
// every port from the first to 7. Results go to the trace.
int WriteSicofiXop(int chip);  // chip 1, 2, 3 (both) or 15
int WriteSicofiSop(int port, const char* hex);
// hex: a block name (th1 th2 th3 im1 im2 frx frr ax ar sop) and its bytes.
int WriteSicofiCop(int port, const char* text);
int ReadSicofiXop(int chip);  // chip 1, 2 or 3 (both)
int ReadSicofiSop(int port);
int ReadSicofiCop(int port);

// The board status frame: every relay released, the LED byte 0x55, or 0xAA
// when alternate is not 0 (the DSP-down loop and the cadence messages).
int WriteSpiBoardStatus(int alternate);

// Starts the SMS timer and event threads.
int SMS_startService();

// --- state call control reads and writes ----------------------------------

inline constexpr int PSTN_MAX_PORTS = PSTN_PORTS;

// The DSP caller-ID detector flags of one port.
struct PstnCidDetFlags {
  std::uint8_t bCidDetOn;    // the detector is on
  std::uint8_t bCidDetUsed;  // it was on, or a DTMF caller ID came, this ringing cycle
};
extern PstnCidDetFlags CidDetFlags[PSTN_MAX_PORTS];

// A port's SMS call status, 0 without an SMS session. Written by the SMS
// threads.
extern std::atomic<std::uint8_t> smsStatus[PSTN_MAX_PORTS];

// The port's caller-ID buffer: the raw block the DSP's detector delivered,
// or DTMF caller-ID digits as characters of "0123456789*#ABCD" (at most
// 254 and a terminating zero). usLength is the fill count. Written on the
// DSP receive thread; the main tick clears the count on an idle tick.
inline constexpr std::size_t GW_CID_BUFFER_SIZE = 256;
inline constexpr std::size_t PSTN_CID_MAX_CHARS = 254;
struct PortCidBufferRec {
  std::uint16_t usLength;
  std::uint8_t aucData[GW_CID_BUFFER_SIZE];
};
extern PortCidBufferRec PortCidBuffer[PSTN_MAX_PORTS];
// The caller ID of this ringing cycle is known (an FSK block came, or a
// DTMF caller ID was delivered).
extern std::atomic<std::uint8_t> g_abCidDelivered[PSTN_MAX_PORTS];
// UK: a caller-ID block came (the AC load goes off 10 silent ticks later).
extern std::atomic<std::uint8_t> g_abUkAcLoad[PSTN_MAX_PORTS];
extern std::uint32_t g_adwUkAcLoadTicks[PSTN_MAX_PORTS];
// UK: ringing started from idle and the line reversal is not decided yet;
// the polarity bit (0/1) when it started.
extern std::uint8_t g_abUkRingStart[PSTN_MAX_PORTS];
extern std::uint8_t g_aucUkPolAtRing[PSTN_MAX_PORTS];
// DTMF caller ID: ticks since the last digit, and the next character to
// test for the end marker.
extern std::uint8_t g_aucCidIdleTicks[PSTN_MAX_PORTS];
extern std::uint8_t g_aucCidScanIdx[PSTN_MAX_PORTS];
// Ring bursts ended in this ringing cycle.
extern std::uint8_t g_aucRingBursts[PSTN_MAX_PORTS];

// CTR21 two-step seize: ticks left of the port's seize. The seize sets 30;
// the per-port timer pass of call control decreases it once per tick while
// it is not 0 (the seize's own tick gives the first decrease), closes the
// loop and sets codec line mode 3 when it reaches 20, and sets the mute bit
// (speech path normal) when it reaches 0.
inline constexpr std::uint8_t PSTN_CTR21_SEIZE_TICKS = 30;
inline constexpr std::uint8_t PSTN_CTR21_LOOP_CLOSE = 20;
extern std::uint8_t g_aucCtr21SeizeCnt[PSTN_MAX_PORTS];

// Pulse timings by PulseRate (state timer values: N lasts N + 1 ticks).
inline constexpr int PSTN_PULSE_RATES = 4;
extern const std::uint8_t g_aucPulseBreak[PSTN_PULSE_RATES];
extern const std::uint8_t g_aucPulseMake[PSTN_PULSE_RATES];
extern const std::uint8_t g_aucPulseIdp[PSTN_PULSE_RATES];

// --- line operations call control runs ------------------------------------
// Line commands 0xA0 to 0xA3, a pulse dial command (0x47: the digit code is
// the value byte of the body's first element) and tone detection off.
int PSTN_SeizeCommand(std::uint8_t port);
int PSTN_ReleaseCommand(std::uint8_t port);
int PSTN_AnswerCommand(std::uint8_t port);
int PSTN_FlashCommand(std::uint8_t port);
int PSTN_DialPulseCommand(std::uint8_t port, const std::uint8_t* body, std::uint16_t length);
int PSTN_ClearToneDetect(std::uint8_t port);
// The full line reset: muted, masks and queue cleared, IDLE_STATE, the DSP
// connection destroyed. The loop bit and the line mode are the caller's.
int PSTN_ResetLine(std::uint8_t port);
// The port's DSP connection was destroyed: the caller ID and ring bursts of
// the cycle are forgotten.
void PSTN_ClearConnFlags(std::uint8_t port);
// A DTMF digit (code 0..15) detected on the port, for the DTMF caller ID.
// DSP receive thread.
void PSTN_AddCidDigit(std::uint8_t port, std::uint8_t digit);
// The port's UK ring and AC-load state cleared and its AC load off.
void PSTN_ResetPortMonitor(int port);
// The port's caller-ID message (type byte, length byte, length bytes,
// checksum) summed modulo 256 over its buffer: 0 when intact.
std::uint8_t PSTN_CallerIdChecksum(std::uint8_t port, std::uint8_t length);
// A call-server message for a port in an SMS session: acts on the release
// and answer commands only.
int SMS_lineCommand(std::uint8_t port, std::uint8_t code);

// Line actions asked for on other threads (the SMS threads, the console)
// run on the main tick at the start of its next trunk scan, in the order
// posted, so that the line record keeps one writer.
enum class PstnLineAction : std::uint8_t {
  Seize,         // PSTN_SeizeCommand
  Answer,        // PSTN_AnswerCommand, the last line command then 0xA2
  Release,       // PSTN_ReleaseCommand
  SmsSeize,      // an incoming SMS call off hook: loop closed, line mode 3, TALK_OUTGOING
  SmsDialSeize,  // a console SMS send: the seize as for 0xA0 then 0xA5
  SmsRelease,    // the end of an SMS call: the release, then the DSP connection destroyed
};
// false when the port is out of range or its queue is full (then logged).
bool PSTN_PostLineAction(int port, PstnLineAction action);
// The main tick's step: runs every posted action. PSTN_ScanLines calls it.
void PSTN_RunLineActions();

// The SMS service's producers, on the DSP receive thread: each posts one
// event for the port's SMS call without waiting.
int smsDataEvtCB(int port, const VapiEvtUndefined* record);  // indication 0x8805
int smsDataEvtCB_fromCID(int port, int length, const std::uint8_t* bytes);
int smsCmpltCB(int port);          // indication 0x8802, event 8
int smsToneGenCompltCB(int port);  // event 2
int smsCASToneDetectCB(int port);  // event 1, tone 113
// The port's DSP connection is being destroyed: 1 when it had an SMS call
// (then its state is cleared), else 0.
int SMS_clearPortSession(int port);

// The SMS console words.
int SMS_closeSession(int port);   // smsclo
int SMS_showBufStatus();          // smstat
int SMS_dumpTimers();             // hver
int SMS_enableAccept(int port);   // enacpt
int SMS_sdmfR1(int port);         // sdmfr1
int SMS_featureSet(int port);     // smsctl

// The SMS service's entry points for the call server's SMS orders.
// Starts SMS reception on the port (a call from a service centre) with
// the protocol 1..3 and the centre number, or, with none, the port's last
// caller-ID number: 0 started, 1 not.
int SMS_startRcvByCid(std::uint8_t port, std::uint8_t protocol, const char* number);
// Sends an SMS from the port: protocol 1..3, the number to dial, the
// address block, the second number and the text (zero-terminated each).
void SMS_sendMsg(std::uint8_t port, std::uint8_t protocol, const char* dial, const char* address,
                 const char* second, const char* text);
// The port's current SMS message slot: its 8-character time stamp into
// stamp (8 bytes, not terminated) and its centre number into centre (size
// bytes with the terminating zero). 0, or -1 when the port has no slot
// (then stamp and centre are left as they were).
int SMS_CurrentSlotInfo(std::uint8_t port, char* stamp, char* centre, std::size_t size);
