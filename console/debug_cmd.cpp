/*
 * Runs the console's debug words. mnt_DebugCmd takes the blanks out of a typed line, finds the
 * first table row whose word begins it and calls that row's handler, which picks its arguments
 * from fixed character positions and answers 1, or 0 for input it refuses. Many handlers write a
 * value into a DSP command template with PassThruCmd_SetParam and then pass the command to a port
 * with Send, so the template has to be set first. Others change shared flags, store configuration
 * keys or post work to the main tick. The last part decodes statistics replies from the DSP into
 * printed lists.
 */
#include "console/debug_cmd.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "console/console_services.h"
#include "console/diag_lldp.h"
#include "console/maint.h"
#include "gateway/gw_services.h"
#include "platform/arp.h"
#include "platform/board_info.h"
#include "platform/config_store.h"
#include "platform/phy.h"
#include "platform/psu_monitor.h"
#include "platform/runtime_params.h"
#include "platform/ut_trace.h"
#include "platform/watchdog.h"
#include "trunk/pstn_services.h"
#include "vapi/dmgr.h"
#include "vapi/gtl_msg.h"
#include "vapi/vapi_conn.h"
#include "vapi/vapi_connops.h"
#include "vapi/vapi_types.h"

namespace {

// Atomic because start-up installs the hooks while the console thread calls them. A null hook
// makes its word do nothing, and the word still answers 1.
std::atomic<int (*)()> g_print_tick_timing{nullptr};
std::atomic<void (*)()> g_stop_main_loop{nullptr};

// Console-only settings; the console thread alone touches them.
std::uint8_t g_ucWetMask = 0xFF;
// Counted in steps of 5 ms, so 6 stands for 30 ms; sttime converts from milliseconds.
std::uint8_t g_ucWetDelay = 6;
// 1 after enamc, 0 after dismc.
std::uint8_t g_ucPsuMonFlag = 0;

// Also the size of the statistics reply buffers; the voice reply is read up to word 44, which ends
// at byte 180.
constexpr int kBuf = 200;
// Leaves one byte for the terminating zero.
constexpr int kMaxText = kBuf - 1;

// Prints when the module's threshold is 6 or lower, so both levels the trace words set, 1 and 6,
// let it through. The do-while makes it a single statement that can stand in an if/else without
// braces. The arguments are not evaluated when the text is suppressed.
#define TR(...)                                                                           \
  do {                                                                                    \
    if (UT_TraceLevels[UT_MOD_APP] <= 6) UT_Trace(UT_MOD_APP, 6, __VA_ARGS__);            \
  } while (0)

// One blank-free command text; positions past its end read as zero bytes.
struct Cmd {
  // Zero-filled, so the text is terminated at whatever length and comparing a short line with a
  // longer word stops at its end.
  char t[kBuf + 8] = {};
  int n = 0;
  // The line as the console split it, for a handler that needs the word boundaries the squeezed
  // text has lost. It may be null.
  CmdLine* line = nullptr;
  // Positions outside the buffer give a zero byte, so handlers can look at arguments that were not
  // typed without checking the length first.
  char at(int k) const { return k >= 0 && k < kBuf ? t[k] : '\0'; }
  // The plain difference from '0', without a check: a character not typed gives -48 and '?' gives
  // 15. Handlers have to test the range before they use it as an index.
  int Digit(int k) const { return at(k) - '0'; }
  // "07" gives 7. With the second digit left out, "1" gives 10 - 48 = -38, which the range tests
  // of the callers refuse.
  int Two(int k) const { return 10 * Digit(k) + Digit(k + 1); }
  int Three(int k) const { return 100 * Digit(k) + Two(k + 1); }
  // A start beyond the text gives its terminating zero, hence an empty string and never null.
  const char* From(int k) const { return k <= n ? t + k : t + n; }
};

int HexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits from k (a-f and A-F too): the word, or -1.
int Hex4(const Cmd& c, int k) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    // The zero byte past the end is no hex digit, so a text of fewer than four digits fails too.
    // Characters after the fourth are not looked at.
    const int h = HexNibble(c.at(k + i));
    if (h < 0) return -1;
    v = v << 4 | h;
  }
  return v;
}

// The gate in front of the per-port arrays, which are indexed up to 7. It also turns away the
// negative numbers that Digit and Two give for characters not typed.
bool PortOk(int p) { return p >= static_cast<int>(g_ucFirstPort) && p <= 7; }

// Stores and commits in one step. Handlers that refresh the watchdog in between make the two calls
// themselves.
void Key(const char* name, const char* value) {
  ConfigSetParam(name, value);
  ConfigCommit();
}

// Keeps the low eight bits, so the range has to be checked before.
std::uint8_t P8(int p) { return static_cast<std::uint8_t>(p); }

// The country table of the library whose caller-ID data the detector
// takes: the first, the one the gateway's tone rows go to.
constexpr std::uint32_t kCidCountry = 0;

// The port's DSP connection made when it has none.
void EnsureConn(int p) {
  // A negative entry in g_aiConnId means the port has no connection; an existing one is left as it
  // is.
  if (g_aiConnId[p] < 0) Vapi_Create_Channel(P8(p));
}

// The type number is also the number of the template whose words were set with
// PassThruCmd_SetParam, as Tune and Echog show, so a changed word reaches the DSP with the next
// Send of that type.
int Send(int p, int type) { return Set_PassThru_Cmd(P8(p), P8(type)); }

using Handler = int (*)(const Cmd&);

// ---- watchdog, process, timing, registration

int Diswd(const Cmd&) { WATCHDOG_DISABLE(); return 1; }
int Enawd(const Cmd&) { WATCHDOG_ENABLE(); return 1; }
int Loops(const Cmd&) { WATCHDOG_DISABLE(); return 1; }
int Rtimer(const Cmd&) {
  // The pointer is loaded once, so the test and the call see the same value even if the hooks are
  // replaced meanwhile.
  if (auto f = g_print_tick_timing.load()) f();
  return 1;
}
// Asks the main loop to stop and then turns the watchdog off, so that the end of the loop's
// refreshes does not lead to a board restart.
int Mexit(const Cmd&) {
  if (auto f = g_stop_main_loop.load()) f();
  WATCHDOG_DISABLE();
  return 1;
}
int Reset(const Cmd&) {
  if (UT_TraceLevels[UT_MOD_APP] <= 1) UT_Trace(UT_MOD_APP, 1, "\r\n");
  // The hardware watchdog keeps running: without refreshes it restarts
  // the board.
  g_bWatchdogEnable.store(0, std::memory_order_relaxed);
  return 1;
}
int Regsta(const Cmd&) {
  if (g_bRegistered.load(std::memory_order_relaxed)) TR("Reg Status >>> CONNECTED...\r\n");
  else TR("Reg Status >>> NOT CONNECTED...\r\n");
  return 1;
}
int Reguni(const Cmd&) { Register_IPKTS_Msg(1, g_ucResetCause); return 1; }
int Regmul(const Cmd&) { Register_IPKTS_Msg(0, g_ucResetCause); return 1; }
int Epoll(const Cmd&) { KeepAlive_IPKTS_Msg(); return 1; }
int Nothing(const Cmd&) { return 1; }
// PLACEHOLDER, completed with the library's caller-ID FSK mark and space
// values (cidmk, cidsp): the word answers "Bad input!".
int Later(const Cmd&) { return 0; }
int Lldp(const Cmd& c) {
  mnt_DebugLldp(c.From(4), c.n - 4 < 0 ? 0 : c.n - 4);
  return 1;
}

// ---- trace switches

int Settr(const Cmd&) {
  // setdb changes the level alone; settr also stores the choice and turns the message trace on,
  // and clrtr undoes all three.
  UT_SetDebugLevel(7, 1);
  Key("SETCONFIGTRACE", "ON");
  g_bMsgTrace.store(1, std::memory_order_relaxed);
  return 1;
}
int Clrtr(const Cmd&) {
  UT_SetDebugLevel(7, 6);
  Key("SETCONFIGTRACE", "OFF");
  g_bMsgTrace.store(0, std::memory_order_relaxed);
  return 1;
}
int Setdb(const Cmd&) { UT_SetDebugLevel(7, 1); return 1; }
int Clrdb(const Cmd&) { UT_SetDebugLevel(7, 6); return 1; }
// fifoe, vaiee, fifod and vaidd share the key SETVAPILOG, which holds FIFO, ON or OFF. The word
// used last therefore decides what is stored, and fifod and vaidd differ only in the text they
// print.
int Fifoe(const Cmd&) {
  TR("UT_SetDebugLevel >>> Fifo VAPI DEBUG\r\n");
  UT_SetDebugLevel(2, 1);
  Key("SETVAPILOG", "FIFO");
  return 1;
}
int Fifod(const Cmd&) {
  TR("UT_SetDebugLevel >>> Fifo VAPI DISABLE\r\n");
  UT_SetDebugLevel(0, 6);
  Key("SETVAPILOG", "OFF");
  return 1;
}
int Vaiee(const Cmd&) {
  TR("UT_SetDebugLevel >>> VAPI DEBUG\r\n");
  UT_SetDebugLevel(6, 1);
  Key("SETVAPILOG", "ON");
  return 1;
}
int Vaidd(const Cmd&) {
  TR("UT_SetDebugLevel >>> VAPI NO DEBUG\r\n");
  UT_SetDebugLevel(0, 6);
  Key("SETVAPILOG", "OFF");
  return 1;
}
int Digit(const Cmd& c) {
  // "digit0" turns the trace off. Any other character turns it on, and so does none at all, since
  // that reads as -48.
  g_bDigitTrace.store(c.Digit(5) != 0 ? 1 : 0, std::memory_order_relaxed);
  return 1;
}

// ---- network identity, link, call server

