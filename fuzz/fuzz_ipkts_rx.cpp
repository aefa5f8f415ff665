// Call-server messages as the transport hands them to call control: the
// dispatcher (call id to port, the line-command steps, the handlers), and
// the IE walkers over the same bytes. Byte 0 picks the queue message kind,
// the rest is the message. Ports 0 to 7 answer to call ids 0x10000000 +
// port (and the board id); sends are dropped and the NAT probe reads off
// (the fuzz entry's own seams).
#include <arpa/inet.h>

#include <cstring>

#include "fuzz/fuzz_support.h"
#include "gateway/gw_port_timer.h"
#include "gateway/gw_ports.h"
#include "gateway/gw_tones.h"
#include "gateway/ipkts.h"
#include "gateway/ipkts_test_fuzz.h"
#include "platform/board_info.h"
#include "platform/config_store.h"
#include "platform/runtime_params.h"
#include "tests/support/sim_root.h"

namespace {

tkrb::test::SimRoot* g_root = nullptr;

std::uint32_t PortId(int port) { return 0x10000000u + static_cast<std::uint32_t>(port); }

// An IE: tag, length, value.
fuzz::Bytes Ie(std::uint8_t tag, fuzz::Bytes value) {
  fuzz::Bytes b{tag, static_cast<std::uint8_t>(value.size())};
  b.insert(b.end(), value.begin(), value.end());
  return b;
}

// Kind selector, call id, slot, version, code, body length, body.
fuzz::Bytes Input(std::uint8_t kind, std::uint32_t id, std::uint8_t code, std::initializer_list<fuzz::Bytes> ies) {
  fuzz::Bytes body;
  for (const auto& ie : ies) body.insert(body.end(), ie.begin(), ie.end());
  fuzz::Bytes b{kind};
  const auto* i = reinterpret_cast<const std::uint8_t*>(&id);
  b.insert(b.end(), i, i + 4);
  b.insert(b.end(), {0, IPKTS_VERSION, code, static_cast<std::uint8_t>(body.size() >> 8),
                     static_cast<std::uint8_t>(body.size())});
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

std::uint32_t BoardId() {
  std::uint32_t id = 0;
  std::memcpy(&id, IPKTS_CALLID_BOARD, 4);
  return id;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fuzz::Bytes server_ip{10, 10, 10, 2};
  fuzz::WriteSeedsIfAsked({
      // Registration answer with the server's address and a reset reason.
      Input(0, IPKTS_CALLID_REG, IPKTS_REGISTER,
            {Ie(IE_GUSP_IP_ADDR, server_ip), Ie(IE_GW_SLOTID, {3}), Ie(IE_NO_OF_PORT, {8}),
             Ie(IE_SUB_IE, {IPS_SUB_IE_CCM_SERVER_IP, 4, 10, 10, 10, 2, IPS_SUB_IE_RESET_REASON, 1, 2})}),
      // Server info and address, keep-alive, a restart within this board's range.
      Input(1, BoardId(), IPKTS_SERVER_INFO,
            {Ie(IE_GUSP_IP_ADDR, server_ip), Ie(IE_GUSP_MAC_ADDR, {2, 0, 0, 0, 0, 2}), Ie(IE_IPKTS_PORT, {0x15, 0xD4})}),
      Input(0, BoardId(), IPKTS_SERVER_ADDR,
            {Ie(IE_GUSP_IP_ADDR, server_ip), Ie(IE_SUB_IE, {IPS_SUB_IE_ALT_SERVER_IP, 4, 10, 10, 10, 3})}),
      Input(2, PortId(0), IPKTS_KEEPALIVE, {Ie(IE_GUSP_IP_ADDR, server_ip)}),
      Input(0, BoardId(), IPKTS_SERVER_RESTART,
            {Ie(IE_EVEN_RESTART, {0, 0xFF}), Ie(IE_IDENTIFICATION, {2}), Ie(IE_GUSP_IP_ADDR, server_ip),
             Ie(IE_CHANGE_IP_TO_DEFAULT, {0})}),
      // Line commands on port 2: seize, dial, tone detection, release.
      Input(0, PortId(2), CMD_PSTN_SEIZE, {}),
      Input(0, PortId(2), IPKTS_DIAL, {{0x01, 0x05}}),
      Input(0, PortId(2), CMD_PSTN_TONE_DETECT, {{0x11, 0x04}}),
      Input(0, PortId(2), CMD_PSTN_RELEASE, {}),
      // Cadence and frequency tables.
      Input(0, BoardId(), IPKTS_CADENCE, {Ie(IE_SYS_CANDENCE, {1, 0, 10, 0, 10, 2, 0, 25, 0, 25})}),
      Input(0, BoardId(), IPKTS_FREQUENCY, {Ie(IE_SYS_FREQUENCY, {1, 0x01, 0x90, 0x01, 0xC2})}),
      // Status request, LED blink, board and line attributes, SMS orders.
      Input(0, BoardId(), IPKTS_STATUS, {}),
      Input(0, BoardId(), IPKTS_LED_BLINK, {{0x00, 0x01}}),
      Input(0, BoardId(), IPKTS_BOARD_ATTR,
            {Ie(1, {2}), Ie(2, {30}), Ie(3, {5}), Ie(4, {1}), Ie(0x0B, {0x0F, 0}), Ie(0x19, {0, 9, 9, 9, 9, 9}),
             Ie(0x1B, {4}), Ie(0x1D, {18, 12, 12, 1, 9, 5, 7}), Ie(0x28, {1, 8}), Ie(0x2C, {20}),
             Ie(0x2F, {12, 22}), Ie(0x47, {4, 30, 8, 20}), Ie(0x59, {0x2E}),
             Ie(IE_SUB_IE, {IPS_SUB_IE_T38, 1, 1, 6, 1, 1, 8, 2, 0, 42})}),
      Input(0, PortId(3), IPKTS_LINE_ATTR,
            {Ie(5, {1}), Ie(6, {1}), Ie(7, {0, 2}), Ie(8, {0, 50}), Ie(9, {4}), Ie(35, {3})}),
      Input(0, PortId(3), IPKTS_SMS_RECV, {Ie(0x50, {1})}),
      Input(0, PortId(3), IPKTS_SMS_SEND,
            {Ie(0x50, {2}), Ie(0x55, {'1', '2'}), Ie(0x57, {'9', '9'}), Ie(0x54, {}), Ie(0x56, {'h', 'i'})}),
      // Tones and DTMF on port 3, the ring and call-progress tables in full.
      Input(0, PortId(3), IPKTS_TONE_RING, {Ie(IE_GAIN, {30}), Ie(IE_TONE_RING_TYPE, {5, 1})}),
      Input(0, PortId(3), IPKTS_TONE_RING, {Ie(IE_TONE_RING_TYPE, {5, 0})}),
      Input(0, PortId(3), IPKTS_SEND_TONE, {Ie(IE_TONE_RING_TYPE, {10})}),
      Input(0, PortId(3), IPKTS_DIAL, {Ie(IE_TONE_RING_TYPE, {3})}),
      Input(0, PortId(3), IPKTS_DETECT_DTMF, {Ie(IE_DETECT_DTMF, {0})}),
      Input(0, BoardId(), IPKTS_CADENCE,
            {Ie(IE_CPT_CANDENCE, {0, 0, 50, 200, 25, 25, 12, 12, 10, 10}),
             Ie(IE_SYS_CANDENCE, {0x81, 50, 255, 8, 4, 8, 40, 0, 0, 0, 0, 100, 3, 10, 30, 0, 0, 0, 0, 0, 0})}),
      Input(0, BoardId(), IPKTS_FREQUENCY,
            {Ie(IE_CPT_FREQUENCY, {0xA9, 0x01, 0, 0, 0xA9, 0x01, 0, 0}),
             Ie(IE_SYS_FREQUENCY, {0x01, 0xA9, 0, 0, 0x01, 0x90, 0x01, 0xC2})}),
  });
  fuzz::Isolate();
  g_root = fuzz::PoweredBoard();
  if (ConfigParamInit() != 0) fuzz::Fail("no store");
  IPKTS_Services() = kIpktsRealServices;
  GW_InitDefaults();
  BoardInfo.uiPortCount = 8;
  g_ucFirstPort = 0;
  const std::uint8_t mac[6] = {0x02, 0x00, 0x00, 0x10, 0x10, 0x37};
  std::memcpy(g_aucOwnMac, mac, 6);
  g_dwOwnIp = inet_addr("10.10.10.20");
  g_dwOwnGateway = inet_addr("10.10.10.1");
  g_bDirectSending = 1;
  IPKTS_SetServerAddr("10.10.10.2", "");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Every port reachable by its own call id, whatever the input before
  // made of them.
  for (int p = 0; p < GW_MAX_PORTS; ++p) g_adwCallId[p] = PortId(p);
  IPKTS_FuzzOne(data, size);
  // The port timers take what the tone commands queued (the dialler reads
  // the DTMF queue by its indexes).
  Process_Port_Timer();
  return 0;
}
