// The web server on TCP port 80: one thread, _HttpThread, with four
// connection slots (slot 0 the listener), HTTP/1.0 GETs of the files in
// /home/http with their "$$NAME$$" variables filled in, redirect pages,
// form posts (URL-encoded and multipart with a file upload streamed in
// pieces), and a one-peer authentication window.
//
// What the pages mean lies behind three callbacks (posts, variables,
// uploads), which mgmt/web_pages registers. Every slot, multipart record
// and the authentication peer belong to _HttpThread; the callbacks run
// on it. Tests open the listener and step single passes themselves, on a
// clock of their own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

inline constexpr int HTTP_PORT = 80;
inline constexpr int HTTP_SLOTS = 4;
inline constexpr int HTTP_BACKLOG = 3;
// Seconds a slot lives after its last renewal, and the login window.
inline constexpr int HTTP_SLOT_TIMEOUT = 5;
inline constexpr int HTTP_AUTH_WINDOW = 300;
// Pauses: at the end of each pass, and after each piece of a file sent.
inline constexpr int HTTP_PASS_PAUSE_MS = 20;
inline constexpr int HTTP_SEND_PAUSE_MS = 50;
inline constexpr int HTTP_SELECT_MS = 1000;
// A request (header and URL-encoded body) holds at most this many bytes;
// each read takes at most HTTP_READ_STEP of them.
inline constexpr int HTTP_MAX_REQUEST = 1800;
inline constexpr int HTTP_READ_STEP = 200;
inline constexpr int HTTP_CHUNK = 2048;
// Room kept in each chunk of a page for values longer than their names,
// and the least growth a page's announced length allows for.
inline constexpr int HTTP_EXPANSION = 512;
inline constexpr int HTTP_REDIRECT_PAGE_SIZE = 619;
// "/home/http/" and the name: the longest path served.
inline constexpr int HTTP_PATH_MAX = 127;
inline constexpr const char* HTTP_ROOT = "/home/http/";
inline constexpr int HTTP_VALUE_SIZE = 200;

// The multipart window, its boundary room ("--" and at most 77
// characters) and the pieces of an upload.
inline constexpr int HTTP_WINDOW = 2000;
inline constexpr int HTTP_BOUNDARY_SIZE = 80;
inline constexpr int HTTP_BOUNDARY_MAX = 77;
inline constexpr int HTTP_PIECE = 1024;
inline constexpr int HTTP_MAX_PAIRS = 50;

enum HttpSocketState : int {
  HTTPSOCKETSTATE_NOTINUSE = 0,
  HTTPSOCKETSTATE_LISTENING = 1,
  HTTPSOCKETSTATE_SENDING = 2,
  HTTPSOCKETSTATE_RECEIVING = 3,
};

enum HttpFileType : int {
  HTTP_FILE_HTM = 0,
  HTTP_FILE_GIF = 1,
  HTTP_FILE_JPG = 2,
  HTTP_FILE_PNG = 3,
  HTTP_FILE_JS = 4,
  HTTP_FILE_CSS = 5,
};

// Flags of an upload piece: the first, the last; an upload whose
// connection closed or timed out before its end gets one call with
// HTTP_UPLOAD_ABORTED and no data.
inline constexpr std::uint8_t HTTP_UPLOAD_FIRST = 1;
inline constexpr std::uint8_t HTTP_UPLOAD_LAST = 2;
inline constexpr std::uint8_t HTTP_UPLOAD_ABORTED = 4;

// The post callback's answer.
enum HttpPostResult : int {
  HTTP_POST_NOTHING = 0,
  HTTP_POST_AUTHENTICATED = 1,
  HTTP_POST_AUTH_FAILED = 2,
  HTTP_POST_AUTH_ON = 3,
  HTTP_POST_AUTH_OFF = 4,
  HTTP_POST_SEND_FILE = 5,
};

struct HttpPostPair {
  char* pcName;
  char* pcValue;
};

struct HttpPostVars {
  HttpPostPair axPairs[HTTP_MAX_PAIRS];
  int iCount;
  char acRedirect[HTTP_VALUE_SIZE];
  // Some field was refused to this peer: the answer is the password page.
  std::uint8_t bRefused;
};

struct HttpMultipartInfo {
  char acBoundary[HTTP_BOUNDARY_SIZE];
  std::uint8_t ucFlags;
  int iWriteLocation;
  HttpPostVars xVars;
  char* pcUploadName;  // the file field's value while its file arrives
  char acResultPage[128];
  int iPromptPack;
  std::uint32_t uiPromptNumber;
  std::uint8_t bSkipping;  // a refused part is being passed over
};

struct HttpHeldPost;

