/*
 * Forks a child that sets up its namespace and output and then execs, while the parent checks for
 * its end every 10 ms and kills it at the deadline.
 */
#include "tests/support/run_command.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tkrb::test {

int RunCommand(std::vector<std::string> args, int netns_fd, const char* out, int timeout_ms) {
  if (args.empty()) return -1;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (netns_fd >= 0 && setns(netns_fd, CLONE_NEWNET) != 0) _exit(126);
    const int devnull = open("/dev/null", O_WRONLY);
    const int outfd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (outfd >= 0) dup2(outfd, 1);
    if (devnull >= 0) dup2(devnull, 2);
    std::vector<char*> v;
    for (auto& a : args) v.push_back(a.data());
    // execv() needs a null pointer after the last argument.
    v.push_back(nullptr);
    execv(v[0], v.data());
    // Reached only when execv() fails; the parent then returns 127.
    _exit(127);
  }
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  // Collects the killed child so that no zombie stays behind.
  waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace tkrb::test
