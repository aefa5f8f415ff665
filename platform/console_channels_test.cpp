/*
 * Exercises the console channels from both ends: text goes into a channel's queue and is taken out
 * either by the test itself or by a pump that carries it to a line, where the master side of a pty
 * reads it; typed keys travel the other way. A test opens the channels first, then either calls
 * the pumps by hand, which makes every step predictable, or starts the monitor thread and waits
 * for bytes to arrive. Since queues and lines are process-wide state, the fixture closes them
 * around each test. The last part looks at the kernel message queues behind the channels.
 */
#include "platform/console_channels.h"

#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "console/lmon.h"
#include "console/tty.h"
#include "tests/support/sim_root.h"

namespace {

using namespace std::chrono_literals;

// A real pty stands in for the serial cable: the board side is the slave
// (raw, as the board sets its line), the test holds the master.
class Pty {
 public:
  // Raw mode matters for the exact byte comparisons: a cooked line would turn "\n" into "\r\n" on
  // output, echo keys, and hold input back until a whole line was typed. If openpty fails, the
  // early return leaves it to ok() to tell.
  Pty() {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
    termios t{};
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~Pty() {
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }
  bool ok() const { return master_ >= 0 && slave_ >= 0; }
  int slave() const { return slave_; }

  // The ASSERT ends this helper, not the calling test. The wait of up to one second lets a test
  // call chan_in_pump_one straight afterwards and find the key there.
  void Type(const std::string& keys) const {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    // Let the line discipline hand the bytes to the slave side.
    pollfd p{slave_, POLLIN, 0};
    poll(&p, 1, 1000);
  }

  // Everything the board wrote, reading until idle_ms pass without a byte
  // (or until want bytes came).
  std::string Read(int idle_ms = 50, std::size_t want = SIZE_MAX) const {
    std::string out;
    char buf[4096];
    // The idle time starts anew after each chunk, so it limits silence and not the total duration.
    // The result may exceed want, because one read takes whatever is there, up to 4096 bytes.
    while (out.size() < want) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, idle_ms) <= 0) break;
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

class ChannelsTest : public ::testing::Test {
 protected:
  // One slave descriptor serves as both serial input and output, so a single pty carries keys in
  // and text out.
  ChannelsTest() : root_(board::sim::Options{.serial_in_fd = pty_.slave(), .serial_out_fd = pty_.slave()}) {}

  // The pty is checked before the line is opened, since a failed one would hand out descriptor -1.
  // The two init calls leave every channel closed, so a test opens just what it needs.
  void SetUp() override {
    ASSERT_TRUE(pty_.ok());
    ASSERT_EQ(tty_open_serial(), 0);
    chan_out_init();
    chan_in_init();
  }
  // The monitor thread has to stop first; otherwise its pumps could still be using the channels
  // and the line while they are closed. The stop also runs after tests that did not start the
  // thread.
  void TearDown() override {
    LMON_Stop();
    chan_out_init();
    chan_in_init();
    tty_close_serial();
  }

