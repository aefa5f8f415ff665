// The own-frame engines against a veth peer in a namespace of our own:
// raw UDP datagrams per second beside a plain kernel sendto of the same
// datagrams (and their ratio, from the same run), and ARP and ping latency. Prints name<TAB>value lines.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/arp.h"
#include "platform/net_frames.h"
#include "platform/ping.h"
#include "platform/raw_udp.h"
#include "tests/support/run_command.h"

namespace {

using Clock = std::chrono::steady_clock;
// Setup fills both. They stay open for the whole run because main switches namespaces through them
// and ip reaches the peer through g_peer's /proc path.
int g_self = -1, g_peer = -1;

int RunCmd(std::vector<std::string> args, bool in_peer = false) {
  return tkrb::test::RunCommand(std::move(args), in_peer ? g_peer : -1);
}

// The starting namespace is opened first, since after unshare /proc/self/ns/net names the new one.
// The process then returns to the start, so eth0 is created there and peer0 is moved across.
bool Setup() {
  g_self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (g_self < 0 || unshare(CLONE_NEWNET) != 0) return false;
  g_peer = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (setns(g_self, CLONE_NEWNET) != 0) return false;
  const std::string ip = "/usr/sbin/ip";
  // The path carries our pid because ip is another process: /proc/self would mean ip itself, and
  // close-on-exec keeps g_peer out of it.
  const std::string peer = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(g_peer);
  // The chain stops at the first command that fails. peer0 has to be moved before it is addressed,
  // as those commands run inside the peer namespace.
  return RunCmd({ip, "link", "add", "eth0", "type", "veth", "peer", "name", "peer0"}) == 0 &&
         RunCmd({ip, "link", "set", "peer0", "netns", peer}) == 0 &&
         RunCmd({ip, "addr", "add", "10.77.0.1/24", "dev", "eth0"}) == 0 &&
         RunCmd({ip, "link", "set", "eth0", "up"}) == 0 &&
         RunCmd({ip, "addr", "add", "10.77.0.2/24", "dev", "peer0"}, true) == 0 &&
         RunCmd({ip, "link", "set", "peer0", "up"}, true) == 0;
}

// Takes a copy, so the sort leaves the caller's order alone. An even count gives the upper middle
// value: of 200 samples, index 100, the 101st smallest.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Counts sends until 200000 are done, 500 ms have passed or one returns 0 or less. The division
// uses the time really spent, so 200000 sends in 0.25 s give 800000.
template <class F>
double PerSecond(F send) {
  constexpr int kMax = 200000;
  const auto t0 = Clock::now();
  int n = 0;
  while (n < kMax && Clock::now() - t0 < std::chrono::milliseconds(500)) {
    if (send() <= 0) break;
    ++n;
  }
  return n / std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  if (!Setup()) {
    std::fprintf(stderr, "netengine_bench: cannot build the veth pair (needs CAP_NET_ADMIN)\n");
    return 1;
  }
  // The peer's sink: a bound socket that is never read; overflow drops.
  setns(g_peer, CLONE_NEWNET);
  // A socket belongs to the namespace it was created in, so the sink stays on the peer's side
  // after the switch back.
  const int sink = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa;
  sockaddr_in_fill(&sa, inet_addr("10.77.0.2"), htons(5000));
  bind(sink, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  std::uint8_t peer_mac[6] = {};
  // peer0 is visible only from the peer namespace, so its MAC is read before leaving.
  net_if_lookup("peer0", nullptr, nullptr, nullptr, peer_mac);
  setns(g_self, CLONE_NEWNET);

  const int tx = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any;
  sockaddr_in_fill(&any, INADDR_ANY, htons(5001));
  bind(tx, reinterpret_cast<sockaddr*>(&any), sizeof any);
  std::vector<std::uint8_t> data(8000, 0x42);
  // With 28 bytes of IP and UDP headers, 1472 exactly fills a 1500-byte MTU, while 8000 makes the
  // kernel send fragments.
  for (std::uint32_t len : {100u, 1472u, 8000u}) {
    const double raw = PerSecond(
        [&] { return raw_udp_sendto(tx, 0, data.data(), len, 0, &sa, sizeof sa, peer_mac); });
    const double kern = PerSecond([&] {
      return static_cast<int>(
          sendto(tx, data.data(), len, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    });
    // The same frames without the five socket queries raw_udp_sendto makes
    // per datagram (type, SO_NO_CHECK, IP_TOS, IP_TTL, getsockname).
    const double direct = PerSecond([&] {
      // Addresses and ports go in host order here, and 5001 repeats the port tx is bound to.
      return raw_udp_send_direct(0, data.data(), len, ntohl(inet_addr("10.77.0.1")),
                                 ntohl(inet_addr("10.77.0.2")), 5001, 5000, 0, peer_mac);
    });
    std::printf("raw_udp_sendto_%u_per_s\t%.0f\n", len, raw);
    std::printf("kernel_sendto_%u_per_s\t%.0f\n", len, kern);
    std::printf("raw_udp_send_direct_%u_per_s\t%.0f\n", len, direct);
    std::printf("raw_udp_sendto_%u_of_kernel\t%.2f\n", len, kern > 0 ? raw / kern : 0);
    std::printf("raw_udp_send_direct_%u_of_kernel\t%.2f\n", len, kern > 0 ? direct / kern : 0);
  }

  std::vector<double> arp, ping;
  sockaddr_in peer;
  sockaddr_in_fill(&peer, inet_addr("10.77.0.2"), 0);
  std::uint8_t mac[6];
  // Unanswered tries are skipped, so the median covers answers only and the count printed beside
  // it shows the loss.
  for (int i = 0; i < 200; ++i) {
    const auto t0 = Clock::now();
    if (arp_resolve(0, &peer, mac, kArpWait, 300) != 0) continue;
    arp.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  for (int i = 0; i < 200; ++i) {
    timeval rtt{};
    if (ping_echo(0, &peer, 300, 0, &rtt) != 0) continue;
    ping.push_back(static_cast<double>(rtt.tv_sec) * 1e6 + static_cast<double>(rtt.tv_usec));
  }
  std::printf("arp_resolve_median_us\t%.1f\n", Median(arp));
  std::printf("arp_resolve_answered_of_200\t%zu\n", arp.size());
  std::printf("ping_echo_rtt_median_us\t%.1f\n", Median(ping));
  std::printf("ping_echo_answered_of_200\t%zu\n", ping.size());
  // Removing one end of a veth pair removes the other, which frees the name eth0 for the next run.
  RunCmd({"/usr/sbin/ip", "link", "del", "eth0"});
  return 0;
}
