// Placeholders of the later call-control commands; each names the folder
// that completes it in gw_handlers.h. None acts: there is no DSP channel,
// voice path, tone table or statistics yet.
#include "gateway/gw_handlers.h"

#include <arpa/inet.h>

#include "gateway/gw_ports.h"
#include "platform/board_info.h"

// PLACEHOLDER, completed by the status and event reports work: of the
// status reply only the host RTP port table is filled (8002 + 4p and 8004 +
// 4p, network order, from the first port to 7), so that the voice paths
// find their host ports; nothing is sent yet.
int Status_IPKTS_Msg() {
  for (int p = static_cast<int>(g_ucFirstPort); p < GW_MAX_PORTS; ++p) {
    g_awHostRtpPort[p][0] = htons(static_cast<std::uint16_t>(8002 + 4 * p));
    g_awHostRtpPort[p][1] = htons(static_cast<std::uint16_t>(8004 + 4 * p));
  }
  return 0;
}
int LedBlink_IPKTS_Msg(std::uint8_t) { return 0; }
int PSTN_SetBoardAttributes(const std::uint8_t*, std::uint16_t) { return 0; }
int PSTN_SetLineAttributes(std::uint8_t, const std::uint8_t*, std::uint16_t) { return 0; }
int SmsRecv_IPKTS_Msg(std::uint8_t, const std::uint8_t*, std::uint16_t) { return 0; }
int SmsSend_IPKTS_Msg(std::uint8_t, const std::uint8_t*, std::uint16_t) { return 0; }


int Dev_Tone_Ring(std::uint8_t, const std::uint8_t*, std::uint16_t) { return 0; }
int Dev_Send_Tone(std::uint8_t, const std::uint8_t*, std::uint16_t) { return 0; }
int Dev_Dtmf_Cmd(std::uint8_t, const std::uint8_t*, std::uint16_t) { return 0; }
int Dev_Detect_Dtmf(std::uint8_t, const std::uint8_t*, std::uint16_t) { return 0; }

int NmsStat_IPKTS_Msg(std::uint8_t, const std::uint8_t*, std::uint16_t) { return 0; }
int Cmd_Line_Control(std::uint8_t, const std::uint8_t*, std::uint16_t) { return 0; }

