/*
 * Builds and sends the conference and participant commands for the DSP, and runs the multi-step
 * requests that use them. A handler is entered once to start and again as answers arrive;
 * VCORE_BeginStep yields the request and the switch on usState picks the step, so code that skips
 * or repeats a step first writes usState one below the step it wants next. Creation files the
 * conference under the index the DSP answers with, and stores a participant in the slot given by
 * its DSP channel number. Destruction walks those slots, takes the participants down one at a
 * time, then destroys the conference itself. Requests start on the supervisor channel, but
 * participant creation moves to the new channel and destruction works there through a copy, so
 * list access goes under the semaphore of the channel concerned.
 */
#include "vapi/vcore_conf.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "vapi/dmgr.h"
#include "vapi/gtl.h"
#include "platform/ut_containers.h"
#include "platform/ut_os.h"
#include "vapi/vapi_conn.h"
#include "vapi/vcore_cmd_build.h"
#include "vapi/vcore_hdl.h"
#include "vapi/vcore_req.h"

namespace {

using vcore_hdl::Finish;

// Low byte first, whatever the host's byte order: bytes 0x34, 0x12 give 0x1234.
std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// ---------------------------------------------------------------------------
// Builders.

std::int32_t EmitDevice(const VcoreCmdChannel& ch, std::uint16_t fcode, std::initializer_list<std::uint16_t> words) {
  // The length covers the header plus two bytes per word, so a three-word command adds 6. It is
  // kept in one byte, which limits how many words a caller may pass.
  VcoreCmd cmd;
  cmd.ucClass = VCORE_CLASS_DEVICE;
  cmd.ucType = 0;
  cmd.usFcode = fcode;
  cmd.ucLength = static_cast<std::uint8_t>(FIFO_HEADER_SIZE + 2 * words.size());
  std::size_t i = 0;
  for (std::uint16_t w : words) cmd.Word(i++, w);
  // Works on a copy because the caller's channel is const and may name a participant; only the DSP
  // channel number is replaced, the rest of the addressing stays the caller's.
  VcoreCmdChannel sup = ch;
  sup.usDspChannel = GTL_SUPERVISOR_CHANNEL;
  return VCORE_EmitCmd(sup, cmd, nullptr, VcoreBuf::kStack);
}

// Prints the builder's name and aborts, so the overloads that call it need no return value for a
// null channel.
[[noreturn]] void NoChannel(const char* builder) {
  std::fprintf(stderr, "%s: a channel is required\n", builder);
  std::abort();
}

// ---------------------------------------------------------------------------
// The handlers' common parts.

// The answer's parameter word 1 (word 0 is the status); false when the
// answer is too short to carry it.
bool AnswerP1(const GtlMessage* m, std::uint16_t* out) {
  // Word 1 sits at body offset 10 and takes two bytes, hence the minimum of 12. With bytes 0x05,
  // 0x00 there, the result is 5. On failure out is left untouched.
  if (m == nullptr || m->body == nullptr || m->body_length < 12) return false;
  *out = Le16(m->body + 10);
  return true;
}

// Checks a device command's answer: it must come on the supervisor channel, with the device class,
// type 2 and the function code that was sent. A result of 0 means the DSP accepted the command.
std::int32_t CheckSup(GtlMessage* m, std::uint16_t fcode) {
  return VCORE_CheckResponse(m, GTL_SUPERVISOR_CHANNEL, VCORE_CLASS_DEVICE, 2, fcode);
}

// Peeks without removing; callers take nullptr to mean an empty list. The semaphore covers only
// the look-up, so the returned request is used after it has been given back.
VapiRequest* Front(VapiChannel* ch) {
  UT_SemWait(ch->pstListSem, UT_WAIT_FOREVER);
  auto* r = static_cast<VapiRequest*>(UT_GetFront(ch->pstReqList));
  UT_SemPost(ch->pstListSem);
  return r;
}

// A request's state written from another channel's handler goes under the
// list semaphore, where the engine reads it.
void SetState(VapiChannel* ch, VapiRequest* r, std::uint16_t state) {
  UT_SemWait(ch->pstListSem, UT_WAIT_FOREVER);
  r->usState = state;
  UT_SemPost(ch->pstListSem);
}

// Accepts nullptr, so the result of DMGR_GetChnl can be passed straight in. An ordinary
// connection's channel is told apart by its kind.
bool IsParticipant(const VapiChannel* ch) {
  return ch != nullptr && (ch->uiPartKind == VAPI_PART_TDM || ch->uiPartKind == VAPI_PART_IP);
}

// 0xFFFF stands for no conference. That happens when the conference was released while the
// participant lived on as a connection.
std::uint16_t ConfIndexOf(const VapiChannel* part) {
  return part->pstConf != nullptr ? part->pstConf->usConfIndex : std::uint16_t{0xFFFF};
}

// A copy of r that carries its work to a participant's channel: same
// handler and parameter block (not its own), no completion duty, the
// supervisor channel in its work slot.
VapiRequest* MakeCopy(const VapiRequest* r, VapiChannel* sup) {
  // calloc leaves the remaining fields zero. The parameter block is shared by pointer, which is
  // also how CopyStep later recognises the request this copy belongs to.
  auto* c = static_cast<VapiRequest*>(std::calloc(1, sizeof(VapiRequest)));
  if (c == nullptr) return nullptr;
  c->uiId = r->uiId;
  c->pvParams = r->pvParams;
  c->pfnReqHdlr = r->pfnReqHdlr;
  c->ucCmdLevel = r->ucCmdLevel;
  c->uiReqId = r->uiReqId;
  // A non-null pvWork is what makes the destroy handlers branch to CopyStep, so the original
  // request must keep this slot null.
  c->pvWork = sup;
  c->ucIsCopy = 1;
  c->usState = 1;  // not 0: the engine neither blocks on nor counts a copy
  return c;
}

// ---------------------------------------------------------------------------
// Conference creation.

std::int32_t ConfCreateDone(VapiChannel* ch, VapiRequest* r, std::int32_t st) {
  // The trace reads the request before Finish, which ends it; r is not to be used after this call.
  VCORE_HTRACE(2, "VCORE_CreateConference: Completing Req (State = %d) Status = %d\n", r->usState,
               static_cast<int>(st));
  return Finish(ch, r, st);
}

// ---------------------------------------------------------------------------
// Participant creation.

std::int32_t PartCreateDone(VapiChannel* ch, VapiRequest* r, std::int32_t st) {
  VCORE_HTRACE(2, "VCORE_CreateParticipant: Completing Req (State = %d) Status = %d Conn %u\n", r->usState,
               static_cast<int>(st), r->uiId);
  return Finish(ch, r, st);
}

// Looks a conference up by id and treats one that belongs to another device as absent. Callers use
// it again after waiting for the DSP, since a pointer kept from an earlier step may be stale.
VapiConference* ConfOn(std::uint32_t conf_id, const VapiDevice* dev) {
  VapiConference* conf = DMGR_GetConf(conf_id);
  return conf != nullptr && conf->pstDev == dev ? conf : nullptr;
}

// Sends the voice coder options from the channel's own VoIP parameters. A failure completes the
// request here, so callers just return the result; 0 means the answer is awaited in step 4 of the
// participant creation.
std::int32_t SendVceopt(VapiChannel* part, VapiRequest* r) {
  VapiVoipParams* vp = vcore_hdl::Voip(part);
  if (vp == nullptr) return PartCreateDone(part, r, VAPI_ERR_INVALID_PARAM);
  if (const std::int32_t st = VCORE_VoipVceopt(part, &vp->stVceopt, nullptr); st != 0)
    return PartCreateDone(part, r, st);
  return 0;
}

// ---------------------------------------------------------------------------
// Conference destruction and the participant destroy: shared steps.

bool ForOneParticipant(const VapiRequest* r) { return r->pfnReqHdlr == VCORE_DestroyParticipant; }

// The single exit of both destroys, told apart by the request's handler. Only the conference
// destroy releases the conference record, and it does so before Finish because the id is read from
// the request's parameter block.
std::int32_t DestroyDone(VapiChannel* sup, VapiRequest* r, std::int32_t st) {
  auto* p = static_cast<VcoreConfDestroyParams*>(r->pvParams);
  if (ForOneParticipant(r)) {
    VCORE_HTRACE(2, "VCORE_DestroyParticipant: Completing Req Status = %d\n", static_cast<int>(st));
    return Finish(sup, r, st);
  }
  VCORE_HTRACE(2, "VCORE_DestroyConference: Completing Req (State = %d) Status = %d ConfId %u\n", r->usState,
               static_cast<int>(st), p != nullptr ? p->uiConfId : 0u);
  // Whatever the status: the conference goes, and a participant left in it
  // stays a connection without one.
  if (p != nullptr) {
    // The look-up is repeated because the conference may already be gone, in which case there is
    // nothing to release.
    if (VapiConference* conf = ConfOn(p->uiConfId, sup->pstDev)) VCORE_ReleaseConference(conf);
  }
  return Finish(sup, r, st);
}

// Takes part down: at once when its voice path is off, otherwise through a
// copy of r on its channel that switches the voice path off first.
std::int32_t TakeDown(VapiChannel* sup, VapiRequest* r, VcoreConfDestroyParams* p, VapiChannel* part) {
  // Noted first because ParticipantAnswer finds the channel to release by this number, not by a
  // kept pointer.
  p->usPartChannel = part->usDspChannel;
  UT_SemWait(part->pstListSem, UT_WAIT_FOREVER);
  const bool destroying = part->uiState == VAPI_CHNL_DESTROYING;
  UT_SemPost(part->pstListSem);
  // A participant already being destroyed as a connection is that
  // destroy's to release: taking it here would free the channel under it.
  if (destroying) {
    UT_ErrorLog(UT_MOD_VCORE, "VCORE_DestroyConference: participant Conn %u is being destroyed\n", part->uiConnId);
    return DestroyDone(sup, r, VAPI_ERR_CONN_BEING_DESTROYED);
  }
  const VapiVoipParams* vp = vcore_hdl::Voip(part);
  // A channel without VoIP parameters is handled like one whose voice path is off, and goes
  // straight to the participant destroy command.
  if (vp != nullptr && vp->stVopena.uVoiceOperation != 0) {
    VapiRequest* c = MakeCopy(r, sup);
    if (c == nullptr) return DestroyDone(sup, r, VAPI_ERR_NOMEM);
    // Set before the copy runs. With a copy, r goes from 1 to 2 when the voice path is being
    // switched off and to 3 once that is answered, so the DSP's participant answer arrives as step
    // 4. In a conference destroy this also resets the 4 left by the previous participant.
    r->usState = 1;  // the copy advances it
    const std::int32_t st = VCORE_ProcessRequest(part, c);
    // A pending result counts as success: the copy will run later and carry r on from there.
    if (st != 0 && st != VAPI_ERR_PENDING) {
      // Frees the copy alone. Its parameter block belongs to r, which still needs it in
      // DestroyDone.
      std::free(c);
      return DestroyDone(sup, r, st);
    }
    return 0;
  }
  if (const std::int32_t st = VCORE_DestroyParticipantCmd(sup, part->usDspChannel, ConfIndexOf(part)); st != 0)
    return DestroyDone(sup, r, st);
  // No copy is involved, so steps 2 and 3 are skipped and the next answer is handled as step 4,
  // the same step the longer way ends in.
  r->usState = 3;
  return 0;
}

// The next participant of the conference from p->usNextSlot on, or the
// conference itself once none is left.
std::int32_t NextOfConference(VapiChannel* sup, VapiRequest* r, VcoreConfDestroyParams* p, VapiConference* conf) {
  // Starts one participant and returns; the answer to its destroy brings control back here. With
  // participants in slots 0 and 3, usNextSlot becomes 1, then 4, and the third call finds none and
  // goes on to the conference.
  for (std::uint16_t s = p->usNextSlot; s < VAPI_MAX_PARTICIPANTS; ++s) {
    VapiChannel* part = conf->apstParticipants[s];
    if (part == nullptr) continue;
    // Advanced before TakeDown, so a participant the DSP refuses to destroy is passed over next
    // time instead of being tried without end.
    p->usNextSlot = static_cast<std::uint16_t>(s + 1);
    return TakeDown(sup, r, p, part);
  }
  p->usNextSlot = VAPI_MAX_PARTICIPANTS;
  // After a participant failure the conference command is not sent and the request ends with the
  // first failure kept. DestroyDone still releases the local conference record.
  if (p->iKept != 0) return DestroyDone(sup, r, p->iKept);
  if (const std::int32_t st = VCORE_DestroyConferenceCmd(sup, conf->usConfIndex); st != 0)
    return DestroyDone(sup, r, st);
  // Makes the conference's answer arrive as step 5. This matters when the conference was empty,
  // since the state is then still 1.
  r->usState = 4;
  return 0;
}

// The copy on the participant's channel ends: off the list (the
// participant channel's next request launched when launch is set).
void EndCopy(VapiChannel* part, VapiRequest* c, std::uint32_t launch) {
  // The copy's own status is always 0; the real outcome is reported through the waiting request.
  c->iStatus = 0;
  VCORE_DoReqCompletion(part, c, launch);
}

// Steps 2 and 3 of a destroy, run by the copy on the participant's channel.
std::int32_t CopyStep(VapiChannel* part, VapiRequest* c, GtlMessage* msg) {
  // Finds the waiting request again at the front of the supervisor's list instead of keeping a
  // pointer to it, because it may have ended while the copy waited.
  auto* sup = static_cast<VapiChannel*>(c->pvWork);
  VapiRequest* r = sup->pstListSem != nullptr ? Front(sup) : nullptr;
  // The front request is the right one only if it shares the copy's parameter block and handler
  // and is not itself a copy. Otherwise just the copy is ended, and no other request's state is
  // touched.
  if (r == nullptr || r->pvParams != c->pvParams || r->pvWork != nullptr || r->pfnReqHdlr != c->pfnReqHdlr) {
    UT_ErrorLog(UT_MOD_VCORE, "VCORE_DestroyConference: waiting request of Conn %u not found\n", part->uiConnId);
    EndCopy(part, c, 1);
    return VAPI_ERR_UNDEFINED;
  }
  // Ends the copy and launches the participant's next request, then completes the waiting request.
  // The copy goes first because it points into the parameter block that belongs to r.
  auto fail = [&](std::int32_t st) {
    EndCopy(part, c, 1);
    return DestroyDone(sup, r, st);
  };
  // A copy starts with usState 1, so its first run is step 2. That run is a launch, not an answer,
  // and a message here is refused.
  if (c->usState == 2) {
    if (msg != nullptr) return fail(VAPI_ERR_INVALID_PARAM);
    SetState(sup, r, 2);
    VapiVoipParams* vp = vcore_hdl::Voip(part);
    if (vp == nullptr) return fail(VAPI_ERR_INVALID_PARAM);
    // Zero is the value that switches the voice path off; VCORE_VoipVopena sends the channel's own
    // block with that change made.
    vp->stVopena.uVoiceOperation = 0;
    if (const std::int32_t st = VCORE_VoipVopena(part, &vp->stVopena, nullptr); st != 0) return fail(st);
    return 0;
  }
  if (c->usState == 3 && msg != nullptr) {
    const std::int32_t st = VCORE_CheckResponse(msg, part->usDspChannel, VCORE_CLASS_CHANNEL, 2, FC_VOPENA);
    // Written before the participant destroy command goes out, so that an answer arriving at once
    // is already seen as step 4.
    SetState(sup, r, 3);
    if (st != 0) return fail(st);
    // The participant's other requests wait: they end with its channel, or
    // are launched again if the DSP keeps it.
    EndCopy(part, c, 0);
    if (const std::int32_t sst = VCORE_DestroyParticipantCmd(sup, part->usDspChannel, ConfIndexOf(part)); sst != 0) {
      // EndCopy was told not to launch anything, so with the command unsent the participant stays
      // and its waiting requests have to be started here.
      if (Front(part) != nullptr) VCORE_ProcessRequest(part, nullptr);
      return DestroyDone(sup, r, sst);
    }
    return 0;
  }
  return fail(VAPI_ERR_INVALID_PARAM);
}

// The participant destroy answer (class 6, 0x9313): a participant the DSP
// has let go is released; one it kept stays, and its waiting requests run.
std::int32_t ParticipantAnswer(VapiChannel* sup, GtlMessage* msg, VcoreConfDestroyParams* p, std::int32_t* st) {
  *st = CheckSup(msg, FC_DESTROY_PARTICIPANT);
  VapiChannel* part = DMGR_GetChnl(sup->pstDev->uiDevId, p->usPartChannel);
  // The channel may have disappeared or been reused for something else while the answer was on its
  // way; then there is nothing to release.
  if (!IsParticipant(part)) return 0;
  std::uint16_t named = 0;
  // The channel released is the one this request asked for, whatever the
  // answer names.
  if (*st == 0 && AnswerP1(msg, &named) && named != p->usPartChannel)
    UT_ErrorLog(UT_MOD_VCORE, "VCORE_DestroyParticipant: answer names Chnl %u, not %u\n", named, p->usPartChannel);
  if (*st == 0) {
    VCORE_FreeChannel(part);
  } else if (Front(part) != nullptr) {
    // Requests held back while the destroy was under way resume now that the channel stays.
    VCORE_ProcessRequest(part, nullptr);
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Builders.

std::int32_t VCORE_CreateConferenceCmd(const VcoreCmdChannel& ch, const VapiConfCreateParams* params) {
  if (params == nullptr) return VAPI_ERR_INVALID_PARAM;
  // Only the lowest bit of each flag counts: uiFlag1 goes to bit 0 and uiFlag2 to bit 1. Both set
  // to 1 give 3; a uiFlag2 of 2 gives 0.
  const auto w0 = static_cast<std::uint16_t>((params->uiFlag1 & 1) | (params->uiFlag2 & 1) << 1);
  return EmitDevice(ch, FC_CREATE_CONFERENCE, {w0});
}

std::int32_t VCORE_DestroyConferenceCmd(const VcoreCmdChannel& ch, std::uint16_t conf_index) {
  // The send status: a command that never went out fails at once instead
  // of waiting for the response time-out.
  return EmitDevice(ch, FC_DESTROY_CONFERENCE, {conf_index});
}

std::int32_t VCORE_CreateParticipantCmd(const VcoreCmdChannel& ch, std::uint32_t kind, std::uint16_t creation_param,
                                        std::uint16_t conf_index) {
  // Other kinds are refused before anything is sent, because the kind goes out unchanged as word
  // 0.
  if (kind != VAPI_PART_TDM && kind != VAPI_PART_IP) return VAPI_ERR_INVALID_PARAM;
  return EmitDevice(ch, FC_CREATE_PARTICIPANT, {static_cast<std::uint16_t>(kind), creation_param, conf_index});
}

std::int32_t VCORE_MuteParticipant(const VcoreCmdChannel& ch, const VcoreMuteParams* params) {
  if (params == nullptr) return VAPI_ERR_INVALID_PARAM;
  return EmitDevice(ch, FC_MUTE_PARTICIPANT,
                    {params->usPartChannel, params->usConfIndex, static_cast<std::uint16_t>(params->uiMute)});
}

std::int32_t VCORE_HoldParticipant(const VcoreCmdChannel& ch, const VcoreHoldParams* params) {
  if (params == nullptr) return VAPI_ERR_INVALID_PARAM;
  return EmitDevice(ch, FC_HOLD_PARTICIPANT,
                    {params->usPartChannel, params->usConfIndex, static_cast<std::uint16_t>(params->uiHoldState),
                     params->usSrcChannel});
}

std::int32_t VCORE_ConferenceParamsCmd(const VcoreCmdChannel& ch, std::uint16_t conf_index,
                                       const VapiConfParams* params) {
  if (params == nullptr) return VAPI_ERR_INVALID_PARAM;
  const auto* v = params->ausValue;
  // Twelve words, 24 bytes after the header: the conference index, the send flag and the ten
  // values in array order.
  return EmitDevice(ch, FC_CONFERENCE_PARAMS,
                    {conf_index, static_cast<std::uint16_t>(params->uiSend), v[0], v[1], v[2], v[3], v[4], v[5], v[6],
                     v[7], v[8], v[9]});
}

std::int32_t VCORE_ParticipantOptionsCmd(const VcoreCmdChannel& ch, const VapiParticipantOptions* o) {
  // The limits on the first four fields also keep them from overlapping in word 0. A usE of 16
  // passes, 12 is refused.
  if (o == nullptr || o->uiFlagA > 1 || o->uiFlagB > 1 || o->ucModeC > 2 || o->ucModeD > 2 || o->usE % 8 != 0 ||
      o->usF % 8 != 0 || o->usG > 120 || o->usI > 120)
    return VAPI_ERR_INVALID_PARAM;
  // Built by hand instead of through EmitDevice because this is a channel-class command and must
  // go out on the participant's own channel.
  VcoreCmd cmd;
  cmd.ucClass = VCORE_CLASS_CHANNEL;
  cmd.ucType = 0;
  cmd.usFcode = FC_PARTICIPANT_OPTIONS;
  cmd.ucLength = FIFO_HEADER_SIZE + 14;
  // Bit 0 holds A, bit 1 B, bits 2 and 3 C, bits 4 and 5 D. With A 1, B 0, C 2 and D 1 the word is
  // 1 + 8 + 16 = 25.
  cmd.Word(0, static_cast<std::uint16_t>(o->uiFlagA | o->uiFlagB << 1 | o->ucModeC << 2 | o->ucModeD << 4));
  const std::uint16_t rest[] = {o->usE, o->usF, o->usG, o->usH, o->usI, o->usJ};
  for (std::size_t i = 0; i < 6; ++i) cmd.Word(1 + i, rest[i]);
  return VCORE_EmitCmd(ch, cmd, nullptr, VcoreBuf::kStack);
}

std::int32_t VCORE_CreateConferenceCmd(VapiChannel* ch, const VapiConfCreateParams* params) {
  return ch == nullptr ? VAPI_ERR_INVALID_PARAM : VCORE_CreateConferenceCmd(VCORE_CmdChannelOf(ch), params);
}
std::int32_t VCORE_DestroyConferenceCmd(VapiChannel* ch, std::uint16_t conf_index) {
  return ch == nullptr ? VAPI_ERR_INVALID_PARAM : VCORE_DestroyConferenceCmd(VCORE_CmdChannelOf(ch), conf_index);
}
std::int32_t VCORE_CreateParticipantCmd(VapiChannel* ch, std::uint32_t kind, std::uint16_t creation_param,
                                        std::uint16_t conf_index) {
  return ch == nullptr ? VAPI_ERR_INVALID_PARAM
                       : VCORE_CreateParticipantCmd(VCORE_CmdChannelOf(ch), kind, creation_param, conf_index);
}
std::int32_t VCORE_MuteParticipant(VapiChannel* ch, const VcoreMuteParams* params) {
  // NoChannel does not return, so the line below may use ch freely.
  if (ch == nullptr) NoChannel("VCORE_MuteParticipant");
  return VCORE_MuteParticipant(VCORE_CmdChannelOf(ch), params);
}
std::int32_t VCORE_HoldParticipant(VapiChannel* ch, const VcoreHoldParams* params) {
  if (ch == nullptr) NoChannel("VCORE_HoldParticipant");
  return VCORE_HoldParticipant(VCORE_CmdChannelOf(ch), params);
}
std::int32_t VCORE_ConferenceParamsCmd(VapiChannel* ch, std::uint16_t conf_index, const VapiConfParams* params) {
  return ch == nullptr ? VAPI_ERR_INVALID_PARAM : VCORE_ConferenceParamsCmd(VCORE_CmdChannelOf(ch), conf_index, params);
}
std::int32_t VCORE_ParticipantOptionsCmd(VapiChannel* ch, const VapiParticipantOptions* options) {
  return ch == nullptr ? VAPI_ERR_INVALID_PARAM : VCORE_ParticipantOptionsCmd(VCORE_CmdChannelOf(ch), options);
}

// ---------------------------------------------------------------------------
// Registry.

VapiConference* VCORE_AddConference(VapiDevice* dev, std::uint16_t conf_index, const VapiConference* tmpl) {
  if (dev == nullptr || tmpl == nullptr) return nullptr;
  // Made before the conference is filed, so that nobody sees it without.
  auto* create = static_cast<VapiConfCreateParams*>(std::calloc(1, sizeof(VapiConfCreateParams)));
  auto* cp = static_cast<VapiConfParams*>(std::calloc(1, sizeof(VapiConfParams)));
  // DMGR_AddConf is tried only when both blocks exist. If any of the three cannot be had, both
  // blocks are freed, which is harmless for a null one, and nothing stays filed.
  VapiConference* conf = create != nullptr && cp != nullptr ? DMGR_AddConf(dev, conf_index, tmpl->uiConfId) : nullptr;
  if (conf == nullptr) {
    std::free(create);
    std::free(cp);
    return nullptr;
  }
  // Without creation parameters in the template the block stays zeroed, as calloc left it. The
  // same holds for the conference parameters when the template and the defaults both lack them,
  // and then no parameters command follows.
  if (tmpl->pstCreateParams != nullptr) *create = *tmpl->pstCreateParams;
  if (tmpl->pstConfParams != nullptr) *cp = *tmpl->pstConfParams;
  else if (const VapiConfDefaults* d = DMGR_GetConfDefaults()) *cp = d->stConfParams;
  conf->uiParamsGiven = tmpl->uiParamsGiven;
  conf->pstCreateParams = create;
  conf->pstConfParams = cp;
  // Parameters the caller gave are sent whatever their own flag says; otherwise the flag copied
  // from the template or the defaults decides in VCORE_CreateConference.
  if (conf->uiParamsGiven != 0) cp->uiSend = 1;
  return conf;
}

void VCORE_ReleaseConference(VapiConference* conf) {
  if (conf == nullptr) return;
  // Clears both directions of the link. A channel left pointing here would make ConfIndexOf read a
  // freed conference.
  for (VapiChannel*& slot : conf->apstParticipants) {
    if (slot == nullptr) continue;
    slot->pstConf = nullptr;
    slot = nullptr;
  }
  std::free(conf->pstCreateParams);
  std::free(conf->pstConfParams);
  conf->pstCreateParams = nullptr;
  conf->pstConfParams = nullptr;
  // Comes last because the device and index are read from the record that this call removes.
  DMGR_RemoveConf(conf->pstDev, conf->usConfIndex);
}

void VCORE_ReleaseConferences(VapiDevice* dev) {
  if (dev == nullptr) return;
  // Empty table entries are passed on as nullptr, which VCORE_ReleaseConference ignores.
  for (std::uint16_t i = 0; i < VAPI_MAX_CONFERENCES; ++i)
    VCORE_ReleaseConference(std::atomic_ref(dev->apstConf[i]).load());
}

// ---------------------------------------------------------------------------
// Handlers.

std::int32_t VCORE_CreateConference(VapiChannel* ch, GtlMessage* msg) {
  if (ch == nullptr) {
    UT_ErrorLog(UT_MOD_VCORE, "Exiting..Invalid Chnl Pointer passed\n");
    return VAPI_ERR_INVALID_PARAM;
  }
  VapiRequest* r = nullptr;
  if (const std::int32_t st = VCORE_BeginStep(ch, "VCORE_CreateConference", &r); st != 0) return st;
  auto* t = static_cast<VapiConference*>(r->pvParams);
  // Only the first step may run without a message; the later ones have an answer to read.
  if (t == nullptr || (msg == nullptr && r->usState != 1)) return ConfCreateDone(ch, r, VAPI_ERR_INVALID_PARAM);
  switch (r->usState) {
    case 1:
      if (const std::int32_t st = VCORE_CreateConferenceCmd(ch, t->pstCreateParams); st != 0)
        return ConfCreateDone(ch, r, st);
      return 0;
    case 2: {
      if (const std::int32_t st = CheckSup(msg, FC_CREATE_CONFERENCE); st != 0) return ConfCreateDone(ch, r, st);
      std::uint16_t index = 0;
      if (!AnswerP1(msg, &index)) return ConfCreateDone(ch, r, VAPI_ERR_UNEXPECTED_MSP_RESPONSE);
      VapiConference* conf = VCORE_AddConference(ch->pstDev, index, t);
      if (conf == nullptr) return ConfCreateDone(ch, r, VAPI_ERR_NOMEM);
      VCORE_HTRACE(1, "Created MSP Conference %d on Dev %d ConfId %d\n", index, static_cast<int>(ch->pstDev->uiDevId),
                   static_cast<int>(conf->uiConfId));
      // A parameters command that fails leaves the conference created.
      if (conf->pstConfParams->uiSend == 0) return ConfCreateDone(ch, r, 0);
      // Uses the filed copy of the parameters, where uiSend has been settled, and not the
      // template's.
      if (const std::int32_t st = VCORE_ConferenceParamsCmd(ch, index, conf->pstConfParams); st != 0)
        return ConfCreateDone(ch, r, st);
      return 0;
    }
    case 3: return ConfCreateDone(ch, r, CheckSup(msg, FC_CONFERENCE_PARAMS));
    default: return ConfCreateDone(ch, r, VAPI_ERR_UNDEFINED);
  }
}

// Steps 1 and 2 run on the supervisor channel and steps 3 to 5 on the participant's, so ch means a
// different channel after the move. The order there is options if needed, voice coder options,
// then opening the voice path.
std::int32_t VCORE_CreateParticipant(VapiChannel* ch, GtlMessage* msg) {
  if (ch == nullptr) {
    UT_ErrorLog(UT_MOD_VCORE, "Exiting..Invalid Chnl Pointer passed\n");
    return VAPI_ERR_INVALID_PARAM;
  }
  VapiRequest* r = nullptr;
  if (const std::int32_t st = VCORE_BeginStep(ch, "VCORE_CreateParticipant", &r); st != 0) return st;
  auto* p = static_cast<VcorePartCreateParams*>(r->pvParams);
  if (p == nullptr || (msg == nullptr && r->usState != 1)) return PartCreateDone(ch, r, VAPI_ERR_INVALID_PARAM);
  VapiDevice* dev = ch->pstDev;
  switch (r->usState) {
    case 1: {
      VapiConference* conf = ConfOn(p->uiConfId, dev);
      if (conf == nullptr) return PartCreateDone(ch, r, VAPI_ERR_INVALID_CONFID);
      if (const std::int32_t st =
              VCORE_CreateParticipantCmd(ch, p->stTmpl.uiPartKind, p->stTmpl.usCreationParam, conf->usConfIndex);
          st != 0)
        return PartCreateDone(ch, r, st);
      return 0;
    }
    case 2: {
      if (const std::int32_t st = CheckSup(msg, FC_CREATE_PARTICIPANT); st != 0) return PartCreateDone(ch, r, st);
      std::uint16_t number = 0;
      // The number serves as DSP channel and as index into apstParticipants, so it has to be below
      // the array's size before it is used.
      if (!AnswerP1(msg, &number) || number >= VAPI_MAX_PARTICIPANTS) {
        UT_ErrorLog(UT_MOD_VCORE, "VCORE_CreateParticipant: unusable participant channel in the answer\n");
        return PartCreateDone(ch, r, VAPI_ERR_UNEXPECTED_MSP_RESPONSE);
      }
      // Destroyed while the DSP made the participant.
      VapiConference* conf = ConfOn(p->uiConfId, dev);
      if (conf == nullptr) return PartCreateDone(ch, r, VAPI_ERR_INVALID_CONFID);
      const std::uint32_t kind = p->stTmpl.uiPartKind;
      auto* voip = static_cast<VapiVoipParams*>(std::malloc(sizeof(VapiVoipParams)));
      if (voip == nullptr) return PartCreateDone(ch, r, VAPI_ERR_NOMEM);
      *voip = p->stVoip;
      p->stTmpl.pstDev = dev;
      p->stTmpl.pvConnParams = voip;
      VapiChannel* part = VCORE_InitChannel(dev, number, &p->stTmpl);
      // The template must not keep this pointer: the parameter block is freed as one piece, and on
      // success the channel owns the memory.
      p->stTmpl.pvConnParams = nullptr;  // the channel's, or still ours on failure
      if (part == nullptr) {
        std::free(voip);
        return PartCreateDone(ch, r, VAPI_ERR_NOMEM);
      }
      part->uiPartKind = kind;
      part->pstConf = conf;
      // From here on a conference destroy finds the participant by walking the slots.
      conf->apstParticipants[number] = part;
      VCORE_HTRACE(1, "Created MSP Participant %d on Dev %d Participant Id %d\n", number,
                   static_cast<int>(dev->uiDevId), static_cast<int>(part->uiConnId));
      // The request moves to the participant's channel, each list under its
      // own semaphore, and the supervisor serves its next request at once.
      UT_SemWait(ch->pstListSem, UT_WAIT_FOREVER);
      // Removed from one list before being added to the other, with one semaphore given back
      // before the next is taken, so the two are never held together. From here on failures
      // complete the request on part, not on ch.
      UT_RemoveNode(ch->pstReqList, r);
      UT_SemPost(ch->pstListSem);
      UT_SemWait(part->pstListSem, UT_WAIT_FOREVER);
      UT_AddToTail(part->pstReqList, r);
      UT_SemPost(part->pstListSem);
      if (Front(ch) != nullptr) VCORE_ProcessRequest(ch, nullptr);
      const VapiConfDefaults* d = DMGR_GetConfDefaults();
      const VapiParticipantOptions opts = d != nullptr ? d->stPartOptions : VapiParticipantOptions{};
      // Flags A and B alone decide whether the options command is sent; the other fields by
      // themselves do not cause it.
      if (opts.uiFlagA != 0 || opts.uiFlagB != 0) {
        if (const std::int32_t st = VCORE_ParticipantOptionsCmd(part, &opts); st != 0)
          return PartCreateDone(part, r, st);
        return 0;
      }
      // Skips step 3, which expects an options answer, so that the voice coder answer arrives as
      // step 4. When the options are sent, the state stays at 2 and step 3 follows by itself.
      r->usState = 3;
      return SendVceopt(part, r);
    }
    case 3:
      if (const std::int32_t st = vcore_hdl::Check(msg, ch, VCORE_CLASS_CHANNEL, FC_PARTICIPANT_OPTIONS); st != 0)
        return PartCreateDone(ch, r, st);
      return SendVceopt(ch, r);
    case 4: {
      if (const std::int32_t st = vcore_hdl::Check(msg, ch, VCORE_CLASS_CHANNEL, FC_VCEOPT); st != 0)
        return PartCreateDone(ch, r, st);
      VapiVoipParams* vp = vcore_hdl::Voip(ch);
      if (vp == nullptr) return PartCreateDone(ch, r, VAPI_ERR_INVALID_PARAM);
      // The voice path is opened with the parameters stored in the channel, after the coder
      // options have been accepted.
      if (const std::int32_t st = VCORE_VoipVopena(ch, &vp->stVopena, nullptr); st != 0)
        return PartCreateDone(ch, r, st);
      return 0;
    }
    case 5: return PartCreateDone(ch, r, vcore_hdl::Check(msg, ch, VCORE_CLASS_CHANNEL, FC_VOPENA));
    default: return PartCreateDone(ch, r, VAPI_ERR_UNDEFINED);
  }
}

std::int32_t VCORE_DestroyConference(VapiChannel* ch, GtlMessage* msg) {
  VapiRequest* r = nullptr;
  if (const std::int32_t st = VCORE_BeginStep(ch, "VCORE_DestroyConference", &r); st != 0) return st;
  auto* p = static_cast<VcoreConfDestroyParams*>(r->pvParams);
  if (p == nullptr) return Finish(ch, r, VAPI_ERR_INVALID_PARAM);
  // Must come before the message check: a copy's first run has no message and a state of 2, which
  // that check would refuse.
  if (r->pvWork != nullptr) return CopyStep(ch, r, msg);
  if (msg == nullptr && r->usState != 1) return DestroyDone(ch, r, VAPI_ERR_INVALID_PARAM);
  VapiConference* conf = ConfOn(p->uiConfId, ch->pstDev);
  if (conf == nullptr) {
    UT_ErrorLog(UT_MOD_VCORE, "VCORE_DestroyConference: Invalid conference id confId:%d\n",
                static_cast<int>(p->uiConfId));
    // Finish directly, since there is no conference for DestroyDone to release.
    return Finish(ch, r, VAPI_ERR_INVALID_PARAM);
  }
  switch (r->usState) {
    case 1:
      // The walk's progress lives in the parameter block, because the handler returns between
      // participants.
      p->usNextSlot = 0;
      p->iKept = 0;
      return NextOfConference(ch, r, p, conf);
    case 2:
    case 3:
      // A frame while a copy works on a participant's channel: not ours.
      r->usState = static_cast<std::uint16_t>(r->usState - 1);
      return 0;
    case 4: {
      std::int32_t st = 0;
      ParticipantAnswer(ch, msg, p, &st);
      // Only the first failure is kept; a later one does not replace it, and the remaining
      // participants are still taken down.
      if (st != 0 && p->iKept == 0) p->iKept = st;
      return NextOfConference(ch, r, p, conf);
    }
    case 5: return DestroyDone(ch, r, CheckSup(msg, FC_DESTROY_CONFERENCE));
    default: return DestroyDone(ch, r, VAPI_ERR_UNDEFINED);
  }
}

// The same steps as the conference destroy for one participant, named by usPartChannel. It ends at
// step 4, and DestroyDone leaves the conference in place.
std::int32_t VCORE_DestroyParticipant(VapiChannel* ch, GtlMessage* msg) {
  VapiRequest* r = nullptr;
  if (const std::int32_t st = VCORE_BeginStep(ch, "VCORE_DestroyParticipant", &r); st != 0) return st;
  auto* p = static_cast<VcoreConfDestroyParams*>(r->pvParams);
  if (p == nullptr) return Finish(ch, r, VAPI_ERR_INVALID_PARAM);
  if (r->pvWork != nullptr) return CopyStep(ch, r, msg);
  if (msg == nullptr && r->usState != 1) return DestroyDone(ch, r, VAPI_ERR_INVALID_PARAM);
  switch (r->usState) {
    case 1: {
      VapiChannel* part = DMGR_GetChnl(ch->pstDev->uiDevId, p->usPartChannel);
      if (!IsParticipant(part)) return DestroyDone(ch, r, VAPI_ERR_INVALID_PARAM);
      VCORE_HTRACE(2, "VCORE_DestroyParticipant: ConnState = %d\n", static_cast<int>(part->uiState));
      return TakeDown(ch, r, p, part);
    }
    case 2:
    // Puts back the state the copy relies on, so a stray frame does not push the request on to
    // step 4.
    case 3: r->usState = static_cast<std::uint16_t>(r->usState - 1); return 0;
    case 4: {
      std::int32_t st = 0;
      ParticipantAnswer(ch, msg, p, &st);
      return DestroyDone(ch, r, st);
    }
    default: return DestroyDone(ch, r, VAPI_ERR_UNDEFINED);
  }
}

namespace {

// Hold and mute: one command on the supervisor channel. The conference's
// index is read here, where no conference destroy runs at the same time.
template <class Block>
std::int32_t OneCommand(VapiChannel* ch, GtlMessage* msg, const char* name, std::uint16_t fcode,
                        std::int32_t (*send)(VapiChannel*, const Block*)) {
  if (ch == nullptr) {
    UT_ErrorLog(UT_MOD_VCORE, "Exiting..Invalid Chnl Pointer passed\n");
    return VAPI_ERR_INVALID_PARAM;
  }
  VapiRequest* r = nullptr;
  if (const std::int32_t st = VCORE_BeginStep(ch, name, &r); st != 0) return st;
  auto* b = static_cast<Block*>(r->pvParams);
  if (b == nullptr || (msg == nullptr && r->usState != 1)) return Finish(ch, r, VAPI_ERR_INVALID_PARAM);
  if (r->usState == 1) {
    VapiChannel* part = DMGR_GetChnl(ch->pstDev->uiDevId, b->usPartChannel);
    // A channel that is not a participant gets 0xFFFF as its index and the command still goes out;
    // the DSP's answer then decides the status.
    b->usConfIndex = IsParticipant(part) ? ConfIndexOf(part) : std::uint16_t{0xFFFF};
    if (const std::int32_t st = send(ch, b); st != 0) return Finish(ch, r, st);
    return 0;
  }
  // The answer is checked against fcode, so fcode must be the code that send puts in its command.
  if (r->usState == 2) return Finish(ch, r, CheckSup(msg, fcode));
  return Finish(ch, r, VAPI_ERR_UNDEFINED);
}

}  // namespace

std::int32_t VCORE_PutParticipantOnHold(VapiChannel* ch, GtlMessage* msg) {
  // The block type given here picks the channel-record overload of the builder, since send takes a
  // VapiChannel pointer.
  return OneCommand<VcoreHoldParams>(ch, msg, "VCORE_PutParticipantOnHold", FC_HOLD_PARTICIPANT,
                                     VCORE_HoldParticipant);
}

std::int32_t VCORE_MutePartId(VapiChannel* ch, GtlMessage* msg) {
  return OneCommand<VcoreMuteParams>(ch, msg, "VCORE_MutePartId", FC_MUTE_PARTICIPANT, VCORE_MuteParticipant);
}
