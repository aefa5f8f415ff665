// Placeholder: completed by gateway/ (the call-server message sender). The
// line events are kept instead of sent.
#include <deque>
#include <mutex>

#include "gateway/gw_services.h"
#include "platform/watchdog.h"

namespace {
std::mutex g_events_mu;
std::deque<PstnSentEvent> g_events;
}  // namespace

int PSTN_SendEventToGUSP(std::uint8_t port, std::uint8_t code, std::uint16_t length, const std::uint8_t* body) {
  PstnSentEvent e;
  e.port = port;
  e.code = code;
  if (body && length) e.body.assign(body, body + length);
  e.tick = g_dwMainTick.load(std::memory_order_relaxed);
  std::lock_guard lk(g_events_mu);
  g_events.push_back(std::move(e));
  if (g_events.size() > PSTN_EVENTS_KEPT) g_events.pop_front();
  return 0;
}

std::vector<PstnSentEvent> PSTN_SentEvents() {
  std::lock_guard lk(g_events_mu);
  return {g_events.begin(), g_events.end()};
}

void PSTN_ClearSentEvents() {
  std::lock_guard lk(g_events_mu);
  g_events.clear();
}
