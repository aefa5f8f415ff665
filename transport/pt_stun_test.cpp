// The NAT probe: its payloads and element reading, then both roles on the
// running transport over lo against a UDP socket playing the server, with
// a stepped timer clock for the time-out and the give-up.
#include "transport/pt_stun.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "platform/runtime_params.h"
#include "transport/pt_auth_keys.h"
#include "transport/pt_kts_prot.h"
#include "transport/pt_msg.h"
#include "transport/pt_msgq.h"
#include "transport/pt_packet.h"
#include "transport/pt_send.h"
#include "transport/pt_timer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t Host(const char* dotted) { return ntohl(inet_addr(dotted)); }

Bytes Addr(std::uint8_t tag, std::uint32_t ip, std::uint16_t port) {
  Bytes b(10);
  ptOptAddrTlvBuild(b.data(), tag, ip, port);
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// --- payloads and element reading ------------------------------------------------

TEST(StunCodec, BuildsElementsInTheirOrderWithBigEndianAddresses) {
  const PtStunSelf self{Host("10.0.0.9"), 5588};
  std::uint8_t b[64];
  int n = ptStunBuildRequest(b, sizeof b, self, Host("192.0.2.1"), 5588, 0, 0, PT_STUN_CHANGE_PORT);
  ASSERT_EQ(n, 2 + 10 + 10 + 4);
  EXPECT_EQ(Bytes(b, b + 12), Bytes({1, 1, 1, 8, 0, 1, 0x15, 0xD4, 10, 0, 0, 9}));
  EXPECT_EQ(Bytes(b + 12, b + 22), Bytes({2, 8, 0, 1, 0x15, 0xD4, 192, 0, 2, 1}));
  EXPECT_EQ(Bytes(b + 22, b + 26), Bytes({66, 2, 0, 2})) << "change port is exactly 4 bytes";

  n = ptStunBuildRequest(b, sizeof b, self, Host("192.0.2.1"), 5588, Host("10.9.9.9"), 7, 0);
  ASSERT_EQ(n, 32) << "origin, no change flags";
  EXPECT_EQ(b[22], PT_OPT_TLV_ORIGIN);

  n = ptStunBuildResponse(b, sizeof b, self, 1, 2, 3, 4, 5, 6, 0, 0);
  ASSERT_EQ(n, 42);
  EXPECT_EQ((Bytes{b[1], b[2], b[12], b[22], b[32]}), Bytes({2, 1, 2, 129, 130}));
  EXPECT_EQ(ptStunBuildResponse(b, sizeof b, self, 1, 2, 3, 4, 5, 6, 7, 8), 52) << "with element 131";

  n = ptStunBuildError(b, sizeof b, self, 1, 2, PT_STUN_ERR_NO_PARTNER);
  ASSERT_EQ(n, 26);
  EXPECT_EQ(Bytes(b + 22, b + 26), Bytes({132, 2, 0, 8}));
  EXPECT_EQ(ptStunBuildError(b, 25, self, 1, 2, 8), 0) << "too little room";
  EXPECT_EQ(ptStunBuildRequest(nullptr, 64, self, 1, 2, 0, 0, 0), 0);
}

TEST(StunCodec, ReadsElementsWithoutPassingThePayload) {
  const Bytes head{1, 2};
  const Bytes mapped = Addr(129, 0x01020304, 99);
  struct Case {
    const char* name;
    Bytes payload;
    bool found;  // element 129 read
  };
  Bytes long_value = Addr(129, 0x01020304, 99);
  long_value[1] = 10;  // two extra bytes, cut
  long_value.insert(long_value.end(), {0xEE, 0xEE});
  Bytes short_value{129, 4, 0, 1, 0, 99};
  Bytes past_end = Addr(129, 0x01020304, 99);
  past_end.pop_back();
  const Case cases[] = {
      {"after a known element", Cat({head, Addr(1, 5, 6), mapped}), true},
      {"behind an unknown tag", Cat({head, Bytes{77, 0}, mapped}), false},
      {"a longer value is cut", Cat({head, long_value}), true},
      {"a shorter value is absent", Cat({head, short_value}), false},
      {"reaching past the payload", Cat({head, past_end}), false},
      {"two bytes only", Bytes{1, 2, 129, 8}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy of exactly the payload's size, so that a read past it shows.
    const Bytes p = c.payload;
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    EXPECT_EQ(ptOptAddrTlvParse(p.data(), static_cast<int>(p.size()), 129, &ip, &port), c.found);
    if (c.found) {
      EXPECT_EQ(ip, 0x01020304u);
      EXPECT_EQ(port, 99);
    }
  }
  const Bytes p = Cat({head, Addr(1, 5, 6), Bytes{66, 2, 0, 3}});
  EXPECT_EQ(ptOptFindTlv(p.data(), static_cast<int>(p.size()), 66), 12);
  std::uint16_t flags = 0;
  EXPECT_TRUE(ptOptChangeTlvParse(p.data(), static_cast<int>(p.size()), &flags));
  EXPECT_EQ(flags, 3);
  EXPECT_FALSE(ptOptErrorTlvParse(p.data(), static_cast<int>(p.size()), &flags));
}

TEST(StunDisabled, RefusesEverythingAndReportsState1) {
  ptStunSetCheck(0);
  ptStunReset();
  EXPECT_EQ(ptStunStart(0, Host("10.0.0.1"), 5588), -1);
  EXPECT_EQ(ptStunGetState(), PT_STUN_DISABLED);
  std::uint32_t ip = 7;
  EXPECT_EQ(ptStunGetMappedAddr(&ip, nullptr), -1);
  EXPECT_EQ(ip, 0u);
  Bytes pkt(PT_PKT_HDR_SIZE);
  pkt[5] = 2;
  pkt.insert(pkt.end(), {1, 1});
  EXPECT_EQ(ptStunOnPacket(pkt.data(), pkt.size(), 0, 0), -1);
  ptStunEnable(1);
  EXPECT_EQ(ptStunGetState(), PT_STUN_IDLE);
  ptStunEnable(0);
  EXPECT_EQ(ptStunGetState(), PT_STUN_DISABLED);
}

// --- on the running transport ------------------------------------------------------

std::atomic<std::int64_t> g_ms{9'000'000};
PtTimeVal Clock() {
  const std::int64_t ms = g_ms.load();
  return {ms / 1000, static_cast<std::int32_t>((ms % 1000) * 1000)};
}

const char* kOwn = "127.0.0.1";
const char* kServer = "127.0.0.2";
const char* kStranger = "127.0.0.3";

Bytes Seal(std::uint8_t cs, std::uint8_t flags, std::uint16_t seq, std::uint16_t ref, const Bytes& payload,
           std::uint32_t src_net) {
  Bytes p(PT_PKT_HDR_SIZE + payload.size());
  PtPktHeader h{PT_PKT_VERSION, PT_NODE_TYPE_SERVER, cs, flags, static_cast<std::uint16_t>(payload.size()),
                seq, ref, 0, 0};
  ptPktHeaderEncode(h, p.data());
  std::copy(payload.begin(), payload.end(), p.begin() + PT_PKT_HDR_SIZE);
  const std::uint16_t ck = ptPktChecksum(p.data(), p.size());
  p[10] = ck >> 8;
  p[11] = ck & 0xFF;
  const std::uint32_t key = ptPktRecvKeyAddr(p.data(), p.size(), src_net, ptAuthKeys());
  const std::uint16_t a = ptPktAuthCode(p.data(), p.size(), key, (flags & PT_PKT_F_SHORT_AUTH) ? 0 : 1);
  p[12] = a >> 8;
  p[13] = a & 0xFF;
  return p;
}

struct Got {
  Bytes pkt;
  std::uint32_t ip = 0;  // host order
  std::uint16_t port = 0;
  const std::uint8_t* pay() const { return pkt.data() + PT_PKT_HDR_SIZE; }
  int plen() const { return static_cast<int>(pkt.size()) - PT_PKT_HDR_SIZE; }
};

int Bind(const char* ip) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr(ip);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return s;
}

std::uint16_t PortOf(int s) {
  sockaddr_in a{};
  socklen_t l = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
  return ntohs(a.sin_port);
}

class Probe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ptTimerSetClock(Clock);
    g_dwOwnIp = inet_addr(kOwn);
    ptStunSetCheck(1);
    ASSERT_EQ(ptKTSProtInitialize(PT_KTS_FLAG_REMOTE), 0);
    app_ = ptMsgQOpen(PT_MSGQ_OBJ_APP_MAIN, PT_MSGQ_MODE_READ_NB, 0);
    ASSERT_GE(app_, 0);
  }
  static void TearDownTestSuite() {
    ptKTSProtTerminate();
    ptTimerSetClock(nullptr);
  }
  void SetUp() override {
    server_ = Bind(kServer);
    stranger_ = Bind(kStranger);
    ASSERT_GE(server_, 0);
    ASSERT_GE(stranger_, 0);
    server_port_ = PortOf(server_);
    ptStunSetCheck(1);
    ptStunReset();
  }
  void TearDown() override {
    for (int i = 0; i < 20; ++i) Step(300);
    ptStunReset();
    close(server_);
    close(stranger_);
  }
  void Step(int ms) {
    g_ms += ms;
    usleep(40000);
  }
  void SendFrom(int sock, const Bytes& p, std::uint16_t port = PT_UNICAST_PORT) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = inet_addr(kOwn);
    ASSERT_EQ(sendto(sock, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(p.size()));
  }
  // The next datagram of that class/sub on sock within ms, else empty.
  Got Recv(int sock, std::uint8_t cs, int ms = 300) {
    for (int i = 0; i < 20; ++i) {
      pollfd pf{sock, POLLIN, 0};
      if (poll(&pf, 1, ms) <= 0) return {};
      Got g;
      g.pkt.resize(2048);
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const ssize_t n = recvfrom(sock, g.pkt.data(), g.pkt.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      g.pkt.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      g.ip = ntohl(from.sin_addr.s_addr);
      g.port = ntohs(from.sin_port);
      if (g.pkt.size() >= PT_PKT_HDR_SIZE && g.pkt[2] == cs) return g;
    }
    return {};
  }
  void Ack(int sock, const Got& g) {
    SendFrom(sock, Seal(0x12, PT_PKT_F_ACK, seq_++, Be16(g.pkt.data() + 6), {}, inet_addr(Name(sock))), g.port);
  }
  // An answer payload from the server socket, stating the server's address.
  Bytes Response(std::uint32_t mapped_ip, std::uint16_t mapped_port, bool with_partner = true,
                 std::uint32_t stated = 0) {
    Bytes b = Cat({Bytes{1, 2}, Addr(1, stated ? stated : Host(kServer), server_port_),
                   Addr(2, Host(kOwn), PT_UNICAST_PORT), Addr(129, mapped_ip, mapped_port)});
    if (with_partner) b = Cat({b, Addr(130, 0, 6254)});
    return b;
  }
  const char* Name(int sock) const { return sock == server_ ? kServer : kStranger; }
  void Answer(int sock, const Bytes& payload) {
    SendFrom(sock, Seal(0x54, 0x44, seq_++, PT_PKT_NO_REF, payload, inet_addr(Name(sock))));
  }
  // Starts a mode-0 probe; the request as the server got it.
  Got StartProbe(std::uint8_t mode = 0) {
    EXPECT_EQ(ptStunStart(mode, Host(kServer), server_port_), 0);
    return Recv(server_, 0x53);
  }
  // True when the packet's code checks under that key address.
  static bool SealedWith(const Got& g, const char* key) {
    const int full = (g.pkt[3] & PT_PKT_F_SHORT_AUTH) ? 0 : 1;
    return ptPktAuthCode(g.pkt.data(), g.pkt.size(), inet_addr(key), full) == Be16(g.pkt.data() + 12);
  }
  // A reliable call-server message; the gateway's ACK of it.
  Got AckOfServerMessage() {
    const Bytes m{0, 0, 0, 0, 0, 2, 5, 0, 0};
    SendFrom(server_, Seal(0x21, PT_PKT_F_REQ_ACK, seq_++, PT_PKT_NO_REF, m, inet_addr(kServer)));
    return Recv(server_, 0x12);
  }

  static inline PtMsgQHandle app_ = -1;
  int server_ = -1, stranger_ = -1;
  std::uint16_t server_port_ = 0;
  std::uint16_t seq_ = 100;
};

