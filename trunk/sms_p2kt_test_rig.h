// The rig of the protocol 2 and KT tests: the simulated board and DSP in
// process, a service centre scripted as events handed to the port's
// protocol at given SMS ticks, the test stepping the SMS timers itself, and
// what came of it: the records the port's DSP channel received, each with
// the tick it came at, and the reports to the call server.
#pragma once

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gateway/gw_dsp.h"
#include "gateway/gw_dsp_cmd.h"
#include "gateway/gw_dsp_events.h"
#include "gateway/gw_templates.h"
#include "gateway/gw_tones.h"
#include "gateway/ipkts_test_fixture.h"
#include "trunk/pstn_handoff.h"
#include "trunk/pstn_line.h"
#include "trunk/sms_events.h"
#include "trunk/sms_service.h"
#include "trunk/sms_test_board.h"
#include "vapi/dmgr.h"
#include "vapi/vapi_init.h"
#include "vapi/vcore_hdl_testutil.h"

namespace smsrig {

using gwtest::Bytes;

inline std::string Hex(const Bytes& b) {
  std::string s;
  char t[4];
  for (std::size_t i = 0; i < b.size(); ++i) {
    std::snprintf(t, sizeof t, i ? " %02X" : "%02X", b[i]);
    s += t;
  }
  return s;
}
inline Bytes FromHex(const std::string& s) {
  Bytes b;
  std::istringstream in(s);
  std::string tok;
  while (in >> tok) b.push_back(static_cast<std::uint8_t>(std::stoul(tok, nullptr, 16)));
  return b;
}
inline Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The SMS templates the protocols send unchanged, as the DSP is to receive
// them; a record equal to one of these is named "T<row>".
inline const std::map<int, std::string>& GoldenRows() {
  static const std::map<int, std::string> rows = {
      {0, "0A 00 00 02 04 88 00 00 07 00"},
      {1, "0A 00 00 02 04 88 00 00 09 00"},
      {3, "0A 00 00 02 B1 80 00 00 03 00"},
      {6, "0A 00 00 02 01 88 00 00 03 94"},
      {10, "0A 00 00 02 01 88 00 00 04 00"},
      {11, "0A 00 00 02 01 88 00 00 04 12"},
      {12, "0A 00 00 02 01 88 00 00 04 13"},
      {15, "0A 00 00 02 01 88 00 00 04 16"},
      {16, "0A 00 00 02 01 88 00 00 04 17"},
      {22, "08 00 00 02 3C 80 00 00"},
      {25, "3C 00 00 02 3A 80 00 00 01 08 B6 00 01 01 2C 00 00 B4 02 06 D4 00 01 00 64 00 03 0A 08 52 0A BE 50 00 "
           "D4 00 D4 00 04 0A 61 64 28 00 C8 00 01 01 2C 00 09 08 03 00 00 00 01 2C 00 50"},
      {26, "3C 00 00 02 3A 80 00 00 01 08 B6 00 01 01 2C 00 00 B4 02 06 D4 00 01 00 64 00 03 0A 08 52 0A BE 50 00 "
           "D4 00 D4 00 04 0A 61 64 28 00 C8 00 01 01 2C 00 09 08 04 00 00 00 01 2C 00 50"},
      {27, "32 00 00 02 3A 80 00 00 01 08 00 00 00 01 2C 00 00 B4 02 06 00 00 00 00 50 00 03 0A 08 52 0A BE 50 00 "
           "D4 00 D4 00 04 0A 61 64 28 00 64 00 01 01 2C 00"},
      {28, "34 00 00 02 AE 80 00 00 01 02 00 00 02 06 02 00 00 00 00 00 03 04 00 C0 00 60 04 02 00 18 05 06 0D 14 "
           "3C 00 70 00 06 02 00 00 07 02 00 50 08 04 00 C0 00 18"},
      {29, "34 00 00 02 AE 80 00 00 01 02 00 00 02 06 02 00 00 00 00 00 03 04 00 C0 00 18 04 02 00 18 05 06 0D 64 "
           "3C 00 70 00 06 02 00 00 07 02 00 18 08 04 00 C0 00 18"},
      {32, "0A 00 00 02 04 88 00 00 06 00"},
      {33, "0A 00 00 02 04 88 00 00 08 00"},
      {34, "0A 00 00 02 04 88 00 00 0A 00"},
      {37, "0A 00 00 02 00 80 00 00 00 00"},
      {39, "0E 00 00 02 01 80 00 00 3B 05 00 7C 04 00"},
      {40, "16 00 00 02 00 80 00 00 01 00 80 00 00 00 00 00 00 00 12 34 56 78"},
      {42, "10 00 00 02 16 91 00 00 01 00 00 00 26 00 08 00"},
      {43, "1A 00 00 02 17 91 00 00 06 00 4B 00 00 00 14 00 00 00 3C 08 67 08 A2 0A DA 0A"},
  };
  return rows;
}

// One thing the centre does at an SMS tick.
struct In {
  enum Kind { Data, Cas, TxDone, ToneDone };
  int at;
  Kind kind;
  Bytes data = {};
  std::int16_t status = 0;
};
inline In Data(int at, Bytes d, std::int16_t status = 0) { return {at, In::Data, std::move(d), status}; }
inline In Cas(int at) { return {at, In::Cas}; }
inline In TxDone(int at) { return {at, In::TxDone}; }
inline In ToneDone(int at) { return {at, In::ToneDone}; }

// A record the port's DSP channel received: "T<row>" for an unchanged SMS
// template, "TONE" for a tone start, "CIDOFF" for the channel layer's
// caller-ID detection off, otherwise its bytes in hex.
struct Rec {
  int at;
  std::string what;
  bool operator==(const Rec&) const = default;
};
inline void PrintTo(const Rec& r, std::ostream* os) { *os << "{" << r.at << ", \"" << r.what << "\"}"; }

// A report to the call server.
struct Report {
  int at;
  std::uint8_t code;
  int status;  // IE 0x51, -1 without
  std::string text;
};

inline constexpr std::uint16_t kFcToneGen = 0x8009;

class Rig : public gwtest::CallControl {
 protected:
  void SetUp() override {
    // The tests tick the SMS timers themselves; nothing refreshes the
    // board's watchdog meanwhile.
    const auto gpio = root_.sim().OpenGpio();
    ASSERT_TRUE(gpio && gpio->Request(board::kGpioWatchdogStop) == 0);
    ASSERT_TRUE(smstest::SmsBoardUp(root_));
    // The centre's script brings the transmit- and tone-complete events;
    // none comes from the DSP on its own, late into a later request.
    dsp().SetCidComplete(false);
    dsp().SetToneComplete(false);
    g_bSmsTestMode = 0;
    smsInitStore();
    for (int p = 0; p < PSTN_MAX_PORTS; ++p) {
      smsTimerStop("sms", p);
      g_adwCallId[p] = 0xC0A80010u + static_cast<std::uint32_t>(p);
    }
    g_ucSmsAckCStop = 23;
    g_ucSmsAckFStop = 18;
  }
  void TearDown() override {
    for (int p = 0; p < PSTN_MAX_PORTS; ++p) {
      smsTimerStop("sms", p);
      smsSelectProtocol(p, 1);
    }
    smsInitStore();
    PSTN_ClearLineActions();
    for (int p = 0; p < PSTN_MAX_PORTS; ++p)
      if (g_aiConnId[p] >= 0) Vapi_Destroy_Channel(static_cast<std::uint8_t>(p));
    if (VAPI_IsInitialized()) VAPI_Close();
    Dsp_CmdReset();
    GW_SetSpiDevice(nullptr);
    GW_SetGpioDevice(nullptr);
    g_ucSmsAckCStop = 23;
    g_ucSmsAckFStop = 18;
  }
  board::sim::DspSim& dsp() { return root_.sim().dsp(); }

