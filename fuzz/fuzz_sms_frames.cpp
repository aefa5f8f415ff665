// What the SMS centres send over a line, and what the builders make of a
// slot, picked by byte 0:
//   0  protocol 1: a message count byte, then messages, each a length byte
//      and that many bytes (the first an SMS-DELIVER, the further ones
//      continuations while it announces more), each part decoded;
//   1  protocol 2 contents (a continue flag byte, then the message);
//   2  KT message parameters (a sequence byte, then the message);
//   3  septets: a shift and count byte, then octets to unpack and pack back;
//   4  a slot to send: protocol, further-address count, then the peer,
//      second number and text as NUL-separated texts; the frame must stay
//      within 252 bytes and its measured length.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "trunk/sms_frames.h"
#include "trunk/sms_store.h"

namespace {

constexpr int kPort = 1;
constexpr int kFirst = 0;

// A message of its own heap block, so that a read past its end is seen.
std::vector<std::uint8_t> Exact(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

void Protocol1(fuzz::Reader& in) {
  const int count = in.U8() % 11;
  SmsMsgSlot& first = g_smsMsgStore[kFirst];
  for (int i = 0; i < count && in.left() > 0; ++i) {
    const int more = i + 1 < count;
    const int target = i == 0 ? kFirst : i;
    const auto m = Exact(in.Take(in.U8()));
    if (i > 0) {
      first.parts[i - 1] = static_cast<std::uint8_t>(target);
      first.partCount = static_cast<std::uint8_t>(i + 1);
    }
    const int cause = smsParseTpdu(kPort, target, m.data(), m.size(), more, i);
    if (cause != 0 && cause != SMS_CAUSE_FORMAT && cause != SMS_CAUSE_CODING) fuzz::Fail("a cause protocol 1 has not");
    if (cause) break;
  }
  smsDecodeUdh(kFirst, -1);
  for (int i = 1; i < first.partCount && i < SMS_MAX_PARTS; ++i) smsDecodeUdh(kFirst, first.parts[i - 1]);
  for (int i = 0; i < SMS_MAX_PARTS; ++i)
    if (strnlen(g_smsMsgStore[i].text, SMS_TEXT_SIZE) >= SMS_TEXT_SIZE) fuzz::Fail("a text without its NUL");
}

void Protocol2(fuzz::Reader& in) {
  const int cont = in.U8() & 1;
  g_smsMsgStore[kFirst].more = static_cast<std::uint8_t>(cont);
  const auto m = Exact(in.Rest());
  const int cause = smsParseContents(kPort, 1, m.data(), m.size(), 0, cont);
  if (cause != 0 && cause != SMS_CAUSE_LENGTH && cause != SMS_CAUSE_TIME_SIZE) fuzz::Fail("a cause protocol 2 has not");
  if (strnlen(g_smsMsgStore[1].text, SMS_TEXT_SIZE) >= SMS_TEXT_SIZE) fuzz::Fail("a text without its NUL");
  smsDecodeUdh(kFirst, 1);
}

void Kt(fuzz::Reader& in) {
  const int seq = in.U8();
  const auto m = Exact(in.Rest());
  const int cause = smsParseMsgParam_KT(kPort, kFirst, m.data(), m.size(), 0, 1, seq);
  if (cause != 0 && cause != SMS_CAUSE_LENGTH && cause != SMS_CAUSE_TIME_SIZE) fuzz::Fail("a cause KT has not");
  smsDecodeUdh(kFirst, -1);
}

// Unpacked septets pack back into the same bits.
void Septets(fuzz::Reader& in) {
  const std::uint8_t head = in.U8();
  const int shift = head & 7;
  const auto o = Exact(in.Take(200));
  std::uint8_t codes[SMS_MAX_SEPTETS];
  int n = 0;
  const int used = smsUnpack7bit(o.data(), SMS_MAX_SEPTETS, codes, shift, o.size(), &n);
  if (used > static_cast<int>(o.size())) fuzz::Fail("more octets consumed than given");
  if (shift != 0 || n == 0) return;
  std::uint8_t back[SMS_MAX_SEPTETS];
  const int m = smsPack7bit(codes, n, back);
  for (int i = 0; i < 7 * n; ++i) {
    const int a = o[static_cast<std::size_t>(i / 8)] >> (i % 8) & 1, b = back[i / 8] >> (i % 8) & 1;
    if (a != b) fuzz::Fail("septets do not pack back");
  }
  if (m != (7 * n + 7) / 8) fuzz::Fail("pack length");
}

void Build(fuzz::Reader& in) {
  const int protocol = in.U8() % 3 + 1;
  SmsMsgSlot& s = g_smsMsgStore[kFirst];
  s.moreAddrCount = in.U8();
  char* fields[] = {s.peer, s.second, s.text, s.moreAddr[0], s.moreAddr[1]};
  const int sizes[] = {SMS_NUM_SIZE, SMS_NUM_SIZE, SMS_TEXT_SIZE, SMS_NUM_SIZE, SMS_NUM_SIZE};
  for (int f = 0; f < 5; ++f) {
    int n = 0;
    while (in.left() > 0) {
      const char c = static_cast<char>(in.U8());
      if (c == 0) break;
      if (n < sizes[f] - 1) fields[f][n++] = c;
    }
    fields[f][n] = 0;
  }
  s.textLen = static_cast<std::uint8_t>(strnlen(s.text, 255));
  const int want = smsTlRecordLength(s, protocol);
  std::uint8_t out[SMS_TL_BUF_SIZE];
  const std::uint8_t* r = protocol == 1 ? smsBuildTl_P1(out, kPort) : protocol == 2 ? smsBuildTl_P2(out, kPort)
                                                                                    : smsBuildTl_KT(out, kPort);
  if ((r != nullptr) != (want > 0)) fuzz::Fail("built where refused, or refused where it fits");
  if (r && (out[0] != want || out[0] > SMS_TL_MAX_RECORD || (out[0] & 1))) fuzz::Fail("record length");
}

fuzz::Bytes Cat(std::initializer_list<fuzz::Bytes> parts) {
  fuzz::Bytes b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// An SMS-DELIVER from 0421200, 7-bit "hello", behind its length byte.
fuzz::Bytes Deliver(std::uint8_t fo, std::uint8_t dcs, fuzz::Bytes ud, std::uint8_t udl) {
  fuzz::Bytes t = {fo, 7, 0x91, 0x40, 0x12, 0x02, 0xF0, 0x00, dcs, 0x62, 0x21, 0x72, 0x50, 0x41, 0x33, 0x00, udl};
  t.insert(t.end(), ud.begin(), ud.end());
  fuzz::Bytes m = {0x11, static_cast<std::uint8_t>(t.size())};
  m.insert(m.end(), t.begin(), t.end());
  fuzz::Bytes framed = {static_cast<std::uint8_t>(m.size())};
  framed.insert(framed.end(), m.begin(), m.end());
  return framed;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fuzz::Bytes hello = {0xE8, 0x32, 0x9B, 0xFD, 0x06};
  fuzz::WriteSeedsIfAsked({
      Cat({{0, 1}, Deliver(0x04, 0x00, hello, 5)}),
      Cat({{0, 1}, Deliver(0x44, 0x00, {0x05, 0x00, 0x03, 0x2A, 0x02, 0x01, 0xD0, 0x65, 0x36, 0xFB, 0x0D}, 12)}),
      Cat({{0, 1}, Deliver(0x04, 0x08, {0x00, 0x41, 0x00, 0x42}, 4)}),
      Cat({{0, 2}, Deliver(0x04, 0x00, {0xE8, 0x32, 0x9B}, 10), {4, 0x11, 2, 0x00, 0xFD}}),
      {1, 0, 0x10, 18, 0, 0, 0x14, 8, 0, '1', '2', '2', '7', '0', '5', '1', '4', 0x13, 2, 0, 'h', 'i'},
      {1, 1, 0x10, 7, 0x15, 4, 0, '0', '1', '5', '4'},
      {2, 3, 0x13, 21, 1, 12, '2', '0', '2', '6', '1', '2', '2', '7', '0', '5', '1', '4', 5, 3, 'a', 'b', 'c'},
      {3, 0, 0xE8, 0x32, 0x9B, 0xFD, 0x06},
      {3, 7, 0x82, 0x42},
      Cat({{4, 0, 2}, {'0', '4', '2', '1', '2', '0', '0', 0, '5', 0, 'a', '[', 'b', 0, '1', 0}}),
      Cat({{4, 2, 1}, {'0', '1', '5', '4', '9', 0, '5', 0, 'h', 'i', 0, '7', '7', 0}}),
  });
  fuzz::Isolate();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::memset(g_smsMsgStore, 0, sizeof g_smsMsgStore);
  smsCurMsgId[kPort] = kFirst;
  fuzz::Reader in(data, size);
  switch (in.U8() % 5) {
    case 0: Protocol1(in); break;
    case 1: Protocol2(in); break;
    case 2: Kt(in); break;
    case 3: Septets(in); break;
    default: Build(in); break;
  }
  return 0;
}
