// Placeholder: completed by platform/ (clock and time helpers). The
// software clock is not kept yet: it is the system clock, which is what a
// reset offset gives.
#include "platform/clock.h"

int ClockResetOffset() { return 0; }
