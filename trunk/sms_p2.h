// SMS protocol 2: the data-link exchange between the gateway (the terminal)
// and a service centre, the DSP doing the FSK and the framing. The start
// callback, the receiver and the senders, chained by the port's SMS timer;
// the saved timer waits for the end of the gateway's own INFO_MO.
// sms_service.h declares the callbacks the service calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "trunk/sms_service.h"

// Data-link message types (byte 9 of a record sent; byte 0 of a message
// received, bit 7 masked off).
inline constexpr std::uint8_t DLL_SMS_EST_P2 = 0x00;
inline constexpr std::uint8_t DLL_SMS_INFO_MO_P2 = 0x10;
inline constexpr std::uint8_t DLL_SMS_INFO_MT_P2 = 0x11;
inline constexpr std::uint8_t DLL_SMS_INFO_STA_P2 = 0x12;
inline constexpr std::uint8_t DLL_SMS_NACK_P2 = 0x13;
inline constexpr std::uint8_t DLL_SMS_ACK0_P2 = 0x14;
inline constexpr std::uint8_t DLL_SMS_ACK1_P2 = 0x15;
inline constexpr std::uint8_t DLL_SMS_ENQ_P2 = 0x16;
inline constexpr std::uint8_t DLL_SMS_REL_P2 = 0x17;

// The parameter of an ACK that carries the centre's answer.
inline constexpr std::uint8_t SMS_P2_RESPONSE_TYPE = 0x1F;

// Causes (slot cause and SMS_done's cause).
inline constexpr int SMS_P2_RX_ERROR = 1;       // reception error, or a split message that cannot be joined
inline constexpr int SMS_P2_UNDEFINED = 3;      // a message of an undefined type
inline constexpr int SMS_P2_TIMER_BUSY = 81;    // the start found the port's timer busy, or could not answer
inline constexpr int SMS_P2_BAD_STATE = 82;     // an ACK out of turn, or three NACK/ENQ in a row
inline constexpr int SMS_P2_REL_NO_DATA = 86;   // the centre released before any data
inline constexpr int SMS_P2_NO_REPLY_EST = 96;  // no answer after the gateway's EST
inline constexpr int SMS_P2_NO_REPLY = 100;     // no answer after the gateway's ENQ or REL
inline constexpr int SMS_P2_NO_RESPONSE_TYPE = 0x80;  // an ACK without Response Type

// Timers, in 10 ms ticks.
inline constexpr int SMS_P2_T_WAIT = 760;     // the centre's next message
inline constexpr int SMS_P2_T_END = 350;      // the end after a release
inline constexpr int SMS_P2_T_REPLY = 20;     // the gateway's reply
inline constexpr int SMS_P2_T_REPEAT = 10;    // a repeat the centre asked for
inline constexpr int SMS_P2_T_GIVE_UP = 160;  // the end after three NACK/ENQ
inline constexpr int SMS_P2_T_INFO_MO = 200;  // INFO_MO on the line: until the ENQ, without the DSP's word
inline constexpr int SMS_P2_T_INFO_MO_DONE = 80;  // after the DSP's transmit-complete, until the ENQ

// The joining buffer of a port: the first piece of an INFO_MT that the DSP
// delivers in two waits here for the second.
inline constexpr std::size_t SMS_P2_JOIN_SIZE = 268;

// 1 when byte 1 is below 6 (too short); the value of the Response Type when
// its bit 7 is set, else 0 (positive); 0x80 without one. The parameters are
// read within the message's own length and the size bytes received.
int smsParseAck_P2(const std::uint8_t* msg, std::size_t size);

// Timer callbacks (port, reason); those without a cause ignore the reason.
// The result is that of the timer start (the DSP call's for
// sndSmsInfoSta_P2).
int smsStartTimer_P2(int port, int unused = 0);  // 20 ticks, then sndSmsEnq
int sndSmsEST_P2(int port, int reason);
int sndSmsInfoMO(int port, int unused = 0);
int sndSmsInfoSta_P2(int port, int unused = 0);
int sndSmsNack_P2(int port, int cause);
int sndSmsAck_P2(int port, int cause);
int sndSmsEnq(int port, int unused = 0);
int sndSmsRel_P2(int port, int cause);

// The second piece of a split INFO_MT did not come in time: a reception
// error (timer callback).
int smsJoinTimeout_P2(int port, int unused = 0);

// Test tooling: whether the port's joining buffer holds a first piece, and
// its length.
bool smsJoinPending_P2(int port, std::size_t* length = nullptr);

