// The main tick's voice duty with eight busy ports: every port in a call
// (its voice path up) dialling DTMF digits, half of them freed by the
// tone-complete event and half by the 60-tick cap, with their guards, the
// transmit and PLC timers, and a detected digit reported now and then. The
// DSP layer's calls are counted, not sent (their own cost is measured in
// gw_dsp_bench); the reports go to a dropping transport. "tick_pct" is the
// pass's time in percent of the 5 ms tick.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include "gateway/gw_dsp_events.h"
#include "gateway/gw_handlers.h"
#include "gateway/gw_port_timer.h"
#include "gateway/gw_ports.h"
#include "gateway/gw_tones.h"
#include "gateway/ipkts.h"
#include "platform/board_info.h"
#include "platform/runtime_params.h"
#include "platform/watchdog.h"
#include "tests/support/sim_root.h"

namespace {

std::uint64_t g_dsp_calls = 0;
std::int32_t Cmd(std::uint8_t, std::uint8_t) { return ++g_dsp_calls, 0; }
std::int32_t Dev(std::uint8_t) { return ++g_dsp_calls, 0; }
std::int32_t Gain(std::uint8_t, std::uint8_t) { return ++g_dsp_calls, 0; }
std::int32_t Cpt(std::uint8_t) { return ++g_dsp_calls, 0; }
void Start(std::uint8_t, std::uint8_t, std::uint8_t) { ++g_dsp_calls; }
void Stop(std::uint8_t) { ++g_dsp_calls; }
std::int32_t Create(std::uint8_t p) { return ++g_dsp_calls, p; }
std::uint8_t Destroy(std::uint8_t p) { return ++g_dsp_calls, p; }
int FaxModem(std::uint8_t, std::uint8_t, std::uint8_t) { return ++g_dsp_calls, 0; }
int Ssrc(std::uint8_t, std::uint8_t) { return ++g_dsp_calls, 0; }
int LineMode(int, int) { return ++g_dsp_calls, 0; }
int Drop(PtMsgQHandle, std::uint8_t, std::uint8_t, std::uint32_t, const void*, std::uint16_t, const void*,
         std::uint16_t) {
  return 0;
}

void BM_VoiceTickEightBusyPorts(benchmark::State& st) {
  tkrb::test::SimRoot root{tkrb::test::QuietOptions()};
  Tone_Services() = ToneServices{Cmd, Dev, Gain, Cpt, Start, Stop, Create, Destroy, FaxModem, Ssrc, LineMode};
  IPKTS_Services().ptMsgPostAddrData = Drop;
  IPKTS_SetServerAddr("10.10.10.2", "");
  BoardInfo.uiPortCount = 8;
  g_ucFirstPort = 0;
  GW_TonesInit();
  Dsp_EventsInit();
  for (int p = 0; p < GW_MAX_PORTS; ++p) {
    g_abPortActive[p] = 1;
    g_oFirstDialDigitToPx[p] = 0;
    g_adwCallId[p] = 0x10000000u + static_cast<std::uint32_t>(p);
  }
  const std::uint8_t digit[3] = {IE_TONE_RING_TYPE, 1, 5};
  std::uint32_t tick = 0;
  g_dsp_calls = 0;
  for (auto _ : st) {
    st.PauseTiming();
    ++tick;
    for (std::uint8_t p = 0; p < GW_MAX_PORTS; ++p) {
      if (g_aucDtmfQueueCnt[p] < 2) Dev_Dtmf_Cmd(p, digit, sizeof digit);
      // Even ports get their tone-complete event 8 ticks into a digit.
      if (p % 2 == 0 && g_aucDtmfGenStep[p] == 8) g_aucDtmfGenStep[p] = 0;
    }
    if (tick % 50 == 0) {
      g_oDigitDetectedData[tick / 50 % 8] = 5;
      g_abDigitDetected[tick / 50 % 8] = 1;
    }
    g_dwMainTick = tick;
    st.ResumeTiming();
    Process_Voice_Tick();
  }
  // Percent of the 5 ms tick: the pass's time over iterations x 50 us.
  st.counters["tick_pct"] = benchmark::Counter(static_cast<double>(st.iterations()) * 5e-5,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  st.counters["dsp_calls_per_tick"] = static_cast<double>(g_dsp_calls) / static_cast<double>(st.iterations());
  Tone_Services() = kToneRealServices;
  IPKTS_Services() = kIpktsRealServices;
}
BENCHMARK(BM_VoiceTickEightBusyPorts);

}  // namespace

BENCHMARK_MAIN();
