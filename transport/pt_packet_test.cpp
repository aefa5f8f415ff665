/*
 * Checks the transport packet code bottom up: header fields and sequence numbers, checksum,
 * authentication code, then the choice of the address that keys that code. Expected values are
 * literals worked out apart from the tested code, and the three hand packets are reused from the
 * checksum tests through to the key tests. The tests share process-wide state, namely the sequence
 * counter, g_dwPtOwnIp and the loaded keys, so a test sets what it needs and the ones that change
 * the address or the keys put them back. The last test checks little itself: on request it writes
 * sealed packets to a file for an outside comparison.
 */
#include "transport/pt_packet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/config_store.h"
#include "tests/support/sim_root.h"
#include "transport/pt_msg.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A text that does not parse records a failure but does not stop the test; the zeroed struct then
// yields address 0.
std::uint32_t Ip(const char* dotted) {  // network order
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
  return a.s_addr;
}
std::uint32_t HostIp(const char* dotted) { return ntohl(Ip(dotted)); }

// Takes ints because table fields such as c.class_sub are ints, and a braced list of bytes would
// reject them as narrowing. Only the low 8 bits are kept.
Bytes Packet(std::initializer_list<int> hdr, std::initializer_list<int> payload = {}) {
  Bytes p;
  for (int b : hdr) p.push_back(static_cast<std::uint8_t>(b));
  for (int b : payload) p.push_back(static_cast<std::uint8_t>(b));
  return p;
}

// A send request: an address+data queue message.
struct Request {
  std::array<std::uint8_t, PT_MSG_MAX_SIZE> buf{};
  // The body is built first because ptMsgSetHeader needs the length that the build returns. Source
  // and kind go into the message header, the code into the body.
  Request(unsigned src, unsigned kind, std::uint32_t code, const Bytes& data = {}) {
    std::uint8_t addr[10];
    ptMcastAddrTlv(addr);
    const int n = ptMsgBuildAddrData(buf.data(), code, addr, 10, data.data(), static_cast<std::uint16_t>(data.size()));
    EXPECT_GT(n, 0);
    EXPECT_EQ(ptMsgSetHeader(buf.data(), src, kind, static_cast<unsigned>(n)), 0);
  }
  const void* get() const { return buf.data(); }
};

// A node big enough for any packet.
struct NodeBuf {
  // Aligned because the raw bytes are used as a PtPktNode.
  alignas(PtPktNode) std::uint8_t mem[PT_NODE_MAX_SIZE]{};
  // Initialises the same memory again on each call, so a pointer from an earlier call refers to
  // the same, reset node.
  PtPktNode* node() {
    auto* n = reinterpret_cast<PtPktNode*>(mem);
    ptPktNodeInit(n, PT_NODE_MAX_SIZE);
    return n;
  }
};

// --- header, class/sub and sequence ---

TEST(PacketHeader, ClassSubFromKindCodeAndSource) {
  // The high half of the result is the class and the low half the sub. The source matters as much
  // as kind and code: kind 2 with code 23 gives 0x53 from source 0 but 0x03 from source 5. A value
  // such as 0x03 still has class 0, which the header build refuses.
  const struct {
    unsigned src, kind;
    std::uint32_t code;
    int want;
  } cases[] = {
      // codes 1 and 3
      {0, 0, 1, 0},
      {4, 0, 1, 0x11},
      {5, 1, 3, 0x12},
      {4, 2, 1, 0x13},
      {5, 3, 1, 0x14},
      {0, 3, 3, 0},
      {0, 4, 1, 0},
      {0, 5, 1, 0x22},
      {2, 5, 3, 0x22},
      {0, 6, 1, 0x23},
      {0, 7, 3, 0x24},
      {4, 8, 1, 0x10},
      {0, 9, 1, 0},
      {5, 200, 3, 0x10},
      // kind 0
      {0, 0, 10, 0x31},
      {3, 0, 12, 0x31},
      {0, 0, 19, 0x01},
      {0, 0, 0, 0x01},
      // kind 1
      {5, 1, 14, 0x12},
      {0, 1, 17, 0x12},
      {0, 1, 19, 0x32},
      {0, 1, 21, 0x32},
      {0, 1, 10, 0x02},
      {0, 1, 18, 0x02},
      // kind 2
      {0, 2, 23, 0x53},
      {5, 2, 23, 0x03},
      {0, 2, 24, 0x53},
      {1, 2, 24, 0x03},
      {0, 2, 25, 0x53},
      {5, 2, 26, 0x53},
      {4, 2, 25, 0x03},
      {0, 2, 27, 0x33},
      {2, 2, 29, 0x33},
      {0, 2, 28, 0x03},
      // kind 3
      {0, 3, 33, 0x54},
      {5, 3, 34, 0x54},
      {4, 3, 33, 0x04},
      {5, 3, 31, 0x54},
      {0, 3, 31, 0x04},
      {5, 3, 32, 0x54},
      {0, 3, 35, 0x34},
      {3, 3, 37, 0x34},
      {0, 3, 23, 0x04},
      // kinds 4 and up with other codes
      {0, 4, 10, 0},
      {0, 7, 14, 0},
      {5, 12, 33, 0},
  };
  for (const auto& c : cases) {
    Request r(c.src, c.kind, c.code);
    EXPECT_EQ(ptPktClassSub(r.get()), c.want) << "src " << c.src << " kind " << c.kind << " code " << c.code;
  }
  EXPECT_EQ(ptPktClassSub(nullptr), 0);
  // The same message has node type 0x2C from source 0 and from 4 to 6, and type 0 from 1 to 3.
  for (unsigned src = 0; src <= 6; ++src) {
    Request r(src, 5, 1);
    EXPECT_EQ(ptPktNodeType(r.get(), 0), (src == 0 || src >= 4) ? 0x2C : 0) << src;
  }
}

