/*
 * Builds and unpacks two containers. A merged image is a header with size and CRC followed by
 * members, each with its own header; a pack is a 16-bit count followed by entries of name length,
 * size, name and data. The builders list or append the sources, check each copied length against
 * the size already written, and delete the target on failure. Unpacking goes through the MergeIo
 * calls, which share one step counter and limit, so that a run can be made to fail from a chosen
 * step on; the builders use the MergeFile calls directly and are not counted.
 */
#include "mgmt/merge_image.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "platform/console_channels.h"

namespace {

void PauseUs(int us) { usleep(static_cast<useconds_t>(us)); }

// Numbers are stored high byte first whatever the byte order of the processor: 0x1234 becomes 12
// 34. Get16 and Get32 are the exact reverse.
void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// Reads exactly n bytes unless the file ends or fails first: the bytes read.
int ReadFull(int fd, int n, void* buf) {
  auto* p = static_cast<std::uint8_t*>(buf);
  int got = 0;
  while (got < n) {
    const int r = MergeFileRead(fd, n - got, p + got);
    // An error and the end of the file both stop the loop, so callers can only compare the
    // returned count with n.
    if (r <= 0) break;
    got += r;
  }
  return got;
}

bool IsDir(const std::string& host) {
  struct stat64 st {};
  return ::stat64(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Owns one descriptor and closes it at the end of the scope. Code that closes it earlier must set
// fd to -1, or the destructor would close the same number again, which may belong to another file
// by then. Copying is disabled for the same reason.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) MergeFileClose(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// A negative limit means that no step is refused. The count runs from the last MergeIoCutFrom.
std::atomic<long> g_ioLimit{-1};
std::atomic<long> g_ioCount{0};

// The result of a refused step. It looks to the caller like a failed system call with an I/O
// error.
int Cut() {
  errno = EIO;
  return -1;
}

}  // namespace

// ---------------------------------------------------------------- layouts

void MergedImageHeaderEncode(const MergedImageHeader& h, std::uint8_t (&out)[MERGE_IMAGE_HEADER_SIZE]) {
  // Bytes 8-9, 11-15 and 18-23 belong to no field. Clearing first makes them zero, so equal
  // headers give equal bytes.
  std::memset(out, 0, sizeof out);
  std::memcpy(out, h.magic, 8);
  out[10] = h.revision;
  Put16(out + 16, h.count);
  Put32(out + 24, h.size);
  Put32(out + 28, h.crc);
}

MergedImageHeader MergedImageHeaderDecode(const std::uint8_t (&in)[MERGE_IMAGE_HEADER_SIZE]) {
  MergedImageHeader h;
  std::memcpy(h.magic, in, 8);
  h.revision = in[10];
  h.count = Get16(in + 16);
  h.size = Get32(in + 24);
  h.crc = Get32(in + 28);
  return h;
}

void MergedMemberHeaderEncode(const MergedMemberHeader& h, std::uint8_t (&out)[MERGE_MEMBER_HEADER_SIZE]) {
  std::memcpy(out, h.magic, 4);
  Put16(out + 4, h.type);
  Put16(out + 6, h.gzip);
  std::memcpy(out + 8, h.tag, 4);
  std::memcpy(out + 12, h.name, MERGE_NAME_SIZE);
  Put32(out + 32, h.size);
}

MergedMemberHeader MergedMemberHeaderDecode(const std::uint8_t (&in)[MERGE_MEMBER_HEADER_SIZE]) {
  MergedMemberHeader h;
  std::memcpy(h.magic, in, 4);
  h.type = Get16(in + 4);
  h.gzip = Get16(in + 6);
  std::memcpy(h.tag, in + 8, 4);
  std::memcpy(h.name, in + 12, MERGE_NAME_SIZE);
  h.size = Get32(in + 32);
  return h;
}

std::string MergedMemberName(const std::uint8_t (&name)[MERGE_NAME_SIZE]) {
  const auto* p = reinterpret_cast<const char*>(name);
  // A name may fill the whole field without a closing zero, so the length must be bounded by the
  // field size.
  return std::string(p, strnlen(p, MERGE_NAME_SIZE));
}

std::uint32_t MergedNameWord(const std::uint8_t* name) { return Get32(name + 16); }

bool MergedMemberMagicOk(const MergedMemberHeader& h) { return std::memcmp(h.magic, MERGE_MEMBER_MAGIC, 4) == 0; }

// Accepts only a name that stays directly inside the folder it is joined to. A slash or ".." could
// lead elsewhere, and a zero byte would cut the path short once it is passed on as a C string.
bool MergePlainName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// ------------------------------------------------------------------- seam

void MergeIoCutFrom(long k) {
  // Starts a new count. With k = 3 the steps numbered 0, 1 and 2 run and later ones fail; k = 0
  // refuses the first step already, and a negative k lifts the limit.
  g_ioCount.store(0);
  g_ioLimit.store(k);
}

long MergeIoCount() { return g_ioCount.load(); }

bool MergeIoStep() {
  // fetch_add returns the value before the addition, so n is the zero-based number of this step.
  // Refused steps are counted too.
  const long n = g_ioCount.fetch_add(1);
  const long limit = g_ioLimit.load();
  return limit < 0 || n < limit;
}

int MergeIoCreate(const char* path) {
  if (!MergeIoStep()) return Cut();
  return MergeFileOpen(path, O_RDWR | O_CREAT | O_TRUNC);
}

int MergeIoWrite(int fd, int n, const void* data) {
  if (!MergeIoStep()) return Cut();
  return MergeFileWrite(fd, n, data);
}

int MergeIoSync(int fd) {
  if (!MergeIoStep()) return Cut();
  return ::fsync(fd);
}

int MergeIoSyncDir(const char* dir) {
  if (!MergeIoStep()) return Cut();
  // A created or renamed entry is stored in its folder, so syncing the file alone need not make
  // the entry survive a power loss. The folder itself has to be opened and synced.
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int r = ::fsync(fd);
  ::close(fd);
  return r;
}

int MergeIoRename(const char* from, const char* to) {
  if (!MergeIoStep()) return Cut();
  return ::rename(from, to);
}

int MergeIoChmod(const char* path, mode_t mode) {
  if (!MergeIoStep()) return Cut();
  return ::chmod(path, mode);
}

int MergeIoRemoveIfAny(const char* path) {
  struct stat64 st {};
  // lstat64 does not follow links, so a dangling link counts as present and is itself removed.
  // When nothing is found, the call succeeds without using a step, and the step numbers therefore
  // depend on which files exist beforehand.
  if (::lstat64(path, &st) != 0) return 0;
  if (!MergeIoStep()) return Cut();
  return MergeFileRemove(path);
}

int MergeIoMkdir(const char* path, mode_t mode) {
  if (!MergeIoStep()) return Cut();
  return ::mkdir(path, mode);
}

// ---------------------------------------------------------------- logging

void MergeLog(const char* format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  // Longer messages are cut to 1023 characters.
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // The finished text is printed through "%s", because a percent sign from a file name would
  // otherwise be read as a format a second time.
  if (text[0]) con_printf("%s", text);
}

// ------------------------------------------------------------------ packs

namespace {

enum class PackKind { Html, Prompt };

// Unpacks the entries of pack into dir (host paths): 1 / 0.
int ExtractPack(PackKind kind, const std::string& packHost, const char* packShown, const std::string& dirHost,
                const std::string& dirShown) {
  const bool prompt = kind == PackKind::Prompt;
  const char* endName = prompt ? PROMPT_PACK_END : HTML_PACK_END;
  Fd in(MergeFileOpen(packHost.c_str(), O_RDONLY));
  std::uint8_t b[6];
  // The first two bytes are the number of entries.
  if (in.fd < 0 || ReadFull(in.fd, 2, b) != 2) {
    if (prompt) MergeLog(" QOF Prompt File %s V File Num Read error!\r\n", packShown);
    return 0;
  }
  unsigned count = Get16(b);
  std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[MERGE_PIECE]);
  if (!buf) return 0;
  while (count != 0) {
    // Each entry starts with six bytes: a 16-bit length and a 32-bit data size. The name follows,
    // then the data.
    if (ReadFull(in.fd, 6, b) != 6) return 0;
    const unsigned length = Get16(b);
    std::uint32_t size = Get32(b + 2);
    // The length counts the name plus 4, so the smallest valid value is 5 for a one-letter name.
    // Testing it before the subtraction keeps the unsigned value from wrapping, and the upper
    // bound keeps the name within nameBuf.
    if (length < 5 || length - 4 > 255) return 0;
    char nameBuf[256];
    const int nameLen = static_cast<int>(length - 4);
    if (ReadFull(in.fd, nameLen, nameBuf) != nameLen) return 0;
    const std::string name(nameBuf, static_cast<std::size_t>(nameLen));
    // The name comes from the pack and becomes part of a host path, so it must pass before any
    // file is touched.
    if (!MergePlainName(name)) return 0;
    const bool endEntry = name == endName;
    // The size stored with the end entry is ignored; the constant is the upper bound for what is
    // read.
    if (endEntry) size = PACK_END_READ;
    const std::string target = dirHost + "/" + name;
    const std::string shown = dirShown + "/" + name;
    MergeIoRemoveIfAny(target.c_str());
    Fd out(MergeIoCreate(target.c_str()));
    if (out.fd < 0) {
      if (prompt) MergeLog(" QOF Prompt %s open error from merge file \r\n", shown.c_str());
      return 0;
    }
    std::uint32_t left = size;
    while (left > 0) {
      const int want = static_cast<int>(std::min<std::uint32_t>(left, MERGE_PIECE));
      const int got = ReadFull(in.fd, want, buf.get());
      // The end entry is taken as 200 bytes; a pack may hold fewer of them.
      if (got <= 0 && endEntry) break;
      // For an ordinary entry a short read means a truncated pack. The incomplete file is closed
      // and removed, and unpacking stops; files from earlier entries stay where they are.
      if (got <= 0 || MergeIoWrite(out.fd, got, buf.get()) != got || (got < want && !endEntry)) {
        MergeFileClose(out.fd);
        out.fd = -1;
        MergeIoRemoveIfAny(target.c_str());
        return 0;
      }
      left -= static_cast<std::uint32_t>(got);
      // Reached only by the end entry: the pack ran out before the full amount was read, which
      // counts as complete.
      if (got < want) break;
    }
    if (prompt) {
      // The result of the sync is not checked, so a failure here does not fail the unpacking.
      MergeIoSync(out.fd);
      MergeLog(" QOF Prompt %s is extracted from merge file \r\n", shown.c_str());
    }
    PauseUs(2);
    --count;
    // The end entry finishes the pack even when the count promises more entries. A pack without
    // one finishes when the count reaches zero.
    if (endEntry) break;
  }
  if (prompt) MergeLog(" QOF Prompt File Extract Success!\r\n");
  return 1;
}

}  // namespace

int ExtractHtmlPack(const char* packPath) {
  if (!packPath || !*packPath) return 0;
  // The target folder is expected to exist, and the pack file is kept, unlike in
  // ExtractPromptPack.
  return ExtractPack(PackKind::Html, board::Path(packPath), packPath, board::Path(HTML_DIR), HTML_DIR);
}

int ExtractPromptPack(const char* set, const char* packPath) {
  if (!packPath || !*packPath) return 0;
  const std::string packHost = board::Path(packPath);
  int result = 0;
  // The set names a folder: a number, nothing else.
  char* end = nullptr;
  // With a null or empty set, end stays null and the test below fails. "12" leaves end on the
  // closing zero and passes, while "12a" leaves it on the "a" and is refused.
  const long n = set && *set ? std::strtol(set, &end, 10) : -1;
  if (end && *end == '\0' && n >= 0 && n <= 0x7FFFFFFF) {
    char shown[64];
    // The folder name is rebuilt from the number instead of copied from the text, so "007" and "7"
    // lead to the same folder.
    std::snprintf(shown, sizeof shown, "%s/%d", PROMPT_DIR, static_cast<int>(n));
    const std::string dirHost = board::Path(shown);
    // A failed mkdir is not checked here; it shows when the first file cannot be created.
    if (!IsDir(dirHost)) MergeIoMkdir(dirHost.c_str(), 0755);
    result = ExtractPack(PackKind::Prompt, packHost, packPath, dirHost, shown);
  } else {
    MergeLog(" QOF Prompt File %s V File Num Read error!\r\n", packPath);
  }
  // The pack is removed whether or not unpacking succeeded, even when the set was refused, so a
  // further attempt needs the pack to be delivered again.
  MergeIoRemoveIfAny(packHost.c_str());
  return result;
}

// --------------------------------------------------------------- builders

namespace {

// Copies the rest of in to out in pieces with pauses of pauseUs: the bytes
// copied, or -1 when a write fell short.
long long CopyRest(int in, int out, std::uint8_t* buf, int pauseUs) {
  long long total = 0;
  for (;;) {
    const int n = MergeFileRead(in, MERGE_PIECE, buf);
    // MergeFileRead has already retried, so a negative result is final.
    if (n < 0) return -1;
    if (n == 0) return total;
    if (MergeFileWrite(out, n, buf) != n) return -1;
    total += n;
    PauseUs(pauseUs);
  }
}

std::string JoinPath(const char* dir, const char* name) {
  // Without a folder the bare name is used, relative to the current directory.
  if (!dir || !*dir) return name;
  std::string s = dir;
  s += '/';
  s += name;
  return s;
}

}  // namespace

// Appends one member, header first and then the file's bytes, at the current position of outFd. A
// failure after the header is written leaves a partial member behind, so the caller has to discard
// the output. Returns the data size, which is 0 for an empty file, so only a negative result is a
// failure.
int AddMergeMember(int outFd, const char* srcPath, std::uint16_t type, std::uint16_t gzipFlag,
                   const char* memberTag, const std::uint8_t* nameSeed) {
  if (!srcPath) return -1;
  Fd in(MergeFileOpen(srcPath, O_RDONLY));
  if (in.fd < 0) return -1;
  MergedMemberHeader h;
  std::memcpy(h.magic, MERGE_MEMBER_MAGIC, 4);
  h.type = type;
  h.gzip = gzipFlag;
  // The tag takes at most four bytes and needs no closing zero.
  if (memberTag) std::memcpy(h.tag, memberTag, strnlen(memberTag, 4));
  if (nameSeed) std::memcpy(h.name, nameSeed, MERGE_NAME_SIZE);
  if (type == static_cast<std::uint16_t>(MergedMemberType::EtcFile) ||
      type == static_cast<std::uint16_t>(MergedMemberType::HomeFile)) {
    // For these two types the member is named after the source file, replacing the start of the
    // seed. A path without a slash is refused.
    const char* slash = std::strrchr(srcPath, '/');
    if (!slash) return -1;
    const std::size_t len = std::strlen(slash + 1);
    if (len > MERGE_NAME_SIZE) return -1;
    // The size or the device numbers in bytes 16-19 must stay.
    const bool wordUsed = gzipFlag == 1 || (type == static_cast<std::uint16_t>(MergedMemberType::HomeFile) &&
                                            MergedNameWord(h.name) != 0);
    // The word at bytes 16-19 shares the field with the name, so a name that could reach it is
    // refused when the word is in use.
    if (wordUsed && len > MERGE_SHORT_NAME) return -1;
    std::memcpy(h.name, slash + 1, len);
    // One zero is written instead of clearing the rest, because the seed's bytes further back,
    // including the word, have to survive.
    if (len < MERGE_NAME_SIZE) h.name[len] = 0;
  } else if (gzipFlag == 1 && strnlen(reinterpret_cast<const char*>(h.name), MERGE_NAME_SIZE) > MERGE_SHORT_NAME) {
    return -1;
  }
  struct stat64 st {};
  // The size is returned as an int, which sets this limit.
  if (::fstat64(in.fd, &st) != 0 || st.st_size > 0x7FFFFFFF) return -1;
  h.size = static_cast<std::uint32_t>(st.st_size);
  std::uint8_t hb[MERGE_MEMBER_HEADER_SIZE];
  MergedMemberHeaderEncode(h, hb);
  if (MergeFileWrite(outFd, MERGE_MEMBER_HEADER_SIZE, hb) != MERGE_MEMBER_HEADER_SIZE) return -1;
  std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[MERGE_PIECE]);
  if (!buf) return -1;
  const long long n = CopyRest(in.fd, outFd, buf.get(), 10);
  // The header already carries the size from fstat64. A source that grew or shrank during the copy
  // would make the header wrong, so a different count is a failure.
  if (n != static_cast<long long>(h.size)) return -1;
  return static_cast<int>(h.size);
}

