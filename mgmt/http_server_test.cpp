// The web server stepped pass by pass on its own clock, with clients on
// loopback (127.0.0.1 and 127.0.0.2 are two peers), the page logic behind
// it, and recording upload and post callbacks.
#include "mgmt/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/sim/sim_board.h"
#include "mgmt/lldp_state.h"
#include "mgmt/merge_file.h"
#include "mgmt/mgmt_services.h"
#include "mgmt/download.h"
#include "mgmt/web_pages.h"
#include "platform/board_info.h"
#include "platform/bootenv.h"
#include "platform/config_store.h"
#include "platform/secret.h"
#include "tests/support/sim_root.h"

namespace {

// Milliseconds, moved only by the tests, so delays and time-outs run out exactly when a test says
// so. The value is not set back between tests: time only goes forward for whatever the server
// remembers.
std::atomic<std::uint64_t> g_ms{1000000};
std::uint64_t FakeClock() { return g_ms.load(); }
void NoPause(int) {}
std::vector<std::string> g_log;
void Collect(const char* line) { g_log.emplace_back(line); }

// One call of the upload callback. Name and data are copied into strings, so a test can look at
// them after the callback has returned, whatever becomes of the buffers it was given.
struct Piece {
  int kind;
  std::uint32_t number;
  std::string name;
  std::uint8_t flags;
  std::string data;
};
std::vector<Piece> g_pieces;
// What the recording callback returns: 1 leads the client to upsuccess.htm, 0 to upfail.htm. The
// fixture sets it back to 1 for each test.
int g_uploadAnswer = 1;
// A null name or null data is recorded as an empty string, so a call without data can be recorded
// like the others.
int RecordUpload(int kind, std::uint32_t number, const char* name, std::uint8_t flags, const unsigned char* data,
                 int len) {
  g_pieces.push_back({kind, number, name ? name : "", flags,
                      data ? std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len)) : ""});
  return g_uploadAnswer;
}

std::vector<std::string> g_calls;
void RecReset(const char* reason) { g_calls.push_back(std::string("reset ") + reason); }
void RecManual(int lan, int full, int speed) {
  g_calls.push_back("manual " + std::to_string(lan) + " " + std::to_string(full) + " " + std::to_string(speed));
}
void RecAuto(int lan) { g_calls.push_back("auto " + std::to_string(lan)); }
// The link state reported to the page logic, in the order auto-negotiation, full duplex, speed.
// {0, 1, 0} reads as DISABLED, FULL, 10MBPS on the pages.
int g_link[3] = {1, 1, 1};
// The LAN number is ignored, and a null pointer means that the caller does not want that value.
int RecConfig(int, int* a, int* f, int* s) {
  if (a) *a = g_link[0];
  if (f) *f = g_link[1];
  if (s) *s = g_link[2];
  return 1;
}
int RecLldp() {
  g_calls.push_back("lldp start");
  return 0;
}

std::vector<std::string> g_posted;
// Takes the place of DefaultWebPostCallback. While it is registered nothing is stored and no login
// happens, so tests call Login() before they register it.
int RecordPost(HttpSocket*, HttpPostVars* v, void*) {
  for (int i = 0; i < v->iCount; ++i) g_posted.push_back(std::string(v->axPairs[i].pcName) + "=" + v->axPairs[i].pcValue);
  return 0;
}

// status 0 and length -1 mean that the reply had no such value, which keeps a missing answer apart
// from an announced length of 0.
struct Reply {
  std::string raw, head, body;
  int status = 0;
  long length = -1;
};

// The head runs up to and including the first blank line and the rest is the body. Without a blank
// line only raw is filled, so an empty or cut reply fails a status check with 0.
Reply Parse(const std::string& raw) {
  Reply r;
  r.raw = raw;
  const auto he = raw.find("\r\n\r\n");
  if (he == std::string::npos) return r;
  r.head = raw.substr(0, he + 4);
  r.body = raw.substr(he + 4);
  std::sscanf(raw.c_str(), "HTTP/1.0 %d", &r.status);
  const auto cl = r.head.find("Content-length: ");
  // 16 is the length of "Content-length: ", so the number starts right behind it; stol stops at
  // the line end.
  if (cl != std::string::npos) r.length = std::stol(r.head.substr(cl + 16));
  return r;
}

constexpr const char* kPage =
    "<html><body><p>$$LOCATION$$</p></body></html>\n";  // substituted in tests

class Web : public ::testing::Test {
 protected:
  // The address file is written before PowerOn, and the boot environment is opened before the
  // configuration. The hooks, callbacks and flags are process-wide and may hold what an earlier
  // test left, so each is set here before HttpServerOpen starts listening.
  Web() : root_(tkrb::test::QuietOptions()) {
    board::sim::WriteFileAtomic(root_.Path("/sim/board.conf"),
                                "ip = 10.10.10.20\nnetmask = 255.255.255.0\ngateway = 10.10.10.1\n");
    EXPECT_EQ(root_.sim().PowerOn(), 0);
    bootenv_forget();
    EXPECT_EQ(GW_OpenBootEnv(), 0);
    EXPECT_EQ(ConfigParamInit(), 0);
    Page("index.htm", "INDEX $$LOCATION$$\n");
    // The variable shows Y once a password is set, so the body tells both that this page was
    // served and what state it saw.
    Page("password.htm", "PASSWORD PAGE $$.PASSWORD$$\n");
    Page("style.css", "body{}\n");
    Page("logo.gif", "GIF89a");
    Page("web.js", "var v = \"$$LOCATION$$\";\n");
    // Only the first %d and the three %s are places to fill. The trailing %n %x %s must come out
    // as plain text, which shows that the template is not used as a printf format.
    Page("log.htm", "<P>%d records</P>%s|%s|%s %n %x %s\n");
    Page("page.htm", kPage);
    // The folder and the link out of the root both carry an accepted suffix, so they get past the
    // file type check and are refused for what they are.
    std::filesystem::create_directories(root_.Path("/home/http/dir.htm"));
    std::filesystem::create_symlink("/etc/passwd", root_.Path("/home/http/out.htm"));
    g_log.clear();
    g_pieces.clear();
    g_calls.clear();
    g_posted.clear();
    g_uploadAnswer = 1;
    HttpSetClock(FakeClock);
    HttpSetPause(NoPause);
    HttpSetLogHook(Collect);
    WebActionsRef() = WebActions{RecReset, RecManual, RecAuto, RecConfig, RecLldp};
    HttpPostRegister(DefaultWebPostCallback);
    HttpSubstRegister(WebSubstCallback);
    HttpFileUploadRegister(RecordUpload);
    g_bAuthEnabled.store(0);
    g_dwAuthPeer = 0;
    WebSetLoginFails(0);
    g_link[0] = g_link[1] = g_link[2] = 1;
    EXPECT_EQ(HttpServerOpen(), 0);
  }
  // The slots are closed while the fake clock and hooks still stand. root_ is destroyed after this
  // body, so the simulated files outlive the server's connections.
  ~Web() override {
    HttpServerCloseAll();
    HttpSetClock(nullptr);
    HttpSetPause(nullptr);
    HttpSetLogHook(nullptr);
    WebActionsReset();
    HttpFileUploadRegister(WebUploadCallback);
  }

