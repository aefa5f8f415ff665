/*
 * Answers discovery requests from other nodes and keeps the record of which node has claimed this
 * board. ptDiscOnPacket cuts a packet into a Msg and picks a handler by the code byte; the handler
 * checks the target, works on g_owner under g_mu, builds the answer and sends it after unlocking.
 * Incoming answers, and some requests while forwarding is on, are posted to the application's
 * queue instead. ptDiscReset has to run once the own MAC is known, since matching and building use
 * the copy it takes.
 */
#include "transport/pt_disc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include "transport/pt_kts_prot.h"
#include "transport/pt_msg.h"
#include "transport/pt_msgq.h"
#include "transport/pt_packet.h"
#include "transport/pt_send.h"
#include "transport/pt_stun.h"

namespace {

using Byte = std::uint8_t;

// Claim ids run from 1 to this value; 0 is left out because an owner id of 0 means the board is
// free.
constexpr std::uint16_t kIdLast = 65520;
constexpr Byte kTagFirst = '1';
constexpr Byte kTagLast = '7';

// Written by the receive thread (and the reset at start); the lock lets
// the accessors run from other threads. Never held while sending.
std::mutex g_mu;
// The id alone decides whether the board is claimed; the IPv4 is in host order, as parsed from the
// claim.
PtDiscOwner g_owner{};
// The own MAC has a lock of its own: answers are built under g_mu.
std::mutex g_mac_mu;
// Copied from ptPktOwnMac by ptDiscReset and nowhere else, so a changed MAC takes effect here only
// after another reset.
std::uint8_t g_own_mac[6] = {};
std::uint16_t g_id_counter = 1;
// While 1, configure, owner query and application requests go to the application; search, claim
// and release are handled here either way.
std::uint8_t g_forward = 0;

std::uint16_t Be16(const Byte* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
void PutBe16(Byte* p, std::uint16_t v) {
  p[0] = static_cast<Byte>(v >> 8);
  p[1] = static_cast<Byte>(v);
}
void PutBe32(Byte* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<Byte>(v >> (24 - 8 * i));
}

bool IsZeroMac(const Byte* m) {
  static const Byte zero[6] = {};
  return std::memcmp(m, zero, 6) == 0;
}

bool IsGroup(std::uint32_t ip) { return (ip >> 28) == 0xE; }

bool IsRequest(Byte c) {
  return c == PT_DISC_SEARCH || c == PT_DISC_CLAIM || c == PT_DISC_RELEASE || c == PT_DISC_CONFIGURE ||
         c == PT_DISC_OWNER_QUERY || c == PT_DISC_APP_REQUEST;
}
bool IsAnswer(Byte c) {
  return c == PT_DISC_SEARCH_ANS || c == PT_DISC_CLAIM_ANS || c == PT_DISC_RELEASE_ANS ||
         c == PT_DISC_CONFIGURE_ANS || c == PT_DISC_OWNER_QUERY_ANS || c == PT_DISC_APP_ANS;
}

// One received discovery message.
struct Msg {
  // Points into the received packet, so a Msg must not outlive that buffer.
  const Byte* pay;
  int len;
  int tail;  // offset behind the identity elements
  PtDiscIds ids;
  bool mcast;  // the packet carried 0x08
  // Host order; filled in by ptDiscOnPacket, not by Parse.
  std::uint32_t src_ip;
};

// On false, m may already be partly filled and must not be used.
bool Parse(const Byte* pkt, std::size_t len, Msg* m) {
  if (!pkt || len < static_cast<std::size_t>(PT_PKT_HDR_SIZE) + 2) return false;
  std::size_t n = Be16(pkt + 4);
  // The header may claim more than arrived; clipping keeps the element readers inside the buffer.
  if (n > len - PT_PKT_HDR_SIZE) n = len - PT_PKT_HDR_SIZE;
  m->pay = pkt + PT_PKT_HDR_SIZE;
  m->len = static_cast<int>(n);
  // The length is tested again because the header may state 0 or 1 even when more bytes arrived.
  if (n < 2 || m->pay[0] != PT_DISC_FAMILY) return false;
  m->tail = ptDiscParse(m->pay, m->len, &m->ids, true);
  m->mcast = pkt[3] & PT_PKT_F_MCAST;
  return true;
}

// The answer's destination: the requester at 5588 when it asks for a
// unicast reply, else the group. A unicast reply goes only to the address
// the request came from, so a request cannot aim answers at a third node.
void AnswerDest(const Msg& m, std::uint32_t* ip, std::uint16_t* port) {
  Byte mode = 0;
  int got = 0;
  // A missing or empty reply element leaves got at 0 and so means a group answer.
  const bool unicast = ptDiscFindTlv(m.pay, m.tail, m.len, PT_DISC_TAG_REPLY, &mode, 1, &got) >= 0 && got == 1 &&
                       mode != 0;
  if (unicast && m.ids.src_ip != 0 && m.ids.src_ip == m.src_ip) {
    *ip = m.ids.src_ip;
    *port = PT_UNICAST_PORT;
  } else {
    *ip = PT_MCAST_GROUP;
    *port = PT_MCAST_PORT;
  }
}

// Call with g_mu released.
void Answer(const Msg& m, const Byte* buf, int n) {
  std::uint32_t ip;
  std::uint16_t port;
  AnswerDest(m, &ip, &port);
  ptDiscSend(buf, n, ip, port, false);
}

// The requester is the owner: same claim id and IPv4. Under g_mu.
bool IsOwnerLocked(const PtDiscIds& r) { return g_owner.id == r.id && g_owner.ip == r.src_ip; }

// Queues the whole payload for the application, or drops it silently when it does not name this
// board exactly or nobody reads the queue. The multicast flag adds one to the code: 20 becomes 21,
// 28 becomes 29.
void Post(const Msg& m, std::uint8_t kind, std::uint32_t code) {
  if (!ptDiscMatchIds(m.ids, true) || !ptMsgQIsReaderOpen(PT_MSGQ_OBJ_APP_MAIN)) return;
  ptMsgPostAddrData(ptCodecAppHandle(), 5, kind, code + (m.mcast ? 1 : 0), nullptr, 0, m.pay,
                    static_cast<std::uint16_t>(m.len));
}

void Forward(const Msg& m) { Post(m, 2, 20); }

int OnSearch(const Msg& m) {
  if (!ptDiscMatchIds(m.ids, false)) return -1;
  bool owner;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // Id 0 equals the id of a free board, so such a search gets result 0 with no address check;
    // any other id must come with the owner's IPv4.
    owner = m.ids.id == g_owner.id && (m.ids.id == 0 || m.ids.src_ip == g_owner.ip);
  }
  Byte buf[PT_DISC_MAX_BUILD];
  const int n = ptDiscBuild(buf, false, PT_DISC_SEARCH_ANS, 0, m.ids.src_code, m.ids.src_mac, m.ids.src_ip,
                            owner ? 1 : 0);
  Answer(m, buf, n);
  return 0;
}

int OnClaim(const Msg& m) {
  if (!ptDiscMatchIds(m.ids, true)) return -1;
  Byte buf[PT_DISC_MAX_BUILD];
  int n;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // A free board takes the claimant, and the owner may repeat its claim, which refreshes its
    // code and MAC. While X owns the board, a claim by Y leaves g_owner untouched.
    if (g_owner.id == 0 || IsOwnerLocked(m.ids)) {
      g_owner.id = m.ids.id;
      g_owner.code = m.ids.src_code;
      std::memcpy(g_owner.mac, m.ids.src_mac, 6);
      g_owner.ip = m.ids.src_ip;
      n = ptDiscBuild(buf, false, PT_DISC_CLAIM_ANS, g_owner.id, g_owner.code, g_owner.mac, g_owner.ip, 1);
    } else {
      // A refusal names the requester, not the present owner; the owner query is what reveals the
      // owner.
      n = ptDiscBuild(buf, false, PT_DISC_CLAIM_ANS, m.ids.id, m.ids.src_code, m.ids.src_mac, m.ids.src_ip, 0);
    }
  }
  Answer(m, buf, n);
  return 0;
}

