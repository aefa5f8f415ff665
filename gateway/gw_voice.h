// Voice connection set-up and teardown: the call server's connect,
// disconnect, codec, fax-mode and fax-tone commands turned into work on the
// port's DSP connection, relay legs and key contexts and DSP templates;
// the echo and jitter mode switch and the entry into T.38 fax mode. Main
// loop thread only.
#pragma once

#include <cstdint>

#include "gateway/gw_services.h"

// Per-port voice-path state (the DSP connection's teardown resets it).
struct VoiceConnRec {
  std::uint32_t dwRemoteIp = 0;  // as received
  std::uint16_t wRtpPort = 0;    // as received
  std::uint8_t ucStream = 0;
  std::uint8_t aucMac[6] = {};
};
extern std::uint8_t g_aucConnStream[GW_MAX_PORTS];  // stream number of the last connect (0: none)
extern std::uint8_t g_aucStreamDirs[GW_MAX_PORTS][2];
extern std::uint32_t g_adwConnRemoteIp[GW_MAX_PORTS];
extern std::uint32_t g_adwConnRtpPort[GW_MAX_PORTS];
extern VoiceConnRec g_VoiceConnRec[GW_MAX_PORTS];
extern std::uint8_t g_abIpParamsSet[GW_MAX_PORTS];
extern std::int32_t g_aiLoopPeer[GW_MAX_PORTS];
extern std::uint8_t g_abSpiInUse[GW_MAX_PORTS];
extern std::uint8_t g_aucConnCodec[GW_MAX_PORTS];  // 0xFF after a teardown
extern std::uint8_t g_aucEchoMode[GW_MAX_PORTS];   // 0 off, 1 voice, 2 fax; 0xFF none
extern std::uint8_t g_aucRemFaxTone[GW_MAX_PORTS];  // 1 CNG, 4 ANS; 0xFF none
extern std::uint8_t g_abFaxToneSwitched[GW_MAX_PORTS];

// Board-wide defaults the board attributes set.
extern std::uint8_t g_ucDefCodec;      // 0
extern std::uint8_t g_ucPtimeCodec4;   // 30
extern std::uint8_t g_ucPtimeOther;    // 20

// DTMF detection turned off by a connect (the tones work keeps it).
extern std::uint8_t g_abDtmfDetOff[GW_MAX_PORTS];

// The voice keys. The SRTP key table's entries 1..11 from the settings
// "SRTPKEY1".."SRTPKEY11" (32 hexadecimal digits each), the built-in
// default for one missing or malformed. Secrets: never traced or shown.
inline constexpr int VOICE_SRTP_KEYS = 11;
void Voice_SrtpTableEntry(int n, std::uint8_t out[16]);

// The handlers (the dispatcher's port, message body and length).
// Declared in gw_handlers.h: Dev_Connect_Voice, Dev_Disconnect_Voice,
// Dev_Set_Codec, Dev_Fax_Mode, Fax_Tone_Control.
int Set_FaxModem_PassThru(std::uint8_t port, std::uint8_t on, std::uint8_t fax);
void setT38FaxMode(std::uint8_t port);
void Set_PassThru_Crypto(std::uint8_t flag, std::uint32_t conn_id);
void Dev_Set_Gain(std::uint8_t port, const std::uint8_t* ie);

// The start values of this state (start-up, a teardown's port, tests).
void Voice_PortReset(std::uint8_t port);
void Voice_Init();

// What the key selection of one connect chose (tests): the key number (0:
// no SRTP), the SPI flag and the key material.
struct VoiceKeys {
  int srtp_key_no = 0;
  bool spi = false;
  std::uint8_t key[56] = {};  // SRTP: 16 key bytes; SPI: the cipher key
  std::uint8_t salt[14] = {};
};
// Key selection of a connect body: false when IE 0x56 is absent.
bool Voice_SelectKeys(std::uint8_t port, const std::uint8_t* body, std::uint16_t length, VoiceKeys* out);
