// An SMS call's hold on its line, against the simulated board and DSP: the
// connection's set-up and teardown as the DSP receives them and as the line
// stands after the next trunk scan, the call server's messages diverted
// while the call lasts, the send entry, the hand-off of line actions, and a
// call ending on the timer thread while the main tick runs.
#include "trunk/sms_conn.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gateway/gw_dsp.h"
#include "gateway/gw_dsp_cmd.h"
#include "gateway/gw_dsp_events.h"
#include "gateway/gw_templates.h"
#include "gateway/gw_tones.h"
#include "gateway/ipkts_test_fixture.h"
#include "trunk/pstn_handoff.h"
#include "trunk/pstn_line.h"
#include "trunk/sms_dsp.h"
#include "trunk/sms_test_board.h"
#include "vapi/dmgr.h"
#include "vapi/vapi_init.h"
#include "vapi/vcore_hdl_testutil.h"

namespace {

using gwtest::Bytes;
using vhand_test::LogMark;

constexpr int kPort = 5;
constexpr std::uint8_t kCallId[4] = {0x11, 0x22, 0x33, 0x45};

// Looks the function code up in the command table, so an expectation names a template row and not
// a copy of its code.
std::uint16_t Fc(int row) { return PassThru_Row(PassThruTable::Cmd, static_cast<std::size_t>(row)).Fcode(); }
constexpr std::uint16_t kFcSmsDll = 0x8804;  // SMS templates 32, 33, 34
// Codes the tests search the DSP log for: the two header set-ups on the port's channel and the
// destroy command, which names the channel in its first word.
constexpr std::uint16_t kFcIpHdr = 0x9000, kFcEthHdr = 0x9010, kFcDestroy = 0x0011;

// Fixture for one SMS call on kPort. Tests call the SMS functions directly, look at what the DSP
// got at once, then run Tick() to see what the main tick makes of the posted line action.
class SmsCallLine : public gwtest::CallControl {
 protected:
  void SetUp() override {
    ASSERT_TRUE(smstest::SmsBoardUp(root_));
    std::uint32_t id = 0;
    // The four bytes are copied as they are, so that a message delivered with kCallId is matched
    // to this port whatever the byte order.
    std::memcpy(&id, kCallId, 4);
    g_adwCallId[kPort] = id;
    for (int p = 0; p < PSTN_PORTS; ++p) smsClearPortState(p);
  }
  // Timers stop first, so none can expire into the clean-up. Line actions still queued are thrown
  // away before the channels go, VAPI closes after its channels, and the devices are let go last
  // because the earlier steps may still use them.
  void TearDown() override {
    for (int p = 0; p < PSTN_PORTS; ++p) {
      smsTimerStop("sms", p);
      smsSelectProtocol(p, 1);
    }
    PSTN_ClearLineActions();
    for (int p = 0; p < PSTN_PORTS; ++p)
      if (g_aiConnId[p] >= 0) Vapi_Destroy_Channel(static_cast<std::uint8_t>(p));
    if (VAPI_IsInitialized()) VAPI_Close();
    Dsp_CmdReset();
    GW_SetSpiDevice(nullptr);
    GW_SetGpioDevice(nullptr);
    NationCode = NATION_DEFAULT;
  }
  board::sim::TrunkSim& trunk() { return root_.sim().trunk(); }
  board::sim::DspSim& dsp() { return root_.sim().dsp(); }
  // One round of the main tick, run by the test itself: nothing posted to the line takes effect
  // until this is called.
  void Tick() {
    root_.sim().TickHook();
    PSTN_ScanLines();
    g_dwMainTick.fetch_add(1);
  }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) Tick();
  }
  // A cleared bit means a closed loop. This reads the driver's own relay byte, which can be ahead
  // of what the board has been sent.
  static bool LoopClosed() { return !(g_aucLoopRelay[PSTN_Group(kPort)] & PSTN_EvenBit(kPort)); }
  // The port's loop as the QMX board last got it.
  bool BoardLoopClosed() {
    const auto log = trunk().relay_log();
    // Searches from the newest entry back, since only the last write to the port's group counts.
    // Chip selects count groups from 1. With no write at all the loop is taken as open.
    for (auto it = log.rbegin(); it != log.rend(); ++it)
      if (it->cs == PSTN_Group(kPort) + 1) return !(it->relay & PSTN_EvenBit(kPort));
    return false;
  }
  // Gives 0 without a connection, so a test that looks at the teardown has to fetch the channel
  // number before it.
  std::uint16_t Channel() {
    VapiChannel* ch = DMGR_GetConnection(kPort);
    return ch ? ch->usDspChannel : 0;
  }
  // The function codes the port's channel received since the mark.
  std::vector<std::uint16_t> OnChannel(const LogMark& m, std::uint16_t ch) {
    std::vector<std::uint16_t> f;
    for (const auto& s : m.Since())
      if (s.ch == ch) f.push_back(s.fcode);
    return f;
  }
  // Checks order but allows other codes in between: {1, 3} is found in {1, 2, 3}, {3, 1} is not.
  // The search resumes after each match, so a code wanted twice must occur twice.
  static bool Subsequence(const std::vector<std::uint16_t>& want, const std::vector<std::uint16_t>& got) {
    auto at = got.begin();
    for (std::uint16_t w : want) {
      at = std::find(at, got.end(), w);
      if (at == got.end()) return false;
      ++at;
    }
    return true;
  }
  std::vector<std::uint8_t> Events() {
    std::vector<std::uint8_t> e;
    for (const auto& x : PSTN_SentEvents())
      if (x.port == kPort) e.push_back(x.code);
    return e;
  }
  // An incoming SMS call answered: what the protocol's start does.
  void Answered() {
    // The status is set before the seize, as the line is to be treated as an SMS call from the
    // tick that runs the action.
    smsStatus[kPort] = SMS_ST_RCV_OPEN;
    ASSERT_EQ(smsSeizeLine(kPort), 0);
    // Runs the posted seize; only after this is the loop closed.
    Tick();
    smsStatus[kPort] = SMS_ST_ANSWERED;
  }
};

