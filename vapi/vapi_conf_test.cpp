// Conferences and participants through the public operations, against the
// simulated DSP: life-cycles with the commands the DSP received, the
// conference parameters and participant options, the refusals in their
// order, a destroy the DSP fails half-way, and the ownership of
// asynchronous requests (run under ASan and TSan).
#include "vapi/vapi_conf.h"

#include <chrono>
#include <condition_variable>
#include <functional>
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
#include "vapi/vcore_conf.h"
#include "vapi/vcore_hdl_testutil.h"

namespace {

using ::testing::HasSubstr;
using vhand_test::LogMark;
using vhand_test::Sent;
using namespace std::chrono_literals;

// Runs before any test has brought the library up (gtest keeps file order).
TEST(ConfNotInitialised, EveryEntryRefusesAndNamesItself) {
  // Guards the premise: if an earlier test had left the library up, the calls below would go past
  // their first check and prove nothing.
  ASSERT_FALSE(VAPI_IsInitialized());
  const VapiConfCreateParams cp{0, 0};
  // Each name doubles as the expected start of the log line. The ids need not exist, because the
  // library check comes before any lookup.
  const std::vector<std::pair<std::string, std::function<std::int32_t()>>> entries = {
      {"VAPI_CreateConference", [&] { return VAPI_CreateConference(0, 1, &cp, 0, nullptr, nullptr); }},
      {"VAPI_DestroyConference", [] { return VAPI_DestroyConference(1, nullptr); }},
      {"APPITF_CreateParticipant", [] { return APPITF_CreateParticipant(1, 2, 0, 0, 0, nullptr, nullptr); }},
      {"VAPI_CreateTdmSideParticipant", [] { return VAPI_CreateTdmSideParticipant(1, 2, 0, 0, nullptr, nullptr); }},
      {"VAPI_CreateIpSideParticipant", [] { return VAPI_CreateIpSideParticipant(1, 2, nullptr, nullptr); }},
      {"VAPI_DestroyParticipant", [] { return VAPI_DestroyParticipant(2, nullptr); }},
      {"VAPI_EnableParticipant", [] { return VAPI_EnableParticipant(2, nullptr); }},
      {"VAPI_DisableParticipant", [] { return VAPI_DisableParticipant(2, nullptr); }},
      {"VAPI_PutParticipantOnHold", [] { return VAPI_PutParticipantOnHold(2, 0, 0, nullptr); }},
      {"VAPI_MuteParticipant", [] { return VAPI_MuteParticipant(2, 1, nullptr); }},
  };
  for (const auto& [name, call] : entries) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(call(), VAPI_ERR_LIB_NOT_INITIALIZED) << name;
    // Compares the whole output, so a wrapper that went on into the function it forwards to would
    // fail here with a second line.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), name + ": VAPI library not initialized.\n");
  }
}

// What the DSP received: channel, class, function code and the leading
// parameter words.
struct Want {
  // 0xFFFF stands for the supervisor channel; other values are a participant's own DSP channel.
  std::uint16_t ch;
  std::uint8_t cls;
  std::uint16_t fcode;
  // Compared as a prefix: an empty list accepts any parameters, and {10} pins only the first word.
  std::vector<std::uint16_t> words;
};

// The size check comes first, so a missing or extra command fails before any is compared. An
// ASSERT here leaves only this helper; the calling test runs on.
void ExpectSent(const std::vector<Sent>& got, const std::vector<Want>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("command " + std::to_string(i));
    EXPECT_EQ(got[i].ch, want[i].ch);
    EXPECT_EQ(got[i].cls, want[i].cls);
    EXPECT_EQ(got[i].fcode, want[i].fcode);
    // Needed before the range below is built: with fewer words received than wanted, its end
    // iterator would run past the vector.
    ASSERT_GE(got[i].words.size(), want[i].words.size());
    EXPECT_EQ(std::vector<std::uint16_t>(got[i].words.begin(), got[i].words.begin() + want[i].words.size()),
              want[i].words);
  }
}

// Gives each test a fresh simulated DSP with the library up and device 0 open. The simulator is a
// member, so it is built before SetUp and outlives TearDown, which still sends commands to it.
class Conf : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::internal::CaptureStdout();
    const std::int32_t st = VAPI_Init();
    // Ends the capture before the assertion, so a failed start does not leave stdout redirected
    // for the tests that follow.
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(st, 0);
    ASSERT_EQ(VAPI_OpenDevice(0, nullptr), 0);
  }
  void TearDown() override {
    // When SetUp failed at the start of the library there is nothing to release or close.
    if (!VAPI_IsInitialized()) return;
    // The library's close leaves conferences to their owner.
    VCORE_ReleaseConferences(DMGR_GetDevice(0));
    EXPECT_EQ(VAPI_Close(), 0);
    // Read after the close so that the commands sent while closing are covered too.
    EXPECT_TRUE(dsp().Violations().empty());
  }
  board::sim::DspSim& dsp() { return root_.sim().dsp(); }
  VapiDevice* dev() { return DMGR_GetDevice(0); }

  // A conference with default parameters: its DSP index.
  std::uint16_t MakeConf(std::uint32_t id) {
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A conference
    // that was not filed comes back as 0xFFFF, which callers can test for.
    const VapiConfCreateParams cp{0, 0};
    EXPECT_EQ(VAPI_CreateConference(0, id, &cp, 0, nullptr, nullptr), 0);
    VapiConference* c = DMGR_GetConf(id);
    return c != nullptr ? c->usConfIndex : 0xFFFF;
  }
  std::uint16_t Ch(std::uint32_t conn) {
    // Looks the connection up afresh on each call and gives 0 when there is none, so a failed
    // creation shows as a mismatch instead of a null dereference.
    VapiChannel* c = DMGR_GetConnection(conn);
    return c != nullptr ? c->usDspChannel : 0;
  }

  tkrb::test::SimRoot root_{tkrb::test::QuietOptions()};
};

