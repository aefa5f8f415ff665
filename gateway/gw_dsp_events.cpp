/*
 * Turns the DSP library's event callbacks into per-port state for the rest of the gateway.
 * Vapi_Event_Callback checks the port, then hands tones and caller ID to their helpers and
 * undefined events to Vapi_Indication_Event, which reads the raw function code. A port in SMS use
 * has its tones and caller ID diverted to the SMS callbacks. Values are stored relaxed and the
 * flag announcing them last with release order, so a reader that acquires the flag also sees the
 * values. The library hooks and the endless alarm for a dead DSP are here too.
 */
#include "gateway/gw_dsp_events.h"

#include <algorithm>
#include <cstring>

#include "gateway/gw_dsp_cmd.h"
#include "gateway/gw_dsp_records.h"
#include "platform/clock.h"
#include "platform/gw_trace.h"
#include "platform/watchdog.h"
#include "vapi/vcore_event.h"
#include "vapi/vcore_req.h"

// Raised after the digit, last tone and time stamp are stored, so it must be read before them.
std::atomic<std::uint8_t> g_abDigitDetected[GW_MAX_PORTS];
// Digit code: 1 to 9 as they are, 10 for 0, 11 for *, 12 for #, 16 to 19 for A to D.
std::atomic<std::uint8_t> g_oDigitDetectedData[GW_MAX_PORTS];
// The tone now sounding, as a digit code or a tone number; 0xFF when there is none.
std::atomic<std::uint8_t> g_aucLastTone[GW_MAX_PORTS];
std::atomic<std::uint32_t> g_adwToneStamp[GW_MAX_PORTS];
// 1 after CNG (tone 32), 4 after the answer tone (16), 16 after V.21 (34); 0xFF until one is seen.
std::atomic<std::uint8_t> g_aucFaxTone[GW_MAX_PORTS];
std::atomic<std::uint8_t> g_abFaxToneEnded[GW_MAX_PORTS];
// 1 dial tone, 2 ring back, 3 busy, 4 error; 0 at start.
std::atomic<std::uint8_t> g_aucCptKind[GW_MAX_PORTS];
// Announces a call-progress event, but just for ports whose bit is set in g_ucCptDetectMask.
std::atomic<std::uint8_t> g_abCptPending[GW_MAX_PORTS];
std::atomic<std::uint8_t> g_abDialToneSeen[GW_MAX_PORTS];
std::atomic<std::uint8_t> g_abVoiceDetected[GW_MAX_PORTS];
std::atomic<std::uint8_t> g_abCidReceived[GW_MAX_PORTS];
std::atomic<std::uint8_t> g_aucDtmfGenStep[GW_MAX_PORTS];
// Repeat counts for busy and error tones; Confirm changes them under g_CptConfirmMu.
CptConfirm CptConfirmRec[GW_MAX_PORTS];
std::mutex g_CptConfirmMu;
std::atomic<std::uint8_t> g_bLinkEvent{0};

