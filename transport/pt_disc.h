// The discovery exchange of the transport.
// Placeholder: completed by transport/ (NAT traversal and discovery). Until
// then a reset does nothing and every discovery packet is ignored.
#pragma once

#include <cstddef>
#include <cstdint>

void ptDiscReset();
// A valid option packet of the discovery family (whole packet, its length,
// source address and port in network order). 0.
int ptDiscOnPacket(const std::uint8_t* pkt, std::size_t len, std::uint32_t src_ip, std::uint16_t src_port);
