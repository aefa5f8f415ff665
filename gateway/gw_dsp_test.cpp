// The DSP layer against the simulated DSP: the bring-up as the DSP logs it,
// a port's connection made and torn down, the template patches, gains and
// detector set-up, the T.38 switch and its fax thread, and the halt after
// too many failed teardowns.
#include "gateway/gw_dsp.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gateway/gw_dsp_cmd.h"
#include "gateway/gw_dsp_events.h"
#include "gateway/gw_dsp_records.h"
#include "gateway/gw_templates.h"
#include "gateway/gw_tones.h"
#include "platform/runtime_params.h"
#include "platform/watchdog.h"
#include "tests/support/sim_root.h"
#include "vapi/dmgr.h"
#include "vapi/vapi_init.h"
#include "vapi/vcore_hdl_testutil.h"

namespace {

using vhand_test::LogMark;
using vhand_test::Sent;

// Looks the function code up in the command table by row, so the tests name a template by its row
// and follow the table if a code there changes.
[[maybe_unused]] std::uint16_t Fc(int row) { return PassThru_Row(PassThruTable::Cmd, row).Fcode(); }

// The layer keeps its state in globals that outlive a test, so each fixture starts from here. The
// three init calls come first; the loops then set by hand what the tests read or patch.
void ResetState() {
  Dsp_LayerInit();
  Dsp_EventsInit();
  GW_TonesInit();
  // -1 marks a port without a connection. 0 would not do, since it is the connection id of port 0.
  for (int& c : g_aiConnId) c = -1;
  // Frequencies and cadences of 0 stand for an unconfigured detector, the first case of
  // CallProgressDetectors.
  for (int d = 0; d < GW_CPT_DETECTORS; ++d) g_awCptFreq1[d] = g_awCptFreq2[d] = CptOnTable[d] = CptOffTable[d] = 0;
  for (int p = 0; p < GW_MAX_PORTS; ++p) {
    g_abModemLine[p] = g_abFaxMode[p] = 0;
    g_iGainOffsetRx[p] = g_iGainOffsetTx[p] = 0;
  }
  g_bT38Enabled = 0;
  // Drops the CountHalt hook that the halt test installs, so that a later test cannot count into
  // it.
  Dsp_SetHaltSeam(nullptr);
}

// Base fixture with the simulated board in place but the library still closed, for tests that run
// the whole bring-up themselves. The simulation is a member, so it is built before SetUp and
// destroyed after TearDown, and the library is closed while its device still exists.
class DspBringUp : public ::testing::Test {
 protected:
  void SetUp() override { ResetState(); }
  // Some tests close the library themselves and some stop early at a failed assertion, hence the
  // check before closing.
  void TearDown() override {
    if (VAPI_IsInitialized()) VAPI_Close();
    Dsp_CmdReset();
  }
  board::sim::DspSim& dsp() { return root_.sim().dsp(); }
  // The bring-up, quiet: what it printed.
  std::string BringUp() {
    // GoogleTest allows one stdout capture at a time, so a test must not call this while it holds
    // a capture of its own.
    testing::internal::CaptureStdout();
    Vapi_Init_Dev();
    return testing::internal::GetCapturedStdout();
  }
  tkrb::test::SimRoot root_{tkrb::test::QuietOptions()};
};

// Fixture for single operations: it opens the library and the device step by step without
// Vapi_Init_Dev, then sets up the command tree and the request tracking. A test body does not run
// if one of these assertions fails.
class DspLayer : public DspBringUp {
 protected:
  void SetUp() override {
    DspBringUp::SetUp();
    testing::internal::CaptureStdout();
    const std::int32_t st = VAPI_Init();
    // The capture ends before the status is checked; otherwise a failed assertion would leave it
    // open for the next test.
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(st, 0);
    ASSERT_EQ(VAPI_OpenDevice(uiDevId, nullptr), 0);
    Dsp_InstallHooks();
    ASSERT_EQ(Dsp_CmdTreeCreate(), 0);
    Vapi_InitReqTracking();
    ASSERT_EQ(Vapi_CreateReqTree(), 0);
  }
  // The DSP channel of a port's connection.
  std::uint16_t Channel(int port) {
    // The port number serves as the connection id here, which holds because a successful creation
    // sets g_aiConnId[port] to the port. Without a connection the result is 0.
    VapiChannel* ch = DMGR_GetConnection(static_cast<std::uint32_t>(port));
    return ch == nullptr ? 0 : ch->usDspChannel;
  }
};

TEST_F(DspBringUp, EveryStepAsTheDspLogsIt) {
  // Dual filter and echo canceller are both requested, so the test also shows which one wins: the
  // control word ends as 0x5004 with its lowest bit clear, and the flag itself is reset to 0.
  g_bDualFilter = 1;
  g_bVoiceDetect = 0;
  g_bEcEnabled = 1;
  // The address is the bytes 0A 0A 0A 14. Command 0x0303 below carries them in words with the low
  // byte first, 0x0A0A and 0x140A, while the host rule of row 33 has the high byte first, 0x0A0A
  // and 0x0A14.
  g_dwOwnIp = GW_NetAddr(10, 10, 10, 20);
  // Marks the current end of the DSP log. Since() returns what was sent after this point, so the
  // mark has to be taken before the bring-up.
  LogMark m(dsp());
  const std::string out = BringUp();
  EXPECT_THAT(out, ::testing::HasSubstr("VOIP_SPU_CONTROL : 0x5004, DF=Enabled, EC=0 !!!\n"));
  EXPECT_EQ(g_bEcEnabled, 0) << "the dual filter turns the echo canceller off";
  struct Want {
    std::uint16_t fcode;
    std::uint8_t type;
    std::vector<std::uint16_t> first;  // the leading parameter words
  };
  // The order is part of the expectation. An empty word list means that just the function code and
  // the type are compared; a longer one is matched against the start of the parameters and ignores
  // the words after it.
  const std::vector<Want> want = {
      {0x0022, 1, {}},             // the version, on the own path
      {0x0022, 1, {}},             // and its check
      {Fc(81), 1, {}},             // the version lines
      {0x0417, 0, {}},             // the TDM bus, three commands of the library
      {0x0405, 0, {}},
      {0x0407, 0, {}},
      {Fc(34), 0, {0}},            // the timeslot mode, timeslots 0..7
      {Fc(34), 0, {1}}, {Fc(34), 0, {2}}, {Fc(34), 0, {3}}, {Fc(34), 0, {4}}, {Fc(34), 0, {5}}, {Fc(34), 0, {6}},
      {Fc(34), 0, {7}},
      {0x0100, 0, {}},             // the Ethernet header
      {0x0302, 0, {}},             // the IP service and the one address
      {0x0303, 0, {0x0A0A, 0x140A}},
      {Fc(21), 0, {}},             // the group's MAC
      // The IP-service rules: the port rule in set 0, the host rule in set
      // 4 (the own address's octets), 72 and 73 in set 2 (73 without a new
      // selection), set 0 again.
      {Fc(74), 0, {1, 0, 0}},
      {Fc(33), 0, {0x0901, 1, 2, 0, 0xFFFF, 0, 60000, 0, 64095, 1, 5, 1, 0}},
      {Fc(74), 0, {17, 0, 0}},
      {Fc(33), 0, {0x0301, 1, 0x0010, 0xFFFF, 0xFFFF, 0x0A0A, 0x0A14, 0x0A0A, 0x0A14, 2, 0x0900, 0, 0}},
      {Fc(33), 0, {0x0901, 1, 2, 0, 0xFFFF, 0, 8002, 0, 8990, 1, 5, 1, 0}},
      {Fc(74), 0, {5, 1, 0}},
      {Fc(72), 0, {16, 0, 0}},
      {Fc(73), 0, {3, 16, 0, 0}},
      {Fc(74), 0, {1, 0, 0}},
      {Fc(66), 0, {}},
      {Fc(23), 0, {0x0000, 0x0001, 0x005E, 0x0100}},  // paging group 224.0.0.1: 01:00:5E:00:00:01
      {Fc(39), 0, {0x5004}},       // the control word
  };
  const std::vector<Sent> s = m.Since();
  // Fatal on purpose: with unequal lengths the loop below would index past the end of the shorter
  // list.
  ASSERT_EQ(s.size(), want.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s[i].ch, 0xFFFF);
    EXPECT_EQ(s[i].cls, 6);
    EXPECT_EQ(s[i].fcode, want[i].fcode);
    EXPECT_EQ(s[i].type, want[i].type);
    ASSERT_GE(s[i].words.size(), want[i].first.size());
    for (std::size_t k = 0; k < want[i].first.size(); ++k) EXPECT_EQ(s[i].words[k], want[i].first[k]);
  }
  EXPECT_EQ(s[0].seq, 0) << "the own path counts from 0";
  EXPECT_EQ(s[1].seq, 1);
  EXPECT_THAT(dsp().Violations(), ::testing::IsEmpty());
  EXPECT_STREQ(g_acDspVersionLine[0], board::sim::DspSim::kVersionText);
  EXPECT_STREQ(g_acDspVersionLine[1], "SIMULATED MSP");
  EXPECT_THAT(root_.sim().RecordedCommands(),
              ::testing::Contains(::testing::HasSubstr("ifconfig eth1 0.0.0.1 netmask 255.255.255.255")));
}

