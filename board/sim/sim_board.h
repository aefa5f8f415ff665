// The simulated board: the board's drivers as a PC can have them, confined
// to a board root folder, with a back door for tests.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "board/board.h"

namespace board::sim {

struct Options {
  // Serial console: the process's own terminal (fds 0 and 1) by default; a
  // pty linked at <root>/dev/ttyS0 with console_pty.
  bool console_pty = false;
  int serial_in_fd = 0;
  int serial_out_fd = 1;
};

class SimBoard final : public Board {
 public:
  SimBoard(std::string root, Options opts = {});
  ~SimBoard() override;

  Backend backend() const override { return Backend::Sim; }
  std::unique_ptr<GpioDevice> OpenGpio() override;
  std::unique_ptr<SpiDevice> OpenSpi() override;
  std::unique_ptr<BootEnvDevice> OpenBootEnv() override;
  std::unique_ptr<RegisterWindow> MapRegisters(std::uint32_t phys, std::size_t len) override;
  std::unique_ptr<SerialLine> OpenSerial() override;
  SystemServices& System() override;

  // Back door for tests.
  // Shell commands and procfs writes the board recorded instead of running.
  std::vector<std::string> RecordedCommands() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace board::sim
