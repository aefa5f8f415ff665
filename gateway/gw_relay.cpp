/*
 * Drives the board's relay device, which forwards RTP and RTCP between the DSP and the network,
 * and keeps per-port tables of what was asked so that it can be undone later. The device must be
 * opened or set first; va_relayInit then gives it the port ranges and each port's sockets, and
 * va_relayPathSetup fills a stream's legs and adds or removes them. A port that joined a group
 * through va_relayAddPort uses the group's socket in place of its own. Key set-up for SPI and SRTP
 * contexts goes to the same device, while the IP-service rules at the end travel to the DSP as
 * patched command templates.
 */
#include "gateway/gw_relay.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>

#include "gateway/gw_dsp.h"
#include "gateway/gw_ports.h"
#include "gateway/gw_templates.h"
#include "platform/gw_trace.h"
#include "platform/runtime_params.h"
#include "vapi/vapi_conn.h"

RelayPortState g_RelayPort[GW_MAX_PORTS];
// An iSock of -1 means the port is in no group. Ports of the same group hold the same descriptor,
// so it may be closed only when the last of them leaves.
RelayPortSocket g_RelayPortSock[GW_MAX_PORTS];
// What the last successful add used, per direction. A dwSpi of 0 means nothing is set, and a
// delete takes its address and port from here, not from its caller.
RelaySpiEntry g_RelaySpiRx[GW_MAX_PORTS][RELAY_STREAMS];
RelaySpiEntry g_RelaySpiTx[GW_MAX_PORTS][RELAY_STREAMS];
// The address, port and SSRC last set for each direction, kept so that a new record can be
// compared with them; calls and conferences have separate tables.
SavedSrtpRec SavedSrtp[GW_MAX_PORTS][RELAY_STREAMS];
SavedSrtpRec SavedConfSrtp[GW_MAX_PORTS][RELAY_STREAMS];

namespace {

// Owned here and null until a device is opened or set; requests made before that give ENODEV.
std::unique_ptr<board::RelayDevice> g_dev;
std::atomic<std::uint64_t> g_requests{0};
// The set last selected on the DSP, or -1 for none, which forces the next selection to be sent.
int g_lastSvcSet = -1;
constexpr std::uint8_t kDspMac[6] = {0, 0, 0, 0, 0, 1};

// The driver's error number of a failed request (the device answers -1
// with errno); EIO when there is no device.
int Req(int r) {
  g_requests.fetch_add(1, std::memory_order_relaxed);
  // A negative answer that left errno at 0 still has to give a nonzero result, because callers
  // take 0 for success.
  return r < 0 ? (errno != 0 ? errno : EIO) : 0;
}
board::RelayDevice* Dev() { return g_dev.get(); }

// Gives 0 or a positive error number. errno is cleared before the call so that a value left by
// earlier code is not taken for this request's error. The argument is pasted behind the device
// pointer, so it must be a member call; it is not evaluated when there is no device, though the
// request is still counted.
#define RELAY_CALL(expr) (Dev() == nullptr ? (g_requests.fetch_add(1), ENODEV) : Req((errno = 0, Dev()->expr)))

// The own address is stored in network order, while the relay requests are filled in host order.
std::uint32_t OwnIpHost() { return ntohl(g_dwOwnIp); }

// Six bytes are read from mac whatever mac_len says, so a caller with an unknown MAC may pass
// length 0 but still needs a six-byte buffer or null.
board::RelayAddr Addr(std::uint32_t ip, std::uint16_t port, std::uint8_t mac_len, const std::uint8_t* mac) {
  board::RelayAddr a;
  a.ip = ip;
  a.port = port;
  a.mac_len = mac_len;
  if (mac != nullptr) std::memcpy(a.mac.data(), mac, 6);
  return a;
}

bool ValidPort(int port) { return port >= 0 && port < GW_MAX_PORTS; }
// Stream indices here are 0 and 1, while the calls that take a stream number use 1 and 2 and
// subtract one first.
bool ValidIdx(int s) { return s == 0 || s == 1; }

// The socket a leg's requests work on.
std::int32_t Working(const RelayLeg* leg, const RelayDspSocket* dsp, int extra, bool net) {
  // With extra set, the group socket of the port named in the DSP socket record wins over both of
  // the leg's own sockets. Otherwise net picks the host-side socket and its absence the DSP-side
  // one.
  if (extra && dsp != nullptr && ValidPort(static_cast<int>(dsp->dwPort))) return g_RelayPortSock[dsp->dwPort].iSock;
  return net ? leg->iSock : dsp->iSock;
}

}  // namespace

// ---------------------------------------------------------------------------
// Port plan.

std::uint32_t va_getDspIp() { return RELAY_DSP_IP; }
std::uint32_t va_getHostIp() { return g_dwOwnIp; }
// Each port owns four consecutive numbers, RTP and RTCP for two streams. Port 3, stream index 1,
// RTCP gives 50000 + 12 + 2 + 1 = 50015.
std::uint16_t va_getDspPort(int port, int rtcp, int stream_idx) {
  return static_cast<std::uint16_t>(50000 + 4 * port + 2 * stream_idx + (rtcp ? 1 : 0));
}
// The same layout from 8002: port 3, stream index 1, RTCP gives 8017. This is the fixed plan;
// va_hostRtpPort returns the number the status reply announced.
std::uint16_t va_getHostPort(int port, int rtcp, int stream_idx) {
  return static_cast<std::uint16_t>(8002 + 4 * port + 2 * stream_idx + (rtcp ? 1 : 0));
}
int va_getDspMac(std::uint8_t mac[6]) {
  std::memcpy(mac, kDspMac, 6);
  return 6;
}
int va_portToAltId(int port) { return ValidPort(port) ? port + 8 : -1; }

