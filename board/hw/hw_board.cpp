/*
 * Implements the board's device interfaces on top of Linux file descriptors. Each opener on
 * HwBoard turns a device node, a packet socket, the serial port or a /dev/mem mapping into an
 * object that owns it, and hands back null when the kernel refuses. Calls with structured
 * arguments follow one path: a record is encoded byte by byte, passed to ioctl, and decoded again
 * if the driver answers in it. Results keep the kernel's convention, a negative value with the
 * reason in errno. Buffers named inside a record travel as 32-bit addresses, so they must lie
 * where BoardAddress can express them.
 */
#include "board/hw/hw_board.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/reboot.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board/hw/hw_records.h"

namespace board::hw {
namespace {

// A device file opened read-write and non-blocking, closed with its owner.
class Fd {
 public:
  // Takes ownership of the descriptor. Copying is deleted because two owners would close the same
  // number twice, and the second close could hit a file opened in between.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { if (fd_ >= 0) close(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
 private:
  int fd_;
};

// O_CLOEXEC keeps the descriptor out of the commands that HwSystem::Shell starts. With O_NONBLOCK
// a read that has nothing to deliver can return -1 with EAGAIN instead of waiting.
int OpenDev(const char* path) { return open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC); }

class HwGpio final : public GpioDevice {
 public:
  explicit HwGpio(int fd) : fd_(fd) {}
  int Request(unsigned long code) override { return ioctl(fd_.get(), code, 0); }
  int RequestArg(unsigned long code, unsigned long arg) override { return ioctl(fd_.get(), code, arg); }
  // The result is that of read: the number of bytes stored, which may be less than dst.size(), or
  // -1 with errno set.
  long Read(std::span<std::uint8_t> dst) override { return read(fd_.get(), dst.data(), dst.size()); }
 private:
  Fd fd_;
};

class HwSpi final : public SpiDevice {
 public:
  explicit HwSpi(int fd) : fd_(fd) {}
  long Write(std::span<const std::uint8_t> src) override { return write(fd_.get(), src.data(), src.size()); }
  long Read(std::span<std::uint8_t> dst) override { return read(fd_.get(), dst.data(), dst.size()); }
 private:
  Fd fd_;
};

// Each request hands the kernel the record's bytes as the board lays them
// out, and reads back what the driver filled in.
class HwBootEnv final : public BootEnvDevice {
 public:
  explicit HwBootEnv(int fd) : fd_(fd) {}
  int GetNetInfo(LocalNetInfo* info) override {
    LocalNetInfoRecord rec{};
    const int r = Ioctl(kBootEnvGetNetInfo, rec.data());
    // Decoded only on success, so a failed request leaves the caller's struct as it was. GetMac
    // and GetVar keep the same rule.
    if (r >= 0) *info = DecodeLocalNetInfo(rec);
    return r;
  }
  int SetNetInfo(const LocalNetInfo& info) override {
    LocalNetInfoRecord rec = EncodeLocalNetInfo(info);
    return Ioctl(kBootEnvSetNetInfo, rec.data());
  }
  int GetMac(MacAddress* mac) override {
    MacRecord rec{};
    const int r = Ioctl(kBootEnvGetMac, rec.data());
    if (r >= 0) *mac = DecodeMacRecord(rec);
    return r;
  }
  int SetMac(const MacAddress& mac) override {
    MacRecord rec = EncodeMacRecord(mac);
    return Ioctl(kBootEnvSetMac, rec.data());
  }
  int GetServer(std::uint32_t* word) override {
    WordRecord rec{};
    // The word is stored whatever the result, so the return value decides whether it means
    // anything. The record starts zeroed, so a request that fails before the driver writes to it
    // yields 0.
    const int r = Ioctl(kBootEnvGetServer, rec.data());
    *word = DecodeWord(rec);
    return r;
  }
  int SetServer(std::uint32_t word) override {
    WordRecord rec = EncodeWord(word);
    return Ioctl(kBootEnvSetServer, rec.data());
  }
  int GetVar(BootEnvVar* var) override {
    // The caller's variable is sent whole, which lets the driver see the index and name being
    // asked for. On success the answer replaces all of *var, not just its value.
    BootEnvVarRecord rec = EncodeBootEnvVar(*var);
    const int r = Ioctl(kBootEnvGetVar, rec.data());
    if (r >= 0) *var = DecodeBootEnvVar(rec);
    return r;
  }
  int SetVar(const BootEnvVar& var) override {
    BootEnvVarRecord rec = EncodeBootEnvVar(var);
    return Ioctl(kBootEnvSetVar, rec.data());
  }
  int FlashSectorSize(std::uint32_t address, std::uint32_t* size) override {
    // One record serves both directions: the address goes out in its first word and the size is
    // read from its second.
    FlashSectorQueryRecord rec = EncodeFlashSectorQuery(address);
    const int r = Ioctl(kBootEnvSectorSize, rec.data());
    *size = DecodeFlashSectorSize(rec);
    return r;
  }
  int EnvAddress(std::uint32_t* address) override {
    WordRecord rec{};
    const int r = Ioctl(kBootEnvEnvAddress, rec.data());
    *address = DecodeWord(rec);
    return r;
  }
  int FlashRead(std::uint32_t address, std::span<std::uint8_t> dst, std::uint32_t* done) override {
    // The driver reaches dst through the address stored in the record, so the memory must stay
    // valid until the ioctl returns.
    return Flash(kBootEnvFlashRead, address, dst.data(), dst.size(), done);
  }
  int FlashWrite(std::uint32_t address, std::span<const std::uint8_t> src, std::uint32_t* done) override {
    return Flash(kBootEnvFlashWrite, address, src.data(), src.size(), done);
  }
  // The record passes through without encoding or a size check. The caller must supply it in the
  // board's layout and large enough for what the driver reads and writes.
  int RawRequest(void* record) override { return Ioctl(kBootEnvRaw, record); }