TEST(PacketHeader, BuildWritesEveryFieldAndRefusesClassZero) {
  NodeBuf nb;
  PtPktNode* n = nb.node();
  // The build steps the counter before using it, so the first header below carries 0x0101.
  ptPktSetSeq(0x0100);

  Request msg(0, 5, 1, {'h', 'e', 'l', 'l', 'o'});
  ASSERT_EQ(ptPktBuildHeader(n, msg.get(), 0x84, PT_PKT_NO_REF), 0);
  // Length 5 and sequence 0x0101 stand high byte first, and PT_PKT_NO_REF appears as FF FF. The
  // last four bytes, checksum and code, stay zero because they are filled in later steps.
  const Bytes want = Packet({0x12, 0x2C, 0x22, 0x84, 0x00, 0x05, 0x01, 0x01, 0xFF, 0xFF, 0, 0, 0, 0});
  EXPECT_EQ(Bytes(ptPktNodePacket(n), ptPktNodePacket(n) + 14), want);

  // An ACK request: no payload, the reference as given.
  std::uint16_t len = 99;
  // The two data bytes are the reference in the sender's little-endian memory order, 0x1234. They
  // travel in the header, so the payload length changes from 99 to 0.
  Request ack(5, 1, 14, {0x34, 0x12});
  EXPECT_EQ(ptPktIsAckNak(ack.get(), &len), 1);
  EXPECT_EQ(len, 0);
  ASSERT_EQ(ptPktBuildHeader(n, ack.get(), PT_PKT_F_ACK, 0x1234), 0);
  EXPECT_EQ(Bytes(ptPktNodePacket(n), ptPktNodePacket(n) + 14),
            Packet({0x12, 0x2C, 0x12, 0x01, 0, 0, 0x01, 0x02, 0x12, 0x34, 0, 0, 0, 0}));
  Request three(5, 1, 15, {1, 2, 3});
  EXPECT_EQ(ptPktIsAckNak(three.get(), &len), 0);  // 3 data bytes: not an ACK
  // Two data bytes are not enough either: the code must be an ACK or NAK code, and 18 is neither.
  Request other(5, 1, 18, {1, 2});
  EXPECT_EQ(ptPktIsAckNak(other.get(), &len), 0);

  // Class 0: refused, but the header is written and the number is gone.
  Request bad(0, 0, 19, {1});
  EXPECT_EQ(ptPktBuildHeader(n, bad.get(), 0x04, PT_PKT_NO_REF), -1);
  EXPECT_EQ(ptPktNodePacket(n)[2], 0x01);
  // Three builds since 0x0100, the refused one included, have used 0x0101, 0x0102 and 0x0103.
  EXPECT_EQ(ptPktCurSeq(), 0x0103);

  // Refusals that take no number.
  EXPECT_EQ(ptPktBuildHeader(nullptr, msg.get(), 0, 0), -1);
  EXPECT_EQ(ptPktBuildHeader(n, nullptr, 0, 0), -1);
  alignas(PtPktNode) std::uint8_t small_mem[PT_NODE_FIXED + 4];
  auto* small = reinterpret_cast<PtPktNode*>(small_mem);
  ptPktNodeInit(small, sizeof small_mem);  // room for 6 payload bytes
  // One byte more than the small node can hold. The size is checked before a number is taken, so
  // the counter is still 0x0103 afterwards.
  Request seven(0, 5, 1, Bytes(7, 1));
  EXPECT_EQ(ptPktBuildHeader(small, seven.get(), 0, 0), -1);
  EXPECT_EQ(ptPktCurSeq(), 0x0103);
}

// 0xFFFF is what the header carries for "no reference", so a packet with that number could not be
// referred to by an ACK. The counter goes from 0xFFFE straight to 0.
TEST(PacketHeader, SequenceSkipsAllOnes) {
  ptPktSetSeq(0);
  EXPECT_EQ(ptPktNextSeq(), 1);
  ptPktSetSeq(0xFFFD);
  EXPECT_EQ(ptPktNextSeq(), 0xFFFE);
  EXPECT_EQ(ptPktNextSeq(), 0);
  EXPECT_EQ(ptPktNextSeq(), 1);
  // Setting the reserved value directly must not leave it as the current number either.
  ptPktSetSeq(0xFFFF);
  EXPECT_NE(ptPktCurSeq(), 0xFFFF);
  // 70000 steps exceed the 65535 usable numbers, so the loop passes the wrap at least once. ASSERT
  // stops at the first hit instead of reporting thousands.
  for (int i = 0; i < 70000; ++i) ASSERT_NE(ptPktNextSeq(), 0xFFFF);
}

// --- checksum ---

// Worked by hand from the packet layout: header-only, odd total with the
// last byte unshifted, and a short-coverage ACK.
const Bytes kHand1 = Packet({0x12, 0x2C, 0x22, 0x04, 0, 0, 0, 1, 0xFF, 0xFF, 0xCB, 0xCE, 0, 0});
// The header words without checksum and code fold to 0x46EF. The payload words plus the last byte
// as 0x00FF add 0x1BCF2, which makes 0x203E1, folded 0x03E3, and its complement is 0xFC1C.
const Bytes kHand2 = Packet({0x12, 0x2C, 0x22, 0x84, 0, 11, 0x12, 0x34, 0xFF, 0xFF, 0xFC, 0x1C, 0, 0},
                            {0xAA, 0xBB, 0xCC, 0xDD, 0x00, 0x02, 0x42, 0x00, 0x02, 0x59, 0xFF});