int Miprd(const Cmd&) {
  char v[100] = {};
  // One byte less than the buffer is offered, so the zero at its end stays. A key that cannot be
  // read is shown as empty. This prints the stored address, not the one in g_szServerIp.
  if (ConfigGetParam("GUSPIPADDRESS", v, sizeof v - 1) != 0) v[0] = '\0';
  TR("GUSPIPADDRESS : %s\r\n", v);
  return 1;
}
// The text after a five-letter word, at most 19 characters.
void Arg19(const Cmd& c, char out[20]) {
  // Longer arguments are cut at 19 characters; a dotted IPv4 address needs 15 at most.
  std::snprintf(out, 20, "%s", c.From(5));
}
// The text is taken as typed, without being parsed as an address, unlike lipwr, ripwr and nipwr.
// The running value changes before the stored one.
int Mipwr(const Cmd& c) {
  char a[20];
  Arg19(c, a);
  std::snprintf(g_szServerIp, sizeof g_szServerIp, "%s", a);
  TR("GUSPIPADDRESS : %s\r\n", a);
  ConfigSetParam("GUSPIPADDRESS", a);
  // Refreshes the watchdog right before the commit, so that its full period is available for the
  // write.
  WATCHDOG_KICK(1);
  ConfigCommit();
  return 1;
}
// Serves liprd, riprd and niprd alike: one call reloads the network settings, whichever of the
// three was typed.
int Reload(const Cmd&) { GetLocalNetInfo(); return 1; }
// Shared by the own address, gateway and netmask words. The address is checked before anything
// changes, and the running value, the trace and the stored key then follow in that order.
int SetAddr(const Cmd& c, std::uint32_t* where, const char* key) {
  char a[20];
  Arg19(c, a);
  in_addr v{};
  // inet_pton takes only a full dotted address and yields network byte order, which is also how
  // the globals are kept, so the two compare directly.
  if (inet_pton(AF_INET, a, &v) != 1) return 0;
  // An unchanged address counts as success and spares the configuration write.
  if (v.s_addr == *where) return 1;
  *where = v.s_addr;
  TR("%s : %s\r\n", key, a);
  ConfigSetParam(key, a);
  WATCHDOG_KICK(1);
  ConfigCommit();
  WATCHDOG_KICK(1);
  return 1;
}
int Lipwr(const Cmd& c) { return SetAddr(c, &g_dwOwnIp, "IF0IPADDRESS"); }
int Ripwr(const Cmd& c) { return SetAddr(c, &g_dwOwnGateway, "IF0IPGATEWAY"); }
int Nipwr(const Cmd& c) { return SetAddr(c, &g_dwOwnNetmask, "IF0IPNETMASK"); }
// Works on the split words because the squeezed text, such as "linkset100full", no longer shows
// where one argument ends. Without a speed, or with "?", it prints the syntax and answers 1. A
// wrong speed or duplex answers 0 and leaves the link as it was.
int Linkset(const Cmd& c) {
  if (c.line == nullptr) return 0;
  const char* speed = c.line->count > 1 ? c.line->words[1] : "";
  const char* duplex = c.line->count > 2 ? c.line->words[2] : "";
  if (speed[0] == '\0' || std::strcmp(speed, "?") == 0) {
    TR("linkset speed(10/100) (half/full) \r\n");
    return 1;
  }
  const bool s100 = std::strcmp(speed, "100") == 0, s10 = std::strcmp(speed, "10") == 0;
  const bool full = std::strcmp(duplex, "full") == 0, half = std::strcmp(duplex, "half") == 0;
  if (!(s100 || s10) || !(full || half)) {
    TR("\n\r [usage] linkset speed(10/100) (half/full)");
    return 0;
  }
  // The last two arguments are the duplex and speed flags: "100 full" passes 1 and 1, "10 half"
  // passes 0 and 0. linkauto passes 1 in second place and leaves both flags 0.
  GW_SetPHYMode(1, 0, full ? 1 : 0, s100 ? 1 : 0);
  return 1;
}
int Linkauto(const Cmd&) { GW_SetPHYMode(1, 1, 0, 0); return 1; }
int Link(const Cmd&) { GW_ShowPHYStatus(1); return 1; }

// ---- DSP channel and template settings

int Mspver(const Cmd&) {
  TR(" MSP version : %s (%s)\r\n", GW_DspVersionLine(0), GW_DspVersionLine(1));
  return 1;
}
// dtune and ddpar: port at 5 (two digits), word index at 7, four digits at 8.
int Tune(const Cmd& c, int type, bool decimal) {
  // Five letters, two port digits, one index and four value digits make exactly 12 characters.
  if (c.n != 12) {
    TR("parameter is wrong : msglen : %d\r\n", c.n);
    return 1;
  }
  const int p = c.Two(5);
  if (!PortOk(p)) return 0;
  // ddpar accepts index 4 to 6 for parameters 0 to 2; dtune accepts 5, 6 and 8 for parameters 1, 2
  // and 4. Any other index changes nothing.
  const int t = c.Digit(7);
  int param = -1;
  if (decimal) {
    if (t >= 4 && t <= 6) param = t - 4;
    if (param < 0) return 1;
  } else {
    if (t == 5 || t == 6 || t == 8) param = t - 4;
    if (param < 0) {
      TR("parameter is wrong\r\n");
      return 1;
    }
  }
  int v = 0;
  // The same four digits mean different values: "ddpar0040120" sets parameter 0 to 120, while
  // dtune shifts digit by digit, so 0120 becomes 0x0120, which is 288.
  for (int i = 8; i < 12; ++i) v = decimal ? v * 10 + c.Digit(i) : v << 4 | (c.Digit(i) & 0xF);
  // The template is written whether or not the port is in a call, so the value is kept for later
  // connections.
  PassThruCmd_SetParam(P8(type), P8(param), static_cast<std::uint16_t>(v));
  // A port in a call takes the value with its next connection.
  if (g_aiConnId[p] >= 0) return 1;
  // An idle port gets a connection just for this command and is idle again afterwards.
  const std::int32_t r = Vapi_Create_Channel(P8(p));
  TR("Process_IPKTS_Msg : Vapi_Create_Channel : %d ****************************** \r\n", static_cast<int>(r));
  Send(p, type);
  Vapi_Destroy_Channel(P8(p));
  return 1;
}
int Dtune(const Cmd& c) { return Tune(c, 76, false); }
int Ddpar(const Cmd& c) { return Tune(c, 77, true); }
int Tdmaa(const Cmd&) { g_ucTdmCodec = 0; Key("TDMSIDECODEC", "ALAW"); return 1; }
int Tdmuu(const Cmd&) { g_ucTdmCodec = 1; Key("TDMSIDECODEC", "ULAW"); return 1; }
// The direction letter is at 5, the port at 6 and the gain step at 7 and 8: "sgainr307" sets step
// 7 for receive on port 3. The step must stay below GW_DSP_GAIN_STEPS. A letter other than r or t
// changes nothing and still answers 1.
int Sgain(const Cmd& c) {
  const int p = c.Digit(6), g = c.Two(7);
  if (!PortOk(p) || g < 0 || g >= GW_DSP_GAIN_STEPS) return 0;
  if (c.at(5) == 'r') {
    TR("Set RxGain : port:%d, gain:%d \r\n", p, g);
    Set_PassThru_Gain(P8(p), P8(g));
  } else if (c.at(5) == 't') {
    TR("Set TxGain : port:%d, gain:%d \r\n", p, g);
    Set_PassThru_TxGain(P8(p), P8(g), 0);
  }
  return 1;
}
// The tone set-up is placed between commands 7 and 6, the same frame that echocan (with the dual
// filter) and redir put around their changes.
int Enafft(const Cmd& c) {
  const int p = c.Digit(6);
  if (!PortOk(p)) return 0;
  Send(p, 7);
  Send(p, 63);
  Set_FFTCPTTone(P8(p));
  Send(p, 6);
  return 1;
}
int Ecgain(const Cmd& c) {
  const int p = c.Digit(6), g = c.Two(7);
  if (!PortOk(p) || g < 0 || g >= GW_DSP_GAIN_STEPS) return 0;
  TR("Echo Canceller Digital Gain : %d\r\n", g);
  Set_PassThru_ECGain(P8(p), P8(g));
  return 1;
}
int Echog(const Cmd& c) {
  const int p = c.Digit(5), i = c.Two(6);
  if (!PortOk(p) || i < 0 || i >= GW_DSP_GAIN_STEPS) return 0;
  // Here the step is first turned into its gain word and put into template 40. It stays there, so
  // a later command 40 on another port would carry it too.
  PassThruCmd_SetParam(40, 0, static_cast<std::uint16_t>(GW_DspGainStep(i)));
  Send(p, 40);
  return 1;
}
int Flowc(const Cmd& c) {
  const int p = c.Digit(5);
  if (!PortOk(p)) return 0;
  // Opens a connection on an idle port first, so the two commands below have one to act on.
  EnsureConn(p);
  Send(p, 49);
  Send(p, 50);
  return 1;
}
int Tonec(const Cmd& c) {
  const int p = c.Digit(5);
  if (!PortOk(p)) return 0;
  // Only a typed 0 selects 51; any other character, or none, selects 52.
  Send(p, c.Digit(6) == 0 ? 51 : 52);
  return 1;
}
int Dtmfv(const Cmd& c) {
  const int p = c.Digit(5);
  if (!PortOk(p)) return 0;
  EnsureConn(p);
  Send(p, c.Digit(6) == 0 ? 53 : 54);
  return 1;
}
int Mute(const Cmd& c, bool tx) {
  const int p = c.Digit(6);
  if (!PortOk(p)) return 0;
  const bool on = c.Digit(7) != 0;
  // Changes one bit and keeps the others, for example 0x0011 to 0x0019 when transmit is muted.
  // Transmit uses bit 3 of one word and receive the top bit of another; command 8 then applies
  // them.
  if (tx) g_awVoiceOpt[p] = static_cast<std::uint16_t>(on ? g_awVoiceOpt[p] | 0x0008 : g_awVoiceOpt[p] & ~0x0008);
  else g_awVoiceOpt2[p] = static_cast<std::uint16_t>(on ? g_awVoiceOpt2[p] | 0x8000 : g_awVoiceOpt2[p] & ~0x8000);
  Send(p, 8);
  return 1;
}
int Mutetx(const Cmd& c) { return Mute(c, true); }
int Muterx(const Cmd& c) { return Mute(c, false); }
int Bypass(const Cmd& c) {
  const int p = c.Digit(6);
  if (!PortOk(p)) return 0;
  Send(p, 54);
  Send(p, 70);
  return 1;
}
int Clrch(const Cmd&) { GW_Chan_Init(); return 1; }
int Lstatus(const Cmd&) {
  for (int p = static_cast<int>(g_ucFirstPort); p <= 7; ++p) {
    if (g_aiConnId[p] < 0) TR("LINE %d >>> Idle\r\n", p + 1);
    else TR("LINE %d >>> BUSY  %d\r\n", p + 1, p + 1);
  }
  return 1;
}
int Jitter(const Cmd& c) {
  // Needs all three digits. "jitter060" sets 60, whereas "jitter60" reads as 600 + 0 - 48 = 552,
  // is over 200 and leaves the value alone without a message. The confirmation is in hex, so 60
  // shows as 003c.
  const int v = c.Three(6);
  if (v < 0 || v > 200) return 1;
  PassThruCmd_SetParam(80, 2, static_cast<std::uint16_t>(v));
  TR("Jitter buffer = %04x\r\n", v);
  return 1;
}
int Echows(const Cmd& c) {
  const int v = c.Two(6);
  // Just 32 and 64 have words of their own; any other number, or none, takes 0x900B. The line
  // printed below repeats the number typed.
  PassThruCmd_SetParam(48, 0, v == 32 ? 0x9007 : v == 64 ? 0x900F : 0x900B);
  TR("Echo Window Size = %d\r\n", v);
  return 1;
}
// "gainoffset3tu5" means port 3, transmit, up, 5: the offset becomes +5 and is stored as "U5"
// under GAINOFFSETTX3. With d instead of u it would be -5 and "D5". All four characters are
// checked before anything changes.
int Gainoffset(const Cmd& c) {
  const int p = c.Digit(10);
  const char dir = c.at(11), sign = c.at(12);
  const int n = c.Digit(13);
  if (!PortOk(p) || (dir != 't' && dir != 'r') || (sign != 'u' && sign != 'd') || n < 0 || n > 9) return 0;
  const int v = sign == 'u' ? n : -n;
  (dir == 't' ? g_iGainOffsetTx : g_iGainOffsetRx)[p] = v;
  TR("Gain Offset %s[port:%d] : %s = %d\r\n", dir == 't' ? "TX" : "RX", p, sign == 'u' ? "UP" : "DOWN", n);
  char name[20], value[3] = {sign == 'u' ? 'U' : 'D', static_cast<char>('0' + n), '\0'};
  std::snprintf(name, sizeof name, "GAINOFFSET%s%d", dir == 't' ? "TX" : "RX", p);
  Key(name, value);
  return 1;
}
int Dtmfd(const Cmd& c) {
  const int v = c.Two(5);
  if (v < 0) return 0;
  VapiCountry* country = DMGR_CountryTable();
  // The argument counts tens of milliseconds, so "dtmfd10" gives 100 ms for both the tone and the
  // pause after it.
  const auto ms = static_cast<std::uint16_t>(v * 10);
  // The sixteen tone rows that dtmfp and dtmfi start as 65 + digit. Only row 0 of the country
  // table is changed.
  for (int tone = 65; tone <= 80; ++tone) {
    country[0].astTone[static_cast<std::size_t>(tone)].astSeg[0].usOnTime = ms;
    country[0].astTone[static_cast<std::size_t>(tone)].astSeg[0].usOffTime = ms;
  }
  TR("DTMF_SEND Duration : %d ms\r\n", v * 10);
  return 1;
}
int Dtmf(const Cmd& c, int direction) {
  const int p = c.Digit(5), d = c.Digit(6);
  // One character carries 0 to 15, so the values above 9 are typed as the characters that follow
  // '9' in ASCII, from ':' for 10 to '?' for 15. "dtmfp3:" starts tone 75 on port 3 and reports it
  // as tone 11.
  if (!PortOk(p) || d < 0 || d > 15) return 0;
  Vapi_Start_Tone(P8(p), P8(65 + d), P8(direction));
  if (direction == 0) TR("DTMF_SEND PCM : port=%d, tone=%d\r\n", p, d + 1);
  else TR("DTMF_SEND IP : port=%d, tone=%d\r\n", p, d + 1);
  return 1;
}
int Dtmfp(const Cmd& c) { return Dtmf(c, 0); }
int Dtmfi(const Cmd& c) { return Dtmf(c, 1); }
int Ssrtp(const Cmd& c) {
  if (c.Digit(5) == 0) TR("SRTP DISABLE >>>\r\n");
  else TR("SRTP ENABLE >>>\r\n");
  return 1;
}

