// The transport's discovery exchange: other nodes search for boards by
// group or unicast, claim one, release it, query its owner or configure
// it; the board answers and keeps the claim (the owner's identity).
//
// Discovery messages are option payloads of family 2 in class 5 packets:
// byte 0 the family, byte 1 the code, then identity elements "1".."7"
// {tag, length, value} (big-endian values), then a closing element: tag 17
// in requests (reply mode), tag 33 in answers (result 0 accepted, 1
// refused). Addresses below are in host order.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::uint8_t PT_DISC_FAMILY = 2;
inline constexpr std::uint16_t PT_DISC_OWN_CODE = 0x052C;
inline constexpr std::uint8_t PT_DISC_TAG_REPLY = 17;
inline constexpr std::uint8_t PT_DISC_TAG_RESULT = 33;
// Request codes and their answers.
inline constexpr std::uint8_t PT_DISC_SEARCH = 17, PT_DISC_SEARCH_ANS = 20;
inline constexpr std::uint8_t PT_DISC_CLAIM = 33, PT_DISC_CLAIM_ANS = 36;
inline constexpr std::uint8_t PT_DISC_RELEASE = 34, PT_DISC_RELEASE_ANS = 40;
inline constexpr std::uint8_t PT_DISC_CONFIGURE = 65, PT_DISC_CONFIGURE_ANS = 68;
inline constexpr std::uint8_t PT_DISC_OWNER_QUERY = 66, PT_DISC_OWNER_QUERY_ANS = 72;
inline constexpr std::uint8_t PT_DISC_APP_REQUEST = 130, PT_DISC_APP_ANS = 136;
// The longest payload this board builds.
inline constexpr int PT_DISC_MAX_BUILD = 45;

// What a payload's identity elements say; `have` has bit n-1 for element
// "n" read. Values converted to host order when asked.
struct PtDiscIds {
  std::uint16_t id;
  std::uint16_t code;
  std::uint8_t mac[6];
  std::uint32_t ip;
  std::uint16_t src_code;
  std::uint8_t src_mac[6];
  std::uint32_t src_ip;
  std::uint8_t have;
};

struct PtDiscOwner {
  std::uint16_t id;
  std::uint16_t code;
  std::uint8_t mac[6];
  std::uint32_t ip;
};

// Clears the owner and the forward switch, sets the claim id counter to 1
// and copies the own MAC.
void ptDiscReset();
// A valid option packet of family 2 (whole packet, its length, source
// address and port in network order): 0 when handled, else -1.
int ptDiscOnPacket(const std::uint8_t* pkt, std::size_t len, std::uint32_t src_ip, std::uint16_t src_port);
// Sends a discovery payload (family 2) to an address; answers and requests
// to a unicast address are reliable. 0 or -1.
int ptDiscSend(const std::uint8_t* payload, int len, std::uint32_t dest_ip, std::uint16_t dest_port,
               bool src_obj_zero);
// 1 when the packet's elements "2", "3", "4" address this board: exactly,
// or (exact false) by the search pattern.
int ptDiscMatchTarget(const std::uint8_t* pkt, std::size_t len, bool exact);
int ptDiscMatchIds(const PtDiscIds& ids, bool exact);

// Builders: the payload length written into buf (PT_DISC_MAX_BUILD bytes).
// The closing value is 0 when result_arg is 1, else 1.
int ptDiscBuild(std::uint8_t* buf, bool request, std::uint8_t code, std::uint16_t id, std::uint16_t node_code,
                const std::uint8_t* mac, std::uint32_t ip, int result_arg);
int ptDiscBuildSearch(std::uint8_t* buf, int result_arg, bool request);
int ptDiscBuildClaim(std::uint8_t* buf, int result_arg, bool request);
int ptDiscBuildRelease(std::uint8_t* buf, int result_arg, bool request);
int ptDiscBuildConfigure(std::uint8_t* buf, int result_arg, bool request);
int ptDiscBuildOwnerQuery(std::uint8_t* buf, int result_arg, bool request);
// Elements.
int ptDiscPutTlv(std::uint8_t* buf, std::uint8_t tag, const void* value, std::uint8_t len);
int ptDiscPutIdentity(std::uint8_t* buf, std::uint16_t id, std::uint16_t node_code, const std::uint8_t* mac,
                      std::uint32_t ip);
// Reads the identity elements of a whole payload into ids: the offset
// behind them (where the closing and configuration elements start).
int ptDiscParse(const std::uint8_t* payload, int len, PtDiscIds* ids, bool host_order);
// The offset of the first element of that tag from `from` on, -1 when
// absent; copies up to out_size bytes of its value (*out_len: the count).
int ptDiscFindTlv(const std::uint8_t* payload, int from, int len, std::uint8_t tag, std::uint8_t* out,
                  int out_size, int* out_len);
// One element's value at an offset returned by ptDiscFindTlv.
const std::uint8_t* ptDiscGetTlv(const std::uint8_t* payload, int len, int offset, int* value_len);

// Node code fields of this board.
std::uint8_t ptDiscFieldA();
std::uint8_t ptDiscFieldB();
std::uint8_t ptDiscNodeType();

// Owner accessors.
void ptDiscSetOwnerId(std::uint16_t id);
std::uint16_t ptDiscGetOwnerId();
void ptDiscSetOwner(std::uint16_t node_code, const std::uint8_t* mac, std::uint32_t ip);
void ptDiscSetOwnerCode(std::uint16_t node_code);
void ptDiscSetOwnerIp(std::uint32_t ip);
std::uint32_t ptDiscGetOwnerIp();
void ptDiscSetOwnerMac(const std::uint8_t* mac);
PtDiscOwner ptDiscGetOwner();
std::uint16_t ptDiscGetOwnerCode();
void ptDiscGetOwnerMac(std::uint8_t* mac);
// The claim id counter: 1, 2, ... 65520, then 1 again.
std::uint16_t ptDiscNextId();
std::uint16_t ptDiscGetIdCounter();
// Makes the next id the owner id; returns it.
std::uint16_t ptDiscClaimNextId();
void ptDiscSetForward(std::uint8_t on);
std::uint8_t ptDiscGetForward();
// Two hexadecimal characters to a byte; others count as 0.
std::uint8_t ptDiscHexByte(const char* two);

// Fixed 7-byte wake datagrams from a given socket: "init_mc" to the group
// at 6254, "init_lb" to 127.0.0.1 at 5588. 0 or -1.
int ptSockWakeGroup(int sock);
int ptSockWakeLoopback(int sock);
