#include "platform/config_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/sim_root.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Kv = std::pair<std::string, std::string>;
using Kvs = std::vector<Kv>;

constexpr int kSize = CONFIG_FILE_SIZE;

// Bit-by-bit CRC-16/KERMIT, independent of the store's table.
std::uint16_t RefCrc(const std::uint8_t* p, std::size_t n) {
  unsigned c = 0;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x8408 : c >> 1;
  }
  return static_cast<std::uint16_t>(c);
}

void Seal(Bytes& f) {
  const std::uint16_t c = RefCrc(f.data() + 2, f.size() - 2);
  f[0] = c & 0xFF;
  f[1] = c >> 8;
}

// A store file as this store lays it out: records, the end mark with three
// zero bytes behind it, 0xFF to the end.
Bytes MakeFile(unsigned gen, const Kvs& recs) {
  Bytes f(kSize, 0xFF);
  f[2] = gen & 0xFF;
  f[3] = (gen >> 8) & 0xFF;
  std::size_t pos = 4;
  for (const auto& [n, v] : recs) {
    f[pos] = static_cast<std::uint8_t>(n.size() + 1);
    f[pos + 1] = static_cast<std::uint8_t>(v.size() + 1);
    f[pos + 2] = f[pos + 3] = 0;
    std::memcpy(&f[pos + 4], n.c_str(), n.size() + 1);
    std::memcpy(&f[pos + 4 + n.size() + 1], v.c_str(), v.size() + 1);
    pos += 4 + n.size() + v.size() + 2;
  }
  for (int i = 0; i < 4; ++i) f[pos + i] = 0;
  Seal(f);
  return f;
}

struct Parsed {
  unsigned gen;
  Kvs recs;
};

// Independent reader: nullopt unless the file is valid and well formed.
std::optional<Parsed> ParseFile(const Bytes& f) {
  if (f.size() != static_cast<std::size_t>(kSize)) return std::nullopt;
  if (RefCrc(f.data() + 2, f.size() - 2) != (f[0] | f[1] << 8)) return std::nullopt;
  Parsed p{static_cast<unsigned>(f[2] | f[3] << 8), {}};
  if (p.gen < 4 || p.gen > 65278) return std::nullopt;
  std::size_t pos = 4;
  while (pos < f.size() && f[pos] != 0) {
    const std::size_t n = f[pos], v = f[pos + 1];
    if (n < 2 || v < 2 || pos + 4 + n + v >= f.size()) return std::nullopt;
    p.recs.emplace_back(std::string(reinterpret_cast<const char*>(&f[pos + 4]), n - 1),
                        std::string(reinterpret_cast<const char*>(&f[pos + 4 + n]), v - 1));
    pos += 4 + n + v;
  }
  return p;
}

// What ClearAll writes: CRC 0xF620, generation 4, an empty list.
Bytes Golden() {
  Bytes g(kSize, 0xFF);
  const std::uint8_t head[] = {0x20, 0xF6, 0x04, 0x00, 0x00, 0x00};
  std::memcpy(g.data(), head, sizeof head);
  return g;
}

Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

unsigned GenOf(const std::string& path) {
  const auto p = ParseFile(ReadBytes(path));
  return p ? p->gen : 0;
}

// What the store holds, in store order, through its public calls.
Kvs Contents() {
  Kvs out;
  for (int n = 1;; ++n) {
    char name[128];
    if (ConfigGetParamName(n, name, sizeof name) != CONFIG_OK) break;
    char value[128];
    EXPECT_EQ(ConfigGetParam(name, value, sizeof value), CONFIG_OK) << name;
    out.emplace_back(name, value);
  }
  return out;
}

std::string Get(const char* name) {
  char v[128] = "";
  return ConfigGetParam(name, v, sizeof v) == CONFIG_OK ? v : "<absent>";
}

std::mutex g_log_mu;
std::vector<std::string> g_log;

void Capture(const char* line) {
  std::lock_guard lk(g_log_mu);
  g_log.emplace_back(line);
}

class ConfigStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lk(g_log_mu);
      g_log.clear();
    }
    ConfigSetLogHook(Capture);
    f1_ = root_.Path("/home/config1");
    f2_ = root_.Path("/home/config2");
  }
  void TearDown() override { ConfigSetLogHook(nullptr); }

  // Both files as given, then a load: the store as after a start.
  void Start(const Bytes& one, const Bytes& two) {
    WriteBytes(f1_, one);
    WriteBytes(f2_, two);
    ConfigLoad();
  }
  void StartEmpty() { Start(MakeFile(4, {}), MakeFile(4, {})); }

  static bool Logged(const std::string& text) {
    std::lock_guard lk(g_log_mu);
    for (const auto& l : g_log)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  static std::string LogText() {
    std::lock_guard lk(g_log_mu);
    std::string s;
    for (const auto& l : g_log) s += l;
    return s;
  }

  tkrb::test::SimRoot root_;
  std::string f1_, f2_;
};

// ---------------------------------------------------------------- CRC

