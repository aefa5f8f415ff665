// The board's own drivers, reached through the kernel.
#pragma once

#include "board/board.h"

namespace board::hw {

class HwBoard final : public Board {
 public:
  HwBoard() : Board("/") {}
  Backend backend() const override { return Backend::Hw; }
  std::unique_ptr<GpioDevice> OpenGpio() override;
  std::unique_ptr<SpiDevice> OpenSpi() override;
  std::unique_ptr<BootEnvDevice> OpenBootEnv() override;
  std::unique_ptr<RegisterWindow> MapRegisters(std::uint32_t phys, std::size_t len) override;
  std::unique_ptr<RegisterWindow> MapPhysical(std::uint32_t phys, std::size_t len, bool writable) override;
  std::unique_ptr<SerialLine> OpenSerial() override;
  std::unique_ptr<RelayDevice> OpenRelay() override;
  std::unique_ptr<Eth0Driver> OpenEth0Driver() override;
  SystemServices& System() override;

  // True when the board's devices are present on this machine.
  static bool DevicesPresent();
};

}  // namespace board::hw
