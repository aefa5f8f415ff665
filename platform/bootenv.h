// Wrappers of the boot environment driver's variable and flash requests.
// Placeholder: completed by platform/ (boot environment and flash driver
// requests).
#pragma once

// Sets a boot variable: 0; -1 missing or empty name or missing value; -2
// the device does not open; -3 the driver refuses.
int bootenv_set(const char* name, const char* value);
