/*
 * Runs two request handlers as state machines that are entered again with each DSP response until
 * the request is finished. The switch works on two lists: the request waits at the head of the
 * connection's list while a flagged copy destroys and creates the DSP channel on the supervisor's
 * list. The request goes through states 0, 1 and 2 and the copy through 2, 3 and 4. Then the copy
 * is ended, the request is found again at the head of its list, and states 5 and 6 confirm the fax
 * options and level.
 */
#include "vapi/vcore_t38.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "vapi/dmgr.h"
#include "vapi/gtl.h"
#include "platform/ut_containers.h"
#include "platform/ut_os.h"
#include "vapi/vcore_cmd.h"
#include "vapi/vcore_cmd_build.h"
#include "vapi/vcore_hdl.h"
#include "vapi/vcore_params.h"

using vcore_hdl::Check;

namespace {

constexpr const char* kSwitch = "VCORE_SwitchToT38";
constexpr const char* kOptions = "VCORE_SetT38Options";

// Puts the value together from bytes, so neither alignment nor host byte order matters: 34 12
// gives 0x1234. The caller must have checked the length.
std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// Drops the request's work pointer and response data before handing it to Finish. Callers return
// right after this without touching the request again.
std::int32_t SwitchDone(VapiChannel* conn, VapiRequest* r, std::int32_t st) {
  VCORE_HTRACE(2, "VCORE_SwitchToT38: Completing Req (State = %d) Status = %d Conn %d\n", r->usState, st,
               static_cast<int>(conn->uiConnId));
  r->pvWork = nullptr;
  std::free(r->pvRespData);
  r->pvRespData = nullptr;
  r->uiRespLen = 0;
  return vcore_hdl::Finish(conn, r, st);
}

// The semaphore covers only the look at the list, not the later use of the request. A null result
// means that nothing is queued.
VapiRequest* HeadOf(VapiChannel* ch) {
  UT_SemWait(ch->pstListSem, UT_WAIT_FOREVER);
  auto* r = static_cast<VapiRequest*>(UT_GetFront(ch->pstReqList));
  UT_SemPost(ch->pstListSem);
  return r;
}

// Ends the copy on the supervisor channel (it shares the request's
// parameter block and is never counted) and launches the supervisor's next
// request.
void EndCopy(VapiChannel* sup, VapiRequest* copy) {
  // The semaphore is posted before HeadOf is called below, because HeadOf waits on the same one.
  UT_SemWait(sup->pstListSem, UT_WAIT_FOREVER);
  UT_RemoveNode(sup->pstReqList, copy);
  UT_SemPost(sup->pstListSem);
  // The message and its body are separate allocations, so the body goes first.
  if (copy->pstMsg != nullptr) {
    std::free(copy->pstMsg->body);
    std::free(copy->pstMsg);
  }
  std::free(copy);
  if (HeadOf(sup) != nullptr) VCORE_ProcessRequest(sup, nullptr);
}

// A failure while the copy works: the copy ends, the request on the
// connection completes with the failure.
std::int32_t CopyFailed(VapiChannel* sup, VapiRequest* copy, std::int32_t st) {
  // Read before EndCopy, which frees the copy and with it the only way back to the connection.
  auto* conn = static_cast<VapiChannel*>(copy->pvWork);
  EndCopy(sup, copy);
  // A time-out may have completed the request while the copy was at work, so the head can be null
  // or belong to another handler. In that case there is nothing left to complete.
  if (VapiRequest* r = HeadOf(conn); r != nullptr && r->pfnReqHdlr == VCORE_SwitchToT38) SwitchDone(conn, r, st);
  return st;
}

// Compares member by member, so padding bytes cannot make equal options look different.
bool SameFaxOptions(const VapiFaxOptions& a, const VapiFaxOptions& b) {
  return a.ucByte0 == b.ucByte0 && a.uWord1 == b.uWord1 && a.aucByte == b.aucByte;
}

// Connection side, step 3: the copy goes to the supervisor channel.
std::int32_t QueueCopy(VapiChannel* conn, VapiRequest* r) {
  VapiChannel* sup = &conn->pstDev->stSupvChnl;
  // Set before the copy is taken, as it serves both: the request waits in state 2 and the copy
  // inherits it as its first state in CopyStep.
  r->usState = 2;
  // The device going away takes no copy: refused here, so that the copy is
  // never left to a list that will not run it.
  if (sup->pstListSem == nullptr || sup->uiState == VAPI_CHNL_DESTROYING)
    return SwitchDone(conn, r, VAPI_ERR_CONN_BEING_DESTROYED);
  // Allocated with malloc because EndCopy releases it with free.
  auto* copy = static_cast<VapiRequest*>(std::malloc(sizeof(VapiRequest)));
  if (copy == nullptr) {
    UT_ErrorLog(UT_MOD_VCORE, "VCORE_SwitchToT38:No memory avilable\n");
    return SwitchDone(conn, r, VAPI_ERR_NOMEM);
  }
  // A shallow copy keeps the handler, the state and the parameter pointer. The members below are
  // then reset, since a shared message or response buffer would be freed twice and a shared
  // semaphore or callback would report completion too early.
  std::memcpy(copy, r, sizeof *copy);
  copy->pstNext = nullptr;
  copy->ucLaunched = 0;
  copy->ucStarted = 0;
  // The copy's work pointer leads back to the connection. CopyStep and CopyFailed depend on it.
  copy->pvWork = conn;
  copy->pstMsg = nullptr;
  copy->pvRespData = nullptr;
  copy->uiRespLen = 0;
  copy->pstCompSem = nullptr;
  copy->pfnCompCallback = nullptr;
  copy->uiLaunchedInCaller = 0;
  copy->ucCounted = 0;
  // Together with the supervisor channel number, this flag makes VCORE_SwitchToT38 pass the copy
  // to CopyStep.
  copy->ucIsCopy = 1;
  // A copy that fails at once has already completed the request.
  const std::int32_t st = VCORE_ProcessRequest(sup, copy);
  // Pending is the normal result of queueing the copy and counts as success for the step on the
  // connection.
  return st == VAPI_ERR_PENDING ? 0 : st;
}

// Supervisor side, state 4: the FoIP channel exists; the record follows it.
std::int32_t Created(VapiChannel* sup, VapiRequest* copy, GtlMessage* msg) {
  auto* conn = static_cast<VapiChannel*>(copy->pvWork);
  // The new channel number lies in bytes 10 and 11, so a body under 12 bytes has none. The 0xFFFF
  // used instead fails the range check below, before any record is moved.
  const std::uint16_t fresh = msg->body_length >= 12 ? Le16(msg->body + 10) : 0xFFFF;
  auto* voip = static_cast<VapiVoipParams*>(conn->pvConnParams);
  const auto* defaults = static_cast<const VapiFoipParams*>(DMGR_GetConnDefaults(VAPI_CONN_FOIP));
  if (defaults == nullptr) {
    UT_ErrorLog(UT_MOD_VCORE, "VCORE_SwitchToT38:No FoIP defaults available\n");
    return CopyFailed(sup, copy, VAPI_ERR_UNDEFINED);
  }
  // Made before the record changes, so that a failure leaves it whole.
  auto* foip = static_cast<VapiFoipParams*>(std::malloc(sizeof(VapiFoipParams)));
  if (foip == nullptr) return CopyFailed(sup, copy, VAPI_ERR_NOMEM);
  *foip = *defaults;
  const auto* opts = static_cast<const VapiT38Options*>(copy->pvParams);
  // The request's own options win only with uKeep at 0. With no options or with the keep flag,
  // those stored on the voice connection are used, and the defaults remain if there is no voice
  // block.
  if (opts != nullptr && opts->uKeep == 0) {
    foip->stFaxOptions = opts->stFaxOptions;
    foip->ucFaxLevel = static_cast<std::uint8_t>(opts->uFaxLevel);
  } else if (voip != nullptr) {
    foip->stFaxOptions = voip->stT38.stFaxOptions;
    foip->ucFaxLevel = voip->stT38.ucFaxLevel;
  }
  if (voip != nullptr) foip->stVceopt.aucByte[VCEOPT_AU_LAW] = voip->stVceopt.aucByte[VCEOPT_AU_LAW];
  VapiDevice* dev = conn->pstDev;
  const std::uint16_t old = conn->usDspChannel;
  // The range is tested first, so DMGR_MoveChnl never gets a number outside the device's channels.
  // The connection's own members are still untouched here, so freeing the new block is enough.
  if (fresh >= dev->usChannelCount || DMGR_MoveChnl(dev, old, fresh) != 0) {
    std::free(foip);
    return CopyFailed(sup, copy, VAPI_ERR_UNEXPECTED_MSP_RESPONSE);
  }
  // Channel number, sequence number and awaiting flag change under one hold of the semaphore, so a
  // holder never sees the new channel with the old count.
  UT_SemWait(conn->pstSeqSem, UT_WAIT_FOREVER);
  conn->usDspChannel = fresh;
  conn->ucSeqNum = 1;
  conn->ucAwaiting = 0;
  UT_SemPost(conn->pstSeqSem);
  conn->usConnType = VAPI_CONN_FOIP;
  conn->uiState = VAPI_CHNL_NORMAL;
  conn->uiPartKind = VAPI_PART_NONE;
  // No IP header has been sent to the new DSP channel, so the flag is cleared here and the ports
  // below.
  std::atomic_ref(conn->uiIpHdrSet).store(0);
  UT_SemWait(conn->pstRecPlaySem, UT_WAIT_FOREVER);
  std::atomic_ref(conn->uiRecPlayState).store(0);
  conn->auiRecPlayCount[0] = conn->auiRecPlayCount[1] = 0;
  UT_SemPost(conn->pstRecPlaySem);
  conn->usDestUdpPort = 0;
  conn->usSrcUdpPort = 0;
  // The record takes ownership of the fax block before the voice block is freed, so it never
  // points to freed memory.
  conn->pvConnParams = foip;
  std::free(voip);

  // The copy is gone after this line. What follows uses only the connection and local values.
  EndCopy(sup, copy);

  VapiRequest* r = HeadOf(conn);
  // If the request ended early, the connection stays a FoIP one and no options are sent for it.
  if (r == nullptr || r->pfnReqHdlr != VCORE_SwitchToT38) return 0;
  r->usState = 4;
  VCORE_HTRACE(2, "VCORE_SwitchToT38: Created MSP Chnl %d on Dev %d ConnId %d\n", fresh,
               static_cast<int>(dev->uiDevId), static_cast<int>(conn->uiConnId));
  const std::int32_t st = VCORE_FaxOptions(conn, &foip->stFaxOptions, nullptr);
  if (st != 0) {
    UT_ErrorLog(UT_MOD_VCORE, "VCORE_SwitchToT38: Unable to send FAX_OPT\n");
    SwitchDone(conn, r, st);
    return st;
  }
  r->usState = 5;
  return 0;
}

std::int32_t CopyStep(VapiChannel* sup, VapiRequest* copy, GtlMessage* msg) {
  auto* conn = static_cast<VapiChannel*>(copy->pvWork);
  std::int32_t st = 0;
  switch (copy->usState) {
    case 2:
      if (msg != nullptr) return 0;  // nothing was sent yet: not ours
      // The record still holds the old channel number here. It changes only in Created.
      st = VCORE_DestroyChannel(sup, conn->usDspChannel);
      if (st != 0) return CopyFailed(sup, copy, st);
      copy->usState = 3;
      return 0;
    case 3:
      st = Check(msg, sup, VCORE_CLASS_DEVICE, FC_DESTROY_CHANNEL);
      // Uses the creation parameter kept in the record, so the fax channel is made with the same
      // one. If this fails, the old DSP channel is already destroyed and is not restored.
      if (st == 0) st = VCORE_CreateChannel(sup, VAPI_CONN_FOIP, conn->usCreationParam);
      if (st != 0) return CopyFailed(sup, copy, st);
      copy->usState = 4;
      return 0;
    case 4:
      st = Check(msg, sup, VCORE_CLASS_DEVICE, FC_CREATE_CHANNEL);
      if (st != 0) return CopyFailed(sup, copy, st);
      return Created(sup, copy, msg);
    default:
      return CopyFailed(sup, copy, VAPI_ERR_UNDEFINED);
  }
}

}  // namespace

