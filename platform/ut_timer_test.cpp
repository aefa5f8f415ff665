/*
 * Drives the timer service in manual mode, with a clock that the tests step by hand, so expiries
 * depend on counted seconds and not on real time. The fixture starts the service on that clock;
 * tests start timers whose callbacks log an id and a second, advance the clock with polls, then
 * compare the log with what was due. The later tests poll from a second thread, which makes the
 * test thread an outsider to the running callback, and use semaphores to stop, restart or delete a
 * timer at a chosen moment. Callback arguments have to outlive the expiries that carry them.
 */
#include "platform/ut_timer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ut_os.h"

namespace {

using namespace std::chrono_literals;

// The test clock: the service reads its seconds from here.
std::atomic<std::uint32_t> g_now{0};
std::uint32_t TestNow() { return g_now.load(); }
// Starting away from zero means that a service which forgot to subtract its starting second would
// miss the expected times: at clock 7003 the elapsed time is 3.
constexpr std::uint32_t kStart = 7000;

struct Fire {
  int id;
  std::uint32_t at;  // seconds after the service started
};

// Guards g_fires, because Record runs on whichever thread polls.
std::mutex g_fires_mu;
std::vector<Fire> g_fires;

// A callback argument: which timer fired.
struct Tag {
  int id;
};

void Record(void* arg) {
  std::lock_guard lk(g_fires_mu);
  g_fires.push_back({static_cast<Tag*>(arg)->id, g_now.load() - kStart});
}

class TimerTest : public ::testing::Test {
 protected:
  // The clock goes in before the start, which reads it once for the base that expiries are counted
  // from.
  void SetUp() override {
    g_now = kStart;
    g_fires.clear();
    UT_TimerSetClock(TestNow);
    ASSERT_EQ(UT_TimerServiceStartManual(), 0);
  }
  // Timers are deleted while the service still runs, which unlinks their pending entries; the test
  // clock is taken away only after the stop.
  void TearDown() override {
    for (UtTimer* t : owned_) UT_DeleteTimer(t);
    UT_TimerServiceStop();
    UT_TimerSetClock(nullptr);
  }

  // The fixture deletes what this returns. A test that deletes a timer itself calls Timer_create
  // directly, or the timer would be freed twice.
  UtTimer* NewTimer() {
    UtTimer* t = Timer_create();
    EXPECT_NE(t, nullptr);
    owned_.push_back(t);
    return t;
  }
  static std::uint32_t Elapsed() { return g_now.load() - kStart; }
  // Steps the test clock a second at a time, running the service each
  // second, until `until` seconds after the start.
  static void RunUntil(std::uint32_t until) {
    // Polls after each single step, so no second is skipped. When the target is already reached,
    // nothing is polled.
    while (Elapsed() < until) {
      ++g_now;
      UT_TimerPoll();
    }
  }
  static std::vector<Fire> Fires() {
    std::lock_guard lk(g_fires_mu);
    return g_fires;
  }
  static std::vector<int> FiredIds() {
    std::vector<int> ids;
    for (const Fire& f : Fires()) ids.push_back(f.id);
    return ids;
  }

