/*
 * Sets up the DSP's network side through handlers that run one step per call. A step checks the
 * answer in msg to the previous command, then sends the next command and returns 0 to wait, or
 * completes the request through Done. VCORE_BeginStep supplies the request, whose usState selects
 * the step. Device flags link the handlers: the device address needs the Ethernet header flag, and
 * a connection header needs the IP service flag, so they run in that order.
 */
#include "vapi/vcore_ip.h"

#include <atomic>

#include "platform/runtime_params.h"
#include "vapi/gtl.h"
#include "vapi/vcore_cmd.h"
#include "vapi/vcore_cmd_build.h"
#include "vapi/vcore_hdl.h"

using vcore_hdl::Check;

namespace {

// The trace comes first because r may be gone once Finish returns; callers return this result at
// once and leave r and its parameters alone.
std::int32_t Done(const char* name, VapiChannel* ch, VapiRequest* r, std::int32_t st) {
  VCORE_HTRACE(2, "%s: Completing Req (State = %d) Status = %d\n", name, r->usState, st);
  return vcore_hdl::Finish(ch, r, st);
}

bool OnSupervisor(const VapiChannel* ch) { return ch->usDspChannel == GTL_SUPERVISOR_CHANNEL; }

// Voice path open/close on a VoIP connection (VOPENA carries the whole group).
std::int32_t SendVoiceOp(VapiChannel* ch, std::uint32_t op) {
  VapiVoipParams* vp = vcore_hdl::Voip(ch);
  // The stored operation changes along with the command, because VoicePathOpen and the reopening
  // step in VCORE_SetEthMac read it.
  vp->stVopena.uVoiceOperation = op;
  return VCORE_VoipVopena(ch, &vp->stVopena, nullptr);
}

}  // namespace

std::int32_t VCORE_SetIpHdrChnl(VapiChannel* ch, const VapiConnIpParams* p) {
  if (ch == nullptr || ch->pstDev == nullptr) return VAPI_ERR_INVALID_PARAM;
  // A channel that is neither VoIP nor fax, or has no parameters, sends this zeroed group with
  // type of service 0.
  VapiIpHdrGroup g{};
  std::uint8_t tos = 0;
  if (ch->usConnType == VAPI_CONN_VOIP && ch->pvConnParams != nullptr) {
    auto* vp = static_cast<VapiVoipParams*>(ch->pvConnParams);
    // DSCP fills the upper six bits of the byte: 46 gives 46 * 4 = 184. It is stored before the
    // copy below so that g carries it too.
    tos = static_cast<std::uint8_t>((g_ucDscp.load(std::memory_order_relaxed) * 4) & 0xFF);
    vp->stIpHdr.ucTos = tos;
    g = vp->stIpHdr;
  } else if (ch->usConnType == VAPI_CONN_FOIP && ch->pvConnParams != nullptr) {
    g = static_cast<VapiFoipParams*>(ch->pvConnParams)->stIpHdr;
    tos = g.ucTos;
  }
  const std::uint32_t src = p != nullptr ? p->uSrcIpAddr : ch->pstDev->uiDevIpAddr;
  const std::uint32_t dest = p != nullptr ? p->uDestIpAddr : ch->uiDestIpAddr;
  const std::uint16_t sport = p != nullptr ? p->usSrcUdpPort : ch->usSrcUdpPort;
  const std::uint16_t dport = p != nullptr ? p->usDestUdpPort : ch->usDestUdpPort;
  VcoreCmd cmd;
  VCORE_EncIpHdr(OnSupervisor(ch), g, tos, src, dest, sport, dport, &cmd);
  return VCORE_EmitCmd(VCORE_CmdChannelOf(ch), cmd, nullptr);
}

