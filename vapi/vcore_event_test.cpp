// Indications from the simulated DSP to events: the records, the callback
// each goes to, the automatic T.38 trigger and the link-status hook.
#include "vapi/vcore_event.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vapi/vcore_test_harness.h"

namespace {

using namespace vcore_test;
using namespace std::chrono_literals;

// A copy of one event. The record and the caller-ID bytes are valid only during the callback, so
// the tests can look only at what was copied.
struct Got {
  VapiEventCode code;
  int who;  // 0 connection, 1 device, 2 global callback
  std::vector<std::uint8_t> rec;
  std::vector<std::uint8_t> cid;  // event 11: the bytes at its pointer
};

// Guards both g_got and g_link, which callbacks fill on the receive thread while the test thread
// reads them.
std::mutex g_mu;
std::condition_variable g_cv;
std::deque<Got> g_got;
std::vector<int> g_link;

// Builds the copy outside the lock and takes the lock only to queue it and wake the waiting test.
void Keep(int who, VapiEventCode code, void* rec) {
  Got g{code, who, {}, {}};
  const auto* b = static_cast<const std::uint8_t*>(rec);
  // The switch event's record is a bare VapiEvtFaxSwitch, and copying a full event buffer would
  // read past it. Other events come in a buffer of the full size.
  g.rec.assign(b, b + (code == eVAPI_FAX_SWITCH_CMPLT_EVENT ? sizeof(VapiEvtFaxSwitch) : VAPI_EVENT_RECORD_SIZE));
  // The bytes must be copied now, since the pointer leads into the received frame.
  if (code == eVAPI_CALLER_ID_DETECTED_EVENT) {
    VapiEvtCidDetected c;
    std::memcpy(&c, rec, sizeof c);
    // As the gateway reads it: type and length bytes, then the data.
    if (c.pucData != nullptr) g.cid.assign(c.pucData, c.pucData + 2 + c.ucLength);
  }
  std::lock_guard lk(g_mu);
  g_got.push_back(std::move(g));
  g_cv.notify_all();
}
// A callback gets no context argument, so there is one function for each level, and its number
// tells the tests which one was called.
void ConnCb(VapiEventCode c, void* r) { Keep(0, c, r); }
void DevCb(VapiEventCode c, void* r) { Keep(1, c, r); }
void GlobalCb(VapiEventCode c, void* r) { Keep(2, c, r); }
void LinkHook(std::uint8_t s) {
  std::lock_guard lk(g_mu);
  g_link.push_back(s);
}

// Copies the bytes out because the vector's storage is not an object of type T. T must be no
// larger than the stored record, so check the event code before asking for a large type.
template <typename T>
T As(const Got& g) {
  T v;
  std::memcpy(&v, g.rec.data(), sizeof v);
  return v;
}

// VCORE_ProcessEvent has no case for this code, so the marker comes back as a generic event. No
// test case may use it for anything else.
constexpr std::uint16_t kMarkerFcode = 0x8111;

// Runs against the simulated DSP with one VoIP connection, id 5, and a global callback that
// catches what no nearer callback takes.
class Events : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lib_.ok());
    {
      // The queues are globals and outlive the fixture, so leftovers of an earlier test must go
      // first.
      std::lock_guard lk(g_mu);
      g_got.clear();
      g_link.clear();
    }
    VCORE_ResetT38Trigger();
    VCORE_SetLinkHook(LinkHook);
    ASSERT_EQ(VCORE_RegisterCallback(0, 2, GlobalCb), 0);
    auto* vp = static_cast<VapiVoipParams*>(std::calloc(1, sizeof(VapiVoipParams)));
    *vp = VCORE_DefaultVoipParams();
    voip_ = vp;
    conn_ = lib_.Connect(5, VAPI_CONN_VOIP, vp);
    ASSERT_NE(conn_, nullptr);
  }
  // Raises what the case needs, then a marker on the same channel: every
  // event of the case has arrived once the marker has.
  std::vector<Got> Raise(std::uint16_t channel, std::uint8_t cls, std::uint8_t type, std::uint16_t fcode,
                         std::vector<std::uint16_t> params) {
    EXPECT_EQ(lib_.dsp().Raise(channel, cls, type, fcode, params), 0);
    // Indications are handled in order, whatever their channel.
    return UntilMarker(conn_->usDspChannel, 2);
  }
  // Returns the events that came before the marker, without the marker itself. An empty result is
  // an answer too: the case gave no event.
  std::vector<Got> UntilMarker(std::uint16_t channel, std::uint8_t cls) {
    const std::uint16_t m[] = {0xBEEF};
    EXPECT_EQ(lib_.dsp().Raise(channel, cls, 3, kMarkerFcode, m), 0);
    std::unique_lock lk(g_mu);
    std::vector<Got> out;
    // One deadline for the whole wait, so a stream of other events cannot push it further out.
    const auto until = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      // The condition covers events queued before the wait began as well as spurious wake-ups. On
      // a time-out the test is marked failed and gets what has come so far.
      if (!g_cv.wait_until(lk, until, [] { return !g_got.empty(); })) {
        ADD_FAILURE() << "no marker event";
        return out;
      }
      Got g = std::move(g_got.front());
      g_got.pop_front();
      // The code is tested first because As reads a whole VapiEvtUndefined, and a stored switch
      // record is shorter than that.
      if (g.code == eVAPI_UNDEFINED_EVENT && As<VapiEvtUndefined>(g).usFcode == kMarkerFcode) return out;
      out.push_back(std::move(g));
    }
  }
  Library lib_;
  VapiChannel* conn_ = nullptr;
  VapiVoipParams* voip_ = nullptr;
};

