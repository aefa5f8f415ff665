// The DSP command catalogue.
//
// Each command is laid out in two steps. An encoder (VCORE_Enc*) checks the
// values against the command's bounds and writes its header fields and
// parameter bytes into a VcoreCmd; it has no side effects, so a refusal
// leaves everything as it was. The channel builders (vapi/vcore_cmd_build.h)
// then place the command in a frame: alone, sent at once, or appended behind
// the commands a frame already holds.
//
// Parameter words are 16-bit little-endian unless a field is said to be in
// network order (most significant byte first on the wire).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "vapi/gtl_msg.h"
#include "vapi/vcore_params.h"

// Command classes.
inline constexpr std::uint8_t VCORE_CLASS_CHANNEL = 2;
inline constexpr std::uint8_t VCORE_CLASS_DEVICE = 6;
inline constexpr std::uint8_t VCORE_CLASS_BOOT = 4;

// The library's frame flags: fifo layout, DSP protocol.
inline constexpr std::uint16_t VCORE_FRAME_FLAGS = GTL_FLAG_FIFO | GTL_FLAG_DSP;

// Builder statuses (the library's codes).
inline constexpr std::int32_t VCORE_ERR_NOMEM = -68003;
inline constexpr std::int32_t VCORE_ERR_PARAM = -68004;

// Function codes.
enum : std::uint16_t {
  FC_VOPENA = 0x8000,
  FC_VCEOPT = 0x8001,
  FC_DTMFOPT = 0x8002,
  FC_FAXOPT = 0x8003,
  FC_DGAIN = 0x8005,
  FC_ECHOCAN = 0x8006,
  FC_RPPH = 0x8007,
  FC_TONEGEN = 0x8009,
  FC_VOIP_LOOPBACK = 0x8012,
  FC_TONEGEN_STOP = 0x8014,
  FC_FAXLVL = 0x8026,
  FC_CIDGEN_MSG_COUNTRY = 0x8039,
  FC_CIDGEN_OPT = 0x803A,
  FC_CIDGEN_MSG = 0x803B,
  FC_CIDGEN_STOP = 0x803C,
  FC_FEATURE_FLAGS = 0x805B,
  FC_JBOPT = 0x8090,
  FC_MISC_FLAGS = 0x8092,
  FC_CIDDET_OPT = 0x80AE,
  FC_CIDDET_ENABLE = 0x80B1,
  FC_IP_HDR_CHNL = 0x9000,
  FC_ETH_HDR_CHNL = 0x9010,
  FC_G711_LOOP_PEER = 0x9200,
  FC_G711_LOOP_START = 0x9201,
  FC_DEVICE_BYTE = 0x9319,
  FC_CREATE_CHANNEL = 0x0010,
  FC_DESTROY_CHANNEL = 0x0011,
  FC_SPU_FEATURE = 0x0013,
  FC_ETH_HDR_DEVICE = 0x0100,
  FC_ENABLE_ARP = 0x0105,
  FC_DEVICE_SETUP = 0x010A,
  FC_IP_ADDR_LIST = 0x010F,
  FC_IP_HDR_DEVICE = 0x0300,
  FC_IP_SERVICE_CONFIG = 0x0302,
  FC_IP_ADDR = 0x0303,
  FC_ENABLE_ICMP = 0x0304,
  FC_TDM_BUS_COUNT = 0x0405,
  FC_TDM_BUS_PARAMS = 0x0407,
  FC_TDM_BUS_MODE = 0x0417,
};

// The longest command the 8-bit length byte can count, and its parameters.
inline constexpr std::size_t VCORE_CMD_MAX_LEN = 255;
inline constexpr std::size_t VCORE_CMD_MAX_PARAMS = 248;  // to the padded end

// One command before it is placed: header fields and parameter bytes in
// wire order. Parameter bytes past the counted length (up to the padded
// length) still reach the wire as padding.
struct VcoreCmd {
  std::uint8_t ucClass = 0;
  std::uint8_t ucType = 0;
  std::uint16_t usFcode = 0;
  std::uint8_t ucLength = 0;  // 8 header bytes plus parameter bytes
  std::array<std::uint8_t, VCORE_CMD_MAX_PARAMS> aucParams{};