// Follows one conference from creation to destroy and checks three views at each stage: the
// library's records, the commands in order, and the state the simulator built from them.
TEST_F(Conf, LifeCycleAgainstTheDsp) {
  LogMark mark(dsp());
  // The first flag lands in bit 0 of the create command's word, so {1, 0} is sent as 1; the
  // parameter test shows {0, 1} sent as 2.
  const VapiConfCreateParams cp{1, 0};
  ASSERT_EQ(VAPI_CreateConference(0, 77, &cp, 0, nullptr, nullptr), 0);
  VapiConference* conf = DMGR_GetConf(77);
  ASSERT_NE(conf, nullptr);
  // Copied out now, because conf is freed by the destroy and the index is still needed afterwards.
  const std::uint16_t idx = conf->usConfIndex;
  EXPECT_EQ(DMGR_GetConfByIndex(0, idx), conf);
  // Connection 5 on timeslot 3 with law 1: the 3 shows up as the second word of its create
  // command, the law only in the stored options.
  ASSERT_EQ(VAPI_CreateTdmSideParticipant(77, 5, 3, 1, nullptr, nullptr), 0);
  ASSERT_EQ(VAPI_CreateIpSideParticipant(77, 6, nullptr, nullptr), 0);

  VapiChannel* a = DMGR_GetConnection(5);
  VapiChannel* b = DMGR_GetConnection(6);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->uiPartKind, VAPI_PART_TDM);
  EXPECT_EQ(b->uiPartKind, VAPI_PART_IP);
  EXPECT_EQ(a->pstConf, conf);
  // The participant table is indexed by DSP channel, not by the caller's connection id.
  EXPECT_EQ(conf->apstParticipants[a->usDspChannel], a);
  EXPECT_EQ(conf->apstParticipants[b->usDspChannel], b);
  const auto* va = static_cast<VapiVoipParams*>(a->pvConnParams);
  const auto* vb = static_cast<VapiVoipParams*>(b->pvConnParams);
  EXPECT_EQ(va->stVceopt.aucByte[VCEOPT_AU_LAW], 1);
  EXPECT_EQ(va->stVopena.uVoiceOperation, 10u);
  // Shows that the TDM value 10 was written to a copy: the IP participant made afterwards still
  // has the default.
  EXPECT_EQ(vb->stVopena.uVoiceOperation, VCORE_DefaultVoipParams().stVopena.uVoiceOperation);

  // Plain copies, since both records are gone by the time the destroy commands are compared.
  const std::uint16_t ca = a->usDspChannel, cb = b->usDspChannel;
  // The default participant options have flags A and B clear: no options
  // command, straight to VCEOPT and VOPENA.
  ExpectSent(mark.Since(), {{0xFFFF, 6, 0x9310, {1}},
                            {0xFFFF, 6, 0x9312, {0, 3, idx}},
                            {ca, 2, 0x8001, {}},
                            {ca, 2, 0x8000, {10}},
                            {0xFFFF, 6, 0x9312, {1, 0, idx}},
                            {cb, 2, 0x8001, {}},
                            {cb, 2, 0x8000, {1}}});
  // A snapshot, not a live view: it has to be fetched again below after the mute and hold
  // commands.
  auto on_dsp = dsp().Conferences();
  ASSERT_EQ(on_dsp.count(idx), 1u);
  EXPECT_EQ(on_dsp.at(idx).participants.size(), 2u);
  EXPECT_EQ(on_dsp.at(idx).participants.at(ca).timeslot, 3);

  LogMark m2(dsp());
  ASSERT_EQ(VAPI_MuteParticipant(6, 1, nullptr), 0);
  // The caller names connections 5 and 6; the command names their DSP channels. So this call goes
  // out as {ca, idx, 2, cb}.
  ASSERT_EQ(VAPI_PutParticipantOnHold(5, 2, 6, nullptr), 0);
  ASSERT_EQ(VAPI_PutParticipantOnHold(6, 1, 5, nullptr), 0);  // the source counts only with state 2
  // The index in word 1 is the real one, although the public calls filled in 0xFFFF: it was
  // replaced before sending. The last hold ends in 0 because its source id was ignored.
  ExpectSent(m2.Since(), {{0xFFFF, 6, 0x9314, {cb, idx, 1}},
                          {0xFFFF, 6, 0x9315, {ca, idx, 2, cb}},
                          {0xFFFF, 6, 0x9315, {cb, idx, 1, 0}}});
  on_dsp = dsp().Conferences();
  EXPECT_EQ(on_dsp.at(idx).participants.at(cb).mute, 1);
  EXPECT_EQ(on_dsp.at(idx).participants.at(ca).hold_source, cb);

  // Both voice paths are on: each is switched off on its own channel before
  // its participant goes, then the conference goes.
  LogMark m3(dsp());
  ASSERT_EQ(VAPI_DestroyConference(77, nullptr), 0);
  // Two commands for each participant and one for the conference, five in all. The order is part
  // of the check: the conference goes only after both participants have left.
  ExpectSent(m3.Since(), {{ca, 2, 0x8000, {0}},
                          {0xFFFF, 6, 0x9313, {ca, idx}},
                          {cb, 2, 0x8000, {0}},
                          {0xFFFF, 6, 0x9313, {cb, idx}},
                          {0xFFFF, 6, 0x9311, {idx}}});
  EXPECT_EQ(DMGR_GetConf(77), nullptr);
  // Conferences are found by id and by device and index; both lookups must forget the record.
  EXPECT_EQ(DMGR_GetConfByIndex(0, idx), nullptr);
  EXPECT_EQ(DMGR_GetConnection(5), nullptr);
  EXPECT_EQ(DMGR_GetConnection(6), nullptr);
  EXPECT_TRUE(dsp().Conferences().empty());
  EXPECT_TRUE(dsp().Channels().empty());
  // The id is free again.
  EXPECT_NE(MakeConf(77), 0xFFFF);
}

