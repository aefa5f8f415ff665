// The command builders the request handlers call: each checks its values,
// lays out one command (vapi/vcore_cmd.h) and sends it alone on the channel
// or, for the option commands, appends it to a frame the handler owns
// (frame NULL: send alone). A refusal (-68004) sends nothing and leaves an
// appended frame exactly as it was.
//
// Each builder comes twice: with the channel record (what the handlers
// call; commands go out through VCORE_SendMsg) and with a VcoreCmdChannel,
// the few things placing a command needs of a channel (DSP channel,
// sequence number and its semaphore, the send function).
#pragma once

#include <cstdint>

#include "vapi/vapi_types.h"
#include "vapi/vcore_cmd.h"
#include "vapi/vcore_params.h"

// The channel record as the builders see it; sends go to VCORE_SendMsg.
VcoreCmdChannel VCORE_CmdChannelOf(VapiChannel* pstChnl);

using VcoreChnl = const VcoreCmdChannel&;

// Voice and fax option commands (class 2).
std::int32_t VCORE_VoipVceopt(VcoreChnl pstChnl, const VapiVceopt* pstVceParams, GtlMessage* frame);
std::int32_t VCORE_VoipVopena(VcoreChnl pstChnl, const VapiVopena* pstVopena, GtlMessage* frame);
std::int32_t VCORE_VoipJbopt(VcoreChnl pstChnl, const VapiJbopt* pstJbopt, GtlMessage* frame);
std::int32_t VCORE_VoipDgain(VcoreChnl pstChnl, const VapiDgain* pstDgainParams, GtlMessage* frame);
std::int32_t VCORE_VoipDtmfOpt(VcoreChnl pstChnl, const VapiDtmfOpt* pstDtmpOpt, GtlMessage* frame);
std::int32_t VCORE_VoipEchoCancel(VcoreChnl pstChnl, const VapiEchoCan* pstECanParams, GtlMessage* frame);
std::int32_t VCORE_VoipMiscOpt(VcoreChnl pstChnl, const VapiMiscFlags* pstFlags, GtlMessage* frame);
std::int32_t VCORE_VoipFeatureFlags(VcoreChnl pstChnl, const VapiFeatureFlags* pstFlags, GtlMessage* frame);
std::int32_t VCORE_VoipRPPH(VcoreChnl pstChnl, const VapiRpph* pstRpphParams);  // always alone
std::int32_t VCORE_FaxOptions(VcoreChnl pstChnl, const VapiFaxOptions* pstFaxOpt, GtlMessage* frame);
std::int32_t VCORE_FaxLevel(VcoreChnl pstChnl, std::uint8_t level, GtlMessage* frame);

// Channel management and device set-up (class 6). The creation and SPU
// commands always go on the supervisor channel (0xFFFF).
std::int32_t VCORE_DeviceSetupCmd(VcoreChnl pstChnl, std::uint8_t on);
std::int32_t VCORE_SpuFeatureCmd(VcoreChnl pstChnl);
std::int32_t VCORE_CreateChannel(VcoreChnl pstChnl, std::uint16_t conn_type, std::uint16_t creation_param);
std::int32_t VCORE_DestroyChannel(VcoreChnl pstChnl, std::uint16_t dsp_channel);
std::int32_t VCORE_DeviceByteCmd(VcoreChnl pstChnl, std::uint8_t option);

// Ethernet header: reads the LAN port's VLAN id and priority (one copy of
// each) at the moment it builds.
std::int32_t VCORE_SendEthMacAddr(VcoreChnl pstChnl, const std::uint8_t* pastSrcEthMac,
                                  const std::uint8_t* pastDestEthMac);

