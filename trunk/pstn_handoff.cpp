#include "trunk/pstn_handoff.h"

#include <mutex>

#include "gateway/gw_services.h"
#include "platform/gw_trace.h"
#include "trunk/pstn_line.h"

namespace {

struct PortQueue {
  PstnLineAction items[PSTN_LINE_ACTIONS_MAX];
  int count;
};

// Posted from any thread, taken by the main tick.
std::mutex g_lock;
PortQueue g_queues[PSTN_PORTS];

bool PortOk(int port) { return port >= 0 && port < PSTN_PORTS; }

// An incoming SMS call off hook: the loop closed with the speech path
// normal, the codec off hook, the line talking.
void SmsSeize(std::uint8_t port) {
  const int g = PSTN_Group(port);
  g_aucLoopRelay[g] &= static_cast<std::uint8_t>(~PSTN_EvenBit(port));
  g_aucMuteRelay[g] |= PSTN_OddBit(port);
  SetSicofiLineMode(port, 3);
  PstnHandset& h = pxHandset[port];
  h.dwStateTimer = 0;
  g_aucLastLineCmd[port] = CMD_PSTN_ANSWER;
  h.oLineState = TALK_OUTGOING_STATE;
}

// A console SMS send seizes the line itself, as line commands 0xA0 and 0xA5
// would.
void SmsDialSeize(std::uint8_t port) {
  PSTN_SeizeCommand(port);
  g_ucLoopMonArm |= PSTN_PortBit(port);
  g_aucLastLineCmd[port] = CMD_PSTN_SEIZE;
  g_abPrArmed[port] = 0;
}

void Run(std::uint8_t port, PstnLineAction a) {
  switch (a) {
    case PstnLineAction::Seize: PSTN_SeizeCommand(port); break;
    case PstnLineAction::Answer: PSTN_AnswerCommand(port); break;
    case PstnLineAction::Release: PSTN_ReleaseCommand(port); break;
    case PstnLineAction::SmsSeize: SmsSeize(port); break;
    case PstnLineAction::SmsDialSeize: SmsDialSeize(port); break;
    case PstnLineAction::SmsRelease:
      PSTN_ReleaseCommand(port);
      if (g_aiConnId[port] >= 0) PSTN_LineOps().destroy_channel(port);
      break;
  }
}

}  // namespace

bool PSTN_PostLineAction(int port, PstnLineAction action) {
  if (!PortOk(port)) return false;
  {
    std::lock_guard lk(g_lock);
    PortQueue& q = g_queues[port];
    if (q.count < PSTN_LINE_ACTIONS_MAX) {
      q.items[q.count++] = action;
      return true;
    }
  }
  GW_TRACE(GW_LOG_INFO, "[PSTN] port %d line action %d dropped, queue full\r\n", port, static_cast<int>(action));
  return false;
}

void PSTN_RunLineActions() {
  for (int p = 0; p < PSTN_PORTS; ++p) {
    PortQueue taken;
    {
      std::lock_guard lk(g_lock);
      taken = g_queues[p];
      g_queues[p].count = 0;
    }
    // Outside the lock: a release may wait on the DSP while others post.
    for (int i = 0; i < taken.count; ++i) Run(static_cast<std::uint8_t>(p), taken.items[i]);
  }
}

int PSTN_PendingLineActions(int port) {
  if (!PortOk(port)) return 0;
  std::lock_guard lk(g_lock);
  return g_queues[port].count;
}

void PSTN_ClearLineActions() {
  std::lock_guard lk(g_lock);
  for (PortQueue& q : g_queues) q.count = 0;
}
