/*
 * Sorts the frames the DSP sends up: answers go to the request engine, and indications go to
 * VCORE_ProcessEvent. That function finds the channel, lets a matching fax tone start a switch to
 * T.38, and otherwise fills a record on its stack and hands it to the callback picked for the
 * channel. Link status goes to a hook and record/play indications to the request engine, with no
 * event for either. A T.38 switch is queued as a request, and its end comes back through
 * VCORE_NotifyT38Switchover as an event of its own. The state kept here is the atomic hook and the
 * last trigger, which has its own mutex.
 */
#include "vapi/vcore_event.h"

#include <algorithm>
#include <cstddef>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "vapi/dmgr.h"
#include "vapi/vcore_params.h"
#include "vapi/vcore_req.h"
#include "vapi/vcore_t38.h"
#include "platform/ut_os.h"
#include "platform/ut_trace.h"

// The arguments are evaluated only when the level passes, so they must have no side effects. The
// do/while makes the macro one statement, which keeps it correct under an if without braces.
#define VCORE_TRACE(level, ...) \
  do { \
    if (UT_TraceLevels[UT_MOD_VCORE] <= (level)) UT_Trace(UT_MOD_VCORE, (level), __VA_ARGS__); \
  } while (0)

namespace {

// Atomic because it can be set on one thread while the receive thread reads it.
std::atomic<VcoreLinkHook> g_link_hook{nullptr};

std::mutex g_t38_mu;
// Read and written whole under g_t38_mu, so a reader never gets the count of one trigger with the
// reason of another.
VcoreT38Trigger g_t38{};

constexpr std::uint8_t kTypeIndication = 3;
constexpr std::uint8_t kTypeAlert = 0x75;
constexpr std::uint16_t kAlertChannelDevice = 0xFFFE;

// Low byte first whatever the host's byte order, and with no alignment needed: bytes 0x34, 0x12
// give 0x1234.
std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// The parameter words of an indication's first command; words beyond the
// received body read as 0, so a short indication never reads past it.
class Params {
 public:
  // Keeps only the pointer, so the message must outlive this object.
  explicit Params(const GtlMessage* m) : m_(m) {}
  std::uint16_t operator[](std::size_t i) const {
    const std::size_t at = 8 + 2 * i;
    // Both bytes must be there: word 2 sits at bytes 12 and 13 and needs a body of 14 bytes. With
    // 13 it reads as 0.
    return at + 2 <= m_->body_length ? Le16(m_->body + at) : 0;
  }
  // Bytes of the body from word i on.
  std::size_t BytesFrom(std::size_t i) const {
    const std::size_t at = 8 + 2 * i;
    // The test comes first because the unsigned subtraction would wrap for a word past the end.
    return at < m_->body_length ? m_->body_length - at : 0;
  }
  // Points into the message itself and is valid only as long as the message is. Null when the word
  // starts at or past the end.
  const std::uint8_t* Ptr(std::size_t i) const {
    const std::size_t at = 8 + 2 * i;
    return at < m_->body_length ? m_->body + at : nullptr;
  }

