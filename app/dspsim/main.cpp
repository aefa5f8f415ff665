// tkrb-dspsim: the simulated DSP as a process of its own, reached over UDP
// on loopback (the simulated board's Options::dsp_udp_port); --type sets the
// device type word its device-type query answers. Control
// commands (the words after "dsp" of the board's control socket) are read
// from standard input, one per line; SIGINT or SIGTERM ends it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board/sim/dsp_sim.h"

int main(int argc, char** argv) {
  unsigned long port = 0, type = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) port = std::strtoul(argv[i + 1], nullptr, 10);
    // The device type word the device-type query answers (hex).
    else if (std::strcmp(argv[i], "--type") == 0) type = std::strtoul(argv[i + 1], nullptr, 16);
  }
  if (port == 0 || port > 65535 || type > 0xFFFF) {
    std::fprintf(stderr, "usage: tkrb-dspsim --port PORT [--type HEX]\n");
    return 2;
  }
  board::sim::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  // Loopback only: nothing of the DSP leaves the machine.
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd.ok() || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    std::fprintf(stderr, "tkrb-dspsim: bind 127.0.0.1:%lu: %s\n", port, std::strerror(errno));
    return 1;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  board::sim::UniqueFd sig(::signalfd(-1, &set, SFD_CLOEXEC));
  board::sim::DspSim dsp;
  dsp.SetDeviceType(static_cast<std::uint16_t>(type));
  if (!sig.ok() || dsp.Start(std::move(fd)) != 0) {
    std::fprintf(stderr, "tkrb-dspsim: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("ok listening 127.0.0.1:%lu\n", port);
  std::fflush(stdout);
  bool input = true;
  std::string line;
  for (;;) {
    pollfd p[2] = {{sig.get(), POLLIN, 0}, {input ? 0 : -1, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[0].revents != 0) break;
    if (p[1].revents == 0) continue;
    char b[512];
    const long n = ::read(0, b, sizeof b);
    if (n <= 0) {
      input = false;
      continue;
    }
    line.append(b, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = line.find('\n')) != std::string::npos; line.erase(0, nl + 1)) {
      std::string cmd = line.substr(0, nl);
      if (cmd.rfind("dsp", 0) == 0) cmd.erase(0, 3);
      std::fputs(dsp.Control(cmd).c_str(), stdout);
      std::fflush(stdout);
    }
    if (line.size() > 4096) line.clear();
  }
  dsp.Stop();
  return 0;
}
