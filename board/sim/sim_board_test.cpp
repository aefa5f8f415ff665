/*
 * Drives the simulated board through both its doors: the driver interfaces, and the control
 * commands, sent over the Unix socket or handed straight to Command. The fixture's tests share one
 * board root and a list of recorded restarts; a second SimBoard on the same root plays the next
 * power-on, which shows what outlives a restart and what is read anew. The socket, the watchdog
 * and the hardware keys need PowerOn first, while the tests of the system services, the relay and
 * the serial settings work without it. Two of the console tests drive SerialConsole alone, on ptys
 * and a pipe.
 */
#include "board/sim/sim_board.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "board/sim/boot_env.h"
#include "board/sim/control.h"
#include "board/sim/serial_console.h"
#include "board/sim/unique_fd.h"
#include "tests/support/sim_root.h"

namespace board::sim {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One connection to the control socket.
class ControlClient {
 public:
  // The address starts zeroed and the copy stops one byte short, so sun_path keeps its final NUL.
  // A failed connect drops the descriptor, which is how ok() comes to tell whether somebody
  // listens.
  explicit ControlClient(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    fd_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd_.Reset();
  }
  bool ok() const { return fd_.ok(); }
  // MSG_NOSIGNAL turns a closed peer into a failed assertion instead of a SIGPIPE that would end
  // the whole test program. The assertion returns from Send alone; the caller carries on.
  void Send(const std::string& text) { ASSERT_EQ(::send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size())); }
  // One line without its '\n'; "<timeout>" or "<eof>" when none comes.
  std::string Line(int timeout_ms = 2000) {
    // The deadline is fixed once, so an answer that trickles in without a newline cannot stretch
    // the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      // Buffered text is served before the socket is read: one recv may bring several lines, and
      // those after the first wait here for the next calls.
      if (const auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "<timeout>";
      pollfd p{fd_.get(), POLLIN, 0};
      // A poll that timed out and one cut short by a signal both go round again; the deadline
      // check above decides when to give up.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[512];
      const ssize_t n = ::recv(fd_.get(), b, sizeof b, 0);
      // An orderly close (0) and an error (negative) look the same to the caller. An unfinished
      // last line stays in buf_ and is not returned.
      if (n <= 0) return "<eof>";
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }
  // A command and its answer line.
  std::string Ask(const std::string& command) {
    // Takes a single answer line. After a command with a longer answer the caller must fetch the
    // rest with Line(), or the next Ask gets a left-over line.
    Send(command + "\n");
    return Line();
  }

 private:
  UniqueFd fd_;
  std::string buf_;
};

void WriteText(const std::string& path, const std::string& text) { ASSERT_EQ(WriteFileAtomic(path, text), 0); }

// A powered-on board in a fresh root, restarts recorded instead of done.
class PoweredBoard : public ::testing::Test {
 protected:
  // The hook can run on one of the board's threads while the test thread polls, as with a watchdog
  // bite, so the list is locked and Get hands out a copy.
  struct Restarts {
    std::mutex mu;
    std::vector<RestartCause> causes;
    std::vector<RestartCause> Get() {
      std::lock_guard lk(mu);
      return causes;
    }
  };

  static Options BoardOptions(std::shared_ptr<Restarts> r) {
    Options o;
    // Leaves lo and eth0 alone, and the -1 descriptors below replace the defaults 0 and 1, so that
    // the board does not take over the test program's own terminal.
    o.configure_network = false;
    o.serial_in_fd = -1;
    o.serial_out_fd = -1;
    // The hook holds its own reference to the list, so a board that restarts late still has a list
    // to write to.
    o.restart_hook = [r](RestartCause c) {
      std::lock_guard lk(r->mu);
      r->causes.push_back(c);
    };
    return o;
  }

  PoweredBoard() : restarts_(std::make_shared<Restarts>()), root_(BoardOptions(restarts_)) {}

  // Writes board.conf, then powers on.
  void PowerOn(const std::string& conf = "") {
    // With an empty conf no file is written and the board comes up on its defaults, for example
    // straps 00 00 00 00 00 00 0c 00.
    if (!conf.empty()) WriteText(root_.Path("/sim/board.conf"), conf);
    ASSERT_EQ(root_.sim().PowerOn(), 0);
  }
  std::string Sock() const { return root_.Path("/run/board.sock"); }
  // A second board on the same root, as the next power-on after a restart.
  std::unique_ptr<SimBoard> NextPowerOn() {
    // The first board is still alive and keeps its own state, so whatever the new one knows of the
    // earlier run came through the root folder. Both report to the same restart list.
    auto b = std::make_unique<SimBoard>(root_.path(), BoardOptions(restarts_));
    EXPECT_EQ(b->PowerOn(), 0);
    return b;
  }

