/*
 * Simulates the packet relay driver with real host sockets and a simulated DSP side. Requests
 * arrive through the handle that Open returns and fill tables of binds, group sockets, legs, modes
 * and cipher contexts. The first socket bound here starts a thread that polls the sockets and
 * passes datagrams through the net legs to the recorded media, while Play builds packets as the
 * DSP and sends them through the dsp legs. Tables, counters and the request log are shared under
 * mu_. Control and the proc calls show that state as text and set up failures, forced answers and
 * captures.
 */
#include "board/sim/sim_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "board/sim/board_conf.h"

namespace board::sim {
namespace {

// A bind to this address marks the DSP side of the relay; BindSock records it without touching the
// socket.
constexpr std::uint32_t kDspIp = 0x10000001;
constexpr std::size_t kLogSize = 256;

// Monotonic time, so log entries can be compared with each other but not with the wall clock.
std::uint64_t NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// Takes the address in host byte order with the first octet on top. Shifts bind tighter than the
// mask, so each octet is shifted down first and then cut to 8 bits.
std::string Ip(std::uint32_t a) {
  char b[20];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u", a >> 24, a >> 16 & 0xFF, a >> 8 & 0xFF, a & 0xFF);
  return b;
}
std::string Hex32(std::uint32_t v) {
  char b[12];
  std::snprintf(b, sizeof b, "%08x", v);
  return b;
}
// Two lower-case digits a byte with nothing between them, a form ParseHexBytes reads back.
std::string HexBytes(std::span<const std::uint8_t> d) {
  std::string s;
  char b[4];
  for (auto c : d) {
    std::snprintf(b, sizeof b, "%02x", c);
    s += b;
  }
  return s;
}
// Addresses and ports are kept in host order throughout the driver; this is where they turn to
// network order for the socket calls.
sockaddr_in Sin(std::uint32_t ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip);
  a.sin_port = htons(port);
  return a;
}
std::uint32_t Be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
// IPv4 multicast has 1110 as its top four bits, a first octet of 224 to 239.
bool Multicast(std::uint32_t ip) { return (ip >> 28) == 0xE; }

// Forwards to the driver and holds no state. The shared pointer keeps the driver, and with it the
// receive thread, alive while a handle is open.
class SimRelay final : public RelayDevice {
 public:
  explicit SimRelay(std::shared_ptr<SimRelayDriver> d) : d_(std::move(d)) {}
  int Init(const RelayInitReq& r) override { return d_->Init(r); }
  int BindSock(const RelayBindReq& r) override { return d_->BindSock(r); }
  int AddPortSock(const RelayPortSockReq& r) override { return d_->AddPortSock(r); }
  int DelPortSock(const RelayPortSockReq& r) override { return d_->DelPortSock(r); }
  int AddRelay(const RelayLegReq& r) override { return d_->AddRelay(r); }
  int DelRelay(const RelayLegDelReq& r) override { return d_->DelRelay(r); }
  int GetRelay(std::int32_t s, std::uint32_t* m, std::int32_t* b) override { return d_->GetRelay(s, m, b); }
  int SetRelay(std::int32_t s, std::uint32_t m) override { return d_->SetRelay(s, m); }
  int Request12() override { return d_->Request12(); }
  int SetSsrc(std::int32_t s, std::uint32_t v) override { return d_->SetSsrc(s, v); }
  int Crypt(RelayCryptReq* r) override { return d_->Crypt(r); }
  int Spi(const RelaySpiReq& r) override { return d_->Spi(r); }
  int Request103(std::uint32_t v) override { return d_->Request103(v); }
  int Srtp(const RelaySrtpReq& r) override { return d_->Srtp(r); }
  int SrtpRelease(std::uint32_t w) override { return d_->SrtpRelease(w); }
  int ThreadText(std::int32_t n, std::span<char> text, std::uint32_t* length) override {
    return d_->Request17(n, text, length);
  }
 private:
  std::shared_ptr<SimRelayDriver> d_;
};

}  // namespace

SimRelayDriver::~SimRelayDriver() {
  // The flag must be set before the join, or Run would never leave its loop. mu_ is not taken here
  // because the thread may still need it to finish its round; poll's 20 ms timeout bounds the wait
  // on idle sockets.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<RelayDevice> SimRelayDriver::Open(std::shared_ptr<SimRelayDriver> self) {
  if (const int e = self->faults_.Open()) {
    errno = e;
    return nullptr;
  }
  return std::make_unique<SimRelay>(std::move(self));
}

// The text depends on n alone and reads no driver state, so it needs no lock.
std::string SimRelayDriver::ThreadText(std::int32_t n) {
  char head[64];
  std::snprintf(head, sizeof head, "relay threads (%d)\n", static_cast<int>(n));
  std::string t = head;
  for (int i = 0; i < 4; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "  rx%d: idle, 0 packets\n", i);
    t += line;
  }
  return t;
}

void SimRelayDriver::ForceTextLength(std::optional<std::uint32_t> length) {
  std::lock_guard lk(mu_);
  forced_ = length;
}

std::optional<std::uint32_t> SimRelayDriver::forced_text_length() const {
  std::lock_guard lk(mu_);
  return forced_;
}

// Does not hold mu_ across the call, since forced_text_length takes it. Unlike the requests that
// use RELAY_REFUSE, an injected result is returned unchanged with errno EIO, and nothing is
// logged.
int SimRelayDriver::Request17(std::int32_t n, std::span<char> text, std::uint32_t* length) {
  if (const int r = faults_.Take({kRelayThreadText, 0, static_cast<std::uint32_t>(text.size())})) {
    errno = EIO;
    return r;
  }
  const std::string own = ThreadText(n);
  // Read once, so that the text and the length below follow the same setting even if
  // ForceTextLength runs in between.
  const auto forced = forced_text_length();
  if (forced) {
    // A driver that claims more than it was given room for: the whole room
    // is text, and the answer is what it claims.
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    if (!text.empty()) text[text.size() - 1] = '\n';
  } else {
    // The text is cut to the caller's room and gets no NUL, while length still reports the full
    // size: with room for 16 bytes, 16 are copied and length is that of the whole text.
    const std::size_t k = std::min(own.size(), text.size());
    std::memcpy(text.data(), own.data(), k);
  }
  if (length) *length = forced ? *forced : static_cast<std::uint32_t>(own.size());
  return 0;
}

