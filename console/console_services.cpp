// Placeholder: completed by console/ with the IP set-up menu and the
// register commands: there is no menu state to clear and no register
// window to map yet.
#include "console/console_services.h"

int IPCFG_Reset(int value) { return value; }

void mnt_MapRegisters() {}
