/*
 * Works out which board model is running and holds the GPIO, SPI and boot environment devices for
 * the rest of the program. TKRB_InitGPIODevice reads the strap bytes and derives the model, port
 * count, board issue and QMX values from them. GW_CheckCpuType can afterwards turn the result into
 * the 4-port model, so it has to run second, as the GPIO step resets the model data.
 */
#include "platform/board_info.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "gateway/gw_services.h"
#include "platform/clock.h"
#include "platform/gw_trace.h"
#include "trunk/pstn_services.h"

GwBoardInfo BoardInfo = {"TKRB8", 8, "", {0, 0}};
std::uint32_t g_ucFirstPort = 0;
std::uint8_t g_oBoardIssue = 0;

namespace {

// Strap bytes.
constexpr int kStrapQmx = 4;     // bits 2-3 and 4-5: QMX presence values
constexpr int kStrapIssue = 5;   // bits 0-2: board issue
constexpr int kStrapModel = 6;
constexpr std::uint8_t kModel8Port = 0x04;
constexpr std::uint8_t kModelIssueValid = 0x08;
// The issue of a board whose straps carry none.
constexpr std::uint8_t kIssueUnstrapped = 4;

// The unique_ptr owns the device, while the atomic pointer lets other threads fetch it without a
// lock. The setters keep each pair in step.
std::unique_ptr<board::GpioDevice> g_gpio_owner;
std::atomic<board::GpioDevice*> g_gpio{nullptr};
std::unique_ptr<board::SpiDevice> g_spi_owner;
std::atomic<board::SpiDevice*> g_spi{nullptr};
std::unique_ptr<board::BootEnvDevice> g_bootenv;

// Changes name, port count, first port and version text together, so they cannot disagree; the
// 4-port model has its first port at 4.
void SetModel(bool eight_port) {
  std::snprintf(BoardInfo.szModel, sizeof BoardInfo.szModel, "%s", eight_port ? "TKRB8" : "TKRB4");
  BoardInfo.uiPortCount = eight_port ? 8 : 4;
  g_ucFirstPort = eight_port ? 0 : 4;
  std::snprintf(BoardInfo.szVersion, sizeof BoardInfo.szVersion, "%s-%s", BoardInfo.szModel, GW_FIRMWARE_VERSION);
}

void LogModel() {
  if (BoardInfo.uiPortCount == 8)
    GW_TRACE(GW_LOG_INFO, "*** TYPE : MSP805 > TKRB8 ***\n");
  else
    GW_TRACE(GW_LOG_INFO, "*** TYPE : MSP805 > TKRB4 ***\n");
}

}  // namespace

void TKRB_InitGPIO() {
  GW_TRACE(GW_LOG_INFO, "TKRB_InitGPIO >>> GPIO device file open\r\n");
  TKRB_InitGPIODevice(board::Get().OpenGpio());
}

void TKRB_InitGPIODevice(std::unique_ptr<board::GpioDevice> gpio) {
  // Starts from defaults so that a repeated call keeps nothing from the last one. Without a device
  // these values stay: 8 ports and an empty version text.
  BoardInfo = GwBoardInfo{"TKRB8", 8, "", {0, 0}};
  g_ucFirstPort = 0;
  g_oBoardIssue = 0;
  GW_SetGpioDevice(std::move(gpio));
  board::GpioDevice* dev = GW_GpioDevice();
  if (!dev) {
    GW_TRACE(GW_LOG_INFO, "GPIO device file open fail !!! \r\n");
    return;
  }

  // A read that fails leaves the zeroed bytes: a 4-port board of issue 4.
  std::uint8_t b[8] = {};
  dev->Request(board::kGpioLatchStraps);
  dev->Read(b);
  GW_TRACE(GW_LOG_DEBUG, "buff=%02x,%02x,%02x,%02x,%02x,%02x,%02x,%02x\r\n", b[0], b[1], b[2], b[3], b[4], b[5],
           b[6], b[7]);
  GW_TRACE(GW_LOG_DEBUG, "Baord Issue = %d\r\n", b[kStrapIssue] & 7);

  SetModel(b[kStrapModel] & kModel8Port);
  LogModel();

  if (b[kStrapModel] & kModelIssueValid) {
    // Values 3 to 7 all become 3, so 4 stays reserved for boards without an issue strap. With
    // model byte 0x08 and issue byte 1, the board is first set as 4-port and then corrected to
    // 8-port.
    g_oBoardIssue = b[kStrapIssue] & 7;
    if (g_oBoardIssue > 2) {
      g_oBoardIssue = 3;
    } else {
      // Issues 0 to 2 were only ever built as 8-port boards.
      SetModel(true);
      LogModel();
    }
  } else {
    g_oBoardIssue = kIssueUnstrapped;
  }

  // For a strap byte of 0x24, an unstrapped board gets the values 1 and 2, from bits 2-3 and bits
  // 4-5. Any other board gets 2 for both, as only the upper pair is used.
  if (g_oBoardIssue == kIssueUnstrapped) {
    BoardInfo.aucQmx[0] = (b[kStrapQmx] >> 2) & 3;
    BoardInfo.aucQmx[1] = (b[kStrapQmx] >> 4) & 3;
  } else {
    BoardInfo.aucQmx[0] = BoardInfo.aucQmx[1] = (b[kStrapQmx] >> 4) & 3;
  }

  std::printf("Baord Issue = %d\r\n", g_oBoardIssue);
  std::printf("QMX Installed = %d, %d\r\n", BoardInfo.aucQmx[0], BoardInfo.aucQmx[1]);
  PSTN_AcLoadAllOff();
}

