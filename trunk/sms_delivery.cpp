/*
 * Runs an SMS call from its start to its report. A call begins as a reception in SMS_startRcvByCid
 * or as an order to send in SMSDTMFGen; both need the port idle, take a message slot and record it
 * in smsCurMsgId. For sending, smsGenDtmfTone plays one digit per call and then sends the
 * protocol's templates, while the port's timer guards each wait. SMS_done ends the call: it
 * reports through sndSMStoGUSK, then clears the port and frees the slot. These steps hold the
 * port's step lock, except the report, which relies on SMS_done for it; a new slot is filled under
 * the store lock.
 */
#include "trunk/sms_delivery.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "gateway/gw_services.h"
#include "trunk/sms_frames.h"
#include "trunk/sms_service.h"
#include "vapi/vapi_connops.h"

namespace {

constexpr std::int32_t kVapiAccepted = -68012;
// The gateway's pass-through template 16: caller-ID detection off.
constexpr std::uint8_t kTplCidDetOff = 16;
// A further block of data that the DSP did not take.
constexpr int kCauseMoreDataFail = 83;

// SMS templates sent after the dialling, by protocol.
constexpr int kTplP1Listen = 28, kTplP1Idle = 0;
constexpr int kTplP2Listen = 29, kTplP2Idle = 1;
constexpr int kTplKtCas = 3;
constexpr int kTplMoreData = 33;

std::atomic<int> g_dialCount[PSTN_MAX_PORTS] = {};
std::atomic<int> g_dialIndex[PSTN_MAX_PORTS] = {};

bool ValidPort(int port) { return port >= 0 && port < PSTN_MAX_PORTS; }

// A number field of a slot: the text cut to 31 characters, its length.
std::uint8_t PutNumber(char* field, const char* text, std::size_t n) {
  n = std::min<std::size_t>(n, SMS_NUM_SIZE - 1);
  std::memcpy(field, text, n);
  field[n] = 0;
  return static_cast<std::uint8_t>(n);
}
std::uint8_t PutNumber(char* field, const char* text) {
  return text ? PutNumber(field, text, strnlen(text, SMS_NUM_SIZE - 1)) : PutNumber(field, "", 0);
}

// "MMDDhhmm" of the local time, or eight zero bytes without one.
void LocalStamp(char* stamp) {
  std::memset(stamp, 0, SMS_STAMP_SIZE);
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (!localtime_r(&now, &tm)) return;
  char t[32];
  // tm_mon counts from 0, hence the + 1. The remainders hold each field to two digits, so 27
  // December 15:30 gives exactly "12271530".
  std::snprintf(t, sizeof t, "%02d%02d%02d%02d", (tm.tm_mon + 1) % 100, tm.tm_mday % 100, tm.tm_hour % 100,
                tm.tm_min % 100);
  std::memcpy(stamp, t, SMS_STAMP_SIZE - 1);
}

const char* BaseName(const char* path) {
  const char* s = std::strrchr(path, '/');
  return s ? s + 1 : path;
}

}  // namespace

int smsDialCount(int port) { return ValidPort(port) ? g_dialCount[port].load() : 0; }
int smsDialIndex(int port) { return ValidPort(port) ? g_dialIndex[port].load() : 0; }

void smsResetDial(int port) {
  if (!ValidPort(port)) return;
  g_dialCount[port] = 0;
  g_dialIndex[port] = 0;
}

int smsProtocolOfCentre(const char* number) {
  if (!number) return 0;
  if (std::strcmp(number, "0421200") == 0) return 1;
  if (std::strcmp(number, "900716801") == 0) return 2;
  if (std::strcmp(number, "01549") == 0) return 3;
  return 0;
}

int smsTakeAddressBlock(SmsMsgSlot* slot, const char* block, std::size_t length) {
  // -1 means no whole entry yet; the first entry sets 0 and each further one adds 1. The block 03
  // "555" 02 "66" stores 555 as the peer and 66 as a further address, and returns 1.
  int entries = -1;
  std::size_t pos = 0;
  slot->moreAddrCount = 0;
  while (pos < length) {
    const std::size_t n = static_cast<std::uint8_t>(block[pos]);
    // Checked before the copy, so digits are read only from inside the block: of 7 bytes, an entry
    // of 2 at offset 4 ends at 4 + 1 + 2 = 7 and still fits.
    if (n == 0 || pos + 1 + n > length) break;
    const char* digits = block + pos + 1;
    pos += 1 + n;
    if (entries < 0) {
      slot->peerLen = PutNumber(slot->peer, digits, n);
      entries = 0;
      continue;
    }
    if (slot->moreAddrCount >= SMS_MAX_MORE_ADDR) break;
    const int i = slot->moreAddrCount;
    slot->moreAddrLen[i] = PutNumber(slot->moreAddr[i], digits, n);
    slot->moreAddrCount = static_cast<std::uint8_t>(i + 1);
    ++entries;
  }
  return entries;
}