std::uint16_t va_dspRtpPort(std::uint8_t port, std::uint8_t stream_idx) {
  return va_getDspPort(port, 0, stream_idx);
}
// Returns host byte order, and 0 both for a bad argument and while no status reply has filled the
// table.
std::uint16_t va_hostRtpPort(std::uint8_t port, std::uint8_t stream_idx) {
  if (!ValidPort(port) || !ValidIdx(stream_idx)) return 0;
  return ntohs(g_awHostRtpPort[port][stream_idx]);
}

// ---------------------------------------------------------------------------
// Device.

int va_relayOpen() {
  // Gives -1 when no board is installed and also when the board hands out no relay device; in the
  // second case the previous device is gone too.
  if (!board::Installed()) return -1;
  g_dev = board::Get().OpenRelay();
  return g_dev ? 0 : -1;
}
// Takes ownership and destroys the device held before, so a pointer obtained from va_relayDevice
// must not be used after this.
void va_relaySetDevice(std::unique_ptr<board::RelayDevice> dev) { g_dev = std::move(dev); }
board::RelayDevice* va_relayDevice() { return g_dev.get(); }
std::uint64_t va_relayRequestCount() { return g_requests.load(); }

// Clears the tables only and sends no request to the device.
void va_relayReset() {
  for (auto& st : g_RelayPort) st = RelayPortState{};
  for (auto& ps : g_RelayPortSock) ps = RelayPortSocket{};
  for (int p = 0; p < GW_MAX_PORTS; ++p)
    for (int s = 0; s < RELAY_STREAMS; ++s) {
      g_RelaySpiRx[p][s] = g_RelaySpiTx[p][s] = RelaySpiEntry{};
      SavedSrtp[p][s] = SavedConfSrtp[p][s] = SavedSrtpRec{};
    }
  g_lastSvcSet = -1;
}

// ---------------------------------------------------------------------------
// Relay set-up.

int va_relayInit(int ports) {
  // A count out of range means all ports. The last port numbers follow from four per port: with 8
  // ports the DSP range is 50000 to 50031 and the host range 8002 to 8033.
  if (ports < 0 || ports > GW_MAX_PORTS) ports = GW_MAX_PORTS;
  board::RelayInitReq r;
  r.ranges = 2;
  r.dsp_ip = RELAY_DSP_IP;
  r.dsp_first = 50000;
  r.dsp_last = static_cast<std::uint16_t>(50000 + 4 * ports - 1);
  r.host_ip = OwnIpHost();
  r.host_first = 8002;
  r.host_last = static_cast<std::uint16_t>(8002 + 4 * ports - 1);
  RELAY_CALL(Init(r));
  // Clears every port's state, also for ports at or above the count, which then get no sockets
  // below.
  for (auto& st : g_RelayPort) st = RelayPortState{};
  for (int p = 0; p < ports; ++p) {
    va_relayPortInit(p);
    // The value -1 matters: va_relayPathSetup compares with it to decide whether the port uses a
    // group socket.
    g_RelayPortSock[p].iSock = -1;
    for (int s = 0; s < RELAY_STREAMS; ++s) g_RelaySpiRx[p][s].dwSpi = g_RelaySpiTx[p][s].dwSpi = 0;
  }
  return 0;
}

// Starts from an empty state, then opens and binds a DSP socket and a host socket for RTP and RTCP
// of each stream. Returns null for a port out of range.
RelayPortState* va_relayPortInit(int port) {
  if (!ValidPort(port)) return nullptr;
  RelayPortState& st = g_RelayPort[port];
  st = RelayPortState{};
  st.iPortNo = port;
  for (int s = 0; s < RELAY_STREAMS; ++s)
    for (int rtcp = 0; rtcp < 2; ++rtcp) va_relayBindDsp(port, &st.dsp[RelayIdx(rtcp, s)], rtcp, s);
  for (int s = 0; s < RELAY_STREAMS; ++s)
    for (int rtcp = 0; rtcp < 2; ++rtcp) va_relayBindHost(port, &st.legs[RelayIdx(rtcp, s)].iSock, rtcp, s);
  return &st;
}

int va_relayBindDsp(int port, RelayDspSocket* out, int rtcp, int stream_idx) {
  if (!ValidPort(port) || !ValidIdx(stream_idx) || out == nullptr) return EINVAL;
  out->iSock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The record carries its port number because the leg functions get no port argument; they find
  // the group socket and the DSP port number through it.
  out->dwPort = static_cast<std::uint32_t>(port);
  board::RelayBindReq r;
  r.sock = out->iSock;
  r.kind = rtcp ? board::kRelayBindRtcp : board::kRelayBindRtp;
  r.addr = Addr(RELAY_DSP_IP, va_getDspPort(port, rtcp, stream_idx), 6, kDspMac);
  // The socket is not bound with bind() here; the device receives the descriptor together with the
  // address it stands for. The result is 0 or a positive error number.
  return RELAY_CALL(BindSock(r));
}

