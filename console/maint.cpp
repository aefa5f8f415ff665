/*
 * Runs the password-protected maintenance console on channel 0. A task waits for a key and opens a
 * session, the session checks the password, and the main loop then reads lines until exit, idle
 * timeout, a closed channel or a moved line. A line goes first to the IP configuration dialogue if
 * one is active, then to the loop's own words, the command table, the built-in words and last the
 * debug commands. One line buffer, one editor and a rerun flag are shared by these steps, so they
 * count on a single session at a time. Handlers that change settings follow ConfigSetParam with
 * ConfigCommit once the changes are complete.
 */
#include "console/maint.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"
#include "console/ipcfg.h"
#include "console/tty.h"
#include "gateway/gw_services.h"
#include "mgmt/mgmt_services.h"
#include "platform/board_info.h"
#include "platform/bootenv.h"
#include "platform/config_store.h"
#include "platform/console_channels.h"
#include "platform/fault_log.h"
#include "platform/reset.h"
#include "platform/runtime_params.h"
#include "platform/secret.h"
#include "platform/start_gates.h"
#include "platform/thread_registry.h"
#include "platform/watchdog.h"

// "vomzt", the console password a board has before one is set.
const char* const kMntDefaultPasswordForm =
    "$pbkdf2-sha256$10000$ax8Mnlo9J7jkQQ+Wwthacw$qBGY7FcfYu02aX/z4Txmp4Zf1UK+QLspwp+KCPX4H3g";

// Holds the history that "history" and "!n" work on. Its session_line is set only while
// mnt_MainLoop runs for a logged-in user and goes back to -1 afterwards.
CmdEditor g_CmdEditor;

// mnt_MainLoop handles x, exit, ?, h, help and !n before it consults this table, so changing the
// exit or help row does not change what those words do there. A line that no row takes goes on to
// RunBuiltin. The array has MNT_ROWS places: extra rows do not compile, but missing ones leave
// empty entries at the end without an error.
const std::array<CmdEntry, MNT_ROWS> cmd_maint = {{
    {"board", -1, -1, mnt_CmdBoard, "management board specifics\r\n", nullptr, nullptr},
    {"ifconfig", -1, -1, mnt_CmdIfconfig, "- ethernet statistics\n\r", nullptr, nullptr},
    {"ver", -1, -1, mnt_CmdVer, "[msp|ker]              - Show S/W version\r\n",
     "\t    msp : Display msp Version\r\n\t    ker : Display Linux Kernel Version\r\n", nullptr},
    {"bdissue", -1, -1, mnt_CmdBdissue, "bdissue  : Show current board issue\r\n", nullptr, nullptr},
    {"nr", -1, -1, mnt_CmdNr, "view|set               - View/Set Networking Resources\r\n",
     "\t    view : View network resource\r\n\t    set  : Set network resource\r\n", nullptr},
    {"tr", -1, -1, mnt_CmdTr, "[ace] cmd|off          - Set Trace Options\r\n",
     "\t    cmd : Enable Board Trace\r\n\t    off : Disable Board Trace\r\n", nullptr},
    {"log", -1, -1, mnt_CmdLog, "view|clear [dump last] - System log management tool\r\n",
     "\t    view  : print fault log\r\n\t    clear : clear fault log\r\n\t    dump  : print fault log with stack "
     "dump\r\n\t    last  : print a last fault log\r\n",
     nullptr},
    {"ts", -1, -1, mnt_CmdTs, "                       - Display Thread Information\r\n", nullptr, nullptr},
    {"ping", -1, -1, mnt_CmdPing, "ipaddress              - Send ICMP ECHO REQUEST to network host\r\n", nullptr,
     nullptr},
    {"clearpw", -1, -1, mnt_CmdClearpw, "                       - Clear Web Password\r\n", nullptr, nullptr},
    {"reset", -1, -1, mnt_CmdReset, "                       - Reset Gateway\r\n", nullptr, nullptr},
    {"history", -1, -1, mnt_CmdHistory, "[!n|reset]             - Commamd history\r\n",
     "\t    !n    : Run n-th command\r\n\t    reset : Clear histories\r\n", nullptr},
    {"sys", -1, -1, mnt_CmdSys, "shell-command          - run linux command\r\n", nullptr, nullptr},
    {"help", -1, -1, mnt_CmdHelp, "(or ?) [cmd-name]      - Display Help on Menu\r\n", "\t    command-name \r\n",
     nullptr},
    {"srtp", -1, -1, mnt_ProcRelaySrtp, "[tx|rx|all] [rtp|rtcp] - print srtp configuration\r\n", nullptr, nullptr},
    {"exit", -1, -1, mnt_CmdExit, "(or x)                 - Exit Monitor Mode\r\n", nullptr, nullptr},
    {"arping", -1, -1, mnt_CmdArping, "- send ARP REQUEST to a neighbour host\n\r", nullptr, nullptr},
}};

