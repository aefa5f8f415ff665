/*
 * Stages one firmware image or prompt pack at a time in a file under /home and hands it to the
 * installer once it is complete. An opener claims g_bDownloading, creates the file and its heap
 * buffer, and DownloadWriteChunk then moves received bytes from buffer to file. A download ends in
 * _DownloadTerminate, DownloadTerminatePrompt or DownloadAbandon, which close the file, remove it
 * and release the claim last. The web callback and the TFTP loop both drive this sequence. Opening
 * switches the watchdog off, and whoever drove the download switches it on again at its end.
 */
#include "mgmt/download.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board/board.h"
#include "mgmt/download_clock.h"
#include "mgmt/merge_file.h"
#include "mgmt/merge_install.h"
#include "mgmt/tftp.h"
#include "mgmt/web_pages.h"
#include "platform/board_info.h"
#include "platform/config_store.h"
#include "platform/reset.h"
#include "platform/watchdog.h"

int g_iDownloadFd = -1;
char g_acDownloadPath[DOWNLOAD_PATH_MAX + 1] = "";
std::uint8_t g_bDownloadDiscard = 0;
std::uint8_t g_bUploadOk = 0;

namespace {

std::atomic<int> g_owner{DL_OWNER_NONE};
// Heap buffer of DOWNLOAD_STAGE_SIZE bytes, held from OpenStaged to CloseFile and null otherwise.
std::uint8_t* g_stage = nullptr;
int g_writePos = 0;  // == bytes waiting: the stage always starts at 0
std::uint32_t g_received = 0;
std::uint32_t g_written = 0;
// Free bytes of /home measured once at the open; not lowered as the file grows, since g_received
// counts from the same moment.
std::uint32_t g_limit = 0;
std::uint8_t g_tooLarge = 0;
// The upload on the web thread failed after its open: its last piece is
// answered with failure.
std::uint8_t g_webFailed = 0;
std::atomic<DownloadResetFn> g_reset{nullptr};
constexpr DownloadInstaller kInstaller{DeMergeFile, ExtractPromptPack, GetFreeBytes};
std::atomic<const DownloadInstaller*> g_installer{&kInstaller};

std::string Host(const char* board_path) { return board::Path(board_path); }

bool BadName(const char* name) {
  return !name || !name[0] || std::strchr(name, '/') || !std::strcmp(name, ".") || !std::strcmp(name, "..");
}

// Leaves g_acDownloadPath set, since the installer and RemoveStaged still need it. The sync comes
// first so that the data is on the disk before the installer reads it.
void CloseFile() {
  if (g_iDownloadFd >= 0) {
    fsync(g_iDownloadFd);
    usleep(100);
    MergeFileClose(g_iDownloadFd);
    g_iDownloadFd = -1;
  }
  std::free(g_stage);
  g_stage = nullptr;
  g_writePos = 0;
}

// Looks before deleting because the installer may already have removed the file: it is called with
// deleteImage 1.
void RemoveStaged() {
  if (!g_acDownloadPath[0]) return;
  const std::string p = Host(g_acDownloadPath);
  if (access(p.c_str(), F_OK) == 0) MergeFileRemove(p.c_str());
}

// Sets the descriptor to -1 without closing it, so CloseFile has to run first. The release comes
// last: once the flag is down another thread may claim and fill these same globals.
void Clear() {
  g_acDownloadPath[0] = 0;
  g_iDownloadFd = -1;
  g_bDownloadDiscard = 0;
  DownloadRelease();
}

// Creates the staging file at path, with its buffer: 1 / 0.
int OpenStaged(const char* path) {
  std::snprintf(g_acDownloadPath, sizeof g_acDownloadPath, "%s", path);
  const std::string host = Host(path);
  g_iDownloadFd = MergeFileOpen(host.c_str(), O_RDWR | O_CREAT | O_TRUNC);
  if (g_iDownloadFd < 0) {
    DlLog("File Open Fail for upgrading [%s]\r\n", path);
    g_iDownloadFd = -1;
    g_acDownloadPath[0] = 0;
    return 0;
  }
  g_stage = static_cast<std::uint8_t*>(std::malloc(DOWNLOAD_STAGE_SIZE));
  if (!g_stage) {
    MergeFileClose(g_iDownloadFd);
    g_iDownloadFd = -1;
    MergeFileRemove(host.c_str());
    g_acDownloadPath[0] = 0;
    return 0;
  }
  g_writePos = 0;
  g_received = 0;
  g_written = 0;
  g_tooLarge = 0;
  // Measured after DownloadOpenFile has deleted older images and O_TRUNC has emptied a leftover
  // file, so their space counts as free.
  g_limit = DownloadInstallerNow().free_bytes("/home");
  return 1;
}

void ClearUpgradeKeys() {
  ConfigSetParam("UPGRADE", "NO");
  ConfigSetParam("UPGR_METHOD", "");
  ConfigSetParam("UPGR_MODE", "");
  ConfigSetParam("UPGR_SERV", "");
  ConfigSetParam("UPGR_FILENAME", "");
  ConfigCommit();
}

std::string Key(const char* key) {
  char v[128] = "";
  if (ConfigGetParam(key, v, sizeof v) != 0) v[0] = 0;
  return v;
}

// Dotted decimal only, no host names; the result is in network byte order, and 0 for text that
// does not parse.
std::uint32_t Address(const std::string& text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1 ? a.s_addr : 0;
}

using TftpReadFn = int (*)(TftpSession*, std::uint8_t*, int);

int TftpAttempt(std::uint32_t serverNet, const char* remote, TftpReadFn read, bool upgrade_ok) {
  char name[80];
  std::snprintf(name, sizeof name, "QX%s____,rom", g_acModelCode);
  if (!DownloadOpenFile("TFTP", name)) return 0;
  TftpSession* h = TftpOpen(serverNet, remote);
  if (!h) {
    DlLog("Error opening TFTP connection\r\n");
    DownloadAbandon();
    return 0;
  }
  int result = 0;
  while (g_bDownloading.load()) {
    // Each chunk is passed on as final and so written out at once; the write position is back at 0
    // and 2048 bytes always fit.
    const int n = read(h, DownloadWritePos(), DOWNLOAD_TFTP_READ);
    if (n == 0) {
      // Only a transfer that reached its last block is installed.
      if (TftpStatus(h) >> 16 == TFTP_STATE_LAST_BLOCK && g_received > 0) {
        result = _DownloadTerminate();
      } else {
        DlLog("Tftp download incomplete [%x], not installed\r\n", static_cast<unsigned>(TftpStatus(h)));
        DownloadAbandon();
      }
      break;
    }
    // A negative n from the read ends here too: the range check refuses it and returns 0.
    if (DownloadWriteChunk(n, 1) == 0) {
      // Too large for /home, or the write failed: the server hears "disk
      // full".
      TftpAbort(h, 3);
      DownloadAbandon();
      break;
    }
  }
  if (result == 1 && upgrade_ok) {
    // The staging buffer is already freed by _DownloadTerminate, so this last read needs memory of
    // its own.
    std::uint8_t buf[DOWNLOAD_TFTP_READ];
    read(h, buf, sizeof buf);
    TftpUpgradeOK(h);
  }
  TftpClose(h);
  // -2 is passed on so the caller can stop retrying; other installer results count as plain
  // failure.
  return result == 1 ? 1 : result == -2 ? -2 : 0;
}

}  // namespace

