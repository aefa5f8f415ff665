/*
 * Answers interface queries and carries CSME traffic over a kernel socket. Outgoing addresses,
 * registrations and records are turned into fixed byte layouts before setsockopt or sendmsg, and
 * incoming ones are decoded after recvmsg, so the layout of the C++ structs never reaches the
 * kernel. One message holds up to kCsmeMaxRecords records, each in a slot of kCsmeRecordSize
 * bytes. Received counts and lengths are cut to what the buffers hold before they are used.
 * Failures are reported through return values and errno.
 */
#include "board/hw/hw_csme.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace board {

// Both backends ask the kernel about their own interfaces; the simulated
// board overrides what it simulates.
std::unique_ptr<CsmeService> Board::OpenCsme() { return hw::OpenHwCsme(); }

int Board::InterfaceIndex(std::string_view ifname, std::uint32_t* index) {
  // IFNAMSIZ includes the terminating zero, so a name may have at most 15 characters. Longer ones
  // are refused instead of being cut to the name of another interface.
  if (index == nullptr || ifname.size() >= IFNAMSIZ) {
    errno = EINVAL;
    return -1;
  }
  const unsigned i = if_nametoindex(std::string(ifname).c_str());
  // Valid indexes start at 1. On 0, if_nametoindex has already set errno and *index is left alone.
  if (i == 0) return -1;
  *index = i;
  return 0;
}

int Board::InterfaceMac(std::string_view ifname, MacAddress* mac) {
  if (mac == nullptr || ifname.size() >= IFNAMSIZ) {
    errno = EINVAL;
    return -1;
  }
  // The socket is needed only to issue the ioctl; nothing is sent or received on it.
  const int fd = ::socket(AF_PACKET, SOCK_RAW, 0);
  if (fd < 0) return -1;
  ifreq req{};
  // The name is shorter than the field and req starts zeroed, so the copy ends up terminated.
  std::memcpy(req.ifr_name, ifname.data(), ifname.size());
  const int rc = ::ioctl(fd, SIOCGIFHWADDR, &req);
  // Saved because the close below may change errno, which the caller needs to learn why the query
  // failed.
  const int err = errno;
  ::close(fd);
  if (rc != 0) {
    errno = err;
    return -1;
  }
  std::memcpy(mac->data(), req.ifr_hwaddr.sa_data, 6);
  return 0;
}

}  // namespace board

namespace board::hw {
namespace {

// Writes the low byte first on any host: 0x1234 becomes 34 12. Put32 and the two readers use the
// same order.
void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t Get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

class HwCsme final : public CsmeService {
 public:
  explicit HwCsme(int fd) : fd_(fd) {}
  ~HwCsme() override { Close(); }

  int Register(const CsmeRegistration& reg) override {
    const CsmeRegistrationBytes b = EncodeCsmeRegistration(reg);
    return ::setsockopt(fd_, kCsmeOptionLevel, kCsmeOptionRegister, b.data(), b.size());
  }

  int Send(const CsmeSockAddr& to, std::span<const CsmeRecord> records) override {
    // The arrays below have kCsmeMaxRecords slots, so this check is what keeps the loop within
    // them.
    if (records.size() > kCsmeMaxRecords) {
      errno = EMSGSIZE;
      return -1;
    }
    CsmeAddrBytes addr = EncodeCsmeAddr(to);
    std::uint8_t bufs[kCsmeMaxRecords][kCsmeRecordSize];
    iovec iov[kCsmeMaxRecords];
    // Each record gets a full-size slot of its own, however few words it has. The receiver can
    // thus find record i at i * kCsmeRecordSize.
    for (std::size_t i = 0; i < records.size(); ++i) {
      EncodeCsmeRecord(records[i], std::span<std::uint8_t, kCsmeRecordSize>(bufs[i], kCsmeRecordSize));
      iov[i] = {bufs[i], kCsmeRecordSize};
    }
    msghdr m{};
    m.msg_name = addr.data();
    m.msg_namelen = addr.size();
    m.msg_iov = iov;
    m.msg_iovlen = records.size();
    // MSG_DONTWAIT makes a full queue fail at once instead of blocking the caller. Success is 0,
    // not the number of bytes sent.
    return ::sendmsg(fd_, &m, MSG_DONTWAIT) < 0 ? -1 : 0;
  }

  int WaitReadable(int timeout_ms) override {
    pollfd p{fd_, POLLIN, 0};
    const int rc = ::poll(&p, 1, timeout_ms);
    // A result of 1 can also mean an error or hangup on the socket, which the following Receive
    // then reports.
    return rc < 0 ? -1 : (rc > 0 ? 1 : 0);
  }