  // Must stay declared before root_: members are initialised in this order, and root_'s options
  // are built from restarts_. On destruction the board goes first.
  std::shared_ptr<Restarts> restarts_;
  tkrb::test::SimRoot root_;
};

TEST_F(PoweredBoard, HardwareKeysAreReadAtPowerOn) {
  PowerOn("straps = 01 02 03 04 05 06 08 00\ndsp_type = 0x31\nstatus = 7\nwatchdog_timeout_ms = 2500\n");
  SimBoard& b = root_.sim();
  EXPECT_EQ(b.straps(), (Straps{1, 2, 3, 4, 5, 6, 8, 0}));
  EXPECT_EQ(b.dsp_type(), 0x31);
  EXPECT_EQ(b.watchdog().timeout_ms, 2500u);

  auto gpio = b.OpenGpio();
  ASSERT_NE(gpio, nullptr);
  std::array<std::uint8_t, 8> buf{};
  // Cleared so that the EAGAIN check cannot pass on a value left by an earlier call.
  errno = 0;
  EXPECT_EQ(gpio->Read(buf), -1) << "nothing latched yet";
  EXPECT_EQ(errno, EAGAIN);
  ASSERT_EQ(gpio->Request(kGpioLatchStraps), 0);
  ASSERT_EQ(gpio->Read(buf), 8);
  EXPECT_EQ(buf, (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 8, 0}));
  EXPECT_EQ(gpio->Read(buf), -1) << "one read per latch";
  // Only the low byte of the request's result is compared with the configured status.
  EXPECT_EQ(gpio->Request(kGpioStatus) & 0xFF, 7);
  EXPECT_EQ(gpio->Request(kGpioLineOn), 0);
  EXPECT_EQ(b.Command("line"), "ok line=1\n");
  EXPECT_EQ(gpio->Request(kGpioLineOff), 0);
  EXPECT_EQ(b.Command("line"), "ok line=0\n");
  errno = 0;
  // 81 to 84 are watchdog requests, used further down; 85 is a number the driver does not know.
  EXPECT_EQ(gpio->Request(85), -1);
  EXPECT_EQ(errno, EINVAL);
  for (const char* d : {"/home", "/home/http", "/etc", "/run", "/sim", "/dev"}) {
    SCOPED_TRACE(d);
    EXPECT_TRUE(std::filesystem::is_directory(root_.Path(d)));
  }
}

TEST_F(PoweredBoard, BootEnvironmentIsSeededOnceFromTheIdentityKeys) {
  PowerOn("ip = 10.10.10.20\nnetmask = 255.255.255.0\nmac = 02:00:00:00:00:07\n");
  Identity id = root_.sim().boot_identity();
  EXPECT_EQ(id.ip, 0x0A0A0A14u);
  EXPECT_EQ(id.netmask, 0xFFFFFF00u);
  EXPECT_EQ(id.mac, (Mac{2, 0, 0, 0, 0, 7}));
  // A key missing from board.conf stays absent in the identity instead of becoming 0.0.0.0.
  EXPECT_FALSE(id.gateway.has_value());

  // What the gateway stores later wins over board.conf at the next power-on.
  id.ip = 0xC0A80514;
  ASSERT_EQ(BootEnvFile(root_.Path("/sim/bootenv")).Save(id), 0);
  // Changes one key of each kind: the new ip must lose to the stored one, while strap byte 6 must
  // change. Its default is 0c, so reading 08 proves that the file was read again.
  WriteText(root_.Path("/sim/board.conf"), "ip = 10.10.10.99\nstraps = 00 00 00 00 00 00 08 00\n");
  auto next = NextPowerOn();
  EXPECT_EQ(next->boot_identity().ip, 0xC0A80514u);
  EXPECT_EQ(next->straps()[6], 0x08) << "hardware keys are read at every power-on";
}

