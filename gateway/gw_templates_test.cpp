// The DSP command templates: rows worked out by hand as bytes, the crypto
// rows against the RFC 3711 key derivation, the invariants of every row, the
// one patch-and-copy step (also under contention), and every template sent
// through the library to the simulated DSP.
//
// The crypto rows carry test-vector keys: their checks report offsets only,
// never the bytes.
#include "gateway/gw_templates.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/sim_root.h"
#include "vapi/dmgr.h"
#include "vapi/vapi_conn.h"
#include "vapi/vapi_init.h"
#include "vapi/vcore_hdl_testutil.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// "0B 00 | 10 00 ..." into bytes; '|' and spaces only separate.
Bytes Hex(const std::string& s) {
  Bytes b;
  std::istringstream in(s);
  std::string tok;
  while (in >> tok) {
    if (tok == "|") continue;
    b.push_back(static_cast<std::uint8_t>(std::stoul(tok, nullptr, 16)));
  }
  return b;
}

// Where a row differs from its header and body given as bytes, zeros
// following to the row's end; "" when it does not. Secret rows name the
// offset only.
std::string Differs(const PassThruTemplate& row, const Bytes& want, bool secret = false) {
  if (want.size() > PASSTHRU_ROW_SIZE) return "expectation longer than a row";
  for (std::size_t i = 0; i < PASSTHRU_ROW_SIZE; ++i) {
    const std::uint8_t w = i < want.size() ? want[i] : 0;
    if (row.bytes[i] == w) continue;
    char m[96];
    if (secret) std::snprintf(m, sizeof m, "row byte %zu differs", i);
    else std::snprintf(m, sizeof m, "row byte %zu: %02X, expected %02X", i, row.bytes[i], w);
    return m;
  }
  return "";
}

PassThruTemplate Cmd(std::size_t type) { return PassThru_Row(PassThruTable::Cmd, type); }

// RFC 3711, appendix B.3.
constexpr std::uint8_t kMasterKey[16] = {0xE1, 0xF9, 0x7A, 0x0D, 0x3E, 0x01, 0x8B, 0xE0,
                                         0xD6, 0x4F, 0xA3, 0x2C, 0x06, 0xDE, 0x41, 0x39};
constexpr std::uint8_t kMasterSalt[14] = {0x0E, 0xC6, 0x75, 0xAD, 0x49, 0x8A, 0xFE,
                                          0xEB, 0xB6, 0x96, 0x0B, 0x3A, 0xAB, 0xE6};

// The device-level rows (the rest are connection-level).
const std::set<std::size_t> kDeviceRows = {18, 19, 20, 21, 22, 23, 27, 28, 29, 30, 31, 32, 33, 34, 39,
                                           55, 56, 57, 58, 64, 65, 66, 67, 68, 72, 73, 74, 75, 81, 107};

constexpr std::uint8_t kOwnMac[6] = {0x00, 0x0B, 0x5D, 0x10, 0x20, 0x30};

