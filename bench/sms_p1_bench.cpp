// Protocol 1 on the service's own timer and event threads against a centre
// that answers each record at once (through the producer, as the DSP
// receive thread would): the length of a reception from the EST to the
// call's end and of a send from the centre's EST to the end, against the
// sum of the protocol's timers on that path, and the time from a DSP
// indication to the gateway's next record. Prints name<TAB>value lines.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/sim_root.h"
#include "trunk/pstn_handoff.h"
#include "trunk/sms_dsp.h"
#include "trunk/sms_events.h"
#include "trunk/sms_p1.h"
#include "vapi/gtl_msg.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPort = 3;
constexpr int kRuns = 30;

std::mutex g_lock;
Clock::time_point g_indicated;
bool g_waiting = false;
std::vector<double> g_stepMs;

// The centre's answer to a data-link record, as an 0x8805 indication.
void Indicate(std::initializer_list<std::uint8_t> bytes) {
  VapiEvtUndefined rec{};
  rec.usFcode = 0x8805;
  std::vector<std::uint8_t> b(bytes);
  if (b.size() % 2) b.push_back(0);
  rec.usCount = static_cast<std::uint16_t>(3 + b.size() / 2);  // reserved word, word 0, status, data
  for (std::size_t i = 0; i < b.size(); i += 2)
    rec.ausWords[3 + i / 2] = static_cast<std::uint16_t>(b[i] | b[i + 1] << 8);
  {
    std::lock_guard lk(g_lock);
    g_indicated = Clock::now();
    g_waiting = true;
  }
  smsDataEvtCB(kPort, &rec);
}

int Dsp(std::uint32_t, std::uint8_t, GtlMessage* m) {
  const std::uint8_t* r = static_cast<const std::uint8_t*>(m->body);
  if (r[4] != 0x01 || r[5] != 0x88) return 0;  // only the data-link records
  {
    std::lock_guard lk(g_lock);
    if (g_waiting) g_stepMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - g_indicated).count());
    g_waiting = false;
  }
  switch (r[9]) {
    case DLL_SMS_EST_P1:  // receiving: a one-part message
      Indicate({0x91, 20, 0x04, 0x04, 0x91, 0x21, 0x43, 0x00, 0x00, 0x62, 0x21, 0x72, 0x01, 0x03, 0x00, 0x00, 0x05,
                0xE8, 0x32, 0x9B, 0xFD, 0x06});
      break;
    case DLL_SMS_ACK_P1: Indicate({0x94, 0x00}); break;  // receiving: the release
    case DLL_SMS_DATA_P1: Indicate({0x95, 0x00}); break;  // sending: acknowledged
    default: break;  // the gateway's release: the call ends on its timer
  }
  return 0;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

void Call(std::uint8_t direction, std::uint8_t status) {
  SmsMsgSlot& s = g_smsMsgStore[0];
  std::memset(&s, 0, sizeof s);
  s.occupied = 1;
  s.direction = direction;
  s.port = kPort;
  std::strcpy(s.peer, "12345");
  std::strcpy(s.text, "hello");
  s.textLen = s.rlen = 5;
  smsCurMsgId[kPort] = 0;
  smsSelectProtocol(kPort, 1);
  smsStatus[kPort] = status;
}

// Waits for the call's end: its length in ms, or -1 after 5 s.
double Until(Clock::time_point t0) {
  while (smsStatus[kPort].load() != 0) {
    if (Clock::now() - t0 > std::chrono::seconds(5)) return -1;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  tkrb::test::SimRoot root(tkrb::test::QuietOptions());
  smsPassThruSeam() = Dsp;
  if (smsTimerInit() != 0 || smsEvtThreadStart() != 0 || !smsEvtWaitReady(2000)) {
    std::fprintf(stderr, "no SMS threads\n");
    return 1;
  }
  // The timer's first expiry comes at the next whole second.
  for (int i = 0; i < 300 && smsTimerStats().expiries == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<double> rx, tx;
  for (int i = 0; i < kRuns; ++i) {
    // Receiving, from the EST that T10 sends: ACK after 10 ticks, the end
    // on the tick after the release.
    Call(SMS_DIR_RECEIVED, SMS_ST_ANSWERED);
    const auto t0 = Clock::now();
    smsTimerStart("sms", kPort, 1, 0, SMS_P1_NO_REPLY, sndSmsEST_P1);
    rx.push_back(Until(t0));
    PSTN_ClearLineActions();
    // Sending, from the centre's EST: data after 10 ticks, the release 10
    // ticks after the ACK, the end 30 ticks after the release.
    Call(SMS_DIR_SEND, SMS_ST_DIALLING);
    smsTimerStart("sms", kPort, 800, 0, SMS_P1_DIAL_TIMEOUT, sndSmsRel);
    const auto t1 = Clock::now();
    Indicate({0x93, 0x00});
    tx.push_back(Until(t1));
    PSTN_ClearLineActions();
  }
  smsEvtShutdown();
  smsTimerShutdown();
  std::printf("sms_p1_receive_ms p50 (timers 1+10+1 ticks)\t%.1f\n", Percentile(rx, 0.5));
  std::printf("sms_p1_receive_ms p99\t%.1f\n", Percentile(rx, 0.99));
  std::printf("sms_p1_send_ms p50 (timers 10+10+30 ticks)\t%.1f\n", Percentile(tx, 0.5));
  std::printf("sms_p1_send_ms p99\t%.1f\n", Percentile(tx, 0.99));
  std::printf("sms_p1_indication_to_record_ms p50 (a 10-tick step)\t%.2f\n", Percentile(g_stepMs, 0.5));
  std::printf("sms_p1_indication_to_record_ms p99\t%.2f\n", Percentile(g_stepMs, 0.99));
  std::printf("sms_p1_runs\t%d\n", kRuns);
  std::printf("cores\t%u\n", std::thread::hardware_concurrency());
  return 0;
}
