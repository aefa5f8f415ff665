// board.conf as the simulated board reads it at power-on: any text. A
// straps line rewritten by the board must read back as the straps written.
#include <string>
#include <string_view>

#include "board/sim/board_conf.h"
#include "fuzz/fuzz_support.h"

namespace {

fuzz::Bytes Text(std::string_view s) { return fuzz::Bytes(s.begin(), s.end()); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::WriteSeedsIfAsked({
      Text("# an 8-port board\nstraps = 00 00 00 00 00 00 0c 00\ndsp_type = 0x0\nwatchdog_timeout_ms = 3000\n"),
      Text("ip = 10.10.10.20\nnetmask = 255.255.255.0\ngateway = 10.10.10.1\nmac = 02:00:00:00:00:01\n"
           "server = 10.10.10.5\n"),
      Text("straps = 00 00 00 00 00 00 04 00\nenv.bootdelay = 3\nenv.bootcmd =\nenv_addr = 0x3F2000\nstatus = 1\n"),
      Text("unknown = 1\nstraps = zz\nmac = 1:2:3\n"),
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> warnings;
  const board::sim::BoardConf conf = board::sim::ParseBoardConf(text, &warnings);
  const std::string again = board::sim::ReplaceStrapsLine(text, conf.straps);
  std::vector<std::string> w2;
  const board::sim::BoardConf back = board::sim::ParseBoardConf(again, &w2);
  if (back.straps != conf.straps) fuzz::Fail("the straps line written does not read back");
  return 0;
}
