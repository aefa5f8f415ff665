// A datagram as ptPktRxThread takes it from the unicast or the group
// socket, through validation, the duplicate filter, ACK and NAK, and
// delivery; then the transport's timers run. Input: a control byte (bit 0
// the group socket, bits 1-2 the source address, bit 3: the harness writes
// the datagram's checksum and authentication code as its source would, so
// that mutated packets pass validation; bits 4-7 the time the clock moves
// on, in 20 ms), the source port (2 bytes), the datagram.
#include "fuzz/transport_env.h"
#include "transport/pt_disc.h"

using namespace fuzz::transport;

namespace {

fuzz::Bytes Input(std::uint8_t control, std::uint16_t port, const fuzz::Bytes& pkt) {
  fuzz::Bytes b{control, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
  b.insert(b.end(), pkt.begin(), pkt.end());
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fuzz::Bytes msg = Ipkts(5, {1, 2, 3});
  fuzz::Bytes bundle_body = Ipkts(5, {1});
  const fuzz::Bytes second = Ipkts(6, {2, 2});
  bundle_body.insert(bundle_body.end(), second.begin(), second.end());
  const fuzz::Bytes bundle = Ipkts(28, bundle_body);
  fuzz::WriteSeedsIfAsked({
      Input(8, 5588, Seal(PT_NODE_TYPE_SERVER, 0x21, PT_PKT_F_REQ_ACK, 10, msg, kServer)),
      Input(8, 5588, Seal(PT_NODE_TYPE_SERVER, 0x21, 0, 11, bundle, kServer)),
      Input(9, 6254, Seal(PT_NODE_TYPE_SERVER, 0x21, PT_PKT_F_MCAST | PT_PKT_F_REQ_ACK, 12, msg, kServer)),
      Input(8 | 10 << 4, 5588, Seal(PT_NODE_TYPE_SERVER, 0x12, PT_PKT_F_ACK, 900, {}, kServer)),
      Input(10, 5588, Seal(PT_NODE_TYPE_BOARD, 0x53, PT_PKT_F_ECHO_REQ, 70, {2, 0, 7, 7, 7}, kOther)),
      Input(10, 5588, Seal(PT_NODE_TYPE_BOARD, 0x51, PT_PKT_F_OPTION | PT_PKT_F_REQ_ACK, 71,
                          {1, 1, 1, 6, 127, 0, 0, 3, 0x15, 0xD4}, kOther)),
      Input(11, 6254, Seal(PT_NODE_TYPE_BOARD, 0x51, PT_PKT_F_OPTION | PT_PKT_F_MCAST, 72,
                          {PT_DISC_FAMILY, PT_DISC_SEARCH, PT_DISC_TAG_REPLY, 1, 0}, kFar)),
  });
  Start(PT_KTS_FLAG_REMOTE);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in(data, size);
  const std::uint8_t control = in.U8();
  const std::uint16_t port = in.U16();
  const auto pkt = in.Rest();
  // The thread hands over only what fits its buffer and holds a header.
  if (pkt.size() >= PT_PKT_HDR_SIZE && pkt.size() <= PT_PKT_MAX) {
    fuzz::Bytes p(pkt.begin(), pkt.end());
    const std::uint32_t src = Source(control >> 1);
    if (control & 8) Reseal(&p, src);
    const int sock = (control & 1) ? ptPktMcastSocket() : ptPktUcastSocket();
    ptPktRxHandle(p.data(), static_cast<int>(p.size()), src, htons(port), sock);
  }
  Step(20u * (control >> 4));
  Drain();
  return 0;
}