// ---------------------------------------------------------------------------

struct Case {
  const char* what;
  bool device;  // on the supervisor channel (class 6), else on the connection
  std::uint8_t type;
  std::uint16_t fcode;
  std::vector<std::uint16_t> params;
  VapiEventCode code;
  // A std::function and not a plain pointer, since many of the checks capture the connection id.
  std::function<void(const Got&, VapiChannel*)> check;
};

TEST_F(Events, IndicationsBecomeEventRecords) {
  // The id that SetUp connected.
  const std::uint32_t c = 5;
  const Case cases[] = {
      {"SPI", true, 3, 0x9305, {0x1234, 2}, eVAPI_SPI_EVENT,
       [](const Got& g, VapiChannel*) {
         const auto r = As<VapiEvtSpi>(g);
         EXPECT_EQ(r.uiDevId, 0u);
         // Low word first: 0x1234 + 2 * 65536.
         EXPECT_EQ(r.uiValue, 0x21234u);
       }},
      {"tone detected", false, 3, 0x800D, {5, 0x10, 1, 7}, eVAPI_TONE_DETECT_EVENT,
       [&](const Got& g, VapiChannel*) {
         const auto r = As<VapiEvtToneDetect>(g);
         EXPECT_EQ(r.uiConnId, c);
         EXPECT_EQ(r.usTone, 5);
         EXPECT_EQ(r.usP3, 7);
         // The time stamp is words 1 and 2, low word first: 0x10 + 1 * 65536. Word 3 is reported
         // apart from it.
         EXPECT_EQ(r.uiTimeStamp, 0x10010u);
       }},
      {"tone done", false, 3, 0x8010, {3}, eVAPI_TONE_GEN_CMPLT_EVENT,
       [&](const Got& g, VapiChannel*) { EXPECT_EQ(As<VapiEvtToneGenCmplt>(g).usP0, 3); }},
      {"payload type", false, 3, 0x800F, {18}, eVAPI_PT_CHANGE_EVENT,
       [&](const Got& g, VapiChannel*) { EXPECT_EQ(As<VapiEvtPtChange>(g).uiPayloadType, 18u); }},
      {"SSRC change", false, 3, 0x800E, {0x5678, 0x1234}, eVAPI_SSRC_CHANGE_EVENT,
       [&](const Got& g, VapiChannel*) { EXPECT_EQ(As<VapiEvtSsrc>(g).uiSsrc, 0x12345678u); }},
      {"SSRC violation", false, 3, 0x8027, {1, 2}, eVAPI_SSRC_VIOLATION_EVENT,
       [&](const Got& g, VapiChannel*) { EXPECT_EQ(As<VapiEvtSsrc>(g).uiSsrc, 0x20001u); }},
      {"NTE sent", false, 3, 0x801F, {}, eVAPI_NTE_TRANSMIT_COMPLETE_EVENT,
       [&](const Got& g, VapiChannel*) { EXPECT_EQ(As<VapiEvtNteTx>(g).uiConnId, c); }},
      {"NTE received", false, 3, 0x8020, {1, 2, 3, 4, 5, 6}, eVAPI_NTE_RECVD_EVENT,
       [&](const Got& g, VapiChannel*) {
         const auto r = As<VapiEvtNteRecv>(g);
         // High word first, the other way round from the SSRC: 1 * 65536 + 2.
         EXPECT_EQ(r.uiValue1, 0x10002u);
         EXPECT_EQ(r.usP2, 3);
         EXPECT_EQ(r.uiValue2, 0x50006u);
         EXPECT_EQ(r.usP3, 4);
       }},
      {"NTE received, cut short", false, 3, 0x8020, {1}, eVAPI_NTE_RECVD_EVENT,
       [&](const Got& g, VapiChannel*) {
         const auto r = As<VapiEvtNteRecv>(g);
         // Only the high word was sent, so the value is 1 * 65536 + 0.
         EXPECT_EQ(r.uiValue1, 0x10000u);
         EXPECT_EQ(r.uiValue2, 0u) << "missing words read as 0";
       }},
      {"caller ID complete", false, 3, 0x803D, {0}, eVAPI_CALLER_ID_CMPLT_EVENT,
       [&](const Got& g, VapiChannel*) { EXPECT_EQ(As<VapiEvtWord>(g).uiConnId, c); }},
      {"G.711 decoder", false, 3, 0x8017, {0x44}, eVAPI_G711_CONCURRENT_DECODER_EVENT,
       [&](const Got& g, VapiChannel*) { EXPECT_EQ(As<VapiEvtWord>(g).usP0, 0x44); }},
      {"G.711 decoder, last word", false, 3, 0x8017, {0x45}, eVAPI_G711_CONCURRENT_DECODER_EVENT,
       [&](const Got& g, VapiChannel*) { EXPECT_EQ(As<VapiEvtWord>(g).usP0, 0x45); }},
      {"pass-through decoder", false, 3, 0x8017, {0x47}, eVAPI_PASSTHRU_CONCURRENT_DECODER_EVENT,
       [&](const Got& g, VapiChannel*) { EXPECT_EQ(As<VapiEvtWord>(g).usP0, 0x47); }},
      {"pass-through decoder, last word", false, 3, 0x8017, {0x48}, eVAPI_PASSTHRU_CONCURRENT_DECODER_EVENT,
       [&](const Got& g, VapiChannel*) { EXPECT_EQ(As<VapiEvtWord>(g).usP0, 0x48); }},
      {"other detector", false, 3, 0x8017, {0x41}, eVAPI_UNDEFINED_EVENT,
       [&](const Got& g, VapiChannel*) { EXPECT_EQ(As<VapiEvtUndefined>(g).ausWords[1], 0x41); }},
      {"caller ID detected", false, 3, 0x80AD, {0, 0x0380, 'a' | 'b' << 8, 'c'}, eVAPI_CALLER_ID_DETECTED_EVENT,
       [&](const Got& g, VapiChannel*) {
         const auto r = As<VapiEvtCidDetected>(g);
         EXPECT_EQ(r.ucLength, 3);
         // 0x0380 travels low byte first, so the copied bytes start with 0x80 and then the length
         // 3.
         EXPECT_EQ(g.cid, (std::vector<std::uint8_t>{0x80, 3, 'a', 'b', 'c'}));
       }},
      {"caller ID longer than its frame", false, 3, 0x80AD, {0, 0xC880, 'a' | 'b' << 8}, eVAPI_CALLER_ID_DETECTED_EVENT,
       [&](const Got& g, VapiChannel*) {
         // The frame holds P1, P2 and a padding word after them.
         EXPECT_EQ(As<VapiEvtCidDetected>(g).ucLength, 4);
         EXPECT_EQ(g.cid.size(), 6u);
       }},
      {"remote detection", false, 3, 0x805C, {0x2403, 9}, eVAPI_REMOTE_DETECT_EVENT,
       [&](const Got& g, VapiChannel*) {
         const auto r = As<VapiEvtRemoteDetect>(g);
         EXPECT_EQ(r.ucHigh, 0x24);
         EXPECT_EQ(r.ucLow, 0x03);
         EXPECT_EQ(r.usP1, 9);
       }},
      {"device alert", true, 0x75, 0x0000, {0x11, 0x0203, 0xFFFE, 4, 0, 0, 0, 0, 5, 1}, eVAPI_ALERT_IND,
       [&](const Got& g, VapiChannel*) {
         // 0xFFFE in word 2 makes this a device alert, so the id is device 0. Only the low byte of
         // 0x0203 is kept, and the value is 5 + 1 * 65536 from words 8 and 9.
         const auto r = As<VapiEvtAlert>(g);
         EXPECT_EQ(r.ucDevice, 1);
         EXPECT_EQ(r.uiId, 0u);
         EXPECT_EQ(r.usCode, 0x11);
         EXPECT_EQ(r.ucP1Low, 3);
         EXPECT_EQ(r.usP3, 4);
         EXPECT_EQ(r.uiValue, 0x10005u);
       }},
      {"generic", false, 3, 0x8011, {7, 8, 9}, eVAPI_UNDEFINED_EVENT,
       [&](const Got& g, VapiChannel*) {
         const auto r = As<VapiEvtUndefined>(g);
         EXPECT_EQ(r.ucDevice, 0);
         EXPECT_EQ(r.uiId, c);
         EXPECT_EQ(r.ucClass, 2);
         EXPECT_EQ(r.ucType, 3);
         EXPECT_EQ(r.usFcode, 0x8011);
         EXPECT_EQ(r.usCount, 5) << "reserved word, three parameters, padding";
         // Index 1 holds the first parameter, because index 0 is the reserved word.
         EXPECT_EQ(r.ausWords[1], 7);
         EXPECT_EQ(r.ausWords[3], 9);
       }},
      {"generic on the device", true, 3, 0x8011, {7}, eVAPI_UNDEFINED_EVENT,
       [&](const Got& g, VapiChannel*) {
         const auto r = As<VapiEvtUndefined>(g);
         EXPECT_EQ(r.ucDevice, 1);
         EXPECT_EQ(r.uiId, 0u);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The supervisor channel goes with class 6 and a connection's channel with class 2.
    const auto got = Raise(k.device ? GTL_SUPERVISOR_CHANNEL : conn_->usDspChannel, k.device ? 6 : 2, k.type, k.fcode,
                           k.params);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, k.code);
    // No connection or device callback is registered here, so the device's own events end at the
    // global one too.
    EXPECT_EQ(got[0].who, 2);
    k.check(got[0], conn_);
  }
}

TEST_F(Events, GenericIndicationCarriesAtMost128Words) {
  // Two records in one datagram: a body of 516 bytes, 255 words after the
  // function code.
  board::CsmeRecord r[2];
  for (auto& x : r) {
    x.cls = 2;
    x.type = 3;
    x.fcode = 0x8099;
    x.length = 254;
    x.word_count = 125;
    // Each word holds its own index, so a shift by even one word would show in the checks.
    for (std::uint16_t i = 0; i < 125; ++i) x.words[i] = i;
  }
  board::CsmeSockAddr a;
  a.dst = board::sim::kSimDspIfMac;
  a.src = board::sim::kSimDspMac;
  a.kind = 1;
  a.channel = conn_->usDspChannel;
  // Sent as a ready-made datagram, so the marker has to be asked for separately afterwards.
  lib_.dsp().SendRaw(board::sim::EncodeDspDatagram(a, r));
  const auto got = UntilMarker(conn_->usDspChannel, 2);
  // The two records arrive as one message and give one event, built from the header of the first.
  ASSERT_EQ(got.size(), 1u);
  const auto u = As<VapiEvtUndefined>(got[0]);
  EXPECT_EQ(u.usCount, 128);
  EXPECT_EQ(u.ausWords[0], 0);
  EXPECT_EQ(u.ausWords[124], 124);
  // Word 125 sits at byte 6 + 250 = 256, where the second record starts: length 254 and a zero
  // byte, then type 3 and class 2, then its function code.
  EXPECT_EQ(u.ausWords[125], 0x00FE) << "the second record's header";
  EXPECT_EQ(u.ausWords[126], 0x0203);
  EXPECT_EQ(u.ausWords[127], 0x8099);
}

TEST_F(Events, EachEventGoesToTheNearestCallback) {
  const std::uint16_t ch = conn_->usDspChannel;
  // With the global callback from SetUp, a callback now stands at each of the three levels. The
  // loop removes the nearest one after each step, so the next event must reach the level behind
  // it.
  ASSERT_EQ(VCORE_RegisterCallback(5, 0, ConnCb), 0);
  ASSERT_EQ(VCORE_RegisterCallback(0, 1, DevCb), 0);
  EXPECT_EQ(lib_.device()->stSupvChnl.pfnEventCallback, DevCb);
  struct Step {
    const char* what;
    int who;
  } steps[] = {{"connection", 0}, {"device", 1}, {"global", 2}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    const auto got = Raise(ch, 2, 3, 0x8010, {1});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].who, s.who);
    if (s.who == 0) VCORE_RegisterCallback(5, 0, nullptr);
    if (s.who == 1) VCORE_RegisterCallback(0, 1, nullptr);
  }
  // A channel alert names the connection's DSP channel: its callback, flag 0.
  ASSERT_EQ(VCORE_RegisterCallback(5, 0, ConnCb), 0);
  // Raised on the supervisor channel, yet it must reach the connection's callback, because word 2
  // names the channel.
  const auto got = Raise(GTL_SUPERVISOR_CHANNEL, 6, 0x75, 0x0000, {0x22, 0, ch, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].who, 0);
  EXPECT_EQ(As<VapiEvtAlert>(got[0]).ucDevice, 0);
  // The DSP channel number, not the connection id 5.
  EXPECT_EQ(As<VapiEvtAlert>(got[0]).uiId, ch);

  // Ids that name no connection or device are refused, so a callback is never silently registered
  // for nothing.
  EXPECT_EQ(VCORE_RegisterCallback(99, 0, ConnCb), VAPI_ERR_INVALID_CONNID);
  EXPECT_EQ(VCORE_RegisterCallback(7, 1, DevCb), VAPI_ERR_INVALID_DEVID);
  EXPECT_EQ(VCORE_RegisterCallback(0, 9, DevCb), 0);
  VCORE_Close();
  EXPECT_EQ(VCORE_GetGlobalCallback(), nullptr);
}

