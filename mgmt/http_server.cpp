/*
 * Serves a small HTTP/1.0 web interface from one thread that owns a fixed table of slots, the
 * first for the listening socket and the others for connections. HttpServerPass runs select over
 * the slots, moves the ready ones a step forward and then checks their timeouts. A connection
 * starts out receiving: DecodeRequest passes a GET to HandleGet and a POST to the form or
 * multipart parser, and the slot then turns to sending a file or a redirect page. Posted fields
 * and uploaded files go to registered callbacks, whose result also steers the login state. A
 * function that answers with an error status closes and clears the slot, so its callers must
 * return without using the slot's buffers again.
 */
#include "mgmt/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"
#include "console/console_services.h"
#include "mgmt/download.h"
#include "mgmt/merge_file.h"
#include "mgmt/mgmt_services.h"
#include "mgmt/web_pages.h"
#include "platform/config_store.h"
#include "platform/console_channels.h"
#include "platform/thread_registry.h"

// The login state of the whole server: a switch, the one peer that is logged in (IPv4 address in
// host byte order, 0 for nobody) and the second after which that login lapses. The switch alone is
// atomic; HttpAuthOff writes it from outside the server's own calls.
std::atomic<std::uint8_t> g_bAuthEnabled{0};
std::uint32_t g_dwAuthPeer = 0;
std::uint32_t g_dwAuthExpiry = 0;

// A login post held back by the login delay: its own copies of the pairs.
struct HttpHeldPost {
  // Parallel lists: names[i] belongs to values[i]. They must be copies, because the posted pairs
  // point into the request buffer or the multipart info, and both are freed when the post is put
  // on hold.
  std::vector<std::string> names, values;
  std::string redirect;
  bool refused = false;
};

namespace {

// Slot 0 is the listener, 1 up to HTTP_SLOTS - 1 are connections. Functions get a slot's number
// from its address, so a HttpSocket handed to them must lie in this array.
HttpSocket g_slots[HTTP_SLOTS];
// Set by HttpWebserverStart before the thread exists and cleared by the thread itself once its
// sockets are closed, so a true value can also mean a server that is still shutting down.
std::atomic<bool> g_running{false};
std::atomic<bool> g_stop{false};
// Receive buffer size for accepted sockets; 0 leaves the system's default.
std::atomic<std::uint16_t> g_recvBufSize{0};
pthread_t g_thread;

// The callbacks are called without a null test. The register functions keep that valid by aborting
// on a null pointer.
HttpPostCallback g_pfnPost = DefaultWebPostCallback;
HttpSubstCallback g_pfnSubst = WebSubstCallback;
HttpFileUploadCallback g_pfnFileUpload = WebUploadCallback;

// Monotonic time, so that setting the wall clock neither expires nor prolongs timeouts and logins.
std::uint64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}
// The test also keeps a negative value from turning into a huge unsigned sleep.
void RealPause(int ms) {
  if (ms > 0) usleep(static_cast<useconds_t>(ms) * 1000u);
}
HttpClockFn g_clock = MonotonicMs;
HttpPauseFn g_pause = RealPause;
HttpLogFn g_logHook = nullptr;

void Pause(int ms) { g_pause(ms); }

// Takes the body length as an int and then the content type. Whoever fills it in must send exactly
// that many body bytes.
constexpr const char* kHeader =
    "HTTP/1.0 200 OK\r\nCache-control: no-cache\r\nPragma: no-cache\r\nExpires: \"Mon, 06 Jan 1990 00:00:01 "
    "GMT\"\r\nContent-length: %d\r\nContent-type: %s\r\n\r\n";
// A redirect is an ordinary 200 page that makes the browser load the target at once. The target
// goes in unescaped, which is why _HttpRedirect passes it through HttpSafeRedirectTarget first.
constexpr const char* kRedirectPage =
    "<html><head>\r\n<meta http-equiv=\"refresh\" content=\"0; URL=%s\">\r\n<title></title></head><body></body></"
    "html>\r\n";
// Indexed by the file type, so the order must match kExt in HttpFileTypeOf: a name ending in
// ".png" gives 3, and entry 3 is "image/png".
constexpr const char* kContentTypes[] = {"text/html", "image/gif", "image/jpeg",
                                         "image/png", "application/x-javascript", "text/css"};

// Overwrites the slot without releasing anything, so buffers and descriptors must be gone or
// handed over before. The descriptors become -1 because 0 is a valid one.
void ClearSlot(HttpSocket* s) {
  *s = HttpSocket{};
  s->iSocket = -1;
  s->iFile = -1;
}

// For pairs made with strdup, as the multipart parser makes them. The pairs of an ordinary form
// point into the request buffer and must not come here.
void FreePairs(HttpPostVars* v) {
  for (int i = 0; i < v->iCount; ++i) {
    std::free(v->axPairs[i].pcName);
    std::free(v->axPairs[i].pcValue);
  }
  v->iCount = 0;
}

// Clears the pointer at the end, so a second call does nothing. FinishMultipart relies on this,
// since the post callback's path may already have freed the info.
void FreeMultipart(HttpSocket* s) {
  if (!s->pxMultipartInfo) return;
  FreePairs(&s->pxMultipartInfo->xVars);
  std::free(s->pxMultipartInfo->pcUploadName);
  std::free(s->pxMultipartInfo);
  s->pxMultipartInfo = nullptr;
}

int SlotIndex(const HttpSocket* s) { return static_cast<int>(s - g_slots); }

void RenewTimeout(HttpSocket* s) { s->uiTimeout = HttpNowSec() + HTTP_SLOT_TIMEOUT; }

// May return fewer bytes than asked or a negative value; each caller decides whether a short send
// can be resumed.
int SendAll(HttpSocket* s, const char* data, int len) { return _HttpSafeSend(s->iSocket, data, len, 0); }

const char* StatusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 501: return "Not Implemented";
    default: return "Error";
  }
}

// The name of a served file is refused: a ".." element, or too long.
bool HasDotDotElement(const char* name) {
  const char* p = name;
  while (*p) {
    const char* e = std::strchr(p, '/');
    const std::size_t n = e ? static_cast<std::size_t>(e - p) : std::strlen(p);
    // Only an element of exactly two dots counts: "a/../b" is caught at its second element, while
    // "a..b" is a single element of four characters and passes.
    if (n == 2 && p[0] == '.' && p[1] == '.') return true;
    if (!e) break;
    p = e + 1;
  }
  return false;
}

// Opens a file of the web root for reading: the descriptor, -1 when
// missing, -2 when refused (outside the root, not a regular file).
int OpenWebFile(const std::string& board_path) {
  const std::string path = board::Path(board_path);
  char real[PATH_MAX];
  char root[PATH_MAX];
  // realpath resolves links and fails on a missing file, so a name that does not exist gives -1
  // and other failures count as refused.
  if (!realpath(path.c_str(), real)) return errno == ENOENT || errno == ENOTDIR ? -1 : -2;
  if (!realpath(board::Path(HTTP_ROOT).c_str(), root)) return -1;
  const std::size_t rl = std::strlen(root);
  // The byte after the root's length must be a slash; with a root of "/www" the prefix alone would
  // also accept "/www2/x".
  if (std::strncmp(real, root, rl) != 0 || real[rl] != '/') return -2;
  // The resolved path has no links left in it, so O_NOFOLLOW only acts when the last element has
  // become a link since realpath looked.
  const int fd = MergeFileOpen(real, O_RDONLY | O_NOFOLLOW);
  if (fd < 0) return -1;
  struct stat st{};
  // The check is made on the open descriptor, so it concerns the very file that will be read and
  // not whatever the path names by then.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -2;
  }
  return fd;
}

// ---- sending ----

// Loads the next piece of the slot's file into its buffer.
void _HttpLoadFileChunk(HttpSocket* s) {
  // Without substitution the piece goes straight into the buffer. A read error is handled like the
  // end of the file: no data and bFileDone set.
  if (!s->bSubst) {
    const int n = MergeFileRead(s->iFile, s->iBufferSize, s->pucData);
    s->iDataLength = n > 0 ? n : 0;
    if (n <= 0) s->bFileDone = 1;
    return;
  }
  // Reads HTTP_EXPANSION bytes less than the buffer holds, which leaves room for values longer
  // than the names they replace.
  const int want = std::max(1, s->iBufferSize - HTTP_EXPANSION);
  std::vector<char> in(static_cast<std::size_t>(want));
  const int n = MergeFileRead(s->iFile, want, in.data());
  if (n <= 0) {
    s->iDataLength = 0;
    s->bFileDone = 1;
    return;
  }
  const off_t here = MergeFileSeek(s->iFile, 0, SEEK_CUR);
  struct stat st{};
  // The last piece must be known as such, because _HttpSubstVariables holds back an unclosed "$$"
  // in the hope of more input. A short read or a position at the file's end shows it.
  const bool final = n < want || (fstat(s->iFile, &st) == 0 && here >= st.st_size);
  int consumed = 0;
  int out = _HttpSubstVariables(in.data(), n, reinterpret_cast<char*>(s->pucData), s->iBufferSize, s->iFileType,
                                final, &consumed);
  if (consumed == 0 && n == want) {
    // A full piece that cannot go on (an unclosed "$$" filling it) goes as
    // it stands, or the file would never end.
    std::memcpy(s->pucData, in.data(), static_cast<std::size_t>(n));
    out = consumed = n;
  }
  // Keeps the balance of input used against output made: 100 bytes that became 130 lower it by 30,
  // and shorter values raise it.
  s->iExpansionLeft += consumed - out;
  // Steps back over input that was not used, so that the next piece begins at the "$$" that was
  // held back.
  if (consumed < n) MergeFileSeek(s->iFile, consumed - n, SEEK_CUR);
  s->iDataLength = out;
}

