// The simulated DSP on the far side of the CSME channel, and the channel's
// datagrams: the 24-byte address, a 32-bit little-endian record count, then
// the records trimmed to their words (see README.md).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "board/board.h"
#include "board/sim/dsp_bootrom.h"
#include "board/sim/dsp_conf.h"
#include "board/sim/dsp_phy.h"
#include "board/sim/unique_fd.h"

namespace board::sim {

// The header of a datagram and of each record.
inline constexpr std::size_t kDspDatagramHeader = kCsmeAddressSize + 4;
inline constexpr std::size_t kDspRecordHeader = 8;
inline constexpr std::size_t kDspMaxDatagram = kDspDatagramHeader + kCsmeMaxRecords * (kDspRecordHeader + 2 * kCsmeMaxWords);

// The simulated board's DSP link (eth1).
inline constexpr std::uint32_t kSimDspIfIndex = 3;
inline constexpr MacAddress kSimDspIfMac{0x02, 0x54, 0x4B, 0x52, 0x42, 0x01};
// The DSP's own address: answers to broadcast commands come from it.
inline constexpr MacAddress kSimDspMac{0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E};

std::vector<std::uint8_t> EncodeDspDatagram(const CsmeSockAddr& a, std::span<const CsmeRecord> records);
// The same into *out, which keeps its capacity from call to call.
void EncodeDspDatagramInto(const CsmeSockAddr& a, std::span<const CsmeRecord> records, std::vector<std::uint8_t>* out);
// The records of one datagram: false with *why when it is malformed
// (short, a count above kCsmeMaxRecords, words beyond its end, bytes left).
bool DecodeDspDatagram(std::span<const std::uint8_t> in, CsmeSockAddr* a, std::vector<CsmeRecord>* records,
                       std::string* why);

// The host's end of the channel: a connected datagram socket.
std::unique_ptr<CsmeService> MakeSimCsme(UniqueFd fd);

// Types and classes the DSP acts on.
inline constexpr std::uint8_t kTypeCommand = 0;
inline constexpr std::uint8_t kTypeAnswer = 2;
inline constexpr std::uint8_t kTypeIndication = 3;
inline constexpr std::uint8_t kTypeOtherAnswer = 4;
inline constexpr std::uint8_t kTypeUnchecked = 5;
// The redirect and trace commands: class 0xC2 of two types.
inline constexpr std::uint8_t kClassRedirect = 0xC2;
inline constexpr std::uint8_t kTypeTrace = 0x74;
inline constexpr std::uint8_t kTypeRedirect = 0x78;

class DspSim {
 public:
  DspSim() = default;
  ~DspSim();
  DspSim(const DspSim&) = delete;
  DspSim& operator=(const DspSim&) = delete;

  // The boot ROM that answers raw-layout commands (see dsp_bootrom.h).
  DspBootRom& BootRom() { return bootrom_; }

  // Serves fd (a socket pair's end, or a bound UDP socket answered at the
  // sender's address) on a thread of its own; a running one is stopped
  // first. 0, or -1 with errno.
  int Start(UniqueFd fd);
  void Stop();

  struct Answer {
    std::vector<std::uint8_t> bytes;
    unsigned delay_ms = 0;
  };
  // One command datagram: validates it and builds the answers (none, one,
  // or two when duplicated), applying the failures set up.
  std::vector<Answer> Handle(std::span<const std::uint8_t> datagram);

  // An indication towards the host that sent the last command: 0, or -1
  // when no host is known yet.
  int Raise(std::uint16_t channel, std::uint8_t cls, std::uint8_t type, std::uint16_t fcode,
            std::span<const std::uint16_t> params);

  // Bytes sent to the host as they are (a malformed datagram, for tests).
  void SendRaw(std::vector<std::uint8_t> bytes);

  // A control command (the words after "dsp"): the answer's lines.
  std::string Control(std::string_view args);

  std::vector<std::string> Log() const;
  std::vector<std::string> Violations() const;

  // The device type word the device-type query (0x0031) answers.
  void SetDeviceType(std::uint16_t type);
  std::uint16_t DeviceType() const;

  // A channel made by the channel-create command (0x0010): its connection
  // type and timeslot (P0, P1) and the last words of each option command
  // (class 2, type 0) sent on it, by function code.
  struct Channel {
    std::uint16_t conn_type = 0;
    std::uint16_t timeslot = 0;
    std::map<std::uint16_t, std::vector<std::uint16_t>> options;
  };
  // The channels in use, in channel order; one channel's state.
  std::vector<std::uint16_t> Channels() const;
  bool GetChannel(std::uint16_t number, Channel* out) const;

  // Channel numbers start here, apart from any connection id a test uses.
  static constexpr std::uint16_t kFirstChannel = 10;
  static constexpr std::uint16_t kChannelCount = 400;

  // ---- Indications that follow answers, speech streaming and the IP
  // state (record/play, caller ID, tones, T.38 triggers).

