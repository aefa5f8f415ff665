/*
 * Turns queued send requests into UDP datagrams and keeps the reliable ones alive until they are
 * acknowledged or given up. The transmit thread reads its queue, ptPktTxDispatch picks the flags,
 * and ptPktSend builds, seals and transmits the packet under the send lock. A reliable packet
 * stays in the store with a timer whose callback, ptPktRetransmit, takes the same lock; ptTimerAck
 * ends that cycle. ptPktTxStart must run first, as it creates the lock, the store and the thread,
 * and ptPktTxStop joins the thread before taking them down.
 */
#include "transport/pt_send.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>

#include "gateway/gw_services.h"
#include "platform/thread_registry.h"
#include "transport/pt_kts_prot.h"
#include "transport/pt_msg.h"
#include "transport/pt_msgq.h"
#include "transport/pt_packet.h"
#include "transport/pt_raw_link.h"
#include "transport/pt_store.h"
#include "transport/pt_stun.h"
#include "transport/pt_timer.h"

namespace {

using Byte = std::uint8_t;

std::atomic<PtXmitSeam> g_xmit_seam{nullptr};
std::atomic<int> g_tx_ucast{-1};
std::atomic<int> g_tx_mcast{-1};
PtMsgQHandle g_tx_handles[PT_MSGQ_OBJ_COUNT] = {-1, -1, -1, -1, -1, -1, -1};
std::atomic<std::uint8_t> g_tx_running{0};
pthread_t g_tx_thread{};
// pthread_t has no value for "none", so this flag tells ptPktTxStop whether there is a thread to
// join.
bool g_tx_thread_made = false;
std::atomic<std::int32_t> g_probe_timer{PT_TIMER_NONE};
std::atomic<std::uint64_t> g_given_up{0};
std::atomic<std::uint64_t> g_datagrams{0};
std::atomic<std::uint64_t> g_acked{0};

// The static node of unreliable packets up to 1023 payload bytes; the send
// lock makes it serve one packet at a time.
alignas(8) Byte g_static_node[PT_NODE_MAX_SIZE];
constexpr int kStaticMax = 1075;

bool IsStatic(const PtPktNode* n) { return reinterpret_cast<const Byte*>(n) == g_static_node; }

// Call with the send lock held, since the static node may be handed out. Reliable packets come
// from the store because they must outlive the call for retransmission. Returns null when the
// length is refused or memory runs out.
PtPktNode* ptPktNodeAlloc(bool reliable, int payload_len) {
  if (reliable) return ptPktStoreAlloc(payload_len);
  const int size = ptPktNodeSize(payload_len);
  if (size == 0) return nullptr;
  PtPktNode* n;
  if (PT_NODE_FIXED + payload_len <= kStaticMax) {
    n = reinterpret_cast<PtPktNode*>(g_static_node);
  } else {
    n = static_cast<PtPktNode*>(ptMemAlloc(static_cast<std::size_t>(size)));
    if (!n) return nullptr;
  }
  ptPktNodeInit(n, static_cast<std::uint16_t>(size));
  return n;
}

void ptPktNodeFreeUnsent(PtPktNode* n, bool reliable) {
  if (reliable)
    ptPktStoreDiscard(n);
  else if (!IsStatic(n))
    ptMemFree(n);
}

// Address elements are tag, length, value. Only the IPv4 one is required; a missing port falls
// back to the default for multicast or unicast. The values are copied as host order, which
// ptPktXmit converts. Send flags are only added, so the caller must clear them first.
int ptPktSetDest(PtPktNode* n, const Byte* addr, std::uint16_t addr_len, std::uint8_t flags) {
  const int ip_at = ptAddrTlvFind(addr, addr_len, PT_ADDR_TAG_IPV4);
  if (ip_at < 0 || addr[ip_at + 1] != 4) return -1;
  std::memcpy(&n->dwDestIp, addr + ip_at + 2, 4);
  const int port_at = ptAddrTlvFind(addr, addr_len, PT_ADDR_TAG_PORT);
  if (port_at >= 0 && addr[port_at + 1] == 2)
    std::memcpy(&n->wDestPort, addr + port_at + 2, 2);
  else
    n->wDestPort = (flags & PT_PKT_F_MCAST) ? PT_MCAST_PORT : PT_UNICAST_PORT;
  const int mac_at = ptAddrTlvFind(addr, addr_len, PT_ADDR_TAG_MAC);
  if (mac_at >= 0 && addr[mac_at + 1] == 6) {
    std::memcpy(n->aucDestMac, addr + mac_at + 2, 6);
    n->wSendFlags |= PT_NODE_SEND_MAC_KNOWN;
  } else {
    std::uint8_t mac[6] = {};
    const std::uint32_t dest = n->dwDestIp;
    // Without a MAC in the request the gateway is asked, and only a return of 1 counts as found.
    if (IPKTS_GetServerMac(&dest, mac) == 1) {
      std::memcpy(n->aucDestMac, mac, 6);
      n->wSendFlags |= PT_NODE_SEND_MAC_KNOWN;
    }
  }
  if (flags & PT_PKT_F_MCAST) n->wSendFlags |= PT_NODE_SEND_MCAST;
  return 0;
}

int ptPktXmit(const PtPktNode* n) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(n->wDestPort);
  to.sin_addr.s_addr = htonl(n->dwDestIp);
  g_datagrams.fetch_add(1, std::memory_order_relaxed);
  const Byte* pkt = ptPktNodePacket(n);
  // An installed seam replaces the network completely, and the packet is reported as sent in full.
  if (PtXmitSeam seam = g_xmit_seam.load(); seam != nullptr) {
    seam(pkt, n->wPktLen, n->dwDestIp, n->wDestPort, n->wSendFlags);
    return n->wPktLen;
  }
  // The raw path needs a known unicast MAC; multicast goes through the socket even if a MAC was
  // found.
  if ((n->wSendFlags & PT_NODE_SEND_MAC_KNOWN) && !(n->wSendFlags & PT_NODE_SEND_MCAST))
    return ptRawUdpSendto(n->iSocket, 0, pkt, n->wPktLen, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to,
                          n->aucDestMac);
  return static_cast<int>(
      ::sendto(n->iSocket, pkt, n->wPktLen, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to));
}

