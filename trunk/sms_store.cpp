#include "trunk/sms_store.h"

#include <algorithm>
#include <cstring>

SmsMsgSlot g_smsMsgStore[SMS_MAX_SLOTS] = {};

std::atomic<int> smsCurMsgId[PSTN_MAX_PORTS] = {-1, -1, -1, -1, -1, -1, -1, -1};
static_assert(PSTN_MAX_PORTS == 8, "the initialiser above lists 8 ports");

SmsMsgSlot* smsSlot(int id) { return id >= 0 && id < SMS_MAX_SLOTS ? &g_smsMsgStore[id] : nullptr; }

SmsMsgSlot* smsPortSlot(int port) {
  if (port < 0 || port >= PSTN_MAX_PORTS) return nullptr;
  return smsSlot(smsCurMsgId[port].load(std::memory_order_relaxed));
}

int SMS_CurrentSlotInfo(std::uint8_t port, char* stamp, char* centre, std::size_t size) {
  const SmsMsgSlot* s = smsPortSlot(port);
  if (!s) return -1;
  // PLACEHOLDER, completed by the message store: read without the store lock.
  std::memcpy(stamp, s->stamp, SMS_STAMP_SIZE - 1);
  if (size > 0) {
    const std::size_t n = std::min(strnlen(s->centre, SMS_NUM_SIZE - 1), size - 1);
    std::memcpy(centre, s->centre, n);
    centre[n] = 0;
  }
  return 0;
}