  void Page(const std::string& name, const std::string& text) {
    std::ofstream(root_.Path("/home/http/" + name), std::ios::binary) << text;
  }
  // Opens a client whose source address is chosen by the caller, which is how a test becomes a
  // second peer. The kernel completes the connection from the listen queue, so connect returns
  // although no server pass has run yet.
  static int Connect(const char* from = "127.0.0.1") {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    // The port is still 0 here, so the kernel picks a free one. The same structure is then
    // refilled with the server's address for connect.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    a.sin_port = htons(HTTP_PORT);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  // MSG_NOSIGNAL turns a write to a connection the server has closed into a failed check instead
  // of a SIGPIPE that would end the test program.
  static void Send(int fd, const std::string& t) { ASSERT_EQ(send(fd, t.data(), t.size(), MSG_NOSIGNAL), (ssize_t)t.size()); }
  // Steps passes until the server closes the connection (or passes run
  // out): what the client received.
  static std::string Drain(int fd, int passes = 400) {
    std::string got;
    char buf[8192];
    // The fake clock stands still during these passes, so a held login or an idle time-out does
    // not run out in here; a test moves g_ms before it calls.
    for (int i = 0; i < passes; ++i) {
      HttpServerPass(0);
      for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          got.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        // 0 is the server's close, the normal end of a reply. A negative result means nothing to
        // read at the moment, so the next pass gets its turn.
        if (n == 0) {
          close(fd);
          return got;
        }
        break;
      }
    }
    // The descriptor is closed on both ways out, so a caller must not use it after Drain.
    close(fd);
    return got;
  }
  // The whole request is written before the first pass and waits in the socket buffer, so client
  // and server can share one thread. Requests larger than a few kilobytes are sent in steps by the
  // tests themselves.
  Reply Ask(const std::string& request, const char* from = "127.0.0.1") {
    const int fd = Connect(from);
    Send(fd, request);
    return Parse(Drain(fd));
  }
  Reply Get(const std::string& path, const char* from = "127.0.0.1") {
    return Ask("GET " + path + " HTTP/1.0\r\n\r\n", from);
  }
  // The length is counted from the body as encoded. extra is put in front of the other headers as
  // it is, so each line in it has to bring its own "\r\n".
  static std::string Form(const std::string& body, const std::string& extra = "") {
    return "POST /x.htm HTTP/1.0\r\n" + extra + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // The expected body of a redirect. It is a page with a refresh tag under status 200, not a 3xx
  // answer, so tests compare bodies to see where a client is sent.
  static std::string Redirect(const std::string& target) {
    return "<html><head>\r\n<meta http-equiv=\"refresh\" content=\"0; URL=" + target +
           "\">\r\n<title></title></head><body></body></html>\r\n";
  }
  static std::string Key(const char* name) {
    char v[200] = "";
    return ConfigGetParam(name, v, sizeof v) == CONFIG_OK ? v : "<none>";
  }
  // Looks through everything logged since g_log was last cleared, so a test that needs a fresh
  // line has to clear the log first.
  static bool Logged(const std::string& text) {
    for (const auto& l : g_log)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Stores the form made by secret_make, not the password itself, and turns authentication on. No
  // peer is logged in by this; Login() does that through a real post.
  void SetPassword(const char* pw) {
    char form[SECRET_FORM_SIZE];
    ASSERT_GT(secret_make(pw, form, sizeof form), 0);
    ConfigSetParam(WEB_PASSWORD_KEY, form);
    g_bAuthEnabled.store(1);
  }
  void Login(const char* from = "127.0.0.1") {
    const Reply r = Ask(Form(".PASSWORD=secret1&.REDIRECT=index.htm"), from);
    ASSERT_EQ(r.body, Redirect("index.htm"));
  }

  tkrb::test::SimRoot root_;
};

// The head of a 200 reply up to the length. Tests append the number and the content type, so the
// order of the header lines is checked too.
constexpr const char* kHead =
    "HTTP/1.0 200 OK\r\nCache-control: no-cache\r\nPragma: no-cache\r\nExpires: \"Mon, 06 Jan 1990 00:00:01 "
    "GMT\"\r\nContent-length: ";

TEST_F(Web, GetAnswersFilesAndRefusesWithAStatus) {
  // body_start is compared with the beginning of the body and line may stand anywhere in a log
  // entry. The second case shows that the method may be in lower case and that the query is cut
  // off before the file is looked up.
  struct Case {
    const char* request;
    int status;
    const char* body_start;
    const char* line;
  } cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", 200, "INDEX", "Http GET for file index.htm"},
      {"get /style.css?x=1 HTTP/1.0\r\n\r\n", 200, "body{}", "Http GET for file style.css"},
      {"GET /x.txt HTTP/1.0\r\n\r\n", 404, "<html>", "Unknown file type :x.txt"},
      {"GET /x HTTP/1.0\r\n\r\n", 404, "<html>", "Unknown file type :x"},
      {"GET /missing.htm HTTP/1.0\r\n\r\n", 404, "<html>", "Error! Http file not found"},
      {"GET /../etc/passwd.htm HTTP/1.0\r\n\r\n", 403, "<html>", "Unknown file type"},
      {"GET /out.htm HTTP/1.0\r\n\r\n", 403, "<html>", "Http file refused"},
      {"GET /dir.htm HTTP/1.0\r\n\r\n", 403, "<html>", "Http file refused"},
      {"PUT /index.htm HTTP/1.0\r\n\r\n", 501, "<html>", "Error! Http unknown request PUT"},
      {"\r\n\r\n", 400, "<html>", "unable to decode request"},
      {"GET \r\n\r\n", 400, "<html>", "get without a filename"},
  };
  for (const Case& c : cases) {
    g_log.clear();
    const Reply r = Ask(c.request);
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_EQ(r.body.rfind(c.body_start, 0), 0u) << c.request << r.raw;
    EXPECT_TRUE(Logged(c.line)) << c.request;
  }
  // A name that makes the path longer than 127 characters is refused, not
  // cut to something else.
  std::string name(127 - 11 - 8, 'a');
  // 11 characters of "/home/http/", 108 letters and 9 more make 128, and the name also climbs with
  // "..", which is refused for a short name as well.
  EXPECT_EQ(Get("/" + name + "/../x.gif").status, 403);
  // 11 + 112 + 4 = 127 passes the length check and ends in a plain 404; one letter more makes 128
  // and a 403.
  EXPECT_EQ(Get("/" + std::string(127 - 11 - 4, 'b') + ".gif").status, 404) << "127 characters: looked up";
  EXPECT_EQ(Get("/" + std::string(127 - 11 - 3, 'b') + ".gif").status, 403) << "128 characters";
}

TEST_F(Web, PagesAnnounceTheirSizePlusTheGrowthOrAtLeast512AndSendExactlyThat) {
  // 100 bytes with one variable whose value is 20 characters longer.
  std::string page = "$$LOCATION$$" + std::string(88, 'p');
  Page("p100.htm", page);
  // "$$LOCATION$$" is 12 characters and the value 32, so the page grows by 20. That is less than
  // 512, so 512 is added to the file's size: 100 + 512 = 612.
  ConfigSetParam("LOCATION", std::string(32, 'v').c_str());
  Reply r = Get("/p100.htm");
  EXPECT_EQ(r.head, std::string(kHead) + "612\r\nContent-type: text/html\r\n\r\n");
  // 32 + 88 = 120 bytes of page leave 612 - 120 = 492 carriage returns, which bring the body up to
  // the announced length.
  EXPECT_EQ(r.body, std::string(32, 'v') + std::string(88, 'p') + std::string(492, '\r'));

  // Growth beyond 512: the announcement follows it and no filler is sent.
  std::string many;
  for (int i = 0; i < 40; ++i) many += "[$$LOCATION$$]";
  Page("grow.htm", many);
  r = Get("/grow.htm");
  // Each variable grows by 20, so 40 of them add 800. The file has 40 * 14 = 560 bytes, and 1360
  // is both announced and sent.
  const long grow = 40 * (32 - 12);
  EXPECT_EQ(r.length, static_cast<long>(many.size()) + grow);
  EXPECT_EQ(static_cast<long>(r.body.size()), r.length);
  EXPECT_EQ(r.body.find('\r'), std::string::npos);

  // An image is sent as it is, with no filler.
  r = Get("/logo.gif");
  EXPECT_EQ(r.head, std::string(kHead) + "6\r\nContent-type: image/gif\r\n\r\n");
  EXPECT_EQ(r.body, "GIF89a");
}

TEST_F(Web, SubstitutionAcrossChunksEscapesAndNeverRepeats) {
  // A variable straddling the first 1536-byte piece is filled whole.
  ConfigSetParam("LOCATION", "here");
  // The variable starts at 1530, so its first six characters, "$$LOCA", end the first piece and
  // the rest opens the second. Filling each piece on its own would miss the name.
  std::string page = std::string(1530, 'x') + "$$LOCATION$$" + std::string(10, 'y');
  Page("split.htm", page);
  Reply r = Get("/split.htm");
  EXPECT_EQ(r.body.substr(0, 1530 + 4 + 10), std::string(1530, 'x') + "here" + std::string(10, 'y'));

  // The escaping follows the file type: entities in a page, \x codes in a script. In the last case
  // the value itself looks like a variable and must come out as text, as filled-in values are not
  // searched again.
  struct Case {
    const char* file;
    const char* value;
    const char* shown;
  } cases[] = {
      {"/page.htm", "<script>\"a'&", "&lt;script&gt;&quot;a&#39;&amp;"},
      {"/web.js", "\";alert(1)//<", "\\x22;alert(1)//\\x3c"},
      {"/page.htm", "$$UTILNAME$$", "$$UTILNAME$$"},
  };
  for (const Case& c : cases) {
    ConfigSetParam("LOCATION", c.value);
    r = Get(c.file);
    EXPECT_NE(r.body.find(c.shown), std::string::npos) << c.value << " in " << r.body;
  }
  // Secret keys are never substituted.
  ConfigSetParam("SHAREDKEY", "topsecret");
  ConfigSetParam("SRTPKEY11", "topsecret");
  SetPassword("secret1");
  // With authentication on, Get would bring the password page. Turning it off lets leak.htm be
  // served while the password form stays in the store.
  g_bAuthEnabled.store(0);
  Page("leak.htm", "[$$$PWVAL$$][$$SHAREDKEY$$][$$SRTPKEY11$$][$$IPSECKEY$$]");
  r = Get("/leak.htm");
  // Four empty pairs of brackets are 8 characters, and the filler begins right after them.
  EXPECT_EQ(r.body.substr(0, 12), "[][][][]\r\r\r\r");
  // An unclosed "$$" at the end of a file goes as it stands.
  Page("open.htm", "a$$b");
  EXPECT_EQ(Get("/open.htm").body.substr(0, 4), "a$$b");
}

TEST_F(Web, PostsRedirectOnlyToPlainPagesOfTheRoot) {
  struct Case {
    const char* target;
    const char* shown;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"lanset.htm", "lanset.htm"},
      {"/lldp_conf.htm", "/lldp_conf.htm"},
      {"x.txt", "index.htm"},
      {"\"><script>alert(1)</script>.htm", "index.htm"},
      {"http://evil/x.htm", "index.htm"},
      {"a/b.htm", "index.htm"},
  };
  for (const Case& c : cases) {
    std::string enc;
    for (const char* p = c.target; *p; ++p) {
      char h[4];
      // Each character is sent as a %XX code, so an '&', '=' or quote in a target cannot split the
      // form and reaches the check unchanged. The buffer holds '%', two digits and the end mark.
      std::snprintf(h, sizeof h, "%%%02X", static_cast<unsigned char>(*p));
      enc += h;
    }
    // There is no login here: fields whose name starts with '.' are taken from any peer, so
    // .REDIRECT works without one.
    const Reply r = Ask(Form(".REDIRECT=" + enc));
    // A redirect announces exactly its own size; the 512 added to pages with variables does not
    // apply to it.
    EXPECT_EQ(r.head, std::string(kHead) + std::to_string(Redirect(c.shown).size()) +
                          "\r\nContent-type: text/html\r\n\r\n");
    EXPECT_EQ(r.body, Redirect(c.shown)) << c.target;
  }
  // A body without '=' has no pair: no callback, a redirect to "/".
  HttpPostRegister(RecordPost);
  EXPECT_EQ(Ask(Form("nothing")).body, Redirect("/"));
  EXPECT_TRUE(g_posted.empty());
}

