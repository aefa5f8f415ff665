// Placeholder: completed by console/. There is no IP set-up menu, no
// register command and no console session yet: Maint_Task passes the start
// gates as the console will and then ends.
#include "console/console_services.h"

#include "platform/start_gates.h"

int IPCFG_Reset(int value) { return value; }

void mnt_MapRegisters() {}

void* Maint_Task(void* /*arg*/) {
  Init_WaitStart1();
  Init_WaitStart2();
  return nullptr;
}

signed char cmd_init(CmdEditor* editor, const char* prompt, int history, const CmdEntry* /*first*/,
                     const CmdEntry* /*end*/) {
  if (!editor || !prompt || history < 0) return -1;
  return 0;
}
