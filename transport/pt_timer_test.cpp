/*
 * Checks the timer service through its public calls under a hand-set clock, so that expiries are
 * exact numbers; the threaded case alone runs on the real clock. A test starts timers, moves
 * g_now, calls ptTimerRun itself in place of the receive thread, then compares g_fired and the
 * list snapshot with the ids it was given. Callbacks are plain functions without a context, so
 * they report through file-level variables, which a test has to set or clear before the run. Time
 * stands still between two moves of the clock, so timers started together share one start time.
 */
#include "transport/pt_timer.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "transport/pt_msg.h"
#include "transport/pt_msgq.h"

namespace {

// Starts at second 1000, the origin that Ms counts from.
PtTimeVal g_now{1000, 0};
PtTimeVal TestNow() { return g_now; }
void SetNow(std::int64_t sec, std::int32_t usec) { g_now = {sec, usec}; }
// Moves the clock on by ms.
void Advance(int ms) {
  g_now.usec += (ms % 1000) * 1000;
  // The carry has to be taken before the next line cuts usec back. At 1000 s and 900000 us,
  // Advance(250) makes usec 1150000, carries 1 into sec and leaves 1001 s and 150000 us.
  g_now.sec += ms / 1000 + g_now.usec / 1000000;
  g_now.usec %= 1000000;
}
// Milliseconds since second 1000, with anything below a millisecond dropped: 1000 s and 40000 us
// give 40.
std::int64_t Ms(const PtTimeVal& t) { return (t.sec - 1000) * 1000 + t.usec / 1000; }

// Ids in the order their callbacks ran. It needs no lock, because the tests that use it call
// ptTimerRun on their own thread.
std::vector<std::int32_t> g_fired;
int Record(std::int32_t id, std::uint32_t, void*) {
  g_fired.push_back(id);
  return 0;
}

// A stored packet as the chain sees it: only the destination matters.
struct Pkt {
  // Timers get the address of this member as their object; FreeIt goes back from it to the whole
  // Pkt.
  PtPktNode node{};
  explicit Pkt(std::uint32_t dest) {
    ptPktNodeInit(&node, PT_NODE_FIXED);
    // Written after the init, which therefore cannot overwrite it.
    node.dwDestIp = dest;
  }
};

std::vector<PtTimerInfo> List() {
  // 200 entries hold the longest list of these tests, PT_TIMER_POOL + 1 = 61; the vector is then
  // cut to the count returned.
  std::vector<PtTimerInfo> v(200);
  v.resize(static_cast<std::size_t>(ptTimerSnapshot(v.data(), static_cast<int>(v.size()))));
  return v;
}

std::vector<std::int32_t> Ids() {
  std::vector<std::int32_t> ids;
  for (const auto& t : List()) ids.push_back(t.id);
  return ids;
}

// Gives each test a running service with no allocation failure armed, the clock at second 1000 and
// the id counter at 0, so that the first start gets id 1.
class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetNow(1000, 0);
    g_fired.clear();
    ptMemFailAfter(-1);
    ptTimerSetClock(TestNow);
    ASSERT_EQ(ptTimerInit(), 0);
    // Comes after the init, so the ids start at 1 whatever counter the init leaves behind.
    ptTimerSetIdCounter(0);
  }
  void TearDown() override {
    // The service goes down before the real clock comes back, so no timer started under the
    // hand-set time is measured against it.
    ptTimerDestroy();
    ptTimerSetClock(nullptr);
    ptMemFailAfter(-1);
  }
  // A retransmission timer of a packet (sequence key seq).
  std::int32_t Retx(std::uint32_t ms, std::uint16_t seq, Pkt& p, int kind, int* result = nullptr) {
    // The sequence key fills the low 16 bits of the value: seq 10 gives 0xCAFE000A. With queue
    // index -1 the callback is the only thing that reports the expiry.
    return ptTimerStart(ms, PT_TIMER_RETX | seq, &p.node, -1, Record, kind, result);
  }
};