TEST_F(Web, UrlEncodedPairsDecodeInOrderAndBadOnesApplyNothing) {
  SetPassword("secret1");
  // The login has to come before RecordPost is registered, since the default callback is what
  // checks the password.
  Login();
  HttpPostRegister(RecordPost);
  // '+' becomes a space and %41 an 'A'. The last field has no '=' and is left out without an
  // error.
  Ask(Form("x=a+b%41&a=1&b"));
  EXPECT_EQ(g_posted, (std::vector<std::string>{"x=a bA", "a=1"}));
  g_posted.clear();
  std::string many;
  // 51 pairs, one above the limit of 50. The surplus pair is dropped and the first 50, k0 to k49,
  // still arrive.
  for (int i = 0; i < 51; ++i) many += (i ? "&" : "") + std::string("k") + std::to_string(i) + "=v";
  Ask(Form(many));
  ASSERT_EQ(g_posted.size(), 50u);
  EXPECT_EQ(g_posted.back(), "k49=v");
  g_posted.clear();
  // An empty name, an escape that is not hexadecimal and an escape cut short. Each follows a good
  // pair that must not arrive either, so the whole body has to be decoded before the callback is
  // run.
  for (const char* bad : {"LOCATION=x&=y", "LOCATION=x&y=%zz", "LOCATION=x&y=%4"}) {
    EXPECT_EQ(Ask(Form(bad)).status, 400) << bad;
  }
  EXPECT_TRUE(g_posted.empty());
}

