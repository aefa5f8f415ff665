/*
 * Reads and changes the Linux network setup of a fixed set of interfaces through socket ioctls,
 * procfs files and the route command. Route lookups go through one parser of the kernel's route
 * table, and the functions that add, find, delete or print routes build on it. Configuring an
 * interface ties the parts together: hardware address, IP address, mask, broadcast address, up
 * flag and routes are applied in that order on a single socket. Byte order differs between entry
 * points, so check it before passing an address from one to another. Success and error values
 * differ as well.
 */
#include "platform/netif.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"
#include "platform/console_channels.h"
#include "platform/gw_trace.h"

namespace {

constexpr const char* kRouteFile = "/proc/net/route";
constexpr const char* kIfNames[] = {"eth0", "wan0", "eth1"};

// Callers pass limit 3 to reach the whole table, or 2 in the ARP functions, which leaves out eth1.
// The limit must not exceed the size of kIfNames. An index outside the range gives nullptr, which
// callers turn into their own error code.
const char* IfName(int ifindex, int limit) {
  if (ifindex < 0 || ifindex >= limit) return nullptr;
  return kIfNames[ifindex];
}

// Takes the address in network order and copies a whole sockaddr_in over the sockaddr, which has
// the same size, so the family is set and the port is zeroed too. The copy avoids accessing one
// struct type through a pointer to the other.
void SetInet(sockaddr* sa, std::uint32_t net_order) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = net_order;
  std::memcpy(sa, &sin, sizeof sin);
}

std::uint32_t InetOf(const sockaddr& sa) {
  sockaddr_in sin;
  std::memcpy(&sin, &sa, sizeof sin);
  return sin.sin_addr.s_addr;
}

// One eth0 address request on a socket of its own.
int Eth0AddrRequest(const char* name, unsigned long req, std::uint32_t* out) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int r = -1;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "eth0", IFNAMSIZ - 1);
  if (s >= 0) r = ioctl(s, req, &ifr);
  if (s >= 0) close(s);
  if (r < 0) {
    GW_TRACE(GW_LOG_DEBUG, "%s : ioctl Error %d\r\n", name, r);
    return -1;
  }
  if (out) *out = InetOf(ifr.ifr_addr);
  return 1;
}

struct RouteLine {
  char ifname[21];
  unsigned long dest, gateway, mask, mtu, window;
  unsigned short flags, irtt;
  short metric;
};

// Calls f(index, line) for each route until f returns false; the count of
// routes seen. -1 when the file does not open.
template <typename F>
int ForEachRoute(F&& f) {
  FILE* fp = std::fopen(kRouteFile, "re");
  if (!fp) return -1;
  char line[512];
  int n = 0;
  // The first line holds the column titles and is dropped. A file without even that counts as
  // having no routes.
  if (!std::fgets(line, sizeof line, fp)) {
    std::fclose(fp);
    return 0;
  }
  while (std::fgets(line, sizeof line, fp)) {
    RouteLine r{};
    if (std::sscanf(line, "%20s %lX %lX %hX %*d %*u %hd %lX %lu %lu %hu", r.ifname, &r.dest, &r.gateway, &r.flags,
                    &r.metric, &r.mask, &r.mtu, &r.window, &r.irtt) != 9)
      continue;
    if (!f(n, r)) {
      ++n;
      break;
    }
    ++n;
  }
  std::fclose(fp);
  return n;
}

int ProcfsInt(const char* path, long value) {
  char text[32];
  std::snprintf(text, sizeof text, "%ld\n", value);
  return board::Get().System().WriteProcfs(path, text);
}

}  // namespace

int get_my_ip_addr(std::uint32_t* ip) { return Eth0AddrRequest("get_my_ip_addr", SIOCGIFADDR, ip); }

int get_my_netmask_addr(std::uint32_t* mask) { return Eth0AddrRequest("get_my_netmask_addr", SIOCGIFNETMASK, mask); }

