/*
 * Runs the console dialogue that asks for the network settings, and the commands that show them or
 * set them to defaults. The dialogue is a state machine: the state says which question is open,
 * single keys go through the key filter, finished lines through the line handler, and both store
 * the answer and move to the next question. Answers collect in a field table and reach the
 * configuration only when the user picks save at the summary, which then commits and restarts.
 * Cancelling or ^C clears the table and leaves the configuration as it was.
 */
#include "console/ipcfg.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "console/maint.h"
#include "console/tty.h"
#include "mgmt/mgmt_services.h"
#include "platform/bootenv.h"
#include "platform/config_store.h"
#include "platform/console_channels.h"
#include "platform/reset.h"
#include "platform/runtime_params.h"
#include "platform/watchdog.h"

namespace {

// Includes the terminator, so a field holds at most 31 characters.
constexpr int kFieldSize = 32;
constexpr int kFields = 8;
// These values index g_field and are also the numbers IPCFG_Field takes, so a new order changes
// what its callers read; kFields must equal their count.
enum Field { kMode, kDhcp, kAddr, kGateway, kMask, kServer, kVlan, kPriority };

// 0 means that no dialogue is running; the other values are the IPCFG_STATE_ numbers of the open
// question.
std::atomic<int> g_state{0};
char g_field[kFields][kFieldSize];
std::atomic<IpcfgResetFn> g_reset_hook{nullptr};

constexpr const char* kModeQ = "\r\n     Mode(1:Local/2:LocalRemote/3:Remote) : ";
constexpr const char* kDhcpQ = "\r\n     DHCP (Y/N)             : ";
constexpr const char* kAddrQ = "\r\n     IP Address             : ";
constexpr const char* kGatewayQ = "\r\n     GATEWAY                : ";
constexpr const char* kMaskQ = "\r\n     SUBNET MASK            : ";
constexpr const char* kServerQ = "\r\n     GUSK IP Address        : ";
constexpr const char* kVlanQ = "\r\n     VLAN TAG (0~4094|del)  : ";
constexpr const char* kPriorityQ = "\r\n     PRIORITY TAG (0~7|del) : ";
constexpr const char* kNotValid = "\r\n\r\n     Error: It is not valid.";

// A null text empties the field and a longer one is cut at 31 characters, so the field is
// terminated in each case.
void SetField(Field f, const char* text) {
  const char* t = text ? text : "";
  const std::size_t n = strnlen(t, kFieldSize - 1);
  std::memcpy(g_field[f], t, n);
  g_field[f][n] = '\0';
}

bool Empty(Field f) { return g_field[f][0] == '\0'; }

// A stored setting, or an empty text.
void Stored(const char* key, char* out, unsigned size) {
  if (ConfigGetParam(key, out, size) != CONFIG_OK) out[0] = '\0';
}

// A setting that cannot be read compares as an empty text, so it equals no value that has
// characters.
bool StoredIs(const char* key, const char* value) {
  char v[104];
  Stored(key, v, sizeof v);
  return std::strcmp(v, value) == 0;
}

// An installed hook replaces the reset completely: reset_gw is then not called, and control comes
// back to the caller when the hook returns.
void Restart(const char* reason) {
  if (const IpcfgResetFn fn = g_reset_hook.load()) {
    fn(reason);
    return;
  }
  reset_gw(reason);
}

// The key must be '1' to '3', since it indexes the table unchecked; both callers test that first.
// Key '2' gives index 1, LOCALREMOTE.
void ChooseMode(char key) {
  static const char* const kModes[] = {"LOCAL", "LOCALREMOTE", "REMOTE"};
  con_printf(" %c", key);
  SetField(kMode, kModes[key - '1']);
  con_printf("%s", kDhcpQ);
  g_state.store(IPCFG_STATE_DHCP);
}

// With DHCP the questions for address, gateway and mask are skipped and the dialogue goes straight
// to the server; without it they are asked in that order first.
void ChooseDhcp(bool dhcp) {
  if (dhcp) {
    con_printf(" Y");
    SetField(kDhcp, "Y");
    con_printf("%s", kServerQ);
    g_state.store(IPCFG_STATE_SERVER);
  } else {
    con_printf(" N");
    SetField(kDhcp, "N");
    con_printf("%s", kAddrQ);
    g_state.store(IPCFG_STATE_ADDR);
  }
}

bool ValidAddr(const char* text) {
  return IPCFG_IsValidAddr(text) == 1 && std::strlen(text) <= static_cast<std::size_t>(IPCFG_ADDR_MAX);
}

// An empty line at an address question: the stored address, or def when
// it is missing or converts to the address 0.
void TakeStoredAddr(Field f, const char* key, const char* def) {
  char v[104];
  Stored(key, v, sizeof v);
  // Only the server question passes no default; there an empty stored text is taken as it is, and
  // the save then leaves the stored server alone.
  if (def && (v[0] == '\0' || inet_addr(v) == 0)) std::strcpy(v, def);
  con_printf("%s", v);
  SetField(f, v);
}

// One address question: the next state on a valid or empty answer.
void AddrAnswer(const CmdLine* line, Field f, const char* key, const char* def, const char* invalid, const char* again,
                int next, const char* next_q) {
  // A refused answer repeats the question and leaves state and field untouched, so the user can
  // only go on with a valid address or an empty line.
  if (line->count == 0) {
    TakeStoredAddr(f, key, def);
  } else if (ValidAddr(line->words[0])) {
    SetField(f, line->words[0]);
  } else {
    con_printf("%s%s", invalid, again);
    return;
  }
  con_printf("%s", next_q);
  g_state.store(next);
}

bool IsWord(const char* text, const char* word) { return text && strcasecmp(text, word) == 0; }

// A whole decimal number from 0 to max.
bool InRange(const char* text, long max) {
  if (!text || !*text) return false;
  for (const char* p = text; *p; ++p)
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  // The limit keeps the number small enough for strtol to convert without overflow. It counts
  // leading zeros too: 004094 passes, 0004094 does not.
  if (std::strlen(text) > 6) return false;
  return std::strtol(text, nullptr, 10) <= max;
}

void ShowStoredOrNa(const char* label, const char* key) {
  char v[104];
  Stored(key, v, sizeof v);
  con_printf("%s%s\r\n", label, v[0] ? v : "N/A");
}

// The address is in network byte order, so its bytes in memory are already in the order they are
// read, and no swap is needed.
void ShowAddr(const char* label, std::uint32_t addr) {
  if (addr == 0) {
    con_printf("%sN/A\r\n", label);
    return;
  }
  const auto* b = reinterpret_cast<const std::uint8_t*>(&addr);
  con_printf("%s%d.%d.%d.%d\r\n", label, b[0], b[1], b[2], b[3]);
}

// The result stays in network byte order, as inet_addr gives it, and is handed to SetLocalIpInfo
// that way.
std::uint32_t StoredAddr(const char* key) {
  char v[104];
  Stored(key, v, sizeof v);
  return inet_addr(v);
}

}  // namespace

