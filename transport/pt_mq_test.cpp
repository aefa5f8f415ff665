/*
 * Runs the named queues against the real kernel and checks them from outside with msgget and
 * msgctl, so a wrong key, capacity or message count shows even when the layer's own answers agree
 * with each other. The fixture removes the queues under the fixed keys around each test, since
 * System V queues outlive the process that made them. Refusals are told apart by the text captured
 * from stdout: bad arguments and missing queues print, while full and empty queues stay silent.
 */
#include "transport/pt_mq.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "board/ipc.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Spelled out again in row order, so that index i must give key 100 + i and a reordered table
// fails.
constexpr const char* kNames[] = {"/msg/appmain", "/msg/appsub1", "/msg/appsub2",
                                  "/msg/prottx",  "/msg/prottmr", "/msg/protrx"};

// The kernel's view of a queue: the oracle for capacities and counts.
msqid_ds Stat(int qid) {
  msqid_ds ds{};
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_EQ(msgctl(qid, IPC_STAT, &ds), 0);
  return ds;
}

void RemoveKey(key_t key) {
  // Without IPC_CREAT this only looks the key up, so a key with no queue is left alone.
  const int id = msgget(key, 0);
  if (id >= 0) msgctl(id, IPC_RMID, nullptr);
}

// Every test starts without queues under the table's keys (the binary has
// an IPC namespace of its own) and with an empty lock table.
class MqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (key_t k = 100; k <= 105; ++k) RemoveKey(k);
    ptMqLockInit();
  }
  void TearDown() override {
    // Runs even when a test stopped at a failed ASSERT, so a shifted key offset does not reach the
    // next test.
    board::SetIpcKeyOffset(0);
    for (key_t k = 100; k <= 105; ++k) RemoveKey(k);
  }
};

TEST_F(MqTest, NamesHaveFixedKeysAndOthersCannotOpen) {
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(ptMqKeyOf(kNames[i]), 100 + i) << kNames[i];
    EXPECT_EQ(ptMqRowOf(kNames[i]), i);
  }
  // Near misses of real names: another digit, one character too many, nothing at all, and a
  // missing leading slash. Only an exact match may open.
  for (const char* bad : {"/msg/appsub3", "/msg/appmain2", "", "msg/appmain"}) {
    EXPECT_EQ(ptMqKeyOf(bad), -1) << bad;
    CaptureStdout();
    EXPECT_EQ(ptMqOpen(bad, O_RDWR, 0600, nullptr), -1);
    EXPECT_EQ(GetCapturedStdout(), "Error1 : mq_open(invalid key or name)\n");
  }
  EXPECT_EQ(ptMqKeyOf(nullptr), -1);

  const int qid = ptMqOpen("/msg/prottmr", O_RDWR, 0600, nullptr);
  ASSERT_GE(qid, 0);
  EXPECT_EQ(msgget(104, 0), qid);
  EXPECT_EQ(ptMqFindId("/msg/prottmr"), qid);
  // The name is valid, but nothing has opened it since the lock table was reset, so there is no id
  // to find.
  EXPECT_EQ(ptMqFindId("/msg/protrx"), -1);
}

TEST_F(MqTest, EveryOpenRewritesTheByteCapacity) {
  // Capacities above the namespace's limit need it raised first.
  std::ofstream("/proc/sys/kernel/msgmnb") << 1048576;
  // Reads back what the kernel accepted. When the write above had no effect, the cases over the
  // limit are skipped rather than failed.
  long limit = 0;
  std::ifstream("/proc/sys/kernel/msgmnb") >> limit;
  struct Case {
    PtMqAttr attr;
    bool given;
    msglen_t bytes;
  };
  // All cases reopen the same queue, so each result must replace the one before. 4 x 4057 is only
  // 16228 bytes, so it is the message size that sends it to the default, not the product. 1025 x
  // 1024 is one message past the limit and 1024 x 1024 is exactly on it.
  const Case cases[] = {
      {{0, 40, 1024, 0}, true, 40960},     {{0, 0, 0, 0}, false, 16384},
      {{0, 80, 1024, 0}, true, 81920},     {{0, 4, 4057, 0}, true, 16384},  // message size above 4056
      {{0, 1025, 1024, 0}, true, 16384},                                    // above 1048576 bytes
      {{0, 1024, 1024, 0}, true, 1048576}, {{0, 3, 100, 0}, true, 300},
  };
  for (const auto& c : cases) {
    if (static_cast<long>(c.bytes) > limit) continue;  // needs the limit raised
    const int qid = ptMqOpen("/msg/appmain", O_RDONLY, 0600, c.given ? &c.attr : nullptr);
    ASSERT_GE(qid, 0);
    EXPECT_EQ(Stat(qid).msg_qbytes, c.bytes) << c.attr.mq_maxmsg << " x " << c.attr.mq_msgsize;
  }
}