int OnRelease(const Msg& m) {
  if (!ptDiscMatchIds(m.ids, true)) return -1;
  Byte buf[PT_DISC_MAX_BUILD];
  int n;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (IsOwnerLocked(m.ids)) {
      // Built before the clearing below, because it reads g_owner.
      n = ptDiscBuild(buf, false, PT_DISC_RELEASE_ANS, g_owner.id, g_owner.code, g_owner.mac, g_owner.ip, 1);
      g_owner = {};
    } else {
      n = ptDiscBuild(buf, false, PT_DISC_RELEASE_ANS, m.ids.id, m.ids.src_code, m.ids.src_mac, m.ids.src_ip,
                      0);
    }
  }
  Answer(m, buf, n);
  return 0;
}

int OnConfigure(const Msg& m) {
  if (!ptDiscMatchIds(m.ids, true)) return -1;
  // Asked before g_mu is taken: ptDiscGetForward locks the same mutex, which is not recursive.
  if (ptDiscGetForward()) {
    Forward(m);
    return 0;
  }
  Byte buf[PT_DISC_MAX_BUILD];
  int n;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // A node that is not the owner gets no answer at all, unlike a refused claim or release.
    if (!IsOwnerLocked(m.ids)) return -1;
    // Items "A".."E" are recognised but none is supported: the request
    // fails, and the owner is let go.
    n = ptDiscBuild(buf, false, PT_DISC_CONFIGURE_ANS, g_owner.id, g_owner.code, g_owner.mac, g_owner.ip, 0);
    g_owner = {};
  }
  Answer(m, buf, n);
  return 0;
}

