// The remote maintenance monitor: the thread that runs the console channel
// pumps. PLACEHOLDER, completed in console/: the monitor's queues, the TCP
// listener and the console session come with the maintenance console.
#pragma once

// Starts the monitor thread (once; a second call changes nothing): 0, or -1
// when the thread cannot be created.
int LMON_Init();

// Stops and joins the monitor thread (clean shutdown and tests); safe to
// call when it is not running.
void LMON_Stop();

// 1 from the first key of a console session to its end, else 0.
int mnt_IsConsoleBusy();
