// Placeholder: completed by gateway/ (voice ports and the DSP bring-up).
// Each operation does what the gateway does with no DSP attached.
#include "gateway/gw_services.h"

#include <sys/time.h>

#include <cstring>

#include "board/board.h"
#include "gateway/gw_dsp.h"
#include "gateway/gw_dsp_cmd.h"
#include "gateway/ipkts.h"
#include "platform/ut_trace.h"

std::atomic<std::uint8_t> g_bRegistered{0};
std::atomic<std::uint8_t> g_bSetCadence{0};
std::atomic<std::uint32_t> g_dwLinkStatus{1};
int g_aiConnId[GW_MAX_PORTS] = {-1, -1, -1, -1, -1, -1, -1, -1};
std::uint16_t NationCode = 0;

// Process_Voice_Tick: gateway/gw_port_timer.cpp. Vapi_Init_Dev and
// Vapi_Get_DeviceType: gateway/gw_dsp.cpp and
// gateway/gw_dsp_cmd.cpp.

// PsuMon_IPKTS_Msg: gateway/gw_reports.cpp.

int Get_Msec() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<int>(tv.tv_usec / 1000);
}

std::int16_t GW_DspGainStep(int index) {
  if (index < 0 || index >= GW_DSP_GAIN_STEPS) return 0;
  return DspGainTable[static_cast<std::size_t>(index)];
}

const char* GW_IeName(unsigned code) { return code < IeNameTbl.size() ? IeNameTbl[code] : nullptr; }

const char* GW_DspVersionLine(int n) {
  if (n < 0 || static_cast<std::size_t>(n) >= DSP_VERSION_LINES) return "";
  return g_acDspVersionLine[n];
}
