// The call-server (IPKTS) protocol on the gateway's side: the message
// format (a 9-byte header, a body of IEs), the IE names, the sender every
// report goes through, the dispatcher of the call server's messages and the
// IE utilities the handlers share.
//
// Header: call id (4 raw bytes), slot, the constant 2, code, body length
// (16-bit big-endian). IE: a tag below 0x80 is followed by a length byte
// and that many value bytes; a tag from 0x80 stands alone; tag 0x7F holds
// nested elements of the same form.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "gateway/gw_services.h"
#include "transport/pt_msgq.h"
#include "trunk/pstn_services.h"

inline constexpr int IPKTS_HDR_SIZE = 9;
inline constexpr int IPKTS_MAX_MSG = 1024;
inline constexpr std::uint16_t IPKTS_SERVER_PORT = 5588;
inline constexpr std::uint8_t IPKTS_VERSION = 2;

// Call ids as their four bytes stand in memory.
inline constexpr std::uint32_t IPKTS_CALLID_REG = 0xFEFEFEFE;
inline constexpr std::uint8_t IPKTS_CALLID_BOARD[4] = {0xAA, 0xBB, 0xCC, 0xDD};

// Message codes.
inline constexpr std::uint8_t IPKTS_STATUS = 0x00;
inline constexpr std::uint8_t IPKTS_SERVER_INFO = 0x01;
inline constexpr std::uint8_t IPKTS_LED_BLINK = 0x04;
inline constexpr std::uint8_t IPKTS_CADENCE = 0x05;
inline constexpr std::uint8_t IPKTS_FREQUENCY = 0x06;
inline constexpr std::uint8_t IPKTS_BOARD_ATTR = 0x07;
inline constexpr std::uint8_t IPKTS_UPGRADE = 0x08;
inline constexpr std::uint8_t IPKTS_SERVER_ADDR = 0x0A;
inline constexpr std::uint8_t IPKTS_KEEPALIVE = 0x1D;
inline constexpr std::uint8_t IPKTS_SERVER_RESTART = 0x1E;
inline constexpr std::uint8_t IPKTS_REGISTER = 0x1F;
inline constexpr std::uint8_t IPKTS_CONNECT_VOICE = 0x42;
inline constexpr std::uint8_t IPKTS_DISCONNECT_VOICE = 0x43;
inline constexpr std::uint8_t IPKTS_TONE_RING = 0x44;
inline constexpr std::uint8_t IPKTS_SEND_TONE = 0x45;
inline constexpr std::uint8_t IPKTS_LINE_ATTR = 0x46;
inline constexpr std::uint8_t IPKTS_DIAL = 0x47;
inline constexpr std::uint8_t IPKTS_DETECT_DTMF = 0x48;
inline constexpr std::uint8_t IPKTS_SET_CODEC = 0x49;
inline constexpr std::uint8_t IPKTS_FAX_MODE = 0x4D;
inline constexpr std::uint8_t IPKTS_SET_MAC = 0x56;
inline constexpr std::uint8_t IPKTS_FAX_TONE_CTRL = 0x60;
inline constexpr std::uint8_t IPKTS_SERVER_MAC = 0x70;
inline constexpr std::uint8_t IPKTS_NMS_STAT = 0x90;
inline constexpr std::uint8_t IPKTS_LINE_CONTROL = 0x91;
// The line commands 0xA0 to 0xA9 (CMD_PSTN_*) are trunk/'s.
inline constexpr std::uint8_t IPKTS_SMS_RECV = 0xB0;
inline constexpr std::uint8_t IPKTS_SMS_SEND = 0xB1;

