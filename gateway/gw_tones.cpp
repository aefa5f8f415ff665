// Tones, DTMF and cadences of the voice ports (see gw_tones.h).
#include "gateway/gw_tones.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "gateway/gw_dsp.h"
#include "gateway/gw_dsp_events.h"
#include "gateway/gw_dsp_records.h"
#include "gateway/gw_handlers.h"
#include "gateway/gw_templates.h"
#include "gateway/ipkts.h"
#include "gateway/ipkts_reg.h"
#include "platform/gw_trace.h"
#include "platform/runtime_params.h"
#include "platform/watchdog.h"
#include "trunk/pstn_services.h"
#include "vapi/dmgr.h"

// Guard count per port. Dev_Send_Tone sets it to 60, and the dialler sets it to 60, or to 80 while
// g_oFirstDialDigitToPx is 1.
std::atomic<std::uint16_t> g_awDtmfGuard[GW_MAX_PORTS];
// Goes up by one for each digit the dialler sends. Detect_Dialtone raises it to 3, and above 2
// that function does nothing more, so the value is not a pure digit count.
std::uint8_t g_aucDialDigitCnt[GW_MAX_PORTS];
std::uint16_t g_oFirstDigitDelayCnt[GW_MAX_PORTS];
// Nonzero while the transmit-disable bit is already in force. The dialler sets it to 50 with each
// digit and sends the option row for that bit only when it finds 0 here.
std::uint16_t g_wTxDisabled[GW_MAX_PORTS];
std::uint16_t g_awPlcTimer[GW_MAX_PORTS];
std::uint16_t g_awPlcOn[GW_MAX_PORTS] = {1, 1, 1, 1, 1, 1, 1, 1};
// The tone Dev_Tone_Ring last started on the port. 0 stands for none, so a stop command that finds
// 0 sends nothing to the DSP.
std::uint8_t g_aucCurTone[GW_MAX_PORTS];
std::uint8_t g_abDtmfDetOff[GW_MAX_PORTS];
std::uint8_t g_abVoiceDetFax[GW_MAX_PORTS];

// The call-progress tables are filled from index 1. The message handlers below leave entry 0
// alone.
std::uint16_t g_awCptFreq1[GW_CPT_DETECTORS];
std::uint16_t g_awCptFreq2[GW_CPT_DETECTORS];
std::uint16_t CptOnTable[GW_CPT_DETECTORS];
std::uint16_t CptOffTable[GW_CPT_DETECTORS];

std::int16_t g_sToneLevelTbl[GW_TONE_IDS];
std::uint8_t PCM_HDTMF = 0;
std::uint8_t RTP_HDTMF = 20;
// Built in two steps: the cadence message clears a record and sets its times and segment count,
// then the frequency message fills in as many segments as that count allows.
RingToneRecord RingToneRec[GW_RING_RECORDS];
// Records received so far. A continued cadence message appends from here, and
// ConfigureIPKTS_RingTone takes it as the number of rows to write.
std::uint8_t g_ucRingToneCnt = 0;
std::uint32_t g_adwPagingGroup[GW_PAGING_GROUPS];
std::atomic<std::uint8_t> g_bHwTestMode{0};
std::atomic<std::uint8_t> g_bDigitTrace{0};

