/*
 * Defines the two LLDP switches, both off until something writes them.
 */
#include "mgmt/lldp_state.h"

std::atomic<std::uint8_t> g_bLldpEnabled{0};
std::atomic<std::uint8_t> g_bLldpMedEnabled{0};
