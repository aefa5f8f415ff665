// Connections end to end against the simulated DSP: what reaches the DSP,
// in which order, what the library remembers, and who frees each request
// (run under ASan, whose leak check fails the binary on a request left
// behind, and whose heap checks catch a second free).
#include "vapi/vapi_conn.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/sim_root.h"
#include "vapi/dmgr.h"
#include "vapi/vapi_init.h"
#include "vapi/vcore_cmd.h"
#include "vapi/vcore_req.h"
#include "vapi/vcore_test_harness.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Seq = std::vector<std::string>;

// Completion callbacks, as they arrive.
struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  struct Entry {
    std::uint32_t id;
    std::int32_t status;
    std::uint32_t req_id;
    std::uint32_t length;
  };
  std::vector<Entry> got;
  bool WaitFor(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return got.size() >= n; });
  }
  std::size_t Count() {
    std::lock_guard lk(mu);
    return got.size();
  }
  Entry At(std::size_t i) {
    std::lock_guard lk(mu);
    return got.at(i);
  }
};
Calls g_calls;

void OnDone(std::uint32_t id, std::uint8_t, std::int32_t status, void*, std::uint32_t length, std::uint32_t req_id) {
  std::lock_guard lk(g_calls.mu);
  g_calls.got.push_back({id, status, req_id, length});
  g_calls.cv.notify_all();
}

// One fifo command, padded, for a pass-through body.
void AddCmd(std::vector<std::uint8_t>* body, std::uint8_t cls, std::uint8_t type, std::uint16_t fcode,
            const std::vector<std::uint16_t>& params = {}) {
  const std::size_t at = body->size();
  const auto len = static_cast<std::uint8_t>(8 + 2 * params.size());
  body->resize(at + FIFO_Padded(len), 0);
  FIFO_WriteHeader(body->data() + at, FifoHeader{len, 0, type, cls, fcode, 0});
  for (std::size_t i = 0; i < params.size(); ++i) {
    (*body)[at + 8 + 2 * i] = static_cast<std::uint8_t>(params[i]);
    (*body)[at + 9 + 2 * i] = static_cast<std::uint8_t>(params[i] >> 8);
  }
}

// A caller's frame: the commands and the closing zero word.
struct Frame {
  std::vector<std::uint8_t> body;
  GtlMessage msg{};
  GtlMessage* get() {
    body.resize(body.size() + 4, 0);
    msg = GtlMessage{3, static_cast<std::uint16_t>(body.size()), 0, 0, static_cast<std::uint32_t>(body.size()),
                     body.data()};
    return &msg;
  }
};

std::string Hex4(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04x", v);
  return b;
}

class Conn : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::internal::CaptureStdout();
    const std::int32_t st = VAPI_Init();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(st, 0);
    ASSERT_EQ(VAPI_OpenDevice(0, nullptr), 0);
    dev_ = DMGR_GetDevice(0);
    std::lock_guard lk(g_calls.mu);
    g_calls.got.clear();
  }
  void TearDown() override {
    if (VAPI_IsInitialized()) {
      EXPECT_EQ(VAPI_Close(), 0);
    }
    EXPECT_THAT(dsp().Violations(), ::testing::IsEmpty());
  }
  board::sim::DspSim& dsp() { return root_.sim().dsp(); }
  std::size_t Mark() { return dsp().Log().size(); }
  // The commands the DSP got since mark, as "channel/fcode".
  Seq Since(std::size_t mark) { return vcore_test::CommandsSince(dsp(), mark); }
  std::string Line(std::size_t i) { return dsp().Log().at(i); }
  static Seq Config(const std::string& ch) {
    return {ch + "/8001", ch + "/8000", ch + "/8090", ch + "/8005", ch + "/8002", ch + "/8092"};
  }
  std::string Ch(std::uint32_t conn) { return Hex4(DMGR_GetConnection(conn)->usDspChannel); }
  VapiVoipParams* Voip(std::uint32_t conn) {
    return static_cast<VapiVoipParams*>(DMGR_GetConnection(conn)->pvConnParams);
  }
  std::int32_t Create(std::uint32_t conn, std::uint16_t type = VAPI_CONN_VOIP, std::uint8_t au_law = 0) {
    return VAPI_CreateConnection(0, conn, type, static_cast<std::uint16_t>(conn), au_law, nullptr, nullptr);
  }
  std::int32_t DevicePass(std::uint16_t fcode, const std::vector<std::uint16_t>& params) {
    Frame f;
    AddCmd(&f.body, 6, 0, fcode, params);
    return VAPI_PassThru(0, VAPI_LEVEL_DEVICE, f.get(), nullptr, nullptr, nullptr);
  }
  // The device's IP service and a connection's IP header, by pass-through.
  void IpReady(std::uint32_t conn) {
    ASSERT_EQ(DevicePass(FC_IP_SERVICE_CONFIG, {0x0201}), 0);
    Frame f;
    AddCmd(&f.body, 2, 0, FC_IP_HDR_CHNL, std::vector<std::uint16_t>(15, 0));
    ASSERT_EQ(VAPI_PassThru(conn, VAPI_LEVEL_CONN, f.get(), nullptr, nullptr, nullptr), 0);
  }

  tkrb::test::SimRoot root_{tkrb::test::QuietOptions()};
  VapiDevice* dev_ = nullptr;
};

