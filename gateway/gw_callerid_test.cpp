// The caller-ID decoder against blocks built by an independent encoder
// (spandsp's ADSI message builder, Bellcore SDMF and MDMF), intact,
// truncated and with wrong lengths, and the caller-ID event itself.
#include "gateway/gw_callerid.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/gw_dsp_events.h"
#include "gateway/gw_dsp_records.h"
#include "gateway/ipkts_test_fixture.h"

#ifdef TKRB_HAVE_SPANDSP
#include <spandsp.h>
#endif

namespace {

using gwtest::Bytes;

struct Field {
  std::uint8_t type;
  std::string value;
};

#ifdef TKRB_HAVE_SPANDSP
// A message as the line carries it (type, length, body; no checksum).
Bytes Build(std::uint8_t type, const std::vector<Field>& fields) {
  adsi_tx_state_t* s = adsi_tx_init(nullptr, ADSI_STANDARD_CLASS);
  std::uint8_t m[512] = {};
  int n = adsi_add_field(s, m, 0, type, nullptr, 0);
  for (const Field& f : fields)
    n = adsi_add_field(s, m, n, type == CLASS_SDMF_CALLERID ? 0 : f.type,
                       reinterpret_cast<const std::uint8_t*>(f.value.data()), static_cast<int>(f.value.size()));
  adsi_tx_free(s);
  // The builder leaves the length byte to the sender: the bytes after it.
  m[1] = static_cast<std::uint8_t>(n - 2);
  return Bytes(m, m + n);
}
#else
// Without spandsp: the same Bellcore layout written out here.
Bytes Build(std::uint8_t type, const std::vector<Field>& fields) {
  Bytes m{type, 0};
  for (const Field& f : fields) {
    if (type != 0x04) {
      m.push_back(f.type);
      m.push_back(static_cast<std::uint8_t>(f.value.size()));
    }
    m.insert(m.end(), f.value.begin(), f.value.end());
  }
  m[1] = static_cast<std::uint8_t>(m.size() - 2);
  return m;
}
#endif

constexpr std::uint8_t kSdmf = 0x04, kMdmf = 0x80;

Bytes Ie(std::uint8_t tag, const std::string& v) {
  Bytes b(2 + v.size());
  b[0] = tag;
  b[1] = static_cast<std::uint8_t>(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) b[2 + i] = static_cast<std::uint8_t>(v[i]);
  return b;
}

class CallerId : public gwtest::CallControl {
 protected:
  CallerId() {
    PSTN_ClearSentEvents();
    g_bSmsTestMode = 0;
  }
  // The block as the DSP delivered it: the first `delivered` bytes (all
  // when negative) of the message, into the port's buffer.
  static void Deliver(std::uint8_t port, const Bytes& block, int delivered = -1) {
    PortCidBufferRec& r = PortCidBuffer[port];
    std::memset(r.aucData, 0xEE, sizeof r.aucData);
    const std::size_t n = delivered < 0 ? block.size() : static_cast<std::size_t>(delivered);
    std::memcpy(r.aucData, block.data(), std::min(n, block.size()));
    r.usLength = static_cast<std::uint16_t>(n);
  }
  static std::vector<Bytes> Events(std::uint8_t port) {
    std::vector<Bytes> out;
    for (const PstnSentEvent& e : PSTN_SentEvents())
      if (e.port == port && e.code == 0xAE) out.push_back(e.body);
    return out;
  }
};

const std::string kDate = "12251430";

struct Case {
  const char* name;
  Bytes block;
  int delivered;  // -1: the whole block
  // The one event's body, or none.
  bool sent;
  Bytes body;
};

TEST_F(CallerId, DecodesOnlyWhatTheDspDeliveredAndWhatTheMessageHolds) {
  const Bytes sdmf18 = Build(kSdmf, {{0, kDate + "5551234567"}});
  const Bytes mdmf = Build(kMdmf, {{1, kDate}, {2, "5551234567"}, {7, "DOE JOHN"}});
  Bytes long_len = mdmf;
  long_len[1] = 200;  // claims more than was delivered
  Bytes short_len = mdmf;
  short_len[1] = static_cast<std::uint8_t>(2 + kDate.size() + 2 + 10 + 3);  // ends inside the name
  Bytes padded = Build(kMdmf, {{1, kDate}});
  padded.insert(padded.begin() + 2, {0, 0});  // two zero types, skipped one byte each
  padded[1] = static_cast<std::uint8_t>(padded.size() - 2);

  const std::vector<Case> cases = {
      {"SDMF of length 18: 10 digits", sdmf18, -1, true, Ie(0x20, "5551234567")},
      {"SDMF of length 10: 2 digits", Build(kSdmf, {{0, kDate + "12"}}), -1, true, Ie(0x20, "12")},
      {"SDMF of length 27: 19 digits", Build(kSdmf, {{0, kDate + std::string(19, '7')}}), -1, true,
       Ie(0x20, std::string(19, '7'))},
      {"SDMF of length 9", Build(kSdmf, {{0, kDate + "1"}}), -1, false, {}},
      {"SDMF of length 28", Build(kSdmf, {{0, kDate + std::string(20, '7')}}), -1, false, {}},
      {"SDMF cut short by the DSP", sdmf18, 15, false, {}},
      {"MDMF date, number, name", mdmf, -1, true,
       gwtest::Cat({Ie(0x41, kDate), Ie(0x20, "5551234567"), Ie(0x21, "DOE JOHN")})},
      {"MDMF reason for no number before the number", Build(kMdmf, {{4, "O"}, {2, "5551234567"}}), -1, true,
       Ie(0x43, "O")},
      {"MDMF number before its reason", Build(kMdmf, {{2, "123"}, {4, "P"}}), -1, true, Ie(0x20, "123")},
      {"MDMF reason for no name before the name", Build(kMdmf, {{8, "P"}, {7, "X"}}), -1, true, Ie(0x44, "P")},
      {"MDMF repeated type: the first only", Build(kMdmf, {{2, "111"}, {2, "222"}}), -1, true, Ie(0x20, "111")},
      {"MDMF other reported types", Build(kMdmf, {{3, "9"}, {0x11, "a"}, {0x12, "b"}, {0x15, "c"}, {0x16, "d"}}), -1,
       true, gwtest::Cat({Ie(0x42, "9"), Ie(0x48, "a"), Ie(0x49, "b"), Ie(0x4B, "c"), Ie(0x4C, "d")})},
      {"MDMF unreported types skipped", Build(kMdmf, {{5, "zz"}, {0x0B, "\xff"}, {2, "42"}}), -1, true,
       Ie(0x20, "42")},
      {"MDMF zero types skipped", padded, -1, true, Ie(0x41, kDate)},
      {"MDMF cut inside the name by the DSP", mdmf, static_cast<int>(mdmf.size()) - 3, true,
       gwtest::Cat({Ie(0x41, kDate), Ie(0x20, "5551234567")})},
      {"MDMF length beyond the delivered block", long_len, -1, true,
       gwtest::Cat({Ie(0x41, kDate), Ie(0x20, "5551234567"), Ie(0x21, "DOE JOHN")})},
      {"MDMF length ending inside the name", short_len, -1, true,
       gwtest::Cat({Ie(0x41, kDate), Ie(0x20, "5551234567")})},
      {"MDMF of one byte delivered", mdmf, 1, false, {}},
      {"another message type", Build(0x06, {{0, "x"}}), -1, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PSTN_ClearSentEvents();
    Deliver(3, c.block, c.delivered);
    PSTN_ParseCallerID(3);
    const auto ev = Events(3);
    if (!c.sent) {
      EXPECT_TRUE(ev.empty());
      continue;
    }
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0], c.body);
  }
}

