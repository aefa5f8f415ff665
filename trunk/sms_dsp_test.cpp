// The SMS DSP templates as bytes, their senders (rounding, padding, the
// patch-and-send step), the per-port protocol sets and the
// transmit-complete steps.
#include "trunk/sms_dsp.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/sim_root.h"
#include "vapi/dmgr.h"
#include "vapi/gtl_msg.h"
#include "vapi/vapi_conn.h"
#include "vapi/vapi_init.h"
#include "vapi/vcore_hdl_testutil.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads blank-separated hex tokens, so "0A 00" gives the bytes 10 and 0. An empty string gives no
// bytes, and a token that is not hex makes stoul throw, which fails the test.
Bytes Hex(const std::string& s) {
  Bytes b;
  std::istringstream in(s);
  std::string tok;
  while (in >> tok) b.push_back(static_cast<std::uint8_t>(std::stoul(tok, nullptr, 16)));
  return b;
}

// The 51 records as the DSP expects them.
const char* const kGolden[SMS_DSP_TEMPLATES] = {
      "0A 00 00 02 04 88 00 00 07 00",
      "0A 00 00 02 04 88 00 00 09 00",
      "0A 00 00 02 04 88 00 00 0B 00",
      "0A 00 00 02 B1 80 00 00 03 00",
      "0A 00 00 02 01 88 00 00 03 93",
      "0C 00 00 02 01 88 00 00 83 92 FF 00",
      "0A 00 00 02 01 88 00 00 03 94",
      "0C 00 00 02 01 88 00 00 03 95 00 00",
      "0E 00 00 02 01 88 00 00 83 96 00 D0 00 00",
      "0A 00 00 02 01 88 00 00 03 91",
      "0A 00 00 02 01 88 00 00 04 00",
      "0A 00 00 02 01 88 00 00 04 12",
      "0A 00 00 02 01 88 00 00 04 13",
      "10 00 00 02 01 88 00 00 04 14 04 00 1F 01 00 00",
      "10 00 00 02 01 88 00 00 04 15 04 00 1F 01 00 00",
      "0A 00 00 02 01 88 00 00 04 16",
      "0A 00 00 02 01 88 00 00 04 17",
      "0A 00 00 02 01 88 00 00 04 10",
      "14 00 00 02 01 88 00 00 05 11 03 01 01 11 04 31 31 30 31 00",
      "0E 00 00 02 01 88 00 00 05 11 0D 01 01 00",
      "0A 00 00 02 01 88 00 00 05 13",
      "12 00 00 02 3B 80 00 00 11 03 01 01 11 04 31 31 30 31",
      "08 00 00 02 3C 80 00 00",
      "0C 00 00 02 3B 80 00 00 11 0D 01 00",
      "0A 00 00 02 3B 80 00 00 13 0C",
      "3C 00 00 02 3A 80 00 00 01 08 B6 00 01 01 2C 00 00 B4 02 06 D4 00 01 00 64 00 03 0A 08 52 0A BE 50 00 D4 00 D4 00 04 0A 61 64 28 00 C8 00 01 01 2C 00 09 08 03 00 00 00 01 2C 00 50",
      "3C 00 00 02 3A 80 00 00 01 08 B6 00 01 01 2C 00 00 B4 02 06 D4 00 01 00 64 00 03 0A 08 52 0A BE 50 00 D4 00 D4 00 04 0A 61 64 28 00 C8 00 01 01 2C 00 09 08 04 00 00 00 01 2C 00 50",
      "32 00 00 02 3A 80 00 00 01 08 00 00 00 01 2C 00 00 B4 02 06 00 00 00 00 50 00 03 0A 08 52 0A BE 50 00 D4 00 D4 00 04 0A 61 64 28 00 64 00 01 01 2C 00",
      "34 00 00 02 AE 80 00 00 01 02 00 00 02 06 02 00 00 00 00 00 03 04 00 C0 00 60 04 02 00 18 05 06 0D 14 3C 00 70 00 06 02 00 00 07 02 00 50 08 04 00 C0 00 18",
      "34 00 00 02 AE 80 00 00 01 02 00 00 02 06 02 00 00 00 00 00 03 04 00 C0 00 18 04 02 00 18 05 06 0D 64 3C 00 70 00 06 02 00 00 07 02 00 18 08 04 00 C0 00 18",
      "2A 00 00 02 AE 80 00 00 01 02 00 00 02 06 02 00 00 00 00 00 03 04 00 C0 00 18 04 02 00 18 05 06 0D 14 3C 00 8E 00 06 02 00 00",
      "0A 00 00 02 5B 80 00 00 41 00",
      "0A 00 00 02 04 88 00 00 06 00",
      "0A 00 00 02 04 88 00 00 08 00",
      "0A 00 00 02 04 88 00 00 0A 00",
      "0C 00 00 02 05 80 00 00 00 00 00 00",
      "12 00 00 02 5A 80 00 00 0C 00 0C 00 0C 00 0C 00 0C 00",
      "0A 00 00 02 00 80 00 00 00 00",
      "0A 00 00 02 10 00 00 00 02 00",
      "0E 00 00 02 01 80 00 00 3B 05 00 7C 04 00",
      "16 00 00 02 00 80 00 00 01 00 80 00 00 00 00 00 00 00 12 34 56 78",
      "0A 00 00 02 5B 80 00 00 00 20",
      "10 00 00 02 16 91 00 00 01 00 00 00 26 00 08 00",
      "1A 00 00 02 17 91 00 00 06 00 4B 00 00 00 14 00 00 00 3C 08 67 08 A2 0A DA 0A",
      "0E 00 00 02 01 80 00 00 3B 14 00 7C 04 00",
      "26 00 00 02 17 91 00 00 06 00 C4 09 00 00 28 00 00 00 4A 01 6C 02 4A 01 6C 02 00 00 00 00 00 00 00 00 2C 01 00 00",
      "26 00 00 02 17 91 00 00 0E 01 9E 07 02 08 28 00 00 00 68 01 30 02 00 00 00 00 00 00 00 00 00 00 00 00 2C 01 00 00",
      "26 00 00 02 17 91 00 00 06 02 C2 01 26 02 28 00 00 00 A4 01 80 02 A4 01 80 02 00 00 00 00 00 00 00 00 2C 01 00 00",
      "26 00 00 02 17 91 00 00 00 03 C2 01 26 02 28 00 00 00 BE 00 A3 01 00 00 00 00 00 00 00 00 00 00 00 00 2C 01 00 00",
      "10 00 00 02 16 91 00 00 0F 00 02 00 24 00 06 00",
      "20 00 00 02 98 80 00 00 01 00 00 00 82 00 32 00 00 00 00 00 0A 00 01 02 03 04 05 06 07 08 09 0D",
};

