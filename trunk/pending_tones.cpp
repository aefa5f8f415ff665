// PLACEHOLDER, completed by the trunk line commands: the CTR21 seize
// countdown that the seize sets; until they lay it out, it lives here.
#include "trunk/pstn_services.h"

std::uint8_t g_aucCtr21SeizeCnt[PSTN_PORTS];