TEST_F(Web, OnlyTheAuthenticatedPeerChangesStateAndOthersSeeThePasswordPage) {
  // No password: only a first password and '.' fields are taken.
  EXPECT_EQ(Ask(Form("LOCATION=a&REDIRECT=index.htm")).body, Redirect("password.htm"));
  EXPECT_EQ(Key("LOCATION"), "<none>");
  EXPECT_TRUE(Logged("Http POST var [LOCATION] skipped - not authenticated"));
  g_log.clear();
  // With no password set, NEWPASSWORD is taken from a peer that is not logged in. Setting it turns
  // authentication on but does not log that peer in, as the next page request shows.
  EXPECT_EQ(Ask(Form("NEWPASSWORD=secret1")).body, Redirect("index.htm"));
  EXPECT_EQ(g_bAuthEnabled.load(), 1);
  EXPECT_TRUE(secret_check("secret1", Key(WEB_PASSWORD_KEY).c_str()));
  // The plain password must not turn up in any log line, neither from the field nor from storing
  // it.
  for (const auto& l : g_log) EXPECT_EQ(l.find("secret1"), std::string::npos) << l;

  // Before a login every page is the password page; images are served.
  EXPECT_EQ(Get("/index.htm").body.rfind("PASSWORD PAGE Y", 0), 0u);
  EXPECT_EQ(Get("/logo.gif").body, "GIF89a");
  Ask(Form(".PASSWORD=wrong&.REDIRECT=index.htm"));
  EXPECT_TRUE(Logged("password did not match"));
  Login();
  EXPECT_TRUE(Logged("Http authenticated node 127.0.0.1"));
  EXPECT_EQ(Get("/index.htm").body.rfind("INDEX", 0), 0u);
  // The other peer still gets the password page and cannot change state.
  EXPECT_EQ(Get("/index.htm", "127.0.0.2").body.rfind("PASSWORD PAGE", 0), 0u);
  EXPECT_EQ(Ask(Form("LOCATION=b", ""), "127.0.0.2").body, Redirect("password.htm"));
  EXPECT_EQ(Key("LOCATION"), "<none>");
  EXPECT_EQ(Ask(Form("LOCATION=c&REDIRECT=index.htm")).body, Redirect("index.htm"));
  EXPECT_EQ(Key("LOCATION"), "c");

  // The window: renewed by each request, over 300 s after the last one.
  g_ms += 299 * 1000;
  EXPECT_EQ(Get("/index.htm").body.rfind("INDEX", 0), 0u);
  // Counted from the request above, this is 301 s. The login ends in a pass without any request,
  // so it does not take a visitor to notice the time-out.
  g_ms += 301 * 1000;
  HttpServerPass(0);
  EXPECT_TRUE(Logged("Authentication period timeout"));
  EXPECT_EQ(Get("/index.htm").body.rfind("PASSWORD PAGE", 0), 0u);
  // logout ends it at once.
  Login();
  EXPECT_EQ(Get("/logout.htm").body.rfind("PASSWORD PAGE", 0), 0u);
  // The console's clearpw turns authentication off.
  HttpAuthOff();
  EXPECT_EQ(Get("/index.htm", "127.0.0.2").body.rfind("INDEX", 0), 0u);
}

TEST_F(Web, PostsFromAnotherSiteAreRefused) {
  SetPassword("secret1");
  Login();
  struct Case {
    const char* header;
    int status;
  } cases[] = {
      {"Origin: http://evil.example\r\n", 403},
      {"Origin: null\r\n", 403},
      {"Referer: http://10.0.0.9/x.htm\r\n", 403},
      {"origin: http://127.0.0.1\r\nReferer: http://127.0.0.1:80/lanset.htm\r\n", 200},
  };
  for (const Case& c : cases) {
    // A value left by an earlier case would look like a post that was accepted.
    ConfigDeleteParam("LOCATION");
    const Reply r = Ask(Form("LOCATION=z&REDIRECT=index.htm", c.header));
    EXPECT_EQ(r.status, c.status) << c.header;
    EXPECT_EQ(Key("LOCATION"), c.status == 200 ? "z" : "<none>") << c.header;
  }
}

