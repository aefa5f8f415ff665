// A received LLDP frame as the agent validates and takes it, with the
// LLDP-MED network policy hook behind it. Input: flags (1 byte: bit 0
// LLDP-MED on), then the frame from its Ethernet header on.
#include <cstdio>

#include "fuzz/fuzz_support.h"
#include "mgmt/lldp_agent.h"
#include "mgmt/lldp_info.h"
#include "platform/runtime_params.h"

namespace {

fuzz::Bytes Tlv(int type, const fuzz::Bytes& v) {
  fuzz::Bytes t = {static_cast<std::uint8_t>(type << 1 | v.size() >> 8), static_cast<std::uint8_t>(v.size())};
  t.insert(t.end(), v.begin(), v.end());
  return t;
}

fuzz::Bytes Seed(std::uint8_t flags, std::initializer_list<fuzz::Bytes> tlvs) {
  fuzz::Bytes f = {flags, 0x01, 0x80, 0xC2, 0x00, 0x00, 0x0E, 0x02, 0x99, 0, 0, 0, 1, 0x88, 0xCC};
  for (const auto& t : tlvs) f.insert(f.end(), t.begin(), t.end());
  return f;
}

LldpPort g_port;
tkrb::test::SimRoot* g_root = nullptr;  // the board the policy tags

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fuzz::Bytes chassis = Tlv(1, {4, 0x02, 0x99, 0, 0, 0, 1}), port = Tlv(2, {5, 'g', 'e', '1'}),
                    ttl = Tlv(3, {0, 120}), end = {0, 0};
  const fuzz::Bytes policy = Tlv(127, {0x00, 0x12, 0xBB, 2, 1, 0x41, 0x91, 0x6E});
  fuzz::WriteSeedsIfAsked({
      Seed(1, {chassis, port, ttl, policy, end}),
      Seed(1, {chassis, port, ttl, Tlv(127, {0x00, 0x12, 0xBB, 5, '1', '.', '0'}), Tlv(5, {'s', 'w'}), end}),
      Seed(1, {chassis, port, Tlv(3, {0, 0}), end}),
      Seed(0, {chassis, port, ttl, Tlv(127, {0x00, 0x12, 0x0F, 1, 3, 0x24, 0, 0, 0x10}), policy, end}),
      Seed(1, {chassis, port, ttl, policy, Tlv(127, {0x00, 0x12, 0xBB, 2, 2, 0x80, 0, 0}), end}),
  });
  fuzz::Isolate();
  g_root = fuzz::PoweredBoard();
  std::snprintf(g_port.if_name, sizeof g_port.if_name, "fuzz0");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in(data, size);
  const std::uint8_t flags = in.U8();
  const auto rest = in.Rest();
  fuzz::Bytes f(rest.begin(), rest.end());
  g_bLldpMedEnabled.store(flags & 1);
  g_usLldpVlanId.store(100);
  g_ucDscp.store(4);
  const int r = rxProcessFrame(&g_port, f.data(), f.size());
  if (r >= 0) {
    if (f.size() < 14 + 2 * 4 + 2) fuzz::Fail("a frame too short for its mandatory TLVs was taken");
    if (f[14] >> 1 != 1) fuzz::Fail("a frame not starting with a chassis ID was taken");
  }
  const bool changed = g_usLldpVlanId.load() != 100 || g_ucDscp.load() != 4;
  if (changed && (r != 0 || !(flags & 1)))
    fuzz::Fail("a policy was applied from a frame not taken or with LLDP-MED off");
  // The table fills and then takes no more; start it again now and then.
  int used = 0;
  for (const LldpNeighbour& n : g_port.neighbours) used += n.used ? 1 : 0;
  if (used == LLDP_MAX_NEIGHBOURS)
    for (LldpNeighbour& n : g_port.neighbours) n.used = false;
  return 0;
}