  std::vector<UtTimer*> owned_;
};

TEST_F(TimerTest, FiresOnceWithinASecondOfItsDuration) {
  for (std::uint32_t n : {0U, 1U, 3U, 30U}) {
    SCOPED_TRACE(n);
    g_fires.clear();
    RunUntil(Elapsed() + 2);
    const std::uint32_t started = Elapsed();
    Tag tag{1};
    UT_StartTimer(NewTimer(), n, Record, &tag);
    // Fires the zero-second timer in the second it was started; the longer ones aren't due yet.
    UT_TimerPoll();
    RunUntil(started + n + 10);
    const auto fires = Fires();
    ASSERT_EQ(fires.size(), 1U);
    const std::uint32_t after = fires[0].at - started;
    // Adding 1 on the left avoids after >= n - 1, which would wrap round for n = 0.
    EXPECT_GE(after + 1, n);
    EXPECT_LE(after, n + 1);
  }
}

// More timers pending at once than the service keeps spare entries for,
// stopped, restarted and fired over several rounds: every start that stands
// fires once, in expiry order, and a stopped one never.
TEST_F(TimerTest, ManyTimersOverRoundsOfStartStopAndExpiry) {
  // With 64 entries kept, the first round takes 150 from the heap; its stops and expiries return
  // 150, of which 64 are kept and 86 freed. The next round thus draws on both sources.
  constexpr int kTimers = 150;
  std::vector<UtTimer*> timers;
  // Sized once, because the pending timers hold pointers to the elements and a reallocation would
  // leave them dangling.
  std::vector<Tag> tags(kTimers);
  for (int i = 0; i < kTimers; ++i) {
    timers.push_back(NewTimer());
    tags[static_cast<std::size_t>(i)].id = i;
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    g_fires.clear();
    const std::uint32_t start = Elapsed();
    for (int i = 0; i < kTimers; ++i)
      UT_StartTimer(timers[static_cast<std::size_t>(i)], 1 + static_cast<std::uint32_t>(i % 7), Record,
                    &tags[static_cast<std::size_t>(i)]);
    for (int i = 0; i < kTimers; i += 3) UT_StopTimer(timers[static_cast<std::size_t>(i)]);
    RunUntil(start + 10);
    std::vector<int> want;
    for (int i = 0; i < kTimers; ++i)
      if (i % 3 != 0) want.push_back(i);
    const std::vector<Fire> fires = Fires();
    std::vector<int> got;
    for (std::size_t k = 0; k < fires.size(); ++k) {
      got.push_back(fires[k].id);
      if (k > 0) {
        EXPECT_LE(fires[k - 1].at, fires[k].at);
      }
      // Exact, since the clock moves one second per poll: timer 8 was started for 1 + 8 % 7 = 2
      // seconds and fires at 2.
      EXPECT_EQ(fires[k].at - start, 1 + static_cast<std::uint32_t>(fires[k].id % 7));
    }
    // Timers that share an expiry may fire in any order among themselves, so only the set of ids
    // is compared here.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
  }
}

TEST_F(TimerTest, ShorterTimerStartedInTheSameSecondFiresFirst) {
  Tag five{5}, three{3};
  UT_StartTimer(NewTimer(), 5, Record, &five);
  UT_StartTimer(NewTimer(), 3, Record, &three);
  RunUntil(10);
  EXPECT_EQ(FiredIds(), (std::vector<int>{3, 5}));
}

TEST_F(TimerTest, ManyStaggeredTimersFireInExpiryOrder) {
  constexpr int kTimers = 40;
  std::vector<Tag> tags(kTimers);
  std::vector<std::uint32_t> expiry(kTimers);
  std::uint32_t seed = 12345;
  for (int i = 0; i < kTimers; ++i) {
    // Four starts a second; durations up to a minute.
    if (i % 4 == 0) RunUntil(Elapsed() + 1);
    // A fixed seed gives the same durations on each run, so a failure can be repeated.
    seed = seed * 1103515245U + 12345U;
    const std::uint32_t n = (seed >> 16) % 61;
    tags[i].id = i;
    expiry[i] = Elapsed() + n;
    UT_StartTimer(NewTimer(), n, Record, &tags[i]);
  }
  RunUntil(Elapsed() + 70);
  const auto fires = Fires();
  ASSERT_EQ(fires.size(), static_cast<std::size_t>(kTimers));
  std::vector<int> seen(kTimers, 0);
  for (std::size_t k = 0; k < fires.size(); ++k) {
    const int id = fires[k].id;
    ++seen[id];
    // The extra second is needed: a zero-second timer started after this second's poll fires at
    // the next one, a second past its expiry.
    EXPECT_LE(fires[k].at, expiry[id] + 1) << "timer " << id;
    EXPECT_GE(fires[k].at + 1, expiry[id]) << "timer " << id;
    if (k > 0) {
      EXPECT_LE(expiry[fires[k - 1].id], expiry[id]) << "fire " << k;
    }
  }
  EXPECT_EQ(seen, std::vector<int>(kTimers, 1));
}

TEST_F(TimerTest, StoppedBeforeExpiryNeverFires) {
  Tag a{1}, b{2};
  UtTimer* ta = NewTimer();
  UT_StartTimer(ta, 30, Record, &a);
  UT_StartTimer(NewTimer(), 5, Record, &b);
  RunUntil(2);
  UT_StopTimer(ta);
  EXPECT_EQ(UT_TimerPendingCount(), 1);
  RunUntil(60);
  EXPECT_EQ(FiredIds(), (std::vector<int>{2}));
  EXPECT_EQ(UT_TimerPendingCount(), 0);
}

TEST_F(TimerTest, StoppingATimerThatIsNotPendingChangesNothing) {
  Tag fired{1}, pending{2};
  UtTimer* done = NewTimer();
  UtTimer* never = NewTimer();
  UT_StartTimer(done, 1, Record, &fired);
  UT_StartTimer(NewTimer(), 10, Record, &pending);
  RunUntil(3);
  ASSERT_EQ(FiredIds(), (std::vector<int>{1}));
  UT_StopTimer(done);
  UT_StopTimer(never);
  UT_StopTimer(nullptr);
  EXPECT_EQ(UT_TimerPendingCount(), 1);
  RunUntil(20);
  EXPECT_EQ(FiredIds(), (std::vector<int>{1, 2}));
}

TEST_F(TimerTest, RestartDropsTheEarlierExpiry) {
  Tag first{1}, second{2};
  UtTimer* t = NewTimer();
  UT_StartTimer(t, 3, Record, &first);
  RunUntil(1);
  // Started at second 1 for 10, so it is due at 11; the dropped expiry would have come at 3 with
  // the first tag.
  UT_StartTimer(t, 10, Record, &second);
  EXPECT_EQ(UT_TimerPendingCount(), 1);
  RunUntil(30);
  const auto fires = Fires();
  ASSERT_EQ(fires.size(), 1U) << "the expiry of the first start must not fire";
  EXPECT_EQ(fires[0].id, 2);
  EXPECT_GE(fires[0].at, 10U);
}

TEST_F(TimerTest, NullArgumentSchedulesNothing) {
  Tag tag{1};
  UtTimer* t = NewTimer();
  struct Case {
    const char* name;
    UtTimer* timer;
    UtTimerCallback cb;
    void* arg;
  };
  const Case cases[] = {
      {"timer", nullptr, Record, &tag},
      {"callback", t, nullptr, &tag},
      {"argument", t, Record, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    // Zero seconds, so anything scheduled by mistake would be due by the polls that follow.
    UT_StartTimer(c.timer, 0, c.cb, c.arg);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Timer Data passed is NULL");
    EXPECT_EQ(UT_TimerPendingCount(), 0);
  }
  RunUntil(5);
  EXPECT_TRUE(Fires().empty());
}

TEST_F(TimerTest, StopOfTheServiceDropsExpiriesButLeavesTheTimersToTheirOwners) {
  Tag tag{1};
  UtTimer* t = Timer_create();
  ASSERT_NE(t, nullptr);
  UT_StartTimer(t, 5, Record, &tag);
  UT_TimerServiceStop();
  EXPECT_EQ(UT_TimerPoll(), -1);
  testing::internal::CaptureStdout();
  UT_StartTimer(t, 1, Record, &tag);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "UT_StartTimer: Error While starting Timer\n");
  // The owner still deletes its timer: a second free would show under ASan.
  UT_DeleteTimer(t);
  // A fresh start on the unmoved clock: running to second 10 passes the dropped expiry of 5, which
  // would fire if it had survived the stop.
  ASSERT_EQ(UT_TimerServiceStartManual(), 0);
  RunUntil(10);
  EXPECT_TRUE(Fires().empty());
}

// ------------------------------------------------------ callbacks and races

struct Periodic {
  UtTimer* timer;
  int count = 0;
};

// Starting a timer here takes the service lock, which works because the service releases it around
// the callback. Called at 2, 4, 6, 8 and 10, it runs five times by second 10.
void Rearm(void* arg) {
  auto* p = static_cast<Periodic*>(arg);
  ++p->count;
  UT_StartTimer(p->timer, 2, Rearm, p);
}

struct Stopper {
  UtTimer* victim;
  Tag tag;
};

void StopVictim(void* arg) {
  auto* s = static_cast<Stopper*>(arg);
  Record(&s->tag);
  UT_StopTimer(s->victim);
}

TEST_F(TimerTest, CallbackMayStartAndStopTimers) {
  Periodic p{NewTimer()};
  UT_StartTimer(p.timer, 2, Rearm, &p);
  RunUntil(10);
  EXPECT_EQ(p.count, 5);

  // Both are due in one pass; the first one's stop keeps the second from firing.
  Tag victim_tag{2};
  Stopper s{NewTimer(), {1}};
  UT_StartTimer(s.victim, 6, Record, &victim_tag);
  UT_StartTimer(NewTimer(), 5, StopVictim, &s);
  // One jump from second 10 to 20 makes three expiries due: the periodic timer at 12, the stopper
  // at 15 and its victim at 16. The periodic one re-arms for 22, outside this pass, and the
  // stopper unlinks the victim before the service reaches it, which leaves two calls.
  g_now += 10;
  EXPECT_EQ(UT_TimerPoll(), 2) << "the periodic timer and the stopper";
  EXPECT_EQ(FiredIds(), (std::vector<int>{1}));
}

// A callback that holds still until the test lets it go, then asks whether
// its expiry went stale meanwhile.
struct Holding {
  UtTimer* timer = nullptr;
  UtSem* entered = UT_CreateSem(0);
  UtSem* go = UT_CreateSem(0);
  bool stop_itself = false;
  bool rearm = false;
  // -1 until the callback has asked, so that a callback which never got there matches neither
  // answer.
  std::atomic<int> stale{-1};
  std::atomic<bool> left{false};
  ~Holding() {
    UT_DeleteSem(entered);
    UT_DeleteSem(go);
  }
};

void HoldStill(void* arg) {
  auto* h = static_cast<Holding*>(arg);
  UT_SemPost(h->entered);
  UT_SemWait(h->go, UT_WAIT_FOREVER);
  if (h->stop_itself) UT_StopTimer(h->timer);
  h->stale = UT_TimerIsStale(h->timer);
  if (h->rearm) UT_StartTimer(h->timer, 1, HoldStill, h);
  // Holds the callback open a little longer, so that a delete which returned too early would find
  // left still false.
  std::this_thread::sleep_for(20ms);
  h->left = true;
}

TEST_F(TimerTest, ATakenExpiryTellsWhetherAnotherThreadStoppedOrRestartedItsTimer) {
  enum class Act { kNothing, kStop, kRestart, kStopItself };
  struct Case {
    const char* name;
    Act act;
    int stale;
  };
  const Case cases[] = {
      {"left alone", Act::kNothing, 0},
      {"stopped by another thread", Act::kStop, 1},
      {"restarted by another thread", Act::kRestart, 1},
      {"stopped by its own callback", Act::kStopItself, 0},
  };
  Tag later{9};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Holding h;
    h.timer = NewTimer();
    h.stop_itself = c.act == Act::kStopItself;
    UT_StartTimer(h.timer, 1, HoldStill, &h);
    ++g_now;
    ++g_now;
    // The poller thread becomes the callback's thread, which makes this one "another thread" to
    // the staleness test.
    std::thread poller([] { UT_TimerPoll(); });
    // Once this is taken, the expiry has left the list and its callback is running, so a stop or
    // restart below comes too late to prevent the call. The time-out keeps a failure from hanging
    // the test.
    ASSERT_EQ(UT_SemWait(h.entered, 5000), 0);
    if (c.act == Act::kStop) UT_StopTimer(h.timer);
    if (c.act == Act::kRestart) UT_StartTimer(h.timer, 30, Record, &later);
    UT_SemPost(h.go);
    poller.join();
    EXPECT_EQ(h.stale, c.stale);
    EXPECT_EQ(UT_TimerIsStale(h.timer), 0) << "outside its callback";
    EXPECT_EQ(UT_TimerPendingCount(), c.act == Act::kRestart ? 1 : 0);
    // Removes the restarted timer's 30-second expiry, which would otherwise be counted as pending
    // in the next case.
    UT_StopTimer(h.timer);
  }
}

