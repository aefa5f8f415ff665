// The power-supply monitor on the shared serial line.
// Placeholder: completed by platform/ (power-supply monitor).
#pragma once

// Starts the power-supply monitor and the maintenance console threads: 0.
int PsuMon_Start();