int smsDtmfToneId(char c) {
  switch (c) {
    case '0': return 74;
    case '*': return 75;
    case '#': return 76;
    // '1' is 49 and gives 65, '9' is 57 and gives 73. '0' would give 64 here, so it has its own
    // case.
    default: return static_cast<std::uint8_t>(c) + 16;
  }
}

int SMS_startRcvByCid(std::uint8_t port, std::uint8_t protocol, const char* number) {
  if (!ValidPort(port)) return 1;
  char last[SMS_NUM_SIZE] = {};
  int proto = protocol;
  // A given number alone decides the protocol and the argument is ignored. Without one the
  // argument stands, and the last caller id becomes the centre number even when it is empty.
  if (number) {
    proto = smsProtocolOfCentre(number);
  } else {
    PSTN_LastCidNumber(port, last, sizeof last);
    number = last;
  }
  if (proto < 1 || proto > 3) {
    smsLog(SMS_LOG_MOD, 6, "CID number : port=%d, smscid=%s\n", port, number);
    return 1;
  }
  auto step = smsLockPortStep(port);
  // A second start would take the port's protocol and a further slot from
  // the call that runs.
  if (smsStatus[port].load() != SMS_ST_NONE) {
    smsLog(SMS_LOG_MOD, 6, "[SMS_Err] port %d already in an SMS call (status 0x%02x).\n", port,
           smsStatus[port].load());
    return 1;
  }
  smsSelectProtocol(port, proto);
  smsStatus[port] = SMS_ST_RCV_OPEN;
  const int slot = smsAllocMsg();
  smsCurMsgId[port] = slot;
  if (slot < 0) {
    smsLog(SMS_LOG_MOD, 1, "[SMS_Err] SMS Data Buffer Allocation Fail.\n");
    smsLog(SMS_LOG_MOD, 1, "          XXX release connection.....\n");
    // Without a slot there is no SMS call: the port stays a trunk.
    smsClearPortState(port);
    return 1;
  }
  {
    auto lk = smsLockStore();
    SmsMsgSlot& s = g_smsMsgStore[slot];
    s.time = static_cast<std::int32_t>(std::time(nullptr));
    s.port = port;
    s.centreLen = PutNumber(s.centre, number);
    s.direction = SMS_DIR_RECEIVED;
  }
  smsLog(SMS_LOG_MOD, 1, "[SMS] SMSCId %s, Protocol type %d CID & msgId %d\n", number, proto, slot);
  // The block above has released the store lock by now; the step lock is still held while the
  // protocol's start runs.
  smsPortOps(port).start(port);
  return 0;
}

