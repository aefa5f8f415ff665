// Console channels: ten output and ten input channels, each a System V
// message queue with a byte limit and an owner terminal line, and the
// general print function con_printf that every thread uses.
//
// Writers never wait for the console: a text is queued whole, cut to the
// queue's free room (its last three bytes then read "~\n\r"), or dropped.
// The monitor thread (console/lmon) runs the two pumps that move texts to
// the owner lines and keys from them.
#pragma once

#include <cstdarg>

inline constexpr int CHAN_COUNT = 10;
// Owner line of a closed channel.
inline constexpr int CHAN_OUT_CLOSED = -1;
inline constexpr int CHAN_IN_CLOSED = -2;
// Flag operations of chan_out_set_flags and chan_in_set_flags.
inline constexpr int CHAN_FLAGS_OR = 0;
inline constexpr int CHAN_FLAGS_AND = 1;
// Texts one pump pass takes from one output channel at most.
inline constexpr int CHAN_OUT_PUMP_BATCH = 7;

// Output channels (a channel outside 0..9 is refused).
// Marks all ten closed; a channel still open from before is closed first.
int chan_out_init();
// 0 when it opened a closed channel; -1 for a bad channel or limit, an open
// channel, or a queue or buffer that cannot be made.
int chan_out_open(int channel, int line, int limit, unsigned char blocking);
void chan_out_close(int channel);
// The owner line; -1 when closed or out of range.
int chan_out_get_line(int channel);
// Remembers the owner and makes line (0..9) the owner: the previous owner,
// or -1 when closed, out of range or the line is refused.
int chan_out_set_line(int channel, int line);
void chan_out_set_line_all(int line);
// Every remembered owner becomes the owner again and is forgotten; 0.
int chan_out_restore_lines();
// op 0 ORs, op 1 ANDs the three flags; other ops change nothing.
// 0, or -1 when closed or out of range.
int chan_out_set_flags(int channel, unsigned char drain, unsigned char write, unsigned char blocking, int op);
// Clears (sets again) the drain flag of every channel but except owned by
// line; muted texts stay queued.
void chan_out_mute_line(int line, int except);
void chan_out_unmute_line(int line, int except);
// Queues a text without waiting: the bytes queued; 0 when the channel is
// closed, out of range or not write-enabled, there is no room (2 free bytes
// or less for a text that does not fit) or the send fails.
int chan_out_write(int channel, const void* data, int len);
// Free bytes of the channel's queue; -1 when closed or out of range.
int chan_out_room(int channel);
// 1 queued; 0 not write-enabled or the send failed; -1 closed or out of
// range. Waits for room only on a channel opened as blocking.
int chan_out_putc(int channel, char c);
// Takes one queued text without waiting into dst (which holds the channel's
// byte limit): its length; 0 when none or draining is off; -1 when closed or
// out of range.
int chan_out_read(int channel, void* dst);
// One pass over the output channels: 1 when it moved any text, else 0.
int chan_out_pump();

// Input channels.
int chan_in_init();
// 0 when it opened a closed channel; -1 for a bad channel or limit, an open
// channel, a queue that cannot be made, or a line that another open and
// enabled input channel owns.
int chan_in_open(int channel, int line, int limit, unsigned char blocking);
void chan_in_close(int channel);
// The owner line; -2 when closed or out of range.
int chan_in_get_line(int channel);
// The previous owner; -1 when another open and enabled channel owns line;
// -2 when closed or out of range.
int chan_in_set_line(int channel, int line);
// As chan_out_set_flags, on read-enabled, enabled and blocking pump.
int chan_in_set_flags(int channel, unsigned char read, unsigned char enable, unsigned char blocking, int op);
// Exclusive hold of the owner line: 0; -1 when closed, out of range, or
// another open channel on the same line holds it.
int chan_in_lock(int channel);
int chan_in_unlock(int channel);
int chan_in_is_locked(int channel);
// 0 and one key; -1 none waiting, read-enabled clear or out of range; -2
// closed. Never waits.
int chan_in_getc(int channel, char* out);
// Discards every queued key: 0; -1 out of range; -2 closed.
int chan_in_flush(int channel);
// Moves at most one key from the owner line into the queue: 1 moved; 0
// nothing moved (also out of range); -2 closed.
int chan_in_pump_one(int channel);
// chan_in_pump_one for every open channel: 1 when any key moved, else 0.
int chan_in_pump();

// Console printers and short forms (channel 0 unless named).
// Opens output 0 (16 KB), input 0 (1 KB), output 1 (32 KB), output 2
// (16 KB) and output 3 (32 KB) on line 0: 0, or -1 when one did not open.
int con_open_channels();
// Formats into 2048 bytes (a longer text keeps 2047 characters) and queues
// it on output channel 0: the bytes queued, 0 when dropped. Any thread;
// never waits.
int con_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int con_vprintf(const char* format, va_list ap) __attribute__((format(printf, 1, 0)));
// Prints nothing and returns the busy value while a console session runs.
int con_printf_if_idle(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same printer under the name the console side uses.
int con_printf_idle(const char* format, ...) __attribute__((format(printf, 1, 2)));
int con_write(const void* data, int len);
int con_putc(char c);
int con_getc(char* out);
int con_flush_input();
int con_ready();
// Output channel 1: plain, after "RAW-", after an empty prefix; output
// channel 2 after "[HTTP] ". Prefix and text go as one message.
int con1_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int con1_raw_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int con1_pfx_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int con2_http_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