 private:
  int Ioctl(unsigned long request, void* record) { return ioctl(fd_.get(), request, record); }
  // Shared by FlashRead and FlashWrite, which differ only in the request number. The record's
  // length word works both ways: it carries the wanted length in, and whatever it holds afterwards
  // becomes *done, even when the ioctl fails.
  int Flash(unsigned long request, std::uint32_t address, const void* buf, std::size_t len, std::uint32_t* done) {
    std::uint32_t buf_addr = 0;
    // The length must survive the cut to 32 bits: 0x100000000 would become 0 and is refused. A
    // refusal here happens before the driver is called and leaves *done unwritten.
    if (static_cast<std::uint32_t>(len) != len || !BoardAddress(buf, &buf_addr)) {
      errno = EOVERFLOW;
      return -1;
    }
    FlashRequestRecord rec = EncodeFlashRequest(address, static_cast<std::uint32_t>(len), buf_addr);
    const int r = Ioctl(request, rec.data());
    *done = DecodeFlashLength(rec);
    return r;
  }
  Fd fd_;
};

// The interface request record with room for the kernel's own struct
// ifreq, which is larger than the board's on a 64-bit kernel.
struct IfreqBuffer {
  // The member initializer zeroes the array before this copy, so the bytes past the board's record
  // reach the kernel as zeros.
  explicit IfreqBuffer(const IfreqRecord& rec) { std::memcpy(bytes, rec.data(), rec.size()); }
  IfreqRecord Record() const {
    IfreqRecord r;
    std::memcpy(r.data(), bytes, r.size());
    return r;
  }
  // The kernel copies its own sizeof(ifreq) in and out, while the record copies use the board's
  // size. Taking the larger of the two keeps both inside the array, and the alignment is that of a
  // real ifreq.
  alignas(ifreq) std::uint8_t bytes[std::max(sizeof(ifreq), kIfreqSize)] = {};
};

class HwEth0Driver final : public Eth0Driver {
 public:
  explicit HwEth0Driver(int fd) : fd_(fd) {}
  int GetVlanTag(std::string_view ifname, std::uint16_t* tci) override {
    IfreqBuffer b(EncodeVlanGet(ifname));
    const int r = Request(kEthVlanGet, b);
    if (r >= 0) *tci = DecodeVlanTci(b.Record());
    return r;
  }
  int SetVlanTag(std::string_view ifname, std::uint32_t word) override {
    IfreqBuffer b(EncodeVlanSet(ifname, word));
    return Request(kEthVlanSet, b);
  }
  int ClearVlanTag(std::string_view ifname) override {
    IfreqBuffer b(EncodeVlanClear(ifname));
    return Request(kEthVlanClear, b);
  }
  int SetTimeOffset(std::int32_t seconds) override {
    IfreqBuffer b(EncodeTimeOffset(seconds));
    return Request(kEthTimeOffset, b);
  }
  // Sends pid, thread and text in a separate block and puts only the address and length of that
  // block in the interface request. The size of block->text sets how much room the driver is
  // offered, so for kRegistryGet the caller must size it beforehand.
  int ThreadRegistry(std::uint8_t sub, ThreadRegistryBlock* block) override {
    std::uint32_t thread = static_cast<std::uint32_t>(block->thread);
    // The board's record has 32 bits for the thread. A value that changes when cut to that width
    // is refused with EOVERFLOW rather than sent as a different thread.
    if (thread != block->thread) {
      errno = EOVERFLOW;
      return -1;
    }
    // Must outlive the Request call below, because the request holds nothing but its address.
    std::vector<std::uint8_t> data = EncodeRegistryEntry(block->pid, thread, block->text);
    std::uint32_t addr = 0;
    if (!BoardAddress(data.data(), &addr)) {
      errno = EOVERFLOW;
      return -1;
    }
    IfreqBuffer b(EncodeDevPrivate(sub, addr, RegistryBlockLength(block->text.size())));
    const int r = Request(kEthThreadRegistry, b);
    if (r >= 0 && sub == kRegistryGet) {
      // The driver answers in the same block, lowest byte first: 34 12 00 00 gives pid 0x1234. For
      // other sub-commands *block is left untouched.
      block->pid = static_cast<std::uint32_t>(data[0] | data[1] << 8 | data[2] << 16 | data[3] << 24);
      // Fills exactly the characters the caller's text has. The extra zero byte at the end of data
      // is not copied, so the text need not come back terminated.
      std::copy_n(data.begin() + kRegistryWordsSize, block->text.size(), block->text.begin());
      block->answer_length = DecodeDevPrivateLength(b.Record());
    }
    return r;
  }
  int RegistryLog(std::span<const char> text) override {
    std::vector<std::uint8_t> data(text.begin(), text.end());
    // The copy exists to append this terminator, which the caller's span need not have. The length
    // sent leaves it out: "abc" makes a block of 4 bytes with length 3.
    data.push_back(0);
    std::uint32_t addr = 0;
    if (!BoardAddress(data.data(), &addr)) {
      errno = EOVERFLOW;
      return -1;
    }
    IfreqBuffer b(EncodeDevPrivate(kRegistryLog, addr, static_cast<std::uint32_t>(text.size())));
    return Request(kEthThreadRegistry, b);
  }
  int MemoryArea(std::uint8_t area, std::uint32_t* address, std::uint32_t* length) override {
    // The driver writes its answer here through the address in the request. The two outputs are
    // filled from it only on success.
    std::array<std::uint8_t, kMemoryAreaAnswerSize> data{};
    std::uint32_t addr = 0;
    if (!BoardAddress(data.data(), &addr)) {
      errno = EOVERFLOW;
      return -1;
    }
    IfreqBuffer b(EncodeDevPrivate(area, addr, static_cast<std::uint32_t>(data.size())));
    const int r = Request(kEthMemoryArea, b);
    if (r >= 0) DecodeMemoryArea(data, address, length);
    return r;
  }