int OnOwnerQuery(const Msg& m) {
  if (!ptDiscMatchIds(m.ids, true)) return -1;
  if (ptDiscGetForward()) {
    Forward(m);
    return 0;
  }
  Byte buf[PT_DISC_MAX_BUILD];
  int n;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // The owner asking about itself gets no answer. Other requesters are told the owner with
    // result 0; right after a reset or release the names are all zero.
    if (IsOwnerLocked(m.ids)) return -1;
    n = ptDiscBuild(buf, false, PT_DISC_OWNER_QUERY_ANS, g_owner.id, g_owner.code, g_owner.mac, g_owner.ip, 1);
  }
  Answer(m, buf, n);
  return 0;
}

int OnAppRequest(const Msg& m) {
  // This code is served by the application alone, so without forwarding it is turned down.
  if (!ptDiscGetForward() || !ptDiscMatchIds(m.ids, true)) return -1;
  Forward(m);
  return 0;
}

}  // namespace

// Locks g_mu before g_mac_mu, the order the handlers use when ptDiscBuild reads the MAC under
// g_mu; the reverse order here could deadlock.
void ptDiscReset() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_owner = {};
  g_forward = 0;
  g_id_counter = 1;
  std::lock_guard<std::mutex> mac_lock(g_mac_mu);
  std::memcpy(g_own_mac, ptPktOwnMac(), 6);
}

