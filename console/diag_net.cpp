/*
 * Handles the console commands that show board state, print interface counters, probe hosts by
 * ping and ARP, and access PHY registers. The command handlers return 0 on every path and tell the
 * outcome by console text alone. Ping and arping share one course: take the first word without a
 * dash as the target, start from a default try count, lay the options over it, then loop until the
 * count is used up or the stop key is seen. Addresses stay in host byte order inside and turn to
 * network order only when a socket address is built.
 */
#include "console/diag_net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/diag_util.h"
#include "console/maint.h"
#include "gateway/gw_services.h"
#include "mgmt/mgmt_services.h"
#include "platform/arp.h"
#include "platform/console_channels.h"
#include "platform/dns.h"
#include "platform/netif.h"
#include "platform/phy.h"
#include "platform/ping.h"
#include "platform/runtime_params.h"
#include "transport/pt_stun.h"

namespace {

// A null word matches nothing; otherwise the match is exact and case-sensitive.
bool Is(const char* word, const char* text) { return word && std::strcmp(word, text) == 0; }

// Fixed platform answers: no default DNS server, no second interface, no
// second own address.
constexpr std::uint32_t kDefaultDns = 0;
constexpr bool kWanInUse = false;
constexpr std::uint32_t kSecondOwnIp = 0;

// The globals hold network byte order. They are converted on each call, so a changed address
// counts from the next use on.
std::uint32_t OwnIp() { return ntohl(g_dwOwnIp); }
std::uint32_t OwnMask() { return ntohl(g_dwOwnNetmask); }

// The settings of one ping or arping run, with interval and wait in seconds. The count has no
// default here because the commands differ: ping starts with 3 and arping with 1. An ifindex of -1
// means not chosen yet.
struct Tries {
  int count;
  double interval = 1.0;
  double wait = 0.5;
  int ifindex = -1;
  bool no_proxy = false;
  std::uint32_t dns = 0;
  bool send_only = false;
  bool has_src = false;
  std::uint32_t src = 0;
};

// Values are joined to their option, as in -c5, so the offset of 2 skips the dash and the letter.
// Text that is not a number gives 0, and a count of 0 means that the try loop does not run at all.
void ReadOptions(const CmdLine* line, Tries* t) {
  if (const char* p = mnt_FindArg(line, "-c")) t->count = std::atoi(p + 2);
  if (const char* p = mnt_FindArg(line, "-i")) t->interval = std::atof(p + 2);
  if (const char* p = mnt_FindArg(line, "-w")) t->wait = std::atof(p + 2);
  if (const char* p = mnt_FindArg(line, "-I")) {
    // A name other than these two leaves ifindex at -1, so ChooseIf decides later.
    if (std::strcmp(p + 2, "eth0") == 0) t->ifindex = 0;
    else if (std::strcmp(p + 2, "wan0") == 0) t->ifindex = 1;
  }
  t->no_proxy = mnt_FindArg(line, "-n") != nullptr;
  // An address that does not parse falls back to 0, which mnt_CmdPing takes as a request for the
  // default server.
  if (const char* p = mnt_FindArg(line, "-d"))
    if (!mnt_ParseIp(p + 2, &t->dns)) t->dns = 0;
  t->send_only = mnt_FindArg(line, "-s") != nullptr;
  if (const char* p = mnt_FindArg(line, "src=")) t->has_src = mnt_ParseIp(p + 4, &t->src) == 1;
}

// Targets in the own subnet go out on interface 0. While kWanInUse is false the rest do too, so
// interface 1 is reached only by -Iwan0.
int ChooseIf(std::uint32_t target) {
  if (mnt_SameSubnet(target, OwnIp(), OwnMask())) return 0;
  return kWanInUse ? 1 : 0;
}

// The first word from 1 on that does not begin with '-'.
const char* Target(const CmdLine* line) {
  for (int i = 1; i < line->count; ++i)
    if (line->words[i][0] != '-') return line->words[i];
  return nullptr;
}

// Zero and negative intervals skip the sleep, which also keeps a negative number out of the
// unsigned cast. 0.25 becomes 250000 microseconds.
void SleepInterval(double seconds) {
  if (seconds > 0) usleep(static_cast<useconds_t>(seconds * 1000000.0));
}

// Fractions of a millisecond are cut off: 0.5 gives 500, 0.0004 gives 0. A negative wait counts as
// 0.
std::uint32_t WaitMs(double seconds) { return seconds > 0 ? static_cast<std::uint32_t>(seconds * 1000.0) : 0; }

sockaddr_in Addr(std::uint32_t host_order) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(host_order);
  return a;
}

}  // namespace

