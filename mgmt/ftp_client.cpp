/*
 * Runs an image download as a lock-step dialogue. _FtpClientThread connects the control socket,
 * FtpControlProcess cuts what arrives into reply lines, and TakeReply checks each line against the
 * code its state expects before it sends the next command. In state 8 DataSocketProcess moves
 * bytes from the data socket through a 64 KiB stage into the file, which is installed only when it
 * is whole. Every step works on g_xFtp without a lock, so one thread at a time may use it.
 * FtpCloseAll has to run between attempts to reset counters and state; it leaves bComplete alone,
 * which tells the thread how the attempt ended.
 */
#include "mgmt/ftp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board/board.h"
#include "mgmt/download.h"
#include "mgmt/download_clock.h"
#include "mgmt/merge_file.h"
#include "mgmt/merge_install.h"
#include "mgmt/web_pages.h"
#include "platform/board_info.h"
#include "platform/config_store.h"
#include "platform/runtime_params.h"
#include "platform/thread_registry.h"
#include "platform/watchdog.h"

FtpClient g_xFtp;

namespace {

// Expected reply of each dialogue state.
constexpr const char* kExpected[10] = {"220", "331", "230", "200", "200", "200", "227", "150", "226", "220"};

// The stage is freed first because the assignment after it overwrites the only pointer to it.
void ClearState() {
  std::free(g_xFtp.pucStage);
  g_xFtp = FtpClient{};
  // Zero is a valid descriptor, so a closed one is held as -1; the ">= 0" tests elsewhere rely on
  // this.
  g_xFtp.iControl = g_xFtp.iListen = g_xFtp.iData = g_xFtp.iFd = -1;
  g_xFtp.iState = -1;
  g_xFtp.wDataPort = FTP_DATA_PORT;
}

// A failed read comes back as an empty string, so callers test one case for both missing and unset
// and then use their fallback.
std::string Key(const char* key) {
  char v[128] = "";
  if (ConfigGetParam(key, v, sizeof v) != 0) v[0] = 0;
  return v;
}

// The address is handed over in network order, as Dotted and the socket calls want it; only the
// log line turns it round.
void FtpGetOwnIp(std::uint32_t* address) {
  *address = g_dwOwnIp;
  DlLog("\r\n\nwIPAddress : %8x\r\n", static_cast<unsigned>(ntohl(g_dwOwnIp)));
}

void FtpGetOwnMac(std::uint8_t mac[6]) {
  std::memcpy(mac, g_aucOwnMac, 6);
  DlLog("mac %2x:%2x:%2x:%2x:%2x:%2x\r\n", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

// Twelve lower-case hex digits and the terminator fill the 13 bytes exactly. The zero padding
// keeps the length fixed, which the passive data connection relies on when it sends 12 bytes.
void MacText(char out[13]) {
  std::uint8_t m[6];
  FtpGetOwnMac(m);
  std::snprintf(out, 13, "%02x%02x%02x%02x%02x%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
}

// Reading the bytes in memory order gives the dotted parts from left to right on any host, as the
// value is in network order.
void Dotted(std::uint32_t net, int out[4]) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(&net);
  for (int i = 0; i < 4; ++i) out[i] = b[i];
}

void NonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Works through the pointer so that the field itself becomes -1 and a second call does nothing.
void CloseFd(int* fd) {
  if (*fd >= 0) {
    shutdown(*fd, SHUT_RDWR);
    close(*fd);
  }
  *fd = -1;
}

bool IsConnectedNow(int fd) {
  sockaddr_in a{};
  socklen_t l = sizeof a;
  return getpeername(fd, reinterpret_cast<sockaddr*>(&a), &l) == 0;
}

// Connects fd (non-blocking) within 30 s, looking every 10 ms: 1 / 0.
int WaitConnect(int fd, const sockaddr_in& to) {
  const int r = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (r == 0) return 1;
  // EINPROGRESS is the normal answer of a non-blocking connect; any other error is final.
  if (errno != EINPROGRESS) {
    DlLog("connected fail [err = %d]\r\n", errno);
    return 0;
  }
  const std::uint32_t start = FtpGetTicks();
  for (;;) {
    // A writable socket only says that the attempt has ended. SO_ERROR tells how, and the peer
    // name confirms that a connection really stands.
    if (DlWaitFd(fd, true, 10) > 0) {
      int err = 0;
      socklen_t el = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
      if (err == 0 && IsConnectedNow(fd)) return 1;
      if (err != 0 && err != EINPROGRESS) {
        DlLog("connected fail [err = %d]\r\n", err);
        return 0;
      }
    }
    if (FtpTimeElapsed(start, FTP_LIMIT)) {
      DlLog("connected fail [err = %d]\r\n", ETIMEDOUT);
      return 0;
    }
  }
}

// Returns 1 when connected and 0 otherwise. On failure the descriptor stays open and is the
// caller's to close.
int _FTPNonBlockConnect(int fd, std::uint32_t address, std::uint16_t port) {
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  NonBlocking(fd);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address;
  to.sin_port = htons(port);
  if (WaitConnect(fd, to)) return 1;
  int d[4];
  Dotted(address, d);
  DlLog("Connected fail ! [S:%d][%d.%d.%d.%d][%d]\r\n", fd, d[0], d[1], d[2], d[3], port);
  return 0;
}

// Sends all the bytes or returns 0. A partial send moves off forward and tries again at once; a
// send that gives nothing checks the connection and the limit, then pauses 10 ms. The 30 s count
// from the start of the call, not from the last progress.
int _SendData_NonBlock(int fd, const char* text, int length, int* last) {
  // For PASS only the command word is logged, so the password stays out of this log line.
  if (std::strncmp(text, "PASS", 4) == 0) DlLog("FTP >> PASS \r\n");
  else DlLog("FTP >> %s \r\n", text);
  int off = 0;
  const std::uint32_t start = FtpGetTicks();
  while (off < length) {
    const int r = _HttpSafeSend(fd, text + off, length - off, MSG_DONTWAIT);
    *last = r;
    DlLog("_HttpSafeSend [%d] >> [%d] \r\n", length - off, r);
    if (r > 0) {
      off += r;
      g_xFtp.dwLast = FtpGetTicks();
      continue;
    }
    if (!Is_Connected(fd)) {
      DlLog("Connection closed [_SendData_NonBlock] \r\n");
      return 0;
    }
    if (FtpTimeElapsed(start, FTP_LIMIT)) {
      DlLog("FTP timeout 2 \r\n");
      return 0;
    }
    FtpSleepTicks(1);
  }
  return 1;
}

// Takes up to two strings; printf ignores arguments the format does not use. The command is cut at
// 512 characters, its CRLF included, so arguments have to stay short.
int Send(const char* format, const char* a = nullptr, const char* b = nullptr) {
  char cmd[FTP_REPLY_MAX + 1];
  std::snprintf(cmd, sizeof cmd, format, a, b);
  int last = 0;
  return _SendData_NonBlock(g_xFtp.iControl, cmd, static_cast<int>(std::strlen(cmd)), &last);
}

int SendQuit(bool ok) { return Send("%s %s\r\n", "QUIT", ok ? "TRUE" : "FALSE"); }

// Must succeed before PORT is sent, so that the server finds a listener at the announced port. On
// failure no descriptor is kept.
int _MakeDataListenSocket() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = g_dwOwnIp;
  at.sin_port = htons(g_xFtp.wDataPort);
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || listen(fd, 1) != 0) {
    if (fd >= 0) close(fd);
    DlLog("Make Linsten Socket Fail! \r\n");
    return 0;
  }
  NonBlocking(fd);
  g_xFtp.iListen = fd;
  // Tells DataSocketProcess that its next call has to establish the connection before it can read.
  g_xFtp.bDataPending = 1;
  DlLog("Make Linsten Socket Complete! \r\n");
  return 1;
}

// Both modes end here once a data connection stands. Clearing bDataPending switches
// DataSocketProcess from connecting to reading, and the new dwLast restarts the silence limit.
void DataReady(int fd) {
  const int rb = FTP_RECV_BUF;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rb, sizeof rb);
  NonBlocking(fd);
  g_xFtp.iData = fd;
  g_xFtp.dwLast = FtpGetTicks();
  g_xFtp.bDataPending = 0;
}

