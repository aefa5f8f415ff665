// The transport's NAT probe.
// Placeholder: completed by transport/ (NAT probe).
#pragma once

#include <cstdint>

// 1 when the probe is enabled (remote IP mode), else 0.
std::uint8_t ptStunIsEnabled();

// Starts a probe towards the call server (address and port in host order):
// 0, or -1 when refused (probe off, bad mode, probe already running).
int ptStunStart(std::uint8_t mode, std::uint32_t server_ip, std::uint16_t server_port);
