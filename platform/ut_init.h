// Start and stop of the DSP voice library's utility layer: the timer
// service and the log semaphore that guards changes of the trace levels.
#pragma once

struct UtSem;

// Starts the timer service, then creates the log semaphore: 0, or -1 when
// the timer service can't start. A second call changes nothing.
int UT_Init();
// Stops the timer service, then destroys the log semaphore: 0.
int UT_Close();

// The log semaphore (count 1): NULL before UT_Init and after UT_Close.
UtSem* UT_LogSem();