// ---- echo canceller

constexpr std::uint8_t kEcTemplate = 35, kDfTemplate = 88;
// The echo canceller words change single fields of these two template words, so they read the
// current value first. echocan sends template 88 in dual filter mode and 35 otherwise.
std::uint16_t EcWord() { return PassThruCmd_Param(kEcTemplate, 0); }
std::uint16_t DfWord() { return PassThruCmd_Param(kDfTemplate, 0); }

int Ecena(const Cmd&) { g_bEcEnabled = 1; Key("ECENABLED", "ON"); return 1; }
int Ecdis(const Cmd&) { g_bEcEnabled = 0; Key("ECENABLED", "OFF"); return 1; }
int Ecpara(const Cmd& c) {
  // "ecpara?" only shows the word. Otherwise four hex digits are needed, and both templates take
  // the value, so it holds whichever filter mode is in use. The key keeps the text as typed.
  if (c.at(6) != '?') {
    const int v = Hex4(c, 6);
    if (v < 0) return 0;
    PassThruCmd_SetParam(kDfTemplate, 0, static_cast<std::uint16_t>(v));
    PassThruCmd_SetParam(kEcTemplate, 0, static_cast<std::uint16_t>(v));
    Key("ECHOCANPARADF", c.From(6));
  }
  TR("EchoCancel Parameter : fifo4=0x%04x \r\n", DfWord());
  return 1;
}
// Shows the word of template 35, where ecpara shows that of template 88.
int Echocpara(const Cmd&) {
  TR("EchoCancel Parameter : fifo4=0x%04x \r\n", EcWord());
  return 1;
}
int Echocnlp(const Cmd& c) {
  const int d = c.Digit(8);
  const char* key = d == 1 ? "OPT1" : d == 2 ? "OPT2" : "OPTNOR";
  // The option goes into bits 4 to 7: from 0x900F, option 1 makes 0x908F, option 2 makes 0x901F
  // and anything else clears the field to 0x900F. Nothing is sent here; the word goes out with the
  // next command 35.
  const int bits = d == 1 ? 8 : d == 2 ? 1 : 0;
  Key("ECHOCANNLP", key);
  PassThruCmd_SetParam(kEcTemplate, 0, static_cast<std::uint16_t>((EcWord() & ~0x00F0) | bits << 4));
  if (d == 1 || d == 2) TR("EchoCancel NLP Option : %d \r\n", d);
  else TR("EchoCancel NLP Option : %s \r\n", "Normal");
  return 1;
}
int Echoctail(const Cmd& c) {
  const char k = c.at(9);
  // The first digit tells how many follow: 6 and 9 start a two-digit length, 1 a three-digit one.
  const int len = k == '6' || k == '9' ? c.Two(9) : k == '1' ? c.Three(9) : 0;
  const char* key = "TAIL64";
  int bits = 7;
  // 96 sets the low four bits to 11 and 128 sets them to 15. Every other input falls back to 7 and
  // is stored as TAIL64, while the message still shows the length as read, or 0.
  if (len == 96) key = "TAIL96", bits = 11;
  else if (len == 128) key = "TAIL128", bits = 15;
  Key("ECHOCANTAIL", key);
  PassThruCmd_SetParam(kEcTemplate, 0, static_cast<std::uint16_t>((EcWord() & ~0x000F) | bits));
  TR("Echo Tail Len = %d \r\n", len);
  return 1;
}
int Echocan(const Cmd& c) {
  const int p = c.Digit(7);
  if (!PortOk(p)) return 0;
  const bool on = c.Digit(8) != 0;
  // With the dual filter the switch is command 88 or 89 between 7 and 6; without it, 35 or 36
  // alone. The "on" commands 35 and 88 carry the template words that ecpara, echocnlp and
  // echoctail prepare.
  if (g_bDualFilter) {
    Send(p, 7);
    Send(p, on ? 88 : 89);
    Send(p, 6);
  } else {
    Send(p, on ? 35 : 36);
  }
  return 1;
}
int Dfectune(const Cmd& c) {
  const int p = c.Digit(8);
  if (!PortOk(p)) return 0;
  Send(p, 95);
  return 1;
}
int Dfecquery(const Cmd& c) {
  const int p = c.Digit(9);
  if (!PortOk(p)) return 0;
  Send(p, 94);
  return 1;
}
int Dfdatten(const Cmd& c) {
  // The two values differ only in bit 0x0200, the dynamic attenuation bit. The whole word is
  // replaced, so earlier changes from ecpara are lost; "dfec da on" keeps the other bits.
  PassThruCmd_SetParam(kDfTemplate, 0, c.Digit(8) == 0 ? 0x900F : 0x920F);
  return 1;
}
int Faxechocan(const Cmd& c) {
  if (c.at(10) == '?') {
    char v[20] = {};
    // Only a stored DISABLED counts as off; a key that cannot be read shows as enabled.
    if (ConfigGetParam("FAXECHOCAN", v, sizeof v - 1) == 0 && std::strcmp(v, "DISABLED") == 0)
      TR("Current setting : Fax Echo Cancellation > DISABLE \r\n");
    else TR("Current setting : Fax Echo Cancellation > ENABLE \r\n");
    return 1;
  }
  if (c.Digit(10) == 0) {
    TR("Set Fax Echo Cancellation > DISABLE \r\n");
    Key("FAXECHOCAN", "DISABLED");
    g_bFaxEchoCan = 0;
  } else {
    TR("Set Fax Echo Cancellation > ENABLE \r\n");
    Key("FAXECHOCAN", "ENABLED");
    g_bFaxEchoCan = 1;
  }
  return 1;
}
int Getdf(const Cmd&) {
  char v[20] = {};
  // A key that cannot be read is reported like DFDATTEN, as the dynamic filter; a stored value
  // other than DISABLED and DFDATTEN is reported as the plain dual filter.
  const bool have = ConfigGetParam("DUALFILTER", v, sizeof v - 1) == 0;
  if (have && std::strcmp(v, "DISABLED") == 0) TR("Current setting : Dual filter > DISABLE \r\n");
  else if (have && std::strcmp(v, "DFDATTEN") != 0) TR("Current setting : Dual filter > ENABLE : Dual Filter \r\n");
  else TR("Current setting : Dual filter > ENABLE : Dynamic Dual Filter \r\n");
  return 1;
}
// 0 off, 1 the dual filter, 2 the dynamic one.
void SetDualFilter(int kind) {
  // kind indexes both tables, so callers pass 0 to 2 only. The key is set here but not committed;
  // that is left to the caller.
  static const char* const keys[] = {"DISABLED", "ENABLED", "DFDATTEN"};
  static const char* const texts[] = {"Set Dual filter > DISABLE \r\n", "Set Dual filter > ENABLE : Dual Filter \r\n",
                                      "Set Dual filter > ENABLE : Dynamic Dual Filter \r\n"};
  TR("%s", texts[kind]);
  ConfigSetParam("DUALFILTER", keys[kind]);
  // The flag tells only on from off. The difference between the plain and the dynamic filter is
  // kept in the stored key.
  g_bDualFilter = kind != 0 ? 1 : 0;
}
int Dualfilter(const Cmd& c) {
  if (c.at(10) == '?') return Getdf(c);
  // "dualfilter0" is off, "dualfilter1" the plain filter and "dualfilter11" the dynamic one.
  SetDualFilter(c.Digit(10) == 0 ? 0 : c.Digit(11) == 1 ? 2 : 1);
  ConfigCommit();
  return 1;
}
int Setdf(const Cmd& c) {
  const int d = c.Digit(5);
  if (d >= 0 && d <= 2) SetDualFilter(d);
  ConfigCommit();
  return 1;
}
int Setvoisidet(const Cmd& c) {
  const bool on = c.Digit(11) != 0;
  g_bVoiceDetect = on ? 1 : 0;
  TR("SETVOISIDET >>>>> %s\r\n", on ? "ON" : "OFF");
  Key("SETVOISIDET", on ? "ON" : "OFF");
  return 1;
}
int Hwtest(const Cmd& c) {
  mnt_DebugHwtest(c.From(6), c.n > 6 ? c.n - 6 : 0);
  return 1;
}
int Dfec(const Cmd& c) {
  // The blanks are already gone, so "dfec da on" arrives in mnt_DebugDfec as "daon".
  mnt_DebugDfec(c.From(4), c.n > 4 ? c.n - 4 : 0);
  return 1;
}

