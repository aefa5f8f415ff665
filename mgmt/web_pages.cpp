/*
 * Fills in the variables of the gateway's web pages and carries out submitted forms, working on
 * the config store, the boot environment, the LAN link and LLDP. DefaultWebPostCallback takes a
 * form's fields in order: ordinary ones go through StoreField, while LAN and LLDP choices are held
 * in globals until a REDIRECT field makes mnt_ConfigSetParam apply them, so REDIRECT has to come
 * after them. LOGVIEW hands over to WebLogView, which builds a temporary page from the shared
 * template buffer and leaves its descriptor in the socket slot. Link, restart and LLDP start calls
 * go through the g_actions table.
 */
#include "mgmt/web_pages.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "board/board.h"
#include "mgmt/download.h"
#include "mgmt/lldp_state.h"
#include "mgmt/merge_file.h"
#include "mgmt/mgmt_services.h"
#include "platform/board_info.h"
#include "platform/bootenv.h"
#include "platform/config_store.h"
#include "platform/fault_log.h"
#include "platform/phy.h"
#include "platform/reset.h"
#include "platform/runtime_params.h"
#include "platform/secret.h"
#include "platform/watchdog.h"

// ApplyLan reads the first three and leaves them set, so a later form that omits one of these
// fields applies the value held from before.
std::uint8_t g_bAutoNegoWr = 0;
std::uint8_t g_bFullWr = 0;
std::uint8_t g_b100MBWr = 0;
std::uint8_t g_bLldpWr = 0;
std::uint8_t g_bLldpMedWr = 0;

