// The connection parameter setters against the simulated DSP: what each
// sends, in which order, and what it leaves in the connection's records.
#include "vapi/vcore_set.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "vapi/vcore_cmd.h"
#include "vapi/vcore_hdl_testutil.h"
#include "vapi/vcore_ip.h"

namespace {

using namespace vhand_test;

std::vector<std::uint16_t> VopenaWords(VapiVopena v) {
  VcoreCmd c;
  // The encode must succeed before its bytes are read, as the words below are the expectation that
  // the sent commands are held against.
  EXPECT_EQ(VCORE_EncVopena(v, &c), 0);
  std::vector<std::uint16_t> w;
  // The length counts 8 bytes ahead of the parameters, so a length of 12 gives two words. Each
  // word is put together low byte first, and the index bound stops the loop at 15 words even for a
  // longer length.
  for (std::size_t i = 0; 8 + 2 * i < c.ucLength && i < 15; ++i)
    w.push_back(static_cast<std::uint16_t>(c.aucParams[2 * i] | c.aucParams[2 * i + 1] << 8));
  return w;
}

class Set : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(lib_.ok()); }
  // Sets the MAC address and then one source address, both on the supervisor channel. The header
  // setter refuses with a precondition error until this has run.
  void DeviceUp() {
    const VapiEthMacParams m{{0, 1, 2, 3, 4, 5}, {6, 7, 8, 9, 10, 11}, 0};
    ASSERT_EQ(RunReq(lib_.supervisor(), VCORE_SetEthMac, &m), 0);
    VapiIpAddrInfo a{};
    a.ucNumOfSrcIpAddrs = 1;
    a.auSrcIpAddrs[0] = inet_addr("10.10.10.2");
    ASSERT_EQ(RunReq(lib_.supervisor(), VCORE_SetDeviceIPAddr, &a), 0);
  }
  // The cast is unchecked, so this is valid only for a channel whose parameter block is still the
  // VoIP one.
  static VapiVoipParams* P(VapiChannel* ch) { return static_cast<VapiVoipParams*>(ch->pvConnParams); }
  vcore_test::Library lib_;
};

TEST_F(Set, DestinationAndSourceMakeTheHeader) {
  VapiChannel* ch = Voip(lib_, 9);
  ASSERT_NE(ch, nullptr);
  // Address and ports are in network byte order, as the record stores them unchanged. The last
  // member tells which half of the pair the request carries.
  const VapiSrcDestParams dest{inet_addr("10.20.30.40"), htons(6000), 0, VAPI_SET_DEST};
  const VapiSrcDestParams src{0, 0, htons(5004), VAPI_SET_SRC};
  LogMark mark(lib_.dsp());
  EXPECT_EQ(RunReq(ch, VCORE_SetSrcDestConIpUdp, &dest), VAPI_ERR_PRECONDITION) << "before the IP service";
  DeviceUp();
  // A fresh mark, so that the commands sent by DeviceUp are not counted below.
  LogMark after(lib_.dsp());
  // The destination alone cannot make a header, so the request is refused, yet its values stay in
  // the record for the next request.
  EXPECT_EQ(RunReq(ch, VCORE_SetSrcDestConIpUdp, &dest), VAPI_ERR_SRC_UDP_MISSING);
  EXPECT_EQ(ch->uiDestIpAddr, dest.uIpAddr) << "kept for later";
  EXPECT_EQ(ch->usDestUdpPort, dest.usDestUdpPort);
  EXPECT_TRUE(after.Since().empty());
  // This request brings only the source port. The destination must come from what the refused
  // request left behind.
  EXPECT_EQ(RunReq(ch, VCORE_SetSrcDestConIpUdp, &src), 0);
  const auto sent = after.Since();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].fcode, 0x9000);
  // Built from the device's address and the stored destination and ports.
  EXPECT_EQ(sent[0].words.at(7), 0x0A0A);
  EXPECT_EQ(sent[0].words.at(8), 0x020A);
  EXPECT_EQ(sent[0].words.at(9), 0x140A);
  // Port 5004 is 0x138C, so its bytes 13 8C read as 0x8C13. In the same way 6000 is 0x1770 and
  // reads as 0x7017.
  EXPECT_EQ(sent[0].words.at(11), 0x8C13);
  EXPECT_EQ(sent[0].words.at(12), 0x7017);
  EXPECT_EQ(ch->uiIpHdrSet, 1u);

  VapiChannel* other = Voip(lib_, 10);
  ASSERT_NE(other, nullptr);
  // The new channel lacks a destination too, so the error shows that the device address is checked
  // before the destination.
  lib_.device()->uiDevIpAddr = 0;
  EXPECT_EQ(RunReq(other, VCORE_SetSrcDestConIpUdp, &src), VAPI_ERR_DEVIP_NOTSET);
  lib_.device()->uiDevIpAddr = inet_addr("10.10.10.2");
  EXPECT_EQ(RunReq(other, VCORE_SetSrcDestConIpUdp, &src), VAPI_ERR_DEST_IP_UDP_MISSING);
  // The type is changed in the record only to reach the refusal, and is put back before the
  // fixture takes the library down.
  other->usConnType = 3;
  EXPECT_EQ(RunReq(other, VCORE_SetSrcDestConIpUdp, &src), VAPI_ERR_INVALID_OPERATION);
  other->usConnType = VAPI_CONN_VOIP;
}

