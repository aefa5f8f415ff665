// The gateway's layer over the relay driver: the port plan, each port's
// relay sockets and legs, the extra (group) socket, SPI and SRTP contexts
// with the saved copies that remove them again, the key decrypt request,
// the DSP's rollover and sequence reset, and the DSP's IP-service rules.
// Main-loop thread only (the console sends its own requests on its own
// handle).
#pragma once

#include <cstdint>
#include <memory>

#include "board/board.h"
#include "gateway/gw_services.h"

inline constexpr int RELAY_STREAMS = 2;
inline constexpr std::uint32_t RELAY_NO_SSRC = 0xFFFFFFFF;
inline constexpr std::uint32_t RELAY_DSP_IP = 0x10000001;

// ---- Port plan. Ports and addresses in host order.
std::uint32_t va_getDspIp();
std::uint32_t va_getHostIp();  // as the identity stores it (network order)
std::uint16_t va_getDspPort(int port, int rtcp, int stream_idx);
std::uint16_t va_getHostPort(int port, int rtcp, int stream_idx);
int va_getDspMac(std::uint8_t mac[6]);
int va_portToAltId(int port);

// ---- Records.
struct RelayLeg {
  std::int32_t iSock = -1;
  std::uint32_t dwDirs = 0;  // bit 0 receive, bit 1 transmit (RTP leg only)
  std::uint32_t dwLocalIp = 0;
  std::uint16_t wLocalPort = 0;
  std::uint32_t dwRemoteIp = 0;
  std::uint16_t wRemotePort = 0;
  std::uint8_t ucTos = 0;
  std::uint32_t bRemoteMacKnown = 0;
  std::uint8_t aucRemoteMac[6] = {};
  std::uint8_t aucOwnMac[6] = {};
};
struct RelayDspSocket {
  std::int32_t iSock = -1;
  std::uint32_t dwPort = 0;
};
// Legs and DSP sockets in the order (RTP, 1), (RTP, 2), (RTCP, 1), (RTCP, 2).
struct RelayPortState {
  std::int32_t iPortNo = -1;
  RelayLeg legs[4];
  RelayDspSocket dsp[4];
};
constexpr int RelayIdx(int rtcp, int stream_idx) { return (rtcp ? 2 : 0) + stream_idx; }
struct RelayPortSocket {
  std::int32_t iSock = -1;
  std::uint8_t ucDir = 0;
  std::uint8_t ucStreamIdx = 0;
  std::uint32_t dwGroupIp = 0;   // as received (network order)
  std::uint16_t wGroupPort = 0;  // as received
};
struct RelaySpiEntry {
  std::uint32_t dwSpi = 0;
  std::uint32_t dwIp = 0;
  std::uint16_t wPort = 0;
};
struct SavedSrtpCtx {
  std::uint32_t dwIp = 0;
  std::uint16_t wPort = 0;
  std::uint32_t dwSsrc = 0;
};
struct SavedSrtpRec {
  std::uint32_t UseFlag = 0;  // bit 0 receive, bit 1 transmit
  SavedSrtpCtx rx, tx;
};
struct SrtpSetupRecord {
  std::uint8_t ucPort = 0;
  std::uint32_t dwIp = 0;
  std::uint16_t wPort = 0;
  std::uint32_t dwSsrc = 0;
  std::uint8_t aucKey[16] = {};
  std::uint8_t aucSalt[14] = {};
};

extern RelayPortState g_RelayPort[GW_MAX_PORTS];
extern RelayPortSocket g_RelayPortSock[GW_MAX_PORTS];
extern RelaySpiEntry g_RelaySpiRx[GW_MAX_PORTS][RELAY_STREAMS];
extern RelaySpiEntry g_RelaySpiTx[GW_MAX_PORTS][RELAY_STREAMS];
extern SavedSrtpRec SavedSrtp[GW_MAX_PORTS][RELAY_STREAMS];      // [port][stream - 1]
extern SavedSrtpRec SavedConfSrtp[GW_MAX_PORTS][RELAY_STREAMS];  // [port][connect port - 1]