TEST_F(TimerTest, DeleteWaitsForTheTimersRunningCallback) {
  Holding h;
  h.timer = Timer_create();
  ASSERT_NE(h.timer, nullptr);
  h.rearm = true;  // while the delete waits
  UT_StartTimer(h.timer, 1, HoldStill, &h);
  g_now += 2;
  std::thread poller([] { UT_TimerPoll(); });
  ASSERT_EQ(UT_SemWait(h.entered, 5000), 0);
  std::atomic<bool> deleted{false};
  std::atomic<bool> callback_done_at_delete{false};
  std::thread deleter([&] {
    UT_DeleteTimer(h.timer);
    callback_done_at_delete = h.left.load();
    deleted = true;
  });
  // Time for the deleter to reach its wait. The callback then re-arms the timer, and the delete
  // has to unlink that new entry before it frees the timer.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(deleted) << "delete returned while the callback still ran";
  UT_SemPost(h.go);
  deleter.join();
  poller.join();
  EXPECT_TRUE(callback_done_at_delete);
  EXPECT_EQ(UT_TimerPendingCount(), 0) << "the re-armed expiry went with the timer";
}

struct SelfDeleting {
  UtTimer* timer;
  int fired = 0;
};

void DeleteItself(void* arg) {
  auto* s = static_cast<SelfDeleting*>(arg);
  ++s->fired;
  // The timer is gone after this call, so nothing may touch it afterwards; the struct around it
  // belongs to the test.
  UT_DeleteTimer(s->timer);
}

