/*
 * Creates, destroys, enables, disables and loops back connections on a DSP, and passes raw frames
 * through to it. A public operation checks its arguments, builds a request with a parameter block
 * and queues it on a channel. The matching handler then runs once per step: it sends a command,
 * returns 0, and is run again with the answer as msg until it completes the request. Creation
 * begins on the device's supervisor channel and moves to the new one; destroy and the two-channel
 * loopbacks carry on through a copy of the request on another channel. Each channel's list
 * semaphore guards its request list.
 */
#include "vapi/vapi_conn.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vapi/dmgr.h"
#include "vapi/gtl.h"
#include "platform/ut_containers.h"
#include "platform/ut_os.h"
#include "vapi/vapi_init.h"
#include "vapi/vapi_pool.h"
#include "vapi/vapi_request.h"
#include "vapi/vcore_cmd.h"
#include "vapi/vcore_cmd_build.h"
#include "vapi/vcore_req.h"

// A message is printed when the module's configured level is at or below its own: at level 2,
// VCORE_TRACE(2, ...) prints and VCORE_TRACE(1, ...) does not. The do/while makes the macro one
// statement, so it can stand under an if without braces.
#define VCORE_TRACE(level, ...) \
  do { \
    if (UT_TraceLevels[UT_MOD_VCORE] <= (level)) UT_Trace(UT_MOD_VCORE, (level), __VA_ARGS__); \
  } while (0)

