// The status reply byte for byte on both boards, the host RTP port table it
// fills, the power-supply report, and the SMS messages to and from the call
// server.
#include <arpa/inet.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/gw_attrs.h"
#include "gateway/ipkts_test_fixture.h"

namespace {

using gwtest::Bytes;
using gwtest::Cat;

// The tests trigger a report, by delivering a call-server message or by calling the function
// directly, and compare what lands in g_sent with bodies written out by hand. The fixture gives
// each port its own call id, so the first four bytes of a captured message show which port it was
// sent for. It also zeroes the host RTP port table and turns the cabinet check off, so a test sees
// just the changes it causes itself.
class Reports : public gwtest::CallControl {
 protected:
  Reports() {
    // The board status byte comes from the GPIO driver.
    testing::internal::CaptureStdout();
    // What the driver prints while starting is captured and dropped.
    TKRB_InitGPIO();
    testing::internal::GetCapturedStdout();
    UseBoard(8);
    g_ucCabinetCheck = 0;
    for (int p = 0; p < GW_MAX_PORTS; ++p) g_awHostRtpPort[p][0] = g_awHostRtpPort[p][1] = 0;
    // Port 5, for example, gets 0xA0B0C005.
    for (int p = 0; p < GW_MAX_PORTS; ++p) g_adwCallId[p] = 0xA0B0C000u + static_cast<std::uint32_t>(p);
  }
  ~Reports() override { GW_SetGpioDevice(nullptr); }
  // The id's bytes as they stand in memory, which is how the message header carries them.
  static Bytes CallIdOf(int port) {
    const std::uint32_t id = g_adwCallId[port];
    const auto* b = reinterpret_cast<const std::uint8_t*>(&id);
    return Bytes(b, b + 4);
  }
};

// The status reply as the call server reads it.
const Bytes kTail = {
    0x01, 6, 0x02, 0x00, 0x00, 0x10, 0x10, 0x37,  // MAC
    0x02, 4, 10, 10, 10, 20,                      // IP
    0x07, 2, 0x15, 0xD4,                          // 5588
};
// The text lengths 4 and 11 count the characters alone, with no terminating zero.
const Bytes kVersion = {0x0C, 4, '6', '0', 'B', 'e', 0x37, 11, '(', '1', '8', '/', 'D', 'E', 'C', '/', '1', '2', ')',
                        0x43, 1, 8};

// rtp and rtcp are element values without tag and length; size is the whole body, all elements
// included.
struct StatusCase {
  int ports;
  Bytes rtp, rtcp;
  std::size_t size;
};

TEST_F(Reports, StatusReplyByteForByteOnBothBoards) {
  // Port numbers on the wire start at 1. The 4-port board uses ports 4 to 7, so its list opens
  // with 5 and 8002 + 4 * 4 = 8018, which is 0x1F52.
  const std::vector<StatusCase> cases = {
      {8,
       {1, 0x1F, 0x42, 0x1F, 0x44, 2, 0x1F, 0x46, 0x1F, 0x48, 3, 0x1F, 0x4A, 0x1F, 0x4C, 4, 0x1F, 0x4E, 0x1F, 0x50,
        5, 0x1F, 0x52, 0x1F, 0x54, 6, 0x1F, 0x56, 0x1F, 0x58, 7, 0x1F, 0x5A, 0x1F, 0x5C, 8, 0x1F, 0x5E, 0x1F, 0x60},
       {1, 0x1F, 0x43, 0x1F, 0x45, 2, 0x1F, 0x47, 0x1F, 0x49, 3, 0x1F, 0x4B, 0x1F, 0x4D, 4, 0x1F, 0x4F, 0x1F, 0x51,
        5, 0x1F, 0x53, 0x1F, 0x55, 6, 0x1F, 0x57, 0x1F, 0x59, 7, 0x1F, 0x5B, 0x1F, 0x5D, 8, 0x1F, 0x5F, 0x1F, 0x61},
       138},
      {4,
       {5, 0x1F, 0x52, 0x1F, 0x54, 6, 0x1F, 0x56, 0x1F, 0x58, 7, 0x1F, 0x5A, 0x1F, 0x5C, 8, 0x1F, 0x5E, 0x1F, 0x60},
       {5, 0x1F, 0x53, 0x1F, 0x55, 6, 0x1F, 0x57, 0x1F, 0x59, 7, 0x1F, 0x5B, 0x1F, 0x5D, 8, 0x1F, 0x5F, 0x1F, 0x61},
       98},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.ports);
    UseBoard(c.ports);
    gwtest::g_sent.clear();
    // Sets the simulated status byte that must come back in element 0x39 and in g_ucServiceByte.
    ASSERT_EQ(root_.sim().Command("status 5a"), "ok\n");
    // The request carries the board's call id, yet the reply must carry the first port's.
    gwtest::Deliver(gwtest::Msg(IPKTS_CALLID_BOARD, IPKTS_STATUS, {}));
    ASSERT_EQ(gwtest::g_sent.size(), 1u);
    const gwtest::Sent& s = gwtest::g_sent[0];
    EXPECT_EQ(s.Code(), 0x00);
    const int first = 8 - c.ports;
    EXPECT_EQ(Bytes(s.msg.begin(), s.msg.begin() + 4), CallIdOf(first));
    const Bytes want = Cat({{0x06, 1, 0x72, 0x17, static_cast<std::uint8_t>(5 * c.ports)}, c.rtp,
                            {0x18, static_cast<std::uint8_t>(5 * c.ports)}, c.rtcp, kTail,
                            {0x08, 1, static_cast<std::uint8_t>(c.ports)}, kVersion, {0x39, 1, 0x5A},
                            {0x7F, 3, 3, 1, 1}});
    EXPECT_EQ(s.Body(), want);
    EXPECT_EQ(s.Body().size(), c.size);
    EXPECT_EQ(g_ucServiceByte, 0x5A);
    for (int p = 0; p < GW_MAX_PORTS; ++p) {
      SCOPED_TRACE(p);
      // Rows below the first port must still be zero, which shows that the reply fills just the
      // ports it lists.
      EXPECT_EQ(ntohs(g_awHostRtpPort[p][0]), p >= first ? 8002 + 4 * p : 0);
      EXPECT_EQ(ntohs(g_awHostRtpPort[p][1]), p >= first ? 8004 + 4 * p : 0);
    }
    EXPECT_NE(gwtest::TakeConsole().find(c.ports == 8 ? "Status_IPKTS_Msg : len=138" : "Status_IPKTS_Msg : len=98"),
              std::string::npos);
    // Without this the 8-port case would leave ports 0 to 3 filled and fail the zero check of the
    // 4-port case.
    for (auto& row : g_awHostRtpPort) row[0] = row[1] = 0;
  }
}

