// The network utilities against the kernel of the test's own network
// namespace: eth0 is one end of a veth pair made here, and the kernel's own
// tables (/proc/net/route, /proc/net/arp, /proc/sys) are the oracle.
#include "platform/netif.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "board/sim/netns.h"
#include "platform/runtime_params.h"
#include "tests/support/sim_root.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Builds addresses in host byte order: H(10, 1, 2, 3) is 0x0A010203. The casts come before the
// shifts because a first byte of 128 or more, such as 192, would overflow a signed int when moved
// up by 24. Calls that want network order get the result through htonl.
constexpr std::uint32_t H(int a, int b, int c, int d) {
  return static_cast<std::uint32_t>(a) << 24 | static_cast<std::uint32_t>(b) << 16 | static_cast<std::uint32_t>(c) << 8 |
         static_cast<std::uint32_t>(d);
}

// Takes network order, unlike H. inet_ntoa writes into one static buffer, so the copy into a
// std::string is what lets several Dotted calls stand in one expression without overwriting each
// other.
std::string Dotted(std::uint32_t net_order) {
  in_addr a{net_order};
  return inet_ntoa(a);
}

// Reads to the end of the stream and never asks for a size, since procfs files report 0. A file
// that does not open gives an empty text.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// procfs ends its values with a newline. Without it the settings compare with plain texts such as
// "64".
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The kernel's route table, one "dev dest/mask via gw" text per route.
std::vector<std::string> KernelRoutes() {
  std::vector<std::string> out;
  std::istringstream in(ReadAll("/proc/net/route"));
  std::string line;
  // Drops the column headings, which would otherwise be parsed as a route.
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string dev, dst, gw, flags, refcnt, use, metric, mask;
    l >> dev >> dst >> gw >> flags >> refcnt >> use >> metric >> mask;
    const auto a = [](const std::string& h) { return Dotted(static_cast<std::uint32_t>(std::stoul(h, nullptr, 16))); };
    out.push_back(dev + " " + a(dst) + "/" + a(mask) + " via " + a(gw));
  }
  return out;
}

// The texts stay as the kernel prints them. In flags, 0x2 marks a complete entry and 0x4 a
// permanent one, so a permanent entry in use shows 0x6.
struct ArpRow {
  std::string flags, mac, dev;
};
// The kernel's ARP entry for ip, flags "" when there is none.
ArpRow KernelArp(const std::string& ip) {
  std::istringstream in(ReadAll("/proc/net/arp"));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string addr, hwtype, flags, mac, mask, dev;
    // The columns are split by position, so hwtype and mask are read only to reach the fields
    // after them.
    l >> addr >> hwtype >> flags >> mac >> mask >> dev;
    if (addr == ip) return {flags, mac, dev};
  }
  return {};
}

// Gives the status of system(): 0 only when the shell ran and the whole command succeeded, so a
// chain joined with && fails as one.
int Sh(const char* cmd) { return std::system(cmd); }

// eth0 (10.1.2.3/24) with its veth peer eth0p (10.1.2.9/24, for routes that
// need a second device) in the namespace the launcher made for this test.
class NetifKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    // Never touch the interfaces of a namespace we were not given.
    if (board::sim::JudgeNetns(board::sim::ProbeNetns()) != board::sim::NetnsVerdict::Own)
      GTEST_SKIP() << "not in a network namespace of our own";
    // Clears an eth0 left by an earlier test. Usually there is none, hence the ignored result.
    // Deleting one end of a veth pair removes the other end too.
    Sh("ip link del eth0 2>/dev/null");
    if (Sh("ip link add eth0 type veth peer name eth0p 2>/dev/null") != 0)
      GTEST_SKIP() << "cannot make a veth pair here (needs root or a user namespace)";
    ASSERT_EQ(Sh("ip addr add 10.1.2.3/24 dev eth0 && ip link set eth0 up && "
                 "ip addr add 10.1.3.9/24 dev eth0p && ip link set eth0p up"),
              0);
    // Read last, so ttl_ stays empty when SetUp stops earlier, and TearDown then writes nothing
    // back.
    ttl_ = Trimmed(ReadAll("/proc/sys/net/ipv4/ip_default_ttl"));
  }
  void TearDown() override {
    Sh("ip link del eth0 2>/dev/null");
    if (!ttl_.empty()) {
      std::ofstream f("/proc/sys/net/ipv4/ip_default_ttl");
      f << ttl_;
    }
  }
  tkrb::test::SimRoot root_;
  std::string ttl_;
};