int va_relayBindHost(int port, std::int32_t* out, int rtcp, int stream_idx) {
  if (!ValidPort(port) || !ValidIdx(stream_idx) || out == nullptr) return EINVAL;
  *out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  board::RelayBindReq r;
  r.sock = *out;
  r.kind = rtcp ? board::kRelayBindRtcp : board::kRelayBindRtp;
  r.addr = Addr(OwnIpHost(), va_getHostPort(port, rtcp, stream_idx), 6, kDspMac);
  return RELAY_CALL(BindSock(r));
}

RelayPortState* va_relayPortState(int port) { return ValidPort(port) ? &g_RelayPort[port] : nullptr; }

// Sets the number only while it is negative, so an assigned one stays. The return value is the
// argument, not the stored number.
int va_relaySetPortNo(int port, RelayPortState* st) {
  if (st != nullptr && st->iPortNo < 0) st->iPortNo = port;
  return port;
}

namespace {

// Removes one direction of a stream. The legs must still hold the addresses they were added with,
// since the delete requests name them. On a group socket there is only an RTP leg to remove.
void RemoveLegs(int port, int s, int dir, int extra) {
  RelayPortState& st = g_RelayPort[port];
  RelayLeg* rtp = &st.legs[RelayIdx(0, s)];
  RelayLeg* rtcp = &st.legs[RelayIdx(1, s)];
  if (dir == 1) {
    va_relayDelRemote(rtp, &st.dsp[RelayIdx(0, s)], 0, extra);
    if (!extra) va_relayDelRemote(rtcp, &st.dsp[RelayIdx(1, s)], 1, extra);
  } else {
    va_relayDelDsp(rtp, &st.dsp[RelayIdx(0, s)], 0, extra);
    if (!extra) va_relayDelDsp(rtcp, &st.dsp[RelayIdx(1, s)], 1, extra);
    rtp->bRemoteMacKnown = rtcp->bRemoteMacKnown = 0;
  }
  // The RTP leg's direction bits speak for the RTP and RTCP pair: 3 with dir 1 removed leaves 2.
  rtp->dwDirs &= ~static_cast<std::uint32_t>(dir);
}

}  // namespace

// Sets up or removes one direction of a stream. Direction 1 adds the leg between the DSP and the
// own host port, direction 2 the one towards the remote address. Stream and dir are each 1 or 2,
// and the address and port arrive in network order. The answer -1 stands for an argument out of
// range.
int va_relayPathSetup(std::uint8_t port, std::uint32_t remote_ip_net, std::uint16_t remote_port_net,
                      const std::uint8_t* remote_mac, std::uint8_t stream, std::uint8_t dir, int setup,
                      std::uint32_t ssrc_filter) {
  if (!ValidPort(port) || (stream != 1 && stream != 2) || (dir != 1 && dir != 2)) return -1;
  RelayPortState& st = g_RelayPort[port];
  va_relaySetPortNo(port, &st);
  const int s = stream - 1;
  // Read afresh on each call, so removing a path works on whatever socket the port holds at that
  // moment. A path added on a group socket therefore has to go before va_relayDelPort.
  const int extra = g_RelayPortSock[port].iSock != -1 ? 1 : 0;
  RelayLeg* rtp = &st.legs[RelayIdx(0, s)];
  RelayLeg* rtcp = &st.legs[RelayIdx(1, s)];
  if (setup == 0) {
    RemoveLegs(port, s, dir, extra);
    return 0;
  }
  // An existing path goes first, before the fields below are overwritten, because its removal
  // needs the old addresses.
  if (rtp->dwDirs & dir) RemoveLegs(port, s, dir, extra);
  const std::uint16_t local = ntohs(g_awHostRtpPort[port][s]);
  for (int k = 0; k < 2; ++k) {
    RelayLeg* l = k ? rtcp : rtp;
    l->dwLocalIp = OwnIpHost();
    // RTCP takes the next number, so 8002 gives 8002 and 8003. An unknown port stays 0 for both; 0
    // + 1 would get RTCP past the null-address check.
    l->wLocalPort = local == 0 ? 0 : static_cast<std::uint16_t>(local + k);
    std::memcpy(l->aucOwnMac, g_aucOwnMac, 6);
    // The remote side is touched only for direction 2, so setting up direction 1 leaves a running
    // transmit path's addresses alone.
    if (dir == 2) {
      l->dwRemoteIp = ntohl(remote_ip_net);
      const std::uint16_t rp = ntohs(remote_port_net);
      l->wRemotePort = rp == 0 ? 0 : static_cast<std::uint16_t>(rp + k);
      static constexpr std::uint8_t kZero[6] = {};
      // A null or all-zero MAC counts as unknown, and va_relayAddDsp then passes a MAC length of
      // 0.
      l->bRemoteMacKnown = remote_mac != nullptr && std::memcmp(remote_mac, kZero, 6) != 0 ? 1 : 0;
      if (remote_mac != nullptr) std::memcpy(l->aucRemoteMac, remote_mac, 6);
      else std::memset(l->aucRemoteMac, 0, 6);
    }
    l->ucTos = g_ucRtpDSCPParam;
  }
  // Set before the requests go out, so the next set-up of this direction first removes whatever
  // was added.
  rtp->dwDirs |= dir;
  if (dir == 1) {
    va_relayAddRemote(rtp, &st.dsp[RelayIdx(0, s)], 0, extra, s, ssrc_filter);
    if (!extra) va_relayAddRemote(rtcp, &st.dsp[RelayIdx(1, s)], 1, extra, s, ssrc_filter);
  } else {
    va_relayAddDsp(rtp, &st.dsp[RelayIdx(0, s)], 0, extra);
    if (!extra) va_relayAddDsp(rtcp, &st.dsp[RelayIdx(1, s)], 1, extra);
  }
  return 0;
}