void GW_CheckCpuType() {
  // The word is used as the DSP answered it, as start-up has no better one.
  std::uint16_t type = 0;
  Vapi_Get_DeviceType(&type);
  // Only this one type changes the model; board issue and QMX values stay as the straps gave them.
  if (type != GW_DSP_TYPE_MSP801) return;
  SetModel(false);
  GW_TRACE(GW_LOG_INFO, "*** CPU TYPE : MSP801 > TKRB4(0x%04x) ***\n", type);
}

std::uint8_t GW_GetGpioStatus() {
  board::GpioDevice* dev = GW_GpioDevice();
  const int r = dev ? dev->Request(board::kGpioStatus) : -1;
  // A missing device or failed request also gives 0, so callers cannot tell it from a status of 0.
  return r < 0 ? 0 : static_cast<std::uint8_t>(r & 0xFF);
}

int GW_SetGpioLine(std::uint8_t on) {
  board::GpioDevice* dev = GW_GpioDevice();
  if (!dev) {
    errno = EBADF;
    return -1;
  }
  // Only exactly 1 switches the line on; 2, for instance, switches it off.
  return dev->Request(on == 1 ? board::kGpioLineOn : board::kGpioLineOff);
}

void TKRB_InitSPI() {
  GW_TRACE(GW_LOG_INFO, "TKRB_InitSPI >>> Dev Spi device file open\r\n");
  GW_SetSpiDevice(board::Get().OpenSpi());
  if (!GW_SpiDevice()) {
    GW_TRACE(GW_LOG_INFO, " >>> devspi device init fail\r\n\r\n");
    return;
  }
  InitSicofi();
}

int GW_OpenBootEnv() {
  g_bootenv = board::Get().OpenBootEnv();
  if (!g_bootenv) {
    GW_TRACE(GW_LOG_INFO, "open fail! err=%d\r\n", -1);
    return -1;
  }
  // The clock offset is reset only after a successful open.
  ClockResetOffset();
  return 0;
}

board::GpioDevice* GW_GpioDevice() { return g_gpio.load(std::memory_order_acquire); }
board::SpiDevice* GW_SpiDevice() { return g_spi.load(std::memory_order_acquire); }
// Not atomic like the other two, so GW_OpenBootEnv must be finished before other threads call
// this.
board::BootEnvDevice* GW_BootEnvDevice() { return g_bootenv.get(); }

void GW_SetSpiDevice(std::unique_ptr<board::SpiDevice> spi) {
  // The new pointer is published before the move destroys the old device, and has to be read
  // before the move empties spi. No thread may still be using the old device at that point.
  g_spi.store(spi.get(), std::memory_order_release);
  g_spi_owner = std::move(spi);
}

void GW_SetGpioDevice(std::unique_ptr<board::GpioDevice> gpio) {
  g_gpio.store(gpio.get(), std::memory_order_release);
  g_gpio_owner = std::move(gpio);
}