TEST_F(DspBringUp, ControlWordOverTheFlags) {
  struct Case {
    int df, vad, ec;
    std::uint16_t word;
    int ec_after;
  };
  // The words add up from 0x4004: 1 for the echo canceller, 2 for voice detection, 0x1000 for the
  // dual filter, which also drops the canceller's bit. For df=1, vad=1, ec=1 that gives 0x4004 +
  // 0x1000 + 2 = 0x5006, with the canceller flag back at 0.
  const Case cases[] = {{0, 0, 0, 0x4004, 0}, {0, 0, 1, 0x4005, 1}, {0, 1, 0, 0x4006, 0}, {0, 1, 1, 0x4007, 1},
                        {1, 0, 0, 0x5004, 0}, {1, 0, 1, 0x5004, 0}, {1, 1, 0, 0x5006, 0}, {1, 1, 1, 0x5006, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "df=" << c.df << " vad=" << c.vad << " ec=" << c.ec);
    // All three flags are set again in each pass, because the bring-up itself may change
    // g_bEcEnabled.
    g_bDualFilter = static_cast<std::uint8_t>(c.df);
    g_bVoiceDetect = static_cast<std::uint8_t>(c.vad);
    g_bEcEnabled = static_cast<std::uint8_t>(c.ec);
    LogMark m(dsp());
    BringUp();
    const auto s = m.Since();
    ASSERT_FALSE(s.empty());
    // The control word is the last command of the bring-up, so the end of the log is enough to
    // check it.
    EXPECT_EQ(s.back().fcode, Fc(39));
    EXPECT_EQ(s.back().words.at(0), c.word);
    EXPECT_EQ(g_bEcEnabled, c.ec_after);
    // Closed inside the loop so that the next pass brings the device up from the start again;
    // TearDown would do it just once.
    VAPI_Close();
    Dsp_CmdReset();
  }
}

