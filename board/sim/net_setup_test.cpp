/*
 * Runs ConfigureBoardNetwork against real kernel interfaces and reads the outcome back from the
 * kernel, not from the code under test. The fixture gives each test a new veth pair with eth0 down
 * and lo down; where the namespace is not judged our own, or the pair cannot be made, the test
 * body is skipped. The tests cover a fixed identity applied, changed and repeated, an identity
 * without an address, and failures that must leave the other steps done.
 */
#include "board/sim/net_setup.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "board/sim/netns.h"
#include "board/sim/unique_fd.h"

namespace board::sim {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// What the kernel says about an interface of this (the launcher's own)
// network namespace.
struct Kernel {
  // The request selects what is read: SIOCGIFADDR the address, SIOCGIFNETMASK the mask. Both come
  // back in the same union, so reading ifr_addr serves for either. A missing interface or an unset
  // address gives "none".
  static std::string Addr(unsigned long req, const char* ifname) {
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq r{};
    std::strncpy(r.ifr_name, ifname, IFNAMSIZ - 1);
    if (::ioctl(s.get(), req, &r) != 0) return "none";
    sockaddr_in in{};
    std::memcpy(&in, &r.ifr_addr, sizeof in);
    return inet_ntoa(in.sin_addr);
  }
  static std::string Mac(const char* ifname) {
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq r{};
    std::strncpy(r.ifr_name, ifname, IFNAMSIZ - 1);
    if (::ioctl(s.get(), SIOCGIFHWADDR, &r) != 0) return "none";
    board::sim::Mac m{};
    std::memcpy(m.data(), r.ifr_hwaddr.sa_data, m.size());
    return FormatMac(m);
  }
  static bool Up(const char* ifname) {
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq r{};
    std::strncpy(r.ifr_name, ifname, IFNAMSIZ - 1);
    return ::ioctl(s.get(), SIOCGIFFLAGS, &r) == 0 && (r.ifr_flags & IFF_UP);
  }
  // Gateways of the default routes, from /proc/net/route.
  static std::vector<std::string> DefaultGateways() {
    std::vector<std::string> out;
    std::istringstream in(ReadFile("/proc/net/route").value_or(""));
    std::string line;
    // The first line holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream l(line);
      std::string dev, dst, gw;
      l >> dev >> dst >> gw;
      if (dst != "00000000") continue;
      in_addr a{static_cast<in_addr_t>(std::strtoul(gw.c_str(), nullptr, 16))};
      out.push_back(dev + " " + inet_ntoa(a));
    }
    return out;
  }
};

// eth0 is a veth with its peer in the same namespace, made fresh for every
// test. Creating it needs CAP_NET_ADMIN in the namespace.
class BoardNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    // Never touch the interfaces of a namespace we were not given.
    if (JudgeNetns(ProbeNetns()) != NetnsVerdict::Own) GTEST_SKIP() << "not in a network namespace of our own";
    // A leftover eth0 would make the creation below fail; having none to delete is fine, so the
    // result is ignored.
    std::system("ip link del eth0 2>/dev/null");
    // lo goes down so that finding it up later proves the code raised it. The peer goes up because
    // a veth end has carrier only while both ends are up.
    if (std::system("ip link add eth0 type veth peer name eth0p 2>/dev/null") != 0 ||
        std::system("ip link set lo down && ip link set eth0p up") != 0)
      GTEST_SKIP() << "cannot make a veth pair here (needs root or a user namespace)";
  }
  void TearDown() override { std::system("ip link del eth0 2>/dev/null"); }

  // A null or unparsable string leaves its field unset, which is how a test asks for an identity
  // without a netmask or gateway.
  static Identity Fixed(const char* ip, const char* mask, const char* gw) {
    Identity id;
    std::uint32_t a = 0;
    if (ip && ParseIpv4(ip, &a)) id.ip = a;
    if (mask && ParseIpv4(mask, &a)) id.netmask = a;
    if (gw && ParseIpv4(gw, &a)) id.gateway = a;
    return id;
  }
};

