// The request engine end to end: the caller, the transport's receive thread
// and the timer thread against the simulated DSP.
#include "vapi/vcore_req.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "board/hw/hw_csme.h"
#include "platform/console_channels.h"
#include "platform/ut_trace.h"
#include "vapi/vcore_test_harness.h"

namespace {

using namespace vcore_test;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Completion callbacks: what arrived, on which thread.
struct Completions {
  std::mutex mu;
  std::condition_variable cv;
  struct Entry {
    std::uint32_t id, req_id;
    std::uint8_t level;
    std::int32_t status;
    std::thread::id thread;
  };
  std::vector<Entry> got;
  bool WaitFor(std::size_t n, std::chrono::milliseconds t = 5000ms) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, t, [&] { return got.size() >= n; });
  }
};
Completions* g_comp = nullptr;

void OnComplete(std::uint32_t id, std::uint8_t level, std::int32_t status, void*, std::uint32_t, std::uint32_t req_id) {
  std::lock_guard lk(g_comp->mu);
  g_comp->got.push_back({id, req_id, level, status, std::this_thread::get_id()});
  g_comp->cv.notify_all();
}

std::int32_t Async(VapiChannel* ch, ProbeParams* p, std::uint32_t req_id) {
  VapiRequest* r = MakeRequest(ch->uiConnId, p);
  r->pfnCompCallback = OnComplete;
  r->uiReqId = req_id;
  r->ucCmdLevel = VAPI_LEVEL_CONN;
  return VCORE_ProcessRequest(ch, r);
}

// The sequence numbers of the DSP's log, in order.
std::vector<int> LoggedSeqs(board::sim::DspSim& dsp) {
  std::vector<int> seqs;
  for (const auto& l : dsp.Log()) {
    const auto at = l.find(" seq=");
    if (at != std::string::npos) seqs.push_back(std::stoi(l.substr(at + 5, 2), nullptr, 16));
  }
  return seqs;
}

class Engine : public ::testing::Test {
 protected:
  Engine() { g_comp = &comp_; }
  ~Engine() override { g_comp = nullptr; }
  void SetUp() override { ASSERT_TRUE(lib_.ok()); }
  Library lib_;
  Completions comp_;
};

// ---------------------------------------------------------------------------
// Blocking round trips on both carriers.

class Carrier : public ::testing::TestWithParam<bool> {};

