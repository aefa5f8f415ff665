// The request engine against the simulated DSP: blocking round trips on
// both carriers, request rates with one and with eight connections, the
// time from an indication to its event callback, and heap allocations per
// request (every thread of the process counted, and the library's threads
// alone: the caller's and those the library starts, not the simulated
// board's). A pass-through request through the public call, with the
// library brought up as the gateway does, shows the steady-state path; the
// same hand-offs between three threads with no library at all (two socket
// pairs and a semaphore, as caller, DSP and receive thread) give the
// kernel's own share, measured in the same run. Prints name<TAB>value lines.
#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <unistd.h>
#include <thread>
#include <vector>

#include "platform/ut_timer.h"
#include "vapi/teth.h"
#include "vapi/vapi_conn.h"
#include "vapi/vapi_init.h"
#include "vapi/vcore_test_harness.h"

// ---- allocation counting: operator new, malloc and calloc, where no
// sanitizer owns them.
namespace {
std::atomic<unsigned long> g_allocs{0};
// Allocations on the library's threads: the main thread (the caller) and
// the threads the library starts; the simulated board's threads are
// std::threads and are left out.
std::atomic<unsigned long> g_lib_allocs{0};
thread_local bool t_library = false;
struct MainIsLibrary {
  MainIsLibrary() { t_library = true; }
} g_main_is_library;
}  // namespace

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void __libc_free(void*);
void* malloc(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (t_library) g_lib_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t s) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (t_library) g_lib_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, s);
}

// Marks the threads the library starts, by their entry functions.
struct Start {
  void* (*fn)(void*);
  void* arg;
  bool library;
};
void* Trampoline(void* p) {
  const Start s = *static_cast<Start*>(p);
  __libc_free(p);
  t_library = s.library;
  return s.fn(s.arg);
}
int pthread_create(pthread_t* t, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
  using Real = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_create"));
  auto* s = static_cast<Start*>(__libc_malloc(sizeof(Start)));
  if (s == nullptr) return EAGAIN;
  *s = Start{fn, arg, fn == TETH_RcvThread || fn == UT_TimerThread};
  const int rc = real(t, attr, Trampoline, s);
  if (rc != 0) __libc_free(s);
  return rc;
}
}
// operator new goes through malloc above; delete frees what it took.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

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
  const unsigned long l0 = g_lib_allocs.load();
  constexpr int kN = 2000;
  for (int i = 0; i < kN; ++i) Blocking(conn, cmd);
  if (kCounts) {
    Print("vapi_heap_allocations_per_request", static_cast<double>(g_allocs.load() - a0) / kN);
    // The test probe's own request, block and frame (four) are among these.
    Print("vapi_heap_allocations_per_request_library_threads", static_cast<double>(g_lib_allocs.load() - l0) / kN);
  }
}

// The gateway's way: the library brought up by VAPI_Init and
// VAPI_OpenDevice, one connection made by VAPI_CreateConnection, then
// blocking pass-through commands on it.
void PassThru() {
  tkrb::test::SimRoot root(tkrb::test::QuietOptions());
  if (VAPI_Init() != 0 || VAPI_OpenDevice(0, nullptr) != 0 ||
      VAPI_CreateConnection(0, 1, VAPI_CONN_VOIP, 1, 0, nullptr, nullptr) != 0) {
    std::fprintf(stderr, "vapi_engine_bench: no connection through the library\n");
    if (VAPI_IsInitialized()) VAPI_Close();
    return;
  }
  std::vector<std::uint8_t> body = OneCmd(2, 0x8000, {1, 2, 3});
  body.resize(body.size() + 4, 0);
  GtlMessage f{3, static_cast<std::uint16_t>(body.size()), 0, 0, static_cast<std::uint32_t>(body.size()), body.data()};
  std::uint8_t answer[256];
  auto one = [&] {
    std::uint32_t len = sizeof answer;
    return VAPI_PassThru(1, VAPI_LEVEL_CONN, &f, nullptr, answer, &len);
  };
  for (int i = 0; i < 200; ++i) one();
  std::vector<double> us;
  int failed = 0;
  for (int i = 0; i < 3000; ++i) {
    const auto t0 = Clock::now();
    if (one() != 0) ++failed;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Print("vapi_passthru_round_trip_p50_us_socketpair", Percentile(us, 0.5));
  Print("vapi_passthru_round_trip_p99_us_socketpair", Percentile(us, 0.99));
  if (failed != 0) std::fprintf(stderr, "vapi_engine_bench: %d pass-through requests failed\n", failed);
  const unsigned long a0 = g_allocs.load();
  const unsigned long l0 = g_lib_allocs.load();
  constexpr int kN = 2000;
  for (int i = 0; i < kN; ++i) one();
  if (kCounts) {
    Print("vapi_heap_allocations_per_passthru_request", static_cast<double>(g_allocs.load() - a0) / kN);
    Print("vapi_heap_allocations_per_passthru_request_library_threads",
          static_cast<double>(g_lib_allocs.load() - l0) / kN);
  }
  VAPI_Close();
}

// The kernel's share: caller -> "DSP" thread over one socket pair ->
// "receive" thread over another -> caller through a semaphore, for a round
// trip; "DSP" woken through a pipe -> "receive" thread -> a flag the raiser
// spins on, for an indication. No library code runs.
void KernelHops() {
  int ab[2], bc[2], wake[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, ab) != 0 || ::socketpair(AF_UNIX, SOCK_DGRAM, 0, bc) != 0 ||
      ::pipe(wake) != 0)
    return;
  sem_t done;
  sem_init(&done, 0, 0);
  std::atomic<int> flag{0};
  std::atomic<bool> indication{false};
  std::thread dsp([&] {
    char b[256];
    for (;;) {
      pollfd p[2] = {{ab[1], POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(p, 2, 1000) <= 0) continue;
      const int from = (p[1].revents & POLLIN) != 0 ? wake[0] : ab[1];
      const long n = ::read(from, b, sizeof b);
      if (n <= 0 || b[0] == 'q') {
        ::send(bc[0], "q", 1, 0);
        return;
      }
      ::send(bc[0], b, static_cast<std::size_t>(n), 0);
    }
  });
  std::thread rcv([&] {
    char b[256];
    for (;;) {
      pollfd p{bc[1], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const long n = ::recv(bc[1], b, sizeof b, 0);
      if (n <= 0 || b[0] == 'q') return;
      if (indication.load()) flag.store(1);
      else sem_post(&done);
    }
  });
  char m[40] = "x";
  std::vector<double> rt, ind;
  for (int i = 0; i < 3200; ++i) {
    const auto t0 = Clock::now();
    ::send(ab[0], m, sizeof m, 0);
    sem_wait(&done);
    if (i >= 200) rt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  indication.store(true);
  for (int i = 0; i < 2000; ++i) {
    flag.store(0);
    const auto t0 = Clock::now();
    [[maybe_unused]] const auto w = ::write(wake[1], m, sizeof m);
    while (flag.load() == 0) std::this_thread::yield();
    ind.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  [[maybe_unused]] const auto q = ::write(wake[1], "q", 1);
  dsp.join();
  rcv.join();
  for (int fd : {ab[0], ab[1], bc[0], bc[1], wake[0], wake[1]}) ::close(fd);
  sem_destroy(&done);
  Print("kernel_three_thread_round_trip_p50_us", Percentile(rt, 0.5));
  Print("kernel_two_hop_indication_p50_us", Percentile(ind, 0.5));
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
  KernelHops();
  RoundTrips(false);
  RoundTrips(true);
  PassThru();
  Rates();
  IndicationLatency();
  return 0;
}
