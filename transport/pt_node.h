// The packet node of the send path and its send lock.
//
// A node is the send record of one packet followed by the packet itself
// (14-byte header and payload). Its layout is the same on every build: the
// fixed part is 52 bytes of fixed-width fields with no pointers in it, so a
// node of payload n takes 52 + n (raised to a multiple of 4) bytes on the
// 64-bit PC as on the 32-bit board. Waiting-list links are 32-bit
// references kept by the packet store (pt_store.h).
#pragma once

#include <cstddef>
#include <cstdint>

struct PtPktNode {
  std::uint16_t wMark;      // all ones while not waiting; else the packet's sequence key
  std::uint16_t wSize;      // bytes the node takes: 52 + payload, raised to a multiple of 4
  std::uint16_t wRetries;   // retransmissions left
  std::uint16_t wInterval;  // retransmission interval, ms
  std::uint32_t dwPrev;     // waiting-list links, managed by the store
  std::uint32_t dwNext;
  // send record
  std::int32_t iSocket;
  std::uint32_t dwDestIp;    // processor order
  std::uint16_t wDestPort;   // processor order
  std::uint8_t aucDestMac[6];
  std::uint16_t wSendFlags;  // PT_NODE_SEND_*
  std::uint16_t wPktLen;     // 14 + payload length
  // The packet starts here and runs on past the end of the struct, over the
  // rest of the node's wSize bytes.
  std::uint8_t aucPkt[16];
};

inline constexpr int PT_NODE_FIXED = 52;
inline constexpr int PT_NODE_PKT_OFFSET = 36;
inline constexpr int PT_NODE_MAX_PAYLOAD = 1024;
inline constexpr int PT_NODE_MIN_SIZE = PT_NODE_FIXED;
inline constexpr int PT_NODE_MAX_SIZE = PT_NODE_FIXED + PT_NODE_MAX_PAYLOAD;  // 1076
inline constexpr std::uint16_t PT_NODE_NOT_WAITING = 0xFFFF;

inline constexpr std::uint16_t PT_NODE_SEND_MAC_KNOWN = 0x0001;
inline constexpr std::uint16_t PT_NODE_SEND_MCAST = 0x0002;

static_assert(sizeof(PtPktNode) == PT_NODE_FIXED);
static_assert(alignof(PtPktNode) == 4);
static_assert(offsetof(PtPktNode, dwPrev) == 8 && offsetof(PtPktNode, iSocket) == 16 &&
              offsetof(PtPktNode, wDestPort) == 24 && offsetof(PtPktNode, aucDestMac) == 26 &&
              offsetof(PtPktNode, wSendFlags) == 32 && offsetof(PtPktNode, wPktLen) == 34 &&
              offsetof(PtPktNode, aucPkt) == PT_NODE_PKT_OFFSET);

// The node size for a payload length: 52..1076, or 0 when the payload is
// negative or above 1024 bytes.
constexpr int ptPktNodeSize(int payload_len) {
  if (payload_len < 0 || payload_len > PT_NODE_MAX_PAYLOAD) return 0;
  return PT_NODE_FIXED + ((payload_len + 3) & ~3);
}

// The packet of a node: header, then payload.
inline std::uint8_t* ptPktNodePacket(PtPktNode* node) {
  return reinterpret_cast<std::uint8_t*>(node) + PT_NODE_PKT_OFFSET;
}
inline const std::uint8_t* ptPktNodePacket(const PtPktNode* node) {
  return reinterpret_cast<const std::uint8_t*>(node) + PT_NODE_PKT_OFFSET;
}
// Bytes the packet may take inside a node of its size.
inline std::size_t ptPktNodeRoom(const PtPktNode* node) {
  return node->wSize > PT_NODE_PKT_OFFSET ? node->wSize - PT_NODE_PKT_OFFSET : 0;
}

// Prepares the fixed part of a node of size bytes: not waiting, no links,
// an empty send record (socket -1).
void ptPktNodeInit(PtPktNode* node, std::uint16_t size);

// The sequence key of a node's packet: the two header bytes of the
// sequence number read in the processor's order. Timers, the store and the
// ACK path all use this one form.
std::uint16_t ptPktNodeSeqKey(const PtPktNode* node);

// The send lock: one packet build and send at a time, from any thread.
// Lock order: the send lock, then the store lock or the timer lock.
void ptPktSendLockInit();
void ptPktSendLockDestroy();
bool ptPktSendLockReady();
void ptPktSendLockTake();
void ptPktSendLockGive();

// The transport's heap blocks (timer records, overflow nodes). Tests make
// allocations fail with ptMemFailAfter(n): the n+1-th and later calls fail
// until it is called with -1.
void* ptMemAlloc(std::size_t size);
void ptMemFree(void* p);
void ptMemFailAfter(int n);
// Blocks handed out so far (benchmarks count heap use with it).
std::uint64_t ptMemAllocs();
