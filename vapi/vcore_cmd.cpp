/*
 * Converts parameter records into DSP commands and reads passed-through commands back into
 * records. The VCORE_Enc functions fill a VcoreCmd; those that can refuse a record check it first,
 * so a refusal leaves the command untouched. VCORE_EmitCmd then appends the command to a caller's
 * frame or sends it by itself, and both ways lay out the bytes through VCORE_PlaceCmd.
 * VCORE_MirrorFrame goes the other way, walking a frame and updating VapiVoipParams for the
 * commands it knows. Encoder and mirror use the same bit positions, so a layout change must be
 * made in both.
 */
#include "vapi/vcore_cmd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/ut_os.h"
#include "platform/ut_trace.h"

// Counts in 16-bit words, not bytes, and stores the low byte first: Word(2, 0x1234) puts 0x34 in
// byte 4 and 0x12 in byte 5.
void VcoreCmd::Word(std::size_t i, std::uint16_t v) {
  aucParams[2 * i] = static_cast<std::uint8_t>(v);
  aucParams[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Same indexing as Word with the high byte first, so 0x1234 is stored as 0x12, 0x34.
void VcoreCmd::NetWord(std::size_t i, std::uint16_t v) {
  aucParams[2 * i] = static_cast<std::uint8_t>(v >> 8);
  aucParams[2 * i + 1] = static_cast<std::uint8_t>(v);
}

namespace {

// A fresh command: zeroed parameters, type 0.
void Start(VcoreCmd* cmd, std::uint8_t cls, std::uint16_t fcode, std::uint8_t length) {
  *cmd = VcoreCmd{};
  // The length includes the eight header bytes, so a command with one parameter word passes 10.
  // Words an encoder does not set go out as zero, and several encoders rely on that.
  cmd->ucClass = cls;
  cmd->usFcode = fcode;
  cmd->ucLength = length;
}

// One 32-bit value as two network-order words, high half first.
void NetLong(VcoreCmd* cmd, std::size_t word, std::uint32_t v) {
  // With word 5 and 0x11223344, bytes 10 to 13 become 11 22 33 44.
  cmd->NetWord(word, static_cast<std::uint16_t>(v >> 16));
  cmd->NetWord(word + 1, static_cast<std::uint16_t>(v));
}

// The bytes a 32-bit value has in memory on this processor: addresses held
// in network order go to the wire as they are stored.
void StoredBytes(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
// Ports are treated like the addresses: nothing is swapped here, so they must come in already in
// network order.
void StoredBytes16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }

// Writes the caller-ID items: a header word (item number, item length in
// bytes) then the item's bytes, 16-bit values in network order.
class ItemWriter {
 public:
  explicit ItemWriter(VcoreCmd* cmd) : cmd_(cmd) {}
  // Writes the two header bytes only. The caller must follow with exactly length bytes, since the
  // number is not derived from what is written.
  void Item(std::uint8_t number, std::uint8_t length) {
    Byte(number);
    Byte(length);
  }
  void Byte(std::uint8_t v) { cmd_->aucParams[pos_++] = v; }
  void Net16(std::uint16_t v) {
    Byte(static_cast<std::uint8_t>(v >> 8));
    Byte(static_cast<std::uint8_t>(v));
  }
  void Le16(std::uint16_t v) {
    Byte(static_cast<std::uint8_t>(v));
    Byte(static_cast<std::uint8_t>(v >> 8));
  }
  // Counts item headers as well as item bytes, which is what the command length needs.
  std::size_t Size() const { return pos_; }

 private:
  VcoreCmd* cmd_;
  std::size_t pos_ = 0;
};

bool AllAtMost(std::span<const std::uint8_t> v, std::uint8_t max) {
  for (std::uint8_t x : v)
    if (x > max) return false;
  return true;
}

}  // namespace

// The body pointer must already be set, because the header is written through it. The message
// sizes take the padded length while b[0] keeps the unpadded one; that is how a reader tells
// parameters from padding.
void VCORE_InitMsgHeader(GtlMessage* msg, std::uint16_t dsp_channel, std::uint8_t cls, std::uint8_t type,
                         std::uint16_t fcode, std::uint8_t length) {
  const auto padded = static_cast<std::uint16_t>(FIFO_Padded(length));
  msg->flags = VCORE_FRAME_FLAGS;
  msg->buffer_size = padded;
  msg->body_length = padded;
  msg->channel = dsp_channel;
  msg->reserved = 0;
  std::uint8_t* b = msg->body;
  b[0] = length;
  b[1] = 0;
  b[2] = type;
  b[3] = cls;
  b[4] = static_cast<std::uint8_t>(fcode);
  b[5] = static_cast<std::uint8_t>(fcode >> 8);
}

// dest needs room for the padded command. The copy runs to the padded length, so the padding holds
// whatever aucParams has there: zeros after Start, unless an encoder wrote behind its counted
// length.
void VCORE_PlaceCmd(const VcoreCmd& cmd, std::uint16_t dsp_channel, std::uint8_t* dest, GtlMessage* msg) {
  const std::size_t padded = cmd.Padded();
  // VCORE_InitMsgHeader fills header bytes 0 to 5 only, so the last two are cleared here.
  dest[6] = 0;
  dest[7] = 0;
  std::memcpy(dest + FIFO_HEADER_SIZE, cmd.aucParams.data(), padded - FIFO_HEADER_SIZE);
  // Has to come before the header call, which writes through msg->body.
  msg->body = dest;
  VCORE_InitMsgHeader(msg, dsp_channel, cmd.ucClass, cmd.ucType, cmd.usFcode, cmd.ucLength);
}

// The body must have room for the padded command behind buffer_size. Because buffer_size grows by
// padded lengths, each command starts where VCORE_MirrorFrame looks for it.
void VCORE_AppendCmd(GtlMessage* frame, const VcoreCmd& cmd, std::uint16_t dsp_channel) {
  // A separate message takes the new command's sizes, so the frame's running total is not
  // overwritten.
  GtlMessage local{};
  const std::uint16_t before = frame->buffer_size;
  VCORE_PlaceCmd(cmd, dsp_channel, frame->body + before, &local);
  frame->flags = local.flags;
  frame->channel = local.channel;
  frame->buffer_size = static_cast<std::uint16_t>(before + local.buffer_size);
  frame->body_length = frame->buffer_size;
}

// With a frame the command is only collected: nothing is sent and the result is 0. Without one,
// the result is that of pfnSend, or VCORE_ERR_NOMEM if the heap buffer cannot be had.
std::int32_t VCORE_EmitCmd(const VcoreCmdChannel& ch, const VcoreCmd& cmd, GtlMessage* frame, VcoreBuf buf) {
  if (frame != nullptr) {
    VCORE_AppendCmd(frame, cmd, ch.usDspChannel);
    if (ch.pstSeqSem != nullptr) UT_SemWait(ch.pstSeqSem, UT_WAIT_FOREVER);
    // The sequence number belongs to the frame, so it goes into the first command's header
    // whichever command was just appended, and each append refreshes it. The semaphore covers the
    // read of the shared counter, which is not advanced here.
    frame->body[1] = ch.pucSeq != nullptr ? *ch.pucSeq : 0;
    if (ch.pstSeqSem != nullptr) UT_SemPost(ch.pstSeqSem);
    return 0;
  }
  // The command, its padding and the zero word the sender appends.
  const std::size_t size = cmd.Padded() + 4;
  GtlMessage msg{};
  if (buf == VcoreBuf::kStack) {
    // Sized for the longest command: 255 bytes, one of padding and the four the sender appends.
    std::array<std::uint8_t, VCORE_CMD_MAX_LEN + 1 + 4> local{};
    VCORE_PlaceCmd(cmd, ch.usDspChannel, local.data(), &msg);
    return ch.pfnSend(ch.pvChnl, &msg);
  }
  auto* heap = static_cast<std::uint8_t*>(UT_Calloc(1, size));
  if (heap == nullptr) return VCORE_ERR_NOMEM;
  VCORE_PlaceCmd(cmd, ch.usDspChannel, heap, &msg);
  // The buffer ends with this call, on the stack path too, so pfnSend must be done with the
  // message when it returns.
  const std::int32_t st = ch.pfnSend(ch.pvChnl, &msg);
  std::free(heap);
  return st;
}

// ---------------------------------------------------------------------------
// Voice and fax options.

std::int32_t VCORE_EncVopena(const VapiVopena& p, VcoreCmd* cmd) {
  const std::uint32_t op = p.uVoiceOperation;
  if (op > 10) return VCORE_ERR_PARAM;
  // Operations 0, 2 and 10 skip the RTP header checks; the others up to 9 must pass them, although
  // only operation 1 sends the header.
  if (op != 0 && op != 2 && op != 10) {
    if (p.uRtpHeaderV > 3 || p.uRtpHeaderP > 1 || p.uRtpHeaderX > 1 || p.uRtpHeaderCC > 2 || p.uRtpHeaderPT > 127)
      return VCORE_ERR_PARAM;
  }
  // Every operation but 1 is a single word, for a length of 10.
  if (op != 1) {
    Start(cmd, VCORE_CLASS_CHANNEL, FC_VOPENA, 10);
    cmd->Word(0, static_cast<std::uint16_t>(op));
    return 0;
  }
  // Seven words are the operation, the RTP header word, three zero words and the two halves of the
  // SSRC. One CSRC makes 9 words and length 26, two make 11 words and length 30.
  std::size_t words = 7;
  if (p.uRtpHeaderCC != 0) words += 2;
  if (p.uRtpHeaderCC == 2) words += 2;
  Start(cmd, VCORE_CLASS_CHANNEL, FC_VOPENA, static_cast<std::uint8_t>(8 + 2 * words));
  cmd->Word(0, 1);
  // Version 2 with payload type 18 and the rest 0 gives 0x8012, sent high byte first as in an RTP
  // packet. Words 2 to 4 stay zero from Start.
  cmd->NetWord(1, static_cast<std::uint16_t>(p.uRtpHeaderV << 14 | p.uRtpHeaderP << 13 | p.uRtpHeaderX << 12 |
                                             p.uRtpHeaderCC << 8 | p.uRtpHeaderPT));
  NetLong(cmd, 5, p.uSSRC);
  if (p.uRtpHeaderCC != 0) NetLong(cmd, 7, p.uCSRC1);
  if (p.uRtpHeaderCC == 2) NetLong(cmd, 9, p.uCSRC2);
  return 0;
}

std::int32_t VCORE_EncVceopt(const VapiVceopt& p, VcoreCmd* cmd) {
  const auto& b = p.aucByte;
  // Byte 0 fills the upper half of the first word and must lie between 5 and 200; bytes 1 and 11
  // get two and three bits.
  if (b[0] < 5 || b[0] > 200 || b[1] > 3 || b[11] > 7) return VCORE_ERR_PARAM;
  for (std::size_t i : {2, 3, 5, 6, 7, 10, 12, 14, 15})
    if (b[i] > 1) return VCORE_ERR_PARAM;
  for (std::size_t i : {16, 18, 19})
    if (b[i] > 3) return VCORE_ERR_PARAM;
  Start(cmd, VCORE_CLASS_CHANNEL, FC_VCEOPT, 14);
  // Byte 0 of 20 and byte 1 of 1, with the others 0, give 0x1440. Byte 17 is placed in neither
  // word.
  cmd->Word(0, static_cast<std::uint16_t>(b[0] << 8 | b[1] << 6 | b[2] << 5 | b[3] << 4 | b[4] << 3 | b[5] << 2 |
                                          b[6] << 1 | b[7]));
  cmd->Word(1, static_cast<std::uint16_t>(b[8] << 15 | b[9] << 14 | b[10] << 13 | b[11] << 10 | b[12] << 9 |
                                          b[13] << 8 | b[14] << 7 | b[15] << 6 | b[16] << 4 | b[18] << 2 | b[19]));
  cmd->Word(2, p.usWord20);
  // Behind the counted length: reaches the wire only as padding.
  cmd->Word(3, static_cast<std::uint16_t>(p.ucByte22 << 8 | p.ucByte23));
  return 0;
}

std::int32_t VCORE_EncDtmfOpt(const VapiDtmfOpt& p, VcoreCmd* cmd) {
  const auto& b = p.aucByte;
  // Only bytes 2 to 5 are limited to 0 or 1; bytes 0 and 1 may be larger, and byte 0 extends
  // upwards from bit 5.
  if (!AllAtMost(std::span(b).subspan(2), 1)) return VCORE_ERR_PARAM;
  Start(cmd, VCORE_CLASS_CHANNEL, FC_DTMFOPT, 10);
  cmd->Word(0, static_cast<std::uint16_t>(b[0] << 5 | b[1] << 4 | b[2] << 3 | b[3] << 2 | b[4] << 1 | b[5]));
  return 0;
}

std::int32_t VCORE_EncDgain(const VapiDgain& p, VcoreCmd* cmd) {
  for (std::int32_t g : {p.iGain0, p.iGain1})
    if (g < -140 || g > 60) return VCORE_ERR_PARAM;
  Start(cmd, VCORE_CLASS_CHANNEL, FC_DGAIN, 12);
  // Negative gains travel as 16-bit two's complement: -140 becomes 0xFF74, and the mirror's signed
  // cast turns it back into -140.
  cmd->Word(0, static_cast<std::uint16_t>(static_cast<std::int16_t>(p.iGain0)));
  cmd->Word(1, static_cast<std::uint16_t>(static_cast<std::int16_t>(p.iGain1)));
  return 0;
}

std::int32_t VCORE_EncEchoCancel(const VapiEchoCan& p, VcoreCmd* cmd) {
  const auto& b = p.aucByte;
  if (!AllAtMost(std::span(b).first(10), 1)) return VCORE_ERR_PARAM;
  const std::uint8_t tail = b[10];
  // These values fit the low four bits, which the mirror reads back with mask 0xF.
  if (tail != 0 && tail != 1 && tail != 3 && tail != 5 && tail != 7 && tail != 15) return VCORE_ERR_PARAM;
  Start(cmd, VCORE_CLASS_CHANNEL, FC_ECHOCAN, 10);
  // Byte 9 goes to bit 6 and byte 8 to bit 4; bits 13 and 5 stay 0.
  cmd->Word(0, static_cast<std::uint16_t>(b[0] << 15 | b[1] << 14 | b[2] << 12 | b[3] << 11 | b[4] << 10 |
                                          b[5] << 9 | b[6] << 8 | b[7] << 7 | b[9] << 6 | b[8] << 4 | tail));
  return 0;
}

std::int32_t VCORE_EncRpph(const VapiRpph& p, VcoreCmd* cmd) {
  if (p.ausWord[0] >= 64) return VCORE_ERR_PARAM;
  // Two words of packed bytes and five plain words make 14 parameter bytes, hence 22.
  Start(cmd, VCORE_CLASS_CHANNEL, FC_RPPH, 22);
  cmd->Word(0, static_cast<std::uint16_t>(p.aucByte[0] << 8 | p.aucByte[1]));
  cmd->Word(1, static_cast<std::uint16_t>(p.aucByte[2] << 8 | p.aucByte[3]));
  for (std::size_t i = 0; i < 5; ++i) cmd->Word(2 + i, p.ausWord[i]);
  return 0;
}

std::int32_t VCORE_EncFaxOptions(const VapiFaxOptions& p, VcoreCmd* cmd) {
  const auto& b = p.aucByte;  // bytes 2 to 8
  // The array starts at the record's byte 2, so b[0] here is byte 2 and b[6] is byte 8.
  if (p.ucByte0 > 3 || p.uWord1 > 1 || b[0] > 3 || b[1] > 7 || b[2] > 6 || b[3] > 1 || b[4] > 1)
    return VCORE_ERR_PARAM;
  Start(cmd, VCORE_CLASS_CHANNEL, FC_FAXOPT, 14);
  cmd->Word(0, static_cast<std::uint16_t>((p.ucByte0 & 3) << 14 | (p.uWord1 & 1) << 13 | (b[0] & 3) << 11 |
                                          (b[1] & 7) << 8 | (b[2] & 7) << 3 | (b[3] & 1) << 1 | (b[4] & 1)));
  cmd->Word(1, 0x00FF);
  // These two are cut to their two and three bits instead of being refused when larger.
  cmd->Word(2, static_cast<std::uint16_t>((b[5] & 3) << 3 | (b[6] & 7)));
  return 0;
}

std::int32_t VCORE_EncFaxLevel(std::uint8_t level, VcoreCmd* cmd) {
  if (level > 15) return VCORE_ERR_PARAM;
  Start(cmd, VCORE_CLASS_CHANNEL, FC_FAXLVL, 10);
  cmd->Word(0, level);
  return 0;
}

std::int32_t VCORE_EncFeatureFlags(const VapiFeatureFlags& p, VcoreCmd* cmd) {
  std::uint16_t w = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    if (p.auFlag[i] > 1) return VCORE_ERR_PARAM;
    // Flag 0 lands in bit 7 and flag 7 in bit 0, so setting just those two gives 0x81.
    w = static_cast<std::uint16_t>(w | p.auFlag[i] << (7 - i));
  }
  Start(cmd, VCORE_CLASS_CHANNEL, FC_FEATURE_FLAGS, 10);
  cmd->Word(0, w);
  return 0;
}

std::int32_t VCORE_EncJbopt(const VapiJbopt& p, VcoreCmd* cmd) {
  const auto& w = p.ausWord;
  // The fourth word has a lower limit only, 1000; the others have upper limits.
  if (w[0] > 200 || w[1] > 200 || w[2] > 200 || w[3] < 1000 || w[4] > 1 || w[5] > 500) return VCORE_ERR_PARAM;
  Start(cmd, VCORE_CLASS_CHANNEL, FC_JBOPT, 20);
  for (std::size_t i = 0; i < 6; ++i) cmd->Word(i, w[i]);
  return 0;
}

std::int32_t VCORE_EncMiscOpt(const VapiMiscFlags& p, VcoreCmd* cmd) {
  if (p.uFlagA > 1 || p.ucFlagB > 1 || p.uFlagC > 1) return VCORE_ERR_PARAM;
  Start(cmd, VCORE_CLASS_CHANNEL, FC_MISC_FLAGS, 10);
  // The flags sit at bits 8, 4 and 0; all three set give 0x0111.
  cmd->Word(0, static_cast<std::uint16_t>(p.uFlagA << 8 | p.ucFlagB << 4 | p.uFlagC));
  return 0;
}

// ---------------------------------------------------------------------------
// Channel management and device set-up.

void VCORE_EncDeviceSetup(std::uint8_t on, VcoreCmd* cmd) {
  Start(cmd, VCORE_CLASS_DEVICE, FC_DEVICE_SETUP, 10);
  cmd->Word(0, on != 0 ? 1 : 0);
}

void VCORE_EncSpuFeature(VcoreCmd* cmd) {
  Start(cmd, VCORE_CLASS_DEVICE, FC_SPU_FEATURE, 10);
  cmd->Word(0, 4);
}

void VCORE_EncCreateChannel(std::uint16_t conn_type, std::uint16_t creation_param, VcoreCmd* cmd) {
  Start(cmd, VCORE_CLASS_DEVICE, FC_CREATE_CHANNEL, 12);
  cmd->Word(0, conn_type);
  cmd->Word(1, creation_param);
}

// This is a device-class command, so the channel to remove is named in the parameters.
void VCORE_EncDestroyChannel(std::uint16_t dsp_channel, VcoreCmd* cmd) {
  Start(cmd, VCORE_CLASS_DEVICE, FC_DESTROY_CHANNEL, 10);
  cmd->Word(0, dsp_channel);
}

std::int32_t VCORE_EncDeviceByte(std::uint8_t option, VcoreCmd* cmd) {
  if (option > 5) return VCORE_ERR_PARAM;
  Start(cmd, VCORE_CLASS_DEVICE, FC_DEVICE_BYTE, 10);
  cmd->Word(0, option);
  return 0;
}

// ---------------------------------------------------------------------------
// Network set-up.

void VCORE_EncEthHdr(bool supervisor, const std::uint8_t src_mac[6], const std::uint8_t dest_mac[6],
                     std::uint16_t vlan_id, std::uint8_t priority, VcoreCmd* cmd) {
  // A VLAN id of 0xFFFF means no tag. The untagged length is 8 header bytes, one word, 12 address
  // bytes and the 2-byte EtherType, 24 in all; a tag adds 4.
  const bool tagged = vlan_id != 0xFFFF;
  Start(cmd, supervisor ? VCORE_CLASS_DEVICE : VCORE_CLASS_CHANNEL, supervisor ? FC_ETH_HDR_DEVICE : FC_ETH_HDR_CHNL,
        tagged ? 28 : 24);
  cmd->Word(0, 1);
  std::uint8_t* p = cmd->aucParams.data() + 2;
  // Destination comes before source, the order of an Ethernet frame, although the function takes
  // the source first.
  std::memcpy(p, dest_mac, 6);
  std::memcpy(p + 6, src_mac, 6);
  p += 12;
  // The tag is 0x8100 and then priority and id, high byte first: id 100 with priority 5 gives
  // 0xA064. The closing 0x0800 is the EtherType of IPv4.
  if (tagged) {
    // The id is not masked to 12 bits: the DSP gets the configured value.
    const auto tci = static_cast<std::uint16_t>(vlan_id | priority << 13);
    *p++ = 0x81;
    *p++ = 0x00;
    *p++ = static_cast<std::uint8_t>(tci >> 8);
    *p++ = static_cast<std::uint8_t>(tci);
  }
  *p++ = 0x08;
  *p = 0x00;
}

void VCORE_EncIpServiceConfig(std::uint8_t service_flag, std::uint8_t service_mode, VcoreCmd* cmd) {
  Start(cmd, VCORE_CLASS_DEVICE, FC_IP_SERVICE_CONFIG, 10);
  // The flag keeps bit 0 and the mode goes to bits 8 and 9, so flag 1 with mode 2 gives 0x0201.
  cmd->Word(0, static_cast<std::uint16_t>((service_flag & 1) | (service_mode & 3) << 8));
}

void VCORE_EncSetIpAddr(std::uint32_t address, VcoreCmd* cmd) {
  Start(cmd, VCORE_CLASS_DEVICE, FC_IP_ADDR, 12);
  StoredBytes(cmd->aucParams.data(), address);
}

std::int32_t VCORE_EncSetIpAddrList(const std::uint32_t* addresses, std::uint8_t count, VcoreCmd* cmd) {
  // The record holds ten addresses; a larger count would read past it.
  if (count > VAPI_MAX_IP_ADDRS || (count != 0 && addresses == nullptr)) return VCORE_ERR_PARAM;
  // A count of 0 is allowed, even with a null list, and gives a bare header of length 8; three
  // addresses give 20.
  Start(cmd, VCORE_CLASS_DEVICE, FC_IP_ADDR_LIST, static_cast<std::uint8_t>(8 + 4 * count));
  for (std::size_t i = 0; i < count; ++i) StoredBytes(cmd->aucParams.data() + 4 * i, addresses[i]);
  return 0;
}

void VCORE_EncEnableArp(VcoreCmd* cmd) {
  Start(cmd, VCORE_CLASS_DEVICE, FC_ENABLE_ARP, 10);
  cmd->Word(0, 1);
}

void VCORE_EncEnableIcmp(VcoreCmd* cmd) {
  Start(cmd, VCORE_CLASS_DEVICE, FC_ENABLE_ICMP, 10);
  cmd->Word(0, 0xFF01);
}

void VCORE_EncIpHdr(bool supervisor, const VapiIpHdrGroup& g, std::uint8_t tos, std::uint32_t src_addr,
                    std::uint32_t dest_addr, std::uint16_t src_port, std::uint16_t dest_port, VcoreCmd* cmd) {
  // 38 is the header plus 15 words, the same number the mirror demands before it reads this
  // command.
  Start(cmd, supervisor ? VCORE_CLASS_DEVICE : VCORE_CLASS_CHANNEL, supervisor ? FC_IP_HDR_DEVICE : FC_IP_HDR_CHNL, 38);
  cmd->Word(0, static_cast<std::uint16_t>(g.ucHeaderFlag << 8 | g.ucHeaderByte));
  // Header length 5, version 4 and type of service 0xB8 give 0xB845. The type of service comes
  // from the argument and not from the group's ucTos.
  cmd->Word(1, static_cast<std::uint16_t>(g.ucHeaderLength + g.ucIpVersion * 16 + tos * 256));
  cmd->Word(2, g.usTotalLength);
  cmd->Word(3, g.usIdentification);
  cmd->Word(4, g.usFlagsFragment);
  cmd->Word(5, static_cast<std::uint16_t>(g.ucProtocol << 8 | g.ucTtl));
  cmd->Word(6, g.usChecksum);
  // Addresses and ports take bytes 14 to 25, which are words 7 to 12; the two UDP words therefore
  // continue at word 13.
  StoredBytes(cmd->aucParams.data() + 14, src_addr);
  StoredBytes(cmd->aucParams.data() + 18, dest_addr);
  StoredBytes16(cmd->aucParams.data() + 22, src_port);
  StoredBytes16(cmd->aucParams.data() + 24, dest_port);
  cmd->Word(13, g.usUdpWord0);
  cmd->Word(14, g.usUdpWord1);
}

// ---------------------------------------------------------------------------
// Loopback.

void VCORE_EncVoipLoopback(std::uint16_t peer_dsp_channel, std::uint32_t type, VcoreCmd* cmd) {
  // Only types 5 and 6 carry the peer channel and the longer length; for the others the peer
  // argument is ignored. Types 8 to 10 go out as 0.
  const bool with_peer = type == 5 || type == 6;
  Start(cmd, VCORE_CLASS_CHANNEL, FC_VOIP_LOOPBACK, with_peer ? 12 : 10);
  cmd->Word(0, (type >= 8 && type <= 10) ? 0 : static_cast<std::uint16_t>(type));
  if (with_peer) cmd->Word(1, peer_dsp_channel);
}

void VCORE_EncG711LoopStart(VcoreCmd* cmd) { Start(cmd, VCORE_CLASS_CHANNEL, FC_G711_LOOP_START, 8); }

void VCORE_EncG711LoopPeer(std::uint16_t peer_creation_param, VcoreCmd* cmd) {
  Start(cmd, VCORE_CLASS_CHANNEL, FC_G711_LOOP_PEER, 10);
  cmd->Word(0, peer_creation_param);
}

// ---------------------------------------------------------------------------
// Caller ID.

std::int32_t VCORE_EncCidGenOptions(const VapiCidGenBlock& b, VcoreCmd* cmd) {
  // An empty text is refused here although this command does not carry the text, so a generation
  // fails before its first command is sent.
  if (b.ucMode > 1 || b.ucCountry > 1 || b.ucTextLen == 0) return VCORE_ERR_PARAM;
  if (b.ucA2 > 1 || b.ucA3 > 2 || b.ucA5 > 1 || b.ucB2 > 1 || b.ucB3 > 3) return VCORE_ERR_PARAM;
  if (b.ucD3 > 40 || b.usD4 > 4000 || b.ucD6 > 1 || b.usD7 > 630) return VCORE_ERR_PARAM;
  const VapiCidExtBlock* e = b.pstExt;
  // The extension block is looked at only when the flag is set, and then it must be present.
  if (b.uExtFlag != 0) {
    if (e == nullptr) return VCORE_ERR_PARAM;
    if (e->ucS0 > 1 || e->ucS5 > 3 || e->ucS6 > 1 || e->ucS8 > 4) return VCORE_ERR_PARAM;
  }
  // The length is a placeholder until the items are written. Items 1 to 4 take 42 bytes with their
  // headers, for a length of 50; item 5 adds 36 and makes it 86.
  Start(cmd, VCORE_CLASS_CHANNEL, FC_CIDGEN_OPT, 0);
  ItemWriter w(cmd);
  w.Item(1, 8);
  w.Byte(b.ucA1);
  w.Byte(b.ucA2);
  w.Byte(b.ucA3);
  w.Net16(b.usA4);
  w.Byte(b.ucA5);
  w.Net16(b.usA6);
  w.Item(2, 6);
  w.Byte(b.ucB1);
  w.Byte(b.ucB2);
  w.Byte(b.ucB3);
  w.Net16(b.usB4);
  // Fills the item up to its declared six bytes; the closing zero bytes of items 3 and 4 do the
  // same for ten.
  w.Byte(0);
  w.Item(3, 10);
  w.Net16(b.usC1);
  w.Net16(b.usC2);
  w.Byte(b.ucC3);
  w.Net16(b.usC4);
  w.Net16(b.usC5);
  w.Byte(0);
  w.Item(4, 10);
  w.Byte(b.ucD1);
  w.Byte(b.ucD2);
  w.Byte(b.ucD3);
  w.Net16(b.usD4);
  w.Byte(b.ucD5);
  w.Byte(b.ucD6);
  w.Net16(b.usD7);
  w.Byte(0);
  if (b.uExtFlag != 0) {
    // Item 5 is 17 little-endian words.
    w.Item(5, 34);
    // The small fields share the low byte at bits 0, 1 and 3, with the fourth field above bit 8:
    // values 1, 2, 1 and 0 give 0x000D.
    w.Le16(static_cast<std::uint16_t>(e->ucS0 | e->ucS5 << 1 | e->ucS6 << 3 | e->ucS7 << 8));
    for (std::uint16_t v : e->ausS1_4) w.Le16(v);
    // The three zero words hold their places, so that ausS9_14 begins at the item's ninth word.
    for (int i = 0; i < 3; ++i) w.Le16(0);
    for (std::uint16_t v : e->ausS9_14) w.Le16(v);
    for (int i = 0; i < 2; ++i) w.Le16(0);
    w.Le16(b.ucE0);
  }
  cmd->ucLength = static_cast<std::uint8_t>(8 + w.Size());
  return 0;
}

std::int32_t VCORE_EncCidGenMessage(const VapiCidGenBlock& b, VcoreCmd* cmd) {
  const bool with_country = b.ucMode != 0;
  // The country byte counts as a parameter, which leaves at most 246 bytes of text in that form
  // and 247 without it. The text "12345" gives length 13, or 14 with the country.
  const std::size_t bytes = b.ucTextLen + (with_country ? 1 : 0);
  // The length byte counts at most 255: 247 parameter bytes.
  if (bytes > VCORE_CMD_MAX_LEN - FIFO_HEADER_SIZE) return VCORE_ERR_PARAM;
  Start(cmd, VCORE_CLASS_CHANNEL, with_country ? FC_CIDGEN_MSG_COUNTRY : FC_CIDGEN_MSG,
        static_cast<std::uint8_t>(8 + bytes));
  std::uint8_t* p = cmd->aucParams.data();
  if (with_country) *p++ = b.ucCountry;
  // The text goes out without a terminator; its size follows from the command length.
  std::memcpy(p, b.acText.data(), b.ucTextLen);
  return 0;
}

void VCORE_EncCidGenStop(VcoreCmd* cmd) { Start(cmd, VCORE_CLASS_CHANNEL, FC_CIDGEN_STOP, 8); }

void VCORE_EncCidDetOptions(const VapiCidDetBlock& b, VcoreCmd* cmd) {
  // The length is fixed: six items take 34 bytes with their headers, plus 8. Changing an item
  // means changing its own length and this 42 together.
  Start(cmd, VCORE_CLASS_CHANNEL, FC_CIDDET_OPT, 42);
  ItemWriter w(cmd);
  w.Item(1, 2);
  w.Byte(b.ucT1);
  w.Byte(b.ucT2);
  w.Item(2, 6);
  w.Byte(b.ucT3);
  w.Net16(b.usT4);
  w.Net16(b.usT5);
  w.Byte(0);
  w.Item(3, 4);
  w.Net16(b.usT6);
  w.Net16(b.usT7);
  w.Item(4, 2);
  w.Net16(b.usT8);
  w.Item(5, 6);
  w.Byte(b.ucT9);
  w.Byte(b.ucT10);
  w.Byte(b.ucT11);
  w.Net16(b.usT12);
  w.Byte(0);
  w.Item(6, 2);
  w.Byte(b.ucT13);
  w.Byte(0);
}

void VCORE_EncCidDetEnable(std::uint8_t on, VcoreCmd* cmd) {
  Start(cmd, VCORE_CLASS_CHANNEL, FC_CIDDET_ENABLE, 10);
  // Off is 1 and not 0; on adds bit 1 to it.
  cmd->Word(0, on != 0 ? 3 : 1);
}

// ---------------------------------------------------------------------------
// Tones.

std::int32_t VCORE_EncToneGenStart(const VapiToneRow& r, VcoreCmd* cmd) {
  // The segment count is checked before the loops that index astSeg with it.
  if (r.ucDirection > 1 || r.ucH5 > 3 || r.ucH6 > 1 || r.ucSegCount > 4) return VCORE_ERR_PARAM;
  for (std::size_t k = 0; k < r.ucSegCount; ++k) {
    const VapiToneSegment& s = r.astSeg[k];
    if (s.usFreq1 > 4000 || s.usFreq2 > 4000 || s.usLevel1 > 692 || s.usLevel2 > 692) return VCORE_ERR_PARAM;
  }
  // The fixed part is the header and eight words, of which five are set and three stay zero. Each
  // segment adds 16 bytes, so two segments give 56.
  Start(cmd, VCORE_CLASS_CHANNEL, FC_TONEGEN, static_cast<std::uint8_t>(24 + 16 * r.ucSegCount));
  cmd->Word(0, static_cast<std::uint16_t>(r.ucDirection | r.ucH5 << 1 | r.ucH6 << 3 | r.ucH7 << 8));
  cmd->Word(1, r.ucH1);
  cmd->Word(2, r.usH2);
  cmd->Word(3, r.ucH3);
  cmd->Word(4, r.usH4);
  for (std::size_t k = 0; k < r.ucSegCount; ++k) {
    const VapiToneSegment& s = r.astSeg[k];
    // Segments are eight words apart although six are written, so the second one starts at word
    // 16.
    const std::size_t w = 8 + 8 * k;
    cmd->Word(w + 0, s.usFreq1);
    cmd->Word(w + 1, s.usLevel1);
    cmd->Word(w + 2, s.usFreq2);
    cmd->Word(w + 3, s.usLevel2);
    cmd->Word(w + 4, s.usOnTime);
    cmd->Word(w + 5, s.usOffTime);
  }
  return 0;
}

void VCORE_EncToneGenStop(std::uint16_t stop_param, VcoreCmd* cmd) {
  Start(cmd, VCORE_CLASS_CHANNEL, FC_TONEGEN_STOP, 10);
  cmd->Word(0, stop_param);
}

// ---------------------------------------------------------------------------
// TDM bus.

std::int32_t VCORE_CheckTdmParams(const VapiTdmParams& t) {
  // The bus mode also limits the count and the ids: mode 2 allows at most two buses, with ids 0
  // and 1.
  if (t.usBusMode != 1 && t.usBusMode != 2 && t.usBusMode != 4) return VCORE_ERR_PARAM;
  if (t.ucBusCount > t.usBusMode || t.ucBusCount > TDM_MAX_BUSES) return VCORE_ERR_PARAM;
  for (std::size_t k = 0; k < t.ucBusCount; ++k) {
    const VapiTdmBus& b = t.astBus[k];
    if (b.ucBusId >= t.usBusMode) return VCORE_ERR_PARAM;
    if (!AllAtMost(b.aucF1_8, 1) || b.ucF9 > 1 || b.ucF10 > 1) return VCORE_ERR_PARAM;
    // The first value must fit ten bits because VCORE_EncTdmBusParams splits it into eight low and
    // two high bits.
    if (b.usW1 < 3 || b.usW1 > 1023 || b.usW2 >= 4096 || b.usW3 >= 4096) return VCORE_ERR_PARAM;
  }
  return 0;
}

std::int32_t VCORE_EncTdmBusMode(const VapiTdmParams& t, VcoreCmd* cmd) {
  // Checks the bus records too, although only the mode is sent. The count and bus encoders check
  // nothing themselves and count on this having been done.
  if (std::int32_t st = VCORE_CheckTdmParams(t); st != 0) return st;
  Start(cmd, VCORE_CLASS_DEVICE, FC_TDM_BUS_MODE, 10);
  cmd->Word(0, t.usBusMode);
  return 0;
}

void VCORE_EncTdmBusCount(std::uint8_t count, VcoreCmd* cmd) {
  Start(cmd, VCORE_CLASS_DEVICE, FC_TDM_BUS_COUNT, 10);
  cmd->Word(0, count);
}

void VCORE_EncTdmBusParams(const VapiTdmBus& b, VcoreCmd* cmd) {
  Start(cmd, VCORE_CLASS_DEVICE, FC_TDM_BUS_PARAMS, 16);
  const auto& f = b.aucF1_8;
  cmd->Word(0, static_cast<std::uint16_t>(f[0] << 15 | f[1] << 14 | f[2] << 13 | f[3] << 12 | f[4] << 11 |
                                          f[5] << 10 | f[6] << 9 | f[7] << 8 | (b.usW1 & 0xFF)));
  // W2's bits 11-10 go to bits 15-14, its bits 9-0 stay in place.
  cmd->Word(1, static_cast<std::uint16_t>(b.ucF9 << 11 | b.ucF10 << 10 | (b.usW2 & 0x0C00) << 4 | (b.usW2 & 0x03FF)));
  cmd->Word(2, b.usW3);
  // The two high bits of W1 sit below the bus id: W1 of 0x155 puts 0x55 into word 0 and 1 here,
  // and bus id 2 makes this word 9.
  cmd->Word(3, static_cast<std::uint16_t>(b.usW1 >> 8 | b.ucBusId << 2));
}

// ---------------------------------------------------------------------------
// Mirror of passed-through commands.

namespace {

// A read-only view of the command's bytes. The readers do not check their index, so callers
// compare Count first; an odd last byte is not counted.
struct CmdWords {
  std::span<const std::uint8_t> p;  // parameter bytes within the counted length
  std::size_t Count() const { return p.size() / 2; }
  std::uint16_t W(std::size_t i) const { return static_cast<std::uint16_t>(p[2 * i] | p[2 * i + 1] << 8); }
  std::uint16_t N(std::size_t i) const { return static_cast<std::uint16_t>(p[2 * i] << 8 | p[2 * i + 1]); }
  // Reads words i and i + 1, so both must lie within Count.
  std::uint32_t NL(std::size_t i) const { return std::uint32_t{N(i)} << 16 | N(i + 1); }
  // Extracts a field from a low-byte-first word; the mask gives its width after the shift, one bit
  // by default.
  std::uint8_t Bit(std::size_t i, int bit, std::uint16_t mask = 1) const {
    return static_cast<std::uint8_t>((W(i) >> bit) & mask);
  }
};

void TraceVopena(const VapiVopena& v) {
  // Nothing is traced while the module's level is above 1.
  if (UT_TraceLevels[UT_MOD_VCORE] > 1) return;
  UT_Trace(UT_MOD_VCORE, 1, "VCORE_ExtractVoIPParams: stVopena.uVoiceOperation = %d\n",
           static_cast<int>(v.uVoiceOperation));
  UT_Trace(UT_MOD_VCORE, 1, "VCORE_ExtractVoIPParams: stVopena.uRtpHeaderV = %d\n", static_cast<int>(v.uRtpHeaderV));
  UT_Trace(UT_MOD_VCORE, 1, "VCORE_ExtractVoIPParams: stVopena.uRtpHeaderP  = %d\n", static_cast<int>(v.uRtpHeaderP));
  UT_Trace(UT_MOD_VCORE, 1, "VCORE_ExtractVoIPParams: stVopena.uRtpHeaderX = %d\n", static_cast<int>(v.uRtpHeaderX));
  UT_Trace(UT_MOD_VCORE, 1, "VCORE_ExtractVoIPParams: stVopena.uRtpHeaderCC = %d\n",
           static_cast<int>(v.uRtpHeaderCC));
  UT_Trace(UT_MOD_VCORE, 1, "VCORE_ExtractVoIPParams: stVopena.uRtpHeaderPT = %d\n",
           static_cast<int>(v.uRtpHeaderPT));
  UT_Trace(UT_MOD_VCORE, 1, "VCORE_ExtractVoIPParams: stVopena.uSSRC = %d\n", static_cast<int>(v.uSSRC));
}

void MirrorVopena(VapiVopena& v, const CmdWords& c) {
  if (c.Count() < 1) return;
  const std::uint16_t op = c.W(0);
  // Only operation 0 and a complete operation 1 change the record; for anything else the unchanged
  // values are traced.
  if (op == 0) {
    v.uVoiceOperation = 0;
  } else if (op == 1 && c.Count() >= 7) {
    const std::uint16_t h = c.N(1);
    const std::uint32_t cc = (h >> 8) & 0xF;
    // Follows the encoder's word count: 7, 9 or 11. A shorter command leaves the whole record as
    // it was instead of half updated.
    const std::size_t need = 7 + (cc != 0 ? 2 : 0) + (cc == 2 ? 2 : 0);
    if (c.Count() >= need) {
      v.uVoiceOperation = 1;
      v.uRtpHeaderV = (h >> 14) & 3;
      v.uRtpHeaderP = (h >> 13) & 1;
      v.uRtpHeaderX = (h >> 12) & 1;
      v.uRtpHeaderCC = cc;
      v.uRtpHeaderPT = h & 0x7F;
      v.uSSRC = c.NL(5);
      if (cc != 0) v.uCSRC1 = c.NL(7);
      if (cc == 2) v.uCSRC2 = c.NL(9);
    }
  }
  TraceVopena(v);
}

}  // namespace

void VCORE_MirrorCmd(VapiVoipParams* params, std::span<const std::uint8_t> cmd, std::uint8_t* ip_hdr_set) {
  if (cmd.size() < FIFO_HEADER_SIZE) return;
  const FifoHeader h = FIFO_ReadHeader(cmd.data());
  // The length byte must cover the header and stay within the bytes given; otherwise the command
  // is ignored.
  if (h.length < FIFO_HEADER_SIZE || h.length > cmd.size()) return;
  // Cut at the counted length, so padding is not taken for parameters. A voice option command of
  // length 14 shows three words here, without the fourth that its encoder writes behind them.
  const CmdWords c{cmd.subspan(FIFO_HEADER_SIZE, h.length - FIFO_HEADER_SIZE)};
  VapiVoipParams& p = *params;
  switch (h.fcode) {
    case FC_VOPENA:
      MirrorVopena(p.stVopena, c);
      break;
    case FC_VCEOPT: {
      // Two words hold all the packed bytes; the third word is not read back, and neither is byte
      // 17, which the command does not carry.
      if (c.Count() < 2) return;
      auto& b = p.stVceopt.aucByte;
      b[0] = static_cast<std::uint8_t>(c.W(0) >> 8);
      b[1] = c.Bit(0, 6, 3);
      b[2] = c.Bit(0, 5);
      b[3] = c.Bit(0, 4);
      b[4] = c.Bit(0, 3);
      b[5] = c.Bit(0, 2);
      b[6] = c.Bit(0, 1);
      b[7] = c.Bit(0, 0);
      b[8] = c.Bit(1, 15);
      b[9] = c.Bit(1, 14);
      b[10] = c.Bit(1, 13);
      b[11] = c.Bit(1, 10, 7);
      b[12] = c.Bit(1, 9);
      b[13] = c.Bit(1, 8);
      b[14] = c.Bit(1, 7);
      b[15] = c.Bit(1, 6);
      b[16] = c.Bit(1, 4, 3);
      b[18] = c.Bit(1, 2, 3);
      b[19] = c.Bit(1, 0, 3);
      break;
    }
    case FC_DTMFOPT: {
      if (c.Count() < 1) return;
      auto& b = p.stDtmfOpt.aucByte;
      // Bytes 0 and 1 are unbounded; byte 0 takes everything above bit 4.
      b[0] = static_cast<std::uint8_t>(c.W(0) >> 5);
      // Bytes 1 to 5 come from bits 4 down to 0: a word of 0x50 gives byte 0 the value 2 and byte
      // 1 the value 1.
      for (int i = 1; i < 6; ++i) b[i] = c.Bit(0, 5 - i);
      break;
    }
    case FC_DGAIN:
      if (c.Count() < 2) return;
      p.stDgain.iGain0 = static_cast<std::int16_t>(c.W(0));
      p.stDgain.iGain1 = static_cast<std::int16_t>(c.W(1));
      break;
    case FC_ECHOCAN: {
      if (c.Count() < 1) return;
      auto& b = p.stEchoCan.aucByte;
      b[0] = c.Bit(0, 15);
      b[1] = c.Bit(0, 14);
      b[2] = c.Bit(0, 12);
      b[3] = c.Bit(0, 11);
      b[4] = c.Bit(0, 10);
      b[5] = c.Bit(0, 9);
      b[6] = c.Bit(0, 8);
      b[7] = c.Bit(0, 7);
      // Bytes 9 and 8 are crossed exactly as in VCORE_EncEchoCancel.
      b[9] = c.Bit(0, 6);
      b[8] = c.Bit(0, 4);
      b[10] = c.Bit(0, 0, 0xF);
      break;
    }
    case FC_JBOPT:
      // All six words or none are taken, so the record does not mix old and new settings.
      if (c.Count() < 6) return;
      for (std::size_t i = 0; i < 6; ++i) p.stJbopt.ausWord[i] = c.W(i);
      break;
    case FC_IP_HDR_CHNL: {
      // Needs the full 15 words. Words 7 to 12, the addresses and ports, are passed over because
      // the group is filled from the others only.
      if (c.Count() < 15) return;
      VapiIpHdrGroup& g = p.stIpHdr;
      g.ucHeaderFlag = c.Bit(0, 8);
      g.ucHeaderByte = static_cast<std::uint8_t>(c.W(0));
      // Undoes the encoder's packing: 0xB845 gives version 4, header length 5 and type of service
      // 0xB8.
      g.ucIpVersion = c.Bit(1, 4, 0xF);
      g.ucHeaderLength = c.Bit(1, 0, 0xF);
      g.ucTos = static_cast<std::uint8_t>(c.W(1) >> 8);
      std::printf("IP Tos : %02x\n", g.ucTos);
      g.usTotalLength = c.W(2);
      g.usIdentification = c.W(3);
      g.usFlagsFragment = c.W(4);
      g.ucProtocol = static_cast<std::uint8_t>(c.W(5) >> 8);
      g.ucTtl = static_cast<std::uint8_t>(c.W(5));
      g.usChecksum = c.W(6);
      g.usUdpWord0 = c.W(13);
      g.usUdpWord1 = c.W(14);
      // Raised only after the whole group has been taken, and a caller that does not need it may
      // pass null.
      if (ip_hdr_set != nullptr) *ip_hdr_set = 1;
      break;
    }
    default:
      break;
  }
}

void VCORE_MirrorFrame(VapiVoipParams* params, const GtlMessage& frame, std::uint8_t* ip_hdr_set) {
  if (frame.body == nullptr) return;
  std::size_t off = 0;
  while (off + FIFO_HEADER_SIZE <= frame.body_length) {
    const std::uint8_t len = frame.body[off];
    // A bad length ends the walk, since without it the start of the next command is unknown;
    // commands before it have already been mirrored.
    if (len < FIFO_HEADER_SIZE || off + len > frame.body_length) break;
    VCORE_MirrorCmd(params, std::span(frame.body + off, len), ip_hdr_set);
    // Steps by the padded length, as VCORE_AppendCmd does: a command of length 14 moves the offset
    // by 16.
    off += FIFO_Padded(len);
  }
}