// Accepts the server's data connection; only the control peer's address
// may feed the image. 1 accepted, 0 none (a stranger is turned away).
int _FTPCliDataSocketAccept() {
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  const int fd = accept(g_xFtp.iListen, reinterpret_cast<sockaddr*>(&from), &fl);
  if (fd < 0) {
    DlLog("FTP DataSock Accept Fail \r\n");
    return 0;
  }
  if (from.sin_addr.s_addr != g_xFtp.xServer.sin_addr.s_addr) {
    int d[4];
    Dotted(from.sin_addr.s_addr, d);
    DlLog("FTP data connection from %d.%d.%d.%d refused \r\n", d[0], d[1], d[2], d[3]);
    // The listener stays open and the caller goes on waiting, so a refused peer does not end the
    // attempt.
    close(fd);
    return 0;
  }
  DataReady(fd);
  return 1;
}

// The download file, created anew after the older images of /home went.
int PrepareFile() {
  char pattern[32];
  std::snprintf(pattern, sizeof pattern, "??%s*", g_acModelCode);
  DeleteHomeFiles(pattern);
  std::snprintf(g_acDownloadPath, sizeof g_acDownloadPath, DOWNLOAD_FTP_FORMAT, g_acModelCode);
  const std::string host = board::Path(g_acDownloadPath);
  g_xFtp.iFd = MergeFileOpen(host.c_str(), O_RDWR | O_CREAT | O_TRUNC);
  // g_iDownloadFd mirrors iFd; the two are set together here and in CloseFile.
  g_iDownloadFd = g_xFtp.iFd;
  if (g_xFtp.iFd < 0) {
    g_xFtp.iFd = g_iDownloadFd = -1;
    DlLog("FTP download file open fail [%s] \r\n", g_acDownloadPath);
    return 0;
  }
  return 1;
}

