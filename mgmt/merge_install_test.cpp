// The installer on a powered simulated board: images are laid out here
// byte by byte (zlib's crc32 and gzip as the only helpers), installed, and
// judged by the board's files, flash and console text.
#include "mgmt/merge_install.h"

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

#include "board/sim/sim_board.h"
#include "platform/board_info.h"
#include "platform/bootenv.h"
#include "platform/console_channels.h"
#include "tests/support/sim_root.h"

namespace {

using Bytes = std::string;

// Puts the high byte first, as the image's count and type fields need. Bits above the low 16 are
// dropped by the casts: 0x1234 becomes 12 34, and 0x10001 would become 00 01.
void Be16(Bytes* b, unsigned v) {
  b->push_back(static_cast<char>(v >> 8));
  b->push_back(static_cast<char>(v));
}
// Sends the upper half first through Be16, so 0x00010203 is laid out as 00 01 02 03.
void Be32(Bytes* b, std::uint32_t v) {
  Be16(b, v >> 16);
  Be16(b, v & 0xFFFF);
}

// Packs data into one complete gzip stream. Adding 16 to MAX_WBITS makes zlib write the gzip
// header and the eight-byte trailer (CRC-32, then unpacked length) instead of its own wrapper; the
// bad-CRC case further down relies on that trailer.
Bytes Gzip(const Bytes& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // A single deflate call with Z_FINISH completes the stream only if the output has room for all
  // of it, so the buffer is sized by deflateBound before any packing starts.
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

// One member as a test describes it, before layout. The magic is written as it stands, without
// padding, so it must keep four characters or the fields behind it shift.
struct Member {
  unsigned type;
  Bytes data;
  std::string name;
  bool gzip = false;
  std::string tag = "";
  std::array<std::uint8_t, 4> word{};  // name bytes 16-19 (device numbers)
  std::string magic = "ALYH";
};

// Lays out a 36-byte header and then the data: magic at 0, type at 4, gzip flag at 6, tag at 8,
// name at 12, stored size at 32, all numbers big-endian. The tests that damage single bytes depend
// on these offsets.
Bytes MemberBytes(const Member& m) {
  Bytes b = m.magic;
  Be16(&b, m.type);
  Be16(&b, m.gzip ? 1 : 0);
  Bytes tag = m.tag;
  // Shorter tags are filled with zero bytes and longer ones are cut, so the field stays four bytes
  // wide.
  tag.resize(4, '\0');
  b += tag;
  Bytes name = m.name;
  name.resize(20, '\0');
  const Bytes data = m.gzip ? Gzip(m.data) : m.data;
  if (m.gzip) {
    Bytes w;
    Be32(&w, static_cast<std::uint32_t>(m.data.size()));
    // A gzip member carries its unpacked size in the last four bytes of the name field, which
    // leaves 16 bytes for the name itself. The word field is ignored for such a member.
    name.replace(16, 4, w);
  } else if (m.word != std::array<std::uint8_t, 4>{}) {
    for (int i = 0; i < 4; ++i) name[16 + i] = static_cast<char>(m.word[i]);
  }
  b += name;
  // This is the stored length, so for a gzip member it counts the packed bytes, not the unpacked
  // ones.
  Be32(&b, static_cast<std::uint32_t>(data.size()));
  return b + data;
}

// Builds a 32-byte header and appends the members: name at 0, revision at 10, member count at 16,
// body size at 24, CRC-32 at 28. The CRC covers the body alone, so a changed header byte does not
// alter it.
Bytes Image(const std::vector<Member>& members, unsigned revision = 1, int sizeSkew = 0) {
  Bytes body;
  for (const auto& m : members) body += MemberBytes(m);
  Bytes h = "KolvoROM";
  h += Bytes(2, '\0');
  h.push_back(static_cast<char>(revision));
  h += Bytes(5, '\0');
  Be16(&h, static_cast<unsigned>(members.size()));
  h += Bytes(6, '\0');
  // The skew changes the stated size but neither the body nor its CRC, which gives an image whose
  // size field is the one wrong thing.
  Be32(&h, static_cast<std::uint32_t>(static_cast<int>(body.size()) + sizeSkew));
  Be32(&h, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  return h + body;
}

// An html pack of (name, data) entries with the builder's end entry.
Bytes Pack(const std::vector<std::pair<std::string, Bytes>>& files) {
  // Each entry is a 16-bit length that counts the name plus the four size bytes, a 32-bit data
  // size, the name and the data. {"a.htm", "A"} gives 00 09, 00 00 00 01, "a.htm", "A". An end
  // entry is written when the caller lists one.
  Bytes b;
  Be16(&b, static_cast<unsigned>(files.size()));
  for (const auto& [name, data] : files) {
    Be16(&b, static_cast<unsigned>(name.size() + 4));
    Be32(&b, static_cast<std::uint32_t>(data.size()));
    b += name + data;
  }
  return b;
}

// Repeatable filler: the same length and seed give the same bytes, so a test can rebuild the
// expected content instead of keeping it. Bits 16 to 23 of the state are used because the low bits
// of such a generator repeat after a few steps.
Bytes Pattern(std::size_t n, unsigned seed) {
  Bytes b(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return b;
}

// Gives each test its own simulated root. Paths in the tests are board paths, and Host turns them
// into real ones for direct file access. PowerOn comes before an install; log_ collects console
// text across installs until a test clears it.
class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    board::sim::Options o = tkrb::test::QuietOptions();
    o.restart_hook = [](board::sim::RestartCause) {};
    root_ = std::make_unique<tkrb::test::SimRoot>(o);
    bootenv_forget();
  }
  // These are process-wide values that would outlive the fixture. RevisionRule, for one, leaves
  // the board issue at 3 and the mismatch flag set, and a cut point left behind would stop
  // installs in a later test.
  void TearDown() override {
    MergeIoCutFrom(-1);
    chan_out_close(0);
    bootenv_forget();
    g_oBoardIssue = 0;
    g_bRevisionMismatch = 0;
  }
  // Powers the board on with these board.conf lines.
  void PowerOn(const std::string& conf = "") {
    Write("/sim/board.conf", conf);
    // A failed ASSERT in this helper returns from PowerOn but not from the test that called it, so
    // the test body still runs on after such a failure.
    ASSERT_EQ(sim().PowerOn(), 0);
    sim().OpenGpio()->Request(board::kGpioWatchdogStop);
    // Has the running bank worked out afresh. Tests that rewrite /etc/autoload between installs
    // set this to -1 again, so that an earlier install does not decide the next one's target.
    g_iWorkingImage = -1;
    chan_out_init();
    ASSERT_EQ(chan_out_open(0, 0, 1 << 20, 0), 0);
  }
  board::sim::SimBoard& sim() { return root_->sim(); }
  std::string Host(const std::string& p) const { return root_->Path(p); }
  void Write(const std::string& p, const Bytes& data) {
    std::filesystem::create_directories(std::filesystem::path(Host(p)).parent_path());
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before the installer can open it.
    std::ofstream(Host(p), std::ios::binary) << data;
  }
  // A file that cannot be opened gives nullopt while an empty file gives an empty string.
  // EXPECT_FALSE(Read(...)) therefore checks that the file is absent, not that it is empty.
  std::optional<Bytes> Read(const std::string& p) const {
    std::ifstream f(Host(p), std::ios::binary);
    if (!f) return std::nullopt;
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  Bytes Flash(std::uint32_t at, std::size_t n) const { return Read("/sim/flash").value().substr(at, n); }
  // Installs the image from /home/img.rom: the result; the console text
  // goes to log_.
  int Install(const Bytes& image, int deleteImage = 1) {
    // Written anew on each call, since the install before it may have deleted the image.
    Write("/home/img.rom", image);
    const int r = DeMergeFile("/home/http", "/home/img.rom", deleteImage);
    char text[4096];
    // Reads until the channel has no more to give, so text from this install is not left for the
    // next one. The text is added to log_, not put in its place.
    for (int n; (n = chan_out_read(0, text)) > 0;) log_.append(text, static_cast<std::size_t>(n));
    return r;
  }
  // Gives the permission bits without the file type, and 0 for a file that cannot be examined,
  // which no expected mode here equals.
  mode_t Mode(const std::string& p) const {
    struct stat st {};
    return ::stat(Host(p).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  std::string log_;
  std::unique_ptr<tkrb::test::SimRoot> root_;
};

TEST_F(Installer, AppliesEveryKindOfMember) {
  PowerOn();
  // Bank 1 is named as the running one, so the application must go to bank 2 and the autoload file
  // must change to match.
  Write("/etc/autoload", MERGE_BANK1);
  Write("/home/x.ko", "old module");
  const Bytes app = Pattern(70000, 1), kernel = Pattern(70000, 2), script = "echo hi\n";
  const Bytes image = Image({
      {5, app, "app", true},
      {6, "line\n", "hosts"},
      {7, "module", "x.ko", false, "", {0, 0, 200, 1}},
      {4, Pack({{"a.htm", "A"}, {"zHtmlEnd.dat", Bytes(200, 'e')}}), "", false, "t/1"},
      {8, kernel, ""},
      {9, script, ""},
      {1, "boot app", ""},
      {11, "extra", ""},
  });
  ASSERT_EQ(Install(image), 1) << log_;
  EXPECT_EQ(Read(MERGE_BANK2), app);
  EXPECT_EQ(Read(MERGE_AUTOLOAD), Bytes(MERGE_BANK2));
  EXPECT_EQ(Mode(MERGE_BANK2), 0755u);
  EXPECT_EQ(Mode(MERGE_AUTOLOAD), 0644u);
  EXPECT_EQ(Read("/etc/hosts"), Bytes("line\n"));
  EXPECT_EQ(Mode("/etc/hosts"), 0644u);
  EXPECT_EQ(Read("/home/x.ko"), Bytes("module"));
  EXPECT_EQ(Read("/home/http/a.htm"), Bytes("A"));
  EXPECT_EQ(Read("/home/http/zHtmlEnd.dat"), Bytes(200, 'e'));
  // The pack's file name takes plain characters only, and goes.
  EXPECT_NE(log_.find("[/home/http/QX47Ht_1_.rom] extract success"), std::string::npos) << log_;
  // The four tag bytes are 't', '/', '1' and the zero filler; the slash and the zero each become
  // '_', giving "t_1_" in the name.
  EXPECT_FALSE(Read("/home/http/QX47Ht_1_.rom"));
  EXPECT_EQ(Flash(MERGE_FLASH_KERNEL, kernel.size()), kernel);
  // The type 1 member stays in the working folder as a file, while the script and the type 11
  // member leave nothing behind there.
  EXPECT_EQ(Read("/home/http/bootapp.rom"), Bytes("boot app"));
  EXPECT_FALSE(Read("/home/http/execute.sh"));
  EXPECT_FALSE(Read("/home/http/thirdparty.rom"));
  EXPECT_FALSE(Read("/home/img.rom"));
  // The device numbers come from the module member's word {0, 0, 200, 1}.
  EXPECT_EQ(sim().Command("nodes"), "ok count=1\npath=/dev/xc kind=c dev=200:1 mode=0600\n");
  EXPECT_EQ(sim().Command("commands"), "ok count=1\nshell: /home/http/execute.sh\n");
  const auto vars = sim().boot_vars();
  const auto var = [&](const std::string& n) {
    for (const auto& [k, v] : vars)
      if (k == n) return v;
    return std::string("(none)");
  };
  EXPECT_EQ(var("CSP_sdram_base"), "16");
  EXPECT_EQ(var("CSP_sdram_size"), "16");
}

// An image that fails the whole-image check applies nothing, also where
// the fault lies after members that would have been applied.
TEST_F(Installer, AnImageThatFailsTheCheckAppliesNothing) {
  Member gzipShort{6, "abc", "short", true};
  Bytes shortGz = MemberBytes(gzipShort);
  // Offset 31 is name byte 19, the low byte of the big-endian unpacked size, which was 3.
  shortGz[28 + 3] = 9;  // claims 9 unpacked bytes; the stream gives 3
  Member gzipBadCrc{6, "abcdef", "badcrc", true};
  Bytes badCrc = MemberBytes(gzipBadCrc);
  // The CRC-32 is the first half of the eight-byte gzip trailer, so this is its first byte; the
  // packed data itself stays intact.
  badCrc[badCrc.size() - 8] ^= 1;  // the trailer's CRC-32
  Member overlong{6, "data", "long"};
  Bytes overrun = MemberBytes(overlong);
  // Offset 35 is the low byte of the stored size. It goes from 4 to 100, and as raw puts this
  // member last, the claim runs 96 bytes past the end of the body.
  overrun[35] = 100;  // data past the body
  const Member good{6, "new", "hosts"};
  // Wraps a damaged member in an image whose own size and CRC are right, so that the refusal has
  // to come from the member check. A good member stands first, to show that it is not applied
  // either.
  const auto raw = [&](const Bytes& member) {
    Bytes body = MemberBytes(good) + member;
    Bytes img = Image({good, good});
    // Keeps just the header of a two-member image, for its count of 2; size and CRC are then
    // overwritten to fit the new body.
    img.resize(32);
    img[24] = static_cast<char>(body.size() >> 24);
    img[25] = static_cast<char>(body.size() >> 16);
    img[26] = static_cast<char>(body.size() >> 8);
    img[27] = static_cast<char>(body.size());
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    for (int i = 0; i < 4; ++i) img[28 + i] = static_cast<char>(crc >> (24 - 8 * i));
    return img + body;
  };
  Bytes changed = Image({good, {8, Pattern(100, 3), ""}});
  // Done after Image has computed the CRC, so the stored CRC belongs to the unchanged byte.
  changed[changed.size() - 1] ^= 0x40;
  // The cut-short case keeps the 32-byte image header, the whole first member (36 bytes of header
  // and 3 of data) and 20 bytes of the second header. The body is then shorter than stated, so the
  // message is the CRC one.
  struct Case {
    const char* what;
    Bytes image;
    const char* message;
  } cases[] = {
      {"size one byte off", Image({good}, 1, 1), "CRC error"},
      {"one byte changed", changed, "CRC error"},
      {"a CSP member last", Image({good, {3, "csp", ""}}), "type 3 is not installed"},
      {"an MSP member", Image({good, {2, "msp", ""}}), "type 2 is not installed"},
      {"gzip stream shorter than its size", raw(shortGz), "zip data error"},
      {"gzip trailer CRC wrong", raw(badCrc), "zip data error"},
      {"member data past the body", raw(overrun), "data outside the image"},
      {"a member header cut short", Image({good, good}).substr(0, 32 + 36 + 3 + 20), "CRC error"},
      {"a name with a slash", Image({good, {7, "x", "a/b"}}), "name error"},
      {"a name of dots", Image({good, {6, "x", ".."}}), "name error"},
      {"an empty name", Image({good, {6, "x", ""}}), "name error"},
  };
  PowerOn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The good member would put "new" here, so "old" after the install shows that it was not
    // applied.
    Write("/etc/hosts", "old");
    log_.clear();
    EXPECT_EQ(Install(c.image), 0);
    EXPECT_EQ(Read("/etc/hosts"), Bytes("old"));
    EXPECT_NE(log_.find(c.message), std::string::npos) << log_;
    EXPECT_FALSE(Read("/home/img.rom")) << "asked to, the image goes";
  }
  // Covers the whole loop, including the kernel member in the changed image: none of the refused
  // images reached the flash.
  EXPECT_EQ(sim().Command("flash log"), "ok count=0\n");
}

TEST_F(Installer, WalksMembersAsTheirHeadersSay) {
  PowerOn();
  // A bad tag and an unknown type are visited without their data: the
  // next header follows right after theirs.
  Member badTag{6, "", "x"};
  // Still four characters, so the header keeps its length and the walk can find the next one.
  badTag.magic = "XXXX";
  Member unknown{12, "", "y"};
  // Neither a wrong magic nor an unknown type fails the image: the result is still 1 and the
  // member after them is installed. Types 2 and 3, by contrast, refuse the whole image.
  ASSERT_EQ(Install(Image({badTag, unknown, {6, "z", "zz"}})), 1) << log_;
  EXPECT_NE(log_.find("DeMerge:: Merged File [6] MAGIC mismatch error \r\n"), std::string::npos);
  EXPECT_EQ(Read("/etc/zz"), Bytes("z"));
  EXPECT_FALSE(Read("/etc/x"));

  // Count 0 with a good CRC: applied, nothing touched.
  const auto env = Read("/sim/bootenv");
  log_.clear();
  // The body is empty, so both the stated size and the CRC-32 are 0.
  EXPECT_EQ(Install(Image({})), 1);
  EXPECT_EQ(Read("/sim/bootenv"), env);

  // An image that keeps the file asked to.
  EXPECT_EQ(Install(Image({}), 0), 1);
  EXPECT_TRUE(Read("/home/img.rom"));
  EXPECT_EQ(DeMergeFile("/home/http", "/home/none.rom", 1), 0);
  EXPECT_EQ(DeMergeFile("/home/http", nullptr, 1), 0);
  // Fewer than 32 bytes.
  log_.clear();
  EXPECT_EQ(Install("KolvoROM"), 0);
  EXPECT_NE(log_.find("DeMerge:: Merged File read error"), std::string::npos);
}

TEST_F(Installer, RevisionRule) {
  // In this table a refusal needs revision 0 and an issue that is high enough for the model: 47W
  // passes at issue 2 and is refused at 3, while 47R still passes at 4 and is refused at 5.
  struct Case {
    const char* model;
    int issue, revision;
    bool refused;
  } cases[] = {
      {"47W", 3, 0, true}, {"47W", 2, 0, false}, {"47W", 3, 1, false}, {"47R", 4, 0, false},
      {"47R", 5, 0, true}, {"48R", 3, 0, true},  {"47Z", 3, 0, true},  {"49A", 4, 0, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MergeRevisionRefused(c.model, static_cast<std::uint8_t>(c.issue), static_cast<std::uint8_t>(c.revision)),
              c.refused)
        << c.model << " issue " << c.issue << " revision " << c.revision;

  PowerOn();
  g_oBoardIssue = 3;
  // Refused before the CRC is looked at: this one's CRC is wrong too.
  Bytes bad = Image({{6, "x", "hosts"}}, 0);
  // Byte 31 is the low byte of the stored CRC. The result -2 and the missing "CRC error" text
  // together show which check comes first.
  bad[31] ^= 1;
  EXPECT_EQ(Install(bad), -2);
  EXPECT_EQ(g_bRevisionMismatch.load(), 1);
  EXPECT_FALSE(Read("/home/img.rom"));
  EXPECT_EQ(log_.find("CRC error"), std::string::npos);
  EXPECT_NE(log_.find("DeMerge:: mismatch g_oBoardIssue(3) with Revision(0)"), std::string::npos);
  EXPECT_EQ(Install(Image({{6, "x", "hosts"}}, 1)), 1);
}

TEST_F(Installer, BankChoice) {
  // Bank 2 is the target only when the autoload file is exactly the bank 1 path. A missing file or
  // a trailing line end does not match, and bank 1 is written.
  struct Case {
    const char* what;
    std::optional<Bytes> autoload;
    const char* target;
  } cases[] = {
      {"bank 1 runs", Bytes(MERGE_BANK1), MERGE_BANK2},
      {"bank 2 runs", Bytes(MERGE_BANK2), MERGE_BANK1},
      {"no autoload", std::nullopt, MERGE_BANK1},
      {"bank 1 with a line end", Bytes(MERGE_BANK1) + "\n", MERGE_BANK1},
  };
  PowerOn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(Host(MERGE_AUTOLOAD));
    std::filesystem::remove(Host(MERGE_BANK1));
    std::filesystem::remove(Host(MERGE_BANK2));
    if (c.autoload) Write(MERGE_AUTOLOAD, *c.autoload);
    g_iWorkingImage = -1;
    const Bytes app = Pattern(5000, 4);
    ASSERT_EQ(Install(Image({{5, app, "app"}})), 1) << log_;
    EXPECT_EQ(Read(c.target), app);
    EXPECT_EQ(Read(MERGE_AUTOLOAD), Bytes(c.target));
  }
}

// Two applications in one image: the second rewrites the bank the first
// named, so the board is pointed back at the running bank meanwhile.
TEST_F(Installer, NeverNamesABankBeingRewritten) {
  PowerOn();
  Write(MERGE_AUTOLOAD, MERGE_BANK1);
  Write(MERGE_BANK1, "old app");
  const Bytes second = Pattern(3000, 6);
  // Measure the changes of a one-application image, then cut the
  // two-application image within its second member.
  Write(MERGE_AUTOLOAD, MERGE_BANK1);
  std::filesystem::remove(Host(MERGE_BANK2));
  g_iWorkingImage = -1;
  // A cut point far beyond any real install lets it run to its end while its changes are counted.
  MergeIoCutFrom(1000000);
  ASSERT_EQ(Install(Image({{5, Pattern(2000, 5), "a1"}}), 0), 1);
  const long one = MergeIoCount();
  MergeIoCutFrom(1000000);
  ASSERT_EQ(Install(Image({{5, Pattern(2000, 5), "a1"}, {5, second, "a2"}}), 0), 1);
  const long two = MergeIoCount();
  // Changes numbered below one belong to the first application, so these cut points fall after its
  // work and within that of the second.
  for (long k = one; k < two; ++k) {
    SCOPED_TRACE(k);
    Write(MERGE_AUTOLOAD, MERGE_BANK1);
    std::filesystem::remove(Host(MERGE_BANK2));
    g_iWorkingImage = -1;
    Write("/home/img.rom", Image({{5, Pattern(2000, 5), "a1"}, {5, second, "a2"}}));
    MergeIoCutFrom(k);
    // The result is not checked, because a cut install may fail; what counts is the state it
    // leaves on the board.
    DeMergeFile("/home/http", "/home/img.rom", 0);
    MergeIoCutFrom(-1);
    // A missing file becomes an empty string, which then fails the check below with a message
    // instead of throwing.
    const auto named = Read(MERGE_AUTOLOAD).value_or("");
    ASSERT_TRUE(named == MERGE_BANK1 || named == MERGE_BANK2) << named;
    const auto bank = Read(named);
    ASSERT_TRUE(bank == Bytes("old app") || bank == Pattern(2000, 5) || bank == second)
        << named << " holds " << (bank ? bank->size() : 0) << " bytes";
  }
}

// A power loss at any change of an install leaves /etc/autoload whole,
// naming a bank that holds the old application or the new one.
TEST_F(Installer, PowerLossAtEveryChange) {
  PowerOn();
  const Bytes oldApp = Pattern(40000, 7), newApp = Pattern(40000, 8);
  const Bytes image = Image({
      {4, Pack({{"p.htm", "page"}}), "", false, "pk"},
      {6, "conf one", "a.conf"},
      {5, newApp, "app", true},
      {6, "conf two", "b.conf"},
  });
  // Restores the full starting state before each run, since a cut install may have changed part of
  // it and a completed one deletes the image.
  const auto prepare = [&] {
    for (const char* p : {"/etc/b.conf", "/home/http/p.htm"}) std::filesystem::remove(Host(p));
    Write("/etc/a.conf", "old conf");
    Write(MERGE_AUTOLOAD, MERGE_BANK1);
    Write(MERGE_BANK1, oldApp);
    // This third content is accepted by no check below, so a run that names bank 2 before the new
    // application is whole there fails the test.
    Write(MERGE_BANK2, "an older application");
    g_iWorkingImage = -1;
    Write("/home/img.rom", image);
  };
  prepare();
  MergeIoCutFrom(1000000);
  ASSERT_EQ(DeMergeFile("/home/http", "/home/img.rom", 1), 1);
  const long all = MergeIoCount();
  ASSERT_GT(all, 10);
  bool sawNew = false;
  // The loop includes k equal to all: the cut then lies just past the last change, so the install
  // must finish and return 1.
  for (long k = 0; k <= all; ++k) {
    SCOPED_TRACE(k);
    prepare();
    MergeIoCutFrom(k);
    const int r = DeMergeFile("/home/http", "/home/img.rom", 1);
    MergeIoCutFrom(-1);
    if (k == all) {
      EXPECT_EQ(r, 1);
    }
    const auto named = Read(MERGE_AUTOLOAD).value_or("");
    ASSERT_TRUE(named == MERGE_BANK1 || named == MERGE_BANK2) << "autoload holds '" << named << "'";
    const auto bank = Read(named);
    ASSERT_TRUE(bank == oldApp || bank == newApp) << named;
    if (named == MERGE_BANK2) sawNew = true;
    // An /etc file is the old one or the new one, never missing or cut.
    const auto conf = Read("/etc/a.conf");
    ASSERT_TRUE(conf == Bytes("old conf") || conf == Bytes("conf one")) << conf.value_or("(missing)");
  }
  // Guards against a loop in which the switch to bank 2 never showed, as the checks above would
  // also pass with the old bank named throughout.
  EXPECT_TRUE(sawNew);
  EXPECT_EQ(Read(MERGE_BANK2), newApp);
}

TEST_F(Installer, NotEnoughFreeSpace) {
  PowerOn("free_bytes = 1000\n");
  Write(MERGE_AUTOLOAD, MERGE_BANK1);
  // The application is as large as the free space, and that is refused: 1000 bytes do not fit in
  // 1000 free, but they do in 1001, as the later install shows.
  const Bytes image = Image({{5, Pattern(1000, 9), "app"}});
  EXPECT_EQ(Install(image), 0);
  EXPECT_NE(log_.find("DeMerge:: [APPROM] Not enought free size [1000 <==> 1000]"), std::string::npos) << log_;
  EXPECT_FALSE(Read(MERGE_BANK2));
  EXPECT_EQ(Read(MERGE_AUTOLOAD), Bytes(MERGE_BANK1));
  // An existing bank is not measured.
  Write(MERGE_BANK2, "old");
  EXPECT_EQ(Install(image), 1);
  EXPECT_EQ(sim().Command("free 1001"), "ok\n");
  std::filesystem::remove(Host(MERGE_BANK2));
  g_iWorkingImage = -1;
  // The install before this one switched to bank 2, so bank 1 is named again to make the missing
  // bank 2 the target and have the space measured.
  Write(MERGE_AUTOLOAD, MERGE_BANK1);
  EXPECT_EQ(Install(image), 1);
  EXPECT_EQ(GetFreeBytes("/home/no-such-folder"), 0u);
}

TEST_F(Installer, FlashWritesAreChecked) {
  // 0x14000 is 81920 bytes, more than one write takes: the log shows the second piece at 0x10000
  // with the remaining 16384 bytes.
  const Bytes loader = Pattern(0x14000, 10);
  struct Case {
    const char* what;
    const char* fail;  // control command before the install
    int result;
  } cases[] = {
      {"all writes pass", nullptr, 1},
      {"the second piece is refused", "fail bootenv 103 -5 after 1", 0},
      {"the first piece is refused", "fail bootenv 103 -5 after 0", 0},
  };
  PowerOn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the failure set by the case before, which would otherwise carry over into this one.
    sim().Command("fail bootenv 103 0");
    if (c.fail) {
      ASSERT_EQ(sim().Command(c.fail), "ok\n");
    }
    log_.clear();
    EXPECT_EQ(Install(Image({{0, loader, ""}})), c.result) << log_;
    // The success text must appear exactly when the result is 1, so a refused piece must not be
    // reported as an update.
    EXPECT_EQ(log_.find("ARM Boot Update Success") != std::string::npos, c.result == 1) << log_;
  }
  // Each case installs the same bytes, so the loader from the first case still reads back whole
  // after the refused ones.
  EXPECT_EQ(Flash(0, loader.size()), loader);
  const std::string flog = sim().Command("flash log");
  EXPECT_NE(flog.find("addr=010000 len=16384 result=-5"), std::string::npos) << flog;
}

TEST_F(Installer, EnvironmentRescueWhenItStandsElsewhere) {
  PowerOn("env_addr = 3c0000\n");
  // The old layout: the MAC sector before the environment, the backup
  // after it.
  std::fstream f(Host("/sim/flash"), std::ios::in | std::ios::out | std::ios::binary);
  const Bytes mac = Pattern(8192, 11), env = Pattern(8192, 12), backup = Pattern(16384, 13);
  f.seekp(0x3B0000);
  f << mac;
  f.seekp(0x3C0000);
  f << env;
  f.seekp(0x3D0000);
  f << backup;
  // Closing pushes the buffered bytes into the flash file; the installer could otherwise read the
  // old content.
  f.close();
  const Bytes loader = Pattern(1000, 14);
  ASSERT_EQ(Install(Image({{0, loader, ""}})), 1) << log_;
  EXPECT_NE(log_.find("DeMerge:: Armboot Get Env Addr [0x003c0000]"), std::string::npos) << log_;
  EXPECT_EQ(Flash(MERGE_FLASH_MAC, 8192), mac);
  EXPECT_EQ(Flash(MERGE_FLASH_ENV, 8192), env);
  EXPECT_EQ(Flash(MERGE_FLASH_ENV_BACKUP1, 16384), backup);
  EXPECT_EQ(Flash(0, loader.size()), loader);
  EXPECT_NE(log_.find("DeMerge:: Erase old env backup sector [0x003d0000:16]!!"), std::string::npos) << log_;
  EXPECT_EQ(Flash(0x3D0000, 16), Bytes(16, '\xff'));
  // The erase covers the first 16 bytes of the old backup; the bytes right behind them keep their
  // content.
  EXPECT_EQ(Flash(0x3D0010, 16), backup.substr(16, 16));
  bool bootcmd = false;
  for (const auto& [k, v] : sim().boot_vars()) bootcmd |= k == "bootcmd" && v == "bootmsp i";
  EXPECT_TRUE(bootcmd);

  // A failing rescue write leaves the boot loader unwritten.
  sim().Command("fail bootenv 103 -5 after 1");
  // Different bytes from the first loader, so the flash check at the end can tell whether this one
  // was written. One write is let through before the refusal, which puts the failure inside the
  // rescue.
  const Bytes other = Pattern(1000, 15);
  log_.clear();
  EXPECT_EQ(Install(Image({{0, other, ""}})), 0);
  EXPECT_NE(log_.find("DeMerge:: Armboot Update Config Write Fail!!"), std::string::npos) << log_;
  EXPECT_EQ(Flash(0, loader.size()), loader);
}

TEST_F(Installer, ExtractionErrors) {
  PowerOn();
  // Skips the 36-byte member header, leaving the bare gzip stream.
  const Bytes gz = MemberBytes({6, "zipped", "z", true}).substr(36);
  // The plain data fills offsets 0 to 9 and the gzip stream starts at 10, which is the offset the
  // gzip cases use.
  Write("/home/data.bin", "0123456789" + gz);
  std::uint8_t field[20] = {};
  // The low byte of the big-endian unpacked size in the last four name bytes; "zipped" has 6
  // characters.
  field[19] = 6;
  struct Case {
    const char* what;
    const char* out;
    std::uint32_t size;
    std::uint16_t gzip;
    const std::uint8_t* name;
    off_t at;
    int result;
    const char* message;
  } cases[] = {
      {"plain", "/home/o", 10, 0, nullptr, 0, 1, "DeMerge:: ExtractFromMergedFile - [/home/o] [10]file extraction success"},
      {"gzip", "/home/o", static_cast<std::uint32_t>(gz.size()), 1, field, 10, 1, "[/home/o] ["},
      {"no path", nullptr, 10, 0, nullptr, 0, 0, "DeMerge:: ExtractFromMergedFile - Invalid file name"},
      {"no folder", "/none/o", 10, 0, nullptr, 0, 0, "DeMerge:: ExtractFromMergedFile - [/none/o] file open error"},
      {"gzip without its size", "/home/o", 10, 1, nullptr, 10, 0, "[/home/o] Zip Info is not included"},
      {"past the end", "/home/o", 10000, 0, nullptr, 0, 0, "DeMerge:: ExtractFromMergedFile - [/home/o] file extraction fail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(Host("/home/o"));
    log_.clear();
    int fd = ::open(Host("/home/data.bin").c_str(), O_RDONLY);
    ::lseek(fd, c.at, SEEK_SET);
    // The descriptor goes in by pointer because a gzip member can leave a new one in its place;
    // the position check and the close below therefore use the value after the call.
    EXPECT_EQ(ExtractFromMergedFile(&fd, c.out, c.size, c.gzip, "/home/data.bin", c.name), c.result);
    char text[4096];
    for (int n; (n = chan_out_read(0, text)) > 0;) log_.append(text, static_cast<std::size_t>(n));
    EXPECT_NE(log_.find(c.message), std::string::npos) << log_;
    EXPECT_EQ(std::filesystem::exists(Host("/home/o")), c.result == 1) << "a failed output goes";
    if (c.result == 1) {
      EXPECT_EQ(Read("/home/o"), Bytes(c.gzip ? "zipped" : "0123456789"));
      // The descriptor stands after the member, also a gzip member's new one.
      EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), c.at + static_cast<off_t>(c.size));
    }
    if (fd >= 0) ::close(fd);
  }
}

TEST_F(Installer, TarArchiveUnpacksInsideTheRoot) {
  PowerOn();
  const std::string src = Host("/tarsrc");
  std::filesystem::create_directories(src + "/opt");
  std::ofstream(src + "/opt/f.txt") << "from tar";
  const std::string tarball = Host("/t.tar");
  // Needs a tar program on the host. With -C the archive holds the relative name opt/f.txt, so
  // unpacking at the board's root gives /opt/f.txt.
  ASSERT_EQ(std::system(("tar -cf " + tarball + " -C " + src + " opt").c_str()), 0);
  std::ifstream t(tarball, std::ios::binary);
  std::stringstream s;
  s << t.rdbuf();
  ASSERT_EQ(Install(Image({{10, s.str(), ""}})), 1) << log_;
  EXPECT_EQ(Read("/opt/f.txt"), Bytes("from tar"));
  // The archive is written to the root as a working file and must be gone after unpacking.
  EXPECT_FALSE(Read("/execute.tar"));
  EXPECT_NE(log_.find("DeMerge:: TAR [/execute.tar] Write success  \r\n"), std::string::npos);
}

}  // namespace
