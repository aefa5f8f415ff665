/*
 * Keeps a table with one slot per queue object and open mode, and turns handles into the ids of
 * the named queues below. ptMsgQInit must come first; ptMsgQOpen then fills a slot, and sends and
 * receives look its queue id up through the handle. A send also needs the object's reader flag,
 * which an open in a read mode sets. The post functions check their pointers, build header and
 * payload in a local buffer through Post, and end in ptMsgQSend with the fixed priority.
 */
#include "transport/pt_msgq.h"

#include <fcntl.h>
#include <sys/msg.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "transport/pt_mq.h"
#include "transport/pt_msg.h"

PtMsgQHandle g_atAppMainMsgQIDs[PT_MSGQ_OBJ_COUNT] = {-1, -1, -1, -1, -1, -1, -1};

namespace {

struct Object {
  const char* name;
  int messages;  // at creation
};

// Indexed by object number, so the order must follow the PT_MSGQ_OBJ constants. The count is
// multiplied by the 1024-byte message limit for the capacity: 80 messages ask for 81920 bytes.
constexpr std::array<Object, PT_MSGQ_OBJ_COUNT> kObjects = {{
    {"/msg/appmain", 80},
    {"/msg/appsub1", 40},
    {"/msg/appsub2", 40},
    {"/msg/appsub3", 40},
    {"/msg/prottx", 60},
    {"/msg/protrx", 20},
    {"/msg/prottmr", 20},
}};
constexpr int kModes = 4;

// One open of an object in one mode. A qid of -1 means not open; the handle is filled in by
// ptMsgQInit whether or not the slot is ever opened.
struct Slot {
  std::atomic<PtMsgQHandle> handle{-1};
  std::atomic<int> qid{-1};
};

// Opens and closes are serialised by the table lock; sends and receives
// read a slot's queue id without it.
std::mutex g_table_lock;
std::array<std::array<Slot, kModes>, PT_MSGQ_OBJ_COUNT> g_slots;
// True while either read mode of the object is open. Senders test it without the table lock, hence
// the atomic.
std::array<std::atomic<bool>, PT_MSGQ_OBJ_COUNT> g_reader_open{};
std::atomic<bool> g_initialised{false};

// Replaces whatever errno a failed call below has left, so callers of this layer see EINVAL.
int Refuse() {
  errno = EINVAL;
  return -1;
}

// The shift binds tighter than the or: object 4 in mode 2 gives 0x40002.
PtMsgQHandle HandleOf(int object, int mode) { return static_cast<PtMsgQHandle>(object << 16 | mode); }
int ObjectOf(PtMsgQHandle h) { return h >> 16; }
int ModeOf(PtMsgQHandle h) { return h & 0xFFFF; }

// A failed open's -1 shifts down to object -1 and is caught here; the mask keeps the mode from
// being negative.
bool ValidHandle(PtMsgQHandle h) {
  return ObjectOf(h) >= 0 && ObjectOf(h) < PT_MSGQ_OBJ_COUNT && ModeOf(h) < kModes;
}

bool IsRead(int mode) { return mode == PT_MSGQ_MODE_READ || mode == PT_MSGQ_MODE_READ_NB; }

// read_write widens the read modes only. The caller has checked the mode, so default stands for
// PT_MSGQ_MODE_WRITE_NB.
int OpenFlags(int mode, bool read_write) {
  switch (mode) {
    case PT_MSGQ_MODE_READ: return read_write ? O_RDWR : O_RDONLY;
    case PT_MSGQ_MODE_READ_NB: return (read_write ? O_RDWR : O_RDONLY) | O_NONBLOCK;
    case PT_MSGQ_MODE_WRITE: return O_WRONLY;
    default: return O_WRONLY | O_NONBLOCK;
  }
}

bool AnyModeOpen(int object) {
  for (const Slot& s : g_slots[object])
    if (s.qid.load() >= 0) return true;
  return false;
}

}  // namespace

int ptMsgQInit() {
  std::lock_guard lk(g_table_lock);
  // A repeated call leaves open slots as they are.
  if (g_initialised.load()) return 0;
  for (int o = 0; o < PT_MSGQ_OBJ_COUNT; ++o) {
    for (int m = 0; m < kModes; ++m) {
      g_slots[o][m].handle.store(HandleOf(o, m));
      g_slots[o][m].qid.store(-1);
    }
    g_reader_open[o].store(false);
  }
  // Set last, so that a caller who sees the flag without the lock finds the handles filled in.
  g_initialised.store(true);
  return 0;
}

