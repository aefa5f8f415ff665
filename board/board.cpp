#include "board/board.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace board {
namespace {
std::unique_ptr<Board> g_board;
}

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

Board& Get() {
  if (!g_board) {
    std::fputs("board: no board installed\n", stderr);
    std::abort();
  }
  return *g_board;
}

bool Installed() { return g_board != nullptr; }

void Install(std::unique_ptr<Board> b) { g_board = std::move(b); }

std::unique_ptr<Board> Uninstall() { return std::move(g_board); }

std::string Path(std::string_view board_path) { return Get().Path(board_path); }

}  // namespace board
