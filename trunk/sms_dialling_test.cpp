// The dialling of a message to send on the service's own threads: the
// timer thread starts it, and each further digit follows the DSP's report
// that the last tone ended, through the SMS event queue and _smsEvtThread,
// in the port's own protocol.
#include <time.h>

#include <chrono>
#include <thread>

#include "trunk/sms_delivery_test_fixture.h"
#include "trunk/sms_events.h"

namespace {

using namespace smstest;

constexpr unsigned kToneMs = 150;

std::int64_t NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

class SmsDiallingLive : public SmsDelivery {
 protected:
  SmsDiallingLive() {
    dsp().SetToneComplete(true, kToneMs);
    EXPECT_EQ(smsTimerInit(), 0);
    EXPECT_EQ(smsEvtThreadStart(), 0);
    EXPECT_TRUE(smsEvtWaitReady(2000));
  }
  ~SmsDiallingLive() override {
    smsEvtShutdown();
    smsTimerShutdown();
  }
  // The tone starts the DSP logged: their DTMF pair and time stamp.
  struct ToneStart {
    Pair pair;
    std::int64_t us;
  };
  std::vector<ToneStart> ToneStarts() {
    std::vector<ToneStart> out;
    const std::string all = dsp().Control("log all");
    std::size_t at = all.find('\n');
    while (at != std::string::npos && at + 1 < all.size()) {
      const std::size_t end = all.find('\n', at + 1);
      const std::string line = all.substr(at + 1, end - at - 1);
      const vhand_test::Sent s = vhand_test::ParseLine(line);
      const std::size_t us = line.find(" us=");
      if (s.fcode == 0x8009 && s.words.size() > 10 && us != std::string::npos)
        out.push_back({{s.words[8], s.words[10]}, std::atoll(line.c_str() + us + 4)});
      at = end;
    }
    return out;
  }
};

TEST_F(SmsDiallingLive, EachDigitAfterTheLastTonesEndThenTheProtocolsTemplates) {
  ASSERT_EQ(Vapi_Create_Channel(3), 0);
  // Protocol 2 on this port; the other ports keep protocol 1.
  ASSERT_EQ(smsSelectProtocol(3, 2), 0);
  ClearDspLog();
  const std::int64_t ordered = NowUs();
  ASSERT_EQ(SMSDTMFGen(3, 2, "1#0", "", "", "hi"), 0);
  for (int i = 0; i < 400 && RowsSent(3).size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(RowsSent(3), (std::vector<int>{29, 1})) << "protocol 2's templates after the last digit";
  const std::vector<ToneStart> t = ToneStarts();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].pair, (Pair{697, 1209}));
  EXPECT_EQ(t[1].pair, (Pair{941, 1477}));
  EXPECT_EQ(t[2].pair, (Pair{941, 1336}));
  // The first digit a second after the order (the timer's ticks are 10 ms
  // and start on a whole second), each further one after the last tone's
  // end.
  EXPECT_GE(t[0].us - ordered, 990000);
  EXPECT_LE(t[0].us - ordered, 2100000);
  for (int i = 1; i < 3; ++i) EXPECT_GE(t[i].us - t[i - 1].us, (kToneMs - 10) * 1000) << i;
  const SmsTimer w = smsTimerRunning(3);
  EXPECT_EQ(w.callback, &sndSmsRel);
  EXPECT_EQ(w.reason, 99);
  EXPECT_EQ(smsStatus[3].load(), SMS_ST_DIALLING);
  SMS_done(3, 0);
  EXPECT_EQ(SmsReports(), (std::vector<Report>{{0xBA, 0, ""}, {EVT_PSTN_LOOPLOST, -1, ""}}));
}

}  // namespace