void DownloadSetReset(DownloadResetFn fn) { g_reset.store(fn); }
// Only the pointer is kept, so the table has to outlive its use; null falls back to kInstaller, so
// DownloadInstallerNow can dereference without a check.
void DownloadSetInstaller(const DownloadInstaller* installer) { g_installer.store(installer ? installer : &kInstaller); }
const DownloadInstaller& DownloadInstallerNow() { return *g_installer.load(); }
void DownloadReset(const char* reason) {
  if (const DownloadResetFn f = g_reset.load()) f(reason);
  else reset_gw(reason);
}

int DownloadClaim(DownloadOwner who) {
  std::uint8_t expected = 0;
  // One atomic step from 0 to 1: of two threads arriving together one gets the claim, the other 0.
  if (!g_bDownloading.compare_exchange_strong(expected, 1)) return 0;
  g_owner.store(who);
  return 1;
}

void DownloadRelease() {
  // Owner before flag: in the other order a new claim could have its owner overwritten with
  // DL_OWNER_NONE.
  g_owner.store(DL_OWNER_NONE);
  g_bDownloading.store(0);
}

DownloadOwner DownloadOwnerNow() { return static_cast<DownloadOwner>(g_owner.load()); }

int DownloadOpenFile(const char* source, const char* name) {
  if (BadName(name)) return 0;
  const DownloadOwner who = std::strcmp(source ? source : "", "TFTP") == 0 ? DL_OWNER_TFTP : DL_OWNER_WEB;
  // The module state belongs to whoever holds the claim: look only then.
  if (!DownloadClaim(who)) return 0;
  if (g_iDownloadFd >= 0) {
    DownloadRelease();
    return 0;
  }
  g_written = 0;
  char pattern[32];
  std::snprintf(pattern, sizeof pattern, "??%s*", g_acModelCode);
  // The name must be at least as long as the pattern text: "QX47W" is no
  // image name.
  const int match = std::strlen(name) >= std::strlen(pattern) && WebMatchPattern(name, pattern);
  g_bDownloadDiscard = match ? 0 : 1;
  DlLog("Compared File Name [%d][%s][%s]\r\n", g_bDownloadDiscard, name, pattern);
  // Has to come before OpenStaged, because the staging names match the pattern too and the new
  // file would be deleted.
  if (match) DeleteHomeFiles(pattern);
  char path[DOWNLOAD_PATH_MAX + 1];
  std::snprintf(path, sizeof path, who == DL_OWNER_TFTP ? DOWNLOAD_TFTP_FORMAT : DOWNLOAD_WEB_FORMAT, g_acModelCode);
  if (!OpenStaged(path)) {
    Clear();
    return 0;
  }
  WATCHDOG_DISABLE();
  DlLog("File Open Sucess for upgrading [%s]\r\n", g_acDownloadPath);
  return 1;
}