 private:
  const GtlMessage* m_;
};

template <typename T>
T* Place(void* block, const T& v) {
  // A record type that outgrows the event buffer fails to compile here instead of overrunning the
  // caller's stack.
  static_assert(sizeof(T) <= VAPI_EVENT_RECORD_SIZE);
  return static_cast<T*>(std::memcpy(block, &v, sizeof v));
}

// Whether this indication starts an automatic switch, and its reason.
bool T38Match(VapiChannel* ch, std::uint16_t fcode, const Params& p, std::uint16_t* reason) {
  if (ch->usConnType != VAPI_CONN_VOIP || ch->pvConnParams == nullptr) return false;
  const auto* vp = static_cast<const VapiVoipParams*>(ch->pvConnParams);
  if (vp->stT38.uAutoSwitch == 0) return false;
  const std::uint16_t mask = vp->stT38.usDetectMask;
  if (fcode == 0x800D && mask != 0) {
    const std::uint16_t tone = p[0];
    // The tone and its own mask bit must both match. Tone 0x22 with mask 0x01 starts no switch and
    // is delivered as an ordinary tone event.
    if (tone == 0x20 && (mask & 0x01) != 0) {
      VCORE_TRACE(2, " VCORE_ProcessEvent: Got eLOCAL_CNG Flags event\n");
      *reason = VAPI_T38_LOCAL_CNG;
      return true;
    }
    if (tone == 0x22 && (mask & 0x10) != 0) {
      VCORE_TRACE(2, " VCORE_ProcessEvent: Got eLOCAL_V21 Flags event\n");
      *reason = VAPI_T38_LOCAL_V21;
      return true;
    }
    if (tone == 0x10 && (mask & 0x04) != 0) {
      VCORE_TRACE(2, " VCORE_ProcessEvent: Got eLOCAL_ANS EVENT\n");
      *reason = VAPI_T38_LOCAL_ANS;
      return true;
    }
    return false;
  }
  if (fcode == 0x805C) {
    // The first mask bit that is set decides; only its own value counts.
    if ((mask & 0x02) != 0) {
      if (p[0] != 0x2403) return false;
      VCORE_TRACE(2, " VCORE_ProcessEvent: GOT eREM_CNG event\n");
      *reason = VAPI_T38_REMOTE_CNG;
      return true;
    }
    // Reached only when bit 0x02 is clear. With mask 0x0A the value 0x2003 has already been turned
    // down by the test above, although its own bit 0x08 is set.
    if ((mask & 0x08) != 0) {
      if (p[0] != 0x2003) return false;
      VCORE_TRACE(2, " VCORE_ProcessEvent: GOT eREM_ANS event\n");
      *reason = VAPI_T38_REMOTE_ANS;
      return true;
    }
    if ((mask & 0x20) != 0) {
      if (p[0] != 5) return false;
      VCORE_TRACE(2, " VCORE_ProcessEvent:GOT eREM_UDPTL event\n");
      *reason = VAPI_T38_REMOTE_ANS;
      return true;
    }
  }
  return false;
}

}  // namespace

void VCORE_SetLinkHook(VcoreLinkHook hook) { g_link_hook.store(hook); }

VcoreT38Trigger VCORE_GetT38Trigger() {
  std::lock_guard lk(g_t38_mu);
  return g_t38;
}
void VCORE_ResetT38Trigger() {
  std::lock_guard lk(g_t38_mu);
  g_t38 = VcoreT38Trigger{};
}

void VCORE_GTLReadCallback(std::int32_t device_id, GtlMessage* msg) {
  VCORE_TRACE(2, "Enetred VCORE_GTLReadCallback DevId = %u pstMsg = 0x%x\n", static_cast<unsigned>(device_id),
              static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(msg)));
  // Has to come before the dump and the flag test, which need a message to look at.
  if (msg == nullptr || msg->body == nullptr || msg->body_length == 0) {
    UT_ErrorLog(UT_MOD_VCORE, "Exit VCORE_GTLReadCallback pstMsg is NULL\n");
    return;
  }
  VCORE_DumpFifo(msg, 0);
  if ((msg->flags & GTL_FLAG_DSP) == 0) {
    UT_ErrorLog(UT_MOD_VCORE, "Invalid Message from GTL -> msg_id = 0x%X\n", msg->flags);
    VCORE_CountStat(VapiStat::ErrorReceived, 1);
    return;
  }
  // Counted before the length check, so a frame dropped as too short still counts as received.
  VCORE_CountStat(VapiStat::Received, 1);
  if (msg->body_length < FIFO_HEADER_SIZE) {
    UT_ErrorLog(UT_MOD_VCORE, "VCORE_GTLReadCallback: frame of %u bytes dropped\n", msg->body_length);
    return;
  }
  const bool fifo = (msg->flags & GTL_FLAG_FIFO) != 0;
  // The type and class bytes swap places between FIFO frames and the other kind.
  const std::uint8_t type = msg->body[fifo ? 2 : 3];
  const std::uint8_t cls = msg->body[fifo ? 3 : 2];
  const auto dev = static_cast<std::uint32_t>(device_id);
  // Class 3 or 4 outranks the type: such a frame goes to the request engine even if its type is
  // that of an indication.
  if (cls == 4 || cls == 3) VCORE_ProcessResposne(dev, msg);
  else if (type == kTypeIndication || type == kTypeAlert) VCORE_ProcessEvent(dev, msg);
  else VCORE_ProcessResposne(dev, msg);
  VCORE_TRACE(2, "Exit VCORE_GTLReadCallback\n");
}

