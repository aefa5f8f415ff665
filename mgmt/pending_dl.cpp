// PLACEHOLDER, completed by the merged image installer: DeMergeFile,
// ExtractPromptPack, GetFreeBytes and g_bRevisionMismatch stand in here for
// its own. They install nothing: DeMergeFile deletes the image when told
// to and answers 0 (a failed installation), ExtractPromptPack deletes the
// pack and answers 0, GetFreeBytes answers the simulated board's
// free_bytes, else asks the file system. Paths are board paths. The
// downloads' tests put their own in (DownloadSetInstaller).
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "board/board.h"
#include "mgmt/merge_install.h"

std::atomic<std::uint8_t> g_bRevisionMismatch{0};

int DeMergeFile(const char*, const char* imagePath, int deleteImage) {
  if (deleteImage && imagePath) unlink(board::Path(imagePath).c_str());
  return 0;
}

int ExtractPromptPack(const char*, const char* packPath) {
  if (packPath) unlink(board::Path(packPath).c_str());
  return 0;
}

std::uint32_t GetFreeBytes(const char* dirPath) {
  // The simulated board's figure, as the installer's board layer reads it.
  if (FILE* conf = std::fopen(board::Path("/sim/board.conf").c_str(), "r")) {
    char line[256];
    unsigned long v = 0;
    bool found = false;
    while (std::fgets(line, sizeof line, conf))
      if (std::sscanf(line, " free_bytes = %lu", &v) == 1) found = true;
    std::fclose(conf);
    if (found) return static_cast<std::uint32_t>(v);
  }
  struct statvfs v{};
  if (!dirPath || statvfs(board::Path(dirPath).c_str(), &v) != 0) return 0;
  const unsigned long long n = static_cast<unsigned long long>(v.f_bfree) * v.f_frsize;
  return n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n);
}
