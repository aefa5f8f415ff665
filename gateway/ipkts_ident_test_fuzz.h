// One-input fuzz entry for the parsers of the call server's identity
// orders: a fuzz program calls IDENT_FuzzOne from its input callback, after
// it has set up a simulated board and the configuration store as the
// gateway's tests do. Routes, the codec, the status reply and the downloads
// do nothing, and a main-loop stop returns.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gateway/ipkts_ident.h"
#include "platform/watchdog.h"

namespace ident_fuzz {
inline int NoIfRoute(int, std::uint32_t, std::uint32_t) { return 0; }
inline int NoStatic(int, std::uint32_t, std::uint32_t, std::uint32_t, int) { return 0; }
inline int NoCheck(std::uint32_t, std::uint32_t, std::uint32_t) { return 0; }
inline int Nothing() { return 0; }
inline void NoPark() {}
inline void Quiet() {
  IDENT_Services() = IdentServices{NoIfRoute, NoStatic, NoCheck, Nothing, Nothing, Nothing, Nothing};
  GW_SetMainLoopPark(NoPark);
}
}  // namespace ident_fuzz

// Byte 0 picks the parser (the registration answer's rest, 0x0A, 0x08,
// 0x56, 0x70, the DiffServ code point); the rest is its body.
inline int IDENT_FuzzOne(const std::uint8_t* data, std::size_t size) {
  ident_fuzz::Quiet();
  if (size < 1) return 0;
  const std::uint8_t* body = data + 1;
  const auto len = static_cast<std::uint16_t>(size - 1 > 0xFFFF ? 0xFFFF : size - 1);
  switch (data[0] % 6) {
    case 0: return Parse_CallID_Set(0, body, len);
    case 1: return ServerAddr_IPKTS_Msg(0, body, len);
    case 2: return Upgrade_IPKTS_Msg(body, len);
    case 3: return SetMac_IPKTS_Msg(body, len);
    case 4: return ServerMac_IPKTS_Msg(0, body, len);
    default: Set_DiffServParam(len ? body[0] : 0); return 0;
  }
}