TEST(TemplateGolden, RowsWorkedOutByHand) {
  struct Case {
    std::size_t type;
    const char* bytes;  // header | body up to its length
    bool secret = false;
  };
  const Case cases[] = {
      {0, "0B 00 0C 00 00 00 00 00 0C 00 00 00 | 0A 00 74 C2 01 0E 00 00 01 00 00 00"},
      {6, "0B 00 18 00 00 00 00 00 18 00 00 00 | 16 00 00 02 00 80 00 00 01 00 80 00 00 00 00 00 00 00 12 34 56 78 "
          "00 00"},
      {21, "0B 00 10 00 FF FF 00 00 10 00 00 00 | 10 00 00 06 11 01 00 00 00 00 01 00 5E 14 13 32"},
      {34, "0B 00 0C 00 FF FF 00 00 0C 00 00 00 | 0C 00 00 06 24 04 00 00 FF 01 01 00"},
      // Five words, master key and salt in the RFC's byte order, nine zero
      // words, the head of the derived authentication key.
      {38, "0B 00 4C 00 00 00 00 00 4C 00 00 00 | 4C 00 00 02 00 82 00 00 92 AB 00 00 00 00 70 00 A0 14 "
           "E1 F9 7A 0D 3E 01 8B E0 D6 4F A3 2C 06 DE 41 39 0E C6 75 AD 49 8A FE EB B6 96 0B 3A AB E6 "
           "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 CE BE 32 1F 6F F7 71 6B 6F D4",
       true},
      {56, "0B 00 64 00 FF FF 00 00 64 00 00 00 | 64 00 00 06 1C 04 00 00 "
           "00 00 A0 0F A0 0F 00 00 00 00 40 06 60 09 10 0E 30 11 90 01 "
           "58 02 90 01 58 02 A0 0F A0 0F 00 00 00 00 A0 09 C1 EC A0 09 "
           "00 00 74 C7 9F 75 36 07 6C 0E 36 07 00 00 4F CD 13 67 00 00 "
           "00 00 00 00 00 00 00 00 00 00 54 01 2C 01 00 02 00 00 00 40 "
           "00 00 00 00 00 00 00 00 00 00 00 00"},
      {81, "0B 00 08 00 FF FF 00 00 08 00 00 00 | 08 00 01 06 25 00 00 00"},
      // One word, eleven zero words, key, salt, eleven zero words.
      {83, "0B 00 54 00 00 00 00 00 54 00 00 00 | 54 00 00 02 01 82 00 00 00 08 "
           "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
           "E1 F9 7A 0D 3E 01 8B E0 D6 4F A3 2C 06 DE 41 39 0E C6 75 AD 49 8A FE EB B6 96 0B 3A AB E6 "
           "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
       true},
      // Size 38, body 40.
      {100, "0B 00 26 00 00 00 00 00 28 00 00 00 | 26 00 00 02 17 91 00 00 06 00 4B 00 00 00 14 00 00 00 "
            "3C 08 67 08 A2 0A DA 0A 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      // Size 12, body 20.
      {102, "0B 00 0C 00 00 00 00 00 14 00 00 00 | 14 00 00 02 E5 80 00 00 40 C0 00 00 19 3C 40 C0 00 00 19 3C"},
  };
  for (const Case& c : cases) EXPECT_EQ(Differs(Cmd(c.type), Hex(c.bytes), c.secret), "") << "row " << c.type;
}

TEST(TemplateGolden, RedirectRowsWithTheOwnMac) {
  // The three addresses of the IP/UDP header: 16.0.0.1 and 192.0.2.1.
  const char* want[] = {
      "0B 00 34 00 FF FF 00 00 34 00 00 00 | 34 00 78 C2 04 00 00 00 04 00 00 00 00 00 00 00 00 0B 5D 10 20 30 "
      "08 00 45 00 00 00 00 00 40 00 80 11 00 00 10 00 00 01 C0 00 02 01 80 E8 1F 42 00 00 00 00",
      "0B 00 18 00 FF FF 00 00 18 00 00 00 | 18 00 78 C2 01 00 00 00 04 00 00 00 00 00 00 00 00 0B 5D 10 20 30 "
      "88 9B",
      "0B 00 0C 00 FF FF 00 00 0C 00 00 00 | 0A 00 74 C2 FB 00 00 00 01 00 00 00",
  };
  const auto mac = PassThru_MacWords(PASSTHRU_REDIRECT_SRC_MAC_PARAM, kOwnMac);
  for (std::size_t kind = 0; kind < PASSTHRU_REDIRECT_ROWS; ++kind) {
    PassThruTemplate copy{};
    // Kind 2 has no MAC field: its command ends before the row bytes 28-33.
    EXPECT_EQ(PassThru_Patch(PassThruTable::Redirect, kind, mac, &copy), kind == 2 ? -1 : 0) << kind;
    EXPECT_EQ(Differs(PassThru_Row(PassThruTable::Redirect, kind), Hex(want[kind])), "") << "kind " << kind;
    if (kind != 2) {
      EXPECT_EQ(Differs(copy, Hex(want[kind])), "") << "the send's copy of kind " << kind;
    }
  }
}

TEST(TemplateGolden, GainTemplates) {
  EXPECT_EQ(Differs(PassThru_Row(PassThruTable::Gain, 0),
                    Hex("0B 00 0C 00 FF FF 00 00 0C 00 00 00 | 0C 00 00 02 05 80 00 00 00 00 00 00")),
            "");
  EXPECT_EQ(Differs(PassThru_Row(PassThruTable::EcGain, 0),
                    Hex("0B 00 0C 00 00 00 00 00 0C 00 00 00 | 0A 00 00 02 08 80 00 00 00 00 00 00")),
            "");
}

// The authentication key of RFC 3711, section 4.3.1, with a key derivation
// rate of 0: AES-128 in counter mode under the master key, from the master
// salt with the label 0x01 added at byte 7, times 2^16.
Bytes DeriveAuthKey(std::size_t n) {
  std::uint8_t iv[16] = {};
  std::memcpy(iv, kMasterSalt, sizeof kMasterSalt);
  iv[7] ^= 0x01;
  Bytes zeros(n, 0), out(n + 16, 0);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  const bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, kMasterKey, iv) == 1 &&
                  EVP_EncryptUpdate(ctx, out.data(), &len, zeros.data(), static_cast<int>(n)) == 1 &&
                  EVP_EncryptFinal_ex(ctx, out.data() + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok || static_cast<std::size_t>(len + fin) != n) return {};
  out.resize(n);
  return out;
}