TEST_F(Web, AfterThreeWrongPasswordsEachLoginWaitsTheConsoleDelay) {
  SetPassword("secret1");
  for (int i = 0; i < 3; ++i) Ask(Form(".PASSWORD=bad"));
  EXPECT_EQ(WebLoginFails(), 3);
  // The first three failures are answered at once. From then on the wait doubles with each one:
  // 2000 ms at three failures, 4000 at four and 8000 at five.
  for (int hold : {2000, 4000}) {
    const int fd = Connect();
    Send(fd, Form(".PASSWORD=bad"));
    // The passes let the server read the post and start the wait at the present clock value,
    // before the clock is moved.
    for (int i = 0; i < 20; ++i) HttpServerPass(0);
    char c;
    EXPECT_EQ(recv(fd, &c, 1, MSG_DONTWAIT), -1) << "answered before the delay";
    // One millisecond short of the wait there is still nothing to read; -1 also says that the
    // connection is open, as a close would give 0.
    g_ms += hold - 1;
    HttpServerPass(0);
    EXPECT_EQ(recv(fd, &c, 1, MSG_DONTWAIT), -1);
    g_ms += 1;
    // A wrong password gets the same redirect as a right one, so the fail count below, not the
    // body, tells them apart.
    EXPECT_EQ(Parse(Drain(fd)).body, Redirect("index.htm"));
  }
  EXPECT_EQ(WebLoginFails(), 5);
  const int fd = Connect();
  Send(fd, Form(".PASSWORD=secret1"));
  for (int i = 0; i < 20; ++i) HttpServerPass(0);
  // The right password has to wait as well, here 8 s. That is longer than the 6 s after which an
  // idle connection gets a 408, so a held login must not be ended by the idle limit.
  g_ms += 8000;
  Drain(fd);
  EXPECT_EQ(WebLoginFails(), 0);
  EXPECT_EQ(g_dwAuthPeer, 0x7F000001u);
}

TEST_F(Web, RequestLimitsSplitSlowLongAndIdle) {
  // Split and slow: one byte a pass still makes a request.
  int fd = Connect();
  for (char c : std::string("GET /style.css HTTP/1.0\r\n\r\n")) {
    Send(fd, std::string(1, c));
    HttpServerPass(0);
  }
  EXPECT_EQ(Parse(Drain(fd)).body, "body{}\n");
  // 1800 bytes are taken, more are not.
  const std::string ok = "GET /style.css HTTP/1.0\r\nX: " + std::string(1800 - 32, 'a') + "\r\n\r\n";
  ASSERT_EQ(ok.size(), 1800u);
  EXPECT_EQ(Ask(ok).status, 200);
  // The same excess gets two answers: 501 when the request word is not known, as here, and 413
  // behind a known one.
  EXPECT_EQ(Ask(std::string(1801, 'G')).status, 501);
  EXPECT_EQ(Ask("GET /style.css" + std::string(1790, 'a')).status, 413);
  EXPECT_EQ(Ask(Form(std::string(1800, 'a'))).status, 413);
  // A length whose sum with the header would overflow is as much too long.
  EXPECT_EQ(Ask("POST /x.htm HTTP/1.0\r\nContent-Length: 9223372036854775807\r\n\r\nA=1").status, 413);
  // Idle: a 408 between 5 and 6 s, with nothing else happening.
  fd = Connect();
  Send(fd, "GET /sty");
  // The half request has to be read before the clock moves, so that the idle time runs from here.
  for (int i = 0; i < 5; ++i) HttpServerPass(0);
  g_ms += 5000;
  HttpServerPass(0);
  char c;
  EXPECT_EQ(recv(fd, &c, 1, MSG_DONTWAIT), -1);
  g_ms += 1000;
  EXPECT_EQ(Parse(Drain(fd)).status, 408);
  EXPECT_TRUE(Logged("Http socket timeout expired"));
}

TEST_F(Web, AFourthConnectionWaitsForAFreeSlot) {
  // The kernel accepts four connections, but the server has slots for three. The fourth client can
  // connect and even send; its bytes wait in the kernel until a slot is free.
  int fds[4];
  for (int& fd : fds) fd = Connect();
  for (int i = 0; i < 5; ++i) HttpServerPass(0);
  int used = 0;
  // Slot 0 is left out of the count of client connections.
  for (int i = 1; i < HTTP_SLOTS; ++i) used += HttpSlot(i)->hssState != HTTPSOCKETSTATE_NOTINUSE;
  EXPECT_EQ(used, 3);
  Send(fds[0], "GET /logo.gif HTTP/1.0\r\n\r\n");
  Send(fds[3], "GET /logo.gif HTTP/1.0\r\n\r\n");
  // The reply to the first client ends with the server's close, which frees the slot that the
  // fourth connection needs. The two silent clients keep theirs throughout.
  EXPECT_EQ(Parse(Drain(fds[0])).body, "GIF89a");
  EXPECT_EQ(Parse(Drain(fds[3])).body, "GIF89a");
  close(fds[1]);
  close(fds[2]);
}

// Builds a complete multipart post. The plain fields come first, so their values are known when
// the file begins, and an empty file_field leaves the file part out. The length counts from the
// first boundary to the end of the closing one.
std::string Multipart(const std::string& boundary, const std::vector<std::pair<std::string, std::string>>& fields,
                      const std::string& file_field = "", const std::string& file = "",
                      const std::string& filename = "C:\\dir\\a.rom") {
  std::string body;
  for (const auto& [n, v] : fields)
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + n + "\"\r\n\r\n" + v + "\r\n";
  if (!file_field.empty())
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + file_field + "\"; filename=\"" +
            filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + file + "\r\n";
  body += "--" + boundary + "--\r\n";
  return "POST /upload.htm HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=" + boundary +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(Web, UploadsArriveInPiecesOf1024AndALastPiece) {
  SetPassword("secret1");
  Login();
  const std::string boundary(40, 'B');
  std::string file(5000, 0);
  // Steps of 7 run through all 256 byte values, among them zero, CR and LF, so the content must be
  // carried by length and not as text.
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7);
  // With answer 0 the receiver still gets all four pieces; only the page at the end changes.
  for (int answer : {1, 0}) {
    g_pieces.clear();
    g_uploadAnswer = answer;
    const int fd = Connect();
    const std::string req = Multipart(boundary, {{"QOFPT_UPLOAD", "3"}}, "FILE", file);
    // Writes of 700 bytes do not line up with the pieces of 1024, so the server has to gather data
    // over several passes.
    for (std::size_t off = 0; off < req.size(); off += 700) {
      Send(fd, req.substr(off, 700));
      HttpServerPass(0);
    }
    EXPECT_EQ(Parse(Drain(fd)).body, Redirect(answer ? "upsuccess.htm" : "upfail.htm"));
    ASSERT_EQ(g_pieces.size(), 4u);
    std::string joined;
    // 3 * 1024 + 1928 = 5000: the last piece may be larger than 1024, so a receiver must go by the
    // length it is given. Flag 1 marks the first piece and 2 the last.
    const int sizes[] = {1024, 1024, 1024, 1928};
    const int flags[] = {1, 0, 0, 2};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(g_pieces[i].data.size(), static_cast<std::size_t>(sizes[i]));
      EXPECT_EQ(g_pieces[i].flags, flags[i]);
      EXPECT_EQ(g_pieces[i].kind, 1);
      // The number comes from the QOFPT_UPLOAD field, which stands before the file in the body.
      EXPECT_EQ(g_pieces[i].number, 3u);
      EXPECT_EQ(g_pieces[i].name, "C:\\dir\\a.rom");
      joined += g_pieces[i].data;
    }
    EXPECT_EQ(joined, file);
  }
  // A small upload in one write ends at once, as one piece with both bits.
  g_pieces.clear();
  g_uploadAnswer = 1;
  EXPECT_EQ(Ask(Multipart("xyz", {}, "IMAGE_UPLOAD", "tiny", "QX47W_new.rom")).body, Redirect("upsuccess.htm"));
  ASSERT_EQ(g_pieces.size(), 1u);
  EXPECT_EQ(g_pieces[0].flags, 3);
  EXPECT_EQ(g_pieces[0].kind, 0);
  EXPECT_EQ(g_pieces[0].data, "tiny");
}

