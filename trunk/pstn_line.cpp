// The line record, the group bytes, the masks and the settings at their
// load values, the trunk scan and the incoming side of the line state
// machine: ringing, the caller-ID detector in the ring pauses, the DTMF
// caller ID of Denmark and Sweden, and the ground-start chain.
#include "trunk/pstn_line.h"

#include <algorithm>
#include <cstring>

#include "platform/board_info.h"
#include "platform/runtime_params.h"
#include "trunk/pstn_qmx.h"

PstnHandset pxHandset[PSTN_PORTS] = {};

// Ring-look starts at "no ring" in every port: a QMX board or SPI device
// that fails from power-on leaves the lines idle instead of ringing them.
std::uint8_t g_aucRingLook[PSTN_GROUPS] = {0xAA, 0xAA};
std::uint8_t g_ucQmxPrLook[PSTN_GROUPS] = {};
std::uint8_t g_aucLoopLook[PSTN_GROUPS] = {};
std::uint8_t g_aucMeterDet[PSTN_GROUPS] = {};
std::uint8_t g_aucMeterBase[PSTN_GROUPS] = {};
// An even bit set means the loop is open (LoopOpen sets it, LoopClose clears it), so 0x55 starts
// the ports on hook. The mute bytes use the odd bits, where set means unmuted, hence 0xAA.
std::uint8_t g_aucLoopRelay[PSTN_GROUPS] = {0x55, 0x55};
std::uint8_t g_aucMuteRelay[PSTN_GROUPS] = {0xAA, 0xAA};
std::uint8_t g_aucLedByte[PSTN_GROUPS] = {0x55, 0x55};

// One bit per port, set once the ring event for the current call has gone out. It holds back a
// second report until ring stop or PSTN_ResetLine clears it.
std::uint8_t g_ucRingEvtSent = 0;
std::uint8_t g_ucToneSwitch = 0;
std::uint8_t g_ucLoopMonArm = 0;
std::uint8_t g_ucLoopSupArmed = 0;
// Scans left before an armed port's loop monitor starts. PSTN_ScanLines decrements before it tests
// for zero, so a reload value of 0 would wrap to 255 and not fire at once.
std::uint8_t g_aucLoopMonDelay[PSTN_PORTS] = {50, 50, 50, 50, 50, 50, 50, 50};

// Both ring times count trunk scans, and both include ticks counted in the state before: ring
// detect includes the ring check's 10 ticks, ring stop the 10 silent ticks that end a burst.
std::uint16_t tmRingDetect = 35;
std::uint16_t tmRingStop = 1200;
std::uint8_t DialType = 0xFF;
std::uint16_t tmReleaseGuard[PSTN_PORTS] = {400, 400, 400, 400, 400, 400, 400, 400};
std::uint8_t PulseRate[PSTN_PORTS] = {};
std::uint16_t tmFlash[PSTN_PORTS] = {100, 100, 100, 100, 100, 100, 100, 100};
std::uint8_t FlashType[PSTN_PORTS] = {};
std::uint16_t tmLoopLost[PSTN_PORTS] = {30, 30, 30, 30, 30, 30, 30, 30};
std::uint8_t MeteringType[PSTN_PORTS] = {};
std::uint8_t TrunkType[PSTN_PORTS] = {1, 1, 1, 1, 1, 1, 1, 1};
std::uint16_t g_awMeterThreshold[PSTN_PORTS] = {200, 200, 200, 200, 200, 200, 200, 200};
std::uint16_t g_awPauseTime[PSTN_PORTS] = {400, 400, 400, 400, 400, 400, 400, 400};
std::uint8_t g_aucPulseDialQueue[PSTN_PORTS] = {};

std::uint16_t g_awMeterCount[PSTN_PORTS] = {};
std::uint8_t g_aucLastLineCmd[PSTN_PORTS] = {};
std::uint8_t g_abPrArmed[PSTN_PORTS] = {};
std::uint32_t g_adwPrArmDelay[PSTN_PORTS] = {};
std::uint8_t g_ucLedBlink = 0;

PortCidBufferRec PortCidBuffer[PSTN_MAX_PORTS];
std::atomic<std::uint8_t> g_abCidDelivered[PSTN_MAX_PORTS];
std::atomic<std::uint8_t> g_abUkAcLoad[PSTN_MAX_PORTS];
std::uint32_t g_adwUkAcLoadTicks[PSTN_MAX_PORTS] = {};
std::uint8_t g_abUkRingStart[PSTN_MAX_PORTS] = {};
std::uint8_t g_aucUkPolAtRing[PSTN_MAX_PORTS] = {};
std::uint8_t g_aucCidIdleTicks[PSTN_MAX_PORTS] = {};
std::uint8_t g_aucCidScanIdx[PSTN_MAX_PORTS] = {};
std::uint8_t g_aucRingBursts[PSTN_MAX_PORTS] = {};
std::uint8_t g_aucCtr21SeizeCnt[PSTN_MAX_PORTS] = {};