  // Parameter word i (little-endian, or most significant byte first).
  void Word(std::size_t i, std::uint16_t v);
  void NetWord(std::size_t i, std::uint16_t v);
  std::size_t Padded() const { return FIFO_Padded(ucLength); }
};

// Sets flags 3, buffer size and body length (length rounded up to 4), the
// DSP channel and the zero word of msg, and in msg->body the length, the
// sequence byte 0, type, class and function code. Leaves the reserved word
// and the parameters alone.
void VCORE_InitMsgHeader(GtlMessage* msg, std::uint16_t dsp_channel, std::uint8_t cls, std::uint8_t type,
                         std::uint16_t fcode, std::uint8_t length);

// Writes cmd at dest (header, reserved word 0, parameters to the padded
// length) and fills msg as VCORE_InitMsgHeader does, msg->body = dest.
// dest holds at least cmd.Padded() bytes.
void VCORE_PlaceCmd(const VcoreCmd& cmd, std::uint16_t dsp_channel, std::uint8_t* dest, GtlMessage* msg);

// Appends cmd behind the commands of frame (at its current buffer size) and
// grows its buffer size and body length by the padded size; the frame takes
// the flags and DSP channel of the new command. The frame's body must have
// room for it. Does not touch the sequence byte.
void VCORE_AppendCmd(GtlMessage* frame, const VcoreCmd& cmd, std::uint16_t dsp_channel);

// What placing a command needs of the channel it is built for. The channel
// builders fill it from their VapiChannel.
struct UtSem;
struct VcoreCmdChannel {
  void* pvChnl = nullptr;                  // handed back to pfnSend
  std::uint16_t usDspChannel = 0;          // 0xFFFF: the device's supervisor channel
  std::uint32_t uDeviceId = 0;
  UtSem* pstSeqSem = nullptr;              // guards *pucSeq
  const std::uint8_t* pucSeq = nullptr;    // the channel's current sequence number
  std::int32_t (*pfnSend)(void* chnl, GtlMessage* msg) = nullptr;  // VCORE_SendMsg
};

// Where a command sent alone is built.
enum class VcoreBuf { kHeap, kStack };

// Places cmd for ch. Without a frame: builds it alone in a zeroed buffer
// with room for its padding and the zero word the sender adds, sends it
// with pfnSend and returns that status (VCORE_ERR_NOMEM, nothing sent, when
// a heap buffer is not to be had). With a frame: appends it (VCORE_AppendCmd)
// and writes the channel's sequence number, read under its sequence
// semaphore, into the frame's first command; returns 0.
std::int32_t VCORE_EmitCmd(const VcoreCmdChannel& ch, const VcoreCmd& cmd, GtlMessage* frame,
                           VcoreBuf buf = VcoreBuf::kHeap);

// ---------------------------------------------------------------------------
// Encoders of the voice and fax option commands. Each returns 0, or
// VCORE_ERR_PARAM for a value out of bounds (cmd then unspecified).
std::int32_t VCORE_EncVopena(const VapiVopena& p, VcoreCmd* cmd);
std::int32_t VCORE_EncVceopt(const VapiVceopt& p, VcoreCmd* cmd);
std::int32_t VCORE_EncDtmfOpt(const VapiDtmfOpt& p, VcoreCmd* cmd);
std::int32_t VCORE_EncDgain(const VapiDgain& p, VcoreCmd* cmd);
std::int32_t VCORE_EncEchoCancel(const VapiEchoCan& p, VcoreCmd* cmd);
std::int32_t VCORE_EncRpph(const VapiRpph& p, VcoreCmd* cmd);
std::int32_t VCORE_EncFaxOptions(const VapiFaxOptions& p, VcoreCmd* cmd);
std::int32_t VCORE_EncFaxLevel(std::uint8_t level, VcoreCmd* cmd);
std::int32_t VCORE_EncFeatureFlags(const VapiFeatureFlags& p, VcoreCmd* cmd);
std::int32_t VCORE_EncJbopt(const VapiJbopt& p, VcoreCmd* cmd);
std::int32_t VCORE_EncMiscOpt(const VapiMiscFlags& p, VcoreCmd* cmd);

