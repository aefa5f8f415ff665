/*
 * Exercises the handle layer against real System V queues, and the message builders and readers on
 * plain buffers. The MsgQTest fixture removes the queues left by earlier runs and starts the table
 * anew, so each of its tests opens the objects it needs, the reader included, before it posts.
 * Some tests go around the layer, with msgget on the known keys or ptMqSend on the raw queue id,
 * to inspect capacities or to plant malformed messages. The MsgLayout tests need no queue at all.
 */
#include "transport/pt_msgq.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "transport/pt_mq.h"
#include "transport/pt_msg.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Looks the queue up without IPC_CREAT, so a missing one is reported and not created. The zeroed
// result then lets the test run on.
msqid_ds StatKey(key_t key) {
  msqid_ds ds{};
  const int id = msgget(key, 0);
  EXPECT_GE(id, 0) << "no queue of key " << key;
  if (id >= 0) msgctl(id, IPC_STAT, &ds);
  return ds;
}

// Counts the lines of the kernel's queue list, which has one per queue below its heading. An
// unreadable file gives -1.
int QueueCount() {
  std::ifstream f("/proc/sysvipc/msg");
  std::string line;
  int n = -1;  // the heading line
  while (std::getline(f, line)) ++n;
  return n;
}

// Every test starts with no queues of the table's keys and a fresh table;
// capacities up to 1 MiB are allowed in this binary's IPC namespace.
class MsgQTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Raising the limit may fail for lack of rights, which is why it is read back. Each temporary
    // stream closes at the end of its statement, so the new value is written before the read.
    std::ofstream("/proc/sys/kernel/msgmnb") << 1048576;
    std::ifstream("/proc/sys/kernel/msgmnb") >> limit_;
  }
  // The namespace's limit: queues above it keep what they had.
  static inline long limit_ = 0;
  void SetUp() override {
    // Does nothing in the first test; otherwise it makes sure the following init really resets the
    // table.
    ptMsgQShutdown();
    // ptMsgQShutdown leaves the system's queues in place, so they are removed by key. Otherwise
    // messages and capacities of one test would reach the next.
    for (key_t k = 100; k <= 105; ++k) {
      const int id = msgget(k, 0);
      if (id >= 0) msgctl(id, IPC_RMID, nullptr);
    }
    ASSERT_EQ(ptMsgQInit(), 0);
  }
  void TearDown() override { ptMsgQShutdown(); }

  // Reports a failed open but still returns -1, so the caller carries on. Read modes are opened
  // read-write here.
  PtMsgQHandle Open(int object, int mode) {
    const PtMsgQHandle h = ptMsgQOpen(object, mode, 1);
    EXPECT_GE(h, 0) << object << "/" << mode;
    return h;
  }
};