  // Between the cases of a table: no timer, no call, no record, no report.
  void Reset() {
    for (int p = 0; p < PSTN_MAX_PORTS; ++p) smsTimerStop("sms", p);
    smsInitStore();
    PSTN_ClearLineActions();
    gwtest::g_sent.clear();
    dsp().Control("log all clear");
    reports_.clear();
    seen_ = 0;
  }

  // The DSP channel of the port's connection, 0 without one.
  static std::uint16_t Channel(int port) {
    VapiChannel* ch = DMGR_GetConnection(static_cast<std::uint32_t>(port));
    return ch ? ch->usDspChannel : 0;
  }

  // The records the port's channel got since the last call, named.
  std::vector<std::string> Take(int port) {
    const std::string all = dsp().Control("log all");
    dsp().Control("log all clear");
    std::vector<std::string> out;
    const std::uint16_t ch = Channel(port);
    const std::uint16_t cidOff = PassThru_Row(PassThruTable::Cmd, 16).Fcode();
    std::size_t at = all.find('\n');
    while (at != std::string::npos && at + 1 < all.size()) {
      const std::size_t end = all.find('\n', at + 1);
      const vhand_test::Sent s = vhand_test::ParseLine(all.substr(at + 1, end - at - 1));
      at = end;
      if (s.ch != ch) continue;
      if (s.fcode == kFcToneGen) {
        out.push_back("TONE");
        continue;
      }
      Bytes b = {s.len, 0, s.type, s.cls, static_cast<std::uint8_t>(s.fcode), static_cast<std::uint8_t>(s.fcode >> 8),
                 0, 0};
      for (const std::uint16_t w : s.words) {
        b.push_back(static_cast<std::uint8_t>(w));
        b.push_back(static_cast<std::uint8_t>(w >> 8));
      }
      if (b.size() > s.len) b.resize(s.len);
      // Only the SMS records: the modem's and the data link's.
      if (s.cls != 2 || (s.fcode & 0xFF00) == 0x9000 || s.fcode < 0x8000) continue;
      std::string name = Hex(b);
      bool golden = false;
      for (const auto& [row, hex] : GoldenRows())
        if (hex == name) {
          name = "T" + std::to_string(row);
          golden = true;
        }
      if (!golden && s.fcode == cidOff) name = "CIDOFF";
      out.push_back(name);
    }
    return out;
  }

