// DSP events of the ports' connections, the DSP's link report and the
// DSP-down alarm. The callbacks run on the library's receive thread: they
// only set per-port flags and fill per-port buffers, one writer each, which
// the main tick reads and clears (a flag is written after its data).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "gateway/gw_services.h"
#include "vapi/vapi_types.h"

// Per-port state left by the events.
extern std::atomic<std::uint8_t> g_abDigitDetected[GW_MAX_PORTS];
extern std::atomic<std::uint8_t> g_oDigitDetectedData[GW_MAX_PORTS];
extern std::atomic<std::uint8_t> g_aucLastTone[GW_MAX_PORTS];  // 0xFF none
extern std::atomic<std::uint32_t> g_adwToneStamp[GW_MAX_PORTS];
extern std::atomic<std::uint8_t> g_aucFaxTone[GW_MAX_PORTS];  // 1 CNG, 4 ANS, 16 V.21, 7 reported, 0xFF none
extern std::atomic<std::uint8_t> g_abFaxToneEnded[GW_MAX_PORTS];
extern std::atomic<std::uint8_t> g_aucCptKind[GW_MAX_PORTS];  // 1 dial, 2 ring-back, 3 busy, 4 error
extern std::atomic<std::uint8_t> g_abCptPending[GW_MAX_PORTS];
extern std::atomic<std::uint8_t> g_abDialToneSeen[GW_MAX_PORTS];
extern std::atomic<std::uint8_t> g_abVoiceDetected[GW_MAX_PORTS];
extern std::atomic<std::uint8_t> g_abCidReceived[GW_MAX_PORTS];
extern std::atomic<std::uint8_t> g_aucDtmfGenStep[GW_MAX_PORTS];

// Busy and error confirmation: reports counted within a window.
struct CptConfirm {
  std::uint8_t ucKind;
  std::uint8_t ucCount;
  std::uint8_t ucNeeded;
  std::uint32_t dwWindow;  // ms
  std::uint32_t dwFirst;   // millisecond clock
  std::uint32_t dwLast;
};
extern CptConfirm CptConfirmRec[GW_MAX_PORTS];
// Guards CptConfirmRec: the receive thread counts, the main tick ages the
// count out and the teardown clears it.
extern std::mutex g_CptConfirmMu;

// The DSP link as last reported: the event flag (the status is
// g_dwLinkStatus).
extern std::atomic<std::uint8_t> g_bLinkEvent;

// One callback per port, registered with the port's connection; each hands
// its arguments to Vapi_Event_Callback.
extern const VapiEventCallback g_apfnPortEventCB[GW_MAX_PORTS];

void Vapi_Event_Callback(VapiEventCode code, void* record);
void Vapi_Indication_Event(const VapiEvtUndefined* record);
void Vapi_Event_Device();
void Vapi_Event_Generic();

// The library's link hook: 1 up, 0 down.
void Mdio_AutoDetect_CB(std::uint8_t status);

// Installs GTL_CB and Mdio_AutoDetect_CB as the library's hooks.
void Dsp_InstallHooks();

// The start values of the event state (start-up and tests).
void Dsp_EventsInit();

// The watchdog off, then for ever: the warning once a second and the
// indicator blinking (500 ms). Test seam: the sleep, and a test that ends
// the loop (nullptr each: the real sleep, never).
using DspAlarmSleep = void (*)(int ms);
using DspAlarmGoOn = bool (*)();
void Dsp_SetAlarmSeam(DspAlarmSleep sleep, DspAlarmGoOn go_on);
void Dsp_Down_Alarm();
