// The message codec, the IE walkers, the sender and the dispatcher.
#include "gateway/ipkts.h"

#include "gateway/gw_handlers.h"
#include "gateway/ipkts_test_fixture.h"
#include "gateway/ipkts_test_fuzz.h"

#include <mutex>
#include <thread>

#include <gmock/gmock.h>

namespace {

using namespace gwtest;

// --- IE walkers -------------------------------------------------------------

TEST(IpktsIe, FindWalksElementsWithinTheBody) {
  struct Case {
    const char* name;
    Bytes body;
    std::uint8_t tag;
    int at;  // offset of the hit, -1 none
  };
  // Tags below 0x80 are followed by a length byte and the value; tags from 0x80 up are a single
  // byte. An element that does not fit in the body ends the walk without a hit, even when its tag
  // is the one sought.
  const std::vector<Case> cases = {
      {"first", {0x01, 1, 9, 0x02, 0}, 0x01, 0},
      {"second", {0x01, 1, 9, 0x02, 0}, 0x02, 3},
      {"stand-alone tag found", {0x01, 1, 9, 0x85, 0x02, 0}, 0x85, 3},
      {"stand-alone tags are one byte", {0x85, 0x02, 1, 7}, 0x02, 1},
      {"value bytes are not tags", {0x03, 2, 0x02, 0x02, 0x04, 0}, 0x02, -1},
      {"absent", {0x01, 1, 9}, 0x02, -1},
      {"length byte missing", {0x01, 1, 9, 0x02}, 0x02, -1},
      {"value runs past the body", {0x02, 5, 1, 2}, 0x02, -1},
      {"walk stops at the overrun", {0x01, 9, 1, 0x02, 0}, 0x02, -1},
      {"empty", {}, 0x01, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint8_t* r = IPKTS_Find_IE(c.body.data(), c.tag, static_cast<std::uint16_t>(c.body.size()));
    EXPECT_EQ(r ? static_cast<int>(r - c.body.data()) : -1, c.at);
    const int off = IPKTS_IE_Offset(c.body.data(), c.tag, static_cast<std::uint16_t>(c.body.size()));
    if (c.at < 0) {
      // 0 can stand for "not found" because the offset is that of the byte after the element,
      // which is at least 1 for a hit.
      EXPECT_EQ(off, 0);
    } else {
      // For the second case the hit is at 3 and the element has no value: 3 + 2 + 0 = 5.
      const int size = c.tag >= 0x80 ? 1 : 2 + c.body[static_cast<std::size_t>(c.at) + 1];
      EXPECT_EQ(off, c.at + size);
    }
  }
}

TEST(IpktsIe, SubIeSearchInsideContainers) {
  chan_out_init();
  // The console channel must be open, since the discard line of one case is read back from it.
  ASSERT_EQ(chan_out_open(0, 0, 16384, 0), 0);
  // Sub-element 51 starts at offset 2 and 49 at offset 5. With two 3-byte elements in front, 49 is
  // found at 6 + 5 = 11.
  const Bytes list = {0x7F, 9, 51, 1, 1, 49, 4, 10, 10, 10, 3};
  struct Case {
    const char* name;
    Bytes body;
    std::uint8_t container, sub;
    int at;
    bool discard_line;
  };
  // The search goes on to a second container when the first lacks the sub-element. An element of
  // length 0 ends this walk, even with a matching container behind it. Sub tag 0 asks for the
  // container itself and yields nothing when that is empty.
  const std::vector<Case> cases = {
      {"sub-IE 49", Cat({Bytes{0x01, 1, 9}, Bytes{0x02, 1, 0}, list}), 0x7F, 49, 11, false},
      {"sub-IE 51", list, 0x7F, 51, 2, false},
      {"container without it, then one with it", Cat({Bytes{0x7F, 3, 50, 1, 7}, list}), 0x7F, 49, 10, false},
      {"sub tag 0: the container", Cat({{0x02, 1, 0}, list}), 0x7F, 0, 3, false},
      {"sub tag 0, empty container", {0x7F, 0}, 0x7F, 0, -1, false},
      {"sub tag 0, stand-alone tag", {0x02, 1, 0, 0x90}, 0x90, 0, 3, false},
      {"an empty element ends the walk", Cat({{0x05, 0}, list}), 0x7F, 49, -1, false},
      {"sub-IE longer than its container", {0x7F, 4, 49, 6, 10, 10}, 0x7F, 49, -1, true},
      {"container longer than the body", {0x7F, 9, 49, 1, 1}, 0x7F, 49, -1, false},
      {"no body", {}, 0x7F, 49, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint8_t* r =
        IPKTS_Find_SubIE(c.body.data(), c.container, c.sub, static_cast<std::uint16_t>(c.body.size()));
    EXPECT_EQ(r ? static_cast<int>(r - c.body.data()) : -1, c.at);
    const std::string out = TakeConsole();
    // Checked in both directions: only the sub-element that overruns its container prints the
    // line, while a container that overruns the body is dropped silently.
    EXPECT_EQ(out.find("##### discard ie(7f), remain length(06) is less than ie_len(06)\n\r") != std::string::npos,
              c.discard_line)
        << out;
  }
  chan_out_init();
}

TEST(IpktsIe, CheckSumAndHexText) {
  const std::uint8_t b[] = {0x01, 0x02, 0x03};
  // The sum is 6 and its two's complement 0xFA, so that data and checksum add up to 0 modulo 256.
  // No bytes give 0.
  EXPECT_EQ(Get_CheckSum(b, 3), 0xFA);
  EXPECT_EQ(Get_CheckSum(b, 0), 0x00);
  struct Case {
    const char* text;
    Bytes want;
  };
  // With an odd number of digits the first one makes a byte of its own: abc gives 0A BC.
  // Conversion takes the digits up to the first non-hex character, so 12x4 gives only 12 and g12
  // nothing.
  for (const Case& c : std::vector<Case>{{"abc", {0x0A, 0xBC}},
                                         {"12x4", {0x12}},
                                         {"A1b2", {0xA1, 0xB2}},
                                         {"g12", {}},
                                         {"1", {0x01}},
                                         {"", {}}}) {
    SCOPED_TRACE(c.text);
    std::uint8_t out[8] = {};
    const int n = HexStr_To_Bytes(c.text, out, static_cast<int>(std::strlen(c.text)));
    EXPECT_EQ(Bytes(out, out + n), c.want);
  }
}

// The table is indexed by the tag itself, so a missing or extra entry would shift the names after
// it. The checks near the end catch that. The end marker stands at 0x80, where the stand-alone
// tags begin.
TEST(IpktsIe, NameTableRunsInCodeOrder) {
  EXPECT_STREQ(IeNameTbl[0x00], "IE_EXPAND_00");
  EXPECT_STREQ(IeNameTbl[0x48], "IE_GW_SLOTID");
  EXPECT_STREQ(IeNameTbl[0x7F], "IE_SUB_IE");
  EXPECT_STREQ(IeNameTbl[0x80], "IPS_SYS_IE_END");
}

// --- sender -----------------------------------------------------------------

using Sender = CallControl;

TEST_F(Sender, SlotIeAndTrailerSurroundTheBody) {
  const std::uint32_t id = 0x44332211;
  g_ucGwSlot = 0x21;
  const std::uint8_t slot[2] = {0x05, 0x06};
  std::uint16_t slot_id;
  std::memcpy(&slot_id, slot, 2);
  // The id is sent as it lies in memory, so copying the bytes 05 06 into it makes them appear in
  // that order on any machine.
  g_wGwSlotId = slot_id;
  g_bLinkedStn = 1;
  const std::uint8_t body[3] = {0xA1, 0xA2, 0xA3};
  ASSERT_EQ(Send_IPKTS_Msg(1, id, 0xA0, 3, body, "10.10.10.2"), 0);
  ASSERT_EQ(g_sent.size(), 1u);
  // The length 0x0D = 13 counts the slot element (4), the body (3) and the trailer (6), but not
  // the 9-byte header. The trailer, element 0x60, repeats the call id and is sent because
  // g_bLinkedStn is set.
  EXPECT_EQ(g_sent[0].msg, (Bytes{0x11, 0x22, 0x33, 0x44, 0x21, 2, 0xA0, 0x00, 0x0D, 0x48, 2, 0x05, 0x06, 0xA1,
                                  0xA2, 0xA3, 0x60, 4, 0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ(g_sent[0].kind, 5);
  EXPECT_EQ(g_sent[0].code, 1u);
}

// Only the registration request has a group to fall back on; other codes fail without a
// destination.
TEST_F(Sender, DestinationDecidesTheRoute) {
  const std::uint8_t body[1] = {7};
  // A registration request without a destination goes to the group.
  ASSERT_EQ(Send_IPKTS_Msg(0, IPKTS_CALLID_REG, IPKTS_REGISTER, 1, body, nullptr), 0);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_TRUE(g_sent[0].multicast);
  // With one, by unicast to port 5588: address and port least significant
  // byte first.
  ASSERT_EQ(Send_IPKTS_Msg(0, IPKTS_CALLID_REG, IPKTS_REGISTER, 1, body, "10.10.10.2"), 0);
  ASSERT_EQ(g_sent.size(), 2u);
  EXPECT_FALSE(g_sent[1].multicast);
  // Element 2 holds the address and element 7 the port 0x15D4, sent as D4 15. Inside the messages
  // themselves addresses and ports run the other way, most significant byte first.
  EXPECT_EQ(g_sent[1].addr, (Bytes{2, 4, 2, 10, 10, 10, 7, 2, 0xD4, 0x15}));
  // Any other code needs one; a text that is no address is refused.
  EXPECT_EQ(Send_IPKTS_Msg(0, 0, IPKTS_KEEPALIVE, 1, body, nullptr), -1);
  EXPECT_EQ(Send_IPKTS_Msg(0, 0, IPKTS_KEEPALIVE, 1, body, "gusk"), -1);
  // Refused messages were not posted at all; the count is still that of the two good ones.
  EXPECT_EQ(g_sent.size(), 2u);
  // The queue's refusal is the sender's.
  g_post_result = -1;
  EXPECT_EQ(Send_IPKTS_Msg(0, 0, IPKTS_KEEPALIVE, 1, body, "10.10.10.2"), -1);
}

TEST_F(Sender, MessageMustFitIn1024Bytes) {
  static const std::uint8_t body[1024] = {};
  // 9 header bytes and 1015 of body make exactly 1024; one more is refused.
  EXPECT_EQ(Send_IPKTS_Msg(0, 0, 0x90, 1015, body, "10.10.10.2"), 0);
  EXPECT_EQ(Send_IPKTS_Msg(0, 0, 0x90, 1016, body, "10.10.10.2"), -1);
  // The linked-station trailer takes 6 bytes of the same limit: 9 + 1009 + 6 = 1024, so 1010 is
  // one too many.
  g_bLinkedStn = 1;
  EXPECT_EQ(Send_IPKTS_Msg(0, 0, 0x90, 1010, body, "10.10.10.2"), -1);
  EXPECT_EQ(Send_IPKTS_Msg(0, 0, 0x90, 1009, body, "10.10.10.2"), 0);
}

TEST_F(Sender, ServerMacOnlyWhenAllFourConditionsHold) {
  struct Case {
    const char* name;
    std::uint8_t remote, direct, dhcp;
    const char* mac;
    bool with_mac;
  };
  // The first case meets all conditions; each later one breaks a single condition, so that every
  // condition is seen to matter by itself.
  for (const Case& c : std::vector<Case>{{"all hold", 0, 1, 0, "0011aabbccdd", true},
                                         {"remote mode", 1, 0, 0, "0011aabbccdd", false},
                                         {"direct sending off", 0, 0, 0, "0011aabbccdd", false},
                                         {"DHCP", 0, 1, 1, "0011aabbccdd", false},
                                         {"no MAC", 0, 1, 0, "", false}}) {
    SCOPED_TRACE(c.name);
    g_bRemoteMode = c.remote;
    g_bDirectSending = c.direct;
    g_bDhcpMode = c.dhcp;
    IPKTS_SetServerAddr("10.10.10.2", c.mac);
    // Cleared so that the flag tells about this call. IPKTS_GetServerMac gives no MAC until it is
    // set.
    g_bServerMacSent = 0;
    std::uint8_t block[18];
    const int n = Set_IPKTS_Dest(block, "10.10.10.2", 5588);
    // Address and port take 10 bytes; the MAC element adds a tag, a length and 6 bytes, which
    // makes 18.
    ASSERT_EQ(n, c.with_mac ? 18 : 10);
    EXPECT_EQ(g_bServerMacSent.load(), c.with_mac ? 1 : 0);
    if (c.with_mac) {
      EXPECT_EQ(Bytes(block + 10, block + 18), (Bytes{1, 6, 0x00, 0x11, 0xAA, 0xBB, 0xCC, 0xDD}));
    }
  }
}

TEST_F(Sender, ServerMacForTheTransportComparesHostOrder) {
  IPKTS_SetServerAddr("10.10.10.2", "0011aabbccdd");
  const std::uint32_t server_host = 0x0A0A0A02;  // as the address block holds it
  const std::uint32_t other = 0x0A0A0A03;
  std::uint8_t mac[6] = {};
  EXPECT_EQ(IPKTS_GetServerMac(&server_host, mac), 0) << "not before the MAC went out";
  g_bServerMacSent = 1;
  EXPECT_EQ(IPKTS_GetServerMac(&other, mac), 0);
  // On a little-endian machine this is 0x020A0A0A. It must not match, because the lookup compares
  // with the host-order value.
  const std::uint32_t swapped = htonl(server_host);
  EXPECT_EQ(IPKTS_GetServerMac(&swapped, mac), 0) << "network order is not the block's";
  ASSERT_EQ(IPKTS_GetServerMac(&server_host, mac), 1);
  EXPECT_EQ(Bytes(mac, mac + 6), (Bytes{0x00, 0x11, 0xAA, 0xBB, 0xCC, 0xDD}));
  // The message about a missing address is printed only at this trace level. The call still
  // returns 0.
  UT_TraceLevels[UT_MOD_APP] = 1;
  EXPECT_EQ(IPKTS_GetServerMac(nullptr, mac), 0);
  EXPECT_NE(TakeConsole().find("uRemoteAddr NULL\r\n"), std::string::npos);
}

TEST_F(Sender, TraceBreaksLinesEvery40BytesSentAnd80Received) {
  g_bMsgTrace = 1;
  g_dwMainTick = 77;
  Bytes body(200);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i);
  ASSERT_EQ(Send_IPKTS_Msg(3, 0x04030201, 0x90, 200, body.data(), "10.10.10.2"), 0);
  const std::string sent = TakeConsole();
  // The head shows the 9 header bytes in groups: call id, slot byte 00 and 02, then the code, then
  // the length 00c8 = 200.
  ASSERT_EQ(sent.rfind("[T:77] [P:03] E> 010203040002 90 00c8 ", 0), 0u) << sent;
  // Line breaks before message offsets 40, 80, 120, 160 and 200.
  std::string want = "[T:77] [P:03] E> 010203040002 90 00c8 ";
  // Offsets count from the start of the message and the body begins at 9, so the first line holds
  // only 31 body bytes, those at 9 to 39.
  for (int off = 9; off < 209; ++off) {
    if (off % 40 == 0) want += "\r\n";
    char h[3];
    std::snprintf(h, sizeof h, "%02x", body[static_cast<std::size_t>(off - 9)]);
    want += h;
  }
  want += "\r\n";
  EXPECT_EQ(sent, want);

  // Gives port 3 the id the message carries, as otherwise it would be dropped as unknown.
  g_adwCallId[3] = 0x04030201;
  ASSERT_EQ(Deliver(Msg({1, 2, 3, 4}, 0x90, body)), 0);
  const std::string rx = TakeConsole();
  std::size_t breaks = 0;
  for (std::size_t at = rx.find("\r\n"); at != std::string::npos; at = rx.find("\r\n", at + 2)) ++breaks;
  EXPECT_EQ(rx.rfind("[T:77] [P:03] C> 010203040002 90 00c8 ", 0), 0u);
  // 209 bytes at 80 a line need breaks before 80 and 160; the third is the end of the line.
  EXPECT_EQ(breaks, 3u) << "before offsets 80 and 160, and the closing one: " << rx;

  // With the trace off, sending prints nothing.
  g_bMsgTrace = 0;
  ASSERT_EQ(Send_IPKTS_Msg(3, 0, 0x90, 1, body.data(), "10.10.10.2"), 0);
  EXPECT_EQ(TakeConsole(), "");
}

TEST_F(Sender, IeDumpAtTheDebugLevelOnly) {
  const Bytes body = {0x48, 2, 0x00, 0x07, 0x85, 0x7F, 1, 49, 0x00, 0x01, 1, 1};
  // The return value tells the two cases apart: 1 when the level is off and nothing is printed, 0
  // after a dump.
  EXPECT_EQ(Dump_IPKTS_IE(body.data(), static_cast<std::uint16_t>(body.size())), 1);
  EXPECT_EQ(TakeConsole(), "");
  UT_TraceLevels[UT_MOD_APP] = 1;
  EXPECT_EQ(Dump_IPKTS_IE(body.data(), static_cast<std::uint16_t>(body.size())), 0);
  // Tag 0 ends the dump, so the last four bytes of the body do not appear. A stand-alone tag is
  // shown by its code only, and a container by its raw bytes, not split into sub-elements.
  EXPECT_EQ(TakeConsole(),
            "[IE_GW_SLOTID] : 48 02 00 07 \r\n"
            "[85] \r\n"
            "[IE_SUB_IE] : 7f 01 31 \r\n"
            "\r\n");
  // The voice connect's key element: its length, not its bytes.
  const Bytes key = {0x02, 4, 10, 10, 10, 2, 0x55, 3, 0xAB, 0xCD, 0xEF, 0x1A, 2, 1, 1};
  // The element after the key must still be printed: hiding the value must not upset the walk.
  Dump_IPKTS_IE(key.data(), static_cast<std::uint16_t>(key.size()));
  const std::string dump = TakeConsole();
  EXPECT_THAT(dump, ::testing::HasSubstr("[IE_SHARED_KEY] : 55 03 (hidden)\r\n"));
  EXPECT_THAT(dump, ::testing::HasSubstr("[IE_RTP_PORT_IDX] : 1a 02 01 01 \r\n"));
  // The dump uses lower-case hex, so ab would be the key's first byte.
  EXPECT_EQ(dump.find("ab"), std::string::npos);
  // The message trace of a connect shows the key's bytes as stars.
  g_bMsgTrace = 1;
  ASSERT_EQ(Send_IPKTS_Msg(3, 0, 0x42, static_cast<std::uint16_t>(key.size()), key.data(), "10.10.10.2"), 0);
  // One pair of stars per key byte, six for three bytes; tag and length stay readable, and the
  // bytes around keep their places.
  const std::string trace = TakeConsole();
  EXPECT_THAT(trace, ::testing::HasSubstr("02040a0a0a025503******1a020101"));
  g_bMsgTrace = 0;
}

// Several threads send at once: each message is whole.
TEST_F(Sender, ConcurrentSendersBuildWholeMessages) {
  // The replacement service is a plain function pointer, so the lambda can capture nothing; it
  // reaches the mutex because that is static.
  static std::mutex mu;
  IPKTS_Services().ptMsgPostAddrData = [](PtMsgQHandle h, std::uint8_t s, std::uint8_t k, std::uint32_t c,
                                          const void* a, std::uint16_t al, const void* d, std::uint16_t dl) {
    // Guards only the recording in g_sent. The messages are already built at this point, so the
    // lock does not hide a buffer shared between senders.
    std::lock_guard lk(mu);
    return PostAddrData(h, s, k, c, a, al, d, dl);
  };
  std::vector<std::thread> threads;
  for (std::uint8_t t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      // The thread number serves as port, call id and body filler, so that all the varying bytes
      // of a message agree.
      const Bytes body(50, t);
      for (int i = 0; i < 200; ++i) Send_IPKTS_Msg(t, t, 0x90, 50, body.data(), "10.10.10.2");
    });
  for (auto& th : threads) th.join();
  ASSERT_EQ(g_sent.size(), 800u);
  for (const Sent& s : g_sent) {
    ASSERT_EQ(s.msg.size(), 59u);
    // Byte 0 is the low byte of the call id on a little-endian machine, and so the sender's
    // number. A body byte from another thread would differ from it. 59 bytes are the header and 50
    // of body.
    for (std::size_t i = 9; i < s.msg.size(); ++i) ASSERT_EQ(s.msg[i], s.msg[0]);
  }
}

// --- dispatcher -------------------------------------------------------------

struct Seen {
  // One handled message as the handler saw it. The body is a copy, so tests can compare it after
  // the dispatcher has returned.
  std::uint8_t code, port, slot;
  Bytes body;
};
// The dispatcher calls plain functions that carry no context, so the records live in globals; the
// fixture's constructor empties them before each test.
std::vector<Seen> g_seen;
int Record(const IpktsMsg& m) {
  g_seen.push_back({m.code, m.port, m.slot, Bytes(m.body, m.body + m.length)});
  return 0;
}
std::vector<std::pair<std::uint8_t, std::uint8_t>> g_sms;
int SmsRecord(std::uint8_t port, std::uint8_t code) {
  g_sms.emplace_back(port, code);
  return 0;
}

// Puts recorders in place of the handlers, so the tests see routing alone: which code, port, slot
// and body would have been handled.
class Dispatcher : public CallControl {
 protected:
  Dispatcher() {
    g_seen.clear();
    g_sms.clear();
    auto& s = IPKTS_Services();
    for (auto& h : s.handler)
      if (h) h = Record;
    s.SMS_lineCommand = SmsRecord;
    // A distinct id per port, so that the port found tells which id matched.
    for (int p = 0; p < GW_MAX_PORTS; ++p) g_adwCallId[p] = 0x10000000u + static_cast<std::uint32_t>(p);
  }
  // The bytes as they lie in memory, the form in which the port ids are compared, so the tests do
  // not depend on byte order.
  static Bytes Id(std::uint32_t v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
  }
  // Needs at least 4 bytes in id, since it indexes them without a check.
  static Bytes MsgWithId(const Bytes& id, std::uint8_t code, const Bytes& body = {}) {
    const std::uint8_t raw[4] = {id[0], id[1], id[2], id[3]};
    return Msg(raw, code, body);
  }
};

TEST_F(Dispatcher, PortsByCallIdOnBothBoards) {
  struct Case {
    const char* name;
    int ports;
    Bytes id;
    std::uint8_t code;
    int port;  // -1: dropped
  };
  const Bytes board = {0xAA, 0xBB, 0xCC, 0xDD};
  // Notice, restart and registration answer go to port 0 whatever id they carry, on both boards.
  // The board id means the board's first port, 0 or 4. Ports 0 to 3 do not exist on the 4-port
  // board, so a match there is dropped.
  const std::vector<Case> cases = {
      {"8-port: port 3's id", 8, Id(0x10000003), 0x42, 3},
      {"8-port: port 0's id", 8, Id(0x10000000), 0x42, 0},
      {"8-port: board id", 8, board, 0x42, 0},
      {"8-port: unknown id", 8, Id(0x12345678), 0x42, -1},
      {"8-port: notice ignores the id", 8, Id(0x12345678), 0x01, 0},
      {"8-port: restart ignores the id", 8, Id(0x12345678), 0x1E, 0},
      {"8-port: answer ignores the id", 8, Id(0x10000005), 0x1F, 0},
      {"4-port: board id is port 4", 4, board, 0x42, 4},
      {"4-port: port 6's id", 4, Id(0x10000006), 0x42, 6},
      {"4-port: port 2 is not on the board", 4, Id(0x10000002), 0x42, -1},
      {"4-port: notice is port 0", 4, Id(0x12345678), 0x01, 0},
      {"unlisted code", 8, Id(0x10000003), 0x03, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseBoard(c.ports);
    g_seen.clear();
    Deliver(MsgWithId(c.id, c.code, {0x01, 0}));
    if (c.port < 0) {
      EXPECT_TRUE(g_seen.empty());
      continue;
    }
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].code, c.code);
    EXPECT_EQ(g_seen[0].port, c.port);
    EXPECT_EQ(g_seen[0].body, (Bytes{0x01, 0}));
  }
}

// Port 6 holds the board id as its own call id. The board id must be looked at first, which gives
// port 4, the first port of this board.
TEST_F(Dispatcher, BoardIdWinsOverAPortHoldingTheSameId) {
  UseBoard(4);
  g_adwCallId[6] = 0xDDCCBBAA;  // AA BB CC DD in memory
  Deliver(MsgWithId({0xAA, 0xBB, 0xCC, 0xDD}, 0x42));
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].port, 4);
}

TEST_F(Dispatcher, OnlyCallServerKindsAreHandled) {
  for (std::uint8_t kind : {0, 1, 2, 3, 5, 8}) {
    SCOPED_TRACE(static_cast<int>(kind));
    // Code 0x01 is accepted under any call id, so the message kind alone decides here.
    Deliver(MsgWithId(Id(0), 0x01, {}), kind);
  }
  EXPECT_TRUE(g_seen.empty()) << "peer-node messages, echo replies and probe notices";
  for (std::uint8_t kind : {IPKTS_KIND_SERVER, IPKTS_KIND_SERVER_23, IPKTS_KIND_SERVER_24})
    Deliver(MsgWithId(Id(0), 0x01, {}), kind);
  EXPECT_EQ(g_seen.size(), 3u);
}

TEST_F(Dispatcher, BadLengthsAreDropped) {
  Bytes m = MsgWithId(Id(0x10000001), 0x42, {1, 2, 3});
  // Bytes 7 and 8 are the body length, high byte first; the true value is 3.
  m[8] = 4;  // claims one byte more than it holds
  Deliver(m);
  // Eight bytes, one short of the header, so the length field cannot be read whole.
  Deliver(Bytes{0x10, 0, 0, 0, 0, 2, 0x42, 0});  // under 9 bytes
  EXPECT_TRUE(g_seen.empty());
  EXPECT_EQ(Process_IPKTS_Msg(nullptr), 0);
  // Surplus bytes are tolerated: the stated length rules, and the handler does not see the third
  // byte.
  m[8] = 2;  // claims less: the handler sees two bytes
  Deliver(m);
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].body, (Bytes{1, 2}));
}