// IP service of the device.
std::int32_t VCORE_IpServiceConfig(VcoreChnl pstChnl, std::uint8_t service_flag, std::uint8_t service_mode);
std::int32_t VCORE_SetIpAddr(VcoreChnl pstChnl, std::uint32_t address);
std::int32_t VCORE_SetIpAddrList(VcoreChnl pstChnl, const std::uint32_t* addresses, std::uint8_t count);
std::int32_t VCORE_EnableARP(VcoreChnl pstChnl);
std::int32_t VCORE_EnableICMP(VcoreChnl pstChnl);

// Loopback (class 2).
std::int32_t VCORE_VoipLoopback(VcoreChnl pstChnl, std::uint16_t peer_dsp_channel, std::uint32_t type);
std::int32_t VCORE_G711LoopStart(VcoreChnl pstChnl);
std::int32_t VCORE_G711LoopPeer(VcoreChnl pstChnl, std::uint16_t peer_creation_param);

// Caller ID (class 2).
std::int32_t VCORE_CidGenOptions(VcoreChnl pstChnl, const VapiCidGenBlock* block);
std::int32_t VCORE_CidGenMessage(VcoreChnl pstChnl, const VapiCidGenBlock* block);
std::int32_t VCORE_CidGenStop(VcoreChnl pstChnl);
std::int32_t VCORE_CidDetOptions(VcoreChnl pstChnl, const VapiCidDetBlock* block);
std::int32_t VCORE_CidDetEnable(VcoreChnl pstChnl, std::uint8_t on);

// Tones (class 2).
std::int32_t VCORE_ToneGenStart(VcoreChnl pstChnl, const VapiToneRow* row);
std::int32_t VCORE_ToneGenStop(VcoreChnl pstChnl, std::uint16_t stop_param);

// TDM bus (class 6). The bus-mode command checks the whole record first.
std::int32_t VCORE_TdmBusMode(VcoreChnl pstChnl, const VapiTdmParams* tdm);
std::int32_t VCORE_TdmBusCount(VcoreChnl pstChnl, std::uint8_t count);
std::int32_t VCORE_TdmBusParams(VcoreChnl pstChnl, const VapiTdmBus* bus);

// The mirror of a completed pass-through: when status is 0, the channel is
// not a supervisor channel and the connection is VoIP (type 2), every
// command of the frame that was passed through is copied back into the
// connection's parameters; the IP header command sets *ip_hdr_set to 1.
void VCORE_ExtractVoIPParams(VcoreChnl pstChnl, VapiVoipParams* params, const std::uint8_t* cmd,
                             std::uint8_t* ip_hdr_set);
void VCORE_MirrorPassThru(std::int32_t status, std::uint16_t conn_type, VcoreChnl pstChnl, VapiVoipParams* params,
                          const GtlMessage& frame, std::uint8_t* ip_hdr_set);

// ---------------------------------------------------------------------------
// The same builders on the channel record. A NULL channel stops the process
// (a handler always has one), except for the four builders that refuse it
// with -68004: VCORE_CreateChannel, VCORE_SpuFeatureCmd, VCORE_CidDetOptions
// and VCORE_CidDetEnable.

std::int32_t VCORE_VoipVceopt(VapiChannel* pstChnl, const VapiVceopt* pstVceParams, GtlMessage* frame);
std::int32_t VCORE_VoipVopena(VapiChannel* pstChnl, const VapiVopena* pstVopena, GtlMessage* frame);
std::int32_t VCORE_VoipJbopt(VapiChannel* pstChnl, const VapiJbopt* pstJbopt, GtlMessage* frame);
std::int32_t VCORE_VoipDgain(VapiChannel* pstChnl, const VapiDgain* pstDgainParams, GtlMessage* frame);
std::int32_t VCORE_VoipDtmfOpt(VapiChannel* pstChnl, const VapiDtmfOpt* pstDtmpOpt, GtlMessage* frame);
std::int32_t VCORE_VoipEchoCancel(VapiChannel* pstChnl, const VapiEchoCan* pstECanParams, GtlMessage* frame);
std::int32_t VCORE_VoipMiscOpt(VapiChannel* pstChnl, const VapiMiscFlags* pstFlags, GtlMessage* frame);
std::int32_t VCORE_VoipFeatureFlags(VapiChannel* pstChnl, const VapiFeatureFlags* pstFlags, GtlMessage* frame);
std::int32_t VCORE_VoipRPPH(VapiChannel* pstChnl, const VapiRpph* pstRpphParams);
std::int32_t VCORE_FaxOptions(VapiChannel* pstChnl, const VapiFaxOptions* pstFaxOpt, GtlMessage* frame);
std::int32_t VCORE_FaxLevel(VapiChannel* pstChnl, std::uint8_t level, GtlMessage* frame);

