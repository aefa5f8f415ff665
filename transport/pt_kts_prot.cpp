/*
 * Receives the protocol's UDP packets on a unicast and a multicast socket and hands their payloads
 * to message queues. One thread waits on both sockets, passes a packet to ptPktRxHandle, then
 * looks for a stop order and runs the timers. ptPktRxHandle checks the packet, answers repeats
 * from the duplicate filter, dispatches by the packet's third byte and acknowledges after
 * delivery. ptKTSProtInitialize brings up queues, timers and codec before the receive and send
 * sides, and ptKTSProtTerminate stops both sides before it takes those away.
 */
#include "transport/pt_kts_prot.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "gateway/gw_services.h"

#include "platform/runtime_params.h"
#include "platform/thread_registry.h"
#include "transport/pt_auth_keys.h"
#include "transport/pt_disc.h"
#include "transport/pt_dup.h"
#include "transport/pt_msg.h"
#include "transport/pt_msgq.h"
#include "transport/pt_packet.h"
#include "transport/pt_send.h"
#include "transport/pt_stun.h"
#include "transport/pt_timer.h"

namespace {

using Byte = std::uint8_t;

// Header of a message inside the payload: byte 6 holds its code and bytes 7 and 8 the length of
// what follows, so the whole message is that length plus 9.
constexpr int kIpktsHdr = 9;
// Upper limit for a bundle and for a message within it, header included.
constexpr int kBundleMax = 1006;
constexpr std::uint8_t kCodeBundle = 28;
constexpr std::uint8_t kCodeMcastTarget = 0x1F;

std::atomic<std::uint8_t> g_started{0};
std::uint8_t g_own_mac[6] = {};
// First byte of the latest valid unicast 0x21 packet, 0 until one has come.
std::atomic<std::uint8_t> g_peer_version{0};
std::int32_t g_spare[4] = {0, PT_TIMER_NONE, 0, PT_TIMER_NONE};

std::atomic<int> g_ucast{-1};
std::atomic<int> g_mcast{-1};
// Indexed by queue object; -1 marks a queue that is not open.
PtMsgQHandle g_rx_handles[PT_MSGQ_OBJ_COUNT] = {-1, -1, -1, -1, -1, -1, -1};
std::atomic<std::uint8_t> g_rx_running{0};
pthread_t g_rx_thread{};
// A pthread_t has no value for "none", so this flag tells whether there is a thread to join. It
// also decides who closes the unicast socket.
bool g_rx_thread_made = false;

struct PtRxRec {
  int iSocket;
  sockaddr_in tSrc;
  std::uint32_t dwSrcLen;
  alignas(4) Byte aucPkt[PT_PKT_MAX];
  // Must return to -1 after each packet, or ReceiveOne would refuse to read again.
  int iLen;  // -1: free
};
PtRxRec g_rec{-1, {}, 0, {}, -1};
// Sockets read lately, less one for each wait that brought nothing; above 5 the thread pauses.
std::uint32_t g_burst = 0;

std::atomic<std::uint64_t> g_received{0}, g_invalid{0}, g_dups{0}, g_delivered{0}, g_refused{0};

std::uint16_t Be16(const Byte* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

void CloseFd(std::atomic<int>& fd) {
  // The exchange lets just one caller get the descriptor, so a second call cannot close a number
  // that the system has since given to another file.
  const int f = fd.exchange(-1);
  if (f >= 0) ::close(f);
}

// --- deliveries -------------------------------------------------------

enum class Post { kDone, kRefused };

Post Deliver(std::uint8_t kind, std::uint32_t code, const Byte* data, int len) {
  // With no reader the payload is dropped but still counts as done; a refusal would only make the
  // sender repeat it. Neither counter moves.
  if (!ptMsgQIsReaderOpen(PT_MSGQ_OBJ_APP_MAIN)) return Post::kDone;
  if (ptMsgPostAddrData(g_rx_handles[PT_MSGQ_OBJ_APP_MAIN], 5, kind, code, nullptr, 0, data,
                        static_cast<std::uint16_t>(len)) != 0) {
    g_refused.fetch_add(1, std::memory_order_relaxed);
    return Post::kRefused;
  }
  g_delivered.fetch_add(1, std::memory_order_relaxed);
  return Post::kDone;
}

// Queue space that one post by Deliver takes up, used to add up the need of a bundle.
long PostBytes(int data_len) { return PT_MSG_HDR_SIZE + PT_MSG_ADDR_DATA_FIXED + data_len; }

// The inner messages of a bundle that will be posted: count and bytes.
int BundleWalk(const Byte* pay, int len, long* bytes, bool post, std::uint32_t code) {
  // A bundle too short for its header or over the limit gives -1. Damage further in just ends the
  // walk, and the messages before it still count.
  if (len < kIpktsHdr) return -1;
  const int total = Be16(pay + 7) + kIpktsHdr;
  if (total > kBundleMax) return -1;
  int count = 0;
  long need = 0;
  // An outer length of 30 gives a total of 39. Two inner messages of length 6 take 15 bytes each,
  // at offsets 9 and 24, and the walk ends at 39. The size is at least 9, so the offset always
  // moves on.
  for (int off = kIpktsHdr; off < total;) {
    if (off + kIpktsHdr > len) break;
    const int size = Be16(pay + off + 7) + kIpktsHdr;
    if (size > kBundleMax || off + size > len) break;
    if (post) {
      Deliver(4, code, pay + off, size);
      // A pause after every fourth message gives the reader time to empty its queue.
      if (++count % 4 == 0) ptSleepMs(10);
    } else {
      ++count;
    }
    need += PostBytes(size);
    off += size;
  }
  if (bytes) *bytes = need;
  return count;
}

Post DeliverServer(const Byte* pay, int len, std::uint8_t flags) {
  const std::uint32_t code = (flags & PT_PKT_F_MCAST) ? 4 : 2;
  if (len >= kIpktsHdr && pay[6] == kCodeBundle) {
    long need = 0;
    // The first pass only measures. A malformed bundle is reported as done, since a repeat would
    // carry the same bytes.
    if (BundleWalk(pay, len, &need, false, code) < 0) return Post::kDone;
    // All or nothing, so that the sender's repeat finds none posted.
    if (ptMsgQIsReaderOpen(PT_MSGQ_OBJ_APP_MAIN)) {
      const long room = ptMsgQRoomBytes(PT_MSGQ_OBJ_APP_MAIN);
      // A negative room does not block the bundle; it is then posted without this check.
      if (room >= 0 && room < need) {
        g_refused.fetch_add(1, std::memory_order_relaxed);
        return Post::kRefused;
      }
    }
    BundleWalk(pay, len, nullptr, true, code);
    return Post::kDone;
  }
  return Deliver(4, code, pay, len);
}

// Bit 7 is ignored, so 0x21 and 0xA1 both pass.
bool IsServerNode(std::uint8_t node_type) { return ((node_type >> 4) & 7) == 2 && (node_type & 0x0F) == 1; }

// Queues the payload for the send side together with the asker's address, which the address
// element takes in host order.
void EchoBack(const Byte* pay, int len, std::uint32_t src_ip, std::uint16_t src_port) {
  Byte addr[10];
  ptAddrTlvIpPort(addr, ntohl(src_ip), ntohs(src_port));
  ptMsgPostAddrData(g_rx_handles[PT_MSGQ_OBJ_PROT_TX], 5, 3, 31, addr, sizeof addr, pay,
                    static_cast<std::uint16_t>(len));
}

// Expects a packet that has passed Validate. Byte 0 is the version, 1 the node type, 2 the kind
// switched on here and 3 the flags; the two-byte fields that follow are payload length, sequence,
// reference, checksum and authentication code.
Post ptPktDispatch(const Byte* pkt, int len, std::uint32_t src_ip, std::uint16_t src_port) {
  const std::uint8_t cs = pkt[2], flags = pkt[3], node = pkt[1];
  const Byte* pay = pkt + PT_PKT_HDR_SIZE;
  const int plen = len - PT_PKT_HDR_SIZE;
  std::uint16_t ref;
  std::memcpy(&ref, pkt + 8, 2);  // wire order: the stored sequence form
  if (cs >= 0x60) return Post::kDone;
  const std::uint32_t mc = (flags & PT_PKT_F_MCAST) ? 4 : 2;
  switch (cs) {
    case 0x12:
      // An ACK or NAK reaches the timers only if its reference and sender fit a pending packet;
      // otherwise a stray answer could end the repeats of a packet sent to someone else.
      if (!ptPktPendingFrom(ref, ntohl(src_ip), ntohs(src_port))) return Post::kDone;
      if (flags & PT_PKT_F_ACK)
        ptTimerAck(ref, src_ip);
      else if (flags & PT_PKT_F_NAK)
        ptTimerNak(ref, src_ip);
      return Post::kDone;
    case 0x21:
      if (!IsServerNode(node)) return Post::kDone;
      return DeliverServer(pay, plen, flags);
    case 0x23:
    case 0x24:
      if (!IsServerNode(node)) return Post::kDone;
      return Deliver(cs == 0x23 ? 6 : 7, mc, pay, plen);
    case 0x31:
    case 0x32:
    case 0x33:
    case 0x34: {
      // The mirror of the server cases above: these four kinds are taken from nodes that are not
      // servers.
      if (IsServerNode(node)) return Post::kDone;
      static constexpr std::uint32_t kCodes[4] = {10, 14, 22, 30};
      const int sub = cs - 0x31;
      // For example, 0x33 gives sub 2, so it is posted as kind 2 with code 22.
      return Deliver(static_cast<std::uint8_t>(sub), kCodes[sub], pay, plen);
    }
    case 0x53:
      if (flags & PT_PKT_F_ECHO_REQ) {
        EchoBack(pay, plen, src_ip, src_port);
        return Post::kDone;
      }
      if (!(flags & PT_PKT_F_OPTION) || plen < 1) return Post::kDone;
      // The first payload byte picks the handler: 1 for the probe, if that is enabled, and 2 for
      // ptDiscOnPacket.
      if (pay[0] == 1 && ptStunIsEnabled()) ptStunOnPacket(pkt, static_cast<std::size_t>(len), src_ip, src_port);
      if (pay[0] == 2) ptDiscOnPacket(pkt, static_cast<std::size_t>(len), src_ip, src_port);
      return Post::kDone;
    case 0x54:
      if (flags & PT_PKT_F_ECHO_REP) {
        // Handed over whether or not a reader is open: the queue decides.
        if (ptMsgPostAddrData(g_rx_handles[PT_MSGQ_OBJ_APP_MAIN], 5, 3, 26, nullptr, 0, pay,
                              static_cast<std::uint16_t>(plen)) != 0) {
          g_refused.fetch_add(1, std::memory_order_relaxed);
          return Post::kRefused;
        }
        g_delivered.fetch_add(1, std::memory_order_relaxed);
        return Post::kDone;
      }
      if (!(flags & PT_PKT_F_OPTION) || plen < 1) return Post::kDone;
      // The probe checks the answer's sender before it stops its time-out.
      if (pay[0] == 1 && ptStunIsEnabled()) ptStunOnPacket(pkt, static_cast<std::size_t>(len), src_ip, src_port);
      if (pay[0] == 2) ptDiscOnPacket(pkt, static_cast<std::size_t>(len), src_ip, src_port);
      return Post::kDone;
    default:
      return Post::kDone;
  }
}

// --- checks -----------------------------------------------------------

// False: a group message not meant for this board.
bool McastTargetOk(const Byte* pkt, int len, std::uint32_t src_ip) {
  if (!(pkt[3] & PT_PKT_F_MCAST)) return true;
  // Drops this board's own 0x22 group packets when they come back to it.
  if (ntohl(src_ip) == g_dwPtOwnIp.load() && pkt[2] == 0x22) return false;
  const Byte* pay = pkt + PT_PKT_HDR_SIZE;
  const int plen = len - PT_PKT_HDR_SIZE;
  // Group messages with another code, or too short to have one, name no target and are accepted.
  if (plen < kIpktsHdr || pay[6] != kCodeMcastTarget) return true;
  int body = Be16(pay + 7);
  // The length field has not been checked yet at this point, so the search is held to the bytes
  // received: a field of 40 in a payload of 29 leaves 20.
  if (body > plen - kIpktsHdr) body = plen - kIpktsHdr;
  // The call-server IE walk: elements of tag 0x80 or above stand alone.
  const Byte* ie = IPKTS_Find_IE(pay + kIpktsHdr, PT_ADDR_TAG_MAC, static_cast<std::uint16_t>(body));
  // The element's second byte is its length; below 6 it cannot hold a MAC address to compare.
  if (!ie || ie[1] < 6) return false;
  return std::memcmp(ie + 2, g_own_mac, 6) == 0;
}

bool Validate(const Byte* pkt, int len, std::uint32_t src_ip) {
  const int plen = Be16(pkt + 4);
  // Comes first because the later steps work on the whole length. A datagram with extra bytes at
  // its end fails just like one that was cut.
  if (len != plen + PT_PKT_HDR_SIZE) return false;
  const auto size = static_cast<std::size_t>(len);
  if (Be16(pkt + 10) != ptPktChecksum(pkt, size)) return false;
  // The key depends on the sender's address, so the same bytes from another address can fail the
  // code check.
  const std::uint32_t key = ptPktRecvKeyAddr(pkt, size, src_ip, ptAuthKeys());
  const int full = (pkt[3] & PT_PKT_F_SHORT_AUTH) ? 0 : 1;
  return Be16(pkt + 12) == ptPktAuthCode(pkt, size, key, full);
}

void ptPktSendAckNak(const Byte* pkt, std::uint16_t seq_host, std::uint32_t src_ip, std::uint16_t src_port,
                     int sock, bool ack) {
  Byte addr[10];
  ptAddrTlvIpPort(addr, ntohl(src_ip), ntohs(src_port));
  // Sized for exactly one address element and the two sequence bytes added below.
  alignas(4) Byte msg[PT_MSG_HDR_SIZE + PT_MSG_ADDR_DATA_FIXED + sizeof addr + 2];
  const int plen = ptMsgBuildAddrData(msg, ack ? 14 : 15, addr, sizeof addr, &seq_host, 2);
  if (plen < 0) return;
  ptMsgSetHeader(msg, 5, 1, static_cast<unsigned>(plen));
  std::uint8_t flags = ack ? PT_PKT_F_ACK : PT_PKT_F_NAK;
  // The answer uses the short authentication form if the packet did.
  if (pkt[3] & PT_PKT_F_SHORT_AUTH) flags |= PT_PKT_F_SHORT_AUTH;
  std::uint32_t options = 0;
  // The test for 0 or above matters: g_mcast is -1 while closed, and a caller without a socket
  // would otherwise match it.
  if (sock >= 0 && sock == g_mcast.load()) options |= PT_SEND_OPT_MCAST_SOCK;
  // A probe message states the address it was sent to (element 2): the
  // probe learns it, and the ACK is sealed with it when it is not ours.
  // Only from a packet that passed its checks: a NAK's may be forged or cut.
  const int plen_in = Be16(pkt + 4);
  const Byte* pay = pkt + PT_PKT_HDR_SIZE;
  std::uint32_t stated = 0;
  if (ack && !(pkt[3] & PT_PKT_F_SHORT_AUTH) && ptStunIsEnabled() && pkt[0] > 0x11 && (pkt[3] & PT_PKT_F_OPTION) &&
      plen_in >= 2 && pay[0] == 1 && ptOptAddrTlvParse(pay, plen_in, 2, &stated, nullptr)) {
    ptStunSetLastRespIp(stated);
    if (stated != g_dwPtOwnIp.load()) options |= PT_SEND_OPT_RESP_KEY;
  }
  ptPktSend(msg, flags, options);
}

// --- the thread -------------------------------------------------------

void ReceiveOne(int sock) {
  if (g_rec.iLen != -1) return;
  socklen_t sl = sizeof g_rec.tSrc;
  // The socket does not block, so a wake-up without data returns -1; the size check below then
  // skips the packet.
  const ssize_t n = ::recvfrom(sock, g_rec.aucPkt, sizeof g_rec.aucPkt, 0, reinterpret_cast<sockaddr*>(&g_rec.tSrc),
                               &sl);
  g_rec.dwSrcLen = sl;
  g_rec.iSocket = sock;
  g_rec.iLen = static_cast<int>(n);
  if (n >= PT_PKT_HDR_SIZE && n <= PT_PKT_MAX)
    ptPktRxHandle(g_rec.aucPkt, g_rec.iLen, g_rec.tSrc.sin_addr.s_addr, g_rec.tSrc.sin_port, sock);
  g_rec.iLen = -1;
  g_rec.iSocket = -1;
}

void WaitAndReceive() {
  fd_set rd;
  FD_ZERO(&rd);
  const int u = g_ucast.load(), m = g_mcast.load();
  int maxfd = -1;
  if (u >= 0) {
    FD_SET(u, &rd);
    maxfd = u;
  }
  if (m >= 0) {
    FD_SET(m, &rd);
    if (m > maxfd) maxfd = m;
  }
  // 30 ms at most, so that stop orders and timers get their turn on a quiet line.
  timeval tv{0, 30000};
  const int r = ::select(maxfd + 1, &rd, nullptr, nullptr, &tv);
  // Time-outs and errors are treated alike: the burst count falls by one and the thread's loop
  // goes on.
  if (r <= 0) {
    if (g_burst > 0) --g_burst;
    return;
  }
  if (u >= 0 && FD_ISSET(u, &rd)) {
    ReceiveOne(u);
    ++g_burst;
  }
  if (m >= 0 && FD_ISSET(m, &rd)) {
    ReceiveOne(m);
    ++g_burst;
  }
  // With both sockets ready in each pass, the third pass reaches 6, and the thread rests for 10 ms
  // and counts anew.
  if (g_burst > 5) {
    g_burst = 0;
    ptSleepMs(10);
  }
}

// True for the stop order.
bool ControlMessage() {
  alignas(4) Byte buf[PT_MSGQ_MAX_MSG];
  // The queue was opened for reading without blocking, so an empty queue ends the call at once.
  // One message is taken per pass.
  if (ptMsgQReceive(g_rx_handles[PT_MSGQ_OBJ_PROT_RX], buf, sizeof buf) <= 0) return false;
  std::uint8_t kind = 0xFF, src = 0xFF;
  std::uint32_t w0, w1, w2;
  ptMsgGetKind(buf, &kind);
  ptMsgGetSrcObj(buf, &src);
  // A message that fails a test here is consumed without effect. The words are compared only after
  // ptMsgGetWords has succeeded, because they are not set before.
  return kind == 0 && src == 5 && ptMsgGetWords(buf, &w0, &w1, &w2) == 0 && w0 == 0 && w1 == PT_MSG_STOP_MARK1 &&
         w2 == PT_MSG_STOP_MARK2;
}

void* PtRxThread(void*) {
  // Registered before the flag rises, so that a finished start has it listed.
  thread_registry_add("ptPktRxThread");
  g_rx_running.store(1);
  for (;;) {
    WaitAndReceive();
    if (ControlMessage()) break;
    // Timers run on this thread too, as do the ACKs that ptPktDispatch passes to them.
    ptTimerRun();
  }
  g_rx_running.store(0);
  return nullptr;
}

}  // namespace

// The thread is joinable, the default for pthreads, and ptPktRxStop relies on that. The flags
// travel in the pointer argument itself, so no memory has to outlive the call.
bool ptPktStartThread(pthread_t* t, void* (*fn)(void*), std::uint32_t flags) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  sched_param sp{};
  sp.sched_priority = 8;
  pthread_attr_setschedparam(&attr, &sp);  // a refusal is ignored
  pthread_attr_setstacksize(&attr, 0x40000);
  const int rc = pthread_create(t, &attr, fn, reinterpret_cast<void*>(static_cast<std::uintptr_t>(flags)));
  pthread_attr_destroy(&attr);
  return rc == 0;
}

