// Keys from a remote maintenance connection: the login thread's line
// reader on a virtual line (echo, masking, lower-casing, backspace, the CR
// LF rule, over-long lines, a lost line at the end of the input), and the
// same keys into the IP set-up menu's key filter and line handler as the
// console's simple reader hands them over (the save's restart is a seam).
// The remote words' check is a hash of the first word and is left out.
#include <cstring>

#include "console/cmd.h"
#include "console/ipcfg.h"
#include "console/lmon.h"
#include "console/tty.h"
#include "fuzz/fuzz_support.h"
#include "platform/config_store.h"
#include "tests/support/sim_root.h"

namespace {

// The board, kept for the whole run.
tkrb::test::SimRoot* g_root = nullptr;

constexpr int kLine = 3;
const std::uint8_t* g_data = nullptr;
std::size_t g_left = 0;
int g_now = 0;

int Getc(char* out, void*) {
  if (g_left == 0) return -1;
  *out = static_cast<char>(*g_data++);
  --g_left;
  return 1;
}
int Putc(int, void*) { return 1; }
int Write(const char*, int n, void*, TtyLineOps*) { return n; }
int Clock() { return g_now += 7; }
void NoRestart(const char*) {}

fuzz::Bytes Text(const char* s) { return fuzz::Bytes(s, s + std::strlen(s)); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::WriteSeedsIfAsked({
      Text("nope\r\n\r\nKZUBFOY\rkzub foy\r"),
      Text("ab\bc\x7f\r\0x\r"),
      Text("1n10.10.10.30\r10.10.10.1\r255.255.255.0\r10.10.10.2\rdel\r5\rs"),
      Text("3y\r\r4095\rdel\r8\r\ri"),
      Text("2\r300.1.1.1\r\x03\r"),
  });
  fuzz::Isolate();
  g_root = fuzz::PoweredBoard();
  if (ConfigParamInit() != 0) fuzz::Fail("no store");
  tty_set_ticks_source(Clock);
  IPCFG_SetResetHook(NoRestart);
  if (!tty_register_virtual(kLine, Getc, Putc, nullptr, Write, nullptr, nullptr, nullptr, 0)) fuzz::Fail("no line");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_data = data;
  g_left = size;
  CmdLine line{};
  std::atomic<bool> stop{false};
  for (;;) {
    const int r = LMON_ReadLine(kLine, size > 0 ? data[0] & 1 : 0, 1, &line, &stop);
    if (r == TTY_READ_LOST || r == TTY_READ_IDLE) break;
    if (r != 0 && r != TTY_READ_NO_WORD) fuzz::Fail("unexpected reader result");
    if (line.count < 0 || line.count > CMD_MAX_WORDS) fuzz::Fail("word count");
  }
  // The menu: every key through the filter, Enter hands the line over.
  IPCFG_Reset(0);
  IPCFG_Start();
  int pos = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    if (!IPCFG_IsActive()) IPCFG_Start();
    if (c == '\r' || c == '\n') {
      if (IPCFG_State() == IPCFG_STATE_NO_ENTER) continue;
      line.line[pos] = '\0';
      cmd_tokenize(&line);
      IPCFG_ProcessLine(&line);
      pos = 0;
    } else if (IPCFG_FilterKey(c) == 1 && pos < CMD_LINE_MAX) {
      line.line[pos++] = c;
    }
    if (IPCFG_State() < 0 || IPCFG_State() > IPCFG_STATE_NO_ENTER) fuzz::Fail("menu state");
  }
  IPCFG_Reset(0);
  return 0;
}
