// The signalling transport's queue handles: the queue objects the
// application and the transport threads open, send on and receive from.
// Placeholder: completed by transport/ (the queue-object table and the
// named queues under it). Until then every open succeeds and no message
// ever arrives.
#pragma once

#include <cstdint>

// A queue handle: object << 16 | open mode; -1 when the open failed.
using PtMsgQHandle = std::int32_t;

// Queue objects.
inline constexpr int PT_MSGQ_OBJ_APP_MAIN = 0;  // "/msg/appmain"
inline constexpr int PT_MSGQ_OBJ_APP_SUB1 = 1;  // "/msg/appsub1"
inline constexpr int PT_MSGQ_OBJ_APP_SUB2 = 2;  // "/msg/appsub2"
inline constexpr int PT_MSGQ_OBJ_APP_SUB3 = 3;  // "/msg/appsub3"
inline constexpr int PT_MSGQ_OBJ_PROT_TX = 4;   // "/msg/prottx"
inline constexpr int PT_MSGQ_OBJ_PROT_RX = 5;   // "/msg/protrx"
inline constexpr int PT_MSGQ_OBJ_PROT_TMR = 6;  // "/msg/prottmr"
inline constexpr int PT_MSGQ_OBJ_COUNT = 7;

// Open modes.
inline constexpr int PT_MSGQ_MODE_READ = 0;
inline constexpr int PT_MSGQ_MODE_READ_NB = 1;
inline constexpr int PT_MSGQ_MODE_WRITE = 2;
inline constexpr int PT_MSGQ_MODE_WRITE_NB = 3;

// A queue message is at most this long, its 4-byte header included.
inline constexpr int PT_MSGQ_MAX_MSG = 1024;

// The handle of (object, mode), or -1 with errno EINVAL for an object
// outside 0..6 or a mode outside 0..3.
PtMsgQHandle ptMsgQOpen(int object, int mode, std::uint8_t read_write);

// Takes one message without waiting: its length (header included); 0 when
// none is waiting; -1 with errno EINVAL for a refused handle or buffer.
int ptMsgQReceive(PtMsgQHandle handle, void* buffer, int size);
