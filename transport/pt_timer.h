// The transport's timer service: every time-out of the transport in one
// list ordered by expiry. It fires nothing by itself: the receive thread
// calls ptTimerRun between its socket waits, so every callback runs there,
// up to one wait after its expiry.
//
// Retransmission timers (value 0xCAFE0000 + a packet's sequence key, object
// its stored packet) of one destination stay together in the list, which
// keeps one reliable packet per destination in flight; insertion kinds 1
// and 2 and the acknowledgement operations keep that chain.
#pragma once

#include <cstdint>

#include "transport/pt_node.h"

// Timer id of no timer, and the result of a failed start.
inline constexpr std::int32_t PT_TIMER_NONE = -256;
// Overflow marks put on a timer's id.
inline constexpr std::int32_t PT_TIMER_MARK_DROP = -15;       // drop at expiry, unsent
inline constexpr std::int32_t PT_TIMER_MARK_LAST_SEND = -14;  // send once more, then drop
inline constexpr std::int32_t PT_TIMER_MARK_NO_RETRY = -13;   // send, allow no further retries

inline constexpr std::uint32_t PT_TIMER_RETX = 0xCAFE0000;
inline constexpr int PT_TIMER_POOL = 60;

// Insertion kinds: 0 by expiry; 1 a new reliable packet (chained behind a
// pending one of its destination); 2 a restarted retransmission timer (the
// destination's timers due no later move behind it).
inline constexpr int PT_TIMER_KIND_PLAIN = 0;
inline constexpr int PT_TIMER_KIND_CHAIN = 1;
inline constexpr int PT_TIMER_KIND_RESTART = 2;
// Insertion results.
inline constexpr int PT_TIMER_PLACED = 1;           // kind 0
inline constexpr int PT_TIMER_CHAINED = 2;          // kind 1, behind a pending timer of its destination
inline constexpr int PT_TIMER_CHAIN_PLACED = 3;     // kind 1, by its expiry
inline constexpr int PT_TIMER_RESTART_MOVED = 4;    // kind 2, with earlier timers moved behind it
inline constexpr int PT_TIMER_RESTART_PLACED = 5;   // kind 2, by its expiry

using PtTimerCallback = int (*)(std::int32_t id, std::uint32_t value, void* object);

// 0; a second call does nothing. Opens the notice handles (write mode on
// objects 5, 4, 0 and 1) when the queue table is up.
int ptTimerInit();
void ptTimerDestroy();

// The timer id, or -256 (not initialised, neither notice queue nor
// callback, no record, a kind other than 0..2). queue_index names an
// object whose notice handle is open, or -1. *insert_result: 0, then the
// insertion's result. Kinds 1 and 2 take a stored packet as object.
std::int32_t ptTimerStart(std::uint32_t duration_ms, std::uint32_t value, void* object, int queue_index,
                          PtTimerCallback callback, int kind, int* insert_result);
// 0, or -1 (not initialised, empty, no such id).
int ptTimerStop(std::int32_t id);
int ptTimerStopAll();
// Fires every due timer: the notice is posted, then the callback is called
// without the timer lock. Receive thread only.
void ptTimerRun();

// ACK: the first retransmission timer of that sequence key is removed and
// its packet handed out (null when none: -1); with release 1 the same
// destination's next packets are made due at once.
int ptTimerAckSeq(std::uint16_t seq, std::uint32_t peer, int release, PtPktNode** packet);
// NAK: that timer moves to the head of the list, due now.
int ptTimerNakSeq(std::uint16_t seq, std::uint32_t peer);
// 0, or -1 for a mode above 3.
int ptTimerSetOverflow(int mode, std::uint32_t limit);

// Sleeps ms milliseconds (not resumed after a signal).
void ptSleepMs(std::uint32_t ms);

// Expiry notices carry the timer's object as a 32-bit reference, the same
// on every build; ptTimerObjOf gives the object back while the reference
// is among the last 64 handed out (else null).
std::uint32_t ptTimerObjRef(void* object);
void* ptTimerObjOf(std::uint32_t ref);

// Time of the service: seconds and microseconds of a monotonic clock, so
// that setting the wall clock moves no pending expiry.
struct PtTimeVal {
  std::int64_t sec;
  std::int32_t usec;
};
// Test seam: the clock the service reads; null restores the real one.
using PtTimerClock = PtTimeVal (*)();
void ptTimerSetClock(PtTimerClock clock);
// Test seam: the id counter (the next start takes counter + 1).
void ptTimerSetIdCounter(std::int32_t counter);

// The list as it stands, head first, for tests and the console.
struct PtTimerInfo {
  std::int32_t id;
  std::uint32_t value;
  void* object;
  PtTimeVal start;
  PtTimeVal expiry;
};
int ptTimerSnapshot(PtTimerInfo* out, int max);
