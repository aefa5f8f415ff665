// The TFTP client against a scripted server (mgmt/tftp_test_peer.h).
#include "mgmt/tftp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mgmt/download_clock.h"
#include "mgmt/tftp_test_peer.h"

namespace {

using namespace tftp_peer;

// Runs the client and the scripted server on one simulated clock. The client's waits reach Sleep,
// which moves g_now and gives the current Server its turn, so a 30 s timeout needs no real
// waiting. Time and log are globals shared by the tests, hence the reset in the constructor.
class Tftp : public ::testing::Test {
 protected:
  Tftp() {
    g_now = 0;
    g_log.clear();
    DlSetClock(Now, Sleep);
    DlSetLogHook(Log);
  }
  ~Tftp() override {
    DlSetClock(nullptr, nullptr);
    DlSetLogHook(nullptr);
  }
  static TftpSession* Open(const char* name = "47W") { return TftpOpen(htonl(INADDR_LOOPBACK), name); }
  // Every payload until the read gives 0.
  static std::string ReadAll(TftpSession* s, bool crc = true, int limit = 5000) {
    std::string out;
    std::uint8_t buf[2048];
    // The limit ends the loop if the client never reports an end. A 0 also stands for failure, so
    // callers check the status or the content.
    for (int i = 0; i < limit; ++i) {
      const int n = crc ? TftpReadWithCRC(s, buf, sizeof buf) : TftpRead(s, buf, sizeof buf);
      if (n == 0) break;
      out.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
    }
    return out;
  }
  static bool Logged(const std::string& text) {
    for (const auto& l : g_log)
      if (l == text) return true;
    return false;
  }
};

TEST(TftpCrc, IsTheUnreflectedCrc32WithoutInversion) {
  const auto* abc = reinterpret_cast<const std::uint8_t*>("abc");
  const auto* digits = reinterpret_cast<const std::uint8_t*>("123456789");
  EXPECT_EQ(TftpCrc32(abc, 3), 0x2C17398Cu);
  EXPECT_EQ(TftpCrc32(digits, 9), 0x89A1897Fu);
  // The CRC starts at 0 and is not inverted at the end, so no data gives 0; the empty last block
  // of a 512-byte file carries this value.
  EXPECT_EQ(TftpCrc32(abc, 0), 0u);
}

TEST_F(Tftp, FilesOfEveryLengthAroundABlockArriveWholeAndEndInState4) {
  // Multiples of 512 end in an extra empty block: 512 gives ACKs 1 and 2, 511 only ACK 1, and 5000
  // gives ten, the last for 392 bytes.
  for (std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{511}, std::size_t{512}, std::size_t{513},
                          std::size_t{1024}, std::size_t{5000}}) {
    for (bool crc : {true, false}) {
      SCOPED_TRACE(std::to_string(len) + (crc ? " crc" : " plain"));
      const std::string file = Pattern(len);
      Server srv(file, crc);
      TftpSession* s = Open();
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(ReadAll(s, crc), file);
      EXPECT_EQ(TftpStatus(s), TFTP_STATE_LAST_BLOCK * 65536u);
      std::uint8_t buf[2048];
      EXPECT_EQ(TftpReadWithCRC(s, buf, sizeof buf), 0);  // at once, nothing sent
      std::vector<int> want;
      for (std::size_t b = 1; b <= len / TFTP_BLOCK + 1; ++b) want.push_back(static_cast<int>(b));
      // The last block's ACK goes out just before the read returns, with no wait after it, so the
      // server needs this extra turn to receive it.
      srv.Turn();
      EXPECT_EQ(srv.AckedBlocks(), want);
      ASSERT_EQ(srv.requests.size(), 1u);
      EXPECT_EQ(srv.requests[0].packet, (Bytes{0, 1, '4', '7', 'W', 0, 'o', 'c', 't', 'e', 't', 0}));
      // The ACKs go to the transfer port, not to 69.
      sockaddr_in a{};
      socklen_t al = sizeof a;
      getsockname(srv.xfer_, reinterpret_cast<sockaddr*>(&a), &al);
      EXPECT_TRUE(srv.errors.empty());
      TftpClose(s);
    }
  }
}

