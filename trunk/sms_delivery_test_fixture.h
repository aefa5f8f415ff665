// The SMS delivery tests' fixture: the call-control fixture with the
// simulated DSP up in process, the SMS templates recorded by row, the
// reports to the call server read back with their IEs.
#pragma once

#include "trunk/sms_delivery.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gateway/gw_dsp.h"
#include "gateway/gw_dsp_cmd.h"
#include "gateway/gw_dsp_events.h"
#include "gateway/gw_templates.h"
#include "gateway/gw_tones.h"
#include "gateway/ipkts_test_fixture.h"
#include "trunk/sms_dsp.h"
#include "trunk/sms_service.h"
#include "vapi/gtl_msg.h"
#include "vapi/vapi_init.h"
#include "vapi/vcore_hdl_testutil.h"

namespace smstest {


using gwtest::Bytes;

// A report to the call server: its code, the status IE and the joined text
// of its text IEs.
struct Report {
  std::uint8_t code;
  int status;  // -1 without IE 0x51
  std::string text;
  bool operator==(const Report&) const = default;
};
inline void PrintTo(const Report& r, std::ostream* os) {
  *os << std::hex << "{0x" << int(r.code) << std::dec << ", " << r.status << ", " << r.text.size() << " bytes}";
}

// The IEs of a body in order: (tag, value).
inline std::vector<std::pair<std::uint8_t, Bytes>> Ies(const Bytes& b) {
  std::vector<std::pair<std::uint8_t, Bytes>> out;
  for (std::size_t i = 0; i + 2 <= b.size();) {
    const std::size_t n = b[i + 1];
    out.push_back({b[i], Bytes(b.begin() + static_cast<long>(i) + 2, b.begin() + static_cast<long>(i + 2 + n))});
    i += 2 + n;
  }
  return out;
}

inline std::vector<Report> SmsReports() {
  std::vector<Report> out;
  for (const gwtest::Sent& s : gwtest::g_sent) {
    const std::uint8_t c = s.Code();
    if (c != 0xB9 && c != 0xBA && c != EVT_PSTN_LOOPLOST) continue;
    Report r{c, -1, {}};
    for (const auto& [tag, v] : Ies(s.Body())) {
      if (tag == 0x51 && v.size() == 1) r.status = v[0];
      if (tag == 0x56) r.text.append(v.begin(), v.end());
    }
    out.push_back(r);
  }
  return out;
}

// The DTMF pairs the DSP was told to play (tone generation, 0x8009).
using Pair = std::pair<int, int>;

// The SMS templates sent, by row number (-1 for a record that is no row),
// with their port.
inline std::mutex g_rowsLock;
inline std::vector<Pair> g_rows;  // (port, row)
inline int RecordRow(std::uint32_t id, std::uint8_t, GtlMessage* m) {
  const Bytes body(m->body, m->body + m->body_length);
  int row = -1;
  for (int i = 0; i < SMS_DSP_TEMPLATES && row < 0; ++i) {
    std::uint8_t r[SMS_DSP_ROW];
    smsTemplateRow(i, r);
    if (std::equal(body.begin(), body.end(), r)) row = i;
  }
  std::lock_guard lk(g_rowsLock);
  g_rows.push_back({static_cast<int>(id), row});
  return 0;
}
inline std::vector<int> RowsSent(int port) {
  std::lock_guard lk(g_rowsLock);
  std::vector<int> out;
  for (const auto& [p, row] : g_rows)
    if (p == port) out.push_back(row);
  return out;
}
inline void ClearRows() {
  std::lock_guard lk(g_rowsLock);
  g_rows.clear();
}

class SmsDelivery : public gwtest::CallControl {
 protected:
  SmsDelivery() {
    // The tests tick the SMS timers themselves; nothing refreshes the
    // board's watchdog meanwhile.
    const auto gpio = root_.sim().OpenGpio();
    EXPECT_TRUE(gpio && gpio->Request(board::kGpioWatchdogStop) == 0);
    Dsp_LayerInit();
    Dsp_EventsInit();
    GW_TonesInit();
    testing::internal::CaptureStdout();
    const std::int32_t st = VAPI_Init();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(st, 0);
    EXPECT_EQ(VAPI_OpenDevice(uiDevId, nullptr), 0);
    Dsp_InstallHooks();
    EXPECT_EQ(Dsp_CmdTreeCreate(), 0);
    Vapi_InitReqTracking();
    EXPECT_EQ(Vapi_CreateReqTree(), 0);
    // The tests end the tones themselves; no indication comes late into
    // the library's close.
    dsp().SetToneComplete(false);
    savedPassThru_ = smsPassThruSeam();
    smsPassThruSeam() = RecordRow;
    ClearRows();
    g_bSmsTestMode = 0;
    smsInitStore();
    for (int p = 0; p < PSTN_MAX_PORTS; ++p) {
      smsTimerStop("sms", p);
      g_adwCallId[p] = 0xC0A80010u + static_cast<std::uint32_t>(p);
    }
    UT_TraceLevels[UT_MOD_APP] = 1;
  }
  ~SmsDelivery() override {
    for (int p = 0; p < PSTN_MAX_PORTS; ++p) smsTimerStop("sms", p);
    PSTN_RunLineActions();
    smsInitStore();
    smsPassThruSeam() = savedPassThru_;
    if (VAPI_IsInitialized()) VAPI_Close();
    Dsp_CmdReset();
  }
  SmsPassThruFn savedPassThru_ = nullptr;
  board::sim::DspSim& dsp() { return root_.sim().dsp(); }
  // Between the cases of a table: no timer, no slot, no report, no record.
  void Reset() {
    for (int p = 0; p < PSTN_MAX_PORTS; ++p) smsTimerStop("sms", p);
    PSTN_RunLineActions();
    smsInitStore();
    gwtest::g_sent.clear();
    ClearDspLog();
    ClearRows();
  }
  static void Tick(int n) {
    for (int i = 0; i < n; ++i) smsTimerTick();
  }
  void ClearDspLog() { dsp().Control("log all clear"); }
  std::vector<vhand_test::Sent> DspSince() {
    std::vector<vhand_test::Sent> out;
    const std::string all = dsp().Control("log all");
    std::size_t at = all.find('\n');
    while (at != std::string::npos && at + 1 < all.size()) {
      const std::size_t end = all.find('\n', at + 1);
      out.push_back(vhand_test::ParseLine(all.substr(at + 1, end - at - 1)));
      at = end;
    }
    return out;
  }
  std::vector<Pair> TonesPlayed() {
    std::vector<Pair> out;
    for (const auto& s : DspSince())
      if (s.fcode == 0x8009 && s.words.size() > 10) out.push_back({s.words[8], s.words[10]});
    return out;
  }
  // The slot number a "[SMS] SMSCId" line names, -1 without one.
  static int LoggedSlot(const std::string& log, const std::string& centre, int protocol) {
    const std::string head = "[SMS] SMSCId " + centre + ", Protocol type " + std::to_string(protocol) + " CID & msgId ";
    const std::size_t at = log.find(head);
    return at == std::string::npos ? -1 : std::atoi(log.c_str() + at + head.size());
  }
};

}  // namespace smstest
