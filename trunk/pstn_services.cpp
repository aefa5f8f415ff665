// Placeholder: completed by trunk/ (SMS service).
#include "trunk/pstn_services.h"

int SMS_startService() { return 0; }
