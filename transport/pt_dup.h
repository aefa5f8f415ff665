// The receive path's duplicate filter: per source (IPv4 address and UDP
// port) the latest acknowledged packet, remembered for 3000 ms. Touched
// only by the receive thread.
#pragma once

#include <cstdint>

inline constexpr int PT_DUP_HOLD_MS = 3000;
inline constexpr int PT_DUP_POOL = 3;

// Empties both buckets and refills the pool.
void ptDupInit();
// Does nothing: records stay until the next ptDupInit.
void ptDupExit();
// 1 when (source, sequence, checksum) repeats the source's latest packet
// within 3000 ms, else 0; the packet becomes the source's latest.
// Address and port as received (network order), sequence and checksum in
// host order.
int ptDupCheck(std::uint32_t src_ip, std::uint16_t src_port, std::uint16_t seq, std::uint16_t checksum);

// 1 when ptDupCheck would answer 1, without recording or ageing anything:
// the receive path records a packet only once it was delivered.
int ptDupSeen(std::uint32_t src_ip, std::uint16_t src_port, std::uint16_t seq, std::uint16_t checksum);

// Test seams: the wall clock the filter reads (null restores the real
// one), and what it holds.
struct PtDupTime {
  std::int64_t sec;
  std::int32_t usec;
};
using PtDupClock = PtDupTime (*)();
void ptDupSetClock(PtDupClock clock);
struct PtDupInfo {
  int records[2];  // live records per bucket, head included
  int pool_free;   // pool records on the free list
  int heap_live;   // heap records in the chains
};
PtDupInfo ptDupGetInfo();
