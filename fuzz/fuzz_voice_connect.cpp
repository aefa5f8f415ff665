// The voice-path messages' bodies as the call server sends them, picked by
// byte 0 (the port is byte 1 modulo 8):
//   0  the key selection of a connect alone (IE 0x56, 0x53, 0x54 and the
//      encrypted IE 0x55 decrypted through the simulated relay driver);
//   1  a whole connect (0x42): the IE walk, key selection, group, legs,
//      contexts, on the simulated relay driver and a DSP that is not there;
//   2  disconnect (0x43), 3 codec (0x49), 4 fax mode (0x4D), 5 fax tone
//      (0x60).
// The rest is the body, exactly as long as the input gives.
#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "gateway/gw_handlers.h"
#include "gateway/gw_ports.h"
#include "gateway/gw_relay.h"
#include "gateway/gw_voice.h"
#include "platform/config_store.h"
#include "platform/runtime_params.h"
#include "tests/support/sim_root.h"

namespace {

tkrb::test::SimRoot* g_root = nullptr;

fuzz::Bytes Ie(std::uint8_t tag, fuzz::Bytes v) {
  fuzz::Bytes b;
  b.reserve(2 + v.size());
  b.push_back(tag);
  b.push_back(static_cast<std::uint8_t>(v.size()));
  for (const std::uint8_t x : v) b.push_back(x);  // (an insert trips GCC 12\'s array-bounds check on armhf)
  return b;
}
fuzz::Bytes Input(std::uint8_t kind, std::uint8_t port, std::initializer_list<fuzz::Bytes> ies) {
  fuzz::Bytes b = {kind, port};
  for (const auto& e : ies) b.insert(b.end(), e.begin(), e.end());
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // IE 0x55: 32 bytes under triple DES-CBC with the default IpSecurityKey.
  const fuzz::Bytes key55 = {0x79, 0xfa, 0x01, 0x2a, 0x4a, 0xe1, 0x4e, 0x17, 0x6a, 0xcb, 0x26, 0xfe, 0x2d, 0x45, 0x73, 0x2f,
                             0xdc, 0xc2, 0x03, 0xc1, 0x6b, 0x39, 0xff, 0x46, 0x55, 0xb0, 0x8b, 0xd5, 0x58, 0xd2, 0xd8, 0xa8};
  const fuzz::Bytes peer = {10, 10, 10, 2}, port = {0x9C, 0x40};
  fuzz::WriteSeedsIfAsked({
      Input(0, 1, {Ie(0x02, peer), Ie(0x56, {0x10}), Ie(0x53, {0, 0, 0, 1}), Ie(0x55, key55)}),
      Input(0, 1, {Ie(0x02, peer), Ie(0x56, {0x01}), Ie(0x53, {0, 0, 0, 9}), Ie(0x54, {2}), Ie(0x55, {})}),
      Input(1, 2, {Ie(0x02, peer), Ie(0x17, port), Ie(0x1A, {1, 1}), Ie(0x1B, {0}), Ie(0x52, {1, 2, 3, 4}),
                   Ie(0x56, {0x10}), Ie(0x53, {0, 0, 0, 1}), Ie(0x55, key55), Ie(0x0A, {0})}),
      Input(1, 3, {Ie(0x02, {239, 1, 1, 1}), Ie(0x17, {0x17, 0x70}), Ie(0x1A, {2, 2})}),
      Input(1, 4, {Ie(0x02, {10, 10, 10, 20}), Ie(0x17, {0x1F, 0x4A}), Ie(0x1A, {1, 2})}),
      Input(2, 2, {Ie(0x1A, {1, 1})}),
      Input(3, 2, {Ie(0x1A, {1, 2}), Ie(0x1B, {8}), Ie(0x2C, {20})}),
      fuzz::Bytes{4, 2, 1, 0},
      fuzz::Bytes{5, 2, 255},
  });
  fuzz::Isolate();
  g_root = fuzz::PoweredBoard();
  if (ConfigParamInit() != 0) fuzz::Fail("no store");
  g_dwOwnIp = inet_addr("10.10.10.20");
  std::memcpy(g_szVoiceIpSecKey, "QZ-HOLMBRAN-VEXITOP-WAD7", GW_VOICE_KEY_LEN + 1);
  std::memcpy(g_szVoiceSharedKey, "ZUP-MANTOVERG-PLOB-WIX93", GW_VOICE_KEY_LEN + 1);
  for (int p = 0; p < GW_MAX_PORTS; ++p) {
    g_aiConnId[p] = -1;
    g_awHostRtpPort[p][0] = htons(static_cast<std::uint16_t>(8002 + 4 * p));
    g_awHostRtpPort[p][1] = htons(static_cast<std::uint16_t>(8004 + 4 * p));
  }
  if (va_relayOpen() != 0) fuzz::Fail("no relay driver");
  va_relayInit(GW_MAX_PORTS);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in(data, size);
  const std::uint8_t kind = in.U8() % 6;
  const auto port = static_cast<std::uint8_t>(in.U8() % GW_MAX_PORTS);
  const auto rest = in.Rest();
  const std::vector<std::uint8_t> body(rest.begin(), rest.end());
  const auto len = static_cast<std::uint16_t>(body.size());
  const std::uint8_t* b = body.empty() ? nullptr : body.data();
  static const std::uint8_t none = 0;
  if (b == nullptr) b = &none;
  switch (kind) {
    case 0: {
      VoiceKeys k;
      Voice_SelectKeys(port, b, len, &k);
      if (k.srtp_key_no < 0 || k.srtp_key_no > VOICE_SRTP_KEYS) fuzz::Fail("a key number outside the table");
      break;
    }
    case 1: Dev_Connect_Voice(port, b, len); break;
    case 2: Dev_Disconnect_Voice(port, b, len); break;
    case 3: Dev_Set_Codec(port, b, len); break;
    case 4: Dev_Fax_Mode(port, b, len); break;
    default: Fax_Tone_Control(port, b, len); break;
  }
  for (int p = 0; p < GW_MAX_PORTS; ++p)
    for (int s = 0; s < 2; ++s)
      if (g_aucStreamDirs[p][s] & ~3) fuzz::Fail("a direction outside receive and transmit");
  // Every port's voice state back to idle, as a teardown leaves it.
  for (std::uint8_t p = 0; p < GW_MAX_PORTS; ++p) {
    va_relayPortTeardown(p);
    va_srtpPortTeardown(p);
    g_abPortActive[p] = 0;
  }
  return 0;
}
