/*
 * Runs changes to a live connection as small state machines, each call advancing one request by
 * one step. A handler takes its request from VCORE_BeginStep, picks the step by usState, and
 * either sends a command and returns 0 to wait, or ends the request through Done. From the second
 * step on, msg is the reply to the command sent before, and Check turns it into a status. The
 * codec, packet interval and SSRC handlers share the channel's stored stVopena block, so a field
 * one of them writes goes out with the next voice command of another.
 */
#include "vapi/vcore_set.h"

#include <atomic>

#include "vapi/vcore_cmd.h"
#include "vapi/vcore_cmd_build.h"
#include "vapi/vcore_hdl.h"
#include "vapi/vcore_ip.h"
#include "vapi/vcore_params.h"

using vcore_hdl::Check;
using vcore_hdl::Voip;

namespace {

// The handlers pass the same constants to Check, so the code a builder sends and the one its
// handler expects back must change together.
constexpr std::uint16_t FC_PLTYP_SET = 0x802B;
constexpr std::uint16_t FC_PLTYP_SET_RX = 0x802D;
constexpr std::uint16_t FC_NTE_SEND = 0x801E;

// Ends the request with st and returns the same value, so handlers can write return Done(...). The
// state is traced before Finish, and r is not touched after it.
std::int32_t Done(const char* name, VapiChannel* ch, VapiRequest* r, std::int32_t st) {
  VCORE_HTRACE(2, "%s: Completing Req (State = %d) Status = %d\n", name, r->usState, st);
  vcore_hdl::Finish(ch, r, st);
  VCORE_HTRACE(2, "%s: Exiting with status %d\n", name, st);
  return st;
}

// Takes the result of a send. A nonzero value means no reply is to be waited for, so the request
// ends at once; 0 leaves it open for the next step.
std::int32_t Waiting(const char* name, VapiChannel* ch, VapiRequest* r, std::int32_t sent) {
  if (sent != 0) return Done(name, ch, r, sent);
  VCORE_HTRACE(2, "%s: Exiting with status %d\n", name, 0);
  return 0;
}

// Writes op into the stored block before sending, so uVoiceOperation reflects the last operation
// requested, not the last one confirmed. The callers must have ruled out a null Voip(ch).
std::int32_t SendVoiceOp(VapiChannel* ch, std::uint32_t op) {
  VapiVoipParams* vp = Voip(ch);
  vp->stVopena.uVoiceOperation = op;
  return VCORE_VoipVopena(ch, &vp->stVopena, nullptr);
}

std::int32_t Emit(VapiChannel* ch, const VcoreCmd& cmd) { return VCORE_EmitCmd(VCORE_CmdChannelOf(ch), cmd, nullptr); }

}  // namespace

std::int32_t VCORE_PlTypSet(VapiChannel* ch, std::uint16_t codec, std::uint8_t pt, std::uint8_t flag) {
  if (ch == nullptr) return VAPI_ERR_INVALID_PARAM;
  VcoreCmd cmd;
  cmd.ucClass = VCORE_CLASS_CHANNEL;
  cmd.ucType = 0;
  // Only the exact value 1 selects the RX code; every other flag value gives FC_PLTYP_SET.
  cmd.usFcode = flag == 1 ? FC_PLTYP_SET_RX : FC_PLTYP_SET;
  // Lengths in both builders are 8 plus 2 per parameter word: one word gives 10, two give 12,
  // seven give 22.
  cmd.ucLength = 10;
  // Codec in the high byte, payload type in the low one: codec 3 with type 97 gives 3 * 256 + 97 =
  // 865, or 0x0361. A codec above 255 would lose its upper bits in the cast.
  cmd.Word(0, static_cast<std::uint16_t>(codec * 256 + pt));
  return Emit(ch, cmd);
}

std::int32_t VCORE_SendNteCmd(VapiChannel* ch, std::uint32_t event, std::uint32_t d, std::uint16_t b, std::uint16_t e,
                              std::uint16_t c) {
  if (ch == nullptr) return VAPI_ERR_INVALID_PARAM;
  VcoreCmd cmd;
  cmd.ucClass = VCORE_CLASS_CHANNEL;
  cmd.ucType = 0;
  cmd.usFcode = FC_NTE_SEND;
  // High half first: event 0x01020304 goes out as 0x0102, then 0x0304.
  cmd.Word(0, static_cast<std::uint16_t>(event >> 16));
  cmd.Word(1, static_cast<std::uint16_t>(event));
  cmd.ucLength = 12;
  // b decides the form of the command: when it is 0, c, d and e are ignored. The words go out as
  // b, c, d, e, which differs from the parameter order.
  if (b != 0) {
    cmd.Word(2, b);
    cmd.Word(3, c);
    cmd.Word(4, static_cast<std::uint16_t>(d >> 16));
    cmd.Word(5, static_cast<std::uint16_t>(d));
    cmd.Word(6, e);
    cmd.ucLength = 22;
  }
  return Emit(ch, cmd);
}