const std::uint16_t kPstnCptFreq1[GW_CPT_TONES] = {0, 350, 440, 480, 480, 350, 480};
const std::uint16_t kPstnCptFreq2[GW_CPT_TONES] = {0, 440, 480, 620, 620, 440, 620};
const std::uint16_t kPstnCptOn[GW_CPT_TONES] = {0, 280, 200, 100, 50, 28, 25};
const std::uint16_t kPstnCptOff[GW_CPT_TONES] = {1000, 0, 400, 100, 50, 0, 25};

const PstnLineOps kPstnRealLineOps = {Vapi_Create_Channel, Vapi_Destroy_Channel, Set_PassThru_Cmd,
                                      Set_PassThru_TxGain, PSTN_SendCallerID};

// The table is copied from the real operations on the first call and handed out by mutable
// reference, so replacing a member redirects the later calls made through it.
PstnLineOps& PSTN_LineOps() {
  static PstnLineOps ops = kPstnRealLineOps;
  return ops;
}

namespace {

constexpr auto kRlx = std::memory_order_relaxed;
constexpr std::uint8_t kTplCidOff = 16;
constexpr std::uint8_t kTplCidOn = 86;
constexpr std::uint8_t kTplCidSetup = 87;
// Indexed by the DTMF code: 0 to 9 are the digits, 10 is '*', 11 is '#', and 12 to 15 are 'A' to
// 'D'.
constexpr char kDigitChars[] = "0123456789*#ABCD";

// Each port's line state as the last scan left it, for the DSP receive
// thread's caller-ID digits (the record itself is the main tick's).
std::atomic<std::uint8_t> g_aucStateSeen[PSTN_PORTS];

// The fill count is written on the DSP receive thread and read and cleared
// here.
std::uint16_t CidFill(int port) {
  // The acquire pairs with the release in SetCidFill. PSTN_AddCidDigit stores a character before
  // it raises the count, so a reader that sees a count of n also sees the n characters below it.
  return std::atomic_ref<std::uint16_t>(PortCidBuffer[port].usLength).load(std::memory_order_acquire);
}
void SetCidFill(int port, std::uint16_t n) {
  std::atomic_ref<std::uint16_t>(PortCidBuffer[port].usLength).store(n, std::memory_order_release);
}

bool DtmfCidNation() { return pstn::Denmark() || pstn::Sweden(); }

// Reports an incoming ring once per call; the port's bit in g_ucRingEvtSent turns further calls
// into no-ops. This matters for the UK, where RingActiveOnStep calls it again at the second burst.
void RingReport(int port) {
  const std::uint8_t bit = PSTN_PortBit(port);
  if (g_ucRingEvtSent & bit) return;
  pstn::Report(port, EVT_PSTN_RING);
  g_ucRingEvtSent |= bit;
  g_aucDialDigitCnt[port] = 3;
  g_oFirstDialDigitToPx[port].store(0, kRlx);
}

// The result is traced and not acted on. After a failure in the idle state, IdleStep tries again
// on a later silent scan as long as the port has no channel.
void CreateChannel(int port, bool from_idle) {
  const std::int32_t r = PSTN_LineOps().create_channel(static_cast<std::uint8_t>(port));
  if (from_idle) PSTN_LINE_TRACE("Process_IPKTS_Msg : Vapi_Create_Channel : %d ********************** \r\n", int(r));
  else PSTN_LINE_TRACE("Process_IPKTS_Msg : Vapi_Create_Channel : %d **************** \r\n", int(r));
}

// Starts the detector in a ring pause. The gain and the template parameter are set before the "on"
// command that relies on them, and the set-up command follows. bCidDetOn says the detector is
// running; bCidDetUsed stays set after it is switched off, so RingActiveOnStep can tell a first
// start from a repeat.
void CidDetectOn(int port) {
  PstnHandset& h = pxHandset[port];
  SetSicofiLineMode(port, 2);
  PSTN_LINE_TRACE("CID Ena port %d, val %d/%d\r\n", port, 0, h.wRingOnTimer);
  const std::uint16_t n = NationCode;
  const std::uint8_t gain = (n == 0x27FF || n == 0xB27F || n == NATION_UK) ? 40 : 38;
  const auto p = static_cast<std::uint8_t>(port);
  PSTN_LineOps().tx_gain(p, gain, 0);
  PassThruCmd_SetParam(kTplCidOn, 0, 1);
  PSTN_LineOps().pass_thru_cmd(p, kTplCidOn);
  PSTN_LineOps().pass_thru_cmd(p, kTplCidSetup);
  PSTN_LINE_TRACE("[%d] Enabled CIDDetection : port=%d !!!!!!\r\n", pstn::Tick(), port);
  CidDetFlags[port].bCidDetOn = 1;
  CidDetFlags[port].bCidDetUsed = 1;
}

// Back on hook after ringing that was never confirmed.
void RingCheckToIdle(int port) {
  PstnHandset& h = pxHandset[port];
  PSTN_LINE_TRACE("[%d] PSTN_UpdateLineState : RING_CHECK_STATE >> IDLE_STATE $$$$$$$$$$$$$$$\r\n", pstn::Tick());
  PSTN_LINE_TRACE("R_Ch (%d/%d) > R_IDLE\r\n", port, h.wRingOnTimer);
  h.wRingOnTimer = 0;
  h.oLineState = IDLE_STATE;
  SetSicofiLineMode(port, 1);
  // For Denmark and Sweden, IdleStep creates a channel again once the port has none, and that step
  // also clears the collected digits and the scan index.
  pstn::DestroyIfAny(port);
}

// Takes the present polarity as the reference and reloads the port's time left from its loop-lost
// setting.
void SwedishPolarityReference(int port) {
  g_aucPrPolRef[port] = pstn::Polarity(port);
  g_awPrTimeLeft[port] = tmLoopLost[port];
}

// Handles an on-hook line. A ring tick leads towards the ringing states. In silence, Denmark and
// Sweden keep a channel open so that DTMF caller ID sent before the ringing can be received; other
// nations do nothing.
void IdleStep(int port) {
  PstnHandset& h = pxHandset[port];
  if (pstn::RingTick(port)) {
    PSTN_LINE_TRACE("[%d] PSTN_UpdateLineState : IDLE_STATE >> RING_CHECK_STATE, ringlook=%02x \r\n", pstn::Tick(),
                    g_aucRingLook[PSTN_Group(port)]);
    if (pstn::Sweden()) {
      // Sweden does its ring check here instead of in RING_CHECK_STATE. The 31st ring tick moves
      // on with the timer at 31, so with the default ring-detect time of 35 the ring is reported
      // four ring ticks later. A silent tick without digits sets the count back to 0.
      if (++h.wRingOnTimer > 30) {
        PSTN_LINE_TRACE("[%d] PSTN_UpdateLineState : RING_CHECK_STATE >> RING_START_STATE $$$$$$$\r\n", pstn::Tick());
        h.oLineState = RING_START_STATE;
        h.wRingOffTimer = 0;
      }
      return;
    }
    h.oLineState = RING_CHECK_STATE;
    h.wRingOnTimer = 1;
    if (pstn::Uk()) {
      g_abUkRingStart[port] = 1;
      // The polarity at the first ring tick is the reference that RingStartStep compares with to
      // recognise a UK line reversal.
      g_aucUkPolAtRing[port] = pstn::Polarity(port);
    }
    return;
  }
  if (!DtmfCidNation()) return;
  if (!pstn::HasChannel(port)) {
    SetSicofiLineMode(port, 1);
    // Cleared before the connection exists: digits can arrive on it while
    // its set-up commands are still going out, and must not be wiped.
    SetCidFill(port, 0);
    g_aucCidIdleTicks[port] = 0;
    g_aucCidScanIdx[port] = 0;
    // PSTN_AddCidDigit looks for the start marker in the first byte. A marker left from an earlier
    // call would make it append new characters without waiting for a new one.
    if (pstn::Sweden()) PortCidBuffer[port].aucData[0] = 0;
    CreateChannel(port, true);
    if (pstn::Sweden()) {
      SwedishPolarityReference(port);
      h.wRingOnTimer = 0;
    }
    return;
  }
  if (CidFill(port) == 0) {
    h.wRingOnTimer = 0;
    return;
  }
  PSTN_LINE_TRACE("PSTN_UpdateLineState : IDLE_STATE >> proxy_RING_CHECK_STATE for Denmark\r\n");
  // Digits have arrived without ringing. The state is borrowed so that the silent ticks of
  // RingCheckStep scan the buffer, while real ring ticks can still complete the ring check from a
  // count of 1.
  h.oLineState = RING_CHECK_STATE;
  h.wRingOnTimer = 1;
  if (pstn::Sweden()) SwedishPolarityReference(port);
}

// A silent tick of RING_CHECK_STATE with DTMF caller-ID digits collected.
void ScanDtmfCallerId(int port, std::uint16_t fill) {
  std::uint8_t& idx = g_aucCidScanIdx[port];
  std::uint8_t* data = PortCidBuffer[port].aucData;
  const bool se = pstn::Sweden();
  const char end = se ? 'C' : '#';
  // A Swedish 'D' restarts the buffer under the scan: scan it again from
  // its start rather than past its end.
  if (idx > fill) idx = 0;
  if (idx == fill) {
    // The scan has caught up with the received digits. The 201st such tick without a new character
    // gives up and returns the line to idle, whether or not a number was delivered.
    if (++g_aucCidIdleTicks[port] > 200) RingCheckToIdle(port);
    return;
  }
  if (g_abCidDelivered[port].load(std::memory_order_acquire) == 1 || data[idx] != end) {
    ++idx;
    g_aucCidIdleTicks[port] = 0;
    return;
  }
  const char first = static_cast<char>(data[0]);
  if (first == 'A' || (se && first == 'D')) {
    char number[21] = {};
    // The start and end markers are not part of the number: "A1234#" has a fill of 6, so 4
    // characters are copied from the second byte on. The limits turn a fill below 2 into an empty
    // number and leave room for the closing zero in the 21 bytes.
    const int n = std::clamp(static_cast<int>(fill) - 2, 0, 20);
    std::memcpy(number, data + 1, static_cast<std::size_t>(n));
    PSTN_LineOps().send_caller_id(static_cast<std::uint8_t>(port), number, nullptr, static_cast<std::uint8_t>(n), 0);
  }
  CidDetFlags[port].bCidDetOn = 0;
  // Set even when the start marker was wrong and nothing was sent. Together with bCidDetUsed it
  // keeps RingActiveOnStep from starting the detector in the ring pauses of this call.
  g_abCidDelivered[port].store(1, std::memory_order_release);
  data[std::min<std::size_t>(fill, PSTN_CID_MAX_CHARS)] = 0;
  CidDetFlags[port].bCidDetUsed = 1;
  PSTN_LINE_TRACE("[CID] port %d, number %s, len %d\r\n", port, reinterpret_cast<const char*>(data), int(fill));
}

// Confirms ringing over 10 ring ticks, the first of which IdleStep has already counted. A silent
// tick drops the line to idle at once, unless DTMF digits are waiting; then it is spent on
// scanning them.
void RingCheckStep(int port) {
  PstnHandset& h = pxHandset[port];
  if (pstn::RingTick(port)) {
    if (++h.wRingOnTimer != 10) return;
    PSTN_LINE_TRACE("[%d] PSTN_UpdateLineState : RING_CHECK_STATE >> RING_START_STATE $$$$$$$\r\n", pstn::Tick());
    h.oLineState = RING_START_STATE;
    h.wRingOffTimer = 0;
    // The channel is made before the first ring pause, because CidDetectOn sends its commands to
    // the port without creating one.
    if (!CidDetFlags[port].bCidDetOn && !CidDetFlags[port].bCidDetUsed && !pstn::HasChannel(port))
      CreateChannel(port, false);
    return;
  }
  const std::uint16_t fill = DtmfCidNation() ? CidFill(port) : 0;
  if (fill == 0) {
    RingCheckToIdle(port);
    return;
  }
  ScanDtmfCallerId(port, std::min<std::uint16_t>(fill, PSTN_CID_MAX_CHARS));
}

// Waits for the ring to last long enough to report. The on-timer carries over from the ring check,
// so with 10 ticks behind it and the default of 35, the 25th ring tick here reports.
void RingStartStep(int port) {
  PstnHandset& h = pxHandset[port];
  if (pstn::RingTick(port)) {
    h.wRingOffTimer = 0;
    // At or past: a ring-detect time below the 10 ticks of the ring check
    // still reports.
    if (++h.wRingOnTimer >= tmRingDetect) {
      PSTN_LINE_TRACE("[%d] PSTN_UpdateLineState : RING_START_STATE >> RING_ACTIVEON_STATE $$$$$$\r\n", pstn::Tick());
      PSTN_LINE_TRACE("R_ST > R_ON\r\n");
      h.oLineState = RING_ACTIVEON_STATE;
      RingReport(port);
    }
    return;
  }
  if (pstn::Uk() && g_abUkRingStart[port] == 1) {
    const bool qmx = PSTN_QmxInstalled(port);
    // With a QMX board the reversal is read from the polarity. Without one it is inferred from the
    // length of the apparent ring: 13 to 30 ticks followed by silence count as a reversal, 12 or
    // 31 do not.
    const bool reversal =
        qmx ? pstn::Polarity(port) != g_aucUkPolAtRing[port] : (h.wRingOnTimer > 12 && h.wRingOnTimer <= 30);
    if (reversal) {
      g_oFirstDialDigitToPx[port].store(0, kRlx);
      // The line goes on as if ringing, but no ring event is sent here. The reversal will count as
      // the first burst, so RingActiveOnStep reports at the second.
      h.oLineState = RING_ACTIVEON_STATE;
      g_abUkRingStart[port] = 0;
      h.wRingOffTimer = 0;
      g_aucDialDigitCnt[port] = 3;
      PSTN_LINE_TRACE("PSTN_UpdateLineState : RING_START_STATE >> RING_ACTIVEON_STATE $$$$$$\r\n");
      PSTN_LINE_TRACE("R_Line Reversal(%d/%d) QMX %d > R_ON\r\n", port, h.wRingOnTimer, qmx ? 1 : 0);
      return;
    }
  }
  // One silent tick is tolerated, and a ring tick resets the count. Two in a row end the attempt,
  // and the caller-ID flags are cleared so that the next call can start the detector afresh.
  if (++h.wRingOffTimer < 2) return;
  PSTN_LINE_TRACE("[%d] PSTN_UpdateLineState : RING_START_STATE >> IDLE_STATE $$$$$$$$$$$\r\n", pstn::Tick());
  PSTN_LINE_TRACE("R_ST(%d/%d) > R_IDLE\r\n", port, h.wRingOnTimer);
  h.wRingOnTimer = 0;
  h.oLineState = IDLE_STATE;
  SetSicofiLineMode(port, 1);
  g_oFirstDialDigitToPx[port].store(1, kRlx);
  pstn::CidDetectOff(port, false);
  CidDetFlags[port].bCidDetUsed = 0;
  pstn::DestroyIfAny(port);
}

// Follows a ring burst until 10 silent ticks in a row end it. The detector starts from the second
// silent tick, early in the pause.
void RingActiveOnStep(int port) {
  PstnHandset& h = pxHandset[port];
  if (pstn::RingTick(port)) {
    h.wRingOffTimer = 0;
    ++h.wRingOnTimer;
    return;
  }
  ++h.wRingOffTimer;
  if (h.wRingOffTimer >= 2) {
    const PstnCidDetFlags& f = CidDetFlags[port];
    const std::uint8_t bursts = g_aucRingBursts[port];
    // The first line covers the pause after the first burst. The second allows one more start
    // after the second burst, provided no caller ID was delivered. CidDetectOn sets both flags, so
    // the following ticks of the same pause do not start it again.
    if ((f.bCidDetUsed == 0 && bursts == 0) ||
        (f.bCidDetOn == 0 && bursts == 1 && g_abCidDelivered[port].load(std::memory_order_acquire) != 1))
      CidDetectOn(port);
  }
  if (h.wRingOffTimer != 10) return;
  PSTN_LINE_TRACE("[%d] PSTN_UpdateLineState : RING_ACTIVEON_STATE >> RING_ACTIVEOFF_STATE $$$$$$$$$\r\n",
                  pstn::Tick());
  PSTN_LINE_TRACE("R_ON > R_OFF\r\n");
  // The off-timer is not cleared and enters the next state at 10, so those ticks count towards the
  // ring-stop time.
  h.oLineState = RING_ACTIVEOFF_STATE;
  h.wRingOnTimer = 0;
  ++g_aucRingBursts[port];
  if (pstn::Uk() && g_aucRingBursts[port] == 2) RingReport(port);
}

// Waits in the pause between bursts, either for the next burst or for the ring-stop time that ends
// the call.
void RingActiveOffStep(int port) {
  PstnHandset& h = pxHandset[port];
  if (pstn::RingTick(port)) {
    // A silent tick clears the on-timer, so 10 ring ticks in a row are needed. Shorter glitches
    // neither start a burst nor reset the off-timer.
    if (++h.wRingOnTimer != 10) return;
    PSTN_LINE_TRACE("[%d] PSTN_UpdateLineState : RING_ACTIVEOFF_STATE >> RING_ACTIVEON_STATE $$$$$$$\r\n",
                    pstn::Tick());
    PSTN_LINE_TRACE("R_OFF > R_ON\r\n");
    h.oLineState = RING_ACTIVEON_STATE;
    h.wRingOffTimer = 0;
    PSTN_AcLoadOff(port);
    // Switches the detector off but leaves bCidDetUsed set, which is why the next pause is judged
    // by the burst count and the delivered flag.
    pstn::CidDetectOff(port, false);
    return;
  }
  h.wRingOnTimer = 0;
  // At or past: a ring-stop time below the 10 silent ticks that start the
  // pause still ends the call.
  if (++h.wRingOffTimer >= tmRingStop) {
    PSTN_LINE_TRACE("[%d] PSTN_UpdateLineState ringstop=%d : RING_ACTIVEOFF_STATE >> IDLE_STATE $$$$$$\r\n",
                    pstn::Tick(), tmRingStop);
    PSTN_LINE_TRACE("R_0FF > IDLE\r\n");
    h.oLineState = IDLE_STATE;
    SetSicofiLineMode(port, 1);
    g_oFirstDialDigitToPx[port].store(1, kRlx);
    h.wRingOffTimer = 0;
    pstn::Report(port, EVT_PSTN_RINGSTOP);
    g_ucRingEvtSent &= static_cast<std::uint8_t>(~PSTN_PortBit(port));
    // Detection goes off before the channel is destroyed, because switching it off sends commands
    // to the port's channel.
    pstn::CidDetectOff(port, false);
    CidDetFlags[port].bCidDetUsed = 0;
    pstn::DestroyIfAny(port);
    PSTN_ResetPortMonitor(port);
  }
  if (g_abUkAcLoad[port].load(std::memory_order_acquire)) {
    // The count is tested before it is raised, so values 0 to 9 pass and the load is removed on
    // the 11th silent tick after the count was cleared.
    if (g_adwUkAcLoadTicks[port]++ > 9) {
      PSTN_AcLoadOff(port);
      g_adwUkAcLoadTicks[port] = 0;
      g_abUkAcLoad[port].store(0, std::memory_order_release);
      PSTN_LINE_TRACE("[BT] AC Load Disable(port %d)\r\n", port);
    }
  }
}

// Runs the ground-start chain. The first two states count every tick without looking at the ring
// input, and the on-timer runs through both: from 0, the 21st tick enters GROUND_START_STATE and
// the 181st reports the call.
void GroundStep(int port) {
  PstnHandset& h = pxHandset[port];
  switch (h.oLineState) {
    case GROUND_CHECK_STATE:
      if (++h.wRingOnTimer > 20) {
        PSTN_LINE_TRACE("[%d] PSTN_UpdateLineState : GROUND_CHECK_STATE >> GROUND_START_STATE $$$$$$$$$$$\r\n",
                        pstn::Tick());
        h.oLineState = GROUND_START_STATE;
        h.wRingOffTimer = 0;
      }
      return;
    case GROUND_START_STATE:
      h.wRingOffTimer = 0;
      if (++h.wRingOnTimer > 180) {
        PSTN_LINE_TRACE("[%d] PSTN_UpdateLineState : GROUND_START_STATE >> GROUND_ACTIVE_STATE $$$$$$$$$\r\n",
                        pstn::Tick());
        const std::uint8_t body = 1;
        pstn::Report(port, EVT_PSTN_RING, 1, &body);
        // Marks the ring as reported, so the RingReport call that comes once real ringing is
        // confirmed sends no second event.
        g_ucRingEvtSent |= PSTN_PortBit(port);
        h.oLineState = GROUND_ACTIVE_STATE;
      }
      return;
    case GROUND_ACTIVE_STATE:
      if (pstn::RingTick(port)) {
        PSTN_LINE_TRACE("[%d] PSTN_UpdateLineState : GROUND_ACTIVE_STATE >> RING_START_STATE $$$$$$$$$$\r\n",
                        pstn::Tick());
        h.wRingOffTimer = 0;
        // The on-timer is still above 180 here, so with the default ring-detect time the next ring
        // tick goes straight on to RING_ACTIVEON_STATE.
        h.oLineState = RING_START_STATE;
      }
      return;
    default:
      return;
  }
}

}  // namespace

