#include "platform/config_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "board/board.h"
#include "platform/console_channels.h"

namespace {

constexpr int kFileSize = CONFIG_FILE_SIZE;
constexpr int kBlock = 256;
constexpr int kHeader = 4;      // CRC and generation
constexpr int kRecHeader = 4;   // two lengths and two zero bytes
constexpr int kMaxText = 99;    // characters, without the NUL
constexpr unsigned kGenFirst = 4;
constexpr unsigned kGenLast = 65278;

constexpr const char* kBoardFile[3] = {nullptr, "/home/config1", "/home/config2"};

constexpr std::array<std::uint16_t, 256> MakeCrcTable() {
  std::array<std::uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned r = i;
    for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ 0x8408 : r >> 1;
    t[i] = static_cast<std::uint16_t>(r);
  }
  return t;
}
constexpr auto kCrcTable = MakeCrcTable();

std::uint16_t Crc(unsigned crc, const std::uint8_t* p, int len) {
  crc &= 0xFFFF;
  for (int i = 0; i < len; ++i) crc = kCrcTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return static_cast<std::uint16_t>(crc);
}

unsigned Get16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
void Put16(std::uint8_t* p, unsigned v) {
  p[0] = static_cast<std::uint8_t>(v & 0xFF);
  p[1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
}

bool GenValid(unsigned g) { return g >= kGenFirst && g <= kGenLast; }
unsigned NextGen(unsigned g) {
  const unsigned n = g + 1;
  return GenValid(n) ? n : kGenFirst;
}

// An owned descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
 private:
  int fd_;
};

Fd OpenBoard(const char* board_path, int flags, mode_t mode = 0) {
  const std::string p = board::Path(board_path);
  int fd;
  do fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return Fd(fd);
}

// Bytes read at offset until len or end of file; -1 on error.
long ReadAt(int fd, std::uint8_t* p, long len, off_t off) {
  long done = 0;
  while (done < len) {
    const ssize_t n = ::pread(fd, p + done, static_cast<size_t>(len - done), off + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done ? done : -1;
    if (n == 0) break;
    done += n;
  }
  return done;
}

// Bytes written at offset; stops short on the first error (errno kept).
long WriteAt(int fd, const std::uint8_t* p, long len, off_t off) {
  long done = 0;
  while (done < len) {
    const ssize_t n = ::pwrite(fd, p + done, static_cast<size_t>(len - done), off + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      break;
    }
    done += n;
  }
  return done;
}

std::atomic<ConfigLogHook> g_log_hook{nullptr};

void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* fmt, ...) {
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  con_printf("%s", line);
  if (const ConfigLogHook hook = g_log_hook.load()) hook(line);
}

// Text length capped at kMaxText + 1, so that an overlong text is never
// walked to its end.
int TextLen(const char* s) { return static_cast<int>(strnlen(s, kMaxText + 1)); }

// One record as found in a buffer.
struct Rec {
  int pos = 0;
  int nlen = 0;  // with NUL
  int vlen = 0;  // with NUL
  int size() const { return kRecHeader + nlen + vlen; }
  int next() const { return pos + size(); }
};

enum class At { End, Record, Broken };

// What lies at pos of a buffer of size bytes. A record counts only when its
// lengths are in range, both texts end in NUL and the byte behind it (the
// next record or the end mark) is still inside the buffer.
At Inspect(const std::uint8_t* buf, int size, int pos, Rec* r) {
  if (pos < kHeader || pos >= size) return At::Broken;
  if (buf[pos] == 0) return At::End;
  if (pos + kRecHeader > size) return At::Broken;
  r->pos = pos;
  r->nlen = buf[pos];
  r->vlen = buf[pos + 1];
  if (r->nlen < 2 || r->nlen > kMaxText + 1 || r->vlen < 2 || r->vlen > kMaxText + 1) return At::Broken;
  if (r->next() >= size) return At::Broken;
  if (buf[pos + kRecHeader + r->nlen - 1] != 0 || buf[r->next() - 1] != 0) return At::Broken;
  return At::Record;
}

class Store {
 public:
  std::recursive_mutex mu;

  void Load();
  int ClearAll();
  int Commit();
  int Get(const char* name, void* dst, unsigned dstlen);
  int GetName(int n, void* dst, unsigned dstlen);
  int Set(const char* name, const char* value);
  int Add(const char* name, const char* value);
  int Delete(const char* name);
  int Usage(int* capacity, int* used);
  int TestWrite(int which, int offset, const void* data, int len);

