// What the diagnostic commands read from outside: the /proc/net/dev text
// ifconfig looks an interface up in, and the words of an operator's line
// that the argument search, the hex readers and the address reader take.
// Byte 0 picks the mode (bit 0) and, for the text, the interface name
// (bits 1-2); the rest is the text or the line.
#include <cstring>
#include <string>
#include <string_view>

#include "console/cmd.h"
#include "console/diag_net.h"
#include "console/diag_util.h"
#include "fuzz/fuzz_support.h"

namespace {

fuzz::Bytes Seed(std::uint8_t mode, std::string_view s) {
  fuzz::Bytes b{mode};
  b.insert(b.end(), s.begin(), s.end());
  return b;
}

const char* const kNames[] = {"eth0", "wan0", "lo", "eth0.5"};

void NetDev(std::string_view text, const char* name) {
  const std::string t(text);  // NUL-terminated, as the file is read
  MntIfCounters c;
  const bool found = mnt_IfCounters(t.c_str(), name, &c);
  // Found only where the whole name stands before a colon.
  if (found && t.find(std::string(name) + ":") == std::string::npos) fuzz::Fail("an interface that is not listed");
}

void Words(std::string_view text) {
  CmdLine line{};
  const std::size_t n = std::min(text.size(), sizeof line.line - 1);
  std::memcpy(line.line, text.data(), n);
  line.len = static_cast<int>(n);
  cmd_tokenize(&line);
  for (const char* pattern : {"-c", "-i", "-w", "-d", "ip=", "port=", "src=", "wait="}) {
    const char* p = mnt_FindArg(&line, pattern);
    if (p && std::strncmp(p, pattern, std::strlen(pattern)) != 0) fuzz::Fail("a find that is not the pattern");
  }
  for (int i = 0; i < line.count; ++i) {
    const char* w = line.words[i];
    std::uint32_t ip = 0;
    mnt_ParseIp(w, &ip);
    // The hex readers take whole digit pairs only where the word has them.
    if (std::strlen(w) >= 8) (void)mnt_Hex32(w);
    else if (std::strlen(w) >= 2) (void)mnt_Hex8(w);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::WriteSeedsIfAsked({
      Seed(0, "Inter-|   Receive\n face |bytes    packets errs drop fifo frame compressed multicast|bytes\n"
              "    lo: 100 2 0 0 0 0 0 0 100 2 0 0 0 0 0 0\n  eth0: 18446744073709551615 5 1 2 3 4 5 6 7 8 9 10 11 12 "
              "13 14\n"),
      Seed(2, " veth0: 1 2 3\n eth0.5: 9\n wan0:1 2"),
      Seed(1, "ping -c3 -i0.5 -w1 -d10.0.0.1 host.example"),
      Seed(1, "rd ip=10.1.2.3 port=8003 src tx decode wait=2 deadbeef01"),
      Seed(1, "arping src=1.2.3 -s 300.1.1.1 -n"),
  });
  fuzz::Isolate();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) Words(rest);
  else NetDev(rest, kNames[(data[0] >> 1) & 3]);
  return 0;
}
