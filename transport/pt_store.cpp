/*
 * Hands out packet nodes from a static byte ring, or from the heap when the ring has no room, and
 * lists the waiting ones, one list for each source. A node is allocated, filled by the caller,
 * then kept, which marks and lists it; release or discard unlists it. The used ring space runs
 * from tail to head: allocation moves the head, and a finished node is only marked until the tail
 * can pass it. The node's address alone decides whether ring or heap code handles it.
 */
#include "transport/pt_store.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

using Byte = std::uint8_t;

// Zeroed at a wrap: a node's size field is never 0, so a tail that meets
// zeros knows the ring went on at its begin.
constexpr int kWrapMark = 16;

alignas(8) Byte g_ring[PT_STORE_RING_BYTES];
Byte* const kBegin = g_ring;
Byte* const kEnd = g_ring + PT_STORE_RING_BYTES;
Byte* g_tail = g_ring;
Byte* g_head = g_ring;

// Ring list links are ring offset + 1; 0 is none.
std::uint32_t g_ring_first = 0;
std::uint32_t g_ring_last = 0;

// Heap nodes sit behind a header that links them.
struct alignas(8) HeapHdr {
  HeapHdr* prev;
  HeapHdr* next;
};
HeapHdr* g_heap_first = nullptr;
HeapHdr* g_heap_last = nullptr;

// Not recursive: the helpers in this namespace expect it held, and the public functions that take
// it must not call one another.
std::mutex g_store_lock;

PtPktNode* NodeAt(Byte* p) { return reinterpret_cast<PtPktNode*>(p); }
Byte* BytesOf(PtPktNode* n) { return reinterpret_cast<Byte*>(n); }

bool IsRing(const PtPktNode* n) {
  const Byte* p = reinterpret_cast<const Byte*>(n);
  return p >= kBegin && p < kEnd;
}

// The + 1 keeps the node at offset 0 distinct from "none". An offset also fits the node's 32-bit
// link fields, which a 64-bit pointer would not.
std::uint32_t RefOf(PtPktNode* n) { return static_cast<std::uint32_t>(BytesOf(n) - kBegin) + 1; }
PtPktNode* NodeOf(std::uint32_t ref) { return ref ? NodeAt(kBegin + ref - 1) : nullptr; }

HeapHdr* HdrOf(PtPktNode* n) { return reinterpret_cast<HeapHdr*>(BytesOf(n) - sizeof(HeapHdr)); }
PtPktNode* NodeOfHdr(HeapHdr* h) { return reinterpret_cast<PtPktNode*>(reinterpret_cast<Byte*>(h) + sizeof(HeapHdr)); }

// Equal pointers mean an empty ring, so they count as not wrapped.
bool Wrapped() { return g_head < g_tail; }

// --- ring ---

void ptRingClear() { std::memset(g_ring, 0, sizeof g_ring); }

void ptRingReset() {
  g_tail = g_head = kBegin;
  g_ring_first = g_ring_last = 0;
}

// n bytes at the head, or null. The room must exceed n so that a full ring
// is never taken for an empty one.
Byte* ptRingTake(int n) {
  Byte* node;
  if (!Wrapped()) {
    if (kEnd - g_head > n) {
      node = g_head;
    } else if (g_tail - kBegin > n) {
      // With 200 bytes left, a node of 200 does not fit and goes to the begin, provided the tail
      // is more than 200 bytes in. The mark tells the tail later that these 200 bytes hold no
      // node.
      if (g_head != kEnd) std::memset(g_head, 0, static_cast<std::size_t>(std::min<long>(kEnd - g_head, kWrapMark)));
      // An empty ring has no node to lead the tail past the mark, so the tail must move along with
      // the head; left behind, it would read the zeros as a node.
      if (g_tail == g_head) g_tail = kBegin;
      node = kBegin;
    } else {
      return nullptr;
    }
  } else if (g_tail - g_head > n) {
    node = g_head;
  } else {
    return nullptr;
  }
  g_head = node + n;
  return node;
}