TEST_F(MqTest, HigherPriorityFirstAndFifoAmongEquals) {
  const int qid = ptMqOpen("/msg/prottx", O_RDWR, 0600, nullptr);
  ASSERT_GE(qid, 0);
  const struct {
    const char* text;
    unsigned prio;
  } sent[] = {{"a16", 16}, {"b16", 16}, {"c20", 20}, {"d0", 0}, {"e31", 31}, {"f20", 20}};
  // The terminator is sent as well, so the received buffer can be compared as a string.
  for (const auto& s : sent) ASSERT_EQ(ptMqSend(qid, s.text, std::strlen(s.text) + 1, s.prio), 0);
  EXPECT_EQ(Stat(qid).msg_qnum, 6u);
  const struct {
    const char* text;
    // By message type the order is 1 for e31, 12 for c20 and f20, 16 for a16 and b16, and 32 for
    // d0. Equal types keep the order they were sent in.
    unsigned prio;
  } want[] = {{"e31", 31}, {"c20", 20}, {"f20", 20}, {"a16", 16}, {"b16", 16}, {"d0", 0}};
  for (const auto& w : want) {
    char buf[16] = {};
    // 99 is no valid priority, so a receive that forgot to write it would be noticed.
    unsigned prio = 99;
    EXPECT_EQ(ptMqReceive(qid, buf, sizeof buf, &prio), static_cast<int>(std::strlen(w.text) + 1));
    EXPECT_STREQ(buf, w.text);
    EXPECT_EQ(prio, w.prio);
  }
  // Empty: -1 at once, nothing printed.
  char buf[16];
  CaptureStdout();
  EXPECT_EQ(ptMqReceive(qid, buf, sizeof buf, nullptr), -1);
  EXPECT_EQ(GetCapturedStdout(), "");
}

TEST_F(MqTest, RefusalsPrintTheirText) {
  const int qid = ptMqOpen("/msg/protrx", O_RDWR, 0600, nullptr);
  ASSERT_GE(qid, 0);
  const int gone = qid + 12345;
  char big[PT_MQ_MSG_MAX + 1] = {};
  char buf[8];
  // The lambdas capture nothing, so they convert to plain function pointers; that is why the
  // buffers come in as parameters. Each text is a format, filled in with the id the case used.
  const struct {
    const char* what;
    int (*call)(int qid, const char* big, char* buf);
    bool on_gone;
    const char* text;
  } cases[] = {
      {"priority 32", [](int q, const char*, char*) { return ptMqSend(q, "x", 1, 32); }, false,
       "Error1 : mq_send(%d)\n"},
      {"null message", [](int q, const char*, char*) { return ptMqSend(q, nullptr, 1, 0); }, false,
       "Error1 : mq_send(%d)\n"},
      {"length 0", [](int q, const char*, char*) { return ptMqSend(q, "x", 0, 0); }, false, "Error1 : mq_send(%d)\n"},
      {"length 4057", [](int q, const char* b, char*) { return ptMqSend(q, b, PT_MQ_MSG_MAX + 1, 0); }, false,
       "Error1 : mq_send(%d)\n"},
      {"send, no such queue", [](int q, const char*, char*) { return ptMqSend(q, "x", 1, 0); }, true,
       "Error0 : mq_send(%d)\n"},
      {"receive, null buffer", [](int q, const char*, char*) { return ptMqReceive(q, nullptr, 8, nullptr); }, false,
       "Error1 : mq_receive(%d)\n"},
      {"receive, no such queue", [](int q, const char*, char* b) { return ptMqReceive(q, b, 8, nullptr); }, true,
       "Error0 : mq_receive(%d)\n"},
  };
  for (const auto& c : cases) {
    const int id = c.on_gone ? gone : qid;
    CaptureStdout();
    EXPECT_EQ(c.call(id, big, buf), -1) << c.what;
    char want[64];
    std::snprintf(want, sizeof want, c.text, id);
    EXPECT_EQ(GetCapturedStdout(), want) << c.what;
  }
  // None of the refused sends may have left a message behind.
  EXPECT_EQ(Stat(qid).msg_qnum, 0u);

  // A queue whose row lost its mutex refuses both ways.
  ASSERT_EQ(ptMqLockFree(ptMqLockRow(qid)), -1);
  // The kernel queue still exists, so the first check passes in both calls and the refusal is
  // Error1, not Error0.
  EXPECT_EQ(ptMqLockOf(qid), nullptr);
  CaptureStdout();
  EXPECT_EQ(ptMqSend(qid, "x", 1, 0), -1);
  EXPECT_EQ(ptMqReceive(qid, buf, sizeof buf, nullptr), -1);
  char want[96];
  std::snprintf(want, sizeof want, "Error1 : mq_send(%d)\nError1 : mq_receive(%d)\n", qid, qid);
  EXPECT_EQ(GetCapturedStdout(), want);
}

