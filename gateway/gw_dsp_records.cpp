// The voice-path records and their start values.
#include "gateway/gw_dsp_records.h"

std::uint8_t g_abFaxMode[GW_MAX_PORTS];
std::uint8_t g_abModemLine[GW_MAX_PORTS];
// Elements left out of an initializer start at 0, not 0xFF, so the eight pairs are written out;
// the 128s below need the same care.
std::uint8_t g_aucFaxModemState[GW_MAX_PORTS][2] = {{0xFF, 0xFF}, {0xFF, 0xFF}, {0xFF, 0xFF}, {0xFF, 0xFF},
                                                    {0xFF, 0xFF}, {0xFF, 0xFF}, {0xFF, 0xFF}, {0xFF, 0xFF}};
std::uint16_t g_awRtpHdrWord[GW_MAX_PORTS] = {128, 128, 128, 128, 128, 128, 128, 128};
std::uint32_t g_adwRtpSsrc[GW_MAX_PORTS];
std::uint8_t g_aucStream[GW_MAX_PORTS];
