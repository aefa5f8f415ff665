// Start and stop of the signalling transport, and its receive side: the
// two UDP sockets and ptPktRxThread, which checks every datagram, answers
// acknowledgement requests, filters duplicates, hands packets on by class
// and runs every timer callback of the transport.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// Bit 0 of the flags: remote IP mode (the NAT probe is on).
inline constexpr std::uint32_t PT_KTS_FLAG_REMOTE = 1;

// Starts the transport: 0 (also when already started), or -1.
int ptKTSProtInitialize(std::uint32_t flags);
// Stops a started transport. 0.
int ptKTSProtTerminate();

int ptPktRxStart(std::uint32_t flags);
int ptPktRxStop();

int ptSockOpenUnicast(std::uint16_t port);
int ptSockOpenMulticast();
void ptSockCloseMulticast();

// Descriptors of the two sockets (-1 when closed).
int ptPktUcastSocket();
// Starts a transport thread (priority 8, 256 KiB stack) with the start
// flags as its argument; false when it could not be created.
bool ptPktStartThread(pthread_t* t, void* (*fn)(void*), std::uint32_t flags);
int ptPktMcastSocket();
// Gives up the caller's copy of the shared unicast socket; the socket is
// closed here only when the receive thread is not running (else its stop
// closes it after joining the thread).
void ptPktCloseSharedUnicast(std::atomic<int>* copy);

// Version byte of the last valid unicast packet from the call server.
std::uint8_t ptPktPeerVersion();
// The board's own MAC as copied at start.
const std::uint8_t* ptPktOwnMac();

// Handles one received datagram (bytes as received, source address and
// port in network order, the socket it came on). Receive thread only;
// tests call it directly.
void ptPktRxHandle(const std::uint8_t* pkt, int len, std::uint32_t src_ip, std::uint16_t src_port, int sock);

// What the receive side did, for tests and the console.
struct PtRxCounters {
  std::uint64_t received;
  std::uint64_t invalid;
  std::uint64_t duplicates;
  std::uint64_t delivered;
  std::uint64_t refused;  // deliveries the queue refused (left unacknowledged)
};
PtRxCounters ptPktRxCounters();