// The image header holds the size and CRC of all members, which are known only once these are
// written. The members therefore go to a temporary file first, and the header and then that file's
// contents go to the output. Returns 1, or 0 with the output removed.
int MakeMergeFile(const MergeList* list, int count, const char* workDir) {
  if (!list || !list->outPath[0] || count < 0 || count > MERGE_MAX_MEMBERS) return 0;
  const char* outPath = list->outPath;
  Fd out(MergeFileOpen(outPath, O_RDWR | O_CREAT | O_TRUNC));
  if (out.fd < 0) return 0;
  MergedImageHeader h;
  std::memcpy(h.magic, MERGE_IMAGE_MAGIC, 8);
  h.revision = list->revision;
  h.count = static_cast<std::uint16_t>(count);
  const std::string temp = JoinPath(workDir, "MergeTemp.dat");
  int result = 0;
  {
    // This block ends before the temporary file is unlinked, so its descriptor is closed by then.
    Fd tmp(MergeFileOpen(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC));
    bool all = tmp.fd >= 0;
    for (int i = 0; all && i < count; ++i) {
      char tag[5] = {};
      // The fifth byte stays zero and ends a tag that uses all four. An empty tag is passed on as
      // null.
      std::memcpy(tag, list->memberTag[i], 4);
      char src[256];
      std::memcpy(src, list->srcPath[i], sizeof src);
      // Ends the path even if the list entry fills its whole array.
      src[255] = '\0';
      all = AddMergeMember(tmp.fd, src, list->type[i], list->gzipFlag[i], tag[0] ? tag : nullptr,
                           list->nameSeed[i]) >= 0;
    }
    std::int64_t length = 0;
    if (all) {
      // The CRC covers the members only, not the image header. A failed read sets length to -1,
      // and no members give 0; both fail the test below, so a count of 0 never produces an image.
      h.crc = MergeFileCrc(tmp.fd, 0, &length);
      if (length > 0 && length <= 0xFFFFFFFF) {
        h.size = static_cast<std::uint32_t>(length);
        std::uint8_t hb[MERGE_IMAGE_HEADER_SIZE];
        MergedImageHeaderEncode(h, hb);
        std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[MERGE_PIECE]);
        // The header must be written before the copy because both go out in sequence. The copied
        // total is checked against the length the CRC covered.
        if (buf && MergeFileWrite(out.fd, MERGE_IMAGE_HEADER_SIZE, hb) == MERGE_IMAGE_HEADER_SIZE &&
            MergeFileSeek(tmp.fd, 0, SEEK_SET) == 0 && CopyRest(tmp.fd, out.fd, buf.get(), 10) == length)
          result = 1;
      }
    }
  }
  ::unlink(temp.c_str());
  if (result == 0) {
    // Closed by hand so that the incomplete image can be unlinked afterwards; -1 stops the
    // destructor from closing it twice.
    MergeFileClose(out.fd);
    out.fd = -1;
    ::unlink(outPath);
  }
  return result;
}