TEST_F(Dispatcher, SlotByteReachesTheAnswerHandler) {
  Bytes m = MsgWithId(Id(0), 0x1F, {0x48, 2, 0, 1});
  // Byte 4 of the header, right after the call id, is the slot.
  m[4] = 0x33;
  Deliver(m);
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].slot, 0x33);
}

// The board id also leads to port 0 here, yet it is not diverted. What counts is that the port was
// addressed by its own call id, and that the code is none of notice, restart and registration
// answer.
TEST_F(Dispatcher, SmsSessionDivertsPortMessagesButNotBoardMessages) {
  smsStatus[0] = 1;
  const Bytes board = {0xAA, 0xBB, 0xCC, 0xDD};
  struct Case {
    const char* name;
    Bytes id;
    std::uint8_t code;
    bool diverted;
  };
  for (const Case& c : std::vector<Case>{{"release by the port's id", Id(0x10000000), 0xA1, true},
                                         {"connect by the port's id", Id(0x10000000), 0x42, true},
                                         {"notice", Id(0x10000000), 0x01, false},
                                         {"restart", Id(0x10000000), 0x1E, false},
                                         {"registration answer", Id(0x10000000), 0x1F, false},
                                         {"board id", board, 0x42, false},
                                         {"board id, keep-alive", board, 0x1D, false},
                                         {"another port", Id(0x10000001), 0x42, false}}) {
    SCOPED_TRACE(c.name);
    g_seen.clear();
    g_sms.clear();
    Deliver(MsgWithId(c.id, c.code));
    EXPECT_EQ(g_sms.size(), c.diverted ? 1u : 0u);
    EXPECT_EQ(g_seen.size(), c.diverted ? 0u : 1u);
    if (c.diverted) {
      // The recorded line command gets the port and the code, not the body.
      EXPECT_EQ(g_sms[0], (std::pair<std::uint8_t, std::uint8_t>{0, c.code}));
    }
  }
}

