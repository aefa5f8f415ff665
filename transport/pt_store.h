// The stored-packet store: packets that wait for an acknowledgement, kept
// as packet nodes in a 20480-byte ring used first in, first out, with the
// heap as overflow. A waiting packet is never moved in place: each
// retransmission copies it to a fresh node, so ring space comes back only
// at the tail, in the order it was taken.
//
// One store lock guards the ring, both waiting lists and the heap nodes;
// every operation holds it for its whole run.
#pragma once

#include <cstdint>

#include "transport/pt_node.h"

inline constexpr int PT_STORE_RING_BYTES = 20480;

// Creates the lock and empties the store (the ring zeroed).
int ptPktStoreInit();
// Empties the store without zeroing the ring and frees the listed heap
// nodes.
void ptPktStoreDestroy();
// A fresh node (not waiting, size set) for a payload of that length: from
// the ring, else the heap; null for a payload above 1024 or no room.
PtPktNode* ptPktStoreAlloc(int payload_len);
// Gives back a node that was never sent.
void ptPktStoreDiscard(PtPktNode* node);
// After the first transmission: the node waits (mark = its sequence key).
void ptPktStoreKeep(PtPktNode* node);
// A waiting copy for the next transmission (ring when it has room, else
// heap), or null; the original stays listed until it is released.
PtPktNode* ptPktStoreRequeue(PtPktNode* node);
// Ends a node's wait and frees its space; a second release does nothing.
void ptPktStoreRelease(PtPktNode* node);
// As release, taking the send lock first (the ACK path); null is ignored.
void ptPktStoreAck(PtPktNode* node);

bool ptPktStoreIsRingNode(const PtPktNode* node);

// What the store holds, for tests and the console.
struct PtPktStoreInfo {
  int tail;  // ring offsets
  int head;
  int ring_waiting;
  int heap_waiting;
};
PtPktStoreInfo ptPktStoreGetInfo();
