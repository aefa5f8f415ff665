// The transport with a recording application: every delivery from
// "/msg/appmain" becomes one stdout line, and stdin lines post requests to
// "/msg/prottx".
//
//   tkrb_harness --own IP [--server IP]
//   stdin:  post IP PORT HEX     a reliable request (kind 5, code 1)
//           stats                counters of both sides, running timers
//           timers               the timer list, head first: id, value,
//                                ms until expiry
//           stun start MODE IP PORT   starts the NAT probe (with --remote 1)
//           stun wait MS         waits up to MS for a running probe to end
//           quit                 (also end of input)
//   stdout: ready
//           rx KIND CODE HEX     one delivery (HEX "-" when empty; CODE "raw"
//                                and the whole payload when not address+data)
//           posted N T           T: the wall clock at the post, in ns
//           stun start rc=R | stun state=S slot0=A slot4=B mapped=IP:PORT
//           err=E ms=T (T: since the start, on a monotonic clock)
//           error ... | stats ... | timers ... | bye
#include <arpa/inet.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime_params.h"
#include "tests/support/sim_root.h"
#include "transport/pt_kts_prot.h"
#include "transport/pt_msg.h"
#include "transport/pt_msgq.h"
#include "transport/pt_send.h"
#include "transport/pt_stun.h"
#include "transport/pt_timer.h"