int DownloadOpenPromptFile(const char* name) {
  if (BadName(name)) return 0;
  if (!DownloadClaim(DL_OWNER_WEB)) return 0;
  if (g_iDownloadFd >= 0) {
    DownloadRelease();
    return 0;
  }
  if (!OpenStaged(DOWNLOAD_PROMPT_PATH)) {
    Clear();
    return 0;
  }
  // With this set _DownloadTerminate would delete a prompt pack rather than install it as
  // firmware; DownloadTerminatePrompt does not look at the flag.
  g_bDownloadDiscard = 1;
  WATCHDOG_DISABLE();
  DlLog("Normal File Open Sucess for upgrading [%s]\r\n", g_acDownloadPath);
  return 1;
}

std::uint8_t* DownloadWritePos() { return g_stage ? g_stage + g_writePos : nullptr; }
int DownloadRoom() { return g_stage ? DOWNLOAD_STAGE_SIZE - g_writePos : 0; }
std::uint32_t DownloadReceived() { return g_received; }
std::uint32_t DownloadWritten() { return g_written; }
int DownloadTooLarge() { return g_tooLarge; }

// Takes n bytes already placed at DownloadWritePos. A non-final call writes 65536 bytes once that
// many wait and moves the rest to the front, so at most 65535 stay and at least 2049 bytes of room
// are left. Returns nonzero for success, 0 for failure.
int DownloadWriteChunk(int n, int final) {
  if (!g_stage || g_iDownloadFd < 0 || n < 0 || n > DownloadRoom()) return 0;
  g_received += static_cast<std::uint32_t>(n);
  g_writePos += n;
  // An empty download fails even with a final piece.
  if (g_received == 0) return 0;
  if (g_received > g_limit) {
    if (!g_tooLarge) DlLog("Download too large [%u > %u]\r\n", static_cast<unsigned>(g_received), static_cast<unsigned>(g_limit));
    g_tooLarge = 1;
    return 0;
  }
  if (!final && g_writePos <= 65535) return n;
  const int count = final ? g_writePos : DOWNLOAD_WRITE_SIZE;
  if (count > 0 && MergeFileWrite(g_iDownloadFd, count, g_stage) != count) return 0;
  std::memmove(g_stage, g_stage + count, static_cast<std::size_t>(g_writePos - count));
  g_writePos -= count;
  g_written += static_cast<std::uint32_t>(count);
  DlLog("Download File [%d] Write[%d] \r\n", static_cast<int>(g_written), count);
  // A last piece with nothing left to write still ends a good download.
  return count > 0 ? count : 1;
}