TEST_P(Carrier, BlockingRequestsRoundTripAndAreCounted) {
  Library lib(GetParam());
  ASSERT_TRUE(lib.ok());
  VapiChannel* conn = lib.Connect(3);
  ASSERT_NE(conn, nullptr);
  EXPECT_NE(conn->usDspChannel, 3) << "the DSP's channel number is its own";
  EXPECT_EQ(DMGR_GetConnection(3), conn);
  EXPECT_EQ(DMGR_GetChnl(0, conn->usDspChannel), conn);

  Observation obs;
  EXPECT_EQ(Blocking(conn, OneCmd(2, 0x8000, {1, 2, 3}), &obs), 0);
  EXPECT_EQ(obs.launch_thread, std::this_thread::get_id()) << "the first step runs on the caller";
  EXPECT_NE(obs.answer_thread, std::this_thread::get_id()) << "answers run on the receive thread";

  // A DSP failure word comes back negated.
  ASSERT_EQ(lib.dsp().Control("fail status 0123"), "ok\n");
  EXPECT_EQ(Blocking(conn, OneCmd(2, 0x8000, {1})), -0x0123);

  const VapiStats s = VCORE_GetStats();
  EXPECT_EQ(s.api_frames_sent, 3u);
  EXPECT_EQ(s.api_frames_received, 3u);
  EXPECT_EQ(s.vapi_frames_completed, 3u);
  EXPECT_EQ(s.vapi_frames_queued, 0u);
  EXPECT_EQ(lib.dsp().Violations(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(SocketPairAndUdp, Carrier, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "udp" : "socketpair"; });

// ---------------------------------------------------------------------------
// Asynchronous requests.

TEST_F(Engine, AsynchronousRequestsCompleteOnceThroughTheirCallback) {
  VapiChannel* conn = lib_.Connect(1);
  ASSERT_NE(conn, nullptr);
  // Waits for the DSP: -68012 now, one callback later on the receive thread.
  EXPECT_EQ(Async(conn, MakeParams(OneCmd(2, 0x8000, {1})), 77), VAPI_ERR_PENDING);
  ASSERT_TRUE(comp_.WaitFor(1));
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lk(comp_.mu);
    ASSERT_EQ(comp_.got.size(), 1u);
    EXPECT_EQ(comp_.got[0].status, 0);
    EXPECT_EQ(comp_.got[0].req_id, 77u);
    EXPECT_EQ(comp_.got[0].id, 1u);
    EXPECT_NE(comp_.got[0].thread, std::this_thread::get_id());
  }

  // Completes in its first step: the status comes back, no callback is made
  // (a success too, which the caller would otherwise wait for in vain).
  for (const std::int32_t st : {std::int32_t{0}, std::int32_t{VAPI_ERR_INVALID_PARAM}}) {
    ProbeParams* p = MakeParams({});
    p->complete_at_launch = 1;
    p->launch_status = st;
    EXPECT_EQ(Async(conn, p, 78), st);
  }
  std::this_thread::sleep_for(50ms);
  std::lock_guard lk(comp_.mu);
  EXPECT_EQ(comp_.got.size(), 1u);
  EXPECT_EQ(VCORE_GetStats().vapi_frames_queued, 0u);
}

// A thread's blocking requests share one completion wait. One that ends in
// its first step (with or without a failure) leaves nothing behind that
// would let the next request return before the DSP has answered it.
TEST_F(Engine, BlockingRequestAfterOneEndedAtLaunchWaitsForItsAnswer) {
  VapiChannel* conn = lib_.Connect(6);
  ASSERT_NE(conn, nullptr);
  for (const std::int32_t st : {std::int32_t{0}, std::int32_t{VAPI_ERR_INVALID_PARAM}}) {
    SCOPED_TRACE(st);
    ProbeParams* p = MakeParams({});
    p->complete_at_launch = 1;
    p->launch_status = st;
    VapiRequest* r = MakeRequest(conn->uiConnId, p);
    std::int32_t got = VCORE_ProcessRequest(conn, r);
    if (got == 0) got = r->iStatus;
    EXPECT_EQ(got, st);
    std::free(p);
    std::free(r);
    for (int i = 0; i < 3; ++i) {
      Observation obs;
      ASSERT_EQ(lib_.dsp().Control("fail status 0042"), "ok\n");
      EXPECT_EQ(Blocking(conn, OneCmd(2, 0x8000, {1}), &obs), -0x0042);
      EXPECT_EQ(obs.answers.load(), 1) << "returned only after its answer was handled";
    }
  }
}

TEST_F(Engine, QueuedRequestsRunOneAfterAnotherOnTheCompletingThread) {
  VapiChannel* conn = lib_.Connect(2);
  ASSERT_NE(conn, nullptr);
  ASSERT_EQ(lib_.dsp().Control("fail delay 300"), "ok\n");
  Observation first, second;
  EXPECT_EQ(Async(conn, MakeParams(OneCmd(2, 0x8000, {1}), &first), 1), VAPI_ERR_PENDING);
  // Behind the first: not launched until the first completes, then on the
  // receive thread that completed it; the blocking caller returns after both.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Blocking(conn, OneCmd(2, 0x8001, {2}), &second), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  ASSERT_TRUE(comp_.WaitFor(1));
  EXPECT_EQ(first.answers.load(), 1);
  EXPECT_EQ(second.launches.load(), 1);
  EXPECT_EQ(second.launch_thread, first.answer_thread);
  EXPECT_NE(second.launch_thread, std::this_thread::get_id());
  // The DSP saw them in order, with consecutive sequence numbers.
  const auto seqs = LoggedSeqs(lib_.dsp());
  ASSERT_GE(seqs.size(), 2u);
  EXPECT_EQ(seqs[seqs.size() - 1], seqs[seqs.size() - 2] + 1);
}

// ---------------------------------------------------------------------------
// Sequence numbers.

TEST_F(Engine, SequenceNumberWrapsFrom255To1) {
  VapiChannel* conn = lib_.Connect(4);
  ASSERT_NE(conn, nullptr);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(Blocking(conn, OneCmd(2, 0x8000, {1})), 0) << i;
  std::vector<int> seqs = LoggedSeqs(lib_.dsp());
  ASSERT_GE(seqs.size(), 256u);
  seqs.erase(seqs.begin(), seqs.end() - 256);
  EXPECT_EQ(seqs.front(), 1);
  EXPECT_EQ(seqs[254], 255);
  EXPECT_EQ(seqs[255], 1) << "0 is skipped";
  EXPECT_EQ(conn->ucSeqNum, 2);
}

TEST_F(Engine, WrongSequenceIsDroppedAndTheTimerKeepsRunning) {
  DMGR_GetDefaults()->uiResponseTime = 2;
  VapiChannel* conn = lib_.Connect(5);
  ASSERT_NE(conn, nullptr);
  // The answer carries the next sequence number: a retransmission, dropped;
  // the request then fails by the (shortened) time-out.
  ASSERT_EQ(lib_.dsp().Control("fail seq"), "ok\n");
  EXPECT_EQ(Blocking(conn, OneCmd(2, 0x8000, {1})), VAPI_ERR_TIMEOUT);
  EXPECT_EQ(Blocking(conn, OneCmd(2, 0x8000, {1})), 0) << "the channel goes on";
}

// ---------------------------------------------------------------------------
// Time-outs.

// An answer record as the DSP would send it on channel.
std::vector<std::uint8_t> AnswerDatagram(std::uint16_t channel, std::uint8_t seq, std::uint8_t cls, std::uint8_t type,
                                         std::uint16_t fcode, std::uint16_t kind = 1) {
  board::CsmeRecord r;
  r.seq = seq;
  r.length = 10;
  r.cls = cls;
  r.type = type;
  r.fcode = fcode;
  r.word_count = 3;
  board::CsmeSockAddr a;
  a.dst = board::sim::kSimDspIfMac;
  a.src = board::sim::kSimDspMac;
  a.kind = kind;
  a.channel = channel;
  return board::sim::EncodeDspDatagram(a, std::span(&r, 1));
}

TEST_F(Engine, NoAnswerTimesOutAndALateAnswerIsDropped) {
  DMGR_GetDefaults()->uiResponseTime = 2;
  VapiChannel* conn = lib_.Connect(6);
  ASSERT_NE(conn, nullptr);
  ASSERT_EQ(lib_.dsp().Control("fail drop"), "ok\n");
  const std::uint8_t old_seq = conn->ucSeqNum;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Blocking(conn, OneCmd(2, 0x8000, {1})), VAPI_ERR_TIMEOUT);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 900ms);
  EXPECT_LE(waited, 4s);
  EXPECT_NE(conn->ucSeqNum, old_seq) << "the time-out moved the sequence on";

  // The answer to the timed-out command turns up while the next request
  // waits: it carries the old sequence number and is dropped.
  ASSERT_EQ(lib_.dsp().Control("fail delay 400"), "ok\n");
  std::thread late([&] {
    std::this_thread::sleep_for(100ms);
    lib_.dsp().SendRaw(AnswerDatagram(conn->usDspChannel, old_seq, 2, 2, 0x8000));
  });
  Observation obs;
  EXPECT_EQ(Blocking(conn, OneCmd(2, 0x8001, {1}), &obs), 0);
  late.join();
  EXPECT_EQ(obs.answers.load(), 1);
}

