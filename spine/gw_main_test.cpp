/*
 * Runs the tick, the main loop, the tick timer and the start-up steps against fakes put into
 * GW_Services(), and compares the recorded calls with tables of cases. The fakes are plain
 * functions without a context argument, so they reach their records through the file-level
 * pointers rec, script and proto, which must be set before the code under test runs. SpineTest
 * fills in the tick's duties and puts the real table back afterwards; TickTimerTest adds the timer
 * calls on top. Watchdog activity shows up as GPIO codes, noted either by a local device or by the
 * simulated board's log.
 */
#include "spine/gw_main.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "board/board.h"
#include "gateway/gw_services.h"
#include "mgmt/mgmt_services.h"
#include "platform/board_info.h"
#include "platform/config_store.h"
#include "platform/runtime_params.h"
#include "tests/support/sim_root.h"

namespace {

using Calls = std::vector<std::string>;

// What the replaced services saw, in order.
struct Record {
  Calls calls;
  int message_length = 0;  // what the next receive returns
  // The arguments of the latest receive. Each call overwrites them, so they are compared right
  // after the tick that made them.
  PtMsgQHandle receive_handle = 0;
  void* receive_buffer = nullptr;
  int receive_size = 0;
  const void* dispatched = nullptr;
};
// Points into the running fixture from SetUp to TearDown and is null otherwise, so no fake may be
// called outside that span.
Record* rec = nullptr;

// A GPIO device that notes each request with the tick count it came at.
class NotingGpio final : public board::GpioDevice {
 public:
  // The tick count in the text proves an order: a refresh noted "at tick 10" while the count ends
  // at 11 came before the increment.
  int Request(unsigned long code) override {
    rec->calls.push_back("gpio " + std::to_string(code) + " at tick " + std::to_string(g_dwMainTick.load()));
    return 0;
  }
  int RequestArg(unsigned long code, unsigned long arg) override {
    rec->calls.push_back("gpio " + std::to_string(code) + "(" + std::to_string(arg) + ") at tick " +
                         std::to_string(g_dwMainTick.load()));
    return 0;
  }
  long Read(std::span<std::uint8_t>) override { return -1; }
};

int Receive(PtMsgQHandle h, void* buf, int size) {
  rec->calls.push_back("receive");
  rec->receive_handle = h;
  rec->receive_buffer = buf;
  rec->receive_size = size;
  // Hands a scripted message out once. With 40 set, the first receive returns 40 and the next
  // returns 0, like a queue that has been drained.
  return std::exchange(rec->message_length, 0);
}
int Dispatch(const void* m) {
  rec->calls.push_back("dispatch");
  rec->dispatched = m;
  return 0;
}
int Register() {
  rec->calls.push_back("register");
  return 0;
}
int Scan() {
  rec->calls.push_back("scan");
  return 0;
}
int Voice() {
  rec->calls.push_back("voice");
  return 0;
}
int Hxlv() {
  rec->calls.push_back("hxlv");
  return 0;
}

// Puts recording fakes behind the tick and starts each test from zeroed counts with the watchdog
// enabled. Tests may replace further services, since TearDown restores the table as a whole.
class SpineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rec = &rec_;
    GwServices& s = GW_Services();
    s.ptMsgQReceive = Receive;
    s.Process_IPKTS_Msg = Dispatch;
    s.Register_IPKTS_Timer = Register;
    s.PSTN_ScanLines = Scan;
    s.Process_Voice_Tick = Voice;
    s.ProcessHXLV = Hxlv;
    g_dwMainTick = 0;
    g_dwWatchdogCount = 0;
    g_bWatchdogEnable = 1;
  }
  void TearDown() override {
    GW_Services() = kGwRealServices;
    // The device goes while rec and the simulated board still exist, as NotingGpio writes through
    // the one and OpenGpio() takes its device from the other.
    GW_SetGpioDevice(nullptr);
    g_bDownloading = 0;
    g_bRegistered = 0;
    g_bSetCadence = 0;
    g_dwLinkStatus = 1;
    // With the exit flag set, a timer expiry posts nothing to the tick semaphore. A test that
    // needs posts clears the flag itself.
    g_bMainExit = 1;
    rec = nullptr;
  }

  Record rec_;
  tkrb::test::SimRoot root_;
};

