// The simulated trunk board behind /dev/devspi and the AC-load request of
// /dev/devgpio: two 4-channel codec chips (chip select 1 for ports 0-3, 2
// for ports 4-7, 3 for both), a QMX daughter board per chip with each
// port's ring, polarity, loop and metering inputs and the relay and LED
// outputs, and the eight AC-load relays. Tests drive and watch it through
// the methods below and the control socket (README.md).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace board::sim {

inline constexpr int kTrunkPorts = 8;

class TrunkSim {
 public:
  // The registers of one codec channel as the last frames wrote them.
  struct CodecChannel {
    // TH1, TH2, TH3, IM1, IM2, FRX, FRR.
    std::array<std::array<std::uint8_t, 8>, 7> filters{};
    std::array<std::uint8_t, 4> ax{};
    std::array<std::uint8_t, 4> ar{};
    // The per-channel settings of command 0x13.
    std::array<std::uint8_t, 4> sop{};
    // The data of the last line-mode frame (0x15): port, port, SOP byte 0,
    // mode byte, SOP bytes 1 and 2.
    std::array<std::uint8_t, 6> line{};
    unsigned line_frames = 0;
  };
  struct CodecChip {
    unsigned resets = 0;
    // The seven data bytes of the XOP frame.
    std::array<std::uint8_t, 7> xop{};
    std::array<CodecChannel, 4> channels{};
  };
  // The QMX outputs of one chip, decoded: relay is the byte the gateway
  // meant (the issue inversion undone), the LED byte as sent.
  struct Outputs {
    std::uint8_t relay = 0xFF;  // power-on: every relay released
    std::uint8_t led = 0;
    unsigned frames = 0;
  };
  struct Inputs {
    bool ring = false;      // ring voltage present
    bool polarity = false;  // line polarity bit
    bool no_loop = false;   // loop current lost
    bool meter = false;     // metering detector output
    // Cadence: ring reads, silent reads, bursts (0 = without end); active
    // while on_reads is not 0.
    unsigned on_reads = 0, off_reads = 0, bursts = 0;
    unsigned position = 0, bursts_done = 0;
  };
  struct LogEntry {
    std::uint64_t n = 0;
    bool read = false;
    std::vector<std::uint8_t> bytes;  // a write's frame, a read's answer
  };
  // One entry of the QMX timeline: a relay or LED frame that differs from
  // the last one of its chip select (1, 2, or 3 for the board status
  // frame), with the main tick and CLOCK_MONOTONIC time it came at; the
  // bytes as written, before any issue inversion.
  struct RelayChange {
    std::uint64_t tick = 0;  // main ticks since power-on
    std::uint64_t us = 0;
    int cs = 0;
    std::uint8_t led = 0, relay = 0;
  };

  static constexpr std::size_t kLogSize = 1024;
  static constexpr std::size_t kRelayLogSize = 8192;

  // Power-on: every register, input, output and failure back at its
  // start; issue is the board issue the straps give (not 0: the relay
  // byte arrives inverted).
  void PowerOn(std::uint8_t issue);

  // The SPI device: a frame written, or a read whose first two bytes are
  // [chip select][command]. The length, or -1 with errno EINVAL for a frame
  // the chips do not take; an injected failure gives its result (errno EIO).
  long Write(std::span<const std::uint8_t> frame);
  long Read(std::span<std::uint8_t> buf);
  // GPIO request 128.
  int SetAcLoad(unsigned long byte);
  // The main tick's hook: one more main tick (the timeline's clock).
  void Tick();
  std::uint64_t ticks() const;

  // Inputs.
  void SetRing(int port, bool on);  // ends a cadence
  void SetCadence(int port, unsigned on_reads, unsigned off_reads, unsigned bursts);
  void SetPolarity(int port, bool v);
  void SetNoLoop(int port, bool v);
  void SetMeter(int port, bool v);
  Inputs inputs(int port) const;
  // Status reads answered, chip 1 or 2.
  unsigned status_reads(int chip) const;

  Outputs outputs(int chip) const;
  std::vector<RelayChange> relay_log() const;
  void ClearRelayLog();
  CodecChannel channel(int port) const;
  CodecChip chip(int chip) const;
  std::vector<LogEntry> codec_log() const;
  void ClearCodecLog();
  std::uint8_t acload() const;
  unsigned acload_writes() const;

  // From now on reads (writes) fail with result, a negative number; 0
  // clears.
  void FailRead(int result);
  void FailWrite(int result);
  int read_failure() const;
  int write_failure() const;

  // The control socket's trunk commands (ring, polarity, loop, metering,
  // inputs, relays, acload, codec): the answer's lines, or empty when the
  // first word is none of them.
  std::string Control(const std::vector<std::string>& words);

 private:
  bool Inverted() const { return issue_ != 0; }
  void StatusAnswer(int chip, std::span<std::uint8_t> buf);
  void RelayFrame(int cs, std::uint8_t led, std::uint8_t raw);
  void Log(bool read, std::span<const std::uint8_t> bytes);

  mutable std::mutex mu_;
  std::uint8_t issue_ = 0;
  std::array<CodecChip, 2> chips_{};
  std::array<Outputs, 2> outputs_{};
  std::array<Inputs, kTrunkPorts> inputs_{};
  std::array<unsigned, 2> reads_{};
  std::deque<LogEntry> log_;
  std::uint64_t log_n_ = 0;
  std::deque<RelayChange> relay_log_;
  // The last frame logged per chip select 1..3 (index 0 unused).
  std::array<bool, 4> logged_{};
  std::array<std::uint8_t, 4> last_led_{}, last_relay_{};
  std::uint64_t ticks_ = 0;
  std::uint8_t acload_ = 0;
  unsigned acload_writes_ = 0;
  int fail_read_ = 0, fail_write_ = 0;
};

}  // namespace board::sim
