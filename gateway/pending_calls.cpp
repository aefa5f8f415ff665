// PLACEHOLDERS of values other parts of call control own, which the board
// attributes and the status reply write. Each is only stored here.
#include "gateway/gw_attrs.h"

// PLACEHOLDER, completed by gateway/ (tones, DTMF, cadences and port
// timers): the tone-level table, the DTMF levels and the tone order's mark
// hold their load values and are only stored; the DTMF tone times are not
// put into the DSP's tone table yet.
std::int16_t g_sToneLevelTbl[GW_TONE_LEVELS] = {
    17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17,
    17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17,
    17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17,
    17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17};
std::uint8_t PCM_HDTMF = 0;
std::uint8_t RTP_HDTMF = 20;
std::uint8_t g_aucCurTone[GW_MAX_PORTS] = {};

void DTMF_SetToneTimes(std::uint16_t /*on_ms*/, std::uint16_t /*off_ms*/) {}

// PLACEHOLDER, completed by gateway/ (voice connection set-up and
// teardown): the default codec and packetisation times are only stored;
// no voice connection uses them yet.
std::uint8_t g_ucDefCodec = 0;
std::uint8_t g_ucPtimeCodec4 = 30;
std::uint8_t g_ucPtimeOther = 20;

// PLACEHOLDER, completed by gateway/ (statistics and line control): the
// service byte is only stored; its half-second report is not built yet.
std::uint8_t g_ucServiceByte = 0;
