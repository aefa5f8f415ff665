// Start of the signalling transport: queue table, timers, sockets, the
// receive and send threads.
// Placeholder: completed by transport/ (start, stop and the receive path).
#pragma once

#include <cstdint>

// Bit 0 of the flags: remote IP mode (the NAT probe is on).
inline constexpr std::uint32_t PT_KTS_FLAG_REMOTE = 1;

// Starts the transport: 0, or -1 when it could not start.
int ptKTSProtInitialize(std::uint32_t flags);
