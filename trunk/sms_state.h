// The per-port SMS call state beside smsStatus (pstn_services.h): the
// counters of the SMS call that the protocol receivers keep.
#pragma once

#include <atomic>
#include <cstdint>

#include "trunk/pstn_services.h"

// SMS call status values of smsStatus.
inline constexpr std::uint8_t SMS_ST_NONE = 0;
inline constexpr std::uint8_t SMS_ST_RCV_OPEN = 1;     // reception opened on a centre's caller id
inline constexpr std::uint8_t SMS_ST_ANSWERED = 2;     // line answered, waiting for the first message
inline constexpr std::uint8_t SMS_ST_RCV_LAST = 4;     // user data received, last part
inline constexpr std::uint8_t SMS_ST_RCV_MORE = 5;     // user data received, more parts follow
inline constexpr std::uint8_t SMS_ST_REL_RCVD = 7;     // release received from the centre
inline constexpr std::uint8_t SMS_ST_DIALLING = 0x81;  // outgoing transfer prepared, dialling
inline constexpr std::uint8_t SMS_ST_EST_RCVD = 0x82;  // establishment received
inline constexpr std::uint8_t SMS_ST_ENQ_SENT = 0x83;  // enquiry sent (protocol 2)
inline constexpr std::uint8_t SMS_ST_DATA_SENT = 0x84; // user data sent, waiting for the acknowledgement
inline constexpr std::uint8_t SMS_ST_MORE_SENT = 0x85; // further data sent
inline constexpr std::uint8_t SMS_ST_CAS_ACK = 0x86;   // KT CAS acknowledge received
inline constexpr std::uint8_t SMS_ST_ACK_RCVD = 0x87;  // (negative) acknowledgement received, releasing
inline constexpr std::uint8_t SMS_ST_CAM_RCVD = 0x88;  // KT CAM received
inline constexpr std::uint8_t SMS_ST_ACKF_SENT = 0x89; // KT ACK-F sent

// Consecutive faulty or repeated exchanges, data messages and messages
// received in the port's SMS call.
extern std::atomic<std::uint8_t> smsDupCnt[PSTN_MAX_PORTS];
extern std::atomic<std::uint8_t> smsRxDataCnt[PSTN_MAX_PORTS];
extern std::atomic<std::uint8_t> smsRxMsgCnt[PSTN_MAX_PORTS];

// smsStatus and the three counters of the port := 0.
void smsClearPortState(int port);
