// PLACEHOLDERS of the SMS service, each completed by the work named with it.
// None of them starts, carries or ends an SMS call yet.
#include "trunk/sms_service.h"

// Completed by the hand-off of line actions to the main tick: nothing is
// posted.
bool PSTN_PostLineAction(int, PstnLineAction) { return false; }
void PSTN_RunLineActions() {}

// Completed by the SMS connection: no connection is made or ended.
int SMSConnCommon(int) { return -1; }
int smsSeizeLine(int) { return -1; }
int smsDestroyConn(int) { return -1; }

// Completed by the SMS console words: they print nothing.
int SMS_closeSession(int) { return 0; }
int SMS_dumpTimers() { return 0; }
int SMS_enableAccept(int) { return 0; }
int SMS_sdmfR1(int) { return 0; }
int SMS_featureSet(int) { return 0; }