int va_relayAddRemote(RelayLeg* leg, const RelayDspSocket* dsp, int rtcp, int extra, int stream_idx,
                      std::uint32_t ssrc_filter) {
  if (leg == nullptr || dsp == nullptr || !ValidIdx(stream_idx) || !ValidPort(static_cast<int>(dsp->dwPort)))
    return -1;
  // Happens when no status reply has announced the host port yet. The leg is refused before any
  // request is made.
  if (leg->dwLocalIp == 0 || leg->wLocalPort == 0) {
    GW_TRACE(GW_LOG_DEBUG, "[VP] va_relayAddRemote : fd=%d, %s, null address:%08x-%d\n\r", leg->iSock,
             rtcp ? "rtcp" : "rtp", leg->dwLocalIp, leg->wLocalPort);
    return -1;
  }
  const std::int32_t sock = Working(leg, dsp, extra, true);
  int remembered = 0;
  // With a filter, the socket's current mode is read first so that its other bits survive, and the
  // SSRC is set before the check is switched on, so that checking does not begin against an old
  // value. Failing to read the mode or set the SSRC ends the call without a leg.
  if (ssrc_filter != RELAY_NO_SSRC) {
    std::uint32_t mode = 0;
    std::int32_t back = sock;
    if (const int e = RELAY_CALL(GetRelay(sock, &mode, &back))) return -e;
    if (const int e = RELAY_CALL(SetSsrc(back, ssrc_filter))) return -e;
    // A failure here does not stop the leg from being added; it is kept and returned if the add
    // itself succeeds.
    if (const int e = RELAY_CALL(SetRelay(back, mode | board::kRelayModeSsrcCheck))) remembered = -e;
  }
  board::RelayLegReq r;
  r.sock = sock;
  r.rtcp = rtcp ? 1 : 0;
  r.first = Addr(RELAY_DSP_IP, va_getDspPort(static_cast<int>(dsp->dwPort), rtcp, stream_idx), 6, kDspMac);
  r.second = Addr(leg->dwLocalIp, leg->wLocalPort, 6, leg->aucOwnMac);
  r.tos = leg->ucTos;
  r.kind = board::kRelayLegNet;
  // Errors leave this function negated, unlike the bind functions, which return them positive.
  if (const int e = RELAY_CALL(AddRelay(r))) return -e;
  return remembered;
}

int va_relayAddDsp(RelayLeg* leg, const RelayDspSocket* dsp, int rtcp, int extra) {
  if (leg == nullptr || dsp == nullptr) return -1;
  const std::int32_t sock = Working(leg, dsp, extra, false);
  if (leg->dwRemoteIp == 0 || leg->wRemotePort == 0) {
    GW_TRACE(GW_LOG_DEBUG, "[VP] va_relayAddDsp : fd=%d, %s, null address:%08x-%d\n\r", dsp->iSock,
             rtcp ? "rtcp" : "rtp", leg->dwRemoteIp, leg->wRemotePort);
    return -1;
  }
  board::RelayLegReq r;
  r.sock = sock;
  r.rtcp = rtcp ? 1 : 0;
  r.first = Addr(leg->dwLocalIp, leg->wLocalPort, 6, leg->aucOwnMac);
  // Length 0 marks the remote MAC as unknown; the buffer is zeroed or holds the zero address in
  // that case.
  r.second = Addr(leg->dwRemoteIp, leg->wRemotePort, leg->bRemoteMacKnown ? 6 : 0, leg->aucRemoteMac);
  r.tos = leg->ucTos;
  r.kind = board::kRelayLegDsp;
  const int e = RELAY_CALL(AddRelay(r));
  return e ? -e : 0;
}

int va_relayDelRemote(RelayLeg* leg, const RelayDspSocket* dsp, int /*rtcp*/, int extra) {
  if (leg == nullptr || dsp == nullptr) return -1;
  const std::int32_t sock = Working(leg, dsp, extra, true);
  board::RelayLegDelReq r;
  r.sock = sock;
  r.ip = leg->dwLocalIp;
  r.port = leg->wLocalPort;
  int result = 0;
  if (const int e = RELAY_CALL(DelRelay(r))) result = -e;
  // The SSRC check belongs to the socket's mode, not to the leg, so it is switched off separately,
  // and this is tried even if the delete failed. The later error replaces the earlier one.
  std::uint32_t mode = 0;
  std::int32_t back = sock;
  if (RELAY_CALL(GetRelay(sock, &mode, &back)) == 0 && (mode & board::kRelayModeSsrcCheck)) {
    if (const int e = RELAY_CALL(SetRelay(back, mode & ~board::kRelayModeSsrcCheck))) result = -e;
  }
  return result;
}

