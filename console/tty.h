// Terminal lines: the byte operations the console channels and the
// power-supply monitor use, by line number.
//   0      the serial console (the board's SerialLine)
//   1      a second physical line
//   2..6   virtual lines (remote maintenance TCP sessions)
// PLACEHOLDER, completed in console/: only line 0 is carried so far; lines
// 1 to 6 yield no keys and swallow text.
#pragma once

inline constexpr int TTY_LINE_SERIAL = 0;
inline constexpr int TTY_LINE_SECOND = 1;
inline constexpr int TTY_LINE_VIRTUAL_FIRST = 2;
inline constexpr int TTY_LINE_VIRTUAL_LAST = 6;
inline constexpr int TTY_LINE_COUNT = 7;

// Opens the serial console as line 0 and enables both physical lines:
// 0, or -1 when the board has no serial line (line 0 then stays silent).
int tty_open_serial();
// Lets line 0 go (clean shutdown, tests): it is silent until opened again.
void tty_close_serial();

// Sets (enable == 0) or clears the disabled flag of physical line 0 or 1;
// other lines are ignored. A disabled line yields no keys and swallows text.
void tty_set_enabled(int line, int enable);

// One key from a line without waiting: 1 with the key in *out; -1 when none
// is waiting, the line is disabled or the line number is refused.
int tty_getc(int line, char* out);

// Writes a text to a line: len when written or swallowed by a disabled
// line; 0 for a refused line number; -1 on a write error.
int tty_write(int line, const char* data, int len);

// The serial line whatever the disabled flag says (the power-supply
// controller shares it): 1 and the character, or -1 when none is waiting.
int tty_serial_getc(char* out);
// Writes one byte to the serial line; 0.
int tty_serial_putc(int byte);

// Sleeps ms milliseconds; 0.
int sleep_ms(int ms);