TEST_F(SmsCallLine, SetUpAndTeardownAsTheDspAndTheLineSeeThem) {
  CidDetFlags[kPort] = {1, 1};  // the detector was on during the ringing
  smsStatus[kPort] = SMS_ST_RCV_OPEN;
  LogMark setup(dsp());
  // Kept so that the later check can show a new line-mode frame arrived, and not only that the
  // register holds the right value.
  const unsigned modeFrames = trunk().channel(kPort).line_frames;
  EXPECT_EQ(smsSeizeLine(kPort), 0);
  ASSERT_EQ(g_aiConnId[kPort], kPort) << "the connection is made at once";
  const std::uint16_t ch = Channel();
  // The order is detector off, IP header, Ethernet header, then the command that completes the
  // connection. Other commands may come between them.
  EXPECT_TRUE(Subsequence({Fc(16), kFcIpHdr, kFcEthHdr, Fc(11)}, OnChannel(setup, ch)))
      << ::testing::PrintToString(OnChannel(setup, ch));
  // The IP header carries the DSP's UDP port 5004 and the port's RTP port
  // 8002 + 4 x 5 (either byte order of the header's words).
  auto has = [](const std::vector<std::uint16_t>& w, std::uint16_t v) {
    // Swaps the two bytes: 5004 is 0x138C and becomes 0x8C13, 8022 is 0x1F56 and becomes 0x561F.
    const auto swapped = static_cast<std::uint16_t>(v << 8 | v >> 8);
    return std::find(w.begin(), w.end(), v) != w.end() || std::find(w.begin(), w.end(), swapped) != w.end();
  };
  for (const auto& s : setup.Since())
    if (s.ch == ch && s.fcode == kFcIpHdr) {
      EXPECT_TRUE(has(s.words, 5004));
      EXPECT_TRUE(has(s.words, 8022));
    }
  EXPECT_FALSE(LoopClosed()) << "the line waits for the main tick";
  // Exactly one action is queued, which the next tick takes.
  EXPECT_EQ(PSTN_PendingLineActions(kPort), 1);

  Tick();
  EXPECT_TRUE(LoopClosed());
  EXPECT_TRUE(BoardLoopClosed());
  // For the mute relay a set bit is the normal state, the reverse of the loop relay, where a set
  // bit is an open loop.
  EXPECT_TRUE(g_aucMuteRelay[PSTN_Group(kPort)] & PSTN_OddBit(kPort)) << "speech path normal";
  EXPECT_EQ(pxHandset[kPort].oLineState, TALK_OUTGOING_STATE);
  EXPECT_EQ(g_aucLastLineCmd[kPort], CMD_PSTN_ANSWER);
  EXPECT_GT(trunk().channel(kPort).line_frames, modeFrames);
  EXPECT_EQ(trunk().channel(kPort).line[3], 0x00) << "codec off hook (line mode 3)";
  Ticks(50);
  EXPECT_EQ(pxHandset[kPort].oLineState, TALK_OUTGOING_STATE) << "the call holds the line";
  EXPECT_TRUE(Events().empty());

  CidDetFlags[kPort] = {1, 1};
  // smsDestroyConn does not clear this itself, so finding 0 after the tick shows that the main
  // tick's teardown did.
  smsStatus[kPort] = SMS_ST_REL_RCVD;
  LogMark down(dsp());
  EXPECT_EQ(smsDestroyConn(kPort), 0);
  std::vector<std::uint16_t> words;
  // The three templates share one function code; their first word is what tells them apart.
  for (const auto& s : down.Since())
    if (s.ch == ch && s.fcode == kFcSmsDll && !s.words.empty()) words.push_back(s.words[0]);
  EXPECT_EQ(OnChannel(down, ch).front(), Fc(16)) << "the detector off first";
  EXPECT_EQ(words, (std::vector<std::uint16_t>{6, 8, 10})) << "SMS templates 32, 33, 34";
  EXPECT_EQ(CidDetFlags[kPort].bCidDetOn, 0);
  EXPECT_EQ(CidDetFlags[kPort].bCidDetUsed, 0);
  EXPECT_EQ(g_aiConnId[kPort], kPort) << "the teardown waits for the main tick";
  EXPECT_TRUE(LoopClosed());

  LogMark tick(dsp());
  Tick();
  EXPECT_EQ(g_aiConnId[kPort], -1);
  bool destroyed = false;
  // The whole log is searched, not just the port's channel, because the destroy command carries
  // the channel number as data.
  for (const auto& s : tick.Since()) destroyed |= s.fcode == kFcDestroy && !s.words.empty() && s.words[0] == ch;
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(smsStatus[kPort], 0) << "the teardown clears the port's SMS call";
  EXPECT_EQ(pxHandset[kPort].oLineState, RELEASE_STATE);
  // The release passes through timed states before idle. The limit of 1000 ticks keeps a line that
  // never gets there from hanging the test, and the state is checked after the loop.
  for (int i = 0; i < 1000 && pxHandset[kPort].oLineState != IDLE_STATE; ++i) Tick();
  Tick();
  EXPECT_EQ(pxHandset[kPort].oLineState, IDLE_STATE);
  EXPECT_FALSE(BoardLoopClosed());
}