TEST_F(Engine, AnExpiryAfterTheAnswerChangesNothing) {
  VapiChannel* conn = lib_.Connect(7);
  ASSERT_NE(conn, nullptr);
  ASSERT_EQ(Blocking(conn, OneCmd(2, 0x8000, {1})), 0);
  const std::uint8_t seq = conn->ucSeqNum;
  // The expiry raced the answer and runs after it.
  VCORE_ResponseTimeout(conn);
  EXPECT_EQ(conn->ucSeqNum, seq);
  EXPECT_EQ(Blocking(conn, OneCmd(2, 0x8000, {1})), 0);
}

TEST_F(Engine, RecordPlayEndReachesTheHeadRequest) {
  VapiChannel* conn = lib_.Connect(12);
  ASSERT_NE(conn, nullptr);
  std::atomic_ref(conn->uiRecPlayState).store(1);  // recording
  VCORE_RecPlayTerminator(conn);  // nothing queued: logged only
  const std::uint8_t seq = conn->ucSeqNum;
  EXPECT_EQ(Async(conn, MakeParams(OneCmd(2, 0x9400, {1}, 5)), 4), VAPI_ERR_PENDING);
  // A late expiry, once nothing records or plays, leaves the head alone.
  std::atomic_ref(conn->uiRecPlayState).store(0);
  VCORE_RecPlayTerminator(conn);
  EXPECT_FALSE(comp_.WaitFor(1, std::chrono::milliseconds(100)));
  std::atomic_ref(conn->uiRecPlayState).store(1);
  VCORE_RecPlayTerminator(conn);
  ASSERT_TRUE(comp_.WaitFor(1));
  std::lock_guard lk(comp_.mu);
  EXPECT_EQ(comp_.got[0].status, VCORE_RECPLAY_END);
  EXPECT_EQ(comp_.got[0].thread, std::this_thread::get_id()) << "it runs where the marker was fed";
  EXPECT_EQ(conn->ucSeqNum, static_cast<std::uint8_t>(seq + 1));
}

