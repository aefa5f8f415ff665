/*
 * Exercises the operating-system layer through its public calls: semaphores, mutexes, threads, the
 * time of day and zero-filled allocation. The threaded tests hand a thread entry a small struct on
 * the test's stack and join before reading its plain fields, so the join supplies both the
 * ordering and the lifetime; the detached test polls an atomic flag instead. Waits are judged on
 * the steady clock, with slack above the time-out and none below. A handle that was joined,
 * detached or successfully deleted isn't used again, because those calls free it.
 */
#include "platform/ut_os.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The cast drops the fraction: 249.9 ms counts as 249, so a wait that ends a hair early fails a
// lower bound of 250.
long long MsSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// -------------------------------------------------------------- semaphores

struct Waiter {
  UtSem* sem;
  std::uint32_t timeout;
  std::atomic<bool> returned{false};
  // 99 is neither 0 nor -1, so a result that was never stored can't pass for one from UT_SemWait.
  std::atomic<int> result{99};
  // Written before the post, read after the wait: ordered by the semaphore
  // alone (ThreadSanitizer checks it).
  int payload = 0;
  int seen = 0;
};

// Reads payload only after a successful wait, since a time-out has no post to order the read
// after. The result is stored before the returned flag, so whoever sees the flag set also sees the
// result.
void* WaitEntry(void* p) {
  auto* w = static_cast<Waiter*>(p);
  const int rc = UT_SemWait(w->sem, w->timeout);
  if (rc == 0) w->seen = w->payload;
  w->result = rc;
  w->returned = true;
  return nullptr;
}

TEST(UtSem, WaitForeverReturnsOnlyWhenPosted) {
  UtSem* s = UT_CreateSem(0);
  ASSERT_NE(s, nullptr);
  Waiter w{s, UT_WAIT_FOREVER};
  UtThread* t = UT_CreateThread(WaitEntry, &w);
  ASSERT_NE(t, nullptr);
  // Gives the thread time to enter its wait, so that the check below can catch one that comes back
  // without a post.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(w.returned) << "a wait for ever must not time out";
  EXPECT_EQ(UT_SemPost(s), 0);
  EXPECT_EQ(UT_JoinThread(t), 0);
  EXPECT_EQ(w.result, 0);
  EXPECT_EQ(UT_DeleteSem(s), 0);
}

TEST(UtSem, TimedWaitOnAnUnpostedSemaphoreFailsAfterItsTimeOut) {
  // 0 must fail without a real wait, and 1500 is a whole second plus a fraction, so both parts of
  // the time-out count.
  for (std::uint32_t ms : {0U, 250U, 1500U}) {
    SCOPED_TRACE(ms);
    UtSem* s = UT_CreateSem(0);
    ASSERT_NE(s, nullptr);
    const auto t0 = Clock::now();
    EXPECT_EQ(UT_SemWait(s, ms), -1);
    const long long took = MsSince(t0);
    EXPECT_GE(took, static_cast<long long>(ms));
    EXPECT_LT(took, static_cast<long long>(ms) + 400);
    UT_DeleteSem(s);
  }
}

TEST(UtSem, TimedWaitReturnsAsSoonAsAnotherThreadPosts) {
  UtSem* s = UT_CreateSem(0);
  ASSERT_NE(s, nullptr);
  Waiter w{s, 10000};
  const auto t0 = Clock::now();
  UtThread* t = UT_CreateThread(WaitEntry, &w);
  ASSERT_NE(t, nullptr);
  std::this_thread::sleep_for(100ms);
  // A plain int, so this store has to come before the post that publishes it.
  w.payload = 42;
  UT_SemPost(s);
  EXPECT_EQ(UT_JoinThread(t), 0);
  EXPECT_EQ(w.result, 0);
  EXPECT_EQ(w.seen, 42);
  // Half the waiter's 10-second time-out: a wait that noticed the post only when its time ran out
  // would fail here.
  EXPECT_LT(MsSince(t0), 5000);
  UT_DeleteSem(s);
}