int get_my_gateway_addr(std::uint32_t* gateway) {
  bool found = false;
  std::uint32_t gw = 0;
  ForEachRoute([&](int, const RouteLine& r) {
    // A default route has destination and mask both zero; the flag also demands a real next hop.
    // The first such eth0 line wins, and its gateway is handed out in network order.
    if (std::strcmp(r.ifname, "eth0") == 0 && r.dest == 0 && r.mask == 0 && (r.flags & RTF_GATEWAY)) {
      gw = static_cast<std::uint32_t>(r.gateway);
      found = true;
      return false;
    }
    return true;
  });
  if (!found) {
    GW_TRACE(GW_LOG_DEBUG, "%s : ioctl Error %d\r\n", "get_my_gateway_addr", -1);
    return -1;
  }
  if (gateway) *gateway = gw;
  return 1;
}

int sysctl_set_default_ttl(int, std::uint32_t value) {
  // Only the low byte is written, so 320 becomes 64.
  return ProcfsInt("/proc/sys/net/ipv4/ip_default_ttl", value & 0xFF) == 0 ? 0 : -2;
}

int sysctl_set_igmp_version(int, int version) {
  if (ProcfsInt("/proc/sys/net/ipv4/conf/all/force_igmp_version", version) != 0) {
    std::printf("sysctl - igmp_version err=%d\n", errno);
    return -2;
  }
  return 0;
}

// Every setting is attempted even if an earlier one fails, and the failures are added up as bits:
// if time and interval both fail, the result is -(1 + 4) = -5.
int sysctl_set_tcp_keepalive(int idle_seconds, int interval_seconds, int probes) {
  int err = 0;
  if (ProcfsInt("/proc/sys/net/ipv4/tcp_keepalive_time", idle_seconds) != 0) err += 1;
  if (ProcfsInt("/proc/sys/net/ipv4/tcp_keepalive_probes", probes) != 0) err += 2;
  if (ProcfsInt("/proc/sys/net/ipv4/tcp_keepalive_intvl", interval_seconds) != 0) err += 4;
  return -err;
}

// With i = -1 no line matches, so the whole table is walked and the number of routes comes back;
// callers use this to size their loops. A match returns its own index. A result of 0 can therefore
// mean the first route, an empty table or a file that did not open. Addresses in entry are in
// network order.
int get_route(int i, struct rtentry* entry) {
  int hit = -1;
  const int n = ForEachRoute([&](int k, const RouteLine& r) {
    if (i < 0 || k != i) return true;
    if (entry) {
      SetInet(&entry->rt_dst, static_cast<std::uint32_t>(r.dest));
      SetInet(&entry->rt_gateway, static_cast<std::uint32_t>(r.gateway));
      SetInet(&entry->rt_genmask, static_cast<std::uint32_t>(r.mask));
      entry->rt_flags = r.flags;
      entry->rt_metric = r.metric;
      entry->rt_mtu = r.mtu;
      entry->rt_window = r.window;
      entry->rt_irtt = r.irtt;
      // rt_dev is read here, so the caller must set it before the call, either to null or to a
      // buffer of at least 16 bytes.
      if (entry->rt_dev) {
        // The caller's name buffer holds an interface name: 15 characters.
        std::snprintf(entry->rt_dev, 16, "%.15s", r.ifname);
      }
    }
    hit = k;
    return false;
  });
  if (n < 0) {
    std::printf("get_route(): Cannot open proc route file (%m)");
    return 0;
  }
  return hit >= 0 ? hit : n;
}

// Arguments are in host order. A nonzero gateway always makes a default route, and net and mask
// are then ignored; with gateway 0 the route is directly connected and host bits are cleared from
// net. The result is 0 or a positive errno.
int route_add(int sock, const char* ifname, std::uint32_t net, std::uint32_t gateway, std::uint32_t mask) {
  rtentry rt{};
  if (gateway != 0) {
    SetInet(&rt.rt_dst, 0);
    SetInet(&rt.rt_genmask, 0);
    SetInet(&rt.rt_gateway, htonl(gateway));
    rt.rt_flags = RTF_UP | RTF_GATEWAY;
  } else {
    SetInet(&rt.rt_dst, htonl(net & mask));
    SetInet(&rt.rt_genmask, htonl(mask));
    SetInet(&rt.rt_gateway, 0);
    rt.rt_flags = RTF_UP;
  }
  rt.rt_dev = const_cast<char*>(ifname);
  return ioctl(sock, SIOCADDRT, &rt) < 0 ? errno : 0;
}

