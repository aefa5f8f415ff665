// The builders as the handlers call them: what reaches the send function,
// refusals that send nothing, the supervisor channel of the device
// commands, the VLAN tag taken from the run-time globals, the mirror's
// gating and the assertions on missing groups.
#include "vapi/vcore_cmd_build.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime_params.h"
#include "platform/ut_os.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// One message as the fake send function saw it. The body is a copy, so the checks do not depend on
// how long the builder keeps its buffer.
struct Sent {
  std::uint16_t channel;
  Bytes body;
};

// Runs the builders on a hand-made VcoreCmdChannel whose send function records each message in
// sent_ and answers with status_. A test sets status_ or the VLAN globals, calls builders, then
// compares the recorded bytes.
class Builders : public ::testing::Test {
 protected:
  void SetUp() override {
    sem_ = UT_CreateSem(1);
    ch_.pvChnl = this;
    ch_.usDspChannel = 21;
    ch_.uDeviceId = 0;
    ch_.pstSeqSem = sem_;
    ch_.pucSeq = &seq_;
    // The lambda captures nothing, so it can serve as a plain function pointer; the fixture comes
    // back through pvChnl, which SetUp points at this.
    ch_.pfnSend = [](void* self, GtlMessage* m) -> std::int32_t {
      auto* t = static_cast<Builders*>(self);
      t->sent_.push_back({m->channel, Bytes(m->body, m->body + m->body_length)});
      return t->status_;
    };
    // The VLAN id and priority are process-wide, so they are saved here and put back in TearDown;
    // otherwise a test that changes them would alter the Ethernet headers built by later tests.
    saved_vlan_ = g_usVlanId;
    saved_prio_ = g_ucVlanPriority.load();
  }
  void TearDown() override {
    UT_DeleteSem(sem_);
    g_usVlanId = saved_vlan_;
    g_ucVlanPriority = saved_prio_;
  }
  // A copy of ch_ that differs only in its channel number. It shares the semaphore, sequence
  // counter and pvChnl, so its sends land in the same sent_.
  VcoreCmdChannel Supervisor() const {
    VcoreCmdChannel s = ch_;
    s.usDspChannel = 0xFFFF;
    return s;
  }

  UtSem* sem_ = nullptr;
  std::uint8_t seq_ = 9;
  std::int32_t status_ = 0;
  VcoreCmdChannel ch_;
  std::vector<Sent> sent_;
  std::uint16_t saved_vlan_ = 0;
  std::uint8_t saved_prio_ = 0;
};

TEST_F(Builders, CreationFrameThroughTheBuilders) {
  const VapiVoipParams v = VCORE_DefaultVoipParams();
  std::array<std::uint8_t, 256> body{};
  GtlMessage frame{};
  // The caller supplies the storage; the size fields start at zero and grow with each appended
  // command, and the frame's channel number is filled in by the builders.
  frame.body = body.data();
  ASSERT_EQ(VCORE_VoipVceopt(ch_, &v.stVceopt, &frame), 0);
  ASSERT_EQ(VCORE_VoipVopena(ch_, &v.stVopena, &frame), 0);
  ASSERT_EQ(VCORE_VoipJbopt(ch_, &v.stJbopt, &frame), 0);
  ASSERT_EQ(VCORE_VoipDgain(ch_, &v.stDgain, &frame), 0);
  ASSERT_EQ(VCORE_VoipDtmfOpt(ch_, &v.stDtmfOpt, &frame), 0);
  ASSERT_EQ(VCORE_VoipMiscOpt(ch_, &v.stMiscFlags, &frame), 0);
  EXPECT_TRUE(sent_.empty()) << "appending sends nothing";
  EXPECT_EQ(frame.buffer_size, 96);
  EXPECT_EQ(frame.body_length, 96u);
  EXPECT_EQ(frame.channel, 21);
  EXPECT_EQ(body[1], 9) << "the channel's sequence number in the first command";

  // A refused option on the same frame leaves it as it was.
  const auto before = body;
  // The first gain, 61, is refused. Comparing the whole buffer, not only the size, also catches a
  // builder that writes its bytes before it checks its values.
  VapiDgain bad{61, 0};
  EXPECT_EQ(VCORE_VoipDgain(ch_, &bad, &frame), -68004);
  EXPECT_EQ(frame.buffer_size, 96);
  EXPECT_EQ(body, before);
}

