// The SMS call's start and end on the message store, against the simulated
// DSP in process: a reception started by centre number, the dialling of a
// message to send in each protocol with its time-outs (the test ticks the
// SMS timers itself), the refusal of an order that does not fit, and the
// reports to the call server with their IEs.
#include "trunk/sms_delivery_test_fixture.h"

namespace {

using namespace smstest;
using gwtest::Bytes;

// ---- the start of a reception -------------------------------------------------

TEST_F(SmsDelivery, ReceptionStartsOnTheWholeCentreNumber) {
  struct Case {
    const char* what;
    const char* number;  // nullptr: the port's last caller id
    const char* lastCid;
    int protocolArg;
    int result;
    const char* centre;  // as stored
    int protocol;        // as logged
  } cases[] = {
      {"protocol 1 centre, whatever is asked", "0421200", "", 3, 0, "0421200", 1},
      {"protocol 2 centre", "900716801", "", 1, 0, "900716801", 2},
      {"KT centre", "01549", "", 1, 0, "01549", 3},
      {"one more digit is no centre", "04212001", "", 1, 1, nullptr, 0},
      {"a prefix is no centre", "042120", "", 1, 1, nullptr, 0},
      {"an empty number is no centre", "", "", 1, 1, nullptr, 0},
      {"no number: the last caller id, the protocol asked", nullptr, "0123456789", 2, 0, "0123456789", 2},
      {"no number and no caller id yet", nullptr, "", 3, 0, "", 3},
      {"no number, protocol 0", nullptr, "0421200", 0, 1, nullptr, 0},
      {"no number, protocol 4", nullptr, "0421200", 4, 1, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    smsInitStore();
    PSTN_SendCallerID(2, c.lastCid, nullptr, static_cast<std::uint8_t>(std::strlen(c.lastCid)), 0);
    gwtest::TakeConsole();
    const int cursor = smsStoreCursor();
    EXPECT_EQ(SMS_startRcvByCid(2, static_cast<std::uint8_t>(c.protocolArg), c.number), c.result);
    const std::string log = gwtest::TakeConsole();
    if (c.result != 0) {
      const std::string shown = c.number ? c.number : c.lastCid;
      EXPECT_THAT(log, ::testing::HasSubstr("CID number : port=2, smscid=" + shown + "\n"));
      EXPECT_EQ(smsStoreCursor(), cursor) << "no slot taken";
      EXPECT_EQ(smsStatus[2].load(), 0);
      continue;
    }
    const int slot = LoggedSlot(log, c.centre, c.protocol);
    ASSERT_EQ(slot, cursor) << log;
    const SmsMsgSlot& s = g_smsMsgStore[slot];
    EXPECT_STREQ(s.centre, c.centre);
    EXPECT_EQ(s.centreLen, std::strlen(c.centre));
    EXPECT_EQ(s.direction, SMS_DIR_RECEIVED);
    EXPECT_EQ(s.port, 2);
    EXPECT_NE(s.time, 0);
    smsClearPortState(2);
  }
}

// The call server's 0xB0 carries no number: the port's last caller id is
// the centre number and the protocol is IE 0x50's.
TEST_F(SmsDelivery, TheServersReceiveOrderTakesTheLastCallerId) {
  const std::uint8_t id[4] = {0x12, 0x00, 0xA8, 0xC0};  // port 2's call id in memory order
  PSTN_SendCallerID(2, "0123456", nullptr, 7, 0);
  gwtest::TakeConsole();
  gwtest::Deliver(gwtest::Msg(id, 0xB0, {0x50, 1, 3}));
  const std::string log = gwtest::TakeConsole();
  const int slot = LoggedSlot(log, "0123456", 3);
  ASSERT_EQ(slot, 0) << log;
  EXPECT_STREQ(g_smsMsgStore[0].centre, "0123456");
  EXPECT_EQ(g_smsMsgStore[0].port, 2);
}

// Without a free slot there is no SMS call: the port stays a trunk, and a
// port already in a call keeps its call.
TEST_F(SmsDelivery, ReceptionWithoutASlotOrOnABusyPortDoesNotStart) {
  for (int i = 0; i < SMS_MAX_SLOTS; ++i) ASSERT_GE(smsAllocMsg(), 0);
  gwtest::TakeConsole();
  EXPECT_EQ(SMS_startRcvByCid(3, 1, "0421200"), 1);
  const std::string log = gwtest::TakeConsole();
  EXPECT_THAT(log, ::testing::HasSubstr("[SMS_Err] SMS Data Buffer Allocation Fail.\n"));
  EXPECT_THAT(log, ::testing::HasSubstr("          XXX release connection.....\n"));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("SMSCId")));
  EXPECT_EQ(smsStatus[3].load(), 0);
  EXPECT_EQ(smsCurMsgId[3].load(), -1);
  EXPECT_EQ(smsPortSlot(3), nullptr);

