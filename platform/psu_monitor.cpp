#include "platform/psu_monitor.h"

#include <limits.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "board/ipc.h"
#include "console/console_services.h"
#include "gateway/gw_services.h"
#include "platform/console_channels.h"
#include "platform/thread_registry.h"

namespace {

// Nothing outside this process posts to or reads the monitor's queues.
constexpr int kQueuePerms = 0600;
constexpr int kCtrlQueueBytes = 256;
constexpr int kDataQueueBytes = 2000;

constexpr std::size_t kTaskStack = 8 * 1024;
constexpr std::size_t kMaintStack = 32 * 1024;
constexpr std::size_t kFallbackStack = 256 * 1024;
// Instrumented builds need far more stack than the board's threads get.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kStackFactor = 8;
#else
constexpr std::size_t kStackFactor = 1;
#endif

// Sleeps of the task, in ms.
constexpr int kIdleSleep = 5;
constexpr int kBusySleep = 1;
// The pause after each command character, in µs.
constexpr int kCommandPause = 1;

// The two blanks around a field the unit may not come from.
constexpr std::size_t kMaxBlankGap = 20;
// A report needs more than this many characters.
constexpr int kMinReportLen = 7;

struct QueueMsg {
  long mtype;
  char data[PSU_DATA_RECV_MAX];
};

struct Queue {
  std::atomic<int> id{-1};
  std::atomic<long> type{0};
};

Queue g_ctrl;
Queue g_data;

std::mutex g_run_mu;  // start and stop
bool g_running = false;
pthread_t g_thread;
std::atomic<bool> g_stop{false};

int MakeQueue(Queue& q, int bytes) {
  const int id = board::MsgQueueCreate(ipc_alloc_key(), kQueuePerms);
  if (id < 0) return -1;
  msqid_ds ds{};
  if (msgctl(id, IPC_STAT, &ds) == 0) {
    ds.msg_qbytes = static_cast<msglen_t>(bytes);
    msgctl(id, IPC_SET, &ds);
  }
  q.type.store(ipc_alloc_msgtype());
  q.id.store(id);
  return 0;
}

void DropQueue(Queue& q) {
  const int id = q.id.exchange(-1);
  if (id >= 0) board::MsgQueueRemove(id);
}

int Post(const Queue& q, const void* src, int len, int max) {
  if (!src || len < 1 || len > max) return -1;
  const int id = q.id.load();
  if (id < 0) return -1;
  QueueMsg m{};
  m.mtype = q.type.load();
  std::memcpy(m.data, src, static_cast<std::size_t>(len));
  if (msgsnd(id, &m, static_cast<std::size_t>(len), IPC_NOWAIT) != 0) return -1;
  return len;
}

int Take(const Queue& q, void* out, int max) {
  if (!out) return 0;
  const int id = q.id.load();
  if (id < 0) return 0;
  QueueMsg m{};
  const ssize_t n = msgrcv(id, &m, static_cast<std::size_t>(max), q.type.load(), IPC_NOWAIT | MSG_NOERROR);
  if (n <= 0) return 0;
  std::memcpy(out, m.data, static_cast<std::size_t>(n));
  return static_cast<int>(n);
}

void SleepUs(int us) {
  if (us <= 0) return;
  timespec ts{us / 1000000, static_cast<long>(us % 1000000) * 1000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Checks 1 to 4 of a report: the unit it names, or -1 to -5.
int ParseUnit(const char* text, int len) {
  if (!text || len < 0 || strnlen(text, static_cast<std::size_t>(len) + 1) != static_cast<std::size_t>(len))
    return -1;
  const std::string_view s(text, static_cast<std::size_t>(len));
  std::size_t mc = s.find("MC");
  const std::size_t b1 = s.find(' ');
  if (b1 != std::string_view::npos) {
    const std::size_t b2 = s.find(' ', b1 + 1);
    if (b2 == std::string_view::npos) return -2;
    if (b2 - b1 > kMaxBlankGap) return -3;
    // A unit between the first two blanks is not the one the text names.
    while (mc != std::string_view::npos && mc > b1 && mc < b2) mc = s.find("MC", mc + 1);
  }
  if (mc == std::string_view::npos) return -4;
  int unit = 0;
  for (std::size_t i = mc + 2; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
    unit = std::min(unit * 10 + (s[i] - '0'), 1000);  // saturates: a long run stays out of range
  return unit > 999 ? -5 : unit;
}

// The monitoring read: one byte to the frame reader; a complete frame is
// checked, and a new report acknowledged and forwarded.
void MonitorRead(PsuTask* t) {
  if (PsuMon_ReadFrame(&t->frame) != PSU_FRAME_COMPLETE) return;
  const int r = PsuMon_AcceptReport(&t->last, t->frame.text, t->frame.len);
  if (r < 0) {
    con_printf(" psu_mon> decoding-error:%d\n\r", r);
  } else if (r > 0) {
    con_printf(" psu_mon> rcv_msg:%s[eol]\n\r", t->frame.text);
    PsuMon_SendAck();
    PsuMon_IPKTS_Msg(static_cast<std::uint8_t>(t->frame.len), t->frame.text);
  }
  PsuMon_ResetFrame(&t->frame);
}

void TakeControl(PsuTask* t) {
  unsigned char m[PSU_CTRL_MAX];
  const int n = PsuMon_RecvCtrl(m);
  if (n <= 0) return;
  con_printf(" psu_mon> ctrl-message: %02x\n\r", m[0]);
  if (m[0] == PSU_CTRL_STOP) {
    PsuMon_SetConsoleLine(1);
    t->cmd_state = PSU_CMD_IDLE;
  } else if (m[0] == PSU_CTRL_START) {
    PsuMon_SetConsoleLine(0);
    if (n == 1) {
      t->cmd_state = PSU_CMD_MONITOR;
    } else if (m[1] == 0 && n >= 4) {
      t->unit = static_cast<std::uint16_t>(m[2] << 8 | m[3]);
      std::snprintf(t->command, sizeof t->command, "setcn %03d", t->unit);
      t->cmd_state = PSU_CMD_SEND;
    }
  }
}

// Awaiting the answer to the unit setting.
int AwaitAnswer(PsuTask* t) {
  if (PsuMon_ReadFrame(&t->frame) == PSU_FRAME_COMPLETE) {
    PsuMon_SendAck();
    const int unit = PsuMon_GetUnit(t->frame.text, t->frame.len);
    PsuMon_ResetFrame(&t->frame);
    if (unit == t->unit) {
      con_printf(" psu_mon> set of mc(%d) is ok!, start monitoring...\n\r", t->unit);
      t->cmd_state = PSU_CMD_MONITOR;
    } else {
      con_printf(" psu_mon> set of mc(%d) is fail!, set again...\n\r", t->unit);
      t->cmd_state = PSU_CMD_SEND;
    }
    return 0;
  }
  if (++t->wait_count >= PSU_ANSWER_POLLS) {
    con_printf(" psu_mon> set of mc(%d), no response!, set again...\n\r", t->unit);
    t->cmd_state = PSU_CMD_SEND;
  }
  return kBusySleep;
}

// A thread with the board's stack size; where the C library wants more
// for its own use (a larger minimum, a big static TLS), with a roomier one.
int CreateThread(pthread_t* t, void* (*entry)(void*), void* arg, std::size_t stack, bool detached) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::max<std::size_t>(stack * kStackFactor, PTHREAD_STACK_MIN));
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int r = pthread_create(t, &attr, entry, arg);
  if (r == EINVAL) {
    pthread_attr_setstacksize(&attr, std::max<std::size_t>(stack * kStackFactor, kFallbackStack));
    r = pthread_create(t, &attr, entry, arg);
  }
  pthread_attr_destroy(&attr);
  return r;
}

int OpenQueuesLocked() {
  if (g_ctrl.id.load() < 0 && MakeQueue(g_ctrl, kCtrlQueueBytes) != 0) return -1;
  if (g_data.id.load() < 0 && MakeQueue(g_data, kDataQueueBytes) != 0) return -1;
  return 0;
}

}  // namespace

int PsuMon_SendCtrl(const void* message, int len) { return Post(g_ctrl, message, len, PSU_CTRL_MAX); }

int PsuMon_RecvCtrl(void* out) { return Take(g_ctrl, out, PSU_CTRL_MAX); }

int PsuMon_SendData(const void* text, int len) { return Post(g_data, text, len, PSU_DATA_MAX); }

int PsuMon_RecvData(void* out) { return Take(g_data, out, PSU_DATA_RECV_MAX); }

int PsuMon_SendCommand(const char* text, int pause_us) {
  if (!text) return -1;
  tty_serial_putc(PSU_SUB);
  for (const char* p = text; *p; ++p) {
    tty_serial_putc(static_cast<unsigned char>(*p));
    SleepUs(pause_us);
  }
  tty_serial_putc(PSU_CR);
  return 0;
}

void PsuMon_SendAck() { tty_serial_putc(PSU_ACK); }

void PsuMon_SendNak() { tty_serial_putc(PSU_NAK); }

int PsuMon_SerialGetc(char* out) { return tty_serial_getc(out) == 1 ? 1 : -1; }

void PsuMon_SetConsoleLine(int on) { tty_set_enabled(TTY_LINE_SERIAL, on); }

void PsuMon_ResetFrame(PsuFrame* frame) {
  if (!frame) return;
  frame->state = 0;
  frame->len = 0;
  frame->text[0] = '\0';
}

void PsuMon_ResetReport(PsuReport* last) {
  if (!last) return;
  last->len = 0;
  last->text[0] = '\0';
}

int PsuMon_ReadFrame(PsuFrame* f) {
  if (!f) return 0;
  char c = 0;
  if (PsuMon_SerialGetc(&c) != 1) return 0;
  return PsuMon_FrameByte(f, c);
}

int PsuMon_FrameByte(PsuFrame* f, char c) {
  if (!f) return 0;
  // A complete frame nobody took is over; the byte starts afresh.
  if (f->state == PSU_FRAME_COMPLETE) PsuMon_ResetFrame(f);
  if (c == PSU_CAN) {
    if (f->state == 5) {
      f->text[f->len] = '\0';
      f->state = PSU_FRAME_COMPLETE;
    } else {
      // Taken as a frame of its own: the controller waits for our answer.
      PsuMon_SendAck();
      PsuMon_ResetFrame(f);
    }
    return f->state;
  }
  if (c == PSU_LF) {
    switch (f->state) {
      case 0: f->state = 1; break;
      case 1: f->state = 2; break;
      case 2: break;  // further LFs before the text
      case 3: f->state = 4; break;
      case 4: f->state = 5; break;
      default: PsuMon_ResetFrame(f); break;
    }
    return f->state;
  }
  if (f->state == 2 || f->state == 3) {
    if (f->len < PSU_TEXT_MAX) {
      f->text[f->len++] = c;
    } else {
      con_printf(" psu_mon> msg overflow!\n\r");
    }
    f->state = 3;
  } else {
    PsuMon_ResetFrame(f);
  }
  return f->state;
}

int PsuMon_GetUnit(const char* text, int len) { return ParseUnit(text, len); }

int PsuMon_AcceptReport(PsuReport* last, const char* text, int len) {
  if (!last || len > PSU_TEXT_MAX) return -1;
  const int unit = ParseUnit(text, len);
  if (unit < 0) return unit;
  if (len <= kMinReportLen) return -6;
  if (last->len == len && std::memcmp(last->text, text, static_cast<std::size_t>(len)) == 0) return 0;
  std::memcpy(last->text, text, static_cast<std::size_t>(len));
  last->text[len] = '\0';
  last->len = len;
  return len;
}

int PsuMon_TaskPass(PsuTask* t) {
  TakeControl(t);
  if (t->cmd_state == PSU_CMD_IDLE) {
    if (t->monitoring == PSU_MONITOR_OFF) return kIdleSleep;
    t->monitoring = PSU_MONITOR_OFF;
    PsuMon_ResetFrame(&t->frame);
    PsuMon_ResetReport(&t->last);
    con_printf(" psu_mon> stop monitoring...\n\r");
    return 0;
  }
  if (t->monitoring == PSU_MONITOR_OFF) {
    switch (t->cmd_state) {
      case PSU_CMD_MONITOR:
        t->monitoring = PSU_MONITOR_ON;
        PsuMon_ResetFrame(&t->frame);
        PsuMon_ResetReport(&t->last);
        PsuMon_SendNak();
        con_printf(" psu_mon> start monitoring...\n\r");
        break;
      case PSU_CMD_SEND:
        con_printf(" psu_mon> command: %s\n\r", t->command);
        PsuMon_SendCommand(t->command, kCommandPause);
        PsuMon_SendNak();
        t->cmd_state = PSU_CMD_AWAIT;
        t->wait_count = 0;
        break;
      case PSU_CMD_AWAIT:
        return AwaitAnswer(t);
      default:
        break;
    }
  }
  // Monitoring, or a setting that waits until a stop ends monitoring.
  MonitorRead(t);
  return kBusySleep;
}

void* PsuMon_Task(void* arg) {
  thread_registry_add("PsuMon_Task");
  pthread_setname_np(pthread_self(), "PsuMon_Task");
  // The starter waits until the thread is registered: after that it only
  // uses the serial line and its queues.
  if (arg) sem_post(static_cast<sem_t*>(arg));
  PsuTask t;
  PsuMon_ResetFrame(&t.frame);
  PsuMon_ResetReport(&t.last);
  while (!g_stop.load(std::memory_order_relaxed)) {
    const int ms = PsuMon_TaskPass(&t);
    if (ms > 0) sleep_ms(ms);
  }
  return nullptr;
}

int PsuMon_OpenQueues() {
  std::lock_guard lk(g_run_mu);
  return OpenQueuesLocked();
}

int PsuMon_StartMonitor() {
  std::lock_guard lk(g_run_mu);
  if (g_running) return 0;
  // Without its queues the monitor still runs: it stays idle, and every
  // post to it is refused.
  OpenQueuesLocked();
  g_stop.store(false);
  sem_t up;
  sem_init(&up, 0, 0);
  const int r = CreateThread(&g_thread, PsuMon_Task, &up, kTaskStack, false);
  if (r == 0) {
    while (sem_wait(&up) != 0 && errno == EINTR) {
    }
  }
  sem_destroy(&up);
  if (r != 0) return -1;
  g_running = true;
  return 0;
}

void PsuMon_Stop() {
  std::lock_guard lk(g_run_mu);
  if (g_running) {
    g_stop.store(true);
    pthread_join(g_thread, nullptr);
    g_running = false;
  }
  DropQueue(g_ctrl);
  DropQueue(g_data);
}

int PsuMon_Start() {
  PsuMon_StartMonitor();

  pthread_t t;
  // The start-up task has prepared the console's line editor.
  CreateThread(&t, Maint_Task, nullptr, kMaintStack, true);
  return 0;
}