TEST_F(PoweredBoard, ControlSocketAnswers) {
  PowerOn();
  ControlClient c(Sock());
  ASSERT_TRUE(c.ok());

  c.Send("help\n");
  const std::string head = c.Line();
  ASSERT_THAT(head, StartsWith("ok count="));
  // "ok count=" is nine characters long, so the number starts at index 9. Exactly that many lines
  // are then taken off the connection.
  const int n = std::stoi(head.substr(9));
  std::vector<std::string> lines;
  for (int i = 0; i < n; ++i) lines.push_back(c.Line());
  for (const char* cmd : {"help", "straps", "watchdog", "reset", "stall MS", "status", "line"}) {
    SCOPED_TRACE(cmd);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(cmd); }));
  }
  // A count that is too small would leave part of the listing unread, and the first case below
  // would take it for its answer.
  for (const auto& l : lines) EXPECT_THAT(l, ::testing::Not(StartsWith("ok"))) << "the listing has exactly count lines";

  struct Case {
    const char* command;
    const char* answer;
  } cases[] = {
      {"straps", "ok straps=00,00,00,00,00,00,0c,00"},
      {"watchdog", "ok running=1 refreshes=0 bites=0 last=0 log="},
      {"status", "ok status=00"},
      {"status 0x5a", "ok"},
      {"status", "ok status=5a"},
      {"status 100", "error usage: status [B]"},
      {"straps 01 02", "error usage: straps [B0 B1 B2 B3 B4 B5 B6 B7] (hex bytes)"},
      {"straps 01 02 03 04 05 06 07 zz", "error usage: straps [B0 B1 B2 B3 B4 B5 B6 B7] (hex bytes)"},
      {"stall", "error usage: stall MS (0..600000)"},
      {"stall -5", "error usage: stall MS (0..600000)"},
      {"ticks 1", "error usage: ticks"},
      {"ticks timing now", "error usage: ticks timing [start|stop]"},
      {"ticks timing", "ok ticks=0 late_p50_us=0.0 late_p99_us=0.0 late_max_us=0.0 late_ticks=0 cpu_p50_us=0.00 "
                       "cpu_p99_us=0.00 cpu_max_us=0.00 cpu_mean_us=0.00"},
      {"watchdog now", "error usage: watchdog"},
      {"reset now", "error usage: reset"},
      {"frobnicate 1", "error unknown command: frobnicate (try help)"},
      {"  straps\r", "ok straps=00,00,00,00,00,00,0c,00"},
  };
  // The order of the cases matters, since they share one connection and one board: "status 0x5a"
  // has to run before the status query that expects 5a. "status 100" is refused because the value
  // is hexadecimal, and 0x100 does not fit a byte where decimal 100 would. The last case shows
  // that leading blanks and a trailing carriage return are ignored.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.command);
    EXPECT_EQ(c.Ask(k.command), k.answer);
  }
  // Command reaches the same state without the socket. Its answer keeps the final newline, which
  // Line() strips from the answers above.
  EXPECT_EQ(root_.sim().Command("status"), "ok status=5a\n") << "status is live";
  EXPECT_THAT(restarts_->Get(), ElementsAre()) << "bad commands restart nothing";
}

TEST_F(PoweredBoard, WatchdogAnswerFollowsTheGpioRequests) {
  PowerOn();
  auto gpio = root_.sim().OpenGpio();
  // The log keeps all five requests in order, and three of them count as refreshes. The 83 at the
  // front is the stop request, yet the answer says running=1, because a later request starts the
  // watchdog again.
  for (unsigned long r : {83ul, 84ul, 82ul, 81ul, 82ul}) gpio->Request(r);
  ControlClient c(Sock());
  EXPECT_EQ(c.Ask("watchdog"), "ok running=1 refreshes=3 bites=0 last=82 log=83,84,82,81,82");
  gpio->Request(kGpioWatchdogStop);
  EXPECT_EQ(c.Ask("watchdog"), "ok running=0 refreshes=3 bites=0 last=83 log=83,84,82,81,82,83");
}

TEST_F(PoweredBoard, ConsoleGpioRequestsAreRecordedWithTheirArguments) {
  // There is no PowerOn in this test: the GPIO driver and its record work on a board that is
  // merely constructed.
  auto gpio = root_.sim().OpenGpio();
  ASSERT_TRUE(gpio);
  EXPECT_EQ(root_.sim().Command("gpio"), "ok count=0\n");
  EXPECT_EQ(gpio->RequestArg(kGpioIssueA, 0), 0);
  EXPECT_EQ(gpio->RequestArg(kGpioIssueB, 0), 0);
  EXPECT_EQ(gpio->RequestArg(kGpioOffset, 0xBEEF), 0);
  // The refused request leaves no entry, hence count=3 below. Arguments are listed in decimal:
  // 0xBEEF appears as 48879.
  EXPECT_EQ(gpio->RequestArg(41, 0), -1) << "no other request is taken";
  EXPECT_EQ(root_.sim().Command("gpio"), "ok count=3\nrequest=40 arg=0\nrequest=16 arg=0\nrequest=115 arg=48879\n");
}

