// Protocol 1's start against the simulated board and DSP: the answer, the
// templates the DSP receives, the EST after T10 on stepped SMS ticks, and a
// start that finds the port's timer busy.
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gateway/gw_dsp.h"
#include "gateway/gw_dsp_cmd.h"
#include "gateway/gw_dsp_events.h"
#include "gateway/gw_tones.h"
#include "gateway/ipkts_test_fixture.h"
#include "platform/runtime_params.h"
#include "trunk/pstn_handoff.h"
#include "trunk/pstn_line.h"
#include "trunk/sms_events.h"
#include "trunk/sms_p1.h"
#include "trunk/sms_queue.h"
#include "trunk/sms_test_board.h"
#include "vapi/dmgr.h"
#include "vapi/vapi_init.h"
#include "vapi/vcore_hdl_testutil.h"

namespace {

using vhand_test::LogMark;

constexpr int kPort = 6;
constexpr std::uint16_t kFcDll = 0x8801, kFcSmsCtl = 0x8804, kFcCid = 0x80AE;

// The call server's messages as the fixture records them, from any thread.
std::mutex g_postLock;
int LockedPost(PtMsgQHandle q, std::uint8_t src, std::uint8_t kind, std::uint32_t code, const void* addr,
               std::uint16_t alen, const void* data, std::uint16_t dlen) {
  std::lock_guard lk(g_postLock);
  return gwtest::PostAddrData(q, src, kind, code, addr, alen, data, dlen);
}

class SmsP1Start : public gwtest::CallControl {
 protected:
  void SetUp() override {
    ASSERT_TRUE(smstest::SmsBoardUp(root_));
    for (int p = 0; p < PSTN_PORTS; ++p) {
      smsClearPortState(p);
      smsTimerStop("sms", p);
      smsCurMsgId[p] = -1;
    }
    std::memset(g_smsMsgStore, 0, sizeof g_smsMsgStore);
    // What the store's call start leaves: status 1 on slot 4.
    g_smsMsgStore[4].occupied = 1;
    g_smsMsgStore[4].direction = SMS_DIR_RECEIVED;
    g_smsMsgStore[4].port = kPort;
    smsCurMsgId[kPort] = 4;
    smsSelectProtocol(kPort, 1);
    smsStatus[kPort] = SMS_ST_RCV_OPEN;
    t10_ = g_ucSmsMinT10;
    ASSERT_GE(smsQueueOpen(), 0);
    gwtest::g_sent.clear();
  }
  void TearDown() override {
    g_ucSmsMinT10 = t10_;
    smsQueueClose();
    for (int p = 0; p < PSTN_PORTS; ++p) {
      smsTimerStop("sms", p);
      smsClearPortState(p);
      smsCurMsgId[p] = -1;
    }
    PSTN_ClearLineActions();
    for (int p = 0; p < PSTN_PORTS; ++p)
      if (g_aiConnId[p] >= 0) Vapi_Destroy_Channel(static_cast<std::uint8_t>(p));
    if (VAPI_IsInitialized()) VAPI_Close();
    Dsp_CmdReset();
    GW_SetSpiDevice(nullptr);
    GW_SetGpioDevice(nullptr);
  }
  void MainTick() {
    root_.sim().TickHook();
    PSTN_ScanLines();
    g_dwMainTick.fetch_add(1);
  }
  // The data-link types (byte 9) the DSP received since the mark.
  static std::vector<std::uint8_t> DllTypes(const LogMark& m) {
    std::vector<std::uint8_t> t;
    for (const auto& s : m.Since())
      if (s.fcode == kFcDll && !s.words.empty()) t.push_back(static_cast<std::uint8_t>(s.words[0] >> 8));
    return t;
  }
  // The data-link types the DSP received on a channel since the mark.
  static std::vector<std::uint8_t> DllOn(const LogMark& m, std::uint16_t ch) {
    std::vector<std::uint8_t> t;
    for (const auto& s : m.Since())
      if (s.ch == ch && s.fcode == kFcDll && !s.words.empty()) t.push_back(static_cast<std::uint8_t>(s.words[0] >> 8));
    return t;
  }
  static bool LoopClosed() { return !(g_aucLoopRelay[PSTN_Group(kPort)] & PSTN_EvenBit(kPort)); }
  board::sim::DspSim& dsp() { return root_.sim().dsp(); }
  std::uint16_t Channel(int port = kPort) {
    VapiChannel* ch = DMGR_GetConnection(static_cast<std::uint32_t>(port));
    return ch ? ch->usDspChannel : 0;
  }
  // Indication 0x8805 with the centre's bytes on a channel.
  int Indicate(std::uint16_t ch, const gwtest::Bytes& bytes) {
    std::vector<std::uint16_t> words = {0, 0};
    for (std::size_t i = 0; i < bytes.size(); i += 2)
      words.push_back(static_cast<std::uint16_t>(bytes[i] | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0)));
    return dsp().Raise(ch, 2, 3, 0x8805, words);
  }
  // A centre's message as the DSP brings it: indication 0x8805 on the
  // port's channel, parameter word 1 the status, the bytes from word 2 on;
  // then the event thread's step for what the producer queued.
  void Centre(const gwtest::Bytes& bytes, std::uint16_t status = 0) {
    std::vector<std::uint16_t> words = {0, status};
    for (std::size_t i = 0; i < bytes.size(); i += 2)
      words.push_back(static_cast<std::uint16_t>(bytes[i] | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0)));
    ASSERT_EQ(dsp().Raise(Channel(), 2, 3, 0x8805, words), 0);
    SmsEvtMsg m{};
    long n = -1;
    for (int i = 0; i < 400 && n < 0; ++i) {
      n = smsQueueReceive(&m, false);
      if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(n, 0) << "the indication reached the SMS queue";
    smsDispatch(m, n);
  }
  void SmsTicks(int n) {
    for (int i = 0; i < n; ++i) smsTimerTick();
  }
  // The SMS reports to the call server: "B9 STATUS TEXT", "BA STATUS", "A3".
  static std::vector<std::string> Reports() {
    std::vector<std::string> r;
    for (const auto& s : gwtest::g_sent) {
      const std::uint8_t c = s.Code();
      gwtest::Bytes st, text;
      if (c == 0xB9 || c == 0xBA) {
        s.Ie(0x51, &st);
        std::string line = (c == 0xB9 ? "B9 " : "BA ") + std::to_string(st.empty() ? -1 : st[0]);
        if (c == 0xB9 && s.Ie(0x56, &text) && !text.empty()) line += " " + std::string(text.begin(), text.end());
        r.push_back(line);
      } else if (c == EVT_PSTN_LOOPLOST) {
        r.push_back("A3");
      }
    }
    return r;
  }
  std::uint8_t t10_ = 7;
};

