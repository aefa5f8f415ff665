// The remote maintenance monitor: the thread that runs the console channel
// pumps (LMON_Init and mnt_IsConsoleBusy are in the console's contract
// header). PLACEHOLDER, completed in console/: the monitor's queues, the TCP
// listener and the console session come with the maintenance console.
#pragma once

#include "console/console_services.h"

// Stops and joins the monitor thread (clean shutdown and tests); safe to
// call when it is not running.
void LMON_Stop();
