// Tones, DTMF and cadences of the voice ports: the call server's tone, ring,
// DTMF and detection commands, the DTMF dial queue and its dialler, the
// ring cadence and frequency tables loaded into the library's tone rows,
// the call-progress tone tables, the DTMF level rule, the paging groups the
// DSP accepts, and the per-port state the port timers drive.
//
// Everything runs on the main-loop thread (the console calls some); the
// values the DSP receive thread also reads are atomics.
#pragma once

#include <atomic>
#include <cstdint>

#include "gateway/gw_ports.h"
#include "gateway/gw_services.h"

// Message codes to the call server.
inline constexpr std::uint8_t IPKTS_FAX_TONE_RPT = 0x4A;  // one byte: 1, 4, 16, 0xFD, 0xFF
inline constexpr std::uint8_t IPKTS_DIGIT_RPT = 0xAA;     // one byte: the digit code
inline constexpr std::uint8_t IPKTS_CPT_EVENT = 0xAD;     // one byte: 1..4, 7

// IEs of the tone commands and tables.
inline constexpr std::uint8_t IE_DETECT_DTMF = 0x0A;
inline constexpr std::uint8_t IE_CPT_FREQUENCY = 0x14;
inline constexpr std::uint8_t IE_CPT_CANDENCE = 0x15;
inline constexpr std::uint8_t IE_GAIN = 0x19;
inline constexpr std::uint8_t IE_TONE_RING_TYPE = 0x1C;

// --- per port -------------------------------------------------------------

// Ticks during which detected digits are dropped because the port dials.
extern std::atomic<std::uint16_t> g_awDtmfGuard[GW_MAX_PORTS];
// Digits dialled in this call (the trunk lines set 3 when they report a ring).
extern std::uint8_t g_aucDialDigitCnt[GW_MAX_PORTS];
// Ticks until the receive path goes on again after a voice connect that
// kept it off for the first dial digits (400).
extern std::uint16_t g_oFirstDigitDelayCnt[GW_MAX_PORTS];
// Ticks until the transmit path goes on again (50 after each dial digit).
extern std::uint16_t g_wTxDisabled[GW_MAX_PORTS];
// Ticks until packet-loss concealment goes on again (400 after a digit).
extern std::uint16_t g_awPlcTimer[GW_MAX_PORTS];
// Packet-loss concealment on (parameter 4 of template 8); 1 at start.
extern std::uint16_t g_awPlcOn[GW_MAX_PORTS];
// The tone id the last tone or ring command started, 0 none.
extern std::uint8_t g_aucCurTone[GW_MAX_PORTS];
// DTMF detection switched off by the call server.
extern std::uint8_t g_abDtmfDetOff[GW_MAX_PORTS];
// The fax/modem switch of a voice-detection or A..D report was made.
extern std::uint8_t g_abVoiceDetFax[GW_MAX_PORTS];

// --- board-wide -----------------------------------------------------------

// Call-progress tones, entries 0..6 (1 dial, 2 ring-back, 3 busy, 4 error,
// 5 a fifth tone): frequencies in Hz (0 second = single tone), on and off
// times in 20 ms units (0 off = no cadence). The detectors use 1..4.
inline constexpr int GW_CPT_DETECTORS = GW_CPT_TONES;
extern std::uint16_t g_awCptFreq1[GW_CPT_DETECTORS];
extern std::uint16_t g_awCptFreq2[GW_CPT_DETECTORS];
extern std::uint16_t CptOnTable[GW_CPT_DETECTORS];
extern std::uint16_t CptOffTable[GW_CPT_DETECTORS];

// The level index of each DSP tone id 0..81 (17 at start).
inline constexpr int GW_TONE_IDS = 82;
extern std::int16_t g_sToneLevelTbl[GW_TONE_IDS];
// The level indexes of DTMF tones toward the line (0 at start; the board
// attributes copy it into the DTMF entries of the level table) and toward
// the IP side (20 at start).
extern std::uint8_t PCM_HDTMF;
extern std::uint8_t RTP_HDTMF;
// The on and off times (ms) of the 16 DTMF tone rows of the library's tone
// table.
void DTMF_SetToneTimes(std::uint16_t on_ms, std::uint16_t off_ms);
// Level word of a level index: 402 - 10 x index, 62 from index 34 on.
inline constexpr int GW_DTMF_LEVELS = 47;
std::uint16_t DtmfLevelWord(int index);

