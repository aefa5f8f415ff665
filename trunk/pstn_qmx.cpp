/*
 * Reads the status of the two port groups over SPI into shared look bytes, sets the LED bytes from
 * them and writes LEDs and relays back in the same pass. Metering and loop supervision work on
 * those stored bytes, not on the bus, so they see something new only after a status read. Both
 * count scans per port and report through PSTN_SendEventToGUSP, and a lost loop also moves the
 * port to RELEASE_STATE, which ends its supervision. The AC loads go another way: an atomic byte,
 * one bit per port, written out through GPIO.
 */
#include "trunk/pstn_qmx.h"

#include <cstdio>
#include <mutex>

#include "gateway/gw_services.h"
#include "platform/board_info.h"
#include "platform/gw_trace.h"
#include "platform/watchdog.h"

std::uint8_t g_aucMeterStable[PSTN_PORTS] = {};
std::uint32_t g_adwMeterNormal[PSTN_PORTS] = {};
std::uint16_t g_awLoopLostLeft[PSTN_PORTS] = {};
std::uint8_t g_aucPrPolRef[PSTN_PORTS] = {};
// The 30 is repeated in PSTN_QmxLoadDefaults, so both places have to change together.
std::uint16_t g_awPrTimeLeft[PSTN_PORTS] = {30, 30, 30, 30, 30, 30, 30, 30};
std::uint8_t g_ucLedBlinkCnt = 0;
std::atomic<std::uint8_t> g_ucAcLoad{0xFF};