  void EnsureImage() {
    if (image_.empty()) Load();
  }
  bool loaded() const { return loaded_; }

 private:
  // Offset of the end mark, or -1 when the list is broken.
  int EndMark() const;
  // The record of that exact name, or false.
  bool Find(const char* name, Rec* r) const;
  // Whether a record of these text lengths fits behind an end mark at end.
  bool Fits(int end, int n, int v) const;
  void AddAt(int end, const char* name, int n, const char* value, int v);
  void Remove(const Rec& r);
  // Reads a whole file into buf and checks it; logs "file N fail!" on a
  // CRC mismatch or a short file.
  bool CheckFile(int which, int fd, std::uint8_t* buf, unsigned* gen);
  void Recover(int bad, int good, int good_fd);

  std::vector<std::uint8_t> image_;  // empty: no image yet
  int active_ = 1;
  bool changed_ = false;
  // The image came from a valid file; only then may a commit overwrite the
  // other one.
  bool loaded_ = false;
  bool clearing_ = false;
  std::array<std::uint8_t, kFileSize> file_[3]{};  // load buffers, [1] and [2]
  std::array<std::uint8_t, kFileSize> out_{};      // the file being written
};

Store& S() {
  static Store s;
  return s;
}

int Store::EndMark() const {
  const int size = static_cast<int>(image_.size());
  int pos = kHeader;
  Rec r;
  for (;;) {
    switch (Inspect(image_.data(), size, pos, &r)) {
      case At::End: return pos;
      case At::Broken: return -1;
      case At::Record: pos = r.next(); break;
    }
  }
}

bool Store::Find(const char* name, Rec* out) const {
  const int len = TextLen(name);
  if (len == 0 || len > kMaxText) return false;
  const int size = static_cast<int>(image_.size());
  int pos = kHeader;
  Rec r;
  while (Inspect(image_.data(), size, pos, &r) == At::Record) {
    if (r.nlen == len + 1 && std::memcmp(&image_[pos + kRecHeader], name, static_cast<size_t>(len)) == 0) {
      *out = r;
      return true;
    }
    pos = r.next();
  }
  return false;
}

bool Store::Fits(int end, int n, int v) const {
  const int needed = end + n + v + 10;
  if (needed < static_cast<int>(image_.size())) return true;
  return (needed / kBlock) * kBlock + kBlock <= kFileSize;
}

void Store::AddAt(int end, const char* name, int n, const char* value, int v) {
  const int needed = end + n + v + 10;
  if (needed >= static_cast<int>(image_.size()))
    image_.resize(static_cast<size_t>((needed / kBlock) * kBlock + kBlock), 0xFF);
  std::uint8_t* p = image_.data() + end;
  std::memset(p, 0, static_cast<size_t>(n + v + 10));
  p[0] = static_cast<std::uint8_t>(n + 1);
  p[1] = static_cast<std::uint8_t>(v + 1);
  std::memcpy(p + kRecHeader, name, static_cast<size_t>(n));
  std::memcpy(p + kRecHeader + n + 1, value, static_cast<size_t>(v));
  changed_ = true;
}

void Store::Remove(const Rec& r) {
  const int size = static_cast<int>(image_.size());
  std::memmove(&image_[r.pos], &image_[r.next()], static_cast<size_t>(size - r.next()));
  std::memset(&image_[size - r.size()], 0xFF, static_cast<size_t>(r.size()));
  changed_ = true;
}

bool Store::CheckFile(int which, int fd, std::uint8_t* buf, unsigned* gen) {
  const long n = ReadAt(fd, buf, kFileSize, 0);
  if (n != kFileSize || Crc(0, buf + 2, kFileSize - 2) != Get16(buf)) {
    Log("file %d fail!\n\r", which);
    return false;
  }
  *gen = Get16(buf + 2);
  return GenValid(*gen);
}

void Store::Recover(int bad, int good, int good_fd) {
  Fd fd = OpenBoard(kBoardFile[bad], O_WRONLY);
  if (!fd.ok()) {
    Log("recovery file open error!\n\r");
    return;
  }
  Log("recovery config%d(fd=%d) from config%d(fd=%d)\n\r", bad, fd.get(), good, good_fd);
  // The good file's bytes were read and checked a moment ago; they are the
  // ones copied, never a second read that could differ.
  const long w = WriteAt(fd.get(), file_[good].data(), kFileSize, 0);
  if (w == kFileSize) ::fsync(fd.get());
  Log("recovery size=%d<-%d\n\r", static_cast<int>(w), kFileSize);
}