TEST_F(NetifKernel, OwnAddressNetmaskAndGatewayOfEth0) {
  std::uint32_t ip = 0, mask = 0, gw = 0;
  EXPECT_EQ(get_my_ip_addr(&ip), 1);
  EXPECT_EQ(ip, GW_NetAddr(10, 1, 2, 3));
  EXPECT_EQ(get_my_netmask_addr(&mask), 1);
  EXPECT_EQ(mask, GW_NetAddr(255, 255, 255, 0));
  // A null output is allowed: the request is still made and its result returned.
  EXPECT_EQ(get_my_ip_addr(nullptr), 1);

  // Only eth0's default route counts.
  ASSERT_EQ(Sh("ip route add default via 10.1.3.1 dev eth0p"), 0);
  EXPECT_EQ(get_my_gateway_addr(&gw), -1);
  // The metric is needed because a default route with metric 0 already exists through eth0p, and
  // the kernel refuses a second one with the same metric. With both present, the lookup has to
  // pick by device name and not take the preferred route.
  ASSERT_EQ(Sh("ip route add default via 10.1.2.1 dev eth0 metric 5"), 0);
  EXPECT_EQ(get_my_gateway_addr(&gw), 1);
  EXPECT_EQ(gw, GW_NetAddr(10, 1, 2, 1));

  ASSERT_EQ(Sh("ip addr flush dev eth0"), 0);
  // 7 is a marker: ip must still hold it after the failed request, which shows that a failure
  // leaves the output alone.
  ip = mask = 7;
  EXPECT_EQ(get_my_ip_addr(&ip), -1);
  EXPECT_EQ(get_my_netmask_addr(&mask), -1);
  EXPECT_EQ(ip, 7u);
  EXPECT_EQ(get_my_gateway_addr(&gw), -1) << "the flush took eth0's routes";
  // A missing interface is a different refusal by the kernel from an interface without an address,
  // and both must come back as -1.
  ASSERT_EQ(Sh("ip link del eth0"), 0);
  EXPECT_EQ(get_my_ip_addr(&ip), -1);
}

TEST_F(NetifKernel, RouteAddWithAGatewayIsTheDefaultRouteWhateverNetAndMask) {
  // Linux hands route requests made on a packet socket to its IPv4 code, so route_add and
  // route_delete do not depend on being given an AF_INET socket.
  const int s = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  EXPECT_EQ(route_add(s, "eth0", H(10, 11, 0, 0), H(10, 1, 2, 1), H(255, 255, 0, 0)), 0);
  EXPECT_THAT(KernelRoutes(), Contains("eth0 0.0.0.0/0.0.0.0 via 10.1.2.1"));
  EXPECT_THAT(KernelRoutes(), Not(Contains(HasSubstr("10.11.0.0"))));

  // Without a gateway: the network of net & mask.
  EXPECT_EQ(route_add(s, "eth0", H(172, 20, 5, 77), 0, H(255, 255, 0, 0)), 0);
  EXPECT_THAT(KernelRoutes(), Contains("eth0 172.20.0.0/255.255.0.0 via 0.0.0.0"));
  // The kernel's refusal comes back as a positive errno.
  EXPECT_EQ(route_add(s, "eth0", H(172, 20, 0, 0), 0, H(255, 255, 0, 0)), EEXIST);
  EXPECT_EQ(route_add(s, "nosuch0", H(172, 21, 0, 0), 0, H(255, 255, 0, 0)), ENODEV);
  close(s);
}