TEST_F(TimerTest, CallbackMayDeleteItsOwnTimer) {
  SelfDeleting s{Timer_create()};
  ASSERT_NE(s.timer, nullptr);
  Tag after{2};
  UT_StartTimer(s.timer, 1, DeleteItself, &s);
  // Shows that the service carries on with its list after a timer vanished inside its own
  // callback.
  UT_StartTimer(NewTimer(), 2, Record, &after);
  RunUntil(5);
  EXPECT_EQ(s.fired, 1);
  EXPECT_EQ(FiredIds(), (std::vector<int>{2}));
}

// Owners start, restart and stop their timers while another thread runs the
// service and steps the clock; every expiry that fires belongs to a start
// that is still current when it fires.
struct Owner {
  UtTimer* timer;
  UtSem* lock;
  std::atomic<int> fired{0};
  std::atomic<int> stale_fires{0};
  bool armed = false;  // under lock
};

// Takes the same lock as the owner's changes before asking for staleness. If the owner stopped or
// restarted the timer after the service took this expiry, the answer is 1 and the call backs out;
// otherwise armed must still be true. The owner may call the service while holding this lock,
// because the service holds none of its own during a callback.
void OwnerExpiry(void* arg) {
  auto* o = static_cast<Owner*>(arg);
  UT_SemWait(o->lock, UT_WAIT_FOREVER);
  if (UT_TimerIsStale(o->timer)) {
    UT_SemPost(o->lock);
    return;
  }
  if (!o->armed) ++o->stale_fires;
  o->armed = false;
  ++o->fired;
  UT_SemPost(o->lock);
}

