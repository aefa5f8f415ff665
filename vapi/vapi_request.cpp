/*
 * Builds requests in zeroed pool blocks, submits them and frees them; whether a completion
 * callback is set decides who frees a submitted one.
 */
#include "vapi/vapi_request.h"

#include <cstdlib>

#include "platform/ut_trace.h"
#include "vapi/vapi_pool.h"
#include "vapi/vcore_req.h"

VapiRequest* VAPI_NewRequest(std::uint32_t id, std::uint8_t level, void* params, VapiReqHandler handler,
                             const VapiRequestInfo* info) {
  auto* r = static_cast<VapiRequest*>(VAPI_PoolCalloc(sizeof(VapiRequest)));
  // params has not been taken over here, so it is still the caller's to free.
  if (r == nullptr) return nullptr;
  r->uiId = id;
  r->pvParams = params;
  r->pfnReqHdlr = handler;
  r->ucCmdLevel = level;
  if (info != nullptr) {
    r->uiReqId = info->uiReqId;
    r->pfnCompCallback = info->pfnCallback;
  }
  return r;
}

void VAPI_ReleaseParams(VapiRequest* r) {
  if (r->pfnRelease != nullptr && r->ucIsCopy == 0) r->pfnRelease(r);
}

void VAPI_FreeRequest(VapiRequest* r) {
  // Must come first: pfnRelease works on what the parameter block holds, and that block goes next.
  VAPI_ReleaseParams(r);
  VAPI_PoolFree(r->pvParams);
  VAPI_PoolFree(r->pvRespData);
  VAPI_PoolFree(r);
}

std::int32_t VAPI_SubmitRequest(VapiChannel* ch, VapiRequest* r) {
  // Read before the submit, since an asynchronous request may be gone when it returns.
  const bool async = r->pfnCompCallback != nullptr;
  std::int32_t st = VCORE_ProcessRequest(ch, r);
  if (!async) {
    // A submit error wins over iStatus, which must be read before the free.
    if (st == 0) st = r->iStatus;
    VAPI_FreeRequest(r);
    return st;
  }
  // Refused before it was queued: the engine never saw it. (A request
  // that failed in its launch, with whatever status, is already gone.)
  if (VCORE_TakeRefusal(r)) VAPI_FreeRequest(r);
  return st;
}

std::int32_t VAPI_NoMemory() {
  UT_ErrorLog(UT_MOD_API, "No memory avilable\n");
  return VAPI_ERR_NOMEM;
}
