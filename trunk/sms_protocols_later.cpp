// PLACEHOLDER, completed by the SMS protocols (protocol 1, protocol 2 and
// the KT protocol): no protocol step runs yet. A call from a centre is not
// answered: the start callback undoes the start, so that no port is left in
// an SMS call; received events are only logged; the release sends nothing
// and ends the call after its 30 ticks.
#include "trunk/sms_dsp.h"

namespace {

// The cause a start that cannot be made reports (as the protocols' own
// start does when the port's timer is busy).
constexpr int kStartRefused = 81;

int UndoStart(int port, int protocol) {
  if (port < 0 || port >= PSTN_MAX_PORTS) return kStartRefused;
  const int slot = smsCurMsgId[port].exchange(-1);
  if (slot >= 0) smsFreeMsg(slot);
  smsClearPortState(port);
  smsLog(SMS_LOG_MOD, 1, "[SMS_P%d] SC-TO-TE REQ EVENT. Port %d cause %d\n", protocol, port, kStartRefused);
  return kStartRefused;
}

int LogReceived(int port, int protocol, const SmsEvtMsg* msg) {
  smsLog(SMS_LOG_MOD, 1, "[SMS_P%d] Rx event. port %d, status %d, len %d\n", protocol, port, msg ? msg->status : 0,
         msg ? msg->length : 0);
  return 0;
}

}  // namespace

int smsScToTeReq_P1(int port) { return UndoStart(port, 1); }

int smsRcvEvtData_P1(int port, const SmsEvtMsg* msg) { return LogReceived(port, 1, msg); }

// Template 6 is not sent yet; the call still ends 30 ticks later.
int sndSmsRel(int port, int cause) { return smsTimerStart("sms", port, 30, 0, cause, SMS_done); }