TEST_F(SmsP1Start, AnswerThenEstAfterT10) {
  struct Case {
    std::uint8_t t10;
    int estTick;  // the SMS tick the EST goes out on
  };
  for (const Case c : {Case{7, 70}, Case{0, 1}, Case{1, 10}}) {
    SCOPED_TRACE(c.t10);
    smsTimerStop("sms", kPort);
    smsStatus[kPort] = SMS_ST_RCV_OPEN;
    g_ucSmsMinT10 = c.t10;
    LogMark start(dsp());
    ASSERT_EQ(smsScToTeReq_P1(kPort), 0);
    EXPECT_EQ(smsStatus[kPort].load(), SMS_ST_ANSWERED);
    ASSERT_EQ(g_aiConnId[kPort], kPort);
    // Template 32 (its word 6), then 28, after the connection's set-up.
    std::vector<std::uint16_t> sms;
    for (const auto& s : start.Since())
      if (s.fcode == kFcSmsCtl || s.fcode == kFcCid) sms.push_back(s.fcode);
    EXPECT_EQ(sms, (std::vector<std::uint16_t>{kFcSmsCtl, kFcCid}));
    MainTick();
    EXPECT_TRUE(LoopClosed());
    EXPECT_EQ(pxHandset[kPort].oLineState, TALK_OUTGOING_STATE);
    LogMark wait(dsp());
    int at = 0;
    for (int t = 1; t <= 200 && at == 0; ++t) {
      smsTimerTick();
      if (!DllTypes(wait).empty()) at = t;
    }
    EXPECT_EQ(at, c.estTick);
    EXPECT_EQ(DllTypes(wait), std::vector<std::uint8_t>{DLL_SMS_EST_P1});
    const SmsTimer e = smsTimerRunning(kPort);
    EXPECT_EQ(e.callback, SMS_done);
    EXPECT_EQ(e.ticks, 500);
    EXPECT_EQ(e.reason, SMS_P1_NO_REPLY);
  }
}

