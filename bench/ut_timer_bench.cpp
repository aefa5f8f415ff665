// Accuracy of the one-second timer service on the real clock, and the cost
// of a semaphore round trip between two threads. Prints name<TAB>value lines.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/ut_init.h"
#include "platform/ut_os.h"
#include "platform/ut_timer.h"

namespace {

using Clock = std::chrono::steady_clock;

// The vector holding these is sized once, so the address handed to each timer stays valid until
// its callback has run.
struct Shot {
  UtTimer* timer = nullptr;
  Clock::time_point started;
  Clock::time_point fired;
  UtSem* all = nullptr;
};

// Takes the time before posting, so the semaphore's cost stays out of the result and the waiter
// finds the stamp written.
void Fired(void* arg) {
  auto* s = static_cast<Shot*>(arg);
  s->fired = Clock::now();
  UT_SemPost(s->all);
}

// Rounds to the nearest rank: with 100 values, 0.99 gives 98.51 and so index 98. The vector must
// not be empty, as size() - 1 would wrap.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[i];
}

// 1 s timers started every 90 ms over about 9 s, so their starts fall at
// every phase of the service's second.
void TimerAccuracy() {
  constexpr int kShots = 100;
  // Modulo one second, 100 steps of 90 ms land on 100 different phases, 10 ms apart.
  constexpr auto kStagger = std::chrono::milliseconds(90);
  UtSem* all = UT_CreateSem(0);
  std::vector<Shot> shots(kShots);
  for (auto& s : shots) {
    s.timer = Timer_create();
    s.all = all;
  }
  const auto t0 = Clock::now();
  for (int i = 0; i < kShots; ++i) {
    // Deadlines count from t0, so a late wake-up does not shift the later starts.
    std::this_thread::sleep_until(t0 + i * kStagger);
    shots[i].started = Clock::now();
    UT_StartTimer(shots[i].timer, 1, Fired, &shots[i]);
  }
  // Timers that expire during the start loop have already posted; the semaphore's count keeps them
  // until here.
  int fired = 0;
  while (fired < kShots && UT_SemWait(all, 5000) == 0) ++fired;
  std::vector<double> late;
  for (int i = 0; i < fired; ++i) {
    // A callback 1.25 s after its start counts as 250 ms late.
    const auto d = shots[i].fired - shots[i].started - std::chrono::seconds(1);
    late.push_back(std::chrono::duration<double, std::milli>(d).count());
  }
  for (auto& s : shots) UT_DeleteTimer(s.timer);
  UT_DeleteSem(all);
  std::printf("timer_1s_fired\t%d/%d\n", fired, kShots);
  if (late.empty()) return;
  // Negative: before the nominal second (expiries are whole seconds).
  std::printf("timer_1s_lateness_p50_ms\t%.1f\n", Percentile(late, 0.50));
  std::printf("timer_1s_lateness_p99_ms\t%.1f\n", Percentile(late, 0.99));
  std::printf("timer_1s_lateness_min_ms\t%.1f\n", *std::min_element(late.begin(), late.end()));
  std::printf("timer_1s_lateness_max_ms\t%.1f\n", *std::max_element(late.begin(), late.end()));
}

struct PingPong {
  UtSem* ping;
  UtSem* pong;
  int rounds;
};

// Must run as many rounds as the caller's loop, or one side waits forever.
void* Ponger(void* arg) {
  auto* p = static_cast<PingPong*>(arg);
  for (int i = 0; i < p->rounds; ++i) {
    UT_SemWait(p->ping, UT_WAIT_FOREVER);
    UT_SemPost(p->pong);
  }
  return nullptr;
}

void SemRoundTrip() {
  PingPong p{UT_CreateSem(0), UT_CreateSem(0), 100000};
  UtThread* t = UT_CreateThread(Ponger, &p);
  // The thread's start-up may fall into the first round; 1 ms of it adds 10 ns to the mean over
  // 100000 rounds.
  const auto t0 = Clock::now();
  for (int i = 0; i < p.rounds; ++i) {
    UT_SemPost(p.ping);
    UT_SemWait(p.pong, UT_WAIT_FOREVER);
  }
  const auto d = Clock::now() - t0;
  // The thread uses p on this stack and both semaphores, so it has to end before they go.
  UT_JoinThread(t);
  UT_DeleteSem(p.ping);
  UT_DeleteSem(p.pong);
  std::printf("sem_round_trip_ns\t%.0f\n", std::chrono::duration<double, std::nano>(d).count() / p.rounds);
}

}  // namespace

int main() {
  if (UT_Init() != 0) {
    std::fprintf(stderr, "UT_Init failed\n");
    return 1;
  }
  TimerAccuracy();
  SemRoundTrip();
  UT_Close();
  return 0;
}