std::int32_t VCORE_SetEthMac(VapiChannel* ch, GtlMessage* msg) {
  static constexpr const char* kName = "VCORE_SetEthMac";
  VapiRequest* r = nullptr;
  if (const std::int32_t st = VCORE_BeginStep(ch, kName, &r); st != 0) return st;
  auto* p = static_cast<VapiEthMacParams*>(r->pvParams);
  if (p == nullptr) return Done(kName, ch, r, VAPI_ERR_INVALID_PARAM);
  const bool dev = OnSupervisor(ch);
  std::int32_t st = 0;
  switch (r->usState) {
    case 1:
      // The flag lives in the caller's block, so it is cleared before use and a leftover 1 can't
      // pass for a closed path.
      p->uiClosedVoice = 0;
      if (!dev) {
        if (ch->usConnType != VAPI_CONN_VOIP) return Done(kName, ch, r, VAPI_ERR_INVALID_OPERATION);
        if (vcore_hdl::VoicePathOpen(ch)) {
          st = SendVoiceOp(ch, 0);
          if (st != 0) return Done(kName, ch, r, st);
          p->uiClosedVoice = 1;
          return 0;
        }
      }
      // With nothing to close, the request moves on by hand, so the header's answer still arrives
      // in state 3.
      r->usState = 2;
      [[fallthrough]];
    case 2:
      // After a fall-through msg holds no VOPENA answer, so it is checked only if this request
      // closed the path.
      if (p->uiClosedVoice != 0) {
        st = Check(msg, ch, VCORE_CLASS_CHANNEL, FC_VOPENA);
        if (st != 0) return Done(kName, ch, r, st);
      }
      st = VCORE_SendEthMacAddr(ch, p->aucSrcMac.data(), p->aucDestMac.data());
      return st != 0 ? Done(kName, ch, r, st) : 0;
    case 3:
      st = dev ? Check(msg, ch, VCORE_CLASS_DEVICE, FC_ETH_HDR_DEVICE) : Check(msg, ch, VCORE_CLASS_CHANNEL, FC_ETH_HDR_CHNL);
      if (dev) {
        // Only the device-level header sets the flag that VCORE_SetDeviceIPAddr requires; a
        // connection's header leaves it alone.
        if (st == 0) std::atomic_ref(ch->pstDev->uiEthHdrSet).store(1);
        return Done(kName, ch, r, st);
      }
      if (st != 0) return Done(kName, ch, r, st);  // the voice path stays closed
      // A path that was closed or disabled beforehand is left as it was; reopening also needs the
      // stored operation to be still 0.
      if (p->uiClosedVoice != 0 && vcore_hdl::Voip(ch)->stVopena.uVoiceOperation == 0) {
        st = SendVoiceOp(ch, 1);
        return st != 0 ? Done(kName, ch, r, st) : 0;
      }
      return Done(kName, ch, r, 0);
    default:
      return Done(kName, ch, r, Check(msg, ch, VCORE_CLASS_CHANNEL, FC_VOPENA));
  }
}