namespace {

constexpr const char* kBadInput = "\a\a\t Bad input!\n\r";
// Characters handed to con_printf at a time by mnt_PrintLong, without the closing zero.
constexpr int kSlice = 160;
constexpr int kDebugTextMax = 199;
// A console output nobody drains for this long ends a long listing.
constexpr int kPrintLongStallMs = 5000;

// Set from the key that opens a session to its end, so it also covers the password prompt;
// g_task_active is set only after a good password.
std::atomic<int> g_console_busy{0};
std::atomic<int> g_task_active{0};
// Counts wrong passwords across sessions. Leaving the prompt and opening a new session does not
// clear it; a good password does.
std::atomic<int> g_login_fails{0};
// A "!n" re-run waits in the session's line.
bool g_rerun = false;
// The password is read into the same buffer as the command lines that follow, which is why
// mnt_Session wipes it before going on.
CmdLine g_session_line;

// OPENSSL_cleanse is used because a plain memset of a buffer that is not read again may be
// optimised away. The words pointers keep their old values, so after this call only the zero count
// tells that there is nothing to read.
void Wipe(CmdLine* line) {
  OPENSSL_cleanse(line->line, sizeof line->line);
  OPENSSL_cleanse(line->copy, sizeof line->copy);
  line->len = 0;
  line->count = 0;
}

// A null word matches nothing; the comparison is case-sensitive.
bool Is(const char* word, const char* text) { return word && std::strcmp(word, text) == 0; }

// A whole decimal number (with an optional '-'): true.
bool ParseInt(const char* s, long min, long max, long* out) {
  if (!s || !*s) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old value would make a
  // good number fail.
  errno = 0;
  const long v = std::strtol(s, &end, 10);
  // The test of *end rejects "12x", and also a lone "-", where strtol converts nothing and leaves
  // end at the start. *out stays untouched on failure.
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

void SetMsgTrace(std::uint8_t on) { g_bMsgTrace.store(on); }

// Holds the next prompt back after too many wrong passwords, discarding
// the keys typed meanwhile: false when the input channel closed.
bool HoldLogin(int ms) {
  if (ms <= 0) return true;
  const int start = tty_ticks();
  for (;;) {
    char c = 0;
    int r;
    // Drains everything typed so far, so that keys sent during the hold are not taken as the next
    // password. The loop ends on any nonzero result; -2 means closed, the others just that nothing
    // is waiting.
    while ((r = cmd_getc(0, &c)) == 0) {
    }
    if (r == -2) return false;
    // The console clock counts 10 ms units, so a hold of 1500 ms is 150 units.
    if (tty_timed_out(start, ms / 10)) return true;
    sleep_ms(5);
  }
}

void PrintLoginBanner() {
  con_printf("\r\n###############################################\r\n");
  con_printf("  Kolvo %s Gateway\r\n", BoardInfo.szModel);
  con_printf("  %s (%s) \r\n", BoardInfo.szVersion, GW_BUILD_DATE);
  con_printf("###############################################\r\n\r\n");
  con_printf("Enter Password: ");
}

// The built-in words of the loop, for a line no table row took.
bool RunBuiltin(CmdLine* line) {
  // The comma form drops the handler's own result: true only says that the word was known. For mr
  // and mw the test also lets a suffix after the dot through, as in "mr.x", and leaves it to the
  // handler to judge.
  const char* w = line->words[0];
  if (Is(w, "trace")) return mnt_CmdTr(line), true;
  if (Is(w, "rp") || Is(w, "rport")) return mnt_ProcRelayPorts(line), true;
  if (Is(w, "rc") || Is(w, "rcrypto")) return mnt_ProcRelayCrypt(line), true;
  if (Is(w, "rs") || Is(w, "rstat")) return mnt_ProcRelayStat(line), true;
  if (Is(w, "rd") || Is(w, "rdump")) return mnt_ProcRelayDump(line), true;
  if (Is(w, "mr") || std::strncmp(w, "mr.", 3) == 0) return mnt_CmdMemRead(line), true;
  if (Is(w, "mw") || std::strncmp(w, "mw.", 3) == 0) return mnt_CmdMemWrite(line), true;
  if (Is(w, "ping")) return mnt_CmdPing(line), true;
  if (Is(w, "phy")) return mnt_CmdPhy(line), true;
  if (Is(w, "eth")) return Vapi_Show_EthStat(0), true;
  if (Is(w, "pid")) return mnt_CmdPid(line), true;
  if (Is(w, "factory")) return mnt_CmdFactory(line), true;
  return false;
}

// Joins the words without blanks, so "d 10 20" becomes "d1020" with n = 5, and cuts the text at
// kDebugTextMax. The line goes along too, for commands that need the separate words. A result of 0
// means that no debug command took it.
void RunDebug(CmdLine* line) {
  char text[kDebugTextMax + 1];
  int n = 0;
  for (int i = 0; i < line->count && n < kDebugTextMax; ++i) {
    const int k = std::min(static_cast<int>(std::strlen(line->words[i])), kDebugTextMax - n);
    std::memcpy(text + n, line->words[i], static_cast<std::size_t>(k));
    n += k;
  }
  text[n] = '\0';
  if (mnt_DebugCmd(text, n, line) == 0) con_printf("%s", kBadInput);
}

}  // namespace

// ---------------------------------------------------------------- flags

int mnt_IsConsoleBusy() { return g_console_busy.load(std::memory_order_relaxed); }

// Returns 1 when the name is the one task kept here, and 0 without any change for a null or other
// name.
int mnt_SetTaskActive(const char* name, int flag) {
  if (!name || std::strcmp(name, "Maint_Task") != 0) return 0;
  g_task_active.store(flag, std::memory_order_relaxed);
  return 1;
}

int mnt_IsTaskActive() { return g_task_active.load(std::memory_order_relaxed); }

// The first MNT_FREE_TRIES failures cost nothing. The next one waits MNT_HOLD_FIRST_MS, and each
// further one doubles that: three past the free tries gives four times the first hold. The loop
// stops once the limit is reached, so a large count cannot overflow ms, and the final min trims
// the last doubling.
int mnt_LoginHoldMs(int fails) {
  if (fails <= MNT_FREE_TRIES) return 0;
  long ms = MNT_HOLD_FIRST_MS;
  for (int i = MNT_FREE_TRIES + 1; i < fails && ms < MNT_HOLD_MAX_MS; ++i) ms *= 2;
  return static_cast<int>(std::min<long>(ms, MNT_HOLD_MAX_MS));
}

int mnt_LoginFails() { return g_login_fails.load(); }
void mnt_SetLoginFails(int n) { g_login_fails.store(n); }

// ---------------------------------------------------------------- session

void* Maint_Task(void* /*arg*/) {
  thread_registry_add("Maint_Task");
  // The two gates split the start: the version text waits for the first one, and no key is read
  // before the second.
  Init_WaitStart1();
  con_printf("\n\n\n\r Kolvo System, %s Maintenance Utility \n\r     Ver. %s, last updated time & date - %s, %s\n\r",
             BoardInfo.szModel, GW_FIRMWARE_VERSION, GW_BUILD_TIME, GW_BUILD_DATE);
  Init_WaitStart2();
  for (;;) {
    char key = 0;
    // A closed channel is treated like one with no key waiting, so the task goes on polling and
    // can serve the next console user.
    if (cmd_getc(0, &key) != 0) {
      sleep_ms(5);
      continue;
    }
    // The key that opens a session is not part of the password; an Enter
    // from a CR LF client (telnet) is one key, not an empty password too.
    if (key == '\r') cmd_note_cr(0);
    mnt_Session();
  }
  return nullptr;
}

// Runs one session from the banner to the end, on the caller's thread. A wrong password brings the
// banner back after the hold; an empty line, a failed or idle read, or the end of mnt_MainLoop
// finishes the session.
void mnt_Session() {
  CmdLine* line = &g_session_line;
  g_console_busy.store(1);
  chan_in_lock(0);
  // The line is remembered here so that the unmute at the end names the line that was muted, even
  // if the console channel has moved to another one meanwhile.
  const int out_line = chan_out_get_line(0);
  chan_out_mute_line(out_line, 0);
  for (;;) {
    PrintLoginBanner();
    // No editor is passed, so g_CmdEditor, which holds the history, is not handed the password.
    const int r = cmd_readline(0, 0, 1, 1, line, MNT_IDLE_UNITS, nullptr);
    if (r == 0 && line->count > 0) {
      // Only the first word is compared; anything after a blank is ignored. Every result other
      // than 1 counts as a wrong password.
      const bool good = secret_check_setting(MNT_PASSWORD_KEY, kMntDefaultPasswordForm, line->words[0]) == 1;
      // Wiped before the result is acted on, so that the password is gone on both paths and
      // mnt_MainLoop starts with an empty line.
      Wipe(line);
      if (good) {
        g_login_fails.store(0);
        g_CmdEditor.session_line = chan_in_get_line(0);
        mnt_SetTaskActive("Maint_Task", 1);
        mnt_MainLoop(line);
        mnt_SetTaskActive("Maint_Task", 0);
        g_CmdEditor.session_line = -1;
        // Any key opens a session in Maint_Task, so input left over from this one would bring up
        // the password banner again.
        con_flush_input();
        con_printf("\n\n\n\r Kolvo System, %s Maintenance Utility\n\r", BoardInfo.szModel);
        con_printf("\t\t\a\a- %s, %s\n\r", GW_BUILD_TIME, GW_BUILD_DATE);
        break;
      }
      con_printf("%s", kBadInput);
      // fetch_add gives the count before this failure, hence the + 1: with 3 earlier failures the
      // hold is worked out for 4. A channel that closes during the hold ends the session.
      if (!HoldLogin(mnt_LoginHoldMs(g_login_fails.fetch_add(1) + 1))) break;
      continue;
    }
    // Reached on an empty line or a read that did not finish. Neither counts as a failure, but
    // part of a password may be in the buffer, so it is wiped here too.
    Wipe(line);
    if (r == 0) {
      if (!IPCFG_IsActive()) con_printf("\n\r");
    } else if (r == CMD_READ_IDLE) {
      con_printf("\n\r");
    }
    break;
  }
  // Each way out of the loop above is a break, so that these steps run. A return from inside it
  // would leave the line muted, the input locked and the console marked busy.
  chan_out_unmute_line(out_line, 0);
  chan_in_unlock(0);
  g_console_busy.store(0);
  sleep_ms(5);
}

// Returns the read result when the channel closed or the idle time ran out, and 3 when the user
// left or the line moved. mnt_Session ends the session in each case.
int mnt_MainLoop(CmdLine* line) {
  CmdEditor* ed = &g_CmdEditor;
  con_printf("\r\n");
  con_printf("%s", MNT_PROMPT);
  // A session can end by timeout in the middle of an IP configuration dialogue; without this the
  // next user's first line could land in it.
  IPCFG_Reset(0);
  g_rerun = false;
  for (;;) {
    int r = 0;
    // mnt_CmdHistory has already put the recalled text in the line, so it only needs splitting
    // into words. It then takes the same path as a typed line.
    if (g_rerun) {
      cmd_tokenize(line);
      g_rerun = false;
    } else {
      r = cmd_readline(0, 0, 0, 0, line, MNT_IDLE_UNITS, ed);
    }
    if (r == CMD_READ_CLOSED || r == CMD_READ_IDLE) return r;
    if (r == CMD_READ_LINE_MOVED) return 3;
    // Enter alone is a possible answer in the dialogue, so an empty line goes there when one is
    // active. Otherwise an empty line only brings the prompt back, while a failed read that left
    // words behind is reported.
    if (r != 0 || line->count == 0) {
      if (IPCFG_IsActive() && line->count == 0) IPCFG_ProcessLine(line);
      else if (line->count > 0) con_printf("%s", kBadInput);
    } else if (IPCFG_IsActive()) {
      // While the dialogue is active it gets every word, even "exit" or "help".
      IPCFG_ProcessLine(line);
      continue;
    } else {
      const char* w = line->words[0];
      // The session has to end here: the table's handler, mnt_CmdExit, only prints a line break
      // and cannot stop the loop.
      if (Is(w, "x") || Is(w, "exit")) {
        con_printf("\n\r");
        return 3;
      }
      if (Is(w, "?") || Is(w, "h") || Is(w, "help")) {
        mnt_CmdHelp(line);
      } else if (w[0] == '!') {
        mnt_CmdHistory(line);
      } else {
        // The built-in words and the debug commands see the line as typed.
        const int count = line->count;
        // cmd_dispatch may change the count and the word pointers while it looks for a row, so
        // both are saved and put back when it returns -1.
        char* words[CMD_MAX_WORDS];
        std::copy(std::begin(line->words), std::end(line->words), words);
        if (cmd_dispatch(ed, line) == -1) {
          line->count = count;
          std::copy(std::begin(words), std::end(words), line->words);
          // A single character that no row took goes no further and gets no error text from here.
          if (std::strlen(words[0]) > 1 && !RunBuiltin(line)) RunDebug(line);
        }
      }
    }
    // No prompt appears between "!n" and the command it runs, nor while the dialogue is asking its
    // own questions.
    if (!g_rerun && !IPCFG_IsActive()) con_printf("%s", MNT_PROMPT);
  }
}

// ---------------------------------------------------------------- output

void mnt_PrintLong(const char* text, int length) {
  // Prints a text too long for one con_printf call: a length of 400 goes out as 160, 160 and 80
  // characters. The text needs no closing zero, but a zero byte inside it cuts its slice short.
  if (!text || length <= 0) return;
  char slice[kSlice + 1];
  for (int off = 0; off < length; off += kSlice) {
    const int n = std::min(kSlice, length - off);
    // Wait for room, so that nothing is cut; a ^C ends the listing.
    int stalled = 0;
    // Keys other than ^C are read and dropped here, so typing ahead during a long listing is lost.
    for (;;) {
      char c = 0;
      while (cmd_getc(0, &c) == 0)
        if (c == 3) return;
      const int room = chan_out_room(0);
      if (room < 0) return;
      if (room > n) break;
      // The count starts again for each slice, so the limit applies to one standstill and not to
      // the whole listing.
      if (++stalled > kPrintLongStallMs) return;
      sleep_ms(1);
    }
    std::memcpy(slice, text + off, static_cast<std::size_t>(n));
    slice[n] = '\0';
    // Passed as an argument and not as the format, so percent signs in the text print as they are.
    con_printf("%s", slice);
    usleep(1);
  }
}

int mnt_SameSubnet(std::uint32_t a, std::uint32_t b, std::uint32_t mask) {
  if (!a || !b || !mask) return 0;
  return ((a ^ b) & mask) == 0 ? 1 : 0;
}

// ---------------------------------------------------------------- commands

int mnt_CmdVer(CmdLine* line) {
  if (line->count < 2) {
    char name[256] = "board_version";
    char value[256] = {};
    if (bootenv_get(name, value, -1) == 0) con_printf("\r\n ArmBoot Ver.  : %s\r\n", value);
    else con_printf("\r\n ArmBoot Ver.  : N/A\r\n");
    con_printf(" Current Ver.  : %s, %s\r\n", GW_FIRMWARE_VERSION, GW_BUILD_DATE);
    con_printf(" Board Issue   : %d\r\n", g_oBoardIssue);
    con_printf("\r\n\r\n");
    return 0;
  }
  const char* w = line->words[1];
  if (Is(w, "msp")) {
    con_printf("\r\n  MSP version : %s\r\n\r\n", GW_DspVersionText());
  } else if (Is(w, "ker")) {
    utsname u{};
    if (uname(&u) != 0) {
      con_printf("\r\n  Kernel version : N/A\r\n");
      return 0;
    }
    const char* text = u.version;
    // Looks for the first blank within 20 bytes to skip the build number: "#3 Mon Jan" prints as
    // "Mon Jan". Without a blank there, the whole text is shown.
    const std::size_t n = strnlen(u.version, 20);
    if (const void* blank = std::memchr(u.version, ' ', n)) text = static_cast<const char*>(blank) + 1;
    con_printf("\r\n  Kernel version : %s, %s\r\n\r\n", u.release, text);
  } else {
    con_printf("\r\nShow S/W version Display\n\r");
    con_printf("usage : ver     - Display Gateway Version\n\r");
    con_printf("        ver msp - Display MSP Version\n\r");
    con_printf("        ver ker - Display Kernel Version\n\r");
  }
  return 0;
}

int mnt_CmdBdissue(CmdLine*) {
  con_printf(" Board Issue   : %d\r\n", g_oBoardIssue);
  return 0;
}

// Changes the running trace state and the saved settings together, so that they agree. "cmd"
// leaves the T1ENABLE setting alone, "vapi" turns both on and "off" turns both off.
int mnt_CmdTr(CmdLine* line) {
  if (line->count < 2) {
    con_printf("\r\nSet Trace Option\n\r");
    con_printf("usage : trace cmd   - Enable Board Trace\n\r");
    con_printf("        trace off   - Diable Board Trace\n\r");
    return 0;
  }
  con_printf("\r\n");
  const char* w = line->words[1];
  if (Is(w, "cmd")) {
    SetMsgTrace(1);
    con_printf("     Board Trace Enabled.........\r\n");
    ConfigSetParam("BTENABLE", "YES");
  } else if (Is(w, "off")) {
    SetMsgTrace(0);
    con_printf("     Board Trace Disabled.........\r\n");
    SetTraceLevel(0);
    ConfigSetParam("BTENABLE", "NO");
    ConfigSetParam("T1ENABLE", "NO");
  } else if (Is(w, "vapi")) {
    SetMsgTrace(1);
    con_printf("     Vapi Trace Enabled.........\r\n");
    SetTraceLevel(1);
    ConfigSetParam("BTENABLE", "YES");
    ConfigSetParam("T1ENABLE", "YES");
  } else {
    con_printf("\r\n<-- wrong option...\n\r");
    return 0;
  }
  // Reached only by the known options; the usage and wrong option paths return before it.
  ConfigCommit();
  return 0;
}

int mnt_CmdLog(CmdLine* line) {
  const char* w = line->count > 1 ? line->words[1] : nullptr;
  if (!w || Is(w, "help")) {
    con_printf("\r\nsystem log management tool\n\r");
    con_printf("usage : log view|clear [dump last]\n\r");
    con_printf("        view   - view reset history\n\r");
    con_printf("        clear  - clears reset history\n\r");
    con_printf("        dump   - view reset history with stack dump\n\r");
    con_printf("        last   - view a latest\n\r");
    return 0;
  }
  if (Is(w, "clear")) {
    con_printf("\n\r");
    fault_log_read(FAULT_LOG_OP_DELETE, 0, nullptr, 0, 0);
    con_printf("\n\r");
    return 0;
  }
  if (!Is(w, "view")) return 0;
  bool dump = false, last = false;
  for (int i = 2; i < line->count; ++i) {
    dump |= Is(line->words[i], "dump");
    last |= Is(line->words[i], "last");
  }
  // A negative result, meaning the count could not be read, is shown as an empty log.
  const int count = std::max(0, fault_log_read(FAULT_LOG_OP_COUNT, 0, nullptr, 0, 0));
  con_printf("\r\nTotal Fault Count = %d\n\r", count);
  const int size = fault_log_read(FAULT_LOG_OP_MAX_SIZE, 0, nullptr, 0, 0);
  if (count == 0 || size <= 0) return 0;
  std::vector<char> buf(static_cast<std::size_t>(size));
  static const std::string kStars(60, '*');
  // Records are numbered from 0 but shown from 1: with 5 records, "last" reads record 4 and prints
  // index(5).
  for (int i = last ? count - 1 : 0; i < count; ++i) {
    const int n = fault_log_read(i, 1, buf.data(), buf.size(), dump ? 1 : 0);
    con_printf("index(%d)\n\r", i + 1);
    con_printf("%s\n\r", kStars.c_str());
    if (n > 0) mnt_PrintLong(buf.data(), n);
  }
  return 0;
}

// Only the bare word resets the gateway. With a parameter the command manages the reset log, and a
// mistyped one gives a message instead of a reset.
int mnt_CmdReset(CmdLine* line) {
  if (line->count < 2) {
    con_printf("\r\nthe adjunct gateway is reset\r\n\r\n");
    WATCHDOG_ENABLE();
    reset_gw("reset command in serial");
  }
  const char* w = line->words[1];
  char key[16];
  if (Is(w, "log")) {
    con_printf("\r\nsystem reset management tool\n\r");
    char cnt[104] = {};
    if (ConfigGetParam("RESET_CNT", cnt, sizeof cnt) != CONFIG_OK) {
      con_printf("   Reset Count:  no\r\n");
      return 0;
    }
    con_printf("   Reset Count:  %s\r\n", cnt);
    int n = 0;
    // The setting is read as two digits, so "07" gives 7. Text that does not start with two digits
    // leaves n at 0, which lists slots 1 to 20 in plain order.
    if (std::isdigit(static_cast<unsigned char>(cnt[0])) && std::isdigit(static_cast<unsigned char>(cnt[1])))
      n = (cnt[0] - '0') * 10 + (cnt[1] - '0');
    if (n > 100) {
      ConfigSetParam("RESET_CNT", "00");
      ConfigCommit();
      n = 20;
    }
    char value[104];
    const auto show = [&](int k) {
      std::snprintf(key, sizeof key, "RESET_%02d", k);
      if (ConfigGetParam(key, value, sizeof value) == CONFIG_OK) con_printf("   log_%02d:  %s \r\n", k, value);
    };
    // The slots form a ring. With n = 7, slots 8 to 20 come first and then 1 to 7, so slot n is
    // printed last; slots without a setting are skipped.
    for (int k = n + 1; k <= 20; ++k) show(k);
    for (int k = 1; k <= n; ++k) show(k);
    return 0;
  }
  if (Is(w, "del")) {
    for (int k = 1; k <= 20; ++k) {
      std::snprintf(key, sizeof key, "RESET_%02d", k);
      ConfigSetParam(key, "");
    }
    ConfigSetParam("RESET_CNT", "00");
    ConfigCommit();
    con_printf("\r\nreset count was deleted.\n\r");
    return 0;
  }
  con_printf("\r\n!! invalid parameter\n\r");
  return 0;
}

int mnt_CmdTs(CmdLine* line) {
  con_printf("\r\n");
  if (line->count < 2) {
    con_printf("*** Thread Information ***\n\r");
    for (unsigned i = 0;; ++i) {
      // A negative index asks for an entry by position: -1 is the first, -2 the second. The call
      // replaces it with the pid printed below, so it must be set again on each pass.
      std::int32_t index = -static_cast<std::int32_t>(i + 1);
      char name[260] = {};
      std::int32_t len = 256;
      if (thread_registry_get(&index, name, &len) != 0) break;
      con_printf("[%02u] pid=%d, entry=%s\n\r", i, static_cast<int>(index), name);
    }
    return 0;
  }
  const int n = std::atoi(line->words[1]);
  auto relay = board::Get().OpenRelay();
  if (!relay) {
    con_printf("error=%d\n\r", errno);
    return 0;
  }
  std::vector<char> text(board::kRelayThreadTextRoom);
  std::uint32_t length = 0;
  const int r = relay->ThreadText(n, text, &length);
  if (r < 0) {
    // Two error styles meet here: -1 means that errno holds the code, and any other negative value
    // is the code itself with its sign changed.
    con_printf("error=%d\n\r", r == -1 ? errno : -r);
    return 0;
  }
  // The driver's length is not trusted beyond the room it was given.
  mnt_PrintLong(text.data(), static_cast<int>(std::min<std::uint32_t>(length, board::kRelayThreadTextRoom)));
  return 0;
}

int mnt_CmdClearpw(CmdLine*) {
  con_printf("Are you sure to clear Web Password? (y/n) : ");
  char c = 0;
  // Waits without a time limit, unlike the main prompt. If the channel closes, c becomes 0, which
  // counts as a no.
  for (;;) {
    const int r = cmd_getc(0, &c);
    if (r == 0) break;
    if (r == -2) {
      c = 0;
      break;
    }
    sleep_ms(5);
  }
  con_printf("%c\n\r", c);
  if (c == 'y' || c == 'Y') {
    HttpAuthOff();
    ConfigSetParam("$PWVAL", "");
    ConfigCommit();
    con_printf("Web password cleared successfully\n\r");
  } else {
    con_printf("Operation is cancelled\n\r");
  }
  return 0;
}

int mnt_CmdHistory(CmdLine* line) {
  const char* w = line->words[0];
  if (w[0] == '!') {
    if (line->count != 1) return 0;
    long n = 0;
    // The number must follow the mark directly, as in "!3"; "! 3" has two words and is ignored, as
    // is a number outside the ring.
    if (!ParseInt(w + 1, 1, CMD_RING_SIZE, &n)) return 0;
    char text[CMD_LINE_MAX + 1];
    const int len = hist_recall_listed(&g_CmdEditor, static_cast<int>(n), text);
    if (len > 0) {
      // The copy takes the closing zero along. Setting g_rerun makes mnt_MainLoop split and run
      // this text in place of its next read.
      std::memcpy(line->line, text, static_cast<std::size_t>(len) + 1);
      g_rerun = true;
    }
    return 0;
  }
  if (line->count < 2) {
    hist_printf(&g_CmdEditor, con_printf);
  } else if (Is(line->words[1], "reset")) {
    hist_reset(&g_CmdEditor);
  }
  return 0;
}

// Puts the words back together with single blanks, so wider spacing in the typed command is lost,
// even inside quotes.
int mnt_CmdSys(CmdLine* line) {
  con_printf("\r\n");
  if (line->count < 2) {
    con_printf(" usage : sys shell-command\n\r");
    return 0;
  }
  std::string cmd;
  if (Is(line->words[1], "ping")) {
    cmd = std::string("ping -c 3 ") + line->words[line->count - 1];
  } else {
    for (int i = 1; i < line->count; ++i) {
      if (i > 1) cmd += ' ';
      cmd += line->words[i];
    }
  }
  con_printf("\n\r");
  sleep_ms(50);
  // The watchdog stays off while the command runs, since it may take long. Leaving between the two
  // calls would keep it off.
  WATCHDOG_DISABLE();
  board::Get().System().Shell(cmd);
  WATCHDOG_ENABLE();
  return 0;
}

int mnt_CmdHelp(CmdLine* line) {
  cmd_help(&g_CmdEditor, line->count < 2 ? nullptr : line->words[1]);
  return 0;
}

int mnt_CmdExit(CmdLine*) {
  con_printf("\r\n");
  return 0;
}

int mnt_CmdPid(CmdLine* line) {
  const auto usage = [](const char* second) {
    con_printf("\r\nProcess priority management tool\n\r");
    con_printf("%s", second);
    con_printf("   Ex)  pid set 34 00\r\n");
  };
  const char* kUsage = "usage : pid set|get pid # priority\n\r";
  if (line->count < 3) {
    usage(kUsage);
    return 0;
  }
  const char* w = line->words[1];
  long pid = 0, prio = 0;
  board::SystemServices& sys = board::Get().System();
  if (Is(w, "help")) {
    usage("usage : pid set|get pid #\n\r");
  } else if (Is(w, "get")) {
    if (!ParseInt(line->words[2], 0, 0x7FFFFFFF, &pid)) return usage(kUsage), 0;
    int now = 0;
    sys.GetPriorityOf(static_cast<int>(pid), &now);
    con_printf("\r\npid : %d, priority : %d\r\n", static_cast<int>(pid), now);
  } else if (Is(w, "set")) {
    if (line->count < 4 || !ParseInt(line->words[2], 0, 0x7FFFFFFF, &pid) ||
        !ParseInt(line->words[3], -99, 99, &prio))
      return usage(kUsage), 0;
    con_printf("\r\npid : %d, priority : %d\r\n", static_cast<int>(pid), static_cast<int>(prio));
    // The first line printed shows the requested priority and the second what is read back
    // afterwards, so a difference tells that the request did not take effect.
    sys.SetPriorityOf(static_cast<int>(pid), static_cast<int>(prio));
    int now = 0;
    sys.GetPriorityOf(static_cast<int>(pid), &now);
    con_printf("pid : %d, priority : %d\r\n", static_cast<int>(pid), now);
  }
  return 0;
}

// ---------------------------------------------------------------- offered

int mnt_MiniLoop() {
  // Uses the same line buffer as the sessions, so it must not run beside one. It returns only for
  // "x" or a closed channel; an idle user is not timed out.
  CmdLine* line = &g_session_line;
  for (;;) {
    con_printf("\n\rmain:> ");
    const int r = cmd_readline(0, 0, 0, 1, line, CMD_NO_TIMEOUT, nullptr);
    if (r == CMD_READ_CLOSED) return r;
    if (line->count == 0) continue;
    if (Is(line->words[0], "x")) {
      con_printf("\n\r");
      return 3;
    }
    con_printf("%s", kBadInput);
  }
}

int mnt_CmdModem(CmdLine* line) {
  const char* w = line->count > 1 ? line->words[1] : "";
  char key[16];
  char value[104];
  // Fills key and value for one group of eight ports and leaves key set for the caller's own
  // ConfigSetParam. A missing or short setting becomes eight zeros, so the caller can index
  // positions 0 to 7; this repair is not committed here.
  const auto load = [&](int group) {
    std::snprintf(key, sizeof key, "MODEM%d", group);
    if (ConfigGetParam(key, value, sizeof value) != CONFIG_OK || std::strlen(value) < 8) {
      con_printf("Modem ConfigGetParamError \r\n");
      std::strcpy(value, "00000000");
      ConfigSetParam(key, value);
    }
  };
  if (Is(w, "get")) {
    con_printf("     Modem Information  .........\r\n");
    load(1);
    std::uint32_t mask = 0;
    // Only the first group is shown. Port p sets bit p, so "10100000" gives ports 0 and 2 and
    // prints 00000005.
    for (int p = 0; p < 8; ++p)
      if (value[p] == '1') {
        mask |= 1u << p;
        con_printf("port %02d MODEM Enabled ... \r\n", p);
      }
    con_printf("Modem(g_ulModemFlag) : %08x \r\n", mask);
    return 0;
  }
  if (Is(w, "clear")) {
    for (int g = 1; g <= 4; ++g) {
      std::snprintf(key, sizeof key, "MODEM%d", g);
      ConfigSetParam(key, "00000000");
    }
    ConfigCommit();
    con_printf("     Clear Modem Completed  .........\r\n");
    return 0;
  }
  if (Is(w, "ena") || Is(w, "dis")) {
    long n = 0;
    if (line->count < 3 || !ParseInt(line->words[2], 0, 0x7FFFFFFF, &n)) {
      con_printf("\r\n<-- wrong option...\n\r");
      return 0;
    }
    if (n >= 32) {
      con_printf("\r\n port error (0 ~ 31) \r\n");
      return 0;
    }
    // Port 13 is in group 13 / 8 + 1 = 2 at position 13 % 8 = 5. The limit of 32 above keeps the
    // group within 1 to 4, the ones "clear" resets.
    load(static_cast<int>(n / 8 + 1));
    value[n % 8] = Is(w, "ena") ? '1' : '0';
    ConfigSetParam(key, value);
    ConfigCommit();
    con_printf(Is(w, "ena") ? "     Modem port %d Enabled.........\r\n" : "     Modem port %d Disabled.........\r\n",
               static_cast<int>(n));
    return 0;
  }
  con_printf("\r\n<-- wrong option...\n\r");
  return 0;
}

void mnt_PrintOldHelp() {
  // A fixed text that is not built from cmd_maint, so a change to the table does not show up here.
  static const char* const kLines[] = {
      "==============================================================\r\n",
      "Command     Arguments                Description\r\n",
      "==============================================================\r\n",
      "ver         [msp|ker]              - Show S/W version\r\n",
      "bdissue                            - Show current board issue\r\n",
      "tr          cmd|off                - Set Trace Options\r\n",
      "nr          view|set               - View/Set Networking Resources\r\n",
      "ts                                 - Display Thread Information\r\n",
      "log         view|clear [dump last] - System log management tool\r\n",
      "clearpw                            - Clear Web Password\r\n",
      "reset                              - Reset Gateway\r\n",
      "help        (or ?)                 - Display Help on Menu\r\n",
      "exit        (or x)                 - Exit Monitor Mode\r\n",
  };
  for (const char* l : kLines) con_printf("%s", l);
}

// Switches the trace level and T1ENABLE alone; the message trace flag and BTENABLE, which
// mnt_CmdTr also handles, stay as they are.
int mnt_CmdT1Trace(CmdLine* line) {
  const char* w = line->count > 1 ? line->words[1] : "";
  if (Is(w, "on") || Is(w, "off")) {
    const bool on = Is(w, "on");
    SetTraceLevel(on ? 1 : 0);
    ConfigSetParam("T1ENABLE", on ? "YES" : "NO");
    ConfigCommit();
    return 0;
  }
  con_printf("%s", kBadInput);
  return 0;
}

const char* mnt_FindArgText(const CmdLine* line, int first, const char* pattern) {
  if (!line || !pattern) return nullptr;
  for (int i = std::max(first, 0); i < line->count; ++i)
    if (const char* p = std::strstr(line->words[i], pattern)) return p + std::strlen(pattern);
  return nullptr;
}

int mnt_PrefixLen3(const char* text) {
  int n = 0;
  while (text && n < 3 && text[n] && text[n] != '.' && text[n] != ' ') ++n;
  return n;
}

// Takes exactly 12 hex digits without separators, in either case. The bytes are collected in out
// first, so mac is unchanged when a later digit turns out to be bad.
int mnt_ParseMac(const char* text, std::uint8_t mac[6]) {
  if (!text || !mac || std::strlen(text) != 12) return 0;
  std::uint8_t out[6];
  for (int i = 0; i < 6; ++i) {
    unsigned v = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = text[2 * i + k];
      if (!std::isxdigit(static_cast<unsigned char>(c))) return 0;
      // The | 0x20 turns a capital letter into its small form, so "1F" becomes 1 * 16 + 15 = 31.
      v = v * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    out[i] = static_cast<std::uint8_t>(v);
  }
  std::memcpy(mac, out, 6);
  return 1;
}

std::uint64_t mnt_Join64(std::uint32_t low, std::uint32_t high) { return tty_join64(low, high); }
