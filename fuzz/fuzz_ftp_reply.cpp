// Replies of the download server on the FTP control connection, as the
// client's dialogue reads them: the input is what the server sends, in one
// piece, on a socket pair standing for the control connection; then the
// server closes it. The dialogue runs on a clock that only moves in its
// pauses. Byte 0 bit 0: passive mode.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "fuzz/fuzz_support.h"
#include "mgmt/download_clock.h"
#include "mgmt/ftp_client.h"
#include "platform/board_info.h"
#include "platform/bootenv.h"
#include "platform/config_store.h"
#include "platform/runtime_params.h"
#include "tests/support/sim_root.h"

namespace {

std::uint64_t g_now = 0;
tkrb::test::SimRoot* g_root = nullptr;

fuzz::Bytes Input(bool passive, const std::string& s) {
  fuzz::Bytes b{static_cast<std::uint8_t>(passive ? 1 : 0)};
  b.insert(b.end(), s.begin(), s.end());
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::WriteSeedsIfAsked({
      Input(false, "220 ready\r\n331 pw\r\n230 in\r\n200 type\r\n200 port\r\n150 1048576 bytes\r\n226 done\r\n"
                   "220 bye\r\n"),
      Input(true, "220 ready\r\n331 pw\r\n230 in\r\n200 type\r\n227 Entering Passive Mode (127,0,0,1,26,133)\r\n"),
      Input(false, "220-multi\r\n220 line\r\n331 pw\r\n530 no\r\n220 bye\r\n"),
      Input(true, "220 a\r\n331 b\r\n230 c\r\n200 d\r\n227 (1,2,3)\r\n"),
      Input(false, "150 x\r\n226\r\n"),
  });
  fuzz::Isolate();
  g_root = fuzz::PoweredBoard();
  if (GW_OpenBootEnv() != 0 || ConfigParamInit() != 0) fuzz::Fail("no boot environment or store");
  g_dwOwnIp = htonl(INADDR_LOOPBACK);
  DlSetClock([] { return g_now; }, [](int ms) { g_now += static_cast<std::uint64_t>(ms); });
  DlSetLogHook([](const char*) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 4096) return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) fuzz::Fail("no socket pair");
  const int big = 1 << 20;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  FtpCloseAll();
  g_xFtp.iControl = sv[0];
  g_xFtp.bPassive = data[0] & 1;
  g_xFtp.xServer.sin_family = AF_INET;
  g_xFtp.xServer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  g_xFtp.xServer.sin_port = htons(1);  // nothing listens: data connections fail at once
  g_xFtp.wDataPort = FTP_DATA_PORT;
  g_xFtp.dwLimit = 1u << 30;
  g_xFtp.iState = 0;
  g_xFtp.dwLast = FtpGetTicks();
  if (send(sv[1], data + 1, size - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(size - 1)) fuzz::Fail("short send");
  shutdown(sv[1], SHUT_WR);
  const int r = FtpControlProcess();
  if (r != 0 && r != 1) fuzz::Fail("result out of range");
  if (g_xFtp.iState < 0 || g_xFtp.iState > 9) fuzz::Fail("state out of range");
  if (g_xFtp.bComplete) fuzz::Fail("an image nobody sent was installed");
  FtpCloseAll();
  close(sv[1]);
  return 0;
}