 private:
  // The private requests are numbered upwards from kSiocDevPrivate. The driver's answer lands in
  // b.bytes, from where callers take it with Record().
  int Request(unsigned n, IfreqBuffer& b) { return ioctl(fd_.get(), kSiocDevPrivate + n, b.bytes); }
  Fd fd_;
};

class DevMemWindow final : public RegisterWindow {
 public:
  // Takes over a live mapping. p and n must be the address and length given by a successful mmap,
  // since the destructor unmaps exactly that range.
  DevMemWindow(void* p, std::size_t n) : p_(p), n_(n) {}
  ~DevMemWindow() override { munmap(p_, n_); }
  // Volatile makes the compiler perform every register access in program order instead of caching
  // or merging them. The pointer is valid only as long as this window exists.
  volatile std::uint32_t* Base() override { return static_cast<volatile std::uint32_t*>(p_); }
  std::size_t Size() const override { return n_; }
 private:
  void* p_;
  std::size_t n_;
};

class TtySerial final : public SerialLine {
 public:
  explicit TtySerial(int fd) : fd_(fd) {}
  int Configure(const SerialSettings& settings) override {
    termios t{};
    // Starting from the current settings keeps the fields that EncodeSerialSettings does not
    // write. The encoding works on this local copy, so a rejected setting leaves the line
    // unchanged.
    if (tcgetattr(fd_.get(), &t) != 0) return -1;
    if (!EncodeSerialSettings(settings, &t)) {
      errno = EINVAL;
      return -1;
    }
    // Comes after the check, so refused settings do not cost pending input.
    if (settings.flush_input) tcflush(fd_.get(), TCIFLUSH);
    // TCSANOW applies the settings at once, without waiting for queued output to drain.
    return tcsetattr(fd_.get(), TCSANOW, &t);
  }
  // Returns 1 with a byte in *out, 0 when nothing is there at the moment, and -1 on an error. A
  // read of zero bytes also counts as nothing, while EINTR is reported as an error.
  int ReadByte(char* out) override {
    const ssize_t n = read(fd_.get(), out, 1);
    if (n == 1) return 1;
    return (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ? -1 : 0;
  }
  // Keeps writing until the whole span is accepted, although the descriptor is non-blocking. If 6
  // of 10 bytes go out first, the next round offers the 4 from offset 6. An error after some
  // progress returns the count so far, and -1 is returned only when nothing was written.
  long Write(std::span<const char> src) override {
    std::size_t done = 0;
    while (done < src.size()) {
      const ssize_t n = write(fd_.get(), src.data() + done, src.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          pollfd p{fd_.get(), POLLOUT, 0};
          // Waits up to 100 ms for room in the output queue. The result is not needed, as the next
          // write shows whether there is any, and the loop tries again for as long as the line
          // stays full.
          poll(&p, 1, 100);
          continue;
        }
        return done ? static_cast<long>(done) : -1;
      }
      done += static_cast<std::size_t>(n);
    }
    return static_cast<long>(done);
  }
 private:
  Fd fd_;
};

class HwRelay final : public RelayDevice {
 public:
  explicit HwRelay(int fd) : fd_(fd) {}
  int Init(const RelayInitReq& r) override { return Io(kRelayInit, EncodeRelayInit(r)); }
  int BindSock(const RelayBindReq& r) override { return Io(kRelayBindSock, EncodeRelayBind(r)); }
  int AddPortSock(const RelayPortSockReq& r) override { return Io(kRelayAddPortSock, EncodeRelayAddPortSock(r)); }
  int DelPortSock(const RelayPortSockReq& r) override { return Io(kRelayDelPortSock, EncodeRelayDelPortSock(r)); }
  int AddRelay(const RelayLegReq& r) override { return Io(kRelayAddRelay, EncodeRelayLeg(r)); }
  int DelRelay(const RelayLegDelReq& r) override { return Io(kRelayDelRelay, EncodeRelayLegDel(r)); }
  int GetRelay(std::int32_t sock, std::uint32_t* mode, std::int32_t* sock_back) override {
    auto rec = EncodeRelayModeRead(sock);
    // Calls ioctl directly because the answer is read from rec afterwards; Io takes its record by
    // value and drops it. Crypt and ThreadText do so for the same reason.
    const int r = ioctl(fd_.get(), kRelayGetRelay, rec.data());
    if (r >= 0) DecodeRelayModeRead(rec, mode, sock_back);
    return r;
  }
  int SetRelay(std::int32_t sock, std::uint32_t mode) override {
    return Io(kRelaySetRelay, EncodeRelayModeWrite(sock, mode));
  }
  int Request12() override { return Io(kRelayReq12, EncodeRelayPair(0, 0)); }
  int SetSsrc(std::int32_t sock, std::uint32_t ssrc) override {
    return Io(kRelaySetSsrc, EncodeRelayPair(static_cast<std::uint32_t>(sock), ssrc));
  }
  int Crypt(RelayCryptReq* r) override {
    auto rec = EncodeRelayCrypt(*r);
    const int st = ioctl(fd_.get(), kRelayCrypt, rec.data());
    // Copies the driver's output area into r->out. On failure the caller's request stays as it
    // was.
    if (st >= 0) DecodeRelayCryptOut(rec, r);
    return st;
  }
  int Spi(const RelaySpiReq& r) override { return Io(kRelaySpi, EncodeRelaySpi(r)); }
  int Request103(std::uint32_t value) override { return Io(kRelayReq103, EncodeRelayPair(value, 0)); }
  int Srtp(const RelaySrtpReq& r) override { return Io(kRelaySrtp, EncodeRelaySrtp(r)); }
  int SrtpRelease(std::uint32_t dir_word) override { return Io(kRelaySrtpRelease, EncodeRelaySrtpRelease(dir_word)); }
  int ThreadText(std::int32_t n, std::span<char> text, std::uint32_t* length) override {
    auto rec = EncodeRelayThreadText(n, static_cast<std::uint32_t>(text.size()));
    const int r = ioctl(fd_.get(), kRelayThreadText, rec.data());
    if (r < 0) return r;
    // The record is the head followed by text.size() bytes, so this copy fills the caller's span
    // exactly.
    std::copy(rec.begin() + kRelayThreadTextHead, rec.end(), text.begin());
    if (length) *length = DecodeRelayThreadTextLength(rec);
    return r;
  }
 private:
  // Used for requests without an answer. The by-value parameter keeps the encoded bytes alive
  // until ioctl returns, and anything the driver writes into them is lost.
  int Io(unsigned long req, std::vector<std::uint8_t> rec) { return ioctl(fd_.get(), req, rec.data()); }
  Fd fd_;
};

class HwSystem final : public SystemServices {
 public:
  // The copy into a string supplies the terminating zero that a string_view does not guarantee.
  // The result is a wait status as std::system gives it, not a plain exit code.
  int Shell(std::string_view command) override { return std::system(std::string(command).c_str()); }
  int WriteProcfs(std::string_view path, std::string_view text) override {
    const int fd = open(std::string(path).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    // The text goes out in a single write, because a procfs handler commonly treats each write as
    // a complete value. A short write therefore counts as failure and is not continued.
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close may overwrite errno, so the value left by write is kept across it.
    const int e = errno;
    close(fd);
    errno = e;
    return ok ? 0 : -1;
  }
  int GetPriority() override {
    // -1 is a valid nice value, so the result alone cannot show an error. With errno cleared
    // first, the caller can tell the two apart by looking at errno after a -1.
    errno = 0;
    return getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  }
  int SetPriority(int nice) override { return setpriority(PRIO_PROCESS, static_cast<id_t>(getpid()), nice); }
  int GetPriorityOf(int pid, int* nice) override {
    errno = 0;
    const int v = getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
    // Only -1 together with a set errno is a failure. A process that really runs at nice -1 gives
    // 0 here, with -1 in *nice.
    if (v == -1 && errno != 0) return -1;
    if (nice) *nice = v;
    return 0;
  }
  int SetPriorityOf(int pid, int nice) override { return setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice); }
  void Reboot() override {
    // reboot restarts the machine at once without flushing file systems, so cached writes must be
    // pushed out first.
    sync();
    reboot(RB_AUTOBOOT);
  }
  // Multiplies free blocks by the fragment size in 64 bits, so more than 4 GiB fits: 1000 blocks
  // of 4096 give 4096000. f_bfree also counts blocks reserved for the superuser, so an ordinary
  // process may be able to use less.
  int FreeBytes(std::string_view path, std::uint64_t* bytes) override {
    struct statvfs64 st {};
    if (statvfs64(std::string(path).c_str(), &st) != 0) return -1;
    *bytes = static_cast<std::uint64_t>(st.f_bfree) * st.f_frsize;
    return 0;
  }
  int MakeNode(std::string_view path, bool block, unsigned major, unsigned minor, mode_t mode) override {
    // The mask keeps permission and set-id bits only, so type bits in mode cannot clash with the
    // chosen node type: 0100644 is cut to 0644. The process umask still applies.
    return mknod(std::string(path).c_str(), (block ? S_IFBLK : S_IFCHR) | (mode & 07777), makedev(major, minor));
  }
};

}  // namespace

