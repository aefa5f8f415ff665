/*
 * Drives the gateway's statistics, port blocking, alerts and link announcement from outside and
 * checks the bytes it sends back. Requests go in as messages to the board call id, replies pile up
 * in g_sent, and Take or a direct look at g_sent reads them. A text file stands in for
 * /proc/net/dev and two maps stand in for the DSP's counters, so a test sets the inputs exactly.
 * Time moves only when a test calls Seconds or sets the main tick itself. The module's state is
 * global, so the fixture resets it before each test and takes its hooks out afterwards.
 */
#include "gateway/gw_nms.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gateway/gw_dsp_events.h"
#include "gateway/ipkts_test_fixture.h"

namespace {

using gwtest::Bytes;
using gwtest::g_sent;
using gwtest::Sent;

const std::uint8_t kMsid[4] = {0x11, 0x22, 0x33, 0x44};

// Tag, one length byte, value: Ie(5, {0, 2}) gives 5 2 0 2. The length is cast to a byte, so v
// must stay within 255 bytes.
Bytes Ie(std::uint8_t tag, const Bytes& v) {
  Bytes b{tag, static_cast<std::uint8_t>(v.size())};
  b.insert(b.end(), v.begin(), v.end());
  return b;
}

// A whole start request, with the count in big-endian order: Start(2, 1, 3) ends in 5 2 0 3.
// Anything in extra follows the five common IEs, which is where the target and port list go.
Bytes Start(std::uint8_t item, std::uint8_t period, std::uint16_t count, const Bytes& extra = {},
            const std::uint8_t (&msid)[4] = kMsid) {
  return gwtest::Cat({Ie(1, Bytes(msid, msid + 4)), Ie(2, {1}), Ie(3, {item}), Ie(4, {period}),
                      Ie(5, {static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)}), extra});
}

// Reads n bytes, most significant first, with no bounds check. Callers assert the body's size
// first where a wrong length is likely, and n is at most 8.
std::uint64_t Be(const Bytes& b, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | b[at + i];
  return v;
}

// Reports of one code sent so far, and forgets them all.
std::vector<Sent> Take(std::uint8_t code) {
  // Reports of other codes are dropped too, so a second Take for another code finds nothing from
  // before.
  std::vector<Sent> out;
  for (const Sent& s : g_sent)
    if (s.Code() == code) out.push_back(s);
  g_sent.clear();
  return out;
}

// The DSP's statistics words per connection, as the query hook answers.
std::map<int, Bytes> g_voice, g_fax;
int g_queries = 0;
// Function code 0x010E picks the voice map and any other code the fax map. A connection not in its
// map returns 0, as a DSP that doesn't answer. The length returned is the stored vector's own, so
// a test shortens a reply by resizing that vector.
int Query(int conn, std::uint16_t fcode, std::uint8_t* reply, std::size_t size) {
  ++g_queries;
  auto& m = fcode == 0x010E ? g_voice : g_fax;
  auto it = m.find(conn);
  if (it == m.end()) return 0;
  std::memcpy(reply, it->second.data(), std::min(size, it->second.size()));
  return static_cast<int>(it->second.size());
}
// The DSP's words are little-endian, while the reports are big-endian and read with Be. A counter
// passed on without swapping therefore fails the comparison.
void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Starts each test with no slots, no alerts, no connections and no blocked ports, and with both
// seams pointing at test data.
class Nms : public gwtest::CallControl {
 protected:
  Nms() {
    NmsInit();
    NmsSetQueryHook(Query);
    g_voice.clear();
    g_fax.clear();
    g_queries = 0;
    for (int p = 0; p < GW_MAX_PORTS; ++p) {
      // -1 marks a port without a connection. A test gives a port an id to make it busy and to
      // have its counters queried.
      g_aiConnId[p] = -1;
      g_oBlkChannel[p] = 0;
    }
    path_ = root_.path() + "/netdev";
    // path_ is a member, so its characters last as long as the fixture. The destructor puts the
    // default path back before path_ itself is destroyed.
    NmsSetNetDevPath(path_.c_str());
    // The service byte as the board reads it, so that no 0x07 interferes.
    g_ucServiceByte = GW_GetGpioStatus();
  }
  ~Nms() override {
    NmsSetQueryHook(nullptr);
    NmsSetNetDevPath(nullptr);
    for (int p = 0; p < GW_MAX_PORTS; ++p) g_aiConnId[p] = -1;
  }
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next request reads it.
  void NetDev(const std::string& text) { std::ofstream(path_) << text; }
  // Runs the duties of the given whole seconds of main ticks.
  void Seconds(int n) {
    for (int i = 0; i < n; ++i) {
      // 200 main ticks make one second. Jumping a full second keeps the tick's phase within the
      // second, and the duties run once per step instead of once per tick.
      g_dwMainTick = g_dwMainTick + 200;
      accmulateVoicestat();
    }
  }
  void Deliver(std::uint8_t code, const Bytes& body) {
    // Clears what came before, so the next Take sees only what this message caused.
    g_sent.clear();
    gwtest::Deliver(gwtest::Msg(IPKTS_CALLID_BOARD, code, body));
  }
  std::string path_;
};