// From a count of 2, two waits succeed and the third finds 0. Three posts then pay for exactly
// three waits, whatever their time-outs, and the fourth fails.
TEST(UtSem, CountsPostsAndTheInitialCount) {
  UtSem* s = UT_CreateSem(2);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(UT_SemWait(s, 0), 0);
  EXPECT_EQ(UT_SemWait(s, 0), 0);
  EXPECT_EQ(UT_SemWait(s, 0), -1);
  UT_SemPost(s);
  UT_SemPost(s);
  UT_SemPost(s);
  EXPECT_EQ(UT_SemWait(s, UT_WAIT_FOREVER), 0);
  EXPECT_EQ(UT_SemWait(s, 10), 0);
  EXPECT_EQ(UT_SemWait(s, 0), 0);
  EXPECT_EQ(UT_SemWait(s, 0), -1);
  UT_DeleteSem(s);
  EXPECT_EQ(UT_CreateSem(-1), nullptr);
}

TEST(UtSem, NullSemaphoreIsLoggedAndRefused) {
  struct Case {
    const char* name;
    int (*call)();
    int result;
    const char* log;
  };
  const Case cases[] = {
      {"wait for ever", [] { return UT_SemWait(nullptr, UT_WAIT_FOREVER); }, -1, "UT_SemWait:SSem pointer is NULL\n"},
      {"timed wait", [] { return UT_SemWait(nullptr, 1500); }, -1, "UT_SemWait:SSem pointer is NULL\n"},
      {"post", [] { return UT_SemPost(nullptr); }, -1, "UT_SemPost:SSem pointer is NULL\n"},
      {"delete", [] { return UT_DeleteSem(nullptr); }, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    const auto t0 = Clock::now();
    const int rc = c.call();
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.log);
    EXPECT_EQ(rc, c.result);
    EXPECT_LT(MsSince(t0), 100) << "a NULL semaphore returns at once";
  }
}

// A semaphore of count 1 used as a lock keeps a plain counter consistent.
struct Counter {
  UtSem* sem;
  long value = 0;
};

// The increment is a plain read, add and write; without the semaphore around it two threads could
// read the same value and lose a count.
void* CountEntry(void* p) {
  auto* c = static_cast<Counter*>(p);
  for (int i = 0; i < 2000; ++i) {
    UT_SemWait(c->sem, UT_WAIT_FOREVER);
    ++c->value;
    UT_SemPost(c->sem);
  }
  return nullptr;
}

TEST(UtSem, CountOneServesAsALockAcrossThreads) {
  Counter c{UT_CreateSem(1)};
  ASSERT_NE(c.sem, nullptr);
  UtThread* t[4];
  for (auto& th : t) th = UT_CreateThread(CountEntry, &c);
  for (auto* th : t) ASSERT_EQ(UT_JoinThread(th), 0);
  // The joins above order the threads' writes before this read, which therefore needs no lock.
  EXPECT_EQ(c.value, 4 * 2000);
  UT_DeleteSem(c.sem);
}

// ----------------------------------------------------------------- mutexes

struct MutexCounter {
  UtMutex* mutex;
  long value = 0;
};

void* MutexCountEntry(void* p) {
  auto* c = static_cast<MutexCounter*>(p);
  for (int i = 0; i < 2000; ++i) {
    UT_LockMutex(c->mutex);
    ++c->value;
    UT_UnlockMutex(c->mutex);
  }
  return nullptr;
}

TEST(UtMutex, ExcludesOtherThreads) {
  MutexCounter c{UT_CreateMutex()};
  ASSERT_NE(c.mutex, nullptr);
  UtThread* t[4];
  for (auto& th : t) th = UT_CreateThread(MutexCountEntry, &c);
  for (auto* th : t) ASSERT_EQ(UT_JoinThread(th), 0);
  EXPECT_EQ(c.value, 4 * 2000);
  EXPECT_EQ(UT_DeleteMutex(c.mutex), 0);
}

TEST(UtMutex, NullHandles) {
  EXPECT_EQ(UT_LockMutex(nullptr), -1);
  EXPECT_EQ(UT_UnlockMutex(nullptr), -1);
  EXPECT_EQ(UT_DeleteMutex(nullptr), 0);
}

