// Trunk lines and SMS: the operations start-up and the main tick call.
// Placeholder: completed by trunk/ (line state machine, QMX and relays,
// codec programming, SMS service).
#pragma once

// The trunk-line defaults: timers, detector frequencies, relay patterns,
// every line idle.
void PSTN_InitDefaults();

// Resets and programs the codec chips over the SPI device.
int InitSicofi();

// Switches every AC load relay off.
int PSTN_AcLoadAllOff();

// The per-tick trunk scan.
int PSTN_ScanLines();

// Starts the SMS timer and event threads.
int SMS_startService();
