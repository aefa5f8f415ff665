/*
 * Sets up packet nodes and keeps the process-wide state of the send path: one mutex with a
 * separate ready flag, and a counting front to malloc. Taking the lock does not look at the flag,
 * so callers must check it themselves.
 */
#include "transport/pt_node.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {
std::mutex g_send_lock;
std::atomic<bool> g_send_lock_ready{false};
std::atomic<int> g_mem_budget{-1};
std::atomic<std::uint64_t> g_mem_allocs{0};
}  // namespace

void ptPktNodeInit(PtPktNode* node, std::uint16_t size) {
  std::memset(node, 0, PT_NODE_FIXED);
  node->wMark = PT_NODE_NOT_WAITING;
  node->wSize = size;
  node->iSocket = -1;
}

std::uint16_t ptPktNodeSeqKey(const PtPktNode* node) {
  std::uint16_t k;
  // The bytes are copied unswapped: sequence 5 reads as 0x0500 on a little-endian processor.
  std::memcpy(&k, ptPktNodePacket(node) + 6, 2);
  return k;
}

void ptPktSendLockInit() { g_send_lock_ready.store(true); }
void ptPktSendLockDestroy() { g_send_lock_ready.store(false); }
bool ptPktSendLockReady() { return g_send_lock_ready.load(); }
void ptPktSendLockTake() { g_send_lock.lock(); }
void ptPktSendLockGive() { g_send_lock.unlock(); }

void* ptMemAlloc(std::size_t size) {
  int budget = g_mem_budget.load();
  // A negative budget means no limit. A failed exchange reloads budget, so two threads cannot
  // spend the same unit.
  while (budget >= 0) {
    if (budget == 0) return nullptr;
    if (g_mem_budget.compare_exchange_weak(budget, budget - 1)) break;
  }
  void* p = std::malloc(size);
  if (p) g_mem_allocs.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void ptMemFree(void* p) { std::free(p); }

void ptMemFailAfter(int n) { g_mem_budget.store(n); }

std::uint64_t ptMemAllocs() { return g_mem_allocs.load(std::memory_order_relaxed); }
