#include "trunk/sms_store.h"

SmsMsgSlot g_smsMsgStore[SMS_MAX_SLOTS] = {};

std::atomic<int> smsCurMsgId[PSTN_MAX_PORTS] = {-1, -1, -1, -1, -1, -1, -1, -1};
static_assert(PSTN_MAX_PORTS == 8, "the initialiser above lists 8 ports");

SmsMsgSlot* smsSlot(int id) { return id >= 0 && id < SMS_MAX_SLOTS ? &g_smsMsgStore[id] : nullptr; }

SmsMsgSlot* smsPortSlot(int port) {
  if (port < 0 || port >= PSTN_MAX_PORTS) return nullptr;
  return smsSlot(smsCurMsgId[port].load(std::memory_order_relaxed));
}