// ---- request bookkeeping (mu_ held)

int SimRelayDriver::Refuse(unsigned long req, std::string detail) {
  // Asks for a planned failure by request number alone, with sub and length given as 0. A failure
  // is logged here because the request then ends without reaching Done.
  const int r = faults_.Take({req, 0, 0});
  if (r == 0) return 0;
  log_.push_back({NowUs(), req, r, std::move(detail) + " injected"});
  if (log_.size() > kLogSize) log_.pop_front();
  return r;
}

// Ends a request: logs it, then turns a positive errno value into errno and -1. The log keeps the
// negated value, so EINVAL shows as -EINVAL. errno is set after the log work, which could
// otherwise disturb it.
int SimRelayDriver::Done(unsigned long req, int err, std::string detail) {
  log_.push_back({NowUs(), req, err ? -err : 0, std::move(detail)});
  if (log_.size() > kLogSize) log_.pop_front();
  if (err) {
    errno = err;
    return -1;
  }
  return 0;
}

// Returns from the calling method when a failure is planned, so it stands before the checks and
// before any change of state. Planned results are negative errno values: -22 is logged as -22, and
// the caller gets -1 with errno 22.
#define RELAY_REFUSE(req, detail)          \
  if (const int inj = Refuse(req, detail)) { \
    errno = -inj;                          \
    return -1;                             \
  }

int SimRelayDriver::Init(const RelayInitReq& r) {
  std::lock_guard lk(mu_);
  RELAY_REFUSE(kRelayInit, "init");
  if (r.ranges != 2) return Done(kRelayInit, EINVAL, "init");
  // A later Init replaces the ranges and leaves binds and legs in place; their port and stream
  // numbers are then worked out from the new dsp_first.
  init_ = r;
  return Done(kRelayInit, 0, "init dsp=" + Ip(r.dsp_ip) + ":" + std::to_string(r.dsp_first) + "-" +
                                 std::to_string(r.dsp_last) + " host=" + Ip(r.host_ip) + ":" +
                                 std::to_string(r.host_first) + "-" + std::to_string(r.host_last));
}

