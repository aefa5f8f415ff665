/*
 * Keeps a fixed table of message slots, handed out in turn from a cursor, and event counts per
 * port, with one mutex over both. A port refers to its slot by the index in smsCurMsgId. Neither
 * smsAllocMsg nor smsFreeMsg touches that index, so the caller sets it after taking a slot and
 * resets it when giving the slot up.
 */
#include "trunk/sms_store.h"

#include <algorithm>
#include <cstring>

#include "trunk/sms_service.h"

SmsMsgSlot g_smsMsgStore[SMS_MAX_SLOTS] = {};

// -1 means no message. A port missing from this list would start at 0 and so point to slot 0,
// which the assertion below prevents.
std::atomic<int> smsCurMsgId[PSTN_MAX_PORTS] = {-1, -1, -1, -1, -1, -1, -1, -1};
static_assert(PSTN_MAX_PORTS == 8, "the initialiser above lists 8 ports");

namespace {

// Calls on the main loop, the console, _smsEvtThread and the timer thread
// take slots at the same time: one lock over slots, cursor and counters.
std::mutex g_storeMu;
int g_cursor = 0;
SmsPortStats g_stats[PSTN_MAX_PORTS] = {};

}  // namespace

// The lock lasts as long as the returned object. The mutex is not recursive, so a holder must not
// call smsAllocMsg, smsFreeMsg, smsCount or the other functions here that lock it themselves.
std::unique_lock<std::mutex> smsLockStore() { return std::unique_lock<std::mutex>(g_storeMu); }

int smsStoreCursor() {
  std::lock_guard lk(g_storeMu);
  return g_cursor;
}

SmsMsgSlot* smsSlot(int id) { return id >= 0 && id < SMS_MAX_SLOTS ? &g_smsMsgStore[id] : nullptr; }

// Takes no lock, so that it can be called with the store locked; hold the lock for as long as the
// returned slot is used.
SmsMsgSlot* smsPortSlot(int port) {
  if (port < 0 || port >= PSTN_MAX_PORTS) return nullptr;
  return smsSlot(smsCurMsgId[port].load(std::memory_order_relaxed));
}

int SMS_CurrentSlotInfo(std::uint8_t port, char* stamp, char* centre, std::size_t size) {
  std::lock_guard lk(g_storeMu);
  const SmsMsgSlot* s = smsPortSlot(port);
  if (!s) return -1;
  // Copies a fixed SMS_STAMP_SIZE - 1 bytes and adds no terminator; size bounds only centre.
  std::memcpy(stamp, s->stamp, SMS_STAMP_SIZE - 1);
  if (size > 0) {
    // One byte is kept for the terminator: size 5 passes on at most 4 characters.
    const std::size_t n = std::min(strnlen(s->centre, SMS_NUM_SIZE - 1), size - 1);
    std::memcpy(centre, s->centre, n);
    centre[n] = 0;
  }
  return 0;
}

// From the cursor up to 31, then from 0 up to the slot before the cursor:
// a slot just freed is taken again last.
int smsAllocMsg() {
  std::lock_guard lk(g_storeMu);
  for (int i = 0; i < SMS_MAX_SLOTS; ++i) {
    const int id = (g_cursor + i) % SMS_MAX_SLOTS;
    SmsMsgSlot& s = g_smsMsgStore[id];
    if (s.occupied) continue;
    // The whole slot starts empty, so that no number, time stamp or part
    // of an earlier message reaches the report of this one.
    s = SmsMsgSlot{};
    s.occupied = 1;
    g_cursor = (id + 1) % SMS_MAX_SLOTS;
    return id;
  }
  return -1;
}

int smsFreeMsg(int slot) {
  if (slot < 0 || slot >= SMS_MAX_SLOTS) return 1;
  std::lock_guard lk(g_storeMu);
  SmsMsgSlot& s = g_smsMsgStore[slot];
  // partCount includes the first message, so 3 parts mean 2 further slots in parts. A count of 0
  // gives -1 and the loop does not run.
  const int parts = std::min<int>(s.partCount, SMS_MAX_PARTS) - 1;
  for (int i = 0; i < parts; ++i) {
    const int id = s.parts[i];
    if (id >= SMS_MAX_SLOTS) continue;
    g_smsMsgStore[id].occupied = 0;
    g_smsMsgStore[id].moreAddrCount = 0;
    smsLog(SMS_LOG_MOD, 1, "{SMS_FREE} %d. msgId %d, moreid %d\n", i, slot, id);
  }
  // Only the marks are cleared; the old content stays until smsAllocMsg takes the slot again.
  s.occupied = 0;
  s.moreAddrCount = 0;
  return 0;
}