// The cases run one after another on the same call, so each also shows that the one before left
// the line held. What a message causes is looked at twice, at once and after 20 ticks, which tells
// a dropped message from one that was only delayed.
TEST_F(SmsCallLine, CallServerMessagesWhileTheCallHoldsTheLine) {
  Answered();
  struct Case {
    const char* what;
    std::uint8_t code;
    Bytes body;
    bool detectorOn;
    std::vector<std::uint8_t> events;  // sent at once
    std::vector<std::uint16_t> dsp;    // on the channel at once
  } cases[] = {
      {"release: the detector goes, the loop stays", CMD_PSTN_RELEASE, {}, true, {}, {Fc(16)}},
      {"release with the detector already off", CMD_PSTN_RELEASE, {}, false, {}, {}},
      {"answer: acknowledged at once", CMD_PSTN_ANSWER, {}, false, {EVT_PSTN_CONNECT}, {}},
      {"seize: dropped", CMD_PSTN_SEIZE, {}, false, {}, {}},
      {"flash: dropped", CMD_PSTN_FLASH, {}, false, {}, {}},
      {"loop monitor: dropped", CMD_PSTN_MONITOR_LOOP, {}, false, {}, {}},
      {"a digit to dial: dropped", IPKTS_DIAL, {0x1C, 1, 5}, false, {}, {}},
      {"a voice path ended: dropped", IPKTS_DISCONNECT_VOICE, {}, false, {}, {}},
      {"a second send order: dropped", IPKTS_SMS_SEND, {}, false, {}, {}},
  };
  const std::uint16_t ch = Channel();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The used mark is set each time; the on mark decides whether a release has a detector to
    // switch off and so a command to send.
    CidDetFlags[kPort] = {c.detectorOn, 1};
    PSTN_ClearSentEvents();
    LogMark m(dsp());
    gwtest::Deliver(gwtest::Msg(kCallId, c.code, c.body));
    EXPECT_EQ(Events(), c.events);
    EXPECT_EQ(OnChannel(m, ch), c.dsp);
    // Only a release may change the mark.
    EXPECT_EQ(CidDetFlags[kPort].bCidDetOn, c.code == CMD_PSTN_RELEASE ? 0 : c.detectorOn);
    Ticks(20);
    EXPECT_EQ(pxHandset[kPort].oLineState, TALK_OUTGOING_STATE);
    EXPECT_TRUE(LoopClosed());
    EXPECT_TRUE(BoardLoopClosed());
    EXPECT_EQ(g_aiConnId[kPort], kPort);
    EXPECT_EQ(Events(), c.events) << "nothing follows on the line";
  }
}

