#include "trunk/sms_timer.h"

#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "platform/gw_trace.h"
#include "platform/thread_registry.h"
#include "trunk/sms_log.h"

namespace {

// Both tables and each port's generation, under one mutex. The generation
// counts every start, stop and restart of the port's running timer, so that
// a tick knows whether the entry it took is still the one armed.
std::mutex g_lock;
SmsTimer g_run[PSTN_MAX_PORTS];
SmsTimer g_save[PSTN_MAX_PORTS];
std::uint32_t g_gen[PSTN_MAX_PORTS];

std::recursive_mutex g_step[PSTN_MAX_PORTS];

std::atomic<std::uint64_t> g_expiries{0}, g_merged{0};
std::atomic<std::int64_t> g_worstLateUs{0};
std::atomic<bool> g_stop{false};
std::thread g_thread;
std::mutex g_threadLock;

bool PortOk(int port) { return port >= 0 && port < PSTN_MAX_PORTS; }

int Fill(SmsTimer* table, const char* name, int port, int ticks, int reason, SmsTimerCb callback, bool running) {
  if (!PortOk(port)) return -1;
  std::lock_guard lk(g_lock);
  SmsTimer& e = table[port];
  if (e.flag) {
    smsLog(SMS_LOG_MOD, 1, "[Timer-Err] Port %d already occupied.\n", port);
    return -1;
  }
  e = SmsTimer{1, name ? name : "sms", callback, ticks, port, reason};
  if (running) ++g_gen[port];
  return 0;
}

std::int64_t Ns(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

timespec Ts(std::int64_t ns) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(ns / 1000000000);
  t.tv_nsec = static_cast<long>(ns % 1000000000);
  return t;
}

void TimerThread() {
  thread_registry_add("_timerThread");
  GW_TRACE(GW_LOG_INFO, "========================================================\n");
  GW_TRACE(GW_LOG_INFO, "                  Create Timer Thread\n");
  GW_TRACE(GW_LOG_INFO, "========================================================\n");
  constexpr std::int64_t kPeriod = SMS_TICK_MS * 1000000LL;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The first expiry at the next whole second, then every 10 ms.
  std::int64_t next = (static_cast<std::int64_t>(now.tv_sec) + 1) * 1000000000;
  while (!g_stop.load(std::memory_order_relaxed)) {
    const timespec at = Ts(next);
    const int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    if (rc == EINTR) continue;
    if (g_stop.load(std::memory_order_relaxed)) break;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::int64_t late = Ns(now) - next;
    if (late / 1000 > g_worstLateUs.load(std::memory_order_relaxed)) g_worstLateUs.store(late / 1000);
    g_expiries.fetch_add(1, std::memory_order_relaxed);
    smsTimerTick();
    // Expiries that passed while the tick ran merge into the next one.
    clock_gettime(CLOCK_MONOTONIC, &now);
    next += kPeriod;
    if (Ns(now) >= next) {
      const std::int64_t missed = (Ns(now) - next) / kPeriod + 1;
      g_merged.fetch_add(static_cast<std::uint64_t>(missed), std::memory_order_relaxed);
      next += missed * kPeriod;
    }
  }
  thread_registry_remove(0);
}

}  // namespace

int smsTimerStart(const char* name, int port, int ticks, int /*spare*/, int reason, SmsTimerCb callback) {
  return Fill(g_run, name, port, ticks, reason, callback, true);
}

int smsTimerSave(const char* name, int port, int ticks, int /*spare*/, int reason, SmsTimerCb callback) {
  return Fill(g_save, name, port, ticks, reason, callback, false);
}

int smsTimerStop(const char* /*name*/, int port) {
  if (!PortOk(port)) return 0;
  std::lock_guard lk(g_lock);
  g_run[port].flag = 0;
  g_save[port].flag = 0;
  ++g_gen[port];
  return 0;
}

int smsTimerRestart(int port) {
  if (!PortOk(port)) return 0;
  std::lock_guard lk(g_lock);
  if (!g_save[port].flag) return 0;
  g_run[port] = g_save[port];
  g_save[port].flag = 0;
  ++g_gen[port];
  return 0;
}

void smsTimerTick() {
  struct Taken {
    SmsTimer e;
    std::uint32_t gen;
  } taken[PSTN_MAX_PORTS];
  int n = 0;
  {
    std::lock_guard lk(g_lock);
    for (int p = PSTN_MAX_PORTS - 1; p >= 0; --p) {
      SmsTimer& e = g_run[p];
      if (!e.flag || --e.ticks > 0) continue;
      e.flag = 0;
      taken[n++] = {e, g_gen[p]};
    }
  }
  for (int i = 0; i < n; ++i) {
    const int p = taken[i].e.port;
    auto step = smsLockPortStep(p);
    {
      // Stopped or started again while this tick waited for the port.
      std::lock_guard lk(g_lock);
      if (g_gen[p] != taken[i].gen) continue;
    }
    if (taken[i].e.callback) taken[i].e.callback(p, taken[i].e.reason);
  }
}

std::unique_lock<std::recursive_mutex> smsLockPortStep(int port) {
  if (!PortOk(port)) return {};
  return std::unique_lock<std::recursive_mutex>(g_step[port]);
}

SmsTimer smsTimerRunning(int port) {
  if (!PortOk(port)) return {};
  std::lock_guard lk(g_lock);
  return g_run[port];
}

SmsTimer smsTimerSaved(int port) {
  if (!PortOk(port)) return {};
  std::lock_guard lk(g_lock);
  return g_save[port];
}

SmsTimerStats smsTimerStats() {
  return {g_expiries.load(), g_merged.load(), g_worstLateUs.load()};
}

int smsTimerInit() {
  {
    std::lock_guard lk(g_lock);
    for (int p = 0; p < PSTN_MAX_PORTS; ++p) {
      g_run[p].flag = 0;
      g_save[p].flag = 0;
      ++g_gen[p];
    }
  }
  std::lock_guard tl(g_threadLock);
  if (g_thread.joinable()) return 0;
  g_stop = false;
  try {
    g_thread = std::thread(TimerThread);
  } catch (const std::system_error&) {
    return -1;
  }
  return 0;
}

void smsTimerShutdown() {
  std::lock_guard tl(g_threadLock);
  if (!g_thread.joinable()) return;
  g_stop = true;
  g_thread.join();
}
