// Per-port call-control state that the dispatcher, registration, the
// voice ports, the tones and line control share.
#pragma once

#include <atomic>
#include <cstdint>

#include "gateway/gw_services.h"

// --- tones and DTMF ---
inline constexpr int GW_DTMF_QUEUE_LEN = 30;
// A port's DTMF dial queue: digit codes 0..12, indices 0..29 wrapping.
extern std::uint8_t g_bDtmfDigitGen[GW_MAX_PORTS][GW_DTMF_QUEUE_LEN];
extern std::uint8_t g_aucDtmfQueueWr[GW_MAX_PORTS];
extern std::uint8_t g_aucDtmfQueueRd[GW_MAX_PORTS];
extern std::uint8_t g_aucDtmfQueueCnt[GW_MAX_PORTS];
// 1: the receive path waits for the first dial digit (1 at start).
extern std::atomic<std::uint8_t> g_oFirstDialDigitToPx[GW_MAX_PORTS];
// The voice-option words of DSP template 8: bit 3 of the first is transmit
// disabled, bit 15 of the second receive disabled.
extern std::atomic<std::uint16_t> g_awVoiceOpt[GW_MAX_PORTS];
extern std::atomic<std::uint16_t> g_awVoiceOpt2[GW_MAX_PORTS];
inline constexpr std::uint16_t VOICE_OPT_RX_DISABLE = 0x8000;
// Board masks, bit 1 << port: call-progress tones are detected and reported;
// the next fax tone is reported as a call-progress event; it was reported.
extern std::atomic<std::uint8_t> g_ucCptDetectMask;
extern std::atomic<std::uint8_t> g_ucFaxToneRptMask;
extern std::atomic<std::uint8_t> g_ucFaxToneRptdMask;

// --- cadence and frequency tables ---
// How many of the two ring tables (the last cadence part, the frequency
// table) arrived since the gateway was last configured.
extern std::uint8_t g_ucRingSetupCnt;

// --- voice paths and line control ---
// 1: the port has a voice path up.
extern std::atomic<std::uint8_t> g_abPortActive[GW_MAX_PORTS];
// Line-control block state: 0, 1 blocked during a call, 2 blocked and idle.
extern std::atomic<std::uint8_t> g_oBlkChannel[GW_MAX_PORTS];
// The host-side RTP ports of each port's two streams, network byte order,
// as the status reply announced them; 0 until the first status reply. The
// relay legs and the voice connect take their host ports from here.
extern std::uint16_t g_awHostRtpPort[GW_MAX_PORTS][2];

// DSP command templates the dispatcher sends.
inline constexpr int GW_TPL_VOICE_OPT = 8;
inline constexpr int GW_TPL_CID_DET_OFF = 16;
inline constexpr int GW_TPL_CPT_DETECT = 63;
