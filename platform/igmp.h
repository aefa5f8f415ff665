// IGMPv2 membership query sender.
#pragma once

#include <cstdint>

// Addresses in host byte order. 0 sent; -1 mutex; -2 ifindex not 0 or 1;
// -3 record or buffer; -5 not sent.
int igmp_send_query(int ifindex, int ignored, std::uint32_t destination, std::uint32_t group);
