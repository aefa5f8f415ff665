// Packs and images: the unpackers against packs laid out here byte by
// byte, the builders against the layouts, the CRC against zlib.
#include "mgmt/merge_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/console_channels.h"
#include "tests/support/sim_root.h"

namespace {

using Bytes = std::string;

// The high byte goes first and bits above 16 are dropped, so 0x0102 is appended as the bytes 01
// 02.
void Be16(Bytes* b, unsigned v) {
  b->push_back(static_cast<char>(v >> 8));
  b->push_back(static_cast<char>(v));
}
// Two 16-bit halves, the high one first: 40000 is appended as 00 00 9C 40.
void Be32(Bytes* b, std::uint32_t v) {
  Be16(b, v >> 16);
  Be16(b, v & 0xFFFF);
}

struct Entry {
  std::string name;
  Bytes data;
  int lengthSkew = 0;  // added to the length field
};

// Lays out a pack: a 16-bit count, then for each entry a 16-bit length, a 32-bit data size, the
// name and the data. The length covers the size field as well as the name, hence the 4: "a.htm"
// gives 9. The count is written as passed and not taken from the entries, so a case can announce
// more entries than it supplies.
Bytes Pack(unsigned count, const std::vector<Entry>& entries) {
  Bytes b;
  Be16(&b, count);
  for (const auto& e : entries) {
    Be16(&b, static_cast<unsigned>(static_cast<int>(e.name.size()) + 4 + e.lengthSkew));
    Be32(&b, static_cast<std::uint32_t>(e.data.size()));
    b += e.name + e.data;
  }
  return b;
}

// Gives each test a simulated board file system and an open console channel 0. Host turns a board
// path into the path the test itself can open, while the functions that unpack are called with the
// board path. Log reads back what they printed on the channel.
class Packs : public ::testing::Test {
 protected:
  void SetUp() override {
    chan_out_init();
    ASSERT_EQ(chan_out_open(0, 0, 1 << 20, 0), 0);
  }
  void TearDown() override { chan_out_close(0); }
  std::string Host(const std::string& p) const { return root_.Path(p); }
  void Write(const std::string& host, const Bytes& data) {
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    std::ofstream(host, std::ios::binary) << data;
  }
  // A missing file gives nullopt and an empty one gives "", so a comparison with "" still fails
  // when the file was never created. The HTML case with "b.js" depends on this.
  std::optional<Bytes> Read(const std::string& host) const {
    std::ifstream f(host, std::ios::binary);
    if (!f) return std::nullopt;
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Reads until the channel has nothing more to give. Text returned by one call is therefore not
  // found by the next, and a test that needs two checks on the same output has to keep the string.
  std::string Log() {
    std::string out;
    char text[4096];
    for (int n; (n = chan_out_read(0, text)) > 0;) out.append(text, static_cast<std::size_t>(n));
    return out;
  }
  tkrb::test::SimRoot root_{tkrb::test::QuietOptions()};
};

// Each case lists the files that must exist afterwards, including those unpacked before an error:
// a bad second entry gives result 0 but leaves "a.htm" in place. In the case of three entries, the
// end entry states 1 byte but takes "x" and the 199 bytes behind it. The entry for "c.htm" is
// appended without its own count, by substr(2), and must not be unpacked.
TEST_F(Packs, HtmlPackEntries) {
  const Bytes end200(200, 'E');
  struct Case {
    const char* what;
    Bytes pack;
    int result;
    std::vector<std::pair<std::string, Bytes>> files;  // present afterwards
    std::vector<std::string> absent;
  } cases[] = {
      {"two files", Pack(2, {{"a.htm", "AAA"}, {"b.js", ""}}), 1, {{"a.htm", "AAA"}, {"b.js", ""}}, {}},
      // The end entry is 200 bytes whatever its size says, and ends the pack.
      {"end entry second of three",
       Pack(3, {{"a.htm", "A"}, {"zHtmlEnd.dat", "x"}}) + end200.substr(1) + Pack(0, {{"c.htm", "C"}}).substr(2),
       1, {{"a.htm", "A"}, {"zHtmlEnd.dat", "x" + end200.substr(1)}}, {"c.htm"}},
      {"end entry at the end of the pack", Pack(1, {{"zHtmlEnd.dat", "short"}}), 1, {{"zHtmlEnd.dat", "short"}}, {}},
      {"a slash in a name", Pack(2, {{"a.htm", "A"}, {"../x", "X"}}), 0, {{"a.htm", "A"}}, {"../x"}},
      {"a name of dots", Pack(2, {{"a.htm", "A"}, {"..", "X"}}), 0, {{"a.htm", "A"}}, {}},
      {"a name length of 0", Pack(1, {{"", "X"}}), 0, {}, {}},
      {"a name length of 256", Pack(2, {{"a.htm", "A"}, {std::string(252, 'n'), "X", 4}}), 0, {{"a.htm", "A"}}, {}},
      {"data cut short", Pack(1, {{"cut.htm", "0123456789"}}).substr(0, 2 + 6 + 7 + 4), 0, {}, {"cut.htm"}},
      {"no count", Bytes("\x01"), 0, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The web folder is emptied first, so files from the case before can't satisfy or spoil the
    // checks of this one.
    std::filesystem::remove_all(Host("/home/http"));
    std::filesystem::create_directories(Host("/home/http"));
    Write(Host("/home/pack.bin"), c.pack);
    EXPECT_EQ(ExtractHtmlPack("/home/pack.bin"), c.result);
    for (const auto& [name, data] : c.files) EXPECT_EQ(Read(Host("/home/http/" + name)), data) << name;
    for (const auto& name : c.absent) EXPECT_FALSE(std::filesystem::exists(Host("/home/http/" + name))) << name;
    // This is where "../x" would land if the name were joined to /home/http unchecked.
    EXPECT_FALSE(std::filesystem::exists(Host("/home/x")));
    struct stat st {};
    // The mode is checked on the first expected file, and the exact 0644 also shows that no other
    // permission bits are set.
    if (!c.files.empty() && ::stat(Host("/home/http/" + c.files[0].first).c_str(), &st) == 0) {
      EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
  }
}

TEST_F(Packs, PromptPack) {
  std::filesystem::create_directories(Host("/nand1/ppt"));
  // The end entry of a prompt pack is "prompt.ver". It states 1 byte, and the 199 bytes appended
  // after the pack bring it to the 200 that are expected in the unpacked file.
  Write(Host("/home/http/p.bin"), Pack(2, {{"1.wav", "one"}, {"prompt.ver", "v"}}) + Bytes(199, 'v'));
  EXPECT_EQ(ExtractPromptPack("3", "/home/http/p.bin"), 1);
  EXPECT_EQ(Read(Host("/nand1/ppt/3/1.wav")), Bytes("one"));
  EXPECT_EQ(Read(Host("/nand1/ppt/3/prompt.ver")), "v" + Bytes(199, 'v'));
  EXPECT_FALSE(std::filesystem::exists(Host("/home/http/p.bin")));
  const std::string log = Log();
  EXPECT_NE(log.find(" QOF Prompt /nand1/ppt/3/1.wav is extracted from merge file \r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" QOF Prompt File Extract Success!\r\n"), std::string::npos);

  // Failures still take the pack away; a set that is no number names no
  // folder.
  for (const char* set : {"../x", "", "1a"}) {
    // The pack is written anew for every set because the call before deleted it. Its content is
    // valid, which leaves the set as the only cause of the failure.
    Write(Host("/home/http/p.bin"), Pack(1, {{"1.wav", "one"}}));
    EXPECT_EQ(ExtractPromptPack(set, "/home/http/p.bin"), 0) << set;
    EXPECT_FALSE(std::filesystem::exists(Host("/home/http/p.bin")));
  }
  EXPECT_FALSE(std::filesystem::exists(Host("/nand1/x")));
  // An empty file has no count to read, so this failure is told apart from the others by its log
  // text.
  Write(Host("/home/http/p.bin"), "");
  EXPECT_EQ(ExtractPromptPack("3", "/home/http/p.bin"), 0);
  EXPECT_NE(Log().find(" QOF Prompt File /home/http/p.bin V File Num Read error!\r\n"), std::string::npos);
}

TEST_F(Packs, BuiltPackEndsWithTheEndEntryOutsideTheCount) {
  const std::string src = Host("/src");
  Write(src + "/index.htm", "<html>");
  Write(src + "/pic.gif", Bytes(40000, 'g'));
  // A subfolder must not become an entry: the count checked below stays at 2.
  std::filesystem::create_directories(src + "/sub");
  const std::string pack = Host("/home/pack.bin");
  ASSERT_EQ(MakeHtmlMergeFile(src.c_str(), pack.c_str(), 0), 1);
  const Bytes b = Read(pack).value();
  ASSERT_EQ(b.substr(0, 2), Bytes("\0\2", 2));
  Bytes end;
  // The length 16 is the 12 characters of "zHtmlEnd.dat" plus 4 for the size field. The 100 bytes
  // of data are the word, filled up with zeros.
  Be16(&end, 16);
  Be32(&end, 100);
  end += "zHtmlEnd.dat";
  Bytes word = "QX47H ____";
  word.resize(100, '\0');
  EXPECT_EQ(b.substr(b.size() - end.size() - 100), end + word);
  // Count, two entries and the end entry: 2 + 21 + 40013 + 18 + 100 = 40154 bytes. The entries are
  // added up in name and data sizes, so their order in the pack doesn't matter here.
  EXPECT_EQ(b.size(), 2 + (6 + 9 + 6) + (6 + 7 + 40000) + end.size() + 100);
  // The unpacker stops at the count and never writes the end entry.
  ASSERT_EQ(ExtractHtmlPack("/home/pack.bin"), 1);
  EXPECT_EQ(Read(Host("/home/http/pic.gif")), Bytes(40000, 'g'));
  EXPECT_FALSE(std::filesystem::exists(Host("/home/http/zHtmlEnd.dat")));

  // A prompt pack's end entry, and none added when the folder has one.
  ASSERT_EQ(MakeHtmlMergeFile(src.c_str(), pack.c_str(), 1), 1);
  EXPECT_NE(Read(pack).value().find(Bytes("prompt.ver") + "QX48T ____"), std::string::npos);
  // A file of this name in the folder is an ordinary entry and is counted, which raises the count
  // from 2 to 3.
  Write(src + "/zHtmlEnd.dat", "mine");
  ASSERT_EQ(MakeHtmlMergeFile(src.c_str(), pack.c_str(), 0), 1);
  EXPECT_EQ(Read(pack).value().substr(0, 2), Bytes("\0\3", 2));
  EXPECT_EQ(Read(pack).value().find("QX47H"), std::string::npos);
  // A missing source folder also takes away the pack left by the build before it.
  EXPECT_EQ(MakeHtmlMergeFile(Host("/none").c_str(), pack.c_str(), 0), 0);
  EXPECT_FALSE(std::filesystem::exists(pack));
}

TEST_F(Packs, MergeFileCrcMatchesZlib) {
  const std::string p = Host("/home/f.bin");
  Bytes data(100000, '\0');
  // The term i / 300 shifts the pattern as it goes on. With i * 7 alone the bytes would repeat
  // every 256, and a piece read from the wrong offset could give the same CRC.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 300);
  Write(p, data);
  const int fd = ::open(p.c_str(), O_RDONLY);
  // The offsets cover the whole file, the start of an image body, a later block, the last byte,
  // the exact end and a place past the end. The last two are empty ranges with CRC 0 and count 0.
  for (off_t offset : {0, 32, 16384, 99999, 100000, 200000}) {
    // Starts at 7 so that an empty range only passes when the function really stores its 0.
    std::int64_t count = 7;
    const Bytes part = offset < static_cast<off_t>(data.size()) ? data.substr(static_cast<std::size_t>(offset)) : "";
    EXPECT_EQ(MergeFileCrc(fd, offset, &count),
              crc32(0, reinterpret_cast<const Bytef*>(part.data()), static_cast<uInt>(part.size())))
        << offset;
    EXPECT_EQ(count, static_cast<std::int64_t>(part.size()));
    // The descriptor's own position must not move, whatever offset was asked for.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
  }
  ::close(fd);
  std::int64_t count = 0;
  // A failed read has the same CRC as an empty range, 0. The count of -1 is what tells them apart.
  EXPECT_EQ(MergeFileCrc(-1, 0, &count), 0u);
  EXPECT_EQ(count, -1);
}

TEST_F(Packs, Builders) {
  const std::string dir = Host("/work");
  std::filesystem::create_directories(dir);
  Write(dir + "/hosts", "127.0.0.1\n");
  Write(dir + "/a-name-of-sixteen.", "x");
  auto list = std::make_unique<MergeList>();
  std::snprintf(list->outPath, sizeof list->outPath, "%s/out.rom", dir.c_str());
  // An empty list builds nothing and leaves nothing.
  EXPECT_EQ(MakeMergeFile(list.get(), 0, dir.c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(list->outPath));
  EXPECT_FALSE(std::filesystem::exists(dir + "/MergeTemp.dat"));

  const int out = ::open((dir + "/m.bin").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  // Stands for the last four bytes of the 20-byte name field with 200 and 1 at bytes 18 and 19,
  // which the installer reads as the major and minor number of a character device.
  std::uint8_t seed[20] = {};
  seed[18] = 200;
  seed[19] = 1;
  struct Case {
    const char* what;
    std::string src;
    std::uint16_t type, gzip;
    bool devices;
    int result;
  } cases[] = {
      {"a module with device numbers", dir + "/hosts", 7, 0, true, 10},
      {"a 16-character name with device numbers", dir + "/a-name-of-sixteen.", 7, 0, true, -1},
      {"a 16-character name, gzip", dir + "/a-name-of-sixteen.", 6, 1, false, -1},
      {"a 16-character name, plain", dir + "/a-name-of-sixteen.", 6, 0, false, 1},
      {"a 16-character /etc name over a seed word", dir + "/a-name-of-sixteen.", 6, 0, true, 1},
      {"no source", dir + "/none", 6, 0, false, -1},
      {"a name without a folder", "hosts", 6, 0, false, -1},
  };
  // A member that is added grows the file by its 36-byte header and its data, and the result is
  // the data size. A refused one must leave the end of the file where it was, because the next
  // member is appended there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const off_t before = ::lseek(out, 0, SEEK_END);
    EXPECT_EQ(AddMergeMember(out, c.src.c_str(), c.type, c.gzip, "TAG1", c.devices ? seed : nullptr), c.result);
    EXPECT_EQ(::lseek(out, 0, SEEK_END), c.result < 0 ? before : before + 36 + c.result);
  }
  ::close(out);
  const Bytes m = Read(dir + "/m.bin").value();
  Bytes first = "ALYH";
  Be16(&first, 7);
  Be16(&first, 0);
  first += "TAG1";
  // The name field holds "hosts", zeros up to byte 16 and then the seed's 00 00 C8 01.
  first += Bytes("hosts") + Bytes(11, '\0') + Bytes("\0\0\xc8\x01", 4);
  Be32(&first, 10);
  EXPECT_EQ(m.substr(0, 36), first);
  // The first member takes 36 + 10 bytes and the two refused ones none, so the next header starts
  // at 46. Its name field lies 12 bytes in, behind magic, type, gzip flag and tag.
  EXPECT_EQ(m.substr(36 + 10 + 12, 20), Bytes("a-name-of-sixteen.") + Bytes(2, '\0'));
  // The name takes its bytes and one zero; the seed's last byte stays.
  EXPECT_EQ(m.substr(36 + 10 + 37 + 12, 20), Bytes("a-name-of-sixteen.") + Bytes("\0\x01", 2));

  std::snprintf(list->srcPath[0], 256, "%s/hosts", dir.c_str());
  list->type[0] = 6;
  std::snprintf(list->srcPath[1], 256, "%s/none", dir.c_str());
  list->type[1] = 5;
  // The first source exists and the second doesn't: one bad member fails the whole build, and no
  // output file stays behind.
  EXPECT_EQ(MakeMergeFile(list.get(), 2, dir.c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(list->outPath));
  list->revision = 7;
  ASSERT_EQ(MakeMergeFile(list.get(), 1, dir.c_str()), 1);
  const Bytes img = Read(list->outPath).value();
  ASSERT_EQ(img.size(), 32u + 36 + 10);
  const Bytes body = img.substr(32);
  // The 32 bytes are 8 of magic, 2 zeros, the revision at byte 10, 5 zeros, the count, 6 zeros,
  // then size and CRC. Both of these cover only the body behind the header, here 36 + 10 = 46
  // bytes.
  Bytes h = Bytes("KolvoROM") + Bytes(2, '\0') + "\x07" + Bytes(5, '\0');
  Be16(&h, 1);
  h += Bytes(6, '\0');
  Be32(&h, static_cast<std::uint32_t>(body.size()));
  Be32(&h, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  EXPECT_EQ(img.substr(0, 32), h);
  EXPECT_FALSE(std::filesystem::exists(dir + "/MergeTemp.dat"));
}

TEST_F(Packs, CopyAndLog) {
  const std::string a = Host("/home/a"), b = Host("/home/b");
  // The 5 extra bytes make the size no multiple of 16384, so the tail of the copy is compared as
  // well.
  Write(a, Bytes(16384 * 3 + 5, 'c'));
  EXPECT_EQ(MergeFileCopy(a.c_str(), b.c_str(), 0), 1);
  EXPECT_EQ(Read(b), Read(a));
  EXPECT_EQ(MergeFileCopy(a.c_str(), b.c_str(), 1), 1);
  EXPECT_FALSE(std::filesystem::exists(a));
  EXPECT_EQ(MergeFileCopy(a.c_str(), b.c_str(), 0), 0);

  // Throws away what the copies may have printed, since the comparison below is on the whole log.
  Log();
  // A text from an image is printed as text, and cut at 1023 characters.
  MergeLog("name [%s]\r\n", "%s%n%x");
  MergeLog("%s", std::string(2000, 'L').c_str());
  MergeLog("%s", "");
  const std::string log = Log();
  EXPECT_EQ(log, "name [%s%n%x]\r\n" + std::string(1023, 'L'));
}

}  // namespace
