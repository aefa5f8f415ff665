// Placeholders of the later call-control commands; each names the folder
// that completes it in gw_handlers.h. None acts: there is no DSP channel,
// voice path, tone table or statistics yet.
#include "gateway/gw_handlers.h"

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