TEST_F(Set, CodecChange) {
  struct Case {
    const char* what;
    std::uint32_t voice_op;
    bool fail_reopen;
    std::int32_t status;
    std::size_t vopenas;
  };
  const Case cases[] = {
      {"closed voice path: nothing sent", 0, false, 0, 0},
      {"open: closed and reopened", 1, false, 0, 2},
      {"reopen fails: a third with the old payload type", 1, true, -6, 3},
  };
  std::uint32_t id = 11;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case takes a new connection, so a codec changed by one case cannot affect the next.
    VapiChannel* ch = Voip(lib_, id++, c.voice_op);
    ASSERT_NE(ch, nullptr);
    VapiVoipParams* vp = P(ch);
    const std::uint32_t old_codec = vp->uCodecIndex, old_pt = vp->stVopena.uRtpHeaderPT;
    // Picks a codec other than the current one: 2, or 8 when 2 is already in use.
    const std::uint32_t codec = old_codec == 2 ? 8 : 2;
    const std::uint32_t new_pt = vp->astPtTable[codec].ucPayloadType;
    // With equal payload types the reopening with the new one could not be told from the one with
    // the old.
    ASSERT_NE(new_pt, old_pt);
    // The failure has to hit the reopening and not the closing before it. Error 6 comes back as
    // status -6.
    if (c.fail_reopen) lib_.dsp().FailFcode(0x8000, 6, 1);
    const VapiCodecParams p{codec, 0, 0, 0};
    LogMark mark(lib_.dsp());
    EXPECT_EQ(RunReq(ch, VCORE_SetCodecType, &p), c.status);
    const auto sent = mark.Since();
    ASSERT_EQ(sent.size(), c.vopenas);
    // The expected command is built from the record as it stands after the request, with the voice
    // operation and payload type set by hand, since a failed change has put the old type back.
    VapiVopena v = vp->stVopena;
    if (c.vopenas >= 2) {
      v.uVoiceOperation = 1;
      v.uRtpHeaderPT = new_pt;
      const auto w = VopenaWords(v);
      EXPECT_EQ(std::vector<std::uint16_t>(sent[1].words.begin(), sent[1].words.begin() + w.size()), w)
          << "reopened with the new payload type";
    }
    if (c.vopenas == 3) {
      v.uRtpHeaderPT = old_pt;
      const auto w = VopenaWords(v);
      EXPECT_EQ(std::vector<std::uint16_t>(sent[2].words.begin(), sent[2].words.begin() + w.size()), w)
          << "reopened with the old one";
    }
    // Codec and payload type move together: both are new after success and both are old after a
    // failure.
    EXPECT_EQ(vp->uCodecIndex, c.status == 0 ? codec : old_codec);
    EXPECT_EQ(vp->stVopena.uRtpHeaderPT, c.status == 0 ? new_pt : old_pt);
  }
}

TEST_F(Set, PayloadTypeByDirection) {
  struct Case {
    std::uint8_t dir;
    std::vector<std::uint16_t> fcodes;
    bool table;
  };
  // Direction 1 sends its command but leaves the table alone, while 0 and 2 also store the type.
  const Case cases[] = {{0, {0x802B}, true}, {1, {0x802D}, false}, {2, {0x802B, 0x802D}, true}};
  VapiChannel* ch = Voip(lib_, 15);
  ASSERT_NE(ch, nullptr);
  std::uint8_t pt = 96;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.dir));
    const std::uint8_t before = P(ch)->astPtTable[4].ucPayloadType;
    const VapiPayloadTypeParams p{4, 6, pt, c.dir};
    LogMark mark(lib_.dsp());
    EXPECT_EQ(RunReq(ch, VCORE_SetPayloadType, &p), 0);
    const auto sent = mark.Since();
    std::vector<std::uint16_t> f;
    for (const auto& s : sent) {
      f.push_back(s.fcode);
      // The first word holds 6 in its high byte and the payload type in its low byte, so for 96 it
      // is 0x0660.
      EXPECT_EQ(s.words.at(0), 6 * 256 + pt);
    }
    EXPECT_EQ(f, c.fcodes);
    EXPECT_EQ(P(ch)->astPtTable[4].ucPayloadType, c.table ? pt : before);
    // A new value for each case makes a table write visible: case 1 sends 97 while the entry must
    // still hold 96.
    ++pt;
  }
}