// The whole fixed-size row as it stands now, earlier patches and the bytes behind the record
// included. Its size is therefore SMS_DSP_ROW, not the record's length, which is in byte 0.
Bytes Row(int i) {
  std::uint8_t r[SMS_DSP_ROW];
  smsTemplateRow(i, r);
  return Bytes(r, r + SMS_DSP_ROW);
}

// What the senders handed to the library.
struct Sent {
  std::uint32_t id;
  std::uint8_t level;
  std::uint16_t flags, channel, bufferSize;
  std::uint32_t bodyLength;
  // A copy, so the checks can run after the send has returned.
  Bytes body;
};
// Guards the appends when two threads send at once. The tests read g_sent without it, which holds
// only once the sending threads are joined.
std::mutex g_sentLock;
std::vector<Sent> g_sent;
// Stands in for the library behind smsPassThruSeam(). The 0 it returns is what the senders pass on
// as their own status, so a test that sees 0 knows the send got this far.
int Record(std::uint32_t id, std::uint8_t level, GtlMessage* m) {
  std::lock_guard lk(g_sentLock);
  g_sent.push_back({id, level, m->flags, m->channel, m->buffer_size, m->body_length,
                    Bytes(m->body, m->body + m->body_length)});
  return 0;
}

// Which row a sent record is (by its bytes), -1 for none.
int RowOf(const Bytes& body) {
  for (int i = 0; i < SMS_DSP_TEMPLATES; ++i) {
    const Bytes r = Row(i);
    // Compares only as many bytes as were sent, so the padding must match the zeros behind the
    // record in the row. Byte 0 holds the length, which keeps a short record from passing for the
    // start of a longer one. Rows are read in their present state: a body sent before a later
    // patch no longer matches its row.
    if (std::equal(body.begin(), body.end(), r.begin())) return i;
  }
  return -1;
}

