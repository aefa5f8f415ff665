// Bytes from a web client through one server slot: byte 0 even, the
// request reader (request line, headers, form posts, page substitution);
// odd, the multipart parser behind a fixed upload header. Byte 0's bit 1
// turns the login on (no peer logged in), so that the login page and the
// password checks are reached. The pages, the store and the boot
// environment are a simulated board's; nothing leaves the process (the
// slot is one end of a socket pair, the restart and link actions do
// nothing).
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "mgmt/http_server.h"
#include "mgmt/web_pages.h"
#include "platform/board_info.h"
#include "platform/config_store.h"
#include "tests/support/sim_root.h"

namespace {

tkrb::test::SimRoot* g_root = nullptr;
std::uint64_t g_ms = 1000000;

// Each input a minute after the one before: login windows and slot
// time-outs see time pass, the same way on every run.
std::uint64_t Clock() { return g_ms; }
int LinkConfig(int, int* a, int* f, int* s) {
  if (a) *a = 1;
  if (f) *f = 1;
  if (s) *s = 1;
  return 1;
}
int StartLldp() { return 0; }
int Upload(int, std::uint32_t, const char*, std::uint8_t, const unsigned char*, int) { return 1; }

void Page(const std::string& name, const std::string& text) {
  std::ofstream(g_root->Path("/home/http/" + name), std::ios::binary) << text;
}

fuzz::Bytes Input(std::uint8_t mode, std::string_view s) {
  fuzz::Bytes b{mode};
  b.insert(b.end(), s.begin(), s.end());
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::WriteSeedsIfAsked({
      Input(0, "GET / HTTP/1.0\r\n\r\n"),
      Input(0, "GET /page.htm?x=1 HTTP/1.1\r\nHost: 10.10.10.20\r\nReferer: http://10.10.10.20/\r\n\r\n"),
      Input(0, "POST /index.htm HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
               "Content-Length: 27\r\n\r\nLOCATION=a%20b+c&SUBMIT=OK"),
      Input(2, "POST /password.htm HTTP/1.0\r\nContent-Length: 20\r\n\r\nPASSWORD=x&LOGIN=Go"),
      Input(0, "GET /log.htm HTTP/1.0\r\n\r\nGET /style.css HTTP/1.0\r\n\r\n"),
      Input(1, "--xyz\r\nContent-Disposition: form-data; name=\"F\"; filename=\"a.b\"\r\n"
               "Content-Type: application/octet-stream\r\n\r\ndata\r\n--xyz--\r\n"),
      Input(1, "--xyz\r\nContent-Disposition: form-data; name=\"T\"\r\n\r\n1\r\n--xyz\r\n"
               "Content-Disposition: form-data; name=\"F\"; filename=\"C:\\\\d\\\\p.bin\"\r\n\r\n"
               "\x00\x01\x02\r\n--xy\r\n--xyz--\r\n"),
  });
  fuzz::Isolate();
  g_root = fuzz::PoweredBoard();
  if (GW_OpenBootEnv() != 0 || ConfigParamInit() != 0) fuzz::Fail("no boot environment or store");
  std::filesystem::create_directories(g_root->Path("/home/http"));
  Page("index.htm", "INDEX $$LOCATION$$\n");
  Page("password.htm", "PASSWORD PAGE $$.PASSWORD$$\n");
  Page("style.css", "body{}\n");
  Page("logo.gif", "GIF89a");
  Page("web.js", "var v = \"$$LOCATION$$\";\n");
  Page("log.htm", "<P>%d records</P>%s|%s|%s %n %x %s\n");
  Page("page.htm", "<html><body><p>$$LOCATION$$ $$IPADDR$$ $$</p></body></html>\n");
  HttpSetClock(Clock);
  HttpSetPause([](int) {});
  HttpSetLogHook([](const char*) {});
  WebActionsRef() = WebActions{[](const char*) {}, [](int, int, int) {}, [](int) {}, LinkConfig, StartLldp};
  HttpPostRegister(DefaultWebPostCallback);
  HttpSubstRegister(WebSubstCallback);
  HttpFileUploadRegister(Upload);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_ms += 60000;
  // The login as the input asks, not as the one before left it.
  ConfigDeleteParam(WEB_PASSWORD_KEY);
  g_bAuthEnabled.store(size > 0 && (data[0] & 2) ? 1 : 0);
  g_dwAuthPeer = 0;
  WebSetLoginFails(0);
  HttpFuzzOne(data, size);
  for (int s = 0; s < HTTP_SLOTS; ++s)
    if (HttpSlot(s)->hssState != HTTPSOCKETSTATE_NOTINUSE) fuzz::Fail("a slot is left open");
  return 0;
}
