// The signalling transport's queue objects and their handles: every
// request, delivery, stop order and timer notice between the application
// and the transport threads travels as a copied queue message through one
// of seven named objects. No send or receive ever waits.
//
// Every refusal of this layer returns -1 with errno EINVAL and prints
// nothing; failures of the named queues below print their own text.
#pragma once

#include <cstdint>

// A queue handle: object << 16 | open mode; -1 when the open failed.
using PtMsgQHandle = std::int32_t;

// Queue objects.
inline constexpr int PT_MSGQ_OBJ_APP_MAIN = 0;  // "/msg/appmain"
inline constexpr int PT_MSGQ_OBJ_APP_SUB1 = 1;  // "/msg/appsub1"
inline constexpr int PT_MSGQ_OBJ_APP_SUB2 = 2;  // "/msg/appsub2"
inline constexpr int PT_MSGQ_OBJ_APP_SUB3 = 3;  // "/msg/appsub3" (no key: never opens)
inline constexpr int PT_MSGQ_OBJ_PROT_TX = 4;   // "/msg/prottx"
inline constexpr int PT_MSGQ_OBJ_PROT_RX = 5;   // "/msg/protrx"
inline constexpr int PT_MSGQ_OBJ_PROT_TMR = 6;  // "/msg/prottmr" (source of timer notices)
inline constexpr int PT_MSGQ_OBJ_COUNT = 7;

// The application's handles: the read handle of "/msg/appmain" at
// PT_MSGQ_OBJ_APP_MAIN, the write handle of "/msg/prottx" at
// PT_MSGQ_OBJ_PROT_TX; -1 unset. Opened by start-up.
extern PtMsgQHandle g_atAppMainMsgQIDs[PT_MSGQ_OBJ_COUNT];

// Open modes. The mode decides only the bookkeeping: every send and receive
// returns at once.
inline constexpr int PT_MSGQ_MODE_READ = 0;
inline constexpr int PT_MSGQ_MODE_READ_NB = 1;
inline constexpr int PT_MSGQ_MODE_WRITE = 2;
inline constexpr int PT_MSGQ_MODE_WRITE_NB = 3;

// A queue message is at most this long, its 4-byte header included.
inline constexpr int PT_MSGQ_MAX_MSG = 1024;
// Every message of the gateway is sent with this priority: first in, first
// out.
inline constexpr unsigned PT_MSGQ_PRIO = 16;

// Once per process (again only after ptMsgQShutdown). 0.
int ptMsgQInit();
void ptMsgQShutdown();

// The handle of (object, mode). A second open of a write mode gives the
// same handle; a second open of a read mode is refused. The first open of
// an object creates its queue with room for its table's message count.
PtMsgQHandle ptMsgQOpen(int object, int mode, std::uint8_t read_write);
// Always -1: queues stay open for the life of the board.
int ptMsgQClose(PtMsgQHandle handle);

// Sends 4 + the header's payload length bytes. Refused for a priority above
// 32, a payload length above 1020, or an object whose reader is not open.
int ptMsgQSendPrio(PtMsgQHandle handle, const void* msg, unsigned prio);
int ptMsgQSend(PtMsgQHandle handle, const void* msg);

// Takes one message without waiting: its length (header included), or -1
// (also for an empty queue). size is taken as 16 bits and must be 4 or
// more. A message whose header disagrees with the bytes received (one
// longer than the buffer, or a foreign one) is taken and dropped: -1 with
// errno EBADMSG.
int ptMsgQReceive(PtMsgQHandle handle, void* buffer, int size);
int ptMsgQReceivePrio(PtMsgQHandle handle, void* buffer, int size, unsigned* prio);

// Bytes the object's queue can still take, or -1 when it is not open.
long ptMsgQRoomBytes(int object);
// 1 when a read mode of the object is open, else 0.
int ptMsgQIsReaderOpen(int object);

// --- posts: header and payload built in a buffer of their own, sent with
// priority 16; 0 or -1 ---
int ptMsgPostAddrData(PtMsgQHandle handle, std::uint8_t src_obj, std::uint8_t kind, std::uint32_t code,
                      const void* addr, std::uint16_t addr_len, const void* data, std::uint16_t data_len);
int ptMsgPostWords(PtMsgQHandle handle, std::uint8_t src_obj, std::uint8_t kind, std::uint32_t w0,
                   std::uint32_t w1, std::uint32_t w2);
int ptMsgPostRaw(PtMsgQHandle handle, std::uint8_t src_obj, std::uint8_t kind, const void* data,
                 std::uint16_t len);
int ptMsgPostValueData(PtMsgQHandle handle, std::uint8_t src_obj, std::uint8_t kind, std::uint32_t value,
                       const void* data, std::uint16_t len);
int ptMsgPostCodeValueData(PtMsgQHandle handle, std::uint8_t src_obj, std::uint8_t kind, std::uint32_t code,
                           std::uint32_t value, const void* data, std::uint16_t len);
// To the group: kind 5, code 3, the group's address block.
int ptMsgPostMulticast(PtMsgQHandle handle, std::uint8_t src_obj, const void* data, std::uint16_t len);