TEST(ConfigCrc, KermitCheckValueAndTable) {
  EXPECT_EQ(ConfigCrc16Update(0, "123456789", 9), 0x2189);
  // Continuing over a split gives the CRC of the whole.
  EXPECT_EQ(ConfigCrc16Update(ConfigCrc16Update(0, "1234", 4), "56789", 5), 0x2189);
  // Every table entry shows through a one-byte CRC from every start value's
  // low byte.
  for (unsigned b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const std::uint8_t u = static_cast<std::uint8_t>(b);
    ASSERT_EQ(ConfigCrc16Update(0, &c, 1), RefCrc(&u, 1)) << b;
  }
  std::string data;
  for (int i = 0; i < 1000; ++i) data += static_cast<char>((i * 37 + 11) & 0xFF);
  EXPECT_EQ(ConfigCrc16Update(0, data.data(), static_cast<int>(data.size())),
            RefCrc(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  // Nothing to add leaves the register as it is.
  EXPECT_EQ(ConfigCrc16Update(0x1234, "x", 0), 0x1234);
  EXPECT_EQ(ConfigCrc16Update(0x1234, nullptr, 5), 0x1234);
}

// ---------------------------------------------------------------- file format

TEST_F(ConfigStoreTest, ClearAllWritesTheGoldenEmptyStore) {
  Start(MakeFile(9, {{"A", "1"}}), MakeFile(8, {}));
  EXPECT_EQ(ConfigClearAll(), 0);
  const Bytes golden = Golden();
  EXPECT_EQ(ReadBytes(f1_), golden);
  EXPECT_EQ(ReadBytes(f2_), golden);
  EXPECT_TRUE(Contents().empty());
  EXPECT_TRUE(Logged("**ConfigClearAll**\n"));
  int cap = 0, used = -1;
  EXPECT_EQ(ConfigGetUsage(&cap, &used), 0);
  EXPECT_EQ(cap, 8192);
  EXPECT_EQ(used, 0);
  // Equal generations: config1 is active, so the next commit writes config2.
  ASSERT_EQ(ConfigSetParam("K", "V"), 0);
  ASSERT_EQ(ConfigCommit(), 0);
  EXPECT_EQ(GenOf(f2_), 5u);
  EXPECT_EQ(ReadBytes(f1_), golden);
}

TEST_F(ConfigStoreTest, CommitWritesRecordsByteExact) {
  StartEmpty();
  const Kvs recs = {{"IF0IPADDRESS", "192.168.1.20"}, {"X", std::string(99, 'v')}, {std::string(99, 'N'), "y"}};
  for (const auto& [n, v] : recs) ASSERT_EQ(ConfigSetParam(n.c_str(), v.c_str()), 0);
  ASSERT_EQ(ConfigCommit(), 0);
  EXPECT_EQ(ReadBytes(f2_), MakeFile(5, recs));
  int cap = 0, used = 0;
  ASSERT_EQ(ConfigGetUsage(&cap, &used), 0);
  int expect = 0;
  for (const auto& [n, v] : recs) expect += static_cast<int>(4 + n.size() + 1 + v.size() + 1);
  EXPECT_EQ(used, expect);
}

TEST_F(ConfigStoreTest, LoadDecodesRecordsAcrossImageBlocks) {
  // Records far past the first 256 bytes, some straddling block edges.
  Kvs recs;
  for (int i = 0; i < 60; ++i)
    recs.emplace_back("KEY" + std::to_string(i), std::string(static_cast<std::size_t>(7 + i), static_cast<char>('a' + i % 26)));
  Start(MakeFile(30, recs), MakeFile(29, {{"OLD", "1"}}));
  EXPECT_EQ(Contents(), recs);
  // An add behind the last one, a commit, and the other file holds it all.
  ASSERT_EQ(ConfigSetParam("LAST", "z"), 0);
  ASSERT_EQ(ConfigCommit(), 0);
  recs.emplace_back("LAST", "z");
  EXPECT_EQ(ReadBytes(f2_), MakeFile(31, recs));
}

// ---------------------------------------------------------------- record operations

TEST_F(ConfigStoreTest, TextLimits) {
  StartEmpty();
  const std::string s99(99, 'a'), s100(100, 'a');
  struct Case {
    const char* name;
    const char* value;
    int set, add;
  } cases[] = {
      {s99.c_str(), "v", 0, 0},
      {"K99", s99.c_str(), 0, 0},
      {s100.c_str(), "v", 3, 3},
      {"K100", s100.c_str(), 3, 3},
      {"", "v", 3, 3},
      {nullptr, "v", 3, 3},
      {"KNULL", nullptr, 0, 3},  // a set with null is a delete
      {"KEMPTY", "", 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name ? std::string(c.name).substr(0, 10) : "null");
    EXPECT_EQ(ConfigSetParam(c.name, c.value), c.set);
    ConfigDeleteParam(c.name);
    EXPECT_EQ(ConfigAddParam(c.name, c.value), c.add);
    ConfigDeleteParam(c.name);
  }
  EXPECT_TRUE(Contents().empty());
  // Overlong texts are never read to their end.
  std::string huge(100000, 'x');
  EXPECT_EQ(ConfigSetParam(huge.c_str(), "v"), 3);
  EXPECT_EQ(ConfigSetParam("K", huge.c_str()), 3);
  EXPECT_EQ(ConfigGetParam(huge.c_str(), nullptr, 0), 2);
  // 99 characters round-trip through the files.
  ASSERT_EQ(ConfigSetParam(s99.c_str(), s99.c_str()), 0);
  ASSERT_EQ(ConfigCommit(), 0);
  ConfigLoad();
  char v[101];  // 99 characters and the NUL must be smaller than dstlen
  EXPECT_EQ(ConfigGetParam(s99.c_str(), v, 100), 4);
  EXPECT_EQ(ConfigGetParam(s99.c_str(), v, sizeof v), 0);
  EXPECT_EQ(std::string(v), s99);
}

TEST_F(ConfigStoreTest, GetParamDestinationSize) {
  Start(MakeFile(4, {{"K", "abc"}}), MakeFile(4, {}));
  struct Case {
    unsigned dstlen;
    int result;
  } cases[] = {{0, 4}, {3, 4}, {4, 4}, {5, 0}, {100, 0},
               // compared as 16-bit: 65536 + 5 counts as 5, 65536 as 0
               {65536 + 5, 0}, {65536, 4}, {65536 + 4, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dstlen);
    char dst[8];
    std::memset(dst, '#', sizeof dst);
    EXPECT_EQ(ConfigGetParam("K", dst, c.dstlen), c.result);
    if (c.result == 0) {
      EXPECT_EQ(std::memcmp(dst, "abc\0##", 6), 0);  // the NUL, nothing more
    } else {
      EXPECT_EQ(std::string(dst, sizeof dst), std::string(8, '#'));
    }
  }
  char dst[8];
  EXPECT_EQ(ConfigGetParam("K", nullptr, 100), 4);
  EXPECT_EQ(ConfigGetParam("k", dst, sizeof dst), 2);  // case matters
  EXPECT_EQ(ConfigGetParam("KK", dst, sizeof dst), 2);
  EXPECT_EQ(ConfigGetParam("", dst, sizeof dst), 2);
  EXPECT_EQ(ConfigGetParam(nullptr, dst, sizeof dst), 2);
}

TEST_F(ConfigStoreTest, GetParamNameEnumerates) {
  Start(MakeFile(4, {{"ALPHA", "1"}, {"B", "2"}, {"GAMMA", "3"}}), MakeFile(4, {}));
  char name[16];
  std::memset(name, '#', sizeof name);
  EXPECT_EQ(ConfigGetParamName(1, name, 6), 4);  // "ALPHA" and NUL need 7
  EXPECT_EQ(name[0], '#');
  EXPECT_EQ(ConfigGetParamName(1, name, 7), 0);
  EXPECT_STREQ(name, "ALPHA");
  EXPECT_EQ(ConfigGetParamName(2, name, sizeof name), 0);
  EXPECT_STREQ(name, "B");
  EXPECT_EQ(ConfigGetParamName(3, name, sizeof name), 0);
  EXPECT_STREQ(name, "GAMMA");
  EXPECT_EQ(ConfigGetParamName(4, name, sizeof name), 2);
  EXPECT_EQ(ConfigGetParamName(0, name, sizeof name), 2);
  EXPECT_EQ(ConfigGetParamName(-1, name, sizeof name), 2);
  EXPECT_EQ(ConfigGetParamName(1, nullptr, sizeof name), 4);
}

TEST_F(ConfigStoreTest, SetReplacesDeletesAndAppends) {
  const std::string long_value(99, 'L');
  Start(MakeFile(10, {{"A", "1"}, {"B", long_value}, {"C", "3"}}), MakeFile(9, {}));
  // Replacing a 99-character value leaves one record, moved to the end.
  EXPECT_EQ(ConfigSetParam("B", "short"), 0);
  EXPECT_EQ(Contents(), (Kvs{{"A", "1"}, {"C", "3"}, {"B", "short"}}));
  // Empty and null values delete; setting again appends at the end.
  EXPECT_EQ(ConfigSetParam("A", ""), 0);
  EXPECT_EQ(ConfigSetParam("C", nullptr), 0);
  EXPECT_EQ(Contents(), (Kvs{{"B", "short"}}));
  EXPECT_EQ(ConfigSetParam("A", "again"), 0);
  EXPECT_EQ(Contents(), (Kvs{{"B", "short"}, {"A", "again"}}));
  // Deleting what is not there is no change and no error.
  EXPECT_EQ(ConfigSetParam("NOPE", ""), 0);
  EXPECT_EQ(ConfigSetParam("NOPE", nullptr), 0);
  // Names differ by case only.
  EXPECT_EQ(ConfigSetParam("b", "lower"), 0);
  EXPECT_EQ(Get("B"), "short");
  EXPECT_EQ(Get("b"), "lower");
  // Nothing reached the files yet.
  EXPECT_EQ(GenOf(f2_), 9u);
  ASSERT_EQ(ConfigCommit(), 0);
  ConfigLoad();
  EXPECT_EQ(Contents(), (Kvs{{"B", "short"}, {"A", "again"}, {"b", "lower"}}));
}

TEST_F(ConfigStoreTest, DeleteParam) {
  Start(MakeFile(4, {{"A", "1"}, {"BB", "22"}, {"C", "3"}}), MakeFile(4, {}));
  int cap = 0, before = 0, after = 0;
  ASSERT_EQ(ConfigGetUsage(&cap, &before), 0);
  EXPECT_EQ(ConfigDeleteParam("B"), 2);  // no prefix match
  EXPECT_EQ(ConfigDeleteParam("BBB"), 2);
  EXPECT_EQ(ConfigDeleteParam("BB"), 0);
  ASSERT_EQ(ConfigGetUsage(&cap, &after), 0);
  EXPECT_EQ(before - after, 4 + 3 + 3);
  EXPECT_EQ(Contents(), (Kvs{{"A", "1"}, {"C", "3"}}));
  EXPECT_EQ(ConfigDeleteParam("BB"), 2);
  EXPECT_EQ(ConfigDeleteParam(nullptr), 2);
  EXPECT_EQ(ConfigDeleteParam("C"), 0);  // the last record
  EXPECT_EQ(ConfigDeleteParam("A"), 0);
  EXPECT_TRUE(Contents().empty());
  ASSERT_EQ(ConfigGetUsage(&cap, &after), 0);
  EXPECT_EQ(after, 0);
  // Deletes are changes: the commit writes an empty store.
  ASSERT_EQ(ConfigCommit(), 0);
  EXPECT_EQ(ReadBytes(f2_), MakeFile(5, {}));
}

TEST_F(ConfigStoreTest, EqualValueChangesNothing) {
  Start(MakeFile(10, {{"A", "1"}, {"B", "2"}}), MakeFile(9, {{"A", "0"}}));
  const Bytes one = ReadBytes(f1_), two = ReadBytes(f2_);
  const timespec old_time[2] = {{978307200, 0}, {978307200, 0}};  // 2001-01-01
  ASSERT_EQ(utimensat(AT_FDCWD, f1_.c_str(), old_time, 0), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, f2_.c_str(), old_time, 0), 0);
  EXPECT_EQ(ConfigSetParam("A", "1"), 0);
  EXPECT_EQ(ConfigCommit(), 0);
  EXPECT_EQ(ReadBytes(f1_), one);
  EXPECT_EQ(ReadBytes(f2_), two);
  for (const auto& f : {f1_, f2_}) {
    struct stat st{};
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, old_time[1].tv_sec) << f;
  }
  EXPECT_EQ(Contents(), (Kvs{{"A", "1"}, {"B", "2"}}));  // order kept too
  // An equal set does not clear a change that is pending either.
  EXPECT_EQ(ConfigSetParam("B", "3"), 0);
  EXPECT_EQ(ConfigSetParam("A", "1"), 0);
  EXPECT_EQ(ConfigCommit(), 0);
  EXPECT_EQ(ReadBytes(f2_), MakeFile(11, {{"A", "1"}, {"B", "3"}}));
}

