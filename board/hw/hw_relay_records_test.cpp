// The relay driver's records as the board's kernel reads them: each field
// placed by hand at the offset its layout gives, against the encoder.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/hw/hw_records.h"

namespace board::hw {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One field of an expected record: the offset it starts at and its bytes, already in the order
// they have in the record.
struct Put {
  std::size_t at;
  Bytes bytes;
};
// A zero record of n bytes with the bytes put at their offsets.
Bytes Rec(std::size_t n, std::initializer_list<Put> puts) {
  // Starting from zeros means that any byte a row does not name is expected to be 0, so stray
  // writes into gaps fail too.
  Bytes b(n, 0);
  // at() throws if a field would run past the record, so a wrong offset in a row can't write
  // outside the vector.
  for (const auto& p : puts)
    for (std::size_t i = 0; i < p.bytes.size(); ++i) b.at(p.at + i) = p.bytes[i];
  return b;
}
// Shifts give little-endian bytes whatever the host's own order is: L16(50000), or 0xC350, becomes
// 50 C3.
Bytes L32(std::uint32_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; }
Bytes L16(std::uint16_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8)}; }
// Neighbouring bytes differ, so a field that is off by one place does not match. The cast wraps
// after 0xFF: Seq(0xF0, 24) ends at 0x07.
Bytes Seq(std::uint8_t first, std::size_t n) {
  Bytes b;
  for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(first + i));
  return b;
}
const MacAddress kDsp{0, 0, 0, 0, 0, 1};
const MacAddress kOwn{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
Bytes M(const MacAddress& m) { return {m.begin(), m.end()}; }
RelayAddr A(std::uint32_t ip, std::uint16_t port, std::uint8_t len, const MacAddress& mac) {
  RelayAddr a;
  a.ip = ip;
  a.port = port;
  a.mac_len = len;
  a.mac = mac;
  return a;
}

// Addresses, ports and MACs differ within a request, so two swapped fields can't go unnoticed.
// Some expected values are not set here and have to come from the request's defaults or the
// encoder, such as the 2 at offset 0 of init.
TEST(HwRelayRecords, EveryRecordAtItsOffsets) {
  RelayInitReq init;
  init.dsp_ip = 0x10000001;
  init.dsp_first = 50000;
  init.dsp_last = 50031;
  init.host_ip = 0x0A0A0A14;
  init.host_first = 8002;
  init.host_last = 8033;

  RelayBindReq bind;
  bind.sock = 7;
  bind.kind = kRelayBindRtcp;
  bind.addr = A(0x10000001, 50001, 6, kDsp);

  RelayPortSockReq ps_tx;
  ps_tx.sock = 9;
  ps_tx.flags = kRelayPortSockTx;
  ps_tx.group = A(0xEF010101, 6000, 6, {0x01, 0x00, 0x5E, 0x01, 0x01, 0x01});
  ps_tx.own = A(0x0A0A0A14, 8006, 6, kOwn);
  // The own address stays filled in although the flags are 0. The receive rows expect none of it,
  // so the flags must decide whether it is written. For a transmit socket it goes to 24 when
  // adding but to 8 when removing.
  RelayPortSockReq ps_rx = ps_tx;
  ps_rx.flags = 0;

  RelayLegReq net;
  net.sock = 11;
  net.rtcp = 1;
  net.first = A(0x10000001, 50003, 6, kDsp);
  net.second = A(0x0A0A0A14, 8005, 6, kOwn);
  // The leg rows expect B8 80 at 40 and 41: this value, then a byte that the test does not set.
  net.tos = 0xB8;
  net.kind = kRelayLegNet;
  RelayLegReq dsp = net;
  dsp.rtcp = 0;
  dsp.first = A(0x0A0A0A14, 8004, 6, kOwn);
  // The MAC length is 0 for an unknown remote, so bytes 32 to 38 of the record stay zero while the
  // address and port are still sent.
  dsp.second = A(0xC0A80105, 40000, 0, {});
  dsp.kind = kRelayLegDsp;

  RelayLegDelReq del;
  del.sock = 12;
  del.ip = 0xC0A80105;
  del.port = 40000;

  RelaySpiReq spi_add;
  spi_add.op = 3;
  spi_add.ip = 0xC0A80105;
  spi_add.port = 40001;
  spi_add.spi = 0x11223344;
  spi_add.selector = 0x10002;
  for (int i = 0; i < 24; ++i) spi_add.key[i] = static_cast<std::uint8_t>(0x40 + i);
  spi_add.key_len = 24;
  spi_add.adding = true;
  RelaySpiReq spi_del = spi_add;
  // Selector, key and key length are still set from the copy, yet the removal row expects zeros
  // from byte 16 on: adding has to hold them back.
  spi_del.adding = false;
  spi_del.op = 1;

  RelaySrtpReq srtp;
  srtp.op = kRelaySrtpTx | kRelaySrtpHasSsrc;
  srtp.ip = 0xC0A80105;
  srtp.port = 40000;
  srtp.policy_a = kRelaySrtpPolicyA;
  srtp.policy_b = kRelaySrtpPolicyB;
  for (int i = 0; i < 16; ++i) srtp.key[i] = static_cast<std::uint8_t>(0xA0 + i);
  for (int i = 0; i < 14; ++i) srtp.salt[i] = static_cast<std::uint8_t>(0xC0 + i);
  // If the fields were copied whole, these marks would show up at 43 + 16 = 59 and 75 + 14 = 89,
  // where the row expects 0.
  srtp.key[16] = srtp.salt[14] = 0xEE;  // beyond the lengths word A gives: not sent
  srtp.ssrc = 0xDEADBEEF;
  srtp.word120 = 0x0080;

  struct Case {
    const char* name;
    Bytes got, want;
  } cases[] = {
      {"init", EncodeRelayInit(init),
       Rec(28, {{0, L32(2)}, {8, L32(0x10000001)}, {12, L16(50000)}, {14, L16(50031)}, {20, L32(0x0A0A0A14)},
                {24, L16(8002)}, {26, L16(8033)}})},
      {"bind", EncodeRelayBind(bind),
       Rec(24, {{0, L32(7)}, {4, L32(0x30)}, {8, L32(0x10000001)}, {12, L16(50001)}, {16, {6}}, {17, M(kDsp)}})},
      {"add port, transmit", EncodeRelayAddPortSock(ps_tx),
       Rec(40, {{0, L32(9)}, {4, L32(12)}, {8, L32(0xEF010101)}, {12, L16(6000)}, {16, {6}},
                {17, {0x01, 0x00, 0x5E, 0x01, 0x01, 0x01}}, {24, L32(0x0A0A0A14)}, {28, L16(8006)}, {32, {6}},
                {33, M(kOwn)}})},
      {"add port, receive: no own block", EncodeRelayAddPortSock(ps_rx),
       Rec(40, {{0, L32(9)}, {8, L32(0xEF010101)}, {12, L16(6000)}, {16, {6}}, {17, {0x01, 0x00, 0x5E, 0x01, 0x01, 0x01}}})},
      {"del port, transmit", EncodeRelayDelPortSock(ps_tx),
       Rec(24, {{0, L32(9)}, {4, L32(12)}, {8, L32(0x0A0A0A14)}, {12, L16(8006)}, {16, {6}}, {17, M(kOwn)}})},
      {"del port, receive", EncodeRelayDelPortSock(ps_rx), Rec(24, {{0, L32(9)}})},
      {"network-side leg", EncodeRelayLeg(net),
       Rec(48, {{0, L32(11)}, {4, L32(1)}, {8, L32(0x10000001)}, {12, L16(50003)}, {16, {6}}, {17, M(kDsp)},
                {24, L32(0x0A0A0A14)}, {28, L16(8005)}, {32, {6}}, {33, M(kOwn)}, {40, {0xB8, 0x80}}, {44, L32(2)}})},
      {"DSP-side leg, remote MAC unknown", EncodeRelayLeg(dsp),
       Rec(48, {{0, L32(11)}, {8, L32(0x0A0A0A14)}, {12, L16(8004)}, {16, {6}}, {17, M(kOwn)}, {24, L32(0xC0A80105)},
                {28, L16(40000)}, {40, {0xB8, 0x80}}, {44, L32(1)}})},
      {"leg removal", EncodeRelayLegDel(del), Rec(16, {{0, L32(12)}, {4, L32(0xC0A80105)}, {8, L16(40000)}})},
      {"mode read", EncodeRelayModeRead(5), Rec(24, {{0, L32(5)}})},
      {"mode write", EncodeRelayModeWrite(5, 0x12), Rec(8, {{0, L32(5)}, {4, L32(0x12)}})},
      {"SSRC", EncodeRelayPair(5, 0xCAFEF00D), Rec(8, {{0, L32(5)}, {4, L32(0xCAFEF00D)}})},
      {"SPI add", EncodeRelaySpi(spi_add),
       Rec(164, {{0, L32(3)}, {4, L32(0xC0A80105)}, {8, L16(40001)}, {12, L32(0x11223344)}, {16, L32(0x10002)},
                 {20, Seq(0x40, 24)}, {84, L32(24)}, {88, L32(8)}})},
      {"SPI removal: fields 0-16 only", EncodeRelaySpi(spi_del),
       Rec(164, {{0, L32(1)}, {4, L32(0xC0A80105)}, {8, L16(40001)}, {12, L32(0x11223344)}})},
      {"SRTP add", EncodeRelaySrtp(srtp),
       Rec(124, {{0, L32(6)}, {4, L32(0xC0A80105)}, {8, L16(40000)}, {12, L32(0x5038200B)}, {16, L32(0x00000DC0)},
                 {43, Seq(0xA0, 16)}, {75, Seq(0xC0, 14)}, {108, L32(0xDEADBEEF)}, {120, L16(0x0080)}})},
      {"SRTP release", EncodeRelaySrtpRelease(4), Rec(16, {{0, L32(4)}})},
  };
  // The vectors compare by size too, so a record that is too short or too long fails even if its
  // fields are right.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(HwRelayRecords, PolicyWordsCarryTheProfilesLengths) {
  // From bit 0: 1, 1 (bits 1-2), 1 (bits 3-4), 0, key 16 (bits 9-17), salt
  // 14 (bits 18-26), 10 (bits 27-31); word B 0x6E at bits 5-12.
  EXPECT_EQ(kRelaySrtpPolicyA, 1u | 1u << 1 | 1u << 3 | 16u << 9 | 14u << 18 | 10u << 27);
  EXPECT_EQ(kRelaySrtpPolicyB, 0x6Eu << 5);
  // 0x5038200B shifted right by 9 leaves 16 in its low nine bits; shifted by 18 it leaves 14. The
  // SRTP row above relies on these lengths for how much key and salt is sent.
  EXPECT_EQ(RelaySrtpKeyLen(kRelaySrtpPolicyA), 16u);
  EXPECT_EQ(RelaySrtpSaltLen(kRelaySrtpPolicyA), 14u);
}

TEST(HwRelayRecords, CryptRecordAndItsAnswer) {
  RelayCryptReq r;
  r.op = kRelayCryptDecrypt;
  r.selector = 0x10002;
  // The length goes to 4104, behind the input at 8 and the output at 2056, which leaves 2048 bytes
  // for each. The same value later limits how much of the answer is taken.
  r.length = 24;
  for (int i = 0; i < 24; ++i) r.in[i] = static_cast<std::uint8_t>(i + 1);
  for (int i = 0; i < 24; ++i) r.key[i] = static_cast<std::uint8_t>(0x80 + i);
  r.key_len = 24;
  // Only the bytes are set here; the 8 expected at 4208 as their length comes from elsewhere than
  // this test.
  for (int i = 0; i < 8; ++i) r.iv[i] = static_cast<std::uint8_t>(0x30 + i);
  const Bytes b = EncodeRelayCrypt(r);
  EXPECT_EQ(b, Rec(4412, {{0, L32(0x12)}, {4, L32(0x10002)}, {8, Seq(1, 24)}, {4104, L32(24)}, {4108, Seq(0x80, 24)},
                          {4172, L32(24)}, {4176, Seq(0x30, 8)}, {4208, L32(8)}}));
  // The driver's answer at 2056, length bytes of it.
  Bytes answer = b;
  // 30 bytes are written for a length of 24. The one at index 24 is 0xF0 + 24 cut to 0x08, not 0,
  // so the check on out[24] would notice it being copied.
  for (int i = 0; i < 30; ++i) answer[2056 + i] = static_cast<std::uint8_t>(0xF0 + i);
  DecodeRelayCryptOut(answer, &r);
  EXPECT_EQ(Bytes(r.out.begin(), r.out.begin() + 24), Seq(0xF0, 24));
  EXPECT_EQ(r.out[24], 0) << "past the length nothing is taken";
  // Request 7's answer: the mode at 20, the socket back at 0.
  Bytes mode = EncodeRelayModeRead(5);
  // The socket 5 is already at 0 from the encoder, so only the mode has to be filled in to play
  // the driver's answer.
  mode[20] = 0x02;
  std::uint32_t m = 0;
  std::int32_t s = 0;
  DecodeRelayModeRead(mode, &m, &s);
  EXPECT_EQ(m, 2u);
  EXPECT_EQ(s, 5);
}

}  // namespace
}  // namespace board::hw