int ptDiscOnPacket(const std::uint8_t* pkt, std::size_t len, std::uint32_t src_ip, std::uint16_t /*src_port*/) {
  Msg m{};
  if (!Parse(pkt, len, &m)) return -1;
  // Converted because the parsed identity it is compared with is in host order.
  m.src_ip = ntohl(src_ip);
  switch (m.pay[1]) {
    case PT_DISC_SEARCH: return OnSearch(m);
    case PT_DISC_CLAIM: return OnClaim(m);
    case PT_DISC_RELEASE: return OnRelease(m);
    case PT_DISC_CONFIGURE: return OnConfigure(m);
    case PT_DISC_OWNER_QUERY: return OnOwnerQuery(m);
    case PT_DISC_APP_REQUEST: return OnAppRequest(m);
    default:
      // Codes in neither set give -1; an answer gives 0 even when Post drops it.
      if (!IsAnswer(m.pay[1])) return -1;
      Post(m, 3, 28);
      return 0;
  }
}

// Takes the address in host order and works out message kind and code from the payload's code byte
// and the destination; codes in neither set are rejected.
int ptDiscSend(const std::uint8_t* payload, int len, std::uint32_t dest_ip, std::uint16_t dest_port,
               bool src_obj_zero) {
  if (!payload || len < 2 || len > PT_PKT_MAX_PAYLOAD || payload[0] != PT_DISC_FAMILY) return -1;
  const bool group = IsGroup(dest_ip);
  std::uint8_t kind;
  std::uint32_t code;
  if (IsRequest(payload[1])) {
    kind = 2;
    code = group ? 26 : 25;
  } else if (IsAnswer(payload[1])) {
    kind = 3;
    code = group ? 34 : 33;
  } else {
    return -1;
  }
  Byte addr[10];
  ptAddrTlvBuild(addr, dest_ip, dest_port);
  alignas(4) Byte msg[PT_MSG_MAX_SIZE];
  const int n = ptMsgBuildAddrData(msg, code, addr, sizeof addr, payload, static_cast<std::uint16_t>(len));
  // The body is built first because the header needs its length; a negative length must stop here,
  // before the cast to unsigned.
  if (n < 0 || ptMsgSetHeader(msg, src_obj_zero ? 0 : 5, kind, static_cast<unsigned>(n)) != 0) return -1;
  // A group message has no single receiver to acknowledge it, so just unicast asks for an ACK.
  const std::uint8_t flags = PT_PKT_F_OPTION | (group ? 0 : PT_PKT_F_REQ_ACK);
  return ptPktSend(msg, flags, 0) == 0 ? 0 : -1;
}

// Expects ids in host order, as ptDiscParse gives them when asked.
int ptDiscMatchIds(const PtDiscIds& ids, bool exact) {
  const std::uint32_t own_ip = g_dwPtOwnIp.load();
  std::uint8_t own_mac[6];
  {
    std::lock_guard<std::mutex> lock(g_mac_mu);
    std::memcpy(own_mac, g_own_mac, 6);
  }
  const bool mac_own = std::memcmp(ids.mac, own_mac, 6) == 0;
  // No wildcards here: a missing code element reads as 0 and fails against 0x052C.
  if (exact) return ids.ip == own_ip && mac_own && ids.code == PT_DISC_OWN_CODE ? 1 : 0;
  // In a search, a zero element means no restriction.
  if (ids.ip != 0 && ids.ip != own_ip) return 0;
  if (!IsZeroMac(ids.mac) && !mac_own) return 0;
  const std::uint16_t c = ids.code;
  if (c == 0 || c == PT_DISC_OWN_CODE) return 1;
  // The low byte is the node type, bits 10 to 12 field A, bits 8 and 9 field B: 0x052C splits into
  // 0x2C, 1 and 1.
  const std::uint8_t type = c & 0xFF, a = (c >> 10) & 7, b = (c >> 8) & 3;
  const bool type_ok = type == 0 || type == ptDiscNodeType();
  // The fields need one shared bit, not equality: with an own A of 1, a searched 1 or 3 fits and 2
  // does not.
  const bool a_ok = a == 0 || (a & ptDiscFieldA());
  const bool b_ok = b == 0 || (b & ptDiscFieldB());
  return type_ok && a_ok && b_ok ? 1 : 0;
}