// --- the tick -------------------------------------------------------------------

struct TickCase {
  const char* name;
  int message_length;
  bool downloading, registered, cadence;
  std::uint32_t link;
  Calls duties;
};

// The rows pin down four rules. Receive, voice and hxlv run in each tick. Dispatch needs a
// positive length and no download. Register runs while the link is up, unless both registered and
// cadence are set. Scan is skipped only during a download.
const TickCase kTickCases[] = {
    {"message while unregistered", 40, false, false, false, 1,
     {"receive", "dispatch", "register", "scan", "voice", "hxlv"}},
    {"empty queue", 0, false, false, false, 1, {"receive", "register", "scan", "voice", "hxlv"}},
    {"refused receive", -1, false, false, false, 1, {"receive", "register", "scan", "voice", "hxlv"}},
    {"registered, no cadence yet", 40, false, true, false, 1,
     {"receive", "dispatch", "register", "scan", "voice", "hxlv"}},
    {"cadence, not registered", 40, false, false, true, 1,
     {"receive", "dispatch", "register", "scan", "voice", "hxlv"}},
    {"registered with cadence", 40, false, true, true, 1, {"receive", "dispatch", "scan", "voice", "hxlv"}},
    {"DSP link down", 40, false, false, false, 0, {"receive", "dispatch", "scan", "voice", "hxlv"}},
    {"download: message dropped, no scan", 40, true, true, true, 1, {"receive", "voice", "hxlv"}},
    {"download while unregistered", 40, true, false, false, 1, {"receive", "register", "voice", "hxlv"}},
};

TEST_F(SpineTest, TickDutiesInOrderThenTheRefreshThenTheCount) {
  GW_SetGpioDevice(std::make_unique<NotingGpio>());
  g_atAppMainMsgQIDs[PT_MSGQ_OBJ_APP_MAIN] = 0x00000001;
  for (const auto& c : kTickCases) {
    SCOPED_TRACE(c.name);
    rec_.calls.clear();
    rec_.dispatched = nullptr;
    rec_.message_length = c.message_length;
    g_bDownloading = c.downloading;
    g_bRegistered = c.registered;
    g_bSetCadence = c.cadence;
    g_dwLinkStatus = c.link;
    // A count at which the watchdog refresh falls due, so each case expects exactly one GPIO
    // request after its duties.
    g_dwMainTick = 10;
    GW_MainTick();
    Calls want = c.duties;
    // The watchdog count is read after the tick and so includes this refresh: an odd count expects
    // code 82, an even one 81. It carries over from case to case.
    want.push_back("gpio " + std::to_string(g_dwWatchdogCount.load() % 2 ? 82 : 81) + " at tick 10");
    EXPECT_EQ(rec_.calls, want);
    EXPECT_EQ(g_dwMainTick.load(), 11u);
    EXPECT_EQ(rec_.receive_handle, 0x00000001);
    EXPECT_EQ(rec_.receive_buffer, g_aucMainMsgBuf);
    EXPECT_EQ(rec_.receive_size, 1024);
    if (!c.downloading && c.message_length > 0) {
      EXPECT_EQ(rec_.dispatched, g_aucMainMsgBuf);
    }
  }
}

