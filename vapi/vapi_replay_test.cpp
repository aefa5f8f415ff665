// The gateway's own call sequences replayed through the library against the
// simulated DSP, checked against the DSP's command log: the device
// bring-up at start, then one port's call from creation to teardown.
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/runtime_params.h"
#include "tests/support/sim_root.h"
#include "vapi/dmgr.h"
#include "vapi/vapi_conn.h"
#include "vapi/vapi_connops.h"
#include "vapi/vapi_init.h"
#include "vapi/vcore_cmd.h"
#include "vapi/vcore_test_harness.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Seq = std::vector<std::string>;
using Words = std::vector<std::uint16_t>;

constexpr std::uint8_t kOwnMac[6] = {0x00, 0x0B, 0x5D, 0x10, 0x20, 0x30};
constexpr std::uint8_t kDspLinkMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr std::uint8_t kVoicePeerMac[6] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
const std::uint32_t kOwnIp = inet_addr("10.10.10.2");

// The gateway's TDM record: six little-endian words, one bus.
constexpr std::uint8_t kTdmRecord[24] = {0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
                                         0x00, 0x00, 0x20, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// One caller-built command, as the gateway's templates give them.
struct Template {
  std::uint8_t type;
  std::uint8_t cls;
  std::uint16_t fcode;
  Words params;
};
const Template kDeviceQuery{1, 6, 0x0025, {}};                                          // 81
const Template kSpuVersion{1, 6, 0x0022, {}};                                           // version query
const Template kTimeslotMode{0, 6, 0x0424, {0x01FF, 0x0001}};                           // 34, P0 per timeslot
const Template kSignalGroupMac{0, 6, 0x0111, {0x0000, 0x0001, 0x145E, 0x3213}};         // 21
const Template kEthPhy{0, 6, 0x9332, {0x01FF, 0x011F, 0x0004, 0x001C, 0x0014, 0x001C,  // 66
                                      0x0008, 0x001C, 0x0018, 0x001C}};
const Template kSpuControl{0, 6, 0x0013, {0x0005}};                                     // 39
const Template kVoiceOptions{0, 2, 0x8001, {0x1433, 0x3C00, 0x0004, 0x0000, 0x0001}};   // 8
const Template kMiscFlags{0, 2, 0x8092, {0x0000}};                                      // 11

std::int32_t Send(std::uint32_t id, std::uint8_t level, const Template& t, void* answer = nullptr,
                  std::uint32_t* answer_len = nullptr) {
  std::vector<std::uint8_t> body(FIFO_Padded(static_cast<std::uint8_t>(8 + 2 * t.params.size())) + 4, 0);
  FIFO_WriteHeader(body.data(), FifoHeader{static_cast<std::uint8_t>(8 + 2 * t.params.size()), 0, t.type, t.cls,
                                           t.fcode, 0});
  for (std::size_t i = 0; i < t.params.size(); ++i) {
    body[8 + 2 * i] = static_cast<std::uint8_t>(t.params[i]);
    body[9 + 2 * i] = static_cast<std::uint8_t>(t.params[i] >> 8);
  }
  GtlMessage m{0x000B, static_cast<std::uint16_t>(body.size()), 0, 0, static_cast<std::uint32_t>(body.size()),
               body.data()};
  return VAPI_PassThru(id, level, &m, nullptr, answer, answer_len);
}

Words ParamWords(const VcoreCmd& c) {
  Words w;
  for (std::size_t i = 0; i < (c.Padded() - 8) / 2; ++i)
    w.push_back(static_cast<std::uint16_t>(c.aucParams[2 * i] | c.aucParams[2 * i + 1] << 8));
  return w;
}

struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  std::uint32_t id = 0, req_id = 0;
  std::int32_t status = 1;
};
Completion g_switch;

void OnSwitch(std::uint32_t id, std::uint8_t, std::int32_t status, void*, std::uint32_t, std::uint32_t req_id) {
  std::lock_guard lk(g_switch.mu);
  ++g_switch.count;
  g_switch.id = id;
  g_switch.status = status;
  g_switch.req_id = req_id;
  g_switch.cv.notify_all();
}

