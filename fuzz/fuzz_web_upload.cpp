// A browser's upload as the web server hands it to the downloads, piece by
// piece: the file name from the form and the bytes of each piece, with the
// installer replaced by stand-ins (an image is never applied here).
// Byte 0: bit 0 a prompt pack over an image, bits 1-3 the prompt set;
// byte 1: the name's length, then the name; then pieces, each a flags byte
// (first, last, aborted), a 16-bit length and its bytes.
#include <algorithm>
#include <string>

#include "fuzz/fuzz_support.h"
#include "mgmt/download.h"
#include "mgmt/http_server.h"
#include "platform/config_store.h"
#include "tests/support/sim_root.h"

namespace {

tkrb::test::SimRoot* g_root = nullptr;

int Demerge(const char*, const char*, int) { return 0; }
int Extract(const char*, const char*) { return 1; }
std::uint32_t FreeBytes(const char*) { return 1u << 20; }
constexpr DownloadInstaller kStandIns{Demerge, Extract, FreeBytes};

fuzz::Bytes Upload(std::uint8_t kind, const std::string& name, std::initializer_list<fuzz::Bytes> pieces) {
  fuzz::Bytes b{kind, static_cast<std::uint8_t>(name.size())};
  b.insert(b.end(), name.begin(), name.end());
  for (const auto& p : pieces) b.insert(b.end(), p.begin(), p.end());
  return b;
}

fuzz::Bytes Piece(std::uint8_t flags, const std::string& data) {
  fuzz::Bytes b{flags, static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size())};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::WriteSeedsIfAsked({
      Upload(0, "QX47W_6.rom", {Piece(HTTP_UPLOAD_FIRST, "abc"), Piece(0, "def"), Piece(HTTP_UPLOAD_LAST, "g")}),
      Upload(0, "C:\\up\\QX47W.rom", {Piece(HTTP_UPLOAD_FIRST | HTTP_UPLOAD_LAST, "whole")}),
      Upload(0, "../../etc/passwd", {Piece(HTTP_UPLOAD_FIRST | HTTP_UPLOAD_LAST, "x")}),
      Upload(2, "prompts.ppt", {Piece(HTTP_UPLOAD_FIRST, "pack"), Piece(HTTP_UPLOAD_ABORTED, "")}),
  });
  fuzz::Isolate();
  g_root = fuzz::PoweredBoard();
  if (ConfigParamInit() != 0) fuzz::Fail("no store");
  DownloadSetInstaller(&kStandIns);
  DownloadSetReset([](const char*) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in(data, size);
  const std::uint8_t kind = in.U8();
  const auto name_bytes = in.Take(in.U8());
  const std::string name(name_bytes.begin(), name_bytes.end());
  for (int i = 0; i < 64; ++i) {
    const auto head = in.Take(3);
    if (head.size() < 3) break;
    const auto piece = in.Take(static_cast<std::size_t>(head[1] << 8 | head[2]));
    WebUploadCallback(kind & 1, (kind >> 1) & 7, name.c_str(), head[0], piece.data(),
                      static_cast<int>(piece.size()));
  }
  // Whatever the input left open ends here, so the next input starts clean.
  DownloadAbandon();
  return 0;
}
