/*
 * Connects the simulated board's serial line to a terminal that is already open or to a pty, and
 * gives the terminal its settings back afterwards. The pty path first takes over the descriptor
 * pair named in the environment and makes a new pair only when that fails. The kept descriptors
 * and the environment entry are what such a takeover needs after a restart.
 */
#include "board/sim/serial_console.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace board::sim {
namespace {

bool ValidFd(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) >= 0; }

void CloseOnExec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

}  // namespace

void SerialConsole::OpenTerminal(int in, int out) {
  in_ = in;
  out_ = out;
  if (!::isatty(in) || ::tcgetattr(in, &saved_tio_) != 0) return;
  termios t = saved_tio_;
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  // saved_ is raised only once the change took hold, so RestoreTerminal writes back only settings
  // that were really read and replaced.
  if (::tcsetattr(in, TCSANOW, &t) == 0) saved_.store(true);
}

int SerialConsole::OpenPty(const std::string& link_path, std::string* why) {
  // The pty of the power-on before a restart, when it is still there.
  if (const char* env = ::getenv(kEnvName)) {
    int m = -1, s = -1;
    char name[128];
    // A value of 5,6 gives m 5 and s 6. They are taken over only if both are open, s is a terminal
    // and m has a slave name; otherwise a new pty is made below.
    if (std::sscanf(env, "%d,%d", &m, &s) == 2 && ValidFd(m) && ValidFd(s) && ::isatty(s) &&
        ::ptsname_r(m, name, sizeof name) == 0) {
      master_.Reset(m);
      keeper_.Reset(s);
      // Both descriptors came through an exec, so the flag was off; set again, it keeps the line
      // out of programs executed later.
      CloseOnExec(m);
      CloseOnExec(s);
      slave_name_ = name;
    }
    ::unsetenv(kEnvName);
  }
  if (!master_.ok()) {
    UniqueFd m(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    char name[128];
    if (!m.ok() || ::grantpt(m.get()) != 0 || ::unlockpt(m.get()) != 0 || ::ptsname_r(m.get(), name, sizeof name) != 0) {
      *why = std::string("pty: ") + std::strerror(errno);
      return -1;
    }
    UniqueFd s(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!s.ok()) {
      *why = std::string(name) + ": " + std::strerror(errno);
      return -1;
    }
    // Bytes go through untouched, as on a serial line; the gateway's own
    // output must not come back to it as echo.
    termios t{};
    if (::tcgetattr(s.get(), &t) == 0) {
      ::cfmakeraw(&t);
      ::tcsetattr(s.get(), TCSANOW, &t);
    }
    master_ = std::move(m);
    keeper_ = std::move(s);
    slave_name_ = name;
  }
  // A console that nobody reads must not hold the writer for ever.
  ::fcntl(master_.get(), F_SETFL, ::fcntl(master_.get(), F_GETFL) | O_NONBLOCK);
  in_ = out_ = master_.get();
  ::unlink(link_path.c_str());
  if (::symlink(slave_name_.c_str(), link_path.c_str()) != 0) {
    *why = link_path + ": " + std::strerror(errno);
    return -1;
  }
  return 0;
}

void SerialConsole::RestoreTerminal() {
  if (saved_.exchange(false)) ::tcsetattr(in_, TCSANOW, &saved_tio_);
}

std::vector<int> SerialConsole::KeptFds() const {
  if (!master_.ok()) return {};
  return {master_.get(), keeper_.get()};
}

std::string SerialConsole::EnvEntry() const {
  if (!master_.ok()) return {};
  return std::string(kEnvName) + "=" + std::to_string(master_.get()) + "," + std::to_string(keeper_.get());
}

}  // namespace board::sim