// IE tags.
inline constexpr std::uint8_t IE_MAC_ADDR = 0x01;
inline constexpr std::uint8_t IE_IP_ADDR = 0x02;
inline constexpr std::uint8_t IE_CALL_ID = 0x03;
inline constexpr std::uint8_t IE_PRIVATE_NET_MASK = 0x04;
inline constexpr std::uint8_t IE_PRIVATE_NET_ADDR = 0x05;
inline constexpr std::uint8_t IE_DEV_ID = 0x06;
inline constexpr std::uint8_t IE_IPKTS_PORT = 0x07;
inline constexpr std::uint8_t IE_NO_OF_PORT = 0x08;
inline constexpr std::uint8_t IE_FIREWALL_DETECT = 0x09;
inline constexpr std::uint8_t IE_IP_MODE = 0x0E;
inline constexpr std::uint8_t IE_NATION_CODE = 0x12;
inline constexpr std::uint8_t IE_SYS_CANDENCE = 0x13;
inline constexpr std::uint8_t IE_SYS_FREQUENCY = 0x16;
inline constexpr std::uint8_t IE_RTP_CODEC_TYPE = 0x1B;
inline constexpr std::uint8_t IE_GUSP_MAC_ADDR = 0x23;
inline constexpr std::uint8_t IE_GUSP_IP_ADDR = 0x24;
inline constexpr std::uint8_t IE_GUSP_NET_MASK = 0x26;
inline constexpr std::uint8_t IE_MULTICAST_RESET_CNT = 0x2B;
inline constexpr std::uint8_t IE_PACKETIZATION = 0x2C;
inline constexpr std::uint8_t IE_IDENTIFICATION = 0x2D;
inline constexpr std::uint8_t IE_GW_RESET_CAUSE = 0x32;
inline constexpr std::uint8_t IE_CHANGE_IP_TO_DEFAULT = 0x33;
inline constexpr std::uint8_t IE_DEV_ROUTER_IP_ADDR = 0x38;
inline constexpr std::uint8_t IE_SUB_DEV_ID = 0x3F;
inline constexpr std::uint8_t IE_CPU_TYPE = 0x43;
inline constexpr std::uint8_t IE_GW_SLOTID = 0x48;
inline constexpr std::uint8_t IE_EVEN_RESTART = 0x49;
inline constexpr std::uint8_t IE_NAPT_SIGNAL_IP = 0x4C;
inline constexpr std::uint8_t IE_NAPT_SIGNAL_PORT = 0x4D;
inline constexpr std::uint8_t IE_IPSEC_PARA = 0x56;
inline constexpr std::uint8_t IE_LINKEDSTN_START = 0x60;
inline constexpr std::uint8_t IE_SUB_IP_ADDR = 0x63;
inline constexpr std::uint8_t IE_SUB_IP_NETMASK = 0x64;
inline constexpr std::uint8_t IE_VORL_SOFT_RESTART = 0x77;
inline constexpr std::uint8_t IE_SUB_IE = 0x7F;
inline constexpr std::uint8_t IPS_SYS_IE_END = 0x80;

// Sub-IEs of IE_SUB_IE.
inline constexpr std::uint8_t IPS_SUB_IE_T38 = 1;
inline constexpr std::uint8_t IPS_SUB_IE_CCM_SERVER_IP = 49;
inline constexpr std::uint8_t IPS_SUB_IE_ALT_SERVER_IP = 50;
inline constexpr std::uint8_t IPS_SUB_IE_RESET_REASON = 51;
inline constexpr std::uint8_t IPS_SUB_IE_CCM_SERVER_MAC_ADDR = 53;
inline constexpr std::uint8_t IPS_SUB_IE_ALT_SERVER_MAC = 54;

// The names of the IE codes 0x00..0x7F and the closing IPS_SYS_IE_END.
extern const std::array<const char*, 129> IeNameTbl;

// --- sending state: written by the main thread when a registration answer
// is accepted, read by every sender ----------------------------------------
extern std::atomic<std::uint8_t> g_ucGwSlot;
// The slot id's two bytes as they stand in memory; 0 without one.
extern std::atomic<std::uint16_t> g_wGwSlotId;
extern std::atomic<std::uint8_t> g_bLinkedStn;
extern std::atomic<std::uint8_t> g_bServerMacSent;
// Each port's call id, its four bytes as they stand in memory.
extern std::atomic<std::uint32_t> g_adwCallId[GW_MAX_PORTS];

// The call server's address text and MAC, copied whole under one lock (the
// console, the sender and the transport's send thread read them while call
// control may change them). Out buffers of 100 and 6 bytes; null skipped.
void IPKTS_GetServerAddr(char* text, std::uint8_t* mac, std::uint32_t* ip_net);
// The call server's MAC text (100 bytes).
void IPKTS_GetServerMacText(char* text);
// Makes text (dotted) and mac_text (12 hex digits, may be empty) the call
// server's in memory; false for an address that is not dotted. The caller
// stores the keys.
bool IPKTS_SetServerAddr(const char* text, const char* mac_text);
// Makes mac_text (12 hex digits, may be empty) the call server's MAC in
// memory, the address staying. The caller stores the key.
void IPKTS_SetServerMac(const char* mac_text);

// --- the sender ---------------------------------------------------------