TEST_F(Builders, RefusalsSendNothing) {
  VapiTdmParams tdm{};
  tdm.usBusMode = 3;
  VapiToneRow tone{};
  tone.ucSegCount = 5;
  VapiCidGenBlock cid = VCORE_DefaultCidGenBlock();
  cid.ucD3 = 41;
  VapiVopena vop{};
  vop.uVoiceOperation = 11;
  const std::uint32_t addrs[VAPI_MAX_IP_ADDRS] = {};
  // Each row breaks one rule and defers its call to the loop below. Because sent_ is not cleared
  // between rows, a stray send would fail its own row and all the later ones.
  const std::vector<std::pair<const char*, std::function<std::int32_t()>>> rows = {
      {"TDM mode 3", [&] { return VCORE_TdmBusMode(Supervisor(), &tdm); }},
      {"TDM NULL", [&] { return VCORE_TdmBusMode(Supervisor(), nullptr); }},
      {"tone 5 segments", [&] { return VCORE_ToneGenStart(ch_, &tone); }},
      {"tone NULL", [&] { return VCORE_ToneGenStart(ch_, nullptr); }},
      {"caller-ID D3", [&] { return VCORE_CidGenOptions(ch_, &cid); }},
      {"caller-ID NULL", [&] { return VCORE_CidGenMessage(ch_, nullptr); }},
      {"VOPENA 11", [&] { return VCORE_VoipVopena(ch_, &vop, nullptr); }},
      {"fax level 16", [&] { return VCORE_FaxLevel(ch_, 16, nullptr); }},
      {"device byte 6", [&] { return VCORE_DeviceByteCmd(Supervisor(), 6); }},
      {"11 addresses", [&] { return VCORE_SetIpAddrList(Supervisor(), addrs, 11); }},
  };
  for (const auto& [name, call] : rows) {
    EXPECT_EQ(call(), -68004) << name;
    EXPECT_TRUE(sent_.empty()) << name;
  }
}

TEST_F(Builders, AloneReturnsTheSendStatus) {
  // A nonzero answer from the send function shows that the builders hand it on unchanged instead
  // of turning it into their own -68004.
  status_ = -66008;
  const VapiVoipParams v = VCORE_DefaultVoipParams();
  EXPECT_EQ(VCORE_VoipEchoCancel(ch_, &v.stEchoCan, nullptr), -66008);
  EXPECT_EQ(VCORE_ToneGenStop(ch_, 0), -66008);
  ASSERT_EQ(sent_.size(), 2u);
  // Byte 0 holds the length, 10, while the body is padded to 12, a multiple of four. Bytes 4 and 5
  // are 0x8006, low byte first. Byte 1 is still 0 although seq_ is 9: a command sent alone reaches
  // the send function without a sequence number.
  EXPECT_EQ(sent_[0].body, (Bytes{10, 0, 0, 2, 0x06, 0x80, 0, 0, 0x87, 0x90, 0, 0}));
  EXPECT_EQ(sent_[0].channel, 21);
}