// veth0 and eth0p would satisfy a loose search for eth0, and their 9s and 8s would show up in the
// report. The eth0 line has no space after the colon, and its two byte counts exceed 32 bits, so a
// parser needing a space or using narrow integers fails.
const char* kNetDev =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier "
    "compressed\n"
    "    lo:       0       0    0    0    0     0          0         0        0       0    0    0    0     0       0 "
    "         0\n"
    " veth0: 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9\n"
    "  eth0p: 8 8 8 8 8 8 8 8 8 8 8 8 8 8 8 8\n"
    "  eth0:12345678901 20 3 4 5 6 7 8 5000000000 10 11 12 13 14 15 16\n";

TEST_F(Nms, PacketStartReportsAtOnceThenEachPeriodUntilCount) {
  NetDev(kNetDev);
  Deliver(IPKTS_NMS_STAT, Start(1, 1, 2));
  auto r = Take(IPKTS_NMS_STAT);
  ASSERT_EQ(r.size(), 1u) << "the first report goes with the start";
  Bytes body = r[0].Body();
  // 18 bytes of IEs up to the data's tag and length, then 80 of counters: four of 8 bytes and
  // twelve of 4.
  ASSERT_EQ(body.size(), 98u);
  EXPECT_EQ(Bytes(body.begin(), body.begin() + 18),
            (Bytes{1, 4, 0x11, 0x22, 0x33, 0x44, 3, 1, 1, 4, 1, 1, 5, 2, 0, 0, 6, 80}));
  // The exact line "eth0", its counters big-endian in column order.
  const std::uint64_t want[16] = {12345678901ull, 20, 3, 4, 5, 6, 7, 8, 5000000000ull, 10, 11, 12, 13, 14, 15, 16};
  const int widths[16] = {8, 8, 4, 4, 4, 4, 4, 4, 8, 8, 4, 4, 4, 4, 4, 4};
  // The offset must advance by widths[i] before i moves on: 18, 26, 34, 38 and so forth.
  for (int i = 0, at = 18; i < 16; at += widths[i], ++i) EXPECT_EQ(Be(body, at, widths[i]), want[i]) << i;
  EXPECT_EQ(r[0].msg[0], IPKTS_CALLID_REG & 0xFF) << "the first port's call id";
  // Nine seconds of nothing, the second report at the tenth, then the slot
  // is free and nothing more comes.
  Seconds(9);
  EXPECT_TRUE(Take(IPKTS_NMS_STAT).empty());
  Seconds(1);
  r = Take(IPKTS_NMS_STAT);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(Be(r[0].Body(), 14, 2), 1u) << "Report counts the reports sent before";
  EXPECT_EQ(NmsStatData[0].used, 0);
  Seconds(30);
  EXPECT_TRUE(Take(IPKTS_NMS_STAT).empty());
}