TEST_F(TimerTest, OwnersAndTheServiceRaceSafely) {
  constexpr int kOwners = 4;
  Owner owners[kOwners];
  for (auto& o : owners) {
    o.timer = NewTimer();
    o.lock = UT_CreateSem(1);
  }
  std::atomic<bool> done{false};
  std::thread service([&] {
    for (int i = 0; i < 5000000 && !done; ++i) {
      // The clock moves once in eight polls, so many polls find nothing new due and the owners get
      // to change their timers between expiries.
      if (i % 8 == 0) ++g_now;
      UT_TimerPoll();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < kOwners; ++w) {
    workers.emplace_back([&o = owners[w], w] {
      // At least a few expiries must have met the owner's changes.
      const auto until = std::chrono::steady_clock::now() + 10s;
      // At least 400 rounds, then more until five expiries have counted or ten seconds are up.
      for (int i = 0; i < 400 || (o.fired < 5 && std::chrono::steady_clock::now() < until); ++i) {
        UT_SemWait(o.lock, UT_WAIT_FOREVER);
        // A third of the rounds stop the timer, shifted by worker: worker 0 stops when i % 3 is 0
        // and starts for 1 or 2 seconds, while worker 1 stops when it is 2 and starts for 0 or 1.
        if ((i + w) % 3 == 0) {
          UT_StopTimer(o.timer);
          o.armed = false;
        } else {
          UT_StartTimer(o.timer, static_cast<std::uint32_t>(i % 3), OwnerExpiry, &o);
          o.armed = true;
        }
        UT_SemPost(o.lock);
        std::this_thread::yield();
      }
      // The last stop is made under the lock too, so an expiry already taken finds itself stale
      // and leaves the counts alone.
      UT_SemWait(o.lock, UT_WAIT_FOREVER);
      UT_StopTimer(o.timer);
      o.armed = false;
      UT_SemPost(o.lock);
    });
  }
  // The service thread has to keep polling until the workers have their five expiries, so done is
  // set only after they end. The locks are deleted after the service thread is joined, since a
  // late callback may still be using one.
  for (auto& t : workers) t.join();
  done = true;
  service.join();
  for (auto& o : owners) {
    EXPECT_EQ(o.stale_fires, 0);
    EXPECT_GE(o.fired, 5);
  }
  EXPECT_EQ(UT_TimerPendingCount(), 0);
  for (auto& o : owners) UT_DeleteSem(o.lock);
}

}  // namespace
