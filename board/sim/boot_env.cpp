/*
 * Keeps a boot environment as a text file of "env NAME=VALUE" lines and presents three of its
 * variables as typed addresses. On loading, the addresses in the identity are derived from the
 * variables; on saving, they are put back into the variables before the text is formatted. The mac
 * and server have no variable in the table, so they stay as identity lines. Names and values are
 * escaped on the way out and unescaped on the way in, which keeps each variable on one line.
 */
#include "board/sim/boot_env.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace board::sim {
namespace {

constexpr std::string_view kVarPrefix = "env ";

// The boot loader's variables that hold the fixed identity.
struct AddressVar {
  const char* name;
  // A pointer to member, so that one loop can read or set whichever Identity field belongs to the
  // variable.
  std::optional<std::uint32_t> Identity::*field;
};
constexpr AddressVar kAddressVars[] = {
    {"ipaddr", &Identity::ip}, {"netmask", &Identity::netmask}, {"gatewayip", &Identity::gateway}};

BootVars::iterator FindVar(BootVars& vars, std::string_view name) {
  return std::find_if(vars.begin(), vars.end(), [&](const auto& v) { return v.first == name; });
}

// The address a variable holds; unset when it is absent, not dotted, or 0.
std::optional<std::uint32_t> VarAddress(const BootVars& vars, std::string_view name) {
  // FindVar takes a non-const list, so the search is written out again for this const one.
  const auto it = std::find_if(vars.begin(), vars.end(), [&](const auto& v) { return v.first == name; });
  std::uint32_t a = 0;
  if (it == vars.end() || !ParseIpv4(it->second, &a) || a == 0) return std::nullopt;
  return a;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void TakeAddressVars(BootEnvContents* c) {
  // Overwrites the field in each case: an absent or unreadable variable clears it.
  for (const AddressVar& v : kAddressVars) c->identity.*v.field = VarAddress(c->vars, v.name);
}

void PutAddressVars(BootEnvContents* c) {
  for (const AddressVar& v : kAddressVars) {
    const std::optional<std::uint32_t>& want = c->identity.*v.field;
    // A variable is rewritten only when it says something else, so that a
    // text the loader cannot read stays as it was written.
    if (VarAddress(c->vars, v.name) == want) continue;
    // An existing variable is changed where it stands and a new one goes to the end, so the order
    // of the others is kept.
    auto it = FindVar(c->vars, v.name);
    if (!want) {
      if (it != c->vars.end()) c->vars.erase(it);
    } else if (it != c->vars.end()) {
      it->second = FormatIpv4(*want);
    } else {
      c->vars.emplace_back(v.name, FormatIpv4(*want));
    }
  }
}

BootVars DefaultBootVars() {
  return {{"bootcmd", "bootmsp i"}, {"bootdelay", "1"}, {"baudrate", "115200"}, {"board_version", "1.00"}};
}

// A raw newline would end the variable's line in the file, so control characters are written as
// escapes, and the backslash is doubled so that UnescapeText can tell it from one. Byte 0x01
// becomes \x01.
std::string EscapeText(std::string_view s) {
  std::string out;
  for (const char c : s) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for u < 0x20;
    // as unsigned they are copied unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (u < 0x20 || u == 0x7f) {
      char b[5];
      std::snprintf(b, sizeof b, "\\x%02x", u);
      out += b;
    } else {
      out += c;
    }
  }
  return out;
}

std::string UnescapeText(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char e = s[i + 1];
    if (e == '\\' || e == 'n' || e == 'r' || e == 't') {
      out += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : '\\';
      ++i;
    } else if (e == 'x' && i + 3 < s.size() && HexValue(s[i + 2]) >= 0 && HexValue(s[i + 3]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 2]) * 16 + HexValue(s[i + 3]));
      // Skips three of the four characters of \x41; the loop's own step takes the fourth.
      i += 3;
    } else {
      // For an unknown escape only the backslash is copied and the next turn takes the following
      // character, so \q stays \q.
      out += s[i];
    }
  }
  return out;
}