// With the send lock held. False when the reliable packet's timer could not
// start: it went out once and must be released.
bool ptPktSendReliable(PtPktNode* n, bool reliable) {
  if (!reliable) {
    ptPktXmit(n);
    return true;
  }
  // Set before the timer starts, because ptPktRetransmit works from these two fields.
  n->wRetries = PT_RETX_RETRIES;
  n->wInterval = PT_RETX_BASE_INTERVAL;
  int result = 0;
  const std::int32_t id = ptTimerStart(PT_RETX_FIRST_MS, PT_TIMER_RETX | ptPktNodeSeqKey(n), n, -1,
                                       ptPktRetransmit, PT_TIMER_KIND_CHAIN, &result);
  if (id == PT_TIMER_NONE) {
    ptPktXmit(n);
    return false;
  }
  // A chained packet is not sent here. Its transmission is left to the timer callback, the only
  // other place that calls ptPktXmit for it.
  if (result != PT_TIMER_CHAINED) ptPktXmit(n);
  return true;
}

bool IsProbeRequest(const PtPktNode* n) {
  const Byte* p = ptPktNodePacket(n);
  // The length is tested before the two payload bytes are read, so a bare header does not match.
  return (p[3] & PT_PKT_F_OPTION) && n->wPktLen >= PT_PKT_HDR_SIZE + 2 && p[PT_PKT_HDR_SIZE] == 1 &&
         p[PT_PKT_HDR_SIZE + 1] == 1;
}

bool ValidSrc(std::uint8_t src, std::uint8_t lo, std::uint8_t hi) { return src >= lo && src <= hi; }

void* PtTxThread(void*) {
  // Registered before the flag rises, so that a finished start has it listed.
  thread_registry_add("ptPktTxThread");
  g_tx_running.store(1);
  alignas(4) Byte buf[PT_MSGQ_MAX_MSG];
  for (;;) {
    const int n = ptMsgQReceive(g_tx_handles[PT_MSGQ_OBJ_PROT_TX], buf, sizeof buf);
    if (n <= 0) {
      // Keeps an empty or failing queue from turning the loop into a busy wait.
      ptSleepMs(2);
      continue;
    }
    if (ptPktTxDispatch(buf) == 1) break;
  }
  g_tx_running.store(0);
  return nullptr;
}

}  // namespace