int mnt_CmdBoard(CmdLine* line) {
  // Without the exact word "state" the command ends with no output, not even a usage line.
  if (line->count < 2 || !Is(line->words[1], "state")) return 0;
  con_printf("=== Board State ===\r\n");
  // Remote mode wins over direct sending; with neither set the text is "local remote".
  con_printf("           mode: %s\r\n", g_bRemoteMode ? "remote" : g_bDirectSending ? "local" : "local remote");
  con_printf("       reg sate: %d\r\n", g_bRegistered.load() ? 1 : 0);
  con_printf("       download: %d\r\n", g_bDownloading.load() ? 1 : 0);
  con_printf("        polling: %d, count=%u\r\n", g_bServerPolled.load() ? 1 : 0,
             static_cast<unsigned>(g_wGUSPPolling.load()));
  con_printf("         noPoll: %" PRIu32 "\r\n", g_dwNoPollCount.load());
  con_printf("      keepAlive: %" PRIu32 "\r\n", g_dwKeepAliveCount.load());
  // Shown as a signed number, so a value with all bits set prints as -1.
  con_printf("     linkStatus: %" PRId32 "\r\n", static_cast<std::int32_t>(g_dwLinkStatus.load()));
  con_printf("      checkSTUN: %d\r\n", ptStunIsEnabled() ? 1 : 0);
  con_printf("  STUNProcState: 0x%" PRIx32 "\r\n", ptStunGetState());
  return 0;
}

// Steps through the occurrences of the name and takes the first that starts a word and is followed
// by a colon. For "eth0", the line "veth0:" fails on the character before it and "eth0.5:" on the
// one after. *out is written only on success.
bool mnt_IfCounters(const char* text, const char* name, MntIfCounters* out) {
  const std::size_t n = std::strlen(name);
  // An empty name matches everywhere and would advance the search by 0, so the loop below would
  // not end.
  if (n == 0) return false;
  // A line "  NAME: counters": the whole name, then the colon.
  for (const char* p = text; (p = std::strstr(p, name)) != nullptr; p += n) {
    // The test for the start of the text comes first, so p[-1] is not read in front of the buffer.
    const bool starts = p == text || p[-1] == ' ' || p[-1] == '\n' || p[-1] == '\t';
    if (!starts || p[n] != ':') continue;
    MntIfCounters c;
    // Starting from zero is what leaves counters that the line lacks at 0. Only blanks and tabs
    // are skipped between numbers, so the newline ends the reading and the next interface's values
    // are not taken in.
    unsigned long long v[16] = {};
    const char* s = p + n + 1;
    for (unsigned long long& x : v) {
      char* end = nullptr;
      while (*s == ' ' || *s == '\t') ++s;
      if (!std::isdigit(static_cast<unsigned char>(*s))) break;
      x = std::strtoull(s, &end, 10);
      s = end;
    }
    auto u32 = [](unsigned long long x) { return static_cast<std::uint32_t>(x); };
    // The kernel lists eight receive columns and then eight transmit columns, so v[8] is the first
    // transmit value. Bytes and packets keep 64 bits, the others keep their low 32.
    c.rx_bytes = v[0], c.rx_packets = v[1];
    c.rx_errors = u32(v[2]), c.rx_drop = u32(v[3]), c.rx_fifo = u32(v[4]), c.rx_frame = u32(v[5]);
    c.rx_compressed = u32(v[6]), c.rx_multicast = u32(v[7]);
    c.tx_bytes = v[8], c.tx_packets = v[9];
    c.tx_errors = u32(v[10]), c.tx_drop = u32(v[11]), c.tx_fifo = u32(v[12]), c.tx_colls = u32(v[13]);
    c.tx_carrier = u32(v[14]), c.tx_compressed = u32(v[15]);
    *out = c;
    return true;
  }
  return false;
}

