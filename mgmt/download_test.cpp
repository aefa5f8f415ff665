// The download front ends on a simulated board root: web uploads through
// WebUploadCallback as the web server calls it, and the TFTP thread against
// the scripted server, with the installer replaced by a recorder.
#include "mgmt/download.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mgmt/http_server.h"
#include "mgmt/merge_install.h"
#include "mgmt/tftp_test_peer.h"
#include "platform/bootenv.h"
#include "platform/board_info.h"
#include "platform/config_store.h"
#include "platform/watchdog.h"
#include "tests/support/sim_root.h"

namespace {

using namespace tftp_peer;

// One demerge call as recorded; content is read at the time of the call, since the file may be
// deleted right after.
struct Install {
  std::string dir, path, content;
  int del;
};
std::vector<Install> g_installs;
std::vector<std::string> g_extracts;
std::vector<std::string> g_resets;
int g_answer = 1;
unsigned g_free = 100u << 20;
// The recorders are plain function pointers and cannot capture the fixture, so its root and their
// answers pass through globals.
tkrb::test::SimRoot* g_root = nullptr;

std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Stands in for DeMergeFile: records the image, then deletes it when asked to, even when it
// answers with a failure. g_answer picks the result, such as 1 installed or -2 refused by
// revision.
int RecDeMerge(const char* dir, const char* path, int del) {
  const std::string host = g_root->Path(path);
  g_installs.push_back({dir, path, ReadFile(host), del});
  if (del) std::filesystem::remove(host);
  return g_answer;
}
// Joins set, path and content with spaces so that a test compares the whole call as one string.
int RecExtract(const char* set, const char* path) {
  g_extracts.push_back(std::string(set) + " " + path + " " + ReadFile(g_root->Path(path)));
  std::filesystem::remove(g_root->Path(path));
  return g_answer;
}
std::uint32_t Free(const char*) { return g_free; }
constexpr DownloadInstaller kRecorder{RecDeMerge, RecExtract, Free};
void RecReset(const char* reason) { g_resets.emplace_back(reason); }

// Tells a missing key apart from an empty one, which the Key of the download code does not.
std::string Key(const char* k) {
  char v[128];
  return ConfigGetParam(k, v, sizeof v) == CONFIG_OK ? v : "<absent>";
}

// Sets up a powered-on simulated board with its boot environment and configuration for each test,
// and swaps the installer, restart, clock and log for recorders. The download state itself is
// global and outlives a test, so the claim flag and the recorders are reset here.
class Download : public ::testing::Test {
 protected:
  Download() : root_(tkrb::test::QuietOptions()) {
    g_root = &root_;
    // The watchdog the downloads switch on again is never refreshed here.
    board::sim::WriteFileAtomic(root_.Path("/sim/board.conf"), "watchdog_timeout_ms = 3600000\n");
    EXPECT_EQ(root_.sim().PowerOn(), 0);
    bootenv_forget();
    EXPECT_EQ(GW_OpenBootEnv(), 0);
    EXPECT_EQ(ConfigParamInit(), 0);
    g_installs.clear();
    g_extracts.clear();
    g_resets.clear();
    g_answer = 1;
    g_free = 100u << 20;
    g_now = 0;
    g_log.clear();
    g_bDownloading = 0;
    DownloadSetInstaller(&kRecorder);
    DownloadSetReset(RecReset);
    DlSetClock(Now, Sleep);
    DlSetLogHook(Log);
  }
  ~Download() override {
    // Puts the real functions back before g_root goes, as the recorders would use a null root.
    DownloadSetInstaller(nullptr);
    DownloadSetReset(nullptr);
    DlSetClock(nullptr, nullptr);
    DlSetLogHook(nullptr);
    g_root = nullptr;
  }
  // An upload as the web server hands it over: pieces of 1024, the rest
  // with the last flag. Returns the answer to the last piece; answers
  // of the other pieces go to *others.
  static int Upload(const std::string& name, const std::string& data, int kind = 0, std::vector<int>* others = nullptr,
                    std::uint32_t set = 7) {
    std::size_t off = 0;
    // Only the first call carries this flag; a file shorter than the window goes in one call with
    // first and last set together.
    std::uint8_t flags = HTTP_UPLOAD_FIRST;
    const auto* d = reinterpret_cast<const unsigned char*>(data.data());
    // The server keeps up to 2000 bytes in its window: the last piece
    // holds what is left after the 1024-byte pieces cut from a full one.
    while (data.size() - off >= HTTP_WINDOW) {
      const int r = WebUploadCallback(kind, set, name.c_str(), flags, d + off, HTTP_PIECE);
      if (others) others->push_back(r);
      off += HTTP_PIECE;
      flags = 0;
    }
    // 5000 bytes make three pieces of 1024 and a last one of 1928. The last call is made even with
    // 0 bytes, as for an empty file.
    return WebUploadCallback(kind, set, name.c_str(), static_cast<std::uint8_t>(flags | HTTP_UPLOAD_LAST), d + off,
                             static_cast<int>(data.size() - off));
  }
  // What has to hold after a web upload however it ended: claim released, both web staging files
  // gone, watchdog on. The TFTP staging file is checked in the TFTP tests.
  void ExpectIdle() {
    EXPECT_EQ(g_bDownloading.load(), 0);
    EXPECT_EQ(DownloadOwnerNow(), DL_OWNER_NONE);
    EXPECT_EQ(g_iDownloadFd, -1);
    EXPECT_FALSE(std::filesystem::exists(root_.Path("/home/QX47Wup.rom")));
    EXPECT_FALSE(std::filesystem::exists(root_.Path(DOWNLOAD_PROMPT_PATH)));
    EXPECT_EQ(g_bWatchdogEnable.load(), 1);
  }
  void Touch(const std::string& board_path, const std::string& text = "old") {
    std::ofstream(root_.Path(board_path), std::ios::binary) << text;
  }
  // Compares whole lines, so the text needs its line ending as well.
  static bool Logged(const std::string& text) {
    for (const auto& l : g_log)
      if (l == text) return true;
    return false;
  }
  tkrb::test::SimRoot root_;
};

TEST_F(Download, AWebImageIsStagedUnderItsOwnNameAndInstalledWhole) {
  struct Case {
    const char* name;
    std::size_t size;
    int installer;
    bool installed;
    int answer;
  };
  const Case cases[] = {
      {"QX47W_new.rom", 70000, 1, true, 1},
      {"C:\\images\\qx47w_new.rom", 3000, 1, true, 1},  // after the backslash, any case
      {"QX47W_new.rom", 4u << 20, 1, true, 1},
      {"QX47W_new.rom", 1, 1, true, 1},
      {"QX47W_new.rom", 5000, 0, true, 0},    // the installer refused it
      {"QX47W_new.rom", 5000, -2, true, 0},   // refused by revision: 254 is no success
      {"QX47W", 5000, 1, false, 0},           // fails the name check: discarded
      {"config1", 5000, 1, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.size));
    g_installs.clear();
    g_log.clear();
    g_answer = c.installer;
    // Matches the pattern from its third character on, so an accepted name deletes it and a
    // discarded one leaves it.
    Touch("/home/AB47Wold.rom");
    Touch("/home/config1", "store");
    const std::string data = Pattern(c.size);
    std::vector<int> others;
    EXPECT_EQ(Upload(c.name, data, 0, &others), c.answer);
    // Pieces answer 1024 while buffered and 65536 when one triggers a write; 0 would mean the
    // upload failed midway.
    for (int r : others) EXPECT_NE(r, 0);
    if (c.installed) {
      ASSERT_EQ(g_installs.size(), 1u);
      EXPECT_EQ(g_installs[0].dir, "/home/http");
      EXPECT_EQ(g_installs[0].path, "/home/QX47Wup.rom");
      EXPECT_EQ(g_installs[0].del, 1);
      // Not EXPECT_EQ, which would print up to 4 MiB of image on a mismatch.
      EXPECT_TRUE(g_installs[0].content == data);
      // Older images of the model went first; nothing else did.
      EXPECT_FALSE(std::filesystem::exists(root_.Path("/home/AB47Wold.rom")));
    } else {
      EXPECT_TRUE(g_installs.empty());
      EXPECT_TRUE(std::filesystem::exists(root_.Path("/home/AB47Wold.rom")));
    }
    EXPECT_EQ(ReadFile(root_.Path("/home/config1")), "store");
    ExpectIdle();
  }
}

