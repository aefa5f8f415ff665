#include "vapi/vcore_req.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "vapi/dmgr.h"
#include "vapi/gtl.h"
#include "platform/ut_containers.h"
#include "platform/ut_os.h"
#include "platform/ut_timer.h"
#include "platform/ut_trace.h"
#include "vapi/vapi_pool.h"
#include "vapi/vapi_request.h"
#include "vapi/vcore_rec.h"

#define VCORE_TRACE(level, ...) \
  do { \
    if (UT_TraceLevels[UT_MOD_VCORE] <= (level)) UT_Trace(UT_MOD_VCORE, (level), __VA_ARGS__); \
  } while (0)

namespace {

std::atomic<VapiEventCallback> g_global_cb{nullptr};
std::atomic<VcoreGtlHook> g_gtl_hook{nullptr};
std::atomic<VapiReqHandler> g_destroy_handler{nullptr};

constexpr std::uint16_t kTimeoutFlags = 0xFFFF;
constexpr std::uint16_t kRecPlayFlags = 0xFFEE;
constexpr std::uint32_t kHandlerPollMs = 20;

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// The header fields of a frame's first command, at the positions the
// layout flag gives.
struct Head {
  bool ok = false;
  std::uint8_t seq = 0, type = 0, cls = 0;
  std::uint16_t fcode = 0;
};
Head ReadHead(const GtlMessage* m) {
  Head h;
  if (m == nullptr || m->body == nullptr || m->body_length < 6) return h;
  const std::uint8_t* b = m->body;
  if ((m->flags & GTL_FLAG_FIFO) != 0) {
    h.seq = b[1];
    h.type = b[2];
    h.cls = b[3];
  } else {
    h.seq = b[0];
    h.cls = b[2];
    h.type = b[3];
  }
  h.fcode = Le16(b + 4);
  h.ok = true;
  return h;
}

std::uint8_t NextSeq(std::uint8_t s) { return static_cast<std::uint8_t>(s >= 255 ? 1 : s + 1); }

// The answer type a command of this class and type gets.
std::uint8_t AnswerType(std::uint8_t cls, std::uint8_t type) {
  if (cls == 2 || cls == 6) return type == 0 ? 2 : 4;
  return type;
}

// ---- the request launched on this thread, so that its completion inside
// the launch is told apart from a later one.
struct LaunchCtx {
  VapiRequest* req;
  bool completed;
  std::int32_t status;
  LaunchCtx* outer;
};
thread_local LaunchCtx* t_launch = nullptr;

// The request the last VCORE_ProcessRequest on this thread refused before
// queuing it (compared, never dereferenced), and the call's nesting depth:
// a handler launched inside the call may queue the same request elsewhere
// and be refused there, after which it completes (and frees) the request.
thread_local const VapiRequest* t_refused = nullptr;
thread_local int t_refused_depth = 0;
thread_local int t_depth = 0;

struct DepthScope {
  int depth = ++t_depth;
  ~DepthScope() { --t_depth; }
  void Refuse(const VapiRequest* r) const {
    t_refused = r;
    t_refused_depth = depth;
  }
};

// ---- handler semaphores held by this thread: a completion launches the
// next request from inside a handler of the same channel.
constexpr int kMaxHeld = 16;
thread_local VapiChannel* t_held[kMaxHeld];
thread_local int t_nheld = 0;

bool Held(const VapiChannel* ch) {
  for (int i = 0; i < t_nheld; ++i)
    if (t_held[i] == ch) return true;
  return false;
}
bool Unhold(const VapiChannel* ch) {
  for (int i = t_nheld - 1; i >= 0; --i) {
    if (t_held[i] == ch) {
      t_held[i] = t_held[--t_nheld];
      return true;
    }
  }
  return false;
}

bool Closing(VapiChannel* ch) { return std::atomic_ref(ch->uiClosing).load() != 0; }

// Completion semaphores of blocking requests: a thread blocks on one
// request at a time, so one kept per thread serves all of its requests.
struct CompSemCache {
  UtSem* sem = nullptr;
  ~CompSemCache() { UT_DeleteSem(sem); }
};
thread_local CompSemCache t_comp_sem;

UtSem* TakeCompSem() {
  if (UtSem* s = t_comp_sem.sem) {
    t_comp_sem.sem = nullptr;
    return s;
  }
  return UT_CreateSem(0);
}

// Kept only when its count is 0 again; a semaphore still posted goes.
void GiveCompSem(UtSem* s) {
  if (s == nullptr) return;
  if (t_comp_sem.sem == nullptr && UT_SemTryWait(s) != 0) {
    t_comp_sem.sem = s;
    return;
  }
  UT_DeleteSem(s);
}

class HandlerLock {
 public:
  // Waits for the channel's handler semaphore unless this thread holds it;
  // gives up when the channel is being freed.
  explicit HandlerLock(VapiChannel* ch, bool give_up_on_close = true) : ch_(ch), sem_(ch->pstHandlerSem) {
    if (Held(ch) || t_nheld == kMaxHeld) return;
    while (UT_SemWait(sem_, kHandlerPollMs) != 0) {
      if (give_up_on_close && Closing(ch)) {
        failed_ = true;
        return;
      }
    }
    t_held[t_nheld++] = ch;
    took_ = true;
  }
  ~HandlerLock() {
    // A channel freed under the lock has already been unheld.
    if (took_ && Unhold(ch_)) UT_SemPost(sem_);
  }
  HandlerLock(const HandlerLock&) = delete;
  HandlerLock& operator=(const HandlerLock&) = delete;
  bool failed() const { return failed_; }

