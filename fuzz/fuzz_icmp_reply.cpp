// A frame on the ping engine's packet socket as ping_echo judges it while it
// waits for the reply to echo request seq sent to 10.77.0.2. Input: flags
// (bit 0: no proxy), sequence (2 bytes), then the frame.
#include <arpa/inet.h>
#include <linux/if_ether.h>

#include <cstring>

#include "fuzz/fuzz_support.h"
#include "platform/net_frames.h"
#include "platform/ping.h"

namespace {

const std::uint8_t kOwnMac[6] = {0x02, 0, 0, 0, 0, 1};
const std::uint8_t kHopMac[6] = {0x02, 0, 0, 0, 0, 2};
const std::uint32_t kTarget = inet_addr("10.77.0.2");

fuzz::Bytes Echo(std::uint8_t flags, std::uint16_t seq, std::uint8_t ihl_words, std::uint16_t id) {
  fuzz::Bytes f(14 + ihl_words * 4 + 8 + 32, 0);
  std::memcpy(&f[0], kOwnMac, 6);
  std::memcpy(&f[6], kHopMac, 6);
  put_be16(f.data(), 12, ETH_P_IP);
  std::uint8_t* ip = &f[14];
  ip[0] = static_cast<std::uint8_t>(0x40 | ihl_words);
  ip[9] = 1;
  std::memcpy(ip + 12, &kTarget, 4);
  std::uint8_t* icmp = ip + ihl_words * 4;
  put_be16(icmp, 4, id);
  put_be16(icmp, 6, seq);
  fuzz::Bytes b{flags, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)};
  b.insert(b.end(), f.begin(), f.end());
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::WriteSeedsIfAsked({Echo(0, 1, 5, 0xF55A), Echo(1, 300, 6, 0xF55A), Echo(0, 2, 5, 0x1234)});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in(data, size);
  const std::uint8_t flags = in.U8();
  const std::uint16_t seq = in.U16();
  const auto frame = in.Rest();
  fuzz::Bytes f(frame.begin(), frame.end());
  PingIfRecord rec;
  std::memcpy(rec.mac, kOwnMac, 6);
  rec.own_ip = inet_addr("10.77.0.1");
  ping_is_reply(f.data(), static_cast<ssize_t>(f.size()), rec, kHopMac, (flags & 1) != 0, kTarget, seq);
  return 0;
}