// Puts Record in place of the library call for each test and undoes the per-port state afterwards.
// Changes to the template rows are not undone here; a test that patches a row has to restore it
// itself.
class SmsSenders : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = smsPassThruSeam();
    smsPassThruSeam() = Record;
    g_sent.clear();
  }
  void TearDown() override {
    smsPassThruSeam() = saved_;
    // Protocol choice and timers live outside the fixture and would carry over.
    // ProtocolIsChosenPerPort, for one, expects port 0 on protocol 1 before it selects anything.
    for (int p = 0; p < PSTN_MAX_PORTS; ++p) {
      smsSelectProtocol(p, 1);
      smsTimerStop("sms", p);
    }
  }
  std::vector<int> Rows() {
    std::vector<int> r;
    for (const Sent& s : g_sent) r.push_back(RowOf(s.body));
    return r;
  }
  SmsPassThruFn saved_ = nullptr;
};

TEST(SmsTemplates, EveryRowByteForByteThenZeros) {
  for (int i = 0; i < SMS_DSP_TEMPLATES; ++i) {
    const Bytes want = Hex(kGolden[i]);
    const Bytes row = Row(i);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), row.begin())) << "row " << i;
    // The length counts the header too: row 5 starts with 0C and is 12 bytes long.
    EXPECT_EQ(row[0], want.size()) << "row " << i << ": the length byte";
    // The senders' rounding and RowOf both rely on this zero tail.
    for (std::size_t b = want.size(); b < row.size(); ++b) ASSERT_EQ(row[b], 0) << "row " << i << " byte " << b;
  }
}

TEST_F(SmsSenders, EachRowGoesRoundedToFourWithZeroPadding) {
  for (int i = 0; i < SMS_DSP_TEMPLATES; ++i) {
    // Emptied for each row, so g_sent[0] is this row's record and exactly one is left after the
    // loop.
    g_sent.clear();
    const std::size_t len = Hex(kGolden[i]).size();
    ASSERT_EQ(smsPassThruCmd(i, 6), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    const Sent& s = g_sent[0];
    EXPECT_EQ(s.id, 6u);
    EXPECT_EQ(s.level, VAPI_LEVEL_CONN);
    EXPECT_EQ(s.flags, 11);
    EXPECT_EQ(s.channel, 0);
    // Rounds up to a multiple of four: a record of 10 bytes goes as 12, one of 18 as 20, and one
    // of 60 stays at 60.
    EXPECT_EQ(s.bufferSize, (len + 3) & 0xFC) << "row " << i;
    EXPECT_EQ(s.bodyLength, s.bufferSize);
    EXPECT_EQ(RowOf(s.body), i);
  }
  EXPECT_EQ(smsPassThruCmd(51, 0), VAPI_ERR_INVALID_PARAM);
  EXPECT_EQ(smsPassThruCmd(-1, 0), VAPI_ERR_INVALID_PARAM);
  // The one record is row 50's, from the last pass of the loop above.
  EXPECT_EQ(g_sent.size(), 1u) << "nothing sent for a row outside the table";
}

TEST_F(SmsSenders, FrameOfExactSizeIsPaddedFromZerosNotReadPast) {
  // Both ends of the accepted range 8..252 and their neighbours. 253 would round to 256, which the
  // mask 0xFC turns into 0. 0x10A has the low byte 10, so it is refused only if the high byte of
  // the length is looked at as well.
  struct Case {
    std::uint16_t length;
    int status;
    std::uint16_t size;
  } cases[] = {{10, 0, 12}, {13, 0, 16}, {8, 0, 8}, {252, 0, 252},
               {7, VAPI_ERR_INVALID_PARAM, 0}, {253, VAPI_ERR_INVALID_PARAM, 0}, {0x10A, VAPI_ERR_INVALID_PARAM, 0}};
  for (const Case& c : cases) {
    // Sized by the low byte alone, so 0x10A gets 10 bytes and reading the 266 it claims would run
    // off the block. At least 2, to leave room for the length field.
    g_sent.clear();
    // Exactly the record's bytes on the heap: ASan sees any read past it.
    const std::size_t n = std::max<std::size_t>(2, c.length & 0xFF);
    auto frame = std::make_unique<std::uint8_t[]>(n);
    // In the padded cases, 10 and 13, this makes every byte after the length nonzero, so the data
    // cannot be mistaken for padding.
    for (std::size_t i = 0; i < n; ++i) frame[i] = static_cast<std::uint8_t>(0xA0 + i);
    frame[0] = static_cast<std::uint8_t>(c.length);
    frame[1] = static_cast<std::uint8_t>(c.length >> 8);
    EXPECT_EQ(smsPassThruFrame(frame.get(), 2), c.status) << c.length;
    if (c.status != 0) {
      EXPECT_TRUE(g_sent.empty()) << c.length;
      continue;
    }
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].bufferSize, c.size);
    EXPECT_TRUE(std::equal(frame.get(), frame.get() + n, g_sent[0].body.begin()));
    for (std::size_t i = n; i < c.size; ++i) EXPECT_EQ(g_sent[0].body[i], 0) << "padding of " << c.length;
  }
}