// Looks the route up by destination, gateway and mask first, and reports 0 when it is already
// gone, so deleting twice is no error. Otherwise the result is 0 or a positive errno.
int route_delete(int sock, struct rtentry* entry) {
  const std::uint32_t d = InetOf(entry->rt_dst), g = InetOf(entry->rt_gateway), m = InetOf(entry->rt_genmask);
  bool match = false;
  ForEachRoute([&](int, const RouteLine& r) {
    match = r.dest == d && r.gateway == g && r.mask == m;
    return !match;
  });
  if (!match) return 0;
  // The comparison above uses only the addresses, so an entry filled in without families gets them
  // here, before the kernel sees it.
  entry->rt_dst.sa_family = AF_INET;
  entry->rt_gateway.sa_family = AF_INET;
  entry->rt_genmask.sa_family = AF_INET;
  return ioctl(sock, SIOCDELRT, entry) < 0 ? errno : 0;
}

int add_if_route(int ifindex, std::uint32_t net, std::uint32_t mask) {
  const char* ifname = IfName(ifindex, 3);
  if (!ifname) return -1;
  const int s = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -2;
  route_add(s, ifname, net, 0, mask);
  return close(s);
}

int staticroutes(int add, std::uint32_t net, std::uint32_t mask, std::uint32_t gateway, int on_wan0) {
  char cmd[160];
  const char* verb = add ? "add" : "del";
  const char* dev = on_wan0 ? "wan0" : "eth0";
  if (gateway != 0)
    std::snprintf(cmd, sizeof cmd, "route %s -net %s netmask %s gw %s %s", verb, ip_to_text(net), ip_to_text(mask),
                  ip_to_text(gateway), dev);
  else
    std::snprintf(cmd, sizeof cmd, "route %s -net %s netmask %s %s", verb, ip_to_text(net), ip_to_text(mask), dev);
  board::Get().System().Shell(cmd);
  return con_printf("Static Routes : %s\r\n", cmd);
}

int checkroutes(std::uint32_t net, std::uint32_t mask, std::uint32_t gateway) {
  bool found = false;
  ForEachRoute([&](int, const RouteLine& r) {
    found = ntohl(static_cast<std::uint32_t>(r.dest)) == net && ntohl(static_cast<std::uint32_t>(r.mask)) == mask &&
            ntohl(static_cast<std::uint32_t>(r.gateway)) == gateway;
    return !found;
  });
  return found ? 1 : 0;
}

int route_delete_net(int ifindex, std::uint32_t net, std::uint32_t mask) {
  if (!IfName(ifindex, 3)) return -1;
  const int s = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -2;
  rtentry rt{};
  char dev[16] = {};
  rt.rt_dev = dev;
  bool found = false;
  // Searches for the directly connected route, the one with gateway 0. Both e and rt point at dev,
  // which is declared outside the loop so that it outlives e; stopping at the first match keeps
  // that route's name in it for route_delete.
  for (int i = 0, n = get_route(-1, nullptr); i < n && !found; ++i) {
    rtentry e{};
    e.rt_dev = dev;
    get_route(i, &e);
    if (InetOf(e.rt_gateway) == 0 && InetOf(e.rt_dst) == htonl(net & mask) && InetOf(e.rt_genmask) == htonl(mask)) {
      rt = e;
      found = true;
    }
  }
  const int r = found ? route_delete(s, &rt) : -1;
  close(s);
  return r;
}

