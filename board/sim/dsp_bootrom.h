// The boot ROM of the simulated DSP: what a DSP that is not running answers
// to raw-layout commands (class 4, the command code as type, words most
// significant byte first as the CSME host sends them). It keeps, per
// device MAC, whether the MAC assignment (MAAS) was done, a memory that
// downloads write and memory reads read, and whether the program was
// started; a program start is followed by the supervisor-ready indication.
//
// DspSim hands it every datagram that holds one raw-layout record; tests
// reach the back door below through DspSim::BootRom().
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "board/board.h"

namespace board::sim {

class DspBootRom {
 public:
  // The answer's class and type, and the ready indication's.
  static constexpr std::uint8_t kClass = 4;
  static constexpr std::uint8_t kAnswerType = 0x14;
  static constexpr std::uint8_t kRefusedType = 0x15;
  static constexpr std::uint8_t kReadyClass = 3;
  static constexpr std::uint8_t kReadyType = 0xD4;
  static constexpr std::uint16_t kReady = 0xFFFF;
  static constexpr std::size_t kLogSize = 4096;
  static constexpr std::uint32_t kPage = 4096;

  // Whether a datagram's records are boot-ROM traffic: one raw record.
  static bool Takes(std::span<const CsmeRecord> records);

  // The datagrams answering one raw record that came from `from`; `to` is
  // the answer's address as the DSP would use it (the source is replaced
  // by the device's MAC).
  std::vector<std::vector<std::uint8_t>> Handle(const CsmeSockAddr& from, const CsmeRecord& record, CsmeSockAddr to);

  // --- back door

  struct Command {
    MacAddress device{};
    std::uint8_t code = 0;
    std::vector<std::uint16_t> words;
  };
  std::vector<Command> Commands() const;
  std::vector<std::string> Violations() const;

  struct DeviceState {
    bool assigned = false;  // MAAS done
    MacAddress host{};
    bool started = false;
    std::uint32_t start = 0;
  };
  DeviceState State(const MacAddress& device) const;

  // The device's memory (unwritten bytes read 0).
  void Poke(const MacAddress& device, std::uint32_t addr, std::span<const std::uint8_t> bytes);
  std::vector<std::uint8_t> Peek(const MacAddress& device, std::uint32_t addr, std::size_t count) const;

  // The next n commands of this code are answered with type kRefusedType.
  void Refuse(std::uint8_t code, unsigned n = 1);
  // The checksum command's verdict: by default a pass when the address it
  // names was written by a download.
  void FailChecksum(bool fail);
  // The ready indication's word (kReady: ready), or none at all.
  void SetReadyWord(std::uint16_t word);
  void SetReadySent(bool sent);
  // Memory-read answers carry at most this many bytes (0: no limit).
  void SetReadLimit(std::size_t bytes);

 private:
  struct Device {
    DeviceState state;
    std::map<std::uint32_t, std::vector<std::uint8_t>> pages;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> loaded;  // downloads: address, byte count
  };
  void Write(Device& d, std::uint32_t addr, std::span<const std::uint8_t> bytes);
  std::uint8_t Read(const Device& d, std::uint32_t addr) const;
  bool Loaded(const Device& d, std::uint32_t addr) const;
  void Violation(std::string what);

  mutable std::mutex mu_;
  std::map<MacAddress, Device> devices_;
  std::deque<Command> log_;
  std::deque<std::string> violations_;
  std::map<std::uint8_t, unsigned> refuse_;
  bool fail_checksum_ = false;
  std::uint16_t ready_word_ = kReady;
  bool ready_sent_ = true;
  std::size_t read_limit_ = 0;
};

}  // namespace board::sim
