// The transport's send side: sockets and their options.
// Placeholder: completed by transport/ (send path and reliable delivery).
#pragma once

#include <cstdint>

// Sets the IP type-of-service byte (DSCP << 2) on the unicast and the
// multicast socket; failures are ignored. Always 0.
int ptSockSetTos(std::uint8_t tos);