TEST_F(MsgQTest, OpenRefusalsAndHandles) {
  errno = 0;
  CaptureStdout();
  // The arguments are in range, so this refusal comes from the named queues below, which print
  // their text; errno is still EINVAL. The pairs further down fail this layer's own range check.
  EXPECT_EQ(ptMsgQOpen(PT_MSGQ_OBJ_APP_SUB3, PT_MSGQ_MODE_WRITE, 0), -1);
  EXPECT_EQ(GetCapturedStdout(), "Error1 : mq_open(invalid key or name)\n");
  EXPECT_EQ(errno, EINVAL);
  for (auto [o, m] : {std::pair{-1, 0}, {7, 0}, {0, -1}, {0, 4}}) {
    errno = 0;
    EXPECT_EQ(ptMsgQOpen(o, m, 0), -1) << o << "/" << m;
    EXPECT_EQ(errno, EINVAL);
  }
  const int before = QueueCount();
  const PtMsgQHandle w = Open(PT_MSGQ_OBJ_PROT_TX, PT_MSGQ_MODE_WRITE);
  // 4 << 16 | 2, that is 0x40002.
  EXPECT_EQ(w, PT_MSGQ_OBJ_PROT_TX << 16 | PT_MSGQ_MODE_WRITE);
  EXPECT_EQ(ptMsgQOpen(PT_MSGQ_OBJ_PROT_TX, PT_MSGQ_MODE_WRITE, 0), w);  // the same handle again
  const PtMsgQHandle r = Open(PT_MSGQ_OBJ_PROT_TX, PT_MSGQ_MODE_READ);
  EXPECT_EQ(r, PT_MSGQ_OBJ_PROT_TX << 16);
  errno = 0;
  EXPECT_EQ(ptMsgQOpen(PT_MSGQ_OBJ_PROT_TX, PT_MSGQ_MODE_READ, 1), -1);  // a second reader
  EXPECT_EQ(errno, EINVAL);
  // Two modes of one object, and the refused and repeated opens, add a single queue.
  EXPECT_EQ(QueueCount(), before + 1);

  // Closing never succeeds and the handle keeps working.
  EXPECT_EQ(ptMsgQClose(w), -1);
  std::uint8_t msg[PT_MSG_MAX_SIZE];
  // An empty payload is valid: the four header bytes travel alone.
  ASSERT_EQ(ptMsgSetHeader(msg, 0, 5, 0), 0);
  EXPECT_EQ(ptMsgQSend(w, msg), 0);
  EXPECT_EQ(ptMsgQReceive(r, msg, sizeof msg), 4);

  // The old handles are still well formed, but without an initialised table open, send and receive
  // all refuse.
  ptMsgQShutdown();
  errno = 0;
  EXPECT_EQ(ptMsgQOpen(PT_MSGQ_OBJ_PROT_TX, PT_MSGQ_MODE_WRITE, 0), -1);
  EXPECT_EQ(ptMsgQSend(w, msg), -1);
  EXPECT_EQ(ptMsgQReceive(r, msg, sizeof msg), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(MsgQTest, CapacitiesAfterTheStartUpOrder) {
  // The timer service's write handles come first, then the readers.
  for (int o : {PT_MSGQ_OBJ_PROT_RX, PT_MSGQ_OBJ_PROT_TX, PT_MSGQ_OBJ_APP_MAIN, PT_MSGQ_OBJ_APP_SUB1})
    Open(o, PT_MSGQ_MODE_WRITE);
  // Each expected size is the object's message count times 1024, as 20 * 1024 = 20480 for key 105.
  // Sizes above the namespace's limit are skipped.
  for (auto [key, bytes] : {std::pair{105, 20 * 1024}, {103, 60 * 1024}, {100, 80 * 1024}, {101, 40 * 1024}})
    if (bytes <= limit_) {
      EXPECT_EQ(StatKey(key).msg_qbytes, static_cast<msglen_t>(bytes)) << key;
    }
  // These are second opens of their objects and so carry no attributes.
  Open(PT_MSGQ_OBJ_PROT_RX, PT_MSGQ_MODE_READ_NB);
  Open(PT_MSGQ_OBJ_PROT_TX, PT_MSGQ_MODE_READ);
  const PtMsgQHandle app = Open(PT_MSGQ_OBJ_APP_MAIN, PT_MSGQ_MODE_READ_NB);
  // After the second open the three queues stand at 16384 bytes, whatever the first open gave
  // them. Key 101 was opened once and keeps its 40960.
  for (key_t k : {100, 103, 105}) EXPECT_EQ(StatKey(k).msg_qbytes, 16384u) << k;
  if (limit_ >= 40960) {
    EXPECT_EQ(StatKey(101).msg_qbytes, 40960u);
  }
  EXPECT_EQ(msgget(102, 0), -1);  // never created
  EXPECT_EQ(msgget(104, 0), -1);

  // "/msg/appmain" refuses once 16384 bytes wait.
  const PtMsgQHandle w = ptMsgQOpen(PT_MSGQ_OBJ_APP_MAIN, PT_MSGQ_MODE_WRITE, 0);
  // 1008 of these bytes are sent: with 12 fixed bytes and the 4-byte header a message is exactly
  // 1024 long, so sixteen fill 16384.
  const std::vector<std::uint8_t> data(1012, 0x55);
  int sent = 0;
  while (ptMsgPostAddrData(w, 5, 4, 2, nullptr, 0, data.data(), 1008) == 0) ++sent;
  EXPECT_EQ(sent, 16);  // 16 x 1024 bytes
  std::uint8_t msg[PT_MSG_MAX_SIZE];
  // Taking one message frees 1024 bytes, and the next full-size post uses them up. After that even
  // a 17-byte message is refused.
  ASSERT_EQ(ptMsgQReceive(app, msg, sizeof msg), 1024);
  EXPECT_EQ(ptMsgPostAddrData(w, 5, 4, 2, nullptr, 0, data.data(), 1008), 0);
  EXPECT_EQ(ptMsgPostAddrData(w, 5, 4, 2, nullptr, 0, data.data(), 1), -1);
}

TEST_F(MsgQTest, PostsNeedAReader) {
  const PtMsgQHandle main_w = Open(PT_MSGQ_OBJ_APP_MAIN, PT_MSGQ_MODE_WRITE);
  const PtMsgQHandle sub1_w = Open(PT_MSGQ_OBJ_APP_SUB1, PT_MSGQ_MODE_WRITE);
  EXPECT_EQ(ptMsgQIsReaderOpen(PT_MSGQ_OBJ_APP_MAIN), 0);
  errno = 0;
  // The write handle is good and the queue exists; only the missing reader makes the post fail.
  EXPECT_EQ(ptMsgPostAddrData(main_w, 5, 4, 2, nullptr, 0, "x", 1), -1);
  EXPECT_EQ(errno, EINVAL);
  const PtMsgQHandle main_r = Open(PT_MSGQ_OBJ_APP_MAIN, PT_MSGQ_MODE_READ_NB);
  EXPECT_EQ(ptMsgQIsReaderOpen(PT_MSGQ_OBJ_APP_MAIN), 1);
  EXPECT_EQ(ptMsgPostAddrData(main_w, 5, 4, 2, nullptr, 0, "x", 1), 0);
  errno = 0;
  EXPECT_EQ(ptMsgPostWords(sub1_w, 5, 0, 1, 2, 3), -1);  // appsub1 never has a reader
  EXPECT_EQ(errno, EINVAL);
  // Below the range, an object that is not open, and past the range.
  for (int o : {-1, 3, 7}) EXPECT_EQ(ptMsgQIsReaderOpen(o), 0);
  std::uint8_t msg[PT_MSG_MAX_SIZE];
  EXPECT_EQ(ptMsgQReceive(main_r, msg, sizeof msg), 4 + 12 + 1);
}

TEST_F(MsgQTest, LengthLimitsOfHeadersAndPosts) {
  std::uint8_t msg[PT_MSG_MAX_SIZE];
  EXPECT_EQ(ptMsgSetHeader(msg, 6, 7, 1020), 0);
  EXPECT_EQ(ptMsgSetHeader(msg, 6, 7, 1021), -1);
  // Source objects end at 6, so 7 is refused even with an empty payload.
  EXPECT_EQ(ptMsgSetHeader(msg, 7, 0, 0), -1);
  EXPECT_EQ(ptMsgSetHeader(nullptr, 0, 0, 0), -1);

  const PtMsgQHandle r = Open(PT_MSGQ_OBJ_PROT_TX, PT_MSGQ_MODE_READ);
  const PtMsgQHandle w = Open(PT_MSGQ_OBJ_PROT_TX, PT_MSGQ_MODE_WRITE);
  std::uint8_t addr[10];
  ptMcastAddrTlv(addr);
  const std::vector<std::uint8_t> data(2000, 0xA5);
  // 12 + 10 + 998 is the limit of 1020; one more byte of data is refused.
  EXPECT_EQ(ptMsgPostAddrData(w, 0, 5, 1, addr, 10, data.data(), 998), 0);
  EXPECT_EQ(ptMsgPostAddrData(w, 0, 5, 1, addr, 10, data.data(), 999), -1);
  // In 16 bits the two lengths would add up to 16 and look harmless. The refusal must come before
  // any copy, as the buffer holds only 2000 bytes.
  EXPECT_EQ(ptMsgPostAddrData(w, 0, 5, 1, data.data(), 0xFFF0, data.data(), 0x20), -1);  // no wrap
  EXPECT_EQ(ptMsgPostAddrData(w, 0, 5, 1, nullptr, 10, data.data(), 1), -1);
  EXPECT_EQ(ptMsgPostAddrData(w, 0, 5, 1, addr, 10, nullptr, 1), -1);
  EXPECT_EQ(ptMsgPostAddrData(w, 7, 5, 1, addr, 10, data.data(), 1), -1);
  // Of the posts above only the 998-byte one was queued, so the second receive finds nothing.
  ASSERT_EQ(ptMsgQReceive(r, msg, sizeof msg), 1024);
  EXPECT_EQ(ptMsgQReceive(r, msg, sizeof msg), -1);

  // The handle layer sends 4 + the header's length and refuses more.
  ptMsgSetHeader(msg, 0, 5, 1020);
  // Patched by hand, because ptMsgSetHeader will not write 1021. The length is big-endian: 0x03
  // 0xFD.
  msg[2] = 0x03;
  msg[3] = 0xFD;  // 1021
  errno = 0;
  EXPECT_EQ(ptMsgQSend(w, msg), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(MsgQTest, PrioritiesAndEmptyQueues) {
  const PtMsgQHandle r = Open(PT_MSGQ_OBJ_PROT_RX, PT_MSGQ_MODE_READ_NB);
  const PtMsgQHandle w = Open(PT_MSGQ_OBJ_PROT_RX, PT_MSGQ_MODE_WRITE);
  std::uint8_t msg[PT_MSG_MAX_SIZE];
  // A write handle is accepted for receiving too; the mode does not matter and the call returns at
  // once.
  for (PtMsgQHandle h : {r, w}) EXPECT_EQ(ptMsgQReceive(h, msg, sizeof msg), -1);  // empty, any mode
  ptMsgSetHeader(msg, 5, 0, 0);
  CaptureStdout();
  // Priority 32 passes the check of this layer and fails in ptMqSend, which prints the queue id.
  // 33 is stopped earlier and prints nothing.
  EXPECT_EQ(ptMsgQSendPrio(w, msg, 32), -1);  // passes here, refused below
  char want[40];
  // The id differs from run to run, so it is looked up by key for the expected text.
  std::snprintf(want, sizeof want, "Error1 : mq_send(%d)\n", msgget(105, 0));
  EXPECT_EQ(GetCapturedStdout(), want);
  CaptureStdout();
  errno = 0;
  EXPECT_EQ(ptMsgQSendPrio(w, msg, 33), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(GetCapturedStdout(), "");

  // Kind 1 goes first at priority 16, kind 2 second at 20. The reader gets kind 2 first, and byte
  // 1 of the header tells them apart.
  ptMsgSetHeader(msg, 5, 1, 0);
  ASSERT_EQ(ptMsgQSend(w, msg), 0);
  ptMsgSetHeader(msg, 5, 2, 0);
  ASSERT_EQ(ptMsgQSendPrio(w, msg, 20), 0);
  unsigned prio = 0;
  ASSERT_EQ(ptMsgQReceivePrio(r, msg, sizeof msg, &prio), 4);
  EXPECT_EQ(msg[1], 2);
  EXPECT_EQ(prio, 20u);
  ASSERT_EQ(ptMsgQReceivePrio(r, msg, sizeof msg, &prio), 4);
  EXPECT_EQ(msg[1], 1);
  EXPECT_EQ(prio, 16u);
}

TEST_F(MsgQTest, ReceivedLengthMustMatchTheHeader) {
  const PtMsgQHandle r = Open(PT_MSGQ_OBJ_APP_MAIN, PT_MSGQ_MODE_READ_NB);
  const PtMsgQHandle w = Open(PT_MSGQ_OBJ_APP_MAIN, PT_MSGQ_MODE_WRITE);
  // The raw queue id lets the test plant messages that ptMsgQSend could not produce.
  const int qid = msgget(100, 0);
  std::uint8_t msg[PT_MSG_MAX_SIZE] = {};
  // A foreign message whose header claims more than it holds, then one
  // shorter than a header, then a good one.
  ptMsgSetHeader(msg, 5, 4, 500);
  // The header says 500, so 504 bytes are expected and 20 arrive. The next message has no room for
  // a length field at all.
  ASSERT_EQ(ptMqSend(qid, msg, 20, 16), 0);
  ASSERT_EQ(ptMqSend(qid, msg, 3, 16), 0);
  ASSERT_EQ(ptMsgPostAddrData(w, 5, 4, 2, nullptr, 0, "abc", 3), 0);
  errno = 0;
  EXPECT_EQ(ptMsgQReceive(r, msg, sizeof msg), -1);
  EXPECT_EQ(errno, EBADMSG);
  EXPECT_EQ(ptMsgQReceive(r, msg, sizeof msg), -1);
  // 4 + 12 + 3 bytes. The two bad messages were taken off the queue and do not hold up the good
  // one behind them.
  EXPECT_EQ(ptMsgQReceive(r, msg, sizeof msg), 19);

  // A buffer smaller than the message: the message is not handed out cut.
  ASSERT_EQ(ptMsgPostAddrData(w, 5, 4, 2, nullptr, 0, "abcdef", 6), 0);
  // The pattern shows whether anything is written past the 10 bytes offered.
  std::memset(msg, 0xEE, sizeof msg);
  errno = 0;
  // The message is 22 bytes long, more than the 10 on offer, so its header disagrees with what was
  // received.
  EXPECT_EQ(ptMsgQReceive(r, msg, 10), -1);
  EXPECT_EQ(errno, EBADMSG);
  EXPECT_EQ(msg[10], 0xEE);
  // The size is taken as 16 bits: 65540 is 4, and 3 is refused.
  ASSERT_EQ(ptMsgPostWords(w, 6, 1, 1, 2, 3), 0);
  // Four bytes of room hold the header only, while it announces a payload of 12.
  EXPECT_EQ(ptMsgQReceive(r, msg, 65540), -1);
  errno = 0;
  EXPECT_EQ(ptMsgQReceive(r, msg, 3), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(ptMsgQReceive(r, nullptr, 1024), -1);
}

TEST_F(MsgQTest, TwoThreadsExchangeWithoutWaiting) {
  const PtMsgQHandle r = Open(PT_MSGQ_OBJ_PROT_TX, PT_MSGQ_MODE_READ);
  const PtMsgQHandle w = Open(PT_MSGQ_OBJ_PROT_TX, PT_MSGQ_MODE_WRITE);
  constexpr int kCount = 3000;
  std::atomic<int> got{0};
  std::thread reader([&] {
    std::uint8_t msg[PT_MSG_MAX_SIZE];
    int expect = 0;
    while (expect < kCount) {
      // An empty queue is no error here: receives never wait, so the reader polls.
      if (ptMsgQReceive(r, msg, sizeof msg) < 0) continue;
      std::uint32_t code = 0;
      const std::uint8_t* data = nullptr;
      std::uint16_t dlen = 0;
      ASSERT_EQ(ptMsgGetAddrData(msg, &code, nullptr, nullptr, &data, &dlen), 0);
      // The code carries the sender's counter, so a lost, doubled or reordered message shows up at
      // once.
      ASSERT_EQ(code, static_cast<std::uint32_t>(expect));  // first in, first out
      ASSERT_EQ(dlen, expect % 50);
      ++expect;
      got = expect;
    }
  });
  std::uint8_t data[64] = {};
  // i moves on only after a successful post. A full queue makes the same message be tried again,
  // which keeps the sequence without gaps. Lengths run from 0 to 49 and stay inside the 64-byte
  // buffer.
  for (int i = 0; i < kCount;)
    if (ptMsgPostAddrData(w, 0, 5, static_cast<std::uint32_t>(i), nullptr, 0, data,
                          static_cast<std::uint16_t>(i % 50)) == 0)
      ++i;
  reader.join();
  EXPECT_EQ(got.load(), kCount);
}

// --- the message layer alone ---

TEST(MsgLayout, AddrDataInPlaceAndCopied) {
  std::uint8_t msg[PT_MSG_MAX_SIZE];
  // Ten bytes of group and port elements, then the eight of the MAC element.
  std::uint8_t addr[18];
  ptMcastAddrTlv(addr);
  const std::uint8_t mac[8] = {PT_ADDR_TAG_MAC, 6, 2, 0, 0, 0x10, 0x10, 0x14};
  std::memcpy(addr + 10, mac, 8);
  const int n = ptMsgBuildAddrData(msg, 0x01020304, addr, 18, "hello", 5);
  ASSERT_EQ(n, 12 + 18 + 5);
  // The builder returns the payload length but leaves the header alone. The readers rely on the
  // header, so it has to be set before they are called.
  ASSERT_EQ(ptMsgSetHeader(msg, 0, 5, static_cast<unsigned>(n)), 0);
  std::uint32_t code = 0;
  const std::uint8_t *a = nullptr, *d = nullptr;
  std::uint16_t alen = 0, dlen = 0;
  ASSERT_EQ(ptMsgGetAddrData(msg, &code, &a, &alen, &d, &dlen), 0);
  EXPECT_EQ(code, 0x01020304u);
  // The address follows the 4-byte header, the code and two 16-bit fields. Two more such fields
  // precede the data, hence 16 + 18 below.
  EXPECT_EQ(a, msg + 12);
  EXPECT_EQ(alen, 18);
  EXPECT_EQ(d, msg + 16 + 18);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d), dlen), "hello");
  EXPECT_EQ(ptMsgGetAddrData(msg, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  std::uint32_t c2 = 0;
  ASSERT_EQ(ptMsgGetCode(msg, &c2), 0);
  EXPECT_EQ(c2, code);

  std::uint8_t abuf[18], dbuf[5];
  EXPECT_EQ(ptMsgCopyAddrData(msg, &code, abuf, 18, &alen, dbuf, 5, &dlen), 0);
  EXPECT_EQ(std::memcmp(abuf, addr, 18), 0);
  // One byte short in either buffer refuses the whole copy.
  EXPECT_EQ(ptMsgCopyAddrData(msg, &code, abuf, 17, &alen, dbuf, 5, &dlen), -1);  // too small
  EXPECT_EQ(ptMsgCopyAddrData(msg, &code, abuf, 18, &alen, dbuf, 4, &dlen), -1);

  // No address: a null pointer and the data at offset 16.
  ASSERT_EQ(ptMsgBuildAddrData(msg, 9, nullptr, 0, "xy", 2), 14);
  ptMsgSetHeader(msg, 5, 4, 14);
  ASSERT_EQ(ptMsgGetAddrData(msg, &code, &a, &alen, &d, &dlen), 0);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(d, msg + 16);
  // Lengths that reach past the payload are refused.
  ptMsgSetHeader(msg, 5, 4, 13);
  EXPECT_EQ(ptMsgGetAddrData(msg, &code, &a, &alen, &d, &dlen), -1);
  ptMsgSetHeader(msg, 5, 4, 14);
  // With three address bytes the second length field would start at payload offset 13 and end
  // beyond 14. The low byte is written first, as a little-endian processor stores it.
  msg[4 + 6] = 3;  // A = 3, leaving D's field outside
  msg[4 + 7] = 0;
  EXPECT_EQ(ptMsgGetAddrData(msg, &code, &a, &alen, &d, &dlen), -1);
  // Less than the 12 fixed bytes, so not even the length fields are complete.
  ptMsgSetHeader(msg, 5, 4, 11);
  EXPECT_EQ(ptMsgGetAddrData(msg, &code, &a, &alen, &d, &dlen), -1);
  EXPECT_EQ(ptMsgGetAddrData(nullptr, &code, &a, &alen, &d, &dlen), -1);
}

TEST(MsgLayout, OtherLayoutsRoundTripAndRefuseShortPayloads) {
  std::uint8_t msg[PT_MSG_MAX_SIZE];
  const std::uint8_t* d = nullptr;
  std::uint16_t len = 0;
  std::uint32_t v = 0, c = 0;

  // This builder counts the header in: 4 + 12. The header still has to state 12.
  EXPECT_EQ(ptMsgBuildWords(msg, 7, 8, 9), 16);
  ptMsgSetHeader(msg, 6, 1, 12);
  std::uint32_t w[3];
  ASSERT_EQ(ptMsgGetWordArray(msg, w), 0);
  EXPECT_EQ(w[0] + w[1] + w[2], 24u);
  ptMsgSetHeader(msg, 6, 1, 11);
  EXPECT_EQ(ptMsgGetWords(msg, &v, &v, &v), -1);

  ASSERT_EQ(ptMsgBuildRaw(msg, "raw!", 4), 4);
  ptMsgSetHeader(msg, 0, 0, 4);
  ASSERT_EQ(ptMsgGetRaw(msg, &d, &len), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d), len), "raw!");
  char out[4];
  // Three bytes of room for four of data.
  EXPECT_EQ(ptMsgCopyRaw(msg, out, 3, &len), -1);
  EXPECT_EQ(ptMsgCopyRaw(msg, out, 4, &len), 0);

  ASSERT_EQ(ptMsgBuildValueData(msg, 0xBEEF, "vd", 2), 6);
  ptMsgSetHeader(msg, 0, 0, 6);
  ASSERT_EQ(ptMsgGetValueData(msg, &v, &d, &len), 0);
  EXPECT_EQ(v, 0xBEEFu);
  EXPECT_EQ(len, 2);
  // Too short for the 4-byte value itself.
  ptMsgSetHeader(msg, 0, 0, 3);
  EXPECT_EQ(ptMsgGetValueData(msg, &v, &d, &len), -1);

  ASSERT_EQ(ptMsgBuildCodeValueData(msg, 3, 4, "cvd", 3), 15);
  ptMsgSetHeader(msg, 0, 0, 15);
  ASSERT_EQ(ptMsgGetCodeValueData(msg, &c, &v, &d, &len), 0);
  // 3 + 4 + a length of 3.
  EXPECT_EQ(c + v + len, 10u);
  EXPECT_EQ(d, msg + 16);
  ptMsgSetHeader(msg, 0, 0, 14);  // D = 3 reaches past it
  EXPECT_EQ(ptMsgGetCodeValueData(msg, &c, &v, &d, &len), -1);
  char cv[3];
  ptMsgSetHeader(msg, 0, 0, 15);
  EXPECT_EQ(ptMsgCopyCodeValueData(msg, &c, &v, cv, 3, &len), 0);
  // The same message read in the other layout: everything after the first word, 15 - 4 = 11 bytes,
  // counts as data and does not fit into 3.
  EXPECT_EQ(ptMsgCopyValueData(msg, &v, cv, 3, &len), -1);  // 11 bytes after the value

  // Each length makes a payload of 1021: 1021, 4 + 1017 and 12 + 1009. The check must come before
  // the copy, because the literal is far shorter than the length claimed.
  EXPECT_EQ(ptMsgBuildRaw(msg, "x", 1021), -1);
  EXPECT_EQ(ptMsgBuildValueData(msg, 0, "x", 1017), -1);
  EXPECT_EQ(ptMsgBuildCodeValueData(msg, 0, 0, "x", 1009), -1);
  // The result is the offset for the next append. Offset 3 lies in the header, and 1023 + 2 ends
  // past 1024.
  EXPECT_EQ(ptMsgAppend(msg, 4, "ab", 2), 6);
  EXPECT_EQ(ptMsgAppend(msg, 3, "ab", 2), 0);
  EXPECT_EQ(ptMsgAppend(msg, 1023, "ab", 2), 0);
}

TEST(MsgLayout, AddressElements) {
  // Elements start at 0 (IPv4), 6 (port), 10 (MAC) and 18. The last one announces five value bytes
  // where one is left.
  const std::uint8_t block[] = {2, 4, 10, 10, 10, 2, 7, 2, 0xD4, 0x15, 1, 6, 2, 0, 0, 0, 0, 1, 9, 5, 1};
  const struct {
    int len;
    std::uint8_t tag;
    int want;
  } cases[] = {
      {sizeof block, 2, 0},
      {sizeof block, 7, 6},
      {sizeof block, 1, 10},
      {sizeof block, 9, -1},  // its value reaches past the block
      {17, 1, -1},            // the MAC is cut by the length
      {18, 1, 10},
      {0, 2, -1},
      {1, 2, -1},
      {5, 2, -1},
      {-1, 2, -1},
  };
  // A hit gives the offset of the tag, not of the value. The MAC element ends at 18, so length 18
  // finds it and 17 does not; length 1 holds a tag without its length byte.
  for (const auto& c : cases) EXPECT_EQ(ptAddrTlvFind(block, c.len, c.tag), c.want) << c.len << " " << int(c.tag);
  EXPECT_EQ(ptAddrTlvFind(nullptr, 10, 2), -1);
  EXPECT_EQ(ptAddrTlvGet(block, sizeof block, 7), block + 6);
  EXPECT_EQ(ptAddrTlvGet(block, sizeof block, 3), nullptr);

  std::uint8_t g[10];
  EXPECT_EQ(ptMcastAddrTlv(g), 10);
  EXPECT_EQ(ptMcastAddrTlv(nullptr), 0);
  std::uint32_t ip;
  std::uint16_t port;
  // Copied out because the values sit at arbitrary offsets in a byte array, where a direct wider
  // read might be misaligned.
  std::memcpy(&ip, g + 2, 4);
  std::memcpy(&port, g + 8, 2);
  EXPECT_EQ(ip, 0xEF141332u);  // 239.20.19.50 in the processor's order
  EXPECT_EQ(port, 6254);
  EXPECT_EQ(ptAddrTlvFind(g, 10, PT_ADDR_TAG_PORT), 6);
}

TEST_F(MsgQTest, MulticastPostNamesTheGroup) {
  const PtMsgQHandle r = Open(PT_MSGQ_OBJ_PROT_TX, PT_MSGQ_MODE_READ);
  const PtMsgQHandle w = Open(PT_MSGQ_OBJ_PROT_TX, PT_MSGQ_MODE_WRITE);
  ASSERT_EQ(ptMsgPostMulticast(w, 0, "reg", 3), 0);
  std::uint8_t msg[PT_MSG_MAX_SIZE];
  // Header, fixed fields, the group's address block and three bytes of data: 29.
  ASSERT_EQ(ptMsgQReceive(r, msg, sizeof msg), 4 + 12 + 10 + 3);
  EXPECT_EQ(msg[1], 5);
  std::uint32_t code = 0;
  const std::uint8_t* a = nullptr;
  std::uint16_t alen = 0;
  ASSERT_EQ(ptMsgGetAddrData(msg, &code, &a, &alen, nullptr, nullptr), 0);
  EXPECT_EQ(code, 3u);
  std::uint8_t g[10];
  // Built afresh, so the block that went through the queue is compared with what the message layer
  // writes itself.
  ptMcastAddrTlv(g);
  ASSERT_EQ(alen, 10);
  EXPECT_EQ(std::memcmp(a, g, 10), 0);
}

}  // namespace
