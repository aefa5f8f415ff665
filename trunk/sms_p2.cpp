/*
 * Runs the data-link dialogue of one SMS call per port as a state machine driven by received
 * messages and a port timer. smsRcvEvtData_P2 stops the timer, dispatches on the message type, and
 * a handler updates the status and cause, then arms the timer with the sender that is to reply.
 * That sender puts its record on the line and, except for sndSmsInfoSta_P2, arms the timer again
 * for the centre's silence, which mostly ends in SMS_done. Handlers and senders share smsStatus,
 * the repeat and message counters, and the cause in the port's slot, so the status must be set
 * before the sender that reads it runs.
 */
#include "trunk/sms_p2.h"

#include <algorithm>
#include <cstring>

#include "trunk/sms_console.h"
#include "trunk/sms_delivery.h"
#include "trunk/sms_dsp.h"
#include "trunk/sms_frames.h"

namespace {

// SMS templates of the protocol.
constexpr int kTplListen = 29;      // FSK receive set-up
constexpr int kTplModem = 26;       // FSK modem set-up of every sender
constexpr int kTplSendMode = 33;    // transmit mode of every sender
constexpr int kTplEst = 10;
constexpr int kTplInfoSta = 11;
constexpr int kTplNack = 12;
constexpr int kTplAck0 = 13;
constexpr int kTplAck1 = 14;
constexpr int kTplEnq = 15;
constexpr int kTplRel = 16;

// The ACK records: with the Response Type parameter, and without it after
// the centre's release.
constexpr std::uint8_t kAckLenFull = 16;
// Byte 0 of the record holds its whole length, so 10 ends it right after the message type in byte
// 9 and 16 takes it up to the cause in byte 15.
constexpr std::uint8_t kAckLenShort = 10;
constexpr std::uint8_t kAckCauseByte = 15;

// Bit 7 of the event status: the DSP delivers the message in two pieces.
constexpr std::uint16_t kStatusSplit = 0x0080;

struct JoinBuf {
  bool pending;
  std::uint16_t length;
  std::uint8_t data[SMS_P2_JOIN_SIZE];
};
// One per port; used under the port's step lock.
JoinBuf g_join[PSTN_MAX_PORTS];

bool PortOk(int port) { return port >= 0 && port < PSTN_MAX_PORTS; }

const char* Ok(int rc) { return rc == 0 ? "OK" : "Fail"; }

// The slot keeps one byte, so a cause has to fit 0 to 255. Without a slot the cause is dropped,
// and SlotCause then reads 0, the same as success.
void SetCause(int port, int cause) {
  if (SmsMsgSlot* s = smsPortSlot(port)) s->cause = static_cast<std::uint8_t>(cause);
}
int SlotCause(int port) {
  const SmsMsgSlot* s = smsPortSlot(port);
  return s ? s->cause : 0;
}

// The reason comes back as the callback's second argument; this is how a cause reaches a sender
// and, from there, SMS_done.
int Arm(int port, int ticks, int reason, SmsTimerCb cb) { return smsTimerStart("sms", port, ticks, 0, reason, cb); }

// Every sender's set-up before its record.
void SendMode(int port) {
  smsPassThruCmd(kTplSendMode, port);
  smsPassThruCmd(kTplModem, port);
}

void ClearJoin(int port) {
  g_join[port].pending = false;
  g_join[port].length = 0;
}

// The low bits of the status say how the DSP received the message: 0 and 3
// are good. Bit 7 only marks a split message and bit 15 is no error bit.
bool RxStatusError(std::int16_t status) {
  // The mask leaves 0x7F7F: 0x0080 becomes 0 and 0x0083 becomes 3, both good, while 0x0081 becomes
  // 1, an error.
  const auto s = static_cast<std::uint16_t>(status) & 0x7FFF & ~kStatusSplit;
  return s != 0 && s != 3;
}

// The first three errors in a row are answered with NACK and the fourth ends the call. The counter
// is shared with OnUndefined and OnNackEnq, so mixed failures add up until a good message clears
// it.
void RxError(int port) {
  const int dup = ++smsDupCnt[port];
  SetCause(port, SMS_P2_RX_ERROR);
  smsCount(port, SmsStat::RcvInvalid);
  Arm(port, SMS_P2_T_REPLY, SMS_P2_RX_ERROR, dup <= 3 ? sndSmsNack_P2 : SMS_done);
}

// Reads an INFO_MT (whole or joined) into the first slot and acknowledges it.
void ReadInfoMt(int port, const std::uint8_t* msg, std::size_t size) {
  // Bit 7 of the type byte announces a further message: 0x11 is the last one, 0x91 is not. The
  // receiver masks the bit off, so both arrive here.
  const int more = size > 0 && (msg[0] & 0x80) ? 1 : 0;
  const int cause = smsParseContents(port, smsCurMsgId[port].load(), msg, size, more, 0);
  SetCause(port, cause);
  smsStatus[port] = more ? SMS_ST_RCV_MORE : SMS_ST_RCV_LAST;
  Arm(port, SMS_P2_T_REPLY, cause, sndSmsAck_P2);
}

// A split message is acknowledged only once it is joined: the first piece is stored and just a
// timeout armed, and the next INFO_MT is taken as its tail whatever its own split bit says.
void OnInfoMt(int port, const SmsEvtMsg& m, std::size_t n) {
  smsLog(SMS_LOG_MOD, 1, "[DLL_SMS_INFO_MT_P2] Port=%d, msgType=0x%02x\n", port, m.data[0]);
  ++smsRxDataCnt[port];
  smsDupCnt[port] = 0;
  JoinBuf& j = g_join[port];
  if (j.pending) {
    // Two pieces count as one message.
    --smsRxMsgCnt[port];
    j.pending = false;
    // The second piece starts with its own type and length bytes, which are not part of the
    // contents. With 9 bytes held, a piece of 6 adds 4, giving the 13 bytes of the whole message.
    const std::size_t tail = n > 2 ? n - 2 : 0;
    // The limit itself still fits: 200 bytes held and a tail of 68 make 268, while a tail of 69 is
    // refused.
    if (j.length + tail > SMS_P2_JOIN_SIZE) {
      smsLog(SMS_LOG_MOD, 1, "[SMS-Err] joined message too long %d > %d. port %d\n",
             static_cast<int>(j.length + tail), static_cast<int>(SMS_P2_JOIN_SIZE), port);
      j.length = 0;
      RxError(port);
      return;
    }
    std::memcpy(j.data + j.length, m.data + 2, tail);
    j.length = static_cast<std::uint16_t>(j.length + tail);
    ReadInfoMt(port, j.data, j.length);
    return;
  }
  if (static_cast<std::uint16_t>(m.status) & kStatusSplit) {
    std::memcpy(j.data, m.data, n);
    j.length = static_cast<std::uint16_t>(n);
    j.pending = true;
    // The second piece is waited for, but not for ever.
    Arm(port, SMS_P2_T_WAIT, SMS_P2_RX_ERROR, smsJoinTimeout_P2);
    return;
  }
  ReadInfoMt(port, m.data, n);
}

void OnNackEnq(int port, std::uint8_t type) {
  smsLog(SMS_LOG_MOD, 1, "[DLL_SMS_NACK_ENQ] Port=%d, msgType=0x%02x\n", port, type);
  // Two requests in a row get a repeat; the third ends the call after the give-up time.
  if (++smsDupCnt[port] >= 3) {
    SetCause(port, SMS_P2_BAD_STATE);
    Arm(port, SMS_P2_T_GIVE_UP, SMS_P2_BAD_STATE, SMS_done);
    return;
  }
  // The receiver has already counted this request, but sndSmsAck_P2 picks ACK0 or ACK1 from the
  // count's parity. Taking it back makes the repeat match: after one INFO_MT the count goes 1, 2,
  // 1 and ACK1 is sent again.
  --smsRxMsgCnt[port];
  // The status tells which record went out last, and so which one to repeat.
  const std::uint8_t st = smsStatus[port];
  switch (st) {
    case SMS_ST_RCV_OPEN: Arm(port, SMS_P2_T_REPEAT, SMS_P2_NO_REPLY_EST, sndSmsEST_P2); break;
    case SMS_ST_RCV_LAST:
    case SMS_ST_RCV_MORE:
    case SMS_ST_REL_RCVD: Arm(port, SMS_P2_T_REPEAT, SlotCause(port), sndSmsAck_P2); break;
    case SMS_ST_DATA_SENT: Arm(port, SMS_P2_T_REPEAT, SMS_P2_NO_REPLY, sndSmsInfoMO); break;
    case SMS_ST_ACK_RCVD: Arm(port, SMS_P2_T_REPEAT, 0, sndSmsRel_P2); break;
    default:
      smsLog(SMS_LOG_MOD, 1, "[SMS_Rx] rcvd err msg, port %d, status %02x\n", port, st);
      Arm(port, SMS_P2_T_REPLY, SlotCause(port), sndSmsNack_P2);
      break;
  }
}

// The centre's answer to the INFO_MO: release with its cause, or ask again.
void AckOfInfoMo(int port, const SmsEvtMsg& m, std::size_t n, int retryReason, SmsTimerCb retry) {
  const int c = smsParseAck_P2(m.data, n);
  // 1 can only mean an ACK too short to read, since the parser's other results are 0 or have bit 7
  // set.
  if (c == 1) {
    Arm(port, SMS_P2_T_REPLY, retryReason, retry);
    return;
  }
  // The cause is stored as well as passed on, because the ACK that answers the REL ends the call
  // with the slot's cause.
  SetCause(port, c);
  smsStatus[port] = SMS_ST_ACK_RCVD;
  Arm(port, SMS_P2_T_REPLY, c, sndSmsRel_P2);
}

void OnAck(int port, const SmsEvtMsg& m, std::size_t n, std::uint8_t type) {
  smsLog(SMS_LOG_MOD, 1, "[DLL_SMS_ACK01_P2] Port=%d, msgType=0x%02x\n", port, type);
  smsDupCnt[port] = 0;
  switch (smsStatus[port]) {
    // Unreadable answers alternate the two requests: one after INFO_MO brings an ENQ, one after
    // that ENQ brings the INFO_MO again.
    case SMS_ST_DATA_SENT: AckOfInfoMo(port, m, n, 0, sndSmsEnq); break;
    case SMS_ST_ENQ_SENT: AckOfInfoMo(port, m, n, SMS_P2_NO_REPLY, sndSmsInfoMO); break;
    case SMS_ST_ACK_RCVD: Arm(port, SMS_P2_T_END, SlotCause(port), SMS_done); break;
    default:
      // Starting from 3, the next reception error, undefined type, NACK or ENQ ends the call
      // instead of being answered.
      smsDupCnt[port] = 3;
      SetCause(port, SMS_P2_BAD_STATE);
      Arm(port, SMS_P2_T_WAIT, SMS_P2_BAD_STATE, sndSmsNack_P2);
      smsLog(SMS_LOG_MOD, 1, "[SMS_XXX] Received ACK event[0x%02x]. Invalid state port %d\n", type, port);
      break;
  }
}

void OnRel(int port, std::uint8_t type) {
  smsLog(SMS_LOG_MOD, 1, "[DLL_SMS_REL_P2] Port=%d, msgType=0x%02x\n", port, type);
  // A cause recorded earlier is kept. The comparison relies on the numeric order of the status
  // values.
  if (smsStatus[port] <= 3 && SlotCause(port) == 0) SetCause(port, SMS_P2_REL_NO_DATA);
  // Set before the ACK is sent, since sndSmsAck_P2 chooses the short record and the shorter final
  // wait by this status.
  smsStatus[port] = SMS_ST_REL_RCVD;
  smsDupCnt[port] = 0;
  Arm(port, SMS_P2_T_REPLY, SlotCause(port), sndSmsAck_P2);
}

// Also takes messages without bytes and types the receiver has no case for, such as an INFO_MO
// from the centre.
void OnUndefined(int port, std::uint8_t type) {
  smsLog(SMS_LOG_MOD, 1, "[SMS_Rx] Invalid msg type 0x%02x status %02x\n", type, smsStatus[port].load());
  const int dup = ++smsDupCnt[port];
  SetCause(port, SMS_P2_UNDEFINED);
  Arm(port, SMS_P2_T_REPLY, SMS_P2_UNDEFINED, dup <= 3 ? sndSmsNack_P2 : SMS_done);
}

}  // namespace