TEST_F(ConfigStoreTest, FullStoreRefusesAndStaysUnchanged) {
  StartEmpty();
  // 75 records of 110 bytes leave the end mark at 8144.
  const std::string v99(99, 'v');
  int added = 0;
  char name[16];
  for (; added < 200; ++added) {
    std::snprintf(name, sizeof name, "K%04d", added);
    const int r = ConfigSetParam(name, v99.c_str());
    if (r != 0) {
      EXPECT_EQ(r, 1);
      break;
    }
  }
  ASSERT_EQ(added, 74);
  int cap = 0, used = 0;
  ASSERT_EQ(ConfigGetUsage(&cap, &used), 0);
  ASSERT_EQ(used + 4, 8144);
  const Kvs full = Contents();
  // Space needed is end + name + value + 10: 8192 is refused, 8191 taken.
  EXPECT_EQ(ConfigAddParam("N", std::string(37, 'x').c_str()), 1);
  EXPECT_EQ(ConfigSetParam("N", std::string(37, 'x').c_str()), 1);
  EXPECT_EQ(Contents(), full);
  EXPECT_EQ(ConfigSetParam("N", std::string(36, 'x').c_str()), 0);
  ASSERT_EQ(ConfigGetUsage(&cap, &used), 0);
  EXPECT_EQ(used + 4, 8187);
  EXPECT_EQ(ConfigAddParam("M", "1"), 1);
  // A longer value that no longer fits keeps the stored one.
  EXPECT_EQ(ConfigSetParam("N", std::string(37, 'x').c_str()), 1);
  EXPECT_EQ(Get("N"), std::string(36, 'x'));
  // A replacement counts the space its own delete frees: 8077 + 5 + 99 + 10.
  const std::string other99(99, 'w');
  EXPECT_EQ(ConfigSetParam("K0003", other99.c_str()), 0);
  EXPECT_EQ(Get("K0003"), other99);
  ASSERT_EQ(ConfigGetParamName(75, name, sizeof name), 0);
  EXPECT_STREQ(name, "K0003");
  // The full image goes through a commit and a load unchanged.
  const Kvs before = Contents();
  ASSERT_EQ(ConfigCommit(), 0);
  ConfigLoad();
  EXPECT_EQ(Contents(), before);
  EXPECT_EQ(ConfigSetParam("M", "1"), 1);
}