bool ZeroRun(const Byte* p, long n) {
  for (long i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

// Passes released nodes at the tail, up to and including `released`.
void ptRingReclaim(PtPktNode* released) {
  if (!IsRing(released)) return;
  // Take nodes of 56, 60 and 52 bytes. Releasing the second leaves the tail at 0, releasing the
  // first moves it to 56 and stops there, and releasing the third passes both others and ends at
  // 168. Going beyond the released node could pass a fresh one, which carries the same mark until
  // it is kept, and give its space away while it is being filled.
  while (g_tail != g_head) {
    PtPktNode* n = NodeAt(g_tail);
    if (n->wMark != PT_NODE_NOT_WAITING) return;
    // Only a wrapped ring continues at the begin. Otherwise the tail may just have met the head
    // near the end, and jumping would make an empty ring look almost full.
    const bool wrapped = Wrapped();
    g_tail += n->wSize;
    if (wrapped) {
      const long rest = kEnd - g_tail;
      // Too few bytes for even an empty payload need no mark. Zeros count as a mark only within
      // one maximum node size of the end, because a wrap happens only when a node did not fit
      // there.
      if (rest < PT_NODE_FIXED || (rest <= PT_NODE_MAX_SIZE && ZeroRun(g_tail, std::min<long>(rest, kWrapMark))))
        g_tail = kBegin;
    }
    if (n == released) return;
  }
}

void RingAppend(PtPktNode* n) {
  n->dwNext = 0;
  n->dwPrev = g_ring_last;
  if (g_ring_last)
    NodeOf(g_ring_last)->dwNext = RefOf(n);
  else
    g_ring_first = RefOf(n);
  g_ring_last = RefOf(n);
}

// A sole node has both links 0, so only the list's first reference tells it from an unlisted one.
bool RingListed(PtPktNode* n) { return n->dwPrev || n->dwNext || g_ring_first == RefOf(n); }

void RingUnlink(PtPktNode* n) {
  if (!RingListed(n)) return;
  if (n->dwPrev)
    NodeOf(n->dwPrev)->dwNext = n->dwNext;
  else
    g_ring_first = n->dwNext;
  if (n->dwNext)
    NodeOf(n->dwNext)->dwPrev = n->dwPrev;
  else
    g_ring_last = n->dwPrev;
  n->dwPrev = n->dwNext = 0;
}

PtPktNode* ptRingAllocNode(int size) {
  Byte* p = ptRingTake(size);
  if (!p) return nullptr;
  PtPktNode* n = NodeAt(p);
  ptPktNodeInit(n, static_cast<std::uint16_t>(size));
  return n;
}

void ptRingKeep(PtPktNode* n) { RingAppend(n); }

void ptRingDiscard(PtPktNode* n) {
  RingUnlink(n);
  n->wMark = PT_NODE_NOT_WAITING;
  ptRingReclaim(n);
}

void ptRingRelease(PtPktNode* n) {
  if (n->wMark == PT_NODE_NOT_WAITING) return;
  // The mark must change before the reclaim, which stops at a waiting node.
  n->wMark = PT_NODE_NOT_WAITING;
  RingUnlink(n);
  ptRingReclaim(n);
}

// --- heap ---

void ptHeapListClear() { g_heap_first = g_heap_last = nullptr; }

PtPktNode* ptHeapAllocNode(int size) {
  void* mem = ptMemAlloc(sizeof(HeapHdr) + static_cast<std::size_t>(size));
  if (!mem) return nullptr;
  HeapHdr* h = static_cast<HeapHdr*>(mem);
  h->prev = h->next = nullptr;
  PtPktNode* n = NodeOfHdr(h);
  ptPktNodeInit(n, static_cast<std::uint16_t>(size));
  return n;
}

bool HeapListed(HeapHdr* h) { return h->prev || h->next || g_heap_first == h; }

void ptHeapKeep(PtPktNode* n) {
  HeapHdr* h = HdrOf(n);
  h->next = nullptr;
  h->prev = g_heap_last;
  if (g_heap_last)
    g_heap_last->next = h;
  else
    g_heap_first = h;
  g_heap_last = h;
}

void HeapUnlink(HeapHdr* h) {
  if (!HeapListed(h)) return;
  if (h->prev)
    h->prev->next = h->next;
  else
    g_heap_first = h->next;
  if (h->next)
    h->next->prev = h->prev;
  else
    g_heap_last = h->prev;
  h->prev = h->next = nullptr;
}

void ptHeapDiscard(PtPktNode* n) {
  HeapHdr* h = HdrOf(n);
  HeapUnlink(h);
  ptMemFree(h);
}

// A released heap node is freed, so a second release must not touch it: it
// is known by its place in the list, found without reading the node.
bool HeapFind(const HeapHdr* h) {
  // Compares addresses only, so a freed node is never read; the cost grows with the number of
  // listed heap nodes.
  for (const HeapHdr* p = g_heap_first; p; p = p->next)
    if (p == h) return true;
  return false;
}

void ptHeapRelease(PtPktNode* n) {
  if (!HeapFind(HdrOf(n)) || n->wMark == PT_NODE_NOT_WAITING) return;
  n->wMark = PT_NODE_NOT_WAITING;
  ptHeapDiscard(n);
}

void ptHeapFreeAll() {
  for (HeapHdr* h = g_heap_first; h;) {
    // Read before the free, since the link lies in the freed block. The list ends still point at
    // freed memory, so the caller must clear them.
    HeapHdr* next = h->next;
    ptMemFree(h);
    h = next;
  }
}

// The copy keeps the content and takes its own place in a list.
void CopyContent(PtPktNode* to, const PtPktNode* from, int size, int payload_len) {
  // This also overwrites the size, mark and links that allocation set, so they are set again
  // below; the original's links would otherwise tie the copy into the wrong place in the list.
  std::memcpy(to, from, static_cast<std::size_t>(PT_NODE_FIXED + payload_len));
  to->wSize = static_cast<std::uint16_t>(size);
  to->wMark = ptPktNodeSeqKey(from);
  to->dwPrev = to->dwNext = 0;
}

PtPktNode* ptRingCopy(const PtPktNode* from, int size, int payload_len) {
  PtPktNode* n = ptRingAllocNode(size);
  if (!n) return nullptr;
  CopyContent(n, from, size, payload_len);
  ptRingKeep(n);
  return n;
}

PtPktNode* ptHeapCopy(const PtPktNode* from, int size, int payload_len) {
  PtPktNode* n = ptHeapAllocNode(size);
  if (!n) return nullptr;
  CopyContent(n, from, size, payload_len);
  ptHeapKeep(n);
  return n;
}

void ReleaseLocked(PtPktNode* node) {
  if (IsRing(node))
    ptRingRelease(node);
  else
    ptHeapRelease(node);
}

}  // namespace

int ptPktStoreInit() {
  std::lock_guard lk(g_store_lock);
  ptRingClear();
  ptRingReset();
  ptHeapListClear();
  return 0;
}

void ptPktStoreDestroy() {
  std::lock_guard lk(g_store_lock);
  ptRingReset();
  ptHeapFreeAll();
  ptHeapListClear();
}

PtPktNode* ptPktStoreAlloc(int payload_len) {
  const int size = ptPktNodeSize(payload_len);
  if (size == 0) return nullptr;
  std::lock_guard lk(g_store_lock);
  PtPktNode* n = ptRingAllocNode(size);
  return n ? n : ptHeapAllocNode(size);
}

void ptPktStoreDiscard(PtPktNode* node) {
  if (!node) return;
  std::lock_guard lk(g_store_lock);
  if (IsRing(node))
    ptRingDiscard(node);
  else
    ptHeapDiscard(node);
}

void ptPktStoreKeep(PtPktNode* node) {
  if (!node) return;
  std::lock_guard lk(g_store_lock);
  // From here on the mark stops the tail from passing this node.
  node->wMark = ptPktNodeSeqKey(node);
  if (IsRing(node))
    ptRingKeep(node);
  else
    ptHeapKeep(node);
}

PtPktNode* ptPktStoreRequeue(PtPktNode* node) {
  if (!node) return nullptr;
  const std::uint8_t* pkt = ptPktNodePacket(node);
  // The length is big-endian: bytes 0 and 48 give 48, hence a node of 100 bytes.
  const int payload_len = pkt[4] << 8 | pkt[5];
  const int size = ptPktNodeSize(payload_len);
  // The payload must lie inside the node being copied.
  if (size == 0 || size > node->wSize) return nullptr;
  std::lock_guard lk(g_store_lock);
  PtPktNode* copy = ptRingCopy(node, size, payload_len);
  return copy ? copy : ptHeapCopy(node, size, payload_len);
}

void ptPktStoreRelease(PtPktNode* node) {
  if (!node) return;
  std::lock_guard lk(g_store_lock);
  ReleaseLocked(node);
}

void ptPktStoreAck(PtPktNode* node) {
  if (!node) return;
  // Remembered so that the give below matches the take even if readiness changes in between.
  const bool send_lock = ptPktSendLockReady();
  if (send_lock) ptPktSendLockTake();
  {
    // The store lock is taken inside the send lock and dropped first. Code that calls the store
    // while holding the send lock uses the same order, so the two cannot deadlock.
    std::lock_guard lk(g_store_lock);
    ReleaseLocked(node);
  }
  if (send_lock) ptPktSendLockGive();
}

// Needs no lock, as it compares the address with fixed bounds and does not read the node.
bool ptPktStoreIsRingNode(const PtPktNode* node) { return node && IsRing(node); }

PtPktStoreInfo ptPktStoreGetInfo() {
  std::lock_guard lk(g_store_lock);
  PtPktStoreInfo info{static_cast<int>(g_tail - kBegin), static_cast<int>(g_head - kBegin), 0, 0};
  // Counts listed nodes only; released ones whose space the tail has not reached still lie between
  // tail and head.
  for (PtPktNode* n = NodeOf(g_ring_first); n; n = NodeOf(n->dwNext)) ++info.ring_waiting;
  for (HeapHdr* h = g_heap_first; h; h = h->next) ++info.heap_waiting;
  return info;
}