TEST_F(Builders, DeviceCommandsGoOnTheSupervisorChannel) {
  // Creation and SPU write 0xFFFF whatever record they are given.
  ASSERT_EQ(VCORE_CreateChannel(ch_, 2, 4), 0);
  ASSERT_EQ(VCORE_SpuFeatureCmd(ch_), 0);
  // Destroy gets the supervisor record, and the channel to be destroyed travels as a parameter: 21
  // in byte 8 of the expected body.
  ASSERT_EQ(VCORE_DestroyChannel(Supervisor(), 21), 0);
  ASSERT_EQ(sent_.size(), 3u);
  for (const Sent& s : sent_) EXPECT_EQ(s.channel, 0xFFFF);
  EXPECT_EQ(sent_[0].body, (Bytes{12, 0, 0, 6, 0x10, 0x00, 0, 0, 2, 0, 4, 0}));
  EXPECT_EQ(sent_[1].body, (Bytes{10, 0, 0, 6, 0x13, 0x00, 0, 0, 4, 0, 0, 0}));
  EXPECT_EQ(sent_[2].body, (Bytes{10, 0, 0, 6, 0x11, 0x00, 0, 0, 21, 0, 0, 0}));
}

TEST_F(Builders, EthernetHeaderTakesTheLanTag) {
  const std::uint8_t own[6] = {0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E};
  const std::uint8_t far[6] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
  // 0xFFFF means no VLAN, so the priority of 5 must leave no trace in the first header.
  g_usVlanId = 0xFFFF;
  g_ucVlanPriority = 5;
  ASSERT_EQ(VCORE_SendEthMacAddr(Supervisor(), own, far), 0);
  g_usVlanId = 100;
  ASSERT_EQ(VCORE_SendEthMacAddr(ch_, own, far), 0);
  ASSERT_EQ(sent_.size(), 2u);
  const Bytes& dev = sent_[0].body;
  // Untagged length: 8 header bytes, 2 parameter bytes, two 6-byte addresses and the 2-byte
  // Ethernet type make 24. The destination address comes first, though it is the second argument.
  EXPECT_EQ(dev[0], 24);
  EXPECT_EQ(dev[3], 6);
  EXPECT_EQ(dev[4] | dev[5] << 8, 0x0100);
  EXPECT_EQ(Bytes(dev.begin() + 10, dev.begin() + 24),
            (Bytes{0, 0, 0, 0, 0, 1, 0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x08, 0x00}));
  const Bytes& con = sent_[1].body;
  // The tag adds 4 bytes, giving 28. On a connection's channel the command is class 2 with code
  // 0x9010, where the supervisor channel gets class 6 with 0x0100.
  EXPECT_EQ(con[0], 28);
  EXPECT_EQ(con[3], 2);
  EXPECT_EQ(con[4] | con[5] << 8, 0x9010);
  EXPECT_EQ(sent_[1].channel, 21);
  // 0x8100 announces the tag; its value is priority 5 shifted left by 13 (0xA000) plus id 100
  // (0x64), so 0xA064, high byte first.
  EXPECT_EQ(Bytes(con.begin() + 22, con.begin() + 28), (Bytes{0x81, 0x00, 0xA0, 0x64, 0x08, 0x00}));
}

TEST_F(Builders, EthernetHeaderLengthAndTagAgreeWhileTheTagChanges) {
  const std::uint8_t mac[6] = {2, 0, 0, 0, 0, 9};
  std::atomic<bool> stop{false};
  std::thread flip([&] {
    for (int i = 0; !stop.load() && i < 200000; ++i) {
      // g_usVlanId is a plain integer, so atomic_ref is needed to write it from this thread
      // without a data race. Even rounds store 100, odd ones 0xFFFF.
      std::atomic_ref<std::uint16_t>(g_usVlanId).store(i % 2 != 0 ? 0xFFFF : 100);
      g_ucVlanPriority.store(static_cast<std::uint8_t>(i % 8));
    }
  });
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(VCORE_SendEthMacAddr(ch_, mac, mac), 0);
  stop = true;
  flip.join();
  // Length and tag must come from one reading of the id. A second reading could give 28 bytes with
  // 0xFF in byte 25, or 24 bytes with a tag at byte 22. Byte 24 is not checked, since it carries
  // the changing priority.
  for (const Sent& s : sent_) {
    const Bytes& b = s.body;
    if (b[0] == 24) {
      ASSERT_EQ(b[22], 0x08);
      ASSERT_EQ(b[23], 0x00);
    } else {
      ASSERT_EQ(b[0], 28);
      ASSERT_EQ(b[22], 0x81);
      ASSERT_EQ(b[25], 0x64);
      ASSERT_EQ(b[26], 0x08);
    }
  }
}