// The growth of a substituted file over all its chunks, read ahead; the
// file is left at its start.
long MeasureGrowth(HttpSocket* s) {
  // A dry run: the chunks are loaded into a temporary buffer and their balances summed. The
  // substitution callback therefore runs for each variable here and again during the real sending.
  long growth = 0;
  std::vector<unsigned char> keep(static_cast<std::size_t>(s->iBufferSize));
  unsigned char* saved = s->pucData;
  s->pucData = keep.data();
  const int left = s->iExpansionLeft;
  for (int guard = 0; guard < 100000; ++guard) {
    // Reset before each chunk so that the balance afterwards is this chunk's alone. It is consumed
    // minus produced, so subtracting it adds the growth: a balance of -30 adds 30. The total can
    // be negative.
    s->iExpansionLeft = 0;
    _HttpLoadFileChunk(s);
    if (s->bFileDone) break;
    growth -= s->iExpansionLeft;
  }
  // Puts back what the dry run changed. The file position and bFileDone matter most: with either
  // left as it was, the real sending would find no data.
  s->pucData = saved;
  s->iExpansionLeft = left;
  s->bFileDone = 0;
  s->iDataLength = 0;
  MergeFileSeek(s->iFile, 0, SEEK_SET);
  return growth;
}

// One step of sending a file. The first call works out the length, loads the first piece and sends
// only the header; each later call makes one send, until the announced length is used up and the
// slot is closed.
void _HttpSendFileChunk(HttpSocket* s) {
  const int idx = SlotIndex(s);
  // A file that could not be opened arrives here as -1 from HandleGet by way of StartSendFile, and
  // this is where its 404 is sent.
  if (s->iFile < 1) {
    HttpLog("Error! Http file not found\r\n");
    HttpSendStatus(s, 404);
    Pause(HTTP_SEND_PAUSE_MS);
    return;
  }
  if (!s->bHeaderSent) {
    struct stat st{};
    if (fstat(s->iFile, &st) != 0) {
      HttpLog("Error! Http could not access file\r\n");
      _HttpCloseSocket(s);
      return;
    }
    const long size = static_cast<long>(st.st_size);
    long announce = size;
    if (s->bSubst) {
      // The dry run needs a buffer size to read with; the size used for sending is set below.
      s->iBufferSize = HTTP_CHUNK;
      const long growth = MeasureGrowth(s);
      // The length must be announced before the text is made, so it is set high and the rest
      // filled up later. At least HTTP_EXPANSION is added: even with a growth of -20 the
      // announcement is the file size plus HTTP_EXPANSION.
      announce = size + std::max<long>(HTTP_EXPANSION, growth);
    }
    // Small files get a buffer of just their size, large ones HTTP_CHUNK, and an empty file one
    // byte so that the allocation is not of size zero.
    s->iBufferSize = static_cast<int>(std::max<long>(1, std::min<long>(announce, HTTP_CHUNK)));
    // The loader takes HTTP_EXPANSION off the buffer size before it reads, so one byte more is the
    // least that lets it read anything.
    if (s->bSubst) s->iBufferSize = std::max(s->iBufferSize, HTTP_EXPANSION + 1);
    std::free(s->pucData);
    s->pucData = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(s->iBufferSize)));
    if (!s->pucData) {
      HttpLog("Http Error! trying to send null data\r\n");
      _HttpCloseSocket(s);
      return;
    }
    s->iExpansionLeft = s->bSubst ? static_cast<int>(announce - size) : 0;
    s->lAnnounceLeft = announce;
    _HttpLoadFileChunk(s);
    char header[512];
    const int hl = std::snprintf(header, sizeof header, kHeader, static_cast<int>(announce),
                                 kContentTypes[s->iFileType]);
    HttpLog("Http file size is %d\r\n", static_cast<int>(size));
    const int sent = SendAll(s, header, hl);
    // A header sent in part ends the connection, since the slot keeps no position within the
    // header from which to go on.
    if (sent != hl) {
      HttpLog("Http failed to send header on %d, %d of %d sent (errno %d)\r\n", idx, sent, hl, errno);
      _HttpCloseSocket(s);
      return;
    }
    s->bHeaderSent = 1;
    HttpLog("Http header sent on socket %d\r\n", idx);
    Pause(HTTP_SEND_PAUSE_MS);
    return;
  }
  // Loads only when the previous piece is out completely; a remainder from a short send goes
  // first.
  if (s->iDataLength == 0 && !s->bFileDone) _HttpLoadFileChunk(s);
  if (s->iDataLength == 0) {
    if (s->lAnnounceLeft <= 0) {
      _HttpCloseSocket(s);
      return;
    }
    // The text is out; carriage returns make up the announced length.
    const int n = static_cast<int>(std::min<long>(s->iBufferSize, s->lAnnounceLeft));
    std::memset(s->pucData, 13, static_cast<std::size_t>(n));
    HttpLog("Sending %d expansion filler bytes\r\n", n);
    s->iDataLength = n;
  }
  // The values may have changed since the dry run. Text beyond the announced length is cut, and
  // text that falls short is made up by the filler above.
  if (s->iDataLength > s->lAnnounceLeft) s->iDataLength = static_cast<int>(s->lAnnounceLeft);
  const int sent = SendAll(s, reinterpret_cast<const char*>(s->pucData), s->iDataLength);
  if (sent < 0) {
    // The peer's window is full. The data stays in the buffer and the next pass tries again.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    _HttpCloseSocket(s);
    return;
  }
  // Moves the unsent rest to the front: of 1000 bytes with 600 sent, 400 move down and go out with
  // the next call.
  std::memmove(s->pucData, s->pucData + sent, static_cast<std::size_t>(s->iDataLength - sent));
  s->iDataLength -= sent;
  s->lAnnounceLeft -= sent;
  s->iExpansionLeft = static_cast<int>(std::min<long>(s->iExpansionLeft, s->lAnnounceLeft));
  HttpLog("Http sent %d bytes of file on socket %d\r\n", sent, idx);
  if (s->lAnnounceLeft <= 0) {
    _HttpCloseSocket(s);
    return;
  }
  Pause(HTTP_SEND_PAUSE_MS);
}

// Sends a page that is complete in pucData, as _HttpRedirect leaves it. Unlike with a file, header
// and data can go out in the same call.
void _HttpSendRawDataChunk(HttpSocket* s) {
  if (!s->pucData) {
    HttpLog("Http Error! trying to send null data\r\n");
    _HttpCloseSocket(s);
    return;
  }
  if (!s->bHeaderSent) {
    char header[512];
    // iDataLength is the length of the whole page only until the first data is sent, so the header
    // has to be made before it shrinks.
    const int hl = std::snprintf(header, sizeof header, kHeader, s->iDataLength, kContentTypes[s->iFileType]);
    if (SendAll(s, header, hl) != hl) {
      _HttpCloseSocket(s);
      return;
    }
    s->bHeaderSent = 1;
  }
  if (s->iDataLength > 0) {
    const int sent = SendAll(s, reinterpret_cast<const char*>(s->pucData), s->iDataLength);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      _HttpCloseSocket(s);
      return;
    }
    std::memmove(s->pucData, s->pucData + sent, static_cast<std::size_t>(s->iDataLength - sent));
    s->iDataLength -= sent;
  }
  if (s->iDataLength == 0) _HttpCloseSocket(s);
}

// ---- receiving ----

void StartSendFile(HttpSocket* s, int fd, int type) {
  // Takes over fd, which may be -1, and drops the request buffer. Nothing the caller still needs
  // may point into that buffer.
  std::free(s->pucData);
  s->pucData = nullptr;
  s->iDataLength = 0;
  s->iBufferSize = 0;
  s->iFile = fd;
  s->iFileType = type;
  // Only pages and scripts carry "$$name$$" variables; images and style sheets go out byte for
  // byte.
  s->bSubst = type == HTTP_FILE_HTM || type == HTTP_FILE_JS;
  s->bHeaderSent = 0;
  s->bRawDataSend = 0;
  s->bFileDone = 0;
  s->hssState = HTTPSOCKETSTATE_SENDING;
  RenewTimeout(s);
}