// ---------------------------------------------------------------- state

int IPCFG_State() { return g_state.load(); }
int IPCFG_IsActive() { return g_state.load() != 0 ? 1 : 0; }

// Returns the live buffer, not a copy: a later answer or a reset changes the text behind the
// pointer. A number out of range gives an empty text.
const char* IPCFG_Field(int n) { return n >= 0 && n < kFields ? g_field[n] : ""; }

// Ends the dialogue without saving and hands value back unchanged, so a caller can reset and
// return in one statement.
int IPCFG_Reset(int value) {
  g_state.store(0);
  std::memset(g_field, 0, sizeof g_field);
  return value;
}

// Clears the table first, so answers from a dialogue that was broken off cannot slip into this
// one.
void IPCFG_Start() {
  std::memset(g_field, 0, sizeof g_field);
  con_printf("%s", kModeQ);
  g_state.store(IPCFG_STATE_MODE);
}

void IPCFG_SetResetHook(IpcfgResetFn fn) { g_reset_hook.store(fn); }

// ---------------------------------------------------------------- checks

int IPCFG_IsValidAddr(const char* text) { return text && inet_addr(text) != INADDR_NONE ? 1 : 0; }

int IPCFG_CheckVlan(const char* text) {
  if (IsWord(text, "del")) return 1;
  return InRange(text, 4094) ? 2 : 0;
}

int IPCFG_CheckPriority(const char* text) {
  if (IsWord(text, "del")) return 1;
  return InRange(text, 7) ? 2 : 0;
}

// ---------------------------------------------------------------- keys

