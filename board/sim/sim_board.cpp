/*
 * Puts a whole simulated board behind the Board interface: the device objects handed out are thin,
 * and the state behind them is shared through one Impl. PowerOn reads board.conf and brings up
 * boot environment, network, console, watchdog and control socket in that order, because later
 * steps use the earlier ones. Text commands from the socket or from SimBoard::Command inspect and
 * change the same state the devices use. A reset, reboot or watchdog bite ends in Restart, which
 * executes the program again or exits. GPIO state and system-service state have a mutex each.
 */
#include "board/sim/sim_board.h"

#include <fcntl.h>
#include <poll.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <net/if.h>
#include <net/route.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <atomic>
#include <cinttypes>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>
#include <time.h>

#include "board/ipc.h"
#include "board/sim/board_conf.h"
#include "board/sim/boot_env.h"
#include "board/sim/control.h"
#include "board/sim/net_setup.h"
#include "board/sim/netns.h"
#include "board/sim/serial_console.h"
#include "board/sim/sim_bootenv.h"
#include "board/sim/sim_eth0.h"
#include "board/sim/trunk_sim.h"
#include "board/sim/sim_relay.h"
#include "board/sim/tick_timing.h"

namespace board::sim {
namespace {

// "route add|del -net NET netmask MASK [gw GW] DEV" as the route command
// does it, through the kernel's route requests; nothing reaches a shell.
// The exit status: 0, 1 refused by the kernel, 2 not a route command of
// that form (then recorded like any other).
int RouteCommand(const std::vector<std::string>& w) {
  const bool via = w.size() == 9;
  if ((w.size() != 7 && !via) || w[0] != "route" || (w[1] != "add" && w[1] != "del") || w[2] != "-net" ||
      w[4] != "netmask" || (via && w[6] != "gw") || w.back().size() >= IFNAMSIZ)
    return 2;
  in_addr net{}, mask{}, gw{};
  if (inet_pton(AF_INET, w[3].c_str(), &net) != 1 || inet_pton(AF_INET, w[5].c_str(), &mask) != 1) return 2;
  if (via && inet_pton(AF_INET, w[7].c_str(), &gw) != 1) return 2;
  rtentry rt{};
  // rtentry holds generic sockaddr fields. The address is built in a sockaddr_in and copied over
  // bytewise, which avoids writing to the field through a pointer of another type.
  const auto put = [](sockaddr* sa, in_addr a) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr = a;
    std::memcpy(sa, &in, sizeof in);
  };
  put(&rt.rt_dst, net);
  put(&rt.rt_genmask, mask);
  put(&rt.rt_gateway, gw);
  rt.rt_flags = RTF_UP | (via ? RTF_GATEWAY : 0);
  // rt_dev is a non-const char pointer, so it gets a copy of the name, which must live until the
  // ioctl has returned.
  std::string dev = w.back();
  rt.rt_dev = dev.data();
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 1;
  const int r = ::ioctl(s, w[1] == "add" ? SIOCADDRT : SIOCDELRT, &rt);
  ::close(s);
  return r == 0 ? 0 : 1;
}

// A board path is confined to the root when it is absolute, has no ".."
// part and does not name the kernel's own trees.
bool UnderRoot(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  if (p.starts_with("/proc/") || p.starts_with("/sys/") || p.starts_with("/dev/")) return false;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    // Whole parts are compared, so /etc/..x passes while /a/../b fails: its parts are an empty
    // one, a, and then the two dots.
    if (p.substr(i, j - i) == "..") return false;
    i = j + 1;
  }
  return true;
}

// The GPIO driver's state, shared by every open of the device.
struct GpioState {
  // Guards the plain fields and the watchdog pointer, which PowerOn replaces. The trunk pointer is
  // const and is read without the lock.
  mutable std::mutex mu;
  Straps straps = kDefaultStraps;
  std::uint8_t status = 0;
  bool line_on = false;
  // Requests 40, 16 and 115 with their arguments, oldest first (the last 64).
  std::deque<std::pair<unsigned long, unsigned long>> taken;
  std::shared_ptr<SimWatchdog> watchdog;
  // The AC-load relays of request 128 sit on the trunk board.
  const std::shared_ptr<TrunkSim> trunk = std::make_shared<TrunkSim>();

  // Hands out a copy of the pointer. The caller then works on the watchdog without holding mu, and
  // the object stays alive even if PowerOn puts another in its place meanwhile.
  std::shared_ptr<SimWatchdog> Watchdog() const {
    std::lock_guard lk(mu);
    return watchdog;
  }
};

// One open of the GPIO device. The latch belongs to this open alone, while straps, status, line
// and watchdog are common to all opens through GpioState.
class SimGpio final : public GpioDevice {
 public:
  explicit SimGpio(std::shared_ptr<GpioState> s) : s_(std::move(s)) {}
  int Request(unsigned long code) override {
    switch (code) {
      case kGpioLatchStraps: {
        std::lock_guard lk(s_->mu);
        // The copy is made under the lock, so Read later works on one consistent set of bytes and
        // needs no lock of its own.
        latched_ = s_->straps;
        has_latch_ = true;
        return 0;
      }
      case kGpioWatchdogRefreshA:
      case kGpioWatchdogRefreshB:
      case kGpioWatchdogStop:
      case kGpioWatchdogStart:
        // Watchdog() locks mu itself. Taking the lock in this case as well would deadlock, since
        // std::mutex is not recursive.
        s_->Watchdog()->Request(code);
        return 0;
      case kGpioStatus: {
        std::lock_guard lk(s_->mu);
        return s_->status;
      }
      case kGpioLineOff:
      case kGpioLineOn: {
        std::lock_guard lk(s_->mu);
        s_->line_on = code == kGpioLineOn;
        return 0;
      }
      default: errno = EINVAL; return -1;
    }
  }
  int RequestArg(unsigned long code, unsigned long arg) override {
    if (code == kGpioAcLoad) return s_->trunk->SetAcLoad(arg);
    if (code == kGpioIssueA || code == kGpioIssueB || code == kGpioOffset) {
      std::lock_guard lk(s_->mu);
      s_->taken.emplace_back(code, arg);
      // At most one entry is added per call, so dropping one from the front is enough to hold the
      // length at 64.
      if (s_->taken.size() > 64) s_->taken.pop_front();
      return 0;
    }
    errno = EINVAL;
    return -1;
  }
  // The bytes latched by the last request 80, once.
  long Read(std::span<std::uint8_t> dst) override {
    // Without a preceding latch request, or after the latch was read once, there is nothing to
    // give and the caller sees EAGAIN.
    if (!has_latch_) { errno = EAGAIN; return -1; }
    // A shorter buffer gets the leading bytes only. The latch is spent all the same, so the
    // remaining bytes need a new latch request.
    const std::size_t n = std::min(dst.size(), latched_.size());
    std::memcpy(dst.data(), latched_.data(), n);
    has_latch_ = false;
    return static_cast<long>(n);
  }
 private:
  std::shared_ptr<GpioState> s_;
  Straps latched_{};
  bool has_latch_ = false;
};

// Forwards to the TrunkSim that the GPIO state also holds, so SPI frames, the AC-load request and
// the control commands all meet in one object.
class SimSpi final : public SpiDevice {
 public:
  explicit SimSpi(std::shared_ptr<TrunkSim> t) : t_(std::move(t)) {}
  long Write(std::span<const std::uint8_t> src) override { return t_->Write(src); }
  long Read(std::span<std::uint8_t> dst) override { return t_->Read(dst); }
 private:
  std::shared_ptr<TrunkSim> t_;
};