int ptDiscMatchTarget(const std::uint8_t* pkt, std::size_t len, bool exact) {
  Msg m{};
  if (!Parse(pkt, len, &m)) return 0;
  return ptDiscMatchIds(m.ids, exact);
}

// --- payloads -------------------------------------------------------------------

int ptDiscPutTlv(std::uint8_t* buf, std::uint8_t tag, const void* value, std::uint8_t len) {
  if (!buf) return 0;
  buf[0] = tag;
  buf[1] = len;
  // With length 0 just the two-byte head is written, and value may be null.
  if (len) std::memcpy(buf + 2, value, len);
  return 2 + len;
}

// Writes 40 bytes: "1" to "4" from the arguments, "5" to "7" for this board. A null mac is written
// as zeros.
int ptDiscPutIdentity(std::uint8_t* buf, std::uint16_t id, std::uint16_t node_code, const std::uint8_t* mac,
                      std::uint32_t ip) {
  static const Byte zero[6] = {};
  Byte v[4];
  int n = 0;
  PutBe16(v, id);
  n += ptDiscPutTlv(buf + n, '1', v, 2);
  PutBe16(v, node_code);
  n += ptDiscPutTlv(buf + n, '2', v, 2);
  n += ptDiscPutTlv(buf + n, '3', mac ? mac : zero, 6);
  PutBe32(v, ip);
  n += ptDiscPutTlv(buf + n, '4', v, 4);
  std::uint8_t own_mac[6];
  {
    std::lock_guard<std::mutex> lock(g_mac_mu);
    std::memcpy(own_mac, g_own_mac, 6);
  }
  PutBe16(v, PT_DISC_OWN_CODE);
  n += ptDiscPutTlv(buf + n, '5', v, 2);
  n += ptDiscPutTlv(buf + n, '6', own_mac, 6);
  PutBe32(v, g_dwPtOwnIp.load());
  n += ptDiscPutTlv(buf + n, '7', v, 4);
  return n;
}

// Writes 2 + 40 + 3 = 45 bytes, exactly PT_DISC_MAX_BUILD.
int ptDiscBuild(std::uint8_t* buf, bool request, std::uint8_t code, std::uint16_t id, std::uint16_t node_code,
                const std::uint8_t* mac, std::uint32_t ip, int result_arg) {
  if (!buf) return 0;
  buf[0] = PT_DISC_FAMILY;
  buf[1] = code;
  int n = 2 + ptDiscPutIdentity(buf + 2, id, node_code, mac, ip);
  // In a request this byte is the reply mode, so result_arg 1 asks for a group answer and other
  // values for a unicast one.
  const Byte closing = result_arg == 1 ? 0 : 1;
  n += ptDiscPutTlv(buf + n, request ? PT_DISC_TAG_REPLY : PT_DISC_TAG_RESULT, &closing, 1);
  return n;
}

namespace {
int BuildFromOwner(std::uint8_t* buf, std::uint8_t req_code, std::uint8_t ans_code, int result_arg, bool request,
                   bool id_zero) {
  // Works on a copy, so g_mu is free while building; the caller must not hold it.
  const PtDiscOwner o = ptDiscGetOwner();
  return ptDiscBuild(buf, request, request ? req_code : ans_code, id_zero ? 0 : o.id, o.code, o.mac, o.ip,
                     result_arg);
}
}  // namespace

int ptDiscBuildSearch(std::uint8_t* buf, int result_arg, bool request) {
  return BuildFromOwner(buf, PT_DISC_SEARCH, PT_DISC_SEARCH_ANS, result_arg, request, true);
}
int ptDiscBuildClaim(std::uint8_t* buf, int result_arg, bool request) {
  return BuildFromOwner(buf, PT_DISC_CLAIM, PT_DISC_CLAIM_ANS, result_arg, request, false);
}
int ptDiscBuildRelease(std::uint8_t* buf, int result_arg, bool request) {
  return BuildFromOwner(buf, PT_DISC_RELEASE, PT_DISC_RELEASE_ANS, result_arg, request, false);
}
int ptDiscBuildConfigure(std::uint8_t* buf, int result_arg, bool request) {
  return BuildFromOwner(buf, PT_DISC_CONFIGURE, PT_DISC_CONFIGURE_ANS, result_arg, request, false);
}
int ptDiscBuildOwnerQuery(std::uint8_t* buf, int result_arg, bool request) {
  return BuildFromOwner(buf, PT_DISC_OWNER_QUERY, PT_DISC_OWNER_QUERY_ANS, result_arg, request, false);
}

