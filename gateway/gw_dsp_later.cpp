// PLACEHOLDERS: see gw_dsp_later.h. Each names the work that completes it.
#include "gateway/gw_dsp_later.h"

std::uint8_t g_abFaxMode[GW_MAX_PORTS];
std::uint8_t g_abModemLine[GW_MAX_PORTS];
std::uint8_t g_aucFaxModemState[GW_MAX_PORTS][2] = {{0xFF, 0xFF}, {0xFF, 0xFF}, {0xFF, 0xFF}, {0xFF, 0xFF},
                                                    {0xFF, 0xFF}, {0xFF, 0xFF}, {0xFF, 0xFF}, {0xFF, 0xFF}};
std::uint16_t g_awRtpHdrWord[GW_MAX_PORTS] = {128, 128, 128, 128, 128, 128, 128, 128};
std::uint32_t g_adwRtpSsrc[GW_MAX_PORTS];
std::uint8_t g_aucStream[GW_MAX_PORTS];

std::uint16_t g_awPlcOn[GW_MAX_PORTS] = {1, 1, 1, 1, 1, 1, 1, 1};
std::atomic<std::uint16_t> g_awDtmfGuard[GW_MAX_PORTS];
std::uint8_t g_aucDialledCount[GW_MAX_PORTS];
std::uint8_t g_oFirstDigitDelayCnt[GW_MAX_PORTS];
std::uint16_t g_awCptFreq1[GW_CPT_TONES];
std::uint16_t g_awCptFreq2[GW_CPT_TONES];
std::uint16_t CptOnTable[GW_CPT_TONES];
std::uint16_t CptOffTable[GW_CPT_TONES];


// Relay driver and SRTP (gateway/, relay work).
int va_relayOpen() { return 0; }
int va_relayInit(int /*ports*/) { return 0; }
int va_ipSvcPortRule(int, int, int) { return 0; }
int va_ipSvcHostRule(int, std::uint32_t, int, int) { return 0; }
int va_ipSvcCmd72(int, int) { return 0; }
int va_ipSvcCmd73(int, int, int) { return 0; }
int va_ipSvcSelectSet(int) { return 0; }
void va_relayPortTeardown(std::uint8_t) {}
void va_srtpPortTeardown(std::uint8_t) {}
// The port plan: DSP side 50000 + 4 x port + 2 x stream, host side 8002 + ...
std::uint16_t va_dspRtpPort(std::uint8_t port, std::uint8_t stream) {
  return static_cast<std::uint16_t>(50000 + 4 * port + 2 * stream);
}
std::uint16_t va_hostRtpPort(std::uint8_t port, std::uint8_t stream) {
  return static_cast<std::uint16_t>(8002 + 4 * port + 2 * stream);
}

// Voice connections (gateway/, voice connection work).
int Set_FaxModem_PassThru(std::uint8_t, std::uint8_t, std::uint8_t) { return 0; }
void setT38FaxMode(std::uint8_t) {}

// Tones and timers (gateway/, tones and timers work).
int SUPVSR_SET_MULTICAST_PAGING(std::uint32_t) { return 0; }
void DTMF_PCMConfigureLevel(std::uint8_t, std::uint8_t, std::uint8_t) {}

// Statistics (gateway/, statistics work).
void gatherVoiceStat(std::uint8_t) {}
void gatherFaxStat(std::uint8_t) {}
void queueAlert(int, int, int) {}

// Trunk lines and SMS (trunk/).
void SMS_clearPortSession(std::uint8_t) {}
void smsCASToneDetectCB(std::uint8_t) {}
void smsToneGenCompltCB(std::uint8_t) {}
void smsCmpltCB(std::uint8_t) {}
void smsDataEvtCB_fromCID(std::uint8_t, int, const std::uint8_t*) {}
void smsDataEvtCB(std::uint8_t, const void*) {}
void WriteSpiBoardStatus(std::uint8_t) {}
