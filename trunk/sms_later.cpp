// PLACEHOLDERS of the SMS service, each completed by the work named with it.
// None of them starts, carries or ends an SMS call yet.
#include "trunk/sms_service.h"