namespace {

// For the store that publishes: what was written before it is visible to a reader that acquires
// it.
constexpr auto kRel = std::memory_order_release;
constexpr auto kRlx = std::memory_order_relaxed;

template <int P>
void PortCB(VapiEventCode code, void* record) {
  // Gives the library a separate function for each port, but the port is taken from the record,
  // not from P.
  Vapi_Event_Callback(code, record);
}

// Indexes without a check; the callers have already held port below GW_MAX_PORTS.
bool IsSmsPort(unsigned port) { return smsStatus[port].load(kRlx) != 0; }

// The digit code of a DTMF tone 0..15.
std::uint8_t DigitCode(std::uint16_t tone) {
  // Digit 0 becomes 10, which keeps it apart from the cleared value 0.
  if (tone == 0) return 10;
  if (tone <= 9) return static_cast<std::uint8_t>(tone);
  if (tone == 10) return 11;
  if (tone == 11) return 12;
  return static_cast<std::uint8_t>(tone + 4);  // A..D: 16..19
}

const char* const kFaxState[32] = {
    "Idle", "No Signal from IP", "CNG received from PCM", "CNG sent to PCM", "CED recieved from PCM",
    "CED sent to PCM", "V.21 Ch2 demodulation", "V.21 Ch 2 remodulation", "V.27 ter 2400 demodulation",
    "V.27 ter 2400 remodulation", "V.27 ter 4800 demodulation", "V.27 ter 4800 remodulation",
    "V.29 7200 demodulation", "V.29 7200 remodulation", "V.29 9600 demodulation", "V.29 9600 remodulation",
    "V.17 7200 short train demodulation", "V.17 7200 short train remodulation",
    "V.17 7200 long train demodulation", "V.17 7200 long train remodulation",
    "V.17 9600 short train demodulation", "V.17 9600 short train remodulation",
    "V.17 9600 long train demodulation", "V.17 9600 long train remodulation",
    "V.17 12000 short train demodulation", "V.17 12000 short train remodulation",
    "V.17 12000 long train demodulation", "V.17 12000 long train remodulation",
    "V.17 14400 short train demodulation", "V.17 14400 short train remodulation",
    "V.17 14400 long train demodulation", "V.17 14400 long train remodulation"};

// The order of the tests matters: SMS ports leave first, caller-ID digits are collected next, then
// the dialling guard may drop the tone, and only what remains reaches the digit and fax state.
void ToneDetected(unsigned port, const VapiEvtToneDetect& e) {
  const std::uint16_t tone = e.usTone;
  GW_TRACE(GW_LOG_DEBUG, "VAPI_TONE_DETECT_EVENT for Connection:%d, tone:%02x\r\n", port, tone);
  if (IsSmsPort(port)) {
    // Tone 0x71 is the one tone an SMS port passes on; others are dropped without touching the
    // port's digit or fax state.
    if (tone == 0x71) smsCASToneDetectCB(static_cast<std::uint8_t>(port));
    return;
  }
  // Placed before the guard below, so caller-ID digits are collected even while digit detection is
  // held off.
  if (NationCode == 0x7FFF || NationCode == 0x45FF || NationCode == 0x46FF)
    PSTN_AddCidDigit(static_cast<std::uint8_t>(port), static_cast<std::uint8_t>(tone));
  // While the guard runs or the first dialled digit is marked, the tone is dropped. An end-of-tone
  // event is dropped here too, so it can't raise g_abFaxToneEnded.
  if (g_awDtmfGuard[port].load(kRlx) != 0 || g_oFirstDialDigitToPx[port].load(kRlx) == 1) {
    g_aucLastTone[port].store(0xFF, kRel);
    GW_TRACE(GW_LOG_DEBUG, " RETURN > port=%d, DetectedTone : %d\r\n", port, tone);
    return;
  }
  if (tone <= 15) {
    static constexpr char kNames[] = "0123456789*#ABCD";
    if (tone >= 1 && tone <= 9) GW_TRACE(GW_LOG_DEBUG, "DTMF digit %d start detected\r\n", tone);
    else GW_TRACE(GW_LOG_DEBUG, "DTMF digit %c start detected\r\n", kNames[tone]);
    // The flag goes last, with release order; set earlier, it could let a reader pick up the
    // previous digit.
    const std::uint8_t d = DigitCode(tone);
    g_oDigitDetectedData[port].store(d, kRlx);
    g_aucLastTone[port].store(d, kRlx);
    g_adwToneStamp[port].store(e.uiTimeStamp, kRlx);
    g_abDigitDetected[port].store(1, kRel);
    return;
  }
  // Tones 16, 32 and 34 record a fax tone and return, so g_aucLastTone keeps its value. The cases
  // that break go on to the code below the switch.
  switch (tone) {
    case 16:
      g_aucFaxTone[port].store(4, kRel);
      GW_TRACE(GW_LOG_DEBUG, "EventCallback ANS Evt\r\n");
      return;
    case 32:
      g_aucFaxTone[port].store(1, kRel);
      GW_TRACE(GW_LOG_DEBUG, "EventCallback CNG Evt \r\n");
      return;
    case 34:
      g_aucFaxTone[port].store(16, kRel);
      GW_TRACE(GW_LOG_DEBUG, "EventCallback V.21 \r\n");
      return;
    case 17: GW_TRACE(GW_LOG_DEBUG, "V.25 answer tone with phase reversals\r\n"); break;
    case 48: GW_TRACE(GW_LOG_DEBUG, "Call Progress Tone detected\r\n"); break;
    case 49: GW_TRACE(GW_LOG_DEBUG, "Inactivity Timeout detected\r\n"); break;
    case 65: GW_TRACE(GW_LOG_DEBUG, "Fax CNG tone with correct cadence detected\r\n"); break;
    case 66: GW_TRACE(GW_LOG_DEBUG, "End of fax CNG sequence\r\n"); break;
    case 67: GW_TRACE(GW_LOG_DEBUG, "Special Information Tone / No Circuit Tone detected \r\n"); break;
    case 80: GW_TRACE(GW_LOG_DEBUG, "SS7/COT tone detected\r\n"); break;
    case 112: break;
    case 255: GW_TRACE(GW_LOG_DEBUG, "End of tone detected \r\n"); break;
    // An unknown tone returns here and so does not replace the last tone or its time stamp.
    default: GW_TRACE(GW_LOG_DEBUG, "Unknown DTMF digit detected\r\n"); return;
  }
  if (tone == 255) {
    const std::uint8_t last = g_aucLastTone[port].load(kRlx);
    if (last <= 15) {
      GW_TRACE(GW_LOG_DEBUG, "port : %d, Digit=%d ", port, last);
      GW_TRACE(GW_LOG_DEBUG, "Time Stamp : %d\r\n", static_cast<int>(e.uiTimeStamp - g_adwToneStamp[port].load(kRlx)));
    }
    g_aucLastTone[port].store(0xFF, kRlx);
    const std::uint8_t fax = g_aucFaxTone[port].load(kRlx);
    // The end of a tone counts as the end of a fax tone if one was recorded before. The answer
    // tone, 4, counts just on a port not marked as a modem line, since modems send it as well.
    if (fax == 1 || fax == 16 || (fax == 4 && g_abModemLine[port] == 0)) g_abFaxToneEnded[port].store(1, kRel);
    return;
  }
  // Reached by the remaining known tones, such as 17 or 48, which leave g_abDigitDetected alone.
  g_aucLastTone[port].store(static_cast<std::uint8_t>(tone), kRlx);
  g_adwToneStamp[port].store(e.uiTimeStamp, kRlx);
  GW_TRACE(GW_LOG_DEBUG, "pstToneDetect->usDetectedTone : %x\r\n", tone);
}

void CallerIdDetected(unsigned port, const VapiEvtCidDetected& e) {
  // The data is taken as two bytes longer than ucLength: a length of 20 means 22 bytes.
  const int n2 = e.ucLength + 2;
  GW_TRACE(GW_LOG_DEBUG, "\r\n");
  GW_TRACE(GW_LOG_DEBUG, "CALLER_ID_DETECTED_EVENT > Conn:%d, Status:%04x, RcvCnt:%d @@@@@@@@@@@@@@@@@\r\n", port,
           e.usP0, n2);
  if (IsSmsPort(port)) {
    if (e.pucData != nullptr)
      for (int i = 0; i < n2; ++i) GW_TRACE(GW_LOG_DEBUG, "%02x ", e.pucData[i]);
    GW_TRACE(GW_LOG_DEBUG, "\r\n");
    // The SMS side gets the data whatever the status, and none of the caller-ID flags below are
    // set for this port.
    smsDataEvtCB_fromCID(static_cast<std::uint8_t>(port), n2, e.pucData);
    return;
  }
  if (NationCode == 0x44FF) g_abUkAcLoad[port].store(1, kRel);
  // Set before status and data are looked at, so it says that an event came, not that it was
  // usable; g_abCidReceived says that.
  g_abCidDelivered[port].store(1, kRel);
  GW_TRACE(GW_LOG_DEBUG, "CID_DET > Conn:%d, Status:%04x, RcvCnt:%d @@@\r\n", port, e.usP0, n2);
  if (e.pucData == nullptr) return;
  if (e.usP0 == 0) {
    // The largest length accepted is 252, which makes 254 bytes; 253 is dropped and the buffer
    // keeps its earlier content.
    if (n2 > 254) return;
    // Length and bytes are in place before g_abCidReceived is set, so its reader finds a complete
    // record.
    PortCidBuffer[port].usLength = static_cast<std::uint16_t>(n2);
    std::memcpy(PortCidBuffer[port].aucData, e.pucData, static_cast<std::size_t>(n2));
    g_abCidReceived[port].store(1, kRel);
  } else {
    for (int i = 0; i < std::min(n2, 128); ++i) GW_TRACE(GW_LOG_DEBUG, "%02x ", e.pucData[i]);
    GW_TRACE(GW_LOG_DEBUG, "\r\n");
  }
}

// Busy (kind 3) and error (4): the kind counts once enough reports came.
bool Confirm(unsigned port, std::uint8_t kind) {
  std::lock_guard lk(g_CptConfirmMu);
  CptConfirm& c = CptConfirmRec[port];
  const auto now = static_cast<std::uint32_t>(GetMsClock());
  c.dwLast = now;
  // A first report or a change of kind starts the count again: error, error, busy, error ends with
  // a count of 1 and confirms nothing.
  if (c.ucKind != kind || c.ucCount == 0) {
    c.ucCount = 0;
    c.dwFirst = now;
  }
  const std::uint32_t window = (std::uint32_t{CptOnTable[kind]} + CptOffTable[kind]) * 20u;
  c.dwWindow = window + PercentOrDefault(window, 60);
  c.ucKind = kind;
  // Busy needs two reports in a row, error three.
  c.ucNeeded = kind == 3 ? 2 : 3;
  ++c.ucCount;
  GW_TRACE(GW_LOG_INFO, ">>> --- : cpt=%s, count=%d/%d, dur=%u, tick=%u\r\n", kind == 3 ? "BUSY" : "ERROR", c.ucCount,
           c.ucNeeded, c.dwWindow, now);
  // Until enough reports came, g_aucCptKind stays as it was, and the false result keeps the caller
  // from raising g_abCptPending.
  if (c.ucCount < c.ucNeeded) return false;
  g_aucCptKind[port].store(kind, kRlx);
  // Starting over after success means the next confirmation needs the full count again.
  c.ucKind = 0;
  c.ucCount = 0;
  return true;
}

}  // namespace