void Store::Load() {
  image_.assign(kBlock, 0);  // an empty record list until a file is taken
  changed_ = false;
  loaded_ = false;

  Fd fd[3];
  bool open_failed = false;
  for (int i = 1; i <= 2; ++i) {
    fd[i] = OpenBoard(kBoardFile[i], O_RDONLY);
    if (!fd[i].ok()) {
      _ConfigCreateFile(kBoardFile[i], kFileSize);
      open_failed = true;
    }
  }
  if (open_failed) {
    Log("!! Unable to open config files\n");
    return;
  }

  unsigned g1 = 0, g2 = 0;
  const bool ok1 = CheckFile(1, fd[1].get(), file_[1].data(), &g1);
  const bool ok2 = CheckFile(2, fd[2].get(), file_[2].data(), &g2);

  if (!ok1 && !ok2) {
    fd[1].Reset();
    fd[2].Reset();
    if (clearing_) {
      // The files just written as empty stores do not read back: keep the
      // empty image rather than clear again and again.
      Log("!! Unable to clear config files\n");
      return;
    }
    image_.clear();
    clearing_ = true;
    ClearAll();
    clearing_ = false;
    return;
  }
  if (ok1 && ok2) {
    unsigned c1 = g1;
    if (g1 == kGenLast && g2 == kGenFirst) c1 = 0;
    if (g1 == kGenFirst && g2 == kGenLast) c1 = kGenLast + 1;
    active_ = g2 > c1 ? 2 : 1;
  } else {
    active_ = ok1 ? 1 : 2;
  }
  const std::uint8_t* src = file_[active_].data();

  // The list ends at the first zero byte at a record position. A record
  // that breaks the format (possible only in a file not written here) cuts
  // the list there; every record kept ends at least 4 bytes before the file
  // end, so the end mark and the three bytes behind it fit in the image.
  int pos = kHeader;
  bool cut = false;
  Rec r;
  for (;;) {
    const At at = Inspect(src, kFileSize, pos, &r);
    if (at == At::End) break;
    if (at == At::Broken || r.next() + kRecHeader > kFileSize) {
      cut = true;
      break;
    }
    pos = r.next();
  }
  const int size = std::max(kBlock, (pos + kRecHeader + kBlock - 1) / kBlock * kBlock);
  image_.assign(src, src + size);
  if (cut) {
    // A clean tail, so that the next commit writes nothing of the break.
    std::memset(&image_[pos], 0, kRecHeader);
    std::memset(&image_[pos + kRecHeader], 0xFF, static_cast<size_t>(size - pos - kRecHeader));
    Log("config%d: record list cut at %d\n\r", active_, pos);
  }

  if (ok1 != ok2) {
    const int bad = ok1 ? 2 : 1;
    Recover(bad, active_, fd[active_].get());
  }
  loaded_ = true;
}

int Store::ClearAll() {
  Log("**ConfigClearAll**\n");
  std::memset(out_.data(), 0xFF, out_.size());
  Put16(&out_[2], kGenFirst);
  out_[4] = 0;
  out_[5] = 0;
  Put16(&out_[0], Crc(0, &out_[2], kFileSize - 2));
  for (int i = 1; i <= 2; ++i) {
    Fd fd = OpenBoard(kBoardFile[i], O_RDWR | O_CREAT | O_TRUNC, 0660);
    if (!fd.ok() || WriteAt(fd.get(), out_.data(), kFileSize, 0) != kFileSize || ::fsync(fd.get()) != 0)
      Log("ConfigClearAll: write config%d error=%d\n\r", i, -errno);
  }
  Load();
  return 0;
}

