/*
 * Runs a port's side of an SMS transfer over a phone line, driven by receiver events and timers.
 * smsScToTeReq_KT seizes the line, starts listening and sets the first status; until then
 * smsRcvEvtData_KT refuses events. Each accepted event stops the pending timer and goes by its
 * type to a handler, which records status and cause and arms a timer with the next sender or
 * SMS_done as callback. The senders pass templates or a frame to the DSP and arm the following
 * wait, so silence at any such point leads to SMS_done. Status, repeat count and current message
 * are kept per port.
 */
#include "trunk/sms_kt.h"

#include <algorithm>
#include <cstring>

#include "gateway/gw_services.h"
#include "platform/runtime_params.h"
#include "trunk/pstn_line.h"
#include "trunk/sms_console.h"
#include "trunk/sms_delivery.h"
#include "trunk/sms_dsp.h"
#include "trunk/sms_frames.h"

namespace {

// SMS templates of the protocol.
constexpr int kTplCasListen = 3;
constexpr int kTplListen = 28;
constexpr int kTplAckC = 21;
constexpr int kTplToneStop = 22;
constexpr int kTplAckF = 23;
constexpr int kTplModem = 27;
constexpr int kTplSendMode = 32;
constexpr int kTplMsgMode = 33;
constexpr int kTplCamMode = 34;
constexpr int kTplCasDet0 = 37, kTplCasDet1 = 39, kTplCasDet2 = 40, kTplCasDet3 = 42, kTplCasDet4 = 43;

// Pass-through template of the DSP channel layer: caller-ID detection off.
constexpr std::uint8_t kPtCidOff = 16;

// The event status of a CAS tone.
constexpr std::int16_t kStatusCas = SMS_EVT_STATUS_CAS;

// Guards the per-port arrays. Only the two entry points, smsScToTeReq_KT and smsRcvEvtData_KT,
// call it; handlers and senders index with the port as given.
bool PortOk(int port) { return port >= 0 && port < PSTN_MAX_PORTS; }
const char* Ok(int rc) { return rc == 0 ? "OK" : "Fail"; }

// Every wait in this file goes under the name "sms", so the single smsTimerStop in
// smsRcvEvtData_KT covers whichever one is pending. The result is 0 on success.
int Arm(int port, int ticks, int reason, SmsTimerCb cb) { return smsTimerStart("sms", port, ticks, 0, reason, cb); }

// Does nothing without a slot, so callers can pass what smsPortSlot gives them unchecked. The
// cause is cut to 8 bits.
void SetCause(SmsMsgSlot* s, int cause) {
  if (s) s->cause = static_cast<std::uint8_t>(cause);
}

// The tone bursts' set-up before an ACK-C, ACK-F or the gateway's message.
void SendMode(int port) {
  smsPassThruCmd(kTplSendMode, port);
  smsPassThruCmd(kTplModem, port);
}

const char* BaseName(const char* path) {
  const char* s = std::strrchr(path, '/');
  return s ? s + 1 : path;
}

// A fault (reception error, undefined type): ACK-C up to three times in a
// row, then the end.
void Fault(int port, int cause) {
  // The count goes up before the test: faults 1, 2 and 3 get an ACK-C, the fourth ends the call. A
  // CAS tone, CAM, message or release sets it back to 0, while a repeat request raises it too.
  const int dup = ++smsDupCnt[port];
  SetCause(smsPortSlot(port), cause);
  if (dup <= 3)
    Arm(port, 0, cause, sndSmsAckC_KT);
  else
    Arm(port, SMS_KT_T_GIVE_UP, cause, SMS_done);
}

void OnCam(int port, const std::uint8_t* d, std::size_t n) {
  smsStatus[port] = SMS_ST_CAM_RCVD;
  const std::uint8_t p = smsFindParam_KT(d, n, SMS_KT_PARAM_CAM);
  PSTN_LineOps().pass_thru_cmd(static_cast<std::uint8_t>(port), kPtCidOff);
  smsDupCnt[port] = 0;
  // 1 and 6 are both answered with an ACK-C, whose reason picks a different value in
  // sndSmsAckC_KT; 3 makes this side send its own message after a pause. A missing parameter
  // arrives as 0xFF and takes the default branch.
  switch (p) {
    case 1: Arm(port, 0, SMS_KT_ACKC_OK, sndSmsAckC_KT); break;
    case 6: Arm(port, 0, SMS_KT_ACKC_AGAIN, sndSmsAckC_KT); break;
    case 3: Arm(port, SMS_KT_T_SSM_START, SMS_KT_SEND, sndSmsSSM_KT); break;
    default:
      smsLog(SMS_LOG_MOD, 1, "[SMS_Rx] Invalid CAM parameter 0x%02x\n", p);
      Arm(port, 0, SMS_KT_BAD_STATE, sndSmsAckC_KT);
      break;
  }
}

// The slot a short message goes into: the first slot for the first, a new
// part slot for each further one; -1 when the message has no room.
int TargetSlot(int port) {
  SmsMsgSlot* first = smsPortSlot(port);
  if (!first) return -1;
  // The first slot counts as a part itself. The first message sets partCount to 1 and stays in it;
  // the second goes into a new slot, recorded in parts[0], and makes partCount 2.
  if (first->partCount == 0) {
    first->partCount = 1;
    return smsCurMsgId[port].load();
  }
  // Tested before allocating, so no slot is taken that could not be linked to the first one.
  if (first->partCount >= SMS_MAX_PARTS) return -1;
  const int id = smsAllocMsg();
  SmsMsgSlot* part = smsSlot(id);
  if (!part) return -1;
  part->direction = SMS_DIR_RECEIVED;
  part->port = static_cast<std::uint8_t>(port);
  first->parts[first->partCount - 1] = static_cast<std::uint8_t>(id);
  ++first->partCount;
  return id;
}

void OnMessage(int port, const std::uint8_t* d, std::size_t n, int seq, int more) {
  smsDupCnt[port] = 0;
  SmsMsgSlot* first = smsPortSlot(port);
  const int target = TargetSlot(port);
  if (target < 0) {
    SetCause(first, SMS_KT_NO_PART);
    Arm(port, 0, SMS_KT_NO_PART, sndSmsAckC_KT);
    return;
  }
  // TargetSlot has already counted this message, so partCount is its 1-based position. A target of
  // 0 or more also implies that first is not null.
  const int cause = smsParseMsgParam_KT(port, target, d, n, more, first->partCount, seq);
  SetCause(smsSlot(target), cause);
  if (cause != 0) {
    Arm(port, 0, cause, sndSmsAckC_KT);
  } else if (more) {
    smsStatus[port] = SMS_ST_RCV_MORE;
    // With more to come nothing is sent back. The next message's event stops this timer; if none
    // comes, the call ends with SMS_KT_NO_REPLY.
    Arm(port, SMS_KT_T_MORE, SMS_KT_NO_REPLY, SMS_done);
  } else {
    smsStatus[port] = SMS_ST_RCV_LAST;
    Arm(port, 0, SMS_KT_DONE, sndSmsAckF_KT);
  }
}

void OnRepeat(int port, const std::uint8_t* d, std::size_t n) {
  ++smsDupCnt[port];
  // Called for the log line it writes; the value found does not affect the answer.
  smsFindParam_KT(d, n, SMS_KT_PARAM_REPEAT);
  // Read once, so that the test and the log below see the same status. Only a message already sent
  // can be sent again.
  const std::uint8_t st = smsStatus[port];
  if (st == SMS_ST_DATA_SENT) {
    Arm(port, 0, SMS_KT_SEND, sndSmsSSM_KT);
  } else {
    Arm(port, 0, SMS_KT_BAD_STATE, sndSmsAckC_KT);
    smsLog(SMS_LOG_MOD, 1, "[SMS] rcvd err msg, port %d, status %02x\n", port, st);
  }
}

void OnRel(int port, const std::uint8_t* d, std::size_t n) {
  SmsMsgSlot* s = smsPortSlot(port);
  // Only the value 1 means success. Any other value, and a missing parameter (0xFF), becomes
  // SMS_KT_REL_FAIL.
  int cause = smsFindParam_KT(d, n, SMS_KT_PARAM_REL) == 1 ? 0 : SMS_KT_REL_FAIL;
  // Must run before the status is overwritten below: a good release at status 3 or lower is turned
  // into SMS_KT_REL_NO_DATA.
  if (smsStatus[port] <= 3 && cause == 0) cause = SMS_KT_REL_NO_DATA;
  SetCause(s, cause);
  smsStatus[port] = SMS_ST_REL_RCVD;
  smsDupCnt[port] = 0;
  Arm(port, SMS_KT_T_REL, cause, SMS_done);
}

int OneTemplate(int port, int tpl, const char* name) {
  smsPassThruCmd(tpl, port);
  smsLog(SMS_LOG_MOD, 1, "[SMS] %s: Port %d %s(%d)\n", name, port, "OK", 0);
  return 0;
}

}  // namespace

