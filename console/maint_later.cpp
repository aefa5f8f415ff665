// PLACEHOLDERS, completed by console/: the board and network commands, the
// relay driver's listings, the register commands and the debug command set.
// Each prints nothing yet.
#include "console/maint.h"

int mnt_ProcRelaySrtp(CmdLine*) { return 0; }
int mnt_ProcRelayPorts(CmdLine*) { return 0; }
int mnt_ProcRelayCrypt(CmdLine*) { return 0; }
int mnt_ProcRelayStat(CmdLine*) { return 0; }
int mnt_ProcRelayDump(CmdLine*) { return 0; }
// No debug command takes a line yet, so the loop answers "Bad input!".
int mnt_DebugCmd(const char*, int, CmdLine*) { return 0; }