// The line settings asked for. The simulated line stays as it is (a raw
// pty, or the terminal): the settings are only kept for the tests.
struct SerialState {
  mutable std::mutex mu;
  std::optional<SerialSettings> settings;
  unsigned applied = 0;
};

// Reads and writes descriptors it does not own: nothing here closes them, so they must stay open
// for as long as the object is used.
class FdSerial final : public SerialLine {
 public:
  FdSerial(int in, int out, std::shared_ptr<SerialState> state) : in_(in), out_(out), state_(std::move(state)) {}
  int Configure(const SerialSettings& settings) override {
    std::lock_guard lk(state_->mu);
    state_->settings = settings;
    // Counts each call, also one that repeats the same settings; FormatSerial prints it as
    // applied=.
    ++state_->applied;
    return 0;
  }
  int ReadByte(char* out) override {
    // A timeout of 0 makes this a mere look, so the caller is not held up when no key is waiting.
    // The result is 1 with a byte in out, 0 for no key, and -1 only when poll itself fails.
    pollfd p{in_, POLLIN, 0};
    const int r = poll(&p, 1, 0);
    if (r <= 0) return r < 0 ? -1 : 0;
    if (!(p.revents & POLLIN)) return 0;  // hang-up or error: no key
    const ssize_t n = read(in_, out, 1);
    // End of file and a failed read both count as no key, which keeps the caller polling instead
    // of treating the line as broken.
    return n == 1 ? 1 : 0;
  }
  long Write(std::span<const char> src) override {
    std::size_t done = 0;
    // Counts the waits of the whole call and is not set back by progress. Ten waits of 100 ms
    // bound the waiting for room at about one second, however long the text is.
    int waits = 0;
    while (done < src.size()) {
      const ssize_t n = write(out_, src.data() + done, src.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        // A pty nobody reads fills up; like a line without a listener it
        // then loses text, after a second of waiting.
        if (errno == EAGAIN && waits++ < 10) {
          pollfd p{out_, POLLOUT, 0};
          poll(&p, 1, 100);
          continue;
        }
        // A partial write reports the bytes that went out; -1 is returned only when none did, with
        // errno from the write.
        return done ? static_cast<long>(done) : -1;
      }
      done += static_cast<std::size_t>(n);
    }
    return static_cast<long>(done);
  }
 private:
  int in_, out_;
  std::shared_ptr<SerialState> state_;
};

std::string FormatSerial(const SerialState& st) {
  std::lock_guard lk(st.mu);
  if (!st.settings) return "ok applied=0\n";
  const SerialSettings& s = *st.settings;
  char b[256];
  std::snprintf(b, sizeof b,
                "ok applied=%u baud=%u data=%u parity=%c stop=%u rtscts=%d ixoff=%d icrnl=%d onlcr=%d raw=%d "
                "vmin=%u vtime=%u flush=%d\n",
                st.applied, s.baud, s.data_bits, s.parity, s.stop_bits, s.rtscts, s.ixoff, s.icrnl, s.opost_onlcr,
                s.raw, s.vmin, s.vtime, s.flush_input);
  return b;
}

std::string JoinCodes(const std::vector<unsigned>& v) {
  std::string s;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += ',';
    s += std::to_string(v[i]);
  }
  return s;
}

// The board issue the straps give, as the board's own logic has it: byte 6
// bit 3 says byte 5's low bits hold it (above 2 reads as 3), else 4.
std::uint8_t StrapsIssue(const Straps& s) {
  // With byte 6 = 08, byte 5 = 09 gives 1, as only the low three bits count, and byte 5 = 05 gives
  // 3. With bit 3 of byte 6 clear, byte 5 is ignored and the issue is 4.
  if (!(s[6] & 0x08)) return 4;
  const std::uint8_t i = s[5] & 7;
  return i > 2 ? 3 : i;
}

// Ok("line=1") becomes "ok line=1" and Ok() plain "ok", each with a newline. The second member
// stays empty here; it is an action to run after the reply, used by reset.
ControlReply Ok(std::string values = {}) { return {values.empty() ? "ok\n" : "ok " + values + "\n", {}}; }
ControlReply Error(const std::string& why) { return {"error " + why + "\n", {}}; }

struct CommandHelp {
  const char* usage;
  const char* text;
};

