// Call-server messages: the sender at three body sizes with one and four
// threads, the dispatcher for a server poll and a registration answer, and
// an IE search over a 1000-byte body. The transport's queue post is
// replaced by a copy into a buffer of the sending thread, so the figures
// are the gateway's share of a send.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "gateway/ipkts.h"
#include "gateway/ipkts_reg.h"
#include "platform/config_store.h"
#include "platform/runtime_params.h"
#include "tests/support/sim_root.h"
#include "transport/pt_msg.h"

namespace {

// One buffer for each thread, so the four-thread sends neither overwrite each other's message nor
// wait on a lock.
thread_local std::uint8_t t_queue[PT_MSG_MAX_SIZE];

// Still builds the whole message, so that the copy stays in the measured cost. Any negative
// builder result becomes -1, the rest become 0.
int CopyPost(PtMsgQHandle, std::uint8_t, std::uint8_t, std::uint32_t, const void* addr, std::uint16_t alen,
             const void* data, std::uint16_t dlen) {
  return ptMsgBuildAddrData(t_queue, 1, addr, alen, data, dlen) < 0 ? -1 : 0;
}
int CopyMcast(PtMsgQHandle, std::uint8_t, const void* data, std::uint16_t len) {
  return ptMsgBuildAddrData(t_queue, 3, nullptr, 0, data, len) < 0 ? -1 : 0;
}
int NoSleep(int) { return 0; }
std::uint8_t Off() { return 0; }
std::uint32_t Disabled() { return 1; }

struct Setup {
  // The replacements go in after the board and the configuration are up, and before S() hands the
  // object to its first caller.
  Setup() : root(tkrb::test::QuietOptions()) {
    root.sim().PowerOn();
    ConfigParamInit();
    IPKTS_Services().ptMsgPostAddrData = CopyPost;
    IPKTS_Services().ptMsgPostMulticast = CopyMcast;
    REG_Services().SleepMs = NoSleep;
    REG_Services().ptStunIsEnabled = Off;
    REG_Services().ptStunGetState = Disabled;
    IPKTS_SetServerAddr("10.10.10.2", "");
    g_bMsgTrace = 0;
  }
  tkrb::test::SimRoot root;
};
// A function-local static is built once even when four benchmark threads arrive together; the
// others wait until it is finished. Every later benchmark then shares the same root and globals.
Setup& S() {
  static Setup s;
  return s;
}

void BM_Send(benchmark::State& state) {
  S();
  const std::vector<std::uint8_t> body(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    const int r = Send_IPKTS_Msg(0, 0x01020304, 0x90, static_cast<std::uint16_t>(body.size()), body.data(),
                                 "10.10.10.2");
    benchmark::DoNotOptimize(r);
  }
  // Counts body bytes only, so the run with size 0 reports no throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// Wall-clock time is the base here, so the one-thread and four-thread rates can be compared.
BENCHMARK(BM_Send)->Arg(0)->Arg(100)->Arg(900)->Threads(1)->Threads(4)->UseRealTime();

// The payload is built first because the header needs the length that the builder returns.
std::vector<std::uint8_t> Queued(const std::vector<std::uint8_t>& ipkts) {
  std::vector<std::uint8_t> q(PT_MSG_MAX_SIZE);
  const int plen = ptMsgBuildAddrData(q.data(), 2, nullptr, 0, ipkts.data(), static_cast<std::uint16_t>(ipkts.size()));
  ptMsgSetHeader(q.data(), 5, IPKTS_KIND_SERVER, static_cast<unsigned>(plen));
  return q;
}

void BM_ProcessPoll(benchmark::State& state) {
  S();
  const auto q = Queued({0xAA, 0xBB, 0xCC, 0xDD, 0, 2, IPKTS_KEEPALIVE, 0, 0});
  for (auto _ : state) benchmark::DoNotOptimize(Process_IPKTS_Msg(q.data()));
  // Put back to zero so the polls dispatched here don't carry over into later benchmarks.
  g_wGUSPPolling = 0;
}
BENCHMARK(BM_ProcessPoll);

void BM_ProcessAnswer(benchmark::State& state) {
  S();
  // The same six bytes as in the answer's 0x01 element below. The 0, 26 ahead of the body is its
  // length: 8 + 4 + 6 + 8 bytes for the four elements. Change it with them.
  std::memcpy(g_aucOwnMac, "\x02\x00\x00\x10\x10\x37", 6);
  const auto q = Queued({0, 0, 0, 0, 0x21, 2, IPKTS_REGISTER, 0, 26, 0x01, 6, 0x02, 0x00, 0x00, 0x10, 0x10, 0x37,
                         0x48, 2, 0, 7, 0x24, 4, 10, 10, 10, 2, 0x7F, 6, 49, 4, 10, 10, 10, 2});
  for (auto _ : state) {
    // Each pass starts unregistered with the same timer value; otherwise only the first one would
    // handle the answer from that state. Both stores are part of the measured time.
    g_bRegistered = 0;
    g_wRegTimer = 100;
    benchmark::DoNotOptimize(Process_IPKTS_Msg(q.data()));
  }
}
BENCHMARK(BM_ProcessAnswer);

void BM_FindIe1000(benchmark::State& state) {
  std::vector<std::uint8_t> body;
  // Each round adds 11 bytes: a ten-byte element with a length, then a lone tag. Ninety rounds
  // make 990 bytes and four more lone tags fill up to 994.
  while (body.size() + 10 <= 994) {
    body.insert(body.end(), {0x30, 8, 1, 2, 3, 4, 5, 6, 7, 8});
    body.push_back(0x85);
  }
  while (body.size() < 994) body.push_back(0x90);
  // The wanted element comes last, so the search has to pass all 994 bytes before it. Its six
  // bytes bring the body to 1000, the figure used for the throughput below.
  body.insert(body.end(), {0x24, 4, 10, 10, 10, 2});
  for (auto _ : state)
    benchmark::DoNotOptimize(IPKTS_Find_IE(body.data(), 0x24, static_cast<std::uint16_t>(body.size())));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1000);
}
BENCHMARK(BM_FindIe1000);

}  // namespace

BENCHMARK_MAIN();
