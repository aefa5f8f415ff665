// Placeholder: completed by console/ with the register commands: there is
// no register window to map yet.
#include "console/console_services.h"

void mnt_MapRegisters() {}