TEST_F(TimerTest, ExpiryCarriesMicrosecondsAndFiresWhenDue) {
  // 999900 us plus 300 ms is 1299900 us, so one second is carried and 299900 us remain. The second
  // timer needs no carry: 1 us plus 999 ms is 999001 us.
  SetNow(1010, 999900);
  const std::int32_t a = ptTimerStart(300, 1, nullptr, -1, Record, 0, nullptr);
  SetNow(1020, 1);
  const std::int32_t b = ptTimerStart(999, 2, nullptr, -1, Record, 0, nullptr);
  auto l = List();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].expiry.sec, 1011);
  EXPECT_EQ(l[0].expiry.usec, 299900);
  EXPECT_EQ(l[1].expiry.sec, 1020);
  EXPECT_EQ(l[1].expiry.usec, 999001);
  EXPECT_EQ(l[1].start.usec, 1);

  // One microsecond before the first expiry, where nothing may fire yet.
  SetNow(1011, 299899);
  ptTimerRun();
  EXPECT_TRUE(g_fired.empty());
  SetNow(1011, 299900);  // due at its expiry exactly
  ptTimerRun();
  EXPECT_EQ(g_fired, (std::vector<std::int32_t>{a}));
  SetNow(1030, 0);
  ptTimerRun();
  EXPECT_EQ(g_fired, (std::vector<std::int32_t>{a, b}));
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(ptTimerStop(a), -1);  // fired: nothing to stop
}

TEST_F(TimerTest, EqualExpiriesFireInStartOrder) {
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(ptTimerStart(100, 0, nullptr, -1, Record, 0, nullptr));
  // The 50 ms timer is started last but due first, so its id goes to the front: one run at 100 ms
  // has to fire ids 6, 1, 2, 3, 4, 5.
  ids.insert(ids.begin(), ptTimerStart(50, 0, nullptr, -1, Record, 0, nullptr));
  Advance(100);
  ptTimerRun();
  EXPECT_EQ(g_fired, ids);
}

TEST_F(TimerTest, RefusedStarts) {
  // Set to 7 so that the 0 read below can only come from the refused start.
  int result = 7;
  EXPECT_EQ(ptTimerStart(10, 0, nullptr, 3, nullptr, 0, &result), PT_TIMER_NONE);  // object 3 has no notice handle
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ptTimerStart(10, 0, nullptr, 7, nullptr, 0, nullptr), PT_TIMER_NONE);
  EXPECT_EQ(ptTimerStart(10, 0, nullptr, -1, nullptr, 0, nullptr), PT_TIMER_NONE);
  // The callback is valid here, so the kind, one above the last valid 2, is the sole ground for
  // refusal.
  EXPECT_EQ(ptTimerStart(10, 0, nullptr, -1, Record, 3, &result), PT_TIMER_NONE);
  EXPECT_TRUE(List().empty());
  // With the service down each call has to refuse. TearDown then calls ptTimerDestroy a second
  // time.
  ptTimerDestroy();
  EXPECT_EQ(ptTimerStart(10, 0, nullptr, -1, Record, 0, nullptr), PT_TIMER_NONE);
  EXPECT_EQ(ptTimerStop(1), -1);
  EXPECT_EQ(ptTimerAckSeq(1, 0, 1, nullptr), -1);
  EXPECT_EQ(ptTimerNakSeq(1, 0), -1);
}

TEST_F(TimerTest, IdsSkipTheReservedRange) {
  // The next id is -257, which is still valid (0xFFFFFEFF). One further would be -256, the value
  // for no timer, and the overflow marks -15 to -13 lie above it, so the counter jumps from -257
  // straight to 0.
  ptTimerSetIdCounter(-258);
  EXPECT_EQ(ptTimerStart(10, 0, nullptr, -1, Record, 0, nullptr), static_cast<std::int32_t>(0xFFFFFEFFu));
  EXPECT_EQ(ptTimerStart(10, 0, nullptr, -1, Record, 0, nullptr), 0);
  EXPECT_EQ(ptTimerStart(10, 0, nullptr, -1, Record, 0, nullptr), 1);
  // The counter wraps from the largest positive id to the smallest negative one, which is an
  // ordinary id.
  ptTimerSetIdCounter(0x7FFFFFFF);
  EXPECT_EQ(ptTimerStart(10, 0, nullptr, -1, Record, 0, nullptr), INT32_MIN);
}

