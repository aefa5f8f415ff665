// Maintenance console: what the lower layers call of it. The terminal lines
// under the console channels, the console's start-up hooks and thread, and
// the IPC key counters.
#pragma once

#include <sys/types.h>

// Terminal line numbers, by which the console channels name their owner:
//   0      the serial console (the board's SerialLine)
//   1      a second physical line
//   2..6   virtual lines (remote maintenance TCP sessions)
inline constexpr int TTY_LINE_SERIAL = 0;
inline constexpr int TTY_LINE_SECOND = 1;
inline constexpr int TTY_LINE_VIRTUAL_FIRST = 2;
inline constexpr int TTY_LINE_VIRTUAL_LAST = 6;
inline constexpr int TTY_LINE_COUNT = 7;

// Opens the serial console as line 0 with the console's line settings
// (115200 8N1, RTS/CTS, raw), enables both physical lines and frees the
// virtual lines: 0, or -1 when the board has no serial line (line 0 then
// stays silent).
int tty_open_serial();

// Sets (enable == 0) or clears the disabled flag of physical line 0 or 1;
// other lines are ignored. A disabled line yields no keys and swallows text.
void tty_set_enabled(int line, int enable);

// One key from a line without waiting: 1 with the key in *out; -1 when none
// is waiting, the line is disabled or the line number is refused; a virtual
// line: its callback's result (0 none, negative the line is lost).
int tty_getc(int line, char* out);

// Writes a text to a line: len when written or swallowed by a disabled
// line; a virtual line: its callback's result; 0 for a refused line number
// or an unregistered line.
int tty_write(int line, const char* data, int len);

// The serial line whatever the disabled flag says (the power-supply
// controller shares it): 1 and the character, or -1 when none is waiting.
int tty_serial_getc(char* out);
// Writes one byte to the serial line; 0.
int tty_serial_putc(int byte);

// Sleeps ms milliseconds; 0.
int sleep_ms(int ms);

// Keys and message types for the System V queues the console side creates
// (console channels, power-supply monitor, remote maintenance). Each queue
// user takes one key and one message type and keeps them for its life.
// The next queue key: 0x33550000 + a 16-bit counter; the first is 0x33550001.
key_t ipc_alloc_key();
// The next message type; the first is 1.
int ipc_alloc_msgtype();

// The login delay after the given count of wrong passwords in a row, in
// ms: 0 for the first three, then 2 s doubling up to 30 s. The web login
// follows the same rule.
int mnt_LoginHoldMs(int fails);

// Starts the remote maintenance monitor thread, which runs the console
// channel pumps (once; a second call changes nothing): 0, or -1 when the
// thread cannot be created.
int LMON_Init();

// 1 from the first key of a console session to its end, else 0.
int mnt_IsConsoleBusy();

// Clears the IP set-up menu state; returns value unchanged.
int IPCFG_Reset(int value);

// Maps the physical-memory windows of the register commands (mr, mw) once
// at start-up (console/diag_mem.h); failures leave a window unmapped.
void mnt_MapRegisters();

// The serial maintenance console's thread entry.
void* Maint_Task(void* arg);

// The line editor and its command table (console/cmd.h).
struct CmdEditor;
struct CmdEntry;

// Prepares a cleared line editor: the prompt, a line history of history
// entries, and the command table's rows [first, end): 0; -2 no memory
// (nothing changed); -1 no editor or history <= 0.
signed char cmd_init(CmdEditor* editor, const char* prompt, int history, const CmdEntry* first,
                     const CmdEntry* end);

// What the console's debug words reach of the main loop, given by start-up:
// the tick timing line and the main loop's stop (the loop returns after the
// tick in hand). Unset hooks do nothing.
struct MntMainHooks {
  int (*print_tick_timing)();
  void (*stop_main_loop)();
};
void mnt_SetMainHooks(const MntMainHooks& hooks);
