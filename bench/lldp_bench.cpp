// The LLDP service on a veth whose far end sits in a namespace of our own,
// on the simulated board: a received policy to the eth0 tag (the DSCP and
// the TOS are set just before it in the same call), switch off to thread
// ended, start to first frame, the intervals between frames against 30 s
// (TKRB_LLDP_BENCH_S seconds of them, 300 by default), and the idle
// thread's CPU time and wake-ups. Prints name<TAB>value lines.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "board/sim/sim_board.h"
#include "mgmt/lldp_agent.h"
#include "mgmt/lldp_info.h"
#include "mgmt/lldp_service.h"
#include "mgmt/mgmt_services.h"
#include "platform/bootenv.h"
#include "platform/board_info.h"
#include "platform/config_store.h"
#include "tests/support/run_command.h"
#include "tests/support/sim_root.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
// Descriptors of the two network namespaces. The open g_peer is what keeps the far namespace
// alive, as no process stays in it.
int g_self = -1, g_peer = -1;

// Takes the arguments by value because the program's path is put in front of them. Callers treat 0
// as success.
int Ip(std::vector<std::string> args, bool in_peer = false) {
  args.insert(args.begin(), "/usr/sbin/ip");
  return tkrb::test::RunCommand(std::move(args), in_peer ? g_peer : -1);
}

// The first descriptor must be opened before unshare, since afterwards the same path names the new
// namespace. The thread then returns to the original one, where eth0 is created and the gateway
// code runs.
bool Setup() {
  g_self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (g_self < 0 || unshare(CLONE_NEWNET) != 0) return false;
  g_peer = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (setns(g_self, CLONE_NEWNET) != 0) return false;
  // The ip command is a process of its own, so /proc/self would mean ip itself. The path names
  // this process and its descriptor instead, such as /proc/1234/fd/4.
  const std::string peer = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(g_peer);
  // The order matters: both ends are created here, peer0 is moved, and only then can it be brought
  // up inside the far namespace. The first failing step ends the chain and makes Setup return
  // false.
  return Ip({"link", "add", "eth0", "type", "veth", "peer", "name", "peer0"}) == 0 &&
         Ip({"link", "set", "peer0", "netns", peer}) == 0 && Ip({"addr", "add", "10.0.0.5/24", "dev", "eth0"}) == 0 &&
         Ip({"link", "set", "eth0", "up"}) == 0 && Ip({"link", "set", "peer0", "up"}, true) == 0;
}

// A socket stays in the namespace where it was created, so it goes on receiving from peer0 after
// the thread has switched back. The interface index must also be looked up while inside the far
// namespace.
int PeerSocket() {
  if (setns(g_peer, CLONE_NEWNET) != 0) return -1;
  const int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(LLDP_ETHERTYPE));
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(LLDP_ETHERTYPE);
  ll.sll_ifindex = static_cast<int>(if_nametoindex("peer0"));
  bind(s, reinterpret_cast<sockaddr*>(&ll), sizeof ll);
  // Going on in the wrong namespace would run the service where there is no eth0, so the process
  // stops here.
  if (setns(g_self, CLONE_NEWNET) != 0) std::abort();
  return s;
}

