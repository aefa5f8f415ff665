/*
 * Checks the module's range and trace level, then builds stamp and text in one local buffer for
 * the trace printer, while smsLogOn makes the same level test for the SMS module.
 */
#include "trunk/sms_log.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>

bool smsLogOn(int level) { return UT_TraceLevels[SMS_LOG_MOD].load(std::memory_order_relaxed) <= level; }

int smsLog(int module, int level, const char* format, ...) {
  if (module < 0 || module >= UT_MOD_COUNT) return 0;
  if (UT_TraceLevels[module].load(std::memory_order_relaxed) > level) return 0;
  timeval tv{};
  gettimeofday(&tv, nullptr);
  char text[UT_TRACE_MAX_TEXT + 1];
  int n = std::snprintf(text, sizeof text, "<%4ld.%06ld> ", static_cast<long>(tv.tv_sec % 10000),
                        static_cast<long>(tv.tv_usec));
  if (n < 0) return 0;
  va_list ap;
  va_start(ap, format);
  // Writes behind the stamp and only into the room left, so an overlong text is cut.
  std::vsnprintf(text + n, sizeof text - static_cast<std::size_t>(n), format, ap);
  va_end(ap);
  // Formatted here already: handed on as finished text.
  UT_Trace(module, level, "%s", text);
  return 0;
}