// ---------------------------------------------------------------- choose and repair

TEST_F(ConfigStoreTest, LoadChoosesByGenerationWithWrap) {
  struct Case {
    unsigned g1, g2;
    int taken;  // 1 or 2
  } cases[] = {
      {65278, 4, 2}, {4, 65278, 1}, {5, 5, 1}, {7, 8, 2}, {8, 7, 1}, {4, 5, 2},
      {65277, 65278, 2}, {65278, 65277, 1}, {5, 65278, 2}, {65278, 5, 1},
      {65278, 65278, 1}, {4, 4, 1},
      // out of range: the other file is taken, whatever its count
      {3, 10, 2}, {65279, 10, 2}, {0, 4, 2}, {10, 65535, 1}, {10, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.g1) + "/" + std::to_string(c.g2));
    Start(MakeFile(c.g1, {{"SRC", "1"}}), MakeFile(c.g2, {{"SRC", "2"}}));
    ASSERT_EQ(Get("SRC"), std::to_string(c.taken));
    const unsigned g = c.taken == 1 ? c.g1 : c.g2;
    const std::string& other = c.taken == 1 ? f2_ : f1_;
    // The next commit writes the other file, one count on, 65278 wrapping to 4.
    ASSERT_EQ(ConfigSetParam("SRC", "new"), 0);
    ASSERT_EQ(ConfigCommit(), 0);
    EXPECT_EQ(ReadBytes(other), MakeFile(g == 65278 ? 4 : g + 1, {{"SRC", "new"}}));
    ConfigLoad();
    EXPECT_EQ(Get("SRC"), "new");
  }
}

TEST_F(ConfigStoreTest, CommitsAlternateFiles) {
  Start(MakeFile(7, {{"A", "1"}}), MakeFile(6, {{"A", "0"}}));
  ASSERT_EQ(ConfigSetParam("A", "2"), 0);
  ASSERT_EQ(ConfigCommit(), 0);
  EXPECT_EQ(GenOf(f2_), 8u);
  EXPECT_EQ(GenOf(f1_), 7u);
  ASSERT_EQ(ConfigSetParam("A", "3"), 0);
  ASSERT_EQ(ConfigCommit(), 0);
  EXPECT_EQ(GenOf(f1_), 9u);
  EXPECT_EQ(GenOf(f2_), 8u);
  ConfigLoad();
  EXPECT_EQ(Get("A"), "3");

  // Through the wrap: 65277 -> 65278 -> 4 -> 5, each load taking the newest.
  Start(MakeFile(65277, {{"A", "x"}}), MakeFile(65276, {}));
  const char* values[] = {"w1", "w2", "w3"};
  const unsigned gens[] = {65278, 4, 5};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(ConfigSetParam("A", values[i]), 0);
    ASSERT_EQ(ConfigCommit(), 0);
    EXPECT_EQ(GenOf(i % 2 == 0 ? f2_ : f1_), gens[i]);
    ConfigLoad();
    EXPECT_EQ(Get("A"), values[i]);
  }
}

TEST_F(ConfigStoreTest, DamagedFileIsRepairedFromTheOther) {
  const Bytes good = MakeFile(12, {{"IF0MAC", "00:11:22:33:44:55"}, {"IPMODE", "LOCAL"}});
  Bytes flipped = MakeFile(13, {{"IF0MAC", "aa"}});
  flipped[500] ^= 0x40;
  Bytes badgen = MakeFile(13, {{"IF0MAC", "aa"}});
  badgen[2] = 0xFF;
  badgen[3] = 0xFF;
  Seal(badgen);
  Bytes truncated = MakeFile(13, {{"IF0MAC", "aa"}});
  truncated.resize(8191);
  struct Case {
    const char* what;
    Bytes bad;
    bool crc_logged;
  } cases[] = {
      {"zero-filled", Bytes(kSize, 0), false},  // CRC 0 matches; generation 0 does not
      {"0xFF-filled", Bytes(kSize, 0xFF), true},
      {"placeholder", {'n', 'e', 'w', '_', 'c', 'o', 'n', 'f', 'i', 'g', '\n'}, true},
      {"empty", {}, true},
      {"one bit flipped", flipped, true},
      {"generation 65535", badgen, false},
      {"8191 bytes", truncated, true},
  };
  for (const auto& c : cases) {
    for (int bad = 1; bad <= 2; ++bad) {
      SCOPED_TRACE(std::string(c.what) + " in config" + std::to_string(bad));
      {
        std::lock_guard lk(g_log_mu);
        g_log.clear();
      }
      if (bad == 1) Start(c.bad, good);
      else Start(good, c.bad);
      EXPECT_EQ(Get("IF0MAC"), "00:11:22:33:44:55");
      const std::string& bad_path = bad == 1 ? f1_ : f2_;
      EXPECT_EQ(ReadBytes(bad_path), good);
      const std::string fail = "file " + std::to_string(bad) + " fail!\n\r";
      EXPECT_EQ(Logged(fail), c.crc_logged) << LogText();
      EXPECT_TRUE(Logged("recovery config" + std::to_string(bad) + "(fd=")) << LogText();
      EXPECT_TRUE(Logged(") from config" + std::to_string(3 - bad) + "(fd=")) << LogText();
      EXPECT_TRUE(Logged("recovery size=8192<-8192\n\r")) << LogText();
    }
  }
}