// Syncs before closing, so the image is on storage before it is installed. Both descriptors end as
// -1, which makes a repeated call harmless.
void CloseFile() {
  if (g_xFtp.iFd >= 0) {
    fsync(g_xFtp.iFd);
    MergeFileClose(g_xFtp.iFd);
  }
  g_xFtp.iFd = g_iDownloadFd = -1;
}

// Closes and deletes an image that is not to be installed.
void DropFile() {
  CloseFile();
  // The path stays set after the file is gone, so the existence check is what lets several failure
  // paths call this in turn.
  if (g_acDownloadPath[0]) {
    const std::string host = board::Path(g_acDownloadPath);
    if (access(host.c_str(), F_OK) == 0) MergeFileRemove(host.c_str());
  }
}

// Flushes a part-filled stage. It also returns 1 when nothing waits or no file is open, so callers
// compare iWritten as well. After a short write it returns 0 and leaves both counters as they
// were.
int WriteStage(const char* log) {
  if (g_xFtp.iWaiting <= 0 || g_xFtp.iFd < 0) return 1;
  DlLog(log, g_xFtp.iFd, 0);
  const int n = MergeFileWrite(g_xFtp.iFd, g_xFtp.iWaiting, g_xFtp.pucStage);
  if (n != g_xFtp.iWaiting) return 0;
  g_xFtp.iWritten += n;
  g_xFtp.iWaiting = 0;
  return 1;
}

// Counts bytes in the file, not those still staged. An unannounced size is 0 and is never reached.
bool SizeReached() { return g_xFtp.iSize > 0 && g_xFtp.iWritten == g_xFtp.iSize; }

// Uses up the upgrade order, so it runs only after a successful install; a failed attempt leaves
// UPGRADE as it was.
void ClearKeys() {
  ConfigSetParam("UPGRADE", "NO");
  ConfigSetParam("UPGR_METHOD", "");
  ConfigSetParam("UPGR_MODE", "");
  ConfigSetParam("UPGR_SERV", "");
  ConfigSetParam("UPGR_FILENAME", "");
  ConfigCommit();
}

// Installs the closed file once: 1 installed.
int Install() {
  // Several paths can get here for one transfer. Once the file is closed or the image installed, a
  // later call only repeats the earlier result.
  if (g_xFtp.iFd < 0 || g_xFtp.bComplete) return g_xFtp.bComplete;
  CloseFile();
  const int r = InstallDownloadFile();
  if (r == 1) {
    ClearKeys();
    g_xFtp.bComplete = 1;
  } else {
    g_xFtp.bComplete = 0;
    DropFile();
  }
  return r == 1;
}

// The server reads TRUE only if the caller allows it and the install succeeded. State 9 then waits
// for the answer to QUIT.
void EndWith(bool quit_ok) {
  SendQuit(quit_ok && g_xFtp.bComplete);
  g_xFtp.iState = 9;
}

// Ends the dialogue when a step of TakeReply could not be carried out. If even QUIT cannot be
// sent, the closed connection or the time limit ends the loop in state 9.
void Fail1() {
  DlLog("FTP Receive Fail [Err 1] \r\n");
  DropFile();
  g_xFtp.iState = 8;
  g_xFtp.bComplete = 0;
  SendQuit(false);
  g_xFtp.iState = 9;
}

// The transfer ends (226 in state 8).
void FinishTransfer() {
  // The 226 can overtake data still waiting on the other socket, so the rest is drained first. The
  // guard bounds the number of steps.
  for (int guard = 0; guard < 100000 && g_xFtp.iSize > 0 && g_xFtp.iTotal < g_xFtp.iSize && !g_xFtp.bDataEnd;
       ++guard)
    if (!DataSocketProcess()) break;
  // Without a size, the data must have ended as the server closed it.
  for (int guard = 0; guard < 100000 && g_xFtp.iSize == 0 && !g_xFtp.bDataEnd && g_xFtp.iData >= 0; ++guard)
    if (!DataSocketProcess()) break;
  DlLog("FTP Invalid ROM Image Write Operation2 \r\n");
  // The last block is rarely full: 150000 bytes are two writes of 65536 and a rest of 18928, which
  // is written here.
  const bool wrote = WriteStage("FTP Write 2 [%d] Addr [0x%X]\r\n") != 0;
  bool good;
  // Without a size, an orderly close by the server and at least one written byte are the only
  // signs of a whole image. With a size the exact count decides.
  if (g_xFtp.iSize == 0) {
    good = wrote && g_xFtp.bDataEnd == 1 && g_xFtp.iWritten > 0;
  } else {
    good = wrote && g_xFtp.iWritten == g_xFtp.iSize;
    if (!good) DlLog("FTP Receive Fail [Err 3] \r\n");
  }
  if (good) Install();
  else {
    g_xFtp.bComplete = 0;
    DropFile();
  }
  EndWith(true);
}