// 0x122C + 0x1281 + 0x0005 + 0x1234 = 0x36E6, whose complement is 0xC919.
const Bytes kHand3 = Packet({0x12, 0x2C, 0x12, 0x81, 0, 0, 0, 5, 0x12, 0x34, 0xC9, 0x19, 0, 0});

TEST(PacketChecksum, HandVectorsAndWhatItCovers) {
  // 0x122C + 0x2204 + 0x0001 + 0xFFFF = 0x13430. The carry is added back to give 0x3431, and the
  // complement is 0xCBCE.
  EXPECT_EQ(ptPktChecksum(kHand1.data(), kHand1.size()), 0xCBCE);
  EXPECT_EQ(ptPktChecksum(kHand2.data(), kHand2.size()), 0xFC1C);
  EXPECT_EQ(ptPktChecksum(kHand3.data(), kHand3.size()), 0xC919);

  // Neither the checksum nor the authentication field counts.
  Bytes p = kHand2;
  p[10] ^= 0x5A;
  p[11] ^= 0x11;
  p[12] = 0x77;
  p[13] = 0x99;
  EXPECT_EQ(ptPktChecksum(p.data(), p.size()), 0xFC1C);
  // Bytes behind the declared payload do not count; a payload that reaches
  // past the bytes given is not read.
  p.push_back(0x42);
  EXPECT_EQ(ptPktChecksum(p.data(), p.size()), 0xFC1C);
  // The header declares 11 payload bytes, so 25 bytes are needed and 24 are refused with 0. The
  // next case is one byte short of the 14-byte header itself.
  EXPECT_EQ(ptPktChecksum(kHand2.data(), kHand2.size() - 1), 0);
  EXPECT_EQ(ptPktChecksum(kHand2.data(), 13), 0);
  EXPECT_EQ(ptPktChecksum(nullptr, 20), 0);

  NodeBuf nb;
  PtPktNode* n = nb.node();
  std::memcpy(ptPktNodePacket(n), kHand2.data(), kHand2.size());
  // Cleared so that the bytes checked below can only come from the call. The result does not
  // depend on them, since the field is left out of the sum.
  ptPktNodePacket(n)[10] = ptPktNodePacket(n)[11] = 0;
  EXPECT_EQ(ptPktSetChecksum(n), 0);
  EXPECT_EQ(ptPktNodePacket(n)[10], 0xFC);
  EXPECT_EQ(ptPktNodePacket(n)[11], 0x1C);
  EXPECT_EQ(ptPktSetChecksum(nullptr), -1);
}

// --- authentication code: building blocks ---

TEST(PacketAuth, MultiplicationsAreModularProducts) {
  // MUL1 is x*y modulo 0xFFFF and MUL2 modulo 0xFFFE, up to the choice of
  // representative; the corners force every carry.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> xs = {{0, 0},           {0xFFFF, 0xFFFF}, {0xFFFF, 1},
                                                             {0x8000, 2},      {0x8000, 0x8000}, {0xFFFE, 0xFFFE},
                                                             {0x8001, 0xFFFF}, {0x1234, 0x5678}};
  // A fixed seed gives the same pairs on each run, so a failure can be reproduced.
  std::mt19937 rng(5);
  for (int i = 0; i < 20000; ++i) xs.push_back({static_cast<std::uint16_t>(rng()), static_cast<std::uint16_t>(rng())});
  for (auto [x, y] : xs) {
    const std::uint64_t p = static_cast<std::uint64_t>(x) * y;
    // With the product split into halves U and L, 0x10000 leaves 1 modulo 0xFFFF, so U + L has the
    // right remainder. Remainders are compared because 0 and 0xFFFF stand for the same value.
    ASSERT_EQ(ptAuthMul1(x, y) % 0xFFFF, p % 0xFFFF) << x << " " << y;
    // Here 0x10000 leaves 2, so the sum is 2U + L, and a carry out of the doubling is worth
    // another 2.
    ASSERT_EQ(ptAuthMul2(x, y) % 0xFFFE, p % 0xFFFE) << x << " " << y;
    std::uint16_t u, l;
    ptAuthMul(x, y, &u, &l);
    ASSERT_EQ((static_cast<std::uint32_t>(u) << 16) | l, p);
    // Without the doubling correction MUL2A differs from MUL2 exactly when
    // the doubling carries.
    ASSERT_EQ(ptAuthMul2a(x, y) == ptAuthMul2(x, y), u < 0x8000) << x << " " << y;
  }
  // 0xFFFF * 0xFFFF = 0xFFFE0001: U + L = 0xFFFF without a carry; the
  // doubling 0x1FFFC carries to 0xFFFE, and 0xFFFE + 1 does not.
  EXPECT_EQ(ptAuthMul1(0xFFFF, 0xFFFF), 0xFFFF);
  EXPECT_EQ(ptAuthMul2(0xFFFF, 0xFFFF), 0xFFFF);
  // 0x8000 * 0x8000 = 0x40000000: U = 0x4000, L = 0; the doubling does not
  // carry, so MUL2 and MUL2A agree on 0x8000.
  EXPECT_EQ(ptAuthMul2(0x8000, 0x8000), 0x8000);
  EXPECT_EQ(ptAuthMul2a(0x8000, 0x8000), 0x8000);
  // 0xFFFF * 0x8001 = 0x8000 7FFF: the doubling of 0x8000 carries (+2).
  EXPECT_EQ(ptAuthMul2(0xFFFF, 0x8001), 0x8001);
  // Without the +2 the doubled 0x8000 leaves 0 in 16 bits, and adding L gives just 0x7FFF.
  EXPECT_EQ(ptAuthMul2a(0xFFFF, 0x8001), 0x7FFF);
}

