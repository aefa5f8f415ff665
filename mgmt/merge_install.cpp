/*
 * Checks a merged firmware image and installs its members in order into flash, the application
 * banks, /etc, /home and the web folder. DeMergeFile reads the image header, may refuse it by
 * board revision, then checks the CRC and walks the members without writing; after that it hands
 * them one by one to ApplyMember. The image is read forward through the descriptor in Run, so each
 * successful step has to leave it right behind the member's data, even though unpacking a gzip
 * member closes and reopens it. The cached working bank decides which bank is written.
 */
#include "mgmt/merge_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "platform/board_info.h"
#include "platform/bootenv.h"
#include "platform/console_channels.h"

// Set to 1 when DeMergeFile refuses an image by its revision. A later accepted image doesn't set
// it back to 0 here.
std::atomic<std::uint8_t> g_bRevisionMismatch{0};
// -1 means not read yet; afterwards it holds 1 or 2. ApplyApplication doesn't change it when it
// makes the other bank the next one to start, so a second install before a restart still spares
// the bank found first.
std::atomic<int> g_iWorkingImage{-1};

namespace {

using Type = MergedMemberType;

constexpr std::uint16_t T(Type t) { return static_cast<std::uint16_t>(t); }

void PauseUs(int us) { usleep(static_cast<useconds_t>(us)); }

std::string Host(const std::string& boardPath) { return board::Path(boardPath); }

// Uses lstat, so a symbolic link counts as present even when its target is missing.
bool Exists(const std::string& host) {
  struct stat64 st {};
  return ::lstat64(host.c_str(), &st) == 0;
}

// Types whose data goes through ExtractFromMergedFile (and may be gzip).
bool Extracted(std::uint16_t type) {
  switch (type) {
    case T(Type::BootApp):
    case T(Type::HtmlPack):
    case T(Type::Application):
    case T(Type::EtcFile):
    case T(Type::HomeFile):
    case T(Type::Script):
    case T(Type::Tar):
    case T(Type::Extra): return true;
    // The boot loader and the kernel come here: FlashMember copies their bytes as they are and
    // pays no heed to the gzip flag, so CheckImage must not try to inflate them.
    default: return false;
  }
}

struct RevisionLimit {
  const char* model;
  // The highest board issue that still takes an image of revision 0: with {"47R", 4}, issue 4 is
  // accepted and issue 5 refused.
  std::uint8_t issue;
};
// First match decides.
constexpr RevisionLimit kRevisionLimits[] = {{"47R", 4}, {"48R", 2}, {"47T", 2}, {"47W", 2},
                                             {"47X", 2}, {"47Y", 2}, {"47Z", 2}};

// ------------------------------------------------------------ check pass

// Inflates the gzip stream in [at, at + size) of fd: true when it ends
// there (its trailer's CRC-32 and length checked by zlib) having given
// exactly unpacked bytes.
bool GzipMemberOk(int fd, off_t at, std::uint32_t size, std::uint32_t unpacked) {
  z_stream z{};
  // Adding 16 makes zlib expect a gzip header and trailer in place of the zlib ones.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return false;
  // When either buffer can't be had, the loop below is not entered, r stays Z_OK and the member
  // counts as bad.
  std::unique_ptr<std::uint8_t[]> in(new (std::nothrow) std::uint8_t[MERGE_PIECE]);
  std::unique_ptr<std::uint8_t[]> out(new (std::nothrow) std::uint8_t[MERGE_PIECE]);
  bool ok = false;
  std::uint64_t produced = 0;
  std::uint32_t left = size;
  int r = Z_OK;
  while (in && out && r != Z_STREAM_END) {
    if (z.avail_in == 0) {
      // The member's bytes are used up before the stream has ended, so it is cut short.
      if (left == 0) break;
      const auto want = static_cast<std::size_t>(std::min<std::uint32_t>(left, MERGE_PIECE));
      // size - left is how much was read so far: with size 100 and left 40, the read starts at at
      // + 60. pread leaves the position of the descriptor alone.
      const ssize_t n = ::pread(fd, in.get(), want, at + static_cast<off_t>(size - left));
      if (n <= 0) break;
      left -= static_cast<std::uint32_t>(n);
      z.next_in = in.get();
      z.avail_in = static_cast<uInt>(n);
    }
    z.next_out = out.get();
    z.avail_out = MERGE_PIECE;
    r = inflate(&z, Z_NO_FLUSH);
    produced += MERGE_PIECE - z.avail_out;
    if (r != Z_OK && r != Z_STREAM_END) break;
    // Stops a member that unpacks to more than its stated size after at most one piece too many,
    // without inflating the rest.
    if (produced > unpacked) break;
  }
  ok = r == Z_STREAM_END && produced == unpacked;
  inflateEnd(&z);
  return ok;
}

// Walks the members as the installer will: every header and its data
// inside the body, gzip members whole and of their stated size, no type 2
// or 3, names of types 6 and 7 plain. Logs why an image fails.
bool CheckImage(int fd, const MergedImageHeader& h) {
  // Computed in 64 bits, as a size near 4 GiB plus the header would wrap in 32 bits and make the
  // end look small. The same holds for pos + m.size below.
  const std::uint64_t end = MERGE_IMAGE_HEADER_SIZE + static_cast<std::uint64_t>(h.size);
  std::uint64_t pos = MERGE_IMAGE_HEADER_SIZE;
  for (unsigned i = 0; i < h.count; ++i) {
    std::uint8_t hb[MERGE_MEMBER_HEADER_SIZE];
    if (pos + MERGE_MEMBER_HEADER_SIZE > end ||
        ::pread(fd, hb, sizeof hb, static_cast<off_t>(pos)) != static_cast<ssize_t>(sizeof hb)) {
      MergeLog("DeMerge:: Merged File member [%u] header outside the image \r\n", i);
      return false;
    }
    pos += MERGE_MEMBER_HEADER_SIZE;
    // For a wrong magic or a type past the last one, pos moves only over the header and not over
    // m.size. DeMergeFile skips such a member in the same way, and the two walks must stay in
    // step, or the installer would apply headers that were not checked here.
    const MergedMemberHeader m = MergedMemberHeaderDecode(hb);
    // The installer reads the next header right after these.
    if (!MergedMemberMagicOk(m) || m.type > MERGE_TYPE_LAST) continue;
    if (m.type == T(Type::Msp) || m.type == T(Type::Csp)) {
      MergeLog("DeMerge:: Merged File member [%u] type %u is not installed \r\n", i, m.type);
      return false;
    }
    if (pos + m.size > end) {
      MergeLog("DeMerge:: Merged File member [%u] data outside the image \r\n", i);
      return false;
    }
    if ((m.type == T(Type::EtcFile) || m.type == T(Type::HomeFile)) && !MergePlainName(MergedMemberName(m.name))) {
      MergeLog("DeMerge:: Merged File member [%u] name error \r\n", i);
      return false;
    }
    // The stated unpacked size is kept in the name field of a gzip member. ExtractFromMergedFile
    // writes up to that size, so a wrong one is caught here before anything is installed.
    if (Extracted(m.type) && m.gzip == 1 &&
        !GzipMemberOk(fd, static_cast<off_t>(pos), m.size, MergedNameWord(m.name))) {
      MergeLog("DeMerge:: Merged File member [%u] zip data error \r\n", i);
      return false;
    }
    pos += m.size;
  }
  // The members need not fill the body: bytes behind the last one are accepted, covered by the CRC
  // alone.
  return true;
}

// ------------------------------------------------------------ flash

// Writes n bytes at address and reads them back: true when the driver
// wrote all of them and they read back equal.
bool FlashPut(std::uint32_t address, const std::uint8_t* data, std::uint32_t n, int* result) {
  *result = MergeIoStep() ? bootenv_flash_write(address, n, data) : -1;
  // A refused step leaves -1 here and a short write leaves fewer bytes than n, so both end before
  // the read-back.
  if (*result != static_cast<int>(n)) return false;
  std::vector<std::uint8_t> back(n);
  if (bootenv_flash_read(address, n, back.data()) != static_cast<int>(n)) return false;
  return std::memcmp(back.data(), data, n) == 0;
}

// The piece loop of the boot loader and the kernel: the bytes written.
std::uint32_t FlashMember(int fd, std::uint32_t base, std::uint32_t size, const char* pieceFmt) {
  std::uint32_t address = base, done = 0;
  std::vector<std::uint8_t> piece;
  while (done < size) {
    // Asked again for each piece because sectors may differ in size along the flash. With sectors
    // of 65536 bytes, a member of 100000 goes out as 65536 and then 34464.
    const int sector = bootenv_flash_sector_size(address);
    if (sector < 1) break;
    const std::uint32_t n = std::min<std::uint32_t>(static_cast<std::uint32_t>(sector), size - done);
    if (piece.size() < n) piece.resize(n);
    std::uint32_t got = 0;
    // A read may give less than asked, so the piece is gathered until it is whole. If the image
    // ends first, this piece is not written at all.
    while (got < n) {
      const int r = MergeFileRead(fd, static_cast<int>(n - got), piece.data() + got);
      if (r <= 0) break;
      got += static_cast<std::uint32_t>(r);
    }
    if (got < n) break;
    int result = 0;
    const bool ok = FlashPut(address, piece.data(), n, &result);
    MergeLog(pieceFmt, address, static_cast<long>(n));
    if (!ok) {
      MergeLog("DeMerge:: Flash write [0x%08x] result %d, not written as given \r\n", address, result);
      break;
    }
    PauseUs(50);
    address += n;
    done += n;
  }
  // Callers compare this with the member's size, and any smaller number is a failed update. Pieces
  // written before the failure stay in flash.
  return done;
}

// Copies the boot environment to the addresses the new boot loader
// expects when it stands elsewhere: true when done (or not needed).
bool RescueEnvironment() {
  const int env = bootenv_get_env_addr();
  MergeLog("DeMerge:: Armboot Get Env Addr [0x%08x] \r\n", static_cast<unsigned>(env));
  if (env < 0) return false;
  const auto envAddr = static_cast<std::uint32_t>(env);
  // The environment already stands where the new boot loader looks for it, so nothing is copied.
  if (envAddr == MERGE_FLASH_ENV) return true;
  // The sector in front of the environment and the one behind it are found by their sizes. With
  // sectors of 8192 bytes, prev is envAddr - 8192 and next is envAddr + 8192.
  const int before = bootenv_flash_sector_size(envAddr - 1);
  const int at = bootenv_flash_sector_size(envAddr);
  if (before < 1 || at < 1) return false;
  const std::uint32_t prev = envAddr - static_cast<std::uint32_t>(before);
  const std::uint32_t next = envAddr + static_cast<std::uint32_t>(at);
  // Large enough for the last copy, which reads two backups of 8192 bytes in one go; the first two
  // copies use only half of it.
  std::vector<std::uint8_t> buf(16384);
  int r = 0;

  if (bootenv_flash_read(prev, 8192, buf.data()) != 8192 || !FlashPut(MERGE_FLASH_MAC, buf.data(), 8192, &r)) {
    MergeLog("DeMerge:: Armboot Update MAC Write Fail!! \r\n");
    return false;
  }
  MergeLog("DeMerge:: Armboot Update MAC Write success [%d]!! \r\n", r);

  if (bootenv_flash_read(envAddr, 8192, buf.data()) != 8192 || !FlashPut(MERGE_FLASH_ENV, buf.data(), 8192, &r)) {
    MergeLog("DeMerge:: Armboot Update Config Write Fail!! \r\n");
    return false;
  }
  MergeLog("DeMerge:: Armboot Update Config Write success [%d]!! \r\n", r);

  int r2 = 0;
  if (bootenv_flash_read(next, 16384, buf.data()) != 16384 ||
      !FlashPut(MERGE_FLASH_ENV_BACKUP1, buf.data(), 8192, &r) ||
      !FlashPut(MERGE_FLASH_ENV_BACKUP2, buf.data() + 8192, 8192, &r2)) {
    MergeLog("DeMerge:: Armboot Update Config backup Write Fail!! \r\n");
    return false;
  }
  MergeLog("DeMerge:: Armboot Update Config backup Write success [%d]!! \r\n", r + r2);

  // Comes after all the copies have been read back as equal. A failure before this point leaves
  // the boot command as it was, and the caller then doesn't write the boot loader.
  if (!MergeIoStep() || bootenv_set("bootcmd", "bootmsp i") != 0) return false;
  std::uint8_t erased[16];
  std::memset(erased, 0xFF, sizeof erased);
  const bool ok = FlashPut(next, erased, sizeof erased, &r);
  MergeLog("DeMerge:: Erase old env backup sector [0x%08x:%d]!! \r\n", next, r);
  return ok;
}

// ------------------------------------------------------------ files

// Names bankPath in /etc/autoload: a new file in /etc, flushed, renamed
// over the old one, and /etc flushed. The old file stays on failure.
bool WriteAutoload(const char* bankPath) {
  const std::string etc = Host("/etc");
  const std::string tmp = Host("/etc/autoload.new");
  const std::string dst = Host(MERGE_AUTOLOAD);
  const int fd = MergeIoCreate(tmp.c_str());
  if (fd < 0) return false;
  const int n = static_cast<int>(std::strlen(bankPath));
  // The flush is tried only after a whole write, and the rename below needs both. Otherwise a loss
  // of power could leave the new name on a file whose text never reached storage.
  const bool written = MergeIoWrite(fd, n, bankPath) == n && MergeIoSync(fd) == 0;
  // Closed whether or not the write went well, and a failing close counts as a failed write.
  const bool closed = MergeFileClose(fd) == 0;
  if (!written || !closed || MergeIoRename(tmp.c_str(), dst.c_str()) != 0) {
    MergeIoRemoveIfAny(tmp.c_str());
    return false;
  }
  return MergeIoSyncDir(etc.c_str()) == 0;
}

// The text of /etc/autoload (at most 1023 bytes); empty when absent.
std::string ReadAutoload() {
  const int fd = ::open(Host(MERGE_AUTOLOAD).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char b[1024];
  // The text is taken as it stands, with no line end removed. WriteAutoload adds none, and the
  // comparisons with the bank paths need an exact match.
  const ssize_t n = ::read(fd, b, sizeof b - 1);
  ::close(fd);
  return n > 0 ? std::string(b, static_cast<std::size_t>(n)) : std::string();
}

// "/home/http/x" gives "/home/http"; "/x" and a name without a slash both give "/".
std::string Folder(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The member's file name as a board path under folder, when the name is
// plain.
bool NamedTarget(const char* folder, const MergedMemberHeader& m, std::string* path) {
  const std::string name = MergedMemberName(m.name);
  if (!MergePlainName(name)) return false;
  *path = std::string(folder) + "/" + name;
  return true;
}

// Makes /dev/<base><suffix> a device node of major and minor.
void MakeDeviceNode(const std::string& base, bool block, std::uint8_t major, std::uint8_t minor) {
  // The suffix keeps both nodes of one module apart: base "drv" gives /dev/drvb and /dev/drvc.
  const std::string node = "/dev/" + base + (block ? "b" : "c");
  // An old node goes first, since a node can't be made over an existing name and its numbers may
  // have changed. A failure is only logged and doesn't fail the member.
  MergeIoRemoveIfAny(Host(node).c_str());
  const bool ok = MergeIoStep() && board::Get().System().MakeNode(node, block, major, minor, 0600) == 0;
  if (block)
    MergeLog(ok ? "DeMerge:: Make Block Device [%s] success\r\n" : "DeMerge:: Make Block Device [%s] error \r\n",
             node.c_str());
  else
    MergeLog(ok ? "DeMerge:: Make Character Device [%s] success\r\n" : "DeMerge:: Make Character Device [%s] error \r\n",
             node.c_str());
}

// Gives -1 without running anything when MergeIoStep refuses. The script and tar members ignore
// the result, so a command that fails doesn't stop the install.
int RunShell(const char* command) {
  if (!MergeIoStep()) return -1;
  return board::Get().System().Shell(command);
}

// ------------------------------------------------------------ members

struct Run {
  const char* dir;
  const char* imagePath;
  // The open image, positioned at the next byte to install. Extract passes its address because a
  // gzip member replaces the descriptor; it is negative when the reopening failed.
  int fd;
  // This flag and the next are set once the whole member is in flash. DeMergeFile looks at them at
  // the end, even when a later member failed.
  bool bootUpdated = false;
  bool kernelUpdated = false;
};

bool Extract(Run& run, const std::string& path, const MergedMemberHeader& m) {
  return ExtractFromMergedFile(&run.fd, path.c_str(), m.size, m.gzip, run.imagePath, m.name) == 1;
}

bool ApplyApplication(Run& run, const MergedMemberHeader& m, std::string* path) {
  // Picks the bank that is not running: working image 1 makes bank 2 the target, and anything else
  // makes it bank 1. The running bank stays untouched as the one to fall back on.
  const bool bank1Runs = GetCachedWorkingImage() == 1;
  const char* target = bank1Runs ? MERGE_BANK2 : MERGE_BANK1;
  const char* running = bank1Runs ? MERGE_BANK1 : MERGE_BANK2;
  const char* fsDir = bank1Runs ? "/home/http" : "/home";
  *path = target;
  const std::string host = Host(target);
  // Room is checked only when the target doesn't exist yet. An old file there is removed before
  // the new one is written, and the space it gives back isn't part of the free count.
  if (!Exists(host)) {
    // A gzip member needs its unpacked size, not the smaller one it has in the image.
    const std::uint32_t need = m.gzip == 1 ? MergedNameWord(m.name) : m.size;
    const std::uint32_t free = GetFreeBytes(fsDir);
    // Free space equal to the need is refused too, and so is a free count of 0, which stands for
    // unknown.
    if (free <= need) {
      MergeLog("DeMerge:: [APPROM] Not enought free size [%ld <==> %ld] \r\n", static_cast<long>(m.size),
               static_cast<long>(free));
      return false;
    }
  }
  PauseUs(10);
  // The board must never be left naming a bank that is being rewritten.
  if (ReadAutoload() == target && !WriteAutoload(running)) {
    MergeLog("DeMerge:: Autoload Config file open error! \r\n");
    return false;
  }
  // From here until the extraction succeeds the target bank is missing or partial. That is
  // tolerable because autoload doesn't name it at this point.
  MergeIoRemoveIfAny(host.c_str());
  if (!Extract(run, target, m)) {
    MergeLog("DeMerge:: Merged File [%s] extract error \r\n", target);
    return false;
  }
  MergeLog("DeMerge:: Merged File [%s] extract success \r\n", target);
  // The new bank is whole on storage before the board is told to start it.
  if (MergeIoChmod(host.c_str(), 0755) != 0 || MergeIoSyncDir(Host(Folder(target)).c_str()) != 0 ||
      !WriteAutoload(target)) {
    MergeLog("DeMerge:: Autoload Config file open error! \r\n");
    return false;
  }
  MergeLog("DeMerge:: new executable rom is the %s \r\n", target);
  return true;
}

bool ApplyHomeFile(Run& run, const MergedMemberHeader& m, std::string* path) {
  if (!NamedTarget("/home", m, path)) return false;
  MergeIoRemoveIfAny(Host(*path).c_str());
  if (!Extract(run, *path, m)) return false;
  MergeLog("DeMerge:: Merged File [%s] extract success \r\n", path->c_str());
  std::string base = MergedMemberName(m.name);
  // Cuts at the first ".ko", so "drv.ko" gives the base "drv". A name without it is used whole.
  if (const auto ko = base.find(".ko"); ko != std::string::npos) base.resize(ko);
  // Bytes 16 and 17 of the name field are major and minor of a block device, 18 and 19 those of a
  // character device. A major of 0 means no such node; bytes 0, 0, 200, 1 make only the character
  // node, with major 200 and minor 1.
  if (m.name[16] != 0) MakeDeviceNode(base, true, m.name[16], m.name[17]);
  if (m.name[18] != 0) MakeDeviceNode(base, false, m.name[18], m.name[19]);
  return true;
}

// Installs one member whose header has just been read, with run.fd at its data. A false result
// ends the loop in DeMergeFile. path receives the target for the log; types that go straight to
// flash leave it as it was.
bool ApplyMember(Run& run, const MergedMemberHeader& m, std::string* path) {
  switch (static_cast<Type>(m.type)) {
    case Type::BootLoader: {
      // Has to come first: if the environment can't be moved, the old boot loader is still whole
      // and still finds its settings.
      if (!RescueEnvironment()) return false;
      const std::uint32_t done = FlashMember(run.fd, MERGE_FLASH_BOOT, m.size, "DeMerge:: ARM Boot write [0x%08x] size %ld \r\n");
      if (done != m.size) {
        MergeLog("DeMerge:: ARM Boot Update Fail!! [%ld <==> %ld] \r\n", static_cast<long>(done), static_cast<long>(m.size));
        return false;
      }
      run.bootUpdated = true;
      MergeLog("DeMerge:: ARM Boot Update Success!! \r\n");
      return true;
    }
    case Type::Kernel: {
      const std::uint32_t done =
          FlashMember(run.fd, MERGE_FLASH_KERNEL, m.size, "DeMerge:: Kernel Flash write [0x%08x] size %ld \r\n");
      if (done != m.size) {
        MergeLog("DeMerge::Kernel Flash Update Fail!! [%ld <==> %ld] \r\n", static_cast<long>(done), static_cast<long>(m.size));
        return false;
      }
      run.kernelUpdated = true;
      MergeLog("DeMerge:: Kernel Flash Update Success!! \r\n");
      return true;
    }
    case Type::BootApp:
      *path = std::string(run.dir) + "/bootapp.rom";
      if (!Extract(run, *path, m)) return false;
      MergeLog("DeMerge:: Merged File [%s] extract success \r\n", path->c_str());
      return true;
    case Type::Msp: MergeLog("DeMerge:: Currently doesnot support MSP upgrade \r\n"); return false;
    case Type::Csp: MergeLog("DeMerge:: Currently doesnot support CSP upgrade \r\n"); return false;
    case Type::HtmlPack: {
      // The tag names a file: only plain characters reach the path.
      char tag[5] = {};
      // The tag "A/1 " becomes "A_1_", so a slash can't lead to another folder.
      for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<unsigned char>(m.tag[i]);
        tag[i] = std::isalnum(c) || c == '_' ? static_cast<char>(c) : '_';
      }
      *path = std::string(run.dir) + "/QX47H" + tag + ".rom";
      if (!Extract(run, *path, m)) return false;
      // A pack that doesn't unpack is logged but doesn't fail the member, so the members behind it
      // are still installed. The extracted pack file is removed either way.
      const bool unpacked = ExtractHtmlPack(path->c_str()) == 1;
      MergeLog(unpacked ? "DeMerge:: Merged File [%s] extract success \r\n" : "DeMerge:: Merged File [%s] extract fail \r\n",
               path->c_str());
      MergeIoRemoveIfAny(Host(*path).c_str());
      return true;
    }
    case Type::Application: return ApplyApplication(run, m, path);
    case Type::EtcFile: {
      if (!NamedTarget("/etc", m, path)) return false;
      // Written beside and renamed over the old file, which thus is never
      // missing or half written (/etc/autoload among them).
      const std::string tmp = "/etc/." + MergedMemberName(m.name) + ".new";
      // Clears a temporary file left by an interrupted run. For the member "hosts" this is
      // /etc/.hosts.new, in the same folder as the target so that the rename can replace it in one
      // step.
      MergeIoRemoveIfAny(Host(tmp).c_str());
      if (!Extract(run, tmp, m)) return false;
      if (MergeIoRename(Host(tmp).c_str(), Host(*path).c_str()) != 0 || MergeIoSyncDir(Host("/etc").c_str()) != 0) {
        MergeIoRemoveIfAny(Host(tmp).c_str());
        MergeLog("DeMerge:: Merged File [%s] extract error \r\n", path->c_str());
        return false;
      }
      MergeLog("DeMerge:: Merged File [%s] extract success \r\n", path->c_str());
      return true;
    }
    case Type::HomeFile: return ApplyHomeFile(run, m, path);
    case Type::Script: {
      *path = "/home/http/execute.sh";
      if (!Extract(run, *path, m)) {
        MergeLog("DeMerge:: Shell Script [%s] Write Fail!!!!  \r\n", path->c_str());
        return false;
      }
      // The file was just created by the extraction and needs its execute bits before it can be
      // run by its path.
      MergeIoChmod(Host(*path).c_str(), 0755);
      RunShell(path->c_str());
      MergeIoRemoveIfAny(Host(*path).c_str());
      MergeLog("DeMerge:: Shell Script [%s] Write success  \r\n", path->c_str());
      return true;
    }
    case Type::Tar: {
      *path = "/execute.tar";
      if (!Extract(run, *path, m)) {
        MergeLog("DeMerge:: TAR [%s] Write Fail!!!!  \r\n", path->c_str());
        return false;
      }
      const std::string command = "tar -xvf " + *path;
      RunShell(command.c_str());
      MergeIoRemoveIfAny(Host(*path).c_str());
      MergeLog("DeMerge:: TAR [%s] Write success  \r\n", path->c_str());
      return true;
    }
    case Type::Extra: {
      *path = "/home/http/thirdparty.rom";
      if (!Extract(run, *path, m)) {
        MergeLog("DeMerge:: TAR [%s] Write Fail!!!!  \r\n", path->c_str());
        return false;
      }
      InstallExtraRom(path->c_str(), m.size);
      PauseUs(10);
      MergeIoRemoveIfAny(Host(*path).c_str());
      MergeLog("DeMerge:: TAR [%s] Write success  \r\n", path->c_str());
      return true;
    }
  }
  return true;
}

}  // namespace

// Makes the same checks as DeMergeFile but installs nothing, and doesn't consult the board
// revision. The CRC runs to the end of the file, so the file has to be exactly header plus h.size:
// 32 + 46 = 78 bytes for a body of 46. CheckImage is reached only when CRC and size agree.
int MergeImageVerify(int fd) {
  std::uint8_t hb[MERGE_IMAGE_HEADER_SIZE];
  if (::pread(fd, hb, sizeof hb, 0) != static_cast<ssize_t>(sizeof hb)) return 0;
  const MergedImageHeader h = MergedImageHeaderDecode(hb);
  std::int64_t counted = 0;
  const std::uint32_t crc = MergeFileCrc(fd, MERGE_IMAGE_HEADER_SIZE, &counted);
  return crc == h.crc && counted == static_cast<std::int64_t>(h.size) && CheckImage(fd, h) ? 1 : 0;
}

// Only revision 0 can be refused, and only for a model in the table; a null model code is let
// through. For "47R", issue 5 with revision 0 gives true, with revision 1 false.
bool MergeRevisionRefused(const char* modelCode, std::uint8_t boardIssue, std::uint8_t revision) {
  if (revision != 0 || !modelCode) return false;
  for (const auto& l : kRevisionLimits)
    if (std::strcmp(modelCode, l.model) == 0) return boardIssue > l.issue;
  return false;
}

int GetWorkingImage() {
  const std::string text = ReadAutoload();
  MergeLog("Current Working Image is %s\r\n", text.c_str());
  // Anything but the exact path of bank 1 counts as bank 2, including an absent or empty autoload
  // file.
  return text == MERGE_BANK1 ? 1 : 2;
}

int GetCachedWorkingImage() {
  // Reads the file only on the first call. Later changes to /etc/autoload don't show here, which
  // is what lets ApplyApplication know the running bank after it has rewritten that file.
  int w = g_iWorkingImage.load();
  if (w < 0) {
    w = GetWorkingImage();
    g_iWorkingImage.store(w);
  }
  return w;
}

void InstallExtraRom(const char* /*path*/, std::uint32_t /*size*/) {}

// Copies one member from the current position of *fd to outPath, inflating it when gzipFlag is 1,
// and returns 1 only for a whole, flushed file. A partial output is removed. A gzip member closes
// *fd and opens the image again, so the caller must go on with the new value and check that it
// isn't negative.
int ExtractFromMergedFile(int* fd, const char* outPath, std::uint32_t size, std::uint16_t gzipFlag,
                          const char* imagePath, const std::uint8_t* nameField) {
  if (!outPath || !*outPath) {
    MergeLog("DeMerge:: ExtractFromMergedFile - Invalid file name \r\n");
    return 0;
  }
  const std::string host = Host(outPath);
  int out = MergeIoCreate(host.c_str());
  if (out < 0) {
    MergeLog("DeMerge:: ExtractFromMergedFile - [%s] file open error \r\n", outPath);
    return 0;
  }
  std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[MERGE_PIECE]);
  const auto dropOut = [&] {
    MergeFileClose(out);
    MergeIoRemoveIfAny(host.c_str());
  };
  if (!buf) {
    dropOut();
    return 0;
  }
  std::uint64_t expected = size, got = 0;
  bool ok = true;
  int counter = 0;
  if (gzipFlag == 1) {
    if (!imagePath || !nameField) {
      dropOut();
      MergeLog("DeMerge:: ExtractFromMergedFile - [%s] Zip Info is not included \r\n", outPath);
      return 0;
    }
    expected = MergedNameWord(nameField);
    // Worked out before zlib gets the descriptor, since its reader fetches ahead and leaves the
    // position somewhere else. For a first member of 500 bytes, the data starts at 32 + 36 = 68
    // and after is 568.
    const off_t after = MergeFileSeek(*fd, 0, SEEK_CUR) + static_cast<off_t>(size);
    gzFile gz = gzdopen(*fd, "rb");
    if (!gz) {
      dropOut();
      MergeLog("DeMerge:: ExtractFromMergedFile - [%s] Zip file open error \r\n", outPath);
      return 0;
    }
    // Stops at the stated unpacked size, so the output can't grow past it. A stream that ends
    // early leaves got below expected and fails at the end.
    while (got < expected) {
      const auto want = static_cast<unsigned>(std::min<std::uint64_t>(expected - got, MERGE_PIECE));
      const int n = gzread(gz, buf.get(), want);
      if (n <= 0) break;
      const int w = MergeIoWrite(out, n, buf.get());
      if (w != n) {
        MergeLog("DeMerge:: ExtractFromMergedFile - [%s] file write error [%d=%d] \r\n", outPath, n, w);
        break;
      }
      got += static_cast<std::uint64_t>(n);
      // Flushes at every 201st piece, so that a large member doesn't pile up unwritten data until
      // the last flush.
      if (++counter > 200) {
        MergeIoSync(out);
        counter = 0;
      }
    }
    // Closing the reader closes the image's descriptor too.
    gzclose(gz);
    *fd = MergeFileOpen(Host(imagePath).c_str(), O_RDONLY);
    if (*fd < 0) {
      MergeLog("DeMerge:: After Unzip, File open Fail - [%s] \r\n", imagePath);
      ok = false;
    } else if (MergeFileSeek(*fd, after, SEEK_SET) != after) {
      MergeLog("DeMerge:: After Unzip, File seek Fail - [%s] \r\n", imagePath);
      ok = false;
    }
  } else {
    while (got < expected) {
      const auto want = static_cast<int>(std::min<std::uint64_t>(expected - got, MERGE_PIECE));
      const int n = MergeFileRead(*fd, want, buf.get());
      PauseUs(10);
      if (n < 0) break;
      if (n == 0) {
        // An empty read is tried again and also raises the counter. At most 301 in a row are
        // taken, so an image that ends too early can't hold the loop forever.
        if (++counter > 300) break;
        continue;
      }
      const int w = MergeIoWrite(out, n, buf.get());
      if (w != n) {
        MergeLog("DeMerge:: ExtractFromMergedFile - [%s] file write error [%d=%d] \r\n", outPath, n, w);
        break;
      }
      got += static_cast<std::uint64_t>(n);
      if (++counter > 200) {
        MergeIoSync(out);
        counter = 0;
      }
    }
    // What was not read of the member is passed over.
    if (got < expected) MergeFileSeek(*fd, static_cast<off_t>(expected - got), SEEK_CUR);
  }
  // Both the flush and the close are carried out before either result is judged, so the descriptor
  // is closed on the failing path as well.
  const bool synced = MergeIoSync(out) == 0;
  const bool closed = MergeFileClose(out) == 0;
  if (ok && synced && closed && got == expected) {
    MergeLog("DeMerge:: ExtractFromMergedFile - [%s] [%d]file extraction success \r\n", outPath, static_cast<int>(size));
    return 1;
  }
  MergeLog("DeMerge:: ExtractFromMergedFile - [%s] file extraction fail \r\n", outPath);
  MergeIoRemoveIfAny(host.c_str());
  return 0;
}

