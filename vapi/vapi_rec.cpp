/*
 * Starts and stops recording and playing on a connection, and converts speech data held by the
 * host. Each start or conversion checks its arguments, packs them into a parameter block, wraps
 * that in a request and hands it to the engine through Submit, which also settles who frees the
 * request. Stops queue nothing: they only raise a counter on the channel. Starts and stops share
 * the channel's auiRecPlayCount, guarded by pstRecPlaySem, and a stop is accepted only while
 * starts outnumber stops.
 */
#include "vapi/vapi_rec.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "vapi/dmgr.h"
#include "platform/ut_os.h"
#include "platform/ut_timer.h"
#include "vapi/vapi_init.h"
#include "vapi/vapi_request.h"
#include "vapi/vcore_params.h"
#include "vapi/vcore_req.h"

namespace {

// A channel without a device counts as not up, so callers may use pstDev once this has given true.
// The state is loaded atomically because another thread may change it at the same time.
bool DeviceUp(const VapiChannel* ch) {
  return ch->pstDev != nullptr && std::atomic_ref(ch->pstDev->uiState).load() == VAPI_DEV_UP;
}

// The connection's a-law/u-law byte and codec index, wherever its copy keeps them.
std::uint8_t AuLaw(const VapiChannel* ch) {
  // pvConnParams is untyped and usConnType tells which structure it points to, so the type must be
  // tested before the cast. With no parameters, or another connection type, the answer is 0.
  if (ch->pvConnParams == nullptr) return 0;
  if (ch->usConnType == VAPI_CONN_VOIP)
    return static_cast<const VapiVoipParams*>(ch->pvConnParams)->stVceopt.aucByte[VCEOPT_AU_LAW];
  if (ch->usConnType == VAPI_CONN_FOIP)
    return static_cast<const VapiFoipParams*>(ch->pvConnParams)->stVceopt.aucByte[VCEOPT_AU_LAW];
  return 0;
}
// Only a VoIP connection has a codec index here; everything else gives 0, which selects the first
// codec row.
std::uint32_t CodecIndex(const VapiChannel* ch) {
  if (ch->usConnType != VAPI_CONN_VOIP || ch->pvConnParams == nullptr) return 0;
  return static_cast<const VapiVoipParams*>(ch->pvConnParams)->uCodecIndex;
}

// Scheme and coding bytes from the device type's codec rows; false when
// the scheme is out of range or not supported (logged by the caller).
enum class Coding { kOk, kBadScheme, kUnsupported };
// Needs a channel whose pstDev is set, so callers test DeviceUp first. The two output bytes are
// written only when the result is kOk.
Coding Codings(const VapiChannel* ch, std::uint8_t scheme, std::uint8_t source, std::uint8_t* scheme_byte,
               std::uint8_t* coding_byte) {
  // The bound must be tested before scheme is used as an index into astCodec below.
  if (scheme > 31) return Coding::kBadScheme;
  const VapiDeviceTypeDefaults* d = DMGR_GetDeviceTypeDefaults(ch->pstDev->ucDevType);
  if (d == nullptr || d->astCodec[scheme].uiSupported != 1) return Coding::kUnsupported;
  *scheme_byte = static_cast<std::uint8_t>(d->astCodec[scheme].usDspCode);
  // Source 1 follows the a-law/u-law byte: non-zero takes row 0, zero takes row 8. As AuLaw gives
  // 0 for a connection without parameters, that case takes row 8 too. Sources 2 and 3 use the
  // connection's codec index, so an index of 4 takes row 4.
  std::uint32_t row = source == 1 ? (AuLaw(ch) != 0 ? 0 : 8) : CodecIndex(ch);
  // An index past the table falls back to row 0 instead of reading beyond it.
  if (row >= VAPI_NUM_CODECS) row = 0;
  *coding_byte = static_cast<std::uint8_t>(d->astCodec[row].usDspCode);
  return Coding::kOk;
}

// Builds a zero-filled connection-level request. On NULL the parameter block still belongs to the
// caller, who must free it. The caller also sets pfnRelease when the block holds further memory.
VapiRequest* NewRequest(std::uint32_t id, void* params, VapiReqHandler handler, const VapiRequestInfo* info) {
  auto* r = static_cast<VapiRequest*>(std::calloc(1, sizeof(VapiRequest)));
  if (r == nullptr) return nullptr;
  r->uiId = id;
  r->pvParams = params;
  r->pfnReqHdlr = handler;
  r->ucCmdLevel = VAPI_LEVEL_CONN;
  // Without info there is no completion callback, and Submit then treats the request as blocking.
  if (info != nullptr) {
    r->uiReqId = info->uiReqId;
    r->pfnCompCallback = info->pfnCallback;
  }
  return r;
}

// What each parameter block holds beyond itself: what the handler did not
// get to release (it clears what it releases), or all of it when the
// request never ran or was dropped with its channel.
void ReleaseRecord(VapiRequest* r) {
  auto* p = static_cast<VapiRecordParams*>(r->pvParams);
  if (p == nullptr) return;
  // Each pointer is cleared once released, so that a second pass does not release it again.
  // pucBuffer is left alone, since it is the caller's own memory.
  UT_DeleteTimer(p->pstTimer);
  p->pstTimer = nullptr;
  std::free(p->stCollector.pucFrame);
  p->stCollector.pucFrame = nullptr;
}
void ReleasePlay(VapiRequest* r) {
  auto* p = static_cast<VapiPlayParams*>(r->pvParams);
  if (p == nullptr) return;
  UT_DeleteTimer(p->pstTimer);
  p->pstTimer = nullptr;
  // This is the copy made by VAPI_StartPlaying, not the caller's data.
  std::free(p->pucData);
  p->pucData = nullptr;
}
void ReleaseConvert(VapiRequest* r) {
  auto* p = static_cast<VapiConvertParams*>(r->pvParams);
  if (p == nullptr) return;
  // pucIn is the library's copy of the input, whereas pucOut points to the caller's memory and is
  // not freed.
  std::free(p->pucIn);
  p->pucIn = nullptr;
  std::free(p->stCollector.pucFrame);
  p->stCollector.pucFrame = nullptr;
}

// Queues r. A blocking call gives the final status and frees the request;
// an asynchronous one gives the engine's answer. A request refused before
// it was queued takes back its start count; one dropped with its channel
// does not (the channel and its counts are gone).
template <typename Uncount>
std::int32_t Submit(VapiChannel* ch, VapiRequest* r, Uncount uncount) {
  // Noted before queuing, because the fields of an accepted asynchronous request must not be read
  // afterwards.
  const bool async = r->pfnCompCallback != nullptr;
  std::int32_t st = VCORE_ProcessRequest(ch, r);
  const bool refused = VCORE_TakeRefusal(r);
  // An accepted asynchronous request no longer belongs to this call, so it is neither read nor
  // freed here. A refused one falls through and is freed below like a blocking one.
  if (async && !refused) return st;
  // An error from the engine takes precedence; only when it reports 0 does the request's own
  // status decide.
  if (st == 0) st = r->iStatus;
  if (refused) uncount();
  VAPI_FreeRequest(r);
  return st;
}

// Counts one start of a kind, or takes it back.
void CountStart(VapiChannel* ch, std::size_t which, int delta) {
  // The same semaphore guards the comparison in Stop, so a stop sees the count either before or
  // after this change.
  UT_SemWait(ch->pstRecPlaySem, UT_WAIT_FOREVER);
  // Taking back stops at 0, as the unsigned counter would otherwise wrap to its largest value.
  if (delta > 0) ++ch->auiRecPlayCount[which];
  else if (ch->auiRecPlayCount[which] != 0) --ch->auiRecPlayCount[which];
  UT_SemPost(ch->pstRecPlaySem);
}

// Shared body of the two stop calls; stops and starts are indexes into auiRecPlayCount. Status 0
// means that the stop was counted, not that the recording or playback has already ended.
std::int32_t Stop(const char* name, std::uint32_t conn_id, std::size_t stops, std::size_t starts, const char* none,
                  std::int32_t none_status) {
  if (!VAPI_CheckInit(name)) return VAPI_ERR_LIB_NOT_INITIALIZED;
  VAPI_TRACE(1, "Entered %s\n", name);
  std::int32_t st = 0;
  VapiChannel* ch = DMGR_GetConnection(conn_id);
  if (ch == nullptr) {
    UT_ErrorLog(UT_MOD_API, "%s:Invalid connection id\n", name);
    st = VAPI_ERR_INVALID_CONNID;
  } else if (!DeviceUp(ch)) {
    UT_ErrorLog(UT_MOD_API, "%s: Device is not up\n", name);
    st = VAPI_ERR_CONN_DEVICE_NOT_UP;
  } else {
    UT_SemWait(ch->pstRecPlaySem, UT_WAIT_FOREVER);
    // With 2 starts and 1 stop the call is accepted and stops becomes 2; the next call finds 2
    // against 2 and gets none_status. Test and increment share one hold of the semaphore, so two
    // threads cannot both use the last open start.
    if (ch->auiRecPlayCount[stops] >= ch->auiRecPlayCount[starts]) {
      st = none_status;
    } else {
      ++ch->auiRecPlayCount[stops];
    }
    UT_SemPost(ch->pstRecPlaySem);
    // Logged after the semaphore is posted, so that it is not held during output.
    if (st != 0) UT_ErrorLog(UT_MOD_API, "%s", none);
  }
  VAPI_TRACE(1, "Exiting %s, Status = %u\n", name, static_cast<unsigned>(st));
  return st;
}

}  // namespace