int IPCFG_FilterKey(char key) {
  // Tested before the state, so ^C breaks off at each question. The function returns 0 for a key
  // it used up or refused and 1 for a key that may pass.
  if (key == 3) {
    con_printf("^C\r\n\r\n");
    IPCFG_Reset(0);
    return 0;
  }
  const int state = g_state.load();
  const bool digit = std::isdigit(static_cast<unsigned char>(key)) != 0;
  switch (state) {
    case IPCFG_STATE_MODE:
      // The key itself is the answer and opens the next question at once, with no Enter; other
      // keys are dropped.
      if (key >= '1' && key <= '3') ChooseMode(key);
      return 0;
    case IPCFG_STATE_DHCP:
      if (key == 'N' || key == 'n') ChooseDhcp(false);
      else if (key == 'Y' || key == 'y') ChooseDhcp(true);
      return 0;
    case IPCFG_STATE_ADDR:
    case IPCFG_STATE_GATEWAY:
    case IPCFG_STATE_MASK:
    case IPCFG_STATE_SERVER:
      return digit || key == '.' ? 1 : 0;
    case IPCFG_STATE_VLAN:
    case IPCFG_STATE_PRIORITY: {
      // Lets through just the letters of "del"; whether they form that word is checked when the
      // line is complete. The cast keeps a negative char from reaching tolower.
      const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(key)));
      return digit || lower == 'd' || lower == 'e' || lower == 'l' ? 1 : 0;
    }
    case IPCFG_STATE_NO_ENTER:
      if (key == 'I' || key == 'i') {
        con_printf(" I");
        con_printf("\r\n     Operation Cancelled...\r\n\r\n");
        IPCFG_Reset(0);
      } else if (key == 'S' || key == 's') {
        con_printf(" S");
        con_printf("\r\n     Save IP Configuration and Reset.\r\n\r\n");
        IPCFG_SaveReset();
      }
      return 0;
    default:
      return 1;
  }
}

// ---------------------------------------------------------------- lines

int IPCFG_ProcessLine(CmdLine* line) {
  if (!line) return 0;
  // w is null for an empty line, which at these questions means "keep what is stored".
  const char* w = line->count > 0 ? line->words[0] : nullptr;
  switch (g_state.load()) {
    case IPCFG_STATE_MODE:
      if (!w) {
        char mode[104], direct[104];
        Stored("IPMODE", mode, sizeof mode);
        Stored("SETDIRECTSENDING", direct, sizeof direct);
        // The mode is stored as two settings: IPMODE LOCAL with direct sending YES is local, the
        // same with NO is local remote, and REMOTE stands alone. If no pair matches, the field
        // stays empty, the DHCP question still follows, and the save then writes neither setting.
        if (std::strcmp(mode, "LOCAL") == 0 && std::strcmp(direct, "YES") == 0) {
          con_printf(" (Local Mode)");
          SetField(kMode, "LOCAL");
        } else if (std::strcmp(mode, "LOCAL") == 0 && std::strcmp(direct, "NO") == 0) {
          con_printf(" (Local Remote Mode)");
          SetField(kMode, "LOCALREMOTE");
        } else if (std::strcmp(mode, "REMOTE") == 0) {
          con_printf(" (Remote Mode)");
          SetField(kMode, "REMOTE");
        }
        con_printf("%s", kDhcpQ);
        g_state.store(IPCFG_STATE_DHCP);
      } else if (w[0] >= '1' && w[0] <= '3') {
        ChooseMode(w[0]);
      } else {
        con_printf("%s%s", kNotValid, kModeQ);
      }
      return 0;
    case IPCFG_STATE_DHCP:
      if (!w) {
        // Only FIXED or DHCP can be taken over from the store. With any other content the state
        // does not change, and the question waits for Y or N.
        if (StoredIs("IF0DHCP", "FIXED")) {
          con_printf("N");
          SetField(kDhcp, "N");
          con_printf("%s", kAddrQ);
          g_state.store(IPCFG_STATE_ADDR);
        } else if (StoredIs("IF0DHCP", "DHCP")) {
          con_printf("Y");
          SetField(kDhcp, "Y");
          con_printf("%s", kServerQ);
          g_state.store(IPCFG_STATE_SERVER);
        }
      } else if (w[0] == 'y' || w[0] == 'Y' || w[0] == 'n' || w[0] == 'N') {
        ChooseDhcp(w[0] == 'y' || w[0] == 'Y');
      } else {
        con_printf("%s%s", kNotValid, kDhcpQ);
      }
      return 0;
    case IPCFG_STATE_ADDR:
      AddrAnswer(line, kAddr, "IF0IPADDRESS", IPCFG_MENU_DEFAULT_IP, "  Invalid IP Address", kAddrQ,
                 IPCFG_STATE_GATEWAY, kGatewayQ);
      return 0;
    case IPCFG_STATE_GATEWAY:
      AddrAnswer(line, kGateway, "IF0IPGATEWAY", "0.0.0.0", "  Invalid Gateway Address", kGatewayQ,
                 IPCFG_STATE_MASK, kMaskQ);
      return 0;
    case IPCFG_STATE_MASK:
      AddrAnswer(line, kMask, "IF0IPNETMASK", "255.255.255.0", "  Invalid Subnet", kMaskQ, IPCFG_STATE_SERVER,
                 kServerQ);
      return 0;
    case IPCFG_STATE_SERVER:
      AddrAnswer(line, kServer, "GUSPIPADDRESS", nullptr, "  Invalid GUSK IP", kServerQ, IPCFG_STATE_VLAN, kVlanQ);
      return 0;
    case IPCFG_STATE_VLAN:
      if (!w) {
        char v[104];
        Stored("IF0VLANTAG", v, sizeof v);
        con_printf("%s", v[0] ? v : "N/A");
        SetField(kVlan, v);
      } else if (const int k = IPCFG_CheckVlan(w); k != 0) {
        // 1 stands for "del" and empties the field, which removes the stored tag on save; 2 is a
        // number in range and is kept as typed, such as "100".
        SetField(kVlan, k == 1 ? "" : w);
      } else {
        con_printf("  Invalid VLAN Tag%s", kVlanQ);
        return 0;
      }
      con_printf("%s", kPriorityQ);
      g_state.store(IPCFG_STATE_PRIORITY);
      return 0;
    case IPCFG_STATE_PRIORITY:
      if (!w) {
        char v[104];
        Stored("IF0PRIORITYTAG", v, sizeof v);
        con_printf("%s", v[0] ? v : "N/A\r\n");
        SetField(kPriority, v);
      } else if (const int k = IPCFG_CheckPriority(w); k != 0) {
        SetField(kPriority, k == 1 ? "" : w);
      } else {
        con_printf("  Invalid PTag%s", kPriorityQ);
        return 0;
      }
      g_state.store(IPCFG_STATE_NO_ENTER);
      IPCFG_ShowSummary();
      return 0;
    default:
      return 0;
  }
}