void ptPktRxHandle(const std::uint8_t* pkt, int len, std::uint32_t src_ip, std::uint16_t src_port, int sock) {
  if (!pkt || len < PT_PKT_HDR_SIZE || len > PT_PKT_MAX) return;
  g_received.fetch_add(1, std::memory_order_relaxed);
  // Stands before the checks so that a group packet for another board gets neither ACK nor NAK
  // from this one. It is counted as received but not as invalid.
  if (!McastTargetOk(pkt, len, src_ip)) return;
  const bool valid = Validate(pkt, len, src_ip);
  const std::uint8_t flags = pkt[3];
  const std::uint16_t seq = Be16(pkt + 6), checksum = Be16(pkt + 10);
  const bool wants_ack = flags & PT_PKT_F_REQ_ACK;
  if (!valid) {
    g_invalid.fetch_add(1, std::memory_order_relaxed);
    // The NAK asks for a repeat at once instead of after the sender's time-out. The filter is left
    // alone, so the repeat will count as new.
    if (wants_ack) ptPktSendAckNak(pkt, seq, src_ip, src_port, sock, false);
    return;
  }
  if (pkt[2] == 0x21 && !(flags & PT_PKT_F_MCAST)) g_peer_version.store(pkt[0]);
  // A repeat means that our ACK may have been lost, so it is sent again, but the payload is not
  // posted twice. Packets that ask for no ACK bypass the filter.
  if (wants_ack && ptDupSeen(src_ip, src_port, seq, checksum)) {
    g_dups.fetch_add(1, std::memory_order_relaxed);
    ptPktSendAckNak(pkt, seq, src_ip, src_port, sock, true);
    ptDupCheck(src_ip, src_port, seq, checksum);  // refreshes its time
    return;
  }
  // Acknowledged only once delivered: a refused post is left to the
  // sender's repeat and stays out of the filter.
  if (ptPktDispatch(pkt, len, src_ip, src_port) == Post::kRefused) return;
  if (wants_ack) {
    ptPktSendAckNak(pkt, seq, src_ip, src_port, sock, true);
    // Recorded after dispatch: had it been done before, the repeat of a refused packet would be
    // taken for a duplicate and acknowledged without ever being delivered.
    ptDupCheck(src_ip, src_port, seq, checksum);
  }
}