// A reply line in the current state.
int TakeReply(const char* line, int* result) {
  // Any reply line restarts the silence limit. The return value is 1 to go on and 0 to end
  // FtpControlProcess with *result.
  g_xFtp.dwLast = FtpGetTicks();
  std::snprintf(g_xFtp.acReply, sizeof g_xFtp.acReply, "%s", line);
  DlLog("FTP << %s \r\n", g_xFtp.acReply);
  char w1[FTP_REPLY_MAX + 1] = "", w2[FTP_REPLY_MAX + 1] = "";
  // The width 512 matches the 513-byte buffers; a reply without a second word leaves w2 empty.
  std::sscanf(g_xFtp.acReply, "%512s %512s", w1, w2);
  const int st = g_xFtp.iState;
  if (st < 0 || st > 9) return 0;
  // A wrong code, such as 530 in state 2 where 230 is due, drops the file and sends QUIT FALSE.
  if (std::strcmp(w1, kExpected[st]) != 0) {
    // After QUIT any code ends the dialogue, so a 221, or a 226 that comes late, does not change
    // the outcome.
    if (st == 9) {
      *result = g_xFtp.bComplete;
      return 0;
    }
    DlLog("FTP Control Return Value Mismatch %d[%s:%s] \r\n", st, kExpected[st], w1);
    g_xFtp.bComplete = 0;
    DropFile();
    SendQuit(false);
    g_xFtp.iState = 9;
    *result = 0;
    return 1;
  }
  bool ok = true;
  switch (st) {
    case 0: {
      char mac[13];
      MacText(mac);
      char cmd[64];
      // The user name is two words, for example "USER user 001122abcd0e".
      std::snprintf(cmd, sizeof cmd, "%s %s %s\r\n", "USER", FTP_USER_WORD, mac);
      int last = 0;
      ok = _SendData_NonBlock(g_xFtp.iControl, cmd, static_cast<int>(std::strlen(cmd)), &last);
      g_xFtp.iState = 1;
      break;
    }
    case 1: {
      std::string pw = Key(FTP_PASSWORD_KEY);
      if (pw.empty()) pw = FTP_PASSWORD_DEFAULT;
      ok = Send("%s %s\r\n", "PASS", pw.c_str());
      g_xFtp.iState = 2;
      break;
    }
    case 2:
      ok = Send("%s %s\r\n", "TYPE", "I");
      // Passive mode skips PORT: state 4 sends PASV, while state 3 opens the listener and sends
      // PORT.
      g_xFtp.iState = g_xFtp.bPassive ? 4 : 3;
      break;
    case 3: {
      std::uint32_t own = 0;
      FtpGetOwnIp(&own);
      if (!_MakeDataListenSocket()) {
        DlLog("FTP Make Listen Socket Fail \r\n");
        ok = false;
      } else if (own == 0) {
        DlLog("FTP Get IP Address Fail \r\n");
        ok = false;
      } else {
        int d[4];
        Dotted(own, d);
        char cmd[80];
        // The port travels as two bytes: 6789 is 26 * 256 + 133, so the command ends in "26,133".
        std::snprintf(cmd, sizeof cmd, "%s %d,%d,%d,%d,%d,%d\r\n", "PORT", d[0], d[1], d[2], d[3],
                      g_xFtp.wDataPort >> 8, g_xFtp.wDataPort & 0xFF);
        int last = 0;
        ok = _SendData_NonBlock(g_xFtp.iControl, cmd, static_cast<int>(std::strlen(cmd)), &last);
      }
      g_xFtp.iState = 5;
      break;
    }
    case 4:
      ok = Send("%s\r\n", "PASV");
      g_xFtp.iState = 6;
      break;
    case 5:
      ok = Send("%s %s\r\n", "RETR", g_acModelCode);
      g_xFtp.iState = 7;
      break;
    case 6: {
      std::uint32_t addr = 0;
      std::uint16_t port = 0;
      ok = FtpParsePasvReply(g_xFtp.acReply, &addr, &port) != 0;
      if (ok) {
        // The data connection goes to the control peer, whatever host the
        // reply names.
        if (addr != g_xFtp.xServer.sin_addr.s_addr) DlLog("FTP 227 names another host, control peer used \r\n");
        g_xFtp.wPasvPort = port;
        // RETR goes out at once, so passive mode never passes state 5. With bDataPending set,
        // FtpControlProcess then opens the data connection before it waits for the 150.
        ok = Send("%s %s\r\n", "RETR", g_acModelCode);
        g_xFtp.bDataPending = 1;
      }
      g_xFtp.iState = 7;
      break;
    }
    case 7:
      g_xFtp.iSize = FtpAnnouncedSize(g_xFtp.acReply);
      g_xFtp.iState = 8;
      // An announced size is checked before data is read. An unannounced one is 0 and passes;
      // DataSocketProcess then holds the running total against the same limit.
      if (static_cast<std::uint32_t>(g_xFtp.iSize) > g_xFtp.dwLimit) {
        DlLog("FTP !!Failed - image too large [%d > %u]\r\n", g_xFtp.iSize, static_cast<unsigned>(g_xFtp.dwLimit));
        g_xFtp.bComplete = 0;
        DropFile();
        SendQuit(false);
        g_xFtp.iState = 9;
      }
      break;
    case 8:
      FinishTransfer();
      *result = g_xFtp.bComplete;
      break;
    case 9:
      DlLog("FTP Control End Msg Receive \r\n");
      *result = g_xFtp.bComplete;
      return 0;
  }
  // Overrides the state set in the switch with 9. The 1 returned afterwards keeps the loop alive
  // to read the answer to QUIT.
  if (!ok) Fail1();
  return 1;
}

}  // namespace

