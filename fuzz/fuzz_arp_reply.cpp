// A frame on the ARP socket as arp_resolve and arp_probe judge it while
// they wait. Input: flags (1 byte), then the frame; the request asked for
// 10.77.0.50 from 10.77.0.1 (or, with flag 0x80, for the own address).
#include <arpa/inet.h>
#include <linux/if_ether.h>

#include <cstring>

#include "fuzz/fuzz_support.h"
#include "platform/arp.h"

namespace {

// Both addresses are in network byte order, so they can be copied into a frame and compared with
// its bytes without conversion.
const std::uint32_t kOwn = inet_addr("10.77.0.1");
const std::uint32_t kTarget = inet_addr("10.77.0.50");

// Builds an Ethernet ARP reply: sender MAC at 22, sender address at 28, target MAC at 32, target
// address at 38, so len must be at least 42. With proxy the sender MAC differs from the Ethernet
// source. The flags byte goes in front last, since the offsets count from the frame's start.
fuzz::Bytes Reply(std::uint8_t flags, std::uint32_t sender, std::uint32_t to, bool proxy, std::size_t len) {
  fuzz::Bytes f(len, 0);
  const std::uint8_t own_mac[6] = {0x02, 0, 0, 0, 0, 1}, peer[6] = {0x02, 0, 0, 0, 0, 2}, other[6] = {0x02, 9, 9, 9, 9, 9};
  std::memcpy(&f[0], own_mac, 6);
  std::memcpy(&f[6], peer, 6);
  f[12] = ETH_P_ARP >> 8;
  f[13] = ETH_P_ARP & 0xFF;
  f[15] = 1;
  f[16] = 0x08;
  f[18] = 6;
  f[19] = 4;
  f[21] = 2;
  std::memcpy(&f[22], proxy ? other : peer, 6);
  std::memcpy(&f[28], &sender, 4);
  std::memcpy(&f[32], own_mac, 6);
  std::memcpy(&f[38], &to, 4);
  f.insert(f.begin(), flags);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::WriteSeedsIfAsked({
      Reply(kArpWait, kTarget, kOwn, false, 42),
      Reply(kArpWait | kArpNoProxy, kTarget, kOwn, true, 60),
      Reply(0x80 | kArpWait | kArpAlways, kOwn, kOwn, false, 42),
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in(data, size);
  const std::uint8_t flags = in.U8();
  const auto frame = in.Rest();
  fuzz::Bytes f(frame.begin(), frame.end());
  std::uint8_t mac[6] = {};
  // Bit 0x80 selects a probe for the own address, and the low four bits go to the check as its
  // flags. For an accepted frame the target address must be the own one, except in a probe, where
  // it is not examined.
  const std::uint32_t target = (flags & 0x80) ? kOwn : kTarget;
  if (arp_reply_check(f.data(), f.size(), target, kOwn, flags & 0xF, mac)) {
    if (f.size() < 42) fuzz::Fail("a short frame was taken");
    std::uint32_t rt;
    std::memcpy(&rt, &f[38], 4);
    if (target != kOwn && rt != kOwn) fuzz::Fail("a reply to another target was taken");
    if (std::memcmp(mac, &f[22], 6) != 0) fuzz::Fail("the MAC given is not the reply's sender MAC");
  }
  return 0;
}