std::int32_t VCORE_SetDeviceIPAddr(VapiChannel* ch, GtlMessage* msg) {
  static constexpr const char* kName = "VCORE_SetDeviceIPAddr";
  VapiRequest* r = nullptr;
  if (const std::int32_t st = VCORE_BeginStep(ch, kName, &r); st != 0) return st;
  VapiDevice* dev = ch->pstDev;
  if (std::atomic_ref(dev->uiEthHdrSet).load() == 0) {
    UT_ErrorLog(UT_MOD_VCORE, "VCORE_SetDeviceIPAddr: Ethernet header not set on Device\n");
    return Done(kName, ch, r, VAPI_ERR_PRECONDITION);
  }
  const auto* p = static_cast<const VapiIpAddrInfo*>(r->pvParams);
  if (p == nullptr) return Done(kName, ch, r, VAPI_ERR_INVALID_PARAM);
  std::int32_t st = 0;
  switch (r->usState) {
    case 1:
      // The service is configured once per device; later address changes start directly with the
      // address command.
      if (std::atomic_ref(dev->uiIpServiceCfg).load() == 0) {
        st = VCORE_IpServiceConfig(ch, p->ucServiceFlag, p->ucServiceMode);
        return st != 0 ? Done(kName, ch, r, st) : 0;
      }
      r->usState = 2;
      [[fallthrough]];
    case 2:
      if (std::atomic_ref(dev->uiIpServiceCfg).load() == 0) {
        // msg is the service answer here: the state was not skipped.
        st = Check(msg, ch, VCORE_CLASS_DEVICE, FC_IP_SERVICE_CONFIG);
        if (st != 0) return Done(kName, ch, r, st);
        // Set only after a good answer, so a refused service is sent again by the next request.
        std::atomic_ref(dev->uiIpServiceCfg).store(1);
      }
      st = p->uMode != 0 ? VCORE_SetIpAddrList(ch, p->auSrcIpAddrs.data(), p->ucNumOfSrcIpAddrs)
                         : VCORE_SetIpAddr(ch, p->auSrcIpAddrs[0]);
      return st != 0 ? Done(kName, ch, r, st) : 0;
    case 3:
      st = Check(msg, ch, VCORE_CLASS_DEVICE, p->uMode != 0 ? FC_IP_ADDR_LIST : FC_IP_ADDR);
      if (st != 0) return Done(kName, ch, r, st);
      // In list mode too, the first address becomes the device address, which VCORE_SetIpHdrChnl
      // uses as source when it gets no parameters.
      std::atomic_ref(dev->uiDevIpAddr).store(p->auSrcIpAddrs[0]);
      std::atomic_ref(dev->uiIpAddrMode).store(p->uMode == 1 ? 1u : 2u);
      if (dev->uiBootState == 0) return Done(kName, ch, r, 0);
      st = VCORE_EnableARP(ch);
      return st != 0 ? Done(kName, ch, r, st) : 0;
    case 4:
      st = Check(msg, ch, VCORE_CLASS_DEVICE, FC_ENABLE_ARP);
      // ICMP goes out only once ARP is confirmed; an ARP error skips it and completes the request.
      if (st == 0) st = VCORE_EnableICMP(ch);
      return st != 0 ? Done(kName, ch, r, st) : 0;
    default:
      return Done(kName, ch, r, Check(msg, ch, VCORE_CLASS_DEVICE, FC_ENABLE_ICMP));
  }
}

std::int32_t VCORE_SetConnIPParams(VapiChannel* ch, GtlMessage* msg) {
  static constexpr const char* kName = "VCORE_SetConnIPParams";
  VapiRequest* r = nullptr;
  if (const std::int32_t st = VCORE_BeginStep(ch, kName, &r); st != 0) return st;
  const auto* p = static_cast<const VapiConnIpParams*>(r->pvParams);
  if (p == nullptr) return Done(kName, ch, r, VAPI_ERR_INVALID_PARAM);
  if (r->usState == 1) {
    if (std::atomic_ref(ch->pstDev->uiIpServiceCfg).load() != 1) {
      UT_ErrorLog(UT_MOD_VCORE,
                  "VCORE_SetConnIPParams:Send IP_SERVICE_CONFIG or call VAPI_SetDeviceIpAddr first\n");
      return Done(kName, ch, r, VAPI_ERR_PRECONDITION);
    }
    if (ch->usConnType != VAPI_CONN_VOIP && ch->usConnType != VAPI_CONN_FOIP)
      return Done(kName, ch, r, VAPI_ERR_INVALID_PARAM);
    const std::int32_t st = VCORE_SetIpHdrChnl(ch, p);
    return st != 0 ? Done(kName, ch, r, st) : 0;
  }
  const std::int32_t st = Check(msg, ch, VCORE_CLASS_CHANNEL, FC_IP_HDR_CHNL);
  if (st == 0) std::atomic_ref(ch->uiIpHdrSet).store(1);
  return Done(kName, ch, r, st);
}
