// The line record, the group bytes, the masks and the settings at their
// load values, and the trunk scan.
#include "trunk/pstn_line.h"

#include <cstring>

#include "gateway/gw_services.h"
#include "platform/board_info.h"
#include "trunk/pstn_qmx.h"
#include "trunk/pstn_services.h"

PstnHandset pxHandset[PSTN_PORTS] = {};

// Ring-look starts at "no ring" in every port: a QMX board or SPI device
// that fails from power-on leaves the lines idle instead of ringing them.
std::uint8_t g_aucRingLook[PSTN_GROUPS] = {0xAA, 0xAA};
std::uint8_t g_ucQmxPrLook[PSTN_GROUPS] = {};
std::uint8_t g_aucLoopLook[PSTN_GROUPS] = {};
std::uint8_t g_aucMeterDet[PSTN_GROUPS] = {};
std::uint8_t g_aucMeterBase[PSTN_GROUPS] = {};
std::uint8_t g_aucLoopRelay[PSTN_GROUPS] = {0x55, 0x55};
std::uint8_t g_aucMuteRelay[PSTN_GROUPS] = {0xAA, 0xAA};
std::uint8_t g_aucLedByte[PSTN_GROUPS] = {0x55, 0x55};

std::uint8_t g_ucRingEvtSent = 0;
std::uint8_t g_ucToneSwitch = 0;
std::uint8_t g_ucLoopMonArm = 0;
std::uint8_t g_ucLoopSupArmed = 0;
std::uint8_t g_aucLoopMonDelay[PSTN_PORTS] = {50, 50, 50, 50, 50, 50, 50, 50};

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
  }
  g_ucLedBlink = 0;
  PSTN_QmxLoadDefaults();
  // PLACEHOLDER, completed by trunk/ (the line state machine): the
  // caller-ID buffers and flags, the call-progress tone defaults and the
  // fax configuration thread handles are laid out with it.
}

// PLACEHOLDER, completed by trunk/ (the line state machine): no port leaves
// the state it is put in.
void PSTN_UpdateLineState(int /*port*/) {}

int PSTN_ScanLines() {
  // Without the SPI device (start-up could not open it) there is no QMX
  // board to read or write: the inputs keep their values.
  if (GW_SpiDevice()) PSTN_ReadQmxPrLook();
  // PLACEHOLDER, completed by trunk/ (the line state machine): each port's
  // state step, and the loop monitor start 50 scans after line command
  // 0xA5 (g_ucLoopMonArm, g_aucLoopMonDelay, PSTN_StartLoopMonitor).
  for (int p = static_cast<int>(g_ucFirstPort); p < PSTN_PORTS; ++p) PSTN_UpdateLineState(p);
  PSTN_MeteringMonitor();
  PSTN_LoopSupervision();
  return 0;
}