std::uint32_t FtpGetTicks() { return static_cast<std::uint32_t>(DlNowMs() / 10); }
// The unsigned difference stays right when the counter wraps: from 0xFFFFFFF0 to 0x10 it gives 32
// units. The limit itself does not yet count as elapsed.
int FtpTimeElapsed(std::uint32_t start, std::uint32_t limit) { return FtpGetTicks() - start > limit ? 1 : 0; }
void FtpSleepTicks(int n) {
  for (int i = 0; i < n; ++i) DlSleepMs(10);
}

int FtpAnnouncedSize(const char* reply) {
  char w1[FTP_REPLY_MAX + 1] = "", w2[FTP_REPLY_MAX + 1] = "";
  if (std::sscanf(reply, "%512s %512s", w1, w2) < 2) return 0;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(w2, &end, 10);
  // The number must fill the whole word, so "12abc" gives 0. The upper bound matters where long
  // has 64 bits and strtol reports no overflow.
  if (end == w2 || *end || errno || v <= 0 || v > 0x7FFFFFFF) return 0;
  return static_cast<int>(v);
}

// Returns 1 with the address in network order, or 0 with both outputs untouched. The text before
// the parenthesis does not matter.
int FtpParsePasvReply(const char* reply, std::uint32_t* address, std::uint16_t* port) {
  const char* open = std::strchr(reply, '(');
  const char* close = open ? std::strchr(open, ')') : nullptr;
  if (!open || !close) return 0;
  std::string inner(open + 1, close);
  // With blanks for commas, %d skips the separators, and "1, 2, 3" reads the same as "1,2,3".
  for (char& c : inner)
    if (c == ',') c = ' ';
  int h[6];
  int used = 0;
  if (std::sscanf(inner.c_str(), "%d %d %d %d %d %d%n", &h[0], &h[1], &h[2], &h[3], &h[4], &h[5], &used) != 6)
    return 0;
  // The range check comes before the bytes are joined, so the port can be at most 255 * 256 + 255
  // = 65535.
  for (int v : h)
    if (v < 0 || v > 255) return 0;
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(h[0]), static_cast<std::uint8_t>(h[1]),
                             static_cast<std::uint8_t>(h[2]), static_cast<std::uint8_t>(h[3])};
  std::memcpy(address, b, 4);
  *port = static_cast<std::uint16_t>(h[4] * 256 + h[5]);
  return 1;
}