// ---------------------------------------------------------------------------
// Answers that don't fit.

TEST_F(Engine, MultiCommandAnswersAreCheckedEntryByEntry) {
  VapiChannel* conn = lib_.Connect(8);
  ASSERT_NE(conn, nullptr);
  // Commands of 10, 14 and 12 bytes: stepped by their padded lengths.
  std::vector<std::uint8_t> body;
  AddCmd(&body, 2, 0, 0x8000, {1});
  AddCmd(&body, 2, 0, 0x8001, {1, 2, 3});
  AddCmd(&body, 2, 0, 0x8002, {1, 2});
  struct Case {
    const char* fail;
    std::int32_t status;
  } cases[] = {{"", 0}, {"fail entry 0 0011", -0x11}, {"fail entry 1 0022", -0x22}, {"fail entry 2 0033", -0x33}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail);
    if (*c.fail != 0) {
      ASSERT_EQ(lib_.dsp().Control(c.fail), "ok\n");
    }
    EXPECT_EQ(Blocking(conn, body), c.status);
  }
  // On the supervisor channel only the first command is checked.
  std::vector<std::uint8_t> dev;
  AddCmd(&dev, 6, 0, 0x0111, {1});
  AddCmd(&dev, 6, 0, 0x0112, {1});
  ASSERT_EQ(lib_.dsp().Control("fail entry 1 0044"), "ok\n");
  EXPECT_EQ(Blocking(lib_.supervisor(), dev), 0);
}

