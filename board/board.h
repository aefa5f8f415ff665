// The board layer: every device, kernel service and absolute board path the
// gateway reaches goes through here. Two backends implement it: board/hw
// (the board's own drivers) and board/sim (the simulated board).
//
// Subsystem code never opens a board device, sends it a request, runs a
// shell command or reboots by itself; it asks the current Board.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace board {

enum class Backend { Hw, Sim };

// /dev/devgpio: ioctl requests, and the 8-byte strap read that follows
// request 80.
class GpioDevice {
 public:
  virtual ~GpioDevice() = default;
  // A request with third argument 0: its result (ioctl's), -1 with errno on
  // failure.
  virtual int Request(unsigned long code) = 0;
  // A request whose third argument is a value itself, not an address (the
  // AC-load byte of request 128): as Request.
  virtual int RequestArg(unsigned long code, unsigned long arg) = 0;
  // read(2) on the device: bytes read, or -1.
  virtual long Read(std::span<std::uint8_t> dst) = 0;
};

// GPIO request numbers of the board's driver.
inline constexpr unsigned long kGpioLatchStraps = 80;
inline constexpr unsigned long kGpioWatchdogRefreshA = 81;
inline constexpr unsigned long kGpioWatchdogRefreshB = 82;
inline constexpr unsigned long kGpioWatchdogStop = 83;
inline constexpr unsigned long kGpioWatchdogStart = 84;
inline constexpr unsigned long kGpioStatus = 96;
inline constexpr unsigned long kGpioLineOff = 101;
inline constexpr unsigned long kGpioLineOn = 102;
// The eight AC-load relays: the argument is the byte, bit 1 << port set =
// released.
inline constexpr unsigned long kGpioAcLoad = 128;
// The console's board requests, each with its argument (RequestArg): 40 and
// 16 with 0 before a board issue is set, 115 with a 16-bit offset. Their
// effect lies in the driver.
inline constexpr unsigned long kGpioIssueA = 40;
inline constexpr unsigned long kGpioIssueB = 16;
inline constexpr unsigned long kGpioOffset = 115;

// /dev/devspi: the codec chips and the QMX daughter board. Its frames are
// laid out by the trunk-line code; the device only carries them.
class SpiDevice {
 public:
  virtual ~SpiDevice() = default;
  virtual long Write(std::span<const std::uint8_t> src) = 0;
  virtual long Read(std::span<std::uint8_t> dst) = 0;
};

// /dev/bootenv request numbers.
inline constexpr unsigned long kBootEnvGetNetInfo = 0;
inline constexpr unsigned long kBootEnvSetNetInfo = 1;
inline constexpr unsigned long kBootEnvGetMac = 2;
inline constexpr unsigned long kBootEnvSetMac = 3;
inline constexpr unsigned long kBootEnvGetServer = 4;
inline constexpr unsigned long kBootEnvSetServer = 5;
inline constexpr unsigned long kBootEnvGetVar = 6;
inline constexpr unsigned long kBootEnvSetVar = 7;
inline constexpr unsigned long kBootEnvSectorSize = 100;
inline constexpr unsigned long kBootEnvEnvAddress = 101;
inline constexpr unsigned long kBootEnvFlashRead = 102;
inline constexpr unsigned long kBootEnvFlashWrite = 103;
inline constexpr unsigned long kBootEnvRaw = 8192;

// Request 0 and 1: the network identity as address words (a.b.c.d is
// a << 24 | b << 16 | c << 8 | d). All three 0: no fixed address (DHCP).
struct LocalNetInfo {
  std::uint32_t ip = 0;
  std::uint32_t gateway = 0;
  std::uint32_t netmask = 0;
};

using MacAddress = std::array<std::uint8_t, 6>;

// Requests 6 and 7: one boot variable. The texts hold at most 255
// characters and a NUL.
inline constexpr std::size_t kBootEnvTextSize = 256;
struct BootEnvVar {
  // -1: find the variable by name; n >= 0: the n-th variable (request 6).
  std::int32_t index = -1;
  char name[kBootEnvTextSize] = {};
  char value[kBootEnvTextSize] = {};
};

