// The rest of a full registration answer (Parse_CallID_Set): call ids of 8
// ports, the call server's address, MAC and netmask, restart count, nation
// code, both private networks, T.38 and the trailer switch, with nothing
// new to restart for. Routes, the codec programming and the status reply
// are replaced (the routes count as present), so the figure is the parse,
// the store's writes and its commit.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "gateway/gw_services.h"
#include "gateway/ipkts.h"
#include "gateway/ipkts_ident.h"
#include "platform/config_store.h"
#include "platform/runtime_params.h"
#include "platform/watchdog.h"
#include "tests/support/sim_root.h"

namespace {

int NoIfRoute(int, std::uint32_t, std::uint32_t) { return 0; }
int NoStatic(int, std::uint32_t, std::uint32_t, std::uint32_t, int) { return 0; }
int Present(std::uint32_t, std::uint32_t, std::uint32_t) { return 1; }
int Nothing() { return 0; }
void NoPark() {}

struct Setup {
  Setup() : root(tkrb::test::QuietOptions()) {
    root.sim().PowerOn();
    ConfigParamInit();
    GW_SetMainLoopPark(NoPark);
    IPKTS_SetServerAddr("10.10.10.2", "020000000002");
    g_dwOwnIp = inet_addr("10.10.10.20");
    g_dwOwnGateway = inet_addr("10.10.10.1");
    g_dwOwnNetmask = inet_addr("255.255.255.0");
    g_bRemoteMode = 0;
    g_bDirectSending = 1;
    g_bDhcpMode = 0;
  }
  tkrb::test::SimRoot root;
};
Setup& S() {
  static Setup s;
  return s;
}

std::vector<std::uint8_t> FullAnswer() {
  std::vector<std::uint8_t> b;
  const auto ie = [&b](std::uint8_t tag, std::initializer_list<std::uint8_t> v) {
    b.push_back(tag);
    b.push_back(static_cast<std::uint8_t>(v.size()));
    b.insert(b.end(), v);
  };
  ie(0x01, {0x02, 0, 0, 0x10, 0x10, 0x14});
  ie(0x48, {0, 1});
  b.insert(b.end(), {0x03, 40});
  for (int p = 0; p < 8; ++p) b.insert(b.end(), {0, 0xC0, 0xA8, 0, static_cast<std::uint8_t>(0x10 + p)});
  ie(0x02, {10, 10, 10, 20});
  ie(0x38, {10, 10, 10, 1});
  ie(0x24, {10, 10, 10, 2});
  ie(0x23, {0x02, 0, 0, 0, 0, 0x02});
  ie(0x26, {255, 255, 255, 0});
  ie(0x2B, {0, 1});
  ie(0x12, {0x82, 0xFF});
  ie(0x05, {172, 16, 0, 0});
  ie(0x04, {255, 255, 0, 0});
  ie(0x63, {192, 168, 7, 0});
  ie(0x64, {255, 255, 255, 0});
  ie(0x60, {0, 0, 0, 0});
  ie(0x7F, {0x01, 1, 1});
  return b;
}

void BM_ParseCallIdSet(benchmark::State& state) {
  S();
  IDENT_Services() = IdentServices{NoIfRoute, NoStatic, Present, Nothing, Nothing, Nothing, Nothing};
  const auto body = FullAnswer();
  for (auto _ : state) {
    benchmark::DoNotOptimize(Parse_CallID_Set(0, body.data(), static_cast<std::uint16_t>(body.size())));
  }
  if (g_dwMainLoopStops.load() != 0) state.SkipWithError("the answer asked for a restart");
  IDENT_Services() = kIdentRealServices;
}

BENCHMARK(BM_ParseCallIdSet);

}  // namespace

BENCHMARK_MAIN();