TEST_F(Web, AnUploadEndedEarlyIsToldOnceAndOthersUploadNothing) {
  SetPassword("secret1");
  Login();
  const std::string req = Multipart("xyz", {}, "FILE", std::string(5000, 'd'));
  // The peer stops sending: at the time-out the receiver hears once.
  int fd = Connect();
  // Only part of the announced body is sent and the socket stays open, so the end has to come from
  // the idle time-out and not from a close.
  Send(fd, req.substr(0, 3000));
  for (int i = 0; i < 10; ++i) HttpServerPass(0);
  g_ms += 6000;
  Drain(fd, 5);
  // Several passes follow the time-out, yet there is one notice of the end. It carries no data, so
  // a receiver has to go by the flag to drop what it has.
  ASSERT_EQ(g_pieces.size(), 2u);
  EXPECT_EQ(g_pieces[0].flags, 1);
  EXPECT_EQ(g_pieces[1].flags, HTTP_UPLOAD_ABORTED);
  EXPECT_TRUE(g_pieces[1].data.empty());
  // Another peer's file field is passed over whatever its name.
  g_pieces.clear();
  // The leading '.' that lets a plain field through without a login does not do so for a file, and
  // .REDIRECT does not lead past the password page.
  EXPECT_EQ(Ask(Multipart("xyz", {{".REDIRECT", "index.htm"}}, ".x", "data"), "127.0.0.2").body,
            Redirect("password.htm"));
  EXPECT_TRUE(g_pieces.empty());
  // Its '.' fields reach the post callback, the rest does not.
  HttpPostRegister(RecordPost);
  Ask(Multipart("xyz", {{".PASSWORD", "p"}, {"NEWPASSWORD", "n"}}), "127.0.0.2");
  EXPECT_EQ(g_posted, (std::vector<std::string>{".PASSWORD=p"}));
}

TEST_F(Web, BadMultipartPostsAreRefused) {
  SetPassword("secret1");
  Login();
  // In order: no boundary, a boundary of 78 characters where 77 still passes, a value too long to
  // hold, and a part without a name. The first and last send less than they announce while the
  // clock stands still, so the 400 comes without waiting for the rest.
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"POST /u.htm HTTP/1.0\r\nContent-Type: multipart/form-data\r\nContent-Length: 10\r\n\r\n", 400},
      {Multipart(std::string(78, 'b'), {{"A", "1"}}), 400},
      {Multipart(std::string(77, 'b'), {{"LOCATION", "ok"}}), 200},
      {Multipart("xyz", {{"LOCATION", std::string(2100, 'v')}}), 400},
      {"POST /u.htm HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=xyz\r\nContent-Length: 99\r\n\r\n"
       "\r\n--xyz\r\nContent-Disposition: form-data\r\n\r\nv\r\n--xyz--\r\n",
       400},
  };
  for (const Case& c : cases) {
    const int fd = Connect();
    for (std::size_t off = 0; off < c.request.size(); off += 600) {
      Send(fd, c.request.substr(off, 600));
      HttpServerPass(0);
    }
    EXPECT_EQ(Parse(Drain(fd)).status, c.status) << c.request.substr(0, 120);
  }
  // The value of the one accepted post. The overlong value for the same key came later and must
  // not have replaced it.
  EXPECT_EQ(Key("LOCATION"), "ok");
}

TEST_F(Web, FormFieldsActInOrderThroughTheEndActions) {
  SetPassword("secret1");
  Login();
  // The cases depend on their order, because link settings are held from one post to the next
  // until a REDIRECT applies them. The second case still applies the first one's values and leaves
  // 10MBPS and HALF for the third. In the fourth the held speed and mode differ from the reported
  // {1, 1, 1}, so auto-negotiation is started.
  struct Case {
    const char* body;
    std::vector<std::string> calls;
  } cases[] = {
      {"LAN1_AUTONEGO=DISABLED&LAN1_SPEED=100MBPS&LAN1_MODE=FULL&REDIRECT=lanset.htm", {"manual 1 1 1"}},
      // REDIRECT first applies what the previous post held.
      {"REDIRECT=lanset.htm&LAN1_AUTONEGO=DISABLED&LAN1_SPEED=10MBPS&LAN1_MODE=HALF", {"manual 1 1 1"}},
      {"REDIRECT=lanset.htm", {"manual 1 0 0"}},
      {"LAN1_AUTONEGO=ENABLED&REDIRECT=lanset.htm", {"auto 1"}},
      {"LLDP_CTRL_LAN1=1&LLDP_MEDCTRL_LAN1=1&REDIRECT=lldp_conf.htm", {"lldp start"}},
      {"RESET=1&LOCATION=late", {"reset Web Reset Button"}},
  };
  for (const Case& c : cases) {
    g_calls.clear();
    Ask(Form(c.body));
    EXPECT_EQ(g_calls, c.calls) << c.body;
  }
  EXPECT_EQ(Key("UPGRADE"), "NO");
  EXPECT_EQ(Key("LOCATION"), "<none>") << "nothing after RESET";
  EXPECT_EQ(Key("LLDP_CTRL_LAN1"), "1");
  // The stored link matches what is held: nothing is forced.
  g_calls.clear();
  g_link[0] = 1;
  // All three fields equal g_link here, so the REDIRECT has nothing to change and neither link
  // action is called.
  Ask(Form("LAN1_AUTONEGO=ENABLED&LAN1_SPEED=100MBPS&LAN1_MODE=FULL&REDIRECT=lanset.htm"));
  EXPECT_TRUE(g_calls.empty());
  // LLDP off clears LLDP-MED too; both switches follow at once.
  g_bLldpEnabled.store(1);
  Ask(Form("LLDP_CTRL_LAN1=0&LLDP_MEDCTRL_LAN1=1&REDIRECT=lldp_conf.htm"));
  EXPECT_EQ(Key("LLDP_CTRL_LAN1"), "0");
  EXPECT_EQ(Key("LLDP_MEDCTRL_LAN1"), "0");
  EXPECT_EQ(g_bLldpEnabled.load(), 0);
  EXPECT_EQ(g_bLldpMedEnabled.load(), 0);
  // NEWPASSWORD ends the walk; '$' keys are never written.
  Ask(Form("$PWVAL=1234&NEWPASSWORD=&LOCATION=after"));
  EXPECT_EQ(Key(WEB_PASSWORD_KEY), "<none>");
  EXPECT_EQ(Key("LOCATION"), "<none>");
  EXPECT_EQ(g_bAuthEnabled.load(), 0);
}