TEST_F(CallerId, ALengthWordBeyondTheBufferReadsNoFurther) {
  // The last port's buffer, with a length word the DSP layer never
  // stores: an MDMF block whose last parameter runs to the buffer's end.
  PortCidBufferRec& r = PortCidBuffer[7];
  std::memset(r.aucData, 0, sizeof r.aucData);
  r.aucData[0] = kMdmf;
  r.aucData[1] = 255;
  r.aucData[2] = 2;
  r.aucData[3] = 3;
  std::memcpy(r.aucData + 4, "123", 3);
  r.aucData[GW_CID_BUFFER_SIZE - 2] = 7;
  r.aucData[GW_CID_BUFFER_SIZE - 1] = 40;  // a name past the buffer
  r.usLength = 1000;
  PSTN_ParseCallerID(7);
  const auto ev = Events(7);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], Ie(0x20, "123"));
}

TEST_F(CallerId, ABlockFromTheDspReachesTheCallServerOnTheNextVoiceTick) {
  g_adwCallId[2] = 0x12345678;
  Deliver(2, Build(kMdmf, {{2, "0701234567"}, {7, "ANNA"}}));
  g_abCidReceived[2] = 1;
  Process_Voice_Tick();
  EXPECT_EQ(g_abCidReceived[2], 0);
  ASSERT_EQ(gwtest::g_sent.size(), 1u);
  const gwtest::Sent& s = gwtest::g_sent[0];
  EXPECT_EQ(s.Code(), 0xAE);
  EXPECT_EQ(Bytes(s.msg.begin(), s.msg.begin() + 4), (Bytes{0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(s.Body(), gwtest::Cat({Ie(0x20, "0701234567"), Ie(0x21, "ANNA")}));
}

TEST_F(CallerId, TheEventCarriesNumberAndNameAndTheLastNumberIsReplaced) {
  char last[32];
  PSTN_SendCallerID(1, "0123456789", "BOB", 10, 3);
  PSTN_SendCallerID(1, "98765", nullptr, 5, 0);
  const auto ev = Events(1);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0], gwtest::Cat({Ie(0x20, "0123456789"), Ie(0x21, "BOB")}));
  EXPECT_EQ(ev[1], Ie(0x20, "98765"));
  PSTN_LastCidNumber(1, last, sizeof last);
  EXPECT_STREQ(last, "98765");

  // A number longer than the store keeps its first 31 digits.
  const std::string long_number(40, '5');
  PSTN_SendCallerID(1, long_number.c_str(), nullptr, 40, 0);
  PSTN_LastCidNumber(1, last, sizeof last);
  EXPECT_EQ(std::string(last), std::string(31, '5'));

  // In SMS test mode the number goes to the SMS service instead.
  g_bSmsTestMode = 1;
  PSTN_SendCallerID(1, "111", nullptr, 3, 0);
  PSTN_LastCidNumber(1, last, sizeof last);
  EXPECT_EQ(std::string(last), std::string(31, '5'));
  g_bSmsTestMode = 0;
}

TEST_F(CallerId, ABlockedIdlePortReportsNothing) {
  g_oBlkChannel[4] = 2;
  PSTN_SendCallerID(4, "123", nullptr, 3, 0);
  EXPECT_TRUE(Events(4).empty());
  g_oBlkChannel[4] = 1;  // blocked during a call: reported
  PSTN_SendCallerID(4, "123", nullptr, 3, 0);
  EXPECT_EQ(Events(4).size(), 1u);
  g_oBlkChannel[4] = 0;
}

}  // namespace
