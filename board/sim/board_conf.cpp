/*
 * Turns key = value text into typed settings and back, and holds the file helpers that load and
 * store such text. ForEachKeyValue splits the text and hands each pair to a callback;
 * ParseBoardConf offers the pair to TakeIdentityKey first and then to its own keys. The value
 * parsers write their output only on success, so a bad value becomes a numbered warning and the
 * field keeps what it had. ReplaceStrapsLine runs the same splitter, so it judges comments and
 * blanks just as the reader does.
 */
#include "board/sim/board_conf.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string>

#include "board/sim/unique_fd.h"

namespace board::sim {
namespace {

// The carriage return is included so that lines ending in CRLF parse like lines ending in a plain
// newline.
constexpr std::string_view kBlanks = " \t\r";

std::string_view Trim(std::string_view s) {
  const auto b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A null list means that the caller does not want the warnings.
void Warn(std::vector<std::string>* w, int line, const std::string& text) {
  if (w) w->push_back("line " + std::to_string(line) + ": " + text);
}

std::string Quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

}  // namespace

bool ParseHex(std::string_view s, std::uint32_t max, std::uint32_t* out) {
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  // Eight digits fill 32 bits, so v cannot overflow below. Leading zeros count too: nine digits
  // such as 00000000c are refused.
  if (s.empty() || s.size() > 8) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    const int d = HexDigit(c);
    if (d < 0) return false;
    v = v * 16 + static_cast<unsigned>(d);
  }
  if (v > max) return false;
  *out = static_cast<std::uint32_t>(v);
  return true;
}

bool ParseDecimal(std::string_view s, std::uint32_t min, std::uint32_t max, std::uint32_t* out) {
  // Ten digits are enough for 4294967295 and cannot overflow the 64-bit v, so the range test sees
  // the true number.
  if (s.empty() || s.size() > 10) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v < min || v > max) return false;
  *out = static_cast<std::uint32_t>(v);
  return true;
}

bool ParseStraps(std::string_view s, Straps* out) {
  // Filled aside and copied out at the end, so a failure halfway leaves *out as it was.
  Straps v{};
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ',')) ++i;
    if (i == s.size()) break;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != ',') ++j;
    std::uint32_t b = 0;
    // The n test comes first, so a ninth word fails before v[n] could be written past the end of
    // the array.
    if (n == v.size() || !ParseHex(s.substr(i, j - i), 0xFF, &b)) return false;
    v[n++] = static_cast<std::uint8_t>(b);
    i = j;
  }
  if (n != v.size()) return false;
  *out = v;
  return true;
}

bool ParseMac(std::string_view s, Mac* out) {
  // Six digit pairs and five colons make 17 characters, which keeps every index below in range.
  if (s.size() != 17) return false;
  Mac m{};
  for (std::size_t k = 0; k < m.size(); ++k) {
    // Byte k starts at 3k with its colon just before it: byte 2 has its digits at 6 and 7 and its
    // colon at 5.
    const std::size_t p = k * 3;
    if (k > 0 && s[p - 1] != ':') return false;
    const int hi = HexDigit(s[p]);
    const int lo = HexDigit(s[p + 1]);
    if (hi < 0 || lo < 0) return false;
    m[k] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  *out = m;
  return true;
}

bool ParseIpv4(std::string_view s, std::uint32_t* out) {
  if (s.empty() || s.size() > 15) return false;
  in_addr a{};
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
  if (inet_pton(AF_INET, std::string(s).c_str(), &a) != 1) return false;
  *out = ntohl(a.s_addr);
  return true;
}

std::string FormatIpv4(std::uint32_t host_order) {
  char buf[INET_ADDRSTRLEN];
  in_addr a{htonl(host_order)};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

std::string FormatMac(const Mac& mac) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return buf;
}

std::string FormatStraps(const Straps& straps, char sep) {
  std::string s;
  for (std::size_t i = 0; i < straps.size(); ++i) {
    // Room for two digits and the terminator.
    char b[3];
    std::snprintf(b, sizeof b, "%02x", straps[i]);
    if (i) s += sep;
    s += b;
  }
  return s;
}

void ForEachKeyValue(std::string_view text, const KeyValueFn& fn, std::vector<std::string>* warnings) {
  int line = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t e = text.find('\n', i);
    if (e == std::string_view::npos) e = text.size();
    std::string_view l = text.substr(i, e - i);
    // Steps over the newline. After a last line without one, i ends up at size + 1 and the loop
    // stops.
    i = e + 1;
    // Counted before blank and comment lines are skipped, so warnings carry the line's real
    // position in the text.
    ++line;
    // The comment is cut before '=' is looked for, so a value ends at the first '#' and cannot
    // contain one.
    const auto hash = l.find('#');
    if (hash != std::string_view::npos) l = l.substr(0, hash);
    l = Trim(l);
    if (l.empty()) continue;
    // The first '=' splits the line and later ones stay in the value: "env.a = b=c" gives b=c.
    const auto eq = l.find('=');
    if (eq == std::string_view::npos) {
      Warn(warnings, line, "not a key = value line: " + Quoted(l));
      continue;
    }
    const std::string_view key = Trim(l.substr(0, eq));
    if (key.empty()) {
      Warn(warnings, line, "no key before '='");
      continue;
    }
    // Key and value are views into text, so a callback that keeps them beyond the life of text
    // must copy them.
    fn(line, key, Trim(l.substr(eq + 1)));
  }
}

