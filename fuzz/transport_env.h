// The transport as the receive thread sees it, for the fuzz programs: started
// in the process's own namespaces, its receive thread stopped (the target
// calls what that thread calls), a stepped timer clock, and every datagram
// it would send taken by a capture instead of a socket.
#pragma once

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/runtime_params.h"
#include "transport/pt_auth_keys.h"
#include "transport/pt_kts_prot.h"
#include "transport/pt_msg.h"
#include "transport/pt_msgq.h"
#include "transport/pt_packet.h"
#include "transport/pt_send.h"
#include "transport/pt_timer.h"

namespace fuzz::transport {

inline const std::uint32_t kOwn = inet_addr("127.0.0.1");
inline const std::uint32_t kServer = inet_addr("127.0.0.2");
inline const std::uint32_t kOther = inet_addr("127.0.0.3");
inline const std::uint32_t kFar = inet_addr("10.20.30.40");

// A source address chosen by two input bits.
inline std::uint32_t Source(std::uint8_t bits) {
  switch (bits & 3) {
    case 0: return kServer;
    case 1: return kOther;
    case 2: return kOwn;
    default: return kFar;
  }
}

inline std::atomic<std::int64_t> g_ms{1'000'000};
inline PtTimeVal Clock() {
  const std::int64_t ms = g_ms.load();
  return {ms / 1000, static_cast<std::int32_t>((ms % 1000) * 1000)};
}

struct Sent {
  Bytes pkt;
  std::uint32_t ip;
  std::uint16_t port;
};
inline std::mutex g_sent_mu;
inline std::vector<Sent> g_sent;

inline void Capture(const std::uint8_t* pkt, std::size_t len, std::uint32_t ip, std::uint16_t port, std::uint16_t) {
  std::lock_guard lk(g_sent_mu);
  if (g_sent.size() < 256) g_sent.push_back({Bytes(pkt, pkt + len), ip, port});
}

inline PtMsgQHandle g_app = -1;

// Everything the transport sent and posted since the last call is checked
// and dropped: each datagram is a whole packet whose checksum holds.
inline void Drain() {
  std::vector<Sent> sent;
  {
    std::lock_guard lk(g_sent_mu);
    sent.swap(g_sent);
  }
  for (const Sent& s : sent) {
    if (s.pkt.size() < PT_PKT_HDR_SIZE || s.pkt.size() > PT_PKT_MAX) Fail("a datagram of a bad length was sent");
    const std::size_t payload = static_cast<std::size_t>(s.pkt[4] << 8 | s.pkt[5]);
    if (payload + PT_PKT_HDR_SIZE != s.pkt.size()) Fail("a sent packet's length field is not its length");
    const std::uint16_t ck = static_cast<std::uint16_t>(s.pkt[10] << 8 | s.pkt[11]);
    if (ck != ptPktChecksum(s.pkt.data(), s.pkt.size())) Fail("a sent packet's checksum does not hold");
  }
  std::uint8_t buf[PT_MSGQ_MAX_MSG];
  for (int i = 0; i < 512 && ptMsgQReceive(g_app, buf, sizeof buf) > 0; ++i) {
  }
}

// Moves the clock on and runs the transport's timers, as the receive
// thread does between its waits.
inline void Step(std::uint32_t ms) {
  g_ms += ms;
  ptTimerRun();
}

inline void Start(std::uint32_t flags) {
  Isolate();
  g_dwOwnIp = kOwn;
  g_dwServerIp = kServer;
  ptTimerSetClock(Clock);
  ptPktSetXmitSeam(Capture);
  if (ptKTSProtInitialize(flags) != 0) Fail("the transport does not start");
  // Its receive thread ends on the stop order; the target is its stand-in.
  const PtMsgQHandle rx = ptMsgQOpen(PT_MSGQ_OBJ_PROT_RX, PT_MSGQ_MODE_WRITE, 0);
  if (rx < 0 || ptMsgPostWords(rx, 5, 0, 0, PT_MSG_STOP_MARK1, PT_MSG_STOP_MARK2) != 0)
    Fail("cannot stop the receive thread");
  usleep(200000);
  g_app = ptMsgQOpen(PT_MSGQ_OBJ_APP_MAIN, PT_MSGQ_MODE_READ_NB, 0);
  if (g_app < 0) Fail("cannot open the application's queue");
}

// Writes the checksum and the authentication code of packet p as a peer at
// key_net would (coverage as its short-coverage flag says).
inline void Reseal(Bytes* p, std::uint32_t key_net) {
  std::uint8_t* d = p->data();
  d[10] = d[11] = d[12] = d[13] = 0;
  const std::uint16_t ck = ptPktChecksum(d, p->size());
  d[10] = static_cast<std::uint8_t>(ck >> 8);
  d[11] = static_cast<std::uint8_t>(ck);
  const std::uint32_t key = ptPktRecvKeyAddr(d, p->size(), key_net, ptAuthKeys());
  const std::uint16_t a = ptPktAuthCode(d, p->size(), key, (d[3] & PT_PKT_F_SHORT_AUTH) ? 0 : 1);
  d[12] = static_cast<std::uint8_t>(a >> 8);
  d[13] = static_cast<std::uint8_t>(a);
}

// A packet sealed as a peer at key_net would seal it.
inline Bytes Seal(std::uint8_t node, std::uint8_t cs, std::uint8_t flags, std::uint16_t seq, const Bytes& payload,
                  std::uint32_t key_net, std::uint8_t version = PT_PKT_VERSION) {
  Bytes p(PT_PKT_HDR_SIZE + payload.size());
  PtPktHeader h{version, node, cs, flags, static_cast<std::uint16_t>(payload.size()), seq, PT_PKT_NO_REF, 0, 0};
  ptPktHeaderEncode(h, p.data());
  std::copy(payload.begin(), payload.end(), p.begin() + PT_PKT_HDR_SIZE);
  const std::uint16_t ck = ptPktChecksum(p.data(), p.size());
  p[10] = static_cast<std::uint8_t>(ck >> 8);
  p[11] = static_cast<std::uint8_t>(ck);
  const std::uint32_t key = ptPktRecvKeyAddr(p.data(), p.size(), key_net, ptAuthKeys());
  const std::uint16_t a = ptPktAuthCode(p.data(), p.size(), key, (flags & PT_PKT_F_SHORT_AUTH) ? 0 : 1);
  p[12] = static_cast<std::uint8_t>(a >> 8);
  p[13] = static_cast<std::uint8_t>(a);
  return p;
}

// An IPKTS message: 9-byte header (code at 6, body length at 7..8), body.
inline Bytes Ipkts(std::uint8_t code, const Bytes& body) {
  Bytes m(9 + body.size());
  m[6] = code;
  m[7] = static_cast<std::uint8_t>(body.size() >> 8);
  m[8] = static_cast<std::uint8_t>(body.size());
  std::copy(body.begin(), body.end(), m.begin() + 9);
  return m;
}

}  // namespace fuzz::transport
