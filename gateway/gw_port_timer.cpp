// The per-port timers and the flags the DSP receive thread raises, acted on
// once per main tick in a fixed order.
#include "gateway/gw_port_timer.h"

#include "gateway/gw_callerid.h"
#include "gateway/gw_dsp.h"
#include "gateway/gw_dsp_events.h"
#include "gateway/gw_dsp_records.h"
#include "gateway/gw_nms.h"
#include "gateway/gw_ports.h"
#include "gateway/gw_services.h"
#include "gateway/gw_tones.h"
#include "gateway/ipkts.h"
#include "gateway/ipkts_ident.h"
#include "platform/board_info.h"
#include "platform/clock.h"
#include "platform/gw_trace.h"
#include "platform/runtime_params.h"
#include "platform/watchdog.h"
#include "trunk/pstn_services.h"

namespace {

constexpr auto kRlx = std::memory_order_relaxed;
constexpr auto kAcq = std::memory_order_acquire;
constexpr std::uint16_t VOICE_OPT_TX_DISABLE = 0x0008;
constexpr std::uint8_t kDtmfGenCap = 60;

int Tick() { return static_cast<int>(g_dwMainTick.load(kRlx)); }

// A one-byte message to the call server with the port's call id.
void SendByte(std::uint8_t port, std::uint8_t code, std::uint8_t value) {
  char server[100];
  IPKTS_GetServerAddr(server, nullptr, nullptr);
  Send_IPKTS_Msg(port, g_adwCallId[port].load(kRlx), code, 1, &value, server);
}

// Takes a flag the receive thread raised: true once per raise.
bool Take(std::atomic<std::uint8_t>& flag) {
  if (flag.load(kAcq) == 0) return false;
  flag.store(0, kRlx);
  return true;
}

void PortTimer(std::uint8_t port) {
  ToneServices& s = Tone_Services();

  // 1. DTMF dialling; a digit whose completion event does not come frees
  // the dialler after 60 ticks. The receive thread clears the step on the
  // completion event, so the increase only lands on the value it read.
  if (g_aucDtmfGenStep[port].load(kAcq) == 0) Dev_Dtmf_Gen(port);
  std::uint8_t step = g_aucDtmfGenStep[port].load(kAcq);
  if (step != 0) {
    const std::uint8_t next = step + 1 > kDtmfGenCap ? 0 : static_cast<std::uint8_t>(step + 1);
    g_aucDtmfGenStep[port].compare_exchange_strong(step, next, std::memory_order_acq_rel);
  }

  // 2. The DTMF guard.
  if (const std::uint16_t g = g_awDtmfGuard[port].load(kRlx); g != 0)
    g_awDtmfGuard[port].store(static_cast<std::uint16_t>(g - 1), kRlx);

  // 3. The CTR21 two-step seize: loop closed at 20, speech path at 0.
  if (g_aucCtr21SeizeCnt[port] != 0) {
    const std::uint8_t c = --g_aucCtr21SeizeCnt[port];
    if (c == 20) {
      g_aucLoopRelay[PSTN_Group(port)] &= static_cast<std::uint8_t>(~PSTN_EvenBit(port));
      s.SetSicofiLineMode(port, 3);
    } else if (c == 0) {
      g_aucMuteRelay[PSTN_Group(port)] |= PSTN_OddBit(port);
    }
  }

  // 4. Transmit on again after the last dial digit.
  if (g_wTxDisabled[port] != 0 && --g_wTxDisabled[port] == 0 && (g_awVoiceOpt[port] & VOICE_OPT_TX_DISABLE) != 0) {
    g_awVoiceOpt[port] &= static_cast<std::uint16_t>(~VOICE_OPT_TX_DISABLE);
    s.Set_PassThru_Cmd(port, GW_TPL_VOICE_OPT);
    GW_TRACE(GW_LOG_DEBUG, "[T:%d] g_wTxDisabled[%d] == 0 >>> TX_ENABLE\r\n", Tick(), port);
  }

  // 5. Packet-loss concealment on again, not in fax mode.
  if (g_awPlcTimer[port] != 0 && --g_awPlcTimer[port] == 0 && g_abFaxMode[port] == 0) {
    g_awPlcOn[port] = 1;
    s.Set_PassThru_Cmd(port, GW_TPL_VOICE_OPT);
    GW_TRACE(GW_LOG_DEBUG, "Enable PLC >>> port=%d\r\n", port);
  }

  // 6. A busy or error count whose window passed starts again.
  {
    std::lock_guard lk(g_CptConfirmMu);
    CptConfirm& c = CptConfirmRec[port];
    if (c.ucCount != 0) {
      const auto now = static_cast<std::uint32_t>(GetMsClock());
      if (IsTimeElapsed(c.dwLast, c.dwWindow, now)) {
        GW_TRACE(GW_LOG_INFO, ">>> --- Clear CPT, cpt=%s, dur=%u, last=%u/%u\r\n",
                 c.ucKind == 3 ? "BUSY" : "ERROR", c.dwWindow, c.dwLast, now);
        c.ucKind = 0;
        c.ucCount = 0;
      }
    }
  }

  // 7. Receive on again once the first-digit delay ends.
  if (g_oFirstDigitDelayCnt[port] != 0 && --g_oFirstDigitDelayCnt[port] == 0) {
    g_oFirstDialDigitToPx[port].store(0, kRlx);
    g_awVoiceOpt2[port] &= static_cast<std::uint16_t>(~VOICE_OPT_RX_DISABLE);
    s.Set_PassThru_Cmd(port, GW_TPL_VOICE_OPT);
    GW_TRACE(GW_LOG_INFO, " g_oFirstDigitDelayCnt[%d] == 0 >>> VOICE_OPT_RX_ENABLE\r\n", port);
  }

  // 8. A dial tone.
  if (Take(g_abDialToneSeen[port])) Detect_Dialtone(port);

  // 9. A call-progress tone; busy and error re-arm the detectors.
  if (g_abCptPending[port].load(kAcq) != 0) {
    const std::uint8_t kind = g_aucCptKind[port].load(kRlx);
    PSTN_SendEventToGUSP(port, IPKTS_CPT_EVENT, 1, &kind);
    g_abCptPending[port].store(0, kRlx);
    if (kind == 3 || kind == 4) s.Set_FFTCPTTone(port);
  }

  // 10. A caller-ID block the DSP delivered.
  if (g_abCidReceived[port].load(kAcq)) {
    PSTN_ParseCallerID(port);
    g_abCidReceived[port].store(0, kRlx);
  }

  // 11. A fax tone ended: automatic fax mode, then its report.
  if (g_abFaxToneEnded[port].load(kAcq) != 0) {
    const std::uint8_t tone = g_aucFaxTone[port].load(kRlx);
    const bool t38 = g_bT38Enabled.load(kRlx) != 0;
    if ((tone == 1 || tone == 4 || tone == 16) && g_abFaxMode[port] == 0 && g_bHwTestMode.load(kRlx) == 0) {
      GW_TRACE(GW_LOG_INFO, "<<<<<<<<< AUTO FAX MODE >>>>>>>>>>>\r\n");
      if (t38) s.va_updateRealyClearSSRC(port, static_cast<std::uint8_t>(g_aucStream[port] + 1));
      g_abFaxMode[port] = 1;
      s.Set_FaxModem_PassThru(port, 1, 1);
      s.Set_PassThru_Cmd(port, GW_TPL_VOICE_OPT);
      s.Set_PassThru_Gain(port, DSP_GAIN_FAX);
    }
    const auto bit = static_cast<std::uint8_t>(1u << port);
    if ((g_ucFaxToneRptMask.load(kRlx) & bit) != 0) {
      g_ucFaxToneRptdMask.fetch_or(bit, kRlx);
      g_aucFaxTone[port].store(7, kRlx);
      const std::uint8_t seven = 7;
      PSTN_SendEventToGUSP(port, IPKTS_CPT_EVENT, 1, &seven);
    } else if (t38) {
      SendByte(port, IPKTS_FAX_TONE_RPT, tone);
    }
    g_abFaxToneEnded[port].store(0, kRlx);
    g_aucFaxTone[port].store(0xFF, kRlx);
  }

  // 12. The T.38 connection is enabled.
  if (Take(g_abFaxEnabled[port])) SendByte(port, IPKTS_FAX_TONE_RPT, 0xFD);

  // 13. Voice detected: back to voice.
  if (Take(g_abVoiceDetected[port])) {
    g_abVoiceDetFax[port] = 0;
    s.Set_FaxModem_PassThru(port, 1, 0);
    PassThruCmd_SetParam(109, 0, 0);
    s.Set_PassThru_Cmd(port, 109);
  }

  // 14. A detected digit.
  if (g_abDigitDetected[port].load(kAcq) != 0) {
    const std::uint8_t digit = g_oDigitDetectedData[port].load(kRlx);
    if (g_abDtmfDetOff[port] != 0) {
      // Detection is off: only a modem's A..D answer while voice detection
      // runs switches the path, once.
      if (g_bVoiceDetect != 0 && digit >= 16 && digit <= 19 && g_abVoiceDetFax[port] == 0) {
        g_abVoiceDetFax[port] = 1;
        s.Set_FaxModem_PassThru(port, 0, 0);
        PassThruCmd_SetParam(109, 0, 4);
        s.Set_PassThru_Cmd(port, 109);
      }
    } else {
      SendByte(port, IPKTS_DIGIT_RPT, digit);
    }
    g_abDigitDetected[port].store(0, kRlx);
    if (g_bDigitTrace.load(kRlx) != 0) GW_TRACE(GW_LOG_INFO, "g_oDigitDetectedData[%d]=%d\r\n", port, digit);
    if (g_bVoiceDetect == 0 && g_abPortActive[port].load(kRlx) == 1) {
      if (g_awPlcTimer[port] == 0) {
        g_awPlcOn[port] = 0;
        s.Set_PassThru_Cmd(port, GW_TPL_VOICE_OPT);
        GW_TRACE(GW_LOG_DEBUG, "Disable PLC >>> port=%d\r\n", port);
      }
      g_awPlcTimer[port] = 400;
    }
  }
}

}  // namespace

void Process_Port_Timer() {
  for (std::uint32_t p = g_ucFirstPort; p < GW_MAX_PORTS; ++p) PortTimer(static_cast<std::uint8_t>(p));
}

int Process_Voice_Tick() {
  accmulateVoicestat();
  Process_Port_Timer();
  return 0;
}
