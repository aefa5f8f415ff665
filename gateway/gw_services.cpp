// Placeholder: completed by gateway/ (voice ports and the DSP bring-up).
// Each operation does what the gateway does with no DSP attached.
#include "gateway/gw_services.h"

#include <sys/time.h>

#include <cstring>
#include <deque>
#include <mutex>

#include "board/board.h"
#include "gateway/gw_nms.h"
#include "platform/ut_trace.h"

std::atomic<std::uint8_t> g_bRegistered{0};
std::atomic<std::uint8_t> g_bSetCadence{0};
std::atomic<std::uint32_t> g_dwLinkStatus{1};
int g_aiConnId[GW_MAX_PORTS] = {-1, -1, -1, -1, -1, -1, -1, -1};
std::uint16_t NationCode = 0;

// Vapi_Init_Dev and Vapi_Get_DeviceType: gateway/gw_dsp.cpp and
// gateway/gw_dsp_cmd.cpp.

// PLACEHOLDER, completed with the per-port timers: only the statistics
// duties run in the voice-port tick yet.
int Process_Voice_Tick() {
  accmulateVoicestat();
  return 0;
}

namespace {
std::mutex g_psu_mu;
std::deque<std::string> g_psu_given;
}  // namespace

// The call server has not asked for power-supply reports; what the monitor
// hands over is only kept.
int PsuMon_IPKTS_Msg(std::uint8_t length, const char* text) {
  if (!text) return 0;
  std::lock_guard lk(g_psu_mu);
  g_psu_given.emplace_back(text, strnlen(text, length));
  if (g_psu_given.size() > PSU_IPKTS_KEPT) g_psu_given.pop_front();
  return 0;
}

std::vector<std::string> PsuMon_IPKTS_Given() {
  std::lock_guard lk(g_psu_mu);
  return {g_psu_given.begin(), g_psu_given.end()};
}

void PsuMon_IPKTS_ClearGiven() {
  std::lock_guard lk(g_psu_mu);
  g_psu_given.clear();
}

int Get_Msec() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<int>(tv.tv_usec / 1000);
}
