/*
 * Sets up the TDM buses of a device as a chain of DSP commands, one per call: bus mode, bus count,
 * then one parameter command per bus. The request's state picks the step, and each later call
 * first checks the answer to the command before it. A failed check or send completes the request
 * at once, so the rest of the chain is not sent.
 */
#include "vapi/vcore_tdm.h"

#include "vapi/vcore_cmd.h"
#include "vapi/vcore_cmd_build.h"
#include "vapi/vcore_hdl.h"

namespace {

constexpr const char* kName = "VCORE_SetTDMParams";

std::int32_t Done(VapiChannel* ch, VapiRequest* r, std::int32_t st) {
  VCORE_HTRACE(2, "%s Completing req (state=%d status=%d conn=%u)\n", kName, r->usState, st, ch->uiConnId);
  vcore_hdl::Finish(ch, r, st);
  VCORE_HTRACE(2, "Exiting %s: Status = %d\n", kName, st);
  return st;
}

std::int32_t Sent(VapiChannel* ch, VapiRequest* r, std::int32_t st) {
  if (st != 0) return Done(ch, r, st);
  VCORE_HTRACE(2, "Exiting %s: Status = %d\n", kName, 0);
  return 0;
}

}  // namespace

std::int32_t VCORE_SetTDMParams(VapiChannel* ch, GtlMessage* msg) {
  VapiRequest* r = nullptr;
  if (const std::int32_t st = VCORE_BeginStep(ch, kName, &r); st != 0) return st;
  const auto* t = static_cast<const VapiTdmParams*>(r->pvParams);
  if (t == nullptr) {
    UT_ErrorLog(UT_MOD_VCORE, "VCORE_SetTDMParams: pstTdm is NULL\n");
    return Done(ch, r, VAPI_ERR_INVALID_PARAM);
  }
  const std::uint16_t state = r->usState;
  if (state == 1) return Sent(ch, r, VCORE_TdmBusMode(ch, t));  // checks the whole record
  // The answer belongs to the previous step's command, so states 4 and up expect a bus parameter
  // answer.
  const std::uint16_t fcode = state == 2 ? FC_TDM_BUS_MODE : state == 3 ? FC_TDM_BUS_COUNT : FC_TDM_BUS_PARAMS;
  const std::int32_t st = vcore_hdl::Check(msg, ch, VCORE_CLASS_DEVICE, fcode);
  if (st != 0) return Done(ch, r, st);
  if (state == 2) return Sent(ch, r, VCORE_TdmBusCount(ch, t->ucBusCount));
  // State 3 sends bus entry 1; states 4 to 6 send entries 2 to 4 while the
  // count asks for them.
  const std::size_t next = state - 3u;
  // With a count of 2, states 3 and 4 send astBus[0] and astBus[1]; state 5 gets next = 2 and
  // completes with 0.
  if (next < t->ucBusCount && next < TDM_MAX_BUSES) return Sent(ch, r, VCORE_TdmBusParams(ch, &t->astBus[next]));
  return Done(ch, r, 0);
}