TEST_F(Nms, StartChecksSlotsAndStop) {
  NetDev(kNetDev);
  // Missing or short IEs drop the request without an answer.
  const Bytes bad[] = {
      gwtest::Cat({Ie(1, {1, 2, 3}), Ie(2, {1}), Ie(3, {1}), Ie(4, {1}), Ie(5, {0, 2})}),  // MSID short
      gwtest::Cat({Ie(1, {1, 2, 3, 4}), Ie(2, {1}), Ie(3, {1}), Ie(5, {0, 2})}),           // no period
      gwtest::Cat({Ie(1, {1, 2, 3, 4}), Ie(2, {1}), Ie(3, {1}), Ie(4, {1}), Ie(5, {2})}),  // count short
      gwtest::Cat({Ie(1, {1, 2, 3, 4}), Ie(3, {1}), Ie(4, {1}), Ie(5, {0, 2})}),           // no indication
      Start(4, 1, 2),                                                                     // item 4
      Start(2, 1, 2, Ie(0x30, {3})),                                                      // target 3
  };
  for (const Bytes& b : bad) {
    Deliver(IPKTS_NMS_STAT, b);
    EXPECT_TRUE(Take(IPKTS_NMS_STAT).empty());
  }
  for (int i = 0; i < NMS_SLOTS; ++i) EXPECT_EQ(NmsStatData[i].used, 0) << i;
  // Five slots, then the sixth start is refused.
  for (std::uint8_t i = 0; i < 6; ++i) {
    const std::uint8_t id[4] = {0, 0, 0, i};
    // A count of 9 keeps each slot in use after its immediate report, so the slots fill up in
    // order and slot i holds the MSID ending in i.
    Deliver(IPKTS_NMS_STAT, Start(1, 0, 9, {}, id));
    EXPECT_EQ(Take(IPKTS_NMS_STAT).size(), i < 5 ? 1u : 0u) << int(i);
  }
  EXPECT_EQ(NmsStatData[4].Period, 1) << "period 0 is taken as 1";
  EXPECT_EQ(NmsStatData[4].Timer, 10);
  // A stop with an unknown MSID changes nothing; a known one reports once
  // more and frees its slot.
  Deliver(IPKTS_NMS_STAT, gwtest::Cat({Ie(1, {9, 9, 9, 9}), Ie(2, {0})}));
  EXPECT_TRUE(Take(IPKTS_NMS_STAT).empty());
  // The stop sends its last report at once, without waiting for the period. It matches by MSID, so
  // slot 3 stays in use.
  Deliver(IPKTS_NMS_STAT, gwtest::Cat({Ie(1, {0, 0, 0, 2}), Ie(2, {0})}));
  auto r = Take(IPKTS_NMS_STAT);
  ASSERT_EQ(r.size(), 1u);
  const Bytes body = r[0].Body();
  EXPECT_EQ(Bytes(body.begin() + 2, body.begin() + 6), (Bytes{0, 0, 0, 2}));
  EXPECT_EQ(NmsStatData[2].used, 0);
  EXPECT_EQ(NmsStatData[3].used, 1);
}

