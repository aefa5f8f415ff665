// Network management requests as the dispatcher hands them over: the
// statistics requests (0x90) and line control (0x91) with their IE
// readers, then some seconds of the periodic duties, gathering from DSP
// statistics replies the input also gives (any length, any bytes).
// Byte 0: bit 0 the 4-port board, bits 1-3 seconds to run, bits 4-7 the
// ports 4..7 with a connection (ports 0..3 have one on the 8-port board
// when bit 0 is clear); byte 1: bit 0 picks 0x91 over 0x90, bit 1 also
// makes the body the text of /proc/net/dev for one eth0 reading; byte 2: the
// reply length the DSP claims; the next 200 bytes the reply; the rest the
// body. Forced release (item 6) is sent only with no connection up: the
// teardown is the DSP layer's.
#include <arpa/inet.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "gateway/gw_handlers.h"
#include "gateway/gw_nms.h"
#include "gateway/gw_ports.h"
#include "gateway/ipkts.h"
#include "gateway/ipkts_test_fuzz.h"
#include "platform/board_info.h"
#include "platform/config_store.h"
#include "platform/runtime_params.h"
#include "platform/watchdog.h"
#include "tests/support/sim_root.h"

namespace {

// The board, kept for the whole run.
tkrb::test::SimRoot* g_root = nullptr;

std::uint8_t g_reply[NMS_VOICE_REPLY];
int g_claim = 0;
std::string g_netdev;  // the file standing in for /proc/net/dev

int Reply(int, std::uint16_t, std::uint8_t* reply, std::size_t size) {
  std::memcpy(reply, g_reply, std::min(size, sizeof g_reply));
  return g_claim;
}

fuzz::Bytes Head(std::uint8_t flags, std::uint8_t code, std::uint8_t claim) {
  fuzz::Bytes b{flags, code, claim};
  b.resize(3 + NMS_VOICE_REPLY, 0x11);
  return b;
}

fuzz::Bytes With(fuzz::Bytes head, std::initializer_list<std::uint8_t> body) {
  head.insert(head.end(), body);
  return head;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::WriteSeedsIfAsked({
      // Packet start, period 1, count 2, two seconds.
      With(Head(0x04, 0, 0), {1, 4, 1, 2, 3, 4, 2, 1, 1, 3, 1, 1, 4, 1, 1, 5, 2, 0, 2}),
      // Voice start on listed ports of the 4-port board, a full reply.
      With(Head(0x35, 0, 200), {1, 4, 9, 9, 9, 9, 2, 1, 1, 3, 1, 2, 4, 1, 0, 5, 2, 0, 5, 0x30, 1, 2, 0x31, 3, 0, 1, 9}),
      // Fax start on all ports with a short reply; a stop.
      With(Head(0x02, 0, 81), {1, 4, 7, 7, 7, 7, 2, 1, 1, 3, 1, 3, 4, 1, 1, 5, 2, 0, 9, 0x30, 1, 1}),
      With(Head(0x00, 0, 0), {1, 4, 7, 7, 7, 7, 2, 1, 0}),
      // Line control: block all, status, unblock a list.
      With(Head(0xF0, 1, 0), {1, 1, 5}),
      With(Head(0xF1, 1, 0), {1, 1, 1}),
      With(Head(0x00, 1, 0), {1, 1, 2, 2, 4, 0, 1, 9, 2}),
      // An eth0 reading among look-alike interfaces.
      [] {
        const std::string text =
            "Inter-|   Receive\n face |bytes packets\n  veth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"
            "eth0:12345678901 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n eth0p: 1\n";
        fuzz::Bytes b = Head(0x00, 2, 0);
        b.insert(b.end(), text.begin(), text.end());
        return b;
      }(),
  });
  fuzz::Isolate();
  g_root = fuzz::PoweredBoard();
  if (ConfigParamInit() != 0) fuzz::Fail("no store");
  IPKTS_Services() = kIpktsRealServices;
  GW_InitDefaults();
  IPKTS_SetServerAddr("10.10.10.2", "");
  NmsSetQueryHook(Reply);
  NmsSetNetDevPath("/nonexistent");
  char dir[] = "/tmp/tkrb-fuzz-netdev-XXXXXX";
  if (!mkdtemp(dir)) fuzz::Fail("no folder for the net/dev text");
  g_netdev = std::string(dir) + "/dev";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Sends dropped, as for the dispatcher's fuzzing.
  IPKTS_FuzzOne(nullptr, 0);
  fuzz::Reader in(data, size);
  const std::uint8_t flags = in.U8();
  const std::uint8_t code = in.U8();
  g_claim = in.U8();
  const auto reply = in.Take(sizeof g_reply);
  std::memset(g_reply, 0, sizeof g_reply);
  std::memcpy(g_reply, reply.data(), reply.size());
  const auto body = in.Take(size);
  NmsInit();
  const bool four = (flags & 1) != 0;
  BoardInfo.uiPortCount = four ? 4 : 8;
  g_ucFirstPort = four ? 4 : 0;
  bool any = false;
  for (int p = 0; p < GW_MAX_PORTS; ++p) {
    const bool up = p >= 4 ? (flags >> p & 1) != 0 : !four;
    g_aiConnId[p] = up ? p : -1;
    any |= up;
    g_oBlkChannel[p] = 0;
  }
  const auto len = static_cast<std::uint16_t>(std::min<std::size_t>(body.size(), 0xFFFF));
  if (code & 2) {
    std::FILE* f = std::fopen(g_netdev.c_str(), "wb");
    if (!f) fuzz::Fail("cannot write the net/dev text");
    std::fwrite(body.data(), 1, body.size(), f);
    std::fclose(f);
    NmsSetNetDevPath(g_netdev.c_str());
    readNetDevStat();
    NmsSetNetDevPath("/nonexistent");
  }
  if (code & 1) {
    const std::uint8_t* item = IPKTS_Find_IE(body.data(), NMS_IE_CTRL_ITEM, len);
    if (!(any && item && item[1] >= 1 && item[2] == 6)) Cmd_Line_Control(0, body.data(), len);
  } else {
    NmsStat_IPKTS_Msg(0, body.data(), len);
  }
  for (int s = 0; s < ((flags >> 1) & 7) * 10; ++s) {
    g_dwMainTick = g_dwMainTick + 200;
    accmulateVoicestat();
  }
  for (auto& slot : NmsStatData)
    if (slot.used && slot.Type != NMS_TYPE_PACKET && slot.Type != NMS_TYPE_VOICE && slot.Type != NMS_TYPE_FAX)
      fuzz::Fail("a slot of no type in use");
  for (int p = 0; p < GW_MAX_PORTS; ++p) {
    if (g_oBlkChannel[p] > 2) fuzz::Fail("block state out of range");
    g_aiConnId[p] = -1;
  }
  return 0;
}
