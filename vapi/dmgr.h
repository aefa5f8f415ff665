// The DSP voice library's registry (devices, channels, conferences), its
// default data, its frame counters and its version text.
#pragma once

#include <array>
#include <cstdint>

#include "vapi/vapi_types.h"
#include "vapi/vcore_params.h"

// ---------------------------------------------------------------------------
// Defaults.

struct VapiCountry;

struct VapiDefaults {
  std::uint32_t uiResponseTime;  // seconds; tests may shorten it
  std::uint32_t uiMaxDevices;
  std::uint32_t uiNumCountries;
  VapiCountry* pstCountries;
  VapiConfDefaults* pstConfDefaults;
  VapiVoipParams* pstVoipDefaults;
  VapiFoipParams* pstFoipDefaults;
};

inline constexpr std::uint32_t VAPI_RESPONSE_TIME_S = 30;
inline constexpr std::uint32_t VAPI_MAX_DEVICES = 20;
inline constexpr std::uint32_t VAPI_NUM_COUNTRIES = 2;
inline constexpr std::size_t VAPI_NUM_CODECS = 32;
inline constexpr std::size_t VAPI_NUM_TONES = 85;
inline constexpr std::uint8_t VAPI_NUM_DEVICE_TYPES = 3;

struct VapiPtimeRange {
  std::uint8_t ucUpper;  // ms
  std::uint8_t ucLower;  // ms
  std::uint8_t aucZero[2];
};

struct VapiCodecRow {
  std::uint32_t uiSupported;  // 1 yes, 0 no
  std::uint16_t usDspCode;
  std::uint8_t ucNumRanges;  // 0: any packet interval
  std::uint8_t ucZero;
  VapiPtimeRange astRange[2];
};
static_assert(sizeof(VapiCodecRow) == 16);

struct VapiDeviceTypeDefaults {
  VapiCodecRow astCodec[VAPI_NUM_CODECS];
  std::uint32_t auiDevWords[VAPI_DEVICE_WORDS];
};

struct VapiCountry {
  std::array<VapiToneRow, VAPI_NUM_TONES> astTone;
  VapiCidGenBlock stCidGen;
  VapiCidDetBlock stCidDet;
};

// The defaults record, filled by VCORE_InitDefaults inside DMGR_Init.
VapiDefaults* DMGR_GetDefaults();
void VCORE_InitDefaults(VapiDefaults* defaults);

// ---------------------------------------------------------------------------
// Registry.

std::int32_t DMGR_Init();
void DMGR_Close();

// Copies the caller's record into the first free slot.
std::int32_t DMGR_AddDevice(const VapiDevice* device);
// The device in the first used slot at or after *cursor (-1: from slot 0),
// storing that slot in *cursor; NULL when none. A caller that removes the
// device it got and starts again from -1 visits every device.
VapiDevice* DMGR_GetNextDevice(std::int32_t* cursor);
void DMGR_RemoveDevice(std::uint32_t device_id);
VapiDevice* DMGR_GetDevice(std::uint32_t device_id);

VapiChannel* DMGR_GetChnl(std::uint32_t device_id, std::uint16_t dsp_channel);
VapiChannel* DMGR_GetConnection(std::uint32_t conn_id);
VapiChannel* DMGR_AddChnl(VapiDevice* device, std::uint16_t dsp_channel, std::uint32_t conn_id);
void DMGR_RemoveChnl(VapiDevice* device, std::uint16_t dsp_channel);
std::int32_t DMGR_MoveChnl(VapiDevice* device, std::uint16_t from, std::uint16_t to);

VapiConference* DMGR_AddConf(VapiDevice* device, std::uint16_t conf_index, std::uint32_t conf_id);
void DMGR_RemoveConf(VapiDevice* device, std::uint16_t conf_index);
VapiConference* DMGR_GetConf(std::uint32_t conf_id);
VapiConference* DMGR_GetConfByIndex(std::uint32_t device_id, std::uint16_t conf_index);

// VapiVoipParams* for type 2, VapiFoipParams* for type 7, else NULL.
void* DMGR_GetConnDefaults(std::uint16_t conn_type);
VapiCountry* DMGR_GetCountry(std::uint32_t country);
VapiConfDefaults* DMGR_GetConfDefaults();
const VapiDeviceTypeDefaults* DMGR_GetDeviceTypeDefaults(std::uint8_t device_type);

const char* DMGR_GetVersionText();

// ---------------------------------------------------------------------------
// Frame counters.

struct VapiStats {
  std::uint32_t api_frames_received;
  std::uint32_t api_error_frames_received;
  std::uint32_t vapi_frames_completed;
  std::uint32_t api_frames_sent;
  std::uint32_t vapi_frames_queued;
};

void VCORE_InitStats();
// Deletes the counters' semaphore (VAPI_Close).
void VCORE_CloseStats();
void VCORE_PrintStats();
// A consistent copy of the counters.
VapiStats VCORE_GetStats();

enum class VapiStat { Received, ErrorReceived, Completed, Sent, Queued };
// Adds delta under the counters' semaphore.
void VCORE_CountStat(VapiStat which, std::int32_t delta);

// ---------------------------------------------------------------------------
// Default data (dmgr_defaults.cpp).

// The three device-type records as DMGR_Init fills them.
void DMGR_FillDeviceTypeDefaults(VapiDeviceTypeDefaults (&types)[VAPI_NUM_DEVICE_TYPES]);
// The two country records, static and writable.
VapiCountry* DMGR_CountryTable();
void DMGR_FillConfDefaults(VapiConfDefaults* conf);
