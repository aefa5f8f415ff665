// Placeholder: completed by transport/ (start, stop and the receive path).
// No sockets or threads run yet; the queue table, the timer service and the
// codec come up in the start's order, so that the application's queue
// handles open as they will with the whole transport.
#include "transport/pt_kts_prot.h"

#include <arpa/inet.h>

#include "platform/runtime_params.h"
#include "transport/pt_msgq.h"
#include "transport/pt_packet.h"
#include "transport/pt_stun.h"
#include "transport/pt_timer.h"

int ptKTSProtInitialize(std::uint32_t /*flags*/) {
  g_dwPtOwnIp = ntohl(g_dwOwnIp);
  if (ptMsgQInit() != 0 || ptTimerInit() != 0 || ptCodecInit() != 0) return -1;
  return 0;
}