  long Receive(CsmeSockAddr* from, std::span<CsmeRecord> recs, std::uint32_t* count) override {
    *count = 0;
    CsmeAddrBytes addr{};
    // The receiving thread's own buffers, made at its first receive: as a
    // thread_local array they would sit in the static TLS block that every
    // thread of the process carries and zeroes at its start (each tick
    // timer expiry starts one).
    struct RecvBufs {
      std::uint8_t b[kCsmeMaxRecords][kCsmeRecordSize];
    };
    static thread_local std::unique_ptr<RecvBufs> t_bufs;
    if (!t_bufs) t_bufs = std::make_unique<RecvBufs>();
    auto& bufs = t_bufs->b;
    iovec iov[kCsmeMaxRecords];
    for (std::size_t i = 0; i < kCsmeMaxRecords; ++i) iov[i] = {bufs[i], kCsmeRecordSize};
    std::uint32_t filled = 0;
    msghdr m{};
    m.msg_name = addr.data();
    m.msg_namelen = addr.size();
    m.msg_iov = iov;
    m.msg_iovlen = kCsmeMaxRecords;
    // The service reports the record count in this word.
    m.msg_control = &filled;
    m.msg_controllen = 0;
    // With MSG_TRUNC the result is the message's real length, which can exceed the buffers. That
    // is why it is cut to their size before being used as a byte count.
    const long n = ::recvmsg(fd_, &m, MSG_TRUNC);
    if (n <= 0) return n;
    *from = DecodeCsmeAddr(addr);
    const std::size_t have = std::min<std::size_t>(static_cast<std::size_t>(n), sizeof bufs);
    const std::uint32_t limit = static_cast<std::uint32_t>(std::min(recs.size(), kCsmeMaxRecords));
    // The reported count is bounded by the caller's span as well as by the slots. It stays 0 if
    // the service leaves the word untouched.
    const std::uint32_t c = std::min(filled, limit);
    for (std::uint32_t i = 0; i < c; ++i) {
      const std::size_t off = i * kCsmeRecordSize;
      // Finds how much of slot i was received. With one full record and 10 more bytes, the second
      // gets a length of 10, which decodes to the 8-byte header and at most one word; later ones
      // get 0 and decode as empty.
      const std::size_t len = have > off ? std::min(have - off, kCsmeRecordSize) : 0;
      DecodeCsmeRecord(std::span<const std::uint8_t>(bufs[i], len), &recs[i]);
    }
    *count = c;
    return n;
  }

  int Close() override {
    // Makes a second call harmless, so the destructor can run after an explicit Close.
    if (fd_ < 0) return 0;
    const int rc = ::close(fd_);
    // Cleared even if close reported an error, since Linux has released the number by then and
    // another file may already use it.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace

CsmeAddrBytes EncodeCsmeAddr(const CsmeSockAddr& a) {
  CsmeAddrBytes b{};
  Put16(&b[0], a.family);
  // The protocol is the one field stored most significant byte first, as network order requires;
  // 0x889B becomes 88 9B. DecodeCsmeAddr must mirror this.
  b[2] = static_cast<std::uint8_t>(a.protocol >> 8);
  b[3] = static_cast<std::uint8_t>(a.protocol);
  Put32(&b[4], a.ifindex);
  std::copy(a.dst.begin(), a.dst.end(), &b[8]);
  std::copy(a.src.begin(), a.src.end(), &b[14]);
  Put16(&b[20], a.kind);
  Put16(&b[22], a.channel);
  return b;
}

CsmeSockAddr DecodeCsmeAddr(std::span<const std::uint8_t, kCsmeAddressSize> b) {
  CsmeSockAddr a;
  a.family = Get16(&b[0]);
  a.protocol = static_cast<std::uint16_t>(b[2] << 8 | b[3]);
  a.ifindex = Get32(&b[4]);
  std::copy(&b[8], &b[14], a.dst.begin());
  std::copy(&b[14], &b[20], a.src.begin());
  a.kind = Get16(&b[20]);
  a.channel = Get16(&b[22]);
  return a;
}

CsmeRegistrationBytes EncodeCsmeRegistration(const CsmeRegistration& r) {
  CsmeRegistrationBytes b{};
  std::copy(r.dsp_mac.begin(), r.dsp_mac.end(), b.begin());
  // The index sits on a 4-byte boundary. Bytes 6 and 7 before it, and the three after the flag,
  // stay zero.
  Put32(&b[8], r.ifindex);
  b[12] = r.no_ack ? 1 : 0;
  return b;
}

void EncodeCsmeRecord(const CsmeRecord& r, std::span<std::uint8_t, kCsmeRecordSize> out) {
  // Needed because callers pass buffers with old contents; the slots in Send are uninitialized,
  // and their unused tails go to the kernel.
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  out[0] = r.seq;
  out[1] = r.length;
  out[2] = r.cls;
  out[3] = r.type;
  Put16(&out[4], r.fcode);
  // The count is cut before it is written, so the header never announces more words than follow
  // it.
  const std::uint16_t wc = static_cast<std::uint16_t>(std::min<std::size_t>(r.word_count, kCsmeMaxWords));
  Put16(&out[6], wc);
  for (std::size_t i = 0; i < wc; ++i) Put16(&out[8 + 2 * i], r.words[i]);
}

void DecodeCsmeRecord(std::span<const std::uint8_t> avail, CsmeRecord* r) {
  *r = CsmeRecord{};
  // Without the full 8-byte header nothing is read, and the record keeps its default values.
  if (avail.size() < 8) return;
  r->seq = avail[0];
  r->length = avail[1];
  r->cls = avail[2];
  r->type = avail[3];
  r->fcode = Get16(&avail[4]);
  // Counts only whole words after the header: 12 bytes give (12 - 8) / 2 = 2, and an odd last byte
  // is ignored.
  const std::size_t present = std::min((avail.size() - 8) / 2, kCsmeMaxWords);
  const std::size_t wc = std::min<std::size_t>(Get16(&avail[6]), present);
  r->word_count = static_cast<std::uint16_t>(wc);
  for (std::size_t i = 0; i < wc; ++i) r->words[i] = Get16(&avail[8 + 2 * i]);
}

std::unique_ptr<CsmeService> OpenHwCsme() {
  // The kernel expects a protocol in network order here, hence htons. The HwCsme built below
  // closes the socket.
  const int fd = ::socket(kCsmeFamily, SOCK_RAW, htons(kCsmeProtocol));
  if (fd < 0) return nullptr;
  return std::make_unique<HwCsme>(fd);
}

}  // namespace board::hw