TEST_F(PoweredBoard, StrapsSetForTheNextPowerOn) {
  PowerOn("# my board\nip = 10.0.0.5\nstraps = 00 00 00 00 00 00 0c 00\n");
  ControlClient c(Sock());
  // The 0x prefix is optional, and the answer shows each byte as two hex digits.
  EXPECT_EQ(c.Ask("straps 0x10 20 30 40 50 60 08 ff"), "ok next=10,20,30,40,50,60,08,ff");
  EXPECT_EQ(c.Ask("straps"), "ok straps=00,00,00,00,00,00,0c,00 next=10,20,30,40,50,60,08,ff")
      << "this power-on keeps its straps";
  // Only the straps line is rewritten; the comment and the other keys in the user's file have to
  // survive the command.
  EXPECT_EQ(ReadFile(root_.Path("/sim/board.conf")), "# my board\nip = 10.0.0.5\nstraps = 10 20 30 40 50 60 08 ff\n");
  auto next = NextPowerOn();
  EXPECT_EQ(next->Command("straps"), "ok straps=10,20,30,40,50,60,08,ff\n");
}

TEST_F(PoweredBoard, StallBlocksTheNextTickOnly) {
  PowerOn();
  ControlClient c(Sock());
  EXPECT_EQ(c.Ask("ticks"), "ok ticks=0");
  EXPECT_EQ(c.Ask("stall 150"), "ok");
  auto t = std::chrono::steady_clock::now();
  root_.sim().TickHook();
  // The lower bound is strict, since the hook may not return early. The 100 ms limit on the second
  // call leaves room for a busy machine but is still below 150 ms, so a stall that repeated would
  // be caught.
  EXPECT_GE(std::chrono::steady_clock::now() - t, 150ms);
  t = std::chrono::steady_clock::now();
  root_.sim().TickHook();
  EXPECT_LT(std::chrono::steady_clock::now() - t, 100ms);
  EXPECT_EQ(c.Ask("ticks"), "ok ticks=2");
}

TEST_F(PoweredBoard, TickTimingJudgesTheHooksTicks) {
  PowerOn();
  ControlClient c(Sock());
  root_.sim().TickHook();  // the first tick, as the timer is armed
  EXPECT_EQ(c.Ask("ticks timing start"), "ok");
  root_.sim().TickHook();
  root_.sim().TickHook();
  EXPECT_EQ(c.Ask("ticks timing stop"), "ok");
  root_.sim().TickHook();
  const std::string a = c.Ask("ticks timing");
  // rfind from position 0 is a prefix test. The hooks are called back to back, well ahead of the
  // tick period, so the lateness is negative and the minus sign is part of the prefix. Only the
  // two ticks between start and stop are judged, while the plain counter below has all four.
  EXPECT_EQ(a.rfind("ok ticks=2 late_p50_us=-", 0), 0u) << a << ": two ticks, each nearly 1 s early";
  EXPECT_EQ(c.Ask("ticks"), "ok ticks=4");
}

TEST_F(PoweredBoard, SocketAnswersWhileTheTickIsStalled) {
  PowerOn();
  ControlClient c(Sock());
  ASSERT_EQ(c.Ask("stall 1500"), "ok");
  // From here to the join only EXPECT is used: an early return would destroy a std::thread that
  // can still be joined, which terminates the program.
  std::thread tick([this] { root_.sim().TickHook(); });
  // Gives the thread time to enter the stall. About 1450 ms of it then remain, so an answer that
  // waited for its end would miss the 1000 ms limit below.
  std::this_thread::sleep_for(50ms);
  const auto t = std::chrono::steady_clock::now();
  EXPECT_EQ(c.Ask("straps"), "ok straps=00,00,00,00,00,00,0c,00");
  EXPECT_LT(std::chrono::steady_clock::now() - t, 1000ms);
  tick.join();
}

TEST_F(PoweredBoard, ClientsOneAfterTheOtherAndSideBySide) {
  PowerOn();
  for (int i = 0; i < 3; ++i) {
    ControlClient c(Sock());
    ASSERT_TRUE(c.ok()) << i;
    EXPECT_EQ(c.Ask("status"), "ok status=00");
  }
  ControlClient a(Sock()), b(Sock());
  a.Send("sta");  // half a command: b must not wait for it
  EXPECT_EQ(b.Ask("line"), "ok line=0");
  // Completes the half command and adds a second one in the same send. The server has to join the
  // pieces and answer both in order.
  a.Send("tus\nline\n");
  EXPECT_EQ(a.Line(), "ok status=00");
  EXPECT_EQ(a.Line(), "ok line=0");

  ControlClient big(Sock());
  // No newline is sent, so the server has to judge the length while the line is still growing. It
  // answers once and then closes the connection.
  big.Send(std::string(ControlServer::kMaxLine + 10, 'x'));
  EXPECT_EQ(big.Line(), "error line too long");
  EXPECT_EQ(big.Line(), "<eof>");
}

