// The connection and device operations end to end against the simulated
// DSP: their checks and codes, in order; what reaches the DSP; blocking and
// asynchronous results; and who frees each request (run under ASan, whose
// leak check fails the binary on a request left behind and whose heap
// checks catch a second free or a read past a caller's record).
#include "vapi/vapi_connops.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/sim_root.h"
#include "vapi/dmgr.h"
#include "vapi/vapi_conn.h"
#include "vapi/vapi_init.h"
#include "vapi/vcore_cmd.h"
#include "vapi/vcore_ip.h"
#include "vapi/vcore_test_harness.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Seq = std::vector<std::string>;
using Words = std::vector<std::uint16_t>;

// Collects the completions that OnDone receives, so that a test can wait for them and look at them
// in arrival order. mu guards got, and cv is signalled after an entry is added. Callbacks may
// arrive on another thread, so got must not be read without the lock.
struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  struct Entry {
    std::uint32_t id;
    std::uint8_t level;
    std::int32_t status;
    std::uint32_t req_id;
  };
  std::vector<Entry> got;
  // n is the total since SetUp cleared the list, not the number of new arrivals: a test that has
  // already seen two callbacks waits for 3 to see the next one. The predicate is checked before
  // sleeping, so a callback that came before the wait still counts. After ten seconds without
  // enough entries the result is false, which the callers assert on instead of hanging.
  bool WaitFor(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return got.size() >= n; });
  }
  std::size_t Count() {
    std::lock_guard lk(mu);
    return got.size();
  }
  // Returns a copy, because a later callback may grow the vector and move its elements once the
  // lock is released. An index past the end throws, so callers wait for the entry first.
  Entry At(std::size_t i) {
    std::lock_guard lk(mu);
    return got.at(i);
  }
};
// Global because OnDone is a plain function and ignores its context pointer. SetUp empties it, so
// entries do not carry over from one test to the next.
Calls g_calls;

// The completion callback these tests put in a VapiRequestInfo. It keeps the target's id and
// level, the status and the request id, and drops the context pointer and the fifth argument.
void OnDone(std::uint32_t id, std::uint8_t level, std::int32_t status, void*, std::uint32_t, std::uint32_t req_id) {
  std::lock_guard lk(g_calls.mu);
  g_calls.got.push_back({id, level, status, req_id});
  g_calls.cv.notify_all();
}

// The parameter words a command carries (padded), as the DSP keeps them.
Words ParamWords(const VcoreCmd& c) {
  // Padded() counts 8 bytes ahead of the parameters, which are left out here; the rest is joined
  // into 16-bit words, low byte first. A 6-byte message 80 00 01 00 00 31 with Padded() of 16
  // gives (16 - 8) / 2 = 4 words: 0080, 0001, 3100 and a padding word 0000.
  Words w;
  for (std::size_t i = 0; i < (c.Padded() - 8) / 2; ++i)
    w.push_back(static_cast<std::uint16_t>(c.aucParams[2 * i] | c.aucParams[2 * i + 1] << 8));
  return w;
}

constexpr std::uint8_t kOwnMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr std::uint8_t kPeerMac[6] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x01};

// Runs each test against a simulated DSP with the library started and device 0 open. The usual
// pattern is to take a Mark, call an operation, then compare Since(mark) with the commands
// expected and Option() with the parameter words the DSP kept.
class ConnOps : public ::testing::Test {
 protected:
  // The order matters: the library must be up before the device can be opened, and the device
  // record is fetched once it is open. A failed assertion here stops the test body from running,
  // so dev_ is not used while still null.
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
    // CommonChecksComeFirstAndSendNothing closes the library itself, and a second close must not
    // be attempted after that.
    if (VAPI_IsInitialized()) {
      EXPECT_EQ(VAPI_Close(), 0);
    }
    // Checked after the close, so that commands sent while shutting down are covered as well.
    EXPECT_THAT(dsp().Violations(), IsEmpty());
  }
  board::sim::DspSim& dsp() { return root_.sim().dsp(); }
  // A mark is the length of the DSP's command log at this moment, and Since() returns what was
  // added after it. It stays meaningful only while the log has not reached its fixed size, which
  // Since() verifies.
  std::size_t Mark() { return dsp().Log().size(); }
  // The commands the DSP got since mark, as "channel/fcode".
  Seq Since(std::size_t mark) {
    EXPECT_LT(dsp().Log().size(), board::sim::DspSim::kLogSize) << "the log wrapped: marks are no longer valid";
    return vcore_test::CommandsSince(dsp(), mark);
  }
  // Four lower-case hex digits, the form channels take in the strings from Since(): channel 10
  // becomes 000a. The buffer has room to spare for a 16-bit value and its terminator.
  static std::string Hex4(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04x", v);
    return b;
  }
  // Reads the channel the connection has now. The connection must exist, since the pointer is not
  // checked. A T.38 switch can change the channel, so a test that needs the old one saves it
  // beforehand.
  std::uint16_t Dsp(std::uint32_t conn) { return DMGR_GetConnection(conn)->usDspChannel; }
  std::string Ch(std::uint32_t conn) { return Hex4(Dsp(conn)); }
  // The cast is unchecked: call this only while the connection exists and is of the VoIP type,
  // because pvConnParams is read here as a VoIP block.
  VapiVoipParams* Voip(std::uint32_t conn) {
    return static_cast<VapiVoipParams*>(DMGR_GetConnection(conn)->pvConnParams);
  }
  // The last words of an option command on a connection's DSP channel.
  Words Option(std::uint32_t conn, std::uint16_t fcode) {
    // An unknown channel or an option that was not received gives an empty list. Compared with the
    // non-empty words a test expects, that shows up as a failure rather than a crash.
    board::sim::DspSim::Channel s;
    if (!dsp().GetChannel(Dsp(conn), &s)) return {};
    const auto it = s.options.find(fcode);
    return it == s.options.end() ? Words{} : it->second;
  }
  std::int32_t Create(std::uint32_t conn, std::uint16_t type = VAPI_CONN_VOIP) {
    // The connection id is passed a second time as the fourth argument, narrowed to 16 bits, so
    // that connections with different small ids also differ there. With no request info the call
    // blocks, and its result is final.
    return VAPI_CreateConnection(0, conn, type, static_cast<std::uint16_t>(conn), 0, nullptr, nullptr);
  }
  // The device's Ethernet header and address, as the bring-up sets them.
  void DeviceNet() {
    // Tests that send a connection's IP header call this first: without it the header is refused
    // with VAPI_ERR_PRECONDITION, as the last test shows. A failed assertion returns from this
    // helper alone, and the test body carries on.
    ASSERT_EQ(VAPI_SetEthMac(0, VAPI_LEVEL_DEVICE, kOwnMac, kPeerMac, nullptr), 0);
    VapiIpAddrInfo a{};
    a.ucNumOfSrcIpAddrs = 1;
    a.auSrcIpAddrs[0] = inet_addr("10.10.10.2");
    a.ucServiceFlag = 1;
    a.ucServiceMode = 2;
    ASSERT_EQ(VAPI_SetDeviceIPAddr(0, &a, nullptr), 0);
  }
  // Forces the device state without the DSP being involved. The store is atomic because the
  // library's own threads may look at the field at the same time. A test that sets another state
  // has to put VAPI_DEV_UP back before it goes on.
  void SetDeviceState(std::uint32_t s) { std::atomic_ref(dev_->uiState).store(s); }

  // Declared as a member so that the simulation exists before SetUp starts the library and is
  // still there when TearDown closes it.
  tkrb::test::SimRoot root_{tkrb::test::QuietOptions()};
  VapiDevice* dev_ = nullptr;
};

