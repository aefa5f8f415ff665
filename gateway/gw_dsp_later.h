// The per-port records and operations of the voice-port work that the DSP
// layer reads, writes or calls but that other parts of call control, the
// trunk lines and SMS own. Each is laid out here as far as the DSP layer
// needs it, with the start values those parts give it.
//
// PLACEHOLDERS: the operations below do nothing (or answer "nothing known")
// until the work named with each completes them. The caller-ID buffer and
// flags, the UK AC-load flag, the caller-ID detector flags and the SMS
// status are trunk/'s (trunk/pstn_services.h); the dispatcher's per-port
// state is in gw_ports.h.
#pragma once

#include <atomic>
#include <cstdint>

#include "gateway/gw_ports.h"
#include "gateway/gw_services.h"
#include "gateway/ipkts_ident.h"
#include "gateway/ipkts_reg.h"
#include "trunk/pstn_services.h"

// ---- Records (one writer each; flags are written after their data).

// Caller ID (trunk lines): the received block and its flags are trunk/'s
// (trunk/pstn_services.h).

// Voice paths: the fax-mode and modem-line flags, the two fax/modem state
// bytes, the RTP header word and SSRC of template 6, the current stream
// (0 or 1). The port-active byte is in gw_ports.h.
extern std::uint8_t g_abFaxMode[GW_MAX_PORTS];
extern std::uint8_t g_abModemLine[GW_MAX_PORTS];
extern std::uint8_t g_aucFaxModemState[GW_MAX_PORTS][2];
extern std::uint16_t g_awRtpHdrWord[GW_MAX_PORTS];  // 128 at start
extern std::uint32_t g_adwRtpSsrc[GW_MAX_PORTS];
extern std::uint8_t g_aucStream[GW_MAX_PORTS];

// Tones, DTMF and port timers: the PLC switch of template 8 (1 at start;
// the voice-option words and the first dial digit wait are in gw_ports.h),
// the DTMF guard, the dialled-digit counts, the call-progress tone tables
// (detectors 1..4: dial tone, ring-back, busy, error; frequencies in Hz,
// on and off times in 20 ms units, 0 unset) and the detection masks.
extern std::uint16_t g_awPlcOn[GW_MAX_PORTS];
extern std::atomic<std::uint16_t> g_awDtmfGuard[GW_MAX_PORTS];
extern std::uint8_t g_oFirstDigitDelayCnt[GW_MAX_PORTS];
inline constexpr int GW_CPT_DETECTORS = 5;  // index 1..4
// The dialled-digit counts and the call-progress tone tables (GW_CPT_TONES
// entries, the trunk line defaults load them) are declared in
// gw_services.h.

// Attributes: T.38 allowed. (The ports to restart softly are in
// ipkts_reg.h, each port's block state in gw_ports.h.)

// ---- PLACEHOLDERS of the relay driver and SRTP work: the relay is not
// opened yet; the IP-service rules, legs and contexts do nothing.
int va_relayOpen();  // 0: the handle stands in, nothing is opened
int va_relayInit(int ports);
int va_ipSvcPortRule(int rule, int first_port, int last_port);
int va_ipSvcHostRule(int rule, std::uint32_t address, int first_port, int last_port);
int va_ipSvcCmd72(int a, int b);
int va_ipSvcCmd73(int a, int b, int c);
int va_ipSvcSelectSet(int set);
// The port's relay legs of both streams and its relay socket removed.
void va_relayPortTeardown(std::uint8_t port);
// The port's saved SRTP contexts deleted.
void va_srtpPortTeardown(std::uint8_t port);
// The DSP-side and host-side RTP ports of a stream (the port plan).
std::uint16_t va_dspRtpPort(std::uint8_t port, std::uint8_t stream);
std::uint16_t va_hostRtpPort(std::uint8_t port, std::uint8_t stream);

// ---- PLACEHOLDERS of the voice connection work.
int Set_FaxModem_PassThru(std::uint8_t port, std::uint8_t on, std::uint8_t mode);
void setT38FaxMode(std::uint8_t port);

// ---- PLACEHOLDERS of the tones and timers work.
int SUPVSR_SET_MULTICAST_PAGING(std::uint32_t group);
void DTMF_PCMConfigureLevel(std::uint8_t port, std::uint8_t tone, std::uint8_t direction);

// ---- PLACEHOLDERS of the statistics work: a port's counters gathered into
// the report slots before its connection goes; alerts.
void gatherVoiceStat(std::uint8_t port);
void gatherFaxStat(std::uint8_t port);
void queueAlert(int kind, int id, int value);

// ---- PLACEHOLDERS of the trunk lines and SMS work.
void SMS_clearPortSession(std::uint8_t port);
void smsCASToneDetectCB(std::uint8_t port);
void smsToneGenCompltCB(std::uint8_t port);
void smsCmpltCB(std::uint8_t port);
void smsDataEvtCB_fromCID(std::uint8_t port, int length, const std::uint8_t* block);
void smsDataEvtCB(std::uint8_t port, const void* record);
// The board status frame with the ring-pattern flag (the indicator).
void WriteSpiBoardStatus(std::uint8_t ring_pattern);
