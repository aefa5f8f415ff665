// What the board's boot scripts do to the network before the gateway runs:
// lo up, and eth0 set from the boot environment's identity. Only ever run
// in the gateway's own network namespace.
#pragma once

#include <string>
#include <vector>

#include "board/sim/board_conf.h"

namespace board::sim {

// Brings lo up, then, with an address in the identity, gives eth0 the MAC,
// the address and netmask, brings it up and routes the default via the
// gateway. Without an address (DHCP) eth0 is left as it is. What fails is
// described in *problems (also when eth0 does not exist); 0 when nothing
// failed, else -1.
int ConfigureBoardNetwork(const Identity& id, std::vector<std::string>* problems);

}  // namespace board::sim