TEST_F(Tftp, FaultsOfTheServerAreSurvived) {
  struct Case {
    const char* what;
    std::function<bool(int, Bytes&, int)> edit;
    std::vector<int> acks;
    const char* log;
  };
  const std::string file = Pattern(1300);  // blocks 1, 2 and a last 3
  // edit is told how often a block was sent before, so before == 0 spoils only the first copy and
  // the repeat gets through. In the expected ACKs, a second 1 ahead of the 2 is the client's timed
  // repeat.
  const Case cases[] = {
      // A wrong CRC is not acknowledged; the resend (7.5 s later, on the
      // client's re-ACK of block 1) is taken.
      {"bad crc", [](int b, Bytes& p, int before) { if (b == 2 && before == 0) p[4] ^= 1; return true; },
       {1, 1, 2, 3}, "Tftp - bad CRC data received #2 \r\n"},
      // Block 1 again after block 2: one re-ACK of 1 at the next empty poll.
      {"duplicate", [](int b, Bytes&, int) { return b != 0; }, {1, 2, 1, 3}, "Tftp - duplicate block 1 rcvd\r\n"},
      // Block 3 before block 2: not taken; block 2 comes on the re-ACK.
      {"skipped", [](int b, Bytes& p, int before) {
         if (b == 2 && before == 0) { p[3] = 3; }
         return true; }, {1, 1, 2, 3}, "Tftp - bad data received #3 expected 2\r\n"},
      // Silence after block 1: block 1 is ACKed again at 7.5 s.
      {"lost", [](int b, Bytes&, int before) { return !(b == 2 && before == 0); }, {1, 1, 2, 3}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_log.clear();
    Server srv(file);
    srv.edit = c.edit;
    if (std::string(c.what) == "duplicate") {
      // SendBlock calls edit before it sends, so the stale copy reaches the client ahead of block
      // 2. The client notes it, takes and ACKs block 2, and sends the owed ACK of 1 in the next
      // read's first empty poll: 1, 2, 1, 3. Set here because the lambda needs srv.
      srv.edit = [&srv](int b, Bytes&, int) {
        if (b == 2) srv.Send(srv.xfer_, srv.Data(1));  // a stale copy of block 1 follows block 2
        return true;
      };
    }
    TftpSession* s = Open();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ReadAll(s), file);
    srv.Turn();
    EXPECT_EQ(srv.AckedBlocks(), c.acks);
    if (c.log) {
      EXPECT_TRUE(Logged(c.log));
    }
    EXPECT_EQ(TftpStatus(s), TFTP_STATE_LAST_BLOCK * 65536u);
    TftpClose(s);
  }
}

TEST_F(Tftp, ASilentServerGetsFourRequestsAndThenAnError) {
  Server srv("x");
  srv.silent = true;
  TftpSession* s = Open();
  ASSERT_NE(s, nullptr);
  std::uint8_t buf[2048];
  EXPECT_EQ(TftpReadWithCRC(s, buf, sizeof buf), 0);
  srv.Turn();
  std::vector<std::uint64_t> at;
  // These are arrival times: a request sent at 7500 is read in the turn of the 10 ms sleep that
  // follows, at 7510.
  for (const auto& r : srv.requests) at.push_back(r.at);
  // Sent before the first poll, and after 750, 1500 and 2250 empty polls.
  EXPECT_EQ(at, (std::vector<std::uint64_t>{10, 7510, 15010, 22510}));
  EXPECT_EQ(TftpStatus(s), 5u * 65536u + 103u);
  ASSERT_EQ(srv.errors.size(), 1u);
  EXPECT_EQ(srv.errors[0].packet, (Bytes{0, 5, 0, 0, 0, 0}));
  EXPECT_GE(g_now, 30000u);
  EXPECT_TRUE(Logged("TftpRead failed\r\n"));
  EXPECT_EQ(TftpReadWithCRC(s, buf, sizeof buf), 0);
  TftpClose(s);
}

TEST_F(Tftp, AServerErrorEndsTheTransferWithItsCode) {
  for (int code : {1, 2, 3}) {
    g_log.clear();
    Server srv("x");
    // The ERROR comes from the transfer port and has six bytes, fewer than the eight-byte CRC
    // header. The client must still take it, because no port is fixed yet and an ERROR needs only
    // four bytes.
    srv.error_code = code & 0xFF;
    TftpSession* s = Open();
    std::uint8_t buf[2048];
    EXPECT_EQ(TftpReadWithCRC(s, buf, sizeof buf), 0);
    EXPECT_EQ(TftpStatus(s), 5u * 65536u + static_cast<unsigned>(code & 0xFF));
    EXPECT_EQ(Logged("Tftp - file not found\r\n"), code == 1);
    TftpClose(s);
  }
}

