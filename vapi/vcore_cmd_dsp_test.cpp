// The builders' commands sent through the transport layer to the simulated
// DSP: it must take each as a well-formed command (no violations), answer
// every record, and keep the option words a connection was given.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "board/sim/dsp_sim.h"
#include "tests/support/sim_root.h"
#include "vapi/gtl.h"
#include "vapi/teth.h"
#include "vapi/vcore_cmd_build.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// These three hand answers from the transport to the test thread. Collect, the callback given to
// GTL_Init, appends a copy of each received body to g_answers and signals g_cv; NextAnswer takes
// them out in arrival order, both under g_mu. They are globals and outlive a test, so the fixture
// empties the queue before it starts.
std::mutex g_mu;
std::condition_variable g_cv;
std::deque<Bytes> g_answers;

void Collect(std::int32_t, GtlMessage* m) {
  std::lock_guard lk(g_mu);
  // The bytes are copied out, so a queued answer does not depend on m->body after the callback
  // returns.
  g_answers.emplace_back(m->body, m->body + m->body_length);
  g_cv.notify_all();
}

std::optional<Bytes> NextAnswer(int ms = 3000) {
  std::unique_lock lk(g_mu);
  // The predicate covers an answer that arrived before the wait began as well as a spurious
  // wake-up. A DSP that stays silent gives nullopt after ms instead of hanging the test.
  if (!g_cv.wait_for(lk, std::chrono::milliseconds(ms), [] { return !g_answers.empty(); })) return std::nullopt;
  Bytes b = std::move(g_answers.front());
  g_answers.pop_front();
  return b;
}

struct Record {
  FifoHeader h;
  std::vector<std::uint16_t> words;
};

// The records of a received fifo body.
std::vector<Record> Records(const Bytes& body) {
  std::vector<Record> out;
  std::size_t off = 0;
  // Walks the records by their padded size: one of length 10 takes 12 bytes, so the next header is
  // read at off + 12.
  while (off + FIFO_HEADER_SIZE <= body.size()) {
    const FifoHeader h = FIFO_ReadHeader(body.data() + off);
    // A length below the header size would stall the walk or spoil it, and one beyond the body
    // would read past its end. Either ends the walk with the records found so far.
    if (h.length < FIFO_HEADER_SIZE || off + h.length > body.size()) break;
    Record r{h, {}};
    // Whole words only: with an odd length such as 13, the words at 8 and 10 are taken and the
    // single byte at 12 is left out.
    for (std::size_t i = FIFO_HEADER_SIZE; i + 1 < h.length; i += 2)
      r.words.push_back(static_cast<std::uint16_t>(body[off + i] | body[off + i + 1] << 8));
    out.push_back(r);
    off += FIFO_Padded(h.length);
  }
  return out;
}

// Stands in for the engine's send: stamps a sequence number, adds the zero
// word and writes the frame to device 0.
std::uint8_t g_seq = 1;
std::int32_t WriteToDsp(void*, GtlMessage* m) {
  m->body[1] = g_seq;
  // The four added bytes lie behind the commands, so the caller's buffer must have room for them.
  // Both length fields are raised together, so they agree on the frame that is written.
  m->buffer_size = static_cast<std::uint16_t>(m->buffer_size + 4);
  m->body_length = m->buffer_size;
  return GTL_Write(0, m);
}

class ToTheDsp : public ::testing::Test {
 protected:
  ToTheDsp() : root_(tkrb::test::QuietOptions()) {
    std::lock_guard lk(g_mu);
    g_answers.clear();
  }
  void SetUp() override {
    ASSERT_EQ(GTL_Init(Collect), 0);
    ASSERT_EQ(GTL_Open(0), 0);
    sup_.usDspChannel = GTL_SUPERVISOR_CHANNEL;
    sup_.pfnSend = WriteToDsp;
    // Answers only: the caller-ID-complete indication would come between.
    dsp().SetCidComplete(false);
  }
  // This body runs before the members are destroyed, so the transport is shut down while root_
  // still holds the simulated board.
  ~ToTheDsp() override {
    GTL_Shutdown();
    TETH_Shutdown();
  }
  board::sim::DspSim& dsp() { return root_.sim().dsp(); }

