// The LLDP agent (IEEE 802.1AB): the ports of one named interface on packet
// sockets for ethertype 0x88CC, the transmit machine (msgTxInterval 30 s,
// msgTxHold 4, reinit delay 2 s, tx delay 2 s), the receive machine with
// its validation and the neighbour records that age out by their TTL, and
// the agent's debug print. One thread (the LLDP thread) runs the machines;
// the status readers only copy the port's identity.
#pragma once

#include <net/if.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr std::uint16_t LLDP_ETHERTYPE = 0x88CC;
inline constexpr std::uint8_t LLDP_MULTICAST_MAC[6] = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x0E};
inline constexpr int LLDP_MSG_TX_INTERVAL_S = 30;
inline constexpr int LLDP_MSG_TX_HOLD = 4;
inline constexpr int LLDP_REINIT_DELAY_S = 2;
inline constexpr int LLDP_TX_DELAY_S = 2;
inline constexpr std::uint16_t LLDP_TX_TTL = LLDP_MSG_TX_INTERVAL_S * LLDP_MSG_TX_HOLD;
inline constexpr std::size_t LLDP_FRAME_MAX = 1514;  // Ethernet header and a 1500-byte LLDPDU
inline constexpr std::size_t LLDP_FRAME_MIN = 64;
inline constexpr int LLDP_MAX_PORTS = 4;
inline constexpr int LLDP_MAX_NEIGHBOURS = 8;

// TLV types.
inline constexpr std::uint8_t LLDP_TLV_END = 0, LLDP_TLV_CHASSIS_ID = 1, LLDP_TLV_PORT_ID = 2, LLDP_TLV_TTL = 3,
                              LLDP_TLV_PORT_DESC = 4, LLDP_TLV_SYS_NAME = 5, LLDP_TLV_SYS_DESC = 6,
                              LLDP_TLV_SYS_CAP = 7, LLDP_TLV_MGMT_ADDR = 8, LLDP_TLV_ORG = 127;
inline constexpr std::size_t LLDP_TLV_VALUE_MAX = 511;

// One TLV for the frame under construction.
struct LldpTlv {
  std::uint8_t type = 0;
  std::uint16_t size = 0;  // bytes of value
  std::uint8_t value[LLDP_TLV_VALUE_MAX];
  // Appends n bytes; false (nothing appended) when they do not fit.
  bool Put(const void* data, std::size_t n);
  bool Put8(std::uint8_t v) { return Put(&v, 1); }
  bool Put16(std::uint16_t v);
  bool Put32(std::uint32_t v);
};

// A neighbour known from its last accepted LLDPDU (MSAP: chassis and port id).
struct LldpNeighbour {
  bool used = false;
  std::uint8_t chassis[256];
  std::size_t chassis_len = 0;
  std::uint8_t port[256];
  std::size_t port_len = 0;
  std::uint16_t ttl = 0;
  std::int64_t expires_ms = 0;  // monotonic
  std::uint32_t frames = 0;
};

struct LldpPort {
  // Identity; written under the agent's lock, read by the status readers.
  char if_name[IFNAMSIZ] = {};
  int if_index = 0;
  std::uint8_t mac[6] = {};
  std::uint8_t ip[4] = {};
  std::uint16_t tx_ttl = LLDP_TX_TTL;
  // The agent thread's own.
  int sock = -1;
  std::uint8_t rx_frame[LLDP_FRAME_MAX + 4];
  std::size_t rx_len = 0;
  std::uint8_t frame[LLDP_FRAME_MAX];  // the frame built for sending
  std::size_t frame_len = 0;
  bool rcv_frame = false;
  bool tick = false;
  // Transmit machine, monotonic milliseconds.
  bool tx_first_due = false;
  std::int64_t tx_allowed_ms = 0;  // no frame before (reinit delay)
  std::int64_t tx_next_ms = 0;     // msgTxInterval
  std::int64_t tx_last_ms = 0;     // tx delay after it
  std::int64_t shutdown_ms = -1;   // the last shutdown frame
  std::uint8_t sent[LLDP_FRAME_MAX];
  std::size_t sent_len = 0;
  // Receive machine.
  LldpNeighbour neighbours[LLDP_MAX_NEIGHBOURS];
  // Counters (802.1AB statistics).
  std::uint32_t frames_out = 0, frames_in = 0, frames_discarded = 0, frames_in_errors = 0, tlvs_discarded = 0,
                ageouts = 0, too_many_neighbours = 0;
};

// What the status readers see of a port.
struct LldpPortView {
  char if_name[IFNAMSIZ];
  int if_index;
  std::uint8_t mac[6];
  std::uint8_t ip[4];
  std::uint16_t tx_ttl;
};

// Sets up the ports of the interface ifname: opens each one's packet socket
// (with the LLDP group membership), starts its machines and builds its
// first frame. A port of the same interface left by an earlier run is set
// up again in place. The number of ports set up (0 or 1); -1 with errno
// EPERM or EACCES when packet sockets are not allowed.
int LldpAgentInitPorts(const char* ifname);
// The ports set up (a pointer stays valid for the process's life).
int LldpAgentPortCount();
LldpPort* LldpAgentPort(int i);
// Sends each open port's shutdown frame (TTL 0), closes its socket and
// forgets its neighbours. The port records stay.
void LldpAgentShutdownPorts();

// The first port's identity: true and *out filled, or false without one.
bool LldpAgentFirstPort(LldpPortView* out);
// Refreshes the port's MAC and IPv4 address from its interface.
void LldpAgentRefreshPort(LldpPort* port);

// Takes one frame from the port's socket into its record: the length (0 for
// a frame that is not for the agent: sent by this host, from the port's own
// MAC), or -errno.
long LldpAgentReceive(LldpPort* port);
// The receive machine: a waiting frame (rcv_frame) is validated and taken;
// on a tick the neighbours age.
void LldpRxStateMachine(LldpPort* port);
// The transmit machine on a tick: the frame is rebuilt and sent when due.
void LldpTxStateMachine(LldpPort* port);

// Validates one received frame (Ethernet header included) per 802.1AB and
// takes it: 0 accepted, 1 accepted shutdown (TTL 0), negative discarded.
// The accepted frame's organizationally specific TLVs go to
// LldpRxOrgTlvHook (not for a shutdown).
int rxProcessFrame(LldpPort* port, const std::uint8_t* frame, std::size_t len);
// Defined by the gateway's LLDP glue: one organizationally specific TLV's
// value (OUI first) of an accepted frame.
void LldpRxOrgTlvHook(const std::uint8_t* value, std::size_t len);

// Copies of the neighbours of port i (tests, console).
std::vector<LldpNeighbour> LldpAgentNeighbours(int i);

// Monotonic milliseconds, the agent's clock.
std::int64_t LldpNowMs();

// The debug print: only while the trace is on (off at start) and for the
// levels in the mask.
inline constexpr std::uint32_t LLDP_DBG_INIT = 0x01, LLDP_DBG_NORMAL = 0x02, LLDP_DBG_ERROR = 0x04,
                               LLDP_DBG_WARN = 0x08, LLDP_DBG_RX = 0x10, LLDP_DBG_TX = 0x20,
                               LLDP_DBG_ALL = 0xFFFFFFFF;
extern std::atomic<std::uint32_t> g_dwLldpDebugMask;
extern std::atomic<std::uint8_t> g_bLldpTrace;
void LldpDebugPrint(std::uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LldpSetTrace(bool on);
