// The GSM 7-bit text and the SMS transfer-layer frames: pack and unpack of
// 160 septets, text conversion, the protocol 1 SMS-DELIVER reader with its
// decoding (plain and with a user-data header), and the three frame
// builders, all with the trace level at information (no dumps).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "trunk/sms_frames.h"
#include "trunk/sms_store.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr int kPort = 0, kSlot = 0;

// Brackets, braces, tilde and bar each take an escape and a code in the GSM alphabet, so these 152
// characters come to 160 septets.
const std::string kText160 =
    "The quick brown fox jumps over the lazy dog 0123456789 @home $5 a_b [x] {y} ~z| "
    "The quick brown fox jumps over the lazy dog 0123456789 @home $5 a_b [x] ";

// The buffer allows two codes per character. smsAsciiToGsm's result is added to the text length,
// so it counts the extra codes: 150 characters with 7 escapes give 157. The vector's size carries
// the length, since @ is code 0.
Bytes Codes(const std::string& t) {
  Bytes c(2 * t.size() + 1);
  c.resize(t.size() + static_cast<std::size_t>(smsAsciiToGsm(t.c_str(), c.data())));
  return c;
}

void BM_GsmPack160(benchmark::State& st) {
  const Bytes codes = Codes(kText160.substr(0, 150));
  std::uint8_t out[200];
  for (auto _ : st) {
    benchmark::DoNotOptimize(smsPack7bit(codes.data(), static_cast<int>(codes.size()), out));
    benchmark::ClobberMemory();
  }
  st.counters["septets"] = static_cast<double>(codes.size());
}
BENCHMARK(BM_GsmPack160);

void BM_GsmUnpack160(benchmark::State& st) {
  const Bytes codes = Codes(kText160.substr(0, 150));
  std::uint8_t packed[200], out[200];
  // Packed once outside the loop, so only the unpacking is timed; n is the packed length in bytes.
  const int n = smsPack7bit(codes.data(), static_cast<int>(codes.size()), packed);
  for (auto _ : st) {
    benchmark::DoNotOptimize(smsUnpack7bit(packed, static_cast<int>(codes.size()), out, 0, static_cast<std::size_t>(n)));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_GsmUnpack160);

void BM_AsciiToGsm160(benchmark::State& st) {
  std::uint8_t out[400];
  for (auto _ : st) {
    benchmark::DoNotOptimize(smsAsciiToGsm(kText160.c_str(), out));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_AsciiToGsm160);

// An SMS-DELIVER of 150 septets, with a 6-byte header when asked.
Bytes Deliver(bool header) {
  const Bytes codes = Codes(kText160.substr(0, 140));
  Bytes ud;
  int udl = static_cast<int>(codes.size());
  if (header) {
    ud = {0x05, 0x00, 0x03, 0x2A, 0x02, 0x01};
    std::uint32_t acc = 0;
    // Six header bytes are 48 bits, and text must start on a septet boundary, at bit 49. One fill
    // bit is therefore already in the accumulator.
    int bits = 1;
    for (auto c : codes) {
      acc |= static_cast<std::uint32_t>(c) << bits;
      // Codes enter above the bits still waiting and whole bytes leave from the bottom, so fewer
      // than 8 bits remain after each code.
      for (bits += 7; bits >= 8; bits -= 8, acc >>= 8) ud.push_back(static_cast<std::uint8_t>(acc));
    }
    if (bits) ud.push_back(static_cast<std::uint8_t>(acc));
    // The length counts septets, and the header with its fill bit takes 7 of them: 146 codes give
    // 153.
    udl += 7;
  } else {
    ud.resize(codes.size());
    // Packing never needs more bytes than septets, so the vector is sized for the codes first and
    // then cut to the packed length.
    ud.resize(static_cast<std::size_t>(smsPack7bit(codes.data(), static_cast<int>(codes.size()), ud.data())));
  }
  Bytes t = {static_cast<std::uint8_t>(header ? 0x44 : 0x04), 7, 0x91, 0x40, 0x12, 0x02, 0xF0, 0x00, 0x00,
             0x62, 0x21, 0x72, 0x50, 0x41, 0x33, 0x00, static_cast<std::uint8_t>(udl)};
  t.insert(t.end(), ud.begin(), ud.end());
  // The length must fit one byte: 17 fixed bytes and 128 of text make 145, or 151 with the header.
  Bytes m = {0x11, static_cast<std::uint8_t>(t.size())};
  m.insert(m.end(), t.begin(), t.end());
  return m;
}

void BM_TpduParseDecode(benchmark::State& st) {
  const Bytes m = Deliver(st.range(0) != 0);
  // Makes the slot current for the port before the loop; the -1 afterwards keeps it from carrying
  // over into the next benchmark.
  smsCurMsgId[kPort] = kSlot;
  for (auto _ : st) {
    if (smsParseTpdu(kPort, kSlot, m.data(), m.size(), 0, 0) != 0) st.SkipWithError("refused");
    smsDecodeUdh(kSlot, -1);
    benchmark::DoNotOptimize(g_smsMsgStore[kSlot].text[0]);
  }
  st.counters["bytes"] = static_cast<double>(m.size());
  smsCurMsgId[kPort] = -1;
}
BENCHMARK(BM_TpduParseDecode)->Arg(0)->Arg(1)->ArgName("udh");

// Set against BM_TpduParseDecode with udh 0, the difference is the cost of smsDecodeUdh.
void BM_TpduParseOnly(benchmark::State& st) {
  const Bytes m = Deliver(false);
  smsCurMsgId[kPort] = kSlot;
  for (auto _ : st) benchmark::DoNotOptimize(smsParseTpdu(kPort, kSlot, m.data(), m.size(), 0, 0));
  smsCurMsgId[kPort] = -1;
}
BENCHMARK(BM_TpduParseOnly);

void BM_BuildFrame(benchmark::State& st) {
  const int protocol = static_cast<int>(st.range(0));
  smsCurMsgId[kPort] = kSlot;
  SmsMsgSlot& s = g_smsMsgStore[kSlot];
  std::snprintf(s.peer, sizeof s.peer, "0421200");
  std::snprintf(s.second, sizeof s.second, "0421200");
  std::uint8_t out[SMS_TL_BUF_SIZE];
  for (auto _ : st) {
    // The refill sits inside the timed loop, so its string copy and formatting count equally in
    // all three builders' figures.
    std::snprintf(s.text, sizeof s.text, "%s", kText160.substr(0, 150).c_str());
    benchmark::DoNotOptimize(protocol == 1 ? smsBuildTl_P1(out, kPort)
                             : protocol == 2 ? smsBuildTl_P2(out, kPort) : smsBuildTl_KT(out, kPort));
  }
  smsCurMsgId[kPort] = -1;
}
BENCHMARK(BM_BuildFrame)->Arg(1)->Arg(2)->Arg(3)->ArgName("protocol");

}  // namespace

BENCHMARK_MAIN();