TEST_F(Probe, Mode0AnswerGivesTheMappedAddressAndTheSealFollowsIt) {
  EXPECT_TRUE(SealedWith(AckOfServerMessage(), kOwn)) << "idle: the own address";
  const Got req = StartProbe();
  ASSERT_FALSE(req.pkt.empty()) << "no probe request";
  EXPECT_EQ(req.pkt[3], 0x44);
  EXPECT_EQ(Bytes(req.pay(), req.pay() + 2), Bytes({1, 1}));
  std::uint32_t ip = 0;
  std::uint16_t port = 0;
  ASSERT_TRUE(ptOptAddrTlvParse(req.pay(), req.plen(), 1, &ip, &port));
  EXPECT_EQ(ip, Host(kOwn));
  EXPECT_EQ(port, PT_UNICAST_PORT);
  ASSERT_TRUE(ptOptAddrTlvParse(req.pay(), req.plen(), 2, &ip, &port));
  EXPECT_EQ(ip, Host(kServer));
  EXPECT_EQ(port, server_port_);
  EXPECT_EQ(ptOptFindTlv(req.pay(), req.plen(), 66), -1);

  EXPECT_EQ(ptStunGetState(), PT_STUN_RUNNING);
  EXPECT_NE(ptStunGetTimer(), PT_TIMER_NONE);
  EXPECT_EQ(ptStunStart(0, Host(kServer), server_port_), -1) << "never restarted while running";
  EXPECT_EQ(ptStunGetMappedAddr(&ip, &port), -1);
  EXPECT_TRUE(SealedWith(AckOfServerMessage(), kOwn)) << "running: still the own address";
  Ack(server_, req);

  Answer(server_, Response(Host("198.51.100.7"), 40001));
  ASSERT_FALSE(Recv(server_, 0x12).pkt.empty()) << "the answer is acknowledged";
  EXPECT_EQ(ptStunGetState(), PT_STUN_DONE);
  EXPECT_EQ(ptStunGetTestState(0), PT_STUN_SLOT_ANSWERED);
  EXPECT_EQ(ptStunGetTimer(), PT_TIMER_NONE);
  ASSERT_EQ(ptStunGetMappedAddr(&ip, &port), 0);
  EXPECT_EQ(ip, Host("198.51.100.7"));
  EXPECT_EQ(port, 40001);
  EXPECT_EQ(ptStunIsPeerNatted(), 0);
  const Got ack = AckOfServerMessage();
  EXPECT_TRUE(SealedWith(ack, "198.51.100.7")) << "done: the mapped address";
  EXPECT_FALSE(SealedWith(ack, kOwn));

  // Started again: the old address stands until the new result, and the
  // probe request itself keeps the own address.
  const Got again = StartProbe();
  ASSERT_FALSE(again.pkt.empty());
  EXPECT_TRUE(SealedWith(again, kOwn));
  EXPECT_EQ(ptStunStart(3, Host(kServer), server_port_), -1);
  ASSERT_EQ(ptStunGetMappedAddr(&ip, nullptr), -1);
  EXPECT_EQ(ip, Host("198.51.100.7"));
}