TEST_F(TimerTest, PoolThenHeapThenRefusal) {
  for (int i = 0; i < PT_TIMER_POOL; ++i) ASSERT_GE(ptTimerStart(10, 0, nullptr, -1, Record, 0, nullptr), 0);
  // The pool's 60 records are all in use. One allocation may still succeed, so the 61st timer is
  // placed and the 62nd is refused.
  ptMemFailAfter(1);
  EXPECT_GE(ptTimerStart(10, 0, nullptr, -1, Record, 0, nullptr), 0);  // from the heap
  EXPECT_EQ(ptTimerStart(10, 0, nullptr, -1, Record, 0, nullptr), PT_TIMER_NONE);
  ptMemFailAfter(-1);
  EXPECT_EQ(List().size(), static_cast<std::size_t>(PT_TIMER_POOL + 1));
  Advance(10);
  ptTimerRun();
  EXPECT_EQ(g_fired.size(), static_cast<std::size_t>(PT_TIMER_POOL + 1));
  // Freed records went back: the pool serves again.
  ptMemFailAfter(0);
  for (int i = 0; i < PT_TIMER_POOL; ++i) ASSERT_GE(ptTimerStart(10, 0, nullptr, -1, Record, 0, nullptr), 0);
  // No allocation is allowed now, so this refusal shows that the pool holds 60 records again and
  // that the heap record did not become a 61st.
  EXPECT_EQ(ptTimerStart(10, 0, nullptr, -1, Record, 0, nullptr), PT_TIMER_NONE);
}

TEST_F(TimerTest, ReliablePacketsChainBehindTheirDestination) {
  Pkt a(1), b(1), c(2), d(1);
  int r = 0;
  const auto ia = Retx(300, 10, a, PT_TIMER_KIND_CHAIN, &r);
  EXPECT_EQ(r, PT_TIMER_CHAIN_PLACED);
  Advance(100);
  // A chained start adds one to the packet's retry count, hence the 5 expected below.
  b.node.wRetries = 4;
  const auto ib = Retx(300, 11, b, PT_TIMER_KIND_CHAIN, &r);
  EXPECT_EQ(r, PT_TIMER_CHAINED);
  EXPECT_EQ(b.node.wRetries, 5);
  const auto ic = Retx(300, 12, c, PT_TIMER_KIND_CHAIN, &r);
  EXPECT_EQ(r, PT_TIMER_CHAIN_PLACED);
  // At t = 100 this timer's own expiry would be 400, the same as c's. It still goes ahead of c,
  // because it joins the chain of destination 1 behind b and takes that chain's 300.
  const auto id = Retx(300, 13, d, PT_TIMER_KIND_CHAIN, &r);
  EXPECT_EQ(r, PT_TIMER_CHAINED);
  const auto l = List();
  EXPECT_EQ(Ids(), (std::vector<std::int32_t>{ia, ib, id, ic}));
  EXPECT_EQ(Ms(l[1].expiry), 300);  // the chain's expiry, not its own 400
  EXPECT_EQ(Ms(l[2].expiry), 300);
  EXPECT_EQ(Ms(l[1].start), 0);
  EXPECT_EQ(Ms(l[3].expiry), 400);
  // A plain timer takes no part in the chain.
  const auto ip = ptTimerStart(300, PT_TIMER_RETX | 14, &a.node, -1, Record, 0, &r);
  // The value and the object are those of a packet for destination 1, yet kind 0 looks at the
  // expiry alone: 100 + 300 = 400 equals c's, and equal expiries keep start order, so it comes
  // last.
  EXPECT_EQ(r, PT_TIMER_PLACED);
  EXPECT_EQ(Ids().back(), ip);
}

// A retransmission callback: restarts its packet's timer as the send path
// does (a copy of the packet, kind 2, 170 ms).
Pkt* g_restart_pkt = nullptr;
int g_restart_result = 0;
std::int32_t g_restart_id = 0;
int Restart(std::int32_t id, std::uint32_t value, void*) {
  g_fired.push_back(id);
  // Starting a timer from a callback works because ptTimerRun holds no timer lock during the call.
  // The same value keeps the sequence key; Record as the new callback keeps the copy from
  // restarting again.
  g_restart_id = ptTimerStart(170, value, &g_restart_pkt->node, -1, Record, PT_TIMER_KIND_RESTART, &g_restart_result);
  return 0;
}