// Returns 1 only for the stop message. Everything else gives 0, including unreadable messages and
// failed sends, so the thread carries on.
int ptPktTxDispatch(const void* msg) {
  std::uint8_t kind = 0, src = 0;
  std::uint32_t code = 0;
  if (ptMsgGetKind(msg, &kind) != 0 || ptMsgGetSrcObj(msg, &src) != 0) return 0;
  if (ptMsgGetCode(msg, &code) != 0) return 0;
  // 0 is a real choice, a packet without flags, so "no row matched" needs another value.
  std::uint8_t flags = 0xFF;  // none: ignored
  const bool any = ValidSrc(src, 0, 3);
  switch (kind) {
    case 0:
      if (src == 4) {
        std::uint32_t w0, w1, w2;
        // The counterpart of the post in ptPktTxStop: source 4, kind 0, a zero word and both
        // marks. Other messages from source 4 in this kind are dropped.
        if (ptMsgGetWords(msg, &w0, &w1, &w2) == 0 && w0 == 0 && w1 == PT_MSG_STOP_MARK1 &&
            w2 == PT_MSG_STOP_MARK2)
          return 1;
        return 0;
      }
      if (any && (code == 10 || code == 12 || code == 19 || code == 21)) flags = PT_PKT_F_REQ_ACK;
      break;
    case 1:
      if (any && (code == 10 || code == 12 || code == 19 || code == 21)) flags = PT_PKT_F_REQ_ACK;
      if (src == 5 && (code == 14 || code == 16)) flags = PT_PKT_F_ACK;
      if (src == 5 && (code == 15 || code == 17)) flags = PT_PKT_F_NAK;
      break;
    case 2:
      if (src == 0 && code == 23) flags = PT_PKT_F_ECHO_REQ;
      if (src == 0 && (code == 24 || code == 25 || code == 33)) flags = 0x44;
      if (src == 0 && (code == 26 || code == 34)) flags = 0x48;
      if (any && (code == 27 || code == 29 || code == 35 || code == 37)) flags = 0x00;
      break;
    case 3:
      if (src == 0 && code == 23) flags = PT_PKT_F_ECHO_REQ;
      if (src == 0 && (code == 24 || code == 25 || code == 33)) flags = 0x44;
      if (src == 0 && (code == 26 || code == 34)) flags = 0x48;
      if (any && (code == 35 || code == 37 || code == 27 || code == 29)) flags = 0x00;
      if (src == 5 && code == 31) flags = PT_PKT_F_ECHO_REP;
      if (src == 5 && code == 33) flags = 0x44;
      if (src == 5 && code == 34) flags = 0x48;
      break;
    // Code 1 asks for an ACK in this kind but goes out without flags in kinds 6 and 7; code 3 is
    // multicast in all three.
    case 5:
      if (any && code == 1) flags = PT_PKT_F_REQ_ACK;
      if (any && code == 3) flags = PT_PKT_F_MCAST;
      break;
    case 6:
    case 7:
      if (any && code == 1) flags = 0x00;
      if (any && code == 3) flags = PT_PKT_F_MCAST;
      break;
    default:
      break;
  }
  // Rows whose class comes out 0 are refused by the header build.
  if (flags != 0xFF) ptPktSend(msg, flags, 0);
  return 0;
}

