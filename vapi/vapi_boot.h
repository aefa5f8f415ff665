// Boot-ROM operations of a DSP that is not running: the control-channel MAC
// assignment (MAAS), booting a firmware image section by section, and
// reading DSP memory back (core dump).
//
// The boot ROM speaks the raw frame layout (frame flags 2, DSP channel 0):
// word 0 carries the sequence number in its first byte, word 1 the command,
// word 2 is 0, then the parameters. Interface type 0 (CSME) stores every
// header and parameter word most significant byte first; types 1 and 2
// least significant byte first. Type 2 (POS) has commands of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vapi/vapi_types.h"

// ---------------------------------------------------------------------------
// Public operations.

std::int32_t VAPI_AssignBootMAC(std::uint32_t device_id, VapiRequestInfo* info);
// The library copies the image: the caller's buffer is free again when the
// call returns.
std::int32_t VAPI_BootDevice(std::uint32_t device_id, const void* image, std::uint32_t image_size,
                             VapiRequestInfo* info);
// Always blocking. Reads memory `mem_index` from `offset` until the memory
// ends (*end_of_memory = 1) or the buffer is full; *bytes_read says how much.
std::int32_t VAPI_GetCoreDump(std::uint32_t device_id, std::uint8_t mem_index, void* buffer,
                              std::uint32_t buffer_size, std::uint32_t* bytes_read, std::uint32_t offset,
                              std::uint32_t* end_of_memory);

// ---------------------------------------------------------------------------
// Request handlers (supervisor channel).

std::int32_t VCORE_AssignBootMAC(VapiChannel* channel, GtlMessage* msg);
std::int32_t VCORE_BootDevice(VapiChannel* channel, GtlMessage* msg);
std::int32_t VCORE_SetDeviceForDump(VapiChannel* channel, GtlMessage* msg);
std::int32_t VCORE_ReadDeviceMemory(VapiChannel* channel, GtlMessage* msg);

// ---------------------------------------------------------------------------
// Firmware image layout (32-bit fields in the host's byte order).

inline constexpr std::uint32_t VAPI_IMAGE_HEADER_SIZE = 128;
inline constexpr std::uint32_t VAPI_IMAGE_START_OFFSET = 12;
inline constexpr std::uint32_t VAPI_IMAGE_CODE_BYTES = 20;
inline constexpr std::uint32_t VAPI_IMAGE_DATA_BYTES = 24;
inline constexpr std::uint32_t VAPI_IMAGE_FILL_BYTES = 32;
inline constexpr std::uint32_t VAPI_IMAGE_LOAD_ADDR = 40;
inline constexpr std::uint32_t VAPI_IMAGE_FAT_OFFSET = 56;
// A FAT entry: next entry offset (0 ends the chain), load address, byte
// count, a 32-byte name, then the data.
inline constexpr std::uint32_t VAPI_FAT_HEAD_SIZE = 44;
inline constexpr std::uint32_t VAPI_FAT_NAME_SIZE = 32;

// The request's records. The boot parameters, the progress record and the
// image copy are one heap block (the request's parameter block), so that
// whoever frees the parameters frees all of it.
struct VapiBootProgress {
  std::int32_t iCodeBytesToLoad;
  std::uint32_t uiCodeLoadAddr;
  const std::uint8_t* uiCodeImageOffset;
  std::int32_t iDataBytesToLoad;
  std::uint32_t uiDataLoadAddr;
  const std::uint8_t* uiDataImageOffset;
  std::int32_t iFatBytesToLoad;
  std::uint32_t uiFatLoadAddr;
  const std::uint8_t* uiFatImageOffset;
  const std::uint8_t* uiImageEnd;
  std::uint32_t uiFatOffset;
  std::uint32_t uiChecksumAddr;
};

struct VapiBootParams {
  std::uint32_t uiImageSize;
  std::uint8_t* pucImage;  // the library's copy, right behind this record
  VapiBootProgress stProgress;
};

struct VapiDumpParams {
  std::uint8_t* pucBuffer;
  std::uint32_t uiBufferSize;
  std::uint32_t* puiBytesRead;
  std::uint32_t uiMemBase;
  std::uint32_t uiMemSize;
  std::uint32_t uiOffset;
  std::uint32_t* puiEndOfMemory;
  std::uint32_t uiChunk;  // the byte count of the read in flight
};

// Fills the progress record from the image's header and its first FAT
// entry: 0, or VAPI_ERR_INVALID_IMAGE when the image is shorter than its
// header or a header field points past the image's end.
std::int32_t VCORE_ReadImageHeader(const std::uint8_t* image, std::uint32_t size, VapiBootProgress* progress);

// ---------------------------------------------------------------------------
// Boot-ROM command builders. Each builds a heap frame for the device's
// interface type (descriptor and body, freed with VCORE_FreeBootFrame or by
// the request engine as the request's frame) in *out: 0, VAPI_ERR_NOMEM, or
// VAPI_ERR_UNDEFINED for a command the interface type doesn't have.
// Addresses go high half first unless said otherwise.

