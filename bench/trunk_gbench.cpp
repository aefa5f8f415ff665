// The trunk hardware steps on the simulated SPI device: the QMX step, the
// metering detectors and the loop supervision for 8 ports, a whole scan,
// and the codec start-up and nation change with the frames they send.
#include <benchmark/benchmark.h>

#include "gateway/gw_services.h"
#include "platform/board_info.h"
#include "platform/runtime_params.h"
#include "tests/support/sim_root.h"
#include "trunk/pstn_line.h"
#include "trunk/pstn_qmx.h"
#include "trunk/sicofi.h"

namespace {

// Counts what passes to the simulated board.
class CountingSpi final : public board::SpiDevice {
 public:
  explicit CountingSpi(std::unique_ptr<board::SpiDevice> inner) : inner_(std::move(inner)) {}
  long Write(std::span<const std::uint8_t> f) override {
    ++writes;
    return inner_->Write(f);
  }
  long Read(std::span<std::uint8_t> b) override {
    ++reads;
    return inner_->Read(b);
  }
  std::uint64_t reads = 0, writes = 0;

 private:
  std::unique_ptr<board::SpiDevice> inner_;
};

struct Board {
  tkrb::test::SimRoot root{tkrb::test::QuietOptions()};
  CountingSpi* spi = nullptr;
  Board() {
    auto s = std::make_unique<CountingSpi>(root.sim().OpenSpi());
    spi = s.get();
    GW_SetSpiDevice(std::move(s));
    GW_SetGpioDevice(root.sim().OpenGpio());
    BoardInfo.uiPortCount = 8;
    g_ucFirstPort = 0;
    PSTN_InitDefaults();
    SicofiLoadDefaults();
  }
  ~Board() {
    GW_SetSpiDevice(nullptr);
    GW_SetGpioDevice(nullptr);
  }
  // Every port in a call: metering type 2 and the loop supervision armed.
  void Talking() {
    for (int p = 0; p < 8; ++p) {
      pxHandset[p].oLineState = TALK_OUTGOING_STATE;
      MeteringType[p] = 2;
      PSTN_StartLoopMonitor(p);
    }
  }
};

void BM_QmxStep(benchmark::State& st) {
  Board b;
  for (auto _ : st) PSTN_ReadQmxPrLook();
  st.counters["spi_reads"] = benchmark::Counter(static_cast<double>(b.spi->reads), benchmark::Counter::kAvgIterations);
  st.counters["spi_writes"] =
      benchmark::Counter(static_cast<double>(b.spi->writes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_QmxStep);

void BM_Metering8Ports(benchmark::State& st) {
  Board b;
  b.Talking();
  PSTN_ReadQmxPrLook();
  std::uint8_t flip = 0;
  for (auto _ : st) {
    // The detector pulses every few scans on every port.
    g_aucMeterDet[0] = g_aucMeterDet[1] = (++flip & 8) ? 0xAA : 0x00;
    PSTN_MeteringMonitor();
  }
}
BENCHMARK(BM_Metering8Ports);

void BM_LoopSupervision8Ports(benchmark::State& st) {
  Board b;
  b.Talking();
  for (auto _ : st) PSTN_LoopSupervision();
}
BENCHMARK(BM_LoopSupervision8Ports);

void BM_LoopSupervision8PortsSweden(benchmark::State& st) {
  Board b;
  NationCode = NATION_SWEDEN;
  b.Talking();
  for (auto _ : st) PSTN_LoopSupervision();
  NationCode = NATION_DEFAULT;
}
BENCHMARK(BM_LoopSupervision8PortsSweden);

void BM_ScanLines8PortsTalking(benchmark::State& st) {
  Board b;
  b.Talking();
  for (auto _ : st) PSTN_ScanLines();
}
BENCHMARK(BM_ScanLines8PortsTalking);

// The line state machine without the DSP: connections are only noted.
std::int32_t NoCreate(std::uint8_t p) { return g_aiConnId[p] = p; }
std::uint8_t NoDestroy(std::uint8_t p) {
  g_aiConnId[p] = -1;
  return p;
}
std::int32_t NoCmd(std::uint8_t, std::uint8_t) { return 0; }
std::int32_t NoGain(std::uint8_t, std::uint8_t, std::uint8_t) { return 0; }
int NoCallerId(std::uint8_t, const char*, const char*, std::uint8_t, std::uint8_t) { return 0; }

struct NoDsp {
  NoDsp() { PSTN_LineOps() = {NoCreate, NoDestroy, NoCmd, NoGain, NoCallerId}; }
  ~NoDsp() {
    PSTN_LineOps() = kPstnRealLineOps;
    for (auto& c : g_aiConnId) c = -1;
  }
};

// Eight idle ports: the status reads, the relay frames and eight idle steps.
void BM_ScanLines8PortsIdle(benchmark::State& st) {
  Board b;
  NoDsp d;
  for (auto _ : st) PSTN_ScanLines();
}
BENCHMARK(BM_ScanLines8PortsIdle);

// Every scan a transition on all eight ports: a ring tick takes them to
// RING_CHECK_STATE, the silent tick after back to idle with the on-hook
// line mode written to the codec of each.
void BM_ScanLines8PortsTransition(benchmark::State& st) {
  Board b;
  NoDsp d;
  bool ring = false;
  for (auto _ : st) {
    ring = !ring;
    for (int p = 0; p < 8; ++p) b.root.sim().trunk().SetRing(p, ring);
    PSTN_ScanLines();
  }
  st.counters["spi_writes"] =
      benchmark::Counter(static_cast<double>(b.spi->writes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ScanLines8PortsTransition);

void BM_InitSicofi(benchmark::State& st) {
  Board b;
  std::uint64_t w0 = b.spi->writes;
  for (auto _ : st) InitSicofi();
  st.counters["frames"] =
      benchmark::Counter(static_cast<double>(b.spi->writes - w0), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_InitSicofi)->Unit(benchmark::kMicrosecond);

void BM_NationChange(benchmark::State& st) {
  Board b;
  std::uint64_t w0 = b.spi->writes;
  int i = 0;
  for (auto _ : st) {
    NationCode = (++i & 1) ? 0x61FF : 0x46FF;
    SelectSicofiCoeffByNation();
  }
  st.counters["frames"] =
      benchmark::Counter(static_cast<double>(b.spi->writes - w0), benchmark::Counter::kAvgIterations);
  NationCode = NATION_DEFAULT;
}
BENCHMARK(BM_NationChange)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
