// The transport layer and the CSME adapter against the simulated DSP, on
// both carriers: frames out, answers and indications back, and what the
// DSP side may send that is malformed.
#include "vapi/gtl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <thread>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "board/hw/hw_csme.h"
#include "board/sim/dsp_sim.h"
#include "tests/support/sim_root.h"
#include "vapi/teth.h"
#include "vapi/vcore_test_harness.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Owns a copy of the body, since the message passed to the callback must not be kept.
struct Frame {
  std::int32_t device;
  std::uint16_t flags, channel;
  std::vector<std::uint8_t> body;
};

std::mutex g_mu;
std::condition_variable g_cv;
std::deque<Frame> g_frames;

void Collect(std::int32_t device, GtlMessage* m) {
  Frame f{device, m->flags, m->channel, std::vector<std::uint8_t>(m->body, m->body + m->body_length)};
  std::lock_guard lk(g_mu);
  g_frames.push_back(std::move(f));
  g_cv.notify_all();
}

// Takes the oldest frame, or nothing after ms milliseconds. Tests also use a short wait to show
// that no frame came.
std::optional<Frame> NextFrame(int ms) {
  std::unique_lock lk(g_mu);
  if (!g_cv.wait_for(lk, std::chrono::milliseconds(ms), [] { return !g_frames.empty(); })) return std::nullopt;
  Frame f = std::move(g_frames.front());
  g_frames.pop_front();
  return f;
}

// One fifo command: header, parameter words, padding.
void AddCommand(std::vector<std::uint8_t>* body, std::uint8_t seq, std::uint8_t cls, std::uint8_t type,
                std::uint16_t fcode, std::vector<std::uint16_t> params) {
  const std::size_t at = body->size();
  // The length leaves padding out while the body includes it: one parameter gives length 10 but
  // takes 12 bytes, two give 12 and 12.
  const std::uint8_t len = static_cast<std::uint8_t>(8 + 2 * params.size());
  body->resize(at + ((len + 3u) & ~3u), 0);
  FIFO_WriteHeader(body->data() + at, FifoHeader{len, seq, type, cls, fcode, 0});
  for (std::size_t i = 0; i < params.size(); ++i) {
    (*body)[at + 8 + 2 * i] = static_cast<std::uint8_t>(params[i]);
    (*body)[at + 9 + 2 * i] = static_cast<std::uint8_t>(params[i] >> 8);
  }
}

// Borrows body: the vector must outlive the message and must not be resized while it is in use.
// Flags 3 are the fifo and DSP bits together.
GtlMessage Msg(std::vector<std::uint8_t>& body, std::uint16_t channel, std::uint16_t flags = 3) {
  return GtlMessage{flags, static_cast<std::uint16_t>(body.size()), channel, 0, static_cast<std::uint32_t>(body.size()),
                    body.data()};
}

constexpr board::MacAddress kDev0{0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E};

using vcore_test::UdpDsp;

// Runs each test on two carriers: with true the DSP is a UdpDsp reached through its port, with
// false the one inside the simulated root.
class Transport : public ::testing::TestWithParam<bool> {
 protected:
  // udp_ is declared before root_ and so is built first, as root_ takes its port from it. The
  // frame queue is global and would otherwise carry frames over from an earlier test.
  Transport() : udp_(GetParam() ? std::make_unique<UdpDsp>() : nullptr), root_(Opts(udp_.get())) {
    std::lock_guard lk(g_mu);
    g_frames.clear();
  }
  // Runs before the members are destroyed, so the adapter stops while the simulator still exists.
  // The second call catches an adapter started without GTL_Init; the statuses do not matter, since
  // a test may have shut down already.
  ~Transport() override {
    GTL_Shutdown();
    TETH_Shutdown();
  }
  static board::sim::Options Opts(UdpDsp* udp) {
    board::sim::Options o = tkrb::test::QuietOptions();
    if (udp != nullptr) o.dsp_udp_port = udp->port;
    return o;
  }
  board::sim::DspSim& dsp() { return udp_ ? udp_->dsp : root_.sim().dsp(); }
  void Up() {
    ASSERT_EQ(GTL_Init(Collect), 0);
    ASSERT_EQ(GTL_Open(0), 0);
  }
  std::unique_ptr<UdpDsp> udp_;
  tkrb::test::SimRoot root_;
};