TEST_F(Builders, MirrorOnlyForASuccessfulVoipConnection) {
  // A gain command, code 0x8005. Its parameters are low byte first and signed: F6 FF is 0xFFF6, or
  // -10, and 05 00 is 5.
  const Bytes cmd = {12, 0, 0, 2, 0x05, 0x80, 0, 0, 0xF6, 0xFF, 0x05, 0x00};
  Bytes body = cmd;
  GtlMessage frame{};
  frame.body = body.data();
  frame.body_length = static_cast<std::uint32_t>(body.size());
  struct Row {
    const char* what;
    std::int32_t status;
    std::uint16_t type;
    bool supervisor;
    bool changes;
  };
  // The first row meets all three conditions and each other row breaks just one, so a dropped
  // check shows up under its own name. The default gains are 0, which is what an unchanged copy
  // must still hold.
  const Row rows[] = {{"VoIP, success", 0, 2, false, true},
                      {"failed pass-through", -68013, 2, false, false},
                      {"FoIP connection", 0, 7, false, false},
                      {"supervisor channel", 0, 2, true, false}};
  for (const Row& r : rows) {
    VapiVoipParams p = VCORE_DefaultVoipParams();
    VCORE_MirrorPassThru(r.status, r.type, r.supervisor ? Supervisor() : ch_, &p, frame, nullptr);
    EXPECT_EQ(p.stDgain.iGain0, r.changes ? -10 : 0) << r.what;
    EXPECT_EQ(p.stDgain.iGain1, r.changes ? 5 : 0) << r.what;
  }
  VapiVoipParams p = VCORE_DefaultVoipParams();
  // Called directly, the extraction has no status or type to check and applies the command at
  // once. The flag pointer may be null here because this is not the IP header command.
  VCORE_ExtractVoIPParams(ch_, &p, cmd.data(), nullptr);
  EXPECT_EQ(p.stDgain.iGain0, -10);
}

TEST_F(Builders, MissingGroupStopsWithItsCondition) {
  // Forked without re-exec: the board's emulator cannot exec the test again.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The expected text is the failed condition with NULL already expanded to ((void *)0); the
  // backslashes make its brackets and star literal in the pattern.
  EXPECT_DEATH(VCORE_VoipVceopt(ch_, nullptr, nullptr), "VCORE_VoipVceopt.*pstVceParams != \\(\\(void \\*\\)0\\)");
  EXPECT_DEATH(VCORE_VoipEchoCancel(ch_, nullptr, nullptr), "pstECanParams != \\(\\(void \\*\\)0\\)");
  EXPECT_DEATH(VCORE_VoipJbopt(ch_, nullptr, nullptr), "pstJbopt != \\(\\(void \\*\\)0\\)");
  EXPECT_DEATH(VCORE_VoipRPPH(ch_, nullptr), "pstRpphParams != \\(\\(void \\*\\)0\\)");
  const std::uint8_t mac[6] = {};
  EXPECT_DEATH(VCORE_SendEthMacAddr(ch_, nullptr, mac), "pastSrcEthMac != \\(\\(void \\*\\)0\\)");
  EXPECT_DEATH(VCORE_SendEthMacAddr(ch_, mac, nullptr), "pastDestEthMac != \\(\\(void \\*\\)0\\)");
}

// ---------------------------------------------------------------------------
// On the channel record.

class OnChannelRecord : public ::testing::Test {
 protected:
  // A real channel record with no device behind it: enough for appending and mirroring, while a
  // command sent alone is refused by the engine.
  void SetUp() override {
    ch_.usDspChannel = 33;
    ch_.ucSeqNum = 42;
    ch_.pstSeqSem = UT_CreateSem(1);
    ch_.usConnType = VAPI_CONN_VOIP;
    ch_.pvConnParams = &params_;
  }
  void TearDown() override { UT_DeleteSem(ch_.pstSeqSem); }
  VapiChannel ch_{};
  VapiVoipParams params_ = VCORE_DefaultVoipParams();
};