// The bytes are taken from the high byte of j to the low byte of k. P doubles at each byte and
// gains 1 if that byte is 0x00 or 0xFF; a zero byte then becomes P and an all-ones byte 0xFF - P.
// For 0x00FF, 0x12FF this gives 01, FC, 12 kept, F2.
TEST(PacketAuth, BytReplacesZeroAndAllOnesBytes) {
  const struct {
    std::uint16_t j, k, want_j, want_k;
    int p;
  } cases[] = {
      {0x1234, 0x5678, 0x1234, 0x5678, 0},  {0x0000, 0x0000, 0x0103, 0x070F, 15},  // P 1, 3, 7, 15
      {0xFFFF, 0xFFFF, 0xFEFC, 0xF8F0, 15},                                        // 0xFF - P
      {0x00FF, 0x12FF, 0x01FC, 0x12F2, 13},                                        // P 1, 3, 6 (0x12 kept), 13
      {0x0B00, 0xFFB4, 0x0B01, 0xFCB4, 6},                                         // P 0, 1, 3, 6
  };
  for (const auto& c : cases) {
    // Copies, because ptAuthByt changes both words in place and the failure text needs the
    // originals.
    std::uint16_t j = c.j, k = c.k;
    EXPECT_EQ(ptAuthByt(&j, &k), c.p) << std::hex << c.j << " " << c.k;
    EXPECT_EQ(j, c.want_j) << std::hex << c.j;
    EXPECT_EQ(k, c.want_k) << std::hex << c.k;
  }
}

// --- authentication code: whole packets worked by hand ---

struct HandStep {
  // One step of the worked example: m is the word fed to ptAuthStep, and x, y and v are what r.X,
  // r.Y and r.V must hold afterwards.
  std::uint16_t m, x, y, v;
};

TEST(PacketAuth, HandVectorWithEveryRegister) {
  // Header-only packet, key 10.10.10.20, the default masks.
  std::uint16_t j, k;
  ptAuthKey(kHand1.data(), Ip("10.10.10.20"), &j, &k);
  EXPECT_EQ(j, 0xD5FC);
  EXPECT_EQ(k, 0xCBE2);
  PtAuthRegs r{};
  // Fills the six registers from the key pair alone, before any packet word is used. They are
  // compared first, so a wrong start is told apart from a wrong step.
  ptAuthPrelude(&r, j, k);
  EXPECT_EQ((std::array<std::uint16_t, 6>{r.X, r.Y, r.V, r.W, r.S, r.T}),
            (std::array<std::uint16_t, 6>{0x898A, 0x190E, 0x72FB, 0xE98C, 0x0A3B, 0x9F7F}));
  // Must come before the first ptAuthStep. The default masks are named here so that the steps do
  // not depend on what is loaded.
  ptAuthSetMasks(&r, ptAuthDefaultKeys());
  // The words are the header read backwards from the checksum at offset 10 to offset 0, leaving
  // out the code field, and then S and T from the prelude. In the v column each value is the one
  // before rotated left by one bit: 0x72FB, 0xE5F6, 0xCBED.
  const HandStep steps[] = {
      {0xCBCE, 0x51CA, 0x3852, 0xE5F6}, {0xFFFF, 0x6F47, 0x9243, 0xCBED}, {0x0001, 0x1B87, 0x17D0, 0x97DB},
      {0x0000, 0xCAE9, 0x1776, 0x2FB7}, {0x2204, 0xB542, 0xC742, 0x5F6E}, {0x122C, 0x0281, 0x4B2E, 0xBEDC},
      {0x0A3B, 0x23AC, 0xE8E7, 0x7DB9}, {0x9F7F, 0xA644, 0xDCA4, 0xFB72},
  };
  for (const auto& s : steps) {
    ptAuthStep(&r, s.m);
    EXPECT_EQ(r.X, s.x) << std::hex << s.m;
    EXPECT_EQ(r.Y, s.y) << std::hex << s.m;
    EXPECT_EQ(r.V, s.v) << std::hex << s.m;
  }
  // The result is the last X and Y combined by exclusive or: 0xA644 ^ 0xDCA4 = 0x7AE0.
  EXPECT_EQ(ptAuthResult(&r), 0x7AE0);
  // The one-call form uses the loaded keys, so it agrees with the steps only while those are the
  // defaults.
  EXPECT_EQ(ptPktAuthCode(kHand1.data(), kHand1.size(), Ip("10.10.10.20"), 1), 0x7AE0);
}

TEST(PacketAuth, HandVectorShortCoverageOddLength) {
  // 11 payload bytes, flag 0x80: the ninth payload byte alone, then words
  // 10 down to 7, then the header.
  std::uint16_t j, k;
  ptAuthKey(kHand2.data(), Ip("192.168.1.7"), &j, &k);
  EXPECT_EQ(j, 0x3B2E);
  EXPECT_EQ(k, 0x55BB);
  // The last argument 0 selects short coverage. The tenth and eleventh payload bytes, 0x59 and
  // 0xFF, are then left out, although the checksum counts them.
  EXPECT_EQ(ptPktAuthCode(kHand2.data(), kHand2.size(), Ip("192.168.1.7"), 0), 0x53A4);
}

