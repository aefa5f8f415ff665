/*
 * Simulates the two four-port trunk chips behind frame-wise Write and Read calls. Write stores
 * codec registers and relay outputs, and Read returns those registers or a status answer made from
 * the simulated line inputs. Setters and the text commands of Control change the inputs and list
 * what was written. The public methods that touch state lock mu_, while Log, RelayFrame and
 * StatusAnswer run with it already held. Control holds no lock itself and goes through the public
 * methods.
 */
#include "board/sim/trunk_sim.h"

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace board::sim {
namespace {

// A codec command byte holds the channel in its top two bits, the read flag in 0x20 and the code
// in the low five: 0x53 is a write of code 0x13 to channel 1. The kCmd values are whole bytes and
// are compared before this split.
constexpr std::uint8_t kReadBit = 0x20;
constexpr std::uint8_t kCodeMask = 0x1F;
constexpr std::uint8_t kCmdRelay = 0x1A;
constexpr std::uint8_t kCmdStatus = 0x3B;
constexpr std::uint8_t kCmdReset = 0x98;
constexpr std::uint8_t kCodeAx = 0x08;
constexpr std::uint8_t kCodeAr = 0x09;
constexpr std::uint8_t kCodeSop = 0x13;
constexpr std::uint8_t kCodeLine = 0x15;
constexpr std::uint8_t kCodeXop = 0x1E;

// The filter block a command code names (TH1..FRR), or -1.
int FilterIndex(std::uint8_t code) {
  switch (code) {
    case 0x00: return 0;
    case 0x01: return 1;
    case 0x02: return 2;
    case 0x04: return 3;
    case 0x05: return 4;
    case 0x06: return 5;
    case 0x07: return 6;
    default: return -1;
  }
}

// In the order of FilterIndex, because the codec listing uses the same index for name and data.
constexpr const char* kFilterNames[7] = {"th1", "th2", "th3", "im1", "im2", "frx", "frr"};

std::uint64_t MonotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

std::string Hex(std::span<const std::uint8_t> b) {
  std::string s;
  // Room for a comma, two digits and the terminator.
  char h[4];
  for (std::size_t i = 0; i < b.size(); ++i) {
    std::snprintf(h, sizeof h, i ? ",%02x" : "%02x", b[i]);
    s += h;
  }
  return s;
}

std::string Hex1(std::uint8_t b) { return Hex(std::span<const std::uint8_t>(&b, 1)); }

// Nine digits at most keep strtoul from overflowing, and the digit check refuses the signs and
// spaces it would accept. *out is written on success alone.
bool ParseUnsigned(const std::string& s, unsigned max, unsigned* out) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  const unsigned long v = std::strtoul(s.c_str(), nullptr, 10);
  if (v > max) return false;
  *out = static_cast<unsigned>(v);
  return true;
}

bool ParsePort(const std::string& s, int* port) {
  unsigned v = 0;
  if (!ParseUnsigned(s, kTrunkPorts - 1, &v)) return false;
  *port = static_cast<int>(v);
  return true;
}

bool ParseBit(const std::string& s, bool* v) {
  if (s != "0" && s != "1") return false;
  *v = s == "1";
  return true;
}

std::string Ok(const std::string& values = {}) { return values.empty() ? "ok\n" : "ok " + values + "\n"; }
std::string Err(const std::string& why) { return "error " + why + "\n"; }
std::string Listing(const std::vector<std::string>& lines) {
  std::string t = "ok count=" + std::to_string(lines.size()) + "\n";
  for (const auto& l : lines) t += l + "\n";
  return t;
}

// Chips a chip select reaches: bit 0 chip 1, bit 1 chip 2.
bool Selects(std::uint8_t cs, int chip_index) { return (cs >> chip_index) & 1; }

}  // namespace

// Returns the whole simulation to its start, including line inputs, logs and set-up failures, so a
// test must set its inputs after this call.
void TrunkSim::PowerOn(std::uint8_t issue) {
  std::lock_guard lk(mu_);
  issue_ = issue;
  chips_ = {};
  outputs_ = {};
  inputs_ = {};
  reads_ = {};
  log_.clear();
  log_n_ = 0;
  relay_log_.clear();
  logged_ = {};
  last_led_ = {};
  last_relay_ = {};
  ticks_ = 0;
  acload_ = 0;
  acload_writes_ = 0;
  fail_read_ = fail_write_ = 0;
}

void TrunkSim::Log(bool read, std::span<const std::uint8_t> bytes) {
  // The number keeps rising when old entries drop off the front or the log is cleared, so a gap
  // shows that entries are gone.
  log_.push_back({++log_n_, read, {bytes.begin(), bytes.end()}});
  if (log_.size() > kLogSize) log_.pop_front();
}

