// The TDM bus set-up of a device, on its supervisor channel. Parameter
// block: a VapiTdmParams holding as many bus entries as its count says.
#pragma once

#include <cstdint>

#include "vapi/vapi_types.h"

std::int32_t VCORE_SetTDMParams(VapiChannel* channel, GtlMessage* msg);
