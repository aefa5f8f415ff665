// The trunk line state machine's entry points.
#pragma once

// One step of the line state machine for one port.
void PSTN_UpdateLineState(int port);
