// The simulated board's serial console line: the process's own terminal,
// or a pty whose slave is linked at <root>/dev/ttyS0 (the gateway holds the
// master, a terminal program opens the link). The pty is the cable of the
// board: it stays open across board restarts.
#pragma once

#include <termios.h>

#include <atomic>
#include <string>
#include <vector>

#include "board/sim/unique_fd.h"

namespace board::sim {

class SerialConsole {
 public:
  // Names the pty descriptors for the program executed by a restart.
  static constexpr const char* kEnvName = "TKRB_SIM_PTY";

  SerialConsole() = default;
  ~SerialConsole() { RestoreTerminal(); }
  SerialConsole(const SerialConsole&) = delete;
  SerialConsole& operator=(const SerialConsole&) = delete;

  // The terminal on in/out. When in is a terminal it goes non-canonical
  // without echo until RestoreTerminal; otherwise its settings stay alone.
  void OpenTerminal(int in, int out);
  // A pty, the one named by kEnvName when it is still valid, else a new
  // one in raw mode; link_path is made a symlink to its slave. 0, or -1
  // with a description in *why.
  int OpenPty(const std::string& link_path, std::string* why);

  int in_fd() const { return in_; }
  int out_fd() const { return out_; }
  bool is_pty() const { return master_.ok(); }
  const std::string& slave_name() const { return slave_name_; }

  // Gives the terminal back the settings it had; idempotent.
  void RestoreTerminal();
  // The descriptors a restart keeps and the environment entry naming
  // them, empty without a pty.
  std::vector<int> KeptFds() const;
  std::string EnvEntry() const;

 private:
  int in_ = 0, out_ = 1;
  // Set while the terminal has our settings; a restart and a clean stop
  // may race to give them back.
  std::atomic<bool> saved_{false};
  termios saved_tio_{};
  UniqueFd master_;
  // A slave descriptor of our own keeps the line up while no terminal
  // program has it open (the master would read EIO otherwise).
  UniqueFd keeper_;
  std::string slave_name_;
};

}  // namespace board::sim
