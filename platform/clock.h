// The software clock and time helpers.
// Placeholder: completed by platform/ (clock and time helpers).
#pragma once

// Offset 0, the clock valid. Callers ignore the result.
int ClockResetOffset();
