// The gateway's DSP layer against the simulated DSP (socket-pair carrier):
// the bring-up's duration and round trips, a port's connection creation and
// teardown (round trips, and the time the calling tick stands still), the
// own command path's round trip and its time-out, and the time from an
// indication leaving the DSP to the port's flag. Prints name<TAB>value.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "gateway/gw_dsp.h"
#include "gateway/gw_dsp_cmd.h"
#include "gateway/gw_dsp_events.h"
#include "tests/support/sim_root.h"

namespace {

using Clock = std::chrono::steady_clock;

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Commands the DSP received so far (its log keeps the last 256).
std::size_t Received(board::sim::DspSim& dsp) { return dsp.Statistics().received; }

}  // namespace

int main() {
  tkrb::test::SimRoot root{tkrb::test::QuietOptions()};
  board::sim::DspSim& dsp = root.sim().dsp();

  // The bring-up prints its control word: kept off the table.
  std::fflush(stdout);
  const int saved = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  const std::size_t r0 = Received(dsp);
  const auto t0 = Clock::now();
  Vapi_Init_Dev();
  const auto t1 = Clock::now();
  std::fflush(stdout);
  dup2(saved, 1);
  close(null);
  close(saved);
  std::printf("bringup_ms\t%.2f\n", Us(t1 - t0) / 1000);
  std::printf("bringup_round_trips\t%zu\n", Received(dsp) - r0);

  std::vector<double> create, destroy;
  std::size_t create_rt = 0, destroy_rt = 0;
  for (int i = 0; i < 50; ++i) {
    const std::uint8_t port = static_cast<std::uint8_t>(i % 8);
    std::size_t r = Received(dsp);
    auto a = Clock::now();
    Vapi_Create_Channel(port);
    auto b = Clock::now();
    create.push_back(Us(b - a));
    create_rt = Received(dsp) - r;
    r = Received(dsp);
    a = Clock::now();
    Vapi_Destroy_Channel(port);
    b = Clock::now();
    destroy.push_back(Us(b - a));
    destroy_rt = Received(dsp) - r;
  }
  std::printf("create_round_trips\t%zu\n", create_rt);
  std::printf("create_tick_stall_p50_us\t%.1f\n", Percentile(create, 0.5));
  std::printf("create_tick_stall_p99_us\t%.1f\n", Percentile(create, 0.99));
  std::printf("teardown_round_trips\t%zu\n", destroy_rt);
  std::printf("teardown_tick_stall_p50_us\t%.1f\n", Percentile(destroy, 0.5));
  std::printf("teardown_tick_stall_p99_us\t%.1f\n", Percentile(destroy, 0.99));

  std::vector<double> rt;
  for (int i = 0; i < 1000; ++i) {
    const auto a = Clock::now();
    Vapi_Mii_Read(1, 1);
    rt.push_back(Us(Clock::now() - a));
  }
  std::printf("sendcmdwait_p50_us\t%.1f\n", Percentile(rt, 0.5));
  std::printf("sendcmdwait_p99_us\t%.1f\n", Percentile(rt, 0.99));
  dsp.Control("fail drop");
  const auto a = Clock::now();
  Vapi_Mii_Read(1, 1);
  std::printf("sendcmdwait_timeout_ms\t%.1f\n", Us(Clock::now() - a) / 1000);

  Vapi_Create_Channel(3);
  std::vector<double> ind;
  for (int i = 0; i < 200; ++i) {
    g_abDigitDetected[3].store(0);
    const auto s = Clock::now();
    dsp.Control("detect 3 5");
    while (g_abDigitDetected[3].load(std::memory_order_acquire) == 0 && Clock::now() - s < std::chrono::seconds(2)) {
    }
    ind.push_back(Us(Clock::now() - s));
  }
  Vapi_Destroy_Channel(3);
  std::printf("indication_to_flag_p50_us\t%.1f\n", Percentile(ind, 0.5));
  std::printf("indication_to_flag_p99_us\t%.1f\n", Percentile(ind, 0.99));
  return 0;
}