// The help listing, in the order README.md documents them.
constexpr std::array kCommands{
    CommandHelp{"help", "this listing"},
    CommandHelp{"straps", "the strap bytes of this power-on (next= when board.conf holds others)"},
    CommandHelp{"straps B0 B1 B2 B3 B4 B5 B6 B7", "sets the strap bytes (hex) for the next power-on"},
    CommandHelp{"status", "the board status byte (GPIO request 96)"},
    CommandHelp{"status B", "sets the board status byte (hex) now"},
    CommandHelp{"line", "the board line (GPIO requests 101 and 102)"},
    CommandHelp{"watchdog", "running, refreshes, bites, last request and log of requests 81-84"},
    CommandHelp{"stall MS", "makes the next main tick block for MS milliseconds"},
    CommandHelp{"reset", "answers ok, then pulls the board's reset line"},
    CommandHelp{"bootenv", "the boot variables in their order, one NAME=VALUE line each"},
    CommandHelp{"bootenv set NAME [VALUE]", "sets a boot variable as request 7 does; no VALUE removes it"},
    CommandHelp{"vlan", "the eth0 driver's VLAN tags of eth0 and wan0 (ID/PRIORITY or none)"},
    CommandHelp{"timeoffset", "the time offset the eth0 driver was given (none before the first)"},
    CommandHelp{"threads", "the eth0 driver's thread registry, one pid= thread= name= line each"},
    CommandHelp{"fail", "the driver failures set up, one DEVICE REQUEST RESULT line each"},
    CommandHelp{"fail DEVICE REQUEST RESULT", "DEVICE bootenv or eth0: the request fails with RESULT (negative; 0 clears)"},
    CommandHelp{"fail DEVICE open ERRNO", "the device does not open (errno ERRNO; 0 clears)"},
    CommandHelp{"ring PORT on|off", "ring voltage on a port's line (ends a cadence)"},
    CommandHelp{"ring PORT cadence ON OFF [BURSTS]", "ring for ON status reads, silent for OFF, BURSTS times (0 or none: without end)"},
    CommandHelp{"polarity PORT 0|1", "the port's line polarity input"},
    CommandHelp{"loop PORT 0|1", "the port's loop-supervision input (1: no loop current)"},
    CommandHelp{"metering PORT 0|1", "the port's metering detector output"},
    CommandHelp{"inputs", "each port's inputs, cadence and the status reads of its chip"},
    CommandHelp{"relays", "the last relay and LED bytes to chips 1 and 2 and their frame counts"},
    CommandHelp{"relays ports", "each port's loop relay, mute relay and LED"},
    CommandHelp{"relays log [clear]", "the changes of the relay and LED bytes"},
    CommandHelp{"ticks", "the main ticks since power-on"},
    CommandHelp{"ticks timing [start|stop]", "the ticks' lateness against the tick timer and the main thread's CPU per tick, since start"},
    CommandHelp{"gpio", "GPIO requests 40, 16 and 115 taken, one request= arg= line each, oldest first"},
    CommandHelp{"acload", "the AC-load byte (GPIO request 128) and its writes"},
    CommandHelp{"codec PORT", "the codec registers of a port's channel"},
    CommandHelp{"codec chip 1|2", "a codec chip's resets and XOP bytes"},
    CommandHelp{"codec log [clear]", "the codec frames written and read"},
    CommandHelp{"fail spi read|write RESULT", "SPI reads or writes fail with RESULT (negative; 0 clears)"},
    CommandHelp{"commands", "the shell commands and procfs writes recorded instead of run, oldest first"},
    CommandHelp{"free [N|real]", "the free bytes every file system reports: N, or the real figure"},
    CommandHelp{"nodes", "the device nodes asked for (recorded, never made)"},
    CommandHelp{"flash log", "the last 256 flash writes: addr= len= result="},
    CommandHelp{"fail bootenv 103 RESULT after N", "N more flash writes pass, then the rest fail with RESULT"},
    CommandHelp{"serial", "the serial line settings asked for (applied=0 before any)"},
    CommandHelp{"priorities", "the process priorities set, one pid= priority= line each"},
    CommandHelp{"relay text [LENGTH|own]", "the length relay request 17 answers: its text's own, or LENGTH over a full room"},
    CommandHelp{"relay fail [REQUEST RESULT]", "relay request REQUEST fails with RESULT (negative: -errno; 0 clears)"},
    CommandHelp{"relay legs", "the relay legs: port, stream, side, proto, local, remote, tos, ssrc"},
    CommandHelp{"relay spi", "the SPI contexts kept: dir, addr, spi, selector, keylen"},
    CommandHelp{"relay srtp", "the SRTP contexts: port, stream, dir, addr, ssrc, policy"},
    CommandHelp{"relay stat", "the forwarding counters rx, tx, drop, drop_ssrc, mc_gen"},
    CommandHelp{"relay media PORT STREAM", "what last reached the DSP media end: count, ssrc, seq, payload"},
    CommandHelp{"relay play PORT STREAM SSRC SEQ HEX [PT]", "the DSP media end sends one RTP packet"},
    CommandHelp{"relay log [clear]", "the relay requests with CLOCK_MONOTONIC microseconds"},
    CommandHelp{"mem ADDR [COUNT]", "COUNT (decimal, 1 default) 32-bit words of physical memory at ADDR (hex): words=W,..."},
    CommandHelp{"mem set ADDR WORD...", "writes 32-bit words (hex) to physical memory at ADDR"},
    CommandHelp{"dsp log", "the simulated DSP's last command records, one line each"},
    CommandHelp{"dsp log all [clear | from N]", "the DSP's last 4096 records, or those from running number N on"},
    CommandHelp{"dsp tone|sms|cid on|off [DELAY_MS]", "the tone-, transmit- or caller-ID-complete indication and its delay"},
    CommandHelp{"dsp violations", "the records the DSP found malformed, one line each"},
    CommandHelp{"dsp raise CHANNEL CLASS TYPE FCODE [PARAM...]", "the DSP sends an indication (hex) to the host"},
    CommandHelp{"dsp fail", "the answer failures set up"},
    CommandHelp{"dsp fail drop|dup|seq [N]", "the next N answers are dropped, duplicated or carry a wrong sequence number"},
    CommandHelp{"dsp fail delay MS [N] | status WORD [N] | clear", "delays the next N answers, or answers them with a status word (hex); clear ends all"},
    CommandHelp{"dsp version [TEXT]", "shows or sets the DSP code version text the version queries answer"},
    CommandHelp{"dsp phy ADDR [REG WORD | link up|down]", "a PHY's registers 0, 1, 4, 5 and 31; sets one (hex word) or its link"},
    CommandHelp{"dsp link up|down", "the DSP reports its Ethernet link (0x9333)"},
    CommandHelp{"dsp detect PORT TONE [MS]", "a tone report (0x800D) on the port's channel, with MS its end MS later"},
    CommandHelp{"dsp ind PORT FCODE [PARAM...]", "any indication (hex) on the port's channel"},
    CommandHelp{"dsp cidrx PORT BYTES... [status=WORD] [type=BYTE] [now]", "a caller-ID block (0x80AD) once the port's detector is on"},
};

// The request numbers each driver knows (for eth0, n of SIOCDEVPRIVATE + n).
constexpr unsigned long kBootEnvRequests[] = {kBootEnvGetNetInfo, kBootEnvSetNetInfo, kBootEnvGetMac,
                                              kBootEnvSetMac,     kBootEnvGetServer,  kBootEnvSetServer,
                                              kBootEnvGetVar,     kBootEnvSetVar,     kBootEnvSectorSize,
                                              kBootEnvEnvAddress, kBootEnvFlashRead,  kBootEnvFlashWrite,
                                              kBootEnvRaw};
constexpr unsigned long kEth0Requests[] = {kEthVlanGet,   kEthVlanSet,        kEthVlanClear,
                                           kEthTimeOffset, kEthThreadRegistry, kEthMemoryArea};

// The count comes first so that a client knows how many lines follow. The text is a full copy, so
// callers that hold a lock on the list may release it once this returns.
ControlReply Listing(const std::vector<std::string>& lines) {
  std::string text = "ok count=" + std::to_string(lines.size()) + "\n";
  for (const auto& l : lines) text += l + "\n";
  return {text, {}};
}

// The line after its first n words and the blanks that follow them.
std::string_view AfterWords(std::string_view line, std::size_t n) {
  std::size_t i = 0;
  // Runs n + 1 times; the last pass only skips the blanks before the rest. For "bootenv set A x
  // y" and n = 3 the result is "x  y" with both inner blanks, which splitting into words would
  // lose. With fewer words the result is empty.
  for (std::size_t k = 0; k <= n; ++k) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (k == n) break;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
  }
  return line.substr(i);
}

// A decimal number, with a sign.
bool ParseSigned(std::string_view s, int min, int max, int* out) {
  const bool neg = !s.empty() && s.front() == '-';
  if (neg) s.remove_prefix(1);
  std::uint32_t v = 0;
  // The magnitude is read without its sign and may not pass 0x7FFFFFFF, so -2147483648 is refused
  // even if min would allow it. For -5, v is 5 and x is -5. On failure *out is left as it was.
  if (!ParseDecimal(s, 0, 0x7FFFFFFF, &v)) return false;
  const long long x = neg ? -static_cast<long long>(v) : static_cast<long long>(v);
  if (x < min || x > max) return false;
  *out = static_cast<int>(x);
  return true;
}

std::string FormatTag(const std::optional<std::uint16_t>& tci) {
  if (!tci) return "none";
  // A VLAN tag holds the ID in its low 12 bits and the priority in its top 3: 0xA064 gives 100/5.
  // Bit 12 is not shown.
  return std::to_string(*tci & 0xFFF) + "/" + std::to_string(*tci >> 13);
}

}  // namespace