 private:
  VapiChannel* ch_;
  UtSem* sem_;
  bool took_ = false;
  bool failed_ = false;
};

// Copies that carry work for ch on its device's supervisor channel and have
// not run yet (a participant's or a connection's destroy, a T.38 switch)
// hold ch itself: they go with it. A channel freed by another request (a
// conference destroy taking its participants) would leave them pointing at
// freed memory. Their originals, on ch's own list, end with ch.
void DropCopiesFor(VapiChannel* ch) {
  if (ch->pstDev == nullptr || ch == &ch->pstDev->stSupvChnl) return;
  VapiChannel* sup = &ch->pstDev->stSupvChnl;
  if (sup->pstListSem == nullptr || sup->pstReqList == nullptr) return;
  VapiRequest* gone = nullptr;
  UT_SemWait(sup->pstListSem, UT_WAIT_FOREVER);
  for (auto* r = static_cast<VapiRequest*>(UT_GetFront(sup->pstReqList)); r != nullptr;) {
    VapiRequest* next = r->pstNext;
    if (r->ucIsCopy != 0 && r->ucLaunched == 0 && r->pvWork == ch) {
      UT_RemoveNode(sup->pstReqList, r);
      r->pstNext = gone;
      gone = r;
    }
    r = next;
  }
  UT_SemPost(sup->pstListSem);
  while (gone != nullptr) {
    VapiRequest* r = gone;
    gone = r->pstNext;
    VCORE_CountStat(VapiStat::Completed, 1);
    VAPI_PoolFree(r);  // a copy: its block is the original's
  }
}

// An asynchronous request at its end, or one dropped with its channel.
void FreeAsync(VapiRequest* r) {
  VAPI_ReleaseParams(r);
  VAPI_PoolFree(r->pvRespData);
  if (r->ucIsCopy == 0) VAPI_PoolFree(r->pvParams);
  VAPI_PoolFree(r);
}

void FreeOwnedMsg(VapiRequest* r) {
  if (r->pstMsg == nullptr) return;
  VAPI_PoolFree(r->pstMsg->body);
  VAPI_PoolFree(r->pstMsg);
  r->pstMsg = nullptr;
}

VapiRequest* Front(VapiChannel* ch) {
  if (ch->pstReqList == nullptr) return nullptr;
  UT_SemWait(ch->pstListSem, UT_WAIT_FOREVER);
  auto* r = static_cast<VapiRequest*>(UT_GetFront(ch->pstReqList));
  UT_SemPost(ch->pstListSem);
  return r;
}

// Whether an answer with sequence 0 answers what the channel last sent.
bool AnswersSent(const VapiChannel* ch, const Head& h) {
  return ch->ucAwaiting != 0 && h.cls == ch->ucSentCls && h.fcode == ch->usSentFcode &&
         h.type == AnswerType(ch->ucSentCls, ch->ucSentType);
}

// The answer path. from_timer: a timeout marker made by the channel's own
// response timer, dropped when that expiry is stale.
void ProcessResponse(std::uint32_t device_id, GtlMessage* msg, bool from_timer) {
  if (msg == nullptr) return;
  VCORE_TRACE(2, "Entered VCORE_ProcessResposne on Device %u\n", device_id);
  if (msg->body != nullptr && msg->body_length != 0) {
    if (VcoreGtlHook hook = g_gtl_hook.load(); hook != nullptr) hook(device_id, msg);
  }
  VapiChannel* ch = DMGR_GetChnl(device_id, msg->channel);
  if (ch == nullptr && msg->channel == 0) {
    VapiDevice* dev = DMGR_GetDevice(device_id);
    if (dev != nullptr) {
      const std::uint32_t st = std::atomic_ref(dev->uiState).load();
      if (st == VAPI_DEV_NOT_UP || st == VAPI_DEV_PREPARED_MEMREAD || st == VAPI_DEV_BOOTING ||
          st == VAPI_DEV_MAC_ASSIGNED)
        ch = &dev->stSupvChnl;
    }
  }
  // Read once: closing the device clears it from another thread.
  UtSem* const seq = ch != nullptr ? std::atomic_ref(ch->pstSeqSem).load() : nullptr;
  if (seq == nullptr) {
    UT_ErrorLog(UT_MOD_VCORE, "Exit VCORE_ProcessResposne->Chnl not found Dev=%u,Ch=%u\n", device_id, msg->channel);
    return;
  }

  const bool marker = VCORE_IsTimeoutMsg(msg) || VCORE_IsRecPlayEndMsg(msg);
  UT_SemWait(seq, UT_WAIT_FOREVER);
  if (marker) {
    if (from_timer) {
      // An answer accepted (or a new command sent) after the service took
      // this expiry owns the channel now: the marker is stale.
      if (UT_TimerIsStale(ch->pstRespTimer) != 0 || ch->ucAwaiting == 0 || ch->ucArmedSeq != ch->ucSeqNum) {
        UT_SemPost(seq);
        VCORE_TRACE(2, "VCORE_ProcessResposne: stale time-out on Chnl %u dropped\n", ch->usDspChannel);
        return;
      }
      ch->ucAwaiting = 0;
    }
    ch->ucSeqNum = NextSeq(ch->ucSeqNum);
  } else {
    const Head h = ReadHead(msg);
    if (!h.ok) {
      UT_SemPost(seq);
      UT_ErrorLog(UT_MOD_VCORE, "VCORE_ProcessResposne: frame of %u bytes without a command header dropped\n",
                  msg->body_length);
      return;
    }
    if (h.type != 3 && h.type != 5) {
      // The gateway's own commands on the supervisor channel count 0 to 255
      // on a sequence of their own: their answers must not complete the
      // library's request there, even when the two sequences meet.
      // Boot-ROM and supervisor-ready frames (classes 4 and 3) answer a
      // boot command (class 4) whatever their type.
      const bool boot = (h.cls == 3 || h.cls == 4) && ch->ucSentCls == 4;
      // With sequence 0 the answer must match what was sent in full; with
      // the library's own sequence, once the device is up (the gateway's
      // commands need it up; boot answers differ in class), in class and
      // function code.
      const bool up = ch->pstDev != nullptr && std::atomic_ref(ch->pstDev->uiState).load() == VAPI_DEV_UP;
      const bool foreign = h.seq == 0 ? !AnswersSent(ch, h)
                                      : up && (ch->ucAwaiting == 0 || h.cls != ch->ucSentCls ||
                                               h.fcode != ch->usSentFcode);
      if (h.seq == 0 || h.seq == ch->ucSeqNum) {
        if (ch->usDspChannel == GTL_SUPERVISOR_CHANNEL && !boot && foreign) {
          UT_SemPost(seq);
          VCORE_TRACE(2, "VCORE_ProcessResposne: answer with sequence %u (class %x fcode %x) left to the application\n",
                      static_cast<unsigned>(h.seq), h.cls, h.fcode);
          return;
        }
      } else {
        const unsigned expected = ch->ucSeqNum;
        UT_SemPost(seq);
        VCORE_TRACE(2, "Exit VCORE_ProcessResposne Retransmitted response %d %d for Chnl %d\r\n", expected, h.seq,
                    ch->usDspChannel);
        return;
      }
      UT_StopTimer(ch->pstRespTimer);
      ch->ucAwaiting = 0;
      ch->ucSeqNum = NextSeq(ch->ucSeqNum);
    }
  }
  UT_SemPost(seq);

  VapiRequest* head = Front(ch);
  if (head == nullptr) {
    VCORE_TRACE(2, "VCORE_ProcessResposne: Request not found for Chnl %d\n", ch->usDspChannel);
    return;
  }
  HandlerLock lock(ch);
  if (lock.failed()) return;
  // Not yet started: its launch, on the thread that queued it, has not run
  // its first step, so nothing it sent can be answered yet.
  if (Front(ch) != head || head->ucStarted == 0) return;
  head->pfnReqHdlr(ch, msg);
}

}  // namespace

