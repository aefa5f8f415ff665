// The download front ends: one download file at a time, filled through a
// 64 KB staging buffer under the halt flag g_bDownloading; the web upload
// callback (images and prompt packs) and the TFTP download thread the call
// server's upgrade order starts.
//
// Files are staged under fixed names of the gateway's own; what a browser
// or a server sends never names a file. Only a complete download reaches
// the installer; every other end deletes the file uninstalled.
#pragma once

#include <cstdint>

#include "mgmt/mgmt_services.h"

inline constexpr int DOWNLOAD_STAGE_SIZE = 67584;  // 64 KB + 2 KB
inline constexpr int DOWNLOAD_WRITE_SIZE = 65536;
inline constexpr int DOWNLOAD_PATH_MAX = 151;
inline constexpr int DOWNLOAD_TFTP_ATTEMPTS = 10;
inline constexpr int DOWNLOAD_TFTP_PAUSE_S = 30;
inline constexpr int DOWNLOAD_TFTP_READ = 2048;
// Staging names (board paths). The prompt pack's lies in the web root but
// has no served extension.
inline constexpr const char* DOWNLOAD_TFTP_FORMAT = "/home/QX%s____,rom";
inline constexpr const char* DOWNLOAD_WEB_FORMAT = "/home/QX%sup.rom";
inline constexpr const char* DOWNLOAD_FTP_FORMAT = "/home/QX%sdown.rom";
inline constexpr const char* DOWNLOAD_PROMPT_PATH = "/home/http/prompt_upload.pak";
inline constexpr const char* DOWNLOAD_INSTALL_DIR = "/home/http";

// Who holds the download.
enum DownloadOwner : int { DL_OWNER_NONE = 0, DL_OWNER_WEB = 1, DL_OWNER_TFTP = 2, DL_OWNER_FTP = 3 };

extern int g_iDownloadFd;
extern char g_acDownloadPath[DOWNLOAD_PATH_MAX + 1];
extern std::uint8_t g_bDownloadDiscard;
extern std::uint8_t g_bUploadOk;

// Takes the download for who when none runs: 1, else 0. Clears it again.
int DownloadClaim(DownloadOwner who);
void DownloadRelease();
DownloadOwner DownloadOwnerNow();

// Opens the download file of a firmware image for source "HTTP" or "TFTP";
// name is the one the check sees (the browser's, or the remote file's):
// 1 / 0.
int DownloadOpenFile(const char* source, const char* name);
int DownloadOpenPromptFile(const char* name);
// Where the next received bytes go (the staging buffer), or nullptr.
std::uint8_t* DownloadWritePos();
// Free staging room at the write position.
int DownloadRoom();
int DownloadWriteChunk(int n, int final);
// Bytes received and written since the file was opened.
std::uint32_t DownloadReceived();
std::uint32_t DownloadWritten();
// 1 once more than the free bytes of /home at the open were received.
int DownloadTooLarge();
// Installs the firmware image (a discarded one is deleted: 0): the
// installer's result.
int _DownloadTerminate();
int DownloadTerminatePrompt(int uploadOk, std::uint32_t promptSet);
// Ends the download without installing: file closed and deleted, buffer
// freed, flag cleared.
void DownloadAbandon();
// The installer on the download path: its result.
int InstallDownloadFile();

int WebUploadCallback(int kind, std::uint32_t promptSet, const char* fileName, std::uint8_t flags,
                      const unsigned char* data, int length);

// One TFTP attempt (serverNet in network byte order): 1 installed, -2
// refused by revision, else 0.
int _DownloadImageToFlashWithCRC(std::uint32_t serverNet, const char* remote);
int DownloadImageToFlashPlain(std::uint32_t serverNet, const char* remote);
void SleepSeconds(int n);

// What the downloads call of the installer: DeMergeFile, ExtractPromptPack
// and GetFreeBytes, or a test's stand-ins (nullptr restores them).
struct DownloadInstaller {
  int (*demerge)(const char* dir, const char* imagePath, int deleteImage);
  int (*extract)(const char* set, const char* packPath);
  std::uint32_t (*free_bytes)(const char* dirPath);
};
void DownloadSetInstaller(const DownloadInstaller* installer);
const DownloadInstaller& DownloadInstallerNow();

// Test seam: the restart (reset_gw by default). A replaced one may return;
// the thread then ends.
using DownloadResetFn = void (*)(const char* reason);
void DownloadSetReset(DownloadResetFn fn);
void DownloadReset(const char* reason);