// Holds all state of the board and is itself the SystemServices object that System() returns. It
// lives exactly as long as its SimBoard, so the reference to the owner and the lambdas that
// capture this rely on that lifetime.
struct SimBoard::Impl final : SystemServices {
  explicit Impl(SimBoard& b)
      : owner(b), bootenv(std::make_shared<SimBootEnvDriver>(b.Path("/sim/bootenv"), b.Path("/sim/flash"))) {
    // Stands in until PowerOn puts in one with the configured timeout, so that Watchdog() has an
    // object to return from the start.
    gpio->watchdog = std::make_shared<SimWatchdog>(kDefaultWatchdogTimeoutMs, "");
  }
  SimBoard& owner;
  // The boot environment and flash persist under the root; the eth0
  // driver's state is kernel memory and goes with the process.
  std::shared_ptr<SimBootEnvDriver> bootenv;
  std::shared_ptr<SimEth0Driver> eth0 = std::make_shared<SimEth0Driver>();
  std::shared_ptr<SimRelayDriver> relay = std::make_shared<SimRelayDriver>();
  SimPhysMem physmem;
  std::shared_ptr<SerialState> serial = std::make_shared<SerialState>();
  Options opts;
  // Set from board.conf by PowerOn, like tick_us. Both are read without a lock, so their getters
  // give the configured values only after PowerOn.
  std::uint16_t dsp_type = 0;
  unsigned tick_us = kDefaultTickUs;
  std::shared_ptr<GpioState> gpio = std::make_shared<GpioState>();
  SerialConsole console;
  ControlServer control;
  DspSim dsp;
  std::vector<std::string> argv;
  // Raised at the very end of a successful PowerOn and taken down by PowerOff, which makes a
  // second PowerOff do nothing.
  std::atomic<bool> powered{false};
  // Taken by the first thread that enters Restart and not given back, as that thread ends the
  // program or replaces it.
  std::atomic<bool> restarting{false};
  // Set by the stall command on one thread and collected by TickHook on another, hence atomic.
  std::atomic<unsigned> stall_ms{0};
  TickTiming tick_timing;
  std::once_flag netns_once;
  bool own_netns = false;
  // Guards recorded, priorities, free_bytes and nodes. The GPIO state has a mutex of its own.
  mutable std::mutex mu;
  std::vector<std::string> recorded;
  // Process priorities by process id; the host's processes are never
  // touched. Ids never set have priority 0.
  std::map<int, int> priorities;
  // Image installation: the free bytes every file system reports (none:
  // the real figure), and the device nodes asked for (recorded, never
  // made on a PC).
  std::optional<std::uint64_t> free_bytes;
  std::vector<std::string> nodes;

  std::string SimPath(const char* name) const { return owner.Path(std::string("/sim/") + name); }

  bool InOwnNetns() {
    // The namespace is probed on the first call and the verdict kept, so that routes, procfs
    // writes and PowerOn all act on the same answer. call_once makes simultaneous first calls wait
    // for it.
    std::call_once(netns_once, [this] { own_netns = JudgeNetns(ProbeNetns()) == NetnsVerdict::Own; });
    return own_netns;
  }

  void Record(std::string what) {
    std::lock_guard lk(mu);
    recorded.push_back(std::move(what));
  }

  // --- restart -----------------------------------------------------------

  // What a board reset keeps: the files under the root and the serial line.
  // Everything else of this process goes.
  void Restart(RestartCause cause) {
    // With a hook installed, Restart returns to its caller and the process keeps its socket,
    // terminal and descriptors. Without one it does not return.
    if (opts.restart_hook) {
      opts.restart_hook(cause);
      return;
    }
    // The exchange lets exactly one thread through. Another one, say a watchdog bite during a
    // commanded reset, must not return to code that expects the board to be gone, so it sleeps
    // until the process is replaced or ends.
    if (restarting.exchange(true)) {
      // Another thread is already restarting the board.
      for (;;) pause();
    }
    std::fprintf(stderr, "sim: board restart (%s)\n", RestartCauseName(cause));
    // Clients see the socket gone until the next power-on binds it anew.
    if (!control.path().empty()) ::unlink(control.path().c_str());
    // Neither exec nor _exit runs destructors, so the terminal would keep the changed settings if
    // they were not given back here.
    console.RestoreTerminal();
    MsgQueueRemoveAll();
    // Buffered stdio output is lost on exec and on _exit, so every stream is flushed first.
    std::fflush(nullptr);
    if (!opts.exit_on_reset) {
      // Gives the message below a meaningful reason. When arguments are there, the console's pty
      // descriptors and the environment entry naming them go to the new program, whose OpenPty
      // picks them up. ExecAgain returns only on failure, and then the process exits.
      if (argv.empty()) errno = ENOENT;  // /proc/self/cmdline was unreadable
      else ExecAgain(argv, console.KeptFds(), console.EnvEntry());
      std::fprintf(stderr, "sim: restart failed: %s\n", std::strerror(errno));
    }
    // Reached with exit_on_reset or after a failed exec; the status tells a parent process whether
    // a bite caused it.
    _exit(RestartExitStatus(cause));
  }

  // --- control commands --------------------------------------------------

