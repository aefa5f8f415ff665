// Wrappers of the eth0 driver's private requests: the VLAN tag, the kernel
// time offset, the two memory areas and (thread_registry.h) the thread
// registry. Each opens a carrier of its own for its one request and closes
// it; none keeps state or logs.
#pragma once

#include <cstdint>

#include "platform/thread_registry.h"

// Interface index 0 is eth0, 1 is wan0. 0; -1 another index (nothing is
// opened); -2 no carrier; -3 the driver refuses (for the get: the
// interface sends untagged frames).
int vlan_get_tag(int ifindex, int* priority, int* vlan_id);
int vlan_set_tag(int ifindex, int priority, int vlan_id);
int vlan_clear_tag(int ifindex);

// The offset in seconds the driver keeps: 0; -1 no carrier; -2 refused.
int eth_set_time_offset(std::int32_t seconds);

// The physical address and length of the driver's memory area 0 or 1,
// into the outputs given: 0; -100 no carrier; refused: the request's
// result negated.
int kmem_area0_get(std::uint32_t* address, std::uint32_t* length);
int kmem_area1_get(std::uint32_t* address, std::uint32_t* length);