// Takes one whole frame: chip select, command, data. Returns its length, -1 with EINVAL for a
// malformed frame, or the set-up failure value with EIO. A refused frame changes nothing.
long TrunkSim::Write(std::span<const std::uint8_t> f) {
  std::lock_guard lk(mu_);
  // Tested before the frame is looked at, so even a malformed one gets the set-up result.
  if (fail_write_) {
    errno = EIO;
    return fail_write_;
  }
  const auto bad = [] {
    errno = EINVAL;
    return -1L;
  };
  // Bits 0 and 1 select the chips; a frame that selects neither is refused.
  if (f.size() < 2 || (f[0] & 3) == 0) return bad();
  const std::uint8_t cs = f[0];
  const long n = static_cast<long>(f.size());
  if (f[1] == kCmdRelay) {
    if (f.size() != 5) return bad();
    // The third byte is not examined. Relay frames go to their own log, not the codec log.
    RelayFrame(cs, f[3], f[4]);
    return n;
  }
  if (f[1] == kCmdReset) {
    if (f.size() != 2) return bad();
    for (int c = 0; c < 2; ++c) {
      if (!Selects(cs, c)) continue;
      // The reset count outlives the reset that clears the rest of the chip.
      const unsigned resets = chips_[c].resets + 1;
      chips_[c] = {};
      chips_[c].resets = resets;
    }
    Log(false, f);
    return n;
  }
  if (f[1] & kReadBit) return bad();
  const std::uint8_t code = f[1] & kCodeMask;
  const int ch = f[1] >> 6;
  const int filter = FilterIndex(code);
  // The full frame length including the two leading bytes, so a filter's 10 means 8 data bytes.
  // Zero stands for a code that cannot be written.
  std::size_t want = 0;
  if (filter >= 0) want = 10;
  else if (code == kCodeAx || code == kCodeAr || code == kCodeSop) want = 6;
  else if (code == kCodeLine) want = 8;
  else if (code == kCodeXop && ch == 0) want = 9;
  // This exact match bounds the copies below: put takes as many bytes as the target array holds
  // and does no check of its own. A change to an array's size needs the same change in want.
  if (want == 0 || f.size() != want) return bad();
  // A chip select of 3 stores the same data in both chips.
  for (int c = 0; c < 2; ++c) {
    if (!Selects(cs, c)) continue;
    CodecChip& chip = chips_[c];
    CodecChannel& cc = chip.channels[ch];
    const auto data = f.subspan(2);
    const auto put = [&](auto& dst) { std::copy(data.begin(), data.begin() + dst.size(), dst.begin()); };
    if (filter >= 0) put(cc.filters[filter]);
    else if (code == kCodeAx) put(cc.ax);
    else if (code == kCodeAr) put(cc.ar);
    else if (code == kCodeSop) put(cc.sop);
    else if (code == kCodeLine) {
      put(cc.line);
      ++cc.line_frames;
    } else {
      put(chip.xop);
    }
  }
  Log(false, f);
  return n;
}

void TrunkSim::RelayFrame(int cs, std::uint8_t led, std::uint8_t raw) {
  // The complement is computed as an int, and the cast cuts it back to a byte: 0x0F becomes 0xF0.
  const std::uint8_t relay = Inverted() ? static_cast<std::uint8_t>(~raw) : raw;
  for (int c = 0; c < 2; ++c) {
    if (!Selects(static_cast<std::uint8_t>(cs), c)) continue;
    Outputs& o = outputs_[c];
    o.led = led;
    o.relay = relay;
    ++o.frames;
  }
  const int k = cs & 3;
  // Logs changes only, compared per chip-select value. The same bytes sent with select 1 and then
  // with 3 give two entries, and a repeat with 3 gives none, though the frame counts above still
  // rise.
  if (logged_[k] && last_led_[k] == led && last_relay_[k] == raw) return;
  logged_[k] = true;
  last_led_[k] = led;
  last_relay_[k] = raw;
  // Holds the byte as sent, whereas outputs_ has it after any inversion, so the log and the relay
  // listing can differ for one frame.
  relay_log_.push_back({ticks_, MonotonicUs(), k, led, raw});
  if (relay_log_.size() > kRelayLogSize) relay_log_.pop_front();
}

void TrunkSim::Tick() {
  std::lock_guard lk(mu_);
  ++ticks_;
}

std::uint64_t TrunkSim::ticks() const {
  std::lock_guard lk(mu_);
  return ticks_;
}

