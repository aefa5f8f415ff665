// The SMS event queue and _smsEvtThread: the producers' message layouts and
// bounds, a full queue never holding a producer, the reader's bounds, and
// the dispatch to each port's own protocol set under the port's step lock.
#include "trunk/sms_events.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "board/ipc.h"
#include "platform/console_channels.h"
#include "tests/support/sim_root.h"
#include "trunk/sms_dsp.h"
#include "trunk/sms_queue.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Gives each test a queue of its own under a simulated root, and a trace channel whose text can be
// searched. No event thread runs unless a test starts one, so messages stay queued until Take
// fetches them.
class SmsQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chan_out_init();
    ASSERT_EQ(chan_out_open(0, 0, 65536, 0), 0);
    saved_ = UT_TraceLevels[UT_MOD_APP].load();
    // Several tests look for lines that are logged at level 1. TearDown puts the saved level back.
    UT_TraceLevels[UT_MOD_APP].store(1);
    ASSERT_GE(smsQueueOpen(), 0);
  }
  void TearDown() override {
    // Joins the thread if one runs. Without a thread it returns early and leaves the queue alone,
    // hence the separate close after it.
    smsEvtShutdown();
    smsQueueClose();
    UT_TraceLevels[UT_MOD_APP].store(saved_);
    chan_out_init();
  }
  // Drains the channel, so a second call returns only newer text. A test with several checks on
  // the same lines keeps the string.
  static std::string Log() {
    static char buf[65536];
    std::string out;
    for (int n; (n = chan_out_read(0, buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  // Does not block: false means that nothing could be read, which the tests use as "queue empty".
  static bool Take(SmsEvtMsg* m, long* n = nullptr) {
    const long got = smsQueueReceive(m, false);
    if (n) *n = got;
    return got >= 0;
  }
  // A member, so it is constructed before SetUp opens the queue and the key file lands under this
  // root.
  tkrb::test::SimRoot root_{tkrb::test::QuietOptions()};
  std::uint8_t saved_ = 6;
};

TEST_F(SmsQueueTest, KeyFileUnderTheRootModeAndSize) {
  const std::string path = root_.Path("/msg/sms");
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0) << "the key file is made";
  const key_t key = ftok(path.c_str(), 1);
  ASSERT_NE(key, -1);
  // Builds the key independently and looks it up without IPC_CREAT, so it finds the queue only if
  // smsQueueOpen used the same path, project number and offset.
  EXPECT_EQ(msgget(key + board::IpcKeyOffset(), 0), smsQueueId());
  msqid_ds ds{};
  ASSERT_EQ(msgctl(smsQueueId(), IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.msg_perm.mode & 0777, 0600u);
  EXPECT_GE(ds.msg_qbytes, static_cast<msglen_t>(SMS_QUEUE_BYTES));
  EXPECT_EQ(smsQueueOpen(), smsQueueId()) << "opened again: the same queue";
}

// The indication record as the library delivers it: the reserved word,
// then the parameter words; on the heap, so that reading past the words
// the record holds is seen.
std::unique_ptr<VapiEvtUndefined> Indication(std::uint16_t count, const std::vector<std::uint16_t>& params) {
  auto r = std::make_unique<VapiEvtUndefined>();
  r->usFcode = 0x8805;
  r->usCount = count;
  for (std::size_t i = 0; i < params.size() && i + 1 < VAPI_EVENT_MAX_WORDS; ++i) r->ausWords[i + 1] = params[i];
  return r;
}

TEST_F(SmsQueueTest, DataIndicationLayoutsAndBounds) {
  std::vector<std::uint16_t> full(127);
  // Word i holds the value i in both bytes, so word 1, the status, is 0x0101, and a skipped or
  // repeated word shows in the data. The byte order is left to the first case, whose words have
  // unequal halves.
  for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<std::uint16_t>(0x0100 * i + i);
  Bytes fullData;
  for (std::size_t i = 2; i < full.size(); ++i) {
    fullData.push_back(static_cast<std::uint8_t>(full[i]));
    fullData.push_back(static_cast<std::uint8_t>(full[i] >> 8));
  }
  struct Case {
    const char* what;
    std::uint16_t count;  // words from the reserved word on
    std::vector<std::uint16_t> params;
    std::int16_t status;
    Bytes data;
  } cases[] = {
      {"status word 1, bytes from word 2 in memory order", 5, {0x0055, 0x0003, 0x3412, 0x7856}, 3,
       {0x12, 0x34, 0x56, 0x78}},
      {"status only", 3, {0x0055, 0x0000}, 0, {}},
      {"one parameter word: no status", 2, {0x0055}, SMS_EVT_STATUS_ERROR, {}},
      {"no parameter word", 1, {}, SMS_EVT_STATUS_ERROR, {}},
      {"empty record", 0, {}, SMS_EVT_STATUS_ERROR, {}},
      {"every word the record can hold", VAPI_EVENT_MAX_WORDS, full, 0x0101, fullData},
      {"a count past the record's words", 0xFFFF, full, 0x0101, fullData},
  };
  // The posts are made on the test's own thread and taken back at once, so the queue holds one
  // message at a time.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto rec = Indication(c.count, c.params);
    EXPECT_EQ(smsDataEvtCB(6, rec.get()), 1);
    SmsEvtMsg m{};
    long n = 0;
    ASSERT_TRUE(Take(&m, &n));
    EXPECT_EQ(m.type, SMS_EVT_CID_DETECTED);
    EXPECT_EQ(m.port, 6);
    EXPECT_EQ(m.status, c.status);
    ASSERT_EQ(m.length, c.data.size());
    EXPECT_LE(m.length, SMS_EVT_DATA_MAX);
    EXPECT_EQ(n, static_cast<long>(SMS_MSG_HEAD + c.data.size()));
    EXPECT_TRUE(std::equal(c.data.begin(), c.data.end(), m.data));
  }
  EXPECT_THAT(Log(), ::testing::HasSubstr("[SMS] Receive data error. length insufficient 1\n"));
}

TEST_F(SmsQueueTest, OtherProducersLayouts) {
  const std::uint8_t cid[3] = {0x80, 0x01, 0x41};
  // Longer than the data field: the event must arrive shortened to SMS_EVT_DATA_MAX, not be lost.
  std::vector<std::uint8_t> big(300, 0x5A);
  struct Case {
    const char* what;
    std::function<int()> post;
    int type;
    std::int16_t status;
    std::size_t length;
  } cases[] = {
      {"caller-ID block", [&] { return smsDataEvtCB_fromCID(2, 3, cid); }, SMS_EVT_CID_DETECTED, 0, 3},
      {"caller-ID block past the data field", [&] { return smsDataEvtCB_fromCID(2, 300, big.data()); },
       SMS_EVT_CID_DETECTED, 0, SMS_EVT_DATA_MAX},
      {"caller-ID block of a negative length", [&] { return smsDataEvtCB_fromCID(2, -4, cid); }, SMS_EVT_CID_DETECTED,
       0, 0},
      {"transmission complete", [] { return smsCmpltCB(2); }, SMS_EVT_CID_CMPLT, 0, 0},
      {"tone generation complete", [] { return smsToneGenCompltCB(2); }, SMS_EVT_TONE_GEN_CMPLT, 0, 0},
      {"CAS tone", [] { return smsCASToneDetectCB(2); }, SMS_EVT_CID_DETECTED, SMS_EVT_STATUS_CAS, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.post(), 0);
    SmsEvtMsg m{};
    ASSERT_TRUE(Take(&m));
    EXPECT_EQ(m.type, c.type);
    EXPECT_EQ(m.port, 2);
    EXPECT_EQ(m.status, c.status);
    EXPECT_EQ(m.length, c.length);
    if (c.length == 3) {
      EXPECT_EQ(std::memcmp(m.data, cid, 3), 0);
    }
  }
}

TEST_F(SmsQueueTest, FullQueueNeverHoldsAProducer) {
  msqid_ds ds{};
  ASSERT_EQ(msgctl(smsQueueId(), IPC_STAT, &ds), 0);
  // A small limit fills fast: a message without data counts 8 bytes, so 75 of them make up the
  // 600.
  ds.msg_qbytes = 600;
  ASSERT_EQ(msgctl(smsQueueId(), IPC_SET, &ds), 0);
  const auto rec = Indication(60, std::vector<std::uint16_t>(59, 0x1111));
  int posted = 0;
  // Full even for a message without data.
  while (smsQueuePost(SMS_EVT_CID_DETECTED, 0, 0, nullptr, 0) == 0) ASSERT_LT(++posted, 1000);
  const auto t0 = std::chrono::steady_clock::now();
  // The producers return their usual values even though the post fails; the loss shows in the log
  // alone. Errno 11 is EAGAIN on Linux, the answer of a send that does not wait.
  EXPECT_EQ(smsDataEvtCB(0, rec.get()), 1);
  EXPECT_EQ(smsCmpltCB(0), 0);
  EXPECT_EQ(smsCASToneDetectCB(0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  const std::string log = Log();
  EXPECT_THAT(log, ::testing::HasSubstr("$$$ smsDataEvtCB msgsnd error. errno 11\n"));
  EXPECT_THAT(log, ::testing::HasSubstr("$$$ smsCmpltCB msgsnd error. errno 11\n"));
  EXPECT_THAT(log, ::testing::HasSubstr("$$$ smsCASToneDetectCB msgsnd error. errno 11\n"));
  SmsEvtMsg m{};
  int left = 0;
  while (Take(&m)) ++left;
  EXPECT_EQ(left, posted) << "the lost events were not queued";
}

TEST_F(SmsQueueTest, ReaderNeverTrustsTheLengthPastTheBytesReceived) {
  // Sent with msgsnd directly, as smsQueuePost would not produce such lengths. Behind the type
  // come the port at byte 0, the length field at byte 6 and the data from byte 8.
  struct Raw {
    long type;
    std::uint8_t body[400];
  } raw{};
  raw.type = SMS_EVT_CID_DETECTED;
  const std::int32_t port = 1;
  std::memcpy(raw.body, &port, 4);
  struct Case {
    const char* what;
    std::uint16_t lengthField;
    std::size_t sent;  // bytes behind the type
    long received;
    std::uint16_t length;
  } cases[] = {
      {"length past the bytes sent", 264, SMS_MSG_HEAD + 10, SMS_MSG_HEAD + 10, 10},
      {"over-long message cut to 272 bytes", 0xFFFF, 400, 272, SMS_EVT_DATA_MAX},
      {"shorter than the head", 50, 5, 5, 0},
  };
  // The length handed out is limited by what arrived: 18 bytes received less the 8 of the head
  // leave 10, whatever the field says. With 5 bytes the length field itself is missing and counts
  // as 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::memcpy(raw.body + 6, &c.lengthField, 2);
    ASSERT_EQ(msgsnd(smsQueueId(), &raw, c.sent, IPC_NOWAIT), 0);
    SmsEvtMsg m{};
    long n = 0;
    ASSERT_TRUE(Take(&m, &n));
    EXPECT_EQ(n, c.received);
    EXPECT_EQ(m.length, c.length);
  }
}

// ---- dispatch on _smsEvtThread, to a protocol set of the test's own

struct Call {
  int protocol;
  char slot;  // 't' transmit complete, 'r' receive
  int port;
  std::int16_t status;
  Bytes data;
  bool operator==(const Call&) const = default;
};
std::mutex g_callsLock;
std::condition_variable g_callsCv;
std::vector<Call> g_calls;

// Runs on the event thread while the test waits on another, so g_calls is touched under
// g_callsLock.
void Note(int protocol, char slot, int port, const SmsEvtMsg* m) {
  std::lock_guard lk(g_callsLock);
  g_calls.push_back({protocol, slot, port, m->status, Bytes(m->data, m->data + m->length)});
  g_callsCv.notify_all();
}
template <int P>
int Start(int) { return 0; }
template <int P>
void Tx(int port, const SmsEvtMsg* m) { Note(P, 't', port, m); }
template <int P>
int Rx(int port, const SmsEvtMsg* m) {
  Note(P, 'r', port, m);
  return 0;
}
// The number P is built into each set's functions, so a recorded call tells which port's set was
// used and not merely which port was passed.
const SmsProtocolOps kRec1{1, Start<1>, Tx<1>, Rx<1>};
const SmsProtocolOps kRec2{2, Start<2>, Tx<2>, Rx<2>};

// Runs the real event thread with a recording protocol set on port 1 and another on port 2.
class SmsDispatchTest : public SmsQueueTest {
 protected:
  void SetUp() override {
    SmsQueueTest::SetUp();
    smsQueueClose();  // the thread opens it
    // Cleared, and the sets installed, before the thread starts, so no event can meet a
    // half-prepared state.
    g_calls.clear();
    smsSetPortOps(1, &kRec1);
    smsSetPortOps(2, &kRec2);
    ASSERT_EQ(smsEvtThreadStart(), 0);
    ASSERT_TRUE(smsEvtWaitReady(2000));
  }
  void TearDown() override {
    // The thread is joined first; only then can the sets be taken away without an event still
    // using them.
    smsEvtShutdown();
    smsSetPortOps(1, nullptr);
    smsSetPortOps(2, nullptr);
    SmsQueueTest::TearDown();
  }
  // Satisfied by n or more calls and false on timeout, so a test that forbids extra calls has to
  // check the list itself.
  static bool WaitCalls(std::size_t n, int ms = 2000) {
    std::unique_lock lk(g_callsLock);
    return g_callsCv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return g_calls.size() >= n; });
  }
};

TEST_F(SmsDispatchTest, EachPortsEventsReachItsOwnSetInOrder) {
  const std::uint8_t cid[2] = {0xAA, 0xBB};
  // From a thread of its own, as the DSP receive thread posts.
  std::thread dsp([&] {
    smsCmpltCB(1);
    smsDataEvtCB_fromCID(2, 2, cid);
    smsQueuePost(5, 1, 0, nullptr, 0);                     // unknown type: dropped
    smsQueuePost(SMS_EVT_CID_DETECTED, 9, 0, nullptr, 0);  // no such port: dropped
    smsCASToneDetectCB(1);
    smsCmpltCB(2);
  });
  dsp.join();
  ASSERT_TRUE(WaitCalls(4));
  // Leaves time for a call that should not happen, such as one from a dropped message, to show up
  // before the exact comparison.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::lock_guard lk(g_callsLock);
  EXPECT_EQ(g_calls, (std::vector<Call>{{1, 't', 1, 0, {}},
                                        {2, 'r', 2, 0, {0xAA, 0xBB}},
                                        {1, 'r', 1, SMS_EVT_STATUS_CAS, {}},
                                        {2, 't', 2, 0, {}}}));
  const std::string log = Log();
  EXPECT_THAT(log, ::testing::HasSubstr("[_smsEvtThread] msgrcv : port=2, type=11,eVAPI_CALLER_ID_DETECTED_EVENT\n"));
  EXPECT_THAT(log, ::testing::HasSubstr("[SMS] Unknown Msg type 0x0005, len 8\n"));
}

TEST_F(SmsDispatchTest, AnEventWaitsForThePortsRunningStep) {
  {
    // A step of port 1 (a timer callback, say) is running.
    auto step = smsLockPortStep(1);
    // Port 2 comes first on purpose. One thread serves all ports, so once it blocks on port 1's
    // lock, nothing queued behind that event is handled.
    smsCmpltCB(2);
    smsCmpltCB(1);
    ASSERT_TRUE(WaitCalls(1));
    // Long enough for port 1's event to be taken from the queue and run, if the lock did not hold
    // it back.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lk(g_callsLock);
    EXPECT_EQ(g_calls.size(), 1u) << "port 1's event ran inside its step";
  }
  ASSERT_TRUE(WaitCalls(2));
  std::lock_guard lk(g_callsLock);
  EXPECT_EQ(g_calls.back().port, 1);
}

TEST_F(SmsQueueTest, StartServiceGoesOnOnceBothThreadsRun) {
  smsQueueClose();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(SMS_startService(), 0);
  // The wait inside is bounded by 2 s, so this leaves 100 ms for the rest of the start.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2100));
  EXPECT_GE(smsQueueId(), 0) << "the queue exists when the start-up goes on";
  EXPECT_THAT(Log(), ::testing::HasSubstr("SMS Event Thread\n"));
  // The timer thread's first expiry comes at the next whole second.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (smsTimerStats().expiries == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(smsTimerStats().expiries, 0u);
  // The fixture's TearDown stops the event thread but not the timer started by SMS_startService.
  smsTimerShutdown();
}

TEST(SmsClearPortSession, OnlyAPortInAnSmsCall) {
  struct Case {
    std::uint8_t status;
    int result;
  } cases[] = {{0, 0}, {SMS_ST_ANSWERED, 1}, {SMS_ST_DATA_SENT, 1}};
  for (const Case& c : cases) {
    // Both values are set anew for each case. The message count shows whether the clearing really
    // ran, as an idle port must keep its 4.
    smsStatus[3] = c.status;
    smsRxMsgCnt[3] = 4;
    EXPECT_EQ(SMS_clearPortSession(3), c.result) << int(c.status);
    EXPECT_EQ(smsStatus[3], 0);
    EXPECT_EQ(smsRxMsgCnt[3], c.result ? 0 : 4);
  }
  // The ports just outside 0..7 are refused before they index a table.
  EXPECT_EQ(SMS_clearPortSession(8), 0);
  EXPECT_EQ(SMS_clearPortSession(-1), 0);
}

}  // namespace
