// PLACEHOLDER, completed in console/: the remote maintenance monitor. For
// now LMON_Init only starts the thread that runs the two console channel
// pumps; the monitor's own queues, the TCP listener and the remote login
// come with the maintenance console.
#include "console/lmon.h"

#include <pthread.h>

#include <atomic>
#include <mutex>

#include "console/tty.h"
#include "platform/console_channels.h"
#include "platform/eth0_driver.h"

namespace {

std::mutex g_lmon_mu;  // start and stop
bool g_running = false;
pthread_t g_thread;
std::atomic<bool> g_stop{false};

void* LMON_Task(void*) {
  thread_registry_add("LMON_Task");
  pthread_setname_np(pthread_self(), "LMON_Task");
  while (!g_stop.load(std::memory_order_relaxed)) {
    int moved = chan_out_pump();
    moved |= chan_in_pump();
    // A busy console is drained quickly; an idle one costs little.
    sleep_ms(moved ? 1 : 5);
  }
  return nullptr;
}

}  // namespace

int LMON_Init() {
  std::lock_guard lk(g_lmon_mu);
  if (g_running) return 0;
  g_stop.store(false);
  if (pthread_create(&g_thread, nullptr, LMON_Task, nullptr) != 0) return -1;
  g_running = true;
  return 0;
}

void LMON_Stop() {
  std::lock_guard lk(g_lmon_mu);
  if (!g_running) return;
  g_stop.store(true);
  pthread_join(g_thread, nullptr);
  g_running = false;
}