// One operation called with arguments that pass its own checks, on target
// id (a connection, or for the device operations a device).
struct Op {
  const char* name;
  bool device;  // the target is a device
  // Takes the target and the request info as parameters, so one table serves the blocking,
  // asynchronous and refused cases alike.
  std::function<std::int32_t(std::uint32_t id, VapiRequestInfo* info)> call;
};

// The table that lets a test apply one rule to the operations as a group. VAPI_SetEthMac appears
// twice because its level decides whether the id is a device or a connection. A new operation
// added here is picked up by the common checks, the asynchronous run and, for a connection, the
// destroy test.
std::vector<Op> AllOps() {
  // The records are static so that the lambdas can use them without capturing and they stay valid
  // after this function has returned.
  static VapiTdmParams tdm = [] {
    VapiTdmParams t{};
    t.usBusMode = 1;
    t.ucBusCount = 1;
    t.astBus[0].usW1 = 3;
    return t;
  }();
  static VapiIpAddrInfo ip = [] {
    VapiIpAddrInfo a{};
    a.ucNumOfSrcIpAddrs = 1;
    a.auSrcIpAddrs[0] = inet_addr("10.10.10.2");
    return a;
  }();
  // Designed to be acceptable in form only: whether the header is really sent also depends on the
  // device's IP set-up.
  static const VapiConnIpParams cip{inet_addr("10.10.10.2"), htons(8002), inet_addr("16.0.0.1"), htons(6000)};
  static const VapiT38Options t38{};
  static const std::uint8_t cid[] = {'1', '2'};
  // The asynchronous test runs the entries in this order on a single connection, so what one
  // leaves behind is there for the next. The codec, for example, is set to 1 before the 20 ms
  // interval is checked against that codec's ranges.
  return {
      {"VAPI_StartTone", false, [](std::uint32_t id, VapiRequestInfo* i) { return VAPI_StartTone(id, 0, 1, 0, i); }},
      {"VAPI_StopTone", false, [](std::uint32_t id, VapiRequestInfo* i) { return VAPI_StopTone(id, 0, i); }},
      {"VAPI_StartCallerId", false,
       [](std::uint32_t id, VapiRequestInfo* i) { return VAPI_StartCallerId(id, cid, 2, 0, 0, i); }},
      {"VAPI_StopCallerId", false, [](std::uint32_t id, VapiRequestInfo* i) { return VAPI_StopCallerId(id, i); }},
      {"VAPI_EnableCIDDetection", false,
       [](std::uint32_t id, VapiRequestInfo* i) { return VAPI_EnableCIDDetection(id, 0, 1, i); }},
      {"VAPI_SetTDMParams", true, [](std::uint32_t id, VapiRequestInfo* i) { return VAPI_SetTDMParams(id, &tdm, i); }},
      {"VAPI_SetEthMac", true,
       [](std::uint32_t id, VapiRequestInfo* i) { return VAPI_SetEthMac(id, VAPI_LEVEL_DEVICE, kOwnMac, kPeerMac, i); }},
      {"VAPI_SetEthMac", false,
       [](std::uint32_t id, VapiRequestInfo* i) { return VAPI_SetEthMac(id, VAPI_LEVEL_CONN, kOwnMac, kPeerMac, i); }},
      {"VAPI_SetDeviceIPAddr", true,
       [](std::uint32_t id, VapiRequestInfo* i) { return VAPI_SetDeviceIPAddr(id, &ip, i); }},
      {"VAPI_SetConnIpParams", false,
       [](std::uint32_t id, VapiRequestInfo* i) { return VAPI_SetConnIpParams(id, &cip, i); }},
      {"VAPI_ConfigureT38Options", false,
       [](std::uint32_t id, VapiRequestInfo* i) { return VAPI_ConfigureT38Options(id, &t38, i); }},
      {"VAPI_SwitchToT38", false, [](std::uint32_t id, VapiRequestInfo* i) { return VAPI_SwitchToT38(id, nullptr, i); }},
      {"VAPI_SetConnDestIpUdp", false,
       [](std::uint32_t id, VapiRequestInfo* i) { return VAPI_SetConnDestIpUdp(id, 1, 2, i); }},
      {"VAPI_SetSrcUdp", false, [](std::uint32_t id, VapiRequestInfo* i) { return VAPI_SetSrcUdp(id, 2, 0, i); }},
      {"VAPI_SetCodecType", false, [](std::uint32_t id, VapiRequestInfo* i) { return VAPI_SetCodecType(id, 1, i); }},
      {"VAPI_SetPacketInterval", false,
       [](std::uint32_t id, VapiRequestInfo* i) { return VAPI_SetPacketInterval(id, 20, i); }},
      {"VAPI_SetPayloadType", false,
       [](std::uint32_t id, VapiRequestInfo* i) { return VAPI_SetPayloadType(id, 1, 8, 0, i); }},
      {"VAPI_EchoCancellorReset", false,
       [](std::uint32_t id, VapiRequestInfo* i) { return VAPI_EchoCancellorReset(id, i); }},
      {"VAPI_SendNteEvent", false,
       [](std::uint32_t id, VapiRequestInfo* i) { return VAPI_SendNteEvent(id, 1, 0, 0, 0, 0, i); }},
      {"VAPI_SetRtpSsrcHeader", false,
       [](std::uint32_t id, VapiRequestInfo* i) { return VAPI_SetRtpSsrcHeader(id, 7, i); }},
  };
}

