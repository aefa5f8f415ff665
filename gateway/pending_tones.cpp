// PLACEHOLDER, completed by the tones, DTMF and port timers work: the DTMF
// detection flag a connect turns off (gw_voice.h declares it); the tones
// work owns and resets it.
#include "gateway/gw_voice.h"

std::uint8_t g_abDtmfDetOff[GW_MAX_PORTS];
