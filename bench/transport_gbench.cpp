// Costs of the signalling transport's building blocks: checksum and
// authentication code by payload size, header build and seal, the packet
// store, the timer list at several lengths, and the heap allocations one
// message costs in steady state (expected: none).
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "transport/pt_msg.h"
#include "transport/pt_msgq.h"
#include "transport/pt_packet.h"
#include "transport/pt_store.h"
#include "transport/pt_timer.h"

namespace {
std::atomic<std::uint64_t> g_news{0};
}  // namespace

// Every operator new of the process is counted. Kept out of line, so that
// the compiler does not pair an inlined new expression with free().
__attribute__((noinline)) void* operator new(std::size_t n) {
  g_news.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  std::abort();  // no exceptions in this program
}
__attribute__((noinline)) void* operator new[](std::size_t n) { return operator new(n); }
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr std::uint32_t kKey = 0x0A0A0A14;

std::vector<std::uint8_t> SamplePacket(int payload, std::uint8_t flags) {
  std::vector<std::uint8_t> p(14 + static_cast<std::size_t>(payload));
  const PtPktHeader h{0x12, 0x2C, 0x22, flags, static_cast<std::uint16_t>(payload), 77, 0xFFFF, 0, 0};
  ptPktHeaderEncode(h, p.data());
  for (int i = 0; i < payload; ++i) p[14 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7);
  return p;
}

void BM_Checksum(benchmark::State& state) {
  const auto p = SamplePacket(static_cast<int>(state.range(0)), 0x04);
  for (auto _ : state) benchmark::DoNotOptimize(ptPktChecksum(p.data(), p.size()));
}
BENCHMARK(BM_Checksum)->Arg(0)->Arg(9)->Arg(100)->Arg(1006);

void BM_AuthCode(benchmark::State& state) {
  const auto p = SamplePacket(static_cast<int>(state.range(0)), 0x04);
  for (auto _ : state) benchmark::DoNotOptimize(ptPktAuthCode(p.data(), p.size(), kKey, 1));
}
BENCHMARK(BM_AuthCode)->Arg(0)->Arg(9)->Arg(100)->Arg(1006);

void BM_AuthCodeShort(benchmark::State& state) {
  const auto p = SamplePacket(static_cast<int>(state.range(0)), 0x84);
  for (auto _ : state) benchmark::DoNotOptimize(ptPktAuthCode(p.data(), p.size(), kKey, 0));
}
BENCHMARK(BM_AuthCodeShort)->Arg(0)->Arg(9)->Arg(100)->Arg(1006);

// The application's send request: kind 5, code 1, to the call server.
struct Request {
  std::uint8_t msg[PT_MSG_MAX_SIZE];
  explicit Request(int payload) {
    const std::uint8_t addr[10] = {2, 4, 2, 10, 10, 10, 7, 2, 0xD4, 0x15};
    std::vector<std::uint8_t> data(static_cast<std::size_t>(payload), 0x5A);
    const int n = ptMsgBuildAddrData(msg, 1, addr, 10, data.data(), static_cast<std::uint16_t>(payload));
    ptMsgSetHeader(msg, 0, 5, static_cast<unsigned>(n));
  }
};

// Header, payload copy, checksum, code: one packet's sealing.
void Seal(PtPktNode* n, const void* request) {
  const std::uint8_t* data = nullptr;
  std::uint16_t len = 0;
  ptMsgGetAddrData(request, nullptr, nullptr, nullptr, &data, &len);
  ptPktBuildHeader(n, request, PT_PKT_F_REQ_ACK, PT_PKT_NO_REF);
  std::memcpy(ptPktNodePacket(n) + 14, data, len);
  n->wPktLen = static_cast<std::uint16_t>(14 + len);
  ptPktSetChecksum(n);
  ptPktSetAuthCode(n, 0);
}

void BM_BuildAndSeal(benchmark::State& state) {
  const Request req(static_cast<int>(state.range(0)));
  alignas(PtPktNode) static std::uint8_t mem[PT_NODE_MAX_SIZE];
  auto* n = reinterpret_cast<PtPktNode*>(mem);
  ptPktNodeInit(n, PT_NODE_MAX_SIZE);
  for (auto _ : state) {
    Seal(n, req.msg);
    benchmark::DoNotOptimize(mem);
  }
}
BENCHMARK(BM_BuildAndSeal)->Arg(48)->Arg(998);