// The callback runs on the calling thread, so a slow one holds up the frames behind it.
void VCORE_ProcessEvent(std::uint32_t device_id, GtlMessage* msg) {
  VCORE_TRACE(2, "VCORE_ProcessEvent Entry Dev = %u\n", device_id);
  if (msg == nullptr || msg->body == nullptr || msg->body_length < FIFO_HEADER_SIZE) return;
  const Params p(msg);
  const std::uint16_t fcode = Le16(msg->body + 4);
  const bool alert = fcode == 0x0000;
  VapiChannel* ch = nullptr;
  bool device_alert = false;
  if (alert) {
    // An alert names its channel in word 2, not in the message's channel field. 0xFFFE stands for
    // the device, whose callback hangs on the supervisor channel.
    const std::uint16_t at = p[2];
    device_alert = at == kAlertChannelDevice;
    ch = DMGR_GetChnl(device_id, device_alert ? GTL_SUPERVISOR_CHANNEL : at);
  } else {
    ch = DMGR_GetChnl(device_id, msg->channel);
  }
  // Read once: closing the device clears it from another thread.
  UtSem* const seq = ch != nullptr ? std::atomic_ref(ch->pstSeqSem).load() : nullptr;
  // Without a channel, or with its semaphore already cleared by a close, the indication is dropped
  // with no event.
  if (seq == nullptr) return;

  // A match uses the indication up: the application gets the end of the switch instead of the tone
  // or remote-detection event.
  if (std::uint16_t reason = 0; T38Match(ch, fcode, p, &reason)) {
    VCORE_StartT38Switch(ch, reason);
    return;
  }

  // The record lives for the callback only (callbacks copy what they
  // keep): on the stack, cleared, so that a callback never sees another
  // event's bytes.
  alignas(std::max_align_t) unsigned char record[VAPI_EVENT_RECORD_SIZE] = {};
  void* block = record;
  const std::uint32_t conn = ch->uiConnId;
  const bool on_supervisor = ch->usDspChannel == GTL_SUPERVISOR_CHANNEL;
  bool deliver = true;
  VapiEventCallback picked = nullptr;
  // Needed beside the pointer because a picked callback may be null, and that must not lead to a
  // second pick on a channel that may be gone.
  bool have_pick = false;
  VapiEventCode code = eVAPI_UNDEFINED_EVENT;
  switch (fcode) {
    case 0x9305:
      code = eVAPI_SPI_EVENT;
      // Low word first: 0x1234 and 2 give 0x21234. The unsigned factor keeps a high word of 0x8000
      // or more from overflowing an int.
      Place(block, VapiEvtSpi{device_id, p[0] + p[1] * 65536u});
      break;
    case 0x800D:
      code = eVAPI_TONE_DETECT_EVENT;
      Place(block, VapiEvtToneDetect{conn, p[0], p[3], p[1] + p[2] * 65536u});
      break;
    case 0x8010:
      code = eVAPI_TONE_GEN_CMPLT_EVENT;
      Place(block, VapiEvtToneGenCmplt{conn, p[0]});
      break;
    case 0x800F:
      code = eVAPI_PT_CHANGE_EVENT;
      Place(block, VapiEvtPtChange{conn, p[0]});
      break;
    case 0x800E:
      code = eVAPI_SSRC_CHANGE_EVENT;
      Place(block, VapiEvtSsrc{conn, p[0] + p[1] * 65536u});
      break;
    case 0x8027:
      code = eVAPI_SSRC_VIOLATION_EVENT;
      Place(block, VapiEvtSsrc{conn, p[0] + p[1] * 65536u});
      break;
    case 0x801F:
      code = eVAPI_NTE_TRANSMIT_COMPLETE_EVENT;
      Place(block, VapiEvtNteTx{conn});
      break;
    case 0x8020:
      code = eVAPI_NTE_RECVD_EVENT;
      // Both pairs come high word first here, unlike the SSRC cases: 1 and 2 give 0x10002.
      Place(block, VapiEvtNteRecv{conn, p[0] * 65536u + p[1], p[2], p[4] * 65536u + p[5], p[3]});
      break;
    case 0x803D:
      // A caller-ID generation request waits for this indication. Once it
      // is woken its caller may free the channel: the callback is picked
      // before.
      picked = VCORE_PickCallback(ch);
      have_pick = true;
      // The channel's current sequence number is written into the frame so that the request engine
      // takes the indication as the answer to the waiting command. The semaphore is released
      // before the engine is called. After that call only conn, p and the picked callback are
      // used, not ch.
      UT_SemWait(seq, UT_WAIT_FOREVER);
      msg->body[1] = ch->ucSeqNum;
      UT_SemPost(seq);
      VCORE_ProcessResposne(device_id, msg);
      code = eVAPI_CALLER_ID_CMPLT_EVENT;
      Place(block, VapiEvtWord{conn, p[0]});
      break;
    case 0x8017: {
      // Other values leave the code undefined, so they are delivered as a generic record.
      const std::uint16_t w = p[0];
      if (w == 0x40 || w == 0x44 || w == 0x45) {
        code = eVAPI_G711_CONCURRENT_DECODER_EVENT;
        Place(block, VapiEvtWord{conn, w});
      } else if (w == 0x46 || w == 0x47 || w == 0x48) {
        code = eVAPI_PASSTHRU_CONCURRENT_DECODER_EVENT;
        Place(block, VapiEvtWord{conn, w});
      }
      break;
    }
    case 0x80AD: {
      VCORE_TRACE(2, "Caller Id Detection Event (CNDRXMSG)\n");
      code = eVAPI_CALLER_ID_DETECTED_EVENT;
      // The data's length is the high byte of P1, and the data follows P1:
      // never more than the frame holds.
      const std::size_t avail = p.BytesFrom(1);
      // With P1 = 0x0380 and 6 bytes from P1 on, n is the smaller of 3 and 4, so 3.
      const std::size_t n = avail >= 2 ? std::min<std::size_t>(p[1] >> 8, avail - 2) : 0;
      // The pointer leads into the frame, so the callback must copy the bytes before it returns.
      // It is null when P1 is not there.
      Place(block, VapiEvtCidDetected{conn, p[0], static_cast<std::uint8_t>(n), p.Ptr(1)});
      break;
    }
    case 0x805C:
      VCORE_TRACE(2, "Remote Detection Event (REMDET)\n");
      code = eVAPI_REMOTE_DETECT_EVENT;
      Place(block, VapiEvtRemoteDetect{conn, static_cast<std::uint8_t>(p[0] >> 8), static_cast<std::uint8_t>(p[0]), p[1]});
      break;
    case 0x9402:
    case 0x9403:
      // Passed on only while a recording or playback is active. Otherwise the indication is
      // dropped.
      if (std::atomic_ref(ch->uiRecPlayState).load() != 0) VCORE_ProcessResposne(device_id, msg);
      deliver = false;
      break;
    case 0x9333:
      // Loaded once, so that clearing the hook from another thread cannot put a null between the
      // test and the call.
      if (VcoreLinkHook hook = g_link_hook.load(); hook != nullptr) hook(p[0] != 0 ? 1 : 0);
      // The link state is the hook's business: no event follows.
      deliver = false;
      break;
    case 0x0000:
      code = eVAPI_ALERT_IND;
      // The id is the device's for a device alert. For a channel alert it is the DSP channel
      // number from word 2, not the connection id.
      Place(block, VapiEvtAlert{static_cast<std::uint8_t>(device_alert ? 1 : 0), device_alert ? device_id : p[2], p[0],
                                static_cast<std::uint8_t>(p[1]), p[3], p[8] + p[9] * 65536u});
      break;
    default: break;
  }
  if (deliver && code == eVAPI_UNDEFINED_EVENT) {
    VapiEvtUndefined u{};
    u.ucDevice = on_supervisor ? 1 : 0;
    u.uiId = on_supervisor ? device_id : conn;
    u.ucSeq = msg->body[1];
    u.ucClass = msg->body[3];
    u.ucType = msg->body[2];
    u.usFcode = fcode;
    // Counts from byte 6, right after the function code, so word 0 is the reserved word and the
    // first parameter is word 1. A body of 16 bytes gives 5 words.
    const std::size_t n = std::min<std::size_t>((msg->body_length - 6) / 2, VAPI_EVENT_MAX_WORDS);
    u.usCount = static_cast<std::uint16_t>(n);
    for (std::size_t i = 0; i < n; ++i) u.ausWords[i] = Le16(msg->body + 6 + 2 * i);
    Place(block, u);
  }
  if (deliver) {
    if (VapiEventCallback cb = have_pick ? picked : VCORE_PickCallback(ch); cb != nullptr) {
      VCORE_TRACE(2, "VCORE_ProcessEvent Calling event CB Code = %u\n", static_cast<unsigned>(code));
      cb(code, block);
    }
  }
  VCORE_TRACE(2, "VCORE_ProcessEvent Exit\n");
}