TEST_F(Conn, LifeCycleOnEightPorts) {
  std::size_t mark = Mark();
  for (std::uint32_t port = 0; port < 8; ++port) {
    ASSERT_EQ(Create(port), 0) << port;
    Seq want;
    if (port == 0) want = {"ffff/010a", "ffff/0013"};  // the device's first connection only
    want.push_back("ffff/0010");
    for (const auto& s : Config(Ch(port))) want.push_back(s);
    EXPECT_THAT(Since(mark), ElementsAreArray(want)) << port;
    mark = Mark();
    // The DSP holds the channel with its timeslot and an open voice path.
    VapiChannel* c = DMGR_GetConnection(port);
    board::sim::DspSim::Channel s;
    ASSERT_TRUE(dsp().GetChannel(c->usDspChannel, &s));
    EXPECT_EQ(s.conn_type, VAPI_CONN_VOIP);
    EXPECT_EQ(s.timeslot, port);
    EXPECT_EQ(s.options[FC_VOPENA].at(0), 1);
    EXPECT_EQ(Voip(port)->stVopena.uVoiceOperation, 1u);
  }
  EXPECT_EQ(dsp().Channels().size(), 8u);
  EXPECT_EQ(dev_->ucSetupDone, 1);
  EXPECT_EQ(dev_->ucSpuFeature, 1);
  EXPECT_EQ(VAPI_CreateConnection(0, 3, VAPI_CONN_VOIP, 3, 0, nullptr, nullptr), VAPI_ERR_INVALID_CONNID);

  // Teardown as the gateway does it: disable, then destroy.
  for (std::uint32_t port = 0; port < 8; ++port) {
    const std::string ch = Ch(port);
    const std::uint16_t number = DMGR_GetConnection(port)->usDspChannel;
    mark = Mark();
    ASSERT_EQ(VAPI_DisableConnection(port, nullptr), 0);
    ASSERT_EQ(VAPI_DestroyConnection(port, nullptr), 0);
    EXPECT_THAT(Since(mark), ElementsAre(ch + "/8001", ch + "/8000", "ffff/0011")) << port;
    EXPECT_THAT(Line(mark + 2), ::testing::HasSubstr("words=0000," + Hex4(number))) << "P0: the channel";
    EXPECT_EQ(DMGR_GetConnection(port), nullptr);
    EXPECT_EQ(dev_->papstChannels[number], nullptr);
  }
  EXPECT_THAT(dsp().Channels(), ::testing::IsEmpty());
}

TEST_F(Conn, FaxConnectionConfiguresItsFaxOptions) {
  ASSERT_EQ(Create(1), 0);
  const std::size_t mark = Mark();
  ASSERT_EQ(Create(2, VAPI_CONN_FOIP), 0);
  EXPECT_THAT(Since(mark), ElementsAre("ffff/0010", Ch(2) + "/8003", Ch(2) + "/8026"));
  // Its voice path stays closed: destroy sends no VOPENA.
  const std::size_t m2 = Mark();
  ASSERT_EQ(VAPI_DestroyConnection(2, nullptr), 0);
  EXPECT_THAT(Since(m2), ElementsAre("ffff/0011"));
}