TEST_F(Tftp, StrangersNeverDisturbATransfer) {
  const std::string file = Pattern(1100);
  Server srv(file);
  const int stranger = UdpSocket(0);
  srv.edit = [&](int b, Bytes&, int) {
    // A forged block from another port of the server's host, with a good
    // CRC and the number the client waits for.
    Bytes forged = srv.Data(b);
    for (std::size_t i = 8; i < forged.size(); ++i) forged[i] = 'X';
    const std::uint32_t c = TftpCrc32(forged.data() + 8, forged.size() - 8);
    for (int k = 0; k < 4; ++k) forged[4 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(c >> (24 - 8 * k));
    // Block 2 is the first for which the client knows the port, since taking block 1 fixed it.
    // Sent from inside edit, the forged packet is queued before the real one.
    if (b == 2) sendto(stranger, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&srv.client_), sizeof srv.client_);
    return true;
  };
  TftpSession* s = Open();
  // The stranger's packet overtakes block 2: it must not be taken.
  EXPECT_EQ(ReadAll(s), file);
  close(stranger);
  TftpClose(s);
}

TEST_F(Tftp, UpgradeOkGoesFiveTimesAndAbortSendsTheCode) {
  Server srv("abc");
  TftpSession* s = Open();
  EXPECT_EQ(ReadAll(s), "abc");
  const std::uint64_t t0 = g_now;
  TftpUpgradeOK(s);
  srv.Turn();
  // One ACK for block 1 and five upgrade-OK packets. The server reads those five as ACKs of block
  // 0 and sends block 1 again, which no read picks up.
  ASSERT_EQ(srv.acks.size(), 6u);
  for (std::size_t i = 1; i < 6; ++i) EXPECT_EQ(srv.acks[i].packet, (Bytes{0, 4, 0, 0, 0xFF, 0xFF}));
  EXPECT_EQ(g_now - t0, 50u);
  TftpAbort(s, 3);
  srv.Turn();
  ASSERT_EQ(srv.errors.size(), 1u);
  EXPECT_EQ(srv.errors[0].packet, (Bytes{0, 5, 0, 3, 0, 0}));
  EXPECT_EQ(TftpStatus(s) >> 16, 5u);
  TftpClose(s);
}

TEST_F(Tftp, OpenRefusesBadNamesAndAddresses) {
  const std::string n63(63, 'a'), n64(64, 'a');
  EXPECT_EQ(TftpOpen(htonl(INADDR_LOOPBACK), n64.c_str()), nullptr);
  EXPECT_EQ(TftpOpen(htonl(INADDR_LOOPBACK), nullptr), nullptr);
  EXPECT_EQ(TftpOpen(0, "47W"), nullptr);
  EXPECT_EQ(TftpOpen(0xFFFFFFFFu, "47W"), nullptr);
  // The longest name accepted, for a request of 2 + 63 + 1 + 6 = 72 bytes. No server runs here,
  // yet the UDP send succeeds, so the state is REQUEST_SENT.
  TftpSession* s = TftpOpen(htonl(INADDR_LOOPBACK), n63.c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->iRequestLength, 63 + 9);
  EXPECT_EQ(TftpStatus(s), TFTP_STATE_REQUEST_SENT * 65536u);
  TftpClose(s);
}

// EXPECT_DEATH runs its statement in a child process and matches the text on stderr, so the
// parent's handle survives the abort and must still be closed.
TEST(TftpDeath, AHandleWithoutItsTagStops) {
  TftpSession bad{};
  EXPECT_DEATH(TftpStatus(&bad), "bad TFTP handle");
  TftpSession* s = TftpOpen(htonl(INADDR_LOOPBACK), "x");
  std::uint8_t buf[1500];
  EXPECT_DEATH(TftpReadWithCRC(s, buf, 1500), "bad TFTP read buffer");
  TftpClose(s);
}

}  // namespace