namespace {

constexpr std::uint8_t kLoopLostCause = 0x0C;
constexpr std::uint8_t kEvenBits = 0x55;

int FirstPort() { return static_cast<int>(g_ucFirstPort); }

bool Sweden() { return NationCode == NATION_SWEDEN; }

// 0 or 1: the port's polarity input.
std::uint8_t Polarity(int port) { return (g_ucQmxPrLook[PSTN_Group(port)] & PSTN_PolarityBit(port)) ? 1 : 0; }

// True while there is no ring: the input is low during a burst, which is when SwedishSupervision
// counts its ring ticks.
bool RingLookSet(int port) { return g_aucRingLook[PSTN_Group(port)] & PSTN_OddBit(port); }

void Report(int port, std::uint8_t code, std::uint16_t length = 0, const std::uint8_t* body = nullptr) {
  PSTN_SendEventToGUSP(static_cast<std::uint8_t>(port), code, length, body);
}

// One group's status: false when the read failed (nothing is stored).
bool ReadStatus(int group) {
  board::SpiDevice* spi = GW_SpiDevice();
  std::uint8_t b[QMX_STATUS_SIZE] = {static_cast<std::uint8_t>(group + 1), QMX_CMD_STATUS, 0, 0, 0, 0};
  // A short answer is as unusable as a failed one.
  if (!spi || spi->Read(b) != static_cast<long>(sizeof b)) return false;
  return PSTN_StoreQmxStatus(group, b);
}

// The detector bit d and its reference b of a port (types 1 to 3: the odd
// bit; 4 and 5: the polarity bit of the detector byte).
std::uint8_t DetectorMask(int port) {
  const std::uint8_t t = MeteringType[port];
  return (t == 4 || t == 5) ? PSTN_PolarityBit(port) : PSTN_OddBit(port);
}
bool Detector(int port) { return g_aucMeterDet[PSTN_Group(port)] & DetectorMask(port); }
bool Base(int port) { return g_aucMeterBase[PSTN_Group(port)] & DetectorMask(port); }
void SetBase(int port, bool v) {
  std::uint8_t& b = g_aucMeterBase[PSTN_Group(port)];
  b = static_cast<std::uint8_t>(v ? b | DetectorMask(port) : b & ~DetectorMask(port));
}

// Counts up, restarting at 0 once past the port's threshold.
void CountPulse(int port) {
  // With a threshold of 20 the 21st call puts the count back to 0, so it stays between 0 and the
  // threshold.
  if (++g_awMeterCount[port] > g_awMeterThreshold[port]) g_awMeterCount[port] = 0;
}

void LoopLost(int port) {
  PstnHandset& h = pxHandset[port];
  // The flag decides whether the cause is sent and is set to 1 only afterwards. Setting it first
  // would drop the cause from every report.
  if (h.oDtmfOutgoing == 1) {
    Report(port, EVT_PSTN_LOOPLOST);
  } else {
    const std::uint8_t cause = kLoopLostCause;
    Report(port, EVT_PSTN_LOOPLOST, 1, &cause);
  }
  h.oDtmfOutgoing = 1;
  g_aucMuteRelay[PSTN_Group(port)] &= static_cast<std::uint8_t>(~PSTN_OddBit(port));
  g_ucLoopSupArmed &= static_cast<std::uint8_t>(~PSTN_PortBit(port));
  h.dwStateTimer = 8;
  h.oLineState = RELEASE_STATE;
}

// A reversal the Swedish supervision counted, from the polarity (step 1)
// or, without the QMX board, from the ring-look input (step 2).
void CountedReversal(int port, bool from_polarity) {
  // Any pending delay is cancelled, even if the last command was not an answer, so step 3 of
  // SwedishSupervision does not take a new reference after this reversal.
  g_adwPrArmDelay[port] = 0;
  if (g_aucLastLineCmd[port] != CMD_PSTN_ANSWER) return;
  if (g_abPrArmed[port]) {
    if (from_polarity) GW_TRACE(GW_LOG_INFO, "PR : PSTN_LoopSupervision[SWEDEN] >>> EVT_PSTN_LOOPLOST\r\n");
    else if (pxHandset[port].oDtmfOutgoing == 1)
      GW_TRACE(GW_LOG_INFO, "PR, No QMX : PSTN_LoopSupervision[SWEDEN] >>> EVT_PSTN_LOOPLOST");
    else GW_TRACE(GW_LOG_INFO, "PR, No QMX : PSTN_LoopSupervision[SWEDEN] >>> EVT_PSTN_LOOPLOST, 0x0C");
    LoopLost(port);
    return;
  }
  // The first reversal after the answer is the far end answering.
  g_abPrArmed[port] = 1;
  if (from_polarity) {
    g_awPrTimeLeft[port] = tmLoopLost[port];
    // The new polarity becomes the reference, so the next reversal is the change back, and that
    // one loses the loop.
    g_aucPrPolRef[port] = Polarity(port);
    GW_TRACE(GW_LOG_INFO, "PR : CMD_PSTN_ANSWER > port=%d\r\n", port);
  } else {
    GW_TRACE(GW_LOG_INFO, "PR, No QMX : CMD_PSTN_ANSWER > port=%d, pxHandset[lCkt].wRingOnTimer=%d\r\n", port,
             pxHandset[port].wPrRingTicks);
  }
}

void SwedishSupervision(int port) {
  PstnHandset& h = pxHandset[port];
  if (g_ucLoopSupArmed & PSTN_PortBit(port)) {
    // 1. Polarity. The countdown is 16 bits and, after a seize, runs on
    // from its wrap once it has counted a reversal.
    const std::uint8_t pol = Polarity(port);
    // One scan at the reference polarity reloads the countdown. With tmLoopLost at 30 a reversal
    // counts only after 30 differing scans in a row.
    if (pol == g_aucPrPolRef[port]) {
      g_awPrTimeLeft[port] = tmLoopLost[port];
    } else {
      std::printf("PR Time(%d)%d,0x%02x\r\n", port, g_awPrTimeLeft[port], pol);
      if (--g_awPrTimeLeft[port] == 0) CountedReversal(port, true);
    }
    // Step 1 may just have lost the loop and moved the port to RELEASE_STATE. Going on could
    // report it a second time.
    if (h.oLineState != TALK_OUTGOING_STATE) return;
    // 2. Ring-look input: a short burst is a reversal where no QMX board
    // shows the polarity.
    if (!RingLookSet(port)) {
      ++h.wPrRingTicks;
      GW_TRACE(GW_LOG_DEBUG, "PR, RingLook[p:%d]=%d >>> \r\n", port, h.wPrRingTicks);
    } else {
      // Judged on the first scan after the burst: 9 to 20 ring ticks count as a reversal, 8 or 21
      // do not.
      const bool counted = !PSTN_QmxInstalled(port) && h.wPrRingTicks > 8 && h.wPrRingTicks <= 20;
      h.wPrRingTicks = 0;
      if (counted) CountedReversal(port, false);
    }
    if (h.oLineState != TALK_OUTGOING_STATE) return;
  }
  // 3. The reference is taken once the delay after the answer has run out.
  if (g_adwPrArmDelay[port] != 0 && --g_adwPrArmDelay[port] == 0) {
    g_abPrArmed[port] = 1;
    g_aucPrPolRef[port] = Polarity(port);
  }
}

std::mutex g_acload_mu;

// The whole byte as it stands, written last by whoever changed it last.
int WriteAcLoad() {
  // The byte is loaded inside the lock. Loaded before it, an older value could be written after a
  // newer one and undo another port's change.
  std::lock_guard lk(g_acload_mu);
  board::GpioDevice* gpio = GW_GpioDevice();
  if (!gpio) return -1;
  return gpio->RequestArg(board::kGpioAcLoad, g_ucAcLoad.load(std::memory_order_relaxed));
}

}  // namespace

