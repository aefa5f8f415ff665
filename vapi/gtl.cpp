/*
 * Routes calls made by device id to the adapter that serves the device. GTL_Init turns the
 * configuration rows into g_devices, puts a copy of each served device in g_lookup, then starts
 * the adapters listed in g_interfaces, which fill their ops tables. Open, write, close and reset
 * find the lookup copy and call through those ops, while received frames go to the callback handed
 * to the adapters at init. GTL_Shutdown undoes all this so that init can run again. No lock guards
 * the shared tables, so init and shutdown must not overlap other calls.
 */
#include "vapi/gtl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/board.h"
#include "vapi/teth.h"
#include "platform/ut_containers.h"
#include "platform/ut_os.h"
#include "platform/ut_trace.h"

namespace {

// A level 1 message goes out only while the module's threshold is 1 or lower. The do/while makes
// the macro a single statement, which the unbraced if in GTL_Shutdown relies on.
#define GTL_TRACE(...)                                                       \
  do {                                                                       \
    if (UT_TraceLevels[UT_MOD_GTL] <= 1) UT_Trace(UT_MOD_GTL, 1, __VA_ARGS__); \
  } while (0)

constexpr int kRows = 10;
constexpr std::uint8_t kDefaultHostMac[6] = {0x00, 0x00, 0x0A, 0x01, 0xB7, 0xDA};

UsrDeviceConfig g_config[kRows];

// One row per adapter, ended by the row whose init is null; GTL_Init counts up to that row. A new
// adapter goes before it, with the interface_type its devices carry.
GtlInterfaceRow g_interfaces[] = {
    {0, TETH_Init, nullptr},
    {0, nullptr, nullptr},
};

bool g_initialised = false;
std::uint32_t g_interface_count = 0;
// Master list, passed to the adapters at init, and owner of each interface_record. GTL_Open does
// not update its open and adapter_handle fields; the copies in g_lookup carry the live state.
GtlDevice* g_devices = nullptr;
std::uint32_t g_device_count = 0;
// Maps device_id to a separately allocated GtlDevice copy. A copy shares its interface_record
// pointer with the g_devices entry, so the record must be freed through only one of them.
UtSortedArray* g_lookup = nullptr;

std::uint16_t TypeChannels(std::uint8_t type) {
  if (type == 0 || type == 1) return 400;
  if (type == 2) return 256;
  return 0;
}

void FillConfig() {
  for (int i = 0; i < kRows; ++i) {
    UsrDeviceConfig& r = g_config[i];
    r = UsrDeviceConfig{};
    r.interface_type = 0;
    r.device_id = static_cast<std::uint32_t>(i);
    r.boot_state = i == 0 ? 0 : 1;
    r.device_type = 0;
    r.use_type_channels = 1;
    r.channel_count = 0;
    const std::uint8_t dev0[6] = {0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E};
    // Rows 1 to 9 differ only in the last byte, from 0x56 to 0x5E. The cast is needed because a
    // brace initialiser does not accept narrowing from int.
    const std::uint8_t devn[6] = {0x00, 0x11, 0x22, 0x33, 0x44, static_cast<std::uint8_t>(0x55 + i)};
    std::memcpy(r.device_mac, i == 0 ? dev0 : devn, 6);
    // Put in first as the fallback: GetHostMac overwrites it only when the lookup succeeds.
    std::memcpy(r.host_mac, kDefaultHostMac, 6);
    r.interface_name = i == 0 ? "eth1" : "eth0";
    r.ack_required = 1;
  }
}

// Returns the g_lookup copy, or null for a negative id, before init, or for a device that has no
// adapter. The sign test comes before the cast, which would turn -1 into 4294967295.
GtlDevice* Find(std::int32_t id) {
  if (g_lookup == nullptr || id < 0) return nullptr;
  UtArrayItem* it = UT_SearchElement(static_cast<std::uint32_t>(id), g_lookup);
  return it == nullptr ? nullptr : static_cast<GtlDevice*>(it->data);
}

// Works on a half-built state as well, so GTL_Init calls it on any failure after the device list
// exists. The copies go first, then the records, which are freed once through g_devices.
void FreeDevices() {
  if (g_lookup != nullptr) {
    for (std::uint32_t i = 0; i < g_lookup->count; ++i) std::free(g_lookup->items[i].data);
    UT_FreeSortedArray(g_lookup);
    g_lookup = nullptr;
  }
  for (std::uint32_t i = 0; g_devices != nullptr && i < g_device_count; ++i) {
    GtlDevice& d = g_devices[i];
    if (d.interface_record != nullptr) {
      if (d.interface_type == 0) std::free(static_cast<CsmeDeviceInfo*>(d.interface_record)->interface_name);
      else std::free(static_cast<PciDeviceInfo*>(d.interface_record)->device_name);
      std::free(d.interface_record);
    }
  }
  std::free(g_devices);
  g_devices = nullptr;
  g_device_count = 0;
}

}  // namespace