// Expects line_start at the method, followed by a blank: the 4 skips "GET ". The name ends at the
// first blank, '?' or line end, so "GET /a.htm?x=1" asks for "a.htm" and the query is dropped.
void HandleGet(HttpSocket* s, const char* line_start) {
  const int idx = SlotIndex(s);
  const char* p = line_start + 4;
  while (*p == ' ') ++p;
  const char* e = p;
  while (*e && *e != ' ' && *e != '?' && *e != '\r' && *e != '\n') ++e;
  if (e == p) {
    HttpLog("Error! Http get without a filename\r\n");
    HttpSendStatus(s, 400);
    return;
  }
  std::string name(p, e);
  if (!name.empty() && name[0] == '/') name.erase(0, 1);
  if (name.empty()) name = "index.htm";
  HttpLog("Http GET for file %s on socket %d\r\n", name.c_str(), idx);
  // Tests the joined length of root and name before a path is built from them.
  if (std::strlen(HTTP_ROOT) + name.size() > static_cast<std::size_t>(HTTP_PATH_MAX) ||
      name.find('\0') != std::string::npos) {
    HttpLog("Error! Http file name too long\r\n");
    HttpSendStatus(s, 403);
    return;
  }
  if (HasDotDotElement(name.c_str())) {
    HttpLog("Unknown file type :%s\r\n", name.c_str());
    HttpSendStatus(s, 403);
    return;
  }
  int type = HttpFileTypeOf(name.c_str());
  if (type < 0) {
    HttpLog("Unknown file type :%s\r\n", name.c_str());
    HttpSendStatus(s, 404);
    return;
  }
  if (name == "logout.htm") {
    // Only the logged-in peer can log itself out. This must come before the login test below, so
    // that the index page asked for next already counts as not logged in.
    if (g_bAuthEnabled.load() && g_dwAuthPeer != 0 && s->dwPeer == g_dwAuthPeer) g_dwAuthPeer = 0;
    name = "index.htm";
  }
  // Has a side effect: a request from the logged-in peer also prolongs its login.
  const bool authed = HttpPeerAuthenticated(s);
  const bool auth_on = g_bAuthEnabled.load() != 0;
  // The password page is sent in place of the page asked for, under the same URL.
  if (type == HTTP_FILE_HTM && auth_on && !authed) name = "password.htm";
  // Comes after the swap to password.htm, so with authentication on the log is built only for the
  // logged-in peer.
  if (name == "log.htm") {
    const int fd = WebLogPageForGet();
    if (fd < 0) HttpLogStdout("_HttpStartSendFile : log html file Read fail \r\n");
    StartSendFile(s, fd, HTTP_FILE_HTM);
    return;
  }
  const int fd = OpenWebFile(std::string(HTTP_ROOT) + name);
  // Only a refusal is answered here. A missing file (-1) goes on to StartSendFile and gets its 404
  // on the first sending step.
  if (fd == -2) {
    HttpLog("Error! Http file refused %s\r\n", name.c_str());
    HttpSendStatus(s, 403);
    return;
  }
  type = HttpFileTypeOf(name.c_str());
  HttpLogStdout("_HttpStartSendFile normal html file \r\n");
  StartSendFile(s, fd, type);
}

// Decodes the request held so far, after each read.
void DecodeRequest(HttpSocket* s) {
  // Starts again from the beginning of the buffer after each read, so it must leave the slot
  // unchanged while it waits for more.
  const char* buf = reinterpret_cast<const char*>(s->pucData);
  const char* t = buf;
  while (*t == ' ' || *t == '?') ++t;
  const char* e = t;
  while (*e && *e != ' ' && *e != '?' && *e != '\r' && *e != '\n') ++e;
  HttpLog("Http read %ld TokLen %d\r\n", static_cast<long>(s->iDataLength), static_cast<int>(e - t));
  const std::string token(t, e);
  if (*e == '\0') {
    // The first token has not ended yet: wait while it may still become a
    // method.
    const bool may = token.size() < 5 && (strncasecmp(token.c_str(), "POST", token.size()) == 0 ||
                                          strncasecmp(token.c_str(), "GET", token.size()) == 0);
    if (may) return;
    HttpLog("Error! Http unknown request %s\r\n", token.c_str());
    HttpSendStatus(s, 501);
    return;
  }
  if (token.empty()) {
    HttpLog("Error! Http unable to decode request\r\n");
    HttpSendStatus(s, 400);
    return;
  }
  if (strcasecmp(token.c_str(), "GET") == 0 && *e == ' ') {
    // A GET needs only its request line; the header lines behind it are not looked at.
    if (!std::strchr(e, '\n')) return;  // the request line has not ended
    HandleGet(s, t);
    return;
  }
  if (strcasecmp(token.c_str(), "POST") == 0 && *e == ' ') {
    _HttpProcessPost(s);
    return;
  }
  // The method is known but is followed by a '?' or a line end instead of a blank, so there is no
  // target to read.
  if (strcasecmp(token.c_str(), "GET") == 0 || strcasecmp(token.c_str(), "POST") == 0) {
    HttpLog("Error! Http unable to decode request\r\n");
    HttpSendStatus(s, 400);
    return;
  }
  HttpLog("Error! Http unknown request %s\r\n", token.c_str());
  HttpSendStatus(s, 501);
}

// Adds one recv to the request and decodes what is there. The timeout is not renewed here: an
// ordinary request has HTTP_SLOT_TIMEOUT seconds from accept to arrive, however often it trickles
// in.
void ReadRequest(HttpSocket* s) {
  if (s->iDataLength >= HTTP_MAX_REQUEST) {
    HttpLog("Error! Http max buffer size reached\r\n");
    HttpSendStatus(s, 413);
    return;
  }
  const int room = std::min(HTTP_READ_STEP, HTTP_MAX_REQUEST - s->iDataLength);
  // The extra byte is for the terminating NUL, which the string searches in DecodeRequest and
  // _HttpProcessPost depend on.
  if (s->iBufferSize < s->iDataLength + room + 1) {
    const int size = s->iDataLength + HTTP_READ_STEP + 1;
    auto* p = static_cast<unsigned char*>(std::realloc(s->pucData, static_cast<std::size_t>(size)));
    // A failed realloc leaves the old block with the slot, and closing the slot frees it.
    if (!p) {
      _HttpCloseSocket(s);
      return;
    }
    s->pucData = p;
    s->iBufferSize = size;
  }
  const ssize_t n = recv(s->iSocket, s->pucData + s->iDataLength, static_cast<std::size_t>(room), 0);
  if (n < 0) {
    if (errno == ESHUTDOWN) _HttpCloseSocket(s);
    return;
  }
  if (n == 0) return;
  s->iDataLength += static_cast<int>(n);
  s->pucData[s->iDataLength] = 0;
  // A NUL inside the request cannot be part of a request line or a form.
  if (std::memchr(s->pucData, 0, static_cast<std::size_t>(s->iDataLength))) {
    HttpLog("Error! Http unable to decode request\r\n");
    HttpSendStatus(s, 400);
    return;
  }
  DecodeRequest(s);
  // DecodeRequest may have closed the slot, begun an answer, switched to multipart or put the post
  // on hold. Only a request that is still incomplete with a full buffer is too large.
  if (s->hssState == HTTPSOCKETSTATE_RECEIVING && !s->pxMultipartInfo && !s->pxHeld &&
      s->iDataLength >= HTTP_MAX_REQUEST) {
    HttpLog("Error! Http max buffer size reached\r\n");
    HttpSendStatus(s, 413);
  }
}

void _HttpAcceptSocket(HttpSocket* listener) {
  int free_slot = -1;
  for (int i = 1; i < HTTP_SLOTS; ++i)
    if (g_slots[i].hssState == HTTPSOCKETSTATE_NOTINUSE) {
      free_slot = i;
      break;
    }
  // With no slot left the connection stays in the listen queue until a later pass.
  if (free_slot < 0) return;
  sockaddr_in peer{};
  socklen_t plen = sizeof peer;
  const int fd = accept4(listener->iSocket, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd <= 0) return;
  const std::uint16_t rcv = g_recvBufSize.load();
  if (rcv) {
    // The option takes an int, so the 16-bit setting is widened first.
    int v = rcv;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, sizeof v);
  }
  HttpSocket* s = &g_slots[free_slot];
  ClearSlot(s);
  s->iSocket = fd;
  s->hssState = HTTPSOCKETSTATE_RECEIVING;
  // Logins are tied to this address. It is 0 for a peer that is not IPv4, and
  // HttpPeerAuthenticated never accepts 0.
  s->dwPeer = peer.sin_family == AF_INET ? ntohl(peer.sin_addr.s_addr) : 0;
  sockaddr_in local{};
  socklen_t llen = sizeof local;
  // The address by which the peer reached the board; CrossSite compares the Origin and Referer
  // hosts with it.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) == 0 && local.sin_family == AF_INET)
    s->dwLocal = ntohl(local.sin_addr.s_addr);
  RenewTimeout(s);
  HttpLog("Http connection on socket %d\r\n", fd);
}

// Makes one step for a slot that select reported ready. The slot may be closed and cleared on
// return.
void ProcessSlot(HttpSocket* s) {
  switch (s->hssState) {
    case HTTPSOCKETSTATE_LISTENING: _HttpAcceptSocket(s); break;
    case HTTPSOCKETSTATE_RECEIVING:
      if (s->pxMultipartInfo) _HttpProcessMultipartPost(s);
      else ReadRequest(s);
      break;
    case HTTPSOCKETSTATE_SENDING:
      if (s->bRawDataSend) _HttpSendRawDataChunk(s);
      else _HttpSendFileChunk(s);
      break;
    default: break;
  }
}

void ReleaseHeld(HttpSocket* s);

void CheckTimeout(HttpSocket* s, std::uint32_t now) {
  if (s->hssState != HTTPSOCKETSTATE_SENDING && s->hssState != HTTPSOCKETSTATE_RECEIVING) return;
  // A held post waits by its own clock in milliseconds, and the ordinary timeout does not apply to
  // it.
  if (s->pxHeld) {
    if (HttpNowMs() >= s->ullHoldUntilMs) ReleaseHeld(s);
    return;
  }
  if (now <= s->uiTimeout) return;
  HttpMultipartInfo* m = s->pxMultipartInfo;
  // The result page is set once an upload has had its last piece, so such a post is answered with
  // that page and not with a 408.
  if (m && std::strlen(m->acResultPage) >= 2) {
    char page[128];
    std::snprintf(page, sizeof page, "%s", m->acResultPage);
    HttpCallPostCallback(s, &m->xVars, page);
    FreeMultipart(s);
    HttpLog("Multipart POST on socket %d complete by timeout\r\n", SlotIndex(s));
    return;
  }
  HttpLog("Http socket timeout expired\r\n");
  // While sending, an answer is already under way and a status line would land in the middle of
  // it, so that connection is just closed.
  if (s->hssState == HTTPSOCKETSTATE_RECEIVING) HttpSendStatus(s, 408);
  else _HttpCloseSocket(s);
}

