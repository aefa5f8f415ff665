// The board layer: every device, kernel service and absolute board path the
// gateway reaches goes through here. Two backends implement it: board/hw
// (the board's own drivers) and board/sim (the simulated board).
//
// Subsystem code never opens a board device, sends it a request, runs a
// shell command or reboots by itself; it asks the current Board.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace board {

enum class Backend { Hw, Sim };

// /dev/devgpio: ioctl requests with third argument 0, and the 8-byte strap
// read that follows request 80.
class GpioDevice {
 public:
  virtual ~GpioDevice() = default;
  // The request's result (ioctl's), -1 with errno on failure.
  virtual int Request(unsigned long code) = 0;
  // read(2) on the device: bytes read, or -1.
  virtual long Read(std::span<std::uint8_t> dst) = 0;
};

// GPIO request numbers of the board's driver.
inline constexpr unsigned long kGpioLatchStraps = 80;
inline constexpr unsigned long kGpioWatchdogRefreshA = 81;
inline constexpr unsigned long kGpioWatchdogRefreshB = 82;
inline constexpr unsigned long kGpioWatchdogStop = 83;
inline constexpr unsigned long kGpioWatchdogStart = 84;
inline constexpr unsigned long kGpioStatus = 96;
inline constexpr unsigned long kGpioLineOff = 101;
inline constexpr unsigned long kGpioLineOn = 102;

// /dev/devspi: the codec chips and the QMX daughter board. Its frames are
// laid out by the trunk-line code; the device only carries them.
class SpiDevice {
 public:
  virtual ~SpiDevice() = default;
  virtual long Write(std::span<const std::uint8_t> src) = 0;
  virtual long Read(std::span<std::uint8_t> dst) = 0;
};

// /dev/bootenv: boot variables, flash and network identity. Its requests
// are added by the driver wrappers that use them.
class BootEnvDevice {
 public:
  virtual ~BootEnvDevice() = default;
};

// A mapping of physical memory through /dev/mem.
class RegisterWindow {
 public:
  virtual ~RegisterWindow() = default;
  virtual volatile std::uint32_t* Base() = 0;
  virtual std::size_t Size() const = 0;
};

// The serial console line (/dev/ttyS0). Reads never wait.
class SerialLine {
 public:
  virtual ~SerialLine() = default;
  // One byte when one is waiting: 1; none waiting: 0; -1 on error.
  virtual int ReadByte(char* out) = 0;
  // Bytes written, or -1.
  virtual long Write(std::span<const char> src) = 0;
};

// Kernel services that act on the whole machine.
class SystemServices {
 public:
  virtual ~SystemServices() = default;
  // A shell command as system(3) runs it: its exit status, -1 on failure.
  virtual int Shell(std::string_view command) = 0;
  // Writes text into a procfs file (a sysctl): 0, or -1 with errno.
  virtual int WriteProcfs(std::string_view path, std::string_view text) = 0;
  // getpriority/setpriority on this process.
  virtual int GetPriority() = 0;
  virtual int SetPriority(int nice) = 0;
  // Restarts the board. Returns only when the restart failed.
  virtual void Reboot() = 0;
};

class Board {
 public:
  virtual ~Board() = default;

  virtual Backend backend() const = 0;

  // A board path ("/home/config1") resolved under the board root.
  std::string Path(std::string_view board_path) const;
  const std::string& root() const { return root_; }

  // Device opens: nullptr with errno set when the device is absent.
  virtual std::unique_ptr<GpioDevice> OpenGpio() = 0;
  virtual std::unique_ptr<SpiDevice> OpenSpi() = 0;
  virtual std::unique_ptr<BootEnvDevice> OpenBootEnv() = 0;
  virtual std::unique_ptr<RegisterWindow> MapRegisters(std::uint32_t phys, std::size_t len) = 0;
  virtual std::unique_ptr<SerialLine> OpenSerial() = 0;

  virtual SystemServices& System() = 0;

  // Called by the main tick at its start; the simulated board can stall it
  // here on request, so that the stall guard can be seen from outside.
  virtual void TickHook() {}

 protected:
  explicit Board(std::string root) : root_(std::move(root)) {}

 private:
  std::string root_;
};

// The board the process runs on. Installed once at start-up (and by tests).
Board& Get();
bool Installed();
void Install(std::unique_ptr<Board> b);
std::unique_ptr<Board> Uninstall();

// Shorthand for Get().Path(p).
std::string Path(std::string_view board_path);

}  // namespace board