// Runs one participant through the calls that forward to the connection operations and checks that
// its destroy still leaves the conference consistent.
TEST_F(Conf, ParticipantLifeCycleAsAConnection) {
  const std::uint16_t idx = MakeConf(1);
  ASSERT_EQ(VAPI_CreateTdmSideParticipant(1, 5, 2, 0, nullptr, nullptr), 0);
  const std::uint16_t ca = Ch(5);
  // Stays valid until the conference destroy at the end, so its table can be read after the
  // participant is gone.
  VapiConference* conf = DMGR_GetConf(1);
  LogMark mark(dsp());
  ASSERT_EQ(VAPI_DisableParticipant(5, nullptr), 0);
  ASSERT_EQ(VAPI_EnableParticipant(5, nullptr), 0);
  ASSERT_EQ(VAPI_DestroyParticipant(5, nullptr), 0);
  const std::vector<Sent> got = mark.Since();
  // Protects the back() calls below. Only the last command is pinned; what disable and enable send
  // is not this test's concern.
  ASSERT_FALSE(got.empty());
  // Destroyed as a participant (not as a channel), and out of its slot.
  EXPECT_EQ(got.back().fcode, 0x9313);
  EXPECT_EQ(got.back().words[0], ca);
  EXPECT_EQ(got.back().words[1], idx);
  EXPECT_EQ(DMGR_GetConnection(5), nullptr);
  // A pointer left in this slot would make the conference destroy below visit a freed connection.
  EXPECT_EQ(conf->apstParticipants[ca], nullptr);
  EXPECT_TRUE(dsp().Conferences().at(idx).participants.empty());
  // With no participant left, only the conference goes.
  LogMark m2(dsp());
  ASSERT_EQ(VAPI_DestroyConference(1, nullptr), 0);
  // Just one command: a participant still listed would have added its own commands before it.
  ExpectSent(m2.Since(), {{0xFFFF, 6, 0x9311, {idx}}});
}

TEST_F(Conf, ConferenceParameters) {
  // Taken by value, so the expected numbers do not follow later changes to the library's defaults.
  const VapiConfParams defaults = DMGR_GetConfDefaults()->stConfParams;
  // The leading 0 is uiSend. It is left clear on purpose: the conference must end up with 1
  // whenever params_given is set, whatever the caller's block says.
  const VapiConfParams mine{0, {7, 6, 5, 4, 3, 2, 1, 0, 9, 8}};
  struct Case {
    const char* what;
    std::uint32_t given;
    const VapiConfParams* params;
    bool sent;
    std::uint16_t first_value;
  };
  const Case cases[] = {
      {"not given", 0, nullptr, false, defaults.ausValue[0]},
      {"not given, block ignored", 0, &mine, false, defaults.ausValue[0]},
      {"given without a block: the defaults, sent", 1, nullptr, true, defaults.ausValue[0]},
      {"given with a block: its values, sent", 1, &mine, true, 7},
  };
  // Incremented before each create, giving ids 11 to 14. The conferences of earlier cases stay
  // alive, so an id used twice would be refused.
  std::uint32_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogMark mark(dsp());
    const VapiConfCreateParams cp{0, 1};
    ASSERT_EQ(VAPI_CreateConference(0, ++id, &cp, c.given, c.params, nullptr), 0);
    VapiConference* conf = DMGR_GetConf(id);
    ASSERT_NE(conf, nullptr);
    // Looks at the stored parameters even when nothing was sent: the conference keeps the defaults
    // then, and the caller's block leaves no trace.
    EXPECT_EQ(conf->pstConfParams->ausValue[0], c.first_value);
    EXPECT_EQ(conf->pstConfParams->uiSend, c.sent ? 1u : defaults.uiSend);
    const std::vector<Sent> got = mark.Since();
    // One command for the create, a second only when parameters are sent. It also guards the
    // access to got[1].
    ASSERT_EQ(got.size(), c.sent ? 2u : 1u);
    EXPECT_EQ(got[0].words[0], 2);  // flag 2 in bit 1
    if (c.sent) {
      // The words are the conference index, a 1 and the first value, so the last case ends in 7.
      ExpectSent({got[1]}, {{0xFFFF, 6, 0x9316, {conf->usConfIndex, 1, c.first_value}}});
      EXPECT_TRUE(dsp().Conferences().at(conf->usConfIndex).params_set);
    }
  }
  // A parameters command the DSP fails: the failure comes back, the
  // conference stays created and filed, and its destroy takes it down.
  dsp().FailFcode(0x9316, 0x0005);
  const VapiConfCreateParams cp{0, 0};
  // The DSP's error code comes back negated: 0x0005 becomes -5. The create itself had succeeded by
  // then, so an error here does not mean that the id is free.
  EXPECT_EQ(VAPI_CreateConference(0, 50, &cp, 1, nullptr, nullptr), -5);
  ASSERT_NE(DMGR_GetConf(50), nullptr);
  EXPECT_EQ(VAPI_DestroyConference(50, nullptr), 0);
  EXPECT_EQ(DMGR_GetConf(50), nullptr);
}