  // One answer, every record a success of the given class.
  std::vector<Record> ExpectAnswered(std::size_t records, std::uint8_t cls) {
    const auto a = NextAnswer();
    // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
    // function that returns one. Callers that index into the result must check its size first.
    EXPECT_TRUE(a.has_value());
    if (!a) return {};
    auto recs = Records(*a);
    EXPECT_EQ(recs.size(), records);
    for (const Record& r : recs) {
      EXPECT_EQ(r.h.cls, cls) << std::hex << r.h.fcode;
      // Commands go out with type 0; their answers come back with type 2 and a status as first
      // word, 0 for success.
      EXPECT_EQ(r.h.type, 2) << std::hex << r.h.fcode;
      EXPECT_FALSE(r.words.empty());
      if (!r.words.empty()) {
        EXPECT_EQ(r.words[0], 0) << std::hex << r.h.fcode;
      }
    }
    return recs;
  }

  tkrb::test::SimRoot root_;
  VcoreCmdChannel sup_;
};

TEST_F(ToTheDsp, ConnectionSetUpAndItsOptions) {
  ASSERT_EQ(VCORE_CreateChannel(sup_, VAPI_CONN_VOIP, 3), 0);
  const auto created = ExpectAnswered(1, 6);
  ASSERT_EQ(created.size(), 1u);
  ASSERT_GE(created[0].words.size(), 2u);
  // The second word of the creation answer is the DSP's number for the new channel; the
  // connection's later commands are addressed to it.
  const std::uint16_t dsp_ch = created[0].words[1];
  board::sim::DspSim::Channel state;
  ASSERT_TRUE(dsp().GetChannel(dsp_ch, &state));
  EXPECT_EQ(state.conn_type, 2);
  EXPECT_EQ(state.timeslot, 3);

  // The creation frame: six option commands in one datagram.
  VcoreCmdChannel conn = sup_;
  // The copy keeps the supervisor's send function, so only the addressed channel differs.
  conn.usDspChannel = dsp_ch;
  const VapiVoipParams v = VCORE_DefaultVoipParams();
  std::array<std::uint8_t, 256> body{};
  GtlMessage frame{};
  frame.body = body.data();
  // Given a frame, the builders append to it and send nothing. The six commands take 96 bytes, so
  // the 256-byte body also has zeroed room for the four that WriteToDsp adds.
  ASSERT_EQ(VCORE_VoipVceopt(conn, &v.stVceopt, &frame), 0);
  ASSERT_EQ(VCORE_VoipVopena(conn, &v.stVopena, &frame), 0);
  ASSERT_EQ(VCORE_VoipJbopt(conn, &v.stJbopt, &frame), 0);
  ASSERT_EQ(VCORE_VoipDgain(conn, &v.stDgain, &frame), 0);
  ASSERT_EQ(VCORE_VoipDtmfOpt(conn, &v.stDtmfOpt, &frame), 0);
  ASSERT_EQ(VCORE_VoipMiscOpt(conn, &v.stMiscFlags, &frame), 0);
  // A value other than the initial 1 shows that the answer repeats the number stamped into this
  // frame. Later sends keep using it.
  g_seq = 7;
  ASSERT_EQ(WriteToDsp(nullptr, &frame), 0);
  const auto recs = ExpectAnswered(6, 2);
  ASSERT_EQ(recs.size(), 6u);
  EXPECT_EQ(recs[0].h.seq, 7);
  const std::uint16_t order[] = {0x8001, 0x8000, 0x8090, 0x8005, 0x8002, 0x8092};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(recs[i].h.fcode, order[i]) << i;

  ASSERT_TRUE(dsp().GetChannel(dsp_ch, &state));
  // The DSP keeps each command's words to its padded end: compare the
  // counted ones.
  auto counted = [&](std::uint16_t fcode, std::size_t n) {
    std::vector<std::uint16_t> w = state.options[fcode];
    EXPECT_GE(w.size(), n) << std::hex << fcode;
    // Cuts off words that come from padding: 0x8001 has length 14, three words, but fills 16
    // bytes, so a fourth is stored.
    w.resize(n);
    return w;
  };
  EXPECT_EQ(counted(0x8090, 6), (std::vector<std::uint16_t>{20, 200, 40, 10000, 0, 500}));
  EXPECT_EQ(counted(0x8001, 3), (std::vector<std::uint16_t>{0x143B, 0x7C00, 4}));
  EXPECT_EQ(counted(0x8002, 1), (std::vector<std::uint16_t>{0x0030}));
  EXPECT_EQ(counted(0x8092, 1), (std::vector<std::uint16_t>{0x0101}));
  EXPECT_EQ(counted(0x8005, 2), (std::vector<std::uint16_t>{0, 0}));
  EXPECT_EQ(counted(0x8000, 7), (std::vector<std::uint16_t>{1, 0x0080, 0, 0, 0, 0x3412, 0x7856}));

  // Commands sent alone on the connection.
  VapiToneRow tone{};
  tone.ucH7 = 0xFF;
  tone.ucSegCount = 1;
  tone.astSeg[0] = {350, 232, 440, 232, 1000, 0};
  // An even-length message: the simulated DSP still refuses odd length
  // bytes, which the caller-ID message command may carry.
  VapiCidGenBlock cid = VCORE_DefaultCidGenBlock();
  cid.ucTextLen = 2;
  cid.acText[1] = 'b';
  const VapiCidDetBlock det = VCORE_DefaultCidDetBlock();
  const std::uint8_t own[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  const std::uint8_t far[6] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
  // The order is the order of sending. Each call is answered before the next is made, so an answer
  // can be matched to its command without looking at sequence numbers.
  const std::vector<std::pair<const char*, std::function<std::int32_t()>>> alone = {
      {"tone", [&] { return VCORE_ToneGenStart(conn, &tone); }},
      {"tone stop", [&] { return VCORE_ToneGenStop(conn, 0); }},
      {"caller-ID options", [&] { return VCORE_CidGenOptions(conn, &cid); }},
      {"caller-ID message", [&] { return VCORE_CidGenMessage(conn, &cid); }},
      {"caller-ID detection", [&] { return VCORE_CidDetOptions(conn, &det); }},
      {"caller-ID detection on", [&] { return VCORE_CidDetEnable(conn, 1); }},
      {"connection Ethernet header", [&] { return VCORE_SendEthMacAddr(conn, own, far); }},
      {"echo canceller", [&] { return VCORE_VoipEchoCancel(conn, &v.stEchoCan, nullptr); }},
      {"loopback", [&] { return VCORE_VoipLoopback(conn, dsp_ch, 5); }},
  };
  for (const auto& [name, call] : alone) {
    ASSERT_EQ(call(), 0) << name;
    const auto r = ExpectAnswered(1, 2);
    EXPECT_FALSE(r.empty()) << name;
  }

  // Creation and destruction go through the supervisor channel and are answered with class 6;
  // commands on the connection are answered with class 2.
  ASSERT_EQ(VCORE_DestroyChannel(sup_, dsp_ch), 0);
  ExpectAnswered(1, 6);
  EXPECT_FALSE(dsp().GetChannel(dsp_ch, &state));
  EXPECT_TRUE(dsp().Violations().empty());
}

TEST_F(ToTheDsp, DeviceBringUpCommands) {
  const std::uint8_t own[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  const std::uint8_t dev[6] = {0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E};
  const std::uint32_t addrs[3] = {0x0A0A0A07, 0x0B0A0A07, 0x0C0A0A07};
  const Bytes tdm_bytes = {0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
                           0x00, 0x00, 0x20, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  // One record supplies the mode, the bus count and the bus entry sent by the first three steps,
  // so the three commands agree with each other.
  const VapiTdmParams tdm = VCORE_TdmParamsFromBytes(tdm_bytes);
  const std::vector<std::pair<const char*, std::function<std::int32_t()>>> steps = {
      {"TDM bus mode", [&] { return VCORE_TdmBusMode(sup_, &tdm); }},
      {"TDM bus count", [&] { return VCORE_TdmBusCount(sup_, tdm.ucBusCount); }},
      {"TDM bus", [&] { return VCORE_TdmBusParams(sup_, &tdm.astBus[0]); }},
      {"device Ethernet header", [&] { return VCORE_SendEthMacAddr(sup_, dev, own); }},
      {"IP service", [&] { return VCORE_IpServiceConfig(sup_, 1, 2); }},
      {"IP address", [&] { return VCORE_SetIpAddr(sup_, addrs[0]); }},
      {"IP address list", [&] { return VCORE_SetIpAddrList(sup_, addrs, 3); }},
      {"ARP", [&] { return VCORE_EnableARP(sup_); }},
      {"ICMP", [&] { return VCORE_EnableICMP(sup_); }},
      {"device set-up", [&] { return VCORE_DeviceSetupCmd(sup_, 1); }},
      {"SPU feature", [&] { return VCORE_SpuFeatureCmd(sup_); }},
  };
  for (const auto& [name, call] : steps) {
    ASSERT_EQ(call(), 0) << name;
    const auto r = ExpectAnswered(1, 6);
    EXPECT_FALSE(r.empty()) << name;
  }
  // Checked last, so it covers everything this test sent.
  EXPECT_TRUE(dsp().Violations().empty());
}

}  // namespace
