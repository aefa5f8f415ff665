#include "trunk/sms_p1.h"

#include <algorithm>

#include "platform/runtime_params.h"
#include "trunk/sms_console.h"
#include "trunk/sms_dsp.h"
#include "trunk/sms_frames.h"

namespace {

constexpr int kTplSetupP1 = 25;  // the modem set-up of every protocol 1 sender
constexpr int kTplCidP1 = 28;    // the receiver's set-up after the answer
constexpr int kTplStop = 32;     // ends what the DSP was doing before a send
constexpr int kTplEst = 4;
constexpr int kTplError = 5;
constexpr int kTplRel = 6;
constexpr int kTplAck = 7;
constexpr int kTplNack = 8;

bool PortOk(int port) { return port >= 0 && port < PSTN_MAX_PORTS; }

std::uint8_t Status(int port) { return smsStatus[port].load(); }
void SetStatus(int port, std::uint8_t s) { smsStatus[port].store(s); }

// The port's first slot's cause; 0 without a slot.
int Cause(int port) {
  const SmsMsgSlot* s = smsPortSlot(port);
  return s ? s->cause : 0;
}
void SetCause(int port, int cause) {
  if (SmsMsgSlot* s = smsPortSlot(port)) s->cause = static_cast<std::uint8_t>(cause);
}

// The common frame of the six senders: templates 32 and 25, the record,
// the timer, the log line.
template <typename Record>
int Send(const char* name, int port, Record record, int ticks, int reason, SmsTimerCb next) {
  if (!PortOk(port)) return -1;
  auto step = smsLockPortStep(port);
  // A timer that outlived the port's call (its connection destroyed, the
  // console's close) must not start the exchange again.
  if (Status(port) == SMS_ST_NONE) {
    smsLog(SMS_LOG_MOD, 1, "[SMS_Tx] %s: Port %d has no SMS call\n", name, port);
    return -1;
  }
  smsPassThruCmd(kTplStop, port);
  smsPassThruCmd(kTplSetupP1, port);
  record();
  const int rc = smsTimerStart("sms", port, ticks, 0, reason, next);
  smsLog(SMS_LOG_MOD, 1, "[SMS_Tx] %s: Port %d %s(%d)\n", name, port, rc == 0 ? "OK" : "Fail", rc);
  return rc;
}

// The next step of the receiver: the port's one timer.
void Next(int port, int ticks, int reason, SmsTimerCb cb) { smsTimerStart("sms", port, ticks, 0, reason, cb); }

void RxData(int port, const SmsEvtMsg& m, int n) {
  smsLog(SMS_LOG_MOD, 1, "[DLL_SMS_DATA_P1] Port=%d, msgType=0x%02x\n", port, m.data[0]);
  smsDupCnt[port] = 0;
  smsRxDataCnt[port].fetch_add(1);
  SmsMsgSlot* first = smsPortSlot(port);
  int target = -1, partIndex = 0;
  if (first && first->partCount == 0) {
    first->partCount = 1;
    target = smsCurMsgId[port].load();
  } else if (first && first->partCount < SMS_MAX_PARTS) {
    // A centre that repeats a part after a lost acknowledgement adds a part:
    // the protocol has no sequence number to tell them apart.
    target = smsAllocMsg();
    if (target >= 0) {
      first->parts[first->partCount - 1] = static_cast<std::uint8_t>(target);
      ++first->partCount;
      partIndex = first->partCount;
    }
  }
  if (target < 0) {
    SetCause(port, SMS_P1_NO_PART);
    Next(port, SMS_P1_T_ERROR, SMS_P1_NO_PART, sndSmsNack);
    return;
  }
  const int more = (m.data[0] & 0x80) == 0;
  const int cause = smsParseTpdu(port, target, m.data, static_cast<std::size_t>(n), more, partIndex);
  SmsMsgSlot* t = smsSlot(target);
  t->cause = static_cast<std::uint8_t>(cause);
  if (cause != 0) {
    Next(port, SMS_P1_T_ERROR, cause, sndSmsNack);
  } else if (more) {
    SetStatus(port, SMS_ST_RCV_MORE);
    Next(port, SMS_P1_T_REPLY, SMS_P1_NO_REPLY, sndSmsAck_P1);
  } else {
    SetStatus(port, SMS_ST_RCV_LAST);
    Next(port, SMS_P1_T_REPLY, SMS_P1_NO_REL, sndSmsAck_P1);
  }
}

void RxError(int port, const SmsEvtMsg& m, int n) {
  const int dup = smsDupCnt[port].fetch_add(1) + 1;
  smsLog(SMS_LOG_MOD, 1, "[DLL_SMS_ERROR_P1] Port=%d, msgType=0x%02x\n", port, m.data[0]);
  const int peer = n > 2 ? m.data[2] : 0;
  SetCause(port, peer ? peer : SMS_CAUSE_FORMAT);
  const std::uint8_t st = Status(port);
  if (dup >= 2) {
    if (st == SMS_ST_RCV_LAST) SetCause(port, 0);
    Next(port, SMS_P1_T_ERROR, Cause(port), sndSmsRel);
    return;
  }
  // The first error: the last message again.
  switch (st) {
    // Status 2 is the answered line whose EST went out: status 1 never
    // lasts past the start, so it stands for the same step.
    case SMS_ST_RCV_OPEN:
    case SMS_ST_ANSWERED: Next(port, SMS_P1_T_ERROR, SMS_P1_NO_REPLY, sndSmsEST_P1); break;
    case SMS_ST_RCV_LAST:
      SetCause(port, 0);
      Next(port, SMS_P1_T_ERROR, SMS_P1_NO_REL, sndSmsAck_P1);
      break;
    case SMS_ST_RCV_MORE: Next(port, SMS_P1_T_ERROR, SMS_P1_NO_REPLY, sndSmsAck_P1); break;
    case SMS_ST_REL_RCVD: Next(port, SMS_P1_T_ERROR, SMS_P1_NO_END, sndSmsAck_P1); break;
    case SMS_ST_DATA_SENT: Next(port, SMS_P1_T_ERROR, SMS_P1_NO_ACK, sndSmsData_P1); break;
    case SMS_ST_ACK_RCVD: Next(port, SMS_P1_T_ERROR, 0, sndSmsRel); break;
    default:
      smsLog(SMS_LOG_MOD, 1, "[SMS] rcvd err msg, port %d, status %02x\n", port, st);
      Next(port, SMS_P1_T_ERROR, SMS_P1_BAD_STATE, sndSmsRel);
      break;
  }
}

}  // namespace