TEST_F(ConfigStoreTest, BothFilesBadAreCleared) {
  Bytes one = MakeFile(12, {{"A", "1"}});
  one[100] ^= 1;
  Start(one, Bytes(kSize, 0));
  EXPECT_TRUE(Contents().empty());
  EXPECT_EQ(ReadBytes(f1_), Golden());
  EXPECT_EQ(ReadBytes(f2_), Golden());
  EXPECT_TRUE(Logged("**ConfigClearAll**\n"));
  ASSERT_EQ(ConfigSetParam("A", "2"), 0);
  ASSERT_EQ(ConfigCommit(), 0);
  EXPECT_EQ(ReadBytes(f2_), MakeFile(5, {{"A", "2"}}));
}

TEST_F(ConfigStoreTest, UnwritableBadFilesAreClearedOnce) {
  // Both paths are folders: they read as bad and cannot be rewritten.
  for (const auto& f : {f1_, f2_}) std::filesystem::create_directories(f + "/x");
  ConfigLoad();
  EXPECT_TRUE(Logged("file 1 fail!\n\r"));
  EXPECT_TRUE(Logged("file 2 fail!\n\r"));
  EXPECT_TRUE(Logged("ConfigClearAll: write config1 error=-21\n\r")) << LogText();
  EXPECT_TRUE(Logged("!! Unable to clear config files\n"));
  std::size_t clears = 0;
  {
    std::lock_guard lk(g_log_mu);
    for (const auto& l : g_log) clears += l == "**ConfigClearAll**\n";
  }
  EXPECT_EQ(clears, 1u);
  EXPECT_TRUE(Contents().empty());
  EXPECT_EQ(ConfigSetParam("A", "1"), 0);
  EXPECT_EQ(ConfigCommit(), CONFIG_COMMIT_FAILED);
  EXPECT_EQ(Get("A"), "1");
}

TEST_F(ConfigStoreTest, BoardWithoutFilesStartsCleared) {
  ASSERT_FALSE(std::filesystem::exists(f1_));
  EXPECT_EQ(ConfigParamInit(), 0);
  EXPECT_TRUE(Logged("_ConfigCreateFile: create=echo new_config > /home/config1\n\r")) << LogText();
  EXPECT_TRUE(Logged("_ConfigCreateFile: create=echo new_config > /home/config2\n\r")) << LogText();
  EXPECT_TRUE(Logged("**ConfigClearAll**\n"));
  for (const auto& f : {f1_, f2_}) {
    EXPECT_EQ(ReadBytes(f), Golden());
    struct stat st{};
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u) << f;
    if (geteuid() == 0) {
      EXPECT_EQ(st.st_uid, 501u);
      EXPECT_EQ(st.st_gid, 501u);
    }
  }
  EXPECT_TRUE(Contents().empty());
  ASSERT_EQ(ConfigSetParam("IF0DHCP", "FIXED"), 0);
  ASSERT_EQ(ConfigCommit(), 0);
  EXPECT_EQ(GenOf(f2_), 5u);
  EXPECT_EQ(GenOf(f1_), 4u);
  // A second start keeps both files and loads the commit.
  EXPECT_EQ(ConfigParamInit(), 0);
  EXPECT_FALSE(Logged("remove file"));
  EXPECT_EQ(Get("IF0DHCP"), "FIXED");
}

TEST_F(ConfigStoreTest, InitReplacesWrongSizeFileAndRepairsIt) {
  const Bytes good = MakeFile(20, {{"K", "v"}});
  Bytes longer = good;
  longer.push_back(0);
  WriteBytes(f1_, good);
  WriteBytes(f2_, longer);  // valid start, wrong size
  EXPECT_EQ(ConfigParamInit(), 0);
  EXPECT_TRUE(Logged("_ConfigCreateFile: remove file\n\r"));
  EXPECT_EQ(ReadBytes(f2_), good);
  EXPECT_EQ(Get("K"), "v");
}

TEST_F(ConfigStoreTest, CreateFile) {
  const Bytes good = MakeFile(20, {{"K", "v"}});
  WriteBytes(f1_, good);
  EXPECT_EQ(_ConfigCreateFile("/home/config1", kSize), 0);
  EXPECT_EQ(ReadBytes(f1_), good);  // kept
  EXPECT_EQ(_ConfigCreateFile("/home/config1", 100), 0);
  const Bytes placeholder = ReadBytes(f1_);
  EXPECT_EQ(std::string(placeholder.begin(), placeholder.end()), "new_config\n");
  EXPECT_EQ(_ConfigCreateFile("/home/nodir/config1", kSize), 1);
  EXPECT_EQ(_ConfigCreateFile(nullptr, kSize), 1);
  // The shell steps stayed under the board root.
  EXPECT_TRUE(root_.sim().RecordedCommands().empty());
}

