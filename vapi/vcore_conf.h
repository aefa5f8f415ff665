// Conferences and participants inside the library: the builders of the
// conference commands and the request handlers that hold the DSP
// conversations for them (run by the request engine, vapi/vcore_req.h).
//
// Every conference request travels on its device's supervisor channel.
// Participant creation moves on to the new participant's channel once the
// DSP has made it; conference destruction sends a copy of itself to each
// participant whose voice path is on, to switch it off there first.
#pragma once

#include <cstdint>

#include "vapi/vapi_types.h"
#include "vapi/vcore_cmd.h"

// Function codes (the participant destroy, 0x9313, is in vapi/vapi_conn.h).
enum : std::uint16_t {
  FC_CREATE_CONFERENCE = 0x9310,
  FC_DESTROY_CONFERENCE = 0x9311,
  FC_CREATE_PARTICIPANT = 0x9312,
  FC_MUTE_PARTICIPANT = 0x9314,
  FC_HOLD_PARTICIPANT = 0x9315,
  FC_CONFERENCE_PARAMS = 0x9316,
  FC_PARTICIPANT_OPTIONS = 0x80D1,
};

// ---------------------------------------------------------------------------
// Parameter blocks of the requests.

// The parameter blocks are single heap blocks with no pointers to other
// heap blocks of their own, so that whoever frees a request (the engine, a
// channel being released, a refusing caller) frees all of it.

// Conference creation: the template (conference id, parameters-given flag;
// its parameter pointers point into this block), the creation parameters
// and, when given, the conference parameters. The filed conference gets
// heap copies of its own.
struct VcoreConfCreateParams {
  VapiConference stTmpl;  // first: the block is the template
  VapiConfCreateParams stCreate;
  VapiConfParams stParams;
};

// Participant creation: the channel template (connection id, device, event
// callback, type 2, creation parameter, kind), its VoIP parameters (the
// channel gets a heap copy once it exists) and the conference it joins,
// looked up again at every step (the conference may be destroyed while the
// request waits).
struct VcorePartCreateParams {
  VapiChannel stTmpl;
  VapiVoipParams stVoip;
  std::uint32_t uiConfId;
};

// Conference destruction (and the participant destroy handler).
struct VcoreConfDestroyParams {
  std::uint32_t uiConfId;
  // The participant being taken down (its DSP channel), and the slot the
  // search for the next one starts from.
  std::uint16_t usPartChannel;
  std::uint16_t usNextSlot;
  // The first failure of a participant's destroy: the others are still
  // taken down, the conference is not.
  std::int32_t iKept;
};

struct VcoreHoldParams {
  std::uint32_t uiHoldState;  // 0 to 2
  std::uint16_t usPartChannel;
  std::uint16_t usConfIndex;
  std::uint16_t usSrcChannel;  // 0 unless the hold state is 2
};

struct VcoreMuteParams {
  std::uint16_t usPartChannel;
  std::uint16_t usConfIndex;
  std::uint32_t uiMute;
};

// ---------------------------------------------------------------------------
// Builders. Each sends one command and returns the send status; a refusal
// (-68004) sends nothing. The device commands go on DSP channel 0xFFFF
// whatever channel they are given; the participant options go on the
// participant's own channel.

std::int32_t VCORE_CreateConferenceCmd(const VcoreCmdChannel& ch, const VapiConfCreateParams* params);
std::int32_t VCORE_DestroyConferenceCmd(const VcoreCmdChannel& ch, std::uint16_t conf_index);
// kind 0 (TDM side) or 1 (IP side).
std::int32_t VCORE_CreateParticipantCmd(const VcoreCmdChannel& ch, std::uint32_t kind, std::uint16_t creation_param,
                                        std::uint16_t conf_index);
std::int32_t VCORE_MuteParticipant(const VcoreCmdChannel& ch, const VcoreMuteParams* params);
std::int32_t VCORE_HoldParticipant(const VcoreCmdChannel& ch, const VcoreHoldParams* params);
std::int32_t VCORE_ConferenceParamsCmd(const VcoreCmdChannel& ch, std::uint16_t conf_index,
                                       const VapiConfParams* params);
// Refuses A or B above 1, C or D above 2, E or F not a multiple of 8, G or
// I above 120.
std::int32_t VCORE_ParticipantOptionsCmd(const VcoreCmdChannel& ch, const VapiParticipantOptions* options);

// The same on the channel record. A NULL channel is refused with -68004,
// except by the hold and mute builders, which stop the process (a handler
// always has one).
std::int32_t VCORE_CreateConferenceCmd(VapiChannel* ch, const VapiConfCreateParams* params);
std::int32_t VCORE_DestroyConferenceCmd(VapiChannel* ch, std::uint16_t conf_index);
std::int32_t VCORE_CreateParticipantCmd(VapiChannel* ch, std::uint32_t kind, std::uint16_t creation_param,
                                        std::uint16_t conf_index);
std::int32_t VCORE_MuteParticipant(VapiChannel* ch, const VcoreMuteParams* params);
std::int32_t VCORE_HoldParticipant(VapiChannel* ch, const VcoreHoldParams* params);
std::int32_t VCORE_ConferenceParamsCmd(VapiChannel* ch, std::uint16_t conf_index, const VapiConfParams* params);
std::int32_t VCORE_ParticipantOptionsCmd(VapiChannel* ch, const VapiParticipantOptions* options);

// ---------------------------------------------------------------------------
// Handlers.

std::int32_t VCORE_CreateConference(VapiChannel* channel, GtlMessage* msg);
std::int32_t VCORE_CreateParticipant(VapiChannel* channel, GtlMessage* msg);
std::int32_t VCORE_DestroyConference(VapiChannel* channel, GtlMessage* msg);
// Not queued by any public operation; its parameter block is a
// VcoreConfDestroyParams naming the participant's DSP channel.
std::int32_t VCORE_DestroyParticipant(VapiChannel* channel, GtlMessage* msg);
std::int32_t VCORE_PutParticipantOnHold(VapiChannel* channel, GtlMessage* msg);
std::int32_t VCORE_MutePartId(VapiChannel* channel, GtlMessage* msg);

// Files a conference the DSP made at conf_index and fills it from tmpl,
// with heap copies of its parameter blocks (the defaults' conference
// parameters when tmpl has none). NULL when it cannot be filed.
VapiConference* VCORE_AddConference(VapiDevice* device, std::uint16_t conf_index, const VapiConference* tmpl);

// Unfiles a conference and frees it with its parameter blocks; the
// participants still in it stay connections, without a conference.
void VCORE_ReleaseConference(VapiConference* conf);
// Every conference of the device (the library's close).
void VCORE_ReleaseConferences(VapiDevice* device);
