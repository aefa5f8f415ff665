// The simulated board's control socket: a UNIX stream socket served by a
// thread of its own, one text command per line, one answer per command.
// Several clients may be connected at once; each is answered in turn.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "board/sim/unique_fd.h"

namespace board::sim {

struct ControlReply {
  // Whole lines, each ending in '\n'.
  std::string text;
  // Runs after the answer went out (a reset pulls the line only then).
  std::function<void()> after;
};

using ControlHandler = std::function<ControlReply(std::string_view command)>;

class ControlServer {
 public:
  // Longest command line; a longer one is answered with an error and the
  // client is dropped.
  static constexpr std::size_t kMaxLine = 4096;
  static constexpr std::size_t kMaxClients = 16;

  ControlServer() = default;
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds path (a stale socket there is replaced) and starts serving:
  // 0, or -1 with errno (ENAMETOOLONG when the path does not fit).
  int Start(const std::string& path, ControlHandler handler);
  // Stops serving, closes every connection and removes the socket file.
  void Stop();
  const std::string& path() const { return path_; }

 private:
  void Serve();

  std::string path_;
  ControlHandler handler_;
  UniqueFd listen_;
  UniqueFd wake_rd_, wake_wr_;
  std::thread thread_;
};

}  // namespace board::sim
