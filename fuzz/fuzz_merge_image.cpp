// A merged image as a download brings it: any bytes. The header's size and
// CRC are set to fit the body unless bit 0 of byte 8 (a zero byte of the
// layout) is set, so that the member walk is reached. An image that fails
// the whole-image check must change nothing on the board; one that passes
// is installed.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <string>

#include "fuzz/fuzz_support.h"
#include "mgmt/merge_install.h"
#include "tests/support/sim_root.h"

namespace {

// Set once at start-up and used by every input after that; the code here clears none of its files
// between inputs, apart from rewriting the image itself.
tkrb::test::SimRoot* g_root = nullptr;

// Writes v high byte first into four bytes that must already exist: the vector is not grown.
void Be32(fuzz::Bytes* b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Lays out a 36-byte member header, then the stored bytes: 12 bytes of tag, type and gzip mark, a
// 20-byte zero-padded name, and the stored length. Just the low byte of type is kept.
fuzz::Bytes Member(std::uint16_t type, const std::string& name, const std::string& data, bool gzip = false) {
  fuzz::Bytes b = {'A', 'L', 'Y', 'H', 0, static_cast<std::uint8_t>(type), 0, gzip ? std::uint8_t{1} : std::uint8_t{0},
                   'T', 'A', 'G', '1'};
  std::string field = name;
  field.resize(20, '\0');
  std::string stored = data;
  if (gzip) {
    z_stream z{};
    // Window bits 31 are 15 plus 16, which makes zlib write a gzip wrapper instead of its own.
    deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    stored.assign(deflateBound(&z, data.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(stored.data());
    z.avail_out = static_cast<uInt>(stored.size());
    deflate(&z, Z_FINISH);
    stored.resize(z.total_out);
    deflateEnd(&z);
    // A gzip member gives the last four name bytes to the unpacked length, so 16 are left for the
    // name: 3000 bytes of data end the field with 00 00 0B B8.
    for (int i = 0; i < 4; ++i) field[16 + static_cast<std::size_t>(i)] = static_cast<char>(data.size() >> (24 - 8 * i));
  }
  b.insert(b.end(), field.begin(), field.end());
  b.resize(b.size() + 4);
  Be32(&b, b.size() - 4, static_cast<std::uint32_t>(stored.size()));
  b.insert(b.end(), stored.begin(), stored.end());
  return b;
}

// Needs at least 32 bytes, or the body size wraps round. The CRC covers the body alone, so header
// bytes can change without upsetting it.
void FitHeader(fuzz::Bytes* img) {
  const std::size_t body = img->size() - 32;
  Be32(img, 24, static_cast<std::uint32_t>(body));
  Be32(img, 28, static_cast<std::uint32_t>(crc32(0, img->data() + 32, static_cast<uInt>(body))));
}

fuzz::Bytes Image(const std::vector<fuzz::Bytes>& members) {
  fuzz::Bytes img = {'K', 'o', 'l', 'v', 'o', 'R', 'O', 'M', 0, 0, 1};
  img.resize(32);
  img[17] = static_cast<std::uint8_t>(members.size());
  for (const auto& m : members) img.insert(img.end(), m.begin(), m.end());
  // Comes last, as the size and CRC depend on all the members.
  FitHeader(&img);
  return img;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The explicit length keeps the zero bytes, which would otherwise end the string at once.
  const std::string pack = std::string("\0\1\0\x09\0\0\0\1a.htm!", 14);
  fuzz::WriteSeedsIfAsked({
      Image({}),
      Image({Member(6, "hosts", "127.0.0.1\n"), Member(7, "m.ko", "module")}),
      Image({Member(5, "app", std::string(3000, 'a'), true), Member(4, "", pack)}),
      Image({Member(8, "", std::string(100, 'k')), Member(9, "", "echo\n"), Member(11, "", "x")}),
      Image({Member(6, "gz", "zipped text", true), Member(1, "", "boot")}),
  });
  fuzz::Isolate();
  g_root = fuzz::PoweredBoard();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Bytes img(data, data + size);
  // The size test comes first: it guards both the read of byte 8 and the subtraction in FitHeader.
  if (img.size() >= 32 && !(img[8] & 1)) FitHeader(&img);
  const std::string path = g_root->Path("/home/fuzz.rom");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, img.data(), img.size()) != static_cast<ssize_t>(img.size())) fuzz::Fail("cannot write the image");
  // Taken before the install, so that the verdict is on the file as written.
  const int verified = MergeImageVerify(fd);
  ::close(fd);
  g_iWorkingImage = -1;
  MergeIoCutFrom(-1);
  const int r = DeMergeFile("/home/http", "/home/fuzz.rom", 0);
  if (!verified && MergeIoCount() != 0) fuzz::Fail("an image that fails the check changed the board");
  if (r != 0 && r != 1 && r != -2) fuzz::Fail("a result outside 1, 0 and -2");
  return 0;
}
