// The simulated board: the board's drivers as a PC can have them, confined
// to a board root folder, with a back door for tests (the methods below and
// the control socket <root>/run/board.sock, see README.md).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"
#include "board/sim/board_conf.h"
#include "board/sim/boot_env.h"
#include "board/sim/driver_faults.h"
#include "board/sim/dsp_sim.h"
#include "board/sim/restart.h"
#include "board/sim/sim_eth0.h"
#include "board/sim/sim_mem.h"
#include "board/sim/trunk_sim.h"
#include "board/sim/sim_relay.h"
#include "board/sim/watchdog.h"

namespace board::sim {

struct Options {
  // Serial console: the process's own terminal (fds 0 and 1) by default; a
  // pty linked at <root>/dev/ttyS0 with console_pty.
  bool console_pty = false;
  int serial_in_fd = 0;
  int serial_out_fd = 1;
  // A restart ends the process instead of executing it again: status 3
  // after a reset or reboot, 4 after a watchdog bite.
  bool exit_on_reset = false;
  // PowerOn brings up lo and eth0 (only in a network namespace of our own).
  bool configure_network = true;
  // The simulated DSP: a thread of this process (0), or the tkrb-dspsim
  // process at this UDP port on loopback.
  std::uint16_t dsp_udp_port = 0;
  // Tests: called instead of restarting or ending the process.
  std::function<void(RestartCause)> restart_hook;
};

class SimBoard final : public Board {
 public:
  SimBoard(std::string root, Options opts = {});
  ~SimBoard() override;

  Backend backend() const override { return Backend::Sim; }
  std::unique_ptr<GpioDevice> OpenGpio() override;
  std::unique_ptr<SpiDevice> OpenSpi() override;
  std::unique_ptr<BootEnvDevice> OpenBootEnv() override;
  // Physical memory shared by every mapping of one range (sim_mem.h).
  std::unique_ptr<RegisterWindow> MapRegisters(std::uint32_t phys, std::size_t len) override;
  std::unique_ptr<RegisterWindow> MapPhysical(std::uint32_t phys, std::size_t len, bool writable) override;
  std::unique_ptr<SerialLine> OpenSerial() override;
  std::unique_ptr<RelayDevice> OpenRelay() override;
  // The relay driver's texts, from its state (never the host's /proc).
  int ReadDriverText(std::string_view name, std::string* text) override;
  int WriteDriverText(std::string_view name, std::string_view text) override;
  std::unique_ptr<Eth0Driver> OpenEth0Driver() override;
  SystemServices& System() override;
  // The channel to the simulated DSP (see Options::dsp_udp_port); a new
  // open takes the DSP thread over from the previous one.
  std::unique_ptr<CsmeService> OpenCsme() override;
  // eth1 is the simulated DSP's link; other names are the kernel's.
  int InterfaceIndex(std::string_view ifname, std::uint32_t* index) override;
  int InterfaceMac(std::string_view ifname, MacAddress* mac) override;
  // The DSP thread's state (also the control socket's dsp commands).
  DspSim& dsp();
  // The trunk board behind /dev/devspi and the AC-load request (also the
  // control socket's trunk commands).
  TrunkSim& trunk();
  // Blocks for the time a "stall MS" command asked for, once.
  void TickHook() override;

  // Powers the board on: the root's folders, the hardware keys of
  // board.conf, the boot environment (seeded on the first power-on), lo
  // and eth0, the serial console, the hardware watchdog (running) and the
  // control socket. 0; -1 when the root cannot hold the board (message on
  // stderr). Other trouble is warned about on stderr and the board comes up
  // without that part.
  int PowerOn();
  // A clean stop: the threads end, the control socket goes and the
  // terminal gets its settings back. Also done by the destructor.
  void PowerOff();

  // Back door for tests.
  // Shell commands and procfs writes the board recorded instead of running.
  std::vector<std::string> RecordedCommands() const;
  // The serial line settings last asked for.
  std::optional<SerialSettings> serial_settings() const;
  // The relay driver's state and failures.
  SimRelayDriver& relay();
  // The physical memory behind the mappings.
  SimPhysMem& physmem();
  // The DSP type word of this power-on (board.conf dsp_type).
  std::uint16_t dsp_type() const;
  // board.conf's tick_us.
  unsigned TickPeriodUs() const override;
  // The strap bytes of this power-on.
  Straps straps() const;
  SimWatchdog::State watchdog() const;
  // The identity in the boot environment's backing file.
  Identity boot_identity() const;
  // The boot variables, in the environment's order.
  BootVars boot_vars() const;
  // The eth0 driver's kernel memory.
  std::optional<std::uint16_t> vlan_tci(std::string_view ifname) const;
  std::optional<std::int32_t> time_offset() const;
  std::vector<RegistryEntry> thread_registry() const;
  std::vector<std::string> registry_log() const;

  // Driver failures and the requests the drivers saw.
  enum class Driver { BootEnv, Eth0 };
  // From now on the request (the /dev/bootenv number, or n of
  // SIOCDEVPRIVATE + n) fails with result, a negative number; 0 clears.
  void FailRequest(Driver d, unsigned long request, int result);
  // From now on the device does not open (errno err); 0 clears.
  void FailOpen(Driver d, int err);
  // Successful opens so far.
  unsigned Opens(Driver d) const;
  // The last requests, oldest first.
  std::vector<DriverRequest> Requests(Driver d) const;
  // Runs one control command as the socket does: the answer's lines.
  std::string Command(std::string_view line);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace board::sim
