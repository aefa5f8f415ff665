/*
 * Brings up the console side in a thread and holds other threads back at two counting gates until
 * that is done. Init_Task closes the gates, runs the setup calls, releases waiters through
 * Init_RunGates and finally sends an end message if a control queue is known. Init_StartTask
 * leaves the thread on its own, while Init_StartAndWait creates that queue and polls it. The gates
 * and the queue id are process-wide state.
 */
#include "platform/init_task.h"

#include <pthread.h>
#include <sys/msg.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "board/board.h"
#include "board/ipc.h"
#include "console/console_services.h"
#include "console/ipc_keys.h"
#include "console/lmon.h"
#include "console/tty.h"
#include "platform/console_channels.h"
#include "platform/eth0_driver.h"
#include "platform/gw_main.h"
#include "platform/psu_monitor.h"

namespace {

// A counting gate that can also be left open for good.
class StartGate {
 public:
  void Post() {
    {
      std::lock_guard lk(mu_);
      ++tokens_;
    }
    cv_.notify_one();
  }
  void OpenForGood() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard lk(mu_);
    tokens_ = 0;
    open_ = false;
  }
  void Wait() {
    // Counted before the lock, so Init_RunGates sees a thread that is about to block. A token is
    // taken only while the gate is not open for good; a post made with nobody waiting is kept for
    // a later caller.
    waiters_.fetch_add(1, std::memory_order_relaxed);
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return open_ || tokens_ > 0; });
      if (!open_) --tokens_;
    }
    waiters_.fetch_sub(1, std::memory_order_relaxed);
  }
  int waiters() const { return waiters_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int tokens_ = 0;
  bool open_ = false;
  std::atomic<int> waiters_{0};
};

// Never destroyed: a thread may still wait at a gate when the process ends.
StartGate& g_gate1 = *new StartGate;
StartGate& g_gate2 = *new StartGate;

// The init-control queue of Init_StartAndWait; -1 when there is none.
std::atomic<int> g_init_ctrl_q{-1};
std::atomic<long> g_init_ctrl_type{1};

constexpr char kMsgCtrlC = 3;
constexpr unsigned char kMsgInitEnd = 254;

// System V message layout: the type comes first and is not part of the size of 1 given to msgsnd
// and msgrcv.
struct OneByteMsg {
  long mtype;
  char byte;
};

void SendInitEnd() {
  const int q = g_init_ctrl_q.load();
  if (q < 0) return;
  OneByteMsg m{g_init_ctrl_type.load(), static_cast<char>(kMsgInitEnd)};
  msgsnd(q, &m, 1, IPC_NOWAIT);
}

}  // namespace

int Init_WaitStart1() {
  g_gate1.Wait();
  return 0;
}

int Init_WaitStart2() {
  g_gate2.Wait();
  return 0;
}

int Init_GateWaiters(int gate) {
  if (gate == 1) return g_gate1.waiters();
  if (gate == 2) return g_gate2.waiters();
  return -1;
}

void Init_CloseGates() {
  g_gate1.Close();
  g_gate2.Close();
}

void Init_RunGates(int settle_ms, int poll_ms) {
  for (int i = 0; i < 2; ++i) g_gate1.Post();
  for (int i = 0; i < 4; ++i) g_gate2.Post();
  SleepMs(settle_ms);
  for (;;) {
    const int w1 = g_gate1.waiters();
    const int w2 = g_gate2.waiters();
    if (w1 > 0) g_gate1.Post();
    if (w2 > 0) g_gate2.Post();
    // A round that found waiters is followed by another, so the loop ends only after both gates
    // were seen empty in the same round.
    if (w1 == 0 && w2 == 0) break;
    SleepMs(poll_ms);
  }
  g_gate1.OpenForGood();
  g_gate2.OpenForGood();
}

void* Init_Task(void* /*arg*/) {
  thread_registry_add("Init_Task");
  board::Get().System().Shell("echo 32 > /proc/sys/kernel/msgmni");
  Init_CloseGates();

  tty_open_serial();
  chan_out_init();
  chan_in_init();
  LMON_Init();
  con_open_channels();
  PsuMon_Start();
  mnt_MapRegisters();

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
  // The type is stored before the queue id because SendInitEnd takes a valid id as the sign that
  // both can be used.
  g_init_ctrl_type.store(ipc_alloc_msgtype());
  g_init_ctrl_q.store(q);

  for (;;) {
    OneByteMsg m{};
    // An empty queue returns at once with -1 and leads to the 10 ms sleep; MSG_NOERROR cuts a
    // longer message to one byte rather than failing.
    if (msgrcv(q, &m, 1, g_init_ctrl_type.load(), IPC_NOWAIT | MSG_NOERROR) >= 1) {
      if (m.byte == kMsgCtrlC) {
        chan_in_flush(0);
        std::printf("**** CTRL-C key pressed! Cancel application... ****\n");
        // The thread is not stopped on this path; it runs on detached.
        pthread_detach(task);
        break;
      }
      // 254 does not fit a signed char, so the byte is compared as unsigned.
      if (static_cast<unsigned char>(m.byte) == kMsgInitEnd) {
        pthread_cancel(task);
        pthread_join(task, nullptr);
        std::printf("**** Canceling terminated init_task... ****\n");
        break;
      }
    }
    SleepMs(10);
  }
  g_init_ctrl_q.store(-1);
  board::MsgQueueRemove(q);
  return 0;
}
