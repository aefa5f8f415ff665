// Placeholder: completed by trunk/. No line is served yet: the defaults,
// the codec set-up, the relays, the scan and the SMS service do nothing.
#include "trunk/pstn_services.h"

void PSTN_InitDefaults() {}

int InitSicofi() { return 0; }

int PSTN_AcLoadAllOff() { return 0; }

int PSTN_ScanLines() { return 0; }

int SMS_startService() { return 0; }