TEST_F(ConfigStoreTest, InitWithoutUsableFilesLeavesAnEmptyStore) {
  // Both paths lead into a folder that does not exist: nothing can be made.
  std::filesystem::create_symlink(root_.path() + "/missing/c1", f1_);
  std::filesystem::create_symlink(root_.path() + "/missing/c2", f2_);
  EXPECT_EQ(ConfigParamInit(), -1);
  EXPECT_TRUE(Logged("ConfigParamInit: ST1, open(1) fail!\n\r"));
  EXPECT_TRUE(Logged("ConfigParamInit: ST1, open(2) fail!\n\r"));
  EXPECT_TRUE(Logged("!! Unable to open config files\n"));
  EXPECT_TRUE(Logged("!! Init, Unable to open config files"));
  EXPECT_TRUE(Contents().empty());
  EXPECT_EQ(ConfigSetParam("A", "1"), 0);
  EXPECT_EQ(Get("A"), "1");
  EXPECT_EQ(ConfigCommit(), CONFIG_COMMIT_FAILED);
}

TEST_F(ConfigStoreTest, OneFileUnopenableIsNeverOverwrittenBlind) {
  // config2 holds the newest store; config1 cannot be opened or made.
  const Bytes two = MakeFile(50, {{"KEEP", "me"}});
  WriteBytes(f2_, two);
  std::filesystem::create_symlink(root_.path() + "/missing/c1", f1_);
  ConfigLoad();
  EXPECT_TRUE(Logged("!! Unable to open config files\n"));
  EXPECT_EQ(Get("KEEP"), "<absent>");
  ASSERT_EQ(ConfigSetParam("NEW", "1"), 0);
  EXPECT_EQ(ConfigCommit(), CONFIG_COMMIT_FAILED);
  EXPECT_TRUE(Logged("-ConfigCommit: no config file loaded\n\r"));
  EXPECT_EQ(ReadBytes(f2_), two);
  // Once config1 can be made again, a load brings the stored settings back.
  std::filesystem::remove(f1_);
  ConfigLoad();  // makes the placeholder
  ConfigLoad();  // repairs it
  EXPECT_EQ(Get("KEEP"), "me");
  EXPECT_EQ(ReadBytes(f1_), two);
}

// A file with a valid CRC but a record list this store never writes: the
// walk stays inside the file and keeps the records before the break.
class WildListTest : public ConfigStoreTest {
 protected:
  static Bytes With(const Kvs& recs, const std::function<void(Bytes&)>& damage) {
    Bytes f = MakeFile(30, recs);
    damage(f);
    Seal(f);
    return f;
  }
  // count records of 101 bytes from offset 4, then one of 4 + 3 + tail_vlen
  // bytes when tail_vlen is set, and no end mark.
  static std::pair<Bytes, Kvs> Chain(int count, int tail_vlen) {
    Bytes f(kSize, 0xFF);
    f[2] = 30;
    f[3] = 0;
    Kvs recs;
    std::size_t pos = 4;
    auto put = [&](int i, int vlen) {
      char name[3];
      std::snprintf(name, sizeof name, "%02d", i);
      const std::string value(static_cast<std::size_t>(vlen - 1), 'v');
      f[pos] = 3;
      f[pos + 1] = static_cast<std::uint8_t>(vlen);
      f[pos + 2] = f[pos + 3] = 0;
      std::memcpy(&f[pos + 4], name, 3);
      std::memcpy(&f[pos + 7], value.c_str(), static_cast<std::size_t>(vlen));
      recs.emplace_back(name, value);
      pos += 4 + 3 + static_cast<std::size_t>(vlen);
    };
    for (int i = 0; i < count; ++i) put(i, 94);
    if (tail_vlen > 0) put(count, tail_vlen);
    Seal(f);
    return {f, recs};
  }
};