int GetHostMac(const char* ifname, std::uint8_t* mac) {
  if (ifname == nullptr || mac == nullptr) {
    UT_ErrorLog(UT_MOD_USR, "GetHostMac: EthName/pcHostMacAddr passed to the function is NULL\n");
    return -1;
  }
  board::MacAddress m{};
  if (!board::Installed() || board::Get().InterfaceMac(ifname, &m) != 0) {
    UT_ErrorLog(UT_MOD_USR, "GetHostMac: IOCTL:%s", std::strerror(errno));
    return -1;
  }
  std::memcpy(mac, m.data(), 6);
  return 0;
}

// Each call rewrites the static table, so edits to rows from an earlier call are lost. The caller
// must not free what it gets.
UsrDeviceConfig* USR_QueryDeviceEnumerate() {
  if (UT_TraceLevels[UT_MOD_USR] <= 1) UT_Trace(UT_MOD_USR, 1, "USR_QueryDeviceEnumerate: ENTRY\n");
  FillConfig();
  for (int i = 0; i < kRows; ++i) {
    UsrDeviceConfig& r = g_config[i];
    r.next = i + 1 < kRows ? &g_config[i + 1] : nullptr;
    // The lookup is the left operand, so it runs whatever the trace level; the level only decides
    // whether the failure is reported.
    if (GetHostMac(r.interface_name, r.host_mac) != 0 && UT_TraceLevels[UT_MOD_USR] <= 4)
      UT_Trace(UT_MOD_USR, 4, "GetHostMac returned FAILURE so using default HostMAC\n");
    std::printf("Devid = %d Host Mac = %x %x %x %x %x %x ", i, r.host_mac[0], r.host_mac[1], r.host_mac[2],
                r.host_mac[3], r.host_mac[4], r.host_mac[5]);
  }
  if (UT_TraceLevels[UT_MOD_USR] <= 1) UT_Trace(UT_MOD_USR, 1, "USR_QueryDeviceEnumerate: EXIT\n");
  return &g_config[0];
}