TEST_F(Events, WhatGivesNoEvent) {
  // An indication on a channel nobody has, a record/play indication with no
  // recording, and the link status (which goes to its hook only).
  EXPECT_TRUE(Raise(333, 2, 3, 0x8010, {1}).empty());
  // Nothing is being recorded on this connection, so the indication is not passed to the request
  // engine either.
  EXPECT_TRUE(Raise(conn_->usDspChannel, 2, 3, 0x9402, {1}).empty());
  EXPECT_TRUE(Raise(GTL_SUPERVISOR_CHANNEL, 6, 3, 0x9333, {1}).empty());
  EXPECT_TRUE(Raise(GTL_SUPERVISOR_CHANNEL, 6, 3, 0x9333, {0}).empty());
  std::lock_guard lk(g_mu);
  // The hook ran for both frames before their markers were handled, so the list is complete by
  // now. No event came, yet both states did reach the hook.
  EXPECT_EQ(g_link, (std::vector<int>{1, 0}));
}

// One trigger condition: the switch settings of the connection, the indication raised and the
// outcome expected.
struct T38Case {
  const char* what;
  std::uint32_t auto_switch;
  std::uint16_t mask;
  std::uint16_t fcode;
  std::uint16_t p0;
  std::uint16_t reason;  // 0: no switch, the event comes instead
};

