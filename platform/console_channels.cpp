// TEMPORARY: only con_printf, printing straight to standard output, until
// the channels are written.
#include "platform/console_channels.h"

#include <cstdio>

int con_vprintf(const char* format, va_list ap) { return std::vprintf(format, ap); }

int con_printf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = con_vprintf(format, ap);
  va_end(ap);
  return n;
}
