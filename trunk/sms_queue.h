// The SMS event queue: a System V queue whose key is ftok of /msg/sms under
// the board root, made through the board layer (so that the key offset and
// the board restart apply to it). One message per DSP event: the event
// type as the message type, then port, status, length and the data bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "trunk/sms_service.h"

// What the queue must hold (16 messages of the largest size).
inline constexpr int SMS_QUEUE_BYTES = 4416;
// Bytes behind the type: port, status, length, at most 264 data bytes.
inline constexpr std::size_t SMS_MSG_HEAD = 8;
inline constexpr std::size_t SMS_MSG_BODY = SMS_MSG_HEAD + SMS_EVT_DATA_MAX;

// Makes the key file when missing, opens the queue (mode 0600) and raises
// its size to SMS_QUEUE_BYTES: the queue id, or -1 with errno.
int smsQueueOpen();
// The open queue's id, -1 before.
int smsQueueId();
// Forgets (and removes) the queue: test and benchmark tooling.
void smsQueueClose();

// Posts one event without waiting: 0, or -1 with errno (EAGAIN when the
// queue is full). length is cut to SMS_EVT_DATA_MAX.
int smsQueuePost(int type, int port, std::int16_t status, const std::uint8_t* data, std::size_t length);

// Takes one message of any type into out, long ones cut; blocking or not:
// the bytes received behind the type, or -1 with errno. out->length never
// passes the data bytes received.
long smsQueueReceive(SmsEvtMsg* out, bool wait);

// The message's fields read from bytes received behind the type (n of them).
void smsDecodeEvt(long type, const std::uint8_t* body, std::size_t n, SmsEvtMsg* out);
