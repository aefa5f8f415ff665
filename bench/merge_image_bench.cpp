// The image installer on the simulated board: DeMergeFile of a 4 MB image
// whose application is stored and gzip-compressed, beside zlib's own
// gunzip and crc32 of the same bytes; MergeFileCrc against crc32 in memory;
// the flash write rate of a kernel member; ExtractHtmlPack of 200 files.
// Prints "name<TAB>value" lines, each the median over the runs.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "mgmt/merge_install.h"
#include "platform/bootenv.h"
#include "tests/support/sim_root.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::string;

// Seven runs give index 3, the true middle. The vector must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// Appends the highest byte first: 2048 becomes 00 00 08 00.
void Be32(Bytes* b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<char>(v >> (24 - 8 * i)));
}

// Text-like bytes that compress about as an application does (3:1 or so).
Bytes Payload(std::size_t n) {
  Bytes b;
  b.reserve(n);
  // A fixed seed makes the same payload every time, so runs stay comparable.
  std::uint32_t x = 12345;
  while (b.size() < n) {
    x = x * 1103515245u + 12345u;
    // The top four bits decide: 6 of their 16 values add a line of repetitive text, the other 10
    // add eight bytes that hardly compress. Moving the 6 changes the compression ratio.
    if ((x >> 28) < 6) {
      b += "mov r0, r1; bl 0x" + std::to_string(x >> 12) + "\n";
    } else {
      for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>((x >> (i * 3)) & 0xFF));
    }
  }
  // The last piece may overshoot n, so the surplus is cut off.
  b.resize(n);
  return b;
}

Bytes Gzip(const Bytes& data) {
  z_stream z{};
  // Window bits of 31 are 15 for the window plus 16, which asks zlib for a gzip header and
  // trailer. The buffer below is sized from deflateBound, so a single deflate call with Z_FINISH
  // can complete.
  deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// n must be at least the unpacked size, because the output is allocated once and inflate is called
// once.
Bytes Gunzip(const Bytes& gz, std::size_t n) {
  Bytes out(n, '\0');
  z_stream z{};
  inflateInit2(&z, 31);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  inflate(&z, Z_FINISH);
  inflateEnd(&z);
  return out;
}

std::uint32_t Crc(const Bytes& b) {
  return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(b.data()), static_cast<uInt>(b.size())));
}

// Lays out one member behind a file header. The member has 36 bytes of its own header before the
// data; the file header is 32 bytes and ends with the member's length and CRC. That CRC covers
// everything after byte 32, which is why main starts its own checksums there.
Bytes Image(unsigned type, const Bytes& data, bool gzip, std::size_t unpacked) {
  Bytes m = "ALYH";
  m += std::string{0, static_cast<char>(type), 0, static_cast<char>(gzip ? 1 : 0)};
  m += "TAG1";
  Bytes name = "app";
  // The name is padded to 16 bytes and followed by the unpacked size, which is 0 for a stored
  // member.
  name.resize(16, '\0');
  Be32(&name, gzip ? static_cast<std::uint32_t>(unpacked) : 0);
  m += name;
  Be32(&m, static_cast<std::uint32_t>(data.size()));
  m += data;
  Bytes h = "KolvoROM";
  // The zero bytes are given with explicit counts, since a plain literal would end at the first of
  // them.
  h += Bytes(2, '\0') + "\x01" + Bytes(5, '\0') + Bytes("\0\x01", 2) + Bytes(6, '\0');
  Be32(&h, static_cast<std::uint32_t>(m.size()));
  Be32(&h, Crc(m));
  return h + m;
}

void Put(const std::string& path, const Bytes& b) { std::ofstream(path, std::ios::binary | std::ios::trunc) << b; }

}  // namespace