void IPCFG_ShowSummary() {
  con_printf("\r\n\r\n     [Network Configuration]\r\n");
  if (std::strcmp(g_field[kMode], "LOCALREMOTE") == 0) con_printf("     REGISTRATION MODE  : LOCAL REMOTE\r\n");
  else con_printf("     REGISTRATION MODE  : %s\r\n", g_field[kMode]);
  char v[104];
  // A field without an answer shows the stored value instead. The result may point into v, which
  // the next call overwrites, so each one is printed before the next is asked for.
  const auto field_or = [&](Field f, const char* key) -> const char* {
    if (!Empty(f)) return g_field[f];
    Stored(key, v, sizeof v);
    return v;
  };
  // The three address lines are left out for DHCP, as those questions were not asked.
  if (g_field[kDhcp][0] == 'Y' || g_field[kDhcp][0] == 'y') {
    con_printf("     IP MODE            : DHCP\r\n");
  } else {
    con_printf("     IP MODE            : FIXED\r\n");
    con_printf("     IP Address         : %s\r\n", field_or(kAddr, "IF0IPADDRESS"));
    con_printf("     GATEWAY            : %s\r\n", field_or(kGateway, "IF0IPGATEWAY"));
    con_printf("     SUBNET MASK        : %s\r\n", field_or(kMask, "IF0IPNETMASK"));
  }
  con_printf("     GUSK IP Address    : %s\r\n", field_or(kServer, "GUSPIPADDRESS"));
  // No fallback to the store here: an empty tag field is written as empty on save, so N/A is what
  // the user will get.
  if (!Empty(kVlan)) con_printf("     VLAN TAG (0~4094)  : %s\r\n", g_field[kVlan]);
  else con_printf("     VLAN TAG (0~4094)  : N/A\r\n");
  if (!Empty(kPriority)) con_printf("     PRIORITY TAG (0~7) : %s\r\n\r\n", g_field[kPriority]);
  else con_printf("     PRIORITY TAG (0~7) : N/A\r\n");
  con_printf("\r\n     SAVE&RESET(S) or IGNORE&EXIT(I)? ");
}

