// The relay driver's capture text as rd reads it back: the header words,
// the hex frame after "packet:" and the decode of every header. Input: a
// flags byte (bit 0 RTCP, bits 1-2 the packet kind), then the text.
#include <string>
#include <string_view>

#include "console/diag_relay.h"
#include "fuzz/fuzz_support.h"

namespace {

fuzz::Bytes Seed(std::uint8_t flags, const std::string& text) {
  fuzz::Bytes b{flags};
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

const std::string kHead = "capture: ip=a000002 port=8003 dest dir=rx no 14 time: 86400 123456\npacket:";
const std::string kFrame = "0200000000020200000000010800" "45b8002c123400004011" "1f3d0a0000010a000002" "1f421f430018abcd";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::WriteSeedsIfAsked({
      Seed(0, kHead + kFrame + "9288020100003e80cafebabe1111111122222222a0a1"),
      Seed(1, kHead + kFrame + "81c90007010203040a0b0c0d05000102000300040000001000000020000000" "30" "81ca0002010203040102" "6777"),
      Seed(1, kHead + kFrame + "80c8000601020304aaaaaaaabbbbbbbb000000010000000200000003"),
      Seed(4, kHead + kFrame + "0000100100000002"),
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in(data, size);
  const std::uint8_t flags = in.U8();
  const auto rest = in.Rest();
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  const int k = flags >> 1 & 3;
  const MntPacketKind kind = k == 1 ? MntPacketKind::Esp : k == 2 ? MntPacketKind::UdpEncap : MntPacketKind::Plain;
  const std::string out = mnt_RelayCaptureText(text, true, kind, flags & 1);
  // Every row and field comes from the captured digits: the text cannot
  // outgrow a bound of its input.
  if (out.size() > 64 + rest.size() * 64) fuzz::Fail("decode output out of proportion to its input");
  return 0;
}