TEST_F(Set, NteCommandLength) {
  VapiChannel* ch = Voip(lib_, 16);
  ASSERT_NE(ch, nullptr);
  // With a zero second member only the 32-bit value is sent, high half first. That is 8 bytes plus
  // two words, so 12.
  const VapiNteParams only{0x00120034, 0, 5, 0x00060007, 8};
  const VapiNteParams full{0x00120034, 2, 5, 0x00060007, 8};
  LogMark mark(lib_.dsp());
  EXPECT_EQ(RunReq(ch, VCORE_SendNte, &only), 0);
  EXPECT_EQ(RunReq(ch, VCORE_SendNte, &full), 0);
  const auto sent = mark.Since();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].len, 12);
  EXPECT_EQ(sent[0].words, (std::vector<std::uint16_t>{0x0012, 0x0034}));
  // Seven parameter words after the 8 bytes make 22.
  EXPECT_EQ(sent[1].len, 22);
  EXPECT_EQ(std::vector<std::uint16_t>(sent[1].words.begin(), sent[1].words.begin() + 7),
            (std::vector<std::uint16_t>{0x0012, 0x0034, 2, 5, 0x0006, 0x0007, 8}));
}

TEST_F(Set, VoiceOnlySettersAndTheirCommands) {
  VapiChannel* fax = Foip(lib_, 17);
  VapiChannel* open = Voip(lib_, 18, 1);
  VapiChannel* closed = Voip(lib_, 19, 0);
  ASSERT_NE(fax, nullptr);
  ASSERT_NE(open, nullptr);
  ASSERT_NE(closed, nullptr);
  P(open)->stVceopt.aucByte[VCEOPT_DISABLED] = 0;  // enabled
  const std::uint32_t ssrc = 0x12345678;
  const VapiNteParams nte{1, 0, 0, 0, 0};
  const VapiPacketIntervalParams pi{30, 0};
  {
    LogMark mark(lib_.dsp());
    EXPECT_EQ(RunReq(fax, VCORE_SetRtpSsrcHeader, &ssrc), VAPI_ERR_INVALID_OPERATION);
    EXPECT_EQ(RunNoParams(fax, VCORE_EchoCancellorReset), VAPI_ERR_INVALID_OPERATION);
    EXPECT_EQ(RunReq(fax, VCORE_SendNte, &nte), VAPI_ERR_INVALID_OPERATION);
    EXPECT_EQ(RunReq(fax, VCORE_SetPacketInterval, &pi), VAPI_ERR_INVALID_OPERATION);
    // A voice connection without a parameter block is refused as well, and with a different error
    // from a wrong connection type.
    EXPECT_EQ(RunNoParams(open, VCORE_SetRtpSsrcHeader), VAPI_ERR_INVALID_PARAM);
    EXPECT_TRUE(mark.Since().empty());
  }
  struct Case {
    const char* what;
    VapiChannel* ch;
    std::vector<std::uint16_t> fcodes;
  };
  LogMark mark(lib_.dsp());
  EXPECT_EQ(RunReq(open, VCORE_SetRtpSsrcHeader, &ssrc), 0);
  EXPECT_EQ(P(open)->stVopena.uSSRC, ssrc);
  EXPECT_EQ(RunNoParams(open, VCORE_EchoCancellorReset), 0);
  EXPECT_EQ(mark.Fcodes(), (std::vector<std::uint16_t>{0x8000, 0x8006}));
  for (const Case& c : {Case{"open: closed around the change", open, {0x8000, 0x8001, 0x8000}},
                        Case{"closed: the option alone", closed, {0x8001}}}) {
    SCOPED_TRACE(c.what);
    // Taken before the request, because the setter closes and reopens an open path and must leave
    // the recorded operation as it was.
    const std::uint32_t op = P(c.ch)->stVopena.uVoiceOperation;
    LogMark m(lib_.dsp());
    EXPECT_EQ(RunReq(c.ch, VCORE_SetPacketInterval, &pi), 0);
    EXPECT_EQ(m.Fcodes(), c.fcodes);
    EXPECT_EQ(P(c.ch)->stVceopt.aucByte[0], 30);
    EXPECT_EQ(P(c.ch)->stVopena.uVoiceOperation, op);
  }
}

}  // namespace
