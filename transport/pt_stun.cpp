// Placeholder: completed by transport/. The probe is off, as it is in local
// IP mode, so a start is refused.
#include "transport/pt_stun.h"

std::uint8_t ptStunIsEnabled() { return 0; }

int ptStunStart(std::uint8_t /*mode*/, std::uint32_t /*server_ip*/, std::uint16_t /*server_port*/) { return -1; }