TEST_F(TimerTest, RestartMovesTheDestinationsEarlierTimersBehindIt) {
  Pkt a(1), b(1), x(2), y(1), copy(1);
  const auto ia = ptTimerStart(300, PT_TIMER_RETX | 1, &a.node, -1, Restart, PT_TIMER_KIND_CHAIN, nullptr);
  const auto ib = Retx(300, 2, b, PT_TIMER_KIND_CHAIN);  // chained: due at 300
  Advance(50);
  const auto ix = Retx(300, 3, x, PT_TIMER_KIND_CHAIN);  // other destination: 350
  const auto iy = Retx(300, 4, y, PT_TIMER_KIND_CHAIN);  // chained: 300
  Advance(250);                                          // t = 300: a fires and restarts for 470
  g_restart_pkt = &copy;
  // b and y are due at 300 too, but only a fires: its callback moves both behind the copy, to 300
  // + 170 = 470, before the run reaches them. Without that move three packets to one destination
  // would go out together.
  ptTimerRun();
  EXPECT_EQ(g_fired, (std::vector<std::int32_t>{ia}));
  EXPECT_EQ(g_restart_result, PT_TIMER_RESTART_MOVED);
  // b and y stay behind the copy, with its times; x keeps its place.
  EXPECT_EQ(Ids(), (std::vector<std::int32_t>{ix, g_restart_id, ib, iy}));
  const auto l = List();
  EXPECT_EQ(Ms(l[0].expiry), 350);
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(Ms(l[i].expiry), 470) << i;
    EXPECT_EQ(Ms(l[i].start), 300) << i;
  }
  // With nothing of its destination due before it, a restart is placed by
  // its expiry.
  Pkt z(3);
  int r = 0;
  Retx(100, 5, z, PT_TIMER_KIND_RESTART, &r);
  EXPECT_EQ(r, PT_TIMER_RESTART_PLACED);
}

TEST_F(TimerTest, AckOfTheChainHeadMakesTheNextDueNow) {
  Pkt a(1), b(1), c(1);
  Retx(300, 1, a, PT_TIMER_KIND_CHAIN);
  const auto ib = Retx(300, 2, b, PT_TIMER_KIND_CHAIN);
  const auto ic = Retx(300, 3, c, PT_TIMER_KIND_CHAIN);
  Advance(40);
  PtPktNode* got = nullptr;
  EXPECT_EQ(ptTimerAckSeq(1, 0, 1, &got), 0);
  EXPECT_EQ(got, &a.node);
  // The acknowledged timer was the head of the list, so b stays where it is and only its expiry
  // changes, from 300 to 40.
  const auto l = List();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].id, ib);
  EXPECT_EQ(Ms(l[0].expiry), 40);  // now
  EXPECT_EQ(l[1].id, ic);
  EXPECT_EQ(Ms(l[1].expiry), 300);              // only the next one
  EXPECT_EQ(ptTimerAckSeq(1, 0, 1, &got), -1);  // already gone
  EXPECT_EQ(got, nullptr);
}

TEST_F(TimerTest, AckInsideTheListMovesTheRunBehindItToTheHead) {
  Pkt x(2), a(1), b(1), c(1);
  const auto ix = Retx(100, 9, x, PT_TIMER_KIND_CHAIN);
  // b and c chain behind this timer and take its 200, which gives the order x 100, a, b, c 200, y
  // 250. Acknowledging a then lifts b and c together over x, both due at 20.
  Retx(200, 1, a, PT_TIMER_KIND_CHAIN);
  const auto ib = Retx(300, 2, b, PT_TIMER_KIND_CHAIN);
  const auto ic = Retx(300, 3, c, PT_TIMER_KIND_CHAIN);
  // A timer without a packet, right behind the chain; it must neither be moved with the chain nor
  // have its null object read as a packet.
  const auto iy = ptTimerStart(250, 77, nullptr, -1, Record, PT_TIMER_KIND_PLAIN, nullptr);
  Advance(20);
  PtPktNode* got = nullptr;
  EXPECT_EQ(ptTimerAckSeq(1, 0, 1, &got), 0);
  EXPECT_EQ(got, &a.node);
  EXPECT_EQ(Ids(), (std::vector<std::int32_t>{ib, ic, ix, iy}));
  const auto l = List();
  EXPECT_EQ(Ms(l[0].expiry), 20);
  EXPECT_EQ(Ms(l[1].expiry), 20);
  EXPECT_EQ(Ms(l[2].expiry), 100);
  // Without the release flag nothing else moves.
  EXPECT_EQ(ptTimerAckSeq(2, 0, 0, &got), 0);
  // b is gone, and c keeps the expiry of 20 it got from the first acknowledgement.
  EXPECT_EQ(Ids(), (std::vector<std::int32_t>{ic, ix, iy}));
  EXPECT_EQ(Ms(List()[0].expiry), 20);
}

