// The gateway's own decoding of what the DSP sends, picked by byte 0:
//   0  an answer command into a caller's buffer (Dsp_DecodeAnswer): a
//      2-byte function code, the buffer's size, then the answer;
//   1  a frame on the library's answer hook (GTL_CB): 2 bytes of flags,
//      then the body (the version lines, the commands walked one by one);
//   2  an event record on a port's callback (Vapi_Event_Callback, the
//      indications through Vapi_Indication_Event): the event code, a byte
//      of port set-up (SMS call, the first digit still due, the DTMF guard,
//      the nation), then the record's bytes; a caller-ID record's data
//      follows as the library places it, inside the frame;
//   3  the DSP version text (Vapi_Check_SpuText).
// Every buffer is exactly as long as the input gives, so that a read or a
// write past it is a finding.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "gateway/gw_dsp_cmd.h"
#include "gateway/gw_dsp_events.h"
#include "gateway/gw_dsp_records.h"
#include "gateway/gw_ports.h"
#include "gateway/gw_services.h"
#include "trunk/pstn_services.h"
#include "vapi/vapi_types.h"

namespace {

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

void Answer(fuzz::Reader& in) {
  const std::uint16_t fcode = in.U16();
  const std::size_t room = in.U8();
  const auto a = in.Rest();
  const std::vector<std::uint8_t> answer(a.begin(), a.end());
  std::vector<std::uint8_t> out(room);
  Dsp_DecodeAnswer(fcode, answer.data(), answer.size(), out.data(), out.size());
  if ((fcode == 0x0021 || fcode == 0x0022) && room > 0 && answer.size() >= FIFO_HEADER_SIZE &&
      strnlen(reinterpret_cast<const char*>(out.data()), room) == room)
    fuzz::Fail("a version text left without its end in the caller's buffer");
}

void Frame(fuzz::Reader& in) {
  const std::uint16_t flags = in.U16();
  const auto b = in.Rest();
  std::vector<std::uint8_t> body(b.begin(), b.end());
  GtlMessage m{flags, static_cast<std::uint16_t>(body.size()), GTL_SUPERVISOR_CHANNEL, 0,
               static_cast<std::uint32_t>(body.size()), body.empty() ? nullptr : body.data()};
  GTL_CB(0, &m);
}

constexpr std::uint16_t kNations[4] = {0, 0x7FFF, 0x44FF, 0x4BFF};

void Event(fuzz::Reader& in) {
  const auto code = static_cast<VapiEventCode>(in.U8() % 16);
  const std::uint8_t setup = in.U8();
  alignas(8) std::uint8_t record[VAPI_EVENT_RECORD_SIZE] = {};
  std::vector<std::uint8_t> frame;
  if (code == eVAPI_CALLER_ID_DETECTED_EVENT) {
    // Connection and status; the rest is the frame from P1 on, whole words
    // as every DSP frame is: P1's high byte counts the data after it, never
    // more than the frame holds, and without P1 there is no data.
    const std::uint32_t conn = in.U32() % (GW_MAX_PORTS + 1);
    const std::uint16_t status = in.U16();
    const auto f = in.Take(in.left() & ~std::size_t{1});
    frame.assign(f.begin(), f.end());
    const bool p1 = frame.size() >= 2;
    const std::size_t n = p1 ? std::min<std::size_t>(Le16(frame.data()) >> 8, frame.size() - 2) : 0;
    const VapiEvtCidDetected e{conn, status, static_cast<std::uint8_t>(n), p1 ? frame.data() : nullptr};
    std::memcpy(record, &e, sizeof e);
  } else {
    const auto r = in.Take(sizeof record);
    std::memcpy(record, r.data(), r.size());
  }
  for (int p = 0; p < GW_MAX_PORTS; ++p) {
    smsStatus[p] = (setup & 1) ? 1 : 0;
    g_oFirstDialDigitToPx[p] = (setup & 2) ? 1 : 0;
    g_awDtmfGuard[p] = (setup & 4) ? 3 : 0;
    g_abModemLine[p] = (setup & 8) ? 1 : 0;
  }
  NationCode = kNations[setup >> 4 & 3];
  g_ucCptDetectMask = (setup & 0x40) ? 0xFF : 0;
  std::uint32_t conn = 0;
  std::memcpy(&conn, record, sizeof conn);
  g_apfnPortEventCB[conn % GW_MAX_PORTS](code, record);
}

void VersionText(fuzz::Reader& in) {
  const auto t = in.Rest();
  std::vector<char> text(t.begin(), t.end());
  text.push_back('\0');
  const int n = Vapi_Check_SpuText(text.data());
  if (n < 0 || n > static_cast<int>(DSP_VERSION_TEXT_SIZE)) fuzz::Fail("a version length out of its range");
}

fuzz::Bytes Cat(std::initializer_list<fuzz::Bytes> parts) {
  fuzz::Bytes b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// A fifo-layout command: length, sequence, type, class, function code,
// two reserved bytes, the parameter words.
fuzz::Bytes Cmd(std::uint8_t seq, std::uint8_t type, std::uint8_t cls, std::uint16_t fcode,
                std::initializer_list<std::uint16_t> words) {
  fuzz::Bytes b{static_cast<std::uint8_t>(8 + 2 * words.size()), seq, type, cls, static_cast<std::uint8_t>(fcode),
                static_cast<std::uint8_t>(fcode >> 8), 0, 0};
  for (std::uint16_t w : words) b.insert(b.end(), {static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8)});
  while (b.size() % 4) b.push_back(0);
  return b;
}

fuzz::Bytes Raw(const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  return fuzz::Bytes(b, b + n);
}

fuzz::Bytes Indication(std::uint32_t port, std::uint16_t fcode, std::initializer_list<std::uint16_t> params) {
  VapiEvtUndefined u{};
  u.uiId = port;
  u.usFcode = fcode;
  u.usCount = static_cast<std::uint16_t>(params.size() + 1);
  std::size_t i = 1;
  for (std::uint16_t w : params) u.ausWords[i++] = w;
  return Raw(&u, sizeof u);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const VapiEvtToneDetect tone{3, 5, 0, 1000};
  const VapiEvtToneDetect end{3, 255, 0, 1200};
  const VapiEvtWord word{1, 0x44};
  fuzz::WriteSeedsIfAsked({
      // Answers: statistics set words, a PHY register, the version text.
      Cat({{0, 0x00, 0x00, 200}, Cmd(1, 0, 5, 0x0000, {1, 0, 2, 0, 3, 0, 4, 0})}),
      Cat({{0, 0x93, 0x31, 4}, Cmd(2, 2, 6, 0x9331, {0, 1, 2, 0, 0x796D})}),
      Cat({{0, 0x00, 0x22, 128}, Cmd(3, 2, 6, 0x0022, {'V' | '_' << 8, '1' | '_' << 8, '2' | '_' << 8, '3'})}),
      // Frames: the line query's version lines, two commands, an alert.
      Cat({{1, 0x00, 0x0B}, Cmd(4, 4, 6, 0x0025, {}), {'a', '_', '1', '\r', 'b', '_', '2', '\r', 'c', '\r', 0, 0}}),
      Cat({{1, 0x00, 0x0B}, Cmd(5, 2, 6, 0x9331, {0, 7}), Cmd(6, 4, 1, 0x0010, {0, 3})}),
      Cat({{1, 0x00, 0x0A}, Cmd(7, 0x75, 6, 0x0000, {0x0011, 2, 3})}),
      // Events: a digit and its end, a decoder switch, a caller ID, indications.
      Cat({{2, eVAPI_TONE_DETECT_EVENT, 0x00}, Raw(&tone, sizeof tone)}),
      Cat({{2, eVAPI_TONE_DETECT_EVENT, 0x08}, Raw(&end, sizeof end)}),
      Cat({{2, eVAPI_G711_CONCURRENT_DECODER_EVENT, 0x00}, Raw(&word, sizeof word)}),
      Cat({{2, eVAPI_CALLER_ID_DETECTED_EVENT, 0x20, 0, 0, 0, 2, 0, 0}, {0x00, 0x03, 'a', 'b', 'c'}}),
      Cat({{2, eVAPI_UNDEFINED_EVENT, 0x40}, Indication(5, 0x8017, {52})}),
      Cat({{2, eVAPI_UNDEFINED_EVENT, 0x00}, Indication(6, 0x9118, {0x0201})}),
      // Version texts.
      Cat({{3}, {'V', 'X', '_', '1', '_', '2', '_', '3'}}),
      Cat({{3}, {'_', '0', '_', '1'}}),
  });
  fuzz::Isolate();
  if (Dsp_CmdTreeCreate() != 0) fuzz::Fail("no command tree");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Dsp_EventsInit();
  fuzz::Reader in(data, size);
  switch (in.U8() % 4) {
    case 0: Answer(in); break;
    case 1: Frame(in); break;
    case 2: Event(in); break;
    default: VersionText(in); break;
  }
  return 0;
}