TEST_F(SmsP1Start, ThreePartsArriveAsOneTextInTheirOrder) {
  g_ucSmsMinT10 = 0;
  std::strcpy(g_smsMsgStore[4].centre, "0421200");
  LogMark all(dsp());
  ASSERT_EQ(smsScToTeReq_P1(kPort), 0);
  MainTick();
  SmsTicks(1);
  // 8-bit data, nine bytes in all: "abc" in the SMS-DELIVER, then two
  // continuations.
  const gwtest::Bytes first = {0x11, 18,   0x04, 0x04, 0x91, 0x21, 0x43, 0x00, 0x04, 0x62,
                               0x21, 0x72, 0x01, 0x03, 0x00, 0x00, 0x09, 'a',  'b',  'c'};
  Centre(first);
  SmsTicks(10);
  Centre({0x11, 4, 0x00, 'd', 'e', 'f'});
  SmsTicks(10);
  EXPECT_EQ(g_smsMsgStore[4].partCount, 2);
  Centre({0x91, 4, 0x00, 'g', 'h', 'i'});
  SmsTicks(10);
  EXPECT_EQ(g_smsMsgStore[4].partCount, 3);
  const int second = g_smsMsgStore[4].parts[0], third = g_smsMsgStore[4].parts[1];
  EXPECT_EQ(smsStatus[kPort].load(), SMS_ST_RCV_LAST);
  Centre({0x94, 0});
  SmsTicks(1);
  EXPECT_EQ(DllTypes(all), (std::vector<std::uint8_t>{DLL_SMS_EST_P1, DLL_SMS_ACK_P1, DLL_SMS_ACK_P1, DLL_SMS_ACK_P1}));
  EXPECT_EQ(Reports(), (std::vector<std::string>{"B9 0 abcdefghi", "A3"}));
  EXPECT_EQ(smsStatus[kPort].load(), 0);
  for (int s : {4, second, third}) EXPECT_EQ(g_smsMsgStore[s].occupied, 0) << "slot " << s;
}