// Writes the answers, commits and restarts, in that order. Address and server fields left empty
// keep their stored value, but the two tags are always written, because empty is how a tag is
// removed.
void IPCFG_SaveReset() {
  if (std::strcmp(g_field[kMode], "LOCAL") == 0) {
    ConfigSetParam("IPMODE", "LOCAL");
    ConfigSetParam("SETDIRECTSENDING", "YES");
  } else if (std::strcmp(g_field[kMode], "LOCALREMOTE") == 0) {
    ConfigSetParam("IPMODE", "LOCAL");
    ConfigSetParam("SETDIRECTSENDING", "NO");
  } else if (std::strcmp(g_field[kMode], "REMOTE") == 0) {
    ConfigSetParam("IPMODE", "REMOTE");
    ConfigSetParam("SETDIRECTSENDING", "NO");
  }
  if (std::strcmp(g_field[kDhcp], "Y") == 0) {
    ConfigSetParam("IF0DHCP", "DHCP");
    // Zeros clear the running address, mask and gateway, since the fixed ones no longer apply
    // under DHCP.
    SetLocalIpInfo(0, 0, 0);
    SetLocalServerIP(0);
  } else if (std::strcmp(g_field[kDhcp], "N") == 0) {
    ConfigSetParam("IF0DHCP", "FIXED");
    if (!Empty(kAddr)) ConfigSetParam("IF0IPADDRESS", g_field[kAddr]);
    if (!Empty(kGateway)) ConfigSetParam("IF0IPGATEWAY", g_field[kGateway]);
    if (!Empty(kMask)) ConfigSetParam("IF0IPNETMASK", g_field[kMask]);
    // Read back from the configuration and not from the fields, so an address left unanswered
    // still brings its stored value. This must come after the three writes above.
    SetLocalIpInfo(StoredAddr("IF0IPADDRESS"), StoredAddr("IF0IPNETMASK"), StoredAddr("IF0IPGATEWAY"));
    SetLocalServerIP(inet_addr(GW_FIXED_SERVER_ADDR));
  }
  if (!Empty(kServer)) ConfigSetParam("GUSPIPADDRESS", g_field[kServer]);
  ConfigSetParam("IF0VLANTAG", g_field[kVlan]);
  ConfigSetParam("IF0PRIORITYTAG", g_field[kPriority]);
  // Must come before the restart, or the new settings would not be kept.
  ConfigCommit();
  // Closes the dialogue first, so that it is over even if a reset hook returns. The fields are not
  // cleared here.
  g_state.store(0);
  WATCHDOG_ENABLE();
  Restart("IPCFG_SaveReset ipconfig changed");
}

// ---------------------------------------------------------------- commands

void mnt_ShowNetResource() {
  con_printf("\r\n");
  char mode[104], direct[104], dhcp[104], v[104];
  Stored("IPMODE", mode, sizeof mode);
  // Tested before direct sending, because the save stores NO for REMOTE too, and that would
  // otherwise show as Local Remote Mode.
  if (std::strcmp(mode, "REMOTE") == 0) {
    con_printf("Registration Mode    : Remote Mode\r\n");
  } else if (ConfigGetParam("SETDIRECTSENDING", direct, sizeof direct) == CONFIG_OK) {
    if (std::strcmp(direct, "NO") == 0) con_printf("Registration Mode    : Local Remote Mode\r\n");
    else con_printf("Registration Mode    : Local Mode\r\n");
  } else if (ConfigSetParam("SETDIRECTSENDING", "YES") == CONFIG_OK) {
    con_printf("Registration Mode    : Local Mode\r\n");
    ConfigCommit();
  }
  const bool have_dhcp = ConfigGetParam("IF0DHCP", dhcp, sizeof dhcp) == CONFIG_OK;
  // An unreadable DHCP setting counts as fixed: the stored addresses are shown, but the IP Mode
  // line is left out.
  const bool fixed = !have_dhcp || std::strcmp(dhcp, "FIXED") == 0;
  if (have_dhcp) con_printf(fixed ? "IP Mode              : Fixed Mode\r\n" : "IP Mode              : DHCP Mode\r\n");
  // Under DHCP the addresses in use come from the running values, as the stored ones describe only
  // the fixed setup.
  if (!fixed) {
    ShowAddr("ip address           : ", g_dwOwnIp);
    ShowAddr("subnet mask          : ", g_dwOwnNetmask);
    ShowAddr("gateway address      : ", g_dwOwnGateway);
  } else {
    ShowStoredOrNa("ip address           : ", "IF0IPADDRESS");
    ShowStoredOrNa("subnet mask          : ", "IF0IPNETMASK");
    ShowStoredOrNa("gateway address      : ", "IF0IPGATEWAY");
  }
  ShowStoredOrNa("gusp gateway address : ", "GUSPIPADDRESS");
  ShowStoredOrNa("vlan tag             : ", "IF0VLANTAG");
  ShowStoredOrNa("priority tag         : ", "IF0PRIORITYTAG");
  if (ConfigGetParam("IF0MAC", v, sizeof v) == CONFIG_OK && v[0]) con_printf("\r\nmac address          : %s\r\n\r\n", v);
  else con_printf("\r\nmac address has not been set.\r\n\r\n");
}

