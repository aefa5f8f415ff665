// Caller-ID generation and detection handlers of a connection.
//
// Parameter blocks: a VapiCidGenBlock for the generation start (its mode
// byte picks the message command), none for the stop, a VapiCidDetBlock
// (the country's settings, the detection type in ucEnableType) for
// detection.
//
// A generation completes only when the DSP's caller-ID-complete indication
// (0x803D) arrives after the message command's answer. That wait is bounded
// by the channel's response time-out: an indication that never comes fails
// the request with -68006 instead of holding the channel.
#pragma once

#include <cstdint>

#include "vapi/vapi_types.h"

std::int32_t VCORE_StartCallerId(VapiChannel* channel, GtlMessage* msg);
std::int32_t VCORE_StopCallerId(VapiChannel* channel, GtlMessage* msg);
std::int32_t VCORE_EnableCIDDetection(VapiChannel* channel, GtlMessage* msg);
