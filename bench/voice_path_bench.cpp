// Voice paths against the simulated DSP (socket-pair carrier) and the
// simulated relay driver: connect receive and transmit with SRTP from an
// encrypted key, then disconnect both, on eight ports in turn. Cycles per
// second, and per connect and disconnect the DSP commands and relay
// requests they cost. Prints name<TAB>value lines.
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "gateway/gw_dsp.h"
#include "gateway/gw_dsp_cmd.h"
#include "gateway/gw_dsp_events.h"
#include "gateway/gw_handlers.h"
#include "gateway/gw_ports.h"
#include "gateway/gw_relay.h"
#include "gateway/gw_voice.h"
#include "gateway/ipkts.h"
#include "platform/runtime_params.h"
#include "platform/ut_trace.h"
#include "tests/support/sim_root.h"
#include "vapi/vapi_init.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Builds one element as tag, length byte, value: Ie(0x17, {0x9C, 0x40}) gives 17 02 9C 40. The
// length is a single byte, so a value may hold at most 255 bytes; the longest one here is the
// 32-byte key.
Bytes Ie(std::uint8_t tag, Bytes v) {
  Bytes b;
  b.reserve(2 + v.size());
  b.push_back(tag);
  b.push_back(static_cast<std::uint8_t>(v.size()));
  for (const std::uint8_t x : v) b.push_back(x);  // (an insert trips GCC 12\'s array-bounds check on armhf)
  return b;
}
// Joins finished elements in the order given, with nothing between them, so a reader finds the
// next element only through each length byte.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

}  // namespace

