// The KT protocol: the operator's fixed-line SMS variant. The centre opens
// with a CAS tone that the gateway answers with its acknowledge tone; its
// acknowledgements ACK-C and ACK-F are tone bursts the gateway stops itself
// after the lengths of the SMSACKC_STOP and SMSACKF_STOP keys. The start
// callback, the receiver and the senders, chained by the port's SMS timer;
// sms_service.h declares the callbacks the service calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "trunk/sms_service.h"

// Message types (bits 0-3 of byte 0; bits 4-6 the sequence number, bit 7
// more messages follow). A CAS tone (event status 8, no data) is type 16.
inline constexpr int SMS_KT_CAM = 0;
inline constexpr int SMS_KT_MSG = 2;
inline constexpr int SMS_KT_REPEAT = 6;
inline constexpr int SMS_KT_REL = 8;
inline constexpr int SMS_KT_CAS = 16;

// Parameters looked up.
inline constexpr std::uint8_t SMS_KT_PARAM_CAM = 2;      // what the gateway answers a CAM with
inline constexpr std::uint8_t SMS_KT_PARAM_REPEAT = 13;  // traced in a repeat request
inline constexpr std::uint8_t SMS_KT_PARAM_REL = 14;     // 1 = success

// Reasons of an ACK-C: value 1 for '!', 3 for '&', 6 for any other.
inline constexpr int SMS_KT_ACKC_OK = '!';
inline constexpr int SMS_KT_ACKC_AGAIN = '&';

// The acknowledge tone of the tone generator.
inline constexpr std::uint8_t SMS_KT_ACK_TONE = 83;

// Causes (slot cause and SMS_done's cause).
inline constexpr int SMS_KT_RX_ERROR = 1;
inline constexpr int SMS_KT_UNDEFINED = 3;
inline constexpr int SMS_KT_TIMER_BUSY = 81;  // the start found the port's timer busy, or could not answer
inline constexpr int SMS_KT_BAD_STATE = 82;   // an undefined CAM parameter, or a repeat with nothing sent
inline constexpr int SMS_KT_TONE_TIMEOUT = 83;
inline constexpr int SMS_KT_REL_NO_DATA = 86;
inline constexpr int SMS_KT_NO_REPLY = 96;
inline constexpr int SMS_KT_DONE = 97;        // the normal end after ACK-F or after the gateway's message
inline constexpr int SMS_KT_SEND = 100;
inline constexpr int SMS_KT_NO_PART = 0xD0;
inline constexpr int SMS_KT_REL_FAIL = 0xFF;

// Timers, in 10 ms ticks.
inline constexpr int SMS_KT_T_ANSWER = 500;     // the CAS tone or the next message
inline constexpr int SMS_KT_T_ACK_TONE = 300;   // the acknowledge tone's end
inline constexpr int SMS_KT_T_ACKC_END = 500;   // after the ACK-C tone
inline constexpr int SMS_KT_T_ACKF_END = 160;   // after the ACK-F tone
inline constexpr int SMS_KT_T_SSM = 500;        // after the gateway's message
inline constexpr int SMS_KT_T_MORE = 30;        // the next part of a message announcing more
inline constexpr int SMS_KT_T_SSM_START = 5;    // the gateway's message after a CAM asking for it
inline constexpr int SMS_KT_T_REL = 10;         // the end after the centre's release
inline constexpr int SMS_KT_T_GIVE_UP = 20;     // the end after the fourth fault in a row

// The first value byte of the first parameter of that type, 0xFF when byte
// 1 is below 3 or there is none. Read within the message's length and the
// size bytes received.
std::uint8_t smsFindParam_KT(const std::uint8_t* msg, std::size_t size, std::uint8_t type);

// Senders: timer callbacks (port, reason); the result is that of the timer
// start.
int sndSmsAck_KT(int port, int unused = 0);
int sndSmsAckC_KT(int port, int reason);
int SMS_sndSmsAckC_Stop_KT(int port, int reason);
int sndSmsAckF_KT(int port, int reason);
int SMS_sndSmsAckF_Stop_KT(int port, int reason);
int sndSmsSSM_KT(int port, int unused = 0);

// Senders of the protocol no step calls: one template each, 0.
int sndSmsCAM_KT(int port);
int sndSmsSDM_KT(int port);
int sndSmsEDM_KT(int port);
int sndSmsESM_KT(int port);
int sndSmsRM_KT(int port);
int sndSmsFSM_KT(int port);
int sndSmsDCM_KT(int port);
// The DSP's CAS detector set-up (with flag 0 also templates 37 and 40). 0.
int smsStartCasDetect_KT(int port, int flag);