// ---------------------------------------------------------------------------

void VCORE_SetDestroyHandler(VapiReqHandler handler) { g_destroy_handler.store(handler); }
void VCORE_SetGtlHook(VcoreGtlHook hook) { g_gtl_hook.store(hook); }

bool VCORE_IsTimeoutMsg(const GtlMessage* m) {
  return m != nullptr && m->flags == kTimeoutFlags && (m->body == nullptr || m->body_length == 0);
}
bool VCORE_IsRecPlayEndMsg(const GtlMessage* m) {
  return m != nullptr && m->flags == kRecPlayFlags && (m->body == nullptr || m->body_length == 0) &&
         m->reserved == kRecPlayFlags;
}

bool VCORE_TakeRefusal(const VapiRequest* request) {
  const bool refused = request != nullptr && t_refused == request && t_refused_depth == t_depth + 1;
  t_refused = nullptr;
  return refused;
}

std::int32_t VCORE_ProcessRequest(VapiChannel* ch, VapiRequest* req) {
  const DepthScope scope;
  if (req != nullptr) t_refused = nullptr;
  if (ch == nullptr || ch->pstListSem == nullptr) {
    UT_ErrorLog(UT_MOD_VCORE, "Exiting VCORE_ProcessRequest:..Channel structure pointer is NULL\n");
    scope.Refuse(req);
    return VAPI_ERR_INVALID_PARAM;
  }
  UT_SemWait(ch->pstListSem, UT_WAIT_FOREVER);
  if (req != nullptr && req->pfnReqHdlr != g_destroy_handler.load() && ch->uiState == VAPI_CHNL_DESTROYING) {
    UT_SemPost(ch->pstListSem);
    scope.Refuse(req);
    return VAPI_ERR_CONN_BEING_DESTROYED;
  }
  if (ch->pstReqList == nullptr) ch->pstReqList = UT_CreateList();
  if (ch->pstReqList == nullptr) {
    UT_SemPost(ch->pstListSem);
    scope.Refuse(req);
    return VAPI_ERR_NOMEM;
  }
  const bool was_empty = UT_IsListEmpty(ch->pstReqList) != 0;
  VapiRequest* launch = nullptr;
  bool blocking = false;
  if (req == nullptr) {
    auto* head = static_cast<VapiRequest*>(UT_GetFront(ch->pstReqList));
    if (head == nullptr) {
      UT_SemPost(ch->pstListSem);
      VCORE_TRACE(2, "VCORE_ProcessRequest:Req list is empty and No req. provided\r\n");
      return VAPI_ERR_INVALID_PARAM;
    }
    if (head->ucLaunched != 0) {
      UT_SemPost(ch->pstListSem);
      VCORE_TRACE(2, "VCORE_ProcessRequest:Req is already being processed\r\n");
      return VAPI_ERR_INVALID_PARAM;
    }
    head->ucLaunched = 1;
    launch = head;
  } else {
    if (req->pfnReqHdlr == nullptr) {
      UT_SemPost(ch->pstListSem);
      return VAPI_ERR_INVALID_PARAM;
    }
    blocking = req->pfnCompCallback == nullptr && req->usState == 0;
    // Made before the request is visible: the request ahead may complete
    // and launch it on another thread at once.
    if (blocking) {
      req->pstCompSem = TakeCompSem();
      if (req->pstCompSem == nullptr) {
        UT_SemPost(ch->pstListSem);
        return VAPI_ERR_NOMEM;
      }
    }
    UT_AddToTail(ch->pstReqList, req);
    if (req->usState == 0) {
      req->ucCounted = 1;
      VCORE_CountStat(VapiStat::Queued, 1);
    }
    if (was_empty) {
      req->ucLaunched = 1;
      if (req->usState == 0) req->uiLaunchedInCaller = 1;
      launch = req;
    }
  }
  const bool in_caller = launch != nullptr && launch == req && req->uiLaunchedInCaller != 0;
  const unsigned launch_id = launch != nullptr ? launch->uiReqId : 0;
  const unsigned launch_state = launch != nullptr ? launch->usState : 0;
  UT_SemPost(ch->pstListSem);

  std::int32_t st = 0;
  LaunchCtx ctx{req, false, 0, t_launch};
  if (launch != nullptr) {
    VCORE_TRACE(2, "Launching ReqId = %u State=%u\n", launch_id, launch_state);
    if (in_caller) t_launch = &ctx;
    {
      HandlerLock lock(ch);
      if (!lock.failed()) {
        launch->ucStarted = 1;
        st = launch->pfnReqHdlr(ch, nullptr);
      }
    }
    if (in_caller) t_launch = ctx.outer;
  }
  if (req == nullptr) return st;

  if (blocking) {
    if (st != 0 && ctx.completed) {
      GiveCompSem(req->pstCompSem);
      req->pstCompSem = nullptr;
      return st;
    }
    UT_SemWait(req->pstCompSem, UT_WAIT_FOREVER);
    GiveCompSem(req->pstCompSem);
    req->pstCompSem = nullptr;
    return 0;
  }
  // From here an asynchronous request may already be gone.
  if (launch != req) return VAPI_ERR_PENDING;
  if (ctx.completed) return ctx.status;
  if (st == 0) return VAPI_ERR_PENDING;
  if (st == VAPI_ERR_COMPLETED_IN_LAUNCH) return 0;
  return st;
}

