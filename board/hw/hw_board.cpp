#include "board/hw/hw_board.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/reboot.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace board::hw {
namespace {

// A device file opened read-write and non-blocking, closed with its owner.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { if (fd_ >= 0) close(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
 private:
  int fd_;
};

int OpenDev(const char* path) { return open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC); }

class HwGpio final : public GpioDevice {
 public:
  explicit HwGpio(int fd) : fd_(fd) {}
  int Request(unsigned long code) override { return ioctl(fd_.get(), code, 0); }
  long Read(std::span<std::uint8_t> dst) override { return read(fd_.get(), dst.data(), dst.size()); }
 private:
  Fd fd_;
};

class HwSpi final : public SpiDevice {
 public:
  explicit HwSpi(int fd) : fd_(fd) {}
  long Write(std::span<const std::uint8_t> src) override { return write(fd_.get(), src.data(), src.size()); }
  long Read(std::span<std::uint8_t> dst) override { return read(fd_.get(), dst.data(), dst.size()); }
 private:
  Fd fd_;
};

class HwBootEnv final : public BootEnvDevice {
 public:
  explicit HwBootEnv(int fd) : fd_(fd) {}
 private:
  Fd fd_;
};

class DevMemWindow final : public RegisterWindow {
 public:
  DevMemWindow(void* p, std::size_t n) : p_(p), n_(n) {}
  ~DevMemWindow() override { munmap(p_, n_); }
  volatile std::uint32_t* Base() override { return static_cast<volatile std::uint32_t*>(p_); }
  std::size_t Size() const override { return n_; }
 private:
  void* p_;
  std::size_t n_;
};

class TtySerial final : public SerialLine {
 public:
  explicit TtySerial(int fd) : fd_(fd) {}
  int ReadByte(char* out) override {
    const ssize_t n = read(fd_.get(), out, 1);
    if (n == 1) return 1;
    return (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ? -1 : 0;
  }
  long Write(std::span<const char> src) override {
    std::size_t done = 0;
    while (done < src.size()) {
      const ssize_t n = write(fd_.get(), src.data() + done, src.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          pollfd p{fd_.get(), POLLOUT, 0};
          poll(&p, 1, 100);
          continue;
        }
        return done ? static_cast<long>(done) : -1;
      }
      done += static_cast<std::size_t>(n);
    }
    return static_cast<long>(done);
  }
 private:
  Fd fd_;
};

class HwSystem final : public SystemServices {
 public:
  int Shell(std::string_view command) override { return std::system(std::string(command).c_str()); }
  int WriteProcfs(std::string_view path, std::string_view text) override {
    const int fd = open(std::string(path).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int e = errno;
    close(fd);
    errno = e;
    return ok ? 0 : -1;
  }
  int GetPriority() override {
    errno = 0;
    return getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  }
  int SetPriority(int nice) override { return setpriority(PRIO_PROCESS, static_cast<id_t>(getpid()), nice); }
  void Reboot() override {
    sync();
    reboot(RB_AUTOBOOT);
  }
};

}  // namespace

bool HwBoard::DevicesPresent() { return access("/dev/devgpio", F_OK) == 0 && access("/dev/bootenv", F_OK) == 0; }

std::unique_ptr<GpioDevice> HwBoard::OpenGpio() {
  const int fd = OpenDev("/dev/devgpio");
  return fd < 0 ? nullptr : std::make_unique<HwGpio>(fd);
}

std::unique_ptr<SpiDevice> HwBoard::OpenSpi() {
  const int fd = OpenDev("/dev/devspi");
  return fd < 0 ? nullptr : std::make_unique<HwSpi>(fd);
}

std::unique_ptr<BootEnvDevice> HwBoard::OpenBootEnv() {
  const int fd = OpenDev("/dev/bootenv");
  return fd < 0 ? nullptr : std::make_unique<HwBootEnv>(fd);
}

std::unique_ptr<RegisterWindow> HwBoard::MapRegisters(std::uint32_t phys, std::size_t len) {
  const int fd = open("/dev/mem", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(phys));
  close(fd);
  if (p == MAP_FAILED) return nullptr;
  return std::make_unique<DevMemWindow>(p, len);
}

std::unique_ptr<SerialLine> HwBoard::OpenSerial() {
  const int fd = open("/dev/ttyS0", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  termios t{};
  if (tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
    t.c_cflag |= CS8 | CLOCAL | CREAD | CRTSCTS;
    tcsetattr(fd, TCSANOW, &t);
  }
  return std::make_unique<TtySerial>(fd);
}

SystemServices& HwBoard::System() {
  static HwSystem sys;
  return sys;
}

}  // namespace board::hw
