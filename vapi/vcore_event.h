// Frames the DSP sends up: answers to the request engine, indications to
// numbered events for the application, the link-status hook and the
// automatic switch of a VoIP connection to T.38.
#pragma once

#include <cstdint>

#include "vapi/vapi_types.h"

// The transport's receive callback (runs on the receive thread).
void VCORE_GTLReadCallback(std::int32_t device_id, GtlMessage* msg);
void VCORE_ProcessEvent(std::uint32_t device_id, GtlMessage* msg);

void VCORE_StartT38Switch(VapiChannel* channel, std::uint16_t reason);
// The completion callback of the switch: delivers event 13.
void VCORE_NotifyT38Switchover(std::uint32_t conn_id, std::uint8_t level, std::int32_t status, void* response,
                               std::uint32_t response_length, std::uint32_t request_id);

// The application's link-status hook (Mdio_AutoDetect_CB): 1 link up, 0 down.
using VcoreLinkHook = void (*)(std::uint8_t status);
void VCORE_SetLinkHook(VcoreLinkHook hook);

// What the automatic switch was asked for so far (each trigger also queues
// the switch request, whose end event 13 reports).
struct VcoreT38Trigger {
  std::uint32_t uiCount;
  std::uint32_t uiConnId;  // of the last trigger
  std::uint16_t usReason;
};
VcoreT38Trigger VCORE_GetT38Trigger();
void VCORE_ResetT38Trigger();