std::int32_t VCORE_SendMsg(VapiChannel* ch, GtlMessage* msg) {
  if (ch == nullptr || msg == nullptr || msg->body == nullptr || ch->pstDev == nullptr) return VAPI_ERR_INVALID_PARAM;
  UT_SemWait(ch->pstSeqSem, UT_WAIT_FOREVER);
  const bool fifo = (msg->flags & GTL_FLAG_FIFO) != 0;
  msg->body[fifo ? 1 : 0] = ch->ucSeqNum;
  if (fifo) {
    msg->buffer_size = static_cast<std::uint16_t>(msg->buffer_size + 4);
    msg->body_length = msg->buffer_size;
  }
  const Head h = ReadHead(msg);
  ch->ucSentCls = h.cls;
  ch->ucSentType = h.type;
  ch->usSentFcode = h.fcode;
  ch->ucArmedSeq = ch->ucSeqNum;
  ch->ucAwaiting = 1;
  const std::uint32_t secs = std::atomic_ref(DMGR_GetDefaults()->uiResponseTime).load();
  UT_StartTimer(ch->pstRespTimer, secs, VCORE_ResponseTimeout, ch);
  UT_SemPost(ch->pstSeqSem);

  VCORE_DumpFifo(msg, 1);
  const std::int32_t st = GTL_Write(static_cast<std::int32_t>(ch->pstDev->uiDevId), msg);
  VCORE_CountStat(VapiStat::Sent, 1);
  if (st != 0) {
    // Nothing went out: no answer to wait for, so no time-out either.
    UT_SemWait(ch->pstSeqSem, UT_WAIT_FOREVER);
    if (ch->ucAwaiting != 0 && ch->ucArmedSeq == ch->ucSeqNum) {
      UT_StopTimer(ch->pstRespTimer);
      ch->ucAwaiting = 0;
    }
    UT_SemPost(ch->pstSeqSem);
  }
  return st;
}

