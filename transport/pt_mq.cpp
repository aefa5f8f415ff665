/*
 * Turns six fixed names into System V queue ids and keeps a small table that ties each id to a
 * mutex. ptMqOpen looks the name up, creates or opens the kernel queue, writes its capacity and
 * binds the table row. ptMqSend and ptMqReceive start from the id alone and find the mutex through
 * the table, so an id that no open has bound in this process is refused even when the kernel knows
 * the queue. Priorities travel as inverted message types, which lets the kernel do the ordering.
 */
#include "transport/pt_mq.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "board/ipc.h"

namespace {

// The position in this list is both the lock row and the offset of the key: "/msg/prottmr" is row
// 4, so its key is 104. Reordering the names would point them at other queues.
constexpr std::array<std::string_view, PT_MQ_NAMES> kNames = {
    "/msg/appmain", "/msg/appsub1", "/msg/appsub2", "/msg/prottx", "/msg/prottmr", "/msg/protrx",
};

// Message types run 1 (priority 31) to 32 (priority 0); a receive asks for
// the lowest type not above 32.
constexpr long kTypeBase = 32;

// The layout msgsnd and msgrcv expect, type first. The lengths passed to them count mtext only.
struct KernelMsg {
  long mtype;
  char mtext[PT_MQ_MSG_MAX];
};

// One mutex per row for the life of the process: rebinding a row at each
// open keeps the same mutex, so a send racing an open is still guarded.
std::array<std::recursive_mutex, PT_MQ_NAMES> g_mutexes;

// A row is bound while its mutex pointer is set. The id cannot tell, because 0 is also a valid
// queue id.
struct LockRow {
  std::atomic<std::recursive_mutex*> mutex{nullptr};
  std::atomic<int> qid{0};
};
std::array<LockRow, PT_MQ_NAMES> g_rows;

bool StatQueue(int qid, msqid_ds* ds) { return msgctl(qid, IPC_STAT, ds) == 0; }

// Capacity from the attributes: their product when it is sensible.
msglen_t CapacityOf(const PtMqAttr* attr) {
  if (attr && attr->mq_msgsize >= 0 && attr->mq_maxmsg >= 0 &&
      static_cast<std::size_t>(attr->mq_msgsize) <= PT_MQ_MSG_MAX) {
    // Multiplied in 64 bits, so two large 32-bit attributes cannot overflow before the limit is
    // tested. 40 x 1024 gives 40960, while 1025 x 1024 = 1049600 is over the limit and falls back
    // to the default.
    const long long bytes = static_cast<long long>(attr->mq_maxmsg) * attr->mq_msgsize;
    if (bytes <= PT_MQ_MAX_BYTES) return static_cast<msglen_t>(bytes);
  }
  return PT_MQ_DEFAULT_BYTES;
}

// Raising a queue past the system limit needs CAP_SYS_RESOURCE; without
// it the queue keeps the capacity it has, which is no reason to fail.
int WriteCapacity(int qid, msglen_t bytes) {
  msqid_ds ds{};
  // IPC_SET also writes owner and mode from the structure, so the current values are read first
  // and only the capacity changes.
  if (msgctl(qid, IPC_STAT, &ds) != 0) return -1;
  ds.msg_qbytes = bytes;
  return msgctl(qid, IPC_SET, &ds);
}

}  // namespace

int ptMqKeyOf(const char* name) {
  const int row = ptMqRowOf(name);
  return row < 0 ? -1 : PT_MQ_KEY_BASE + row;
}

int ptMqRowOf(const char* name) {
  if (!name) return -1;
  for (int i = 0; i < PT_MQ_NAMES; ++i)
    if (kNames[i] == name) return i;
  return -1;
}

int ptMqLockBind(int row, int qid) {
  if (row < 0 || row >= PT_MQ_NAMES) return -1;
  // The id goes in before the mutex, so a reader that finds a fresh row bound also finds its id.
  g_rows[row].qid.store(qid);
  g_rows[row].mutex.store(&g_mutexes[row]);
  return qid;
}

std::recursive_mutex* ptMqLockOf(int qid) {
  for (auto& r : g_rows) {
    std::recursive_mutex* m = r.mutex.load();
    if (m && r.qid.load() == qid) return m;
  }
  return nullptr;
}

void ptMqLockInit() {
  for (auto& r : g_rows) {
    r.mutex.store(nullptr);
    r.qid.store(0);
  }
}

// The mutex pointer is cleared first, which unbinds the row before its id goes. The result is -1
// even when a row was cleared.
int ptMqLockFree(int row) {
  if (row >= 0 && row < PT_MQ_NAMES) {
    g_rows[row].mutex.store(nullptr);
    g_rows[row].qid.store(0);
  }
  return -1;
}

int ptMqLockRow(int qid) {
  for (int i = 0; i < PT_MQ_NAMES; ++i)
    if (g_rows[i].mutex.load() && g_rows[i].qid.load() == qid) return i;
  return -1;
}