bool PSTN_StoreQmxStatus(int group, std::span<const std::uint8_t> b) {
  if (group < 0 || group > 1 || b.size() != QMX_STATUS_SIZE) return false;
  const std::uint8_t pr = b[2] & 0xF0;
  if (pr != g_ucQmxPrLook[group]) {
    g_ucQmxPrLook[group] = pr;
    if (group == 0) GW_TRACE(GW_LOG_DEBUG, "g_ucQmxPrLook[0] = %02x\r\n", pr);
    else GW_TRACE(GW_LOG_DEBUG, "g_ucQmxPrLook[1] = %02x\r\n", pr);
  }
  // Byte 5 carries two inputs: the even bits are the loop, the odd bits the ring. 0xC6 gives 0x44
  // for the loop and 0x82 for the ring.
  g_aucLoopLook[group] = b[5] & 0x55;
  g_aucMeterDet[group] = b[4] & 0xAA;
  g_aucRingLook[group] = b[5] & 0xAA;
  return true;
}

bool PSTN_QmxInstalled(int port) {
  const int g = PSTN_Group(port);
  // Group 0 tests bit 0 of its entry and group 1 tests bit 1, so {1, 2} means installed in both.
  return BoardInfo.aucQmx[g] & (g + 1);
}

void PSTN_QmxLoadDefaults() {
  for (int p = 0; p < PSTN_PORTS; ++p) {
    g_aucMeterStable[p] = 0;
    g_adwMeterNormal[p] = 0;
    g_awLoopLostLeft[p] = 0;
    g_aucPrPolRef[p] = 0;
    g_awPrTimeLeft[p] = 30;
  }
  g_ucLedBlinkCnt = 0;
  g_ucAcLoad.store(0xFF, std::memory_order_relaxed);
}

