#include "platform/psu_monitor.h"

#include <poll.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "board/ipc.h"
#include "console/lmon.h"
#include "console/tty.h"
#include "gateway/gw_services.h"
#include "platform/console_channels.h"
#include "tests/support/psu_sim.h"
#include "tests/support/sim_root.h"

namespace {

using namespace std::chrono_literals;
using tkrb::test::PsuControllerSim;
using tkrb::test::PsuFrameOf;

// --- report checks ------------------------------------------------------------------

struct CheckCase {
  const char* name;
  std::string text;
  int unit;    // PsuMon_GetUnit
  int accept;  // PsuMon_AcceptReport on a fresh record (0: len)
};

class ReportChecks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ReportChecks, UnitAndVerdict) {
  const CheckCase& c = GetParam();
  const int len = static_cast<int>(c.text.size());
  EXPECT_EQ(PsuMon_GetUnit(c.text.c_str(), len), c.unit);
  PsuReport last;
  const int want = c.accept == 0 ? len : c.accept;
  EXPECT_EQ(PsuMon_AcceptReport(&last, c.text.c_str(), len), want);
  if (want == len) {
    EXPECT_EQ(last.len, len);
    EXPECT_STREQ(last.text, c.text.c_str());
  } else {
    EXPECT_EQ(last.len, 0) << "a refused report is not remembered";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ReportChecks,
    ::testing::Values(
        CheckCase{"unit_first", "MC005 AC OK", 5, 0},
        CheckCase{"short", "MC5", 5, -6},
        CheckCase{"eight_chars", "MC5 AC B", 5, 0},
        CheckCase{"seven_chars", "MC5 A B", 5, -6},
        CheckCase{"unit_between_blanks_only", "PSU MC005 OK", -4, -4},
        CheckCase{"unit_between_blanks_skipped", "A MC B MC007", 7, 0},
        CheckCase{"two_units_between_blanks", "A MC1MC2 B MC9 x", 9, 0},
        CheckCase{"one_blank", "MC005 OK", -2, -2},
        CheckCase{"blanks_20_apart", "MC001 " + std::string(19, 'x') + " y", 1, 0},
        CheckCase{"blanks_21_apart", "MC001 " + std::string(20, 'x') + " y", -3, -3},
        CheckCase{"no_unit", "POWER FAIL ALARM", -4, -4},
        CheckCase{"unit_999", "MC999 AC OK", 999, 0},
        CheckCase{"unit_1000", "MC1000 xx yy", -5, -5},
        CheckCase{"long_digit_run", "MC" + std::string(30, '9') + " a b", -5, -5},
        CheckCase{"leading_zeros", "MC0000007 AC OK", 7, 0},
        CheckCase{"no_digits", "MCxx AC OK", 0, 0},
        CheckCase{"unit_later_in_text", "PSU1 MC012 ALARM", -4, -4},
        CheckCase{"unit_after_second_blank", "AC OK MC012", 12, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReportChecksMore, LengthMustMatchTheText) {
  PsuReport last;
  const char* t = "MC005 AC OK";
  for (int len : {0, 10, 12, -1}) {
    SCOPED_TRACE(len);
    EXPECT_EQ(PsuMon_GetUnit(t, len), -1);
    EXPECT_EQ(PsuMon_AcceptReport(&last, t, len), -1);
  }
  EXPECT_EQ(PsuMon_GetUnit(nullptr, 0), -1);
  // A NUL inside the frame text.
  const char with_nul[] = "MC005 A\0 OK";
  EXPECT_EQ(PsuMon_AcceptReport(&last, with_nul, 11), -1);
  // Longer than a frame holds.
  const std::string big = "MC005 AC " + std::string(100, 'x');
  EXPECT_EQ(PsuMon_AcceptReport(&last, big.c_str(), static_cast<int>(big.size())), -1);
}

TEST(ReportChecksMore, RepeatsAreRecognisedUntilTheTextChangesOrTheRecordIsReset) {
  PsuReport last;
  const std::string a = "MC005 AC OK", b = "MC005 AC FAIL";
  auto accept = [&](const std::string& t) { return PsuMon_AcceptReport(&last, t.c_str(), static_cast<int>(t.size())); };
  EXPECT_EQ(accept(a), 11);
  EXPECT_EQ(accept(a), 0);
  EXPECT_EQ(accept("MC005 AC OKX"), 12) << "a longer text that starts the same is new";
  EXPECT_EQ(accept(b), 13);
  EXPECT_EQ(accept(a), 11);
  EXPECT_EQ(accept("MC5"), -6);
  EXPECT_EQ(accept(a), 0) << "a refused text leaves the last report alone";
  PsuMon_ResetReport(&last);
  EXPECT_EQ(accept(a), 11);
}

// --- over the serial line -----------------------------------------------------------

board::sim::Options OnLine(int fd) {
  board::sim::Options o = tkrb::test::QuietOptions();
  o.serial_in_fd = fd;
  o.serial_out_fd = fd;
  return o;
}

// The serial line is a pty with the simulated controller on its far end; the
// console channels are open, but nothing pumps them unless a test starts the
// monitor thread, so the log can be read from output channel 0.
class PsuLineTest : public ::testing::Test {
 protected:
  PsuLineTest() : root_(OnLine(psu_.board_fd())) {}

  void SetUp() override {
    ASSERT_TRUE(psu_.ok());
    ASSERT_EQ(tty_open_serial(), 0);
    chan_out_init();
    chan_in_init();
    ASSERT_EQ(con_open_channels(), 0);
    PsuMon_IPKTS_ClearGiven();
  }
  void TearDown() override {
    PsuMon_Stop();
    LMON_Stop();
    chan_out_init();
    chan_in_init();
    tty_set_enabled(0, 1);
    tty_close_serial();
    board::MsgQueueRemoveAll();
  }

  // A byte from the controller waits on the board's side.
  bool ByteWaiting(int ms = 1000) {
    pollfd p{psu_.board_fd(), POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  }
  // The log so far (output channel 0), taken.
  std::string Log() {
    std::vector<char> buf(16 * 1024);
    std::string out;
    for (int n; (n = chan_out_read(0, buf.data())) > 0;) out.append(buf.data(), static_cast<std::size_t>(n));
    return out;
  }
  // Whether console text written to line 0 reaches the controller.
  bool ConsoleOwnsLine() {
    const std::string probe = "<probe" + std::to_string(++probes_) + ">";
    tty_write(0, probe.c_str(), static_cast<int>(probe.size()));
    return psu_.WaitConsoleText(probe, 150);
  }

  PsuControllerSim psu_;
  tkrb::test::SimRoot root_;
  int probes_ = 0;
};

// --- the frame reader ---

struct FrameCase {
  const char* name;
  std::string bytes;
  int state;         // after the last byte
  std::string text;  // when complete
  int acks;          // sent by the reader itself
};

const std::string kLf = "\n", kCan = "\x18";

const FrameCase kFrameCases[] = {
    {"frame", PsuFrameOf("MC005 AC OK"), PSU_FRAME_COMPLETE, "MC005 AC OK", 0},
    {"extra_lfs_before_text", "\n\n\n\nabc\n\n\x18", PSU_FRAME_COMPLETE, "abc", 0},
    {"junk_before_frame", "xy\n" + PsuFrameOf("ab"), PSU_FRAME_COMPLETE, "ab", 0},
    {"one_char", PsuFrameOf("Z"), PSU_FRAME_COMPLETE, "Z", 0},
    {"stray_can", kCan, 0, "", 1},
    {"can_after_lf", "\n\x18", 0, "", 1},
    {"can_before_text", "\n\n\x18", 0, "", 1},
    {"can_in_text", "\n\nab\x18", 0, "", 1},
    {"can_after_one_closing_lf", "\n\nab\n\x18", 0, "", 1},
    {"text_after_one_lf", "\nab", 0, "", 0},
    {"lf_inside_text", "\n\nab\ncd", 0, "", 0},
    {"third_closing_lf", "\n\nab\n\n\n", 0, "", 0},
    {"byte_instead_of_can", "\n\nab\n\nx", 0, "", 0},
    {"waiting_for_can", "\n\nab\n\n", 5, "", 0},
    {"two_stray_cans_then_frame", "\x18\x18" + PsuFrameOf("ok"), PSU_FRAME_COMPLETE, "ok", 2},
};

TEST_F(PsuLineTest, FrameReader) {
  for (const FrameCase& c : kFrameCases) {
    SCOPED_TRACE(c.name);
    PsuFrame f;
    PsuMon_ResetFrame(&f);
    psu_.SendRaw(c.bytes);
    int state = -1;
    for (std::size_t i = 0; i < c.bytes.size(); ++i) {
      ASSERT_TRUE(ByteWaiting()) << "byte " << i;
      state = PsuMon_ReadFrame(&f);
    }
    EXPECT_EQ(state, c.state);
    EXPECT_EQ(f.state, c.state);
    if (c.state == PSU_FRAME_COMPLETE) {
      EXPECT_EQ(std::string(f.text), c.text);
      EXPECT_EQ(f.len, static_cast<int>(c.text.size()));
    }
    for (int i = 0; i < c.acks; ++i) EXPECT_TRUE(psu_.ExpectAck(1000)) << "ACK " << i;
    EXPECT_TRUE(psu_.NoEventFor(30));
  }
}

TEST_F(PsuLineTest, FrameReaderWithNothingWaitingKeepsItsState) {
  PsuFrame f;
  psu_.SendRaw("\n\nab");
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(ByteWaiting());
    PsuMon_ReadFrame(&f);
  }
  ASSERT_EQ(f.state, 3);
  EXPECT_EQ(PsuMon_ReadFrame(&f), 0);
  EXPECT_EQ(f.state, 3);
  EXPECT_EQ(f.len, 2);
  psu_.SendRaw("c\n\n\x18");
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(ByteWaiting());
    PsuMon_ReadFrame(&f);
  }
  EXPECT_EQ(f.state, PSU_FRAME_COMPLETE);
  EXPECT_STREQ(f.text, "abc");
}

TEST_F(PsuLineTest, FrameReaderKeepsTheFirstHundredCharacters) {
  std::string text;
  for (int i = 0; i < 130; ++i) text += static_cast<char>('a' + i % 26);
  const std::string bytes = PsuFrameOf(text);
  PsuFrame f;
  psu_.SendRaw(bytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    ASSERT_TRUE(ByteWaiting());
    PsuMon_ReadFrame(&f);
  }
  ASSERT_EQ(f.state, PSU_FRAME_COMPLETE);
  EXPECT_EQ(f.len, PSU_TEXT_MAX);
  EXPECT_EQ(std::string(f.text), text.substr(0, PSU_TEXT_MAX));
  const std::string log = Log();
  std::size_t n = 0;
  for (std::size_t p = 0; (p = log.find(" psu_mon> msg overflow!\n\r", p)) != std::string::npos; ++p) ++n;
  EXPECT_EQ(n, 30u) << "one line per dropped character";
}

TEST_F(PsuLineTest, CommandAckAndNakOnTheWire) {
  EXPECT_EQ(PsuMon_SendCommand("setcn 300", 1), 0);
  PsuMon_SendAck();
  PsuMon_SendNak();
  EXPECT_EQ(psu_.ExpectCommand(), "setcn 300");
  EXPECT_TRUE(psu_.ExpectAck());
  EXPECT_TRUE(psu_.ExpectNak());
  EXPECT_EQ(psu_.ConsoleText(), "") << "nothing besides the three frames";
}

// --- the queues ---

// The queues of this IPC namespace with the given capacity.
std::vector<msqid_ds> QueuesOfSize(msglen_t bytes) {
  std::vector<msqid_ds> out;
  msqid_ds probe{};
  const int highest = msgctl(0, MSG_INFO, &probe);
  for (int i = 0; i <= highest; ++i) {
    msqid_ds ds{};
    if (msgctl(i, MSG_STAT, &ds) < 0) continue;
    if (ds.msg_qbytes == bytes) out.push_back(ds);
  }
  return out;
}

TEST_F(PsuLineTest, QueuesAreOwnerOnlyWithTheirCapacities) {
  ASSERT_EQ(PsuMon_OpenQueues(), 0);
  for (msglen_t bytes : {256u, 2000u}) {
    SCOPED_TRACE(bytes);
    const auto qs = QueuesOfSize(bytes);
    ASSERT_EQ(qs.size(), 1u);
    EXPECT_EQ(qs[0].msg_perm.mode & 0777, 0600);
  }
}

TEST_F(PsuLineTest, ControlMessagesArePostedAndRefusedHonestly) {
  const unsigned char msg[PSU_CTRL_MAX + 1] = {1, 0, 1, 0x2C};
  EXPECT_EQ(PsuMon_SendCtrl(msg, 4), -1) << "no queue yet";
  ASSERT_EQ(PsuMon_OpenQueues(), 0);
  EXPECT_EQ(PsuMon_SendCtrl(msg, 0), -1);
  EXPECT_EQ(PsuMon_SendCtrl(msg, PSU_CTRL_MAX + 1), -1);
  EXPECT_EQ(PsuMon_SendCtrl(nullptr, 1), -1);
  unsigned char out[PSU_CTRL_MAX];
  EXPECT_EQ(PsuMon_RecvCtrl(out), 0) << "none waiting";

  // The queue holds 256 bytes: posts of 24 bytes are refused once it is full.
  int posted = 0;
  for (unsigned char i = 0; i < 40; ++i) {
    unsigned char m[PSU_CTRL_MAX] = {i};
    const int r = PsuMon_SendCtrl(m, PSU_CTRL_MAX);
    if (r < 0) break;
    EXPECT_EQ(r, PSU_CTRL_MAX);
    ++posted;
  }
  EXPECT_EQ(posted, 256 / PSU_CTRL_MAX) << "the last post was refused: a full queue is a failure";
  for (int i = 0; i < posted; ++i) {
    ASSERT_EQ(PsuMon_RecvCtrl(out), PSU_CTRL_MAX);
    EXPECT_EQ(out[0], i) << "first in, first out";
  }
  EXPECT_EQ(PsuMon_SendCtrl(msg, 4), 4);
  ASSERT_EQ(PsuMon_RecvCtrl(out), 4);
  EXPECT_EQ(std::memcmp(out, msg, 4), 0);
}

TEST_F(PsuLineTest, DataQueue) {
  ASSERT_EQ(PsuMon_OpenQueues(), 0);
  char out[PSU_DATA_RECV_MAX];
  EXPECT_EQ(PsuMon_RecvData(out), 0);
  const std::string t(PSU_DATA_MAX, 'd');
  EXPECT_EQ(PsuMon_SendData(t.data(), PSU_DATA_MAX), PSU_DATA_MAX);
  EXPECT_EQ(PsuMon_SendData(t.data(), PSU_DATA_MAX + 1), -1);
  EXPECT_EQ(PsuMon_SendData(t.data(), 0), -1);
  EXPECT_EQ(PsuMon_SendData("abc", 3), 3);
  ASSERT_EQ(PsuMon_RecvData(out), PSU_DATA_MAX);
  EXPECT_EQ(std::string(out, PSU_DATA_MAX), t);
  ASSERT_EQ(PsuMon_RecvData(out), 3);
  EXPECT_EQ(std::string(out, 3), "abc");
  unsigned char ctrl[PSU_CTRL_MAX];
  EXPECT_EQ(PsuMon_RecvCtrl(ctrl), 0) << "the data queue is not the control queue";
}

// --- the task, one pass at a time ---

class PsuTaskTest : public PsuLineTest {
 protected:
  void SetUp() override {
    PsuLineTest::SetUp();
    ASSERT_EQ(PsuMon_OpenQueues(), 0);
  }
  void Ctrl(std::vector<unsigned char> m) {
    ASSERT_EQ(PsuMon_SendCtrl(m.data(), static_cast<int>(m.size())), static_cast<int>(m.size()));
  }
  int Pass() { return PsuMon_TaskPass(&t_); }
  // One pass per byte the controller sends.
  void Feed(const std::string& bytes) {
    psu_.SendRaw(bytes);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      ASSERT_TRUE(ByteWaiting()) << "byte " << i;
      Pass();
    }
  }
  void StartMonitoring() {
    Ctrl({PSU_CTRL_START});
    Pass();
    ASSERT_TRUE(psu_.ExpectNak());
    Log();
  }

  PsuTask t_;
};

struct CtrlCase {
  const char* name;
  std::vector<unsigned char> msg;
  bool line_taken;
  int cmd_state;       // after the pass
  std::string command; // sent on the line, then NAK
  bool nak;
};

TEST_F(PsuTaskTest, ControlMessagesFromIdle) {
  const CtrlCase cases[] = {
      {"start", {1}, true, PSU_CMD_MONITOR, "", true},
      {"start_with_unit", {1, 0, 0x01, 0x2C}, true, PSU_CMD_AWAIT, "setcn 300", true},
      {"start_with_small_unit", {1, 0, 0, 7, 9, 9}, true, PSU_CMD_AWAIT, "setcn 007", true},
      {"start_unit_not_marked", {1, 5, 0, 7}, true, PSU_CMD_IDLE, "", false},
      {"start_unit_cut_short", {1, 0, 1}, true, PSU_CMD_IDLE, "", false},
      {"stop", {0}, false, PSU_CMD_IDLE, "", false},
      {"other_code", {9, 0, 0, 1}, false, PSU_CMD_IDLE, "", false},
  };
  for (const CtrlCase& c : cases) {
    SCOPED_TRACE(c.name);
    t_ = PsuTask{};
    PsuMon_SetConsoleLine(1);
    Log();
    Ctrl(c.msg);
    Pass();
    EXPECT_EQ(t_.cmd_state, c.cmd_state);
    char code[8];
    std::snprintf(code, sizeof code, "%02x", c.msg[0]);
    EXPECT_NE(Log().find(std::string(" psu_mon> ctrl-message: ") + code + "\n\r"), std::string::npos);
    if (!c.command.empty()) {
      EXPECT_EQ(psu_.ExpectCommand(), c.command);
    }
    if (c.nak) {
      EXPECT_TRUE(psu_.ExpectNak());
    }
    EXPECT_TRUE(psu_.NoEventFor(20));
    EXPECT_EQ(ConsoleOwnsLine(), !c.line_taken);
  }
}

TEST_F(PsuTaskTest, PollingPace) {
  EXPECT_EQ(Pass(), 5) << "idle";
  Ctrl({1});
  EXPECT_EQ(Pass(), 1) << "monitoring";
  EXPECT_EQ(Pass(), 1);
  Ctrl({0});
  EXPECT_EQ(Pass(), 0) << "switching monitoring off loops at once";
  EXPECT_EQ(Pass(), 5);
}

TEST_F(PsuTaskTest, ReportsAreAcknowledgedAndForwardedOnce) {
  StartMonitoring();
  Feed(PsuFrameOf("MC005 AC OK"));
  EXPECT_TRUE(psu_.ExpectAck());
  EXPECT_EQ(PsuMon_IPKTS_Given(), std::vector<std::string>{"MC005 AC OK"});
  EXPECT_NE(Log().find(" psu_mon> rcv_msg:MC005 AC OK[eol]\n\r"), std::string::npos);

  // The same report again: neither acknowledged nor forwarded.
  Feed(PsuFrameOf("MC005 AC OK"));
  EXPECT_TRUE(psu_.NoEventFor(50));
  EXPECT_EQ(PsuMon_IPKTS_Given().size(), 1u);
  EXPECT_EQ(Log(), "");

  // Malformed ones are logged with their code and dropped without ACK.
  Feed(PsuFrameOf("MC5"));
  Feed(PsuFrameOf("PSU MC005 OK"));
  EXPECT_TRUE(psu_.NoEventFor(50));
  EXPECT_EQ(Log(), " psu_mon> decoding-error:-6\n\r psu_mon> decoding-error:-4\n\r");

  // A change is a new report; so is the first one once it changed back.
  Feed(PsuFrameOf("MC005 AC FAIL"));
  EXPECT_TRUE(psu_.ExpectAck());
  Feed(PsuFrameOf("MC005 AC OK"));
  EXPECT_TRUE(psu_.ExpectAck());
  EXPECT_EQ(PsuMon_IPKTS_Given(), (std::vector<std::string>{"MC005 AC OK", "MC005 AC FAIL", "MC005 AC OK"}));
}

TEST_F(PsuTaskTest, UnitSettingAnsweredRightStartsMonitoring) {
  Ctrl({1, 0, 0x01, 0x2C});
  Pass();
  EXPECT_EQ(psu_.ExpectCommand(), "setcn 300");
  EXPECT_TRUE(psu_.ExpectNak());
  EXPECT_NE(Log().find(" psu_mon> command: setcn 300\n\r"), std::string::npos);

  // A wrong unit: acknowledged, and the setting goes out again.
  Feed(PsuFrameOf("MC301 SET OK"));
  EXPECT_EQ(t_.cmd_state, PSU_CMD_SEND);
  EXPECT_TRUE(psu_.ExpectAck());
  EXPECT_NE(Log().find(" psu_mon> set of mc(300) is fail!, set again...\n\r"), std::string::npos);
  Pass();
  EXPECT_EQ(psu_.ExpectCommand(), "setcn 300");
  EXPECT_TRUE(psu_.ExpectNak());

  Feed(PsuFrameOf("MC300 SET OK"));
  EXPECT_TRUE(psu_.ExpectAck());
  EXPECT_EQ(t_.cmd_state, PSU_CMD_MONITOR);
  EXPECT_NE(Log().find(" psu_mon> set of mc(300) is ok!, start monitoring...\n\r"), std::string::npos);
  Pass();
  EXPECT_EQ(t_.monitoring, PSU_MONITOR_ON);
  EXPECT_TRUE(psu_.ExpectNak()) << "monitoring starts with a NAK";
  EXPECT_TRUE(PsuMon_IPKTS_Given().empty()) << "answers are not reports";

  // The answer was not remembered as a report.
  Feed(PsuFrameOf("MC300 SET OK"));
  EXPECT_TRUE(psu_.ExpectAck());
  EXPECT_EQ(PsuMon_IPKTS_Given(), std::vector<std::string>{"MC300 SET OK"});
}

TEST_F(PsuTaskTest, UnansweredSettingIsSentAgainAfterAThousandPolls) {
  Ctrl({1, 0, 0, 42});
  Pass();
  ASSERT_EQ(psu_.ExpectCommand(), "setcn 042");
  ASSERT_TRUE(psu_.ExpectNak());
  Log();
  for (int i = 1; i < PSU_ANSWER_POLLS; ++i) ASSERT_EQ(Pass(), 1);
  EXPECT_EQ(t_.cmd_state, PSU_CMD_AWAIT);
  EXPECT_EQ(Log(), "");
  Pass();
  EXPECT_EQ(t_.cmd_state, PSU_CMD_SEND);
  EXPECT_EQ(Log(), " psu_mon> set of mc(42), no response!, set again...\n\r");
  EXPECT_TRUE(psu_.NoEventFor(20));
  Pass();
  EXPECT_EQ(psu_.ExpectCommand(), "setcn 042");
  EXPECT_TRUE(psu_.ExpectNak());
  EXPECT_EQ(t_.wait_count, 0);

  // A stop while waiting ends the repetition and gives the line back.
  Ctrl({0});
  for (int i = 0; i < 2 * PSU_ANSWER_POLLS; ++i) Pass();
  EXPECT_TRUE(psu_.NoEventFor(20));
  EXPECT_TRUE(ConsoleOwnsLine());
}

TEST_F(PsuTaskTest, StopEndsMonitoringOnceAndGivesTheLineBack) {
  StartMonitoring();
  EXPECT_FALSE(ConsoleOwnsLine());
  Feed("\n\nMC00");  // a frame cut off by the stop
  Ctrl({0});
  for (int i = 0; i < 5; ++i) Pass();
  EXPECT_EQ(Log(), " psu_mon> ctrl-message: 00\n\r psu_mon> stop monitoring...\n\r");
  EXPECT_TRUE(ConsoleOwnsLine());
  EXPECT_EQ(t_.monitoring, PSU_MONITOR_OFF);
  EXPECT_EQ(t_.frame.state, 0) << "the cut-off frame is forgotten";

  // The console's bytes are the console's again: the monitor reads nothing.
  psu_.SendRaw("k");
  ASSERT_TRUE(ByteWaiting());
  Pass();
  char c = 0;
  ASSERT_EQ(tty_getc(0, &c), 1);
  EXPECT_EQ(c, 'k');

  // The last report was forgotten too: after a new start it counts again.
  StartMonitoring();
  Feed(PsuFrameOf("MC001 AC OK"));
  EXPECT_TRUE(psu_.ExpectAck());
  Ctrl({0});
  Pass();
  StartMonitoring();
  Feed(PsuFrameOf("MC001 AC OK"));
  EXPECT_TRUE(psu_.ExpectAck());
  EXPECT_EQ(PsuMon_IPKTS_Given().size(), 2u);
}

TEST_F(PsuTaskTest, StartWithUnitWhileMonitoringKeepsReadingReports) {
  StartMonitoring();
  Ctrl({1, 0, 0, 9});
  Pass();
  EXPECT_EQ(t_.cmd_state, PSU_CMD_SEND);
  Feed(PsuFrameOf("MC002 AC OK"));
  EXPECT_TRUE(psu_.ExpectAck()) << "no setting goes out while monitoring";
  EXPECT_EQ(PsuMon_IPKTS_Given(), std::vector<std::string>{"MC002 AC OK"});
  EXPECT_FALSE(ConsoleOwnsLine());
}

// --- the thread against the controller ---

// Answers "setcn N" with unit N plus offset.
PsuControllerSim::Responder AnswerUnits(int offset) {
  return [offset](std::string_view cmd) -> std::optional<std::string> {
    if (cmd.substr(0, 6) != "setcn ") return std::nullopt;
    char buf[32];
    std::snprintf(buf, sizeof buf, "MC%03d SET OK", std::atoi(std::string(cmd.substr(6)).c_str()) + offset);
    return std::string(buf);
  };
}

bool GivenBecomes(std::size_t n) {
  const auto end = std::chrono::steady_clock::now() + 2s;
  while (PsuMon_IPKTS_Given().size() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return PsuMon_IPKTS_Given().size() == n;
}

TEST_F(PsuLineTest, MonitorThreadTakesTheLineAndHandsItBack) {
  ASSERT_EQ(LMON_Init(), 0);
  ASSERT_EQ(PsuMon_StartMonitor(), 0);
  con_printf("before\n\r");
  EXPECT_TRUE(psu_.WaitConsoleText("before")) << "the console owns the line at start";

  psu_.OnCommand(AnswerUnits(0));
  const unsigned char start[] = {1, 0, 0, 42};
  ASSERT_EQ(PsuMon_SendCtrl(start, 4), 4);
  EXPECT_EQ(psu_.ExpectCommand(), "setcn 042");
  EXPECT_TRUE(psu_.ExpectNak());
  EXPECT_TRUE(psu_.ExpectAck()) << "the answer is acknowledged";
  EXPECT_TRUE(psu_.ExpectNak()) << "monitoring starts";
  psu_.ClearConsoleText();

  EXPECT_TRUE(psu_.SendReport("MC042 AC OK"));
  ASSERT_TRUE(GivenBecomes(1));
  psu_.SendFrame("MC042 AC OK");
  EXPECT_TRUE(psu_.NoEventFor(100)) << "a repeat is not acknowledged";
  psu_.SendFrame("MC42");
  EXPECT_TRUE(psu_.NoEventFor(100)) << "a malformed report is not acknowledged";
  EXPECT_TRUE(psu_.SendReport("MC042 BATTERY LOW"));
  ASSERT_TRUE(GivenBecomes(2));
  EXPECT_EQ(PsuMon_IPKTS_Given(), (std::vector<std::string>{"MC042 AC OK", "MC042 BATTERY LOW"}));

  // While the controller has the line, console text is swallowed and its
  // bytes are not console keys.
  con_printf("during\n\r");
  psu_.SendRaw("k");
  std::this_thread::sleep_for(100ms);
  char c = 0;
  EXPECT_EQ(chan_in_getc(0, &c), -1);
  EXPECT_EQ(psu_.ConsoleText(), "");

  const unsigned char stop[] = {0};
  ASSERT_EQ(PsuMon_SendCtrl(stop, 1), 1);
  EXPECT_TRUE(psu_.WaitConsoleText(" psu_mon> stop monitoring...\n\r"));
  con_printf("after\n\r");
  EXPECT_TRUE(psu_.WaitConsoleText("after"));
  psu_.SendRaw("q");
  const auto end = std::chrono::steady_clock::now() + 2s;
  while (chan_in_getc(0, &c) != 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(c, 'q') << "keys reach the console again";
  EXPECT_TRUE(psu_.NoEventFor(30));
}

TEST_F(PsuLineTest, MonitorThreadRepeatsAWrongSettingUntilTheUnitIsRight) {
  ASSERT_EQ(PsuMon_StartMonitor(), 0);
  auto answered = std::make_shared<int>(0);  // the controller's reader only
  psu_.OnCommand([answered](std::string_view cmd) { return AnswerUnits(++*answered <= 2 ? 1 : 0)(cmd); });
  const unsigned char start[] = {1, 0, 0x03, 0xE7};
  ASSERT_EQ(PsuMon_SendCtrl(start, 4), 4);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(psu_.ExpectCommand(), "setcn 999");
    EXPECT_TRUE(psu_.ExpectNak());
    EXPECT_TRUE(psu_.ExpectAck()) << "every answer is acknowledged";
  }
  EXPECT_TRUE(psu_.ExpectNak()) << "the right unit starts monitoring";
  EXPECT_TRUE(psu_.SendReport("MC999 AC OK"));
  EXPECT_TRUE(GivenBecomes(1));
}

}  // namespace