// The index is the port. If GW_MAX_PORTS grows, entries must be added here, or the new ones are
// null pointers.
const VapiEventCallback g_apfnPortEventCB[GW_MAX_PORTS] = {PortCB<0>, PortCB<1>, PortCB<2>, PortCB<3>,
                                                           PortCB<4>, PortCB<5>, PortCB<6>, PortCB<7>};

void Dsp_EventsInit() {
  for (int p = 0; p < GW_MAX_PORTS; ++p) {
    g_abDigitDetected[p] = 0;
    g_oDigitDetectedData[p] = 0;
    // 0xFF stands for no tone, here and in g_aucFaxTone, because 0 is not used for that.
    g_aucLastTone[p] = 0xFF;
    g_adwToneStamp[p] = 0;
    g_aucFaxTone[p] = 0xFF;
    g_abFaxToneEnded[p] = 0;
    g_aucCptKind[p] = 0;
    g_abCptPending[p] = 0;
    g_abDialToneSeen[p] = 0;
    g_abVoiceDetected[p] = 0;
    g_abCidReceived[p] = 0;
    g_aucDtmfGenStep[p] = 0;
    CptConfirmRec[p] = CptConfirm{};
  }
}

namespace {
struct EventsStart {
  // Runs during static initialisation, after the objects defined above it in this file, so the
  // 0xFF start values are set without a call from start-up code.
  EventsStart() { Dsp_EventsInit(); }
} g_events_start;
}  // namespace

