// The own-frame engines against a real peer: a second network namespace
// joined by a veth pair whose near end is eth0. The far kernel reassembles,
// checks checksums and answers ARP and echo; dnsmasq answers DNS; crafted
// answers come from sockets in the peer namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_command.h"

#include "platform/arp.h"
#include "platform/dns.h"
#include "platform/igmp.h"
#include "platform/net_frames.h"
#include "platform/ping.h"
#include "platform/raw_udp.h"
#include "platform/eth0_driver.h"
#include "tests/support/sim_root.h"

namespace {

// The address of eth0 itself, so "own address" in these tests means this one; the default route
// that the ping test adds goes via kPeerIp instead.
constexpr const char* kGwIp = "10.77.0.1";
constexpr const char* kPeerIp = "10.77.0.2";
constexpr const char* kFarIp = "10.88.0.9";  // beyond the peer, reached by a route

// Returns network byte order. The calls that take or give host order (dns_lookup,
// raw_udp_send_direct, raw_if_get_addr, gw_cache_get, igmp_send_query) need ntohl around it.
std::uint32_t Ip(const char* s) { return inet_addr(s); }
// Takes the port in host order and swaps it before the fill, so callers write plain numbers.
sockaddr_in Addr(const char* s, std::uint16_t port = 0) {
  sockaddr_in a;
  sockaddr_in_fill(&a, Ip(s), htons(port));
  return a;
}

// Both descriptors stay open for the whole run: InPeer switches between them, and g_peer_ns holds
// the peer namespace in existence once the process has left it.
int g_self_ns = -1, g_peer_ns = -1;
pid_t g_dnsmasq = -1;
// Becomes true after the links and the packet socket probe have succeeded; until then SetUp skips
// with the reason in g_why.
bool g_ready = false;
std::string g_why;

// Runs argv (in the peer namespace when asked), at most 5 s.
int RunCmd(std::vector<std::string> args, bool in_peer = false, const char* out = "/dev/null") {
  return tkrb::test::RunCommand(std::move(args), in_peer ? g_peer_ns : -1, out);
}

// Calls fn with the thread in the peer namespace: sockets made there stay.
void InPeer(const std::function<void()>& fn) {
  // setns moves just the calling thread, and a socket belongs to the namespace it was made in, so
  // it stays usable after the switch back. The assertions need a void function, which is why
  // callers carry results out through captured variables.
  ASSERT_EQ(setns(g_peer_ns, CLONE_NEWNET), 0);
  fn();
  ASSERT_EQ(setns(g_self_ns, CLONE_NEWNET), 0);
}

// Returns a UDP socket living in the peer namespace, or -1 when the bind fails.
int PeerUdp(const char* ip, std::uint16_t port) {
  int s = -1;
  InPeer([&] {
    s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Addr(ip, port);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(s);
      s = -1;
    }
  });
  return s;
}

// A packet socket on the peer's end, for what arrives there as frames.
int PeerCapture(std::uint16_t proto) {
  int s = -1;
  InPeer([&] {
    // Non-blocking, because Drain does the waiting with poll.
    s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(proto));
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(proto);
    // Interface indexes belong to a namespace, so peer0 has to be looked up while inside the peer.
    // Binding to it keeps frames from the peer's lo out of the capture.
    ll.sll_ifindex = static_cast<int>(if_nametoindex("peer0"));
    if (s >= 0) bind(s, reinterpret_cast<sockaddr*>(&ll), sizeof ll);
  });
  return s;
}

// Collects frames until the line has been quiet for wait_ms, so the wait applies to each next
// frame and not to the whole call. With wait_ms 0 it just empties what is already queued, which
// the tests use to drop leftovers. At most 256 reads are made, and a frame longer than 2048 bytes
// would be cut.
std::vector<std::vector<std::uint8_t>> Drain(int s, int wait_ms) {
  std::vector<std::vector<std::uint8_t>> out;
  for (int i = 0; i < 256; ++i) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) break;
    std::vector<std::uint8_t> f(2048);
    sockaddr_ll from{};
    socklen_t fl = sizeof from;
    const ssize_t n = recvfrom(s, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n <= 0) break;
    // Keeps frames that arrived and drops those the peer sent itself; a dropped one still uses up
    // one of the 256 rounds.
    if (from.sll_pkttype == PACKET_OUTGOING) continue;
    f.resize(static_cast<std::size_t>(n));
    out.push_back(std::move(f));
  }
  return out;
}

// Writes frames as a classic pcap file and returns what tcpdump -vv makes
// of them; empty when tcpdump is not installed.
std::string Tcpdump(const std::vector<std::vector<std::uint8_t>>& frames) {
  // An empty string tells the caller to leave out the checks on the dump, so the tests also run
  // without tcpdump.
  if (access("/usr/bin/tcpdump", X_OK) != 0) return {};
  char dir[] = "/tmp/tkrb-pcap-XXXXXX";
  if (!mkdtemp(dir)) return {};
  const std::string pcap = std::string(dir) + "/f.pcap", txt = std::string(dir) + "/f.txt";
  FILE* f = std::fopen(pcap.c_str(), "wb");
  // The file header in host byte order. On a little-endian machine 0x00040002 is stored as the
  // half-words 2 and 4, which is version 2.4; the closing 1 is the Ethernet link type, so tcpdump
  // decodes from the MAC addresses on.
  const std::uint32_t hdr[6] = {0xA1B2C3D4, 0x00040002, 0, 0, 65535, 1};
  std::fwrite(hdr, sizeof hdr, 1, f);
  for (const auto& fr : frames) {
    // Timestamp zero, then the captured and the original length; they are equal because the frames
    // are written whole.
    const std::uint32_t rec[4] = {0, 0, static_cast<std::uint32_t>(fr.size()),
                                  static_cast<std::uint32_t>(fr.size())};
    std::fwrite(rec, sizeof rec, 1, f);
    std::fwrite(fr.data(), fr.size(), 1, f);
  }
  std::fclose(f);
  // The doubled -v makes tcpdump verify and print the checksums that the caller searches for.
  RunCmd({"/usr/bin/tcpdump", "-n", "-vv", "-r", pcap}, false, txt.c_str());
  std::string out;
  // Reading ends at about 1 MiB; the size is tested after each read, so the text can exceed that
  // by less than one 4096-byte block.
  if (FILE* t = std::fopen(txt.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, t)) > 0 && out.size() < (1 << 20)) out.append(buf, n);
    std::fclose(t);
  }
  // Both files have to go first, since rmdir refuses a directory that is not empty.
  unlink(pcap.c_str());
  unlink(txt.c_str());
  rmdir(dir);
  return out;
}

// The lookup runs inside the peer because peer0 cannot be seen from the test's own namespace.
std::vector<std::uint8_t> PeerMac() {
  std::vector<std::uint8_t> mac(6);
  InPeer([&] { net_if_lookup("peer0", nullptr, nullptr, nullptr, mac.data()); });
  return mac;
}

