/*
 * Sends and receives neighbour announcements on raw packet sockets, with up to four port records
 * in g_ports. LldpAgentInitPorts comes first: it opens the socket and publishes the record through
 * g_port_count. LldpAgentReceive then fills rx_frame, and the two state machines act on the
 * rcv_frame and tick flags set by their caller: a received frame updates the neighbour table, and
 * a built frame goes out when due or changed. LldpAgentShutdownPorts withdraws the announcement
 * and closes the sockets, after which LldpAgentInitPorts can reuse the record. g_mu covers the
 * identity and neighbour fields that other threads copy.
 */
#include "mgmt/lldp_agent.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <mutex>

#include "mgmt/lldp_service.h"
#include "platform/console_channels.h"
#include "platform/net_frames.h"

// Both start at zero, so turning the trace on prints nothing until the mask has a matching level
// bit too.
std::atomic<std::uint32_t> g_dwLldpDebugMask{0};
std::atomic<std::uint8_t> g_bLldpTrace{0};

namespace {

// Guards what other threads read: the ports' identity and neighbours.
std::mutex g_mu;
LldpPort g_ports[LLDP_MAX_PORTS];
// Raised only after a new record is filled, so a reader that sees the count finds a complete
// identity below it.
std::atomic<int> g_port_count{0};

// Ticks come about once a second; a deadline met within this much counts.
constexpr std::int64_t kTickSlackMs = 100;

std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// One TLV of a received frame; false when its header or value would reach
// past the end.
struct TlvReader {
  const std::uint8_t* p;
  std::size_t left;
  // A false return leaves the reader and the outputs unchanged. The value points into the frame
  // itself and lives only as long as that buffer.
  bool Next(std::uint8_t* type, std::size_t* len, const std::uint8_t** value) {
    if (left < 2) return false;
    // The header holds the type in its top seven bits and the length in the low nine: bytes 02 07
    // give type 1 and length 7.
    const std::uint16_t h = Be16(p);
    const std::size_t l = h & 0x1FF;
    if (l > left - 2) return false;
    *type = static_cast<std::uint8_t>(h >> 9);
    *len = l;
    *value = p + 2;
    p += 2 + l;
    left -= 2 + l;
    return true;
  }
};

// The frame must already carry its Ethernet header. A false return leaves frames_out alone, and
// the timers belong to the caller, who can simply try again.
bool SendFrame(LldpPort* port, const std::uint8_t* frame, std::size_t len) {
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(LLDP_ETHERTYPE);
  to.sll_ifindex = port->if_index;
  to.sll_halen = 6;
  std::memcpy(to.sll_addr, LLDP_MULTICAST_MAC, 6);
  const ssize_t n = sendto(port->sock, frame, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (n != static_cast<ssize_t>(len)) {
    LldpDebugPrint(LLDP_DBG_ERROR, "[ERROR] LLDP frame not sent on %s: %s\n", port->if_name, std::strerror(errno));
    return false;
  }
  ++port->frames_out;
  return true;
}

// Chassis ID, Port ID and a TTL of 0 from the frame last built, then End.
std::size_t BuildShutdown(const LldpPort* port, std::uint8_t* out) {
  // A result of 0 means no shutdown can be derived from the built frame, and the caller then sends
  // nothing.
  if (port->frame_len < 14) return 0;
  std::memcpy(out, port->frame, 14);
  TlvReader r{port->frame + 14, port->frame_len - 14};
  std::size_t off = 14;
  for (int i = 0; i < 3; ++i) {
    const std::uint8_t* start = r.p;
    std::uint8_t type;
    std::size_t len;
    const std::uint8_t* value;
    // The leading TLVs have types 1, 2 and 3, so i + 1 checks both their presence and their order.
    if (!r.Next(&type, &len, &value) || type != i + 1) return 0;
    std::memcpy(out + off, start, 2 + len);
    // Only the value is cleared, the header stays: 06 02 00 78 (120 s) becomes 06 02 00 00.
    if (type == LLDP_TLV_TTL) std::memset(out + off + 2, 0, len);
    off += 2 + len;
  }
  out[off++] = 0;
  out[off++] = 0;
  if (off < LLDP_FRAME_MIN) {
    std::memset(out + off, 0, LLDP_FRAME_MIN - off);
    off = LLDP_FRAME_MIN;
  }
  return off;
}

// The caller must hold g_mu for as long as it uses the returned record. Lengths are compared
// before bytes, so identifiers that merely share a prefix stay separate neighbours.
LldpNeighbour* FindNeighbour(LldpPort* port, const std::uint8_t* chassis, std::size_t clen, const std::uint8_t* pid,
                             std::size_t plen) {
  for (LldpNeighbour& n : port->neighbours) {
    if (n.used && n.chassis_len == clen && n.port_len == plen && std::memcmp(n.chassis, chassis, clen) == 0 &&
        std::memcmp(n.port, pid, plen) == 0)
      return &n;
  }
  return nullptr;
}

}  // namespace

// Comparing against the room left avoids an overflowing sum, provided size is at most 511. With
// size 510, two more bytes are refused and the value stays as it was.
bool LldpTlv::Put(const void* data, std::size_t n) {
  if (n > LLDP_TLV_VALUE_MAX - size) return false;
  std::memcpy(value + size, data, n);
  size = static_cast<std::uint16_t>(size + n);
  return true;
}

bool LldpTlv::Put16(std::uint16_t v) {
  const std::uint8_t b[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  return Put(b, 2);
}

bool LldpTlv::Put32(std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  return Put(b, 4);
}

// The monotonic clock does not jump when the wall clock is set, so TTL and transmit deadlines
// survive a time change. 12 s and 345678901 ns give 12345.
std::int64_t LldpNowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void LldpDebugPrint(std::uint32_t level, const char* format, ...) {
  if (!g_bLldpTrace.load(std::memory_order_relaxed) || !(g_dwLldpDebugMask.load(std::memory_order_relaxed) & level))
    return;
  va_list ap;
  va_start(ap, format);
  con_vprintf(format, ap);
  va_end(ap);
}

void LldpSetTrace(bool on) { g_bLldpTrace.store(on ? 1 : 0); }

// The lookup runs before the lock is taken, so status readers do not wait for it. When it fails,
// the port keeps its previous identity.
void LldpAgentRefreshPort(LldpPort* port) {
  int index = 0;
  std::uint32_t ip = 0;
  std::uint8_t mac[6] = {};
  if (net_if_lookup(port->if_name, &index, &ip, nullptr, mac) != 0) return;
  std::lock_guard lk(g_mu);
  port->if_index = index;
  std::memcpy(port->ip, &ip, 4);  // network byte order: a.b.c.d in order
  std::memcpy(port->mac, mac, 6);
}

int LldpAgentInitPorts(const char* ifname) {
  int n = g_port_count.load();
  LldpPort* port = nullptr;
  for (int i = 0; i < n && !port; ++i)
    if (std::strncmp(g_ports[i].if_name, ifname, IFNAMSIZ) == 0) port = &g_ports[i];
  // A known interface reuses its record, so the limit applies only to new names.
  if (!port && n == LLDP_MAX_PORTS) return 0;
  int index = 0;
  if (net_if_lookup(ifname, &index, nullptr, nullptr, nullptr) != 0) return 0;
  const int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(LLDP_ETHERTYPE));
  if (s < 0) {
    // The debug print may change errno, which the caller needs together with the -1 result, so it
    // is saved and restored.
    const int e = errno;
    LldpDebugPrint(LLDP_DBG_ERROR, "[ERROR] LLDP socket on %s: %s\n", ifname, std::strerror(e));
    errno = e;
    return e == EPERM || e == EACCES ? -1 : 0;
  }
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(LLDP_ETHERTYPE);
  ll.sll_ifindex = index;
  packet_mreq mr{};
  mr.mr_ifindex = index;
  mr.mr_type = PACKET_MR_MULTICAST;
  mr.mr_alen = 6;
  std::memcpy(mr.mr_address, LLDP_MULTICAST_MAC, 6);
  if (bind(s, reinterpret_cast<sockaddr*>(&ll), sizeof ll) != 0) {
    LldpDebugPrint(LLDP_DBG_ERROR, "[ERROR] LLDP socket on %s: %s\n", ifname, std::strerror(errno));
    close(s);
    return 0;
  }
  // Without the membership the port still sends, and receives what the
  // interface passes on (an emulator may lack the option).
  if (setsockopt(s, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr) != 0)
    LldpDebugPrint(LLDP_DBG_ERROR, "[ERROR] LLDP group membership on %s: %s\n", ifname, std::strerror(errno));
  // A record is claimed or changed only from here on, so a failed lookup, socket or bind leaves an
  // earlier setup intact.
  if (!port) port = &g_ports[n++];
  {
    std::lock_guard lk(g_mu);
    if (port->sock >= 0) close(port->sock);
    std::snprintf(port->if_name, sizeof port->if_name, "%s", ifname);
    port->if_index = index;
    port->tx_ttl = LLDP_TX_TTL;
    port->sock = s;
    for (LldpNeighbour& nb : port->neighbours) nb.used = false;
  }
  port->rx_len = 0;
  port->rcv_frame = port->tick = false;
  // Makes the first permitted tick send, whatever tx_next_ms still holds from an earlier run. A
  // shutdown frame sent at 5000 ms permits it from 7000 ms.
  port->tx_first_due = true;
  // After a shutdown frame the port waits the reinit delay.
  port->tx_allowed_ms = port->shutdown_ms >= 0 ? port->shutdown_ms + LLDP_REINIT_DELAY_S * 1000 : 0;
  port->sent_len = 0;
  g_port_count.store(n);
  LldpBuildInfoFrame(port);
  return 1;
}

int LldpAgentPortCount() { return g_port_count.load(); }

LldpPort* LldpAgentPort(int i) { return i >= 0 && i < g_port_count.load() ? &g_ports[i] : nullptr; }

void LldpAgentShutdownPorts() {
  const int n = g_port_count.load();
  for (int i = 0; i < n; ++i) {
    LldpPort* port = &g_ports[i];
    if (port->sock < 0) continue;
    // Only a port that announced itself takes its information back.
    if (!port->tx_first_due) {
      std::uint8_t f[LLDP_FRAME_MAX];
      const std::size_t len = BuildShutdown(port, f);
      // The time is recorded only for a frame that went out, because the next LldpAgentInitPorts
      // derives its reinit delay from it.
      if (len && SendFrame(port, f, len)) port->shutdown_ms = LldpNowMs();
    }
    std::lock_guard lk(g_mu);
    close(port->sock);
    port->sock = -1;
    for (LldpNeighbour& nb : port->neighbours) nb.used = false;
  }
}

bool LldpAgentFirstPort(LldpPortView* out) {
  if (g_port_count.load() == 0) return false;
  std::lock_guard lk(g_mu);
  const LldpPort& p = g_ports[0];
  std::memcpy(out->if_name, p.if_name, sizeof out->if_name);
  out->if_index = p.if_index;
  std::memcpy(out->mac, p.mac, 6);
  std::memcpy(out->ip, p.ip, 4);
  out->tx_ttl = p.tx_ttl;
  return true;
}

long LldpAgentReceive(LldpPort* port) {
  sockaddr_ll from{};
  socklen_t fl = sizeof from;
  // MSG_TRUNC reports the real length even when the frame exceeds the buffer, which is why the
  // length is limited below. The socket is non-blocking, so with nothing waiting the result is
  // -EAGAIN.
  const ssize_t n = recvfrom(port->sock, port->rx_frame, sizeof port->rx_frame, MSG_TRUNC,
                             reinterpret_cast<sockaddr*>(&from), &fl);
  if (n < 0) return -errno;
  // What this host sent itself is never a neighbour's.
  if (from.sll_pkttype == PACKET_OUTGOING) return 0;
  if (n >= 12 && std::memcmp(port->rx_frame + 6, port->mac, 6) == 0) return 0;
  // A frame longer than the buffer is kept cut, and fails validation.
  port->rx_len = static_cast<std::size_t>(n) > sizeof port->rx_frame ? sizeof port->rx_frame
                                                                      : static_cast<std::size_t>(n);
  return static_cast<long>(port->rx_len);
}

int rxProcessFrame(LldpPort* port, const std::uint8_t* frame, std::size_t len) {
  // Each reason has its own negative code, which the trace prints; both error counters rise
  // together.
  auto discard = [port](int why) {
    ++port->frames_discarded;
    ++port->frames_in_errors;
    LldpDebugPrint(LLDP_DBG_RX, "[RX] LLDP frame discarded (%d) on %s\n", why, port->if_name);
    return why;
  };
  if (len < 14) return discard(-1);
  if (std::memcmp(frame, LLDP_MULTICAST_MAC, 6) != 0) return discard(-2);
  if (Be16(frame + 12) != LLDP_ETHERTYPE) return discard(-3);
  TlvReader r{frame + 14, len - 14};
  std::uint8_t type;
  std::size_t tlen;
  const std::uint8_t* value;
  // Chassis ID, Port ID and TTL first, in that order.
  const std::uint8_t *chassis, *pid, *ttlv;
  std::size_t clen, plen;
  // The upper limit of 256 is the size of the neighbour record's arrays, so the copies further
  // down rely on this check.
  if (!r.Next(&type, &clen, &chassis) || type != LLDP_TLV_CHASSIS_ID || clen < 2 || clen > 256) return discard(-4);
  if (!r.Next(&type, &plen, &pid) || type != LLDP_TLV_PORT_ID || plen < 2 || plen > 256) return discard(-5);
  if (!r.Next(&type, &tlen, &ttlv) || type != LLDP_TLV_TTL || tlen < 2) return discard(-6);
  // Remembers the position after the TTL, so that the optional TLVs are handed out only once the
  // whole frame has proved well formed.
  const TlvReader rest = r;
  // Every TLV inside the frame, none of the first three again, then End.
  for (;;) {
    if (!r.Next(&type, &tlen, &value)) return discard(-7);
    if (type == LLDP_TLV_END) {
      if (tlen != 0) return discard(-8);
      break;
    }
    if (type == LLDP_TLV_CHASSIS_ID || type == LLDP_TLV_PORT_ID || type == LLDP_TLV_TTL) return discard(-9);
    if (type == LLDP_TLV_ORG && tlen < 4) ++port->tlvs_discarded;
  }
  ++port->frames_in;
  const std::uint16_t ttl = Be16(ttlv);
  {
    std::lock_guard lk(g_mu);
    LldpNeighbour* nb = FindNeighbour(port, chassis, clen, pid, plen);
    if (ttl == 0) {
      // The neighbour takes its information back.
      if (nb) nb->used = false;
      return 1;
    }
    if (!nb) {
      for (LldpNeighbour& n : port->neighbours) {
        if (!n.used) {
          nb = &n;
          nb->frames = 0;
          break;
        }
      }
    }
    // With all eight records in use the frame still counts in frames_in, but 2 is returned and its
    // organizational TLVs do not reach the hook.
    if (!nb) {
      ++port->too_many_neighbours;
      return 2;
    }
    nb->used = true;
    std::memcpy(nb->chassis, chassis, clen);
    nb->chassis_len = clen;
    std::memcpy(nb->port, pid, plen);
    nb->port_len = plen;
    nb->ttl = ttl;
    nb->expires_ms = LldpNowMs() + std::int64_t{ttl} * 1000;
    ++nb->frames;
  }
  // The second pass runs after g_mu is released, so the hook may call functions that take this
  // non-recursive lock.
  r = rest;
  while (r.Next(&type, &tlen, &value) && type != LLDP_TLV_END)
    if (type == LLDP_TLV_ORG && tlen >= 4) LldpRxOrgTlvHook(value, tlen);
  return 0;
}

void LldpRxStateMachine(LldpPort* port) {
  // The waiting frame is handled before ageing, so a neighbour refreshed by it is not dropped on
  // the same tick.
  if (port->rcv_frame) {
    port->rcv_frame = false;
    rxProcessFrame(port, port->rx_frame, port->rx_len);
  }
  if (!port->tick) return;
  const std::int64_t now = LldpNowMs();
  std::lock_guard lk(g_mu);
  for (LldpNeighbour& n : port->neighbours) {
    if (n.used && now >= n.expires_ms) {
      n.used = false;
      ++port->ageouts;
      LldpDebugPrint(LLDP_DBG_RX, "[RX] LLDP neighbour aged out on %s\n", port->if_name);
    }
  }
}

void LldpTxStateMachine(LldpPort* port) {
  if (!port->tick || port->sock < 0) return;
  // Rebuilt on each tick, even when nothing is due, because comparing it with the last frame sent
  // is what reveals a change.
  LldpBuildInfoFrame(port);
  const std::int64_t now = LldpNowMs();
  if (now < port->tx_allowed_ms) return;
  // After a frame at 10000 ms the next is due at 40000, and a tick at 39950 already counts.
  // Without the slack it would wait for the following tick, about a second later.
  bool due = port->tx_first_due || now >= port->tx_next_ms - kTickSlackMs;
  // A change of what the port advertises goes out early, but never sooner
  // than the tx delay after the previous frame.
  if (!due && (port->frame_len != port->sent_len || std::memcmp(port->frame, port->sent, port->frame_len) != 0))
    due = now >= port->tx_last_ms + LLDP_TX_DELAY_S * 1000 - kTickSlackMs;
  if (!due) return;
  // A failed send leaves the deadlines and the sent copy untouched, so the next tick tries again.
  if (!SendFrame(port, port->frame, port->frame_len)) return;
  LldpDebugPrint(LLDP_DBG_TX, "[TX] LLDP frame of %d bytes sent on %s\n", static_cast<int>(port->frame_len),
                 port->if_name);
  std::memcpy(port->sent, port->frame, port->frame_len);
  port->sent_len = port->frame_len;
  port->tx_first_due = false;
  port->tx_last_ms = now;
  port->tx_next_ms = now + LLDP_MSG_TX_INTERVAL_S * 1000;
}

// Returns copies, so the caller can use them without the lock while the agent changes the table. A
// bad index gives an empty list.
std::vector<LldpNeighbour> LldpAgentNeighbours(int i) {
  std::vector<LldpNeighbour> out;
  if (i < 0 || i >= g_port_count.load()) return out;
  std::lock_guard lk(g_mu);
  for (const LldpNeighbour& n : g_ports[i].neighbours)
    if (n.used) out.push_back(n);
  return out;
}
