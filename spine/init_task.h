// The start-up threads: the stall guard thread, which starts Init_Task,
// and Init_Task, which brings up the console side (serial line, console
// channels, remote maintenance monitor, power-supply monitor and
// maintenance console, register windows) and then opens the start gates
// (platform/start_gates.h) the maintenance console waits on.
#pragma once

#include "platform/start_gates.h"

// The thread entry.
void* Init_Task(void* arg);
// Creates Init_Task (default attributes, detached): the creation's result.
int Init_StartTask();

// A foreground start: banner, Init_Task, then the init-control queue is
// polled every 10 ms until Init_Task reports its end (254) or a Ctrl-C (3)
// arrives. 0, or -1 when Init_Task or the queue cannot be made.
int Init_StartAndWait();

// The stall guard thread; it starts Init_Task first.
void* _UartThreadTcpTrace(void* arg);

// Starts _UartThreadTcpTrace: the thread creation's result.
int GW_StartInitThread();
