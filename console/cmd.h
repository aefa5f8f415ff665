// The command-line interpreter: reading a line from a console input
// channel with echo on a console output channel (a simple mode, and a full
// line editor with a text history and completion), splitting it into words,
// and running it against a command table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console/console_services.h"

inline constexpr int CMD_LINE_MAX = 1600;
inline constexpr int CMD_MAX_WORDS = 20;
inline constexpr int CMD_RING_SIZE = 30;
// Candidates the console asks completion for.
inline constexpr int CMD_COMPLETE_CAPACITY = 100;

// Results of cmd_readline beyond 0 (a line was read).
inline constexpr int CMD_READ_CANCELLED = -1;  // no CmdLine, or ^C in the editor
// The console's input channel moved to another terminal line.
inline constexpr int CMD_READ_LINE_MOVED = -3;
inline constexpr int CMD_READ_CLOSED = -4;
inline constexpr int CMD_READ_IDLE = -5;
inline constexpr int CMD_NO_TIMEOUT = -1;

// One command line, and the unit of the simple mode's line history.
struct CmdLine {
  int count;
  // Into line after splitting; words beyond count point at an empty text.
  char* words[CMD_MAX_WORDS];
  char line[CMD_LINE_MAX + 1];
  // The text as typed, before splitting.
  char copy[CMD_LINE_MAX + 1];
  int len;
};

struct CmdEditor;
using CmdHandler = int (*)(CmdLine* line);
using CmdArgComplete = int (*)(CmdEditor* editor, int count, char** words, int last, int capacity,
                               const char** out);

// One row of a command table.
struct CmdEntry {
  const char* name;
  int reserved1;  // -1 in every row
  int reserved2;  // -1 in every row
  CmdHandler handler;
  const char* usage;   // one line, shown after the name
  const char* detail;  // shown by help for this one command
  CmdArgComplete complete;
};

// The line editor's state (one per console).
struct CmdEditor {
  char* prompt;
  int hist_capacity;
  int hist_count;
  int hist_index;  // slot of the newest entry
  CmdLine* hist;
  // Set by cmd_readline before each editor read.
  int out_channel;
  int in_channel;
  int timeout;  // 10 ms units, CMD_NO_TIMEOUT for none
  int lower;
  int mask;
  // A key taken by the test for a waiting key and not yet used.
  int lookahead_set;
  char lookahead;
  // The text-history ring.
  int ring_ready;
  int ring_high;    // highest slot used
  int ring_write;   // next slot written
  int ring_cursor;  // browse cursor, -1 none
  int ring_stored;  // lines ever stored
  char* ring_entry[CMD_RING_SIZE];
  char ring_text[CMD_RING_SIZE][CMD_LINE_MAX + 1];
  const CmdEntry* table_begin;
  const CmdEntry* table_end;
  // The terminal line the session runs on: a read returns
  // CMD_READ_LINE_MOVED once the input channel belongs to another; -1 for
  // any line.
  int session_line;
  // The commands of the line being dispatched, split in place.
  char dispatch_text[CMD_LINE_MAX + 1];
};

// Reads one line from in_channel, echoing on out_channel (skipped when
// negative). Without an editor (or while the IP set-up menu is active) in
// the simple mode, else in the full editor. 0 a line was read (its word
// count may be 0); -1 no line given or ^C in the editor; -3 the session's
// line moved; -4 the input channel is closed; -5 no key for timeout units.
int cmd_readline(int out_channel, int in_channel, int mask, int lower, CmdLine* line, int timeout,
                 CmdEditor* editor);
// The full editor on the editor's channels: the length of the line read
// into text (CMD_LINE_MAX + 1 bytes), or a negative cmd_readline result.
int cmd_edit_line(CmdEditor* editor, char* text);

// Copies line into copy and splits line in place into at most 20 words at
// blanks and control characters 9..13: the word count.
int cmd_tokenize(CmdLine* line);
// Splits text in place at blanks and TABs into at most 20 words: the count.
int cmd_split_args(CmdEditor* editor, char* text, char** words);
// Runs the line's ';'-separated commands by table row: -1 when nothing
// could run (empty line, too long, or the last command names no row), else
// the commands run (when each was found). Afterwards line holds the words
// of the last command that ran.
int cmd_dispatch(CmdEditor* editor, CmdLine* line);
// The row named word (up to a '.'), or the one row it begins: nullptr when
// none or several.
const CmdEntry* cmd_lookup(CmdEditor* editor, const char* word);
// The command listing, or one command's with its detail.
void cmd_help(CmdEditor* editor, const char* name);
// Candidates for completing the words typed: their count (at most
// capacity - 2, then "..."), -2 when capacity <= 1.
int cmd_complete(CmdEditor* editor, int count, char** words, int last, int capacity, const char** out);
// 1 when a ^C is among the keys waiting (they are consumed up to it), else 0.
int cmd_check_interrupt(CmdEditor* editor);

// The text-history ring.
using CmdPrintFn = int (*)(const char* format, ...);
void hist_printf(CmdEditor* editor, CmdPrintFn print);
// Copies ring slot n - 1 (n 1..30) into text (CMD_LINE_MAX + 1 bytes):
// its length; 0 out of range or empty.
int hist_recall(CmdEditor* editor, int n, char* text);
// The line history lists as n: the same as hist_recall while at most 30
// lines were ever stored; after that n counts the 10 newest.
int hist_recall_listed(CmdEditor* editor, int n, char* text);
void hist_reset(CmdEditor* editor);

// The simple mode's line history: every entry emptied; and the slot of an
// entry equal to line (-2 none, -1 missing arguments).
void cmd_hist_clear(CmdEditor* editor);
int cmd_hist_find(CmdEditor* editor, const CmdLine* line);
// Writes names separated by sep on out_channel, a new line starting with
// lead before a name that would pass width; ends with LF CR.
void cmd_print_columns(int out_channel, const char* const* names, int count, const char* sep, const char* lead,
                       int width);

// The console's parsers over one outside input, as a fuzzer gives it: the
// bytes are keys into the line editor (echo going nowhere), and each line
// ended goes through the tokenizer and the dispatcher over a table of
// rows that do nothing. The lines parsed.
int cmd_parse_input(const std::uint8_t* data, std::size_t size);

// One key from an input channel for the console readers: an LF or NUL
// right after a CR that ended a line is dropped. chan_in_getc's results.
int cmd_getc(int in_channel, char* out);
// Marks that a line read from in_channel ended on a CR.
void cmd_note_cr(int in_channel);
