// Connection life-cycle: the public operations that create, destroy,
// enable, disable and loop back connections and pass raw DSP frames
// through, and the request handlers behind them (run by the request
// engine, vapi/vcore_req.h).
//
// Ownership: a blocking call frees its own request; an asynchronous request
// belongs to the engine once queued and is freed after its callback; only a
// refusal before queuing (-68027) leaves it to the operation.
#pragma once

#include <cstdint>

#include "vapi/vapi_types.h"

// ---------------------------------------------------------------------------
// Public operations.

// conn_type 2 VoIP, 7 FoIP (others make no configuration frame);
// creation_param is the TDM timeslot; au_law 0 or 1.
std::int32_t VAPI_CreateConnection(std::uint32_t device_id, std::uint32_t conn_id, std::uint16_t conn_type,
                                   std::uint16_t creation_param, std::uint8_t au_law, VapiRequestInfo* info,
                                   VapiEventCallback callback);
std::int32_t VAPI_DestroyConnection(std::uint32_t conn_id, VapiRequestInfo* info);
std::int32_t VAPI_EnableConnection(std::uint32_t conn_id, VapiRequestInfo* info);
std::int32_t VAPI_DisableConnection(std::uint32_t conn_id, VapiRequestInfo* info);
// Types 5, 6, 7, 9, 10 and 11 name a second connection on the same device.
std::int32_t VAPI_Loopback(std::uint32_t conn_id1, std::uint32_t conn_id2, std::uint32_t type, VapiRequestInfo* info);
// level 0 connection, 1 device, 2 conference (function code 0x9316 only).
// *response_length: in, the buffer's size; out, the answer's length when
// the answer fits (otherwise left as it was).
std::int32_t VAPI_PassThru(std::uint32_t id, std::uint8_t level, GtlMessage* msg, VapiRequestInfo* info,
                           void* response, std::uint32_t* response_length);

// ---------------------------------------------------------------------------
// Parameter blocks.

inline constexpr std::uint32_t VAPI_CONN_ENABLE = 2;
inline constexpr std::uint32_t VAPI_CONN_DISABLE = 1;

struct VcoreDestroyParams {
  std::uint32_t uiPrevState;  // the channel's state before the destroy call
  // The blocking request the supervisor-side copy answers for, once the
  // copy has taken it off the connection's list.
  VapiRequest* pstOrig;
};

struct VcoreLoopbackParams {
  VapiChannel* pstPeer;  // NULL for the types without a second connection
  std::uint32_t uiType;
};

// Loopback types that act on a second connection.
bool VCORE_LoopbackHasPeer(std::uint32_t type);

// ---------------------------------------------------------------------------
// Request handlers.

std::int32_t VCORE_CreateConnection(VapiChannel* channel, GtlMessage* msg);
std::int32_t VCORE_DestroyConnection(VapiChannel* channel, GtlMessage* msg);
std::int32_t VCORE_ChngConnState(VapiChannel* channel, GtlMessage* msg);
std::int32_t VCORE_Loopback(VapiChannel* channel, GtlMessage* msg);
std::int32_t VCORE_PassThru(VapiChannel* channel, GtlMessage* msg);

// The participant destroy command (class 6, 0x9313) on the supervisor
// channel: P0 the participant's DSP channel, P1 the conference's DSP index
// (0xFFFF without a conference). Returns the send status.
std::int32_t VCORE_DestroyParticipantCmd(VapiChannel* supervisor, std::uint16_t dsp_channel,
                                         std::uint16_t conf_index);
inline constexpr std::uint16_t FC_DESTROY_PARTICIPANT = 0x9313;

// A device that closes ends the destroys still under way on its supervisor
// channel: each one's caller gets status (blocked callers wake, callbacks
// run) before the channels go.
void VCORE_AbortDestroyCopies(VapiDevice* device, std::int32_t status);
