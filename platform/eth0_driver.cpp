/*
 * Turns each call into one eth0 driver request and folds the driver's negative results into small
 * fixed codes. The VLAN functions check the interface index first, then open the driver, then
 * send, so a bad index never reaches the board. Both kmem functions share MemoryArea, which
 * differs in passing on the driver's own code.
 */
#include "platform/eth0_driver.h"

#include "board/board.h"

namespace {

const char* InterfaceName(int ifindex) {
  if (ifindex == 0) return "eth0";
  if (ifindex == 1) return "wan0";
  return nullptr;
}

// The outputs are written after the request has succeeded, and either may be null. A refusal of -7
// comes back as 7.
int MemoryArea(std::uint8_t area, std::uint32_t* address, std::uint32_t* length) {
  const auto drv = board::Get().OpenEth0Driver();
  if (!drv) return -100;
  std::uint32_t a = 0, n = 0;
  const int r = drv->MemoryArea(area, &a, &n);
  if (r < 0) return -r;
  if (address) *address = a;
  if (length) *length = n;
  return 0;
}

}  // namespace

int vlan_get_tag(int ifindex, int* priority, int* vlan_id) {
  const char* ifname = InterfaceName(ifindex);
  if (!ifname) return -1;
  const auto drv = board::Get().OpenEth0Driver();
  if (!drv) return -2;
  std::uint16_t tci = 0;
  if (drv->GetVlanTag(ifname, &tci) < 0) return -3;
  // The priority sits in bits 13 to 15 and the id in bits 0 to 11: 0x2234 gives 1 and 0x234.
  if (priority) *priority = tci >> 13;
  if (vlan_id) *vlan_id = tci & 0xFFF;
  return 0;
}

int vlan_set_tag(int ifindex, int priority, int vlan_id) {
  const char* ifname = InterfaceName(ifindex);
  if (!ifname) return -1;
  const auto drv = board::Get().OpenEth0Driver();
  if (!drv) return -2;
  // Out-of-range values are masked, not refused: priority 9 becomes 1, id 0x1234 becomes 0x234,
  // and bit 12 stays 0.
  const std::uint32_t word = static_cast<std::uint32_t>(priority & 7) << 13 | static_cast<std::uint32_t>(vlan_id & 0xFFF);
  return drv->SetVlanTag(ifname, word) < 0 ? -3 : 0;
}

int vlan_clear_tag(int ifindex) {
  const char* ifname = InterfaceName(ifindex);
  if (!ifname) return -1;
  const auto drv = board::Get().OpenEth0Driver();
  if (!drv) return -2;
  return drv->ClearVlanTag(ifname) < 0 ? -3 : 0;
}

int eth_set_time_offset(std::int32_t seconds) {
  const auto drv = board::Get().OpenEth0Driver();
  if (!drv) return -1;
  return drv->SetTimeOffset(seconds) < 0 ? -2 : 0;
}

int kmem_area0_get(std::uint32_t* address, std::uint32_t* length) { return MemoryArea(0, address, length); }

int kmem_area1_get(std::uint32_t* address, std::uint32_t* length) { return MemoryArea(1, address, length); }