// Pass-through at conference level: only the parameters command goes, on
// the supervisor channel with the conference's own index in word 0; the
// caller's frame is changed in place, also when the command is refused.
TEST_F(Conf, PassThroughAtConferenceLevel) {
  MakeConf(1);  // the conference under test gets an index other than 0
  // Id 2 and its index differ in meaning: the call below takes the id, the frame must end up with
  // the index.
  const std::uint16_t idx = MakeConf(2);
  ASSERT_NE(idx, 0xFFFF);
  ASSERT_NE(idx, 0);
  struct Case {
    const char* what;
    std::uint16_t fcode;
    std::int32_t status;
  };
  // Only 0x9316 may pass. 0x9317 sits right beside it, so a check by range or by class alone would
  // be caught.
  const Case cases[] = {
      {"parameters command", 0x9316, 0},
      {"conference create", 0x9310, VAPI_ERR_INVALID_OPERATION},
      {"a channel command", 0x8005, VAPI_ERR_INVALID_OPERATION},
      {"a neighbour's code", 0x9317, VAPI_ERR_INVALID_OPERATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Length 14 is the 8 header bytes plus three words of two bytes. The buffer is padded beyond
    // that and has four spare zero bytes.
    std::vector<std::uint8_t> body(FIFO_Padded(14) + 4, 0);
    FIFO_WriteHeader(body.data(), FifoHeader{14, 0, 0, 6, c.fcode, 0});
    // 0xAAAA is a marker that no conference here has as its index: it shows whether word 0 was
    // rewritten.
    const std::uint16_t words[3] = {0xAAAA, 1, 0x0123};
    // Words are stored low byte first, after the header: 0x0123 at i = 2 puts 0x23 in body[12] and
    // 0x01 in body[13].
    for (int i = 0; i < 3; ++i) {
      body[8 + 2 * i] = static_cast<std::uint8_t>(words[i]);
      body[9 + 2 * i] = static_cast<std::uint8_t>(words[i] >> 8);
    }
    GtlMessage m{3, static_cast<std::uint16_t>(body.size()), 0x0042, 0, static_cast<std::uint32_t>(body.size()),
                 body.data()};
    LogMark mark(dsp());
    testing::internal::CaptureStdout();
    EXPECT_EQ(VAPI_PassThru(2, VAPI_LEVEL_CONF, &m, nullptr, nullptr, nullptr), c.status);
    const std::string out = testing::internal::GetCapturedStdout();
    // Checked for every case, because the channel is replaced before the command is judged.
    EXPECT_EQ(m.channel, 0xFFFF);
    const std::uint16_t word0 = static_cast<std::uint16_t>(body[8] | body[9] << 8);
    if (c.status == 0) {
      EXPECT_EQ(word0, idx);
      ExpectSent(mark.Since(), {{0xFFFF, 6, 0x9316, {idx, 1, 0x0123}}});
      EXPECT_EQ(dsp().Conferences().at(idx).values[0], 0x0123);
    } else {
      // On a refusal the rewriting stops at the channel: the marker in word 0 survives and nothing
      // is sent.
      EXPECT_EQ(word0, 0xAAAA);
      EXPECT_TRUE(mark.Since().empty());
      EXPECT_THAT(out, HasSubstr("This conference command is not supp thru VAPI_PassThru\n"));
    }
  }
}

TEST_F(Conf, AnIndexAlreadyFiledCannotBeAdded) {
  // The library holds index 0 already (filed by hand): the DSP's answer
  // naming it cannot be filed.
  VapiConference* squatter = DMGR_AddConf(dev(), 0, 999);
  ASSERT_NE(squatter, nullptr);
  const VapiConfCreateParams cp{0, 0};
  // Parameters are given as well, so the create has a further step to come when the filing fails,
  // and must stop there with the filing error.
  const VapiConfParams mine{0, {1}};
  EXPECT_EQ(VAPI_CreateConference(0, 5, &cp, 1, &mine, nullptr), VAPI_ERR_NOMEM);
  EXPECT_EQ(DMGR_GetConf(5), nullptr);
  // The failed create must neither replace nor free the record that already holds the index.
  EXPECT_EQ(DMGR_GetConfByIndex(0, 0), squatter);
  // Filed by hand, so it is released by hand.
  VCORE_ReleaseConference(squatter);
}

TEST_F(Conf, ParticipantOptionsFromTheDefaults) {
  const std::uint16_t idx = MakeConf(1);
  // A reference into the library's own defaults: the changes made through it apply to each
  // participant created from here on.
  VapiParticipantOptions& o = DMGR_GetConfDefaults()->stPartOptions;
  // With this flag set an options command, 0x80D1, goes out between the create command and the two
  // voice commands.
  o.uiFlagA = 1;
  LogMark mark(dsp());
  ASSERT_EQ(VAPI_CreateIpSideParticipant(1, 5, nullptr, nullptr), 0);
  const std::uint16_t ca = Ch(5);
  // The first options word packs the flag in bit 0, ucModeC from bit 2 and ucModeD from bit 4.
  // With modes 1 and 2, for example, it would be 1 + 4 + 32 = 37. The expected words are read from
  // the defaults, so the test does not fix their values.
  ExpectSent(mark.Since(), {{0xFFFF, 6, 0x9312, {1, 0, idx}},
                            {ca, 2, 0x80D1, {static_cast<std::uint16_t>(1 | o.ucModeC << 2 | o.ucModeD << 4), o.usE,
                                             o.usF, o.usG, o.usH, o.usI, o.usJ}},
                            {ca, 2, 0x8001, {}},
                            {ca, 2, 0x8000, {1}}});

  // A value out of range fails every creation once the channel exists: the
  // connection stays, and goes as a connection.
  o.usG = 121;
  LogMark m2(dsp());
  // The status is an error, yet the connection exists afterwards. A caller who gets this code must
  // still destroy the connection before using its id again.
  EXPECT_EQ(VAPI_CreateTdmSideParticipant(1, 6, 4, 0, nullptr, nullptr), VAPI_ERR_INVALID_PARAM);
  VapiChannel* b = DMGR_GetConnection(6);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->uiPartKind, VAPI_PART_TDM);
  // The create command was already out when the value was refused; neither the options nor the
  // voice commands follow.
  ExpectSent(m2.Since(), {{0xFFFF, 6, 0x9312, {0, 4, idx}}});
  // Read before the destroy, which frees the record behind b.
  const std::uint16_t cb = b->usDspChannel;
  EXPECT_EQ(VAPI_DestroyParticipant(6, nullptr), 0);
  EXPECT_EQ(DMGR_GetConnection(6), nullptr);
  EXPECT_EQ(DMGR_GetConf(1)->apstParticipants[cb], nullptr);
  EXPECT_EQ(dsp().Conferences().at(idx).participants.count(cb), 0u);
}