TEST_F(Download, SeventyThousandBytesAreWrittenAsOne64KPieceAndTheRest) {
  EXPECT_EQ(Upload("QX47W_new.rom", Pattern(70000)), 1);
  // The 64th piece brings the buffer to exactly 65536 bytes, which is the first amount that is
  // written.
  EXPECT_TRUE(Logged("Download File [65536] Write[65536] \r\n"));
  // Three more pieces of 1024 and a last one of 1392 make 4464.
  EXPECT_TRUE(Logged("Download File [70000] Write[4464] \r\n"));
}

TEST_F(Download, UploadsThatCannotEndWellInstallNothingAndLeaveNoTrace) {
  // Aborted by the web server after two pieces.
  const std::string data = Pattern(5000);
  const auto* d = reinterpret_cast<const unsigned char*>(data.data());
  // 1024 is the count only buffered so far, still far below the 65536 of a write.
  EXPECT_EQ(WebUploadCallback(0, 0, "QX47W_a.rom", HTTP_UPLOAD_FIRST, d, 1024), 1024);
  EXPECT_EQ(g_bDownloading.load(), 1);
  EXPECT_EQ(g_bWatchdogEnable.load(), 0);
  EXPECT_EQ(WebUploadCallback(0, 0, "QX47W_a.rom", 0, d, 1024), 1024);
  EXPECT_EQ(WebUploadCallback(0, 0, "QX47W_a.rom", HTTP_UPLOAD_ABORTED, nullptr, 0), 0);
  ExpectIdle();
  // Larger than /home had free at the start.
  g_free = 3000;
  std::vector<int> others;
  // The pieces add up to 1024, 2048 and 3072: the third passes 3000 and ends the download, and the
  // last piece is answered 0 because g_webFailed is set.
  EXPECT_EQ(Upload("QX47W_a.rom", Pattern(5000), 0, &others), 0);
  ExpectIdle();
  g_free = 100u << 20;
  // Names that name no file: the pieces are taken, the end fails.
  for (const char* bad : {"", ".", "..", "a/QX47W.rom"}) {
    others.clear();
    EXPECT_EQ(Upload(bad, Pattern(3000), 0, &others), 0) << bad;
    for (int r : others) EXPECT_EQ(r, 1);
  }
  EXPECT_TRUE(g_installs.empty());
  ExpectIdle();
  // An empty file.
  EXPECT_EQ(Upload("QX47W_a.rom", ""), 0);
  // Nothing received makes DownloadWriteChunk return 0 even for the last piece.
  EXPECT_TRUE(g_installs.empty());
  ExpectIdle();
  // Both are refused with -1 before any claim is made, so the module stays idle.
  EXPECT_EQ(WebUploadCallback(0, 0, nullptr, 1, d, 1), -1);
  EXPECT_EQ(WebUploadCallback(0, 0, "x", 1, nullptr, 1), -1);
}

