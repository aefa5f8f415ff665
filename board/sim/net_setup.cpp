/*
 * Sets up lo and, for an identity with an address, eth0, using interface and route ioctls on one
 * datagram socket. Configurer owns that socket and a failure flag that is never cleared; failures
 * add text to the caller's list, and the flag decides the final 0 or -1. Once eth0 is known to
 * exist, a failed step does not stop the later ones. Order matters: MAC, address, netmask, up,
 * then the default route, which the kernel accepts only over an interface that is up.
 */
#include "board/sim/net_setup.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "board/sim/unique_fd.h"

namespace board::sim {
namespace {

constexpr const char* kLan = "eth0";

ifreq Req(const char* ifname) {
  ifreq r{};
  std::strncpy(r.ifr_name, ifname, IFNAMSIZ - 1);
  return r;
}

void SetIn(sockaddr* sa, std::uint32_t host_order) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(host_order);
  std::memcpy(sa, &in, sizeof in);
}

class Configurer {
 public:
  explicit Configurer(std::vector<std::string>* problems)
      : problems_(problems), s_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}

  bool ok() const { return s_.ok(); }
  bool failed() const { return failed_; }

  // The ioctl's success; a failure is described.
  bool Do(unsigned long req, void* arg, const char* what, const char* ifname) {
    if (::ioctl(s_.get(), req, arg) == 0) return true;
    Problem(std::string(ifname) + ": " + what + ": " + std::strerror(errno));
    return false;
  }
  // The ioctl's success, failures not described.
  bool Quiet(unsigned long req, void* arg) { return ::ioctl(s_.get(), req, arg) == 0; }
  // A null list is accepted: the text is dropped, but the failure still counts in the result.
  void Problem(std::string text) {
    failed_ = true;
    if (problems_) problems_->push_back(std::move(text));
  }

  bool Up(const char* ifname) {
    ifreq r = Req(ifname);
    if (!Do(SIOCGIFFLAGS, &r, "get flags", ifname)) return false;
    if (r.ifr_flags & IFF_UP) return true;
    r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
    return Do(SIOCSIFFLAGS, &r, "bring up", ifname);
  }

 private:
  std::vector<std::string>* problems_;
  UniqueFd s_;
  bool failed_ = false;
};

}  // namespace

int ConfigureBoardNetwork(const Identity& id, std::vector<std::string>* problems) {
  Configurer c(problems);
  if (!c.ok()) {
    c.Problem(std::string("socket: ") + std::strerror(errno));
    return -1;
  }
  c.Up("lo");
  if (!id.ip) return c.failed() ? -1 : 0;  // DHCP: eth0 is the DHCP client's

  if (if_nametoindex(kLan) == 0) {
    c.Problem(std::string(kLan) + ": no such interface; the board has no LAN");
    return -1;
  }
  if (id.mac) {
    // Some drivers take a new MAC only while the interface is down.
    ifreq f = Req(kLan);
    if (c.Do(SIOCGIFFLAGS, &f, "get flags", kLan) && (f.ifr_flags & IFF_UP)) {
      f.ifr_flags = static_cast<short>(f.ifr_flags & ~IFF_UP);
      c.Do(SIOCSIFFLAGS, &f, "take down", kLan);
    }
    ifreq r = Req(kLan);
    r.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    std::memcpy(r.ifr_hwaddr.sa_data, id.mac->data(), id.mac->size());
    c.Do(SIOCSIFHWADDR, &r, "set MAC", kLan);
  }
  {
    ifreq r = Req(kLan);
    SetIn(&r.ifr_addr, *id.ip);
    c.Do(SIOCSIFADDR, &r, "set address", kLan);
  }
  if (id.netmask) {
    ifreq r = Req(kLan);
    SetIn(&r.ifr_netmask, *id.netmask);
    c.Do(SIOCSIFNETMASK, &r, "set netmask", kLan);
  }
  c.Up(kLan);
  if (id.gateway) {
    char dev[IFNAMSIZ];
    std::strncpy(dev, kLan, sizeof dev);
    rtentry rt{};
    // Zero destination and zero mask mean the default route. The gateway is filled in only after
    // the deletions, so that they match an old route whatever its gateway was.
    SetIn(&rt.rt_dst, 0);
    SetIn(&rt.rt_genmask, 0);
    rt.rt_dev = dev;
    // A default route left from an earlier power-on goes first, so that a
    // changed gateway replaces it. A few rounds at most: one is usual.
    for (int i = 0; i < 8 && c.Quiet(SIOCDELRT, &rt); ++i) {
    }
    SetIn(&rt.rt_gateway, *id.gateway);
    rt.rt_flags = RTF_UP | RTF_GATEWAY;
    c.Do(SIOCADDRT, &rt, "add default route", kLan);
  }
  return c.failed() ? -1 : 0;
}

}  // namespace board::sim
