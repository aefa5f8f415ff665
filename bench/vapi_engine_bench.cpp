// The request engine against the simulated DSP: blocking round trips on
// both carriers, request rates with one and with eight connections, the
// time from an indication to its event callback, and heap allocations per
// request (every thread of the process counted). Prints name<TAB>value lines.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <unistd.h>
#include <thread>
#include <vector>

#include "vapi/vcore_test_harness.h"

// ---- allocation counting: operator new, malloc and calloc, where no
// sanitizer owns them.
namespace {
std::atomic<unsigned long> g_allocs{0};
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* malloc(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t s) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, s);
}
}
// operator new goes through malloc above.
void* operator new(std::size_t n) {
  if (void* p = malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return malloc(n == 0 ? 1 : n); }
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, std::size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
constexpr bool kCounts = true;
#else
constexpr bool kCounts = false;
#endif

namespace {

using namespace vcore_test;
using Clock = std::chrono::steady_clock;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// The results' own stream: the library's lower layers print to stdout.
FILE* g_out = stdout;
void Print(const char* name, double value) {
  std::fprintf(g_out, "%s\t%.1f\n", name, value);
  std::fflush(g_out);
}

void RoundTrips(bool udp) {
  Library lib(udp);
  VapiChannel* conn = lib.ok() ? lib.Connect(1) : nullptr;
  if (conn == nullptr) {
    std::fprintf(stderr, "vapi_engine_bench: no library\n");
    return;
  }
  const auto cmd = OneCmd(2, 0x8000, {1, 2, 3});
  for (int i = 0; i < 200; ++i) Blocking(conn, cmd);
  std::vector<double> us;
  for (int i = 0; i < 3000; ++i) {
    const auto t0 = Clock::now();
    Blocking(conn, cmd);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const char* tag = udp ? "udp" : "socketpair";
  char name[96];
  std::snprintf(name, sizeof name, "vapi_blocking_round_trip_p50_us_%s", tag);
  Print(name, Percentile(us, 0.5));
  std::snprintf(name, sizeof name, "vapi_blocking_round_trip_p99_us_%s", tag);
  Print(name, Percentile(us, 0.99));

  if (udp) return;
  // Allocations per blocking request, the whole process over many requests.
  const unsigned long a0 = g_allocs.load();
  constexpr int kN = 2000;
  for (int i = 0; i < kN; ++i) Blocking(conn, cmd);
  if (kCounts) Print("vapi_heap_allocations_per_request", static_cast<double>(g_allocs.load() - a0) / kN);
}

void Rates() {
  Library lib(false);
  if (!lib.ok()) return;
  std::vector<VapiChannel*> conns;
  for (std::uint32_t i = 0; i < 8; ++i) conns.push_back(lib.Connect(10 + i));
  for (VapiChannel* c : conns)
    if (c == nullptr) return;
  const auto cmd = OneCmd(2, 0x8000, {1});
  constexpr int kEach = 3000;
  for (int threads : {1, 8}) {
    std::vector<std::thread> ts;
    const auto t0 = Clock::now();
    for (int t = 0; t < threads; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) Blocking(conns[static_cast<std::size_t>(t)], cmd);
      });
    for (auto& t : ts) t.join();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    Print(threads == 1 ? "vapi_requests_per_s_1_connection" : "vapi_requests_per_s_8_connections",
          threads * kEach / s);
  }
}

std::atomic<long> g_fired_ns{0};
void OnEvent(VapiEventCode, void*) { g_fired_ns.store(Clock::now().time_since_epoch().count()); }

void IndicationLatency() {
  Library lib(false);
  VapiChannel* conn = lib.ok() ? lib.Connect(1) : nullptr;
  if (conn == nullptr) return;
  VCORE_RegisterCallback(1, 0, OnEvent);
  std::vector<double> us;
  const std::uint16_t p[] = {3};
  for (int i = 0; i < 2000; ++i) {
    g_fired_ns.store(0);
    const long t0 = Clock::now().time_since_epoch().count();
    lib.dsp().Raise(conn->usDspChannel, 2, 3, 0x8010, p);
    const auto give_up = Clock::now() + std::chrono::seconds(1);
    while (g_fired_ns.load() == 0 && Clock::now() < give_up) std::this_thread::yield();
    if (g_fired_ns.load() != 0) us.push_back(static_cast<double>(g_fired_ns.load() - t0) / 1000.0);
  }
  Print("vapi_indication_to_callback_p50_us", Percentile(us, 0.5));
  Print("vapi_indication_to_callback_p99_us", Percentile(us, 0.99));
}

}  // namespace

int main() {
  const int fd = ::dup(1);
  if (fd >= 0) {
    if (FILE* f = ::fdopen(fd, "w")) g_out = f;
    if (std::freopen("/dev/null", "w", stdout) == nullptr) g_out = stdout;
  }
  RoundTrips(false);
  RoundTrips(true);
  Rates();
  IndicationLatency();
  return 0;
}
