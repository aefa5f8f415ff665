/*
 * Checks a request from the caller, packs it into a heap block and hands it to the device's
 * supervisor channel, where a VCORE handler does the work. The create, destroy, hold and mute
 * calls share one path: library check, argument and id checks, device state, zeroed parameter
 * block, request, submit. Both participant creations meet in one function that starts from the
 * VoIP defaults, while participant destroy, enable and disable forward to the connection calls.
 * Blocks must be filled before the submit, because a queued request may run or be freed from then
 * on.
 */
#include "vapi/vapi_conf.h"

#include <atomic>
#include <cstdlib>

#include "vapi/dmgr.h"
#include "vapi/vapi_conn.h"
#include "vapi/vapi_init.h"
#include "vapi/vapi_request.h"
#include "vapi/vcore_conf.h"
#include "vapi/vcore_params.h"
#include "vapi/vcore_req.h"

namespace {

// A null device counts as not up, so callers can pass a record's pstDev without testing it first.
// The answer holds only for the moment of the load: the state can change while the request is
// still being built.
bool Up(const VapiDevice* dev) { return dev != nullptr && std::atomic_ref(dev->uiState).load() == VAPI_DEV_UP; }

// Ordinary connections live in the same records and come from the same lookup, so only the kind
// tells them apart. The kind stays set after a conference is gone, so a true answer does not prove
// that pstConf is non-null.
bool IsParticipant(const VapiChannel* ch) {
  return ch->uiPartKind == VAPI_PART_TDM || ch->uiPartKind == VAPI_PART_IP;
}

}  // namespace

