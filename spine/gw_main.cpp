/*
 * Brings the gateway up and runs its main loop on a periodic tick. GW_Main performs the start-up
 * steps in order, then arms a POSIX timer whose expiries run Timer_1_HISR on notification threads.
 * The handler posts a semaphore, GW_MainLoopOnce waits for it, and GW_MainTick does one round of
 * message, line, voice and watchdog work. g_bMainExit controls both sides: while it is set the
 * handler posts nothing, and the loop ends after the tick in hand. Many calls into other modules
 * go through g_services, a table that can be replaced entry by entry.
 */
#include "spine/gw_main.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "board/board.h"
#include "gateway/gw_services.h"
#include "mgmt/mgmt_services.h"
#include "platform/board_info.h"
#include "platform/bootenv.h"
#include "platform/config_store.h"
#include "platform/eth0_driver.h"
#include "platform/fault_log.h"
#include "platform/phy.h"
#include "platform/reset.h"
#include "platform/runtime_params.h"
#include "platform/watchdog.h"
#include "spine/init_task.h"
#include "transport/pt_kts_prot.h"
#include "transport/pt_send.h"
#include "transport/pt_stun.h"
#include "trunk/pstn_services.h"

// Set whenever the timer is armed; the first expiry clears it and starts the watchdog again.
std::atomic<std::uint8_t> g_bFirstTimer{0};
// Counts expiries, including those that post no tick, so it can run ahead of g_dwMainTick.
std::atomic<std::uint32_t> g_dwTimerTick{0};
std::uint8_t g_aucMainMsgBuf[PT_MSGQ_MAX_MSG];

namespace {

// The entries are matched by position, so their order must follow the members of GwServices.
constexpr GwServices kReal{
    ptMsgQReceive, Process_IPKTS_Msg,   Register_IPKTS_Timer, PSTN_ScanLines, Process_Voice_Tick,
    ProcessHXLV,   ptKTSProtInitialize, ptMsgQOpen,           ptSockSetTos,   ptStunIsEnabled,
    ptStunStart,   bootenv_set,         ::timer_create,       ::timer_settime, ::timer_delete,
    reset_gw,
};
GwServices g_services = kReal;

// The call server's transport port.
constexpr std::uint16_t kServerPort = 5588;
// Attempts at creating and arming the tick timer before the board restarts.
constexpr int kTimerAttempts = 2;

#ifdef __FILE_NAME__
constexpr const char* kSourceFile = __FILE_NAME__;
#else
constexpr const char* kSourceFile = __FILE__;
#endif

sem_t g_tick_sem;
timer_t g_timer{};
// g_timer holds a usable handle only while this is true.
bool g_timer_made = false;  // main thread only

itimerspec TickSchedule() {
  itimerspec its{};
  its.it_value.tv_sec = GW_TICK_FIRST_S;
  // The simulated board may run a shorter tick for tests.
  const long period_ns = board::Installed() ? static_cast<long>(board::Get().TickPeriodUs()) * 1000 : GW_TICK_PERIOD_NS;
  // tv_nsec must stay below one second, so whole seconds are split off: a period of 1,500,000 us
  // gives 1 s and 500,000,000 ns.
  its.it_interval.tv_sec = period_ns / 1'000'000'000;
  its.it_interval.tv_nsec = period_ns % 1'000'000'000;
  return its;
}

int TimerId(timer_t t) { return static_cast<int>(reinterpret_cast<std::intptr_t>(t)); }

// A timer that already exists counts as success, so a retry after a failed arming does not create
// a second one.
bool CreateTickTimer() {
  if (g_timer_made) return true;
  sigevent ev{};
  ev.sigev_notify = SIGEV_THREAD;
  ev.sigev_notify_function = Timer_1_HISR;
  ev.sigev_notify_attributes = nullptr;
  ev.sigev_value.sival_int = 0;
  const int r = g_services.timer_create(CLOCK_REALTIME, &ev, &g_timer);
  // Saved at once, since the trace call may change errno.
  const int e = errno;
  if (r != 0) {
    GW_TRACE(GW_LOG_INFO, "[DEBUG] File:%s,Func:%s(),Line:%d Status:%d, %d\r\n", kSourceFile, "SetTimer_10MSec",
             __LINE__, r, e);
    return false;
  }
  g_timer_made = true;
  GW_TRACE(GW_LOG_INFO, "[DEBUG] Timer_1_HISR: %d\r\n", TimerId(g_timer));
  return true;
}

bool ArmTickTimer() {
  const itimerspec its = TickSchedule();
  const int r = g_services.timer_settime(g_timer, 0, &its, nullptr);
  const int e = errno;
  if (r != 0) {
    GW_TRACE(GW_LOG_INFO, "[DEBUG] File:%s,Func:%s(),Line:%d Status:%d, %d \r\n", kSourceFile, "SetTimer_10MSec",
             __LINE__, r, e);
    return false;
  }
  return true;
}

void Dotted(std::uint32_t net_order, char (&buf)[INET_ADDRSTRLEN]) {
  in_addr a{};
  a.s_addr = net_order;
  if (!inet_ntop(AF_INET, &a, buf, sizeof buf)) buf[0] = '\0';
}

// A transport that cannot start in fixed-address mode is taken for a bad
// gateway or netmask: both are set to the plain a.b.c.1 and /24 for the
// next start.
void RepairNetwork() {
  // Both operands are in network order, as the address is. The AND clears the last byte and the OR
  // sets it to 1, so a.b.c.77 gives a.b.c.1.
  g_dwOwnGateway = (g_dwOwnIp & GW_NetAddr(255, 255, 255, 0)) | GW_NetAddr(0, 0, 0, 1);
  g_dwOwnNetmask = GW_NetAddr(255, 255, 255, 0);
  char gw[INET_ADDRSTRLEN];
  char nm[INET_ADDRSTRLEN];
  Dotted(g_dwOwnGateway, gw);
  Dotted(g_dwOwnNetmask, nm);
  // The values go to both the configuration store and the boot environment, and the commit comes
  // after both parameters are set.
  ConfigSetParam("IF0IPNETMASK", nm);
  ConfigSetParam("IF0IPGATEWAY", gw);
  g_services.bootenv_set("netmask", nm);
  g_services.bootenv_set("gatewayip", gw);
  ConfigCommit();
  GW_TRACE(GW_LOG_INFO,
           "ptKTSProtInitialize Fail >>>>>>>>>>>>>>>>>>>>>&&&&&&&&&&&&&&&&&***********************\r\n");
}

}  // namespace