// ---------------------------------------------------------------------------

TEST_F(DspLayer, CreationOnTheTimeslotThenTemplatesAndDetectors) {
  LogMark m(dsp());
  ASSERT_EQ(Vapi_Create_Channel(3), 0);
  EXPECT_EQ(g_aiConnId[3], 3);
  EXPECT_EQ(Vapi_PendingRequests(), 0u) << "a blocking success leaves no node";
  const std::uint16_t ch = Channel(3);
  board::sim::DspSim::Channel c;
  ASSERT_TRUE(dsp().GetChannel(ch, &c));
  EXPECT_EQ(c.timeslot, 3);
  EXPECT_EQ(c.conn_type, VAPI_CONN_VOIP);
  const auto s = m.Since();
  // The templates on the new channel, after the library's own commands.
  std::vector<std::uint16_t> on_channel;
  for (const Sent& x : s)
    if (x.ch == ch) on_channel.push_back(x.fcode);
  // Compared with the end of the channel's log, so the library's own creation commands before it
  // may differ in number. The four 100s are the call-progress detectors and the 99 follows them,
  // the same five commands that Set_FFTCPTTone sends.
  const std::vector<std::uint16_t> tail = {Fc(76), Fc(77), Fc(63), Fc(62), Fc(100), Fc(100), Fc(100), Fc(100), Fc(99)};
  ASSERT_GE(on_channel.size(), tail.size());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), on_channel.end() - static_cast<long>(tail.size())));
  // Template 63 turns 0x0057 into 0x1017 by clearing 0x0040 and setting 0x1000. Template 62 on a
  // line without a modem then sets 0x0016, bits that are already there, so the value stays.
  EXPECT_EQ(g_awToneDetMask[3], 0x1017) << "0x57, then 63 and 62";

  // A second template finds the connection made.
  LogMark m2(dsp());
  EXPECT_EQ(Set_PassThru_Cmd(3, 14), 0);
  // Exactly one command shows that the existing connection was used: a second creation would have
  // logged more.
  ASSERT_EQ(m2.Since().size(), 1u);

  LogMark m3(dsp());
  EXPECT_EQ(Vapi_Destroy_Channel(3), 3);
  EXPECT_EQ(g_aiConnId[3], -1);
  EXPECT_FALSE(dsp().GetChannel(ch, &c));
  EXPECT_EQ(g_awToneDetMask[3], DSP_TONE_MASK_IDLE);
  bool destroyed = false;
  // The destroy command 0x0011 names its channel in its first parameter word, so the match is made
  // there; the test for an empty list has to come before the read.
  for (const Sent& x : m3.Since()) destroyed |= x.fcode == 0x0011 && !x.words.empty() && x.words[0] == ch;
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(g_ucDestroyFailCnt, 0);
}

