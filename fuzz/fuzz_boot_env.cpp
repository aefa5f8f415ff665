// The boot environment's backing file as the simulated board loads it: any
// text. What it loads must be written and loaded back unchanged, and the
// escapes of its texts must undo each other.
#include <string>
#include <string_view>

#include "board/sim/boot_env.h"
#include "fuzz/fuzz_support.h"

namespace {

fuzz::Bytes Text(std::string_view s) { return fuzz::Bytes(s.begin(), s.end()); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  board::sim::BootEnvContents c;
  c.vars = board::sim::DefaultBootVars();
  c.vars.emplace_back("note", "tab\there\\back\x7f");
  fuzz::WriteSeedsIfAsked({
      Text(board::sim::FormatBootEnv(c)),
      Text("ip = 10.10.10.20\nnetmask = 255.255.255.0\ngateway = 10.10.10.1\nmac = 02:00:00:00:00:01\n"
           "server = 10.10.10.5\nenv ipaddr=10.10.10.20\nenv bootargs=console=ttyS0\\x2c115200\n"),
      Text("env =novalue\nenv noequals\nenv a=\\q\\x4\n"),
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> warnings;
  const board::sim::BootEnvContents c = board::sim::ParseBootEnv(text, &warnings);
  const std::string written = board::sim::FormatBootEnv(c);
  std::vector<std::string> w2;
  if (!(board::sim::ParseBootEnv(written, &w2) == c)) fuzz::Fail("the boot environment does not read back as written");
  if (!w2.empty()) fuzz::Fail("the boot environment as written reads with a warning: " + w2.front());
  if (board::sim::UnescapeText(board::sim::EscapeText(text)) != text) fuzz::Fail("escapes do not undo each other");
  return 0;
}