TEST_F(Nms, VoiceTargetListOnTheFourPortBoardAndCounterEight) {
  UseBoard(4);
  for (int p : {4, 5, 6}) {
    g_aiConnId[p] = p;
    g_voice[p] = Bytes(NMS_VOICE_REPLY, 0);
  }
  const auto set = [](int conn, std::uint32_t base) {
    Bytes& b = g_voice[conn];
    // Offsets in the order of the report's counters. The third and fourth words add up to counter
    // 3, the last six to counter 8, and the others stand alone. The last word ends at 176 + 4 =
    // 180, which is NMS_VOICE_REPLY_MIN.
    const std::size_t offs[] = {56, 76, 64, 84, 96, 100, 104, 116, 156, 160, 164, 168, 172, 176};
    for (std::size_t i = 0; i < std::size(offs); ++i) Put32(b, offs[i], base + static_cast<std::uint32_t>(i));
  };
  set(4, 100);
  set(5, 1000);
  set(6, 50000);  // not listed
  // The list 0, 1 on the 4-port board names ports 4 and 5; 9 ends it.
  Deliver(IPKTS_NMS_STAT, Start(2, 1, 3, gwtest::Cat({Ie(0x30, {2}), Ie(0x31, {0, 1, 9, 2})})));
  EXPECT_EQ(NmsStatData[0].Channel, 0x30u);
  auto r = Take(IPKTS_NMS_STAT);
  ASSERT_EQ(r.size(), 1u);
  Bytes body = r[0].Body();
  ASSERT_EQ(body.size(), 50u);
  // First readings are added whole.
  const auto counters = [](std::uint32_t b) {
    std::uint32_t c8 = 0;
    for (std::uint32_t i = 8; i < 14; ++i) c8 += b + i;
    return std::vector<std::uint32_t>{b, b + 1, (b + 2) + (b + 3), b + 4, b + 5, b + 6, b + 7, c8};
  };
  auto a = counters(100), b = counters(1000);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(Be(body, 18 + 4 * i, 4), a[i] + b[i]) << i;
  EXPECT_EQ(Be(body, 18 + 28, 4), b[7]) << "counter 8 is set by the port gathered last";
  // The DSP's counters grow by 7 on port 4 (by 7 in each word): counters 1
  // to 7 add the change, counter 8 is the change only.
  set(4, 107);
  g_voice.erase(5);  // port 5 answers nothing this time
  Seconds(10);
  r = Take(IPKTS_NMS_STAT);
  ASSERT_EQ(r.size(), 1u);
  body = r[0].Body();
  // Counter 3 sums two words and grows by 14, counter 8 sums six and grows by 42. Port 5 doesn't
  // answer, so its earlier share stays in counters 1 to 7 and it doesn't overwrite counter 8.
  const std::uint32_t grow[8] = {7, 7, 14, 7, 7, 7, 7, 42};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(Be(body, 18 + 4 * i, 4), a[i] + b[i] + grow[i]) << i;
  EXPECT_EQ(Be(body, 18 + 28, 4), 42u) << "counter 8 is the change since the last reading";
  // A reply too short for its highest word is no reply.
  g_voice[4].resize(NMS_VOICE_REPLY_MIN - 1);
  Seconds(10);
  r = Take(IPKTS_NMS_STAT);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(Be(r[0].Body(), 18, 4), a[0] + b[0] + 7) << "unchanged";
}

TEST_F(Nms, FaxWordsAndTheFoldBeforeAConnectionGoes) {
  g_aiConnId[2] = 2;
  g_fax[2] = Bytes(NMS_FAX_REPLY, 0);
  // A reference into the map, so later writes through f change what the next query returns.
  Bytes& f = g_fax[2];
  // Eight words from offset 36 fill counters 1 to 8. Counter 9 is the 16-bit value at 22, counters
  // 10 and 11 come from 24 and 28, and counter 12 from 78, whose end at 82 sets NMS_FAX_REPLY_MIN.
  for (int i = 0; i < 8; ++i) Put32(f, 36 + 4 * i, 10u + static_cast<std::uint32_t>(i));
  f[22] = 0x34;
  f[23] = 0x12;
  Put32(f, 24, 0xAABBCCDD);
  Put32(f, 28, 5);
  Put32(f, 78, 77);
  Deliver(IPKTS_NMS_STAT, Start(3, 1, 5, Ie(0x30, {1})));
  auto r = Take(IPKTS_NMS_STAT);
  ASSERT_EQ(r.size(), 1u);
  Bytes body = r[0].Body();
  ASSERT_EQ(body.size(), 66u);
  const std::uint32_t want[12] = {10, 11, 12, 13, 14, 15, 16, 17, 0x1234, 0xAABBCCDD, 5, 77};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(Be(body, 18 + 4 * i, 4), want[i]) << i;
  // The connection goes: its growth is folded in and it starts afresh.
  Put32(f, 36, 15);
  // The last reading was 10 and the word is now 15, so 5 is added to the slot's 10.
  gatherFaxStat(2);
  EXPECT_EQ(NmsFaxData[0][0], 15u);
  EXPECT_EQ(tmpFaxData[0][2][0], 0u);
  // With the last reading cleared, 3 counts whole and 15 becomes 18. Measured against a kept 15 it
  // would be a drop, and the total would be wrong.
  Put32(f, 36, 3);  // the next connection's first reading
  Seconds(10);
  r = Take(IPKTS_NMS_STAT);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(Be(r[0].Body(), 18, 4), 18u);
}

