// The executable's options and the checks that decide whether it may start.
// Kept apart from main so that tests can call them.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>

#include "board/board.h"
#include "board/sim/netns.h"

namespace app {

inline constexpr const char* kUsage =
    "usage: tkrbgw --root DIR [--board hw|sim] [--console tty|pty] [--exit-on-reset]\n"
    "              [--ipc-key-offset N] [--help]\n"
    "  --root DIR          board root folder of the simulated board\n"
    "  --board hw|sim      the board's drivers or the simulated board\n"
    "                      (default: sim when the board's devices are absent)\n"
    "  --console tty|pty   simulated serial console: this terminal (default), or a\n"
    "                      pty linked at DIR/dev/ttyS0\n"
    "  --exit-on-reset     a board restart ends the process: status 3 after a reset\n"
    "                      or reboot, 4 after a watchdog bite\n"
    "  --ipc-key-offset N  shifts every System V queue key by N (for runs without an\n"
    "                      IPC namespace of their own)\n"
    "Exit status: 0 stopped by SIGTERM, 2 bad options or refused, 3/4 see above.\n";

enum class BoardChoice { Auto, Hw, Sim };
enum class ConsoleChoice { Tty, Pty };

struct Options {
  std::string root;
  BoardChoice board = BoardChoice::Auto;
  ConsoleChoice console = ConsoleChoice::Tty;
  bool exit_on_reset = false;
  int ipc_key_offset = 0;
  bool help = false;
};

// 0 with *out filled; -1 with a one-line reason in *error. Takes
// "--name value" and "--name=value".
inline int ParseOptions(int argc, const char* const* argv, Options* out, std::string* error) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    std::string_view name = a, value;
    bool has_value = false;
    if (const auto eq = a.find('='); a.starts_with("--") && eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      has_value = true;
    }
    auto take = [&](std::string_view* v) {
      if (has_value) {
        *v = value;
        return true;
      }
      if (i + 1 >= argc) {
        *error = std::string(name) + " needs a value";
        return false;
      }
      *v = argv[++i];
      return true;
    };
    auto flag = [&] {
      if (!has_value) return true;
      *error = std::string(name) + " takes no value";
      return false;
    };
    std::string_view v;
    if (name == "--help" || name == "-h") {
      if (!flag()) return -1;
      o.help = true;
    } else if (name == "--exit-on-reset") {
      if (!flag()) return -1;
      o.exit_on_reset = true;
    } else if (name == "--root") {
      if (!take(&v)) return -1;
      if (v.empty()) {
        *error = "--root needs a folder";
        return -1;
      }
      o.root = v;
    } else if (name == "--board") {
      if (!take(&v)) return -1;
      if (v == "hw") o.board = BoardChoice::Hw;
      else if (v == "sim") o.board = BoardChoice::Sim;
      else {
        *error = "--board takes hw or sim, not '" + std::string(v) + "'";
        return -1;
      }
    } else if (name == "--console") {
      if (!take(&v)) return -1;
      if (v == "tty") o.console = ConsoleChoice::Tty;
      else if (v == "pty") o.console = ConsoleChoice::Pty;
      else {
        *error = "--console takes tty or pty, not '" + std::string(v) + "'";
        return -1;
      }
    } else if (name == "--ipc-key-offset") {
      if (!take(&v)) return -1;
      const std::string s(v);
      char* end = nullptr;
      errno = 0;
      const long long n = std::strtoll(s.c_str(), &end, 0);
      if (s.empty() || *end || errno || n < INT_MIN || n > INT_MAX) {
        *error = "--ipc-key-offset takes an integer, not '" + s + "'";
        return -1;
      }
      o.ipc_key_offset = static_cast<int>(n);
    } else {
      *error = (a.starts_with("-") ? "unknown option '" : "unexpected argument '") + std::string(a) + "'";
      return -1;
    }
  }
  *out = std::move(o);
  return 0;
}

// The backend the options ask for.
inline board::Backend ChosenBackend(const Options& o, bool devices_present) {
  switch (o.board) {
    case BoardChoice::Hw: return board::Backend::Hw;
    case BoardChoice::Sim: return board::Backend::Sim;
    case BoardChoice::Auto: break;
  }
  return devices_present ? board::Backend::Hw : board::Backend::Sim;
}

// Why the process must not start (one line), or "" when it may. The
// namespace verdict matters to the simulated board only, which configures
// the network it runs in.
inline std::string Refusal(const Options& o, board::Backend b, bool devices_present, board::sim::NetnsVerdict netns) {
  if (b == board::Backend::Hw) {
    if (!devices_present) return "--board hw: the board's devices (/dev/devgpio, /dev/bootenv) are absent";
    if (!o.root.empty() || o.console == ConsoleChoice::Pty)
      return "--root and --console pty are for the simulated board";
    return {};
  }
  if (o.root.empty()) return "the simulated board needs --root DIR";
  switch (netns) {
    case board::sim::NetnsVerdict::Own: return {};
    case board::sim::NetnsVerdict::Host:
      return "refusing to run the simulated board in the host's network namespace; "
             "start it in one of its own (unshare --net --ipc, as scripts/run does)";
    case board::sim::NetnsVerdict::Unknown: break;
  }
  return "cannot tell this network namespace from the host's; refusing to run the simulated board "
         "(start it under unshare --net --ipc, or unshare -r --net --ipc without root)";
}

}  // namespace app