std::int32_t VCORE_SetSrcDestConIpUdp(VapiChannel* ch, GtlMessage* msg) {
  static constexpr const char* kName = "VCORE_SetSrcDestConIpUdp";
  VapiRequest* r = nullptr;
  // A nonzero status is returned as it is, without Done, because r can't be relied on here.
  if (const std::int32_t st = VCORE_BeginStep(ch, kName, &r); st != 0) return st;
  if (ch->usConnType != VAPI_CONN_VOIP && ch->usConnType != VAPI_CONN_FOIP)
    return Done(kName, ch, r, VAPI_ERR_INVALID_OPERATION);
  const auto* p = static_cast<const VapiSrcDestParams*>(r->pvParams);
  if (p == nullptr) return Done(kName, ch, r, VAPI_ERR_INVALID_PARAM);
  if (r->usState == 1) {
    if (std::atomic_ref(ch->pstDev->uiIpServiceCfg).load() != 1) {
      UT_ErrorLog(UT_MOD_VCORE,
                  "VCORE_SetSrcDestConIpUdp:Send IP_SERVICE_CONFIG or call VAPI_SetDeviceIpAddr first\n");
      return Done(kName, ch, r, VAPI_ERR_PRECONDITION);
    }
    // Only the fields of the chosen kind are read. Setting the destination first may end with
    // VAPI_ERR_SRC_UDP_MISSING; a later call with the source port then finds the destination
    // stored and sends the header.
    if (p->ucKind == VAPI_SET_DEST) {
      ch->uiDestIpAddr = p->uIpAddr;
      ch->usDestUdpPort = p->usDestUdpPort;
    } else {
      ch->usSrcUdpPort = p->usSrcUdpPort;
    }
    // The stored value stays whatever is still missing.
    if (std::atomic_ref(ch->pstDev->uiDevIpAddr).load() == 0) {
      UT_ErrorLog(UT_MOD_VCORE, "VCORE_SetSrcDestConIpUdp:Call VAPI_SetDeviceIPAddr first\n");
      return Done(kName, ch, r, VAPI_ERR_DEVIP_NOTSET);
    }
    if (ch->uiDestIpAddr == 0 || ch->usDestUdpPort == 0) {
      VCORE_HTRACE(2, "VCORE_SetSrcDestConIpUdp:Incomplete info - Dest IP/UDP missing\n");
      return Done(kName, ch, r, VAPI_ERR_DEST_IP_UDP_MISSING);
    }
    if (ch->usSrcUdpPort == 0) {
      VCORE_HTRACE(2, "VCORE_SetSrcDestConIpUdp:Incomplete info - Src UDP missing\n");
      return Done(kName, ch, r, VAPI_ERR_SRC_UDP_MISSING);
    }
    return Waiting(kName, ch, r, VCORE_SetIpHdrChnl(ch, nullptr));
  }
  const std::int32_t st = Check(msg, ch, VCORE_CLASS_CHANNEL, FC_IP_HDR_CHNL);
  // Set only once the device has accepted the header, not when it is sent.
  if (st == 0) std::atomic_ref(ch->uiIpHdrSet).store(1);
  return Done(kName, ch, r, st);
}

