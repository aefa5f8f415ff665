// The debug words against the simulated board and DSP, the console text
// taken from output channel 0: each word and argument form to its text and
// result, the keys and state it changes, the DSP records it sends, and the
// rows whose port or index lies outside its table.
#include "console/debug_cmd.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gateway/gw_dsp.h"
#include "gateway/gw_dsp_cmd.h"
#include "gateway/gw_dsp_events.h"
#include "gateway/gw_dsp_records.h"
#include "gateway/gw_services.h"
#include "gateway/gw_templates.h"
#include "gateway/gw_tones.h"
#include "platform/board_info.h"
#include "platform/config_store.h"
#include "platform/runtime_params.h"
#include "platform/ut_trace.h"
#include "platform/watchdog.h"
#include "tests/support/console_rig.h"
#include "trunk/pstn_services.h"
#include "vapi/dmgr.h"
#include "vapi/vapi_init.h"
#include "vapi/vcore_hdl_testutil.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vhand_test::LogMark;

// Traced after each line has run, so that even a word that prints nothing has an end to wait for;
// Run cuts the text off at its last occurrence.
constexpr const char* kEnd = "<<end>>";

// Brings up a DSP session against the simulated board for each test and takes it down again. The
// gateway's state is global and outlives a test, so SetUp returns the arrays and switches the
// checks count on to known values.
class DebugCmd : public ::testing::Test {
 protected:
  // GoogleTest calls TearDown even when an ASSERT ends this early, which is why TearDown asks
  // whether VAPI is initialized before closing it.
  void SetUp() override {
    Dsp_LayerInit();
    Dsp_EventsInit();
    GW_TonesInit();
    // -1 stands for a port without a connection. TearDown destroys only the entries that are 0 or
    // more, so a stale number here would make it destroy a channel this test never made.
    for (int& c : g_aiConnId) c = -1;
    for (int p = 0; p < GW_MAX_PORTS; ++p) {
      g_iGainOffsetRx[p] = g_iGainOffsetTx[p] = 0;
      g_awVoiceOpt[p] = g_awVoiceOpt2[p] = 0;
      g_abUdTrace[p] = 0;
      g_aucUdSpuOpt[p] = 0;
    }
    g_bUdTraceAny = 0;
    // With a first port of 0, ports 0 to 7 all belong to the board; the range test sets 4 to take
    // the lower four away.
    g_ucFirstPort = 0;
    mnt_DebugResetState();
    // Run traces its end marker at level 6, so this level has to let it through. The exact text
    // comparisons count on 6; the SMS service test lowers the level to 1 to read the service's own
    // lines.
    UT_TraceLevels[UT_MOD_APP] = 6;
    // Keeps whatever the init prints out of the test output. The status is asserted only after the
    // capture has ended, because an early return with it still open would break the next capture.
    testing::internal::CaptureStdout();
    const std::int32_t st = VAPI_Init();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(st, 0);
    ASSERT_EQ(VAPI_OpenDevice(uiDevId, nullptr), 0);
    Dsp_InstallHooks();
    ASSERT_EQ(Dsp_CmdTreeCreate(), 0);
    Vapi_InitReqTracking();
    ASSERT_EQ(Vapi_CreateReqTree(), 0);
  }
  void TearDown() override {
    // Channels that words have opened and left open go first, while the VAPI session they belong
    // to still exists.
    for (int p = 0; p < GW_MAX_PORTS; ++p)
      if (g_aiConnId[p] >= 0) Vapi_Destroy_Channel(static_cast<std::uint8_t>(p));
    if (VAPI_IsInitialized()) VAPI_Close();
    Dsp_CmdReset();
    // Words under test change trace levels and the watchdog switch for the whole process; these
    // lines put them back for the tests that follow.
    UT_SetDebugLevel(7, 6);
    UT_SetDebugLevel(0, 6);
    g_bWatchdogEnable = 1;
  }
  board::sim::DspSim& dsp() { return rig_.root().sim().dsp(); }
  // Runs one line; its result into *result and the console text it made.
  std::string Run(const std::string& text, int* result = nullptr, CmdLine* line = nullptr) {
    // The length is passed without the terminating zero; a word may print it, as dtune does with
    // 13 for "dtune0051234x".
    const int r = mnt_DebugCmd(text.data(), static_cast<int>(text.size()), line);
    if (result != nullptr) *result = r;
    UT_Trace(UT_MOD_APP, 6, "%s", kEnd);
    std::string out = rig_.EchoUntil(kEnd);
    const auto at = out.rfind(kEnd);
    // If the marker did not arrive, the whole text is returned, so the failed comparison shows
    // what was there.
    return at == std::string::npos ? out : out.substr(0, at);
  }
  // Reads a key back from the configuration store. A failed read gives "<absent>", which keeps it
  // apart from a key with an empty value; the zeroed last byte is withheld from the call so the
  // text stays terminated.
  static std::string Key(const char* name) {
    char v[100] = {};
    return ConfigGetParam(name, v, sizeof v - 1) == 0 ? std::string(v) : std::string("<absent>");
  }
  // Takes the function code from the template row itself, so expectations name a template by its
  // row and follow the table if a code in it changes.
  static std::uint16_t Fc(int row) { return PassThru_Row(PassThruTable::Cmd, static_cast<std::size_t>(row)).Fcode(); }
  // The function codes of the records the DSP logged on the port's channel.
  static std::vector<std::uint16_t> OnChannel(const LogMark& m, std::uint16_t ch) {
    std::vector<std::uint16_t> f;
    // Log order and repeats are kept, so an ElementsAre on the result checks the sequence and the
    // number of sends as well as the codes.
    for (const auto& s : m.Since())
      if (s.ch == ch) f.push_back(s.fcode);
    return f;
  }
  // The port number serves as the connection number in this lookup. Without a connection the
  // result is 0, so call it only while the port's connection exists.
  std::uint16_t Channel(int port) {
    VapiChannel* ch = DMGR_GetConnection(static_cast<std::uint32_t>(port));
    return ch == nullptr ? 0 : ch->usDspChannel;
  }

