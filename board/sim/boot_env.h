// The boot environment's backing file, <root>/sim/bootenv. It survives
// restarts of the simulated board as the board's boot flash would.
//
// For now it holds the network identity only, as "key = value" lines (the
// identity keys of board.conf). The boot environment's driver requests
// (identity words, variables, flash) build on it and extend the file.
#pragma once

#include <string>

#include "board/sim/board_conf.h"

namespace board::sim {

class BootEnvFile {
 public:
  explicit BootEnvFile(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  bool Exists() const;
  // Writes seed when the file does not exist yet: 1 written, 0 it existed,
  // -1 it could not be written.
  int Seed(const Identity& seed) const;
  // The stored identity; an absent or unreadable file holds none.
  Identity Load() const;
  int Save(const Identity& id) const;

 private:
  std::string path_;
};

}  // namespace board::sim