TEST_F(NetifKernel, GetRouteNumbersTheKernelsRoutesAndCheckroutesComparesTheGateway) {
  ASSERT_EQ(Sh("ip route add 192.168.40.0/24 dev eth0 && ip route add 192.168.41.0/24 via 10.1.2.7 dev eth0"), 0);
  const auto kernel = KernelRoutes();
  const int n = static_cast<int>(kernel.size());
  // Two connected routes come from the addresses given in SetUp and two are added above. Fewer
  // would mean that the comparison below has too little to look at.
  ASSERT_GE(n, 4);
  EXPECT_EQ(get_route(-1, nullptr), n);

  std::set<std::string> seen;
  for (int i = 0; i < n; ++i) {
    // The junk shows up in the comparison if the name is not written. Sixteen bytes hold the
    // longest name, 15 characters, and its NUL; rt_dev has to point here before the call.
    char dev[16] = "junk";
    rtentry e{};
    e.rt_dev = dev;
    ASSERT_EQ(get_route(i, &e), i);
    sockaddr_in d, m, g;
    // rtentry holds generic sockaddr fields. Copying the bytes into a sockaddr_in of the same size
    // reads the address without a pointer cast.
    std::memcpy(&d, &e.rt_dst, sizeof d);
    std::memcpy(&m, &e.rt_genmask, sizeof m);
    std::memcpy(&g, &e.rt_gateway, sizeof g);
    EXPECT_EQ(d.sin_family, AF_INET);
    // Rebuilt in exactly the form KernelRoutes uses, so comparing with element i checks the
    // numbering as well as the contents.
    const std::string text = std::string(dev) + " " + Dotted(d.sin_addr.s_addr) + "/" + Dotted(m.sin_addr.s_addr) +
                             " via " + Dotted(g.sin_addr.s_addr);
    EXPECT_EQ(text, kernel[static_cast<std::size_t>(i)]) << "route " << i;
    if (text.find("192.168.41.0") != std::string::npos) {
      EXPECT_EQ(e.rt_flags & (RTF_UP | RTF_GATEWAY), RTF_UP | RTF_GATEWAY);
    }
  }

  // Past the end: the count, the entry untouched.
  rtentry e{};
  // A pattern in every field, rt_dev included, makes a write to any of them visible in the
  // comparison below.
  std::memset(&e, 0x5A, sizeof e);
  rtentry before = e;
  EXPECT_EQ(get_route(n + 2, &e), n);
  EXPECT_EQ(std::memcmp(&e, &before, sizeof e), 0);

  struct Case {
    std::uint32_t net, mask, gw;
    int found;
  };
  for (const Case& c : {
           Case{H(192, 168, 40, 0), H(255, 255, 255, 0), 0, 1},
           Case{H(192, 168, 40, 0), H(255, 255, 255, 0), H(10, 1, 2, 7), 0},
           Case{H(192, 168, 41, 0), H(255, 255, 255, 0), H(10, 1, 2, 7), 1},
           Case{H(192, 168, 41, 0), H(255, 255, 255, 0), 0, 0},
           Case{H(192, 168, 40, 0), H(255, 255, 0, 0), 0, 0},
           Case{H(10, 1, 2, 0), H(255, 255, 255, 0), 0, 1},
       })
    EXPECT_EQ(checkroutes(c.net, c.mask, c.gw), c.found) << Dotted(htonl(c.net)) << " gw " << Dotted(htonl(c.gw));
}