// What the DSP answers to the creation's commands, and what comes of it.
TEST_F(Conn, CreationAnswers) {
  struct Case {
    const char* name;
    std::vector<std::string> fail;  // dsp fail commands before the creation
    std::int32_t status;
    bool exists;
    std::uint8_t spu;
  } cases[] = {
      {"a set-up failure is only logged", {"fcode 010a 0003"}, 0, true, 1},
      {"an SPU failure is remembered", {"fcode 0013 0004"}, 0, true, 2},
      {"no channel from the DSP", {"fcode 0010 0006"}, -6, false, 1},
      {"one entry of the configuration frame fails", {"fcode 8090 0005"}, -5, true, 1},
  };
  std::uint32_t conn = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh device for each case: the first creation asks 0x010A and 0x0013.
    ASSERT_EQ(VAPI_CloseDevice(0, 0), 0);
    ASSERT_EQ(VAPI_OpenDevice(0, nullptr), 0);
    dev_ = DMGR_GetDevice(0);
    const std::size_t mark = Mark();
    for (const auto& f : c.fail) EXPECT_EQ(dsp().Control("fail " + f), "ok\n");
    ++conn;
    EXPECT_EQ(Create(conn), c.status);
    EXPECT_EQ(DMGR_GetConnection(conn) != nullptr, c.exists);
    EXPECT_EQ(dev_->ucSetupDone, 1);
    EXPECT_EQ(dev_->ucSpuFeature, c.spu) << "the SPU answer is kept whatever follows";
    const Seq sent = Since(mark);
    ASSERT_GE(sent.size(), 3u);
    EXPECT_THAT(Seq(sent.begin(), sent.begin() + 3), ElementsAre("ffff/010a", "ffff/0013", "ffff/0010"));
    EXPECT_EQ(sent.size(), c.exists ? 9u : 3u);
    dsp().Control("fail clear");
    // A connection kept after a failure is still destroyed normally.
    if (c.exists) {
      EXPECT_EQ(VAPI_DestroyConnection(conn, nullptr), 0);
    }
    EXPECT_THAT(dsp().Channels(), ::testing::IsEmpty());
  }
  // The second creation on a device asks neither again.
  ASSERT_EQ(Create(30), 0);
  const std::size_t mark = Mark();
  ASSERT_EQ(Create(31), 0);
  EXPECT_EQ(Since(mark).front(), "ffff/0010");
  EXPECT_EQ(Since(mark).size(), 7u);
}

TEST_F(Conn, SupervisorServesTheNextRequestWhileAConnectionConfigures) {
  ASSERT_EQ(Create(1), 0);
  // The channel's creation answers late, so that the device request below
  // is queued behind it.
  EXPECT_EQ(dsp().Control("fail delay 300 1"), "ok\n");
  const std::size_t mark = Mark();
  VapiRequestInfo info{9, OnDone};
  ASSERT_EQ(VAPI_CreateConnection(0, 2, VAPI_CONN_VOIP, 2, 0, &info, nullptr), VAPI_ERR_PENDING);
  // Queued behind the creation on the supervisor channel: sent as soon as
  // the channel exists, before the creation's configuration frame (and so
  // long before that frame is answered).
  ASSERT_EQ(DevicePass(FC_SPU_FEATURE, {4}), 0);
  ASSERT_TRUE(g_calls.WaitFor(1));
  EXPECT_EQ(g_calls.At(0).status, 0);
  const Seq sent = Since(mark);
  ASSERT_EQ(sent.size(), 8u);
  EXPECT_THAT(Seq(sent.begin(), sent.begin() + 2), ElementsAre("ffff/0010", "ffff/0013"));
}