int MakeHtmlMergeFile(const char* sourceDir, const char* targetPath, int kind) {
  if (!sourceDir || !targetPath) {
    MergeLog(" MakeHtmlMergeFile [D:%x F:%x] Pointer error !\r\n", sourceDir ? 1u : 0u, targetPath ? 1u : 0u);
    return 0;
  }
  MergeLog(" MakeHtmlMergeFile [D:%s F:%s] !\r\n", sourceDir, targetPath);
  const bool prompt = kind == 1;
  const char* endName = prompt ? PROMPT_PACK_END : HTML_PACK_END;
  std::vector<std::string> names;
  {
    DIR* d = ::opendir(sourceDir);
    // A source folder that cannot be opened also removes an older target, so no previous pack
    // remains under that name.
    if (!d) {
      MergeLog(" MakeHtmlMergeFile open dir [%s] error !\r\n", sourceDir);
      ::unlink(targetPath);
      return 0;
    }
    // readdir64: a 32-bit board's readdir fails on the 64-bit offsets of
    // some file systems.
    while (const dirent64* e = ::readdir64(d)) {
      const std::string name = e->d_name;
      // Folders, which include "." and "..", and names over 127 characters are left out without a
      // message. The pack is flat, with no subfolders.
      if (name.size() > 127 || IsDir(JoinPath(sourceDir, e->d_name))) continue;
      names.push_back(name);
      MergeLog(" MakeHtmlMergeFile Add file [%s] !\r\n", name.c_str());
    }
    ::closedir(d);
  }
  Fd out(MergeFileOpen(targetPath, O_RDWR | O_CREAT | O_TRUNC));
  if (out.fd < 0) {
    MergeLog(" MakeHtmlMergeFile open Target file [%s] error !\r\n", targetPath);
    return 0;
  }
  // Discards the unfinished target and returns 0, so that each error exit below can be a single
  // return. The two helpers after it add a message first.
  const auto drop = [&] {
    MergeFileClose(out.fd);
    out.fd = -1;
    ::unlink(targetPath);
    return 0;
  };
  // The format must contain exactly one %s, filled from what.
  const auto fail = [&](const char* fmt, const char* what) {
    MergeLog(fmt, what);
    return drop();
  };
  const auto failEnd = [&](int step) {
    MergeLog(" MakeHtmlMergeFile merge final file error - %d !\r\n", step);
    return drop();
  };
  std::uint8_t b[6];
  Put16(b, static_cast<std::uint16_t>(names.size()));
  if (MergeFileWrite(out.fd, 2, b) != 2) return fail(" MakeHtmlMergeFile write Target file [%s] error - 1 !\r\n", targetPath);
  std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[MERGE_PIECE]);
  if (!buf) return fail(" MakeHtmlMergeFile merge file [%s] error - 4 !\r\n", targetPath);
  bool hasEnd = false;
  for (const auto& name : names) {
    if (name == endName) hasEnd = true;
    const std::string src = JoinPath(sourceDir, name.c_str());
    Fd in(MergeFileOpen(src.c_str(), O_RDONLY));
    if (in.fd < 0) return fail(" MakeHtmlMergeFile open file [%s] error !\r\n", src.c_str());
    struct stat64 st {};
    if (::fstat64(in.fd, &st) != 0 || st.st_size > 0x7FFFFFFF)
      return fail(" MakeHtmlMergeFile merge file [%s] error - 1 !\r\n", src.c_str());
    // The stored length is the name plus 4: "index.htm" has 9 characters and is stored as 13.
    // ExtractPack takes the 4 off again.
    Put16(b, static_cast<std::uint16_t>(name.size() + 4));
    if (MergeFileWrite(out.fd, 2, b) != 2) return fail(" MakeHtmlMergeFile merge file [%s] error - 2 !\r\n", src.c_str());
    Put32(b, static_cast<std::uint32_t>(st.st_size));
    if (MergeFileWrite(out.fd, 4, b) != 4) return fail(" MakeHtmlMergeFile merge file [%s] error - 3 !\r\n", src.c_str());
    const int nameLen = static_cast<int>(name.size());
    if (MergeFileWrite(out.fd, nameLen, name.data()) != nameLen)
      return fail(" MakeHtmlMergeFile merge file [%s] error - 4 !\r\n", src.c_str());
    // The size is already in the entry, and a reader finds the next entry by it. A source that
    // changed in the meantime would shift everything behind it, so the pack is given up.
    if (CopyRest(in.fd, out.fd, buf.get(), 0) != st.st_size)
      return fail(" MakeHtmlMergeFile merge file [%s] error - 5 !\r\n", src.c_str());
    MergeLog(" MakeHtmlMergeFile merge file [%s], write-%d success !\r\n", src.c_str(), static_cast<int>(st.st_size));
  }
  // A folder that already holds a file with the end name supplied it as an ordinary entry, and no
  // second one is added.
  if (!hasEnd) {
    const int nameLen = static_cast<int>(std::strlen(endName));
    Put16(b, static_cast<std::uint16_t>(nameLen + 4));
    if (MergeFileWrite(out.fd, 2, b) != 2) return failEnd(6);
    Put32(b, PACK_END_WRITE);
    if (MergeFileWrite(out.fd, 4, b) != 4) return failEnd(7);
    if (MergeFileWrite(out.fd, nameLen, endName) != nameLen)
      return failEnd(prompt ? 8 : 9);
    // Bytes behind the word go out as zeros.
    std::uint8_t data[PACK_END_WRITE] = {};
    const char* word = prompt ? "QX48T ____" : "QX47H ____";
    std::memcpy(data, word, std::strlen(word));
    if (MergeFileWrite(out.fd, PACK_END_WRITE, data) != PACK_END_WRITE)
      return failEnd(10);
  }
  MergeLog(" MakeHtmlMergeFile write Target file [%s] success !\r\n", targetPath);
  return 1;
}

