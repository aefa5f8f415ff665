// The transport layer between the request engine and the adapters that
// carry DSP frames, with the device configuration table.
#pragma once

#include <cstdint>

#include "vapi/gtl_msg.h"

// Runs on the adapter's receive thread; must not keep the frame.
using GtlReceiveCallback = void (*)(std::int32_t device_id, GtlMessage* msg);

struct GtlAdapterOps {
  int (*open)(std::int32_t device_id, void* interface_record, void** handle, std::uint32_t boot_state);
  int (*close)(void* handle);
  int (*reset)(void* handle);
  int (*write)(void* handle, GtlMessage* msg);
  int (*shutdown)();
};

struct GtlDevice {
  std::uint32_t device_id;
  std::uint32_t interface_type;
  std::uint32_t interface_index;  // 0xFFFFFFFF when no interface row serves it
  std::uint32_t boot_state;
  std::uint32_t open;
  std::uint16_t channel_count;
  std::uint8_t device_type;
  void* interface_record;
  void* adapter_handle;
};

using GtlAdapterInit = int (*)(GtlReceiveCallback cb, GtlAdapterOps* ops, GtlDevice* devices, std::uint32_t count);

struct GtlInterfaceRow {
  std::uint32_t interface_type;
  GtlAdapterInit init;
  GtlAdapterOps* ops;
};

struct UsrDeviceConfig {
  UsrDeviceConfig* next;
  std::uint16_t interface_type;  // 0 CSME, 1 PCI
  std::uint32_t device_id;
  std::uint32_t boot_state;
  std::uint8_t device_type;
  std::uint32_t use_type_channels;
  std::uint16_t channel_count;
  std::uint8_t device_mac[6];
  std::uint8_t host_mac[6];
  const char* interface_name;
  std::uint8_t ack_required;
};

struct CsmeDeviceInfo {
  std::uint8_t device_mac[6];
  std::uint8_t host_mac[6];
  std::uint32_t ack_required;
  std::uint16_t channel_count;
  char* interface_name;  // 17 bytes
};

struct PciDeviceInfo {
  char* device_name;  // 17 bytes
  std::uint16_t channel_count;
};

struct GtlInterfaceInfo {
  std::uint32_t interface_type;
  std::uint32_t boot_state;
  void* record;  // the caller's buffer of at least 28 bytes
  std::uint8_t device_type;
  std::uint16_t channel_count;
};

// GTL status values.
inline constexpr int GTL_ERR_UNKNOWN_DEVICE = -66001;
inline constexpr int GTL_ERR_NOMEM = -66003;
inline constexpr int GTL_ERR_NULL = -66005;
inline constexpr int GTL_ERR_ADAPTER = -66008;
inline constexpr int GTL_ERR_ALREADY_INIT = -66009;
inline constexpr int GTL_ERR_ALREADY_OPEN = -66011;
inline constexpr int GTL_ERR_NOT_OPEN = -66012;
inline constexpr int GTL_ERR_NOT_INIT = -66014;
inline constexpr int GTL_ERR_INTERFACE_TYPE = -66016;
inline constexpr int GTL_ERR_NO_CONFIG = -66017;

inline constexpr std::uint32_t GTL_CSME_RECORD_SIZE = 28;

int GTL_Init(GtlReceiveCallback cb);
int GTL_Open(std::int32_t device_id);
int GTL_QueryInterface(std::int32_t device_id, GtlInterfaceInfo* info);
// Safe from any thread while the device is open; the caller keeps msg.
int GTL_Write(std::int32_t device_id, GtlMessage* msg);
int GTL_Close(std::int32_t device_id);
int GTL_Reset(std::int32_t device_id);
int GTL_Shutdown();

// The device configuration, rows linked in table order.
UsrDeviceConfig* USR_QueryDeviceEnumerate();
// 0 with the interface's hardware address, -1 on failure.
int GetHostMac(const char* ifname, std::uint8_t* mac);
