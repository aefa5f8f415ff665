// The gateway's layer over the DSP voice library: the device's bring-up,
// at most one connection per port (its id is the port), the requests it
// issues, the switch of a port's connection to T.38 with its fax
// configuration thread, tones, the command templates sent by number (some
// patched per port first), the gains and the call-progress tone detectors.
//
// The main-loop thread calls all of it, the console some; CheckResult_PEP
// also runs on the library's receive thread, the fax thread on its own.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>

#include "gateway/gw_services.h"
#include "vapi/vapi_types.h"
#include "vapi/vcore_params.h"

inline constexpr std::uint32_t uiDevId = 0;

// Request bookkeeping.
extern std::atomic<std::uint32_t> uiReqId_g;
extern std::atomic<std::uint32_t> uiCmdRecvd_g;
struct DspFifoExpect {
  std::uint8_t ucLen, ucSeq, ucType, ucClass;
  std::uint16_t usFcode, usParam1;
};
struct DspRequestNode {
  std::int32_t iExpStatus;
  DspFifoExpect stExp;
  std::uint32_t uiConId;
  std::uint8_t ucCmdLevel;
};
void Vapi_InitReqTracking();
// The request tree (bring-up step 2): 0, -1 when it can't be had.
int Vapi_CreateReqTree();
std::uint32_t Vapi_NextReqId();
void Vapi_NewRequest(VapiRequestInfo* info, VapiCompletionCallback callback, std::uint8_t async);
void AddResultNode(DspRequestNode** node, std::uint32_t req_id, const DspFifoExpect* expected, void* buffer,
                   const DspFifoExpect* commands, int index);
void Vapi_ExpectResult(DspRequestNode** node, std::uint32_t conn_id, std::uint8_t level, std::uint32_t req_id,
                       const DspFifoExpect* expected = nullptr, void* buffer = nullptr,
                       const DspFifoExpect* commands = nullptr, int index = 0);
void CheckResult_PEP(std::uint32_t conn_id, std::uint8_t level, std::int32_t status, void* reply,
                     std::uint32_t length, std::uint32_t req_id);
std::uint8_t CondDelay(std::uint8_t seconds, std::uint8_t mode);
// Nodes waiting in the request tree (tests).
std::size_t Vapi_PendingRequests();
// The request mutex (recursive), for callers that read or write what it
// guards.
void Dsp_ReqLock();
void Dsp_ReqUnlock();

// T.38 per port. The request ids are read and written under the request
// mutex (Dsp_ReqLock).
extern std::int32_t iT38LocalSwitchReqId[GW_MAX_PORTS];
extern std::int32_t iT38RemSwitchReqId[GW_MAX_PORTS];
extern std::atomic<std::uint8_t> g_abT38SwitchPending[GW_MAX_PORTS];
extern std::atomic<std::uint8_t> g_abT38Switched[GW_MAX_PORTS];
extern std::atomic<std::uint8_t> g_abFaxEnabled[GW_MAX_PORTS];
// The fax thread of a port while it runs or waits to be joined.
bool Dsp_FaxThreadStarted(std::uint8_t port);

// UD trace (the console's capture of a port's streams).
extern std::atomic<std::uint8_t> g_abUdTrace[GW_MAX_PORTS];
extern std::atomic<std::uint8_t> g_bUdTraceAny;
extern std::atomic<std::uint8_t> g_ucUdTraceDest;  // 1 at start
extern std::atomic<std::uint8_t> g_aucUdSpuOpt[GW_MAX_PORTS];
extern std::uint8_t g_abUdRedirectOn[GW_MAX_PORTS];

