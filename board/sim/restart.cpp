/*
 * Lets the process replace itself with a new run of its own executable, and maps restart causes to
 * exit statuses and names. OwnArguments recovers the argument list in the form ExecAgain takes.
 * ExecAgain returns only if execve fails, and by then the descriptor flags and the signal mask
 * have been changed.
 */
#include "board/sim/restart.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "board/sim/board_conf.h"

extern char** environ;

namespace board::sim {

int RestartExitStatus(RestartCause cause) { return cause == RestartCause::Bite ? 4 : 3; }

const char* RestartCauseName(RestartCause cause) {
  switch (cause) {
    case RestartCause::Reset: return "reset";
    case RestartCause::Reboot: return "reboot";
    case RestartCause::Bite: return "watchdog bite";
  }
  return "?";
}

std::vector<std::string> OwnArguments() {
  std::vector<std::string> out;
  const auto text = ReadFile("/proc/self/cmdline");
  if (!text) return out;
  std::size_t i = 0;
  while (i < text->size()) {
    // Each argument ends in a NUL, so "a\0\0b\0" gives "a", "" and "b": empty arguments survive.
    const std::size_t e = text->find('\0', i);
    const std::size_t end = e == std::string::npos ? text->size() : e;
    out.emplace_back(text->substr(i, end - i));
    i = end + 1;
  }
  return out;
}

void ExecAgain(const std::vector<std::string>& argv, const std::vector<int>& keep, const std::string& env_entry) {
  std::vector<int> k(keep.begin(), keep.end());
  std::sort(k.begin(), k.end());
  unsigned from = 3;
  for (int fd : k) {
    // Skips duplicates and descriptors below 3, which are left alone. Keeping 5 and 7 marks 3 to
    // 4, then 6, then 8 upwards as close-on-exec.
    if (fd < static_cast<int>(from)) continue;
    if (static_cast<unsigned>(fd) > from) ::close_range(from, static_cast<unsigned>(fd) - 1, CLOSE_RANGE_CLOEXEC);
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) & ~FD_CLOEXEC);
    from = static_cast<unsigned>(fd) + 1;
  }
  ::close_range(from, UINT_MAX, CLOSE_RANGE_CLOEXEC);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The '=' is part of the name, so "A=1" replaces "A=0" but not "AB=2". Without any '=', npos + 1
  // wraps to 0 and nothing is removed.
  const std::string name = env_entry.substr(0, env_entry.find('=') + 1);
  std::vector<char*> env;
  for (char** e = environ; e && *e; ++e)
    if (name.empty() || std::strncmp(*e, name.c_str(), name.size()) != 0) env.push_back(*e);
  if (!env_entry.empty()) env.push_back(const_cast<char*>(env_entry.c_str()));
  env.push_back(nullptr);

  // The signal mask survives exec; signals blocked here would stay blocked in the new run.
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::execve("/proc/self/exe", args.data(), env.data());
}

}  // namespace board::sim