namespace pstn {

void Report(int port, std::uint8_t code, std::uint16_t length, const std::uint8_t* body) {
  PSTN_SendEventToGUSP(static_cast<std::uint8_t>(port), code, length, body);
}

void DestroyIfAny(int port) {
  if (HasChannel(port)) PSTN_LineOps().destroy_channel(static_cast<std::uint8_t>(port));
}

// Does nothing unless the detector is on, so callers need not check first. It puts the gain index
// back to 0 and leaves bCidDetUsed alone; steps that return the line to idle clear that flag
// themselves.
void CidDetectOff(int port, bool talking) {
  if (CidDetFlags[port].bCidDetOn != 1) return;
  CidDetFlags[port].bCidDetOn = 0;
  if (talking)
    PSTN_LINE_TRACE("[%d] PSTN_UpdateLineState[TALK_OUTGOING_STATE] >>> VAPI_DisableCIDDetection $$$$\r\n", Tick());
  else PSTN_LINE_TRACE("[%d] PSTN_UpdateLineState : Set_PassThru_Cmd >>> VAPI_DisableCIDDetection $$$$\r\n", Tick());
  const auto p = static_cast<std::uint8_t>(port);
  PSTN_LineOps().pass_thru_cmd(p, kTplCidOff);
  PSTN_LineOps().tx_gain(p, 0, 0);
}

}  // namespace pstn