// ---- the start ----------------------------------------------------------------

int smsScToTeReq_P2(int port) {
  if (!PortOk(port)) return SMS_P2_TIMER_BUSY;
  auto step = smsLockPortStep(port);
  ClearJoin(port);
  const int seized = smsSeizeLine(port);
  if (seized != 0) {
    sndReltoGUSK(port, seized);
    // The line may be off hook already: the end releases it and frees the slot.
    SMS_done(port, SMS_P2_TIMER_BUSY);
    return seized;
  }
  smsPassThruCmd(kTplSendMode, port);
  smsPassThruCmd(kTplListen, port);
  // The reason is not zero, so sndSmsEST_P2 sets transmit mode again, undoing the listening set up
  // just above, and later hands the same cause to SMS_done.
  const int rc = Arm(port, SMS_P2_T_REPLY, SMS_P2_NO_REPLY_EST, sndSmsEST_P2);
  smsCount(port, SmsStat::In);
  int cause = 0;
  if (rc != 0) {
    sndReltoGUSK(port, SMS_P2_TIMER_BUSY);
    destroyConn(port, SMS_P2_TIMER_BUSY);
    cause = SMS_P2_TIMER_BUSY;
  } else {
    smsStatus[port] = SMS_ST_ANSWERED;
  }
  smsLog(SMS_LOG_MOD, 1, "[SMS_P2] SC-TO-TE REQ EVENT. Port %d cause %d\n", port, cause);
  if (cause != 0) SMS_done(port, cause);
  return cause;
}

