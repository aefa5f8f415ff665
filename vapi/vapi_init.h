// The DSP voice library's front door: bringing the library up and down,
// opening and closing DSP devices, event callbacks, trace levels, and the
// not-initialised test every public operation starts with.
//
// Init, close and the device opens and closes are meant for one thread at a
// time (start-up); the initialised flag is read by every public operation.
#pragma once

#include <cstdint>

#include "vapi/vapi_types.h"
#include "platform/ut_trace.h"

// Traces of the public operations (module API): printed only while the
// module's level byte is at most the call's level.
#define VAPI_TRACE(level, ...) \
  do { \
    if (UT_TraceLevels[UT_MOD_API] <= (level)) UT_Trace(UT_MOD_API, (level), __VA_ARGS__); \
  } while (0)

std::int32_t VAPI_Init();
std::int32_t VAPI_Close();

std::int32_t VAPI_OpenDevice(std::uint32_t device_id, VapiEventCallback callback);
// Mode 0 is the only mode supported.
std::int32_t VAPI_CloseDevice(std::uint32_t device_id, std::uint32_t mode);
// The close itself (VAPI_CloseDevice and VAPI_Close).
std::int32_t APPITF_CloseDevice(VapiDevice* device, std::uint32_t mode);

// Level 0: a connection id; 1: a device id; 2: the global callback (id
// ignored). Other levels change nothing. A NULL callback clears the entry.
std::int32_t VAPI_RegisterEventCallback(std::uint32_t id, std::uint8_t level, VapiEventCallback callback);

std::int32_t VAPI_SetDebugLevel(std::uint8_t preset, std::uint8_t level);

// Whether VAPI_Init has completed and VAPI_Close not yet run.
bool VAPI_IsInitialized();
// The initialised test of a public operation: true when the library is up;
// otherwise prints "<name>: VAPI library not initialized." and gives false
// (the operation then returns VAPI_ERR_LIB_NOT_INITIALIZED).
bool VAPI_CheckInit(const char* name);
