// The configuration store's load of /home/config1: 8192 bytes of any
// content (the first input byte chooses whether the harness seals them
// with a valid CRC, so that the record list behind it is reached, and
// whether config2 holds a valid empty store). What is loaded must survive
// a commit and a reload.
#include <cstring>
#include <map>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/config_store.h"
#include "tests/support/sim_root.h"

namespace {

constexpr int kSize = CONFIG_FILE_SIZE;

tkrb::test::SimRoot* g_root = nullptr;

// The CRC covers everything from byte 2 on and goes low byte first into bytes 0 and 1, so sealing
// must come after the last change to the image, which must be kSize bytes long.
void Seal(fuzz::Bytes* f) {
  const std::uint16_t crc = ConfigCrc16Update(0, reinterpret_cast<const char*>(f->data() + 2), kSize - 2);
  (*f)[0] = static_cast<std::uint8_t>(crc);
  (*f)[1] = static_cast<std::uint8_t>(crc >> 8);
}

// Builds a sealed image: CRC, generation low byte first, then records from offset 4. Nothing here
// checks bounds, so callers keep each name and value under 255 characters and the whole list
// inside the image.
fuzz::Bytes Store(std::uint16_t gen, const std::vector<std::pair<std::string, std::string>>& recs) {
  fuzz::Bytes f(kSize, 0xFF);
  f[2] = static_cast<std::uint8_t>(gen);
  f[3] = static_cast<std::uint8_t>(gen >> 8);
  std::size_t at = 4;
  for (const auto& [n, v] : recs) {
    f[at] = static_cast<std::uint8_t>(n.size() + 1);
    f[at + 1] = static_cast<std::uint8_t>(v.size() + 1);
    f[at + 2] = f[at + 3] = 0;
    std::memcpy(&f[at + 4], n.c_str(), n.size() + 1);
    std::memcpy(&f[at + 4 + n.size() + 1], v.c_str(), v.size() + 1);
    // Both lengths count the terminating NUL: {"A", ""} takes 4 + 2 + 1 = 7 bytes, moving at from
    // 4 to 11.
    at += 4 + n.size() + 1 + v.size() + 1;
  }
  // A zero name length ends the list; without it the 0xFF fill would follow the last record
  // directly.
  f[at] = 0;
  Seal(&f);
  return f;
}

fuzz::Bytes Seed(std::uint8_t mode, const fuzz::Bytes& file) {
  fuzz::Bytes b{mode};
  b.insert(b.end(), file.begin(), file.end());
  return b;
}

std::map<std::string, std::string> Listed() {
  std::map<std::string, std::string> out;
  // The bound ends the walk even if the listing never reports an end.
  for (int n = 1; n <= kSize; ++n) {
    char name[256], value[256];
    if (ConfigGetParamName(n, name, sizeof name) != 0) break;
    if (out.count(name) != 0) continue;  // the first of a name is the one read
    if (ConfigGetParam(name, value, sizeof value) == 0) out[name] = value;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::WriteSeedsIfAsked({
      Seed(0, Store(4, {})),
      Seed(0, Store(17, {{"IPADDR", "10.10.10.20"}, {"SERVER", "10.10.10.5"}, {"$PASSWD", "x"}})),
      Seed(2, Store(65278, {{"A", ""}, {"LONGNAME", std::string(98, 'v')}})),
      Seed(1, fuzz::Bytes(64, 0x41)),
  });
  fuzz::Isolate();
  g_root = fuzz::LastingRoot(tkrb::test::QuietOptions());
  ConfigParamInit();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in(data, size);
  const std::uint8_t mode = in.U8();
  const auto bytes = in.Take(kSize);
  fuzz::Bytes file(bytes.begin(), bytes.end());
  // Short input is padded before sealing, because the CRC spans the full image.
  file.resize(kSize, 0xFF);
  if (mode & 1) Seal(&file);
  const fuzz::Bytes other = (mode & 2) ? Store(4, {}) : fuzz::Bytes(kSize, 0xFF);
  // Both files are rewritten on every run, so no input sees what an earlier commit left.
  if (configTestFuncWrite(0, 0, file.data(), kSize) != kSize || configTestFuncWrite(1, 0, other.data(), kSize) != kSize)
    fuzz::Fail("cannot write the configuration files");
  ConfigLoad();
  int cap = 0, used = 0;
  ConfigGetUsage(&cap, &used);
  const auto before = Listed();
  // The set may be refused; the commit must succeed either way.
  const int set = ConfigSetParam("FUZZKEY", "1");
  if (ConfigCommit() != 0) fuzz::Fail("commit failed");
  ConfigLoad();
  auto after = Listed();
  if (set == CONFIG_OK) {
    // Indexing a missing key yields an empty string, so a lost value fails here just as a changed
    // one does.
    if (after["FUZZKEY"] != "1") fuzz::Fail("a committed value did not survive the reload");
    after.erase("FUZZKEY");
  }
  auto expect = before;
  expect.erase("FUZZKEY");
  if (after != expect) fuzz::Fail("the loaded records did not survive a commit and a reload");
  return 0;
}