TEST_F(SmsSenders, PatchStaysInTheRowAndNoSendCarriesAHalfPatch) {
  // Kept for the restore at the end: a patch stays in the row, and the tests that compare rows
  // with kGolden would fail on it.
  const Bytes before = Row(5);
  const SmsTplPatch p[] = {{10, 0x11}, {11, 0x22}};
  ASSERT_EQ(smsPassThruPatched(5, 0, p), 0);
  EXPECT_EQ(Row(5)[10], 0x11);
  EXPECT_EQ(Row(5)[11], 0x22);
  ASSERT_EQ(smsPassThruCmd(5, 0), 0);
  EXPECT_EQ(g_sent.back().body[10], 0x11) << "the last change is what goes";
  // Two threads patch both cause bytes with their own value and send.
  g_sent.clear();
  // Each thread writes one value to both bytes, so a record with 0x33 beside 0x44 would show that
  // a patch or send came in between the other thread's patch and its send.
  auto run = [](std::uint8_t v) {
    for (int i = 0; i < 300; ++i) {
      const SmsTplPatch q[] = {{10, v}, {11, v}};
      smsPassThruPatched(5, 1, q);
    }
  };
  std::thread a(run, 0x33), b(run, 0x44);
  a.join();
  b.join();
  // Two threads with 300 sends each; the full count shows that no send was refused or lost.
  ASSERT_EQ(g_sent.size(), 600u);
  for (const Sent& s : g_sent) ASSERT_EQ(s.body[10], s.body[11]) << "a send between two patch bytes";
  // Restoring also sends the row, which adds a record to g_sent; the next SetUp clears it. An
  // ASSERT that fails earlier skips this step and leaves the row patched.
  const SmsTplPatch restore[] = {{10, before[10]}, {11, before[11]}};
  smsPassThruPatched(5, 0, restore);
}

TEST_F(SmsSenders, ProtocolIsChosenPerPort) {
  EXPECT_EQ(smsPortProtocol(0), 1) << "protocol 1 before any selection";
  EXPECT_EQ(smsSelectProtocol(1, 2), 0);
  EXPECT_EQ(smsSelectProtocol(2, 3), 0);
  struct Bad {
    int port, protocol;
  } bad[] = {{1, 0}, {1, 4}, {-1, 2}, {8, 2}};
  for (const Bad& b : bad) EXPECT_EQ(smsSelectProtocol(b.port, b.protocol), 1) << b.port << "/" << b.protocol;
  EXPECT_EQ(smsPortProtocol(0), 1) << "another port's selection leaves this one";
  EXPECT_EQ(smsPortProtocol(1), 2) << "a refused selection keeps the set";
  EXPECT_EQ(smsPortProtocol(2), 3);
  EXPECT_EQ(smsPortOps(1).receive, smsRcvEvtData_P2);
  EXPECT_EQ(smsPortOps(2).start, smsScToTeReq_KT);
  // A port out of range gets protocol 1's set instead of an error.
  EXPECT_EQ(smsPortOps(99).protocol, 1);
}

// Only fills the callback argument; the test looks at the timer's flag, ticks and reason.
int NoCallback(int, int) { return 0; }