int main() {
  // Declared first, so it is destroyed last and the simulated board outlives everything below that
  // uses it.
  tkrb::test::SimRoot root{tkrb::test::QuietOptions()};
  for (auto& l : UT_TraceLevels) l = 7;
  Dsp_LayerInit();
  Dsp_EventsInit();
  for (int& c : g_aiConnId) c = -1;
  g_dwOwnIp = htonl(0x7F000001);
  // 25 bytes are the 24 characters and the terminating NUL.
  std::memcpy(g_szVoiceIpSecKey, "QZ-HOLMBRAN-VEXITOP-WAD7", 25);
  for (int p = 0; p < GW_MAX_PORTS; ++p) {
    // Four port numbers per voice port keep the pairs apart: port 0 gets 8002 and 8004, port 1
    // gets 8006 and 8008. They are stored in network byte order.
    g_awHostRtpPort[p][0] = htons(static_cast<std::uint16_t>(8002 + 4 * p));
    g_awHostRtpPort[p][1] = htons(static_cast<std::uint16_t>(8004 + 4 * p));
    // Call ids start at 1, so no port has the id 0.
    g_adwCallId[p] = static_cast<std::uint32_t>(p + 1);
  }
  Voice_Init();
  // The whole bring-up: device, IP address and relay driver.
  Vapi_Init_Dev();
  const Bytes key = {0x79, 0xfa, 0x01, 0x2a, 0x4a, 0xe1, 0x4e, 0x17, 0x6a, 0xcb, 0x26, 0xfe, 0x2d, 0x45, 0x73, 0x2f,
                     0xdc, 0xc2, 0x03, 0xc1, 0x6b, 0x39, 0xff, 0x46, 0x55, 0xb0, 0x8b, 0xd5, 0x58, 0xd2, 0xd8, 0xa8};
  // Direction 1 is receive and 2 is transmit. The port number is the last byte of element 0x52, so
  // that element differs between ports while address, port and key stay the same. The whole
  // message is 66 bytes, 34 of them the key element.
  auto connect = [&](std::uint8_t dir, std::uint8_t port) {
    return Cat({Ie(0x02, {127, 0, 0, 2}), Ie(0x17, {0x9C, 0x40}), Ie(0x1A, {1, dir}), Ie(0x1B, {0}),
                Ie(0x52, {0x11, 0x22, 0x33, port}), Ie(0x56, {0x10}), Ie(0x53, {0, 0, 0, 1}), Ie(0x55, key)});
  };
  auto& dsp = root.sim().dsp();
  const Bytes rx_off_first = Ie(0x1A, {1, 1});
  auto dsp_count = [&] { return dsp.Log().size(); };  // grows up to its 256 lines
  const Bytes rx_off = Ie(0x1A, {1, 1}), tx_off = Ie(0x1A, {1, 2});
  // The first connect of an idle port makes its DSP connection.
  {
    const Bytes rx = connect(1, 0);
    // Both counters only run upwards from start-up, so a cost is the difference between a reading
    // before the call and one after it.
    const std::uint64_t r0 = va_relayRequestCount();
    const std::size_t d0 = dsp.Statistics().received;
    const auto a = Clock::now();
    Dev_Connect_Voice(0, rx.data(), static_cast<std::uint16_t>(rx.size()));
    // The clock is read before any printing, so output is not part of the measured time.
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - a).count();
    std::printf("voice: first rx connect of an idle port\t%.0f us\n", us);
    std::printf("voice: DSP datagrams of that first connect\t%zu\n", dsp.Statistics().received - d0);
    std::printf("voice: relay requests of that first connect\t%llu\n",
                static_cast<unsigned long long>(va_relayRequestCount() - r0));
    // Takes receive down again, so that the loop's first cycle on port 0 connects it afresh.
    Dev_Disconnect_Voice(0, rx_off_first.data(), static_cast<std::uint16_t>(rx_off_first.size()));
  }
  // Starts at 1 because the connect above already used port 0. Doing this before t0 keeps the
  // one-time set-up out of the cycle figures.
  for (std::uint8_t p = 1; p < GW_MAX_PORTS; ++p) Vapi_Create_Channel(p);
  std::uint64_t relay_connect = 0, relay_disconnect = 0;
  std::size_t dsp_connect = 0, dsp_disconnect = 0;
  // 200 cycles over eight ports give each port 25.
  const int cycles = 200;
  const auto t0 = Clock::now();
  for (int i = 0; i < cycles; ++i) {
    const auto p = static_cast<std::uint8_t>(i % GW_MAX_PORTS);
    // The messages are built inside the timed span, so their cost is part of the cycles per
    // second, but they send nothing and leave the counters alone.
    const Bytes rx = connect(1, p), tx = connect(2, p);
    const std::uint64_t r0 = va_relayRequestCount();
    const std::size_t d0 = dsp.Statistics().received;
    Dev_Connect_Voice(p, rx.data(), static_cast<std::uint16_t>(rx.size()));
    Dev_Connect_Voice(p, tx.data(), static_cast<std::uint16_t>(tx.size()));
    // This reading ends the connect share and starts the disconnect share, so each request falls
    // into exactly one of the two sums.
    const std::uint64_t r1 = va_relayRequestCount();
    const std::size_t d1 = dsp.Statistics().received;
    // Transmit goes down first, then receive, the reverse of the connect order.
    Dev_Disconnect_Voice(p, tx_off.data(), static_cast<std::uint16_t>(tx_off.size()));
    Dev_Disconnect_Voice(p, rx_off.data(), static_cast<std::uint16_t>(rx_off.size()));
    relay_connect += r1 - r0;
    relay_disconnect += va_relayRequestCount() - r1;
    dsp_connect += d1 - d0;
    dsp_disconnect += dsp.Statistics().received - d1;
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  (void)dsp_count;
  std::printf("voice: connect rx+tx and disconnect cycles, 8 ports\t%.0f cycles/s\n", cycles / s);
  // Divided by cycles, not by calls: a total of 1000 would print 5.0 for the two connects of a
  // cycle together.
  std::printf("voice: relay requests per rx+tx connect (SRTP)\t%.1f\n", static_cast<double>(relay_connect) / cycles);
  std::printf("voice: relay requests per tx+rx disconnect\t%.1f\n", static_cast<double>(relay_disconnect) / cycles);
  std::printf("voice: DSP datagrams per rx+tx connect (connection and IP parameters set)\t%.1f\n", static_cast<double>(dsp_connect) / cycles);
  std::printf("voice: DSP datagrams per tx+rx disconnect\t%.1f\n", static_cast<double>(dsp_disconnect) / cycles);
  // Closed while root still exists, since root is destroyed only when main returns.
  VAPI_Close();
  return 0;
}