// /dev/bootenv: boot variables, flash and network identity. One operation
// per request. Each returns the request's result: 0 or more when done,
// negative when the driver refuses (the board's driver: -1 with errno).
// The operations may be called from several threads at once.
class BootEnvDevice {
 public:
  virtual ~BootEnvDevice() = default;
  virtual int GetNetInfo(LocalNetInfo* info) = 0;          // 0
  virtual int SetNetInfo(const LocalNetInfo& info) = 0;    // 1
  virtual int GetMac(MacAddress* mac) = 0;                 // 2
  virtual int SetMac(const MacAddress& mac) = 0;           // 3
  virtual int GetServer(std::uint32_t* address_word) = 0;  // 4
  virtual int SetServer(std::uint32_t address_word) = 0;   // 5
  // 6: fills var->value (and var->name when enumerating by index).
  virtual int GetVar(BootEnvVar* var) = 0;
  virtual int SetVar(const BootEnvVar& var) = 0;  // 7
  // 100: *size = the size of the flash sector that holds address.
  virtual int FlashSectorSize(std::uint32_t address, std::uint32_t* size) = 0;
  // 101: the flash address of the boot environment.
  virtual int EnvAddress(std::uint32_t* address) = 0;
  // 102 and 103: *done = the bytes the driver transferred.
  virtual int FlashRead(std::uint32_t address, std::span<std::uint8_t> dst, std::uint32_t* done) = 0;
  virtual int FlashWrite(std::uint32_t address, std::span<const std::uint8_t> src, std::uint32_t* done) = 0;
  // 8192: the caller's record, passed through unchanged.
  virtual int RawRequest(void* record) = 0;
};

// The eth0 driver's private interface requests: SIOCDEVPRIVATE + n.
inline constexpr unsigned long kSiocDevPrivate = 0x89F0;
inline constexpr unsigned kEthVlanGet = 0;
inline constexpr unsigned kEthVlanSet = 1;
inline constexpr unsigned kEthVlanClear = 2;
inline constexpr unsigned kEthTimeOffset = 9;
inline constexpr unsigned kEthThreadRegistry = 10;
inline constexpr unsigned kEthMemoryArea = 11;

// Sub-commands of the thread registry request.
inline constexpr std::uint8_t kRegistryAdd = 0;
inline constexpr std::uint8_t kRegistryRemove = 1;
inline constexpr std::uint8_t kRegistryGet = 2;
inline constexpr std::uint8_t kRegistryLog = 3;
// The two words before the text of a registry block, as the board counts
// them in the block length.
inline constexpr std::uint32_t kRegistryWordsSize = 8;

// The data block of the thread registry request: two words, then a text.
// Its length on the board is kRegistryWordsSize + text.size().
struct ThreadRegistryBlock {
  // Word 0: the process id. Get: in, the complement of the position; out,
  // the registered thread's process id.
  std::uint32_t pid = 0;
  // Word 1: the POSIX thread handle (32 bits on the board).
  std::uintptr_t thread = 0;
  // Add: the name; get: the room the driver fills; remove: none.
  std::span<char> text;
  // Get, out: the block length the driver answers.
  std::uint32_t answer_length = 0;
};

// The eth0 driver reached through one carrier socket. Each operation
// returns the request's result: 0 or more when done, negative when the
// driver refuses (the board's driver: -1 with errno).
class Eth0Driver {
 public:
  virtual ~Eth0Driver() = default;
  // +0 on ifname ("eth0" or "wan0"): the tag control information,
  // priority << 13 | VLAN id (bit 12 ignored).
  virtual int GetVlanTag(std::string_view ifname, std::uint16_t* tci) = 0;
  // +1: word = (priority & 7) << 13 | (VLAN id & 0xFFF).
  virtual int SetVlanTag(std::string_view ifname, std::uint32_t word) = 0;
  virtual int ClearVlanTag(std::string_view ifname) = 0;  // +2
  virtual int SetTimeOffset(std::int32_t seconds) = 0;    // +9
  // +10 with sub-command kRegistryAdd, kRegistryRemove or kRegistryGet.
  virtual int ThreadRegistry(std::uint8_t sub, ThreadRegistryBlock* block) = 0;
  // +10 with kRegistryLog: the data block is the text alone.
  virtual int RegistryLog(std::span<const char> text) = 0;
  // +11 with sub-command area (0 or 1): the area's physical address and length.
  virtual int MemoryArea(std::uint8_t area, std::uint32_t* address, std::uint32_t* length) = 0;
};

