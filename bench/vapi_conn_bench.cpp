// Connections through the library against the simulated DSP (socket-pair
// carrier): the time from a connection's creation to the end of its
// destroy, for the device's first connection (which brings the device
// set-up with it) and for later ones, and the T.38 switch-over time from
// the call to its completion callback. Prints name<TAB>value lines.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "tests/support/sim_root.h"
#include "vapi/dmgr.h"
#include "vapi/vapi_conn.h"
#include "vapi/vapi_connops.h"
#include "vapi/vapi_init.h"

namespace {

using Clock = std::chrono::steady_clock;

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

std::mutex g_mu;
std::condition_variable g_cv;
bool g_done = false;
std::int32_t g_status = 0;

void OnSwitch(std::uint32_t, std::uint8_t, std::int32_t status, void*, std::uint32_t, std::uint32_t) {
  std::lock_guard lk(g_mu);
  g_done = true;
  g_status = status;
  g_cv.notify_all();
}

bool Check(std::int32_t st, const char* what) {
  if (st == 0) return true;
  std::fprintf(stderr, "%s failed: %d\n", what, static_cast<int>(st));
  return false;
}

}  // namespace

int main() {
  tkrb::test::SimRoot root{tkrb::test::QuietOptions()};
  // The library's start-up banner goes to standard output, which carries
  // only the measurements.
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  if (saved < 0 || null < 0) return 1;
  dup2(null, STDOUT_FILENO);
  const std::int32_t init = VAPI_Init();
  const std::int32_t open_st = init == 0 ? VAPI_OpenDevice(0, nullptr) : init;
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(null);
  close(saved);
  if (!Check(init, "VAPI_Init") || !Check(open_st, "VAPI_OpenDevice")) return 1;

  const auto create_destroy = [](std::uint32_t conn) {
    const auto t0 = Clock::now();
    if (!Check(VAPI_CreateConnection(0, conn, VAPI_CONN_VOIP, static_cast<std::uint16_t>(conn % 8), 0, nullptr,
                                     nullptr),
               "create") ||
        !Check(VAPI_DestroyConnection(conn, nullptr), "destroy"))
      return -1.0;
    return Us(Clock::now() - t0);
  };

  const double first = create_destroy(1);
  if (first < 0) return 1;
  std::printf("conn_create_destroy_first_us\t%.1f\n", first);

  constexpr int kRounds = 300;
  std::vector<double> later;
  for (int i = 0; i < kRounds; ++i) {
    const double t = create_destroy(100 + static_cast<std::uint32_t>(i));
    if (t < 0) return 1;
    later.push_back(t);
  }
  std::printf("conn_create_destroy_p50_us\t%.1f\n", Percentile(later, 0.5));
  std::printf("conn_create_destroy_p99_us\t%.1f\n", Percentile(later, 0.99));

  // The switch-over, as the gateway asks for it: no options, a callback.
  constexpr int kSwitches = 100;
  std::vector<double> switches;
  for (int i = 0; i < kSwitches; ++i) {
    const std::uint32_t conn = 1000 + static_cast<std::uint32_t>(i);
    if (!Check(VAPI_CreateConnection(0, conn, VAPI_CONN_VOIP, 3, 0, nullptr, nullptr), "create")) return 1;
    {
      std::lock_guard lk(g_mu);
      g_done = false;
    }
    VapiRequestInfo info{static_cast<std::uint32_t>(i), OnSwitch};
    const auto t0 = Clock::now();
    const std::int32_t st = VAPI_SwitchToT38(conn, nullptr, &info);
    if (st != VAPI_ERR_PENDING) return Check(st, "switch") ? 0 : 1;
    {
      std::unique_lock lk(g_mu);
      if (!g_cv.wait_for(lk, std::chrono::seconds(10), [] { return g_done; })) return Check(-1, "switch callback");
    }
    switches.push_back(Us(Clock::now() - t0));
    if (!Check(g_status, "switch") || !Check(VAPI_DestroyConnection(conn, nullptr), "destroy")) return 1;
  }
  std::printf("t38_switch_p50_us\t%.1f\n", Percentile(switches, 0.5));
  std::printf("t38_switch_p99_us\t%.1f\n", Percentile(switches, 0.99));

  return Check(VAPI_Close(), "VAPI_Close") ? 0 : 1;
}