// Hands out the live table, so a change takes effect at the next call through it; assigning
// kGwRealServices undoes it.
GwServices& GW_Services() { return g_services; }
const GwServices kGwRealServices = kReal;

int PrintTickTiming() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  // Seconds are cut to two digits and microseconds to milliseconds: 1234.567890 s prints as
  // 34.567m.
  GW_TRACE(GW_LOG_INFO, "[TIME] %d.%03dm >>> Timer=%d, Main=%d \r\n", static_cast<int>(tv.tv_sec % 100),
           static_cast<int>(tv.tv_usec / 1000), static_cast<int>(g_dwTimerTick.load(std::memory_order_relaxed)),
           static_cast<int>(g_dwMainTick.load(std::memory_order_relaxed)));
  return 0;
}

void GW_MainTick() {
  board::Get().TickHook();

  // Takes at most one message per tick; further ones stay queued for later ticks.
  const int n = g_services.ptMsgQReceive(g_atAppMainMsgQIDs[PT_MSGQ_OBJ_APP_MAIN], g_aucMainMsgBuf,
                                         static_cast<int>(sizeof g_aucMainMsgBuf));
  // A download holds the halt: the message is taken and dropped.
  const bool halted = g_bDownloading.load(std::memory_order_relaxed) != 0;
  if (n > 0 && !halted) g_services.Process_IPKTS_Msg(g_aucMainMsgBuf);

  // Goes on while either flag is still 0, so a registered gateway without its cadence keeps
  // calling this, but only with the link up.
  if ((!g_bRegistered.load(std::memory_order_relaxed) || !g_bSetCadence.load(std::memory_order_relaxed)) &&
      g_dwLinkStatus.load(std::memory_order_relaxed) != 0)
    g_services.Register_IPKTS_Timer();

  if (!halted) g_services.PSTN_ScanLines();

  g_services.Process_Voice_Tick();
  g_services.ProcessHXLV();

  // The kick sees the count before this tick is added, so ticks 0, 5, 10 and so on refresh. The
  // count moves only after all the work, which lets the stall guard notice a step that hangs.
  if (g_bWatchdogEnable.load(std::memory_order_relaxed)) WATCHDOG_KICK(0);
  g_dwMainTick.fetch_add(1, std::memory_order_relaxed);
}