// A mapping of physical memory through /dev/mem.
class RegisterWindow {
 public:
  virtual ~RegisterWindow() = default;
  virtual volatile std::uint32_t* Base() = 0;
  virtual std::size_t Size() const = 0;
};

// The line settings the console asks of the serial line.
struct SerialSettings {
  unsigned baud = 115200;
  std::uint8_t data_bits = 8;
  char parity = 'N';  // 'N', 'E' or 'O'
  std::uint8_t stop_bits = 1;
  bool rtscts = true;       // RTS/CTS flow control
  bool ixoff = true;        // XON/XOFF on input
  bool icrnl = true;        // CR read as LF
  bool opost_onlcr = true;  // LF written as CR LF
  bool raw = true;          // no echo, no line editing, no signals
  std::uint8_t vmin = 1;
  std::uint8_t vtime = 0;
  bool flush_input = true;  // pending input dropped when applied
  bool operator==(const SerialSettings&) const = default;
};

// The serial console line (/dev/ttyS0). Reads never wait.
class SerialLine {
 public:
  virtual ~SerialLine() = default;
  // One byte when one is waiting: 1; none waiting: 0; -1 on error.
  virtual int ReadByte(char* out) = 0;
  // Bytes written, or -1.
  virtual long Write(std::span<const char> src) = 0;
  // Applies the settings at once: 0, or -1 with errno.
  virtual int Configure(const SerialSettings& settings) = 0;
};

// The relay driver (/dev/devNetc): ioctl requests with a record each,
// one operation per request. Addresses and ports in the records are in host
// order (the first octet in the high byte); the board's driver takes each
// record little-endian, laid out by board/hw/hw_records.
inline constexpr unsigned long kRelayInit = 0;
inline constexpr unsigned long kRelayBindSock = 1;
inline constexpr unsigned long kRelayAddPortSock = 3;
inline constexpr unsigned long kRelayDelPortSock = 4;
inline constexpr unsigned long kRelayAddRelay = 5;
inline constexpr unsigned long kRelayDelRelay = 6;
inline constexpr unsigned long kRelayGetRelay = 7;
inline constexpr unsigned long kRelaySetRelay = 8;
inline constexpr unsigned long kRelayReq12 = 12;
inline constexpr unsigned long kRelayThreadText = 17;
inline constexpr unsigned long kRelaySetSsrc = 21;
inline constexpr unsigned long kRelayCrypt = 100;
inline constexpr unsigned long kRelaySpi = 101;
inline constexpr unsigned long kRelayReq103 = 103;
inline constexpr unsigned long kRelaySrtp = 201;
inline constexpr unsigned long kRelaySrtpRelease = 211;
// The text room of request 17's record.
inline constexpr std::uint32_t kRelayThreadTextRoom = 12288;

// Bind kinds of request 1; leg kinds of request 5.
inline constexpr std::uint32_t kRelayBindRtp = 0x20;
inline constexpr std::uint32_t kRelayBindRtcp = 0x30;
inline constexpr std::uint32_t kRelayLegDsp = 1;  // DSP-side leg: what the DSP sends goes to the remote
inline constexpr std::uint32_t kRelayLegNet = 2;  // network-side leg: what the network sends goes to the DSP
// Bit 1 of a socket's relay mode: the SSRC check.
inline constexpr std::uint32_t kRelayModeSsrcCheck = 2;
// Flags of request 3/4: the port transmits on the group.
inline constexpr std::uint32_t kRelayPortSockTx = 12;