void PSTN_ReadQmxPrLook() {
  const bool eight = BoardInfo.uiPortCount == 8;
  // Without eight ports only group 1 is read. A failed read ends the pass before the LEDs and
  // relay frames, and the failed group keeps its last status.
  if ((eight && !ReadStatus(0)) || !ReadStatus(1)) {
    WATCHDOG_KICK(1);
    return;
  }
  // The first port's type decides for both groups. Types 4 and 5 detect on polarity, so the
  // polarity bits replace the detector byte that DetectorMask selects from.
  if (MeteringType[FirstPort()] == 4 || MeteringType[FirstPort()] == 5) {
    g_aucMeterDet[0] = g_ucQmxPrLook[0];
    g_aucMeterDet[1] = g_ucQmxPrLook[1];
  }
  if (!g_ucLedBlink) {
    for (int p = FirstPort(); p < PSTN_PORTS; ++p) {
      const int g = PSTN_Group(p);
      const std::uint8_t led = PSTN_EvenBit(p);
      if (RingLookSet(p) && (g_aucLoopRelay[g] & led)) g_aucLedByte[g] |= led;
      else g_aucLedByte[g] &= static_cast<std::uint8_t>(~led);
    }
  } else if (++g_ucLedBlinkCnt > 199) {
    g_ucLedBlinkCnt = 0;
  } else {
    // A cycle is 200 passes: off for counts 1 to 100, on from 101 to 199, and the pass that wraps
    // to 0 leaves the LEDs on.
    for (auto& b : g_aucLedByte)
      b = static_cast<std::uint8_t>(g_ucLedBlinkCnt <= 100 ? b & ~kEvenBits : b | kEvenBits);
  }
  if (eight) PSTN_WriteRelayFrame(1, QMX_CMD_RELAY);
  PSTN_WriteRelayFrame(2, QMX_CMD_RELAY);
}

int PSTN_WriteRelayFrame(std::uint8_t cs, std::uint8_t command) {
  if (cs != 1 && cs != 2) return -1;
  board::SpiDevice* spi = GW_SpiDevice();
  if (!spi) return -1;
  const int g = cs - 1;
  // Mute uses the odd bits and loop the even ones, so both fit in one byte. Other board issues
  // take it inverted.
  std::uint8_t relay = g_aucMuteRelay[g] | g_aucLoopRelay[g];
  if (g_oBoardIssue != 0) relay = static_cast<std::uint8_t>(~relay);
  const std::uint8_t f[5] = {cs, command, 0x55, g_aucLedByte[g], relay};
  return static_cast<int>(spi->Write(f));
}

int WriteSpiBoardStatus(int alternate) {
  board::SpiDevice* spi = GW_SpiDevice();
  if (!spi) return -1;
  const std::uint8_t f[5] = {3, QMX_CMD_RELAY, 0x55, static_cast<std::uint8_t>(alternate ? 0xAA : 0x55),
                             static_cast<std::uint8_t>(g_oBoardIssue == 0 ? 0xFF : 0x00)};
  return static_cast<int>(spi->Write(f));
}

void PSTN_StartLoopMonitor(int port) {
  if (port < 0 || port >= PSTN_PORTS) return;
  PstnHandset& h = pxHandset[port];
  // Only a line past ringing can be supervised. Idle and ringing lines get a release report
  // instead, and the ringing ones fall back to RING_START.
  switch (h.oLineState) {
    case IDLE_STATE:
    case RING_START_STATE:
      Report(port, EVT_PSTN_RELEASE);
      return;
    case RING_ACTIVEON_STATE:
    case RING_ACTIVEOFF_STATE:
    case TALK_WAIT_STATE:
      h.oLineState = RING_START_STATE;
      Report(port, EVT_PSTN_RELEASE);
      return;
    default:
      g_ucLoopSupArmed |= PSTN_PortBit(port);
      g_awLoopLostLeft[port] = tmLoopLost[port];
      if (Sweden()) g_awPrTimeLeft[port] = tmLoopLost[port];
  }
}

void PSTN_MeteringDetect1(int port) {
  const bool d = Detector(port);
  if (d != Base(port)) {
    SetBase(port, d);
    // Only a change after exactly two stable scans counts, so a detector toggling every second
    // scan adds one each time. A change after three is taken as the new base but not counted.
    if (g_aucMeterStable[port] == 2) {
      ++g_awMeterCount[port];
      g_aucMeterStable[port] = 1;
    }
    return;
  }
  // The fourth stable scan ends the train. It is reported with 2 counts up to the threshold, and
  // the count is cleared either way.
  if (++g_aucMeterStable[port] > 3) {
    if (g_awMeterCount[port] > 1 && g_awMeterCount[port] <= g_awMeterThreshold[port]) Report(port, EVT_PSTN_METERING);
    g_awMeterCount[port] = 0;
    g_aucMeterStable[port] = 0;
  }
}