  ControlReply Command(std::string_view line) {
    // Finds the handler by the first word. Some handlers also need the unsplit line, because their
    // arguments may hold blanks that matter. The order of the tests counts where two handlers
    // share a first word, as with ticks and fail.
    const auto w = SplitWords(line);
    if (w.empty()) return Error("empty command");
    const std::string& cmd = w[0];
    if (cmd == "help") {
      std::string text = "ok count=" + std::to_string(kCommands.size()) + "\n";
      for (const auto& c : kCommands) text += std::string(c.usage) + " - " + c.text + "\n";
      return {text, {}};
    }
    if (cmd == "straps") return StrapsCommand(w);
    if (cmd == "status") {
      if (w.size() == 1) {
        std::lock_guard lk(gpio->mu);
        char b[3];
        // Two hex digits and the NUL fill the three bytes exactly; status is 8 bits wide, so it
        // cannot need more.
        std::snprintf(b, sizeof b, "%02x", gpio->status);
        return Ok(std::string("status=") + b);
      }
      std::uint32_t v = 0;
      if (w.size() != 2 || !ParseHex(w[1], 0xFF, &v)) return Error("usage: status [B]");
      std::lock_guard lk(gpio->mu);
      gpio->status = static_cast<std::uint8_t>(v);
      return Ok();
    }
    if (cmd == "gpio") {
      if (w.size() != 1) return Error("usage: gpio");
      std::vector<std::string> lines;
      std::lock_guard lk(gpio->mu);
      for (const auto& [code, arg] : gpio->taken)
        lines.push_back("request=" + std::to_string(code) + " arg=" + std::to_string(arg));
      return Listing(lines);
    }
    if (cmd == "line") {
      if (w.size() != 1) return Error("usage: line");
      std::lock_guard lk(gpio->mu);
      return Ok(std::string("line=") + (gpio->line_on ? "1" : "0"));
    }
    if (cmd == "watchdog") {
      if (w.size() != 1) return Error("usage: watchdog");
      const auto s = gpio->Watchdog()->Get();
      return Ok("running=" + std::to_string(s.running ? 1 : 0) + " refreshes=" + std::to_string(s.refreshes) +
                " bites=" + std::to_string(s.bites) + " last=" + std::to_string(s.last) + " log=" + JoinCodes(s.log));
    }
    // Has to stand before the plain ticks branch, which refuses every command of more than one
    // word.
    if (cmd == "ticks" && w.size() >= 2 && w[1] == "timing") {
      if (w.size() == 2) return Ok(FormatTickTiming(tick_timing.Get()));
      if (w.size() == 3 && w[2] == "start") {
        tick_timing.Start();
        return Ok();
      }
      if (w.size() == 3 && w[2] == "stop") {
        tick_timing.Stop();
        return Ok();
      }
      return Error("usage: ticks timing [start|stop]");
    }
    if (cmd == "ticks") {
      if (w.size() != 1) return Error("usage: ticks");
      return Ok("ticks=" + std::to_string(gpio->trunk->ticks()));
    }
    if (cmd == "stall") {
      std::uint32_t ms = 0;
      if (w.size() != 2 || !ParseDecimal(w[1], 0, 600000, &ms)) return Error("usage: stall MS (0..600000)");
      // Replaces a stall that no tick has collected yet; the two do not add up. A value of 0
      // cancels it.
      stall_ms.store(ms);
      return Ok();
    }
    if (cmd == "reset") {
      if (w.size() != 1) return Error("usage: reset");
      // The restart is handed back as an action instead of being done here, because it would not
      // return and the client would never get its ok.
      return {"ok\n", [this] { Restart(RestartCause::Reset); }};
    }
    if (cmd == "bootenv") return BootEnvCommand(line, w);
    if (cmd == "vlan") {
      if (w.size() != 1) return Error("usage: vlan");
      return Ok("eth0=" + FormatTag(eth0->vlan("eth0")) + " wan0=" + FormatTag(eth0->vlan("wan0")));
    }
    if (cmd == "timeoffset") {
      if (w.size() != 1) return Error("usage: timeoffset");
      const auto o = eth0->time_offset();
      return Ok("offset=" + (o ? std::to_string(*o) : std::string("none")));
    }
    if (cmd == "threads") {
      if (w.size() != 1) return Error("usage: threads");
      std::vector<std::string> lines;
      for (const auto& e : eth0->registry()) {
        char b[64];
        // Only the numbers go through the buffer: at their longest they take 46 characters with
        // the labels. The name is appended as a string and may have any length.
        std::snprintf(b, sizeof b, "pid=%" PRIu32 " thread=0x%" PRIxPTR " name=", e.pid, e.thread);
        lines.push_back(b + EscapeText(e.name));
      }
      return Listing(lines);
    }
    // Must come before FailCommand: the six-word form "fail bootenv 103 RESULT after N" is handled
    // in ImageCommand, and FailCommand would answer it with its usage text. A command that is not
    // ImageCommand's own yields nullopt and goes on down.
    if (auto r = ImageCommand(w)) return *r;
    if (cmd == "fail") return FailCommand(w);
    // The trunk answers its own commands; an empty text means that the command is not one of them,
    // and the search goes on.
    if (std::string t = gpio->trunk->Control(w); !t.empty()) return {t, {}};
    if (cmd == "commands") {
      if (w.size() != 1) return Error("usage: commands");
      std::lock_guard lk(mu);
      return Listing(recorded);
    }
    if (cmd == "serial") {
      if (w.size() != 1) return Error("usage: serial");
      return {FormatSerial(*serial), {}};
    }
    if (cmd == "priorities") {
      if (w.size() != 1) return Error("usage: priorities");
      std::vector<std::string> lines;
      std::lock_guard lk(mu);
      for (const auto& [pid, prio] : priorities) lines.push_back("pid=" + std::to_string(pid) + " priority=" + std::to_string(prio));
      return Listing(lines);
    }
    if (cmd == "relay") return {relay->Control(AfterWords(line, 1)), {}};
    if (cmd == "mem") return {physmem.Control(w), {}};
    // The first word is dsp, so find hits that word even behind leading blanks. "dsp log all"
    // passes on " log all", with the blank in front.
    if (cmd == "dsp") return {dsp.Control(line.substr(std::min(line.size(), line.find("dsp") + 3))), {}};
    return Error("unknown command: " + cmd + " (try help)");
  }

  // What the image installer reaches: free space, device nodes, the flash
  // writes and a flash write that fails after some more.
  std::optional<ControlReply> ImageCommand(const std::vector<std::string>& w) {
    const std::string& cmd = w[0];
    if (cmd == "free") {
      std::lock_guard lk(mu);
      if (w.size() == 1) return Ok("free=" + (free_bytes ? std::to_string(*free_bytes) : std::string("real")));
      std::uint64_t n = 0;
      const std::string& v = w[1];
      // from_chars stops at the first character that is no digit and reports overflow in ec. "12x"
      // leaves end before the x, so checking that end is the end of the word refuses it, and
      // free_bytes keeps its value.
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (w.size() == 2 && v == "real") free_bytes.reset();
      else if (w.size() == 2 && ec == std::errc() && end == v.data() + v.size()) free_bytes = n;
      else return Error("usage: free [N|real]");
      return Ok();
    }
    if (cmd == "nodes") {
      if (w.size() != 1) return Error("usage: nodes");
      std::lock_guard lk(mu);
      return Listing(nodes);
    }
    if (cmd == "flash") {
      if (w.size() != 2 || w[1] != "log") return Error("usage: flash log");
      return Listing(bootenv->FlashLog());
    }
    if (cmd == "fail" && w.size() == 6 && w[1] == "bootenv" && w[2] == std::to_string(kBootEnvFlashWrite) &&
        w[4] == "after") {
      int code = 0;
      std::uint32_t n = 0;
      // RESULT has to be negative here; 0 does not clear as it does in the shorter fail forms.
      if (!ParseSigned(w[3], -0x7FFFFFFF, -1, &code) || !ParseDecimal(w[5], 0, 0x7FFFFFFF, &n))
        return Error("usage: fail bootenv 103 RESULT after N (RESULT negative)");
      bootenv->faults().FailRequestAfter(kBootEnvFlashWrite, code, n);
      return Ok();
    }
    return std::nullopt;
  }

