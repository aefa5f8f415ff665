// PLACEHOLDERS: see gw_dsp_later.h. Each names the work that completes it.
#include "gateway/gw_dsp_later.h"

std::uint8_t g_abFaxMode[GW_MAX_PORTS];
std::uint8_t g_abModemLine[GW_MAX_PORTS];
// Written out because static storage would otherwise start at 0. The list covers eight ports; with
// a larger GW_MAX_PORTS the added ones would start at 0, here and in g_awRtpHdrWord.
std::uint8_t g_aucFaxModemState[GW_MAX_PORTS][2] = {{0xFF, 0xFF}, {0xFF, 0xFF}, {0xFF, 0xFF}, {0xFF, 0xFF},
                                                    {0xFF, 0xFF}, {0xFF, 0xFF}, {0xFF, 0xFF}, {0xFF, 0xFF}};
std::uint16_t g_awRtpHdrWord[GW_MAX_PORTS] = {128, 128, 128, 128, 128, 128, 128, 128};
std::uint32_t g_adwRtpSsrc[GW_MAX_PORTS];
std::uint8_t g_aucStream[GW_MAX_PORTS];


// Trunk lines and SMS (trunk/).
void SMS_clearPortSession(std::uint8_t) {}
// The SMS hooks return nothing, so a caller can't tell that its event went no further.
void smsCASToneDetectCB(std::uint8_t) {}
void smsToneGenCompltCB(std::uint8_t) {}
void smsCmpltCB(std::uint8_t) {}
void smsDataEvtCB_fromCID(std::uint8_t, int, const std::uint8_t*) {}
void smsDataEvtCB(std::uint8_t, const void*) {}
void WriteSpiBoardStatus(std::uint8_t) {}