TEST_F(Conn, RefusedConfigurationSendsNothingAndKeepsTheChannel) {
  ASSERT_EQ(Create(1), 0);
  auto* defaults = static_cast<VapiVoipParams*>(DMGR_GetConnDefaults(VAPI_CONN_VOIP));
  const std::uint8_t interval = defaults->stVceopt.aucByte[0];
  defaults->stVceopt.aucByte[0] = 1;  // below the packet interval's bound
  const std::size_t mark = Mark();
  EXPECT_EQ(Create(2), VAPI_ERR_INVALID_PARAM);
  defaults->stVceopt.aucByte[0] = interval;
  EXPECT_THAT(Since(mark), ElementsAre("ffff/0010"));
  ASSERT_NE(DMGR_GetConnection(2), nullptr);
  EXPECT_EQ(dsp().Channels().size(), 2u);
  // Nothing reached the DSP: the copy does not claim an open voice path.
  EXPECT_EQ(Voip(2)->stVopena.uVoiceOperation, 0u);
  const std::size_t m2 = Mark();
  ASSERT_EQ(VAPI_DestroyConnection(2, nullptr), 0);
  EXPECT_THAT(Since(m2), ElementsAre("ffff/0011"));
}

TEST_F(Conn, CreationRefusals) {
  ASSERT_EQ(Create(1), 0);
  EXPECT_EQ(VAPI_CreateConnection(0, 1, VAPI_CONN_VOIP, 1, 0, nullptr, nullptr), VAPI_ERR_INVALID_CONNID);
  EXPECT_EQ(VAPI_CreateConnection(3, 2, VAPI_CONN_VOIP, 1, 0, nullptr, nullptr), VAPI_ERR_INVALID_DEVID);
  EXPECT_EQ(VAPI_CreateConnection(0, 2, VAPI_CONN_VOIP, 1, 2, nullptr, nullptr), VAPI_ERR_INVALID_PARAM);
  // A connection id in use is refused before the device is looked up.
  EXPECT_EQ(VAPI_CreateConnection(3, 1, VAPI_CONN_VOIP, 1, 2, nullptr, nullptr), VAPI_ERR_INVALID_CONNID);
  // The A/µ-law choice lands in the copy.
  ASSERT_EQ(Create(2, VAPI_CONN_VOIP, 1), 0);
  EXPECT_EQ(Voip(2)->stVceopt.aucByte[VCEOPT_AU_LAW], 1);
}

