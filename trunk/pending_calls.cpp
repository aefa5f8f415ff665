// PLACEHOLDER, completed by trunk/ (SMS service core and message store):
// the SMS entry points the call server's SMS orders reach. No SMS call is
// started or sent yet.
#include "trunk/pstn_services.h"

int SMS_startRcvByCid(std::uint8_t /*port*/, std::uint8_t /*protocol*/, const char* /*number*/) { return 1; }