int Store::Commit() {
  if (!changed_) return 0;
  if (!loaded_) {
    // The image did not come from the files, so it cannot tell which file
    // is the older one; writing either could destroy the only good copy.
    Log("-ConfigCommit: no config file loaded\n\r");
    return CONFIG_COMMIT_FAILED;
  }
  const int target = active_ == 1 ? 2 : 1;
  const int size = static_cast<int>(image_.size());
  std::memcpy(out_.data(), image_.data(), static_cast<size_t>(size));
  std::memset(out_.data() + size, 0xFF, static_cast<size_t>(kFileSize - size));
  Put16(&out_[2], NextGen(Get16(&image_[2])));
  Put16(&out_[0], Crc(0, &out_[2], kFileSize - 2));
  {
    Fd fd = OpenBoard(kBoardFile[target], O_WRONLY);
    if (!fd.ok()) {
      Log("-ConfigCommit: open config%d error=%d\n\r", target, -errno);
      return CONFIG_COMMIT_FAILED;
    }
    if (WriteAt(fd.get(), out_.data(), kFileSize, 0) != kFileSize) {
      Log("-ConfigCommit: write error2=%d\n\r", -errno);
      return CONFIG_COMMIT_FAILED;
    }
    // The other file is the fallback only once this one is on the medium.
    if (::fsync(fd.get()) != 0) {
      Log("-ConfigCommit: fsync error=%d\n\r", -errno);
      return CONFIG_COMMIT_FAILED;
    }
  }

  std::vector<std::uint8_t> before = image_;
  const int before_active = active_;
  Load();
  if (!loaded_ || active_ != target) {
    // What was written does not read back as the newest store: keep the
    // changes for a later commit.
    Log("-ConfigCommit: config%d not taken on reload\n\r", target);
    image_ = std::move(before);
    active_ = before_active;
    changed_ = true;
    loaded_ = true;
    return CONFIG_COMMIT_FAILED;
  }
  return 0;
}

int Store::Get(const char* name, void* dst, unsigned dstlen) {
  EnsureImage();
  Rec r;
  if (!name || !Find(name, &r)) return CONFIG_NOT_FOUND;
  if (!dst || r.vlen >= static_cast<std::uint16_t>(dstlen)) return CONFIG_BUFFER_SMALL;
  std::memcpy(dst, &image_[r.pos + kRecHeader + r.nlen], static_cast<size_t>(r.vlen));
  return CONFIG_OK;
}

int Store::GetName(int n, void* dst, unsigned dstlen) {
  EnsureImage();
  if (n < 1) return CONFIG_NOT_FOUND;
  const int size = static_cast<int>(image_.size());
  int pos = kHeader;
  Rec r;
  for (int i = 1; Inspect(image_.data(), size, pos, &r) == At::Record; ++i, pos = r.next()) {
    if (i != n) continue;
    if (!dst || static_cast<unsigned>(r.nlen) >= dstlen) return CONFIG_BUFFER_SMALL;
    std::memcpy(dst, &image_[r.pos + kRecHeader], static_cast<size_t>(r.nlen));
    return CONFIG_OK;
  }
  return CONFIG_NOT_FOUND;
}

int Store::Add(const char* name, const char* value) {
  if (!name || !value) return CONFIG_TOO_LONG;
  const int n = TextLen(name), v = TextLen(value);
  if (n == 0 || v == 0 || n > kMaxText || v > kMaxText) return CONFIG_TOO_LONG;
  EnsureImage();
  const int end = EndMark();
  if (end < 0 || !Fits(end, n, v)) return CONFIG_FULL;
  AddAt(end, name, n, value, v);
  return CONFIG_OK;
}

int Store::Delete(const char* name) {
  EnsureImage();
  Rec r;
  if (!name || !Find(name, &r)) return CONFIG_NOT_FOUND;
  Remove(r);
  return CONFIG_OK;
}

int Store::Set(const char* name, const char* value) {
  if (!name) return CONFIG_TOO_LONG;
  const int n = TextLen(name);
  const int v = value ? TextLen(value) : 0;
  if (n == 0 || n > kMaxText || v > kMaxText) return CONFIG_TOO_LONG;
  EnsureImage();
  Rec r;
  const bool found = Find(name, &r);
  if (found && value &&
      r.vlen == v + 1 && std::memcmp(&image_[r.pos + kRecHeader + r.nlen], value, static_cast<size_t>(v)) == 0)
    return CONFIG_OK;
  const int end = EndMark();
  if (end < 0) return CONFIG_FULL;
  // Refuse before deleting, so that a value too long for a full store keeps
  // the old one.
  if (v > 0 && !Fits(end - (found ? r.size() : 0), n, v)) return CONFIG_FULL;
  if (found) Remove(r);
  if (v == 0) return CONFIG_OK;
  AddAt(EndMark(), name, n, value, v);
  return CONFIG_OK;
}