TEST_F(Engine, UnexpectedAndMalformedFramesFromTheDsp) {
  DMGR_GetDefaults()->uiResponseTime = 2;
  VapiChannel* conn = lib_.Connect(9);
  ASSERT_NE(conn, nullptr);
  auto& dsp = lib_.dsp();
  const VapiStats before = VCORE_GetStats();

  // A type-5 command is never answered; an answer with the right sequence
  // number but another function code fails the request.
  std::thread inject([&] {
    std::this_thread::sleep_for(100ms);
    dsp.SendRaw(AnswerDatagram(conn->usDspChannel, conn->ucSeqNum, 2, 2, 0x8123));
  });
  EXPECT_EQ(Blocking(conn, OneCmd(2, 0x8000, {1}, 5)), VAPI_ERR_UNEXPECTED_MSP_RESPONSE);
  inject.join();

  // Frames the engine must shrug off: an answer for a channel nobody has,
  // a frame without the DSP-protocol flag (kind 2), a datagram cut short.
  auto raw = [&](std::uint16_t channel, std::uint16_t kind) { return AnswerDatagram(channel, 1, 2, 2, 0x8000, kind); };
  dsp.SendRaw(raw(321, 1));
  dsp.SendRaw(raw(conn->usDspChannel, 2));
  auto cut = raw(conn->usDspChannel, 1);
  cut.resize(cut.size() - 3);
  dsp.SendRaw(cut);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Blocking(conn, OneCmd(2, 0x8000, {1})), 0) << "the channel is unharmed";
  const VapiStats after = VCORE_GetStats();
  EXPECT_EQ(after.api_error_frames_received - before.api_error_frames_received, 1u);
  EXPECT_EQ(after.api_frames_received - before.api_frames_received, 3u) << "the bad answer, the stray one, ours";
}

// ---------------------------------------------------------------------------
// Channel state and release.

std::int32_t DestroyProbe(VapiChannel* ch, GtlMessage* msg) { return Probe(ch, msg); }

TEST_F(Engine, ChannelBeingDestroyedTakesOnlyItsDestruction) {
  VCORE_SetDestroyHandler(DestroyProbe);
  VapiChannel* conn = lib_.Connect(10);
  ASSERT_NE(conn, nullptr);
  conn->uiState = VAPI_CHNL_DESTROYING;
  EXPECT_EQ(Blocking(conn, OneCmd(2, 0x8000, {1})), VAPI_ERR_CONN_BEING_DESTROYED);
  // Refused before queuing: the caller still owns an asynchronous request.
  ProbeParams* p = MakeParams(OneCmd(2, 0x8000, {1}));
  VapiRequest* r = MakeRequest(10, p);
  r->pfnCompCallback = OnComplete;
  EXPECT_EQ(VCORE_ProcessRequest(conn, r), VAPI_ERR_CONN_BEING_DESTROYED);
  std::free(p);
  std::free(r);
  VapiRequest* d = MakeRequest(10, MakeParams(OneCmd(2, 0x8000, {1})), DestroyProbe);
  EXPECT_EQ(VCORE_ProcessRequest(conn, d), 0);
  EXPECT_EQ(d->iStatus, 0);
  std::free(d->pvParams);
  std::free(d);
  conn->uiState = VAPI_CHNL_NORMAL;
  EXPECT_EQ(VCORE_ProcessRequest(nullptr, nullptr), VAPI_ERR_INVALID_PARAM);
  EXPECT_EQ(VCORE_ProcessRequest(conn, nullptr), VAPI_ERR_INVALID_PARAM) << "nothing to launch";
}

TEST_F(Engine, RequestsLeftOnAReleasedChannelComplete) {
  VapiChannel* conn = lib_.Connect(11);
  ASSERT_NE(conn, nullptr);
  // The head waits for an answer that never comes (type 5); a blocked
  // caller and an asynchronous request queue behind it.
  EXPECT_EQ(Async(conn, MakeParams(OneCmd(2, 0x8000, {1}, 5)), 1), VAPI_ERR_PENDING);
  std::atomic<std::int32_t> blocked{1};
  std::thread caller([&] { blocked = Blocking(conn, OneCmd(2, 0x8000, {1})); });
  EXPECT_EQ(Async(conn, MakeParams(OneCmd(2, 0x8000, {1})), 3), VAPI_ERR_PENDING);
  std::this_thread::sleep_for(100ms);
  const std::uint16_t dsp_ch = conn->usDspChannel;
  lib_.Disconnect(conn);
  caller.join();
  EXPECT_EQ(blocked.load(), VAPI_ERR_CONN_BEING_DESTROYED);
  ASSERT_TRUE(comp_.WaitFor(2));
  {
    std::lock_guard lk(comp_.mu);
    ASSERT_EQ(comp_.got.size(), 2u);
    EXPECT_EQ(comp_.got[0].req_id, 1u);
    EXPECT_EQ(comp_.got[1].req_id, 3u);
    for (const auto& e : comp_.got) EXPECT_EQ(e.status, VAPI_ERR_CONN_BEING_DESTROYED);
  }
  EXPECT_EQ(DMGR_GetConnection(11), nullptr);
  EXPECT_EQ(DMGR_GetChnl(0, dsp_ch), nullptr);
  EXPECT_EQ(VCORE_GetStats().vapi_frames_queued, 0u);
}