TEST(TemplateCrypto, KeysInTheRfcByteOrderAndTheDerivedAuthKey) {
  const PassThruTemplate r38 = Cmd(38), r83 = Cmd(83);
  const std::uint8_t* b38 = r38.Body();
  const std::uint8_t* b83 = r83.Body();
  // Master key and salt: parameters 5-19 of row 38, 12-26 of row 83.
  EXPECT_EQ(std::memcmp(b38 + 18, kMasterKey, 16), 0) << "row 38: master key at body offset 18";
  EXPECT_EQ(std::memcmp(b38 + 34, kMasterSalt, 14), 0) << "row 38: master salt at body offset 34";
  EXPECT_EQ(std::memcmp(b83 + 32, kMasterKey, 16), 0) << "row 83: master key at body offset 32";
  EXPECT_EQ(std::memcmp(b83 + 48, kMasterSalt, 14), 0) << "row 83: master salt at body offset 48";

  const Bytes auth = DeriveAuthKey(10);
  ASSERT_EQ(auth.size(), 10u) << "libcrypto's AES-128-CTR";
  EXPECT_EQ(std::memcmp(b38 + 66, auth.data(), 10), 0) << "row 38: parameters 29-33 are not the auth key's head";
}

std::size_t Padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

TEST(TemplateInvariants, EveryRow) {
  for (std::size_t type = 0; type < GW_PASSTHRU_CMD_ROWS; ++type) {
    SCOPED_TRACE("row " + std::to_string(type));
    const PassThruTemplate r = Cmd(type);
    EXPECT_EQ(r.Flags(), 0x000B);
    EXPECT_EQ(r.Channel(), kDeviceRows.count(type) != 0 ? 0xFFFF : 0x0000);
    EXPECT_EQ(r.U16(6), 0);
    EXPECT_GE(r.Length(), 8);
    EXPECT_EQ(r.Length() % 2, 0);
    EXPECT_EQ(r.BodyLength(), Padded(r.Length()));
    std::uint16_t size = static_cast<std::uint16_t>(r.BodyLength());
    if (type == 100) size = 38;
    if (type >= 101 && type <= 103) size = 12;
    EXPECT_EQ(r.Size(), size);
    EXPECT_EQ(r.Body()[1], 0) << "sequence";
    EXPECT_EQ(r.U16(PASSTHRU_ROW_HEADER + 6), 0) << "reserved word";
    const auto* end = r.bytes.data() + PASSTHRU_ROW_SIZE;
    const auto* nonzero = std::find_if(r.Body() + r.Length(), end, [](std::uint8_t b) { return b != 0; });
    EXPECT_EQ(nonzero, end) << "body byte " << (nonzero - r.Body()) << " after the command";
  }
  EXPECT_TRUE(Cmd(GW_PASSTHRU_CMD_ROWS) == PassThruTemplate{}) << "no row beyond 110";
}