std::atomic<int> g_port_events{0};
void OnPortEvent(VapiEventCode, void*) { ++g_port_events; }

class Replay : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard lk(g_switch.mu);
    g_switch.count = 0;
    g_switch.status = 1;
  }
  void TearDown() override {
    if (VAPI_IsInitialized()) {
      EXPECT_EQ(VAPI_Close(), 0);
    }
    EXPECT_THAT(dsp().Violations(), IsEmpty());
  }
  board::sim::DspSim& dsp() { return root_.sim().dsp(); }
  std::size_t Mark() { return dsp().Log().size(); }
  Seq Since(std::size_t mark) {
    EXPECT_LT(dsp().Log().size(), board::sim::DspSim::kLogSize) << "the log wrapped";
    return vcore_test::CommandsSince(dsp(), mark);
  }
  // The parameter words of log line i (the reserved word left out).
  Words LineWords(std::size_t i) {
    const std::string l = dsp().Log().at(i);
    Words w;
    std::size_t at = l.find("words=") + 6;
    const std::size_t end = std::min(l.size(), l.find(' ', at));  // the record's stamp follows
    while (at < end) {
      w.push_back(static_cast<std::uint16_t>(std::stoul(l.substr(at, 4), nullptr, 16)));
      at += 5;
    }
    if (!w.empty()) w.erase(w.begin());
    return w;
  }
  static std::string Hex4(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04x", v);
    return b;
  }
  Words Option(std::uint16_t dsp_channel, std::uint16_t fcode) {
    board::sim::DspSim::Channel s;
    if (!dsp().GetChannel(dsp_channel, &s)) return {};
    return s.options[fcode];
  }

  // The library's side of the gateway's device bring-up, in its order.
  // Every status is checked: on the simulated DSP each step succeeds.
  void BringUp() {
    testing::internal::CaptureStdout();
    const std::int32_t st = VAPI_Init();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(st, 0);
    ASSERT_EQ(VAPI_OpenDevice(0, nullptr), 0);
    std::uint8_t version[128] = {};
    std::uint32_t version_len = sizeof version;
    ASSERT_EQ(Send(0, VAPI_LEVEL_DEVICE, kSpuVersion, version, &version_len), 0);
    ASSERT_EQ(Send(0, VAPI_LEVEL_DEVICE, kDeviceQuery), 0);
    ASSERT_EQ(VAPI_SetTDMParams(0, reinterpret_cast<const VapiTdmParams*>(kTdmRecord), nullptr), 0);
    for (std::uint16_t ts = 0; ts < 8; ++ts) {
      Template t = kTimeslotMode;
      t.params[0] = ts;
      ASSERT_EQ(Send(0, VAPI_LEVEL_DEVICE, t), 0) << ts;
    }
    ASSERT_EQ(VAPI_SetEthMac(0, VAPI_LEVEL_DEVICE, kOwnMac, kDspLinkMac, nullptr), 0);
    VapiIpAddrInfo ip{};
    ip.ucNumOfSrcIpAddrs = 1;
    ip.uMode = 0;
    ip.auSrcIpAddrs[0] = kOwnIp;
    ip.ucServiceFlag = 1;
    ip.ucServiceMode = 2;
    ASSERT_EQ(VAPI_SetDeviceIPAddr(0, &ip, nullptr), 0);
    ASSERT_EQ(Send(0, VAPI_LEVEL_DEVICE, kSignalGroupMac), 0);
    ASSERT_EQ(Send(0, VAPI_LEVEL_DEVICE, kEthPhy), 0);
    ASSERT_EQ(Send(0, VAPI_LEVEL_DEVICE, kSpuControl), 0);
  }

  tkrb::test::SimRoot root_{tkrb::test::QuietOptions()};
};

