// Placeholder: completed by trunk/. No line is served yet: the defaults,
// the codec set-up, the relays, the scan, the line commands and the SMS
// service do nothing; every line stays idle and no port has an SMS session.
#include "trunk/pstn_services.h"

PstnHandset pxHandset[PSTN_MAX_PORTS] = {};
PstnCidDetFlags CidDetFlags[PSTN_MAX_PORTS] = {};
std::uint8_t DialType = 0xFF;
std::uint8_t g_ucToneSwitch = 0;
std::uint8_t g_ucLoopMonArm = 0;
std::uint8_t g_abPrArmed[PSTN_MAX_PORTS] = {};
std::uint8_t g_aucLastLineCmd[PSTN_MAX_PORTS] = {};
std::atomic<std::uint8_t> smsStatus[PSTN_MAX_PORTS] = {};

void PSTN_InitDefaults() {}

int InitSicofi() { return 0; }

int PSTN_AcLoadAllOff() { return 0; }

int PSTN_ScanLines() { return 0; }

int SMS_startService() { return 0; }

// Placeholder: completed by trunk/ (line commands).
int PSTN_SeizeCommand(std::uint8_t /*port*/) { return 0; }
int PSTN_ReleaseCommand(std::uint8_t /*port*/) { return 0; }
int PSTN_AnswerCommand(std::uint8_t /*port*/) { return 0; }
int PSTN_FlashCommand(std::uint8_t /*port*/) { return 0; }
int PSTN_DialPulseCommand(std::uint8_t /*port*/, const std::uint8_t* /*body*/, std::uint16_t /*length*/) { return 0; }
int PSTN_ClearToneDetect(std::uint8_t /*port*/) { return 0; }
// Placeholder: completed by trunk/ (line state machine).
int PSTN_ResetLine(std::uint8_t /*port*/) { return 0; }
// Placeholder: completed by trunk/ (codec programming).
int SetSicofiLineMode(std::uint8_t /*port*/, std::uint8_t /*mode*/) { return 0; }
// Placeholder: completed by trunk/ (SMS service).
int SMS_lineCommand(std::uint8_t /*port*/, std::uint8_t /*code*/) { return 0; }
