/*
 * Plays the boot ROM of simulated DSPs, one Device per MAC address. Handle works out which device
 * a raw record is meant for, logs the command, changes that device's state or memory and encodes
 * the answer, followed by a ready indication after a program start. Protocol mistakes go to the
 * violation list, and most of them are still answered. The public methods that touch state lock
 * mu_, which is not recursive; Write, Read, Loaded and Violation expect it to be held already.
 */
#include "board/sim/dsp_bootrom.h"

#include <algorithm>
#include <cstdio>

#include "board/sim/dsp_sim.h"

namespace board::sim {
namespace {

constexpr std::uint8_t kMaas = 0x1B;
constexpr std::uint8_t kDownload = 0x05;
constexpr std::uint8_t kChecksum = 0x10;
constexpr std::uint8_t kProgStart = 0x06;
constexpr std::uint8_t kMemRead = 0x04;
constexpr std::uint16_t kEtherType = 0x889B;
constexpr MacAddress kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

std::string MacText(const MacAddress& m) {
  char b[24];
  std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return b;
}

// Six bytes carried in three words, most significant byte first.
MacAddress MacOf(const CsmeRecord& r, std::size_t first) {
  MacAddress m{};
  for (std::size_t i = 0; i < 3; ++i) {
    m[2 * i] = static_cast<std::uint8_t>(r.words[first + i] >> 8);
    m[2 * i + 1] = static_cast<std::uint8_t>(r.words[first + i]);
  }
  return m;
}

// High word first: 0x1234 and 0x0001 give 0x12340001.
std::uint32_t Addr(const CsmeRecord& r, std::size_t first) {
  return std::uint32_t{r.words[first]} << 16 | r.words[first + 1];
}

}  // namespace

// A length of 0 marks the raw layout. A datagram with several records is not taken, even if the
// first one is raw.
bool DspBootRom::Takes(std::span<const CsmeRecord> records) { return records.size() == 1 && records[0].length == 0; }

void DspBootRom::Violation(std::string what) {
  std::fprintf(stderr, "dspsim: boot ROM: %s\n", what.c_str());
  violations_.push_back(std::move(what));
  if (violations_.size() > kLogSize) violations_.pop_front();
}

// Goes byte by byte so that a block may cross pages: four bytes at 4094 put two in page 0 and two
// in page 1. A page is created full of zeros at its first write.
void DspBootRom::Write(Device& d, std::uint32_t addr, std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::uint32_t a = addr + static_cast<std::uint32_t>(i);
    auto& page = d.pages[a / kPage];
    if (page.empty()) page.resize(kPage, 0);
    page[a % kPage] = bytes[i];
  }
}

// Uses find, so reading an unwritten page does not create it. A page that exists has its full
// kPage bytes, because Write sizes it before storing.
std::uint8_t DspBootRom::Read(const Device& d, std::uint32_t addr) const {
  auto it = d.pages.find(addr / kPage);
  return it == d.pages.end() ? 0 : it->second[addr % kPage];
}

// The four bytes at addr must lie inside one download; adjoining downloads are not joined. After 4
// bytes at 0x90000, 0x90000 passes, but 0x90002 would end at 0x90006, past 0x90004. The 64-bit
// sums keep addresses near the top from wrapping.
bool DspBootRom::Loaded(const Device& d, std::uint32_t addr) const {
  for (const auto& [at, n] : d.loaded)
    if (addr >= at && std::uint64_t{addr} + 4 <= std::uint64_t{at} + n) return true;
  return false;
}