bool TakeIdentityKey(int line, std::string_view key, std::string_view value, Identity* id,
                     std::vector<std::string>* warnings) {
  // Points at the field of an address key, so that the four keys share one path. A bad value still
  // returns true, because the key was recognised and must not be reported as unknown as well.
  std::optional<std::uint32_t>* addr = nullptr;
  if (key == "ip") addr = &id->ip;
  else if (key == "netmask") addr = &id->netmask;
  else if (key == "gateway") addr = &id->gateway;
  else if (key == "server") addr = &id->server;
  if (addr) {
    std::uint32_t a = 0;
    if (value.empty()) addr->reset();
    else if (ParseIpv4(value, &a)) *addr = a;
    else Warn(warnings, line, std::string(key) + ": not a dotted address: " + Quoted(value));
    return true;
  }
  if (key == "mac") {
    Mac m{};
    if (value.empty()) id->mac.reset();
    else if (ParseMac(value, &m)) id->mac = m;
    else Warn(warnings, line, "mac: not aa:bb:cc:dd:ee:ff: " + Quoted(value));
    return true;
  }
  return false;
}

std::string FormatIdentity(const Identity& id) {
  std::string s;
  // Unset fields are left out, so reading the lines into a fresh Identity leaves them unset again.
  auto addr = [&s](const char* k, const std::optional<std::uint32_t>& a) {
    if (a) s += std::string(k) + " = " + FormatIpv4(*a) + "\n";
  };
  addr("ip", id.ip);
  addr("netmask", id.netmask);
  addr("gateway", id.gateway);
  if (id.mac) s += "mac = " + FormatMac(*id.mac) + "\n";
  addr("server", id.server);
  return s;
}

