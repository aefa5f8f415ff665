// Maintenance console: the hooks start-up calls and the console thread it
// starts.
// Placeholder: completed by console/ (IP set-up menu, register mapping,
// console session, line editor and command table).
#pragma once

// Clears the IP set-up menu state; returns value unchanged.
int IPCFG_Reset(int value);

// Maps the board register windows the console's register commands use.
void mnt_MapRegisters();

// The serial maintenance console's thread entry.
void* Maint_Task(void* arg);

// The line editor and its command table, laid out by the console.
struct CmdEditor;
struct CmdEntry;

// Prepares the line editor and command table: 0; -2 no memory; -1 bad
// arguments.
signed char cmd_init(CmdEditor* editor, const char* prompt, int history, const CmdEntry* first,
                     const CmdEntry* end);