std::int32_t VCORE_SendMsgNoReply(VapiChannel* ch, GtlMessage* msg) {
  if (ch == nullptr || msg == nullptr || ch->pstDev == nullptr) return VAPI_ERR_INVALID_PARAM;
  VCORE_DumpFifo(msg, 1);
  const std::int32_t st = GTL_Write(static_cast<std::int32_t>(ch->pstDev->uiDevId), msg);
  VCORE_CountStat(VapiStat::Sent, 1);
  return st;
}

void VCORE_ProcessResposne(std::uint32_t device_id, GtlMessage* msg) { ProcessResponse(device_id, msg, false); }

void VCORE_ResponseTimeout(void* arg) {
  auto* ch = static_cast<VapiChannel*>(arg);
  if (ch == nullptr || ch->pstDev == nullptr || Closing(ch)) return;
  UT_SemWait(ch->pstSeqSem, UT_WAIT_FOREVER);
  const bool stale = UT_TimerIsStale(ch->pstRespTimer) != 0 || ch->ucAwaiting == 0;
  if (ch->ucSeqNum == 0) ch->ucSeqNum = 1;
  UT_SemPost(ch->pstSeqSem);
  if (stale) return;
  UT_ErrorLog(UT_MOD_VCORE, "TIMEOUT: Request on Conn %d Chnl %d\n", static_cast<int>(ch->uiConnId),
              static_cast<int>(ch->usDspChannel));
  GtlMessage marker{kTimeoutFlags, 0xFFFF, ch->usDspChannel, 0xFFFF, 0, nullptr};
  ProcessResponse(ch->pstDev->uiDevId, &marker, true);
}

void VCORE_RecPlayTerminator(void* arg) {
  auto* ch = static_cast<VapiChannel*>(arg);
  if (ch == nullptr || ch->pstDev == nullptr || Closing(ch)) return;
  VCORE_TRACE(2, "VCORE_RecPlayTerminator: Request on Conn %d Chnl %d\n", static_cast<int>(ch->uiConnId),
              static_cast<int>(ch->usDspChannel));
  // An expiry taken after its recording or playback ended must not end
  // whatever request now heads the channel.
  if (std::atomic_ref(ch->uiRecPlayState).load() == 0) return;
  UT_SemWait(ch->pstSeqSem, UT_WAIT_FOREVER);
  if (ch->ucSeqNum == 0) ch->ucSeqNum = 1;
  UT_SemPost(ch->pstSeqSem);
  if (Front(ch) == nullptr) {
    UT_ErrorLog(UT_MOD_VCORE, "VCORE_StartRecording: Request list empty\n");
    return;
  }
  // The record/play timer in the head request's parameter block is stopped
  // by the recording and playback handlers (vapi/, record and play).
  GtlMessage marker{kRecPlayFlags, 0xFFFF, ch->usDspChannel, kRecPlayFlags, 0, nullptr};
  ProcessResponse(ch->pstDev->uiDevId, &marker, false);
}

std::int32_t VCORE_CheckResponse(GtlMessage* m, std::uint16_t channel, std::uint8_t cls, std::uint8_t type,
                                 std::uint16_t fcode) {
  if (m == nullptr) return -1;
  if (VCORE_IsRecPlayEndMsg(m)) return VCORE_RECPLAY_END;
  if (VCORE_IsTimeoutMsg(m)) return VAPI_ERR_TIMEOUT;
  const Head h = ReadHead(m);
  if (!h.ok || m->channel != channel || h.cls != cls || h.type != type || h.fcode != fcode) {
    std::uint32_t first = 0;
    if (m->body != nullptr && m->body_length >= 4) std::memcpy(&first, m->body, 4);
    UT_ErrorLog(UT_MOD_VCORE, "Unexpected MSP Resposne ExpCh:%u ActCh %u Msg %x Fifo = 0x%x\n", channel, m->channel,
                m->flags, first);
    UT_ErrorLog(UT_MOD_VCORE, " Got Class : %x Type : %x, FCode %x\t Expected Class : %x Type : %x, FCode %x\n", h.cls,
                h.type, h.fcode, cls, type, fcode);
    return VAPI_ERR_UNEXPECTED_MSP_RESPONSE;
  }
  if ((cls == 2 || cls == 6) && type == 2) {
    const std::uint16_t status = m->body_length >= 10 ? Le16(m->body + 8) : 0;
    if (status != 0) {
      UT_ErrorLog(UT_MOD_VCORE, "FAILURE Returned by MSP -> 0x%X\n", static_cast<unsigned>(-std::int32_t{status}));
      return -std::int32_t{status};
    }
  }
  return 0;
}

