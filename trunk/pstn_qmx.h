// The trunk lines' input and output on the QMX board: the status read, the
// relay and LED frames, the metering detectors and the loop and polarity
// supervision of talking lines. Main-loop thread, but for the AC loads
// (also the console) and the board status frame (also the DSP-down loop).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "trunk/pstn_services.h"

inline constexpr std::uint8_t QMX_CMD_STATUS = 0x3B;
inline constexpr std::uint8_t QMX_CMD_RELAY = 0x1A;
// A status answer: chip select, command, then the polarity byte (2), the
// metering detectors (4) and the loop and ring-look inputs (5).
inline constexpr std::size_t QMX_STATUS_SIZE = 6;

// Metering detector state per port.
extern std::uint8_t g_aucMeterStable[PSTN_PORTS];    // type 1: ticks without a change
extern std::uint32_t g_adwMeterNormal[PSTN_PORTS];   // type 5: ticks at the reference
// Loop supervision: ticks of lost loop current still needed.
extern std::uint16_t g_awLoopLostLeft[PSTN_PORTS];
// Sweden: the reference polarity bit (0 or 1) and the ticks of changed
// polarity still needed.
extern std::uint8_t g_aucPrPolRef[PSTN_PORTS];
extern std::uint16_t g_awPrTimeLeft[PSTN_PORTS];
extern std::uint8_t g_ucLedBlinkCnt;
// The AC-load relays, bit 1 << port set = released.
extern std::atomic<std::uint8_t> g_ucAcLoad;

// Step 1 of the scan: both groups' status, the LEDs, the relay frames.
void PSTN_ReadQmxPrLook();
// One group's (0 or 1) status answer as read from the board into the
// polarity, metering, loop and ring-look state: false, nothing stored, for
// another group or an answer not QMX_STATUS_SIZE bytes long.
bool PSTN_StoreQmxStatus(int group, std::span<const std::uint8_t> answer);
// One group's relay and LED frame to chip select 1 or 2.
int PSTN_WriteRelayFrame(std::uint8_t cs, std::uint8_t command);
// 50 scans after line command 0xA5: arms the loop supervision of a talking
// line, or reports the release of one that is not.
void PSTN_StartLoopMonitor(int port);
// Step 3 of the scan, and its detectors.
void PSTN_MeteringMonitor();
void PSTN_MeteringDetect1(int port);
void PSTN_MeteringDetect2(int port);  // types 2 and 3
void PSTN_MeteringDetect4(int port);
void PSTN_MeteringDetect5(int port);
// Step 4 of the scan.
void PSTN_LoopSupervision();
// 1 when the port's group has the QMX board.
bool PSTN_QmxInstalled(int port);
// The QMX state back at its load values (start of a test).
void PSTN_QmxLoadDefaults();
