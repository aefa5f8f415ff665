// Entry of the gateway executable: options, backend choice, then start-up.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "app/options.h"
#include "board/board.h"
#include "board/hw/hw_board.h"
#include "board/ipc.h"
#include "board/sim/netns.h"
#include "board/sim/sim_board.h"
#include "console/lmon.h"
#include "console/tty.h"
#include "spine/gw_main.h"

namespace {

int Refuse(const std::string& why) {
  std::fprintf(stderr, "tkrbgw: %s\n", why.c_str());
  return 2;
}

// The signals that stop the process cleanly. They are blocked in every
// thread (threads inherit the mask) and taken by main with sigwait.
sigset_t StopSignals() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGHUP);
  return s;
}

// Leaves the board as a clean stop would: monitor and serial line closed,
// terminal restored, queues removed. Other threads still run, so the
// process ends with _exit.
[[noreturn]] void Shutdown(board::sim::SimBoard* sim, int status) {
  LMON_Stop();
  tty_close_serial();
  if (sim) sim->PowerOff();
  board::MsgQueueRemoveAll();
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  app::Options opts;
  std::string error;
  if (app::ParseOptions(argc, argv, &opts, &error) != 0) return Refuse(error + " (see --help)");
  if (opts.help) {
    std::fputs(app::kUsage, stdout);
    return 0;
  }

  const bool devices = board::hw::HwBoard::DevicesPresent();
  const board::Backend backend = app::ChosenBackend(opts, devices);
  const auto netns = backend == board::Backend::Sim ? board::sim::JudgeNetns(board::sim::ProbeNetns())
                                                    : board::sim::NetnsVerdict::Unknown;
  if (const std::string why = app::Refusal(opts, backend, devices, netns); !why.empty()) return Refuse(why);

  std::string root;
  if (backend == board::Backend::Sim) {
    // An absolute root: the restarted program resolves it the same way.
    char* real = realpath(opts.root.c_str(), nullptr);
    if (!real) return Refuse("board root " + opts.root + ": " + std::strerror(errno));
    root = real;
    free(real);
  }

  board::SetIpcKeyOffset(opts.ipc_key_offset);
  const sigset_t stop = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // A peer that goes away must not end the process.
  signal(SIGPIPE, SIG_IGN);

  board::sim::SimBoard* sim = nullptr;
  if (backend == board::Backend::Sim) {
    board::sim::Options so;
    so.console_pty = opts.console == app::ConsoleChoice::Pty;
    so.exit_on_reset = opts.exit_on_reset;
    auto b = std::make_unique<board::sim::SimBoard>(root, so);
    sim = b.get();
    board::Install(std::move(b));
    if (sim->PowerOn() != 0) return 1;
  } else {
    board::Install(std::make_unique<board::hw::HwBoard>());
  }

  // SIGTERM (and Ctrl-C) end the process cleanly from a thread of its own:
  // the main thread belongs to the start-up sequence and its tick.
  std::thread([stop, sim] {
    int sig = 0;
    while (sigwait(&stop, &sig) != 0) {
    }
    Shutdown(sim, 0);
  }).detach();

  const int rc = GW_Main();
  Shutdown(sim, rc);
}