// If the listener cannot be opened the loop is skipped and the thread ends. g_running is cleared
// after the sockets are closed, so a new start does not meet slots still in use.
void* _HttpThread(void*) {
  thread_registry_add("_HttpThread");
  HttpLog("Http server thread started\r\n");
  if (HttpServerOpen() == 0) {
    while (!g_stop.load()) HttpServerPass(HTTP_SELECT_MS);
  }
  HttpServerCloseAll();
  g_running.store(false);
  g_stop.store(false);
  thread_registry_remove(0);
  return nullptr;
}

// The peer may hand in this field (file: a file field).
bool FieldTaken(HttpSocket* s, bool authed, const char* name, bool file) {
  (void)s;
  // HttpPeerAuthenticated also says no while authentication is off, so authed is false then. In
  // that state only names beginning with '.' and NEWPASSWORD are taken; with authentication on, a
  // peer without a login is left with the '.' names.
  if (authed) return true;
  if (file) return false;
  if (name[0] == '.') return true;
  return !g_bAuthEnabled.load() && std::strcmp(name, "NEWPASSWORD") == 0;
}

// The host an Origin or Referer value names, "" when it names none.
std::string UrlHost(std::string v) {
  const std::size_t sch = v.find("://");
  if (sch == std::string::npos) return "";
  v.erase(0, sch + 3);
  const std::size_t at = v.find_first_of("/?#");
  if (at != std::string::npos) v.erase(at);
  const std::size_t cred = v.rfind('@');
  if (cred != std::string::npos) v.erase(0, cred + 1);
  if (!v.empty() && v[0] == '[') return v;  // IPv6: never this board's address
  const std::size_t colon = v.find(':');
  if (colon != std::string::npos) v.erase(colon);
  return v;
}

// A header line's value (case-insensitive name at a line start), or
// nullptr.
bool HeaderValue(const char* head, std::size_t head_len, const char* name, std::string* out) {
  const std::size_t nl = std::strlen(name);
  std::size_t i = 0;
  while (i < head_len) {
    const char* line = head + i;
    const char* end = static_cast<const char*>(std::memchr(line, '\n', head_len - i));
    const std::size_t len = end ? static_cast<std::size_t>(end - line) : head_len - i;
    // The name must begin the line and be followed directly by a colon, so a name that is only the
    // beginning of a longer one does not match.
    if (len > nl && strncasecmp(line, name, nl) == 0 && line[nl] == ':') {
      std::string v(line + nl + 1, len - nl - 1);
      while (!v.empty() && (v.back() == '\r' || v.back() == ' ' || v.back() == '\t')) v.pop_back();
      std::size_t b = 0;
      while (b < v.size() && (v[b] == ' ' || v[b] == '\t')) ++b;
      *out = v.substr(b);
      return true;
    }
    i += len + 1;
  }
  return false;
}

// A post from a page of another site: refused.
bool CrossSite(HttpSocket* s, const char* head, std::size_t head_len) {
  // Compares as text with the numeric address of this connection, so a host given by name counts
  // as another site.
  char own[INET_ADDRSTRLEN] = "";
  const std::uint32_t n = htonl(s->dwLocal);
  inet_ntop(AF_INET, &n, own, sizeof own);
  for (const char* h : {"Origin", "Referer"}) {
    std::string v;
    // A header that is absent raises no objection, but each one present must match. "Origin: null"
    // holds no "://", gives an empty host and is refused.
    if (!HeaderValue(head, head_len, h, &v)) continue;
    if (UrlHost(v) != own) {
      HttpLog("Error! Http POST from another site (%s) refused on socket %d\r\n", h, SlotIndex(s));
      return true;
    }
  }
  return false;
}

int PairIndex(const HttpPostVars* v, const char* name) {
  for (int i = 0; i < v->iCount; ++i)
    if (std::strcmp(v->axPairs[i].pcName, name) == 0) return i;
  return -1;
}

// Runs the post callback on the pairs and answers.
void RunPostCallback(HttpSocket* s, HttpPostVars* vars) {
  // The callback's result changes the login state, and then the peer is redirected, except when
  // the callback has a file to send.
  const int r = g_pfnPost(s, vars, nullptr);
  char peer[INET_ADDRSTRLEN] = "";
  const std::uint32_t n = htonl(s->dwPeer);
  inet_ntop(AF_INET, &n, peer, sizeof peer);
  switch (r) {
    case HTTP_POST_AUTHENTICATED:
      // There is room for one login: a peer that logs in replaces the one before.
      g_dwAuthPeer = s->dwPeer;
      g_dwAuthExpiry = HttpNowSec() + HTTP_AUTH_WINDOW;
      HttpLog("Http authenticated node %s\r\n", peer);
      break;
    case HTTP_POST_AUTH_FAILED:
      HttpLog("Http authentication fail! (%s NOT authenticated)\r\n", peer);
      g_dwAuthPeer = 0;
      break;
    case HTTP_POST_AUTH_ON:
      HttpLog("Http authentication on\r\n");
      g_bAuthEnabled.store(1);
      break;
    case HTTP_POST_AUTH_OFF:
      HttpLog("Http authentication off\r\n");
      g_bAuthEnabled.store(0);
      g_dwAuthPeer = 0;
      break;
    // The callback has left an open descriptor in s->iFile. FreeMultipart may free the very
    // structure vars points into, so this case returns before vars is read again.
    case HTTP_POST_SEND_FILE:
      std::free(s->pucData);
      s->pucData = nullptr;
      s->iDataLength = 0;
      FreeMultipart(s);
      StartSendFile(s, s->iFile, HTTP_FILE_HTM);
      return;
    default: break;
  }
  if (vars->bRefused) _HttpRedirect(s, "password.htm");
  else _HttpRedirect(s, vars->acRedirect[0] ? vars->acRedirect : "/");
}

void ReleaseHeld(HttpSocket* s) {
  HttpHeldPost* h = s->pxHeld;
  // Detached first, because closing the slot deletes pxHeld and h is deleted at the end here.
  s->pxHeld = nullptr;
  HttpPostVars vars{};
  for (std::size_t i = 0; i < h->names.size(); ++i) {
    // The pairs point into the held strings, so h must outlive the callback. The pairs came from
    // one HttpPostVars, so they fit into another.
    vars.axPairs[i].pcName = h->names[i].data();
    vars.axPairs[i].pcValue = h->values[i].data();
  }
  vars.iCount = static_cast<int>(h->names.size());
  std::snprintf(vars.acRedirect, sizeof vars.acRedirect, "%s", h->redirect.c_str());
  vars.bRefused = h->refused;
  RenewTimeout(s);
  // Goes straight to the callback and past HttpCallPostCallback, which would put the same login on
  // hold again.
  RunPostCallback(s, &vars);
  delete h;
}

std::string Lower(std::string t) {
  // tolower is defined only for unsigned char values and EOF, hence the cast for bytes above 0x7F.
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

}  // namespace

// ---- public ----

void HttpLog(const char* format, ...) {
  char line[2048];
  va_list ap;
  va_start(ap, format);
  // Lines are cut to 2047 characters. The finished text is then printed through "%s", so a percent
  // sign from a request is not taken for a format.
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  con_printf("%s", line);
  if (g_logHook) g_logHook(line);
}

void HttpLogStdout(const char* format, ...) {
  char line[2048];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  std::fputs(line, stdout);
  std::fflush(stdout);
  if (g_logHook) g_logHook(line);
}

// Timeouts, holds and logins read the time through this pointer, so a replaced clock moves them
// together. Null restores the real clock.
void HttpSetClock(HttpClockFn fn) { g_clock = fn ? fn : MonotonicMs; }
void HttpSetPause(HttpPauseFn fn) { g_pause = fn ? fn : RealPause; }
void HttpSetLogHook(HttpLogFn fn) { g_logHook = fn; }
std::uint64_t HttpNowMs() { return g_clock(); }
std::uint32_t HttpNowSec() { return static_cast<std::uint32_t>(g_clock() / 1000u); }

HttpSocket* HttpSlot(int index) { return index >= 0 && index < HTTP_SLOTS ? &g_slots[index] : nullptr; }

bool HttpPeerAuthenticated(HttpSocket* s) {
  if (!g_bAuthEnabled.load() || g_dwAuthPeer == 0 || s->dwPeer != g_dwAuthPeer) return false;
  if (HttpNowSec() > g_dwAuthExpiry) return false;
  // The window slides: each request that passes here gives the peer another HTTP_AUTH_WINDOW
  // seconds.
  g_dwAuthExpiry = HttpNowSec() + HTTP_AUTH_WINDOW;
  return true;
}

int HttpFileTypeOf(const char* name) {
  const char* dot = std::strrchr(name, '.');
  if (!dot) return -1;
  const char* ext = dot + 1;
  static constexpr const char* kExt[] = {"HTM", "GIF", "JPG", "PNG", "JS", "CSS"};
  // Compares only as many characters as the table entry has, ignoring case: ".html" matches "HTM"
  // and gives 0. The index is also the type number that kContentTypes uses.
  for (int i = 0; i < 6; ++i)
    if (strncasecmp(ext, kExt[i], std::strlen(kExt[i])) == 0) return i;
  return -1;
}

