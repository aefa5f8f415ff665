/*
 * Turns a send request into a packet header and seals the packet with a checksum and a keyed
 * 16-bit code. The send order is ptPktBuildHeader, the payload put in place, ptPktSetChecksum,
 * then ptPktSetAuthCode, because the checksum covers the payload and the code mixes in the
 * checksum. The receive side picks its key address with ptPktRecvKeyAddr and recomputes the code
 * with ptPktAuthCode; the codes agree when both sides arrive at the same address and masks. The
 * sequence counter and the own address are atomics, so they can be read without a lock.
 */
#include "transport/pt_packet.h"

#include <arpa/inet.h>

#include <cstring>

#include "transport/pt_msg.h"
#include "transport/pt_stun.h"

std::atomic<std::uint32_t> g_dwPtOwnIp{0};

namespace {

using Byte = std::uint8_t;

std::atomic<std::uint16_t> g_seq{0};

std::uint16_t Be16(const Byte* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
void PutBe16(Byte* p, std::uint16_t v) {
  p[0] = static_cast<Byte>(v >> 8);
  p[1] = static_cast<Byte>(v);
}

int ClassOf(std::uint8_t class_sub) { return class_sub >> 4; }

// The request's header fields and address+data parts, or false.
struct Request {
  std::uint8_t src;
  std::uint8_t kind;
  std::uint32_t code;
  const Byte* data;
  std::uint16_t dlen;
};

bool ReadRequest(const void* request, Request* r) {
  if (!request) return false;
  const Byte* p = static_cast<const Byte*>(request);
  r->src = p[0];
  r->kind = p[1];
  return ptMsgGetAddrData(request, &r->code, nullptr, nullptr, &r->data, &r->dlen) == 0;
}

// Outside codes 1 and 3, the low digit is kind + 1 and the high digit is the class, chosen by code
// and sometimes by source. Class 0 marks a combination that ptPktBuildHeader refuses: kind 2 with
// code 25 gives 0x53 from source 5 but 0x03 from source 4.
std::uint8_t ClassSubOf(std::uint8_t src, std::uint8_t kind, std::uint32_t code) {
  const bool from_tx_rx = src == 4 || src == 5;
  if (code == 1 || code == 3) {
    switch (kind) {
      case 0: case 1: case 2: case 3:
        return from_tx_rx ? static_cast<std::uint8_t>(0x11 + kind) : 0;
      case 4: return 0;
      case 5: return 0x22;
      case 6: return 0x23;
      case 7: return 0x24;
      // Sub 0 makes ptPktBuildHeader return -1 for this value as well, although the class is 1.
      default: return from_tx_rx ? 0x10 : 0;
    }
  }
  switch (kind) {
    case 0:
      return code == 10 || code == 12 ? 0x31 : 0x01;
    case 1:
      if (code >= 14 && code <= 17) return 0x12;
      return code == 19 || code == 21 ? 0x32 : 0x02;
    case 2:
      if (code == 23 || code == 24) return src == 0 ? 0x53 : 0x03;
      if (code == 25 || code == 26) return src == 0 || src == 5 ? 0x53 : 0x03;
      return code == 27 || code == 29 ? 0x33 : 0x03;
    case 3:
      if (code == 33 || code == 34) return src == 0 || src == 5 ? 0x54 : 0x04;
      if (code == 31 || code == 32) return src == 5 ? 0x54 : 0x04;
      return code == 35 || code == 37 ? 0x34 : 0x04;
    default:
      return 0;
  }
}

// The IPv4 address (network order) of the probe payload's own-address
// element; false when the payload has none whole.
bool ProbeOwnAddr(const Byte* payload, int len, std::uint32_t* addr) {
  int off = 2;  // family and type
  // Elements are a tag byte, a length byte and the value. The length is checked against what
  // remains before the value is touched, and an empty element still moves off by 2, so the loop
  // ends.
  while (len - off >= 3) {
    const int tag = payload[off];
    const int vlen = payload[off + 1];
    if (vlen > len - off - 2) return false;
    if (tag == PT_OPT_TAG_OWN_ADDR) {
      if (vlen < 8) return false;
      // The address is the second half of an 8-byte value. With the element first in the payload,
      // off is 2 and the address lies at payload bytes 8 to 11. It is copied as it stands, which
      // keeps network order.
      std::memcpy(addr, payload + off + 2 + 4, 4);
      return true;
    }
    off += 2 + vlen;
  }
  return false;
}

// Overrides shared by both sides: short-coverage ACK/NAK, classes 3 and 4.
bool FixedKey(const PtPktHeader& h, const PtAuthKeys& keys, std::uint32_t* key) {
  // Index into adwKeyAddr; -1 means no override, and *key is then left untouched. A class 1 ACK or
  // NAK with full coverage stays at -1 and uses the ordinary address rules.
  int which = -1;
  switch (ClassOf(h.ucClassSub)) {
    case 1:
      if ((h.ucFlags & (PT_PKT_F_ACK | PT_PKT_F_NAK)) && (h.ucFlags & PT_PKT_F_SHORT_AUTH)) which = 0;
      break;
    case 3: which = 1; break;
    case 4: which = 2; break;
    default: break;
  }
  if (which < 0) return false;
  *key = htonl(keys.adwKeyAddr[which]);
  return true;
}

}  // namespace

void ptPktHeaderEncode(const PtPktHeader& h, std::uint8_t* out) {
  out[0] = h.ucVersion;
  out[1] = h.ucNodeType;
  out[2] = h.ucClassSub;
  out[3] = h.ucFlags;
  PutBe16(out + 4, h.wLength);
  PutBe16(out + 6, h.wSeq);
  PutBe16(out + 8, h.wRef);
  PutBe16(out + 10, h.wChecksum);
  PutBe16(out + 12, h.wAuth);
}

// wLength is taken as found and not compared with size, so a caller must bound it before reading
// payload bytes.
bool ptPktHeaderDecode(const std::uint8_t* pkt, std::size_t size, PtPktHeader* h) {
  if (!pkt || size < PT_PKT_HDR_SIZE || !h) return false;
  *h = PtPktHeader{pkt[0], pkt[1], pkt[2], pkt[3], Be16(pkt + 4), Be16(pkt + 6), Be16(pkt + 8), Be16(pkt + 10),
                   Be16(pkt + 12)};
  return true;
}

std::uint8_t ptPktNodeType(const void* request, std::uint8_t /*flags*/) {
  if (!request) return 0;
  switch (static_cast<const Byte*>(request)[0]) {
    case 0: case 4: case 5: case 6: return PT_NODE_TYPE_BOARD;
    default: return 0;
  }
}

std::uint8_t ptPktClassSub(const void* request) {
  std::uint32_t code = 0;
  if (!request || ptMsgGetCode(request, &code) != 0) return 0;
  const Byte* p = static_cast<const Byte*>(request);
  return ClassSubOf(p[0], p[1], code);
}

int ptPktIsAckNak(const void* request, std::uint16_t* payload_len) {
  Request r;
  if (!ReadRequest(request, &r)) return 0;
  if (r.code < 14 || r.code > 17 || r.dlen != 2) return 0;
  // The two data bytes of the request are not sent as payload, so the packet is a bare header. For
  // other requests *payload_len keeps the caller's value, which ptPktBuildHeader relies on.
  if (payload_len) *payload_len = 0;
  return 1;
}

std::uint16_t ptPktNextSeq() {
  std::uint16_t cur = g_seq.load();
  std::uint16_t next;
  do {
    // 0xFFFF is skipped because it stands for "no reference" in a header and for "not waiting" in
    // a node. A failed exchange reloads cur, so concurrent callers get different numbers.
    next = cur == 0xFFFE ? 0 : static_cast<std::uint16_t>(cur + 1);
  } while (!g_seq.compare_exchange_weak(cur, next));
  return next;
}

std::uint16_t ptPktCurSeq() { return g_seq.load(); }
// The next packet gets the number after value: setting 41 makes ptPktNextSeq return 42.
void ptPktSetSeq(std::uint16_t value) { g_seq.store(value == 0xFFFF ? 0 : value); }

int ptPktBuildHeader(PtPktNode* node, const void* request, std::uint8_t flags, std::uint16_t reference) {
  Request r;
  if (!node || !ReadRequest(request, &r)) return -1;
  std::uint16_t len = r.dlen;
  ptPktIsAckNak(request, &len);
  // Tested before ptPktNextSeq runs, so a payload that does not fit uses up no sequence number.
  if (PT_PKT_HDR_SIZE + static_cast<std::size_t>(len) > ptPktNodeRoom(node)) return -1;
  const std::uint8_t cs = ClassSubOf(r.src, r.kind, r.code);
  // Checksum and code start as 0 and are filled in by ptPktSetChecksum and ptPktSetAuthCode once
  // the payload is in place.
  const PtPktHeader h{PT_PKT_VERSION, ptPktNodeType(request, flags), cs, flags, len, ptPktNextSeq(), reference, 0,
                      0};
  ptPktHeaderEncode(h, ptPktNodePacket(node));
  return (cs >> 4) == 0 || (cs & 0x0F) == 0 ? -1 : 0;
}

std::uint16_t ptPktChecksum(const std::uint8_t* pkt, std::size_t size) {
  if (!pkt || size < PT_PKT_HDR_SIZE) return 0;
  const std::size_t total = PT_PKT_HDR_SIZE + static_cast<std::size_t>(Be16(pkt + 4));
  if (total > size) return 0;
  std::uint32_t sum = 0;
  // An odd last byte is added as a plain number, in the low half of a word. AuthCompute treats it
  // the same way.
  if (total & 1) sum += pkt[total - 1];
  // Words 5 and 6 are the checksum and the code themselves. Leaving them out lets the sum be
  // recomputed over a sealed packet without clearing those fields.
  for (std::size_t w = 0; w < total / 2; ++w)
    if (w != 5 && w != 6) sum += Be16(pkt + 2 * w);
  // Folds the carries back in, twice because the first fold can carry again: 0x2FFFF becomes
  // 0x10001, then 0x10002, whose low half 0x0002 is inverted to 0xFFFD.
  sum = (sum >> 16) + (sum & 0xFFFF);
  sum += sum >> 16;
  return static_cast<std::uint16_t>(~sum);
}

int ptPktSetChecksum(PtPktNode* node) {
  if (!node) return -1;
  Byte* pkt = ptPktNodePacket(node);
  PutBe16(pkt + 10, ptPktChecksum(pkt, ptPktNodeRoom(node)));
  return 0;
}

// --- authentication code ---

void ptAuthMul(std::uint16_t x, std::uint16_t y, std::uint16_t* upper, std::uint16_t* lower) {
  const std::uint32_t p = static_cast<std::uint32_t>(x) * y;
  *upper = static_cast<std::uint16_t>(p >> 16);
  *lower = static_cast<std::uint16_t>(p);
}

// Multiplies modulo 0xFFFF: 0x10000 leaves remainder 1, so the upper half is simply added to the
// lower. 0x8000 times 4 is 0x20000, giving 2. A multiple of the modulus may come out as 0xFFFF
// instead of 0.
std::uint16_t ptAuthMul1(std::uint16_t x, std::uint16_t y) {
  std::uint16_t u, l;
  ptAuthMul(x, y, &u, &l);
  std::uint32_t s = static_cast<std::uint32_t>(u) + l;
  if (s > 0xFFFF) s = (s & 0xFFFF) + 1;
  return static_cast<std::uint16_t>(s);
}

// Multiplies modulo 0xFFFE, where 0x10000 leaves remainder 2. The upper half therefore counts
// double and each carry adds 2: 0x8000 times 4 gives 4 here, against 2 from ptAuthMul1.
std::uint16_t ptAuthMul2(std::uint16_t x, std::uint16_t y) {
  std::uint16_t u, l;
  ptAuthMul(x, y, &u, &l);
  std::uint32_t d = static_cast<std::uint32_t>(u) << 1;
  if (d > 0xFFFF) d = (d & 0xFFFF) + 2;
  std::uint32_t s = d + l;
  if (s > 0xFFFF) s = (s & 0xFFFF) + 2;
  return static_cast<std::uint16_t>(s);
}

// Drops the carry of the doubling, so it equals ptAuthMul2 when the upper half is below 0x8000.
// For 0xFFFF times 0xFFFF it gives 0xFFFD, and ptAuthMul2 gives 0xFFFF.
std::uint16_t ptAuthMul2a(std::uint16_t x, std::uint16_t y) {
  std::uint16_t u, l;
  ptAuthMul(x, y, &u, &l);
  const std::uint32_t d = (static_cast<std::uint32_t>(u) << 1) & 0xFFFF;
  std::uint32_t s = d + l;
  if (s > 0xFFFF) s = (s & 0xFFFF) + 2;
  return static_cast<std::uint16_t>(s);
}

// P gathers one bit per byte, high byte of j first, set where the byte was replaced. The
// replacement is built from P so far, which is then 1 to 15, so the result is neither 0x00 nor
// 0xFF. For j = 0x00FF and k = 0x1200 the results are j = 0x01FC, k = 0x120D and P = 13.
std::uint8_t ptAuthByt(std::uint16_t* j, std::uint16_t* k) {
  std::uint8_t b[4] = {static_cast<std::uint8_t>(*j >> 8), static_cast<std::uint8_t>(*j),
                       static_cast<std::uint8_t>(*k >> 8), static_cast<std::uint8_t>(*k)};
  unsigned p = 0;
  for (auto& bi : b) {
    p <<= 1;
    if (bi == 0) {
      ++p;
      bi = static_cast<std::uint8_t>(p);
    } else if (bi == 0xFF) {
      ++p;
      bi = static_cast<std::uint8_t>(0xFF - p);
    }
  }
  *j = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
  *k = static_cast<std::uint16_t>(b[2] << 8 | b[3]);
  return static_cast<std::uint8_t>(p);
}

// Folds the address and the header fields into two words, so a change to the checksum, length,
// sequence or reference after sealing can change the key. For version 0x12 and class/sub 0x31 the
// low byte of j starts as 0x33, before the checksum and length terms are mixed in.
void ptAuthKey(const std::uint8_t* hdr, std::uint32_t key_addr, std::uint16_t* j, std::uint16_t* k) {
  Byte a[4];
  std::memcpy(a, &key_addr, 4);  // network order: a1 first
  const unsigned len = Be16(hdr + 4), seq = Be16(hdr + 6), ref = Be16(hdr + 8), sum = Be16(hdr + 10);
  *j = static_cast<std::uint16_t>(((static_cast<unsigned>(a[0] ^ a[3]) << 8) | (hdr[0] | hdr[2])) ^ sum ^ (len & seq));
  *k = static_cast<std::uint16_t>(((static_cast<unsigned>(a[1] ^ a[2]) << 8) | (hdr[1] | hdr[3])) ^ sum ^ (len & ref));
}

// Fills X to T and leaves the masks A to D unset, so ptAuthSetMasks must run before the first
// ptAuthStep.
void ptAuthPrelude(PtAuthRegs* r, std::uint16_t j, std::uint16_t k) {
  const unsigned p = ptAuthByt(&j, &k);
  // P must come from the words before replacement, while the powers below use the replaced ones. P
  // = 13 gives q = 196; the largest P, 15, gives 256.
  const auto q = static_cast<std::uint16_t>((1 + p) * (1 + p));

  // Even powers of j up to the 8th, worked out under both moduli side by side. Powers of k follow
  // up to the 9th, and the two results for a power are later combined by XOR.
  const std::uint16_t j1_2 = ptAuthMul1(j, j), j2_2 = ptAuthMul2(j, j);
  const std::uint16_t j1_4 = ptAuthMul1(j1_2, j1_2), j2_4 = ptAuthMul2(j2_2, j2_2);
  const std::uint16_t j1_6 = ptAuthMul1(j1_2, j1_4), j2_6 = ptAuthMul2(j2_2, j2_4);
  const std::uint16_t j1_8 = ptAuthMul1(j1_2, j1_6), j2_8 = ptAuthMul2(j2_2, j2_6);

  const std::uint16_t k1_2 = ptAuthMul1(k, k), k2_2 = ptAuthMul2(k, k);
  const std::uint16_t k1_4 = ptAuthMul1(k1_2, k1_2), k2_4 = ptAuthMul2(k2_2, k2_2);
  const std::uint16_t k1_5 = ptAuthMul1(k, k1_4), k2_5 = ptAuthMul2(k, k2_4);
  const std::uint16_t k1_7 = ptAuthMul1(k1_2, k1_5), k2_7 = ptAuthMul2(k2_2, k2_5);
  const std::uint16_t k1_9 = ptAuthMul1(k1_2, k1_7), k2_9 = ptAuthMul2(k2_2, k2_7);

  std::uint16_t h4 = j1_4 ^ j2_4, h6 = j1_6 ^ j2_6, h8 = j1_8 ^ j2_8;
  std::uint16_t h5 = ptAuthMul2(k1_5 ^ k2_5, q), h7 = k1_7 ^ k2_7, h9 = k1_9 ^ k2_9;

  // The derived pairs get the same byte replacement, but their P values are not needed.
  ptAuthByt(&h4, &h5);
  ptAuthByt(&h6, &h7);
  ptAuthByt(&h8, &h9);
  r->X = h4;
  r->Y = h5;
  r->V = h6;
  r->W = h7;
  r->S = h8;
  r->T = h9;
}

void ptAuthSetMasks(PtAuthRegs* r, const PtAuthKeys& keys) {
  r->A = keys.wMaskA;
  r->B = keys.wMaskB;
  r->C = keys.wMaskC;
  r->D = keys.wMaskD;
}

// Mixes in one word. V turns by one bit per step while W stays fixed, so the same word acts
// differently at different positions and the order of steps matters.
void ptAuthStep(PtAuthRegs* r, std::uint16_t m) {
  r->V = static_cast<std::uint16_t>(r->V << 1 | r->V >> 15);
  const std::uint16_t e = r->V ^ r->W;
  r->X ^= m;
  r->Y ^= m;
  // f depends on Y and g on X, both after the XOR with m. Both must be ready before X is
  // overwritten below. The sums are cut to 16 bits before the masks apply.
  const auto f = static_cast<std::uint16_t>((static_cast<std::uint16_t>(e + r->Y) | r->A) & r->C);
  const auto g = static_cast<std::uint16_t>((static_cast<std::uint16_t>(e + r->X) | r->B) & r->D);
  r->X = ptAuthMul1(r->X, f);
  r->Y = ptAuthMul2(r->Y, g);
}

std::uint16_t ptAuthResult(const PtAuthRegs* r) { return r->X ^ r->Y; }

namespace {

std::uint16_t AuthCompute(const Byte* pkt, std::size_t size, std::uint32_t key_addr, int full,
                          const PtAuthKeys& keys) {
  if (!pkt || size < PT_PKT_HDR_SIZE) return 0;
  const std::size_t len = Be16(pkt + 4);
  if (PT_PKT_HDR_SIZE + len > size) return 0;
  // Short coverage takes in at most 9 payload bytes: a 20-byte payload gives 23 covered bytes, and
  // a 4-byte payload gives 18.
  const std::size_t covered = PT_PKT_HDR_SIZE + (full ? len : (len < PT_PKT_SHORT_COVER ? len : PT_PKT_SHORT_COVER));

  PtAuthRegs r;
  std::uint16_t j, k;
  ptAuthKey(pkt, key_addr, &j, &k);
  ptAuthPrelude(&r, j, k);
  ptAuthSetMasks(&r, keys);

  // Words go in from the end of the packet to its start. With 23 covered bytes, byte 22 comes
  // first, then words 10 to 7, then 5 to 0. Word 6 is the code's own field and is passed over;
  // with no payload the first loop does nothing.
  if (covered & 1) ptAuthStep(&r, pkt[covered - 1]);
  for (std::size_t w = covered / 2; w-- > 7;) ptAuthStep(&r, Be16(pkt + 2 * w));
  for (int w = 5; w >= 0; --w) ptAuthStep(&r, Be16(pkt + 2 * w));
  // S and T from the prelude close the computation, as two further message words.
  ptAuthStep(&r, r.S);
  ptAuthStep(&r, r.T);
  return ptAuthResult(&r);
}

// The computation under the codec's authentication lock.
std::uint16_t AuthLocked(const Byte* pkt, std::size_t size, std::uint32_t key_addr, int full,
                         const PtAuthKeys& keys) {
  // The result of the lock call is handed back to the unlock call, which needs it to match what
  // was done here.
  const bool taken = ptCodecAuthLock();
  const std::uint16_t code = AuthCompute(pkt, size, key_addr, full, keys);
  ptCodecAuthUnlock(taken);
  return code;
}

}  // namespace

std::uint16_t ptPktAuthCode(const std::uint8_t* pkt, std::size_t size, std::uint32_t key_addr, int full) {
  return AuthLocked(pkt, size, key_addr, full, ptAuthKeys());
}

PtKeyState ptPktKeyStateNow() {
  PtKeyState st{g_dwPtOwnIp.load(), ptStunIsEnabled() != 0, 0, 0};
  if (st.probe_enabled) {
    std::uint32_t mapped = 0;
    // mapped_ip stays 0 if the call fails, and ptPktSendKeyAddr then falls back to the own
    // address.
    if (ptStunGetMappedAddr(&mapped, nullptr) == 0) st.mapped_ip = mapped;
    ptStunGetLastRespAddr(&st.last_resp_ip, nullptr);
  }
  return st;
}

std::uint32_t ptPktSendKeyAddr(const std::uint8_t* pkt, std::size_t size, std::uint32_t options,
                               const PtKeyState& st, const PtAuthKeys& keys) {
  PtPktHeader h;
  if (!ptPktHeaderDecode(pkt, size, &h)) return htonl(st.own_ip);
  std::uint32_t key = st.own_ip;
  if (st.probe_enabled) {
    if (!(h.ucFlags & PT_PKT_F_OPTION)) {
      if (options & PT_SEND_OPT_RESP_KEY)
        key = st.last_resp_ip;
      else if (st.mapped_ip)
        key = st.mapped_ip;
    } else {
      // A probe payload keeps the own address as key, because ptPktRecvKeyAddr reads that address
      // from the payload. Other packets use the mapped address when it is known, to match the
      // source address the receiver sees.
      const bool family_probe = h.wLength >= 1 && size > PT_PKT_HDR_SIZE && pkt[PT_PKT_HDR_SIZE] == PT_OPT_FAMILY_PROBE;
      if (st.mapped_ip && !family_probe) key = st.mapped_ip;
    }
  }
  std::uint32_t fixed;
  // Checked last, so a fixed key wins over the probe and option choices above.
  if (FixedKey(h, keys, &fixed)) return fixed;
  return htonl(key);
}

std::uint32_t ptPktRecvKeyAddr(const std::uint8_t* pkt, std::size_t size, std::uint32_t src_ip,
                               const PtAuthKeys& keys) {
  PtPktHeader h;
  if (!ptPktHeaderDecode(pkt, size, &h)) return src_ip;
  std::uint32_t fixed;
  if (FixedKey(h, keys, &fixed)) return fixed;
  const std::size_t len = h.wLength;
  if (ClassOf(h.ucClassSub) == 5 && (h.ucFlags & PT_PKT_F_OPTION) && len >= 1 && PT_PKT_HDR_SIZE + len <= size &&
      pkt[PT_PKT_HDR_SIZE] == PT_OPT_FAMILY_PROBE) {
    std::uint32_t own;
    // A probe without a whole own-address element falls through to the source address.
    if (ProbeOwnAddr(pkt + PT_PKT_HDR_SIZE, static_cast<int>(len), &own)) return own;
  }
  return src_ip;
}

int ptPktSetAuthCode(PtPktNode* node, std::uint32_t options) {
  if (!node) return -1;
  Byte* pkt = ptPktNodePacket(node);
  const std::size_t room = ptPktNodeRoom(node);
  // One copy serves both the key address and the masks, so the two come from the same set.
  const PtAuthKeys keys = ptAuthKeys();
  const std::uint32_t key = ptPktSendKeyAddr(pkt, room, options, ptPktKeyStateNow(), keys);
  const int full = (pkt[3] & PT_PKT_F_SHORT_AUTH) ? 0 : 1;
  PutBe16(pkt + 12, AuthLocked(pkt, room, key, full, keys));
  return 0;
}