TEST_F(Conn, EnableNeedsTheIpServiceAndTheHeader) {
  ASSERT_EQ(Create(1), 0);
  std::size_t mark = Mark();
  EXPECT_EQ(VAPI_EnableConnection(1, nullptr), VAPI_ERR_IPHDR_NOT_SET) << "no IP service";
  ASSERT_EQ(DevicePass(FC_IP_SERVICE_CONFIG, {0x0201}), 0);
  EXPECT_EQ(dev_->uiIpServiceCfg, 1u);
  mark = Mark();
  EXPECT_EQ(VAPI_EnableConnection(1, nullptr), VAPI_ERR_IPHDR_NOT_SET) << "no IP header";
  EXPECT_THAT(Since(mark), ::testing::IsEmpty());
  IpReady(1);
  EXPECT_EQ(DMGR_GetConnection(1)->uiIpHdrSet, 1u);
  // Disable, then enable: the voice path is open since creation, so only
  // the disabled bit travels.
  mark = Mark();
  ASSERT_EQ(VAPI_DisableConnection(1, nullptr), 0);
  ASSERT_EQ(VAPI_EnableConnection(1, nullptr), 0);
  EXPECT_THAT(Since(mark), ElementsAre(Ch(1) + "/8001", Ch(1) + "/8001"));
  board::sim::DspSim::Channel s;
  ASSERT_TRUE(dsp().GetChannel(DMGR_GetConnection(1)->usDspChannel, &s));
  EXPECT_EQ(s.options[FC_VCEOPT].at(0) & 0x0008, 0) << "enabled";
  EXPECT_EQ(Voip(1)->stVceopt.aucByte[VCEOPT_DISABLED], 0);
  // With the voice path closed (a raw VOPENA 0), enable opens it again.
  Frame f;
  AddCmd(&f.body, 2, 0, FC_VOPENA, std::vector<std::uint16_t>(9, 0));
  ASSERT_EQ(VAPI_PassThru(1, VAPI_LEVEL_CONN, f.get(), nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(Voip(1)->stVopena.uVoiceOperation, 0u);
  mark = Mark();
  ASSERT_EQ(VAPI_EnableConnection(1, nullptr), 0);
  EXPECT_THAT(Since(mark), ElementsAre(Ch(1) + "/8001", Ch(1) + "/8000"));
  EXPECT_EQ(Voip(1)->stVopena.uVoiceOperation, 1u);
  EXPECT_EQ(VAPI_EnableConnection(9, nullptr), VAPI_ERR_INVALID_CONNID);
}

// A TDM-side conference participant: enabled without the IP service, with
// its own voice operation, and destroyed by the participant command.
TEST_F(Conn, TdmSideParticipant) {
  ASSERT_EQ(Create(1), 0);
  VapiChannel* c = DMGR_GetConnection(1);
  c->uiPartKind = VAPI_PART_TDM;  // as the conference code files one
  Frame close;
  AddCmd(&close.body, 2, 0, FC_VOPENA, std::vector<std::uint16_t>(9, 0));
  ASSERT_EQ(VAPI_PassThru(1, VAPI_LEVEL_CONN, close.get(), nullptr, nullptr, nullptr), 0);
  const std::string ch = Ch(1);
  std::size_t mark = Mark();
  ASSERT_EQ(VAPI_EnableConnection(1, nullptr), 0) << "no IP service needed";
  EXPECT_THAT(Since(mark), ElementsAre(ch + "/8001", ch + "/8000"));
  board::sim::DspSim::Channel s;
  ASSERT_TRUE(dsp().GetChannel(c->usDspChannel, &s));
  EXPECT_EQ(s.options[FC_VCEOPT].at(0) & 0x0008, 0x0008) << "disabled bit set for a TDM-side participant";
  EXPECT_EQ(s.options[FC_VOPENA].at(0), 10);
  const std::uint16_t number = c->usDspChannel;
  mark = Mark();
  // The DSP has no conference participant on that channel (it was filed
  // here only) and refuses: the connection stays, as it was.
  EXPECT_LT(VAPI_DestroyConnection(1, nullptr), 0);
  EXPECT_THAT(Since(mark), ElementsAre(ch + "/8000", "ffff/9313"));
  EXPECT_THAT(Line(mark + 1), ::testing::HasSubstr("words=0000," + Hex4(number) + ",ffff"));
  ASSERT_EQ(DMGR_GetConnection(1), c);
  EXPECT_EQ(c->uiState, VAPI_CHNL_NORMAL);
  c->uiPartKind = VAPI_PART_NONE;
  mark = Mark();
  ASSERT_EQ(VAPI_DestroyConnection(1, nullptr), 0);
  EXPECT_THAT(Since(mark), ElementsAre("ffff/0011")) << "its voice path was closed by the first attempt";
  EXPECT_EQ(DMGR_GetConnection(1), nullptr);
}

// A destroy whose DSP answer is late, while a second destroy (and another
// request) arrive for the same connection.
TEST_F(Conn, SecondDestroyGetsTheFirstOnesResult) {
  struct Case {
    const char* name;
    const char* fail;
    std::int32_t status;
  } cases[] = {{"success", nullptr, 0}, {"channel destroy refused", "fcode 0011 0007", -7}};
  std::uint32_t conn = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Create(++conn), 0);
    if (c.fail != nullptr) {
      EXPECT_EQ(dsp().Control(std::string("fail ") + c.fail), "ok\n");
    }
    EXPECT_EQ(dsp().Control("fail delay 300 1"), "ok\n");  // the VOPENA 0 answer
    {
      std::lock_guard lk(g_calls.mu);
      g_calls.got.clear();
    }
    const std::string ch = Ch(conn);
    const std::size_t mark = Mark();
    VapiRequestInfo info{77, OnDone};
    EXPECT_EQ(VAPI_DestroyConnection(conn, &info), VAPI_ERR_PENDING);
    EXPECT_EQ(DMGR_GetConnection(conn)->uiState, VAPI_CHNL_DESTROYING);
    // Refused while the destroy runs: the operation frees its request.
    VapiRequestInfo other{78, OnDone};
    EXPECT_EQ(VAPI_EnableConnection(conn, &other), VAPI_ERR_CONN_BEING_DESTROYED);
    EXPECT_EQ(VAPI_DisableConnection(conn, nullptr), VAPI_ERR_CONN_BEING_DESTROYED);
    EXPECT_EQ(VAPI_DestroyConnection(conn, nullptr), c.status);
    ASSERT_TRUE(g_calls.WaitFor(1));
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(g_calls.Count(), 1u) << "one callback, for the first destroy only";
    EXPECT_EQ(g_calls.At(0).status, c.status);
    EXPECT_EQ(g_calls.At(0).req_id, 77u);
    EXPECT_THAT(Since(mark), ElementsAre(ch + "/8000", "ffff/0011")) << "the second sent nothing";
    if (c.status == 0) {
      EXPECT_EQ(DMGR_GetConnection(conn), nullptr);
    } else {
      // The connection is usable again, with its state from before.
      ASSERT_NE(DMGR_GetConnection(conn), nullptr);
      EXPECT_EQ(DMGR_GetConnection(conn)->uiState, VAPI_CHNL_NORMAL);
      EXPECT_EQ(VAPI_DisableConnection(conn, nullptr), 0);
      EXPECT_EQ(VAPI_DestroyConnection(conn, nullptr), 0);
    }
  }
}