namespace {

constexpr auto kRlx = std::memory_order_relaxed;

constexpr std::uint8_t kDtmfTone0 = 65;  // tone id of digit code 0
constexpr std::uint8_t kDtmfToneLast = 80;
constexpr std::uint16_t VOICE_OPT_TX_DISABLE = 0x0008;

int VaUpdateRelayClearSsrc(std::uint8_t port, std::uint8_t stream) { return va_updateRealyClearSSRC(port, stream); }
int SetLineMode(int port, int mode) { return SetSicofiLineMode(port, mode); }

constexpr ToneServices MakeReal() {
  // The entries are positional, so their order has to follow the member order of ToneServices.
  return ToneServices{Set_PassThru_Cmd,       Set_PassThru_Cmd_Device, Set_PassThru_Gain,     Set_FFTCPTTone,
                      Vapi_Start_Tone,        Vapi_Stop_Tone,          Vapi_Create_Channel,   Vapi_Destroy_Channel,
                      Set_FaxModem_PassThru,  VaUpdateRelayClearSsrc,  SetLineMode};
}

// The handlers call the DSP through this table and not directly. Tone_Services hands out a
// reference to it, so entries can be replaced at run time, while kToneRealServices keeps the real
// set.
ToneServices g_tone_services = MakeReal();

// The IE's value when the element is there with at least `need` bytes.
const std::uint8_t* Value(const std::uint8_t* body, std::uint16_t length, std::uint8_t tag, std::uint8_t need,
                          std::uint8_t* got = nullptr) {
  if (body == nullptr) return nullptr;
  const std::uint8_t* ie = IPKTS_Find_IE(body, tag, length);
  // An element shorter than the caller needs counts as absent, so callers may index up to need - 1
  // without a check of their own. With a need of 0 an empty element is still found, and *got tells
  // the caller that it holds no bytes.
  if (ie == nullptr || IPKTS_IE_Len(ie) < need) return nullptr;
  // Written only on success; on a null return the caller's variable keeps its old value.
  if (got != nullptr) *got = IPKTS_IE_Len(ie);
  return IPKTS_IE_Val(ie);
}

int Clamp(int v, int lo, int hi) { return std::min(std::max(v, lo), hi); }

void CountRingTable() {
  // Two tables make a set: the last part of a cadence message and a frequency message each count
  // once. The first call only counts; the second resets the count and installs the records. The
  // kind of message is not checked, only the number.
  if (++g_ucRingSetupCnt < 2) return;
  g_ucRingSetupCnt = 0;
  // The library's rows are written before g_bSetCadence goes to 1, so the flag goes up only after
  // the tones have been configured.
  ConfigureIPKTS_RingTone(g_ucRingToneCnt);
  g_wGUSPPolling.store(0, kRlx);
  g_bSetCadence.store(1, kRlx);
  g_ucRegRetry = 0;
  ClearPollCounters();
  GW_TRACE(GW_LOG_INFO, "Process_IPKTS_Msg : g_bSetCadence >>> TRUE\r\n");
  if (g_aucSoftRestartChan.load(kRlx) == 0) WriteSpiBoardStatus(int{0});
}

}  // namespace

const ToneServices kToneRealServices = MakeReal();
ToneServices& Tone_Services() { return g_tone_services; }

// Turns a level index into the library's level word, in steps of 10 downwards: index 0 gives 402,
// 17 gives 232, and 34 or more gives 62. A higher index therefore means a smaller word. Indexes
// outside the table are clamped, so callers may pass a raw sum.
std::uint16_t DtmfLevelWord(int index) {
  const int i = Clamp(index, 0, GW_DTMF_LEVELS - 1);
  return static_cast<std::uint16_t>(402 - 10 * std::min(i, 34));
}

// Brings the tone state to its start values. It runs once during static initialisation through
// g_tones_start and may be called again. The call-progress tables and PCM_HDTMF are not touched
// and keep what they hold.
void GW_TonesInit() {
  for (int p = 0; p < GW_MAX_PORTS; ++p) {
    g_awDtmfGuard[p].store(0, kRlx);
    g_aucDialDigitCnt[p] = 0;
    g_oFirstDigitDelayCnt[p] = 0;
    g_wTxDisabled[p] = 0;
    g_awPlcTimer[p] = 0;
    g_awPlcOn[p] = 1;
    g_aucCurTone[p] = 0;
    g_abDtmfDetOff[p] = 0;
    g_abVoiceDetFax[p] = 0;
  }
  // Level index 17 becomes the level word 232 in DtmfLevelWord.
  for (std::int16_t& l : g_sToneLevelTbl) l = 17;
  RTP_HDTMF = 20;
  std::memset(RingToneRec, 0, sizeof RingToneRec);
  g_ucRingToneCnt = 0;
  std::memset(g_adwPagingGroup, 0, sizeof g_adwPagingGroup);
  g_bHwTestMode.store(0, kRlx);
  g_bDigitTrace.store(0, kRlx);
}