TEST_F(Download, AnUploadDuringAnotherDownloadIsDroppedAndTouchesNothingOfIt) {
  ASSERT_EQ(DownloadOpenFile("TFTP", "QX47W____,rom"), 1);
  // The comma expression fills the buffer before 4 is passed as the count; final is 1, so the four
  // bytes go to the file at once.
  ASSERT_EQ(DownloadWriteChunk((std::memcpy(DownloadWritePos(), "tftp", 4), 4), 1), 4);
  std::vector<int> others;
  // The name would match, but the claim fails before DeleteHomeFiles is reached, so the running
  // TFTP file survives.
  EXPECT_EQ(Upload("QX47W_new.rom", Pattern(5000), 0, &others), 0);
  for (int r : others) EXPECT_EQ(r, 1);
  EXPECT_EQ(Upload("prompts.pak", Pattern(3000), 1), 0);
  EXPECT_TRUE(g_extracts.empty());
  EXPECT_EQ(DownloadOwnerNow(), DL_OWNER_TFTP);
  EXPECT_EQ(g_bDownloading.load(), 1);
  // The claim and the file are still intact: only the four TFTP bytes reach the installer.
  EXPECT_EQ(_DownloadTerminate(), 1);
  ASSERT_EQ(g_installs.size(), 1u);
  EXPECT_EQ(g_installs[0].path, "/home/QX47W____,rom");
  EXPECT_EQ(g_installs[0].content, "tftp");
}