  // The reports the call server got since the last call, tagged.
  void TakeReports(int at) {
    for (; seen_ < gwtest::g_sent.size(); ++seen_) {
      const gwtest::Sent& s = gwtest::g_sent[seen_];
      const std::uint8_t c = s.Code();
      if (c != 0xB9 && c != 0xBA && c != EVT_PSTN_LOOPLOST) continue;
      Report r{at, c, -1, {}};
      Bytes v;
      if (s.Ie(0x51, &v) && v.size() == 1) r.status = v[0];
      if (s.Ie(0x56, &v)) r.text.assign(v.begin(), v.end());
      reports_.push_back(r);
    }
  }

  static void Post(int port, const In& in) {
    SmsEvtMsg m{};
    m.port = port;
    switch (in.kind) {
      case In::Data:
        m.type = SMS_EVT_CID_DETECTED;
        m.status = in.status;
        m.length = static_cast<std::uint16_t>(std::min<std::size_t>(in.data.size(), SMS_EVT_DATA_MAX));
        std::memcpy(m.data, in.data.data(), m.length);
        break;
      case In::Cas:
        m.type = SMS_EVT_CID_DETECTED;
        m.status = SMS_EVT_STATUS_CAS;
        break;
      case In::TxDone: m.type = SMS_EVT_CID_CMPLT; break;
      case In::ToneDone: m.type = SMS_EVT_TONE_GEN_CMPLT; break;
    }
    smsDispatch(m, static_cast<long>(8 + m.length));
  }

  // Runs the centre's script from tick 0 (the call just started) until the
  // call has ended and its report is out, or until limit ticks.
  std::vector<Rec> Run(int port, const std::vector<In>& script, int limit = 3000) {
    std::vector<Rec> recs;
    auto collect = [&](int t) {
      for (auto& w : Take(port)) recs.push_back({t, w});
      TakeReports(t);
    };
    for (int t = 0;; ++t) {
      for (const In& in : script)
        if (in.at == t) Post(port, in);
      collect(t);
      if (Ended(port) || t >= limit) break;
      smsTimerTick();
      collect(t + 1);
      if (Ended(port)) break;
    }
    return recs;
  }
  bool Ended(int port) const {
    return smsStatus[port].load() == 0 && !reports_.empty() && reports_.back().code == EVT_PSTN_LOOPLOST;
  }

  // The call's result: the report (0xB9 or 0xBA) and the loop-lost event
  // after it, at the same tick.
  void ExpectEnd(std::uint8_t code, int status, int at, const char* text = nullptr) {
    ASSERT_EQ(reports_.size(), 2u);
    EXPECT_EQ(reports_[0].code, code);
    EXPECT_EQ(reports_[0].status, status);
    EXPECT_EQ(reports_[0].at, at);
    if (text) {
      EXPECT_EQ(reports_[0].text, text);
    }
    EXPECT_EQ(reports_[1].code, EVT_PSTN_LOOPLOST);
    EXPECT_EQ(reports_[1].at, at);
  }

  std::vector<Report> reports_;
  std::size_t seen_ = 0;
};

}  // namespace smsrig
