/*
 * Gives the fuzz targets their surroundings: private namespaces, seed files, a simulated board and
 * one way to report a failure. A target's initializer asks for seeds first, since writing them
 * ends the process, then isolates itself and only then powers a board, whose directory thus lands
 * in the private /tmp. Whatever goes wrong on the way ends in Fail.
 */
#include "fuzz/fuzz_support.h"

#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "board/board.h"
#include "tests/support/sim_root.h"

namespace fuzz {

namespace {

bool WriteFile(const char* path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  return static_cast<bool>(f);
}

}  // namespace

void Isolate() {
  static bool done = false;
  if (done) return;
  if (getuid() == 0) {
    if (unshare(CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWNS) != 0) Fail("cannot make network, IPC and mount namespaces");
  } else {
    // Read before unshare: in a new user namespace without a mapping, getuid and getgid return the
    // overflow ids instead.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWNS) != 0)
      Fail("cannot make user, network, IPC and mount namespaces");
    // The kernel refuses an unprivileged gid_map write until setgroups is denied, so this comes
    // first.
    WriteFile("/proc/self/setgroups", "deny");
    WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  // Board roots go under /tmp: a memory file system of this process's own
  // keeps the targets' many small writes (and their syncs) cheap.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/tmp", "tmpfs", 0, "size=256m") != 0)
    Fail("cannot mount a private /tmp");
  // A new network namespace starts with its loopback interface down; any socket serves for the
  // ioctls.
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0) Fail("cannot read lo");
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) Fail("cannot bring lo up");
  close(s);
  // The console's queues need more than the default byte limit.
  WriteFile("/proc/sys/kernel/msgmnb", "65536");
  done = true;
}

void WriteSeedsIfAsked(const std::vector<Bytes>& seeds) {
  const char* dir = std::getenv("TKRB_FUZZ_SEEDS");
  if (dir == nullptr || *dir == 0) return;
  int n = 0;
  for (const Bytes& s : seeds) {
    char path[4096];
    std::snprintf(path, sizeof path, "%s/seed-%02d", dir, n++);
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr || std::fwrite(s.data(), 1, s.size(), f) != s.size()) Fail(std::string("cannot write ") + path);
    std::fclose(f);
  }
  std::printf("%d seeds written to %s\n", n, dir);
  std::exit(0);
}

tkrb::test::SimRoot* LastingRoot(const board::sim::Options& opts) {
  // Never deleted, so threads still using the root at exit do not lose it.
  auto* root = new tkrb::test::SimRoot(opts);
  // Only the directory goes at exit: the board's threads may still run.
  static std::vector<std::string> paths;
  // Registered once, on the first root. The vector is constructed before the handler is
  // registered, so at exit the handler runs before the vector is destroyed.
  if (paths.empty()) std::atexit([] {
      for (const std::string& p : paths) {
        std::error_code ec;
        std::filesystem::remove_all(p, ec);
      }
    });
  paths.push_back(root->path());
  return root;
}

tkrb::test::SimRoot* PoweredBoard() {
  board::sim::Options opts = tkrb::test::QuietOptions();
  opts.restart_hook = [](board::sim::RestartCause) {};
  auto* root = LastingRoot(opts);
  if (root->sim().PowerOn() != 0) Fail("the simulated board does not power on");
  const auto gpio = root->sim().OpenGpio();
  // Nothing feeds the watchdog between inputs, so it is stopped once the board has power.
  if (!gpio || gpio->Request(board::kGpioWatchdogStop) != 0) Fail("cannot stop the watchdog");
  return root;
}

// abort raises SIGABRT, which libFuzzer reports as a crash, keeping the input; atexit handlers do
// not run.
void Fail(const std::string& why) {
  std::fprintf(stderr, "fuzz: %s\n", why.c_str());
  std::abort();
}

}  // namespace fuzz
