/*
 * Turns typed settings into DSP commands through two layers of same-named overloads. The lower
 * layer works on a VcoreCmdChannel: an encoder fills a zeroed VcoreCmd, then VCORE_EmitCmd sends
 * it alone or appends it to the caller's frame. The upper layer takes a VapiChannel, checks it for
 * NULL and converts it with VCORE_CmdChannelOf before calling its counterpart. The mirror
 * functions go the other way: they copy passed-through commands into the VoIP connection's stored
 * parameters and note an IP header on the channel.
 */
#include "vapi/vcore_cmd_build.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/runtime_params.h"
#include "vapi/vcore_req.h"
#include "platform/ut_trace.h"

// A NULL channel or group is a programming error of the handler: stop with
// the failed condition and the builder's name, in release builds too.
#define VCORE_ASSERT(cond)                                                                              \
  do {                                                                                                  \
    if (!(cond)) {                                                                                      \
      std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", __FILE__, __LINE__, __func__, #cond); \
      std::abort();                                                                                     \
    }                                                                                                   \
  } while (0)

namespace {

// Encodes with enc and places the result, or returns the refusal.
template <class Enc>
std::int32_t Build(VcoreChnl ch, GtlMessage* frame, VcoreBuf buf, Enc enc) {
  // Starts zeroed through its member initialisers, so parameter bytes the encoder leaves alone go
  // out as zero padding. A command of length 10 (8 header bytes, 2 of parameters) takes 12 bytes
  // on the wire, the last 2 from here.
  VcoreCmd cmd;
  // A refusal returns before VCORE_EmitCmd, so nothing is sent and a caller's frame keeps its size
  // and contents.
  if (const std::int32_t st = enc(&cmd); st != 0) return st;
  // With a frame, 0 means appended, not delivered. Without one, the result is the status of the
  // send, or VCORE_ERR_NOMEM when a heap buffer was wanted and not to be had. buf matters only
  // when the command goes alone.
  return VCORE_EmitCmd(ch, cmd, frame, buf);
}

// Builders without bounds.
template <class Enc>
std::int32_t Send(VcoreChnl ch, Enc enc) {
  // Takes encoders that return nothing, so the status can come only from placing and sending. An
  // encoder that can refuse must go through Build, or its refusal would be lost.
  VcoreCmd cmd;
  enc(&cmd);
  return VCORE_EmitCmd(ch, cmd, nullptr, VcoreBuf::kStack);
}

// Redirects a copy to the device's supervisor channel. Only the DSP channel number changes: the
// sequence counter, its semaphore and the pointer handed to pfnSend stay those of the caller's
// channel, and the caller's own record is not touched.
VcoreCmdChannel OnSupervisor(VcoreChnl ch) {
  VcoreCmdChannel s = ch;
  s.usDspChannel = GTL_SUPERVISOR_CHANNEL;
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Voice and fax options: heap buffer when alone.

std::int32_t VCORE_VoipVceopt(VcoreChnl pstChnl, const VapiVceopt* pstVceParams, GtlMessage* frame) {
  VCORE_ASSERT(pstVceParams != ((void *)0));
  // The lambda holds its captures by reference, which is sound because Build runs it before
  // returning and keeps no copy. The other builders rely on the same thing.
  return Build(pstChnl, frame, VcoreBuf::kHeap, [&](VcoreCmd* c) { return VCORE_EncVceopt(*pstVceParams, c); });
}

// Passing one frame to several option builders lines their commands up back to back: two commands
// of length 10 occupy 24 bytes. Nothing goes out until the caller sends the frame, whose body must
// have room for each padded command.
std::int32_t VCORE_VoipVopena(VcoreChnl pstChnl, const VapiVopena* pstVopena, GtlMessage* frame) {
  VCORE_ASSERT(pstVopena != ((void *)0));
  return Build(pstChnl, frame, VcoreBuf::kHeap, [&](VcoreCmd* c) { return VCORE_EncVopena(*pstVopena, c); });
}

std::int32_t VCORE_VoipJbopt(VcoreChnl pstChnl, const VapiJbopt* pstJbopt, GtlMessage* frame) {
  VCORE_ASSERT(pstJbopt != ((void *)0));
  return Build(pstChnl, frame, VcoreBuf::kHeap, [&](VcoreCmd* c) { return VCORE_EncJbopt(*pstJbopt, c); });
}

// The encoder checks the gains before anything is placed, so a value out of bounds gives
// VCORE_ERR_PARAM while a NULL pointer stops the process.
std::int32_t VCORE_VoipDgain(VcoreChnl pstChnl, const VapiDgain* pstDgainParams, GtlMessage* frame) {
  VCORE_ASSERT(pstDgainParams != ((void *)0));
  return Build(pstChnl, frame, VcoreBuf::kHeap, [&](VcoreCmd* c) { return VCORE_EncDgain(*pstDgainParams, c); });
}

// When a builder in a series refuses, commands appended to the frame by earlier ones stay there.
// The caller decides whether to send or drop the partly filled frame.
std::int32_t VCORE_VoipDtmfOpt(VcoreChnl pstChnl, const VapiDtmfOpt* pstDtmpOpt, GtlMessage* frame) {
  VCORE_ASSERT(pstDtmpOpt != ((void *)0));
  return Build(pstChnl, frame, VcoreBuf::kHeap, [&](VcoreCmd* c) { return VCORE_EncDtmfOpt(*pstDtmpOpt, c); });
}

std::int32_t VCORE_VoipEchoCancel(VcoreChnl pstChnl, const VapiEchoCan* pstECanParams, GtlMessage* frame) {
  VCORE_ASSERT(pstECanParams != ((void *)0));
  return Build(pstChnl, frame, VcoreBuf::kHeap,
               [&](VcoreCmd* c) { return VCORE_EncEchoCancel(*pstECanParams, c); });
}

std::int32_t VCORE_VoipMiscOpt(VcoreChnl pstChnl, const VapiMiscFlags* pstFlags, GtlMessage* frame) {
  VCORE_ASSERT(pstFlags != ((void *)0));
  return Build(pstChnl, frame, VcoreBuf::kHeap, [&](VcoreCmd* c) { return VCORE_EncMiscOpt(*pstFlags, c); });
}

// Appending also rewrites the sequence number in the frame's first command, so after a series the
// frame carries the number read by the last successful append.
std::int32_t VCORE_VoipFeatureFlags(VcoreChnl pstChnl, const VapiFeatureFlags* pstFlags, GtlMessage* frame) {
  VCORE_ASSERT(pstFlags != ((void *)0));
  return Build(pstChnl, frame, VcoreBuf::kHeap, [&](VcoreCmd* c) { return VCORE_EncFeatureFlags(*pstFlags, c); });
}

// Takes no frame, so this command cannot be batched with the other voice options. It is built on
// the stack and needs no heap buffer.
std::int32_t VCORE_VoipRPPH(VcoreChnl pstChnl, const VapiRpph* pstRpphParams) {
  VCORE_ASSERT(pstRpphParams != ((void *)0));
  return Build(pstChnl, nullptr, VcoreBuf::kStack, [&](VcoreCmd* c) { return VCORE_EncRpph(*pstRpphParams, c); });
}

std::int32_t VCORE_FaxOptions(VcoreChnl pstChnl, const VapiFaxOptions* pstFaxOpt, GtlMessage* frame) {
  VCORE_ASSERT(pstFaxOpt != ((void *)0));
  return Build(pstChnl, frame, VcoreBuf::kHeap, [&](VcoreCmd* c) { return VCORE_EncFaxOptions(*pstFaxOpt, c); });
}

// The level comes by value, so there is no pointer to assert; bounds are left to the encoder,
// which may refuse.
std::int32_t VCORE_FaxLevel(VcoreChnl pstChnl, std::uint8_t level, GtlMessage* frame) {
  return Build(pstChnl, frame, VcoreBuf::kHeap, [&](VcoreCmd* c) { return VCORE_EncFaxLevel(level, c); });
}

// ---------------------------------------------------------------------------
// Commands always sent alone, built on the stack.

std::int32_t VCORE_DeviceSetupCmd(VcoreChnl pstChnl, std::uint8_t on) {
  return Send(pstChnl, [&](VcoreCmd* c) { VCORE_EncDeviceSetup(on, c); });
}

// Goes out on the supervisor channel whatever DSP channel pstChnl carries.
std::int32_t VCORE_SpuFeatureCmd(VcoreChnl pstChnl) {
  return Send(OnSupervisor(pstChnl), [&](VcoreCmd* c) { VCORE_EncSpuFeature(c); });
}

// Sent on the supervisor channel, since the DSP channel being asked for cannot yet receive
// commands of its own. The caller's record keeps its DSP channel number; nothing here stores a new
// one.
std::int32_t VCORE_CreateChannel(VcoreChnl pstChnl, std::uint16_t conn_type, std::uint16_t creation_param) {
  return Send(OnSupervisor(pstChnl), [&](VcoreCmd* c) { VCORE_EncCreateChannel(conn_type, creation_param, c); });
}

// Unlike creation, this does not switch to the supervisor channel: the command travels on the
// channel in pstChnl, while dsp_channel is the parameter naming the one to destroy. The two may
// differ, so the caller must pick both.
std::int32_t VCORE_DestroyChannel(VcoreChnl pstChnl, std::uint16_t dsp_channel) {
  // The level is tested first so that the arguments are not formatted for nothing. A module level
  // of 2 or lower prints the line, 3 or higher skips it.
  if (UT_TraceLevels[UT_MOD_VCORE] <= 2)
    UT_Trace(UT_MOD_VCORE, 2, "VCORE_DestroyChannel->Dev-%u,Ch-%u\n", static_cast<unsigned>(pstChnl.uDeviceId),
             static_cast<unsigned>(dsp_channel));
  return Send(pstChnl, [&](VcoreCmd* c) { VCORE_EncDestroyChannel(dsp_channel, c); });
}

// Uses Build although it is sent alone, because the encoder can refuse the option and that status
// must reach the caller.
std::int32_t VCORE_DeviceByteCmd(VcoreChnl pstChnl, std::uint8_t option) {
  return Build(pstChnl, nullptr, VcoreBuf::kStack, [&](VcoreCmd* c) { return VCORE_EncDeviceByte(option, c); });
}

std::int32_t VCORE_SendEthMacAddr(VcoreChnl pstChnl, const std::uint8_t* pastSrcEthMac,
                                  const std::uint8_t* pastDestEthMac) {
  VCORE_ASSERT(pastSrcEthMac != ((void *)0));
  VCORE_ASSERT(pastDestEthMac != ((void *)0));
  // One copy of each: the length and the tag must agree even when the
  // configuration or LLDP changes them meanwhile.
  const std::uint16_t vlan_id = std::atomic_ref<std::uint16_t>(g_usVlanId).load(std::memory_order_relaxed);
  // The encoder joins both values in the tag control word: VLAN 100 with priority 5 gives 100 | 5
  // << 13 = 41060, or 0xA064. With vlan_id 0xFFFF the header is untagged and the priority has no
  // effect.
  const std::uint8_t priority = g_ucVlanPriority.load(std::memory_order_relaxed);
  // The target channel decides which header is written: the device's own on the supervisor
  // channel, a connection's on any other.
  const bool supervisor = pstChnl.usDspChannel == GTL_SUPERVISOR_CHANNEL;
  return Send(pstChnl,
              [&](VcoreCmd* c) { VCORE_EncEthHdr(supervisor, pastSrcEthMac, pastDestEthMac, vlan_id, priority, c); });
}

std::int32_t VCORE_IpServiceConfig(VcoreChnl pstChnl, std::uint8_t service_flag, std::uint8_t service_mode) {
  return Send(pstChnl, [&](VcoreCmd* c) { VCORE_EncIpServiceConfig(service_flag, service_mode, c); });
}

// The address must already be in network order in memory. It is copied byte for byte, so a value
// in host order would reach the DSP reversed on a little-endian machine.
std::int32_t VCORE_SetIpAddr(VcoreChnl pstChnl, std::uint32_t address) {
  return Send(pstChnl, [&](VcoreCmd* c) { VCORE_EncSetIpAddr(address, c); });
}

// A count above VAPI_MAX_IP_ADDRS is refused by the encoder and nothing is sent. addresses must
// hold count entries in network order; the pointer is not checked here.
std::int32_t VCORE_SetIpAddrList(VcoreChnl pstChnl, const std::uint32_t* addresses, std::uint8_t count) {
  return Build(pstChnl, nullptr, VcoreBuf::kStack,
               [&](VcoreCmd* c) { return VCORE_EncSetIpAddrList(addresses, count, c); });
}

std::int32_t VCORE_EnableARP(VcoreChnl pstChnl) {
  return Send(pstChnl, [](VcoreCmd* c) { VCORE_EncEnableArp(c); });
}

std::int32_t VCORE_EnableICMP(VcoreChnl pstChnl) {
  return Send(pstChnl, [](VcoreCmd* c) { VCORE_EncEnableIcmp(c); });
}

// Sent to the channel in pstChnl; the peer appears only as a parameter, by its DSP channel number.
// VCORE_G711LoopPeer instead names its peer by creation parameter, so the two values must not be
// swapped.
std::int32_t VCORE_VoipLoopback(VcoreChnl pstChnl, std::uint16_t peer_dsp_channel, std::uint32_t type) {
  return Send(pstChnl, [&](VcoreCmd* c) { VCORE_EncVoipLoopback(peer_dsp_channel, type, c); });
}

std::int32_t VCORE_G711LoopStart(VcoreChnl pstChnl) {
  return Send(pstChnl, [](VcoreCmd* c) { VCORE_EncG711LoopStart(c); });
}

std::int32_t VCORE_G711LoopPeer(VcoreChnl pstChnl, std::uint16_t peer_creation_param) {
  return Send(pstChnl, [&](VcoreCmd* c) { VCORE_EncG711LoopPeer(peer_creation_param, c); });
}

// A missing block is returned as VCORE_ERR_PARAM, where the option builders above would abort. The
// check must precede Build, as the lambda dereferences the pointer.
std::int32_t VCORE_CidGenOptions(VcoreChnl pstChnl, const VapiCidGenBlock* block) {
  if (block == nullptr) return VCORE_ERR_PARAM;
  return Build(pstChnl, nullptr, VcoreBuf::kStack, [&](VcoreCmd* c) { return VCORE_EncCidGenOptions(*block, c); });
}

// The 8-bit length counts the 8 header bytes too, which leaves 255 - 8 = 247 for parameters. A
// longer message is refused whole, not cut short.
std::int32_t VCORE_CidGenMessage(VcoreChnl pstChnl, const VapiCidGenBlock* block) {
  if (block == nullptr) return VCORE_ERR_PARAM;
  return Build(pstChnl, nullptr, VcoreBuf::kStack, [&](VcoreCmd* c) { return VCORE_EncCidGenMessage(*block, c); });
}

std::int32_t VCORE_CidGenStop(VcoreChnl pstChnl) {
  return Send(pstChnl, [](VcoreCmd* c) { VCORE_EncCidGenStop(c); });
}

// The NULL check is the only refusal made before sending, since this encoder returns no status.
std::int32_t VCORE_CidDetOptions(VcoreChnl pstChnl, const VapiCidDetBlock* block) {
  if (block == nullptr) return VCORE_ERR_PARAM;
  return Send(pstChnl, [&](VcoreCmd* c) { VCORE_EncCidDetOptions(*block, c); });
}

std::int32_t VCORE_CidDetEnable(VcoreChnl pstChnl, std::uint8_t on) {
  return Send(pstChnl, [&](VcoreCmd* c) { VCORE_EncCidDetEnable(on, c); });
}

std::int32_t VCORE_ToneGenStart(VcoreChnl pstChnl, const VapiToneRow* row) {
  if (row == nullptr) return VCORE_ERR_PARAM;
  return Build(pstChnl, nullptr, VcoreBuf::kStack, [&](VcoreCmd* c) { return VCORE_EncToneGenStart(*row, c); });
}

std::int32_t VCORE_ToneGenStop(VcoreChnl pstChnl, std::uint16_t stop_param) {
  return Send(pstChnl, [&](VcoreCmd* c) { VCORE_EncToneGenStop(stop_param, c); });
}

// The encoder checks the whole record, including each of the first count bus entries, before the
// mode command is built. A bad entry therefore stops this command even though the entry itself is
// sent by VCORE_TdmBusParams.
std::int32_t VCORE_TdmBusMode(VcoreChnl pstChnl, const VapiTdmParams* tdm) {
  if (tdm == nullptr) return VCORE_ERR_PARAM;
  return Build(pstChnl, nullptr, VcoreBuf::kStack, [&](VcoreCmd* c) { return VCORE_EncTdmBusMode(*tdm, c); });
}

// Neither this encoder nor that of VCORE_TdmBusParams reports a bound violation, so values should
// come from a record that VCORE_TdmBusMode or VCORE_CheckTdmParams has accepted.
std::int32_t VCORE_TdmBusCount(VcoreChnl pstChnl, std::uint8_t count) {
  return Send(pstChnl, [&](VcoreCmd* c) { VCORE_EncTdmBusCount(count, c); });
}

std::int32_t VCORE_TdmBusParams(VcoreChnl pstChnl, const VapiTdmBus* bus) {
  if (bus == nullptr) return VCORE_ERR_PARAM;
  return Send(pstChnl, [&](VcoreCmd* c) { VCORE_EncTdmBusParams(*bus, c); });
}

// ---------------------------------------------------------------------------
// Mirror.

void VCORE_ExtractVoIPParams(VcoreChnl /*pstChnl*/, VapiVoipParams* params, const std::uint8_t* cmd,
                             std::uint8_t* ip_hdr_set) {
  if (params == nullptr || cmd == nullptr) return;
  // The first byte of a command is its own length, header included, and sizes the span. The buffer
  // behind cmd must really hold that many bytes; a length of 0 gives an empty span.
  VCORE_MirrorCmd(params, std::span(cmd, cmd[0]), ip_hdr_set);
}

void VCORE_MirrorPassThru(std::int32_t status, std::uint16_t conn_type, VcoreChnl pstChnl, VapiVoipParams* params,
                          const GtlMessage& frame, std::uint8_t* ip_hdr_set) {
  // The copy follows only commands that succeeded on a connection's own channel. A failed status,
  // the supervisor channel, a connection type other than 2 or missing parameters leave both the
  // copy and *ip_hdr_set as they were.
  if (status != 0 || pstChnl.usDspChannel == GTL_SUPERVISOR_CHANNEL || conn_type != 2 || params == nullptr) return;
  VCORE_MirrorFrame(params, frame, ip_hdr_set);
}

// ---------------------------------------------------------------------------
// On the channel record.

VcoreCmdChannel VCORE_CmdChannelOf(VapiChannel* pstChnl) {
  VcoreCmdChannel c;
  c.pvChnl = pstChnl;
  c.usDspChannel = pstChnl->usDspChannel;
  // A channel with no device yet reports device 0 instead of failing.
  c.uDeviceId = pstChnl->pstDev != nullptr ? pstChnl->pstDev->uiDevId : 0;
  c.pstSeqSem = pstChnl->pstSeqSem;
  // The address of the live counter, not a snapshot: VCORE_EmitCmd reads it later under pstSeqSem,
  // so it sees the number current at that moment.
  c.pucSeq = &pstChnl->ucSeqNum;
  // A lambda without captures converts to a plain function pointer. chnl is the pvChnl set above,
  // so the cast restores its original type.
  c.pfnSend = [](void* chnl, GtlMessage* msg) { return VCORE_SendMsg(static_cast<VapiChannel*>(chnl), msg); };
  return c;
}

// Builders whose handler always gives a channel.
#define VCORE_ON_CHANNEL(call) \
  VCORE_ASSERT(pstChnl != ((void *)0)); \
  return call

// Builders that refuse a missing channel.
#define VCORE_ON_CHANNEL_OR_REFUSE(call)               \
  if (pstChnl == nullptr) return VCORE_ERR_PARAM; \
  return call

// In this and the following overloads the macro puts the NULL check in a statement before the
// return, so VCORE_CmdChannelOf never sees a NULL channel. The VcoreCmdChannel argument selects
// the lower overload, so the call does not recurse. The macro makes two statements and must not
// follow an unbraced if.
std::int32_t VCORE_VoipVceopt(VapiChannel* pstChnl, const VapiVceopt* pstVceParams, GtlMessage* frame) {
  VCORE_ON_CHANNEL(VCORE_VoipVceopt(VCORE_CmdChannelOf(pstChnl), pstVceParams, frame));
}
std::int32_t VCORE_VoipVopena(VapiChannel* pstChnl, const VapiVopena* pstVopena, GtlMessage* frame) {
  VCORE_ON_CHANNEL(VCORE_VoipVopena(VCORE_CmdChannelOf(pstChnl), pstVopena, frame));
}
std::int32_t VCORE_VoipJbopt(VapiChannel* pstChnl, const VapiJbopt* pstJbopt, GtlMessage* frame) {
  VCORE_ON_CHANNEL(VCORE_VoipJbopt(VCORE_CmdChannelOf(pstChnl), pstJbopt, frame));
}
std::int32_t VCORE_VoipDgain(VapiChannel* pstChnl, const VapiDgain* pstDgainParams, GtlMessage* frame) {
  VCORE_ON_CHANNEL(VCORE_VoipDgain(VCORE_CmdChannelOf(pstChnl), pstDgainParams, frame));
}
std::int32_t VCORE_VoipDtmfOpt(VapiChannel* pstChnl, const VapiDtmfOpt* pstDtmpOpt, GtlMessage* frame) {
  VCORE_ON_CHANNEL(VCORE_VoipDtmfOpt(VCORE_CmdChannelOf(pstChnl), pstDtmpOpt, frame));
}
std::int32_t VCORE_VoipEchoCancel(VapiChannel* pstChnl, const VapiEchoCan* pstECanParams, GtlMessage* frame) {
  VCORE_ON_CHANNEL(VCORE_VoipEchoCancel(VCORE_CmdChannelOf(pstChnl), pstECanParams, frame));
}
std::int32_t VCORE_VoipMiscOpt(VapiChannel* pstChnl, const VapiMiscFlags* pstFlags, GtlMessage* frame) {
  VCORE_ON_CHANNEL(VCORE_VoipMiscOpt(VCORE_CmdChannelOf(pstChnl), pstFlags, frame));
}
std::int32_t VCORE_VoipFeatureFlags(VapiChannel* pstChnl, const VapiFeatureFlags* pstFlags, GtlMessage* frame) {
  VCORE_ON_CHANNEL(VCORE_VoipFeatureFlags(VCORE_CmdChannelOf(pstChnl), pstFlags, frame));
}
std::int32_t VCORE_VoipRPPH(VapiChannel* pstChnl, const VapiRpph* pstRpphParams) {
  VCORE_ON_CHANNEL(VCORE_VoipRPPH(VCORE_CmdChannelOf(pstChnl), pstRpphParams));
}
std::int32_t VCORE_FaxOptions(VapiChannel* pstChnl, const VapiFaxOptions* pstFaxOpt, GtlMessage* frame) {
  VCORE_ON_CHANNEL(VCORE_FaxOptions(VCORE_CmdChannelOf(pstChnl), pstFaxOpt, frame));
}
std::int32_t VCORE_FaxLevel(VapiChannel* pstChnl, std::uint8_t level, GtlMessage* frame) {
  VCORE_ON_CHANNEL(VCORE_FaxLevel(VCORE_CmdChannelOf(pstChnl), level, frame));
}

std::int32_t VCORE_DeviceSetupCmd(VapiChannel* pstChnl, std::uint8_t on) {
  VCORE_ON_CHANNEL(VCORE_DeviceSetupCmd(VCORE_CmdChannelOf(pstChnl), on));
}
// Refuses a NULL channel with VCORE_ERR_PARAM instead of aborting, so callers must look at the
// status. Creation and the two caller ID detection builders do the same.
std::int32_t VCORE_SpuFeatureCmd(VapiChannel* pstChnl) {
  VCORE_ON_CHANNEL_OR_REFUSE(VCORE_SpuFeatureCmd(VCORE_CmdChannelOf(pstChnl)));
}
std::int32_t VCORE_CreateChannel(VapiChannel* pstChnl, std::uint16_t conn_type, std::uint16_t creation_param) {
  VCORE_ON_CHANNEL_OR_REFUSE(VCORE_CreateChannel(VCORE_CmdChannelOf(pstChnl), conn_type, creation_param));
}
std::int32_t VCORE_DestroyChannel(VapiChannel* pstChnl, std::uint16_t dsp_channel) {
  VCORE_ON_CHANNEL(VCORE_DestroyChannel(VCORE_CmdChannelOf(pstChnl), dsp_channel));
}
std::int32_t VCORE_DeviceByteCmd(VapiChannel* pstChnl, std::uint8_t option) {
  VCORE_ON_CHANNEL(VCORE_DeviceByteCmd(VCORE_CmdChannelOf(pstChnl), option));
}
std::int32_t VCORE_SendEthMacAddr(VapiChannel* pstChnl, const std::uint8_t* pastSrcEthMac,
                                  const std::uint8_t* pastDestEthMac) {
  VCORE_ON_CHANNEL(VCORE_SendEthMacAddr(VCORE_CmdChannelOf(pstChnl), pastSrcEthMac, pastDestEthMac));
}
std::int32_t VCORE_IpServiceConfig(VapiChannel* pstChnl, std::uint8_t service_flag, std::uint8_t service_mode) {
  VCORE_ON_CHANNEL(VCORE_IpServiceConfig(VCORE_CmdChannelOf(pstChnl), service_flag, service_mode));
}
std::int32_t VCORE_SetIpAddr(VapiChannel* pstChnl, std::uint32_t address) {
  VCORE_ON_CHANNEL(VCORE_SetIpAddr(VCORE_CmdChannelOf(pstChnl), address));
}
std::int32_t VCORE_SetIpAddrList(VapiChannel* pstChnl, const std::uint32_t* addresses, std::uint8_t count) {
  VCORE_ON_CHANNEL(VCORE_SetIpAddrList(VCORE_CmdChannelOf(pstChnl), addresses, count));
}
std::int32_t VCORE_EnableARP(VapiChannel* pstChnl) { VCORE_ON_CHANNEL(VCORE_EnableARP(VCORE_CmdChannelOf(pstChnl))); }
std::int32_t VCORE_EnableICMP(VapiChannel* pstChnl) {
  VCORE_ON_CHANNEL(VCORE_EnableICMP(VCORE_CmdChannelOf(pstChnl)));
}
std::int32_t VCORE_VoipLoopback(VapiChannel* pstChnl, std::uint16_t peer_dsp_channel, std::uint32_t type) {
  VCORE_ON_CHANNEL(VCORE_VoipLoopback(VCORE_CmdChannelOf(pstChnl), peer_dsp_channel, type));
}
std::int32_t VCORE_G711LoopStart(VapiChannel* pstChnl) {
  VCORE_ON_CHANNEL(VCORE_G711LoopStart(VCORE_CmdChannelOf(pstChnl)));
}
std::int32_t VCORE_G711LoopPeer(VapiChannel* pstChnl, std::uint16_t peer_creation_param) {
  VCORE_ON_CHANNEL(VCORE_G711LoopPeer(VCORE_CmdChannelOf(pstChnl), peer_creation_param));
}
// The two pointers are treated differently: a NULL channel aborts, a NULL block comes back as
// VCORE_ERR_PARAM from the lower overload. Tone start and the TDM record builders follow this too.
std::int32_t VCORE_CidGenOptions(VapiChannel* pstChnl, const VapiCidGenBlock* block) {
  VCORE_ON_CHANNEL(VCORE_CidGenOptions(VCORE_CmdChannelOf(pstChnl), block));
}
std::int32_t VCORE_CidGenMessage(VapiChannel* pstChnl, const VapiCidGenBlock* block) {
  VCORE_ON_CHANNEL(VCORE_CidGenMessage(VCORE_CmdChannelOf(pstChnl), block));
}
std::int32_t VCORE_CidGenStop(VapiChannel* pstChnl) {
  VCORE_ON_CHANNEL(VCORE_CidGenStop(VCORE_CmdChannelOf(pstChnl)));
}
// Both a missing channel and a missing block are returned as VCORE_ERR_PARAM; neither aborts.
std::int32_t VCORE_CidDetOptions(VapiChannel* pstChnl, const VapiCidDetBlock* block) {
  VCORE_ON_CHANNEL_OR_REFUSE(VCORE_CidDetOptions(VCORE_CmdChannelOf(pstChnl), block));
}
std::int32_t VCORE_CidDetEnable(VapiChannel* pstChnl, std::uint8_t on) {
  VCORE_ON_CHANNEL_OR_REFUSE(VCORE_CidDetEnable(VCORE_CmdChannelOf(pstChnl), on));
}
std::int32_t VCORE_ToneGenStart(VapiChannel* pstChnl, const VapiToneRow* row) {
  VCORE_ON_CHANNEL(VCORE_ToneGenStart(VCORE_CmdChannelOf(pstChnl), row));
}
std::int32_t VCORE_ToneGenStop(VapiChannel* pstChnl, std::uint16_t stop_param) {
  VCORE_ON_CHANNEL(VCORE_ToneGenStop(VCORE_CmdChannelOf(pstChnl), stop_param));
}
std::int32_t VCORE_TdmBusMode(VapiChannel* pstChnl, const VapiTdmParams* tdm) {
  VCORE_ON_CHANNEL(VCORE_TdmBusMode(VCORE_CmdChannelOf(pstChnl), tdm));
}
std::int32_t VCORE_TdmBusCount(VapiChannel* pstChnl, std::uint8_t count) {
  VCORE_ON_CHANNEL(VCORE_TdmBusCount(VCORE_CmdChannelOf(pstChnl), count));
}
std::int32_t VCORE_TdmBusParams(VapiChannel* pstChnl, const VapiTdmBus* bus) {
  VCORE_ON_CHANNEL(VCORE_TdmBusParams(VCORE_CmdChannelOf(pstChnl), bus));
}

void VCORE_ExtractVoIPParams(VapiChannel* pstChnl, VapiVoipParams* params, const std::uint8_t* cmd) {
  VCORE_ASSERT(pstChnl != ((void *)0));
  // Starts at 0 because the mirror writes it only for an IP header command; otherwise it is left
  // alone, as with NULL params or cmd.
  std::uint8_t ip_set = 0;
  VCORE_ExtractVoIPParams(VCORE_CmdChannelOf(pstChnl), params, cmd, &ip_set);
  // The channel's flag is only ever raised here. A later command without an IP header does not
  // clear it.
  if (ip_set != 0) pstChnl->uiIpHdrSet = 1;
}

// A NULL channel is ignored here, whereas VCORE_ExtractVoIPParams aborts on one.
void VCORE_MirrorPassThru(VapiChannel* pstChnl, std::int32_t status, const GtlMessage& frame) {
  if (pstChnl == nullptr) return;
  std::uint8_t ip_set = 0;
  // pvConnParams is cast before the connection type is known to fit. The lower overload uses the
  // pointer only for type 2, so the records of other types are never read as VapiVoipParams.
  VCORE_MirrorPassThru(status, pstChnl->usConnType, VCORE_CmdChannelOf(pstChnl),
                       static_cast<VapiVoipParams*>(pstChnl->pvConnParams), frame, &ip_set);
  // One IP header command anywhere in the frame is enough to raise the flag, since all its
  // commands share ip_set.
  if (ip_set != 0) pstChnl->uiIpHdrSet = 1;
}
