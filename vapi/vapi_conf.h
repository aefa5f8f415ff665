// Conferences and participants: the public operations. A conference is a
// resource of a DSP device, known to the caller by a conference id of its
// own choosing; its participants are VoIP connections joined to it on the
// TDM side (a timeslot) or the IP side.
//
// Ownership as for the connection operations: a blocking call frees its own
// request; an asynchronous one belongs to the library once queued.
#pragma once

#include <cstdint>

#include "vapi/vapi_types.h"

// conf_params is used only when params_given is set; without it the
// library's default conference parameters are sent then.
std::int32_t VAPI_CreateConference(std::uint32_t device_id, std::uint32_t conf_id,
                                   const VapiConfCreateParams* create_params, std::uint32_t params_given,
                                   const VapiConfParams* conf_params, VapiRequestInfo* info);
// Takes the participants down one by one, then the conference.
std::int32_t VAPI_DestroyConference(std::uint32_t conf_id, VapiRequestInfo* info);

// kind 0 TDM side (creation_param the timeslot), 1 IP side.
std::int32_t APPITF_CreateParticipant(std::uint32_t conf_id, std::uint32_t conn_id, std::uint16_t creation_param,
                                      std::uint8_t au_law, std::uint32_t kind, VapiRequestInfo* info,
                                      VapiEventCallback callback);
std::int32_t VAPI_CreateTdmSideParticipant(std::uint32_t conf_id, std::uint32_t conn_id,
                                           std::uint16_t creation_param, std::uint8_t au_law, VapiRequestInfo* info,
                                           VapiEventCallback callback);
std::int32_t VAPI_CreateIpSideParticipant(std::uint32_t conf_id, std::uint32_t conn_id, VapiRequestInfo* info,
                                          VapiEventCallback callback);

// A participant is a connection for these.
std::int32_t VAPI_DestroyParticipant(std::uint32_t conn_id, VapiRequestInfo* info);
std::int32_t VAPI_EnableParticipant(std::uint32_t conn_id, VapiRequestInfo* info);
std::int32_t VAPI_DisableParticipant(std::uint32_t conn_id, VapiRequestInfo* info);

// hold_state 0 to 2; with 2, src_conn_id names another participant.
std::int32_t VAPI_PutParticipantOnHold(std::uint32_t conn_id, std::uint32_t hold_state, std::uint32_t src_conn_id,
                                       VapiRequestInfo* info);
std::int32_t VAPI_MuteParticipant(std::uint32_t conn_id, std::uint32_t mute, VapiRequestInfo* info);