  // The caller-ID-complete indication (0x803D, P0 0) that follows each
  // answered caller-ID message (0x8039, 0x803B): on by default, after
  // delay_ms (at start kCidCompleteMs, about the time a DSP takes to send a
  // short caller ID down the line); off suppresses it.
  static constexpr unsigned kCidCompleteMs = 200;
  void SetCidComplete(bool on, unsigned delay_ms = kCidCompleteMs);
  // The tone-complete indication (0x8010, P0 0) that follows a tone start
  // (0x8009) whose repeat byte is not 0xFF (endless), after delay_ms.
  void SetToneComplete(bool on, unsigned delay_ms = 0);
  // The transmit-complete indication (0x8802, P0 0) that follows each
  // answered data-link send (0x8801) on its channel: on by default, after
  // delay_ms (at start kSmsCompleteMs, about the time a short data-link
  // message takes on the line); off suppresses it.
  static constexpr unsigned kSmsCompleteMs = 100;
  void SetSmsComplete(bool on, unsigned delay_ms = kSmsCompleteMs);
  // What a recording start (0x9400 mode 1) streams: count frames of
  // frame_len bytes (a multiple of 4, at least 8), as SYNCDAT/SYNCEOF
  // indications. Each frame's header declares declared_len (0: frame_len),
  // so a DSP that sends more than it declares can be played.
  void SetRecordFrames(unsigned frame_len, unsigned count, unsigned declared_len = 0);
  // The fax indications that start an automatic switch: "cng", "v21" and
  // "ans" (tone detection 0x800D), "rcng", "rans" and "udptl" (remote
  // detection 0x805C), on the channel. 0, or -1 for an unknown kind or
  // before any host is known.
  int RaiseFax(std::uint16_t channel, std::string_view kind);

  // Speech frames the host played on a channel (SYNCDAT/SYNCEOF commands
  // put together, the 4 bytes before a frame left out), in order.
  std::vector<std::vector<std::uint8_t>> Played(std::uint16_t channel) const;

  // The device's IP state as the network commands left it.
  struct IpState {
    bool eth_hdr = false;     // 0x0100
    bool ip_service = false;  // 0x0302
    unsigned addr_mode = 0;   // 0 none, 1 one address (0x0303), 2 a list (0x010F)
    std::vector<std::uint32_t> addrs;  // as the words carry them, low word first
    bool arp = false;   // 0x0105
    bool icmp = false;  // 0x0304
  };
  IpState Ip() const;

  // The conference tables (dsp_conf.*), by conference index.
  std::map<std::uint16_t, DspConf::Conference> Conferences() const {
    std::lock_guard lk(mu_);
    return conf_.Conferences();
  }

  // The answer to the (skip + 1)-th command with this function code from
  // now on carries word as its status; once.
  void FailFcode(std::uint16_t fcode, std::uint16_t word, unsigned skip = 0);

  // ---- The gateway's own queries, the PHYs and the port indications.

  // The text the version query (0x0022) answers; the line query (0x0025)
  // answers "DSP" and this text as its first two lines. The default passes
  // the gateway's check (three non-zero numbers after underscores).
  static constexpr const char* kVersionText = "MSP805_2_10_4";
  static constexpr std::size_t kMaxVersionText = 200;
  void SetVersionText(std::string text);
  std::string VersionText() const;
  // The lines the line query answers, carriage-return separated.
  std::string VersionLines() const;

  // The statistics (class 5, 0x0000) answer these 32-bit counters.
  struct Stats {
    std::uint32_t set = 0;         // word 0
    std::uint32_t emitted = 0;     // answer datagrams sent
    std::uint32_t received = 0;    // command datagrams received
    std::uint32_t unknown = 0;     // records found malformed
    std::uint32_t broadcasts = 0;  // command datagrams to the broadcast MAC
  };
  static constexpr std::size_t kStatWords = 9;
  Stats Statistics() const;

  // The PHYs at MDIO addresses 1 and 2 (read and written by 0x9331, 0x9330),
  // under the DSP's lock.
  template <typename F>
  auto WithPhy(F f) {
    std::lock_guard lk(mu_);
    return f(phy_);
  }
  // The link indication 0x9333 (P0 1 up, 0 down) on the supervisor channel.
  int RaiseLink(bool up);
  // The DSP channel whose timeslot is port (the lowest one); false when no
  // channel has it.
  bool ChannelOfPort(unsigned port, std::uint16_t* channel) const;
  // Milliseconds since the DSP started: the time stamps of its tone reports.
  std::uint32_t Millis() const;
  // An indication after delay_ms (see Raise).
  int RaiseAfter(unsigned delay_ms, std::uint16_t channel, std::uint8_t cls, std::uint8_t type, std::uint16_t fcode,
                 std::span<const std::uint16_t> params);
  // A caller-ID block (0x80AD: P0 status, P1 the length in its high byte,
  // the bytes after it) on the channel: at once when now or the channel's
  // detector is on (its last 0x80B1 had bit 0 set), else when it goes on.
  // 0, -1 before any host or for a block too long for one record.
  static constexpr std::size_t kMaxCidBytes = 242;
  int QueueCid(std::uint16_t channel, std::span<const std::uint8_t> bytes, std::uint16_t status, bool now,
               std::uint8_t type = 0);