// ---- the start ----------------------------------------------------------------

int smsScToTeReq_KT(int port) {
  if (!PortOk(port)) return SMS_KT_TIMER_BUSY;
  // smsRcvEvtData_KT takes the same lock, so no event of this port is handled between seizing the
  // line and setting the status.
  auto step = smsLockPortStep(port);
  const int seized = smsSeizeLine(port);
  if (seized != 0) {
    sndReltoGUSK(port, seized);
    // The line may be off hook already: the end releases it and frees the slot.
    SMS_done(port, SMS_KT_TIMER_BUSY);
    return seized;
  }
  smsPassThruCmd(kTplCasListen, port);
  smsPassThruCmd(kTplListen, port);
  const int rc = Arm(port, SMS_KT_T_ANSWER, SMS_KT_NO_REPLY, SMS_done);
  // Counted before the timer result is looked at, so a call whose timer fails is counted too,
  // while one whose line could not be seized is not.
  smsCount(port, SmsStat::In);
  int cause = 0;
  if (rc != 0) {
    sndReltoGUSK(port, SMS_KT_TIMER_BUSY);
    destroyConn(port, SMS_KT_TIMER_BUSY);
    cause = SMS_KT_TIMER_BUSY;
  } else {
    // From here on smsRcvEvtData_KT accepts events for the port; it turns them away while the
    // status is SMS_ST_NONE.
    smsStatus[port] = SMS_ST_ANSWERED;
  }
  smsLog(SMS_LOG_MOD, 1, "[SMS_KT] SC-TO-TE REQ EVENT. Port %d cause %d\n", port, cause);
  if (cause != 0) SMS_done(port, cause);
  return cause;
}

