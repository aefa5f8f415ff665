// Placeholder: completed by platform/ (power-supply monitor). Only the
// maintenance console thread is started, with its 32 KB stack, so that it
// meets the start gates as it will; the monitor itself, its queues and the
// line editor's set-up come with the monitor.
#include "platform/psu_monitor.h"

#include <limits.h>
#include <pthread.h>

#include <algorithm>
#include <cstddef>

#include "console/console_services.h"

int PsuMon_Start() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::max<std::size_t>(32 * 1024, PTHREAD_STACK_MIN));
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  pthread_create(&t, &attr, Maint_Task, nullptr);
  pthread_attr_destroy(&attr);
  return 0;
}
