// Configuration store costs on a full store: a get of the last key (the
// longest walk), a set that replaces a value, and a commit (8 KB write with
// fsync, then both files read back and checked).
// Prints "name<TAB>ns_per_call", each the median over many runs.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/config_store.h"
#include "tests/support/sim_root.h"

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Median over runs of the per-call time of batch calls of f.
template <typename F>
double PerCall(int runs, int batch, F&& f) {
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(runs));
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    for (int i = 0; i < batch; ++i) f(i);
    const auto t1 = Clock::now();
    samples.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / batch);
  }
  return Median(std::move(samples));
}

}  // namespace

int main() {
  // The store's log lines would mix with the table: park them while it runs.
  std::fflush(stdout);
  const int table = dup(1);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (table < 0 || null < 0 || dup2(null, 1) < 0) return 1;
  close(null);

  tkrb::test::SimRoot root;
  if (ConfigParamInit() != 0) {
    std::fprintf(stderr, "config_bench: store did not start\n");
    return 1;
  }
  // Fill with 99-character values until the store refuses.
  const std::string value(99, 'v');
  std::string last;
  for (int i = 0;; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "KEY%04d", i);
    if (ConfigSetParam(name, value.c_str()) != CONFIG_OK) break;
    last = name;
  }
  if (last.empty() || ConfigCommit() != CONFIG_OK) {
    std::fprintf(stderr, "config_bench: could not fill the store\n");
    return 1;
  }

  char dst[128];
  volatile int sink = 0;
  const double get = PerCall(101, 2000, [&](int) { sink = sink + ConfigGetParam(last.c_str(), dst, sizeof dst); });

  // Two values of the same length, so that the full store keeps fitting.
  const std::string a(99, 'a'), b(99, 'b');
  const double set = PerCall(101, 500, [&](int i) { sink = sink + ConfigSetParam(last.c_str(), (i & 1 ? a : b).c_str()); });

  std::vector<double> commits;
  for (int r = 0; r < 201; ++r) {
    ConfigSetParam(last.c_str(), (r & 1 ? a : b).c_str());
    const auto t0 = Clock::now();
    sink = sink + ConfigCommit();
    const auto t1 = Clock::now();
    commits.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  (void)sink;

  std::fflush(stdout);
  dup2(table, 1);
  close(table);
  std::printf("ConfigGetParam\t%.0f\n", get);
  std::printf("ConfigSetParam\t%.0f\n", set);
  std::printf("ConfigCommit\t%.0f\n", Median(std::move(commits)));
  return 0;
}