  // Being a member, the rig is built before SetUp and destroyed after TearDown, so the simulated
  // board is there for both.
  tkrb::test::ConsoleRig rig_;
};

// Result and text are independent: "vstat" without arguments prints its usage yet returns 0, while
// "dtmf0" returns 1 and prints nothing.
TEST_F(DebugCmd, WordsAndArgumentFormsToText) {
  struct Row {
    const char* line;
    int result;
    const char* text;  // the whole console text
  };
  // The rows run in this order on shared state, and some need an earlier one: "chnat" alone prints
  // the 0x46ff set by the row before it, and "sttime 03" prints the 20 ms left by "sttime 20".
  // Moving or removing a row can change the text of a later one.
  const Row rows[] = {
      {"nosuchword", 0, ""},
      {"regsta", 1, "Reg Status >>> NOT CONNECTED...\r\n"},
      {"regstatus", 1, "Reg Status >>> NOT CONNECTED...\r\n"},  // only the word's own letters count
      {"dtmf0", 1, ""},
      {"setip6 anything", 1, ""},
      {"dtune0051234x", 1, "parameter is wrong : msglen : 13\r\n"},
      {"dtune0071234", 1, "parameter is wrong\r\n"},
      {"vstat", 0, "vstat port[0-7] flag[0, 1]\r\n"},
      {"vstat?", 0, "vstat port[0-7] flag[0, 1]\r\n"},
      {"tstat?", 0, "tstat portno[0-7] flag[0, 1]\r\n"},
      {"tstat91", 1, "tstat port[9] error\r\n"},
      {"sicofi", 1, "\r\nsicofi rd xop|sop|cop port[00-07]\r\nsicofi wr xop|sop|cop port[00-07] data\r\n"},
      {"sicofi wr xop 0", 1, "\r\n<-- wrong parameter\r\n"},
      {"chnat 0x46FF", 1, "\nNation code changed from 0x1fff to 0x46ff\n"},
      {"chnat", 1,
       "\nUsage : chnat <nation code>\nCurrent nation code is 0x46ff\nUK 0x44ff, NZ 0x64ff, USA 0x1fff, KOREA 0x82ff, "
       "DENMARK 0x45ff, Russia 0x7fff\n"},
      {"ieval 00", 1, "IE[0x00] : IE_EXPAND_00\r\n"},
      {"ieval", 1, ""},
      {"ieval 81", 1, ""},  // no name above 0x80: nothing
      {"ssrtp0", 1, "SRTP DISABLE >>>\r\n"},
      {"ssrtp1", 1, "SRTP ENABLE >>>\r\n"},
      {"echows32", 1, "Echo Window Size = 32\r\n"},
      {"jitter201", 1, ""},
      {"jitter150", 1, "Jitter buffer = 0096\r\n"},
      {"echoctail100", 1, "Echo Tail Len = 100 \r\n"},
      {"echocnlp2", 1, "EchoCancel NLP Option : 2 \r\n"},
      {"echocnlp7", 1, "EchoCancel NLP Option : Normal \r\n"},
      {"hwtest", 1, "\r\nhwtest on   : do not detect fax/modem tones \r\nhwtest off  : detect fax/modem tones \r\n\r\n"},
      {"hwtest on", 1, "Hardware Test mode : on \r\n"},
      {"hwtest maybe", 1, "Unknown command 'maybe' \r\n"},
      {"udena9", 1, "UD Trace >>> ENABLE : all port\r\n"},
      {"uddis3", 1, "UD Trace >>> DISABLE : port=3\r\n"},
      {"udspu21", 1, "UD Trace SPU >>> port=2, ENABLE\r\n"},
      {"wettof3", 1, "Wetting Pulse Disable port 3, val 0xf7\r\n"},
      {"sttime 20", 1, "Wet Pulse starting time after reconizing of CAS is 20 ms\r\n"},
      {"sttime 03", 1, "Wet Pulse starting time after reconizing of CAS is 20 ms\r\n"},  // 4 and below: unchanged
      {"smsackv", 1, "SMSACK_STOP : C=23, F=18 \r\n"},
      {"fifoe", 1, "UT_SetDebugLevel >>> Fifo VAPI DEBUG\r\n"},
      {"lstatus", 1,
       "LINE 1 >>> Idle\r\nLINE 2 >>> Idle\r\nLINE 3 >>> Idle\r\nLINE 4 >>> Idle\r\nLINE 5 >>> Idle\r\n"
       "LINE 6 >>> Idle\r\nLINE 7 >>> Idle\r\nLINE 8 >>> Idle\r\n"},
      {"rdemac 0a1F", 1, "offset=0x0a1f\r\n"},
      {"lldp frob", 1, "Unknown command 'frob' \r\n"},  // the lldp words take the rest
      // smstx: a built-in message only for 0 to 6 and 9; x neither a
      // protocol, "p" nor "s" is no form of the word.
      {"smstx0s8", 0, ""},
      {"smstx0q", 0, ""},
      {"udtrace", 1, "udtrace dest[0:IP, 1:MAC] pcmac[12 hex digits] [pcip]\r\nudena port[0-8] \r\nuddis port[0-8] \r\n"},
      {"udtrace 2 112233445566", 0, ""},  // no third kind
      {"remac 11223344556", 0, ""},
  };
  // The chnat row prints the old code next to the new one, and smsackv prints both stop values, so
  // all three need a known start.
  NationCode = 0x1FFF;
  g_ucSmsAckCStop = 23;
  g_ucSmsAckFStop = 18;
  for (const Row& r : rows) {
    int result = -1;
    const std::string out = Run(r.line, &result);
    EXPECT_EQ(result, r.result) << r.line;
    EXPECT_EQ(out, r.text) << r.line;
  }
  EXPECT_EQ(NationCode, 0x46FF) << "set without reprogramming";
  // wettof3 clears bit 3 of a mask with all bits set: 0xFF without 0x08 is 0xF7.
  EXPECT_EQ(mnt_WetPulseMask(), 0xF7);
  // The delay is kept in steps of 5 ms, so 20 ms is stored as 4.
  EXPECT_EQ(mnt_WetPulseDelay(), 4);
  EXPECT_EQ(g_bHwTestMode.load(), 1);
  // SetUp does not touch this switch, so the test turns it off itself after "hwtest on".
  g_bHwTestMode = 0;
  // The low half of the byte holds what the word's last digit set; the mask leaves the upper half
  // out of the check.
  EXPECT_EQ(g_aucUdSpuOpt[2] & 0x0F, 1);
  EXPECT_EQ(g_bUdTraceAny, 0) << "the last switch was a disable";
  EXPECT_EQ(g_abUdTrace[3], 0);
  // udena9 switched on all ports and uddis3 then cleared port 3 alone, so port 4 still shows the
  // enable.
  EXPECT_EQ(g_abUdTrace[4], 1) << "the enable of all ports";
  // The console echoed the 100 as typed, so only the template's parameter shows which length took
  // effect.
  EXPECT_EQ(PassThruCmd_Param(35, 0) & 0x000F, 7) << "an unknown tail length acts as 64";
  EXPECT_EQ(PassThruCmd_Param(48, 0), 0x9007);
  // The same 150 that the row printed in hexadecimal as 0096.
  EXPECT_EQ(PassThruCmd_Param(80, 2), 150);
}

