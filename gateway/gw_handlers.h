// The call server's commands that the dispatcher hands on, each declared
// beside the file that carries it out.
#pragma once

#include <cstdint>

// The server-assigned identity and its orders.
#include "gateway/ipkts_ident.h"

// The status reply, the attributes, the LED blink and the SMS orders
// (gateway/gw_reports.cpp, gateway/gw_attrs.cpp).
int Status_IPKTS_Msg();
int LedBlink_IPKTS_Msg(std::uint8_t on);
int PSTN_SetBoardAttributes(const std::uint8_t* body, std::uint16_t length);
int PSTN_SetLineAttributes(std::uint8_t port, const std::uint8_t* body, std::uint16_t length);
int SmsRecv_IPKTS_Msg(std::uint8_t port, const std::uint8_t* body, std::uint16_t length);
int SmsSend_IPKTS_Msg(std::uint8_t port, const std::uint8_t* body, std::uint16_t length);

// Voice connection set-up and teardown (gw_voice.cpp).
int Dev_Connect_Voice(std::uint8_t port, const std::uint8_t* body, std::uint16_t length);
int Dev_Disconnect_Voice(std::uint8_t port, const std::uint8_t* body, std::uint16_t length);
int Dev_Set_Codec(std::uint8_t port, const std::uint8_t* body, std::uint16_t length);
int Dev_Fax_Mode(std::uint8_t port, const std::uint8_t* body, std::uint16_t length);
int Fax_Tone_Control(std::uint8_t port, const std::uint8_t* body, std::uint16_t length);

// Tones, DTMF and ringing (gw_tones.cpp).
int Dev_Tone_Ring(std::uint8_t port, const std::uint8_t* body, std::uint16_t length);
int Dev_Send_Tone(std::uint8_t port, const std::uint8_t* body, std::uint16_t length);
int Dev_Dtmf_Cmd(std::uint8_t port, const std::uint8_t* body, std::uint16_t length);
int Dev_Detect_Dtmf(std::uint8_t port, const std::uint8_t* body, std::uint16_t length);

// Statistics and line control (gw_nms.cpp).
int NmsStat_IPKTS_Msg(std::uint8_t port, const std::uint8_t* body, std::uint16_t length);
int Cmd_Line_Control(std::uint8_t port, const std::uint8_t* body, std::uint16_t length);