// Builds the device list, the lookup table and the adapters in that order. The first error is kept
// in rc, which skips the later stages and leads to the cleanup near the end.
int GTL_Init(GtlReceiveCallback cb) {
  GTL_TRACE("GTL_Init: ENTRY\n");
  g_interface_count = 0;
  while (g_interfaces[g_interface_count].init != nullptr) ++g_interface_count;
  GTL_TRACE("GTL_Init: Number of Interfaces = %d\n", static_cast<int>(g_interface_count));
  if (g_initialised) {
    UT_ErrorLog(UT_MOD_GTL, "GTL already initialized\n");
    return GTL_ERR_ALREADY_INIT;
  }
  if (cb == nullptr) {
    UT_ErrorLog(UT_MOD_GTL, " GTL Call back is NULL\n");
    return GTL_ERR_NULL;
  }
  UsrDeviceConfig* first = USR_QueryDeviceEnumerate();
  if (first == nullptr) {
    UT_ErrorLog(UT_MOD_GTL, "Error while getting Device Configuration\n");
    return GTL_ERR_NO_CONFIG;
  }
  std::uint32_t rows = 0;
  // The cap of 1024 ends the count even if the links form a loop; the table as filled gives 10.
  for (UsrDeviceConfig* r = first; r != nullptr && rows < 1024; r = r->next) ++rows;
  g_devices = static_cast<GtlDevice*>(UT_Calloc(rows, sizeof(GtlDevice)));
  if (g_devices == nullptr) {
    UT_ErrorLog(UT_MOD_GTL, " GTL_Init : Memory Alloc error while creating device list\n");
    return GTL_ERR_NOMEM;
  }
  // Set before the records are built so that FreeDevices reaches the ones already attached if a
  // later row fails.
  g_device_count = rows;
  int rc = 0;
  std::uint32_t i = 0;
  for (UsrDeviceConfig* r = first; r != nullptr && i < rows && rc == 0; r = r->next, ++i) {
    GtlDevice& d = g_devices[i];
    d.device_id = r->device_id;
    d.interface_type = r->interface_type;
    d.boot_state = r->boot_state;
    d.device_type = r->device_type;
    d.channel_count = r->use_type_channels != 0 ? TypeChannels(r->device_type) : r->channel_count;
    d.interface_index = 0xFFFFFFFF;
    if (r->interface_type == 0) {
      auto* info = static_cast<CsmeDeviceInfo*>(UT_Calloc(1, sizeof(CsmeDeviceInfo)));
      // Room for 16 characters and a terminator: strncpy below writes at most 16, so the last byte
      // is left for the terminator.
      char* name = static_cast<char*>(UT_Calloc(17, 1));
      if (info == nullptr || name == nullptr) {
        std::free(info);
        std::free(name);
        UT_ErrorLog(UT_MOD_GTL, " GTL_Init : Memory Alloc error\n");
        rc = GTL_ERR_NOMEM;
        break;
      }
      std::memcpy(info->device_mac, r->device_mac, 6);
      std::memcpy(info->host_mac, r->host_mac, 6);
      info->ack_required = r->ack_required;
      info->channel_count = d.channel_count;
      if (r->interface_name != nullptr) std::strncpy(name, r->interface_name, 16);
      info->interface_name = name;
      d.interface_record = info;
      GTL_TRACE("Adding a CSME device %d\n", static_cast<int>(d.device_id));
    } else if (r->interface_type == 1) {
      auto* info = static_cast<PciDeviceInfo*>(UT_Calloc(1, sizeof(PciDeviceInfo)));
      char* name = static_cast<char*>(UT_Calloc(17, 1));
      if (info == nullptr || name == nullptr) {
        std::free(info);
        std::free(name);
        UT_ErrorLog(UT_MOD_GTL, " GTL_Init : Memory Alloc error\n");
        rc = GTL_ERR_NOMEM;
        break;
      }
      info->device_name = name;
      info->channel_count = d.channel_count;
      d.interface_record = info;
      GTL_TRACE("Adding a PCI device %d\n", static_cast<int>(d.device_id));
    } else {
      rc = GTL_ERR_INTERFACE_TYPE;
    }
  }
  if (rc == 0) {
    g_lookup = UT_CreateSortedArray(rows);
    if (g_lookup == nullptr) rc = GTL_ERR_NOMEM;
  }
  for (std::uint32_t k = 0; rc == 0 && k < rows; ++k) {
    GtlDevice& d = g_devices[k];
    for (std::uint32_t j = 0; j < g_interface_count; ++j) {
      if (g_interfaces[j].interface_type == d.interface_type) {
        d.interface_index = j;
        break;
      }
    }
    // A device without an adapter stays out of g_lookup, so Find reports it as unknown and OpsOf
    // never indexes with 0xFFFFFFFF.
    if (d.interface_index == 0xFFFFFFFF) continue;
    auto* copy = static_cast<GtlDevice*>(UT_Calloc(1, sizeof(GtlDevice)));
    if (copy == nullptr) {
      UT_ErrorLog(UT_MOD_GTL, " GTL_Init : Memory Alloc error while adding device\n");
      rc = GTL_ERR_NOMEM;
      break;
    }
    *copy = d;
    GTL_TRACE("GTL_Init: Adding Device(DevId %u,Itftype %d) to devlist\n", d.device_id,
              static_cast<int>(d.interface_type));
    const UtArrayItem item{d.device_id, copy};
    if (UT_AddElement(g_lookup, &item) != 0) {
      std::free(copy);
      UT_ErrorLog(UT_MOD_GTL, " GTL_Init : ERROR while adding device\n");
      rc = GTL_ERR_ADAPTER;
    }
  }
  // Counts only adapters whose init succeeded, so the cleanup never calls shutdown on the one that
  // failed; that row frees its ops in the loop instead.
  std::uint32_t started = 0;
  for (; rc == 0 && started < g_interface_count; ++started) {
    GtlInterfaceRow& row = g_interfaces[started];
    row.ops = static_cast<GtlAdapterOps*>(UT_Calloc(1, sizeof(GtlAdapterOps)));
    if (row.ops == nullptr) {
      rc = GTL_ERR_NOMEM;
      break;
    }
    const int a = row.init(cb, row.ops, g_devices, g_device_count);
    if (a < 0) {
      UT_ErrorLog(UT_MOD_GTL, "Failed to initialize GTL Adapter\n");
      std::free(row.ops);
      row.ops = nullptr;
      // The adapter's own code is passed on unchanged, unlike in the calls below, which map
      // adapter errors to GTL_ERR_ADAPTER.
      rc = a;
      break;
    }
  }
  if (rc != 0) {
    // Adapters already started go too, so that a later init can succeed.
    for (std::uint32_t j = 0; j < started; ++j) {
      g_interfaces[j].ops->shutdown();
      std::free(g_interfaces[j].ops);
      g_interfaces[j].ops = nullptr;
    }
    FreeDevices();
    return rc;
  }
  g_initialised = true;
  GTL_TRACE("GTL_Init: EXIT\n");
  return 0;
}

