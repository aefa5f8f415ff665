// Placeholder: completed by platform/ (fault log reader). No record is
// read yet, so there is nothing to trim.
#include "platform/fault_log.h"

int fault_log_trim(int n) { return n <= 0 ? -1 : -2; }