// Fills the four answer bytes for chip index c. Cadences advance here, by one position per status
// read and not by time, so the polling rate sets the ringing speed. Read has already checked that
// buf holds six bytes.
void TrunkSim::StatusAnswer(int c, std::span<std::uint8_t> buf) {
  ++reads_[c];
  std::uint8_t polarity = 0, meter = 0, look = 0;
  for (int i = 0; i < 4; ++i) {
    Inputs& in = inputs_[c * 4 + i];
    bool ring = in.ring;
    if (in.on_reads) {
      // The read at a cadence position: ring for on_reads, silent for
      // off_reads; the last burst ends the cadence, silent from then on.
      ring = in.ring = in.position < in.on_reads;
      // The order of the tests matters: bursts_done rises just when a burst ends and a limit is
      // set, so bursts 0 repeats without end. The local ring keeps its value, so the read that
      // completes the last burst still reports ringing.
      if (++in.position == in.on_reads && in.bursts && ++in.bursts_done == in.bursts) {
        in.on_reads = 0;
        in.position = 0;
        in.ring = false;
      } else if (in.position >= in.on_reads + in.off_reads) {
        in.position = 0;
      }
    }
    if (in.polarity) polarity |= 1 << i;
    if (in.meter) meter |= 1 << (2 * i + 1);
    // Two bits per port: the even one is set for no loop, the odd one is clear while ringing. An
    // idle chip thus answers 0xAA, and ringing on its first port makes it 0xA8.
    if (in.no_loop) look |= 1 << (2 * i);
    if (!ring) look |= 1 << (2 * i + 1);
  }
  // One bit per port in the upper nibble: the chip's third port appears as bit 6.
  buf[2] = static_cast<std::uint8_t>(polarity << 4);
  buf[3] = 0;
  buf[4] = meter;
  buf[5] = look;
}

// The buffer is request and answer in one: the first two bytes ask and stay as they are, and the
// rest is overwritten.
long TrunkSim::Read(std::span<std::uint8_t> buf) {
  std::lock_guard lk(mu_);
  if (fail_read_) {
    errno = EIO;
    return fail_read_;
  }
  const auto bad = [] {
    errno = EINVAL;
    return -1L;
  };
  // Unlike a write, a read must name exactly one chip, since two could not share one answer.
  if (buf.size() < 2 || (buf[0] != 1 && buf[0] != 2)) return bad();
  const int c = buf[0] - 1;
  const long n = static_cast<long>(buf.size());
  // Must come before the decoding below, because 0x3B also carries the read bit and would be taken
  // for a codec code. Status reads return without a codec log entry.
  if (buf[1] == kCmdStatus) {
    if (buf.size() != 6) return bad();
    StatusAnswer(c, buf);
    return n;
  }
  if (!(buf[1] & kReadBit)) return bad();
  const std::uint8_t code = buf[1] & kCodeMask;
  const int ch = buf[1] >> 6;
  const CodecChip& chip = chips_[c];
  const CodecChannel& cc = chip.channels[ch];
  const int filter = FilterIndex(code);
  // Points into chips_, which is sound while the lock is held.
  std::span<const std::uint8_t> data;
  if (filter >= 0) data = cc.filters[filter];
  else if (code == kCodeAx) data = cc.ax;
  else if (code == kCodeAr) data = cc.ar;
  else if (code == kCodeLine) data = cc.line;
  else if (code == kCodeXop && ch == 0) data = chip.xop;
  else return bad();
  // The caller must ask for the register's exact size plus the two leading bytes.
  if (buf.size() != data.size() + 2) return bad();
  std::copy(data.begin(), data.end(), buf.begin() + 2);
  Log(true, buf);
  return n;
}

int TrunkSim::SetAcLoad(unsigned long byte) {
  // Refused before the lock is taken, so neither the value nor the write count changes.
  if (byte > 0xFF) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard lk(mu_);
  acload_ = static_cast<std::uint8_t>(byte);
  ++acload_writes_;
  return 0;
}

void TrunkSim::SetRing(int port, bool on) {
  std::lock_guard lk(mu_);
  Inputs& in = inputs_.at(port);
  // A cadence left running would overwrite ring at the next status read.
  in.on_reads = in.off_reads = in.bursts = in.position = in.bursts_done = 0;
  in.ring = on;
}

void TrunkSim::SetCadence(int port, unsigned on_reads, unsigned off_reads, unsigned bursts) {
  std::lock_guard lk(mu_);
  Inputs& in = inputs_.at(port);
  in.on_reads = on_reads;
  in.off_reads = off_reads;
  in.bursts = bursts;
  // Starts at the beginning of a burst, so the next status read rings if on_reads is not zero.
  // ring itself changes at that read, not here.
  in.position = in.bursts_done = 0;
  if (on_reads == 0) in.ring = false;
}