// Puts the line data back to its load values. The caller-ID buffers are cleared with a plain
// memset, not synchronised with PSTN_AddCidDigit, so this must run before the DSP receive thread
// starts.
void PSTN_InitDefaults() {
  std::memset(pxHandset, 0, sizeof pxHandset);  // every port IDLE_STATE
  for (int g = 0; g < PSTN_GROUPS; ++g) {
    g_aucRingLook[g] = 0xAA;
    g_ucQmxPrLook[g] = g_aucLoopLook[g] = g_aucMeterDet[g] = g_aucMeterBase[g] = 0;
    g_aucLoopRelay[g] = 0x55;
    g_aucMuteRelay[g] = 0xAA;
    g_aucLedByte[g] = 0x55;
  }
  g_ucRingEvtSent = g_ucToneSwitch = g_ucLoopMonArm = g_ucLoopSupArmed = 0;
  DialType = 0xFF;
  tmRingDetect = 35;
  tmRingStop = 1200;
  NationCode = NATION_DEFAULT;
  for (int p = 0; p < PSTN_PORTS; ++p) {
    g_aucLoopMonDelay[p] = 50;
    TrunkType[p] = 1;
    FlashType[p] = 0;
    PulseRate[p] = 0;
    MeteringType[p] = 0;
    g_aucPulseDialQueue[p] = 0;
    g_awMeterThreshold[p] = 200;
    tmReleaseGuard[p] = 400;
    g_awPauseTime[p] = 400;
    tmFlash[p] = 100;
    tmLoopLost[p] = 30;
    g_awMeterCount[p] = 0;
    g_aucLastLineCmd[p] = 0;
    g_abPrArmed[p] = 0;
    g_adwPrArmDelay[p] = 0;
    std::memset(&PortCidBuffer[p], 0, sizeof PortCidBuffer[p]);
    g_abCidDelivered[p].store(0, kRlx);
    g_abUkAcLoad[p].store(0, kRlx);
    g_adwUkAcLoadTicks[p] = 0;
    g_abUkRingStart[p] = 0;
    g_aucUkPolAtRing[p] = 0;
    g_aucCidIdleTicks[p] = 0;
    g_aucCidScanIdx[p] = 0;
    g_aucRingBursts[p] = 0;
    g_aucCtr21SeizeCnt[p] = 0;
    g_aucStateSeen[p].store(IDLE_STATE, kRlx);
    CidDetFlags[p] = {};
  }
  for (int i = 0; i < GW_CPT_TONES; ++i) {
    g_awCptFreq1[i] = kPstnCptFreq1[i];
    g_awCptFreq2[i] = kPstnCptFreq2[i];
    CptOnTable[i] = kPstnCptOn[i];
    CptOffTable[i] = kPstnCptOff[i];
  }
  g_ucLedBlink = 0;
  PSTN_QmxLoadDefaults();
  // The fax configuration thread handles start cleared with the DSP
  // channel layer's own start values; no thread runs this early.
}