int SimRelayDriver::BindSock(const RelayBindReq& r) {
  std::lock_guard lk(mu_);
  const std::string d = "bind sock=" + std::to_string(r.sock) + " " + Ip(r.addr.ip) + ":" + std::to_string(r.addr.port);
  RELAY_REFUSE(kRelayBindSock, d);
  if (r.kind != kRelayBindRtp && r.kind != kRelayBindRtcp) return Done(kRelayBindSock, EINVAL, d);
  // A DSP-side bind stays unbound in the kernel: Receive never reads it, and its port serves to
  // match Play's port and stream.
  Bind b{r, r.addr.ip == kDspIp, false};
  if (!b.dsp) {
    const int one = 1;
    // SO_REUSEADDR has to be set before bind to have an effect on it.
    setsockopt(r.sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in a = Sin(r.addr.ip, r.addr.port);
    if (bind(r.sock, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return Done(kRelayBindSock, errno, d);
    b.bound = true;
  }
  // Reached only after a successful bind, so a failed one adds no entry. A second bind request for
  // the same socket number replaces the first.
  binds_[r.sock] = b;
  // DSP-side entries alone give the thread nothing to poll, so they do not start it.
  if (b.bound) StartLocked();
  return Done(kRelayBindSock, 0, d);
}

int SimRelayDriver::AddPortSock(const RelayPortSockReq& r) {
  std::lock_guard lk(mu_);
  const std::string d = "addport sock=" + std::to_string(r.sock) + " group=" + Ip(r.group.ip) + ":" +
                        std::to_string(r.group.port) + " flags=" + std::to_string(r.flags);
  RELAY_REFUSE(kRelayAddPortSock, d);
  if (!Multicast(r.group.ip)) return Done(kRelayAddPortSock, EINVAL, d);
  auto it = port_socks_.find(r.sock);
  // A socket already in the table keeps its bind and its membership; only the stored request is
  // renewed, and the log marks it "shared".
  if (it != port_socks_.end()) {
    it->second.req = r;
    return Done(kRelayAddPortSock, 0, d + " shared");
  }
  PortSock ps{r, false};
  const int one = 1;
  setsockopt(r.sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Bound to the wildcard address with the group's port; the group itself is chosen by the
  // membership below.
  const sockaddr_in a = Sin(0, r.group.port);
  if (bind(r.sock, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return Done(kRelayAddPortSock, errno, d);
  ip_mreq m{};
  m.imr_multiaddr.s_addr = htonl(r.group.ip);
  // Joins on the host address given to Init. Without an Init the address is 0 and the kernel picks
  // the interface.
  m.imr_interface.s_addr = htonl(init_ ? init_->host_ip : 0);
  if (setsockopt(r.sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) return Done(kRelayAddPortSock, errno, d);
  ps.joined = true;
  // The entry is made only after both bind and join worked, so a socket in this table is ready for
  // the thread to poll.
  port_socks_[r.sock] = ps;
  StartLocked();
  return Done(kRelayAddPortSock, 0, d);
}

int SimRelayDriver::DelPortSock(const RelayPortSockReq& r) {
  std::lock_guard lk(mu_);
  const std::string d = "delport sock=" + std::to_string(r.sock) + " flags=" + std::to_string(r.flags);
  RELAY_REFUSE(kRelayDelPortSock, d);
  auto it = port_socks_.find(r.sock);
  if (it == port_socks_.end()) return Done(kRelayDelPortSock, ENOENT, d);
  if (it->second.joined) {
    ip_mreq m{};
    // The group comes from the stored request, not from r, so the caller needs to give only the
    // right socket. A failing drop is ignored and the entry goes anyway.
    m.imr_multiaddr.s_addr = htonl(it->second.req.group.ip);
    m.imr_interface.s_addr = htonl(init_ ? init_->host_ip : 0);
    setsockopt(r.sock, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m);
  }
  port_socks_.erase(it);
  // Legs, mode and SSRC are keyed by the socket number, which the system can hand to a new socket
  // later; left behind, they would apply to that one. Cipher contexts are keyed by address and
  // stay.
  std::erase_if(legs_, [&](const Leg& l) { return l.req.sock == r.sock; });
  mode_.erase(r.sock);
  ssrc_.erase(r.sock);
  return Done(kRelayDelPortSock, 0, d);
}

int SimRelayDriver::AddRelay(const RelayLegReq& r) {
  std::lock_guard lk(mu_);
  const std::string d = std::string("add ") + (r.kind == kRelayLegNet ? "net" : "dsp") + (r.rtcp ? " rtcp" : " rtp") +
                        " sock=" + std::to_string(r.sock) + " " + Ip(r.first.ip) + ":" + std::to_string(r.first.port) +
                        " " + Ip(r.second.ip) + ":" + std::to_string(r.second.port) + " tos=" + std::to_string(r.tos);
  RELAY_REFUSE(kRelayAddRelay, d);
  if ((r.kind != kRelayLegNet && r.kind != kRelayLegDsp) || r.flag41 != 0x80) return Done(kRelayAddRelay, EINVAL, d);
  // A leg needs a socket that a bind or a group request registered before, so those requests must
  // come first.
  if (!binds_.count(r.sock) && !port_socks_.count(r.sock)) return Done(kRelayAddRelay, EBADF, d);
  // Socket, kind and second address identify a leg. Adding it again with another tos or first
  // address replaces the old one and moves it to the end, so a packet is not handled twice for the
  // same pair.
  auto same = [&](const Leg& l) {
    return l.req.sock == r.sock && l.req.kind == r.kind && l.req.second.ip == r.second.ip &&
           l.req.second.port == r.second.port;
  };
  std::erase_if(legs_, same);
  legs_.push_back({r});
  return Done(kRelayAddRelay, 0, d);
}

int SimRelayDriver::DelRelay(const RelayLegDelReq& r) {
  std::lock_guard lk(mu_);
  const std::string d = "del sock=" + std::to_string(r.sock) + " " + Ip(r.ip) + ":" + std::to_string(r.port);
  RELAY_REFUSE(kRelayDelRelay, d);
  // Kind is not compared, so a net leg and a dsp leg with the same socket and second address go
  // together.
  const auto n = std::erase_if(legs_, [&](const Leg& l) {
    return l.req.sock == r.sock && l.req.second.ip == r.ip && l.req.second.port == r.port;
  });
  return Done(kRelayDelRelay, n ? 0 : ENOENT, d);
}

int SimRelayDriver::GetRelay(std::int32_t sock, std::uint32_t* mode, std::int32_t* sock_back) {
  std::lock_guard lk(mu_);
  const std::string d = "get sock=" + std::to_string(sock);
  RELAY_REFUSE(kRelayGetRelay, d);
  if (!binds_.count(sock) && !port_socks_.count(sock)) return Done(kRelayGetRelay, EBADF, d);
  const auto it = mode_.find(sock);
  // A registered socket whose mode was never set reads as 0. Both output pointers may be null.
  if (mode) *mode = it == mode_.end() ? 0 : it->second;
  if (sock_back) *sock_back = sock;
  return Done(kRelayGetRelay, 0, d);
}

int SimRelayDriver::SetRelay(std::int32_t sock, std::uint32_t mode) {
  std::lock_guard lk(mu_);
  const std::string d = "set sock=" + std::to_string(sock) + " mode=" + Hex32(mode);
  RELAY_REFUSE(kRelaySetRelay, d);
  if (!binds_.count(sock) && !port_socks_.count(sock)) return Done(kRelaySetRelay, EBADF, d);
  // The word is kept whole for GetRelay; Receive looks only at its kRelayModeSsrcCheck bit.
  mode_[sock] = mode;
  return Done(kRelaySetRelay, 0, d);
}

int SimRelayDriver::Request12() {
  std::lock_guard lk(mu_);
  RELAY_REFUSE(kRelayReq12, "req12");
  // Succeeds without changing anything but the log.
  return Done(kRelayReq12, 0, "req12");
}

int SimRelayDriver::SetSsrc(std::int32_t sock, std::uint32_t ssrc) {
  std::lock_guard lk(mu_);
  const std::string d = "ssrc sock=" + std::to_string(sock) + " ssrc=" + Hex32(ssrc);
  RELAY_REFUSE(kRelaySetSsrc, d);
  if (!binds_.count(sock) && !port_socks_.count(sock)) return Done(kRelaySetSsrc, EBADF, d);
  // Has an effect only while the socket's mode has kRelayModeSsrcCheck set; the two requests may
  // come in either order.
  ssrc_[sock] = ssrc;
  return Done(kRelaySetSsrc, 0, d);
}

int SimRelayDriver::Crypt(RelayCryptReq* r) {
  std::lock_guard lk(mu_);
  // The log line names lengths and selectors but not the key or the data.
  const std::string d = "crypt op=" + Hex32(r->op) + " selector=" + Hex32(r->selector) + " len=" +
                        std::to_string(r->length) + " keylen=" + std::to_string(r->key_len);
  RELAY_REFUSE(kRelayCrypt, d);
  // These checks must come before the spans below, which trust the lengths given. The IV span has
  // a fixed size of 8, so no other iv_len can be accepted.
  if (r->length > kRelayCryptData || r->key_len > r->key.size() || r->iv_len != 8) return Done(kRelayCrypt, EINVAL, d);
  // The result is passed to Done as an errno value, with 0 for success.
  const int e = SimCrypt(r->op, r->selector, std::span(r->key.data(), r->key_len),
                         std::span<const std::uint8_t, 8>(r->iv.data(), 8), std::span(r->in.data(), r->length),
                         std::span(r->out.data(), r->length));
  return Done(kRelayCrypt, e, d);
}

int SimRelayDriver::Spi(const RelaySpiReq& r) {
  std::lock_guard lk(mu_);
  const bool tx = r.op & 1;
  const std::string d = std::string(r.adding ? "spi add " : "spi del ") + (tx ? "tx " : "rx ") + Ip(r.ip) + ":" +
                        std::to_string(r.port) + " spi=" + Hex32(r.spi);
  RELAY_REFUSE(kRelaySpi, d);
  // Direction, address and port identify a context; the SPI does not. Adding one for the same peer
  // with a new SPI therefore replaces the old context, and a delete need not know the SPI.
  auto same = [&](const SpiCtx& c) {
    return (c.req.op & 1) == (r.op & 1) && c.req.ip == r.ip && c.req.port == r.port;
  };
  if (!r.adding) {
    const auto n = std::erase_if(spi_, same);
    return Done(kRelaySpi, n ? 0 : ENOENT, d);
  }
  // Checked before the old context is erased, so a refused add leaves the working one in place.
  if (r.spi == 0 || r.key_len > r.key.size()) return Done(kRelaySpi, EINVAL, d);
  std::erase_if(spi_, same);
  spi_.push_back({r});
  return Done(kRelaySpi, 0, d);
}

int SimRelayDriver::Request103(std::uint32_t value) {
  std::lock_guard lk(mu_);
  RELAY_REFUSE(kRelayReq103, "req103");
  // The value appears in the log and is not stored anywhere else.
  return Done(kRelayReq103, 0, "req103 value=" + std::to_string(value));
}

int SimRelayDriver::Srtp(const RelaySrtpReq& r) {
  std::lock_guard lk(mu_);
  const bool tx = (r.op & kRelaySrtpTx) != 0;
  const bool has = (r.op & kRelaySrtpHasSsrc) != 0;
  // There is no separate delete flag: a policy_a of 0 means delete.
  const bool add = r.policy_a != 0;
  const std::string d = std::string(add ? "srtp add " : "srtp del ") + (tx ? "tx " : "rx ") + Ip(r.ip) + ":" +
                        std::to_string(r.port) + " ssrc=" + (has ? Hex32(r.ssrc) : std::string("any"));
  RELAY_REFUSE(kRelaySrtp, d);
  // Matching for a delete. Without an SSRC in the request, each context of that direction and
  // address goes, whether it names an SSRC or not; with one, only the context naming that SSRC
  // goes.
  auto same = [&](const SrtpCtx& c) {
    const bool chas = (c.req.op & kRelaySrtpHasSsrc) != 0;
    return ((c.req.op & kRelaySrtpTx) != 0) == tx && c.req.ip == r.ip && c.req.port == r.port &&
           (!has || (chas && c.req.ssrc == r.ssrc));
  };
  if (!add) {
    const auto n = std::erase_if(srtp_, same);
    return Done(kRelaySrtp, n ? 0 : ENOENT, d);
  }
  // The one profile this driver knows: AES-CM-128, HMAC-SHA1-80, 16-byte
  // key, 14-byte salt.
  if (r.policy_a != kRelaySrtpPolicyA || r.policy_b != kRelaySrtpPolicyB) return Done(kRelaySrtp, EINVAL, d);
  // Matching for an add is stricter: a context for any SSRC replaces only another such context,
  // and one with an SSRC only its equal. Both kinds can thus exist for one address, and FindSrtp
  // chooses between them.
  std::erase_if(srtp_, [&](const SrtpCtx& c) {
    return ((c.req.op & kRelaySrtpTx) != 0) == tx && c.req.ip == r.ip && c.req.port == r.port &&
           ((c.req.op & kRelaySrtpHasSsrc) != 0) == has && (!has || c.req.ssrc == r.ssrc);
  });
  // Starts with no streams, so a context that is added again loses its per-SSRC state and derives
  // it anew from the new key.
  srtp_.push_back(SrtpCtx{r, {}});
  return Done(kRelaySrtp, 0, d);
}

int SimRelayDriver::SrtpRelease(std::uint32_t dir_word) {
  std::lock_guard lk(mu_);
  const std::string d = "srtp release " + std::string(dir_word & kRelaySrtpTx ? "tx" : "rx");
  RELAY_REFUSE(kRelaySrtpRelease, d);
  // Drops the contexts of one direction whatever their address or SSRC. Having none to drop still
  // counts as success.
  std::erase_if(srtp_, [&](const SrtpCtx& c) { return (c.req.op & kRelaySrtpTx) == (dir_word & kRelaySrtpTx); });
  return Done(kRelaySrtpRelease, 0, d);
}

// ---- forwarding

void SimRelayDriver::StartLocked() {
  // One thread serves the driver until its destructor. Callers hold mu_, which keeps two requests
  // from both starting it; the new thread waits for that mutex before it reads the tables.
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { Run(); });
}

void SimRelayDriver::Run() {
  while (!stop_) {
    // Built anew each round, so sockets added or removed by requests are picked up in the next
    // one.
    std::vector<pollfd> fds;
    {
      std::lock_guard lk(mu_);
      for (const auto& [fd, b] : binds_)
        if (b.bound) fds.push_back({fd, POLLIN, 0});
      for (const auto& [fd, ps] : port_socks_) fds.push_back({fd, POLLIN, 0});
    }
    // mu_ is not held while waiting, or requests would stall behind idle sockets. The 20 ms
    // timeout lets the loop notice stop_ and new sockets without traffic.
    const int n = poll(fds.data(), fds.size(), 20);
    if (n > 0) {
      for (const auto& p : fds)
        if (p.revents & POLLIN) Receive(p.fd);
    }
    // Counted after the round's packets are handled, which is what Drain relies on.
    polls_.fetch_add(1);
  }
}

int SimRelayDriver::DspOf(int fd, int* port, int* stream, bool* rtcp) const {
  const auto it = binds_.find(fd);
  if (it == binds_.end() || !it->second.dsp || !init_) return -1;
  const int off = it->second.req.addr.port - init_->dsp_first;
  if (off < 0) return -1;
  *port = off / 4;
  *stream = off % 4 / 2;
  *rtcp = off % 2 != 0;
  return 0;
}

// A context that names the SSRC wins over one for any SSRC, wherever they stand in the list. The
// pointer is good only while mu_ is held and srtp_ is unchanged.
SimRelayDriver::SrtpCtx* SimRelayDriver::FindSrtp(bool tx, std::uint32_t ip, std::uint16_t port, std::uint32_t ssrc) {
  SrtpCtx* any = nullptr;
  for (auto& c : srtp_) {
    if (((c.req.op & kRelaySrtpTx) != 0) != tx || c.req.ip != ip || c.req.port != port) continue;
    if (c.req.op & kRelaySrtpHasSsrc) {
      if (c.req.ssrc == ssrc) return &c;
    } else {
      any = &c;
    }
  }
  return any;
}

int SimRelayDriver::HostSocketFor(const RelayAddr& a) const {
  // Only sockets really bound in the kernel count, so a DSP-side entry with the same address is
  // passed over.
  for (const auto& [fd, b] : binds_)
    if (b.bound && b.req.addr.ip == a.ip && b.req.addr.port == a.port) return fd;
  return -1;
}

void SimRelayDriver::Receive(int fd) {
  std::lock_guard lk(mu_);
  // A socket no longer registered may be closed and its number taken again.
  if (!port_socks_.count(fd) && !(binds_.count(fd) && binds_[fd].bound)) return;
  std::vector<std::uint8_t> buf(2048);
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  // MSG_DONTWAIT matters because mu_ is held: if the datagram is gone by now, the call returns at
  // once instead of blocking the driver.
  const ssize_t n = recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
  if (n <= 0) return;
  buf.resize(static_cast<std::size_t>(n));
  bool any = false;
  // One datagram is handled once for each net leg of the socket, so the counters can rise by more
  // than one per datagram. A continue gives up on that leg alone.
  for (const auto& l : legs_) {
    if (l.req.sock != fd || l.req.kind != kRelayLegNet) continue;
    any = true;
    const bool rtcp = l.req.rtcp != 0;
    // The SSRC begins at byte 8 of an RTP header and at byte 4 of an RTCP packet, so RTP needs at
    // least 12 bytes and RTCP at least 8.
    const std::size_t at = rtcp ? 4 : 8;
    if (buf.size() < at + 4) {
      ++stats_.drop;
      continue;
    }
    const std::uint32_t ssrc = Be32(&buf[at]);
    const auto m = mode_.find(fd);
    if (m != mode_.end() && (m->second & kRelayModeSsrcCheck)) {
      const auto f = ssrc_.find(fd);
      // With the check on but no SSRC set, the leg drops its packets; they count in drop_ssrc, not
      // in drop.
      if (f == ssrc_.end() || f->second != ssrc) {
        ++stats_.drop_ssrc;
        continue;
      }
    }
    // Each leg works on its own copy because Unprotect changes the packet in place, and the next
    // leg needs it as it arrived.
    std::vector<std::uint8_t> pkt = buf;
    if (!rtcp) {
      // The receive context names the own address and host port.
      if (SrtpCtx* c = FindSrtp(false, l.req.second.ip, l.req.second.port, ssrc)) {
        // State is kept per SSRC and derived from the context's 16-byte key and 14-byte salt at
        // the first packet. It must persist between packets, so it lives in the context.
        auto& s = c->streams[ssrc];
        if (!s) s = std::make_unique<SrtpStream>(SrtpDerive(std::span<const std::uint8_t, 16>(c->req.key.data(), 16),
                                                            std::span<const std::uint8_t, 14>(c->req.salt.data(), 14)));
        if (!s->Unprotect(pkt)) {
          ++stats_.drop;
          continue;
        }
      }
    }
    ++stats_.rx;
    // The packet counts as received even if the leg leads to no known DSP port; only the media
    // record is skipped.
    if (!init_ || l.req.first.port < init_->dsp_first) continue;
    // A net leg's first address carries the DSP port. Ports come in fours, two per stream with RTP
    // on the even one: with dsp_first 5000, port 5006 has offset 6, which is port 1, stream index
    // 1.
    const int off = l.req.first.port - init_->dsp_first;
    if (rtcp || off % 2) continue;
    Media& md = media_[{off / 4, off % 4 / 2}];
    const std::size_t h = RtpHeaderLength(pkt);
    ++md.count;
    md.ssrc = ssrc;
    md.seq = static_cast<std::uint16_t>(pkt[2] << 8 | pkt[3]);
    // A header length of 0 leaves the payload empty. The record holds the last packet's payload,
    // while count keeps adding up.
    md.payload.assign(pkt.begin() + static_cast<long>(h ? h : pkt.size()), pkt.end());
  }
  // Counts a datagram that no net leg of this socket wanted.
  if (!any) ++stats_.drop;
}

// Returns 0 or a positive errno value and does not set errno itself, unlike the requests. stream
// counts from 0 here.
int SimRelayDriver::Play(int port, int stream, std::uint32_t ssrc, std::uint16_t seq, std::uint8_t pt,
                         std::span<const std::uint8_t> payload) {
  std::lock_guard lk(mu_);
  if (!init_) return ENODEV;
  // The reverse of the mapping in Receive: with dsp_first 5000, port 1 and stream 1 give 5000 + 4
  // + 2 = 5006.
  const std::uint16_t dsp_port = static_cast<std::uint16_t>(init_->dsp_first + 4 * port + 2 * stream);
  int sent = 0;
  for (const auto& l : legs_) {
    if (l.req.kind != kRelayLegDsp || l.req.rtcp) continue;
    const auto b = binds_.find(l.req.sock);
    if (b == binds_.end() || !b->second.dsp || b->second.req.addr.port != dsp_port) continue;
    // 0x80 is RTP version 2 without padding, extension or CSRC entries, which makes the header 12
    // bytes. Masking pt to 7 bits keeps the marker bit clear.
    std::vector<std::uint8_t> pkt = {0x80, static_cast<std::uint8_t>(pt & 0x7F), static_cast<std::uint8_t>(seq >> 8),
                                     static_cast<std::uint8_t>(seq)};
    // The timestamp follows from the sequence number, 480 for seq 3, so it starts over when seq
    // wraps.
    const std::uint32_t ts = std::uint32_t{seq} * 160u;
    for (int i = 0; i < 4; ++i) pkt.push_back(static_cast<std::uint8_t>(ts >> (24 - 8 * i)));
    for (int i = 0; i < 4; ++i) pkt.push_back(static_cast<std::uint8_t>(ssrc >> (24 - 8 * i)));
    pkt.insert(pkt.end(), payload.begin(), payload.end());
    // A transmit context is looked up by the remote address, whereas Receive looks up its contexts
    // by the own address.
    if (SrtpCtx* c = FindSrtp(true, l.req.second.ip, l.req.second.port, ssrc)) {
      auto& s = c->streams[ssrc];
      if (!s) s = std::make_unique<SrtpStream>(SrtpDerive(std::span<const std::uint8_t, 16>(c->req.key.data(), 16),
                                                          std::span<const std::uint8_t, 14>(c->req.salt.data(), 14)));
      s->Protect(pkt);
    }
    // A dsp leg's first address is the host side. Sending from the socket bound there gives the
    // packet the source address and port the peer expects.
    const int hs = HostSocketFor(l.req.first);
    if (hs < 0) {
      ++stats_.drop;
      continue;
    }
    const int tos = l.req.tos;
    // Set before each send, since legs that share a host socket can have different tos values.
    setsockopt(hs, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    const sockaddr_in to = Sin(l.req.second.ip, l.req.second.port);
    if (sendto(hs, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
      ++stats_.drop;
      continue;
    }
    ++stats_.tx;
    if (Multicast(l.req.second.ip)) ++stats_.mc_gen;
    ++sent;
  }
  // One leg reached is enough for success; ENOENT also covers the case where legs matched but no
  // send worked.
  return sent ? 0 : ENOENT;
}

void SimRelayDriver::Drain(int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const std::uint64_t start = polls_.load();
  // Waits for two more finished rounds because the one under way may have polled before the
  // caller's packet arrived; the second one began after the call. If no thread runs, the count
  // stands still and the full timeout passes.
  while (polls_.load() < start + 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// ---- views

std::vector<RelayLegReq> SimRelayDriver::Legs() const {
  std::lock_guard lk(mu_);
  std::vector<RelayLegReq> v;
  for (const auto& l : legs_) v.push_back(l.req);
  return v;
}
std::vector<RelaySpiReq> SimRelayDriver::SpiContexts() const {
  std::lock_guard lk(mu_);
  std::vector<RelaySpiReq> v;
  for (const auto& c : spi_) v.push_back(c.req);
  return v;
}
std::vector<RelaySrtpReq> SimRelayDriver::SrtpContexts() const {
  std::lock_guard lk(mu_);
  std::vector<RelaySrtpReq> v;
  for (const auto& c : srtp_) v.push_back(c.req);
  return v;
}
std::vector<SimRelayDriver::LogEntry> SimRelayDriver::Log() const {
  std::lock_guard lk(mu_);
  return {log_.begin(), log_.end()};
}
void SimRelayDriver::ClearLog() {
  std::lock_guard lk(mu_);
  log_.clear();
}
SimRelayDriver::Stats SimRelayDriver::stats() const {
  std::lock_guard lk(mu_);
  return stats_;
}
SimRelayDriver::Media SimRelayDriver::MediaOf(int port, int stream) const {
  std::lock_guard lk(mu_);
  const auto it = media_.find({port, stream});
  // A stream that has received nothing gives an empty record, not an error. Streams count from 0,
  // as in Play.
  return it == media_.end() ? Media{} : it->second;
}

namespace {

// The count comes first so that a reader knows how many lines follow; an empty list gives just "ok
// count=0".
std::string Listing(const std::vector<std::string>& lines) {
  std::string t = "ok count=" + std::to_string(lines.size()) + "\n";
  for (const auto& l : lines) t += l + "\n";
  return t;
}

bool ParseHexBytes(std::string_view s, std::vector<std::uint8_t>* out) {
  // Digits are taken in pairs, so "0aff" gives 0x0A and 0xFF and an odd number of digits is
  // refused. The bytes are appended to out, which callers pass in empty.
  if (s.size() % 2) return false;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    unsigned v = 0;
    if (std::sscanf(std::string(s.substr(i, 2)).c_str(), "%2x", &v) != 1) return false;
    out->push_back(static_cast<std::uint8_t>(v));
  }
  return true;
}

}  // namespace

// The commands text, capture, dumps and fail come before the lock below, because the methods the
// first three call take mu_ themselves and the mutex is not recursive.
std::string SimRelayDriver::Control(std::string_view args) {
  const auto w = SplitWords(args);
  const std::string_view c = w.empty() ? std::string_view{} : std::string_view(w[0]);
  if (c == "text") {
    if (w.size() == 1) {
      const auto f = forced_text_length();
      return "ok length=" + (f ? std::to_string(*f) : std::string("own")) + "\n";
    }
    std::uint32_t v = 0;
    if (w.size() == 2 && w[1] == "own") ForceTextLength(std::nullopt);
    else if (w.size() == 2 && ParseDecimal(w[1], 0, 0x7FFFFFFF, &v)) ForceTextLength(v);
    else return "error usage: relay text [LENGTH|own]\n";
    return "ok\n";
  }
  if (c == "capture") {
    std::vector<std::uint8_t> frame;
    // Used when the command gives no IPOFFSET.
    std::uint32_t off = 14;
    if ((w.size() != 2 && w.size() != 3) || !ParseHexBytes(w[1], &frame) ||
        (w.size() == 3 && !ParseDecimal(w[2], 0, 65535, &off)))
      return "error usage: relay capture HEX [IPOFFSET]\n";
    SetCapture(std::move(frame), static_cast<int>(off));
    return "ok\n";
  }
  if (c == "dumps" && w.size() == 1) return Listing(DumpCommands());
  if (c == "fail") {
    if (w.size() == 1) return Listing(faults_.Describe());
    // Results are written as negative errno values: "fail 5 -22" plans -22 for request 5, and
    // "fail 5 0" clears it. A positive number other than 0 is a usage error.
    const bool neg = w.size() == 3 && !w[2].empty() && w[2][0] == '-';
    std::uint32_t req = 0, v = 0;
    if (w.size() != 3 || !ParseDecimal(w[1], 0, 255, &req) ||
        !ParseDecimal(neg ? std::string_view(w[2]).substr(1) : std::string_view(w[2]), 0, 4095, &v) || (!neg && v != 0))
      return "error usage: relay fail REQUEST RESULT (negative: -errno; 0 clears)\n";
    faults_.FailRequest(req, neg ? -static_cast<int>(v) : 0);
    return "ok\n";
  }
  std::lock_guard lk(mu_);
  // Gives port and stream from a DSP port, with streams counted from 1 as users type them: with
  // dsp_first 5000, port 5006 is port 1, stream 2. If it returns false, the outputs keep the
  // caller's defaults.
  auto port_stream = [&](std::uint16_t dsp_port, int* p, int* s) {
    if (!init_ || dsp_port < init_->dsp_first) return false;
    *p = (dsp_port - init_->dsp_first) / 4;
    *s = (dsp_port - init_->dsp_first) % 4 / 2 + 1;
    return true;
  };
  if (c == "legs" && w.size() == 1) {
    std::vector<std::string> out;
    for (const auto& l : legs_) {
      const bool net = l.req.kind == kRelayLegNet;
      std::uint16_t dsp_port = net ? l.req.first.port : 0;
      // A dsp leg does not carry its DSP port; that stands in the bind of the leg's socket.
      if (!net) {
        const auto b = binds_.find(l.req.sock);
        if (b != binds_.end()) dsp_port = b->second.req.addr.port;
      }
      // Shown as port=-1 stream=0 when the DSP port cannot be placed.
      int p = -1, s = 0;
      port_stream(dsp_port, &p, &s);
      // The two kinds of leg hold their addresses in opposite order, so they are swapped here to
      // list the own side as local.
      const RelayAddr& local = net ? l.req.second : l.req.first;
      const RelayAddr& remote = net ? l.req.first : l.req.second;
      const auto m = mode_.find(l.req.sock);
      const auto f = ssrc_.find(l.req.sock);
      // Both the mode bit and a set SSRC are needed, so the listing says "none" for a socket that
      // has only one of them.
      const bool check = m != mode_.end() && (m->second & kRelayModeSsrcCheck) && f != ssrc_.end();
      out.push_back("port=" + std::to_string(p) + " stream=" + std::to_string(s) + " side=" + (net ? "net" : "dsp") +
                    " proto=" + (l.req.rtcp ? "rtcp" : "rtp") + " local=" + Ip(local.ip) + ":" +
                    std::to_string(local.port) + " remote=" + Ip(remote.ip) + ":" + std::to_string(remote.port) +
                    " maclen=" + std::to_string(remote.mac_len) + " tos=" + std::to_string(l.req.tos) +
                    " ssrc=" + (net && check ? Hex32(f->second) : std::string("none")) +
                    " group=" + (port_socks_.count(l.req.sock) ? "1" : "0"));
    }
    return Listing(out);
  }
  if (c == "spi" && w.size() == 1) {
    std::vector<std::string> out;
    for (const auto& x : spi_)
      out.push_back(std::string("dir=") + (x.req.op & 1 ? "tx" : "rx") + " addr=" + Ip(x.req.ip) + ":" +
                    std::to_string(x.req.port) + " spi=" + Hex32(x.req.spi) + " selector=" + Hex32(x.req.selector) +
                    " keylen=" + std::to_string(x.req.key_len) + " op=" + std::to_string(x.req.op));
    return Listing(out);
  }
  if (c == "srtp" && w.size() == 1) {
    std::vector<std::string> out;
    for (const auto& x : srtp_) {
      const bool tx = x.req.op & kRelaySrtpTx;
      int p = -1, s = 0;
      // A receive context names the own host port, so the numbers follow from host_first: with
      // 6000, port 6004 is port 1, stream 1.
      if (!tx && init_ && x.req.port >= init_->host_first) {
        p = (x.req.port - init_->host_first) / 4;
        s = (x.req.port - init_->host_first) % 4 / 2 + 1;
      }
      // A transmit context names the remote address, which says nothing about the DSP port. It is
      // found through the dsp legs to the same address; if several match, the last one is shown.
      for (const auto& l : legs_) {
        if (!tx || l.req.kind != kRelayLegDsp || l.req.second.ip != x.req.ip || l.req.second.port != x.req.port) continue;
        const auto b = binds_.find(l.req.sock);
        if (b != binds_.end()) port_stream(b->second.req.addr.port, &p, &s);
      }
      out.push_back("port=" + std::to_string(p) + " stream=" + std::to_string(s) + " dir=" + (tx ? "tx" : "rx") +
                    " addr=" + Ip(x.req.ip) + ":" + std::to_string(x.req.port) + " ssrc=" +
                    (x.req.op & kRelaySrtpHasSsrc ? Hex32(x.req.ssrc) : std::string("any")) +
                    " policy=" + Hex32(x.req.policy_a) + "," + Hex32(x.req.policy_b) +
                    " streams=" + std::to_string(x.streams.size()));
    }
    return Listing(out);
  }
  if (c == "stat" && w.size() == 1) {
    return Listing({"rx=" + std::to_string(stats_.rx) + " tx=" + std::to_string(stats_.tx) +
                    " drop=" + std::to_string(stats_.drop) + " drop_ssrc=" + std::to_string(stats_.drop_ssrc) +
                    " mc_gen=" + std::to_string(stats_.mc_gen)});
  }
  if (c == "log") {
    if (w.size() == 2 && w[1] == "clear") {
      log_.clear();
      return "ok\n";
    }
    std::vector<std::string> out;
    for (const auto& e : log_)
      out.push_back("us=" + std::to_string(e.us) + " req=" + std::to_string(e.request) +
                    " result=" + std::to_string(e.result) + " " + e.detail);
    return Listing(out);
  }
  std::uint32_t p = 0, s = 0;
  if (c == "media" && w.size() == 3 && ParseDecimal(w[1], 0, 7, &p) && ParseDecimal(w[2], 1, 2, &s)) {
    // The command counts streams from 1, the table from 0.
    const auto it = media_.find({static_cast<int>(p), static_cast<int>(s - 1)});
    const Media m = it == media_.end() ? Media{} : it->second;
    return Listing({"count=" + std::to_string(m.count) + " ssrc=" + Hex32(m.ssrc) + " seq=" + std::to_string(m.seq) +
                    " payload=" + HexBytes(m.payload)});
  }
  std::uint32_t seq = 0, pt = 0;
  std::vector<std::uint8_t> payload;
  // The SSRC word is held to 8 characters so that its hex value fits 32 bits. PT is optional and
  // stays 0 when left out.
  if (c == "play" && (w.size() == 6 || w.size() == 7) && ParseDecimal(w[1], 0, 7, &p) &&
      ParseDecimal(w[2], 1, 2, &s) && w[3].size() <= 8 && ParseDecimal(w[4], 0, 65535, &seq) &&
      ParseHexBytes(w[5], &payload) && (w.size() == 6 || ParseDecimal(w[6], 0, 127, &pt))) {
    unsigned long ssrc = 0;
    char* end = nullptr;
    ssrc = std::strtoul(w[3].c_str(), &end, 16);
    // Refuses a word without digits as well as one with something after them.
    if (end == w[3].c_str() || *end != '\0') return "error bad ssrc\n";
    // Play takes mu_ itself, so the lock must be let go around the call. It is taken back
    // afterwards because the guard unlocks it when the function returns. Only local values are
    // used in between, so changes made by others meanwhile do no harm.
    mu_.unlock();
    const int e = Play(static_cast<int>(p), static_cast<int>(s - 1), static_cast<std::uint32_t>(ssrc),
                       static_cast<std::uint16_t>(seq), static_cast<std::uint8_t>(pt), payload);
    mu_.lock();
    return e ? "error no leg\n" : "ok\n";
  }
  return "error usage: relay legs|spi|srtp|stat|log [clear]|media PORT STREAM|play PORT STREAM SSRC SEQ HEX [PT]|"
         "fail [REQUEST RESULT]|text [LENGTH|own]|capture HEX [IPOFFSET]|dumps\n";
}

void SimRelayDriver::SetCapture(std::vector<std::uint8_t> frame, int ip_offset) {
  std::lock_guard lk(mu_);
  capture_ = std::move(frame);
  capture_ipoff_ = ip_offset;
  // Setting a frame does not arm the dump; ReadProc shows it only once a dump command has been
  // written too. The two may come in either order.
  capture_set_ = true;
}

std::vector<std::string> SimRelayDriver::DumpCommands() const {
  std::lock_guard lk(mu_);
  return {dumps_.begin(), dumps_.end()};
}

// Answers as a proc write does: the number of bytes taken, or a negative errno value as the result
// with errno left alone.
int SimRelayDriver::WriteProc(std::string_view name, std::string_view text) {
  if (name != "relay_dump") return -ENOENT;
  const std::string t(text);
  unsigned ip = 0;
  int port = 0;
  // Each buffer is one byte larger than its width in the scan format, which leaves room for the
  // NUL.
  char match[8] = "", dir[4] = "", mode[8] = "";
  const bool stop = t == "stop";
  // The command is either "stop" or five fields such as "ip=HEX port=5004 src dir=rx crypto". It
  // is checked in full before the lock is taken, so a refused one is neither recorded nor changes
  // the dump state.
  if (!stop && (std::sscanf(t.c_str(), "ip=%x port=%d %7s dir=%3s %7s", &ip, &port, match, dir, mode) != 5 ||
                (std::strcmp(match, "src") != 0 && std::strcmp(match, "dest") != 0) ||
                (std::strcmp(dir, "rx") != 0 && std::strcmp(dir, "tx") != 0) ||
                (std::strcmp(mode, "crypto") != 0 && std::strcmp(mode, "no") != 0)))
    return -EINVAL;
  std::lock_guard lk(mu_);
  // A "stop" is recorded like the other commands, and the list keeps the last 64.
  dumps_.push_back(t);
  if (dumps_.size() > 64) dumps_.pop_front();
  armed_ = !stop;
  armed_cmd_ = stop ? std::string() : t;
  // The capture waits for the next command once it was shown and stopped.
  if (stop) capture_set_ = false;
  return static_cast<int>(text.size());
}

// Returns the text's length or -ENOENT. For an unknown name *text is left as it was.
int SimRelayDriver::ReadProc(std::string_view name, std::string* text) {
  std::lock_guard lk(mu_);
  std::string t;
  char b[160];
  if (name == "relay_ports") {
    // These tables end their lines with "\n\r", in that order; a reader that splits on newlines
    // finds the carriage return at the start of the next line.
    t = "  port: sock side proto local remote\n\r";
    for (const auto& l : legs_) {
      const bool net = l.req.kind == kRelayLegNet;
      const RelayAddr& local = net ? l.req.second : l.req.first;
      const RelayAddr& remote = net ? l.req.first : l.req.second;
      std::snprintf(b, sizeof b, "%5u: %d %s %s %s:%u %s:%u\n\r", static_cast<unsigned>(local.port), l.req.sock,
                    net ? "net" : "dsp", l.req.rtcp ? "rtcp" : "rtp", Ip(local.ip).c_str(), local.port,
                    Ip(remote.ip).c_str(), remote.port);
      t += b;
    }
  } else if (name == "relay_crypt") {
    t = " packet cipher contexts\n\r";
    for (const auto& x : spi_) {
      std::snprintf(b, sizeof b, "  dir=%s addr=%s:%u spi=%08x selector=%08x keylen=%u\n\r",
                    x.req.op & 1 ? "tx" : "rx", Ip(x.req.ip).c_str(), x.req.port, x.req.spi, x.req.selector,
                    x.req.key_len);
      t += b;
    }
  } else if (name == "relay_stat") {
    std::snprintf(b, sizeof b, " relay statistics\n\rTOTAL PACKETS: %llu %llu %llu %llu %llu\n\r",
                  static_cast<unsigned long long>(stats_.rx), static_cast<unsigned long long>(stats_.tx),
                  static_cast<unsigned long long>(stats_.drop), static_cast<unsigned long long>(stats_.drop_ssrc),
                  static_cast<unsigned long long>(stats_.mc_gen));
    t = b;
  } else if (name == "relay_srtp") {
    // Receive contexts come first, then transmit ones. The index restarts for each direction, and
    // the end line is written even when a direction has no contexts.
    for (const bool tx : {false, true}) {
      int i = 0;
      for (const auto& x : srtp_) {
        if (static_cast<bool>(x.req.op & kRelaySrtpTx) != tx) continue;
        std::snprintf(b, sizeof b, " [%s INFO(index=%d)]\n\r  addr=%s:%u ssrc=%s policy=%08x,%08x rtp streams=%zu\n\r",
                      tx ? "TX" : "RX", i++, Ip(x.req.ip).c_str(), x.req.port,
                      x.req.op & kRelaySrtpHasSsrc ? Hex32(x.req.ssrc).c_str() : "any", x.req.policy_a,
                      x.req.policy_b, x.streams.size());
        t += b;
      }
      t += tx ? " [TX INFO(end)]\n\r" : " [RX INFO(end)]\n\r";
    }
  } else if (name == "relay_dump") {
    // Three answers are possible: the frame when armed and set, "waiting" when armed without a
    // frame, and "off" when not armed. Reading does not use the frame up, so it is shown again
    // until a "stop".
    if (armed_ && capture_set_) {
      timespec now{};
      // Wall-clock time of the read, not of SetCapture, printed as seconds and microseconds.
      clock_gettime(CLOCK_REALTIME, &now);
      std::snprintf(b, sizeof b, "capture: %s %d time: %lld %ld\n", armed_cmd_.c_str(), capture_ipoff_,
                    static_cast<long long>(now.tv_sec), static_cast<long>(now.tv_nsec / 1000));
      t = b;
      t += "packet:" + HexBytes(capture_);
    } else {
      t = armed_ ? "capture: waiting\n" : "capture: off\n";
    }
  } else {
    return -ENOENT;
  }
  *text = std::move(t);
  return static_cast<int>(text->size());
}

}  // namespace board::sim