// A refused line must return 0, send no DSP record and leave the stored gains, voice options and
// addresses as they were.
TEST_F(DebugCmd, OutOfRangeArgumentsChangeNothing) {
  // Ports of 8 and 9 lie past the eight-port tables; other lines have a good port and a bad
  // letter, such as the x for the direction in "gainoffset1xu3". "10.1.2" has to be refused by the
  // word, since inet_addr alone would read it as 10.1.0.2.
  const char* const lines[] = {"loadon8",       "loadofx",    "echog047",  "echog8 10", "gainoffset8tu3",
                               "gainoffset1xu3", "mutetx81",  "muterx91",  "pxhds9",    "dtune0851234",
                               "sgaint850",     "ecgain147",  "dtmfp0x",   "dscid8",    "udspu81",
                               "lipwr 10.1.2",  "nipwr abc",  "mint10x",   "enafft9",   "bypass8",
                               "encid81",       "encid0x",    "33333 9 1", "smsrx83",   "enacpt 8",
                               "smsclo x",      "smsctl 9",   "sdmfr1 8",  "smstx8p1r2m3", "smstx9s0"};
  g_ucFirstPort = 0;
  const std::uint32_t ip = g_dwOwnIp, mask = g_dwOwnNetmask;
  // Only records logged after this mark count, which leaves out those from opening the device in
  // SetUp.
  LogMark m(dsp());
  for (const char* l : lines) {
    int result = -1;
    Run(l, &result);
    EXPECT_EQ(result, 0) << l;
  }
  EXPECT_TRUE(m.Since().empty()) << "no DSP record";
  // SetUp zeroed these arrays, so a value other than 0 here comes from one of the refused lines.
  for (int p = 0; p < GW_MAX_PORTS; ++p) {
    EXPECT_EQ(g_iGainOffsetTx[p], 0);
    EXPECT_EQ(g_awVoiceOpt[p], 0);
    EXPECT_EQ(g_awVoiceOpt2[p], 0);
  }
  EXPECT_EQ(g_dwOwnIp, ip);
  EXPECT_EQ(g_dwOwnNetmask, mask);
  // A four-port board's ports start at 4.
  g_ucFirstPort = 4;
  int result = -1;
  // Port 3 fits the tables but lies below the first port, so a check against the upper limit alone
  // would let it through.
  Run("mutetx31", &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(g_awVoiceOpt[3], 0);
  for (const char* l : {"encid31", "smsrx33", "smstx33", "smstx3s0", "smsclo 2"}) {
    Run(l, &result);
    EXPECT_EQ(result, 0) << l;
  }
  EXPECT_EQ(g_aiConnId[3], -1) << "no connection made on a port the board lacks";
  // The mark dates from before the first batch, so this covers both the eight-port and the
  // four-port lines.
  EXPECT_TRUE(m.Since().empty()) << "no DSP record";
  g_ucFirstPort = 0;
}

// "smstx P p DEST r SECOND m TEXT": the fields as the word traces them
// before the send; blanks are gone from the line, fields hold 31 digits.
TEST_F(DebugCmd, SmstxFieldsOfTheDestinationForm) {
  struct Row {
    const char* line;
    const char* text;
  };
  // Forty digits overrun a field of 31. The surplus nine must be skipped, not carried over: the
  // second field still starts after its "r", and the text after "m" is just "ok".
  const std::string many(40, '7');
  const std::string cut(31, '7');
  const std::string long_line = "smstx1p" + many + "r" + many + "mok";
  const std::string long_text = "protocol=3, peerid=" + cut + ", rid=" + cut + ", data=ok\n";
  const Row rows[] = {
      {"smstx0p0123r456mhello", "protocol=3, peerid=0123, rid=456, data=hello\n"},
      {"smstx 2 p 0123 r 456 m hi there", "protocol=3, peerid=0123, rid=456, data=hithere\n"},
      {"smstx0p0123r456", "protocol=3, peerid=0123, rid=456, data=\n"},
      {"smstx0p0123", "protocol=3, peerid=0123, rid=, data=\n"},
      {"smstx0p", "protocol=3, peerid=, rid=, data=\n"},
      // The text is the rest of the line, an "r" or "m" in it included.
      {"smstx0p1r2mram", "protocol=3, peerid=1, rid=2, data=ram\n"},
      {long_line.c_str(), long_text.c_str()},
  };
  for (const Row& r : rows) {
    int result = -1;
    // The service's own lines follow the word's.
    EXPECT_THAT(Run(r.line, &result), ::testing::StartsWith(r.text)) << r.line;
    EXPECT_EQ(result, 1) << r.line;
    // The main tick's turn: the seize and the release posted run.
    for (int p = 0; p < GW_MAX_PORTS; ++p)
      if (smsStatus[p].load() != 0) SMS_closeSession(p);
    // Comes after the closes so that their releases run in this pass too. Several rows use port 0,
    // and the next one should not meet this row's leftovers.
    PSTN_RunLineActions();
  }
}

// encid (and 33333): the connection made, line mode 2, the DSP's caller-ID
// detector enabled with the type digit, the flags after the DSP's answer.
TEST_F(DebugCmd, EncidEnablesTheDetectorAndFlagsOnlyOnSuccess) {
  struct Row {
    const char* line;
    int port;
    const char* fail;  // a DSP failure set up first
    const char* text;
    bool flagged;
  };
  // The row with the DSP failure stands last, so the failure cannot reach the rows that expect
  // success.
  const Row rows[] = {
      {"encid 3 0", 3, nullptr,
       "VAPI_EnableCIDDetection >>> port=3, type=Onhook\r\nVAPI_EnableCIDDetection : SUCCESS !!!!!!\r\n", true},
      {"33333 5 1", 5, nullptr,
       "VAPI_EnableCIDDetection >>> port=5, type=Offhook\r\nVAPI_EnableCIDDetection : SUCCESS !!!!!!\r\n", true},
      // The DSP refuses the detector: no flag is set.
      {"encid 6 1", 6, "fail fcode 80b1 0001",
       "VAPI_EnableCIDDetection >>> port=6, type=Offhook\r\nVAPI_EnableCIDDetection : FAIL !!!!!!\r\n", false},
  };
  // Gives the line commands a simulated SPI device to go to; the trunk simulation is then read
  // back for the port's line mode. It is taken away again at the end of the test.
  GW_SetSpiDevice(rig_.root().sim().OpenSpi());
  for (const Row& r : rows) {
    // The flags are global, so they are cleared first: one found set below was set by this row.
    CidDetFlags[r.port] = {};
    if (r.fail != nullptr) {
      ASSERT_EQ(dsp().Control(r.fail), "ok\n");
    }
    LogMark m(dsp());
    int result = -1;
    EXPECT_EQ(Run(r.line, &result), r.text) << r.line;
    // The result is 1 even when the DSP refuses: it says that the word took the line, not that the
    // command succeeded.
    EXPECT_EQ(result, 1) << r.line;
    // An ASSERT, because the checks below look up the DSP channel through this connection. The
    // connection stays in place after a refusal as well.
    ASSERT_GE(g_aiConnId[r.port], 0) << r.line << ": the connection is made";
    EXPECT_EQ(CidDetFlags[r.port].bCidDetOn, r.flagged ? 1 : 0) << r.line;
    EXPECT_EQ(CidDetFlags[r.port].bCidDetUsed, r.flagged ? 1 : 0) << r.line;
    const auto line = rig_.root().sim().trunk().channel(r.port).line;
    EXPECT_EQ(line[0], r.port) << r.line;
    EXPECT_EQ(line[3], 0xA0) << r.line << ": a receiving line mode";
    const auto f = OnChannel(m, Channel(r.port));
    // Holds for the refused row too: the command does go out, and the failure is the DSP's answer
    // to it.
    EXPECT_NE(std::find(f.begin(), f.end(), 0x80B1), f.end()) << r.line << ": the detector command";
    // The answer waits for the main tick, which also notes it as the last
    // line command.
    g_aucLastLineCmd[r.port] = 0;
    // The last-command entry was zeroed just before, so the 0xA2 found afterwards can only come
    // from this call.
    PSTN_RunLineActions();
    EXPECT_EQ(g_aucLastLineCmd[r.port], 0xA2) << r.line;
  }
  dsp().Control("fail clear");
  GW_SetSpiDevice(nullptr);
}

// A setting word has two effects to check: the live variable, which acts at once, and the key in
// the configuration store, whose form may differ from the variable's.
TEST_F(DebugCmd, KeysAndStateTheWordsSet) {
  Run("settr");
  EXPECT_EQ(Key("SETCONFIGTRACE"), "ON");
  EXPECT_EQ(g_bMsgTrace.load(), 1);
  EXPECT_EQ(UT_TraceLevels[UT_MOD_APP].load(), 1);
  // Also brings the trace level back from 1 to 6, which the exact text comparisons further down
  // need.
  Run("clrtr");
  EXPECT_EQ(Key("SETCONFIGTRACE"), "OFF");
  EXPECT_EQ(g_bMsgTrace.load(), 0);
  EXPECT_EQ(UT_TraceLevels[UT_MOD_APP].load(), 6);

  // The key holds the direction letter and the digit, the variable a signed number: "d 4" is
  // stored as "D4" and becomes -4, while "u 2" below gives "U2" and +2.
  EXPECT_EQ(Run("gainoffset 3 t d 4"), "Gain Offset TX[port:3] : DOWN = 4\r\n");
  EXPECT_EQ(g_iGainOffsetTx[3], -4);
  EXPECT_EQ(Key("GAINOFFSETTX3"), "D4");
  EXPECT_EQ(Run("gainoffset 5 r u 2"), "Gain Offset RX[port:5] : UP = 2\r\n");
  EXPECT_EQ(g_iGainOffsetRx[5], 2);
  EXPECT_EQ(Key("GAINOFFSETRX5"), "U2");

  Run("tdmuu");
  EXPECT_EQ(g_ucTdmCodec, 1);
  EXPECT_EQ(Key("TDMSIDECODEC"), "ULAW");
  // The argument counts steps of 100 ms: 4 is stored as 4 and printed as 400 msec.
  EXPECT_EQ(Run("mint10 4"), "TIMER_P1_T10_MIN : 400 msec\r\n");
  EXPECT_EQ(g_ucSmsMinT10, 4);
  EXPECT_EQ(Key("SMSMINT10"), "4");
  g_ucSmsAckCStop = 23;
  EXPECT_EQ(Run("smsackc 30"), "SMSACKC_STOP : 23 >>> 30 \r\n");
  EXPECT_EQ(Key("SMSACKC_STOP"), "30");

  // The four characters are read as hexadecimal and go into templates 88 and 35 alike. The key
  // keeps them as typed, capital F included, while the console prints the number in lower case.
  EXPECT_EQ(Run("ecpara 5a0F"), "EchoCancel Parameter : fifo4=0x5a0f \r\n");
  EXPECT_EQ(PassThruCmd_Param(88, 0), 0x5A0F);
  EXPECT_EQ(PassThruCmd_Param(35, 0), 0x5A0F);
  EXPECT_EQ(Key("ECHOCANPARADF"), "5a0F");
  EXPECT_EQ(Run("dfec daon"), "Dynamic Attenuation :  on (5a0f) \r\n\r\n") << "bit 0x0200 already set";
  // Clears the single bit 0x0200 and leaves the rest alone: 0x5a0f becomes 0x580f. Both dfec lines
  // build on the value ecpara has just set.
  EXPECT_EQ(Run("dfec daoff"), "Dynamic Attenuation : off (580f) \r\n\r\n");

  Run("dualfilter 1 1");
  EXPECT_EQ(Key("DUALFILTER"), "DFDATTEN");
  EXPECT_EQ(g_bDualFilter, 1);
  EXPECT_EQ(Run("setdf0"), "Set Dual filter > DISABLE \r\n");
  EXPECT_EQ(g_bDualFilter, 0);
  EXPECT_EQ(Run("getdf"), "Current setting : Dual filter > DISABLE \r\n");
  EXPECT_EQ(Run("faxechocan 0"), "Set Fax Echo Cancellation > DISABLE \r\n");
  EXPECT_EQ(Run("faxechocan ?"), "Current setting : Fax Echo Cancellation > DISABLE \r\n");

  EXPECT_EQ(Run("lipwr 10.9.8.7"), "IF0IPADDRESS : 10.9.8.7\r\n");
  // The live address has the byte order inet_addr returns, while the key keeps the dotted text.
  EXPECT_EQ(g_dwOwnIp, inet_addr("10.9.8.7"));
  EXPECT_EQ(Key("IF0IPADDRESS"), "10.9.8.7");
  EXPECT_EQ(Run("lipwr 10.9.8.7"), "") << "an equal address changes nothing";

  // The word fills places 0 to 6, so its argument belongs at place 7. Blanks are dropped before
  // the places are counted, so in "smstest 0" the 0 stands there.
  Run("smstest");
  EXPECT_EQ(g_bSmsTestMode.load(), 1) << "nothing at 7 switches it on";
  Run("smstest 0");
  EXPECT_EQ(g_bSmsTestMode.load(), 0);

  Run("issue 3");
  EXPECT_EQ(g_oBoardIssue, 3);
  // SetUp does not reset the board issue, so the test does.
  g_oBoardIssue = 0;

  // Starts from 1 so that the word's clearing of the switch can be seen.
  g_bWatchdogEnable = 1;
  Run("resetnow");
  EXPECT_EQ(g_bWatchdogEnable.load(), 0) << "the debug reset stops the refreshes only";
  g_bWatchdogEnable = 1;
}

TEST_F(DebugCmd, TemplatesSentToTheDsp) {
  // echog: the gain step's word into template 40, sent on the port.
  ASSERT_GE(Vapi_Create_Channel(2), 0);
  // Looked up once the connection exists, then used to pick this port's records out of the log.
  const std::uint16_t ch = Channel(2);
  {
    // Set after the channel was created, so the exact match below sees only what echog sends.
    LogMark m(dsp());
    Run("echog 2 10");
    EXPECT_THAT(OnChannel(m, ch), ::testing::ElementsAre(Fc(40)));
    EXPECT_EQ(PassThruCmd_Param(40, 0), static_cast<std::uint16_t>(GW_DspGainStep(10)));
  }
  {
    LogMark m(dsp());
    // The two directions live in different option words: transmit mute is bit 0x0008 of the first,
    // receive mute bit 0x8000 of the second. Each of the three changes sends template 8 once more.
    Run("mutetx 2 1");
    EXPECT_EQ(g_awVoiceOpt[2] & 0x0008, 0x0008);
    Run("muterx 2 1");
    EXPECT_EQ(g_awVoiceOpt2[2] & 0x8000, 0x8000);
    Run("mutetx 2 0");
    EXPECT_EQ(g_awVoiceOpt[2] & 0x0008, 0);
    EXPECT_THAT(OnChannel(m, ch), ::testing::ElementsAre(Fc(8), Fc(8), Fc(8)));
  }
  {
    // A port in a call: the tune goes out with its next connection.
    LogMark m(dsp());
    Run("dtune025abcd");  // not digits: still read as nibbles
    // The first digit after the word is 0, the next is the port, and the third picks the
    // parameter: 6 writes parameter 2 of template 76. The last four are hexadecimal, so 1234 is
    // stored as 0x1234.
    Run("dtune0261234");
    EXPECT_TRUE(OnChannel(m, ch).empty());
    EXPECT_EQ(PassThruCmd_Param(76, 2), 0x1234);
  }
  {
    // An idle port: made, sent and taken down again.
    LogMark m(dsp());
    const std::string out = Run("ddpar0550042");
    EXPECT_THAT(out, HasSubstr("Process_IPKTS_Msg : Vapi_Create_Channel : "));
    // Unlike dtune's value, this one is read as decimal: 0042 is stored as 42.
    EXPECT_EQ(PassThruCmd_Param(77, 1), 42);
    bool sent = false;
    // The search runs over all channels because port 5's connection is gone by now and its channel
    // can no longer be looked up.
    for (const auto& s : m.Since()) sent = sent || s.fcode == Fc(77);
    EXPECT_TRUE(sent);
    EXPECT_EQ(g_aiConnId[5], -1) << "taken down again";
  }
}

TEST_F(DebugCmd, RedirectHeadersAndTheTraceSetUp) {
  const std::uint8_t own[6] = {0x02, 0x00, 0x00, 0x10, 0x10, 0x37};
  // Redirect headers carry the board's own MAC and IP address, so these get known values before a
  // header is built.
  std::memcpy(g_aucOwnMac, own, 6);
  g_dwOwnIp = inet_addr("10.10.10.20");
  g_dwOwnNetmask = inet_addr("255.255.255.0");
  // The bytes of a header row from parameter n on.
  const auto bytes = [](int kind, int param, int n) {
    const PassThruTemplate t = PassThru_Row(PassThruTable::Redirect, static_cast<std::size_t>(kind));
    // Parameters are two bytes each and start 8 bytes after the row header. A MAC address
    // therefore takes three of them: the destination fills parameters 1 to 3, and the source
    // starts at 4.
    const std::size_t at = PASSTHRU_ROW_HEADER + 8 + 2 * static_cast<std::size_t>(param);
    return std::vector<std::uint8_t>(t.bytes.begin() + static_cast<long>(at), t.bytes.begin() + static_cast<long>(at) + n);
  };
  // Starts at 0 so that the switch to 1 made by remac shows.
  g_ucUdTraceDest = 0;
  Run("remac 0a0b0c0d0e0F");
  EXPECT_EQ(bytes(1, 1, 6), (std::vector<std::uint8_t>{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}));
  EXPECT_EQ(bytes(1, 4, 6), std::vector<std::uint8_t>(own, own + 6));
  EXPECT_EQ(g_ucUdTraceDest.load(), 1);

  const std::string out = Run("udtrace 0 112233445566 10.10.10.99");
  EXPECT_EQ(out,
            "Board Mac : 02 00 00 10 10 37 \r\nDest  Mac : 11 22 33 44 55 66 \r\n"
            "Local  IP address : 10.10.10.20\r\nDest   IP address : 10.10.10.99\r\n");
  EXPECT_EQ(g_ucUdTraceDest.load(), 0);
  EXPECT_EQ(bytes(0, 1, 6), (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
  // The Ethernet header's 14 bytes fill parameters 1 to 7 and the IP header starts at 8. Its
  // source address lies 12 bytes in, at parameter 14, followed by the destination address and the
  // two UDP ports, high byte first: 0x1F40 is 8000.
  EXPECT_EQ(bytes(0, 14, 12),
            (std::vector<std::uint8_t>{10, 10, 10, 20, 10, 10, 10, 99, 0x1F, 0x40, 0x1F, 0x40}))
      << "own address, the PC's, UDP ports 8000";
  int result = -1;
  Run("udtrace 0 112233445566 10.10.10", &result);
  EXPECT_EQ(result, 0) << "no address, nothing set";
  EXPECT_EQ(g_ucUdTraceDest.load(), 0);

  // redir: the Ethernet header, then the packet stream's templates on the
  // port's new connection.
  LogMark m(dsp());
  // The connection is made by the word itself, after the mark, so the check on the records asks
  // only that the listed templates are among them, in any order.
  const std::string r = Run("redir 1 03 a1a2a3a4a5a6");
  EXPECT_THAT(r, HasSubstr("Dest  Mac : a1 a2 a3 a4 a5 a6 \r\n"));
  EXPECT_THAT(r, HasSubstr("UD_PACKET_REDIRECT_CSMENCAPS >>> \r\n"));
  EXPECT_THAT(r, Not(HasSubstr("UD_TDM_REDIRECT_CSMENCAPS")));
  ASSERT_GE(g_aiConnId[3], 0) << "the connection was made";
  EXPECT_THAT(OnChannel(m, Channel(3)),
              ::testing::IsSupersetOf({Fc(7), Fc(41), Fc(43), Fc(45), Fc(46), Fc(47), Fc(59), Fc(6)}));
  EXPECT_EQ(bytes(1, 1, 6), (std::vector<std::uint8_t>{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}));
  EXPECT_EQ(g_ucUdTraceDest.load(), 1);
}

TEST_F(DebugCmd, IpStatisticsFromTheDsp) {
  // Seventeen counters, index 0 to 16, with telling values at the start and at the very end.
  const std::uint32_t v[] = {1, 0x10, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFFFFFFFF};
  ASSERT_EQ(dsp().SetIpStats(0, v), 0);
  // The index is hexadecimal: 11 is 17, one past the last counter.
  EXPECT_EQ(dsp().Control("ipstat 11 1"), "error usage: dsp ipstat INDEX VALUE... (hex, index 0 to 16)\n");
  // Index f is 15, so three values would reach 17. The whole command is refused, and the last
  // counter still reads 0xFFFFFFFF below instead of 8.
  EXPECT_EQ(dsp().Control("ipstat f 7 8 9"), "error past the last counter\n");
  EXPECT_EQ(dsp().Control("ipstat 2 21"), "ok\n");
  std::uint8_t r[200] = {};
  LogMark m(dsp());
  const int len = mnt_DspIpStatQuery(r, sizeof r);
  // At least 76 bytes: 8 ahead of the counters and 17 counters of 4 bytes each.
  ASSERT_GE(len, 8 + 17 * 4);
  const auto sent = m.Since();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].cls, 5);
  EXPECT_EQ(sent[0].type, 0x20);
  EXPECT_EQ(sent[0].fcode, 0);
  EXPECT_EQ(sent[0].len, 8);
  const std::string out = Run("ipstat");
  EXPECT_THAT(out, HasSubstr("\r\n[STAT] IP Packet Statistics for Device \r\n"));
  char want[200];
  // The display numbers its rows from 1, so row 3 shows the counter at index 2, which the control
  // command changed from 0x20 to 0x21; it is printed in decimal, as 33.
  std::snprintf(want, sizeof want, "%02d. %-50s : %u\r\n", 3, "IPv4 Received Frames", 0x21u);
  EXPECT_THAT(out, HasSubstr(want));
  // The largest 32-bit value shows that the counters are printed unsigned, not as -1.
  std::snprintf(want, sizeof want, "%02d. %-50s : %u\r\n", 17, "IPv6 Bad UDP Checksum", 0xFFFFFFFFu);
  EXPECT_THAT(out, HasSubstr(want));
}

TEST_F(DebugCmd, VoiceStatisticsOnce) {
  ASSERT_GE(Vapi_Create_Channel(1), 0);
  // Words 4 on of the 200-byte reply; the drop total adds words 10, 12,
  // 26, 29 and 39 to 44.
  std::vector<std::uint32_t> w(48, 0);
  // Each word holds its own index, so a row that reads the wrong word prints a wrong number.
  for (int i = 4; i <= 44; ++i) w[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(i);
  ASSERT_EQ(dsp().SetNmsStats(Channel(1), false, 16, std::span(w).subspan(4, 41)), 0);
  // Port 1 with flag 0: the table is printed once, where flag 1 would repeat it every second.
  const std::string out = Run("vstat10");
  EXPECT_THAT(out, HasSubstr("\r\n[STAT] Voice Packet Statistics for Channel 1\r\n"));
  char want[200];
  std::snprintf(want, sizeof want, "%02d. %-82s : %u\r\n", 1, "Call Timer(sec)", 4u);
  EXPECT_THAT(out, HasSubstr(want));
  // Row n shows word n + 3, so the first row reads word 4 and the last, 41, reads word 44.
  std::snprintf(want, sizeof want, "%02d. %-82s : %u\r\n", 41, "Discarded Packets Due to Insufficient Memeory", 44u);
  EXPECT_THAT(out, HasSubstr(want));
  // The sum comes to 326; since the words all differ, leaving one out or adding one twice would
  // change it.
  std::snprintf(want, sizeof want, "%-82s : %u\r\n", "Total drop count", 10u + 12 + 26 + 29 + 39 + 40 + 41 + 42 + 43 + 44);
  EXPECT_THAT(out, HasSubstr(want));
}

// This word takes its arguments from the split words of the CmdLine, not from the character places
// in the text, so the test has to fill in both.
TEST_F(DebugCmd, LinksetReadsTheLinesWords) {
  CmdLine line{};
  char w0[] = "linkset", w1[] = "1000", w2[] = "full", empty[] = "";
  // Every slot points at an empty string, so a word beyond count can be read without meeting a
  // null pointer.
  for (char*& w : line.words) w = empty;
  line.words[0] = w0;
  line.count = 1;
  int result = -1;
  EXPECT_EQ(Run("linkset", &result, &line), "linkset speed(10/100) (half/full) \r\n");
  EXPECT_EQ(result, 1);
  line.words[1] = w1;
  line.words[2] = w2;
  line.count = 3;
  // 1000 is neither 10 nor 100, so the line is refused with 0, whereas the bare word above prints
  // its usage and returns 1.
  EXPECT_EQ(Run("linkset1000full", &result, &line), "\n\r [usage] linkset speed(10/100) (half/full)");
  EXPECT_EQ(result, 0);
}

TEST_F(DebugCmd, TableHoldsEveryWordOnce) {
  std::vector<std::string> seen;
  for (int i = 0; i < MNT_DEBUG_WORDS; ++i) {
    ASSERT_NE(mnt_DebugWord(i), nullptr);
    // Words are tried in order, so a second copy of one could never be reached.
    EXPECT_THAT(seen, Not(::testing::Contains(mnt_DebugWord(i))));
    seen.emplace_back(mnt_DebugWord(i));
  }
  EXPECT_EQ(mnt_DebugWord(MNT_DEBUG_WORDS), nullptr);
  // A longer word that an earlier one would swallow comes first.
  const auto at = [&](const char* w) { return std::find(seen.begin(), seen.end(), w) - seen.begin(); };
  // A word matches on its own letters alone, so "dfec" placed first would also take every
  // "dfectune" line. A first word missing from the table gets the position past the end and fails
  // the check as well.
  EXPECT_LT(at("dfectune"), at("dfec"));
  EXPECT_LT(at("linkset"), at("link"));
}

}  // namespace

// The SMS words reach the service: its console texts, the reception start
// with the protocol digit, and the templates it sends on the port's
// connection or to the device.
TEST_F(DebugCmd, SmsWordsReachTheService) {
  // Lets the service's own lines through, which level 6 holds back; the level is raised again
  // before the record checks.
  UT_TraceLevels[UT_MOD_APP] = 1;
  EXPECT_THAT(Run("hver"), HasSubstr("[Timer] ----"));
  EXPECT_THAT(Run("smstat"), HasSubstr("[SMS] Buffer status, Current Pointer"));
  EXPECT_THAT(Run("smsrx 3 0"), HasSubstr("CID number : port=3, smscid=")) << "protocol 0: no SMS call";
  EXPECT_THAT(Run("smsrx 3 2"), HasSubstr("Protocol type 2"));
  // The service's own usage for a protocol outside 1 to 3 or a port above 7.
  for (const char* l : {"smstx 2 5", "smstx 9 3"}) EXPECT_THAT(Run(l), HasSubstr("Usage smstx <port> <protocol>")) << l;
  UT_TraceLevels[UT_MOD_APP] = 6;
  ASSERT_GE(Vapi_Create_Channel(3), 0);
  const std::uint16_t ch = Channel(3);
  struct Row {
    const char* line;
    std::uint16_t channel;
    std::vector<std::uint16_t> fcodes;
  };
  // Built after the connection is made, since the first two rows need its channel number; 0xFFFF
  // in the last picks out records addressed to the device rather than to a channel.
  const Row rows[] = {
      {"enacpt 3", ch, {0x9117, 0x9117, 0x9117, 0x9117, 0x9116}},
      {"sdmfr1 3", ch, {0x8098}},
      {"smsctl 3", 0xFFFF, {0x0013}},
  };
  for (const Row& r : rows) {
    LogMark m(dsp());
    int result = -1;
    Run(r.line, &result);
    EXPECT_EQ(result, 1) << r.line;
    // Compares whole sequences, so an extra, missing or reordered record on that channel fails:
    // enacpt must send 0x9117 four times and then 0x9116.
    EXPECT_EQ(OnChannel(m, r.channel), r.fcodes) << r.line;
  }
}
