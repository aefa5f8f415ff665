// The start-up trim of the fault log: fault_log_trim(20) on a log of 10,000
// records (about 1.5 MB), and the record count on the same log.
// Prints "name<TAB>ns_per_call", each the median over the runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fault_log.h"
#include "tests/support/sim_root.h"

namespace {

using Clock = std::chrono::steady_clock;

// Takes its own copy, so the caller's vector keeps its order. The 21 runs give index 10, the true
// middle; an even count would give the upper of the two middle values. The vector must not be
// empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Builds a log whose records differ in length: record i carries i % 4 dump lines, so record 0 has
// none and record 3 has three.
std::string Log(int records) {
  std::string s;
  char line[96];
  for (int i = 0; i < records; ++i) {
    std::snprintf(line, sizeof line, "=== Fault Time : Thu Jan  1 00:00:00 1970 (%d) ===\n", i);
    s += line;
    s += "Unable to handle kernel NULL pointer dereference\n";
    // Gives each record its own PC, from c0008000 for record 0 to c000a70f for record 9999.
    std::snprintf(line, sizeof line, "PC is at %08x\nLR is at c0001234\n", 0xc0008000u + static_cast<unsigned>(i));
    s += line;
    s += "SP-dump Start: c7e41f00\n";
    for (int l = 0; l < i % 4; ++l) s += "  c7e41f00: 00000000 c0008000 00000001 00000002\n";
    s += "SP-dump End: c7e41f40\nCode: e5933000 (e5822000)\n";
  }
  return s;
}

}  // namespace

int main() {
  tkrb::test::SimRoot root;
  const std::string path = root.Path("/fault_log.txt");
  const std::string log = Log(10000);

  std::vector<double> trims;
  std::vector<double> counts;
  for (int r = 0; r < 21; ++r) {
    // The trim changes the file, so each run writes the full log again. The temporary stream is
    // closed at the end of this statement, before the clock starts.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << log;
    auto t0 = Clock::now();
    // Counted before the trim, while all 10,000 records are still there.
    const int n = fault_log_read(FAULT_LOG_OP_COUNT, 0, nullptr, 0, 0);
    auto t1 = Clock::now();
    counts.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    t0 = Clock::now();
    const int res = fault_log_trim(20);
    t1 = Clock::now();
    trims.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    if (n != 10000 || res != 0) {
      std::fprintf(stderr, "fault_log_bench: count %d, trim %d\n", n, res);
      return 1;
    }
  }
  std::printf("fault_log_read(count) 10000 records\t%.0f\n", Median(counts));
  std::printf("fault_log_trim(20) 10000 records\t%.0f\n", Median(trims));
  return 0;
}