// ---- the receiver -------------------------------------------------------------

int smsRcvEvtData_KT(int port, const SmsEvtMsg* msg) {
  if (!PortOk(port) || !msg) return SMS_KT_BAD_STATE;
  auto step = smsLockPortStep(port);
  const bool cas = msg->status == kStatusCas;
  if (!cas) smsDumpRx(port, msg->data, msg->status, msg->length);
  // Limits the reported length to what the event can carry, so the parsers below stay inside its
  // data.
  const std::size_t n = std::min<std::size_t>(msg->length, SMS_EVT_DATA_MAX);
  // Refused events return before the timer is stopped, so a stray short one does not cancel the
  // wait in progress. A CAS tone is judged by its status alone and needs no data.
  if (smsStatus[port] == SMS_ST_NONE || (!cas && n <= 3)) return SMS_KT_BAD_STATE;
  smsTimerStop("sms", port);
  ++smsRxMsgCnt[port];
  if (msg->status != 0 && msg->status != 3 && !cas) {
    smsLog(SMS_LOG_MOD, 1, "smsRcvEvtData_KT : port=%d >>> (pvdat->usMSGStatus != 3)\n", port);
    smsCount(port, SmsStat::RcvInvalid);
    Fault(port, SMS_KT_RX_ERROR);
    return 0;
  }
  const std::uint8_t* d = msg->data;
  int type = SMS_KT_CAS, seq = 0, more = 0;
  if (cas) {
    smsLog(SMS_LOG_MOD, 1, "smsRcvEvtData_KT : port=%d >>> STAT_SMS_CAS_ACK_TX\n", port);
  } else {
    // The first octet holds the type in bits 0 to 3, the sequence in bits 4 to 6 and the more flag
    // in bit 7. 0x93 gives type 3, seq 1, more 1.
    type = d[0] & 0x0F;
    seq = d[0] >> 4 & 0x07;
    more = d[0] >> 7 & 1;
  }
  switch (type) {
    case SMS_KT_CAS:
      smsStatus[port] = SMS_ST_CAS_ACK;
      smsDupCnt[port] = 0;
      Arm(port, 1, 0, sndSmsAck_KT);
      break;
    case SMS_KT_CAM: OnCam(port, d, n); break;
    case SMS_KT_MSG: OnMessage(port, d, n, seq, more); break;
    case SMS_KT_REPEAT: OnRepeat(port, d, n); break;
    case SMS_KT_REL: OnRel(port, d, n); break;
    default:
      smsLog(SMS_LOG_MOD, 1, "[SMS_Rx] Invalid msg type 0x%02x status %02x\n", type, smsStatus[port].load());
      Fault(port, SMS_KT_UNDEFINED);
      break;
  }
  return 0;
}

