// A NAT probe packet (option family 1) as the receive path hands it to the
// probe: the server's role (requests from boards) and the client's (answers
// to a probe of our own, in each of its modes). Input: a control byte
// (bits 0-1 the probe started first: none or modes 0 to 2; bits 2-3 the
// source address; bits 4-7 the time the clock moves on, in 100 ms), the
// source port (2 bytes), the packet.
#include "fuzz/transport_env.h"
#include "transport/pt_stun.h"

using namespace fuzz::transport;

namespace {

fuzz::Bytes Input(std::uint8_t control, std::uint16_t port, const fuzz::Bytes& payload, std::uint32_t from) {
  fuzz::Bytes b{control, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
  const fuzz::Bytes pkt = Seal(PT_NODE_TYPE_BOARD, 0x51, PT_PKT_F_OPTION | PT_PKT_F_REQ_ACK, 40, payload, from);
  b.insert(b.end(), pkt.begin(), pkt.end());
  return b;
}

fuzz::Bytes Payload(int n, const std::uint8_t* buf) { return fuzz::Bytes(buf, buf + n); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const PtStunSelf self{ntohl(kOther), 5588};
  std::uint8_t buf[256];
  const int req = ptStunBuildRequest(buf, sizeof buf, self, ntohl(kOwn), 5588, 0, 0, 0);
  const fuzz::Bytes request = Payload(req, buf);
  const int req2 = ptStunBuildRequest(buf, sizeof buf, self, ntohl(kOwn), 5588, ntohl(kFar), 6000, 3);
  const fuzz::Bytes changed = Payload(req2, buf);
  const PtStunSelf server{ntohl(kServer), 5588};
  const int ans = ptStunBuildResponse(buf, sizeof buf, server, ntohl(kOwn), 5588, ntohl(kFar), 7000, ntohl(kOther),
                                      5588, 0, 0);
  const fuzz::Bytes answer = Payload(ans, buf);
  const int err = ptStunBuildError(buf, sizeof buf, server, ntohl(kOwn), 5588, 400);
  const fuzz::Bytes error = Payload(err, buf);
  fuzz::WriteSeedsIfAsked({
      Input(1 << 2, 5588, request, kOther),
      Input(1 << 2, 5588, changed, kOther),
      Input(1, 5588, answer, kServer),
      Input(2, 5588, answer, kServer),
      Input(3 | 5 << 4, 5588, error, kServer),
  });
  Start(PT_KTS_FLAG_REMOTE);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in(data, size);
  const std::uint8_t control = in.U8();
  const std::uint16_t port = in.U16();
  const auto pkt = in.Rest();
  ptStunReset();
  ptStunEnable(1);
  if ((control & 3) != 0) ptStunStart(static_cast<std::uint8_t>((control & 3) - 1), ntohl(kServer), 5588);
  Drain();
  if (pkt.size() >= PT_PKT_HDR_SIZE && pkt.size() <= PT_PKT_MAX) {
    fuzz::Bytes p(pkt.begin(), pkt.end());
    ptStunOnPacket(p.data(), p.size(), Source(control >> 2), htons(port));
  }
  Step(100u * (control >> 4));
  // Whatever waits for an ACK is given up before the next input (300, 170,
  // 190 and 210 ms of resends, 230 ms more), so that nothing piles up.
  for (int i = 0; i < 6; ++i) Step(250);
  Drain();
  return 0;
}