int _DownloadTerminate() {
  CloseFile();
  int result = 0;
  if (g_bDownloadDiscard) {
    DlLog("Download discarded, not installed [%s]\r\n", g_acDownloadPath);
  } else if (g_acDownloadPath[0]) {
    DlLog("Install download file [%s]\r\n", g_acDownloadPath);
    result = DownloadInstallerNow().demerge(DOWNLOAD_INSTALL_DIR, g_acDownloadPath, 1);
  }
  RemoveStaged();
  Clear();
  return result;
}

int DownloadTerminatePrompt(int uploadOk, std::uint32_t promptSet) {
  CloseFile();
  int result = 0;
  if (uploadOk && g_acDownloadPath[0]) {
    char set[16];
    std::snprintf(set, sizeof set, "%u", static_cast<unsigned>(promptSet));
    result = DownloadInstallerNow().extract(set, g_acDownloadPath);
  }
  RemoveStaged();
  Clear();
  return result;
}

void DownloadAbandon() {
  CloseFile();
  RemoveStaged();
  Clear();
}

int InstallDownloadFile() {
  if (!g_acDownloadPath[0]) return 0;
  DlLog("Install download file [%s]\r\n", g_acDownloadPath);
  return DownloadInstallerNow().demerge(DOWNLOAD_INSTALL_DIR, g_acDownloadPath, 1);
}

int WebUploadCallback(int kind, std::uint32_t promptSet, const char* fileName, std::uint8_t flags,
                      const unsigned char* data, int length) {
  if (!fileName) {
    DlLog("pchFilename is NULL\r\n");
    return -1;
  }
  const bool mine = DownloadOwnerNow() == DL_OWNER_WEB;
  if (flags & HTTP_UPLOAD_ABORTED) {
    // The browser went away before the last piece: nothing of it stays.
    if (mine) {
      DlLog("Upload of [%s] aborted\r\n", fileName);
      DownloadAbandon();
      WATCHDOG_ENABLE();
    }
    return 0;
  }
  // Tested after the abort, which may arrive with a null pointer.
  if (!data) {
    DlLog("poData is NULL\r\n");
    return -1;
  }
  const bool last = (flags & HTTP_UPLOAD_LAST) != 0;
  if (flags & HTTP_UPLOAD_FIRST) {
    g_webFailed = 0;
    if (!g_bDownloading.load()) {
      if (kind == 1) {
        DlLog("Normal Download Start %s \r\n", fileName);
        DownloadOpenPromptFile(fileName);
      } else {
        char name[256];
        WebGetUploadFileName(fileName, name);
        DlLog("Romfile Download Start %s \r\n", name);
        DownloadOpenFile("HTTP", name);
      }
    }
    if (DownloadOwnerNow() != DL_OWNER_WEB) g_webFailed = 1;
  }
  if (DownloadOwnerNow() != DL_OWNER_WEB) {
    // Dropped (held by another download, or the open failed): the pieces
    // are taken, the end is a failure.
    return last && g_webFailed ? 0 : 1;
  }
  if (length <= 0 && !last) return 1;
  // A bad length skips the copy and leaves r at 0, so the upload ends as a failure.
  if (length < 0 || length > DownloadRoom()) length = -1;
  int r = 0;
  if (length >= 0) {
    if (length > 0) std::memcpy(DownloadWritePos(), data, static_cast<std::size_t>(length));
    r = DownloadWriteChunk(length, last ? 1 : 0);
  }
  // From here on: the last piece, or a piece that failed.
  if (r != 0 && !last) return r;
  int answer = 0;
  if (r != 0) {
    DlLog("Download Result is Success [%d] \r\n", g_bDownloadDiscard);
    g_bUploadOk = 1;
    if (kind == 1) {
      answer = DownloadTerminatePrompt(1, promptSet);
    } else {
      // Read now, because _DownloadTerminate clears the flag.
      const bool discard = g_bDownloadDiscard != 0;
      DlStdout("Start _DownloadTerminate... \n");
      answer = _DownloadTerminate();
      DlStdout("return _DownloadTerminate=%d \n", answer);
      if (discard) answer = 0;
    }
  } else {
    DlLog("Download Result is Fail [%d] \r\n", last ? 1 : 0);
    g_bUploadOk = 0;
    if (kind == 1) DownloadTerminatePrompt(0, promptSet);
    else DownloadAbandon();
    g_webFailed = 1;
  }
  WATCHDOG_ENABLE();
  return answer == 1 ? 1 : 0;
}