// F10: a start that cannot go on ends the call at once: the report with
// the cause, the slot freed, the line released by the main tick.
TEST_F(SmsP1Start, FailedStartsEndTheCall) {
  struct Case {
    const char* what;
    bool busyTimer;
  };
  for (const Case c : {Case{"the port's timer busy", true}, Case{"the line cannot be answered", false}}) {
    SCOPED_TRACE(c.what);
    gwtest::g_sent.clear();
    smsStatus[kPort] = SMS_ST_RCV_OPEN;
    g_smsMsgStore[4].occupied = 1;
    g_smsMsgStore[4].direction = SMS_DIR_RECEIVED;
    smsCurMsgId[kPort] = 4;
    if (c.busyTimer) {
      ASSERT_EQ(smsTimerStart("sms", kPort, 300, 0, 0, sndSmsEST_P1), 0);
    } else {
      VAPI_Close();  // the connection cannot be made
    }
    LogMark start(dsp());
    const int cause = smsScToTeReq_P1(kPort);
    EXPECT_NE(cause, 0);
    if (c.busyTimer) {
      EXPECT_EQ(cause, SMS_P1_TIMER_BUSY);
    }
    EXPECT_EQ(smsStatus[kPort].load(), 0);
    EXPECT_EQ(g_smsMsgStore[4].occupied, 0);
    EXPECT_EQ(Reports(), (std::vector<std::string>{"B9 81", "A3"}));
    for (int t = 0; t < 600; ++t) smsTimerTick();
    EXPECT_TRUE(DllTypes(start).empty()) << "no EST goes out";
    MainTick();
    EXPECT_EQ(pxHandset[kPort].oLineState, RELEASE_STATE) << "released, not left off hook";
    for (int t = 0; t < 1000 && pxHandset[kPort].oLineState != IDLE_STATE; ++t) MainTick();
    EXPECT_EQ(pxHandset[kPort].oLineState, IDLE_STATE);
    EXPECT_FALSE(LoopClosed());
  }
}

// Two centres call at once, on the service's own threads: the DSP's
// indications reach the event thread through the queue, the timers run on
// the timer thread, the line actions on the main tick.
TEST_F(SmsP1Start, TwoPortsReceiveAtOnceOnTheServiceThreads) {
  IPKTS_Services().ptMsgPostAddrData = LockedPost;
  g_ucSmsMinT10 = 0;
  const int ports[] = {kPort, 1};
  const int slots[] = {4, 9};
  smsStatus[1] = SMS_ST_RCV_OPEN;
  g_smsMsgStore[9].occupied = 1;
  g_smsMsgStore[9].direction = SMS_DIR_RECEIVED;
  g_smsMsgStore[9].port = 1;
  smsCurMsgId[1] = 9;
  smsSelectProtocol(1, 1);
  ASSERT_EQ(smsTimerInit(), 0);
  ASSERT_EQ(smsEvtThreadStart(), 0);
  ASSERT_TRUE(smsEvtWaitReady(2000));
  LogMark all(dsp());
  for (int p : ports) ASSERT_EQ(smsScToTeReq_P1(p), 0) << p;
  const std::uint16_t ch[] = {Channel(ports[0]), Channel(ports[1])};
  // The centre: each message once the gateway's previous record is out,
  // the main tick running meanwhile; at most 5 s.
  const gwtest::Bytes data = {0x91, 20,   0x04, 0x04, 0x91, 0x21, 0x43, 0x00, 0x00, 0x62, 0x21,
                              0x72, 0x01, 0x03, 0x00, 0x00, 0x05, 0xE8, 0x32, 0x9B, 0xFD, 0x06};
  const std::vector<std::uint8_t> afterEst = {DLL_SMS_EST_P1}, afterAck = {DLL_SMS_EST_P1, DLL_SMS_ACK_P1};
  bool sentData[2] = {}, sentRel[2] = {};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((smsStatus[ports[0]].load() || smsStatus[ports[1]].load()) && std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 2; ++i) {
      const auto seen = DllOn(all, ch[i]);
      if (!sentData[i] && seen == afterEst) sentData[i] = Indicate(ch[i], data) == 0;
      if (!sentRel[i] && seen == afterAck) sentRel[i] = Indicate(ch[i], {0x94, 0x00}) == 0;
    }
    MainTick();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  smsEvtShutdown();
  smsTimerShutdown();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(smsStatus[ports[i]].load(), 0) << ports[i];
    EXPECT_EQ(g_smsMsgStore[slots[i]].occupied, 0) << ports[i];
    EXPECT_EQ(DllOn(all, ch[i]), afterAck) << ports[i];
  }
  EXPECT_EQ(Reports(), (std::vector<std::string>{"B9 0 hello", "A3", "B9 0 hello", "A3"}));
}

}  // namespace
