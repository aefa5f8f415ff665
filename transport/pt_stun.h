// The transport's NAT probe (client and server roles), and the codec state
// it sets up at transport start: the authentication-code lock and the
// built-in keys.
//
// Probe messages are option payloads of family 1 in class 5 packets: byte 0
// the family, byte 1 the type (1 request, 2 response, 3 error answer), then
// elements {tag, length, value}; multi-byte values big-endian. Addresses
// and ports below are in host order unless a comment says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transport/pt_msgq.h"

// Overall state (STUNProcState) and test-slot values.
inline constexpr std::uint32_t PT_STUN_DISABLED = 1;
inline constexpr std::uint32_t PT_STUN_IDLE = 2;
inline constexpr std::uint32_t PT_STUN_RUNNING = 8;
inline constexpr std::uint32_t PT_STUN_DONE = 16;
inline constexpr std::uint32_t PT_STUN_FAILED = 32;
inline constexpr std::uint32_t PT_STUN_SLOT_RESET = 1;
inline constexpr std::uint32_t PT_STUN_SLOT_TO_RUN = 2;
inline constexpr std::uint32_t PT_STUN_SLOT_UNUSED = 4;
inline constexpr std::uint32_t PT_STUN_SLOT_RUNNING = 8;
inline constexpr std::uint32_t PT_STUN_SLOT_ANSWERED = 16;
inline constexpr std::uint32_t PT_STUN_SLOT_NO_ANSWER = 32;
inline constexpr std::uint32_t PT_STUN_SLOT_FAILED = 64;
inline constexpr int PT_STUN_TESTS = 5;
inline constexpr std::uint8_t PT_STUN_NO_TEST = 5;

// Payload types and element tags.
inline constexpr std::uint8_t PT_STUN_FAMILY = 1;
inline constexpr std::uint8_t PT_STUN_REQUEST = 1;
inline constexpr std::uint8_t PT_STUN_RESPONSE = 2;
inline constexpr std::uint8_t PT_STUN_ERROR = 3;
inline constexpr std::uint8_t PT_OPT_TLV_SOURCE = 1;      // sender's own address
inline constexpr std::uint8_t PT_OPT_TLV_DEST = 2;        // the address sent to
inline constexpr std::uint8_t PT_OPT_TLV_ORIGIN = 65;     // relayed requester
inline constexpr std::uint8_t PT_OPT_TLV_CHANGE = 66;     // change flags
inline constexpr std::uint8_t PT_OPT_TLV_MAPPED = 129;
inline constexpr std::uint8_t PT_OPT_TLV_PARTNER = 130;
inline constexpr std::uint8_t PT_OPT_TLV_RESP_ORIGIN = 131;
inline constexpr std::uint8_t PT_OPT_TLV_ERROR = 132;
inline constexpr int PT_OPT_ADDR_LEN = 8;
// Change flags; error codes.
inline constexpr std::uint16_t PT_STUN_CHANGE_ADDR = 1;
inline constexpr std::uint16_t PT_STUN_CHANGE_PORT = 2;
inline constexpr std::uint16_t PT_STUN_ERR_NO_SOURCE = 2;
inline constexpr std::uint16_t PT_STUN_ERR_BAD_REQUEST = 4;
inline constexpr std::uint16_t PT_STUN_ERR_NO_PARTNER = 8;
// Time-outs of the board's own tests.
inline constexpr std::uint32_t PT_STUN_TIMEOUT_MS = 4000;
inline constexpr std::uint32_t PT_STUN_TIMEOUT_CHANGE_ADDR_MS = 5000;
// Application notices (kind 3): an answer's result; a time-out or give-up.
inline constexpr std::uint32_t PT_STUN_NOTE_ANSWER = 27;
inline constexpr std::uint32_t PT_STUN_NOTE_TIMEOUT = 32;

// --- the operations of the application and the console ---

// 1 when the probe is enabled (remote IP mode), else 0.
std::uint8_t ptStunIsEnabled();
// Starts a probe (mode 0..2) towards a server: 0, or -1 when refused
// (probe off, bad mode, probe running) or when its first request could not
// be sent (the probe has then failed).
int ptStunStart(std::uint8_t mode, std::uint32_t server_ip, std::uint16_t server_port);
// The mapped public address, written through each non-null pointer in
// every case: 0 when the probe is enabled and done or failed, else -1.
int ptStunGetMappedAddr(std::uint32_t* ip, std::uint16_t* port);
// 1 when the last answer's stated own address differs from its source.
int ptStunIsPeerNatted();
// STUNProcState, or 1 while the probe is off.
std::uint32_t ptStunGetState();

// --- the transport's side ---

// Sets checkSTUN (bit 0 of the transport's start flags); the reset that
// follows at codec start puts the state to match.
void ptStunSetCheck(std::uint8_t on);
void ptStunReset();
// The probe's last response address, 0 while none is known.
void ptStunGetLastRespAddr(std::uint32_t* ip, std::uint16_t* port);
// Learnt by the receive path from a probe message it acknowledged: the
// IPv4 address only.
void ptStunSetLastRespIp(std::uint32_t ip);
// A valid probe packet (whole packet, its length, source address and port
// in network order). Answers count only from the server last probed; an
// accepted one stops the probe's time-out first. 0 when handled, else -1.
int ptStunOnPacket(const std::uint8_t* pkt, std::size_t len, std::uint32_t src_ip, std::uint16_t src_port);
// Stops the probe's pending time-out timer.
void ptStunStopTimeout();
// The time-out callback (timer service, receive thread).
int ptStunTimeout(std::int32_t id, std::uint32_t value, void* object);
// A stored probe request was given up after its last retransmission.
void ptStunOnGiveUp();