// One step of the data side: it either establishes the connection and creates the file, or reads
// at most one piece of 1024 bytes. 1 means go on. After a 0, bDataEnd tells an orderly close from
// a failure; it stays 0 if no connection came about.
int DataSocketProcess() {
  FtpClient& c = g_xFtp;
  if (c.bDataPending && !c.bPassive) {
    if (c.iListen < 0) return 0;
    for (;;) {
      const int w = DlWaitFd(c.iListen, false, 1000);
      if (w > 0) {
        DlLog("FTP Data Socket Selected \r\n");
        if (_FTPCliDataSocketAccept()) break;
      }
      // Refused or failed accepts do not touch dwLast, so the limit runs on from the last activity
      // on the control connection.
      if (FtpTimeElapsed(c.dwLast, FTP_LIMIT)) {
        DlLog("FTP Timeout [err = %d]\r\n", errno);
        return 0;
      }
    }
    return PrepareFile();
  }
  if (c.bDataPending && c.bPassive) {
    // Each try takes a new socket, as one whose connect failed is not used again. A try may last
    // the full 30 s.
    for (int t = 0; t < FTP_PASV_TRIES; ++t) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      const int rb = FTP_RECV_BUF;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rb, sizeof rb);
      if (!_FTPNonBlockConnect(fd, c.xServer.sin_addr.s_addr, c.wPasvPort)) {
        close(fd);
        continue;
      }
      char mac[13];
      MacText(mac);
      int last = 0;
      // Stored in iData before anything is sent, so FtpCloseAll closes the socket if a later step
      // fails.
      DataReady(fd);
      // The server gets the MAC first on the data connection, as 12 characters without a line end.
      if (!_SendData_NonBlock(fd, mac, 12, &last)) return 0;
      if (!PrepareFile()) return 0;
      c.dwLast = FtpGetTicks();
      return 1;
    }
    return 0;
  }
  if (c.iData < 0) return 0;
  const int w = DlWaitFd(c.iData, false, 1000);
  if (w == 0) {
    // All announced bytes are in, but the last block is not full: with 150000 bytes, 131072 are
    // written and 18928 wait. Writing them after a quiet second lets SizeReached become true
    // without waiting for the server to close.
    if (c.iSize > 0 && c.iWritten + c.iWaiting == c.iSize && c.iWaiting > 0) {
      if (!WriteStage("FTP Write 4 [%d] Addr [0x%X]\r\n")) DlLog("FTP DataSocketProcess Err 4 \r\n");
    }
    if (!FtpTimeElapsed(c.dwLast, FTP_LIMIT)) return 1;
    DlLog("FTP timeout 3 [%d]\r\n", c.iTotal);
    c.bDataEnd = 2;
    return 0;
  }
  if (w < 0) {
    DlLog("FTP DataSocketProcess Err 3 \r\n");
    c.bDataEnd = 2;
    return 0;
  }
  const ssize_t n = recv(c.iData, c.abData, sizeof c.abData, MSG_DONTWAIT);
  if (n <= 0) {
    // Readiness without data counts as a quiet moment, not as an error.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!FtpTimeElapsed(c.dwLast, FTP_LIMIT)) return 1;
      DlLog("FTP timeout 7 [%d]\r\n", c.iTotal);
      c.bDataEnd = 2;
      return 0;
    }
    DlLog("FTP DataSocketProcess Err 2 [%d] \r\n", n == 0 ? 0 : errno);
    // Zero bytes is the server's orderly close, which may mean a complete image; an error never
    // does.
    c.bDataEnd = n == 0 ? 1 : 2;
    CloseFd(&c.iData);
    return 0;
  }
  c.dwLast = FtpGetTicks();
  c.iTotal += static_cast<int>(n);
  if (c.iTotal % 65536 == 0) DlLog("FTP Total Receive [%d] \r\n", c.iTotal);
  // Checked before the piece is copied, so bytes beyond the announced size or the free space never
  // reach the stage.
  if ((c.iSize > 0 && c.iTotal > c.iSize) || static_cast<std::uint32_t>(c.iTotal) > c.dwLimit) {
    DlLog("FTP !!Failed - image too large\r\n");
    c.bDataEnd = 2;
    return 0;
  }
  int off = 0;
  // A piece can straddle two blocks: with 65000 bytes waiting, 536 of 1024 fill the block and 488
  // start the next one.
  while (off < n) {
    const int take = std::min(static_cast<int>(n) - off, FTP_STAGE_USED - c.iWaiting);
    std::memcpy(c.pucStage + c.iWaiting, c.abData + off, static_cast<std::size_t>(take));
    c.iWaiting += take;
    off += take;
    if (c.iWaiting == FTP_STAGE_USED) {
      DlLog("FTP Write 1 [%d] Addr [0x%X]\r\n", c.iFd, 0);
      // A missing file counts as a failed write, because -1 never equals the block size.
      const int wr = c.iFd >= 0 ? MergeFileWrite(c.iFd, FTP_STAGE_USED, c.pucStage) : -1;
      FtpSleepTicks(2);
      if (wr != FTP_STAGE_USED) {
        DlLog("FTP DataSocketProcess Err 1 \r\n");
        c.bDataEnd = 2;
        return 0;
      }
      c.iWritten += wr;
      c.iWaiting = 0;
    }
  }
  return 1;
}