TEST_F(SmsSenders, TransmitCompleteStepsPerProtocol) {
  struct Case {
    int protocol;
    std::vector<int> rows;
    bool restarts;
  } cases[] = {{1, {28, 0}, false}, {2, {29, 1}, true}, {3, {0, 28}, false}};
  for (const Case& c : cases) {
    g_sent.clear();
    // Protocol 2 leaves the timer running, so without this the case for protocol 3 would start
    // with it on.
    smsTimerStop("sms", 3);
    ASSERT_EQ(smsSelectProtocol(3, c.protocol), 0);
    // Saved but not started. Only a protocol whose txComplete restarts the saved timer has it
    // running afterwards.
    ASSERT_EQ(smsTimerSave("sms", 3, 40, 0, 7, NoCallback), 0);
    smsPortOps(3).txComplete(3, nullptr);
    EXPECT_EQ(Rows(), c.rows) << "protocol " << c.protocol;
    const SmsTimer run = smsTimerRunning(3);
    // The 40 ticks and reason 7 show that the running timer is the saved one and not some other.
    EXPECT_EQ(run.flag == 1 && run.ticks == 40 && run.reason == 7, c.restarts) << "protocol " << c.protocol;
    for (const Sent& s : g_sent) EXPECT_EQ(s.id, 3u);
  }
}

// Every row through the library to the simulated DSP: what it logs is the
// record, padded with zero words to the rounded size.
class SmsTemplatesOnTheDsp : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::internal::CaptureStdout();
    const std::int32_t st = VAPI_Init();
    // The capture ends before the status is checked, so that a failing ASSERT does not return with
    // stdout still captured.
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(st, 0);
    ASSERT_EQ(VAPI_OpenDevice(0, nullptr), 0);
    ASSERT_EQ(VAPI_CreateConnection(0, kConn, VAPI_CONN_VOIP, 0, 0, nullptr, nullptr), 0);
    // The library assigns the DSP channel, so it is looked up here and not taken to equal the
    // connection id.
    channel_ = DMGR_GetConnection(kConn)->usDspChannel;
  }
  void TearDown() override {
    if (VAPI_IsInitialized()) {
      EXPECT_EQ(VAPI_Close(), 0);
    }
  }
  static constexpr std::uint32_t kConn = 2;
  // As a member it is built before SetUp and destroyed after TearDown, so the simulated DSP is
  // there for both VAPI_Init and VAPI_Close.
  tkrb::test::SimRoot root_{tkrb::test::QuietOptions()};
  std::uint16_t channel_ = 0;
};

TEST_F(SmsTemplatesOnTheDsp, EveryRowArrivesAsItsRecordPadded) {
  board::sim::DspSim& dsp = root_.sim().dsp();
  for (int i = 0; i < SMS_DSP_TEMPLATES; ++i) {
    const Bytes want = Hex(kGolden[i]);
    vhand_test::LogMark mark(dsp);
    // The port is handed on as the connection id, so the connection made in SetUp has to carry the
    // same number.
    EXPECT_EQ(smsPassThruCmd(i, kConn), 0) << "row " << i;
    const auto got = mark.Since();
    ASSERT_EQ(got.size(), 1u) << "row " << i;
    const vhand_test::Sent& s = got[0];
    EXPECT_EQ(s.ch, channel_);
    // The logged length is the record's own, without padding: 10 for row 0, though 12 bytes are
    // sent.
    EXPECT_EQ(s.len, want[0]);
    EXPECT_EQ(s.cls, want[3]);
    EXPECT_EQ(s.fcode, want[4] | want[5] << 8) << "row " << i;
    std::vector<std::uint16_t> words;
    // The parameters start after the 8 header bytes. Row 0 has 10 bytes, rounded to 12, which
    // gives the words 0x0007 and 0x0000; row 22 is header only and gives none.
    for (std::size_t at = 8; at < ((want.size() + 3) & ~std::size_t{3}); at += 2) {
      const std::uint8_t lo = at < want.size() ? want[at] : 0, hi = at + 1 < want.size() ? want[at + 1] : 0;
      words.push_back(static_cast<std::uint16_t>(lo | hi << 8));
    }
    EXPECT_EQ(s.words, words) << "row " << i;
  }
  EXPECT_THAT(dsp.Violations(), ::testing::IsEmpty());
}

}  // namespace