TEST(PacketAuth, CoverageAndWhatTheCodeDependsOn) {
  std::mt19937 rng(11);
  Bytes p = Packet({0x12, 0x2C, 0x22, 0x04, 0, 40, 0x10, 0x20, 0xFF, 0xFF, 0, 0, 0, 0});
  for (int i = 0; i < 40; ++i) p.push_back(static_cast<std::uint8_t>(rng()));
  // A nonzero checksum byte that need not be right: the code covers bytes 10 and 11 but does not
  // verify them.
  p[10] = 0x3C;
  const std::uint32_t key = Ip("10.1.2.3");
  const std::uint16_t full = ptPktAuthCode(p.data(), p.size(), key, 1);
  const std::uint16_t part = ptPktAuthCode(p.data(), p.size(), key, 0);
  // Flips one bit per payload byte. With full coverage each flip must change the code; with short
  // coverage only those in the first nine bytes may.
  for (std::size_t i = 14; i < p.size(); ++i) {
    Bytes q = p;
    q[i] ^= 0x01;
    EXPECT_NE(ptPktAuthCode(q.data(), q.size(), key, 1), full) << "payload byte " << i - 14;
    if (i < 14 + 9)
      EXPECT_NE(ptPktAuthCode(q.data(), q.size(), key, 0), part) << "payload byte " << i - 14;
    else
      EXPECT_EQ(ptPktAuthCode(q.data(), q.size(), key, 0), part) << "payload byte " << i - 14;
  }
  // Bytes 12 and 13 are missing from the list because they hold the code itself. Flipping bytes 4
  // or 5 declares more payload than is given, for example 168 instead of 40, so those two differ
  // by way of the refusal value 0.
  for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}) {
    Bytes q = p;
    q[static_cast<std::size_t>(i)] ^= 0x80;
    EXPECT_NE(ptPktAuthCode(q.data(), q.size(), key, 1), full) << "header byte " << i;
  }
  Bytes own = p;
  own[12] = 0xAB;
  own[13] = 0xCD;
  EXPECT_EQ(ptPktAuthCode(own.data(), own.size(), key, 1), full);
  EXPECT_NE(ptPktAuthCode(p.data(), p.size(), Ip("10.1.2.4"), 1), full);
  // The length in the key is the real payload length, also under short
  // coverage: the 40-byte payload does not key like a 9-byte one.
  Bytes nine(p.begin(), p.begin() + 14 + 9);
  // The declared length must match the shortened packet, or the call would return 0 without
  // computing a code.
  nine[5] = 9;
  EXPECT_NE(ptPktAuthCode(nine.data(), nine.size(), key, 0), part);
  // Nothing past the bytes given is read.
  EXPECT_EQ(ptPktAuthCode(p.data(), p.size() - 1, key, 1), 0);
  EXPECT_EQ(ptPktAuthCode(nullptr, 100, key, 1), 0);
}

// --- key addresses ---

TEST(PacketKeys, SendSideRules) {
  const PtAuthKeys& keys = ptAuthDefaultKeys();
  // The built-in addresses are kept in host order, whereas ptPktSendKeyAddr returns network order.
  const std::uint32_t k1 = htonl(keys.adwKeyAddr[0]), k2 = htonl(keys.adwKeyAddr[1]), k3 = htonl(keys.adwKeyAddr[2]);
  const std::uint32_t own = HostIp("10.10.10.20"), mapped = HostIp("203.0.113.5"), resp = HostIp("198.51.100.7");
  // The fields are own address, probing on or off, mapped address and responder address, in host
  // order. A mapped address of 0 means none is known yet.
  const PtKeyState off{own, false, mapped, resp};
  const PtKeyState on_none{own, true, 0, resp};
  const PtKeyState on{own, true, mapped, resp};
  // Classes 3 and 4 and short ACKs or NAKs use a built-in address whatever the state or option.
  // Otherwise a probe payload, family 1, keeps the own address. Without an option payload, option
  // 8 picks the responder, and failing that a mapped address is preferred to the own one.
  const struct {
    const char* what;
    int class_sub, flags;
    int family;  // first payload byte, -1 none
    std::uint32_t options;
    const PtKeyState& st;
    std::uint32_t want;
  } cases[] = {
      {"probe off", 0x22, 0x04, -1, 0, off, htonl(own)},
      {"probe off, option 8", 0x22, 0x04, -1, 8, off, htonl(own)},
      {"probe on, nothing mapped", 0x22, 0x04, -1, 0, on_none, htonl(own)},
      {"probe on, mapped", 0x22, 0x04, -1, 0, on, htonl(mapped)},
      {"option 8 over mapped", 0x22, 0x04, -1, 8, on, htonl(resp)},
      {"option 8, nothing mapped", 0x54, 0x04, -1, 8, on_none, htonl(resp)},
      {"probe payload keeps own", 0x53, 0x44, 1, 0, on, htonl(own)},
      {"other option family mapped", 0x54, 0x44, 2, 0, on, htonl(mapped)},
      {"option payload ignores option 8", 0x54, 0x44, 2, 8, on, htonl(mapped)},
      {"option payload, nothing mapped", 0x54, 0x44, 2, 0, on_none, htonl(own)},
      {"short ACK", 0x12, 0x81, -1, 0, on, k1},
      {"short NAK", 0x12, 0x82, -1, 8, off, k1},
      {"full ACK", 0x12, 0x01, -1, 0, off, htonl(own)},
      {"full ACK, mapped", 0x12, 0x01, -1, 0, on, htonl(mapped)},
      {"class 1, short, no ACK", 0x11, 0x80, -1, 0, off, htonl(own)},
      {"class 3", 0x31, 0x80, -1, 0, on, k2},
      {"class 4", 0x43, 0x00, -1, 8, on, k3},
  };
  for (const auto& c : cases) {
    // The declared length has to follow the optional family byte: 0 without it, 1 with it.
    Bytes p = Packet({0x12, 0x2C, c.class_sub, c.flags, 0, c.family < 0 ? 0 : 1, 0, 7, 0xFF, 0xFF, 0, 0, 0, 0});
    if (c.family >= 0) p.push_back(static_cast<std::uint8_t>(c.family));
    EXPECT_EQ(ptPktSendKeyAddr(p.data(), p.size(), c.options, c.st, keys), c.want) << c.what;
  }
}

