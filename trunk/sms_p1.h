// SMS protocol 1: the data-link exchange between the gateway (the terminal)
// and a service centre, the DSP doing the FSK and the framing. The start
// callback, the receiver and the six senders, chained by the port's SMS
// timer; sms_service.h declares the callbacks the service calls.
#pragma once

#include <cstdint>

#include "trunk/sms_service.h"

// Data-link message types (byte 9 of a record sent, byte 0 of a message
// received with bit 7 set; 0x11 is data with more to follow).
inline constexpr std::uint8_t DLL_SMS_DATA_P1 = 0x91;
inline constexpr std::uint8_t DLL_SMS_ERROR_P1 = 0x92;
inline constexpr std::uint8_t DLL_SMS_EST_P1 = 0x93;
inline constexpr std::uint8_t DLL_SMS_REL_P1 = 0x94;
inline constexpr std::uint8_t DLL_SMS_ACK_P1 = 0x95;
inline constexpr std::uint8_t DLL_SMS_NACK_P1 = 0x96;

// Causes of the protocol (slot cause and SMS_done's cause).
inline constexpr int SMS_P1_RX_ERROR = 1;      // the DSP reported a reception error
inline constexpr int SMS_P1_UNDEFINED = 3;     // a message of an undefined type
inline constexpr int SMS_P1_TIMER_BUSY = 81;   // the start found the port's timer busy
inline constexpr int SMS_P1_BAD_STATE = 82;    // an acknowledgement or error out of turn
inline constexpr int SMS_P1_REL_NO_DATA = 86;  // the centre released before any data
inline constexpr int SMS_P1_NO_REPLY = 96;     // no message after EST or after an acknowledgement
inline constexpr int SMS_P1_NO_REL = 97;       // the last acknowledgement not followed by a release
inline constexpr int SMS_P1_NO_END = 98;       // an acknowledgement repeated after the release, no end
inline constexpr int SMS_P1_DIAL_TIMEOUT = 99; // nothing from the centre after the dialling
inline constexpr int SMS_P1_NO_ACK = 100;      // sent data not acknowledged
inline constexpr int SMS_P1_NO_PART = 0xD0;    // more than ten parts, or no slot for a further part

// Timers, in 10 ms ticks.
inline constexpr int SMS_P1_T_DATA = 430;
inline constexpr int SMS_P1_T_WAIT = 500;
inline constexpr int SMS_P1_T_REL = 30;
inline constexpr int SMS_P1_T_REPLY = 10;
inline constexpr int SMS_P1_T_ERROR = 30;
inline constexpr int SMS_P1_T_UNDEFINED = 20;
inline constexpr int SMS_P1_T_DIAL_INVALID = 600;

// The senders. Each sends templates 32 and 25, then its record, then arms
// the port's timer, and logs the timer start's result; -1 and nothing sent
// when the port has no SMS call (a timer that outlived its call). They are
// timer callbacks (port, reason); sndSmsData_P1 and sndSmsEST_P1 take no
// cause. The result is that of the timer start.
int sndSmsData_P1(int port, int unused);
int sndSmsError(int port, int cause);
int sndSmsEST_P1(int port, int unused);
// sndSmsRel is declared in sms_service.h (protocols 2 and KT use it too).
int sndSmsAck_P1(int port, int cause);
int sndSmsNack(int port, int cause);