  // Takes one queued text off an output channel ("" when none).
  static std::string Take(int channel) {
    // chan_out_read is given no size, so the buffer must hold the longest text a channel can
    // carry; 32768 is the largest limit opened here. Being static, it rules out calling Take from
    // two threads at once.
    static char buf[32768];
    const int n = chan_out_read(channel, buf);
    // An empty queue, a muted channel and a closed one all come back as "", so tests that need to
    // tell them apart call chan_out_read directly.
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

  // Fills an empty output channel until exactly free_bytes of its limit
  // are left, in texts of at most 4096 bytes.
  static void FillLeaving(int channel, int limit, int free_bytes) {
    // For a limit of 16384 with 10 bytes to leave free, this writes three texts of 4096 and one of
    // 4086. The assertion on each write catches a filler that was itself cut, which would make the
    // free room wrong.
    const std::string chunk(4096, 'f');
    int used = 0;
    while (used < limit - free_bytes) {
      const int n = std::min<int>(4096, limit - free_bytes - used);
      ASSERT_EQ(chan_out_write(channel, chunk.data(), n), n);
      used += n;
    }
  }

  // Declaration order counts: pty_ must exist before root_ is built from its slave descriptor, and
  // is destroyed after it.
  Pty pty_;
  tkrb::test::SimRoot root_;
};

// --------------------------------------------------------- writing texts

struct CutCase {
  int free_bytes;
  int len;
  // The return value expected from chan_out_write, with the three bytes of the cut ending
  // included.
  int queued;
};

// When a text does not fit, the free room is filled completely: with 10 bytes free, 7 characters
// of the text and the 3-byte ending are queued. Below 3 bytes not even the ending fits and nothing
// is queued.
TEST_F(ChannelsTest, TextMeetingAFullQueueIsCutOrDropped) {
  const CutCase cases[] = {
      {10, 100, 10},    // cut, ending ~\n\r
      {3, 100, 3},      // nothing left but the ending
      {2, 100, 0},      // too little room: dropped
      {0, 100, 0},
      {100, 100, 100},  // exactly enough: whole
      {500, 100, 100},
      {2, 1, 1},        // a text that fits is never cut
  };
  std::string text;
  // Capitals cycling through the alphabet differ from the 'f' fillers and would reveal a shifted
  // or wrongly cut prefix.
  for (int i = 0; i < 100; ++i) text += static_cast<char>('A' + i % 26);
  for (const auto& c : cases) {
    SCOPED_TRACE("free " + std::to_string(c.free_bytes) + " len " + std::to_string(c.len));
    chan_out_init();
    // The last argument 1 makes the channel blocking for chan_out_putc, yet chan_out_write on it
    // still cuts or drops at once instead of waiting.
    ASSERT_EQ(chan_out_open(0, 0, 16384, 1), 0);
    FillLeaving(0, 16384, c.free_bytes);
    EXPECT_EQ(chan_out_room(0), c.free_bytes);
    EXPECT_EQ(chan_out_write(0, text.data(), c.len), c.queued);
    std::string last;
    // The fillers were queued first, so the text under test, if it got in, is the last one out.
    // For a dropped text the last one is a filler.
    for (std::string t = Take(0); !t.empty(); t = Take(0)) last = t;
    if (c.queued == 0) {
      EXPECT_EQ(last.find_first_not_of('f'), std::string::npos) << "nothing but fillers";
    } else if (c.queued < c.len) {
      // The size is asserted before the substr calls, which would throw on a shorter text. With 3
      // bytes queued the compared prefix is empty and just the ending is checked.
      ASSERT_EQ(static_cast<int>(last.size()), c.queued);
      EXPECT_EQ(last.substr(0, c.queued - 3), text.substr(0, c.queued - 3));
      EXPECT_EQ(last.substr(c.queued - 3), "~\n\r");
    } else {
      EXPECT_EQ(last, text.substr(0, c.len));
    }
  }
}

TEST_F(ChannelsTest, RoomOfAClosedOrRefusedChannel) {
  // Channel 4 is merely closed while 10 is outside the channel range; both answer -1, so that 0
  // can mean a full queue.
  EXPECT_EQ(chan_out_room(4), -1);
  EXPECT_EQ(chan_out_room(10), -1);
  ASSERT_EQ(chan_out_open(4, 0, 1000, 0), 0);
  EXPECT_EQ(chan_out_room(4), 1000);
}

TEST_F(ChannelsTest, TextLongerThanOneMessageIsCutToIt) {
  // A channel's own limit, and the kernel's message size limit when a
  // channel's limit is above it.
  ASSERT_EQ(chan_out_open(5, 0, 64, 0), 0);
  const std::string big(20000, 'x');
  // 61 characters plus the 3-byte ending make up the 64. The queue is empty here, so it is the
  // channel's limit and not lack of room that cuts.
  ASSERT_EQ(chan_out_write(5, big.data(), 100), 64);
  const std::string t = Take(5);
  ASSERT_EQ(t.size(), 64u);
  EXPECT_EQ(t.substr(61), "~\n\r");

  int msgmax = 0;
  std::ifstream("/proc/sys/kernel/msgmax") >> msgmax;
  ASSERT_GT(msgmax, 0);
  ASSERT_EQ(chan_out_open(1, 0, 32768, 0), 0);
  // With a kernel limit of 20000 or more the text would go through whole and show nothing. With
  // 8192, the result is 8189 characters and the ending.
  if (msgmax < 20000) {
    EXPECT_EQ(chan_out_write(1, big.data(), 20000), msgmax);
    const std::string u = Take(1);
    ASSERT_EQ(static_cast<int>(u.size()), msgmax);
    EXPECT_EQ(u.substr(u.size() - 3), "~\n\r");
  }
}

TEST_F(ChannelsTest, ClosedOrBadChannelsRefuse) {
  ASSERT_EQ(chan_out_open(0, 0, 1024, 0), 0);
  char buf[1024];
  for (int ch : {-1, 1, 9, 10}) {  // 1 and 9 are closed
    SCOPED_TRACE(ch);
    // chan_out_write reports bytes queued, so its refusal is 0, whereas the other calls use -1.
    EXPECT_EQ(chan_out_write(ch, "abc", 3), 0);
    EXPECT_EQ(chan_out_putc(ch, 'a'), -1);
    EXPECT_EQ(chan_out_read(ch, buf), -1);
    EXPECT_EQ(chan_out_get_line(ch), -1);
    EXPECT_EQ(chan_out_set_line(ch, 1), -1);
    EXPECT_EQ(chan_out_set_flags(ch, 1, 1, 1, CHAN_FLAGS_OR), -1);
  }
  EXPECT_EQ(chan_out_open(10, 0, 1024, 0), -1);
  EXPECT_EQ(chan_out_open(0, 0, 1024, 0), -1) << "already open";
  chan_out_close(0);
  EXPECT_EQ(chan_out_write(0, "abc", 3), 0);
  EXPECT_EQ(chan_out_get_line(0), -1);
  EXPECT_EQ(chan_out_open(0, 0, 1024, 0), 0) << "a closed channel opens again";
}

TEST_F(ChannelsTest, NothingIsPrintedBeforeTheChannelsOpen) {
  // Text printed too early is discarded, not kept for later: the first thing taken after the
  // opening is the "late" text.
  EXPECT_EQ(con_printf("early %d\r\n", 1), 0);
  ASSERT_EQ(con_open_channels(), 0);
  EXPECT_EQ(con_printf("late %d\r\n", 2), 8);
  EXPECT_EQ(Take(0), "late 2\r\n");
  EXPECT_EQ(Take(0), "");
}

TEST_F(ChannelsTest, WriteFlagGatesTextAndCharacters) {
  ASSERT_EQ(chan_out_open(0, 0, 1024, 0), 0);
  // With AND a 0 clears a flag and a 1 keeps it; with OR a 1 sets it and a 0 leaves it alone. The
  // write flag is the middle of the three.
  ASSERT_EQ(chan_out_set_flags(0, 1, 0, 1, CHAN_FLAGS_AND), 0);  // clear write only
  EXPECT_EQ(chan_out_write(0, "abc", 3), 0);
  // A gated channel answers 0, which sets it apart from the -1 of a closed one.
  EXPECT_EQ(chan_out_putc(0, 'a'), 0);
  ASSERT_EQ(chan_out_set_flags(0, 0, 0, 0, 2), 0);  // an unknown op changes nothing
  EXPECT_EQ(chan_out_write(0, "abc", 3), 0);
  ASSERT_EQ(chan_out_set_flags(0, 0, 1, 0, CHAN_FLAGS_OR), 0);
  EXPECT_EQ(chan_out_write(0, "abc", 3), 3);
  EXPECT_EQ(chan_out_putc(0, 'd'), 1);
  EXPECT_EQ(Take(0), "abc");
  EXPECT_EQ(Take(0), "d");
}

TEST_F(ChannelsTest, CharacterRefusedByAFullQueuePrintsTheErrorLine) {
  ASSERT_EQ(chan_out_open(0, 0, 1024, 0), 0);  // not blocking
  FillLeaving(0, 1024, 0);
  // The error line goes to the process's standard output, not into the full channel. Capturing
  // ends before the expectations run, so their failure messages are not swallowed.
  testing::internal::CaptureStdout();
  const int r = chan_out_putc(0, 'z');
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r, 0);
  EXPECT_EQ(out, "------- error\n\r");
}

TEST_F(ChannelsTest, BlockingCharacterWaitsForRoom) {
  ASSERT_EQ(chan_out_open(0, 0, 1024, 1), 0);
  FillLeaving(0, 1024, 0);
  // -9 is a marker for "not returned yet", distinct from the results putc gives in these tests.
  std::atomic<int> result{-9};
  std::thread writer([&] { result = chan_out_putc(0, 'z'); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(result.load(), -9) << "putc on a blocking channel must wait";
  // The filler is a single text of 1024 bytes, so taking it empties the queue and releases the
  // writer. This has to come before the join, which would otherwise wait for good.
  EXPECT_EQ(Take(0).size(), 1024u);
  writer.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(Take(0), "z");
}

TEST_F(ChannelsTest, PrintersFormatAndPrefix) {
  ASSERT_EQ(con_open_channels(), 0);
  EXPECT_EQ(con_printf("n=%d s=%s\r\n", 42, "ok"), 11);
  EXPECT_EQ(Take(0), "n=42 s=ok\r\n");

  EXPECT_EQ(con1_printf("plain%c", '!'), 6);
  // The returned count includes the prefix: "RAW-" and "x1" give 6, and "[HTTP] " and "GET /" give
  // 12 further down.
  EXPECT_EQ(con1_raw_printf("x%d", 1), 6);
  EXPECT_EQ(con1_pfx_printf("p"), 1);
  EXPECT_EQ(con2_http_printf("GET %s", "/"), 12);
  EXPECT_EQ(Take(1), "plain!");
  EXPECT_EQ(Take(1), "RAW-x1");
  EXPECT_EQ(Take(1), "p");
  EXPECT_EQ(Take(2), "[HTTP] GET /");

  // A long text keeps 2047 characters, also behind a prefix.
  const std::string long_text(3000, 'L');
  EXPECT_EQ(con_printf("%s", long_text.c_str()), 2047);
  EXPECT_EQ(Take(0), long_text.substr(0, 2047));
  // The prefix is added on top of the 2047 characters and does not use up part of them, giving
  // 2054.
  EXPECT_EQ(con2_http_printf("%s", long_text.c_str()), 7 + 2047);

  EXPECT_EQ(con_printf_if_idle("idle\r\n"), 6);
  EXPECT_EQ(con_printf_idle("idle\r\n"), 6);
  EXPECT_EQ(con_write("w", 1), 1);
  EXPECT_EQ(con_putc('c'), 1);
  EXPECT_EQ(Take(0), "idle\r\n");
  EXPECT_EQ(Take(0), "idle\r\n");
  EXPECT_EQ(Take(0), "w");
  EXPECT_EQ(Take(0), "c");
  EXPECT_EQ(con_ready(), 1);
}

// ------------------------------------------------------------ line moves

TEST_F(ChannelsTest, MovingAllLinesAndRestoringThem) {
  ASSERT_EQ(con_open_channels(), 0);
  const int open_channels[] = {0, 1, 2, 3};
  chan_out_set_line_all(2);
  for (int ch : open_channels) EXPECT_EQ(chan_out_get_line(ch), 2) << ch;
  EXPECT_EQ(chan_out_get_line(4), -1) << "a closed channel does not move";
  // The refusal shows in the lines staying at 2; a partly applied move would change channel 0.
  chan_out_set_line_all(10);  // refused
  EXPECT_EQ(chan_out_get_line(0), 2);

  EXPECT_EQ(chan_out_restore_lines(), 0);
  for (int ch : open_channels) EXPECT_EQ(chan_out_get_line(ch), 0) << ch;

  // Nothing is remembered any more: a move of one channel is undone alone.
  EXPECT_EQ(chan_out_set_line(1, 5), 0);
  chan_out_restore_lines();
  for (int ch : open_channels) EXPECT_EQ(chan_out_get_line(ch), 0) << ch;
}

TEST_F(ChannelsTest, TextGoesToTheLineOwningTheChannelWhenTaken) {
  ASSERT_EQ(con_open_channels(), 0);
  ASSERT_EQ(con_printf("one\r\n"), 5);
  EXPECT_EQ(chan_out_set_line(0, 3), 0);  // a virtual line
  ASSERT_EQ(con_printf("two\r\n"), 5);
  EXPECT_EQ(chan_out_pump(), 1);
  EXPECT_EQ(pty_.Read(), "") << "both texts went to line 3";
  chan_out_restore_lines();
  ASSERT_EQ(con_printf("three\r\n"), 7);
  EXPECT_EQ(chan_out_pump(), 1);
  EXPECT_EQ(pty_.Read(), "three\r\n");
}

// ------------------------------------------------------------- the pumps

TEST_F(ChannelsTest, MutedChannelKeepsItsTextsUntilUnmuted) {
  ASSERT_EQ(con_open_channels(), 0);
  // The second argument names the channel that is spared. Muting stops the draining of a channel,
  // not the writing to it, so texts pile up in its queue.
  chan_out_mute_line(0, 0);  // every channel of line 0 but channel 0
  EXPECT_EQ(con1_printf("a1\r\n"), 4) << "writing stays allowed";
  EXPECT_EQ(con1_printf("a2\r\n"), 4);
  EXPECT_EQ(con2_http_printf("b\r\n"), 10);
  EXPECT_EQ(con_printf("main\r\n"), 6);
  char buf[64];
  EXPECT_EQ(chan_out_read(1, buf), 0) << "a muted channel is not drained";
  EXPECT_EQ(chan_out_pump(), 1);
  EXPECT_EQ(pty_.Read(), "main\r\n");
  // Texts held in muted channels do not count as work: the pump reports 0 although three are
  // waiting.
  EXPECT_EQ(chan_out_pump(), 0);

  chan_out_unmute_line(0, 0);
  EXPECT_EQ(chan_out_pump(), 1);
  // After unmuting, one pass delivers the backlog, with channel 1's texts ahead of channel 2's and
  // each channel in writing order.
  EXPECT_EQ(pty_.Read(), "a1\r\na2\r\n[HTTP] b\r\n");
}

TEST_F(ChannelsTest, OnePumpPassTakesAtMostSevenTextsPerChannel) {
  ASSERT_EQ(con_open_channels(), 0);
  std::string all;
  for (int i = 0; i < 8; ++i) {
    const std::string t = "t" + std::to_string(i) + "\r\n";
    ASSERT_EQ(con_printf("%s", t.c_str()), 4);
    all += t;
  }
  ASSERT_EQ(con1_printf("one\r\n"), 5);
  EXPECT_EQ(chan_out_pump(), 1);
  // Seven texts of 4 bytes make 28; the eighth stays queued while channel 1 gets its turn, so a
  // busy channel cannot hold back the others for a whole pass.
  EXPECT_EQ(pty_.Read(), all.substr(0, 7 * 4) + "one\r\n");
  EXPECT_EQ(chan_out_pump(), 1);
  EXPECT_EQ(pty_.Read(), all.substr(7 * 4));
  EXPECT_EQ(chan_out_pump(), 0);
}

// Threads printing numbered texts through the running monitor thread while
// the test reads the line.
struct Flood {
  std::string got;      // what reached the line
  long queued = 0;      // the sum of what con_printf reported
};

constexpr const char* kFloodFormat = "<%d:%03d:----------------------------->\r\n";
// snprintf with no buffer returns the length it would have written. Texts keep this length just as
// long as thread numbers have one digit and text numbers at most three, which is why no flood goes
// beyond 8 threads or 1000 texts.
const int kFloodLen = std::snprintf(nullptr, 0, kFloodFormat, 0, 0);

using FloodPrinter = int (*)(int thread, int text);
// The printers take variable arguments and cannot serve as a FloodPrinter themselves, so these two
// wrap them with a fixed signature.
int FloodOnChannel0(int t, int m) { return con_printf(kFloodFormat, t, m); }
int FloodOnChannel1(int t, int m) { return con1_printf(kFloodFormat, t, m); }

// The reader runs alongside the writers to keep the pty from filling up. It cannot know the total
// in advance, so expect stays -1 until the writers are joined; after that the reader stops once
// that many bytes have come, or at the 10 s deadline. f.got belongs to the reader thread until it
// is joined.
Flood RunFlood(const Pty& pty, int threads, int texts, FloodPrinter print = FloodOnChannel0) {
  Flood f;
  std::atomic<long> expect{-1};
  std::thread reader([&] {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      const long e = expect.load();
      if (e >= 0 && static_cast<long>(f.got.size()) >= e) break;
      f.got += pty.Read(5);
    }
  });
  std::atomic<long> queued{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([t, texts, print, &queued] {
      // The sum takes in shortened counts for cut texts and 0 for dropped ones, so it equals the
      // bytes that should reach the line even under overload.
      for (int m = 0; m < texts; ++m) queued += print(t, m);
    });
  }
  for (auto& w : writers) w.join();
  f.queued = queued.load();
  expect = f.queued;
  reader.join();
  return f;
}

// Splits what reached the line into texts; each is whole (ends "\r\n") or
// cut (ends "~\n\r"). Checks each thread's texts come in order, each once.
void CheckTexts(const std::string& got, int* whole, int* cut) {
  const int len = kFloodLen;
  std::map<int, int> last;
  std::size_t pos = 0;
  *whole = *cut = 0;
  while (pos < got.size()) {
    const std::size_t end_whole = got.find("\r\n", pos);
    const std::size_t end_cut = got.find("~\n\r", pos);
    // find returns npos, the largest value, for a missing ending, so whichever ending exists wins
    // the comparison. If both are missing, end is meaningless, and the next assertion stops before
    // it is used.
    const bool is_cut = end_cut < end_whole;
    const std::size_t end = is_cut ? end_cut + 3 : end_whole + 2;
    ASSERT_NE(std::min(end_whole, end_cut), std::string::npos) << "torn text at " << pos;
    const std::string text = got.substr(pos, end - pos);
    if (is_cut) {
      ++*cut;
      // A cut text took the room that was left, which was less than its full length. It is not
      // checked for order, because with very little room its numbers are gone.
      ASSERT_LT(static_cast<int>(text.size()), len);
      pos = end;
      continue;
    }
    int t = -1, m = -1;
    ASSERT_EQ(std::sscanf(text.c_str(), "<%d:%d:", &t, &m), 2) << text;
    ASSERT_EQ(static_cast<int>(text.size()), len) << text;
    auto [it, fresh] = last.try_emplace(t, -1);
    // Starting from -1 lets text 0 pass. A strictly greater number, rather than the next one, is
    // required because dropped and cut texts leave gaps; a repeated text still fails.
    EXPECT_GT(m, it->second) << "thread " << t << " out of order";
    it->second = m;
    ++*whole;
    pos = end;
  }
}

TEST_F(ChannelsTest, TextsFromManyThreadsArriveWholeWhileRoomRemains) {
  ASSERT_EQ(con_open_channels(), 0);
  ASSERT_EQ(LMON_Init(), 0);
  // 8 x 50 texts of 39 bytes fit in the 16 KB of channel 0 together.
  ASSERT_EQ(kFloodLen, 39);
  // 15600 bytes against a limit of 16384, so the result does not depend on how fast the pump
  // drains the queue.
  const Flood f = RunFlood(pty_, 8, 50);
  EXPECT_EQ(f.queued, 8 * 50 * kFloodLen);
  EXPECT_EQ(static_cast<long>(f.got.size()), f.queued);
  int whole = 0, cut = 0;
  CheckTexts(f.got, &whole, &cut);
  EXPECT_EQ(whole, 8 * 50);
  EXPECT_EQ(cut, 0);
}

TEST_F(ChannelsTest, LongBurstsFromManyThreadsArriveWholeAndInOrder) {
  // A writer that finds the channel busy leaves its text for the lock's
  // holder; a burst longer than it may leave (8 x 100 texts, which fit
  // channel 1's 32 KB together) is queued by the writer itself, after its
  // texts still waiting. Writers end with texts still waiting, too.
  ASSERT_EQ(con_open_channels(), 0);
  ASSERT_EQ(LMON_Init(), 0);
  // The total is 31200 bytes, just below 32768.
  const Flood f = RunFlood(pty_, 8, 100, FloodOnChannel1);
  EXPECT_EQ(f.queued, 8 * 100 * kFloodLen);
  EXPECT_EQ(static_cast<long>(f.got.size()), f.queued);
  int whole = 0, cut = 0;
  CheckTexts(f.got, &whole, &cut);
  EXPECT_EQ(whole, 8 * 100);
  EXPECT_EQ(cut, 0);
}

TEST_F(ChannelsTest, OverloadCutsOrDropsTextsButNeverTearsThem) {
  ASSERT_EQ(con_open_channels(), 0);
  ASSERT_EQ(LMON_Init(), 0);
  // Far more than the pump moves meanwhile: the queue runs full.
  const Flood f = RunFlood(pty_, 8, 1000);
  EXPECT_LT(f.queued, 8 * 1000 * kFloodLen) << "the queue never ran full";
  EXPECT_EQ(static_cast<long>(f.got.size()), f.queued) << "what was queued reached the line";
  int whole = 0, cut = 0;
  // The number of cut texts is not checked, because an overloaded queue may drop texts without
  // cutting any; that some arrive whole is certain enough to demand.
  CheckTexts(f.got, &whole, &cut);
  EXPECT_GT(whole, 0);
}

TEST_F(ChannelsTest, MonitorThreadCarriesTextAndKeysUntilStopped) {
  // The thread starts while the channels are still closed, which shows that its pumps tolerate
  // that and pick the channels up once they open.
  ASSERT_EQ(LMON_Init(), 0);
  ASSERT_EQ(LMON_Init(), 0) << "a second start changes nothing";
  ASSERT_EQ(con_open_channels(), 0);
  ASSERT_EQ(con_printf("hello\r\n"), 7);
  EXPECT_EQ(pty_.Read(500, 7), "hello\r\n");

  pty_.Type("k");
  char key = 0;
  int r = -1;
  // The key crosses on the monitor's own thread, so it is polled for, up to about one second.
  for (int i = 0; i < 200 && (r = con_getc(&key)) != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(key, 'k');

  LMON_Stop();
  ASSERT_EQ(con_printf("held\r\n"), 6);
  // Long enough for several passes at the idle pace, so a pump still running would have taken the
  // text.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(Take(0), "held\r\n") << "no pump runs after the stop";
}

TEST_F(ChannelsTest, BusyMonitorPassesFollowEachOtherQuickly) {
  ASSERT_EQ(con_open_channels(), 0);
  // 1400 texts take 200 passes of 7; at the busy pace of 1 ms that is
  // about a quarter of a second, at the idle pace of 5 ms a whole one.
  std::string all;
  // The 9800 bytes fit into channel 0 before the monitor starts, so the time measured is that of
  // draining alone.
  for (int i = 0; i < 1400; ++i) {
    char t[16];
    std::snprintf(t, sizeof t, "t%04d\r\n", i);
    ASSERT_EQ(con_printf("%s", t), 7);
    all += t;
  }
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(LMON_Init(), 0);
  std::string got;
  while (got.size() < all.size() && std::chrono::steady_clock::now() - t0 < 5s) got += pty_.Read(5);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(got, all);
  // The bound lies between the two paces: far above the busy one to allow for a loaded machine,
  // yet below the full second of the idle one.
  EXPECT_LT(took, 700ms);
}

// ---------------------------------------------------------------- input

TEST_F(ChannelsTest, KeysTravelFromTheLineToTheChannel) {
  ASSERT_EQ(con_open_channels(), 0);
  char key = 0;
  EXPECT_EQ(con_getc(&key), -1) << "nothing typed yet";
  pty_.Type("ab");
  // chan_in_pump_one moves one key per call: after this one 'a' is queued and 'b' is still on the
  // line for chan_in_pump.
  EXPECT_EQ(chan_in_pump_one(0), 1);
  EXPECT_EQ(chan_in_pump(), 1);
  EXPECT_EQ(chan_in_pump(), 0);
  ASSERT_EQ(con_getc(&key), 0);
  EXPECT_EQ(key, 'a');
  ASSERT_EQ(con_getc(&key), 0);
  EXPECT_EQ(key, 'b');
  EXPECT_EQ(con_getc(&key), -1);

  // Read-enabled clear: the key waits in the queue.
  pty_.Type("c");
  ASSERT_EQ(chan_in_pump_one(0), 1);
  // Input flags begin with read-enabled, followed by enabled. The key was pumped before the flag
  // was cleared, so it is already in the queue and survives.
  ASSERT_EQ(chan_in_set_flags(0, 0, 1, 1, CHAN_FLAGS_AND), 0);
  EXPECT_EQ(con_getc(&key), -1);
  ASSERT_EQ(chan_in_set_flags(0, 1, 0, 0, CHAN_FLAGS_OR), 0);
  ASSERT_EQ(con_getc(&key), 0);
  EXPECT_EQ(key, 'c');

  // Flush drops what is queued.
  pty_.Type("xyz");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(chan_in_pump_one(0), 1);
  EXPECT_EQ(con_flush_input(), 0);
  EXPECT_EQ(con_getc(&key), -1);
}

TEST_F(ChannelsTest, KeyWhileDisabledIsLost) {
  ASSERT_EQ(con_open_channels(), 0);
  ASSERT_EQ(chan_in_set_flags(0, 1, 0, 1, CHAN_FLAGS_AND), 0);  // clear enabled
  pty_.Type("x");
  // Unlike a cleared read flag, a cleared enabled flag does not make keys wait: the byte is
  // consumed from the line, and the result 0 says nothing was queued.
  EXPECT_EQ(chan_in_pump_one(0), 0);
  ASSERT_EQ(chan_in_set_flags(0, 0, 1, 0, CHAN_FLAGS_OR), 0);
  pty_.Type("y");
  EXPECT_EQ(chan_in_pump_one(0), 1);
  char key = 0;
  ASSERT_EQ(con_getc(&key), 0);
  EXPECT_EQ(key, 'y');
  EXPECT_EQ(con_getc(&key), -1) << "x was taken off the line and dropped";
}

TEST_F(ChannelsTest, ClosedOrBadInputChannels) {
  char key = 0;
  // The codes depend on the call: chan_in_getc tells a closed channel (-2) from a bad number (-1),
  // the line calls use -2 for both, the lock calls give -1 for a closed channel, and pumping a bad
  // number is simply 0.
  EXPECT_EQ(chan_in_getc(0, &key), -2);
  EXPECT_EQ(chan_in_getc(10, &key), -1);
  EXPECT_EQ(chan_in_getc(-1, &key), -1);
  EXPECT_EQ(chan_in_pump_one(0), -2);
  EXPECT_EQ(chan_in_pump_one(10), 0);
  EXPECT_EQ(chan_in_get_line(0), -2);
  EXPECT_EQ(chan_in_get_line(10), -2);
  EXPECT_EQ(chan_in_set_line(0, 1), -2);
  EXPECT_EQ(chan_in_set_line(10, 1), -2);
  EXPECT_EQ(chan_in_lock(0), -1);
  EXPECT_EQ(chan_in_unlock(0), -1);
  EXPECT_EQ(chan_in_is_locked(0), -1);
  EXPECT_EQ(chan_in_flush(0), -2);
  EXPECT_EQ(chan_in_open(10, 0, 1024, 0), -1);
  ASSERT_EQ(chan_in_open(0, 0, 1024, 0), 0);
  EXPECT_EQ(chan_in_open(0, 1, 1024, 0), -1) << "already open";
  chan_in_close(0);
  EXPECT_EQ(chan_in_getc(0, &key), -2);
}

TEST_F(ChannelsTest, OneEnabledInputChannelPerLine) {
  ASSERT_EQ(chan_in_open(0, 0, 1024, 1), 0);
  EXPECT_EQ(chan_in_open(1, 0, 1024, 1), -1);
  ASSERT_EQ(chan_in_open(2, 4, 1024, 1), 0) << "another line is free";
  // A refused move leaves the channel on its old line.
  EXPECT_EQ(chan_in_set_line(2, 0), -1);
  EXPECT_EQ(chan_in_get_line(2), 4);

  ASSERT_EQ(chan_in_set_flags(0, 1, 0, 1, CHAN_FLAGS_AND), 0);  // clear enabled
  EXPECT_EQ(chan_in_open(1, 0, 1024, 1), 0);
  EXPECT_EQ(chan_in_set_line(2, 0), -1) << "channel 1 now holds line 0";
  EXPECT_EQ(chan_in_set_line(1, 5), 0);
  EXPECT_EQ(chan_in_get_line(1), 5);
}

TEST_F(ChannelsTest, ExclusiveHoldOfALine) {
  ASSERT_EQ(chan_in_open(0, 0, 1024, 1), 0);
  ASSERT_EQ(chan_in_set_flags(0, 1, 0, 1, CHAN_FLAGS_AND), 0);
  ASSERT_EQ(chan_in_open(1, 0, 1024, 1), 0);
  ASSERT_EQ(chan_in_open(2, 3, 1024, 1), 0);

  EXPECT_EQ(chan_in_lock(0), 0);
  EXPECT_EQ(chan_in_is_locked(0), 1);
  EXPECT_EQ(chan_in_lock(1), -1);
  // The answer is whether this channel has the hold, not whether its line is held by someone.
  EXPECT_EQ(chan_in_is_locked(1), 0);
  EXPECT_EQ(chan_in_lock(2), 0) << "another line is not held";
  EXPECT_EQ(chan_in_unlock(0), 0);
  EXPECT_EQ(chan_in_lock(1), 0);
  EXPECT_EQ(chan_in_lock(0), -1);
}

// ---------------------------------------------------------------- queues

struct QueueInfo {
  key_t key;
  int mode;
  unsigned long qbytes;
};

// Every queue of this IPC namespace (the test has one of its own).
std::vector<QueueInfo> Queues() {
  std::vector<QueueInfo> out;
  msqid_ds probe{};
  // MSG_INFO returns the highest used index of the kernel's queue table, and MSG_STAT takes such
  // an index instead of a queue id. Unused slots fail and are skipped.
  const int highest = msgctl(0, MSG_INFO, &probe);
  for (int i = 0; i <= highest; ++i) {
    msqid_ds ds{};
    if (msgctl(i, MSG_STAT, &ds) < 0) continue;
    out.push_back({ds.msg_perm.__key, static_cast<int>(ds.msg_perm.mode & 0777), static_cast<unsigned long>(ds.msg_qbytes)});
  }
  return out;
}

// CAP_SYS_RESOURCE lets a queue grow beyond the namespace's default.
bool HaveSysResource() {
  std::ifstream st("/proc/self/status");
  std::string word;
  while (st >> word) {
    if (word != "CapEff:") continue;
    unsigned long long caps = 0;
    st >> std::hex >> caps;
    // The mask is printed in hexadecimal without a prefix, hence std::hex; CAP_SYS_RESOURCE is bit
    // 24.
    return (caps >> 24) & 1;
  }
  return false;
}

TEST_F(ChannelsTest, QueuesAreOwnerOnlyWithTheirLimitsAndGoOnClose) {
  const auto old = Queues();
  const auto before = old.size();
  ASSERT_EQ(con_open_channels(), 0);
  // Only the channels' queues: others of the process (the remote
  // maintenance monitor's) were there before.
  std::vector<QueueInfo> qs;
  for (const auto& q : Queues())
    if (std::none_of(old.begin(), old.end(), [&](const QueueInfo& o) { return o.key == q.key; })) qs.push_back(q);
  // Output channels 0 to 3 and input channel 0.
  ASSERT_EQ(qs.size(), 5u);
  // Without the right to raise a queue above the namespace's default
  // capacity a 32 KB channel keeps that default.
  unsigned long mnb = 0;
  std::ifstream("/proc/sys/kernel/msgmnb") >> mnb;
  const unsigned long big = mnb >= 32768 || HaveSysResource() ? 32768 : mnb;
  std::multiset<unsigned long> limits;
  for (const auto& q : qs) {
    EXPECT_EQ(q.mode, 0600) << std::hex << q.key;
    // The upper half of a key is fixed and the lower half tells the queues apart.
    EXPECT_EQ(static_cast<unsigned>(q.key) & 0xFFFF0000u, 0x33550000u) << std::hex << q.key;
    limits.insert(q.qbytes);
  }
  // A multiset ignores the order of the queues but counts equal limits. With a default of 16384
  // and no right to exceed it, 16384 has to appear four times.
  EXPECT_EQ(limits, (std::multiset<unsigned long>{1024, 16384, 16384, big, big}));
  // System V queues outlive the process unless removed, so closing the channels has to delete
  // them; the count must return to its starting value.
  chan_out_init();
  chan_in_init();
  EXPECT_EQ(Queues().size(), before);
}

}  // namespace