int main() {
  board::sim::Options o = tkrb::test::QuietOptions();
  o.restart_hook = [](board::sim::RestartCause) {};
  tkrb::test::SimRoot root(o);
  if (root.sim().PowerOn() != 0) return 1;
  root.sim().OpenGpio()->Request(board::kGpioWatchdogStop);
  bootenv_forget();
  const std::size_t kSize = 4 << 20;
  const Bytes app = Payload(kSize);
  const Bytes gz = Gzip(app);
  const Bytes stored = Image(5, app, false, 0), zipped = Image(5, gz, true, app.size());
  const int runs = 7;
  // The installer's own line on standard output would mix with the table.
  std::fflush(stdout);
  // Keeps a copy of the real standard output so that it can be restored before the table is
  // printed.
  const int saved = ::dup(1);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);

  std::vector<double> tStored, tGzip, tZlib, tCrcFile, tCrcMem, tFlash, tPack;
  const std::string img = root.Path("/home/img.rom");
  for (int r = 0; r < runs; ++r) {
    for (const Bytes* image : {&stored, &zipped}) {
      Put(img, *image);
      // The bank state is reset before every install, so each one starts from the same point. Like
      // writing the image, this happens before the clock starts.
      g_iWorkingImage = -1;
      Put(root.Path("/etc/autoload"), MERGE_BANK1);
      const auto t0 = Clock::now();
      const int res = DeMergeFile("/home/http", "/home/img.rom", 0);
      const auto t1 = Clock::now();
      if (res != 1) return 1;
      (image == &stored ? tStored : tGzip).push_back(Ms(t0, t1));
    }
    // The same work in zlib alone: the body's CRC and one inflate.
    const auto t0 = Clock::now();
    // The volatile result stops the compiler from dropping a checksum nobody reads. Making the
    // substring copies the body, and that copy is part of the measured time.
    volatile std::uint32_t c = Crc(zipped.substr(32));
    const Bytes out = Gunzip(gz, app.size());
    volatile std::uint32_t c2 = Crc(out);
    (void)c;
    (void)c2;
    tZlib.push_back(Ms(t0, Clock::now()));

    // The loop above left the gzip image in the file, so the stored one is written again. Its
    // checksum can then be compared with the one in memory below.
    Put(img, stored);
    const int fd = ::open(img.c_str(), O_RDONLY);
    std::int64_t count = 0;
    auto a = Clock::now();
    // Starts behind the 32-byte file header, the same range as the checksum in memory.
    MergeFileCrc(fd, 32, &count);
    tCrcFile.push_back(Ms(a, Clock::now()));
    ::close(fd);
    a = Clock::now();
    volatile std::uint32_t c3 = Crc(stored.substr(32));
    (void)c3;
    tCrcMem.push_back(Ms(a, Clock::now()));

    // A 3 MB kernel: flash pieces of 64 KB, each read back.
    const Bytes kernel = Payload(3 << 20);
    // At 64 KB a piece, the 3 MB make 48 pieces. The image is written before the clock starts.
    Put(img, Image(8, kernel, false, 0));
    a = Clock::now();
    if (DeMergeFile("/home/http", "/home/img.rom", 0) != 1) return 1;
    tFlash.push_back(Ms(a, Clock::now()));

    // An html pack of 200 files of 2 KB.
    Bytes pack = Bytes("\0\xc8", 2);
    // The pack's first two bytes are 0x00C8, or 200, and must agree with this loop's count.
    for (int i = 0; i < 200; ++i) {
      const std::string name = "page" + std::to_string(i) + ".htm";
      pack += static_cast<char>(0);
      // The length byte covers the four size bytes and the name: page7.htm has 9 characters, so it
      // is 13.
      pack += static_cast<char>(name.size() + 4);
      Be32(&pack, 2048);
      pack += name + Bytes(2048, static_cast<char>('a' + i % 26));
    }
    Put(root.Path("/home/pack.bin"), pack);
    a = Clock::now();
    if (ExtractHtmlPack("/home/pack.bin") != 1) return 1;
    tPack.push_back(Ms(a, Clock::now()));
  }
  // Flushed while standard output still points to /dev/null; otherwise text left in the buffer
  // would appear in the table.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(null);
  ::close(saved);
  const double mb = static_cast<double>(kSize) / (1 << 20);
  std::printf("DeMergeFile 4 MB stored (ms)\t%.1f\n", Median(tStored));
  std::printf("DeMergeFile 4 MB gzip (ms)\t%.1f\n", Median(tGzip));
  std::printf("gzip member bytes\t%zu\n", gz.size());
  std::printf("zlib crc32 + gunzip of the same (ms)\t%.1f\n", Median(tZlib));
  std::printf("MergeFileCrc 4 MB (ms)\t%.2f\n", Median(tCrcFile));
  // Megabytes divided by milliseconds, times 1000: 4 MB in 20 ms is 200 MB/s.
  std::printf("MergeFileCrc rate (MB/s)\t%.0f\n", mb / Median(tCrcFile) * 1000);
  std::printf("crc32 4 MB in memory (ms)\t%.2f\n", Median(tCrcMem));
  std::printf("kernel 3 MB to flash (ms)\t%.1f\n", Median(tFlash));
  // The 3.0 is the kernel's size in MB and must change with the payload above.
  std::printf("flash write rate with read-back (MB/s)\t%.1f\n", 3.0 / Median(tFlash) * 1000);
  std::printf("ExtractHtmlPack 200 files of 2 KB (ms)\t%.1f\n", Median(tPack));
  return 0;
}