TEST_F(NetifKernel, RoutesAreDeletedByTheirDestinationGatewayAndMask) {
  ASSERT_EQ(Sh("ip route add 192.168.50.0/24 via 10.1.2.7 dev eth0 && ip route add 192.168.51.0/24 dev eth0"), 0);
  const int s = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  // Builds a delete request from host-order addresses. The address family stays 0, so the deletes
  // below must find their route by the three addresses alone.
  const auto entry = [](std::uint32_t dst, std::uint32_t gw, std::uint32_t mask) {
    rtentry e{};
    sockaddr_in in{};
    in.sin_addr.s_addr = htonl(dst);
    std::memcpy(&e.rt_dst, &in, sizeof in);
    in.sin_addr.s_addr = htonl(gw);
    std::memcpy(&e.rt_gateway, &in, sizeof in);
    in.sin_addr.s_addr = htonl(mask);
    std::memcpy(&e.rt_genmask, &in, sizeof in);
    return e;
  };
  // A different gateway matches nothing: 0 and the route stays.
  rtentry other = entry(H(192, 168, 50, 0), H(10, 1, 2, 8), H(255, 255, 255, 0));
  EXPECT_EQ(route_delete(s, &other), 0);
  EXPECT_THAT(KernelRoutes(), Contains("eth0 192.168.50.0/255.255.255.0 via 10.1.2.7"));
  rtentry e = entry(H(192, 168, 50, 0), H(10, 1, 2, 7), H(255, 255, 255, 0));
  EXPECT_EQ(route_delete(s, &e), 0);
  EXPECT_THAT(KernelRoutes(), Not(Contains(HasSubstr("192.168.50.0"))));
  close(s);

  EXPECT_EQ(route_delete_net(0, H(192, 168, 51, 77), H(255, 255, 255, 0)), 0);
  EXPECT_THAT(KernelRoutes(), Not(Contains(HasSubstr("192.168.51.0"))));
  EXPECT_EQ(route_delete_net(0, H(192, 168, 51, 0), H(255, 255, 255, 0)), -1) << "no such route";
  EXPECT_EQ(route_delete_net(3, H(10, 1, 2, 0), H(255, 255, 255, 0)), -1);

  EXPECT_EQ(add_if_route(3, H(192, 168, 60, 0), H(255, 255, 255, 0)), -1);
  // With all mask bits set nothing is cut off, so the .9 survives and the result is a route to a
  // single host.
  EXPECT_EQ(add_if_route(0, H(192, 168, 60, 9), 0xFFFFFFFF), 0);
  EXPECT_THAT(KernelRoutes(), Contains("eth0 192.168.60.9/255.255.255.255 via 0.0.0.0"));
}

// route_print_all takes a plain function pointer with no context argument, so the collected text
// has to live in a global. A test clears it before printing.
std::string g_printed;
// Returns the length vsnprintf wanted, as printf would. route_print_all passes on the last of
// these, which is why its result must be above 0. A single print is kept up to 255 characters.
int Collect(const char* format, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  g_printed += buf;
  return n;
}

TEST_F(NetifKernel, RoutePrintAllPrintsEveryRouteInTransmissionOrder) {
  ASSERT_EQ(Sh("ip route add 192.168.70.0/24 via 10.1.2.7 dev eth0"), 0);
  g_printed.clear();
  EXPECT_GT(route_print_all(Collect), 0);
  EXPECT_THAT(g_printed, HasSubstr(" eth0 addr=192.168.70.0 mask=255.255.255.0 gateway=10.1.2.7\n\r"));
  EXPECT_THAT(g_printed, HasSubstr(" eth0 addr=10.1.2.0 mask=255.255.255.0 gateway=0.0.0.0\n\r"));
  EXPECT_THAT(g_printed, HasSubstr(" [0] "));
}