TEST(PacketKeys, ReceiveSideRules) {
  const PtAuthKeys& keys = ptAuthDefaultKeys();
  const std::uint32_t src = Ip("10.10.10.2");
  // Probe payload: family 1, type 2, element 2 (the destination) first,
  // then element 1 (the sender's own address 198.18.0.9, port 5588).
  const Bytes probe = {1, 2, 2, 8, 0, 1, 0x15, 0xD4, 10, 10, 10, 20, 1, 8, 0, 1, 0x15, 0xD4, 198, 18, 0, 9};
  // Mirrors the send rules. A probe is sealed with its sender's own address, which can differ from
  // the datagram's source, so the receiver takes it from element 1. If that element is absent, cut
  // short or too small for an address, the source address is used instead.
  const struct {
    const char* what;
    int class_sub, flags;
    Bytes payload;
    std::uint32_t want;
  } cases[] = {
      {"call-server message", 0x21, 0x04, {1, 2, 3}, src},
      {"short ACK", 0x12, 0x81, {}, htonl(keys.adwKeyAddr[0])},
      {"short NAK", 0x12, 0x82, {}, htonl(keys.adwKeyAddr[0])},
      {"full ACK", 0x12, 0x01, {}, src},
      {"class 3", 0x33, 0x00, {}, htonl(keys.adwKeyAddr[1])},
      {"class 4", 0x41, 0x00, {}, htonl(keys.adwKeyAddr[2])},
      {"probe with its own address", 0x54, 0x44, probe, Ip("198.18.0.9")},
      {"probe without element 1", 0x53, 0x44, Bytes(probe.begin(), probe.begin() + 12), src},
      {"probe with element 1 cut short", 0x53, 0x44, Bytes(probe.begin(), probe.end() - 1), src},
      {"probe element 1 shorter than an address", 0x53, 0x44, {1, 1, 1, 4, 0, 1, 2, 3}, src},
      {"probe payload without the option flag", 0x53, 0x04, probe, src},
      {"discovery family", 0x53, 0x44, {2, 1, 1, 8, 0, 1, 0, 0, 1, 2, 3, 4}, src},
      {"class 6", 0x61, 0x44, probe, src},
  };
  for (const auto& c : cases) {
    Bytes p =
        Packet({0x12, 0x21, c.class_sub, c.flags, 0, static_cast<int>(c.payload.size()), 0, 7, 0xFF, 0xFF, 0, 0, 0, 0});
    p.insert(p.end(), c.payload.begin(), c.payload.end());
    EXPECT_EQ(ptPktRecvKeyAddr(p.data(), p.size(), src, keys), c.want) << c.what;
  }
  // Element 1 beyond the declared payload (but inside the datagram) is not
  // looked at.
  Bytes p = Packet({0x12, 0x21, 0x54, 0x44, 0, 12, 0, 7, 0xFF, 0xFF, 0, 0, 0, 0});
  p.insert(p.end(), probe.begin(), probe.end());
  Bytes q(probe.begin(), probe.begin() + 12);
  std::copy(q.begin(), q.end(), p.begin() + 14);
  std::copy(probe.begin() + 12, probe.end(), p.begin() + 14 + 12);
  // The 12 declared bytes end with element 2, and element 1 starts at payload byte 12, so the
  // source address is the answer.
  EXPECT_EQ(ptPktRecvKeyAddr(p.data(), p.size(), src, keys), src);
}

TEST(PacketKeys, SetAuthCodeSealsWithTheOwnAddress) {
  // Packet and address are those of the short-coverage hand vector, so bytes 12 and 13 must
  // receive the same 0x53A4, high byte first.
  g_dwPtOwnIp = HostIp("192.168.1.7");
  NodeBuf nb;
  PtPktNode* n = nb.node();
  std::memcpy(ptPktNodePacket(n), kHand2.data(), kHand2.size());
  ASSERT_EQ(ptPktSetAuthCode(n, 0), 0);
  EXPECT_EQ(ptPktNodePacket(n)[12], 0x53);
  EXPECT_EQ(ptPktNodePacket(n)[13], 0xA4);
  EXPECT_EQ(ptPktSetAuthCode(nullptr, 0), -1);
  g_dwPtOwnIp = 0;
}

// --- the built-in keys as settings of the store ---

class AuthKeysStore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ConfigParamInit(), 0); }
  void TearDown() override {
    // The store is emptied before the reload, because the reload reads it. In the other order this
    // test's masks would stay in force for later tests.
    ConfigClearAll();
    ptAuthLoadKeys();
  }
  // As a member it is built before SetUp and destroyed after TearDown, so it exists during both
  // calls into the store.
  tkrb::test::SimRoot root_;
};

