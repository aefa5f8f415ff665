// The running transport on lo against a UDP peer socket: sealed packets,
// ACK/NAK, duplicates, delivery through the named queues and the
// retransmission schedule under a stepped timer clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <cstring>
#include <vector>

#include "platform/runtime_params.h"
#include "transport/pt_kts_prot.h"
#include "transport/pt_auth_keys.h"
#include "transport/pt_msg.h"
#include "transport/pt_msgq.h"
#include "transport/pt_packet.h"
#include "transport/pt_send.h"
#include "transport/pt_timer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Milliseconds of the timer clock. Atomic, because the transport's receive thread reads it through
// Clock while a test moves it on.
std::atomic<std::int64_t> g_ms{5'000'000};
PtTimeVal Clock() {
  // One load serves both fields, so they belong to the same instant: 5000300 gives 5000 s and
  // 300000 us.
  const std::int64_t ms = g_ms.load();
  return {ms / 1000, static_cast<std::int32_t>((ms % 1000) * 1000)};
}

// Two loopback addresses let the peer be a different host to the transport without any network
// set-up; Linux accepts the whole 127 block as local.
const char* kOwn = "127.0.0.1";
const char* kPeer = "127.0.0.2";

// The packet header is big-endian: bytes 0x03 0x84 give 900.
std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// Builds a packet the receiver accepts. The order is fixed: the header goes in with both check
// fields 0, then the payload, then the checksum at bytes 10 and 11, and last the authentication
// code at 12 and 13, computed over a packet that already holds its checksum.
Bytes Seal(std::uint8_t node, std::uint8_t cs, std::uint8_t flags, std::uint16_t seq, std::uint16_t ref,
           const Bytes& payload, std::uint32_t key_net, std::uint8_t version = PT_PKT_VERSION) {
  Bytes p(PT_PKT_HDR_SIZE + payload.size());
  PtPktHeader h{version, node, cs, flags, static_cast<std::uint16_t>(payload.size()), seq, ref, 0, 0};
  ptPktHeaderEncode(h, p.data());
  std::copy(payload.begin(), payload.end(), p.begin() + PT_PKT_HDR_SIZE);
  const std::uint16_t ck = ptPktChecksum(p.data(), p.size());
  p[10] = ck >> 8;
  p[11] = ck & 0xFF;
  // The receiver's key rules choose the key; key_net stands for the source.
  const std::uint32_t key = ptPktRecvKeyAddr(p.data(), p.size(), key_net, ptAuthKeys());
  // The last argument chooses the coverage, 0 for short and 1 for full, and has to agree with the
  // flag in the header.
  const std::uint16_t a = ptPktAuthCode(p.data(), p.size(), key, (flags & PT_PKT_F_SHORT_AUTH) ? 0 : 1);
  p[12] = a >> 8;
  p[13] = a & 0xFF;
  return p;
}

// An IPKTS message: 9-byte header (code at 6, body length at 7..8), body.
Bytes Ipkts(std::uint8_t code, const Bytes& body) {
  // The vector starts zeroed, so bytes 0 to 5 stay 0. A body of 3 bytes gives a 12-byte message
  // with 0 and 3 at bytes 7 and 8.
  Bytes m(9 + body.size());
  m[6] = code;
  m[7] = static_cast<std::uint8_t>(body.size() >> 8);
  m[8] = static_cast<std::uint8_t>(body.size());
  std::copy(body.begin(), body.end(), m.begin() + 9);
  return m;
}