int _DownloadImageToFlashWithCRC(std::uint32_t serverNet, const char* remote) {
  return TftpAttempt(serverNet, remote, TftpReadWithCRC, true);
}

int DownloadImageToFlashPlain(std::uint32_t serverNet, const char* remote) {
  return TftpAttempt(serverNet, remote, TftpRead, false);
}

void SleepSeconds(int n) {
  for (int i = 0; i < n; ++i) DlSleepMs(1000);
}

void* _RomdDownFromGusp(void*) {
  MgmtRecordDownloadOrder("tftp");
  std::string server, file = g_acModelCode;
  const std::string guspd = Key("GUSPIPADDRESS");
  // A FIXED order without a server falls to the other branch, and its UPGR_FILENAME is then
  // ignored: the model code is requested.
  if (Key("UPGR_MODE") == "FIXED" && !Key("UPGR_SERV").empty()) {
    server = Key("UPGR_SERV");
    const std::string f = Key("UPGR_FILENAME");
    if (!f.empty()) file = f;
  } else {
    if (Key("UPGR_MODE") != "FIXED") DlLog(">>> Start : _RomdDownFromGusp \r\n");
    server = guspd.empty() ? "10.10.10.1" : guspd;
  }
  DlLog("from [GUSP Address is %s] start!! \r\n", server.c_str());
  const std::uint32_t addr = Address(server);
  for (int attempt = 0; attempt < DOWNLOAD_TFTP_ATTEMPTS; ++attempt) {
    DlStdout("TFTP: call _DownloadImageToFlashWithCRC... \n");
    const int r = _DownloadImageToFlashWithCRC(addr, file.c_str());
    DlStdout("TFTP: _DownloadImageToFlashWithCRC=%d \n", r);
    // The same image would be refused again, so no retry follows; the UPGR keys stay as they are.
    if (r == -2) {
      DlStdout("TFTP: Invalid revision error! \n");
      WATCHDOG_ENABLE();
      return nullptr;
    }
    if (r == 1) {
      // Committed before the restart, so that the gateway does not come up with the same order
      // still set.
      ClearUpgradeKeys();
      DlLog(" Download complete!! %s \r\n", server.c_str());
      SleepSeconds(1);
      WATCHDOG_ENABLE();
      DownloadReset("Download complete!!");
      return nullptr;
    }
    // Also after the tenth failure, so a hopeless order takes at least 300 seconds.
    SleepSeconds(DOWNLOAD_TFTP_PAUSE_S);
  }
  // Every attempt deleted its own file: a partial one never reaches the
  // installer, and another download's file is not this thread's to take.
  DlLog("_RomdDownFromGusp : %d attempts failed, nothing installed\r\n", DOWNLOAD_TFTP_ATTEMPTS);
  WATCHDOG_ENABLE();
  return nullptr;
}