TEST_F(DspLayer, FailedCreationLeavesThePortWithoutAndTriesOnce) {
  // Makes the creation command 0x0010 fail. Set_PassThru_Cmd finds no connection on port 5, tries
  // to make one, and then sends on id -1, which the library refuses.
  dsp().Control("fail fcode 0010 1");
  LogMark m(dsp());
  EXPECT_LT(Set_PassThru_Cmd(5, 14), 0) << "refused by the library on connection -1";
  EXPECT_EQ(g_aiConnId[5], -1);
  int creates = 0;
  for (const Sent& x : m.Since()) creates += x.fcode == 0x0010;
  EXPECT_EQ(creates, 1) << "no second attempt inside one send";
  EXPECT_EQ(Vapi_PendingRequests(), 0u) << "a refused creation leaves no node";
  ASSERT_EQ(Vapi_Create_Channel(5), 0) << "the next one tries again";
  EXPECT_EQ(g_aiConnId[5], 5);
}

// After a failed teardown the two sides disagree: the gateway has set its id to -1 while the
// library still holds the connection. The next creation has to clear the old one away, or timeslot
// 2 would end up with two channels.
TEST_F(DspLayer, AfterAFailedTeardownTheStaleConnectionIsReplaced) {
  ASSERT_EQ(Vapi_Create_Channel(2), 0);
  dsp().Control("fail fcode 0011 2");
  Vapi_Destroy_Channel(2);
  EXPECT_EQ(g_aiConnId[2], -1) << "reset as after a success";
  EXPECT_EQ(g_ucDestroyFailCnt, 1);
  EXPECT_NE(DMGR_GetConnection(2), nullptr) << "the library kept it";
  ASSERT_EQ(Vapi_Create_Channel(2), 0);
  EXPECT_EQ(g_aiConnId[2], 2);
  int on_slot = 0;
  // Counts over every channel the DSP knows, not just the port's own, since a leftover would sit
  // on the same timeslot under another channel number.
  for (std::uint16_t n : dsp().Channels()) {
    board::sim::DspSim::Channel c;
    if (dsp().GetChannel(n, &c) && c.timeslot == 2) ++on_slot;
  }
  EXPECT_EQ(on_slot, 1) << "one connection on the port's timeslot";
}

