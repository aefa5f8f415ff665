// A polled TFTP read client (RRQ, "octet", server port 69) with the CRC
// variant the firmware download speaks: each DATA packet carries a CRC-32 of
// its payload after the block number, and an upgrade-OK packet tells the
// server that the image took. Runs on the calling thread; no locks.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t TFTP_TAG = 0x67899876;
inline constexpr std::uint16_t TFTP_SERVER_PORT = 69;
inline constexpr int TFTP_BLOCK = 512;
inline constexpr int TFTP_NAME_MAX = 63;
inline constexpr int TFTP_MAX_REQUESTS = 10;
// Polls of 10 ms per read call (30 s), and where requests or ACKs go again.
inline constexpr int TFTP_POLLS = 3000;
inline constexpr int TFTP_POLL_MS = 10;

enum TftpState : std::uint32_t {
  TFTP_STATE_OPENED = 1,
  TFTP_STATE_REQUEST_SENT = 2,
  TFTP_STATE_TRANSFERRING = 3,
  TFTP_STATE_LAST_BLOCK = 4,
  TFTP_STATE_FAILED = 5,
};

// Error codes beside the server's own (its ERROR code's low byte).
inline constexpr std::uint32_t TFTP_ERR_BAD_STATE = 100;
inline constexpr std::uint32_t TFTP_ERR_SEND = 101;
inline constexpr std::uint32_t TFTP_ERR_REQUESTS = 102;
inline constexpr std::uint32_t TFTP_ERR_TIMEOUT = 103;

struct TftpSession {
  std::uint32_t dwTag;
  std::uint32_t dwState;
  std::uint32_t dwError;
  int iSocket;
  std::uint32_t dwServer;  // host order
  int iRequestLength;
  std::uint8_t abRequest[100];
  int iRequestCount;
  std::uint16_t wExpected;
  sockaddr_in xPeer;
  // Beside the above: the block owed a re-ACK (-1 none), and whether the
  // transfer port is known.
  int iReAck;
  std::uint8_t bPeerKnown;
};

// serverNet in network byte order: a handle with the first request sent,
// or nullptr.
TftpSession* TftpOpen(std::uint32_t serverNet, const char* name);
// The next block's payload, moved to the start of buf: its length, or 0 at
// the end or on failure. maxLength 1501 to 65534.
int TftpReadWithCRC(TftpSession* s, std::uint8_t* buf, int maxLength);
int TftpRead(TftpSession* s, std::uint8_t* buf, int maxLength);
void TftpUpgradeOK(TftpSession* s);
void TftpAbort(TftpSession* s, int code);
void TftpClose(TftpSession* s);
// state * 65536 + error code.
std::uint32_t TftpStatus(TftpSession* s);
std::uint32_t TftpCrc32(const std::uint8_t* data, std::size_t length);

// One received datagram of n bytes at buf, from a sender already checked:
// what the receive loop does with it. Results: >= 0 return that (payload
// length, moved to buf); TFTP_RX_COUNT an empty poll; TFTP_RX_NOCOUNT a
// poll that does not count.
inline constexpr int TFTP_RX_COUNT = -1;
inline constexpr int TFTP_RX_NOCOUNT = -2;
int TftpTakeDatagram(TftpSession* s, std::uint8_t* buf, int n, const sockaddr_in& from, bool crc);
