// Placeholder: completed by transport/ (NAT traversal and discovery).
#include "transport/pt_disc.h"

void ptDiscReset() {}

int ptDiscOnPacket(const std::uint8_t*, std::size_t, std::uint32_t, std::uint16_t) { return 0; }