int va_relayDelDsp(RelayLeg* leg, const RelayDspSocket* dsp, int /*rtcp*/, int extra) {
  if (leg == nullptr || dsp == nullptr) return -1;
  board::RelayLegDelReq r;
  r.sock = Working(leg, dsp, extra, false);
  r.ip = leg->dwRemoteIp;
  r.port = leg->wRemotePort;
  const int e = RELAY_CALL(DelRelay(r));
  return e ? -e : 0;
}

// Switches off the SSRC check on the stream's own RTP host socket and leaves the other mode bits
// as they were. The port timer calls it when automatic fax mode starts with T.38 enabled; stream
// is 1 or 2.
int va_updateRealyClearSSRC(std::uint8_t port, std::uint8_t stream) {
  if (!ValidPort(port) || (stream != 1 && stream != 2)) return -1;
  RelayPortState& st = g_RelayPort[port];
  if (va_relaySetPortNo(port, &st) != port || st.iPortNo < 0) {
    GW_TRACE(GW_LOG_DEBUG, "......  va_updateRealyClearSSRC : VA_NOTASSGN\n");
    return -1;
  }
  const std::int32_t sock = st.legs[RelayIdx(0, stream - 1)].iSock;
  std::uint32_t mode = 0;
  std::int32_t back = sock;
  const int e = RELAY_CALL(GetRelay(sock, &mode, &back));
  GW_TRACE(GW_LOG_INFO, "......  IOCTL_GET_RELAY : get.mode = %08x\n", mode);
  if (e == 0) {
    mode &= ~board::kRelayModeSsrcCheck;
    RELAY_CALL(SetRelay(back, mode));
    GW_TRACE(GW_LOG_INFO, "......  IOCTL_SET_RELAY : set.mode = %08x\n", mode);
  }
  return 0;
}

// Joins a port to a group address, both values in network order. The first port of a group opens
// the socket and later ones reuse it. Returns 0 or a positive error number.
int va_relayAddPort(int port, std::uint32_t group_ip_net, std::uint16_t group_port_net, const std::uint8_t* mac,
                    std::uint8_t dir, std::uint8_t stream_idx) {
  if (!ValidPort(port) || !ValidIdx(stream_idx) || (dir != 1 && dir != 2)) return EINVAL;
  RelayPortSocket& mine = g_RelayPortSock[port];
  // A port moved to another group lets its old socket go first.
  if (mine.iSock != -1 && (mine.dwGroupIp != group_ip_net || mine.wGroupPort != group_port_net)) va_relayDelPort(port);
  std::int32_t sock = -1;
  // The search includes the port itself, so joining the same group again reuses its socket instead
  // of opening another.
  for (const auto& ps : g_RelayPortSock)
    if (ps.iSock != -1 && ps.dwGroupIp == group_ip_net && ps.wGroupPort == group_port_net) {
      sock = ps.iSock;
      break;
    }
  if (sock == -1) sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  mine.iSock = sock;
  mine.dwGroupIp = group_ip_net;
  mine.wGroupPort = group_port_net;
  mine.ucDir = dir;
  mine.ucStreamIdx = stream_idx;
  board::RelayPortSockReq r;
  r.sock = sock;
  r.flags = dir == 2 ? board::kRelayPortSockTx : 0;
  r.group = Addr(ntohl(group_ip_net), ntohs(group_port_net), 6, mac);
  // Only a sending port gives its own address, taken from the fixed port plan and not from the
  // announced host ports.
  if (dir == 2) r.own = Addr(OwnIpHost(), va_getHostPort(port, 0, stream_idx), 6, g_aucOwnMac);
  return RELAY_CALL(AddPortSock(r));
}

// The last holder of a socket sends the delete request and closes it. If ports 1 and 4 share one,
// removing port 1 only clears its entry, and removing port 4 closes the socket. A port in no group
// gives 0.
int va_relayDelPort(int port) {
  if (!ValidPort(port)) return EINVAL;
  RelayPortSocket& mine = g_RelayPortSock[port];
  int e = 0;
  bool shared = false;
  for (int q = 0; q < GW_MAX_PORTS; ++q)
    if (q != port && mine.iSock != -1 && g_RelayPortSock[q].iSock == mine.iSock) shared = true;
  if (!shared && mine.iSock != -1) {
    board::RelayPortSockReq r;
    r.sock = mine.iSock;
    r.flags = mine.ucDir == 2 ? board::kRelayPortSockTx : 0;
    if (mine.ucDir == 2) r.own = Addr(OwnIpHost(), va_getHostPort(port, 0, mine.ucStreamIdx), 6, g_aucOwnMac);
    e = RELAY_CALL(DelPortSock(r));
    ::close(mine.iSock);
  }
  mine.iSock = -1;
  mine.ucDir = 0;
  mine.dwGroupIp = 0;
  mine.wGroupPort = 0;
  return e;
}

int va_relayRequest12() { return RELAY_CALL(Request12()); }
int va_relayRequest103(int, int, int, std::uint32_t value) { return RELAY_CALL(Request103(value)); }

// ---------------------------------------------------------------------------
// Keys and contexts.