GtlMessage* VCORE_NextCmd(GtlMessage* m) {
  if (m == nullptr || m->body == nullptr || (m->flags & GTL_FLAG_FIFO) == 0) return nullptr;
  const std::uint8_t len = m->body[0];
  if (len < FIFO_HEADER_SIZE) return nullptr;
  // Commands are padded to 4 bytes in sent and received frames alike, and
  // a received frame (buffer size 0) is bounded by its body length alone.
  const std::uint32_t step = static_cast<std::uint32_t>(FIFO_Padded(len));
  if (step >= m->body_length) return nullptr;
  const std::uint32_t left = m->body_length - step;
  if (left <= 4 || left < FIFO_HEADER_SIZE || m->body[step] == 0) return nullptr;
  m->body += step;
  m->body_length = left;
  m->buffer_size = static_cast<std::uint16_t>(m->buffer_size > step ? m->buffer_size - step : 0);
  return m;
}

std::int32_t VCORE_CheckMultiResponse(VapiChannel* ch, GtlMessage* sent, GtlMessage* received) {
  if (ch == nullptr || sent == nullptr) return VAPI_ERR_INVALID_PARAM;
  if (received == nullptr) return -1;
  if (VCORE_IsTimeoutMsg(received) || VCORE_IsRecPlayEndMsg(received))
    return VCORE_CheckResponse(received, ch->usDspChannel, 0, 0, 0);
  GtlMessage s = *sent, r = *received;
  GtlMessage* ps = &s;
  GtlMessage* pr = &r;
  for (;;) {
    const Head h = ReadHead(ps);
    if (!h.ok) return VAPI_ERR_INVALID_PARAM;
    std::int32_t st = 0;
    if (h.cls == 2 || h.cls == 6) st = VCORE_CheckResponse(pr, ch->usDspChannel, h.cls, AnswerType(h.cls, h.type), h.fcode);
    else if (h.cls == 1 || h.cls == 5) st = VCORE_CheckResponse(pr, ch->usDspChannel, h.cls, h.type, h.fcode);
    if (st != 0) return st;
    if (ch->usDspChannel == GTL_SUPERVISOR_CHANNEL) return 0;
    ps = VCORE_NextCmd(ps);
    pr = VCORE_NextCmd(pr);
    if (ps == nullptr || pr == nullptr) return 0;
  }
}

void VCORE_DoReqCompletion(VapiChannel* ch, VapiRequest* req, std::uint32_t launch_next) {
  if (ch == nullptr || req == nullptr) return;
  VCORE_TRACE(2, "VCORE_DoReqCompletion ENTRY Conn %u,Req 0x%x,Launch %u ReqID %d\n", ch->uiConnId,
              static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(req)), launch_next, static_cast<int>(req->uiReqId));
  UT_SemWait(ch->pstListSem, UT_WAIT_FOREVER);
  UT_RemoveNode(ch->pstReqList, req);
  UT_SemPost(ch->pstListSem);
  // The request is no longer waiting for anything: a time-out still armed
  // for it must not fail the next one.
  if (ch->pstSeqSem != nullptr) {
    UT_SemWait(ch->pstSeqSem, UT_WAIT_FOREVER);
    if (ch->ucAwaiting != 0) {
      UT_StopTimer(ch->pstRespTimer);
      ch->ucAwaiting = 0;
    }
    UT_SemPost(ch->pstSeqSem);
  }
  FreeOwnedMsg(req);
  if (req->ucCounted != 0) {
    req->ucCounted = 0;
    VCORE_CountStat(VapiStat::Queued, -1);
  }
  VCORE_CountStat(VapiStat::Completed, 1);

  LaunchCtx* ctx = nullptr;
  for (LaunchCtx* c = t_launch; c != nullptr; c = c->outer)
    if (c->req == req) ctx = c;
  if (ctx != nullptr) {
    ctx->completed = true;
    ctx->status = req->iStatus;
  }
  if (req->pstCompSem == nullptr) {
    if (req->pfnCompCallback != nullptr && ctx == nullptr)
      req->pfnCompCallback(req->uiId, req->ucCmdLevel, req->iStatus, req->pvRespData, req->uiRespLen, req->uiReqId);
    FreeAsync(req);
  } else {
    VCORE_TRACE(2, "VCORE_ProcessRequest: Before wakeup CompSem = 0x%X ReqID %d\n",
                static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(req->pstCompSem)), static_cast<int>(req->uiReqId));
    UT_SemPost(req->pstCompSem);  // the caller owns the request from here
  }
  if (launch_next != 0 && Front(ch) != nullptr) VCORE_ProcessRequest(ch, nullptr);
}

