// The fault log /fault_log.txt, written by the board's kernel.
// Placeholder: completed by platform/ (fault log reader).
#pragma once

// Keeps the newest n records: 0; the record count when n is not below it;
// -1 for n <= 0; -2 no file or no record; -3 the new file cannot be made.
int fault_log_trim(int n);