// The namespaces and the veth pair are built once and shared by the whole suite, so a test that
// changes the MTU, the routes or the VLAN tag has to put them back. Sockets in the peer use
// different ports from test to test, which keeps late datagrams apart.
class NetEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Opened before unshare, because afterwards the same path names the new namespace and there
    // would be no way back.
    g_self_ns = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (g_self_ns < 0 || unshare(CLONE_NEWNET) != 0) {
      g_why = "no rights to make a network namespace";
      return;
    }
    // The process is now inside the new namespace, so this path yields the peer's descriptor.
    g_peer_ns = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    // Going on in the wrong namespace would make the later steps configure and test the wrong
    // side, so this stops the run instead of skipping.
    if (setns(g_self_ns, CLONE_NEWNET) != 0) std::abort();
    const std::string ip = "/usr/sbin/ip";
    // The ip tool runs as another process and needs a path to the namespace. The path names this
    // process's pid and not "self", which would mean the ip process, where this close-on-exec
    // descriptor is not open.
    const std::string peer_path = "/proc/" + std::to_string(getpid()) + "/fd/" +
                                  std::to_string(g_peer_ns);
    bool ok = RunCmd({ip, "link", "add", "eth0", "type", "veth", "peer", "name", "peer0"}) == 0 &&
              RunCmd({ip, "link", "set", "peer0", "netns", peer_path}) == 0 &&
              RunCmd({ip, "addr", "add", std::string(kGwIp) + "/24", "dev", "eth0"}) == 0 &&
              RunCmd({ip, "link", "set", "eth0", "up"}) == 0 &&
              RunCmd({ip, "link", "set", "lo", "up"}, true) == 0 &&
              RunCmd({ip, "addr", "add", std::string(kPeerIp) + "/24", "dev", "peer0"}, true) == 0 &&
              RunCmd({ip, "addr", "add", "10.77.0.3/24", "dev", "peer0"}, true) == 0 &&
              RunCmd({ip, "addr", "add", std::string(kFarIp) + "/32", "dev", "lo"}, true) == 0 &&
              RunCmd({ip, "link", "set", "peer0", "up"}, true) == 0;
    if (!ok) {
      g_why = "cannot build the veth pair";
      return;
    }
    // Building links and opening packet sockets need different capabilities, so success above does
    // not prove this one; a probe turns the lack into a skip.
    const int probe = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_IP));
    if (probe < 0) {
      g_why = "packet sockets need CAP_NET_RAW";
      return;
    }
    close(probe);
    // Set before dnsmasq is started, because a machine without it can still run everything except
    // the one test that asks for g_dnsmasq.
    g_ready = true;
    if (access("/usr/sbin/dnsmasq", X_OK) == 0) {
      g_dnsmasq = fork();
      if (g_dnsmasq == 0) {
        if (setns(g_peer_ns, CLONE_NEWNET) != 0) _exit(126);
        // With -k the server stays in the foreground, so the pid from fork is the server's own and
        // TearDownTestSuite can stop it. --local=/test/ makes it answer unknown .test names itself
        // with a name error, which the none.test lookup relies on. alias2.test leads to alias.test
        // and then to a.test, a chain of two.
        execl("/usr/sbin/dnsmasq", "dnsmasq", "-k", "-C", "/dev/null", "--no-resolv",
              "--no-hosts", "--port=53", "--listen-address=10.77.0.2", "--bind-interfaces",
              "--user=root", "--pid-file=", "--local=/test/", "--host-record=a.test,10.9.0.5",
              "--host-record=multi.test,10.9.0.6", "--host-record=multi.test,10.9.0.7",
              "--cname=alias.test,a.test", "--cname=alias2.test,alias.test",
              static_cast<char*>(nullptr));
        _exit(127);
      }
      usleep(300000);  // dnsmasq binds its socket
    }
  }
  static void TearDownTestSuite() {
    // The test for a positive pid matters: kill with -1 would signal every process the user may
    // signal.
    if (g_dnsmasq > 0) {
      kill(g_dnsmasq, SIGTERM);
      waitpid(g_dnsmasq, nullptr, 0);
    }
    // Deleting one end of a veth pair removes the other too. The result is ignored because setup
    // may have ended before the link existed.
    RunCmd({"/usr/sbin/ip", "link", "del", "eth0"});
  }
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies can take the peer for
    // granted.
    if (!g_ready) GTEST_SKIP() << g_why;
  }
};

// --- Raw UDP -----------------------------------------------------------

struct FragCase {
  std::uint32_t len;
  // Offsets count units of 8 bytes and 0x2000 is the more-fragments bit: 0x2000 | 185 is a middle
  // fragment starting at byte 1480.
  std::vector<std::uint16_t> offsets;  // fragment offset words seen by the peer (MF bit kept)
};

