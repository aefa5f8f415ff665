// The FTP download client of the call server's upgrade order: logs in with
// the board's MAC in the user name, fetches the image named by the model
// code (TYPE I, active with PORT or passive with PASV), stages it into
// /home/QX<model>down.rom, installs it and tells the server TRUE or FALSE
// after QUIT; then the board restarts. One thread, _FtpClientThread.
#pragma once

#include <netinet/in.h>

#include <cstdint>

inline constexpr std::uint16_t FTP_SERVER_PORT = 21;
inline constexpr std::uint16_t FTP_CONTROL_PORT = 6790;
inline constexpr std::uint16_t FTP_DATA_PORT = 6789;
inline constexpr int FTP_ATTEMPTS = 3;
inline constexpr int FTP_REPLY_MAX = 512;
inline constexpr int FTP_DATA_PIECE = 1024;
inline constexpr int FTP_STAGE_ALLOC = 0x12000;
inline constexpr int FTP_STAGE_USED = 65536;
inline constexpr int FTP_RECV_BUF = 16000;
// Limits in 10 ms units.
inline constexpr std::uint32_t FTP_LIMIT = 3000;
inline constexpr int FTP_RETRY_TICKS = 6000;
inline constexpr int FTP_PASV_TRIES = 5;
inline constexpr const char* FTP_USER_WORD = "user";
inline constexpr const char* FTP_PASSWORD_DEFAULT = "vintoles";

struct FtpClient {
  int iControl;
  std::uint8_t bConnected;
  char acReply[FTP_REPLY_MAX + 1];
  std::uint32_t dwLast;  // 10 ms units
  int iSize;
  std::uint8_t bComplete;
  std::uint8_t bPassive;
  sockaddr_in xServer;
  std::uint8_t bDataPending;
  int iListen;
  int iData;
  std::uint8_t abData[FTP_DATA_PIECE];
  std::uint8_t* pucStage;
  int iWaiting;
  int iWritten;
  int iState;
  int iTotal;
  std::uint16_t wDataPort;
  int iFd;
  // Beside the above: the 227 reply's port, the data connection's end
  // (1 closed by the server, 2 failed), received text not yet a whole
  // line, and the free bytes of /home at the start.
  std::uint16_t wPasvPort;
  std::uint8_t bDataEnd;
  char acPending[FTP_REPLY_MAX + 1];
  int iPending;
  std::uint32_t dwLimit;
};

extern FtpClient g_xFtp;

int FtpClientStart();
void* _FtpClientThread(void* arg);
int FtpControlProcess();
int DataSocketProcess();
int FtpParsePasvReply(const char* reply, std::uint32_t* address, std::uint16_t* port);
void FtpCloseAll();
std::uint32_t FtpGetTicks();
int FtpTimeElapsed(std::uint32_t start, std::uint32_t limit);
void FtpSleepTicks(int n);
// The announced size of a 150 reply: its second word as a decimal number,
// 0 when missing or no number.
int FtpAnnouncedSize(const char* reply);