TEST_F(Download, APromptPackIsUnpackedFromAStagingFileThatIsNeverServed) {
  const std::string data = Pattern(4000);
  g_answer = 1;
  // The browser's name is only checked, so index.htm overwrites no page.
  EXPECT_EQ(Upload("index.htm", data, 1, nullptr, 3), 1);
  ASSERT_EQ(g_extracts.size(), 1u);
  EXPECT_EQ(g_extracts[0], std::string("3 ") + DOWNLOAD_PROMPT_PATH + " " + data);
  EXPECT_EQ(HttpFileTypeOf("prompt_upload.pak"), -1);
  EXPECT_TRUE(g_installs.empty());
  ExpectIdle();
  g_answer = 0;
  EXPECT_EQ(Upload("p.pak", data, 1), 0);
  ExpectIdle();
}

// requested is null where no server can answer, so that neither a transfer nor a restart is
// expected.
struct TftpOrder {
  const char* mode;
  const char* serv;
  const char* file;
  const char* gusp;
  const char* server_logged;
  const char* requested;
};

TEST_F(Download, TheTftpThreadChoosesServerAndFile) {
  const TftpOrder orders[] = {
      {"FIXED", "127.0.0.1", "gw.img", "10.1.1.1", "127.0.0.1", "gw.img"},
      {"FIXED", "127.0.0.1", "", "10.1.1.1", "127.0.0.1", "47W"},
      {"FIXED", "", "gw.img", "127.0.0.1", "127.0.0.1", "47W"},
      {"", "10.1.1.1", "gw.img", "127.0.0.1", "127.0.0.1", "47W"},
      {"", "", "", "", "10.10.10.1", nullptr},
  };
  for (const auto& o : orders) {
    SCOPED_TRACE(std::string(o.mode) + "/" + o.serv + "/" + o.file + "/" + o.gusp);
    g_log.clear();
    g_resets.clear();
    g_installs.clear();
    ConfigSetParam("UPGR_MODE", o.mode);
    ConfigSetParam("UPGR_SERV", o.serv);
    ConfigSetParam("UPGR_FILENAME", o.file);
    ConfigSetParam("GUSPIPADDRESS", o.gusp);
    ConfigSetParam("UPGRADE", "YES");
    Server srv("image");
    _RomdDownFromGusp(nullptr);
    EXPECT_TRUE(Logged(std::string("from [GUSP Address is ") + o.server_logged + "] start!! \r\n"));
    if (o.requested) {
      ASSERT_FALSE(srv.requests.empty());
      const Bytes& r = srv.requests[0].packet;
      // A TFTP request holds a two-byte opcode and then the file name.
      EXPECT_EQ(std::string(r.begin() + 2, r.begin() + 2 + static_cast<long>(std::strlen(o.requested))), o.requested);
      EXPECT_EQ(g_resets, std::vector<std::string>{"Download complete!!"});
    } else {
      EXPECT_TRUE(g_resets.empty());
    }
    EXPECT_EQ(Logged(">>> Start : _RomdDownFromGusp \r\n"), std::string(o.mode) != "FIXED");
  }
}