TEST(TemplatePatch, RowsKeepTheLastWordWritten) {
  // Detector words: row 62 written for one port, then row 71 for another.
  ASSERT_EQ(PassThruCmd_SetParam(62, 0, 0x0057 | 0x16), 0);
  ASSERT_EQ(PassThruCmd_SetParam(71, 0, 0x0057 & ~0x16), 0);
  EXPECT_EQ(PassThruCmd_Param(62, 0), 0x0057);
  EXPECT_EQ(PassThruCmd_Param(71, 0), 0x0041);

  // The timeslot row sent once per timeslot: each copy carries its own
  // timeslot, the row keeps the last.
  for (std::uint16_t ts = 0; ts < 8; ++ts) {
    PassThruTemplate copy{};
    const PassThruWord w{0, ts};
    ASSERT_EQ(PassThru_Patch(PassThruTable::Cmd, 34, std::span(&w, 1), &copy), 0);
    EXPECT_EQ(copy.Param(0), ts);
    EXPECT_EQ(copy.Param(1), 0x0001) << "the other word stays";
  }
  EXPECT_EQ(PassThruCmd_Param(34, 0), 7);

  // Gain words, in both the gain and the echo-canceller gain template.
  const PassThruWord gains[] = {{0, 0xFFCE}, {1, 0x003C}};
  PassThruTemplate g{};
  ASSERT_EQ(PassThru_Patch(PassThruTable::Gain, 0, gains, &g), 0);
  EXPECT_EQ(g.Param(0), 0xFFCE);
  EXPECT_EQ(g.Param(1), 0x003C);
  EXPECT_EQ(Differs(g, Hex("0B 00 0C 00 FF FF 00 00 0C 00 00 00 | 0C 00 00 02 05 80 00 00 CE FF 3C 00")), "");

  // Put back what the table stores, for the tests that send the rows.
  for (const auto& [type, param, word] : {std::tuple{62, 0, 0x0017}, {71, 0, 0x0001}, {34, 0, 0x01FF}})
    ASSERT_EQ(PassThruCmd_SetParam(static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(param),
                                   static_cast<std::uint16_t>(word)),
              0);
  const PassThruWord zero[] = {{0, 0}, {1, 0}};
  ASSERT_EQ(PassThru_Patch(PassThruTable::Gain, 0, zero, nullptr), 0);
}

TEST(TemplatePatch, RefusedWritesChangeNothing) {
  struct Case {
    const char* what;
    PassThruTable table;
    std::size_t row;
    std::vector<PassThruWord> words;
  };
  const Case cases[] = {
      {"type 111", PassThruTable::Cmd, 111, {{0, 1}}},
      {"row 18 has no parameters", PassThruTable::Cmd, 18, {{0, 1}}},
      {"row 0 has one", PassThruTable::Cmd, 0, {{1, 1}}},
      {"one bad word refuses the others", PassThruTable::Cmd, 6, {{1, 0xAAAA}, {7, 0xBBBB}}},
      {"redirect kind 3", PassThruTable::Redirect, 3, {{0, 1}}},
      {"gain has two", PassThruTable::Gain, 0, {{2, 1}}},
      {"echo-canceller gain has one", PassThruTable::EcGain, 0, {{1, 1}}},
      {"one gain row", PassThruTable::Gain, 1, {{0, 1}}},
  };
  for (const Case& c : cases) {
    const PassThruTemplate before = PassThru_Row(c.table, c.row);
    PassThruTemplate copy{};
    copy.bytes[0] = 0x5A;
    EXPECT_EQ(PassThru_Patch(c.table, c.row, c.words, &copy), -1) << c.what;
    EXPECT_EQ(copy.bytes[0], 0x5A) << c.what << ": no copy";
    EXPECT_TRUE(PassThru_Row(c.table, c.row) == before) << c.what;
  }
  EXPECT_EQ(PassThruCmd_SetParam(111, 0, 1), -1);
  EXPECT_EQ(PassThruCmd_Param(111, 0), 0);
  EXPECT_EQ(PassThruCmd_Param(0, 1), 0) << "beyond row 0's one parameter";
}