TEST_F(WildListTest, BrokenRecordsCutTheList) {
  const Kvs two = {{"A", "1"}, {"B", "2"}};
  const Kvs three = {{"A", "1"}, {"B", "2"}, {"C", "3"}};
  const std::size_t third = 4 + 8 + 8;  // behind A and B
  struct Case {
    const char* what;
    Bytes file;
    Kvs kept;
  } cases[] = {
      {"no end mark, 0xFF behind", With(two, [&](Bytes& f) { std::memset(&f[third], 0xFF, f.size() - third); }), two},
      {"name length 255", With(two, [&](Bytes& f) { f[third] = 255; f[third + 1] = 2; }), two},
      {"name length 1", With(two, [&](Bytes& f) { f[third] = 1; f[third + 1] = 2; }), two},
      {"value length 0", With(two, [&](Bytes& f) { f[third] = 2; f[third + 1] = 0; }), two},
      {"value length 101", With(three, [&](Bytes& f) { f[third + 1] = 101; }), two},
      {"name without NUL", With(three, [&](Bytes& f) { f[third + 5] = 'x'; }), two},
      {"value without NUL", With(three, [&](Bytes& f) { f[third + 7] = 'x'; }), two},
      {"bad first record", With(two, [&](Bytes& f) { f[4] = 200; }), {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Start(c.file, MakeFile(29, {{"OLDER", "1"}}));
    EXPECT_EQ(Contents(), c.kept);
    EXPECT_EQ(Get("C"), "<absent>");
    int cap = 0, used = -1;
    ASSERT_EQ(ConfigGetUsage(&cap, &used), 0);
    int expect = 0;
    for (const auto& [n, v] : c.kept) expect += static_cast<int>(4 + n.size() + v.size() + 2);
    EXPECT_EQ(used, expect);
    // The store goes on working and writes a clean list.
    ASSERT_EQ(ConfigSetParam("Z", "9"), 0);
    ASSERT_EQ(ConfigCommit(), 0);
    Kvs want = c.kept;
    want.emplace_back("Z", "9");
    EXPECT_EQ(ReadBytes(f2_), MakeFile(31, want));
  }
}

TEST_F(WildListTest, RecordsUpToTheFileEnd) {
  // A record is kept only when the end mark and three bytes still fit.
  struct Case {
    const char* what;
    int count, tail_vlen;
    std::size_t kept;
    bool full;  // no room left for the smallest record
  } cases[] = {
      {"last record ends at 8188", 80, 97, 81, true},
      {"last record ends at 8190", 80, 99, 80, false},
      {"last record runs past the end", 81, 0, 81, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [file, recs] = Chain(c.count, c.tail_vlen);
    if (c.tail_vlen == 0) {
      file[8185] = 50;  // a record header that cannot end inside the file
      Seal(file);
    }
    Start(file, MakeFile(29, {{"OLDER", "1"}}));
    recs.resize(c.kept);
    EXPECT_EQ(Contents(), recs);
    EXPECT_EQ(ConfigSetParam("Z", "9"), c.full ? 1 : 0);
    ConfigDeleteParam("Z");
    ASSERT_EQ(ConfigDeleteParam("00"), 0);
    ASSERT_EQ(ConfigSetParam("Z", "9"), 0);
    ASSERT_EQ(ConfigCommit(), 0);
    const auto parsed = ParseFile(ReadBytes(f2_));
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(parsed->recs.size(), c.kept);
    EXPECT_EQ(parsed->recs.front().first, "01");
    EXPECT_EQ(parsed->recs.back(), (Kv{"Z", "9"}));
  }
}

// ---------------------------------------------------------------- commit failures

TEST_F(ConfigStoreTest, CommitThatCannotOpenKeepsTheChanges) {
  Start(MakeFile(10, {{"A", "1"}}), MakeFile(9, {}));
  // config2 becomes a folder with something in it: it cannot be written.
  std::filesystem::remove(f2_);
  std::filesystem::create_directories(f2_ + "/x");
  ConfigLoad();
  EXPECT_TRUE(Logged("recovery file open error!\n\r"));
  ASSERT_EQ(ConfigSetParam("A", "2"), 0);
  ASSERT_EQ(ConfigSetParam("B", "3"), 0);
  EXPECT_EQ(ConfigCommit(), CONFIG_COMMIT_FAILED);
  EXPECT_TRUE(Logged("-ConfigCommit: open config2 error=-21\n\r")) << LogText();
  EXPECT_EQ(Contents(), (Kvs{{"A", "2"}, {"B", "3"}}));
  EXPECT_EQ(ConfigCommit(), CONFIG_COMMIT_FAILED);  // still pending
  // With the file back, the next commit writes what was kept.
  std::filesystem::remove_all(f2_);
  ASSERT_EQ(_ConfigCreateFile("/home/config2", kSize), 0);
  EXPECT_EQ(ConfigCommit(), 0);
  EXPECT_EQ(ReadBytes(f2_), MakeFile(11, {{"A", "2"}, {"B", "3"}}));
  ConfigLoad();
  EXPECT_EQ(Contents(), (Kvs{{"A", "2"}, {"B", "3"}}));
}

TEST_F(ConfigStoreTest, CommitThatCannotSyncKeepsTheChanges) {
  Start(MakeFile(10, {{"A", "1"}}), MakeFile(9, {}));
  // Writes to /dev/null succeed, its fsync does not.
  std::filesystem::remove(f2_);
  std::filesystem::create_symlink("/dev/null", f2_);
  ASSERT_EQ(ConfigSetParam("A", "2"), 0);
  EXPECT_EQ(ConfigCommit(), CONFIG_COMMIT_FAILED);
  EXPECT_TRUE(Logged("-ConfigCommit: fsync error=-22\n\r")) << LogText();
  EXPECT_EQ(Get("A"), "2");
  std::filesystem::remove(f2_);
  WriteBytes(f2_, Bytes(kSize, 0));
  EXPECT_EQ(ConfigCommit(), 0);
  EXPECT_EQ(ReadBytes(f2_), MakeFile(11, {{"A", "2"}}));
}

TEST_F(ConfigStoreTest, CommitNotTakenOnReloadKeepsTheChanges) {
  Start(MakeFile(10, {{"A", "1"}}), MakeFile(9, {}));
  // Behind the store's back, config1 gets a newer store than the commit's.
  WriteBytes(f1_, MakeFile(40, {{"A", "other"}}));
  ASSERT_EQ(ConfigSetParam("A", "2"), 0);
  EXPECT_EQ(ConfigCommit(), CONFIG_COMMIT_FAILED);
  EXPECT_TRUE(Logged("-ConfigCommit: config2 not taken on reload\n\r")) << LogText();
  EXPECT_EQ(Get("A"), "2");
}

// A commit cut at any byte: the next start finds exactly the old settings
// or exactly the new ones, and a retry writes the new ones.
class CommitCutTest : public ConfigStoreTest {
 protected:
  static Kvs Old() {
    Kvs r;
    for (int i = 0; i < 20; ++i) r.emplace_back("OLD" + std::to_string(i), std::string(80, static_cast<char>('a' + i)));
    return r;
  }
  void StartOld() {
    Start(MakeFile(20, Old()), MakeFile(19, {{"OLDER", std::string(90, 'o')}}));
    ASSERT_EQ(Contents(), Old());
  }
  static void Change() {
    ASSERT_EQ(ConfigSetParam("OLD3", nullptr), 0);
    ASSERT_EQ(ConfigSetParam("OLD7", std::string(99, 'N').c_str()), 0);
    for (int i = 0; i < 10; ++i)
      ASSERT_EQ(ConfigSetParam(("NEW" + std::to_string(i)).c_str(), std::string(60, static_cast<char>('A' + i)).c_str()), 0);
  }
  static std::vector<int> Offsets() {
    std::vector<int> o = {1, 2, 3, 4, 5, 8191};
    for (int i = 0; i < kSize; i += 64) o.push_back(i);
    for (int i = 255; i < kSize; i += 256) o.push_back(i);
    std::sort(o.begin(), o.end());
    o.erase(std::unique(o.begin(), o.end()), o.end());
    return o;
  }
};

TEST_F(CommitCutTest, ShortWriteDuringCommit) {
  StartOld();
  Change();
  const Kvs new_set = Contents();
  ASSERT_EQ(ConfigCommit(), 0);
  const Bytes new_file = ReadBytes(f2_);
  ASSERT_EQ(ParseFile(new_file)->recs, new_set);

  // The file size limit cuts the commit's write at the offset.
  struct sigaction ign{}, old_sa{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ign, &old_sa), 0);
  rlimit old_lim{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_lim), 0);
  int saw_old = 0, saw_new = 0;
  for (int off : Offsets()) {
    SCOPED_TRACE(off);
    StartOld();
    const Bytes before = ReadBytes(f2_);
    Change();
    rlimit lim = old_lim;
    lim.rlim_cur = static_cast<rlim_t>(off);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    const int r = ConfigCommit();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_lim), 0);
    ASSERT_EQ(r, CONFIG_COMMIT_FAILED);
    EXPECT_TRUE(Logged("-ConfigCommit: write error2=-27\n\r"));
    EXPECT_EQ(Contents(), new_set);  // still in memory
    const Bytes cut = ReadBytes(f2_);

    ConfigLoad();  // the next start
    const Kvs after = Contents();
    if (cut == new_file) {
      EXPECT_EQ(after, new_set);
      ++saw_new;
    } else {
      EXPECT_EQ(after, Old());
      // Repaired, unless the cut left the older store whole.
      EXPECT_EQ(ReadBytes(f2_), cut == before ? before : ReadBytes(f1_));
      ++saw_old;
    }
    // A retry after the cut lands the new settings.
    StartOld();
    Change();
    lim.rlim_cur = static_cast<rlim_t>(off);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    ConfigCommit();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_lim), 0);
    EXPECT_EQ(ConfigCommit(), 0);
    EXPECT_EQ(ReadBytes(f2_), new_file);
    ConfigLoad();
    EXPECT_EQ(Contents(), new_set);
  }
  sigaction(SIGXFSZ, &old_sa, nullptr);
  // Both outcomes were reached: the cut lands in the records and in the tail.
  EXPECT_GT(saw_old, 0);
  EXPECT_GT(saw_new, 0);
}