// Even with the trace switched on, the restart leaves no line. The notice after it shows that the
// trace is working.
TEST_F(Dispatcher, RestartIsNeverTraced) {
  g_bMsgTrace = 1;
  Deliver(MsgWithId(Id(0), 0x1E, {0x49, 2, 0, 255}));
  EXPECT_EQ(TakeConsole(), "");
  Deliver(MsgWithId(Id(0), 0x01, {}));
  EXPECT_NE(TakeConsole().find(" C> "), std::string::npos);
}

// --- the dispatcher's steps around the line commands ---

std::vector<std::pair<std::uint8_t, int>> g_tpl;
// One list for several recorders, with name and port in each entry. Comparing the whole list also
// catches calls that should not have happened.
std::vector<std::string> g_calls;
std::int32_t TplRecord(std::uint8_t port, std::uint8_t tpl) {
  g_tpl.emplace_back(port, tpl);
  return 0;
}
std::int32_t GainRecord(std::uint8_t port, std::uint8_t gain, std::uint8_t) {
  g_calls.push_back("gain " + std::to_string(port) + " " + std::to_string(gain));
  return 0;
}
std::int32_t CptRecord(std::uint8_t port) {
  g_calls.push_back("cpt " + std::to_string(port));
  return 0;
}
int ClearRecord(std::uint8_t port) {
  g_calls.push_back("clear " + std::to_string(port));
  return 0;
}
int DtmfRecord(const IpktsMsg& m) {
  g_calls.push_back("dtmf " + std::to_string(m.port));
  return 0;
}
int PulseRecord(const IpktsMsg& m) {
  g_calls.push_back("pulse " + std::to_string(m.port));
  return 0;
}