TEST_F(Download, TheTftpThreadInstallsOnlyAWholeImageAndReportsOnlySuccess) {
  struct Case {
    const char* what;
    int installer;
    int cut_after;  // the server goes silent after this block (0: never)
    int attempts;
    bool reset;
    bool upgrade_ok;
  };
  const Case cases[] = {
      {"installed", 1, 0, 1, true, true},
      {"refused by revision", -2, 0, 1, false, false},
      {"installer failed", 0, 0, 10, false, false},
      {"cut transfer", 1, 2, 10, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_answer = c.installer;
    g_installs.clear();
    g_resets.clear();
    g_now = 0;
    ConfigSetParam("UPGR_MODE", "FIXED");
    ConfigSetParam("UPGR_SERV", "127.0.0.1");
    ConfigSetParam("UPGR_FILENAME", "47W");
    ConfigSetParam("UPGR_METHOD", "TFTP");
    ConfigSetParam("UPGRADE", "YES");
    ConfigCommit();
    WATCHDOG_DISABLE();
    const std::string image = Pattern(3000);
    Server srv(image);
    // Blocks 1 and 2 arrive and the rest do not, so the session never reaches its last block and
    // the attempt is abandoned.
    if (c.cut_after) srv.edit = [&](int b, Bytes&, int) { return b <= c.cut_after; };
    _RomdDownFromGusp(nullptr);
    // A failing installer still sees a whole image on each of ten attempts; a cut transfer never
    // gets that far.
    const std::size_t whole = c.cut_after ? 0u : static_cast<std::size_t>(c.attempts);
    ASSERT_EQ(g_installs.size(), whole);
    for (const auto& i : g_installs) {
      EXPECT_EQ(i.path, "/home/QX47W____,rom");
      EXPECT_TRUE(i.content == image);
    }
    EXPECT_EQ(srv.requests.size(), static_cast<std::size_t>(c.attempts));
    std::size_t oks = 0;
    // A six-byte acknowledgement with 0xFF at offset 4 is counted as the upgrade report.
    for (const auto& a : srv.acks) oks += a.packet.size() == 6 && a.packet[4] == 0xFF;
    EXPECT_EQ(oks, c.upgrade_ok ? 5u : 0u);
    EXPECT_EQ(g_resets.size(), c.reset ? 1u : 0u);
    EXPECT_EQ(Key("UPGRADE"), c.reset ? "NO" : "YES");
    EXPECT_EQ(Key("UPGR_MODE"), c.reset ? "<absent>" : "FIXED");
    EXPECT_FALSE(std::filesystem::exists(root_.Path("/home/QX47W____,rom")));
    EXPECT_EQ(g_bDownloading.load(), 0);
    EXPECT_EQ(g_bWatchdogEnable.load(), 1);
    if (c.attempts == 10) {
      // Simulated milliseconds: ten pauses of 30 s each.
      EXPECT_GE(g_now, 10u * 30000u);
    }
  }
}

TEST_F(Download, ATftpImageLargerThanHomeIsAbortedWithDiskFull) {
  g_free = 1500;
  ConfigSetParam("UPGR_MODE", "FIXED");
  ConfigSetParam("UPGR_SERV", "127.0.0.1");
  Server srv(Pattern(3000));
  EXPECT_EQ(_DownloadImageToFlashWithCRC(htonl(INADDR_LOOPBACK), "47W"), 0);
  srv.Turn();
  ASSERT_EQ(srv.errors.size(), 1u);
  // Opcode 5 is an error, code 3 disk full, with an empty message.
  EXPECT_EQ(srv.errors[0].packet, (Bytes{0, 5, 0, 3, 0, 0}));
  EXPECT_TRUE(g_installs.empty());
  EXPECT_FALSE(std::filesystem::exists(root_.Path("/home/QX47W____,rom")));
  EXPECT_EQ(g_bDownloading.load(), 0);
}

TEST_F(Download, PlainTftpInstallsWithoutUpgradeOk) {
  const std::string image = Pattern(1024);
  Server srv(image, false);
  EXPECT_EQ(DownloadImageToFlashPlain(htonl(INADDR_LOOPBACK), "47W"), 1);
  srv.Turn();
  ASSERT_EQ(g_installs.size(), 1u);
  EXPECT_TRUE(g_installs[0].content == image);
  // 1024 bytes fill two blocks of 512, so an empty third one marks the end.
  EXPECT_EQ(srv.AckedBlocks(), (std::vector<int>{1, 2, 3}));
}

}  // namespace
