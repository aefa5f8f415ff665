// PLACEHOLDERS, completed by console/: the board and network commands, the
// relay driver's listings, the register commands and the debug command set.
// Each prints nothing yet.
#include "console/maint.h"

int mnt_CmdBoard(CmdLine*) { return 0; }
int mnt_CmdIfconfig(CmdLine*) { return 0; }
int mnt_CmdPing(CmdLine*) { return 0; }
int mnt_ProcRelaySrtp(CmdLine*) { return 0; }
int mnt_CmdArping(CmdLine*) { return 0; }
int mnt_ProcRelayPorts(CmdLine*) { return 0; }
int mnt_ProcRelayCrypt(CmdLine*) { return 0; }
int mnt_ProcRelayStat(CmdLine*) { return 0; }
int mnt_ProcRelayDump(CmdLine*) { return 0; }
int mnt_CmdMemRead(CmdLine*) { return 0; }
int mnt_CmdMemWrite(CmdLine*) { return 0; }
int mnt_CmdPhy(CmdLine*) { return 0; }