// Runs after the Dispatcher constructor, so handled messages are still recorded in g_seen while
// these recorders catch the side steps.
class LineSteps : public Dispatcher {
 protected:
  LineSteps() {
    g_tpl.clear();
    g_calls.clear();
    auto& s = IPKTS_Services();
    s.Set_PassThru_Cmd = TplRecord;
    s.Set_PassThru_TxGain = GainRecord;
    s.Set_FFTCPTTone = CptRecord;
    s.PSTN_ClearToneDetect = ClearRecord;
    s.Dev_Dtmf_Cmd = DtmfRecord;
    s.PSTN_DialPulseCommand = PulseRecord;
  }
  // All these tests use port 2, whose bit in the per-port masks is 1 << 2 = 0x04.
  void Port2(std::uint8_t code, const Bytes& body = {}) { Deliver(MsgWithId(Id(0x10000002), code, body)); }
};

TEST_F(LineSteps, DialGoesToTheDiallerOfThePort) {
  struct Case {
    const char* name;
    std::uint8_t dial_type, tone_switch, first_digit;
    const char* call;
    bool rx_enabled;
  };
  // Port 2 dials by DTMF if bit 0x04 is set in either DialType or g_ucToneSwitch, and by pulses
  // otherwise.
  for (const Case& c : std::vector<Case>{{"DTMF port", 0x04, 0, 1, "dtmf 2", false},
                                         {"pulse port switched to DTMF", 0x00, 0x04, 1, "dtmf 2", false},
                                         {"pulse port, first digit", 0x00, 0, 1, "pulse 2", true},
                                         {"pulse port, later digit", 0x00, 0, 0, "pulse 2", false}}) {
    SCOPED_TRACE(c.name);
    g_calls.clear();
    g_tpl.clear();
    DialType = c.dial_type;
    g_ucToneSwitch = c.tone_switch;
    g_oFirstDialDigitToPx[2] = c.first_digit;
    g_awVoiceOpt2[2] = 0xFC00;
    pxHandset[2].oDtmfOutgoing = 0;
    Port2(0x47, {0x01});
    // Set for both kinds of dialling, pulses included.
    EXPECT_EQ(pxHandset[2].oDtmfOutgoing, 1);
    EXPECT_EQ(g_calls, std::vector<std::string>{c.call});
    // Only the first pulse digit does this: it clears the top bit of the voice options, 0xFC00 to
    // 0x7C00, sends template 8 and clears the first-digit mark so that later digits skip it.
    if (c.rx_enabled) {
      EXPECT_EQ(g_oFirstDialDigitToPx[2], 0);
      EXPECT_EQ(g_awVoiceOpt2[2], 0x7C00);
      EXPECT_EQ(g_tpl, (std::vector<std::pair<std::uint8_t, int>>{{2, 8}}));
    } else {
      EXPECT_EQ(g_awVoiceOpt2[2], 0xFC00);
      EXPECT_TRUE(g_tpl.empty());
    }
  }
}