int ptSockOpenUnicast(std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  const int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(g_dwPtOwnIp.load());
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!ok) {
    // If the own address cannot be bound, the socket listens on all local addresses instead.
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // Non-blocking because select can report a datagram that is gone by the time it is read; a
  // blocking read would then hold up timers and the stop order.
  if (ok) ok = fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK) == 0;
  if (!ok) {
    ::close(s);
    g_ucast.store(-1);
    return -1;
  }
  g_ucast.store(s);
  return 0;
}

int ptSockOpenMulticast() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  const int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(PT_MCAST_PORT);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (ok) ok = fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK) == 0;
  if (ok) {
    ip_mreq mr{};
    mr.imr_multiaddr.s_addr = htonl(PT_MCAST_GROUP);
    mr.imr_interface.s_addr = htonl(g_dwPtOwnIp.load());
    // Without the membership the socket would get no group traffic, so a failed join fails the
    // whole open.
    ok = setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr) == 0;
  }
  if (!ok) {
    ::close(s);
    g_mcast.store(-1);
    return -1;
  }
  const unsigned char loop = 0;
  // On Linux this governs sending: group packets sent through this socket are not looped back to
  // this host.
  setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  g_mcast.store(s);
  return 0;
}

void ptSockCloseMulticast() {
  const int s = g_mcast.load();
  if (s < 0) return;
  ip_mreq mr{};
  mr.imr_multiaddr.s_addr = htonl(PT_MCAST_GROUP);
  // Names the same interface as the join did, so g_dwPtOwnIp must not change while the socket is
  // open.
  mr.imr_interface.s_addr = htonl(g_dwPtOwnIp.load());
  setsockopt(s, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mr, sizeof mr);
  CloseFd(g_mcast);
}

