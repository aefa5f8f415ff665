// PLACEHOLDERS of the SMS service, each completed by the work named with it.
// None of them starts, carries or ends an SMS call yet.
#include "trunk/sms_service.h"

// Completed by the SMS event queue and its producers: no event is posted.
int smsDataEvtCB(int, const VapiEvtUndefined*) { return 1; }
int smsDataEvtCB_fromCID(int, int, const std::uint8_t*) { return 0; }
int smsCmpltCB(int) { return 0; }
int smsToneGenCompltCB(int) { return 0; }
int smsCASToneDetectCB(int) { return 0; }

// Completed by the SMS call state: nothing is cleared.
int SMS_clearPortSession(int) { return 0; }

// Completed by the hand-off of line actions to the main tick: nothing is
// posted.
bool PSTN_PostLineAction(int, PstnLineAction) { return false; }
void PSTN_RunLineActions() {}

// Completed by the per-port protocol callbacks: every port stays on a set
// that does nothing.
namespace {
int NoStart(int) { return 0; }
void NoTx(int, const SmsEvtMsg*) {}
int NoRx(int, const SmsEvtMsg*) { return 0; }
const SmsProtocolOps kNone{1, NoStart, NoTx, NoRx};
}  // namespace
int smsSelectProtocol(int, int) { return 1; }
const SmsProtocolOps& smsPortOps(int) { return kNone; }
int smsPortProtocol(int) { return 1; }

// Completed by the protocols: nothing is sent or received.
int smsScToTeReq_P1(int) { return 0; }
int smsScToTeReq_P2(int) { return 0; }
int smsScToTeReq_KT(int) { return 0; }
int smsRcvEvtData_P1(int, const SmsEvtMsg*) { return 0; }
int smsRcvEvtData_P2(int, const SmsEvtMsg*) { return 0; }
int smsRcvEvtData_KT(int, const SmsEvtMsg*) { return 0; }
int sndSmsRel(int, int) { return 0; }

// Completed by the SMS service's transmit-complete steps: no template goes.
void smsTxCmplt_P1(int, const SmsEvtMsg*) {}
void smsTxCmplt_P2(int, const SmsEvtMsg*) {}
void SMS_resumeCidDetEna_KT(int, const SmsEvtMsg*) {}

// Completed by the SMS DSP templates and senders: nothing is sent.
std::uint8_t SmsDspTemplates[SMS_DSP_TEMPLATES][SMS_DSP_ROW] = {};
int smsPassThruCmd(int, int) { return -1; }
int smsPassThruFrame(const std::uint8_t*, int) { return -1; }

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