// Follows the semaphore through start, backlog and exit. Expiries add up in it, so ticks that were
// missed are run later and not lost: one initial post and three expiries make four ticks.
TEST_F(SpineTest, LoopRunsTheFirstTickAtOnceAndMissedTicksBackToBack) {
  GW_SetGpioDevice(board::Get().OpenGpio());
  ASSERT_EQ(GW_InitTickSem(), 0);
  g_bMainExit = 0;
  int pending = -1;
  sem_getvalue(GW_TickSem(), &pending);
  ASSERT_EQ(pending, 1) << "the first tick must not wait for the timer";
  EXPECT_EQ(GW_MainLoopOnce(), 0);

  // Stands in for arming the timer. The first of the three expiries clears the flag and starts the
  // watchdog; the other two only count and post.
  g_bFirstTimer = 1;
  for (int i = 0; i < 3; ++i) Timer_1_HISR(sigval{});
  sem_getvalue(GW_TickSem(), &pending);
  ASSERT_EQ(pending, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(GW_MainLoopOnce(), 0);
  EXPECT_EQ(g_dwMainTick.load(), 4u);
  EXPECT_EQ(g_dwTimerTick.load(), 3u);
  // The first expiry started the watchdog, and the tick refreshed it.
  EXPECT_EQ(root_.sim().watchdog().log, (std::vector<unsigned>{82, 84}));

  // An exit asked for during a tick ends the loop after it; no further
  // expiry is posted.
  GwServices& s = GW_Services();
  // Sets the flag in the tick's last duty, so the tick has already done its work when
  // GW_MainLoopOnce looks at the flag and returns 1.
  s.ProcessHXLV = [] {
    g_bMainExit = 1;
    return 0;
  };
  // The flag is still clear here, so this expiry posts once and the loop call uses that post up.
  // The expiry after it finds the flag set, which leaves the semaphore at 0.
  Timer_1_HISR(sigval{});
  EXPECT_EQ(GW_MainLoopOnce(), 1);
  Timer_1_HISR(sigval{});
  sem_getvalue(GW_TickSem(), &pending);
  EXPECT_EQ(pending, 0);
  EXPECT_EQ(root_.sim().watchdog().log, (std::vector<unsigned>{82, 84})) << "the first expiry is taken once";
}

// --- the tick timer --------------------------------------------------------------

struct TimerScript {
  // The two failure counts must stay the first members, because the timer test fills them by
  // position with TimerScript{create_failures, arm_failures}. Each failing call takes one off:
  // with 1, the first try fails and the second succeeds.
  int create_failures = 0;
  int arm_failures = 0;
  int creates = 0;
  int arms = 0;
  clockid_t clock = -1;
  int notify = -1;
  void (*function)(sigval) = nullptr;
  itimerspec armed{};
  int arm_flags = -1;
  std::vector<std::string> resets;
};
TimerScript* script = nullptr;

int FakeCreate(clockid_t clock, sigevent* ev, timer_t* t) {
  ++script->creates;
  script->clock = clock;
  script->notify = ev->sigev_notify;
  script->function = ev->sigev_notify_function;
  if (script->create_failures > 0) {
    --script->create_failures;
    errno = EAGAIN;
    return -1;
  }
  *t = reinterpret_cast<timer_t>(std::intptr_t{7});
  return 0;
}
// Notes the schedule before deciding on failure, so arms counts refused tries too.
int FakeArm(timer_t, int flags, const itimerspec* v, itimerspec*) {
  ++script->arms;
  script->armed = *v;
  script->arm_flags = flags;
  if (script->arm_failures > 0) {
    --script->arm_failures;
    errno = EINVAL;
    return -1;
  }
  return 0;
}
// The handle from FakeCreate is a made-up value that names no real timer, so it must never reach
// the real timer_delete.
int FakeDelete(timer_t) { return 0; }
void FakeReset(const char* reason) { script->resets.push_back(reason); }

class TickTimerTest : public SpineTest {
 protected:
  void SetUp() override {
    // The base comes first: it sets rec and the tick's fakes, and the timer fakes are then added
    // to the same table.
    SpineTest::SetUp();
    script = &script_;
    GwServices& s = GW_Services();
    s.timer_create = FakeCreate;
    s.timer_settime = FakeArm;
    s.timer_delete = FakeDelete;
    s.reset_gw = FakeReset;
    GW_SetGpioDevice(board::Get().OpenGpio());
  }
  void TearDown() override {
    // Must run before the base's TearDown, which brings back the real timer_delete while the
    // made-up handle could still be held.
    GW_StopTickTimer();
    script = nullptr;
    SpineTest::TearDown();
  }
  TimerScript script_;
};

struct TimerCase {
  const char* name;
  int create_failures, arm_failures;
  int creates, arms;
  bool restarted;
};

// Creating and arming share a single retry. In the last row the second create uses it up, so one
// refused arming is enough to restart the board. When only arming fails, the timer is kept and not
// created again: 1 create, 2 arms.
const TimerCase kTimerCases[] = {
    {"armed at once", 0, 0, 1, 1, false},
    {"created at the second try", 1, 0, 2, 1, false},
    {"armed at the second try", 0, 1, 1, 2, false},
    {"never created", 2, 0, 2, 0, true},
    {"never armed", 0, 2, 1, 2, true},
    {"created late, then not armed", 1, 1, 2, 1, true},
};

TEST_F(TickTimerTest, TimerIsTriedTwiceThenTheBoardRestarts) {
  for (const auto& c : kTimerCases) {
    SCOPED_TRACE(c.name);
    script_ = TimerScript{c.create_failures, c.arm_failures};
    // The simulated watchdog log grows over all cases, so its length is kept here and the older
    // entries are cut off before comparing.
    const std::uint64_t before = root_.sim().watchdog().log.size();
    // Cleared so that the later check for 1 shows SetTimer_10MSec set it. It is set even when the
    // timer could not be had.
    g_bFirstTimer = 0;
    EXPECT_EQ(SetTimer_10MSec(), c.restarted ? -1 : 0);
    EXPECT_EQ(script_.creates, c.creates);
    EXPECT_EQ(script_.arms, c.arms);
    EXPECT_EQ(g_bFirstTimer.load(), 1);
    std::vector<unsigned> log = root_.sim().watchdog().log;
    log.erase(log.begin(), log.begin() + static_cast<long>(before));
    if (c.restarted) {
      // FakeReset returns, which a real restart would not, so the code behind the reset request
      // runs as well: the watchdog is stopped with 83 and then started again with 84.
      EXPECT_EQ(script_.resets, std::vector<std::string>{"tick timer failed"});
      EXPECT_EQ(log, (std::vector<unsigned>{83, 84})) << "a restart that does not come ends in a bite";
    } else {
      EXPECT_TRUE(script_.resets.empty());
      EXPECT_EQ(log, std::vector<unsigned>{83}) << "stopped until the first expiry";
      EXPECT_EQ(g_bWatchdogEnable.load(), 0);
    }
    // Drops the timer so that the next case has to create its own and its create count starts from
    // nothing.
    GW_StopTickTimer();
  }
}

TEST_F(TickTimerTest, TimerFiresAfterOneSecondThenEveryFiveMilliseconds) {
  ASSERT_EQ(SetTimer_10MSec(), 0);
  EXPECT_EQ(script_.clock, CLOCK_REALTIME);
  EXPECT_EQ(script_.notify, SIGEV_THREAD);
  EXPECT_EQ(script_.function, Timer_1_HISR);
  EXPECT_EQ(script_.arm_flags, 0) << "relative";
  EXPECT_EQ(script_.armed.it_value.tv_sec, 1);
  EXPECT_EQ(script_.armed.it_value.tv_nsec, 0);
  EXPECT_EQ(script_.armed.it_interval.tv_sec, 0);
  EXPECT_EQ(script_.armed.it_interval.tv_nsec, 5'000'000);

  // Re-arming keeps the schedule and stops the watchdog until the first
  // expiry again.
  script_.armed = {};
  // Flag and watchdog are put into the state after a first expiry, so the checks below can only
  // pass if re-arming changes both back.
  g_bFirstTimer = 0;
  WATCHDOG_ENABLE();
  EXPECT_EQ(changetimer_HISR(), 0);
  EXPECT_EQ(script_.armed.it_value.tv_sec, 1);
  EXPECT_EQ(script_.armed.it_interval.tv_nsec, 5'000'000);
  EXPECT_EQ(g_bFirstTimer.load(), 1);
  EXPECT_EQ(root_.sim().watchdog().last, 83u);

  GW_StopTickTimer();
  EXPECT_EQ(changetimer_HISR(), 1) << "no timer to arm";
}

// --- start-up steps ---------------------------------------------------------------

struct ProtoRecord {
  std::vector<std::pair<int, int>> opens;
  std::vector<std::uint32_t> start_flags;
  std::vector<int> tos;
  std::vector<std::pair<std::string, std::string>> bootenv;
  std::vector<std::uint32_t> stun;
  int start_result = 0;
  PtMsgQHandle main_handle = 0;
  std::uint8_t stun_enabled = 0;
};
ProtoRecord* proto = nullptr;

int ProtoStart(std::uint32_t flags) {
  proto->start_flags.push_back(flags);
  return proto->start_result;
}
// Builds the handle from its arguments so that a test can tell which queue was opened: object 4
// with mode 2 gives 4 << 16 | 2, or 0x40002. The main queue's handle is scripted instead, since
// its failure is what the cases vary.
PtMsgQHandle ProtoOpen(int object, int mode, std::uint8_t) {
  proto->opens.emplace_back(object, mode);
  return object == PT_MSGQ_OBJ_APP_MAIN ? proto->main_handle : object << 16 | mode;
}
int ProtoTos(std::uint8_t tos) {
  proto->tos.push_back(tos);
  return 0;
}
std::uint8_t ProtoStunEnabled() { return proto->stun_enabled; }
int ProtoStunStart(std::uint8_t mode, std::uint32_t ip, std::uint16_t port) {
  // Mode, address and port go into one flat list, so a single start leaves three entries and no
  // start leaves it empty.
  proto->stun.insert(proto->stun.end(), {mode, ip, port});
  return 0;
}
int ProtoBootenv(const char* name, const char* value) {
  proto->bootenv.emplace_back(name, value);
  return 0;
}

// Any result other than CONFIG_OK reads as "(none)", so a missing key can be compared like a
// value.
std::string Stored(const char* key) {
  char v[100] = {};
  return ConfigGetParam(key, v, sizeof v) == CONFIG_OK ? v : "(none)";
}

struct ProtoCase {
  const char* name;
  bool dhcp, remote, stun;
  int start_result;
  PtMsgQHandle main_handle;
  bool repaired;
};

// The repair depends on a fixed address and a missing read queue together. A failed transport
// start alone does not trigger it, and with DHCP the addresses stay as they are.
const ProtoCase kProtoCases[] = {
    {"fixed, transport up", false, false, false, 0, 0x00000001, false},
    {"fixed, no read queue: repaired", false, false, false, 0, -1, true},
    {"fixed, start and queue failed: repaired", false, false, false, -1, -1, true},
    {"fixed, start failed but queue there", false, false, false, -1, 0x00000001, false},
    {"DHCP, no read queue: left alone", true, false, false, 0, -1, false},
    {"remote with the NAT probe", false, true, true, 0, 0x00000001, false},
};

TEST_F(SpineTest, TransportStartAndTheFixedAddressRepair) {
  ASSERT_EQ(ConfigParamInit(), 0);
  GwServices& s = GW_Services();
  s.ptKTSProtInitialize = ProtoStart;
  s.ptMsgQOpen = ProtoOpen;
  s.ptSockSetTos = ProtoTos;
  s.ptStunIsEnabled = ProtoStunEnabled;
  s.ptStunStart = ProtoStunStart;
  s.bootenv_set = ProtoBootenv;
  for (const auto& c : kProtoCases) {
    SCOPED_TRACE(c.name);
    ProtoRecord r;
    r.start_result = c.start_result;
    r.main_handle = c.main_handle;
    r.stun_enabled = c.stun;
    // Points at a local of this pass, so it is set before GW_InitProtocol and cleared before the
    // record goes out of scope.
    proto = &r;
    ConfigClearAll();
    g_bDhcpMode = c.dhcp;
    g_bRemoteMode = c.remote;
    g_dwOwnIp = GW_NetAddr(192, 168, 5, 20);
    g_dwOwnGateway = GW_NetAddr(192, 168, 0, 254);
    g_dwOwnNetmask = GW_NetAddr(255, 255, 0, 0);
    g_dwServerIp = GW_NetAddr(10, 10, 10, 2);
    g_ucRtpDSCPParam = 0xB8;
    if (g_siMCSocket >= 0) close(g_siMCSocket);
    g_siMCSocket = -1;
    // Preset to -1 so that a repaired case, which never opens the transmit queue, can be told from
    // one that does.
    g_atAppMainMsgQIDs[PT_MSGQ_OBJ_PROT_TX] = -1;

    EXPECT_EQ(GW_InitProtocol(), 0);
    EXPECT_EQ(r.start_flags, std::vector<std::uint32_t>{c.remote ? 1u : 0u});
    EXPECT_EQ(g_atAppMainMsgQIDs[PT_MSGQ_OBJ_APP_MAIN], c.main_handle);
    ConfigLoad();  // only what was committed
    if (c.repaired) {
      EXPECT_EQ(r.opens, (std::vector<std::pair<int, int>>{{0, 1}}));
      EXPECT_EQ(g_dwOwnGateway, GW_NetAddr(192, 168, 5, 1));
      EXPECT_EQ(g_dwOwnNetmask, GW_NetAddr(255, 255, 255, 0));
      EXPECT_EQ(Stored("IF0IPGATEWAY"), "192.168.5.1");
      EXPECT_EQ(Stored("IF0IPNETMASK"), "255.255.255.0");
      EXPECT_EQ(r.bootenv, (std::vector<std::pair<std::string, std::string>>{{"netmask", "255.255.255.0"},
                                                                            {"gatewayip", "192.168.5.1"}}));
      // The repair ends the step early: no type of service is set, no transmit queue is opened and
      // no socket is made, yet the result is still 0.
      EXPECT_TRUE(r.tos.empty());
      EXPECT_EQ(g_atAppMainMsgQIDs[PT_MSGQ_OBJ_PROT_TX], -1);
      EXPECT_EQ(g_siMCSocket, -1);
    } else {
      EXPECT_EQ(r.opens, (std::vector<std::pair<int, int>>{{0, 1}, {4, 2}}));
      EXPECT_EQ(g_atAppMainMsgQIDs[PT_MSGQ_OBJ_PROT_TX], 4 << 16 | 2);
      EXPECT_EQ(g_dwOwnGateway, GW_NetAddr(192, 168, 0, 254));
      EXPECT_EQ(g_dwOwnNetmask, GW_NetAddr(255, 255, 0, 0));
      EXPECT_EQ(Stored("IF0IPGATEWAY"), "(none)");
      EXPECT_TRUE(r.bootenv.empty());
      EXPECT_EQ(r.tos, std::vector<int>{0xB8});
      EXPECT_EQ(r.stun, c.stun ? (std::vector<std::uint32_t>{0, 0x0A0A0A02, 5588}) : std::vector<std::uint32_t>{});
      EXPECT_GE(g_siMCSocket, 0);
    }
    proto = nullptr;
  }
}

TEST_F(SpineTest, PriorityIsLowered) {
  EXPECT_EQ(GW_SetPriority(), 0);
  EXPECT_EQ(board::Get().System().GetPriority(), 19) << "nice 20, as far as the system goes";
}

}  // namespace
