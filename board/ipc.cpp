/*
 * Wraps msgget and msgctl so that each queue id handed out is also noted in one process-wide list,
 * guarded by a mutex, which the bulk removal later drains.
 */
#include "board/ipc.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace board {
namespace {
std::atomic<int> g_key_offset{0};
std::mutex g_mu;
std::vector<int>& Created() {
  static std::vector<int> ids;
  return ids;
}
}  // namespace

int MsgQueueCreate(key_t key, int perms) {
  // IPC_PRIVATE goes through unshifted, since adding an offset would turn it into an ordinary,
  // shareable key.
  const key_t k = key == IPC_PRIVATE ? key : static_cast<key_t>(key + g_key_offset.load());
  const int id = msgget(k, IPC_CREAT | (perms & 0777));
  if (id >= 0) {
    std::lock_guard lk(g_mu);
    auto& v = Created();
    // msgget gives the same id again for an existing key, so the list is checked first.
    if (std::find(v.begin(), v.end(), id) == v.end()) v.push_back(id);
  }
  return id;
}

int MsgQueueRemove(int id) {
  {
    std::lock_guard lk(g_mu);
    auto& v = Created();
    v.erase(std::remove(v.begin(), v.end(), id), v.end());
  }
  return msgctl(id, IPC_RMID, nullptr);
}

void MsgQueueRemoveAll() {
  std::vector<int> ids;
  {
    std::lock_guard lk(g_mu);
    ids.swap(Created());
  }
  for (int id : ids) msgctl(id, IPC_RMID, nullptr);
}

void SetIpcKeyOffset(int offset) { g_key_offset.store(offset); }
int IpcKeyOffset() { return g_key_offset.load(); }

}  // namespace board
