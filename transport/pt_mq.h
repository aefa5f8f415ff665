// Named queues over System V message queues: six fixed names with fixed
// keys, a priority per message carried as the message type, a mutex per
// queue around each kernel call, and no operation that ever waits.
//
// The texts printed on failure still name the POSIX calls ("mq_open" ...),
// which this layer stands in for.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

// Creation attributes: {flags, maximum messages, message size, current}.
struct PtMqAttr {
  std::int32_t mq_flags;
  std::int32_t mq_maxmsg;
  std::int32_t mq_msgsize;
  std::int32_t mq_curmsgs;
};

inline constexpr int PT_MQ_NAMES = 6;
inline constexpr key_t PT_MQ_KEY_BASE = 100;
// The largest message the kernel buffer of this layer holds.
inline constexpr std::size_t PT_MQ_MSG_MAX = 4056;
// Byte capacity written when no usable attributes are given.
inline constexpr int PT_MQ_DEFAULT_BYTES = 16384;
inline constexpr long PT_MQ_MAX_BYTES = 1048576;
inline constexpr unsigned PT_MQ_PRIO_MAX = 31;

// The queue id, or -1. The flags and the access mode are not looked at:
// the queue is created when its key has none, and opened otherwise. Every
// open rewrites the queue's byte capacity.
int ptMqOpen(const char* name, int oflag, int mode, const PtMqAttr* attr);
// 0, or -1 (a full queue included); never waits.
int ptMqSend(int qid, const void* msg, std::size_t len, unsigned prio);
// The bytes written to buf (never more than size), or -1; never waits, and
// an empty queue is a plain -1. A message longer than size is cut to size.
int ptMqReceive(int qid, void* buf, std::size_t size, unsigned* prio);
// Queues stay in the kernel until the board restarts: these do nothing.
int ptMqClose(int qid);
int ptMqUnlink(const char* name);
int ptMqNotify(int qid);

// The result of the last msgctl. old->mq_curmsgs = messages queued; with a
// non-zero maximum and size in attr their product becomes the capacity.
int ptMqSetAttr(int qid, const PtMqAttr* attr, PtMqAttr* old);
int ptMqGetAttr(int qid, PtMqAttr* attr);
int ptMqOpenRw(const char* name, int nonblock, long msgsize, long maxmsg);
// The queue id last bound to the name's row, or -1.
int ptMqFindId(const char* name);

// Lock table: one row per name position.
int ptMqKeyOf(const char* name);
int ptMqRowOf(const char* name);
int ptMqLockBind(int row, int qid);
std::recursive_mutex* ptMqLockOf(int qid);
void ptMqLockInit();
int ptMqLockFree(int row);
int ptMqLockRow(int qid);
