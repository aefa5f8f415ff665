// The per-port timers and the flags the DSP receive thread raises, acted on
// once per main tick in a fixed order.
#include "gateway/gw_port_timer.h"

#include "gateway/gw_callerid.h"
#include "gateway/gw_dsp_events.h"
#include "gateway/gw_ports.h"
#include "gateway/gw_services.h"
#include "platform/board_info.h"

namespace {
void PortTimer(std::uint8_t port) {
  // PLACEHOLDER, completed by gateway/ (tones, DTMF and port timers):
  // steps 1 to 9 (DTMF dialling, the DTMF guard, the CTR21 seize
  // countdown, transmit enable, PLC, busy/error confirmation, the first
  // digit delay, dial tone, call-progress reports) are not run yet.

  // Step 10: a caller-ID block the DSP delivered.
  if (g_abCidReceived[port].load(std::memory_order_acquire)) {
    PSTN_ParseCallerID(port);
    g_abCidReceived[port].store(0, std::memory_order_relaxed);
  }

  // PLACEHOLDER, completed by gateway/ (tones, DTMF and port timers):
  // steps 11 to 14 (fax tones, fax enabled, voice detected, digits
  // detected) are not run yet.
}
}  // namespace

void Process_Port_Timer() {
  for (std::uint32_t p = g_ucFirstPort; p < GW_MAX_PORTS; ++p) PortTimer(static_cast<std::uint8_t>(p));
}

int Process_Voice_Tick() {
  // PLACEHOLDER, completed by gateway/ (statistics): accmulateVoicestat
  // comes first here.
  Process_Port_Timer();
  return 0;
}