// Pins which error wins when several things are wrong at once, and that no refusal reaches the
// DSP. Set up with conference 1, participants 5 and 6 and an ordinary connection 9; ids 2 and 20
// stay unused.
TEST_F(Conf, RefusalsInTheirOrderSendNothing) {
  MakeConf(1);
  ASSERT_EQ(VAPI_CreateTdmSideParticipant(1, 5, 1, 0, nullptr, nullptr), 0);
  ASSERT_EQ(VAPI_CreateIpSideParticipant(1, 6, nullptr, nullptr), 0);
  ASSERT_EQ(VAPI_CreateConnection(0, 9, VAPI_CONN_VOIP, 9, 0, nullptr, nullptr), 0);  // no participant
  const VapiConfCreateParams cp{0, 0};
  struct Case {
    const char* what;
    bool down;  // with the device not up
    std::function<std::int32_t()> call;
    std::int32_t status;
    // The complete expected output, joined in order. Only the self-source hold has two entries.
    std::vector<std::string> lines;
  };
  // Many cases carry more than one mistake to show the order. The first has both a bad device and
  // null parameters and must report the parameters; the connection id case also has an unknown
  // conference and a bad law, and must report the connection.
  const std::vector<Case> cases = {
      {"create: no parameters, before the device", false,
       [&] { return VAPI_CreateConference(9, 1, nullptr, 0, nullptr, nullptr); }, VAPI_ERR_INVALID_PARAM,
       {"Conference parameters not provided\n"}},
      {"create: device", false, [&] { return VAPI_CreateConference(9, 1, &cp, 0, nullptr, nullptr); },
       VAPI_ERR_INVALID_DEVID, {"Invalid device id\n"}},
      {"create: device down, before the id", true,
       [&] { return VAPI_CreateConference(0, 1, &cp, 0, nullptr, nullptr); },
       VAPI_ERR_DEVICE_NOT_UP, {"VAPI_CreateConference: Device is not up.\n"}},
      {"create: id in use", false, [&] { return VAPI_CreateConference(0, 1, &cp, 0, nullptr, nullptr); },
       VAPI_ERR_INVALID_CONFID, {"Conference already exists.\n"}},
      {"destroy: conference", false, [] { return VAPI_DestroyConference(2, nullptr); }, VAPI_ERR_INVALID_CONNID,
       {"Invalid conference id\n"}},
      {"destroy: device down", true, [] { return VAPI_DestroyConference(1, nullptr); }, VAPI_ERR_CONN_DEVICE_NOT_UP,
       {"VAPI_DestroyConference: Device is not up\n"}},
      {"participant: connection id first", false,
       [] { return VAPI_CreateTdmSideParticipant(2, 5, 0, 3, nullptr, nullptr); }, VAPI_ERR_INVALID_CONNID,
       {"Connection 5 already exists\n"}},
      {"participant: conference", false, [] { return VAPI_CreateIpSideParticipant(2, 20, nullptr, nullptr); },
       VAPI_ERR_INVALID_CONFID, {"Invalid Conference id :2\n"}},
      {"participant: device down, before the law", true,
       [] { return VAPI_CreateTdmSideParticipant(1, 20, 0, 3, nullptr, nullptr); }, VAPI_ERR_CONN_DEVICE_NOT_UP,
       {"APPITF_CreateParticipant: Device is not up\n"}},
      {"participant: law", false, [] { return VAPI_CreateTdmSideParticipant(1, 20, 0, 2, nullptr, nullptr); },
       VAPI_ERR_INVALID_PARAM, {"APPITF_CreateParticipant: Invalid ucAU_Law. \n"}},
      {"hold: participant", false, [] { return VAPI_PutParticipantOnHold(20, 5, 0, nullptr); },
       VAPI_ERR_INVALID_CONNID, {"VAPI_PutParticipantOnHold: Invalid connection id\n"}},
      {"hold: state before the kind", false, [] { return VAPI_PutParticipantOnHold(9, 3, 0, nullptr); },
       VAPI_ERR_INVALID_PARAM, {"VAPI_PutParticipantOnHold:Invalid Hold State\n"}},
      {"hold: source", false, [] { return VAPI_PutParticipantOnHold(5, 2, 20, nullptr); }, VAPI_ERR_INVALID_CONNID,
       {"Invalid source participant id\n"}},
      {"hold: source not a participant", false, [] { return VAPI_PutParticipantOnHold(5, 2, 9, nullptr); },
       VAPI_ERR_INVALID_CONNID, {"VAPI_PutParticipantOnHold:Invalid source participant id\n"}},
      {"hold: source is the participant", false, [] { return VAPI_PutParticipantOnHold(5, 2, 5, nullptr); },
       VAPI_ERR_INVALID_CONNID,
       {"VAPI_PutParticipantOnHold:ParticipantId to be hold is same as Src Part id \n",
        "VAPI_PutParticipantOnHold:Invalid source participant id\n"}},
      {"hold: not a participant", false, [] { return VAPI_PutParticipantOnHold(9, 1, 0, nullptr); },
       VAPI_ERR_INVALID_CONNID, {"Invalid participant id: Not a Participant\n"}},
      {"hold: device down", true, [] { return VAPI_PutParticipantOnHold(5, 2, 6, nullptr); },
       VAPI_ERR_CONN_DEVICE_NOT_UP, {"VAPI_PutParticipantOnHold: Device is not up\n"}},
      {"mute: participant", false, [] { return VAPI_MuteParticipant(20, 1, nullptr); }, VAPI_ERR_INVALID_CONNID,
       {"VAPI_MuteParticipant: Invalid connection id\n"}},
      {"mute: an ordinary connection", false, [] { return VAPI_MuteParticipant(9, 1, nullptr); },
       VAPI_ERR_INVALID_CONNID, {"Invalid participant id: Not a Participant\n"}},
      {"mute: device down", true, [] { return VAPI_MuteParticipant(5, 1, nullptr); }, VAPI_ERR_CONN_DEVICE_NOT_UP,
       {"VAPI_MuteParticipant: Device is not up\n"}},
  };
  LogMark mark(dsp());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Changes only the library's view of the device; the simulated DSP keeps running. Stored
    // atomically because the library reads the field from its own code the same way.
    if (c.down) std::atomic_ref(dev()->uiState).store(VAPI_DEV_NOT_UP);
    testing::internal::CaptureStdout();
    const std::int32_t st = c.call();
    const std::string out = testing::internal::GetCapturedStdout();
    // Put back before the checks, so a failing expectation cannot leave the device down for the
    // next case or for TearDown.
    std::atomic_ref(dev()->uiState).store(VAPI_DEV_UP);
    EXPECT_EQ(st, c.status);
    std::string want;
    for (const auto& l : c.lines) want += l;
    // Exact comparison: an extra line fails as surely as a missing one.
    EXPECT_EQ(out, want);
  }
  // Without VoIP defaults a participant cannot be made.
  VapiVoipParams* saved = DMGR_GetDefaults()->pstVoipDefaults;
  DMGR_GetDefaults()->pstVoipDefaults = nullptr;
  testing::internal::CaptureStdout();
  EXPECT_EQ(VAPI_CreateIpSideParticipant(1, 20, nullptr, nullptr), VAPI_ERR_UNDEFINED);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "No defaults are avilable\n");
  DMGR_GetDefaults()->pstVoipDefaults = saved;

  // One mark covers the whole table and the missing defaults: not one of these calls may have sent
  // a command.
  EXPECT_TRUE(mark.Since().empty());
  EXPECT_EQ(DMGR_GetConnection(20), nullptr);
  EXPECT_EQ(DMGR_GetConf(2), nullptr);
}

