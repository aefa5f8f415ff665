// Placeholder: completed by platform/ (eth0 driver private requests). The
// simulated eth0 driver has no registry yet; registering succeeds.
#include "platform/eth0_driver.h"

int thread_registry_add(const char* /*name*/) { return 0; }