TEST_F(Nms, LineControlBlockStatesAndTheFourPortStatus) {
  UseBoard(4);
  g_aiConnId[5] = 5;
  // with_list tells an empty port list (tag 2, length 0) from no list at all; both are tried
  // below.
  const auto ctrl = [&](std::uint8_t item, const Bytes& ports = {}, bool with_list = false) {
    Deliver(IPKTS_LINE_CONTROL, with_list ? gwtest::Cat({Ie(1, {item}), Ie(2, ports)}) : Ie(1, {item}));
  };
  const auto states = [] {
    Bytes b;
    for (auto& s : g_oBlkChannel) b.push_back(s.load());
    return b;
  };
  // Item 5 blocks all of the board's ports, here 4 to 7, and leaves 0 to 3 alone. Port 5 has a
  // connection and so gets 1.
  ctrl(5);
  EXPECT_EQ(states(), (Bytes{0, 0, 0, 0, 2, 1, 2, 2})) << "a busy port 1, idle ports 2";
  ctrl(1);
  auto r = Take(IPKTS_LINE_CONTROL);
  ASSERT_EQ(r.size(), 1u);
  // The states of ports 4 to 7 come first, as 2, 1, 2, 2, in the positions a port list calls 0 to
  // 3.
  EXPECT_EQ(r[0].Body(), (Bytes{1, 1, 1, 2, 4, 0xFF, 0xFF, 0xFF, 0xFF, 3, 1, 1, 4, 8, 2, 1, 2, 2, 0, 0, 0, 0, 0}));
  // Unblock the listed 0 and 2 (ports 4 and 6); 4 ends the list.
  ctrl(2, {0, 2, 4, 1}, true);
  EXPECT_EQ(states(), (Bytes{0, 0, 0, 0, 0, 1, 0, 2}));
  ctrl(3, {}, true);
  EXPECT_EQ(states(), (Bytes{0, 0, 0, 0, 0, 1, 0, 2})) << "an empty list changes nothing";
  ctrl(3);
  EXPECT_EQ(states(), (Bytes{0, 0, 0, 0, 0, 1, 0, 2})) << "no list";
  ctrl(3, {0}, true);
  EXPECT_EQ(states(), (Bytes{0, 0, 0, 0, 2, 1, 0, 2}));
  ctrl(6, {2}, true);  // an idle port: nothing to release
  ctrl(7);
  ctrl(8);
  // Item 4 unblocks every port, whether its state was 1 or 2.
  ctrl(4);
  EXPECT_EQ(states(), Bytes(8, 0));
  EXPECT_TRUE(g_sent.empty());
}

TEST_F(Nms, AlertQueueHoldsTenAndTheFlushSendsThem) {
  for (int i = 0; i < NMS_ALERTS; ++i) EXPECT_EQ(queueAlert(3, 255, static_cast<std::uint16_t>(0x100 + i)), 1);
  EXPECT_EQ(queueAlert(5, 1, 2), 0) << "full: lost";
  g_sent.clear();
  Seconds(1);
  auto r = Take(0x92);
  ASSERT_EQ(r.size(), 10u);
  // Class, detail and big-endian value, each in its own IE. The fourth alert queued is the fourth
  // sent, with value 0x103.
  EXPECT_EQ(r[3].Body(), (Bytes{1, 1, 3, 2, 1, 255, 3, 2, 0x01, 0x03}));
  Seconds(1);
  EXPECT_TRUE(Take(0x92).empty());
  EXPECT_EQ(queueAlert(0x105, 7, 0xBEEF), 1);
  Seconds(1);
  r = Take(0x92);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Body(), (Bytes{1, 1, 5, 2, 1, 7, 3, 2, 0xBE, 0xEF})) << "the class's low byte";
}

