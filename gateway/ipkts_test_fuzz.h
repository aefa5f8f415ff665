// One-input fuzz entry for the IE walkers and the dispatcher: a fuzz
// program calls IPKTS_FuzzOne from its input callback, after it has set up
// a simulated board and the configuration store as the gateway's tests do
// (the handlers read and write settings). Sends are dropped, the NAT probe
// reads as off, and a main-loop stop returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "gateway/ipkts.h"
#include "gateway/ipkts_ident_test_fuzz.h"
#include "gateway/ipkts_reg.h"
#include "platform/watchdog.h"
#include "transport/pt_msg.h"

namespace ipkts_fuzz {
inline int Drop4(PtMsgQHandle, std::uint8_t, std::uint8_t, std::uint32_t, const void*, std::uint16_t, const void*,
                 std::uint16_t) {
  return 0;
}
inline int DropMc(PtMsgQHandle, std::uint8_t, const void*, std::uint16_t) { return 0; }
inline std::uint8_t Off() { return 0; }
inline int NoStart(std::uint8_t, std::uint32_t, std::uint16_t) { return -1; }
inline std::uint32_t Disabled() { return 1; }
inline int NoAddr(std::uint32_t* ip, std::uint16_t* port) {
  *ip = 0;
  *port = 0;
  return -1;
}
inline int NoSleep(int) { return 0; }
inline void NoPark() {}
}  // namespace ipkts_fuzz

// Byte 0 picks the queue message kind (4, 6 or 7 reach the handlers); the
// rest is the call-server message. The same bytes also go through every
// walker as a body.
inline int IPKTS_FuzzOne(const std::uint8_t* data, std::size_t size) {
  IPKTS_Services().ptMsgPostAddrData = ipkts_fuzz::Drop4;
  IPKTS_Services().ptMsgPostMulticast = ipkts_fuzz::DropMc;
  REG_Services() = RegServices{ipkts_fuzz::Off, ipkts_fuzz::NoStart, ipkts_fuzz::Disabled, ipkts_fuzz::NoAddr,
                               ipkts_fuzz::NoSleep};
  GW_SetMainLoopPark(ipkts_fuzz::NoPark);
  // The identity orders act on nothing beyond the store and the board.
  ident_fuzz::Quiet();
  const auto len = static_cast<std::uint16_t>(size > 0xFFFF ? 0xFFFF : size);
  for (std::uint8_t tag : {0x01, 0x24, 0x48, 0x7F, 0x85})
    IPKTS_IE_Offset(data, tag, len);
  for (std::uint8_t sub : {0, 49, 51, 53}) IPKTS_Find_SubIE(data, IE_SUB_IE, sub, len);
  Dump_IPKTS_IE(data, len);
  if (size < 1 || size - 1 > PT_MSG_MAX_PAYLOAD - PT_MSG_ADDR_DATA_FIXED) return 0;
  alignas(4) std::uint8_t q[PT_MSG_MAX_SIZE];
  const int plen = ptMsgBuildAddrData(q, 2, nullptr, 0, data + 1, static_cast<std::uint16_t>(size - 1));
  if (plen < 0) return 0;
  static constexpr std::uint8_t kKinds[4] = {IPKTS_KIND_SERVER, IPKTS_KIND_SERVER_23, IPKTS_KIND_SERVER_24, 3};
  ptMsgSetHeader(q, 5, kKinds[data[0] % 4], static_cast<unsigned>(plen));
  Process_IPKTS_Msg(q);
  return 0;
}