void Vapi_Event_Callback(VapiEventCode code, void* record) {
  if (record == nullptr) return;
  // Handled before the connection id is read, because this record has its own layout and may
  // concern the whole device.
  if (code == eVAPI_UNDEFINED_EVENT) {
    Vapi_Indication_Event(static_cast<const VapiEvtUndefined*>(record));
    return;
  }
  // Every other record opens with its connection id, the port.
  std::uint32_t conn = 0;
  std::memcpy(&conn, record, sizeof conn);
  // Guards the per-port arrays indexed below; the helpers rely on it and don't check again.
  if (conn >= GW_MAX_PORTS) return;
  const unsigned port = conn;
  switch (code) {
    // The event code alone decides which record type the pointer is cast to, so each case must
    // name the type that belongs to its code.
    case eVAPI_TONE_DETECT_EVENT: ToneDetected(port, *static_cast<const VapiEvtToneDetect*>(record)); break;
    case eVAPI_TONE_GEN_CMPLT_EVENT:
      // The step is back at 0 before the SMS callback runs, so that callback finds tone generation
      // marked as finished.
      g_aucDtmfGenStep[port].store(0, kRel);
      GW_TRACE(GW_LOG_DEBUG, "VAPI_TONE_GEN_CMPLT_EVENT : ConId=%d ################\r\n", port);
      if (IsSmsPort(port)) smsToneGenCompltCB(static_cast<std::uint8_t>(port));
      break;
    case eVAPI_NTE_TRANSMIT_COMPLETE_EVENT: GW_TRACE(GW_LOG_DEBUG, "NTE_TRANSMIT_COMPLETE_EVENT on ConId:%d\r\n", port); break;
    case eVAPI_NTE_RECVD_EVENT: {
      const auto& e = *static_cast<const VapiEvtNteRecv*>(record);
      GW_TRACE(GW_LOG_DEBUG, "NTE_RECVD_EVENT on ConId:%d\r\n", port);
      GW_TRACE(GW_LOG_DEBUG, "Paylod :%d\r\n", static_cast<int>(e.uiValue1));
      GW_TRACE(GW_LOG_DEBUG, "PayloadTypeOverride :%d\r\n", e.usP2);
      GW_TRACE(GW_LOG_DEBUG, "PayloadType :%d\r\n", e.usP3);
      GW_TRACE(GW_LOG_DEBUG, "SSRC :%d\r\n", static_cast<int>(e.uiValue2));
      break;
    }
    case eVAPI_CALLER_ID_CMPLT_EVENT: {
      const auto& e = *static_cast<const VapiEvtWord*>(record);
      if (IsSmsPort(port)) smsCmpltCB(static_cast<std::uint8_t>(port));
      GW_TRACE(GW_LOG_DEBUG, "VAPI_CALLER_ID_CMPLT_EVENT > Conn:%d, Cause:%04x\r\n", port, e.usP0);
      break;
    }
    case eVAPI_CALLER_ID_DETECTED_EVENT: CallerIdDetected(port, *static_cast<const VapiEvtCidDetected*>(record)); break;
    case eVAPI_REMOTE_DETECT_EVENT: {
      const auto& e = *static_cast<const VapiEvtRemoteDetect*>(record);
      GW_TRACE(GW_LOG_DEBUG, "REMOTE event detected pkt type = %02x event = %02x\r\n", e.ucLow, e.ucHigh);
      break;
    }
    case eVAPI_FAX_SWITCH_CMPLT_EVENT: {
      const auto& e = *static_cast<const VapiEvtFaxSwitch*>(record);
      GW_TRACE(GW_LOG_DEBUG, "FAX swithover completed at VAPI forConnection %d on Event %d", port,
               static_cast<int>(e.uiReason));
      break;
    }
    default: break;
  }
}