TEST_F(LineSteps, SeizeAnswerReleaseFlashAndMonitor) {
  Port2(0xA0);
  EXPECT_EQ(g_abPrArmed[2], 0);
  EXPECT_EQ(g_aucLastLineCmd[2], 0xA0);
  Port2(0xA2);
  EXPECT_EQ(g_aucLastLineCmd[2], 0xA2);
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[1].code, 0xA2);

  // Release with the caller-ID detector on turns it off first.
  CidDetFlags[2] = {1, 1};
  Port2(0xA1);
  EXPECT_EQ(CidDetFlags[2].bCidDetOn, 0);
  EXPECT_EQ(CidDetFlags[2].bCidDetUsed, 0);
  EXPECT_EQ(g_tpl, (std::vector<std::pair<std::uint8_t, int>>{{2, 16}}));
  EXPECT_EQ(g_calls, std::vector<std::string>{"gain 2 0"});
  // Detector off but still marked as used: only the mark is cleared. The template list therefore
  // still holds the single entry from the release before.
  CidDetFlags[2] = {0, 1};
  Port2(0xA1);
  EXPECT_EQ(CidDetFlags[2].bCidDetUsed, 0);
  EXPECT_EQ(g_tpl.size(), 1u) << "detector already off: no template";
  EXPECT_EQ(g_seen.back().code, 0xA1);

  // Flash empties a DTMF dial queue that holds digits.
  g_aucDtmfQueueWr[2] = 5;
  g_aucDtmfQueueRd[2] = 2;
  g_aucDtmfQueueCnt[2] = 3;
  Port2(0xA3);
  EXPECT_EQ(g_aucDtmfQueueRd[2], 5);
  EXPECT_EQ(g_aucDtmfQueueCnt[2], 0);

  Port2(0xA5);
  EXPECT_EQ(g_ucLoopMonArm, 0x04);
}