// Two questions are asked of the send entry: whether the arguments are accepted, and whether it
// seizes the line itself. It does the latter only when both the number and the text are missing or
// empty.
TEST_F(SmsCallLine, SendEntry) {
  struct Case {
    const char* what;
    std::uint8_t port, protocol;
    const char *dial, *text;
    bool setUp, seizes;
  } cases[] = {
      {"protocol 0", kPort, 0, "123", "hi", false, false},
      {"protocol 4", kPort, 4, "123", "hi", false, false},
      {"port 8", 8, 2, "123", "hi", false, false},
      {"from the call server: the line is seized already", kPort, 2, "123", "hi", true, false},
      {"only a text", kPort, 3, "", "hi", true, false},
      {"from the console: seizes the line itself", kPort, 3, nullptr, nullptr, true, true},
      {"empty number and text count as none", kPort, 2, "", "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without a channel and with the loop open, so that a channel or a closed
    // loop found later comes from the call under test.
    if (g_aiConnId[kPort] >= 0) Vapi_Destroy_Channel(kPort);
    PSTN_ResetLine(kPort);
    g_aucLoopRelay[PSTN_Group(kPort)] |= PSTN_EvenBit(kPort);
    Tick();
    smsSelectProtocol(kPort, 1);
    // Set to 1 as a marker: the seize action clears it and sets the port's bit in g_ucLoopMonArm,
    // so both show whether the action ran.
    g_abPrArmed[kPort] = 1;
    g_ucLoopMonArm = 0;
    gwtest::TakeConsole();
    LogMark m(dsp());
    SMS_sendMsg(c.port, c.protocol, c.dial, "", "", c.text);
    // The channel is looked up after the call, because the call creates it.
    const auto got = OnChannel(m, Channel());
    if (!c.setUp) {
      EXPECT_TRUE(m.Since().empty());
      EXPECT_EQ(PSTN_PendingLineActions(kPort), 0);
      // A refused call must not have reached the protocol selection; protocol 1 is the value set
      // before it.
      EXPECT_EQ(smsPortProtocol(kPort), 1);
      continue;
    }
    EXPECT_EQ(smsPortProtocol(kPort), c.protocol);
    EXPECT_TRUE(Subsequence({Fc(16), kFcIpHdr, kFcEthHdr, Fc(11), Fc(69)}, got));
    EXPECT_EQ(got.back(), Fc(69)) << "the tone detectors last";
    EXPECT_EQ(PSTN_PendingLineActions(kPort), c.seizes ? 1 : 0);
    Tick();
    // Where the call server is taken to have seized the line, this test has not done so, and the
    // loop staying open shows that the entry posted no seize.
    EXPECT_EQ(LoopClosed(), c.seizes);
    EXPECT_EQ((g_ucLoopMonArm & PSTN_PortBit(kPort)) != 0, c.seizes);
    EXPECT_EQ(g_abPrArmed[kPort], c.seizes ? 0 : 1);
    if (c.seizes) {
      EXPECT_EQ(g_aucLastLineCmd[kPort], CMD_PSTN_SEIZE);
    }
  }
}

TEST_F(SmsCallLine, UsageTextForABadPortOrProtocol) {
  // The usage lines are logged at levels 6 and 1, and at this setting both are expected on the
  // console.
  UT_TraceLevels[UT_MOD_APP] = 1;
  gwtest::TakeConsole();
  // Protocol 1 is valid, so the port alone brings up the usage text.
  SMS_sendMsg(9, 1, "1", "", "", "x");
  const std::string out = gwtest::TakeConsole();
  for (const char* line : {"Usage smstx <port> <protocol>\n", "  <port>     : 0 ~ 7\n",
                           "  <protocol> : 1: ETST Protocol 1\n", "               2: ETST Protocol 2\n",
                           "               3: KT Protocol\n"})
    EXPECT_THAT(out, ::testing::HasSubstr(line));
}

TEST_F(SmsCallLine, CloseSessionEndsTheCall) {
  Answered();
  ASSERT_EQ(SMS_closeSession(kPort), 0);
  // Cleared before any tick runs, unlike the channel and the line state, which change on the tick
  // below.
  EXPECT_EQ(smsStatus[kPort], 0);
  Tick();
  EXPECT_EQ(g_aiConnId[kPort], -1);
  EXPECT_EQ(pxHandset[kPort].oLineState, RELEASE_STATE);
}

// The same two actions in opposite order must end in different states, which shows that a tick
// runs them as posted and does not merge them.
TEST_F(SmsCallLine, LineActionsRunInTheOrderPostedAndAFullQueueDrops) {
  using A = PstnLineAction;
  struct Case {
    const char* what;
    std::vector<A> actions;
    bool loopClosed;
    std::uint8_t state;
  } cases[] = {
      {"seize then release (muted, the loop opens later)", {A::Seize, A::Release}, true, RELEASE_STATE},
      {"release then seize", {A::Release, A::Seize}, true, TALK_OUTGOING_STATE},
      {"an SMS seize", {A::SmsSeize}, true, TALK_OUTGOING_STATE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PSTN_ResetLine(kPort);
    g_aucLoopRelay[PSTN_Group(kPort)] |= PSTN_EvenBit(kPort);
    Tick();
    // Both actions are queued before the tick, so a single tick has to run them in turn.
    for (A a : c.actions) ASSERT_TRUE(PSTN_PostLineAction(kPort, a));
    Tick();
    EXPECT_EQ(LoopClosed(), c.loopClosed);
    EXPECT_EQ(pxHandset[kPort].oLineState, c.state);
  }
  // No tick runs while port 2's queue fills, so the post after the last place is refused and
  // returns false.
  for (int i = 0; i < PSTN_LINE_ACTIONS_MAX; ++i) ASSERT_TRUE(PSTN_PostLineAction(2, A::Answer));
  EXPECT_FALSE(PSTN_PostLineAction(2, A::Answer)) << "full: refused, not waited for";
  EXPECT_THAT(gwtest::TakeConsole(), ::testing::HasSubstr("[PSTN] port 2 line action 1 dropped, queue full\r\n"));
  EXPECT_TRUE(PSTN_PostLineAction(3, A::Answer)) << "another port's queue is its own";
  EXPECT_FALSE(PSTN_PostLineAction(8, A::Answer));
  EXPECT_FALSE(PSTN_PostLineAction(-1, A::Answer));
  // One tick empties even a full queue.
  Tick();
  EXPECT_EQ(PSTN_PendingLineActions(2), 0);
}

// What the end of an SMS call does (the store's SMS_done): the state
// cleared, the connection ended.
std::atomic<int> g_ended{0};
// The count is raised last: once the test sees it, the release has been posted and the next tick
// will find it. It is atomic because the timer thread writes it while the test thread reads it.
int EndCall(int port, int) {
  smsClearPortState(port);
  smsDestroyConn(port);
  g_ended.fetch_add(1);
  return 0;
}

// The calls end on the timer thread, which posts the releases, while this thread runs the ticks
// that take them. Three rounds on the same ports also show that a port can be seized again after
// such an end.
TEST_F(SmsCallLine, CallsEndOnTheTimerThreadWhileTheMainTickRuns) {
  ASSERT_EQ(smsTimerInit(), 0);
  const int ports[] = {1, 5, 6};
  for (int round = 0; round < 3; ++round) {
    g_ended = 0;
    for (int p : ports) {
      smsStatus[p] = SMS_ST_RCV_OPEN;
      ASSERT_EQ(smsSeizeLine(p), 0);
    }
    Tick();
    for (int i = 0; i < 3; ++i) {
      const int p = ports[i];
      smsStatus[p] = SMS_ST_ANSWERED;
      // The delays are 2, 5 and 8, so the calls end one after another with ticks running in
      // between.
      ASSERT_EQ(smsTimerStart("sms", p, 2 + 3 * i, 0, 0, EndCall), 0);
    }
    // The main tick runs meanwhile, at most 3 s.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (g_ended.load() < 3 && std::chrono::steady_clock::now() < until) {
      Tick();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(g_ended.load(), 3);
    // The last call may have ended after the loop's last tick, so one more takes its release.
    Tick();
    for (int p : ports) {
      EXPECT_EQ(g_aiConnId[p], -1) << p;
      EXPECT_EQ(smsStatus[p], 0) << p;
      const std::uint8_t st = pxHandset[p].oLineState;
      // The calls ended at different times, so one line may already have moved on to the guard
      // state while another is still in release.
      EXPECT_TRUE(st == RELEASE_STATE || st == RELEASE_GUARD_STATE) << p << ": " << int(st);
    }
    // Gives the lines time to run through their release before the next round seizes them.
    for (int i = 0; i < 1000; ++i) Tick();
  }
  smsTimerShutdown();
}

}  // namespace