TEST_F(Nms, ALinkUpAnnouncesTheGatewayUnlessTheMainLoopIsEnding) {
  // The fixture doesn't reset these two, so the test saves them and puts them back for later
  // tests.
  const std::uint8_t exit0 = g_bMainExit.load();
  const std::uint32_t link0 = g_dwLinkStatus.load();
  struct Case {
    std::uint8_t exit;
    std::uint32_t link;
    std::size_t keepalives;
  } cases[] = {{0, 1, 1}, {1, 1, 0}, {0, 0, 0}};
  for (const Case& c : cases) {
    g_bMainExit = c.exit;
    g_dwLinkStatus = c.link;
    // Set again for each case, because the duty clears it even when nothing is announced.
    g_bLinkEvent = 1;
    g_sent.clear();
    g_dwMainTick = 1;  // no statistics duty on this tick
    accmulateVoicestat();
    EXPECT_EQ(Take(IPKTS_KEEPALIVE).size(), c.keepalives) << "exit " << int(c.exit) << " link " << c.link;
    EXPECT_EQ(g_bLinkEvent.load(), 0) << "the event is taken either way";
  }
  g_bMainExit = exit0;
  g_dwLinkStatus = link0;
}

TEST_F(Nms, AlertsFromTheReceiveThreadArriveWhole) {
  // The DSP receive thread queues while the tick flushes: every alert is
  // sent once with its own fields.
  constexpr int kAlerts = 2000;
  std::atomic<bool> done{false};
  std::thread rx([&] {
    for (int i = 0; i < kAlerts;) {
      // The value is repeated in the other fields: 1999 is 0x07CF, so class 0xCF and detail 7. An
      // entry sent half written would disagree with itself. i moves on only after a successful
      // queueing, so a full queue delays an alert but doesn't lose it.
      if (queueAlert(static_cast<std::uint16_t>(i & 0xFF), static_cast<std::uint8_t>(i >> 8),
                     static_cast<std::uint16_t>(i)) == 1)
        ++i;
      else
        std::this_thread::yield();
    }
    done = true;
  });
  std::vector<int> seen;
  const auto collect = [&] {
    for (const Sent& s : g_sent) {
      if (s.Code() != 0x92) continue;
      const Bytes b = s.Body();
      const int v = b[8] << 8 | b[9];
      EXPECT_EQ(b[2], v & 0xFF);
      EXPECT_EQ(b[5], v >> 8);
      seen.push_back(v);
    }
    g_sent.clear();
  };
  while (!done) {
    flushAlertQueue();
    collect();
  }
  rx.join();
  // Alerts may have been queued after the loop's last flush and before done was seen, so one more
  // flush is needed once the thread has ended.
  flushAlertQueue();
  collect();
  // Arrival order is not part of the test. The exact size and seen[i] == i together show that each
  // alert came once.
  std::sort(seen.begin(), seen.end());
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kAlerts));
  for (int i = 0; i < kAlerts; ++i) ASSERT_EQ(seen[i], i);
}

TEST(NmsHelpers, NetDevNameAndSwapToNet) {
  // A colon after digits belongs to the name, as in the alias eth0:1, but digits followed by a
  // space are already the first counter. A line without a colon is all name, and the rest is
  // empty.
  const std::tuple<const char*, const char*, const char*> lines[] = {
      {"  eth0: 1 2", "eth0", " 1 2"},
      {"  eth0:12345 6", "eth0", "12345 6"},
      {"eth0:1: 7 8", "eth0:1", " 7 8"},
      {"  veth0: 5", "veth0", " 5"},
      {"eth0", "eth0", ""},
  };
  for (const auto& [line, name, rest] : lines) {
    char n[128];
    EXPECT_STREQ(NetDevName(n, line), rest) << line;
    EXPECT_STREQ(n, name) << line;
  }
  char n[128];
  const std::string longname(300, 'x');
  NetDevName(n, longname.c_str());
  // 127 characters and the terminator fill the 128-byte buffer; the rest of the name is cut.
  EXPECT_EQ(std::strlen(n), 127u);
  std::uint8_t out[8] = {};
  const std::uint64_t v = 0x0102030405060708ull;
  SwapToNet(out, &v, 8);
  EXPECT_EQ(Bytes(out, out + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  const std::uint16_t h = 0xA1B2;
  SwapToNet(out, &h, 2);
  EXPECT_EQ(out[0], 0xA1);
  std::uint8_t keep[3] = {9, 9, 9};
  SwapToNet(keep, &v, 3);
  EXPECT_EQ(Bytes(keep, keep + 3), (Bytes{9, 9, 9})) << "other sizes write nothing";
}

}  // namespace
