#include "board/sim/sim_board.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string_view>

namespace board::sim {
namespace {

// Splits a command line into words; quotes are not part of what the board
// scripts use, so none are interpreted.
std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// A board path is confined to the root when it is absolute, has no ".."
// part and does not name the kernel's own trees.
bool UnderRoot(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  if (p.starts_with("/proc/") || p.starts_with("/sys/") || p.starts_with("/dev/")) return false;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (p.substr(i, j - i) == "..") return false;
    i = j + 1;
  }
  return true;
}

class SimGpio final : public GpioDevice {
 public:
  explicit SimGpio(std::array<std::uint8_t, 8> straps) : straps_(straps) {}
  int Request(unsigned long code) override {
    switch (code) {
      case kGpioLatchStraps: latched_ = true; return 0;
      case kGpioWatchdogRefreshA:
      case kGpioWatchdogRefreshB:
      case kGpioWatchdogStop:
      case kGpioWatchdogStart: return 0;
      case kGpioStatus: return 0;
      case kGpioLineOff:
      case kGpioLineOn: return 0;
      default: errno = EINVAL; return -1;
    }
  }
  long Read(std::span<std::uint8_t> dst) override {
    if (!latched_) { errno = EAGAIN; return -1; }
    const std::size_t n = std::min(dst.size(), straps_.size());
    std::memcpy(dst.data(), straps_.data(), n);
    latched_ = false;
    return static_cast<long>(n);
  }
 private:
  std::array<std::uint8_t, 8> straps_;
  bool latched_ = false;
};

class SimSpi final : public SpiDevice {
 public:
  long Write(std::span<const std::uint8_t> src) override { return static_cast<long>(src.size()); }
  long Read(std::span<std::uint8_t> dst) override {
    std::memset(dst.data(), 0, dst.size());
    return static_cast<long>(dst.size());
  }
};

class SimBootEnv final : public BootEnvDevice {};

class AnonWindow final : public RegisterWindow {
 public:
  AnonWindow(void* p, std::size_t n) : p_(p), n_(n) {}
  ~AnonWindow() override { munmap(p_, n_); }
  volatile std::uint32_t* Base() override { return static_cast<volatile std::uint32_t*>(p_); }
  std::size_t Size() const override { return n_; }
 private:
  void* p_;
  std::size_t n_;
};

class FdSerial final : public SerialLine {
 public:
  FdSerial(int in, int out) : in_(in), out_(out) {}
  int ReadByte(char* out) override {
    pollfd p{in_, POLLIN, 0};
    const int r = poll(&p, 1, 0);
    if (r <= 0) return r < 0 ? -1 : 0;
    if (!(p.revents & POLLIN)) return 0;  // hang-up or error: no key
    const ssize_t n = read(in_, out, 1);
    return n == 1 ? 1 : 0;
  }
  long Write(std::span<const char> src) override {
    std::size_t done = 0;
    while (done < src.size()) {
      const ssize_t n = write(out_, src.data() + done, src.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return done ? static_cast<long>(done) : -1;
      }
      done += static_cast<std::size_t>(n);
    }
    return static_cast<long>(done);
  }
 private:
  int in_, out_;
};

}  // namespace

struct SimBoard::Impl final : SystemServices {
  explicit Impl(SimBoard& b) : owner(b) {}
  SimBoard& owner;
  Options opts;
  std::array<std::uint8_t, 8> straps{0, 0, 0, 0, 0, 0, 0x0c, 0};
  mutable std::mutex mu;
  std::vector<std::string> recorded;
  int nice = 0;

  void Record(std::string what) {
    std::lock_guard lk(mu);
    recorded.push_back(std::move(what));
  }

  int Shell(std::string_view command) override {
    const auto w = Words(command);
    // echo TEXT... > PATH
    if (w.size() >= 3 && w[0] == "echo" && w[w.size() - 2] == ">" && UnderRoot(w.back())) {
      std::string text;
      for (std::size_t i = 1; i + 2 < w.size(); ++i) {
        if (i > 1) text += ' ';
        text += w[i];
      }
      text += '\n';
      const std::string path = owner.Path(w.back());
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return 1;
      const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      close(fd);
      return ok ? 0 : 1;
    }
    if (w.size() == 3 && w[0] == "chown" && UnderRoot(w[2])) {
      unsigned uid = 0, gid = 0;
      if (std::sscanf(w[1].c_str(), "%u:%u", &uid, &gid) != 2) return 1;
      return chown(owner.Path(w[2]).c_str(), uid, gid) == 0 ? 0 : 1;
    }
    if (w.size() == 3 && w[0] == "chmod" && UnderRoot(w[2])) {
      char* end = nullptr;
      const unsigned long mode = std::strtoul(w[1].c_str(), &end, 8);
      if (!end || *end) return 1;
      return chmod(owner.Path(w[2]).c_str(), static_cast<mode_t>(mode & 07777)) == 0 ? 0 : 1;
    }
    // Anything that would reach beyond the board root is recorded, not run.
    Record(std::string("shell: ") + std::string(command));
    return 0;
  }

  int WriteProcfs(std::string_view path, std::string_view text) override {
    // Network settings belong to the gateway's own network namespace.
    if (path.starts_with("/proc/sys/net/")) {
      const int fd = open(std::string(path).c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return -1;
      const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      const int e = errno;
      close(fd);
      errno = e;
      return ok ? 0 : -1;
    }
    Record("procfs: " + std::string(path) + " = " + std::string(text));
    return 0;
  }

  int GetPriority() override {
    std::lock_guard lk(mu);
    return nice;
  }
  int SetPriority(int n) override {
    std::lock_guard lk(mu);
    nice = std::clamp(n, -20, 19);
    return 0;
  }
  void Reboot() override {
    // Placeholder until the simulated board's restart exists: the process
    // ends with the reboot status, as --exit-on-reset will.
    std::fflush(nullptr);
    _exit(3);
  }
};

SimBoard::SimBoard(std::string root, Options opts) : Board(std::move(root)), impl_(std::make_unique<Impl>(*this)) {
  impl_->opts = opts;
}

SimBoard::~SimBoard() = default;

std::unique_ptr<GpioDevice> SimBoard::OpenGpio() { return std::make_unique<SimGpio>(impl_->straps); }
std::unique_ptr<SpiDevice> SimBoard::OpenSpi() { return std::make_unique<SimSpi>(); }
std::unique_ptr<BootEnvDevice> SimBoard::OpenBootEnv() { return std::make_unique<SimBootEnv>(); }

std::unique_ptr<RegisterWindow> SimBoard::MapRegisters(std::uint32_t /*phys*/, std::size_t len) {
  void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  return std::make_unique<AnonWindow>(p, len);
}

std::unique_ptr<SerialLine> SimBoard::OpenSerial() {
  return std::make_unique<FdSerial>(impl_->opts.serial_in_fd, impl_->opts.serial_out_fd);
}

SystemServices& SimBoard::System() { return *impl_; }

std::vector<std::string> SimBoard::RecordedCommands() const {
  std::lock_guard lk(impl_->mu);
  return impl_->recorded;
}

}  // namespace board::sim
