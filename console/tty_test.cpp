#include "console/tty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/sim_root.h"

namespace {

// The serial line is a real pty; the test holds the master side.
class TtyTest : public ::testing::Test {
 protected:
  // Raw mode on the slave stops the terminal driver from echoing keys or translating CR and LF, so
  // the bytes compared are those the line layer wrote. The master is non-blocking so that a read
  // cannot hang the test.
  static int OpenPty(int* master, int* slave) {
    if (openpty(master, slave, nullptr, nullptr, nullptr) != 0) return -1;
    termios t{};
    tcgetattr(*slave, &t);
    cfmakeraw(&t);
    tcsetattr(*slave, TCSANOW, &t);
    fcntl(*master, F_SETFL, fcntl(*master, F_GETFL) | O_NONBLOCK);
    return 0;
  }

  // Members are initialised in declaration order: the descriptors get -1, OpenPty then fills them,
  // and root_ takes the slave last. Moving pty_ok_ below root_ would hand the board -1.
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

  // Waits up to a second for the slave to become readable, because a key written to the master may
  // not have arrived when write returns and tty_getc does not wait.
  void Type(const std::string& keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    pollfd p{slave_, POLLIN, 0};
    poll(&p, 1, 1000);
  }
  // Collects output until the line has been quiet for 30 ms, so expecting an empty string costs
  // that long and chunks that arrive separately are joined.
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

TEST_F(TtyTest, SerialLineGetsTheConsoleSettings) {
  EXPECT_EQ(root_.sim().serial_settings(), board::SerialSettings{});
  // The fallback baud of 0 makes the next check fail cleanly if no settings were recorded, instead
  // of reading an empty optional.
  const auto s = root_.sim().serial_settings().value_or(board::SerialSettings{.baud = 0});
  EXPECT_EQ(s.baud, 115200u);
  EXPECT_TRUE(s.rtscts && s.raw && s.flush_input);
}

TEST_F(TtyTest, PollReadAndEchoOnTheSerialLine) {
  EXPECT_EQ(tty_poll(0), -1) << "nothing waiting";
  Type("xyz");
  EXPECT_EQ(tty_poll(0), 1);
  EXPECT_EQ(tty_poll(0), 1) << "the look-ahead keeps the key";
  char buf[8] = {};
  EXPECT_EQ(tty_read(0, buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "xy");
  char c = 0;
  // The z is still unread, so the CR queues behind it: the first echo call returns z, the second
  // returns the CR and, with crlf set, echoes CR LF.
  Type("\r");
  ASSERT_EQ(tty_getc_echo(0, &c, 0), 1);
  EXPECT_EQ(c, 'z');
  ASSERT_EQ(tty_getc_echo(0, &c, 1), 1);
  EXPECT_EQ(Read(), "z\r\n");
  EXPECT_EQ(tty_printf(0, "n=%d\r\n", 42), 6);
  EXPECT_EQ(tty_putc(0, '!'), 0);
  EXPECT_EQ(Read(), "n=42\r\n!");
  Type("abc");
  EXPECT_EQ(tty_flush_input(0), 0);
  EXPECT_EQ(tty_getc(0, &c), -1);
  tty_set_enabled(0, 0);
  EXPECT_EQ(tty_poll(0), 0) << "a disabled line has nothing";
  EXPECT_EQ(tty_read(0, buf, 4), 0);
  EXPECT_EQ(tty_printf(0, "gone"), 0);
  // Enabling the line before looking at the output shows that the text was dropped while disabled,
  // not held back for later.
  tty_set_enabled(0, 1);
  EXPECT_EQ(Read(), "");
}

TEST_F(TtyTest, OtherLines) {
  char c = 0;
  char buf[4];
  Type("k");
  // Line 1 is bound to nothing; lines 2..6 are unregistered.
  EXPECT_EQ(tty_getc(1, &c), -1);
  EXPECT_EQ(tty_write(1, "abc", 3), 3) << "swallowed";
  EXPECT_EQ(tty_putc(1, 'a'), 0);
  EXPECT_EQ(tty_poll(1), -1);
  EXPECT_EQ(tty_read(1, buf, 4), 0);
  for (int line = 2; line <= 6; ++line) {
    SCOPED_TRACE(line);
    EXPECT_EQ(tty_getc(line, &c), -1);
    EXPECT_EQ(tty_write(line, "abc", 3), 0);
    EXPECT_EQ(tty_putc(line, 'a'), TTY_REFUSED);
    EXPECT_EQ(tty_poll(line), -1);
    EXPECT_EQ(tty_read(line, buf, 4), 0);
  }
  for (int line : {-1, 7, 9}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(tty_getc(line, &c), -1);
    EXPECT_EQ(tty_write(line, "abc", 3), 0);
    EXPECT_EQ(tty_putc(line, 'a'), TTY_REFUSED);
    EXPECT_EQ(tty_set_speed(line, 9600), TTY_REFUSED);
  }
  EXPECT_EQ(tty_set_speed(1, 9600), 0);
  EXPECT_EQ(tty_drain(9), 0);
  tty_set_enabled(5, 0);  // ignored
  EXPECT_EQ(Read(), "");
  ASSERT_EQ(tty_getc(0, &c), 1) << "the key stayed on line 0";
  EXPECT_EQ(c, 'k');
}

TEST_F(TtyTest, ClosedSerialLineIsSilent) {
  // The fixture's destructor closes the line again, so a second close must be harmless.
  tty_close_serial();
  char c = 0;
  Type("k");
  EXPECT_EQ(tty_getc(0, &c), -1);
  EXPECT_EQ(tty_serial_getc(&c), -1);
  EXPECT_EQ(tty_write(0, "abc", 3), 3);
  EXPECT_EQ(Read(), "");
}

// Line 0 only ends with Enter: no idle limit, no lost line.
TEST_F(TtyTest, SerialReadlineWaitsForEnter) {
  static std::atomic<int> now{0};
  tty_set_ticks_source([] { return now.fetch_add(1000); });
  std::thread typist([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Type("Ok\r");
  });
  CmdLine l{};
  EXPECT_EQ(tty_readline(0, 0, 1, &l), 0);
  typist.join();
  tty_set_ticks_source(nullptr);
  ASSERT_EQ(l.count, 1);
  EXPECT_STREQ(l.words[0], "ok");
  EXPECT_EQ(Read(), "Ok\n\r");
}

// Virtual lines over a socketpair: the far end is the remote client.
class VirtualLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
    fcntl(sv_[0], F_SETFL, O_NONBLOCK);
    // Each echoed key is a send of its own; on a UNIX socket each costs a
    // buffer, so give the 1600-key lines room (a TCP socket packs them).
    const int big = 8 << 20;
    // The forced variant may exceed the system's limit but needs a privilege; without it the
    // ordinary option is tried, which the kernel caps.
    if (setsockopt(sv_[0], SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0)
      setsockopt(sv_[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ASSERT_EQ(tty_alloc_virtual(), 2);
    ASSERT_NE(Register(2, sv_[0]), nullptr);
  }
  void TearDown() override {
    // Unregistering runs the close callback, which closes sv_[0], so just the far end is left to
    // close here. Free lines are passed too, which must do nothing.
    for (int line = 2; line <= 6; ++line) tty_unregister_virtual(line);
    tty_set_ticks_source(nullptr);
    if (sv_[1] >= 0) close(sv_[1]);
  }
  // Passing the address of a parameter works because registration copies the descriptor; the
  // pointer is dead once this returns.
  static TtyLineOps* Register(int line, int fd) {
    return tty_register_virtual(line, tcp_line_getc, tcp_line_putc, tcp_line_read, tcp_line_write, tcp_line_poll,
                                tcp_line_close, &fd, sizeof fd);
  }
  void Send(const std::string& s) { ASSERT_EQ(write(sv_[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  std::string Got() {
    std::string out;
    char b[4096];
    pollfd p{sv_[1], POLLIN, 0};
    while (poll(&p, 1, 100) > 0) {
      const ssize_t n = read(sv_[1], b, sizeof b);
      if (n <= 0) break;
      out.append(b, static_cast<std::size_t>(n));
    }
    return out;
  }
  int sv_[2] = {-1, -1};
  tkrb::test::SimRoot root_{tkrb::test::QuietOptions()};
};

TEST_F(VirtualLineTest, CallbacksCarryKeysAndText) {
  char c = 0;
  EXPECT_EQ(tty_getc(2, &c), 0) << "nothing waiting";
  EXPECT_EQ(tty_poll(2), 0);
  Send("hi");
  EXPECT_EQ(tty_poll(2), 1);
  ASSERT_EQ(tty_getc(2, &c), 1);
  EXPECT_EQ(c, 'h');
  char buf[8];
  // Asks for eight bytes with just the i left, so a read returns what is waiting and does not hold
  // out for a full buffer.
  EXPECT_EQ(tty_read(2, buf, 8), 1);
  EXPECT_EQ(tty_write(2, "text", 4), 4);
  // A virtual line passes on its callback's result, here one byte sent, where a physical line
  // answers 0.
  EXPECT_EQ(tty_putc(2, '!'), 1);
  EXPECT_EQ(tty_printf(2, "%d", 7), 1);
  EXPECT_EQ(Got(), "text!7");
  EXPECT_TRUE(sock_alive(sv_[0]));
  Send("x");
  close(sv_[1]);
  // Keeps TearDown from closing a descriptor number that may have been reused by then.
  sv_[1] = -1;
  EXPECT_TRUE(sock_alive(sv_[0])) << "a key still to read";
  ASSERT_EQ(tty_getc(2, &c), 1);
  EXPECT_EQ(tty_getc(2, &c), 0) << "a closed peer reads as nothing waiting";
  EXPECT_FALSE(sock_alive(sv_[0])) << "but is not alive";
  EXPECT_LT(tty_write(2, "x", 1), 0) << "a send to a gone peer fails without a signal";
}

TEST_F(VirtualLineTest, FiveLinesAtMost) {
  int fds[4];
  TtyLineOps* ops[4];
  for (int i = 0; i < 4; ++i) {
    // Each line owns its descriptor and closes it when unregistered, so each gets a duplicate;
    // sharing sv_[0] would let one line's close cut off the others.
    fds[i] = dup(sv_[0]);
    ASSERT_EQ(tty_alloc_virtual(), 3 + i);
    ASSERT_NE(ops[i] = Register(3 + i, fds[i]), nullptr);
  }
  EXPECT_EQ(tty_alloc_virtual(), -3);
  tty_unregister_virtual(4);
  EXPECT_EQ(fcntl(fds[1], F_GETFD), -1) << "closed by its close callback";
  EXPECT_EQ(tty_alloc_virtual(), 4);
  for (int line : {0, 1, 7, -1}) EXPECT_EQ(Register(line, sv_[0]), nullptr);
  EXPECT_EQ(tty_clear_virtual(3), 1);
  EXPECT_EQ(tty_clear_virtual(1), 0);
  EXPECT_EQ(tty_alloc_virtual(), 3);
  // Cleared, so neither closed nor freed for us.
  close(fds[0]);
  // After a clear the caller owns both allocations. The context goes first, since its pointer is
  // held in the record.
  std::free(ops[0]->context);
  delete ops[0];
}

// One read-line run: the keys sent, the expected result and words, and the exact bytes the client
// must see echoed.
struct ReadCase {
  const char* name;
  std::string keys;
  int mask, lower;
  int result;
  std::vector<std::string> words;
  std::string echo;
};

TEST_F(VirtualLineTest, ReadlineTable) {
  const std::string blanks(CMD_LINE_MAX, ' ');
  // 1599 blanks and a w fill the line to its limit, so reading ends with no Enter; that is why the
  // expected echo has no LF CR after it.
  const std::string long_word = std::string(CMD_LINE_MAX - 1, ' ') + "w";
  const ReadCase cases[] = {
      {"masked and lower-cased", "Ab c\r", 1, 1, 0, {"ab", "c"}, "** *\n\r"},
      {"lower-cased, echoed as typed", "Ab\n", 0, 1, 0, {"ab"}, "Ab\n\r"},
      {"backspace at 0", "\bx\r", 0, 0, 0, {"x"}, "x\n\r"},
      {"backspace", "xy\bz\r", 0, 0, 0, {"xz"}, "xy\b \bz\n\r"},
      {"DEL is a key", "a\x7f\r", 0, 0, 0, {"a\x7f"}, "a\x7f\n\r"},
      {"1600 keys with a word", long_word, 0, 0, 0, {"w"}, long_word},
      {"1600 blanks", blanks, 0, 0, -1, {}, blanks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The echo is read as it comes: a client that stops reading loses it.
    std::string echo;
    // Stops once the expected number of bytes is in or 100 ms pass in silence, so a missing echo
    // fails the comparison and does not hang. The string is shared with this thread, so it may be
    // looked at only after the join.
    std::thread reader([&] {
      while (echo.size() < c.echo.size()) {
        const std::string g = Got();
        if (g.empty()) break;
        echo += g;
      }
    });
    Send(c.keys);
    CmdLine l{};
    EXPECT_EQ(tty_readline(2, c.mask, c.lower, &l), c.result);
    reader.join();
    EXPECT_EQ(std::vector<std::string>(l.words, l.words + l.count), c.words);
    EXPECT_EQ(echo, c.echo);
  }
  // CR LF is one Enter.
  Send("a\r\nb\r");
  CmdLine l{};
  ASSERT_EQ(tty_readline(2, 0, 0, &l), 0);
  // The first call ended at the CR and left the LF; if this call did not drop it, it would return
  // an empty line with no words and leave b unread.
  ASSERT_EQ(tty_readline(2, 0, 0, &l), 0);
  ASSERT_EQ(l.count, 1);
  EXPECT_STREQ(l.words[0], "b");
}

TEST_F(VirtualLineTest, ReadlineIdleAndLost) {
  static std::atomic<int> now{0};
  // At 100 units a reading, the 61st after the start is 6100 units on and past the limit of 6000,
  // so the idle minute takes no real time.
  tty_set_ticks_source([] { return now.fetch_add(100); });
  CmdLine l{};
  EXPECT_EQ(tty_readline(2, 0, 0, &l), TTY_READ_IDLE);
  tty_set_ticks_source(nullptr);
  // A receive error: the line's socket is gone.
  int bad = open("/dev/null", O_RDONLY);
  ASSERT_NE(Register(3, bad), nullptr);
  EXPECT_EQ(tty_readline(3, 0, 0, &l), TTY_READ_LOST);
  EXPECT_EQ(tty_readline(5, 0, 0, &l), TTY_READ_LOST) << "an unregistered line";
}

TEST_F(VirtualLineTest, TelnetOptionsAreRefused) {
  // A stray byte, WILL 1, DO 1 and WILL 3: the two offers are answered with DONT, while the stray
  // byte and the DO request get no answer.
  Send(std::string("\x07\xff\xfb\x01\xff\xfd\x01\xff\xfb\x03", 10));
  tty_refuse_telnet(2, 20);
  EXPECT_EQ(Got(), std::string("\xff\xfe\x01\xff\xfe\x03", 6));
}

TEST(TtyClock, TicksAndTimeOutWrap) {
  static int now = 0;
  tty_set_ticks_source([] { return now; });
  now = 100;
  // From 50 to 100 is exactly the limit, which does not yet count as timed out; one unit more
  // does.
  EXPECT_FALSE(tty_timed_out(50, 50));
  now = 101;
  EXPECT_TRUE(tty_timed_out(50, 50));
  now = 5;
  EXPECT_TRUE(tty_timed_out(static_cast<int>(0xFFFFFFF0u), 20)) << "21 units across the wrap";
  EXPECT_FALSE(tty_timed_out(static_cast<int>(0xFFFFFFF0u), 21));
  tty_set_ticks_source(nullptr);
  const int a = tty_ticks();
  sleep_ms(30);
  const int d = tty_ticks() - a;
  // 30 ms is about three units; the wide upper bound allows for a busy machine.
  EXPECT_GE(d, 2);
  EXPECT_LT(d, 100) << "10 ms units";
  EXPECT_EQ(tty_join64(0x89ABCDEF, 0x01234567), 0x0123456789ABCDEFull);
}

TEST(SleepMs, SleepsAboutThatLong) {
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(sleep_ms(20), 0);
  // Measured on the steady clock, so that a change of the wall clock cannot upset it. The sleep
  // may run long but never short.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_GE(ms.count(), 20);
  EXPECT_LT(ms.count(), 1000);
}

}  // namespace
