// Switching a VoIP connection to T.38 fax in place, and the T.38 options of
// a connection.
//
// The switch closes the voice path, destroys the connection's DSP channel
// and creates a FoIP channel in its place (on the device's supervisor
// channel, through a copy of the request), moves the channel record to the
// new DSP channel, makes it a FoIP connection and sends it the fax options
// and fax level. Its parameter block is a VapiT38Options or none (the
// options stored on the connection are then used); it counts its first step
// as state 0.
//
// The options handler takes a VapiT38Options: on a VoIP connection it only
// stores them (with the automatic-switch word and detection mask), on a
// FoIP connection it sends what changed.
#pragma once

#include <cstdint>

#include "vapi/vapi_types.h"

std::int32_t VCORE_SwitchToT38(VapiChannel* channel, GtlMessage* msg);
std::int32_t VCORE_SetT38Options(VapiChannel* channel, GtlMessage* msg);