TEST_F(Web, AddressFieldsMustBeDottedAndTheBootEnvironmentFollows) {
  SetPassword("secret1");
  Login();
  auto boot = [](const char* n) {
    char name[256];
    std::snprintf(name, sizeof name, "%s", n);
    char value[256] = "";
    return bootenv_get(name, value, -1) == 0 ? std::string(value) : std::string("<none>");
  };
  Ask(Form("IF0IPADDRESS=10.1.1.5&IF0IPNETMASK=255.255.0.0&IF0IPGATEWAY=10.1.1.1"));
  EXPECT_EQ(Key("IF0IPADDRESS"), "10.1.1.5");
  EXPECT_EQ(boot("ipaddr"), "10.1.1.5");
  EXPECT_EQ(boot("netmask"), "255.255.0.0");
  EXPECT_EQ(boot("gatewayip"), "10.1.1.1");
  // 300 does not fit an octet, and %3B decodes to ';', so the second value has text after the
  // address. Both fields keep their earlier values, in the store as well as in the boot
  // environment.
  Ask(Form("IF0IPADDRESS=10.1.1.300&IF0IPGATEWAY=10.1.1.9%3Breboot"));
  EXPECT_EQ(Key("IF0IPADDRESS"), "10.1.1.5");
  EXPECT_EQ(boot("gatewayip"), "10.1.1.1");
  board::LocalNetInfo info{};
  std::uint32_t server = 0;
  Ask(Form("IF0DHCP=FIXED"));
  ASSERT_EQ(GW_BootEnvDevice()->GetServer(&server), 0);
  EXPECT_EQ(server, 0xC0A87B1Du) << "192.168.123.29";
  Ask(Form("IF0DHCP=DHCP"));
  EXPECT_EQ(Key("IF0DHCP"), "DHCP");
  ASSERT_EQ(GW_BootEnvDevice()->GetNetInfo(&info), 0);
  // The OR is 0 only if address, netmask and gateway are all 0, so choosing DHCP has cleared the
  // fixed values set above.
  EXPECT_EQ(info.ip | info.netmask | info.gateway, 0u) << "DHCP";
  ASSERT_EQ(GW_BootEnvDevice()->GetServer(&server), 0);
  EXPECT_EQ(server, 0u);
}

TEST_F(Web, PageVariables) {
  ConfigSetParam("AAA", "1");
  char first[100] = "";
  // The expected first name is read from the store, so the test does not depend on how the store
  // orders its keys.
  ConfigGetParamName(1, first, sizeof first);
  bootenv_set("board_version", std::string(60, '9').c_str());
  g_link[0] = 0;
  g_link[1] = 1;
  g_link[2] = 0;
  g_bLldpEnabled.store(1);
  struct Case {
    // The callback is called directly, without a page. The cases cover computed values, the length
    // limit that cuts 60 nines to 51, and AAA, a plain key read from the store.
    const char* name;
    std::string value;
  } cases[] = {
      {"CFGPARAMNAME1", first},
      {"CFGPARAMNAME999", ""},
      {"NOSUCHKEY", ""},
      {".PASSWORD", ""},
      {"IF0CONNSTATUS", "Up"},
      {"SWREVISION", "6.0Be - 18 Dec 2012"},
      {"BOOTVER", std::string(51, '9')},
      {"UTILNAME", BoardInfo.szModel},
      {"LAN1_AUTONEGO", "DISABLED"},
      {"LAN1_SPEED", "10MBPS"},
      {"LAN1_MODE", "FULL"},
      {"LLDP_CTRL_LAN1", "1"},
      {"LLDP_BA_CHASSIS", ""},
      {"AAA", "1"},
  };
  for (const Case& c : cases) {
    HttpSubstVar v{};
    v.pcName = c.name;
    // The result is 1 for unknown names too; their value is just empty, so a page shows nothing in
    // that place.
    EXPECT_EQ(WebSubstCallback(&v), 1);
    EXPECT_EQ(v.acValue, c.value) << c.name;
  }
}

TEST_F(Web, TheOldChecksumPasswordLogsInOnceAndIsStoredSalted) {
  // The old form is the CRC-16 of the password, here over its 7 characters, stored as a decimal
  // number.
  const unsigned crc = ConfigCrc16Update(0, "secret1", 7);
  ConfigSetParam(WEB_PASSWORD_KEY, std::to_string(crc).c_str());
  g_bAuthEnabled.store(1);
  // A wrong password must leave the old form as it is; only a successful login replaces it, as
  // that is when the plain password is at hand.
  EXPECT_EQ(WebCheckPassword("other"), 0);
  EXPECT_EQ(Key(WEB_PASSWORD_KEY), std::to_string(crc));
  Login();
  const std::string form = Key(WEB_PASSWORD_KEY);
  EXPECT_EQ(secret_is_form(form.c_str()), 1);
  EXPECT_EQ(secret_check("secret1", form.c_str()), 1);
}