// Command word of the boot-ROM commands of interface types 0 and 1.
inline constexpr std::uint16_t VCORE_BRM_CMD = 0x0400;
// Command word of every POS command (interface type 2).
inline constexpr std::uint16_t VCORE_POS_CMD = 0x0414;
// The address both later MAAS steps name.
inline constexpr std::uint32_t VCORE_MAAS_ADDR = 0x100DE344;

enum : std::uint8_t {
  BRM_PROG_START = 0x06,
  BRM_MEM_READ = 0x04,
  BRM_DOWNLOAD = 0x05,
  BRM_SECTION_START = 0x08,
  BRM_MAAS_STEP3 = 0x0A,
  BRM_MAAS_STEP2 = 0x0B,
  BRM_SET_CLOCK = 0x0C,
  BRM_SET_SDRAM = 0x0D,
  BRM_SETUP_0E = 0x0E,
  BRM_SETUP_0F = 0x0F,
  BRM_CHECKSUM = 0x10,
  BRM_SETUP_15 = 0x15,
  BRM_ADDR_17 = 0x17,
  BRM_ADDR_18 = 0x18,
  BRM_MAAS = 0x1B,
};

enum : std::uint32_t {
  POS_PHY_ID = 1,
  POS_PLL = 2,
  POS_SDRAM = 3,
  POS_PROG_START = 6,
  POS_CHECKSUM = 7,
  POS_MEM_FILL = 8,
  POS_DOWNLOAD = 9,
  POS_MEM_READ = 10,
};

void VCORE_FreeBootFrame(GtlMessage* msg);

// device_mac, host_mac: 6 bytes each.
std::int32_t VCORE_MassAssign(const VapiDevice* dev, const std::uint8_t* device_mac, const std::uint8_t* host_mac,
                              GtlMessage** out);
std::int32_t VCORE_AssignMacStep2(const VapiDevice* dev, GtlMessage** out);
std::int32_t VCORE_AssignMacStep3(const VapiDevice* dev, GtlMessage** out);
std::int32_t VCORE_BRMSetClock(const VapiDevice* dev, GtlMessage** out);
std::int32_t VCORE_BRMSetup15(const VapiDevice* dev, GtlMessage** out);
std::int32_t VCORE_BRMSetSDRAM(const VapiDevice* dev, GtlMessage** out);
std::int32_t VCORE_BRMSetup0E(const VapiDevice* dev, GtlMessage** out);
std::int32_t VCORE_BRMSetup0F(const VapiDevice* dev, GtlMessage** out);
// The address low half first, then the count of 16-bit words.
std::int32_t VCORE_BRMSectionStart(const VapiDevice* dev, std::uint32_t addr, std::uint16_t words, GtlMessage** out);
// count bytes of data, copied unchanged.
std::int32_t VCORE_BRMDownload(const VapiDevice* dev, std::uint32_t addr, const std::uint8_t* data,
                               std::uint16_t count, GtlMessage** out);
std::int32_t VCORE_BRMChksum(const VapiDevice* dev, std::uint32_t addr, GtlMessage** out);
std::int32_t VCORE_BRMProgStart(const VapiDevice* dev, std::uint32_t addr, GtlMessage** out);
std::int32_t VCORE_BRMMemRead(const VapiDevice* dev, std::uint32_t addr, std::uint16_t count, GtlMessage** out);
std::int32_t VCORE_BRMAddrPair17(const VapiDevice* dev, std::uint32_t addr, std::uint32_t addr2, GtlMessage** out);
std::int32_t VCORE_BRMAddr17(const VapiDevice* dev, std::uint32_t addr, GtlMessage** out);
std::int32_t VCORE_BRMAddr18(const VapiDevice* dev, std::uint32_t addr, GtlMessage** out);

// POS commands: the 32-bit sub-command and parameters little-endian.
std::int32_t VCORE_POSPhyIdAssign(const VapiDevice* dev, GtlMessage** out);
std::int32_t VCORE_POSSetPLL(const VapiDevice* dev, GtlMessage** out);
std::int32_t VCORE_POSSetSDRAM(const VapiDevice* dev, GtlMessage** out);
std::int32_t VCORE_POSProgStart(const VapiDevice* dev, std::uint32_t addr, GtlMessage** out);
std::int32_t VCORE_POSChksum(const VapiDevice* dev, std::uint32_t addr, GtlMessage** out);
std::int32_t VCORE_POSMemFill(const VapiDevice* dev, std::uint32_t addr, std::uint32_t count, std::uint32_t value,
                              GtlMessage** out);
std::int32_t VCORE_POSDownload(const VapiDevice* dev, std::uint32_t addr, const std::uint8_t* data,
                               std::uint32_t count, GtlMessage** out);
std::int32_t VCORE_POSMemRead(const VapiDevice* dev, std::uint32_t addr, std::uint32_t count, GtlMessage** out);
