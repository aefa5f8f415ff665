/*
 * Carries SMS events from the voice library's callbacks to the port protocols through a System V
 * message queue. The callbacks near the end of the code build a message and post it without
 * touching protocol state; EvtThread opens the queue, reads one message after another and passes
 * it to smsDispatch, which runs the port's protocol step under that port's lock. g_ready tells a
 * starter that the queue is open, while g_stop together with the removal of the queue ends the
 * thread. A new start takes effect only once smsEvtShutdown has joined the previous thread.
 */
#include "trunk/sms_events.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/gw_trace.h"
#include "platform/thread_registry.h"
#include "trunk/sms_queue.h"

namespace {

// Indexed by the event number itself, so the order is fixed: entry 2, 8 and 11 are the types
// smsDispatch acts on. smsEvtName answers "UNKNOWN" outside 0..15.
constexpr const char* kEvtNames[16] = {
    "eVAPI_SPI_EVENT",
    "eVAPI_TONE_DETECT_EVENT",
    "eVAPI_TONE_GEN_CMPLT_EVENT",
    "eVAPI_PT_CHANGE_EVENT",
    "eVAPI_SSRC_CHANGE_EVENT",
    "eVAPI_SSRC_VIOLATION_EVENT",
    "eVAPI_NTE_TRANSMIT_COMPLETE_EVENT",
    "eVAPI_NTE_RECVD_EVENT",
    "eVAPI_CALLER_ID_CMPLT_EVENT",
    "eVAPI_G711_CONCURRENT_DECODER_EVENT",
    "eVAPI_PASSTHRU_CONCURRENT_DECODER_EVENT",
    "eVAPI_CALLER_ID_DETECTED_EVENT",
    "eVAPI_REMOTE_DETECT_EVENT",
    "eVAPI_FAX_SWITCH_CMPLT_EVENT",
    "eVAPI_ALERT_IND",
    "eVAPI_UNDEFINED_EVENT",
};

std::mutex g_readyLock;
std::condition_variable g_readyCv;
bool g_ready = false;
std::atomic<bool> g_stop{false};
pthread_t g_thread{};
// True while g_thread can be joined. It has no lock, so starting and shutting down belong on one
// thread.
bool g_running = false;

void Banner() {
  GW_TRACE(GW_LOG_INFO, "========================================================\n");
  GW_TRACE(GW_LOG_INFO, "                  SMS Event Thread\n");
  GW_TRACE(GW_LOG_INFO, "========================================================\n");
}

void* EvtThread(void*) {
  thread_registry_add("_smsEvtThread");
  Banner();
  // Opened before g_ready is set, so a waiter that sees true can use the queue. A failure here
  // ends the whole process, not just this thread.
  if (smsQueueOpen() < 0) {
    GW_TRACE(GW_LOG_INFO, "\n$$$ SMS Event Thread Error !! msgget() %d\n", errno);
    thread_registry_remove(0);
    std::exit(1);
  }
  {
    // Set under the lock: otherwise the notify could fall between a waiter's test of g_ready and
    // its sleep, and be missed.
    std::lock_guard lk(g_readyLock);
    g_ready = true;
  }
  g_readyCv.notify_all();
  SmsEvtMsg m{};
  while (!g_stop.load()) {
    const long n = smsQueueReceive(&m, true);
    if (n < 0) {
      // Saved first, since the calls that follow may change errno.
      const int e = errno;
      // Tested before logging, because the queue removal of a normal shutdown also arrives here as
      // a failed receive.
      if (g_stop.load()) break;
      // Also after other errors: a removed queue would otherwise spin.
      if (e != ENOMSG) smsLog(SMS_LOG_MOD, 6, "_smsEvtThread >>> msgrcv error. errno %d\n", e);
      usleep(5000);
      continue;
    }
    smsDispatch(m, n);
  }
  return nullptr;
}

bool PortOk(int port) { return port >= 0 && port < PSTN_MAX_PORTS; }

// Producers: a failed post is logged with errno and the event is lost (the
// port's protocol timer decides what follows).
int Post(const char* who, int type, int port, std::int16_t status, const std::uint8_t* data, std::size_t length) {
  if (smsQueuePost(type, port, status, data, length) != 0) {
    smsLog(SMS_LOG_MOD, 1, "$$$ %s msgsnd error. errno %d\n", who, errno);
    return -1;
  }
  return 0;
}

}  // namespace