// ---- the receiver -------------------------------------------------------------

int smsRcvEvtData_P2(int port, const SmsEvtMsg* msg) {
  if (!PortOk(port) || !msg) return SMS_P2_BAD_STATE;
  auto step = smsLockPortStep(port);
  smsDumpRx(port, msg->data, msg->status, msg->length);
  const std::uint8_t st = smsStatus[port];
  // Checked before the timer is touched, so a late message on an idle port changes neither timer
  // nor counters.
  if (st == SMS_ST_NONE) return SMS_P2_BAD_STATE;
  // Each path below arms the timer again. A new path that did not would leave the call without a
  // running timeout.
  smsTimerStop("sms", port);
  ++smsRxMsgCnt[port];
  if (RxStatusError(msg->status)) {
    RxError(port);
    return 0;
  }
  const std::size_t n = std::min<std::size_t>(msg->length, SMS_EVT_DATA_MAX);
  // The start empties the buffer for an answered call; for a dialled one it happens here, at the
  // first message.
  if (st == SMS_ST_DIALLING) ClearJoin(port);
  // While dialling, whatever the centre sends first is its EST; a message
  // without bytes has no type.
  const int type = st == SMS_ST_DIALLING ? DLL_SMS_EST_P2 : n > 0 ? (msg->data[0] & 0x7F) : -1;
  const std::uint8_t shown = n > 0 ? msg->data[0] : 0;
  switch (type) {
    case DLL_SMS_EST_P2:
      smsLog(SMS_LOG_MOD, 1, "[DLL_SMS_EST_P2] Port=%d, msgType=0x%02x\n", port, shown);
      // Leaving the dialling status makes the next message count by its own type.
      smsStatus[port] = SMS_ST_EST_RCVD;
      smsDupCnt[port] = 0;
      Arm(port, SMS_P2_T_REPLY, SMS_P2_NO_REPLY, sndSmsInfoMO);
      break;
    case DLL_SMS_INFO_MT_P2: OnInfoMt(port, *msg, n); break;
    case DLL_SMS_NACK_P2:
    case DLL_SMS_ENQ_P2: OnNackEnq(port, shown); break;
    case DLL_SMS_ACK0_P2:
    case DLL_SMS_ACK1_P2: OnAck(port, *msg, n, shown); break;
    case DLL_SMS_REL_P2: OnRel(port, shown); break;
    default: OnUndefined(port, shown); break;
  }
  return 0;
}

