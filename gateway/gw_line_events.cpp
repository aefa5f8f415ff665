// The one sender of line events, call-progress events and caller IDs to
// the call server. The last events sent are also kept, so that what the
// line state machine reported can be read back without a call server.
#include <deque>
#include <mutex>

#include "gateway/gw_ports.h"
#include "gateway/gw_services.h"
#include "gateway/ipkts.h"
#include "platform/ut_trace.h"
#include "platform/watchdog.h"

namespace {
std::mutex g_events_mu;
std::deque<PstnSentEvent> g_events;

void Keep(std::uint8_t port, std::uint8_t code, std::uint16_t length, const std::uint8_t* body) {
  PstnSentEvent e;
  e.port = port;
  e.code = code;
  if (body && length) e.body.assign(body, body + length);
  e.tick = g_dwMainTick.load(std::memory_order_relaxed);
  std::lock_guard lk(g_events_mu);
  g_events.push_back(std::move(e));
  if (g_events.size() > PSTN_EVENTS_KEPT) g_events.pop_front();
}
}  // namespace

int PSTN_SendEventToGUSP(std::uint8_t port, std::uint8_t code, std::uint16_t length, const std::uint8_t* body) {
  if (port >= GW_MAX_PORTS) return -1;
  // A port blocked while idle stays silent toward the call server.
  if (g_oBlkChannel[port].load(std::memory_order_relaxed) == 2) return 0;
  if (UT_TraceLevels[UT_MOD_APP].load(std::memory_order_relaxed) <= 1)
    UT_Trace(UT_MOD_APP, 1, "PSTN_SendEventToGUSP : port=%d, Evt=%02x \r\n", port, code);
  Keep(port, code, length, body);
  char server[100];
  IPKTS_GetServerAddr(server, nullptr, nullptr);
  return Send_IPKTS_Msg(port, g_adwCallId[port].load(std::memory_order_relaxed), code, length, body, server);
}

std::vector<PstnSentEvent> PSTN_SentEvents() {
  std::lock_guard lk(g_events_mu);
  return {g_events.begin(), g_events.end()};
}

void PSTN_ClearSentEvents() {
  std::lock_guard lk(g_events_mu);
  g_events.clear();
}
