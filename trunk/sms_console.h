// The SMS debug words' handlers (SMS_dumpTimers, SMS_enableAccept,
// SMS_sdmfR1, SMS_featureSet in pstn_services.h) and the SMS receive dump
// the protocols print every received event with.
#pragma once

#include <cstdint>

#include "trunk/sms_service.h"

// The trace of a received SMS event: a head line, then the first length + 2
// bytes of data (never more than the event's data field), sixteen a line.
// 0.
int smsDumpRx(int port, const std::uint8_t* data, int status, int length);

// Template 35 with its two words := a x 10 and b x 10, sent on the
// connection: the status of the send.
int smsSetFskTiming(int conn, int a, int b);