TEST_F(Web, TheLogPageFillsItsTemplateOnlyAndEscapesTheRecords) {
  // Two records, each opened by its "=== Fault Time" line. The markup in the first one must reach
  // the browser only in escaped form.
  std::ofstream(root_.Path("/fault_log.txt"))
      << "=== Fault Time : 1\nPC is at 00001000\n<script>x</script>\n=== Fault Time : 2\nPC is at 00002000\n";
  SetPassword("secret1");
  Login();
  Reply r = Get("/log.htm");
  // %d takes the record count and the three %s are empty, as no option is chosen. What follows
  // them is copied unchanged, and the closing tags are added behind the template.
  EXPECT_EQ(r.body.rfind("<P>2 records</P>|| %n %x %s\n</FORM></FONT></BODY></HTML>", 0), 0u) << r.body;
  // LAST_OPT puts "checked" into the second place, so the form keeps the choice, and lists only
  // the last record: index 2 and not index 1.
  r = Ask(Form("LOGVIEW=1&LAST_OPT=on"));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<P>2 records</P>|checked|"), std::string::npos);
  EXPECT_NE(r.body.find("index(2)<BR>" + std::string(60, '*') + "<BR>"), std::string::npos);
  EXPECT_EQ(r.body.find("index(1)"), std::string::npos);
  r = Ask(Form("LOGVIEW=1&FILEDUMP_OPT=on"));
  EXPECT_NE(r.body.find("&lt;script&gt;x&lt;/script&gt;<BR>"), std::string::npos);
  EXPECT_EQ(r.body.find("<script>"), std::string::npos);
  Ask(Form("LOGVIEW=1&LOG_CLEAR=on"));
  EXPECT_FALSE(std::filesystem::exists(root_.Path("/fault_log.txt")));
  // Without a template: a redirect to log.htm.
  std::filesystem::remove(root_.Path("/home/http/log.htm"));
  EXPECT_EQ(Ask(Form("LOGVIEW=1")).body, Redirect("log.htm"));
}

TEST(WebHelpers, PatternsUploadNamesAndFiles) {
  // Case does not matter, '*' stands for any run and '?' for one character. The pattern has to
  // cover the whole name, so "ab" fails against "abc", and an empty pattern does not match "abc".
  struct Match {
    const char* name;
    const char* pattern;
    int result;
  } matches[] = {
      {"QX47W_new.rom", "qx47w_*", 1}, {"QX47W", "QX47W_*", 0}, {"abc", "a?c", 1},
      {"abd", "abc", 0},               {"ab", "abc", 0},        {"abc", "", 0},
  };
  for (const Match& m : matches) EXPECT_EQ(WebMatchPattern(m.name, m.pattern), m.result) << m.name << " " << m.pattern;
  // The name starts behind the last backslash or an opening quote and ends at the closing quote.
  // The result is 1 only for a name with an extension, but the output is filled in either case.
  struct Name {
    const char* text;
    const char* name;
    int result;
  } names[] = {
      {"C:\\dir\\a.rom", "a.rom", 1}, {"\"a.rom\"\r\nrest", "a.rom", 1}, {"noext", "noext", 0}, {"", "", 0}};
  for (const Name& n : names) {
    char out[128];
    EXPECT_EQ(WebGetUploadFileName(n.text, out), n.result) << n.text;
    EXPECT_STREQ(out, n.name);
  }
  tkrb::test::SimRoot root(tkrb::test::QuietOptions());
  for (const char* f : {"/home/QX47W_a.rom", "/home/QX47W_b.rom", "/home/keep.rom"}) std::ofstream(root.Path(f)) << "x";
  std::filesystem::create_directories(root.Path("/home/QX47W_dir"));
  char out[256];
  EXPECT_EQ(WebFindFile("/home", "QX47W_*", out), 1);
  EXPECT_EQ(std::string(out).rfind("QX47W_", 0), 0u);
  // Two files match and the result is still 1, so it is not a count. The search that follows shows
  // that both are gone.
  EXPECT_EQ(DeleteHomeFiles("QX47W_*"), 1);
  EXPECT_EQ(WebFindFile("/home", "QX47W_*", out), 0) << "the folder is not a file";
  EXPECT_TRUE(std::filesystem::exists(root.Path("/home/keep.rom")));
  EXPECT_EQ(WebFindFile("/nosuch", "*", out), 0);

  // Files are created 0644 and anew; reading never changes a mode.
  const std::string p = root.Path("/home/f.dat");
  std::ofstream(p) << "old";
  chmod(p.c_str(), 0400);
  int fd = MergeFileOpen(p.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  MergeFileClose(fd);
  struct stat st{};
  stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  // Plain open with O_CREAT would keep the mode 0400 of a file that exists. Ending up with 0644
  // shows that the old file was replaced by a new one.
  fd = MergeFileOpen(p.c_str(), O_RDWR | O_CREAT);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(MergeFileWrite(fd, 3, "new"), 3);
  MergeFileSeek(fd, 0, SEEK_SET);
  char b[8] = "";
  // Eight bytes are asked for and three are there: a short read returns what it got.
  EXPECT_EQ(MergeFileRead(fd, 8, b), 3);
  MergeFileClose(fd);
  stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(MergeFileRemove(p.c_str()), 0);
  EXPECT_NE(MergeFileRemove(p.c_str()), 0);
}

// A bounded run of random and mutated requests through the one-input
// entry: no crash, no leak, every slot closed.
TEST_F(Web, FuzzEntryRunsBounded) {
  // The fixture has opened the server. It is closed first because the check after each input
  // covers every slot, slot 0 included.
  HttpServerCloseAll();
  // The first two seeds begin with a zero byte, so their length is given explicitly; built from
  // the literal alone they would be empty.
  const std::vector<std::string> seeds = {
      std::string("\0GET / HTTP/1.0\r\n\r\n", 20),
      std::string("\0POST /a.htm HTTP/1.0\r\nContent-Length: 9\r\n\r\n.A=1&B=%4", 50),
      "\x01\r\n--xyz\r\nContent-Disposition: form-data; name=\"F\"; filename=\"a.b\"\r\n\r\ndata\r\n--xyz--\r\n",
  };
  // The seed is fixed, so a given build repeats the same 600 inputs and a failure can be
  // reproduced.
  std::mt19937 rng(7);
  for (int i = 0; i < 600; ++i) {
    std::string in = seeds[static_cast<std::size_t>(i) % seeds.size()];
    const int edits = static_cast<int>(rng() % 8);
    for (int e = 0; e < edits && in.size() > 1; ++e) {
      // Positions start at 1, so the leading byte of a seed is kept and only what follows it is
      // changed. The loop condition keeps the size above 1, without which the remainder would
      // divide by zero.
      const std::size_t at = 1 + rng() % (in.size() - 1);
      switch (rng() % 3) {
        case 0: in[at] = static_cast<char>(rng()); break;
        case 1: in.erase(at, 1); break;
        // Inserts 1 to 40 copies of one of the eight characters that separate variables, escapes,
        // lines, boundaries and form fields.
        default: in.insert(at, 1 + rng() % 40, static_cast<char>("$%\r\n-=&\""[rng() % 8])); break;
      }
    }
    HttpFuzzOne(reinterpret_cast<const std::uint8_t*>(in.data()), in.size());
    for (int s = 0; s < HTTP_SLOTS; ++s) ASSERT_EQ(HttpSlot(s)->hssState, HTTPSOCKETSTATE_NOTINUSE);
  }
}

}  // namespace