TEST_F(NetifKernel, StaticRoutesActOnlyInTheGatewaysNamespace) {
  // The result is only that of the console print and says nothing about the route, so the kernel's
  // table is the judge here.
  staticroutes(1, H(10, 10, 0, 0), H(255, 255, 0, 0), 0, 0);
  EXPECT_THAT(KernelRoutes(), Contains("eth0 10.10.0.0/255.255.0.0 via 0.0.0.0"));
  EXPECT_EQ(checkroutes(H(10, 10, 0, 0), H(255, 255, 0, 0), 0), 1);
  staticroutes(1, H(10, 20, 0, 0), H(255, 255, 0, 0), H(10, 1, 2, 1), 0);
  EXPECT_THAT(KernelRoutes(), Contains("eth0 10.20.0.0/255.255.0.0 via 10.1.2.1"));
  staticroutes(0, H(10, 10, 0, 0), H(255, 255, 0, 0), 0, 0);
  staticroutes(0, H(10, 20, 0, 0), H(255, 255, 0, 0), H(10, 1, 2, 1), 0);
  EXPECT_THAT(KernelRoutes(), Not(Contains(HasSubstr("10.10.0.0"))));
  EXPECT_THAT(KernelRoutes(), Not(Contains(HasSubstr("10.20.0.0"))));
  EXPECT_THAT(root_.sim().RecordedCommands(), IsEmpty()) << "run in the namespace, not recorded";
}

TEST_F(NetifKernel, ArpTableEntriesAsTheKernelHoldsThem) {
  // The leading 0x02 marks a locally administered unicast address, so it cannot be one assigned to
  // real hardware.
  const std::uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  EXPECT_EQ(arp_table_set(0, H(10, 1, 2, 50), mac, 1), 0);
  EXPECT_EQ(arp_table_set(0, H(10, 1, 2, 51), mac, 0), 0);
  const ArpRow perm = KernelArp("10.1.2.50"), temp = KernelArp("10.1.2.51");
  EXPECT_EQ(perm.flags, "0x6");
  EXPECT_EQ(perm.mac, "02:11:22:33:44:55");
  EXPECT_EQ(perm.dev, "eth0");
  EXPECT_EQ(temp.flags, "0x2");

  std::uint8_t got[6] = {};
  EXPECT_EQ(arp_table_get(0, H(10, 1, 2, 50), got), 0);
  EXPECT_EQ(std::memcmp(got, mac, 6), 0);
  std::uint8_t got2[6] = {};
  // This request takes network order, unlike the other three ARP calls, hence the htonl.
  EXPECT_EQ(arp_table_getentry(htonl(H(10, 1, 2, 51)), got2), 0);
  EXPECT_EQ(std::memcmp(got2, mac, 6), 0);

  EXPECT_EQ(arp_table_delete(0, H(10, 1, 2, 50)), 0);
  // After a delete the kernel may list the row for a while with other flags, so the check is that
  // the permanent entry is gone, not that the row is.
  EXPECT_NE(KernelArp("10.1.2.50").flags, "0x6");
  EXPECT_EQ(arp_table_get(0, H(10, 1, 2, 50), got), -4);
  EXPECT_LT(arp_table_getentry(htonl(H(10, 1, 2, 50)), got), 0);

  // wan0 does not exist here: the kernel's refusal, negated.
  EXPECT_EQ(arp_table_set(1, H(10, 1, 2, 53), mac, 0), -ENODEV);
  EXPECT_EQ(arp_table_delete(1, H(10, 1, 2, 53)), -ENODEV);
  // Argument checks come before any request.
  struct Case {
    int got, want;
  };
  // The calls run while this list is built, before the first comparison. The two checks after the
  // loop therefore see the table as all the refused calls left it.
  for (const Case& c : {Case{arp_table_set(2, H(10, 1, 2, 52), mac, 0), -1000},
                        Case{arp_table_set(0, H(10, 1, 2, 52), nullptr, 0), -1001},
                        Case{arp_table_get(2, H(10, 1, 2, 51), got), -1}, Case{arp_table_get(0, H(10, 1, 2, 51), nullptr), -2},
                        Case{arp_table_delete(2, H(10, 1, 2, 51)), -1000}, Case{arp_table_delete(-1, H(10, 1, 2, 51)), -1000}})
    EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(KernelArp("10.1.2.52").flags, "");
  EXPECT_EQ(KernelArp("10.1.2.51").flags, "0x2") << "the refused delete left the entry";
}

