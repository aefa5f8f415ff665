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

TEST(FtpReplies, PasvRepliesGiveAddressAndPort) {
  struct Case {
    const char* reply;
    int ok;
    const char* addr;
    int port;
  };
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
  const Case cases[] = {
      {"150 1048576 bytes follow", 1048576}, {"150 Opening BINARY mode data connection", 0},
      {"150", 0}, {"150 12abc", 0}, {"150 -5", 0}, {"150 99999999999", 0}, {"150 0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(FtpAnnouncedSize(c.reply), c.size) << c.reply;
}

std::atomic<std::uint64_t> g_now{0};
std::uint64_t Now() { return g_now.load(); }
// Virtual time runs 50 times faster than the real one, so the scripted
// server (a real thread) keeps up.
void Sleep(int ms) {
  g_now += static_cast<std::uint64_t>(ms);
  usleep(static_cast<useconds_t>(ms) * 20);
}
std::vector<std::string> g_resets;
void RecReset(const char* reason) { g_resets.emplace_back(reason); }

// Answers each connection's commands from a table (command word -> reply)
// and records every line it got, one list per connection.
class ScriptedServer {
 public:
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
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::vector<std::string>> sessions;
  std::vector<std::string> peers;

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const int c = accept(fd_, reinterpret_cast<sockaddr*>(&from), &fl);
      if (c < 0) continue;
      peers.push_back(std::to_string(ntohs(from.sin_port)));
      sessions.emplace_back();
      Say(c, "220 ready");
      std::string buf;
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
        for (std::size_t e; (e = buf.find("\r\n")) != std::string::npos; buf.erase(0, e + 2)) {
          const std::string line = buf.substr(0, e);
          sessions.back().push_back(line);
          const std::string word = line.substr(0, line.find(' '));
          for (const auto& [w, reply] : answers_)
            if (w == word) Say(c, reply);
        }
      }
      close(c);
    }
  }
  static void Say(int c, const std::string& s) {
    const std::string l = s + "\r\n";
    send(c, l.data(), l.size(), MSG_NOSIGNAL);
  }
  std::vector<std::pair<std::string, std::string>> answers_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class FtpThread : public ::testing::Test {
 protected:
  FtpThread() : root_(tkrb::test::QuietOptions()) {
    // The watchdog the downloads switch on again is never refreshed here.
    board::sim::WriteFileAtomic(root_.Path("/sim/board.conf"), "watchdog_timeout_ms = 3600000\n");
    EXPECT_EQ(root_.sim().PowerOn(), 0);
    bootenv_forget();
    EXPECT_EQ(GW_OpenBootEnv(), 0);
    EXPECT_EQ(ConfigParamInit(), 0);
    g_dwOwnIp = htonl(INADDR_LOOPBACK);
    const std::uint8_t mac[6] = {0x00, 0x11, 0x22, 0xAB, 0xcd, 0x0e};
    std::memcpy(g_aucOwnMac, mac, 6);
    g_now = 0;
    g_resets.clear();
    g_bDownloading = 0;
    DlSetClock(Now, Sleep);
    DownloadSetReset(RecReset);
  }
  ~FtpThread() override {
    DlSetClock(nullptr, nullptr);
    DownloadSetReset(nullptr);
  }
  tkrb::test::SimRoot root_;
};

TEST_F(FtpThread, ARefusedPasswordEndsEachOfThreeAttemptsWithQuitFalseThenRestarts) {
  ConfigSetParam("GUSPIPADDRESS", "127.0.0.1");
  ConfigSetParam("UPGR_MODE", "");
  ConfigSetParam(FTP_PASSWORD_KEY, "s3cret");
  WATCHDOG_DISABLE();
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

TEST_F(FtpThread, AnotherDownloadRunningEndsTheThreadWithoutARestart) {
  ASSERT_EQ(DownloadClaim(DL_OWNER_WEB), 1);
  WATCHDOG_DISABLE();
  _FtpClientThread(nullptr);
  EXPECT_TRUE(g_resets.empty());
  EXPECT_EQ(DownloadOwnerNow(), DL_OWNER_WEB);
  EXPECT_EQ(g_bWatchdogEnable.load(), 1);
  DownloadRelease();
}

}  // namespace
