// Queue messages of the signalling transport: the 4-byte header and the
// payload layouts carried between the application and the transport
// threads, and the address elements of a send request or a delivery.
//
// Header: source object, kind, payload length (big-endian, 0..1020). The
// payload fields are in the processor's own byte order: these messages
// never leave the process. Every reader checks the lengths it is about to
// follow against the header's payload length.
#pragma once

#include <cstdint>

inline constexpr int PT_MSG_HDR_SIZE = 4;
inline constexpr int PT_MSG_MAX_PAYLOAD = 1020;
inline constexpr int PT_MSG_MAX_SIZE = PT_MSG_HDR_SIZE + PT_MSG_MAX_PAYLOAD;  // 1024
inline constexpr int PT_MSG_MAX_SRC_OBJ = 6;

// Address+data payload: code, 0, A, address block, 0, D, data.
inline constexpr int PT_MSG_ADDR_DATA_FIXED = 12;
// Three words: {0, marker 1, marker 2} for a stop order, {id, value,
// object} for a timer notice.
inline constexpr int PT_MSG_WORDS_PAYLOAD = 12;

// Stop-order markers, the same for the sender and the reader.
inline constexpr std::uint32_t PT_MSG_STOP_MARK1 = 0x53544F50;  // "STOP"
inline constexpr std::uint32_t PT_MSG_STOP_MARK2 = 0x7054784B;

// Address elements: {tag, length, value}; values in processor order.
inline constexpr std::uint8_t PT_ADDR_TAG_MAC = 1;   // 6 bytes, wire order
inline constexpr std::uint8_t PT_ADDR_TAG_IPV4 = 2;  // 4 bytes
inline constexpr std::uint8_t PT_ADDR_TAG_PORT = 7;  // 2 bytes

// The transport's group and its port.
inline constexpr std::uint32_t PT_MCAST_GROUP = 0xEF141332;  // 239.20.19.50, host order
inline constexpr std::uint16_t PT_MCAST_PORT = 6254;
inline constexpr std::uint16_t PT_UNICAST_PORT = 5588;

// --- header ---
int ptMsgSetHeader(void* msg, unsigned src_obj, unsigned kind, unsigned payload_len);
int ptMsgSetSrcObj(void* msg, unsigned src_obj);
int ptMsgSetKind(void* msg, unsigned kind);
int ptMsgSetLength(void* msg, unsigned payload_len);
int ptMsgHeaderSize();
// 4, or 0 for a null message; null outs are skipped.
int ptMsgParseHeader(const void* bytes, std::uint8_t* src_obj, std::uint8_t* kind, std::uint16_t* payload_len);
// 0, or -1 for a null message or out argument.
int ptMsgGetSrcObj(const void* msg, std::uint8_t* src_obj);
int ptMsgGetKind(const void* msg, std::uint8_t* kind);
int ptMsgGetLength(const void* msg, std::uint16_t* payload_len);
// The 32-bit code at payload offset 0; -1 also when the payload is shorter.
int ptMsgGetCode(const void* msg, std::uint32_t* code);
// Copies data to the offset (4 or more): offset + len; 0 for a null
// pointer, an offset below 4 or an end beyond a whole message.
int ptMsgAppend(void* msg, int offset, const void* data, int len);

// --- builders: write a payload behind the header; its payload length, or
// -1 when it would not fit (ptMsgBuildWords: 16, header included) ---
int ptMsgBuildAddrData(void* msg, std::uint32_t code, const void* addr, std::uint16_t addr_len, const void* data,
                       std::uint16_t data_len);
int ptMsgBuildWords(void* msg, std::uint32_t w0, std::uint32_t w1, std::uint32_t w2);
int ptMsgBuildRaw(void* msg, const void* data, std::uint16_t len);
int ptMsgBuildValueData(void* msg, std::uint32_t value, const void* data, std::uint16_t len);
int ptMsgBuildCodeValueData(void* msg, std::uint32_t code, std::uint32_t value, const void* data, std::uint16_t len);

// --- readers in place: pointers into the message, null for empty parts;
// every out may be null; -1 for a null message or lengths that reach past
// the header's payload length ---
int ptMsgGetAddrData(const void* msg, std::uint32_t* code, const std::uint8_t** addr, std::uint16_t* addr_len,
                     const std::uint8_t** data, std::uint16_t* data_len);
int ptMsgGetWords(const void* msg, std::uint32_t* w0, std::uint32_t* w1, std::uint32_t* w2);
int ptMsgGetWordArray(const void* msg, std::uint32_t (&words)[3]);
int ptMsgGetRaw(const void* msg, const std::uint8_t** data, std::uint16_t* len);
int ptMsgGetValueData(const void* msg, std::uint32_t* value, const std::uint8_t** data, std::uint16_t* len);
int ptMsgGetCodeValueData(const void* msg, std::uint32_t* code, std::uint32_t* value, const std::uint8_t** data,
                          std::uint16_t* len);

// --- copies into caller buffers of the given sizes; -1 as above or when a
// buffer is too small (nothing is copied then) ---
int ptMsgCopyAddrData(const void* msg, std::uint32_t* code, void* addr, std::uint16_t addr_size,
                      std::uint16_t* addr_len, void* data, std::uint16_t data_size, std::uint16_t* data_len);
int ptMsgCopyRaw(const void* msg, void* data, std::uint16_t data_size, std::uint16_t* len);
int ptMsgCopyValueData(const void* msg, std::uint32_t* value, void* data, std::uint16_t data_size,
                       std::uint16_t* len);
int ptMsgCopyCodeValueData(const void* msg, std::uint32_t* code, std::uint32_t* value, void* data,
                           std::uint16_t data_size, std::uint16_t* len);

// --- address blocks ---
// Offset of the first element of that tag whose value lies inside the
// block, or -1 (also for a null block or a negative length).
int ptAddrTlvFind(const void* block, int len, std::uint8_t tag);
const std::uint8_t* ptAddrTlvGet(const void* block, int len, std::uint8_t tag);
// Writes {2, 4, ip}{7, 2, port}, both in the processor's byte order: 10,
// or 0 for a null buffer.
int ptAddrTlvIpPort(void* buf, std::uint32_t ip_host, std::uint16_t port_host);
// The same for the discovery group: {2, 4, group}{7, 2, 6254}.
int ptMcastAddrTlv(void* buf);
