// Trace lines of the gateway application (trace module UT_MOD_APP): the
// level test at the call site, then the trace printer. Every folder may
// include it.
#pragma once

#include "platform/ut_trace.h"

// Information is printed with the default levels, debug only on request.
inline constexpr int GW_LOG_INFO = 6;
inline constexpr int GW_LOG_DEBUG = 1;
#define GW_TRACE(level, ...)                                                             \
  do {                                                                                   \
    if (UT_TraceLevels[UT_MOD_APP].load(std::memory_order_relaxed) <= (level))           \
      UT_Trace(UT_MOD_APP, (level), __VA_ARGS__);                                        \
  } while (0)