// Runs one step for the port's current state. PSTN_ScanLines calls it once per scan, so the timers
// in the steps count scans.
void PSTN_UpdateLineState(int port) {
  switch (pxHandset[port].oLineState) {
    case IDLE_STATE: IdleStep(port); return;
    case RING_CHECK_STATE: RingCheckStep(port); return;
    case RING_START_STATE: RingStartStep(port); return;
    case RING_ACTIVEON_STATE: RingActiveOnStep(port); return;
    case RING_ACTIVEOFF_STATE: RingActiveOffStep(port); return;
    case GROUND_CHECK_STATE:
    case GROUND_START_STATE:
    case GROUND_ACTIVE_STATE: GroundStep(port); return;
    default: PSTN_UpdateOffHookState(port); return;
  }
}

// One pass of the main tick: posted actions, then inputs, then each port's step, then metering and
// loop supervision. Running the actions first lets a seize or release take effect before the port
// is stepped in the same scan.
int PSTN_ScanLines() {
  // Line actions that other threads hand to the main tick, before the
  // status read.
  PSTN_RunLineActions();
  // Without the SPI device (start-up could not open it) there is no QMX
  // board to read or write: the inputs keep their values.
  if (GW_SpiDevice()) PSTN_ReadQmxPrLook();
  for (int p = static_cast<int>(g_ucFirstPort); p < PSTN_PORTS; ++p) {
    PSTN_UpdateLineState(p);
    // Published after the step, so the DSP receive thread can judge the state without touching the
    // record. It may see a value up to a scan old.
    g_aucStateSeen[p].store(pxHandset[p].oLineState, kRlx);
    const std::uint8_t bit = PSTN_PortBit(p);
    // The delay is decremented just while the port is armed. With a reload of 50, the monitor
    // starts on the 50th scan, the one that saw the arming included if a line action set the bit.
    if ((g_ucLoopMonArm & bit) && --g_aucLoopMonDelay[p] == 0) {
      g_ucLoopMonArm &= static_cast<std::uint8_t>(~bit);
      g_aucLoopMonDelay[p] = 50;
      PSTN_StartLoopMonitor(p);
    }
  }
  PSTN_MeteringMonitor();
  PSTN_LoopSupervision();
  return 0;
}

