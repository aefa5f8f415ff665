// A fresh board root under /tmp with the simulated board installed on it,
// for in-process tests. The root and everything in it go at the end.
#pragma once

#include <string>

#include "board/sim/sim_board.h"

namespace tkrb::test {

// A board with no network set-up and no serial line: what most driver
// tests want.
board::sim::Options QuietOptions();

class SimRoot {
 public:
  explicit SimRoot(board::sim::Options opts = {});
  ~SimRoot();
  SimRoot(const SimRoot&) = delete;
  SimRoot& operator=(const SimRoot&) = delete;

  const std::string& path() const { return root_; }
  // A board path under this root.
  std::string Path(const std::string& board_path) const { return root_ + board_path; }
  board::sim::SimBoard& sim();

 private:
  std::string root_;
};

}  // namespace tkrb::test