  smsInitStore();
  smsStatus[3] = SMS_ST_DATA_SENT;
  smsCurMsgId[3] = smsAllocMsg();
  EXPECT_EQ(SMS_startRcvByCid(3, 1, "0421200"), 1);
  EXPECT_EQ(smsStoreCursor(), 1) << "no second slot";
  EXPECT_EQ(smsStatus[3].load(), SMS_ST_DATA_SENT);
  EXPECT_EQ(smsCurMsgId[3].load(), 0);
}

// ---- the address block of a send order ---------------------------------------

TEST_F(SmsDelivery, AddressBlockEntries) {
  const std::string d40(40, '7');
  const std::string d31(31, '7');
  struct Case {
    const char* what;
    std::string block;
    int result;
    std::string peer;
    std::vector<std::string> more;
  } cases[] = {
      {"none", "", -1, "untouched", {}},
      {"a lone entry", "\x03" "123", 0, "123", {}},
      {"seven entries: the peer and five, the seventh ignored",
       "\x01" "1\x02" "22\x01" "3\x01" "4\x01" "5\x01" "6\x01" "7", 5, "1", {"22", "3", "4", "5", "6"}},
      {"an entry past the end ends the walk", "\x02" "11\x05" "22", 0, "11", {}},
      {"a first entry past the end: none", "\x09" "123", -1, "untouched", {}},
      {"a zero length byte ends the block", std::string("\x01" "1\x00\x01" "2", 5), 0, "1", {}},
      {"over-long entries are cut to 31 digits", std::string(1, char(40)) + d40 + std::string(1, char(40)) + d40 +
                                                     "\x01" "9",
       2, d31, {d31, "9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SmsMsgSlot s{};
    std::strcpy(s.peer, "untouched");
    s.moreAddrCount = 4;
    EXPECT_EQ(smsTakeAddressBlock(&s, c.block.data(), c.block.size()), c.result);
    EXPECT_EQ(std::string(s.peer), c.peer);
    ASSERT_EQ(s.moreAddrCount, c.more.size());
    for (std::size_t i = 0; i < c.more.size(); ++i) {
      EXPECT_EQ(std::string(s.moreAddr[i]), c.more[i]) << i;
      EXPECT_EQ(s.moreAddrLen[i], c.more[i].size()) << i;
    }
  }
}

// ---- dialling -------------------------------------------------------------------

TEST_F(SmsDelivery, DiallingTakesTheMessageAndPlaysTheDigitsInOrder) {
  ASSERT_EQ(Vapi_Create_Channel(4), 0);
  for (const int protocol : {1, 2, 3}) {
    SCOPED_TRACE(protocol);
    Reset();
    ASSERT_EQ(SMSDTMFGen(4, protocol, "1*#0", "\x03" "555\x02" "66", "777", "hello"), 0);
    EXPECT_EQ(smsStatus[4].load(), SMS_ST_DIALLING);
    const SmsMsgSlot* s = smsPortSlot(4);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->direction, SMS_DIR_SEND);
    EXPECT_STREQ(s->centre, "1*#0");
    EXPECT_STREQ(s->peer, "555");
    EXPECT_EQ(s->moreAddrCount, 1);
    EXPECT_STREQ(s->moreAddr[0], "66");
    EXPECT_STREQ(s->second, "777");
    EXPECT_STREQ(s->text, "hello");
    EXPECT_EQ(s->textLen, 5);
    EXPECT_EQ(s->rlen, 5);
    EXPECT_EQ(s->dcs, 0xF4);
    EXPECT_EQ(std::strspn(s->stamp, "0123456789"), 8u) << s->stamp;

    // Caller-ID detection off first; the first digit a second later.
    const auto before = DspSince();
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.back().fcode, PassThru_Row(PassThruTable::Cmd, 16).Fcode());
    Tick(99);
    EXPECT_TRUE(TonesPlayed().empty());
    Tick(1);
    EXPECT_EQ(TonesPlayed(), (std::vector<Pair>{{697, 1209}}));
    // Each tone's end brings the next digit.
    for (int i = 0; i < 3; ++i) smsGenDtmfTone(4, protocol);
    EXPECT_EQ(TonesPlayed(), (std::vector<Pair>{{697, 1209}, {941, 1209}, {941, 1477}, {941, 1336}}));
    EXPECT_EQ(smsDialIndex(4), 4);
    EXPECT_TRUE(RowsSent(4).empty()) << "no SMS template while dialling";
    // The last tone's end: the protocol's templates, and the centre is
    // given its time to answer.
    smsGenDtmfTone(4, protocol);
    const std::vector<int> want[] = {{28, 0}, {29, 1}, {3, 28}};
    EXPECT_EQ(RowsSent(4), want[protocol - 1]);
    const SmsTimer t = smsTimerRunning(4);
    EXPECT_EQ(t.flag, 1);
    if (protocol == 3) {
      EXPECT_EQ(t.callback, &SMS_done);
      EXPECT_EQ(t.reason, 96);
      EXPECT_EQ(t.ticks, 500);
    } else {
      EXPECT_EQ(t.callback, &sndSmsRel);
      EXPECT_EQ(t.reason, 99);
      EXPECT_EQ(t.ticks, 800);
    }
    EXPECT_EQ(TonesPlayed().size(), 4u) << "no further digit";
    EXPECT_TRUE(SmsReports().empty());
  }
}