void ptMsgQShutdown() {
  // The exchange lets one of several callers do the work and makes new calls refuse before the
  // slots are cleared. The reader flags stay as they are until the next ptMsgQInit.
  if (!g_initialised.exchange(false)) return;
  std::lock_guard lk(g_table_lock);
  for (auto& modes : g_slots)
    for (Slot& s : modes) {
      if (s.qid.load() >= 0) ptMqClose(s.qid.load());
      s.qid.store(-1);
    }
}

PtMsgQHandle ptMsgQOpen(int object, int mode, std::uint8_t read_write) {
  if (object < 0 || object >= PT_MSGQ_OBJ_COUNT || mode < 0 || mode >= kModes || !g_initialised.load())
    return Refuse();
  std::lock_guard lk(g_table_lock);
  Slot& slot = g_slots[object][mode];
  if (slot.qid.load() >= 0) return IsRead(mode) ? Refuse() : slot.handle.load();
  // Field two is the message count, field three the largest message. The attributes go along only
  // while no mode of the object is open; later opens pass null.
  const PtMqAttr attr{0, kObjects[object].messages, PT_MSGQ_MAX_MSG, 0};
  const int qid = ptMqOpen(kObjects[object].name, OpenFlags(mode, read_write != 0) | O_CREAT, 0600,
                           AnyModeOpen(object) ? nullptr : &attr);
  if (qid < 0) return Refuse();
  slot.qid.store(qid);
  if (IsRead(mode)) g_reader_open[object].store(true);
  return slot.handle.load();
}

int ptMsgQClose(PtMsgQHandle handle) {
  if (!ValidHandle(handle) || !g_initialised.load()) return Refuse();
  std::lock_guard lk(g_table_lock);
  Slot& slot = g_slots[ObjectOf(handle)][ModeOf(handle)];
  const int qid = slot.qid.load();
  // The slot is cleared only after the queue below has really closed, so a failed close leaves the
  // handle usable.
  if (qid < 0 || ptMqClose(qid) != 0) return Refuse();
  // Not reached while the named queues never close; kept so that the
  // bookkeeping stays right should they.
  slot.qid.store(-1);
  // The other read mode may still be open, so the flag is worked out again from both slots.
  const int object = ObjectOf(handle);
  if (IsRead(ModeOf(handle)))
    g_reader_open[object].store(g_slots[object][PT_MSGQ_MODE_READ].qid.load() >= 0 ||
                                g_slots[object][PT_MSGQ_MODE_READ_NB].qid.load() >= 0);
  if (!AnyModeOpen(object)) ptMqUnlink(kObjects[object].name);
  return 0;
}

// The handle's mode is not checked, only that some reader of the object is open. msg must hold 4
// bytes plus the payload length its own header states, since that many are sent.
int ptMsgQSendPrio(PtMsgQHandle handle, const void* msg, unsigned prio) {
  if (!ValidHandle(handle) || !msg || prio > 32 || !g_initialised.load() ||
      !g_reader_open[ObjectOf(handle)].load())
    return Refuse();
  std::uint16_t len = 0;
  ptMsgGetLength(msg, &len);
  if (len > PT_MSG_MAX_PAYLOAD) return Refuse();
  return ptMqSend(g_slots[ObjectOf(handle)][ModeOf(handle)].qid.load(), msg,
                  static_cast<std::size_t>(PT_MSG_HDR_SIZE + len), prio);
}

int ptMsgQSend(PtMsgQHandle handle, const void* msg) { return ptMsgQSendPrio(handle, msg, PT_MSGQ_PRIO); }

int ptMsgQReceivePrio(PtMsgQHandle handle, void* buffer, int size, unsigned* prio) {
  // Cut to 16 bits before the check: 65540 becomes 4 and passes, 3 is refused.
  const std::uint16_t room = static_cast<std::uint16_t>(size);
  if (!ValidHandle(handle) || !buffer || room < PT_MSG_HDR_SIZE || !g_initialised.load()) return Refuse();
  const int n = ptMqReceive(g_slots[ObjectOf(handle)][ModeOf(handle)].qid.load(), buffer, room, prio);
  // Unlike a refusal, this keeps the errno of the call below; an empty queue ends here too.
  if (n < 0) return -1;
  std::uint16_t len = 0;
  // The comma reads the length only once a whole header is known to be there. 20 bytes whose
  // header says 500 fail, as 504 is not 20; the message has already left the queue by then.
  if (n < PT_MSG_HDR_SIZE || (ptMsgGetLength(buffer, &len), PT_MSG_HDR_SIZE + len != n)) {
    errno = EBADMSG;
    return -1;
  }
  return n;
}

