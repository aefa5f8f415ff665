// The switch to T.38 and the T.38 options against the simulated DSP: the
// command order across the connection's and the supervisor channel, the
// moved channel record, the sequence restart and the options' source.
#include "vapi/vcore_t38.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "vapi/dmgr.h"
#include "vapi/vcore_cmd.h"
#include "vapi/vcore_hdl_testutil.h"
#include "vapi/vcore_tone.h"

namespace {

using namespace vhand_test;
using namespace std::chrono_literals;

// Starts from the default fax options and changes two bytes, so that sets made with different
// arguments can be told apart.
VapiFaxOptions Fax(std::uint8_t byte0, std::uint8_t b3) {
  VapiFaxOptions f = VCORE_DefaultFoipParams().stFaxOptions;
  f.ucByte0 = byte0;
  f.aucByte[1] = b3;
  return f;
}
// Encodes the options as the library does and returns the first parameter word, low byte first, to
// compare with a sent command.
std::uint16_t FaxWord0(const VapiFaxOptions& f) {
  VcoreCmd c;
  EXPECT_EQ(VCORE_EncFaxOptions(f, &c), 0);
  return static_cast<std::uint16_t>(c.aucParams[0] | c.aucParams[1] << 8);
}
// The automatic-switch word and detection mask stay zero unless a test sets them.
VapiT38Options Opts(std::uint32_t keep, const VapiFaxOptions& f, std::uint32_t level) {
  VapiT38Options o{};
  o.uKeep = keep;
  o.stFaxOptions = f;
  o.uFaxLevel = level;
  return o;
}

class T38 : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(lib_.ok()); }
  // The DSP's commands for one connection's switch, in the order sent.
  static std::vector<Sent> Of(const std::vector<Sent>& log, std::uint16_t old_ch, std::uint16_t new_ch) {
    std::vector<Sent> out;
    for (const Sent& s : log) {
      // A destroy names its channel in word 0 and can be matched to one connection. A create
      // carries only a type and a parameter, so every create is let through and the caller has to
      // sort them.
      const bool sup = s.ch == 0xFFFF && (s.fcode == 0x0010 || (s.fcode == 0x0011 && s.words.at(0) == old_ch));
      if (s.ch == old_ch || s.ch == new_ch || sup) out.push_back(s);
    }
    return out;
  }
  vcore_test::Library lib_;
};

TEST_F(T38, SwitchMovesTheConnectionAndRestartsItsSequence) {
  // A lower channel number falls free on the DSP, so that the fax channel
  // gets another number than the voice channel had.
  VapiChannel* low = Voip(lib_, 7);
  // Made before the connection under test, so that it holds the lower channel number.
  ASSERT_NE(low, nullptr);
  VapiChannel* ch = Voip(lib_, 8, 1);
  ASSERT_NE(ch, nullptr);
  const std::uint16_t low_ch = low->usDspChannel;
  lib_.Disconnect(low);
  // The record is given up first and the DSP channel is then destroyed by a raw command. Otherwise
  // the switch could get back the number it has just freed, and the check for a different channel
  // would fail.
  ASSERT_EQ(vcore_test::Blocking(lib_.supervisor(), vcore_test::OneCmd(6, 0x0011, {low_ch})), 0);
  // Some traffic first, so that the connection's sequence is past 1.
  const std::uint16_t stop = 0;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(RunReq(ch, VCORE_StopTone, &stop), 0);
  const std::uint16_t old_ch = ch->usDspChannel;
  // Written straight into the record. It must turn up as the second word of the create command.
  ch->usCreationParam = 3;  // the timeslot
  const VapiFaxOptions f = Fax(2, 5);
  const VapiT38Options o = Opts(0, f, 7);
  LogMark mark(lib_.dsp());
  EXPECT_EQ(RunReq(ch, VCORE_SwitchToT38, &o), 0);
  const std::uint16_t new_ch = ch->usDspChannel;
  EXPECT_NE(new_ch, old_ch);
  const auto sent = mark.Since();
  // The order matters across both channels: the voice path closes on the old one, the supervisor
  // destroys before it creates, and options precede level on the new one.
  const std::vector<std::pair<std::uint16_t, std::uint16_t>> want = {
      {old_ch, 0x8000}, {0xFFFF, 0x0011}, {0xFFFF, 0x0010}, {new_ch, 0x8003}, {new_ch, 0x8026}};
  ASSERT_EQ(sent.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(sent[i].ch, want[i].first) << i;
    EXPECT_EQ(sent[i].fcode, want[i].second) << i;
  }
  EXPECT_EQ(sent[0].words.at(0), 0) << "the voice path is closed";
  EXPECT_EQ(sent[1].words.at(0), old_ch);
  EXPECT_EQ(sent[2].words.at(0), VAPI_CONN_FOIP);
  EXPECT_EQ(sent[2].words.at(1), 3);
  EXPECT_EQ(sent[3].seq, 1) << "the new channel counts from 1";
  EXPECT_EQ(sent[4].seq, 2);
  EXPECT_EQ(sent[3].words.at(0), FaxWord0(f)) << "the request's options";
  EXPECT_EQ(sent[4].words.at(0), 7);

  EXPECT_EQ(ch->usConnType, VAPI_CONN_FOIP);
  EXPECT_EQ(ch->uiIpHdrSet, 0u);
  // The same record must now be found under the new channel number and no longer under the old
  // one, while the connection id still leads to it.
  EXPECT_EQ(DMGR_GetChnl(0, new_ch), ch);
  EXPECT_EQ(DMGR_GetChnl(0, old_ch), nullptr);
  EXPECT_EQ(DMGR_GetConnection(8), ch);
  // Asks the simulator as well, since the library's records alone would not show that the DSP
  // really exchanged the channels.
  board::sim::DspSim::Channel dc;
  ASSERT_TRUE(lib_.dsp().GetChannel(new_ch, &dc));
  EXPECT_EQ(dc.conn_type, VAPI_CONN_FOIP);
  EXPECT_FALSE(lib_.dsp().GetChannel(old_ch, &dc));
  // The fax connection takes requests on its new channel.
  EXPECT_EQ(RunReq(ch, VCORE_StopTone, &stop), 0);
  EXPECT_TRUE(lib_.dsp().Violations().empty());
}