TEST_F(Events, AutomaticT38Trigger) {
  const T38Case cases[] = {
      {"local CNG", 1, 0x01, 0x800D, 0x20, 0x01},
      {"local V.21", 1, 0x10, 0x800D, 0x22, 0x10},
      {"local ANS", 1, 0x04, 0x800D, 0x10, 0x04},
      {"tone not in the mask", 1, 0x01, 0x800D, 0x22, 0},
      {"switch not asked for", 0, 0x01, 0x800D, 0x20, 0},
      {"remote CNG", 1, 0x02, 0x805C, 0x2403, 0x02},
      {"remote ANS", 1, 0x08, 0x805C, 0x2003, 0x08},
      {"remote UDPTL gives the remote ANS reason", 1, 0x20, 0x805C, 5, 0x08},
      {"remote ANS behind a set CNG bit", 1, 0x0A, 0x805C, 0x2003, 0},
  };
  // Starts well away from the fixture's id 5, so the fresh connections never clash with it.
  std::uint32_t id = 40;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    VCORE_ResetT38Trigger();
    // A switch turns the connection into a fax connection: a fresh one each.
    auto* vp = static_cast<VapiVoipParams*>(std::calloc(1, sizeof(VapiVoipParams)));
    *vp = VCORE_DefaultVoipParams();
    vp->stT38.uAutoSwitch = k.auto_switch;
    vp->stT38.usDetectMask = k.mask;
    const std::uint32_t conn_id = id++;
    VapiChannel* ch = lib_.Connect(conn_id, VAPI_CONN_VOIP, vp);
    ASSERT_NE(ch, nullptr);
    // Sent to the fresh connection, while the markers use the fixture's connection, which is not
    // being switched.
    EXPECT_EQ(lib_.dsp().Raise(ch->usDspChannel, 2, 3, k.fcode, std::vector<std::uint16_t>{k.p0, 0, 0, 0}), 0);
    std::vector<Got> got = UntilMarker(conn_->usDspChannel, 2);
    // The trigger is recorded while the indication is being handled, so it is final once the
    // marker is back, even if the switch itself is still running.
    const VcoreT38Trigger t = VCORE_GetT38Trigger();
    if (k.reason != 0) {
      // The switch's end may come before or after the marker.
      auto ends = [&] {
        return std::find_if(got.begin(), got.end(), [](const Got& g) { return g.code == eVAPI_FAX_SWITCH_CMPLT_EVENT; });
      };
      // Each round waits for one more marker, which gives the switch time to finish. After 50
      // rounds the size check below reports the failure.
      for (int i = 0; i < 50 && ends() == got.end(); ++i) {
        std::vector<Got> more = UntilMarker(conn_->usDspChannel, 2);
        got.insert(got.end(), more.begin(), more.end());
      }
      // Had the tone or remote-detection event been delivered as well, there would be two entries.
      ASSERT_EQ(got.size(), 1u) << "the indication gives no event, only the switch's end";
      ASSERT_EQ(got[0].code, eVAPI_FAX_SWITCH_CMPLT_EVENT);
      const auto end = As<VapiEvtFaxSwitch>(got[0]);
      EXPECT_EQ(end.uiConnId, conn_id);
      EXPECT_EQ(end.iStatus, 0);
      // The reason travelled through the queue as the request id.
      EXPECT_EQ(end.uiReason, k.reason);
      EXPECT_EQ(ch->usConnType, VAPI_CONN_FOIP);
      EXPECT_EQ(t.uiCount, 1u);
      EXPECT_EQ(t.uiConnId, conn_id);
      EXPECT_EQ(t.usReason, k.reason);
    } else {
      EXPECT_EQ(t.uiCount, 0u);
      ASSERT_EQ(got.size(), 1u);
      // Without a switch the indication must still arrive as its ordinary event, and the
      // connection must stay VoIP.
      EXPECT_EQ(got[0].code, k.fcode == 0x800D ? eVAPI_TONE_DETECT_EVENT : eVAPI_REMOTE_DETECT_EVENT);
      EXPECT_EQ(ch->usConnType, VAPI_CONN_VOIP);
    }
  }
}

