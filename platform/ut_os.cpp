/*
 * Wraps POSIX semaphores, mutexes and threads in small heap objects, so that callers handle only
 * opaque pointers. A create call returns NULL if either the allocation or the system call fails,
 * and leaves nothing behind. Waits on semaphores resume after a signal, and a timed wait keeps its
 * original deadline when it does.
 */
#include "platform/ut_os.h"

#include <pthread.h>
#include <semaphore.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <new>

#include "platform/ut_trace.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

struct UtSem {
  sem_t sem;
};

struct UtMutex {
  pthread_mutex_t mutex;
};

struct UtThread {
  pthread_t id;
};

namespace {

constexpr long kNsPerSec = 1000000000L;

// sem_clockwait has no ThreadSanitizer interceptor, unlike sem_post and
// sem_wait; tell it that a successful wait acquires what the post released.
void AnnotateAcquire([[maybe_unused]] UtSem* s) {
#if defined(__SANITIZE_THREAD__)
  // Without this, ThreadSanitizer would report races on data that the semaphore does hand over
  // correctly.
  __tsan_acquire(&s->sem);
#endif
}

}  // namespace

UtSem* UT_CreateSem(int count) {
  if (count < 0) return nullptr;
  auto* s = new (std::nothrow) UtSem;
  if (!s) return nullptr;
  if (sem_init(&s->sem, 0, static_cast<unsigned>(count)) != 0) {
    delete s;
    return nullptr;
  }
  return s;
}

int UT_SemWait(UtSem* sem, std::uint32_t timeout_ms) {
  if (!sem) {
    UT_ErrorLog(UT_MOD_UT, "UT_SemWait:SSem pointer is NULL\n");
    return -1;
  }
  if (timeout_ms == UT_WAIT_FOREVER) {
    int rc;
    // A signal handler can interrupt the wait with EINTR. That is neither a post nor a failure, so
    // the wait starts again.
    while ((rc = sem_wait(&sem->sem)) != 0 && errno == EINTR) {
    }
    return rc == 0 ? 0 : -1;
  }
  // Only an interval is wanted, so the deadline is on the monotonic clock:
  // a step of the time of day neither shortens nor stretches the wait.
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(timeout_ms / 1000);
  deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  // tv_nsec must stay below one second or the wait fails with EINVAL. With the clock at 10.7 s and
  // a timeout of 1500 ms, the sums are 11 s and 1200000000 ns, which the carry turns into 12 s and
  // 200000000 ns.
  if (deadline.tv_nsec >= kNsPerSec) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= kNsPerSec;
  }
  int rc;
  while ((rc = sem_clockwait(&sem->sem, CLOCK_MONOTONIC, &deadline)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return -1;
  AnnotateAcquire(sem);
  return 0;
}

int UT_SemTryWait(UtSem* sem) {
  if (!sem) return -1;
  int rc;
  while ((rc = sem_trywait(&sem->sem)) != 0 && errno == EINTR) {
  }
  return rc == 0 ? 0 : -1;
}

int UT_SemPost(UtSem* sem) {
  if (!sem) {
    UT_ErrorLog(UT_MOD_UT, "UT_SemPost:SSem pointer is NULL\n");
    return -1;
  }
  return sem_post(&sem->sem) == 0 ? 0 : -1;
}

int UT_DeleteSem(UtSem* sem) {
  if (!sem) return 0;
  const int rc = sem_destroy(&sem->sem);
  delete sem;
  return rc;
}

UtMutex* UT_CreateMutex() {
  auto* m = new (std::nothrow) UtMutex;
  if (!m) return nullptr;
  if (pthread_mutex_init(&m->mutex, nullptr) != 0) {
    delete m;
    return nullptr;
  }
  return m;
}

int UT_LockMutex(UtMutex* mutex) {
  if (!mutex) return -1;
  const int rc = pthread_mutex_lock(&mutex->mutex);
  if (rc != 0) UT_ErrorLog(UT_MOD_UT, "ERROR while locking Mutex\n");
  return rc;
}

int UT_UnlockMutex(UtMutex* mutex) {
  if (!mutex) return -1;
  return pthread_mutex_unlock(&mutex->mutex);
}

int UT_DeleteMutex(UtMutex* mutex) {
  if (!mutex) return 0;
  const int rc = pthread_mutex_destroy(&mutex->mutex);
  // Destroying can fail, for instance while the mutex is locked. The object is then kept, so the
  // pointer stays usable and the call can be repeated.
  if (rc == 0) delete mutex;
  return rc;
}

UtThread* UT_CreateThread(UtThreadEntry entry, void* arg) {
  if (!entry) return nullptr;
  auto* t = new (std::nothrow) UtThread;
  if (!t) return nullptr;
  if (pthread_create(&t->id, nullptr, entry, arg) != 0) {
    delete t;
    return nullptr;
  }
  return t;
}

int UT_JoinThread(UtThread* thread) {
  if (!thread) return -1;
  const int rc = pthread_join(thread->id, nullptr);
  // A successful join or detach ends the handle's life, and it must not be used again.
  if (rc == 0) delete thread;
  return rc;
}

int UT_CancelThread(UtThread* thread) {
  if (!thread) return -1;
  // Only requests the cancellation and keeps the handle. The thread may run on to a cancellation
  // point, and the caller still has to join or detach it.
  return pthread_cancel(thread->id);
}

int UT_DetachThread(UtThread* thread) {
  if (!thread) return -1;
  const int rc = pthread_detach(thread->id);
  if (rc == 0) delete thread;
  return rc;
}

void UT_TestCancel() { pthread_testcancel(); }

void UT_GetTime(std::uint32_t* time) {
  if (!time) return;
  timeval now{};
  gettimeofday(&now, nullptr);
  time[0] = static_cast<std::uint32_t>(now.tv_sec);
  // Microseconds become nanoseconds. The largest value, 999999 * 1000, fits easily in 32 bits.
  time[1] = static_cast<std::uint32_t>(now.tv_usec) * 1000U;
}

void* UT_Calloc(std::size_t count, std::size_t size) { return std::calloc(count, size); }
