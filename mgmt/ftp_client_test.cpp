// The FTP client's reply parsers, and its attempts against a scripted
// server on loopback (the test's own network namespace holds port 21), on
// the download clock: minutes of waiting pass in moments.
#include "mgmt/ftp_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mgmt/download.h"
#include "mgmt/download_clock.h"
#include "mgmt/web_pages.h"
#include "platform/bootenv.h"
#include "platform/board_info.h"
#include "platform/config_store.h"
#include "platform/runtime_params.h"
#include "platform/watchdog.h"
#include "tests/support/sim_root.h"

namespace {

// Checks that the text ahead of the parenthesis is free, while both parentheses, in order, and six
// numbers from 0 to 255 are required.
TEST(FtpReplies, PasvRepliesGiveAddressAndPort) {
  struct Case {
    const char* reply;
    int ok;
    const char* addr;
    int port;
  };
  // The accepted rows cover a usual port (26 * 256 + 133 = 6789), a zero high byte (21) and the
  // highest port (255 * 256 + 255 = 65535).
  const Case cases[] = {
      {"227 Entering Passive Mode (10,10,10,3,26,133).", 1, "10.10.10.3", 6789},
      {"227 =(127,0,0,1,0,21)", 1, "127.0.0.1", 21},
      {"227 (1, 2, 3, 4, 255, 255)", 1, "1.2.3.4", 65535},
      {"227 Entering Passive Mode 10,10,10,3,26,133", 0, nullptr, 0},
      {"227 (10,10,10,3,26)", 0, nullptr, 0},
      {"227 (10,10,10,3,26,133", 0, nullptr, 0},
      {"227 )10,10,10,3,26,133(", 0, nullptr, 0},
      {"227 (10,10,10,300,26,133)", 0, nullptr, 0},
      {"227 (a,b,c,d,e,f)", 0, nullptr, 0},
      {"", 0, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    std::uint32_t a = 0;
    std::uint16_t p = 0;
    ASSERT_EQ(FtpParsePasvReply(c.reply, &a, &p), c.ok);
    if (!c.ok) continue;
    char text[16];
    // The parser gives the address in network order, which is what inet_ntop takes, so no
    // conversion stands between them.
    inet_ntop(AF_INET, &a, text, sizeof text);
    EXPECT_STREQ(text, c.addr);
    EXPECT_EQ(p, c.port);
  }
}

TEST(FtpReplies, TheSizeIsThe150RepliesSecondWord) {
  struct Case {
    const char* reply;
    int size;
  };
  // Everything but a positive number that fills the second word means no announced size.
  // 99999999999 fits a 64-bit long and is turned down by the int bound instead.
  const Case cases[] = {
      {"150 1048576 bytes follow", 1048576}, {"150 Opening BINARY mode data connection", 0},
      {"150", 0}, {"150 12abc", 0}, {"150 -5", 0}, {"150 99999999999", 0}, {"150 0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(FtpAnnouncedSize(c.reply), c.size) << c.reply;
}

// The virtual clock in milliseconds. It is atomic so that it can be read whichever thread asks.
std::atomic<std::uint64_t> g_now{0};
std::uint64_t Now() { return g_now.load(); }
// Virtual time runs 50 times faster than the real one, so the scripted
// server (a real thread) keeps up.
void Sleep(int ms) {
  // A virtual 10 ms costs 200 microseconds, so a 60 s retry pause takes 1.2 s of real time.
  g_now += static_cast<std::uint64_t>(ms);
  usleep(static_cast<useconds_t>(ms) * 20);
}
std::vector<std::string> g_resets;
// Records the reason instead of restarting, so _FtpClientThread returns to the test.
void RecReset(const char* reason) { g_resets.emplace_back(reason); }

// Answers each connection's commands from a table (command word -> reply)
// and records every line it got, one list per connection.
class ScriptedServer {
 public:
  // The socket listens before the thread starts, so a client may connect as soon as the
  // constructor is done. The backlog holds it until Run accepts.
  explicit ScriptedServer(std::vector<std::pair<std::string, std::string>> answers) : answers_(std::move(answers)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(FTP_SERVER_PORT);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(fd_, 4);
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedServer() {
    Stop();
    close(fd_);
  }
  // Ends the server thread: its records may be read from here on.
  void Stop() {
    // Run looks at the flag between its short polls. The destructor calls Stop again after a test
    // did, which the joinable check allows.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::vector<std::string>> sessions;
  std::vector<std::string> peers;
  // With a file: PASV opens a data listener, RETR announces `announce`
  // (nullptr: no size) and sends the file on the data connection after
  // reading what the client sends first (macs), then 226.
  std::string file;
  const char* announce = nullptr;
  // Set these fields before the client runs, since the server thread reads them when PASV or RETR
  // arrives.
  bool serve_data = false;
  std::vector<std::string> macs;

 private:
  // Serves one connection at a time, so the lists grow in the order of the client's attempts.
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const int c = accept(fd_, reinterpret_cast<sockaddr*>(&from), &fl);
      if (c < 0) continue;
      // The client's source port, which shows whether each attempt used the fixed control port.
      peers.push_back(std::to_string(ntohs(from.sin_port)));
      sessions.emplace_back();
      Say(c, "220 ready");
      std::string buf;
      // Only empty polls count, so about 5 s of silence in all, in real time, ends a session whose
      // client neither speaks nor closes.
      for (int idle = 0; idle < 500 && !stop_;) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 10) <= 0) {
          ++idle;
          continue;
        }
        char b[512];
        const ssize_t n = recv(c, b, sizeof b, 0);
        if (n <= 0) break;
        buf.append(b, static_cast<std::size_t>(n));
        // A line may arrive in pieces; the unfinished rest stays in buf for the next recv.
        for (std::size_t e; (e = buf.find("\r\n")) != std::string::npos; buf.erase(0, e + 2)) {
          const std::string line = buf.substr(0, e);
          sessions.back().push_back(line);
          const std::string word = line.substr(0, line.find(' '));
          if (serve_data && word == "PASV") {
            Pasv(c);
            continue;
          }
          if (serve_data && word == "RETR") {
            Retr(c);
            continue;
          }
          // A command that is not in the table gets no answer, only its record.
          for (const auto& [w, reply] : answers_)
            if (w == word) Say(c, reply);
        }
      }
      close(c);
    }
  }
  void Pasv(int c) {
    data_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname then reads back for the 227
    // reply.
    bind(data_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(data_fd_, 1);
    socklen_t al = sizeof a;
    getsockname(data_fd_, reinterpret_cast<sockaddr*>(&a), &al);
    const int port = ntohs(a.sin_port);
    // The port is split into two bytes: 40001 becomes 156 and 65, as 156 * 256 + 65 = 40001.
    Say(c, "227 Entering Passive Mode (127,0,0,1," + std::to_string(port >> 8) + "," + std::to_string(port & 255) +
               ")");
  }
  void Retr(int c) {
    Say(c, announce ? std::string("150 ") + announce : std::string("150 Opening BINARY mode"));
    pollfd p{data_fd_, POLLIN, 0};
    if (poll(&p, 1, 3000) <= 0) return;
    const int d = accept(data_fd_, nullptr, nullptr);
    std::string mac;
    // Reads no more than the 12 characters of the MAC and gives up after about 3 s of silence; the
    // image is sent only afterwards.
    for (int i = 0; i < 300 && mac.size() < 12; ++i) {
      pollfd q{d, POLLIN, 0};
      if (poll(&q, 1, 10) <= 0) continue;
      char b[12];
      const ssize_t n = recv(d, b, 12 - mac.size(), 0);
      if (n <= 0) break;
      mac.append(b, static_cast<std::size_t>(n));
    }
    macs.push_back(mac);
    for (std::size_t off = 0; off < file.size();) {
      const ssize_t n = send(d, file.data() + off, file.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    // Closed before the 226 is sent, so the client can see the end of the data even when the file
    // was cut short or no size was announced.
    close(d);
    close(data_fd_);
    Say(c, "226 Transfer complete");
  }
  int data_fd_ = -1;
  static void Say(int c, const std::string& s) {
    const std::string l = s + "\r\n";
    // The client may already have closed; without MSG_NOSIGNAL that would end the test process
    // with SIGPIPE.
    send(c, l.data(), l.size(), MSG_NOSIGNAL);
  }
  std::vector<std::pair<std::string, std::string>> answers_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Gives each test a powered-on simulated board, a loopback address, a known MAC, the virtual clock
// and a recorded restart, so the real thread function can run to its end inside the test.
class FtpThread : public ::testing::Test {
 protected:
  FtpThread() : root_(tkrb::test::QuietOptions()) {
    // The watchdog the downloads switch on again is never refreshed here.
    board::sim::WriteFileAtomic(root_.Path("/sim/board.conf"), "watchdog_timeout_ms = 3600000\n");
    EXPECT_EQ(root_.sim().PowerOn(), 0);
    bootenv_forget();
    EXPECT_EQ(GW_OpenBootEnv(), 0);
    EXPECT_EQ(ConfigParamInit(), 0);
    // The client binds its control socket to this address, so it has to be loopback like the
    // server's.
    g_dwOwnIp = htonl(INADDR_LOOPBACK);
    const std::uint8_t mac[6] = {0x00, 0x11, 0x22, 0xAB, 0xcd, 0x0e};
    std::memcpy(g_aucOwnMac, mac, 6);
    g_now = 0;
    g_resets.clear();
    // Clears a download claim left standing, since the client keeps its own until a restart that
    // does not happen here.
    g_bDownloading = 0;
    DlSetClock(Now, Sleep);
    DownloadSetReset(RecReset);
  }
  ~FtpThread() override {
    // The clock and reset hooks point into this test file and are taken out again after each test.
    DlSetClock(nullptr, nullptr);
    DownloadSetReset(nullptr);
  }
  tkrb::test::SimRoot root_;
};

TEST_F(FtpThread, ARefusedPasswordEndsEachOfThreeAttemptsWithQuitFalseThenRestarts) {
  ConfigSetParam("GUSPIPADDRESS", "127.0.0.1");
  ConfigSetParam("UPGR_MODE", "");
  ConfigSetParam(FTP_PASSWORD_KEY, "s3cret");
  // Switched off beforehand, so the last check proves that the thread itself switches it on.
  WATCHDOG_DISABLE();
  // The 530 meets state 2, where 230 is expected, so the dialogue jumps from PASS to QUIT FALSE
  // without TYPE.
  ScriptedServer srv({{"USER", "331 password"}, {"PASS", "530 no"}, {"QUIT", "220 bye"}});
  _FtpClientThread(nullptr);
  srv.Stop();
  ASSERT_EQ(srv.sessions.size(), 3u);
  for (const auto& s : srv.sessions)
    EXPECT_EQ(s, (std::vector<std::string>{"USER user 001122abcd0e", "PASS s3cret", "QUIT FALSE"}));
  // From the fixed control port each time.
  EXPECT_EQ(srv.peers, (std::vector<std::string>{"6790", "6790", "6790"}));
  EXPECT_EQ(g_resets, std::vector<std::string>{"reboot when upgrade fails"});
  // Two pauses of 60 s between the attempts and one after the last.
  EXPECT_GE(g_now.load(), 180000u);
  EXPECT_EQ(g_bWatchdogEnable.load(), 1);
}

struct Install {
  std::string path, content;
};
std::vector<Install> g_installs;
// The installer's answer: 1 accepts the image, 0 refuses it.
int g_answer = 1;
std::string ReadHost(const std::string& p) {
  std::string out;
  if (FILE* f = std::fopen(p.c_str(), "rb")) {
    char b[65536];
    for (std::size_t n; (n = std::fread(b, 1, sizeof b, f)) > 0;) out.append(b, n);
    std::fclose(f);
  }
  return out;
}
tkrb::test::SimRoot* g_root = nullptr;
// Copies the file while it still exists, as it is deleted here or dropped by the client soon
// after.
int RecDeMerge(const char*, const char* path, int del) {
  const std::string host = g_root->Path(path);
  g_installs.push_back({path, ReadHost(host)});
  if (del) unlink(host.c_str());
  return g_answer;
}
int NoExtract(const char*, const char*) { return 0; }
// Reports 1 GiB free, so the space limit does not interfere with the 150000-byte image.
std::uint32_t Free(const char*) { return 1u << 30; }
constexpr DownloadInstaller kRecorder{RecDeMerge, NoExtract, Free};

TEST_F(FtpThread, APassiveTransferIsInstalledOnlyWholeAndOnce) {
  struct Case {
    const char* what;
    const char* announce;  // the 150 reply's words after the code
    std::size_t sent;      // bytes the server sends of the image
    int installer;
    // Whether the installer is called at all, not whether it accepts: the refused row has true
    // here and 0 as its answer.
    bool installed;
    const char* quit;
    const char* reset;
  };
  // Not a multiple of the 65536-byte stage, so each whole transfer also has to write a rest of
  // 18928 bytes.
  const std::size_t size = 150000;
  const Case cases[] = {
      {"sized", "150000 bytes", size, 1, true, "QUIT TRUE", "FTP Upgrade Complete and Reset"},
      {"no size", "Opening BINARY mode", size, 1, true, "QUIT TRUE", "FTP Upgrade Complete and Reset"},
      {"short", "150000 bytes", size - 1000, 1, false, "QUIT FALSE", "reboot when upgrade fails"},
      {"refused", "150000 bytes", size, 0, true, "QUIT FALSE", "reboot when upgrade fails"},
  };
  g_root = &root_;
  DownloadSetInstaller(&kRecorder);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_installs.clear();
    g_resets.clear();
    g_answer = c.installer;
    ConfigSetParam("GUSPIPADDRESS", "127.0.0.1");
    ConfigSetParam("UPGR_MODE", "PASV");
    ConfigSetParam("UPGR_SERV", "");
    // Set anew for each case, so the check at the end shows whether the order was used up.
    ConfigSetParam("UPGRADE", "YES");
    std::string image(size, '\0');
    // i * 31 alone repeats every 256 bytes; the slow second term makes a lost, doubled or swapped
    // piece show up in the comparison.
    for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<char>(i * 31 + i / 1000);
    ScriptedServer srv({{"USER", "331 password"}, {"PASS", "230 in"}, {"TYPE", "200 binary"}, {"QUIT", "220 bye"}});
    srv.serve_data = true;
    srv.file = image.substr(0, c.sent);
    // A row without "bytes" passes nullptr, and the server then sends its own text without a size.
    srv.announce = std::string(c.announce).find("bytes") != std::string::npos ? c.announce : nullptr;
    _FtpClientThread(nullptr);
    srv.Stop();
    ASSERT_FALSE(srv.sessions.empty());
    // QUIT is the last command of a session, so its argument is the verdict the server was given.
    EXPECT_EQ(srv.sessions[0].back(), c.quit);
    EXPECT_EQ(srv.macs[0], "001122abcd0e");
    EXPECT_EQ(g_resets, std::vector<std::string>{c.reset});
    // Each attempt installs its whole image once; a short one never.
    const std::size_t attempts = std::string(c.reset) == "reboot when upgrade fails" ? 3 : 1;
    EXPECT_EQ(srv.sessions.size(), attempts);
    ASSERT_EQ(g_installs.size(), c.installed ? attempts : 0u);
    for (const auto& i : g_installs) {
      EXPECT_EQ(i.path, "/home/QX47Wdown.rom");
      EXPECT_TRUE(i.content == image);
    }
    char v[16];
    EXPECT_EQ(ConfigGetParam("UPGRADE", v, sizeof v), 0);
    // The order is cleared only when the installer accepted; after a short or refused image it
    // still stands.
    EXPECT_STREQ(v, c.installer == 1 && c.installed ? "NO" : "YES");
    EXPECT_EQ(g_bDownloading.load(), 1);  // held until the restart
    // Nothing restarts here, so the claim has to be cleared by hand or the next case would find
    // the downloader busy.
    g_bDownloading = 0;
  }
  // The recorder reads through g_root, which points at this fixture, so both are taken out
  // together.
  DownloadSetInstaller(nullptr);
  g_root = nullptr;
}

TEST_F(FtpThread, AnotherDownloadRunningEndsTheThreadWithoutARestart) {
  // With the claim held by another owner the thread leaves before it opens a socket, which is why
  // this test needs no server.
  ASSERT_EQ(DownloadClaim(DL_OWNER_WEB), 1);
  WATCHDOG_DISABLE();
  _FtpClientThread(nullptr);
  EXPECT_TRUE(g_resets.empty());
  // The refused thread must not have taken over or released the other owner's claim.
  EXPECT_EQ(DownloadOwnerNow(), DL_OWNER_WEB);
  EXPECT_EQ(g_bWatchdogEnable.load(), 1);
  DownloadRelease();
}

}  // namespace