int GW_MainLoopOnce() {
  // A signal can interrupt the wait without a post, and that must not run a tick. Posts add up, so
  // ticks missed during a long one are made up afterwards.
  while (sem_wait(&g_tick_sem) != 0 && errno == EINTR) {
  }
  GW_MainTick();
  std::fflush(stdout);
  return g_bMainExit.load(std::memory_order_relaxed) ? 1 : 0;
}

// The count starts at 1, so the first tick runs without waiting for the timer.
int GW_InitTickSem() { return sem_init(&g_tick_sem, 0, 1); }

sem_t* GW_TickSem() { return &g_tick_sem; }

// The watchdog is stopped before arming because no tick may come for GW_TICK_FIRST_S seconds; the
// first expiry starts it again. Returns 0 once the timer is armed, or -1 if both attempts fail and
// reset_gw returns.
int SetTimer_10MSec() {
  GW_TRACE(GW_LOG_INFO, "\r\n");
  g_bFirstTimer.store(1, std::memory_order_relaxed);
  WATCHDOG_DISABLE();
  for (int attempt = 0; attempt < kTimerAttempts; ++attempt)
    if (CreateTickTimer() && ArmTickTimer()) return 0;
  // Without its tick the board would stand with the watchdog stopped. The
  // watchdog runs again so that a restart that does not happen ends in a
  // bite.
  WATCHDOG_ENABLE();
  g_services.reset_gw("tick timer failed");
  return -1;
}

void Timer_1_HISR(union sigval /*value*/) {
  if (!g_bMainExit.load(std::memory_order_relaxed)) sem_post(&g_tick_sem);
  // Notification threads may overlap; only one of them takes the first
  // expiry.
  if (g_bFirstTimer.exchange(0, std::memory_order_relaxed)) {
    WATCHDOG_ENABLE();
    PrintTickTiming();
  }
  g_dwTimerTick.fetch_add(1, std::memory_order_relaxed);
}

// Starts the schedule of the existing timer over, with the long first delay again. Returns 0 when
// the timer is armed and 1 on failure.
int changetimer_HISR() {
  g_bFirstTimer.store(1, std::memory_order_relaxed);
  WATCHDOG_DISABLE();
  const itimerspec its = TickSchedule();
  int r = -1;
  // A timer never made or already deleted is reported as EINVAL without using the old handle.
  if (g_timer_made)
    r = g_services.timer_settime(g_timer, 0, &its, nullptr);
  else
    errno = EINVAL;
  if (r != 0) {
    const int e = errno;
    GW_TRACE(GW_LOG_INFO, "* Fail!! timer settime fail errno %d\n", e);
    return 1;
  }
  GW_TRACE(GW_LOG_INFO, "changetimer_HISR() >>>>> it_value.tv_sec:%d\n", static_cast<int>(its.it_value.tv_sec));
  return 0;
}

// A second call does nothing, and a later SetTimer_10MSec creates a new timer. Notification
// threads already started may still run after the delete.
void GW_StopTickTimer() {
  if (!g_timer_made) return;
  g_services.timer_delete(g_timer);
  g_timer_made = false;
}

int GW_SetPriority() {
  board::SystemServices& sys = board::Get().System();
  GW_TRACE(GW_LOG_INFO, "Current Priority is %d\r\n", sys.GetPriority());
  sys.SetPriority(20);
  GW_TRACE(GW_LOG_INFO, "Changed Priority is %d\r\n", sys.GetPriority());
  return 0;
}