void TrunkSim::SetPolarity(int port, bool v) {
  std::lock_guard lk(mu_);
  inputs_.at(port).polarity = v;
}
void TrunkSim::SetNoLoop(int port, bool v) {
  std::lock_guard lk(mu_);
  inputs_.at(port).no_loop = v;
}
void TrunkSim::SetMeter(int port, bool v) {
  std::lock_guard lk(mu_);
  inputs_.at(port).meter = v;
}

TrunkSim::Inputs TrunkSim::inputs(int port) const {
  std::lock_guard lk(mu_);
  return inputs_.at(port);
}
unsigned TrunkSim::status_reads(int chip) const {
  // Chips are numbered from 1 here and in outputs and chip; at() throws for a number out of range.
  std::lock_guard lk(mu_);
  return reads_.at(chip - 1);
}
TrunkSim::Outputs TrunkSim::outputs(int chip) const {
  std::lock_guard lk(mu_);
  return outputs_.at(chip - 1);
}
std::vector<TrunkSim::RelayChange> TrunkSim::relay_log() const {
  std::lock_guard lk(mu_);
  // Returns a copy, which the caller can walk while new frames arrive.
  return {relay_log_.begin(), relay_log_.end()};
}
void TrunkSim::ClearRelayLog() {
  std::lock_guard lk(mu_);
  relay_log_.clear();
}
TrunkSim::CodecChannel TrunkSim::channel(int port) const {
  std::lock_guard lk(mu_);
  // Port 5 is channel 1 of the second chip.
  return chips_.at(port / 4).channels[port % 4];
}
TrunkSim::CodecChip TrunkSim::chip(int chip) const {
  std::lock_guard lk(mu_);
  return chips_.at(chip - 1);
}
std::vector<TrunkSim::LogEntry> TrunkSim::codec_log() const {
  std::lock_guard lk(mu_);
  return {log_.begin(), log_.end()};
}
void TrunkSim::ClearCodecLog() {
  std::lock_guard lk(mu_);
  log_.clear();
}
std::uint8_t TrunkSim::acload() const {
  std::lock_guard lk(mu_);
  return acload_;
}
unsigned TrunkSim::acload_writes() const {
  std::lock_guard lk(mu_);
  return acload_writes_;
}
void TrunkSim::FailRead(int result) {
  std::lock_guard lk(mu_);
  // Stays in force for later reads until it is set to 0 or PowerOn clears it.
  fail_read_ = result;
}
void TrunkSim::FailWrite(int result) {
  std::lock_guard lk(mu_);
  fail_write_ = result;
}
int TrunkSim::read_failure() const {
  std::lock_guard lk(mu_);
  return fail_read_;
}
int TrunkSim::write_failure() const {
  std::lock_guard lk(mu_);
  return fail_write_;
}