// Returns -1 if nothing was sent because the request, memory, address or header was refused. Once
// transmission is tried the result is 0, even if the timer could not start.
int ptPktSend(const void* request, std::uint8_t flags, std::uint32_t options) {
  if (!request) return -1;
  std::uint32_t code = 0;
  const Byte* addr = nullptr;
  const Byte* data = nullptr;
  std::uint16_t addr_len = 0, data_len = 0;
  if (ptMsgGetAddrData(request, &code, &addr, &addr_len, &data, &data_len) != 0) return -1;
  std::uint16_t reference = PT_PKT_NO_REF;
  std::uint16_t payload_len = data_len;
  if (ptPktIsAckNak(request, &payload_len) == 1) {
    if (!data || data_len < 2) return -1;
    // The reference occupies the first two data bytes and moves into the header, so no payload
    // remains. memcpy copes with any alignment.
    std::memcpy(&reference, data, 2);
    payload_len = 0;
  }
  const bool reliable = flags & PT_PKT_F_REQ_ACK;

  // Held to the end: it guards the static node and keeps ptPktRetransmit away from a packet whose
  // timer runs but which is not yet kept.
  ptPktSendLockTake();
  PtPktNode* n = ptPktNodeAlloc(reliable, payload_len);
  if (!n) {
    ptPktSendLockGive();
    return -1;
  }
  n->wPktLen = static_cast<std::uint16_t>(payload_len + PT_PKT_HDR_SIZE);
  // A reused node may carry flags from its last packet, and ptPktSetDest only adds to them.
  n->wSendFlags = 0;
  const std::uint8_t cs = ptPktClassSub(request);
  // Has to precede the header build, which writes the flags. Class 3 always qualifies; class 2
  // needs at least 6 payload bytes, a sixth byte of 2 and a peer version above 0x11.
  if ((cs >> 4) == 3 ||
      ((cs >> 4) == 2 && payload_len > 5 && data[5] == 2 && ptPktPeerVersion() > 0x11))
    flags |= PT_PKT_F_SHORT_AUTH;
  n->iSocket = (options & PT_SEND_OPT_MCAST_SOCK) ? g_tx_mcast.load() : g_tx_ucast.load();
  // The address is checked first, so a bad one uses up no sequence number. The header build also
  // refuses a payload too big for the node, which the copy below relies on.
  if (ptPktSetDest(n, addr, addr_len, flags) != 0 || ptPktBuildHeader(n, request, flags, reference) != 0) {
    ptPktNodeFreeUnsent(n, reliable);
    ptPktSendLockGive();
    return -1;
  }
  if (payload_len) std::memcpy(ptPktNodePacket(n) + PT_PKT_HDR_SIZE, data, payload_len);
  // The authentication code covers the checksum, so the checksum must be final first.
  ptPktSetChecksum(n);
  ptPktSetAuthCode(n, options);
  const bool timed = ptPktSendReliable(n, reliable);
  if (reliable) {
    // Kept even when the timer failed, so that the release below follows the same path as for
    // other kept packets.
    ptPktStoreKeep(n);
    if (!timed) {
      g_given_up.fetch_add(1, std::memory_order_relaxed);
      ptPktStoreRelease(n);
    }
  } else if (!IsStatic(n)) {
    ptMemFree(n);
  }
  ptPktSendLockGive();
  return 0;
}

// Timer callback; id may be a mark instead of a timer. Drop ends without sending, last-send sends
// and ends, no-retry sends and queues a copy with no retries left. Otherwise the copy has one
// fewer: from 2, two calls send and the third only gives up.
int ptPktRetransmit(std::int32_t id, std::uint32_t value, void* object) {
  ptPktSendLockTake();
  auto* n = static_cast<PtPktNode*>(object);
  if (!n) {
    ptPktSendLockGive();
    return -1;
  }
  bool goes_on = false;
  if (n->wRetries > 0) {
    if (id == PT_TIMER_MARK_DROP) {
      n->wRetries = 0;
    } else {
      ptPktXmit(n);
      if (id == PT_TIMER_MARK_LAST_SEND) {
        n->wRetries = 0;
      } else if (PtPktNode* c = ptPktStoreRequeue(n)) {
        // The node is still read after the requeue, so its release waits until the end. The copy
        // takes over with a longer interval.
        c->wRetries = id == PT_TIMER_MARK_NO_RETRY ? 0 : static_cast<std::uint16_t>(n->wRetries - 1);
        c->wInterval = static_cast<std::uint16_t>(n->wInterval + PT_RETX_STEP_MS);
        int result = 0;
        goes_on = ptTimerStart(c->wInterval, value, c, -1, ptPktRetransmit, PT_TIMER_KIND_RESTART, &result) !=
                  PT_TIMER_NONE;
        if (!goes_on) ptPktStoreRelease(c);
      }
    }
  } else if (IsProbeRequest(n) && ptStunIsEnabled()) {
    // Runs with the send lock held.
    ptStunOnGiveUp();
  }
  if (!goes_on) g_given_up.fetch_add(1, std::memory_order_relaxed);
  ptPktStoreRelease(n);
  ptPktSendLockGive();
  return 0;
}

// The node comes back only if a waiting packet matched; the timer's result is returned either way.
int ptTimerAck(std::uint16_t seq, std::uint32_t peer) {
  PtPktNode* n = nullptr;
  const int r = ptTimerAckSeq(seq, peer, 1, &n);
  if (n) {
    g_acked.fetch_add(1, std::memory_order_relaxed);
    ptPktStoreAck(n);
  }
  return r;
}

