#include "board/sim/boot_env.h"

#include <unistd.h>

#include <cstdio>
#include <vector>

namespace board::sim {

bool BootEnvFile::Exists() const { return ::access(path_.c_str(), F_OK) == 0; }

int BootEnvFile::Seed(const Identity& seed) const {
  if (Exists()) return 0;
  return Save(seed) == 0 ? 1 : -1;
}

Identity BootEnvFile::Load() const {
  Identity id;
  const auto text = ReadFile(path_);
  if (!text) return id;
  std::vector<std::string> warnings;
  ForEachKeyValue(
      *text,
      [&](int line, std::string_view key, std::string_view value) {
        if (!TakeIdentityKey(line, key, value, &id, &warnings))
          warnings.push_back("line " + std::to_string(line) + ": unknown key '" + std::string(key) + "'");
      },
      &warnings);
  for (const auto& w : warnings) std::fprintf(stderr, "sim: %s: %s\n", path_.c_str(), w.c_str());
  return id;
}

int BootEnvFile::Save(const Identity& id) const {
  return WriteFileAtomic(path_, "# simulated boot environment\n" + FormatIdentity(id));
}

}  // namespace board::sim