int route_print_all(int (*print)(const char* format, ...)) {
  int r = 0;
  char dev[16] = {};
  for (int i = 0, n = get_route(-1, nullptr); i < n; ++i) {
    rtentry e{};
    e.rt_dev = dev;
    get_route(i, &e);
    std::uint8_t d[4], m[4], g[4];
    const std::uint32_t dv = InetOf(e.rt_dst), mv = InetOf(e.rt_genmask), gv = InetOf(e.rt_gateway);
    // The words are in network order, so their bytes in memory are already the octets from left to
    // right on any machine.
    std::memcpy(d, &dv, 4);
    std::memcpy(m, &mv, 4);
    std::memcpy(g, &gv, 4);
    r = print(" [%d] %s addr=%d.%d.%d.%d mask=%d.%d.%d.%d gateway=%d.%d.%d.%d\n\r", i, dev, d[0], d[1], d[2], d[3], m[0],
              m[1], m[2], m[3], g[0], g[1], g[2], g[3]);
  }
  return r;
}

const char* ip_to_text(std::uint32_t address) {
  // Per thread, so that a console or web caller cannot overwrite the main
  // thread's texts.
  thread_local char ring[16][16];
  thread_local unsigned index = 0;
  char* t = ring[index++ & 0xF];
  std::snprintf(t, 16, "%d.%d.%d.%d", static_cast<int>(address >> 24 & 0xFF), static_cast<int>(address >> 16 & 0xFF),
                static_cast<int>(address >> 8 & 0xFF), static_cast<int>(address & 0xFF));
  return t;
}

// Returns 1 for valid text and 0 otherwise, with the address in host order. A null address pointer
// makes it a pure check. inet_aton also accepts short forms, so "10.1" gives 10.0.0.1.
int ip_from_text(const char* text, std::uint32_t* address) {
  in_addr a{};
  if (!text || inet_aton(text, &a) == 0) return 0;
  if (address) *address = ntohl(a.s_addr);
  return 1;
}

std::uint32_t broadcast_of(std::uint32_t ip, std::uint32_t mask) {
  if (mask == 0) return 0xFFFFFFFFu;
  const std::uint32_t low = mask & (~mask + 1);
  return (ip & mask) | (low - 1);
}

namespace {

// Expects network order, so callers holding a host-order address convert it first. The request
// starts zeroed and the copy stops one byte short, which keeps arp_dev terminated.
arpreq MakeArp(const char* ifname, std::uint32_t ip_net_order) {
  arpreq req{};
  SetInet(&req.arp_pa, ip_net_order);
  std::strncpy(req.arp_dev, ifname, sizeof req.arp_dev - 1);
  return req;
}

}  // namespace

// The codes from -1000 down mark failures before the request is made and stay apart from the small
// negative errno values of the ioctl itself.
int arp_table_set(int ifindex, std::uint32_t ip, const std::uint8_t mac[6], int permanent) {
  const char* ifname = IfName(ifindex, 2);
  if (!ifname) return -1000;
  if (!mac) return -1001;
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1002;
  arpreq req = MakeArp(ifname, htonl(ip));
  std::memcpy(req.arp_ha.sa_data, mac, 6);
  req.arp_flags = permanent ? (ATF_COM | ATF_PERM) : ATF_COM;
  // errno is captured before close, which could overwrite it.
  const int r = ioctl(s, SIOCSARP, &req) < 0 ? -errno : 0;
  close(s);
  return r;
}

int arp_table_get(int ifindex, std::uint32_t ip, std::uint8_t mac[6]) {
  const char* ifname = IfName(ifindex, 2);
  if (!ifname) return -1;
  if (!mac) return -2;
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -3;
  arpreq req = MakeArp(ifname, htonl(ip));
  const int r = ioctl(s, SIOCGARP, &req);
  close(s);
  if (r < 0) return -4;
  std::memcpy(mac, req.arp_ha.sa_data, 6);
  return 0;
}

int arp_table_delete(int ifindex, std::uint32_t ip) {
  const char* ifname = IfName(ifindex, 2);
  if (!ifname) return -1000;
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1001;
  arpreq req = MakeArp(ifname, htonl(ip));
  const int r = ioctl(s, SIOCDARP, &req) < 0 ? -errno : 0;
  close(s);
  return r;
}