int va_relaySpiSetup(std::uint8_t port, std::uint8_t stream_idx, std::uint8_t dir_bits, std::uint32_t ip,
                     std::uint16_t rtp_port, std::uint8_t mode, std::uint32_t spi, const std::uint8_t* key,
                     std::uint8_t flags) {
  if (!ValidPort(port) || !ValidIdx(stream_idx)) return -1;
  // Bit 0 of dir_bits is receive and bit 1 transmit, each handled on its own. A nonzero spi adds a
  // key, while 0 deletes the one remembered. The result is that of the last request made, or 0 if
  // there was none.
  int result = 0;
  for (int d = 0; d < 2; ++d) {
    if (!(dir_bits & (1 << d))) continue;
    RelaySpiEntry& saved = d == 0 ? g_RelaySpiRx[port][stream_idx] : g_RelaySpiTx[port][stream_idx];
    // Nothing is remembered for this direction, so there is nothing to delete.
    if (spi == 0 && saved.dwSpi == 0) continue;
    board::RelaySpiReq r;
    if (spi != 0) {
      r.adding = true;
      // Direction in bit 0, the flag in bit 1, a missing address in bit 2: transmit with flag 0x08
      // and ip 0 gives 1 + 2 + 4 = 7.
      r.op = static_cast<std::uint32_t>(d) + ((flags & 0x08) ? 2 : 0) + (ip == 0 ? 4 : 0);
      r.ip = ip;
      r.spi = spi;
      const bool three = mode == 2;
      r.selector = three ? 0x10002 : 0x8002;
      // The caller's key must hold at least this many bytes: 24 for mode 2, otherwise 8.
      r.key_len = three ? 24 : 8;
      if (key != nullptr) std::memcpy(r.key.data(), key, r.key_len);
      r.port = rtp_port;
      result = RELAY_CALL(Spi(r));
      if (result != 0)
        GW_TRACE(GW_LOG_DEBUG, d == 0 ? "RX Add Error = %d >>> ulSPI=%08x, preSPI=%08x\n"
                                      : "TX Add Error = %d >>> ulSPI=%08x, preSPI=%08x\n",
                 result, spi, saved.dwSpi);
      // The same key goes in a second time for RTCP on the next port number.
      r.port = static_cast<std::uint16_t>(rtp_port + 1);
      result = RELAY_CALL(Spi(r));
      if (result == 0) saved = RelaySpiEntry{spi, ip, rtp_port};
    } else {
      r.adding = false;
      r.op = static_cast<std::uint32_t>(d);
      // A delete has to name the values the add used, so the address and port arguments are
      // ignored here.
      r.ip = saved.dwIp;
      r.spi = saved.dwSpi;
      r.port = saved.wPort;
      RELAY_CALL(Spi(r));
      r.port = static_cast<std::uint16_t>(saved.wPort + 1);
      result = RELAY_CALL(Spi(r));
      if (result == 0) saved.dwSpi = 0;
      else GW_TRACE(GW_LOG_DEBUG, d == 0 ? "RX delete Error!!!\n" : "TX delete Error!!!\n");
    }
  }
  return result;
}

// Runs one block of data through the device; type 1 to 5 picks the row below and mode 0 decrypts.
// The data is copied into a request record and back, so in and out may be the same buffer. Returns
// -1 for bad arguments, otherwise 0 or a positive error number.
int va_relayCrypt(const std::uint8_t* in, std::uint8_t* out, int length, const std::uint8_t* key, int key_len,
                  const std::uint8_t* iv, int type, std::uint32_t mode) {
  static constexpr struct {
    std::uint32_t selector;
    int key_len;
  } kTypes[] = {{0x8002, 8}, {0x10002, 24}, {0x100002, 16}, {0x100002, 24}, {0x100002, 32}};
  if (type < 1 || type > 5) return -1;
  const auto& t = kTypes[type - 1];
  // A longer key is accepted, but only the first bytes the type needs are used.
  if (key == nullptr || iv == nullptr || in == nullptr || out == nullptr || key_len < t.key_len || length < 0 ||
      length > static_cast<int>(board::kRelayCryptData))
    return -1;
  auto r = std::make_unique<board::RelayCryptReq>();
  r->op = mode == 0 ? board::kRelayCryptDecrypt : board::kRelayCryptEncrypt;
  r->selector = t.selector;
  std::memcpy(r->in.data(), in, static_cast<std::size_t>(length));
  r->length = static_cast<std::uint32_t>(length);
  std::memcpy(r->key.data(), key, static_cast<std::size_t>(t.key_len));
  r->key_len = static_cast<std::uint32_t>(t.key_len);
  std::memcpy(r->iv.data(), iv, 8);
  r->iv_len = 8;
  const int e = RELAY_CALL(Crypt(r.get()));
  // On failure the caller's output buffer is left untouched.
  if (e == 0) std::memcpy(out, r->out.data(), static_cast<std::size_t>(length));
  // The record held the key: it goes before the memory is given back.
  OPENSSL_cleanse(r.get(), sizeof *r);
  return e;
}