// Queues one message for the transport: 0, or -1 when it does not fit in
// 1024 bytes, needs a destination and has none, or the queue refused it.
// The call id is written as its four bytes stand in memory; a registration
// request without a destination goes to the discovery group. Any thread.
int Send_IPKTS_Msg(std::uint8_t port, std::uint32_t call_id, std::uint8_t code, std::uint16_t length,
                   const std::uint8_t* body, const char* dest);
// The unicast address block for the dotted address and the port (host-order
// values, least significant byte first): 10, or 18 with the call server's
// MAC when the mode is local with direct sending and a fixed address and
// the MAC is known (g_bServerMacSent is then set). 0 when the text is not
// a dotted address.
int Set_IPKTS_Dest(std::uint8_t* block, const char* address, std::uint16_t port);

// --- IE utilities -------------------------------------------------------

// Offset just past the element of that tag, 0 when there is none.
int IPKTS_IE_Offset(const std::uint8_t* body, std::uint8_t tag, std::uint16_t length);
// The sub-IE of that tag inside the first container of the container tag
// that holds one (sub tag 0: the container itself), at its tag byte, or
// null. A sub-IE that runs past its container prints the discard line.
const std::uint8_t* IPKTS_Find_SubIE(const std::uint8_t* body, std::uint8_t container, std::uint8_t sub,
                                     std::uint16_t length);
// An element's value length, and its value: only for an element found by
// the walkers above (which checked its bounds); 0 for a stand-alone tag.
inline std::uint8_t IPKTS_IE_Len(const std::uint8_t* ie) { return ie[0] < 0x80 ? ie[1] : 0; }
inline const std::uint8_t* IPKTS_IE_Val(const std::uint8_t* ie) { return ie + 2; }
// The byte two's complement of the byte sum.
std::uint8_t Get_CheckSum(const std::uint8_t* bytes, int count);
// Hex text to bytes: the count written (an odd count makes the first
// character a byte of its own; the first non-hex character stops).
int HexStr_To_Bytes(const char* text, std::uint8_t* out, int count);
// The per-IE trace of a received body: 1 when the dump is off, else 0.
int Dump_IPKTS_IE(const std::uint8_t* body, std::uint16_t length);
// The message trace of one received (rx) or sent message of size bytes.
void IPKTS_TraceMsg(bool rx, std::uint8_t port, const std::uint8_t* msg, int size);

// --- the dispatcher ------------------------------------------------------

// One received message as a handler sees it.
struct IpktsMsg {
  std::uint8_t port;
  std::uint8_t slot;  // the header's slot byte
  std::uint8_t code;
  const std::uint8_t* message;  // the header
  const std::uint8_t* body;
  std::uint16_t length;  // the body length from the header
};
using IpktsHandler = int (*)(const IpktsMsg&);

// What the dispatcher calls: the real operations unless a test or a
// benchmark replaced them.
struct IpktsServices {
  // By code; null: the code is ignored.
  std::array<IpktsHandler, 256> handler;
  // Dial commands: DTMF and pulse dialling.
  IpktsHandler Dev_Dtmf_Cmd;
  IpktsHandler PSTN_DialPulseCommand;
  std::int32_t (*Set_PassThru_Cmd)(std::uint8_t port, std::uint8_t type);
  std::int32_t (*Set_PassThru_TxGain)(std::uint8_t port, std::uint8_t index, std::uint8_t store);
  std::int32_t (*Set_FFTCPTTone)(std::uint8_t port);
  int (*PSTN_ClearToneDetect)(std::uint8_t port);
  int (*SMS_lineCommand)(std::uint8_t port, std::uint8_t code);
  // The transport queue posts.
  int (*ptMsgPostAddrData)(PtMsgQHandle handle, std::uint8_t src_obj, std::uint8_t kind, std::uint32_t code,
                           const void* addr, std::uint16_t addr_len, const void* data, std::uint16_t data_len);
  int (*ptMsgPostMulticast)(PtMsgQHandle handle, std::uint8_t src_obj, const void* data, std::uint16_t len);
};
extern const IpktsServices kIpktsRealServices;
IpktsServices& IPKTS_Services();

// Queue message kinds of the call server's messages: single, and the two
// group-addressed forms.
inline constexpr std::uint8_t IPKTS_KIND_SERVER = 4;
inline constexpr std::uint8_t IPKTS_KIND_SERVER_23 = 6;
inline constexpr std::uint8_t IPKTS_KIND_SERVER_24 = 7;
