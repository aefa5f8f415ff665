// The SMS debug words' handlers: what each sends to the DSP, and the two
// dumps as text.
#include "trunk/sms_console.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/console_channels.h"
#include "trunk/sms_dsp.h"
#include "vapi/gtl_msg.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Sent {
  std::uint32_t id;
  std::uint8_t level;
  std::uint16_t channel, size;
  Bytes body;
};
std::vector<Sent> g_sent;
// Takes the place of the real send. The bytes are copied at once, because the body may point to a
// local array of the caller, as in SMS_featureSet; the 0 returned stands for a send that worked.
int Record(std::uint32_t id, std::uint8_t level, GtlMessage* m) {
  g_sent.push_back({id, level, m->channel, m->buffer_size, Bytes(m->body, m->body + m->body_length)});
  return 0;
}

// Each test runs with output channel 0 open and Record as the send function. The previous function
// and trace level are put back afterwards, since both are global and would carry over into other
// tests.
class SmsConsoleWords : public ::testing::Test {
 protected:
  void SetUp() override {
    chan_out_init();
    ASSERT_EQ(chan_out_open(0, 0, 65536, 0), 0);
    saved_ = UT_TraceLevels[UT_MOD_APP].load();
    seam_ = smsPassThruSeam();
    smsPassThruSeam() = Record;
    g_sent.clear();
  }
  void TearDown() override {
    smsPassThruSeam() = seam_;
    UT_TraceLevels[UT_MOD_APP].store(saved_);
    // TimerDump leaves a timer running on port 2, so the timers of all ports are stopped here.
    for (int p = 0; p < PSTN_MAX_PORTS; ++p) smsTimerStop("sms", p);
    chan_out_init();
  }
  static std::string Out() {
    static char buf[65536];
    std::string all;
    // Reads in pieces until nothing is left, so a second call returns only what was printed since
    // the first.
    for (int n; (n = chan_out_read(0, buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    return all;
  }
  // Without the stamp smsLog puts before a line.
  static std::string Unstamped(std::string s) {
    // Cuts from each '<' through the next "> ". An opening without an end leaves the loop, which
    // would otherwise find the same '<' for ever.
    for (std::size_t at; (at = s.find('<')) != std::string::npos;) {
      const std::size_t end = s.find("> ", at);
      if (end == std::string::npos) break;
      s.erase(at, end + 2 - at);
    }
    return s;
  }
  std::uint8_t saved_ = 6;
  SmsPassThruFn seam_ = nullptr;
};

Bytes Row(int i) {
  std::uint8_t r[SMS_DSP_ROW];
  smsTemplateRow(i, r);
  // Byte 0 holds the record's length, rounded up here to a multiple of four: 0x0C stays 12, and
  // 0x0A gives (10 + 3) & 0xFC = 12.
  return Bytes(r, r + ((r[0] + 3) & 0xFC));
}

TEST_F(SmsConsoleWords, WhatEachWordSends) {
  struct Case {
    const char* what;
    std::function<int()> run;
    std::vector<int> rows;
  } cases[] = {
      {"enacpt", [] { return SMS_enableAccept(4); }, {45, 46, 47, 48, 49}},
      {"sdmfr1", [] { return SMS_sdmfR1(4); }, {50}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_sent.clear();
    EXPECT_EQ(c.run(), 0);
    ASSERT_EQ(g_sent.size(), c.rows.size());
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      EXPECT_EQ(g_sent[i].body, Row(c.rows[i])) << "row " << c.rows[i];
      EXPECT_EQ(g_sent[i].id, 4u);
      EXPECT_EQ(g_sent[i].level, VAPI_LEVEL_CONN);
    }
  }
}

TEST_F(SmsConsoleWords, FeatureSetGoesToTheDevice) {
  UT_TraceLevels[UT_MOD_APP].store(1);
  EXPECT_EQ(SMS_featureSet(6), 0);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].id, 0u);
  EXPECT_EQ(g_sent[0].level, VAPI_LEVEL_DEVICE);
  EXPECT_EQ(g_sent[0].channel, 0xFFFF);
  EXPECT_EQ(g_sent[0].size, 12);
  EXPECT_EQ(g_sent[0].body, (Bytes{0x0A, 0x00, 0x00, 0x06, 0x13, 0x00, 0x00, 0x00, 0x04, 0x40, 0x00, 0x00}));
  EXPECT_THAT(Out(), ::testing::HasSubstr("[SMS Feature Set] port 6, size 12, rlen 0, result 0\n"));
}

TEST_F(SmsConsoleWords, FskTimingPatchesTemplate35InTens) {
  EXPECT_EQ(smsSetFskTiming(3, 30, 1000), 0);
  ASSERT_EQ(g_sent.size(), 1u);
  // The last two bytes are 1000 x 10 = 10000 = 0x2710, low byte first.
  const Bytes want = {0x0C, 0x00, 0x00, 0x02, 0x05, 0x80, 0x00, 0x00, 0x2C, 0x01, 0x10, 0x27};
  EXPECT_EQ(g_sent[0].body, want);
  EXPECT_EQ(g_sent[0].id, 3u);
  EXPECT_EQ(Row(35), want) << "the row keeps the words";
  // Writes zeros back into the two words, because a patch stays in the shared row after the send.
  smsSetFskTiming(3, 0, 0);
}

TEST_F(SmsConsoleWords, ReceiveDumpAsText) {
  UT_TraceLevels[UT_MOD_APP].store(1);
  smsStatus[2] = SMS_ST_DATA_SENT;
  std::uint8_t data[18];
  // The cast wraps past 0xFF: index 16 gives 0x00 and index 17 gives 0x01, the two bytes of the
  // second dump line.
  for (int i = 0; i < 18; ++i) data[i] = static_cast<std::uint8_t>(0xF0 + i);
  smsDumpRx(2, data, 3, 16);
  EXPECT_EQ(Unstamped(Out()),
            "[SMS_Rx] Port 2, EvtStat 3, len 16, SMSstat 84 \n"
            "      0000 : f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff \r\n"
            "      0016 : 00 01 \n\n");
  smsStatus[2] = 0;
  UT_TraceLevels[UT_MOD_APP].store(6);
  smsDumpRx(2, data, 3, 16);
  EXPECT_EQ(Out(), "") << "at level 1 only";
}

TEST_F(SmsConsoleWords, ReceiveDumpStaysInTheDataField) {
  UT_TraceLevels[UT_MOD_APP].store(1);
  // Exactly the event's data field on the heap: length + 2 would pass it.
  auto data = std::make_unique<std::uint8_t[]>(SMS_EVT_DATA_MAX);
  // The data field ends eight bytes into the row at 256; without the cap the dump would read two
  // bytes beyond it.
  smsDumpRx(0, data.get(), 0, SMS_EVT_DATA_MAX);
  const std::string out = Out();
  EXPECT_THAT(out, ::testing::HasSubstr("      0256 : 00 00 00 00 00 00 00 00 \n\n"));
  // No text is checked for these two: they only have to return without reading data, once for the
  // null pointer and once for a length still negative after 2 is added.
  smsDumpRx(0, nullptr, 0, 4);
  smsDumpRx(0, data.get(), 0, -9);
}

int Nothing(int, int) { return 0; }

TEST_F(SmsConsoleWords, TimerDump) {
  ASSERT_EQ(smsTimerStart("sms", 2, 40, 0, 96, Nothing), 0);
  ASSERT_EQ(smsTimerSave("sms", 7, 500, 0, 83, Nothing), 0);
  EXPECT_EQ(SMS_dumpTimers(), 0);
  const std::string out = Out();
  const std::string dashes = "------------------------------------------------------\n";
  std::string want = "[Timer] ----------------------------------------------\n";
  for (int i = 0; i < 8; ++i) {
    // Port, ticks and reason of unused entries are taken from the table itself, while the flag is
    // expected from the literal port number. The two substring checks at the end pin the values of
    // the used entries.
    const SmsTimer t = smsTimerRunning(i);
    want += (i == 2 ? "*" : " ") + std::to_string(i) + ". Flag " + std::to_string(i == 2) + " port " +
            std::to_string(t.port) + " time " + std::to_string(t.ticks) + " reason " + std::to_string(t.reason) + "\n";
  }
  want += dashes;
  for (int i = 0; i < 8; ++i) {
    const SmsTimer t = smsTimerSaved(i);
    want += (i == 7 ? "*" : " ") + std::to_string(i) + ". Flag " + std::to_string(i == 7) + " port " +
            std::to_string(t.port) + " time " + std::to_string(t.ticks) + " reason " + std::to_string(t.reason) + "\n";
  }
  want += dashes;
  EXPECT_EQ(out, want);
  EXPECT_THAT(out, ::testing::HasSubstr("*2. Flag 1 port 2 time 40 reason 96\n"));
  EXPECT_THAT(out, ::testing::HasSubstr("*7. Flag 1 port 7 time 500 reason 83\n"));
}

}  // namespace