int mnt_CmdIfconfig(CmdLine* line) {
  if (line->count < 2) {
    con_printf(" usage : ifconfig lan-id\n\r");
    con_printf("        lan-id, 1-lan1, 2-lan2, 3-eth1, 4-loopback\n\r");
    return 0;
  }
  const int id = std::atoi(line->words[1]);
  // An id other than 2, 3 or 4 means eth0, and so does a word that is not a number.
  const char* name = id == 2 ? "wan0" : id == 3 ? "eth1" : id == 4 ? "lo" : "eth0";
  char* text = nullptr;
  // The text buffer is released here with std::free on both paths. The counters have been copied
  // into c by then, so printing does not need the text.
  const int n = read_text_file(&text, "/proc/net/dev");
  if (n <= 0 || !text) {
    std::free(text);
    con_printf("driver is not support!\n\r");
    return 0;
  }
  MntIfCounters c;
  const bool found = mnt_IfCounters(text, name, &c);
  std::free(text);
  if (!found) {
    con_printf("unknown interface was specified!\n\r");
    return 0;
  }
  con_printf(" NIF name : %s\n\r", name);
  con_printf(" [receive]\n\r");
  con_printf("        bytes : %" PRIu64 "\n\r", c.rx_bytes);
  con_printf("      packets : %" PRIu64 "\n\r", c.rx_packets);
  con_printf("       errors : %" PRIu32 "\n\r", c.rx_errors);
  con_printf("      dropped : %" PRIu32 "\n\r", c.rx_drop);
  con_printf("     overruns : %" PRIu32 "\n\r", c.rx_fifo);
  con_printf("        frame : %" PRIu32 "\n\r", c.rx_frame);
  con_printf("   compressed : %" PRIu32 "\n\r", c.rx_compressed);
  con_printf("    multicast : %" PRIu32 "\n\r", c.rx_multicast);
  con_printf(" [transmit]\n\r");
  con_printf("        bytes : %" PRIu64 "\n\r", c.tx_bytes);
  con_printf("      packets : %" PRIu64 "\n\r", c.tx_packets);
  con_printf("       errors : %" PRIu32 "\n\r", c.tx_errors);
  con_printf("      dropped : %" PRIu32 "\n\r", c.tx_drop);
  con_printf("     overruns : %" PRIu32 "\n\r", c.tx_fifo);
  con_printf("    collision : %" PRIu32 "\n\r", c.tx_colls);
  con_printf("      carrier : %" PRIu32 "\n\r", c.tx_carrier);
  con_printf("   compressed : %" PRIu32 "\n\r", c.tx_compressed);
  return 0;
}

namespace {
void PrintTryOptions() {
  con_printf("      option(-n) : no proxy arp\n\r");
  con_printf("      option(-cCount) : try count\n\r");
  con_printf("      option(-iInterval-in-second) : wait interval seconds between sending each packet\n\r");
  con_printf("      option(-wWait-in-second) : wait seconds for reply\n\r");
  con_printf("      option(-Iifname) : outgoing interface name, eth0 or wan0\n\r");
}
}  // namespace

int mnt_CmdPing(CmdLine* line) {
  if (line->count < 2) {
    con_printf(" usage : ping |options| ip-address\n\r");
    PrintTryOptions();
    con_printf("      option(-d-dns-server) : specifying DNS server address\n\r");
    return 0;
  }
  const char* word = Target(line);
  if (!word) {
    con_printf(" no or invalid ip-address!\n\r");
    return 0;
  }
  Tries t{3};
  // The options are read before the target is resolved because -d names the server that the lookup
  // asks.
  ReadOptions(line, &t);
  std::uint32_t target = 0;
  if (!mnt_ParseIp(word, &target)) {
    DnsAnswer answers[3] = {};
    // Only the first answer is used, though up to three are accepted. A result of -6 gets its own
    // "not found" text, and the other results that are not positive print their number.
    const int r = dns_lookup(t.dns ? t.dns : kDefaultDns, word, 0, 2000, answers, 3);
    if (r > 0) {
      con_printf(" %s -> %s, ttl=%" PRIu32 " seconds\n\r", word, mnt_IpText(answers[0].addr), answers[0].ttl);
      target = answers[0].addr;
    } else if (r == -6) {
      con_printf(" dns query not found!\n\r");
      return 0;
    } else {
      con_printf(" dns query error=%d\n\r", r);
      return 0;
    }
  }
  if (target == 0) {
    con_printf(" no or invalid ip-address2!\n\r");
    return 0;
  }
  unsigned seq = 0;
  for (int i = 0; i < t.count; ++i) {
    // Chosen on the first try and then kept, so all tries leave by the same interface.
    if (t.ifindex < 0) t.ifindex = ChooseIf(target);
    const sockaddr_in to = Addr(target);
    timeval rtt{};
    const int r = ping_echo(t.ifindex, &to, WaitMs(t.wait), t.no_proxy ? 1 : 0, &rtt);
    if (r != 0) {
      con_printf(" ping, failure(%d)\n\r", r);
    } else {
      // Counts replies, not tries: if the second of three tries fails, the third prints seq=2.
      ++seq;
      const auto sec = static_cast<unsigned>(rtt.tv_sec), usec = static_cast<unsigned>(rtt.tv_usec);
      if (sec >= 1)
        con_printf(" reply from %s: seq=%u time=%u.%u sec\n\r", mnt_IpText(target), seq, sec, usec / 1000);
      else
        con_printf(" reply from %s: seq=%u time=%u.%u ms\n\r", mnt_IpText(target), seq, usec / 1000, usec % 1000);
    }
    // The key is looked at once per try, before the sleep, so a stop request can wait for one
    // interval and one reply timeout.
    if (mnt_StopKey()) return 0;
    SleepInterval(t.interval);
  }
  return 0;
}

