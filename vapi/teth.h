// The CSME Ethernet adapter of the transport layer (interface type 0): each
// frame goes to the DSP as one datagram of command records; a receive
// thread rebuilds the frames that come back.
#pragma once

#include <cstdint>
#include <span>

#include "vapi/gtl.h"

inline constexpr int TETH_ERR_START = -69001;
inline constexpr int TETH_ERR_CLOSE = -69002;
inline constexpr int TETH_ERR_STARTED = -69003;
inline constexpr int TETH_ERR_NOT_STARTED = -69004;
inline constexpr int TETH_ERR_NULL = -69005;
inline constexpr int TETH_ERR_ADD_TARGET = -69006;
inline constexpr int TETH_ERR_MAC = -69007;
inline constexpr int TETH_ERR_NOMEM = -69008;
inline constexpr int TETH_ERR_NOT_FOUND = -69009;
// Send failure, as the transport's adapter-failed value.
inline constexpr int TETH_ERR_SEND = -66008;

int TETH_Init(GtlReceiveCallback cb, GtlAdapterOps* ops, GtlDevice* devices, std::uint32_t count);
// info: a CsmeDeviceInfo; *handle: a new CsmeAddress.
int TETH_Open(std::int32_t device_id, void* info, void** handle, std::uint32_t boot_state);
int TETH_Close(void* handle);
int TETH_Reset(void* handle);
int TETH_Write(void* handle, GtlMessage* msg);
int TETH_Shutdown();

int add_eth_deviceId(const std::uint8_t* mac, std::int32_t device_id);
int eth_deviceId_lookup(const std::uint8_t* mac, std::int32_t* device_id);
void TETH_PrintDeviceInfo(CsmeDeviceInfo* info);

void* TETH_RcvThread(void* arg);
// Receives one datagram and hands its frame to the callback.
void TETH_RcvHandler();
// The records of one received datagram: rebuilt into a frame for the
// callback (word counts beyond a record's room are cut).
void TETH_RcvRecords(const CsmeAddress& from, std::span<CsmeCommand> records);

// The receive thread's longest wait for the socket.
inline constexpr int TETH_RCV_WAIT_MS = 3000;
