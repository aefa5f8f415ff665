// The two start gates of the start-up thread Init_Task: the maintenance
// console waits on them until the console side is up.
//
// The gates stay valid for the life of the process: once Init_Task is done
// with them they stay open, so a waiter that comes late passes at once.
#pragma once

// Block until Init_Task opens the first (second) gate; the caller counts as
// a waiter of that gate meanwhile. 0.
int Init_WaitStart1();
int Init_WaitStart2();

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
