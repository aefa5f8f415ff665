// What the trunk board and its debug paths hand the trunk code, picked by
// byte 0:
//   0  QMX status answers into the line state (PSTN_StoreQmxStatus), each
//      followed by the line state machine's, the metering and the loop
//      supervision steps of a scan: a set-up byte (bits 0-2 the metering
//      type, 3 Sweden, 4 a 4-port board, 5-6 Denmark, the UK or South
//      Africa in place of Sweden), a byte of talking ports, then answers,
//      each a byte (bit 0 the group, bits 1-3 the answer's length) and that
//      many bytes;
//   1  a hex text (SicofiParseHex): the output's size, then the text;
//   2  a codec debug text (ProcessSicofiData) to the simulated trunk
//      board's codecs.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "gateway/gw_services.h"
#include "platform/board_info.h"
#include "tests/support/sim_root.h"
#include "trunk/pstn_line.h"
#include "trunk/pstn_qmx.h"
#include "trunk/pstn_services.h"
#include "trunk/sicofi.h"

namespace {

tkrb::test::SimRoot* g_root = nullptr;

void UseBoard(int ports) {
  BoardInfo.uiPortCount = static_cast<std::uint32_t>(ports);
  g_ucFirstPort = ports == 8 ? 0 : 4;
}

// The line state machine's DSP requests, noted only.
std::int32_t NoCreate(std::uint8_t p) { return g_aiConnId[p] = p; }
std::uint8_t NoDestroy(std::uint8_t p) {
  g_aiConnId[p] = -1;
  PSTN_ClearConnFlags(p);
  return p;
}
std::int32_t NoCmd(std::uint8_t, std::uint8_t) { return 0; }
std::int32_t NoGain(std::uint8_t, std::uint8_t, std::uint8_t) { return 0; }
int NoCallerId(std::uint8_t, const char*, const char*, std::uint8_t n, std::uint8_t) {
  if (n > 20) fuzz::Fail("a caller-ID number over 20 digits");
  return 0;
}

bool KnownState(std::uint8_t s) {
  return s <= TALK_WAIT_STATE || (s >= TALK_OUTGOING_STATE && s <= PULSE_IDP_STATE) ||
         (s >= PAUSE_STATE && s <= RELEASE_STATE) || s == RX_SEZ_ACK_STATE || s == RX_RLS_ACK_STATE ||
         (s >= GROUND_CHECK_STATE && s <= GROUND_ACTIVE_STATE);
}

void Status(fuzz::Reader& in) {
  const std::uint8_t setup = in.U8();
  const std::uint8_t talking = in.U8();
  UseBoard((setup & 0x10) ? 4 : 8);
  static constexpr std::uint16_t kNations[4] = {NATION_SWEDEN, NATION_DENMARK, NATION_UK, 0x27FF};
  NationCode = (setup & 8) ? kNations[setup >> 5 & 3] : NATION_DEFAULT;
  for (int p = 0; p < PSTN_PORTS; ++p) {
    MeteringType[p] = static_cast<std::uint8_t>((setup & 7) % 6);
    if (talking & (1u << p)) {
      pxHandset[p].oLineState = TALK_OUTGOING_STATE;
      g_aucLastLineCmd[p] = CMD_PSTN_ANSWER;
    }
  }
  g_ucLoopSupArmed = talking;
  while (in.left() > 0) {
    const std::uint8_t head = in.U8();
    const auto answer = in.Take(head >> 1 & 7);
    const bool stored = PSTN_StoreQmxStatus(head & 1, answer);
    if (stored != (answer.size() == QMX_STATUS_SIZE)) fuzz::Fail("a status answer taken by its length wrongly");
    for (int p = static_cast<int>(g_ucFirstPort); p < PSTN_PORTS; ++p) {
      PSTN_UpdateLineState(p);
      if (!KnownState(pxHandset[p].oLineState)) fuzz::Fail("a line state outside the table");
    }
    PSTN_MeteringMonitor();
    PSTN_LoopSupervision();
  }
}

// The bytes parsed, written again as hex, parse back the same.
void Hex(fuzz::Reader& in) {
  const std::size_t room = in.U8();
  const auto t = in.Rest();
  const std::string_view text(reinterpret_cast<const char*>(t.data()), t.size());
  std::vector<std::uint8_t> out(room);
  const std::size_t n = SicofiParseHex(text, out);
  if (n > room) fuzz::Fail("more bytes than room");
  std::string again;
  for (std::size_t i = 0; i < n; ++i) {
    char h[4];
    std::snprintf(h, sizeof h, i % 2 ? "%02X " : "%02x", out[i]);
    again += h;
  }
  std::vector<std::uint8_t> back(room);
  if (SicofiParseHex(again, back) != n || !std::equal(out.begin(), out.begin() + static_cast<long>(n), back.begin()))
    fuzz::Fail("the bytes written as hex do not parse back");
}

void Debug(fuzz::Reader& in) {
  const auto t = in.Rest();
  // Exactly the input's bytes: a read past the length given is a finding.
  const std::vector<char> text(t.begin(), t.end());
  ProcessSicofiData(text.empty() ? nullptr : text.data(), static_cast<int>(text.size()));
}

fuzz::Bytes Cat(std::initializer_list<fuzz::Bytes> parts) {
  fuzz::Bytes b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// n status answers of group 0 with port 0 ringing (ring) or silent, the
// polarity byte pol.
fuzz::Bytes Rings(int n, bool ring, std::uint8_t pol = 0) {
  fuzz::Bytes b;
  for (int i = 0; i < n; ++i)
    b.insert(b.end(), {0x0C, 1, QMX_CMD_STATUS, pol, 0, 0, static_cast<std::uint8_t>(ring ? 0xA8 : 0xAA)});
  return b;
}

fuzz::Bytes Text(std::uint8_t mode, std::string_view s) {
  fuzz::Bytes b{mode};
  b.insert(b.end(), s.begin(), s.end());
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The 0xCC debug text: header, port mask, seven filters of 8 bytes, AX,
  // AR and the SOP data of 4 bytes each.
  std::string cc = "cc000003";
  for (int i = 0; i < 7 * 8 + 3 * 4; ++i) cc += i % 3 ? "1a" : " 2B";
  fuzz::WriteSeedsIfAsked({
      // Status answers of both groups: talking ports with metering type
      // 1, the loop lost on port 1, then Swedish polarity reversals.
      Cat({{0, 0x01, 0x03}, {0x0C, 1, QMX_CMD_STATUS, 0x00, 0, 0xAA, 0x04}, {0x0D, 2, QMX_CMD_STATUS, 0x10, 0, 0x00, 0x55},
           {0x0C, 1, QMX_CMD_STATUS, 0x00, 0, 0x00, 0x04}}),
      Cat({{0, 0x0C, 0x81}, {0x0C, 1, QMX_CMD_STATUS, 0xF0, 0, 0x80, 0x01}, {0x0D, 2, QMX_CMD_STATUS, 0x80, 0, 0x00, 0x00},
           {0x0A, 1, QMX_CMD_STATUS, 0x00, 0, 0x02}}),
      Cat({{0, 0x15, 0xF0}, {0x0D, 2, QMX_CMD_STATUS, 0x50, 0, 0x22, 0x88}}),
      // Port 0 ringing to its report and into the pause; the same in the
      // UK with a polarity change, and in Sweden.
      Cat({{0, 0x00, 0x00}, Rings(40, true), Rings(15, false), Rings(12, true)}),
      Cat({{0, 0x48, 0x00}, Rings(15, true), Rings(1, false, 0x10), Rings(11, false, 0x10), Rings(20, true)}),
      Cat({{0, 0x08, 0x00}, Rings(36, true), Rings(3, false)}),
      Text(1, std::string_view("\x08" "01 23\t45 67 89ab cdEF", 22)),
      Text(1, "\x04" "9f0"),
      Text(2, cc),
      Text(2, "cd000005"),
      Text(2, "R03"),
  });
  fuzz::Isolate();
  g_root = fuzz::LastingRoot(tkrb::test::QuietOptions());
  GW_SetSpiDevice(g_root->sim().OpenSpi());
  UseBoard(8);
  g_root->sim().trunk().PowerOn(0);
  SicofiLoadDefaults();
  PSTN_LineOps() = {NoCreate, NoDestroy, NoCmd, NoGain, NoCallerId};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PSTN_InitDefaults();
  PSTN_QmxLoadDefaults();
  PSTN_ClearSentEvents();
  for (auto& c : g_aiConnId) c = -1;
  UseBoard(8);
  NationCode = NATION_DEFAULT;
  fuzz::Reader in(data, size);
  switch (in.U8() % 3) {
    case 0: Status(in); break;
    case 1: Hex(in); break;
    default: Debug(in); break;
  }
  return 0;
}