// Returns either target itself or a literal, so the result lives only as long as target does.
const char* HttpSafeRedirectTarget(const char* target) {
  if (!target || !*target) return "/";
  if (std::strcmp(target, "/") == 0) return target;
  // One leading slash is dropped for the checks. "//host" leaves "/host", whose slash is not an
  // allowed character, and so becomes "index.htm".
  const char* p = target[0] == '/' ? target + 1 : target;
  if (!*p) return "index.htm";
  for (const char* c = p; *c; ++c) {
    const unsigned char u = static_cast<unsigned char>(*c);
    if (!std::isalnum(u) && u != '.' && u != '_' && u != '-') return "index.htm";
  }
  if (HttpFileTypeOf(p) < 0) return "index.htm";
  return target;
}

int HttpEscapeValue(const char* value, int type, char* out, int size) {
  int n = 0;
  auto put = [&](const char* t) {
    const int l = static_cast<int>(std::strlen(t));
    // Writes a piece whole or not at all, so an entity is never cut in half, and keeps a byte for
    // the NUL.
    if (n + l < size) {
      std::memcpy(out + n, t, static_cast<std::size_t>(l));
      n += l;
    }
  };
  for (const char* p = value; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    char one[8] = {static_cast<char>(c), 0};
    // In a script the risky characters become backslash escapes, in a page entities: "a<b" turns
    // into "a\x3cb" or "a&lt;b".
    if (type == HTTP_FILE_JS) {
      if (c == '\\') put("\\\\");
      else if (c == '"' || c == '\'' || c == '<' || c == '>' || c == '&' || c < 0x20 || c == 0x7F) {
        std::snprintf(one, sizeof one, "\\x%02x", c);
        put(one);
      } else put(one);
    } else {
      switch (c) {
        case '&': put("&amp;"); break;
        case '<': put("&lt;"); break;
        case '>': put("&gt;"); break;
        case '"': put("&quot;"); break;
        case '\'': put("&#39;"); break;
        default: put(one);
      }
    }
  }
  if (size > 0) out[std::min(n, size - 1)] = 0;
  return n;
}

// Replaces "$$name$$" and reports in consumed how much input was dealt with, which may be less
// than len; the caller offers the rest again with more text behind it. cap must be at least len,
// since plain text is copied without a test.
int _HttpSubstVariables(const char* in, int len, char* out, int cap, int type, bool final, int* consumed) {
  int pos = 0;
  int o = 0;
  auto copy = [&](int from, int to) {
    std::memcpy(out + o, in + from, static_cast<std::size_t>(to - from));
    o += to - from;
  };
  auto find2 = [&](int from) -> int {
    for (int i = from; i + 1 < len; ++i)
      if (in[i] == '$' && in[i + 1] == '$') return i;
    return -1;
  };
  int stop = len;
  for (;;) {
    const int p = find2(pos);
    if (p < 0) {
      // A '$' at the very end may be the first half of a "$$" split between two pieces, so it is
      // held back unless this is the last piece.
      stop = (!final && len > pos && in[len - 1] == '$') ? len - 1 : len;
      // A lone '$' behind a closing pair was already looked at.
      if (stop < pos) stop = pos;
      copy(pos, stop);
      break;
    }
    const int q = find2(p + 2);
    if (q < 0) {
      if (final) {
        copy(pos, len);
        stop = len;
        break;
      }
      std::string partial(in + p, in + len);
      HttpLog("No matching $$ found (partial=%s)\r\n", partial.c_str());
      // The closing pair may be in the next piece, so the text is given up to the opening one and
      // the caller goes on from there.
      copy(pos, p);
      stop = p;
      break;
    }
    std::string name(in + p + 2, in + q);
    HttpSubstVar var{};
    var.pcName = name.c_str();
    if (g_pfnSubst(&var) < 0) {
      HttpLog("Variable lookup for %s failed\r\n", name.c_str());
      // An unknown variable stays in the text as written, with its dollar signs.
      copy(pos, q + 2);
      pos = q + 2;
      continue;
    }
    // Ends the value even if the callback filled the whole array.
    var.acValue[HTTP_VALUE_SIZE - 1] = 0;
    // The longest escape, "&quot;", has six characters, so a full value fits even if each
    // character needs it.
    char value[HTTP_VALUE_SIZE * 6 + 1];
    const int vl = HttpEscapeValue(var.acValue, type, value, sizeof value);
    // Counts the rest of the input as if copied unchanged, so later plain copies are sure to fit.
    // With 20 bytes of input starting "ab$$X$$" and a value of 10, it is 2 + 10 + 13 = 25; a cap
    // of 24 stops at offset 2, before the variable.
    const int after = o + (p - pos) + vl + (len - (q + 2));
    if (after > cap) {
      HttpLog("Exceeded buffer length\r\n");
      copy(pos, p);
      stop = p;
      break;
    }
    copy(pos, p);
    std::memcpy(out + o, value, static_cast<std::size_t>(vl));
    o += vl;
    pos = q + 2;
  }
  *consumed = stop;
  return o;
}

// Makes one attempt to send the status page and then closes the slot whatever came of it.
void HttpSendStatus(HttpSocket* s, int status) {
  char msg[256];
  const char* text = StatusText(status);
  char body[96];
  const int bl = std::snprintf(body, sizeof body, "<html><body>%d %s</body></html>\r\n", status, text);
  const int ml = std::snprintf(msg, sizeof msg,
                               "HTTP/1.0 %d %s\r\nContent-type: text/html\r\nContent-length: %d\r\n\r\n%s", status,
                               text, bl, body);
  if (s->iSocket >= 0) _HttpSafeSend(s->iSocket, msg, ml, 0);
  _HttpCloseSocket(s);
}

void _HttpRedirect(HttpSocket* s, const char* target) {
  // The result may be target itself and is used after pucData has been freed, so target must not
  // point into that buffer.
  const char* safe = HttpSafeRedirectTarget(target);
  std::free(s->pucData);
  s->pucData = static_cast<unsigned char*>(std::malloc(HTTP_REDIRECT_PAGE_SIZE));
  // Closes a file still attached to the slot; otherwise its descriptor would be held until the
  // redirect page is out.
  if (s->iFile >= 0) {
    MergeFileClose(s->iFile);
    s->iFile = -1;
  }
  const int n = std::snprintf(reinterpret_cast<char*>(s->pucData), HTTP_REDIRECT_PAGE_SIZE, kRedirectPage, safe);
  // snprintf returns the length the full text would have had, so it is limited to what the buffer
  // really holds.
  s->iDataLength = std::min(n, HTTP_REDIRECT_PAGE_SIZE - 1);
  s->iBufferSize = HTTP_REDIRECT_PAGE_SIZE;
  s->bRawDataSend = 1;
  s->bHeaderSent = 0;
  s->iFileType = HTTP_FILE_HTM;
  s->hssState = HTTPSOCKETSTATE_SENDING;
  RenewTimeout(s);
  HttpLog("Http redirection to file %s on socket %d\r\n", safe, SlotIndex(s));
}

// Releases everything the slot owns and ends with an empty slot. The ownership rules meet here: a
// new member that owns something must be released before ClearSlot.
void _HttpCloseSocket(HttpSocket* s) {
  if (s->hssState == HTTPSOCKETSTATE_NOTINUSE) {
    HttpLog("Warning : closing a http socket (phsSkt=%lx) that is already closed ! \r\n",
            static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(s)));
    return;
  }
  HttpLog("Http socket %d closed (phsSkt=%lx)\r\n", SlotIndex(s),
          static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(s)));
  HttpMultipartInfo* m = s->pxMultipartInfo;
  // pcUploadName is set only while a file is arriving and is cleared after the last piece, so a
  // finished upload is not reported as aborted. This has to come before FreeMultipart.
  if (m && m->pcUploadName) {
    // The upload ends here: its receiver hears so once.
    g_pfnFileUpload(m->iPromptPack ? 1 : 0, m->uiPromptNumber, m->pcUploadName, HTTP_UPLOAD_ABORTED, nullptr, 0);
    HttpLog("Multipart file POST on socket %d ended early\r\n", SlotIndex(s));
  }
  if (s->iSocket >= 0) {
    // What the peer sent and nobody read would turn the close into a
    // reset that can cost the peer the answer.
    char sink[512];
    // Bounded to 64 reads of 512 bytes, 32768 in all, so a peer that keeps sending cannot hold the
    // thread here.
    for (int i = 0; i < 64 && recv(s->iSocket, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
    const int fl = fcntl(s->iSocket, F_GETFL);
    if (fl >= 0) fcntl(s->iSocket, F_SETFL, fl & ~O_NONBLOCK);
    if (s->hssState != HTTPSOCKETSTATE_LISTENING) shutdown(s->iSocket, SHUT_RDWR);
    close(s->iSocket);
  }
  std::free(s->pucData);
  if (s->iFile >= 0) MergeFileClose(s->iFile);
  FreeMultipart(s);
  delete s->pxHeld;
  ClearSlot(s);
}

int HttpServerOpen() {
  // Clears without closing, so sockets of an earlier run must already have gone through
  // HttpServerCloseAll.
  for (auto& s : g_slots) ClearSlot(&s);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    HttpLog("Error! Http listen socket not created (errno %d)\r\n", errno);
    return -1;
  }
  int one = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(HTTP_PORT);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  const int fl = fcntl(fd, F_GETFL);
  // SO_REUSEADDR has to be set before bind; it lets the port be bound again while old connections
  // are still in TIME_WAIT.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || fl < 0 ||
      fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0 || listen(fd, HTTP_BACKLOG) != 0) {
    HttpLog("Error! Http listen socket on port %d failed (errno %d)\r\n", HTTP_PORT, errno);
    close(fd);
    return -1;
  }
  g_slots[0].iSocket = fd;
  g_slots[0].hssState = HTTPSOCKETSTATE_LISTENING;
  HttpLog("Http listen socket %d opened\r\n", fd);
  return 0;
}