int Store::Usage(int* capacity, int* used) {
  EnsureImage();
  if (capacity) *capacity = kFileSize;
  const int end = EndMark();
  if (end < 0) return CONFIG_NOT_FOUND;
  if (used) *used = end - kHeader;
  return CONFIG_OK;
}

int Store::TestWrite(int which, int offset, const void* data, int len) {
  int result;
  {
    Fd fd = OpenBoard(kBoardFile[which == 0 ? 1 : 2], O_WRONLY);
    if (!fd.ok()) return -1;
    if (offset == -1) {
      std::memset(out_.data(), 0xFF, out_.size());
      result = WriteAt(fd.get(), out_.data(), kFileSize, 0) == kFileSize ? kFileSize : -3;
    } else if (offset >= 0 && offset < kFileSize && data && len > 0) {
      struct stat st{};
      if (::fstat(fd.get(), &st) != 0 || st.st_size != kFileSize) {
        result = -4;
      } else {
        const long want = std::min(len, kFileSize - offset);
        const ssize_t w = ::pwrite(fd.get(), data, static_cast<size_t>(want), offset);
        result = w < 0 ? -5 : static_cast<int>(w);
      }
    } else {
      result = -100;
    }
  }
  Log("configTestFuncWrite, return=%d\n", result);
  return result;
}

}  // namespace

int ConfigParamInit() {
  Store& s = S();
  std::lock_guard lk(s.mu);
  if (_ConfigCreateFile(kBoardFile[1], kFileSize) != 0) Log("ConfigParamInit: ST1, open(1) fail!\n\r");
  if (_ConfigCreateFile(kBoardFile[2], kFileSize) != 0) Log("ConfigParamInit: ST1, open(2) fail!\n\r");
  s.Load();
  if (!s.loaded()) {
    Log("!! Init, Unable to open config files");
    return -1;
  }
  return 0;
}

int ConfigGetParam(const char* name, void* dst, unsigned dstlen) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  return s.Get(name, dst, dstlen);
}

int ConfigSetParam(const char* name, const char* value) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  return s.Set(name, value);
}

int ConfigCommit() {
  Store& s = S();
  std::lock_guard lk(s.mu);
  return s.Commit();
}

int ConfigGetParamName(int n, void* dst, unsigned dstlen) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  return s.GetName(n, dst, dstlen);
}

int ConfigClearAll() {
  Store& s = S();
  std::lock_guard lk(s.mu);
  return s.ClearAll();
}

int ConfigDeleteParam(const char* name) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  return s.Delete(name);
}

int ConfigAddParam(const char* name, const char* value) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  return s.Add(name, value);
}

void ConfigLoad() {
  Store& s = S();
  std::lock_guard lk(s.mu);
  s.Load();
}

int ConfigGetUsage(int* capacity, int* used) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  return s.Usage(capacity, used);
}

std::uint16_t ConfigCrc16Update(unsigned crc, const char* data, int len) {
  if (!data || len <= 0) return static_cast<std::uint16_t>(crc & 0xFFFF);
  return Crc(crc, reinterpret_cast<const std::uint8_t*>(data), len);
}

int configTestFuncWrite(int which, int offset, const void* data, int len) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  return s.TestWrite(which, offset, data, len);
}

int _ConfigCreateFile(const char* path, int size) {
  if (!path || path[0] != '/') return 1;
  std::lock_guard lk(S().mu);
  const std::string real = board::Path(path);
  {
    Fd fd(::open(real.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.ok()) {
      if (::lseek(fd.get(), 0, SEEK_END) == static_cast<off_t>(size)) return 0;
      Log("_ConfigCreateFile: remove file\n\r");
      fd.Reset();
      ::unlink(real.c_str());
    }
  }
  const std::string create = std::string("echo new_config > ") + path;
  Log("_ConfigCreateFile: create=%s\n\r", create.c_str());
  board::Get().System().Shell(create);
  {
    Fd fd(::open(real.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return 1;
  }
  board::Get().System().Shell(std::string("chown 501:501 ") + path);
  ::chmod(real.c_str(), 0660);
  return 0;
}

void ConfigSetLogHook(ConfigLogHook hook) {
  g_log_hook.store(hook);
}