// -------------------------------------------------------------- utilities

std::uint32_t MergeFileCrc(int fd, off_t offset, std::int64_t* count) {
  // Computes the zlib CRC-32 from offset to the end of the file and reports the number of bytes
  // covered through count. Errors show only there, as -1; the returned CRC is then that of the
  // part read so far, so a caller who passes no count cannot notice a failure.
  std::int64_t covered = 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  const off_t end = MergeFileSeek(fd, 0, SEEK_END);
  std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[MERGE_PIECE]);
  if (end < 0 || offset < 0 || !buf || MergeFileSeek(fd, offset, SEEK_SET) != offset) {
    covered = -1;
  } else {
    // The end is fixed before reading, so bytes appended later are not covered. An offset at or
    // behind the end covers 0 bytes and yields the starting CRC.
    std::int64_t left = end > offset ? static_cast<std::int64_t>(end - offset) : 0;
    int empty = 0;
    while (left > 0) {
      const int want = static_cast<int>(std::min<std::int64_t>(left, MERGE_PIECE));
      const int n = MergeFileRead(fd, want, buf.get());
      PauseUs(10);
      if (n <= 0) {
        // Bytes are still expected here, so even a read of 0 is retried. The 51st empty or failed
        // result in a row gives up; a successful read starts the count again.
        if (++empty > 50) {
          covered = -1;
          break;
        }
        continue;
      }
      empty = 0;
      crc = crc32(crc, buf.get(), static_cast<uInt>(n));
      covered += n;
      left -= n;
    }
  }
  // The descriptor is left at the start of the file, not at its previous position, on success and
  // failure alike.
  MergeFileSeek(fd, 0, SEEK_SET);
  if (count) *count = covered;
  return static_cast<std::uint32_t>(crc);
}