TEST_F(Conf, FailedDestroyLeavesNoParticipantOnTheFreedConference) {
  const std::uint16_t idx = MakeConf(1);
  // The id serves as timeslot too, which gives the three participants distinct slots 5, 6 and 7.
  for (std::uint32_t id : {5u, 6u, 7u}) ASSERT_EQ(VAPI_CreateTdmSideParticipant(1, id, id, 0, nullptr, nullptr), 0);
  // Saved now, because the record of participant 7 will be gone when the commands are compared.
  const std::uint16_t ca = Ch(5), cb = Ch(6), cc = Ch(7);
  // The DSP refuses to let the first two participants go.
  ASSERT_EQ(dsp().Control("fail fcode 9313 7 2"), "ok\n");
  LogMark mark(dsp());
  // The DSP's code 7 comes back as -7, even though the third participant left without trouble: a
  // later success does not hide the earlier failure.
  EXPECT_EQ(VAPI_DestroyConference(1, nullptr), -7);
  // The others are still taken down; the conference is not.
  ExpectSent(mark.Since(), {{ca, 2, 0x8000, {0}},
                            {0xFFFF, 6, 0x9313, {ca, idx}},
                            {cb, 2, 0x8000, {0}},
                            {0xFFFF, 6, 0x9313, {cb, idx}},
                            {cc, 2, 0x8000, {0}},
                            {0xFFFF, 6, 0x9313, {cc, idx}}});
  // The library forgets the conference although the destroy reported an error and no 0x9311 was
  // sent, so the caller cannot repeat the call with this id.
  EXPECT_EQ(DMGR_GetConf(1), nullptr);
  EXPECT_EQ(DMGR_GetConnection(7), nullptr);
  // The kept participants stay connections without a conference.
  for (std::uint32_t id : {5u, 6u}) {
    VapiChannel* p = DMGR_GetConnection(id);
    ASSERT_NE(p, nullptr) << id;
    // The pointer must be cleared with the conference; the kind below stays, so code that needs
    // the conference has to test pstConf as well.
    EXPECT_EQ(p->pstConf, nullptr) << id;
    EXPECT_EQ(p->uiPartKind, VAPI_PART_TDM) << id;
  }
  testing::internal::CaptureStdout();
  // Source 6 exists, is a participant and is not 5, so the checks on the source all pass. Only the
  // cleared conference pointer of participant 5 is left to refuse the call.
  EXPECT_EQ(VAPI_PutParticipantOnHold(5, 2, 6, nullptr), VAPI_ERR_INVALID_CONNID);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "VAPI_PutParticipantOnHold:Invalid source participant id\n");
  // Their release (as a connection, or with the device) touches no
  // conference record: under ASan a write into the freed one fails here.
  LogMark m2(dsp());
  ASSERT_EQ(VAPI_DestroyParticipant(5, nullptr), 0);
  // With no conference the index word is 0xFFFF. No voice command precedes it, since the failed
  // destroy had already switched this voice path off.
  ExpectSent(m2.Since(), {{0xFFFF, 6, 0x9313, {ca, 0xFFFF}}});
  EXPECT_EQ(DMGR_GetConnection(5), nullptr);
  // Participant 6 is left for the device close, the second way such a connection can be released.
  EXPECT_EQ(VAPI_CloseDevice(0, 0), 0);
  EXPECT_EQ(DMGR_GetConnection(6), nullptr);
}

// Calls the handler directly on the supervisor channel, as no public function in these files
// submits it.
TEST_F(Conf, UnreferencedParticipantDestroyHandler) {
  const std::uint16_t idx = MakeConf(1);
  ASSERT_EQ(VAPI_CreateIpSideParticipant(1, 5, nullptr, nullptr), 0);
  ASSERT_EQ(VAPI_CreateIpSideParticipant(1, 6, nullptr, nullptr), 0);
  const std::uint16_t ca = Ch(5);
  VapiChannel* sup = &dev()->stSupvChnl;
  LogMark mark(dsp());
  VcoreConfDestroyParams p{};
  // Only the DSP channel is filled in. The handler finds the participant and its conference from
  // that, which the idx in the command confirms.
  p.usPartChannel = ca;
  EXPECT_EQ(vhand_test::RunReq(sup, VCORE_DestroyParticipant, &p), 0);
  ExpectSent(mark.Since(), {{ca, 2, 0x8000, {0}}, {0xFFFF, 6, 0x9313, {ca, idx}}});
  EXPECT_EQ(DMGR_GetConnection(5), nullptr);
  // Sharing the conference is no reason to go: only the named channel is taken down.
  EXPECT_NE(DMGR_GetConnection(6), nullptr);
  // A channel that is no participant is refused.
  p.usPartChannel = 399;
  // No participant sits on channel 399. The refusal must come from looking the channel up, since
  // the rest of the block is unchanged from the successful run.
  EXPECT_EQ(vhand_test::RunReq(sup, VCORE_DestroyParticipant, &p), VAPI_ERR_INVALID_PARAM);
}

