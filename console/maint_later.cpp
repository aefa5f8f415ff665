// PLACEHOLDER, completed by console/: the debug command set. It takes no
// line yet.
#include "console/maint.h"

// No debug command takes a line yet, so the loop answers "Bad input!".
int mnt_DebugCmd(const char*, int, CmdLine*) { return 0; }