TEST_F(NetEngine, DatagramsArriveWholeAndFragmentsAtTheRightOffsets) {
  // 1472 bytes of data plus 8 of UDP and 20 of IPv4 header fill the 1500-byte MTU, so 1473 is the
  // first length that splits. The first fragment carries the UDP header and 1472 data bytes, 1480
  // in all, which puts the second at 1480 / 8 = 185. Later fragments carry 1472 bytes, or 184
  // units, giving 369, 553, 737 and 921. At 2945 the third fragment holds a single byte.
  const std::vector<FragCase> cases = {
      {1, {0}},
      {1471, {0}},
      {1472, {0}},
      {1473, {0x2000, 185}},
      {2944, {0x2000, 185}},
      {2945, {0x2000, 0x2000 | 185, 369}},
      {8000, {0x2000, 0x2000 | 185, 0x2000 | 369, 0x2000 | 553, 0x2000 | 737, 921}},
  };
  const int rx = PeerUdp(kPeerIp, 4000);
  const int cap = PeerCapture(ETH_P_IP);
  ASSERT_GE(rx, 0);
  ASSERT_GE(cap, 0);
  const int tx = socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  ASSERT_EQ(setsockopt(tx, SOL_SOCKET, SO_NO_CHECK, &one, sizeof one), 0);  // checksum filled
  // Values unlike the usual defaults, so that finding them at bytes 15 and 22 of the frames shows
  // they came from this socket.
  const int tos = 0xB8, ttl = 77;
  ASSERT_EQ(setsockopt(tx, IPPROTO_IP, IP_TOS, &tos, sizeof tos), 0);
  ASSERT_EQ(setsockopt(tx, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl), 0);
  // Bound to the wildcard address with a fixed port: the sender has to fill in eth0's address as
  // the source but keep port 4001, and both are checked at the receiver.
  sockaddr_in any = Addr("0.0.0.0", 4001);
  ASSERT_EQ(bind(tx, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  const auto mac = PeerMac();
  const sockaddr_in dst = Addr(kPeerIp, 4000);
  for (const auto& c : cases) {
    SCOPED_TRACE("len " + std::to_string(c.len));
    std::vector<std::uint8_t> data(c.len);
    // The pattern repeats after 256 bytes and 1472 is not a multiple of 256, so a fragment put in
    // the wrong place changes the data. Adding the length makes each case differ from the one
    // before.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + c.len);
    const int r = raw_udp_sendto(tx, 0, data.data(), c.len, 0, &dst, sizeof dst, mac.data());
    ASSERT_GT(r, 0);
    // Larger than a UDP datagram can be, so surplus bytes would show up in n instead of being cut
    // off.
    std::vector<std::uint8_t> got(70000);
    pollfd p{rx, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1) << "the peer kernel dropped the datagram";
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    const ssize_t n = recvfrom(rx, got.data(), got.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    ASSERT_EQ(n, static_cast<ssize_t>(c.len));
    got.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(got, data);
    EXPECT_EQ(from.sin_addr.s_addr, Ip(kGwIp)) << "wildcard socket sends from the interface";
    EXPECT_EQ(ntohs(from.sin_port), 4001);
    std::vector<std::uint16_t> offs;
    const auto frames = Drain(cap, 200);
    if (const std::string dump = Tcpdump(frames); !dump.empty()) {
      EXPECT_EQ(dump.find("bad cksum"), std::string::npos) << dump;
      EXPECT_EQ(dump.find("bad udp cksum"), std::string::npos) << dump;
      // The UDP checksum can be verified from a capture just when one frame holds the whole
      // datagram. For split ones the dump is searched for the second fragment, whose offset
      // tcpdump prints in bytes: 185 * 8 = 1480.
      if (c.offsets.size() == 1) {
        EXPECT_NE(dump.find("udp sum ok"), std::string::npos) << dump;
      } else {
        EXPECT_NE(dump.find("offset 1480, flags ["), std::string::npos) << dump;
      }
    }
    for (const auto& f : frames) {
      // 34 bytes are the Ethernet and IPv4 headers, and byte 23 is the IPv4 protocol (14 + 9), 17
      // for UDP. Other traffic from the near kernel is passed over.
      if (f.size() < 34 || f[23] != 17) continue;
      // Summing the 10 header words with the stored checksum among them gives 0 when that checksum
      // is right.
      EXPECT_EQ(inet_checksum(f.data() + 14, 10), 0) << "IPv4 header checksum";
      EXPECT_EQ(f[22], ttl) << "the socket's time to live";
      EXPECT_EQ(f[15], tos) << "the socket's type of service";
      // Byte 20 is the flags and offset word, 6 bytes into the IPv4 header.
      offs.push_back(get_be16(f.data(), 20));
    }
    EXPECT_EQ(offs, c.offsets);
    // For a split datagram the result is the length of the last frame, not of the whole. With 1473
    // bytes that is 14 + 20 + 1 = 35; a single frame adds the UDP header, so 1 byte of data gives
    // 43.
    EXPECT_EQ(r, static_cast<int>(14 + 20 + (c.offsets.size() == 1 ? 8 + c.len : 0) +
                                  (c.offsets.size() > 1 ? c.len - 1472 * (c.offsets.size() - 1) : 0)))
        << "the last frame's length";
  }
  close(tx);
  close(rx);
  close(cap);
}

// With the eth0 driver reporting a VLAN tag, datagrams above 1468 bytes are
// split into 1464-byte pieces (the simulated driver does not tag the wire).
TEST_F(NetEngine, TaggedInterfaceFragmentsFourBytesEarlier) {
  board::sim::Options o;
  o.configure_network = false;
  o.serial_in_fd = -1;
  o.serial_out_fd = -1;
  tkrb::test::SimRoot root(o);
  ASSERT_EQ(vlan_set_tag(0, 3, 100), 0);
  // The tag takes 4 bytes of the 1500, so one frame holds 1468 data bytes. A fragment's IPv4
  // payload has to be a multiple of 8: 8 + 1468 = 1476 is not, 8 + 1464 = 1472 is, hence pieces of
  // 1464 and a second offset of 1472 / 8 = 184. The third starts 1464 / 8 = 183 units later, at
  // 367.
  const std::vector<FragCase> cases = {
      {1468, {0}},
      {1469, {0x2000, 184}},
      {2928, {0x2000, 184}},
      {2929, {0x2000, 0x2000 | 184, 367}},
  };
  const int rx = PeerUdp(kPeerIp, 4300);
  const int cap = PeerCapture(ETH_P_IP);
  ASSERT_GE(rx, 0);
  const int tx = socket(AF_INET, SOCK_DGRAM, 0);
  const auto mac = PeerMac();
  const sockaddr_in dst = Addr(kPeerIp, 4300);
  for (const auto& c : cases) {
    SCOPED_TRACE("len " + std::to_string(c.len));
    std::vector<std::uint8_t> data(c.len);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i ^ c.len);
    ASSERT_GT(raw_udp_sendto(tx, 0, data.data(), c.len, 0, &dst, sizeof dst, mac.data()), 0);
    std::vector<std::uint8_t> got(4000);
    pollfd p{rx, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    const ssize_t n = recv(rx, got.data(), got.size(), 0);
    ASSERT_EQ(n, static_cast<ssize_t>(c.len));
    got.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(got, data);
    std::vector<std::uint16_t> offs;
    for (const auto& f : Drain(cap, 200))
      if (f.size() >= 34 && f[23] == 17) offs.push_back(get_be16(f.data(), 20));
    EXPECT_EQ(offs, c.offsets);
  }
  // The other tests count on fragment sizes for an untagged interface.
  ASSERT_EQ(vlan_clear_tag(0), 0);
  close(tx);
  close(rx);
  close(cap);
}

// Each refused call is wrong in one way, so its code identifies one check. Index 3 is refused as
// an index (-7), while index 1 has a name but no such interface exists here (-8).
TEST_F(NetEngine, RawSendRefusals) {
  const auto mac = PeerMac();
  const sockaddr_in dst = Addr(kPeerIp, 4000);
  const int udp = socket(AF_INET, SOCK_DGRAM, 0);
  const int tcp = socket(AF_INET, SOCK_STREAM, 0);
  const char d[4] = {1, 2, 3, 4};
  EXPECT_EQ(raw_udp_sendto(tcp, 0, d, 4, 0, &dst, sizeof dst, mac.data()), -1);
  EXPECT_EQ(raw_udp_sendto(udp, 3, d, 4, 0, &dst, sizeof dst, mac.data()), -7);
  EXPECT_EQ(raw_udp_sendto(udp, 1, d, 4, 0, &dst, sizeof dst, mac.data()), -8) << "no wan0 here";
  // The result -9 is also what a refused single frame gives in RefusedFramesGiveTheirCodes, so the
  // code alone does not tell the two apart.
  EXPECT_EQ(raw_udp_sendto(udp, 0, d, 4, 0, &dst, sizeof dst, nullptr), -9);
  EXPECT_EQ(raw_if_get_addr(5, nullptr, nullptr), -2);
  std::uint32_t own = 0;
  std::uint8_t m[6];
  ASSERT_EQ(raw_if_get_addr(0, m, &own), 0);
  // raw_if_get_addr returns the address in host order, hence the ntohl on the expected side.
  EXPECT_EQ(own, ntohl(Ip(kGwIp)));
  close(udp);
  close(tcp);
}

// Frames the interface refuses (longer than its MTU allows) end the
// datagram with the code of the frame that failed, and nothing of a split
// datagram whose first fragment failed reaches the wire.
TEST_F(NetEngine, RefusedFramesGiveTheirCodes) {
  const int rx = PeerUdp(kPeerIp, 4500);
  const int cap = PeerCapture(ETH_P_IP);
  ASSERT_GE(rx, 0);
  ASSERT_GE(cap, 0);
  // The fragment size does not follow this lower MTU: 1472 bytes still go out as one 1514-byte
  // frame and 3000 bytes still begin with a full-size fragment, so the packet socket refuses both.
  // The 900-byte datagram makes a 942-byte frame and fits.
  ASSERT_EQ(RunCmd({"/usr/sbin/ip", "link", "set", "eth0", "mtu", "1000"}), 0);
  const int tx = socket(AF_INET, SOCK_DGRAM, 0);
  const auto mac = PeerMac();
  const sockaddr_in dst = Addr(kPeerIp, 4500);
  const struct {
    std::uint32_t len;
    int result;
  } cases[] = {
      {1472, -9},   // one frame, too long
      {3000, -10},  // the first fragment is too long
      {900, 14 + 20 + 8 + 900},
  };
  std::vector<std::uint8_t> data(3000, 0x3C);
  for (const auto& c : cases) {
    SCOPED_TRACE("len " + std::to_string(c.len));
    // EXPECT and not ASSERT, so that a failure here still reaches the line that restores the MTU.
    EXPECT_EQ(raw_udp_sendto(tx, 0, data.data(), c.len, 0, &dst, sizeof dst, mac.data()), c.result);
  }
  ASSERT_EQ(RunCmd({"/usr/sbin/ip", "link", "set", "eth0", "mtu", "1500"}), 0);
  // The capture is read once after all three sends; the single size 942 shows that neither refused
  // datagram left any piece on the wire.
  std::vector<std::size_t> sizes;
  for (const auto& f : Drain(cap, 200))
    if (f.size() >= 34 && f[23] == 17) sizes.push_back(f.size());
  EXPECT_EQ(sizes, std::vector<std::size_t>{14 + 20 + 8 + 900}) << "only the datagram that fit";
  close(tx);
  close(rx);
  close(cap);
}

TEST_F(NetEngine, OwnAddressGoesThroughTheKernel) {
  const int rx = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = Addr(kGwIp, 4100);
  ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const int tx = socket(AF_INET, SOCK_DGRAM, 0);
  // No interface has this MAC. A frame sent to it would reach nobody, so delivery shows that the
  // engine passed the datagram to the kernel.
  const std::uint8_t bogus[6] = {2, 0, 0, 0, 0, 9};
  // The result is the 5 payload bytes; a frame built by the engine would have given 14 + 20 + 8 +
  // 5 = 47.
  EXPECT_EQ(raw_udp_sendto(tx, 0, "hello", 5, 0, &a, sizeof a, bogus), 5) << "sendto's result";
  char buf[16];
  pollfd p{rx, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 1000), 1);
  EXPECT_EQ(recv(rx, buf, sizeof buf, 0), 5);
  close(rx);
  close(tx);
}

TEST_F(NetEngine, DirectSendIsReassembledByThePeer) {
  const int rx = PeerUdp(kPeerIp, 4200);
  ASSERT_GE(rx, 0);
  std::vector<std::uint8_t> data(3000, 0x5A);
  const auto mac = PeerMac();
  // This call takes no socket: addresses and ports are passed in host order, source before
  // destination. 3000 bytes leave as pieces of 1472, 1472 and 56, and the peer can verify the UDP
  // checksum once it has joined them.
  ASSERT_GT(raw_udp_send_direct(0, data.data(), 3000, ntohl(Ip(kGwIp)), ntohl(Ip(kPeerIp)), 4201,
                                4200, 0, mac.data()),
            0);
  std::vector<std::uint8_t> got(4000);
  pollfd p{rx, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1) << "a bad UDP checksum would be dropped by the peer";
  EXPECT_EQ(recv(rx, got.data(), got.size(), 0), 3000);
  close(rx);
}

// Two threads sending fragmented datagrams at once: the fragments of one
// datagram leave back to back, and every datagram arrives whole.
TEST_F(NetEngine, ConcurrentSendsNeverInterleaveFragments) {
  const int rx = PeerUdp(kPeerIp, 4400);
  const int cap = PeerCapture(ETH_P_IP);
  ASSERT_GE(rx, 0);
  ASSERT_GE(cap, 0);
  // Nothing is read until both senders have finished, so the queues have to hold 40 datagrams and
  // their 120 frames; a larger buffer is asked for to avoid drops.
  int big = 1 << 22;
  setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(cap, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  const auto mac = PeerMac();
  const sockaddr_in dst = Addr(kPeerIp, 4400);
  constexpr int kEach = 20;
  // Each thread uses its own socket and fill byte, so what the two share is the engine's state for
  // the interface.
  auto sender = [&](std::uint8_t fill) {
    const int tx = socket(AF_INET, SOCK_DGRAM, 0);
    std::vector<std::uint8_t> d(4000, fill);
    for (int i = 0; i < kEach; ++i)
      EXPECT_GT(raw_udp_sendto(tx, 0, d.data(), 4000, 0, &dst, sizeof dst, mac.data()), 0);
    close(tx);
  };
  std::thread a(sender, 0xA1), b(sender, 0xB2);
  a.join();
  b.join();
  int whole = 0;
  std::vector<std::uint8_t> got(5000);
  for (int i = 0; i < 2 * kEach; ++i) {
    pollfd p{rx, POLLIN, 0};
    // A second of silence ends the loop, so a lost datagram shows as a wrong count and not as a
    // hang.
    if (poll(&p, 1, 1000) != 1) break;
    const ssize_t n = recv(rx, got.data(), got.size(), 0);
    // A datagram put together from both senders' fragments would hold both 0xA1 and 0xB2.
    if (n == 4000 && std::all_of(got.begin(), got.begin() + 4000, [&](auto v) { return v == got[0]; }))
      ++whole;
  }
  EXPECT_EQ(whole, 2 * kEach);
  std::vector<std::uint16_t> ids;
  for (const auto& f : Drain(cap, 200))
    if (f.size() >= 34 && f[23] == 17) ids.push_back(get_be16(f.data(), 18));
  // 4000 bytes split into 1472, 1472 and 1056, so three frames each. The count has to be exact
  // before the loop reads i + 2, and 120 frames stay below the 256 that Drain can return.
  ASSERT_EQ(ids.size(), 2u * kEach * 3);
  for (std::size_t i = 0; i < ids.size(); i += 3) {
    EXPECT_EQ(ids[i], ids[i + 1]) << "fragment " << i;
    EXPECT_EQ(ids[i], ids[i + 2]) << "fragment " << i;
  }
  close(rx);
  close(cap);
}

// --- ARP ---------------------------------------------------------------

TEST_F(NetEngine, ArpResolvesThePeerAndRefusesBadCalls) {
  const auto peer = PeerMac();
  std::uint8_t mac[6] = {};
  sockaddr_in t = Addr(kPeerIp);
  ASSERT_EQ(arp_resolve(0, &t, mac, kArpWait, 300), 0);
  EXPECT_EQ(std::vector<std::uint8_t>(mac, mac + 6), peer);
  // Cleared so that the second lookup cannot pass on the first one's result.
  std::memset(mac, 0, 6);
  ASSERT_EQ(arp_resolve(0, &t, mac, kArpWait | kArpNoProxy, 300), 0);
  EXPECT_EQ(std::vector<std::uint8_t>(mac, mac + 6), peer);
  EXPECT_EQ(arp_resolve(0, &t, nullptr, kArpSend, 300), 0) << "send only needs no buffer";
  // Flags that ask neither to send nor to wait are refused.
  EXPECT_EQ(arp_resolve(0, &t, mac, 0, 300), -1);
  EXPECT_EQ(arp_resolve(0, &t, nullptr, kArpWait, 300), -2);
  // Index 2 is refused before any interface is looked for (-4); index 1 is accepted as an index
  // and then finds none (-5).
  EXPECT_EQ(arp_resolve(2, &t, mac, kArpWait, 300), -4);
  EXPECT_EQ(arp_resolve(1, &t, mac, kArpWait, 300), -5) << "no wan0 here";

  const auto t0 = std::chrono::steady_clock::now();
  // An address inside the subnet that nobody holds, so the request goes unanswered and the call
  // has to use up its 150 ms.
  sockaddr_in silent = Addr("10.77.0.99");
  EXPECT_EQ(arp_resolve(0, &silent, mac, kArpWait, 150), -7);
  const auto spent = std::chrono::steady_clock::now() - t0;
  // 5 ms below the wait allows for timer rounding; the upper limit is wide so that a busy machine
  // does not fail the test.
  EXPECT_GE(spent, std::chrono::milliseconds(145));
  EXPECT_LT(spent, std::chrono::milliseconds(1000));

  // The own address: the own MAC at once, or with 0x8 a real request that
  // only a duplicate could answer.
  std::uint8_t own[6];
  net_if_lookup("eth0", nullptr, nullptr, nullptr, own);
  sockaddr_in me = Addr(kGwIp);
  ASSERT_EQ(arp_resolve(0, &me, mac, kArpWait, 100), 0);
  EXPECT_EQ(std::memcmp(mac, own, 6), 0);
  EXPECT_EQ(arp_resolve(0, &me, mac, kArpWait | kArpAlways, 100), -7) << "no duplicate here";
}

// The request on the wire, field by field, with a probe's sender address.
TEST_F(NetEngine, ArpProbeRequestCarriesTheGivenSender) {
  const int cap = PeerCapture(ETH_P_ARP);
  ASSERT_GE(cap, 0);
  // Drops ARP traffic left from earlier, since exactly one frame is expected below.
  Drain(cap, 0);
  std::uint8_t own[6];
  net_if_lookup("eth0", nullptr, nullptr, nullptr, own);
  sockaddr_in t = Addr("10.77.0.51"), from = Addr("10.77.0.77");
  ASSERT_EQ(arp_probe(0, &t, nullptr, kArpSend, 100, &from), 0);
  const auto frames = Drain(cap, 200);
  ASSERT_EQ(frames.size(), 1u);
  const auto& f = frames[0];
  ASSERT_EQ(f.size(), 60u);
  // 42 bytes of headers and ARP fields plus 18 of padding make the 60-byte minimum frame. Starting
  // from zeros means the padding is compared too.
  std::vector<std::uint8_t> want(60, 0);
  std::memset(want.data(), 0xFF, 6);
  std::memcpy(want.data() + 6, own, 6);
  // Bytes 12 to 21: the ARP EtherType, hardware type 1, protocol IPv4, address lengths 6 and 4,
  // and operation 1, a request.
  const std::uint8_t arp_fixed[] = {0x08, 0x06, 0, 1, 0x08, 0x00, 6, 4, 0, 1};
  std::memcpy(want.data() + 12, arp_fixed, sizeof arp_fixed);
  std::memcpy(want.data() + 22, own, 6);
  // The sender address is the one passed to arp_probe, not eth0's, while the sender MAC before it
  // stays eth0's own.
  std::memcpy(want.data() + 28, &from.sin_addr.s_addr, 4);
  // The engine fills the unknown target MAC with ones, not zeros.
  std::memset(want.data() + 32, 0xFF, 6);
  std::memcpy(want.data() + 38, &t.sin_addr.s_addr, 4);
  EXPECT_EQ(f, want);
  close(cap);
}

// Crafted replies from the peer's end: which ones arp_resolve and arp_probe
// take.
TEST_F(NetEngine, ArpAcceptsOnlyWellFormedRepliesFromTheTarget) {
  const int cap = PeerCapture(ETH_P_ARP);
  ASSERT_GE(cap, 0);
  const auto peer = PeerMac();
  std::uint8_t own[6];
  net_if_lookup("eth0", nullptr, nullptr, nullptr, own);
  // Neither veth end is given this MAC, so finding it in the result proves which field of the
  // reply it was read from.
  const std::uint8_t fake[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
  // Since no kernel answers for this address, the crafted reply is the only one that arrives.
  const std::uint32_t target = Ip("10.77.0.50");  // no one owns it
  const std::uint32_t elsewhere = Ip("10.77.0.60");  // a probe's sender, or another host
  struct Case {
    const char* what;
    std::size_t len;
    bool proxy;  // ARP sender MAC differs from the Ethernet source
    std::uint16_t op;
    std::uint32_t flags;
    bool accepted;
    bool duplicate = false;  // asks for the own address; a "duplicate" answers
    bool to_elsewhere = false;  // the reply's target address is not the own one
    bool probe = false;         // arp_probe with elsewhere as the sender address
  };
  // A complete ARP frame is 14 + 28 = 42 bytes, so 41 lacks the last byte of the target address. A
  // proxy reply counts as an answer unless kArpNoProxy is set, but not when checking for a
  // duplicate of the own address. The last two show that a probe sent with a foreign sender
  // address still takes just the reply directed to eth0's address.
  const Case cases[] = {
      {"good reply", 42, false, 2, kArpWait, true},
      {"padded reply", 60, false, 2, kArpWait, true},
      {"truncated reply", 41, false, 2, kArpWait, false},
      {"a request, not a reply", 42, false, 1, kArpWait, false},
      {"proxy reply", 42, true, 2, kArpWait, true},
      {"proxy reply, no proxy asked", 42, true, 2, kArpWait | kArpNoProxy, false},
      {"duplicate of the own address", 42, false, 2, kArpWait | kArpAlways, true, true},
      {"proxied duplicate", 42, true, 2, kArpWait | kArpAlways, false, true},
      {"reply to another host", 42, false, 2, kArpWait, false, false, true},
      {"reply to another host, no proxy asked", 42, false, 2, kArpWait | kArpNoProxy, false, false, true},
      {"probe: reply to the own address", 42, false, 2, kArpWait, true, false, false, true},
      {"probe: reply to the probe's sender", 42, false, 2, kArpWait, false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A request left over from the previous case would trigger the responder too early.
    Drain(cap, 0);
    // The resolve call blocks while it waits, so the reply has to come from another thread, which
    // can also enter the peer namespace without moving this one.
    std::thread responder([&] {
      // Answers the first request seen, within 1 s.
      for (int i = 0; i < 100; ++i) {
        auto frames = Drain(cap, 10);
        bool seen = false;
        // Byte 20 is the ARP operation, 1 for a request.
        for (auto& f : frames) seen |= f.size() >= 42 && get_be16(f.data(), 20) == 1;
        if (!seen) continue;
        std::uint8_t r[60] = {};
        std::memcpy(r, own, 6);
        // The Ethernet source and the ARP sender further down are chosen separately. A normal
        // reply has the peer's MAC in both and a duplicate has the fake in both; a proxied reply
        // has the peer's in the Ethernet header and the fake in the ARP part.
        std::memcpy(r + 6, c.duplicate && !c.proxy ? fake : peer.data(), 6);
        put_be16(r, 12, ETH_P_ARP);
        put_be16(r, 14, 1);
        put_be16(r, 16, ETH_P_IP);
        r[18] = 6;
        r[19] = 4;
        put_be16(r, 20, c.op);
        std::memcpy(r + 22, c.proxy || c.duplicate ? fake : peer.data(), 6);
        // The reply speaks for the address that was asked about: eth0's own in the duplicate
        // cases, the unowned one otherwise.
        const std::uint32_t asked = c.duplicate ? Ip(kGwIp) : target;
        std::memcpy(r + 28, &asked, 4);
        std::memcpy(r + 32, own, 6);
        const std::uint32_t me = c.to_elsewhere ? elsewhere : Ip(kGwIp);
        std::memcpy(r + 38, &me, 4);
        sockaddr_ll ll{};
        ll.sll_family = AF_PACKET;
        ll.sll_ifindex = 0;
        int s = -1;
        // Both the interface index and the socket have to come from the peer's side, otherwise the
        // frame would leave through another interface.
        InPeer([&] {
          ll.sll_ifindex = static_cast<int>(if_nametoindex("peer0"));
          s = socket(AF_PACKET, SOCK_RAW, 0);
        });
        ll.sll_halen = 6;
        std::memcpy(ll.sll_addr, own, 6);
        // The length comes from the case: 41 cuts the reply and 60 sends it with zero padding from
        // the buffer.
        sendto(s, r, c.len, 0, reinterpret_cast<sockaddr*>(&ll), sizeof ll);
        close(s);
        return;
      }
    });
    std::uint8_t mac[6] = {};
    sockaddr_in t;
    sockaddr_in_fill(&t, c.duplicate ? Ip(kGwIp) : target, 0);
    sockaddr_in from;
    sockaddr_in_fill(&from, elsewhere, 0);
    const int r = c.probe ? arp_probe(0, &t, mac, c.flags, 400, &from) : arp_resolve(0, &t, mac, c.flags, 400);
    // Joined before the checks, because the thread uses this round's variables and destroying a
    // running std::thread ends the program.
    responder.join();
    if (c.accepted) {
      EXPECT_EQ(r, 0);
      // The MAC handed back is the ARP sender's and not the Ethernet source, so a proxied reply
      // gives the fake one.
      EXPECT_EQ(std::memcmp(mac, c.proxy || c.duplicate ? fake : peer.data(), 6), 0);
    } else {
      EXPECT_EQ(r, -7);
    }
  }
  close(cap);
}

// --- Ping --------------------------------------------------------------

TEST_F(NetEngine, PingThePeerDirectlyAndAFarHostThroughTheGateway) {
  sockaddr_in t = Addr(kPeerIp);
  // Starts at -1 so that a round trip time left unwritten fails the checks below.
  timeval rtt{-1, -1};
  ASSERT_EQ(ping_echo(0, &t, 1000, 0, &rtt), 0);
  EXPECT_EQ(rtt.tv_sec, 0);
  EXPECT_GE(rtt.tv_usec, 0);
  EXPECT_LT(rtt.tv_usec, 500000);
  EXPECT_EQ(gw_cache_get(0, nullptr, nullptr), -1) << "in the subnet: the cache is untouched";

  // The two codes separate the stages: -4 when no MAC is found for the target, -2 when the
  // interface index is refused.
  sockaddr_in nobody = Addr("10.77.0.98");
  EXPECT_EQ(ping_echo(0, &nobody, 100, 0, nullptr), -4);
  EXPECT_EQ(ping_echo(2, &t, 100, 0, nullptr), -2);

  // Beyond the subnet with no default route: the target's own MAC (the
  // peer kernel answers ARP for any of its addresses).
  sockaddr_in far0 = Addr(kFarIp);
  ASSERT_EQ(ping_echo(0, &far0, 1000, 0, nullptr), 0);
  EXPECT_EQ(gw_cache_get(0, nullptr, nullptr), -1);

  // Beyond the subnet with a default route via the peer: the gateway is
  // learnt, and the far address answers through it.
  ASSERT_EQ(RunCmd({"/usr/sbin/ip", "route", "add", "default", "via", kPeerIp, "dev", "eth0"}), 0);
  sockaddr_in far = Addr(kFarIp);
  // Asks for no proxy this time: the reply still passes because it comes from the gateway's MAC,
  // the one the echo was sent to.
  ASSERT_EQ(ping_echo(0, &far, 1000, 1, &rtt), 0);
  std::uint32_t gw = 0;
  std::uint8_t mac[6];
  ASSERT_EQ(gw_cache_get(0, &gw, mac), 0);
  // The cache holds the gateway address in host order.
  EXPECT_EQ(gw, ntohl(Ip(kPeerIp)));
  EXPECT_EQ(std::vector<std::uint8_t>(mac, mac + 6), PeerMac());
  // A second ping uses the cache: no ARP request leaves.
  const int cap = PeerCapture(ETH_P_ARP);
  Drain(cap, 0);
  ASSERT_EQ(ping_echo(0, &far, 1000, 0, nullptr), 0);
  int requests = 0;
  for (auto& f : Drain(cap, 100)) requests += f.size() >= 42 && get_be16(f.data(), 20) == 1;
  EXPECT_EQ(requests, 0);
  close(cap);
  // Taken out again so that the tests after this one run without a default route.
  RunCmd({"/usr/sbin/ip", "route", "del", "default"});
}

// A crafted host at an address no kernel owns: it answers the ARP request
// and then the echo request with one reply built by the case.
TEST_F(NetEngine, PingAcceptsOnlyItsOwnWellFormedReply) {
  // Separate captures, so the responder can wait for the ARP request first and leave the echo
  // request queued in the other socket.
  const int arp_cap = PeerCapture(ETH_P_ARP);
  const int ip_cap = PeerCapture(ETH_P_IP);
  ASSERT_GE(arp_cap, 0);
  ASSERT_GE(ip_cap, 0);
  const auto peer = PeerMac();
  std::uint8_t own[6];
  net_if_lookup("eth0", nullptr, nullptr, nullptr, own);
  const std::uint8_t other_mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  const std::uint32_t host = Ip("10.77.0.60"), me = Ip(kGwIp);
  struct Case {
    const char* what;
    int no_proxy;
    // The value written to the header length field, in 4-byte words: 5 means 20 bytes, 6 means 24
    // with options, 15 claims 60.
    std::size_t ihl_words;
    std::size_t cut;  // bytes dropped from the end
    // Applied to the copied identifier and sequence, so 0 leaves them matching and 1 changes a
    // single bit.
    std::uint16_t id_xor, seq_xor;
    bool wrong_src_ip, wrong_eth_src;
    std::uint8_t type;
    bool accepted;
    int delay_ms = 0;
  };
  // Cutting 36 of the 40 ICMP bytes leaves 4, less than the 8-byte ICMP header. The refused cases
  // break one property each, and the ping waits 300 ms, so a delay of 150 is in time and 400 is
  // not.
  const Case cases[] = {
      {"good", 0, 5, 0, 0, 0, false, false, 0, true},
      {"with IP options", 0, 6, 0, 0, 0, false, false, 0, true},
      {"cut inside the ICMP header", 0, 5, 36, 0, 0, false, false, 0, false},
      {"header length past the frame", 0, 15, 0, 0, 0, false, false, 0, false},
      {"other identifier", 0, 5, 0, 1, 0, false, false, 0, false},
      {"other sequence", 0, 5, 0, 0, 1, false, false, 0, false},
      {"other source address", 0, 5, 0, 0, 0, true, false, 0, false},
      {"an echo request", 0, 5, 0, 0, 0, false, false, 8, false},
      {"other Ethernet source", 0, 5, 0, 0, 0, false, true, 0, true},
      {"other Ethernet source, no proxy", 1, 5, 0, 0, 0, false, true, 0, false},
      {"late by 150 ms: the full round trip", 0, 5, 0, 0, 0, false, false, 0, true, 150},
      {"later than the wait", 0, 5, 0, 0, 0, false, false, 0, false, 400},
  };
  int send_sock = -1;
  int peer_if = 0;
  InPeer([&] {
    send_sock = socket(AF_PACKET, SOCK_RAW, 0);
    peer_if = static_cast<int>(if_nametoindex("peer0"));
  });
  auto send = [&](const std::uint8_t* f, std::size_t n) {
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_ifindex = peer_if;
    ll.sll_halen = 6;
    std::memcpy(ll.sll_addr, own, 6);
    sendto(send_sock, f, n, 0, reinterpret_cast<sockaddr*>(&ll), sizeof ll);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Drain(arp_cap, 0);
    Drain(ip_cap, 0);
    // Works in two stages: answer the ARP request for the crafted host, then answer the first echo
    // request once and finish. Each case needs a new ARP request, so this relies on ping_echo
    // resolving the target anew each time.
    std::thread responder([&] {
      bool arp_done = false;
      // 100 rounds of at least about 5 ms outlast the 300 ms wait of the ping and still end if no
      // request comes.
      for (int i = 0; i < 100; ++i) {
        if (!arp_done) {
          for (auto& f : Drain(arp_cap, 5)) {
            // Bytes 38 to 41 are the address asked for; requests for other hosts are ignored.
            if (f.size() < 42 || get_be16(f.data(), 20) != 1 || std::memcmp(f.data() + 38, &host, 4))
              continue;
            std::uint8_t r[42] = {};
            std::memcpy(r, own, 6);
            std::memcpy(r + 6, peer.data(), 6);
            put_be16(r, 12, ETH_P_ARP);
            put_be16(r, 14, 1);
            put_be16(r, 16, ETH_P_IP);
            r[18] = 6;
            r[19] = 4;
            put_be16(r, 20, 2);
            std::memcpy(r + 22, peer.data(), 6);
            std::memcpy(r + 28, &host, 4);
            // The requester's MAC and address, at 22 and 28 in the request, become the target
            // fields of the reply.
            std::memcpy(r + 32, f.data() + 22, 6);
            std::memcpy(r + 38, f.data() + 28, 4);
            send(r, sizeof r);
            arp_done = true;
          }
          continue;
        }
        for (auto& f : Drain(ip_cap, 5)) {
          // Protocol 1 at byte 23 is ICMP, and type 8 at byte 34 is an echo request; the fixed 34
          // expects a request without IP options.
          if (f.size() < 42 || f[23] != 1 || f[34] != 8) continue;
          std::uint8_t r[200] = {};
          std::memcpy(r, own, 6);
          std::memcpy(r + 6, c.wrong_eth_src ? other_mac : peer.data(), 6);
          put_be16(r, 12, ETH_P_IP);
          const std::size_t ihl = c.ihl_words * 4;
          // The ICMP part starts at 34 without options and at 38 with one option word. For the
          // claimed 60-byte header it is still placed at 34, so that the claim reaches past the
          // end of the frame.
          const std::size_t icmp_at = 14 + (ihl > 24 ? 20 : ihl);
          std::uint8_t* ip = r + 14;
          ip[0] = static_cast<std::uint8_t>(0x40 | c.ihl_words);
          // The total length counts the header really written and 40 ICMP bytes. No IPv4 or ICMP
          // checksum is computed for this reply, and the expected results do not depend on one.
          put_be16(ip, 2, static_cast<std::uint16_t>(icmp_at - 14 + 40));
          ip[8] = 64;
          ip[9] = 1;
          const std::uint32_t src = c.wrong_src_ip ? Ip("10.77.0.61") : host;
          std::memcpy(ip + 12, &src, 4);
          std::memcpy(ip + 16, &me, 4);
          std::uint8_t* icmp = r + icmp_at;
          // Copies the request's 8-byte ICMP header and 32 bytes of data, so the reply matches
          // unless the case alters it.
          std::memcpy(icmp, f.data() + 34, 40);
          icmp[0] = c.type;
          put_be16(icmp, 4, static_cast<std::uint16_t>(get_be16(icmp, 4) ^ c.id_xor));
          put_be16(icmp, 6, static_cast<std::uint16_t>(get_be16(icmp, 6) ^ c.seq_xor));
          // A plain reply is 34 + 40 = 74 bytes and the cut one 38. With the claimed 60-byte
          // header just 8 ICMP bytes are sent, 42 in all, well short of the 74 that the header
          // implies.
          const std::size_t len = (ihl > 24 ? icmp_at + 8 : icmp_at + 40) - c.cut;
          // The delay comes before the send, so it has to appear in the round trip time.
          if (c.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
          send(r, len);
          return;
        }
      }
    });
    timeval rtt{};
    sockaddr_in t;
    sockaddr_in_fill(&t, host, 0);
    const auto t0 = std::chrono::steady_clock::now();
    const int r = ping_echo(0, &t, 300, c.no_proxy, &rtt);
    const auto spent = std::chrono::steady_clock::now() - t0;
    responder.join();
    EXPECT_EQ(r, c.accepted ? 0 : -6);
    if (r == 0) {
      // The time reported has to include the responder's delay, and it cannot exceed the whole
      // call, which also covers the ARP exchange.
      const auto us = rtt.tv_sec * 1000000L + rtt.tv_usec;
      EXPECT_GE(us, c.delay_ms * 1000L);
      EXPECT_LE(us, std::chrono::duration_cast<std::chrono::microseconds>(spent).count());
    }
  }
  close(send_sock);
  close(arp_cap);
  close(ip_cap);
}

// --- DNS ---------------------------------------------------------------

TEST(DnsQuery, BuildsLabelsAndRefusesBadNames) {
  std::uint8_t b[512];
  // 12 bytes of header, 5 for the name (1 a 1 b 0) and 4 for type and class make 21, so the
  // 20-byte buffer tried below is one too small.
  EXPECT_EQ(dns_build_query(7, b, sizeof b, "a.b"), 21);
  const std::uint8_t want[] = {0, 7, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 1, 'b', 0, 0, 1, 0, 1};
  EXPECT_EQ(std::memcmp(b, want, sizeof want), 0);
  EXPECT_EQ(dns_build_query(7, b, sizeof b, ""), 0);
  EXPECT_EQ(dns_build_query(7, b, sizeof b, nullptr), 0);
  EXPECT_EQ(dns_build_query(7, b, 20, "a.b"), 0) << "does not fit";
  // A label holds at most 63 characters: 64 is refused here and 63 is accepted in the last check.
  EXPECT_EQ(dns_build_query(7, b, sizeof b, std::string(64, 'x').c_str()), 0);
  EXPECT_EQ(dns_build_query(7, b, sizeof b, "a..b"), 0);
  EXPECT_GT(dns_build_query(7, b, sizeof b, std::string(63, 'x').c_str()), 0);
}

TEST(DnsName, DecodesPointersAndRefusesLoopsAndOverruns) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> msg;
    std::uint32_t at;
    int used;
    const char* name;
  };
  // "used" counts the bytes taken at the starting point, with a pointer as 2 and nothing for its
  // target: 1 x C0 00 is 4 even though the name goes on at offset 0. Pointers have to lead
  // backwards, which also ends the two-step loop: from 2 to 0 is allowed, from 0 to 2 is not.
  const std::vector<Case> cases = {
      {"labels", {1, 'a', 2, 'b', 'c', 0}, 0, 6, "a.bc"},
      {"pointer back", {1, 'a', 0, 1, 'x', 0xC0, 0}, 3, 4, "x.a"},
      {"self loop", {0xC0, 0}, 0, -1, nullptr},
      {"two-step loop", {0xC0, 2, 0xC0, 0}, 2, -1, nullptr},
      {"forward pointer", {0xC0, 2, 0}, 0, -1, nullptr},
      {"label past end", {3, 'a', 'b'}, 0, -1, nullptr},
      {"no zero byte", {1, 'a'}, 0, -1, nullptr},
      {"half pointer", {0xC0}, 0, -1, nullptr},
      {"reserved bits 01", {0x40, 0}, 0, -1, nullptr},
      {"reserved bits 10", {0x80, 0}, 0, -1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    char out[256];
    int n = -1;
    const int r = dns_read_name(c.msg.data(), static_cast<std::uint32_t>(c.msg.size()),
                                c.msg.data() + c.at, out, &n);
    EXPECT_EQ(r, c.used);
    if (c.name) {
      EXPECT_STREQ(out, c.name);
      EXPECT_EQ(n, static_cast<int>(std::strlen(c.name)));
    }
  }
  // More than 255 characters.
  std::vector<std::uint8_t> big;
  // Five labels of 63 characters and 4 dots make 319, too long for the 255 characters and the end
  // byte that the buffer holds. No pointer is involved, so the length limit alone has to refuse
  // it.
  for (int i = 0; i < 5; ++i) {
    big.push_back(63);
    big.insert(big.end(), 63, 'z');
  }
  big.push_back(0);
  char out[256];
  int n = 0;
  EXPECT_EQ(dns_read_name(big.data(), static_cast<std::uint32_t>(big.size()), big.data(), out, &n), -1);
}

TEST(DnsId, NeverZero) {
  const std::uint16_t a = dns_next_id(0);
  EXPECT_NE(a, 0);
  // The argument is added to the running id: if a is 5, adding 0xFFFB gives 0x10000, which is 0 in
  // 16 bits. The step of 1 that follows then has to give 1.
  dns_next_id(static_cast<std::uint16_t>(0x10000 - a));  // wraps to 0
  EXPECT_EQ(dns_next_id(1), 1);
}

TEST_F(NetEngine, DnsmasqAnswersAddressesAliasesAndNoSuchName) {
  if (g_dnsmasq <= 0) GTEST_SKIP() << "dnsmasq is not installed (scripts/deps)";
  const std::uint32_t srv = ntohl(Ip(kPeerIp));
  DnsAnswer a[4] = {};
  ASSERT_EQ(dns_lookup(srv, "a.test", 0, 2000, a, 3), 1);
  EXPECT_EQ(a[0].addr, ntohl(Ip("10.9.0.5")));
  // Cleared so that the address checked next comes from the alias lookup and not from the one
  // before, which expects the same value.
  std::memset(a, 0, sizeof a);
  ASSERT_EQ(dns_lookup(srv, "alias2.test", 0, 2000, a, 3), 1) << "a CNAME chain of two";
  EXPECT_EQ(a[0].addr, ntohl(Ip("10.9.0.5")));
  // Two addresses are on record for this name; the next line shows that a maximum of 1 limits both
  // the storing and the count returned.
  EXPECT_EQ(dns_lookup(srv, "multi.test", 0, 2000, a, 3), 2);
  EXPECT_EQ(dns_lookup(srv, "multi.test", 0, 2000, a, 1), 1);
  EXPECT_EQ(dns_lookup(srv, "none.test", 0, 2000, a, 3), -6);
  EXPECT_EQ(dns_lookup(srv, "a.test", 0, 300, a, 0), -100) << "max 0 stores nothing";
  EXPECT_EQ(dns_lookup(srv, "", 0, 300, a, 3), -3);
}

// A crafted server on 10.77.0.3: answers each query with what build makes.
void CraftedServer(int s, const std::function<std::vector<std::uint8_t>(const std::uint8_t*, std::size_t)>& build,
                   int sock_out = -1) {
  // Handles at most one query. The 2 s limit lets the thread end when the lookup sends nothing,
  // and a query shorter than the 12-byte DNS header is left unanswered. With sock_out given, the
  // reply leaves from that socket and so from another port.
  std::uint8_t q[512];
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  pollfd p{s, POLLIN, 0};
  if (poll(&p, 1, 2000) != 1) return;
  const ssize_t n = recvfrom(s, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fl);
  if (n < 12) return;
  const auto r = build(q, static_cast<std::size_t>(n));
  sendto(sock_out >= 0 ? sock_out : s, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
}

TEST_F(NetEngine, DnsRefusesOrIgnoresMalformedAndForeignAnswers) {
  const int s = PeerUdp("10.77.0.3", 53);
  const int other = PeerUdp("10.77.0.3", 5353);
  ASSERT_GE(s, 0);
  // The query echoed with the response bit and one answer record appended.
  auto answer = [](const std::uint8_t* q, std::size_t n, std::vector<std::uint8_t> rr, int ancount,
                   std::uint16_t flags = 0x8180) {
    std::vector<std::uint8_t> r(q, q + n);
    // Flags sit at offset 2 and the answer count at offset 6. The count is set apart from the
    // records really appended, so a case can make the two disagree.
    put_be16(r.data(), 2, flags);
    put_be16(r.data(), 6, static_cast<std::uint16_t>(ancount));
    r.insert(r.end(), rr.begin(), rr.end());
    return r;
  };
  // The name is a pointer to offset 12, the question's name right after the header; then type and
  // class 1, a lifetime of 60, length 4 and the address 10.1.2.3.
  const std::vector<std::uint8_t> good_a = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 1, 2, 3};
  struct Case {
    const char* what;
    std::function<std::vector<std::uint8_t>(const std::uint8_t*, std::size_t)> build;
    bool from_other_port;
    int result;
  };
  // The results show two treatments. A reply with the wrong port or id is ignored, so the lookup
  // runs out its 300 ms and gives -100. One that matches but is malformed ends the lookup with -7,
  // or -5 when the question itself is cut; a name error gives -6.
  const std::vector<Case> cases = {
      {"good", [&](auto q, auto n) { return answer(q, n, good_a, 1); }, false, 1},
      {"from another port", [&](auto q, auto n) { return answer(q, n, good_a, 1); }, true, -100},
      {"rdlength past the end",
       [&](auto q, auto n) {
         auto rr = good_a;
         // The low byte of the data length: it claims 40 bytes where 4 follow.
         rr[11] = 40;
         return answer(q, n, rr, 1);
       },
       false, -7},
      {"record cut short", [&](auto q, auto n) { return answer(q, n, {0xC0, 12, 0, 1, 0}, 1); }, false, -7},
      {"answer count beyond the data", [&](auto q, auto n) { return answer(q, n, good_a, 2); }, false, -7},
      {"answer name loops", [&](auto q, auto n) {
         // The answer begins at offset n, right behind the echoed query, so a name pointing there
         // points at itself. The query for x.test is 24 bytes long, which fits the pointer's low
         // byte.
         const auto at = static_cast<std::uint8_t>(n);
         return answer(q, n, {0xC0, at, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 1, 1, 1}, 1);
       }, false, -7},
      {"question cut short", [&](auto q, auto) { return answer(q, 14, {}, 0); }, false, -5},
      {"wrong id", [&](auto q, auto n) {
         // Flips the low byte of the id, so it cannot match the query's.
         auto r = answer(q, n, good_a, 1);
         r[1] ^= 0xFF;
         return r;
       }, false, -100},
      {"name error", [&](auto q, auto n) { return answer(q, n, {}, 0, 0x8183); }, false, -6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::thread server([&] { CraftedServer(s, c.build, c.from_other_port ? other : -1); });
    DnsAnswer a[3] = {};
    const int r = dns_lookup(ntohl(Ip("10.77.0.3")), "x.test", 0, 300, a, 3);
    server.join();
    EXPECT_EQ(r, c.result);
    if (r == 1) { EXPECT_EQ(a[0].addr, ntohl(Ip("10.1.2.3"))); }
  }
  close(s);
  close(other);
}

// --- IGMP --------------------------------------------------------------

TEST_F(NetEngine, IgmpQueryReachesThePeerWellFormed) {
  const int cap = PeerCapture(ETH_P_IP);
  ASSERT_GE(cap, 0);
  Drain(cap, 0);
  ASSERT_EQ(igmp_send_query(0, 0, ntohl(Ip("224.0.0.1")), 0), 0);
  EXPECT_EQ(igmp_send_query(2, 0, 0, 0), -2);
  bool seen = false;
  for (auto& f : Drain(cap, 200)) {
    // Protocol 2 is IGMP, and 42 bytes are the Ethernet and IPv4 headers plus the 8-byte message.
    if (f.size() < 42 || f[23] != 2) continue;
    seen = true;
    const std::uint8_t mac[6] = {1, 0, 0x5E, 0, 0, 1};
    EXPECT_EQ(std::memcmp(f.data(), mac, 6), 0);
    EXPECT_EQ(inet_checksum(f.data() + 14, 10), 0);
    // Covers the 8 message bytes with their own checksum among them, so a correct message gives 0.
    EXPECT_EQ(inet_checksum(f.data() + 34, 4), 0);
    EXPECT_EQ(f[34], 0x11);
    // The maximum response time in tenths of a second, so 100 is 10 s; the call above passed 0 as
    // its last argument.
    EXPECT_EQ(f[35], 100);
    // A time to live of 1 keeps the query on the local link.
    EXPECT_EQ(f[22], 1);
  }
  // Without this the test would pass when no query arrived, since the checks above run just for
  // frames that were found.
  EXPECT_TRUE(seen);
  close(cap);
}

}  // namespace