int MergeFileCopy(const char* src, const char* dst, int removeSource) {
  if (!src || !dst) return 0;
  // The source is opened first, so a missing source leaves an existing target untouched.
  Fd in(MergeFileOpen(src, O_RDONLY));
  if (in.fd < 0) return 0;
  Fd out(MergeFileOpen(dst, O_RDWR | O_CREAT | O_TRUNC));
  if (out.fd < 0) return 0;
  struct stat64 st {};
  if (::fstat64(in.fd, &st) != 0) return 0;
  std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[MERGE_PIECE]);
  if (!buf) return 0;
  long long total = 0;
  int pieces = 0;
  for (;;) {
    const int n = MergeFileRead(in.fd, MERGE_PIECE, buf.get());
    // A read error ends the loop just like the end of the file; the comparison with the source's
    // size below tells them apart.
    if (n <= 0) break;
    if (MergeFileWrite(out.fd, n, buf.get()) != n) return 0;
    total += n;
    // Syncing every 200 pieces keeps the amount of unwritten data small during a long copy,
    // instead of leaving it all to the final sync.
    if (++pieces >= 200) {
      ::fsync(out.fd);
      pieces = 0;
    }
  }
  ::fsync(out.fd);
  if (total != st.st_size) return 0;
  // The source goes only after the copy is complete and the final sync has been called. Only the
  // value 1 asks for it, and a failed removal does not change the result.
  if (removeSource == 1) {
    MergeFileClose(in.fd);
    in.fd = -1;
    MergeFileRemove(src);
  }
  return 1;
}

std::uint32_t GetFreeBytes(const char* dirPath) {
  // Returns 0 for a missing folder or a failed query as well, so a caller cannot tell these from a
  // full file system.
  if (!dirPath || !*dirPath || !IsDir(board::Path(dirPath))) return 0;
  std::uint64_t n = 0;
  if (board::Get().System().FreeBytes(dirPath, &n) != 0) return 0;
  // A file system larger than the 32-bit figure still has room enough.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}
