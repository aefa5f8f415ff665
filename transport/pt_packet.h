// The packet of the signalling transport: the 14-byte header, the class/sub
// and flag vocabulary, the one sequence counter, the checksum and the keyed
// 16-bit authentication code with the rules that choose its key address.
//
// Header (16-bit fields big-endian): version, node type, class/sub, flags,
// payload length, sequence, reference, checksum, authentication code; the
// payload follows. Every function that reads a packet is given the bytes
// available and reads nothing past them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "transport/pt_auth_keys.h"
#include "transport/pt_node.h"

inline constexpr int PT_PKT_HDR_SIZE = 14;
inline constexpr int PT_PKT_MAX = 1020;
inline constexpr int PT_PKT_MAX_PAYLOAD = PT_PKT_MAX - PT_PKT_HDR_SIZE;  // 1006
inline constexpr std::uint8_t PT_PKT_VERSION = 0x12;
inline constexpr std::uint8_t PT_NODE_TYPE_BOARD = 0x2C;   // class 2, sub 12
inline constexpr std::uint8_t PT_NODE_TYPE_SERVER = 0x21;  // class 2, sub 1
inline constexpr std::uint16_t PT_PKT_NO_REF = 0xFFFF;
// Payload bytes covered by a short-coverage authentication code.
inline constexpr int PT_PKT_SHORT_COVER = 9;

// Flags.
inline constexpr std::uint8_t PT_PKT_F_ACK = 0x01;
inline constexpr std::uint8_t PT_PKT_F_NAK = 0x02;
inline constexpr std::uint8_t PT_PKT_F_REQ_ACK = 0x04;
inline constexpr std::uint8_t PT_PKT_F_MCAST = 0x08;
inline constexpr std::uint8_t PT_PKT_F_ECHO_REQ = 0x10;
inline constexpr std::uint8_t PT_PKT_F_ECHO_REP = 0x20;
inline constexpr std::uint8_t PT_PKT_F_OPTION = 0x40;
inline constexpr std::uint8_t PT_PKT_F_SHORT_AUTH = 0x80;

// Send options (ptPktSend): send from the multicast socket; seal with the
// probe's last response address.
inline constexpr std::uint32_t PT_SEND_OPT_MCAST_SOCK = 0x01;
inline constexpr std::uint32_t PT_SEND_OPT_RESP_KEY = 0x08;

// Option payload family of the NAT probe, and its element of the sender's
// own address.
inline constexpr std::uint8_t PT_OPT_FAMILY_PROBE = 1;
inline constexpr std::uint8_t PT_OPT_TAG_OWN_ADDR = 1;

struct PtPktHeader {
  std::uint8_t ucVersion;
  std::uint8_t ucNodeType;
  std::uint8_t ucClassSub;
  std::uint8_t ucFlags;
  std::uint16_t wLength;
  std::uint16_t wSeq;
  std::uint16_t wRef;
  std::uint16_t wChecksum;
  std::uint16_t wAuth;
};

void ptPktHeaderEncode(const PtPktHeader& h, std::uint8_t* out);
// False when fewer than 14 bytes are given.
bool ptPktHeaderDecode(const std::uint8_t* pkt, std::size_t size, PtPktHeader* h);

// The transport's copy of the board's own IPv4 address (host order), taken
// when the transport starts.
extern std::atomic<std::uint32_t> g_dwPtOwnIp;

// --- header from a send request (an address+data queue message) ---

// 0 or -1: -1 for a null node or request, a request that is not a whole
// address+data message, a payload the node cannot hold, or a class or sub
// of 0 (the header is then written and the sequence number taken, but the
// packet must not be sent).
int ptPktBuildHeader(PtPktNode* node, const void* request, std::uint8_t flags, std::uint16_t reference);
std::uint8_t ptPktNodeType(const void* request, std::uint8_t flags);
std::uint8_t ptPktClassSub(const void* request);
// 1 for an ACK or NAK request (codes 14..17 with 2 data bytes), and then
// *payload_len = 0; else 0.
int ptPktIsAckNak(const void* request, std::uint16_t* payload_len);

// The sequence counter: 1, 2, ... 0xFFFE, 0, 1, ...; never 0xFFFF.
std::uint16_t ptPktNextSeq();
std::uint16_t ptPktCurSeq();
// Sets the counter (start of the transport, tests).
void ptPktSetSeq(std::uint16_t value);

// --- checksum and authentication code, as numbers (stored big-endian) ---

// 0 for a null packet or one whose payload length reaches past size.
std::uint16_t ptPktChecksum(const std::uint8_t* pkt, std::size_t size);
int ptPktSetChecksum(PtPktNode* node);
// key_addr in network byte order; full is the complement of flag 0x80.
std::uint16_t ptPktAuthCode(const std::uint8_t* pkt, std::size_t size, std::uint32_t key_addr, int full);
// Chooses the send-side key address and writes the code; the checksum must
// be written first.
int ptPktSetAuthCode(PtPktNode* node, std::uint32_t options);

// What the key-address rules look at besides the packet (host order).
struct PtKeyState {
  std::uint32_t own_ip;
  bool probe_enabled;
  std::uint32_t mapped_ip;     // 0 while none is known
  std::uint32_t last_resp_ip;  // the probe's last response address
};
PtKeyState ptPktKeyStateNow();
// Key addresses, network order. The receive side's is the source address as
// seen, except for the fixed keys and the probe's stated own address.
std::uint32_t ptPktSendKeyAddr(const std::uint8_t* pkt, std::size_t size, std::uint32_t options,
                               const PtKeyState& st, const PtAuthKeys& keys);
std::uint32_t ptPktRecvKeyAddr(const std::uint8_t* pkt, std::size_t size, std::uint32_t src_ip,
                               const PtAuthKeys& keys);

// --- the authentication code's building blocks (16-bit words) ---

struct PtAuthRegs {
  std::uint16_t X, Y, V, W, S, T;
  std::uint16_t A, B, C, D;
};
void ptAuthMul(std::uint16_t x, std::uint16_t y, std::uint16_t* upper, std::uint16_t* lower);
std::uint16_t ptAuthMul1(std::uint16_t x, std::uint16_t y);
std::uint16_t ptAuthMul2(std::uint16_t x, std::uint16_t y);
std::uint16_t ptAuthMul2a(std::uint16_t x, std::uint16_t y);
// Replaces bytes 0x00 and 0xFF of j and k; returns P.
std::uint8_t ptAuthByt(std::uint16_t* j, std::uint16_t* k);
// The per-packet key pair from the header and the key address (network
// order).
void ptAuthKey(const std::uint8_t* hdr, std::uint32_t key_addr, std::uint16_t* j, std::uint16_t* k);
void ptAuthPrelude(PtAuthRegs* r, std::uint16_t j, std::uint16_t k);
void ptAuthSetMasks(PtAuthRegs* r, const PtAuthKeys& keys);
void ptAuthStep(PtAuthRegs* r, std::uint16_t m);
std::uint16_t ptAuthResult(const PtAuthRegs* r);