void HttpServerCloseAll() {
  for (auto& s : g_slots)
    if (s.hssState != HTTPSOCKETSTATE_NOTINUSE) _HttpCloseSocket(&s);
}

// One round of the server: wait at most select_ms, serve what is ready, check timeouts, expire the
// login.
void HttpServerPass(int select_ms) {
  fd_set rd, wr;
  FD_ZERO(&rd);
  FD_ZERO(&wr);
  int maxfd = -1;
  bool slot_free = false;
  // The listener is watched only while a slot is free. Otherwise a waiting connection that cannot
  // be accepted would make select return at once in each pass.
  for (int i = 1; i < HTTP_SLOTS; ++i) slot_free |= g_slots[i].hssState == HTTPSOCKETSTATE_NOTINUSE;
  for (auto& s : g_slots) {
    // FD_SET is undefined for descriptors from FD_SETSIZE upwards.
    if (s.iSocket < 0 || s.iSocket >= FD_SETSIZE) continue;
    if ((s.hssState == HTTPSOCKETSTATE_LISTENING && slot_free) ||
        (s.hssState == HTTPSOCKETSTATE_RECEIVING && !s.pxHeld))
      FD_SET(s.iSocket, &rd);
    else if (s.hssState == HTTPSOCKETSTATE_SENDING)
      FD_SET(s.iSocket, &wr);
    else continue;
    maxfd = std::max(maxfd, s.iSocket);
  }
  // 1500 ms becomes 1 second and 500000 microseconds.
  timeval tv{select_ms / 1000, (select_ms % 1000) * 1000};
  const int n = select(maxfd + 1, &rd, &wr, nullptr, &tv);
  const std::uint32_t now = HttpNowSec();
  for (auto& s : g_slots) {
    if (s.hssState == HTTPSOCKETSTATE_NOTINUSE) continue;
    // The sets mean something only when select reports ready descriptors; after an error their
    // content is undefined.
    if (n > 0 && s.iSocket >= 0 && s.iSocket < FD_SETSIZE &&
        (FD_ISSET(s.iSocket, &rd) || FD_ISSET(s.iSocket, &wr)))
      ProcessSlot(&s);
    // Runs for slots that were not ready as well, since silence is what a timeout is about. A slot
    // closed just above is passed over by its state.
    CheckTimeout(&s, now);
  }
  // Ends a login that has run out even when the peer sends nothing more.
  if (g_bAuthEnabled.load() && g_dwAuthPeer != 0 && now > g_dwAuthExpiry) {
    g_dwAuthPeer = 0;
    HttpLog("Authentication period timeout. Peer no longer authenticated.\r\n");
  }
  Pause(HTTP_PASS_PAUSE_MS);
}

int HttpWebserverStart() {
  if (g_running.load()) {
    con_printf("Error: Webserver thread already running\r\n");
    return 1;
  }
  g_stop.store(false);
  // Set before the thread is created, so that a second start is turned away at once; taken back
  // below if creation fails.
  g_running.store(true);
  WebRegisterUpload();
  char pw[HTTP_VALUE_SIZE] = "";
  // Authentication starts switched on only if a password that is not empty is stored.
  g_bAuthEnabled.store(ConfigGetParam(WEB_PASSWORD_KEY, pw, sizeof pw) == CONFIG_OK && pw[0] ? 1 : 0);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The server thread and the callbacks it runs have 128 KiB of stack, so large buffers belong on
  // the heap.
  pthread_attr_setstacksize(&attr, 0x20000);
  pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
  if (pthread_create(&g_thread, &attr, _HttpThread, nullptr) != 0) {
    g_running.store(false);
    HttpLog("Error! Http server thread not created\r\n");
  }
  pthread_attr_destroy(&attr);
  return 1;
}

int HttpWebserverStop() {
  con_printf("Shutting down web server thread\r\n");
  if (g_running.load()) {
    // The thread sees the flag after its current pass, so the join can take a select wait plus the
    // pauses. The thread resets both flags itself.
    g_stop.store(true);
    pthread_join(g_thread, nullptr);
  }
  con_printf("Webserver shutdown complete\r\n");
  return 0;
}

int HttpWebserverRunning() { return g_running.load() ? 1 : 0; }

void HttpAuthOff() {
  // The peer and its expiry can stay as they are, because HttpPeerAuthenticated tests the switch
  // first.
  g_bAuthEnabled.store(0);
}

HttpPostCallback HttpPostRegister(HttpPostCallback cb) {
  // Null would only show up later as a crash at the first call, so it stops the program here. The
  // previous callback is returned so that the caller can put it back.
  if (!cb) std::abort();
  HttpPostCallback old = g_pfnPost;
  g_pfnPost = cb;
  return old;
}
HttpSubstCallback HttpSubstRegister(HttpSubstCallback cb) {
  if (!cb) std::abort();
  HttpSubstCallback old = g_pfnSubst;
  g_pfnSubst = cb;
  return old;
}
HttpFileUploadCallback HttpFileUploadRegister(HttpFileUploadCallback cb) {
  if (!cb) std::abort();
  HttpFileUploadCallback old = g_pfnFileUpload;
  g_pfnFileUpload = cb;
  return old;
}
void HttpSetRecvBufSize(std::uint16_t size) { g_recvBufSize.store(size); }

// ---- posts ----

const char* _HttpStrCaseStr(const char* text, const char* pattern) {
  const std::size_t n = std::strlen(pattern);
  for (const char* p = text; *p; ++p)
    if (strncasecmp(p, pattern, n) == 0) return p;
  return nullptr;
}

// Expects text at the '%'. The second digit is read only if the first is valid, so a text that
// ends early is not read past its NUL. "%4A" gives 4 * 16 + 10 = 74; bad digits give -1.
int _HttpDecodeCharacter(const char* text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  const int h = hex(text[1]);
  const int l = h < 0 ? -1 : hex(text[2]);
  return h < 0 || l < 0 ? -1 : h * 16 + l;
}

// Decodes in place, which works because the output never gets longer than the input: "a%20b+c"
// becomes "a b c". On failure the text is cut at the bad sequence.
int _HttpDecodeValue(char* text) {
  char* o = text;
  for (char* p = text; *p;) {
    if (*p == '+') {
      *o++ = ' ';
      ++p;
    } else if (*p == '%') {
      const int c = _HttpDecodeCharacter(p);
      // Zero is refused together with bad digits, since a decoded "%00" would end the string
      // early.
      if (c <= 0) {
        *o = 0;
        return -1;
      }
      *o++ = static_cast<char>(c);
      p += 3;
    } else {
      *o++ = *p++;
    }
  }
  *o = 0;
  return 0;
}

// Finds CR LF followed by the boundary and returns the address of the CR, so the bytes before the
// result are the part's data. It works by length because file data may contain NULs.
const unsigned char* _HttpFindBoundary(const unsigned char* window, int len, const char* boundary) {
  const std::size_t bl = std::strlen(boundary);
  if (len < 0 || static_cast<std::size_t>(len) < bl + 2) return nullptr;
  for (int i = 0; static_cast<std::size_t>(i) + bl + 2 <= static_cast<std::size_t>(len); ++i) {
    // The count covers just the positions where a full match still fits: with len 10, a boundary
    // of 5 and i = 0 it is 4, the offsets 0 to 3.
    const void* hit = std::memchr(window + i, '\r', static_cast<std::size_t>(len - i) - bl - 1);
    if (!hit) return nullptr;
    i = static_cast<int>(static_cast<const unsigned char*>(hit) - window);
    if (window[i + 1] == '\n' && std::memcmp(window + i + 2, boundary, bl) == 0) return window + i;
  }
  return nullptr;
}

void HttpCallPostCallback(HttpSocket* s, HttpPostVars* vars, const char* result_page) {
  // With a result page, as after an upload, the redirect is made without running the post
  // callback.
  if (result_page && std::strlen(result_page) >= 2) {
    // Cut to the room, as a formatted copy would, without the formatter.
    const std::size_t n = std::min(std::strlen(result_page), sizeof vars->acRedirect - 1);
    std::memcpy(vars->acRedirect, result_page, n);
    vars->acRedirect[n] = '\0';
    _HttpRedirect(s, vars->bRefused ? "password.htm" : vars->acRedirect);
    return;
  }
  // No field was taken, so there is nothing for the callback to do and only the redirect is left.
  if (vars->iCount <= 0) {
    _HttpRedirect(s, vars->bRefused ? "password.htm" : (vars->acRedirect[0] ? vars->acRedirect : "/"));
    return;
  }
  // Past the third wrong password in a row a login waits the console's
  // delay before it is looked at.
  const int fails = WebLoginFails();
  if (PairIndex(vars, ".PASSWORD") >= 0 && g_bAuthEnabled.load() && fails >= 3) {
    // The pairs are copied before the buffers they point into are freed below. After FreeMultipart
    // vars may be gone as well, hence the return.
    auto* h = new HttpHeldPost;
    for (int i = 0; i < vars->iCount; ++i) {
      h->names.emplace_back(vars->axPairs[i].pcName);
      h->values.emplace_back(vars->axPairs[i].pcValue);
    }
    h->redirect = vars->acRedirect;
    h->refused = vars->bRefused != 0;
    std::free(s->pucData);
    s->pucData = nullptr;
    s->iDataLength = 0;
    s->iBufferSize = 0;
    FreeMultipart(s);
    s->pxHeld = h;
    // The attempt now waiting is counted too, so after three failures the hold is the one for the
    // fourth. The slot stays in the receiving state, and CheckTimeout releases the post.
    s->ullHoldUntilMs = HttpNowMs() + static_cast<std::uint64_t>(mnt_LoginHoldMs(fails + 1));
    return;
  }
  RunPostCallback(s, vars);
}