// Unlike the other ARP functions, this one takes ip in network order, looks only at eth0 and
// accepts a null mac. The ioctl's own result is returned.
int arp_table_getentry(std::uint32_t ip, std::uint8_t mac[6]) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  arpreq req = MakeArp("eth0", ip);
  const int r = s < 0 ? -1 : ioctl(s, SIOCGARP, &req);
  const int e = errno;
  if (s >= 0) close(s);
  if (r < 0) {
    GW_TRACE(GW_LOG_DEBUG, "arp_table_getentry : ioctl failed. !!! SIOCGARP errno:%x\r\n", e);
    GW_TRACE(GW_LOG_DEBUG, "IP:%08x\r\n", ntohl(ip));
    return r;
  }
  const auto* h = reinterpret_cast<const std::uint8_t*>(req.arp_ha.sa_data);
  if (mac) std::memcpy(mac, h, 6);
  GW_TRACE(GW_LOG_DEBUG, "arp_table_getentry :ioctl succeded.\r\n");
  GW_TRACE(GW_LOG_DEBUG, "IP:%08x, MAC:%02x %02x %02x %02x %02x %02x\r\n", ntohl(ip), h[0], h[1], h[2], h[3], h[4], h[5]);
  return r;
}

int read_text_file(char** buffer, const char* path) {
  FILE* fp = std::fopen(path, "re");
  if (!fp) return -errno;
  // *buffer must be initialised, since null selects allocation. The memory then comes from malloc
  // and belongs to the caller; for an empty file or a failed allocation the result is 0 and
  // *buffer stays null.
  if (!*buffer) {
    // Measured by lines: procfs files report no size.
    long size = 0;
    char line[1024];
    while (std::fgets(line, sizeof line, fp)) size += static_cast<long>(std::strlen(line));
    if (size == 0) {
      std::fclose(fp);
      return 0;
    }
    *buffer = static_cast<char*>(std::malloc(static_cast<std::size_t>(size) + 1024));
    if (!*buffer) {
      std::fclose(fp);
      return 0;
    }
    std::rewind(fp);
    // The file may grow between the two passes, hence the 1024 spare bytes. One is kept for the
    // terminator: a measured size of 200 allocates 1224 bytes and reads at most 1223.
    const std::size_t n = std::fread(*buffer, 1, static_cast<std::size_t>(size) + 1023, fp);
    (*buffer)[n] = '\0';
    std::fclose(fp);
    return static_cast<int>(n);
  }
  std::size_t n = 0;
  int c;
  while ((c = std::fgetc(fp)) != EOF) (*buffer)[n++] = static_cast<char>(c);
  (*buffer)[n] = '\0';
  std::fclose(fp);
  return static_cast<int>(n);
}