namespace {

// Shared by calls and conferences, which differ in the saved table and the trace text. Direction 2
// is transmit, 1 receive. A failed request gives -2 whatever the error number was.
int SrtpSetup(SavedSrtpRec& saved, const SrtpSetupRecord* rec, std::uint8_t index, std::uint8_t dir,
              std::uint32_t add, bool conf) {
  const bool tx = dir == 2;
  board::RelaySrtpReq r;
  SavedSrtpCtx& ctx = tx ? saved.tx : saved.rx;
  if (add) {
    saved.UseFlag |= dir;
    ctx = SavedSrtpCtx{rec->dwIp, rec->wPort, rec->dwSsrc};
    if (conf)
      GW_TRACE(GW_LOG_DEBUG, "IN vm_ConfSrtpSetup SavedConfSrtp[%d].UseFlag = %d/%d\n", rec->ucPort,
               SavedConfSrtp[rec->ucPort][0].UseFlag, SavedConfSrtp[rec->ucPort][1].UseFlag);
  } else {
    // Only the direction's bit is cleared. The saved address, port and SSRC stay, so a later
    // comparison still runs against them.
    saved.UseFlag &= ~static_cast<std::uint32_t>(dir);
  }
  r.op = tx ? board::kRelaySrtpTx : 0;
  r.ip = rec->dwIp;
  r.port = rec->wPort;
  const char* d = tx ? "TX" : "RX";
  int e = 0;
  if (!add) {
    // On removal an SSRC of 0 means none is named; when adding, RELAY_NO_SSRC has that role and 0
    // is passed on as a value.
    if (rec->dwSsrc != 0) {
      r.op |= board::kRelaySrtpHasSsrc;
      r.ssrc = rec->dwSsrc;
    }
    e = RELAY_CALL(Srtp(r));
    GW_TRACE(GW_LOG_DEBUG,
             conf ? "[Conf SRTP]  : P(%d/%d) %s, DEL, ip=%lx, rport=%d, ssrc=%08x, errRtp=%d, errRtcp=%d\n\r"
                  : "[SRTP] (%d/%d) : %s, DEL, ip=%lx, rport=%d, ssrc=%08x, errRtp=%d, errRtcp=%d\n\r",
             rec->ucPort, index, d, static_cast<unsigned long>(r.ip), r.port, r.ssrc, -e, 0);
  } else {
    if (rec->dwSsrc != RELAY_NO_SSRC) {
      r.op |= board::kRelaySrtpHasSsrc;
      r.ssrc = rec->dwSsrc;
    }
    r.policy_a = board::kRelaySrtpPolicyA;
    r.policy_b = board::kRelaySrtpPolicyB;
    std::memcpy(r.key.data(), rec->aucKey, 16);
    std::memcpy(r.salt.data(), rec->aucSalt, 14);
    r.word120 = 0x0080;
    e = RELAY_CALL(Srtp(r));
    if (e != 0) GW_TRACE(GW_LOG_DEBUG, "errRtp = %d\n", e);
    GW_TRACE(GW_LOG_DEBUG,
             conf ? "[Conf SRTP]  : P(%d/%d) %s, ADD, ip=%lx, rport=%d, ssrc=%08x, errRtp=%d, errRtcp=%d\n\r"
                  : "[SRTP] (%d/%d) : %s, ADD, ip=%lx, rport=%d, ssrc=%08x, errRtp=%d, errRtcp=%d\n\r",
             rec->ucPort, index, d, static_cast<unsigned long>(r.ip), r.port, r.ssrc, -e, 0);
    // Wipes the request's copies of key and salt once the device has answered, on success and
    // failure alike; the caller's record keeps its own.
    OPENSSL_cleanse(r.key.data(), r.key.size());
    OPENSSL_cleanse(r.salt.data(), r.salt.size());
  }
  return e == 0 ? 0 : -2;
}

// Compares address, port and SSRC only. A record that brings just a new key or salt therefore
// counts as unchanged, as does an invalid direction.
int Changed(const SavedSrtpRec& saved, std::uint8_t dir, const SrtpSetupRecord* rec) {
  if (dir != 1 && dir != 2) return 0;
  const SavedSrtpCtx& c = dir == 2 ? saved.tx : saved.rx;
  return c.dwIp != rec->dwIp || c.wPort != rec->wPort || c.dwSsrc != rec->dwSsrc ? 1 : 0;
}

}  // namespace

int vm_CallSrtpSetup(const SrtpSetupRecord* rec, std::uint8_t stream, std::uint8_t dir, std::uint32_t add) {
  if (rec == nullptr) return -99;
  if (dir > 2 || dir == 0 || rec->ucPort >= GW_MAX_PORTS || (stream != 1 && stream != 2)) {
    GW_TRACE(GW_LOG_DEBUG, "Invalid channel(%d) or Dir(%d)\n", rec->ucPort, dir);
    return -99;
  }
  return SrtpSetup(SavedSrtp[rec->ucPort][stream - 1], rec, stream, dir, add, false);
}

int vm_ConfSrtpSetup(const SrtpSetupRecord* rec, std::uint8_t conn_port, std::uint8_t dir, std::uint32_t add) {
  if (rec == nullptr) return -99;
  if (dir > 2 || dir == 0 || rec->ucPort >= GW_MAX_PORTS || (conn_port != 1 && conn_port != 2)) {
    GW_TRACE(GW_LOG_DEBUG, "Invalid channel(%d) or Dir(%d) or ConnectPort(%d)\n", rec->ucPort, dir, conn_port);
    return -99;
  }
  return SrtpSetup(SavedConfSrtp[rec->ucPort][conn_port - 1], rec, conn_port, dir, add, true);
}

int vm_SrtpChanged(std::uint8_t stream, std::uint8_t dir, const SrtpSetupRecord* rec) {
  if (rec == nullptr || rec->ucPort >= GW_MAX_PORTS || (stream != 1 && stream != 2)) return 0;
  return Changed(SavedSrtp[rec->ucPort][stream - 1], dir, rec);
}

