// Console channels: ten output and ten input channels, each a System V
// message queue with a byte limit and an owner terminal line, and the
// general print function con_printf that every thread uses.
#pragma once

#include <cstdarg>

// Output channels.
int chan_out_init();
int chan_out_open(int channel, int line, int limit, unsigned char blocking);
void chan_out_close(int channel);
int chan_out_get_line(int channel);
int chan_out_set_line(int channel, int line);
void chan_out_set_line_all(int line);
int chan_out_restore_lines();
int chan_out_set_flags(int channel, unsigned char drain, unsigned char write, unsigned char blocking, int op);
void chan_out_mute_line(int line, int except);
void chan_out_unmute_line(int line, int except);
int chan_out_write(int channel, const void* data, int len);
int chan_out_putc(int channel, char c);
int chan_out_read(int channel, void* dst);
int chan_out_pump();

// Input channels.
int chan_in_init();
int chan_in_open(int channel, int line, int limit, unsigned char blocking);
void chan_in_close(int channel);
int chan_in_get_line(int channel);
int chan_in_set_line(int channel, int line);
int chan_in_set_flags(int channel, unsigned char read, unsigned char enable, unsigned char blocking, int op);
int chan_in_lock(int channel);
int chan_in_unlock(int channel);
int chan_in_is_locked(int channel);
int chan_in_getc(int channel, char* out);
int chan_in_flush(int channel);
int chan_in_pump_one(int channel);
int chan_in_pump();

// Console printers and short forms.
int con_open_channels();
int con_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int con_vprintf(const char* format, va_list ap) __attribute__((format(printf, 1, 0)));
int con_printf_if_idle(const char* format, ...) __attribute__((format(printf, 1, 2)));
int con_write(const void* data, int len);
int con_putc(char c);
int con_getc(char* out);
int con_flush_input();
int con_ready();
int con1_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int con1_raw_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int con1_pfx_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int con2_http_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