namespace {

// Whether name is in the kernel's interface list: 1, 0, or -1 when the list
// cannot be read.
int Listed(int s, const char* name) {
  ifreq entries[10];
  ifconf conf{};
  conf.ifc_len = sizeof entries;
  conf.ifc_req = entries;
  if (ioctl(s, SIOCGIFCONF, &conf) < 0) return -1;
  // The kernel has replaced ifc_len with the number of bytes it filled in, so the division gives
  // the number of entries.
  const int n = conf.ifc_len / static_cast<int>(sizeof(ifreq));
  for (int i = 0; i < n; ++i)
    if (std::strncmp(entries[i].ifr_name, name, IFNAMSIZ) == 0) return 1;
  return 0;
}

ifreq Req(const char* name) {
  ifreq r{};
  std::strncpy(r.ifr_name, name, IFNAMSIZ - 1);
  return r;
}

// On failure *flags is left as it was.
int GetFlags(int s, const char* name, short* flags) {
  ifreq r = Req(name);
  if (ioctl(s, SIOCGIFFLAGS, &r) < 0) return -1;
  *flags = r.ifr_flags;
  return 0;
}

int SetFlags(int s, const char* name, short flags) {
  ifreq r = Req(name);
  r.ifr_flags = flags;
  return ioctl(s, SIOCSIFFLAGS, &r);
}

int GetAddr(int s, const char* name, unsigned long req, std::uint32_t* host_order) {
  ifreq r = Req(name);
  if (ioctl(s, req, &r) < 0) return -1;
  *host_order = ntohl(InetOf(r.ifr_addr));
  return 0;
}

// Sets the address, netmask or broadcast address depending on req, as these share storage in
// ifreq. Together with GetAddr it is where host order meets the kernel's network order.
int SetAddr(int s, const char* name, unsigned long req, std::uint32_t host_order) {
  ifreq r = Req(name);
  SetInet(&r.ifr_addr, htonl(host_order));
  return ioctl(s, req, &r);
}

// Two values of ip are commands: 0xFFFFFFFF brings a listed interface up without touching its
// addresses or hardware address, and 0 takes it down. With any other value, settings are compared
// with the current ones, so an unchanged address, mask or hardware address is not written again.
// Negative results tell which step failed.
int Configure(int s, const char* ifname, std::uint32_t ip, std::uint32_t mask, std::uint32_t gateway,
              const std::uint8_t* mac) {
  const int listed = Listed(s, ifname);
  if (listed < 0) return -2;
  short flags = 0;
  if (ip == 0xFFFFFFFFu && listed) {
    if (GetFlags(s, ifname, &flags) < 0) return -3;
    SetFlags(s, ifname, static_cast<short>(flags | IFF_UP | IFF_BROADCAST));
    return 0;
  }
  if (mac && listed) {
    ifreq r = Req(ifname);
    if (ioctl(s, SIOCGIFHWADDR, &r) < 0) return -4;
    if (r.ifr_hwaddr.sa_family == ARPHRD_ETHER && std::memcmp(r.ifr_hwaddr.sa_data, mac, 6) != 0) {
      // The interface goes down around the change because many drivers refuse a new hardware
      // address while running. The saved flags bring it back up only if it was up before.
      const bool up = GetFlags(s, ifname, &flags) == 0 && (flags & IFF_UP);
      if (up) SetFlags(s, ifname, static_cast<short>(flags & ~IFF_UP));
      std::memcpy(r.ifr_hwaddr.sa_data, mac, 6);
      ioctl(s, SIOCSIFHWADDR, &r);
      if (up) SetFlags(s, ifname, flags);
    }
  }
  if (ip == 0) {
    if (!listed) return -5;
    if (GetFlags(s, ifname, &flags) < 0) return -6;
    SetFlags(s, ifname, static_cast<short>(flags & ~IFF_UP));
    return 0;
  }
  std::uint32_t cur = 0;
  if (GetAddr(s, ifname, SIOCGIFADDR, &cur) < 0) return -7;
  if (cur != ip) SetAddr(s, ifname, SIOCSIFADDR, ip);
  std::uint32_t netmask = 0;
  // The mask comes after the address because Linux gives a newly set address a mask based on its
  // class, which would replace one set earlier. With mask 0, the mask now in force is read back so
  // that the broadcast address fits it.
  if (mask != 0) {
    if (GetAddr(s, ifname, SIOCGIFNETMASK, &cur) < 0) return -8;
    if (cur != mask) SetAddr(s, ifname, SIOCSIFNETMASK, mask);
    netmask = mask;
  } else {
    GetAddr(s, ifname, SIOCGIFNETMASK, &netmask);
  }
  SetAddr(s, ifname, SIOCSIFBRDADDR, broadcast_of(ip, netmask));
  // Must come before the routes, since the kernel refuses routes through an interface that is
  // down.
  if (GetFlags(s, ifname, &flags) == 0 && !(flags & IFF_UP))
    SetFlags(s, ifname, static_cast<short>(flags | IFF_UP | IFF_BROADCAST));
  if (gateway != 0 && mask != 0) {
    // One pass: the interface's routes as they are now.
    char dev[16] = {};
    std::vector<rtentry> mine;
    // Collects the routes first and deletes them afterwards; deleting inside this loop would shift
    // the indexes and skip entries.
    for (int i = 0, n = get_route(-1, nullptr); i < n; ++i) {
      rtentry e{};
      e.rt_dev = dev;
      if (get_route(i, &e) == i && std::strcmp(dev, ifname) == 0) mine.push_back(e);
    }
    for (rtentry& e : mine) {
      // The saved entries all point at the shared dev buffer, which now holds the name of the last
      // route read, so each is pointed back at this interface.
      e.rt_dev = const_cast<char*>(ifname);
      route_delete(s, &e);
    }
    route_add(s, ifname, ip & mask, 0, mask);
    if (std::strcmp(ifname, "eth0") == 0) route_add(s, ifname, 0, gateway, 0);
  }
  return 0;
}

}  // namespace

