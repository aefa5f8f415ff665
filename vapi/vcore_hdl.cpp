/*
 * Shared helpers for the request handlers: they reach a VoIP connection's parameters behind a type
 * check, judge its voice path from them, and set up the wait for an indication.
 */
#include "vapi/vcore_hdl.h"

#include <atomic>

#include "vapi/dmgr.h"
#include "platform/ut_os.h"
#include "platform/ut_timer.h"
#include "vapi/vcore_params.h"

namespace vcore_hdl {

VapiVoipParams* Voip(const VapiChannel* ch) {
  if (ch == nullptr || ch->usConnType != VAPI_CONN_VOIP) return nullptr;
  return static_cast<VapiVoipParams*>(ch->pvConnParams);
}

bool VoicePathOpen(const VapiChannel* ch) {
  const VapiVoipParams* vp = Voip(ch);
  return vp != nullptr && vp->stVopena.uVoiceOperation != 0 && vp->stVceopt.aucByte[VCEOPT_DISABLED] != 1;
}

void ArmIndicationWait(VapiChannel* ch, std::uint16_t fcode) {
  const std::uint32_t secs = std::atomic_ref(DMGR_GetDefaults()->uiResponseTime).load();
  // The fields naming the awaited message and the timer start change under one lock, as a unit.
  UT_SemWait(ch->pstSeqSem, UT_WAIT_FOREVER);
  ch->ucSentCls = 2;
  ch->ucSentType = 3;
  ch->usSentFcode = fcode;
  ch->ucArmedSeq = ch->ucSeqNum;
  ch->ucAwaiting = 1;
  UT_StartTimer(ch->pstRespTimer, secs, VCORE_ResponseTimeout, ch);
  UT_SemPost(ch->pstSeqSem);
}

}  // namespace vcore_hdl