// An address block: IPv4, UDP port, MAC length and MAC.
struct RelayAddr {
  std::uint32_t ip = 0;
  std::uint16_t port = 0;
  std::uint8_t mac_len = 0;
  MacAddress mac{};
  bool operator==(const RelayAddr&) const = default;
};
// Request 0: the DSP-side and host-side address ranges.
struct RelayInitReq {
  std::uint32_t ranges = 2;
  std::uint32_t dsp_ip = 0;
  std::uint16_t dsp_first = 0, dsp_last = 0;
  std::uint32_t host_ip = 0;
  std::uint16_t host_first = 0, host_last = 0;
};
// Request 1: a socket handed to the driver, with the endpoint it stands for.
struct RelayBindReq {
  std::int32_t sock = -1;
  std::uint32_t kind = 0;
  RelayAddr addr;
};
// Requests 3 (long form) and 4 (short form: own only, flags 12 only).
struct RelayPortSockReq {
  std::int32_t sock = -1;
  std::uint32_t flags = 0;
  RelayAddr group;  // request 3 only
  RelayAddr own;    // with flags 12 only
};
// Request 5.
struct RelayLegReq {
  std::int32_t sock = -1;
  std::uint32_t rtcp = 0;
  RelayAddr first, second;
  std::uint8_t tos = 0;
  std::uint8_t flag41 = 0x80;
  std::uint32_t kind = 0;
};
// Request 6: the second address of the leg removed.
struct RelayLegDelReq {
  std::int32_t sock = -1;
  std::uint32_t ip = 0;
  std::uint16_t port = 0;
};
// Request 100: the data of length bytes en- or decrypted.
inline constexpr std::size_t kRelayCryptData = 2048;
inline constexpr std::uint32_t kRelayCryptDecrypt = 0x12;
inline constexpr std::uint32_t kRelayCryptEncrypt = 0x11;
struct RelayCryptReq {
  std::uint32_t op = 0;
  std::uint32_t selector = 0;
  std::array<std::uint8_t, kRelayCryptData> in{};
  std::array<std::uint8_t, kRelayCryptData> out{};
  std::uint32_t length = 0;
  std::array<std::uint8_t, 64> key{};
  std::uint32_t key_len = 0;
  std::array<std::uint8_t, 32> iv{};
  std::uint32_t iv_len = 8;
};
// Request 101: adding when spi is not 0 (then selector, key and op bits 2
// and 4 count), removing otherwise.
struct RelaySpiReq {
  std::uint32_t op = 0;
  std::uint32_t ip = 0;
  std::uint16_t port = 0;
  std::uint32_t spi = 0;
  std::uint32_t selector = 0;
  std::array<std::uint8_t, 64> key{};
  std::uint32_t key_len = 0;
  bool adding = false;
};
// Request 201. op bit 2: transmit; op bit 1: the SSRC field counts. The
// key and salt lengths are bits 9-17 and 18-26 of policy word A.
inline constexpr std::uint32_t kRelaySrtpTx = 4;
inline constexpr std::uint32_t kRelaySrtpHasSsrc = 2;
inline constexpr std::uint32_t kRelaySrtpPolicyA = 0x5038200B;
inline constexpr std::uint32_t kRelaySrtpPolicyB = 0x00000DC0;
struct RelaySrtpReq {
  std::uint32_t op = 0;
  std::uint32_t ip = 0;
  std::uint16_t port = 0;
  std::uint32_t policy_a = 0;  // 0: a delete
  std::uint32_t policy_b = 0;
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 32> salt{};
  std::uint32_t ssrc = 0;
  std::uint16_t word120 = 0;
};
constexpr unsigned RelaySrtpKeyLen(std::uint32_t a) { return a >> 9 & 0x1FF; }
constexpr unsigned RelaySrtpSaltLen(std::uint32_t a) { return a >> 18 & 0x1FF; }

