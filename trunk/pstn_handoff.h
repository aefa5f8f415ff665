// The hand-off of line actions to the main tick (PSTN_PostLineAction and
// PSTN_RunLineActions in pstn_services.h): per-port bounded queues, run in
// the order posted at the start of the next trunk scan.
#pragma once

#include "trunk/pstn_services.h"

// Actions a port's queue holds; a post to a full queue is logged and lost.
inline constexpr int PSTN_LINE_ACTIONS_MAX = 8;

// Actions waiting on the port (tests).
int PSTN_PendingLineActions(int port);
// Drops every waiting action (tests).
void PSTN_ClearLineActions();
