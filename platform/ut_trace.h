// The trace printer of the whole program and its level bytes.
//
// A trace call site of module m and level l prints only when
// UT_TraceLevels[m] <= l; the call site tests the byte itself:
//   if (UT_TraceLevels[UT_MOD_APP] <= 1) UT_Trace(UT_MOD_APP, 1, "...\r\n");
#pragma once

#include <atomic>
#include <cstdint>

// Trace modules: the index of their byte in UT_TraceLevels.
inline constexpr int UT_MOD_API = 0;    // VAPI_ public API
inline constexpr int UT_MOD_VCORE = 1;  // request engine and handlers
inline constexpr int UT_MOD_GTL = 2;    // transport and adapter
inline constexpr int UT_MOD_UT = 3;     // utilities and containers
inline constexpr int UT_MOD_USR = 4;    // device configuration
inline constexpr int UT_MOD_APP = 5;    // the gateway application
inline constexpr int UT_MOD_COUNT = 6;

// A trace text longer than this is dropped whole.
inline constexpr int UT_TRACE_MAX_TEXT = 150;

// All 6 at start. Read without a lock from every thread.
extern std::atomic<std::uint8_t> UT_TraceLevels[UT_MOD_COUNT];

// Formats one text and queues it on console output channel 0 (never
// waits): the bytes queued, 0 when dropped. No line end is added.
int UT_Trace(int module, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The same text rule, printed on standard output unconditionally.
int UT_ErrorLog(int module, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Sets the level bytes by preset:
//   preset  API VCORE GTL UT USR    application
//   0       6   6     6   6  level  -
//   1       1   6     6   6  level  -
//   2       6   3     6   6  level  -
//   3       1   1     6   6  level  -
//   4       1   1     1   6  level  -
//   5       1   6     6   1  level  -
//   6       1   1     1   1  level  -
//   7       -   -     -   -  -      level, only when it is 1 or 6
// Any other preset changes nothing. Works before the utility layer starts.
void UT_SetDebugLevel(std::uint8_t preset, std::uint8_t level);