// ---- UD trace

// 12 hex digits from k into mac: false (mac untouched) when they are not.
bool Mac12(const Cmd& c, int k, std::uint8_t mac[6]) {
  std::uint8_t m[6];
  for (int i = 0; i < 6; ++i) {
    const int hi = HexNibble(c.at(k + 2 * i)), lo = HexNibble(c.at(k + 2 * i + 1));
    if (hi < 0 || lo < 0) return false;
    m[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  std::memcpy(mac, m, 6);
  return true;
}
void TraceMac(const char* label, const std::uint8_t* m) {
  TR("%s : %02x %02x %02x %02x %02x %02x \r\n", label, m[0], m[1], m[2], m[3], m[4], m[5]);
}
std::string Dotted(std::uint32_t a) {
  // The address goes in as network byte order, without a swap. The result is a string of its own,
  // so several addresses can be formatted without sharing a buffer.
  char b[INET_ADDRSTRLEN] = {};
  in_addr v{};
  v.s_addr = a;
  inet_ntop(AF_INET, &v, b, sizeof b);
  return b;
}

int Redir(const Cmd& c) {
  if (c.at(5) == '\0' || c.at(5) == '?') {
    TR("redir dir[0:TDM, 1:Packet, 2:Both] port[00-07] pcmac[12 hex digits]\r\n");
    return 1;
  }
  // The fields have fixed places: direction at 5, two port digits at 6 and twelve hex digits from
  // 8.
  const int d = c.Digit(5), p = c.Two(6);
  std::uint8_t pc[6];
  // Everything is checked before the first command goes out, so refused input leaves the running
  // redirect alone.
  if (d < 0 || d > 2 || !PortOk(p) || !Mac12(c, 8, pc)) return 0;
  TraceMac("Board Mac", g_aucOwnMac);
  TraceMac("Dest  Mac", pc);
  GW_SetRedirectHeader(1, pc, g_aucOwnMac, 0, 0, 0);
  EnsureConn(p);
  Send(p, 7);
  Set_PassThru_Redirect(1);
  // Direction 2 passes through both blocks; 0 takes only the TDM side and 1 only the packet side.
  if (d == 0 || d == 2) {
    Send(p, 0);
    Send(p, 2);
    TR("UD_TDM_REDIRECT_CSMENCAPS >>> \r\n");
  }
  if (d == 1 || d == 2) {
    Send(p, 41);
    Send(p, 43);
    TR("UD_PACKET_REDIRECT_CSMENCAPS >>> \r\n");
  }
  // Command 6 comes last and closes what command 7 opened above.
  for (int type : {45, 46, 47, 59, 6}) Send(p, type);
  g_ucUdTraceDest = 1;
  return 1;
}
int Remac(const Cmd& c) {
  std::uint8_t pc[6];
  if (!Mac12(c, 5, pc)) return 0;
  // Changes the destination for frames already being redirected, without sending a command to a
  // port.
  GW_SetRedirectHeader(1, pc, g_aucOwnMac, 0, 0, 0);
  g_ucUdTraceDest = 1;
  return 1;
}
int Udtrace(const Cmd& c) {
  if (c.at(7) == '\0' || c.at(7) == '?') {
    TR("udtrace dest[0:IP, 1:MAC] pcmac[12 hex digits] [pcip]\r\n");
    TR("udena port[0-8] \r\n");
    TR("uddis port[0-8] \r\n");
    return 1;
  }
  const int k = c.Digit(7);
  std::uint8_t dst[6];
  // The destination kind is at 7, the MAC from 8 to 19 and, for kind 0, the IP address from 20.
  // The fixed width of the MAC is what lets the address follow without a blank.
  if ((k != 0 && k != 1) || !Mac12(c, 8, dst)) return 0;
  in_addr pc{};
  if (k == 0) {
    // Room for the longest dotted IPv4 address, 15 characters, and its zero.
    char a[16] = {};
    std::snprintf(a, sizeof a, "%s", c.From(20));
    if (inet_pton(AF_INET, a, &pc) != 1) return 0;
  }
  g_ucUdTraceDest = static_cast<std::uint8_t>(k);
  TraceMac("Board Mac", g_aucOwnMac);
  TraceMac("Dest  Mac", dst);
  if (k == 0) {
    TR("Local  IP address : %s\r\n", Dotted(g_dwOwnIp).c_str());
    TR("Dest   IP address : %s\r\n", Dotted(pc.s_addr).c_str());
    // Both addresses are in network byte order, so masking and comparing them needs no conversion.
    if ((g_dwOwnIp & g_dwOwnNetmask) != (pc.s_addr & g_dwOwnNetmask)) {
      // Outside the own subnet the frames go to the gateway's MAC.
      TR("Router IP address : %s\r\n", Dotted(g_dwOwnGateway).c_str());
      sockaddr_in gw{};
      gw.sin_family = AF_INET;
      gw.sin_addr.s_addr = g_dwOwnGateway;
      std::uint8_t mac[6] = {};
      // When the gateway answers, its MAC replaces the typed one. When it does not, the typed MAC
      // stays in use and a message says so.
      if (arp_resolve(0, &gw, mac, kArpSend | kArpWait, 100) == 0) {
        std::memcpy(dst, mac, 6);
        TraceMac("Router  Mac", dst);
      } else {
        TR("get hw address failed\r\n");
      }
    }
  }
  GW_SetRedirectHeader(static_cast<std::uint8_t>(k), dst, g_aucOwnMac, g_dwOwnIp, pc.s_addr, 8000);
  return 1;
}

int Ud(const Cmd& c, bool on) {
  const int p = c.Digit(5);
  if (p < static_cast<int>(g_ucFirstPort)) return 0;
  // A digit of 8 or above means every port from the first one on, so "udena8" switches them
  // together.
  if (p > 7) {
    for (int q = static_cast<int>(g_ucFirstPort); q <= 7; ++q) g_abUdTrace[q] = on ? 1 : 0;
    TR(on ? "UD Trace >>> ENABLE : all port\r\n" : "UD Trace >>> DISABLE : all port\r\n");
  } else {
    g_abUdTrace[p] = on ? 1 : 0;
    if (on) TR("UD Trace >>> ENABLE : port=%d\r\n", p);
    else TR("UD Trace >>> DISABLE : port=%d\r\n", p);
  }
  g_bUdTraceAny = on ? 1 : 0;
  return 1;
}
int Udena(const Cmd& c) { return Ud(c, true); }
int Uddis(const Cmd& c) { return Ud(c, false); }
int Udspu(const Cmd& c) {
  const int p = c.Digit(5);
  if (!PortOk(p)) return 0;
  const int o = c.Digit(6) & 0x0F;
  // Replaces the low four bits and keeps the high four. A digit not typed is -48, whose low four
  // bits are 0, so "udspu3" alone turns the option off.
  g_aucUdSpuOpt[p] = static_cast<std::uint8_t>((g_aucUdSpuOpt[p] & 0xF0) | o);
  TR("UD Trace SPU >>> port=%d, %s\r\n", p, o != 0 ? "ENABLE" : "DISABLE");
  return 1;
}

// ---- trunk lines, codec chips, board

int Sicofi(const Cmd& c) {
  // "sicofi rd sop 03" arrives as "sicofirdsop03": direction at 6, block at 8, port at 11 and,
  // when writing, data from 13.
  const bool wr = c.at(6) == 'w' && c.at(7) == 'r', rd = c.at(6) == 'r' && c.at(7) == 'd';
  if (!wr && !rd) {
    TR("\r\n");
    TR("sicofi rd xop|sop|cop port[00-07]\r\n");
    TR("sicofi wr xop|sop|cop port[00-07] data\r\n");
    return 1;
  }
  // A write needs at least two characters of data and a read at least one port digit. The rule for
  // writing applies to xop as well, although no data is passed on there.
  if ((wr && c.n <= 14) || (rd && c.n <= 11)) {
    TR("\r\n<-- wrong parameter\r\n");
    return 1;
  }
  const int p = c.Two(11);
  const std::string block(c.t + 8, 3);
  if (wr) {
    if (block == "xop") WriteSicofiXop(p);
    else if (block == "sop") WriteSicofiSop(p, c.From(13));
    else if (block == "cop") WriteSicofiCop(p, c.From(13));
  } else {
    if (block == "xop") ReadSicofiXop(p);
    else if (block == "sop") ReadSicofiSop(p);
    else if (block == "cop") ReadSicofiCop(p);
  }
  return 1;
}
// The caller-ID detector on (type t at 6: 0 on hook, else off hook) and the
// line answered, as for an incoming SMS call.
int Encid(const Cmd& c) {
  const int p = c.Digit(5);
  const int t = c.Digit(6);
  if (!PortOk(p) || t < 0 || t > 9) return 0;
  EnsureConn(p);
  SetSicofiLineMode(p, 2);
  TR("VAPI_EnableCIDDetection >>> port=%d, type=%s\r\n", p, t == 0 ? "Onhook" : "Offhook");
  // -68012 is the library's "pending" answer, as smsest reports it: the request was accepted and
  // finishes later. It therefore counts as success and sets the flags that dscid clears.
  const std::int32_t st = VAPI_EnableCIDDetection(static_cast<std::uint32_t>(g_aiConnId[p]), kCidCountry, P8(t), nullptr);
  if (st == 0 || st == -68012) {
    TR("VAPI_EnableCIDDetection : SUCCESS !!!!!!\r\n");
    CidDetFlags[p].bCidDetOn = 1;
    CidDetFlags[p].bCidDetUsed = 1;
  } else {
    TR("VAPI_EnableCIDDetection : FAIL !!!!!!\r\n");
  }
  // The answer runs on the main tick, the line record's one writer.
  PSTN_PostLineAction(p, PstnLineAction::Answer);
  return 1;
}
int Dscid(const Cmd& c) {
  const int p = c.Digit(5);
  if (!PortOk(p)) return 0;
  // The line load is removed in every case; the detector is switched off only when the port has a
  // connection to send the command on.
  PSTN_AcLoadOff(p);
  if (g_aiConnId[p] >= 0) {
    CidDetFlags[p].bCidDetOn = 0;
    TR("Set_PassThru_Cmd >>> VAPI_DisableCIDDetection $$$$\r\n");
    Send(p, 16);
    CidDetFlags[p].bCidDetUsed = 0;
  }
  return 1;
}
int Loadon(const Cmd& c) {
  const int p = c.Digit(6);
  if (!PortOk(p)) return 0;
  PSTN_AcLoadOn(p);
  return 1;
}
int Loadof(const Cmd& c) {
  const int p = c.Digit(6);
  if (!PortOk(p)) return 0;
  PSTN_AcLoadOff(p);
  return 1;
}
int Wett(const Cmd& c, bool on) {
  const int p = c.Digit(6);
  if (!PortOk(p)) return 0;
  // One bit per port: from 0xFF, "wettof3" leaves 0xF7. Other code reads the mask through
  // mnt_WetPulseMask.
  g_ucWetMask = static_cast<std::uint8_t>(on ? g_ucWetMask | 1u << p : g_ucWetMask & ~(1u << p));
  TR(on ? "Wetting Pulse Enable port %d, val 0x%02x\r\n" : "Wetting Pulse Disable port %d, val 0x%02x\r\n", p,
     g_ucWetMask);
  return 1;
}
int Wetton(const Cmd& c) { return Wett(c, true); }
int Wettof(const Cmd& c) { return Wett(c, false); }
int Sttime(const Cmd& c) {
  char two[3] = {c.at(6), c.at(7), '\0'};
  const int v = std::atoi(two);
  // Milliseconds become steps of 5 with the rest dropped, so 32 is kept as 6 and reported as 30
  // ms. Values under 5 leave the delay unchanged, and the current one is printed either way.
  if (v > 4) g_ucWetDelay = static_cast<std::uint8_t>(std::min(v / 5, 255));
  TR("Wet Pulse starting time after reconizing of CAS is %u ms\r\n", static_cast<unsigned>(g_ucWetDelay) * 5u);
  return 1;
}
int Chnat(const Cmd& c) {
  // Base 0 accepts 0x for hex, a leading 0 for octal and plain decimal. No number and the number 0
  // both lead to the usage text.
  const unsigned long v = std::strtoul(c.From(5), nullptr, 0);
  if (v == 0) {
    TR("\nUsage : chnat <nation code>\n");
    TR("Current nation code is 0x%04x\n", NationCode);
    TR("UK 0x%04x, NZ 0x%04x, USA 0x%04x, KOREA 0x%04x, DENMARK 0x%04x, Russia 0x%04x\n", 0x44FF, 0x64FF, 0x1FFF,
       0x82FF, 0x45FF, 0x7FFF);
    return 1;
  }
  TR("\nNation code changed from 0x%04x to 0x%04x\n", NationCode, static_cast<unsigned>(v & 0xFFFF));
  NationCode = static_cast<std::uint16_t>(v);
  return 1;
}
int Pxhds(const Cmd& c) {
  const int p = c.Digit(5);
  if (!PortOk(p)) return 0;
  Dump_pxHandset(P8(p));
  return 1;
}
int Rgpio(const Cmd&) {
  std::uint8_t b[8] = {};
  // Without a GPIO device the eight bytes stay zero and are printed like that. The issue is the
  // low three bits of byte 5, so 0x0A gives 2.
  if (board::GpioDevice* g = GW_GpioDevice()) g->Read(b);
  TR("buff=%02x,%02x,%02x,%02x,%02x,%02x,%02x,%02x\r\n", b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
  TR("Baord Issue = %d\r\n", b[5] & 7);
  return 1;
}
int Issue(const Cmd& c) {
  const int d = c.Digit(5);
  if (d < 0 || d > 9) return 0;
  if (board::GpioDevice* g = GW_GpioDevice()) {
    g->RequestArg(40, 0);
    g->RequestArg(16, 0);
  }
  // The typed digit replaces the issue even when there is no GPIO device to take the requests
  // above.
  g_oBoardIssue = P8(d);
  return 1;
}
int Rdemac(const Cmd& c) {
  const int off = Hex4(c, 6);
  if (off < 0) return 0;
  TR("offset=0x%04x\r\n", off);
  if (board::GpioDevice* g = GW_GpioDevice()) g->RequestArg(115, static_cast<unsigned long>(off));
  return 1;
}

// ---- SMS

int Smsest(const Cmd& c) {
  const int p = c.Digit(6);
  if (!PortOk(p)) return 0;
  std::uint8_t m[3] = {0x93, 0x00, 0};
  // Makes the three bytes add up to 0 modulo 256: 0x93 + 0x00 + 0x6D = 0x100.
  m[2] = static_cast<std::uint8_t>(-(m[0] + m[1]));
  TR("VAPI_StartCallerId : SMS_EST >>> %02x %02x %02x \r\n", m[0], m[1], m[2]);
  const std::int32_t st = VAPI_StartCallerId(static_cast<std::uint32_t>(g_aiConnId[p]), m, 3, 0, 0, nullptr);
  if (st == 0) TR("Port %d VAPI_StartCallerId Success \r\n", p);
  else if (st == -68012) {
    TR("Port %d VAPI_StartCallerId Pending...\r\n", p);
    TR("TimeCountInterval : %d\r\n", static_cast<int>(g_dwMainTick.load()));
  } else {
    TR("Port %d VAPI_StartCallerId failed Status = %d\r\n", p, static_cast<int>(st));
  }
  return 1;
}
int Mint10(const Cmd& c) {
  // The 10 belongs to the word, so the digit is at 6: "mint105" sets 5, which is 500 ms.
  const int d = c.Digit(6);
  if (d < 0 || d > 9) return 0;
  g_ucSmsMinT10 = P8(d);
  TR("TIMER_P1_T10_MIN : %d msec\r\n", d * 100);
  const char v[2] = {static_cast<char>('0' + d), '\0'};
  Key("SMSMINT10", v);
  return 1;
}
int Smstest(const Cmd& c) {
  g_bSmsTestMode.store(c.Digit(7) != 0 ? 1 : 0, std::memory_order_relaxed);
  return 1;
}
// The port's SMS test words; P at 6.
int SmsPortWord(const Cmd& c, int (*run)(int)) {
  const int p = c.Digit(6);
  if (!PortOk(p)) return 0;
  // The result of the call is not passed on: the word answers 1 as soon as the port is valid.
  run(p);
  return 1;
}
int Smsclo(const Cmd& c) { return SmsPortWord(c, SMS_closeSession); }
int Smsctl(const Cmd& c) { return SmsPortWord(c, SMS_featureSet); }
int Sdmfr1(const Cmd& c) { return SmsPortWord(c, SMS_sdmfR1); }
int Enacpt(const Cmd& c) { return SmsPortWord(c, SMS_enableAccept); }
int Hver(const Cmd&) { SMS_dumpTimers(); return 1; }
int Smstat(const Cmd&) { SMS_showBufStatus(); return 1; }
int Smsrx(const Cmd& c) {
  const int p = c.Digit(5);
  if (!PortOk(p)) return 0;
  // The service answers a protocol outside 1 to 3 as no SMS call.
  const int protocol = c.Digit(6);
  SMS_startRcvByCid(P8(p), P8(protocol >= 0 && protocol <= 9 ? protocol : 0), nullptr);
  return 1;
}

// The built-in test messages of "smstx P s N": short fixed texts.
struct SmsTestMessage {
  // The character typed after the s of "smstx P s"; keys without a row are refused.
  char key;
  std::uint8_t protocol;
  const char* dial;
  const char* destination;
  const char* second;
  const char* text;
};
constexpr SmsTestMessage kSmsTestMessages[] = {
    {'0', 3, "01549", "0101234567", "0101234567", "KT test message"},
    {'1', 1, "4210", "0421234567", "0421234567", "Protocol 1 test message"},
    {'2', 2, "900716800", "0721234567", "0721234567", "Protocol 2 test message"},
    {'3', 3, "1549", "0101234567", "0101234567", "KT test message"},
    {'4', 3, "01549", "0107654321", "0107654321", "@$_ and digits 0123456789"},
    {'5', 1, "4210", "0427654321", "0427654321", "Hello from the trunk gateway"},
    {'6', 2, "900716800", "0727654321", "0727654321", "Hello from the trunk gateway"},
    {'9', 3, "1549", "0107654321", "0109876543", "Two numbers, one text"},
};

// An address block of one entry: its length byte, its digits, the zero
// that ends the block.
void OneEntryBlock(const char* digits, char out[33]) {
  // At most 31 digits, so the length byte, the digits and the closing zero fit the 33 bytes of
  // out. Ten digits give the byte 10, the ten digits and a 0.
  const std::size_t n = strnlen(digits, 31);
  out[0] = static_cast<char>(n);
  std::memcpy(out + 1, digits, n);
  out[1 + n] = '\0';
}

// The characters from k up to the next stop (or the end), at most 31.
int Field(const Cmd& c, int k, char stop, char out[32]) {
  int i = k;
  std::size_t n = 0;
  while (i < c.n && c.t[i] != stop) {
    // Characters beyond 31 are dropped but still passed over, so the returned position is that of
    // the stop and the next field starts in the right place. Without a stop the result is c.n.
    if (n < 31) out[n++] = c.t[i];
    ++i;
  }
  out[n] = '\0';
  return i;
}

// The character at 6 chooses the form: a digit sends with that protocol and no texts, p takes the
// numbers and the text from the line, and s sends one of the built-in messages.
int Smstx(const Cmd& c) {
  const int p = c.Digit(5);
  const char x = c.at(6);
  if (x >= '0' && x <= '9') {
    // The service prints its own usage for a port above 7 or a protocol
    // outside 1 to 3; a port below the board's first is no port here.
    if (p >= 0 && p < static_cast<int>(g_ucFirstPort)) return 0;
    // A port that is no digit is passed as 0xFF, which is above 7, so the service answers it with
    // its usage.
    SMS_sendMsg(static_cast<std::uint8_t>(p >= 0 && p <= 9 ? p : 0xFF), P8(x - '0'), nullptr, nullptr, nullptr,
                nullptr);
    return 1;
  }
  if (!PortOk(p)) return 0;
  if (x == 'p') {
    char dest[32], second[32], block[33];
    // "smstx3p12r34mhi" gives destination 12, second number 34 and text "hi" on port 3. Without an
    // r the destination takes the whole rest, and the second number and the text stay empty. The
    // text has no blanks, since these were removed with the others.
    int at = Field(c, 7, 'r', dest);
    if (at < c.n) at = Field(c, at + 1, 'm', second);
    else second[0] = '\0';
    const char* text = at < c.n ? c.t + at + 1 : c.t + c.n;
    // The seize as the dispatcher does it for 0xA0 followed by 0xA5, on
    // the main tick.
    PSTN_PostLineAction(p, PstnLineAction::SmsDialSeize);
    TR("protocol=%d, peerid=%s, rid=%s, data=%s\n", 3, dest, second, text);
    OneEntryBlock(dest, block);
    SMS_sendMsg(P8(p), 3, "1549", block, second, text);
    return 1;
  }
  if (x == 's') {
    const SmsTestMessage* m = nullptr;
    for (const SmsTestMessage& t : kSmsTestMessages)
      if (t.key == c.at(7)) m = &t;
    // The key is checked before the line action is posted, so an unknown one does not seize the
    // line.
    if (m == nullptr) return 0;
    char block[33];
    OneEntryBlock(m->destination, block);
    PSTN_PostLineAction(p, PstnLineAction::SmsDialSeize);
    SMS_sendMsg(P8(p), m->protocol, m->dial, block, m->second, m->text);
    return 1;
  }
  return 0;
}

int Smsackv(const Cmd&) {
  TR("SMSACK_STOP : C=%d, F=%d \r\n", g_ucSmsAckCStop, g_ucSmsAckFStop);
  return 1;
}
int SmsAck(const Cmd& c, std::uint8_t* where, const char* key) {
  const int v = c.Two(7);
  if (v < 0 || v > 99) return 0;
  // Character 6 of the key is its C or F and picks the text. The old value is printed before the
  // assignment and the new one after it.
  TR(key[6] == 'C' ? "SMSACKC_STOP : %d >>> " : "SMSACKF_STOP : %d >>> ", *where);
  *where = P8(v);
  TR("%d \r\n", *where);
  // The key stores both digits as typed, so "smsackc05" saves "05" while the running value is 5.
  const char two[3] = {c.at(7), c.at(8), '\0'};
  Key(key, two);
  return 1;
}
int Smsackc(const Cmd& c) { return SmsAck(c, &g_ucSmsAckCStop, "SMSACKC_STOP"); }
int Smsackf(const Cmd& c) { return SmsAck(c, &g_ucSmsAckFStop, "SMSACKF_STOP"); }

// ---- statistics, reports, power supply

int Vstat(const Cmd& c) {
  if (c.at(5) == '\0' || c.at(5) == '?') {
    TR("vstat port[0-7] flag[0, 1]\r\n");
    return 0;
  }
  const int p = c.Digit(5);
  // A port out of range is passed over without a message, and the word still answers 1.
  if (PortOk(p)) mnt_DebugVstat(p, c.Digit(6));
  return 1;
}
int Tstat(const Cmd& c) {
  if (c.at(5) == '\0' || c.at(5) == '?') {
    TR("tstat portno[0-7] flag[0, 1]\r\n");
    return 0;
  }
  const int p = c.Digit(5);
  // Ports above 7 are reported here; ones below the board's first are only skipped by the test
  // further down.
  if (p > 7) {
    TR("tstat port[%d] error\r\n", p);
    return 1;
  }
  if (PortOk(p)) mnt_DebugTstat(p, c.Digit(6));
  return 1;
}
int Ipstat(const Cmd&) { mnt_DebugIpstat(); return 1; }
int Nmsst(const Cmd&) { dumpNmsStat(); return 1; }
int Alert(const Cmd& c) {
  const int v = c.Two(5);
  if (v < 0) return 0;
  alertGenerationTest(static_cast<std::uint16_t>(v));
  return 1;
}
int Ieval(const Cmd& c) {
  const int hi = HexNibble(c.at(5)), lo = HexNibble(c.at(6));
  if (hi < 0 || lo < 0) return 1;
  const unsigned code = static_cast<unsigned>(hi << 4 | lo);
  // A code without a name, or one above 0x80, prints nothing.
  if (const char* name = GW_IeName(code); name != nullptr && code <= 0x80) TR("IE[0x%02x] : %s\r\n", code, name);
  return 1;
}
int Ieall(const Cmd&) {
  std::string out;
  char row[160];
  for (unsigned code = 0; code <= 0x7F; ++code) {
    std::snprintf(row, sizeof row, "IE[0x%02x] : %s\r\n", code, GW_IeName(code));
    out += row;
  }
  // The 128 rows are gathered first and handed over in one piece, the way the statistics lists are
  // printed as well.
  mnt_PrintLong(out.data(), static_cast<int>(out.size()));
  return 1;
}
int Psumon(const Cmd& c, bool start) {
  const int unit = c.Three(5);
  if (unit < 0) return 0;
  g_ucPsuMonFlag = start ? 1 : 0;
  // Start flag, 0, then the unit with its high byte first: "enamc300" sends 1, 0, 1, 44.
  const std::uint8_t m[4] = {static_cast<std::uint8_t>(start ? 1 : 0), 0, static_cast<std::uint8_t>(unit >> 8),
                             static_cast<std::uint8_t>(unit)};
  PsuMon_SendCtrl(m, 4);
  return 1;
}
int Enamc(const Cmd& c) { return Psumon(c, true); }
int Dismc(const Cmd& c) { return Psumon(c, false); }

// Because a row matches on the beginning of the text, a word that begins another one has to come
// after it: "linkset" and "linkauto" precede "link", and "dfectune" and "dfecquery" precede
// "dfec". In the other order the longer word could not be reached.
struct Word {
  const char* word;
  Handler run;
};

// Tried in this order; a word matches the start of the text.
constexpr Word kWords[] = {
    {"diswd", Diswd},         {"mspver", Mspver},
    {"rtimer", Rtimer},       {"sicofi", Sicofi},
    {"dtune", Dtune},         {"ddpar", Ddpar},
    {"enawd", Enawd},         {"settr", Settr},
    {"clrtr", Clrtr},         {"setdb", Setdb},
    {"clrdb", Clrdb},         {"fifoe", Fifoe},
    {"fifod", Fifod},         {"vaiee", Vaiee},
    {"vaidd", Vaidd},         {"tdmaa", Tdmaa},
    {"tdmuu", Tdmuu},         {"miprd", Miprd},
    {"mipwr", Mipwr},         {"liprd", Reload},
    {"lipwr", Lipwr},         {"riprd", Reload},
    {"ripwr", Ripwr},         {"niprd", Reload},
    {"nipwr", Nipwr},
    {"redir", Redir},         {"remac", Remac},
    {"udtrace", Udtrace},     {"uddis", Uddis},
    {"udena", Udena},         {"udspu", Udspu},
    {"regsta", Regsta},       {"dtmf0", Nothing},
    {"dtmf1", Nothing},       {"reset", Reset},
    {"dtmfd", Dtmfd},         {"dtmfp", Dtmfp},
    {"dtmfi", Dtmfi},         {"echog", Echog},
    {"mint10", Mint10},       {"sgain", Sgain},
    {"enafft", Enafft},       {"ecgain", Ecgain},
    {"ecena", Ecena},         {"ecdis", Ecdis},
    {"rgpio", Rgpio},         {"issue", Issue},
    {"setvoisidet", Setvoisidet}, {"ecpara", Ecpara},
    {"echocan", Echocan},     {"dfectune", Dfectune},
    {"dfecquery", Dfecquery}, {"dfdatten", Dfdatten},
    {"faxechocan", Faxechocan}, {"dualfilter", Dualfilter},
    {"getdf", Getdf},         {"setdf", Setdf},
    {"echocpara", Echocpara}, {"echocnlp", Echocnlp},
    {"echoctail", Echoctail}, {"flowc", Flowc},
    {"tonec", Tonec},         {"dtmfv", Dtmfv},
    {"clrch", Clrch},         {"ssrtp", Ssrtp},
    {"mutetx", Mutetx},       {"muterx", Muterx},
    {"epoll", Epoll},
    {"encid", Encid},         {"33333", Encid},
    {"dscid", Dscid},         {"smsest", Smsest},
    {"mexit", Mexit},         {"loops", Loops},
    {"digit", Digit},         {"de340", Nothing},
    {"rdemac", Rdemac},
    // PLACEHOLDER, completed with the library's caller-ID FSK values:
    // cidmk and cidsp change nothing yet.
    {"cidmk", Later},         {"cidsp", Later},
    {"reguni", Reguni},       {"regmul", Regmul},
    {"loadon", Loadon},       {"loadof", Loadof},
    {"wetton", Wetton},       {"wettof", Wettof},
    {"sttime", Sttime},       {"echows", Echows},
    {"jitter", Jitter},       {"gainoffset", Gainoffset},
    {"bypass", Bypass},       {"lstatus", Lstatus},
    {"ieval", Ieval},         {"ieall", Ieall},
    {"nmsst", Nmsst},         {"alert", Alert},
    {"vstat", Vstat},         {"tstat", Tstat},
    {"smstest", Smstest},
    {"smsrx", Smsrx},         {"enacpt", Enacpt},
    {"smsackv", Smsackv},     {"smsackc", Smsackc},
    {"smsackf", Smsackf},     {"smstx", Smstx},
    {"smsclo", Smsclo},       {"pxhds", Pxhds},
    {"smsctl", Smsctl},       {"hver", Hver},
    {"smstat", Smstat},       {"ipstat", Ipstat},
    {"chnat", Chnat},         {"sdmfr1", Sdmfr1},
    {"setip6", Nothing},      {"rtpsts", Nothing},
    {"enamc", Enamc},         {"dismc", Dismc},
    {"lldp", Lldp},          {"hwtest", Hwtest},
    {"dfec", Dfec},           {"linkset", Linkset},
    {"linkauto", Linkauto},   {"link", Link},
};
// mnt_DebugWord checks its index against this constant, so a new row needs the constant raised
// with it.
static_assert(std::size(kWords) == MNT_DEBUG_WORDS);

// ---- the statistics displays

const char* const kVoiceNames[] = {
    "Call Timer(sec)", "Current Playout Delay [to PCM]", "Minimum Playout Delay [to PCM]",
    "Maximum Playout Delay [to PCM]", "Clock Offset", "PeakJitter(ms)", "Interpolative Concealment [to PCM]",
    "Silence Concealment [to PCM]", "Jitter Buffer Overflow Discard [from IP]", "End-point Detection Errors",
    "Number of Tx Voice Packets [to IP]", "Number of Tx Signaling Packets [to IP]",
    "Number of Tx Comfort Noise Packets [to IP]", "Total Transmit Duration [to IP]", "Voice Transmit Duration [to IP]",
    "Number of Rx Voice Packets [from IP]", "Number of Rx Signaling Packets [from IP]",
    "Number of Rx Comfort Noise Packets [from IP]", "Total Receive Duration [from IP]",
    "Voice Receive Duration [from IP]", "Packets Out of Sequence [from IP]", "Bad Protocol Headers [from IP]",
    "Late Packets [from IP]", "Reserved (Early Packets) always zero.", "Number of Rx Voice Octets",
    "Number of Lost Packets [from IP]", "Current Transmit Power [to PCM]", "Mean Transmit Power [to PCM]",
    "Current Receive Power [from PCM]", "Mean Receive Power [from PCM]", "Background Noise [from PCM]",
    "ERL Level [from PCM]", "ACOM Level [to PCM]", "Current Transmit Activity [to PCM]",
    "Current Receive Activity [from PCM]", "Discarded Unexpected Packets", "Discarded Packets Due to Rx Disabled",
    "Discarded Duplicated Packets",
    "Discarded Packets Due to Incorrect Primary Payload Length (for redundant packets)",
    "Discarded Packets Due to Channel Inactive", "Discarded Packets Due to Insufficient Memeory"};
// One name for each of the words 4 to 44 of the voice reply: word w uses name w - 4.
static_assert(std::size(kVoiceNames) == 41);

// In reply order: name i belongs to the 32-bit counter at byte 8 + 4 * i.
const char* const kIpNames[] = {
    "IPv4 Format Revision", "IPv4 Emitted Frames", "IPv4 Received Frames", "IPv4 Unknown IP Address",
    "IPv4 Unknown Protocol", "IPv4 Fragment Packets", "IPv4 Unknown Port", "IPv4 Bad IP Checksum",
    "IPv4 Bad UDP Checksum", "IPv6 Format Revision", "IPv6 Emitted Frames", "IPv6 Received Frames",
    "IPv6 Unknown IP Address", "IPv6 Unknown Protocol", "IPv6 Fragment Packets", "IPv6 Unknown Port",
    "IPv6 Bad UDP Checksum"};
static_assert(std::size(kIpNames) == 17);

// Built byte by byte, so it works at offsets that are not multiples of four, such as 14 in the fax
// reply. The casts come before the shifts because shifting a promoted int could reach its sign
// bit.
std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint32_t Le16(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[0] | p[1] << 8); }

// Word w of a reply of len bytes, 0 beyond it.
std::uint32_t Word32(const std::uint8_t* r, int len, int w) { return 4 * w + 4 <= len ? Le32(r + 4 * w) : 0; }
std::uint32_t DropTotal(const std::uint8_t* r, int len) {
  // Word 10 is interpolative concealment, 12 jitter buffer overflow, 26 late and 29 lost packets;
  // words 39 to 44 are the discard counters. Words beyond a short reply add 0, and the sum wraps
  // at 32 bits.
  std::uint32_t s = Word32(r, len, 10) + Word32(r, len, 12) + Word32(r, len, 26) + Word32(r, len, 29);
  for (int w = 39; w <= 44; ++w) s += Word32(r, len, w);
  return s;
}

void SleepSecond() { sleep_ms(1000); }

}  // namespace

void mnt_SetMainHooks(const MntMainHooks& hooks) {
  // The two hooks are stored one after the other, and a null member switches its word off again.
  g_print_tick_timing.store(hooks.print_tick_timing);
  g_stop_main_loop.store(hooks.stop_main_loop);
}

const char* mnt_DebugWord(int index) {
  return index >= 0 && index < MNT_DEBUG_WORDS ? kWords[index].word : nullptr;
}
std::uint8_t mnt_WetPulseMask() { return g_ucWetMask; }
std::uint8_t mnt_WetPulseDelay() { return g_ucWetDelay; }
std::uint8_t mnt_PsuMonitorFlag() { return g_ucPsuMonFlag; }
void mnt_DebugResetState() {
  // These are the same values as the initialisers at the top, and the two places have to be kept
  // alike.
  g_ucWetMask = 0xFF;
  g_ucWetDelay = 6;
  g_ucPsuMonFlag = 0;
}

// Returns the handler's answer, or 0 when the line is empty, too long or begins with no known
// word. The length limit applies to the text with its blanks.
int mnt_DebugCmd(const char* text, int length, CmdLine* line) {
  if (text == nullptr || length <= 0) return 0;
  // Lines that do not fit the buffer are refused rather than cut: a cut
  // argument would reach the called code as another value.
  if (length > kMaxText) return 0;
  Cmd c;
  c.line = line;
  // Stops at length or at a zero byte, whichever comes first. Only blanks are dropped, so "d tune"
  // is taken as dtune and a TAB stays in the text.
  for (int i = 0; i < length && text[i] != '\0'; ++i)
    if (text[i] != ' ') c.t[c.n++] = text[i];
  for (const Word& w : kWords) {
    const std::size_t k = std::strlen(w.word);
    if (std::strncmp(c.t, w.word, k) == 0) return w.run(c);
  }
  return 0;
}

int mnt_DspIpStatQuery(std::uint8_t* buffer, std::size_t size) {
  std::uint8_t cmd[8] = {0x08, 0x00, 0x20, 0x05, 0, 0, 0, 0};
  GtlMessage m{0x000B, 8, 0, 0, 8, cmd};
  // The library copies an answer only when it fits and leaves the length
  // as it was otherwise: a buffer one byte longer than any record tells
  // the two apart.
  std::uint8_t answer[256] = {};
  // For a 200-byte buffer 201 is offered, which still fits answer. If the length comes back as
  // 201, nothing was copied.
  std::uint32_t len = static_cast<std::uint32_t>(std::min<std::size_t>(size, 255)) + 1;
  const std::uint32_t asked = len;
  const std::int32_t st = VAPI_PassThru(0, VAPI_LEVEL_DEVICE, &m, nullptr, answer, &len);
  // Refuses a failed call, an untouched length and a reply of 4 bytes or fewer. What passes is
  // shorter than the length offered, so it fits the caller's buffer.
  if (st != 0 || len == asked || len <= 4) return 0;
  std::memcpy(buffer, answer, len);
  return static_cast<int>(len);
}

void mnt_DebugIpstat() {
  std::uint8_t r[kBuf] = {};
  const int len = mnt_DspIpStatQuery(r, sizeof r);
  std::string out = "\r\n[STAT] IP Packet Statistics for Device \r\n";
  char row[160];
  for (int i = 0; i < 17; ++i) {
    const int at = 8 + 4 * i;
    // Counters start at byte 8. Those beyond the reply, or all of them after a failed query, are
    // shown as 0, so the list has 17 rows in any case.
    const std::uint32_t v = at + 4 <= len ? Le32(r + at) : 0;
    std::snprintf(row, sizeof row, "%02d. %-50s : %u\r\n", i + 1, kIpNames[i], v);
    out += row;
  }
  mnt_PrintLong(out.data(), static_cast<int>(out.size()));
}

void mnt_DebugVstat(int port, int flag) {
  if (port < 0 || port >= GW_MAX_PORTS) return;
  TR("\r\n[STAT] Voice Packet Statistics for Channel %d\r\n", port);
  std::uint8_t r[kBuf] = {};
  if (flag == 1) {
    const char* dashes = "--------------------------------------------------------\r\n";
    TR("%s", dashes);
    TR("|  Tx Pkt  | Tx  Cpkt |  Rx Pkt  | Rx  Cpkt | Drop Pkt |\r\n");
    TR("%s", dashes);
    // Keeps the console thread here, one query a second, until a query returns nothing.
    for (int lines = 0;;) {
      const int len = queryVoiceStat(g_aiConnId[port], r, sizeof r);
      if (len <= 0) break;
      // Ends in CR alone, so each row is written over the one before; the line end after every
      // 60th row leaves one on the screen about once a minute.
      TR("| %08u | %08u | %08u | %08u | %08u |\r", Word32(r, len, 14), Word32(r, len, 15), Word32(r, len, 19),
         Word32(r, len, 20), DropTotal(r, len));
      if (++lines % 60 == 0) TR("\r\n");
      SleepSecond();
    }
    TR("\r\n--------------------------------------------------------\r\n");
    return;
  }
  // Limited to the buffer, because the length returned is used below to decide which words may be
  // read.
  const int len = std::min<int>(queryVoiceStat(g_aiConnId[port], r, sizeof r), kBuf);
  std::string out;
  char row[200];
  // Rows are numbered from 1, so word 14 is row 11. The list ends early when the reply does, and
  // the total follows as row 42 regardless.
  for (int w = 4; w <= 44 && 4 * w + 4 <= len; ++w) {
    std::snprintf(row, sizeof row, "%02d. %-82s : %u\r\n", w - 3, kVoiceNames[w - 4], Le32(r + 4 * w));
    out += row;
  }
  std::snprintf(row, sizeof row, "%02d. %-82s : %u\r\n", 42, "Total drop count", DropTotal(r, len));
  out += row;
  mnt_PrintLong(out.data(), static_cast<int>(out.size()));
}

void mnt_DebugTstat(int port, int flag) {
  if (port < 0 || port >= GW_MAX_PORTS) return;
  TR("\r\n[STAT] T38 Packet Statistics for Channel %d\r\n", port);
  std::uint8_t r[kBuf] = {};
  int len = 0;
  if (flag == 1) {
    TR("--------------------------------------------------------\r\n");
    TR("|  Tx Pkt  | Tx  Page |  Rx Pkt  | Rx  Page | OoS  Pkt |\r\n");
    TR("--------------------------------------------------------\r\n");
    for (int lines = 0;;) {
      const int got = queryFaxStat(g_aiConnId[port], r, sizeof r);
      // A reply shorter than 92 bytes ends the live view. len then still holds the length of the
      // last full one, so the complete list is printed afterwards.
      if (got < 92) break;
      len = got;
      TR("| %08u | %08u | %08u | %08u | %08u |\r", Le32(r + 36), Le32(r + 52), Le32(r + 44), Le32(r + 56),
         Le32(r + 60));
      if (++lines % 60 == 0) TR("\n");
      SleepSecond();
    }
  } else {
    len = queryFaxStat(g_aiConnId[port], r, sizeof r);
  }
  // The fields lie in the 92-byte reply; a shorter one shows none.
  if (len < 92) return;
  std::string out;
  char row[160];
  const auto put = [&](const char* label, std::uint32_t v) {
    std::snprintf(row, sizeof row, "%s: %u\r\n", label, v);
    out += row;
  };
  // The fields are packed, 32-bit ones at 14 or 78 included. The last is two bytes at 90, which is
  // where the minimum of 92 comes from.
  put("Call timer(seconds)               ", Le32(r + 14));
  put("Current Playout Delay [to PCM]    ", Le16(r + 18));
  put("Minimum Playout Delay [to PCM]    ", Le16(r + 20));
  put("Maximum Playout Delay [to PCM]    ", Le16(r + 22));
  put("Buffer Overflow [from IP]         ", Le32(r + 24));
  put("Buffer Overflow [to PCM]          ", Le32(r + 28));
  put("Packets Transmitted [to IP]       ", Le32(r + 36));
  put("Transmit Duration [to IP]         ", Le32(r + 40));
  put("Packets Received [from IP]        ", Le32(r + 44));
  put("Receive Duration [from IP]        ", Le32(r + 48));
  put("Pages Transmitted [to PCM]        ", Le32(r + 52));
  put("Pages Received [from PCM]         ", Le32(r + 56));
  put("Packets Out of sequence [from IP] ", Le32(r + 60));
  put("Bad Protocol Headers [from IP]    ", Le32(r + 64));
  put("Data Pump Mode                    ", Le16(r + 68));
  put("Receive Level                     ", Le16(r + 70));
  put("Phase Jitter                      ", Le16(r + 72));
  put("Frequency Offset                  ", Le16(r + 74));
  put("Eye Quality Monitor               ", Le16(r + 76));
  put("Packet Loss Concealment [to PCM]  ", Le32(r + 78));
  put("Tx Byte count                     ", Le32(r + 82));
  put("Rx Byte count                     ", Le32(r + 86));
  put("HS modulation                     ", Le16(r + 90));
  mnt_PrintLong(out.data(), static_cast<int>(out.size()));
}

void mnt_DebugHwtest(const char* text, int length) {
  if (length <= 0 || text[0] == '?') {
    TR("\r\n");
    TR("hwtest on   : do not detect fax/modem tones \r\n");
    TR("hwtest off  : detect fax/modem tones \r\n");
    TR("\r\n");
  } else if (std::strcmp(text, "on") == 0) {
    g_bHwTestMode.store(1, std::memory_order_relaxed);
    TR("Hardware Test mode : on \r\n");
  } else if (std::strcmp(text, "off") == 0) {
    g_bHwTestMode.store(0, std::memory_order_relaxed);
    TR("Hardware Test mode : off \r\n");
  } else {
    TR("Unknown command '%.100s' \r\n", text);
  }
}

void mnt_DebugDfec(const char* text, int length) {
  std::uint16_t w = DfWord();
  if (length <= 0 || text[0] == '?') {
    TR("\r\n");
    TR("== Dual Filter Echo Canceller Command == \r\n\r\n");
    TR("dfec da on/off   : on/off dynamic attenuation \r\n");
  } else if (std::strcmp(text, "daon") == 0) {
    // Touches the one bit: 0x900F becomes 0x920F with daon and goes back with daoff. Only the
    // template changes, so the DSP sees it with the next command 88.
    w = static_cast<std::uint16_t>(w | 0x0200);
    PassThruCmd_SetParam(kDfTemplate, 0, w);
  } else if (std::strcmp(text, "daoff") == 0) {
    w = static_cast<std::uint16_t>(w & ~0x0200);
    PassThruCmd_SetParam(kDfTemplate, 0, w);
  } else {
    TR("Unknown command '%.100s' \r\n", text);
  }
  // Printed after each form, also after the usage or an unknown word, so a plain "dfec" shows the
  // current state.
  if (w & 0x0200) TR("Dynamic Attenuation :  on (%04x) \r\n", w);
  else TR("Dynamic Attenuation : off (%04x) \r\n", w);
  TR("\r\n");
}