namespace {

constexpr int kLan = 1;
constexpr const char* kLogPage = "/home/http/logview.tmp";
constexpr const char* kLogClose = "</FORM></FONT></BODY></HTML>";

// One shared buffer: a WebLoadTemplate that reads a file overwrites it, so finish with
// WebTemplate() before loading another page. One byte is kept for the terminator, which limits a
// template to 2047 bytes.
char g_template[WEB_TEMPLATE_SIZE];
std::atomic<int> g_loginFails{0};

void ResetBoard(const char* reason) { reset_gw(reason); }

WebActions DefaultActions() {
  return WebActions{ResetBoard, GW_SetPHYManual, GW_SetPHYAutoNego, GW_GetPHYConfig, GW_StartLldp};
}
WebActions g_actions = DefaultActions();

void Copy(char* dst, std::size_t size, const char* src) { std::snprintf(dst, size, "%s", src ? src : ""); }

// An empty stored value counts as no password, just like a missing key. WebCheckPassword draws the
// line in the same place.
bool PasswordSet() {
  char pw[HTTP_VALUE_SIZE] = "";
  return ConfigGetParam(WEB_PASSWORD_KEY, pw, sizeof pw) == CONFIG_OK && pw[0];
}

// A field whose value is never printed.
bool HiddenValue(const char* name) {
  // The last two are form field names, not config keys, so WebIsSecretKey does not know them;
  // without them a typed password would reach the log.
  return WebIsSecretKey(name) || std::strcmp(name, ".PASSWORD") == 0 || std::strcmp(name, "NEWPASSWORD") == 0;
}
const char* Shown(const char* name, const char* value) { return HiddenValue(name) ? "(hidden)" : value; }

bool Dotted(const char* v) {
  in_addr a{};
  return inet_pton(AF_INET, v, &a) == 1;
}

bool AllDigits(const char* t) {
  // Empty text is not a number, so a bare "CFGPARAMNAME" or "SRTPKEY" is not taken for index 0.
  if (!*t) return false;
  for (; *t; ++t)
    if (!std::isdigit(static_cast<unsigned char>(*t))) return false;
  return true;
}

// The log template with its first %d and the next three %s filled; the
// rest is copied as it stands.
std::string FillTemplate(const char* tpl, int count, const char* const texts[3]) {
  // The template is searched for its marks rather than used as a printf format, so a stray percent
  // sign in the page does no harm. With count 7 and the texts "checked", "" and "", the template
  // "n=%d [%s][%s][%s] 50%" becomes "n=7 [checked][][] 50%".
  std::string out;
  const char* p = tpl;
  const char* d = std::strstr(p, "%d");
  // Without a %d the template comes back unchanged, even if it holds %s marks.
  if (!d) return tpl;
  out.append(p, d);
  out += std::to_string(count);
  p = d + 2;
  for (int i = 0; i < 3; ++i) {
    const char* s = std::strstr(p, "%s");
    if (!s) break;
    out.append(p, s);
    out += texts[i];
    p = s + 2;
  }
  out += p;
  return out;
}

// Log text is placed inside an HTML page, where a raw '<' would be read as the start of a tag. The
// loop runs over the input only, so the '&' of a replacement is not escaped again.
std::string EscapeLine(const std::string& line) {
  std::string out;
  for (char c : line) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Writes a new log page: the filled template, the records, the end.
// The descriptor at 0, or -1 with the template missing (*fd_out then
// holds the created file, or -1).
int BuildLogPage(int options, const char* const texts[3], bool records, int* fd_out) {
  int count = fault_log_read(FAULT_LOG_OP_COUNT, 0, nullptr, 0, 0);
  // A failed count is shown on the page as 0.
  if (count < 0) count = 0;
  const std::string path = board::Path(kLogPage);
  struct stat st{};
  if (stat(path.c_str(), &st) == 0) {
    const int r = MergeFileRemove(path.c_str());
    HttpLogStdout("remove file[%d]\r\n", r);
  }
  const int fd = MergeFileOpen(path.c_str(), O_RDWR | O_CREAT | O_TRUNC);
  HttpLogStdout("merge file open[%d]\r\n", fd);
  *fd_out = fd;
  // The caller already has the descriptor through fd_out, so it can still close or keep the file
  // if the template then fails to load.
  if (fd < 0) return -1;
  if (!WebLoadTemplate("log.htm")) return -1;
  const std::string head = FillTemplate(g_template, count, texts);
  MergeFileWrite(fd, static_cast<int>(head.size()), head.data());
  if (records) {
    char buffer[WEB_TEMPLATE_SIZE];
    Http_Reset_Log(buffer, options, fd);
  }
  MergeFileWrite(fd, static_cast<int>(std::strlen(kLogClose)), kLogClose);
  // The writes leave the file offset at the end; without the rewind a reader of this descriptor
  // would find nothing.
  MergeFileSeek(fd, 0, SEEK_SET);
  return fd;
}

void ApplyLan() {
  int a = 0, f = 0, sp = 0;
  g_actions.phy_config(kLan, &a, &f, &sp);
  HttpLog("g_bAutoNegoWr : %d, g_bFullWr : %d, g_b100MBWr : %d \r\n", g_bAutoNegoWr, g_bFullWr, g_b100MBWr);
  HttpLog("bAuto : %d, bFull : %d, b100Mbps : %d \r\n", a, f, sp);
  // The link is left alone only if all three values agree. If the link reports 1, 1, 1 and the
  // form holds auto 1, full 0, speed 1, phy_autonego is called although auto negotiation was
  // already on.
  if (a == g_bAutoNegoWr && f == g_bFullWr && sp == g_b100MBWr) return;
  if (g_bAutoNegoWr) g_actions.phy_autonego(kLan);
  else g_actions.phy_manual(kLan, g_bFullWr, g_b100MBWr);
}

void ApplyLldp() {
  // Read before anything is stored, because the choice below depends on whether LLDP was running
  // before this form.
  const bool was_on = g_bLldpEnabled.load() != 0;
  ConfigSetParam(LLDP_CTRL_KEY, g_bLldpWr ? "1" : "0");
  // MED cannot stay on without LLDP, so switching LLDP off also stores MED as off.
  if (!g_bLldpWr) g_bLldpMedWr = 0;
  ConfigSetParam(LLDP_MEDCTRL_KEY, g_bLldpMedWr ? "1" : "0");
  ConfigCommit();
  // Only a change from off to on calls start_lldp, and the two flags are not set here in that
  // case. Every other combination just updates the flags, including a MED change while LLDP stays
  // on.
  if (!was_on && g_bLldpWr) {
    g_actions.start_lldp();
  } else {
    g_bLldpEnabled.store(g_bLldpWr ? 1 : 0);
    g_bLldpMedEnabled.store(g_bLldpMedWr ? 1 : 0);
  }
}

// Stores a field the form names and lets the boot environment follow.
void StoreField(const char* name, const char* value) {
  // Keys starting with '$' include the stored web password, so a form field cannot overwrite it
  // directly; NEWPASSWORD is the way to change it.
  if (name[0] == '$') {
    HttpLog("DefaultWebPostCallback [%s] refused\r\n", name);
    return;
  }
  const bool ip_key = std::strcmp(name, "IF0IPADDRESS") == 0 || std::strcmp(name, "IF0IPGATEWAY") == 0 ||
                      std::strcmp(name, "IF0IPNETMASK") == 0;
  // Checked before the store is touched, so a malformed address reaches neither the config nor the
  // boot environment.
  if (ip_key && !Dotted(value)) {
    HttpLog("DefaultWebPostCallback [%s] refused: not an IPv4 address\r\n", name);
    return;
  }
  // If the store refuses the value, the boot environment and the local addresses keep their old
  // state, so the two do not drift apart. The commit is left to DefaultWebPostCallback.
  if (ConfigSetParam(name, value) != CONFIG_OK) return;
  HttpLog("smdebug ParamName=%s, Value=%s\r\n", name, Shown(name, value));
  if (std::strcmp(name, "IF0DHCP") == 0) {
    // Any value other than exactly "DHCP" is handled as a fixed address and sets the fixed
    // call-server address.
    if (std::strcmp(value, "DHCP") == 0) {
      SetLocalIpInfo(0, 0, 0);
      SetLocalServerIP(0);
    } else {
      in_addr a{};
      inet_pton(AF_INET, WEB_FIXED_SERVER_ADDR, &a);
      SetLocalServerIP(a.s_addr);
    }
  } else if (std::strcmp(name, "IF0IPADDRESS") == 0) {
    bootenv_set("ipaddr", value);
    HttpLog("ipaddr : %s \n", value);
  } else if (std::strcmp(name, "IF0IPGATEWAY") == 0) {
    bootenv_set("gatewayip", value);
    HttpLog("gatewayip : %s \n", value);
  } else if (std::strcmp(name, "IF0IPNETMASK") == 0) {
    bootenv_set("netmask", value);
    HttpLog("netmask : %s \n", value);
  }
}

}  // namespace

WebActions& WebActionsRef() { return g_actions; }
void WebActionsReset() { g_actions = DefaultActions(); }

int WebIsSecretKey(const char* name) {
  if (!name) return 0;
  if (name[0] == '$') return 1;
  if (std::strcmp(name, FTP_PASSWORD_KEY) == 0 || std::strcmp(name, "IPSECKEY") == 0 ||
      std::strcmp(name, "SHAREDKEY") == 0)
    return 1;
  // Only the numbers 1 to 11 without a leading zero count: "SRTPKEY11" is secret, while
  // "SRTPKEY12" and "SRTPKEY01" are not. A number too large for long is clamped by strtol and so
  // also falls outside the range.
  if (std::strncmp(name, "SRTPKEY", 7) == 0) {
    const char* n = name + 7;
    if (AllDigits(n) && n[0] != '0') {
      const long k = std::strtol(n, nullptr, 10);
      return k >= 1 && k <= 11 ? 1 : 0;
    }
  }
  return 0;
}

int WebLoginFails() { return g_loginFails.load(); }
void WebSetLoginFails(int n) { g_loginFails.store(n); }

int WebCheckPassword(const char* word) {
  char stored[HTTP_VALUE_SIZE] = "";
  // With no password stored the answer is 0, but the failure counter is left alone.
  if (ConfigGetParam(WEB_PASSWORD_KEY, stored, sizeof stored) != CONFIG_OK || !stored[0]) return 0;
  bool good = false;
  // The two stored forms are told apart by their characters alone, so a salted form must contain
  // at least one character that is not a digit.
  if (AllDigits(stored)) {
    // The older form: the store's checksum of the word, in decimal.
    const unsigned crc = ConfigCrc16Update(0, word, static_cast<int>(std::strlen(word)));
    // Five digits are enough for the largest 16-bit value, 65535. The length test turns away
    // longer digit strings, such as one padded with zeros to the same number.
    good = std::strtoul(stored, nullptr, 10) == crc && std::strlen(stored) <= 5;
    if (good) {
      char form[SECRET_FORM_SIZE];
      // The word is known only at this moment, so this is where the old form can be replaced. If
      // secret_make fails, the checksum stays stored and the login still succeeds.
      if (secret_make(word, form, sizeof form) > 0) {
        ConfigSetParam(WEB_PASSWORD_KEY, form);
        ConfigCommit();
      }
    }
  } else {
    good = secret_check(word, stored) == 1;
  }
  if (good) g_loginFails.store(0);
  else g_loginFails.fetch_add(1);
  return good ? 1 : 0;
}

// Picks a value by variable name, with exact names tested before the prefixes that would also
// catch them: LLDP_CTRL_LAN1 has to come before the general "LLDP" case. Names matching no case
// are looked up in the config store. The result is 1 even when the value is left empty.
int WebSubstCallback(HttpSubstVar* var) {
  const char* n = var->pcName;
  char* v = var->acValue;
  const std::size_t size = sizeof var->acValue;
  v[0] = 0;
  if (std::strcmp(n, ".PASSWORD") == 0) {
    // The page learns only whether a password is set, not what is stored.
    Copy(v, size, PasswordSet() ? "Y" : "");
  } else if (std::strncmp(n, "CFGPARAMNAME", 12) == 0 && AllDigits(n + 12)) {
    const long k = std::strtol(n + 12, nullptr, 10);
    if (ConfigGetParamName(static_cast<int>(k), v, static_cast<unsigned>(size)) != CONFIG_OK) v[0] = 0;
  } else if (!std::strcmp(n, "APPSWVERSION") || !std::strcmp(n, "ROMAVERSION") || !std::strcmp(n, "ROMBVERSION") ||
             !std::strcmp(n, "ROMATYPE") || !std::strcmp(n, "ROMBTYPE") || !std::strcmp(n, "MAC")) {
    // Filled in by the image code once it exists.
  } else if (std::strcmp(n, "SYSUPTIME") == 0) {
    // The call server's first time of day; none has been kept yet.
  } else if (std::strcmp(n, "IF0CONNSTATUS") == 0) {
    Copy(v, size, "Up");
  } else if (std::strcmp(n, "SWREVISION") == 0) {
    std::snprintf(v, size, "%s - %s", GW_FIRMWARE_VERSION, GW_BUILD_DATE);
  } else if (std::strcmp(n, "BOOTVER") == 0) {
    char name[256] = "board_version";
    char value[256] = "";
    if (bootenv_get(name, value, -1) == 0) {
      // Cuts the version to its first 51 characters.
      value[WEB_BOOTVER_MAX] = 0;
      Copy(v, size, value);
    } else {
      Copy(v, size, "N/A");
    }
  } else if (std::strcmp(n, "BDISSUE") == 0) {
    std::snprintf(v, size, "%u", static_cast<unsigned>(g_oBoardIssue));
  } else if (std::strcmp(n, "UTILNAME") == 0 || std::strcmp(n, "GWPORTTYPE") == 0) {
    Copy(v, size, BoardInfo.szModel);
  } else if (std::strcmp(n, "LLDP_CTRL_LAN1") == 0) {
    std::snprintf(v, size, "%u", static_cast<unsigned>(g_bLldpEnabled.load()));
  } else if (std::strcmp(n, "LLDP_MEDCTRL_LAN1") == 0) {
    std::snprintf(v, size, "%u", static_cast<unsigned>(g_bLldpMedEnabled.load()));
  } else if (std::strncmp(n, "LLDP", 4) == 0) {
    char* t = LldpGetDisplayText(n);
    if (t) {
      // Relies on LldpGetDisplayText returning an array of at least 128 chars from new[], which
      // this function then owns and frees.
      t[127] = 0;
      Copy(v, size, t);
      delete[] t;
    }
  } else if (std::strncmp(n, "LAN1_", 5) == 0 &&
             (!std::strcmp(n + 5, "AUTONEGO") || !std::strcmp(n + 5, "SPEED") || !std::strcmp(n + 5, "MODE"))) {
    // Start values in case phy_config leaves them unwritten; the page then shows ENABLED, 100MBPS
    // and FULL.
    int a = 1, f = 1, sp = 1;
    g_actions.phy_config(kLan, &a, &f, &sp);
    // The condition above lets only AUTONEGO, SPEED and MODE through, so the first letter after
    // "LAN1_" is enough to tell them apart.
    if (n[5] == 'A') Copy(v, size, a ? "ENABLED" : "DISABLED");
    else if (n[5] == 'S') Copy(v, size, sp ? "100MBPS" : "10MBPS");
    else Copy(v, size, f ? "FULL" : "HALF");
  } else if (!WebIsSecretKey(n)) {
    // Reached only for names that are not secret; a secret key leaves the value empty, as does a
    // failed lookup.
    if (ConfigGetParam(n, v, static_cast<unsigned>(size)) != CONFIG_OK) v[0] = 0;
  }
  return 1;
}

// Handles the fields strictly in form order and returns what the web server should do next.
// NEWPASSWORD and RESET end the walk at once, and LOGVIEW stops it as well, so fields behind them
// are not stored. Fields before them have already taken effect.
int DefaultWebPostCallback(HttpSocket* slot, HttpPostVars* vars, void*) {
  HttpLog("Http default post callback\n");
  Copy(vars->acRedirect, sizeof vars->acRedirect, "index.htm");
  int result = HTTP_POST_NOTHING;
  for (int i = 0; i < vars->iCount; ++i) {
    const char* name = vars->axPairs[i].pcName;
    const char* value = vars->axPairs[i].pcValue;
    HttpLog("DefaultWebPostCallback [%s]=>%s\r\n", name, Shown(name, value));
    if (std::strcmp(name, "REDIRECT") == 0 || std::strcmp(name, ".REDIRECT") == 0) {
      Copy(vars->acRedirect, sizeof vars->acRedirect, value);
      // Both spellings choose the next page, but only REDIRECT without the dot triggers the LAN or
      // LLDP action for that page.
      if (name[0] == 'R') mnt_ConfigSetParam(name, value);
    } else if (std::strcmp(name, "NEWPASSWORD") == 0) {
      if (value[0]) {
        char form[SECRET_FORM_SIZE];
        // Leaving here keeps the old password and the failure count, and skips the commit for
        // fields stored earlier in this form.
        if (secret_make(value, form, sizeof form) <= 0 || ConfigSetParam(WEB_PASSWORD_KEY, form) != CONFIG_OK) {
          HttpLog("Http web password not stored\r\n");
          return HTTP_POST_NOTHING;
        }
        result = HTTP_POST_AUTH_ON;
      } else {
        // An empty new password removes the stored one and reports that authentication is off.
        ConfigDeleteParam(WEB_PASSWORD_KEY);
        result = HTTP_POST_AUTH_OFF;
      }
      g_loginFails.store(0);
      ConfigCommit();
      return result;
    } else if (std::strcmp(name, ".PASSWORD") == 0) {
      // With no password set the typed word is ignored, so it neither logs in nor counts as a
      // failure.
      if (PasswordSet()) {
        if (WebCheckPassword(value)) result = HTTP_POST_AUTHENTICATED;
        else HttpLog("password did not match\r\n");
      }
    } else if (std::strcmp(name, "RESET") == 0) {
      // Stored and committed before the restart, since nothing after the reset call can be relied
      // on to run.
      ConfigSetParam("UPGRADE", "NO");
      ConfigCommit();
      WATCHDOG_ENABLE();
      g_actions.reset("Web Reset Button");
      return HTTP_POST_NOTHING;
    } else if (std::strcmp(name, "LOGVIEW") == 0) {
      HttpLogStdout("LOGVIEW \r\n");
      // WebLogView reads the remaining fields itself as its options, hence the break instead of
      // going on with them here.
      result = WebLogView(slot, vars);
      break;
    } else if (std::strcmp(name, "LLDP_CTRL_LAN1") == 0) {
      g_bLldpWr = static_cast<std::uint8_t>(std::atoi(value));
    } else if (std::strcmp(name, "LLDP_MEDCTRL_LAN1") == 0) {
      g_bLldpMedWr = static_cast<std::uint8_t>(std::atoi(value));
    } else if (std::strcmp(name, "LAN1_AUTONEGO") == 0) {
      g_bAutoNegoWr = std::strcmp(value, "ENABLED") == 0;
    } else if (std::strcmp(name, "LAN1_SPEED") == 0) {
      g_b100MBWr = std::strcmp(value, "100MBPS") == 0;
    } else if (std::strcmp(name, "LAN1_MODE") == 0) {
      g_bFullWr = std::strcmp(value, "FULL") == 0;
    } else if (name[0] == '.') {
      // Page-only fields.
    } else {
      StoreField(name, value);
    }
  }
  // One commit covers everything StoreField wrote during the walk.
  ConfigCommit();
  return result;
}

int mnt_ConfigSetParam(const char* name, const char* value) {
  HttpLog("mnt_ConfigSetParam : %s (%s) \r\n", name, value);
  if (std::strncmp(name, "REDIRECT", 100) != 0) return 0;
  HttpLog("--------- end-of-write!!! \n\r");
  // The name of the page to go to doubles as the command; other pages apply nothing.
  if (std::strcmp(value, "lanset.htm") == 0) ApplyLan();
  else if (std::strcmp(value, "lldp_conf.htm") == 0) ApplyLldp();
  return 0;
}

int WebLogView(HttpSocket* slot, HttpPostVars* vars) {
  int options = 0;
  const char* texts[3] = {"", "", ""};
  // Turns the checkboxes into option bits and marks the same boxes as checked on the new page.
  // FILEDUMP_OPT together with STACK_OPT gives options 5, with texts[0] and texts[2] set to
  // "checked".
  for (int i = 1; i < vars->iCount; ++i) {
    const char* n = vars->axPairs[i].pcName;
    if (std::strcmp(n, "FILEDUMP_OPT") == 0) {
      options |= 4;
      texts[0] = "checked";
    } else if (std::strcmp(n, "LAST_OPT") == 0) {
      options |= 2;
      texts[1] = "checked";
    } else if (std::strcmp(n, "STACK_OPT") == 0) {
      options |= 1;
      texts[2] = "checked";
    } else if (std::strcmp(n, "LOG_CLEAR") == 0) {
      // The log is cleared during this walk, before BuildLogPage counts the records, so the new
      // page already shows the emptied log.
      fault_log_read(FAULT_LOG_OP_DELETE, 0, nullptr, 0, 0);
    }
  }
  // The slot holds one file at a time; a descriptor left from an earlier page would be lost when
  // iFile is overwritten below.
  if (slot->iFile >= 0) {
    HttpLogStdout("close file[%d]\r\n", slot->iFile);
    MergeFileClose(slot->iFile);
    slot->iFile = -1;
  }
  int fd = -1;
  const int r = BuildLogPage(options, texts, true, &fd);
  // Assigned before the result is checked, so the slot owns the file even when the template could
  // not be loaded.
  slot->iFile = fd;
  if (r < 0) {
    HttpLogStdout("reset log html file Read fail \r\n");
    Copy(vars->acRedirect, sizeof vars->acRedirect, "log.htm");
    return HTTP_POST_NOTHING;
  }
  return HTTP_POST_SEND_FILE;
}

int WebLogPageForGet() {
  const char* texts[3] = {"", "", ""};
  int fd = -1;
  const int r = BuildLogPage(0, texts, false, &fd);
  // Only -1 goes back to the caller, so a file that was created before the template failed has to
  // be closed here.
  if (r < 0 && fd >= 0) MergeFileClose(fd);
  return r;
}

void Http_Reset_Log(char* buffer, int options, int fd) {
  HttpLogStdout("Http_Reset_Log = [fd=%d, opt=%x]\r\n", fd, options);
  std::string text;
  auto flush = [&](bool force) {
    // Collects text and writes it once it reaches 1789 bytes, because 1789 + 260 is the first sum
    // above 2048. A single piece may push it past 2048, which the string simply grows to hold.
    if (force || text.size() + 260 > static_cast<std::size_t>(WEB_TEMPLATE_SIZE)) {
      if (!text.empty()) MergeFileWrite(fd, static_cast<int>(text.size()), text.data());
      text.clear();
    }
  };
  (void)buffer;
  // The file dump takes precedence: with bit 4 set, the bits for last record and stack have no
  // effect.
  if (options & 4) {
    FILE* f = std::fopen(board::Path("/fault_log.txt").c_str(), "r");
    if (!f) {
      text = "No S/W fault log<BR>";
      flush(true);
      return;
    }
    char line[256];
    // Reads at most 255 characters at a time, so a longer line appears on the page as several
    // lines.
    while (std::fgets(line, sizeof line, f)) {
      std::string l(line);
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      text += EscapeLine(l) + "<BR>";
      flush(false);
    }
    std::fclose(f);
    flush(true);
    return;
  }
  const int count = fault_log_read(FAULT_LOG_OP_COUNT, 0, nullptr, 0, 0);
  const int size = fault_log_read(FAULT_LOG_OP_MAX_SIZE, 0, nullptr, 0, 0);
  if (count <= 0 || size <= 0) return;
  HttpLogStdout("Http_Reset_Log : size[%d]\r\n", size);
  std::vector<char> rec(static_cast<std::size_t>(size));
  // With five records, "last only" starts at 4 and prints just "index(5)"; otherwise the loop runs
  // from 0 to 4. The shown number is one higher than the stored index.
  const int first = (options & 2) ? count - 1 : 0;
  for (int i = first; i < count; ++i) {
    // A record that cannot be read is skipped, and the numbering of the others does not shift.
    if (fault_log_read(i, 1, rec.data(), rec.size(), options & 1) < 0) continue;
    char head[64];
    std::snprintf(head, sizeof head, "index(%d)<BR>", i + 1);
    text += head;
    text += std::string(60, '*') + "<BR>";
    flush(false);
    std::string r(rec.data());
    std::size_t p = 0;
    while (p < r.size()) {
      // Accepts LF, CR LF and LF CR as line ends: "a\n\rb\r\nc" gives the lines a, b and c. A last
      // line without a line feed runs to the end of the text.
      std::size_t e = r.find('\n', p);
      if (e == std::string::npos) e = r.size();
      std::string l = r.substr(p, e - p);
      p = e + 1;
      if (p < r.size() && r[p] == '\r') ++p;  // a CR after a line feed
      if (!l.empty() && l.back() == '\r') l.pop_back();
      text += EscapeLine(l) + "<BR>";
      flush(false);
    }
  }
  flush(true);
}

int WebLoadTemplate(const char* name) {
  const std::string path = board::Path(std::string(HTTP_ROOT) + name);
  const int fd = MergeFileOpen(path.c_str(), O_RDONLY);
  if (fd < 0) {
    HttpLogStdout("wad file open error = [%s]\r\n", name);
    return 0;
  }
  struct stat st{};
  int result = 0;
  // The limit leaves room for the terminator written below; 2047 bytes fit, 2048 do not.
  if (fstat(fd, &st) != 0 || st.st_size > WEB_TEMPLATE_SIZE - 1) {
    HttpLogStdout("wad file size too big error = [%s]\r\n", name);
  } else if (MergeFileRead(fd, static_cast<int>(st.st_size), g_template) != st.st_size) {
    HttpLogStdout("wad file read size error = [%s]\r\n", name);
  } else {
    g_template[st.st_size] = 0;
    HttpLogStdout("wad file read success = [%s]\r\n", name);
    result = 1;
  }
  // Reached on success and on each failure after the open, so the descriptor does not leak.
  MergeFileClose(fd);
  return result;
}

const char* WebTemplate() { return g_template; }

void WebRegisterUpload() { HttpFileUploadRegister(WebUploadCallback); }

// Takes the file name out of an upload header line: "C:\docs\app.bin" in quotes gives app.bin, as
// the name starts after the last backslash and the closing quote is dropped. The result is 1 only
// for a name with a dot in it, but out is written either way.
int WebGetUploadFileName(const char* text, char* out) {
  const char* end = std::strstr(text, "\r\n");
  if (!end) end = text + std::strlen(text);
  const char* start = text;
  for (const char* p = text; p < end; ++p)
    if (*p == '\\') start = p + 1;
  std::string name(start, end);
  if (!name.empty() && name.front() == '"') name.erase(0, 1);
  if (!name.empty() && name.back() == '"') name.pop_back();
  // With the terminator this makes at most 128 bytes, which out must be able to hold.
  if (name.size() > 127) name.resize(127);
  std::memcpy(out, name.c_str(), name.size() + 1);
  HttpLog("Find name [%s] == > [%s]\r\n", text, out);
  return !name.empty() && name.find('.') != std::string::npos ? 1 : 0;
}

int Is_Connected(int socket) {
  sockaddr_storage a{};
  socklen_t l = sizeof a;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&a), &l) == 0) return 1;
  // Saved at once, because the logging call may change errno before it is tested.
  const int e = errno;
  HttpLog("Is_Connected [%d] error [%s]\r\n", socket, std::strerror(e));
  // Only ENOTCONN counts as disconnected; after other errors the caller goes on to send and gets
  // its error from there.
  return e == ENOTCONN ? 0 : 1;
}

