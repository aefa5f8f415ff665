// Trunk lines and SMS: the operations start-up, the main tick and call
// control use, and the per-port line state call control touches.
// Placeholder: completed by trunk/ (line state machine, line commands, QMX
// and relays, codec programming, SMS service). The line state is laid out;
// the operations do nothing yet.
#pragma once

#include <atomic>
#include <cstdint>

// The trunk-line defaults: timers, detector frequencies, relay patterns,
// every line idle.
void PSTN_InitDefaults();

// Resets and programs the codec chips over the SPI device.
int InitSicofi();

// Switches every AC load relay off.
int PSTN_AcLoadAllOff();

// The per-tick trunk scan.
int PSTN_ScanLines();

// Starts the SMS timer and event threads.
int SMS_startService();

// --- the line record and the state call control reads and writes ---------

inline constexpr int PSTN_MAX_PORTS = 8;

// Line states (oLineState) named outside trunk/.
inline constexpr std::uint8_t IDLE_STATE = 0;
inline constexpr std::uint8_t TALK_OUTGOING_STATE = 7;

// One port's line record, fields in the record's order.
struct PstnHandset {
  std::uint8_t oSamplingCount;
  std::uint8_t oPulseCount;
  std::uint8_t oLastPulseSample;
  std::uint8_t oCurrentPulseSample;
  std::uint8_t oRingPatternCount;
  std::uint8_t oDtmfPressed;
  std::uint8_t oDtmfStatus;
  std::uint8_t oPhoneState;
  std::uint8_t oDtmfOutgoing;  // 1 once a dial command arrived
  std::uint8_t oLineState;
  std::uint8_t oStateIndex;
  std::uint8_t bOffHook;
  std::uint8_t bRinging;
  std::uint8_t bFirstRing;
  std::uint8_t oVMWIStatus;
  std::uint16_t wPrRingTicks;
  std::uint16_t wRingOnTimer;
  std::uint16_t wRingOffTimer;
  std::uint32_t dwLastAudioTone;
  std::uint32_t dwStateTimer;
  std::uint32_t dwRingTimer;
};
extern PstnHandset pxHandset[PSTN_MAX_PORTS];

// The DSP caller-ID detector flags of one port.
struct PstnCidDetFlags {
  std::uint8_t bCidDetOn;    // the detector is on
  std::uint8_t bCidDetUsed;  // it was on, or a DTMF caller ID came, this ringing cycle
};
extern PstnCidDetFlags CidDetFlags[PSTN_MAX_PORTS];

// Board masks, bit 1 << port.
extern std::uint8_t DialType;        // set: the port dials by DTMF (0xFF)
extern std::uint8_t g_ucToneSwitch;  // a pulse port dials by DTMF for the rest of the call
extern std::uint8_t g_ucLoopMonArm;  // loop monitor start pending
// The polarity-reversal supervision of a port is armed; the last seize or
// answer command of the port (0xA0, 0xA2).
extern std::uint8_t g_abPrArmed[PSTN_MAX_PORTS];
extern std::uint8_t g_aucLastLineCmd[PSTN_MAX_PORTS];
// A port's SMS call status, 0 without an SMS session. Written by the SMS
// threads.
extern std::atomic<std::uint8_t> smsStatus[PSTN_MAX_PORTS];

// --- line operations call control runs (placeholders until trunk/ builds
// the line commands, the codec line modes and the SMS service) ------------
int PSTN_SeizeCommand(std::uint8_t port);
int PSTN_ReleaseCommand(std::uint8_t port);
int PSTN_AnswerCommand(std::uint8_t port);
int PSTN_FlashCommand(std::uint8_t port);
int PSTN_DialPulseCommand(std::uint8_t port, const std::uint8_t* body, std::uint16_t length);
int PSTN_ClearToneDetect(std::uint8_t port);
int PSTN_ResetLine(std::uint8_t port);
int SetSicofiLineMode(std::uint8_t port, std::uint8_t mode);
// A call-server message for a port in an SMS session: acts on the release
// and answer commands only.
int SMS_lineCommand(std::uint8_t port, std::uint8_t code);