TEST_F(BoardNetwork, FixedIdentityConfiguresEth0) {
  Identity id = Fixed("10.10.10.20", "255.255.255.0", "10.10.10.1");
  id.mac = Mac{0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
  std::vector<std::string> problems;
  EXPECT_EQ(ConfigureBoardNetwork(id, &problems), 0);
  EXPECT_THAT(problems, IsEmpty());
  EXPECT_TRUE(Kernel::Up("lo"));
  EXPECT_TRUE(Kernel::Up("eth0"));
  EXPECT_EQ(Kernel::Addr(SIOCGIFADDR, "eth0"), "10.10.10.20");
  EXPECT_EQ(Kernel::Addr(SIOCGIFNETMASK, "eth0"), "255.255.255.0");
  EXPECT_EQ(Kernel::Mac("eth0"), "02:00:5e:10:20:30");
  EXPECT_THAT(Kernel::DefaultGateways(), ElementsAre("eth0 10.10.10.1"));

  // The next power-on with a changed identity replaces it all.
  id = Fixed("192.168.5.20", "255.255.0.0", "192.168.5.1");
  // The list is not cleared between runs; it was checked empty above, so whatever it holds
  // afterwards comes from this run.
  EXPECT_EQ(ConfigureBoardNetwork(id, &problems), 0);
  EXPECT_THAT(problems, IsEmpty());
  EXPECT_EQ(Kernel::Addr(SIOCGIFADDR, "eth0"), "192.168.5.20");
  EXPECT_EQ(Kernel::Addr(SIOCGIFNETMASK, "eth0"), "255.255.0.0");
  EXPECT_EQ(Kernel::Mac("eth0"), "02:00:5e:10:20:30") << "no MAC in the identity: the MAC stays";
  EXPECT_THAT(Kernel::DefaultGateways(), ElementsAre("eth0 192.168.5.1"));

  // The same again (a restart): nothing fails on what is already there.
  EXPECT_EQ(ConfigureBoardNetwork(id, &problems), 0);
  // The old default route is deleted before the new one is added; adding an identical route on top
  // would fail with EEXIST.
  EXPECT_THAT(problems, IsEmpty());
  EXPECT_THAT(Kernel::DefaultGateways(), ElementsAre("eth0 192.168.5.1"));
}

// The identity carries a MAC and a gateway but no address. The missing address alone must keep
// both from being applied, so eth0 stays down with the address given to it here.
TEST_F(BoardNetwork, DhcpLeavesEth0AsItIs) {
  ASSERT_EQ(std::system("ip addr add 172.16.0.9/24 dev eth0"), 0);
  const std::string mac = Kernel::Mac("eth0");
  Identity id;
  id.mac = Mac{2, 2, 2, 2, 2, 2};
  id.gateway = 0xAC100001;
  std::vector<std::string> problems;
  EXPECT_EQ(ConfigureBoardNetwork(id, &problems), 0);
  EXPECT_THAT(problems, IsEmpty());
  EXPECT_TRUE(Kernel::Up("lo"));
  EXPECT_FALSE(Kernel::Up("eth0"));
  EXPECT_EQ(Kernel::Addr(SIOCGIFADDR, "eth0"), "172.16.0.9");
  EXPECT_EQ(Kernel::Mac("eth0"), mac);
  EXPECT_THAT(Kernel::DefaultGateways(), IsEmpty());
}

TEST_F(BoardNetwork, ProblemsAreReportedAndTheRestGoesOn) {
  // A gateway outside the subnet cannot be routed to.
  std::vector<std::string> problems;
  EXPECT_EQ(ConfigureBoardNetwork(Fixed("10.10.10.20", "255.255.255.0", "10.99.0.1"), &problems), -1);
  EXPECT_THAT(problems, ElementsAre(HasSubstr("add default route")));
  EXPECT_EQ(Kernel::Addr(SIOCGIFADDR, "eth0"), "10.10.10.20");

  // ConfigureBoardNetwork appends, so the earlier problem must go before the list is matched
  // again. With eth0 gone, the single entry shows that no further eth0 step was tried.
  problems.clear();
  ASSERT_EQ(std::system("ip link del eth0"), 0);
  EXPECT_EQ(ConfigureBoardNetwork(Fixed("10.10.10.20", nullptr, nullptr), &problems), -1);
  EXPECT_THAT(problems, ElementsAre(HasSubstr("eth0: no such interface")));
  EXPECT_TRUE(Kernel::Up("lo")) << "lo comes up without eth0";
}

}  // namespace
}  // namespace board::sim