namespace {

// Valid only for a device from Find after a successful init: that guarantees a real
// interface_index and an ops table.
GtlAdapterOps* OpsOf(const GtlDevice* d) { return g_interfaces[d->interface_index].ops; }

}  // namespace

int GTL_Open(std::int32_t device_id) {
  GTL_TRACE("GTL_Open: ENTRY\n");
  if (!g_initialised) {
    UT_ErrorLog(UT_MOD_GTL, "GTL_Open : GTL not initialized\n");
    return GTL_ERR_NOT_INIT;
  }
  GtlDevice* d = Find(device_id);
  if (d == nullptr) {
    UT_ErrorLog(UT_MOD_GTL, "GTL_Open: Device %d does not exist\n", device_id);
    return GTL_ERR_UNKNOWN_DEVICE;
  }
  if (d->open != 0) {
    UT_ErrorLog(UT_MOD_GTL, "GTL_Open: Device %d is already open\n", device_id);
    return GTL_ERR_ALREADY_OPEN;
  }
  void* handle = nullptr;
  if (OpsOf(d)->open(device_id, d->interface_record, &handle, d->boot_state) != 0) {
    UT_ErrorLog(UT_MOD_GTL, "GTL_Open: Error opening Device %d\n", device_id);
    return GTL_ERR_ADAPTER;
  }
  // The handle and the open flag change only after the adapter accepts, so a failed open can be
  // tried again.
  d->adapter_handle = handle;
  d->open = 1;
  GTL_TRACE("GTL_Open: Opened Device %d successfully\n", device_id);
  GTL_TRACE("GTL_Open: EXIT\n");
  return 0;
}

// Works whether or not the device is open. The caller must set info->record beforehand, as the
// data is written through it.
int GTL_QueryInterface(std::int32_t device_id, GtlInterfaceInfo* info) {
  GTL_TRACE("GTL_QueryInterface: ENTRY\n");
  if (!g_initialised) {
    UT_ErrorLog(UT_MOD_GTL, "GTL_QueryInterface : GTL not initialized\n");
    return GTL_ERR_NOT_INIT;
  }
  if (info == nullptr || info->record == nullptr) {
    UT_ErrorLog(UT_MOD_GTL, " GTL_QueryInterface : The interface pointer is NULL \n");
    return GTL_ERR_NULL;
  }
  GtlDevice* d = Find(device_id);
  if (d == nullptr) {
    UT_ErrorLog(UT_MOD_GTL, "GTL_QueryInterface : Device %d does not exist\n", device_id);
    return GTL_ERR_UNKNOWN_DEVICE;
  }
  info->interface_type = d->interface_type;
  info->boot_state = d->boot_state;
  info->device_type = d->device_type;
  info->channel_count = d->channel_count;
  // The record as the board's 32-bit layout holds it: MACs, flag, count, name pointer.
  if (d->interface_type == 0) {
    const auto* c = static_cast<const CsmeDeviceInfo*>(d->interface_record);
    auto* out = static_cast<std::uint8_t*>(info->record);
    // Clears bytes 18 and 19, which no field fills, and the tail of the pointer slot where
    // pointers are 4 bytes. The slot ends the record: 20 + 8 = 28.
    std::memset(out, 0, GTL_CSME_RECORD_SIZE);
    std::memcpy(out, c->device_mac, 6);
    std::memcpy(out + 6, c->host_mac, 6);
    std::memcpy(out + 12, &c->ack_required, 4);
    std::memcpy(out + 16, &c->channel_count, 2);
    const auto name = reinterpret_cast<std::uintptr_t>(c->interface_name);
    // Copies the pointer, not the text; it refers to memory that FreeDevices releases at shutdown.
    std::memcpy(out + 20, &name, sizeof name < 8 ? sizeof name : 8);
  } else {
    std::memset(info->record, 0, 8);
  }
  GTL_TRACE("GTL_QueryInterface: EXIT\n");
  return 0;
}