// ---- The device. va_relayOpen opens the board's relay driver: 0, or -1.
int va_relayOpen();
// Tests: the device in use (nullptr: none) and the layer's state cleared.
void va_relaySetDevice(std::unique_ptr<board::RelayDevice> dev);
board::RelayDevice* va_relayDevice();
void va_relayReset();
// Requests sent since start (the benchmarks).
std::uint64_t va_relayRequestCount();

// ---- Relay set-up.
int va_relayInit(int ports);
RelayPortState* va_relayPortInit(int port);
int va_relayBindDsp(int port, RelayDspSocket* out, int rtcp, int stream_idx);
int va_relayBindHost(int port, std::int32_t* out, int rtcp, int stream_idx);
RelayPortState* va_relayPortState(int port);
int va_relaySetPortNo(int port, RelayPortState* st);
int va_relayPathSetup(std::uint8_t port, std::uint32_t remote_ip_net, std::uint16_t remote_port_net,
                      const std::uint8_t* remote_mac, std::uint8_t stream, std::uint8_t dir, int setup,
                      std::uint32_t ssrc_filter);
int va_relayAddRemote(RelayLeg* leg, const RelayDspSocket* dsp, int rtcp, int extra, int stream_idx,
                      std::uint32_t ssrc_filter);
int va_relayAddDsp(RelayLeg* leg, const RelayDspSocket* dsp, int rtcp, int extra);
int va_relayDelRemote(RelayLeg* leg, const RelayDspSocket* dsp, int rtcp, int extra);
int va_relayDelDsp(RelayLeg* leg, const RelayDspSocket* dsp, int rtcp, int extra);
int va_updateRealyClearSSRC(std::uint8_t port, std::uint8_t stream);
int va_relayAddPort(int port, std::uint32_t group_ip_net, std::uint16_t group_port_net, const std::uint8_t* mac,
                    std::uint8_t dir, std::uint8_t stream_idx);
int va_relayDelPort(int port);
int va_relayRequest12();
int va_relayRequest103(int, int, int, std::uint32_t value);

// ---- Keys and contexts.
int va_relaySpiSetup(std::uint8_t port, std::uint8_t stream_idx, std::uint8_t dir_bits, std::uint32_t ip,
                     std::uint16_t rtp_port, std::uint8_t mode, std::uint32_t spi, const std::uint8_t* key,
                     std::uint8_t flags);
// key_len: the key's own length; a type needing more is refused (-1).
int va_relayCrypt(const std::uint8_t* in, std::uint8_t* out, int length, const std::uint8_t* key, int key_len,
                  const std::uint8_t* iv, int type, std::uint32_t mode);
int vm_CallSrtpSetup(const SrtpSetupRecord* rec, std::uint8_t stream, std::uint8_t dir, std::uint32_t add);
int vm_ConfSrtpSetup(const SrtpSetupRecord* rec, std::uint8_t conn_port, std::uint8_t dir, std::uint32_t add);
int vm_SrtpChanged(std::uint8_t stream, std::uint8_t dir, const SrtpSetupRecord* rec);
int vm_ConfSrtpChanged(std::uint8_t conn_port, std::uint8_t dir, const SrtpSetupRecord* rec);
void Set_PassThru_ROC_Seq_Set(std::uint8_t port, std::uint32_t conn_id);

// ---- DSP IP-service rules.
int va_ipSvcSelectSet(int set);
int va_ipSvcPortRule(int set, int first_port, int last_port);
// The address as the identity stores it: H and L are its first two and last
// two octets.
int va_ipSvcHostRule(int set, std::uint32_t address, int first_port, int last_port);
int va_ipSvcCmd72(int set, int value);
int va_ipSvcCmd73(int set, int a, int b);

// ---- The DSP channel layer's teardown: the port's legs of both streams
// (and SPIs), its relay socket; then its saved SRTP contexts and the voice
// path's per-port state.
void va_relayPortTeardown(std::uint8_t port);
void va_srtpPortTeardown(std::uint8_t port);
// The DSP-side RTP port of (port, stream index), and the host-side one the
// voice path uses (the host RTP port table's entry, host order).
std::uint16_t va_dspRtpPort(std::uint8_t port, std::uint8_t stream_idx);
std::uint16_t va_hostRtpPort(std::uint8_t port, std::uint8_t stream_idx);