// Parses a form body in place: names and values stay in the request buffer, so that buffer must
// live until the callback has run.
int _HttpProcessPostVars(HttpSocket* s, int off, int len) {
  const bool authed = HttpPeerAuthenticated(s);
  char* body = reinterpret_cast<char*>(s->pucData) + off;
  // Cuts off whatever follows the announced length. The write stays inside the buffer because
  // ReadRequest keeps a spare byte behind the data.
  body[len] = 0;
  HttpPostVars vars{};
  struct Raw {
    char* name;
    char* value;
  };
  std::vector<Raw> raw;
  // "a=1&b=2" becomes the pairs a/1 and b/2. Splitting comes before decoding, so a "%26" inside a
  // value does not act as a separator. Pairs beyond HTTP_MAX_PAIRS are dropped.
  for (char* p = body; *p && raw.size() < static_cast<std::size_t>(HTTP_MAX_PAIRS);) {
    char* eq = std::strchr(p, '=');
    if (!eq) break;
    char* amp = std::strchr(eq + 1, '&');
    *eq = 0;
    if (amp) *amp = 0;
    raw.push_back({p, eq + 1});
    if (!amp) break;
    p = amp + 1;
  }
  // All names are checked before the callback can see a pair, so a malformed form has no effect in
  // part.
  for (const Raw& r : raw) {
    if (!*r.name) {
      HttpLog("Error! Http POST var without a name on socket %d\r\n", SlotIndex(s));
      HttpSendStatus(s, 400);
      return -1;
    }
  }
  for (const Raw& r : raw) {
    if (!FieldTaken(s, authed, r.name, false)) {
      HttpLog("Http POST var [%s] skipped - not authenticated\r\n", r.name);
      // Skipped fields do not fail the post; the others still go on, and the peer ends up on the
      // password page.
      vars.bRefused = 1;
      continue;
    }
    if (_HttpDecodeValue(r.value) != 0) {
      HttpLog("Error! Http POST var [%s] undecodable\r\n", r.name);
      HttpSendStatus(s, 400);
      return -1;
    }
    vars.axPairs[vars.iCount++] = HttpPostPair{r.name, r.value};
  }
  HttpCallPostCallback(s, &vars, nullptr);
  return 0;
}

namespace {

// Everything in the multipart window that can be parsed now.
void ParseMultipart(HttpSocket* s);

void FinishMultipart(HttpSocket* s) {
  HttpMultipartInfo* m = s->pxMultipartInfo;
  // Taken before the calls below, which may free the multipart info; m must not be used after
  // HttpCallPostCallback.
  const int idx = SlotIndex(s);
  HttpCallPostCallback(s, &m->xVars, m->acResultPage[0] ? m->acResultPage : nullptr);
  FreeMultipart(s);
  HttpLog("Multipart POST on socket %d complete!\r\n", idx);
}

// Drops the first bytes of the window, at most iWriteLocation of them, and zeroes the freed end,
// so the text stays NUL-terminated.
void Shift(HttpSocket* s, int from) {
  HttpMultipartInfo* m = s->pxMultipartInfo;
  std::memmove(s->pucData, s->pucData + from, static_cast<std::size_t>(m->iWriteLocation - from));
  m->iWriteLocation -= from;
  std::memset(s->pucData + m->iWriteLocation, 0, static_cast<std::size_t>(HTTP_WINDOW - m->iWriteLocation));
}

int Upload(HttpMultipartInfo* m, std::uint8_t flags, const unsigned char* data, int len) {
  return g_pfnFileUpload(m->iPromptPack ? 1 : 0, m->uiPromptNumber, m->pcUploadName, flags, data, len);
}

// The quoted text after key (at a blank or ';'), inside [from, to).
bool QuotedParam(const char* from, const char* to, const char* key, std::string* out) {
  const std::size_t kl = std::strlen(key);
  for (const char* p = from; p + kl < to; ++p) {
    if (strncasecmp(p, key, kl) != 0) continue;
    // Keeps "name=" from matching inside "filename=", where the character before it is an 'e'.
    if (p > from && p[-1] != ' ' && p[-1] != ';' && p[-1] != '\t') continue;
    const char* v = p + kl;
    if (*v != '"') continue;
    const char* e = static_cast<const char*>(std::memchr(v + 1, '"', static_cast<std::size_t>(to - v - 1)));
    if (!e) return false;
    out->assign(v + 1, e);
    return true;
  }
  return false;
}

// Works through the window until it needs more input. Either a part's data is being taken
// (pcUploadName) or skipped (bSkipping), or the window is expected to hold a boundary and a part
// header. Each round uses up input or returns.
void ParseMultipart(HttpSocket* s) {
  const int idx = SlotIndex(s);
  // The condition is tested anew each round because the calls inside may free the multipart info.
  for (int guard = 0; guard < 1000 && s->pxMultipartInfo; ++guard) {
    HttpMultipartInfo* m = s->pxMultipartInfo;
    unsigned char* w = s->pucData;
    const unsigned char* b = _HttpFindBoundary(w, m->iWriteLocation, m->acBoundary);
    if (m->pcUploadName || m->bSkipping) {
      if (b) {
        const int at = static_cast<int>(b - w);
        if (m->pcUploadName) {
          // The bytes before the boundary are the last piece, which may be empty. A small file
          // gets the first and the last flag in this one call.
          const int r = Upload(m, static_cast<std::uint8_t>(m->ucFlags | HTTP_UPLOAD_LAST), w, at);
          std::free(m->pcUploadName);
          m->pcUploadName = nullptr;
          HttpLog("Multipart file POST on socket %d complete\r\n", idx);
          if (r == 1) {
            HttpLog("File Upload Success\r\n");
            std::snprintf(m->acResultPage, sizeof m->acResultPage, "upsuccess.htm");
          } else {
            HttpLog("File Upload Fail\r\n");
            std::snprintf(m->acResultPage, sizeof m->acResultPage, "upfail.htm");
          }
          Shift(s, at);
          // A file ends the whole post: parts that follow it are not parsed.
          FinishMultipart(s);
          return;
        }
        m->bSkipping = 0;
        Shift(s, at);
        continue;
      }
      // Without a boundary the data is passed on only when the window is full.
      if (m->iWriteLocation < HTTP_WINDOW) return;
      if (m->pcUploadName) {
        Upload(m, m->ucFlags, w, HTTP_PIECE);
        m->ucFlags = 0;
      }
      // Only HTTP_PIECE bytes leave the full window. The rest stays because it may end with the
      // beginning of a boundary.
      Shift(s, HTTP_PIECE);
      continue;
    }
    if (!b) {
      if (m->iWriteLocation >= HTTP_WINDOW) {
        HttpLog("Error! Http multipart window full without a file on socket %d\r\n", idx);
        HttpSendStatus(s, 400);
      }
      return;
    }
    const int at = static_cast<int>(b - w);
    // Skips the CR LF and the boundary: with "--xyz" found at 0 this is 2 + 5 = 7.
    const int after = at + 2 + static_cast<int>(std::strlen(m->acBoundary));
    // The two bytes behind the boundary tell the closing one, marked by "--", from one that starts
    // another part.
    if (after + 2 > m->iWriteLocation) return;
    if (w[after] == '-' && w[after + 1] == '-') {
      FinishMultipart(s);
      return;
    }
    const char* text = reinterpret_cast<const char*>(w);
    const char* head = text + after;
    const char* end = text + m->iWriteLocation;
    const char* he = nullptr;
    for (const char* p = head; p + 4 <= end; ++p)
      if (std::memcmp(p, "\r\n\r\n", 4) == 0) {
        he = p;
        break;
      }
    std::string name, filename;
    if (!he) {
      if (m->iWriteLocation >= HTTP_WINDOW) {
        HttpLog("Error! Http multipart part header too long on socket %d\r\n", idx);
        HttpSendStatus(s, 400);
        return;
      }
      HttpLog("Waiting for multipart header description on socket %d\r\n", idx);
      return;
    }
    std::string hdr(head, he);
    const std::string low = Lower(hdr);
    // The lowered copy serves only this comparison. The name is taken from the original text,
    // because FieldTaken compares case.
    if (low.find("content-disposition: form-data;") == std::string::npos ||
        !QuotedParam(head, he, "name=", &name) || name.empty()) {
      HttpLog("Error! Http multipart part without a name on socket %d\r\n", idx);
      HttpSendStatus(s, 400);
      return;
    }
    const bool is_file = QuotedParam(head, he, "filename=", &filename);
    const unsigned char* data = reinterpret_cast<const unsigned char*>(he + 4);
    const int data_at = static_cast<int>(data - w);
    const bool taken = FieldTaken(s, HttpPeerAuthenticated(s), name.c_str(), is_file);
    if (!taken) {
      HttpLog("Http POST var [%s] skipped - not authenticated\r\n", name.c_str());
      m->xVars.bRefused = 1;
      m->bSkipping = 1;
      Shift(s, data_at);
      continue;
    }
    if (is_file) {
      if (m->xVars.iCount < HTTP_MAX_PAIRS) {
        // The file field joins the pairs with the file name as its value. Copies are needed
        // because Shift moves the window under the parsed text.
        m->xVars.axPairs[m->xVars.iCount++] = HttpPostPair{strdup(name.c_str()), strdup(filename.c_str())};
      }
      // From here on the next rounds treat the window as file data.
      m->pcUploadName = strdup(filename.c_str());
      m->ucFlags = HTTP_UPLOAD_FIRST;
      Shift(s, data_at);
      continue;
    }
    const unsigned char* next =
        _HttpFindBoundary(data - 2, m->iWriteLocation - (data_at - 2), m->acBoundary);
    if (!next) {
      if (m->iWriteLocation >= HTTP_WINDOW) {
        HttpLog("Error! Http multipart value too long on socket %d\r\n", idx);
        HttpSendStatus(s, 400);
        return;
      }
      HttpLog("Waiting for multipart variable value on socket %d\r\n", idx);
      return;
    }
    const char* vs = reinterpret_cast<const char*>(data);
    const char* ve = static_cast<const char*>(std::memchr(vs, '\r', static_cast<std::size_t>(
                                                                        reinterpret_cast<const char*>(next) - vs + 1)));
    // The value ends at its first CR, so a text of several lines keeps just the first.
    std::string value(vs, ve ? ve : reinterpret_cast<const char*>(next));
    if (m->xVars.iCount < HTTP_MAX_PAIRS) {
      // The number is handed over with each upload piece, so this field has to come before the
      // file in the post.
      if (name == "QOFPT_UPLOAD") {
        m->iPromptPack = 1;
        m->uiPromptNumber = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
      }
      m->xVars.axPairs[m->xVars.iCount++] = HttpPostPair{strdup(name.c_str()), strdup(value.c_str())};
    }
    // Leaves the next boundary at the start of the window, where the following round looks for it.
    Shift(s, static_cast<int>(next - w));
  }
}

}  // namespace

