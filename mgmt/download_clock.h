// The one clock of the downloads (TFTP, FTP, web upload): every poll, sleep
// and time-out of them goes through here, so that a test can step through
// minutes of retries in moments. Also the downloads' log lines.
#pragma once

#include <cstdint>

// Milliseconds of a monotonic clock.
std::uint64_t DlNowMs();
// Sleeps ms milliseconds (0: none).
void DlSleepMs(int ms);
// Waits up to ms for fd to become readable (write: writable): 1 ready, 0
// not in time, -1 error.
int DlWaitFd(int fd, bool write, int ms);

// Test seams: a clock and a sleep of the test's own; nullptr restores the
// real ones. With a sleep set, DlWaitFd looks at fd without waiting and
// calls that sleep instead of blocking.
using DlNowFn = std::uint64_t (*)();
using DlSleepFn = void (*)(int ms);
void DlSetClock(DlNowFn now, DlSleepFn sleep);

// A trace line of the downloads (trace module 5, information level), and
// one printed on standard output; both also go to the test hook.
void DlLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void DlStdout(const char* format, ...) __attribute__((format(printf, 1, 2)));
using DlLogFn = void (*)(const char* line);
void DlSetLogHook(DlLogFn fn);
