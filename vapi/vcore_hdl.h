// Small pieces the state handlers share: completing a request, checking an
// answer on the handler's own channel, and the handler trace.
#pragma once

#include <cstdint>

#include "platform/ut_trace.h"
#include "vapi/vapi_types.h"
#include "vapi/vcore_params.h"
#include "vapi/vcore_req.h"

#define VCORE_HTRACE(level, ...) \
  do { \
    if (UT_TraceLevels[UT_MOD_VCORE] <= (level)) UT_Trace(UT_MOD_VCORE, (level), __VA_ARGS__); \
  } while (0)

namespace vcore_hdl {

// Completes r with st and launches the channel's next request. r may be
// gone when this returns.
inline std::int32_t Finish(VapiChannel* ch, VapiRequest* r, std::int32_t st) {
  r->iStatus = st;
  VCORE_DoReqCompletion(ch, r, 1);
  return st;
}

// The answer (type 2) or indication (type 3) check on the channel's DSP channel.
inline std::int32_t Check(GtlMessage* m, const VapiChannel* ch, std::uint8_t cls, std::uint16_t fcode,
                          std::uint8_t type = 2) {
  return VCORE_CheckResponse(m, ch->usDspChannel, cls, type, fcode);
}

// The VoIP connection's parameter copy; NULL for any other channel.
VapiVoipParams* Voip(const VapiChannel* ch);

// A VoIP connection's voice path is open and the connection is not disabled.
bool VoicePathOpen(const VapiChannel* ch);

// Arms the channel's response timer for an indication the request waits
// for without having sent a command: its expiry reaches the head request
// as the time-out marker, as for an unanswered command.
void ArmIndicationWait(VapiChannel* ch, std::uint16_t fcode);

}  // namespace vcore_hdl