// Returns the final status for a blocking call and VAPI_ERR_PENDING for one that was queued. The
// checks run in a fixed order that decides which error wins: null create_params is reported even
// when the device id is bad too.
std::int32_t VAPI_CreateConference(std::uint32_t device_id, std::uint32_t conf_id,
                                   const VapiConfCreateParams* create_params, std::uint32_t params_given,
                                   const VapiConfParams* conf_params, VapiRequestInfo* info) {
  if (!VAPI_CheckInit("VAPI_CreateConference")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  VAPI_TRACE(1, "Entered VAPI_CreateConference\n");
  if (create_params == nullptr) {
    UT_ErrorLog(UT_MOD_API, "Conference parameters not provided\n");
    return VAPI_ERR_INVALID_PARAM;
  }
  VapiDevice* dev = DMGR_GetDevice(device_id);
  if (dev == nullptr) {
    UT_ErrorLog(UT_MOD_API, "Invalid device id\n");
    return VAPI_ERR_INVALID_DEVID;
  }
  if (!Up(dev)) {
    UT_ErrorLog(UT_MOD_API, "VAPI_CreateConference: Device is not up.\n");
    return VAPI_ERR_DEVICE_NOT_UP;
  }
  if (DMGR_GetConf(conf_id) != nullptr) {
    UT_ErrorLog(UT_MOD_API, "Conference already exists.\n");
    return VAPI_ERR_INVALID_CONFID;
  }
  // Zeroed memory matters here, since pointers that are not set below must read as null. When no
  // request comes back the block still belongs to this function; freeing is harmless if the block
  // itself was the failed allocation.
  auto* b = static_cast<VcoreConfCreateParams*>(std::calloc(1, sizeof(VcoreConfCreateParams)));
  VapiRequest* r = b != nullptr ? VAPI_NewRequest(conf_id, VAPI_LEVEL_CONF, b, VCORE_CreateConference, info) : nullptr;
  if (r == nullptr) {
    std::free(b);
    return VAPI_NoMemory();
  }
  b->stTmpl.uiConfId = conf_id;
  b->stTmpl.uiParamsGiven = params_given;
  // The caller's structures are copied into the block and the template points at those copies, so
  // the caller's own may go out of scope while the request is queued. The block points into itself
  // and must not be copied bytewise elsewhere.
  b->stCreate = *create_params;
  b->stTmpl.pstCreateParams = &b->stCreate;
  // With params_given set but no conf_params, pstConfParams stays null while uiParamsGiven is
  // still passed on; that pair is what asks for the defaults to be sent.
  if (params_given != 0 && conf_params != nullptr) {
    b->stParams = *conf_params;
    b->stTmpl.pstConfParams = &b->stParams;
  }
  const std::int32_t st = VAPI_SubmitRequest(&dev->stSupvChnl, r);
  VAPI_TRACE(1, "Exiting VAPI_CreateConference Status %d\n", static_cast<int>(st));
  return st;
}

std::int32_t VAPI_DestroyConference(std::uint32_t conf_id, VapiRequestInfo* info) {
  if (!VAPI_CheckInit("VAPI_DestroyConference")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  VAPI_TRACE(1, "Entered VAPI_DestroyConference\n");
  VapiConference* conf = DMGR_GetConf(conf_id);
  if (conf == nullptr) {
    UT_ErrorLog(UT_MOD_API, "Invalid conference id\n");
    return VAPI_ERR_INVALID_CONNID;
  }
  if (!Up(conf->pstDev)) {
    UT_ErrorLog(UT_MOD_API, "VAPI_DestroyConference: Device is not up\n");
    return VAPI_ERR_CONN_DEVICE_NOT_UP;
  }
  // The block carries the id and no pointer to the conference, so a queued request holds no
  // reference to a record that may be freed before it runs.
  auto* p = static_cast<VcoreConfDestroyParams*>(std::calloc(1, sizeof(VcoreConfDestroyParams)));
  VapiRequest* r = p != nullptr ? VAPI_NewRequest(conf_id, VAPI_LEVEL_CONF, p, VCORE_DestroyConference, info) : nullptr;
  if (r == nullptr) {
    std::free(p);
    return VAPI_NoMemory();
  }
  p->uiConfId = conf_id;
  const std::int32_t st = VAPI_SubmitRequest(&conf->pstDev->stSupvChnl, r);
  VAPI_TRACE(1, "Exiting VAPI_DestroyConference Status %d\n", static_cast<int>(st));
  return st;
}

// Common worker for both sides. An existing conn_id is refused before the conference is looked up.
// kind is not checked here: a value such as 3 travels in the template and its refusal comes back
// from the submit.
std::int32_t APPITF_CreateParticipant(std::uint32_t conf_id, std::uint32_t conn_id, std::uint16_t creation_param,
                                      std::uint8_t au_law, std::uint32_t kind, VapiRequestInfo* info,
                                      VapiEventCallback callback) {
  if (!VAPI_CheckInit("APPITF_CreateParticipant")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  if (DMGR_GetConnection(conn_id) != nullptr) {
    UT_ErrorLog(UT_MOD_API, "Connection %u already exists\n", conn_id);
    return VAPI_ERR_INVALID_CONNID;
  }
  VapiConference* conf = DMGR_GetConf(conf_id);
  if (conf == nullptr) {
    UT_ErrorLog(UT_MOD_API, "Invalid Conference id :%d\n", static_cast<int>(conf_id));
    return VAPI_ERR_INVALID_CONFID;
  }
  VapiDevice* dev = conf->pstDev;
  if (!Up(dev)) {
    UT_ErrorLog(UT_MOD_API, "APPITF_CreateParticipant: Device is not up\n");
    return VAPI_ERR_CONN_DEVICE_NOT_UP;
  }
  if (au_law > 1) {
    UT_ErrorLog(UT_MOD_API, "APPITF_CreateParticipant: Invalid ucAU_Law. \n");
    return VAPI_ERR_INVALID_PARAM;
  }
  // Looked up before anything is allocated, so this exit has nothing to free.
  const auto* defaults = static_cast<const VapiVoipParams*>(DMGR_GetConnDefaults(VAPI_CONN_VOIP));
  if (defaults == nullptr) {
    UT_ErrorLog(UT_MOD_API, "No defaults are avilable\n");
    return VAPI_ERR_UNDEFINED;
  }
  // The request carries the new connection's id, but goes to the supervisor channel below, because
  // the connection has no channel of its own yet.
  auto* p = static_cast<VcorePartCreateParams*>(std::calloc(1, sizeof(VcorePartCreateParams)));
  VapiRequest* r = p != nullptr ? VAPI_NewRequest(conn_id, VAPI_LEVEL_CONN, p, VCORE_CreateParticipant, info) : nullptr;
  if (r == nullptr) {
    std::free(p);
    return VAPI_NoMemory();
  }
  // A private copy, so the TDM changes below do not reach the shared defaults. With au_law 1 a TDM
  // participant gets option byte 1 and voice operation 10; an IP participant keeps both default
  // values.
  p->stVoip = *defaults;
  if (kind == VAPI_PART_TDM) {
    p->stVoip.stVceopt.aucByte[VCEOPT_AU_LAW] = au_law;
    p->stVoip.stVopena.uVoiceOperation = 10;
  }
  p->uiConfId = conf_id;
  // A template inside the block, not a filed connection. Its conference pointer is left null,
  // which is why the conference travels separately as uiConfId.
  VapiChannel& t = p->stTmpl;
  t.uiConnId = conn_id;
  t.pstDev = dev;
  t.pfnEventCallback = callback;
  t.usConnType = VAPI_CONN_VOIP;
  t.usCreationParam = creation_param;
  t.uiPartKind = kind;
  return VAPI_SubmitRequest(&dev->stSupvChnl, r);
}

std::int32_t VAPI_CreateTdmSideParticipant(std::uint32_t conf_id, std::uint32_t conn_id,
                                           std::uint16_t creation_param, std::uint8_t au_law, VapiRequestInfo* info,
                                           VapiEventCallback callback) {
  // Checked here as well as in the worker so that the log names the function the caller used;
  // returning at once keeps it to one line.
  if (!VAPI_CheckInit("VAPI_CreateTdmSideParticipant")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  VAPI_TRACE(1, "Entered VAPI_CreateTdmSideParticipant\n");
  const std::int32_t st =
      APPITF_CreateParticipant(conf_id, conn_id, creation_param, au_law, VAPI_PART_TDM, info, callback);
  VAPI_TRACE(1, "Exiting VAPI_CreateTdmSideParticipant Status %d\n", static_cast<int>(st));
  return st;
}

std::int32_t VAPI_CreateIpSideParticipant(std::uint32_t conf_id, std::uint32_t conn_id, VapiRequestInfo* info,
                                          VapiEventCallback callback) {
  if (!VAPI_CheckInit("VAPI_CreateIpSideParticipant")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  VAPI_TRACE(1, "Entered VAPI_CreateIpSideParticipant\n");
  // The zeros pass the worker's law check, and the law is not written into an IP participant's
  // options.
  const std::int32_t st = APPITF_CreateParticipant(conf_id, conn_id, 0, 0, VAPI_PART_IP, info, callback);
  VAPI_TRACE(1, "Exiting VAPI_CreateIpSideParticipant Status %d\n", static_cast<int>(st));
  return st;
}

std::int32_t VAPI_DestroyParticipant(std::uint32_t conn_id, VapiRequestInfo* info) {
  if (!VAPI_CheckInit("VAPI_DestroyParticipant")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  VAPI_TRACE(1, "Entered VAPI_DestroyParticipant\n");
  // No participant check is made on this path or in the enable and disable calls below; the id
  // goes to the connection call as given.
  const std::int32_t st = VAPI_DestroyConnection(conn_id, info);
  VAPI_TRACE(1, "Exiting VAPI_DestroyParticipant Status %d\n", static_cast<int>(st));
  return st;
}

std::int32_t VAPI_EnableParticipant(std::uint32_t conn_id, VapiRequestInfo* info) {
  if (!VAPI_CheckInit("VAPI_EnableParticipant")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  VAPI_TRACE(1, "Entering VAPI_EnableParticipant\n");
  const std::int32_t st = VAPI_EnableConnection(conn_id, info);
  VAPI_TRACE(1, "Exiting VAPI_EnableParticipant Status %d\n", static_cast<int>(st));
  return st;
}

std::int32_t VAPI_DisableParticipant(std::uint32_t conn_id, VapiRequestInfo* info) {
  if (!VAPI_CheckInit("VAPI_DisableParticipant")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  VAPI_TRACE(1, "Entering VAPI_DisableParticipant\n");
  const std::int32_t st = VAPI_DisableConnection(conn_id, info);
  VAPI_TRACE(1, "Exiting VAPI_DisableParticipant Status %d\n", static_cast<int>(st));
  return st;
}

std::int32_t VAPI_PutParticipantOnHold(std::uint32_t conn_id, std::uint32_t hold_state, std::uint32_t src_conn_id,
                                       VapiRequestInfo* info) {
  if (!VAPI_CheckInit("VAPI_PutParticipantOnHold")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  VAPI_TRACE(1, "Entered VAPI_PutParticipantOnHold\n");
  VapiChannel* part = DMGR_GetConnection(conn_id);
  if (part == nullptr) {
    UT_ErrorLog(UT_MOD_API, "VAPI_PutParticipantOnHold: Invalid connection id\n");
    return VAPI_ERR_INVALID_CONNID;
  }
  if (hold_state > 2) {
    UT_ErrorLog(UT_MOD_API, "VAPI_PutParticipantOnHold:Invalid Hold State\n");
    return VAPI_ERR_INVALID_PARAM;
  }
  // Stays null for states 0 and 1, where src_conn_id is not looked at, so a stale id there does no
  // harm.
  VapiChannel* src = nullptr;
  if (hold_state == 2) {
    src = DMGR_GetConnection(src_conn_id);
    if (src == nullptr) {
      UT_ErrorLog(UT_MOD_API, "Invalid source participant id\n");
      return VAPI_ERR_INVALID_CONNID;
    }
    // Only logs; the test below also catches this case and returns, so naming the participant as
    // its own source gives two log lines.
    if (src == part)
      UT_ErrorLog(UT_MOD_API, "VAPI_PutParticipantOnHold:ParticipantId to be hold is same as Src Part id \n");
    // The pstConf test catches a participant that outlived its conference: its kind is still set,
    // but there is no conference to take a source from.
    if (!IsParticipant(src) || src == part || part->pstConf == nullptr) {
      UT_ErrorLog(UT_MOD_API, "VAPI_PutParticipantOnHold:Invalid source participant id\n");
      return VAPI_ERR_INVALID_CONNID;
    }
  }
  if (!IsParticipant(part)) {
    UT_ErrorLog(UT_MOD_API, "Invalid participant id: Not a Participant\n");
    return VAPI_ERR_INVALID_CONNID;
  }
  if (!Up(part->pstDev)) {
    UT_ErrorLog(UT_MOD_API, "VAPI_PutParticipantOnHold: Device is not up\n");
    return VAPI_ERR_CONN_DEVICE_NOT_UP;
  }
  auto* p = static_cast<VcoreHoldParams*>(std::calloc(1, sizeof(VcoreHoldParams)));
  VapiRequest* r = p != nullptr ? VAPI_NewRequest(conn_id, VAPI_LEVEL_CONN, p, VCORE_PutParticipantOnHold, info) : nullptr;
  if (r == nullptr) {
    std::free(p);
    return VAPI_NoMemory();
  }
  p->uiHoldState = hold_state;
  p->usPartChannel = part->usDspChannel;
  p->usConfIndex = 0xFFFF;  // read at the launch, on the supervisor channel
  // Channel numbers are stored, not record pointers. Without a source the word is 0, as in a state
  // 1 hold.
  p->usSrcChannel = src != nullptr ? src->usDspChannel : std::uint16_t{0};
  const std::int32_t st = VAPI_SubmitRequest(&part->pstDev->stSupvChnl, r);
  VAPI_TRACE(1, "Exiting VAPI_PutParticipantOnHold Status %d\n", static_cast<int>(st));
  return st;
}

std::int32_t VAPI_MuteParticipant(std::uint32_t conn_id, std::uint32_t mute, VapiRequestInfo* info) {
  if (!VAPI_CheckInit("VAPI_MuteParticipant")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  VAPI_TRACE(1, "Entered VAPI_MuteParticipant\n");
  VapiChannel* part = DMGR_GetConnection(conn_id);
  if (part == nullptr) {
    UT_ErrorLog(UT_MOD_API, "VAPI_MuteParticipant: Invalid connection id\n");
    return VAPI_ERR_INVALID_CONNID;
  }
  if (!IsParticipant(part)) {
    UT_ErrorLog(UT_MOD_API, "Invalid participant id: Not a Participant\n");
    return VAPI_ERR_INVALID_CONNID;
  }
  if (!Up(part->pstDev)) {
    UT_ErrorLog(UT_MOD_API, "VAPI_MuteParticipant: Device is not up\n");
    return VAPI_ERR_CONN_DEVICE_NOT_UP;
  }
  auto* p = static_cast<VcoreMuteParams*>(std::calloc(1, sizeof(VcoreMuteParams)));
  VapiRequest* r = p != nullptr ? VAPI_NewRequest(conn_id, VAPI_LEVEL_CONN, p, VCORE_MutePartId, info) : nullptr;
  if (r == nullptr) {
    std::free(p);
    return VAPI_NoMemory();
  }
  p->usPartChannel = part->usDspChannel;
  // A placeholder, as for hold; the command that reaches the DSP carries the conference's real
  // index.
  p->usConfIndex = 0xFFFF;
  // Passed on as given, with no range check here.
  p->uiMute = mute;
  const std::int32_t st = VAPI_SubmitRequest(&part->pstDev->stSupvChnl, r);
  VAPI_TRACE(1, "Exiting VAPI_MuteParticipant Status %d\n", static_cast<int>(st));
  return st;
}