int ptMsgQReceive(PtMsgQHandle handle, void* buffer, int size) {
  return ptMsgQReceivePrio(handle, buffer, size, nullptr);
}

int ptMsgQIsReaderOpen(int object) {
  return object >= 0 && object < PT_MSGQ_OBJ_COUNT && g_reader_open[object].load() ? 1 : 0;
}

namespace {

// Sets the header for a payload of n bytes built by build(msg), then sends.
template <typename Build>
int Post(PtMsgQHandle handle, std::uint8_t src_obj, std::uint8_t kind, long n, Build build) {
  std::uint8_t msg[PT_MSG_MAX_SIZE];
  // n is a long so that the sum of two 16-bit lengths cannot wrap: 12 + 0xFFF0 + 0x20 is 65564 and
  // is refused before build copies anything. build's result is tested only for failure, because
  // ptMsgBuildWords counts the header in and the others do not.
  if (n < 0 || n > PT_MSG_MAX_PAYLOAD || ptMsgSetHeader(msg, src_obj, kind, static_cast<unsigned>(n)) != 0 ||
      build(msg) < 0)
    return Refuse();
  return ptMsgQSend(handle, msg);
}

}  // namespace

int ptMsgPostAddrData(PtMsgQHandle handle, std::uint8_t src_obj, std::uint8_t kind, std::uint32_t code,
                      const void* addr, std::uint16_t addr_len, const void* data, std::uint16_t data_len) {
  // A null pointer is fine with length 0, as for a message without an address.
  if ((addr_len && !addr) || (data_len && !data)) return Refuse();
  return Post(handle, src_obj, kind, PT_MSG_ADDR_DATA_FIXED + static_cast<long>(addr_len) + data_len,
              [&](void* m) { return ptMsgBuildAddrData(m, code, addr, addr_len, data, data_len); });
}

int ptMsgPostWords(PtMsgQHandle handle, std::uint8_t src_obj, std::uint8_t kind, std::uint32_t w0,
                   std::uint32_t w1, std::uint32_t w2) {
  return Post(handle, src_obj, kind, PT_MSG_WORDS_PAYLOAD, [&](void* m) { return ptMsgBuildWords(m, w0, w1, w2); });
}

int ptMsgPostRaw(PtMsgQHandle handle, std::uint8_t src_obj, std::uint8_t kind, const void* data,
                 std::uint16_t len) {
  if (len && !data) return Refuse();
  return Post(handle, src_obj, kind, len, [&](void* m) { return ptMsgBuildRaw(m, data, len); });
}

int ptMsgPostValueData(PtMsgQHandle handle, std::uint8_t src_obj, std::uint8_t kind, std::uint32_t value,
                       const void* data, std::uint16_t len) {
  if (len && !data) return Refuse();
  return Post(handle, src_obj, kind, 4L + len, [&](void* m) { return ptMsgBuildValueData(m, value, data, len); });
}

int ptMsgPostCodeValueData(PtMsgQHandle handle, std::uint8_t src_obj, std::uint8_t kind, std::uint32_t code,
                           std::uint32_t value, const void* data, std::uint16_t len) {
  if (len && !data) return Refuse();
  return Post(handle, src_obj, kind, 12L + len,
              [&](void* m) { return ptMsgBuildCodeValueData(m, code, value, data, len); });
}

int ptMsgPostMulticast(PtMsgQHandle handle, std::uint8_t src_obj, const void* data, std::uint16_t len) {
  // Six bytes of IPv4 element and four of port element. With them and the 12 fixed bytes, at most
  // 998 bytes of data fit.
  std::uint8_t group[10];
  ptMcastAddrTlv(group);
  return ptMsgPostAddrData(handle, src_obj, 5, 3, group, sizeof group, data, len);
}

long ptMsgQRoomBytes(int object) {
  if (object < 0 || object >= PT_MSGQ_OBJ_COUNT) return -1;
  // The modes of an object share one queue, so the first open slot answers for all.
  for (const Slot& s : g_slots[object]) {
    const int qid = s.qid.load();
    if (qid < 0) continue;
    msqid_ds ds{};
    if (msgctl(qid, IPC_STAT, &ds) != 0) return -1;
    // Both counts are unsigned, so a queue holding more than its present limit must give 0 rather
    // than a wrapped difference.
    return ds.msg_qbytes > ds.msg_cbytes ? static_cast<long>(ds.msg_qbytes - ds.msg_cbytes) : 0;
  }
  return -1;
}