TEST_F(PoweredBoard, SocketLeftByACrashedRunIsReplaced) {
  {
    // A crash leaves the socket file behind, with nobody listening.
    UniqueFd s(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, Sock().c_str(), sizeof a.sun_path - 1);
    // bind creates the socket file, and closing the descriptor at the end of the block does not
    // remove it.
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  // Proves that the file is dead before PowerOn, so the connection that works afterwards can only
  // be the board's.
  ASSERT_FALSE(ControlClient(Sock()).ok());
  PowerOn();
  ControlClient c(Sock());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.Ask("line"), "ok line=0");
  root_.sim().PowerOff();
  EXPECT_FALSE(std::filesystem::exists(Sock())) << "a clean stop removes it";
}

TEST_F(PoweredBoard, ResetAnswersFirstThenRestarts) {
  PowerOn();
  ControlClient c(Sock());
  EXPECT_EQ(c.Ask("reset"), "ok");
  // The answer is sent before the restart, so the hook may not have run yet; this waits up to 1 s
  // for it. Reboot below needs no wait, as the hook has been called by the time it returns.
  for (int i = 0; i < 100 && restarts_->Get().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_THAT(restarts_->Get(), ElementsAre(RestartCause::Reset));
  root_.sim().System().Reboot();
  EXPECT_THAT(restarts_->Get(), ElementsAre(RestartCause::Reset, RestartCause::Reboot));
}

TEST_F(PoweredBoard, WatchdogBiteRestartsAndIsCounted) {
  PowerOn("watchdog_timeout_ms = 40\n");
  // Nobody refreshes the 40 ms watchdog, so the bite comes by itself; the wait is capped at 2 s.
  for (int i = 0; i < 200 && restarts_->Get().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_THAT(restarts_->Get(), ElementsAre(RestartCause::Bite));
  EXPECT_EQ(root_.sim().watchdog().bites, 1u);
  auto next = NextPowerOn();
  // The new board reads the same 40 ms timeout and its watchdog is already running, so it is
  // stopped at once, before it can bite too. The stop holds after the temporary device is closed.
  next->OpenGpio()->Request(kGpioWatchdogStop);
  EXPECT_THAT(next->Command("watchdog"), StartsWith("ok running=0 refreshes=0 bites=1 last=83"));
}

TEST(SimSystem, ShellCommandsStayUnderTheRoot) {
  tkrb::test::SimRoot root;
  SystemServices& sys = root.sim().System();
  EXPECT_EQ(sys.Shell("echo new_config > /home/config1"), 0);
  EXPECT_EQ(ReadFile(root.Path("/home/config1")), "new_config\n");
  EXPECT_EQ(sys.Shell("chmod 600 /home/config1"), 0);
  struct stat st{};
  ASSERT_EQ(stat(root.Path("/home/config1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A malformed mode fails like the real command and is not recorded: the list checked below has
  // no entry for it.
  EXPECT_EQ(sys.Shell("chmod 6x0 /home/config1"), 1);
  // These reach outside the board's own files: a kernel setting, a path that climbs out of /home,
  // and a route. They report success, so the caller goes on as it would on the board, but are only
  // written down.
  for (const char* cmd : {"echo 32 > /proc/sys/kernel/msgmni", "echo x > /home/../../etc/passwd", "route add default gw 10.0.0.1"}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(sys.Shell(cmd), 0);
  }
  EXPECT_EQ(sys.WriteProcfs("/proc/sys/kernel/msgmni", "32"), 0);
  EXPECT_THAT(root.sim().RecordedCommands(),
              ElementsAre("shell: echo 32 > /proc/sys/kernel/msgmni", "shell: echo x > /home/../../etc/passwd",
                          "shell: route add default gw 10.0.0.1", "procfs: /proc/sys/kernel/msgmni = 32"));
  EXPECT_FALSE(std::filesystem::exists(root.Path("/proc"))) << "nothing made outside the board's own paths";
  // Network settings act in this (the launcher's own) network namespace.
  const char* ttl = "/proc/sys/net/ipv4/ip_default_ttl";
  ASSERT_EQ(sys.WriteProcfs(ttl, "33\n"), 0);
  // Read from the real /proc, with no root in front, to show that the setting took effect.
  EXPECT_EQ(ReadFile(ttl), "33\n");
  EXPECT_EQ(root.sim().RecordedCommands().size(), 4u) << "done, not recorded";
  // Priorities are capped at 19, the highest nice value, so 40 is accepted and stored as 19.
  EXPECT_EQ(sys.SetPriority(40), 0);
  EXPECT_EQ(sys.GetPriority(), 19);
  EXPECT_THAT(root.sim().Command("commands"),
              StartsWith("ok count=4\nshell: echo 32 > /proc/sys/kernel/msgmni\nshell: echo x > "));
}

// What the image installer reaches: free space, device nodes, tar inside
// the root, and flash writes that fail after some more.
TEST(SimSystem, InstallerServices) {
  tkrb::test::SimRoot root;
  SystemServices& sys = root.sim().System();
  std::uint64_t n = 0;
  ASSERT_EQ(sys.FreeBytes("/home", &n), 0);
  EXPECT_GT(n, 0u) << "the real figure";
  // The order matters: the second entry reads back the figure the first one set. From then on
  // FreeBytes reports it, until "free real" returns to the file system's own.
  for (const auto& [cmd, answer] : std::vector<std::pair<std::string, std::string>>{
           {"free 12345", "ok\n"}, {"free", "ok free=12345\n"}, {"free -1", "error usage: free [N|real]\n"},
           {"free 1 2", "error usage: free [N|real]\n"}, {"flash", "error usage: flash log\n"},
           {"fail bootenv 103 5 after 1", "error usage: fail bootenv 103 RESULT after N (RESULT negative)\n"}}) {
    EXPECT_EQ(root.sim().Command(cmd), answer) << cmd;
  }
  ASSERT_EQ(sys.FreeBytes("/home", &n), 0);
  EXPECT_EQ(n, 12345u);
  EXPECT_EQ(root.sim().Command("free real"), "ok\n");
  // The node is noted and not created, as the missing file below confirms; mknod for devices
  // normally needs root rights.
  EXPECT_EQ(sys.MakeNode("/dev/xb", true, 10, 3, 0600), 0);
  EXPECT_EQ(sys.MakeNode("/dev/xc", false, 200, 1, 0640), 0);
  EXPECT_EQ(root.sim().Command("nodes"),
            "ok count=2\npath=/dev/xb kind=b dev=10:3 mode=0600\npath=/dev/xc kind=c dev=200:1 mode=0640\n");
  EXPECT_FALSE(std::filesystem::exists(root.Path("/dev/xb")));

  const std::string src = root.Path("/src");
  std::filesystem::create_directories(src + "/d");
  { std::ofstream(src + "/d/f") << "x"; }
  // The archive is built with host paths by the host's shell. The board's Shell then gets the
  // board path /a.tar and has to find the file, and unpack d/f, under the root.
  ASSERT_EQ(std::system(("tar -cf " + root.Path("/a.tar") + " -C " + src + " d").c_str()), 0);
  EXPECT_EQ(sys.Shell("tar -xvf /a.tar"), 0);
  EXPECT_EQ(ReadFile(root.Path("/d/f")), "x");
  // The extraction really runs, so a missing archive gives a failure status, and the command does
  // not join the recorded ones.
  EXPECT_NE(sys.Shell("tar -xvf /none.tar"), 0);
  EXPECT_EQ(sys.Shell("tar -xvf /../a.tar"), 0) << "recorded, not run";
  EXPECT_THAT(root.sim().RecordedCommands(), ElementsAre("shell: tar -xvf /../a.tar"));

  auto env = root.sim().OpenBootEnv();
  const std::uint8_t b[4] = {1, 2, 3, 4};
  std::uint32_t done = 0;
  ASSERT_EQ(root.sim().Command("fail bootenv 103 -7 after 2"), "ok\n");
  EXPECT_THAT(root.sim().Command("fail"), HasSubstr("bootenv 103 -7 after 2"));
  // "after 2" lets two writes through: those at 0x0000 and 0x1000 succeed, the one at 0x2000 gets
  // -7. The log has the failed request as well, and shows the byte count 4 for a success where
  // FlashWrite itself returns 0.
  for (int i = 0; i < 3; ++i) env->FlashWrite(0x1000 * static_cast<std::uint32_t>(i), b, &done);
  EXPECT_EQ(root.sim().Command("flash log"),
            "ok count=3\naddr=000000 len=4 result=4\naddr=001000 len=4 result=4\naddr=002000 len=4 result=-7\n");
  EXPECT_EQ(env->FlashWrite(0, b, &done), -7) << "the rest fail";
  EXPECT_EQ(root.sim().Command("fail bootenv 103 0"), "ok\n");
  EXPECT_EQ(env->FlashWrite(0, b, &done), 0);
}

// Priorities are kept per process id; no host process is touched, not even
// this one.
TEST(SimSystem, PriorityPerProcessId) {
  tkrb::test::SimRoot root;
  SystemServices& sys = root.sim().System();
  // Kept for the check at the end that none of the calls changed the test program's real nice
  // value.
  const int host_nice = ::getpriority(PRIO_PROCESS, 0);
  // Starts at a value other than 0, so the check below proves that the call wrote its result.
  int n = 7;
  EXPECT_EQ(sys.GetPriorityOf(34, &n), 0);
  EXPECT_EQ(n, 0) << "an id never set";
  EXPECT_EQ(sys.SetPriorityOf(34, -5), 0);
  // Capped like SetPriority: 25 is listed as 19 below.
  EXPECT_EQ(sys.SetPriorityOf(1, 25), 0);
  EXPECT_EQ(sys.SetPriority(3), 0);
  EXPECT_EQ(sys.GetPriorityOf(34, &n), 0);
  EXPECT_EQ(n, -5);
  EXPECT_EQ(sys.GetPriorityOf(::getpid(), &n), 0);
  EXPECT_EQ(n, 3) << "the own id is the process's priority";
  EXPECT_EQ(sys.GetPriorityOf(-2, &n), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), host_nice);
  // The listing goes by process id and not by the time of setting: 1 comes before 34 although it
  // was set later. The refused id -2 has no entry.
  EXPECT_EQ(root.sim().Command("priorities"), "ok count=3\npid=1 priority=19\npid=34 priority=-5\npid=" +
                                                  std::to_string(::getpid()) + " priority=3\n");
}

TEST(SimSystem, SerialSettingsAreKeptNotApplied) {
  tkrb::test::SimRoot root(tkrb::test::QuietOptions());
  EXPECT_EQ(root.sim().Command("serial"), "ok applied=0\n");
  auto line = root.sim().OpenSerial();
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->Configure(SerialSettings{}), 0);
  EXPECT_EQ(root.sim().Command("serial"),
            "ok applied=1 baud=115200 data=8 parity=N stop=1 rtscts=1 ixoff=1 icrnl=1 onlcr=1 raw=1 vmin=1 vtime=0 "
            "flush=1\n");
  EXPECT_EQ(root.sim().serial_settings(), SerialSettings{});
}

TEST(SimRelay, ThreadTextRequest) {
  tkrb::test::SimRoot root(tkrb::test::QuietOptions());
  auto relay = root.sim().OpenRelay();
  ASSERT_NE(relay, nullptr);
  std::vector<char> room(kRelayThreadTextRoom, '\0');
  std::uint32_t len = 0;
  ASSERT_EQ(relay->ThreadText(2, room, &len), 0);
  const std::string own = SimRelayDriver::ThreadText(2);
  EXPECT_EQ(len, own.size());
  EXPECT_EQ(std::string(room.data(), len), own);

  // A driver that claims more than the room: the room is full, the length
  // is what it claims.
  EXPECT_EQ(root.sim().Command("relay text 20000"), "ok\n");
  // The override changes only what the driver reports. As the claimed length exceeds the buffer, a
  // caller must cap it before using it as the size of the text in room.
  EXPECT_EQ(root.sim().Command("relay text"), "ok length=20000\n");
  ASSERT_EQ(relay->ThreadText(2, room, &len), 0);
  EXPECT_EQ(len, 20000u);
  EXPECT_EQ(room.back(), '\n');
  EXPECT_EQ(root.sim().Command("relay text own"), "ok\n");

  EXPECT_EQ(root.sim().Command("relay fail 17 -14"), "ok\n");
  EXPECT_EQ(root.sim().Command("relay fail"), "ok count=1\n17 -14\n");
  errno = 0;
  // The injected result comes back unchanged, with errno set to EIO beside it. It applies to each
  // call until the same request is given the result 0.
  EXPECT_EQ(relay->ThreadText(2, room, &len), -14);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(root.sim().Command("relay fail 17 0"), "ok\n");
  EXPECT_EQ(relay->ThreadText(2, room, &len), 0);
  EXPECT_THAT(root.sim().Command("relay fail 300 -1"), StartsWith("error usage"));
  EXPECT_THAT(root.sim().Command("relay text -3"), StartsWith("error usage"));
}

// The serial console against a real pty.
std::string ReadFor(int fd, std::chrono::milliseconds d) {
  std::string out;
  // Reads for the whole time even after data has come, so that late extra bytes, such as an echo,
  // end up in the result and fail the comparison.
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // Short waits keep the overrun past the deadline to about 20 ms.
    if (::poll(&p, 1, 20) <= 0) continue;
    char b[256];
    const ssize_t n = ::read(fd, b, sizeof b);
    if (n <= 0) break;
    out.append(b, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(SimConsole, PtyConsoleIsLinkedAtTtyS0) {
  Options o;
  o.console_pty = true;
  o.configure_network = false;
  tkrb::test::SimRoot root(o);
  ASSERT_EQ(root.sim().PowerOn(), 0);
  const std::string link = root.Path("/dev/ttyS0");
  ASSERT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_THAT(std::filesystem::read_symlink(link).string(), StartsWith("/dev/pts/"));

  // Opened through the link, as a terminal program would do it. O_NOCTTY keeps the pty from
  // becoming the test program's controlling terminal.
  UniqueFd term(::open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(term.ok());
  auto line = root.sim().OpenSerial();
  const std::string text = "boot\r\n";
  ASSERT_EQ(line->Write(text), static_cast<long>(text.size()));
  EXPECT_EQ(ReadFor(term.get(), 200ms), text) << "raw: no echo, no newline mapping";
  char c = 0;
  // ReadByte does not wait: 0 means that no key is there. The loop below relies on this and
  // retries for about half a second.
  EXPECT_EQ(line->ReadByte(&c), 0) << "the gateway's own text does not come back as keys";
  ASSERT_EQ(::write(term.get(), "k\n", 2), 2);
  std::string keys;
  for (int i = 0; i < 100 && keys.size() < 2; ++i) {
    if (line->ReadByte(&c) == 1) keys += c;
    else std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(keys, "k\n");
  EXPECT_EQ(ReadFor(term.get(), 50ms), "") << "keys are not echoed to the terminal";
  root.sim().PowerOff();
  EXPECT_FALSE(std::filesystem::is_symlink(link)) << "no link left to a pty that is gone";
}

TEST(SimConsole, PtyIsTakenOverAfterARestart) {
  char tmpl[] = "/tmp/tkrb-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::string why;
  SerialConsole before;
  ASSERT_EQ(before.OpenPty(dir + "/a", &why), 0) << why;
  const auto kept = before.KeptFds();
  ASSERT_EQ(kept.size(), 2u);
  // The restarted program gets the descriptors under the same numbers; here
  // copies stand in for them.
  const std::string env = std::string(SerialConsole::kEnvName) + "=" + std::to_string(::dup(kept[0])) + "," +
                          std::to_string(::dup(kept[1]));
  // putenv keeps the pointer instead of copying the text, so env must live as long as the entry
  // does. OpenPty removes the entry, as checked below. The numbers are duplicates because before
  // still owns the originals and closes them itself.
  ASSERT_EQ(::putenv(const_cast<char*>(env.c_str())), 0);
  SerialConsole after;
  ASSERT_EQ(after.OpenPty(dir + "/b", &why), 0) << why;
  EXPECT_EQ(after.slave_name(), before.slave_name());
  EXPECT_EQ(::getenv(SerialConsole::kEnvName), nullptr) << "not handed on to children";
  // The pty is the old one, but the link is made at the newly requested path.
  EXPECT_EQ(std::filesystem::read_symlink(dir + "/b"), before.slave_name());

  ::setenv(SerialConsole::kEnvName, "99999,99998", 1);
  SerialConsole stale;
  ASSERT_EQ(stale.OpenPty(dir + "/c", &why), 0) << why;
  EXPECT_NE(stale.slave_name(), before.slave_name()) << "descriptors that are gone give a new pty";
  std::filesystem::remove_all(dir);
}

TEST(SimConsole, TerminalGoesNonCanonicalWithoutEchoAndIsRestored) {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY));
  ASSERT_TRUE(master.ok());
  // The slave side cannot be opened until the master has been granted and unlocked, in this order.
  ASSERT_EQ(::grantpt(master.get()), 0);
  ASSERT_EQ(::unlockpt(master.get()), 0);
  UniqueFd slave(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY));
  ASSERT_TRUE(slave.ok());
  const int s = slave.get();
  termios before{};
  ASSERT_EQ(::tcgetattr(s, &before), 0);
  // Canonical mode and echo must be on at the start, or finding them off later would prove
  // nothing.
  ASSERT_TRUE(before.c_lflag & ICANON);
  ASSERT_TRUE(before.c_lflag & ECHO);
  {
    SerialConsole con;
    // The console borrows the descriptors: s is still usable after con is gone, and leaving the
    // block is what restores the settings.
    con.OpenTerminal(s, s);
    termios now{};
    ASSERT_EQ(::tcgetattr(s, &now), 0);
    EXPECT_FALSE(now.c_lflag & ICANON);
    EXPECT_FALSE(now.c_lflag & ECHO);
    EXPECT_TRUE(now.c_lflag & ISIG) << "Ctrl-C still stops a run on the terminal";
  }
  termios after{};
  ASSERT_EQ(::tcgetattr(s, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);

  // Not a terminal: left alone, and nothing to restore.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  {
    SerialConsole con;
    // The test keeps ownership of both pipe ends and closes them itself at the end.
    con.OpenTerminal(p[0], p[1]);
    EXPECT_EQ(con.in_fd(), p[0]);
    con.RestoreTerminal();
  }
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
}  // namespace board::sim