bool ptPktPendingFrom(std::uint16_t seq, std::uint32_t ip, std::uint16_t port) {
  PtTimerInfo list[PT_TIMER_POOL];
  int n = ptTimerSnapshot(list, PT_TIMER_POOL);
  // The loop must stay within the array even if the snapshot reports a larger count.
  if (n > PT_TIMER_POOL) n = PT_TIMER_POOL;
  for (int i = 0; i < n; ++i) {
    if (list[i].value != (PT_TIMER_RETX | seq) || !list[i].object) continue;
    // Timed packets are released only on this thread, so the node is live.
    const auto* node = static_cast<const PtPktNode*>(list[i].object);
    // The first packet with this number decides; address and port are compared in host order, as
    // the node stores them.
    return node->dwDestIp == ip && node->wDestPort == port;
  }
  return false;
}

int ptTimerNak(std::uint16_t seq, std::uint32_t peer) { return ptTimerNakSeq(seq, peer); }

int ptSockSetTos(std::uint8_t tos) {
  const int v = tos;
  const int u = ptPktUcastSocket(), m = ptPktMcastSocket();
  if (u >= 0) setsockopt(u, IPPROTO_IP, IP_TOS, &v, sizeof v);
  if (m >= 0) setsockopt(m, IPPROTO_IP, IP_TOS, &v, sizeof v);
  return 0;
}

int ptKTSProtSetTos(std::uint8_t tos) { return ptSockSetTos(tos); }

std::uint16_t ptSockGetLocalPort() {
  const int u = ptPktUcastSocket();
  if (u < 0) return 0xFFFF;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(u, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0xFFFF;
  // Returned in network order, unlike the host-order ports in the nodes. 0xFFFF means no port
  // could be read.
  return a.sin_port;
}

int ptPktTxStart(std::uint32_t flags) {
  g_tx_running.store(0);
  g_tx_ucast.store(ptPktUcastSocket());
  g_tx_mcast.store(ptPktMcastSocket());
  if (g_tx_ucast.load() < 0) return -1;
  for (auto& h : g_tx_handles) h = -1;
  g_tx_handles[PT_MSGQ_OBJ_PROT_TX] = ptMsgQOpen(PT_MSGQ_OBJ_PROT_TX, PT_MSGQ_MODE_READ, 1);
  g_tx_handles[PT_MSGQ_OBJ_PROT_RX] = ptMsgQOpen(PT_MSGQ_OBJ_PROT_RX, PT_MSGQ_MODE_WRITE, 0);
  g_tx_handles[PT_MSGQ_OBJ_APP_MAIN] = ptMsgQOpen(PT_MSGQ_OBJ_APP_MAIN, PT_MSGQ_MODE_WRITE, 0);
  g_tx_handles[PT_MSGQ_OBJ_APP_SUB1] = ptMsgQOpen(PT_MSGQ_OBJ_APP_SUB1, PT_MSGQ_MODE_WRITE, 0);
  // Lock and store must be ready before the thread exists, since it may send at once.
  ptPktSendLockInit();
  g_probe_timer.store(PT_TIMER_NONE);
  ptPktStoreInit();
  if (!ptPktStartThread(&g_tx_thread, PtTxThread, flags)) return -1;
  g_tx_thread_made = true;
  // Waits for the thread to report itself, for about 10 ms at most.
  for (int i = 0; i < 10 && !g_tx_running.load(); ++i) ptSleepMs(1);
  return 0;
}

int ptPktTxStop() {
  ptMsgPostWords(g_tx_handles[PT_MSGQ_OBJ_PROT_TX], 4, 0, 0, PT_MSG_STOP_MARK1, PT_MSG_STOP_MARK2);
  for (int i = 0; i < 10 && g_tx_running.load(); ++i) ptSleepMs(5);
  // Joined before its socket closes: it may be sending.
  if (g_tx_thread_made) pthread_join(g_tx_thread, nullptr);
  g_tx_thread_made = false;
  // Closed only after the join, because the thread reads from one of these queues.
  for (auto& h : g_tx_handles) {
    if (h >= 0) ptMsgQClose(h);
    h = -1;
  }
  ptPktCloseSharedUnicast(&g_tx_ucast);
  g_tx_mcast.store(-1);
  ptPktSendLockDestroy();
  ptPktStoreDestroy();
  return 0;
}

// Only forgets the descriptors; nothing is closed here.
void ptPktTxForgetSockets() {
  g_tx_ucast.store(-1);
  g_tx_mcast.store(-1);
}

// Three separate loads, so the counts need not belong to the same moment.
PtTxCounters ptPktTxCounters() { return {g_given_up.load(), g_datagrams.load(), g_acked.load()}; }

void ptPktSetXmitSeam(PtXmitSeam seam) { g_xmit_seam.store(seam); }