TEST_F(TimerTest, NakMakesTheTimerTheHeadDueNow) {
  Pkt x(2), a(1);
  const auto ix = Retx(100, 9, x, PT_TIMER_KIND_CHAIN);
  const auto ia = Retx(200, 1, a, PT_TIMER_KIND_CHAIN);
  Advance(30);
  EXPECT_EQ(ptTimerNakSeq(1, 0), 0);
  EXPECT_EQ(Ids(), (std::vector<std::int32_t>{ia, ix}));
  EXPECT_EQ(Ms(List()[0].expiry), 30);
  // At t = 30 the moved timer is due at once, while x waits for 100.
  ptTimerRun();
  EXPECT_EQ(g_fired, (std::vector<std::int32_t>{ia}));
  // The head never expires after its successor: an overdue one gives its
  // expiry.
  const auto ib = Retx(300, 2, a, PT_TIMER_KIND_CHAIN);
  Advance(200);  // x (due at 100) is overdue
  // The time is 230 and x has been due since 100. An expiry of 230 at the head would break the
  // list's order, so the moved timer takes the earlier 100.
  EXPECT_EQ(ptTimerNakSeq(2, 0), 0);
  EXPECT_EQ(Ids(), (std::vector<std::int32_t>{ib, ix}));
  EXPECT_EQ(Ms(List()[0].expiry), 100);
  EXPECT_EQ(ptTimerNakSeq(99, 0), -1);
}

int g_stop_own_result = 0;
int StopOwn(std::int32_t id, std::uint32_t, void*) {
  g_fired.push_back(id);
  // Returns 0 because a firing timer can still be found by its id while its callback runs; once
  // the run is over the same call gives -1.
  g_stop_own_result = ptTimerStop(id);
  return 0;
}

TEST_F(TimerTest, CallbackMayStopItselfAndStartOthers) {
  const auto a = ptTimerStart(10, 0, nullptr, -1, StopOwn, 0, nullptr);
  const auto b = ptTimerStart(10, 0, nullptr, -1, Record, 0, nullptr);
  Advance(10);
  ptTimerRun();
  EXPECT_EQ(g_stop_own_result, 0);
  EXPECT_EQ(g_fired, (std::vector<std::int32_t>{a, b}));
  EXPECT_TRUE(List().empty());
}

TEST_F(TimerTest, OverflowPolicyMarksTheOldestPending) {
  EXPECT_EQ(ptTimerSetOverflow(4, 0), -1);
  // Mode 1 with limit 1: a second timer waiting behind the oldest one is the first to exceed it.
  ASSERT_EQ(ptTimerSetOverflow(1, 1), 0);
  Pkt a(1), b(1), c(1);
  const auto ia = Retx(300, 1, a, PT_TIMER_KIND_CHAIN);
  Retx(300, 2, b, PT_TIMER_KIND_CHAIN);  // one waiting: not above the limit
  EXPECT_EQ(Ids().front(), ia);
  Retx(300, 3, c, PT_TIMER_KIND_CHAIN);  // two: the first gets the mark
  EXPECT_EQ(Ids().front(), PT_TIMER_MARK_DROP);
  // Put back by hand, since SetUp does not set the overflow policy.
  ptTimerSetOverflow(0, 0);
}

