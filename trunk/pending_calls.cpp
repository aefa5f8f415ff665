// PLACEHOLDER, completed by trunk/ (SMS service core): the SMS send entry
// the call server's send order reaches. No SMS is sent yet.
#include "trunk/pstn_services.h"

void SMS_sendMsg(std::uint8_t /*port*/, std::uint8_t /*protocol*/, const char* /*dial*/, const char* /*address*/,
                 const char* /*second*/, const char* /*text*/) {}