std::int32_t VCORE_BeginStep(VapiChannel* ch, const char* name, VapiRequest** request, bool bump) {
  if (ch == nullptr) {
    UT_ErrorLog(UT_MOD_VCORE, "Invalid ChnlId Passed to %s\n", name);
    return VAPI_ERR_INVALID_PARAM;
  }
  UT_SemWait(ch->pstListSem, UT_WAIT_FOREVER);
  auto* r = static_cast<VapiRequest*>(UT_GetFront(ch->pstReqList));
  if (r == nullptr) {
    UT_ErrorLog(UT_MOD_VCORE, "%s: Request list empty\n", name);
    UT_SemPost(ch->pstListSem);
    return VAPI_ERR_UNDEFINED;
  }
  if (bump) ++r->usState;
  const unsigned state = r->usState;
  UT_SemPost(ch->pstListSem);
  VCORE_TRACE(2, "%s Conn %u Req state = %d\n", name, ch->uiConnId, state);
  *request = r;
  return 0;
}

VapiChannel* VCORE_InitChannel(VapiDevice* dev, std::uint16_t dsp_channel, VapiChannel* tmpl) {
  if (dev == nullptr) return nullptr;
  if ((tmpl == nullptr) != (dsp_channel == GTL_SUPERVISOR_CHANNEL)) return nullptr;
  VapiChannel* ch = nullptr;
  if (tmpl != nullptr) {
    ch = DMGR_AddChnl(dev, dsp_channel, tmpl->uiConnId);
    if (ch == nullptr) return nullptr;
    ch->uiConnId = tmpl->uiConnId;
    ch->pfnEventCallback = tmpl->pfnEventCallback;
    ch->usConnType = tmpl->usConnType;
    ch->usCreationParam = tmpl->usCreationParam;
    ch->pvConnParams = tmpl->pvConnParams;
  } else {
    ch = &dev->stSupvChnl;
    ch->uiConnId = dev->uiDevId;
  }
  ch->usDspChannel = dsp_channel;
  ch->pstDev = dev;
  ch->uiState = VAPI_CHNL_NORMAL;
  ch->uiIpHdrSet = 0;
  ch->pstReqList = UT_CreateList();
  ch->pstRespTimer = Timer_create();
  ch->pstListSem = UT_CreateSem(1);
  ch->pstSeqSem = UT_CreateSem(1);
  ch->pstRecPlaySem = UT_CreateSem(1);
  ch->pstHandlerSem = UT_CreateSem(1);
  ch->ucSeqNum = 1;
  ch->uiPartKind = VAPI_PART_NONE;
  ch->uiRecPlayState = 0;
  std::memset(ch->auiRecPlayCount, 0, sizeof ch->auiRecPlayCount);
  ch->ucAwaiting = 0;
  ch->uiClosing = 0;
  if (ch->pstReqList == nullptr || ch->pstRespTimer == nullptr || ch->pstListSem == nullptr ||
      ch->pstSeqSem == nullptr || ch->pstRecPlaySem == nullptr || ch->pstHandlerSem == nullptr) {
    UT_FreeList(ch->pstReqList);
    UT_DeleteTimer(ch->pstRespTimer);
    UT_DeleteSem(ch->pstListSem);
    UT_DeleteSem(ch->pstSeqSem);
    UT_DeleteSem(ch->pstRecPlaySem);
    UT_DeleteSem(ch->pstHandlerSem);
    ch->pstReqList = nullptr;
    ch->pstRespTimer = nullptr;
    ch->pstListSem = ch->pstRecPlaySem = ch->pstHandlerSem = nullptr;
  // The receive thread reads it without a lock while a device closes.
  std::atomic_ref(ch->pstSeqSem).store(nullptr);
    if (tmpl != nullptr) {
      ch->pvConnParams = nullptr;  // still the caller's
      DMGR_RemoveChnl(dev, dsp_channel);
    }
    return nullptr;
  }
  return ch;
}