// The time of the next frame from the gateway within wait_ms, or nothing.
bool NextFrame(int s, int wait_ms, Clock::time_point* at) {
  // The deadline is fixed once, so frames that are skipped don't lengthen the wait.
  const auto end = Clock::now() + std::chrono::milliseconds(wait_ms);
  while (Clock::now() < end) {
    pollfd p{s, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    // A negative time-out would make poll wait without limit, hence the floor of 0.
    if (poll(&p, 1, static_cast<int>(left > 0 ? left : 0)) <= 0) continue;
    std::uint8_t f[2048];
    sockaddr_ll from{};
    socklen_t fl = sizeof from;
    if (recvfrom(s, f, sizeof f, 0, reinterpret_cast<sockaddr*>(&from), &fl) <= 0) continue;
    if (from.sll_pkttype == PACKET_OUTGOING) continue;
    *at = Clock::now();
    return true;
  }
  return false;
}

// The policy's last three bytes pack the VLAN across two of them and the priority across the next
// two. VLAN 200, priority 5 and DSCP 46 give 0x41, 0x91 and 0x6E. Nothing masks the DSCP, so it
// must stay within 0 to 63 or it spills into the priority. The first two trailing zeros end the
// TLV list and the others are padding.
Bytes PolicyFrame(int vlan, int prio, int dscp) {
  return {0x01, 0x80, 0xC2, 0x00, 0x00, 0x0E, 0x02, 0x99, 0, 0, 0, 1, 0x88, 0xCC,
          0x02, 0x07, 4, 0x02, 0x99, 0, 0, 0, 1,
          0x04, 0x04, 5, 'g', 'e', '1',
          0x06, 0x02, 0, 120,
          0xFE, 0x08, 0x00, 0x12, 0xBB, 2, 1, static_cast<std::uint8_t>(0x40 | vlan >> 7),
          static_cast<std::uint8_t>((vlan & 0x7F) << 1 | prio >> 2), static_cast<std::uint8_t>((prio & 3) << 6 | dscp),
          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}

// The index is p times the count, cut to a whole number and capped at the last element. Five
// values give index 2 for 0.5, and for 1.0 index 5 is capped to 4, the maximum. An empty list
// gives 0.
double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Lists the ids of this process's threads. main compares a list from before the service start with
// one from after it to find the service's thread.
std::set<int> Tasks() {
  std::set<int> out;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.insert(std::atoi(e->d_name));
    closedir(d);
  }
  return out;
}

// CPU ticks (utime + stime) and voluntary context switches of a task.
void TaskUse(int tid, long* ticks, long* switches) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself hold spaces or brackets, so splitting starts after
  // the last closing one. The first piece is then field 3 of the line, which puts utime and stime
  // (fields 14 and 15) at f[11] and f[12].
  const auto rp = s.rfind(')');
  *ticks = 0;
  if (rp != std::string::npos) {
    std::vector<std::string> f;
    std::size_t i = rp + 2;
    while (i < s.size()) {
      const auto j = s.find(' ', i);
      f.push_back(s.substr(i, j - i));
      if (j == std::string::npos) break;
      i = j + 1;
    }
    if (f.size() > 13) *ticks = std::atol(f[11].c_str()) + std::atol(f[12].c_str());
  }
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  *switches = 0;
  // The match must be at position 0, so the nonvoluntary_ctxt_switches line isn't taken by
  // mistake. The 24 skips the label with its colon.
  while (std::getline(status, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) *switches = std::atol(line.c_str() + 24);
}

void Out(const char* name, double v) { std::printf("%s\t%.3f\n", name, v); }

// Gives up silently after about 2 s (400 waits of 5 ms). The 5 ms step is also the resolution of
// the switch-off times.
void WaitEnded() {
  for (int i = 0; i < 400 && LldpServiceRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

int main() {
  if (!Setup()) {
    // Lack of rights counts as a skip, not a failure, so the exit status stays 0.
    std::printf("lldp: skipped\tno veth (needs root)\n");
    return 0;
  }
  tkrb::test::SimRoot root(tkrb::test::QuietOptions());
  board::sim::WriteFileAtomic(root.Path("/sim/board.conf"), "mac = 02:00:00:00:00:05\nwatchdog_timeout_ms = 3600000\n");
  if (root.sim().PowerOn() != 0) return 1;
  bootenv_forget();
  GW_OpenBootEnv();
  ConfigParamInit();
  ConfigSetParam(LLDP_CTRL_KEY, "1");
  ConfigSetParam(LLDP_MEDCTRL_KEY, "1");
  // Opened before the first start, so the first frame finds a listener.
  const int peer = PeerSocket();
  const int seconds = std::getenv("TKRB_LLDP_BENCH_S") ? std::atoi(std::getenv("TKRB_LLDP_BENCH_S")) : 300;

  // Start to first frame, and switch off to thread ended.
  std::vector<double> first, stop;
  for (int run = 0; run < 5; ++run) {
    ConfigSetParam(LLDP_CTRL_KEY, "1");
    Clock::time_point t0 = Clock::now(), at;
    // The start runs on a second thread so that this one is already waiting for the frame. That
    // way the result doesn't depend on how long the start call itself takes.
    std::thread start([] { GW_StartLldp(); });
    const bool got = NextFrame(peer, 3000, &at);
    start.join();
    if (got) first.push_back(std::chrono::duration<double, std::milli>(at - t0).count());
    const auto off = Clock::now();
    g_bLldpEnabled = 0;
    WaitEnded();
    stop.push_back(std::chrono::duration<double, std::milli>(Clock::now() - off).count());
    Clock::time_point bye;
    // Taken off the socket here, or the next run would count it as its own first frame.
    NextFrame(peer, 200, &bye);  // the shutdown frame
  }
  // The first start is a fresh port's; the later ones follow a shutdown
  // frame and wait the reinit delay.
  Out("lldp first frame after start ms", first.empty() ? -1 : first[0]);
  if (first.size() > 1) Out("lldp first frame after a restart p50 ms", Pct({first.begin() + 1, first.end()}, 0.5));
  Out("lldp switch off to thread ended p50 ms", Pct(stop, 0.5));
  Out("lldp switch off to thread ended max ms", Pct(stop, 1.0));

  // A received policy to the eth0 tag.
  const auto before = Tasks();
  ConfigSetParam(LLDP_CTRL_KEY, "1");
  GW_StartLldp();
  int lldp_tid = 0;
  // A thread missing from the earlier list is the service's. This id is used for the idle
  // measurements further down.
  for (int t : Tasks())
    if (!before.count(t)) lldp_tid = t;
  std::vector<double> apply;
  for (int i = 0; i < 400; ++i) {
    // The VLAN alternates between 200 and 201, so each frame has to change the tag. With a
    // constant VLAN the wait below would end at once on the previous frame's result.
    const int vlan = 200 + i % 2;
    const Bytes f = PolicyFrame(vlan, 5, 46);
    const auto t0 = Clock::now();
    send(peer, f.data(), f.size(), 0);
    // Polls without sleeping to keep microsecond resolution. A policy that isn't applied ends the
    // wait after 2 s and goes into the figures as a sample of that length.
    while (Clock::now() - t0 < std::chrono::seconds(2)) {
      // The low 12 bits of the TCI are the VLAN id; the priority sits above them and isn't
      // compared.
      const auto tci = root.sim().vlan_tci("eth0");
      if (tci && (*tci & 0xFFF) == vlan) break;
    }
    apply.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Out("lldp policy to eth0 tag p50 us", Pct(apply, 0.5));
  Out("lldp policy to eth0 tag p99 us", Pct(apply, 0.99));

  // Idle: the thread's CPU and wake-ups, then the intervals between frames.
  Clock::time_point t, prev;
  // Empties the socket until 100 ms pass without a frame, so that frames queued during the policy
  // phase don't enter the intervals.
  while (NextFrame(peer, 100, &t)) {
  }
  long ticks0 = 0, sw0 = 0, ticks1 = 0, sw1 = 0;
  TaskUse(lldp_tid, &ticks0, &sw0);
  const auto idle0 = Clock::now();
  std::vector<double> gaps;
  bool have = false;
  while (Clock::now() - idle0 < std::chrono::seconds(seconds)) {
    // Waits at most 1 s at a time so that the end of the idle phase is noticed between frames.
    if (!NextFrame(peer, 1000, &t)) continue;
    // The first frame only sets the starting point, so n frames give n - 1 intervals.
    if (have) gaps.push_back(std::chrono::duration<double>(t - prev).count());
    prev = t;
    have = true;
  }
  TaskUse(lldp_tid, &ticks1, &sw1);
  const double idle_s = std::chrono::duration<double>(Clock::now() - idle0).count();
  // Ticks become milliseconds and are then scaled to one minute. With 100 ticks per second, 3
  // ticks in 300 s are 30 ms, or 6 ms per minute.
  Out("lldp idle thread cpu ms per minute",
      static_cast<double>(ticks1 - ticks0) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK)) * 60.0 / idle_s);
  Out("lldp idle thread wake-ups per second", static_cast<double>(sw1 - sw0) / idle_s);
  Out("lldp frame interval min s", gaps.empty() ? 0 : *std::min_element(gaps.begin(), gaps.end()));
  Out("lldp frame interval max s", gaps.empty() ? 0 : *std::max_element(gaps.begin(), gaps.end()));
  Out("lldp frame intervals measured", static_cast<double>(gaps.size()));
  Out("lldp idle seconds measured", idle_s);
  // The service is switched off and given time to end before the socket and the simulated board go
  // away.
  g_bLldpEnabled = 0;
  WaitEnded();
  close(peer);
  return 0;
}
