// Placeholders of the later call-control commands; each names the folder
// that completes it in gw_handlers.h. None acts: there is no DSP channel,
// voice path, tone table or statistics yet.
#include "gateway/gw_handlers.h"

#include <cstring>

#include "gateway/ipkts.h"
#include "platform/board_info.h"
#include "platform/ut_trace.h"

namespace {

bool TraceOn(int level) { return UT_TraceLevels[UT_MOD_APP].load(std::memory_order_relaxed) <= level; }

// IE_CALL_ID: an unused byte and the four id bytes per port, from the first
// port; only whole entries count.
void StoreCallIds(const std::uint8_t* value, int len) {
  if (TraceOn(6)) UT_Trace(UT_MOD_APP, 6, "IPS_IE_CALL_ID Len= %d \r\n", len);
  for (int i = 0; 5 * (i + 1) <= len; ++i) {
    const int port = static_cast<int>(g_ucFirstPort) + i;
    if (port >= GW_MAX_PORTS) break;
    std::uint32_t id = 0;
    std::memcpy(&id, value + 5 * i + 1, 4);
    g_adwCallId[port].store(id, std::memory_order_relaxed);
    if (TraceOn(6)) UT_Trace(UT_MOD_APP, 6, "IPS_IE_CALL_ID[%d]= %08x \r\n", port, id);
  }
}

}  // namespace

// The call ids only: keep-alive and every report need them. The other IEs
// of the answer, the routes and the status reply are completed by gateway/
// (server-assigned identity).
int Parse_CallID_Set(std::uint8_t, const std::uint8_t* body, std::uint16_t length) {
  if (!body) return 0;
  // Every element here is tag, length and value; one that overruns the
  // body ends the walk.
  for (int off = 0; off + 2 <= length;) {
    const std::uint8_t tag = body[off];
    const int len = body[off + 1];
    if (off + 2 + len > length) break;
    if (tag == IE_CALL_ID) StoreCallIds(body + off + 2, len);
    off += 2 + len;
  }
  return 0;
}
int ServerAddr_IPKTS_Msg(std::uint8_t, const std::uint8_t*, std::uint16_t) { return 0; }
int Upgrade_IPKTS_Msg(const std::uint8_t*, std::uint16_t) { return 0; }
int SetMac_IPKTS_Msg(const std::uint8_t*, std::uint16_t) { return 0; }
int ServerMac_IPKTS_Msg(std::uint8_t, const std::uint8_t*, std::uint16_t) { return 0; }

int Status_IPKTS_Msg() { return 0; }
int LedBlink_IPKTS_Msg(std::uint8_t) { return 0; }
int PSTN_SetBoardAttributes(const std::uint8_t*, std::uint16_t) { return 0; }
int PSTN_SetLineAttributes(std::uint8_t, const std::uint8_t*, std::uint16_t) { return 0; }
int SmsRecv_IPKTS_Msg(std::uint8_t, const std::uint8_t*, std::uint16_t) { return 0; }
int SmsSend_IPKTS_Msg(std::uint8_t, const std::uint8_t*, std::uint16_t) { return 0; }

int Dev_Connect_Voice(std::uint8_t, const std::uint8_t*, std::uint16_t) { return 0; }
int Dev_Disconnect_Voice(std::uint8_t, const std::uint8_t*, std::uint16_t) { return 0; }
int Dev_Set_Codec(std::uint8_t, const std::uint8_t*, std::uint16_t) { return 0; }
int Dev_Fax_Mode(std::uint8_t, const std::uint8_t*, std::uint16_t) { return 0; }
int Fax_Tone_Control(std::uint8_t, const std::uint8_t*, std::uint16_t) { return 0; }

int Dev_Tone_Ring(std::uint8_t, const std::uint8_t*, std::uint16_t) { return 0; }
int Dev_Send_Tone(std::uint8_t, const std::uint8_t*, std::uint16_t) { return 0; }
int Dev_Dtmf_Cmd(std::uint8_t, const std::uint8_t*, std::uint16_t) { return 0; }
int Dev_Detect_Dtmf(std::uint8_t, const std::uint8_t*, std::uint16_t) { return 0; }

int NmsStat_IPKTS_Msg(std::uint8_t, const std::uint8_t*, std::uint16_t) { return 0; }
int Cmd_Line_Control(std::uint8_t, const std::uint8_t*, std::uint16_t) { return 0; }