// Needs a connected control socket, state 0 and a fresh dwLast. It runs until QUIT is answered,
// the control connection closes or the limit passes, and returns 1 only for an installed image.
int FtpControlProcess() {
  FtpClient& c = g_xFtp;
  int result = 0;
  for (;;) {
    // While data flows the data step does the waiting (up to 1 s for
    // data); the control socket is only looked at in between.
    const bool flowing = c.iState == 8 && !c.bDataEnd && (c.iData >= 0 || c.bDataPending);
    const int w = DlWaitFd(c.iControl, false, flowing ? 0 : 10);
    if (w > 0) {
      // The loop below always takes out a full buffer as one line, so room is never 0 here; a recv
      // of length 0 would look like a closed connection.
      const int room = FTP_REPLY_MAX - c.iPending;
      const ssize_t n = recv(c.iControl, c.acPending + c.iPending, static_cast<std::size_t>(room), MSG_DONTWAIT);
      if (n > 0) {
        c.iPending += static_cast<int>(n);
        c.acPending[c.iPending] = 0;
        // Each whole line is one reply; a reply longer than the buffer
        // counts as one as it stands.
        for (;;) {
          char* eol = std::strstr(c.acPending, "\r\n");
          if (!eol && c.iPending < FTP_REPLY_MAX) break;
          std::string line = eol ? std::string(c.acPending, eol) : std::string(c.acPending, c.iPending);
          const int used = eol ? static_cast<int>(eol - c.acPending) + 2 : c.iPending;
          // The extra byte moves the terminator along, which strstr needs on the next round.
          std::memmove(c.acPending, c.acPending + used, static_cast<std::size_t>(c.iPending - used + 1));
          c.iPending -= used;
          // Continuation lines of a multi-line reply ("220-...") carry no
          // code of their own.
          if (line.size() >= 4 && line[3] == '-') continue;
          if (line.empty()) continue;
          if (!TakeReply(line.c_str(), &result)) return result;
        }
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        DlLog("Connection Closed by peer! \r\n");
        // A server may close the control connection early. A file already written whole is still
        // installed, anything less is deleted, and in state 9 the outcome is already settled.
        if (c.iState == 8 && SizeReached()) {
          Install();
        } else if (c.iState < 9) {
          DropFile();
        }
        return c.bComplete;
      }
    }
    // A passive data connection is made as soon as RETR went out: servers
    // announce the transfer (150) only once it stands.
    if (c.iState == 7 && c.bPassive && c.bDataPending) {
      if (!DataSocketProcess()) {
        DlLog("FTP Receive Fail [Err 2] \r\n");
        DropFile();
        c.bComplete = 0;
        EndWith(false);
      }
      continue;
    }
    if (c.iState == 8) {
      // The data side is finished but the transfer is undecided, so only the 226, a closed
      // connection or the time limit can end the wait.
      if (c.bDataEnd) {
        if (FtpTimeElapsed(c.dwLast, FTP_LIMIT)) {
          DlLog("FTP timeout 1 \r\n");
          DropFile();
          return 0;
        }
        continue;
      }
      const int r = DataSocketProcess();
      // With a known size the install does not wait for the 226. If that reply comes later, it
      // meets state 9 and ends the loop with the result intact.
      if (r && SizeReached()) {
        if (!Install()) DlLog("FTP Rom Image is not Valid \r\n");
        EndWith(true);
      } else if (!r) {
        DlLog("FTP Invalid ROM Image Write Operation3 \r\n");
        const bool wrote = WriteStage("FTP Write 3 [%d] Addr [0x%X]\r\n") != 0;
        // The server closed after the last byte, and the write just above brought the file to its
        // full size.
        if (c.iSize > 0 && wrote && SizeReached() && c.bDataEnd == 1) {
          if (Install()) DlLog("FTP Receive File Success \r\n");
          EndWith(true);
        } else if (c.iSize > 0 || c.bDataEnd == 2 || !wrote) {
          DropFile();
          DlLog("FTP Receive Fail [Err 2] \r\n");
          c.bComplete = 0;
          EndWith(false);
        }
        // A step can fail without setting an end, for instance when no data connection came.
        // Marking it failed stops further tries and keeps a later 226 from installing anything.
        if (!c.bDataEnd) c.bDataEnd = 2;
      }
      continue;
    }
    if (FtpTimeElapsed(c.dwLast, FTP_LIMIT)) {
      DlLog("FTP timeout 1 \r\n");
      DropFile();
      return 0;
    }
  }
}

// Keeps bComplete, the stage, the server address and the mode, as the thread still needs them for
// its decision or the next attempt.
void FtpCloseAll() {
  FtpClient& c = g_xFtp;
  if (c.iData >= 0) DlLog("FTP data socket [%d] close \r\n", c.iData);
  CloseFd(&c.iData);
  // A file still open here was not installed.
  if (c.iFd >= 0) DropFile();
  if (c.iListen >= 0) DlLog("FTP datalisten socket [%d] close \r\n", c.iListen);
  CloseFd(&c.iListen);
  if (c.iControl >= 0) DlLog("FTP control socket close [%d] \r\n", c.iControl);
  CloseFd(&c.iControl);
  c.bConnected = 0;
  c.iWaiting = c.iWritten = c.iTotal = c.iSize = 0;
  c.iPending = 0;
  c.bDataPending = 0;
  c.bDataEnd = 0;
  c.iState = -1;
}