namespace {

// Room for all the option commands that Configure puts into one frame. Configure tells the
// builders nothing of this size, so a command added there has to fit within it.
constexpr std::size_t kCreateFrameBody = 256;

// Low byte first: the bytes 0x16, 0x93 give 0x9316. The caller checks beforehand that two bytes
// are there.
std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// Markers are let past the empty-body test in VCORE_CreateConnection, so a step that receives one
// goes on to its response check instead of ending at once as an invalid parameter.
bool IsMarker(const GtlMessage* m) { return VCORE_IsTimeoutMsg(m) || VCORE_IsRecPlayEndMsg(m); }

// A request's state written from outside its own handler step (a copy
// moving the request it was made from) goes under the list semaphore,
// where the engine reads it.
void SetState(VapiChannel* ch, VapiRequest* r, std::uint16_t state) {
  UT_SemWait(ch->pstListSem, UT_WAIT_FOREVER);
  r->usState = state;
  UT_SemPost(ch->pstListSem);
}

// The semaphore covers only the reading of the head, not the request returned. Null means an empty
// list.
VapiRequest* Front(VapiChannel* ch) {
  UT_SemWait(ch->pstListSem, UT_WAIT_FOREVER);
  auto* r = static_cast<VapiRequest*>(UT_GetFront(ch->pstReqList));
  UT_SemPost(ch->pstListSem);
  return r;
}

// The common end of a request. The completion may release r, so callers must not touch it
// afterwards; st is handed back so that a handler can finish with a single return.
std::int32_t Complete(VapiChannel* ch, VapiRequest* r, std::int32_t st) {
  r->iStatus = st;
  VCORE_DoReqCompletion(ch, r, 1);
  return st;
}

// The pointer leads into the channel's own parameter copy, so a write through it changes what the
// library remembers about the voice path. Null for a channel without parameters or of another
// connection type.
VapiVopena* VopenaOf(VapiChannel* ch) {
  if (ch == nullptr || ch->pvConnParams == nullptr) return nullptr;
  if (ch->usConnType == VAPI_CONN_VOIP) return &static_cast<VapiVoipParams*>(ch->pvConnParams)->stVopena;
  if (ch->usConnType == VAPI_CONN_FOIP) return &static_cast<VapiFoipParams*>(ch->pvConnParams)->stVopena;
  return nullptr;
}

// Succeeds and fails under exactly the same conditions as VopenaOf, so a non-null result here also
// vouches for that one.
VapiVceopt* VceoptOf(VapiChannel* ch) {
  if (ch == nullptr || ch->pvConnParams == nullptr) return nullptr;
  if (ch->usConnType == VAPI_CONN_VOIP) return &static_cast<VapiVoipParams*>(ch->pvConnParams)->stVceopt;
  if (ch->usConnType == VAPI_CONN_FOIP) return &static_cast<VapiFoipParams*>(ch->pvConnParams)->stVceopt;
  return nullptr;
}

// A copy of r that carries its work to another channel: same handler and
// parameter block (not its own), no completion duty, first channel in the
// work slot. Its state is not 0, so the engine neither blocks on it nor
// counts it.
VapiRequest* MakeCopy(VapiRequest* r, VapiChannel* first) {
  auto* c = static_cast<VapiRequest*>(std::calloc(1, sizeof(VapiRequest)));
  if (c == nullptr) return nullptr;
  *c = *r;
  // The struct assignment also copied r's link and progress marks. The copy goes onto another
  // channel's list, so a kept link would drag r's neighbours along with it.
  c->pstNext = nullptr;
  c->ucLaunched = 0;
  c->ucStarted = 0;
  c->ucIsCopy = 1;
  // A non-null pvWork is also how the handlers tell a copy from an original, so an original must
  // keep it null.
  c->pvWork = first;
  // The frame and the response data stay with r; keeping the pointers in both requests would give
  // them two owners.
  c->pstMsg = nullptr;
  c->pvRespData = nullptr;
  c->uiRespLen = 0;
  // With neither semaphore nor callback, completing the copy wakes nobody and reports nothing.
  // Whoever finishes the copy has to settle the original separately.
  c->pstCompSem = nullptr;
  c->pfnCompCallback = nullptr;
  c->uiLaunchedInCaller = 0;
  c->ucCounted = 0;
  return c;
}

// ---------------------------------------------------------------------------
// Connection creation.

std::int32_t CreateDone(VapiChannel* ch, VapiRequest* r, std::int32_t st) {
  VCORE_TRACE(2, "VCORE_CreateConnection: Completing Req (State = %d) Status = %d Conn %d\n", r->usState,
              static_cast<int>(st), static_cast<int>(r->uiId));
  // Until the channel record exists the parameter copy is the request's:
  // an asynchronous request releases it here, a blocking caller itself.
  auto* tmpl = static_cast<VapiChannel*>(r->pvParams);
  // After the channel has been created, pvConnParams is already null here and the free does
  // nothing, so the new channel's parameters survive the completion.
  if (tmpl != nullptr && r->pstCompSem == nullptr) {
    std::free(tmpl->pvConnParams);
    tmpl->pvConnParams = nullptr;
  }
  return Complete(ch, r, st);
}

// The configuration frame of a new connection, on its own channel.
std::int32_t Configure(VapiChannel* conn, VapiRequest* r) {
  // A connection type without parameters needs no configuration frame, so the creation ends
  // successfully at this point.
  if (conn->pvConnParams == nullptr ||
      (conn->usConnType != VAPI_CONN_VOIP && conn->usConnType != VAPI_CONN_FOIP))
    return CreateDone(conn, r, 0);
  auto* frame = static_cast<GtlMessage*>(std::calloc(1, sizeof(GtlMessage)));
  auto* body = static_cast<std::uint8_t*>(std::calloc(kCreateFrameBody, 1));
  // Either allocation may have failed alone; free accepts null, so both are released without
  // asking which one it was.
  if (frame == nullptr || body == nullptr) {
    std::free(frame);
    std::free(body);
    return CreateDone(conn, r, VAPI_ERR_NOMEM);
  }
  frame->body = body;
  frame->channel = conn->usDspChannel;
  std::int32_t st = 0;
  // Each builder adds its command to the same frame, so one send and one answer step cover the
  // whole configuration. The first error stops the chain, and the frame is then dropped unsent.
  if (conn->usConnType == VAPI_CONN_VOIP) {
    auto* p = static_cast<VapiVoipParams*>(conn->pvConnParams);
    st = VCORE_VoipVceopt(conn, &p->stVceopt, frame);
    if (st == 0) {
      // The builder encodes the record itself, so the value has to be in place before the call.
      // That is why a failure further down has to take it back.
      p->stVopena.uVoiceOperation = 1;
      st = VCORE_VoipVopena(conn, &p->stVopena, frame);
    }
    if (st == 0) st = VCORE_VoipJbopt(conn, &p->stJbopt, frame);
    if (st == 0) st = VCORE_VoipDgain(conn, &p->stDgain, frame);
    if (st == 0) st = VCORE_VoipDtmfOpt(conn, &p->stDtmfOpt, frame);
    if (st == 0) st = VCORE_VoipMiscOpt(conn, &p->stMiscFlags, frame);
    // Nothing reached the DSP: the new channel's voice path is closed, and
    // the copy must not claim otherwise.
    if (st != 0) p->stVopena.uVoiceOperation = 0;
  } else {
    auto* p = static_cast<VapiFoipParams*>(conn->pvConnParams);
    st = VCORE_FaxOptions(conn, &p->stFaxOptions, frame);
    if (st == 0) st = VCORE_FaxLevel(conn, p->ucFaxLevel, frame);
  }
  if (st != 0) {
    std::free(body);
    std::free(frame);
    return CreateDone(conn, r, st);
  }
  // From here the frame belongs to the request, so the failed send below does not free it. The
  // final step also needs it, to match the answer against the commands that were sent.
  r->pstMsg = frame;
  if (const std::int32_t sst = VCORE_SendMsg(conn, frame); sst != 0) return CreateDone(conn, r, sst);
  return 0;
}

// ---------------------------------------------------------------------------
// Connection destroy.

bool IsParticipant(const VapiChannel* ch) {
  // Participants are destroyed with a command of their own; DestroyOnSupervisor uses this both to
  // pick the command and to know which function code the answer must carry.
  return ch->uiPartKind == VAPI_PART_TDM || ch->uiPartKind == VAPI_PART_IP;
}

// Completes every destroy request queued on conn but skip (each waits for
// the first destroy's result) with st. With restore, the channel gets back
// its state from before the destroy, under the same hold of the list
// semaphore that found no more of them, so that no destroy call slips in
// between.
void SettleDestroys(VapiChannel* conn, VapiRequest* skip, std::int32_t st, bool restore) {
  // One request per pass: it is found under the semaphore but completed after its release. The
  // list may change in between, so each pass searches again from the front.
  for (;;) {
    UT_SemWait(conn->pstListSem, UT_WAIT_FOREVER);
    VapiRequest* found = nullptr;
    for (auto* q = static_cast<VapiRequest*>(UT_GetFront(conn->pstReqList)); q != nullptr; q = q->pstNext) {
      // A null pvWork restricts the match to originals; a copy is finished by its own path.
      if (q != skip && q->pfnReqHdlr == VCORE_DestroyConnection && q->pvWork == nullptr) {
        found = q;
        break;
      }
    }
    if (found == nullptr && restore) {
      // Undoes what VAPI_DestroyConnection and the first destroy step set, so the connection
      // returns to its earlier state and a later destroy can start from the beginning.
      conn->uiState = conn->uiSavedState;
      conn->uiDestroyBusy = 0;
    }
    UT_SemPost(conn->pstListSem);
    if (found == nullptr) return;
    found->iStatus = st;
    VCORE_DoReqCompletion(conn, found, 0);
  }
}

void DestroyTrace(VapiRequest* r, std::int32_t st, std::uint32_t conn_id) {
  VCORE_TRACE(2, "VCORE_DestroyConnection Completing req (state=%d status=%d conn=%u)\n", r->usState,
              static_cast<int>(st), conn_id);
}

// The first destroy failed on the connection's own channel.
std::int32_t DestroyFailed(VapiChannel* conn, VapiRequest* r, std::int32_t st) {
  // The waiting destroys get the same error before r is completed. r is passed as the one to skip,
  // because it is still on the list and would otherwise be completed twice.
  DestroyTrace(r, st, conn->uiConnId);
  SettleDestroys(conn, r, st, true);
  return Complete(conn, r, st);
}

// The end of the supervisor-side copy: st is the result of the whole
// destroy.
std::int32_t DestroyCopyDone(VapiChannel* sup, VapiRequest* c, std::int32_t st) {
  auto* p = static_cast<VcoreDestroyParams*>(c->pvParams);
  auto* conn = static_cast<VapiChannel*>(c->pvWork);
  // Fetched before the completion below, which may release the parameter block that holds it.
  VapiRequest* orig = p != nullptr ? p->pstOrig : nullptr;
  DestroyTrace(c, st, conn != nullptr ? conn->uiConnId : 0);
  if (conn != nullptr) {
    if (st == 0) {
      // The waiting requests sit on conn's own list, so they have to be completed before the
      // channel is freed.
      SettleDestroys(conn, nullptr, 0, false);
      VCORE_FreeChannel(conn);
    } else {
      // The DSP did not confirm the removal, so the channel record stays and becomes usable again.
      SettleDestroys(conn, nullptr, st, true);
    }
  }
  c->iStatus = st;
  // Releases the copy (and the parameter block when the copy took over an
  // asynchronous request) and launches the supervisor's next request.
  VCORE_DoReqCompletion(sup, c, 1);
  // Set only for a blocking request. The wake-up comes last, because the caller then frees its
  // request and the parameter block that the copy was sharing.
  if (orig != nullptr) {
    orig->iStatus = st;
    UT_SemPost(orig->pstCompSem);  // the blocked caller frees its request
  }
  return st;
}

std::int32_t DestroyOnSupervisor(VapiChannel* sup, VapiRequest* c, GtlMessage* msg) {
  auto* p = static_cast<VcoreDestroyParams*>(c->pvParams);
  auto* conn = static_cast<VapiChannel*>(c->pvWork);
  // The copy's first run: it was made in state 2, and a run begins one state higher.
  if (c->usState == 3) {
    // Take the request the copy was made from off the connection's list:
    // from here the copy answers for it.
    UT_SemWait(conn->pstListSem, UT_WAIT_FOREVER);
    auto* orig = static_cast<VapiRequest*>(UT_GetFront(conn->pstReqList));
    // The shared parameter block identifies the original, and the null pvWork rules out a copy. An
    // equal connection id would not do, since several destroys can be queued on one connection.
    if (orig != nullptr && orig->pvParams == c->pvParams && orig->pvWork == nullptr)
      UT_RemoveNode(conn->pstReqList, orig);
    else
      orig = nullptr;
    UT_SemPost(conn->pstListSem);
    if (orig == nullptr) {
      UT_ErrorLog(UT_MOD_VCORE, "VCORE_DestroyConnection: request of Conn %u not found\n", conn->uiConnId);
      c->pvWork = nullptr;
      c->iStatus = VAPI_ERR_UNDEFINED;
      VCORE_DoReqCompletion(sup, c, 1);
      return VAPI_ERR_UNDEFINED;
    }
    // The original leaves its list without going through a completion, so its share of the queued
    // count is taken back by hand. Clearing the mark prevents a second subtraction.
    if (orig->ucCounted != 0) {
      orig->ucCounted = 0;
      VCORE_CountStat(VapiStat::Queued, -1);
    }
    if (orig->pstCompSem != nullptr) {
      // The blocked caller still owns orig; it is kept here so that DestroyCopyDone can give it
      // the result and wake it.
      p->pstOrig = orig;
    } else {
      // Asynchronous: the copy takes over its callback and its block.
      c->pfnCompCallback = orig->pfnCompCallback;
      c->uiReqId = orig->uiReqId;
      // No longer a mere copy: it now owns the parameter block and reports to the user, so the
      // completion releases the block. What remains of the original is freed directly below,
      // without its parameters.
      c->ucIsCopy = 0;
      VAPI_PoolFree(orig->pvRespData);
      VAPI_PoolFree(orig);
    }
    std::int32_t st = 0;
    if (IsParticipant(conn)) {
      // A participant that belongs to no conference is sent with index 0xFFFF.
      const std::uint16_t idx = conn->pstConf != nullptr ? conn->pstConf->usConfIndex : 0xFFFF;
      st = VCORE_DestroyParticipantCmd(sup, conn->usDspChannel, idx);
    } else {
      st = VCORE_DestroyChannel(sup, conn->usDspChannel);
    }
    // A command that was not sent brings no answer, so the destroy ends now; on success the copy
    // waits for state 4.
    if (st != 0) return DestroyCopyDone(sup, c, st);
    return 0;
  }
  if (c->usState == 4) {
    // The answer has to carry the code of the command sent in state 3, so the same test is made
    // again. Both commands went out on the supervisor channel, hence sup's channel number and the
    // device class.
    const std::uint16_t fcode = IsParticipant(conn) ? FC_DESTROY_PARTICIPANT : std::uint16_t{FC_DESTROY_CHANNEL};
    return DestroyCopyDone(sup, c, VCORE_CheckResponse(msg, sup->usDspChannel, VCORE_CLASS_DEVICE, 2, fcode));
  }
  return DestroyCopyDone(sup, c, VAPI_ERR_UNDEFINED);
}

// ---------------------------------------------------------------------------
// Enable and disable.

std::int32_t ChngDone(VapiChannel* ch, VapiRequest* r, std::int32_t st) {
  VCORE_TRACE(2, "VCORE_ChngConnState Completing req (state=%d status=%d conn=%u)\n", r->usState,
              static_cast<int>(st), ch->uiConnId);
  return Complete(ch, r, st);
}

// ---------------------------------------------------------------------------
// Loopback.

std::uint16_t LoopFcode(std::uint32_t type) {
  // Function code expected in the answer to a loop command. It must agree with what VCORE_Loopback
  // and LoopOnSecond send for the type: 7 starts a G.711 loop, 11 closes the voice path, and other
  // types use the general loopback command.
  if (type == 7) return FC_G711_LOOP_START;
  if (type == 11) return FC_VOPENA;
  return FC_VOIP_LOOPBACK;
}

// The closing trace uses st alone, since r may already be released by then.
std::int32_t LoopDone(VapiChannel* ch, VapiRequest* r, std::int32_t st) {
  VCORE_TRACE(2, "VCORE_Loopback Completing req (state=%d status=%d conn=%u)\n", r->usState, static_cast<int>(st),
              ch->uiConnId);
  Complete(ch, r, st);
  VCORE_TRACE(2, "Exiting VCORE_Loopback: Status = %d\n", static_cast<int>(st));
  return st;
}

// The copy's end on the second connection (its answer checked, or nothing
// to send there): the first request goes on.
std::int32_t LoopCopyEnd(VapiChannel* second, VapiRequest* c, VapiChannel* first, VapiRequest* orig,
                         std::int32_t st) {
  // Both values are read before the copy is completed: c does not outlive that call, and second
  // may move on to its next request.
  const std::uint32_t type = static_cast<VcoreLoopbackParams*>(c->pvParams)->uiType;
  const std::uint16_t peer_param = second->usCreationParam;
  // Places the original so that, for type 7, the answer to the command sent below finds it in
  // state 5.
  SetState(first, orig, 4);
  c->iStatus = st;
  VCORE_DoReqCompletion(second, c, 1);
  if (st != 0) return LoopDone(first, orig, st);
  // A G.711 loop needs one more command on the first connection, naming the second by its creation
  // parameter. Its answer is checked in state 5 of VCORE_Loopback; the other types are finished
  // here.
  if (type == 7) {
    if (const std::int32_t sst = VCORE_G711LoopPeer(first, peer_param); sst != 0) return LoopDone(first, orig, sst);
    return 0;
  }
  return LoopDone(first, orig, 0);
}

std::int32_t LoopOnSecond(VapiChannel* second, VapiRequest* c, GtlMessage* msg) {
  auto* first = static_cast<VapiChannel*>(c->pvWork);
  auto* p = static_cast<VcoreLoopbackParams*>(c->pvParams);
  VapiRequest* orig = Front(first);
  // The original must still head the first connection's list. The shared parameter block proves
  // that it is the same request and not a later one; otherwise only the copy is ended, with an
  // error.
  if (orig == nullptr || orig->pvParams != c->pvParams || orig->pvWork != nullptr) {
    UT_ErrorLog(UT_MOD_VCORE, "VCORE_Loopback: request of Conn %u not found\n", first->uiConnId);
    c->iStatus = VAPI_ERR_UNDEFINED;
    VCORE_DoReqCompletion(second, c, 1);
    return VAPI_ERR_UNDEFINED;
  }
  if (c->usState == 3) {
    // Shows that the second connection is now being worked on. A stray frame on the first then
    // enters its handler as state 4, which the default branch there turns back into 3.
    SetState(first, orig, 3);
    std::int32_t st = 0;
    switch (p->uiType) {
      case 7: st = VCORE_G711LoopStart(second); break;
      case 11: {
        VapiVopena* v = VopenaOf(second);
        if (v == nullptr) {
          st = VAPI_ERR_INVALID_PARAM;
          break;
        }
        // Type 11 closes the voice path here as it did on the first connection; the record is
        // changed first because the command is built from it.
        v->uVoiceOperation = 0;
        st = VCORE_VoipVopena(second, v, nullptr);
        break;
      }
      // The mirror image of the command sent on the first connection: each side names the DSP
      // channel of the other.
      case 5:
      case 6: st = VCORE_VoipLoopback(second, first->usDspChannel, p->uiType); break;
      default: return LoopCopyEnd(second, c, first, orig, 0);  // 9 and 10: nothing on the second
    }
    // Nothing was sent, so no answer will come. The copy and the original are both ended here, or
    // the caller of the first would wait on.
    if (st != 0) {
      c->iStatus = st;
      VCORE_DoReqCompletion(second, c, 1);
      return LoopDone(first, orig, st);
    }
    return 0;
  }
  const std::int32_t st = VCORE_CheckResponse(msg, second->usDspChannel, VCORE_CLASS_CHANNEL, 2, LoopFcode(p->uiType));
  return LoopCopyEnd(second, c, first, orig, st);
}

// ---------------------------------------------------------------------------
// Pass-through.

// What a passed-through frame changed, kept in the library's records.
void RememberPassThru(VapiChannel* ch, GtlMessage* f) {
  // On a connection's channel the frame may hold options that the channel's parameter record also
  // keeps, so the mirroring is left to VCORE_MirrorPassThru. The device flags below concern
  // supervisor frames only.
  if (ch->usDspChannel != GTL_SUPERVISOR_CHANNEL) {
    VCORE_MirrorPassThru(ch, 0, *f);
    return;
  }
  // The function code occupies bytes 4 and 5, so a shorter frame cannot be classified and changes
  // nothing.
  if (f->body == nullptr || f->body_length < 6) return;
  VapiDevice* dev = ch->pstDev;
  if (dev == nullptr) return;
  // These flags steer later operations. With uiIpServiceCfg at 1, for example, enabling a
  // connection requires its IP header to be set, while the value 2 from code 0x0500 lets it pass
  // without one.
  switch (Le16(f->body + 4)) {
    case FC_SPU_FEATURE: dev->ucSpuFeature = 1; break;
    case FC_ETH_HDR_DEVICE: dev->uiEthHdrSet = 1; break;
    case FC_IP_ADDR_LIST: dev->uiIpAddrMode = 1; break;
    case FC_IP_SERVICE_CONFIG: dev->uiIpServiceCfg = 1; break;
    // The address bytes are 8 to 11, so they are taken only from a frame of at least 12 bytes; the
    // mode changes even when they are absent.
    case FC_IP_ADDR:
      dev->uiIpAddrMode = 2;
      // The first two parameter words, as the command carries them.
      if (f->body_length >= 12) std::memcpy(&dev->uiDevIpAddr, f->body + 8, 4);
      break;
    case 0x0500: dev->uiIpServiceCfg = 2; break;
    default: break;
  }
}

std::int32_t PassDone(VapiChannel* ch, VapiRequest* r, std::int32_t st, bool first_step) {
  VCORE_TRACE(2, "VCORE_PassThru Completing req (state=%d status=%d conn=%u)\n", r->usState, static_cast<int>(st),
              ch->uiConnId);
  auto* f = static_cast<GtlMessage*>(r->pvParams);
  // Only a frame that succeeded changes the records, and it has to be read before its body is
  // released below.
  if (st == 0 && f != nullptr) RememberPassThru(ch, f);
  // An asynchronous request's body copy goes here; the engine frees the
  // descriptor with the request.
  if (r->pstCompSem == nullptr && f != nullptr) {
    VAPI_PoolFree(f->body);
    f->body = nullptr;
  }
  // Worked out before the completion, which may release r. It holds only for an asynchronous frame
  // that needs no answer and was launched in the caller's own call; the special code tells that
  // caller its request is already finished.
  const bool done_in_call = first_step && st == 0 && r->uiLaunchedInCaller != 0 && r->pfnCompCallback != nullptr;
  Complete(ch, r, st);
  VCORE_TRACE(2, "Exiting VCORE_PassThru Status=%d\n", static_cast<int>(st));
  return done_in_call ? VAPI_ERR_COMPLETED_IN_LAUNCH : st;
}

// ---------------------------------------------------------------------------
// The public operations' common part (with vapi_request.h).

bool DeviceUp(const VapiChannel* ch) {
  // The atomic read lets the device state be tested without a lock. The answer is only a snapshot:
  // the device may change state right afterwards.
  return ch->pstDev != nullptr && std::atomic_ref(ch->pstDev->uiState).load() == VAPI_DEV_UP;
}

// Shared body of enable and disable, which differ only in the word passed on and in their
// messages. The texts come in whole because their spelling differs between the two.
std::int32_t ChangeState(const char* name, std::uint32_t conn_id, std::uint32_t word, VapiRequestInfo* info,
                         const char* bad_conn, const char* not_up) {
  if (!VAPI_CheckInit(name)) return VAPI_ERR_LIB_NOT_INITIALIZED;
  VAPI_TRACE(1, "Entered %s\n", name);
  VapiChannel* ch = DMGR_GetConnection(conn_id);
  if (ch == nullptr) {
    UT_ErrorLog(UT_MOD_API, "%s", bad_conn);
    return VAPI_ERR_INVALID_CONNID;
  }
  if (!DeviceUp(ch)) {
    UT_ErrorLog(UT_MOD_API, "%s", not_up);
    return VAPI_ERR_CONN_DEVICE_NOT_UP;
  }
  // The word lives on the heap because an asynchronous request outlasts this call. It is freed
  // here only while no request exists to own it.
  auto* p = static_cast<std::uint32_t*>(std::malloc(sizeof(std::uint32_t)));
  VapiRequest* r = p != nullptr ? VAPI_NewRequest(conn_id, VAPI_LEVEL_CONN, p, VCORE_ChngConnState, info) : nullptr;
  if (r == nullptr) {
    std::free(p);
    return VAPI_NoMemory();
  }
  *p = word;
  const std::int32_t st = VAPI_SubmitRequest(ch, r);
  VAPI_TRACE(1, "Exiting %s Status %d\n", name, static_cast<int>(st));
  return st;
}

// What the creation's template and the pass-through's frame copy hold.
void ReleaseCreate(VapiRequest* r) {
  // Frees the nested parameters alone, not the template itself. Null once the new channel has
  // taken them over, so the function can also run after a successful creation.
  if (auto* tmpl = static_cast<VapiChannel*>(r->pvParams)) {
    std::free(tmpl->pvConnParams);
    tmpl->pvConnParams = nullptr;
  }
}

// The body pointer is cleared after the free because PassDone may release the same body; whichever
// of the two comes second finds null.
void ReleasePassThru(VapiRequest* r) {
  if (auto* f = static_cast<GtlMessage*>(r->pvParams)) {
    VAPI_PoolFree(f->body);
    f->body = nullptr;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Handlers.

bool VCORE_LoopbackHasPeer(std::uint32_t type) {
  // Used by the public call to demand a second connection and by the handler to decide whether to
  // visit it, so both agree on the types. For 9 and 10 the peer must exist although no command is
  // sent to it.
  return type == 5 || type == 6 || type == 7 || type == 9 || type == 10 || type == 11;
}

// Runs on the supervisor channel in states 1 to 4 and on the new channel in state 5. Each run
// begins one state above the one left behind, so a case that skips its command sets the next state
// itself and falls through.
std::int32_t VCORE_CreateConnection(VapiChannel* ch, GtlMessage* msg) {
  VapiRequest* r = nullptr;
  if (const std::int32_t st = VCORE_BeginStep(ch, "VCORE_CreateConnection", &r); st != 0) return st;
  auto* tmpl = static_cast<VapiChannel*>(r->pvParams);
  // Apart from markers, an answer without a body cannot be checked. A missing message is
  // acceptable only in state 1, where nothing has been sent yet.
  const bool bodiless = msg != nullptr && !IsMarker(msg) && (msg->body == nullptr || msg->body_length == 0);
  if (tmpl == nullptr || bodiless || (msg == nullptr && r->usState != 1))
    return CreateDone(ch, r, VAPI_ERR_INVALID_PARAM);
  VapiDevice* dev = ch->pstDev;
  // The device set-up goes before the first connection of the device only.
  const bool setup = (dev->uiItfType == 0 || dev->uiItfType == 2) && dev->ucSetupDone == 0;
  switch (r->usState) {
    case 1:
      if (setup) {
        // Its answer is only logged; a send that failed waits for nothing.
        if (VCORE_DeviceSetupCmd(ch, 1) == 0) return 0;
        UT_ErrorLog(UT_MOD_VCORE, "VCORE_CreateConnection: device set-up not sent\n");
        // There is no answer to look at in state 2, so the check there is passed over and the
        // creation continues.
        msg = nullptr;
      }
      r->usState = 2;
      [[fallthrough]];
    case 2:
      if (setup) {
        // Set whatever the outcome, even after a failed send, so the set-up is tried once and
        // later connections skip it.
        dev->ucSetupDone = 1;
        if (msg != nullptr) (void)VCORE_CheckResponse(msg, ch->usDspChannel, VCORE_CLASS_DEVICE, 2, FC_DEVICE_SETUP);
      }
      // Zero means the feature command has not been answered yet. While it is zero, the command
      // goes out and its answer arrives in state 3.
      if (dev->ucSpuFeature == 0) {
        if (const std::int32_t st = VCORE_SpuFeatureCmd(ch); st != 0) return CreateDone(ch, r, st);
        return 0;
      }
      r->usState = 3;
      msg = nullptr;
      [[fallthrough]];
    case 3:
      // Becomes 1 when accepted and 2 when refused; both are non-zero, so it is not asked again,
      // and a refusal does not stop the creation. Arriving here by fall-through, the value is
      // already non-zero and the null msg is not examined.
      if (dev->ucSpuFeature == 0)
        dev->ucSpuFeature =
            VCORE_CheckResponse(msg, ch->usDspChannel, VCORE_CLASS_DEVICE, 2, FC_SPU_FEATURE) == 0 ? 1 : 2;
      if (const std::int32_t st = VCORE_CreateChannel(ch, tmpl->usConnType, tmpl->usCreationParam); st != 0)
        return CreateDone(ch, r, st);
      return 0;
    case 4: {
      if (const std::int32_t st = VCORE_CheckResponse(msg, ch->usDspChannel, VCORE_CLASS_DEVICE, 2, FC_CREATE_CHANNEL);
          st != 0)
        return CreateDone(ch, r, st);
      // The new channel's number is in bytes 10 and 11, so 12 bytes are the least that can be
      // read.
      if (msg->body_length < 12) return CreateDone(ch, r, VAPI_ERR_UNEXPECTED_MSP_RESPONSE);
      const std::uint16_t number = Le16(msg->body + 10);
      tmpl->pstDev = dev;
      VapiChannel* conn = VCORE_InitChannel(dev, number, tmpl);
      if (conn == nullptr) return CreateDone(ch, r, VAPI_ERR_NOMEM);
      // Ownership has passed to conn. Without this, CreateDone or ReleaseCreate would free
      // parameters that the live channel is using.
      tmpl->pvConnParams = nullptr;  // the channel's from now on
      VCORE_TRACE(1, "Created MSP Chnl %d on Dev %d ConnId %d\n", number, static_cast<int>(dev->uiDevId),
                  static_cast<int>(conn->uiConnId));
      // The request moves to the new channel (linked there before the
      // supervisor is freed, so it is never on no list), and the
      // supervisor serves its next request at once.
      UT_SemWait(ch->pstListSem, UT_WAIT_FOREVER);
      UT_RemoveNode(ch->pstReqList, r);
      UT_SemPost(ch->pstListSem);
      UT_SemWait(conn->pstListSem, UT_WAIT_FOREVER);
      UT_AddToTail(conn->pstReqList, r);
      UT_SemPost(conn->pstListSem);
      // The supervisor's list lost its head without a completion, so nothing else would start the
      // request behind it. This call still uses ch, the supervisor, while the creation itself
      // continues on conn.
      if (Front(ch) != nullptr) VCORE_ProcessRequest(ch, nullptr);
      return Configure(conn, r);
    }
    // Here ch is the new connection: the request was moved in state 4, and the answer to the
    // configuration frame came in on that channel.
    case 5: return CreateDone(ch, r, VCORE_CheckMultiResponse(ch, r->pstMsg, msg));
    default: return CreateDone(ch, r, VAPI_ERR_UNDEFINED);
  }
}

// States 1 and 2 run on the connection's channel, closing the voice path. The removal itself is a
// supervisor command, so a copy does it from state 3 on and also finishes the original.
std::int32_t VCORE_DestroyConnection(VapiChannel* ch, GtlMessage* msg) {
  VapiRequest* r = nullptr;
  if (const std::int32_t st = VCORE_BeginStep(ch, "VCORE_DestroyConnection:", &r); st != 0) return st;
  auto* p = static_cast<VcoreDestroyParams*>(r->pvParams);
  if (p == nullptr) return Complete(ch, r, VAPI_ERR_INVALID_PARAM);
  // The same handler serves both channels; a copy on the supervisor goes its own way before any of
  // the connection's states are looked at.
  if (r->pvWork != nullptr) return DestroyOnSupervisor(ch, r, msg);

  if (r->usState == 1) {
    // The first destroy to run does the work; any other waits (state 1)
    // until that one completes it with its own result.
    UT_SemWait(ch->pstListSem, UT_WAIT_FOREVER);
    // Tested and set under one hold of the semaphore, so two destroys cannot both believe they are
    // first. The loser goes back to state 0, which makes any later run begin at state 1 again.
    const bool first = ch->uiDestroyBusy == 0;
    if (first) ch->uiDestroyBusy = 1;
    else r->usState = 0;
    UT_SemPost(ch->pstListSem);
    if (!first) return 0;
  }
  switch (r->usState) {
    case 1: {
      VapiVopena* v = VopenaOf(ch);
      // An open voice path is closed before the channel is removed. If it is closed already, no
      // command is needed and the next state follows at once.
      if (v != nullptr && v->uVoiceOperation != 0) {
        v->uVoiceOperation = 0;
        if (const std::int32_t st = VCORE_VoipVopena(ch, v, nullptr); st != 0) return DestroyFailed(ch, r, st);
        return 0;
      }
      r->usState = 2;
      msg = nullptr;
      [[fallthrough]];
    }
    case 2: {
      // Null here means that state 1 had nothing to close, so there is no answer to check.
      if (msg != nullptr) {
        if (const std::int32_t st = VCORE_CheckResponse(msg, ch->usDspChannel, VCORE_CLASS_CHANNEL, 2, FC_VOPENA);
            st != 0)
          return DestroyFailed(ch, r, st);
      }
      VapiChannel* sup = ch->pstDev != nullptr ? &ch->pstDev->stSupvChnl : nullptr;
      if (sup == nullptr || sup->pstListSem == nullptr) return DestroyFailed(ch, r, VAPI_ERR_INVALID_PARAM);
      VapiRequest* c = MakeCopy(r, ch);
      if (c == nullptr) return DestroyFailed(ch, r, VAPI_ERR_NOMEM);
      // The copy's first run then finds state 3, which DestroyOnSupervisor takes as its start.
      c->usState = 2;
      // r stays at the head of the connection's list; the copy takes it
      // off. r may be gone once this returns.
      (void)VCORE_ProcessRequest(sup, c);
      return 0;
    }
    default:
      // A frame while the copy works on the supervisor channel: not ours.
      r->usState = 2;
      return 0;
  }
}

// Two commands at most: first the VCEOPT record with its disabled byte, then VOPENA if the voice
// path is still closed. The record keeps the result, so a later enable of an open path needs only
// the first.
std::int32_t VCORE_ChngConnState(VapiChannel* ch, GtlMessage* msg) {
  VapiRequest* r = nullptr;
  if (const std::int32_t st = VCORE_BeginStep(ch, "VCORE_ChngConnState", &r); st != 0) return st;
  const auto* word = static_cast<const std::uint32_t*>(r->pvParams);
  const bool voip = ch->usConnType == VAPI_CONN_VOIP;
  const bool enable = word != nullptr && *word == VAPI_CONN_ENABLE;
  // A TDM participant is treated apart throughout: it needs no IP settings, keeps the disabled
  // byte at 1 and opens its voice path with another operation value.
  const bool tdm_part = voip && ch->uiPartKind == VAPI_PART_TDM;
  switch (r->usState) {
    case 1: {
      if (word == nullptr) return ChngDone(ch, r, VAPI_ERR_INVALID_PARAM);
      if (!voip && ch->usConnType != VAPI_CONN_FOIP) return ChngDone(ch, r, VAPI_ERR_INVALID_OPERATION);
      // Checked once for all states: VopenaOf depends on the same type and parameter pointer, so
      // the later steps use both results without testing them.
      if (VceoptOf(ch) == nullptr) return ChngDone(ch, r, VAPI_ERR_INVALID_PARAM);
      // The IP settings matter only when packets are about to flow, so a disable is allowed
      // without them.
      if (enable && !tdm_part) {
        const std::uint32_t cfg = ch->pstDev->uiIpServiceCfg;
        // A service setting of 1 needs this connection's own IP header, 0 means nothing was
        // configured for the device, and other values, such as 2, pass both tests.
        if (cfg == 1 && ch->uiIpHdrSet == 0) {
          if (voip) UT_ErrorLog(UT_MOD_VCORE, "VCORE_ChngConnState: IP Header is not set for RTP packets\n");
          else UT_ErrorLog(UT_MOD_VCORE, "VCORE_ChngConnState: IP Header is not set for FoIP channel\n");
          return ChngDone(ch, r, VAPI_ERR_IPHDR_NOT_SET);
        }
        if (cfg == 0) {
          UT_ErrorLog(UT_MOD_VCORE, "VCORE_ChngConnState: IP or ALT Mode not defined\n");
          return ChngDone(ch, r, VAPI_ERR_IPHDR_NOT_SET);
        }
      }
      r->usState = 2;
      [[fallthrough]];
    }
    case 2: {
      VapiVceopt* vce = VceoptOf(ch);
      // A plain enable writes 0; a disable writes 1, and so does enabling a TDM participant.
      vce->aucByte[VCEOPT_DISABLED] = (!enable || tdm_part) ? 1 : 0;
      if (const std::int32_t st = VCORE_VoipVceopt(ch, vce, nullptr); st != 0) return ChngDone(ch, r, st);
      return 0;
    }
    case 3: {
      if (const std::int32_t st = VCORE_CheckResponse(msg, ch->usDspChannel, VCORE_CLASS_CHANNEL, 2, FC_VCEOPT); st != 0)
        return ChngDone(ch, r, st);
      VapiVopena* v = VopenaOf(ch);
      if (voip) {
        // With the path already open, the VCEOPT just accepted was the whole change. Otherwise an
        // enabled TDM participant opens with 10 and all other VoIP cases with 1.
        if (v->uVoiceOperation != 0) return ChngDone(ch, r, 0);
        // Also for a disable: the voice path opens with the disabled bit set.
        v->uVoiceOperation = (enable && tdm_part) ? 10 : 1;
      } else {
        // Unlike VoIP, a fax connection that is being disabled leaves a closed path closed; an
        // enable opens it with the value 2.
        if (!enable || v->uVoiceOperation != 0) return ChngDone(ch, r, 0);
        v->uVoiceOperation = 2;
      }
      if (const std::int32_t st = VCORE_VoipVopena(ch, v, nullptr); st != 0) return ChngDone(ch, r, st);
      return 0;
    }
    case 4:
      return ChngDone(ch, r, VCORE_CheckResponse(msg, ch->usDspChannel, VCORE_CLASS_CHANNEL, 2, FC_VOPENA));
    default: return ChngDone(ch, r, VAPI_ERR_UNDEFINED);
  }
}

// With a peer, the states run 1 and 2 here, 3 and 4 in a copy on the second connection, and for
// type 7 also 5 back here. VAPI_Loopback has already checked that the connections are VoIP, which
// the casts below rely on.
std::int32_t VCORE_Loopback(VapiChannel* ch, GtlMessage* msg) {
  VCORE_TRACE(2, "Entered VCORE_Loopback");
  VapiRequest* r = nullptr;
  if (const std::int32_t st = VCORE_BeginStep(ch, "VCORE_Loopback:", &r); st != 0) return st;
  auto* p = static_cast<VcoreLoopbackParams*>(r->pvParams);
  if (p == nullptr) return LoopDone(ch, r, VAPI_ERR_INVALID_PARAM);
  if (r->pvWork != nullptr) return LoopOnSecond(ch, r, msg);
  const std::uint32_t type = p->uiType;
  switch (r->usState) {
    case 1: {
      std::int32_t st = 0;
      if (type == 7) {
        auto* a = static_cast<VapiVoipParams*>(ch->pvConnParams);
        auto* b = p->pstPeer != nullptr ? static_cast<VapiVoipParams*>(p->pstPeer->pvConnParams) : nullptr;
        const std::uint32_t id2 = p->pstPeer != nullptr ? p->pstPeer->uiConnId : 0;
        // 0 and 8 are the static RTP payload types of G.711 mu-law and A-law.
        const auto g711 = [](const VapiVoipParams* v) {
          return v->stVopena.uRtpHeaderPT == 0 || v->stVopena.uRtpHeaderPT == 8;
        };
        const auto id1 = ch->uiConnId;
        const int pre = VAPI_ERR_PRECONDITION;
        // Both ends are examined before anything is sent, so a refused loop leaves the two
        // channels as they were. The tests run in this order: paths open, same coding law, G.711
        // payload on both.
        if (a == nullptr || b == nullptr || a->stVopena.uVoiceOperation == 0 || b->stVopena.uVoiceOperation == 0) {
          UT_ErrorLog(UT_MOD_VCORE, "Exiting VAPI_Loopback FAILED VOPENA Disabled,ConnId1 = %u, ConnId2 = %u, Status = %d\n",
                      id1, id2, pre);
          return LoopDone(ch, r, pre);
        }
        if (a->stVceopt.aucByte[VCEOPT_AU_LAW] != b->stVceopt.aucByte[VCEOPT_AU_LAW]) {
          UT_ErrorLog(UT_MOD_VCORE,
                      "Exiting VAPI_Loopback FAILED, Encoding standards differ ,ConnId1 = %u, ConnId2 = %u, Status = %d\n",
                      id1, id2, pre);
          return LoopDone(ch, r, pre);
        }
        if (!g711(a) || !g711(b)) {
          UT_ErrorLog(UT_MOD_VCORE,
                      "Exiting VAPI_Loopback FAILED, Payload type is not G711 ,ConnId1 = %u, ConnId2 = %u, Status = %d\n",
                      id1, id2, pre);
          return LoopDone(ch, r, pre);
        }
        st = VCORE_G711LoopStart(ch);
      } else if (type == 11) {
        VapiVopena* v = VopenaOf(ch);
        if (v == nullptr) return LoopDone(ch, r, VAPI_ERR_INVALID_PARAM);
        // Type 11 is no loop but a closing of both voice paths: this one now, the second one
        // through the copy.
        v->uVoiceOperation = 0;
        st = VCORE_VoipVopena(ch, v, nullptr);
      } else {
        // Only types 5 and 6 name the peer's DSP channel in the command; for the others 0 is
        // passed, even where a second connection was required.
        const bool peer = (type == 5 || type == 6) && p->pstPeer != nullptr;
        st = VCORE_VoipLoopback(ch, peer ? p->pstPeer->usDspChannel : 0, type);
      }
      if (st != 0) return LoopDone(ch, r, st);
      return 0;
    }
    case 2: {
      const std::int32_t st = VCORE_CheckResponse(msg, ch->usDspChannel, VCORE_CLASS_CHANNEL, 2, LoopFcode(type));
      // A failure on the first connection ends the request before the second is touched.
      if (st != 0 || !VCORE_LoopbackHasPeer(type)) return LoopDone(ch, r, st);
      if (p->pstPeer == nullptr || p->pstPeer->pstListSem == nullptr) return LoopDone(ch, r, VAPI_ERR_INVALID_PARAM);
      VapiRequest* c = MakeCopy(r, ch);
      if (c == nullptr) return LoopDone(ch, r, VAPI_ERR_NOMEM);
      // The copy starts in state 3 on the peer. This request stays at the head of its own list
      // meanwhile, which is how LoopOnSecond finds it again.
      c->usState = 2;
      (void)VCORE_ProcessRequest(p->pstPeer, c);
      return 0;
    }
    case 5:
      return LoopDone(ch, r, VCORE_CheckResponse(msg, ch->usDspChannel, VCORE_CLASS_CHANNEL, 2, FC_G711_LOOP_PEER));
    default:
      // States 3 and 4 belong to the copy on the second connection: a frame
      // here meanwhile is not an answer of ours.
      r->usState = static_cast<std::uint16_t>(r->usState - 1);
      return 0;
  }
}

// One step for a frame that is not answered, two for the others. The frame in pvParams is the
// private copy made by VAPI_PassThru, so it may be changed here.
std::int32_t VCORE_PassThru(VapiChannel* ch, GtlMessage* msg) {
  VapiRequest* r = nullptr;
  if (const std::int32_t st = VCORE_BeginStep(ch, "VCORE_PssThru:", &r); st != 0) return st;
  auto* f = static_cast<GtlMessage*>(r->pvParams);
  // Guards state 2, which reads msg without a further test.
  if (msg == nullptr && r->usState != 1) {
    UT_ErrorLog(UT_MOD_VCORE, "VCORE_PassThru: pst Msg should not be NULL in state %d\n", r->usState);
    return PassDone(ch, r, VAPI_ERR_INVALID_PARAM, false);
  }
  if (r->usState == 1) {
    if (f == nullptr || f->body == nullptr) return PassDone(ch, r, VAPI_ERR_INVALID_PARAM, true);
    // A frame too short to hold type and class counts as 0 for both and therefore takes the path
    // that expects an answer.
    const std::uint8_t type = f->body_length >= 4 ? f->body[2] : 0;
    const std::uint8_t cls = f->body_length >= 4 ? f->body[3] : 0;
    f->channel = ch->usDspChannel;
    if ((cls == VCORE_CLASS_DEVICE || cls == VCORE_CLASS_CHANNEL) && type == 5) {
      // Not answered: no sequence number, no response timer.
      if (f->body_length >= 8) f->body[6] = f->body[7] = 0;
      // Here the full length is given, whereas the answered path below gives 4 less: a 20-byte
      // body yields 20 here and 16 there.
      f->buffer_size = static_cast<std::uint16_t>(f->body_length);
      return PassDone(ch, r, VCORE_SendMsgNoReply(ch, f), true);
    }
    f->buffer_size = static_cast<std::uint16_t>(f->body_length >= 4 ? f->body_length - 4 : 0);
    if (const std::int32_t st = VCORE_SendMsg(ch, f); st != 0) return PassDone(ch, r, st, true);
    return 0;
  }
  if (r->usState == 2) {
    std::int32_t st = VCORE_CheckMultiResponse(ch, f, msg);
    if (st == 0 && msg->body != nullptr && msg->body_length != 0) {
      // The response is copied into memory that the request owns, so a blocking caller can collect
      // it after this handler has returned.
      r->pvRespData = VAPI_PoolCalloc(msg->body_length);
      if (r->pvRespData == nullptr) {
        // The command itself succeeded, but without a place for its answer the request is reported
        // as failed.
        st = VAPI_ERR_NOMEM;
      } else {
        std::memcpy(r->pvRespData, msg->body, msg->body_length);
        r->uiRespLen = msg->body_length;
      }
    }
    return PassDone(ch, r, st, false);
  }
  return PassDone(ch, r, VAPI_ERR_UNDEFINED, false);
}

std::int32_t VCORE_DestroyParticipantCmd(VapiChannel* sup, std::uint16_t dsp_channel, std::uint16_t conf_index) {
  if (sup == nullptr) return VAPI_ERR_INVALID_PARAM;
  VCORE_TRACE(2, "VCORE_DestroyParticipant->Dev-%u,Ch-%u\n", sup->pstDev != nullptr ? sup->pstDev->uiDevId : 0u,
              static_cast<unsigned>(dsp_channel));
  VcoreCmd cmd;
  cmd.ucClass = VCORE_CLASS_DEVICE;
  cmd.ucType = 0;
  cmd.usFcode = FC_DESTROY_PARTICIPANT;
  // An 8-byte header and two 16-bit parameter words: 8 + 2 * 2 = 12.
  cmd.ucLength = 12;
  cmd.Word(0, dsp_channel);
  cmd.Word(1, conf_index);
  // The send status, so that a command that never went out fails at once
  // instead of waiting for the response time-out.
  return VCORE_EmitCmd(VCORE_CmdChannelOf(sup), cmd, nullptr);
}

// Ends the destroys that are under way on a device's supervisor channel with the given status. It
// completes the requests only; the connections they were removing are neither freed nor restored
// here.
void VCORE_AbortDestroyCopies(VapiDevice* dev, std::int32_t status) {
  VapiChannel* sup = dev != nullptr ? &dev->stSupvChnl : nullptr;
  if (sup == nullptr || sup->pstListSem == nullptr) return;
  // The copies are gathered first and completed after the semaphore is released, because
  // completing one changes the list being walked.
  std::vector<VapiRequest*> copies;
  UT_SemWait(sup->pstListSem, UT_WAIT_FOREVER);
  for (auto* q = static_cast<VapiRequest*>(UT_GetFront(sup->pstReqList)); q != nullptr; q = q->pstNext)
    if (q->pfnReqHdlr == VCORE_DestroyConnection && q->pvWork != nullptr) copies.push_back(q);
  UT_SemPost(sup->pstListSem);
  for (VapiRequest* c : copies) {
    auto* p = static_cast<VcoreDestroyParams*>(c->pvParams);
    // Read before the completion for the same reason as in DestroyCopyDone. A copy that has not
    // run yet has no pstOrig, and its original is still on the connection's own list.
    VapiRequest* orig = p != nullptr ? p->pstOrig : nullptr;
    c->iStatus = status;
    VCORE_DoReqCompletion(sup, c, 0);
    if (orig != nullptr) {
      // The status has to be stored before the post, since the woken caller reads it at once and
      // then frees the request.
      orig->iStatus = status;
      UT_SemPost(orig->pstCompSem);
    }
  }
}

// ---------------------------------------------------------------------------
// Public operations.

std::int32_t VAPI_CreateConnection(std::uint32_t device_id, std::uint32_t conn_id, std::uint16_t conn_type,
                                   std::uint16_t creation_param, std::uint8_t au_law, VapiRequestInfo* info,
                                   VapiEventCallback callback) {
  if (!VAPI_CheckInit("VAPI_CreateConnection")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  VAPI_TRACE(1, "Entered VAPI_CreateConnection\n");
  if (DMGR_GetConnection(conn_id) != nullptr) {
    UT_ErrorLog(UT_MOD_API, "Connection %u already exists\n", conn_id);
    return VAPI_ERR_INVALID_CONNID;
  }
  VapiDevice* dev = DMGR_GetDevice(device_id);
  if (dev == nullptr) {
    UT_ErrorLog(UT_MOD_API, "Invalid device id\n");
    return VAPI_ERR_INVALID_DEVID;
  }
  if (std::atomic_ref(dev->uiState).load() != VAPI_DEV_UP) {
    UT_ErrorLog(UT_MOD_API, "VAPI_CreateConnection: Device is not up\n");
    return VAPI_ERR_CONN_DEVICE_NOT_UP;
  }
  // The value is written unchanged into the parameter record, so it is limited here to 0 and 1.
  if (au_law > 1) {
    UT_ErrorLog(UT_MOD_API, "VAPI_CreateConnection: Invalid ucAU_Law. \n");
    return VAPI_ERR_INVALID_PARAM;
  }
  void* defaults = nullptr;
  // The other connection types have no default record; they are created without parameters, and
  // Configure later sends them no frame.
  if (conn_type == VAPI_CONN_VOIP || conn_type == VAPI_CONN_FOIP) {
    defaults = DMGR_GetConnDefaults(conn_type);
    if (defaults == nullptr) return VAPI_ERR_UNDEFINED;
  }
  // A template, not the live channel: it carries the caller's choices until the DSP has assigned a
  // channel number and VCORE_InitChannel can build the real record.
  auto* tmpl = static_cast<VapiChannel*>(std::calloc(1, sizeof(VapiChannel)));
  VapiRequest* r = tmpl != nullptr ? VAPI_NewRequest(conn_id, VAPI_LEVEL_CONN, tmpl, VCORE_CreateConnection, info) : nullptr;
  if (r == nullptr) {
    std::free(tmpl);
    return VAPI_NoMemory();
  }
  // Set before the parameters are allocated, so the failure path below can release everything by
  // freeing the request.
  r->pfnRelease = ReleaseCreate;
  tmpl->uiConnId = conn_id;
  tmpl->pstDev = dev;
  tmpl->pfnEventCallback = callback;
  tmpl->usConnType = conn_type;
  tmpl->usCreationParam = creation_param;
  if (conn_type == VAPI_CONN_VOIP) {
    auto* copy = static_cast<VapiVoipParams*>(std::malloc(sizeof(VapiVoipParams)));
    if (copy != nullptr) {
      *copy = *static_cast<const VapiVoipParams*>(defaults);
      // The caller's law goes into the private copy, so the shared defaults keep their value for
      // the next connection.
      copy->stVceopt.aucByte[VCEOPT_AU_LAW] = au_law;
    }
    tmpl->pvConnParams = copy;
  } else if (conn_type == VAPI_CONN_FOIP) {
    auto* copy = static_cast<VapiFoipParams*>(std::malloc(sizeof(VapiFoipParams)));
    if (copy != nullptr) {
      *copy = *static_cast<const VapiFoipParams*>(defaults);
      copy->stVceopt.aucByte[VCEOPT_AU_LAW] = au_law;
    }
    tmpl->pvConnParams = copy;
  }
  if (defaults != nullptr && tmpl->pvConnParams == nullptr) {
    VAPI_FreeRequest(r);
    return VAPI_NoMemory();
  }
  // Queued on the supervisor because the connection has no channel yet. Creations on one device
  // therefore share one list.
  const std::int32_t st = VAPI_SubmitRequest(&dev->stSupvChnl, r);
  VAPI_TRACE(1, "Exiting VAPI_CreateConnection Status %d\n", static_cast<int>(st));
  return st;
}

std::int32_t VAPI_DestroyConnection(std::uint32_t conn_id, VapiRequestInfo* info) {
  if (!VAPI_CheckInit("VAPI_DestroyConnection")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  VAPI_TRACE(1, "Entered VAPI_DestroyConnection\n");
  VapiChannel* ch = DMGR_GetConnection(conn_id);
  if (ch == nullptr) {
    UT_ErrorLog(UT_MOD_API, "VAPI_DestroyConnection: Invalid connection id\n");
    return VAPI_ERR_INVALID_CONNID;
  }
  if (!DeviceUp(ch)) {
    UT_ErrorLog(UT_MOD_API, "VAPI_DestroyConnection: Device is not up\n");
    return VAPI_ERR_CONN_DEVICE_NOT_UP;
  }
  auto* p = static_cast<VcoreDestroyParams*>(std::calloc(1, sizeof(VcoreDestroyParams)));
  VapiRequest* r = p != nullptr ? VAPI_NewRequest(conn_id, VAPI_LEVEL_CONN, p, VCORE_DestroyConnection, info) : nullptr;
  if (r == nullptr) {
    std::free(p);
    return VAPI_NoMemory();
  }
  // A playing still counted as running is over with the connection.
  if (ch->pstRecPlaySem != nullptr) {
    UT_SemWait(ch->pstRecPlaySem, UT_WAIT_FOREVER);
    // Raises the second counter to the fourth if it lags behind: with 2 and 3 it becomes 3. It is
    // never lowered.
    if (ch->auiRecPlayCount[1] < ch->auiRecPlayCount[3]) ch->auiRecPlayCount[1] = ch->auiRecPlayCount[3];
    UT_SemPost(ch->pstRecPlaySem);
  }
  UT_SemWait(ch->pstListSem, UT_WAIT_FOREVER);
  p->uiPrevState = ch->uiState;
  // A repeated destroy finds the state already at DESTROYING. Saving that would overwrite the real
  // state, and a failed destroy could then no longer bring it back.
  if (ch->uiState != VAPI_CHNL_DESTROYING) ch->uiSavedState = ch->uiState;
  ch->uiState = VAPI_CHNL_DESTROYING;
  UT_SemPost(ch->pstListSem);
  // The state was changed before the request is queued, so the handler, which may run within this
  // call, already finds the saved value.
  const std::int32_t st = VAPI_SubmitRequest(ch, r);
  VAPI_TRACE(1, "Exiting VAPI_DestroyConnection Status %d\n", static_cast<int>(st));
  return st;
}

std::int32_t VAPI_EnableConnection(std::uint32_t conn_id, VapiRequestInfo* info) {
  return ChangeState("VAPI_EnableConnection", conn_id, VAPI_CONN_ENABLE, info,
                     "VAPI_EnableConnection : Invalid connection id\n", "VAPI_EnableConnection: Device not up\n");
}

std::int32_t VAPI_DisableConnection(std::uint32_t conn_id, VapiRequestInfo* info) {
  return ChangeState("VAPI_DisableConnection", conn_id, VAPI_CONN_DISABLE, info,
                     "VAPI_DisableConnection: Invalid connection id\n", "VAPI_DisableConnection: Device is not up\n");
}

std::int32_t VAPI_Loopback(std::uint32_t conn_id1, std::uint32_t conn_id2, std::uint32_t type, VapiRequestInfo* info) {
  if (!VAPI_CheckInit("VAPI_Loopback")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  VAPI_TRACE(1, "Entered VAPI_Loopback\n");
  VapiChannel* ch = DMGR_GetConnection(conn_id1);
  if (ch == nullptr) {
    UT_ErrorLog(UT_MOD_API, "Loopback %u & %u: Invalid ConnId", conn_id1, conn_id2);
    return VAPI_ERR_INVALID_CONNID;
  }
  if (!DeviceUp(ch)) {
    UT_ErrorLog(UT_MOD_API, "VAPI_Loopback: Device is not up\n");
    return VAPI_ERR_CONN_DEVICE_NOT_UP;
  }
  if (ch->usConnType != VAPI_CONN_VOIP) {
    UT_ErrorLog(UT_MOD_API, "VAPI_Loopback: Channel type is not VOIP\n");
    return VAPI_ERR_PRECONDITION;
  }
  VapiChannel* peer = nullptr;
  // Types without a peer ignore conn_id2, which then appears in the error messages only.
  if (VCORE_LoopbackHasPeer(type)) {
    peer = DMGR_GetConnection(conn_id2);
    // The loop is set up between DSP channels, so both connections have to be on the same device.
    if (peer == nullptr || peer->pstDev != ch->pstDev) {
      UT_ErrorLog(UT_MOD_API, "Loopback %u & %u: Invalid ConnId", conn_id1, conn_id2);
      return VAPI_ERR_INVALID_CONNID;
    }
    if (peer->usConnType != VAPI_CONN_VOIP) {
      UT_ErrorLog(UT_MOD_API, "VAPI_Loopback: Channel type is not VOIP\n");
      return VAPI_ERR_PRECONDITION;
    }
  }
  auto* p = static_cast<VcoreLoopbackParams*>(std::calloc(1, sizeof(VcoreLoopbackParams)));
  VapiRequest* r = p != nullptr ? VAPI_NewRequest(conn_id1, VAPI_LEVEL_CONN, p, VCORE_Loopback, info) : nullptr;
  if (r == nullptr) {
    std::free(p);
    UT_ErrorLog(UT_MOD_API, "Exiting VAPI_Loopback FAILED,ConnId1 = %u, ConnId2 = %u, Status = %d\n", conn_id1,
                conn_id2, static_cast<int>(VAPI_ERR_NOMEM));
    return VAPI_ERR_NOMEM;
  }
  // Filled in before the submit, as the handler may start inside that call.
  p->pstPeer = peer;
  p->uiType = type;
  const std::int32_t st = VAPI_SubmitRequest(ch, r);
  VAPI_TRACE(1, "Exiting VAPI_Loopback Status %d\n", static_cast<int>(st));
  return st;
}

// Sends a frame built by the caller, at device, connection or conference level. The frame is
// copied, so the caller's own can be reused on return. A blocking caller may receive the answer in
// response, with *response_length giving the room on entry and the size on return.
std::int32_t VAPI_PassThru(std::uint32_t id, std::uint8_t level, GtlMessage* msg, VapiRequestInfo* info,
                           void* response, std::uint32_t* response_length) {
  if (!VAPI_CheckInit("VAPI_PassThru")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  VAPI_TRACE(1, "Entered VAPI_PassThru: uiID: %d,ucLevel: %d.\n", static_cast<int>(id), level);
  if (msg == nullptr) {
    UT_ErrorLog(UT_MOD_API, "VAPI_PassThru: Invalid pstMsg\n");
    return VAPI_ERR_NULL_POINTER_PASSED;
  }
  // Only a warning: a frame outside 8 to 252 bytes is still sent on its way.
  if (msg->body_length < 8 || msg->body_length > 252)
    UT_ErrorLog(UT_MOD_API, "VAPI_PassThru: Warning fifo lenght out of range (%d)\n",
                static_cast<int>(msg->body_length));
  VapiChannel* ch = nullptr;
  switch (level) {
    case VAPI_LEVEL_DEVICE: {
      VapiDevice* dev = DMGR_GetDevice(id);
      if (dev == nullptr) {
        UT_ErrorLog(UT_MOD_API, "Invalid device id %u\n", id);
        return VAPI_ERR_INVALID_DEVID;
      }
      ch = &dev->stSupvChnl;
      break;
    }
    case VAPI_LEVEL_CONN:
      ch = DMGR_GetConnection(id);
      if (ch == nullptr) {
        UT_ErrorLog(UT_MOD_API, "Invalid Conn id %u\n", id);
        return VAPI_ERR_INVALID_CONNID;
      }
      break;
    case VAPI_LEVEL_CONF: {
      VapiConference* conf = DMGR_GetConf(id);
      if (conf == nullptr || conf->pstDev == nullptr) {
        UT_ErrorLog(UT_MOD_API, "Invalid Conf id %u\n", id);
        return VAPI_ERR_INVALID_CONFID;
      }
      // Written into the caller's message, not a copy, as is the conference index below.
      msg->channel = GTL_SUPERVISOR_CHANNEL;
      // One conference command is admitted, the one whose bytes 4 and 5 are 0x16 and 0x93.
      if (msg->body == nullptr || msg->body_length < 6 || Le16(msg->body + 4) != 0x9316) {
        UT_ErrorLog(UT_MOD_API, "This conference command is not supp thru VAPI_PassThru\n");
        return VAPI_ERR_INVALID_OPERATION;
      }
      // The caller cannot know the DSP's conference index, so it is filled in as the first
      // parameter word, low byte first: index 0x0102 becomes 0x02, 0x01.
      if (msg->body_length >= 10) {
        msg->body[8] = static_cast<std::uint8_t>(conf->usConfIndex);
        msg->body[9] = static_cast<std::uint8_t>(conf->usConfIndex >> 8);
      }
      ch = &conf->pstDev->stSupvChnl;
      break;
    }
    default:
      UT_ErrorLog(UT_MOD_API, "VAPI_PassThru: Invalid Cmd Level %u\n", level);
      return VAPI_ERR_INVALID_PARAM;
  }
  VAPI_TRACE(1, "VAPI_PassThru:Passthru Conn: %u Chnl: %u\n", ch->uiConnId, ch->usDspChannel);
  if (!DeviceUp(ch)) {
    UT_ErrorLog(UT_MOD_API, "VAPI_PassThru: Device is not up\n");
    return VAPI_ERR_CONN_DEVICE_NOT_UP;
  }
  // The body copy has room for a header and the closing word whatever the
  // caller's length, so that the send step never reads past it.
  const std::size_t room = std::max<std::size_t>(msg->body_length, FIFO_HEADER_SIZE) + 4;
  // A 100-byte body, for example, gets 104 bytes.
  auto* copy = static_cast<GtlMessage*>(VAPI_PoolCalloc(sizeof(GtlMessage)));
  auto* body = static_cast<std::uint8_t*>(VAPI_PoolCalloc(room));
  VapiRequest* r = copy != nullptr && body != nullptr ? VAPI_NewRequest(id, level, copy, VCORE_PassThru, info) : nullptr;
  if (r == nullptr) {
    VAPI_PoolFree(copy);
    VAPI_PoolFree(body);
    return VAPI_NoMemory();
  }
  if (msg->body != nullptr && msg->body_length != 0) std::memcpy(body, msg->body, msg->body_length);
  *copy = *msg;
  // The struct assignment brought the caller's body pointer along; it has to be replaced before
  // the request can run or be released.
  copy->body = body;
  r->pfnRelease = ReleasePassThru;
  // Noted before the launch, because an asynchronous request may be completed and released before
  // the call returns.
  const bool async = r->pfnCompCallback != nullptr;
  std::int32_t st = VCORE_ProcessRequest(ch, r);
  if (!async) {
    if (st == 0) {
      st = r->iStatus;
      // An answer is handed over whole or not at all: with 20 bytes received and room for 16, both
      // response and *response_length stay untouched. A null response still yields the length.
      if (r->uiRespLen != 0 && response_length != nullptr && r->uiRespLen <= *response_length) {
        if (response != nullptr) std::memcpy(response, r->pvRespData, r->uiRespLen);
        *response_length = r->uiRespLen;
      }
    }
    // A blocking request is freed by its caller, and only after the status and the answer have
    // been taken from it.
    VAPI_FreeRequest(r);
  } else if (VCORE_TakeRefusal(r)) {
    VAPI_FreeRequest(r);
  }
  VAPI_TRACE(1, "Exiting VAPI_PassThru Ststus = %d\n", static_cast<int>(st));
  return st;
}