// ---- the start: a centre called and the line is to be answered

int smsScToTeReq_P1(int port) {
  if (!PortOk(port)) return SMS_P1_TIMER_BUSY;
  auto step = smsLockPortStep(port);
  int cause = smsSeizeLine(port);
  if (cause != 0) {
    sndReltoGUSK(port, cause);
    smsLog(SMS_LOG_MOD, 1, "[SMS_P1] SC-TO-TE REQ EVENT. Port %d cause %d\n", port, cause);
    // The line may be off hook already and the slot is held: the common end
    // reports, frees and releases. A DSP status does not fit the cause
    // byte, so the call server gets the refused start's cause.
    SMS_done(port, cause > 0 && cause <= 0xFF ? cause : SMS_P1_TIMER_BUSY);
    return cause;
  }
  smsPassThruCmd(kTplStop, port);
  smsPassThruCmd(kTplCidP1, port);
  const int t10 = g_ucSmsMinT10;
  const int rc = smsTimerStart("sms", port, t10 * 10, 0, SMS_P1_NO_REPLY, sndSmsEST_P1);
  smsCount(port, SmsStat::In);
  if (rc != 0) {
    cause = SMS_P1_TIMER_BUSY;
    sndReltoGUSK(port, cause);
    destroyConn(port, cause);
    smsLog(SMS_LOG_MOD, 1, "[SMS_P1] SC-TO-TE REQ EVENT. Port %d cause %d\n", port, cause);
    SMS_done(port, cause);
    return cause;
  }
  SetStatus(port, SMS_ST_ANSWERED);
  smsLog(SMS_LOG_MOD, 1, "[SMS_P1] SC-TO-TE REQ EVENT. Port %d cause %d\n", port, cause);
  return cause;
}