TEST_F(Conn, OwnershipOfEveryRequest) {
  // Asynchronous creation: queued, one callback with the request id.
  VapiRequestInfo info{5, OnDone};
  EXPECT_EQ(VAPI_CreateConnection(0, 1, VAPI_CONN_VOIP, 1, 0, &info, nullptr), VAPI_ERR_PENDING);
  ASSERT_TRUE(g_calls.WaitFor(1));
  EXPECT_EQ(g_calls.At(0).status, 0);
  EXPECT_EQ(g_calls.At(0).id, 1u);
  ASSERT_NE(DMGR_GetConnection(1), nullptr);

  // Asynchronous creation that fails at the DSP: its parameter copy goes too.
  EXPECT_EQ(dsp().Control("fail fcode 0010 0002"), "ok\n");
  EXPECT_EQ(VAPI_CreateConnection(0, 2, VAPI_CONN_VOIP, 2, 0, &info, nullptr), VAPI_ERR_PENDING);
  ASSERT_TRUE(g_calls.WaitFor(2));
  EXPECT_EQ(g_calls.At(1).status, -2);
  EXPECT_EQ(DMGR_GetConnection(2), nullptr);

  // Blocking failure at the DSP.
  EXPECT_EQ(dsp().Control("fail fcode 0010 0002"), "ok\n");
  EXPECT_EQ(Create(3), -2);

  // Asynchronous requests that end in the call itself: no callback follows.
  Frame unanswered;
  AddCmd(&unanswered.body, 2, 5, 0x8005, {1, 2});
  EXPECT_EQ(VAPI_PassThru(1, VAPI_LEVEL_CONN, unanswered.get(), &info, nullptr, nullptr), 0);
  EXPECT_EQ(VAPI_EnableConnection(1, &info), VAPI_ERR_IPHDR_NOT_SET);

  // Asynchronous pass-through with an answer: its length reaches the callback.
  Frame asked;
  AddCmd(&asked.body, 6, 0, FC_SPU_FEATURE, {4});
  EXPECT_EQ(VAPI_PassThru(0, VAPI_LEVEL_DEVICE, asked.get(), &info, nullptr, nullptr), VAPI_ERR_PENDING);
  ASSERT_TRUE(g_calls.WaitFor(3));
  EXPECT_GT(g_calls.At(2).length, 0u);

  // Asynchronous destroy, then the library closes with a connection left.
  EXPECT_EQ(VAPI_DestroyConnection(1, &info), VAPI_ERR_PENDING);
  ASSERT_TRUE(g_calls.WaitFor(4));
  EXPECT_EQ(g_calls.At(3).status, 0);
  ASSERT_EQ(Create(4), 0);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(g_calls.Count(), 4u);
}