#if !defined(__SANITIZE_THREAD__)
// (ThreadSanitizer reports the destroy of a locked mutex by itself.)
TEST(UtMutex, ALockedMutexIsKeptByDelete) {
  UtMutex* m = UT_CreateMutex();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(UT_LockMutex(m), 0);
  // The failed delete leaves the handle with the caller, who has to unlock it and delete it once
  // more to release it.
  EXPECT_EQ(UT_DeleteMutex(m), EBUSY);
  // Still usable: a freed block would show up under AddressSanitizer here.
  EXPECT_EQ(UT_UnlockMutex(m), 0);
  EXPECT_EQ(UT_DeleteMutex(m), 0);
}
#endif

// ----------------------------------------------------------------- threads

struct ThreadProbe {
  std::atomic<bool> ran{false};
  std::atomic<bool> finished{false};
  // Not atomic: written by the new thread, so read it only after the join.
  pthread_t self{};
};

void* RunEntry(void* p) {
  auto* t = static_cast<ThreadProbe*>(p);
  t->self = pthread_self();
  t->ran = true;
  return nullptr;
}

TEST(UtThread, RunsTheEntryWithItsArgumentOnAThreadOfItsOwn) {
  ThreadProbe p;
  UtThread* t = UT_CreateThread(RunEntry, &p);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(UT_JoinThread(t), 0);
  EXPECT_TRUE(p.ran);
  EXPECT_FALSE(pthread_equal(p.self, pthread_self()));
  EXPECT_EQ(UT_CreateThread(nullptr, &p), nullptr);
}

TEST(UtThread, NullHandles) {
  EXPECT_EQ(UT_JoinThread(nullptr), -1);
  EXPECT_EQ(UT_CancelThread(nullptr), -1);
  EXPECT_EQ(UT_DetachThread(nullptr), -1);
}

// Spins on cancellation points for at most ten seconds.
void* CancellableEntry(void* p) {
  auto* t = static_cast<ThreadProbe*>(p);
  t->ran = true;
  for (int i = 0; i < 10000; ++i) {
    UT_TestCancel();
    std::this_thread::sleep_for(1ms);
  }
  t->finished = true;
  return nullptr;
}

// The full loop sleeps 10000 times 1 ms, at least ten seconds. A join within two seconds and an
// unset finished flag together show that the cancel cut it short. Waiting for ran first makes sure
// that the entry has begun before it is cancelled.
TEST(UtThread, CancelStopsTheThreadAtItsNextCancellationPoint) {
  ThreadProbe p;
  UtThread* t = UT_CreateThread(CancellableEntry, &p);
  ASSERT_NE(t, nullptr);
  while (!p.ran) std::this_thread::sleep_for(1ms);
  const auto t0 = Clock::now();
  EXPECT_EQ(UT_CancelThread(t), 0);
  EXPECT_EQ(UT_JoinThread(t), 0);
  EXPECT_FALSE(p.finished);
  EXPECT_LT(MsSince(t0), 2000);
}

TEST(UtThread, DetachedThreadRunsToItsEnd) {
  ThreadProbe p;
  UtThread* t = UT_CreateThread(RunEntry, &p);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(UT_DetachThread(t), 0);
  // With no handle left to join, the test polls for up to about two seconds. Setting ran is the
  // entry's last access to the probe, so the probe may go out of scope once the flag is seen.
  for (int i = 0; i < 2000 && !p.ran; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(p.ran);
}

// --------------------------------------------------------- time and memory

TEST(UtGetTime, GivesTheTimeOfDayInSecondsAndNanoseconds) {
  // The nanoseconds start above 1000000000, so a call that left them unwritten would fail the
  // range check below.
  std::uint32_t t[2] = {0, 0xFFFFFFFF};
  // Bracketing the call with two readings lets the second roll over in between without failing the
  // test.
  const auto before = static_cast<std::uint32_t>(std::time(nullptr));
  UT_GetTime(t);
  const auto after = static_cast<std::uint32_t>(std::time(nullptr));
  EXPECT_GE(t[0], before);
  EXPECT_LE(t[0], after);
  EXPECT_LT(t[1], 1000000000U);
  EXPECT_EQ(t[1] % 1000U, 0U) << "microsecond resolution";
  UT_GetTime(nullptr);
}

TEST(UtCalloc, ZeroFilled) {
  auto* p = static_cast<unsigned char*>(UT_Calloc(64, 3));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64 * 3; ++i) ASSERT_EQ(p[i], 0) << i;
  std::free(p);
}

}  // namespace