namespace {

std::mutex g_out_mu;
std::atomic<bool> g_stop{false};

void Line(const std::string& s) {
  std::lock_guard<std::mutex> lock(g_out_mu);
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string Hex(const std::uint8_t* p, int n) {
  if (n <= 0) return "-";
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(static_cast<std::size_t>(n) * 2);
  for (int i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

bool Unhex(const std::string& s, std::vector<std::uint8_t>* out) {
  if (s == "-") return true;
  if (s.size() % 2) return false;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    unsigned v = 0;
    if (std::sscanf(s.c_str() + i, "%2x", &v) != 1) return false;
    out->push_back(static_cast<std::uint8_t>(v));
  }
  return true;
}

// Drains the queue without pause while it has messages, so the transport
// never has to withhold an ACK for want of room.
void Record(PtMsgQHandle app) {
  std::uint8_t buf[PT_MSGQ_MAX_MSG];
  while (!g_stop.load()) {
    const int n = ptMsgQReceive(app, buf, sizeof buf);
    if (n <= 0) {
      usleep(500);
      continue;
    }
    std::uint8_t kind = 0;
    std::uint32_t code = 0;
    const std::uint8_t* data = nullptr;
    std::uint16_t len = 0;
    ptMsgGetKind(buf, &kind);
    if (ptMsgGetAddrData(buf, &code, nullptr, nullptr, &data, &len) != 0) {
      // Not address+data: still recorded, as the raw payload.
      std::uint16_t plen = 0;
      ptMsgGetLength(buf, &plen);
      Line("rx " + std::to_string(kind) + " raw " + Hex(buf + PT_MSG_HDR_SIZE, plen));
      continue;
    }
    Line("rx " + std::to_string(kind) + " " + std::to_string(code) + " " + Hex(data, len));
  }
}

// The wall clock in ns, as the kernel stamps captured frames.
long long RealtimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int Post(PtMsgQHandle tx, std::istringstream& in, std::string* err, long long* posted_at) {
  std::string ip, hex;
  unsigned port = 0;
  in >> ip >> port >> hex;
  in_addr a{};
  std::vector<std::uint8_t> body;
  if (inet_pton(AF_INET, ip.c_str(), &a) != 1 || port == 0 || port > 0xFFFF || hex.empty() || !Unhex(hex, &body) ||
      body.size() > PT_MSG_MAX_PAYLOAD - PT_MSG_ADDR_DATA_FIXED - 10) {
    *err = "usage: post IP PORT HEX";
    return -1;
  }
  std::uint8_t addr[10] = {PT_ADDR_TAG_IPV4, 4, 0, 0, 0, 0, PT_ADDR_TAG_PORT, 2, 0, 0};
  const std::uint32_t host_ip = ntohl(a.s_addr);
  const std::uint16_t host_port = static_cast<std::uint16_t>(port);
  std::memcpy(addr + 2, &host_ip, 4);
  std::memcpy(addr + 8, &host_port, 2);
  *posted_at = RealtimeNs();
  if (ptMsgPostAddrData(tx, 1, 5, 1, addr, sizeof addr, body.data(), static_cast<std::uint16_t>(body.size())) != 0) {
    *err = "queue refused";
    return -1;
  }
  return 0;
}

}  // namespace

namespace {

long long MonoUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

long long g_stun_started_us = 0;

std::string Dotted(std::uint32_t host_ip) {
  in_addr a{htonl(host_ip)};
  char b[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, b, sizeof b);
  return b;
}

std::string Stun(std::istringstream& in) {
  std::string sub;
  in >> sub;
  if (sub == "start") {
    unsigned mode = 0, port = 0;
    std::string ip;
    in >> mode >> ip >> port;
    in_addr a{};
    if (inet_pton(AF_INET, ip.c_str(), &a) != 1 || mode > 255 || port > 0xFFFF)
      return "error usage: stun start MODE IP PORT";
    g_stun_started_us = MonoUs();
    const int rc = ptStunStart(static_cast<std::uint8_t>(mode), ntohl(a.s_addr), static_cast<std::uint16_t>(port));
    return "stun start rc=" + std::to_string(rc);
  }
  if (sub == "wait") {
    long ms = 0;
    in >> ms;
    const long long end = MonoUs() + ms * 1000LL;
    while (ptStunGetState() == PT_STUN_RUNNING && MonoUs() < end) usleep(500);
    const long long took = MonoUs() - g_stun_started_us;
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    ptStunGetMappedAddr(&ip, &port);
    char t[32];
    std::snprintf(t, sizeof t, "%.1f", static_cast<double>(took) / 1000.0);
    return "stun state=" + std::to_string(ptStunGetState()) + " slot0=" + std::to_string(ptStunGetTestState(0)) +
           " slot4=" + std::to_string(ptStunGetTestState(4)) + " mapped=" + Dotted(ip) + ":" +
           std::to_string(port) + " err=" + std::to_string(ptStunGetLastError()) + " ms=" + t;
  }
  return "error usage: stun start|wait";
}

}  // namespace

int main(int argc, char** argv) {
  std::string own, server;
  bool remote = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--own")) own = argv[i + 1];
    if (!std::strcmp(argv[i], "--server")) server = argv[i + 1];
    if (!std::strcmp(argv[i], "--remote")) remote = std::strcmp(argv[i + 1], "0") != 0;
  }
  if (own.empty() || inet_pton(AF_INET, own.c_str(), &g_dwOwnIp) != 1 ||
      (!server.empty() && inet_pton(AF_INET, server.c_str(), &g_dwServerIp) != 1)) {
    std::fprintf(stderr, "usage: %s --own IP [--server IP]\n", argv[0]);
    return 2;
  }
  tkrb::test::SimRoot root(tkrb::test::QuietOptions());
  // Remote mode turns the NAT probe on.
  if (ptKTSProtInitialize(remote ? PT_KTS_FLAG_REMOTE : 0) != 0) {
    std::fprintf(stderr, "transport did not start\n");
    return 1;
  }
  const PtMsgQHandle app = ptMsgQOpen(PT_MSGQ_OBJ_APP_MAIN, PT_MSGQ_MODE_READ_NB, 0);
  const PtMsgQHandle tx = ptMsgQOpen(PT_MSGQ_OBJ_PROT_TX, PT_MSGQ_MODE_WRITE, 0);
  if (app < 0 || tx < 0) {
    std::fprintf(stderr, "queues did not open\n");
    ptKTSProtTerminate();
    return 1;
  }
  std::thread recorder(Record, app);
  Line("ready");
  long posted = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "quit") break;
    if (cmd == "post") {
      std::string err;
      long long at = 0;
      if (Post(tx, in, &err, &at) == 0)
        Line("posted " + std::to_string(++posted) + " " + std::to_string(at));
      else
        Line("error " + err);
    } else if (cmd == "stats") {
      const PtRxCounters r = ptPktRxCounters();
      const PtTxCounters t = ptPktTxCounters();
      // Every packet waiting for an ACK holds a timer of a fixed pool.
      static PtTimerInfo timers[PT_TIMER_POOL];
      const int running = ptTimerSnapshot(timers, PT_TIMER_POOL);
      Line("stats received=" + std::to_string(r.received) + " invalid=" + std::to_string(r.invalid) +
           " duplicates=" + std::to_string(r.duplicates) + " delivered=" + std::to_string(r.delivered) +
           " refused=" + std::to_string(r.refused) + " given_up=" + std::to_string(t.given_up) +
           " acked=" + std::to_string(t.acked) +
           " datagrams=" + std::to_string(t.datagrams) + " timers=" + std::to_string(running));
    } else if (cmd == "timers") {
      static PtTimerInfo timers[PT_TIMER_POOL];
      const int running = std::min(ptTimerSnapshot(timers, PT_TIMER_POOL), PT_TIMER_POOL);
      timespec ts{};
      clock_gettime(CLOCK_MONOTONIC, &ts);
      const long long now_ms = ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
      std::string out = "timers " + std::to_string(running);
      for (int i = 0; i < running; ++i) {
        const PtTimerInfo& t = timers[i];
        char item[64];
        std::snprintf(item, sizeof item, " %d:%08x:%lld", t.id, t.value,
                      t.expiry.sec * 1000LL + t.expiry.usec / 1000 - now_ms);
        out += item;
      }
      Line(out);
    } else if (cmd == "stun") {
      Line(Stun(in));
    } else if (!cmd.empty()) {
      Line("error unknown command " + cmd);
    }
  }
  // The transport first, so the recorder sees every delivery made before.
  ptKTSProtTerminate();
  g_stop.store(true);
  recorder.join();
  Line("bye");
  return 0;
}