int g_halts = 0;
void CountHalt() { ++g_halts; }

TEST_F(DspLayer, TheSixthFailedTeardownInARowHalts) {
  // The counter is a global that a repeated run would find already raised.
  g_halts = 0;
  Dsp_SetHaltSeam(CountHalt);
  // Set to 1 first, so that the 0 found at the end can come from the halt alone.
  g_bWatchdogEnable.store(1);
  // The failure is armed after the creation, because creating on a port with a stale connection
  // needs a teardown itself. A failed assertion in here leaves the lambda, not the test.
  auto fail_once = [&](std::uint8_t port) {
    ASSERT_EQ(Vapi_Create_Channel(port), 0);
    dsp().Control("fail fcode 0011 2");
    Vapi_Destroy_Channel(port);
  };
  for (int i = 0; i < 3; ++i) fail_once(static_cast<std::uint8_t>(i));
  EXPECT_EQ(g_ucDestroyFailCnt, 3);
  ASSERT_EQ(Vapi_Create_Channel(7), 0);
  // Three failures, then a success on port 7 brings the count to 0. The five failures that follow
  // make eight in total but five in a row, so there is still no halt; the one on port 5 is the
  // sixth.
  Vapi_Destroy_Channel(7);
  EXPECT_EQ(g_ucDestroyFailCnt, 0) << "a success starts the count again";
  Vapi_Destroy_Channel(6);
  EXPECT_EQ(g_ucDestroyFailCnt, 0) << "a port without a connection is no failure";
  for (int i = 0; i < 5; ++i) fail_once(static_cast<std::uint8_t>(i));
  EXPECT_EQ(g_halts, 0);
  EXPECT_EQ(g_bWatchdogEnable.load(), 1);
  fail_once(5);
  EXPECT_EQ(g_halts, 1);
  EXPECT_EQ(g_bWatchdogEnable.load(), 0) << "the watchdog is left to restart the board";
  // The flag is global and ResetState does not touch it, so the test puts it back itself.
  g_bWatchdogEnable.store(1);
}

