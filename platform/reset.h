// Ordered restart of the board with a recorded reason.
// Placeholder: completed by platform/ (reset with a recorded reason).
#pragma once

// Refreshes the watchdog once, stops the refreshes and restarts the board.
// Never returns.
[[noreturn]] void reset_gw(const char* reason);