// Sends ARP requests to a dotted address; names are not looked up here. With -s the outcome is
// only whether the request went out, otherwise the MAC that answered is printed.
int mnt_CmdArping(CmdLine* line) {
  if (line->count < 2) {
    con_printf(" usage : arping |options| ip-address\n\r");
    con_printf("      option(-s) : send only\n\r");
    PrintTryOptions();
    con_printf("      option(src=x.x.x.x) : source address\n\r");
    return 0;
  }
  const char* word = Target(line);
  std::uint32_t target = 0;
  if (!word || !mnt_ParseIp(word, &target)) {
    con_printf(" no or invalid ip-address!\n\r");
    return 0;
  }
  Tries t{1};
  ReadOptions(line, &t);
  std::uint32_t flags = t.send_only ? kArpSend : kArpWait;
  if (t.no_proxy) flags |= kArpNoProxy;
  // For the board's own address a reply must come from another host. The flag also serves the loop
  // below as the mark that a reply means a duplicate address.
  if (target == OwnIp() || (kSecondOwnIp != 0 && target == kSecondOwnIp)) flags |= kArpAlways;
  for (int i = 0; i < t.count; ++i) {
    if (t.ifindex < 0) t.ifindex = ChooseIf(target);
    const sockaddr_in to = Addr(target);
    std::uint8_t mac[6] = {};
    int r;
    // A given src= goes through arp_probe, which takes the sender address; without it arp_resolve
    // is called with no sender. In send-only mode a null MAC pointer is passed, as no reply is
    // read.
    if (t.has_src) {
      const sockaddr_in from = Addr(t.src);
      r = arp_probe(t.ifindex, &to, t.send_only ? nullptr : mac, flags, WaitMs(t.wait), &from);
    } else {
      r = arp_resolve(t.ifindex, &to, t.send_only ? nullptr : mac, flags, WaitMs(t.wait));
    }
    if (t.send_only) {
      // A failed send ends the whole command, whereas a missing reply or another error in waiting
      // mode goes on to the next try.
      if (r != 0) {
        con_printf(" send fail!\n\r");
        return 0;
      }
      con_printf(" an arp request was sent!\n\r");
    } else if (r == 0) {
      con_printf(" responded mac -> %02x:%02x:%02x:%02x:%02x:%02x\n\r", mac[0], mac[1], mac[2], mac[3], mac[4],
                 mac[5]);
      if (flags & kArpAlways) con_printf(" !!!duplicated ip address!!!\n\r");
    } else if (r == -7) {
      con_printf(" no reply!\n\r");
    } else {
      con_printf(" arping error!\n\r");
    }
    if (mnt_StopKey()) return 0;
    SleepInterval(t.interval);
  }
  return 0;
}

namespace {
// Hex digits until the first other character; none: 0.
unsigned HexWord(const char* s) {
  // Each digit shifts the value by four bits, so "1f" gives 1 * 16 + 15 = 31. After more than
  // eight digits only the last eight remain. An "x" ends the number, so "0x1f" reads as 0.
  unsigned v = 0;
  for (; std::isxdigit(static_cast<unsigned char>(*s)); ++s) v = v << 4 | static_cast<unsigned>(mnt_HexDigit(*s));
  return v;
}
}  // namespace

int mnt_CmdPhy(CmdLine* line) {
  const char* w1 = line->count > 1 ? line->words[1] : "";
  if (Is(w1, "get")) {
    // 32 lies just past the last register and stands for none given. It fails the range test below
    // and leads to the full dump, as does a typed number above 31.
    const unsigned reg = line->count > 2 ? HexWord(line->words[2]) : 32;
    con_printf(" mdio read about lan%d\n\r", 2);
    if (reg <= 31) {
      con_printf(" [0x%02x] : 0x%04x\n\r", reg, phy_lan_read(1, static_cast<int>(reg)));
      return 0;
    }
    con_printf(" [Registers] : values\n\r");
    for (int r = 0; r < 32; ++r) con_printf(" [0x%02x] : 0x%04x\n\r", r, phy_lan_read(1, r));
    return 0;
  }
  // A register above 31 would reach another register (the MDIO access
  // keeps five bits): the usage, nothing written.
  if (Is(w1, "set") && line->count > 3 && HexWord(line->words[2]) <= 31) {
    // The value keeps its low 16 bits: 12345 is written as 0x2345.
    phy_lan_write(1, static_cast<int>(HexWord(line->words[2])), static_cast<std::uint16_t>(HexWord(line->words[3])));
    return 0;
  }
  con_printf(" usage : phy get|set hex-reg-offset hex-val lan-id(1/2)\n\r");
  return 0;
}