TEST_P(Transport, WriteRoundTripsThroughTheDsp) {
  if (GetParam()) {
    ASSERT_NE(udp_->port, 0);
  }
  Up();
  std::vector<std::uint8_t> body;
  AddCommand(&body, 0x21, 2, 0, 0x0010, {0xAAAA, 0x1234});
  AddCommand(&body, 0, 2, 5, 0x0011, {1});
  AddCommand(&body, 0, 1, 1, 0x0012, {});
  // The commands take 12 + 12 + 8 bytes, so the frame is 36 bytes with this word.
  body.resize(body.size() + 4, 0);  // closing zero word
  GtlMessage m = Msg(body, 9);
  ASSERT_EQ(GTL_Write(0, &m), 0);

  const auto f = NextFrame(3000);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->device, 0);
  EXPECT_EQ(f->flags, 3);
  EXPECT_EQ(f->channel, 9);
  // Two answers (type 5 gets none), 12 bytes each, and the closing word.
  const std::vector<std::uint8_t> want = {10, 0x21, 2, 2, 0x10, 0, 0, 0, 0, 0, 0, 0,
                                          10, 0,    1, 1, 0x12, 0, 0, 0, 0, 0, 0, 0,
                                          0,  0,    0, 0};
  EXPECT_THAT(f->body, ElementsAreArray(want));
  const auto log = dsp().Log();
  ASSERT_EQ(log.size(), 3u);
  // The word count takes in the header's reserved field, which comes first as 0000, then the two
  // parameters.
  EXPECT_THAT(log[0], HasSubstr("ch=0009 seq=21 len=0c class=02 type=00 fcode=0010 wc=3 words=0000,aaaa,1234"));
  EXPECT_TRUE(dsp().Violations().empty());
  EXPECT_FALSE(NextFrame(100).has_value()) << "one answer per command datagram";

  // An indication the DSP raises reaches the callback on its channel.
  ASSERT_EQ(dsp().Control("raise 4 2 3 0020 7"), "ok\n");
  const auto ind = NextFrame(3000);
  ASSERT_TRUE(ind.has_value());
  EXPECT_EQ(ind->channel, 4);
  // A lone command comes back without a closing word, hence 12 bytes here and not 16.
  EXPECT_THAT(ind->body, ElementsAreArray(std::vector<std::uint8_t>{10, 0, 3, 2, 0x20, 0, 0, 0, 7, 0, 0, 0}));
}

TEST_P(Transport, CommandWordCountsAndRefusedFrames) {
  Up();
  std::vector<std::uint8_t> body;
  AddCommand(&body, 1, 2, 0, 1, {1, 2});
  AddCommand(&body, 0, 2, 0, 2, {3});
  AddCommand(&body, 0, 2, 0, 3, {4, 5, 6, 7});
  GtlMessage m = Msg(body, 1);
  ASSERT_EQ(GTL_Write(0, &m), 0);
  ASSERT_TRUE(NextFrame(3000).has_value());
  auto log = dsp().Log();
  ASSERT_EQ(log.size(), 3u);
  // Words are counted over the padded size less the 6 bytes ahead of the reserved field: lengths
  // 12, 10 and 16 pad to 12, 12 and 16, which gives 3, 3 and 5.
  EXPECT_THAT(log[0], HasSubstr("len=0c class=02 type=00 fcode=0001 wc=3"));
  EXPECT_THAT(log[1], HasSubstr("len=0a class=02 type=00 fcode=0002 wc=3"));
  EXPECT_THAT(log[2], HasSubstr("len=10 class=02 type=00 fcode=0003 wc=5"));

  struct Case {
    const char* name;
    std::vector<std::uint8_t> body;
  };
  // One past the limit of eleven commands in a datagram; at 8 bytes each the frame is 96 bytes.
  std::vector<std::uint8_t> twelve;
  AddCommand(&twelve, 1, 2, 0, 1, {});
  for (int i = 1; i < 12; ++i) AddCommand(&twelve, 0, 2, 0, 1, {});
  std::vector<std::uint8_t> short_len(12, 0);
  short_len[0] = 4;
  const Case refused[] = {
      {"twelve commands", twelve},
      {"first length 0", std::vector<std::uint8_t>(8, 0)},
      {"length below 8", short_len},
  };
  for (auto c : refused) {
    GtlMessage r = Msg(c.body, 1);
    EXPECT_EQ(GTL_Write(0, &r), GTL_ERR_ADAPTER) << c.name;
  }
  // Eleven still go, as one datagram.
  twelve.resize(twelve.size() - 8);
  GtlMessage eleven = Msg(twelve, 1);
  EXPECT_EQ(GTL_Write(0, &eleven), 0);
  ASSERT_TRUE(NextFrame(3000).has_value());
  EXPECT_EQ(dsp().Log().size(), 3u + 11u);

  // A raw MAC address assignment goes to the broadcast address.
  std::vector<std::uint8_t> raw = {5, 0, 4, 0x1B, 0x34, 0x12, 0xAB, 0xCD};
  // Flag 2 without the fifo bit marks the raw layout: sequence, length, class, type, fcode low
  // byte first, then words. The bytes 34 12 are logged as 1234, while the word bytes AB CD are
  // logged in the order given.
  GtlMessage mr = Msg(raw, 0xFFFF, 2);
  EXPECT_EQ(GTL_Write(0, &mr), 0);
  ASSERT_TRUE(NextFrame(3000).has_value());
  log = dsp().Log();
  EXPECT_THAT(log.back(), HasSubstr("dst=ff:ff:ff:ff:ff:ff ch=ffff seq=05 len=00 class=04 type=1b fcode=1234 wc=1 words=abcd"));
}