int GTL_Write(std::int32_t device_id, GtlMessage* msg) {
  GTL_TRACE("GTL_Write: ENTRY\n");
  if (!g_initialised) {
    UT_ErrorLog(UT_MOD_GTL, "GTL_Write : GTL not initialized\n");
    return GTL_ERR_NOT_INIT;
  }
  if (msg == nullptr) {
    UT_ErrorLog(UT_MOD_GTL, " GTL_Write : The message pointer is NULL \n");
    return GTL_ERR_NULL;
  }
  GtlDevice* d = Find(device_id);
  if (d == nullptr) {
    UT_ErrorLog(UT_MOD_GTL, "GTL_Write: Device %d does not exist\n", device_id);
    return GTL_ERR_UNKNOWN_DEVICE;
  }
  if (d->open == 0) {
    UT_ErrorLog(UT_MOD_GTL, "GTL_Write: Device %d is not open\n", device_id);
    return GTL_ERR_NOT_OPEN;
  }
  if (OpsOf(d)->write(d->adapter_handle, msg) != 0) {
    UT_ErrorLog(UT_MOD_GTL, "GTL_Write: Error writing to device %d\n", device_id);
    return GTL_ERR_ADAPTER;
  }
  GTL_TRACE("GTL_Write: EXIT\n");
  return 0;
}

int GTL_Close(std::int32_t device_id) {
  GTL_TRACE("GTL_Close: ENTRY\n");
  if (!g_initialised) {
    UT_ErrorLog(UT_MOD_GTL, "GTL_Close : GTL not initialized\n");
    return GTL_ERR_NOT_INIT;
  }
  GtlDevice* d = Find(device_id);
  if (d == nullptr) {
    UT_ErrorLog(UT_MOD_GTL, "GTL_Close: Device %d does not exist\n", device_id);
    return GTL_ERR_UNKNOWN_DEVICE;
  }
  if (d->open == 0) {
    UT_ErrorLog(UT_MOD_GTL, "GTL_Close: Device %d is already closed\n", device_id);
    return GTL_ERR_NOT_OPEN;
  }
  if (OpsOf(d)->close(d->adapter_handle) != 0) {
    UT_ErrorLog(UT_MOD_GTL, "GTL_Close: Error closing Device %d\n", device_id);
    return GTL_ERR_ADAPTER;
  }
  // Reached only when the adapter has closed the handle; after a failed close the device stays
  // open with its handle kept.
  d->adapter_handle = nullptr;
  d->open = 0;
  GTL_TRACE("GTL_Close: Closed Device %d successfully\n", device_id);
  GTL_TRACE("GTL_Close: EXIT\n");
  return 0;
}

int GTL_Reset(std::int32_t device_id) {
  GTL_TRACE("GTL_Reset: ENTRY\n");
  if (!g_initialised) {
    UT_ErrorLog(UT_MOD_GTL, "GTL_Reset : GTL not initialized\n");
    return GTL_ERR_NOT_INIT;
  }
  GtlDevice* d = Find(device_id);
  if (d == nullptr) {
    UT_ErrorLog(UT_MOD_GTL, "GTL_Reset: Device %d does not exist\n", device_id);
    return GTL_ERR_UNKNOWN_DEVICE;
  }
  // There is no open check: a closed device is reset too, and the handle passed is then null.
  if (OpsOf(d)->reset(d->adapter_handle) != 0) {
    UT_ErrorLog(UT_MOD_GTL, "GTL_Reset: Error resetting Device %d\n", device_id);
    return GTL_ERR_ADAPTER;
  }
  GTL_TRACE("GTL_Close: Reset on  Device %d successful\n", device_id);
  GTL_TRACE("GTL_Reset: EXIT\n");
  return 0;
}

// Stops the adapters first, then lets go of the handles and last of the device tables, because the
// handles are reached through g_lookup.
int GTL_Shutdown() {
  GTL_TRACE("GTL_Shutdown: ENTRY\n");
  if (!g_initialised) {
    UT_ErrorLog(UT_MOD_GTL, "GTL_Shutdown : GTL not initialized\n");
    return GTL_ERR_NOT_INIT;
  }
  for (std::uint32_t j = 0; j < g_interface_count; ++j) {
    if (g_interfaces[j].ops == nullptr) continue;
    g_interfaces[j].ops->shutdown();
    std::free(g_interfaces[j].ops);
    g_interfaces[j].ops = nullptr;
  }
  for (std::uint32_t i = 0; i < g_device_count; ++i) {
    if (Find(static_cast<std::int32_t>(g_devices[i].device_id)) == nullptr)
      GTL_TRACE("GTL_Shutdown: Device %d does not exist\n", static_cast<int>(g_devices[i].device_id));
    // An open device's handle goes with its adapter.
    GtlDevice* d = Find(static_cast<std::int32_t>(g_devices[i].device_id));
    // GTL_Close clears both fields, so only handles of devices left open are freed here.
    if (d != nullptr && d->open != 0) std::free(d->adapter_handle);
  }
  FreeDevices();
  g_initialised = false;
  GTL_TRACE("GTL_Shutdown: EXIT\n");
  return 0;
}