int SMSDTMFGen(int port, int protocol, const char* dial, const char* address, const char* second,
               const char* text) {
  if (!ValidPort(port)) return -1;
  auto step = smsLockPortStep(port);
  if (smsStatus[port].load() != SMS_ST_NONE) {
    smsLog(SMS_LOG_MOD, 6, "[SMS_Err] port %d already in an SMS call (status 0x%02x).\n", port,
           smsStatus[port].load());
    return -1;
  }
  const int slot = smsAllocMsg();
  // Nothing of the port has been changed yet, so this return needs no SMS_done and sends no
  // report.
  if (slot < 0) {
    smsLog(SMS_LOG_MOD, 1, "msgId alloc fail. no memory\n");
    return -1;
  }
  if (!dial) dial = "";
  if (!text || !*text) text = SMS_DEFAULT_TEXT;
  const std::size_t textLen = std::strlen(text);
  const std::size_t blockLen = address ? std::strlen(address) : 0;
  int more = -1;
  bool fits = textLen <= 255;
  {
    auto lk = smsLockStore();
    SmsMsgSlot& s = g_smsMsgStore[slot];
    smsCurMsgId[port] = slot;
    s.direction = SMS_DIR_SEND;
    smsStatus[port] = SMS_ST_DIALLING;
    s.centreLen = PutNumber(s.centre, dial);
    g_dialCount[port] = s.centreLen;
    g_dialIndex[port] = 0;
    s.port = static_cast<std::uint8_t>(port);
    if (blockLen > 0) more = smsTakeAddressBlock(&s, address, blockLen);
    // Without a whole first entry in the block, the dialled number is also the peer. The second
    // number counts only together with an address block; otherwise the dialled number is stored in
    // its place.
    if (more < 0) s.peerLen = PutNumber(s.peer, dial);
    s.secondLen = PutNumber(s.second, blockLen > 0 ? second : dial);
    const std::size_t kept = std::min<std::size_t>(textLen, 255);
    std::memcpy(s.text, text, kept);
    s.text[kept] = 0;
    s.textLen = s.rlen = static_cast<std::uint8_t>(kept);
    s.time = static_cast<std::int32_t>(std::time(nullptr));
    s.dcs = 0xF4;
    LocalStamp(s.stamp);
    // Measured last, because the record length depends on the fields filled in above: 255 letters
    // fit protocol 1 with a 7-digit dial number but not with one of 31 digits.
    fits = fits && smsTlRecordLength(s, protocol) >= 0;
  }
  if (more > 0) smsLog(SMS_LOG_MOD, 6, "SMSDTMFGen >>> p_moreno=%d\n", more);
  if (!fits) {
    // A frame that would pass the DSP's limit or wrap a length byte is
    // never dialled for.
    smsLog(SMS_LOG_MOD, 1, "[SMS_Err] SMSDTMFGen >>> port=%d, text of %u characters does not fit, refused\n",
           port, static_cast<unsigned>(textLen));
    // SMS_done takes the step lock already held here, so that lock must let its owner in again. It
    // reports the cause and frees the slot taken above.
    SMS_done(port, SMS_CAUSE_TOO_LONG);
    return -1;
  }
  Set_PassThru_Cmd(static_cast<std::uint8_t>(port), kTplCidDetOff);
  // The timer hands its reason value to the callback as second argument, and here that value is
  // the protocol. The first digit follows after 100 ticks, one second.
  return smsTimerStart("sms", port, SMS_DIAL_START_TICKS, 0, protocol, smsGenDtmfTone);
}

// Plays the next digit or, after the last one, sends the protocol's templates. The start timer
// makes the first call and the end of each tone the next. With "12" the first two calls play 1 and
// 2, and the third finds index 2 equal to the count.
int smsGenDtmfTone(int port, int protocol) {
  if (!ValidPort(port)) return -1;
  auto step = smsLockPortStep(port);
  // The time-out set for the previous digit is still running and would end the call with cause 83
  // while dialling goes on.
  smsTimerStop("sms", port);
  const SmsMsgSlot* s = smsPortSlot(port);
  if (!s) return -1;
  const int idx = g_dialIndex[port].load();
  if (idx < g_dialCount[port].load() && idx < SMS_NUM_SIZE - 1) {
    const char c = s->centre[idx];
    g_dialIndex[port] = idx + 1;
    const int tone = smsDtmfToneId(c);
    Vapi_Start_Tone(static_cast<std::uint8_t>(port), static_cast<std::uint8_t>(tone), 0);
    const int shown = c == '0' ? 10 : c == '*' ? 11 : c == '#' ? 12 : c - '0';
    smsLog(SMS_LOG_MOD, 1, "smsGenDtmfTone >>> port=%d, tone=%d\n", port, shown);
    // If no tone end brings another call within 200 ticks, SMS_done ends the SMS call.
    return smsTimerStart("sms", port, SMS_DIAL_TONE_TICKS, 0, SMS_CAUSE_TONE_TIMEOUT, SMS_done);
  }
  const std::uint8_t status = smsStatus[port].load();
  smsLog(SMS_LOG_MOD, 1, "smsGenDtmfTone >>> protocol=%d, smsStatus=0x%02x\n", protocol, status);
  switch (protocol) {
    case 1:
      smsPassThruCmd(kTplP1Listen, port);
      smsPassThruCmd(kTplP1Idle, port);
      break;
    case 2:
      smsPassThruCmd(kTplP2Listen, port);
      smsPassThruCmd(kTplP2Idle, port);
      break;
    case 3:
      // Protocol 3 can pass here twice. The first time it sends its templates and gives the centre
      // 500 ticks; once the status is SMS_ST_CAS_ACK, the next pass sends the other pair and goes
      // on to the common 800-tick wait.
      if (status != SMS_ST_CAS_ACK) {
        smsPassThruCmd(kTplKtCas, port);
        smsPassThruCmd(kTplP1Listen, port);
        return smsTimerStart("sms", port, SMS_ANSWER_TICKS_KT, 0, SMS_CAUSE_NO_ANSWER_KT, SMS_done);
      }
      smsPassThruCmd(kTplP1Idle, port);
      smsPassThruCmd(kTplP1Listen, port);
      break;
    default: break;
  }
  return smsTimerStart("sms", port, SMS_ANSWER_TICKS, 0, SMS_CAUSE_NO_ANSWER, sndSmsRel);
}