// Atomic because the completion callback and the waiting test may run on different threads.
std::atomic<int> g_done{0};
std::atomic<std::int32_t> g_status[2];
void Done(std::uint32_t id, std::uint8_t, std::int32_t st, void*, std::uint32_t, std::uint32_t) {
  // Connections 30 and 31 map to entries 0 and 1. The status is stored before the count goes up,
  // so a count of 2 means that both are in place.
  g_status[id - 30] = st;
  ++g_done;
}

TEST_F(T38, TwoSwitchesShareTheSupervisorChannel) {
  VapiChannel* a = Voip(lib_, 30, 1);
  VapiChannel* b = Voip(lib_, 31, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const std::uint16_t old_a = a->usDspChannel, old_b = b->usDspChannel;
  g_done = 0;
  LogMark mark(lib_.dsp());
  // Without a parameter block, each switch takes the options stored on its connection.
  VapiRequest* ra = MakeReq<VapiT38Options>(30, VCORE_SwitchToT38, nullptr);
  VapiRequest* rb = MakeReq<VapiT38Options>(31, VCORE_SwitchToT38, nullptr);
  ra->pfnCompCallback = rb->pfnCompCallback = Done;
  // With a completion callback the call returns pending instead of waiting, so the second switch
  // is started without waiting for the first.
  EXPECT_EQ(VCORE_ProcessRequest(a, ra), VAPI_ERR_PENDING);
  EXPECT_EQ(VCORE_ProcessRequest(b, rb), VAPI_ERR_PENDING);
  // Waits at most 300 times 10 ms, about 3 seconds, so a lost completion fails the test instead of
  // hanging it.
  for (int i = 0; i < 300 && g_done.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(g_done.load(), 2);
  EXPECT_EQ(g_status[0].load(), 0);
  EXPECT_EQ(g_status[1].load(), 0);
  const auto log = mark.Since();
  struct Want {
    VapiChannel* ch;
    std::uint16_t old_ch;
    std::vector<std::uint16_t> fcodes;
  };
  // Only the first connection has an open voice path, so only its list starts with 0x8000.
  for (const Want& w : {Want{a, old_a, {0x8000, 0x0011, 0x0010, 0x8003, 0x8026}},
                        Want{b, old_b, {0x0011, 0x0010, 0x8003, 0x8026}}}) {
    EXPECT_EQ(w.ch->usConnType, VAPI_CONN_FOIP);
    std::vector<std::uint16_t> f;
    for (const Sent& s : Of(log, w.old_ch, w.ch->usDspChannel)) {
      // Both creations go on the supervisor channel: a switch's own comes
      // right after its destroy, the other's may come anywhere.
      if (s.fcode == 0x0010 && (f.empty() || f.back() != 0x0011)) continue;
      f.push_back(s.fcode);
    }
    EXPECT_EQ(f, w.fcodes);
  }
  EXPECT_NE(a->usDspChannel, b->usDspChannel);
}

TEST_F(T38, OptionsSourceAndStoredOptions) {
  // The two sets differ in both changed bytes, and the levels 4 and 9 differ too, so the source of
  // what is sent can be told.
  const VapiFaxOptions stored = Fax(1, 2), given = Fax(3, 6);
  struct Case {
    const char* what;
    bool with_options;
    std::uint32_t keep;
    VapiFaxOptions expect;
    std::uint16_t level;
  };
  const Case cases[] = {
      {"options with keep 0 win", true, 0, given, 9},
      {"keep flag: the stored options", true, 1, stored, 4},
      {"no options: the stored options", false, 0, stored, 4},
  };
  std::uint32_t id = 50;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VapiChannel* ch = Voip(lib_, id++);
    ASSERT_NE(ch, nullptr);
    // Options given to a voice connection are only stored.
    VapiT38Options keep = Opts(0, stored, 4);
    keep.uAutoSwitch = 1;
    // The stored mask has 16 bits, so 0x10005 must come out as 0x0005.
    keep.uDetectMask = 0x10005;
    LogMark quiet(lib_.dsp());
    ASSERT_EQ(RunReq(ch, VCORE_SetT38Options, &keep), 0);
    EXPECT_TRUE(quiet.Since().empty());
    // Read before the switch, which frees this block. The fax parameters are fetched anew from the
    // record afterwards.
    const auto* vp = static_cast<const VapiVoipParams*>(ch->pvConnParams);
    EXPECT_EQ(vp->stT38.uAutoSwitch, 1u);
    EXPECT_EQ(vp->stT38.usDetectMask, 0x0005);

    const VapiT38Options o = Opts(c.keep, given, 9);
    LogMark mark(lib_.dsp());
    EXPECT_EQ(RunReq(ch, VCORE_SwitchToT38, c.with_options ? &o : nullptr), 0);
    const auto sent = mark.Since();
    // The voice path is closed here, so there is no closing command: destroy, create, options and
    // level, with the last two at index 2 and 3.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[2].words.at(0), FaxWord0(c.expect));
    EXPECT_EQ(sent[3].words.at(0), c.level);
    const auto* fp = static_cast<const VapiFoipParams*>(ch->pvConnParams);
    EXPECT_EQ(fp->ucFaxLevel, c.level);
  }
}

TEST_F(T38, OptionsOnAFaxConnectionSendWhatChanged) {
  VapiChannel* ch = Foip(lib_, 60);
  ASSERT_NE(ch, nullptr);
  const VapiFoipParams d = VCORE_DefaultFoipParams();
  const VapiFaxOptions other = Fax(2, 1);
  struct Case {
    const char* what;
    VapiT38Options o;
    std::vector<std::uint16_t> fcodes;
  };
  // The cases run in order on one connection, and each is compared with what the one before left.
  // The third repeats the options of the second, so only its level is sent, and the fourth returns
  // to the default options with level 12.
  const Case cases[] = {
      {"unchanged", Opts(0, d.stFaxOptions, d.ucFaxLevel), {}},
      {"options changed", Opts(0, other, d.ucFaxLevel), {0x8003}},
      {"level changed", Opts(0, other, 3), {0x8026}},
      {"both changed", Opts(0, d.stFaxOptions, 12), {0x8003, 0x8026}},
      {"keep flag", Opts(1, other, 1), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogMark mark(lib_.dsp());
    EXPECT_EQ(RunReq(ch, VCORE_SetT38Options, &c.o), 0);
    EXPECT_EQ(mark.Fcodes(), c.fcodes);
  }
  const auto* fp = static_cast<const VapiFoipParams*>(ch->pvConnParams);
  // The last case asked for level 1 with the keep flag set, so 12 from the case before must
  // remain.
  EXPECT_EQ(fp->ucFaxLevel, 12);
}

TEST_F(T38, RefusalsAndFailures) {
  VapiChannel* fax = Foip(lib_, 70);
  VapiChannel* member = Voip(lib_, 71);
  ASSERT_NE(fax, nullptr);
  ASSERT_NE(member, nullptr);
  // Marks the record as a conference participant directly, without building a conference.
  member->uiPartKind = VAPI_PART_IP;
  LogMark mark(lib_.dsp());
  // Both refusals come from the first step, before anything is sent, so the connections keep their
  // channels.
  EXPECT_EQ(RunReq<VapiT38Options>(fax, VCORE_SwitchToT38, nullptr), VAPI_ERR_T38_NOT_ALLOWED);
  EXPECT_EQ(RunReq<VapiT38Options>(member, VCORE_SwitchToT38, nullptr), VAPI_ERR_T38_NOT_ALLOWED);
  EXPECT_TRUE(mark.Since().empty());

  // The creation fails: the switch ends with its status, what was done stays
  // done, and the supervisor channel goes on.
  VapiChannel* ch = Voip(lib_, 72);
  ASSERT_NE(ch, nullptr);
  const std::uint16_t old_ch = ch->usDspChannel;
  // The create is answered with error 4, which comes back as status -4. By then the destroy has
  // already succeeded.
  lib_.dsp().FailFcode(0x0010, 0x0004);
  EXPECT_EQ(RunReq<VapiT38Options>(ch, VCORE_SwitchToT38, nullptr), -4);
  EXPECT_EQ(ch->usConnType, VAPI_CONN_VOIP);
  // The record changes only after a successful create, so it still names the old channel although
  // the DSP no longer has it.
  EXPECT_EQ(ch->usDspChannel, old_ch);
  board::sim::DspSim::Channel dc;
  EXPECT_FALSE(lib_.dsp().GetChannel(old_ch, &dc)) << "destroyed on the DSP";
  EXPECT_EQ(vcore_test::Blocking(lib_.supervisor(), vcore_test::OneCmd(6, 0x0010, {2, 9})), 0)
      << "the supervisor channel still serves";
}

// Guards the list of recorded ends, which the event callback fills while the test polls it.
std::mutex g_ev_mu;
std::vector<VapiEvtFaxSwitch> g_ends;
void OnEvent(VapiEventCode code, void* rec) {
  if (code != eVAPI_FAX_SWITCH_CMPLT_EVENT) return;
  std::lock_guard lk(g_ev_mu);
  // The record is copied while the callback runs, so the test does not depend on it afterwards.
  std::memcpy(&g_ends.emplace_back(), rec, sizeof(VapiEvtFaxSwitch));
}

TEST_F(T38, AutomaticSwitchReportsItsEnd) {
  struct Case {
    const char* what;
    const char* kind;
    std::uint16_t mask;
    std::uint32_t part;
    std::int32_t status;
    std::uint32_t reason;
  };
  // The mask that enables a detection and the reason reported need not be equal: the first case
  // enables 0x20 and expects 0x08.
  const Case cases[] = {
      {"remote UDPTL switches with the remote ANS reason", "udptl", 0x20, VAPI_PART_NONE, 0, 0x08},
      {"local CNG", "cng", 0x01, VAPI_PART_NONE, 0, 0x01},
      {"a participant: the first step fails, the end is still told", "v21", 0x10, VAPI_PART_IP,
       VAPI_ERR_T38_NOT_ALLOWED, 0x10},
  };
  std::uint32_t id = 80;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lk(g_ev_mu);
      g_ends.clear();
    }
    const std::uint32_t conn = id++;
    VapiChannel* ch = Voip(lib_, conn, 1);
    ASSERT_NE(ch, nullptr);
    // Registered before the fax signal is raised, so that the end cannot be missed.
    ASSERT_EQ(VCORE_RegisterCallback(conn, 0, OnEvent), 0);
    auto* vp = static_cast<VapiVoipParams*>(ch->pvConnParams);
    // The automatic switch is armed directly in the record, with a mask for the one signal the
    // case raises.
    vp->stT38.uAutoSwitch = 1;
    vp->stT38.usDetectMask = c.mask;
    ch->uiPartKind = c.part;
    ASSERT_EQ(lib_.dsp().RaiseFax(ch->usDspChannel, c.kind), 0);
    // The lock is held only for the look at the list and not during the sleep, so the callback can
    // get in. The wait ends after about 3 seconds.
    for (int i = 0; i < 300; ++i) {
      {
        std::lock_guard lk(g_ev_mu);
        if (!g_ends.empty()) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lk(g_ev_mu);
    // Exactly one end is expected for each signal, also when the switch is refused in its first
    // step.
    ASSERT_EQ(g_ends.size(), 1u);
    EXPECT_EQ(g_ends[0].uiConnId, conn);
    EXPECT_EQ(g_ends[0].iStatus, c.status);
    EXPECT_EQ(g_ends[0].uiReason, c.reason);
    // A refused switch leaves the connection a VoIP one.
    EXPECT_EQ(ch->usConnType, c.status == 0 ? VAPI_CONN_FOIP : VAPI_CONN_VOIP);
  }
}

}  // namespace
