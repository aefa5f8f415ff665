#include "console/tty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/sim_root.h"

namespace {

// The serial line is a real pty; the test holds the master side.
class TtyTest : public ::testing::Test {
 protected:
  static int OpenPty(int* master, int* slave) {
    if (openpty(master, slave, nullptr, nullptr, nullptr) != 0) return -1;
    termios t{};
    tcgetattr(*slave, &t);
    cfmakeraw(&t);
    tcsetattr(*slave, TCSANOW, &t);
    fcntl(*master, F_SETFL, fcntl(*master, F_GETFL) | O_NONBLOCK);
    return 0;
  }

  TtyTest()
      : pty_ok_(OpenPty(&master_, &slave_) == 0),
        root_(board::sim::Options{.serial_in_fd = slave_, .serial_out_fd = slave_}) {}
  ~TtyTest() override {
    tty_close_serial();
    close(master_);
    close(slave_);
  }
  void SetUp() override {
    ASSERT_TRUE(pty_ok_);
    ASSERT_EQ(tty_open_serial(), 0);
  }

  void Type(const std::string& keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    pollfd p{slave_, POLLIN, 0};
    poll(&p, 1, 1000);
  }
  std::string Read() {
    std::string out;
    char buf[256];
    pollfd p{master_, POLLIN, 0};
    while (poll(&p, 1, 30) > 0) {
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  int master_ = -1, slave_ = -1;
  bool pty_ok_;
  tkrb::test::SimRoot root_;
};

TEST_F(TtyTest, SerialLineCarriesTextAndKeys) {
  EXPECT_EQ(tty_write(0, "hello\r\n", 7), 7);
  EXPECT_EQ(Read(), "hello\r\n");
  char c = 0;
  EXPECT_EQ(tty_getc(0, &c), -1) << "nothing typed";
  Type("q");
  ASSERT_EQ(tty_getc(0, &c), 1);
  EXPECT_EQ(c, 'q');
  EXPECT_EQ(tty_getc(0, &c), -1);
}

TEST_F(TtyTest, DisabledLineIsSilentButTheSerialCallsStillWork) {
  tty_set_enabled(0, 0);
  EXPECT_EQ(tty_write(0, "swallowed", 9), 9);
  EXPECT_EQ(Read(), "");
  Type("p");
  char c = 0;
  EXPECT_EQ(tty_getc(0, &c), -1);
  // The power-supply controller's traffic ignores the flag; the key was
  // left on the line for it.
  ASSERT_EQ(tty_serial_getc(&c), 1);
  EXPECT_EQ(c, 'p');
  EXPECT_EQ(tty_serial_getc(&c), -1);
  EXPECT_EQ(tty_serial_putc('Z'), 0);
  EXPECT_EQ(Read(), "Z");

  tty_set_enabled(0, 1);
  EXPECT_EQ(tty_write(0, "back", 4), 4);
  EXPECT_EQ(Read(), "back");
}

TEST_F(TtyTest, OtherLines) {
  char c = 0;
  Type("k");
  // Not carried yet: no keys, text swallowed, nothing on the serial line.
  for (int line = 1; line <= 6; ++line) {
    SCOPED_TRACE(line);
    EXPECT_EQ(tty_getc(line, &c), -1);
    EXPECT_EQ(tty_write(line, "abc", 3), 3);
  }
  // Refused numbers.
  for (int line : {-1, 7, 9}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(tty_getc(line, &c), -1);
    EXPECT_EQ(tty_write(line, "abc", 3), 0);
  }
  tty_set_enabled(5, 0);  // ignored
  EXPECT_EQ(Read(), "");
  ASSERT_EQ(tty_getc(0, &c), 1) << "the key stayed on line 0";
  EXPECT_EQ(c, 'k');
}

TEST_F(TtyTest, ClosedSerialLineIsSilent) {
  tty_close_serial();
  char c = 0;
  Type("k");
  EXPECT_EQ(tty_getc(0, &c), -1);
  EXPECT_EQ(tty_serial_getc(&c), -1);
  EXPECT_EQ(tty_write(0, "abc", 3), -1);
  EXPECT_EQ(Read(), "");
}

TEST(SleepMs, SleepsAboutThatLong) {
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(sleep_ms(20), 0);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_GE(ms.count(), 20);
  EXPECT_LT(ms.count(), 1000);
}

}  // namespace