void VCORE_FreeChannel(VapiChannel* ch) {
  if (ch == nullptr || ch->pstListSem == nullptr) return;
  std::atomic_ref(ch->uiClosing).store(1);
  // Waits for a running time-out, which gives up on a closing channel.
  UT_DeleteTimer(ch->pstRespTimer);
  ch->pstRespTimer = nullptr;
  // So do the duration timers that finished recordings left behind.
  VCORE_RecPlayReleaseTimersOf(ch);
  DropCopiesFor(ch);
  {
    // The channel's own freeing waits for a handler running on another thread.
    HandlerLock lock(ch, false);
    UT_SemWait(ch->pstListSem, UT_WAIT_FOREVER);
    VapiRequest* left = nullptr;
    VapiRequest** tail = &left;
    while (auto* r = static_cast<VapiRequest*>(UT_GetFront(ch->pstReqList))) {
      UT_RemoveNode(ch->pstReqList, r);
      *tail = r;
      tail = &r->pstNext;
      *tail = nullptr;
    }
    UT_SemPost(ch->pstListSem);
    // Nobody may be left waiting on a request of a channel that is gone.
    while (left != nullptr) {
      VapiRequest* r = left;
      left = r->pstNext;
      r->iStatus = VAPI_ERR_CONN_BEING_DESTROYED;
      FreeOwnedMsg(r);
      if (r->ucCounted != 0) {
        r->ucCounted = 0;
        VCORE_CountStat(VapiStat::Queued, -1);
      }
      VCORE_CountStat(VapiStat::Completed, 1);
      // A recording's or playback's duration timer has the channel as its
      // argument: it goes now, while the channel exists (an expiry already
      // running gives up on a closing channel, so the wait is short).
      VAPI_ReleaseParams(r);
      if (r->pstCompSem != nullptr) {
        UT_SemPost(r->pstCompSem);
      } else {
        if (r->pfnCompCallback != nullptr)
          r->pfnCompCallback(r->uiId, r->ucCmdLevel, r->iStatus, r->pvRespData, r->uiRespLen, r->uiReqId);
        FreeAsync(r);
      }
    }
    Unhold(ch);
  }
  UT_FreeList(ch->pstReqList);
  ch->pstReqList = nullptr;
  UT_DeleteSem(ch->pstListSem);
  UT_DeleteSem(ch->pstSeqSem);
  UT_DeleteSem(ch->pstRecPlaySem);
  UT_DeleteSem(ch->pstHandlerSem);
  ch->pstListSem = ch->pstSeqSem = ch->pstRecPlaySem = ch->pstHandlerSem = nullptr;
  if ((ch->uiPartKind == VAPI_PART_TDM || ch->uiPartKind == VAPI_PART_IP) && ch->pstConf != nullptr &&
      ch->usDspChannel < VAPI_MAX_PARTICIPANTS)
    ch->pstConf->apstParticipants[ch->usDspChannel] = nullptr;
  std::free(ch->pvConnParams);
  ch->pvConnParams = nullptr;
  if (ch->usDspChannel != GTL_SUPERVISOR_CHANNEL && ch->pstDev != nullptr) DMGR_RemoveChnl(ch->pstDev, ch->usDspChannel);
}

void VCORE_DumpFifo(GtlMessage* m, int sent) {
  if (m == nullptr) return;
  if (m->body != nullptr && m->body_length >= 6 && Le16(m->body + 4) == 0x9331) return;
  if (UT_TraceLevels[UT_MOD_VCORE] > 3) return;
  UT_Trace(UT_MOD_VCORE, 3, "%s", sent != 0 ? "TX :" : "RX :");
  UT_Trace(UT_MOD_VCORE, 3, "0x%04x,0x%04x,0x%04x\r\n", m->flags, m->buffer_size, m->channel);
  UT_Trace(UT_MOD_VCORE, 3, "Fifo(%d) ", static_cast<int>(m->body_length));
  if (m->body != nullptr) {
    const std::uint32_t words = std::min<std::uint32_t>(m->body_length / 2, 100);
    for (std::uint32_t i = 0; i < words; ++i) UT_Trace(UT_MOD_VCORE, 3, "0x%04x ", Le16(m->body + 2 * i));
  }
  UT_Trace(UT_MOD_VCORE, 3, "\r\n");
}

std::int32_t VCORE_RegisterCallback(std::uint32_t id, std::uint8_t level, VapiEventCallback cb) {
  switch (level) {
    case 0: {
      VapiChannel* ch = DMGR_GetConnection(id);
      if (ch == nullptr) return VAPI_ERR_INVALID_CONNID;
      std::atomic_ref(ch->pfnEventCallback).store(cb);
      return 0;
    }
    case 1: {
      VapiDevice* dev = DMGR_GetDevice(id);
      if (dev == nullptr) return VAPI_ERR_INVALID_DEVID;
      std::atomic_ref(dev->pfnEventCallback).store(cb);
      std::atomic_ref(dev->stSupvChnl.pfnEventCallback).store(cb);
      return 0;
    }
    case 2: g_global_cb.store(cb); return 0;
    default: return 0;
  }
}

VapiEventCallback VCORE_GetGlobalCallback() { return g_global_cb.load(); }

VapiEventCallback VCORE_PickCallback(VapiChannel* ch) {
  if (ch != nullptr) {
    if (VapiEventCallback cb = std::atomic_ref(ch->pfnEventCallback).load(); cb != nullptr) return cb;
    if (ch->pstDev != nullptr) {
      if (VapiEventCallback cb = std::atomic_ref(ch->pstDev->pfnEventCallback).load(); cb != nullptr) return cb;
    }
  }
  return g_global_cb.load();
}

void VCORE_Close() { g_global_cb.store(nullptr); }