TEST_F(Probe, AnAnswerFromAnotherAddressChangesNothing) {
  const Got req = StartProbe();
  ASSERT_FALSE(req.pkt.empty());
  Ack(server_, req);
  const std::int32_t timer = ptStunGetTimer();
  ASSERT_NE(timer, PT_TIMER_NONE);
  Answer(stranger_, Response(Host("203.0.113.66"), 1));
  Answer(stranger_, Bytes{1, 3});  // an error answer without elements
  ASSERT_FALSE(Recv(stranger_, 0x12).pkt.empty());
  EXPECT_EQ(ptStunGetState(), PT_STUN_RUNNING);
  EXPECT_EQ(ptStunGetTimer(), timer) << "the time-out still runs";
  Answer(server_, Response(Host("198.51.100.8"), 2));
  ASSERT_FALSE(Recv(server_, 0x12).pkt.empty());
  std::uint32_t ip = 0;
  EXPECT_EQ(ptStunGetMappedAddr(&ip, nullptr), 0);
  EXPECT_EQ(ip, Host("198.51.100.8"));
}

TEST_F(Probe, AnAcknowledgedRequestWithoutAnswerTimesOutAfter4000ms) {
  ptStunSetMappedAddr(Host("198.51.100.9"), 5);
  const Got req = StartProbe();
  ASSERT_FALSE(req.pkt.empty());
  Ack(server_, req);
  Step(3900);
  EXPECT_EQ(ptStunGetState(), PT_STUN_RUNNING);
  Step(200);
  EXPECT_EQ(ptStunGetState(), PT_STUN_FAILED);
  EXPECT_EQ(ptStunGetTestState(0), PT_STUN_SLOT_NO_ANSWER);
  std::uint32_t ip = 1;
  EXPECT_EQ(ptStunGetMappedAddr(&ip, nullptr), 0) << "failed reports 0 ...";
  EXPECT_EQ(ip, 0u) << "... with the address cleared";
}