// Records into the caller's buffer, through a frame handler, or both. With a callback in info the
// call returns once the request is queued, so the buffer must stay valid until completion;
// otherwise it waits for the final status.
std::int32_t VAPI_StartRecording(std::uint32_t conn_id, std::uint8_t media_host, std::uint8_t scheme,
                                 std::uint8_t source, std::uint32_t duration, std::uint8_t* buffer,
                                 std::uint32_t size, VapiFrameHandler handler, VapiRequestInfo* info) {
  if (!VAPI_CheckInit("VAPI_StartRecording")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  VAPI_TRACE(1, "Entered VAPI_StartRecording\n");
  // Every return after the entry trace goes through this, so that each "Entered" line gets its
  // "Exiting" line with the status.
  auto out = [](std::int32_t st) {
    VAPI_TRACE(1, "Exiting VAPI_StartRecording, Status = %u\n", static_cast<unsigned>(st));
    return st;
  };
  if (buffer == nullptr && handler == nullptr) {
    UT_ErrorLog(UT_MOD_API, "VAPI_StartRecording:Pointer to buffer and frame handler function both are NULL\n");
    return out(VAPI_ERR_INVALID_PARAM);
  }
  if (media_host > 1) {
    UT_ErrorLog(UT_MOD_API, "VAPI_StartRecording:Invalid MediaHost %d\n", media_host);
    return out(VAPI_ERR_INVALID_PARAM);
  }
  if (source < 1 || source > 3) {
    UT_ErrorLog(UT_MOD_API, "VAPI_StartRecording:Invalid Source type %d\n", source);
    return out(VAPI_ERR_INVALID_PARAM);
  }
  VapiChannel* ch = DMGR_GetConnection(conn_id);
  if (ch == nullptr) {
    UT_ErrorLog(UT_MOD_API, "VAPI_StartRecording:Invalid connection id\n");
    return out(VAPI_ERR_INVALID_CONNID);
  }
  if (!DeviceUp(ch)) {
    UT_ErrorLog(UT_MOD_API, "VAPI_StartRecording: Device is not up\n");
    return out(VAPI_ERR_CONN_DEVICE_NOT_UP);
  }
  std::uint8_t scheme_byte = 0, coding = 0;
  // Comes after the DeviceUp test because Codings reads through ch->pstDev.
  switch (Codings(ch, scheme, source, &scheme_byte, &coding)) {
    case Coding::kBadScheme:
      UT_ErrorLog(UT_MOD_API, "VAPI_StartRecording:Invalid coding scheme %d\n", scheme);
      return out(VAPI_ERR_INVALID_PARAM);
    case Coding::kUnsupported:
      UT_ErrorLog(UT_MOD_API, "VAPI_StartRecording:Invalid coding type for device\n");
      return out(VAPI_ERR_INVALID_PARAM);
    case Coding::kOk: break;
  }
  auto* p = static_cast<VapiRecordParams*>(std::calloc(1, sizeof(VapiRecordParams)));
  if (p == nullptr) {
    UT_ErrorLog(UT_MOD_API, "No memory avilable\n");
    return out(VAPI_ERR_NOMEM);
  }
  p->ucMediaHost = media_host;
  p->ucCoding = coding;
  p->ucSourceType = source;
  p->uDuration = duration;
  p->ucScheme = scheme_byte;
  p->pucBuffer = buffer;
  // Without a buffer the size is forced to 0, whatever the caller passed.
  p->uBufferSize = buffer != nullptr ? size : 0;
  p->pfnFrameHandler = handler;
  p->pstTimer = Timer_create();
  // No request is made without a timer, so one NULL test covers both failures.
  VapiRequest* r = p->pstTimer != nullptr ? NewRequest(conn_id, p, VCORE_StartRecording, info) : nullptr;
  if (r == nullptr) {
    UT_DeleteTimer(p->pstTimer);
    std::free(p);
    UT_ErrorLog(UT_MOD_API, "VAPI_StartRecording:No memory avilable\n");
    return out(VAPI_ERR_NOMEM);
  }
  // Counted only once nothing can fail before queuing any more.
  CountStart(ch, VAPI_RP_REC_STARTS, 1);
  // Set before submitting, so that freeing the request at any later point also releases the timer
  // and the collector's frame.
  r->pfnRelease = ReleaseRecord;
  return out(Submit(ch, r, [ch] { CountStart(ch, VAPI_RP_REC_STARTS, -1); }));
}

std::int32_t VAPI_StopRecording(std::uint32_t conn_id) {
  return Stop("VAPI_StopRecording", conn_id, VAPI_RP_REC_STOPS, VAPI_RP_REC_STARTS,
              "VAPI_StopRecording: No start recording called w.r.t. to stop recording\n", VAPI_ERR_NO_RECORDING);
}

// Plays from a private copy of data, so the caller may reuse its buffer as soon as the call
// returns, even when playback goes on asynchronously.
std::int32_t VAPI_StartPlaying(std::uint32_t conn_id, std::uint8_t media_host, std::uint8_t scheme,
                               std::uint8_t source, std::uint32_t duration, const std::uint8_t* data,
                               std::uint32_t length, VapiRequestInfo* info) {
  if (!VAPI_CheckInit("VAPI_StartPlaying")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  VAPI_TRACE(1, "Entered VAPI_StartPlaying\n");
  auto out = [](std::int32_t st) {
    VAPI_TRACE(1, "Exiting VAPI_StartPlaying, Status = %u\n", static_cast<unsigned>(st));
    return st;
  };
  if (data == nullptr) {
    UT_ErrorLog(UT_MOD_API, "VAPI_StartPlaying:Pointer to buffer and frame handler function both are NULL\n");
    return out(VAPI_ERR_INVALID_PARAM);
  }
  if (media_host > 1) {
    UT_ErrorLog(UT_MOD_API, "VAPI_StartPlaying:Invalid MediaHost %d\n", media_host);
    return out(VAPI_ERR_INVALID_PARAM);
  }
  if (source < 1 || source > 3) {
    UT_ErrorLog(UT_MOD_API, "VAPI_StartPlaying:Invalid Source type %d\n", source);
    return out(VAPI_ERR_INVALID_PARAM);
  }
  VapiChannel* ch = DMGR_GetConnection(conn_id);
  if (ch == nullptr) {
    UT_ErrorLog(UT_MOD_API, "VAPI_StartPlaying:Invalid connection id\n");
    return out(VAPI_ERR_INVALID_CONNID);
  }
  if (!DeviceUp(ch)) {
    UT_ErrorLog(UT_MOD_API, "VAPI_StartPlaying: Device is not up\n");
    return out(VAPI_ERR_CONN_DEVICE_NOT_UP);
  }
  std::uint8_t scheme_byte = 0, coding = 0;
  switch (Codings(ch, scheme, source, &scheme_byte, &coding)) {
    case Coding::kBadScheme:
      UT_ErrorLog(UT_MOD_API, "VAPI_StartPlaying:Invalid coding scheme %d\n", scheme);
      return out(VAPI_ERR_INVALID_PARAM);
    case Coding::kUnsupported:
      UT_ErrorLog(UT_MOD_API, "VAPI_StartPlaying:Invalid coding type for device\n");
      return out(VAPI_ERR_INVALID_PARAM);
    case Coding::kOk: break;
  }
  auto* p = static_cast<VapiPlayParams*>(std::calloc(1, sizeof(VapiPlayParams)));
  // A length of 0 still asks for one byte, because malloc(0) may give NULL and would look like a
  // lack of memory.
  auto* copy = static_cast<std::uint8_t*>(std::malloc(length != 0 ? length : 1));
  // Created only when both allocations succeeded, so a NULL timer stands for any of the three
  // failures and there is never a timer to delete on that path. Freeing a NULL pointer does
  // nothing.
  UtTimer* timer = p != nullptr && copy != nullptr ? Timer_create() : nullptr;
  if (timer == nullptr) {
    std::free(p);
    std::free(copy);
    UT_ErrorLog(UT_MOD_API, "No memory avilable\n");
    return out(VAPI_ERR_NOMEM);
  }
  std::memcpy(copy, data, length);
  p->ucMediaHost = media_host;
  p->ucScheme = scheme_byte;
  p->ucSourceType = source;
  p->pstTimer = timer;
  p->uDuration = duration;
  p->ucCoding = coding;
  p->pucData = copy;
  p->uDataLen = length;
  VapiRequest* r = NewRequest(conn_id, p, VCORE_StartPlaying, info);
  // No release function is attached yet, so the timer, the copy and the block are each freed by
  // hand.
  if (r == nullptr) {
    UT_DeleteTimer(timer);
    std::free(copy);
    std::free(p);
    UT_ErrorLog(UT_MOD_API, "VAPI_StartPlaying:No memory avilable\n");
    return out(VAPI_ERR_NOMEM);
  }
  // Counted before queuing, so that a stop from another thread is accepted as soon as playback can
  // begin; Submit takes the count back if the request is refused.
  CountStart(ch, VAPI_RP_PLAY_STARTS, 1);
  r->pfnRelease = ReleasePlay;
  return out(Submit(ch, r, [ch] { CountStart(ch, VAPI_RP_PLAY_STARTS, -1); }));
}

std::int32_t VAPI_StopPlaying(std::uint32_t conn_id) {
  return Stop("VAPI_StopPlaying", conn_id, VAPI_RP_PLAY_STOPS, VAPI_RP_PLAY_STARTS,
              "VAPI_StopPlaying: No Start_Playing called w.r.t. to stop playing\n", VAPI_ERR_NO_PLAYING);
}

// Converts a copy of the input and leaves the result in the caller's output. It uses no timer and
// no start count, and passes the coding bytes on without checking them.
std::int32_t VAPI_ConvertHostSpeechData(std::uint32_t conn_id, const std::uint8_t* input, std::uint32_t length,
                                        std::uint8_t in_coding, std::uint8_t* output, std::uint32_t out_size,
                                        std::uint8_t out_coding, VapiRequestInfo* info) {
  if (!VAPI_CheckInit("VAPI_ConvertHostSpeechData")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  VAPI_TRACE(1, "Entered VAPI_ConvertHostSpeechData\n");
  auto out = [](std::int32_t st) {
    VAPI_TRACE(1, "Exiting VAPI_ConvertHostSpeechData, Status = %u\n", static_cast<unsigned>(st));
    return st;
  };
  VapiChannel* ch = DMGR_GetConnection(conn_id);
  if (ch == nullptr) {
    UT_ErrorLog(UT_MOD_API, "VAPI_ConvertHostSpeechData:Invalid connection id\n");
    return out(VAPI_ERR_INVALID_CONNID);
  }
  if (!DeviceUp(ch)) {
    UT_ErrorLog(UT_MOD_API, "VAPI_ConvertHostSpeechData: Device is not up\n");
    return out(VAPI_ERR_CONN_DEVICE_NOT_UP);
  }
  // Nothing to read from, or nowhere to write to: refused, not written through.
  if ((input == nullptr && length != 0) || (output == nullptr && out_size != 0)) return out(VAPI_ERR_NULL_POINTER_PASSED);
  auto* p = static_cast<VapiConvertParams*>(std::calloc(1, sizeof(VapiConvertParams)));
  auto* copy = static_cast<std::uint8_t*>(std::malloc(length != 0 ? length : 1));
  if (p == nullptr || copy == nullptr) {
    std::free(p);
    std::free(copy);
    UT_ErrorLog(UT_MOD_API, "No memory avilable\n");
    return out(VAPI_ERR_NOMEM);
  }
  // A NULL input is allowed with length 0, and memcpy must not be given a NULL pointer even for 0
  // bytes.
  if (length != 0) std::memcpy(copy, input, length);
  p->ucOne = 1;
  p->ucInCoding = in_coding;
  p->ucOutCoding = out_coding;
  p->pucIn = copy;
  p->uInLen = length;
  // Only the pointer is kept, so with a callback the output must stay valid until the conversion
  // has completed.
  p->pucOut = output;
  p->uOutSize = out_size;
  VapiRequest* r = NewRequest(conn_id, p, VCORE_ConvertHostSpeechData, info);
  if (r == nullptr) {
    std::free(copy);
    std::free(p);
    UT_ErrorLog(UT_MOD_API, "VAPI_ConvertHostSpeechData:No memory avilable\n");
    return out(VAPI_ERR_NOMEM);
  }
  r->pfnRelease = ReleaseConvert;
  // There is no start count to take back, so the refusal step does nothing.
  return out(Submit(ch, r, [] {}));
}
