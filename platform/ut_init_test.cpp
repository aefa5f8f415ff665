/*
 * Checks that the log semaphore exists only between UT_Init and UT_Close, that repeating either
 * call is harmless, and that a timer runs its callback on another thread in time.
 */
#include "platform/ut_init.h"

#include <pthread.h>

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "platform/ut_os.h"
#include "platform/ut_timer.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(UtInit, LogSemaphoreLivesFromInitToClose) {
  EXPECT_EQ(UT_LogSem(), nullptr);
  ASSERT_EQ(UT_Init(), 0);
  UtSem* s = UT_LogSem();
  ASSERT_NE(s, nullptr);
  // Count 1: one holder at a time.
  EXPECT_EQ(UT_SemWait(s, 0), 0);
  EXPECT_EQ(UT_SemWait(s, 0), -1);
  EXPECT_EQ(UT_SemPost(s), 0);
  EXPECT_EQ(UT_Init(), 0) << "a second start";
  EXPECT_EQ(UT_LogSem(), s);
  EXPECT_EQ(UT_Close(), 0);
  EXPECT_EQ(UT_LogSem(), nullptr);
  EXPECT_EQ(UT_Close(), 0) << "a second stop";
}

struct Expiry {
  UtSem* done = UT_CreateSem(0);
  pthread_t thread{};
  Clock::time_point at;
  ~Expiry() { UT_DeleteSem(done); }
};

void Expired(void* arg) {
  auto* e = static_cast<Expiry*>(arg);
  e->thread = pthread_self();
  e->at = Clock::now();
  // Posted last, because the test reads thread and at as soon as its wait returns.
  UT_SemPost(e->done);
}

TEST(UtInit, TheTimerThreadFiresTimersOnTheRealClock) {
  ASSERT_EQ(UT_Init(), 0);
  Expiry e;
  UtTimer* t = Timer_create();
  ASSERT_NE(t, nullptr);
  const auto t0 = Clock::now();
  UT_StartTimer(t, 1, Expired, &e);
  ASSERT_EQ(UT_SemWait(e.done, 3000), 0) << "a 1 s timer fires within 2 s";
  EXPECT_FALSE(pthread_equal(e.thread, pthread_self()));
  EXPECT_LE(e.at - t0, std::chrono::milliseconds(2100));
  // The timer holds a pointer to e, so it is deleted before e goes out of scope.
  UT_DeleteTimer(t);
  EXPECT_EQ(UT_Close(), 0);
}

}  // namespace