// Reads events by function code: 0x8017 and 0x9118 report call-progress tones, 0x8802 and 0x8805
// go to the SMS side, and 0x8011 is traced as a fax state. It checks the port itself, as the
// record comes straight from Vapi_Event_Callback without that test.
void Vapi_Indication_Event(const VapiEvtUndefined* r) {
  if (r == nullptr) return;
  GW_TRACE(GW_LOG_DEBUG, "\r\n-----------------------------------\r\n");
  // For a device event uiId is not a port, so it is traced and not used as an index.
  if (r->ucDevice == 1) {
    GW_TRACE(GW_LOG_DEBUG, "EventReceived > Device=%d\r\n", static_cast<int>(r->uiId));
    return;
  }
  if (r->uiId >= GW_MAX_PORTS) return;
  const unsigned port = r->uiId;
  TimeStampPrintf("EventReceived > port=%d, fcode=%04x\r\n", port, r->usFcode);
  // Parameter k follows the reserved word; 0 past the words given.
  const std::size_t count = std::min<std::size_t>(r->usCount, VAPI_EVENT_MAX_WORDS);
  // With a count of 4, parameters 0 to 2 are words 1 to 3 and parameter 3 reads as 0. Capping
  // count at VAPI_EVENT_MAX_WORDS keeps an overstated usCount from reading beyond that.
  auto param = [&](std::size_t k) -> std::uint16_t { return k + 1 < count ? r->ausWords[k + 1] : 0; };
  // Becomes true when the event should be announced through g_abCptPending at the end.
  bool common = false;
  if (r->usFcode == 0x8017) {
    const std::uint16_t p0 = param(0);
    switch (p0) {
      case 50:
      case 96:
        // 50 and 96 report the same dial tone from two detectors and end in the same state; 51 and
        // 97 do so for ring back.
        g_aucCptKind[port].store(1, kRlx);
        g_abDialToneSeen[port].store(1, kRel);
        GW_TRACE(GW_LOG_INFO, p0 == 50 ? ">>> CO_DIAL_TONE \r\n" : ">>>FFT_CPD CO_DIAL_TONE \r\n");
        common = true;
        break;
      case 51:
      case 97:
        g_aucCptKind[port].store(2, kRlx);
        GW_TRACE(GW_LOG_INFO, p0 == 51 ? ">>> RING_BACK_TONE \r\n" : ">>>FFT_CPD RING_BACK_TONE \r\n");
        common = true;
        break;
      case 52:
      // These reports must repeat before they count, unlike 98 and 99 below, which set the same
      // kinds 3 and 4 at once.
      case 53: common = Confirm(port, p0 == 52 ? 3 : 4); break;
      case 80:
        // Silence and voice events are announced too but leave g_aucCptKind alone, so its value
        // may stem from an earlier tone.
        GW_TRACE(GW_LOG_INFO, "\r\n Primary Silence Detector Period satisfied. >>>> \r\n");
        common = true;
        break;
      case 81:
        GW_TRACE(GW_LOG_INFO, "\r\n Secondary Silence Detector Period satisfied. >>>> \r\n");
        common = true;
        break;
      case 82:
        GW_TRACE(GW_LOG_INFO, "\r\n Voice detection occurred. >>>>>>>>>> port=%d\r\n", port);
        g_abVoiceDetected[port].store(1, kRel);
        common = true;
        break;
      case 98:
      case 99:
        g_aucCptKind[port].store(p0 == 98 ? 3 : 4, kRlx);
        if (p0 == 99) GW_TRACE(GW_LOG_INFO, ">>>FFT_CPD ERROR_TONE detect : time cnt=%d, cnt=%d\r\n", 0, 0);
        common = true;
        break;
      default: break;
    }
  } else if (r->usFcode == 0x9118) {
    const std::uint16_t p0 = param(0);
    // The high byte is the detector number and bit 0 says whether the tone is on: 0x0201 is
    // detector 2 switching on, a busy tone. With bit 0 clear the event is traced and changes
    // nothing.
    const int det = p0 >> 8;
    const int on = p0 & 1;
    GW_TRACE(GW_LOG_INFO, ">>> FFT_DETECTION(9118) : DetectNumber=%d, Indication=%d \r\n", det, on);
    if (on != 0) {
      // Detectors 0, 1, 2 and 4 map to kinds 1, 2, 3 and 4; another number, 3 included, is
      // ignored.
      switch (det) {
        case 0:
          g_aucCptKind[port].store(1, kRlx);
          g_abDialToneSeen[port].store(1, kRel);
          GW_TRACE(GW_LOG_INFO, ">>> CO_DIAL_TONE \r\n");
          common = true;
          break;
        case 1:
          g_aucCptKind[port].store(2, kRlx);
          GW_TRACE(GW_LOG_INFO, ">>> RING_BACK_TONE \r\n");
          common = true;
          break;
        case 2:
          g_aucCptKind[port].store(3, kRlx);
          GW_TRACE(GW_LOG_INFO, ">>> BUSY_TONE detect : time cnt=%d, cnt=%d\r\n", 0, 0);
          common = true;
          break;
        case 4:
          g_aucCptKind[port].store(4, kRlx);
          GW_TRACE(GW_LOG_INFO, ">>> ERROR_TONE detect : time cnt=%d, cnt=%d\r\n", 0, 0);
          common = true;
          break;
        default: break;
      }
    }
  } else if (r->usFcode == 0x8802) {
    smsCmpltCB(static_cast<std::uint8_t>(port));
  } else if (r->usFcode == 0x8805) {
    smsDataEvtCB(static_cast<std::uint8_t>(port), r);
  }
  // Comes after the kind is stored, so a reader of the flag finds the new kind. Port 3 needs mask
  // bit 0x08; without it the kind is still recorded but not announced.
  if (common && (g_ucCptDetectMask.load(kRlx) & (1u << port)) != 0) g_abCptPending[port].store(1, kRel);
  if (r->usFcode == 0x8011) {
    const std::uint16_t s = param(0);
    // Keeps the index inside the 32 names; higher states are traced by number with the event's
    // header fields.
    if (s < 32) {
      GW_TRACE(GW_LOG_DEBUG, "Fax State : %s\r\n", kFaxState[s]);
    } else {
      GW_TRACE(GW_LOG_DEBUG, "Fax State : Default : %03x\r\n", s);
      GW_TRACE(GW_LOG_DEBUG, "Index for Event=%d\r\n", r->ucSeq);
      GW_TRACE(GW_LOG_DEBUG, "Command Class=%d\r\n", r->ucClass);
      GW_TRACE(GW_LOG_DEBUG, "Command Type=%d\r\n", r->ucType);
      GW_TRACE(GW_LOG_DEBUG, "Function Code=%3x\r\n", r->usFcode);
    }
  }
}

