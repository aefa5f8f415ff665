// Placeholder: completed by transport/ with the queue-object table over the
// named System V queues. The handles it gives are the ones the real table
// gives, so callers keep them unchanged; nothing is ever received.
#include "transport/pt_msgq.h"

#include <cerrno>

PtMsgQHandle ptMsgQOpen(int object, int mode, std::uint8_t /*read_write*/) {
  if (object < 0 || object >= PT_MSGQ_OBJ_COUNT || mode < PT_MSGQ_MODE_READ || mode > PT_MSGQ_MODE_WRITE_NB) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<PtMsgQHandle>(object << 16 | mode);
}

int ptMsgQReceive(PtMsgQHandle handle, void* buffer, int size) {
  const int object = handle >> 16;
  const int mode = handle & 0xFFFF;
  if (handle < 0 || object >= PT_MSGQ_OBJ_COUNT || mode > PT_MSGQ_MODE_WRITE_NB || !buffer ||
      static_cast<std::uint16_t>(size) < 4) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}