std::int32_t VCORE_SetCodecType(VapiChannel* ch, GtlMessage* msg) {
  static constexpr const char* kName = "VCORE_SetCodecType";
  VapiRequest* r = nullptr;
  if (const std::int32_t st = VCORE_BeginStep(ch, kName, &r); st != 0) return st;
  auto* p = static_cast<VapiCodecParams*>(r->pvParams);
  VapiVoipParams* vp = Voip(ch);
  // Completion: the new codec stays only when it was fully applied.
  auto finish = [&](std::int32_t st) {
    if (st == 0 && p->ucDone != 0) vp->uCodecIndex = p->uCodecIndex;
    else vp->stVopena.uRtpHeaderPT = p->uSavedPt;
    if (p->iSavedErr != 0) st = p->iSavedErr;
    return Done(kName, ch, r, st);
  };
  std::int32_t st = 0;
  switch (r->usState) {
    case 1:
      if (vp == nullptr) return Done(kName, ch, r, VAPI_ERR_INVALID_OPERATION);
      if (ch->uiPartKind == VAPI_PART_TDM) return Done(kName, ch, r, VAPI_ERR_PRECONDITION);
      if (p == nullptr || p->uCodecIndex >= vp->astPtTable.size()) return Done(kName, ch, r, VAPI_ERR_INVALID_PARAM);
      p->ucDone = 0;
      p->iSavedErr = 0;
      p->uSavedPt = vp->stVopena.uRtpHeaderPT;
      // Stored before the close is sent, so the same block serves the close and the reopen;
      // uSavedPt allows the way back.
      vp->stVopena.uRtpHeaderPT = vp->astPtTable[p->uCodecIndex].ucPayloadType;
      if (vp->stVopena.uVoiceOperation == 0) {
        // Used when the voice path next opens.
        p->ucDone = 1;
        return finish(0);
      }
      st = SendVoiceOp(ch, 0);
      return st != 0 ? finish(st) : 0;
    case 2:
      st = Check(msg, ch, VCORE_CLASS_CHANNEL, FC_VOPENA);
      if (st == 0) st = SendVoiceOp(ch, 1);
      return st != 0 ? finish(st) : 0;
    case 3:
      st = Check(msg, ch, VCORE_CLASS_CHANNEL, FC_VOPENA);
      if (st == 0) {
        p->ucDone = 1;
        return finish(0);
      }
      // Reopen with the payload type that worked before.
      p->iSavedErr = st;
      vp->stVopena.uRtpHeaderPT = p->uSavedPt;
      st = SendVoiceOp(ch, 1);
      return st != 0 ? finish(st) : 0;
    // Reply to the fallback reopen. ucDone is still 0, so even a good reply keeps the old codec
    // index.
    default:
      return finish(Check(msg, ch, VCORE_CLASS_CHANNEL, FC_VOPENA));
  }
}

std::int32_t VCORE_SetPacketInterval(VapiChannel* ch, GtlMessage* msg) {
  static constexpr const char* kName = "VAPI_SetPacketInterval";
  VapiRequest* r = nullptr;
  if (const std::int32_t st = VCORE_BeginStep(ch, kName, &r); st != 0) return st;
  auto* p = static_cast<VapiPacketIntervalParams*>(r->pvParams);
  VapiVoipParams* vp = Voip(ch);
  std::int32_t st = 0;
  switch (r->usState) {
    case 1:
      if (p == nullptr) return Done(kName, ch, r, VAPI_ERR_INVALID_PARAM);
      if (vp == nullptr) return Done(kName, ch, r, VAPI_ERR_INVALID_OPERATION);
      p->uClosedVoice = 0;
      if (vcore_hdl::VoicePathOpen(ch)) {
        p->uClosedVoice = 1;
        return Waiting(kName, ch, r, SendVoiceOp(ch, 0));
      }
      // Nothing was sent, so the step is advanced by hand; the reply to the VCEOPT command then
      // belongs to case 3 on both paths.
      r->usState = 2;
      [[fallthrough]];
    case 2:
      // With the voice path already closed at the start, msg is no VOPENA reply and must not be
      // checked as one.
      if (p->uClosedVoice != 0) {
        st = Check(msg, ch, VCORE_CLASS_CHANNEL, FC_VOPENA);
        if (st != 0) return Done(kName, ch, r, st);
      }
      vp->stVceopt.aucByte[0] = p->ucInterval;
      return Waiting(kName, ch, r, VCORE_VoipVceopt(ch, &vp->stVceopt, nullptr));
    case 3:
      st = Check(msg, ch, VCORE_CLASS_CHANNEL, FC_VCEOPT);
      if (st != 0) return Done(kName, ch, r, st);
      // Reopens only what this request closed, and only while the stored operation is still 0.
      if (p->uClosedVoice != 0 && vp->stVopena.uVoiceOperation == 0) return Waiting(kName, ch, r, SendVoiceOp(ch, 1));
      return Done(kName, ch, r, 0);
    default:
      return Done(kName, ch, r, Check(msg, ch, VCORE_CLASS_CHANNEL, FC_VOPENA));
  }
}

