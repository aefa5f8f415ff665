// The per-port voice-path records that the DSP layer reads and writes
// beside the voice connections: fax and modem flags, the RTP header word
// and SSRC, the current stream. The caller-ID buffer and flags, the UK
// AC-load flag, the caller-ID detector flags and the SMS status are
// trunk/'s (trunk/pstn_services.h); the dispatcher's per-port state is in
// gw_ports.h.
#pragma once

#include <atomic>
#include <cstdint>

#include "gateway/gw_nms.h"
#include "gateway/gw_ports.h"
#include "gateway/gw_services.h"
#include "gateway/gw_tones.h"
#include "gateway/ipkts_ident.h"
#include "gateway/ipkts_reg.h"
#include "trunk/pstn_services.h"

// ---- Records (one writer each; flags are written after their data).

// Caller ID (trunk lines): the received block and its flags are trunk/'s
// (trunk/pstn_services.h).

// Voice paths: the fax-mode and modem-line flags, the two fax/modem state
// bytes, the RTP header word and SSRC of template 6, the current stream
// (0 or 1). The port-active byte is in gw_ports.h.
extern std::uint8_t g_abFaxMode[GW_MAX_PORTS];
extern std::uint8_t g_abModemLine[GW_MAX_PORTS];
extern std::uint8_t g_aucFaxModemState[GW_MAX_PORTS][2];
extern std::uint16_t g_awRtpHdrWord[GW_MAX_PORTS];  // 128 at start
extern std::uint32_t g_adwRtpSsrc[GW_MAX_PORTS];
extern std::uint8_t g_aucStream[GW_MAX_PORTS];

// Attributes: T.38 allowed. (The ports to restart softly are in
// ipkts_reg.h, each port's block state in gw_ports.h.)

// The relay driver and SRTP layer (gw_relay.h) and the voice connections
// (gw_voice.h).
#include "gateway/gw_relay.h"
#include "gateway/gw_voice.h"