void PSTN_MeteringDetect2(int port) {
  if (!Detector(port)) {
    CountPulse(port);
    return;
  }
  // The pulse is measured while the detector bit is clear and judged when it is set again: 7 scans
  // are reported, 6 are not.
  if (g_awMeterCount[port] > 6) Report(port, EVT_PSTN_METERING);
  g_awMeterCount[port] = 0;
}

void PSTN_MeteringDetect4(int port) {
  const bool d = Detector(port);
  if (d == Base(port)) {
    g_awMeterCount[port] = 0;
    return;
  }
  // Seven differing scans in a row make a pulse, and one at the base starts over. The base then
  // flips, so the change back is reported as well.
  if (++g_awMeterCount[port] == 7) {
    const std::uint8_t body = static_cast<std::uint8_t>(g_awMeterCount[port] & 0xFF);
    Report(port, EVT_PSTN_METERING, 1, &body);
    g_awMeterCount[port] = 0;
    SetBase(port, d);
  }
}

void PSTN_MeteringDetect5(int port) {
  if (Detector(port) != Base(port)) {
    CountPulse(port);
    g_adwMeterNormal[port] = 0;
    return;
  }
  // A single normal tick inside a reversal does not end it.
  if (++g_adwMeterNormal[port] >= 2) {
    if (g_awMeterCount[port] > 6) Report(port, EVT_PSTN_METERING);
    g_awMeterCount[port] = 0;
  }
}

void PSTN_MeteringMonitor() {
  for (int p = FirstPort(); p < PSTN_PORTS; ++p) {
    const std::uint8_t s = pxHandset[p].oLineState;
    // Metering goes on through release and guard, so pulses arriving after the call has ended are
    // still counted.
    if (s != TALK_OUTGOING_STATE && s != RELEASE_STATE && s != RELEASE_GUARD_STATE) continue;
    switch (MeteringType[p]) {
      case 1: PSTN_MeteringDetect1(p); break;
      case 2:
      case 3: PSTN_MeteringDetect2(p); break;
      case 4: PSTN_MeteringDetect4(p); break;
      case 5: PSTN_MeteringDetect5(p); break;
      default: break;
    }
  }
}

void PSTN_LoopSupervision() {
  for (int p = FirstPort(); p < PSTN_PORTS; ++p) {
    if (pxHandset[p].oLineState != TALK_OUTGOING_STATE) continue;
    if (Sweden()) {
      SwedishSupervision(p);
      continue;
    }
    if (!(g_ucLoopSupArmed & PSTN_PortBit(p))) continue;
    // A clear bit is a closed loop and reloads the time. With tmLoopLost at 3 the loop is lost on
    // the third open scan in a row.
    if (!(g_aucLoopLook[PSTN_Group(p)] & PSTN_EvenBit(p))) {
      g_awLoopLostLeft[p] = tmLoopLost[p];
      continue;
    }
    // A supervision time of 0 loses the loop at once rather than after a
    // 16-bit wrap.
    if (g_awLoopLostLeft[p] > 0) --g_awLoopLostLeft[p];
    if (g_awLoopLostLeft[p] == 0) LoopLost(p);
  }
}

int PSTN_AcLoadOn(int port) {
  if (port < 0 || port >= PSTN_PORTS) return -1;
  g_ucAcLoad.fetch_and(static_cast<std::uint8_t>(~PSTN_PortBit(port)), std::memory_order_relaxed);
  return WriteAcLoad();
}

int PSTN_AcLoadOff(int port) {
  if (port < 0 || port >= PSTN_PORTS) return -1;
  // fetch_or returns the byte from before, which shows whether the bit was already set. Then the
  // GPIO write is skipped, so repeated calls cost nothing.
  const std::uint8_t old = g_ucAcLoad.fetch_or(PSTN_PortBit(port), std::memory_order_relaxed);
  if (old & PSTN_PortBit(port)) return 0;  // already released
  return WriteAcLoad();
}

int PSTN_AcLoadAllOff() {
  g_ucAcLoad.store(0xFF, std::memory_order_relaxed);
  return WriteAcLoad();
}