int _HttpSafeSend(int socket, const void* data, int length, int flags) {
  if (!Is_Connected(socket)) return -1;
  // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE,
  // which by default ends the process. The result can be less than length.
  return static_cast<int>(send(socket, data, static_cast<std::size_t>(length), flags | MSG_NOSIGNAL));
}

// Compares only as far as the pattern goes, ignoring case: "ab?" matches "ABcd", since characters
// of the name beyond the pattern are not looked at. An empty pattern matches nothing.
int WebMatchPattern(const char* name, const char* pattern) {
  const std::size_t pl = std::strlen(pattern);
  if (pl == 0) {
    HttpLog("file compare error 2\r\n");
    return 0;
  }
  for (std::size_t i = 0; i < pl; ++i) {
    // Tested before the end of the name, so "ab*" also matches plain "ab".
    if (pattern[i] == '*') return 1;
    if (!name[i]) {
      HttpLog("file compare error 3\r\n");
      return 0;
    }
    if (pattern[i] == '?') continue;
    if (std::tolower(static_cast<unsigned char>(name[i])) != std::tolower(static_cast<unsigned char>(pattern[i])))
      return 0;
  }
  return 1;
}

// Gives the first match in directory order, which is not sorted. out receives the bare name
// without the directory and must hold 256 bytes; it stays untouched when nothing matches.
int WebFindFile(const char* dir, const char* pattern, char* out) {
  // std::filesystem reads large inode numbers on 32-bit systems too, where
  // a plain readdir or stat may refuse them.
  std::error_code ec;
  std::filesystem::directory_iterator it(board::Path(dir), ec);
  if (ec) return 0;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return 0;
    std::error_code kind;
    // Uses its own error code, so an entry that cannot be examined is skipped without ending the
    // whole search.
    if (!it->exists(kind) || it->is_directory(kind)) continue;
    const std::string name = it->path().filename().string();
    if (WebMatchPattern(name.c_str(), pattern)) {
      std::snprintf(out, 256, "%s", name.c_str());
      return 1;
    }
  }
  return 0;
}

int DeleteHomeFiles(const char* pattern) {
  char name[256];
  // Searches again from the start after each removal, and the guard bounds the number of rounds.
  for (int guard = 0; guard < 10000 && WebFindFile("/home", pattern, name); ++guard) {
    const std::string path = board::Path(std::string("/home/") + name);
    // A file that cannot be removed would be found again in the next round, so the loop stops
    // here.
    if (MergeFileRemove(path.c_str()) != 0) break;
  }
  return 1;
}