// Serves both the request on the connection and its copy on the supervisor channel. The handler
// sets usState itself at each step.
std::int32_t VCORE_SwitchToT38(VapiChannel* ch, GtlMessage* msg) {
  VapiRequest* r = nullptr;
  if (const std::int32_t st = VCORE_BeginStep(ch, kSwitch, &r, false); st != 0) return st;
  const std::uint16_t state = r->usState;
  // Time-out and record/play end markers are exempt from the body check below, so they reach the
  // state that has to deal with them.
  const bool marker = VCORE_IsTimeoutMsg(msg) || VCORE_IsRecPlayEndMsg(msg);
  const bool copy = ch->usDspChannel == GTL_SUPERVISOR_CHANNEL && r->ucIsCopy != 0;
  // A null message is valid only where no response is due: at the start in state 0, and in state 2
  // when the copy is launched.
  if ((msg == nullptr && state != 0 && state != 2) ||
      (msg != nullptr && !marker && (msg->body == nullptr || msg->body_length == 0))) {
    if (copy) return CopyFailed(ch, r, VAPI_ERR_INVALID_PARAM);
    return SwitchDone(ch, r, VAPI_ERR_INVALID_PARAM);
  }
  if (copy) return CopyStep(ch, r, msg);

  std::int32_t st = 0;
  switch (state) {
    case 0: {
      if (ch->usConnType != VAPI_CONN_VOIP || ch->pvConnParams == nullptr) {
        UT_ErrorLog(UT_MOD_VCORE, "VCORE_SwitchToT38: Channel Type Invalid\n");
        return SwitchDone(ch, r, VAPI_ERR_T38_NOT_ALLOWED);
      }
      if (ch->uiPartKind == VAPI_PART_TDM || ch->uiPartKind == VAPI_PART_IP) {
        UT_ErrorLog(UT_MOD_VCORE, "VCORE_SwitchToT38: Fax Switch not allowed on Conferenceparticipants\n");
        return SwitchDone(ch, r, VAPI_ERR_T38_NOT_ALLOWED);
      }
      VapiVoipParams* vp = vcore_hdl::Voip(ch);
      // An open voice path must be closed and confirmed in state 1 first. With a closed path the
      // copy is queued at once, so the first command sent is the channel destroy.
      if (vp->stVopena.uVoiceOperation != 0) {
        vp->stVopena.uVoiceOperation = 0;
        st = VCORE_VoipVopena(ch, &vp->stVopena, nullptr);
        if (st != 0) return SwitchDone(ch, r, st);
        r->usState = 1;
        return 0;
      }
      return QueueCopy(ch, r);
    }
    case 1:
      st = Check(msg, ch, VCORE_CLASS_CHANNEL, FC_VOPENA);
      if (st != 0) return SwitchDone(ch, r, st);
      return QueueCopy(ch, r);
    case 2:
      // The copy is at work on the supervisor channel; only a time-out
      // (or a stray frame) can reach the request here.
      if (msg != nullptr && marker) return SwitchDone(ch, r, Check(msg, ch, 0, 0));
      return 0;
    case 5: {
      st = Check(msg, ch, VCORE_CLASS_CHANNEL, FC_FAXOPT);
      if (st != 0) return SwitchDone(ch, r, st);
      // Created has replaced the parameter block by now, so the cast to the FoIP type holds, and
      // the level is the one chosen there.
      const auto* fp = static_cast<const VapiFoipParams*>(ch->pvConnParams);
      st = VCORE_FaxLevel(ch, fp->ucFaxLevel, nullptr);
      if (st != 0) {
        UT_ErrorLog(UT_MOD_VCORE, "VCORE_SwitchToT38: Unable to send FAXLVL\n");
        return SwitchDone(ch, r, st);
      }
      r->usState = 6;
      return 0;
    }
    case 6:
      return SwitchDone(ch, r, Check(msg, ch, VCORE_CLASS_CHANNEL, FC_FAXLVL));
    default:
      return SwitchDone(ch, r, VAPI_ERR_UNDEFINED);
  }
}