TEST_P(Transport, WritesFromSeveralThreadsAtOnce) {
  Up();
  constexpr int kThreads = 4, kEach = 20;
  std::vector<std::thread> ts;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([t, &failed] {
      for (int i = 0; i < kEach; ++i) {
        std::vector<std::uint8_t> body;
        // The sequence is unique per write, from 1 to 4 * 20 = 80, so each answer can be traced to
        // its command and the number fits one byte.
        AddCommand(&body, static_cast<std::uint8_t>(1 + t * kEach + i), 2, 0, 0x40, {static_cast<std::uint16_t>(t)});
        GtlMessage m = Msg(body, static_cast<std::uint16_t>(t));
        if (GTL_Write(0, &m) != 0) failed.fetch_add(1);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failed.load(), 0);
  std::vector<int> seen(kThreads * kEach + 1, 0);
  // Answers may arrive in any order, so they are counted by sequence, and the loop after this one
  // wants each exactly once.
  for (int i = 0; i < kThreads * kEach; ++i) {
    const auto f = NextFrame(3000);
    ASSERT_TRUE(f.has_value()) << "answer " << i;
    ASSERT_GE(f->body.size(), 2u);
    ASSERT_LE(f->body[1], kThreads * kEach);
    ++seen[f->body[1]];
  }
  for (int s = 1; s <= kThreads * kEach; ++s) EXPECT_EQ(seen[s], 1) << "sequence " << s;
}

INSTANTIATE_TEST_SUITE_P(Carriers, Transport, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "Udp" : "SocketPair"; });

// Datagrams from the DSP side, well-formed or not, as the adapter rebuilds
// them (run under ASan: nothing is read or written outside its buffer).
class FromDsp : public Transport {
 protected:
  // Over UDP the DSP learns the host's address from a first command.
  void Up() {
    // Hides the base version, which is not virtual, and calls it by name. The answer to the first
    // command is consumed so that the next frame a test reads is its own.
    Transport::Up();
    std::vector<std::uint8_t> body;
    AddCommand(&body, 1, 2, 0, 1, {});
    GtlMessage m = Msg(body, 2);
    ASSERT_EQ(GTL_Write(0, &m), 0);
    ASSERT_TRUE(NextFrame(3000).has_value());
  }
};

std::vector<std::uint8_t> Raw(std::vector<board::CsmeRecord> recs, std::uint16_t kind = 1,
                              board::MacAddress from = kDev0, std::uint16_t channel = 2) {
  board::CsmeSockAddr a;
  a.src = from;
  a.dst = board::sim::kSimDspIfMac;
  a.kind = kind;
  a.channel = channel;
  return board::sim::EncodeDspDatagram(a, recs);
}

// The two bytes of fcode 0x0203 differ, so a swapped order would show. wc is kept as given, but no
// more words are filled than the record can hold.
board::CsmeRecord Rec(std::uint8_t len, std::uint8_t cls, std::uint16_t wc, std::uint16_t fill = 0x0101) {
  board::CsmeRecord r;
  r.seq = 1;
  r.length = len;
  r.cls = cls;
  r.type = 2;
  r.fcode = 0x0203;
  r.word_count = wc;
  for (std::size_t i = 0; i < wc && i < r.words.size(); ++i) r.words[i] = fill;
  return r;
}

TEST_P(FromDsp, FramesAsTheAdapterRebuildsThem) {
  Up();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    int flags;  // -1: nothing reaches the callback
    std::size_t size;
  };
  // Overwrites the record count, which the datagram carries in byte 24, without changing the
  // records themselves.
  auto count_says = [](std::vector<std::uint8_t> d, std::uint8_t n) {
    d[24] = n;
    return d;
  };
  // Sizes are the padded lengths, plus a closing word of 4 bytes when there is more than one
  // record: 12 + 12 + 4 = 28, and 0 + 12 + 4 = 16. A leading class 4 record is rebuilt raw as 6
  // bytes plus its words, so 5 words give 16 and 750 give 1506, and the record after it is left
  // out. Otherwise flags follow the kind: 1 gives 3, 2 gives 1, 3 gives 0. Records start at byte
  // 28, so EF 02 at byte 34 makes a word count of 751.
  const Case cases[] = {
      {"two records 10 and 12", Raw({Rec(10, 2, 3), Rec(12, 2, 3)}), 3, 28},
      {"one record of 10", Raw({Rec(10, 2, 3)}), 3, 12},
      {"class 4 first", Raw({Rec(0, 4, 5)}), 2, 16},
      {"kind 2", Raw({Rec(10, 2, 3)}, 2), 1, 12},
      {"kind 3", Raw({Rec(10, 2, 3)}, 3), 0, 12},
      {"kind 9", Raw({Rec(10, 2, 3)}, 9), -1, 0},
      {"unknown MAC", Raw({Rec(10, 2, 3)}, 1, {1, 2, 3, 4, 5, 6}), -1, 0},
      {"no records", Raw({}), -1, 0},
      {"count 12", count_says(Raw({Rec(10, 2, 3)}), 12), -1, 0},
      {"count above records", count_says(Raw({Rec(10, 2, 3)}), 3), -1, 0},
      {"words beyond the datagram", [] { auto d = Raw({Rec(10, 2, 3)}); d.resize(d.size() - 2); return d; }(), -1, 0},
      {"word count 751", [] { auto d = Raw({Rec(10, 2, 3)}); d[28 + 6] = 0xEF; d[28 + 7] = 2; return d; }(), -1, 0},
      {"short", std::vector<std::uint8_t>(20, 1), -1, 0},
      // Well-formed on the wire but odd: the words are cut to the command's room.
      {"more words than the length", Raw({Rec(10, 2, 750, 0xFFFF)}), 3, 12},
      {"length 0 and words", Raw({Rec(0, 2, 750), Rec(10, 2, 3)}), 3, 16},
      {"length 255, eleven records", Raw(std::vector<board::CsmeRecord>(11, Rec(255, 2, 750))), 3, 11 * 256 + 4},
      {"class 4 with the most words", Raw({Rec(0, 4, 750), Rec(200, 2, 750)}), 2, 1506},
  };
  for (const auto& c : cases) {
    dsp().SendRaw(c.bytes);
    const auto f = NextFrame(c.flags < 0 ? 300 : 3000);
    if (c.flags < 0) {
      EXPECT_FALSE(f.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(f.has_value()) << c.name;
    EXPECT_EQ(f->flags, c.flags) << c.name;
    EXPECT_EQ(f->body.size(), c.size) << c.name;
    EXPECT_EQ(f->channel, 2) << c.name;
  }
  // The receive thread is still there.
  dsp().SendRaw(Raw({Rec(10, 2, 3)}));
  EXPECT_TRUE(NextFrame(3000).has_value());
}

TEST_P(FromDsp, RebuiltBytes) {
  Up();
  board::CsmeRecord a = Rec(10, 2, 3);
  // words[0] lands in the reserved field, so this second word is the first parameter and comes out
  // as AD 0B; the third, 01 01, fills the padding after length 10.
  a.words[1] = 0x0BAD;
  board::CsmeRecord b = Rec(0, 4, 2);
  b.words[0] = 0x1122;
  b.words[1] = 0x3344;
  dsp().SendRaw(Raw({a, Rec(12, 6, 3, 0x0505)}));
  auto f = NextFrame(3000);
  ASSERT_TRUE(f.has_value());
  EXPECT_THAT(f->body, ElementsAreArray(std::vector<std::uint8_t>{10, 1, 2, 2, 3, 2, 0x01, 0x01, 0xAD, 0x0B, 0x01, 0x01,
                                                                  12, 1, 2, 6, 3, 2, 5, 5, 5, 5, 5, 5,
                                                                  0, 0, 0, 0}));
  // Class 4 gives the raw layout, with sequence and length ahead of class and type: 1, 0, 4, 2,
  // then fcode and words low byte first.
  dsp().SendRaw(Raw({b}));
  f = NextFrame(3000);
  ASSERT_TRUE(f.has_value());
  EXPECT_THAT(f->body, ElementsAreArray(std::vector<std::uint8_t>{1, 0, 4, 2, 3, 2, 0x22, 0x11, 0x44, 0x33}));
}

INSTANTIATE_TEST_SUITE_P(Carriers, FromDsp, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "Udp" : "SocketPair"; });

class Lifecycle : public Transport {};

TEST_P(Lifecycle, StatusesAndStates) {
  GtlMessage m{};
  EXPECT_EQ(GTL_Write(0, &m), GTL_ERR_NOT_INIT);
  EXPECT_EQ(GTL_Open(0), GTL_ERR_NOT_INIT);
  EXPECT_EQ(GTL_Shutdown(), GTL_ERR_NOT_INIT);
  EXPECT_EQ(TETH_Shutdown(), TETH_ERR_NOT_STARTED);
  Up();
  EXPECT_EQ(GTL_Init(Collect), GTL_ERR_ALREADY_INIT);
  EXPECT_EQ(TETH_Init(Collect, nullptr, nullptr, 0), TETH_ERR_STARTED);
  EXPECT_EQ(GTL_Open(0), GTL_ERR_ALREADY_OPEN);
  std::vector<std::uint8_t> body;
  AddCommand(&body, 1, 2, 0, 1, {});
  GtlMessage w = Msg(body, 1);
  // Ids 0 to 9 exist, so 5 is known but closed, while 12 is not in the table.
  EXPECT_EQ(GTL_Write(5, &w), GTL_ERR_NOT_OPEN);
  EXPECT_EQ(GTL_Write(12, &w), GTL_ERR_UNKNOWN_DEVICE);
  EXPECT_EQ(GTL_Write(0, nullptr), GTL_ERR_NULL);
  // Length 8 with no body: the adapter refuses it, which GTL reports as GTL_ERR_ADAPTER.
  GtlMessage nobody{3, 0, 1, 0, 8, nullptr};
  EXPECT_EQ(GTL_Write(0, &nobody), GTL_ERR_ADAPTER);
  EXPECT_EQ(GTL_Write(0, &w), 0) << "the first handle is still in use";
  EXPECT_TRUE(NextFrame(3000).has_value());
  EXPECT_EQ(GTL_Reset(5), 0);

  std::uint8_t rec[GTL_CSME_RECORD_SIZE];
  // The starting values differ from the expected ones, so a field that the query left unwritten
  // would show.
  GtlInterfaceInfo info{0xFF, 0xFF, rec, 0xFF, 0};
  ASSERT_EQ(GTL_QueryInterface(0, &info), 0);
  EXPECT_EQ(info.interface_type, 0u);
  EXPECT_EQ(info.boot_state, 0u);
  EXPECT_EQ(info.device_type, 0);
  EXPECT_EQ(info.channel_count, 400);
  // The device MAC comes first, then the host MAC, here the one the simulated eth1 reports and not
  // the built-in default.
  EXPECT_THAT(std::vector<std::uint8_t>(rec, rec + 12),
              ElementsAreArray(std::vector<std::uint8_t>{0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x02, 0x54, 0x4B, 0x52,
                                                         0x42, 0x01}));
  GtlInterfaceInfo none{0, 0, nullptr, 0, 0};
  EXPECT_EQ(GTL_QueryInterface(0, &none), GTL_ERR_NULL);
  EXPECT_EQ(GTL_QueryInterface(12, &info), GTL_ERR_UNKNOWN_DEVICE);

  EXPECT_EQ(GTL_Close(0), 0);
  EXPECT_EQ(GTL_Close(0), GTL_ERR_NOT_OPEN);
  EXPECT_EQ(GTL_Write(0, &w), GTL_ERR_NOT_OPEN);

  // The receive thread ends well within its 3 s wait.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(GTL_Shutdown(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(TETH_Shutdown(), TETH_ERR_NOT_STARTED);
}

TEST_P(Lifecycle, FailedInitLeavesNothingBehind) {
  // The adapter already started makes the transport's init fail ...
  GtlAdapterOps ops{};
  ASSERT_EQ(TETH_Init(Collect, &ops, nullptr, 0), 0);
  // GTL_Init passes the adapter's code on and does not shut down an adapter it did not start, so
  // the TETH_Shutdown below still returns 0.
  EXPECT_EQ(GTL_Init(Collect), TETH_ERR_STARTED);
  EXPECT_EQ(GTL_Open(0), GTL_ERR_NOT_INIT);
  ASSERT_EQ(TETH_Shutdown(), 0);
  // ... and a later init works, twice over.
  for (int round = 0; round < 2; ++round) {
    Up();
    std::vector<std::uint8_t> body;
    AddCommand(&body, 1, 6, 0, 1, {});
    GtlMessage w = Msg(body, 0xFFFF);
    EXPECT_EQ(GTL_Write(0, &w), 0);
    EXPECT_TRUE(NextFrame(3000).has_value()) << "round " << round;
    // Device 0 is still open here, so shutdown has to release its handle for the next round to
    // open afresh.
    EXPECT_EQ(GTL_Shutdown(), 0);
  }
  EXPECT_EQ(GTL_Init(nullptr), GTL_ERR_NULL);
  EXPECT_EQ(GTL_Open(0), GTL_ERR_NOT_INIT);
}

INSTANTIATE_TEST_SUITE_P(Carriers, Lifecycle, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "Udp" : "SocketPair"; });

