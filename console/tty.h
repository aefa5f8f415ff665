// Terminal lines: the byte operations the console channels and the
// power-supply monitor use, by line number (declared in the console's
// contract header), and what only the console and start-up use.
// PLACEHOLDER, completed in console/: only line 0 is carried so far; lines
// 1 to 6 yield no keys and swallow text.
#pragma once

#include "console/console_services.h"

// Lets line 0 go (clean shutdown, tests): it is silent until opened again.
void tty_close_serial();
