// What the public operations share: a request made for a caller, queued on
// a channel, and freed by whoever owns it at the end.
#pragma once

#include <cstdint>

#include "vapi/vapi_types.h"

// A zeroed request for id at level with its handler; it owns params from
// here on, and carries the caller's completion when info is given. NULL
// when there is no memory.
VapiRequest* VAPI_NewRequest(std::uint32_t id, std::uint8_t level, void* params, VapiReqHandler handler,
                             const VapiRequestInfo* info);
// pfnRelease of r, unless r is a copy (its block is the original's).
void VAPI_ReleaseParams(VapiRequest* r);
// Frees a request with its parameter block (and what the block holds,
// through pfnRelease) and response data.
void VAPI_FreeRequest(VapiRequest* r);
// Queues r on ch. A blocking call gives the request's final status and
// frees it; an asynchronous one gives the engine's answer, and only a
// refusal before queuing leaves the request to be freed here.
std::int32_t VAPI_SubmitRequest(VapiChannel* ch, VapiRequest* r);
// Logs the library's out-of-memory line: VAPI_ERR_NOMEM.
std::int32_t VAPI_NoMemory();