const char* smsEvtName(int type) { return type >= 0 && type < 16 ? kEvtNames[type] : "UNKNOWN"; }

void smsDispatch(const SmsEvtMsg& msg, long received) {
  smsLog(SMS_LOG_MOD, 1, "==========================\n");
  smsLog(SMS_LOG_MOD, 1, "[_smsEvtThread] msgrcv : port=%d, type=%d,%s\n", msg.port, msg.type, smsEvtName(msg.type));
  const bool known = msg.type == SMS_EVT_TONE_GEN_CMPLT || msg.type == SMS_EVT_CID_CMPLT ||
                     msg.type == SMS_EVT_CID_DETECTED;
  if (!known) {
    smsLog(SMS_LOG_MOD, 6, "[SMS] Unknown Msg type 0x%04x, len %d\n", static_cast<unsigned>(msg.type),
           static_cast<int>(received));
    return;
  }
  // The port indexes every per-port table of the protocols.
  if (!PortOk(msg.port)) {
    smsLog(SMS_LOG_MOD, 6, "[SMS] Msg of port %d dropped, len %d\n", msg.port, static_cast<int>(received));
    return;
  }
  // Held until the function returns, so a timer callback of the same port cannot run in the middle
  // of this step. Dropped messages have returned by now and take no lock.
  auto step = smsLockPortStep(msg.port);
  switch (msg.type) {
    case SMS_EVT_TONE_GEN_CMPLT: smsGenDtmfTone(msg.port, smsPortProtocol(msg.port)); break;
    case SMS_EVT_CID_CMPLT: smsPortOps(msg.port).txComplete(msg.port, &msg); break;
    // Only SMS_EVT_CID_DETECTED gets here, as the test of the type above let just three types
    // through.
    default: smsPortOps(msg.port).receive(msg.port, &msg); break;
  }
}

int smsEvtThreadStart() {
  if (g_running) return 0;
  // Both flags are reset before the thread exists. A g_stop left over from a shutdown would end
  // the new thread at once, and a reset of g_ready after the creation could wipe out the thread's
  // own signal.
  g_stop.store(false);
  {
    std::lock_guard lk(g_readyLock);
    g_ready = false;
  }
  const int rc = pthread_create(&g_thread, nullptr, EvtThread, nullptr);
  if (rc == 0) g_running = true;
  return rc;
}

bool smsEvtWaitReady(int ms) {
  std::unique_lock lk(g_readyLock);
  return g_readyCv.wait_for(lk, std::chrono::milliseconds(ms), [] { return g_ready; });
}

void smsEvtShutdown() {
  if (!g_running) return;
  // Set before the queue goes away, so that the woken thread finds it true and leaves without
  // logging an error or trying again.
  g_stop.store(true);
  // The removal wakes the blocked receive (EIDRM).
  smsQueueClose();
  pthread_join(g_thread, nullptr);
  g_running = false;
}

int SMS_startService() {
  smsTimerInit();
  const int rc = smsEvtThreadStart();
  if (rc != 0) {
    GW_TRACE(GW_LOG_INFO, "CAUTION!! SM Service thread create fail.\r\n");
    return rc;
  }
  // The start-up goes on once the queue exists (at most the 2 s the board
  // allows for it).
  smsEvtWaitReady(2000);
  return rc;
}

// ---- producers, on the DSP receive thread