// Lines apply in order, so the last valid line for a setting wins. Only the env.NAME pairs
// accumulate, repeated names included.
BoardConf ParseBoardConf(std::string_view text, std::vector<std::string>* warnings) {
  BoardConf c;
  ForEachKeyValue(
      text,
      [&](int line, std::string_view key, std::string_view value) {
        std::uint32_t v = 0;
        if (TakeIdentityKey(line, key, value, &c.identity, warnings)) return;
        if (key == "straps") {
          if (!ParseStraps(value, &c.straps)) Warn(warnings, line, "straps: not eight hex bytes: " + Quoted(value));
        } else if (key == "dsp_type") {
          if (ParseHex(value, 0xFFFF, &v)) c.dsp_type = static_cast<std::uint16_t>(v);
          else Warn(warnings, line, "dsp_type: not a hex word: " + Quoted(value));
        } else if (key == "status") {
          if (ParseHex(value, 0xFF, &v)) c.status = static_cast<std::uint8_t>(v);
          else Warn(warnings, line, "status: not a hex byte: " + Quoted(value));
        } else if (key == "tick_us") {
          if (ParseDecimal(value, 100, 1000000, &v)) c.tick_us = v;
          else Warn(warnings, line, "tick_us: not a number of us (100..1000000): " + Quoted(value));
        } else if (key == "watchdog_timeout_ms") {
          if (ParseDecimal(value, 1, 3600000, &v)) c.watchdog_timeout_ms = v;
          else Warn(warnings, line, "watchdog_timeout_ms: not a number of ms (1..3600000): " + Quoted(value));
        } else if (key == "env_addr") {
          if (ParseHex(value, 0xFFFFFFFF, &v)) c.env_address = v;
          else Warn(warnings, line, "env_addr: not a hex address: " + Quoted(value));
        } else if (key == "free_bytes") {
          std::uint64_t n = 0;
          // from_chars stops at the first character that is not a digit, so the end is compared to
          // refuse text such as 10k. Overflow comes back in ec.
          const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
          if (ec == std::errc() && end == value.data() + value.size() && !value.empty()) c.free_bytes = n;
          else Warn(warnings, line, "free_bytes: not a number of bytes: " + Quoted(value));
        } else if (key.starts_with("env.") && key.size() > 4) {
          // A bare "env." does not get here, as its size is 4, and is reported as an unknown key.
          const std::string_view name = key.substr(4);
          if (name.size() > 255 || name.find_first_of(" \t=") != std::string_view::npos)
            Warn(warnings, line, "env: not a boot variable name: " + Quoted(name));
          else if (value.size() > 255)
            Warn(warnings, line, "env: value over 255 characters: " + Quoted(name));
          else
            c.env_seed.emplace_back(std::string(name), std::string(value));
        } else {
          Warn(warnings, line, "unknown key " + Quoted(key));
        }
      },
      warnings);
  return c;
}

BoardConf LoadBoardConf(const std::string& path) {
  const auto text = ReadFile(path);
  if (!text) return BoardConf{};
  std::vector<std::string> warnings;
  BoardConf c = ParseBoardConf(*text, &warnings);
  for (const auto& w : warnings) std::fprintf(stderr, "sim: %s: %s\n", path.c_str(), w.c_str());
  return c;
}

// The whole line is swapped, so its indentation and any trailing comment go with the old bytes.
std::string ReplaceStrapsLine(std::string_view text, const Straps& straps) {
  const std::string line = "straps = " + FormatStraps(straps, ' ');
  // The last straps line wins when read, so that is the one to replace.
  std::size_t found_at = std::string_view::npos, found_end = 0;
  ForEachKeyValue(
      text,
      [&](int n, std::string_view key, std::string_view) {
        if (key != "straps") return;
        std::size_t b = 0;
        // Line n starts after newline number n - 1: for n = 3 the loop runs twice. Those newlines
        // exist, because the splitter has already passed them.
        for (int k = 1; k < n; ++k) b = text.find('\n', b) + 1;
        std::size_t e = text.find('\n', b);
        found_at = b;
        found_end = e == std::string_view::npos ? text.size() : e;
      },
      nullptr);
  std::string out;
  if (found_at != std::string_view::npos) {
    out.append(text.substr(0, found_at));
    out += line;
    // found_end is the position of the newline itself, so the line keeps its ending, or its lack
    // of one at the end of the text.
    out.append(text.substr(found_end));
    return out;
  }
  out.assign(text);
  // Without this the new line would be joined to an unterminated last line.
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += line + "\n";
  return out;
}

std::optional<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return std::nullopt;
  std::string s;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal that interrupts the read is no error, so the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    s.append(buf, static_cast<std::size_t>(n));
  }
  return s;
}

int WriteFileAtomic(const std::string& path, std::string_view text) {
  // Placed in the same directory because rename cannot cross file systems. A reader of path finds
  // either the old text or the new one, not a half-written file.
  const std::string tmp = path + ".new";
  {
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.ok()) return -1;
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // write may take only part of the data, which done keeps track of. A return of 0 counts as
      // failure, so the loop cannot spin without progress.
      if (n <= 0) {
        ::unlink(tmp.c_str());
        return -1;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

std::vector<std::string> SplitWords(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    // Trailing blanks leave j equal to i, and the test keeps an empty word out of the result.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace board::sim
