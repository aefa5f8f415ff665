// Caller-ID blocks as the DSP's detector leaves them in a port's buffer:
// the SDMF and MDMF decoder, and the caller-ID event it sends. Byte 0
// picks the port, bytes 1-2 the length word the DSP layer stored (which
// may claim more than the buffer holds); the rest is the block. Sends are
// dropped.
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "gateway/gw_callerid.h"
#include "gateway/gw_dsp_records.h"
#include "gateway/ipkts.h"

namespace {

int Drop(PtMsgQHandle, std::uint8_t, std::uint8_t, std::uint32_t, const void*, std::uint16_t, const void*,
         std::uint16_t) {
  return 0;
}

fuzz::Bytes Input(std::uint8_t port, const fuzz::Bytes& block) {
  fuzz::Bytes b{port, 0, static_cast<std::uint8_t>(block.size())};
  b.insert(b.end(), block.begin(), block.end());
  return b;
}

fuzz::Bytes Text(std::uint8_t type, const char* s) {
  fuzz::Bytes b{type, static_cast<std::uint8_t>(std::strlen(s))};
  b.insert(b.end(), s, s + std::strlen(s));
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Bytes mdmf{0x80, 0};
  for (const fuzz::Bytes& p : {Text(1, "12251430"), Text(2, "5551234567"), Text(7, "DOE JOHN"), Text(0x11, "1")})
    mdmf.insert(mdmf.end(), p.begin(), p.end());
  mdmf[1] = static_cast<std::uint8_t>(mdmf.size() - 2);
  fuzz::Bytes reasons{0x80, 6, 4, 1, 'O', 8, 1, 'P'};
  fuzz::WriteSeedsIfAsked({
      Input(2, Text(0x04, "122514305551234567")),
      Input(7, mdmf),
      Input(0, reasons),
  });
  fuzz::Isolate();
  IPKTS_Services() = kIpktsRealServices;
  IPKTS_Services().ptMsgPostAddrData = Drop;
  IPKTS_SetServerAddr("10.10.10.2", "");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader r(data, size);
  const auto port = static_cast<std::uint8_t>(r.U8() % GW_MAX_PORTS);
  const std::uint16_t length = r.U16();
  const auto block = r.Take(GW_CID_BUFFER_SIZE);
  PortCidBufferRec& rec = PortCidBuffer[port];
  std::memset(rec.aucData, 0, sizeof rec.aucData);
  if (!block.empty()) std::memcpy(rec.aucData, block.data(), block.size());
  rec.usLength = length;
  PSTN_ParseCallerID(port);
  return 0;
}