TEST_F(CommitCutTest, TruncatedOrCorruptNewFile) {
  StartOld();
  Change();
  ASSERT_EQ(ConfigCommit(), 0);
  const Bytes new_file = ReadBytes(f2_);
  for (int off : Offsets()) {
    for (bool truncate : {true, false}) {
      SCOPED_TRACE(std::to_string(off) + (truncate ? " truncated" : " flipped"));
      StartOld();
      const Bytes old_file = ReadBytes(f1_);
      Bytes damaged = new_file;
      if (truncate) damaged.resize(static_cast<std::size_t>(off));
      else damaged[static_cast<std::size_t>(off)] ^= 0x01;
      WriteBytes(f2_, damaged);
      ConfigLoad();
      EXPECT_EQ(Contents(), Old());
      EXPECT_EQ(ReadBytes(f2_), old_file);
    }
  }
}

// ---------------------------------------------------------------- test hook

TEST_F(ConfigStoreTest, TestWriteHook) {
  StartEmpty();
  struct Case {
    int which, offset;
    const char* data;
    int len;
    int result;
  } cases[] = {
      {0, 100, "abcd", 4, 4},
      {1, 8190, "wxyz", 4, 2},  // clipped at the file end
      {7, 0, "Q", 1, 1},        // any other number is config2
      {0, 8192, "a", 1, -100},
      {0, -2, "a", 1, -100},
      {0, 10, nullptr, 1, -100},
      {0, 10, "a", 0, -100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.which) + "@" + std::to_string(c.offset));
    EXPECT_EQ(configTestFuncWrite(c.which, c.offset, c.data, c.len), c.result);
    EXPECT_TRUE(Logged("configTestFuncWrite, return=" + std::to_string(c.result) + "\n"));
  }
  const Bytes one = ReadBytes(f1_), two = ReadBytes(f2_);
  EXPECT_EQ(std::string(one.begin() + 100, one.begin() + 104), "abcd");
  EXPECT_EQ(one.size(), 8192u);
  EXPECT_EQ(two[8190], 'w');
  EXPECT_EQ(two[8191], 'x');
  EXPECT_EQ(two[0], 'Q');
  EXPECT_EQ(two.size(), 8192u);
  EXPECT_EQ(configTestFuncWrite(1, -1, nullptr, 0), 8192);
  EXPECT_EQ(ReadBytes(f2_), Bytes(kSize, 0xFF));
  // The writes went behind the store's back; the next load repairs.
  ConfigLoad();
  EXPECT_EQ(ReadBytes(f2_), ReadBytes(f1_));
  // Only whole 8192-byte files are patched; a missing one gives -1.
  WriteBytes(f1_, {'n', 'e', 'w'});
  EXPECT_EQ(configTestFuncWrite(0, 0, "a", 1), -4);
  std::filesystem::remove(f1_);
  EXPECT_EQ(configTestFuncWrite(0, 0, "a", 1), -1);
  EXPECT_FALSE(std::filesystem::exists(f1_));
}

// ---------------------------------------------------------------- threads

TEST_F(ConfigStoreTest, ConcurrentSetGetCommit) {
  StartEmpty();
  constexpr int kThreads = 4, kKeys = 8, kRounds = 160;
  std::atomic<int> bad{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([t, &bad] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string name = "T" + std::to_string(t) + "K" + std::to_string(i % kKeys);
        const std::string value = std::to_string(t) + ":" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 40), 'p');
        if (ConfigSetParam(name.c_str(), value.c_str()) != 0) ++bad;
        char got[128];
        if (ConfigGetParam(name.c_str(), got, sizeof got) != 0 || value != got) ++bad;
        if (i % 10 == 9 && ConfigCommit() != 0) ++bad;
      }
    });
  }
  // A reader walking the whole store meanwhile, as the web pages do.
  std::thread reader([&] {
    while (!stop) {
      char name[128], value[128];
      for (int n = 1; ConfigGetParamName(n, name, sizeof name) == 0; ++n) {
        const int r = ConfigGetParam(name, value, sizeof value);
        if (r != 0 && r != 2) ++bad;  // 2: deleted between the two calls
      }
    }
  });
  for (auto& th : ts) th.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  ASSERT_EQ(ConfigCommit(), 0);
  ConfigLoad();
  Kvs expect;
  for (int t = 0; t < kThreads; ++t)
    for (int k = 0; k < kKeys; ++k) {
      const int i = kRounds - kKeys + k;  // the last round of that key
      static_assert(kRounds % kKeys == 0);
      const std::string name = "T" + std::to_string(t) + "K" + std::to_string(k);
      const std::string value = std::to_string(t) + ":" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 40), 'p');
      EXPECT_EQ(Get(name.c_str()), value) << name;
    }
  EXPECT_EQ(Contents().size(), static_cast<std::size_t>(kThreads * kKeys));
  const auto one = ParseFile(ReadBytes(f1_)), two = ParseFile(ReadBytes(f2_));
  ASSERT_TRUE(one && two);
  EXPECT_EQ((one->gen > two->gen ? one : two)->recs, Contents());
}

}  // namespace