// Writers patch row 6's three per-port words and take their copy while
// readers copy the row: every copy holds the words of one writer, and a
// writer's copy holds its own.
TEST(TemplatePatch, NoSendCarriesAHalfPatchedRow) {
  constexpr int kWriters = 4, kRounds = 20000;
  std::atomic<int> torn{0}, foreign{0};
  std::atomic<bool> done{false};
  const auto consistent = [](const PassThruTemplate& t) {
    return t.Param(5) == t.Param(1) && t.Param(6) == static_cast<std::uint16_t>(~t.Param(1));
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        const auto v = static_cast<std::uint16_t>(w << 12 | (i & 0xFFF));
        const PassThruWord words[] = {{1, v}, {5, v}, {6, static_cast<std::uint16_t>(~v)}};
        PassThruTemplate copy{};
        if (PassThru_Patch(PassThruTable::Cmd, 6, words, &copy) != 0 || copy.Param(1) != v) ++foreign;
        if (!consistent(copy)) ++torn;
      }
    });
  }
  std::thread reader([&] {
    while (!done.load())
      if (!consistent(Cmd(6))) ++torn;
  });
  for (auto& t : threads) t.join();
  done.store(true);
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(foreign.load(), 0);
  const PassThruWord stored[] = {{1, 0x0080}, {5, 0x3412}, {6, 0x7856}};
  ASSERT_EQ(PassThru_Patch(PassThruTable::Cmd, 6, stored, nullptr), 0);
}

// ---------------------------------------------------------------------------
// Every template through the library's pass-through to the simulated DSP.