TEST_F(Replay, DeviceBringUp) {
  const std::size_t mark = Mark();
  ASSERT_NO_FATAL_FAILURE(BringUp());
  Seq want = {"ffff/0022", "ffff/0025", "ffff/0417", "ffff/0405", "ffff/0407"};
  for (int ts = 0; ts < 8; ++ts) want.push_back("ffff/0424");
  for (const char* s : {"ffff/0100", "ffff/0302", "ffff/0303", "ffff/0111", "ffff/9332", "ffff/0013"})
    want.push_back(s);
  EXPECT_THAT(Since(mark), ElementsAreArray(want));

  // The TDM record's one bus, as the record's bytes give it.
  const VapiTdmParams tdm = VCORE_TdmParamsFromBytes(kTdmRecord);
  VcoreCmd mode, count, bus;
  ASSERT_EQ(VCORE_EncTdmBusMode(tdm, &mode), 0);
  VCORE_EncTdmBusCount(1, &count);
  VCORE_EncTdmBusParams(tdm.astBus[0], &bus);
  EXPECT_EQ(LineWords(mark + 2), ParamWords(mode));
  EXPECT_EQ(LineWords(mark + 3), ParamWords(count));
  EXPECT_EQ(LineWords(mark + 4), ParamWords(bus));
  // The timeslot mode, once per timeslot.
  for (std::uint16_t ts = 0; ts < 8; ++ts) EXPECT_EQ(LineWords(mark + 5 + ts), (Words{ts, 0x0001})) << ts;
  // The device's Ethernet header with the board's VLAN, and its address.
  VcoreCmd eth, addr, svc;
  VCORE_EncEthHdr(true, kOwnMac, kDspLinkMac, g_usVlanId, g_ucVlanPriority.load(), &eth);
  VCORE_EncIpServiceConfig(1, 2, &svc);
  VCORE_EncSetIpAddr(kOwnIp, &addr);
  EXPECT_EQ(LineWords(mark + 13), ParamWords(eth));
  EXPECT_EQ(LineWords(mark + 14), ParamWords(svc));
  EXPECT_EQ(LineWords(mark + 15), ParamWords(addr));

  // What the library and the DSP hold afterwards.
  const VapiDevice* dev = DMGR_GetDevice(0);
  EXPECT_EQ(dev->uiEthHdrSet, 1u);
  EXPECT_EQ(dev->uiIpServiceCfg, 1u);
  EXPECT_EQ(dev->uiIpAddrMode, 2u);
  EXPECT_EQ(dev->uiDevIpAddr, kOwnIp);
  const auto ip = dsp().Ip();
  EXPECT_TRUE(ip.eth_hdr);
  EXPECT_TRUE(ip.ip_service);
  EXPECT_EQ(ip.addr_mode, 1u);
}

