// The gateway's pages: the variables they show, what a submitted form
// does, the fault-log page, the upload callback's registration, and file
// and socket helpers the web server and the downloads share. Runs on
// _HttpThread.
#pragma once

#include <atomic>
#include <cstdint>

#include "mgmt/http_server.h"
#include "mgmt/mgmt_services.h"

// The web password in its stored (salted one-way) form.
inline constexpr const char* WEB_PASSWORD_KEY = "$PWVAL";
// The FTP password of the downloads; a '$' key, so secret like every one.
inline constexpr const char* FTP_PASSWORD_KEY = "UPGR_FTPPASSWD";
// The call-server address the boot environment gets with a fixed address.
inline constexpr const char* WEB_FIXED_SERVER_ADDR = GW_FIXED_SERVER_ADDR;
inline constexpr int WEB_TEMPLATE_SIZE = 2048;
inline constexpr int WEB_BOOTVER_MAX = 51;

// Held form values between the fields of a post and its end action.
extern std::uint8_t g_bAutoNegoWr;
extern std::uint8_t g_bFullWr;
extern std::uint8_t g_b100MBWr;
extern std::uint8_t g_bLldpWr;
extern std::uint8_t g_bLldpMedWr;

// 1 for a setting whose value is never shown, printed or substituted.
int WebIsSecretKey(const char* name);

int WebSubstCallback(HttpSubstVar* var);
int DefaultWebPostCallback(HttpSocket* slot, HttpPostVars* vars, void* unused);
int mnt_ConfigSetParam(const char* name, const char* value);
int WebLogView(HttpSocket* slot, HttpPostVars* vars);
// The log page for a GET of log.htm: no options, no records. A descriptor
// positioned at 0, or -1 when the template cannot be read.
int WebLogPageForGet();
void Http_Reset_Log(char* buffer, int options, int fd);
int WebLoadTemplate(const char* name);
const char* WebTemplate();
void WebRegisterUpload();
int WebGetUploadFileName(const char* text, char* out);
int Is_Connected(int socket);
int _HttpSafeSend(int socket, const void* data, int length, int flags);
int DeleteHomeFiles(const char* pattern);
int WebMatchPattern(const char* name, const char* pattern);
int WebFindFile(const char* dir, const char* pattern, char* out);

// 1 when word is the web password; a match of the old checksum form
// stores the salted form at once. Counts wrong words in a row.
int WebCheckPassword(const char* word);
int WebLoginFails();
void WebSetLoginFails(int n);

// Test seams: the restart, the LAN link functions and the LLDP start.
struct WebActions {
  void (*reset)(const char* reason);
  void (*phy_manual)(int lan, int full, int speed100);
  void (*phy_autonego)(int lan);
  int (*phy_config)(int lan, int* auto_nego, int* full, int* speed100);
  int (*start_lldp)();
};
WebActions& WebActionsRef();
void WebActionsReset();