// Checks that library state, target and device state are tested before a request is queued. The
// single mark taken ahead of the loop covers every call in it, so one stray command from any
// operation fails the test.
TEST_F(ConnOps, CommonChecksComeFirstAndSendNothing) {
  ASSERT_EQ(Create(1), 0);
  const std::size_t mark = Mark();
  for (const Op& op : AllOps()) {
    SCOPED_TRACE(std::string(op.name) + (op.device ? " (device)" : ""));
    // Adding 50 to the live id gives a target that does not exist: device 50, or connection 51.
    const std::uint32_t live = op.device ? 0 : 1;
    // No such target.
    EXPECT_EQ(op.call(live + 50, nullptr), op.device ? VAPI_ERR_INVALID_DEVID : VAPI_ERR_INVALID_CONNID);
    // The device is not up.
    SetDeviceState(VAPI_DEV_BOOTING);
    const std::string name = op.name;
    // VAPI_SetTDMParams reports a device that is not up with a code of its own; the other
    // operations share the connection's code, including those whose target is a device.
    EXPECT_EQ(op.call(live, nullptr), name == "VAPI_SetTDMParams" ? VAPI_ERR_DEVICE_NOT_UP : VAPI_ERR_CONN_DEVICE_NOT_UP);
    // Put back before the next entry, whose first call must fail on the missing target and not on
    // the state.
    SetDeviceState(VAPI_DEV_UP);
  }
  EXPECT_THAT(Since(mark), IsEmpty());
  // Before the library is up: the first check, with its line.
  ASSERT_EQ(VAPI_Close(), 0);
  // Id 0 names no connection in this test, yet the connection operations report the library and
  // not the id. That shows the library check comes ahead of the lookup, which would have nothing
  // to search after the close.
  for (const Op& op : AllOps()) {
    testing::internal::CaptureStdout();
    const std::int32_t st = op.call(0, nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(st, VAPI_ERR_LIB_NOT_INITIALIZED) << op.name;
    EXPECT_THAT(out, HasSubstr(std::string(op.name) + ": VAPI library not initialized.")) << op.name;
  }
}

// Each operation's own checks: status, the line logged, and nothing sent.
TEST_F(ConnOps, OwnChecksInOrder) {
  ASSERT_EQ(Create(1), 0);
  ASSERT_EQ(Create(2, VAPI_CONN_FOIP), 0);
  const VapiT38Options t38{};
  const std::uint8_t text[] = {'5', '5', '5'};
  // One byte over the mode 0 limit, 248 in all. The mode 1 case passes the first 247 of them,
  // which mode 0 would accept but mode 1 must refuse because its country byte takes one place.
  const std::vector<std::uint8_t> long_text(VAPI_CID_MAX_TEXT + 1, '7');
  VapiIpAddrInfo ip{};
  ip.ucNumOfSrcIpAddrs = 1;
  ip.auSrcIpAddrs[0] = inet_addr("10.10.10.2");
  // One refused call with the status it must return. Where two arguments are wrong at once, the
  // expected code shows which check runs first, so reordering the checks in an operation breaks
  // such a case.
  struct Case {
    const char* what;
    std::function<std::int32_t()> call;
    std::int32_t status;
    const char* line;  // in the output, or NULL
  } cases[] = {
      {"tone id 85", [] { return VAPI_StartTone(1, 0, VAPI_NUM_TONES, 0, nullptr); }, VAPI_ERR_INVALID_PARAM,
       "Invalid Tone ID 85"},
      {"tone id before the device state",
       [&] {
         // Tone 99 is out of range and the device is booting. The state's code comes back, so
         // VAPI_StartTone looks at the device state before the tone id.
         SetDeviceState(VAPI_DEV_BOOTING);
         const std::int32_t st = VAPI_StartTone(1, 0, 99, 0, nullptr);
         // Restored inside the case, since the cases that follow expect a device that is up.
         SetDeviceState(VAPI_DEV_UP);
         return st;
       },
       VAPI_ERR_CONN_DEVICE_NOT_UP, "VAPI_StartTone: Device is not up"},
      {"direction 2", [] { return VAPI_StartTone(1, 2, 3, 0, nullptr); }, VAPI_ERR_INVALID_PARAM, "Invalid Direction"},
      {"tone id before direction", [] { return VAPI_StartTone(1, 2, 85, 0, nullptr); }, VAPI_ERR_INVALID_PARAM,
       "Invalid Tone ID"},
      {"tone country 2", [] { return VAPI_StartTone(1, 0, 3, 2, nullptr); }, VAPI_ERR_INVALID_PARAM,
       "Invalid Country Code"},
      {"caller ID without a message", [] { return VAPI_StartCallerId(1, nullptr, 3, 0, 0, nullptr); },
       VAPI_ERR_INVALID_PARAM, "Invalid Caller Id Message String"},
      {"caller ID of no bytes", [&] { return VAPI_StartCallerId(1, text, 0, 0, 0, nullptr); }, VAPI_ERR_INVALID_PARAM,
       nullptr},
      {"caller ID over the command's length",
       [&] { return VAPI_StartCallerId(1, long_text.data(), VAPI_CID_MAX_TEXT + 1, 0, 0, nullptr); },
       VAPI_ERR_INVALID_PARAM, nullptr},
      {"caller ID of mode 1 has a byte less",
       [&] { return VAPI_StartCallerId(1, long_text.data(), VAPI_CID_MAX_TEXT, 1, 0, nullptr); },
       VAPI_ERR_INVALID_PARAM, nullptr},
      {"caller ID country 2", [&] { return VAPI_StartCallerId(1, text, 3, 0, 2, nullptr); }, VAPI_ERR_INVALID_PARAM,
       "Invalid Country Code"},
      {"detection country 2", [] { return VAPI_EnableCIDDetection(1, 2, 0, nullptr); }, VAPI_ERR_INVALID_PARAM,
       "Invalid Country Code"},
      {"TDM without a record", [] { return VAPI_SetTDMParams(0, nullptr, nullptr); }, VAPI_ERR_INVALID_PARAM,
       "Invalid TDM Parameters"},
      {"TDM: the device before the record", [] { return VAPI_SetTDMParams(9, nullptr, nullptr); },
       VAPI_ERR_INVALID_DEVID, "Invalid device id"},
      {"TDM: the record before the state",
       [&] {
         // The opposite order from VAPI_StartTone: here the missing record is reported although
         // the device is not up either.
         SetDeviceState(VAPI_DEV_BOOTING);
         const std::int32_t st = VAPI_SetTDMParams(0, nullptr, nullptr);
         SetDeviceState(VAPI_DEV_UP);
         return st;
       },
       VAPI_ERR_INVALID_PARAM, "Invalid TDM Parameters"},
      {"MAC missing, before the target", [] { return VAPI_SetEthMac(9, VAPI_LEVEL_CONN, kOwnMac, nullptr, nullptr); },
       VAPI_ERR_NULL_POINTER_PASSED, "VAPI_SetEthMac: Invalid Src Mac Addr or Dest Mac Addr"},
      {"MAC at level 2", [] { return VAPI_SetEthMac(0, VAPI_LEVEL_CONF, kOwnMac, kPeerMac, nullptr); },
       VAPI_ERR_INVALID_PARAM, nullptr},
      {"MAC on no connection", [] { return VAPI_SetEthMac(9, VAPI_LEVEL_CONN, kOwnMac, kPeerMac, nullptr); },
       VAPI_ERR_INVALID_CONNID, "Invalid Conn id 9"},
      {"IP address record missing, before the device", [] { return VAPI_SetDeviceIPAddr(9, nullptr, nullptr); },
       VAPI_ERR_NULL_POINTER_PASSED, "VAPI_SetDeviceIPAddr: Invalid Pointer passed as Ip addr info"},
      {"IP address 0",
       [&] {
         // Works on a copy, so the valid record stays intact for the cases after it.
         VapiIpAddrInfo a = ip;
         a.auSrcIpAddrs[0] = 0;
         return VAPI_SetDeviceIPAddr(0, &a, nullptr);
       },
       VAPI_ERR_INVALID_PARAM, "Invalid SrcIpAddr at index 0"},
      {"address list with a zero second address",
       [&] {
         // In list mode the addresses the count names are checked. The second was left zero by the
         // record's initialisation, so a count of 2 is refused at index 1.
         VapiIpAddrInfo a = ip;
         a.uMode = 1;
         a.ucNumOfSrcIpAddrs = 2;
         return VAPI_SetDeviceIPAddr(0, &a, nullptr);
       },
       VAPI_ERR_INVALID_PARAM, "Invalid SrcIpAddr at index 1"},
      {"address list longer than its record",
       [&] {
         VapiIpAddrInfo a = ip;
         a.uMode = 1;
         // Fills the array with a usable address, so that no zero entry can cause the refusal and
         // the count of 11 against a limit of 10 is what is being tested.
         a.auSrcIpAddrs.fill(inet_addr("10.10.10.2"));
         a.ucNumOfSrcIpAddrs = VAPI_MAX_IP_ADDRS + 1;
         return VAPI_SetDeviceIPAddr(0, &a, nullptr);
       },
       VAPI_ERR_INVALID_PARAM, nullptr},
      {"connection IP record missing", [] { return VAPI_SetConnIpParams(1, nullptr, nullptr); },
       VAPI_ERR_INVALID_PARAM, "VAPI_SetConnIpParams: Invalid IP params passed"},
      {"connection IP on no connection", [] { return VAPI_SetConnIpParams(9, nullptr, nullptr); },
       VAPI_ERR_INVALID_CONNID, "VAPI_SetConnIpParams:Invalid connection id:9"},
      {"T.38 options missing, before the state",
       [&] {
         // With both the options missing and the device not up, the missing pointer is what gets
         // reported.
         SetDeviceState(VAPI_DEV_BOOTING);
         const std::int32_t st = VAPI_ConfigureT38Options(1, nullptr, nullptr);
         SetDeviceState(VAPI_DEV_UP);
         return st;
       },
       VAPI_ERR_NULL_POINTER_PASSED, "Invalid parameter"},
      {"T.38 options: the connection first", [] { return VAPI_ConfigureT38Options(9, nullptr, nullptr); },
       VAPI_ERR_INVALID_CONNID, "VAPI_ConfigureT38Options: Invalid connection id"},
      {"switch of no connection", [&] { return VAPI_SwitchToT38(9, &t38, nullptr); }, VAPI_ERR_INVALID_CONNID,
       "Connection 9 does not exist"},
      {"codec 32", [] { return VAPI_SetCodecType(1, 32, nullptr); }, VAPI_ERR_INVALID_PARAM,
       "VAPI_SetCodecType: Invalid codec vlue"},
      {"codec the device type lacks", [] { return VAPI_SetCodecType(1, 3, nullptr); }, VAPI_ERR_INVALID_PARAM,
       "VAPI_SetCodecType: Codec 3 not supported on device 0 of type 0"},
      {"interval 25", [] { return VAPI_SetPacketInterval(1, 25, nullptr); }, VAPI_ERR_INVALID_PARAM,
       "VAPI_SetPacketInterval: Conn 1 - Invalid Pkt. interval: 25"},
      {"interval 0", [] { return VAPI_SetPacketInterval(1, 0, nullptr); }, VAPI_ERR_INVALID_PARAM, nullptr},
      {"interval on a device type without a record",
       [&] {
         // The number of device types is the first index without a record, 3 here as the codec
         // case's message shows. The type is set back to 0 before returning, because the later
         // cases need its codec table.
         dev_->ucDevType = VAPI_NUM_DEVICE_TYPES;
         const std::int32_t st = VAPI_SetPacketInterval(1, 20, nullptr);
         dev_->ucDevType = 0;
         return st;
       },
       VAPI_ERR_INVALID_CONNID, "VAPI_SetPacketInterval:Device type for this conn. id is invalid"},
      {"interval: its value before the device type",
       [&] {
         // Both the interval and the device type are bad. The interval's code proves that its
         // value is judged before the type's record is needed.
         dev_->ucDevType = VAPI_NUM_DEVICE_TYPES;
         const std::int32_t st = VAPI_SetPacketInterval(1, 25, nullptr);
         dev_->ucDevType = 0;
         return st;
       },
       VAPI_ERR_INVALID_PARAM, "Invalid Pkt. interval: 25"},
      {"codec on a device type without a record",
       [&] {
         // The same missing record that gives the interval setter an invalid connection id is
         // reported by the codec setter as an unsupported codec.
         dev_->ucDevType = VAPI_NUM_DEVICE_TYPES;
         const std::int32_t st = VAPI_SetCodecType(1, 1, nullptr);
         dev_->ucDevType = 0;
         return st;
       },
       VAPI_ERR_INVALID_PARAM, "not supported on device 0 of type 3"},
      {"payload codec 32", [] { return VAPI_SetPayloadType(1, 32, 8, 0, nullptr); }, VAPI_ERR_INVALID_PARAM,
       "VAPI_SetPayloadType: Invalid Codec type,Codec = 32"},
      {"payload direction 3", [] { return VAPI_SetPayloadType(1, 1, 8, 3, nullptr); }, VAPI_ERR_INVALID_PARAM,
       "VAPI_SetPayloadType: Invalid Dir,eDir = 3"},
      {"payload codec before direction", [] { return VAPI_SetPayloadType(1, 40, 8, 7, nullptr); },
       VAPI_ERR_INVALID_PARAM, "Invalid Codec type"},
      {"payload codec the device type lacks", [] { return VAPI_SetPayloadType(1, 3, 8, 0, nullptr); },
       VAPI_ERR_INVALID_PARAM, "VAPI_SetPayloadType: Codec 3 not supported on device 0 of type 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken again for each case, so a command that should not have been sent is blamed on the call
    // that sent it.
    const std::size_t mark = Mark();
    testing::internal::CaptureStdout();
    const std::int32_t st = c.call();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(st, c.status);
    // A case without a line does not look at the output, but its status and the silence toward the
    // DSP are still checked.
    if (c.line != nullptr) {
      EXPECT_THAT(out, HasSubstr(c.line));
    }
    EXPECT_THAT(Since(mark), IsEmpty());
  }
}

// A value of 2 is refused just like 0, so being non-zero is not enough for the feature to count as
// enabled. The value 1 then lets the same call through, which rules out the other arguments as the
// cause.
TEST_F(ConnOps, CallerIdDetectionNeedsTheSpuFeature) {
  ASSERT_EQ(Create(1), 0);
  for (std::uint8_t spu : {0, 2}) {
    dev_->ucSpuFeature = spu;
    const std::size_t mark = Mark();
    testing::internal::CaptureStdout();
    EXPECT_EQ(VAPI_EnableCIDDetection(1, 0, 1, nullptr), VAPI_ERR_SPU_FEATURE_NOT_ENABLED) << int{spu};
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("SPU Feature not Enabled"));
    EXPECT_THAT(Since(mark), IsEmpty());
  }
  dev_->ucSpuFeature = 1;
  const std::size_t mark = Mark();
  ASSERT_EQ(VAPI_EnableCIDDetection(1, 0, 1, nullptr), 0);
  EXPECT_THAT(Since(mark), ElementsAre(Ch(1) + "/80b1", Ch(1) + "/80ae"));
  // The country's block with the caller's type.
  VapiCidDetBlock b = DMGR_GetCountry(0)->stCidDet;
  // b is a copy, so the country's table is left as it was. The library must likewise put the
  // caller's type into a block of its own, or the type would stick for later calls.
  b.ucEnableType = 1;
  VcoreCmd cmd;
  VCORE_EncCidDetOptions(b, &cmd);
  EXPECT_EQ(Option(1, FC_CIDDET_OPT), ParamWords(cmd));
}

// Checks that the tone's row is taken from the chosen country and that the caller's direction
// replaces the one in the row. Tone 84 is the highest id accepted and tone 0 the lowest.
TEST_F(ConnOps, TonesCarryTheCountryRowAndTheDirection) {
  ASSERT_EQ(Create(1), 0);
  struct Case {
    std::uint8_t direction;
    std::uint32_t tone;
    std::uint32_t country;
  } cases[] = {{1, 84, 0}, {0, 3, 1}, {1, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tone);
    const std::size_t mark = Mark();
    ASSERT_EQ(VAPI_StartTone(1, c.direction, c.tone, c.country, nullptr), 0);
    EXPECT_THAT(Since(mark), ElementsAre(Ch(1) + "/8009"));
    VapiToneRow row = DMGR_GetCountry(c.country)->astTone[c.tone];
    EXPECT_NE(row.ucDirection, 0xEE);
    // The expected command is built from a copy of the row with the direction overwritten.
    // Comparing with the stored row unchanged would miss a library that ignored the caller's
    // direction.
    row.ucDirection = c.direction;
    VcoreCmd cmd;
    ASSERT_EQ(VCORE_EncToneGenStart(row, &cmd), 0);
    EXPECT_EQ(Option(1, FC_TONEGEN), ParamWords(cmd));
  }
  // The stop parameter goes out as its low 16 bits.
  const std::size_t mark = Mark();
  ASSERT_EQ(VAPI_StopTone(1, 0x12345, nullptr), 0);
  EXPECT_THAT(Since(mark), ElementsAre(Ch(1) + "/8014"));
  VcoreCmd stop;
  VCORE_EncToneGenStop(0x2345, &stop);
  EXPECT_EQ(Option(1, FC_TONEGEN_STOP), ParamWords(stop));
}

// Caller ID messages are binary, so the length argument alone decides how much is sent. This test
// covers zero bytes inside a message, the longest message in each mode, and a caller that reuses
// its buffer while the request is still running.
TEST_F(ConnOps, CallerIdSendsBinaryMessagesWhole) {
  ASSERT_EQ(Create(1), 0);
  // Zero bytes inside the message, and the country's tone row 25 with it.
  DMGR_GetCountry(0)->stCidGen.uExtFlag = 1;
  // A copy that stopped at the first zero byte would send 0x80 and lose the other five.
  std::vector<std::uint8_t> msg = {0x80, 0x00, 0x01, 0x00, 0x00, 0x31};
  const std::size_t mark = Mark();
  ASSERT_EQ(VAPI_StartCallerId(1, msg.data(), static_cast<std::uint32_t>(msg.size()), 0, 0, nullptr), 0);
  EXPECT_THAT(Since(mark), ElementsAre(Ch(1) + "/803a", Ch(1) + "/803b"));
  VapiCidGenBlock b = DMGR_GetCountry(0)->stCidGen;
  const VapiCidExtBlock ext = VCORE_CidExtFromToneRow(DMGR_GetCountry(0)->astTone[25]);
  // pstExt points to non-const data while ext is const, hence the cast. ext has to stay alive
  // until both encoders below have run, since b holds just its address.
  b.pstExt = const_cast<VapiCidExtBlock*>(&ext);
  b.ucTextLen = static_cast<std::uint8_t>(msg.size());
  std::memcpy(b.acText.data(), msg.data(), msg.size());
  VcoreCmd opt, text;
  ASSERT_EQ(VCORE_EncCidGenOptions(b, &opt), 0);
  ASSERT_EQ(VCORE_EncCidGenMessage(b, &text), 0);
  EXPECT_EQ(Option(1, FC_CIDGEN_OPT), ParamWords(opt)) << "the options carry item 5 from tone row 25";
  // Written out by hand as well as through the encoder, so an error shared by the library and the
  // encoder would still be noticed. The six bytes pair up low byte first: 80 00 is 0080, 01 00 is
  // 0001, 00 31 is 3100, followed by one word of padding.
  EXPECT_EQ(Option(1, FC_CIDGEN_MSG), (Words{0x0080, 0x0001, 0x3100, 0x0000}));
  EXPECT_EQ(Option(1, FC_CIDGEN_MSG), ParamWords(text));

  // The longest message of each mode goes out whole; mode 1 puts the
  // country byte first.
  for (std::uint8_t mode : {0, 1}) {
    // 247 bytes in mode 0 and 246 in mode 1, where the country byte brings the total back to 247.
    const std::uint32_t n = VAPI_CID_MAX_TEXT - mode;
    std::vector<std::uint8_t> big(n, 0);
    // The rest is zero, so this last byte is what reveals a message that was cut short.
    big.back() = 0x5A;
    ASSERT_EQ(VAPI_StartCallerId(1, big.data(), n, mode, 0, nullptr), 0) << int{mode};
    const Words w = Option(1, mode != 0 ? FC_CIDGEN_MSG_COUNTRY : FC_CIDGEN_MSG);
    // Both modes come to 124 words: (247 + 0 + 1) / 2 and (246 + 1 + 1) / 2. The added 1 rounds
    // the odd byte up to a whole word.
    ASSERT_EQ(w.size(), (n + mode + 1) / 2) << int{mode};
    // With 247 bytes the last one falls in the low half of the final word, and the high half is
    // padding.
    EXPECT_EQ(w.back() & 0xFF, 0x5A) << int{mode};  // an odd byte count in either mode
  }
  ASSERT_EQ(VAPI_StopCallerId(1, nullptr), 0);
  // A mark one short of the log's end selects the last command alone.
  EXPECT_EQ(Since(Mark() - 1).front(), Ch(1) + "/803c");

  // Asynchronous, the block with its tone row is the engine's to free
  // (ASan's leak check sees a row left behind).
  VapiRequestInfo info{31, OnDone};
  ASSERT_EQ(VAPI_StartCallerId(1, msg.data(), static_cast<std::uint32_t>(msg.size()), 1, 0, &info), VAPI_ERR_PENDING);
  // Kept for the comparison below, because the caller's own buffer is overwritten in the next
  // step.
  const std::vector<std::uint8_t> sent = msg;
  // Done while the request may still be running. If the library held on to the caller's pointer,
  // the DSP could receive FF bytes instead of the message.
  msg.assign(msg.size(), 0xFF);  // the caller's bytes are free once the call returns
  ASSERT_TRUE(g_calls.WaitFor(1));
  EXPECT_EQ(g_calls.At(0).status, 0);
  // The country block's country byte, then the message.
  std::vector<std::uint8_t> bytes(std::max<std::size_t>(1 + sent.size(), 8), 0);
  bytes[0] = DMGR_GetCountry(0)->stCidGen.ucCountry;
  std::copy(sent.begin(), sent.end(), bytes.begin() + 1);
  bytes.resize(8);
  Words want;
  for (std::size_t i = 0; i < bytes.size(); i += 2)
    want.push_back(static_cast<std::uint16_t>(bytes[i] | bytes[i + 1] << 8));
  EXPECT_EQ(Option(1, FC_CIDGEN_MSG_COUNTRY), want);
}

// What the device set-up operations send, and what the library remembers.
TEST_F(ConnOps, DeviceNetworkAndTdm) {
  // A 24-byte record as the gateway passes it (one bus): nothing past it is
  // read (ASan watches the heap block's end).
  const std::uint8_t bytes[24] = {0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
                                  0x00, 0x00, 0x20, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  // The heap block is exactly 24 bytes. Passing the larger structure, or a copy on the stack with
  // room after it, would hide a read past the one bus entry the record contains.
  auto rec = std::make_unique<std::uint8_t[]>(sizeof bytes);
  std::memcpy(rec.get(), bytes, sizeof bytes);
  std::size_t mark = Mark();
  ASSERT_EQ(VAPI_SetTDMParams(0, reinterpret_cast<const VapiTdmParams*>(rec.get()), nullptr), 0);
  // Commands for the device itself show channel ffff instead of a connection's channel.
  EXPECT_THAT(Since(mark), ElementsAre("ffff/0417", "ffff/0405", "ffff/0407"));

  mark = Mark();
  ASSERT_EQ(VAPI_SetEthMac(0, VAPI_LEVEL_DEVICE, kOwnMac, kPeerMac, nullptr), 0);
  EXPECT_THAT(Since(mark), ElementsAre("ffff/0100"));
  // The library's flag and the simulated DSP's own state are both checked: the first alone would
  // not prove that the header had arrived.
  EXPECT_EQ(dev_->uiEthHdrSet, 1u);
  EXPECT_TRUE(dsp().Ip().eth_hdr);

  VapiIpAddrInfo one{};
  one.ucNumOfSrcIpAddrs = 1;
  one.auSrcIpAddrs[0] = inet_addr("10.10.10.2");
  one.ucServiceFlag = 1;
  one.ucServiceMode = 2;
  mark = Mark();
  ASSERT_EQ(VAPI_SetDeviceIPAddr(0, &one, nullptr), 0);
  EXPECT_THAT(Since(mark), ElementsAre("ffff/0302", "ffff/0303"));
  EXPECT_EQ(dev_->uiDevIpAddr, inet_addr("10.10.10.2"));
  // The device remembers how its address was set: 2 after a single address, 1 for a list. Later
  // calls are compared with it, and a call of the other kind is refused before anything is sent.
  EXPECT_EQ(dev_->uiIpAddrMode, 2u);
  // A single address again is fine; a list after it is refused.
  ASSERT_EQ(VAPI_SetDeviceIPAddr(0, &one, nullptr), 0);
  VapiIpAddrInfo list = one;
  // The rest is still the valid single-address record, so the change of mode is the one reason for
  // the refusal.
  list.uMode = 1;
  mark = Mark();
  testing::internal::CaptureStdout();
  EXPECT_EQ(VAPI_SetDeviceIPAddr(0, &list, nullptr), VAPI_ERR_INVALID_PARAM);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Invalid switching bw Single/Multiple mode"));
  EXPECT_THAT(Since(mark), IsEmpty());
  // And the other way round.
  dev_->uiIpAddrMode = 1;
  // The mode was written straight into the device record, because the API refuses to change it
  // once a single address has been set.
  EXPECT_EQ(VAPI_SetDeviceIPAddr(0, &one, nullptr), VAPI_ERR_INVALID_PARAM);
  list.ucNumOfSrcIpAddrs = VAPI_MAX_IP_ADDRS;
  list.auSrcIpAddrs.fill(inet_addr("10.10.10.3"));
  mark = Mark();
  ASSERT_EQ(VAPI_SetDeviceIPAddr(0, &list, nullptr), 0);
  // A list goes out as one command of its own. The service fields copied from the single-address
  // record are still set, yet they add no further command here.
  EXPECT_THAT(Since(mark), ElementsAre("ffff/010f"));
  EXPECT_EQ(dsp().Ip().addrs.size(), VAPI_MAX_IP_ADDRS);
}

// Follows one VoIP connection through its header and property setters, checking the commands sent
// and the fields the library keeps. The steps build on one another, so their order is part of the
// test.
TEST_F(ConnOps, ConnectionHeaderAndSetters) {
  DeviceNet();
  ASSERT_EQ(Create(1), 0);
  const std::string ch = Ch(1);
  const VapiConnIpParams ip{inet_addr("10.10.10.2"), htons(8002), inet_addr("16.0.0.1"), htons(6000)};
  std::size_t mark = Mark();
  ASSERT_EQ(VAPI_SetConnIpParams(1, &ip, nullptr), 0);
  EXPECT_THAT(Since(mark), ElementsAre(ch + "/9000"));
  EXPECT_EQ(DMGR_GetConnection(1)->uiIpHdrSet, 1u);
  mark = Mark();
  ASSERT_EQ(VAPI_SetEthMac(1, VAPI_LEVEL_CONN, kOwnMac, kPeerMac, nullptr), 0);
  const Seq eth = Since(mark);
  ASSERT_FALSE(eth.empty());
  // The connection's header command must be among those sent; the others are deliberately not
  // pinned down.
  EXPECT_THAT(eth, ::testing::Contains(ch + "/9010"));

  // Destination, then source of the header, through the property setters.
  // The destination alone is kept but not sent (no source port yet).
  mark = Mark();
  testing::internal::CaptureStdout();
  // VAPI_SetConnIpParams has already supplied a source port in its header, yet this call reports
  // it missing. The setters rely on the ports and address stored one by one on the connection, not
  // on the header sent earlier.
  EXPECT_EQ(VAPI_SetConnDestIpUdp(1, inet_addr("10.10.10.9"), htons(9000), nullptr), VAPI_ERR_SRC_UDP_MISSING);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(DMGR_GetConnection(1)->uiDestIpAddr, inet_addr("10.10.10.9"));
  EXPECT_EQ(DMGR_GetConnection(1)->usDestUdpPort, htons(9000));
  // Now both halves are known, so this call sends the header. The one 9000 command expected below
  // stands for the two setter calls together, and 0xDEAD shows that the unused argument has no
  // effect.
  ASSERT_EQ(VAPI_SetSrcUdp(1, htons(7000), 0xDEAD, nullptr), 0);
  EXPECT_EQ(DMGR_GetConnection(1)->usSrcUdpPort, htons(7000));
  EXPECT_THAT(Since(mark), ElementsAre(ch + "/9000"));

  // Codec and payload type: the block carries the device type's DSP code.
  const VapiCodecRow& row = DMGR_GetDeviceTypeDefaults(0)->astCodec[8];
  mark = Mark();
  ASSERT_EQ(VAPI_SetPayloadType(1, 8, 97, 2, nullptr), 0);
  // Direction 2 stands for both, hence two commands from a single call.
  EXPECT_THAT(Since(mark), ElementsAre(ch + "/802b", ch + "/802d"));
  // The DSP's own codec code goes into the high byte and the payload type into the low one, where
  // 97 is 0x61. The library's codec index 8 is looked up in the device type's table and is not
  // sent as it is.
  EXPECT_EQ(Option(1, 0x802D), (Words{static_cast<std::uint16_t>(row.usDspCode * 256 + 97), 0}));
  EXPECT_EQ(Voip(1)->astPtTable[8].ucPayloadType, 97);
  mark = Mark();
  ASSERT_EQ(VAPI_SetCodecType(1, 8, nullptr), 0);
  EXPECT_THAT(Since(mark), ElementsAre(ch + "/8000", ch + "/8000"));
  EXPECT_EQ(Voip(1)->uCodecIndex, 8u);

  // Packet intervals against the codec's ranges.
  struct Interval {
    std::uint32_t codec;
    std::uint8_t ms;
    std::int32_t status;
  } intervals[] = {
      {8, 20, 0},  {8, 30, 0}, {8, 10, VAPI_ERR_INVALID_PARAM}, {8, 40, VAPI_ERR_INVALID_PARAM},
      {4, 30, 0},  {4, 60, 0}, {4, 40, VAPI_ERR_INVALID_PARAM}, {15, 5, 0},
      {1, 80, 0},  {1, 5, 0},  {1, 15, VAPI_ERR_INVALID_PARAM},
  };
  // A multiple of 10 is not enough: the interval must also lie in one of the codec's ranges. Codec
  // 8 takes 20 and 30 but neither 10 nor 40. Codec 4 takes 30 and 60 but not the 40 between them,
  // so a simple minimum and maximum would not do. For codec 1, 15 fails although it lies between
  // two accepted values, since it is neither 5 nor a multiple of 10.
  for (const Interval& c : intervals) {
    // Written directly into the connection's block, so that the interval check is tried against a
    // codec without a codec change being sent first.
    Voip(1)->uCodecIndex = c.codec;
    testing::internal::CaptureStdout();
    EXPECT_EQ(VAPI_SetPacketInterval(1, c.ms, nullptr), c.status) << c.codec << " " << int{c.ms};
    testing::internal::GetCapturedStdout();
    if (c.status == 0) {
      // An accepted interval is remembered in the first byte of the voice options.
      EXPECT_EQ(Voip(1)->stVceopt.aucByte[0], c.ms);
    }
  }

  mark = Mark();
  ASSERT_EQ(VAPI_EchoCancellorReset(1, nullptr), 0);
  ASSERT_EQ(VAPI_SetRtpSsrcHeader(1, 0x01020304, nullptr), 0);
  ASSERT_EQ(VAPI_SendNteEvent(1, 0x00050006, 0, 0, 0, 0, nullptr), 0);
  ASSERT_EQ(VAPI_SendNteEvent(1, 0x00050006, 2, 3, 0x00070008, 9, nullptr), 0);
  EXPECT_THAT(Since(mark), ElementsAre(ch + "/8006", ch + "/8000", ch + "/801e", ch + "/801e"));
  EXPECT_EQ(Voip(1)->stVopena.uSSRC, 0x01020304u);
  // Each 32-bit argument is split with its high half first: 0x00050006 becomes 5, 6 and 0x00070008
  // becomes 7, 8. With 2, 3 and 9 in their places that makes seven words, and a zero pads the
  // command to eight.
  EXPECT_EQ(Option(1, 0x801E), (Words{5, 6, 2, 3, 7, 8, 9, 0}));

  // A handler's refusal reaches the caller: a fax connection has no codec.
  ASSERT_EQ(Create(2, VAPI_CONN_FOIP), 0);
  // 20 passes the setter's own checks, so this code comes from the later step that looks at the
  // connection type. It reaches a blocking caller unchanged.
  EXPECT_EQ(VAPI_SetPacketInterval(2, 20, nullptr), VAPI_ERR_INVALID_OPERATION);
  EXPECT_EQ(VAPI_EchoCancellorReset(2, nullptr), VAPI_ERR_INVALID_OPERATION);
}

TEST_F(ConnOps, T38OptionsAndSwitchCopyTheCallersRecord) {
  DeviceNet();
  ASSERT_EQ(Create(1), 0);
  VapiT38Options o{};
  // Starts from the fax defaults, so that the options are a usable set and the changes made below
  // can be told apart from them.
  o.stFaxOptions = static_cast<const VapiFoipParams*>(DMGR_GetConnDefaults(VAPI_CONN_FOIP))->stFaxOptions;
  o.uFaxLevel = 9;
  std::size_t mark = Mark();
  // On a VoIP connection the options are only stored.
  ASSERT_EQ(VAPI_ConfigureT38Options(1, &o, nullptr), 0);
  EXPECT_THAT(Since(mark), IsEmpty());
  EXPECT_EQ(Voip(1)->stT38.ucFaxLevel, 9);

  // An asynchronous switch with options of its own; the caller reuses its
  // record at once.
  VapiT38Options mine = o;
  // Both values differ from those stored a moment ago, where the level is 9. What the DSP receives
  // therefore shows whether the switch used the options passed in or the stored ones.
  mine.stFaxOptions.ucByte0 = 2;
  mine.uFaxLevel = 12;
  // Saved now because the connection may have another channel when the switch is over, and the
  // first command still goes to this one.
  const std::uint16_t before = Dsp(1);
  VapiRequestInfo info{77, OnDone};
  mark = Mark();
  ASSERT_EQ(VAPI_SwitchToT38(1, &mine, &info), VAPI_ERR_PENDING);
  // 99 must not show up at the DSP: the level compared below is 12, the value at the time of the
  // call.
  mine.uFaxLevel = 99;
  // The request info is wiped as well. The callback still arrives with request id 77, so the
  // library had taken what it needed before returning.
  info = VapiRequestInfo{0, nullptr};
  ASSERT_TRUE(g_calls.WaitFor(1));
  const Calls::Entry e = g_calls.At(0);
  EXPECT_EQ(e.id, 1u);
  EXPECT_EQ(e.level, VAPI_LEVEL_CONN);
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.req_id, 77u);
  const std::string old_ch = Hex4(before);
  // The sequence starts on the old channel, continues with two device commands and ends on the
  // channel the connection has after the switch. The fax settings come last because they belong to
  // the new channel.
  EXPECT_THAT(Since(mark), ElementsAre(old_ch + "/8000", "ffff/0011", "ffff/0010", Ch(1) + "/8003", Ch(1) + "/8026"));
  EXPECT_EQ(DMGR_GetConnection(1)->usConnType, VAPI_CONN_FOIP);
  VcoreCmd lvl, opt;
  ASSERT_EQ(VCORE_EncFaxLevel(12, &lvl), 0);
  EXPECT_EQ(Option(1, FC_FAXLVL), ParamWords(lvl));
  VapiFaxOptions sent = o.stFaxOptions;
  sent.ucByte0 = 2;
  ASSERT_EQ(VCORE_EncFaxOptions(sent, &opt), 0);
  EXPECT_EQ(Option(1, FC_FAXOPT), ParamWords(opt));

  // A switch without options on a connection that is no longer VoIP.
  EXPECT_EQ(VAPI_SwitchToT38(1, nullptr, nullptr), VAPI_ERR_T38_NOT_ALLOWED);
}

// Asynchronous calls: -68012, then one callback with the id, level, status
// and request id; a failure of the DSP comes through the callback negated.
TEST_F(ConnOps, AsynchronousCallsComplete) {
  DeviceNet();
  ASSERT_EQ(Create(1), 0);
  // A source port, so that the destination setter below sends the header.
  testing::internal::CaptureStdout();
  // The port is stored even though the call fails for want of a destination. That is the state
  // wanted here, so the error is expected and its output is swallowed.
  EXPECT_EQ(VAPI_SetSrcUdp(1, htons(7000), 0, nullptr), VAPI_ERR_DEST_IP_UDP_MISSING);
  testing::internal::GetCapturedStdout();
  std::uint32_t req = 100;
  // Counts the callbacks due so far. It is raised only for calls that returned pending, so that it
  // also serves as the index of the next entry.
  std::size_t expected = 0;
  for (const Op& op : AllOps()) {
    const std::string name = op.name;
    // Each of these leaves the connection or device unfit for the others.
    if (name == "VAPI_SwitchToT38" || name == "VAPI_SetDeviceIPAddr") continue;
    SCOPED_TRACE(name + (op.device ? " (device)" : ""));
    VapiRequestInfo info{++req, OnDone};
    const std::int32_t st = op.call(op.device ? 0 : 1, &info);
    if (name == "VAPI_ConfigureT38Options") {
      // Stored on a VoIP connection inside the call: no callback follows.
      EXPECT_EQ(st, 0);
      // The count is left alone, so the final comparison fails if a callback does come after all.
      continue;
    }
    ASSERT_EQ(st, VAPI_ERR_PENDING);
    ++expected;
    // Waiting before starting the next operation keeps the entries in table order, and makes sure
    // At() below has an entry to return.
    ASSERT_TRUE(g_calls.WaitFor(expected));
    const Calls::Entry e = g_calls.At(expected - 1);
    EXPECT_EQ(e.req_id, req);
    EXPECT_EQ(e.id, op.device ? 0u : 1u);
    EXPECT_EQ(e.level, op.device ? VAPI_LEVEL_DEVICE : VAPI_LEVEL_CONN);
    EXPECT_EQ(e.status, 0);
  }
  // A DSP failure word, through the callback.
  EXPECT_EQ(dsp().Control("fail fcode 8009 0005"), "ok\n");
  VapiRequestInfo info{500, OnDone};
  ASSERT_EQ(VAPI_StartTone(1, 0, 2, 0, &info), VAPI_ERR_PENDING);
  ASSERT_TRUE(g_calls.WaitFor(expected + 1));
  // The DSP's failure word 5 reaches the callback as -5, which keeps it apart from a successful 0.
  EXPECT_EQ(g_calls.At(expected).status, -5);
  EXPECT_EQ(g_calls.At(expected).req_id, 500u);
  // And to a blocking caller as its result.
  EXPECT_EQ(dsp().Control("fail fcode 8014 0006"), "ok\n");
  EXPECT_EQ(VAPI_StopTone(1, 0, nullptr), -6);
  // An info without a callback blocks.
  VapiRequestInfo quiet{501, nullptr};
  // The same call failed a moment ago and now succeeds, so the failure set up for this command was
  // used once. Blocking calls leave no entry, which is why the count below has grown by just the
  // failed tone.
  EXPECT_EQ(VAPI_StopTone(1, 0, &quiet), 0);
  EXPECT_EQ(g_calls.Count(), expected + 1);
}

// Requests behind a destroy: each refused with -68027, blocking or not, and
// freed once (ASan); the queued ones complete through their callbacks.
TEST_F(ConnOps, RequestsOnAConnectionBeingDestroyed) {
  ASSERT_EQ(Create(1), 0);
  ASSERT_EQ(Create(2), 0);
  // Queued work that the destroy finds on the channel.
  EXPECT_EQ(dsp().Control("fail delay 300 1"), "ok\n");
  // Its command is held up by the delay just set, so the stop and the destroy that follow are
  // queued behind it instead of finishing at once. The refusals below depend on the destroy still
  // being under way.
  VapiRequestInfo early{1, OnDone};
  ASSERT_EQ(VAPI_StartTone(1, 0, 2, 0, &early), VAPI_ERR_PENDING);
  VapiRequestInfo queued{2, OnDone};
  ASSERT_EQ(VAPI_StopTone(1, 0, &queued), VAPI_ERR_PENDING);
  VapiRequestInfo destroy{3, OnDone};
  ASSERT_EQ(VAPI_DestroyConnection(1, &destroy), VAPI_ERR_PENDING);
  for (const Op& op : AllOps()) {
    // The device operations aim at device 0, which is not being destroyed.
    if (op.device) continue;
    SCOPED_TRACE(op.name);
    VapiRequestInfo info{9, OnDone};
    // These requests carry id 9. A callback for one of them would spoil the ids or the count
    // checked below, since a refused request must not complete a second time through its callback.
    EXPECT_EQ(op.call(1, &info), VAPI_ERR_CONN_BEING_DESTROYED);
    // Without a callback the call would normally block until the request ends. Being refused
    // before it is queued, it returns straight away.
    EXPECT_EQ(op.call(1, nullptr), VAPI_ERR_CONN_BEING_DESTROYED);
  }
  ASSERT_TRUE(g_calls.WaitFor(3));
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 0; i < 3; ++i) ids.push_back(g_calls.At(i).req_id);
  // Arrival order shows that the work already queued was finished before the destroy, not dropped
  // by it.
  EXPECT_THAT(ids, ElementsAre(1u, 2u, 3u));
  EXPECT_EQ(g_calls.At(2).status, 0);
  EXPECT_EQ(DMGR_GetConnection(1), nullptr);
  // The other connection is untouched.
  EXPECT_EQ(VAPI_StartTone(2, 0, 2, 0, nullptr), 0);
  // Leaves a moment for a callback that should not come; the count afterwards must still be 3.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(g_calls.Count(), 3u);
}

// A request that ends in failure at its first step inside an asynchronous
// call returns that failure and gets no callback; the engine freed it.
TEST_F(ConnOps, AsynchronousFailureAtTheFirstStep) {
  ASSERT_EQ(Create(1), 0);
  // No IP service on the device: the connection header is refused at once.
  VapiRequestInfo info{4, OnDone};
  const VapiConnIpParams ip{inet_addr("10.10.10.2"), htons(8002), inet_addr("16.0.0.1"), htons(6000)};
  testing::internal::CaptureStdout();
  EXPECT_EQ(VAPI_SetConnIpParams(1, &ip, &info), VAPI_ERR_PRECONDITION);
  // No source port has been stored either, but the missing IP service is reported first. The
  // earlier test got VAPI_ERR_SRC_UDP_MISSING from this setter once the device had its address.
  EXPECT_EQ(VAPI_SetConnDestIpUdp(1, 1, 2, &info), VAPI_ERR_PRECONDITION);
  testing::internal::GetCapturedStdout();
  std::this_thread::sleep_for(50ms);
  // The caller already has the failure as a return value. A callback on top of it would report the
  // same request twice.
  EXPECT_EQ(g_calls.Count(), 0u);
}

}  // namespace
