/*
 * Packs each DSP event into a flat byte message, sends it through a System V queue and unpacks it
 * on the receiving side. smsQueueOpen has to succeed first, since posting and receiving both use
 * the queue id it stores. Numbers travel in host byte order at fixed offsets, so smsQueuePost and
 * smsDecodeEvt must change together.
 */
#include "trunk/sms_queue.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "board/board.h"
#include "board/ipc.h"

namespace {

std::atomic<int> g_qid{-1};

struct Wire {
  long mtype;
  std::uint8_t body[SMS_MSG_BODY];
};

// The key file and the folders above it under the board root.
int MakeKeyFile(const std::string& path) {
  // Searching from 1 skips the root slash: /a/msg/sms makes /a, then /a/msg. A folder that already
  // exists is no failure.
  for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    if (mkdir(path.substr(0, at).c_str(), 0755) != 0 && errno != EEXIST) return -1;
  const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  close(fd);
  return 0;
}

}  // namespace

int smsQueueOpen() {
  const std::string path = board::Path("/msg/sms");
  if (MakeKeyFile(path) != 0) return -1;
  // ftok reads the file's inode, so the file has to exist by now.
  const key_t key = ftok(path.c_str(), 1);
  if (key == -1) return -1;
  const int id = board::MsgQueueCreate(key, 0600);
  if (id < 0) return -1;
  msqid_ds ds{};
  if (msgctl(id, IPC_STAT, &ds) == 0) {
    smsLog(SMS_LOG_MOD, 6, ">> Current MSG_Q ID %d, msg_qbytes %d. needed amount %d\n", id,
           static_cast<int>(ds.msg_qbytes), SMS_QUEUE_BYTES);
    if (ds.msg_qbytes < static_cast<msglen_t>(SMS_QUEUE_BYTES)) {
      ds.msg_qbytes = SMS_QUEUE_BYTES;
      if (msgctl(id, IPC_SET, &ds) != 0) smsLog(SMS_LOG_MOD, 6, "Error!! Change message queue size, just go through\n");
    }
  }
  // Stored last, so that a first open lets no post through before the resize was tried; a refused
  // resize still leaves the queue in use.
  g_qid.store(id);
  return id;
}

int smsQueueId() { return g_qid.load(); }

void smsQueueClose() {
  const int id = g_qid.exchange(-1);
  if (id >= 0) board::MsgQueueRemove(id);
}

int smsQueuePost(int type, int port, std::int16_t status, const std::uint8_t* data, std::size_t length) {
  const int id = g_qid.load();
  if (id < 0 || type <= 0) {
    errno = EINVAL;
    return -1;
  }
  // Null data sends the head alone; 300 bytes are cut to 264.
  if (!data || length > SMS_EVT_DATA_MAX) length = data ? SMS_EVT_DATA_MAX : 0;
  Wire w{};
  w.mtype = type;
  const auto p = static_cast<std::int32_t>(port);
  const auto len = static_cast<std::uint16_t>(length);
  std::memcpy(w.body, &p, 4);
  std::memcpy(w.body + 4, &status, 2);
  std::memcpy(w.body + 6, &len, 2);
  if (length) std::memcpy(w.body + SMS_MSG_HEAD, data, length);
  return msgsnd(id, &w, SMS_MSG_HEAD + length, IPC_NOWAIT);
}

void smsDecodeEvt(long type, const std::uint8_t* body, std::size_t n, SmsEvtMsg* out) {
  *out = SmsEvtMsg{};
  out->type = static_cast<std::int32_t>(type);
  std::uint8_t head[SMS_MSG_HEAD] = {};
  std::memcpy(head, body, n < SMS_MSG_HEAD ? n : SMS_MSG_HEAD);
  std::memcpy(&out->port, head, 4);
  std::memcpy(&out->status, head + 4, 2);
  std::uint16_t len = 0;
  std::memcpy(&len, head + 6, 2);
  const std::size_t have = n > SMS_MSG_HEAD ? n - SMS_MSG_HEAD : 0;
  // The stated length is checked against what arrived: with n = 18 and a stated 200, only 18 - 8 =
  // 10 bytes are copied.
  if (len > have) len = static_cast<std::uint16_t>(have);
  if (len > SMS_EVT_DATA_MAX) len = SMS_EVT_DATA_MAX;
  out->length = len;
  std::memcpy(out->data, body + SMS_MSG_HEAD, len);
}

long smsQueueReceive(SmsEvtMsg* out, bool wait) {
  const int id = g_qid.load();
  if (id < 0) {
    errno = EINVAL;
    return -1;
  }
  Wire w{};
  // Without MSG_NOERROR an oversized message would fail with E2BIG and stay in the queue.
  const ssize_t n = msgrcv(id, &w, SMS_MSG_BODY, 0, MSG_NOERROR | (wait ? 0 : IPC_NOWAIT));
  if (n < 0) return -1;
  smsDecodeEvt(w.mtype, w.body, static_cast<std::size_t>(n), out);
  return static_cast<long>(n);
}