// Runs one command already split into words. An empty answer means that the first word is no
// command of this simulator, while a known command with wrong arguments gets an error line with
// its usage.
std::string TrunkSim::Control(const std::vector<std::string>& w) {
  if (w.empty()) return {};
  const std::string& cmd = w[0];
  int port = 0;
  if (cmd == "ring") {
    const char* usage = "usage: ring PORT on|off | ring PORT cadence ON OFF [BURSTS]";
    if (w.size() < 3 || !ParsePort(w[1], &port)) return Err(usage);
    if (w.size() == 3 && (w[2] == "on" || w[2] == "off")) {
      SetRing(port, w[2] == "on");
      return Ok();
    }
    unsigned on = 0, off = 0, bursts = 0;
    // The word count is tested first, so w[3] and w[4] are read only when present. The limit of
    // 1000000 keeps the sum of on and off within an unsigned.
    if ((w.size() != 5 && w.size() != 6) || w[2] != "cadence" || !ParseUnsigned(w[3], 1000000, &on) ||
        !ParseUnsigned(w[4], 1000000, &off) || (w.size() == 6 && !ParseUnsigned(w[5], 1000000, &bursts)))
      return Err(usage);
    SetCadence(port, on, off, bursts);
    return Ok();
  }
  if (cmd == "polarity" || cmd == "loop" || cmd == "metering") {
    bool v = false;
    if (w.size() != 3 || !ParsePort(w[1], &port) || !ParseBit(w[2], &v)) return Err("usage: " + cmd + " PORT 0|1");
    // The value given to loop goes into no_loop unchanged, so "loop 1" simulates a line without a
    // loop.
    if (cmd == "polarity") SetPolarity(port, v);
    else if (cmd == "loop") SetNoLoop(port, v);
    else SetMeter(port, v);
    return Ok();
  }
  if (cmd == "inputs") {
    if (w.size() != 1) return Err("usage: inputs");
    std::vector<std::string> lines;
    for (int p = 0; p < kTrunkPorts; ++p) {
      // Each port is copied under its own lock, so a status read in between can leave the lines
      // showing different moments.
      const Inputs in = inputs(p);
      std::string cad = "none";
      if (in.on_reads)
        cad = std::to_string(in.on_reads) + "/" + std::to_string(in.off_reads) + "/" + std::to_string(in.bursts);
      lines.push_back("port=" + std::to_string(p) + " ring=" + (in.ring ? "1" : "0") +
                      " polarity=" + (in.polarity ? "1" : "0") + " loop=" + (in.no_loop ? "1" : "0") +
                      " metering=" + (in.meter ? "1" : "0") + " cadence=" + cad +
                      " reads=" + std::to_string(status_reads(p / 4 + 1)));
    }
    return Listing(lines);
  }
  if (cmd == "relays") {
    if (w.size() == 1) {
      const Outputs a = outputs(1), b = outputs(2);
      return Ok("relay=" + Hex1(a.relay) + "," + Hex1(b.relay) + " led=" + Hex1(a.led) + "," + Hex1(b.led) +
                " frames=" + std::to_string(a.frames) + "," + std::to_string(b.frames));
    }
    if (w.size() == 2 && w[1] == "ports") {
      std::vector<std::string> lines;
      for (int p = 0; p < kTrunkPorts; ++p) {
        const Outputs o = outputs(p / 4 + 1);
        // A port owns two neighbouring bits: port 6 uses bits 4 and 5 of the second chip. A set
        // even relay bit means an open loop, and a clear odd one means muted.
        const int even = 2 * (p % 4);
        lines.push_back("port=" + std::to_string(p) + " loop=" + ((o.relay >> even) & 1 ? "open" : "closed") +
                        " muted=" + ((o.relay >> (even + 1)) & 1 ? "0" : "1") +
                        " led=" + ((o.led >> even) & 1 ? "on" : "off"));
      }
      return Listing(lines);
    }
    if (w.size() >= 2 && w.size() <= 3 && w[1] == "log" && (w.size() == 2 || w[2] == "clear")) {
      if (w.size() == 3) {
        ClearRelayLog();
        return Ok();
      }
      std::vector<std::string> lines;
      for (const auto& e : relay_log())
        lines.push_back("tick=" + std::to_string(e.tick) + " us=" + std::to_string(e.us) + " cs=" +
                        std::to_string(e.cs) + " led=" + Hex1(e.led) + " relay=" + Hex1(e.relay));
      return Listing(lines);
    }
    return Err("usage: relays [ports | log [clear]]");
  }
  if (cmd == "acload") {
    if (w.size() != 1) return Err("usage: acload");
    return Ok("acload=" + Hex1(acload()) + " writes=" + std::to_string(acload_writes()));
  }
  if (cmd == "codec") {
    const char* usage = "usage: codec PORT | codec chip 1|2 | codec log [clear]";
    // "log" fails to parse as a port, which lets the two-word log command reach its own branch
    // below.
    if (w.size() == 2 && ParsePort(w[1], &port)) {
      const CodecChannel c = channel(port);
      std::string v;
      for (int i = 0; i < 7; ++i) v += std::string(i ? " " : "") + kFilterNames[i] + "=" + Hex(c.filters[i]);
      v += " ax=" + Hex(c.ax) + " ar=" + Hex(c.ar) + " sop=" + Hex(c.sop) + " line=" + Hex(c.line);
      return Ok(v);
    }
    unsigned n = 0;
    // The parser caps the number at 2 and the extra test excludes 0, so chip() gets a valid index.
    if (w.size() == 3 && w[1] == "chip" && ParseUnsigned(w[2], 2, &n) && n >= 1) {
      const CodecChip c = chip(static_cast<int>(n));
      return Ok("resets=" + std::to_string(c.resets) + " xop=" + Hex(c.xop));
    }
    if (w.size() == 2 && w[1] == "log") {
      std::vector<std::string> lines;
      for (const auto& e : codec_log())
        lines.push_back("n=" + std::to_string(e.n) + " op=" + (e.read ? "read" : "write") + " bytes=" + Hex(e.bytes));
      return Listing(lines);
    }
    if (w.size() == 3 && w[1] == "log" && w[2] == "clear") {
      ClearCodecLog();
      return Ok();
    }
    return Err(usage);
  }
  return {};
}

}  // namespace board::sim