std::int32_t VCORE_SetT38Options(VapiChannel* ch, GtlMessage* msg) {
  VCORE_HTRACE(2, "Before UT_SemWait in  VCORE_SetT38Options\n");
  VapiRequest* r = nullptr;
  if (const std::int32_t st = VCORE_BeginStep(ch, kOptions, &r); st != 0) return st;
  // The request is not used after Finish. The last trace reads only the status.
  auto done = [&](std::int32_t st) {
    VCORE_HTRACE(2, "VCORE_SetT38Options: Completing Req (State = %d) Status = %d Conn %d\n", r->usState, st,
                 static_cast<int>(ch->uiConnId));
    r->pvWork = nullptr;
    std::free(r->pvRespData);
    r->pvRespData = nullptr;
    r->uiRespLen = 0;
    vcore_hdl::Finish(ch, r, st);
    VCORE_HTRACE(2, "VCORE_SetT38Options: Exiting with status %d\n", st);
    return st;
  };
  const auto* o = static_cast<const VapiT38Options*>(r->pvParams);
  if (o == nullptr) return done(VAPI_ERR_INVALID_PARAM);
  std::int32_t st = 0;
  switch (r->usState) {
    case 1:
      if (ch->usConnType != VAPI_CONN_FOIP) {
        VapiVoipParams* vp = vcore_hdl::Voip(ch);
        if (vp == nullptr) return done(VAPI_ERR_INVALID_OPERATION);
        // The keep flag protects the fax options and level only. The automatic-switch word and the
        // mask are stored in either case.
        if (o->uKeep == 0) {
          vp->stT38.stFaxOptions = o->stFaxOptions;
          vp->stT38.ucFaxLevel = static_cast<std::uint8_t>(o->uFaxLevel);
        }
        vp->stT38.uAutoSwitch = o->uAutoSwitch;
        vp->stT38.usDetectMask = static_cast<std::uint16_t>(o->uDetectMask);
        return done(0);
      }
      {
        auto* fp = static_cast<VapiFoipParams*>(ch->pvConnParams);
        if (fp == nullptr) return done(VAPI_ERR_INVALID_PARAM);
        if (o->uKeep == 0 && !SameFaxOptions(o->stFaxOptions, fp->stFaxOptions)) {
          fp->stFaxOptions = o->stFaxOptions;
          st = VCORE_FaxOptions(ch, &fp->stFaxOptions, nullptr);
          if (st != 0) {
            UT_ErrorLog(UT_MOD_VCORE, "VCORE_SetT38Options: Unable to send FAX_OPT\n");
            return done(st);
          }
          // Used as a flag, not as an address: non-null tells state 2 that a FAXOPT response is
          // due and must be checked.
          r->pvWork = reinterpret_cast<void*>(std::uintptr_t{1});
          return 0;
        }
      }
      // Nothing was sent, so no response will bring the handler back. It goes on to the level in
      // the same call, with the flag null so that state 2 does not check a message.
      r->pvWork = nullptr;
      r->usState = 2;
      [[fallthrough]];
    case 2: {
      if (r->pvWork != nullptr) {
        st = Check(msg, ch, VCORE_CLASS_CHANNEL, FC_FAXOPT);
        if (st != 0) return done(st);
      }
      auto* fp = static_cast<VapiFoipParams*>(ch->pvConnParams);
      // Cut to a byte before the comparison, because the stored level is a byte and a wider value
      // would never match it.
      const auto level = static_cast<std::uint8_t>(o->uFaxLevel);
      if (o->uKeep == 0 && level != fp->ucFaxLevel) {
        fp->ucFaxLevel = level;
        st = VCORE_FaxLevel(ch, level, nullptr);
        if (st != 0) {
          UT_ErrorLog(UT_MOD_VCORE, "VCORE_SetT38Options: Unable to send FAXLVL\n");
          return done(st);
        }
        return 0;
      }
      return done(0);
    }
    default:
      // Reached after a level was sent, so the request ends with the result of that command.
      return done(Check(msg, ch, VCORE_CLASS_CHANNEL, FC_FAXLVL));
  }
}
