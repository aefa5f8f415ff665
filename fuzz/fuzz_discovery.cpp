// A discovery packet (option family 2) as the receive path hands it to the
// discovery exchange: searches, claims, releases, owner queries and
// configuration, each answered through the send path. Input: a control
// byte (bits 0-1 the source address, bit 2 a fresh claim state), the source
// port (2 bytes), the packet.
#include "fuzz/transport_env.h"
#include "transport/pt_disc.h"

using namespace fuzz::transport;

namespace {

// Identity element "n" with a value of len bytes.
void Element(fuzz::Bytes* b, std::uint8_t n, const fuzz::Bytes& value) {
  b->push_back(static_cast<std::uint8_t>('0' + n));
  b->push_back(static_cast<std::uint8_t>(value.size()));
  b->insert(b->end(), value.begin(), value.end());
}

fuzz::Bytes Request(std::uint8_t code, bool with_ids) {
  fuzz::Bytes p{PT_DISC_FAMILY, code};
  if (with_ids) {
    Element(&p, 1, {0, 7});
    Element(&p, 2, {0x05, 0x2C});
    Element(&p, 3, {0x02, 0, 0, 0, 0, 1});
    Element(&p, 4, {127, 0, 0, 1});
    Element(&p, 5, {0x01, 0x11});
    Element(&p, 6, {0x02, 0, 0, 0, 0, 3});
    Element(&p, 7, {127, 0, 0, 3});
  }
  p.insert(p.end(), {PT_DISC_TAG_REPLY, 1, 0});
  return p;
}

fuzz::Bytes Input(std::uint8_t control, const fuzz::Bytes& payload, bool group) {
  fuzz::Bytes b{control, 0x15, 0xB4};
  const std::uint8_t flags = static_cast<std::uint8_t>(PT_PKT_F_OPTION | (group ? PT_PKT_F_MCAST : 0));
  const fuzz::Bytes pkt = Seal(PT_NODE_TYPE_BOARD, 0x51, flags, 50, payload, kOther);
  b.insert(b.end(), pkt.begin(), pkt.end());
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::WriteSeedsIfAsked({
      Input(1 | 4, Request(PT_DISC_SEARCH, false), true),
      Input(1 | 4, Request(PT_DISC_CLAIM, true), false),
      Input(1, Request(PT_DISC_RELEASE, true), false),
      Input(1, Request(PT_DISC_OWNER_QUERY, true), false),
      Input(1, Request(PT_DISC_CONFIGURE, true), false),
      Input(1, Request(PT_DISC_APP_REQUEST, true), true),
  });
  Start(PT_KTS_FLAG_REMOTE);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in(data, size);
  const std::uint8_t control = in.U8();
  const std::uint16_t port = in.U16();
  const auto pkt = in.Rest();
  if (control & 4) ptDiscReset();
  if (pkt.size() >= PT_PKT_HDR_SIZE && pkt.size() <= PT_PKT_MAX) {
    fuzz::Bytes p(pkt.begin(), pkt.end());
    ptDiscOnPacket(p.data(), p.size(), Source(control), htons(port));
    ptDiscMatchTarget(p.data(), p.size(), (control & 8) != 0);
  }
  Drain();
  return 0;
}