void _HttpProcessMultipartPost(HttpSocket* s) {
  HttpMultipartInfo* m = s->pxMultipartInfo;
  const int room = HTTP_WINDOW - m->iWriteLocation;
  // A full window is not read into, but it is still parsed, which is what makes room again.
  if (room > 0) {
    const ssize_t n = recv(s->iSocket, s->pucData + m->iWriteLocation, static_cast<std::size_t>(room), 0);
    if (n < 0) {
      if (errno == ESHUTDOWN) {
        HttpLog("Socket closed by peer\r\n");
        _HttpCloseSocket(s);
      }
      return;
    }
    if (n == 0) return;
    m->iWriteLocation += static_cast<int>(n);
    // Unlike an ordinary request, a multipart post gets a new timeout with each read, so a long
    // upload lasts as long as data keeps coming.
    RenewTimeout(s);
  }
  ParseMultipart(s);
}

void _HttpProcessPost(HttpSocket* s) {
  // Called again after each read until the header, and for an ordinary form the body too, is
  // complete; until then it returns with nothing changed.
  const char* buf = reinterpret_cast<const char*>(s->pucData);
  const char* he = std::strstr(buf, "\r\n\r\n");
  if (!he) return;  // the header has not ended
  const std::size_t head_len = static_cast<std::size_t>(he - buf);
  const std::string head(buf, head_len);
  const char* cl = _HttpStrCaseStr(head.c_str(), "Content-Length:");
  // 15 is the length of "Content-Length:". For a multipart post the number only has to be
  // positive; its end is found by the boundary or the end of the file.
  const long length = cl ? std::strtol(cl + 15, nullptr, 10) : 0;
  if (length <= 0) return;
  const bool multipart = _HttpStrCaseStr(head.c_str(), "multipart/form-data") != nullptr;
  const int idx = SlotIndex(s);
  if (!multipart) {
    const int body = static_cast<int>(head_len + 4);
    // Compared without the sum: a length near LONG_MAX would overflow it.
    if (length > HTTP_MAX_REQUEST - body) {
      HttpLog("Error! Http max buffer size reached\r\n");
      HttpSendStatus(s, 413);
      return;
    }
    if (s->iDataLength - body < length) return;
    // Checked before any field is parsed, so a refused post cannot reach the callbacks.
    if (CrossSite(s, buf, head_len)) {
      HttpSendStatus(s, 403);
      return;
    }
    _HttpProcessPostVars(s, body, static_cast<int>(length));
    return;
  }
  HttpLog("Http multipart POST received on socket %d\r\n", idx);
  if (CrossSite(s, buf, head_len)) {
    HttpSendStatus(s, 403);
    return;
  }
  const char* bv = _HttpStrCaseStr(head.c_str(), "boundary=");
  std::string boundary;
  if (bv) {
    const char* p = bv + 9;
    const char* e = p;
    while (*e && *e != ' ' && *e != '\t' && *e != '\r' && *e != '\n' && *e != ';') ++e;
    boundary.assign(p, e);
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
      boundary = boundary.substr(1, boundary.size() - 2);
  }
  if (boundary.empty()) {
    HttpLog("Error! Http multipart POST header recvd on socket %d does not contain a boundary value\r\n", idx);
    HttpSendStatus(s, 400);
    return;
  }
  // Keeps the boundary within acBoundary, where snprintf would otherwise cut it and the parser
  // would look for the wrong text.
  if (boundary.size() > static_cast<std::size_t>(HTTP_BOUNDARY_MAX)) {
    HttpLog("Error! Http multipart POST boundary on socket %d over %d characters\r\n", idx, HTTP_BOUNDARY_MAX);
    HttpSendStatus(s, 400);
    return;
  }
  auto* m = static_cast<HttpMultipartInfo*>(std::calloc(1, sizeof(HttpMultipartInfo)));
  auto* window = static_cast<unsigned char*>(std::calloc(1, HTTP_WINDOW + 1));
  if (!m || !window) {
    std::free(m);
    std::free(window);
    _HttpCloseSocket(s);
    return;
  }
  // In the body each boundary is preceded by two hyphens, which the header value does not include.
  std::snprintf(m->acBoundary, sizeof m->acBoundary, "--%s", boundary.c_str());
  // Skips only the first CR LF of the blank line. The second stays in the window, so the first
  // boundary is found as CR LF plus boundary like the later ones.
  const int from = static_cast<int>(head_len + 2);
  m->iWriteLocation = s->iDataLength - from;
  // What arrived behind the header moves to the window, so HTTP_WINDOW must not be smaller than
  // what a request buffer can hold there.
  std::memcpy(window, s->pucData + from, static_cast<std::size_t>(m->iWriteLocation));
  std::free(s->pucData);
  s->pucData = window;
  s->iBufferSize = HTTP_WINDOW;
  // From now on iWriteLocation counts the data; iDataLength is used again when an answer is sent.
  s->iDataLength = 0;
  s->pxMultipartInfo = m;
  RenewTimeout(s);
  ParseMultipart(s);
}

// ---- fuzzing ----

int HttpFuzzOne(const std::uint8_t* data, std::size_t size) {
  // Runs one input through the real slot code over a socket pair. It uses slot 1 of the shared
  // table and swaps global hooks, so it must not run beside a live server.
  if (size < 1) return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  HttpPauseFn pause = g_pause;
  g_pause = [](int) {};
  // Nothing an input asks for leaves the process.
  const WebActions actions = WebActionsRef();
  WebActionsRef() = WebActions{[](const char*) {}, [](int, int, int) {}, [](int) {},
                               actions.phy_config, [] { return 0; }};
  HttpSocket* s = &g_slots[1];
  if (s->hssState != HTTPSOCKETSTATE_NOTINUSE) _HttpCloseSocket(s);
  ClearSlot(s);
  s->iSocket = sv[0];
  s->hssState = HTTPSOCKETSTATE_RECEIVING;
  s->dwPeer = 0x7F000001;
  s->dwLocal = 0x7F000001;
  RenewTimeout(s);
  std::string input;
  // The lowest bit of the first byte chooses whether a ready multipart header is put in front, so
  // that inputs reach the multipart parser without having to form that header themselves.
  if (data[0] & 1) {
    input = "POST /u HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=xyz\r\nContent-Length: 9999\r\n\r\n";
  }
  input.append(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t off = 0;
  for (int step = 0; step < 4000 && s->hssState != HTTPSOCKETSTATE_NOTINUSE; ++step) {
    if (off < input.size()) {
      // Feeds at most 700 bytes per step, so that longer requests arrive in pieces and the waiting
      // paths are used too.
      const ssize_t w = send(sv[1], input.data() + off, std::min<std::size_t>(input.size() - off, 700), MSG_NOSIGNAL);
      if (w > 0) off += static_cast<std::size_t>(w);
    } else if (s->hssState == HTTPSOCKETSTATE_RECEIVING) {
      break;
    }
    char sink[4096];
    // Empties the answer side, or a long answer would fill the socket and the sending would stall.
    while (recv(sv[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    // A held login would need the clock to move on, so the run ends here and the close below
    // deletes the held post.
    if (s->pxHeld) break;
    ProcessSlot(s);
  }
  // Closes sv[0] through the slot; the other end is closed directly. The hooks are put back
  // afterwards so that the next input starts from the same state.
  if (s->hssState != HTTPSOCKETSTATE_NOTINUSE) _HttpCloseSocket(s);
  close(sv[1]);
  g_pause = pause;
  WebActionsRef() = actions;
  return 0;
}
