// Datagrams from the download server as the TFTP client's receive loop
// takes them, one transfer per input, both variants. Input: one byte of
// mode (bit 0: the CRC variant), then datagrams, each a 2-byte length and
// its bytes.
#include <arpa/inet.h>

#include <cstring>

#include "fuzz/fuzz_support.h"
#include "mgmt/download_clock.h"
#include "mgmt/tftp.h"

namespace {

// Builds a data packet: opcode 3, the block number high byte first, then the payload. With crc,
// four bytes go between the two, so the payload starts at 8 instead of 4 and Packet(2, {1, 2, 3},
// true) is 11 bytes long.
fuzz::Bytes Packet(std::uint16_t block, const fuzz::Bytes& payload, bool crc) {
  fuzz::Bytes p{0, 3, static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block)};
  if (crc) {
    // The CRC covers the payload alone, not the header, and goes in high byte first.
    const std::uint32_t c = TftpCrc32(payload.data(), payload.size());
    for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<std::uint8_t>(c >> s));
  }
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

fuzz::Bytes Input(bool crc, const std::vector<fuzz::Bytes>& grams) {
  fuzz::Bytes b{static_cast<std::uint8_t>(crc ? 1 : 0)};
  for (const auto& g : grams) {
    b.push_back(static_cast<std::uint8_t>(g.size() >> 8));
    b.push_back(static_cast<std::uint8_t>(g.size()));
    b.insert(b.end(), g.begin(), g.end());
  }
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fuzz::Bytes full(512, 0x5A), tail{1, 2, 3};
  // A seed run exits in this call, before Isolate makes /tmp private, so a seed directory under
  // /tmp is still the caller's. The seeds include a repeated block, a block ahead of its turn, an
  // empty last block after a full one, an error packet and truncated packets.
  fuzz::WriteSeedsIfAsked({
      Input(true, {Packet(1, full, true), Packet(2, tail, true)}),
      Input(true, {Packet(1, full, true), Packet(1, full, true), Packet(3, tail, true), Packet(2, {}, true)}),
      Input(false, {Packet(1, full, false), Packet(2, {}, false)}),
      Input(true, {{0, 5, 0, 1, 'n', 'o', 0}}),
      Input(false, {{0, 3, 0}, {0, 4, 0, 1}, {0, 5}}),
  });
  fuzz::Isolate();
  DlSetClock([] { return std::uint64_t{0}; }, [](int) {});
  DlSetLogHook([](const char*) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in(data, size);
  const bool crc = in.U8() & 1;
  TftpSession* s = TftpOpen(htonl(INADDR_LOOPBACK), "47W");
  if (!s) fuzz::Fail("no session");
  // The sender matches the address the session was opened with, in network byte order.
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  from.sin_port = htons(TFTP_SERVER_PORT);
  std::uint8_t buf[2048];
  for (int i = 0; i < 64 && !in.Rest().empty(); ++i) {
    const std::size_t n = std::min<std::size_t>(in.U16(), sizeof buf);
    const auto g = in.Take(n);
    std::memcpy(buf, g.data(), g.size());
    const int r = TftpTakeDatagram(s, buf, static_cast<int>(g.size()), from, crc);
    if (r > 512 + 1536 || r < TFTP_RX_NOCOUNT) fuzz::Fail("result out of range");
    // A positive result must be the payload's length: the datagram less 4 header bytes, or less 8
    // with the CRC, so 520 bytes give 512.
    if (r >= 0 && static_cast<std::size_t>(r) + (crc ? 8 : 4) != g.size() && r != 0) fuzz::Fail("payload length");
    // The state is in the upper 16 bits of the status word.
    const std::uint32_t st = TftpStatus(s) >> 16;
    if (st < TFTP_STATE_OPENED || st > TFTP_STATE_FAILED) fuzz::Fail("state out of range");
  }
  TftpClose(s);
  return 0;
}
