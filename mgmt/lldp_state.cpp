#include "mgmt/lldp_state.h"

std::atomic<std::uint8_t> g_bLldpEnabled{0};
std::atomic<std::uint8_t> g_bLldpMedEnabled{0};

// PLACEHOLDER, completed by mgmt/ with LLDP.
char* LldpGetDisplayText(const char* /*name*/) {
  char* text = new char[128];
  text[0] = '\0';
  return text;
}
