// The interface counters of crafted /proc/net/dev texts, and the board
// state lines from set values.
#include "console/diag_net.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gateway/gw_services.h"
#include "platform/runtime_params.h"
#include "tests/support/console_rig.h"

namespace {

// The lookalike names stand before the real eth0 line, so a plain substring search would stop at
// the wrong one. The large counters do not fit 32 bits: 8589934592 is 2 * 2^32 and would be cut to
// 0, and 4294967297 would be cut to 1.
constexpr const char* kDev =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
    "carrier compressed\n"
    "  veth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"
    "eth0.5: 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99\n"
    "  eth0: 8589934592 4294967297 1 2 3 4 5 6 12884901888 7 8 9 10 11 12 13\n"
    "    lo:   100      2    0    0    0     0          0         0      100       2    0    0    0     0       0"
    "          0\n"
    " short: 5 6\n";

TEST(DiagIfconfig, InterfaceIsFoundByItsWholeNameAndCountersAre64Bit) {
  struct Case {
    const char* name;
    bool found;
    std::uint64_t rx_bytes, rx_packets;
    std::uint32_t rx_multicast;
    std::uint64_t tx_bytes;
    std::uint32_t tx_compressed;
  } cases[] = {
      // Neither "veth0" nor "eth0.5" is eth0.
      {"eth0", true, 8589934592ull, 4294967297ull, 6, 12884901888ull, 13},
      {"lo", true, 100, 2, 0, 100, 0},
      {"short", true, 5, 6, 0, 0, 0},  // counters the line lacks stay 0
      {"wan0", false, 0, 0, 0, 0, 0},
      {"eth", false, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // A fresh result for each case, so no counter is carried over from the previous name.
    MntIfCounters got;
    ASSERT_EQ(mnt_IfCounters(kDev, c.name, &got), c.found) << c.name;
    // The counters are not filled in when the name is not found, so there is nothing to compare.
    if (!c.found) continue;
    EXPECT_EQ(got.rx_bytes, c.rx_bytes) << c.name;
    EXPECT_EQ(got.rx_packets, c.rx_packets) << c.name;
    EXPECT_EQ(got.rx_multicast, c.rx_multicast) << c.name;
    EXPECT_EQ(got.tx_bytes, c.tx_bytes) << c.name;
    EXPECT_EQ(got.tx_compressed, c.tx_compressed) << c.name;
  }
}

TEST(DiagBoard, StateLinesFromTheirSources) {
  tkrb::test::ConsoleRig rig;
  g_bRegistered = 1;
  // The largest 16-bit value here and a count above the signed 32-bit range below show that
  // neither is printed as a negative number.
  g_wGUSPPolling = 65535;
  g_bServerPolled = 1;
  g_dwNoPollCount = 4000000000u;
  g_dwKeepAliveCount = 7;
  g_bRemoteMode = 0;
  // With remote mode and direct sending both off, the mode line must read "local remote".
  g_bDirectSending = 0;
  auto run = [&](const char* text) {
    CmdLine line{};
    std::snprintf(line.line, sizeof line.line, "%s", text);
    cmd_tokenize(&line);
    mnt_CmdBoard(&line);
    return rig.EchoUntil("STUNProcState", 300);
  };
  // A missing or different second word must print nothing at all.
  EXPECT_EQ(run("board"), "");
  EXPECT_EQ(run("board status"), "");
  const std::string out = run("board state");
  EXPECT_THAT(out, ::testing::HasSubstr("=== Board State ===\r\n           mode: local remote\r\n"
                                        "       reg sate: 1\r\n       download: 0\r\n"
                                        "        polling: 1, count=65535\r\n         noPoll: 4000000000\r\n"
                                        "      keepAlive: 7\r\n     linkStatus: 1\r\n"));
  // These globals outlive the test, so later tests would see the values set above. The checks are
  // EXPECT and do not leave the function, so this part runs even after a mismatch.
  g_bRegistered = 0;
  g_wGUSPPolling = 0;
  g_bServerPolled = 0;
  g_dwNoPollCount = 0;
  g_dwKeepAliveCount = 0;
  g_bDirectSending = 1;
}

}  // namespace
