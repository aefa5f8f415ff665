// The IP set-up menu as the line reader and the console loop see it.
// PLACEHOLDER, completed by console/ with the IP set-up menu: the menu is
// never active, so the reader and the loop never hand it anything.
#pragma once

#include "console/cmd.h"

// The state in which Enter is ignored.
inline constexpr int IPCFG_STATE_NO_ENTER = 9;

// The menu's state number; 0 while inactive.
int IPCFG_State();
// 1 while the menu runs.
int IPCFG_IsActive();
// 1 keeps a key typed into the menu, anything else drops it.
int IPCFG_FilterKey(char key);
// One line typed into the menu.
int IPCFG_ProcessLine(CmdLine* line);