// The KT acknowledge tone ending after the digits: the centre is waited
// for as in protocol 1.
TEST_F(SmsDelivery, KtAcknowledgeToneAfterTheDigits) {
  ASSERT_EQ(SMSDTMFGen(1, 3, "5", "", "", "hi"), 0);
  Tick(100);
  smsGenDtmfTone(1, 3);
  EXPECT_EQ(smsTimerRunning(1).reason, 96);
  smsStatus[1] = SMS_ST_CAS_ACK;
  ClearRows();
  smsGenDtmfTone(1, 3);
  EXPECT_EQ(RowsSent(1), (std::vector<int>{0, 28}));
  const SmsTimer t = smsTimerRunning(1);
  EXPECT_EQ(t.callback, &sndSmsRel);
  EXPECT_EQ(t.reason, 99);
  EXPECT_EQ(t.ticks, 800);
}

TEST_F(SmsDelivery, WithoutAddressBlockOrTextTheDialNumberAndTheBuiltInText) {
  ASSERT_EQ(SMSDTMFGen(5, 1, "0421200", "", "999", ""), 0);
  const SmsMsgSlot* s = smsPortSlot(5);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->peer, "0421200");
  EXPECT_STREQ(s->second, "0421200");
  EXPECT_EQ(s->moreAddrCount, 0);
  EXPECT_STREQ(s->text, SMS_DEFAULT_TEXT);
  EXPECT_STREQ(s->text, "Hi!! It's a nice day to play. Good Luck!");
  EXPECT_EQ(s->textLen, std::strlen(SMS_DEFAULT_TEXT));
}

