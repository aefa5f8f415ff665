#include "console/lmon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "console/tty.h"
#include "platform/board_info.h"
#include "platform/config_store.h"
#include "platform/console_channels.h"
#include "platform/secret.h"
#include "tests/support/sim_root.h"

namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// The console clock, moved by the test: each reading adds g_step.
std::atomic<int> g_now{1000};
std::atomic<int> g_step{0};
int Clock() { return g_now.fetch_add(g_step.load()) + g_step.load(); }

class Client {
 public:
  Client() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(LMON_PORT);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { close(fd_); }
  bool ok() const { return ok_; }
  void Send(const std::string& s) { ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // What arrives until the text holds what, the peer closes or ms pass;
  // *closed tells a close.
  std::string Until(const std::string& what, int ms, bool* closed = nullptr) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got_.find(what) == std::string::npos || what.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[512];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        break;
      }
      got_.append(buf, static_cast<std::size_t>(n));
    }
    std::string out;
    out.swap(got_);
    return out;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string got_;
};

class LmonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigParamInit();
    tty_open_serial();
    chan_out_init();
    chan_in_init();
    tty_set_ticks_source(Clock);
    g_step.store(0);
    LMON_ClearRefused();
    ASSERT_EQ(LMON_Init(), 0);
    for (int i = 0; i < 500 && !LMON_IsStarted(); ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(LMON_IsStarted(), 1);
  }
  void TearDown() override {
    LMON_Stop();
    tty_set_ticks_source(nullptr);
    tty_close_serial();
  }
  tkrb::test::SimRoot root_{tkrb::test::QuietOptions()};
};

const std::string kPass = "\n\rTCP_PASS : ";

TEST_F(LmonTest, SixtySecondsWithoutAKeyCloseThePrompt) {
  Client c;
  ASSERT_TRUE(c.ok());
  std::string out = c.Until(kPass, 3000);
  EXPECT_EQ(out, std::string(25, '\n') + "\r- Welcome to " + BoardInfo.szModel + ", remote maintenance\n\r" + kPass);
  // Keys keep the prompt alive however long the line stands.
  c.Send("ab");
  g_step.store(10);
  bool closed = false;
  c.Until("**", 2000, &closed);
  EXPECT_FALSE(closed);
  // 6000 units with no key: closed without another word.
  g_step.store(200);
  out = c.Until("", 5000, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(out, "");
  // The slot is free again once the next pass has seen the socket gone.
  g_step.store(0);
  std::this_thread::sleep_for(50ms);
  Client d;
  EXPECT_THAT(d.Until(kPass, 3000), EndsWith(kPass));
}

TEST_F(LmonTest, FiveWrongTriesRefuseTheSourceForSixtySeconds) {
  {
    Client c;
    ASSERT_TRUE(c.ok());
    c.Until(kPass, 3000);
    // An empty line is a wrong try; CR LF is one Enter.
    // The last line's LF is still unread when the connection closes.
    c.Send("nope\r\n\r\nKZUBFOYX\rkzub foy\rtgavwexplom\r\n");
    std::this_thread::sleep_for(300ms);
    bool closed = false;
    const std::string out = c.Until("", 5000, &closed);
    EXPECT_EQ(out, "****\n\r" + kPass + "\n\r" + kPass + "********\n\r" + kPass + "**** ***\n\r" + kPass +
                       "***********\n\r\n\r\a\a\aSorry! You are not permitted. Bye...");
    EXPECT_TRUE(closed);
  }
  // Within 60 s the source is closed at once, without a word.
  g_step.store(0);
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(30ms);
    Client c;
    bool closed = false;
    EXPECT_EQ(c.Until("", 2000, &closed), "");
    EXPECT_TRUE(closed);
  }
  g_now.fetch_add(LMON_REFUSE_UNITS + 1);
  Client c;
  EXPECT_THAT(c.Until(kPass, 3000), EndsWith(kPass)) << "served again after 60 s";
  // A good word, the second default, in any case.
  c.Send("TgavWexplomd\r");
  EXPECT_THAT(c.Until("accepted!\n\r", 3000), HasSubstr("************\n\r\n\r\a\a\aOK! You are accepted!\n\r"));
}

TEST_F(LmonTest, WordsComeFromTheirSettingsAndQueuesAreOwnerOnly) {
  char form[SECRET_FORM_SIZE];
  ASSERT_GT(secret_make("other", form, sizeof form, 1000), 0);
  ConfigSetParam("$TCPPWVAL1", form);
  EXPECT_EQ(LMON_CheckWord(LMON_TCP_WORD_KEYS, kLmonTcpWordForms, "other"), 1);
  EXPECT_EQ(LMON_CheckWord(LMON_TCP_WORD_KEYS, kLmonTcpWordForms, "kzubfoy"), 0) << "the setting replaces it";
  EXPECT_EQ(LMON_CheckWord(LMON_TCP_WORD_KEYS, kLmonTcpWordForms, "tgavwexplomd"), 1) << "the second stays";
  ConfigSetParam("$TCPPWVAL1", "");
  for (const char* w : {"xqvud", "blimzarkfe"}) EXPECT_EQ(LMON_CheckWord(LMON_SVC_WORD_KEYS, kLmonSvcWordForms, w), 1);
  EXPECT_EQ(LMON_CheckWord(LMON_SVC_WORD_KEYS, kLmonSvcWordForms, "kzubfoy"), 0);
  // The monitor's two queues: 0600 and 24 bytes.
  std::ifstream f("/proc/sysvipc/msg");
  std::string line;
  std::getline(f, line);
  int found = 0;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    long key = 0;
    int id = 0;
    int perms = 0;
    in >> key >> id >> std::oct >> perms;
    msqid_ds ds{};
    if (msgctl(id, IPC_STAT, &ds) != 0 || ds.msg_qbytes != LMON_QUEUE_BYTES) continue;
    EXPECT_EQ(perms & 0777, 0600) << std::hex << key;
    ++found;
  }
  EXPECT_EQ(found, 2);
}

}  // namespace