// Returns the first value octet of the first parameter of the wanted type, or 0xFF when the input
// is null or too short or the parameter is absent or empty. In the octets xx 06 10 01 05 11 01 03,
// a search for 0x11 has end 8, steps from offset 2 to 5 and returns 3.
std::uint8_t smsFindParam_KT(const std::uint8_t* msg, std::size_t size, std::uint8_t type) {
  if (!msg || size < 2) return 0xFF;
  std::uint8_t result = 0xFF;
  int lastType = 0, lastLen = 0;
  if (msg[1] >= 3) {
    // The end is the smaller of the declared and the received length, so a length octet that is
    // too large cannot lead past the data.
    const std::size_t end = std::min<std::size_t>(size, 2 + static_cast<std::size_t>(msg[1]));
    for (std::size_t i = 2; i + 2 <= end;) {
      lastType = msg[i];
      lastLen = msg[i + 1];
      const std::size_t value = i + 2;
      // A parameter running past the end stops the search, and the result stays 0xFF.
      if (value + static_cast<std::size_t>(lastLen) > end) break;
      if (lastType == type && lastLen > 0) {
        result = msg[value];
        break;
      }
      i = value + static_cast<std::size_t>(lastLen);
    }
  }
  smsLog(SMS_LOG_MOD, 1, "[SMS_Rx Param %02xh] dll_len %d, type %02xh, len %d, cause %02xh\n", msg[0], msg[1],
         lastType, lastLen, result);
  return result;
}

// ---- the senders --------------------------------------------------------------

int sndSmsAck_KT(int port, int) {
  Vapi_Start_Tone(static_cast<std::uint8_t>(port), SMS_KT_ACK_TONE, 0);
  // No digit left from an earlier call is played at this tone's end.
  smsResetDial(port);
  // If no event follows the tone, the call ends with SMS_KT_TONE_TIMEOUT.
  const int rc = Arm(port, SMS_KT_T_ACK_TONE, SMS_KT_TONE_TIMEOUT, SMS_done);
  smsLog(SMS_LOG_MOD, 1, "[SMS_Tx] sndSmsAck_KT: Port %d %s(%d)\n", port, Ok(rc), rc);
  return rc;
}

int sndSmsAckC_KT(int port, int reason) {
  SendMode(port);
  // Fault reasons all become 6. The reason itself travels on through both timers to SMS_done, so
  // the end of the call still learns what went wrong.
  const std::uint8_t value = reason == SMS_KT_ACKC_OK ? 1 : reason == SMS_KT_ACKC_AGAIN ? 3 : 6;
  const SmsTplPatch patch[] = {{10, 1}, {11, value}};
  smsPassThruPatched(kTplAckC, port, patch);
  // The tone is ended by the next callback, which then allows SMS_KT_T_ACKC_END for the other
  // side's next event before SMS_done.
  const int rc = Arm(port, g_ucSmsAckCStop, reason, SMS_sndSmsAckC_Stop_KT);
  smsLog(SMS_LOG_MOD, 1, "[SMS_Tx] sndSmsAckC_KT: Port=%d %s(%d), reason=0x%02x\n", port, Ok(rc), rc, reason);
  return rc;
}

int SMS_sndSmsAckC_Stop_KT(int port, int reason) {
  smsPassThruCmd(kTplToneStop, port);
  const int rc = Arm(port, SMS_KT_T_ACKC_END, reason, SMS_done);
  smsLog(SMS_LOG_MOD, 1, "[SMS_sndSmsAckC_Stop_KT] : Port=%d, reason=0x%02x\n", port, reason);
  return rc;
}