// Returns 0 on every path, so the caller learns of trouble only from the trace. A failed
// ptKTSProtInitialize is just logged; the main queue's id decides what follows.
int GW_InitProtocol() {
  if (g_services.ptKTSProtInitialize(g_bRemoteMode ? PT_KTS_FLAG_REMOTE : 0) != 0)
    GW_TRACE(GW_LOG_DEBUG, "ptKTSProtInitialize Fail\r\n");

  g_atAppMainMsgQIDs[PT_MSGQ_OBJ_APP_MAIN] = g_services.ptMsgQOpen(PT_MSGQ_OBJ_APP_MAIN, PT_MSGQ_MODE_READ_NB, 0);
  GW_TRACE(GW_LOG_DEBUG, "g_atAppMainMsgQIDs[PT_MSGQ_OBJ_APP_MAIN] : %d\r\n",
           g_atAppMainMsgQIDs[PT_MSGQ_OBJ_APP_MAIN]);
  // In fixed-address mode the rest is skipped: no transmit queue, STUN or socket. In DHCP mode the
  // set-up goes on even without the main queue.
  if (g_atAppMainMsgQIDs[PT_MSGQ_OBJ_APP_MAIN] < 0 && !g_bDhcpMode) {
    RepairNetwork();
    return 0;
  }

  g_atAppMainMsgQIDs[PT_MSGQ_OBJ_PROT_TX] = g_services.ptMsgQOpen(PT_MSGQ_OBJ_PROT_TX, PT_MSGQ_MODE_WRITE, 0);
  GW_TRACE(GW_LOG_DEBUG, "g_atAppMainMsgQIDs[PT_MSGQ_OBJ_PROT_TX] : %d\r\n", g_atAppMainMsgQIDs[PT_MSGQ_OBJ_PROT_TX]);
  std::memset(g_aucMainMsgBuf, 0, sizeof g_aucMainMsgBuf);
  g_services.ptSockSetTos(g_ucRtpDSCPParam);
  // The server address is kept in network order, but this call is given host order.
  if (g_services.ptStunIsEnabled()) g_services.ptStunStart(0, ntohl(g_dwServerIp), kServerPort);
  // Opened only if there is none, so a repeated call does not leak a descriptor.
  if (g_siMCSocket < 0) g_siMCSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  GW_TRACE(GW_LOG_INFO, "g_siMCSocket : %d\r\n", g_siMCSocket);
  return 0;
}

// Keeps the watchdog stopped while the PHY is read and perhaps set, and leaves it running even if
// it was stopped on entry. Speed and duplex are forced only without auto-negotiation.
void GW_CheckPHY() {
  WATCHDOG_DISABLE();
  int auto_nego = 0;
  int full = 0;
  int speed100 = 0;
  GW_GetPHYConfig(1, &auto_nego, &full, &speed100);
  if (auto_nego)
    std::printf("GW_CheckPHY() >>> Configuration: %s%s%s\n\r", "AutoNego", "", "");
  else
    std::printf("GW_CheckPHY() >>> Configuration: %s%s%s\n\r", "Manual", speed100 ? "/100Mbps" : "/10Mbps",
                full ? "/FULL" : "/HALF");
  if (!auto_nego) GW_SetPHYManual(1, full, speed100);
  WATCHDOG_ENABLE();
}

void Err_InitVal() { GW_TRACE(GW_LOG_INFO, "Err_InitVal >>> Dhcp mode!!!\r\n"); }

int GW_Main() {
  GW_TRACE(GW_LOG_INFO, "\r\n*** Start Main *** \r\n");
  // No tick is posted until the loop is about to run.
  g_bMainExit.store(1, std::memory_order_relaxed);
  thread_registry_add("main");
  ConfigParamInit();
  GW_SetPriority();
  GW_InitDefaults();
  PSTN_InitDefaults();
  TKRB_InitGPIO();
  GW_StartInitThread();
  fault_log_trim(20);
  // Forced, because the enabled flag starts at 0 and a plain kick would then do nothing.
  WATCHDOG_KICK(1);
  TKRB_InitSPI();
  GW_OpenBootEnv();
  // A failure here is only traced and start-up goes on.
  if (GW_InitLocalNet() == -1) Err_InitVal();
  WATCHDOG_KICK(1);
  GW_InitProtocol();
  Vapi_Init_Dev();
  GW_CheckCpuType();
  HttpWebserverStart();
  WATCHDOG_KICK(1);
  GW_StartLldp();
  WATCHDOG_KICK(1);
  SMS_startService();
  WATCHDOG_KICK(1);
  GW_CheckPHY();
  WATCHDOG_KICK(1);
  // Must come before the timer is armed, since the handler posts this semaphore.
  const int r = GW_InitTickSem();
  GW_TRACE(GW_LOG_INFO, "pnwd_semaphore init ret=%d\n", r);
  SetTimer_10MSec();
  // Cleared last: expiries before this are counted but post nothing. Left set, it would end the
  // loop after one tick.
  g_bMainExit.store(0, std::memory_order_relaxed);
  while (!GW_MainLoopOnce()) {
  }
  return 0;
}