struct HttpSocket {
  int iSocket;
  HttpSocketState hssState;
  std::uint32_t uiTimeout;  // seconds of the server clock
  unsigned char* pucData;
  int iDataLength;
  int iBufferSize;
  int iExpansionLeft;
  int iFile;
  int iFileType;
  std::uint8_t bSubst;
  std::uint8_t bHeaderSent;
  std::uint8_t bRawDataSend;
  HttpMultipartInfo* pxMultipartInfo;
  // Beside the above: the bytes of the announced length still owed, the
  // file's end, the peer and the address it came to (host order), and a
  // login post held back by the login delay.
  long lAnnounceLeft;
  std::uint8_t bFileDone;
  std::uint32_t dwPeer;
  std::uint32_t dwLocal;
  HttpHeldPost* pxHeld;
  std::uint64_t ullHoldUntilMs;
};

struct HttpSubstVar {
  const char* pcName;
  char acValue[HTTP_VALUE_SIZE];
};

using HttpPostCallback = int (*)(HttpSocket* slot, HttpPostVars* vars, void* unused);
using HttpSubstCallback = int (*)(HttpSubstVar* var);
// (kind: 1 prompt pack, else image; prompt-pack number; file name as the
// browser sent it; flags; data; length) -> 1 success.
using HttpFileUploadCallback = int (*)(int kind, std::uint32_t number, const char* name, std::uint8_t flags,
                                       const unsigned char* data, int length);

// Authentication: on while a web password is set. The peer is the one
// authenticated address (0: none), expiring at g_dwAuthExpiry seconds.
extern std::atomic<std::uint8_t> g_bAuthEnabled;
extern std::uint32_t g_dwAuthPeer;
extern std::uint32_t g_dwAuthExpiry;

int HttpWebserverStop();
HttpPostCallback HttpPostRegister(HttpPostCallback cb);
HttpSubstCallback HttpSubstRegister(HttpSubstCallback cb);
HttpFileUploadCallback HttpFileUploadRegister(HttpFileUploadCallback cb);
void HttpSetRecvBufSize(std::uint16_t size);
// 1 while the server thread runs.
int HttpWebserverRunning();

// One pass and its parts (the thread's loop; tests call them directly).
// HttpServerOpen clears the slots and opens the listener: 0, or -1.
int HttpServerOpen();
void HttpServerPass(int select_ms);
// Closes every slot, the listener included.
void HttpServerCloseAll();
HttpSocket* HttpSlot(int index);

// Test seams: the monotonic clock in ms, the pauses, and a copy of every
// line the server and the pages print. nullptr restores each.
using HttpClockFn = std::uint64_t (*)();
using HttpPauseFn = void (*)(int ms);
using HttpLogFn = void (*)(const char* line);
void HttpSetClock(HttpClockFn fn);
void HttpSetPause(HttpPauseFn fn);
void HttpSetLogHook(HttpLogFn fn);
std::uint64_t HttpNowMs();
std::uint32_t HttpNowSec();

// Console and standard-output lines of the web code.
void HttpLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void HttpLogStdout(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The request's peer is the authenticated one (its window is renewed).
bool HttpPeerAuthenticated(HttpSocket* slot);

// Variable substitution over in[0, len) into out (room cap): the bytes
// produced; *consumed the input taken. type HTM escapes values for HTML,
// JS for a string literal. final: the file ends with this text, so an
// unclosed "$$" or a last '$' is taken as it stands.
int _HttpSubstVariables(const char* in, int len, char* out, int cap, int type, bool final, int* consumed);

// Escapes a value for the page type into out (room size): its length.
int HttpEscapeValue(const char* value, int type, char* out, int size);
// The redirect target a post may name: "/" for an empty text, "/", or a
// plain page name of the web root with a served extension; anything else
// is "index.htm".
const char* HttpSafeRedirectTarget(const char* target);
// The file type of a name by its extension, -1 when not served.
int HttpFileTypeOf(const char* name);

void _HttpRedirect(HttpSocket* slot, const char* target);
void _HttpCloseSocket(HttpSocket* slot);
// Answers with an error status and closes.
void HttpSendStatus(HttpSocket* slot, int status);

// Form posts and multipart uploads.
void _HttpProcessPost(HttpSocket* slot);
void _HttpProcessMultipartPost(HttpSocket* slot);
void HttpCallPostCallback(HttpSocket* slot, HttpPostVars* vars, const char* result_page);
// Splits and filters the URL-encoded body at off (length len): 0, or -1
// when the body was refused (the slot is answered and closed).
int _HttpProcessPostVars(HttpSocket* slot, int off, int len);
const unsigned char* _HttpFindBoundary(const unsigned char* window, int len, const char* boundary);
const char* _HttpStrCaseStr(const char* text, const char* pattern);
// Decodes '+' and "%HH" in place: 0, or -1 for a '%' without two hex
// digits.
int _HttpDecodeValue(char* text);
int _HttpDecodeCharacter(const char* text);

// One-input entries for fuzzing the request reader (byte 0 even) and the
// multipart parser (byte 0 odd: the rest follows a fixed multipart
// header). Every slot is closed at the end.
int HttpFuzzOne(const std::uint8_t* data, std::size_t size);