TEST_F(Replay, PortCallLifeCycle) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  constexpr std::uint32_t kPort = 3;
  std::size_t mark = Mark();

  // Creation as the port set-up does it: blocking, with request info, then
  // the port's own event callback.
  VapiRequestInfo tracked{11, nullptr};
  ASSERT_EQ(VAPI_CreateConnection(0, kPort, VAPI_CONN_VOIP, kPort, 0, &tracked, nullptr), 0);
  ASSERT_EQ(VAPI_RegisterEventCallback(kPort, VAPI_LEVEL_CONN, OnPortEvent), 0);
  const std::uint16_t voice = DMGR_GetConnection(kPort)->usDspChannel;
  const std::string v = Hex4(voice);
  // Options by template.
  ASSERT_EQ(Send(kPort, VAPI_LEVEL_CONN, kVoiceOptions), 0);
  ASSERT_EQ(Send(kPort, VAPI_LEVEL_CONN, kMiscFlags), 0);
  // IP parameters: the DSP side is 16.0.0.1, the far side the board's own
  // host port of the stream.
  const VapiConnIpParams rtp{kOwnIp, htons(8002 + 4 * kPort), inet_addr("16.0.0.1"), htons(6000 + kPort)};
  ASSERT_EQ(VAPI_SetConnIpParams(kPort, &rtp, nullptr), 0);
  ASSERT_EQ(VAPI_SetEthMac(kPort, VAPI_LEVEL_CONN, kOwnMac, kVoicePeerMac, nullptr), 0);
  // Tones.
  ASSERT_EQ(VAPI_StartTone(kPort, 0, 5, 0, nullptr), 0);
  ASSERT_EQ(VAPI_StopTone(kPort, 0, nullptr), 0);
  const Seq voice_part = Since(mark);
  mark = Mark();

  // The T.38 switch-over: stored options, then an asynchronous switch
  // without options, then the fax port's header and enable.
  VapiT38Options t38{};
  t38.stFaxOptions = static_cast<const VapiFoipParams*>(DMGR_GetConnDefaults(VAPI_CONN_FOIP))->stFaxOptions;
  t38.stFaxOptions.ucByte0 = 1;
  t38.uFaxLevel = 7;
  ASSERT_EQ(VAPI_ConfigureT38Options(kPort, &t38, &tracked), 0);
  VapiRequestInfo sw{42, OnSwitch};
  ASSERT_EQ(VAPI_SwitchToT38(kPort, nullptr, &sw), VAPI_ERR_PENDING);
  {
    std::unique_lock lk(g_switch.mu);
    ASSERT_TRUE(g_switch.cv.wait_for(lk, 10s, [] { return g_switch.count > 0; }));
    EXPECT_EQ(g_switch.status, 0);
    EXPECT_EQ(g_switch.id, kPort);
    EXPECT_EQ(g_switch.req_id, 42u);
  }
  const std::uint16_t fax = DMGR_GetConnection(kPort)->usDspChannel;
  const std::string f = Hex4(fax);
  ASSERT_EQ(VAPI_SetConnIpParams(kPort, &rtp, nullptr), 0);
  ASSERT_EQ(VAPI_EnableConnection(kPort, &tracked), 0);
  const Seq fax_part = Since(mark);
  // The switch sent the options stored before it.
  VcoreCmd opt, lvl;
  ASSERT_EQ(VCORE_EncFaxOptions(t38.stFaxOptions, &opt), 0);
  ASSERT_EQ(VCORE_EncFaxLevel(7, &lvl), 0);
  EXPECT_EQ(Option(fax, FC_FAXOPT), ParamWords(opt));
  EXPECT_EQ(Option(fax, FC_FAXLVL), ParamWords(lvl));
  EXPECT_EQ(DMGR_GetConnection(kPort)->usConnType, VAPI_CONN_FOIP);
  mark = Mark();

  // Teardown.
  ASSERT_EQ(VAPI_DisableConnection(kPort, nullptr), 0);
  ASSERT_EQ(VAPI_DestroyConnection(kPort, &tracked), 0);
  const Seq teardown = Since(mark);

  // The device's first connection brings the device set-up with it; the
  // SPU query is not asked again, as the bring-up's SPU control command
  // already told the library the feature is there.
  EXPECT_THAT(voice_part, ElementsAre("ffff/010a", "ffff/0010",                                       // create
                                      v + "/8001", v + "/8000", v + "/8090", v + "/8005", v + "/8002",  //
                                      v + "/8092",                                                      //
                                      v + "/8001", v + "/8092",                                         // templates
                                      v + "/9000",                                                      // IP
                                      v + "/8000", v + "/9010", v + "/8000",                            // Ethernet
                                      v + "/8009", v + "/8014"));                                       // tones
  EXPECT_THAT(fax_part, ElementsAre(v + "/8000", "ffff/0011", "ffff/0010", f + "/8003", f + "/8026",  // switch
                                    f + "/9000",                                                       // IP
                                    f + "/8001", f + "/8000"));                                        // enable
  EXPECT_THAT(teardown, ElementsAre(f + "/8001", f + "/8000", "ffff/0011"));

  // The connection ended on both sides.
  EXPECT_EQ(DMGR_GetConnection(kPort), nullptr);
  EXPECT_THAT(dsp().Channels(), IsEmpty());
}

}  // namespace