void* _FtpClientThread(void*) {
  thread_registry_add("_FtpClientThread");
  DlLog("FTP Clinet Task Start\r\n");
  ClearState();
  std::string server;
  if (Key("UPGR_MODE") == "PASV") {
    // Only passive mode can name its own server; an empty UPGR_SERV falls back on GUSPIPADDRESS,
    // then on the fixed address below.
    g_xFtp.bPassive = 1;
    server = Key("UPGR_SERV");
    if (server.empty()) server = Key("GUSPIPADDRESS");
  } else {
    DlLog("_RomdDownFromGusp start \r\n");
    server = Key("GUSPIPADDRESS");
  }
  if (server.empty()) server = "10.10.10.1";
  g_xFtp.xServer.sin_family = AF_INET;
  g_xFtp.xServer.sin_port = htons(FTP_SERVER_PORT);
  if (inet_pton(AF_INET, server.c_str(), &g_xFtp.xServer.sin_addr) != 1) g_xFtp.xServer.sin_addr.s_addr = 0;
  // A refused claim leaves before the stage is allocated or a socket opened, so there is nothing
  // to undo. A granted one is not given back here: it holds until the restart.
  if (!DownloadClaim(DL_OWNER_FTP)) {
    DlLog("Downloader is Working\r\n");
    thread_registry_remove(0);
    // The order switched the watchdog refresh off; nothing restarts here.
    WATCHDOG_ENABLE();
    return nullptr;
  }
  g_xFtp.pucStage = static_cast<std::uint8_t*>(std::malloc(FTP_STAGE_ALLOC));
  g_xFtp.dwLimit = DownloadInstallerNow().free_bytes("/home");
  // Without a stage buffer no attempt is made, and the thread goes straight to the failure
  // restart.
  for (int attempt = 0; attempt < FTP_ATTEMPTS && g_xFtp.pucStage; ++attempt) {
    FtpClient& c = g_xFtp;
    c.iControl = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = c.iControl >= 0;
    if (!ok) DlLog("Make Control Socket [err = %d]\r\n", errno);
    if (ok) {
      const int one = 1;
      // Every attempt binds the same control port, which may still be held by the previous
      // connection's closing state; without this option the bind could fail.
      setsockopt(c.iControl, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in me{};
      me.sin_family = AF_INET;
      me.sin_addr.s_addr = g_dwOwnIp;
      me.sin_port = htons(FTP_CONTROL_PORT);
      int d[4];
      Dotted(g_dwOwnIp, d);
      DlLog("My IP Addr %d.%d.%d.%d \r\n", d[0], d[1], d[2], d[3]);
      ok = bind(c.iControl, reinterpret_cast<const sockaddr*>(&me), sizeof me) == 0;
    }
    if (ok) {
      NonBlocking(c.iControl);
      c.bComplete = 0;
      int d[4];
      Dotted(c.xServer.sin_addr.s_addr, d);
      if (WaitConnect(c.iControl, c.xServer)) {
        DlLog("Connected Server [S:%d][%d.%d.%d.%d][%d]\r\n", c.iControl, d[0], d[1], d[2], d[3],
              static_cast<int>(c.xServer.sin_port));
        c.bConnected = 1;
        c.iWaiting = c.iWritten = c.iTotal = 0;
        c.iState = 0;
        c.dwLast = FtpGetTicks();
        FtpControlProcess();
      } else {
        DlLog("Connected fail ! [S:%d][%d.%d.%d.%d][%d]\r\n", c.iControl, d[0], d[1], d[2], d[3],
              static_cast<int>(c.xServer.sin_port));
      }
    }
    FtpCloseAll();
    // FtpCloseAll left bComplete standing, so the result of FtpControlProcess need not be kept.
    if (c.bComplete) {
      DlLog("FTP Upgrade Complete and Reset \r\n");
      WATCHDOG_ENABLE();
      DownloadReset("FTP Upgrade Complete and Reset");
      return nullptr;
    }
    if (g_bRevisionMismatch) break;
    // 6000 units are 60 s; the pause also follows the last failed attempt.
    FtpSleepTicks(FTP_RETRY_TICKS);
  }
  WATCHDOG_ENABLE();
  DownloadReset("reboot when upgrade fails");
  return nullptr;
}

int FtpClientStart() {
  MgmtRecordDownloadOrder("ftp");
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 0x80000);
  pthread_t t;
  const int r = pthread_create(&t, &attr, _FtpClientThread, nullptr);
  pthread_attr_destroy(&attr);
  // Detached, so its resources are freed without a join.
  if (r == 0) pthread_detach(t);
  DlLog("FTP Client Create!\r\n");
  return 1;
}