// Gains.
inline constexpr int DSP_GAIN_STEPS = 47;
constexpr std::array<std::int16_t, DSP_GAIN_STEPS> MakeDspGainTable() {
  std::array<std::int16_t, DSP_GAIN_STEPS> t{};
  for (int i = 0; i < DSP_GAIN_STEPS; ++i) t[i] = static_cast<std::int16_t>(10 * ((i < 20 ? 20 : i > 40 ? 40 : i) - 34));
  return t;
}
inline constexpr std::array<std::int16_t, DSP_GAIN_STEPS> DspGainTable = MakeDspGainTable();
inline constexpr std::uint8_t DSP_GAIN_FAX = 250;
extern std::int16_t g_awRxGainWord[GW_MAX_PORTS];  // -50 at start
extern std::int16_t g_awTxGainWord[GW_MAX_PORTS];
extern std::uint8_t g_aucGainIdx[GW_MAX_PORTS];
extern std::int32_t g_aiDtmfGainAdj[GW_MAX_PORTS];
extern std::uint16_t g_awToneDetMask[GW_MAX_PORTS];  // 0x0057 at start, 0x1017 after a teardown
inline constexpr std::uint16_t DSP_TONE_MASK_START = 0x0057;
inline constexpr std::uint16_t DSP_TONE_MASK_IDLE = 0x1017;

extern std::uint8_t g_ucDestroyFailCnt;
inline constexpr std::uint8_t DSP_DESTROY_FAILS_TOLERATED = 5;

// The control word of template 39 from the dual filter, voice detection and
// echo canceller flags.
constexpr std::uint16_t Vapi_SpuControlWord(bool dual_filter, bool voice_detect, bool echo_cancel) {
  return static_cast<std::uint16_t>(0x4004 | (dual_filter ? 0x1000 : 0) | (voice_detect ? 0x0002 : 0) |
                                    (echo_cancel && !dual_filter ? 0x0001 : 0));
}

// The TDM timeslot of each port.
inline constexpr std::array<std::uint16_t, GW_MAX_PORTS> TimeSlot_Tkrb{0, 1, 2, 3, 4, 5, 6, 7};
// The DSP host link's destination MAC (a build constant).
inline constexpr std::uint8_t DSP_HOST_LINK_MAC[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// Connections.
std::int32_t CreatePOTSEndPoint(std::uint8_t port, std::uint32_t device, std::uint8_t async, std::uint16_t type);
std::int32_t Vapi_Create_Channel(std::uint8_t port);
std::uint8_t Vapi_Destroy_Channel(std::uint8_t port);
// Test seam: what stops the board after too many failed teardowns (nullptr:
// the watchdog-enabled flag cleared and the thread parked for ever).
using DspHaltFn = void (*)();
void Dsp_SetHaltSeam(DspHaltFn fn);

// T.38.
int SendSwitchToT38(std::uint8_t port, std::int32_t* req_id, std::uint8_t async);
int SendConfigureT38(std::uint32_t conn_id, const VapiT38Options* options, std::uint8_t async);
void* Fax_Port_Config_Thread(void* port);

// Tones.
void Vapi_Start_Tone(std::uint8_t port, std::uint8_t tone, std::uint8_t direction);
void Vapi_Stop_Tone(std::uint8_t port);

// Templates.
std::int32_t Set_PassThru_Cmd(std::uint8_t port, std::uint8_t type);
std::int32_t Set_PassThru_Cmd_ConID(std::uint32_t conn_id, std::uint8_t type);
std::int32_t Set_PassThru_Cmd_Device(std::uint8_t type);
std::int32_t Set_PassThru_TimeSlot_Mode(std::uint8_t type);
std::int32_t Set_PassThru_Redirect(std::uint8_t kind);
std::int32_t Set_PassThru_Gain(std::uint8_t port, std::uint8_t index);
std::int32_t Set_PassThru_TxGain(std::uint8_t port, std::uint8_t index, std::uint8_t store);
std::int32_t Set_PassThru_ECGain(std::uint8_t port, std::uint8_t index);
std::int32_t Set_FFTCPTTone(std::uint8_t port);
std::int32_t Set_FFTCPTToneEnd(std::uint8_t port);
std::int32_t Set_PassThru_Nation(std::uint16_t nation);

// The start values of this layer's per-port state (start-up and tests).
void Dsp_LayerInit();
