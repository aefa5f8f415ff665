/*
 * Brings up the console side on a thread of its own and then runs the start gates. In the
 * background path GW_StartInitThread creates the stall guard thread, which starts Init_Task and
 * then loops for good. In the foreground path Init_StartAndWait creates Init_Task itself and polls
 * a message queue for its end. The two sides share only the queue id and message type held in
 * atomics.
 */
#include "spine/init_task.h"

#include <pthread.h>
#include <sys/msg.h>

#include <atomic>
#include <cstdio>

#include "board/board.h"
#include "board/ipc.h"
#include "console/console_services.h"
#include "console/maint.h"
#include "platform/clock.h"
#include "platform/console_channels.h"
#include "platform/eth0_driver.h"
#include "platform/psu_monitor.h"
#include "platform/start_gates.h"
#include "platform/watchdog.h"
#include "spine/gw_main.h"

namespace {

// The init-control queue of Init_StartAndWait; -1 when there is none.
std::atomic<int> g_init_ctrl_q{-1};
std::atomic<long> g_init_ctrl_type{1};

constexpr char kMsgCtrlC = 3;
constexpr unsigned char kMsgInitEnd = 254;

struct OneByteMsg {
  long mtype;
  char byte;
};

// Without a foreground start there is no queue and nothing is sent. IPC_NOWAIT drops the message
// when the queue is full, so Init_Task never blocks here.
void SendInitEnd() {
  const int q = g_init_ctrl_q.load();
  if (q < 0) return;
  OneByteMsg m{g_init_ctrl_type.load(), static_cast<char>(kMsgInitEnd)};
  msgsnd(q, &m, 1, IPC_NOWAIT);
}

}  // namespace

void* Init_Task(void* /*arg*/) {
  thread_registry_add("Init_Task");
  board::Get().System().Shell("echo 32 > /proc/sys/kernel/msgmni");
  // Closed before any of the console is set up and run only at the end, so whoever waits on the
  // gates does not meet half-made channels.
  Init_CloseGates();

  tty_open_serial();
  chan_out_init();
  chan_in_init();
  LMON_Init();
  con_open_channels();
  // The console's editor, before Maint_Task starts with the monitor.
  g_CmdEditor = CmdEditor{};
  cmd_init(&g_CmdEditor, MNT_PROMPT, MNT_HISTORY, cmd_maint.data(), cmd_maint.data() + cmd_maint.size());
  PsuMon_Start();
  mnt_MapRegisters();
  // The console's "mexit": the tick no longer posts, and one post wakes a
  // main loop already waiting so that it sees the flag and returns, rather
  // than waiting for good with the watchdog off.
  mnt_SetMainHooks({PrintTickTiming, [] {
                      g_bMainExit.store(1, std::memory_order_relaxed);
                      sem_post(GW_TickSem());
                    }});

  Init_RunGates(1000, 100);
  SendInitEnd();
  return nullptr;
}

int Init_StartTask() {
  pthread_t t;
  const int r = pthread_create(&t, nullptr, Init_Task, nullptr);
  if (r == 0) pthread_detach(t);
  return r;
}

int Init_StartAndWait() {
  static const char* const kEdge = "############################################################################\n";
  static const char* const kBlank = "###                                                                      ###\n";
  std::printf("%s", kEdge);
  std::printf("%s", kBlank);
  std::printf("### ==================== Kolvo, PNWD%d Board  ========================== ###\n", 8);
  std::printf("%s", kBlank);
  std::printf("%s", kEdge);

  pthread_t task;
  if (pthread_create(&task, nullptr, Init_Task, nullptr) != 0) return -1;
  const int q = board::MsgQueueCreate(ipc_alloc_key(), 0666);
  if (q < 0) {
    pthread_detach(task);
    return -1;
  }
  // The type is stored before the id because SendInitEnd reads the id first: once it sees a valid
  // id, the type is in place.
  g_init_ctrl_type.store(ipc_alloc_msgtype());
  g_init_ctrl_q.store(q);

  for (;;) {
    OneByteMsg m{};
    // Returns -1 at once when nothing is queued. MSG_NOERROR cuts a longer message to one byte
    // where the call would otherwise fail.
    if (msgrcv(q, &m, 1, g_init_ctrl_type.load(), IPC_NOWAIT | MSG_NOERROR) >= 1) {
      if (m.byte == kMsgCtrlC) {
        chan_in_flush(0);
        std::printf("**** CTRL-C key pressed! Cancel application... ****\n");
        pthread_detach(task);
        break;
      }
      // Where char is signed, 254 is held as -2, so the byte must be cast back before comparing.
      if (static_cast<unsigned char>(m.byte) == kMsgInitEnd) {
        pthread_cancel(task);
        pthread_join(task, nullptr);
        std::printf("**** Canceling terminated init_task... ****\n");
        break;
      }
    }
    SleepMs(10);
  }
  // Withdrawn before the queue is removed, so a later SendInitEnd finds -1 and not a dead id.
  g_init_ctrl_q.store(-1);
  board::MsgQueueRemove(q);
  return 0;
}

void* _UartThreadTcpTrace(void* /*arg*/) {
  thread_registry_add("_UartThreadTcpTrace");
  con_printf("_UartThread\r\n");
  IPCFG_Reset(0);
  Init_StartTask();
  StallGuard guard;
  for (;;) {
    SleepMs(STALL_GUARD_PASS_MS);
    guard.Pass();
  }
  return nullptr;
}

int GW_StartInitThread() {
  pthread_t t;
  const int r = pthread_create(&t, nullptr, _UartThreadTcpTrace, nullptr);
  if (r == 0) pthread_detach(t);
  return r;
}
