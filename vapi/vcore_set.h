// Handlers that change one property of a running connection: destination
// or source of its IP/UDP header, codec, packet interval, payload type,
// echo-canceller reset, an NTE event, the RTP SSRC; and the two commands
// only they build. Where the voice path must be closed for a change, the
// handler closes it, makes the change and reopens it.
#pragma once

#include <cstdint>

#include "vapi/vapi_types.h"

// Parameter blocks. Fields after "work" belong to the handler.
struct VapiSrcDestParams {
  std::uint32_t uIpAddr;  // the destination's (network order in memory)
  std::uint16_t usDestUdpPort;
  std::uint16_t usSrcUdpPort;
  std::uint8_t ucKind;  // 1 destination IP/UDP, 0 source UDP port
};
inline constexpr std::uint8_t VAPI_SET_DEST = 1;
inline constexpr std::uint8_t VAPI_SET_SRC = 0;

struct VapiCodecParams {
  std::uint32_t uCodecIndex;  // checked against the device type by the caller
  // work
  std::uint8_t ucDone;
  std::uint32_t uSavedPt;
  std::int32_t iSavedErr;
};

struct VapiPacketIntervalParams {
  std::uint8_t ucInterval;
  // work: 1 while the handler has closed the voice path
  std::uint32_t uClosedVoice;
};

struct VapiPayloadTypeParams {
  std::uint32_t uCodecIndex;
  std::uint16_t usDspCodecId;
  std::uint8_t ucPayloadType;
  std::uint8_t ucDirection;  // 0, 1 or 2 (both)
};

struct VapiNteParams {
  std::uint32_t uEvent;
  std::uint16_t usB;  // 0: the command carries the event word only
  std::uint16_t usC;
  std::uint32_t uD;
  std::uint16_t usE;
};

// Builders.
std::int32_t VCORE_PlTypSet(VapiChannel* channel, std::uint16_t dsp_codec_id, std::uint8_t payload_type,
                            std::uint8_t direction_flag);
std::int32_t VCORE_SendNteCmd(VapiChannel* channel, std::uint32_t event, std::uint32_t word_d, std::uint16_t word_b,
                              std::uint16_t word_e, std::uint16_t word_c);

// Handlers (connection channel).
std::int32_t VCORE_SetSrcDestConIpUdp(VapiChannel* channel, GtlMessage* msg);
std::int32_t VCORE_SetCodecType(VapiChannel* channel, GtlMessage* msg);
std::int32_t VCORE_SetPacketInterval(VapiChannel* channel, GtlMessage* msg);
std::int32_t VCORE_SetPayloadType(VapiChannel* channel, GtlMessage* msg);
std::int32_t VCORE_EchoCancellorReset(VapiChannel* channel, GtlMessage* msg);
std::int32_t VCORE_SendNte(VapiChannel* channel, GtlMessage* msg);
// Parameter block: the 32-bit SSRC.
std::int32_t VCORE_SetRtpSsrcHeader(VapiChannel* channel, GtlMessage* msg);