TEST_F(NetifKernel, KernelIpSettingsGoThroughProcfs) {
  // 0x140 & 0xFF is 0x40, which is 64. In the same way 0x100 below becomes 0, and after that
  // refusal the earlier 128 must still stand. The first argument changes between calls without any
  // effect.
  EXPECT_EQ(sysctl_set_default_ttl(0, 0x140), 0) << "value & 0xFF";
  EXPECT_EQ(Trimmed(ReadAll("/proc/sys/net/ipv4/ip_default_ttl")), "64");
  EXPECT_EQ(sysctl_set_default_ttl(1, 128), 0);
  EXPECT_EQ(Trimmed(ReadAll("/proc/sys/net/ipv4/ip_default_ttl")), "128");
  EXPECT_EQ(sysctl_set_default_ttl(0, 0x100), -2) << "TTL 0 is refused by the kernel";
  EXPECT_EQ(Trimmed(ReadAll("/proc/sys/net/ipv4/ip_default_ttl")), "128");

  EXPECT_EQ(sysctl_set_igmp_version(0, 2), 0);
  EXPECT_EQ(Trimmed(ReadAll("/proc/sys/net/ipv4/conf/all/force_igmp_version")), "2");

  // Three different numbers, so a mix-up in the order of idle time, interval and probes would land
  // in the wrong file and show.
  EXPECT_EQ(sysctl_set_tcp_keepalive(700, 33, 5), 0);
  EXPECT_EQ(Trimmed(ReadAll("/proc/sys/net/ipv4/tcp_keepalive_time")), "700");
  EXPECT_EQ(Trimmed(ReadAll("/proc/sys/net/ipv4/tcp_keepalive_intvl")), "33");
  EXPECT_EQ(Trimmed(ReadAll("/proc/sys/net/ipv4/tcp_keepalive_probes")), "5");
  // Probes above 255 do not fit the kernel's byte: only that write fails,
  // and the other two are still made.
  EXPECT_EQ(sysctl_set_tcp_keepalive(800, 44, 300), -2);
  EXPECT_EQ(Trimmed(ReadAll("/proc/sys/net/ipv4/tcp_keepalive_time")), "800");
  EXPECT_EQ(Trimmed(ReadAll("/proc/sys/net/ipv4/tcp_keepalive_intvl")), "44");
  // The earlier 5 remains, since the refused write changes nothing. The result -2 is the probes
  // part alone of the sum.
  EXPECT_EQ(Trimmed(ReadAll("/proc/sys/net/ipv4/tcp_keepalive_probes")), "5");
}

