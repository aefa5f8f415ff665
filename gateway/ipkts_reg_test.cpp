// Registration and keep-alive, stepped tick by tick.
#include "gateway/ipkts_reg.h"

#include <algorithm>

#include "gateway/ipkts_test_fixture.h"

namespace {

using namespace gwtest;

// Steps the countdown and the supervision by hand, so that expectations can name exact ticks. Real
// time plays no part: a wait of 28000 ticks is 28000 calls of Tick().
class Registration : public CallControl {
 protected:
  // One main tick's share: the countdown while unregistered or
  // unconfigured, then the supervision.
  void Tick() {
    // Both flags gate the countdown, so a gateway set up by Configure() gets the supervision
    // alone. A request seen in such a test therefore comes from ProcessHXLV.
    if (!g_bRegistered || !g_bSetCadence) Register_IPKTS_Timer();
    ProcessHXLV();
    // Advanced last, so that the countdown and the supervision of one step see the same tick
    // number.
    ++g_dwMainTick;
  }
  // Ticks until n registration requests were sent (bounded): each one's
  // tick and whether it went by unicast.
  std::vector<std::pair<int, bool>> Requests(int n, int max_ticks = 200000) {
    std::vector<std::pair<int, bool>> got;
    // Ticks are counted from 1 at the start of this call, not from g_dwMainTick. The bound ends
    // the loop when nothing is sent; the result is then shorter than n and the caller's comparison
    // fails instead of hanging.
    for (int t = 1; t <= max_ticks && static_cast<int>(got.size()) < n; ++t) {
      // Emptied before each tick, so that whatever is found belongs to tick t. On return g_sent
      // still holds the last tick's messages, which RemoteModeWaitsForTheProbe reads.
      g_sent.clear();
      Tick();
      for (const Sent& s : g_sent)
        if (s.Code() == IPKTS_REGISTER) got.emplace_back(t, !s.multicast);
    }
    return got;
  }
  // Sets the two flags directly, without an answer or ring tables. Call it again after an accepted
  // notice or restart, since those clear g_bRegistered.
  void Configure() {
    g_bRegistered = 1;
    g_bSetCadence = 1;
  }
  // The element by which answers and notices name this board. It is built from kOwnMac and does
  // not follow changes to g_aucOwnMac. Index 7 is the last MAC byte, the one the tests flip to
  // address another board.
  static Bytes MacIe() { return Bytes{0x01, 6, kOwnMac[0], kOwnMac[1], kOwnMac[2], kOwnMac[3], kOwnMac[4], kOwnMac[5]}; }
};

// With direct sending the gaps after the first request are 14000, 16000 and 18000 ticks, then
// 14000 again; the request after the 18000 gap is unicast, like the first. In the other two modes
// requests go by unicast every 1000 ticks, which is 5 s.
TEST_F(Registration, CountdownSequences) {
  struct Case {
    const char* name;
    std::uint8_t remote, direct;
    std::uint8_t last_mac;
    std::vector<std::pair<int, bool>> want;  // tick of each request, unicast
  };
  // The staggered case ends in 0x39 = 57; 57 mod 5 = 2, so the first request is due at 200 + 200 *
  // 2 = 600 and the next at 600 + 14000 = 14600.
  const std::vector<Case> cases = {
      // 0x37 = 55, 55 mod 5 = 0: 200 ticks.
      {"local direct", 0, 1, 0x37,
       {{200, true}, {14200, false}, {30200, false}, {48200, true}, {62200, false}}},
      {"local direct, MAC staggered", 0, 1, 0x39, {{600, true}, {14600, false}}},
      {"local without direct sending", 0, 0, 0x37, {{200, true}, {1200, true}, {2200, true}}},
      {"remote without the probe", 1, 0, 0x37, {{20, true}, {1020, true}, {2020, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_bRemoteMode = c.remote;
    g_bDirectSending = c.direct;
    g_aucOwnMac[5] = c.last_mac;
    // The test seeds the first wait itself; the later waits come from the code under test. The
    // retry count is cleared too, so that a case does not go on where the previous one stopped.
    g_wRegTimer = c.remote ? 20 : 200 + 200 * (c.last_mac % 5);
    g_ucRegRetry = 0;
    g_dwMainTick = 0;
    EXPECT_EQ(Requests(static_cast<int>(c.want.size())), c.want);
  }
}

TEST_F(Registration, RemoteModeWaitsForTheProbe) {
  g_bRemoteMode = 1;
  g_bDirectSending = 0;
  g_stun_enabled = 1;
  g_stun_state = PT_STUN_STATE_IDLE;
  g_wRegTimer = 20;
  // The probe must start while the countdown still has most of its 20 ticks left, not when it runs
  // out.
  Tick();
  EXPECT_EQ(g_stun_starts, 1) << "started on the countdown's first tick";
  // Runs to tick 40, well past the 20-tick countdown, so the silence is due to the unfinished
  // probe and not to the timer.
  for (int t = 2; t <= 40; ++t) Tick();
  EXPECT_TRUE(g_sent.empty()) << "no request while the probe runs";
  g_stun_state = PT_STUN_STATE_DONE;
  // Host order: 0xC0A80105 is 192.168.1.5. In the request, address and port go out most
  // significant byte first, hence 0x12, 0x34 below.
  g_stun_ip = 0xC0A80105;
  g_stun_port = 0x1234;
  const auto got = Requests(1, 10);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_LE(got[0].first, 5) << "the next 5-tick look";
  Bytes v;
  ASSERT_TRUE(g_sent.back().Ie(IE_NAPT_SIGNAL_IP, &v));
  EXPECT_EQ(v, (Bytes{192, 168, 1, 5}));
  ASSERT_TRUE(g_sent.back().Ie(IE_NAPT_SIGNAL_PORT, &v));
  EXPECT_EQ(v, (Bytes{0x12, 0x34}));
  ASSERT_TRUE(g_sent.back().Ie(IE_FIREWALL_DETECT, &v));
  EXPECT_EQ(v, Bytes{1});
  ASSERT_TRUE(g_sent.back().Ie(IE_SUB_DEV_ID, &v));
  EXPECT_FALSE(g_sent.back().Ie(IE_IP_MODE));
}

// The firewall flag says whether the server saw the probe come from
// another address or port than the gateway's own (10.10.10.20:5588).
TEST_F(Registration, FirewallFlagComparesTheMappedAddressWithTheOwn) {
  struct Case {
    const char* name;
    std::uint32_t ip;
    std::uint16_t port;
    std::uint8_t want;
  };
  const std::vector<Case> cases = {
      {"another address and port", 0xC0000201, 40056, 1},
      {"another address, same port", 0xC0000201, 5588, 1},
      {"own address, another port", 0x0A0A0A14, 40056, 1},
      {"own address and port", 0x0A0A0A14, 5588, 0},
  };
  g_bRemoteMode = 1;
  g_bDirectSending = 0;
  g_stun_enabled = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_stun_state = PT_STUN_STATE_DONE;
    g_stun_ip = c.ip;
    g_stun_port = c.port;
    // With the probe already done and one tick left, a single Tick() sends the request.
    g_wRegTimer = 1;
    g_sent.clear();
    Tick();
    ASSERT_EQ(g_sent.size(), 1u);
    Bytes v;
    ASSERT_TRUE(g_sent[0].Ie(IE_FIREWALL_DETECT, &v));
    EXPECT_EQ(v, Bytes{c.want});
  }
}

// Without a leased address the first attempt still goes out by unicast. The second would go to the
// group; instead the main loop is stopped with the watchdog off, and nothing is sent.
TEST_F(Registration, DhcpWithoutAnAddressRestartsBeforeTheGroupAttempt) {
  g_bDhcpMode = 1;
  g_dwOwnIp = 0;
  g_wRegTimer = 1;
  Tick();
  EXPECT_EQ(g_dwMainLoopStops, 0u) << "the unicast attempt goes";
  // Skips the wait before the second attempt.
  g_wRegTimer = 1;
  g_sent.clear();
  Tick();
  EXPECT_EQ(g_dwMainLoopStops, 1u);
  EXPECT_EQ(g_bWatchdogEnable, 0);
  EXPECT_TRUE(g_sent.empty());
}

TEST_F(Registration, RequestOfTheDefaultBoard) {
  g_ucResetCause = 5;
  ASSERT_EQ(Register_IPKTS_Msg(1, g_ucResetCause), 0);
  ASSERT_EQ(g_sent.size(), 1u);
  // The whole message byte by byte, so element order counts as well as content. The length 60
  // covers all after the 9-byte header. The reset cause 5 passed in appears as the value of
  // element 0x32, and 0x15, 0xD4 is port 5588. An added or dropped element changes both the list
  // and the length.
  const Bytes want = {0xFE, 0xFE, 0xFE, 0xFE, 0, 2, 0x1F, 0, 60,
                      0x01, 6, 0x02, 0x00, 0x00, 0x10, 0x10, 0x37,
                      0x02, 4, 10, 10, 10, 20,
                      0x06, 1, 0x72,
                      0x07, 2, 0x15, 0xD4,
                      0x08, 1, 8,
                      0x1B, 1, 0,
                      0x2C, 4, 1, 20, 2, 20,
                      0x32, 1, 5,
                      0x43, 1, 8,
                      0x0E, 4, 0, 0, 0, 0,
                      0x56, 1, 0x19,
                      0x24, 4, 10, 10, 10, 2,
                      0x38, 4, 10, 10, 10, 1};
  EXPECT_EQ(g_sent[0].msg, want);
  EXPECT_FALSE(g_sent[0].multicast);
  // Soft-restart ports add one byte per port: 1 with a voice path up.
  UseBoard(4);
  // Bit 5 stands for port 5. The 4-port board uses ports 4 to 7, so port 5 is the second byte of
  // the element: 0, 1, 0, 0.
  g_aucSoftRestartChan = 0x20;
  g_abPortActive[5] = 1;
  g_sent.clear();
  Register_IPKTS_Msg(0, 3);
  Bytes v;
  ASSERT_TRUE(g_sent[0].Ie(IE_VORL_SOFT_RESTART, &v));
  EXPECT_EQ(v, (Bytes{0, 1, 0, 0}));
  ASSERT_TRUE(g_sent[0].Ie(IE_NO_OF_PORT, &v));
  EXPECT_EQ(v, Bytes{4});
  EXPECT_TRUE(g_sent[0].multicast);
}

// An answer must carry this board's MAC, and once the gateway is registered it must also come from
// a known call server. The header's slot byte, 0x41 to 0x44, differs per answer, so g_ucGwSlot
// shows which one was taken last.
TEST_F(Registration, AnswerChecks) {
  const Bytes slot = {0x48, 2, 0x00, 0x07};
  const Bytes from_other = {0x24, 4, 10, 10, 10, 9};
  const Bytes from_listed = {0x24, 4, 10, 10, 10, 5};
  // Not registered: any call server.
  g_wRegTimer = 100;
  Deliver(Msg({0, 0, 0, 0}, 0x1F, Cat({MacIe(), slot, from_other}), 0x41));
  EXPECT_EQ(g_bRegistered, 1);
  // The answer extends the running countdown instead of restarting it: 100 + 24000 = 24100.
  EXPECT_EQ(g_wRegTimer, 24100);
  EXPECT_EQ(g_ucGwSlot, 0x41);
  EXPECT_EQ(g_ucResetCause, 99);
  // The slot id is kept in the byte order of the message, so the expected value is copied from the
  // bytes and not computed by shifts.
  std::uint16_t want_slot;
  std::memcpy(&want_slot, slot.data() + 2, 2);
  EXPECT_EQ(g_wGwSlotId, want_slot);
  // Registered: only the configured, alternate or listed call servers (the
  // accepted answer made 10.10.10.9 the call server).
  EXPECT_STREQ(g_szServerIp, "10.10.10.9");
  const Bytes from_unknown = {0x24, 4, 10, 10, 10, 8};
  Deliver(Msg({0, 0, 0, 0}, 0x1F, Cat({MacIe(), from_unknown}), 0x42));
  EXPECT_EQ(g_ucGwSlot, 0x41);
  Deliver(Msg({0, 0, 0, 0}, 0x1F, MacIe(), 0x42));
  EXPECT_EQ(g_ucGwSlot, 0x41) << "registered: the answer must name its call server";
  // The 0x7F container holds sub-element 49 with one 4-byte address, which lands in the list as
  // dotted text.
  Deliver(Msg({0, 0, 0, 0}, 0x1F, Cat({MacIe(), from_listed, Bytes{0x7F, 6, 49, 4, 10, 10, 10, 5}}), 0x43));
  EXPECT_EQ(g_ucGwSlot, 0x43);
  EXPECT_EQ(g_wGwSlotId, 0) << "no slot IE: the slot id is 0 again";
  EXPECT_STREQ(g_aszCcmServerIp[0], "10.10.10.5");
  // Another board's answer.
  Bytes other = MacIe();
  other[7] ^= 1;
  // Unregistered, the gateway takes an answer from any call server, so only the foreign MAC can be
  // the reason for the refusal.
  g_bRegistered = 0;
  Deliver(Msg({0, 0, 0, 0}, 0x1F, other, 0x44));
  EXPECT_EQ(g_bRegistered, 0);
}

TEST_F(Registration, CadenceAndFrequencyMakeTheGatewayConfigured) {
  g_bRegistered = 1;
  // Nonzero start values, so that the clearing on becoming configured is visible.
  g_wGUSPPolling = 50;
  g_ucRegRetry = 2;
  Deliver(Msg({0xAA, 0xBB, 0xCC, 0xDD}, 0x06, {0x16, 4, 1, 0x90, 0, 0}));
  EXPECT_EQ(g_bSetCadence, 0) << "the frequency table alone";
  Deliver(Msg({0xAA, 0xBB, 0xCC, 0xDD}, 0x05, {0x13, 1, 0x01}));
  Deliver(Msg({0xAA, 0xBB, 0xCC, 0xDD}, 0x05, {0x13, 1, 0x80}));
  EXPECT_EQ(g_bSetCadence, 0) << "a first part, and a last part without bit 0 or 1";
  // 0x82 is 0x80, the mark of the last part, plus bit 1. The parts sent before had only one of the
  // two: 0x01 lacks the mark and 0x80 lacks bits 0 and 1.
  Deliver(Msg({0xAA, 0xBB, 0xCC, 0xDD}, 0x05, {0x13, 1, 0x82}));
  EXPECT_EQ(g_bSetCadence, 1);
  EXPECT_EQ(g_wGUSPPolling, 0) << "own-poll mode";
  EXPECT_EQ(g_ucRegRetry, 0u);
  EXPECT_EQ(g_ucRingSetupCnt, 0);
}

// Polls go out every 4000 ticks. At 28000 = 7 * 4000 the loss takes the place of a seventh poll.
TEST_F(Registration, SixOwnPollsThenLossAt28000) {
  Configure();
  std::vector<int> polls;
  for (int t = 1; t <= 28000; ++t) {
    g_sent.clear();
    Tick();
    for (const Sent& s : g_sent)
      if (s.Code() == IPKTS_KEEPALIVE) {
        polls.push_back(t);
        EXPECT_EQ(s.Body(), (Bytes{0xAA, 0x01, 0x01}));
      }
    // Leaves at the stop, so that no tick runs after it. Should the stop not come, the count check
    // after the loop fails.
    if (g_dwMainLoopStops) {
      EXPECT_EQ(t, 28000);
      break;
    }
  }
  EXPECT_EQ(polls, (std::vector<int>{4000, 8000, 12000, 16000, 20000, 24000}));
  EXPECT_EQ(g_dwMainLoopStops, 1u) << "no voice path: restart";
  // The key holds the cause digit twice: 3, call server lost, is stored as 33. The notice tests
  // expect 11 and the ordered restart 22 in the same way.
  EXPECT_EQ(Key("RESETCAUSE"), "33");
}

TEST_F(Registration, AnAnswerToTheOwnPollRestartsTheCount) {
  Configure();
  // Stops one tick short of the loss. The answer must clear the count, or the very next tick would
  // restart the board.
  for (int t = 0; t < 27999; ++t) Tick();
  // The body AA 01 01 of the own poll comes back in its answer. A keep-alive with an empty body is
  // the server's own poll instead.
  Deliver(Msg({0xFE, 0xFE, 0xFE, 0xFE}, 0x1D, {0xAA, 1, 1}));
  EXPECT_EQ(g_wEventPolling, 0);
  EXPECT_EQ(g_bServerPolled, 1);
  for (int t = 0; t < 27999; ++t) Tick();
  EXPECT_EQ(g_dwMainLoopStops, 0u);
}

TEST_F(Registration, ServerPollIsAnsweredAndSwitchesTheMode) {
  Configure();
  // On a little-endian machine 0x01020304 lies in memory as 04 03 02 01, and the reply starts with
  // these bytes. The poll came under the board's id, yet the reply carries port 0's.
  g_adwCallId[0] = 0x01020304;
  Deliver(Msg({0xAA, 0xBB, 0xCC, 0xDD}, 0x1D, {}));
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].Code(), IPKTS_KEEPALIVE);
  EXPECT_TRUE(g_sent[0].Body().empty());
  EXPECT_EQ(Bytes(g_sent[0].msg.begin(), g_sent[0].msg.begin() + 4), (Bytes{4, 3, 2, 1}));
  EXPECT_EQ(g_wGUSPPolling, 1);
  g_sent.clear();
  // In own-poll mode these 8000 ticks would bring polls at 4000 and 8000.
  for (int t = 0; t < 8000; ++t) Tick();
  EXPECT_TRUE(g_sent.empty()) << "no own polls in server-poll mode";
}

// The answer's call ids reach the ports, so that the server's polls by a
// port's id are answered and the own polls carry the first port's id.
TEST_F(Registration, AnswerCallIdsAddressThePolls) {
  struct Case {
    const char* name;
    int ports;
    int entries;  // 5-byte entries of IE_CALL_ID
    int extra;    // bytes of a partial entry after them
  };
  const std::vector<Case> cases = {
      {"8 ports", 8, 8, 0},
      {"4 ports, 8 entries", 4, 8, 0},
      {"8 ports, 3 entries and a partial one", 8, 3, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseBoard(c.ports);
    for (int p = 0; p < GW_MAX_PORTS; ++p) g_adwCallId[p] = IPKTS_CALLID_REG;
    g_bRegistered = 0;
    g_bSetCadence = 0;
    // The length counts the partial entry too: 3 entries and 4 bytes give 19. Each whole entry is
    // one leading byte and a 4-byte call id.
    Bytes ids = {0x03, static_cast<std::uint8_t>(5 * c.entries + c.extra)};
    for (int i = 0; i < c.entries; ++i) ids.insert(ids.end(), {0, 0xC0, 0xA8, 0, static_cast<std::uint8_t>(0x10 + i)});
    // The filler 0x77 occurs in no expected id, so a partial entry taken for a whole one shows up
    // in a port.
    ids.insert(ids.end(), static_cast<std::size_t>(c.extra), 0x77);
    Deliver(Msg({0, 0, 0, 0}, 0x1F, Cat({MacIe(), ids})));
    ASSERT_EQ(g_bRegistered, 1);
    // Entries fill the board's ports in order, from port 0 on 8 ports and from port 4 on 4. Ports
    // without an entry keep the registration id, and surplus entries are dropped.
    const int first = c.ports == 8 ? 0 : 4;
    for (int p = 0; p < GW_MAX_PORTS; ++p) {
      const int i = p - first;
      std::uint32_t want = IPKTS_CALLID_REG;
      if (i >= 0 && i < c.entries) {
        const std::uint8_t b[4] = {0xC0, 0xA8, 0, static_cast<std::uint8_t>(0x10 + i)};
        std::memcpy(&want, b, 4);
      }
      EXPECT_EQ(g_adwCallId[p], want) << "port " << p;
    }
    // A server poll by the last filled port's id is answered with it.
    const std::uint8_t last = static_cast<std::uint8_t>(0x10 + std::min(c.entries, GW_MAX_PORTS - first) - 1);
    g_sent.clear();
    Deliver(Msg({0xC0, 0xA8, 0, last}, 0x1D, {}));
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(Bytes(g_sent[0].msg.begin(), g_sent[0].msg.begin() + 4), (Bytes{0xC0, 0xA8, 0, last}));
    EXPECT_TRUE(g_sent[0].Body().empty());
    g_sent.clear();
    KeepAlive_IPKTS_Msg();
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(Bytes(g_sent[0].msg.begin(), g_sent[0].msg.begin() + 4), (Bytes{0xC0, 0xA8, 0, 0x10}));
  }
}

TEST_F(Registration, ServerPollLossWithAVoicePathReregistersTenTimes) {
  Configure();
  // A nonzero value selects server-poll mode. The active voice path on port 3 is what makes a loss
  // lead to a new request instead of a restart.
  g_wGUSPPolling = 1;
  g_abPortActive[3] = 1;
  std::vector<int> causes;
  // The stop is due at the 11th loss, about 11 * 28000 ticks in; the bound leaves one period to
  // spare.
  for (int t = 0; t < 12 * 28000 && !g_dwMainLoopStops; ++t) {
    g_sent.clear();
    Tick();
    for (const Sent& s : g_sent) {
      Bytes v;
      // A message without a reset cause, such as an own poll, fails here.
      ASSERT_TRUE(s.Ie(IE_GW_RESET_CAUSE, &v));
      ASSERT_FALSE(s.multicast);
      causes.push_back(v[0]);
    }
  }
  EXPECT_EQ(causes, std::vector<int>(10, 3));
  EXPECT_EQ(g_dwMainLoopStops, 1u) << "the 11th loss";
  EXPECT_EQ(Key("RESETCAUSE"), "33");
  EXPECT_EQ(g_bRegistered, 1) << "the countdown did not run";
}

TEST_F(Registration, LossWhileAPortIsBlockedIsPostponed) {
  Configure();
  g_oBlkChannel[6] = 2;
  g_ucRegRetry = 4;
  for (int t = 0; t < 28000; ++t) Tick();  // own-poll loss at 28000
  EXPECT_EQ(g_wGUSPPolling, 1) << "starts over in server-poll mode";
  EXPECT_EQ(g_ucRegRetry, 0u);
  g_sent.clear();
  // The count starts over at 1, so 27998 ticks bring it to 27999, one below the loss. The single
  // Tick() that follows reaches 28000.
  for (int t = 0; t < 27998; ++t) Tick();
  EXPECT_TRUE(g_sent.empty());
  EXPECT_EQ(g_dwMainLoopStops, 0u);
  Tick();
  EXPECT_EQ(g_wGUSPPolling, 1) << "postponed again";
  EXPECT_EQ(g_dwMainLoopStops, 0u);
}

// Starts registered, configured and with a known call server, so that a refused message is refused
// by the rules under test.
class Notice : public Registration {
 protected:
  Notice() {
    IPKTS_SetServerAddr("10.10.10.2", "0011aabbccdd");
    Configure();
  }
  // The notice form that names the call server by its MAC in element 0x23; rest is appended for
  // further orders.
  static Bytes MacForm(const Bytes& rest = {}) {
    return Cat({MacIe(), Bytes{0x23, 6, 0x00, 0x11, 0xAA, 0xBB, 0xCC, 0xDD}, rest});
  }
};

TEST_F(Notice, RulesOfTheServerNotice) {
  // Another board's notice, and a notice of another call server's MAC.
  Bytes other = MacIe();
  other[7] ^= 1;
  Deliver(Msg({0, 0, 0, 0}, 0x01, Cat({other, Bytes{0x23, 6, 0x00, 0x11, 0xAA, 0xBB, 0xCC, 0xDD}})));
  Deliver(Msg({0, 0, 0, 0}, 0x01, Cat({MacIe(), Bytes{0x23, 6, 0x00, 0x11, 0xAA, 0xBB, 0xCC, 0xDE}})));
  EXPECT_EQ(g_bRegistered, 1);
  // The call server's own notice while idle: register anew on the next tick.
  Deliver(Msg({0, 0, 0, 0}, 0x01, MacForm()));
  EXPECT_EQ(g_bRegistered, 0);
  EXPECT_EQ(g_wRegTimer, 1);
  EXPECT_EQ(g_ucResetCause, 1);
  g_sent.clear();
  Tick();
  ASSERT_EQ(g_sent.size(), 1u);
  Bytes v;
  ASSERT_TRUE(g_sent[0].Ie(IE_GW_RESET_CAUSE, &v));
  EXPECT_EQ(v, Bytes{1});
}

// A held connection turns the same notice that would re-register an idle gateway into a board
// restart.
TEST_F(Notice, ConnectionHeldWhileConfiguredRestartsTheBoard) {
  g_aiConnId[2] = 2;
  Deliver(Msg({0, 0, 0, 0}, 0x01, MacForm()));
  EXPECT_EQ(g_dwMainLoopStops, 1u);
  EXPECT_EQ(Key("RESETCAUSE"), "11");
}

TEST_F(Notice, SoftRestartKeepsPortsAndReturnsToOwnPolls) {
  g_aiConnId[2] = 2;
  g_aiConnId[3] = 3;
  g_wGUSPPolling = 500;
  pxHandset[2].oLineState = TALK_OUTGOING_STATE;
  // Element 0x77 has one byte per port from port 0: 1, 1, 0, 1 gives bits 0, 1 and 3, so 0x0B.
  // Port 3 keeps its connection while port 2, marked 0, is reset at once.
  Deliver(Msg({0, 0, 0, 0}, 0x01, MacForm({0x77, 4, 1, 1, 0, 1})));
  EXPECT_EQ(g_aucSoftRestartChan, 0x0B);
  EXPECT_EQ(pxHandset[2].oLineState, IDLE_STATE) << "port 2 restarted now";
  EXPECT_EQ(g_wGUSPPolling, 0);
  EXPECT_EQ(g_dwMainLoopStops, 0u) << "ports under soft restart: no board restart";
  EXPECT_EQ(g_wRegTimer, 1);
}

// The new address must be in the stored configuration when the board restarts, so the keys are
// checked along with the stop.
TEST_F(Notice, OrderedAddressChangeIsStoredAndRestarts) {
  Deliver(Msg({0, 0, 0, 0}, 0x01, MacForm({0x02, 4, 10, 10, 10, 77})));
  EXPECT_EQ(Key("IF0IPADDRESS"), "10.10.10.77");
  EXPECT_EQ(Key("DIRECTSEND"), "YES");
  EXPECT_EQ(Key("RESETCAUSE"), "11");
  EXPECT_EQ(g_dwMainLoopStops, 1u);
}

TEST_F(Notice, ListNoticeMovesToTheListedServer) {
  const Bytes lists = {0x7F, 27, 49, 8, 10, 10, 10, 2, 10, 10, 10, 3, 53, 12,
                       0, 0x11, 0xAA, 0xBB, 0xCC, 0xDD, 0, 0x11, 0xAA, 0xBB, 0xCC, 0xEE, 51, 1, 1};
  Deliver(Msg({0, 0, 0, 0}, 0x01, Cat({MacIe(), Bytes{0x2D, 1, 2, 0x24, 4, 10, 10, 10, 3}, lists})));
  char server[100];
  IPKTS_GetServerAddr(server, nullptr, nullptr);
  EXPECT_STREQ(server, "10.10.10.3");
  EXPECT_EQ(Key("GUSPIPADDRESS"), "10.10.10.3");
  EXPECT_EQ(Key("GUSPMACADDRESS"), "0011aabbccee");
  EXPECT_EQ(g_bRegistered, 0);
  // A list notice naming an unknown call server is ignored.
  Configure();
  Deliver(Msg({0, 0, 0, 0}, 0x01, Cat({MacIe(), Bytes{0x2D, 1, 2, 0x24, 4, 10, 10, 10, 9}})));
  EXPECT_EQ(g_bRegistered, 1);
}

TEST_F(Notice, RulesOfTheServerRestart) {
  g_aucOwnMac[5] = 0x37;
  ConfigSetParam("RESETCOUNT", "0005");
  g_adwCallId[0] = 0x01020304;
  const Bytes server_mac = {0x23, 6, 0x00, 0x11, 0xAA, 0xBB, 0xCC, 0xDD};
  struct Case {
    const char* name;
    Bytes body;
    bool restarted;
  };
  // The board's last MAC byte is 0x37 and the stored count is 5. The range includes its upper end,
  // so 0x30 to 0x37 matches. While configured, the MAC form needs a count other than the one
  // stored; the IP form passes without one.
  const std::vector<Case> cases = {
      {"range excludes the last MAC byte", Cat({Bytes{0x49, 2, 0x38, 0x40}, server_mac, Bytes{0x2B, 2, 0, 6}}), false},
      {"count already handled while configured", Cat({server_mac, Bytes{0x2B, 2, 0, 5}}), false},
      {"without a count", server_mac, false},
      {"another call server's MAC", Bytes{0x23, 6, 0, 0x11, 0xAA, 0xBB, 0xCC, 0xDE, 0x2B, 2, 0, 6}, false},
      {"IP form from another call server", Bytes{0x2D, 1, 2, 0x24, 4, 10, 10, 10, 9}, false},
      {"new count inside the range", Cat({Bytes{0x49, 2, 0x30, 0x37}, server_mac, Bytes{0x2B, 2, 0, 6}}), true},
      {"IP form from the call server", Bytes{0x2D, 1, 2, 0x24, 4, 10, 10, 10, 2}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure();
    // A marker value: a refused restart must leave the countdown alone, an accepted one sets it to
    // 200 + 200 * (55 mod 5) = 200.
    g_wRegTimer = 9999;
    g_adwCallId[0] = 0x01020304;
    Deliver(Msg({1, 2, 3, 4}, 0x1E, c.body));
    EXPECT_EQ(g_bRegistered, c.restarted ? 0 : 1);
    if (c.restarted) {
      EXPECT_EQ(g_wRegTimer, 200);
      EXPECT_EQ(g_ucResetCause, 2);
      EXPECT_EQ(g_adwCallId[0], IPKTS_CALLID_REG);
    } else {
      EXPECT_EQ(g_wRegTimer, 9999);
    }
  }
  // The accepted count 6 is stored as four digits. The later IP form carried no count and left it
  // as it was.
  EXPECT_EQ(Key("RESETCOUNT"), "0006");
  // Back to default address by order: stored, then the restart.
  Deliver(Msg({0, 0, 0, 0}, 0x1E, Cat({server_mac, Bytes{0x33, 1, 1}})));
  EXPECT_EQ(Key("IF0IPADDRESS"), "10.10.10.249");
  EXPECT_EQ(Key("RESETCAUSE"), "22");
  EXPECT_EQ(g_dwMainLoopStops, 1u);
}

}  // namespace