int SMS_showBufStatus() {
  std::lock_guard lk(g_storeMu);
  smsLog(SMS_LOG_MOD, 6, "[SMS] Buffer status, Current Pointer %d\n", g_cursor);
  // Asked once up front, so that the walk over the slots is skipped when level 1 is off.
  if (smsLogOn(1)) {
    for (int i = 0; i < SMS_MAX_SLOTS; ++i) {
      const SmsMsgSlot& s = g_smsMsgStore[i];
      smsLog(SMS_LOG_MOD, 1, "[%02d] occupy %d, cause %d, no_of_msg %d, len %d, rlen %d\n", i, s.occupied, s.cause,
             s.partCount, s.textLen, s.rlen);
    }
  }
  return 0;
}

void smsCount(int port, SmsStat which) {
  if (port < 0 || port >= PSTN_MAX_PORTS) return;
  std::lock_guard lk(g_storeMu);
  SmsPortStats& c = g_stats[port];
  switch (which) {
    case SmsStat::In: ++c.inEvtCnt; break;
    case SmsStat::Out: ++c.outEvtCnt; break;
    case SmsStat::RcvOk: ++c.rcvOkCnt; break;
    case SmsStat::RcvNOk: ++c.rcvNOkCnt; break;
    case SmsStat::SndOk: ++c.sndOkCnt; break;
    case SmsStat::SndNOk: ++c.sndNOkCnt; break;
    case SmsStat::RcvInvalid: ++c.rcvInvalidCnt; break;
  }
}

SmsPortStats smsPortStats(int port) {
  if (port < 0 || port >= PSTN_MAX_PORTS) return {};
  std::lock_guard lk(g_storeMu);
  return g_stats[port];
}

int smsShowStatistics(int port) {
  // A port out of range shows the nearest one: 12 prints port 7, -3 prints port 0.
  port = std::clamp(port, 0, PSTN_MAX_PORTS - 1);
  // Works on a copy, so the store is not locked while the lines are printed.
  const SmsPortStats c = smsPortStats(port);
  smsLog(SMS_LOG_MOD, 6, "[STATISTICS port %d]\n", port);
  smsLog(SMS_LOG_MOD, 6, " inEvtCnt   %u\n", c.inEvtCnt);
  smsLog(SMS_LOG_MOD, 6, " outEvtCnt  %u\n", c.outEvtCnt);
  smsLog(SMS_LOG_MOD, 6, " rcvOkCnt   %u\n", c.rcvOkCnt);
  smsLog(SMS_LOG_MOD, 6, " rcvNOkCnt  %u\n", c.rcvNOkCnt);
  smsLog(SMS_LOG_MOD, 6, " sndOkCnt   %u\n", c.sndOkCnt);
  smsLog(SMS_LOG_MOD, 6, " sndNOkCnt  %u\n", c.sndNOkCnt);
  smsLog(SMS_LOG_MOD, 6, " rcvInvalidCnt %u\n", c.rcvInvalidCnt);
  smsLog(SMS_LOG_MOD, 6, "*smsDupCnt  %u\n", static_cast<unsigned>(smsDupCnt[port].load()));
  smsLog(SMS_LOG_MOD, 6, "---------------------------------------------\n");
  return 0;
}

int smsInitStore() {
  for (int p = 0; p < PSTN_MAX_PORTS; ++p) {
    smsClearPortState(p);
    smsSelectProtocol(p, 1);
  }
  std::lock_guard lk(g_storeMu);
  for (SmsMsgSlot& s : g_smsMsgStore) s = SmsMsgSlot{};
  // Reset under the same lock as the slots, so that a holder of the lock finds no port still
  // pointing to an emptied slot.
  for (auto& id : smsCurMsgId) id = -1;
  g_cursor = 0;
  for (SmsPortStats& c : g_stats) c = {};
  return 0;
}