TEST_F(DspLayer, TemplatePatchesPerPort) {
  // The connection is made up front; otherwise the first case would log the creation as well and
  // fail the check for a single command.
  ASSERT_EQ(Vapi_Create_Channel(1), 0);
  g_awRtpHdrWord[1] = 0x0012;
  // On the wire the SSRC is the bytes A1 B2 C3 D4. Taken in pairs with the low byte first they
  // become the words 0xB2A1 and 0xD4C3 that template 6 must hold.
  g_adwRtpSsrc[1] = 0xA1B2C3D4;
  g_awVoiceOpt[1] = 17;
  g_awVoiceOpt2[1] = 0x7C00;
  g_awPlcOn[1] = 1;
  struct Case {
    const char* what;
    std::uint8_t type;
    std::uint16_t mask_before;
    std::uint8_t modem, fax;
    std::vector<std::pair<std::size_t, std::uint16_t>> words;  // parameter, word
    std::uint16_t mask_after;
  };
  // The types from 62 on edit the port's tone-detection mask and send the result. On a line
  // without a modem 62 sets 0x0016 and 71 clears the same bits, so 0x101F becomes 0x1009; on a
  // modem line both give 0x101F. 69 sets bit 0 and 70 clears it. Fax mode adds 2 to the voice
  // options, 17 to 19, and sends 0 for PLC.
  const Case cases[] = {
      {"6: RTP word and SSRC in wire order", 6, 0, 0, 0, {{1, 0x0012}, {5, 0xB2A1}, {6, 0xD4C3}}, 0},
      {"8: voice options", 8, 0, 0, 0, {{0, 17}, {1, 0x7C00}, {4, 1}}, 0},
      {"8 in fax mode: bit 1, PLC off", 8, 0, 0, 1, {{0, 19}, {1, 0x7C00}, {4, 0}}, 0},
      {"62 on a modem line", 62, 0x1000, 1, 0, {{0, 0x101F}}, 0x101F},
      {"62 on another line", 62, 0x1000, 0, 0, {{0, 0x1016}}, 0x1016},
      {"63", 63, 0x0057, 0, 0, {{0, 0x1017}}, 0x1017},
      {"69", 69, 0x1016, 0, 0, {{0, 0x1017}}, 0x1017},
      {"70", 70, 0x1017, 0, 0, {{0, 0x1016}}, 0x1016},
      {"71 on a modem line", 71, 0x1000, 1, 0, {{0, 0x101F}}, 0x101F},
      {"71 on another line", 71, 0x101F, 0, 0, {{0, 0x1009}}, 0x1009},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Types below 62 leave the mask alone, so it is neither prepared nor checked for them.
    if (c.type >= 62) g_awToneDetMask[1] = c.mask_before;
    g_abModemLine[1] = c.modem;
    g_abFaxMode[1] = c.fax;
    LogMark m(dsp());
    EXPECT_EQ(Set_PassThru_Cmd(1, c.type), 0);
    const auto s = m.Since();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].ch, Channel(1));
    for (const auto& [param, word] : c.words) {
      EXPECT_EQ(s[0].words.at(param), word) << "parameter " << param;
      // The row is read back without a port number: the patch goes into a table shared by all
      // ports, so a send has to patch its words anew for its own port.
      EXPECT_EQ(PassThruCmd_Param(c.type, static_cast<std::uint8_t>(param)), word) << "kept in the row";
    }
    if (c.type >= 62) {
      EXPECT_EQ(g_awToneDetMask[1], c.mask_after);
    }
  }
  LogMark m(dsp());
  EXPECT_EQ(Set_PassThru_Cmd(1, 111), -1);
  EXPECT_TRUE(m.Since().empty()) << "a type above 110 sends nothing";
}

TEST_F(DspLayer, Gains) {
  ASSERT_EQ(Vapi_Create_Channel(4), 0);
  // Offsets chosen to pass both limits: 46 + 9 = 55 is held at 46, and 20 - 40 = -20 at 0.
  g_iGainOffsetRx[4] = 9;
  g_iGainOffsetTx[4] = -40;
  struct Case {
    const char* what;
    int kind;  // 0 gain, 1 tx gain stored, 2 tx gain not stored, 3 echo-canceller gain
    std::uint8_t index;
    bool sent;
    std::int16_t p0, p1;
    std::uint8_t idx_after;
  };
  // The order matters. The first word -140 left by index 1 comes back in the three tx cases,
  // although 250 sent 0 in between, and the kept index stays 46 from the third case on.
  const Case cases[] = {
      {"index 0 sends nothing", 0, 0, false, 0, 0, 0},
      {"30 with the offset 9: 39", 0, 30, true, 50, 0, 30},
      {"46 + 9 clamped to 46", 0, 46, true, 60, 0, 46},
      {"1: sent, not kept as the index", 0, 1, true, -140, 0, 46},
      {"250: fax, both 0, index kept", 0, 250, true, 0, 0, 46},
      {"tx stored, 20 - 40 clamped to 0", 1, 20, true, -140, -140, 46},
      {"tx not stored: the table value", 2, 36, true, -140, 20, 46},
      {"tx index 0: the stored word", 2, 0, true, -140, -140, 46},
      {"echo canceller", 3, 38, true, 40, 0, 46},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogMark m(dsp());
    switch (c.kind) {
      case 0: Set_PassThru_Gain(4, c.index); break;
      case 1: Set_PassThru_TxGain(4, c.index, 1); break;
      case 2: Set_PassThru_TxGain(4, c.index, 0); break;
      default: Set_PassThru_ECGain(4, c.index); break;
    }
    const auto s = m.Since();
    ASSERT_EQ(s.size(), c.sent ? 1u : 0u);
    if (!c.sent) continue;
    const PassThruTable t = c.kind == 3 ? PassThruTable::EcGain : PassThruTable::Gain;
    EXPECT_EQ(s[0].fcode, PassThru_Row(t, 0).Fcode());
    // The log holds unsigned words, so a negative level needs the cast: -140 is sent as 0xFF74.
    EXPECT_EQ(static_cast<std::int16_t>(s[0].words.at(0)), c.p0);
    if (c.kind != 3) {
      EXPECT_EQ(static_cast<std::int16_t>(s[0].words.at(1)), c.p1);
    }
    EXPECT_EQ(g_aucGainIdx[4], c.idx_after);
  }
  EXPECT_EQ(g_aiDtmfGainAdj[4], 34 - 1);
}