namespace {
struct TonesStart {
  TonesStart() { GW_TonesInit(); }
} g_tones_start;
}  // namespace

// ---------------------------------------------------------------------------
// The call server's commands.

int Dev_Tone_Ring(std::uint8_t port, const std::uint8_t* body, std::uint16_t length) {
  // An unusable port, element or tone id is dropped, and the result is 0 just as for a command
  // carried out.
  if (port >= GW_MAX_PORTS) return 0;
  const std::uint8_t* g = Value(body, length, IE_GAIN, 1);
  const std::uint8_t gain = g != nullptr ? g[0] : 0;
  const std::uint8_t* t = Value(body, length, IE_TONE_RING_TYPE, 2);
  if (t == nullptr) return 0;
  const std::uint8_t tone = t[0];
  // Checked before the on/off byte, so a stop command with such an id is ignored too, although
  // stopping does not otherwise use the id.
  if (tone >= 128) return 0;
  ToneServices& s = g_tone_services;
  if (t[1] != 0) {
    // A negative connection id means that the port has no channel yet. The tone needs one, so it
    // is created before the gain and the tone are sent.
    if (g_aiConnId[port] < 0) {
      const std::int32_t r = s.Vapi_Create_Channel(port);
      GW_TRACE(GW_LOG_DEBUG, "Dev_Tone_Ring : Vapi_Create_Channel : %d ********************* \r\n",
               static_cast<int>(r));
    }
    // Sent before the test for the same tone, so that a repeated command can change the gain of a
    // running tone without restarting it.
    s.Set_PassThru_Gain(port, gain);
    if (tone == g_aucCurTone[port]) return 0;
    GW_TRACE(GW_LOG_DEBUG, "Dev_Tone_Ring : %d ************************ \r\n", tone);
    g_aucCurTone[port] = tone;
    s.Vapi_Start_Tone(port, tone, 0);
  } else if (g_aucCurTone[port] != 0) {
    s.Vapi_Stop_Tone(port);
    g_aucCurTone[port] = 0;
  }
  return 0;
}

int Dev_Send_Tone(std::uint8_t port, const std::uint8_t* body, std::uint16_t length) {
  if (port >= GW_MAX_PORTS) return 0;
  const std::uint8_t* v = Value(body, length, IE_TONE_RING_TYPE, 1);
  if (v == nullptr) return 0;
  const std::uint8_t d = v[0];
  GW_TRACE(GW_LOG_DEBUG, "Dev_Send_Tone : port:%d, dtmf=%d **************\r\n", port, d);
  // Values 1 to 13 map to tone ids 65 to 77, the same ids the dialler reaches from its queue.
  if (d < 1 || d > 13) return 0;
  g_tone_services.Vapi_Start_Tone(port, static_cast<std::uint8_t>(64 + d), 1);
  g_awDtmfGuard[port].store(60, kRlx);
  return 0;
}

int Dev_Dtmf_Cmd(std::uint8_t port, const std::uint8_t* body, std::uint16_t length) {
  if (port >= GW_MAX_PORTS) return 0;
  const std::uint8_t* v = Value(body, length, IE_TONE_RING_TYPE, 1);
  if (v == nullptr) return 0;
  const std::uint8_t d = v[0];
  GW_TRACE(GW_LOG_DEBUG, "Dev_Dtmf_Cmd : port:%d, dtmf=%d **************\r\n", port, d);
  if (d < 1 || d > 13) return 0;
  // The write index wraps at once, so that the flash's "read := write"
  // never leaves the read index outside the queue.
  std::uint8_t& wr = g_aucDtmfQueueWr[port];
  std::uint8_t& rd = g_aucDtmfQueueRd[port];
  std::uint8_t& cnt = g_aucDtmfQueueCnt[port];
  if (wr >= GW_DTMF_QUEUE_LEN) wr = 0;
  if (rd >= GW_DTMF_QUEUE_LEN) rd = 0;
  // The queue holds codes 0 to 12, one less than the value received. For example, 10 is stored as
  // 9 and the dialler sends 65 + 9 = 74, the id Dev_Send_Tone also uses for 10.
  g_bDtmfDigitGen[port][wr] = static_cast<std::uint8_t>(d - 1);
  wr = static_cast<std::uint8_t>((wr + 1) % GW_DTMF_QUEUE_LEN);
  if (cnt < GW_DTMF_QUEUE_LEN) {
    ++cnt;
  } else {
    // Full: the oldest digit not yet dialled gave its place, and the count
    // stays, so that no digit is dialled twice.
    rd = static_cast<std::uint8_t>((rd + 1) % GW_DTMF_QUEUE_LEN);
  }
  return 0;
}

