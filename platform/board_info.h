// Board identity from the GPIO straps and the DSP type, and the board
// devices start-up opens once and keeps: /dev/devgpio, /dev/devspi and
// /dev/bootenv.
#pragma once

#include <cstdint>
#include <memory>

#include "board/board.h"

// The firmware version in the version text, and the build it names.
inline constexpr const char* GW_FIRMWARE_VERSION = "6.0Be";
inline constexpr const char* GW_BUILD_DATE = "18 Dec 2012";
inline constexpr const char* GW_BUILD_TIME = "10:24:36";
// The build's firmware model code, which downloads and images must carry.
inline constexpr char g_acModelCode[] = "47W";

// Written only during start-up (TKRB_InitGPIO, GW_CheckCpuType), read by
// every subsystem without a lock afterwards.
struct GwBoardInfo {
  char szModel[8];           // "TKRB8" or "TKRB4"
  std::uint32_t uiPortCount;  // 8 or 4
  char szVersion[32];        // "%s-%s" of the model and the firmware version
  std::uint8_t aucQmx[2];    // QMX daughter board presence values, 0..3
};
extern GwBoardInfo BoardInfo;
// The first port index: 0 on the 8-port board, 4 on the 4-port board.
extern std::uint32_t g_ucFirstPort;
// Board issue 0..4.
extern std::uint8_t g_oBoardIssue;

// Opens /dev/devgpio, reads the straps into the board identity and switches
// the AC load relays off. Without the device the identity keeps its start
// values (8-port, first port 0, issue 0).
void TKRB_InitGPIO();
// The same with an already opened device (nullptr: the device is absent).
// Test seam.
void TKRB_InitGPIODevice(std::unique_ptr<board::GpioDevice> gpio);

// After the DSP is up: an MSP801 DSP (type 49) makes the board the 4-port
// model whatever the straps say.
void GW_CheckCpuType();

// The board status byte (GPIO request 96); 0 when the request fails.
std::uint8_t GW_GetGpioStatus();
// Drives the board line on (1) or off (anything else): the request's result.
int GW_SetGpioLine(std::uint8_t on);

// Opens /dev/devspi and programs the codec chips; without the device start-up
// goes on without them.
void TKRB_InitSPI();
// Opens /dev/bootenv and resets the software clock: 0, or -1 when the device
// does not open.
int GW_OpenBootEnv();

// The kept devices; nullptr when absent.
board::GpioDevice* GW_GpioDevice();
board::SpiDevice* GW_SpiDevice();
board::BootEnvDevice* GW_BootEnvDevice();
// Replaces the kept SPI device; tests swap it while no other thread uses it.
void GW_SetSpiDevice(std::unique_ptr<board::SpiDevice> spi);
// Replaces the kept GPIO device. Start-up opens it once; tests swap it while
// no other thread uses it.
void GW_SetGpioDevice(std::unique_ptr<board::GpioDevice> gpio);
