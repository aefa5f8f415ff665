/*
 * Gives the downloads their time, waiting and logging, each through an atomic hook that a test can
 * set; with no hook the monotonic clock, SleepMs and a blocking poll are used. Log lines are
 * formatted into 1024 bytes, cut there if longer, and go to the trace or standard output before
 * the hook.
 */
#include "mgmt/download_clock.h"

#include <poll.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "platform/clock.h"
#include "platform/gw_trace.h"

namespace {

std::atomic<DlNowFn> g_now{nullptr};
std::atomic<DlSleepFn> g_sleep{nullptr};
std::atomic<DlLogFn> g_hook{nullptr};

std::uint64_t RealNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

int PollOnce(int fd, bool write, int ms) {
  pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
  const int r = poll(&p, 1, ms);
  if (r < 0) return -1;
  return r > 0 ? 1 : 0;
}

}  // namespace

std::uint64_t DlNowMs() {
  const DlNowFn f = g_now.load();
  return f ? f() : RealNow();
}

void DlSleepMs(int ms) {
  if (ms <= 0) return;
  const DlSleepFn f = g_sleep.load();
  if (f) f(ms);
  else SleepMs(ms);
}

int DlWaitFd(int fd, bool write, int ms) {
  const DlSleepFn f = g_sleep.load();
  // poll takes a negative time as waiting for ever, so it becomes 0.
  if (!f) return PollOnce(fd, write, ms < 0 ? 0 : ms);
  int r = PollOnce(fd, write, 0);
  if (r != 0 || ms <= 0) return r;
  // The second look finds data that arrived during the hook's sleep, such as a scripted peer's
  // answer.
  f(ms);
  return PollOnce(fd, write, 0);
}

void DlSetClock(DlNowFn now, DlSleepFn sleep) {
  g_now.store(now);
  g_sleep.store(sleep);
}

void DlSetLogHook(DlLogFn fn) { g_hook.store(fn); }

void DlLog(const char* format, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  GW_TRACE(GW_LOG_INFO, "%s", line);
  const DlLogFn h = g_hook.load();
  if (h) h(line);
}

void DlStdout(const char* format, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  std::fputs(line, stdout);
  std::fflush(stdout);
  const DlLogFn h = g_hook.load();
  if (h) h(line);
}