TEST_F(AuthKeysStore, SettingsOverrideDefaultsAndBadOnesFallBack) {
  ptAuthLoadKeys();
  PtAuthKeys k = ptAuthKeys();
  EXPECT_EQ(std::memcmp(&k, &ptAuthDefaultKeys(), sizeof k), 0);
  EXPECT_EQ(ptAuthKeyName(0), "PTAUTHMASKA");
  EXPECT_EQ(ptAuthKeyName(6), "PTAUTHKEYADDR3");

  const struct {
    const char* name;
    const char* value;
  } good[] = {{"PTAUTHMASKA", "0x1111"},
              {"PTAUTHMASKB", "514"},
              {"PTAUTHMASKC", "0xf0f0"},
              {"PTAUTHMASKD", "0x7777"},
              {"PTAUTHKEYADDR2", "1.2.3.4"}};
  for (const auto& g : good) ASSERT_EQ(ConfigSetParam(g.name, g.value), CONFIG_OK);
  // The store accepts the malformed text. It is ptAuthLoadKeys that judges each setting, and a bad
  // one costs only its own value, not the good ones next to it.
  ASSERT_EQ(ConfigSetParam("PTAUTHKEYADDR1", "1.2.3"), CONFIG_OK);    // bad: default stays
  ASSERT_EQ(ConfigSetParam("PTAUTHKEYADDR3", "0x12345"), CONFIG_OK);  // bad
  ptAuthLoadKeys();
  k = ptAuthKeys();
  EXPECT_EQ(k.wMaskA, 0x1111);
  // Masks may be decimal: 514 is 0x0202.
  EXPECT_EQ(k.wMaskB, 0x0202);
  EXPECT_EQ(k.wMaskC, 0xF0F0);
  EXPECT_EQ(k.wMaskD, 0x7777);
  EXPECT_EQ(k.adwKeyAddr[1], 0x01020304u);
  EXPECT_EQ(k.adwKeyAddr[0], ptAuthDefaultKeys().adwKeyAddr[0]);
  EXPECT_EQ(k.adwKeyAddr[2], ptAuthDefaultKeys().adwKeyAddr[2]);

  // Worked by hand with these masks: a short-coverage ACK whose key pair
  // has a zero byte and an all-ones byte for BYT to replace.
  std::uint16_t j, kk;
  ptAuthKey(kHand3.data(), Ip("201.54.0.0"), &j, &kk);
  EXPECT_EQ(j, 0x000B);
  EXPECT_EQ(kk, 0xFFB4);
  PtAuthRegs r{};
  // The prelude receives the pair unreplaced and applies BYT itself. By the rule tested above, 00
  // 0B FF B4 becomes 01 0B FA B4 with P ending at 10.
  ptAuthPrelude(&r, j, kk);
  EXPECT_EQ((std::array<std::uint16_t, 6>{r.X, r.Y, r.V, r.W, r.S, r.T}),
            (std::array<std::uint16_t, 6>{0x5716, 0xC02E, 0xC1C8, 0x9417, 0x1AFE, 0xBDF4}));
  EXPECT_EQ(ptPktAuthCode(kHand3.data(), kHand3.size(), Ip("201.54.0.0"), 0), 0xC96E);
}

TEST(AuthKeysText, Parsers) {
  EXPECT_EQ(ptAuthParseMask("0xFFFF"), 0xFFFF);
  EXPECT_EQ(ptAuthParseMask("65535"), 0xFFFF);
  // Zero is a valid mask, so a refusal has to be distinguishable from the value 0.
  EXPECT_EQ(ptAuthParseMask("0"), 0);
  // The range ends at 0xFFFF, and the whole text must be the number: a sign, a leading blank or
  // trailing letters are refused, although strtoul would accept them.
  for (const char* bad : {"", "0x", "65536", "0x10000", "12a", "-1", "0x1g", " 1"})
    EXPECT_FALSE(ptAuthParseMask(bad)) << bad;
  // The first number becomes the highest byte: 165 is 0xA5, 195 is 0xC3, 90 is 0x5A and 60 is
  // 0x3C.
  EXPECT_EQ(ptAuthParseAddr("165.195.90.60"), 0xA5C35A3Cu);
  EXPECT_EQ(ptAuthParseAddr("0.0.0.0"), 0u);
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1..2.3", "1.2.3.4 ", "1.2.3.0004"})
    EXPECT_FALSE(ptAuthParseAddr(bad)) << bad;
}

// --- sealed packets for the call-server peer's differential test ---
//
// With TKRB_PT_VECTORS=<file> this writes random packets sealed by this
// code, one JSON object per line, for tests/system/test_transport_codec.py.
// TKRB_PT_VECTOR_SEED picks the packets; TKRB_PT_VECTOR_KEYS holds
// NAME=VALUE;... settings of the store to seal with.