int smsDataEvtCB(int port, const VapiEvtUndefined* record) {
  if (!record) return 1;
  // Words from the reserved word on; parameter word k is ausWords[k + 1].
  const std::size_t words = std::min<std::size_t>(record->usCount, VAPI_EVENT_MAX_WORDS);
  const std::size_t params = words > 0 ? words - 1 : 0;
  std::int16_t status = SMS_EVT_STATUS_ERROR;
  std::uint8_t data[SMS_EVT_DATA_MAX];
  std::size_t length = 0;
  // Parameter word 1 is the status, so two words are the minimum. A shorter record is still
  // posted, with the error status and no data, and the protocol gets to know of it.
  if (params < 2) {
    smsLog(SMS_LOG_MOD, 1, "[SMS] Receive data error. length insufficient %d\n", static_cast<int>(params));
  } else {
    status = static_cast<std::int16_t>(record->ausWords[2]);
    // Byte order of the words in memory (little-endian), within the data field.
    for (std::size_t k = 2; k < params && length + 2 <= SMS_EVT_DATA_MAX; ++k) {
      // A count of 5 gives 4 parameters, of which words 2 and 3 are data: 0x3412, 0x7856 become
      // the bytes 12 34 56 78.
      const std::uint16_t w = record->ausWords[k + 1];
      data[length++] = static_cast<std::uint8_t>(w & 0xFF);
      data[length++] = static_cast<std::uint8_t>(w >> 8);
    }
  }
  Post("smsDataEvtCB", SMS_EVT_CID_DETECTED, port, status, data, length);
  smsLog(SMS_LOG_MOD, 1, "[smsDataEvtCB] [0x8805] <msgsnd> port %d, len %d, paraLen %d\n", port,
         static_cast<int>(length), static_cast<int>(params));
  if (smsLogOn(1)) {
    char line[64];
    int at = 0;
    for (std::size_t k = 0; k < params; ++k) {
      at += std::snprintf(line + at, sizeof line - static_cast<std::size_t>(at), "%04x ", record->ausWords[k + 1]);
      // Eight words take 40 characters, so a flush after each eighth keeps the text within the 64
      // bytes of line.
      if (k % 8 == 7) {
        UT_Trace(SMS_LOG_MOD, 1, "%s\n", line);
        at = 0;
      }
    }
    UT_Trace(SMS_LOG_MOD, 1, "%s\r\n", at ? line : "");
  }
  return 1;
}

int smsDataEvtCB_fromCID(int port, int length, const std::uint8_t* bytes) {
  smsLog(SMS_LOG_MOD, 1, "smsDataEvtCB_fromCID >>> \n");
  // A null pointer or a length of zero or less posts an event without data.
  const std::size_t n = bytes && length > 0 ? static_cast<std::size_t>(length) : 0;
  Post("smsDataEvtCB_fromCID", SMS_EVT_CID_DETECTED, port, 0, bytes, n);
  return 0;
}

int smsCmpltCB(int port) {
  Post("smsCmpltCB", SMS_EVT_CID_CMPLT, port, 0, nullptr, 0);
  return 0;
}

int smsToneGenCompltCB(int port) {
  Post("smsToneGenCompltCB", SMS_EVT_TONE_GEN_CMPLT, port, 0, nullptr, 0);
  return 0;
}

int smsCASToneDetectCB(int port) {
  smsLog(SMS_LOG_MOD, 1, "smsCASToneDetectCB >>> \n");
  // Travels as a detection event with its own status, so it reaches the port's receive callback
  // like caller-ID data does.
  Post("smsCASToneDetectCB", SMS_EVT_CID_DETECTED, port, SMS_EVT_STATUS_CAS, nullptr, 0);
  return 0;
}

int SMS_clearPortSession(int port) {
  // The port is checked first because it indexes smsStatus. The result is 1 only when a session
  // was there to clear.
  if (!PortOk(port) || smsStatus[port].load() == 0) return 0;
  smsClearPortState(port);
  return 1;
}