// Senders: 0 or -1. An own test (origin 0) arms the probe's time-out.
int ptStunSendRequest(std::uint32_t dest_ip, std::uint16_t dest_port, std::uint32_t origin_ip,
                      std::uint16_t origin_port, std::uint16_t change_flags, bool from_group_port);
int ptStunSendResponse(std::uint32_t dest_ip, std::uint16_t dest_port, std::uint32_t mapped_ip,
                       std::uint16_t mapped_port, std::uint32_t partner_ip, std::uint16_t partner_port,
                       std::uint32_t origin_ip, std::uint16_t origin_port, bool from_group_port);
int ptStunSendError(std::uint32_t dest_ip, std::uint16_t dest_port, std::uint16_t code, bool from_group_port);

// --- payloads: builders return the length written, 0 when it cannot be
// built (null buffer, room below the payload) ---

// The board's own address as elements 1 state it: own IPv4 and the unicast
// socket's bound port (0xFFFF when it cannot be read).
struct PtStunSelf {
  std::uint32_t ip;
  std::uint16_t port;
};
PtStunSelf ptStunSelf();
int ptStunBuildRequest(std::uint8_t* buf, int room, const PtStunSelf& self, std::uint32_t dest_ip,
                       std::uint16_t dest_port, std::uint32_t origin_ip, std::uint16_t origin_port,
                       std::uint16_t change_flags);
int ptStunBuildResponse(std::uint8_t* buf, int room, const PtStunSelf& self, std::uint32_t dest_ip,
                        std::uint16_t dest_port, std::uint32_t mapped_ip, std::uint16_t mapped_port,
                        std::uint32_t partner_ip, std::uint16_t partner_port, std::uint32_t origin_ip,
                        std::uint16_t origin_port);
int ptStunBuildError(std::uint8_t* buf, int room, const PtStunSelf& self, std::uint32_t dest_ip,
                     std::uint16_t dest_port, std::uint16_t code);

// Elements: the builders write {tag, length, value} and return 10 (an
// address) or 4; the parsers take the element's offset in the payload.
int ptOptAddrTlvBuild(std::uint8_t* buf, std::uint8_t tag, std::uint32_t ip, std::uint16_t port);
int ptOptChangeTlvBuild(std::uint8_t* buf, std::uint16_t flags);
int ptOptErrorTlvBuild(std::uint8_t* buf, std::uint16_t code);
// The offset of the first element of that tag in a whole payload (family
// and type included), -1 when absent. The walk starts behind the type
// byte, stops at an element whose tag is not one of the probe's and counts
// an element reaching past the payload as absent.
int ptOptFindTlv(const std::uint8_t* payload, int len, std::uint8_t tag);
// An element's value, found with ptOptFindTlv: false when absent or too
// short; a longer value is cut to the field.
bool ptOptAddrTlvParse(const std::uint8_t* payload, int len, std::uint8_t tag, std::uint32_t* ip,
                       std::uint16_t* port);
bool ptOptChangeTlvParse(const std::uint8_t* payload, int len, std::uint16_t* flags);
bool ptOptErrorTlvParse(const std::uint8_t* payload, int len, std::uint16_t* code);

// The address block {2, 4, IPv4}{7, 2, port} of a queue message, host
// order: 10, or 0 for a null buffer.
int ptAddrTlvBuild(void* buf, std::uint32_t ip, std::uint16_t port);
// Posts a result to "/msg/appmain" while the notify switch is on: 0, or -1
// (switch off, no reader, queue refused).
int ptStunNotify(PtMsgQHandle handle, std::uint8_t src_obj, std::uint32_t code, std::uint32_t ip,
                 std::uint16_t port);

// --- operations nothing in the system calls (console, tests) ---
void ptStunEnable(std::uint8_t on);
void ptStunSetNotify(std::uint8_t on);
void ptStunSetMappedAddr(std::uint32_t ip, std::uint16_t port);
void ptStunSetPartner(std::uint32_t ip, std::uint16_t port);
int ptStunGetLastRequest(std::uint32_t* stated_ip, std::uint16_t* stated_port, std::uint32_t* src_ip,
                         std::uint16_t* src_port);
int ptStunGetLastAnswer(std::uint32_t* stated_ip, std::uint16_t* stated_port, std::uint32_t* src_ip,
                        std::uint16_t* src_port);
int ptStunIsRequesterNatted();
std::uint8_t ptStunGetMode();
// Slot 0..4, or 5 for the overall state; 1 for any other index.
std::uint32_t ptStunGetTestState(int index);
std::uint16_t ptStunGetLastError();
std::uint8_t ptStunGetCurrentTest();
// The pending time-out's timer id, PT_TIMER_NONE when none.
std::int32_t ptStunGetTimer();

// --- codec start ---

// Once at transport start: the authentication-code lock, the built-in keys
// read from the store, the probe and discovery resets, and the transport's
// own handle on "/msg/appmain". ptCodecExit undoes it.
int ptCodecInit();
void ptCodecExit();
// The codec's write handle on "/msg/appmain" (-1 while not started).
PtMsgQHandle ptCodecAppHandle();
// Held around every authentication-code computation: true when taken
// (false while the codec is not set up), to be handed to the unlock.
bool ptCodecAuthLock();
void ptCodecAuthUnlock(bool taken);
