// The board and line attributes of the call server (codes 0x07 and 0x46),
// the LED blink switch (0x04), the board's start-time text and the line
// record dump, with the board-wide values they set that other parts of
// call control read.
#pragma once

#include <atomic>
#include <cstdint>

#include "gateway/gw_services.h"
#include "gateway/gw_tones.h"
#include "gateway/gw_voice.h"
#include "gateway/gw_nms.h"

// --- values these handlers write and other parts of call control own ----
// Tones and DTMF (the level table, the DTMF levels, the tone order's mark
// and the DTMF tone times): gw_tones.h.
// Voice connections (the default codec and packetisation times): gw_voice.h.
// Statistics (the board status byte last reported): gw_nms.h.

// --- the attribute state of this file ---------------------------------
// Cabinet check (0 off: no power-supply reports) and cabinet number. The
// power-supply monitor thread reads the first.
extern std::atomic<std::uint8_t> g_ucCabinetCheck;
extern std::uint16_t g_wCabinetNumber;

// The handlers (PSTN_SetBoardAttributes, PSTN_SetLineAttributes,
// LedBlink_IPKTS_Msg) are declared with the dispatcher's others.
#include "gateway/gw_handlers.h"
// For tests: the start-time text empty again, as at start-up.
void GW_ClearStartTimeText();
