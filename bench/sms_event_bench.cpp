// DSP indication to protocol step: the time from the DSP receive thread's
// call of smsDataEvtCB (a 0x8805 indication of 16 data bytes) to the start
// of the port's receive callback on _smsEvtThread, one event at a time and
// in bursts of 16 (the queue's depth). Prints name<TAB>value lines.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/sim_root.h"
#include "trunk/sms_dsp.h"
#include "trunk/sms_events.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kEvents = 4000;
std::vector<Clock::time_point> g_posted(kEvents);
std::vector<double> g_latUs;
std::mutex g_lock;
std::condition_variable g_cv;
int g_seen = 0;

int Start(int) { return 0; }
void Tx(int, const SmsEvtMsg*) {}
int Rx(int, const SmsEvtMsg* m) {
  const auto now = Clock::now();
  const int seq = m->data[0] | m->data[1] << 8;
  std::lock_guard lk(g_lock);
  if (seq >= 0 && seq < kEvents)
    g_latUs.push_back(std::chrono::duration<double, std::micro>(now - g_posted[static_cast<std::size_t>(seq)]).count());
  ++g_seen;
  g_cv.notify_all();
  return 0;
}
const SmsProtocolOps kOps{1, Start, Tx, Rx};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

void Run(const char* name, int burst) {
  {
    std::lock_guard lk(g_lock);
    g_latUs.clear();
    g_seen = 0;
  }
  VapiEvtUndefined rec{};
  rec.usFcode = 0x8805;
  rec.usCount = 11;  // reserved word, word 0, status, 8 data words
  for (int seq = 0; seq < kEvents; seq += burst) {
    for (int k = seq; k < seq + burst && k < kEvents; ++k) {
      rec.ausWords[3] = static_cast<std::uint16_t>(k);
      g_posted[static_cast<std::size_t>(k)] = Clock::now();
      smsDataEvtCB(k % PSTN_MAX_PORTS, &rec);
    }
    std::unique_lock lk(g_lock);
    const int want = std::min(seq + burst, kEvents);
    g_cv.wait_for(lk, std::chrono::seconds(2), [&] { return g_seen >= want; });
  }
  std::lock_guard lk(g_lock);
  std::printf("sms_event_to_step_p50_us %s\t%.1f\n", name, Percentile(g_latUs, 0.5));
  std::printf("sms_event_to_step_p99_us %s\t%.1f\n", name, Percentile(g_latUs, 0.99));
  std::printf("sms_event_steps %s\t%zu\n", name, g_latUs.size());
}

}  // namespace

int main() {
  tkrb::test::SimRoot root(tkrb::test::QuietOptions());
  for (int p = 0; p < PSTN_MAX_PORTS; ++p) smsSetPortOps(p, &kOps);
  if (smsEvtThreadStart() != 0 || !smsEvtWaitReady(2000)) {
    std::fprintf(stderr, "no SMS event thread\n");
    return 1;
  }
  Run("single", 1);
  Run("burst16", 16);
  std::printf("cores\t%u\n", std::thread::hardware_concurrency());
  smsEvtShutdown();
  return 0;
}
