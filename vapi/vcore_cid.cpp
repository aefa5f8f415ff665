/*
 * Runs each caller-ID request as a series of steps, one handler call per step. VCORE_BeginStep
 * hands over the request, whose usState selects the step, and msg carries the DSP's message that
 * the step has to check. A step either sends the next command and returns through Wait, leaving
 * the request open, or ends the request through Done. The handlers only read usState, so the order
 * of the cases is the order of the commands on the wire.
 */
#include "vapi/vcore_cid.h"

#include "vapi/vcore_cmd.h"
#include "vapi/vcore_cmd_build.h"
#include "vapi/vcore_hdl.h"

using vcore_hdl::Check;

namespace {

// Armed in state 3 and checked in the last state of a generation, so both places must use the same
// code.
constexpr std::uint16_t kCidComplete = 0x803D;

// Returns the status it was given, so a handler can finish the request and leave in one statement.
std::int32_t Done(const char* name, VapiChannel* ch, VapiRequest* r, std::int32_t st) {
  VCORE_HTRACE(2, "%s Completing req (state=%d status=%d conn=%u)\n", name, r->usState, st, ch->uiConnId);
  vcore_hdl::Finish(ch, r, st);
  VCORE_HTRACE(2, "Exiting %s: Status = %d\n", name, st);
  return st;
}

// Returns 0 without finishing the request; a later step has to end it.
std::int32_t Wait(const char* name) {
  VCORE_HTRACE(2, "Exiting %s: Status = %d\n", name, 0);
  return 0;
}

// Must choose as VCORE_EncCidGenMessage does, because state 3 checks the answer against this code.
std::uint16_t MessageFcode(const VapiCidGenBlock& b) { return b.ucMode != 0 ? FC_CIDGEN_MSG_COUNTRY : FC_CIDGEN_MSG; }

}  // namespace

std::int32_t VCORE_StartCallerId(VapiChannel* ch, GtlMessage* msg) {
  static constexpr const char* kName = "VCORE_StartCallerId";
  VapiRequest* r = nullptr;
  if (const std::int32_t st = VCORE_BeginStep(ch, kName, &r); st != 0) return st;
  const auto* b = static_cast<const VapiCidGenBlock*>(r->pvParams);
  if (b == nullptr) return Done(kName, ch, r, VAPI_ERR_INVALID_PARAM);
  switch (r->usState) {
    case 1: {
      const std::int32_t st = VCORE_CidGenOptions(ch, b);
      return st != 0 ? Done(kName, ch, r, st) : Wait(kName);
    }
    case 2: {
      // A failed answer skips the message command and its status ends the request.
      std::int32_t st = Check(msg, ch, VCORE_CLASS_CHANNEL, FC_CIDGEN_OPT);
      if (st == 0) st = VCORE_CidGenMessage(ch, b);
      return st != 0 ? Done(kName, ch, r, st) : Wait(kName);
    }
    case 3: {
      const std::int32_t st = Check(msg, ch, VCORE_CLASS_CHANNEL, MessageFcode(*b));
      if (st != 0) return Done(kName, ch, r, st);
      // Nothing more to send: the request now waits for the indication,
      // for no longer than an answer would be waited for.
      vcore_hdl::ArmIndicationWait(ch, kCidComplete);
      return Wait(kName);
    }
    default:
      return Done(kName, ch, r, Check(msg, ch, VCORE_CLASS_CHANNEL, kCidComplete, 3));
  }
}

std::int32_t VCORE_StopCallerId(VapiChannel* ch, GtlMessage* msg) {
  static constexpr const char* kName = "VCORE_StopCallerId";
  VapiRequest* r = nullptr;
  if (const std::int32_t st = VCORE_BeginStep(ch, kName, &r); st != 0) return st;
  // Needs no parameter block: one command goes out, and its answer ends the request either way.
  if (r->usState == 1) {
    const std::int32_t st = VCORE_CidGenStop(ch);
    return st != 0 ? Done(kName, ch, r, st) : Wait(kName);
  }
  return Done(kName, ch, r, Check(msg, ch, VCORE_CLASS_CHANNEL, FC_CIDGEN_STOP));
}

std::int32_t VCORE_EnableCIDDetection(VapiChannel* ch, GtlMessage* msg) {
  static constexpr const char* kName = "VCORE_EnableCIDDetection";
  VapiRequest* r = nullptr;
  if (const std::int32_t st = VCORE_BeginStep(ch, kName, &r); st != 0) return st;
  auto* b = static_cast<VapiCidDetBlock*>(r->pvParams);
  if (b == nullptr) return Done(kName, ch, r, VAPI_ERR_INVALID_PARAM);
  VCORE_HTRACE(2, "CIDDEnableType : ucEnableType = %d\n", b->ucEnableType);
  std::int32_t st = 0;
  switch (r->usState) {
    case 1:
      if (b->ucEnableType == 0 || b->ucEnableType == 1) {
        st = VCORE_CidDetEnable(ch, b->ucEnableType);
      } else {
        // Any other type is both: off first, then on.
        b->ucEnableType = 2;
        // The stored 2 replaces types such as 5, so the later steps can test for a single value.
        st = VCORE_CidDetEnable(ch, 0);
      }
      return st != 0 ? Done(kName, ch, r, st) : Wait(kName);
    case 2:
      st = Check(msg, ch, VCORE_CLASS_CHANNEL, FC_CIDDET_ENABLE);
      // With type 2 this answer belongs to the off command, so on follows; with 0 or 1 the
      // switching is done and the options follow.
      if (st == 0) st = b->ucEnableType == 2 ? VCORE_CidDetEnable(ch, 1) : VCORE_CidDetOptions(ch, b);
      return st != 0 ? Done(kName, ch, r, st) : Wait(kName);
    case 3:
      // For types 0 and 1 this is the options answer and the end; for type 2 it is the answer to
      // on, which leaves the options for one more step.
      if (b->ucEnableType != 2) return Done(kName, ch, r, Check(msg, ch, VCORE_CLASS_CHANNEL, FC_CIDDET_OPT));
      st = Check(msg, ch, VCORE_CLASS_CHANNEL, FC_CIDDET_ENABLE);
      if (st == 0) st = VCORE_CidDetOptions(ch, b);
      return st != 0 ? Done(kName, ch, r, st) : Wait(kName);
    default:
      return Done(kName, ch, r, Check(msg, ch, VCORE_CLASS_CHANNEL, FC_CIDDET_OPT));
  }
}
