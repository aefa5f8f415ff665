// The SMS connection of a port (SMSConnCommon, smsSeizeLine and
// smsDestroyConn in sms_service.h) and the line words the call server and
// the console reach: SMS_lineCommand, SMS_closeSession, SMS_sendMsg (in
// pstn_services.h). Line actions go to the main tick (pstn_handoff.h); the
// DSP commands go at once.
#pragma once

#include "trunk/sms_service.h"

// The DSP side of an SMS connection: the DSP's own address and UDP port,
// and the far side, the board's first RTP port of the port.
inline constexpr std::uint16_t SMS_DSP_UDP_PORT = 5004;
constexpr std::uint16_t smsHostRtpPort(int port) { return static_cast<std::uint16_t>(8002 + 4 * port); }