// Tests that two of the nodes exist, not that they can be opened. The openers can still return
// null afterwards.
bool HwBoard::DevicesPresent() { return access("/dev/devgpio", F_OK) == 0 && access("/dev/bootenv", F_OK) == 0; }

std::unique_ptr<GpioDevice> HwBoard::OpenGpio() {
  const int fd = OpenDev("/dev/devgpio");
  return fd < 0 ? nullptr : std::make_unique<HwGpio>(fd);
}

std::unique_ptr<SpiDevice> HwBoard::OpenSpi() {
  const int fd = OpenDev("/dev/devspi");
  return fd < 0 ? nullptr : std::make_unique<HwSpi>(fd);
}

std::unique_ptr<BootEnvDevice> HwBoard::OpenBootEnv() {
  const int fd = OpenDev("/dev/bootenv");
  return fd < 0 ? nullptr : std::make_unique<HwBootEnv>(fd);
}

std::unique_ptr<Eth0Driver> HwBoard::OpenEth0Driver() {
  // The socket serves as a handle for interface ioctls. Protocol 0 means that no packets are
  // delivered to it.
  const int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  return fd < 0 ? nullptr : std::make_unique<HwEth0Driver>(fd);
}

// phys must be a multiple of the page size, otherwise mmap fails and the result is null.
std::unique_ptr<RegisterWindow> HwBoard::MapRegisters(std::uint32_t phys, std::size_t len) {
  const int fd = open("/dev/mem", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(phys));
  // The mapping keeps its own reference to the device, so the descriptor is not needed beyond this
  // point.
  close(fd);
  if (p == MAP_FAILED) return nullptr;
  return std::make_unique<DevMemWindow>(p, len);
}

// A read-only window is mapped with PROT_READ alone. A store through its Base() pointer then
// faults, although the pointer type would allow it.
std::unique_ptr<RegisterWindow> HwBoard::MapPhysical(std::uint32_t phys, std::size_t len, bool writable) {
  if (writable) return MapRegisters(phys, len);
  const int fd = open("/dev/mem", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  void* p = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(phys));
  close(fd);
  if (p == MAP_FAILED) return nullptr;
  return std::make_unique<DevMemWindow>(p, len);
}

// The line's settings come from its owner (Configure).
std::unique_ptr<SerialLine> HwBoard::OpenSerial() {
  // O_NOCTTY stops the port from becoming the process's controlling terminal, where a hangup or an
  // interrupt character on the line could signal the process.
  const int fd = open("/dev/ttyS0", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<TtySerial>(fd);
}

std::unique_ptr<RelayDevice> HwBoard::OpenRelay() {
  const int fd = OpenDev("/dev/devNetc");
  return fd < 0 ? nullptr : std::make_unique<HwRelay>(fd);
}

SystemServices& HwBoard::System() {
  // Built at the first call and shared by all boards in the process, so the returned reference
  // stays usable until exit.
  static HwSystem sys;
  return sys;
}

}  // namespace board::hw