void VCORE_StartT38Switch(VapiChannel* channel, std::uint16_t reason) {
  if (channel == nullptr) return;
  {
    // Recorded before anything can refuse the switch, so refused triggers count too. The lock ends
    // with this block, so a callback told of the refusal may read the trigger without a deadlock.
    std::lock_guard lk(g_t38_mu);
    ++g_t38.uiCount;
    g_t38.uiConnId = channel->uiConnId;
    g_t38.usReason = reason;
  }
  const std::uint32_t conn = channel->uiConnId;
  if (channel->uiState == VAPI_CHNL_DESTROYING) {
    // Refused before queuing: event 13 reports it all the same.
    VCORE_NotifyT38Switchover(conn, 0, VAPI_ERR_CONN_BEING_DESTROYED, nullptr, 0, reason);
    return;
  }
  auto* r = static_cast<VapiRequest*>(std::calloc(1, sizeof(VapiRequest)));
  if (r == nullptr) {
    UT_ErrorLog(UT_MOD_VCORE, "No memory avilable\n");
    return;
  }
  r->uiId = conn;
  r->pfnCompCallback = VCORE_NotifyT38Switchover;
  // The engine hands this back as request_id, which is how the reason reaches the event record.
  r->uiReqId = reason;
  r->pfnReqHdlr = VCORE_SwitchToT38;
  r->ucCmdLevel = VAPI_LEVEL_CONN;
  // No parameter block: the switch uses the options stored on the connection.
  const std::int32_t st = VCORE_ProcessRequest(channel, r);
  // A pending request reports its end through the callback. For other failures the event is sent
  // here, and r is freed only if VCORE_TakeRefusal gives it back. Only conn is used afterwards.
  if (st != 0 && st != VAPI_ERR_PENDING) {
    // Failed in its first step (the engine made no callback), or refused.
    if (VCORE_TakeRefusal(r)) std::free(r);
    VCORE_NotifyT38Switchover(conn, 0, st, nullptr, 0, reason);
  }
}

