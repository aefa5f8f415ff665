/*
 * Remembers the latest packet of a source in one of two chains and tells whether the next one
 * repeats it. ptDupCheck asks ptDupLookup for a cleared record, which on its way notes a repeat
 * and drops stale entries, and then fills that record with the new packet. ptDupSeen walks the
 * same chain but changes nothing. Records beyond the two static heads come from a small pool and
 * then from the heap. The chains have no lock, so one thread at a time may use them, and ptDupInit
 * stocks the pool.
 */
#include "transport/pt_dup.h"

#include <sys/time.h>

#include <atomic>
#include <cstring>

#include "transport/pt_node.h"

namespace {

struct PtDupRec {
  std::uint32_t dwIp;  // 0: empty
  std::uint16_t wPort;
  std::uint16_t wSeq;
  std::uint16_t wChecksum;
  PtDupTime tArrival;
  // Links the bucket's chain while the record is in use and the free list while it is idle.
  PtDupRec* next;
  bool pool;
};

PtDupRec g_heads[2];
PtDupRec g_pool[PT_DUP_POOL];
PtDupRec* g_free = nullptr;
std::int16_t g_calls = 0;
std::int16_t g_age_bucket = 0;
int g_heap_live = 0;
std::atomic<PtDupClock> g_clock{nullptr};

PtDupTime Now() {
  if (PtDupClock c = g_clock.load()) return c();
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return {tv.tv_sec, static_cast<std::int32_t>(tv.tv_usec)};
}

std::int64_t AgeMs(const PtDupRec* r, const PtDupTime& now) {
  // The microsecond part may be negative and corrects the seconds: from 10 s 900000 us to 14 s
  // 100000 us gives 4000 - 800 = 3200 ms.
  return (now.sec - r->tArrival.sec) * 1000 + (now.usec - r->tArrival.usec) / 1000;
}

bool Expired(const PtDupRec* r, const PtDupTime& now) { return AgeMs(r, now) >= PT_DUP_HOLD_MS; }

PtDupRec* Take() {
  if (g_free) {
    PtDupRec* r = g_free;
    g_free = r->next;
    std::memset(r, 0, sizeof *r);
    r->pool = true;
    return r;
  }
  void* p = ptMemAlloc(sizeof(PtDupRec));
  if (!p) return nullptr;
  auto* r = static_cast<PtDupRec*>(p);
  std::memset(r, 0, sizeof *r);
  ++g_heap_live;
  return r;
}

void Free(PtDupRec* r) {
  if (r == &g_heads[0] || r == &g_heads[1]) return;
  if (r->pool) {
    r->next = g_free;
    g_free = r;
    return;
  }
  --g_heap_live;
  ptMemFree(r);
}

// Step 3 of a lookup: empty, expired or the same source (which may mark a
// duplicate); a matching record is cleared.
bool Matches(PtDupRec* r, std::uint32_t ip, std::uint16_t port, std::uint16_t seq, std::uint16_t ck,
             const PtDupTime& now, int* dup) {
  bool m = r->dwIp == 0 || Expired(r, now);
  if (!m && r->dwIp == ip && r->wPort == port) {
    m = true;
    if (r->wSeq == seq && r->wChecksum == ck) *dup = 1;
  }
  if (m) {
    // The link and the pool flag must outlive the clearing: without them the rest of the chain
    // would be lost and Free would pass a pool record to ptMemFree.
    PtDupRec* keep = r->next;
    const bool pool = r->pool;
    std::memset(r, 0, sizeof *r);
    r->next = keep;
    r->pool = pool;
  }
  return m;
}

PtDupRec* ptDupLookup(std::uint32_t ip, std::uint16_t port, std::uint16_t seq, std::uint16_t ck, int* dup) {
  *dup = 0;
  const PtDupTime now = Now();
  const auto* b = reinterpret_cast<const std::uint8_t*>(&ip);
  const int bucket = (b[0] + b[1] + b[2] + b[3]) % 2;

  const std::int16_t before = g_calls++;
  // Each sixth lookup ages one bucket, in turn. This packet's own bucket is skipped, because the
  // walk below drops its expired records anyway.
  if (before == 5) {
    g_calls = 0;
    g_age_bucket = g_age_bucket == 0 ? 1 : 0;
    if (g_age_bucket != bucket) {
      PtDupRec* prev = &g_heads[g_age_bucket];
      for (PtDupRec* r = prev->next; r;) {
        PtDupRec* next = r->next;
        if (r->dwIp == 0 || Expired(r, now)) {
          prev->next = next;
          Free(r);
        } else {
          prev = r;
        }
        r = next;
      }
    }
  }

  PtDupRec* head = &g_heads[bucket];
  PtDupRec* rec = nullptr;
  bool fresh = false;
  if (Matches(head, ip, port, seq, ck, now, dup)) {
    rec = head;
  } else {
    // Taken before the walk, so a source whose old record is further down briefly needs a second
    // one.
    rec = Take();
    fresh = true;
  }
  PtDupRec* prev = head;
  // Runs on even when the head matched: an empty or expired head is reused while the source's own
  // record, and the repeat to report, may sit further down.
  for (PtDupRec* r = head->next; r;) {
    PtDupRec* next = r->next;
    if (Matches(r, ip, port, seq, ck, now, dup)) {
      prev->next = next;
      Free(r);
    } else {
      prev = r;
    }
    r = next;
  }
  if (fresh && rec) {
    rec->next = nullptr;
    prev->next = rec;
  }
  return rec;
}

}  // namespace

