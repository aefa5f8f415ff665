// The SMS DSP templates and their senders, and the per-port protocol
// callbacks. The declarations the protocols and the store use are in
// sms_service.h; this header adds the patch-and-send step of the rows the
// protocols change in place.
#pragma once

#include <cstdint>
#include <span>

#include "trunk/sms_service.h"

// One byte of a template row to change before it is sent.
struct SmsTplPatch {
  std::uint8_t offset;
  std::uint8_t value;
};

// Changes the bytes of row index (the change stays in the row) and sends the
// row as it then stands; no other patch or send of a row comes between the
// two. The status of VAPI_PassThru, VAPI_ERR_INVALID_PARAM for a row outside
// 0..50 (nothing changed) or a record length outside 8..252 (not sent).
int smsPassThruPatched(int index, int port, std::span<const SmsTplPatch> patches);

// Test and benchmark tooling: a set of the caller's own for the port (it
// must outlive its use); nullptr puts protocol 1's back.
void smsSetPortOps(int port, const SmsProtocolOps* ops);

// A copy of a row as it stands, for the console and tests.
void smsTemplateRow(int index, std::uint8_t out[SMS_DSP_ROW]);

struct GtlMessage;
// What the SMS senders hand to the DSP library: VAPI_PassThru(id, level,
// message) without request information or response buffer. Tests and
// benchmarks replace it.
using SmsPassThruFn = int (*)(std::uint32_t id, std::uint8_t level, GtlMessage* msg);
SmsPassThruFn& smsPassThruSeam();
