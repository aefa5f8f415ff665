// File operations shared by the web server, the downloads and the image
// installer: opens that create files anew, reads and writes that retry a
// failing call, and a removal that reports its failure.
//
// Paths are host paths (board paths already resolved under the board
// root). A read never changes a file's mode; files are created 0644.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Calls of a read or write before it gives up.
inline constexpr int MERGE_FILE_TRIES = 51;
inline constexpr mode_t MERGE_FILE_MODE = 0644;

// A descriptor, or a negative result; -1 without a path. With O_RDWR |
// O_CREAT an existing file is removed first, so the file is always new.
// A failed creating open is retried once after its folder entry is
// removed; a failed read open is not retried.
int MergeFileOpen(const char* path, int flags);
// Bytes read (0 at the end), or the last negative result after 51 failing
// reads 2 us apart.
int MergeFileRead(int fd, int n, void* buf);
// n when every byte went out, else the last negative result (or -1) after
// 51 write calls.
int MergeFileWrite(int fd, int n, const void* data);
off_t MergeFileSeek(int fd, off_t offset, int whence);
int MergeFileClose(int fd);
// The removal's result; a failure (also a missing file) is logged with
// its error number.
int MergeFileRemove(const char* path);
