// The network and board commands of the console: board state, ifconfig,
// ping, arping and phy. Console thread only.
#pragma once

#include <cstdint>

#include "console/cmd.h"

int mnt_CmdBoard(CmdLine* line);
int mnt_CmdIfconfig(CmdLine* line);
int mnt_CmdPing(CmdLine* line);
int mnt_CmdArping(CmdLine* line);
int mnt_CmdPhy(CmdLine* line);

// The counters of one interface in a /proc/net/dev text.
struct MntIfCounters {
  std::uint64_t rx_bytes = 0, rx_packets = 0;
  std::uint32_t rx_errors = 0, rx_drop = 0, rx_fifo = 0, rx_frame = 0, rx_compressed = 0, rx_multicast = 0;
  std::uint64_t tx_bytes = 0, tx_packets = 0;
  std::uint32_t tx_errors = 0, tx_drop = 0, tx_fifo = 0, tx_colls = 0, tx_carrier = 0, tx_compressed = 0;
};
// The interface found by its whole name before a colon: true with the
// counters (those the line lacks stay 0), false when it is not listed.
bool mnt_IfCounters(const char* text, const char* name, MntIfCounters* out);