std::int32_t VCORE_DeviceSetupCmd(VapiChannel* pstChnl, std::uint8_t on);
std::int32_t VCORE_SpuFeatureCmd(VapiChannel* pstChnl);
std::int32_t VCORE_CreateChannel(VapiChannel* pstChnl, std::uint16_t conn_type, std::uint16_t creation_param);
std::int32_t VCORE_DestroyChannel(VapiChannel* pstChnl, std::uint16_t dsp_channel);
std::int32_t VCORE_DeviceByteCmd(VapiChannel* pstChnl, std::uint8_t option);
std::int32_t VCORE_SendEthMacAddr(VapiChannel* pstChnl, const std::uint8_t* pastSrcEthMac,
                                  const std::uint8_t* pastDestEthMac);
std::int32_t VCORE_IpServiceConfig(VapiChannel* pstChnl, std::uint8_t service_flag, std::uint8_t service_mode);
std::int32_t VCORE_SetIpAddr(VapiChannel* pstChnl, std::uint32_t address);
std::int32_t VCORE_SetIpAddrList(VapiChannel* pstChnl, const std::uint32_t* addresses, std::uint8_t count);
std::int32_t VCORE_EnableARP(VapiChannel* pstChnl);
std::int32_t VCORE_EnableICMP(VapiChannel* pstChnl);
std::int32_t VCORE_VoipLoopback(VapiChannel* pstChnl, std::uint16_t peer_dsp_channel, std::uint32_t type);
std::int32_t VCORE_G711LoopStart(VapiChannel* pstChnl);
std::int32_t VCORE_G711LoopPeer(VapiChannel* pstChnl, std::uint16_t peer_creation_param);
std::int32_t VCORE_CidGenOptions(VapiChannel* pstChnl, const VapiCidGenBlock* block);
std::int32_t VCORE_CidGenMessage(VapiChannel* pstChnl, const VapiCidGenBlock* block);
std::int32_t VCORE_CidGenStop(VapiChannel* pstChnl);
std::int32_t VCORE_CidDetOptions(VapiChannel* pstChnl, const VapiCidDetBlock* block);
std::int32_t VCORE_CidDetEnable(VapiChannel* pstChnl, std::uint8_t on);
std::int32_t VCORE_ToneGenStart(VapiChannel* pstChnl, const VapiToneRow* row);
std::int32_t VCORE_ToneGenStop(VapiChannel* pstChnl, std::uint16_t stop_param);
std::int32_t VCORE_TdmBusMode(VapiChannel* pstChnl, const VapiTdmParams* tdm);
std::int32_t VCORE_TdmBusCount(VapiChannel* pstChnl, std::uint8_t count);
std::int32_t VCORE_TdmBusParams(VapiChannel* pstChnl, const VapiTdmBus* bus);

// One passed-through command into the connection's copy; the IP header
// command also sets the channel's IP-header-set flag.
void VCORE_ExtractVoIPParams(VapiChannel* pstChnl, VapiVoipParams* params, const std::uint8_t* cmd);
// After a pass-through request on pstChnl completed with status: mirrors
// the frame that was passed through into the channel's VapiVoipParams
// when the status is 0, the channel is a connection's and the connection
// is VoIP.
void VCORE_MirrorPassThru(VapiChannel* pstChnl, std::int32_t status, const GtlMessage& frame);
