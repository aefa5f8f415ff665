// The simulated relay driver (/dev/devNetc). It takes the relay records
// and forwards the voice streams as the board's driver does: host-side
// sockets are bound to their request's address in the gateway's namespace;
// what the network sends to a network-side leg reaches, after the SSRC
// check and SRTP, a DSP media end per port and stream; what a DSP media end
// plays goes to a DSP-side leg's remote with the leg's TOS (and SRTP).
// Group sockets join their group. See board/sim/README.md.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "board/board.h"
#include "board/sim/driver_faults.h"
#include "board/sim/sim_srtp.h"

namespace board::sim {

class SimRelayDriver {
 public:
  SimRelayDriver() = default;
  ~SimRelayDriver();
  SimRelayDriver(const SimRelayDriver&) = delete;
  SimRelayDriver& operator=(const SimRelayDriver&) = delete;

  // A device handle on the shared driver state; nullptr with errno when an
  // open failure is set up.
  static std::unique_ptr<RelayDevice> Open(std::shared_ptr<SimRelayDriver> self);

  // The text request 17 answers for n, as the driver words it.
  static std::string ThreadText(std::int32_t n);

  // Request 17 answers this length from now on, whatever the room, and
  // fills the room with text; nullopt: the text's own length.
  void ForceTextLength(std::optional<std::uint32_t> length);
  std::optional<std::uint32_t> forced_text_length() const;
  DriverFaults& faults() { return faults_; }

  int Request17(std::int32_t n, std::span<char> text, std::uint32_t* length);

  // The requests (RelayDevice's operations): 0, or -1 with errno.
  int Init(const RelayInitReq& r);
  int BindSock(const RelayBindReq& r);
  int AddPortSock(const RelayPortSockReq& r);
  int DelPortSock(const RelayPortSockReq& r);
  int AddRelay(const RelayLegReq& r);
  int DelRelay(const RelayLegDelReq& r);
  int GetRelay(std::int32_t sock, std::uint32_t* mode, std::int32_t* sock_back);
  int SetRelay(std::int32_t sock, std::uint32_t mode);
  int Request12();
  int SetSsrc(std::int32_t sock, std::uint32_t ssrc);
  int Crypt(RelayCryptReq* r);
  int Spi(const RelaySpiReq& r);
  int Request103(std::uint32_t value);
  int Srtp(const RelaySrtpReq& r);
  int SrtpRelease(std::uint32_t dir_word);

  // What the driver holds, for tests (keys included: never listed).
  struct Leg {
    RelayLegReq req;
  };
  struct SpiCtx {
    RelaySpiReq req;
  };
  struct SrtpCtx {
    RelaySrtpReq req;
    std::map<std::uint32_t, std::unique_ptr<SrtpStream>> streams;  // by SSRC
  };
  struct Media {
    std::uint32_t count = 0, ssrc = 0;
    std::uint16_t seq = 0;
    std::vector<std::uint8_t> payload;
  };
  struct Stats {
    std::uint64_t rx = 0, tx = 0, drop = 0, drop_ssrc = 0, mc_gen = 0;
  };
  struct LogEntry {
    std::uint64_t us = 0;
    unsigned long request = 0;
    int result = 0;
    std::string detail;
  };
  std::vector<RelayLegReq> Legs() const;
  std::vector<RelaySpiReq> SpiContexts() const;
  std::vector<RelaySrtpReq> SrtpContexts() const;
  std::vector<LogEntry> Log() const;
  void ClearLog();
  Stats stats() const;
  // What last reached the DSP media end of (port, stream index).
  Media MediaOf(int port, int stream) const;
  // The DSP media end of (port, stream index) plays one RTP packet: 0, or an
  // errno (no leg).
  int Play(int port, int stream, std::uint32_t ssrc, std::uint16_t seq, std::uint8_t pt,
           std::span<const std::uint8_t> payload);
  // Waits (bounded) until the forwarding thread handled what is queued.
  void Drain(int timeout_ms);

  // The control socket's "relay ..." commands (the words after "relay").
  std::string Control(std::string_view args);

  // The driver's /proc/driver texts, made from its state (never a key
  // byte): "relay_ports", "relay_crypt", "relay_stat", "relay_srtp" and
  // "relay_dump" (the last capture). The length, or -errno (ENOENT for
  // another name).
  int ReadProc(std::string_view name, std::string* text);
  // A write to "relay_dump": one capture command ("stop", or "ip=%x port=%d
  // src|dest dir=rx|tx crypto|no"), recorded; a malformed one is refused
  // (EINVAL). The bytes taken, or -errno.
  int WriteProc(std::string_view name, std::string_view text);
  // The capture the next capture command finds: the frame's bytes and the
  // IP header's offset in it.
  void SetCapture(std::vector<std::uint8_t> frame, int ip_offset);
  std::vector<std::string> DumpCommands() const;

 private:
  struct Bind {
    RelayBindReq req;
    bool dsp = false;   // the DSP side: only recorded
    bool bound = false;
  };
  struct PortSock {
    RelayPortSockReq req;
    bool joined = false;
  };
  int Refuse(unsigned long req, std::string detail);
  int Done(unsigned long req, int err, std::string detail);
  void StartLocked();
  void Run();
  void Receive(int fd);
  int DspOf(int fd, int* port, int* stream, bool* rtcp) const;
  SrtpCtx* FindSrtp(bool tx, std::uint32_t ip, std::uint16_t port, std::uint32_t ssrc);
  int HostSocketFor(const RelayAddr& a) const;

  mutable std::mutex mu_;
  std::optional<std::uint32_t> forced_;
  DriverFaults faults_;
  std::optional<RelayInitReq> init_;
  std::map<int, Bind> binds_;
  std::map<int, std::uint32_t> mode_, ssrc_;
  std::vector<Leg> legs_;
  std::map<int, PortSock> port_socks_;
  std::vector<SpiCtx> spi_;
  std::vector<SrtpCtx> srtp_;
  std::map<std::pair<int, int>, Media> media_;
  Stats stats_;
  std::deque<LogEntry> log_;
  std::vector<std::uint8_t> capture_;
  int capture_ipoff_ = 14;
  bool capture_set_ = false, armed_ = false;
  std::string armed_cmd_;
  std::deque<std::string> dumps_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> polls_{0};
};

}  // namespace board::sim