// Channel management and device set-up.
void VCORE_EncDeviceSetup(std::uint8_t on, VcoreCmd* cmd);
void VCORE_EncSpuFeature(VcoreCmd* cmd);
void VCORE_EncCreateChannel(std::uint16_t conn_type, std::uint16_t creation_param, VcoreCmd* cmd);
void VCORE_EncDestroyChannel(std::uint16_t dsp_channel, VcoreCmd* cmd);
std::int32_t VCORE_EncDeviceByte(std::uint8_t option, VcoreCmd* cmd);

// Ethernet header: the device's own (supervisor channel) or a connection's.
// vlan_id 0xFFFF is untagged; otherwise the tag control word is
// (vlan_id | priority << 13) kept to 16 bits, in network order.
void VCORE_EncEthHdr(bool supervisor, const std::uint8_t src_mac[6], const std::uint8_t dest_mac[6],
                     std::uint16_t vlan_id, std::uint8_t priority, VcoreCmd* cmd);

// IP service of the device. Addresses as the records hold them (network
// order in memory), copied byte for byte.
void VCORE_EncIpServiceConfig(std::uint8_t service_flag, std::uint8_t service_mode, VcoreCmd* cmd);
void VCORE_EncSetIpAddr(std::uint32_t address, VcoreCmd* cmd);
// At most VAPI_MAX_IP_ADDRS addresses; more is refused.
std::int32_t VCORE_EncSetIpAddrList(const std::uint32_t* addresses, std::uint8_t count, VcoreCmd* cmd);
void VCORE_EncEnableArp(VcoreCmd* cmd);
void VCORE_EncEnableIcmp(VcoreCmd* cmd);

// The connection's IP/UDP header command (0x9000, or 0x0300 on a supervisor
// channel): the IP header group with tos as its type of service, the
// addresses and ports as held (network order in memory).
void VCORE_EncIpHdr(bool supervisor, const VapiIpHdrGroup& g, std::uint8_t tos, std::uint32_t src_addr,
                    std::uint32_t dest_addr, std::uint16_t src_port, std::uint16_t dest_port, VcoreCmd* cmd);

// Loopback.
void VCORE_EncVoipLoopback(std::uint16_t peer_dsp_channel, std::uint32_t type, VcoreCmd* cmd);
void VCORE_EncG711LoopStart(VcoreCmd* cmd);
void VCORE_EncG711LoopPeer(std::uint16_t peer_creation_param, VcoreCmd* cmd);

// Caller ID.
std::int32_t VCORE_EncCidGenOptions(const VapiCidGenBlock& b, VcoreCmd* cmd);
// Refused when the parameter bytes would not fit the 8-bit length.
std::int32_t VCORE_EncCidGenMessage(const VapiCidGenBlock& b, VcoreCmd* cmd);
void VCORE_EncCidGenStop(VcoreCmd* cmd);
void VCORE_EncCidDetOptions(const VapiCidDetBlock& b, VcoreCmd* cmd);
void VCORE_EncCidDetEnable(std::uint8_t on, VcoreCmd* cmd);

// Tones.
std::int32_t VCORE_EncToneGenStart(const VapiToneRow& row, VcoreCmd* cmd);
void VCORE_EncToneGenStop(std::uint16_t stop_param, VcoreCmd* cmd);

// TDM bus. VCORE_CheckTdmParams checks the whole record (mode, count and
// each of the first count entries); the bus-mode encoder runs it first.
std::int32_t VCORE_CheckTdmParams(const VapiTdmParams& t);
std::int32_t VCORE_EncTdmBusMode(const VapiTdmParams& t, VcoreCmd* cmd);
void VCORE_EncTdmBusCount(std::uint8_t count, VcoreCmd* cmd);
void VCORE_EncTdmBusParams(const VapiTdmBus& bus, VcoreCmd* cmd);

// ---------------------------------------------------------------------------
// Mirror of passed-through option commands into a VoIP connection's copy.
// cmd is one command (header and parameters, at least its length byte's
// worth of bytes). A command shorter than the words its function code
// carries changes nothing. *ip_hdr_set becomes 1 for the IP header command.
void VCORE_MirrorCmd(VapiVoipParams* params, std::span<const std::uint8_t> cmd, std::uint8_t* ip_hdr_set);

// Walks every command of a passed-through frame body (stepped by the
// padded length, never past body_length) through VCORE_MirrorCmd.
void VCORE_MirrorFrame(VapiVoipParams* params, const GtlMessage& frame, std::uint8_t* ip_hdr_set);