TEST_F(SmsDelivery, TimeOutsEndTheCallWithTheirCause) {
  struct Case {
    const char* what;
    int protocol;
    const char* dial;
    int tonesEnded;  // tone ends before the silence
    int ticks;       // from the order to the end
    int cause;
  } cases[] = {
      {"a digit's tone never ends", 1, "12", 0, 100 + 200, 83},
      {"the second digit's tone never ends", 2, "12", 1, 100 + 200, 83},
      {"the KT centre does not answer", 3, "5", 1, 100 + 500, 96},
      // 8 s, then the release's own 30 ticks.
      {"the protocol 1 centre does not answer", 1, "5", 1, 100 + 800 + 30, 99},
      {"the protocol 2 centre does not answer", 2, "", 0, 100 + 800 + 30, 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    ASSERT_EQ(SMSDTMFGen(6, c.protocol, c.dial, "", "", "x"), 0);
    const int slot = smsCurMsgId[6].load();
    Tick(100);
    for (int i = 0; i < c.tonesEnded; ++i) smsGenDtmfTone(6, c.protocol);
    Tick(c.ticks - 100 - 1);
    EXPECT_TRUE(SmsReports().empty()) << "one tick early";
    Tick(1);
    EXPECT_EQ(SmsReports(), (std::vector<Report>{{0xBA, c.cause, ""}, {EVT_PSTN_LOOPLOST, -1, ""}}));
    EXPECT_EQ(smsStatus[6].load(), 0);
    EXPECT_EQ(smsCurMsgId[6].load(), -1);
    EXPECT_EQ(g_smsMsgStore[slot].occupied, 0);
    EXPECT_EQ(smsTimerRunning(6).flag, 0);
    EXPECT_EQ(smsPortStats(6).rcvNOkCnt, 1u);
    // The end takes the DSP's SMS state down and hands the release to the
    // main tick.
    const std::vector<int> rows = RowsSent(6);
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(std::vector<int>(rows.end() - 3, rows.end()), (std::vector<int>{32, 33, 34}));
    ASSERT_EQ(Vapi_Create_Channel(6), 0);
    PSTN_RunLineActions();
    EXPECT_EQ(g_aiConnId[6], -1) << "the channel destroyed on the main tick";
  }
}

// An order that does not fit the slot or its protocol's frame is refused
// before any digit.
TEST_F(SmsDelivery, AnOrderThatDoesNotFitIsRefused) {
  const std::string d7 = "0421200", d31(31, '1');
  struct Case {
    int protocol;
    std::string dial, text;
    bool refused;
  } cases[] = {
      {1, d7, std::string(255, 'a'), false},
      {1, d31, std::string(255, 'a'), true},  // with the long peer number the frame passes 252 bytes
      {1, d31, std::string(240, 'a'), false},
      {2, d7, std::string(180, 'a'), false},
      {2, d7, std::string(190, 'a'), true},   // protocol 2 carries a septet a byte
      {3, d7, std::string(200, 'a'), false},
      {3, d7, std::string(256, 'a'), true},   // over the text field
      {1, d7, std::string(150, '['), true},   // escape pairs: 300 septets, past the length byte
      {1, d7, std::string(100, '['), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "protocol " << c.protocol << ", " << c.text.size() << " x " << c.text[0]);
    Reset();
    const int r = SMSDTMFGen(7, c.protocol, c.dial.c_str(), "", "", c.text.c_str());
    Tick(101);
    if (c.refused) {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(SmsReports(), (std::vector<Report>{{0xBA, 0xD0, ""}, {EVT_PSTN_LOOPLOST, -1, ""}}));
      EXPECT_TRUE(TonesPlayed().empty());
      EXPECT_EQ(smsStatus[7].load(), 0);
      for (const SmsMsgSlot& s : g_smsMsgStore) EXPECT_EQ(s.occupied, 0);
    } else {
      EXPECT_EQ(r, 0);
      EXPECT_TRUE(SmsReports().empty());
      EXPECT_EQ(TonesPlayed().size(), 1u);
    }
  }
}

TEST_F(SmsDelivery, NoSlotNoDialling) {
  for (int i = 0; i < SMS_MAX_SLOTS; ++i) ASSERT_GE(smsAllocMsg(), 0);
  gwtest::TakeConsole();
  EXPECT_EQ(SMSDTMFGen(0, 1, "123", "", "", "x"), -1);
  EXPECT_THAT(gwtest::TakeConsole(), ::testing::HasSubstr("msgId alloc fail. no memory\n"));
  EXPECT_EQ(smsStatus[0].load(), 0);
  EXPECT_EQ(smsTimerRunning(0).flag, 0);
  EXPECT_TRUE(SmsReports().empty());
}

// ---- the end of a call and its report ----------------------------------------

// A received message in the store as the protocol receivers leave it: the
// first slot and its further parts, 8-bit texts.
struct Part {
  std::string text;
  std::uint8_t cause = 0;
};

class SmsReport : public SmsDelivery {
 protected:
  int Receive(int port, const std::vector<Part>& parts, int cause, std::uint8_t status) {
    const int first = smsAllocMsg();
    smsCurMsgId[port] = first;
    smsStatus[port] = status;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const int id = i == 0 ? first : smsAllocMsg();
      SmsMsgSlot& s = g_smsMsgStore[id];
      std::memcpy(s.text, parts[i].text.data(), parts[i].text.size());
      s.textLen = s.rlen = static_cast<std::uint8_t>(parts[i].text.size());
      s.cause = parts[i].cause;
      if (i > 0) g_smsMsgStore[first].parts[i - 1] = static_cast<std::uint8_t>(id);
    }
    SmsMsgSlot& f = g_smsMsgStore[first];
    f.direction = SMS_DIR_RECEIVED;
    f.port = static_cast<std::uint8_t>(port);
    f.dcs = 0xF6;  // 8-bit: the texts pass as they are
    f.partCount = static_cast<std::uint8_t>(parts.size());
    f.cause = static_cast<std::uint8_t>(cause);
    std::strcpy(f.centre, "0421200");
    std::strcpy(f.peer, "01012345678");
    std::memcpy(f.stamp, "12271530", 8);
    return first;
  }
};

