// The main tick's voice-port duty: the statistics accumulation and one
// pass of the per-port timers over the ports from the first port to 7.
#pragma once

#include <cstdint>

// One pass of the per-port timers and flags, in their fixed order.
void Process_Port_Timer();