TEST_F(Probe, AnUnacknowledgedRequestIsGivenUpAfterItsRetransmissions) {
  const Got req = StartProbe();
  ASSERT_FALSE(req.pkt.empty());
  int copies = 1;
  for (int ms : {300, 170, 190, 210}) {
    Step(ms);
    if (!Recv(server_, 0x53, 100).pkt.empty()) ++copies;
  }
  EXPECT_EQ(ptStunGetState(), PT_STUN_RUNNING);
  Step(230);
  EXPECT_EQ(copies, 5);
  EXPECT_EQ(ptStunGetState(), PT_STUN_FAILED);
  EXPECT_EQ(ptStunGetTestState(0), PT_STUN_SLOT_NO_ANSWER);
  EXPECT_EQ(ptStunGetTimer(), PT_TIMER_NONE);
}

TEST_F(Probe, ErrorAndIncompleteAnswersFailTheProbe) {
  struct Case {
    const char* name;
    Bytes payload;
    std::uint16_t last_error;
  };
  const Bytes self = Addr(1, Host(kServer), 1);
  const Case cases[] = {
      {"error 8", Cat({Bytes{1, 3}, self, Addr(2, Host(kOwn), 5588), Bytes{132, 2, 0, 8}}), 8},
      {"error without its code", Cat({Bytes{1, 3}, self}), 0},
      {"response without element 130", Response(Host("198.51.100.1"), 1, false), 0},
      {"response without element 1", Cat({Bytes{1, 2}, Addr(129, 1, 1), Addr(130, 0, 6254)}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ptStunReset();
    ptStunSetMappedAddr(Host("198.51.100.2"), 3);
    const Got req = StartProbe();
    ASSERT_FALSE(req.pkt.empty());
    Ack(server_, req);
    Answer(server_, c.payload);
    ASSERT_FALSE(Recv(server_, 0x12).pkt.empty());
    EXPECT_EQ(ptStunGetState(), PT_STUN_FAILED);
    EXPECT_EQ(ptStunGetTestState(0), PT_STUN_SLOT_FAILED);
    EXPECT_EQ(ptStunGetLastError(), c.last_error);
    EXPECT_EQ(ptStunGetTimer(), PT_TIMER_NONE);
    std::uint32_t ip = 1;
    ptStunGetMappedAddr(&ip, nullptr);
    EXPECT_EQ(ip, 0u);
  }
}

TEST_F(Probe, Mode1AddsAChangePortTestWhoseTimeOutLeavesTheProbeDone) {
  const Got req = StartProbe(1);
  ASSERT_FALSE(req.pkt.empty());
  EXPECT_EQ(ptStunGetTestState(4), PT_STUN_SLOT_TO_RUN);
  Ack(server_, req);
  Answer(server_, Response(Host("198.51.100.3"), 4, true, Host("10.200.0.1")));
  const Got t4 = Recv(server_, 0x53);
  ASSERT_FALSE(t4.pkt.empty()) << "no test 4 request";
  const int at = ptOptFindTlv(t4.pay(), t4.plen(), 66);
  ASSERT_GE(at, 0);
  EXPECT_EQ(Bytes(t4.pay() + at, t4.pay() + at + 4), Bytes({66, 2, 0, 2}));
  EXPECT_EQ(ptStunGetCurrentTest(), 4);
  EXPECT_EQ(ptStunIsPeerNatted(), 1) << "the answer stated another address than its source";
  Ack(server_, t4);
  // Test 4's time-out is armed on the receive thread just after its send.
  for (int i = 0; i < 200 && ptStunGetTimer() == PT_TIMER_NONE; ++i) usleep(5000);
  ASSERT_NE(ptStunGetTimer(), PT_TIMER_NONE);
  // A stale time-out of test 0 is ignored.
  ptStunTimeout(12345, 1u << 16 | 0, nullptr);
  EXPECT_EQ(ptStunGetState(), PT_STUN_RUNNING);
  Step(4100);
  EXPECT_EQ(ptStunGetState(), PT_STUN_DONE);
  EXPECT_EQ(ptStunGetTestState(0), PT_STUN_SLOT_ANSWERED);
  EXPECT_EQ(ptStunGetTestState(4), PT_STUN_SLOT_NO_ANSWER);
  std::uint32_t ip = 0;
  EXPECT_EQ(ptStunGetMappedAddr(&ip, nullptr), 0);
  EXPECT_EQ(ip, Host("198.51.100.3"));
}

TEST_F(Probe, ServesRequestsOfOtherNodes) {
  struct Case {
    const char* name;
    Bytes elements;
    std::uint8_t type;           // of the answer
    std::uint16_t error;         // its element 132
    std::uint16_t answer_port;   // the port it leaves from
  };
  const Bytes self = Addr(1, Host(kServer), 1234);
  const Bytes dest = Addr(2, Host(kOwn), 5588);
  const Case cases[] = {
      {"plain", Cat({self, dest}), 2, 0, PT_UNICAST_PORT},
      {"change port", Cat({self, dest, Bytes{66, 2, 0, 2}}), 2, 0, PT_MCAST_PORT},
      {"change address, no partner", Cat({self, dest, Bytes{66, 2, 0, 1}}), 3, 8, PT_UNICAST_PORT},
      {"bad flags", Cat({self, dest, Bytes{66, 2, 0, 4}}), 3, 4, PT_UNICAST_PORT},
      {"no element 1", dest, 3, 2, PT_UNICAST_PORT},
      {"origin is this board", Cat({self, Addr(65, Host(kOwn), 9)}), 3, 4, PT_UNICAST_PORT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendFrom(server_, Seal(0x53, 0x44, seq_++, PT_PKT_NO_REF, Cat({Bytes{1, 1}, c.elements}), inet_addr(kServer)));
    const Got a = Recv(server_, 0x54);
    ASSERT_FALSE(a.pkt.empty());
    EXPECT_EQ(a.pkt[3], 0x44);
    EXPECT_EQ(a.port, c.answer_port);
    EXPECT_EQ(a.pay()[1], c.type);
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    if (c.type == 2) {
      ASSERT_TRUE(ptOptAddrTlvParse(a.pay(), a.plen(), 129, &ip, &port));
      EXPECT_EQ(ip, Host(kServer));
      EXPECT_EQ(port, server_port_);
      ASSERT_TRUE(ptOptAddrTlvParse(a.pay(), a.plen(), 130, &ip, &port));
      EXPECT_EQ(ip, 0u);
      EXPECT_EQ(port, 6254);
    } else {
      std::uint16_t code = 0;
      ASSERT_TRUE(ptOptErrorTlvParse(a.pay(), a.plen(), &code));
      EXPECT_EQ(code, c.error);
    }
    ASSERT_TRUE(ptOptAddrTlvParse(a.pay(), a.plen(), 2, &ip, &port));
    EXPECT_EQ(ip, Host(kServer)) << "element 2 names the requester";
    Ack(server_, a);
  }
  EXPECT_EQ(ptStunGetState(), PT_STUN_IDLE) << "serving never moves the board's own probe";
}

TEST_F(Probe, RelaysChangeAddressToThePartnerAndAnswersARelayedRequest) {
  // The stranger socket stands for the partner server.
  ptStunSetPartner(Host(kStranger), PortOf(stranger_));
  const Bytes self = Addr(1, Host(kServer), server_port_);
  SendFrom(server_, Seal(0x53, 0x44, seq_++, PT_PKT_NO_REF,
                         Cat({Bytes{1, 1}, self, Addr(2, Host(kOwn), 5588), Bytes{66, 2, 0, 3}}), inet_addr(kServer)));
  const Got relayed = Recv(stranger_, 0x53);
  ASSERT_FALSE(relayed.pkt.empty()) << "no relayed request";
  std::uint32_t ip = 0;
  std::uint16_t port = 0;
  ASSERT_TRUE(ptOptAddrTlvParse(relayed.pay(), relayed.plen(), 65, &ip, &port));
  EXPECT_EQ(ip, Host(kServer));
  EXPECT_EQ(port, server_port_);
  std::uint16_t flags = 0;
  ASSERT_TRUE(ptOptChangeTlvParse(relayed.pay(), relayed.plen(), &flags));
  EXPECT_EQ(flags, PT_STUN_CHANGE_PORT) << "the flags less change address";
  EXPECT_TRUE(Recv(server_, 0x54, 100).pkt.empty()) << "the relaying server answers nothing itself";
  EXPECT_EQ(ptStunGetTimer(), PT_TIMER_NONE) << "a relay arms no time-out";
  Ack(stranger_, relayed);

  // A request relayed to this board: answered to the origin.
  SendFrom(stranger_, Seal(0x53, 0x44, seq_++, PT_PKT_NO_REF,
                           Cat({Bytes{1, 1}, Addr(1, Host(kStranger), 1), Addr(2, Host(kOwn), 5588),
                                Addr(65, Host(kServer), server_port_)}),
                           inet_addr(kStranger)));
  const Got a = Recv(server_, 0x54);
  ASSERT_FALSE(a.pkt.empty());
  EXPECT_EQ(a.pay()[1], PT_STUN_RESPONSE);
  ASSERT_TRUE(ptOptAddrTlvParse(a.pay(), a.plen(), 129, &ip, &port));
  EXPECT_EQ(ip, Host(kStranger)) << "mapped: the relaying server";
  ASSERT_TRUE(ptOptAddrTlvParse(a.pay(), a.plen(), 131, &ip, &port));
  EXPECT_EQ(ip, Host(kServer));
  EXPECT_EQ(port, server_port_);
  ASSERT_TRUE(ptOptAddrTlvParse(a.pay(), a.plen(), 130, &ip, &port));
  EXPECT_EQ(ip, Host(kStranger));
  EXPECT_EQ(port, 6254);
  Ack(server_, a);
}

TEST_F(Probe, ResultsArePostedOnlyWithTheNotifySwitchOn) {
  std::uint8_t m[PT_MSGQ_MAX_MSG];
  while (ptMsgQReceive(app_, m, sizeof m) > 0) {
  }
  for (std::uint8_t on : {0, 1}) {
    SCOPED_TRACE(on);
    ptStunReset();
    ptStunSetNotify(on);
    const Got req = StartProbe();
    ASSERT_FALSE(req.pkt.empty());
    Ack(server_, req);
    Answer(server_, Response(Host("198.51.100.4"), 77));
    ASSERT_FALSE(Recv(server_, 0x12).pkt.empty());
    int n = 0;
    for (int i = 0; i < 20 && (n = ptMsgQReceive(app_, m, sizeof m)) <= 0; ++i) usleep(5000);
    if (!on) {
      EXPECT_LE(n, 0);
      continue;
    }
    ASSERT_GT(n, 0);
    std::uint32_t code = 0;
    const std::uint8_t* data = nullptr;
    std::uint16_t len = 0;
    ASSERT_EQ(ptMsgGetAddrData(m, &code, nullptr, nullptr, &data, &len), 0);
    EXPECT_EQ((int{m[0]}), 5);
    EXPECT_EQ((int{m[1]}), 3);
    EXPECT_EQ(code, PT_STUN_NOTE_ANSWER);
    std::uint8_t want[10];
    ptAddrTlvBuild(want, Host("198.51.100.4"), 77);
    EXPECT_EQ(Bytes(data, data + len), Bytes(want, want + 10));
  }
}

}  // namespace
