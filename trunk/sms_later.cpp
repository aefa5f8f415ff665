// PLACEHOLDERS of the SMS service, each completed by the work named with it.
// None of them starts, carries or ends an SMS call yet.
#include "trunk/sms_service.h"

// Completed by the message store: no slot is taken, nothing is counted or
// reported.
void smsCount(int, SmsStat) {}
SmsPortStats smsPortStats(int) { return {}; }
int smsAllocMsg() { return -1; }
int smsFreeMsg(int) { return 1; }
int SMS_showBufStatus() { return 0; }
int smsShowStatistics(int) { return 0; }
int smsInitStore() { return 0; }
int SMSDTMFGen(int, int, const char*, const char*, const char*, const char*) { return -1; }
int smsGenDtmfTone(int, int) { return 0; }
int SMS_done(int, int) { return 0; }
int sndSMStoGUSK(int, int) { return 0; }
int rcvSmsfromGUSK(int, const std::uint8_t*, std::size_t) { return 0; }
void sndReltoGUSK(int, int) {}
void sndAcktoGUSK() {}
void destroyConn(int, int) {}
