// The transport's send side: the send thread on "/msg/prottx", packet
// build and send under the send lock, reliable delivery with
// retransmission, and the options of the shared sockets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transport/pt_node.h"

// Retransmission schedule: first resend after 300 ms, then intervals of
// 170, 190, 210 ms; dropped 230 ms after the last resend.
inline constexpr std::uint32_t PT_RETX_FIRST_MS = 300;
inline constexpr std::uint16_t PT_RETX_BASE_INTERVAL = 150;
inline constexpr std::uint16_t PT_RETX_STEP_MS = 20;
inline constexpr std::uint16_t PT_RETX_RETRIES = 4;

// Sets the IP type-of-service byte (DSCP << 2) on the unicast and the
// multicast socket; failures are ignored. Always 0.
int ptSockSetTos(std::uint8_t tos);
int ptKTSProtSetTos(std::uint8_t tos);
// The unicast socket's bound port as stored (network order), or 0xFFFF.
std::uint16_t ptSockGetLocalPort();

// Starts the send side once the receive side runs: 0 or -1.
int ptPktTxStart(std::uint32_t flags);
// Stops the send thread (joined), closes its handles and the shared
// unicast socket, destroys the send lock and the store. 0.
int ptPktTxStop();
// Forgets the send side's copies of the shared sockets: the receive side
// is closing them.
void ptPktTxForgetSockets();

// Builds, seals and sends one packet from an address+data request: 0, or
// -1 when nothing was sent (null request, no node, no destination, header
// refused). Options: PT_SEND_OPT_*.
int ptPktSend(const void* request, std::uint8_t flags, std::uint32_t options);
// One queue message of "/msg/prottx": 1 for the stop order, else 0.
int ptPktTxDispatch(const void* msg);

// ACK and NAK from the receive thread, sequence in the stored form.
int ptTimerAck(std::uint16_t seq, std::uint32_t peer);
int ptTimerNak(std::uint16_t seq, std::uint32_t peer);
// True when a packet with that sequence key waits for an acknowledgement
// from this address and port (host order): only its destination may end
// or hasten it. Receive thread only.
bool ptPktPendingFrom(std::uint16_t seq, std::uint32_t ip, std::uint16_t port);
// The retransmission timer's callback.
int ptPktRetransmit(std::int32_t id, std::uint32_t value, void* object);

// Observation for tests and the console: reliable packets given up after
// their last retransmission, and datagrams sent.
// Every reliable packet ends acknowledged or given up (after its last
// retransmission, or at once when its timer could not start).
struct PtTxCounters {
  std::uint64_t given_up;
  std::uint64_t datagrams;
  std::uint64_t acked;
};
PtTxCounters ptPktTxCounters();

// Test seam: when set, every datagram the transport would send (packet,
// length, destination address and port in host order, the node's send
// flags) goes to seam instead of a socket.
using PtXmitSeam = void (*)(const std::uint8_t* pkt, std::size_t len, std::uint32_t ip, std::uint16_t port,
                            std::uint16_t send_flags);
void ptPktSetXmitSeam(PtXmitSeam seam);