std::int32_t VCORE_SetPayloadType(VapiChannel* ch, GtlMessage* msg) {
  static constexpr const char* kName = "VCORE_SetPayloadType";
  VapiRequest* r = nullptr;
  if (const std::int32_t st = VCORE_BeginStep(ch, kName, &r); st != 0) return st;
  const auto* p = static_cast<const VapiPayloadTypeParams*>(r->pvParams);
  if (p == nullptr) return Done(kName, ch, r, VAPI_ERR_INVALID_PARAM);
  // The table feeds VCORE_SetCodecType, so it is updated only after success and not for direction
  // 1. A missing VoIP block or an index outside the table skips the update without changing the
  // status.
  auto finish = [&](std::int32_t st) {
    VapiVoipParams* vp = Voip(ch);
    if (st == 0 && vp != nullptr && p->ucDirection != 1 && p->uCodecIndex < vp->astPtTable.size())
      vp->astPtTable[p->uCodecIndex].ucPayloadType = p->ucPayloadType;
    return Done(kName, ch, r, st);
  };
  switch (r->usState) {
    case 1:
      return Waiting(kName, ch, r,
                     VCORE_PlTypSet(ch, p->usDspCodecId, p->ucPayloadType, p->ucDirection == 1 ? 1 : 0));
    case 2:
      if (p->ucDirection == 1) return finish(Check(msg, ch, VCORE_CLASS_CHANNEL, FC_PLTYP_SET_RX));
      // Direction 0 ends here. Direction 2 goes on to send the same type with flag 1, and the
      // default case checks that reply, so the table changes only when both commands succeeded.
      if (const std::int32_t st = Check(msg, ch, VCORE_CLASS_CHANNEL, FC_PLTYP_SET); st != 0 || p->ucDirection != 2)
        return finish(st);
      return Waiting(kName, ch, r, VCORE_PlTypSet(ch, p->usDspCodecId, p->ucPayloadType, 1));
    default:
      return finish(Check(msg, ch, VCORE_CLASS_CHANNEL, FC_PLTYP_SET_RX));
  }
}

std::int32_t VCORE_EchoCancellorReset(VapiChannel* ch, GtlMessage* msg) {
  static constexpr const char* kName = "VCORE_EchoCancellorReset";
  VapiRequest* r = nullptr;
  if (const std::int32_t st = VCORE_BeginStep(ch, kName, &r); st != 0) return st;
  if (r->usState == 1) {
    VapiVoipParams* vp = Voip(ch);
    if (vp == nullptr) return Done(kName, ch, r, VAPI_ERR_INVALID_OPERATION);
    // Sends the stored echo-canceller settings again unchanged; the request needs no parameter
    // block.
    return Waiting(kName, ch, r, VCORE_VoipEchoCancel(ch, &vp->stEchoCan, nullptr));
  }
  return Done(kName, ch, r, Check(msg, ch, VCORE_CLASS_CHANNEL, FC_ECHOCAN));
}

std::int32_t VCORE_SendNte(VapiChannel* ch, GtlMessage* msg) {
  static constexpr const char* kName = "VCORE_SendNte";
  VapiRequest* r = nullptr;
  if (const std::int32_t st = VCORE_BeginStep(ch, kName, &r); st != 0) return st;
  if (r->usState == 1) {
    // The parameters are needed only to build the command, so the reply step does not look at
    // them.
    const auto* p = static_cast<const VapiNteParams*>(r->pvParams);
    if (p == nullptr) return Done(kName, ch, r, VAPI_ERR_INVALID_PARAM);
    if (Voip(ch) == nullptr) return Done(kName, ch, r, VAPI_ERR_INVALID_OPERATION);
    return Waiting(kName, ch, r, VCORE_SendNteCmd(ch, p->uEvent, p->uD, p->usB, p->usE, p->usC));
  }
  return Done(kName, ch, r, Check(msg, ch, VCORE_CLASS_CHANNEL, FC_NTE_SEND));
}

std::int32_t VCORE_SetRtpSsrcHeader(VapiChannel* ch, GtlMessage* msg) {
  static constexpr const char* kName = "VCORE_SetRtpSsrcHeader";
  VapiRequest* r = nullptr;
  if (const std::int32_t st = VCORE_BeginStep(ch, kName, &r); st != 0) return st;
  if (r->usState == 1) {
    const auto* ssrc = static_cast<const std::uint32_t*>(r->pvParams);
    if (ssrc == nullptr) return Done(kName, ch, r, VAPI_ERR_INVALID_PARAM);
    VapiVoipParams* vp = Voip(ch);
    if (vp == nullptr) return Done(kName, ch, r, VAPI_ERR_INVALID_OPERATION);
    // The SSRC travels in the full VOPENA block, which goes out with the stored voice operation
    // and payload type. It stays stored, so later closes and reopens carry it too.
    vp->stVopena.uSSRC = *ssrc;
    return Waiting(kName, ch, r, VCORE_VoipVopena(ch, &vp->stVopena, nullptr));
  }
  return Done(kName, ch, r, Check(msg, ch, VCORE_CLASS_CHANNEL, FC_VOPENA));
}
