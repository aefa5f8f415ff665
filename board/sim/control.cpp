/*
 * Serves text commands over a UNIX stream socket from a single thread. Start makes the socket and
 * a wake pipe and then starts the thread; Serve polls the pipe, the listener and the clients, cuts
 * what arrives into lines and gives each non-blank one to the handler. The handler runs on that
 * thread, so a slow one delays every other client. Stop wakes the poll through the pipe.
 */
#include "board/sim/control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace board::sim {
namespace {

struct Client {
  UniqueFd fd;
  std::string buf;
};

// A stream socket may take only part of the text, hence the loop. MSG_NOSIGNAL turns a vanished
// peer into an error return instead of a SIGPIPE that would end the process.
bool SendAll(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

ControlServer::~ControlServer() { Stop(); }

int ControlServer::Start(const std::string& path, ControlHandler handler) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL must fit as well, so a path exactly as long as sun_path is refused.
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.ok()) return -1;
  ::unlink(path.c_str());
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return -1;
  if (::listen(s.get(), 8) != 0) {
    // unlink may change errno, and the caller is to see why listen failed.
    const int e = errno;
    ::unlink(path.c_str());
    errno = e;
    return -1;
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int e = errno;
    ::unlink(path.c_str());
    errno = e;
    return -1;
  }
  wake_rd_.Reset(p[0]);
  wake_wr_.Reset(p[1]);
  path_ = path;
  handler_ = std::move(handler);
  listen_ = std::move(s);
  // The thread starts last because Serve reads the descriptors and the handler without a lock.
  thread_ = std::thread([this] { Serve(); });
  return 0;
}

void ControlServer::Stop() {
  // Makes a second Stop, or one without a successful Start, do nothing.
  if (!thread_.joinable()) return;
  const char c = 0;
  (void)!::write(wake_wr_.get(), &c, 1);
  if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
  else thread_.join();
  listen_.Reset();
  wake_rd_.Reset();
  wake_wr_.Reset();
  ::unlink(path_.c_str());
}

void ControlServer::Serve() {
  std::vector<Client> clients;
  for (;;) {
    std::vector<pollfd> pf;
    pf.push_back({wake_rd_.get(), POLLIN, 0});
    pf.push_back({listen_.get(), POLLIN, 0});
    for (const auto& c : clients) pf.push_back({c.fd.get(), POLLIN, 0});
    if (::poll(pf.data(), pf.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (pf[0].revents) return;
    if (pf[1].revents & POLLIN) {
      UniqueFd c(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (c.ok()) {
        // A client that does not read its answers must not hold the board.
        timeval tv{1, 0};
        ::setsockopt(c.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (clients.size() >= kMaxClients) SendAll(c.get(), "error too many clients\n");
        else clients.push_back({std::move(c), {}});
      }
    }
    // Clients in the same order as their poll entries, from index 2 on.
    std::vector<bool> drop(clients.size(), false);
    // A client accepted in this round has no poll entry yet: with two older clients pf has 4
    // entries and drop 3, so i ends at 2.
    for (std::size_t i = 0; i + 2 < pf.size() && i < drop.size(); ++i) {
      if (!pf[i + 2].revents) continue;
      Client& c = clients[i];
      char buf[1024];
      const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        drop[i] = true;
        continue;
      }
      c.buf.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while (!drop[i] && (nl = c.buf.find('\n')) != std::string::npos) {
        std::string line = c.buf.substr(0, nl);
        c.buf.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        ControlReply r = handler_(line);
        if (!SendAll(c.fd.get(), r.text)) drop[i] = true;
        if (r.after) r.after();
      }
      // Only the unfinished rest is left here: 4096 bytes without a newline may stay, 4097 drop
      // the client.
      if (c.buf.size() > kMaxLine) {
        SendAll(c.fd.get(), "error line too long\n");
        drop[i] = true;
      }
    }
    // Erasing from the back keeps the lower indexes valid.
    for (std::size_t i = drop.size(); i-- > 0;)
      if (drop[i]) clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

}  // namespace board::sim