void ptDupInit() {
  for (PtDupRec& h : g_heads) {
    for (PtDupRec* r = h.next; r;) {
      PtDupRec* next = r->next;
      if (!r->pool) {
        --g_heap_live;
        ptMemFree(r);
      }
      r = next;
    }
    std::memset(&h, 0, sizeof h);
  }
  g_free = nullptr;
  for (PtDupRec& p : g_pool) {
    std::memset(&p, 0, sizeof p);
    p.pool = true;
    p.next = g_free;
    g_free = &p;
  }
  g_calls = 0;
  g_age_bucket = 0;
}

void ptDupExit() {}

int ptDupCheck(std::uint32_t src_ip, std::uint16_t src_port, std::uint16_t seq, std::uint16_t checksum) {
  int dup = 0;
  PtDupRec* r = ptDupLookup(src_ip, src_port, seq, checksum, &dup);
  if (!r) return 0;
  r->dwIp = src_ip;
  r->wPort = src_port;
  r->wSeq = seq;
  r->wChecksum = checksum;
  r->tArrival = Now();
  return dup;
}

int ptDupSeen(std::uint32_t src_ip, std::uint16_t src_port, std::uint16_t seq, std::uint16_t checksum) {
  const PtDupTime now = Now();
  const auto* b = reinterpret_cast<const std::uint8_t*>(&src_ip);
  for (const PtDupRec* r = &g_heads[(b[0] + b[1] + b[2] + b[3]) % 2]; r; r = r->next) {
    if (r->dwIp == 0 || Expired(r, now) || r->dwIp != src_ip || r->wPort != src_port) continue;
    if (r->wSeq == seq && r->wChecksum == checksum) return 1;
  }
  return 0;
}

void ptDupSetClock(PtDupClock clock) { g_clock.store(clock); }

PtDupInfo ptDupGetInfo() {
  PtDupInfo info{};
  for (int b = 0; b < 2; ++b) {
    // An expired record still counts until a lookup clears it.
    for (PtDupRec* r = &g_heads[b]; r; r = r->next)
      if (r->dwIp != 0) ++info.records[b];
  }
  for (PtDupRec* r = g_free; r; r = r->next) ++info.pool_free;
  info.heap_live = g_heap_live;
  return info;
}