int ptPktUcastSocket() { return g_ucast.load(); }
int ptPktMcastSocket() { return g_mcast.load(); }

// For the holder of a second copy of the unicast descriptor: it gives up its copy here, and the
// socket itself closes only if no receive thread exists. A copy already at -1 makes the call do
// nothing.
void ptPktCloseSharedUnicast(std::atomic<int>* copy) {
  if (g_ucast.load() >= 0 && copy && copy->load() >= 0) {
    copy->store(-1);
    // While the receive thread lives it may be reading: its stop closes
    // the socket once the thread is joined.
    if (!g_rx_thread_made) CloseFd(g_ucast);
  }
}

std::uint8_t ptPktPeerVersion() { return g_peer_version.load(); }
// Points at the static array itself, which the next ptKTSProtInitialize overwrites.
const std::uint8_t* ptPktOwnMac() { return g_own_mac; }

// Sockets, queue handles and the empty filter must be ready before the thread starts, because it
// uses them from its first pass.
int ptPktRxStart(std::uint32_t flags) {
  g_rx_running.store(0);
  if (ptSockOpenUnicast(PT_UNICAST_PORT) != 0) return -1;
  if (ptSockOpenMulticast() != 0) {
    CloseFd(g_ucast);
    return -1;
  }
  for (auto& h : g_rx_handles) h = -1;
  g_rx_handles[PT_MSGQ_OBJ_PROT_RX] = ptMsgQOpen(PT_MSGQ_OBJ_PROT_RX, PT_MSGQ_MODE_READ_NB, 1);
  g_rx_handles[PT_MSGQ_OBJ_PROT_TX] = ptMsgQOpen(PT_MSGQ_OBJ_PROT_TX, PT_MSGQ_MODE_WRITE, 0);
  g_rx_handles[PT_MSGQ_OBJ_APP_MAIN] = ptMsgQOpen(PT_MSGQ_OBJ_APP_MAIN, PT_MSGQ_MODE_WRITE, 0);
  g_rx_handles[PT_MSGQ_OBJ_APP_SUB1] = ptMsgQOpen(PT_MSGQ_OBJ_APP_SUB1, PT_MSGQ_MODE_WRITE, 0);
  g_rec.iLen = -1;
  g_rec.iSocket = -1;
  ptDupInit();
  if (!ptPktStartThread(&g_rx_thread, PtRxThread, flags)) {
    CloseFd(g_ucast);
    ptSockCloseMulticast();
    return -1;
  }
  g_rx_thread_made = true;
  // Waits about 10 ms for the thread to report itself. Success is returned even if it has not done
  // so by then.
  for (int i = 0; i < 10 && !g_rx_running.load(); ++i) ptSleepMs(1);
  return 0;
}