int smsJoinTimeout_P2(int port, int) {
  if (!PortOk(port)) return -1;
  auto step = smsLockPortStep(port);
  smsLog(SMS_LOG_MOD, 1, "[SMS-Err] second piece of INFO_MT missing. port %d, len %d\n", port,
         g_join[port].length);
  // Emptied before the NACK, so that a repeated INFO_MT is read as a new message and not as the
  // missing tail.
  ClearJoin(port);
  RxError(port);
  return 0;
}

// The length means something only when the result is true: after a completed join it still holds
// the joined size.
bool smsJoinPending_P2(int port, std::size_t* length) {
  if (!PortOk(port)) return false;
  auto step = smsLockPortStep(port);
  if (length) *length = g_join[port].length;
  return g_join[port].pending;
}

int smsParseAck_P2(const std::uint8_t* msg, std::size_t size) {
  // 6 is the least that holds an answer: two bytes of list length, three of parameter header and
  // one of value.
  if (!msg || size < 2 || msg[1] < 6) {
    smsLog(SMS_LOG_MOD, 1, "[SMS-ACK %02xh] dll_len %d, type %02xh, len %d, cause %02xh\n", msg && size ? msg[0] : 0,
           msg && size > 1 ? msg[1] : 0, 0, 0, 1);
    return 1;
  }
  const std::size_t declared = size >= 4 ? static_cast<std::size_t>(msg[2] | msg[3] << 8) : 0;
  // Whichever is shorter wins, the declared list or the bytes received. With 7 bytes received and
  // 8 declared, end is 7, so a one-byte value at offset 7 is not read and the result stays 0x80.
  const std::size_t end = std::min(size, 4 + declared);
  int cause = SMS_P2_NO_RESPONSE_TYPE;
  int lastType = 0, lastLen = 0;
  // Each parameter is a type, a 16-bit little-endian length and a value. In 14 0A 08 00 1E 01 00
  // 00 1F 01 00 90 the first at offset 4 is skipped, i becomes 8, and the value 0x90 at offset 11
  // is the cause.
  for (std::size_t i = 4; i + 3 <= end;) {
    lastType = msg[i];
    lastLen = msg[i + 1] | msg[i + 2] << 8;
    const std::size_t value = i + 3;
    if (value + static_cast<std::size_t>(lastLen) > end) break;
    if (lastType == SMS_P2_RESPONSE_TYPE && lastLen > 0) {
      cause = (msg[value] & 0x80) ? msg[value] : 0;
      break;
    }
    i = value + static_cast<std::size_t>(lastLen);
  }
  smsLog(SMS_LOG_MOD, 1, "[SMS-ACK %02xh] dll_len %d, type %02xh, len %d, cause %02xh\n", msg[0], msg[1], lastType,
         lastLen, cause);
  return cause;
}