int vm_ConfSrtpChanged(std::uint8_t conn_port, std::uint8_t dir, const SrtpSetupRecord* rec) {
  if (rec == nullptr || rec->ucPort >= GW_MAX_PORTS || (conn_port != 1 && conn_port != 2)) return 0;
  return Changed(SavedConfSrtp[rec->ucPort][conn_port - 1], dir, rec);
}

void Set_PassThru_ROC_Seq_Set(std::uint8_t port, std::uint32_t conn_id) {
  PassThruTemplate t;
  // Writes the low byte first whatever the host's byte order: 0x80E8 is stored as E8, then 80.
  auto put16 = [&](std::size_t at, std::uint16_t v) {
    t.bytes[at] = static_cast<std::uint8_t>(v);
    t.bytes[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  put16(0, PASSTHRU_FLAGS);
  put16(2, 12);
  put16(4, port);
  put16(8, 12);
  t.bytes[PASSTHRU_ROW_HEADER + 0] = 12;
  t.bytes[PASSTHRU_ROW_HEADER + 2] = 0x00;
  t.bytes[PASSTHRU_ROW_HEADER + 3] = 0x02;
  put16(PASSTHRU_ROW_HEADER + 4, 0x80E8);
  GtlMessage m = t.Message();
  const std::int32_t st = VAPI_PassThru(conn_id, 0, &m, nullptr, nullptr, nullptr);
  // The status -68012 is accepted as success just like 0.
  if (st == 0 || st == -68012) GW_TRACE(GW_LOG_DEBUG, "Set_PassThru_ROC_Seq_Set SUCCESS\n");
  else GW_TRACE(GW_LOG_DEBUG, "Set_PassThru_ROC_Seq_Set Failed (%x)\n", static_cast<unsigned>(st));
}

// ---------------------------------------------------------------------------
// DSP IP-service rules.

namespace {

// Numbers the words from 0, patches them into the command template and sends it to the DSP. It
// always returns 0, so a negative result from the rule functions below comes from an invalid set.
int SendDevice(std::uint8_t tpl, std::initializer_list<std::uint16_t> words) {
  std::vector<PassThruWord> w;
  std::uint8_t i = 0;
  for (std::uint16_t v : words) w.push_back({i++, v});
  PassThru_Patch(PassThruTable::Cmd, tpl, w, nullptr);
  Set_PassThru_Cmd_Device(tpl);
  return 0;
}

}  // namespace

// Maps set 0 to 5 to a selector and sends it, unless that set is already selected. The rule
// functions below call this first. Set 2 gives selector 5 and the words 5, 1, 0; set 3 gives 16,
// 0, 0.
int va_ipSvcSelectSet(int set) {
  static constexpr std::uint16_t kSelector[6] = {1, 2, 5, 16, 17, 18};
  if (set < 0 || set > 5) return -1;
  if (set == g_lastSvcSet) return 0;
  g_lastSvcSet = set;
  const std::uint16_t sel = kSelector[set];
  return SendDevice(74, {sel, static_cast<std::uint16_t>(sel == 5 ? 1 : 0), 0});
}

int va_ipSvcPortRule(int set, int first_port, int last_port) {
  if (va_ipSvcSelectSet(set) < 0) return -1;
  // Words 6 and 8 carry the first and last port of the range.
  return SendDevice(33, {0x0901, 1, 2, 0, 0xFFFF, 0, static_cast<std::uint16_t>(first_port), 0,
                         static_cast<std::uint16_t>(last_port), 1, 5, 1, 0});
}

int va_ipSvcHostRule(int set, std::uint32_t address, int first_port, int last_port) {
  if (va_ipSvcSelectSet(set) < 0) return -1;
  // The octets as they lie in memory: the identity keeps network order.
  std::uint8_t o[4];
  std::memcpy(o, &address, 4);
  // Built from single octets, so the result does not depend on the host's byte order: octets 1, 2,
  // 3, 4 give 0x0102 and 0x0304.
  const std::uint16_t h = static_cast<std::uint16_t>(o[0] << 8 | o[1]);
  const std::uint16_t l = static_cast<std::uint16_t>(o[2] << 8 | o[3]);
  // The address goes out before the port range, as a message of its own. Its two halves appear
  // twice, in the places where the port message has its first and last port.
  SendDevice(33, {0x0301, 1, 0x0010, 0xFFFF, 0xFFFF, h, l, h, l, 2, 0x0900, 0, 0});
  return SendDevice(33, {0x0901, 1, 2, 0, 0xFFFF, 0, static_cast<std::uint16_t>(first_port), 0,
                         static_cast<std::uint16_t>(last_port), 1, 5, 1, 0});
}

int va_ipSvcCmd72(int set, int value) {
  if (va_ipSvcSelectSet(set) < 0) return -1;
  // The second word is 1 only for value 5, the same pairing va_ipSvcSelectSet uses.
  return SendDevice(72, {static_cast<std::uint16_t>(value), static_cast<std::uint16_t>(value == 5 ? 1 : 0), 0});
}

int va_ipSvcCmd73(int set, int a, int b) {
  if (va_ipSvcSelectSet(set) < 0) return -1;
  // Here the word that marks the value 5 follows b, not a.
  return SendDevice(73, {static_cast<std::uint16_t>(a), static_cast<std::uint16_t>(b),
                         static_cast<std::uint16_t>(b == 5 ? 1 : 0), 0});
}
