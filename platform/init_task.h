// The start-up thread Init_Task and its two start gates: it brings up the
// console side (serial line, console channels, remote maintenance monitor,
// power-supply monitor and maintenance console, register windows), then
// opens the gates the maintenance console waits on.
//
// The gates stay valid for the life of the process: once Init_Task is done
// with them they stay open, so a waiter that comes late passes at once.
#pragma once

// Block until Init_Task opens the first (second) gate; the caller counts as
// a waiter of that gate meanwhile. 0.
int Init_WaitStart1();
int Init_WaitStart2();

// The thread entry.
void* Init_Task(void* arg);
// Creates Init_Task (default attributes, detached): the creation's result.
int Init_StartTask();

// A foreground start: banner, Init_Task, then the init-control queue is
// polled every 10 ms until Init_Task reports its end (254) or a Ctrl-C (3)
// arrives. 0, or -1 when Init_Task or the queue cannot be made.
int Init_StartAndWait();

// The gates' phase of Init_Task: the first gate posted twice and the second
// four times, settle_ms of quiet, then every poll_ms a post to each gate
// that has waiters, until neither has; then both stay open. Init_Task runs
// it with 1000 and 100 ms; tests shorten them.
void Init_RunGates(int settle_ms, int poll_ms);
// Waiters on gate 1 or 2 now; -1 for another gate number.
int Init_GateWaiters(int gate);
// Both gates closed and empty again, as before Init_Task. Test seam (and
// Init_Task's own first step).
void Init_CloseGates();
