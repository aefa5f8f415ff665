// Placeholder: completed by transport/. There are no sockets yet, so there
// is nothing to set.
#include "transport/pt_send.h"

int ptSockSetTos(std::uint8_t /*tos*/) { return 0; }