// The order of steps matters: the cause goes into the slot before the report, the report reads the
// slot and the port's status, and only then are both cleared. Without a slot the end is still
// counted and the loop-lost event still sent, but there is no report.
int SMS_done(int port, int cause) {
  if (!ValidPort(port)) return 0;
  auto step = smsLockPortStep(port);
  smsLog(SMS_LOG_MOD, 1, "[SMS_DONE] >>>>>>> port=%d (reason %d)\n", port, cause);
  smsCount(port, cause == 0 ? SmsStat::RcvOk : SmsStat::RcvNOk);
  smsTimerStop("sms", port);
  const int slot = smsCurMsgId[port].load();
  if (SmsMsgSlot* s = smsSlot(slot)) s->cause = static_cast<std::uint8_t>(cause);
  sndSMStoGUSK(port, slot);
  smsClearPortState(port);
  smsFreeMsg(slot);
  smsCurMsgId[port] = -1;
  smsDestroyConn(port);
  PSTN_SendEventToGUSP(static_cast<std::uint8_t>(port), EVT_PSTN_LOOPLOST, 0, nullptr);
  return 0;
}

int sndSMStoGUSK(int port, int slot) {
  SmsMsgSlot* s = smsSlot(slot);
  if (!s || !ValidPort(port)) {
    smsLog(SMS_LOG_MOD, 1, "[SMS] sndSMStoGUSK() invalid msgId %d\n", slot);
    return 0;
  }
  char when[64] = "";
  const std::time_t t = s->time;
  if (ctime_r(&t, when)) when[strcspn(when, "\n")] = 0;
  smsLog(SMS_LOG_MOD, 1, "[SMS] SM Data >>> port:%d, time:%s, MsgId %d, No_of_MSG %d\r\n", s->port, when, slot,
         s->partCount);

  const std::uint8_t status = smsStatus[port].load();
  char text[SMS_JOINED_TEXT_MAX + 1] = {};
  // The end of the text after the first slot and after each part joined.
  std::vector<std::size_t> ends;
  // Cause 97 passes as success only after the final acknowledge was sent, and is then set to 0 for
  // the report. In any other state it stays an error and the message goes out without its text.
  if (s->cause == 0 || (s->cause == SMS_CAUSE_KT_FINAL && status == SMS_ST_ACKF_SENT)) {
    smsLog(SMS_LOG_MOD, 1, "      SCid:%s, Peer No:%s, Status=%02x\r\n", s->centre, s->peer, status);
    const char* m = s->stamp;
    smsLog(SMS_LOG_MOD, 1, "      [Month/Day Hour:Minute] %c%c/%c%c %c%c:%c%c\r\n", m[0], m[1], m[2], m[3], m[4],
           m[5], m[6], m[7]);
    smsDecodeUdh(slot, -1);
    smsLog(SMS_LOG_MOD, 1, "      [Content %d] %s\r\n", s->textLen, s->text);
    std::size_t len = std::min<std::size_t>(strnlen(s->text, s->textLen), SMS_JOINED_TEXT_MAX);
    std::memcpy(text, s->text, len);
    ends.push_back(len);
    // partCount includes the first slot, so a count of 3 means two entries in parts. A count of 0
    // gives -1 and the loop does not run.
    const int parts = std::min<int>(s->partCount, SMS_MAX_PARTS) - 1;
    for (int i = 0; i < parts; ++i) {
      const int id = s->parts[i];
      SmsMsgSlot* p = smsSlot(id);
      if (!p) continue;
      smsDecodeUdh(slot, id);
      smsLog(SMS_LOG_MOD, 1, "      [Content(%xh) %d] %s\r\n", p->cause, p->textLen, p->text);
      const std::size_t n = strnlen(p->text, p->textLen);
      // A part that would pass 1023 bytes is skipped whole, but a shorter later one may still fit:
      // after 100 + 3 x 255 = 865 bytes, a part of 200 is left out and one of 50 brings the text
      // to 915.
      if (len + n > SMS_JOINED_TEXT_MAX) continue;
      std::memcpy(text + len, p->text, n);
      len += n;
      ends.push_back(len);
    }
    s->cause = 0;
  } else {
    smsLog(SMS_LOG_MOD, 1, "      Not completed because of error(%d)\r\n", s->cause);
  }

  const std::uint8_t cause = s->cause;
  if (s->direction == SMS_DIR_RECEIVED) {
    smsLog(SMS_LOG_MOD, 1, "[SMS] Receive >>> port:%d, state:%s\r\n\r\n", port, cause == 0 ? "O.K." : "Fail");
    // The joined text must also fit one call-server message: parts that
    // make it too long are left out, the last first.
    std::size_t len = ends.empty() ? 0 : ends.back();
    // The send itself is the size check: nonzero means refused, and the next try uses the end
    // before. With ends at 255, 510, 765 and 1015, a refused 1015 is followed by 765. The first
    // slot's text is never dropped, and a failed message is offered once with length 0.
    while (SmsData_IPKTS_Msg(static_cast<std::uint8_t>(port), cause, text, static_cast<std::uint16_t>(len)) != 0 &&
           ends.size() > 1) {
      ends.pop_back();
      len = ends.back();
      smsLog(SMS_LOG_MOD, 1, "[SMS] sndSMStoGUSK() text cut to %u bytes to fit the report\n",
             static_cast<unsigned>(len));
    }
  } else if (s->direction == SMS_DIR_SEND) {
    smsLog(SMS_LOG_MOD, 1, "[SMS] Send >>> port:%d, state:%s\r\n\r\n", port, cause == 0 ? "O.K." : "Fail");
    SmsResult_IPKTS_Msg(static_cast<std::uint8_t>(port), cause);
  }
  return 0;
}

