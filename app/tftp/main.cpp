// tkrb-tftp: the gateway's TFTP client as a test program. Reads FILE from
// SERVER (port 69) with TftpRead, or TftpReadWithCRC with --crc, into OUT;
// --upgrade-ok sends the upgrade-OK packet after a complete transfer,
// --abort CODE ends the transfer after the first block with that ERROR.
// Prints "state=S error=E bytes=N blocks=B" and exits 0 when the transfer
// reached its last block, 1 when it did not, 2 on bad usage.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mgmt/tftp.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: tkrb-tftp [--crc] [--upgrade-ok] [--abort CODE] SERVER FILE OUT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool crc = false, upgrade_ok = false;
  int abort_code = -1;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
    if (!std::strcmp(argv[i], "--crc")) crc = true;
    else if (!std::strcmp(argv[i], "--upgrade-ok")) upgrade_ok = true;
    else if (!std::strcmp(argv[i], "--abort") && i + 1 < argc) abort_code = std::atoi(argv[++i]);
    else return Usage();
  }
  if (argc - i != 3) return Usage();
  in_addr server{};
  if (inet_pton(AF_INET, argv[i], &server) != 1) return Usage();
  FILE* out = std::fopen(argv[i + 2], "wb");
  if (!out) {
    std::perror(argv[i + 2]);
    return 2;
  }
  TftpSession* s = TftpOpen(server.s_addr, argv[i + 1]);
  if (!s) {
    std::fclose(out);
    std::printf("Error opening TFTP connection\n");
    return 1;
  }
  static std::uint8_t buf[2048];
  long bytes = 0, blocks = 0;
  for (;;) {
    const int n = crc ? TftpReadWithCRC(s, buf, sizeof buf) : TftpRead(s, buf, sizeof buf);
    if (n == 0) break;
    std::fwrite(buf, 1, static_cast<std::size_t>(n), out);
    bytes += n;
    ++blocks;
    if (abort_code >= 0) {
      TftpAbort(s, abort_code);
      break;
    }
  }
  std::fclose(out);
  const std::uint32_t st = TftpStatus(s);
  const bool whole = st >> 16 == TFTP_STATE_LAST_BLOCK;
  if (whole && upgrade_ok) TftpUpgradeOK(s);
  std::printf("state=%u error=%u bytes=%ld blocks=%ld\n", static_cast<unsigned>(st >> 16),
              static_cast<unsigned>(st & 0xFFFF), bytes, blocks);
  TftpClose(s);
  return whole ? 0 : 1;
}
