/*
 * Holds the one board of the process and the default behaviour a backend inherits where it does
 * not override it. Install must come before Get or the free Path, which abort without a board. The
 * driver text defaults go straight to the kernel's files, while Path puts a board path under the
 * root.
 */
#include "board/board.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace board {
namespace {
std::unique_ptr<Board> g_board;
}

// Exactly one slash joins the two: root "/tmp/r/" and "home/x" give "/tmp/r/home/x". A root of "/"
// shrinks to nothing, so board paths come out unchanged.
std::string Board::Path(std::string_view board_path) const {
  std::string p = root_;
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (board_path.empty() || board_path.front() != '/') p += '/';
  p += board_path;
  return p;
}

std::unique_ptr<RelayDevice> Board::OpenRelay() {
  errno = ENODEV;
  return nullptr;
}

std::unique_ptr<RegisterWindow> Board::MapPhysical(std::uint32_t phys, std::size_t len, bool writable) {
  if (writable) return MapRegisters(phys, len);
  errno = ENODEV;
  return nullptr;
}

namespace {
// Only these names reach the file system, so a name holding slashes or dots cannot lead elsewhere.
bool DriverTextName(std::string_view name) {
  return name == "relay_ports" || name == "relay_crypt" || name == "relay_stat" || name == "relay_srtp" ||
         name == "relay_dump";
}
}  // namespace

int Board::ReadDriverText(std::string_view name, std::string* text) {
  if (!DriverTextName(name)) return -ENOENT;
  const std::string path = "/proc/driver/" + std::string(name);
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return -errno;
  text->clear();
  char b[1024];
  std::size_t n;
  while ((n = std::fread(b, 1, sizeof b, f)) > 0) text->append(b, n);
  std::fclose(f);
  // Capped so that a huge length cannot turn into a negative result, which means an error.
  return static_cast<int>(std::min<std::size_t>(text->size(), 0x7FFFFFFF));
}

int Board::WriteDriverText(std::string_view name, std::string_view text) {
  if (!DriverTextName(name)) return -ENOENT;
  const std::string path = "/proc/driver/" + std::string(name);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  const ssize_t n = ::write(fd, text.data(), text.size());
  // Saved first because close may change errno.
  const int err = errno;
  ::close(fd);
  return n < 0 ? -err : static_cast<int>(n);
}

Board& Get() {
  if (!g_board) {
    std::fputs("board: no board installed\n", stderr);
    std::abort();
  }
  return *g_board;
}

bool Installed() { return g_board != nullptr; }

void Install(std::unique_ptr<Board> b) { g_board = std::move(b); }

// Moving out leaves the pointer null, so Installed turns false and the caller owns the board.
std::unique_ptr<Board> Uninstall() { return std::move(g_board); }

std::string Path(std::string_view board_path) { return Get().Path(board_path); }

}  // namespace board