int rcvSmsfromGUSK(int port, const std::uint8_t* request, std::size_t length) {
  if (!ValidPort(port)) return -1;
  smsTimerStop("sms", port);
  std::int32_t ret = 0;
  int cause = 0;
  // Byte 1 of the request tells whether more data follow; a null request or one shorter than two
  // bytes counts as no more data.
  if (request && length >= 2 && request[1] != 0) {
    smsPassThruCmd(kTplMoreData, port);
    ret = VAPI_StartCallerId(static_cast<std::uint32_t>(g_aiConnId[port]), request,
                             static_cast<std::uint32_t>(length), 0, 0, nullptr);
    if (ret == 0 || ret == kVapiAccepted) {
      // Only an accepted block changes the status; after a refusal the port keeps the one it had.
      smsStatus[port] = SMS_ST_MORE_SENT;
    } else {
      cause = kCauseMoreDataFail;
      smsLog(SMS_LOG_MOD, 1, "[SMS_ERR] More Data Send Error. port %d, cause %d\n", port, ret);
      sndReltoGUSK(port, cause);
      destroyConn(port, cause);
    }
  } else {
    sndReltoGUSK(port, 0);
    destroyConn(port, 0);
  }
  smsLog(SMS_LOG_MOD, 1, "[SMS] rcvSmsfromGUSK Port %d ret %d, cause %d\n", port, ret, cause);
  return ret;
}

// These three only log, as the system has them.
void sndReltoGUSK(int, int) {
  smsLog(SMS_LOG_MOD, 1, "[XXX_SMS_NOT_YET sndReltoGUSK] file %s, line %d : have to code s/w\n", BaseName(__FILE__),
         __LINE__);
}

void sndAcktoGUSK() {
  smsLog(SMS_LOG_MOD, 1, "[XXX_SMS_NOT_YET sndAcktoGUSK] file %s, line %d : have to code s/w\n", BaseName(__FILE__),
         __LINE__);
}

void destroyConn(int, int) {
  smsLog(SMS_LOG_MOD, 1, "[XXX_SMS_NOT_YET destroyConn] file %s, line %d : have to code s/w\n", BaseName(__FILE__),
         __LINE__);
}