TEST_F(Reports, PowerSupplyFramesGoOutOnlyWhileTheCabinetCheckIsOn) {
  // The kept texts outlive a fixture, so leftovers from earlier calls would spoil the exact list
  // compared below.
  PsuMon_IPKTS_ClearGiven();
  EXPECT_EQ(PsuMon_IPKTS_Msg(10, "MC005 AC O"), 0);
  EXPECT_TRUE(gwtest::g_sent.empty());
  // Item 6 with value 1 inside the 0x7F container turns the cabinet check on; the same item with 0
  // turns it off further down.
  gwtest::Deliver(gwtest::Msg(IPKTS_CALLID_BOARD, IPKTS_BOARD_ATTR, {0x7F, 3, 6, 1, 1}));
  EXPECT_EQ(PsuMon_IPKTS_Msg(10, "MC005 AC O"), 1);
  ASSERT_EQ(gwtest::g_sent.size(), 1u);
  const gwtest::Sent& s = gwtest::g_sent[0];
  EXPECT_EQ(s.Code(), 0x01);
  EXPECT_EQ(Bytes(s.msg.begin(), s.msg.begin() + 4), CallIdOf(0));
  // The container length 12 is the 10 characters plus the sub tag 7 and the inner length.
  EXPECT_EQ(s.Body(), (Bytes{0x7F, 12, 7, 10, 'M', 'C', '0', '0', '5', ' ', 'A', 'C', ' ', 'O'}));
  // Both frames are kept for whoever looks, sent or not.
  EXPECT_EQ(PsuMon_IPKTS_Given(), (std::vector<std::string>{"MC005 AC O", "MC005 AC O"}));
  gwtest::Deliver(gwtest::Msg(IPKTS_CALLID_BOARD, IPKTS_BOARD_ATTR, {0x7F, 3, 6, 1, 0}));
  EXPECT_EQ(PsuMon_IPKTS_Msg(3, "MC1"), 0);
  // Still the one message from before: the last frame was not sent.
  EXPECT_EQ(gwtest::g_sent.size(), 1u);
}

