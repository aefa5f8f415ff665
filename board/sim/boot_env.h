// The boot environment's backing file, <root>/sim/bootenv. It survives
// restarts of the simulated board as the board's boot flash would.
//
// It holds the MAC and the call-server address as "key = value" lines (the
// identity keys of board.conf) and the boot variables in their order, one
// "env NAME=VALUE" line each, with backslash escapes for backslashes and
// control characters. The fixed address, netmask and gateway are the boot
// loader's variables ipaddr, netmask and gatewayip (dotted), where the
// loader and the board's boot scripts find them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "board/sim/board_conf.h"

namespace board::sim {

// Boot variables in the environment's order.
using BootVars = std::vector<std::pair<std::string, std::string>>;

struct BootEnvContents {
  // Its ip, netmask and gateway are the view of the address variables.
  Identity identity;
  BootVars vars;
  bool operator==(const BootEnvContents&) const = default;
};

// The identity's addresses from the variables ipaddr, netmask and gatewayip
// (unset: absent, not dotted or 0); and back into the variables, each
// rewritten (or removed) only when it says something else.
void TakeAddressVars(BootEnvContents* c);
void PutAddressVars(BootEnvContents* c);

// The variables a new boot environment starts with, before board.conf's
// env.NAME keys change them.
BootVars DefaultBootVars();

// Backslash escapes for '\\' and bytes below 0x20 or 0x7f: \\ \n \r \t \xHH.
std::string EscapeText(std::string_view s);
// The reverse; a malformed escape is kept as it stands.
std::string UnescapeText(std::string_view s);

// The file's text and back. Malformed lines are left out, each with a
// warning.
BootEnvContents ParseBootEnv(std::string_view text, std::vector<std::string>* warnings);
std::string FormatBootEnv(const BootEnvContents& c);

class BootEnvFile {
 public:
  explicit BootEnvFile(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  bool Exists() const;
  // Writes seed when the file does not exist yet: 1 written, 0 it existed,
  // -1 it could not be written.
  int Seed(const BootEnvContents& seed) const;
  // What the file holds; an absent or unreadable file holds nothing.
  // Malformed lines are warned about on stderr. Address lines of an older
  // file count where their variable is absent. SaveAll writes the
  // identity's addresses as the variables.
  BootEnvContents LoadAll() const;
  int SaveAll(const BootEnvContents& c) const;
  // The identity alone; Save keeps the variables the file holds.
  Identity Load() const;
  int Save(const Identity& id) const;

 private:
  std::string path_;
};

}  // namespace board::sim