std::vector<std::vector<std::uint8_t>> DspBootRom::Handle(const CsmeSockAddr& from, const CsmeRecord& rec,
                                                          CsmeSockAddr to) {
  std::lock_guard lk(mu_);
  if (rec.cls != kClass) {
    // Only the CSME order (class 4, the code as type) reaches a DSP on
    // this channel; the other interface types' frames have no answer here.
    Violation("raw record of class " + std::to_string(rec.cls) + " type " + std::to_string(rec.type));
    return {};
  }
  const std::uint8_t code = rec.type;
  const std::size_t wc = rec.word_count;
  // A broadcast names no device, so the answer address's source stands in for it. A MAAS carries
  // the device's MAC in its first three words, and that one wins.
  MacAddress mac = from.dst == kBroadcast ? to.src : from.dst;
  if (code == kMaas && wc >= 3) mac = MacOf(rec, 0);

  // Logged before any check of the contents, so refused and malformed commands show up in Commands
  // too.
  log_.push_back(Command{mac, code, std::vector<std::uint16_t>(rec.words.begin(), rec.words.begin() + wc)});
  if (log_.size() > kLogSize) log_.pop_front();

  Device& d = devices_[mac];
  // The default answer is a single 0 word. A failed download turns it into 1, a checksum adds its
  // verdict behind it, and a memory read replaces it with data.
  std::vector<std::uint16_t> words{0};
  bool ready = false;
  if (code == kMaas) {
    // A malformed assignment is noted but still takes effect; with fewer than six words the host
    // address stays as it was.
    if (wc != 7 || rec.words[6] != kEtherType) Violation("MAAS assignment of " + std::to_string(wc) + " words");
    d.state.assigned = true;
    d.state.started = false;
    if (wc >= 6) d.state.host = MacOf(rec, 3);
  } else if (!d.state.assigned) {
    Violation("command " + std::to_string(code) + " to " + MacText(mac) + " before its MAAS assignment");
  }
  std::uint8_t type = kAnswerType;
  // Tested before the command branches, so a refused download stores nothing and a refused start
  // starts nothing. The MAAS state above has already changed by then.
  if (auto it = refuse_.find(code); it != refuse_.end() && it->second > 0) {
    --it->second;
    type = kRefusedType;
  } else if (code == kDownload) {
    // The words are address (two), byte count, then data at two bytes a word. A count of 9 in 4
    // words is rejected, since one data word holds 2 bytes. Testing wc < 3 first keeps wc - 3 from
    // wrapping.
    if (wc < 3 || rec.words[2] > 2 * (wc - 3)) {
      Violation("download of " + std::to_string(wc < 3 ? 0 : rec.words[2]) + " bytes in " + std::to_string(wc) +
                " words");
      words[0] = 1;
    } else {
      const std::uint32_t addr = Addr(rec, 0);
      std::vector<std::uint8_t> bytes(rec.words[2]);
      for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i % 2 == 0 ? rec.words[3 + i / 2] >> 8 : rec.words[3 + i / 2]);
      Write(d, addr, bytes);
      // Only downloads are entered here, and a new MAAS does not clear them, so a checksum can
      // still pass afterwards.
      d.loaded.emplace_back(addr, rec.words[2]);
    }
  } else if (code == kChecksum && wc >= 2) {
    words.push_back(!fail_checksum_ && Loaded(d, Addr(rec, 0)) ? 1 : 0);
  } else if (code == kProgStart && wc >= 2) {
    d.state.started = true;
    d.state.start = Addr(rec, 0);
    ready = ready_sent_;
  } else if (code == kMemRead && wc >= 3) {
    std::size_t n = rec.words[2];
    if (n > 2 * kCsmeMaxWords) {
      Violation("memory read of " + std::to_string(n) + " bytes");
      n = 0;
    }
    if (read_limit_ != 0) n = std::min(n, read_limit_);
    const std::uint32_t addr = Addr(rec, 0);
    // An odd count rounds up: 5 bytes take 3 words, the last with a low half of 0.
    words.assign((n + 1) / 2, 0);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t b = Read(d, addr + static_cast<std::uint32_t>(i));
      words[i / 2] = static_cast<std::uint16_t>(words[i / 2] | (i % 2 == 0 ? b << 8 : b));
    }
  }

  CsmeRecord a;
  a.seq = rec.seq;
  a.length = 0;
  a.cls = kClass;
  a.type = type;
  a.fcode = 0;
  a.word_count = static_cast<std::uint16_t>(words.size());
  std::copy(words.begin(), words.end(), a.words.begin());
  // The answer comes from the device's own MAC even when the command was broadcast.
  to.src = mac;
  to.channel = from.channel;
  std::vector<std::vector<std::uint8_t>> out{EncodeDspDatagram(to, std::span(&a, 1))};
  if (ready) {
    // A fifo-layout indication on the supervisor channel: reserved word,
    // the ready word, padding.
    CsmeRecord r;
    r.cls = kReadyClass;
    r.type = kReadyType;
    r.length = 10;
    r.word_count = 3;
    r.words[1] = ready_word_;
    // The first answer is already encoded, so its address can be reused with another channel.
    to.channel = 0xFFFF;
    out.push_back(EncodeDspDatagram(to, std::span(&r, 1)));
  }
  return out;
}

std::vector<DspBootRom::Command> DspBootRom::Commands() const {
  std::lock_guard lk(mu_);
  return {log_.begin(), log_.end()};
}

std::vector<std::string> DspBootRom::Violations() const {
  std::lock_guard lk(mu_);
  return {violations_.begin(), violations_.end()};
}

// An unknown device yields the default state and is not created by asking.
DspBootRom::DeviceState DspBootRom::State(const MacAddress& device) const {
  std::lock_guard lk(mu_);
  auto it = devices_.find(device);
  return it == devices_.end() ? DeviceState{} : it->second.state;
}

// Creates the device if needed, but neither assigns it nor records a download, so a checksum over
// poked memory alone still fails.
void DspBootRom::Poke(const MacAddress& device, std::uint32_t addr, std::span<const std::uint8_t> bytes) {
  std::lock_guard lk(mu_);
  Write(devices_[device], addr, bytes);
}

std::vector<std::uint8_t> DspBootRom::Peek(const MacAddress& device, std::uint32_t addr, std::size_t count) const {
  std::lock_guard lk(mu_);
  std::vector<std::uint8_t> out(count, 0);
  auto it = devices_.find(device);
  if (it == devices_.end()) return out;
  for (std::size_t i = 0; i < count; ++i) out[i] = Read(it->second, addr + static_cast<std::uint32_t>(i));
  return out;
}

// Replaces the remaining count instead of adding to it; 0 cancels a refusal.
void DspBootRom::Refuse(std::uint8_t code, unsigned n) {
  std::lock_guard lk(mu_);
  refuse_[code] = n;
}

void DspBootRom::FailChecksum(bool fail) {
  std::lock_guard lk(mu_);
  fail_checksum_ = fail;
}

void DspBootRom::SetReadyWord(std::uint16_t word) {
  std::lock_guard lk(mu_);
  ready_word_ = word;
}

void DspBootRom::SetReadySent(bool sent) {
  std::lock_guard lk(mu_);
  ready_sent_ = sent;
}

void DspBootRom::SetReadLimit(std::size_t bytes) {
  std::lock_guard lk(mu_);
  read_limit_ = bytes;
}

}  // namespace board::sim