// Accepts the elements in any order and lets a repeated one overwrite the earlier, but takes at
// most seven. A null payload gives zeros and offset 2.
int ptDiscParse(const std::uint8_t* payload, int len, PtDiscIds* ids, bool host_order) {
  PtDiscIds out{};
  int off = 2;
  for (int taken = 0; payload && taken < 7 && len - off >= 2; ++taken) {
    const Byte tag = payload[off];
    const int vlen = payload[off + 1];
    // The first foreign tag starts the closing part; off stays on it as the return value.
    if (tag < kTagFirst || tag > kTagLast) break;
    // A value reaching past the payload ends the reading; it is absent.
    if (vlen > len - off - 2) break;
    const Byte* v = payload + off + 2;
    Byte* field;
    int width;
    switch (tag) {
      case '1': field = reinterpret_cast<Byte*>(&out.id); width = 2; break;
      case '2': field = reinterpret_cast<Byte*>(&out.code); width = 2; break;
      case '3': field = out.mac; width = 6; break;
      case '4': field = reinterpret_cast<Byte*>(&out.ip); width = 4; break;
      case '5': field = reinterpret_cast<Byte*>(&out.src_code); width = 2; break;
      case '6': field = out.src_mac; width = 6; break;
      default: field = reinterpret_cast<Byte*>(&out.src_ip); width = 4; break;
    }
    // Clears what an earlier element of the same tag left. A short value fills the leading bytes:
    // "1" with the single byte 5 becomes 0x0500 in host order.
    std::memset(field, 0, static_cast<std::size_t>(width));
    std::memcpy(field, v, static_cast<std::size_t>(vlen < width ? vlen : width));
    out.have |= static_cast<std::uint8_t>(1u << (tag - kTagFirst));
    // Steps by the stated length, not the width, so an overlong value is cut but the next element
    // is still found.
    off += 2 + vlen;
  }
  if (host_order) {
    out.id = ntohs(out.id);
    out.code = ntohs(out.code);
    out.ip = ntohl(out.ip);
    out.src_code = ntohs(out.src_code);
    out.src_ip = ntohl(out.src_ip);
  }
  if (ids) *ids = out;
  return off;
}

// The start must be an element boundary, such as the offset from ptDiscParse; inside a value, data
// would be read as tags.
int ptDiscFindTlv(const std::uint8_t* payload, int from, int len, std::uint8_t tag, std::uint8_t* out,
                  int out_size, int* out_len) {
  if (out_len) *out_len = 0;
  if (!payload || from < 0) return -1;
  for (int off = from; len - off >= 2;) {
    const int vlen = payload[off + 1];
    // Nothing behind an element that overruns the payload can be located, so the search ends as
    // absent.
    if (vlen > len - off - 2) return -1;
    if (payload[off] == tag) {
      const int n = vlen < out_size ? vlen : out_size;
      if (out && n > 0) std::memcpy(out, payload + off + 2, static_cast<std::size_t>(n));
      // A null out still yields the offset, with a count of 0.
      if (out_len) *out_len = out ? n : 0;
      return off;
    }
    off += 2 + vlen;
  }
  return -1;
}