TEST_F(TimerTest, NoticesGoToTheirQueueWithTheObject) {
  ASSERT_EQ(ptMsgQInit(), 0);
  // System V queues outlive the process that made them, so queues left under these keys are
  // removed first. Flag 0 makes msgget look up a queue without creating one.
  for (key_t k = 100; k <= 105; ++k) {
    const int q = msgget(k, 0);
    if (q >= 0) msgctl(q, IPC_RMID, nullptr);
  }
  // SetUp started the service before this test set up the queue table. Notice handles are opened
  // by the init alone, and a second init does nothing while the service runs, so it has to go down
  // first.
  ptTimerDestroy();
  const PtMsgQHandle reader = ptMsgQOpen(PT_MSGQ_OBJ_PROT_RX, PT_MSGQ_MODE_READ_NB, 1);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(ptTimerInit(), 0);  // opens its write handles now
  int thing = 0;
  const auto id = ptTimerStart(5, 0xABCD, &thing, PT_MSGQ_OBJ_PROT_RX, nullptr, 0, nullptr);
  ASSERT_GE(id, 0);
  // Object 1 has a handle but no reader: that notice is lost quietly.
  ASSERT_GE(ptTimerStart(5, 1, nullptr, PT_MSGQ_OBJ_APP_SUB1, nullptr, 0, nullptr), 0);
  Advance(5);
  ptTimerRun();
  std::uint8_t msg[PT_MSG_MAX_SIZE];
  // 16 bytes are the 4-byte message header and three 32-bit words: timer id, value and object
  // reference.
  ASSERT_EQ(ptMsgQReceive(reader, msg, sizeof msg), 16);
  std::uint8_t src = 0, kind = 0;
  ptMsgGetSrcObj(msg, &src);
  ptMsgGetKind(msg, &kind);
  EXPECT_EQ(src, PT_MSGQ_OBJ_PROT_TMR);
  EXPECT_EQ(kind, 1);
  std::uint32_t w[3];
  ASSERT_EQ(ptMsgGetWordArray(msg, w), 0);
  EXPECT_EQ(static_cast<std::int32_t>(w[0]), id);
  EXPECT_EQ(w[1], 0xABCDu);
  EXPECT_EQ(ptTimerObjOf(w[2]), &thing);
  EXPECT_EQ(ptMsgQReceive(reader, msg, sizeof msg), -1);
  // The service goes down before the queue table its notice handles belong to.
  ptTimerDestroy();
  ptMsgQShutdown();
}

// The send thread chains new packets while the receive thread's callbacks
// free the packets of fired timers: the insertion must never read a packet
// whose timer is firing.
int FreeIt(std::int32_t, std::uint32_t, void* object) {
  // The timer's object is the address of the node member, not the address that new returned, so
  // the member's offset is taken off before the delete.
  delete reinterpret_cast<Pkt*>(reinterpret_cast<std::uint8_t*>(object) - offsetof(Pkt, node));
  return 0;
}

TEST(TimerThreads, ChainingWhileCallbacksFreePackets) {
  ptTimerSetClock(nullptr);
  ASSERT_EQ(ptTimerInit(), 0);
  std::atomic<bool> stop{false};
  std::thread rx([&] {
    while (!stop.load()) ptTimerRun();
    // The remaining timers run for 1 ms at most, so 100 rounds with 2 ms of sleep are ample; the
    // bound makes a stuck timer fail the check below instead of hanging the join.
    for (int i = 0; i < 100 && ptTimerSnapshot(nullptr, 0) > 0; ++i) {
      ptSleepMs(2);
      ptTimerRun();
    }
  });
  for (int i = 0; i < 3000; ++i) {
    // Three destinations and run times of 0 or 1 ms make chaining and firing overlap often.
    auto* p = new Pkt(static_cast<std::uint32_t>(i % 3));
    // After a successful start the packet belongs to the callback and may already be freed when
    // the call returns, so p is not touched again. Only a refused start leaves it to this thread
    // to delete.
    if (ptTimerStart(static_cast<std::uint32_t>(i % 2), PT_TIMER_RETX | static_cast<std::uint16_t>(i), &p->node, -1,
                     FreeIt, PT_TIMER_KIND_CHAIN, nullptr) < 0)
      delete p;
  }
  stop.store(true);
  // The receive thread has ended before ptTimerDestroy is called, so no ptTimerRun can be under
  // way then.
  rx.join();
  EXPECT_EQ(ptTimerSnapshot(nullptr, 0), 0);
  ptTimerDestroy();
}

}  // namespace
