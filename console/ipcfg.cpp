// PLACEHOLDER, completed by console/ with the IP set-up menu.
#include "console/ipcfg.h"

int IPCFG_State() { return 0; }
int IPCFG_IsActive() { return 0; }
int IPCFG_FilterKey(char /*key*/) { return 1; }
int IPCFG_ProcessLine(CmdLine* /*line*/) { return 0; }