// Runs the real transport with its own threads and plays both neighbours: a UDP socket as the
// remote node and the queue handles as the application. Two times are in play. Waits on sockets
// and queues use real milliseconds, while retransmission follows g_ms, which moves only in Step.
// The transport is started once per test suite, so its counters and sequence state carry over from
// one test to the next.
class Transport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Installed before the transport starts, so the receive thread never sees the real clock and
    // then a jump to the stepped one.
    ptTimerSetClock(Clock);
    g_dwOwnIp = inet_addr(kOwn);
    ASSERT_EQ(ptKTSProtInitialize(0), 0);
    ASSERT_EQ(ptKTSProtInitialize(0), 0) << "a second start opens nothing";
    app_ = ptMsgQOpen(PT_MSGQ_OBJ_APP_MAIN, PT_MSGQ_MODE_READ_NB, 0);
    tx_ = ptMsgQOpen(PT_MSGQ_OBJ_PROT_TX, PT_MSGQ_MODE_WRITE, 0);
    ASSERT_GE(app_, 0);
    ASSERT_GE(tx_, 0);
  }
  static void TearDownTestSuite() {
    // Terminated before the real clock returns, for the same reason; the two socket checks show
    // that nothing stays open.
    EXPECT_EQ(ptKTSProtTerminate(), 0);
    EXPECT_EQ(ptPktUcastSocket(), -1);
    EXPECT_EQ(ptPktMcastSocket(), -1);
    ptTimerSetClock(nullptr);
  }
  void SetUp() override {
    peer_ = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(peer_, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(kPeer);
    // Port 0 lets the kernel choose a free port, which getsockname then reads back. Request needs
    // it for the destination, and the transport checks it on an ACK.
    ASSERT_EQ(bind(peer_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t l = sizeof a;
    getsockname(peer_, reinterpret_cast<sockaddr*>(&a), &l);
    peer_port_ = ntohs(a.sin_port);
    Drain();
  }
  // 20 steps of 300 ms move the timer clock by 6000 ms, while one unacknowledged packet is given
  // up after 1100 ms, so several chained ones can run out too.
  void TearDown() override {
    // Let every pending packet run out, so that no test sees another's.
    for (int i = 0; i < 20; ++i) Step(300);
    close(peer_);
    Drain();
  }

  void Drain() {
    std::uint8_t buf[PT_MSGQ_MAX_MSG];
    // The limit of 2000 ends the loop even if deliveries keep coming; the test that fills the
    // queue stays below the same number.
    for (int i = 0; i < 2000 && ptMsgQReceive(app_, buf, sizeof buf) > 0; ++i) {
    }
  }
  void Send(const Bytes& p, int from = -1) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(PT_UNICAST_PORT);
    to.sin_addr.s_addr = inet_addr(kOwn);
    // UDP sends a datagram whole or not at all, so any other count is an error.
    ASSERT_EQ(sendto(from < 0 ? peer_ : from, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(p.size()));
  }
  // One datagram within ms real milliseconds, else empty.
  Bytes Recv(int ms = 300) {
    // Real time, unlike Step: a wait here makes no retransmission due.
    pollfd pf{peer_, POLLIN, 0};
    if (poll(&pf, 1, ms) <= 0) return {};
    Bytes b(2048);
    const ssize_t n = recv(peer_, b.data(), b.size(), 0);
    // A failed recv returns -1, which must not become a size; the result is then empty, as after a
    // time-out.
    b.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return b;
  }
  // One delivery from "/msg/appmain" within ms, else empty.
  Bytes App(int ms = 300) {
    // The handle does not block, so the queue is polled every 5 ms: 300 ms are 60 polls.
    for (int i = 0; i < ms / 5; ++i) {
      Bytes b(PT_MSGQ_MAX_MSG);
      const int n = ptMsgQReceive(app_, b.data(), static_cast<int>(b.size()));
      if (n > 0) {
        b.resize(static_cast<std::size_t>(n));
        return b;
      }
      usleep(5000);
    }
    return {};
  }
  // Moves the timer clock on and lets the receive thread run its timers.
  void Step(int ms) {
    g_ms += ms;
    // The receive thread looks at its timers only between socket waits, so it needs some real time
    // to come round and see the new clock.
    usleep(40000);
  }
  Bytes ServerMsg(std::uint8_t flags, std::uint16_t seq, const Bytes& payload) {
    // The high half of 0x21 is the class, 2 for call-server messages, and the low half the
    // subclass.
    return Seal(PT_NODE_TYPE_SERVER, 0x21, flags, seq, PT_PKT_NO_REF, payload, inet_addr(kPeer));
  }
  Bytes AckFor(const Bytes& pkt, std::uint8_t flag) {
    // The reference field names the packet being answered, taken from its sequence at bytes 6 and
    // 7; 900 is only the answer's own sequence.
    return Seal(PT_NODE_TYPE_SERVER, 0x12, flag, 900, Be16(pkt.data() + 6), {}, inet_addr(kPeer));
  }
  // A reliable call-server request (kind 5, code 1) to the peer.
  void Request(const Bytes& data) {
    // Two tagged elements, each a tag, a length and a value: the address takes bytes 2 to 5, the
    // port bytes 8 and 9. Both values are written in host byte order.
    std::uint8_t addr[10] = {PT_ADDR_TAG_IPV4, 4, 0, 0, 0, 0, PT_ADDR_TAG_PORT, 2, 0, 0};
    const std::uint32_t ip = ntohl(inet_addr(kPeer));
    std::memcpy(addr + 2, &ip, 4);
    std::memcpy(addr + 8, &peer_port_, 2);
    ASSERT_EQ(ptMsgPostAddrData(tx_, 1, 5, 1, addr, sizeof addr, data.data(), static_cast<std::uint16_t>(data.size())),
              0);
  }

  // Shared by the tests of a suite and by the parameterised suites derived from this class; each
  // suite's start opens them anew.
  static inline PtMsgQHandle app_ = -1, tx_ = -1;
  int peer_ = -1;
  std::uint16_t peer_port_ = 0;
};

void ExpectAck(const Bytes& got, std::uint16_t seq, std::uint8_t flag) {
  // Has to come first: a time-out gives an empty vector, and the lines below read up to byte 11. A
  // failed ASSERT leaves only this helper, and the calling test goes on.
  ASSERT_EQ(got.size(), 14u);
  EXPECT_EQ(got[2], 0x12);
  EXPECT_EQ(got[3] & 0x03, flag);
  EXPECT_EQ(Be16(got.data() + 8), seq) << "reference is the acknowledged sequence";
  // Computed over the finished packet, with both check fields filled in, and still equal to the
  // stored value.
  EXPECT_EQ(Be16(got.data() + 10), ptPktChecksum(got.data(), got.size()));
}

TEST_F(Transport, DeliversACallServerMessageOnceAndAcknowledgesEveryCopy) {
  const Bytes msg = Ipkts(5, {1, 2, 3});
  const Bytes p = ServerMsg(PT_PKT_F_REQ_ACK, 41, msg);
  Send(p);
  ExpectAck(Recv(), 41, PT_PKT_F_ACK);
  const Bytes d = App();
  // The message header has 4 bytes and 12 more stand before the data, so the 12-byte message
  // arrives as 28 bytes.
  ASSERT_EQ(d.size(), 4u + 12u + msg.size());
  std::uint32_t code = 0;
  const std::uint8_t* data = nullptr;
  std::uint16_t len = 0;
  ASSERT_EQ(ptMsgGetAddrData(d.data(), &code, nullptr, nullptr, &data, &len), 0);
  EXPECT_EQ(d[1], 4) << "kind 4";
  EXPECT_EQ(code, 2u);
  EXPECT_EQ(Bytes(data, data + len), msg);

  Send(p);
  // A repeat means that the sender may have missed the first ACK. Without a second one it would go
  // on repeating until it gave up.
  ExpectAck(Recv(), 41, PT_PKT_F_ACK);
  EXPECT_TRUE(App(100).empty()) << "the duplicate is not delivered again";
}

struct Bad {
  const char* name;
  int mutate;  // 0 length one short, 1 checksum, 2 auth, 3 truncate to 13
  std::uint8_t flags;
  bool nak;
};

class Invalid : public Transport, public ::testing::WithParamInterface<Bad> {};

TEST_P(Invalid, IsNakedOnlyWhenItAskedForAnAcknowledgement) {
  const Bad& c = GetParam();
  Bytes p = ServerMsg(c.flags, 77, Ipkts(5, {9, 9}));
  // The damage is done after sealing, so the check fields no longer fit the packet.
  switch (c.mutate) {
    case 0: p.pop_back(); break;
    case 1: p[11] ^= 1; break;
    case 2: p[13] ^= 1; break;
    // One byte less than the 14-byte header. The packet is dropped without a NAK although its flag
    // asked for an acknowledgement.
    case 3: p.resize(13); break;
  }
  Send(p);
  // Silence always costs the full wait, so the silent cases wait only 100 ms.
  const Bytes got = Recv(c.nak ? 300 : 100);
  if (c.nak)
    ExpectAck(got, 77, PT_PKT_F_NAK);
  else
    EXPECT_TRUE(got.empty());
  EXPECT_TRUE(App(60).empty());
}

INSTANTIATE_TEST_SUITE_P(Packets, Invalid,
                         ::testing::Values(Bad{"short_by_one", 0, PT_PKT_F_REQ_ACK, true},
                                           Bad{"short_by_one_unreliable", 0, 0, false},
                                           Bad{"checksum", 1, PT_PKT_F_REQ_ACK, true},
                                           Bad{"auth_code", 2, PT_PKT_F_REQ_ACK, true},
                                           Bad{"thirteen_bytes", 3, PT_PKT_F_REQ_ACK, false}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(Transport, ARefusedDeliveryIsNotAcknowledgedAndTheRepeatIsDelivered) {
  // Fill "/msg/appmain" until it refuses.
  std::uint8_t filler[200] = {};
  int posted = 0;
  const PtMsgQHandle w = ptMsgQOpen(PT_MSGQ_OBJ_APP_MAIN, PT_MSGQ_MODE_WRITE, 0);
  // A queue that refuses 200 bytes may still take a smaller message, so the sizes go down to 0
  // until even an empty message is refused.
  for (std::uint16_t size : {200, 20, 1, 0})
    while (posted < 2000 && ptMsgPostRaw(w, 1, 9, filler, size) == 0) ++posted;
  // Shows that the queue itself refused and the loop did not just reach its limit, which is also
  // what one Drain can empty.
  ASSERT_LT(posted, 2000);
  const Bytes p = ServerMsg(PT_PKT_F_REQ_ACK, 55, Ipkts(5, {4}));
  Send(p);
  EXPECT_TRUE(Recv(150).empty()) << "no ACK while the queue refuses";
  Drain();
  // The same packet with the same sequence. It gets through only if the refused attempt was not
  // recorded as received; otherwise it would be acknowledged as a duplicate and the message lost.
  Send(p);
  ExpectAck(Recv(), 55, PT_PKT_F_ACK);
  const Bytes d = App();
  ASSERT_FALSE(d.empty()) << "the repeat is not taken for a duplicate";
  EXPECT_EQ(d[1], 4);
}

TEST_F(Transport, SplitsABundleUpToTheLastWholeMessage) {
  Bytes body;
  for (std::uint8_t i = 0; i < 3; ++i) {
    const Bytes m = Ipkts(static_cast<std::uint8_t>(10 + i), {i, i});
    body.insert(body.end(), m.begin(), m.end());
  }
  // The last inner message claims more than the payload holds.
  Bytes broken = Ipkts(13, {1, 2, 3, 4});
  // Byte 8 is the low byte of the body length: 40 claimed, 4 present.
  broken[8] = 40;
  body.insert(body.end(), broken.begin(), broken.end());
  Send(ServerMsg(PT_PKT_F_REQ_ACK, 60, Ipkts(28, body)));
  // The packet is acknowledged as a whole, even though its last inner message is cut off.
  ExpectAck(Recv(), 60, PT_PKT_F_ACK);
  for (std::uint8_t i = 0; i < 3; ++i) {
    const Bytes d = App();
    // Each inner message is 9 + 2 = 11 bytes and arrives as a delivery of its own, 27 bytes long;
    // the next line reads its code at byte 6 of the message.
    ASSERT_EQ(d.size(), 4u + 12u + 11u) << "message " << int(i);
    EXPECT_EQ(d[4 + 12 + 6], 10 + i);
  }
  EXPECT_TRUE(App(60).empty());
}

// One row: the sender's node type, class and subclass of the packet, and the kind and code
// expected on the application's queue.
struct Route {
  const char* name;
  std::uint8_t node, class_sub, flags;
  int kind;  // -1: not delivered
  std::uint32_t code;
};

class Routes : public Transport, public ::testing::WithParamInterface<Route> {};

TEST_P(Routes, AcknowledgesAndDeliversByClassAndSender) {
  const Route& r = GetParam();
  // Also a well-formed IPKTS message, with code 5 at byte 6 and body length 0, so the same bytes
  // serve the call-server classes and the others.
  const Bytes payload{0, 0, 0, 0, 0, 1, 5, 0, 0};
  Send(Seal(r.node, r.class_sub, r.flags | PT_PKT_F_REQ_ACK, 300, PT_PKT_NO_REF, payload, inet_addr(kPeer)));
  // The ACK is expected in each row, delivered or not: it says that the packet was valid, not that
  // anyone wanted it.
  ExpectAck(Recv(), 300, PT_PKT_F_ACK);
  const Bytes d = App(r.kind < 0 ? 80 : 300);
  if (r.kind < 0) {
    EXPECT_TRUE(d.empty());
    return;
  }
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(d[0], 5) << "source object 5";
  EXPECT_EQ(d[1], r.kind);
  std::uint32_t code = 0;
  const std::uint8_t* data = nullptr;
  std::uint16_t len = 0;
  ASSERT_EQ(ptMsgGetAddrData(d.data(), &code, nullptr, nullptr, &data, &len), 0);
  EXPECT_EQ(code, r.code);
  EXPECT_EQ(Bytes(data, data + len), payload);
}

// The rows for classes 2 and 3 include the wrong sender: a board sending 0x21 or 0x23, the server
// sending 0x32. Those packets are acknowledged and then dropped, as are classes 0 and 6.
INSTANTIATE_TEST_SUITE_P(
    Classes, Routes,
    ::testing::Values(Route{"server_msg", PT_NODE_TYPE_SERVER, 0x21, 0, 4, 2},
                      Route{"server_msg_from_a_board", PT_NODE_TYPE_BOARD, 0x21, 0, -1, 0},
                      Route{"aux_23", PT_NODE_TYPE_SERVER, 0x23, 0, 6, 2},
                      Route{"aux_24", PT_NODE_TYPE_SERVER, 0x24, 0, 7, 2},
                      Route{"aux_from_a_board", PT_NODE_TYPE_BOARD, 0x23, 0, -1, 0},
                      Route{"node_31", PT_NODE_TYPE_BOARD, 0x31, 0, 0, 10},
                      Route{"node_34", PT_NODE_TYPE_BOARD, 0x34, 0, 3, 30},
                      Route{"node_from_the_server", PT_NODE_TYPE_SERVER, 0x32, 0, -1, 0},
                      Route{"echo_reply", PT_NODE_TYPE_BOARD, 0x54, PT_PKT_F_ECHO_REP, 3, 26},
                      Route{"class_0", PT_NODE_TYPE_SERVER, 0x05, 0, -1, 0},
                      Route{"class_6", PT_NODE_TYPE_SERVER, 0x61, 0, -1, 0}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(Transport, EchoRequestComesBackAsEchoReply) {
  const Bytes payload{2, 0, 7, 7, 7};
  Send(Seal(0x2C, 0x53, PT_PKT_F_ECHO_REQ, 70, PT_PKT_NO_REF, payload, inet_addr(kPeer)));
  // The request asks for no ACK, so the first datagram back is the echo itself.
  const Bytes got = Recv();
  ASSERT_EQ(got.size(), 14u + payload.size());
  EXPECT_EQ(got[2], 0x54);
  EXPECT_EQ(got[3], PT_PKT_F_ECHO_REP);
  EXPECT_EQ(Bytes(got.begin() + 14, got.end()), payload);
}

TEST_F(Transport, UnacknowledgedPacketFollowsTheScheduleThenIsGivenUp) {
  // The counter runs on across tests, so only its growth from here is compared.
  const std::uint64_t given_up = ptPktTxCounters().given_up;
  Request(Ipkts(5, {1}));
  const Bytes first = Recv();
  // The 14-byte packet header, then the 9-byte message header and one body byte.
  ASSERT_EQ(first.size(), 14u + 10u);
  EXPECT_EQ(first[2], 0x22);
  EXPECT_TRUE(first[3] & PT_PKT_F_REQ_ACK);
  EXPECT_EQ(Be16(first.data() + 10), ptPktChecksum(first.data(), first.size()));
  // Resends at 300, 470, 660, 870; nothing just before each.
  const int at[] = {300, 170, 190, 210};
  for (int gap : at) {
    // Stops 1 ms short of the expiry and looks for silence, then takes the last millisecond:
    // nothing at 299, a resend at 300, nothing at 469, a resend at 470.
    Step(gap - 1);
    EXPECT_TRUE(Recv(20).empty()) << "early at " << gap - 1;
    Step(1);
    const Bytes again = Recv();
    // Equal in every byte, the sequence included, which is how the receiver can tell a repeat from
    // a new packet.
    ASSERT_EQ(again, first) << "the same packet again";
  }
  // The last wait is 230 ms: 870 + 229 = 1099 leaves the counter alone, and at 1100 the packet is
  // given up without another send, after five in all.
  Step(229);
  EXPECT_EQ(ptPktTxCounters().given_up, given_up);
  Step(1);
  EXPECT_TRUE(Recv(60).empty());
  EXPECT_EQ(ptPktTxCounters().given_up, given_up + 1);
}

TEST_F(Transport, OnePacketInFlightPerDestinationAckReleasesTheNext) {
  Request(Ipkts(5, {1}));
  Request(Ipkts(5, {2}));
  const Bytes a = Recv();
  ASSERT_FALSE(a.empty());
  EXPECT_TRUE(Recv(100).empty()) << "the second waits behind the first";
  // An ACK from another port of the same address changes nothing.
  const int other = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in o{};
  o.sin_family = AF_INET;
  o.sin_addr.s_addr = inet_addr(kPeer);
  // Bound to the peer's address with port 0, so this socket differs from peer_ in the port alone.
  ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&o), sizeof o), 0);
  Send(AckFor(a, PT_PKT_F_ACK), other);
  close(other);
  Step(1);
  EXPECT_TRUE(Recv(100).empty()) << "ACK from the wrong port ignored";
  Send(AckFor(a, PT_PKT_F_ACK));
  Step(1);
  const Bytes b = Recv();
  ASSERT_FALSE(b.empty()) << "the ACK released the second";
  // Past the 14-byte packet header and the 9-byte message header lies the first body byte, 2 for
  // the second request.
  EXPECT_EQ(b[14 + 9], 2);
  EXPECT_NE(Be16(b.data() + 6), Be16(a.data() + 6));
  Send(AckFor(b, PT_PKT_F_ACK));
  // 1200 ms cover the whole 1100 ms schedule, so a timer left behind by an ACK would show up as a
  // resend.
  for (int i = 0; i < 6; ++i) Step(200);
  EXPECT_TRUE(Recv(60).empty()) << "neither is repeated after its ACK";
}

TEST_F(Transport, NakResendsAtOnce) {
  Request(Ipkts(5, {3}));
  const Bytes a = Recv();
  ASSERT_FALSE(a.empty());
  // Far from the first resend at 300 ms, so the packet seen after the NAK cannot be an ordinary
  // retransmission.
  Step(10);
  EXPECT_TRUE(Recv(30).empty());
  Send(AckFor(a, PT_PKT_F_NAK));
  Step(1);
  EXPECT_EQ(Recv(), a);
  Send(AckFor(a, PT_PKT_F_ACK));
}

// A class-2 message whose byte 5 is 2 is sealed with short coverage only
// for a call server above version 0x11; the version is the one of the
// server's last unicast message.
TEST_F(Transport, ShortCoverageOfAClass2MessageFollowsThePeerVersion) {
  struct Case {
    std::uint8_t version, byte5;
    bool short_coverage;
  };
  // 0x11 itself does not count as above. The step from 0x13 down to 0x10 shows that the last
  // version heard decides, not the highest one.
  const Case cases[] = {{0x12, 2, true}, {0x11, 2, false}, {0x13, 2, true}, {0x10, 2, false}, {0x12, 1, false}};
  std::uint16_t seq = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "version " << int{c.version} << ", byte 5 " << int{c.byte5});
    // Sent without asking for an ACK, so that the next datagram at the peer is the request and not
    // an answer to this message.
    Send(Seal(PT_NODE_TYPE_SERVER, 0x21, 0, seq++, PT_PKT_NO_REF, Ipkts(9, {1}), inet_addr(kPeer), c.version));
    // Waiting for the delivery makes sure the receive thread has handled the packet before its
    // version is read.
    ASSERT_FALSE(App().empty());
    ASSERT_EQ(ptPktPeerVersion(), c.version);
    Bytes data(10, 0);
    data[5] = c.byte5;
    Request(data);
    const Bytes got = Recv();
    ASSERT_EQ(got.size(), 14u + data.size());
    EXPECT_EQ(got[2] >> 4, 2);
    EXPECT_EQ((got[3] & PT_PKT_F_SHORT_AUTH) != 0, c.short_coverage);
    // Without the ACK the next round's request would stay chained behind this one and not be sent.
    Send(AckFor(got, PT_PKT_F_ACK));
    Step(1);
  }
}

TEST_F(Transport, SetsTheTypeOfServiceOnBothSockets) {
  EXPECT_EQ(ptSockSetTos(0xB8), 0);
  for (int s : {ptPktUcastSocket(), ptPktMcastSocket()}) {
    int tos = 0;
    socklen_t l = sizeof tos;
    ASSERT_EQ(getsockopt(s, IPPROTO_IP, IP_TOS, &tos, &l), 0);
    EXPECT_EQ(tos, 0xB8);
  }
  // The port comes back in network byte order.
  EXPECT_EQ(ntohs(ptSockGetLocalPort()), PT_UNICAST_PORT);
}

// The call server sends 300 reliable messages, stop-and-wait with its own
// repeats, while a seeded 20% of its datagrams and of the gateway's ACKs are
// lost. Every message it saw acknowledged is delivered exactly once, none
// twice, in the order sent.
TEST_F(Transport, UnderLossEachAcknowledgedMessageIsDeliveredOnceInOrder) {
  // The fixed seed repeats the row of draws, but an ACK is drawn for only when one arrived, so
  // timing can still shift which datagrams are lost.
  std::mt19937 rng(20);
  std::bernoulli_distribution lost(0.2);
  constexpr int kCount = 300, kTries = 5;
  std::vector<int> acked, delivered;
  int given_up = 0;
  auto take = [&](int ms) {
    for (Bytes d = App(ms); !d.empty(); d = App(5)) {
      const std::uint8_t* data = nullptr;
      std::uint16_t len = 0;
      ASSERT_EQ(ptMsgGetAddrData(d.data(), nullptr, nullptr, nullptr, &data, &len), 0);
      // 9 header bytes and 2 body bytes, which carry the message number high byte first: 1 and 3
      // are message 259.
      ASSERT_EQ(len, 11);
      delivered.push_back(data[9] << 8 | data[10]);
    }
  };
  for (int i = 0; i < kCount; ++i) {
    const Bytes p = ServerMsg(PT_PKT_F_REQ_ACK, static_cast<std::uint16_t>(1000 + i),
                              Ipkts(5, {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}));
    bool ok = false;
    for (int t = 0; t < kTries && !ok; ++t) {
      if (!lost(rng)) Send(p);
      const Bytes a = Recv(t == 0 ? 15 : 25);
      // An ACK counts if it arrived, was not drawn as lost and refers to this very message; a late
      // one for an earlier message must not end the tries.
      ok = !a.empty() && !lost(rng) && a[2] == 0x12 && (a[3] & PT_PKT_F_ACK) && Be16(a.data() + 8) == 1000 + i;
      if (!a.empty() && !ok) Recv(1);  // a late copy: let it go
    }
    // Given up means that no ACK was seen. The message itself may have been delivered all the
    // same, with only its ACKs lost.
    ok ? acked.push_back(i) : (void)++given_up;
    take(1);
  }
  take(100);
  // Strictly rising numbers prove the order and rule out a second delivery in one check.
  for (std::size_t k = 1; k < delivered.size(); ++k) ASSERT_LT(delivered[k - 1], delivered[k]) << "at " << k;
  for (int i : acked) EXPECT_EQ(std::count(delivered.begin(), delivered.end(), i), 1) << "message " << i;
  // A message can be both delivered and given up, so the sum may exceed 300; below 300 one would
  // have vanished unnoticed.
  EXPECT_GE(delivered.size() + given_up, static_cast<std::size_t>(kCount));
  EXPECT_LE(delivered.size(), static_cast<std::size_t>(kCount));
  EXPECT_GT(ptPktRxCounters().duplicates, 0u) << "the loss of ACKs made repeats";
  RecordProperty("delivered", static_cast<int>(delivered.size()));
  RecordProperty("given_up", given_up);
}

}  // namespace

