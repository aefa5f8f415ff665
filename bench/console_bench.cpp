// Cost of one con_printf (and one UT_Trace line, which ends in it) that
// queues its text, alone and with eight threads
// printing at once, with the monitor thread draining channel 0 to a serial
// line that is /dev/null. Prints "name<TAB>ns_per_call" lines; with eight
// threads the figure is the time each caller spends in one call.
//
// It creates System V queues, so it runs in an IPC namespace of its own
// (scripts/bench starts it through tests/launcher); it refuses the host's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "console/lmon.h"
#include "console/tty.h"
#include "platform/console_channels.h"
#include "tests/support/sim_root.h"
#include "platform/ut_trace.h"

namespace {

// The kernel's first IPC namespace (the host's) always has this inode.
constexpr ino_t kHostIpcNamespace = 0xEFFFFFFFu;

bool OwnIpcNamespace() {
  struct stat self {};
  return stat("/proc/self/ns/ipc", &self) == 0 && self.st_ino != kHostIpcNamespace;
}

struct Result {
  double ns_per_call;
  long whole;  // calls whose text was queued whole
  long calls;
};

constexpr const char* kText = "[T:%d] bench line %05d of the console\r\n";

// The printers measured: each returns the bytes queued.
using Printer = int (*)(int thread, int i);
int ViaConPrintf(int thread, int i) { return con_printf(kText, thread, i); }
int ViaTrace(int thread, int i) { return UT_Trace(UT_MOD_APP, 6, kText, thread, i); }

// Rounds of texts that fit in channel 0 together (the common case: the
// text is queued whole); between rounds the pump drains the queue.
Result Run(Printer print, int threads, int rounds, int texts_per_round) {
  const int each = texts_per_round / threads;
  const int len = std::snprintf(nullptr, 0, kText, 0, 0);
  double ns_sum = 0;  // per-thread time, summed
  long whole = 0;
  for (int r = 0; r < rounds; ++r) {
    std::vector<std::thread> th;
    std::vector<double> ns(static_cast<std::size_t>(threads));
    std::vector<long> ok(static_cast<std::size_t>(threads));
    std::atomic<int> ready{0};
    for (int t = 0; t < threads; ++t) {
      th.emplace_back([print, t, threads, each, len, &ready, &ns, &ok] {
        ready.fetch_add(1);
        while (ready.load() < threads) {
        }
        long q = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < each; ++i) q += print(t, i) == len;
        ns[static_cast<std::size_t>(t)] =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        ok[static_cast<std::size_t>(t)] = q;
      });
    }
    for (auto& x : th) x.join();
    for (int t = 0; t < threads; ++t) {
      ns_sum += ns[static_cast<std::size_t>(t)];
      whole += ok[static_cast<std::size_t>(t)];
    }
    // The pump moves 7 texts a pass, a pass a millisecond.
    std::this_thread::sleep_for(std::chrono::milliseconds(texts_per_round / 7 * 2 + 20));
  }
  const long calls = static_cast<long>(rounds) * threads * each;
  return {ns_sum / static_cast<double>(calls), whole, calls};
}

}  // namespace

int main() {
  if (!OwnIpcNamespace()) {
    std::fputs("console_bench: run it in an IPC namespace of its own (tests/launcher)\n", stderr);
    return 2;
  }
  const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  int keys[2];
  if (out < 0 || pipe(keys) != 0) {
    std::perror("console_bench");
    return 1;
  }
  int rc = 0;
  {
    tkrb::test::SimRoot root(board::sim::Options{.serial_in_fd = keys[0], .serial_out_fd = out});
    if (tty_open_serial() != 0 || chan_out_init() != 0 || chan_in_init() != 0 || LMON_Init() != 0 ||
        con_open_channels() != 0) {
      std::fputs("console_bench: the console did not open\n", stderr);
      rc = 1;
    } else {
      Run(ViaConPrintf, 1, 2, 320);  // warm-up
      const struct {
        const char* name;
        Printer print;
      } printers[] = {{"con_printf", ViaConPrintf}, {"UT_Trace", ViaTrace}};
      for (const auto& p : printers) {
        const Result one = Run(p.print, 1, 40, 320);
        const Result eight = Run(p.print, 8, 40, 320);
        std::printf("%s\t%.1f\n", p.name, one.ns_per_call);
        std::printf("%s x8\t%.1f\n", p.name, eight.ns_per_call);
        // A text the queue had to cut or drop would make the figures lie.
        std::fprintf(stderr, "%s queued whole: %ld of %ld alone, %ld of %ld with 8 threads\n", p.name, one.whole,
                     one.calls, eight.whole, eight.calls);
        if (one.whole != one.calls || eight.whole != eight.calls) rc = 1;
      }
    }
    LMON_Stop();
    chan_out_init();
    chan_in_init();
    tty_close_serial();
  }
  close(out);
  close(keys[0]);
  close(keys[1]);
  return rc;
}