void Vapi_Event_Device() { GW_TRACE(GW_LOG_DEBUG, "Inside Device Level Event Callback\r\n"); }
void Vapi_Event_Generic() { GW_TRACE(GW_LOG_DEBUG, "Inside Generic Event Callback\r\n"); }

void Mdio_AutoDetect_CB(std::uint8_t status) {
  // The status is stored before the flag. Two changes in quick succession may be seen as one
  // event, with the later status.
  g_dwLinkStatus.store(status, kRlx);
  g_bLinkEvent.store(1, kRel);
  GW_TRACE(GW_LOG_INFO, "MDIO_AUTODETECT >>>\r\n");
  GW_TRACE(GW_LOG_INFO, "LinkStatus = %d\r\n", status);
}

void Dsp_InstallHooks() {
  // Dsp_SendCmdWait is woken by GTL_CB alone, so a command sent before this hook is in place runs
  // into its time-out.
  VCORE_SetGtlHook(GTL_CB);
  VCORE_SetLinkHook(Mdio_AutoDetect_CB);
}

namespace {
// With both seams null the alarm sleeps through SleepMs and has no way out of its loop.
std::atomic<DspAlarmSleep> g_alarm_sleep{nullptr};
std::atomic<DspAlarmGoOn> g_alarm_go_on{nullptr};
}  // namespace

void Dsp_SetAlarmSeam(DspAlarmSleep sleep, DspAlarmGoOn go_on) {
  g_alarm_sleep.store(sleep);
  g_alarm_go_on.store(go_on);
}

// Blocks its caller for ever unless the go-on seam returns false.
void Dsp_Down_Alarm() {
  // Turned off first, as the loop below does nothing to serve the watchdog.
  WATCHDOG_DISABLE();
  std::uint8_t ring = 0;
  for (unsigned half = 0;; ++half) {
    if (DspAlarmGoOn go = g_alarm_go_on.load(); go != nullptr && !go()) return;
    // One pass takes 500 ms, so the warning comes about once a second.
    if (half % 2 == 0) GW_TRACE(GW_LOG_INFO, " #### WARNNING, DSP IS IN DOWN STATE!!! CHECK BOARD!!! ####\r\n");
    // Flips on each pass, so the board status written alternates 1, 0, 1 and so on, starting with
    // 1.
    ring ^= 1;
    WriteSpiBoardStatus(int{ring});
    if (DspAlarmSleep s = g_alarm_sleep.load(); s != nullptr) s(500);
    else SleepMs(500);
  }
}