TEST_F(MqTest, FullQueueRefusesAtOnceWithoutText) {
  // 3 x 100 gives a capacity of 300 bytes, which the three sends below fill exactly.
  const PtMqAttr small{0, 3, 100, 0};
  const int qid = ptMqOpen("/msg/appsub1", O_WRONLY, 0600, &small);
  ASSERT_GE(qid, 0);
  char msg[100] = {1};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(ptMqSend(qid, msg, sizeof msg, 16), 0) << i;
  CaptureStdout();
  EXPECT_EQ(ptMqSend(qid, msg, sizeof msg, 16), -1);
  // Top priority gets no extra room: even one byte would make 301.
  EXPECT_EQ(ptMqSend(qid, msg, 1, 31), -1);
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(Stat(qid).msg_qnum, 3u);
}

TEST_F(MqTest, LongMessageIsCutToTheBuffer) {
  const int qid = ptMqOpen("/msg/appsub2", O_RDWR, 0600, nullptr);
  ASSERT_GE(qid, 0);
  char msg[PT_MQ_MSG_MAX];
  for (std::size_t i = 0; i < sizeof msg; ++i) msg[i] = static_cast<char>(i);
  ASSERT_EQ(ptMqSend(qid, msg, sizeof msg, 5), 0);
  char buf[12];
  // The fill value shows whether the receive wrote past the 10 bytes it was allowed.
  std::memset(buf, 0x7E, sizeof buf);
  unsigned prio = 0;
  EXPECT_EQ(ptMqReceive(qid, buf, 10, &prio), 10);
  EXPECT_EQ(std::memcmp(buf, msg, 10), 0);
  EXPECT_EQ(buf[10], 0x7E);
  EXPECT_EQ(prio, 5u);
  // The cut message is gone as a whole; its tail cannot be read by a second receive.
  EXPECT_EQ(Stat(qid).msg_qnum, 0u);
}

TEST_F(MqTest, ExistingQueueIsTakenOverWithItsMessages) {
  // A raw kernel message as another program would send it. Type 16 must come back as priority 16,
  // and the 4 bytes include the terminator.
  struct {
    long mtype;
    char text[4];
  } m{32 - 16, "old"};
  const int pre = msgget(100, IPC_CREAT | 0600);
  ASSERT_GE(pre, 0);
  ASSERT_EQ(msgsnd(pre, &m, 4, IPC_NOWAIT), 0);
  const int qid = ptMqOpen("/msg/appmain", O_RDONLY, 0600, nullptr);
  EXPECT_EQ(qid, pre);
  char buf[8] = {};
  unsigned prio = 0;
  EXPECT_EQ(ptMqReceive(qid, buf, sizeof buf, &prio), 4);
  EXPECT_STREQ(buf, "old");
  EXPECT_EQ(prio, 16u);
}

TEST_F(MqTest, TheProgramKeyOffsetMovesEveryKey) {
  board::SetIpcKeyOffset(7000);
  const int qid = ptMqOpen("/msg/protrx", O_RDWR, 0600, nullptr);
  ASSERT_GE(qid, 0);
  // Row 5 has key 105, and the offset of 7000 makes it 7105.
  EXPECT_EQ(msgget(7105, 0), qid);
  EXPECT_EQ(msgget(105, 0), -1);
  // TearDown only clears keys 100 to 105, so this queue has to be removed here or it would outlive
  // the test.
  board::MsgQueueRemove(qid);
}

TEST_F(MqTest, AttributesOfAnOpenQueue) {
  // The message size comes before the count in this call: 1024 x 20 = 20480 bytes.
  const int qid = ptMqOpenRw("/msg/prottmr", 1, 1024, 20);
  ASSERT_GE(qid, 0);
  EXPECT_EQ(Stat(qid).msg_qbytes, 20480u);
  ASSERT_EQ(ptMqSend(qid, "ab", 2, 1), 0);
  PtMqAttr a{};
  EXPECT_EQ(ptMqGetAttr(qid, &a), 0);
  EXPECT_EQ(a.mq_curmsgs, 1);
  const PtMqAttr grow{0, 10, 1000, 0};
  PtMqAttr old{};
  EXPECT_EQ(ptMqSetAttr(qid, &grow, &old), 0);
  // The count is the one from before the change, and growing or shrinking the capacity does not
  // touch queued messages.
  EXPECT_EQ(old.mq_curmsgs, 1);
  EXPECT_EQ(Stat(qid).msg_qbytes, 10000u);
  const PtMqAttr half{0, 0, 1000, 0};  // a zero count writes nothing
  EXPECT_EQ(ptMqSetAttr(qid, &half, nullptr), 0);
  EXPECT_EQ(Stat(qid).msg_qbytes, 10000u);
  EXPECT_EQ(ptMqClose(qid), -1);
  EXPECT_EQ(ptMqUnlink("/msg/prottmr"), -1);
  EXPECT_EQ(ptMqNotify(qid), -1);
  EXPECT_EQ(ptMqGetAttr(qid + 999, &a), -1);
}

}  // namespace