TEST(DeviceTable, EnumerationAndIds) {
  tkrb::test::SimRoot root(tkrb::test::QuietOptions());
  UsrDeviceConfig* r = USR_QueryDeviceEnumerate();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::memcmp(r->host_mac, board::sim::kSimDspIfMac.data(), 6), 0) << "eth1's own address";
  int n = 0;
  for (UsrDeviceConfig* p = r; p != nullptr && n < 20; p = p->next, ++n) {
    EXPECT_EQ(p->device_id, static_cast<std::uint32_t>(n));
    EXPECT_EQ(p->boot_state, n == 0 ? 0u : 1u);
    if (n > 0) {
      EXPECT_EQ(p->device_mac[5], 0x55 + n);
    }
  }
  EXPECT_EQ(n, 10);

  // The adapter's device id table: first id kept, lookups by MAC.
  const std::uint8_t a[6] = {0, 1, 2, 3, 4, 5};
  const std::uint8_t same_bucket[6] = {9, 9, 4, 5, 2, 3};
  std::int32_t id = -1;
  EXPECT_EQ(eth_deviceId_lookup(a, &id), TETH_ERR_NOT_FOUND);
  EXPECT_EQ(add_eth_deviceId(a, 4), 0);
  // Adding a known MAC again reports success but leaves id 4 in place.
  EXPECT_EQ(add_eth_deviceId(a, 7), 0);
  // Both addresses must stay findable, each with its own id, though their last four bytes are the
  // same values in another order.
  EXPECT_EQ(add_eth_deviceId(same_bucket, 8), 0);
  ASSERT_EQ(eth_deviceId_lookup(a, &id), 0);
  EXPECT_EQ(id, 4);
  ASSERT_EQ(eth_deviceId_lookup(same_bucket, &id), 0);
  EXPECT_EQ(id, 8);
  // Shutdown empties the table.
  GtlAdapterOps ops{};
  ASSERT_EQ(TETH_Init(Collect, &ops, nullptr, 0), 0);
  ASSERT_EQ(TETH_Shutdown(), 0);
  EXPECT_EQ(eth_deviceId_lookup(a, &id), TETH_ERR_NOT_FOUND);
}

}  // namespace