TEST_F(Events, SwitchNotifierDeliversEvent13) {
  ASSERT_EQ(VCORE_RegisterCallback(5, 0, ConnCb), 0);
  // Called on the test's own thread, so the event is queued by the time the call returns and no
  // marker is needed.
  VCORE_NotifyT38Switchover(5, 0, VAPI_ERR_TIMEOUT, nullptr, 0, 0x08);
  VCORE_NotifyT38Switchover(77, 0, 0, nullptr, 0, 0x01);  // no such connection: nothing
  std::lock_guard lk(g_mu);
  // Two calls but one event: the second names a connection that does not exist.
  ASSERT_EQ(g_got.size(), 1u);
  EXPECT_EQ(g_got[0].code, eVAPI_FAX_SWITCH_CMPLT_EVENT);
  EXPECT_EQ(g_got[0].who, 0);
  const auto r = As<VapiEvtFaxSwitch>(g_got[0]);
  EXPECT_EQ(r.uiConnId, 5u);
  EXPECT_EQ(r.iStatus, VAPI_ERR_TIMEOUT);
  EXPECT_EQ(r.uiReason, 0x08u);
}

// Atomic because the completion may run on another thread. It starts at 1, which is neither
// success nor the error expected below, so a callback that never ran shows up.
std::atomic<std::int32_t> g_status{1};
void KeepStatus(std::uint32_t, std::uint8_t, std::int32_t st, void*, std::uint32_t, std::uint32_t) { g_status = st; }

TEST_F(Events, CallerIdCompleteGoesToTheHeadRequestFirst) {
  // The head request waits for another answer (its command is unanswered):
  // the caller-ID indication reaches it and fails it; event 8 follows.
  VapiRequest* r = MakeRequest(5, MakeParams(OneCmd(2, 0x8000, {1}, 5)));
  r->pfnCompCallback = KeepStatus;
  g_status = 1;
  // Pending means the command went out and is still waiting at the head of the queue, which the
  // indication below depends on.
  ASSERT_EQ(VCORE_ProcessRequest(conn_, r), VAPI_ERR_PENDING);
  const auto got = Raise(conn_->usDspChannel, 2, 3, 0x803D, {0});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, eVAPI_CALLER_ID_CMPLT_EVENT);
  // The request is given the indication before the event is delivered, so its status can be read
  // once the event has been seen.
  EXPECT_EQ(g_status.load(), VAPI_ERR_UNEXPECTED_MSP_RESPONSE);
}

}  // namespace
