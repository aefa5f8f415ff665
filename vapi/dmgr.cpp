#include "vapi/dmgr.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/ut_containers.h"
#include "platform/ut_os.h"
#include "platform/ut_trace.h"

namespace {

VapiDefaults g_defaults;
VapiVoipParams g_voip_defaults;
VapiFoipParams g_foip_defaults;
VapiConfDefaults g_conf_defaults;
VapiDeviceTypeDefaults g_type_defaults[VAPI_NUM_DEVICE_TYPES];

UtAvlTree* g_conn_tree = nullptr;
UtAvlTree* g_conf_tree = nullptr;
UtSem* g_table_sem = nullptr;
std::uint32_t* g_in_use = nullptr;
VapiDevice* g_devices = nullptr;
UtSortedArray* g_lookup = nullptr;

VapiStats g_stats;
UtSem* g_stats_sem = nullptr;

// Channel and conference slots are read by the receive and timer threads
// while the create and destroy paths write them.
VapiChannel* LoadSlot(VapiChannel*& slot) { return std::atomic_ref(slot).load(std::memory_order_acquire); }
void StoreSlot(VapiChannel*& slot, VapiChannel* v) { std::atomic_ref(slot).store(v, std::memory_order_release); }
VapiConference* LoadConf(VapiConference*& slot) { return std::atomic_ref(slot).load(std::memory_order_acquire); }
void StoreConf(VapiConference*& slot, VapiConference* v) { std::atomic_ref(slot).store(v, std::memory_order_release); }

void FreeRegistry() {
  UT_FreeSortedArray(g_lookup);
  g_lookup = nullptr;
  std::free(g_devices);
  g_devices = nullptr;
  std::free(g_in_use);
  g_in_use = nullptr;
  UT_FreeAVLTree(g_conn_tree);
  g_conn_tree = nullptr;
  UT_FreeAVLTree(g_conf_tree);
  g_conf_tree = nullptr;
  UT_DeleteSem(g_table_sem);
  g_table_sem = nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Defaults.

VapiDefaults* DMGR_GetDefaults() { return &g_defaults; }

void VCORE_InitDefaults(VapiDefaults* d) {
  if (d == nullptr) return;
  d->uiResponseTime = VAPI_RESPONSE_TIME_S;
  d->uiMaxDevices = VAPI_MAX_DEVICES;
  d->uiNumCountries = VAPI_NUM_COUNTRIES;
  d->pstCountries = DMGR_CountryTable();
  DMGR_FillConfDefaults(&g_conf_defaults);
  d->pstConfDefaults = &g_conf_defaults;
  g_voip_defaults = VapiVoipParams{};
  g_voip_defaults = VCORE_DefaultVoipParams();
  g_foip_defaults = VapiFoipParams{};
  g_foip_defaults = VCORE_DefaultFoipParams();
  d->pstVoipDefaults = &g_voip_defaults;
  d->pstFoipDefaults = &g_foip_defaults;
}

void* DMGR_GetConnDefaults(std::uint16_t conn_type) {
  if (conn_type == VAPI_CONN_VOIP) return g_defaults.pstVoipDefaults;
  if (conn_type == VAPI_CONN_FOIP) return g_defaults.pstFoipDefaults;
  return nullptr;
}

VapiCountry* DMGR_GetCountry(std::uint32_t country) {
  if (country >= g_defaults.uiNumCountries || g_defaults.pstCountries == nullptr) return nullptr;
  return &g_defaults.pstCountries[country];
}

VapiConfDefaults* DMGR_GetConfDefaults() { return g_defaults.pstConfDefaults; }

const VapiDeviceTypeDefaults* DMGR_GetDeviceTypeDefaults(std::uint8_t device_type) {
  if (device_type >= VAPI_NUM_DEVICE_TYPES) return nullptr;
  return &g_type_defaults[device_type];
}

const char* DMGR_GetVersionText() { return "DSP Voice Library Release 2.3.2, API Version 3.1"; }

// ---------------------------------------------------------------------------
// Registry life.

std::int32_t DMGR_Init() {
  if (g_devices != nullptr) FreeRegistry();
  g_conn_tree = UT_CreateAVLTree();
  g_conf_tree = UT_CreateAVLTree();
  g_table_sem = UT_CreateSem(1);
  if (g_conn_tree == nullptr || g_conf_tree == nullptr || g_table_sem == nullptr) {
    FreeRegistry();
    return VAPI_ERR_DMGR_INIT_FAILED;
  }
  VCORE_InitDefaults(&g_defaults);
  DMGR_FillDeviceTypeDefaults(g_type_defaults);
  const std::uint32_t n = g_defaults.uiMaxDevices;
  g_in_use = static_cast<std::uint32_t*>(UT_Calloc(n, sizeof(std::uint32_t)));
  g_devices = static_cast<VapiDevice*>(UT_Calloc(n, sizeof(VapiDevice)));
  if (g_in_use == nullptr || g_devices == nullptr) {
    FreeRegistry();
    return VAPI_ERR_NOMEM;
  }
  g_lookup = UT_CreateSortedArray(n);
  if (g_lookup == nullptr) {
    FreeRegistry();
    return VAPI_ERR_DMGR_INIT_FAILED;
  }
  return 0;
}

void DMGR_Close() { FreeRegistry(); }

// ---------------------------------------------------------------------------
// Devices.

std::int32_t DMGR_AddDevice(const VapiDevice* device) {
  if (device == nullptr || g_devices == nullptr) return VAPI_ERR_INVALID_PARAM;
  UT_SemWait(g_table_sem, UT_WAIT_FOREVER);
  VapiDevice* copy = nullptr;
  for (std::uint32_t i = 0; i < g_defaults.uiMaxDevices; ++i) {
    if (g_in_use[i] != 0) {
      if (g_devices[i].uiDevId == device->uiDevId) {
        UT_SemPost(g_table_sem);
        return VAPI_ERR_DEVICE_EXISTS;
      }
      continue;
    }
    std::memcpy(&g_devices[i], device, sizeof(VapiDevice));
    g_in_use[i] = 1;
    copy = &g_devices[i];
    copy->uiSlot = i;
    copy->stSupvChnl.pstDev = copy;
    break;
  }
  // A device filed in a later slot than the first free one is still a
  // duplicate: the lookup refuses it below.
  UT_SemPost(g_table_sem);
  if (copy == nullptr) return VAPI_ERR_NOMEM;
  if (UT_SearchElement(device->uiDevId, g_lookup) != nullptr) {
    UT_SemWait(g_table_sem, UT_WAIT_FOREVER);
    g_in_use[copy->uiSlot] = 0;
    UT_SemPost(g_table_sem);
    return VAPI_ERR_DEVICE_EXISTS;
  }
  const UtArrayItem item{device->uiDevId, copy};
  if (UT_AddElement(g_lookup, &item) != 0) {
    UT_SemWait(g_table_sem, UT_WAIT_FOREVER);
    g_in_use[copy->uiSlot] = 0;
    UT_SemPost(g_table_sem);
    return VAPI_ERR_NOMEM;
  }
  return 0;
}

VapiDevice* DMGR_GetNextDevice(std::int32_t* cursor) {
  if (cursor == nullptr || g_devices == nullptr) return nullptr;
  UT_SemWait(g_table_sem, UT_WAIT_FOREVER);
  VapiDevice* found = nullptr;
  for (std::int32_t i = *cursor < 0 ? 0 : *cursor; i < static_cast<std::int32_t>(g_defaults.uiMaxDevices); ++i) {
    if (g_in_use[i] != 0) {
      found = &g_devices[i];
      *cursor = i;
      break;
    }
  }
  UT_SemPost(g_table_sem);
  return found;
}

void DMGR_RemoveDevice(std::uint32_t device_id) {
  UtArrayItem* it = g_lookup == nullptr ? nullptr : UT_SearchElement(device_id, g_lookup);
  if (it == nullptr) {
    UT_ErrorLog(UT_MOD_VCORE, "DMGR_RemoveDevice: Dev does not exist\n");
    return;
  }
  auto* dev = static_cast<VapiDevice*>(it->data);
  UT_SemWait(g_table_sem, UT_WAIT_FOREVER);
  g_in_use[dev->uiSlot] = 0;
  UT_SemPost(g_table_sem);
  const UtArrayItem item{device_id, dev};
  UT_RemElement(g_lookup, &item);
}

VapiDevice* DMGR_GetDevice(std::uint32_t device_id) {
  if (g_lookup == nullptr) return nullptr;
  UtArrayItem* it = UT_SearchElement(device_id, g_lookup);
  return it == nullptr ? nullptr : static_cast<VapiDevice*>(it->data);
}

// ---------------------------------------------------------------------------
// Channels.

VapiChannel* DMGR_GetChnl(std::uint32_t device_id, std::uint16_t dsp_channel) {
  VapiDevice* dev = DMGR_GetDevice(device_id);
  if (dev == nullptr) return nullptr;
  if (dsp_channel == GTL_SUPERVISOR_CHANNEL) return &dev->stSupvChnl;
  if (dsp_channel >= dev->usChannelCount || dev->papstChannels == nullptr) return nullptr;
  return LoadSlot(dev->papstChannels[dsp_channel]);
}

VapiChannel* DMGR_GetConnection(std::uint32_t conn_id) {
  if (g_conn_tree == nullptr) return nullptr;
  return static_cast<VapiChannel*>(UT_AVLSearch(g_conn_tree, static_cast<std::int32_t>(conn_id)));
}

VapiChannel* DMGR_AddChnl(VapiDevice* device, std::uint16_t dsp_channel, std::uint32_t conn_id) {
  if (device == nullptr) return nullptr;
  if (dsp_channel >= device->usChannelCount || device->papstChannels == nullptr) {
    UT_ErrorLog(UT_MOD_VCORE, "DMGR_AddChnl: Could not add, Invalid channel id\n");
    return nullptr;
  }
  if (LoadSlot(device->papstChannels[dsp_channel]) != nullptr) {
    UT_ErrorLog(UT_MOD_VCORE, "Channel %u already exists on dev. %u\n", dsp_channel, device->uiDevId);
    return nullptr;
  }
  auto* ch = static_cast<VapiChannel*>(UT_Calloc(1, sizeof(VapiChannel)));
  if (ch == nullptr) {
    UT_ErrorLog(UT_MOD_VCORE, "DMGR_AddChnl: Insufficient memory \n");
    return nullptr;
  }
  ch->uiConnId = conn_id;
  if (UT_AVLInsert(g_conn_tree, static_cast<std::int32_t>(conn_id), ch) != 0) {
    UT_ErrorLog(UT_MOD_VCORE, "Could not add channel, Invalid ConnId");
    std::free(ch);
    return nullptr;
  }
  StoreSlot(device->papstChannels[dsp_channel], ch);
  return ch;
}

void DMGR_RemoveChnl(VapiDevice* device, std::uint16_t dsp_channel) {
  if (device == nullptr || dsp_channel >= device->usChannelCount || device->papstChannels == nullptr) return;
  VapiChannel* ch = LoadSlot(device->papstChannels[dsp_channel]);
  if (ch == nullptr) return;
  StoreSlot(device->papstChannels[dsp_channel], nullptr);
  UT_AVLRemove(g_conn_tree, static_cast<std::int32_t>(ch->uiConnId));
  std::free(ch);
}

std::int32_t DMGR_MoveChnl(VapiDevice* device, std::uint16_t from, std::uint16_t to) {
  if (device == nullptr) return -1;
  if (from >= device->usChannelCount || to >= device->usChannelCount || device->papstChannels == nullptr) {
    UT_ErrorLog(UT_MOD_VCORE, "DMGR_MoveChnl: Could not move, Invalid channel id\n");
    return -1;
  }
  if (from == to) return 0;
  VapiChannel* ch = LoadSlot(device->papstChannels[from]);
  if (ch == nullptr) {
    UT_ErrorLog(UT_MOD_VCORE, "Channel %u does not exist on dev. %u\n", from, device->uiDevId);
    return -1;
  }
  if (LoadSlot(device->papstChannels[to]) != nullptr) {
    UT_ErrorLog(UT_MOD_VCORE, "Channel %u  already exists on dev. %u\n", to, device->uiDevId);
    return -1;
  }
  StoreSlot(device->papstChannels[to], ch);
  StoreSlot(device->papstChannels[from], nullptr);
  return 0;
}

// ---------------------------------------------------------------------------
// Conferences.

VapiConference* DMGR_AddConf(VapiDevice* device, std::uint16_t conf_index, std::uint32_t conf_id) {
  if (device == nullptr) return nullptr;
  if (conf_index >= VAPI_MAX_CONFERENCES) {
    UT_ErrorLog(UT_MOD_VCORE, "DMGR_AddConf: Could not add, Invalid conference id\n");
    return nullptr;
  }
  auto* conf = static_cast<VapiConference*>(UT_Calloc(1, sizeof(VapiConference)));
  if (conf == nullptr) {
    UT_ErrorLog(UT_MOD_VCORE, "DMGR_AddConf: Insufficient memory \n");
    return nullptr;
  }
  if (LoadConf(device->apstConf[conf_index]) != nullptr) {
    UT_ErrorLog(UT_MOD_VCORE, "Conference %u already exists on dev. %u\n", conf_index, device->uiDevId);
    std::free(conf);
    return nullptr;
  }
  conf->uiConfId = conf_id;
  conf->usConfIndex = conf_index;
  conf->pstDev = device;
  if (UT_AVLInsert(g_conf_tree, static_cast<std::int32_t>(conf_id), conf) != 0) {
    UT_ErrorLog(UT_MOD_VCORE, "Could not add conference, Invalid ConfId");
    std::free(conf);
    return nullptr;
  }
  StoreConf(device->apstConf[conf_index], conf);
  return conf;
}

void DMGR_RemoveConf(VapiDevice* device, std::uint16_t conf_index) {
  if (device == nullptr || conf_index >= VAPI_MAX_CONFERENCES) return;
  VapiConference* conf = LoadConf(device->apstConf[conf_index]);
  if (conf == nullptr) return;
  StoreConf(device->apstConf[conf_index], nullptr);
  UT_AVLRemove(g_conf_tree, static_cast<std::int32_t>(conf->uiConfId));
  std::free(conf);
}

VapiConference* DMGR_GetConf(std::uint32_t conf_id) {
  if (g_conf_tree == nullptr) return nullptr;
  return static_cast<VapiConference*>(UT_AVLSearch(g_conf_tree, static_cast<std::int32_t>(conf_id)));
}

VapiConference* DMGR_GetConfByIndex(std::uint32_t device_id, std::uint16_t conf_index) {
  if (conf_index >= VAPI_MAX_CONFERENCES) return nullptr;
  VapiDevice* dev = DMGR_GetDevice(device_id);
  return dev == nullptr ? nullptr : LoadConf(dev->apstConf[conf_index]);
}

// ---------------------------------------------------------------------------
// Counters.

void VCORE_InitStats() {
  if (g_stats_sem == nullptr) g_stats_sem = UT_CreateSem(1);
  UT_SemWait(g_stats_sem, UT_WAIT_FOREVER);
  g_stats = VapiStats{};
  UT_SemPost(g_stats_sem);
}

void VCORE_CloseStats() {
  UT_DeleteSem(g_stats_sem);
  g_stats_sem = nullptr;
}

void VCORE_CountStat(VapiStat which, std::int32_t delta) {
  if (g_stats_sem == nullptr) return;
  UT_SemWait(g_stats_sem, UT_WAIT_FOREVER);
  std::uint32_t* c = nullptr;
  switch (which) {
    case VapiStat::Received: c = &g_stats.api_frames_received; break;
    case VapiStat::ErrorReceived: c = &g_stats.api_error_frames_received; break;
    case VapiStat::Completed: c = &g_stats.vapi_frames_completed; break;
    case VapiStat::Sent: c = &g_stats.api_frames_sent; break;
    case VapiStat::Queued: c = &g_stats.vapi_frames_queued; break;
  }
  *c = static_cast<std::uint32_t>(static_cast<std::int64_t>(*c) + delta);
  UT_SemPost(g_stats_sem);
}

VapiStats VCORE_GetStats() {
  if (g_stats_sem == nullptr) return VapiStats{};
  UT_SemWait(g_stats_sem, UT_WAIT_FOREVER);
  const VapiStats s = g_stats;
  UT_SemPost(g_stats_sem);
  return s;
}

void VCORE_PrintStats() {
  const VapiStats s = VCORE_GetStats();
  std::printf("vapi_frames_completed=%u\n", s.vapi_frames_completed);
  std::printf("vapi_frames_queued=%u\n", s.vapi_frames_queued);
  std::printf("api_frames_received=%u\n", s.api_frames_received);
  std::printf("api_error_frames_received=%u\n", s.api_error_frames_received);
  std::printf("api_frames_sent=%u\n", s.api_frames_sent);
}
