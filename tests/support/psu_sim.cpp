/*
 * Runs a reader thread that polls the pty master and hands each byte to Feed(), which sorts it
 * under mu_ into events, counters or console text and wakes the waiters. Tests take events in
 * arrival order through Next(); the Expect calls are built on it and use up the event they get
 * even when it is of the wrong kind. Sending goes straight to the master under write_mu_, so a
 * test's frame and a responder's answer do not mix. A pipe wakes the reader for shutdown.
 */
#include "tests/support/psu_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace tkrb::test {
namespace {

constexpr char kLf = 0x0A, kCr = 0x0D, kAck = 0x06, kNak = 0x15, kCan = 0x18, kSub = 0x1A;

// Writes to a non-blocking descriptor. When the pty is full, each retry waits up to 10 ms for
// room; the 100 waits are shared by the whole call, so it gives up after about a second without
// room.
void WriteAll(int fd, std::string_view s) {
  std::size_t done = 0;
  int waits = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && waits++ < 100) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 10);
        continue;
      }
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

// The text "OK" becomes seven bytes: 0A 0A 4F 4B 0A 0A 18.
std::string PsuFrameOf(std::string_view text) {
  std::string f{kLf, kLf};
  f += text;
  f += std::string{kLf, kLf, kCan};
  return f;
}

// The descriptors are stored only once both the pty and the pipe exist. An early return therefore
// leaves master_ at -1, ok() false and no thread to join.
PsuControllerSim::PsuControllerSim() {
  int m = -1, s = -1;
  if (::openpty(&m, &s, nullptr, nullptr, nullptr) != 0) return;
  // Bytes go through untouched, as on a serial line.
  termios t{};
  if (::tcgetattr(s, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(s, TCSANOW, &t);
  }
  ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
  ::fcntl(m, F_SETFD, FD_CLOEXEC);
  ::fcntl(s, F_SETFD, FD_CLOEXEC);
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(m);
    ::close(s);
    return;
  }
  master_ = m;
  slave_ = s;
  reader_ = std::thread([this] { Reader(); });
}

PsuControllerSim::~PsuControllerSim() {
  if (reader_.joinable()) {
    const char x = 'x';
    (void)!::write(wake_[1], &x, 1);
    reader_.join();
  }
  // Closed after the join, because the reader polls these descriptors until it ends. After a
  // failed constructor they are all -1 and are skipped.
  for (int fd : {master_, slave_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
}

void PsuControllerSim::Reader() {
  for (;;) {
    pollfd p[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the data, so shutdown does not wait for pending bytes to be read.
    if (p[1].revents) return;
    // A hang-up makes poll() return at once, so without a pause this loop would spin. The pause
    // polls the wake pipe, which lets shutdown cut it short.
    if (!(p[0].revents & POLLIN)) {
      // Hang-up while the board side is between openers: wait a little.
      ::poll(p + 1, 1, 5);
      continue;
    }
    char buf[256];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) continue;
    for (ssize_t i = 0; i < n; ++i) Feed(buf[i]);
  }
}

// The state lives in members, so a command may be split over several reads. Until its CR, every
// byte is command text, even one equal to ACK or NAK.
void PsuControllerSim::Feed(char c) {
  std::optional<std::string> answer;
  {
    std::lock_guard lk(mu_);
    if (in_command_) {
      if (c == kCr) {
        in_command_ = false;
        events_.push_back({Kind::Command, command_});
        // Runs with mu_ held: a responder must not call Next(), ConsoleText() or other methods
        // that lock mu_, or it would deadlock.
        if (responder_) answer = responder_(command_);
      } else {
        command_ += c;
      }
    } else if (c == kSub) {
      in_command_ = true;
      command_.clear();
    } else if (c == kAck) {
      ++acks_;
      events_.push_back({Kind::Ack, {}});
    } else if (c == kNak) {
      ++naks_;
      events_.push_back({Kind::Nak, {}});
    } else {
      console_ += c;
    }
  }
  cv_.notify_all();
  // Sent after mu_ is released, since a full line can hold the write up and waiting tests need
  // that lock.
  if (answer) SendFrame(*answer);
}

void PsuControllerSim::SendRaw(std::string_view bytes) {
  std::lock_guard lk(write_mu_);
  WriteAll(master_, bytes);
}

void PsuControllerSim::SendFrame(std::string_view text) { SendRaw(PsuFrameOf(text)); }

bool PsuControllerSim::SendReport(std::string_view text, int timeout_ms) {
  SendFrame(text);
  return ExpectAck(timeout_ms);
}

std::optional<PsuControllerSim::Event> PsuControllerSim::Next(int timeout_ms) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [this] { return !events_.empty(); }))
    return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

bool PsuControllerSim::ExpectAck(int timeout_ms) {
  const auto e = Next(timeout_ms);
  return e && e->kind == Kind::Ack;
}

bool PsuControllerSim::ExpectNak(int timeout_ms) {
  const auto e = Next(timeout_ms);
  return e && e->kind == Kind::Nak;
}

std::optional<std::string> PsuControllerSim::ExpectCommand(int timeout_ms) {
  const auto e = Next(timeout_ms);
  if (!e || e->kind != Kind::Command) return std::nullopt;
  return e->text;
}

// An event queued before the call counts too, and the one that makes this false is used up.
bool PsuControllerSim::NoEventFor(int ms) { return !Next(ms).has_value(); }

std::string PsuControllerSim::ConsoleText() {
  std::lock_guard lk(mu_);
  return console_;
}

bool PsuControllerSim::WaitConsoleText(std::string_view needle, int timeout_ms) {
  std::unique_lock lk(mu_);
  // Text received before the call also matches; ClearConsoleText() first limits the search to new
  // text.
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                      [&] { return console_.find(needle) != std::string::npos; });
}

void PsuControllerSim::ClearConsoleText() {
  std::lock_guard lk(mu_);
  console_.clear();
}

void PsuControllerSim::OnCommand(Responder responder) {
  std::lock_guard lk(mu_);
  responder_ = std::move(responder);
}

int PsuControllerSim::acks() const {
  std::lock_guard lk(mu_);
  return acks_;
}

int PsuControllerSim::naks() const {
  std::lock_guard lk(mu_);
  return naks_;
}

}  // namespace tkrb::test