// Every operation answers what the request answered: 0 or more when done,
// -1 with errno when refused.
class RelayDevice {
 public:
  virtual ~RelayDevice() = default;
  virtual int Init(const RelayInitReq& r) = 0;
  virtual int BindSock(const RelayBindReq& r) = 0;
  virtual int AddPortSock(const RelayPortSockReq& r) = 0;
  virtual int DelPortSock(const RelayPortSockReq& r) = 0;
  virtual int AddRelay(const RelayLegReq& r) = 0;
  virtual int DelRelay(const RelayLegDelReq& r) = 0;
  // Request 7: *mode = the socket's relay mode, *sock_back = the socket
  // word the driver hands back.
  virtual int GetRelay(std::int32_t sock, std::uint32_t* mode, std::int32_t* sock_back) = 0;
  virtual int SetRelay(std::int32_t sock, std::uint32_t mode) = 0;
  virtual int Request12() = 0;
  virtual int SetSsrc(std::int32_t sock, std::uint32_t ssrc) = 0;
  // Request 100: on success r->out holds the result.
  virtual int Crypt(RelayCryptReq* r) = 0;
  virtual int Spi(const RelaySpiReq& r) = 0;
  virtual int Request103(std::uint32_t value) = 0;
  virtual int Srtp(const RelaySrtpReq& r) = 0;
  // Request 211: every context of one direction released (0 receive, 4
  // transmit).
  virtual int SrtpRelease(std::uint32_t dir_word) = 0;
  // Request 17: the driver's thread text n into text (its room is the
  // record's room field); *length = the length the driver answers, which
  // the caller must not trust to fit. The request's result: 0 or more when
  // done, negative when refused (the board's driver: -1 with errno).
  virtual int ThreadText(std::int32_t n, std::span<char> text, std::uint32_t* length) = 0;
};

// Kernel services that act on the whole machine.
class SystemServices {
 public:
  virtual ~SystemServices() = default;
  // A shell command as system(3) runs it: its exit status, -1 on failure.
  virtual int Shell(std::string_view command) = 0;
  // Writes text into a procfs file (a sysctl): 0, or -1 with errno.
  virtual int WriteProcfs(std::string_view path, std::string_view text) = 0;
  // getpriority/setpriority on this process.
  virtual int GetPriority() = 0;
  virtual int SetPriority(int nice) = 0;
  // The same on process pid: 0 (with *nice), or -1 with errno.
  virtual int GetPriorityOf(int pid, int* nice) = 0;
  virtual int SetPriorityOf(int pid, int nice) = 0;
  // Restarts the board. Returns only when the restart failed.
  virtual void Reboot() = 0;
  // Free bytes of the file system that holds a board path: its free
  // blocks (the reserved ones too) times the block size. 0, or -1 with
  // errno.
  virtual int FreeBytes(std::string_view board_path, std::uint64_t* bytes) = 0;
  // mknod(2) of a block (block true) or character device node at a board
  // path with that mode: 0, or -1 with errno.
  virtual int MakeNode(std::string_view board_path, bool block, unsigned major, unsigned minor, mode_t mode) = 0;
};


// The kernel's CSME service: DSP command records to and from the DSP.
inline constexpr std::size_t kCsmeAddressSize = 24;
inline constexpr std::size_t kCsmeRecordSize = 1508;
inline constexpr std::size_t kCsmeMaxWords = (kCsmeRecordSize - 8) / 2;
inline constexpr std::size_t kCsmeMaxRecords = 11;
inline constexpr std::uint16_t kCsmeFamily = 27;
inline constexpr std::uint16_t kCsmeProtocol = 0x889B;
inline constexpr int kCsmeOptionLevel = 269;
inline constexpr int kCsmeOptionRegister = 1;

// The socket address of every send and receive.
struct CsmeSockAddr {
  std::uint16_t family = kCsmeFamily;
  std::uint16_t protocol = kCsmeProtocol;
  std::uint32_t ifindex = 0;
  MacAddress dst{};
  MacAddress src{};
  // 1: DSP command records; 2 and 3: other kinds of the service.
  std::uint16_t kind = 1;
  std::uint16_t channel = 0;
};

// One command record; word_count of words[] are in use.
struct CsmeRecord {
  std::uint8_t seq = 0;
  std::uint8_t length = 0;
  std::uint8_t cls = 0;
  std::uint8_t type = 0;
  std::uint16_t fcode = 0;
  std::uint16_t word_count = 0;
  std::array<std::uint16_t, kCsmeMaxWords> words{};
};