// ---------------------------------------------------------------------------
// Sequence 0 on the supervisor channel.

struct HookLog {
  std::mutex mu;
  std::vector<std::uint16_t> fcodes;
};
HookLog* g_hook = nullptr;
int RecordHook(std::uint32_t, GtlMessage* m) {
  std::lock_guard lk(g_hook->mu);
  g_hook->fcodes.push_back(static_cast<std::uint16_t>(m->body[4] | m->body[5] << 8));
  return 0;
}

// The gateway's own command sequence runs through every value, so one of
// its answers can carry the sequence of the library's request in flight.
TEST_F(Engine, OwnAnswersWithTheLibrarySequenceGoToTheApplicationOnly) {
  HookLog hook;
  g_hook = &hook;
  VCORE_SetGtlHook(RecordHook);
  VapiChannel* sup = lib_.supervisor();
  auto& dsp = lib_.dsp();
  ASSERT_EQ(Blocking(sup, OneCmd(6, 0x0111, {1})), 0);  // the DSP knows the host now

  ASSERT_EQ(dsp.Control("fail delay 400"), "ok\n");
  const std::uint8_t seq = sup->ucSeqNum;
  std::thread gw([&] {
    std::this_thread::sleep_for(100ms);
    board::CsmeRecord r;
    r.seq = seq;
    r.cls = 6;
    r.type = 2;
    r.fcode = 0x9331;
    r.word_count = 2;
    r.length = 12;
    board::CsmeSockAddr a;
    a.dst = board::sim::kSimDspIfMac;
    a.src = board::sim::kSimDspMac;
    a.kind = 1;
    a.channel = 0xFFFF;
    dsp.SendRaw(board::sim::EncodeDspDatagram(a, std::span<const board::CsmeRecord>(&r, 1)));
  });
  Observation obs;
  EXPECT_EQ(Blocking(sup, OneCmd(6, 0x0302, {0x0201}), &obs), 0) << "not -68013 from the foreign answer";
  gw.join();
  EXPECT_EQ(obs.answers.load(), 1);
  EXPECT_EQ(sup->ucSeqNum, static_cast<std::uint8_t>(seq + 1)) << "one step, for the real answer";
  std::lock_guard lk(hook.mu);
  EXPECT_THAT(hook.fcodes, ::testing::Contains(0x9331));
  g_hook = nullptr;
  VCORE_SetGtlHook(nullptr);
}

