// A scripted TFTP server for the download tests, run inside the download
// clock's sleep: every 10 ms poll of the client gives it one turn, on a
// clock that moves only then. The tests run in a network namespace of
// their own, so it holds port 69 on loopback.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mgmt/download_clock.h"
#include "mgmt/tftp.h"

namespace tftp_peer {

inline std::uint64_t g_now = 0;
inline std::function<void()> g_turn;
inline std::vector<std::string> g_log;

inline std::uint64_t Now() { return g_now; }
inline void Sleep(int ms) {
  g_now += static_cast<std::uint64_t>(ms);
  if (g_turn) g_turn();
}
inline void Log(const char* line) { g_log.emplace_back(line); }

inline int UdpSocket(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  return fd;
}

using Bytes = std::vector<std::uint8_t>;

struct Received {
  std::uint64_t at;
  Bytes packet;
};

// A CRC-variant (or plain) server: answers the request from a port of its
// own, sends block n + 1 on the ACK of block n, and lets a test change any
// DATA packet before it goes out (or drop it).
class Server {
 public:
  explicit Server(std::string file, bool crc = true) : file_(std::move(file)), crc_(crc) {
    listen_ = UdpSocket(TFTP_SERVER_PORT);
    xfer_ = UdpSocket(0);
    g_turn = [this] { Turn(); };
  }
  ~Server() {
    g_turn = nullptr;
    close(listen_);
    close(xfer_);
  }
  // Called with the block number, its packet and how often that block was
  // sent before; false drops the packet.
  std::function<bool(int block, Bytes& packet, int sent_before)> edit;
  bool silent = false;
  int error_code = -1;  // answer the request with ERROR
  std::vector<Received> requests, acks, errors, others;

  Bytes Data(int block) const {
    const std::size_t off = static_cast<std::size_t>(block - 1) * TFTP_BLOCK;
    const std::size_t len = off >= file_.size() ? 0 : std::min<std::size_t>(TFTP_BLOCK, file_.size() - off);
    Bytes p = {0, 3, static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block)};
    const auto* d = reinterpret_cast<const std::uint8_t*>(file_.data()) + off;
    if (crc_) {
      const std::uint32_t c = TftpCrc32(d, len);
      for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<std::uint8_t>(c >> s));
    }
    p.insert(p.end(), d, d + len);
    return p;
  }
  void Send(int fd, const Bytes& p) {
    sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&client_), sizeof client_);
  }
  void SendBlock(int block) {
    Bytes p = Data(block);
    const int before = sent_[block]++;
    if (edit && !edit(block, p, before)) return;
    Send(xfer_, p);
    last_ = block;
  }
  void Turn() {
    for (int fd : {listen_, xfer_}) {
      std::uint8_t b[2048];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      for (ssize_t n; (n = recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl)) > 0; fl = sizeof from) {
        Received r{g_now, Bytes(b, b + n)};
        client_ = from;
        if (fd == listen_ && b[1] == 1) {
          requests.push_back(r);
          if (silent) continue;
          if (error_code >= 0) Send(xfer_, {0, 5, 0, static_cast<std::uint8_t>(error_code), 'x', 0});
          else SendBlock(1);
        } else if (b[1] == 4) {
          acks.push_back(r);
          const int block = b[2] << 8 | b[3];
          // A repeated ACK of the block before the last sent asks for it again.
          if ((block == last_ || block + 1 == last_) && static_cast<std::size_t>(block) * TFTP_BLOCK <= file_.size())
            SendBlock(block + 1);
        } else if (b[1] == 5) {
          errors.push_back(r);
        } else {
          others.push_back(r);
        }
      }
    }
  }
  std::vector<int> AckedBlocks() const {
    std::vector<int> v;
    for (const auto& a : acks) v.push_back(a.packet[2] << 8 | a.packet[3]);
    return v;
  }
  sockaddr_in client_{};
  int xfer_ = -1;

 private:
  std::string file_;
  bool crc_;
  int listen_ = -1;
  int last_ = 0;
  std::map<int, int> sent_;
};


inline std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 512);
  return s;
}

}  // namespace tftp_peer
