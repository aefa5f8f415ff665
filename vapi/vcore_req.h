// The request engine: one first-in, first-out request list per channel,
// sequence numbers, the response timer, matching of answers and the
// completion of requests (waking a blocked caller or calling its callback).
//
// Threads: a request's first step runs on the caller's thread; answers and
// every later step on the transport's receive thread; response time-outs on
// the utility timer thread. A channel's handler semaphore is held around
// every handler call (also the launch), so one channel's handler never runs
// on two threads at once.
#pragma once

#include <cstdint>

#include "vapi/vapi_types.h"

std::int32_t VCORE_ProcessRequest(VapiChannel* channel, VapiRequest* request);
// Right after a VCORE_ProcessRequest: true when that call refused request
// before queuing it, so that it is still the caller's. A request that was
// queued may have failed in its launch with the same status, and is then
// the engine's (and gone). Asks once.
bool VCORE_TakeRefusal(const VapiRequest* request);

std::int32_t VCORE_SendMsg(VapiChannel* channel, GtlMessage* msg);
std::int32_t VCORE_SendMsgNoReply(VapiChannel* channel, GtlMessage* msg);

void VCORE_ProcessResposne(std::uint32_t device_id, GtlMessage* msg);
// Timer callbacks; the argument is the channel.
void VCORE_ResponseTimeout(void* channel);
void VCORE_RecPlayTerminator(void* channel);

std::int32_t VCORE_CheckResponse(GtlMessage* msg, std::uint16_t channel, std::uint8_t cls, std::uint8_t type,
                                 std::uint16_t fcode);
std::int32_t VCORE_CheckMultiResponse(VapiChannel* channel, GtlMessage* sent, GtlMessage* received);
GtlMessage* VCORE_NextCmd(GtlMessage* msg);
bool VCORE_IsTimeoutMsg(const GtlMessage* msg);
bool VCORE_IsRecPlayEndMsg(const GtlMessage* msg);

void VCORE_DoReqCompletion(VapiChannel* channel, VapiRequest* request, std::uint32_t launch_next);

VapiChannel* VCORE_InitChannel(VapiDevice* device, std::uint16_t dsp_channel, VapiChannel* tmpl);
// Completes every request still queued with VAPI_ERR_CONN_BEING_DESTROYED
// (blocked callers wake, asynchronous ones get their callback), then frees
// the channel's resources; a connection's record leaves the device manager.
void VCORE_FreeChannel(VapiChannel* channel);

void VCORE_DumpFifo(GtlMessage* msg, int sent);

std::int32_t VCORE_RegisterCallback(std::uint32_t id, std::uint8_t level, VapiEventCallback callback);
VapiEventCallback VCORE_GetGlobalCallback();
// The callback an event of this channel goes to: the channel's, else its
// device's, else the global one.
VapiEventCallback VCORE_PickCallback(VapiChannel* channel);
void VCORE_Close();

// Handler contract, steps 1 and 2: -68004 for a NULL channel, -68011 for an
// empty list; otherwise adds one to the head's state (unless bump is false)
// and gives it in *request.
std::int32_t VCORE_BeginStep(VapiChannel* channel, const char* handler_name, VapiRequest** request,
                             bool bump = true);

// The connection-destroy handler is the one request a channel in state 3
// still takes. The connection life-cycle code (vapi/) names it here when the
// library starts; until then no request passes a channel in state 3.
void VCORE_SetDestroyHandler(VapiReqHandler handler);

// The application's hook on the answer path (GTL_CB): called for every frame
// with a body that reaches VCORE_ProcessResposne, before anything else.
using VcoreGtlHook = int (*)(std::uint32_t device_id, GtlMessage* msg);
void VCORE_SetGtlHook(VcoreGtlHook hook);