int Dev_Detect_Dtmf(std::uint8_t port, const std::uint8_t* body, std::uint16_t length) {
  if (port >= GW_MAX_PORTS) return 0;
  const std::uint8_t* v = Value(body, length, IE_DETECT_DTMF, 1);
  if (v == nullptr) return 0;
  ToneServices& s = g_tone_services;
  if (v[0] != 0) {
    g_abDtmfDetOff[port] = 0;
    s.Set_PassThru_Cmd(port, 53);
    s.Set_PassThru_Cmd(port, 69);
  } else {
    g_abDtmfDetOff[port] = 1;
    s.Set_PassThru_Cmd(port, 54);
    // Row 70 is held back while g_bVoiceDetect is set; only row 54 goes out then.
    if (g_bVoiceDetect == 0) {
      GW_TRACE(GW_LOG_DEBUG, "16 TONE_DETECT_DISABLE... \r\n");
      s.Set_PassThru_Cmd(port, 70);
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The DTMF dialler and the dial tone.

void Dev_Dtmf_Gen(std::uint8_t port) {
  // Takes one digit from the port's queue and starts its tone. The voice option words are settled
  // first, and the option row is sent at most once per call, whichever of them changed.
  if (port >= GW_MAX_PORTS || g_aucDtmfQueueCnt[port] == 0) return;
  ToneServices& s = g_tone_services;
  bool resend = false;
  ++g_aucDialDigitCnt[port];
  if (g_oFirstDialDigitToPx[port].load(kRlx) == 1) {
    // After Detect_Dialtone has set the count to 3, the next digit makes it 4, so receive is
    // opened again with that digit. If the flag was set while the count was still low, receive
    // stays as it is until the third digit.
    if (g_aucDialDigitCnt[port] > 2) {
      g_awVoiceOpt2[port] &= static_cast<std::uint16_t>(~VOICE_OPT_RX_DISABLE);
      g_oFirstDialDigitToPx[port].store(0, kRlx);
      GW_TRACE(GW_LOG_INFO, " g_oFirstDialDigitToPx[%d] == 1 >>> VOICE_OPT_RX_ENABLE\r\n", port);
      g_oFirstDigitDelayCnt[port] = 0;
      resend = true;
    }
    g_awDtmfGuard[port].store(80, kRlx);
  } else {
    g_awDtmfGuard[port].store(60, kRlx);
  }
  if (g_abPortActive[port].load(kRlx) == 1) {
    // Only the first digit of a run clears the PLC flag and asks for a resend. Digits that arrive
    // while the timer is running just set it back to 400.
    if (g_awPlcTimer[port] == 0) {
      g_awPlcOn[port] = 0;
      GW_TRACE(GW_LOG_DEBUG, "[T:%d] ##### Disable PLC : Dtmf Start >>> port=%d\r\n",
               static_cast<int>(g_dwMainTick.load(kRlx)), port);
      resend = true;
    }
    g_awPlcTimer[port] = 400;
  }
  // The first digit of a run sets the transmit bit and sends the row, which serves a pending
  // resend as well. A later digit sends the row only if receive or PLC changed above.
  if (g_wTxDisabled[port] == 0) {
    g_awVoiceOpt[port] |= VOICE_OPT_TX_DISABLE;
    s.Set_PassThru_Cmd(port, GW_TPL_VOICE_OPT);
  } else if (resend) {
    s.Set_PassThru_Cmd(port, GW_TPL_VOICE_OPT);
  }
  g_wTxDisabled[port] = 50;

  std::uint8_t& rd = g_aucDtmfQueueRd[port];
  if (rd >= GW_DTMF_QUEUE_LEN) rd = 0;
  // The read index is brought into range before it is used, and the code is capped at 12, so the
  // tone id stays within 65 to 77.
  const std::uint8_t code = std::min<std::uint8_t>(g_bDtmfDigitGen[port][rd], 12);
  --g_aucDtmfQueueCnt[port];
  // The release store comes after the count was lowered, so a thread that reads step 1 with
  // acquire also sees the digit as taken. The step is set before the tone is started.
  g_aucDtmfGenStep[port].store(1, std::memory_order_release);
  s.Vapi_Start_Tone(port, static_cast<std::uint8_t>(kDtmfTone0 + code), 0);
  if (g_bDigitTrace.load(kRlx) != 0) GW_TRACE(GW_LOG_INFO, "g_bDtmfDigitGen[%d]=%d\r\n", port, code + 1);
  rd = static_cast<std::uint8_t>((rd + 1) % GW_DTMF_QUEUE_LEN);
}

void Detect_Dialtone(std::uint8_t port) {
  // Acts only while the count is 2 or less. Setting it to 3 below makes later calls return here
  // until the count is reset. For example, a dial tone after the first digit finds 1, disables
  // receive and leaves 3; the second digit then enables receive again.
  if (port >= GW_MAX_PORTS || g_aucDialDigitCnt[port] > 2) return;
  // With the flag already at 1, the disable bit and the row are not sent a second time; only the
  // counters are set.
  if (g_oFirstDialDigitToPx[port].load(kRlx) == 0) {
    g_awVoiceOpt2[port] |= VOICE_OPT_RX_DISABLE;
    g_tone_services.Set_PassThru_Cmd(port, GW_TPL_VOICE_OPT);
    GW_TRACE(GW_LOG_INFO, "Detect_Dialtone : [port=%d] >> VOICE_OPT_RX_DISABLE\r\n", port);
  }
  g_oFirstDialDigitToPx[port].store(1, kRlx);
  g_aucDialDigitCnt[port] = 3;
  g_oFirstDigitDelayCnt[port] = 0;
  GW_TRACE(GW_LOG_INFO, "Detect_Dialtone : [port=%d] >> MAX_NUM_COACCESS\r\n", port);
}

// ---------------------------------------------------------------------------
// Levels and the library's tone rows.

void DTMF_PCMConfigureLevel(std::uint8_t port, std::uint8_t tone, std::uint8_t direction) {
  // Writes the levels into the library's country table, whose rows are indexed by tone id alone.
  // The port only selects the gain adjustment, so the last call for a tone holds for all ports.
  if (port >= GW_MAX_PORTS || tone < kDtmfTone0 || tone > kDtmfToneLast) return;
  int level = 0;
  if (direction == 1) {
    level = RTP_HDTMF;
  } else {
    level = g_sToneLevelTbl[tone] + g_aiDtmfGainAdj[port];
    GW_TRACE(GW_LOG_DEBUG, "DTMF_PCMConfigureLevel : port=%d, dtmf=%d, CurGain=%d, DtmfGain=%d\r\n", port, tone,
             g_aucGainIdx[port], Clamp(level, 2, GW_DTMF_LEVELS - 1));
  }
  // Both directions read L - 2: an index from the call server is kept
  // inside the table either way.
  level = Clamp(level, 2, GW_DTMF_LEVELS - 1);
  VapiCountry* c = DMGR_CountryTable();
  if (c == nullptr) return;
  VapiToneSegment& seg = c->astTone[tone].astSeg[0];
  seg.usLevel2 = DtmfLevelWord(level);
  seg.usLevel1 = DtmfLevelWord(level - 2);
}

// Changes only the first segment of rows 65 to 80. A later ConfigureIPKTS_RingTone with more than
// 65 records overwrites the rows it reaches, these times included.
void DTMF_SetToneTimes(std::uint16_t on_ms, std::uint16_t off_ms) {
  VapiCountry* c = DMGR_CountryTable();
  if (c == nullptr) return;
  for (int t = kDtmfTone0; t <= kDtmfToneLast; ++t) {
    VapiToneSegment& seg = c->astTone[static_cast<std::size_t>(t)].astSeg[0];
    seg.usOnTime = on_ms;
    seg.usOffTime = off_ms;
  }
}

// Copies the collected records into the library's country table, record t to tone row t. The count
// is clamped to the records available, and without a country table nothing is written.
void ConfigureIPKTS_RingTone(int count) {
  const int n = Clamp(count, 0, GW_RING_RECORDS);
  GW_TRACE(GW_LOG_INFO, "ConfigureIPKTS_RingTone : Cnt=%d\r\n", n);
  GW_TRACE(GW_LOG_INFO, "g_sToneLevelTbl : ");
  VapiCountry* c = DMGR_CountryTable();
  if (c == nullptr) return;
  // Records above 65 land on the DTMF rows (65..80) and replace them, as
  // the call server's numbering of the tone ids asks.
  for (int t = 0; t < n; ++t) {
    const RingToneRecord& r = RingToneRec[t];
    VapiToneRow& row = c->astTone[static_cast<std::size_t>(t)];
    const std::uint16_t lvl = DtmfLevelWord(Clamp(g_sToneLevelTbl[t], 0, GW_DTMF_LEVELS - 1));
    row.ucH7 = r.ucRepeat;
    row.ucSegCount = r.ucSegCount;
    for (int k = 0; k < 4; ++k) {
      const RingToneSegment& s = r.astSeg[k];
      VapiToneSegment& d = row.astSeg[static_cast<std::size_t>(k)];
      d.usFreq1 = s.usFreq1;
      // A frequency of 0 also gets level 0, so an unused second frequency carries no level.
      d.usLevel1 = s.usFreq1 != 0 ? lvl : 0;
      d.usFreq2 = s.usFreq2;
      d.usLevel2 = s.usFreq2 != 0 ? lvl : 0;
      d.usOnTime = s.usOnTime;
      d.usOffTime = s.usOffTime;
    }
    GW_TRACE(GW_LOG_INFO, "%d, ", g_sToneLevelTbl[t]);
  }
  GW_TRACE(GW_LOG_INFO, "\r\n");
}

// Each entry is ten bytes: a time unit, a repeat count, and four on/off pairs in that unit. The
// bytes 10, 3, 100, 200, 0 give one segment of 1000 on and 2000 off with ucRepeat 2. Entries
// beyond the last record are dropped.
void Ring_StoreCadence(int first, const std::uint8_t* entries, int count) {
  if (entries == nullptr) return;
  for (int i = 0; i < count && first + i < GW_RING_RECORDS; ++i) {
    const std::uint8_t* e = entries + 10 * i;
    RingToneRecord& r = RingToneRec[first + i];
    // Clears the frequencies as well, so a cadence has to be stored before its frequencies.
    r = RingToneRecord{};
    const std::uint8_t unit = e[0];
    // 255 is kept as it is. A count of 0 also ends up as 255, because 0 - 1 wraps in the byte.
    r.ucRepeat = e[1] == 255 ? 255 : static_cast<std::uint8_t>(e[1] - 1);
    int pairs = 0;
    for (; pairs < 4; ++pairs) {
      const std::uint8_t on = e[2 + 2 * pairs], off = e[3 + 2 * pairs];
      // An on time of 0 ends the list, and any pairs after it are ignored.
      if (on == 0) break;
      r.astSeg[pairs].usOnTime = static_cast<std::uint16_t>(on * unit);
      r.astSeg[pairs].usOffTime = static_cast<std::uint16_t>(off * unit);
    }
    // At least one segment, even with no pairs, so that Ring_StoreFrequency still has a place for
    // the frequencies.
    r.ucSegCount = static_cast<std::uint8_t>(std::max(pairs, 1));
  }
}

// High byte first, unlike the call-progress frequencies: the bytes 01 E0 give 480. Both
// frequencies go into every segment the cadence defined; a record whose segment count is still 0
// takes none.
void Ring_StoreFrequency(const std::uint8_t* entries, int count) {
  if (entries == nullptr) return;
  for (int i = 0; i < count && i < GW_RING_RECORDS; ++i) {
    const std::uint8_t* e = entries + 4 * i;
    const auto f1 = static_cast<std::uint16_t>(e[0] << 8 | e[1]);
    const auto f2 = static_cast<std::uint16_t>(e[2] << 8 | e[3]);
    RingToneRecord& r = RingToneRec[i];
    for (int k = 0; k < std::min<int>(r.ucSegCount, 4); ++k) {
      r.astSeg[k].usFreq1 = f1;
      r.astSeg[k].usFreq2 = f2;
    }
  }
}

// ---------------------------------------------------------------------------
// The ring and call-progress tables (0x05, 0x06). The message starts at its
// code byte: the first IE's tag is byte 3.

int Cadence_IPKTS_Msg(std::uint16_t length, const std::uint8_t* message) {
  // The call-progress element and the ring element are independent: either may be missing, and the
  // first is stored even when the second is absent.
  if (message == nullptr) return 0;
  const std::uint8_t* ies = message + 3;
  if (const std::uint8_t* c = Value(ies, length, IE_CPT_CANDENCE, 10)) {
    for (int i = 1; i <= 5; ++i) {
      CptOnTable[i] = c[2 * (i - 1)];
      CptOffTable[i] = c[2 * (i - 1) + 1];
    }
    GW_TRACE(GW_LOG_INFO, "CptOnTable %d(D), %d(R), %d(B), %d(E), %d(2)\r\n", CptOnTable[1], CptOnTable[2],
             CptOnTable[3], CptOnTable[4], CptOnTable[5]);
    GW_TRACE(GW_LOG_INFO, "CptOffTable %d(D), %d(R), %d(B), %d(E), %d(2)\r\n", CptOffTable[1], CptOffTable[2],
             CptOffTable[3], CptOffTable[4], CptOffTable[5]);
  }
  std::uint8_t n = 0;
  const std::uint8_t* v = Value(ies, length, IE_SYS_CANDENCE, 1, &n);
  if (v == nullptr) return 0;
  const std::uint8_t flag = v[0];
  // The first byte is the flag, the rest are ten-byte entries. A length of 21 gives two entries; a
  // remainder shorter than an entry is ignored.
  const int entries = (n - 1) / 10;
  // 0x01 starts a new table and 0x81 is a table in a single part. Flags such as 0x02 or 0x82
  // append after the records already held, and bit 7 marks the last part. A flag with both low
  // bits clear is dropped, even with bit 7 set.
  if ((flag & 0x7F) == 0x01) {
    // The first part (also the last one with bit 7).
    g_ucRingToneCnt = static_cast<std::uint8_t>(std::min(entries, GW_RING_RECORDS));
    Ring_StoreCadence(0, v + 1, entries);
  } else if ((flag & 0x03) != 0) {
    const int first = g_ucRingToneCnt;
    Ring_StoreCadence(first, v + 1, entries);
    g_ucRingToneCnt = static_cast<std::uint8_t>(std::min(first + entries, GW_RING_RECORDS));
  } else {
    return 0;
  }
  if ((flag & 0x80) != 0) CountRingTable();
  return 0;
}

int Frequency_IPKTS_Msg(std::uint16_t length, const std::uint8_t* message) {
  if (message == nullptr) return 0;
  const std::uint8_t* ies = message + 3;
  std::uint8_t n = 0;
  // Low byte first, as the call server sends this table.
  if (const std::uint8_t* c = Value(ies, length, IE_CPT_FREQUENCY, 0, &n)) {
    // Pair i goes to index i + 1, matching CptOnTable and CptOffTable. An element of 20 bytes
    // fills entries 1 to 5, and the bytes E0 01 give 480.
    for (int i = 0; i < n / 4 && i <= 5; ++i) {
      const std::uint8_t* e = c + 4 * i;
      g_awCptFreq1[i + 1] = static_cast<std::uint16_t>(e[0] | e[1] << 8);
      g_awCptFreq2[i + 1] = static_cast<std::uint16_t>(e[2] | e[3] << 8);
      GW_TRACE(GW_LOG_INFO, "CTP_FREQUENCY : idx=%d, Freq1=%d, Freq2=%d \n", i, g_awCptFreq1[i + 1],
               g_awCptFreq2[i + 1]);
    }
  }
  const std::uint8_t* v = Value(ies, length, IE_SYS_FREQUENCY, 0, &n);
  if (v == nullptr) return 0;
  // Replaces the count left by the cadence message, so the number of frequency pairs decides how
  // many rows get installed.
  g_ucRingToneCnt = static_cast<std::uint8_t>(n / 4);
  Ring_StoreFrequency(v, n / 4);
  CountRingTable();
  return 0;
}

// ---------------------------------------------------------------------------
// Paging groups.

int Paging_GroupExists(std::uint32_t group) {
  // A free slot holds 0, so group 0 is reported as present while any slot is free.
  return std::find(std::begin(g_adwPagingGroup), std::end(g_adwPagingGroup), group) != std::end(g_adwPagingGroup)
             ? 1
             : 0;
}

int Paging_FreeSlot() {
  for (int i = 0; i < GW_PAGING_GROUPS; ++i)
    if (g_adwPagingGroup[i] == 0) return i;
  return 0;
}

// Takes the group in network byte order and keeps it that way in the table, so lookups must use
// the same order. A group already listed is not sent to the DSP again.
int SUPVSR_SET_MULTICAST_PAGING(std::uint32_t group) {
  // Host order of the group for the trace and the MAC.
  const std::uint32_t h = ntohl(group);
  if (Paging_GroupExists(group)) {
    GW_TRACE(GW_LOG_DEBUG, "SUPVSR_SET_MULTICAST_PAGING >>> 0x%08x is already exist!!!\r\n", h);
    return 0;
  }
  g_adwPagingGroup[Paging_FreeSlot()] = group;
  GW_TRACE(GW_LOG_DEBUG, "SUPVSR_SET_MULTICAST_PAGING >>> 0x%08x\r\n", h);
  // 01:00:5E and the group's low 23 bits; the row holds 01:00 already.
  const std::uint8_t mac[6] = {0x01, 0x00, 0x5E, static_cast<std::uint8_t>(h >> 16 & 0x7F),
                               static_cast<std::uint8_t>(h >> 8 & 0xFF), static_cast<std::uint8_t>(h & 0xFF)};
  const PassThruWord w[] = {{2, static_cast<std::uint16_t>(mac[2] | mac[3] << 8)},
                            {3, static_cast<std::uint16_t>(mac[4] | mac[5] << 8)}};
  // The row has to be patched before the send below, which names it by number only. The address
  // stays in row 23 afterwards.
  PassThru_Patch(PassThruTable::Cmd, 23, w, nullptr);
  return g_tone_services.Set_PassThru_Cmd_Device(23);
}

// ---------------------------------------------------------------------------

void GW_Chan_Init() {
  // Closes the channel of each port that has a connection id and marks the port inactive. Ports
  // with a negative id are skipped and keep their active flag.
  for (std::uint8_t p = 0; p < GW_MAX_PORTS; ++p) {
    if (g_aiConnId[p] < 0) continue;
    g_tone_services.Vapi_Destroy_Channel(p);
    g_abPortActive[p].store(0, kRlx);
    GW_TRACE(GW_LOG_INFO, "GW_Chan_Init >>> port=%d\r\n", p);
  }
}