// ---- the receiver: one data-link message from the centre

int smsRcvEvtData_P1(int port, const SmsEvtMsg* msg) {
  if (!PortOk(port) || !msg) return SMS_P1_BAD_STATE;
  auto step = smsLockPortStep(port);
  const SmsEvtMsg& m = *msg;
  smsDumpRx(port, m.data, m.status, m.length);
  if (Status(port) == SMS_ST_NONE) return SMS_P1_BAD_STATE;
  smsTimerStop("sms", port);
  const int n = std::min<int>(m.length, SMS_EVT_DATA_MAX);

  if (m.status != 0 && m.status != 3) {
    const int dup = smsDupCnt[port].fetch_add(1) + 1;
    SetCause(port, SMS_P1_RX_ERROR);
    smsCount(port, SmsStat::RcvInvalid);
    Next(port, SMS_P1_T_ERROR, SMS_P1_RX_ERROR, dup <= 2 ? sndSmsError : sndSmsRel);
    return 0;
  }

  const std::uint8_t type = static_cast<std::uint8_t>((n > 0 ? m.data[0] : 0) | 0x80);
  switch (type) {
    case DLL_SMS_EST_P1:
      smsLog(SMS_LOG_MOD, 1, "[DLL_SMS_EST_P1] Port=%d, msgType=0x%02x\n", port, m.data[0]);
      SetStatus(port, SMS_ST_EST_RCVD);
      smsDupCnt[port] = 0;
      Next(port, SMS_P1_T_REPLY, SMS_P1_NO_ACK, sndSmsData_P1);
      break;
    case DLL_SMS_DATA_P1: RxData(port, m, n); break;
    case DLL_SMS_REL_P1:
      smsLog(SMS_LOG_MOD, 1, "[DLL_SMS_REL_P1] Port=%d, msgType=0x%02x\n", port, m.data[0]);
      if (Status(port) <= 3 && Cause(port) == 0) SetCause(port, SMS_P1_REL_NO_DATA);
      SetStatus(port, SMS_ST_REL_RCVD);
      smsDupCnt[port] = 0;
      Next(port, 0, Cause(port), SMS_done);
      break;
    case DLL_SMS_ACK_P1:
      smsLog(SMS_LOG_MOD, 1, "[DLL_SMS_ACK_P1] Port=%d, msgType=0x%02x\n", port, m.data[0]);
      smsDupCnt[port] = 0;
      if (Status(port) == SMS_ST_DATA_SENT && Cause(port) != SMS_P1_RX_ERROR) {
        SetStatus(port, SMS_ST_ACK_RCVD);
        SetCause(port, 0);
        Next(port, SMS_P1_T_REPLY, 0, sndSmsRel);
      } else {
        SetStatus(port, SMS_ST_ACK_RCVD);
        SetCause(port, SMS_P1_BAD_STATE);
        Next(port, SMS_P1_T_ERROR, SMS_P1_BAD_STATE, sndSmsRel);
        smsLog(SMS_LOG_MOD, 1, "[SMS_XXX] Received ACK event[0x%02x]. Invalid state port %d\n", m.data[0], port);
      }
      break;
    case DLL_SMS_NACK_P1: {
      smsLog(SMS_LOG_MOD, 1, "[DLL_SMS_NACK_P1] Port=%d, msgType=0x%02x\n", port, m.data[0]);
      smsDupCnt[port] = 0;
      const int peer = n > 3 ? m.data[3] : 0;
      const int cause = peer ? peer : SMS_CAUSE_FORMAT;
      SetCause(port, cause);
      const std::uint8_t was = Status(port);
      SetStatus(port, SMS_ST_ACK_RCVD);
      if (was & 0x80) {
        Next(port, SMS_P1_T_ERROR, cause, sndSmsRel);
        smsLog(SMS_LOG_MOD, 1, "[SMS-NACK] port %d, SC error 0x%02x\n", port, cause);
      } else {
        Next(port, SMS_P1_T_ERROR, SMS_CAUSE_FORMAT, sndSmsRel);
        smsLog(SMS_LOG_MOD, 1, "[SMS-NACK-XXX] Received NACK event[0x%02x]. Invalid state port %d\n", m.data[0],
               port);
      }
      break;
    }
    case DLL_SMS_ERROR_P1: RxError(port, m, n); break;
    default: {
      smsLog(SMS_LOG_MOD, 1, "[SMS_Rx] Invalid >>> msgtype=0x%02x, status=0x%02x\n", type, Status(port));
      if (Status(port) == SMS_ST_DIALLING) {
        SetCause(port, SMS_P1_DIAL_TIMEOUT);
        Next(port, SMS_P1_T_DIAL_INVALID, SMS_P1_DIAL_TIMEOUT, sndSmsRel);
        break;
      }
      const int dup = smsDupCnt[port].fetch_add(1) + 1;
      SetCause(port, SMS_P1_UNDEFINED);
      Next(port, SMS_P1_T_UNDEFINED, SMS_P1_UNDEFINED, dup <= 3 ? sndSmsError : sndSmsRel);
      break;
    }
  }
  return 0;
}

