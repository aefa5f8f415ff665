/*
 * Fetches one file by TFTP, one block per read call, with the whole transfer held in a
 * heap-allocated session. TftpOpen makes a non-blocking socket and sends the request; each read
 * then polls that socket, passes the server's datagrams to TftpTakeDatagram, and repeats the
 * request or the last ACK when nothing comes. Failures are stored in the session, so a read's 0
 * means either end or failure and TftpStatus tells them apart. TftpClose frees the session and is
 * needed after a failed transfer too.
 */
#include "mgmt/tftp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "mgmt/download_clock.h"

namespace {

constexpr std::uint8_t kRrq = 1, kData = 3, kAck = 4, kError = 5;

// A handle without its tag, or a buffer outside the allowed sizes, is the
// caller's fault: stop here rather than write through it.
void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "tftp: %s\n", what);
  std::abort();
}

void CheckHandle(const TftpSession* s) { Check(s && s->dwTag == TFTP_TAG, "bad TFTP handle"); }

// Built once, on the first CRC, and shared by later calls. The top bit goes out first: for i = 1,
// seven shifts bring the bit to 0x80000000 and the eighth folds in the polynomial, giving t[1] =
// 0x04C11DB7.
const std::uint32_t* CrcTable() {
  static const auto* table = [] {
    static std::uint32_t t[256];
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i << 24;
      for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

void Fail(TftpSession* s, std::uint32_t error) {
  s->dwState = TFTP_STATE_FAILED;
  s->dwError = error;
}

bool SendTo(TftpSession* s, const void* data, int n, const char* what) {
  const ssize_t r = sendto(s->iSocket, data, static_cast<std::size_t>(n), 0,
                           reinterpret_cast<const sockaddr*>(&s->xPeer), sizeof s->xPeer);
  if (r == n) return true;
  const int e = errno;
  Fail(s, TFTP_ERR_SEND);
  if (what) DlLog("Tftp failed to send %s (ret=%d,errno=%d)\r\n", what, static_cast<int>(r), e);
  else DlLog("Tftp failed to send request (ret=%d,errno=%d)\r\n", static_cast<int>(r), e);
  return false;
}

void TftpSendPacket(TftpSession* s, std::uint8_t op, std::uint16_t word, bool error) {
  std::uint8_t p[6] = {0, op, static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word), 0, 0};
  SendTo(s, p, error ? 6 : 4, error ? "error" : "ack");
}

void TftpSendError(TftpSession* s, int code) {
  DlLog("Sending ERROR %d\r\n", code);
  TftpSendPacket(s, kError, static_cast<std::uint16_t>(code), true);
}

void TftpSendAck(TftpSession* s, std::uint16_t block) {
  TftpSendPacket(s, kAck, block, false);
  // TftpSendError does not come back here, so a second failed send ends there instead of looping.
  if (s->dwState == TFTP_STATE_FAILED) TftpSendError(s, 0);
}

void TftpSendRequest(TftpSession* s) {
  DlLog("Tftp sending REQ : %x\r\n", static_cast<unsigned>(ntohl(s->xPeer.sin_addr.s_addr)));
  if (SendTo(s, s->abRequest, s->iRequestLength, nullptr)) s->dwState = TFTP_STATE_REQUEST_SENT;
  // Failed sends count too. The check follows the state change, so an eleventh request goes out
  // and still leaves the session failed.
  if (++s->iRequestCount > TFTP_MAX_REQUESTS) {
    Fail(s, TFTP_ERR_REQUESTS);
    DlLog("Tftp Failed after %d req attempts\r\n", s->iRequestCount);
    TftpSendError(s, 0);
  }
}

std::uint16_t Word(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// Only the server's address; once a block was taken, only its transfer port.
bool FromServer(const TftpSession* s, const sockaddr_in& from) {
  if (ntohl(from.sin_addr.s_addr) != s->dwServer) return false;
  return !s->bPeerKnown || from.sin_port == s->xPeer.sin_port;
}

// The receive loop of one block (TftpGetBlock, TftpGetBlockWithCRC).
int GetBlock(TftpSession* s, std::uint8_t* buf, int maxLength, bool crc) {
  int countdown = TFTP_POLLS;
  while (countdown > 0) {
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    const ssize_t n = recvfrom(s->iSocket, buf, static_cast<std::size_t>(maxLength), 0,
                               reinterpret_cast<sockaddr*>(&from), &fl);
    int r = TFTP_RX_COUNT;
    if (n > 0 && fl >= sizeof from && from.sin_family == AF_INET && FromServer(s, from))
      r = TftpTakeDatagram(s, buf, static_cast<int>(n), from, crc);
    if (r >= 0) return r;
    if (r == TFTP_RX_COUNT) {
      // A duplicate only notes its block; the ACK waits for a poll with nothing to take, so
      // several duplicates in a row cost one ACK, for the latest.
      if (s->iReAck >= 0) {
        DlLog("Tftp - re-acking block %d\r\n", s->iReAck);
        TftpSendAck(s, static_cast<std::uint16_t>(s->iReAck));
        s->iReAck = -1;
      }
      // At 10 ms a poll, 2250 is reached after 750 counted polls, about 7.5 s. Before block 1 the
      // request is repeated, later the ACK of the last block taken, such as ACK 4 while waiting
      // for 5.
      if (countdown == 2250 || countdown == 1500 || countdown == 750) {
        if (s->wExpected == 1) TftpSendRequest(s);
        else TftpSendAck(s, static_cast<std::uint16_t>(s->wExpected - 1));
      }
      // A packet that cannot go out will not go out in the next 30 s
      // either: give up now.
      if (s->dwError == TFTP_ERR_SEND || s->dwError == TFTP_ERR_REQUESTS) return 0;
      --countdown;
    }
    // The next poll comes when a datagram does, 10 ms later at the latest.
    DlWaitFd(s->iSocket, false, TFTP_POLL_MS);
  }
  Fail(s, TFTP_ERR_TIMEOUT);
  DlLog("TftpRead failed\r\n");
  TftpSendError(s, 0);
  return 0;
}

int Read(TftpSession* s, std::uint8_t* buf, int maxLength, bool crc) {
  CheckHandle(s);
  Check(buf && maxLength > 1500 && maxLength < 65535, "bad TFTP read buffer");
  // The short last block was already handed out with its length; the call after it ends here with
  // 0, without touching the socket.
  if (s->dwState == TFTP_STATE_LAST_BLOCK || s->dwState == TFTP_STATE_FAILED) return 0;
  return GetBlock(s, buf, maxLength, crc);
}

}  // namespace

std::uint32_t TftpCrc32(const std::uint8_t* data, std::size_t length) {
  const std::uint32_t* t = CrcTable();
  std::uint32_t crc = 0;
  for (std::size_t i = 0; i < length; ++i) crc = (crc << 8) ^ t[((crc >> 24) ^ data[i]) & 0xFF];
  return crc;
}

int TftpTakeDatagram(TftpSession* s, std::uint8_t* buf, int n, const sockaddr_in& from, bool crc) {
  const int head = crc ? 8 : 4;
  // An ERROR carries no CRC, so four bytes are enough for it even where a DATA packet needs eight.
  if (n < head && !(n >= 4 && buf[1] == kError)) return TFTP_RX_COUNT;
  if (n < 4) return TFTP_RX_COUNT;
  const std::uint8_t op = buf[1];
  if (op != kData && op != kError) return TFTP_RX_COUNT;
  if (s->dwState != TFTP_STATE_REQUEST_SENT && s->dwState != TFTP_STATE_TRANSFERRING) {
    Fail(s, TFTP_ERR_BAD_STATE);
    DlLog("Tftp - bad state in TftpGetBlock recv\r\n");
    return TFTP_RX_COUNT;
  }
  if (op == kError) {
    const std::uint16_t code = Word(buf + 2);
    if (code == 1) DlLog("Tftp - file not found\r\n");
    Fail(s, code & 0xFF);
    return 0;
  }
  const std::uint16_t block = Word(buf + 2);
  if (block < s->wExpected) {
    DlLog("Tftp - duplicate block %d rcvd\r\n", block);
    s->iReAck = block;
    return TFTP_RX_NOCOUNT;
  }
  if (block > s->wExpected) {
    DlLog("Tftp - bad data received #%d expected %d\r\n", block, s->wExpected);
    return TFTP_RX_NOCOUNT;
  }
  const int len = n - head;
  if (crc) {
    const std::uint32_t want = static_cast<std::uint32_t>(buf[4]) << 24 | static_cast<std::uint32_t>(buf[5]) << 16 |
                               static_cast<std::uint32_t>(buf[6]) << 8 | buf[7];
    if (TftpCrc32(buf + head, static_cast<std::size_t>(len)) != want) {
      DlLog("Tftp - bad CRC data received #%d \r\n", block);
      return TFTP_RX_NOCOUNT;
    }
  }
  // The server answers from a port of its own. It is fixed only once a first block has passed the
  // number and CRC checks; until then repeats go to port 69.
  if (s->dwState == TFTP_STATE_REQUEST_SENT) {
    s->xPeer = from;
    s->bPeerKnown = 1;
  }
  // The state is set before the ACK, because a failed send must leave FAILED standing. The block
  // is still returned then, and the next read gives 0.
  s->dwState = TFTP_STATE_TRANSFERRING;
  // Only a payload under 512 bytes ends the file, so a 1024-byte file needs an empty third block,
  // for which the read returns 0 in state LAST_BLOCK.
  if (len >= TFTP_BLOCK) {
    DlLog("Tftp - received block %d\r\n", block);
  } else {
    DlLog("Tftp - received last block\r\n");
    s->dwState = TFTP_STATE_LAST_BLOCK;
  }
  TftpSendAck(s, block);
  ++s->wExpected;
  std::memmove(buf, buf + head, static_cast<std::size_t>(len));
  return len;
}

TftpSession* TftpOpen(std::uint32_t serverNet, const char* name) {
  if (!name || std::strlen(name) > TFTP_NAME_MAX) return nullptr;
  if (serverNet == 0 || serverNet == 0xFFFFFFFFu) return nullptr;
  auto* s = new (std::nothrow) TftpSession{};
  if (!s) return nullptr;
  s->dwTag = TFTP_TAG;
  s->wExpected = 1;
  s->dwState = TFTP_STATE_OPENED;
  s->iReAck = -1;
  s->iSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // Port 0 lets the system pick a free local port. O_NONBLOCK makes an empty recvfrom return at
  // once, which the polling in GetBlock relies on.
  if (s->iSocket < 0 || bind(s->iSocket, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
      fcntl(s->iSocket, F_SETFL, fcntl(s->iSocket, F_GETFL) | O_NONBLOCK) != 0) {
    if (s->iSocket >= 0) close(s->iSocket);
    s->dwTag = 0;
    delete s;
    return nullptr;
  }
  const std::size_t nl = std::strlen(name);
  s->abRequest[0] = 0;
  s->abRequest[1] = kRrq;
  std::memcpy(s->abRequest + 2, name, nl + 1);
  std::memcpy(s->abRequest + 3 + nl, "octet", 6);
  // Two opcode bytes, the name with its zero, and "octet" with its zero: 2 + 3 + 1 + 6 = 12 for a
  // three-letter name. The longest name gives 72, within the 100 bytes of abRequest.
  s->iRequestLength = static_cast<int>(nl) + 9;
  s->dwServer = ntohl(serverNet);
  s->xPeer.sin_family = AF_INET;
  s->xPeer.sin_addr.s_addr = serverNet;
  s->xPeer.sin_port = htons(TFTP_SERVER_PORT);
  // A failed send still yields a handle; its state is FAILED and the first read returns 0.
  TftpSendRequest(s);
  return s;
}

int TftpReadWithCRC(TftpSession* s, std::uint8_t* buf, int maxLength) { return Read(s, buf, maxLength, true); }
int TftpRead(TftpSession* s, std::uint8_t* buf, int maxLength) { return Read(s, buf, maxLength, false); }

// Goes out five times, 10 ms apart, and awaits no reply. It bypasses SendTo, so a failed send
// leaves the state and error of the finished transfer as they were.
void TftpUpgradeOK(TftpSession* s) {
  CheckHandle(s);
  static const std::uint8_t ok[6] = {0, kAck, 0, 0, 0xFF, 0xFF};
  for (int i = 0; i < 5; ++i) {
    sendto(s->iSocket, ok, sizeof ok, 0, reinterpret_cast<const sockaddr*>(&s->xPeer), sizeof s->xPeer);
    DlSleepMs(10);
  }
}

void TftpAbort(TftpSession* s, int code) {
  CheckHandle(s);
  s->dwState = TFTP_STATE_FAILED;
  TftpSendError(s, code);
}

void TftpClose(TftpSession* s) {
  CheckHandle(s);
  if (s->iSocket >= 0) close(s->iSocket);
  s->dwTag = 0;
  delete s;
}

std::uint32_t TftpStatus(TftpSession* s) {
  CheckHandle(s);
  // The error stays below 65536, so the two halves do not mix: a timeout is 5 * 65536 + 103 =
  // 327783.
  return s->dwState * 65536u + s->dwError;
}