// ---- the senders --------------------------------------------------------------

int smsStartTimer_P2(int port, int) { return Arm(port, SMS_P2_T_REPLY, SMS_P2_NO_REPLY, sndSmsEnq); }

int sndSmsEST_P2(int port, int reason) {
  if (reason != 0) smsPassThruCmd(kTplSendMode, port);
  smsPassThruCmd(kTplModem, port);
  smsPassThruCmd(kTplEst, port);
  const int rc = Arm(port, SMS_P2_T_WAIT, reason, SMS_done);
  smsLog(SMS_LOG_MOD, 1, "[SMS_Tx] sndSmsEST_P2: Port %d %s(%d)\n", port, Ok(rc), rc);
  return rc;
}

int sndSmsInfoMO(int port, int) {
  SendMode(port);
  std::uint8_t frame[SMS_TL_BUF_SIZE];
  if (!smsBuildTl_P2(frame, port)) {
    // Only a call without its message gets here: the order was checked
    // against the frame before the dialling.
    smsLog(SMS_LOG_MOD, 1, "[SMS_Tx] sndSmsInfoMO: Port %d no message to send\n", port);
    SMS_done(port, SMS_CAUSE_TOO_LONG);
    return -1;
  }
  // The saved timer is in place before the DSP can report the end of the
  // transmission.
  smsTimerSave("sms", port, SMS_P2_T_INFO_MO_DONE, 0, SMS_P2_NO_REPLY, smsStartTimer_P2);
  smsPassThruFrame(frame, port);
  smsStatus[port] = SMS_ST_DATA_SENT;
  // smsStartTimer_P2 ignores its reason, so the 83 goes no further.
  const int rc = Arm(port, SMS_P2_T_INFO_MO, 83, smsStartTimer_P2);
  smsLog(SMS_LOG_MOD, 1, "[SMS_Tx] sndSmsInfoMO: Port %d %s(%d)\n", port, Ok(rc), rc);
  return rc;
}