TEST_F(Engine, SequenceZeroAnswersOfOtherCommandsGoToTheApplicationOnly) {
  HookLog hook;
  g_hook = &hook;
  VCORE_SetGtlHook(RecordHook);
  VapiChannel* sup = lib_.supervisor();
  auto& dsp = lib_.dsp();
  ASSERT_EQ(Blocking(sup, OneCmd(6, 0x0111, {1})), 0);  // the DSP knows the host now

  // While the library's 0x0302 waits, the gateway's own 0x9331 is answered
  // with sequence 0: it reaches the hook, not the request.
  ASSERT_EQ(dsp.Control("fail delay 400"), "ok\n");
  Observation obs;
  std::thread gw([&] {
    std::this_thread::sleep_for(100ms);
    const std::uint16_t p[] = {0, 1, 2, 0, 0x1234};
    dsp.Raise(0xFFFF, 6, 2, 0x9331, p);
    // A class-3 alert takes the answer path too.
    const std::uint16_t alert[] = {1, 0, 0xFFFE, 0, 0, 0, 0, 0, 0, 0};
    dsp.Raise(0xFFFF, 3, 0x75, 0x0000, alert);
  });
  const std::uint8_t seq = sup->ucSeqNum;
  EXPECT_EQ(Blocking(sup, OneCmd(6, 0x0302, {0x0201}), &obs), 0);
  gw.join();
  EXPECT_EQ(obs.answers.load(), 1);
  EXPECT_EQ(sup->ucSeqNum, static_cast<std::uint8_t>(seq + 1)) << "one step, for the real answer";

  // An answer with sequence 0 to the command in flight is accepted.
  ProbeParams* p = MakeParams(OneCmd(6, 0x0303, {1}, 5));  // unanswered by the DSP
  EXPECT_EQ(Async(sup, p, 9), VAPI_ERR_PENDING);
  std::this_thread::sleep_for(50ms);
  const std::uint16_t ok[] = {0};
  ASSERT_EQ(dsp.Raise(0xFFFF, 6, 4, 0x0303, ok), 0);
  ASSERT_TRUE(comp_.WaitFor(1));
  {
    std::lock_guard lk(comp_.mu);
    EXPECT_EQ(comp_.got[0].status, 0);
  }
  std::lock_guard lk(hook.mu);
  EXPECT_THAT(hook.fcodes, ::testing::Contains(0x9331));
  EXPECT_THAT(hook.fcodes, ::testing::Contains(0x0000));
  g_hook = nullptr;
}

// ---------------------------------------------------------------------------
// Many callers at once.