  // tar -xvf ARCHIVE with the archive under the root: GNU tar extracts it
  // inside the root, owned by us. The exit status; -1 when tar cannot run.
  int TarInRoot(const std::string& archive) {
    // Taken before the fork, so that the child only calls chdir, execlp and _exit. If another
    // thread held the allocator's lock at the fork, an allocation in the child could hang.
    const std::string root = owner.root();
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      // Changing directory first is what makes tar extract into the root. A failed chdir or exec
      // ends the child with 127, which the caller receives as an ordinary exit status; -1 means a
      // failed fork or wait, or a tar ended by a signal.
      if (::chdir(root.c_str()) != 0) _exit(127);
      ::execlp("tar", "tar", "-xvf", archive.c_str(), "--no-same-owner", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    // A signal handled by this process can interrupt the wait; the child is still running then, so
    // the wait is repeated.
    while (::waitpid(pid, &status, 0) < 0)
      if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  int FreeBytes(std::string_view path, std::uint64_t* bytes) override {
    {
      // The lock covers only the look at the configured figure and is released before statvfs64,
      // which may take long on a slow file system.
      std::lock_guard lk(mu);
      if (free_bytes) {
        *bytes = *free_bytes;
        return 0;
      }
    }
    struct statvfs64 st {};
    // f_bfree counts fragments of f_frsize bytes: 1000 of them at 4096 make 4096000 bytes. The
    // count is widened before multiplying. On failure *bytes is untouched and errno comes from the
    // call.
    if (::statvfs64(owner.Path(path).c_str(), &st) != 0) return -1;
    *bytes = static_cast<std::uint64_t>(st.f_bfree) * st.f_frsize;
    return 0;
  }

  int MakeNode(std::string_view path, bool block, unsigned major, unsigned minor, mode_t mode) override {
    char b[64];
    // The mask drops the file-type bits, which kind= already tells: a mode of 020600 is listed as
    // mode=0600.
    std::snprintf(b, sizeof b, " kind=%c dev=%u:%u mode=%04o", block ? 'b' : 'c', major, minor,
                  static_cast<unsigned>(mode & 07777));
    std::lock_guard lk(mu);
    nodes.push_back("path=" + std::string(path) + b);
    return 0;
  }

  ControlReply BootEnvCommand(std::string_view line, const std::vector<std::string>& w) {
    if (w.size() == 1) {
      std::vector<std::string> lines;
      for (const auto& [name, value] : bootenv->Vars()) lines.push_back(EscapeText(name) + "=" + EscapeText(value));
      return Listing(lines);
    }
    if (w.size() < 3 || w[1] != "set") return Error("usage: bootenv [set NAME [VALUE]]");
    // The value is cut from the unsplit line so that its inner blanks survive. With no VALUE it is
    // empty, which removes the variable.
    if (bootenv->PutVar(w[2], AfterWords(line, 3)) != 0)
      return Error(std::string("bootenv refused: ") + std::strerror(errno));
    return Ok();
  }

  ControlReply FailCommand(const std::vector<std::string>& w) {
    if (w.size() == 1) {
      std::vector<std::string> lines;
      for (const auto& l : bootenv->faults().Describe()) lines.push_back("bootenv " + l);
      for (const auto& l : eth0->faults().Describe()) lines.push_back("eth0 " + l);
      // A failure code of 0 means that none is set, so only active SPI failures are listed.
      if (const int r = gpio->trunk->read_failure()) lines.push_back("spi read " + std::to_string(r));
      if (const int r = gpio->trunk->write_failure()) lines.push_back("spi write " + std::to_string(r));
      return Listing(lines);
    }
    const char* usage = "usage: fail [bootenv|eth0 REQUEST RESULT] [bootenv|eth0 open ERRNO] [spi read|write RESULT]";
    if (w.size() == 4 && w[1] == "spi" && (w[2] == "read" || w[2] == "write")) {
      int code = 0;
      if (!ParseSigned(w[3], -0x7FFFFFFF, 0, &code)) return Error("usage: fail spi read|write RESULT (negative; 0 clears)");
      if (w[2] == "read") gpio->trunk->FailRead(code);
      else gpio->trunk->FailWrite(code);
      return Ok();
    }
    if (w.size() != 4 || (w[1] != "bootenv" && w[1] != "eth0")) return Error(usage);
    // Both drivers keep their failures in the same type, so from here on one path serves either
    // device.
    DriverFaults& f = w[1] == "bootenv" ? bootenv->faults() : eth0->faults();
    int code = 0;
    if (w[2] == "open") {
      // Here the number is a positive errno, while a request's RESULT below is negative or 0.
      if (!ParseSigned(w[3], 0, 4095, &code)) return Error("usage: fail DEVICE open ERRNO (0..4095)");
      f.FailOpen(code);
      return Ok();
    }
    std::uint32_t req = 0;
    // Generic because the two request lists are arrays of different lengths. It holds req by
    // reference, so it compares the number that ParseDecimal stores afterwards.
    const auto known = [&](const auto& list) { return std::find(std::begin(list), std::end(list), req) != std::end(list); };
    // Parsing stands first in the condition, so the list is searched only with a number that was
    // really read. A number unknown to the chosen driver is refused here instead of being stored
    // without effect.
    if (!ParseDecimal(w[2], 0, 0xFFFF, &req) || !(w[1] == "bootenv" ? known(kBootEnvRequests) : known(kEth0Requests)))
      return Error("fail: no such " + w[1] + " request: " + w[2]);
    if (!ParseSigned(w[3], -0x7FFFFFFF, 0, &code)) return Error("usage: fail DEVICE REQUEST RESULT (negative; 0 clears)");
    f.FailRequest(req, code);
    return Ok();
  }

  ControlReply StrapsCommand(const std::vector<std::string>& w) {
    const std::string conf_path = SimPath("board.conf");
    const auto text = ReadFile(conf_path);
    if (w.size() == 1) {
      Straps now;
      {
        std::lock_guard lk(gpio->mu);
        now = gpio->straps;
      }
      std::string values = "straps=" + FormatStraps(now, ',');
      // The file is read anew for each query, so next= also shows an edit made by hand. Without a
      // file the next power-on would use the default straps, and those are compared.
      const Straps next = text ? ParseBoardConf(*text, nullptr).straps : kDefaultStraps;
      if (next != now) values += " next=" + FormatStraps(next, ',');
      return Ok(values);
    }
    std::string joined;
    for (std::size_t i = 1; i < w.size(); ++i) joined += w[i] + " ";
    Straps s{};
    // Nine words are the command and eight bytes; the count is tested before joined is parsed.
    if (w.size() != 9 || !ParseStraps(joined, &s)) return Error("usage: straps [B0 B1 B2 B3 B4 B5 B6 B7] (hex bytes)");
    // Only board.conf changes. The running board keeps its straps until PowerOn loads the file
    // again, and a missing file starts from empty text.
    if (WriteFileAtomic(conf_path, ReplaceStrapsLine(text.value_or(""), s)) != 0)
      return Error("cannot write " + conf_path + ": " + std::strerror(errno));
    return Ok("next=" + FormatStraps(s, ','));
  }

  // --- system services ---------------------------------------------------

  int Shell(std::string_view command) override {
    // Carries out a few fixed command forms by direct system calls and returns an exit status as a
    // shell would, 0 or 1 except for tar's own. A path that fails UnderRoot makes the command fall
    // through to the recording at the end.
    const auto w = SplitWords(command);
    // echo TEXT... > PATH
    if (w.size() >= 3 && w[0] == "echo" && w[w.size() - 2] == ">" && UnderRoot(w.back())) {
      std::string text;
      // The last two words, the > and the path, are left out. Words are joined by one blank, so
      // "echo a   b > /etc/x" writes "a b" and a newline, and "echo > /etc/x" only the newline.
      // With ">/etc/x" in one word the command is recorded instead.
      for (std::size_t i = 1; i + 2 < w.size(); ++i) {
        if (i > 1) text += ' ';
        text += w[i];
      }
      text += '\n';
      const std::string path = owner.Path(w.back());
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return 1;
      // A short write counts as failure too, though the file has already been truncated by then.
      const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      close(fd);
      return ok ? 0 : 1;
    }
    if (w.size() == 3 && w[0] == "chown" && UnderRoot(w[2])) {
      unsigned uid = 0, gid = 0;
      // Only numeric ids are understood: 0:0 works, while names such as root:root give status 1.
      if (std::sscanf(w[1].c_str(), "%u:%u", &uid, &gid) != 2) return 1;
      return chown(owner.Path(w[2]).c_str(), uid, gid) == 0 ? 0 : 1;
    }
    if (w.size() == 3 && w[0] == "chmod" && UnderRoot(w[2])) {
      char* end = nullptr;
      const unsigned long mode = std::strtoul(w[1].c_str(), &end, 8);
      // The mode is octal and must be used up to its end: 755 becomes 0755, while u+x leaves
      // characters over and gives status 1.
      if (!end || *end) return 1;
      return chmod(owner.Path(w[2]).c_str(), static_cast<mode_t>(mode & 07777)) == 0 ? 0 : 1;
    }
    if (w.size() == 3 && w[0] == "tar" && w[1] == "-xvf" && UnderRoot(w[2])) return TarInRoot(owner.Path(w[2]));
    // Routes act on the gateway's own network namespace only.
    if (!w.empty() && w[0] == "route" && InOwnNetns()) {
      const int r = RouteCommand(w);
      // Status 2 means that the words are not a route command of the known form, so it goes on to
      // be recorded; 0 and 1 are real outcomes.
      if (r != 2) return r;
    }
    // Anything that would reach beyond the board root is recorded, not run.
    Record(std::string("shell: ") + std::string(command));
    // The caller sees success for a command that was only recorded, so the gateway goes on as on a
    // board where it worked.
    return 0;
  }

  int WriteProcfs(std::string_view path, std::string_view text) override {
    // Network settings belong to the gateway's own network namespace; in
    // any other (a test program started by hand) they are only recorded.
    if (path.starts_with("/proc/sys/net/") && InOwnNetns()) {
      // The path is opened as it stands, not under the root, because these settings live in the
      // kernel. There is no O_CREAT: a setting the kernel does not know makes the call fail.
      const int fd = open(std::string(path).c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return -1;
      const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      // close may change errno, so the write's value is saved and put back for the caller.
      const int e = errno;
      close(fd);
      errno = e;
      return ok ? 0 : -1;
    }
    Record("procfs: " + std::string(path) + " = " + std::string(text));
    return 0;
  }

  int GetPriority() override {
    int n = 0;
    GetPriorityOf(0, &n);
    return n;
  }
  int SetPriority(int n) override { return SetPriorityOf(0, n); }
  int GetPriorityOf(int pid, int* n) override {
    if (pid < 0) {
      errno = ESRCH;
      return -1;
    }
    // 0 means the calling process, as in the kernel's priority calls. Using the real id makes both
    // ways of naming it reach the same map entry.
    if (pid == 0) pid = ::getpid();
    std::lock_guard lk(mu);
    const auto it = priorities.find(pid);
    if (n) *n = it == priorities.end() ? 0 : it->second;
    return 0;
  }
  int SetPriorityOf(int pid, int n) override {
    if (pid < 0) {
      errno = ESRCH;
      return -1;
    }
    if (pid == 0) pid = ::getpid();
    std::lock_guard lk(mu);
    // Values outside the nice range are pulled to its ends, as the kernel does: 30 is stored as 19
    // and -50 as -20.
    priorities[pid] = std::clamp(n, -20, 19);
    return 0;
  }
  void Reboot() override { Restart(RestartCause::Reboot); }

  // --- power -------------------------------------------------------------

  int PowerOn() {
    // mkdir makes one level only, so a parent has to stand before its child, as /home before
    // /home/http. A directory left from an earlier run is fine; any other error ends the power-on.
    for (const char* d : {"/home", "/home/http", "/etc", "/run", "/sim", "/dev", "/nand1", "/nand1/ppt"}) {
      const std::string p = owner.Path(d);
      if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "sim: cannot make %s: %s\n", p.c_str(), std::strerror(errno));
        return -1;
      }
    }
    const BoardConf conf = LoadBoardConf(SimPath("board.conf"));
    dsp_type = conf.dsp_type;
    tick_us = conf.tick_us;
    {
      std::lock_guard lk(mu);
      free_bytes = conf.free_bytes;
    }
    // The DSP reports the type the board was built with.
    dsp.SetDeviceType(conf.dsp_type);

    {
      std::vector<std::string> problems;
      // Must run before the network step, which takes the board's identity from the boot
      // environment. Problems are reported, but the board still comes up.
      bootenv->PowerOn(conf, &problems);
      for (const auto& p : problems) std::fprintf(stderr, "sim: %s\n", p.c_str());
    }

    if (opts.configure_network) {
      if (!InOwnNetns()) {
        std::fprintf(stderr, "sim: not in a network namespace of its own; lo and eth0 left alone\n");
      } else {
        std::vector<std::string> problems;
        ConfigureBoardNetwork(bootenv->Contents().identity, &problems);
        for (const auto& p : problems) std::fprintf(stderr, "sim: %s\n", p.c_str());
      }
    }

    if (opts.console_pty) {
      std::string why;
      // A failure here ends PowerOn before the watchdog monitor and the control socket are
      // started, and powered stays false, so PowerOff has nothing to stop.
      if (console.OpenPty(owner.Path("/dev/ttyS0"), &why) != 0) {
        std::fprintf(stderr, "sim: serial console: %s\n", why.c_str());
        return -1;
      }
    } else {
      console.OpenTerminal(opts.serial_in_fd, opts.serial_out_fd);
    }

    // Made outside the lock and published below together with straps and status, so a GPIO request
    // sees either the old set or the new one.
    auto wd = std::make_shared<SimWatchdog>(conf.watchdog_timeout_ms, SimPath("watchdog_bites"));
    {
      std::lock_guard lk(gpio->mu);
      gpio->straps = conf.straps;
      gpio->status = conf.status;
      gpio->line_on = false;
      gpio->watchdog = wd;
    }
    // The trunk gets the board issue worked out from the same straps that the GPIO device latches,
    // so both views of the hardware agree.
    gpio->trunk->PowerOn(StrapsIssue(conf.straps));
    tick_timing.PowerOn(tick_us);
    // Comes after the console is set up, because a bite leads to Restart, which restores the
    // terminal and asks the console for its descriptors.
    wd->StartMonitor([this] { Restart(RestartCause::Bite); });

    argv = OwnArguments();
    const std::string sock = owner.Path("/run/board.sock");
    // The board runs without its control socket if that cannot be opened: the error is printed and
    // PowerOn still returns 0.
    if (control.Start(sock, [this](std::string_view l) { return Command(l); }) != 0)
      std::fprintf(stderr, "sim: control socket %s: %s\n", sock.c_str(), std::strerror(errno));
    powered.store(true);
    return 0;
  }

  void PowerOff() {
    // The exchange makes this run once per power-on, whether called directly or by the destructor,
    // and not at all if PowerOn failed.
    if (!powered.exchange(false)) return;
    // The control server goes first, so that no new command arrives for the DSP and the watchdog
    // while they are being stopped.
    control.Stop();
    dsp.Stop();
    gpio->Watchdog()->StopMonitor();
    console.RestoreTerminal();
    // The pty goes with the process; a link to it would dangle.
    if (console.is_pty()) ::unlink(owner.Path("/dev/ttyS0").c_str());
  }
};

// The Board base is complete before Impl is made, so Impl's constructor can already use Path. The
// options are filled in only afterwards, so that constructor must not rely on them.
SimBoard::SimBoard(std::string root, Options opts) : Board(std::move(root)), impl_(std::make_unique<Impl>(*this)) {
  impl_->opts = std::move(opts);
}

// Stops what PowerOn started while impl_ still exists; the callbacks given to the watchdog and the
// control server point into it.
SimBoard::~SimBoard() { PowerOff(); }

int SimBoard::PowerOn() { return impl_->PowerOn(); }
void SimBoard::PowerOff() { impl_->PowerOff(); }

std::unique_ptr<GpioDevice> SimBoard::OpenGpio() { return std::make_unique<SimGpio>(impl_->gpio); }
std::unique_ptr<SpiDevice> SimBoard::OpenSpi() { return std::make_unique<SimSpi>(impl_->gpio->trunk); }
std::unique_ptr<BootEnvDevice> SimBoard::OpenBootEnv() { return SimBootEnvDriver::Open(impl_->bootenv); }
std::unique_ptr<Eth0Driver> SimBoard::OpenEth0Driver() { return SimEth0Driver::Open(impl_->eth0); }

std::unique_ptr<CsmeService> SimBoard::OpenCsme() {
  // A set port selects a DSP reached over loopback UDP, otherwise the DspSim inside this process
  // is used. Datagram sockets keep the boundaries of the messages either way, so the service made
  // on top is the same.
  if (impl_->opts.dsp_udp_port != 0) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(impl_->opts.dsp_udp_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting a UDP socket only fixes its peer and succeeds even when nobody listens there yet,
    // so a DSP started later is still reached.
    if (!fd.ok() || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return nullptr;
    return MakeSimCsme(std::move(fd));
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) return nullptr;
  // Each end has an owner at once: if the DSP does not start, returning closes this one. The other
  // end is passed to the DSP.
  UniqueFd host(sv[0]);
  if (impl_->dsp.Start(UniqueFd(sv[1])) != 0) return nullptr;
  return MakeSimCsme(std::move(host));
}

int SimBoard::InterfaceIndex(std::string_view ifname, std::uint32_t* index) {
  // eth1 gets fixed simulated values, so the host needs no interface of that name. Other names,
  // and a null index, are left to the base class; InterfaceMac does likewise.
  if (ifname != "eth1" || index == nullptr) return Board::InterfaceIndex(ifname, index);
  *index = kSimDspIfIndex;
  return 0;
}

int SimBoard::InterfaceMac(std::string_view ifname, MacAddress* mac) {
  if (ifname != "eth1" || mac == nullptr) return Board::InterfaceMac(ifname, mac);
  *mac = kSimDspIfMac;
  return 0;
}

DspSim& SimBoard::dsp() { return impl_->dsp; }
TrunkSim& SimBoard::trunk() { return *impl_->gpio->trunk; }

std::unique_ptr<RegisterWindow> SimBoard::MapRegisters(std::uint32_t phys, std::size_t len) {
  // Uses the same simulated memory as MapPhysical and the mem command, here always writable.
  return impl_->physmem.Map(phys, len, true);
}

std::unique_ptr<RegisterWindow> SimBoard::MapPhysical(std::uint32_t phys, std::size_t len, bool writable) {
  return impl_->physmem.Map(phys, len, writable);
}

SimPhysMem& SimBoard::physmem() { return impl_->physmem; }

std::unique_ptr<SerialLine> SimBoard::OpenSerial() {
  // With a pty, input and output are the one master descriptor held by the console. Otherwise the
  // descriptors from the options are used directly, which also works before PowerOn.
  if (impl_->console.is_pty())
    return std::make_unique<FdSerial>(impl_->console.in_fd(), impl_->console.out_fd(), impl_->serial);
  return std::make_unique<FdSerial>(impl_->opts.serial_in_fd, impl_->opts.serial_out_fd, impl_->serial);
}

std::unique_ptr<RelayDevice> SimBoard::OpenRelay() { return SimRelayDriver::Open(impl_->relay); }
SimRelayDriver& SimBoard::relay() { return *impl_->relay; }
int SimBoard::ReadDriverText(std::string_view name, std::string* text) { return impl_->relay->ReadProc(name, text); }
int SimBoard::WriteDriverText(std::string_view name, std::string_view text) {
  return impl_->relay->WriteProc(name, text);
}

std::optional<SerialSettings> SimBoard::serial_settings() const {
  std::lock_guard lk(impl_->serial->mu);
  return impl_->serial->settings;
}

SystemServices& SimBoard::System() { return *impl_; }

void SimBoard::TickHook() {
  // Runs on every main tick, also when no timing is measured, as the ticks command reports this
  // clock.
  impl_->gpio->trunk->Tick();  // the QMX timeline's clock
  TickTiming& t = impl_->tick_timing;
  const std::uint64_t index = t.NextIndex();
  // Spares the two clock readings on ticks that are not measured.
  if (t.Wanted(index)) {
    timespec rt{};
    timespec cpu{};
    clock_gettime(CLOCK_REALTIME, &rt);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    // Whole seconds are widened to 64 bits before scaling, so 2 s and 5 ns give 2000000005.
    t.OnTick(index, std::int64_t{rt.tv_sec} * 1'000'000'000 + rt.tv_nsec,
             std::int64_t{cpu.tv_sec} * 1'000'000'000 + cpu.tv_nsec);
  }
  // Taking the value and setting 0 in one step makes each stall block one tick only. It comes
  // last, so the sleep falls after this tick's time stamps and can show in the next tick's
  // lateness.
  const unsigned ms = impl_->stall_ms.exchange(0);
  if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::vector<std::string> SimBoard::RecordedCommands() const {
  // The list is copied under the lock, so the caller may go through it while further commands are
  // being recorded.
  std::lock_guard lk(impl_->mu);
  return impl_->recorded;
}

std::uint16_t SimBoard::dsp_type() const { return impl_->dsp_type; }
unsigned SimBoard::TickPeriodUs() const { return impl_->tick_us; }

Straps SimBoard::straps() const {
  std::lock_guard lk(impl_->gpio->mu);
  return impl_->gpio->straps;
}

SimWatchdog::State SimBoard::watchdog() const { return impl_->gpio->Watchdog()->Get(); }

Identity SimBoard::boot_identity() const { return impl_->bootenv->Contents().identity; }
BootVars SimBoard::boot_vars() const { return impl_->bootenv->Vars(); }
std::optional<std::uint16_t> SimBoard::vlan_tci(std::string_view ifname) const { return impl_->eth0->vlan(ifname); }
std::optional<std::int32_t> SimBoard::time_offset() const { return impl_->eth0->time_offset(); }
std::vector<RegistryEntry> SimBoard::thread_registry() const { return impl_->eth0->registry(); }
std::vector<std::string> SimBoard::registry_log() const { return impl_->eth0->logged(); }

namespace {
// Picks the failure table of one driver for the four methods below. The reference stays valid
// while the driver lives, and impl_ holds both drivers.
DriverFaults& Faults(SimBoard::Driver d, SimBootEnvDriver& b, SimEth0Driver& e) {
  return d == SimBoard::Driver::BootEnv ? b.faults() : e.faults();
}
}  // namespace

void SimBoard::FailRequest(Driver d, unsigned long request, int result) {
  Faults(d, *impl_->bootenv, *impl_->eth0).FailRequest(request, result);
}
void SimBoard::FailOpen(Driver d, int err) { Faults(d, *impl_->bootenv, *impl_->eth0).FailOpen(err); }
unsigned SimBoard::Opens(Driver d) const { return Faults(d, *impl_->bootenv, *impl_->eth0).opens(); }
std::vector<DriverRequest> SimBoard::Requests(Driver d) const { return Faults(d, *impl_->bootenv, *impl_->eth0).log(); }

std::string SimBoard::Command(std::string_view line) {
  ControlReply r = impl_->Command(line);
  // The follow-up action runs before the text is returned. So a reset sent this way gives back its
  // ok only when a restart hook is installed; without one, Restart does not return.
  if (r.after) r.after();
  return r.text;
}

}  // namespace board::sim