void BM_StoreAllocRelease(benchmark::State& state) {
  ptPktStoreInit();
  // Some packets already waiting, as under load.
  std::vector<PtPktNode*> waiting;
  for (int i = 0; i < state.range(0); ++i) {
    PtPktNode* n = ptPktStoreAlloc(48);
    std::memset(ptPktNodePacket(n), 0, 14);
    ptPktStoreKeep(n);
    waiting.push_back(n);
  }
  std::uint16_t seq = 1;
  for (auto _ : state) {
    PtPktNode* n = ptPktStoreAlloc(48);
    std::memcpy(ptPktNodePacket(n) + 6, &seq, 2);
    ptPktStoreKeep(n);
    ptPktStoreRelease(n);
    // The oldest is acknowledged now and then, so the ring keeps turning.
    if (!waiting.empty() && ++seq % 8 == 0) {
      ptPktStoreRelease(waiting.front());
      waiting.erase(waiting.begin());
      PtPktNode* m = ptPktStoreAlloc(48);
      std::memset(ptPktNodePacket(m), 0, 14);
      ptPktStoreKeep(m);
      waiting.push_back(m);
    }
  }
  for (PtPktNode* n : waiting) ptPktStoreRelease(n);
  ptPktStoreDestroy();
}
BENCHMARK(BM_StoreAllocRelease)->Arg(0)->Arg(50);

int Nop(std::int32_t, std::uint32_t, void*) { return 0; }

// Start of a reliable packet's timer and its ACK with n timers pending (one
// destination each, so the walk is the list's length).
void BM_TimerStartAck(benchmark::State& state) {
  ptTimerInit();
  const auto pending = static_cast<std::size_t>(state.range(0));
  std::vector<PtPktNode> nodes(pending + 1);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    ptPktNodeInit(&nodes[i], PT_NODE_FIXED);
    nodes[i].dwDestIp = static_cast<std::uint32_t>(i + 1);
  }
  for (std::size_t i = 0; i < pending; ++i)
    ptTimerStart(300, PT_TIMER_RETX | static_cast<std::uint32_t>(i), &nodes[i], -1, Nop, PT_TIMER_KIND_CHAIN, nullptr);
  PtPktNode* got = nullptr;
  for (auto _ : state) {
    ptTimerStart(300, PT_TIMER_RETX | 0xF000, &nodes[pending], -1, Nop, PT_TIMER_KIND_CHAIN, nullptr);
    ptTimerAckSeq(0xF000, 0, 1, &got);
    benchmark::DoNotOptimize(got);
  }
  ptTimerDestroy();
}
BENCHMARK(BM_TimerStartAck)->Arg(10)->Arg(60)->Arg(500);

// One message as it goes through the transport's parts: posted by the
// application, taken by the send side, sealed into a stored node, timed,
// acknowledged and released. Heap allocations are counted over the loop.
void BM_SteadyStateMessage(benchmark::State& state) {
  for (key_t k = 100; k <= 105; ++k) {
    const int q = msgget(k, 0);
    if (q >= 0) msgctl(q, IPC_RMID, nullptr);
  }
  ptMsgQInit();
  ptTimerInit();
  ptPktStoreInit();
  ptPktSendLockInit();
  const PtMsgQHandle rx = ptMsgQOpen(PT_MSGQ_OBJ_PROT_TX, PT_MSGQ_MODE_READ, 1);
  const PtMsgQHandle app = ptMsgQOpen(PT_MSGQ_OBJ_PROT_TX, PT_MSGQ_MODE_WRITE, 0);
  const std::uint8_t addr[10] = {2, 4, 2, 10, 10, 10, 7, 2, 0xD4, 0x15};
  const std::vector<std::uint8_t> body(48, 0x33);
  std::uint8_t buf[PT_MSG_MAX_SIZE];
  auto one = [&] {
    ptMsgPostAddrData(app, 0, 5, 1, addr, 10, body.data(), static_cast<std::uint16_t>(body.size()));
    if (ptMsgQReceive(rx, buf, sizeof buf) <= 0) state.SkipWithError("queue");
    ptPktSendLockTake();
    PtPktNode* n = ptPktStoreAlloc(48);
    n->dwDestIp = 0x0A0A0A02;
    Seal(n, buf);
    ptTimerStart(300, PT_TIMER_RETX | ptPktNodeSeqKey(n), n, -1, Nop, PT_TIMER_KIND_CHAIN, nullptr);
    ptPktStoreKeep(n);
    ptPktSendLockGive();
    PtPktNode* acked = nullptr;
    ptTimerAckSeq(ptPktNodeSeqKey(n), 0, 1, &acked);
    ptPktStoreAck(acked);
  };
  for (int i = 0; i < 1000; ++i) one();  // warm up
  const std::uint64_t news = g_news.load(), mallocs = ptMemAllocs();
  std::int64_t count = 0;
  for (auto _ : state) {
    one();
    ++count;
  }
  state.counters["heap_allocs_per_msg"] = benchmark::Counter(
      static_cast<double>(g_news.load() - news + ptMemAllocs() - mallocs) / static_cast<double>(count ? count : 1));
  ptPktSendLockDestroy();
  ptPktStoreDestroy();
  ptTimerDestroy();
  ptMsgQShutdown();
}
BENCHMARK(BM_SteadyStateMessage);

}  // namespace

BENCHMARK_MAIN();