// Completion callbacks, each recorded once.
struct Done {
  // The caller's conference or connection id; level tells which of the two it is.
  std::uint32_t id;
  std::uint8_t level;
  std::int32_t status;
  // Comes back from the request info of the call, so completions of several requests can be told
  // apart.
  std::uint32_t req_id;
};
// Guards g_done, which callbacks fill while the test thread waits on g_cv.
std::mutex g_mu;
std::condition_variable g_cv;
std::vector<Done> g_done;

// Records every call without filtering, so a completion reported twice shows up as an extra entry.
void OnDone(std::uint32_t id, std::uint8_t level, std::int32_t status, void*, std::uint32_t, std::uint32_t req_id) {
  std::lock_guard lk(g_mu);
  g_done.push_back({id, level, status, req_id});
  g_cv.notify_all();
}

std::vector<Done> WaitDone(std::size_t n) {
  std::unique_lock lk(g_mu);
  // Waits for at least n entries, for 10 seconds at most. After a timeout the result is short,
  // which is why callers assert its size before indexing. With n = 0 it returns at once.
  g_cv.wait_for(lk, 10s, [&] { return g_done.size() >= n; });
  std::vector<Done> out = g_done;
  // Empties the list under the same lock, so each completion is handed out once and the next wait
  // starts from zero.
  g_done.clear();
  return out;
}

// Checks for each outcome of an asynchronous call that the callback comes once or not at all:
// success, refusal before queuing, failure inside the call and failure later.
TEST_F(Conf, AsynchronousRequestsCompleteOnceAndAreFreed) {
  // The list is global and outlives a test, so leftovers from an earlier one have to go first.
  g_done.clear();
  // The same object serves all the requests here, so they all report request id 41 and are told
  // apart by connection or conference id.
  VapiRequestInfo info{41, OnDone};
  const VapiConfCreateParams cp{0, 0};
  ASSERT_EQ(VAPI_CreateConference(0, 3, &cp, 1, nullptr, &info), VAPI_ERR_PENDING);
  auto d = WaitDone(1);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].id, 3u);
  EXPECT_EQ(d[0].level, VAPI_LEVEL_CONF);
  EXPECT_EQ(d[0].status, 0);
  EXPECT_EQ(d[0].req_id, 41u);

  // Queued behind one another on the supervisor channel.
  ASSERT_EQ(VAPI_CreateTdmSideParticipant(3, 5, 1, 0, &info, nullptr), VAPI_ERR_PENDING);
  ASSERT_EQ(VAPI_CreateIpSideParticipant(3, 6, &info, nullptr), VAPI_ERR_PENDING);
  // Waits for both together: the second was submitted without waiting for the first to finish.
  d = WaitDone(2);
  ASSERT_EQ(d.size(), 2u);
  for (const Done& x : d) EXPECT_EQ(x.status, 0);
  // The sum 5 + 6 = 11 accepts either order of completion.
  EXPECT_EQ(d[0].id + d[1].id, 11u);
  EXPECT_EQ(d[0].level, VAPI_LEVEL_CONN);
  ASSERT_EQ(VAPI_MuteParticipant(6, 1, &info), VAPI_ERR_PENDING);
  d = WaitDone(1);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].status, 0);

  // Refused before queuing, and failed inside the call: no callback, and
  // the library frees what it made.
  EXPECT_EQ(VAPI_DestroyConference(4, &info), VAPI_ERR_INVALID_CONNID);
  // Kind 3 is neither side. With request info given this still returns the error directly and not
  // VAPI_ERR_PENDING, so the caller must not wait for a callback.
  EXPECT_EQ(APPITF_CreateParticipant(3, 7, 0, 0, 3, &info, nullptr), VAPI_ERR_INVALID_PARAM);

  // Failed later, by the DSP and after the channel was made.
  dsp().FailFcode(0x9312, 0x0004);
  // Accepted at first: the DSP's refusal can be seen only in the callback, again negated, so
  // 0x0004 arrives as -4.
  ASSERT_EQ(VAPI_CreateIpSideParticipant(3, 8, &info, nullptr), VAPI_ERR_PENDING);
  d = WaitDone(1);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].status, -4);
  // The DSP made no participant, so no connection may remain. Compare connection 9 below, which
  // failed after its create command had succeeded and therefore stays.
  EXPECT_EQ(DMGR_GetConnection(8), nullptr);
  // Flag B alone is enough to have the options checked; 121 is refused for usI as it is for usG.
  DMGR_GetConfDefaults()->stPartOptions.uiFlagB = 1;
  DMGR_GetConfDefaults()->stPartOptions.usI = 121;
  ASSERT_EQ(VAPI_CreateIpSideParticipant(3, 9, &info, nullptr), VAPI_ERR_PENDING);
  d = WaitDone(1);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].status, VAPI_ERR_INVALID_PARAM);
  EXPECT_NE(DMGR_GetConnection(9), nullptr);

  // The destroy with its copies on the participants' channels: one callback.
  ASSERT_EQ(VAPI_DestroyConference(3, &info), VAPI_ERR_PENDING);
  d = WaitDone(1);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].id, 3u);
  EXPECT_EQ(d[0].status, 0);
  EXPECT_EQ(DMGR_GetConf(3), nullptr);
  // Includes 9, whose creation had failed: it joined the conference all the same and goes with it.
  for (std::uint32_t id : {5u, 6u, 9u}) EXPECT_EQ(DMGR_GetConnection(id), nullptr) << id;
  // Leaves time for a wrong second callback to arrive; the wait for 0 entries then only collects
  // what is there.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(WaitDone(0).empty());
}