// A command's standard output (test-side oracle only).
std::string Out(const char* cmd) {
  // Stays empty when the command cannot be started. Longer lines arrive in pieces of up to 511
  // characters and are joined again here.
  std::string out;
  FILE* p = popen(cmd, "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

TEST_F(NetifKernel, InterfaceQueryAndConfigurationAsTheKernelSeesThem) {
  std::uint32_t ip = 0, mask = 0;
  std::uint8_t mac[6] = {};
  ASSERT_EQ(if_query(0, &ip, &mask, mac), 0);
  EXPECT_EQ(ip, H(10, 1, 2, 3));
  EXPECT_EQ(mask, H(255, 255, 255, 0));
  // Six pairs of digits, five colons and the NUL make 18.
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  EXPECT_THAT(Out("ip -o link show dev eth0"), HasSubstr(std::string("link/ether ") + text));
  EXPECT_EQ(if_query(3, &ip, nullptr, nullptr), -1);
  // With no mask or MAC asked for, the address is the only thing that can fail, so a missing
  // interface gives the address code -5.
  EXPECT_EQ(if_query(1, &ip, nullptr, nullptr), -5) << "no wan0 here";

  // A new address, netmask, MAC and gateway: the old routes of eth0 go.
  const std::uint8_t fresh[6] = {0x02, 0x42, 0x00, 0x00, 0x12, 0x34};
  // This route must be gone after the set-up below, while those of eth0p must survive it.
  ASSERT_EQ(Sh("ip route add 192.168.80.0/24 dev eth0"), 0);
  EXPECT_EQ(if_configure(0, H(10, 1, 2, 44), H(255, 255, 0, 0), H(10, 1, 0, 1), fresh), 0);
  EXPECT_THAT(Out("ip -o link show dev eth0"), HasSubstr("link/ether 02:42:00:00:12:34 "));
  EXPECT_THAT(Out("ip -o -4 addr show dev eth0"), HasSubstr("inet 10.1.2.44/16 brd 10.1.255.255"));
  const auto routes = KernelRoutes();
  EXPECT_THAT(routes, Contains("eth0 10.1.0.0/255.255.0.0 via 0.0.0.0"));
  EXPECT_THAT(routes, Contains("eth0 0.0.0.0/0.0.0.0 via 10.1.0.1"));
  EXPECT_THAT(routes, Not(Contains(HasSubstr("192.168.80.0"))));
  EXPECT_THAT(routes, Contains(HasSubstr("eth0p"))) << "other interfaces keep theirs";
  // The comma matters: it matches the UP flag in the list but not LOWER_UP, which reports the
  // carrier.
  EXPECT_THAT(Out("ip -o link show dev eth0"), HasSubstr(",UP"));

  // The address doubles as a command: 0 takes the interface down and all ones brings it up, with
  // the other arguments left empty.
  EXPECT_EQ(if_configure(0, 0, 0, 0, nullptr), 0);
  EXPECT_THAT(Out("ip -o link show dev eth0"), Not(HasSubstr(",UP")));
  EXPECT_EQ(if_configure(0, 0xFFFFFFFF, 0, 0, nullptr), 0);
  EXPECT_THAT(Out("ip -o link show dev eth0"), HasSubstr(",UP"));

  // The same missing wan0 gives different codes because the address selects the path: 0 fails at
  // the lookup with -5, an ordinary address at setting it with -7.
  EXPECT_EQ(if_configure(1, 0, 0, 0, nullptr), -5);
  EXPECT_EQ(if_configure(1, H(10, 5, 5, 5), 0, 0, nullptr), -7);
  EXPECT_EQ(if_configure(-1, H(10, 5, 5, 5), 0, 0, nullptr), -1);
}

TEST_F(NetifKernel, RenamedInterfaceKeepsItsState) {
  const int renamed = ifchangename("eth0p", "wan0");
  // qemu-user does not carry the rename request to the kernel.
  if (renamed == -ENOSYS) GTEST_SKIP() << "interface renames are not available here";
  EXPECT_EQ(renamed, 0);
  // Many kernels rename only an interface that is down, so finding it up here tells that it was
  // left in the state it had before.
  EXPECT_THAT(Out("ip -o link show dev wan0"), HasSubstr(",UP"));
  std::uint32_t ip = 0;
  // Index 1 stands for the name wan0, so the renamed peer now answers for it with the address it
  // was given as eth0p.
  EXPECT_EQ(if_query(1, &ip, nullptr, nullptr), 0);
  EXPECT_EQ(ip, H(10, 1, 3, 9));
  EXPECT_EQ(ifchangename("wan0", "eth0"), -EEXIST);
  EXPECT_THAT(Out("ip -o link show dev wan0"), HasSubstr("wan0")) << "the name stays after the refusal";
  EXPECT_EQ(ifchangename("nosuch0", "x0"), -4);
  EXPECT_EQ(ifchangename(nullptr, "x0"), -1);
  EXPECT_EQ(xxx_test("eth0"), 0);
}

TEST(NetifText, BroadcastOfContiguousAndOddMasks) {
  struct Case {
    std::uint32_t ip, mask, want;
  };
  for (const Case& c : {
           Case{H(192, 168, 1, 10), H(255, 255, 255, 0), H(192, 168, 1, 255)},
           Case{H(192, 168, 1, 10), 0, 0xFFFFFFFF},
           Case{H(10, 1, 2, 3), H(255, 255, 255, 255), H(10, 1, 2, 3)},
           Case{H(172, 16, 5, 4), H(255, 240, 0, 0), H(172, 31, 255, 255)},
           // Not contiguous: only the bits below the lowest set bit are set.
           Case{H(10, 1, 2, 3), H(255, 0, 255, 0), H(10, 0, 2, 255)},
       })
    EXPECT_EQ(broadcast_of(c.ip, c.mask), c.want) << std::hex << c.ip << "/" << c.mask;
}

TEST(NetifText, AddressTextsKeepSixteenResults) {
  const char* held[16];
  // Keeps the pointers, not copies. All 16 must still read correctly once the last one is written,
  // which fails if the ring is any smaller.
  for (int i = 0; i < 16; ++i) held[i] = ip_to_text(H(10, 0, 0, i));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(std::string(held[i]), "10.0.0." + std::to_string(i));
  // Compares pointers, so it proves that the slot itself is reused. It holds wherever in the ring
  // the first text happened to land.
  EXPECT_EQ(ip_to_text(H(255, 254, 1, 0)), held[0]) << "the 17th text reuses the first";
  EXPECT_STREQ(held[0], "255.254.1.0");

  struct Case {
    const char* text;
    int ok;
    std::uint32_t want;
  };
  // In the short form "10.1" the last part fills the remaining 24 bits, giving 10.0.0.1. 300 does
  // not fit a byte and is refused.
  for (const Case& c : {Case{"192.168.1.2", 1, H(192, 168, 1, 2)}, Case{"10.1", 1, H(10, 0, 0, 1)},
                        Case{"300.1.1.1", 0, 0}, Case{"hello", 0, 0}, Case{"", 0, 0}}) {
    std::uint32_t a = 0;
    EXPECT_EQ(ip_from_text(c.text, &a), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(a, c.want) << c.text;
    }
  }
}

TEST(NetifText, ReadTextFileMeasuresProcfsFilesByTheirLines) {
  // mkstemp writes the chosen name into this text, so it has to be an array of its own and not a
  // literal.
  char tmpl[] = "/tmp/tkrb-netif-XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  char* buf = nullptr;
  EXPECT_EQ(read_text_file(&buf, tmpl), 0);
  EXPECT_EQ(buf, nullptr) << "an empty file allocates nothing";

  {
    std::ofstream f(tmpl);
    f << "line one\nline two\n";
  }
  // Two lines of eight characters, each with its newline: 18 bytes, the NUL not counted.
  EXPECT_EQ(read_text_file(&buf, tmpl), 18);
  ASSERT_NE(buf, nullptr);
  EXPECT_STREQ(buf, "line one\nline two\n");
  std::free(buf);

  char mine[32];
  // Filled with x so that the NUL at index 18 can only come from the call.
  std::memset(mine, 'x', sizeof mine);
  char* p = mine;
  EXPECT_EQ(read_text_file(&p, tmpl), 18);
  EXPECT_EQ(p, mine);
  EXPECT_EQ(mine[18], '\0');
  std::remove(tmpl);
  EXPECT_EQ(read_text_file(&buf, tmpl), -ENOENT);

  // procfs reports size 0: only reading by lines finds the text.
  buf = nullptr;
  // buf is set to null first because any other value would be taken as the caller's own buffer,
  // and it still held the freed address.
  const int n = read_text_file(&buf, "/proc/net/dev");
  ASSERT_GT(n, 0);
  // Equal only when the text has no NUL inside and ends exactly at the returned count.
  EXPECT_EQ(static_cast<int>(std::strlen(buf)), n);
  EXPECT_THAT(std::string(buf), HasSubstr("lo:"));
  std::free(buf);
}

}  // namespace