class TemplatesOnTheDsp : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::internal::CaptureStdout();
    const std::int32_t st = VAPI_Init();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(st, 0);
    ASSERT_EQ(VAPI_OpenDevice(0, nullptr), 0);
    ASSERT_EQ(VAPI_CreateConnection(0, kConn, VAPI_CONN_VOIP, 0, 0, nullptr, nullptr), 0);
    channel_ = DMGR_GetConnection(kConn)->usDspChannel;
  }
  void TearDown() override {
    if (VAPI_IsInitialized()) {
      EXPECT_EQ(VAPI_Close(), 0);
    }
  }
  board::sim::DspSim& dsp() { return root_.sim().dsp(); }

  // Sends the row at the level given; what the DSP logged and answered.
  struct Outcome {
    std::int32_t status = 1;
    std::vector<vhand_test::Sent> logged;
    Bytes answer;
  };
  Outcome Send(PassThruTemplate row, bool device) {
    Outcome o;
    const std::size_t mark = dsp().Log().size();
    GtlMessage m = row.Message();
    std::uint8_t answer[256] = {};
    std::uint32_t len = sizeof answer;
    o.status = VAPI_PassThru(device ? 0 : kConn, device ? VAPI_LEVEL_DEVICE : VAPI_LEVEL_CONN, &m, nullptr, answer,
                             &len);
    const auto log = dsp().Log();
    for (std::size_t i = mark; i < log.size(); ++i) o.logged.push_back(vhand_test::ParseLine(log[i]));
    if (o.status == 0 && len != sizeof answer) o.answer.assign(answer, answer + len);
    return o;
  }
  // The row's command as the DSP must log it, and its answer.
  void Check(const std::string& what, const PassThruTemplate& row, bool device, const Outcome& o, bool refused) {
    SCOPED_TRACE(what);
    ASSERT_EQ(o.logged.size(), 1u) << "one command";
    const vhand_test::Sent& s = o.logged[0];
    EXPECT_EQ(s.ch, device ? 0xFFFF : channel_);
    EXPECT_EQ(s.len, row.Length());
    EXPECT_EQ(s.cls, row.Class());
    EXPECT_EQ(s.type, row.Type());
    EXPECT_EQ(s.fcode, row.Fcode());
    std::vector<std::uint16_t> words;  // parameters and padding
    for (std::size_t at = 8; at < Padded(row.Length()); at += 2)
      words.push_back(static_cast<std::uint16_t>(row.Body()[at] | row.Body()[at + 1] << 8));
    EXPECT_TRUE(s.words == words) << "the logged words are not the row's";
    EXPECT_NE(s.seq, 0);
    if (refused) {
      EXPECT_LT(o.status, 0);
      EXPECT_NE(o.status, VAPI_ERR_TIMEOUT) << "answered, with a refusal";
      return;
    }
    EXPECT_EQ(o.status, 0);
    ASSERT_GE(o.answer.size(), 10u) << "the answer";
    EXPECT_EQ(o.answer[1], s.seq) << "sequence echoed";
    EXPECT_EQ(o.answer[3], row.Class());
    EXPECT_EQ(o.answer[4] | o.answer[5] << 8, row.Fcode());
    if (row.Type() == 1 && row.Fcode() == 0x0025) {
      // The line query answers its text where the status would be.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(&o.answer[8]), 4), "DSP\r");
      return;
    }
    EXPECT_EQ(o.answer[8] | o.answer[9] << 8, 0) << "status word";
  }

  static constexpr std::uint32_t kConn = 0;
  tkrb::test::SimRoot root_{tkrb::test::QuietOptions()};
  std::uint16_t channel_ = 0;
};

TEST_F(TemplatesOnTheDsp, EveryRowRedirectAndGainTemplateIsAnswered) {
  // Rows the DSP's own state refuses when sent in table order. None: the
  // conference rows find what they need, as row 18 makes conference 0 and
  // rows 19 and 20 join it.
  const std::set<std::size_t> refused = {};
  for (std::size_t type = 0; type < GW_PASSTHRU_CMD_ROWS; ++type) {
    const PassThruTemplate row = Cmd(type);
    const bool device = kDeviceRows.count(type) != 0;
    Check("row " + std::to_string(type), row, device, Send(row, device), refused.count(type) != 0);
  }
  EXPECT_EQ(dsp().Conferences().size(), 1u);
  EXPECT_EQ(dsp().Conferences().begin()->second.participants.size(), 2u);

  const auto mac = PassThru_MacWords(PASSTHRU_REDIRECT_SRC_MAC_PARAM, kOwnMac);
  for (std::size_t kind = 0; kind < PASSTHRU_REDIRECT_ROWS; ++kind) {
    PassThruTemplate row{};
    if (PassThru_Patch(PassThruTable::Redirect, kind, mac, &row) != 0) row = PassThru_Row(PassThruTable::Redirect, kind);
    Check("redirect " + std::to_string(kind), row, true, Send(row, true), false);
  }
  // Both gain templates go on a port's connection.
  for (const PassThruTable t : {PassThruTable::Gain, PassThruTable::EcGain}) {
    const PassThruTemplate row = PassThru_Row(t, 0);
    Check(t == PassThruTable::Gain ? "gain" : "echo-canceller gain", row, false, Send(row, false), false);
  }
  EXPECT_THAT(dsp().Violations(), ::testing::IsEmpty());
}

}  // namespace