int ptMqOpen(const char* name, int /*oflag*/, int /*mode*/, const PtMqAttr* attr) {
  const int key = ptMqKeyOf(name);
  const int row = ptMqRowOf(name);
  if (key < 0 || row < 0) {
    std::printf("Error1 : mq_open(invalid key or name)\n");
    return -1;
  }
  const int qid = board::MsgQueueCreate(static_cast<key_t>(key), 0600);
  if (qid < 0) {
    std::printf("Error2 : mq_open(%s)\n", name);
    return -1;
  }
  // The result is dropped on purpose: a queue that keeps its old capacity is still usable.
  WriteCapacity(qid, CapacityOf(attr));
  if (ptMqLockBind(row, qid) < 0) {
    std::printf("Error3 : mq_open(mutex)\n");
    ptMqClose(qid);
    return -1;
  }
  return qid;
}

int ptMqSend(int qid, const void* msg, std::size_t len, unsigned prio) {
  msqid_ds ds{};
  if (!StatQueue(qid, &ds)) {
    std::printf("Error0 : mq_send(%d)\n", qid);
    return -1;
  }
  std::recursive_mutex* mu = ptMqLockOf(qid);
  if (prio > PT_MQ_PRIO_MAX || !msg || len == 0 || len > PT_MQ_MSG_MAX || !mu) {
    std::printf("Error1 : mq_send(%d)\n", qid);
    return -1;
  }
  std::lock_guard lk(*mu);
  KernelMsg km;
  // Priority 31 becomes type 1 and priority 0 becomes type 32. The priority check above keeps the
  // type positive, as msgsnd demands.
  km.mtype = kTypeBase - static_cast<long>(prio);
  std::memcpy(km.mtext, msg, len);
  // A full queue fails here without a text, unlike the refusals above.
  return msgsnd(qid, &km, len, IPC_NOWAIT) == 0 ? 0 : -1;
}

int ptMqReceive(int qid, void* buf, std::size_t size, unsigned* prio) {
  msqid_ds ds{};
  if (!StatQueue(qid, &ds)) {
    std::printf("Error0 : mq_receive(%d)\n", qid);
    return -1;
  }
  std::recursive_mutex* mu = ptMqLockOf(qid);
  if (!buf || !mu) {
    std::printf("Error1 : mq_receive(%d)\n", qid);
    return -1;
  }
  std::lock_guard lk(*mu);
  KernelMsg km;
  // MSG_NOERROR: a foreign message longer than the buffer is cut, not left
  // at the head of the queue for ever.
  const ssize_t n = msgrcv(qid, &km, sizeof km.mtext, -kTypeBase, IPC_NOWAIT | MSG_NOERROR);
  if (n < 0) return -1;
  // The kernel has already removed the message, so whatever does not fit in buf is lost.
  const std::size_t copied = static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : size;
  std::memcpy(buf, km.mtext, copied);
  if (prio) *prio = static_cast<unsigned>(kTypeBase - km.mtype);
  return static_cast<int>(copied);
}

// These leave the lock row bound too, so the id goes on working after a close.
int ptMqClose(int /*qid*/) { return -1; }
int ptMqUnlink(const char* /*name*/) { return -1; }
int ptMqNotify(int /*qid*/) { return -1; }

int ptMqSetAttr(int qid, const PtMqAttr* attr, PtMqAttr* old) {
  msqid_ds ds{};
  int r = msgctl(qid, IPC_STAT, &ds);
  if (r != 0) return r;
  // Only the message count is filled in; the other three fields are always 0.
  if (old) *old = PtMqAttr{0, 0, 0, static_cast<std::int32_t>(ds.msg_qnum)};
  if (attr && attr->mq_maxmsg != 0 && attr->mq_msgsize != 0) {
    ds.msg_qbytes = static_cast<msglen_t>(static_cast<long long>(attr->mq_maxmsg) * attr->mq_msgsize);
    // Unlike in ptMqOpen, a capacity the kernel refuses is reported to the caller.
    r = msgctl(qid, IPC_SET, &ds);
  }
  return r;
}

int ptMqGetAttr(int qid, PtMqAttr* attr) {
  msqid_ds ds{};
  const int r = msgctl(qid, IPC_STAT, &ds);
  if (r == 0 && attr) *attr = PtMqAttr{0, 0, 0, static_cast<std::int32_t>(ds.msg_qnum)};
  return r;
}

int ptMqOpenRw(const char* name, int nonblock, long msgsize, long maxmsg) {
  const PtMqAttr attr{nonblock ? O_NONBLOCK : 0, static_cast<std::int32_t>(maxmsg),
                      static_cast<std::int32_t>(msgsize), 0};
  return ptMqOpen(name, O_RDWR | O_CREAT | (nonblock ? O_NONBLOCK : 0), 0600, &attr);
}

// Answers from the table alone, so a queue that exists in the kernel but was not opened here gives
// -1.
int ptMqFindId(const char* name) {
  const int row = ptMqRowOf(name);
  if (row < 0 || !g_rows[row].mutex.load()) return -1;
  return g_rows[row].qid.load();
}