// A conference destroy that fails in its first step, because one of its
// participants is being destroyed, returns that failure and makes no
// callback: the request is gone, and nothing frees it again (ASan).
TEST_F(Conf, ADestroyThatFailsInItsFirstStepIsFreedOnce) {
  // Cleared here because the test counts the callbacks exactly.
  g_done.clear();
  MakeConf(1);
  ASSERT_EQ(VAPI_CreateTdmSideParticipant(1, 5, 2, 0, nullptr, nullptr), 0);
  ASSERT_EQ(dsp().Control("fail delay 200 1"), "ok\n");
  // Different request ids, so the one callback that comes can be traced to the participant's
  // destroy.
  VapiRequestInfo conf_info{1, OnDone}, part_info{5, OnDone};
  // The DSP's delayed answer keeps this destroy unfinished while the next line runs; without the
  // delay it might be over before the conference destroy looks at the participant.
  ASSERT_EQ(VAPI_DestroyParticipant(5, &part_info), VAPI_ERR_PENDING);
  // Returned directly although request info was given: the conference destroy was never pending.
  EXPECT_EQ(VAPI_DestroyConference(1, &conf_info), VAPI_ERR_CONN_BEING_DESTROYED);
  const auto d = WaitDone(1);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].req_id, 5u);
  EXPECT_EQ(d[0].status, 0);
  // Time for a wrong callback to show up, since the loss of one cannot be waited for.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(WaitDone(0).empty()) << "no callback for the failed destroy";
  EXPECT_EQ(DMGR_GetConnection(5), nullptr);
}

TEST_F(Conf, RequestsInFlightEndWithTheDevice) {
  g_done.clear();
  MakeConf(1);
  ASSERT_EQ(VAPI_CreateIpSideParticipant(1, 5, nullptr, nullptr), 0);
  // The next answers come late: the device closes under a participant
  // creation and a conference destroy still queued.
  ASSERT_EQ(dsp().Control("fail delay 300 2"), "ok\n");
  // Shared by both requests. Their callbacks must be equal in status, so they need not be told
  // apart.
  VapiRequestInfo info{2, OnDone};
  ASSERT_EQ(VAPI_CreateIpSideParticipant(1, 6, &info, nullptr), VAPI_ERR_PENDING);
  ASSERT_EQ(VAPI_DestroyConference(1, &info), VAPI_ERR_PENDING);
  // A blocking close while both requests are open: the close has to end them itself, as their
  // answers are still held back.
  ASSERT_EQ(VAPI_CloseDevice(0, 0), 0);
  const auto d = WaitDone(2);
  ASSERT_EQ(d.size(), 2u);
  // Both report the same code, whether the request had already sent a command or was still waiting
  // behind the other.
  for (const Done& x : d) EXPECT_EQ(x.status, VAPI_ERR_CONN_BEING_DESTROYED);
  // Longer than the 300 the answers are held back for, so they arrive within the wait. An answer
  // matched to a freed request would show as an extra callback or under ASan.
  std::this_thread::sleep_for(400ms);  // the late answers find nothing
  EXPECT_TRUE(WaitDone(0).empty());
  // The conference went with its device.
  EXPECT_EQ(DMGR_GetConf(1), nullptr);
}

TEST_F(Conf, AnUnansweredCommandTimesOut) {
  g_done.clear();
  // Shortened so that the library gives up well before the 10 second limit in WaitDone; must be
  // set before the request is made.
  DMGR_GetDefaults()->uiResponseTime = 1;
  ASSERT_EQ(dsp().Control("fail drop"), "ok\n");
  VapiRequestInfo info{1, OnDone};
  const VapiConfCreateParams cp{0, 0};
  // Still VAPI_ERR_PENDING: the missing answer is reported only through the callback.
  ASSERT_EQ(VAPI_CreateConference(0, 3, &cp, 0, nullptr, &info), VAPI_ERR_PENDING);
  const auto d = WaitDone(1);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].status, VAPI_ERR_TIMEOUT);
  // Without an answer there is no index to file the conference under, so the id stays unknown.
  EXPECT_EQ(DMGR_GetConf(3), nullptr);
}

// Lets blocking creations from four threads compete for one supervisor channel; none may be lost,
// refused or mixed up with another.
TEST_F(Conf, ParticipantsMadeFromSeveralThreads) {
  const std::uint16_t idx = MakeConf(1);
  constexpr int kThreads = 4, kEach = 3;
  std::vector<std::thread> threads;
  // Sized in advance, so each thread writes only its own elements and no lock is needed. The -1
  // would expose an element that was never written.
  std::vector<std::int32_t> status(kThreads * kEach, -1);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Gives each creation its own id: thread 3 at i = 2 gets 100 + 9 + 2 = 111, the last of
        // the twelve. The TDM ones use the id as timeslot, so slots do not collide either.
        const auto id = static_cast<std::uint32_t>(100 + t * kEach + i);
        // i = 0 and 2 make IP participants and i = 1 a TDM one, eight and four in total, so both
        // kinds overlap.
        status[t * kEach + i] = (i % 2 == 0) ? VAPI_CreateIpSideParticipant(1, id, nullptr, nullptr)
                                             : VAPI_CreateTdmSideParticipant(1, id, static_cast<std::uint16_t>(id), 1,
                                                                             nullptr, nullptr);
      }
    });
  }
  // The results may be read only after all the threads have ended.
  for (auto& th : threads) th.join();
  for (std::int32_t s : status) EXPECT_EQ(s, 0);
  // Counted on the DSP's side: twelve good statuses alone would not show that each creation got
  // its own channel.
  EXPECT_EQ(dsp().Conferences().at(idx).participants.size(), std::size_t{kThreads * kEach});
  ASSERT_EQ(VAPI_DestroyConference(1, nullptr), 0);
  EXPECT_TRUE(dsp().Channels().empty());
  for (int id = 100; id < 100 + kThreads * kEach; ++id)
    EXPECT_EQ(DMGR_GetConnection(static_cast<std::uint32_t>(id)), nullptr);
}

}  // namespace