  static constexpr std::size_t kLogSize = 256;
  static constexpr unsigned kMaxDelayMs = 10000;

  // Network management statistics: a channel's voice (class 1 type 0x0E)
  // and fax (type 0x0F) query answers a 200- and a 92-byte record whose
  // bytes from offset 8 (the status word) on a test sets as 32-bit
  // little-endian words; the alert-generation command (class 6, 0x0409)
  // is followed by an alert indication (class 3, type 0x75) carrying its
  // P0.
  static constexpr std::size_t kNmsVoiceReply = 200;
  static constexpr std::size_t kNmsFaxReply = 92;
  // Sets words at offset (8 up, 4 bytes each, within the reply): 0, -1.
  int SetNmsStats(std::uint16_t channel, bool fax, std::size_t offset, std::span<const std::uint32_t> words);
  // The device's IP statistics (class 5, type 0x20, function code 0) answer
  // 17 32-bit counters from byte 8 on; a test sets them from index on: 0,
  // -1 past the last.
  static constexpr std::size_t kIpStatCounters = 17;
  int SetIpStats(std::size_t index, std::span<const std::uint32_t> values);

 private:
  // Applies the statistics queries; true when c was one.
  bool ApplyNms(const CsmeRecord& c, std::uint16_t channel, std::uint16_t* status, std::vector<std::uint16_t>* extra);
  std::string NmsControl(const std::vector<std::string>& w);
  std::map<std::uint16_t, std::vector<std::uint8_t>> nms_voice_, nms_fax_;
  std::array<std::uint32_t, kIpStatCounters> ipstat_{};
  std::string IpStatControl(const std::vector<std::string>& w);

  struct Failures {
    unsigned drop = 0, dup = 0, seq = 0, delay = 0, status = 0, entry = 0;
    unsigned delay_ms = 0;
    std::uint16_t status_word = 0;
    unsigned entry_index = 0;
    std::uint16_t entry_word = 0;
    // The next fcode_left records of function code fcode_code carry
    // fcode_word as their status.
    unsigned fcode_left = 0;
    std::uint16_t fcode_code = 0;
    std::uint16_t fcode_word = 0;
  };
  // The effect of one accepted command on the DSP's state; extra answer
  // words (after the status) go to *extra; a status to *status.
  void Apply(const CsmeRecord& c, std::uint16_t channel, std::uint16_t* status, std::vector<std::uint16_t>* extra);
  void Violation(std::string what);
  // Indications and state that follow one answered command (record i of
  // recs, answered with status).
  void Follow(const CsmeRecord& c, std::uint16_t channel, std::uint16_t status, const CsmeSockAddr& to,
              std::vector<Answer>* out);
  struct Media {
    bool cid_on = true;
    unsigned cid_delay_ms = kCidCompleteMs;
    bool tone_on = true;
    unsigned tone_delay_ms = 0;
    bool sms_on = true;
    unsigned sms_delay_ms = kSmsCompleteMs;
    unsigned rec_len = 0, rec_count = 0, rec_declared = 0;
    std::map<std::uint16_t, bool> converting;
    std::map<std::uint16_t, std::vector<std::uint8_t>> partial;  // a frame being played
    std::map<std::uint16_t, std::vector<std::vector<std::uint8_t>>> played;
    IpState ip;
    std::uint16_t fail_fcode = 0, fail_word = 0;
    unsigned fail_skip = 0, fail_count = 0;
  };
  std::uint16_t FcodeFailure(const CsmeRecord& c, std::uint16_t status);
  Media media_;
  void Serve();
  void Queue(std::vector<Answer> out);

  mutable std::mutex mu_;
  std::deque<std::string> log_;
  // Tone rows and timings: the last kLogAllSize records with their
  // CLOCK_MONOTONIC microseconds ("dsp log all"), each with its running
  // number (n=N, from 1, never reset by a clear) so that a reader can go
  // on from the record after the last one it saw.
  static constexpr std::size_t kLogAllSize = 4096;
  struct Numbered {
    std::uint64_t n;
    std::string line;
  };
  std::deque<Numbered> log_all_;
  std::uint64_t log_count_ = 0;
  std::deque<std::string> violations_;
  Failures fail_;
  bool have_host_ = false;
  CsmeSockAddr host_;  // the address answers go to
  std::uint16_t device_type_ = 0;
  std::string version_ = kVersionText;
  Stats stats_;
  DspPhy phy_;
  std::map<std::uint16_t, std::vector<CsmeRecord>> cid_waiting_;
  const std::chrono::steady_clock::time_point epoch_ = std::chrono::steady_clock::now();
  bool DetectorOn(std::uint16_t channel) const;
  std::string PortControl(const std::vector<std::string>& w);
  std::map<std::uint16_t, Channel> channels_;
  DspConf conf_;
  DspBootRom bootrom_;

  struct Pending {
    std::chrono::steady_clock::time_point due;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Pending> pending_;
  UniqueFd fd_, wake_rd_, wake_wr_;
  std::atomic<bool> stop_{false};
  std::vector<std::uint8_t> peer_;  // sockaddr of the UDP sender
  std::thread thread_;
};

}  // namespace board::sim
