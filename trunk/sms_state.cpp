/*
 * Holds each port's SMS call counters and zeroes them with smsStatus, one atomic at a time, not
 * together.
 */
#include "trunk/sms_state.h"

std::atomic<std::uint8_t> smsDupCnt[PSTN_MAX_PORTS] = {};
std::atomic<std::uint8_t> smsRxDataCnt[PSTN_MAX_PORTS] = {};
std::atomic<std::uint8_t> smsRxMsgCnt[PSTN_MAX_PORTS] = {};

void smsClearPortState(int port) {
  if (port < 0 || port >= PSTN_MAX_PORTS) return;
  smsStatus[port] = 0;
  smsDupCnt[port] = 0;
  smsRxDataCnt[port] = 0;
  smsRxMsgCnt[port] = 0;
}