std::string Hex(const std::uint8_t* p, std::size_t n) {
  std::string s;
  // Two digits and the terminator that snprintf writes.
  char b[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// Expects network order, so a host-order address has to go through htonl first.
std::string Dotted(std::uint32_t net) {
  char b[INET_ADDRSTRLEN];
  in_addr a{};
  a.s_addr = net;
  return inet_ntop(AF_INET, &a, b, sizeof b);
}

TEST(SealVectors, Dump) {
  const char* path = std::getenv("TKRB_PT_VECTORS");
  // The skip leaves the test at once, so an ordinary run touches neither the store nor a file.
  if (!path) GTEST_SKIP() << "TKRB_PT_VECTORS not set";
  const char* seed_s = std::getenv("TKRB_PT_VECTOR_SEED");
  const char* keys_s = std::getenv("TKRB_PT_VECTOR_KEYS");
  tkrb::test::SimRoot root;
  ASSERT_EQ(ConfigParamInit(), 0);
  if (keys_s) {
    std::string all = keys_s;
    // Walks the list by semicolons: "A=1;B=2" gives the pieces at 0 and 4, and pos then becomes 8,
    // past the end. Pieces without "=" are passed over, and only the first "=" splits, so a value
    // may contain more of them.
    for (std::size_t pos = 0; pos < all.size();) {
      std::size_t end = all.find(';', pos);
      if (end == std::string::npos) end = all.size();
      const std::string kv = all.substr(pos, end - pos);
      const std::size_t eq = kv.find('=');
      if (eq != std::string::npos) {
        ASSERT_EQ(ConfigSetParam(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str()), 0);
      }
      pos = end + 1;
    }
  }
  // After the settings are stored, since only this call turns them into the keys used for sealing.
  ptAuthLoadKeys();
  FILE* f = std::fopen(path, "w");
  ASSERT_NE(f, nullptr);
  std::mt19937 rng(seed_s ? static_cast<unsigned>(std::atoi(seed_s)) : 1);
  const int class_subs[] = {0x12, 0x21, 0x22, 0x23, 0x24, 0x31, 0x33, 0x34, 0x41, 0x53, 0x54, 0x11, 0x62};
  const PtAuthKeys keys = ptAuthKeys();
  NodeBuf nb;
  for (int i = 0; i < 600; ++i) {
    PtPktNode* n = nb.node();
    std::uint8_t* p = ptPktNodePacket(n);
    // Three draws in ten give 0 to 11 payload bytes, close to the nine-byte limit of short
    // coverage. Six give up to 199 and one up to 1006.
    const int pick = static_cast<int>(rng() % 10);
    const int len = pick < 3   ? static_cast<int>(rng() % 12)
                    : pick < 9 ? static_cast<int>(rng() % 200)
                               : static_cast<int>(rng() % 1007);
    const int cs = class_subs[rng() % std::size(class_subs)];
    std::uint8_t flags = static_cast<std::uint8_t>(rng());
    // An ACK or NAK packet gets exactly one of the two bits, and only the short-coverage bit
    // survives from the random flags.
    if (cs == 0x12) flags = static_cast<std::uint8_t>((flags & 0x80) | (rng() % 2 ? 0x01 : 0x02));
    // Braced initialisers are evaluated left to right, so a seed gives the same packets with any
    // compiler. The modulus keeps the sequence number below 0xFFFF.
    const PtPktHeader h{static_cast<std::uint8_t>(rng() % 3 ? 0x12 : rng()),
                        static_cast<std::uint8_t>(rng() % 2 ? 0x2C : 0x21),
                        static_cast<std::uint8_t>(cs),
                        flags,
                        static_cast<std::uint16_t>(len),
                        static_cast<std::uint16_t>(rng() % 0xFFFF),
                        static_cast<std::uint16_t>(rng()),
                        0,
                        0};
    ptPktHeaderEncode(h, p);
    for (int b = 0; b < len; ++b) p[14 + b] = static_cast<std::uint8_t>(rng());
    // Some probe payloads with an own-address element, for the receive
    // rule.
    if ((cs >> 4) == 5 && len >= 12 && rng() % 2) {
      // Twelve bytes: family, type, then element 1 with its 2-byte head and 8 bytes of value,
      // which is why the payload must be at least that long.
      const std::uint8_t probe[12] = {1,
                                      static_cast<std::uint8_t>(1 + rng() % 3),
                                      1,
                                      8,
                                      0,
                                      1,
                                      0x15,
                                      0xD4,
                                      static_cast<std::uint8_t>(rng()),
                                      static_cast<std::uint8_t>(rng()),
                                      static_cast<std::uint8_t>(rng()),
                                      static_cast<std::uint8_t>(rng())};
      std::memcpy(p + 14, probe, sizeof probe);
    }
    const std::uint32_t own = rng();
    g_dwPtOwnIp = own;
    // The checksum goes first because the code covers it. The checksum in turn leaves out the code
    // field, so it stays right afterwards.
    ptPktSetChecksum(n);
    ptPktSetAuthCode(n, 0);
    // Independent of the own address, so the two directly computed codes are tested with a key
    // unrelated to the seal.
    const std::uint32_t key = rng();
    const std::uint32_t src = rng();
    std::fprintf(f,
                 "{\"pkt\": \"%s\", \"own\": \"%s\", \"key\": \"%s\", \"full\": %u, \"part\": %u, \"src\": \"%s\", "
                 "\"recv_key\": \"%s\"}\n",
                 Hex(p, 14 + static_cast<std::size_t>(len)).c_str(), Dotted(htonl(own)).c_str(), Dotted(key).c_str(),
                 ptPktAuthCode(p, 14 + static_cast<std::size_t>(len), key, 1),
                 ptPktAuthCode(p, 14 + static_cast<std::size_t>(len), key, 0), Dotted(src).c_str(),
                 Dotted(ptPktRecvKeyAddr(p, 14 + static_cast<std::size_t>(len), src, keys)).c_str());
  }
  g_dwPtOwnIp = 0;
  // Buffered output may fail only when it is flushed, so the close is checked as well.
  ASSERT_EQ(std::fclose(f), 0);
  ConfigClearAll();
  ptAuthLoadKeys();
}

}  // namespace
