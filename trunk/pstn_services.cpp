// The caller-ID detector flags and the SMS status of the ports, and the SMS
// service's entry points.
#include "trunk/pstn_services.h"

PstnCidDetFlags CidDetFlags[PSTN_MAX_PORTS] = {};
std::atomic<std::uint8_t> smsStatus[PSTN_MAX_PORTS] = {};
