// The state every part of call control shares, and the few small
// operations that belong to none of them.
#include "gateway/gw_services.h"

#include <sys/time.h>

#include <cstring>
#include <vector>

#include "board/board.h"
#include "gateway/gw_dsp.h"
#include "gateway/gw_dsp_cmd.h"
#include "gateway/gw_templates.h"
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

int GW_SetRedirectHeader(std::uint8_t kind, const std::uint8_t dst_mac[6], const std::uint8_t src_mac[6],
                         std::uint32_t src_ip, std::uint32_t dst_ip, std::uint16_t udp_port) {
  if (kind > 1) return -1;
  std::vector<PassThruWord> w;
  for (const PassThruWord& x : PassThru_MacWords(1, dst_mac)) w.push_back(x);
  for (const PassThruWord& x : PassThru_MacWords(PASSTHRU_REDIRECT_SRC_MAC_PARAM, src_mac)) w.push_back(x);
  if (kind == 0) {
    // The frame's bytes in their order, two to a little-endian word: the
    // addresses at parameters 14 to 17, the UDP ports at 18 and 19.
    std::uint8_t s[4], d[4];
    std::memcpy(s, &src_ip, 4);
    std::memcpy(d, &dst_ip, 4);
    const auto pair = [](std::uint8_t a, std::uint8_t b) { return static_cast<std::uint16_t>(a | b << 8); };
    const std::uint16_t port = pair(static_cast<std::uint8_t>(udp_port >> 8), static_cast<std::uint8_t>(udp_port));
    w.push_back({14, pair(s[0], s[1])});
    w.push_back({15, pair(s[2], s[3])});
    w.push_back({16, pair(d[0], d[1])});
    w.push_back({17, pair(d[2], d[3])});
    w.push_back({18, port});
    w.push_back({19, port});
  }
  return PassThru_Patch(PassThruTable::Redirect, kind, w, nullptr) == 0 ? 0 : -1;
}