// Asynchronous requests still waiting for the DSP when the device closes:
// each gets one callback, and what its parameters held goes with it (the
// frame copy of a pass-through, the parameter copy of a creation; LSan
// holds the leaks).
TEST_F(Conn, AsynchronousRequestsInFlightEndWithTheDevice) {
  ASSERT_EQ(Create(1), 0);
  VapiRequestInfo info{3, OnDone};
  EXPECT_EQ(dsp().Control("fail drop 2"), "ok\n");
  Frame f;
  AddCmd(&f.body, 2, 0, 0x8005, {0, 0});
  EXPECT_EQ(VAPI_PassThru(1, VAPI_LEVEL_CONN, f.get(), &info, nullptr, nullptr), VAPI_ERR_PENDING);
  EXPECT_EQ(VAPI_CreateConnection(0, 2, VAPI_CONN_VOIP, 2, 0, &info, nullptr), VAPI_ERR_PENDING);
  EXPECT_EQ(VAPI_CloseDevice(0, 0), 0);
  ASSERT_TRUE(g_calls.WaitFor(2));
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(g_calls.At(i).status, VAPI_ERR_CONN_BEING_DESTROYED);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(g_calls.Count(), 2u);
  dsp().Control("fail clear");
}

TEST_F(Conn, PassThrough) {
  ASSERT_EQ(Create(1), 0);
  // A command that is never answered: out at once, without a sequence number.
  std::size_t mark = Mark();
  Frame t5;
  AddCmd(&t5.body, 2, 5, 0x8005, {1, 2});
  EXPECT_EQ(VAPI_PassThru(1, VAPI_LEVEL_CONN, t5.get(), nullptr, nullptr, nullptr), 0);
  for (int i = 0; i < 100 && Mark() == mark; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(Mark(), mark + 1);
  EXPECT_THAT(Line(mark), ::testing::HasSubstr("seq=00"));

  // The device's IP address follows a raw 0x0303.
  ASSERT_EQ(DevicePass(FC_IP_SERVICE_CONFIG, {0x0201}), 0);
  ASSERT_EQ(DevicePass(FC_IP_ADDR, {0xA8C0, 0x0701}), 0);
  EXPECT_EQ(dev_->uiIpAddrMode, 2u);
  const std::uint8_t want[4] = {0xC0, 0xA8, 0x01, 0x07};
  EXPECT_EQ(std::memcmp(&dev_->uiDevIpAddr, want, 4), 0);
  ASSERT_EQ(DevicePass(FC_ETH_HDR_DEVICE, std::vector<std::uint16_t>(7, 0)), 0);
  EXPECT_EQ(dev_->uiEthHdrSet, 1u);

  // The answer reaches the caller's buffer only when it fits.
  std::uint8_t buf[64];
  std::uint32_t len = sizeof buf;
  ASSERT_EQ(DevicePass(FC_SPU_FEATURE, {4}), 0);
  {
    Frame f;
    AddCmd(&f.body, 6, 0, FC_SPU_FEATURE, {4});
    ASSERT_EQ(VAPI_PassThru(0, VAPI_LEVEL_DEVICE, f.get(), nullptr, buf, &len), 0);
  }
  ASSERT_GE(len, 10u);
  EXPECT_EQ(buf[5], FC_SPU_FEATURE >> 8);
  EXPECT_EQ(buf[4], FC_SPU_FEATURE & 0xFF);
  const std::uint32_t n = len;
  for (std::uint32_t size : {n - 1, n}) {
    std::memset(buf, 0xAA, sizeof buf);
    len = size;
    Frame f;
    AddCmd(&f.body, 6, 0, FC_SPU_FEATURE, {4});
    ASSERT_EQ(VAPI_PassThru(0, VAPI_LEVEL_DEVICE, f.get(), nullptr, buf, &len), 0);
    EXPECT_EQ(len, size);
    EXPECT_EQ(buf[0] == 0xAA, size < n) << size;
  }

  // One entry of a multi-command frame fails: the caller gets that failure,
  // and nothing of the frame is mirrored.
  const std::int32_t gain0 = Voip(1)->stDgain.iGain0;
  Frame multi;
  AddCmd(&multi.body, 2, 0, 0x8005, {0xFFF6, 0x0005});
  AddCmd(&multi.body, 2, 0, 0x8002, {0});
  AddCmd(&multi.body, 2, 0, 0x8090, std::vector<std::uint16_t>(6, 0));
  EXPECT_EQ(dsp().Control("fail entry 1 0009"), "ok\n");
  EXPECT_EQ(VAPI_PassThru(1, VAPI_LEVEL_CONN, multi.get(), nullptr, nullptr, nullptr), -9);
  EXPECT_EQ(Voip(1)->stDgain.iGain0, gain0);
  // The same frame answered: the connection's copy follows it.
  Frame again;
  AddCmd(&again.body, 2, 0, 0x8005, {0xFFF6, 0x0005});
  ASSERT_EQ(VAPI_PassThru(1, VAPI_LEVEL_CONN, again.get(), nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(Voip(1)->stDgain.iGain0, -10);
  EXPECT_EQ(Voip(1)->stDgain.iGain1, 5);

  // Refusals.
  EXPECT_EQ(VAPI_PassThru(1, VAPI_LEVEL_CONN, nullptr, nullptr, nullptr, nullptr), VAPI_ERR_NULL_POINTER_PASSED);
  Frame any;
  AddCmd(&any.body, 2, 0, 0x8005, {0, 0});
  EXPECT_EQ(VAPI_PassThru(9, VAPI_LEVEL_CONN, any.get(), nullptr, nullptr, nullptr), VAPI_ERR_INVALID_CONNID);
  EXPECT_EQ(VAPI_PassThru(9, VAPI_LEVEL_DEVICE, any.get(), nullptr, nullptr, nullptr), VAPI_ERR_INVALID_DEVID);
  EXPECT_EQ(VAPI_PassThru(9, VAPI_LEVEL_CONF, any.get(), nullptr, nullptr, nullptr), VAPI_ERR_INVALID_CONFID);
  EXPECT_EQ(VAPI_PassThru(1, 3, any.get(), nullptr, nullptr, nullptr), VAPI_ERR_INVALID_PARAM);
}

TEST_F(Conn, Loopback) {
  ASSERT_EQ(Create(1), 0);
  ASSERT_EQ(Create(2), 0);
  ASSERT_EQ(Create(3, VAPI_CONN_VOIP, 1), 0);  // µ-law against the others' A-law
  const std::string a = Ch(1), b = Ch(2);
  struct Case {
    std::uint32_t type, peer;
    std::int32_t status;
    Seq sent;
  } cases[] = {
      {1, 9, 0, {a + "/8012"}},  // no second connection: its id is not looked at
      {9, 2, 0, {a + "/8012"}},
      {10, 2, 0, {a + "/8012"}},
      {5, 2, 0, {a + "/8012", b + "/8012"}},
      {6, 2, 0, {a + "/8012", b + "/8012"}},
      {7, 2, 0, {a + "/9201", b + "/9201", a + "/9200"}},
      {7, 3, VAPI_ERR_PRECONDITION, {}},  // encodings differ
      {11, 2, 0, {a + "/8000", b + "/8000"}},
      {7, 2, VAPI_ERR_PRECONDITION, {}},  // voice paths closed by type 11
      {5, 9, VAPI_ERR_INVALID_CONNID, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " peer " << c.peer);
    const std::size_t mark = Mark();
    EXPECT_EQ(VAPI_Loopback(1, c.peer, c.type, nullptr), c.status);
    EXPECT_THAT(Since(mark), ElementsAreArray(c.sent));
  }
  // The peer's channel rides in types 5 and 6, each way.
  std::size_t mark = Mark();
  ASSERT_EQ(VAPI_Loopback(1, 2, 5, nullptr), 0);
  EXPECT_THAT(Line(mark), ::testing::HasSubstr("words=0000,0005," + b));
  EXPECT_THAT(Line(mark + 1), ::testing::HasSubstr("words=0000,0005," + a));
  // Only VoIP connections loop back.
  ASSERT_EQ(Create(4, VAPI_CONN_FOIP), 0);
  EXPECT_EQ(VAPI_Loopback(4, 1, 1, nullptr), VAPI_ERR_PRECONDITION);
  EXPECT_EQ(VAPI_Loopback(1, 4, 5, nullptr), VAPI_ERR_PRECONDITION);
}

}  // namespace