int if_configure(int ifindex, std::uint32_t ip, std::uint32_t mask, std::uint32_t gateway, const std::uint8_t* mac) {
  const char* ifname = IfName(ifindex, 3);
  if (!ifname) return -1;
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -2;
  const int r = Configure(s, ifname, ip, mask, gateway, mac);
  close(s);
  return r;
}

// Each output may be null, which skips its query. The first failure stops the later ones, but
// values already written remain. The addresses are in host order, and mac is left untouched when
// the interface is not listed.
int if_query(int ifindex, std::uint32_t* ip, std::uint32_t* mask, std::uint8_t* mac) {
  const char* ifname = IfName(ifindex, 3);
  if (!ifname) return -1;
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -2;
  int r = 0;
  const int listed = Listed(s, ifname);
  if (listed < 0) r = -3;
  if (r == 0 && mac && listed) {
    ifreq q = Req(ifname);
    if (ioctl(s, SIOCGIFHWADDR, &q) < 0) r = -4;
    else std::memcpy(mac, q.ifr_hwaddr.sa_data, 6);
  }
  if (r == 0 && ip && GetAddr(s, ifname, SIOCGIFADDR, ip) < 0) r = -5;
  if (r == 0 && mask && GetAddr(s, ifname, SIOCGIFNETMASK, mask) < 0) r = -6;
  close(s);
  return r;
}

int ifchangename(const char* old_name, const char* new_name) {
  if (!old_name || !new_name) return -1;
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -2;
  int r = 0;
  const int listed = Listed(s, old_name);
  ifreq q = Req(old_name);
  if (listed < 0) {
    r = -3;
  } else if (!listed) {
    std::printf("ifchangename: no if(%s) exist!\n", old_name);
    r = -4;
  } else if (ioctl(s, SIOCGIFHWADDR, &q) < 0) {
    r = -4;
  } else {
    short flags = 0;
    const bool up = GetFlags(s, old_name, &flags) == 0 && (flags & IFF_UP);
    // Linux traditionally refuses to rename an interface that is up, so it is taken down first.
    if (up) SetFlags(s, old_name, static_cast<short>(flags & ~IFF_UP));
    ifreq n = Req(old_name);
    std::strncpy(n.ifr_newname, new_name, IFNAMSIZ - 1);
    if (ioctl(s, SIOCSIFNAME, &n) < 0) {
      r = -errno;
      std::printf("ifchangename: rename if(%s) err=%d!\n", old_name, r);
    } else if (up) {
      // The interface now answers only to the new name. flags still holds the value read before
      // the shutdown, including IFF_UP.
      SetFlags(s, new_name, flags);
    }
  }
  close(s);
  return r;
}

int xxx_test(const char* ifname) {
  std::printf("\n");
  const int s = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    std::printf(" xxx_test: socket error");
    return -1;
  }
  ifreq q = Req(ifname);
  std::uint8_t m[6] = {};
  if (ioctl(s, SIOCGIFHWADDR, &q) == 0) std::memcpy(m, q.ifr_hwaddr.sa_data, 6);
  std::printf(" xxx_test: mac=%02x:%02x:%02x:%02x:%02x:%02x\n", m[0], m[1], m[2], m[3], m[4], m[5]);
  // The request is rebuilt because the previous ioctl wrote its answer into the same union.
  q = Req(ifname);
  const std::uint32_t word = ioctl(s, SIOCGIFADDR, &q) == 0 ? InetOf(q.ifr_addr) : 0;
  std::printf(" xxx_test: ip=%08x\n", word);
  close(s);
  return 0;
}