int sndSmsAckF_KT(int port, int reason) {
  smsStatus[port] = SMS_ST_ACKF_SENT;
  SendMode(port);
  const SmsMsgSlot* s = smsPortSlot(port);
  // The sequence digit goes out as an ASCII character: 2 becomes 0x32. Without a slot it is '0'.
  const SmsTplPatch patch[] = {{11, static_cast<std::uint8_t>(0x30 + (s ? s->seqDigit : 0))}};
  smsPassThruPatched(kTplAckF, port, patch);
  const int rc = Arm(port, g_ucSmsAckFStop, reason, SMS_sndSmsAckF_Stop_KT);
  smsLog(SMS_LOG_MOD, 1, "[SMS_Tx] sndSmsAckF_KT: Port %d %s(%d)\n", port, Ok(rc), rc);
  return rc;
}

int SMS_sndSmsAckF_Stop_KT(int port, int reason) {
  smsPassThruCmd(kTplToneStop, port);
  const int rc = Arm(port, SMS_KT_T_ACKF_END, reason, SMS_done);
  smsLog(SMS_LOG_MOD, 1, "[SMS_sndSmsAckF_Stop_KT] : Port=%d, reason=0x%02x\n", port, reason);
  return rc;
}

int sndSmsSSM_KT(int port, int) {
  SendMode(port);
  std::uint8_t frame[SMS_TL_BUF_SIZE];
  if (!smsBuildTl_KT(frame, port)) {
    // Only a call without its message gets here: the order was checked
    // against the frame before the dialling.
    smsLog(SMS_LOG_MOD, 1, "[SMS] sndSmsSSM_KT: Port %d no message to send\n", port);
    SMS_done(port, SMS_CAUSE_TOO_LONG);
    return -1;
  }
  smsPassThruFrame(frame, port);
  // This status is what lets OnRepeat send the message again.
  smsStatus[port] = SMS_ST_DATA_SENT;
  // Silence after the message ends the call with SMS_KT_DONE; a release arriving earlier replaces
  // that with its own cause.
  const int rc = Arm(port, SMS_KT_T_SSM, SMS_KT_DONE, SMS_done);
  smsLog(SMS_LOG_MOD, 1, "[SMS] sndSmsSSM_KT: Port %d %s(%d)\n", port, Ok(rc), rc);
  return rc;
}

int sndSmsCAM_KT(int port) {
  smsLog(SMS_LOG_MOD, 1, "[SMS_XXX] %s:%d sndSmsCAM_KT()\n", BaseName(__FILE__), __LINE__);
  return OneTemplate(port, kTplCamMode, "sndSmsCAM");
}
// This and the senders below, up to sndSmsDCM_KT, pass the same template and differ only in their
// log text. They arm no timer and leave the status alone, so the caller must take care of the next
// step.
int sndSmsSDM_KT(int port) { return OneTemplate(port, kTplMsgMode, "sndSmsSDM_KT"); }
int sndSmsEDM_KT(int port) { return OneTemplate(port, kTplMsgMode, "sndSmsEDM_KT"); }
int sndSmsESM_KT(int port) {
  smsLog(SMS_LOG_MOD, 1, "[SMS_XXX] %s:%d sndSmsESM_KT()\n", BaseName(__FILE__), __LINE__);
  return OneTemplate(port, kTplMsgMode, "sndSmsESM");
}
int sndSmsRM_KT(int port) {
  smsLog(SMS_LOG_MOD, 1, "[SMS_XXX] %s:%d sndSmsRM_KT()\n", BaseName(__FILE__), __LINE__);
  return OneTemplate(port, kTplMsgMode, "sndSmsRM");
}
int sndSmsFSM_KT(int port) {
  smsLog(SMS_LOG_MOD, 1, "[SMS_XXX] %s:%d sndSmsFSM_KT()\n", BaseName(__FILE__), __LINE__);
  return OneTemplate(port, kTplMsgMode, "sndSmsFSM");
}
int sndSmsDCM_KT(int port) { return OneTemplate(port, kTplMsgMode, "sndSmsDCM_KT"); }

// The order of the templates is not numeric: flag 0 sends 37, 39, 43, 42, 40. Any other flag
// leaves out the first and the last and sends 39, 43, 42.
int smsStartCasDetect_KT(int port, int flag) {
  smsLog(SMS_LOG_MOD, 1, "[BT_CID] port %d, CAS detect scheme started\n", port);
  if (flag == 0) smsPassThruCmd(kTplCasDet0, port);
  smsPassThruCmd(kTplCasDet1, port);
  smsPassThruCmd(kTplCasDet4, port);
  smsPassThruCmd(kTplCasDet3, port);
  if (flag == 0) smsPassThruCmd(kTplCasDet2, port);
  return 0;
}
