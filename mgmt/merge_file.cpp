/*
 * Thin wrappers around the POSIX file calls, used with plain descriptors. MergeFileRead and
 * MergeFileWrite hide short failures by repeating the call with a tiny pause, so a negative result
 * means that the retries are used up. Nothing is kept between calls.
 */
#include "mgmt/merge_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/console_channels.h"

namespace {
void PauseUs(int us) { usleep(static_cast<useconds_t>(us)); }
}  // namespace

int MergeFileOpen(const char* path, int flags) {
  if (!path || !*path) return -1;
  const bool creating = (flags & O_CREAT) && (flags & O_ACCMODE) == O_RDWR;
  // Removing instead of truncating gives the path a new inode, so a process that still has the old
  // file open keeps the old contents.
  if (creating) unlink(path);
  int fd = open(path, flags | O_CLOEXEC, MERGE_FILE_MODE);
  if (fd < 0 && creating) {
    // Something the first removal could not take: once more.
    unlink(path);
    fd = open(path, flags | O_CLOEXEC, MERGE_FILE_MODE);
  }
  return fd;
}

int MergeFileRead(int fd, int n, void* buf) {
  int r = -1;
  for (int i = 0; i < MERGE_FILE_TRIES; ++i) {
    r = static_cast<int>(read(fd, buf, static_cast<std::size_t>(n)));
    if (r >= 0) return r;
    con_printf("DeMerge:: MergeFileRead - Read Error \r\n");
    PauseUs(2);
  }
  return r;
}

int MergeFileWrite(int fd, int n, const void* data) {
  const char* p = static_cast<const char*>(data);
  int done = 0;
  int last = -1;
  // Partial writes use up tries as well, and n = 0 returns 0 without calling write.
  for (int i = 0; i < MERGE_FILE_TRIES && done < n; ++i) {
    const ssize_t w = write(fd, p + done, static_cast<std::size_t>(n - done));
    if (w > 0) {
      done += static_cast<int>(w);
      continue;
    }
    last = w < 0 ? static_cast<int>(w) : -1;
    PauseUs(2);
  }
  return done == n ? n : last;
}

off_t MergeFileSeek(int fd, off_t offset, int whence) { return lseek(fd, offset, whence); }

int MergeFileClose(int fd) { return close(fd); }

int MergeFileRemove(const char* path) {
  const int r = unlink(path);
  if (r != 0) con_printf(" MergeFileRemove error [%d]!\r\n", errno);
  return r;
}