// Arms no timer, unlike the other senders.
int sndSmsInfoSta_P2(int port, int) {
  SendMode(port);
  const int rc = smsPassThruCmd(kTplInfoSta, port);
  smsLog(SMS_LOG_MOD, 1, "[SMS_Tx] sndSmsInfoSta_P2 : Port %d %s(%d)\n", port, Ok(rc), rc);
  return rc;
}

// Leaves the status alone, so the centre's repeat is handled as the failed message would have
// been.
int sndSmsNack_P2(int port, int cause) {
  SendMode(port);
  smsPassThruCmd(kTplNack, port);
  const int rc = Arm(port, SMS_P2_T_WAIT, cause, SMS_done);
  smsLog(SMS_LOG_MOD, 1, "[SMS_Tx] sndSmsNack: Port %d %s(%d)\n", port, Ok(rc), rc);
  return rc;
}

int sndSmsAck_P2(int port, int cause) {
  SendMode(port);
  const bool released = smsStatus[port] == SMS_ST_REL_RCVD;
  // An odd count gives ACK1, so the first message of a call gets ACK1 and the second ACK0.
  const int tpl = (smsRxMsgCnt[port] & 1) ? kTplAck1 : kTplAck0;
  const SmsTplPatch patch[] = {{0, released ? kAckLenShort : kAckLenFull},
                               {kAckCauseByte, static_cast<std::uint8_t>(cause)}};
  smsPassThruPatched(tpl, port, patch);
  const int rc = Arm(port, released ? SMS_P2_T_END : SMS_P2_T_WAIT, cause, SMS_done);
  smsLog(SMS_LOG_MOD, 1, "[SMS_Tx] sndSmsAck_P2: Port %d %s(%d)\n", port, Ok(rc), rc);
  return rc;
}

int sndSmsEnq(int port, int) {
  SendMode(port);
  smsPassThruCmd(kTplEnq, port);
  // Lets OnAck tell an answer to the ENQ from one to the INFO_MO.
  smsStatus[port] = SMS_ST_ENQ_SENT;
  const int rc = Arm(port, SMS_P2_T_WAIT, SMS_P2_NO_REPLY, SMS_done);
  smsLog(SMS_LOG_MOD, 1, "[SMS_Tx] sndSmsEnq: Port %d %s(%d)\n", port, Ok(rc), rc);
  return rc;
}

int sndSmsRel_P2(int port, int cause) {
  SendMode(port);
  smsPassThruCmd(kTplRel, port);
  // Silence after the REL must not pass for success, so a cause of 0 becomes SMS_P2_NO_REPLY; an
  // ACK or REL from the centre stops this timer first.
  const int rc = Arm(port, SMS_P2_T_END, cause != 0 ? cause : SMS_P2_NO_REPLY, SMS_done);
  smsLog(SMS_LOG_MOD, 1, "[SMS_Tx] sndSmsRel: Port %d %s(%d)\n", port, Ok(rc), rc);
  return rc;
}