TEST_F(SmsReport, ReceivedMessageJoinedAndReported) {
  const std::string a(100, 'a'), b(255, 'b'), c(255, 'c'), d(255, 'd'), e(200, 'e'), f(50, 'f'), g(250, 'g');
  struct Case {
    const char* what;
    std::vector<Part> parts;
    int cause;
    std::uint8_t status;
    int reported;
    std::string text;
  } cases[] = {
      {"three parts in the order received", {{"first "}, {"second ", 3}, {"third"}}, 0, SMS_ST_REL_RCVD, 0,
       "first second third"},
      {"a part past 1023 bytes is left out, a later one that fits is not", {{a}, {b}, {c}, {d}, {e}, {f}}, 0,
       SMS_ST_REL_RCVD, 0, a + b + c + d + f},
      {"within 1023 bytes but not within the message: the last part left out", {{b}, {c}, {d}, {g}}, 0,
       SMS_ST_REL_RCVD, 0, b + c + d},
      {"an incomplete message: its cause, no text", {{"lost"}}, 5, SMS_ST_RCV_MORE, 5, ""},
      {"KT: 97 after the final acknowledge is a success", {{"kt text"}}, 97, SMS_ST_ACKF_SENT, 0, "kt text"},
      {"KT: 97 otherwise is not", {{"kt text"}}, 97, SMS_ST_CAM_RCVD, 97, ""},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    Reset();
    Receive(3, cs.parts, 0, cs.status);
    SMS_done(3, cs.cause);
    ASSERT_EQ(SmsReports(), (std::vector<Report>{{0xB9, cs.reported, cs.text}, {EVT_PSTN_LOOPLOST, -1, ""}}));
    // 0x51 status, 0x52 one, the text, 0x53 the stamp, 0x54 the centre.
    const gwtest::Sent& m = gwtest::g_sent[0];
    EXPECT_EQ(Bytes(m.msg.begin(), m.msg.begin() + 4), (Bytes{0x13, 0x00, 0xA8, 0xC0}));
    const auto ies = Ies(m.Body());
    ASSERT_GE(ies.size(), 5u);
    EXPECT_EQ(ies[1], (std::pair<std::uint8_t, Bytes>{0x52, {1}}));
    EXPECT_EQ(ies[ies.size() - 2], (std::pair<std::uint8_t, Bytes>{0x53, Bytes{'1', '2', '2', '7', '1', '5', '3', '0'}}));
    EXPECT_EQ(ies.back(), (std::pair<std::uint8_t, Bytes>{0x54, Bytes{'0', '4', '2', '1', '2', '0', '0'}}));
    for (std::size_t i = 2; i + 2 < ies.size(); ++i) EXPECT_EQ(ies[i].first, 0x56);
    EXPECT_EQ(smsStatus[3].load(), 0);
    EXPECT_EQ(smsCurMsgId[3].load(), -1);
    for (const SmsMsgSlot& s : g_smsMsgStore) EXPECT_EQ(s.occupied, 0) << "the slot and all its parts freed";
  }
}

