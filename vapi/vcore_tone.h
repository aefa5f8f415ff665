// Tone generation handlers of a connection. Parameter blocks: a VapiToneRow
// (the country's row, its first byte the direction) for the start, one
// 16-bit stop parameter for the stop.
#pragma once

#include <cstdint>

#include "vapi/vapi_types.h"

std::int32_t VCORE_StartTone(VapiChannel* channel, GtlMessage* msg);
std::int32_t VCORE_StopTone(VapiChannel* channel, GtlMessage* msg);