int ptPktRxStop() {
  ptMsgPostWords(g_rx_handles[PT_MSGQ_OBJ_PROT_RX], 5, 0, 0, PT_MSG_STOP_MARK1, PT_MSG_STOP_MARK2);
  // Allows about 50 ms for the loop to notice the order; the join below waits as long as it takes.
  for (int i = 0; i < 10 && g_rx_running.load(); ++i) ptSleepMs(5);
  // Joined before its sockets close: it may be reading or sending.
  if (g_rx_thread_made) pthread_join(g_rx_thread, nullptr);
  g_rx_thread_made = false;
  // The unicast socket is shared: closed once, whichever side comes last
  // (the send side defers while this thread may read), and neither side
  // keeps the number.
  ptPktTxForgetSockets();
  CloseFd(g_ucast);
  ptSockCloseMulticast();
  for (auto& h : g_rx_handles) {
    if (h >= 0) ptMsgQClose(h);
    h = -1;
  }
  ptDupExit();
  return 0;
}

int ptKTSProtInitialize(std::uint32_t flags) {
  // A second call while running changes nothing, not even the address or the flags.
  if (g_started.load()) return 0;
  ptStunSetCheck(flags & PT_KTS_FLAG_REMOTE);
  g_spare[0] = 0;
  g_spare[1] = PT_TIMER_NONE;
  g_spare[2] = 0;
  g_spare[3] = PT_TIMER_NONE;
  // Kept in host order, the form the socket code converts from. Address and MAC must be set before
  // the receive side starts, which binds to the one and compares group targets with the other.
  g_dwPtOwnIp = ntohl(g_dwOwnIp);
  std::memcpy(g_own_mac, g_aucOwnMac, 6);
  g_peer_version.store(0);
  if (ptMsgQInit() != 0 || ptTimerInit() != 0 || ptCodecInit() != 0) return -1;
  // The receive side comes first because it opens the unicast socket that the send side shares. A
  // failure from here on undoes the earlier steps in reverse.
  if (ptPktRxStart(flags) != 0) {
    ptCodecExit();
    ptTimerDestroy();
    ptMsgQShutdown();
    return -1;
  }
  if (ptPktTxStart(flags) != 0) {
    ptPktRxStop();
    ptCodecExit();
    ptTimerDestroy();
    ptMsgQShutdown();
    return -1;
  }
  g_started.store(1);
  return 0;
}

int ptKTSProtTerminate() {
  if (!g_started.load()) return 0;
  g_started.store(0);
  // The send side stops while the receive thread still lives, so the shared socket stays open
  // until ptPktRxStop has joined that thread.
  ptPktTxStop();
  ptPktRxStop();
  ptCodecExit();
  ptTimerDestroy();
  ptMsgQShutdown();
  return 0;
}

PtRxCounters ptPktRxCounters() {
  // The counters are read one by one while the thread may be counting, so they need not add up
  // exactly. A restart does not reset them.
  return {g_received.load(), g_invalid.load(), g_dups.load(), g_delivered.load(), g_refused.load()};
}
