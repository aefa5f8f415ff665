// Placeholder: completed by trunk/. The line commands, the line reset and
// the SMS service do nothing yet; no port has an SMS session.
#include "trunk/pstn_services.h"

PstnCidDetFlags CidDetFlags[PSTN_MAX_PORTS] = {};
std::atomic<std::uint8_t> smsStatus[PSTN_MAX_PORTS] = {};

// Placeholder: completed by trunk/ (SMS service).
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
// Placeholder: completed by trunk/ (SMS service).
int SMS_lineCommand(std::uint8_t /*port*/, std::uint8_t /*code*/) { return 0; }