// Option 269/1: one device the service talks to.
struct CsmeRegistration {
  MacAddress dsp_mac{};
  std::uint32_t ifindex = 0;
  bool no_ack = false;
};

// The socket of the CSME service. Send and Receive may run on different
// threads at once; Close only after both have stopped.
class CsmeService {
 public:
  virtual ~CsmeService() = default;
  // 0, or -1 with errno.
  virtual int Register(const CsmeRegistration& reg) = 0;
  // One datagram of records.size() (at most kCsmeMaxRecords) records
  // without blocking: 0, or -1 with errno.
  virtual int Send(const CsmeSockAddr& to, std::span<const CsmeRecord> records) = 0;
  // 1 readable, 0 timed out, -1 error.
  virtual int WaitReadable(int timeout_ms) = 0;
  // One datagram: the byte count (0 or less: nothing), *count records
  // filled (never more than recs.size(), every word_count within bounds).
  virtual long Receive(CsmeSockAddr* from, std::span<CsmeRecord> recs, std::uint32_t* count) = 0;
  // 0, or -1 with errno.
  virtual int Close() = 0;
};

class Board {
 public:
  virtual ~Board() = default;

  virtual Backend backend() const = 0;

  // A board path ("/home/config1") resolved under the board root.
  std::string Path(std::string_view board_path) const;
  const std::string& root() const { return root_; }

  // Device opens: nullptr with errno set when the device is absent.
  virtual std::unique_ptr<GpioDevice> OpenGpio() = 0;
  virtual std::unique_ptr<SpiDevice> OpenSpi() = 0;
  virtual std::unique_ptr<BootEnvDevice> OpenBootEnv() = 0;
  virtual std::unique_ptr<RegisterWindow> MapRegisters(std::uint32_t phys, std::size_t len) = 0;
  // Physical memory read-write or read-only (the console's register
  // commands): nullptr with errno set when it cannot be mapped. By default
  // MapRegisters, and nothing read-only.
  virtual std::unique_ptr<RegisterWindow> MapPhysical(std::uint32_t phys, std::size_t len, bool writable);
  virtual std::unique_ptr<SerialLine> OpenSerial() = 0;
  // The relay driver: nullptr with errno set when it is absent.
  virtual std::unique_ptr<RelayDevice> OpenRelay();
  // The relay driver's text files under /proc/driver ("relay_ports",
  // "relay_crypt", "relay_stat", "relay_srtp", "relay_dump"): the whole
  // text and its length, or -errno. By default the kernel's files.
  virtual int ReadDriverText(std::string_view name, std::string* text);
  // One write of text (no line end) to such a file: the bytes written, or
  // -errno.
  virtual int WriteDriverText(std::string_view name, std::string_view text);
  // The carrier of the eth0 driver's private requests (a packet socket on
  // the board): nullptr with errno set when none can be had.
  virtual std::unique_ptr<Eth0Driver> OpenEth0Driver() = 0;
  // The CSME service's socket: nullptr with errno set when none can be had.
  // By default the kernel's (board/hw/hw_csme.cpp).
  virtual std::unique_ptr<CsmeService> OpenCsme();
  // A network interface's index and hardware address (the DSP's link):
  // 0, or -1 with errno. By default the kernel's answer.
  virtual int InterfaceIndex(std::string_view ifname, std::uint32_t* index);
  virtual int InterfaceMac(std::string_view ifname, MacAddress* mac);

  virtual SystemServices& System() = 0;

  // Called by the main tick at its start; the simulated board can stall it
  // here on request, so that the stall guard can be seen from outside.
  virtual void TickHook() {}
  // The main tick's period in microseconds: 5000 on the board; the
  // simulated board may shorten it for tests.
  virtual unsigned TickPeriodUs() const { return 5000; }

 protected:
  explicit Board(std::string root) : root_(std::move(root)) {}

 private:
  std::string root_;
};

// The board the process runs on. Installed once at start-up (and by tests).
Board& Get();
bool Installed();
void Install(std::unique_ptr<Board> b);
std::unique_ptr<Board> Uninstall();

// Shorthand for Get().Path(p).
std::string Path(std::string_view board_path);

}  // namespace board