TEST_F(Engine, EightThreadsWithConcurrentRequests) {
  constexpr int kThreads = 8, kEach = 150;
  std::vector<VapiChannel*> conns;
  for (int i = 0; i < kThreads; ++i) {
    conns.push_back(lib_.Connect(static_cast<std::uint32_t>(20 + i)));
    ASSERT_NE(conns.back(), nullptr);
  }
  std::atomic<int> failures{0}, done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Every third request goes to the shared supervisor channel.
        VapiChannel* ch = i % 3 == 0 ? lib_.supervisor() : conns[t];
        const auto body = ch == conns[t] ? OneCmd(2, 0x8000, {static_cast<std::uint16_t>(i)})
                                         : OneCmd(6, 0x0111, {static_cast<std::uint16_t>(t)});
        if (Blocking(ch, body) != 0) ++failures;
        ++done;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(done.load(), kThreads * kEach);
  const VapiStats s = VCORE_GetStats();
  EXPECT_EQ(s.vapi_frames_queued, 0u);
  EXPECT_EQ(s.vapi_frames_completed, s.api_frames_sent);
  EXPECT_EQ(lib_.dsp().Violations(), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// Units on their own.

TEST(EngineUnits, NextCmdStepsByPaddedLengthsWithinTheBody) {
  std::vector<std::uint8_t> body;
  AddCmd(&body, 2, 2, 0x8000, {0});        // 10 -> 12
  AddCmd(&body, 2, 2, 0x8001, {0, 1, 2});  // 14 -> 16
  body[12] = 13;                           // an odd length, as caller-ID texts have: 13 -> 16
  AddCmd(&body, 2, 2, 0x8002, {0});
  body.resize(body.size() + 4, 0);  // the closing zero word of a received frame
  GtlMessage m{3, 0, 5, 0, static_cast<std::uint32_t>(body.size()), body.data()};
  std::vector<std::uint16_t> fcodes;
  for (GtlMessage* p = &m; p != nullptr; p = VCORE_NextCmd(p)) fcodes.push_back(p->body[4] | p->body[5] << 8);
  EXPECT_EQ(fcodes, (std::vector<std::uint16_t>{0x8000, 0x8001, 0x8002}));
  EXPECT_EQ(VCORE_NextCmd(nullptr), nullptr);
}

TEST(EngineUnits, CheckResponseOutcomes) {
  auto frame = OneCmd(2, 0x8000, {0}, 2);
  GtlMessage m{3, 0, 7, 0, static_cast<std::uint32_t>(frame.size()), frame.data()};
  GtlMessage timeout{0xFFFF, 0xFFFF, 7, 0xFFFF, 0, nullptr};
  GtlMessage recplay{0xFFEE, 0xFFFF, 7, 0xFFEE, 0, nullptr};
  EXPECT_EQ(VCORE_CheckResponse(nullptr, 7, 2, 2, 0x8000), -1);
  EXPECT_EQ(VCORE_CheckResponse(&timeout, 7, 2, 2, 0x8000), VAPI_ERR_TIMEOUT);
  EXPECT_EQ(VCORE_CheckResponse(&recplay, 7, 2, 2, 0x8000), VCORE_RECPLAY_END);
  EXPECT_EQ(VCORE_CheckResponse(&m, 7, 2, 2, 0x8000), 0);
  EXPECT_EQ(VCORE_CheckResponse(&m, 8, 2, 2, 0x8000), VAPI_ERR_UNEXPECTED_MSP_RESPONSE);
  EXPECT_EQ(VCORE_CheckResponse(&m, 7, 6, 2, 0x8000), VAPI_ERR_UNEXPECTED_MSP_RESPONSE);
  EXPECT_EQ(VCORE_CheckResponse(&m, 7, 2, 4, 0x8000), VAPI_ERR_UNEXPECTED_MSP_RESPONSE);
  EXPECT_EQ(VCORE_CheckResponse(&m, 7, 2, 2, 0x8001), VAPI_ERR_UNEXPECTED_MSP_RESPONSE);
  frame[8] = 0x05;
  EXPECT_EQ(VCORE_CheckResponse(&m, 7, 2, 2, 0x8000), -5);
  // A status word is a DSP status only in a type-2 answer.
  frame[2] = 4;
  EXPECT_EQ(VCORE_CheckResponse(&m, 7, 2, 4, 0x8000), 0);
}

TEST(EngineUnits, FrameTraceLeavesOutMiiReads) {
  chan_out_init();
  ASSERT_EQ(chan_out_open(0, 0, 16384, 0), 0);
  const std::uint8_t saved = UT_TraceLevels[UT_MOD_VCORE].load();
  auto take_all = [] {
    std::string all;
    static char buf[16384];
    for (int n; (n = chan_out_read(0, buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    return all;
  };
  for (int level : {0, 3}) {
    UT_TraceLevels[UT_MOD_VCORE] = static_cast<std::uint8_t>(level);
    auto mii = OneCmd(6, 0x9331, {0, 1, 2, 0});
    GtlMessage m{3, static_cast<std::uint16_t>(mii.size()), 0xFFFF, 0, static_cast<std::uint32_t>(mii.size()), mii.data()};
    VCORE_DumpFifo(&m, 1);
    EXPECT_EQ(take_all(), "") << "level " << level;
    auto other = OneCmd(6, 0x0111, {0x1234});
    GtlMessage o{3, 12, 0xFFFF, 0, 12, other.data()};
    VCORE_DumpFifo(&o, 0);
    EXPECT_EQ(take_all(), "RX :0x0003,0x000c,0xffff\r\nFifo(12) 0x000a 0x0600 0x0111 0x0000 0x1234 0x0000 \r\n");
  }
  UT_TraceLevels[UT_MOD_VCORE] = 4;
  auto other = OneCmd(6, 0x0111, {0x1234});
  GtlMessage o{3, 12, 0xFFFF, 0, 12, other.data()};
  VCORE_DumpFifo(&o, 0);
  EXPECT_EQ(take_all(), "") << "above level 3";
  UT_TraceLevels[UT_MOD_VCORE] = saved;
  chan_out_init();
}

}  // namespace