// Lets a caller ID be delivered again and makes the next ring pause count as the first one.
void PSTN_ClearConnFlags(std::uint8_t port) {
  if (port >= PSTN_PORTS) return;
  g_abCidDelivered[port].store(0, std::memory_order_release);
  g_aucRingBursts[port] = 0;
}

// Takes a DTMF character on the DSP receive thread. Digits are accepted in the idle and ring-check
// states alone, which relies on the numeric order of the state values. Characters that do not fit
// are dropped.
void PSTN_AddCidDigit(std::uint8_t port, std::uint8_t code) {
  if (code > 15 || port >= PSTN_PORTS) return;
  if (g_aucStateSeen[port].load(kRlx) > RING_CHECK_STATE) return;
  const auto c = static_cast<std::uint8_t>(kDigitChars[code]);
  std::uint8_t* data = PortCidBuffer[port].aucData;
  std::uint16_t n = CidFill(port);
  if (!pstn::Sweden()) {
    if (n >= PSTN_CID_MAX_CHARS) return;
    // The character goes in before the count is raised; the other way round, the main tick could
    // read a byte not yet written.
    data[n] = c;
    SetCidFill(port, static_cast<std::uint16_t>(n + 1));
    return;
  }
  g_aucCidIdleTicks[port] = 0;
  if (data[0] != 'A' && data[0] != 'D') {
    // Each character overwrites the first byte until it is 'A' or 'D'. The fill count stays 0, so
    // IdleStep does not react to noise before the marker.
    data[0] = c;  // waiting for the start marker
    return;
  }
  if (c == 'D') {
    data[0] = 'D';
    // The count drops back to 1, which may leave the scan index beyond it; ScanDtmfCallerId then
    // starts over.
    SetCidFill(port, 1);
    return;
  }
  // The marker was stored without being counted. After 'D', a '5' therefore goes into the second
  // byte and the count becomes 2.
  if (n == 0) n = 1;
  if (n >= PSTN_CID_MAX_CHARS) return;
  data[n] = c;
  SetCidFill(port, static_cast<std::uint16_t>(n + 1));
}