TEST_F(DspLayer, CallProgressDetectors) {
  ASSERT_EQ(Vapi_Create_Channel(6), 0);
  struct Det {
    std::uint16_t f1, f2, on, off;
  };
  struct Case {
    const char* what;
    Det det[5];
    std::vector<std::vector<std::uint16_t>> words;  // parameters 0..8 and 13 of each detector
  };
  // Bands are 20 either side of a frequency, so 350 gives 330 to 370 and an unset 0 gives 0xFFEC
  // (-20) to 20. If two bands meet, the first ends one below the second: 480 and 490 give 460-469
  // and 470-510. Cadence units are 20 ms, with 50 ms either side: 100 units give 1950 to 2050. In
  // the first word 4 marks a second frequency and 0x20 a cadence.
  const Case cases[] = {
      {"all unconfigured",
       {},
       {{1, 2000, 0, 40, 0, 0xFFEC, 20, 0, 0, 300},
        {0x101, 2000, 0, 40, 0, 0xFFEC, 20, 0, 0, 300},
        {0x201, 2000, 0, 40, 0, 0xFFEC, 20, 0, 0, 300},
        {0x401, 2000, 0, 40, 0, 0xFFEC, 20, 0, 0, 150}}},
      {"dual tones with cadences, 12 units is 250 ms, close tones",
       {{}, {350, 440, 0, 0}, {440, 480, 100, 200}, {480, 620, 25, 25}, {480, 490, 12, 13}},
       {{5, 2000, 0, 40, 0, 330, 370, 420, 460, 300},
        {0x125, 1950, 2050, 3950, 4050, 420, 459, 460, 500, 300},
        {0x225, 450, 550, 450, 550, 460, 500, 600, 640, 300},
        {0x425, 200, 300, 200, 300, 460, 469, 470, 510, 150}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Detectors count from 1, so det[0] is a filler. The four commands sent are indexed from 0,
    // hence the different loop below.
    for (int d = 1; d <= 4; ++d) {
      g_awCptFreq1[d] = c.det[d].f1;
      g_awCptFreq2[d] = c.det[d].f2;
      CptOnTable[d] = c.det[d].on;
      CptOffTable[d] = c.det[d].off;
    }
    LogMark m(dsp());
    EXPECT_EQ(Set_FFTCPTTone(6), 0);
    const auto s = m.Since();
    ASSERT_EQ(s.size(), 5u);
    for (int d = 0; d < 4; ++d) {
      SCOPED_TRACE(d + 1);
      EXPECT_EQ(s[d].fcode, Fc(100));
      std::vector<std::uint16_t> got(s[d].words.begin(), s[d].words.begin() + 9);
      got.push_back(s[d].words.at(13));
      EXPECT_EQ(got, c.words[d]);
      for (std::size_t k : {9u, 10u, 11u, 12u, 14u}) EXPECT_EQ(s[d].words.at(k), 0);
    }
    EXPECT_EQ(s[4].fcode, Fc(99));
  }
}

TEST_F(DspLayer, TonesMakeTheConnectionFirst) {
  LogMark m(dsp());
  // No connection is made beforehand: starting the tone has to do it, and the tone command must
  // come last, as it needs the channel.
  Vapi_Start_Tone(0, 12, 0);
  EXPECT_EQ(g_aiConnId[0], 0);
  EXPECT_EQ(m.Since().back().fcode, 0x8009) << "the tone after the connection";
  Vapi_Stop_Tone(0);
  EXPECT_NE(m.Since().back().fcode, 0x8009);
}

TEST_F(DspBringUp, T38CompletionStartsTheFaxThreadAForeignIdNone) {
  // The fax path needs the device's IP set-up.
  BringUp();
  // With T.38 off the request still returns 0, so the proof that nothing happened is the empty log
  // and the unset switched flag.
  g_bT38Enabled = 0;
  LogMark m0(dsp());
  std::int32_t id = -1;
  EXPECT_EQ(SendSwitchToT38(3, &id, 1), 0);
  EXPECT_TRUE(m0.Since().empty()) << "T.38 off: nothing sent";
  EXPECT_EQ(g_abT38Switched[3].load(), 0);

  g_bT38Enabled = 1;
  ASSERT_EQ(Vapi_Create_Channel(3), 0);
  // A completion under another id starts nothing.
  DspRequestNode* node = nullptr;
  g_abT38SwitchPending[3] = 1;
  // Id 999 is registered as an expected result, so its completion is a known one. It still must
  // not start the fax thread or clear the pending flag, because it is not the id of the port's
  // switch request.
  Vapi_ExpectResult(&node, 3, 0, 999);
  CheckResult_PEP(3, 0, 0, nullptr, 0, 999);
  EXPECT_FALSE(Dsp_FaxThreadStarted(3));
  EXPECT_EQ(g_abT38SwitchPending[3].load(), 1);

  LogMark m(dsp());
  Dsp_ReqLock();
  std::int32_t* local = &iT38LocalSwitchReqId[3];
  Dsp_ReqUnlock();
  ASSERT_EQ(SendSwitchToT38(3, local, 1), 0);
  EXPECT_EQ(g_abT38Switched[3].load(), 1);
  // The fax thread works on its own time, so the test polls for up to 300 * 10 ms = 3 s and goes
  // on as soon as the flag is set.
  for (int i = 0; i < 300 && g_abFaxEnabled[3].load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(g_abFaxEnabled[3].load(), 1) << "the fax thread enabled the connection";
  EXPECT_EQ(g_abT38SwitchPending[3].load(), 0);
  Dsp_ReqLock();
  EXPECT_EQ(iT38LocalSwitchReqId[3], -1);
  Dsp_ReqUnlock();
  std::vector<std::uint16_t> f;
  for (const Sent& x : m.Since()) f.push_back(x.fcode);
  const std::vector<std::uint16_t> fax = {Fc(97), Fc(98), Fc(96)};
  // The three commands must follow one another directly, though others may come before or after
  // them.
  EXPECT_NE(std::search(f.begin(), f.end(), fax.begin(), fax.end()), f.end()) << "fax options, level, then 96";
  EXPECT_TRUE(Dsp_FaxThreadStarted(3));
  Vapi_Destroy_Channel(3);
  EXPECT_FALSE(Dsp_FaxThreadStarted(3)) << "joined by the teardown";
  EXPECT_EQ(g_abFaxEnabled[3].load(), 0);
  EXPECT_EQ(Vapi_PendingRequests(), 0u);
}

TEST_F(DspLayer, RequestIdsStartAtOneAndUnknownCompletionsAreOnlyLogged) {
  // Holds in whatever order the tests run, because the fixture's set-up starts the numbering
  // again.
  EXPECT_EQ(Vapi_NextReqId(), 1u);
  EXPECT_EQ(Vapi_NextReqId(), 2u);
  testing::internal::CaptureStdout();
  CheckResult_PEP(0, 0, 0, nullptr, 0, 12345);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), ::testing::HasSubstr("Unknown response for ReqId 12345"));
  // A completion that matches no request is not counted as received, so a stray one cannot upset
  // the tally.
  EXPECT_EQ(uiCmdRecvd_g.load(), 0u);
}

}  // namespace