// The result points into payload; on null, *value_len is left as it was.
const std::uint8_t* ptDiscGetTlv(const std::uint8_t* payload, int len, int offset, int* value_len) {
  if (!payload || offset < 0 || len - offset < 2 || payload[offset + 1] > len - offset - 2) return nullptr;
  if (value_len) *value_len = payload[offset + 1];
  return payload + offset + 2;
}

std::uint8_t ptDiscFieldA() { return static_cast<std::uint8_t>(PT_DISC_OWN_CODE >> 10 & 7); }
std::uint8_t ptDiscFieldB() { return static_cast<std::uint8_t>(PT_DISC_OWN_CODE >> 8 & 3); }
std::uint8_t ptDiscNodeType() { return PT_NODE_TYPE_BOARD; }

// --- owner ------------------------------------------------------------------------

void ptDiscSetOwnerId(std::uint16_t id) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_owner.id = id;
}
std::uint16_t ptDiscGetOwnerId() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_owner.id;
}
// Leaves the claim id alone; a null mac clears the stored one.
void ptDiscSetOwner(std::uint16_t node_code, const std::uint8_t* mac, std::uint32_t ip) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_owner.code = node_code;
  if (mac)
    std::memcpy(g_owner.mac, mac, 6);
  else
    std::memset(g_owner.mac, 0, 6);
  g_owner.ip = ip;
}
void ptDiscSetOwnerCode(std::uint16_t node_code) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_owner.code = node_code;
}
void ptDiscSetOwnerIp(std::uint32_t ip) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_owner.ip = ip;
}
std::uint32_t ptDiscGetOwnerIp() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_owner.ip;
}
void ptDiscSetOwnerMac(const std::uint8_t* mac) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (mac)
    std::memcpy(g_owner.mac, mac, 6);
  else
    std::memset(g_owner.mac, 0, 6);
}
// Copies the whole record under one lock, so its fields belong together, which separate getters
// cannot promise.
PtDiscOwner ptDiscGetOwner() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_owner;
}
std::uint16_t ptDiscGetOwnerCode() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_owner.code;
}
void ptDiscGetOwnerMac(std::uint8_t* mac) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (mac) std::memcpy(mac, g_owner.mac, 6);
}
std::uint16_t ptDiscNextId() {
  std::lock_guard<std::mutex> lock(g_mu);
  // Steps before returning, so the first id after a reset is 2; 65520 is followed by 1.
  g_id_counter = g_id_counter >= kIdLast ? 1 : static_cast<std::uint16_t>(g_id_counter + 1);
  return g_id_counter;
}
std::uint16_t ptDiscGetIdCounter() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_id_counter;
}
std::uint16_t ptDiscClaimNextId() {
  // Both calls lock g_mu themselves, so the caller must not hold it.
  const std::uint16_t id = ptDiscNextId();
  ptDiscSetOwnerId(id);
  return id;
}
void ptDiscSetForward(std::uint8_t on) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_forward = on ? 1 : 0;
}
std::uint8_t ptDiscGetForward() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_forward;
}

std::uint8_t ptDiscHexByte(const char* two) {
  if (!two) return 0;
  auto nib = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return 0;
  };
  const std::uint8_t hi = nib(two[0]);
  // Does not read past the terminator of an empty string; "7" gives 0x70 and "aF" gives 0xAF.
  const std::uint8_t lo = two[0] ? nib(two[1]) : 0;
  return static_cast<std::uint8_t>(hi << 4 | lo);
}

namespace {
// Takes ip and port in host order; both texts are 7 characters, sent without their terminator.
int Wake(int sock, const char* text, std::uint32_t ip, std::uint16_t port) {
  if (sock < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(ip);
  return ::sendto(sock, text, 7, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 7 ? 0 : -1;
}
}  // namespace

int ptSockWakeGroup(int sock) { return Wake(sock, "init_mc", PT_MCAST_GROUP, PT_MCAST_PORT); }
int ptSockWakeLoopback(int sock) { return Wake(sock, "init_lb", INADDR_LOOPBACK, PT_UNICAST_PORT); }
