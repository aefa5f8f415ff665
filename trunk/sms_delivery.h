// The start and end of an SMS call on the message store: a reception from a
// service centre, the dialling of a message to send, the common end and the
// report to the call server. The entry points are declared in
// sms_service.h and pstn_services.h; this adds what their steps share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "trunk/sms_store.h"

// The text of a message to send that has none.
inline constexpr char SMS_DEFAULT_TEXT[] = "Hi!! It's a nice day to play. Good Luck!";

// Causes of the call's end.
inline constexpr int SMS_CAUSE_TONE_TIMEOUT = 83;  // a dialled digit's tone did not end
inline constexpr int SMS_CAUSE_NO_ANSWER_KT = 96;  // the KT centre did not answer the dialling
inline constexpr int SMS_CAUSE_NO_ANSWER = 99;     // the centre's first message did not come
inline constexpr int SMS_CAUSE_KT_FINAL = 97;      // KT: ended after the final acknowledge
inline constexpr int SMS_CAUSE_TOO_LONG = 0xD0;    // the order does not fit a slot or a frame

// The dialling's timers, in 10 ms ticks.
inline constexpr int SMS_DIAL_START_TICKS = 100;
inline constexpr int SMS_DIAL_TONE_TICKS = 200;
inline constexpr int SMS_ANSWER_TICKS = 800;
inline constexpr int SMS_ANSWER_TICKS_KT = 500;

// The joined text of a received message, at most this many bytes.
inline constexpr std::size_t SMS_JOINED_TEXT_MAX = 1023;

// The protocol a service centre's caller id stands for (whole-text
// comparison): 1, 2, 3 (KT), or 0 for any other number.
int smsProtocolOfCentre(const char* number);

// The address block of a send order ([length][digits]... within length
// bytes, ending early at a zero length byte) into the slot: the first entry
// the peer number, up to five more the further addresses, each cut to 31
// digits; an entry that reaches past the block's end ends the walk. The
// entries after the first, or -1 when the block has no whole entry (the
// slot's peer number then untouched).
int smsTakeAddressBlock(SmsMsgSlot* slot, const char* block, std::size_t length);

// The tone id that dials a character: 74 for '0', 65..73 for '1'..'9', 75
// for '*', 76 for '#', the character code + 16 otherwise.
int smsDtmfToneId(char c);

// The dialling of a port: digits to dial and digits dialled.
int smsDialCount(int port);
int smsDialIndex(int port);
// Forgets the port's dialling (count and index 0).
void smsResetDial(int port);
