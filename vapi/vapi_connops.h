// The public operations that configure and drive a connection or a device
// once it exists: tones, caller ID, the TDM bus, the Ethernet header and IP
// addresses, a connection's IP/UDP header, T.38 and the single-property
// setters. Each checks its arguments, copies the caller's records into a
// parameter block of its own and queues a request on the channel that
// carries it; a handler (vcore_tone.h, vcore_cid.h, vcore_tdm.h,
// vcore_ip.h, vcore_t38.h, vcore_set.h) then talks to the DSP.
//
// With no VapiRequestInfo, or one without a callback, a call blocks and
// returns the request's final status. With a callback it returns -68012
// (the result comes through the callback), 0 when the request completed
// inside the call, or a failure; only a refusal before queuing (-68027)
// leaves the request to the operation, which frees it. The caller's
// records may be reused as soon as the call returns.
#pragma once

#include <cstdint>

#include "vapi/vapi_types.h"
#include "vapi/vcore_params.h"

// direction 0 toward the TDM side, 1 toward IP; tone_id below 85; country
// 0 or 1.
std::int32_t VAPI_StartTone(std::uint32_t conn_id, std::uint8_t direction, std::uint32_t tone_id,
                            std::uint32_t country, VapiRequestInfo* info);
// stop_param goes to the DSP as a 16-bit word.
std::int32_t VAPI_StopTone(std::uint32_t conn_id, std::int32_t stop_param, VapiRequestInfo* info);

// The message is length bytes, sent as they are (zero bytes included).
// It must fit the command's 8-bit length: at most 247 bytes in mode 0,
// 246 in mode 1 (which carries the country byte first); -68004 otherwise,
// and for an empty message.
inline constexpr std::uint32_t VAPI_CID_MAX_TEXT = 247;
std::int32_t VAPI_StartCallerId(std::uint32_t conn_id, const std::uint8_t* message, std::uint32_t length,
                                std::uint8_t mode, std::uint32_t country, VapiRequestInfo* info);
std::int32_t VAPI_StopCallerId(std::uint32_t conn_id, VapiRequestInfo* info);
// type 0, 1 or 2 (any other value acts as 2).
std::int32_t VAPI_EnableCIDDetection(std::uint32_t conn_id, std::uint32_t country, std::uint8_t type,
                                     VapiRequestInfo* info);

// Only the head and the bus entries the count names are read from params
// (the gateway passes a 24-byte record: one bus).
std::int32_t VAPI_SetTDMParams(std::uint32_t device_id, const VapiTdmParams* params, VapiRequestInfo* info);
// level 1: id is a device; level 0: id is a connection. MACs are 6 bytes.
std::int32_t VAPI_SetEthMac(std::uint32_t id, std::uint8_t level, const std::uint8_t* src_mac,
                            const std::uint8_t* dest_mac, VapiRequestInfo* info);
// A list (mode 1) holds at most 10 addresses; a longer count is -68004.
std::int32_t VAPI_SetDeviceIPAddr(std::uint32_t device_id, const VapiIpAddrInfo* addr, VapiRequestInfo* info);
std::int32_t VAPI_SetConnIpParams(std::uint32_t conn_id, const VapiConnIpParams* params, VapiRequestInfo* info);

std::int32_t VAPI_ConfigureT38Options(std::uint32_t conn_id, const VapiT38Options* options, VapiRequestInfo* info);
// options NULL: the options stored on the connection are used.
std::int32_t VAPI_SwitchToT38(std::uint32_t conn_id, const VapiT38Options* options, VapiRequestInfo* info);

// Addresses and ports in network byte order.
std::int32_t VAPI_SetConnDestIpUdp(std::uint32_t conn_id, std::uint32_t dest_ip, std::uint16_t dest_port,
                                   VapiRequestInfo* info);
// unused is not read.
std::int32_t VAPI_SetSrcUdp(std::uint32_t conn_id, std::uint16_t src_port, std::uint32_t unused,
                            VapiRequestInfo* info);
std::int32_t VAPI_SetCodecType(std::uint32_t conn_id, std::uint32_t codec, VapiRequestInfo* info);
// interval in ms: 5 or a non-zero multiple of 10, inside one of the
// current codec's ranges.
std::int32_t VAPI_SetPacketInterval(std::uint32_t conn_id, std::uint8_t interval, VapiRequestInfo* info);
// direction 0, 1 or 2 (both).
std::int32_t VAPI_SetPayloadType(std::uint32_t conn_id, std::uint32_t codec, std::uint8_t payload_type,
                                 std::uint32_t direction, VapiRequestInfo* info);
std::int32_t VAPI_EchoCancellorReset(std::uint32_t conn_id, VapiRequestInfo* info);
std::int32_t VAPI_SendNteEvent(std::uint32_t conn_id, std::uint32_t event, std::uint16_t word_b, std::uint16_t word_c,
                               std::uint32_t word_d, std::uint16_t word_e, VapiRequestInfo* info);
std::int32_t VAPI_SetRtpSsrcHeader(std::uint32_t conn_id, std::uint32_t ssrc, VapiRequestInfo* info);