// "set" only opens the first question and returns. The answers arrive later through
// IPCFG_FilterKey and IPCFG_ProcessLine.
int mnt_CmdNr(CmdLine* line) {
  const char* w = line && line->count > 1 ? line->words[1] : nullptr;
  if (!w || std::strcmp(w, "view") == 0) mnt_ShowNetResource();
  else if (std::strcmp(w, "set") == 0) IPCFG_Start();
  else con_printf("\a\a\t Bad input!\n\r");
  return 0;
}

int mnt_CmdFactory(CmdLine*) {
  con_printf("\r\n All network configurations will be set to default.\r\n");
  con_printf(" If select 'Y', it will be reset after setting.\r\n\r\n");
  con_printf(" Proceed? (Y/N) : ");
  char c = 0;
  // Holds the command here until a key comes. A result of -2 leaves with nothing changed; other
  // nonzero results are tried again after 5 ms.
  for (;;) {
    const int r = cmd_getc(0, &c);
    if (r == 0) break;
    if (r == -2) return 0;
    sleep_ms(5);
  }
  con_printf("%c\r\n", c);
  // Only y or Y goes on; each other key, Enter included, cancels.
  if (c == 'y' || c == 'Y') set_default_and_display();
  else con_printf(" cancelled...\r\n\r\n");
  return 0;
}

// Writes the defaults to the configuration and puts address, mask and gateway into the boot
// environment as well, so the two must be changed together. It asks nothing and ends in a restart;
// the question belongs to the caller.
void set_default_and_display() {
  ConfigSetParam("IPMODE", "LOCAL");
  ConfigSetParam("SETDIRECTSENDING", "YES");
  ConfigSetParam("IF0DHCP", "FIXED");
  ConfigSetParam("IF0IPGATEWAY", "10.10.10.254");
  ConfigSetParam("IF0IPNETMASK", "255.255.255.0");
  ConfigSetParam("GUSPIPADDRESS", "10.10.10.2");
  ConfigSetParam("IF0VLANTAG", "");
  ConfigSetParam("IF0PRIORITYTAG", "");
  bootenv_set("gatewayip", "10.10.10.254");
  bootenv_set("netmask", "255.255.255.0");
  ConfigSetParam("IF0IPADDRESS", IPCFG_FACTORY_IP);
  bootenv_set("ipaddr", IPCFG_FACTORY_IP);
  SetLocalServerIP(inet_addr(GW_FIXED_SERVER_ADDR));
  ConfigCommit();
  char ip[104];
  // The address is read back from the configuration for the display, while the other lines below
  // repeat the values as fixed text and must be edited along with the writes above.
  Stored("IF0IPADDRESS", ip, sizeof ip);
  con_printf("\r\n ==============================\r\n");
  con_printf("   Mode     : LOCAL\r\n");
  con_printf("   DHCP     : DIABLED\r\n");
  con_printf("   IP       : %s\r\n", ip);
  con_printf("   GATEWAY  : 10.10.10.254\r\n");
  con_printf("   SUBNET   : 255.255.255.0\r\n");
  con_printf("   GUSK IP  : 10.10.10.2\r\n");
  con_printf("   VLAN ID  : N/A\r\n");
  con_printf("   VLAN PRI : N/A\r\n");
  con_printf(" ==============================\r\n");
  con_printf("\r\n rebooting...\r\n\r\n");
  sleep_ms(500);
  ConfigClearAll();
  sleep_ms(500);
  WATCHDOG_ENABLE();
  // Goes through the same hook as the dialogue's save, so an installed hook catches this restart
  // too.
  Restart("set_default_and_display");
}
