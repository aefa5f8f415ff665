// The operating-system layer of the DSP voice library: counting semaphores,
// mutexes, threads, the time of day and zero-filled allocation. Handles are
// opaque heap blocks; every operation accepts NULL and reports it.
#pragma once

#include <cstddef>
#include <cstdint>

struct UtSem;
struct UtMutex;
struct UtThread;

// The time-out that makes UT_SemWait wait for ever.
inline constexpr std::uint32_t UT_WAIT_FOREVER = 0xFFFFFFFE;

// A process-private counting semaphore: count 1 serves as a mutex, 0 as a
// completion wait. NULL when it can't be had.
UtSem* UT_CreateSem(int count);
// 0 when taken; -1 on time-out (milliseconds, measured on the monotonic
// clock) or error. UT_WAIT_FOREVER waits without a time-out.
int UT_SemWait(UtSem* sem, std::uint32_t timeout_ms);
// 0 when taken at once, -1 when the count is 0 (or for NULL); never waits.
int UT_SemTryWait(UtSem* sem);
int UT_SemPost(UtSem* sem);
// Destroys and frees; the destroy result (0 for NULL).
int UT_DeleteSem(UtSem* sem);

// A default (not recursive) mutex.
UtMutex* UT_CreateMutex();
// 0; -1 for NULL; the error number when the lock fails.
int UT_LockMutex(UtMutex* mutex);
int UT_UnlockMutex(UtMutex* mutex);
// Destroys and frees the mutex; the destroy result, 0 for NULL. A mutex that
// can't be destroyed (still locked) is kept and its error returned.
int UT_DeleteMutex(UtMutex* mutex);

using UtThreadEntry = void* (*)(void*);
// A joinable thread with default attributes, or NULL.
UtThread* UT_CreateThread(UtThreadEntry entry, void* arg);
// The POSIX result, -1 for NULL. A successful join or detach also frees
// the handle, which is of no further use.
int UT_JoinThread(UtThread* thread);
int UT_CancelThread(UtThread* thread);
int UT_DetachThread(UtThread* thread);
// A cancellation point of the calling thread.
void UT_TestCancel();

// time[0] := wall-clock seconds, time[1] := nanoseconds within the second
// (microsecond resolution).
void UT_GetTime(std::uint32_t* time);

// A zero-filled block of count * size bytes (release it with free), or NULL.
void* UT_Calloc(std::size_t count, std::size_t size);