void VCORE_NotifyT38Switchover(std::uint32_t conn_id, std::uint8_t /*level*/, std::int32_t status, void* /*response*/,
                               std::uint32_t /*response_length*/, std::uint32_t request_id) {
  VCORE_TRACE(2, "VCORE_NotifyT38Switchover Entry Conn = %u\n", conn_id);
  // Looked up again by id because the connection may have gone since the switch was queued. In
  // that case nobody is told.
  VapiChannel* ch = DMGR_GetConnection(conn_id);
  if (ch == nullptr) {
    UT_ErrorLog(UT_MOD_VCORE, "Errors while notifying swithover to user\n");
    return;
  }
  // Only this small struct is on the stack, not a full event buffer, so a callback must not read
  // VAPI_EVENT_RECORD_SIZE bytes for this event.
  VapiEvtFaxSwitch rec{conn_id, status, request_id};
  if (VapiEventCallback cb = VCORE_PickCallback(ch); cb != nullptr) {
    VCORE_TRACE(2, "VCORE_NotifyT38Switchover Calling event CB Code = %u\n",
                static_cast<unsigned>(eVAPI_FAX_SWITCH_CMPLT_EVENT));
    cb(eVAPI_FAX_SWITCH_CMPLT_EVENT, &rec);
  }
  VCORE_TRACE(2, "VCORE_NotifyT38Switchover Exit\n");
}
