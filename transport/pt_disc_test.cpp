// The discovery exchange: element reading, the search pattern, and the
// owner state machine on the running transport over lo, with two UDP
// sockets playing two other nodes that ask for unicast answers.
#include "transport/pt_disc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/runtime_params.h"
#include "transport/pt_auth_keys.h"
#include "transport/pt_kts_prot.h"
#include "transport/pt_msg.h"
#include "transport/pt_msgq.h"
#include "transport/pt_packet.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const char* kOwn = "127.0.0.1";
// Given to the transport in SetUpTestSuite and repeated as the target in ToBoard, so both must
// stay the same for exact matches.
const std::uint8_t kOwnMac[6] = {0x02, 0, 0, 0x10, 0x10, 0x14};

std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
// inet_addr gives network order, while the parsed identities and the owner record use host order.
std::uint32_t Host(const char* dotted) { return ntohl(inet_addr(dotted)); }

// One simulated peer: its loopback address and the identity it states in elements "1" and "5" to
// "7".
struct Node {
  const char* ip;
  std::uint16_t id;
  std::uint16_t code;
  std::uint8_t mac[6];
};
// The two nodes differ in both id and IPv4, the pair by which the board recognises its owner.
const Node kX{"127.0.0.2", 0x1111, 0x0841, {2, 0, 0, 0, 0, 0x0A}};
const Node kY{"127.0.0.3", 0x2222, 0x0842, {2, 0, 0, 0, 0, 0x0B}};