// Builds the expected element apart from the code under test; v must be at most 255 bytes, or the
// length byte wraps.
Bytes Ie(std::uint8_t tag, const std::string& v) {
  Bytes b(2 + v.size());
  b[0] = tag;
  b[1] = static_cast<std::uint8_t>(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) b[2 + i] = static_cast<std::uint8_t>(v[i]);
  return b;
}

TEST_F(Reports, AReceivedSmsTextOverOneElementGoesInConsecutiveElements) {
  struct Case {
    std::size_t length;
    std::vector<std::size_t> parts;
  };
  // The lengths sit at the edges: none, exactly one full element, one byte over, and 255 + 255 +
  // 90 = 600.
  for (const Case& c : std::vector<Case>{{0, {0}}, {255, {255}}, {256, {255, 1}}, {600, {255, 255, 90}}}) {
    SCOPED_TRACE(c.length);
    gwtest::g_sent.clear();
    std::string text;
    // 255 is not a multiple of 26, so the second part starts with V instead of A, and parts
    // swapped or repeated would show.
    for (std::size_t i = 0; i < c.length; ++i) text.push_back(static_cast<char>('A' + i % 26));
    ASSERT_EQ(SmsData_IPKTS_Msg(3, 0x11, text.data(), static_cast<std::uint16_t>(c.length)), 0);
    ASSERT_EQ(gwtest::g_sent.size(), 1u);
    EXPECT_EQ(gwtest::g_sent[0].Code(), 0xB9);
    EXPECT_EQ(Bytes(gwtest::g_sent[0].msg.begin(), gwtest::g_sent[0].msg.begin() + 4), CallIdOf(3));
    Bytes want = Cat({{0x51, 1, 0x11}, {0x52, 1, 1}});
    std::size_t at = 0;
    for (std::size_t n : c.parts) {
      want = Cat({want, Ie(0x56, text.substr(at, n))});
      at += n;
    }
    // No message slot yet: a blank stamp and no centre number.
    want = Cat({want, {0x53, 8, 0, 0, 0, 0, 0, 0, 0, 0}, {0x54, 0}});
    EXPECT_EQ(gwtest::g_sent[0].Body(), want);
  }
  // What cannot fit the 1024-byte message is not sent cut.
  gwtest::g_sent.clear();
  // Four text elements make 1008 bytes and the other elements 18, so the body alone is 1026, over
  // the limit even before the header.
  const std::string big(1000, 'x');
  EXPECT_EQ(SmsData_IPKTS_Msg(3, 0, big.data(), 1000), -1);
  EXPECT_TRUE(gwtest::g_sent.empty());
}

TEST_F(Reports, SmsResultCarriesTheStatus) {
  // Port and status differ from those of the other SMS test, so a fixed value in the code would
  // not pass.
  ASSERT_EQ(SmsResult_IPKTS_Msg(5, 0x42), 0);
  ASSERT_EQ(gwtest::g_sent.size(), 1u);
  EXPECT_EQ(gwtest::g_sent[0].Code(), 0xBA);
  EXPECT_EQ(gwtest::g_sent[0].Body(), (Bytes{0x51, 1, 0x42}));
  EXPECT_EQ(Bytes(gwtest::g_sent[0].msg.begin(), gwtest::g_sent[0].msg.begin() + 4), CallIdOf(5));
}

TEST_F(Reports, SmsReceptionOrderStopsTheToneOnlyWithAProtocol) {
  const std::uint8_t id[4] = {0x02, 0xC0, 0xB0, 0xA0};  // port 2's call id as it stands in memory
  // Any nonzero value marks a tone as playing; the order must leave it alone or clear it to 0.
  g_aucCurTone[2] = 9;
  // This body holds a 0x51 element but no 0x50, the one the order looks for.
  gwtest::Deliver(gwtest::Msg(id, IPKTS_SMS_RECV, {0x51, 1, 1}));
  EXPECT_EQ(g_aucCurTone[2], 9) << "no protocol: nothing happens";
  gwtest::Deliver(gwtest::Msg(id, IPKTS_SMS_RECV, {0x50, 1, 1}));
  EXPECT_EQ(g_aucCurTone[2], 0);
}

}  // namespace