TEST_F(LineSteps, ToneDetectionByKind) {
  struct Case {
    const char* name;
    Bytes body;
    std::uint8_t cpt, fax, faxed;
    std::vector<std::string> calls;
    std::size_t templates;
  };
  // The first body byte is the kind of tone, the second switches it on or off. In the cpt column
  // 0xFF means that the mask must keep its value.
  const std::vector<Case> cases = {
      {"call progress on", {0, 1}, 0x04, 0, 0xFF, {"cpt 2"}, 1},
      {"call progress off", {0, 0}, 0x00, 0, 0xFF, {"clear 2"}, 0},
      {"fax tone on", {3, 1}, 0xFF, 0x04, 0xFF, {}, 0},
      {"fax tone off", {3, 0}, 0xFF, 0x00, 0xFB, {}, 0},
      {"too short", {0}, 0xFF, 0, 0xFF, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_calls.clear();
    g_tpl.clear();
    // Each start value is the opposite of the expected result, so a mask that is not written
    // fails. 0x11 stands for cases that must leave it alone.
    g_ucCptDetectMask = c.cpt == 0x04 ? 0 : (c.cpt == 0 ? 0x04 : 0x11);
    g_ucFaxToneRptMask = c.fax == 0x04 ? 0 : 0x04;
    // All bits set: switching the fax tone off must clear bit 2 only, 0xFF to 0xFB, and leave the
    // other ports' marks.
    g_ucFaxToneRptdMask = 0xFF;
    const std::uint8_t cpt_before = g_ucCptDetectMask;
    const std::uint8_t fax_before = g_ucFaxToneRptMask;
    Port2(0xA6, c.body);
    EXPECT_EQ(g_ucCptDetectMask, c.cpt == 0xFF ? cpt_before : c.cpt);
    if (c.body.size() == 2 && c.body[0] != 0)
      EXPECT_EQ(g_ucFaxToneRptMask, c.fax);
    else
      EXPECT_EQ(g_ucFaxToneRptMask, fax_before);
    EXPECT_EQ(g_ucFaxToneRptdMask, c.faxed);
    EXPECT_EQ(g_calls, c.calls);
    EXPECT_EQ(g_tpl.size(), c.templates);
    if (c.templates) {
      // Switching call progress on also sends template 63 to the port; switching it off sends
      // none.
      EXPECT_EQ(g_tpl[0], (std::pair<std::uint8_t, int>{2, 63}));
    }
  }
  g_calls.clear();
  // For code 0xA9 the body 0, 1 leads to no call, while 1, 0 clears the tone detection once.
  Port2(0xA9, {0, 1});
  EXPECT_TRUE(g_calls.empty());
  Port2(0xA9, {1, 0});
  EXPECT_EQ(g_calls, std::vector<std::string>{"clear 2"});
}

// The walkers and the dispatcher on arbitrary bytes: what a fuzz program
// drives. Here a bounded pseudo-random run under the sanitizers.
TEST_F(Dispatcher, ArbitraryBytesAreHandledWithinTheirBounds) {
  std::uint32_t x = 12345;
  // A linear congruential generator with a fixed seed, so that a failing run can be repeated
  // exactly. The byte is taken from bits 16 to 23 because the lowest bits of such a generator
  // repeat after short periods.
  const auto next = [&x] {
    x = x * 1103515245u + 12345u;
    return static_cast<std::uint8_t>(x >> 16);
  };
  for (int round = 0; round < 3000; ++round) {
    // Lengths 0 to 63, so empty input and input shorter than a header occur as well.
    const std::size_t n = next() % 64;
    Bytes b(n);
    // About a quarter of the bytes become 0x7F, 0x80 or 0x81: the container tag and the first
    // stand-alone tags, where the walkers change their way of stepping. Uniform bytes would rarely
    // hit them.
    for (auto& v : b) v = next() % 4 == 0 ? static_cast<std::uint8_t>(0x7F + next() % 3) : next();
    // There is nothing to compare: the test passes if no round crashes or makes a sanitizer
    // report.
    IPKTS_FuzzOne(b.data(), b.size());
  }
}

}  // namespace
