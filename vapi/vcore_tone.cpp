/*
 * Starts and stops tones on a connection, each handler being a two-step request: the first call
 * sends one command, the next checks the DSP's answer and completes the request with the result. A
 * missing parameter block or a failed send completes it in the first step.
 */
#include "vapi/vcore_tone.h"

#include "vapi/vcore_cmd.h"
#include "vapi/vcore_cmd_build.h"
#include "vapi/vcore_hdl.h"

using vcore_hdl::Check;

namespace {

std::int32_t Done(const char* name, VapiChannel* ch, VapiRequest* r, std::int32_t st) {
  VCORE_HTRACE(2, "%s Completing req (state=%d status=%d conn=%u)\n", name, r->usState, st, ch->uiConnId);
  vcore_hdl::Finish(ch, r, st);
  VCORE_HTRACE(2, "Exiting %s: Status = %d\n", name, st);
  return st;
}

}  // namespace

std::int32_t VCORE_StartTone(VapiChannel* ch, GtlMessage* msg) {
  static constexpr const char* kName = "VCORE_StartTone";
  VapiRequest* r = nullptr;
  if (const std::int32_t st = VCORE_BeginStep(ch, kName, &r); st != 0) return st;
  if (r->usState == 1) {
    const auto* row = static_cast<const VapiToneRow*>(r->pvParams);
    if (row == nullptr) return Done(kName, ch, r, VAPI_ERR_INVALID_PARAM);
    const std::int32_t st = VCORE_ToneGenStart(ch, row);
    if (st != 0) return Done(kName, ch, r, st);
    VCORE_HTRACE(2, "Exiting %s: Status = %d\n", kName, 0);
    // The request stays open here; the handler's next call, in a later state, completes it.
    return 0;
  }
  // Success means that the DSP accepted the start, not that the tone has ended: the end of a
  // finite tone is reported by a separate event.
  return Done(kName, ch, r, Check(msg, ch, VCORE_CLASS_CHANNEL, FC_TONEGEN));
}

std::int32_t VCORE_StopTone(VapiChannel* ch, GtlMessage* msg) {
  static constexpr const char* kName = "VCORE_StopTone";
  VapiRequest* r = nullptr;
  if (const std::int32_t st = VCORE_BeginStep(ch, kName, &r); st != 0) return st;
  if (r->usState == 1) {
    const auto* stop = static_cast<const std::uint16_t*>(r->pvParams);
    if (stop == nullptr) return Done(kName, ch, r, VAPI_ERR_INVALID_PARAM);
    const std::int32_t st = VCORE_ToneGenStop(ch, *stop);
    if (st != 0) return Done(kName, ch, r, st);
    VCORE_HTRACE(2, "Exiting %s: Status = %d\n", kName, 0);
    return 0;
  }
  return Done(kName, ch, r, Check(msg, ch, VCORE_CLASS_CHANNEL, FC_TONEGEN_STOP));
}
