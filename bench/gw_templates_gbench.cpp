// The DSP command templates: one patch with the copy for its send, and
// every template (the 111 rows, the redirect headers, the gain templates)
// through the library's pass-through to the simulated DSP on both carriers
// (0: the socket pair, 1: UDP on loopback), with each send's p50 and p99.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "gateway/gw_templates.h"
#include "tests/support/sim_root.h"
#include "vapi/dmgr.h"
#include "vapi/vapi_conn.h"
#include "vapi/vapi_init.h"
#include "vapi/vcore_test_harness.h"

namespace {

using Clock = std::chrono::steady_clock;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_PatchAndCopy(benchmark::State& state) {
  const PassThruTemplate stored = PassThru_Row(PassThruTable::Cmd, 6);
  PassThruTemplate copy{};
  std::uint16_t v = 0;
  for (auto _ : state) {
    const PassThruWord w[] = {{1, v}, {5, v}, {6, v}};
    benchmark::DoNotOptimize(PassThru_Patch(PassThruTable::Cmd, 6, w, &copy));
    benchmark::DoNotOptimize(copy);
    ++v;
  }
  const PassThruWord back[] = {{1, stored.Param(1)}, {5, stored.Param(5)}, {6, stored.Param(6)}};
  PassThru_Patch(PassThruTable::Cmd, 6, back, nullptr);
}
BENCHMARK(BM_PatchAndCopy);

// What one pass sends: a row and whether it goes to the device.
struct Send {
  PassThruTemplate row;
  bool device;
};

std::vector<Send> EveryTemplate() {
  static constexpr std::uint8_t kMac[6] = {0x00, 0x0B, 0x5D, 0x10, 0x20, 0x30};
  std::vector<Send> out;
  for (std::size_t t = 0; t < GW_PASSTHRU_CMD_ROWS; ++t) {
    const PassThruTemplate r = PassThru_Row(PassThruTable::Cmd, t);
    out.push_back({r, r.Channel() == PASSTHRU_DEVICE_CHANNEL});
  }
  const auto mac = PassThru_MacWords(PASSTHRU_REDIRECT_SRC_MAC_PARAM, kMac);
  for (std::size_t k = 0; k < PASSTHRU_REDIRECT_ROWS; ++k) {
    PassThruTemplate r{};
    if (PassThru_Patch(PassThruTable::Redirect, k, mac, &r) != 0) r = PassThru_Row(PassThruTable::Redirect, k);
    out.push_back({r, true});
  }
  out.push_back({PassThru_Row(PassThruTable::Gain, 0), false});
  out.push_back({PassThru_Row(PassThruTable::EcGain, 0), false});
  return out;
}

// Standard output to /dev/null while it lives.
class StdoutAside {
 public:
  StdoutAside() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      close(null);
    }
  }
  ~StdoutAside() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
    }
  }
  StdoutAside(const StdoutAside&) = delete;
  StdoutAside& operator=(const StdoutAside&) = delete;

 private:
  int saved_ = -1;
};

void BM_EveryTemplateThroughPassThru(benchmark::State& state) {
  const bool udp = state.range(0) != 0;
  auto dsp = udp ? std::make_unique<vcore_test::UdpDsp>() : nullptr;
  board::sim::Options o = tkrb::test::QuietOptions();
  if (dsp) o.dsp_udp_port = dsp->port;
  tkrb::test::SimRoot root{o};
  // The library's banner and its own lines stay off the benchmark's table.
  StdoutAside aside;
  std::int32_t st = VAPI_Init();
  if (st == 0) st = VAPI_OpenDevice(0, nullptr);
  if (st == 0) st = VAPI_CreateConnection(0, 0, VAPI_CONN_VOIP, 0, 0, nullptr, nullptr);
  if (st != 0) {
    state.SkipWithError("library start");
    VAPI_Close();
    return;
  }
  const std::vector<Send> sends = EveryTemplate();
  std::vector<double> us;
  bool timed_out = false;
  for (auto _ : state) {
    for (Send s : sends) {
      GtlMessage m = s.row.Message();
      const auto t0 = Clock::now();
      // Repeated conference rows run out of conferences: refused, still
      // answered.
      const std::int32_t r = VAPI_PassThru(0, s.device ? VAPI_LEVEL_DEVICE : VAPI_LEVEL_CONN, &m, nullptr, nullptr,
                                           nullptr);
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      timed_out = timed_out || r == VAPI_ERR_TIMEOUT;
    }
  }
  if (timed_out) state.SkipWithError("a template went unanswered");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * sends.size()));
  state.counters["p50_us"] = Percentile(us, 0.5);
  state.counters["p99_us"] = Percentile(us, 0.99);
  VAPI_Close();
}
BENCHMARK(BM_EveryTemplateThroughPassThru)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