// The group registration answer is for this board only when its IE 0x01
// names the board's MAC; the call-server IE walk lets single-byte elements
// stand alone, so one before IE 0x01 is not misread.
TEST_F(Transport, GroupRegistrationAnswerIsKeptOnlyForTheOwnMac) {
  const std::uint8_t* own = ptPktOwnMac();
  const Bytes mac(own, own + 6);
  Bytes other = mac;
  // Differs in the last byte alone, so a comparison that stops early would wrongly accept it.
  other[5] ^= 0xFF;
  const auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  struct Case {
    const char* name;
    Bytes body;
    bool delivered;
  };
  // In these rows 0x85 and 0x90 are single bytes without a length, and the walk goes on at the
  // very next byte. Read as an element with a length, 0x90 would take the 0x01 behind it for that
  // length and miss the MAC. The first IE 0x01 decides, so the other MAC at the end of that row
  // does no harm. An element that claims 40 bytes ends the walk before the MAC is reached.
  const std::vector<Case> cases = {
      {"own MAC", cat({{0x01, 6}, mac}), true},
      {"other MAC", cat({{0x01, 6}, other}), false},
      {"no MAC", {0x02, 4, 10, 10, 10, 2}, false},
      {"short MAC", cat({{0x01, 5}, Bytes(mac.begin(), mac.begin() + 5)}), false},
      {"after another element", cat({{0x48, 2, 0, 7, 0x01, 6}, mac}), true},
      {"after a stand-alone element", cat({{0x85, 0x01, 6}, mac}), true},
      {"stand-alone element that looks like a length", cat({{0x90, 0x01, 6}, mac, {0x01, 6}, other}), true},
      {"MAC cut by the body's end", cat({{0x01, 6}, Bytes(mac.begin(), mac.begin() + 4)}), false},
      {"earlier element overruns", cat({{0x02, 40, 0x01, 6}, mac}), false},
  };
  std::uint16_t seq = 700;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own sequence, so none is dropped as a repeat of the one before.
    Send(ServerMsg(PT_PKT_F_MCAST, seq++, Ipkts(0x1F, c.body)));
    const Bytes d = App(c.delivered ? 300 : 80);
    EXPECT_EQ(!d.empty(), c.delivered);
  }
}