bool BootEnvFile::Exists() const { return ::access(path_.c_str(), F_OK) == 0; }

// 1 when the file was written, 0 when there already was one, -1 when writing failed.
int BootEnvFile::Seed(const BootEnvContents& seed) const {
  if (Exists()) return 0;
  return SaveAll(seed) == 0 ? 1 : -1;
}

BootEnvContents ParseBootEnv(std::string_view text, std::vector<std::string>* warnings_out) {
  BootEnvContents c;
  std::vector<std::string> warnings;
  // Variable lines are taken out here; the rest keeps its line numbers.
  std::string identity_text;
  int line = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t e = text.find('\n', i);
    if (e == std::string_view::npos) e = text.size();
    const std::string_view l = text.substr(i, e - i);
    i = e + 1;
    ++line;
    if (l.starts_with(kVarPrefix)) {
      // Taken raw, since ForEachKeyValue would cut the value at a '#' and trim its blanks. The
      // prefix must start the line; an indented one ends up as an unknown key.
      const std::string_view rest = l.substr(kVarPrefix.size());
      const auto eq = rest.find('=');
      if (eq == 0 || eq == std::string_view::npos)
        warnings.push_back("line " + std::to_string(line) + ": not an env NAME=VALUE line");
      else
        c.vars.emplace_back(UnescapeText(rest.substr(0, eq)), UnescapeText(rest.substr(eq + 1)));
      // An empty line stands in for the variable line.
      identity_text += '\n';
    } else {
      identity_text.append(l);
      identity_text += '\n';
    }
  }
  ForEachKeyValue(
      identity_text,
      [&](int n, std::string_view key, std::string_view value) {
        if (!TakeIdentityKey(n, key, value, &c.identity, &warnings))
          warnings.push_back("line " + std::to_string(n) + ": unknown key '" + std::string(key) + "'");
      },
      &warnings);
  if (warnings_out != nullptr) *warnings_out = std::move(warnings);
  return c;
}

std::string FormatBootEnv(const BootEnvContents& c) {
  std::string text = "# simulated boot environment\n" + FormatIdentity(c.identity);
  if (!c.vars.empty()) text += "# boot variables, in order\n";
  for (const auto& [name, value] : c.vars) text += std::string(kVarPrefix) + EscapeText(name) + "=" + EscapeText(value) + "\n";
  return text;
}

BootEnvContents BootEnvFile::LoadAll() const {
  const auto text = ReadFile(path_);
  if (!text) return {};
  std::vector<std::string> warnings;
  BootEnvContents c = ParseBootEnv(*text, &warnings);
  for (const auto& w : warnings) std::fprintf(stderr, "sim: %s: %s\n", path_.c_str(), w.c_str());
  // A file of an older simulated board keeps its addresses as identity
  // lines; they count until the variables are there.
  for (const AddressVar& v : kAddressVars) {
    const std::optional<std::uint32_t>& line = c.identity.*v.field;
    if (line && FindVar(c.vars, v.name) == c.vars.end()) c.vars.emplace_back(v.name, FormatIpv4(*line));
  }
  // Has to follow the loop above: it resets the addresses from the variables, so run earlier it
  // would drop those known only from identity lines.
  TakeAddressVars(&c);
  return c;
}

int BootEnvFile::SaveAll(const BootEnvContents& contents) const {
  BootEnvContents c = contents;
  // Has to come before the clearing below; with the fields already empty it would erase the
  // address variables.
  PutAddressVars(&c);
  // The address variables are the identity; no identity line repeats them.
  for (const AddressVar& v : kAddressVars) c.identity.*v.field = std::nullopt;
  return WriteFileAtomic(path_, FormatBootEnv(c));
}

Identity BootEnvFile::Load() const { return LoadAll().identity; }

int BootEnvFile::Save(const Identity& id) const {
  // Loaded first so that the other variables survive. The identity is replaced as a whole, so a
  // mac or server unset in id is gone from the file.
  BootEnvContents c = LoadAll();
  c.identity = id;
  return SaveAll(c);
}

}  // namespace board::sim