// Returns 1 when all members were handled, -2 when the revision is refused and 0 for other
// failures. Nothing is rolled back: if the third member fails, the first two stay installed. With
// deleteImage set, the image is removed whatever the outcome, once it could be opened.
int DeMergeFile(const char* dir, const char* imagePath, int deleteImage) {
  if (!imagePath || !*imagePath) {
    MergeLog("DeMerge:: DeMergeFile() Arg error \r\n");
    return 0;
  }
  if (!dir || !*dir) dir = HTML_DIR;
  const std::string imageHost = Host(imagePath);
  Run run{dir, imagePath, MergeFileOpen(imageHost.c_str(), O_RDONLY)};
  if (run.fd < 0) return 0;
  int result = 0;
  std::uint8_t hb[MERGE_IMAGE_HEADER_SIZE];
  int got = 0;
  while (got < MERGE_IMAGE_HEADER_SIZE) {
    const int r = MergeFileRead(run.fd, MERGE_IMAGE_HEADER_SIZE - got, hb + got);
    if (r <= 0) break;
    got += r;
  }
  if (got < MERGE_IMAGE_HEADER_SIZE) {
    MergeLog("DeMerge:: Merged File read error \r\n");
  } else {
    const MergedImageHeader h = MergedImageHeaderDecode(hb);
    // Decided from the header alone, before the CRC is computed, so a refused image changes
    // nothing on the board but the mark and, if asked for, the image's own removal.
    if (MergeRevisionRefused(g_acModelCode, g_oBoardIssue, h.revision)) {
      MergeFileClose(run.fd);
      if (deleteImage) MergeIoRemoveIfAny(imageHost.c_str());
      g_bRevisionMismatch.store(1);
      con_printf("DeMerge:: mismatch g_oBoardIssue(%d) with Revision(%d)\r\n", g_oBoardIssue, h.revision);
      return -2;
    }
    std::int64_t counted = 0;
    const std::uint32_t crc = MergeFileCrc(run.fd, MERGE_IMAGE_HEADER_SIZE, &counted);
    if (crc != h.crc || counted != static_cast<std::int64_t>(h.size)) {
      MergeLog("DeMerge:: Merged File CRC error CRC [%08x <> %08x] size [%d <> %d] \r\n", crc, h.crc,
               static_cast<int>(h.size), static_cast<int>(counted));
    } else if (CheckImage(run.fd, h) && MergeFileSeek(run.fd, MERGE_IMAGE_HEADER_SIZE, SEEK_SET) == MERGE_IMAGE_HEADER_SIZE) {
      std::string path;
      // Counts the members looked at, with skipped ones included.
      unsigned visited = 0;
      bool success = true;
      for (; visited < h.count && success; ++visited) {
        std::uint8_t mb[MERGE_MEMBER_HEADER_SIZE];
        int n = 0;
        while (n < MERGE_MEMBER_HEADER_SIZE) {
          const int r = MergeFileRead(run.fd, MERGE_MEMBER_HEADER_SIZE - n, mb + n);
          if (r <= 0) break;
          n += r;
        }
        if (n < MERGE_MEMBER_HEADER_SIZE) {
          MergeLog("DeMerge:: Merged File [%s] Header read error \r\n", path.c_str());
          break;
        }
        path = std::string(dir) + "/";
        const MergedMemberHeader m = MergedMemberHeaderDecode(mb);
        if (!MergedMemberMagicOk(m)) {
          MergeLog("DeMerge:: Merged File [%d] MAGIC mismatch error \r\n", m.type);
          // Not a failure: the loop goes on with the bytes right behind this header, as CheckImage
          // did.
          continue;
        }
        if (m.type > MERGE_TYPE_LAST) continue;
        success = ApplyMember(run, m, &path);
        if (success) PauseUs(10);
      }
      // Both conditions are needed. A header that can't be read leaves visited short of h.count,
      // while a failing last member still raises visited to h.count and shows only in success.
      result = visited == h.count && success ? 1 : 0;
    }
  }
  // The descriptor is negative here if the image couldn't be opened again after a gzip member.
  if (run.fd >= 0) MergeFileClose(run.fd);
  if (deleteImage) MergeIoRemoveIfAny(imageHost.c_str());
  // Depends on what reached the flash and not on result, so the variables are also set when a
  // member after the boot loader or kernel failed.
  if (run.bootUpdated || run.kernelUpdated) {
    std::printf("DeMergeFile: update, boot=%d, kernel=%d\n\r", run.bootUpdated ? 1 : 0, run.kernelUpdated ? 1 : 0);
    std::fflush(stdout);
    if (MergeIoStep()) bootenv_set("CSP_sdram_base", "16");
    if (MergeIoStep()) bootenv_set("CSP_sdram_size", "16");
  }
  return result;
}
