/*
 * Builds a temporary directory tree and installs a simulated board on it, then takes the board out
 * before deleting the tree it works on.
 */
#include "tests/support/sim_root.h"

#include <stdlib.h>

#include <filesystem>
#include <cstdio>
#include <cstdlib>

namespace tkrb::test {

board::sim::Options QuietOptions() {
  board::sim::Options o;
  o.configure_network = false;
  o.serial_in_fd = -1;
  o.serial_out_fd = -1;
  return o;
}

SimRoot::SimRoot(board::sim::Options opts) {
  // A writable array, because mkdtemp() puts the chosen name in place of the X's.
  char tmpl[] = "/tmp/tkrb-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    std::abort();
  }
  root_ = tmpl;
  for (const char* d : {"/home", "/etc", "/run", "/sim", "/dev", "/home/http"})
    std::filesystem::create_directories(root_ + d);
  board::Install(std::make_unique<board::sim::SimBoard>(root_, opts));
}

SimRoot::~SimRoot() {
  board::Uninstall();
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(root_, ec);
}

board::sim::SimBoard& SimRoot::sim() { return static_cast<board::sim::SimBoard&>(board::Get()); }

}  // namespace tkrb::test