TEST_F(OnChannelRecord, AppendsWithTheChannelsSequenceNumber) {
  std::array<std::uint8_t, 64> body{};
  GtlMessage frame{};
  frame.body = body.data();
  const VapiFoipParams f = VCORE_DefaultFoipParams();
  ASSERT_EQ(VCORE_FaxOptions(&ch_, &f.stFaxOptions, &frame), 0);
  ASSERT_EQ(VCORE_FaxLevel(&ch_, 10, &frame), 0);
  EXPECT_EQ(frame.buffer_size, 28);
  EXPECT_EQ(frame.channel, 33);
  EXPECT_EQ(body[1], 42);
  // The options command fills 16 bytes and the level command 12, making 28. Only the first command
  // in a frame carries the sequence number; the one starting at byte 16 has 0 there.
  EXPECT_EQ(body[16 + 1], 0);
}

TEST_F(OnChannelRecord, AloneGoesToTheEngineSend) {
  // Without a device the engine's send refuses; the builder hands that on.
  EXPECT_EQ(VCORE_ToneGenStop(&ch_, 0), -68004);
  EXPECT_EQ(VCORE_VoipDgain(&ch_, &params_.stDgain, nullptr), -68004);
}

TEST_F(OnChannelRecord, MissingChannel) {
  // The cast gives the null its record pointer type, so the overload taking a VapiChannel* is the
  // one under test.
  EXPECT_EQ(VCORE_CreateChannel(static_cast<VapiChannel*>(nullptr), 2, 0), -68004);
  EXPECT_EQ(VCORE_SpuFeatureCmd(static_cast<VapiChannel*>(nullptr)), -68004);
  EXPECT_EQ(VCORE_CidDetOptions(static_cast<VapiChannel*>(nullptr), nullptr), -68004);
  EXPECT_EQ(VCORE_CidDetEnable(static_cast<VapiChannel*>(nullptr), 1), -68004);
  // Forked without re-exec: the board's emulator cannot exec the test again.
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::uint8_t mac[6] = {};
  EXPECT_DEATH(VCORE_SendEthMacAddr(static_cast<VapiChannel*>(nullptr), mac, mac),
               "VCORE_SendEthMacAddr.*pstChnl != \\(\\(void \\*\\)0\\)");
  EXPECT_DEATH(VCORE_VoipVceopt(static_cast<VapiChannel*>(nullptr), &params_.stVceopt, nullptr),
               "pstChnl != \\(\\(void \\*\\)0\\)");
}

TEST_F(OnChannelRecord, MirrorUpdatesTheConnectionsCopyAndIpHeaderFlag) {
  // An IP header command, code 0x9000: length 38, padded below to 40. The IP header starts at byte
  // 10 with 0x45, so its second byte, 0x2E, is the type of service.
  Bytes body = {38, 0, 0, 2, 0x00, 0x90, 0, 0, 0x00, 0x01, 0x45, 0x2E};
  body.resize(40, 0);
  GtlMessage frame{};
  frame.body = body.data();
  frame.body_length = static_cast<std::uint32_t>(body.size());
  // The mirror prints the type of service. Capture begins before the failed call, so the exact
  // match on one line also shows that the failed call printed nothing.
  testing::internal::CaptureStdout();
  VCORE_MirrorPassThru(&ch_, -68013, frame);
  EXPECT_EQ(ch_.uiIpHdrSet, 0u);
  VCORE_MirrorPassThru(&ch_, 0, frame);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "IP Tos : 2e\n");
  EXPECT_EQ(ch_.uiIpHdrSet, 1u);
  EXPECT_EQ(params_.stIpHdr.ucTos, 0x2E);
}

}  // namespace
