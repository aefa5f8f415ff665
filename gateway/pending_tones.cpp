// PLACEHOLDER, completed by gateway/ (tones, DTMF, cadences and port
// timers): the tone-level table, the DTMF levels and the tone order's mark
// hold their load values and are only stored; the DTMF tone times are not
// put into the DSP's tone table yet.
#include "gateway/gw_attrs.h"

std::int16_t g_sToneLevelTbl[GW_TONE_LEVELS] = {
    17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17,
    17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17,
    17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17,
    17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17};
std::uint8_t PCM_HDTMF = 0;
std::uint8_t RTP_HDTMF = 20;
std::uint8_t g_aucCurTone[GW_MAX_PORTS] = {};

void DTMF_SetToneTimes(std::uint16_t /*on_ms*/, std::uint16_t /*off_ms*/) {}