TEST_F(SmsReport, EndCountsAndReportsByDirection) {
  // A message sent: 0xBA with the cause.
  ASSERT_EQ(SMSDTMFGen(2, 1, "1", "", "", "x"), 0);
  SMS_done(2, 0);
  // A call without a slot: only the loop-lost event.
  SMS_done(2, 7);
  EXPECT_EQ(SmsReports(), (std::vector<Report>{{0xBA, 0, ""}, {EVT_PSTN_LOOPLOST, -1, ""}, {EVT_PSTN_LOOPLOST, -1, ""}}));
  EXPECT_EQ(smsPortStats(2).rcvOkCnt, 1u);
  EXPECT_EQ(smsPortStats(2).rcvNOkCnt, 1u);
  EXPECT_EQ(SMS_done(8, 0), 0);
  EXPECT_EQ(SmsReports().size(), 3u) << "no port 8";
  EXPECT_EQ(sndSMStoGUSK(2, -1), 0);
  EXPECT_EQ(sndSMStoGUSK(2, 32), 0);
  EXPECT_EQ(SmsReports().size(), 3u) << "no slot outside 0..31";
}

// ---- a further block of data --------------------------------------------------

TEST_F(SmsDelivery, FurtherDataGoesAsACallerIdMessage) {
  ASSERT_EQ(Vapi_Create_Channel(4), 0);
  struct Case {
    const char* what;
    Bytes request;
    bool connected;
    int ret;  // 0, or below 0
    std::uint8_t status;
    const char* logged;
  } cases[] = {
      {"more data follow", {0x11, 0x01, 0x41, 0x42}, true, 0, SMS_ST_MORE_SENT,
       "[SMS] rcvSmsfromGUSK Port 4 ret 0, cause 0\n"},
      {"no more data", {0x11, 0x00, 0x41}, true, 0, SMS_ST_DATA_SENT, "[XXX_SMS_NOT_YET sndReltoGUSK] file "},
      {"the DSP refuses it", Bytes(260, 0x01), true, -1, SMS_ST_DATA_SENT, "[SMS_ERR] More Data Send Error. port 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    smsStatus[4] = SMS_ST_DATA_SENT;
    ASSERT_EQ(smsTimerStart("sms", 4, 50, 0, 1, SMS_done), 0);
    ClearDspLog();
    gwtest::TakeConsole();
    const int r = rcvSmsfromGUSK(4, c.request.data(), c.request.size());
    if (c.ret == 0) {
      EXPECT_EQ(r, 0);
    } else {
      EXPECT_LT(r, 0);
    }
    EXPECT_EQ(smsStatus[4].load(), c.status);
    EXPECT_EQ(smsTimerRunning(4).flag, 0) << "the port's timer stopped";
    EXPECT_THAT(gwtest::TakeConsole(), ::testing::HasSubstr(c.logged));
    bool sent = false;
    for (const auto& s : DspSince())
      if (s.fcode == 0x8039 || s.fcode == 0x803B) sent = true;
    EXPECT_EQ(sent, c.status == SMS_ST_MORE_SENT);
    const bool more = c.request[1] != 0;
    EXPECT_EQ(RowsSent(4), more ? std::vector<int>{33} : std::vector<int>{});
    ClearRows();
  }
  smsStatus[4] = 0;
}

}  // namespace