// Ring tones defined by the call server: record t is tone id t. The layout
// is that of bytes 14 to 63 of the library's tone row.
struct RingToneSegment {
  std::uint16_t usFreq1;
  std::uint16_t usLevel1;
  std::uint16_t usFreq2;
  std::uint16_t usLevel2;
  std::uint16_t usOnTime;
  std::uint16_t usOffTime;
};
struct RingToneRecord {
  std::uint8_t ucRepeat;  // 255 endless
  std::uint8_t ucSegCount;
  std::uint8_t aucReserved[2];
  RingToneSegment astSeg[4];
};
static_assert(sizeof(RingToneRecord) == 52);
inline constexpr int GW_RING_RECORDS = 82;
extern RingToneRecord RingToneRec[GW_RING_RECORDS];
extern std::uint8_t g_ucRingToneCnt;

// Paging groups: IPv4 multicast groups in network order, 0 a free slot.
inline constexpr int GW_PAGING_GROUPS = 24;
extern std::uint32_t g_adwPagingGroup[GW_PAGING_GROUPS];

// The console's hardware-test switch (no automatic fax mode while on) and
// digit trace switch.
extern std::atomic<std::uint8_t> g_bHwTestMode;
extern std::atomic<std::uint8_t> g_bDigitTrace;

// --- operations -------------------------------------------------------------

// Dials the port's next queued digit.
void Dev_Dtmf_Gen(std::uint8_t port);
// Acts on a detected dial tone.
void Detect_Dialtone(std::uint8_t port);
// The two level words of a DTMF tone row (tone ids 65..80) before it starts;
// direction 0 toward the line, 1 toward the IP side.
void DTMF_PCMConfigureLevel(std::uint8_t port, std::uint8_t tone, std::uint8_t direction);

// The ring records into rows 0.. of the library's first country tone table.
void ConfigureIPKTS_RingTone(int count);
// Cadence entries (10 bytes each) into the records from `first` on; the
// frequency pairs (4 bytes each) into the records' segments.
void Ring_StoreCadence(int first, const std::uint8_t* entries, int count);
void Ring_StoreFrequency(const std::uint8_t* entries, int count);

// Paging groups (network order): the device template 23 send's result, or
// 0 when the group is already there.
int SUPVSR_SET_MULTICAST_PAGING(std::uint32_t group);
int Paging_GroupExists(std::uint32_t group);
int Paging_FreeSlot();

// Destroys every port's DSP connection (console "clrch").
void GW_Chan_Init();

// The start values of this module's state (start-up and tests).
void GW_TonesInit();

// What the tone code calls of the DSP channel layer, the voice paths and
// the trunk codec; tests replace them with recorders.
struct ToneServices {
  std::int32_t (*Set_PassThru_Cmd)(std::uint8_t port, std::uint8_t type);
  std::int32_t (*Set_PassThru_Cmd_Device)(std::uint8_t type);
  std::int32_t (*Set_PassThru_Gain)(std::uint8_t port, std::uint8_t index);
  std::int32_t (*Set_FFTCPTTone)(std::uint8_t port);
  void (*Vapi_Start_Tone)(std::uint8_t port, std::uint8_t tone, std::uint8_t direction);
  void (*Vapi_Stop_Tone)(std::uint8_t port);
  std::int32_t (*Vapi_Create_Channel)(std::uint8_t port);
  std::uint8_t (*Vapi_Destroy_Channel)(std::uint8_t port);
  int (*Set_FaxModem_PassThru)(std::uint8_t port, std::uint8_t on, std::uint8_t mode);
  int (*va_updateRealyClearSSRC)(std::uint8_t port, std::uint8_t stream);
  int (*SetSicofiLineMode)(int port, int mode);
};
extern const ToneServices kToneRealServices;
ToneServices& Tone_Services();