// Forces the port to idle from any state without reporting an event, and clears its ring, tone and
// supervision bits so that nothing carries over into the next call. Returns -1 for a port out of
// range.
int PSTN_ResetLine(std::uint8_t port) {
  if (port >= PSTN_PORTS) return -1;
  const auto keep = static_cast<std::uint8_t>(~PSTN_PortBit(port));
  pstn::Unmute(port);
  g_ucRingEvtSent &= keep;
  g_ucToneSwitch &= keep;
  g_ucLoopSupArmed &= keep;
  g_awMeterCount[port] = 0;
  g_oFirstDialDigitToPx[port].store(1, kRlx);
  PstnHandset& h = pxHandset[port];
  h.oLineState = IDLE_STATE;
  g_aucPulseDialQueue[port] = 0;
  h.dwStateTimer = 0;
  h.wRingOnTimer = 0;
  h.wRingOffTimer = 0;
  pstn::DestroyIfAny(port);
  return 0;
}

// Ends UK ring monitoring for the port. Clearing the tick count gives the next AC load its full
// time.
void PSTN_ResetPortMonitor(int port) {
  if (port < 0 || port >= PSTN_PORTS) return;
  g_adwUkAcLoadTicks[port] = 0;
  g_abUkRingStart[port] = 0;
  g_abUkAcLoad[port].store(0, std::memory_order_release);
  PSTN_AcLoadOff(port);
}

std::uint8_t PSTN_CallerIdChecksum(std::uint8_t port, std::uint8_t length) {
  if (port >= PSTN_PORTS) return 0xFF;
  // The fill count is capped at the buffer size, so the checksum is told of no more bytes than the
  // buffer holds.
  const std::size_t stored = std::min<std::size_t>(CidFill(port), GW_CID_BUFFER_SIZE);
  return CallerIdChecksum(PortCidBuffer[port].aucData, stored, length);
}