// ---- the senders

int sndSmsData_P1(int port, int) {
  if (!PortOk(port)) return -1;
  auto step = smsLockPortStep(port);
  std::uint8_t frame[SMS_TL_BUF_SIZE] = {};
  if (Status(port) != SMS_ST_NONE && !smsBuildTl_P1(frame, port)) {
    // No slot, or a message the record cannot carry: released at once
    // rather than sent cut or wrapped.
    smsLog(SMS_LOG_MOD, 1, "[SMS_Err] sndSmsData_P1: no frame for port %d\n", port);
    SetCause(port, SMS_CAUSE_LENGTH);
    return sndSmsRel(port, SMS_CAUSE_LENGTH);
  }
  return Send(
      "sndSmsData_P1", port,
      [&] {
        smsPassThruFrame(frame, port);
        SetStatus(port, SMS_ST_DATA_SENT);
      },
      SMS_P1_T_DATA, SMS_P1_NO_ACK, sndSmsRel);
}

int sndSmsError(int port, int cause) {
  return Send(
      "sndSmsError", port,
      [&] {
        const SmsTplPatch p[] = {{10, static_cast<std::uint8_t>(cause & 0xFF)},
                                 {11, static_cast<std::uint8_t>(cause >> 8 & 0xFF)}};
        smsPassThruPatched(kTplError, port, p);
      },
      SMS_P1_T_WAIT, cause, sndSmsRel);
}

int sndSmsEST_P1(int port, int) {
  return Send("sndSmsEST_P1", port, [&] { smsPassThruCmd(kTplEst, port); }, SMS_P1_T_WAIT, SMS_P1_NO_REPLY,
              SMS_done);
}

int sndSmsRel(int port, int cause) {
  return Send("sndSmsRel", port, [&] { smsPassThruCmd(kTplRel, port); }, SMS_P1_T_REL, cause, SMS_done);
}

int sndSmsAck_P1(int port, int cause) {
  return Send("sndSmsAck_P1", port, [&] { smsPassThruCmd(kTplAck, port); }, SMS_P1_T_WAIT, cause, SMS_done);
}

int sndSmsNack(int port, int cause) {
  return Send(
      "sndSmsNack", port,
      [&] {
        const SmsTplPatch p[] = {{11, static_cast<std::uint8_t>(cause & 0xFF)}, {10, 0}};
        smsPassThruPatched(kTplNack, port, p);
      },
      SMS_P1_T_WAIT, cause, SMS_done);
}