// Encodes an element independently of ptDiscPutTlv, so a mistake there cannot hide itself in these
// tests. The length is one byte, so 255 values at most.
void Put(Bytes& b, std::uint8_t tag, std::initializer_list<std::uint8_t> v) {
  b.push_back(tag);
  b.push_back(static_cast<std::uint8_t>(v.size()));
  b.insert(b.end(), v);
}
void Put16(Bytes& b, std::uint8_t tag, std::uint16_t v) { Put(b, tag, {std::uint8_t(v >> 8), std::uint8_t(v)}); }
void Put32(Bytes& b, std::uint8_t tag, std::uint32_t v) {
  Put(b, tag, {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
}
void PutMac(Bytes& b, std::uint8_t tag, const std::uint8_t* m) { Put(b, tag, {m[0], m[1], m[2], m[3], m[4], m[5]}); }

// A request of node n addressed to (code, mac, ip); reply 1 asks for a
// unicast answer.
Bytes Request(std::uint8_t code, const Node& n, std::uint16_t target_code, const std::uint8_t* target_mac,
              std::uint32_t target_ip, int reply = 1) {
  // Elements "1" and "5" to "7" describe the sender, "2" to "4" the target. A negative reply
  // leaves the closing element out, and 0 asks for a group answer.
  Bytes b{PT_DISC_FAMILY, code};
  Put16(b, '1', n.id);
  Put16(b, '2', target_code);
  PutMac(b, '3', target_mac);
  Put32(b, '4', target_ip);
  Put16(b, '5', n.code);
  PutMac(b, '6', n.mac);
  Put32(b, '7', Host(n.ip));
  if (reply >= 0) Put(b, PT_DISC_TAG_REPLY, {std::uint8_t(reply)});
  return b;
}
// Names the board exactly, as the handlers other than search require.
Bytes ToBoard(std::uint8_t code, const Node& n, int reply = 1) {
  return Request(code, n, PT_DISC_OWN_CODE, kOwnMac, Host(kOwn), reply);
}

TEST(DiscCodec, ReadsIdentityElementsWithinTheirFieldsAndThePayload) {
  // "1" of length 200 inside a payload exactly that long: cut to 2 bytes.
  Bytes b{2, 17, '1', 200};
  // The value starts A0 A1, which is what the cut to two bytes must keep.
  for (int i = 0; i < 200; ++i) b.push_back(static_cast<std::uint8_t>(0xA0 + i % 16));
  Put16(b, '2', 0x052C);
  Put(b, PT_DISC_TAG_REPLY, {1});
  PtDiscIds ids{};
  const int tail = ptDiscParse(b.data(), static_cast<int>(b.size()), &ids, true);
  EXPECT_EQ(ids.id, 0xA0A1);
  EXPECT_EQ(ids.code, 0x052C);
  // Two bytes of family and code, 202 for the long "1" and 4 for "2" make 208: the full length is
  // skipped, not the two bytes kept.
  EXPECT_EQ(tail, 4 + 200 + 4);
  std::uint8_t mode = 0;
  int got = 0;
  EXPECT_EQ(ptDiscFindTlv(b.data(), tail, static_cast<int>(b.size()), PT_DISC_TAG_REPLY, &mode, 1, &got), tail);
  EXPECT_EQ(mode, 1);

  struct Case {
    const char* name;
    Bytes payload;
    std::uint8_t have;  // elements read
    std::uint16_t id;   // the last "1" taken
  };
  // The "2" states 5 bytes with 2 left, so only the "1" before it may count.
  Bytes past{2, 17};
  Put16(past, '1', 7);
  past.insert(past.end(), {'2', 5, 1, 2});  // claims more than is left
  // The valid "2" behind the foreign "A" must not be read, so bit 1 of have stays clear.
  Bytes stop{2, 17};
  Put16(stop, '1', 7);
  Put(stop, 'A', {1});
  Put16(stop, '2', 9);
  // Repeats "1" with the values 0 to 7; each overwrites the last, and the seventh taken holds 6.
  Bytes eight{2, 17};
  for (int i = 0; i < 8; ++i) Put16(eight, '1', static_cast<std::uint16_t>(i));
  const Case cases[] = {
      {"a value past the end ends the reading", past, 0x01, 7},
      {"a foreign tag ends the reading", stop, 0x01, 7},
      {"seven elements at most", eight, 0x01, 6},
      {"family and code only", Bytes{2, 17}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes p = c.payload;
    PtDiscIds r{};
    ptDiscParse(p.data(), static_cast<int>(p.size()), &r, true);
    EXPECT_EQ(r.have, c.have);
    EXPECT_EQ(r.id, c.id);
  }
  EXPECT_EQ(ptDiscHexByte("aF"), 0xAF);
  // The invalid "g" counts as a zero nibble and the 1 behind it is still used.
  EXPECT_EQ(ptDiscHexByte("g1"), 0x01);
}

// Runs one transport and one application queue for the whole suite, with new sockets and a reset
// owner for each test, so no claim carries over.
class Disc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Address and MAC are set before the transport is initialised, which should come up with them.
    g_dwOwnIp = inet_addr(kOwn);
    std::memcpy(g_aucOwnMac, kOwnMac, 6);
    ASSERT_EQ(ptKTSProtInitialize(0), 0);
    // The queue has to be open for reading, since the board drops application messages without a
    // reader; non-blocking mode lets tests check that nothing came.
    app_ = ptMsgQOpen(PT_MSGQ_OBJ_APP_MAIN, PT_MSGQ_MODE_READ_NB, 0);
    ASSERT_GE(app_, 0);
  }
  static void TearDownTestSuite() { ptKTSProtTerminate(); }
  // The sockets are bound before the reset, and the queue is drained last so that messages left by
  // an earlier test are not taken for new ones.
  void SetUp() override {
    x_ = Bind(kX.ip);
    y_ = Bind(kY.ip);
    ASSERT_GE(x_, 0);
    ASSERT_GE(y_, 0);
    ptDiscReset();
    Drain();
  }
  void TearDown() override {
    close(x_);
    close(y_);
  }
  // The board sends unicast answers to PT_UNICAST_PORT at the requester's address, so each node
  // binds that port on its own loopback address.
  static int Bind(const char* ip) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(PT_UNICAST_PORT);
    a.sin_addr.s_addr = inet_addr(ip);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    return s;
  }
  void Drain() {
    std::uint8_t buf[PT_MSGQ_MAX_MSG];
    // Stops at the first empty read; the bound of 200 keeps a busy queue from holding the test
    // forever.
    for (int i = 0; i < 200 && ptMsgQReceive(app_, buf, sizeof buf) > 0; ++i) {
    }
  }
  // Compares addresses, not contents: a copy of kX would select Y's socket, so pass kX or kY
  // itself.
  int Sock(const Node& n) const { return &n == &kX ? x_ : y_; }
  void Send(const Node& n, std::uint8_t cs, const Bytes& payload, std::uint8_t flags = 0x44,
            std::uint16_t ref = PT_PKT_NO_REF) {
    Bytes p(PT_PKT_HDR_SIZE + payload.size());
    // The last two header fields, checksum and authentication code, start as 0 and are patched in
    // below.
    PtPktHeader h{PT_PKT_VERSION, PT_NODE_TYPE_BOARD, cs, flags, static_cast<std::uint16_t>(payload.size()),
                  seq_++, ref, 0, 0};
    ptPktHeaderEncode(h, p.data());
    std::copy(payload.begin(), payload.end(), p.begin() + PT_PKT_HDR_SIZE);
    // Taken over the whole packet while both fields are still zero.
    const std::uint16_t ck = ptPktChecksum(p.data(), p.size());
    p[10] = ck >> 8;
    p[11] = ck & 0xFF;
    // Computed after the checksum is stored, because it covers the bytes that hold it; swapping
    // the two steps would change the code. It depends on the sending node's address.
    const std::uint16_t a = ptPktAuthCode(p.data(), p.size(), inet_addr(n.ip), 1);
    p[12] = a >> 8;
    p[13] = a & 0xFF;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(PT_UNICAST_PORT);
    to.sin_addr.s_addr = inet_addr(kOwn);
    ASSERT_EQ(sendto(Sock(n), p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(p.size()));
  }
  // The board's next discovery answer to node n (ACKs skipped), as its
  // payload; empty when none came within ms.
  Bytes AnswerTo(const Node& n, int ms = 300) {
    // The wait applies to each datagram, not to the whole call; ten skipped datagrams also end it
    // as no answer.
    for (int i = 0; i < 10; ++i) {
      pollfd pf{Sock(n), POLLIN, 0};
      if (poll(&pf, 1, ms) <= 0) return {};
      Bytes b(2048);
      const ssize_t got = recv(Sock(n), b.data(), b.size(), 0);
      // Short datagrams and packets with another third byte, such as ACKs, are passed over.
      if (got < PT_PKT_HDR_SIZE || b[2] != 0x54) continue;
      last_flags_ = b[3];
      // Acknowledged, so that the next answer to this node is not held
      // behind it.
      if (b[3] & PT_PKT_F_REQ_ACK) Send(n, 0x12, {}, PT_PKT_F_ACK, Be16(b.data() + 6));
      return Bytes(b.begin() + PT_PKT_HDR_SIZE, b.begin() + got);
    }
    return {};
  }
  // A result of -1 means the answer had no result element, which differs from 0 accepted and 1
  // refused.
  struct Ans {
    std::uint8_t code;
    PtDiscIds ids;
    int result;
  };
  // Reads p[1] at once, so callers first check that the answer is not empty.
  static Ans Read(const Bytes& p) {
    Ans a{p[1], {}, -1};
    const int tail = ptDiscParse(p.data(), static_cast<int>(p.size()), &a.ids, true);
    std::uint8_t r = 0;
    int got = 0;
    if (ptDiscFindTlv(p.data(), tail, static_cast<int>(p.size()), PT_DISC_TAG_RESULT, &r, 1, &got) >= 0) a.result = r;
    return a;
  }
  // The answer names node n in "1" to "4" (or all zero for n null).
  static void ExpectNames(const Ans& a, const Node* n) {
    static const std::uint8_t zero[6] = {};
    EXPECT_EQ(a.ids.id, n ? n->id : 0);
    EXPECT_EQ(a.ids.code, n ? n->code : 0);
    EXPECT_EQ(std::memcmp(a.ids.mac, n ? n->mac : zero, 6), 0);
    EXPECT_EQ(a.ids.ip, n ? Host(n->ip) : 0u);
    // "5" to "7" must name the board whoever "1" to "4" name.
    EXPECT_EQ(a.ids.src_code, PT_DISC_OWN_CODE);
    EXPECT_EQ(std::memcmp(a.ids.src_mac, kOwnMac, 6), 0);
    EXPECT_EQ(a.ids.src_ip, Host(kOwn));
  }

  static inline PtMsgQHandle app_ = -1;
  int x_ = -1, y_ = -1;
  // Each test has its own fixture object, so numbering starts at 10 again; Send raises it for
  // every packet, ACKs included.
  std::uint16_t seq_ = 10;
  std::uint8_t last_flags_ = 0;
};

// Varies one target element at a time. The board's code 0x052C has type 0x2C and 1 in both fields,
// so 0x0400 (A 1) fits, while 0x0800 (A 2) and 0x0200 (B 2) share no bit with it.
TEST_F(Disc, SearchesAreAnsweredByThePattern) {
  static const std::uint8_t zero[6] = {};
  const std::uint8_t other_mac[6] = {2, 0, 0, 0, 0, 0x77};
  struct Case {
    const char* name;
    std::uint16_t code;
    const std::uint8_t* mac;
    const char* ip;
    bool answered;
  };
  const Case cases[] = {
      {"any", 0, zero, "0.0.0.0", true},
      {"node type only", 0x002C, zero, "0.0.0.0", true},
      {"another node type", 0x002D, zero, "0.0.0.0", false},
      {"field A bit 1 only", 0x0800, zero, "0.0.0.0", false},
      {"field A bit 0", 0x0400, zero, "0.0.0.0", true},
      {"field B bit 1 only", 0x0200, zero, "0.0.0.0", false},
      {"exact code, mac, ip", PT_DISC_OWN_CODE, kOwnMac, kOwn, true},
      {"another mac", 0, other_mac, "0.0.0.0", false},
      {"another ip", 0, zero, "127.0.0.9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Send(kX, 0x53, Request(PT_DISC_SEARCH, kX, c.code, c.mac, Host(c.ip)));
    // An expected silence costs the full wait, so it is given less time than an expected answer.
    const Bytes got = AnswerTo(kX, c.answered ? 300 : 120);
    ASSERT_EQ(!got.empty(), c.answered);
    if (!c.answered) continue;
    const Ans a = Read(got);
    EXPECT_EQ(a.code, PT_DISC_SEARCH_ANS);
    EXPECT_EQ(last_flags_, 0x44) << "a unicast answer is reliable";
    EXPECT_EQ(a.ids.code, kX.code);
    // A search answer carries id 0 in place of the searcher's 0x1111.
    EXPECT_EQ(a.ids.id, 0);
    // The board is free with owner id 0, which differs from the searcher's 0x1111.
    EXPECT_EQ(a.result, 1) << "the searcher is not the owner";
  }
}

// Walks one board through its claims; each step starts from the owner the previous one left, so
// the order of the table matters.
TEST_F(Disc, OwnerStateMachine) {
  struct Step {
    const char* name;
    const Node* from;
    std::uint8_t code;
    std::uint8_t answer;   // 0: no answer expected
    int result;
    const Node* names;     // "1".."4" of the answer; null: all zero
    const Node* owner_after;
  };
  // A refusal names the requester, whereas an owner query names the owner: compare the step where
  // Y's claim is refused with the one where Y's query returns X.
  const Step steps[] = {
      {"owner query, unclaimed", &kY, PT_DISC_OWNER_QUERY, PT_DISC_OWNER_QUERY_ANS, 0, nullptr, nullptr},
      {"X claims", &kX, PT_DISC_CLAIM, PT_DISC_CLAIM_ANS, 0, &kX, &kX},
      {"Y claims: refused", &kY, PT_DISC_CLAIM, PT_DISC_CLAIM_ANS, 1, &kY, &kX},
      {"X claims again", &kX, PT_DISC_CLAIM, PT_DISC_CLAIM_ANS, 0, &kX, &kX},
      {"owner query by Y names X", &kY, PT_DISC_OWNER_QUERY, PT_DISC_OWNER_QUERY_ANS, 0, &kX, &kX},
      {"owner query by the owner", &kX, PT_DISC_OWNER_QUERY, 0, 0, nullptr, &kX},
      {"Y releases: refused", &kY, PT_DISC_RELEASE, PT_DISC_RELEASE_ANS, 1, &kY, &kX},
      {"Y configures: no answer", &kY, PT_DISC_CONFIGURE, 0, 0, nullptr, &kX},
      {"X releases", &kX, PT_DISC_RELEASE, PT_DISC_RELEASE_ANS, 0, &kX, nullptr},
      {"Y claims", &kY, PT_DISC_CLAIM, PT_DISC_CLAIM_ANS, 0, &kY, &kY},
      {"Y configures: fails, unclaimed", &kY, PT_DISC_CONFIGURE, PT_DISC_CONFIGURE_ANS, 1, &kY, nullptr},
      {"application request without forwarding", &kX, PT_DISC_APP_REQUEST, 0, 0, nullptr, nullptr},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    Send(*s.from, 0x53, ToBoard(s.code, *s.from));
    // When no answer is due, the wait also gives the board time to act before its owner record is
    // read below.
    const Bytes got = AnswerTo(*s.from, s.answer ? 300 : 120);
    if (!s.answer) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_FALSE(got.empty());
      const Ans a = Read(got);
      EXPECT_EQ(a.code, s.answer);
      EXPECT_EQ(a.result, s.result);
      ExpectNames(a, s.names);
    }
    // The transport runs in this process, so the record can be read directly, even for steps
    // without an answer.
    const PtDiscOwner o = ptDiscGetOwner();
    EXPECT_EQ(o.id, s.owner_after ? s.owner_after->id : 0);
    EXPECT_EQ(o.ip, s.owner_after ? Host(s.owner_after->ip) : 0u);
  }
  // A claim for another board changes nothing and is not answered.
  Send(kX, 0x53, Request(PT_DISC_CLAIM, kX, PT_DISC_OWN_CODE, kOwnMac, Host("127.0.0.9")));
  EXPECT_TRUE(AnswerTo(kX, 120).empty());
  // Still 0: the claim with the wrong target IPv4 was ignored although the board was free.
  EXPECT_EQ(ptDiscGetOwnerId(), 0);
}

TEST_F(Disc, AUnicastAnswerGoesOnlyToTheRequestersOwnAddress) {
  // X's request states Y's address as its own: the answer must not be
  // aimed at Y.
  Node liar = kX;
  liar.ip = kY.ip;
  Bytes p = ToBoard(PT_DISC_CLAIM, liar);
  // Sent from X's socket and authenticated for X's address, so only element "7" is false.
  Send(kX, 0x53, p);
  // The stated and the real source differ, so the board answers through the group and Y's unicast
  // socket stays silent.
  EXPECT_TRUE(AnswerTo(kY, 150).empty());
}

TEST_F(Disc, AnswersNamingThisBoardGoToTheApplication) {
  // Leaves out "5" to "7": the board picks answers by the target in "2" to "4" alone.
  auto answer = [](const std::uint8_t* mac) {
    Bytes b{PT_DISC_FAMILY, PT_DISC_SEARCH_ANS};
    Put16(b, '1', 0);
    Put16(b, '2', PT_DISC_OWN_CODE);
    PutMac(b, '3', mac);
    Put32(b, '4', Host(kOwn));
    Put(b, PT_DISC_TAG_RESULT, {0});
    return b;
  };
  const std::uint8_t other_mac[6] = {2, 0, 0, 0, 0, 0x55};
  // Sent first, so if it were wrongly accepted it would be the first message read below.
  Send(kX, 0x54, answer(other_mac));
  const Bytes mine = answer(kOwnMac);
  Send(kX, 0x54, mine);
  Bytes m(PT_MSGQ_MAX_MSG);
  int n = 0;
  // Polls the non-blocking queue for up to 60 times 5 ms, about 300 ms.
  for (int i = 0; i < 60 && (n = ptMsgQReceive(app_, m.data(), static_cast<int>(m.size()))) <= 0; ++i) usleep(5000);
  ASSERT_GT(n, 0);
  std::uint32_t code = 0;
  const std::uint8_t* data = nullptr;
  std::uint16_t len = 0;
  ASSERT_EQ(ptMsgGetAddrData(m.data(), &code, nullptr, nullptr, &data, &len), 0);
  EXPECT_EQ(m[1], 3) << "kind";
  EXPECT_EQ(code, 28u);
  EXPECT_EQ(Bytes(data, data + len), mine) << "only the answer naming this board, whole";
  // Allows time for a second message to turn up, so the empty read below shows that the other
  // answer was dropped.
  usleep(50000);
  EXPECT_LE(ptMsgQReceive(app_, m.data(), static_cast<int>(m.size())), 0);
}

TEST_F(Disc, WithForwardingOnRequestsGoToTheApplication) {
  ptDiscSetForward(1);
  // The board is unclaimed here, so without forwarding this query would be answered.
  Send(kX, 0x53, ToBoard(PT_DISC_OWNER_QUERY, kX));
  // 0x4C is the usual 0x44 plus the multicast flag 0x08; the packet still travels by unicast, and
  // the flag alone selects the code.
  Send(kX, 0x53, ToBoard(PT_DISC_APP_REQUEST, kX), 0x4C);  // through the group
  EXPECT_TRUE(AnswerTo(kX, 150).empty()) << "not answered here";
  // The messages are expected in sending order: 20 for the plain query, then 20 + 1 for the
  // flagged request.
  for (std::uint32_t want : {20u, 21u}) {
    Bytes m(PT_MSGQ_MAX_MSG);
    int n = 0;
    for (int i = 0; i < 60 && (n = ptMsgQReceive(app_, m.data(), static_cast<int>(m.size()))) <= 0; ++i)
      usleep(5000);
    ASSERT_GT(n, 0);
    std::uint32_t code = 0;
    ASSERT_EQ(ptMsgGetAddrData(m.data(), &code, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(m[1], 2) << "kind";
    EXPECT_EQ(code, want) << "21 when flagged for the group";
  }
  ptDiscSetForward(0);
}

}  // namespace
